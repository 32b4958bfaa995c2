"""Remote-call cost of tandril.host against raw sockets, side by side in one run.

(a) latency of a tiny call, `client.call("echo").run(1).get()`, against a raw ping-pong of
    a pickled request and reply over a plain socket (the floor);
(b) throughput of a large bytes payload through `call("size").run(payload).get()` against
    raw `sendall` / `recv_into` of the same bytes.

Every participant runs in a process of its own on the same machine and is started by this
script. The extra rows split our cost into its parts: the raw ping-pong with cloudpickle
instead of pickle, the channel alone (tandril.connect, replying on its receiving thread,
without the server's thread pool and encoding), the stages of one call as a traced
participant stamps them, and the parts that can be timed inside one process.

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

from rawsocket import recv_exact_into
from tandril.host import ConnClient

HEADER = struct.Struct("!cQ")  # kind, payload length
PING, BULK = b"p", b"b"


# ------------------------------------------------------------------------------------
# Participants (run in their own process)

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


def serve_traced():
    """Our participant with time stamps: when recv() hands a request to the receive loop and
    when the served function starts. The clock is CLOCK_MONOTONIC, shared by all processes."""
    from tandril.host import ConnServer, Socket

    listener = Socket("127.0.0.1", 0)
    print(listener.sock.getsockname()[1], flush=True)
    server = ConnServer(listener.get_incoming())
    received, started = [], []
    clock = time.perf_counter_ns

    class TracedReceiver:
        def __init__(self, receiver):
            self.receiver = receiver

        def recv(self):
            message = self.receiver.recv()
            received.append(clock())
            return message

    # The receive loop looks the receiver up again for every request.
    server._receiver = TracedReceiver(server._receiver)

    def echo(x):
        started.append(clock())
        return x

    def size(b):
        started.append(clock())
        return len(b)

    server.add("echo")(echo)
    server.add("size")(size)
    server.add("trace")(lambda: (received[:len(started)], started[:]))
    server.add("reset")(lambda: (received.clear(), started.clear()) and None)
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
        if mode in ("ours", "traced"):
            assert self.proc.stdout.readline() == "ready\n"

    def close(self):
        # Our participant ends when its stdin closes, before its server sees the connection
        # close; the raw ones end when the connection closes.
        if self.mode not in ("ours", "traced"):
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


def latencies(calls, total, warmup, block=250):
    """p50 and p99 in microseconds for each of `calls`, measured in interleaved blocks so
    that the machine's drift (wake-up latency varies a lot between runs) hits every row."""
    for call in calls.values():
        for _ in range(warmup):
            call()
    samples = {name: [] for name in calls}
    clock = time.perf_counter_ns
    for _ in range(max(1, total // block)):
        for name, call in calls.items():
            out = samples[name]
            for _ in range(block):
                t0 = clock()
                call()
                out.append(clock() - t0)
    result = {}
    for name, s in samples.items():
        s.sort()
        result[name] = (s[len(s) // 2] / 1e3, s[int(len(s) * 0.99)] / 1e3)
    return result


def throughput(send, payload, rounds, warmup):
    for _ in range(warmup):
        assert send(payload) == len(payload)
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        assert send(payload) == len(payload)
        times.append(time.perf_counter() - t0)
    return len(payload) / statistics.median(times) / 2**30


def timeline(payload, calls):
    """Median time of each stage of a remote call, from the traced participant's stamps."""
    p = Participant("traced")
    client = ConnClient(p.sock)
    clock = time.perf_counter_ns
    rows = []
    for name, arg, n in (("echo", 1, calls), ("size", payload, 5)):
        fn = client.call(name)
        for _ in range(max(2, n // 5)):
            fn.run(arg).get()
        client.call("reset").run().get()
        sent, returned, encoded = [], [], []
        for _ in range(n):
            t0 = clock()
            data = cloudpickle.dumps((name, (arg,), {}))
            encoded.append(clock() - t0)
            del data
            t0 = clock()
            fn.run(arg).get()
            returned.append(clock())
            sent.append(t0)
        received, started = client.call("trace").run().get()
        med = lambda xs: statistics.median(xs) / 1e3
        rows.append((name, [
            ("run(): encode the request (measured apart)", med(encoded)),
            ("run() called -> recv() returns in the participant",
             med([r - s for s, r in zip(sent, received)])),
            ("recv() returns -> served function starts",
             med([st - r for r, st in zip(received, started)])),
            ("served function starts -> get() returns",
             med([g - st for st, g in zip(started, returned)])),
            ("whole call", med([g - s for s, g in zip(sent, returned)])),
        ]))
    p.close()
    return rows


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
    ap.add_argument("--serve",
                    choices=["raw-pickle", "raw-cloudpickle", "channel", "ours", "traced"],
                    help=argparse.SUPPRESS)
    ap.add_argument("--calls", type=int, default=10000, help="timed tiny calls per row")
    ap.add_argument("--mib", type=int, default=256, help="bulk payload size in MiB")
    ap.add_argument("--rounds", type=int, default=5, help="timed bulk transfers per row")
    opts = ap.parse_args()
    if opts.serve:
        {"raw-pickle": lambda: serve_raw(pickle), "raw-cloudpickle": lambda: serve_raw(cloudpickle),
         "channel": serve_channel, "ours": serve_ours, "traced": serve_traced}[opts.serve]()
        return

    from tandril.connect import SenderSide

    payload = b"\x5a" * (opts.mib << 20)
    warmup = max(500, opts.calls // 5)
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; {opts.calls} tiny calls "
          f"per row in interleaved blocks after {warmup} warm-up; {opts.mib} MiB payload, "
          f"median of {opts.rounds} after 2 warm-up")

    raw_pickle, raw_cloudpickle, channel, ours = (
        Participant(m) for m in ("raw-pickle", "raw-cloudpickle", "channel", "ours"))
    raw = RawClient(raw_pickle.sock, pickle)
    raw_cp = RawClient(raw_cloudpickle.sock, cloudpickle)
    sender = SenderSide(sock=channel.sock, index=0)
    tiny = cloudpickle.dumps(("echo", (1,), {}))
    client = ConnClient(ours.sock)
    assert client.call("echo").run(1).get() == 1
    lat = latencies({
        "raw-pickle": lambda: raw.ping(1),
        "raw-cloudpickle": lambda: raw_cp.ping(1),
        "channel": lambda: sender.send(tiny).get(),
        "ours": lambda: client.call("echo").run(1).get(),
    }, opts.calls, warmup)
    for p in (raw_cloudpickle, channel):
        p.close()
    bw = {
        "raw-pickle": throughput(raw.bulk, payload, opts.rounds, 2),
        "ours": throughput(lambda b: client.call("size").run(b).get(), payload, opts.rounds, 2),
    }
    raw_pickle.close()
    ours.close()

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

    print("\nwhere the time goes: stages of one call (median, microseconds)")
    for name, stages in timeline(payload, 2000):
        print(f"  {name}")
        for label, us in stages:
            print(f"    {label:52} {us:12.1f}")

    print("\nwhere the time goes: parts measured in one process (microseconds)")
    for label, us in part_costs(payload):
        print(f"  {label:44} {us:12.1f}")


if __name__ == "__main__":
    main()
