"""Remote-call cost of tandril.host against raw sockets, side by side in one run.

(a) latency of a tiny call, `client.call("echo").run(1).get()`, against a raw ping-pong of
    a pickled request and reply over a plain socket (the floor);
(b) throughput of a large bytes payload through `call("size").run(payload).get()` against
    raw `sendall` / `recv_into` of the same bytes.

Every participant runs in a process of its own on the same machine and is started by this
script. The extra rows split our cost into its parts: the raw ping-pong with cloudpickle
instead of pickle, and the channel alone (tandril.connect, replying on its receiving thread,
without the server's thread pool and encoding).

    PYTHONPATH=. python3 benchmarks/remote_call.py [--calls N] [--mib M] [--rounds R]
"""
import argparse
import os
import pickle
import socket
import statistics
import struct
import subprocess
import sys
import time

import cloudpickle

HEADER = struct.Struct("!cQ")  # kind, payload length
PING, BULK = b"p", b"b"


# ------------------------------------------------------------------------------------
# Participants (run in their own process)

def recv_exact_into(conn, view):
    got = 0
    while got < len(view):
        n = conn.recv_into(view[got:])
        if n == 0:
            raise ConnectionError("coordinator closed the connection")
        got += n


def listen():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def serve_raw(codec):
    """Length-prefixed frames: PING carries a pickled (name, args, kwargs) and is answered
    with the pickled result; BULK is read straight into a buffer and answered with its size."""
    conn = listen()
    header = bytearray(HEADER.size)
    buffers = {}
    try:
        while True:
            recv_exact_into(conn, memoryview(header))
            kind, n = HEADER.unpack(header)
            if kind == PING:
                request = bytearray(n)
                recv_exact_into(conn, memoryview(request))
                _, args, _ = codec.loads(request)
                reply = codec.dumps(args[0])
                conn.sendall(HEADER.pack(PING, len(reply)) + reply)
            else:
                buffer = buffers.get(n)
                if buffer is None:
                    buffer = buffers[n] = bytearray(n)
                recv_exact_into(conn, memoryview(buffer))
                conn.sendall(HEADER.pack(BULK, n))
    except ConnectionError:
        pass


def serve_channel():
    from tandril.connect import ReceiverSide

    receiver = ReceiverSide(sock=listen())
    try:
        while True:
            message = receiver.recv()
            message.reply(data=message.data[:16])
    except ConnectionError:
        pass


def serve_ours():
    from tandril.host import ConnServer, Socket

    listener = Socket("127.0.0.1", 0)
    print(listener.sock.getsockname()[1], flush=True)
    server = ConnServer(listener.get_incoming())
    server.add("echo")(lambda x: x)
    server.add("size")(len)
    print("ready", flush=True)
    sys.stdin.read()


# ------------------------------------------------------------------------------------
# Coordinator side

class Participant:
    def __init__(self, mode):
        self.mode = mode
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", mode],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if mode == "ours":
            assert self.proc.stdout.readline() == "ready\n"

    def close(self):
        # Our participant ends when its stdin closes, before its server sees the connection
        # close; the raw ones end when the connection closes.
        if self.mode != "ours":
            self.sock.close()
        self.proc.stdin.close()
        if self.proc.wait(30) != 0:
            raise RuntimeError(f"{self.mode} participant exited with {self.proc.returncode}")
        self.sock.close()


class RawClient:
    def __init__(self, sock, codec):
        self.sock, self.codec = sock, codec
        self.header = bytearray(HEADER.size)

    def _read_header(self):
        recv_exact_into(self.sock, memoryview(self.header))
        return HEADER.unpack(self.header)

    def ping(self, value):
        request = self.codec.dumps(("echo", (value,), {}))
        self.sock.sendall(HEADER.pack(PING, len(request)) + request)
        _, n = self._read_header()
        reply = bytearray(n)
        recv_exact_into(self.sock, memoryview(reply))
        return self.codec.loads(reply)

    def bulk(self, payload):
        self.sock.sendall(HEADER.pack(BULK, len(payload)))
        self.sock.sendall(payload)
        return self._read_header()[1]


def latencies(call, calls, warmup):
    for _ in range(warmup):
        call()
    samples = []
    clock = time.perf_counter_ns
    for _ in range(calls):
        t0 = clock()
        call()
        samples.append(clock() - t0)
    samples.sort()
    return samples[len(samples) // 2] / 1e3, samples[int(len(samples) * 0.99)] / 1e3


def throughput(send, payload, rounds, warmup):
    for _ in range(warmup):
        assert send(payload) == len(payload)
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        assert send(payload) == len(payload)
        times.append(time.perf_counter() - t0)
    return len(payload) / statistics.median(times) / 2**30


def part_costs(payload):
    """Costs inside one process that the remote call adds to the raw floor."""
    from concurrent.futures import ThreadPoolExecutor

    def per_call_us(fn, n=20000):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        return (time.perf_counter() - t0) / n * 1e6

    request = ("echo", (1,), {})
    rows = [
        ("pickle dumps+loads, request and reply",
         per_call_us(lambda: (pickle.loads(pickle.dumps(request)), pickle.loads(pickle.dumps(1))))),
        ("cloudpickle dumps+loads, request and reply",
         per_call_us(lambda: (cloudpickle.loads(cloudpickle.dumps(request)),
                              cloudpickle.loads(cloudpickle.dumps(1))))),
    ]
    with ThreadPoolExecutor() as pool:
        pool.submit(int).result()
        rows.append(("thread pool hand-off, submit to result",
                     per_call_us(lambda: pool.submit(int).result(), 5000)))
    big = ("size", (payload,), {})
    t0 = time.perf_counter()
    encoded = cloudpickle.dumps(big)
    t1 = time.perf_counter()
    cloudpickle.loads(encoded)
    t2 = time.perf_counter()
    fresh = bytearray(len(payload))
    fresh[::4096] = b"\x01" * len(range(0, len(payload), 4096))
    t3 = time.perf_counter()
    rows.append((f"cloudpickle.dumps of the {len(payload) >> 20} MiB request", (t1 - t0) * 1e6))
    rows.append((f"cloudpickle.loads of the {len(payload) >> 20} MiB request", (t2 - t1) * 1e6))
    rows.append((f"touching {len(payload) >> 20} MiB of fresh pages", (t3 - t2) * 1e6))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--serve", choices=["raw-pickle", "raw-cloudpickle", "channel", "ours"],
                    help=argparse.SUPPRESS)
    ap.add_argument("--calls", type=int, default=5000, help="timed tiny calls per row")
    ap.add_argument("--mib", type=int, default=256, help="bulk payload size in MiB")
    ap.add_argument("--rounds", type=int, default=5, help="timed bulk transfers per row")
    ap.add_argument("--bulk-only", action="store_true", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.serve:
        {"raw-pickle": lambda: serve_raw(pickle), "raw-cloudpickle": lambda: serve_raw(cloudpickle),
         "channel": serve_channel, "ours": serve_ours}[opts.serve]()
        return

    from tandril.connect import SenderSide
    from tandril.host import ConnClient

    payload = b"\x5a" * (opts.mib << 20)
    if opts.bulk_only:
        p = Participant("ours")
        client = ConnClient(p.sock)
        print(throughput(lambda b: client.call("size").run(b).get(), payload, opts.rounds, 2))
        p.close()
        return

    warmup = max(500, opts.calls // 5)
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; {opts.calls} tiny calls "
          f"after {warmup} warm-up; {opts.mib} MiB payload, median of {opts.rounds} after 2 warm-up")

    lat, bw = {}, {}
    for mode, codec in (("raw-pickle", pickle), ("raw-cloudpickle", cloudpickle)):
        p = Participant(mode)
        raw = RawClient(p.sock, codec)
        lat[mode] = latencies(lambda: raw.ping(1), opts.calls, warmup)
        if mode == "raw-pickle":
            bw[mode] = throughput(raw.bulk, payload, opts.rounds, 2)
        p.close()

    p = Participant("channel")
    sender = SenderSide(sock=p.sock, index=0)
    tiny = cloudpickle.dumps(("echo", (1,), {}))
    lat["channel"] = latencies(lambda: sender.send(tiny).get(), opts.calls, warmup)
    p.close()

    p = Participant("ours")
    client = ConnClient(p.sock)
    echo = client.call("echo")
    assert echo.run(1).get() == 1
    lat["ours"] = latencies(lambda: client.call("echo").run(1).get(), opts.calls, warmup)
    bw["ours"] = throughput(lambda b: client.call("size").run(b).get(), payload, opts.rounds, 2)
    p.close()

    floor50, floor99 = lat["raw-pickle"]
    print("\n(a) tiny remote call, latency in microseconds")
    print(f"  {'':44} {'p50':>8} {'p99':>8} {'p50/floor':>10}")
    names = {"raw-pickle": "floor: raw socket ping-pong, pickle",
             "raw-cloudpickle": "raw socket ping-pong, cloudpickle",
             "channel": "tandril.connect alone, reply on recv thread",
             "ours": 'client.call("echo").run(1).get()'}
    for mode in ("raw-pickle", "raw-cloudpickle", "channel", "ours"):
        p50, p99 = lat[mode]
        print(f"  {names[mode]:44} {p50:8.1f} {p99:8.1f} {p50 / floor50:9.2f}x")
    ratio_a = lat["ours"][0] / floor50
    print(f"  target: p50 within 1.5x of the floor -> {ratio_a:.2f}x, "
          f"{'met' if ratio_a <= 1.5 else 'MISSED'}")

    print(f"\n(b) {opts.mib} MiB payload, throughput in GiB/s")
    print(f"  {'floor: raw sendall / recv_into':44} {bw['raw-pickle']:8.2f}")
    ratio_b = bw["ours"] / bw["raw-pickle"]
    label = 'call("size").run(payload).get()'
    print(f"  {label:44} {bw['ours']:8.2f} {ratio_b:9.2f}x")
    print(f"  target: at least 0.7x the raw throughput -> {ratio_b:.2f}x, "
          f"{'met' if ratio_b >= 0.7 else 'MISSED'}")

    # The same bulk calls in processes whose allocator keeps freed memory mapped, so that
    # the encoded and decoded copies land on pages that are already faulted in.
    keep = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(4 << 30),
                MALLOC_TRIM_THRESHOLD_=str(4 << 30), MALLOC_TOP_PAD_=str(1 << 30))
    out = subprocess.run([sys.executable, __file__, "--bulk-only", "--mib", str(opts.mib),
                          "--rounds", str(opts.rounds)], env=keep, capture_output=True,
                         text=True, check=True, timeout=600)
    kept = float(out.stdout.split()[-1])
    label = "same, allocator keeping freed memory (info)"
    print(f"  {label:44} {kept:8.2f} {kept / bw['raw-pickle']:9.2f}x")

    print("\nwhere the time goes (one process, microseconds)")
    for label, us in part_costs(payload):
        print(f"  {label:44} {us:12.1f}")


if __name__ == "__main__":
    main()
