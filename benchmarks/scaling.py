"""How round time grows with the number of participants and the size of the parameter set.

For every number of participant processes P and every parameter count N (float32, split
into a few numpy arrays), three rounds are timed: `meanround.avg_step`, one pass of
`meanround.batch_avg_step` over an epoch of one batch (start, one batch trained, collected,
averaged, sent back and evaluated, then the batch that reports ZellError.BATCH_ENDED), and
`gradround.sgd_step`. Each is set against the raw floor of the same pattern: the
coordinator takes each participant's bytes in turn over a plain loopback socket, then sends
the mean's bytes to each in turn. Where a round grows as the floor does, its ratio to the
floor stays flat; the printed log-log slopes and costs per byte say how far each grows
linearly in P x N.

Every (P, N, round) runs in a coordinator process of its own, with participants of their
own, so that the coordinator's peak memory belongs to that round alone: it is VmHWM from
/proc/self/status, read after the timed rounds and before the floor allocates anything.
getrusage's ru_maxrss would not do: Linux folds the RSS of the image that a process
replaced at exec into it, so a child reports at least its parent's peak. The floor is timed
afterwards in the same process, against the same participants, so each ratio pairs two
measurements taken seconds apart.

TANDRIL_MEMORY_REUSE (read by tandril.connect at import, in every process; off when unset)
passes on to the coordinators and the participants as it is; the setting in force is
printed first and written into the CSV and the plot's title.

    PYTHONPATH=. python3 benchmarks/scaling.py [--participants 1,2,4,8,16]
        [--params 10000,1000000,10000000] [--arrays 4] [--repeat 5] [--min-seconds 1]
        [--rounds avg_step,batch_avg_step,sgd_step] [--out benchmarks/results/scaling]
        [--quick]

--quick: 1, 2 and 4 participants, 10 thousand and 1 million parameters, 3 repeats, written
to benchmarks/results/scaling-quick.* unless --out says otherwise. Needs numpy, and
matplotlib for the plot.
"""
import argparse
import contextlib
import csv
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import tandril.connect
from processes import memory_setting
from rawsocket import recv_exact_into
from tandril.host import ConnClient, ConnServer, Socket, connect_to
from tandril.util import gradround, meanround
from tandril.util.artifacts import Gradients, Metric, Params, ZellError

HERE = os.path.abspath(__file__)
RESULTS = os.path.join(os.path.dirname(HERE), "results")
ROUNDS = {
    "avg_step": meanround.avg_step,
    "batch_avg_step": lambda clients: meanround.batch_avg_step(clients, 1, 1),
    "sgd_step": gradround.sgd_step,
}
FIELDS = ["participants", "params", "round", "median_s", "floor_s", "ratio", "repeats",
          "floor_repeats", "coordinator_peak_mib", "coordinator_start_mib", "call_ms",
          "raw_rtt_ms", "memory_reuse_mib"]
# Each parameter crosses the wire twice, 4 bytes each way.
BYTES_MOVED = 8
# Raw floor commands: send your set; take a set and acknowledge; answer one byte.
SEND, TAKE, PING, ACK = b"s", b"t", b"p", b"k"


def make_arrays(params, arrays, seed):
    sizes = [params // arrays] * arrays
    sizes[-1] += params - sum(sizes)
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(n, dtype=np.float32) for n in sizes]


def byte_views(arrays):
    return [memoryview(a).cast("B") for a in arrays]


def status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def no_delay(sock):
    # Without it the command byte and the short sets of small sizes wait out Nagle's
    # algorithm against delayed acknowledgements: tens of milliseconds of nothing.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


# ---- participant --------------------------------------------------------------------

def serve_raw(listener, arrays):
    conn = no_delay(listener.accept()[0])
    inbox = byte_views([np.empty_like(a) for a in arrays])
    with conn:
        while command := conn.recv(1):
            if command == SEND:
                for view in byte_views(arrays):
                    conn.sendall(view)
                continue
            if command == TAKE:
                for view in inbox:
                    recv_exact_into(conn, view)
            conn.sendall(ACK)


class Participant:
    """Holds its arrays and serves what the three rounds call. Its epoch has one batch, so
    the second "batch_train" of an epoch leaves it with nothing to send."""

    def __init__(self, arrays, weight):
        self.arrays, self.weight = arrays, weight
        self.batch = 0
        self.received = None

    def batch_train_start(self):
        self.batch = 0

    def batch_train(self):
        self.batch += 1

    def _reply(self, record):
        if self.batch > 1:
            return ZellError.BATCH_ENDED
        return [record(self.arrays, self.weight)]

    def get_params(self):
        return self._reply(Params)

    def get_gradients(self):
        return self._reply(Gradients)

    def take(self, averaged):
        self.received = averaged

    def evaluate(self):
        return [Metric("loss", float(self.weight), float(self.weight))]


def participant(params, arrays, seed):
    me = Participant(make_arrays(params, arrays, seed), 1.0 + seed)
    raw = socket.create_server(("127.0.0.1", 0))
    rpc = Socket("127.0.0.1", 0)
    print(rpc.sock.getsockname()[1], raw.getsockname()[1], flush=True)
    raw_thread = threading.Thread(target=serve_raw, args=(raw, me.arrays), daemon=True)
    raw_thread.start()

    finished, hung_up = threading.Event(), threading.Event()
    # The server's receiving thread ends only when the coordinator hangs up, after
    # "finish" or when it dies: either way there is nothing left to serve.
    threading.excepthook = lambda failure: hung_up.set()
    server = ConnServer(rpc.get_incoming())
    served = {
        "noop": lambda: None,
        "train": lambda: None,
        "batch_train_start": me.batch_train_start,
        "batch_train": me.batch_train,
        "get_params": me.get_params,
        "get_gradients": me.get_gradients,
        "update_params": me.take,
        "optimize": me.take,
        "evaluate": me.evaluate,
        "finish": finished.set,
    }
    for name, fn in served.items():
        server.add(name)(fn)
    print("ready", flush=True)
    hung_up.wait(timeout=3600)
    raw_thread.join(timeout=60)
    sys.exit(0 if finished.is_set() else 3)


# ---- coordinator of one (participants, params, round) -------------------------------

def timed(fn, repeat, min_seconds):
    """Seconds per call after one warm-up call: at least `repeat` calls, more while
    `min_seconds` have not passed, at most ten times `repeat`."""
    fn()
    times = []
    while len(times) < repeat or (sum(times) < min_seconds and len(times) < 10 * repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def raw_round(socks, inbox, mean):
    """Each participant's set into one reused buffer, as a running mean would need, then
    the mean's bytes out to each participant, acknowledged."""
    for sock in socks:
        sock.sendall(SEND)
        for view in inbox:
            recv_exact_into(sock, view)
    for sock in socks:
        sock.sendall(TAKE)
        for view in mean:
            sock.sendall(view)
        if sock.recv(1) != ACK:
            raise ConnectionError("raw participant did not acknowledge")


def start_participants(count, params, arrays):
    return [subprocess.Popen([sys.executable, HERE, "--serve", str(seed), "--params",
                              str(params), "--arrays", str(arrays)],
                             stdout=subprocess.PIPE, text=True)
            for seed in range(count)]


def connect(procs, rpc_socks, raw_socks):
    """Connects to every participant, keeping each socket in the list given for it, so
    that the caller can close what was opened whatever fails on the way."""
    clients = []
    for index, proc in enumerate(procs):
        rpc_port, raw_port = map(int, proc.stdout.readline().split())
        rpc_socks.append(connect_to("127.0.0.1", rpc_port))
        clients.append(ConnClient(rpc_socks[-1], index=index))
        raw_socks.append(no_delay(socket.create_connection(("127.0.0.1", raw_port))))
        # Requests that arrive before their function is registered go unanswered.
        if proc.stdout.readline() != "ready\n":
            raise RuntimeError(f"participant {index} did not start serving")
    return clients


def measure(kind, clients, raw_socks, params, arrays, repeat, min_seconds):
    start_mib = status_mib("VmRSS")
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        rounds = timed(lambda: ROUNDS[kind](clients), repeat, min_seconds)
    peak_mib = status_mib("VmHWM")

    def calls():
        for c in clients:
            c.call("noop").run().get()

    def pings():
        for sock in raw_socks:
            sock.sendall(PING)
            if sock.recv(1) != ACK:
                raise ConnectionError("raw participant did not answer")

    per_call = statistics.median(timed(calls, 20, 0.05)) / len(clients)
    per_ping = statistics.median(timed(pings, 20, 0.05)) / len(clients)
    inbox = byte_views(make_arrays(params, arrays, 1000))
    mean = byte_views(make_arrays(params, arrays, 1001))
    floors = timed(lambda: raw_round(raw_socks, inbox, mean), repeat, min_seconds)
    median, floor = statistics.median(rounds), statistics.median(floors)
    return {"median_s": median, "floor_s": floor, "ratio": median / floor,
            "repeats": len(rounds), "floor_repeats": len(floors),
            "coordinator_peak_mib": round(peak_mib, 1),
            "coordinator_start_mib": round(start_mib, 1),
            "call_ms": per_call * 1e3, "raw_rtt_ms": per_ping * 1e3,
            "memory_reuse_mib": tandril.connect.memory_reuse() >> 20}


def coordinate(kind, count, params, arrays, repeat, min_seconds):
    procs = start_participants(count, params, arrays)
    rpc_socks, raw_socks = [], []
    try:
        clients = connect(procs, rpc_socks, raw_socks)
        result = measure(kind, clients, raw_socks, params, arrays, repeat, min_seconds)
        for c in clients:
            c.call("finish").run().get()
    finally:
        # The hang-up is what lets a participant exit.
        for sock in raw_socks + rpc_socks:
            sock.close()
        reap(procs)
    print(json.dumps(result), flush=True)


def reap(procs, seconds=60):
    """One deadline for all: sixteen stuck participants must not cost sixteen minutes."""
    deadline = time.monotonic() + seconds
    for index, proc in enumerate(procs):
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            print(f"participant {index} killed: still running {seconds} s after the hang-up",
                  file=sys.stderr)
            continue
        if proc.returncode:
            print(f"participant {index} ended with {proc.returncode}", file=sys.stderr)


# ---- driver -------------------------------------------------------------------------

def run_one(kind, count, params, args):
    command = [sys.executable, HERE, "--coordinate", kind, "--participants", str(count),
               "--params", str(params), "--arrays", str(args.arrays), "--repeat",
               str(args.repeat), "--min-seconds", str(args.min_seconds)]
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True, timeout=900)
    return json.loads(done.stdout.splitlines()[-1])


def fit_slope(xs, ys):
    return float(np.polyfit(np.log(xs), np.log(ys), 1)[0])


def affine_fit(points):
    """t = P * (fixed + per_param * N), fitted for the least relative error: the fixed
    cost per participant in seconds and the cost per parameter per participant."""
    rows = np.array([[p / t, p * n / t] for (p, n), t in points.items()])
    (fixed, per_param), *_ = np.linalg.lstsq(rows, np.ones(len(rows)), rcond=None)
    return fixed, per_param


def series(rows):
    """{round or "floor": {(P, N): seconds}}; the floor is the median of its runs."""
    out, floors = {}, {}
    for r in rows:
        key = (r["participants"], r["params"])
        out.setdefault(r["round"], {})[key] = r["median_s"]
        floors.setdefault(key, []).append(r["floor_s"])
    out["floor"] = {key: statistics.median(v) for key, v in floors.items()}
    return out


def report(rows, participants, sizes):
    by_kind = series(rows)
    print("\nlog-log slopes of time (1 = linear); fixed and per-byte costs from "
          "t = P x (fixed + c x N)")
    header = f"{'':16s}{'P x N':>7s}"
    header += "".join(f"{'P @' + human(n):>10s}" for n in sizes)
    header += "".join(f"{human(a) + '>' + human(b):>11s}" for a, b in zip(sizes, sizes[1:]))
    header += f"{'fixed/P':>10s}{'ns/B':>7s}{'fixed @' + human(sizes[0]):>12s}"
    print(header)
    for kind, points in by_kind.items():
        keys = sorted(points)
        line = f"{kind:16s}{fit_slope([p * n for p, n in keys], [points[k] for k in keys]):7.2f}"
        for n in sizes:
            ps = [p for p in participants if (p, n) in points]
            slope = fit_slope(ps, [points[p, n] for p in ps]) if len(ps) > 1 else None
            line += f"{slope:10.2f}" if slope is not None else " " * 10
        for a, b in zip(sizes, sizes[1:]):
            # Across one step of N, the median over P of the local slope.
            local = [np.log(points[p, b] / points[p, a]) / np.log(b / a)
                     for p in participants if (p, a) in points and (p, b) in points]
            line += f"{statistics.median(local):11.2f}"
        if len(sizes) > 1:  # one size cannot tell a fixed cost from a per-byte one
            fixed, per_param = affine_fit(points)
            share = fixed / (fixed + per_param * sizes[0])
            line += f"{fixed * 1e3:8.2f}ms{per_param / BYTES_MOVED * 1e9:7.3f}{share:12.0%}"
        print(line)
    print("\nns per byte moved, median over P (a flat row is linear in bytes)")
    print(f"{'':16s}" + "".join(f"{human(n):>9s}" for n in sizes))
    for kind, points in by_kind.items():
        cells = [statistics.median(t / (BYTES_MOVED * p * m)
                                   for (p, m), t in points.items() if m == n) for n in sizes]
        print(f"{kind:16s}" + "".join(f"{c * 1e9:9.3f}" for c in cells))
    calls = statistics.median(r["call_ms"] for r in rows)
    pings = statistics.median(r["raw_rtt_ms"] for r in rows)
    print(f"empty remote call {calls:.3f} ms, raw one-byte ping {pings:.3f} ms "
          "(medians over all configurations)")
    print("\ncoordinator peak RSS, MiB (VmHWM; at start of the rounds in brackets)")
    for kind in ROUNDS:
        for n in sizes:
            cells = [(r["coordinator_peak_mib"], r["coordinator_start_mib"]) for r in rows
                     if r["round"] == kind and r["params"] == n]
            if cells:
                print(f"  {kind:16s}{human(n):>5s}: "
                      + "  ".join(f"{peak:6.0f} ({start:.0f})" for peak, start in cells))


def human(n):
    for unit, scale in (("M", 1_000_000), ("k", 1_000)):
        if n >= scale and n % scale == 0:
            return f"{n // scale}{unit}"
    return str(n)


def plot(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    by_kind = series(rows)
    ratios = {(r["round"], r["participants"], r["params"]): r["ratio"] for r in rows}
    sizes = sorted({n for _, n in by_kind["floor"]})
    colours = {"floor": "black", "avg_step": "tab:blue", "batch_avg_step": "tab:orange",
               "sgd_step": "tab:green"}
    markers = dict(zip(sizes, "os^Dv"))
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.5))
    for kind, points in by_kind.items():
        for n in sizes:
            keys = sorted(k for k in points if k[1] == n)
            x = [p * n for p, _ in keys]
            style = dict(color=colours.get(kind), marker=markers[n],
                         linestyle="--" if kind == "floor" else "-")
            left.plot(x, [points[k] for k in keys], label=kind if n == sizes[0] else None, **style)
            if kind != "floor":
                right.plot(x, [ratios[kind, p, m] for p, m in keys], **style)
    everything = [p * n for p, n in by_kind["floor"]]
    low, high = min(everything), max(everything)
    anchor = by_kind["floor"][max(by_kind["floor"], key=lambda k: k[0] * k[1])]
    left.plot([low, high], [anchor * low / high, anchor], color="grey", linewidth=0.8,
              linestyle=":", label="slope 1 (linear)")
    for n in sizes:
        counts = ", ".join(str(p) for p, m in sorted(by_kind["floor"]) if m == n)
        left.plot([], [], color="grey", marker=markers[n], linestyle="none",
                  label=f"{human(n)} parameters (P = {counts})")
    left.set(xscale="log", yscale="log", xlabel="participants x float32 parameters",
             ylabel="median round time, s", title="round time")
    right.set(xscale="log", xlabel="participants x float32 parameters",
              ylabel="round time / raw-socket floor", title="ratio to the floor timed with it")
    right.set_ylim(bottom=0)
    for axis in (left, right):
        axis.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=8)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ints = lambda text: [int(float(v)) for v in text.split(",")]  # noqa: E731 -- 1e6 too
    parser.add_argument("--participants", type=ints, default=None, help="1,2,4,8,16")
    parser.add_argument("--params", type=ints, default=None, help="10000,1000000,10000000")
    parser.add_argument("--arrays", type=int, default=4, help="arrays per parameter set")
    parser.add_argument("--repeat", type=int, default=None, help="least timed runs (5)")
    parser.add_argument("--min-seconds", type=float, default=None,
                        help="keep timing a configuration until this long, up to 10 x repeat (1)")
    parser.add_argument("--rounds", type=lambda t: t.split(","), default=list(ROUNDS))
    parser.add_argument("--out", help="path prefix of the .csv and .png "
                        "(benchmarks/results/scaling, or scaling-quick with --quick)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--serve", type=int, metavar="SEED", help=argparse.SUPPRESS)
    parser.add_argument("--coordinate", choices=list(ROUNDS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve is not None:
        return participant(args.params[0], args.arrays, args.serve)
    if args.coordinate:
        return coordinate(args.coordinate, args.participants[0], args.params[0], args.arrays,
                          args.repeat, args.min_seconds)

    quick = args.quick
    args.participants = args.participants or ([1, 2, 4] if quick else [1, 2, 4, 8, 16])
    args.params = args.params or ([10_000, 1_000_000] if quick else [10_000, 1_000_000, 10_000_000])
    args.repeat = args.repeat or (3 if quick else 5)
    args.min_seconds = args.min_seconds if args.min_seconds is not None else (0.2 if quick else 1.0)
    prefix = args.out or os.path.join(RESULTS, "scaling-quick" if quick else "scaling")
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    unknown = set(args.rounds) - set(ROUNDS)
    if unknown:
        parser.error(f"unknown rounds {sorted(unknown)}; choose from {list(ROUNDS)}")

    setting = memory_setting()
    print(f"participants {args.participants}, parameters {args.params} in {args.arrays} "
          f"float32 arrays, rounds {args.rounds}; {setting}; {os.cpu_count()} CPUs", flush=True)
    started = time.perf_counter()
    rows = []
    for n in sorted(args.params):
        for p in sorted(args.participants):
            for kind in args.rounds:
                r = {"participants": p, "params": n, "round": kind,
                     **run_one(kind, p, n, args)}
                rows.append(r)
                print(f"{p:3d} x {human(n):>4s} {kind:15s} {r['median_s'] * 1e3:10.2f} ms  "
                      f"floor {r['floor_s'] * 1e3:9.2f} ms  x{r['ratio']:6.2f}  "
                      f"peak {r['coordinator_peak_mib']:7.0f} MiB  "
                      f"({r['repeats']}/{r['floor_repeats']} runs)", flush=True)
    with open(prefix + ".csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=FIELDS)
        writer.writeheader()
        for r in rows:
            writer.writerow({k: f"{v:.6g}" if isinstance(v, float) else v for k, v in r.items()})
    report(rows, sorted(args.participants), sorted(args.params))
    title = (f"tandril rounds vs raw loopback floor: medians, float32 in {args.arrays} numpy "
             f"arrays, {os.cpu_count()} CPUs; {setting}")
    plot(rows, prefix + ".png", title)
    print(f"\n{prefix}.csv, {prefix}.png; {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main())
