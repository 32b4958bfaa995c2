"""One averaging round (`avg_step`) and one gradient round (`sgd_step`) over participant
processes, against the floor of moving the same bytes through raw loopback sockets.

Every participant holds N float32 parameters split into a few tensors. A round moves each
participant's set to the coordinator, one participant after the other, and the mean back
to each, again one after the other. The floor does exactly that with raw bytes: no
encoding, no arithmetic, no remote-call machinery.

Where the time goes is measured inside the very rounds that are timed: both sides rebind
`cloudpickle` in `tandril.host`, and the coordinator rebinds the three list functions in
the round modules, with timing wrappers (the modules look these names up at call time).
Collection and distribution are strictly sequential, so the participants' encoding and
decoding lie on the round's critical path just as the coordinator's do.

    python3 benchmarks/rounds.py [--participants 4] [--params 10000000] [--tensors 4]
                                 [--repeat 5] [--warmup 3] [--values torch|arrays|numpy]

--values: the parameters are torch tensors pickled as torch does (torch), torch tensors sent
as numpy arrays through tandril.tensors.send_as_arrays() on every process (arrays), or numpy
arrays (numpy). The environment variable TANDRIL_MEMORY_REUSE (see tandril.connect.
set_memory_reuse; off when unset) reaches the participants too, so that runs with it and
without compare; the first line of the output says which setting ran.

Needs torch. Participants run as child processes of this script (`--serve`).
"""
import argparse
import ctypes
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
from collections import defaultdict

import cloudpickle
import numpy as np
import torch

import tandril.connect
import tandril.host
import tandril.tensors
from processes import cpu_seconds, memory_setting
from rawsocket import recv_exact_into
from tandril.host import ConnClient, ConnServer, Socket, connect_to
from tandril.util import gradround, meanround
from tandril.util.artifacts import Gradients, Params

HERE = os.path.abspath(__file__)
ARITHMETIC = ("multiply_gradients", "add_gradient_weighted", "divide_gradients")


class Clock:
    """Seconds spent per label; wraps callables so that each call is added up."""

    def __init__(self):
        self.spent = defaultdict(float)

    def wrap(self, label, fn):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[label] += time.perf_counter() - start
        return timed

    def take(self):
        spent, self.spent = dict(self.spent), defaultdict(float)
        return spent


def time_serialisation(clock):
    tandril.host.cloudpickle = type("TimedCloudpickle", (), {
        "dumps": staticmethod(clock.wrap("dumps", cloudpickle.dumps)),
        "loads": staticmethod(clock.wrap("loads", cloudpickle.loads)),
    })


def make_tensors(params, tensors, seed, values="torch"):
    gen = torch.Generator().manual_seed(seed)
    sizes = [params // tensors] * tensors
    sizes[-1] += params - sum(sizes)
    made = [torch.randn(n, generator=gen) for n in sizes]
    return [t.numpy() for t in made] if values == "numpy" else made


def raw_views(tensors):
    return [memoryview(t if isinstance(t, np.ndarray) else t.numpy()).cast("B") for t in tensors]


# ---- participant side -------------------------------------------------------------

def serve_floor(listener, tensors):
    """b"g": send the set's raw bytes; b"u": receive a set's worth of bytes, answer b"k"."""
    conn, _ = listener.accept()
    inbox = [torch.empty(len(t)) for t in tensors]
    while True:
        command = conn.recv(1)
        if command == b"g":
            for view in raw_views(tensors):
                conn.sendall(view)
        elif command == b"u":
            for view in raw_views(inbox):
                recv_exact_into(conn, view)
            conn.sendall(b"k")
        else:
            return


def participant(params, tensors, seed, kind):
    if kind == "arrays":
        tandril.tensors.send_as_arrays()
    values = make_tensors(params, tensors, seed, kind)
    held = {}
    clock = Clock()
    time_serialisation(clock)
    finished = threading.Event()
    floor = socket.create_server(("127.0.0.1", 0))
    rpc = Socket("127.0.0.1", 0)
    print(rpc.sock.getsockname()[1], floor.getsockname()[1], flush=True)
    floor_thread = threading.Thread(target=serve_floor, args=(floor, values), daemon=True)
    floor_thread.start()
    server = ConnServer(rpc.get_incoming())
    functions = {
        "train": lambda: None,
        "get_params": lambda: [Params(values, 1.0 + seed)],
        "get_gradients": lambda: [Gradients(values, 1.0 + seed)],
        "update_params": lambda averaged: held.update(params=averaged),
        "optimize": lambda averaged: held.update(gradients=averaged),
        "take_clock": clock.take,
        "finish": finished.set,
    }
    for name, fn in functions.items():
        server.add(name)(fn)
    print("ready", flush=True)
    if not finished.wait(timeout=1800):
        sys.exit("no 'finish' from the coordinator")
    # A daemon thread that frees tensors while the interpreter shuts down aborts the
    # process inside torch, so the floor thread must be gone first.
    floor_thread.join(timeout=60)


# ---- coordinator side -------------------------------------------------------------

def floor_round(floor_socks, incoming, outgoing):
    for sock, views in zip(floor_socks, incoming):
        sock.sendall(b"g")
        for view in views:
            recv_exact_into(sock, view)
    for sock in floor_socks:
        sock.sendall(b"u")
        for view in outgoing:
            sock.sendall(view)
        if sock.recv(1) != b"k":
            raise ConnectionError("floor participant did not acknowledge")


def heap_kept_mib():
    """Freed memory that the C library's malloc keeps in this process, in MiB."""
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return float("nan")
    libc.mallinfo2.restype = MallInfo2
    return libc.mallinfo2().fordblks / 2**20


def measure(round_fn, clients, clock, repeat, warmup, pids):
    """Per run: wall time, coordinator encode/decode, participants' encode/decode,
    coordinator arithmetic, and the CPU time of all processes; the medians over the runs
    that follow `warmup` untimed ones, and the first round's wall time apart: a training
    run pays it once, when the processes' heaps are still growing."""
    rows = []
    for c in clients:
        c.call("take_clock").run().get()
    clock.take()
    first = None
    for index in range(warmup + repeat):
        cpu0 = time.process_time() + sum(cpu_seconds(pid) for pid in pids)
        start = time.perf_counter()
        round_fn(clients)
        wall = time.perf_counter() - start
        cpu = time.process_time() + sum(cpu_seconds(pid) for pid in pids) - cpu0
        here = clock.take()
        there = [c.call("take_clock").run().get() for c in clients]
        clock.take()
        if index == 0:
            first = wall
        if index < warmup:
            continue
        rows.append({
            "wall": wall,
            "coordinator serialisation": here.get("dumps", 0.0) + here.get("loads", 0.0),
            "participants' serialisation": sum(t.get("dumps", 0.0) + t.get("loads", 0.0)
                                               for t in there),
            "arithmetic": sum(here.get(name, 0.0) for name in ARITHMETIC),
            "cpu": cpu,
        })
    result = {key: statistics.median(row[key] for row in rows) for key in rows[0]}
    result["first"] = first
    result["kept"] = heap_kept_mib()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--participants", type=int, default=4)
    parser.add_argument("--params", type=int, default=10_000_000)
    parser.add_argument("--tensors", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=3,
                        help="untimed rounds first, until the heaps have stopped growing")
    parser.add_argument("--values", choices=["torch", "arrays", "numpy"], default="torch")
    parser.add_argument("--serve", type=int, metavar="SEED", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve is not None:
        participant(args.params, args.tensors, args.serve, args.values)
        return
    if args.values == "arrays":
        tandril.tensors.send_as_arrays()

    clock = Clock()
    time_serialisation(clock)
    for module in (meanround, gradround):
        for name in ARITHMETIC:
            setattr(module, name, clock.wrap(name, getattr(module, name)))

    procs = [subprocess.Popen([sys.executable, HERE, "--serve", str(seed),
                               "--params", str(args.params), "--tensors", str(args.tensors),
                               "--values", args.values],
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

        incoming = [raw_views(make_tensors(args.params, args.tensors, 0)) for _ in floor_socks]
        outgoing = raw_views(make_tensors(args.params, args.tensors, 99))
        floors = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            floor_round(floor_socks, incoming, outgoing)
            floors.append(time.perf_counter() - start)
        floor = statistics.median(floors)
        pids = [proc.pid for proc in procs]
        results = {
            "avg_step": measure(meanround.avg_step, clients, clock, args.repeat, args.warmup, pids),
            "sgd_step": measure(gradround.sgd_step, clients, clock, args.repeat, args.warmup, pids),
        }
    finally:
        for sock in floor_socks:
            sock.close()
        for c in clients:
            c.call("finish").run()
        for index, proc in enumerate(procs):
            try:
                rc = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = "killed after 60 s"
            if rc != 0:
                print(f"participant {index} ended with {rc}", file=sys.stderr)

    nbytes = 4 * args.params
    moved = 2 * args.participants * nbytes
    print(f"{args.participants} participants x {args.params:,} float32 parameters in "
          f"{args.tensors} tensors ({nbytes / 1e6:.0f} MB each); {moved / 1e6:.0f} MB moved "
          f"per round; medians of {args.repeat} runs after {args.warmup} untimed; values: "
          f"{args.values}; {memory_setting()}")
    print(f"  floor: raw loopback sockets, same pattern  {floor * 1e3:8.1f} ms "
          f"({moved / floor / 1e9:.2f} GB/s)")
    for name, r in results.items():
        wall = r["wall"]
        print(f"  {name}  {wall * 1e3:8.1f} ms = {wall / floor:.2f} x floor; first round "
              f"{r['first'] * 1e3:.0f} ms; CPU of all processes {r['cpu'] * 1e3:.0f} ms per round; "
              f"freed memory the coordinator keeps after it {r['kept']:.0f} MiB")
        rest = wall - sum(r[key] for key in ("coordinator serialisation",
                                             "participants' serialisation", "arithmetic"))
        for key in ("coordinator serialisation", "participants' serialisation", "arithmetic"):
            print(f"    {key:40s} {r[key] * 1e3:8.1f} ms  {r[key] / wall:6.1%}")
        print(f"    {'transfer, channel and call overhead':40s} {rest * 1e3:8.1f} ms  "
              f"{rest / wall:6.1%}")


if __name__ == "__main__":
    main()
