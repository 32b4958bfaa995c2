"""One averaging round (`avg_step`) and one gradient round (`sgd_step`) over participant
processes, against the floor of moving the same bytes through raw loopback sockets.

Every participant holds N float32 parameters split into a few tensors. A round moves each
participant's set to the coordinator, one participant after the other, and the mean back
to each, again one after the other. The floor does exactly that with raw bytes: no
encoding, no arithmetic, no remote-call machinery. The script then times the other two
ingredients on their own in the coordinator process, so the round's time can be split
into transfer, serialisation and arithmetic.

    python3 benchmarks/rounds.py [--participants 4] [--params 10000000] [--tensors 4]
                                 [--repeat 5]

Needs torch. Participants run as child processes of this script (`--serve`).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import cloudpickle
import torch

from tandril.host import ConnClient, ConnServer, Socket, connect_to
from tandril.util import gradround, meanround
from tandril.util.artifacts import Gradients, Params

HERE = os.path.abspath(__file__)


def make_tensors(params, tensors, seed):
    gen = torch.Generator().manual_seed(seed)
    sizes = [params // tensors] * tensors
    sizes[-1] += params - sum(sizes)
    return [torch.randn(n, generator=gen) for n in sizes]


def raw_views(tensors):
    return [memoryview(t.numpy()).cast("B") for t in tensors]


def recv_exactly(sock, view):
    got = 0
    while got < len(view):
        n = sock.recv_into(view[got:])
        if n == 0:
            raise ConnectionError("peer closed the floor connection")
        got += n


# ---- participant side -------------------------------------------------------------

def serve_floor(listener, tensors):
    """b"g": send the set's raw bytes; b"u": receive a set's worth of bytes, answer b"k"."""
    conn, _ = listener.accept()
    inbox = [torch.empty_like(t) for t in tensors]
    while True:
        command = conn.recv(1)
        if command == b"g":
            for view in raw_views(tensors):
                conn.sendall(view)
        elif command == b"u":
            for view in raw_views(inbox):
                recv_exactly(conn, view)
            conn.sendall(b"k")
        else:
            return


def participant(params, tensors, seed):
    values = make_tensors(params, tensors, seed)
    held = {}
    finished = threading.Event()
    floor = socket.create_server(("127.0.0.1", 0))
    rpc = Socket("127.0.0.1", 0)
    print(rpc.sock.getsockname()[1], floor.getsockname()[1], flush=True)
    threading.Thread(target=serve_floor, args=(floor, values), daemon=True).start()
    server = ConnServer(rpc.get_incoming())
    functions = {
        "train": lambda: None,
        "get_params": lambda: [Params(values, 1.0 + seed)],
        "get_gradients": lambda: [Gradients(values, 1.0 + seed)],
        "update_params": lambda averaged: held.update(params=averaged),
        "optimize": lambda averaged: held.update(gradients=averaged),
        "finish": finished.set,
    }
    for name, fn in functions.items():
        server.add(name)(fn)
    print("ready", flush=True)
    if not finished.wait(timeout=1800):
        sys.exit("no 'finish' from the coordinator")


# ---- coordinator side -------------------------------------------------------------

class LocalClient:
    """A client whose replies are already in memory: the round without the wire."""

    class _Result:
        def __init__(self, value):
            self._value = value

        def get(self):
            return self._value

    class _Fn:
        def __init__(self, replies, name):
            self._replies, self._name = replies, name

        def run(self, *args, **kwargs):
            return LocalClient._Result(self._replies.get(self._name))

    def __init__(self, replies):
        self._replies = replies

    def call(self, name):
        return LocalClient._Fn(self._replies, name)


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def floor_round(floor_socks, incoming, outgoing):
    for sock, views in zip(floor_socks, incoming):
        sock.sendall(b"g")
        for view in views:
            recv_exactly(sock, view)
    for sock in floor_socks:
        sock.sendall(b"u")
        for view in outgoing:
            sock.sendall(view)
        if sock.recv(1) != b"k":
            raise ConnectionError("floor participant did not acknowledge")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--participants", type=int, default=4)
    parser.add_argument("--params", type=int, default=10_000_000)
    parser.add_argument("--tensors", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--serve", type=int, metavar="SEED", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve is not None:
        participant(args.params, args.tensors, args.serve)
        return

    procs = [subprocess.Popen([sys.executable, HERE, "--serve", str(seed),
                               "--params", str(args.params), "--tensors", str(args.tensors)],
                              stdout=subprocess.PIPE, text=True)
             for seed in range(args.participants)]
    clients, floor_socks = [], []
    try:
        for index, proc in enumerate(procs):
            rpc_port, floor_port = map(int, proc.stdout.readline().split())
            clients.append(ConnClient(connect_to("127.0.0.1", rpc_port), index=index))
            floor_socks.append(socket.create_connection(("127.0.0.1", floor_port)))
            if proc.stdout.readline() != "ready\n":
                raise RuntimeError(f"participant {index} did not start serving")

        nbytes = 4 * args.params
        incoming = [raw_views([torch.empty(t.numel()) for t in make_tensors(args.params, args.tensors, 0)])
                    for _ in floor_socks]
        outgoing = raw_views(make_tensors(args.params, args.tensors, 99))

        floor = timed(lambda: floor_round(floor_socks, incoming, outgoing), args.repeat)
        avg = timed(lambda: meanround.avg_step(clients), args.repeat)
        sgd = timed(lambda: gradround.sgd_step(clients), args.repeat)

        # The ingredients on their own, in this process.
        sets = [make_tensors(args.params, args.tensors, seed) for seed in range(args.participants)]
        records = [[Params(s, 1.0 + seed)] for seed, s in enumerate(sets)]
        local = [LocalClient({"get_params": r}) for r in records]
        arithmetic = timed(lambda: meanround.avg_step_update(local), args.repeat)
        encoded = cloudpickle.dumps(records[0])
        dumps = timed(lambda: cloudpickle.dumps(records[0]), args.repeat)
        loads = timed(lambda: cloudpickle.loads(encoded), args.repeat)
        # Every message of a round is encoded once and decoded once, one after the other:
        # each participant's set on the way in, and the mean on the way out to each.
        messages = 2 * args.participants
        serialisation = messages * (dumps + loads)
    finally:
        for c in clients:
            c.call("finish").run()
        for sock in floor_socks:
            sock.close()
        for proc in procs:
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()

    moved = 2 * args.participants * nbytes
    print(f"{args.participants} participants x {args.params:,} float32 parameters in "
          f"{args.tensors} tensors ({nbytes / 1e6:.0f} MB each); {moved / 1e6:.0f} MB moved "
          f"per round; median of {args.repeat}")
    print(f"  floor (raw loopback sockets, same pattern) {floor * 1e3:8.1f} ms "
          f"({moved / floor / 1e9:.2f} GB/s)")
    for name, t in (("avg_step", avg), ("sgd_step", sgd)):
        print(f"  {name:42s} {t * 1e3:8.1f} ms  = {t / floor:.2f} x floor")
    print("  where a round's time goes (measured apart, in the coordinator):")
    print(f"    transfer: the floor                        {floor * 1e3:8.1f} ms")
    print(f"    serialisation: {messages} x (dumps {dumps * 1e3:.1f} ms + loads {loads * 1e3:.1f} ms)"
          f" {serialisation * 1e3:8.1f} ms")
    print(f"    arithmetic: avg_step_update on local sets  {arithmetic * 1e3:8.1f} ms")
    rest = avg - floor - serialisation - arithmetic
    print(f"    rest of avg_step (channel copies, waits)   {rest * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
