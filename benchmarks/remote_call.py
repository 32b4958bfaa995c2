"""Remote-call cost of tandril.host against raw sockets, side by side in one run.

(a) latency of a tiny call, `client.call("echo").run(1).get()`, against a raw ping-pong of
    a pickled request and reply over a plain socket (the floor), and the same ping-pong
    with both ends on one CPU (the pinned floor), with the CPU time that each call costs;
(b) throughput of a large bytes payload through `call("size").run(payload).get()` against
    raw `sendall` / `recv_into` of the same bytes;
(c), (d) the same call and payload over TLS, with a shared key or with certificates,
    against the same over a plain (keyless loopback) connection;
(e) the time to open a connection in each way of authenticating.

Every participant runs in a process of its own on the same machine and is started by this
script. The extra rows split our cost into its parts: the raw ping-pong with cloudpickle
instead of pickle, the channel alone (tandril.connect, replying on its receiving thread,
without the server's thread pool and encoding), plain and over TLS, the stages of one call
as a traced participant stamps them, and the parts that can be timed inside one process.

TANDRIL_MEMORY_REUSE (off when unset) reaches every participant as it is; the first line
of the output says which setting ran. Participants get their way of authenticating through
the environment. This process sets
it in its own environment while it opens a connection, and drops TANDRIL_KEY and the
certificate variables that it was started with, so that the plain rows are plain.

    PYTHONPATH=. python3 benchmarks/remote_call.py [--calls N] [--mib M] [--rounds R]
                                                   [--setups S] [--tls-only]
"""
import argparse
import contextlib
import json
import os
import pickle
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import cloudpickle

from processes import cpu_seconds, memory_setting
from rawsocket import recv_exact_into
from tandril.host import ConnClient

HEADER = struct.Struct("!cQ")  # kind, payload length
PING, BULK = b"p", b"b"
CREDENTIAL_VARIABLES = ("TANDRIL_KEY", "TANDRIL_CA_FILE", "TANDRIL_CERT_FILE", "TANDRIL_CERT_KEY_FILE")
WAYS = {"keyless": "plain (keyless loopback)",
        "key": "TLS, shared key",
        "certificates": "TLS, certificates"}
# Connections opened one after another by each fresh coordinator process.
OPENINGS = 20
NAMES = {"raw-pickle-pinned": "floor, pinned: raw ping-pong, both on one CPU",
         "raw-pickle": "floor: raw socket ping-pong, pickle",
         "raw-cloudpickle": "raw socket ping-pong, cloudpickle",
         "channel": "tandril.connect alone, reply on recv thread",
         "ours": 'client.call("echo").run(1).get()'}
# Both ends of the pinned floor run on this CPU: the scheduler otherwise gives 10 or 90 us
# from run to run for the same ping-pong, as it wakes the other end on a busy or idle CPU.
PINNED_CPU = max(os.sched_getaffinity(0))
# The TLS rows, each followed by the way it authenticates.
TLS_NAMES = {"channel": "tandril.connect alone", "ours": 'call("echo")'}


def row(mode, way):
    """Name of the row of `mode` over connections that authenticate this way."""
    return mode if way == "keyless" else f"{mode} {way}"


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


def serve_each():
    """Serves the echo call on every connection in turn, each to its end, so that one
    participant answers a series of openings. Ends when its stdin closes."""
    import threading

    from tandril.connect import ReceiverSide
    from tandril.host import Socket

    listener = Socket("127.0.0.1", 0)
    print(listener.sock.getsockname()[1], flush=True)

    def serve():
        while True:
            sock = listener.get_incoming()
            receiver = ReceiverSide(sock)
            try:
                while True:
                    message = receiver.recv()
                    _, args, _ = cloudpickle.loads(message.data)
                    message.reply(cloudpickle.dumps(args[0]))
            except ConnectionError:
                pass
            del receiver
            sock.close()

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()


def time_openings(port, count):
    """Opens `count` connections to a serve_each participant one after another and prints,
    for each, microseconds from connect_to() to the end of ConnClient(...) and to the
    return of its first tiny call."""
    from tandril.host import connect_to

    clock = time.perf_counter_ns
    times = []
    for _ in range(count):
        t0 = clock()
        sock = connect_to("127.0.0.1", port)
        client = ConnClient(sock)
        t1 = clock()
        assert client.call("echo").run(1).get() == 1
        t2 = clock()
        times.append(((t1 - t0) / 1e3, (t2 - t0) / 1e3))
        del client
        sock.close()
    print(json.dumps(times), flush=True)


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

def start(args, env=None):
    """This script in a process of its own, with `env` added to its environment."""
    return subprocess.Popen([sys.executable, __file__, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})


def finish(proc, what):
    proc.stdin.close()
    if proc.wait(30) != 0:
        raise RuntimeError(f"{what} exited with {proc.returncode}")


class Participant:
    def __init__(self, mode, env=None):
        self.mode = mode
        self.proc = start(["--serve", mode], env)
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
        finish(self.proc, f"{self.mode} participant")
        self.sock.close()


@contextlib.contextmanager
def authenticating(env):
    """Connections that this process opens meanwhile authenticate as `env` says: the
    setting is read from the environment when a connection opens."""
    os.environ.update(env)
    try:
        yield
    finally:
        for name in env:
            del os.environ[name]


def ways_to_authenticate(folder):
    """For each way of authenticating, the environment of a participant and of a coordinator."""
    from tandril.connect import new_key
    from tests.pki import Authority

    key = {"TANDRIL_KEY": new_key()}
    authority = Authority(folder)
    return {"keyless": ({}, {}),
            "key": (key, key),
            "certificates": (authority.environment("participant"),
                             authority.environment("coordinator"))}


def openings(participant_env, coordinator_env, pairs):
    """(open, first call) times in microseconds of the connections that `pairs` fresh
    coordinator processes open, one after another, each to a fresh participant: the first
    connection of each pair, and the later ones."""
    first, later = [], []
    for _ in range(pairs):
        server = start(["--serve", "each"], participant_env)
        port = server.stdout.readline().strip()
        client = start(["--open", port], coordinator_env)
        times = json.loads(client.stdout.read())
        finish(client, "opening coordinator")
        finish(server, "participant")
        first.append(times[0])
        later.extend(times[1:])
    return first, later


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


@contextlib.contextmanager
def on_cpus(cpus):
    """This thread runs on `cpus` (None: wherever it may) for the time of the block."""
    if cpus is None:
        yield
        return
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def latencies(calls, total, warmup, peers, pinned=(), block=250):
    """p50 and p99 in microseconds for each of `calls`, and the CPU time per call of both
    ends (this process and the peer process in `peers`), measured in interleaved blocks so
    that the machine's drift (wake-up latency varies a lot between runs) hits every row.
    The rows in `pinned` run on PINNED_CPU, as their peers do."""
    for name, call in calls.items():
        with on_cpus({PINNED_CPU} if name in pinned else None):
            for _ in range(warmup):
                call()
    samples = {name: [] for name in calls}
    cpu = dict.fromkeys(calls, 0.0)
    clock = time.perf_counter_ns
    for _ in range(max(1, total // block)):
        for name, call in calls.items():
            out = samples[name]
            with on_cpus({PINNED_CPU} if name in pinned else None):
                cpu0 = time.process_time() + cpu_seconds(peers[name])
                for _ in range(block):
                    t0 = clock()
                    call()
                    out.append(clock() - t0)
                cpu[name] += time.process_time() + cpu_seconds(peers[name]) - cpu0
    result = {}
    for name, s in samples.items():
        s.sort()
        result[name] = (s[len(s) // 2] / 1e3, s[int(len(s) * 0.99)] / 1e3, cpu[name] / len(s) * 1e6)
    return result


def throughput(sends, payload, rounds, warmup):
    """GiB/s of each of `sends`, the median of `rounds` transfers taken in turn, so that the
    machine's drift hits every row."""
    for send in sends.values():
        for _ in range(warmup):
            assert send(payload) == len(payload)
    times = {name: [] for name in sends}
    for _ in range(rounds):
        for name, send in sends.items():
            t0 = time.perf_counter()
            assert send(payload) == len(payload)
            times[name].append(time.perf_counter() - t0)
    return {name: len(payload) / statistics.median(t) / 2**30 for name, t in times.items()}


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


def verdict(ok):
    return "met" if ok else "MISSED"


def report_plain(lat, bw, mib):
    floor50 = lat["raw-pickle"][0]
    pinned50 = lat["raw-pickle-pinned"][0]
    print("\n(a) tiny remote call, latency in microseconds; CPU: both ends' CPU time per call")
    print(f"  {'':44} {'p50':>8} {'p99':>8} {'p50/floor':>10} {'p50/pinned':>10} {'CPU':>8}")
    for mode in ("raw-pickle-pinned", "raw-pickle", "raw-cloudpickle", "channel", "ours"):
        p50, p99, cpu = lat[mode]
        print(f"  {NAMES[mode]:44} {p50:8.1f} {p99:8.1f} {p50 / floor50:9.2f}x "
              f"{p50 / pinned50:9.2f}x {cpu:8.1f}")
    ours50, ours99 = lat["ours"][:2]
    ratio_a = ours50 / floor50
    print(f"  target: p50 within 1.5x of the floor -> {ratio_a:.2f}x, {verdict(ratio_a <= 1.5)}")
    ratio_pinned = ours50 / pinned50
    print(f"  target: p50 at most 2.5x the pinned floor -> {ratio_pinned:.2f}x, "
          f"{verdict(ratio_pinned <= 2.5)}; p99 under 100 us -> {ours99:.0f} us, "
          f"{verdict(ours99 < 100)}")

    print(f"\n(b) {mib} MiB payload, throughput in GiB/s")
    print(f"  {'floor: raw sendall / recv_into':44} {bw['raw-pickle']:8.2f}")
    ratio_b = bw["ours"] / bw["raw-pickle"]
    label = 'call("size").run(payload).get()'
    print(f"  {label:44} {bw['ours']:8.2f} {ratio_b:9.2f}x")
    print(f"  target: at least 0.7x the raw throughput -> {ratio_b:.2f}x, {verdict(ratio_b >= 0.7)}")


def report_tls(lat, bw, opened, mib, setups):
    print("\n(c) tiny remote call over TLS, latency in microseconds")
    print(f"  {'':48} {'p50':>8} {'p99':>8} {'p50-plain':>10} {'p99-plain':>10}")
    for mode in ("ours", "channel"):
        plain50, plain99 = lat[mode][:2]
        for way in WAYS:
            if row(mode, way) in lat:
                p50, p99 = lat[row(mode, way)][:2]
                print(f"  {TLS_NAMES[mode] + ', ' + WAYS[way]:48} {p50:8.1f} {p99:8.1f} "
                      f"{p50 - plain50:+10.1f} {p99 - plain99:+10.1f}")
    worst = max(lat[row("ours", way)][0] - lat["ours"][0] for way in ("key", "certificates"))
    print(f"  target: p50 of the call over TLS within 20 us of plain -> {worst:+.1f} us at most, "
          f"{verdict(worst <= 20)}")

    print(f"\n(d) {mib} MiB payload over TLS, throughput in GiB/s; TLS adds: time per payload")
    print(f"  {'':48} {'GiB/s':>8} {'TLS/plain':>10} {'TLS adds':>10}")
    for mode, label in (("ours", 'call("size")'), ("channel", TLS_NAMES["channel"])):
        plain, tls = bw[mode], bw[row(mode, "key")]
        added_ms = (1 / tls - 1 / plain) * mib / 1024 * 1e3
        print(f"  {label + ', ' + WAYS['keyless']:48} {plain:8.2f}")
        print(f"  {label + ', ' + WAYS['key']:48} {tls:8.2f} {tls / plain:9.2f}x {added_ms:7.0f} ms")
    ratio_d = bw[row("ours", "key")] / bw["ours"]
    print(f"  target: the call over TLS at least 0.6x plain -> {ratio_d:.2f}x, {verdict(ratio_d >= 0.6)}")

    print(f"\n(e) opening a connection, milliseconds: connect_to() + ConnClient(...) (open), and on"
          f"\n    to the return of the first tiny call (call). First: the first connection of a"
          f"\n    fresh coordinator process to a fresh participant (median of {setups}); later:"
          f"\n    the next {OPENINGS - 1} of each coordinator (median of {setups * (OPENINGS - 1)})."
          f"\n    Without TLS ConnClient() does not wait for the participant: compare the call columns.")
    print(f"  {'':48} {'first open':>10} {'first call':>10} {'later open':>10} {'later call':>10}")
    for way, label in WAYS.items():
        columns = [statistics.median(t[k] for t in times) / 1e3
                   for times in opened[way] for k in (0, 1)]
        print(f"  {label:48} " + " ".join(f"{ms:10.2f}" for ms in columns))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--serve",
                    choices=["raw-pickle", "raw-cloudpickle", "raw-pickle-pinned", "channel", "ours",
                             "traced", "each"],
                    help=argparse.SUPPRESS)
    ap.add_argument("--open", metavar="PORT", help=argparse.SUPPRESS)
    ap.add_argument("--calls", type=int, default=10000, help="timed tiny calls per row")
    ap.add_argument("--mib", type=int, default=256, help="bulk payload size in MiB")
    ap.add_argument("--rounds", type=int, default=5, help="timed bulk transfers per row")
    ap.add_argument("--setups", type=int, default=3,
                    help=f"fresh coordinator and participant pairs per way of authenticating, "
                         f"each opening {OPENINGS} connections")
    ap.add_argument("--tls-only", action="store_true",
                    help="only the TLS rows and the plain rows they are compared with")
    opts = ap.parse_args()
    if opts.serve:
        {"raw-pickle": lambda: serve_raw(pickle), "raw-cloudpickle": lambda: serve_raw(cloudpickle),
         "raw-pickle-pinned": lambda: (os.sched_setaffinity(0, {PINNED_CPU}), serve_raw(pickle)),
         "channel": serve_channel, "ours": serve_ours, "traced": serve_traced,
         "each": serve_each}[opts.serve]()
        return
    if opts.open:
        time_openings(int(opts.open), OPENINGS)
        return

    from tandril.connect import SenderSide

    for name in CREDENTIAL_VARIABLES:
        os.environ.pop(name, None)
    payload = b"\x5a" * (opts.mib << 20)
    warmup = max(500, opts.calls // 5)
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; {opts.calls} tiny calls "
          f"per row in interleaved blocks after {warmup} warm-up; {opts.mib} MiB payload, "
          f"median of {opts.rounds} in turn after 2 warm-up; {memory_setting()}")

    folder = tempfile.TemporaryDirectory()
    ways = ways_to_authenticate(folder.name)

    def connected(mode, way, make):
        participant = Participant(mode, ways[way][0])
        with authenticating(ways[way][1]):
            return participant, make(participant.sock)

    # Our participant and the channel alone once for each way of authenticating they are
    # measured with; the keyless ones are the plain rows.
    ours, clients, channels, senders = {}, {}, {}, {}
    for way in WAYS:
        ours[way], clients[way] = connected("ours", way, ConnClient)
    for way in ("keyless", "key"):
        channels[way], senders[way] = connected("channel", way, SenderSide)

    tiny = cloudpickle.dumps(("echo", (1,), {}))
    calls, sends = {}, {}
    peers = {}
    for way, client in clients.items():
        assert client.call("echo").run(1).get() == 1
        calls[row("ours", way)] = lambda c=client: c.call("echo").run(1).get()
        peers[row("ours", way)] = ours[way].proc.pid
    for way, sender in senders.items():
        calls[row("channel", way)] = lambda s=sender: s.send(tiny).get()
        peers[row("channel", way)] = channels[way].proc.pid
        # Its participant replies with the payload's first 16 bytes.
        sends[row("channel", way)] = lambda b, s=sender: len(b) if s.send(b).get() == b[:16] else 0
    for way in ("keyless", "key"):
        sends[row("ours", way)] = lambda b, c=clients[way]: c.call("size").run(b).get()
    if not opts.tls_only:
        codecs = {"raw-pickle": pickle, "raw-cloudpickle": cloudpickle, "raw-pickle-pinned": pickle}
        raw_participants = {mode: Participant(mode) for mode in codecs}
        for mode, participant in raw_participants.items():
            calls[mode] = lambda c=RawClient(participant.sock, codecs[mode]): c.ping(1)
            peers[mode] = participant.proc.pid
        raw_pickle = raw_participants.pop("raw-pickle")
        sends["raw-pickle"] = RawClient(raw_pickle.sock, pickle).bulk
    lat = latencies(calls, opts.calls, warmup, peers, pinned={"raw-pickle-pinned"})
    ours.pop("certificates").close()
    if not opts.tls_only:
        for participant in raw_participants.values():
            participant.close()
    bw = throughput(sends, payload, opts.rounds, 2)
    if not opts.tls_only:
        raw_pickle.close()
    for p in (*ours.values(), *channels.values()):
        p.close()
    opened = {way: openings(*envs, opts.setups) for way, envs in ways.items()}
    folder.cleanup()

    if not opts.tls_only:
        report_plain(lat, bw, opts.mib)
    report_tls(lat, bw, opened, opts.mib, opts.setups)
    if not opts.tls_only:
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
