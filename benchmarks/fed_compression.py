"""tandril.fed's rounds with each update codec against float32, over links of 100 Mbit/s.

A coordinator and --participants participant processes, each in a network namespace of its
own. Each participant reaches the coordinator over a veth pair whose two ends are limited to
100 Mbit/s by tc's token bucket filter (tbf rate 100mbit burst 32kbit latency 400ms): every
participant has a line of its own, as between machines, and the coordinator's side is not
shared. (tbf, not netem: this kernel has no netem qdisc. tbf limits the rate and adds no
delay; at these sizes the rate is what counts.) The processes authenticate with a key made
for the run, as between machines.

The model has 25M float32 parameters (--size) in two arrays, 4/5 and 1/5 of them. A
participant's fit() adds a fixed change (standard normal times 1e-3, made once) to the
weights it got: every value of every update differs from zero, as after a training step.

For each codec, uplink and downlink both (none: float32 each way), a Server over the same
participant processes runs --warmup untimed rounds (the first one sends whole weights down:
no participant holds any yet) and --rounds timed ones, without evaluation; reported are
the median round time, the bytes per round (the history's, both ways) and both as ratios
to float32, measured in the same run. The codecs run in the order given, then again in
reverse order (--passes 2), and each figure is the median over all of its rounds.

The codecs' own cost, measured in the coordinator process in the same run on one array of
the model's size: the participant's difference (after - before) and encode(), the
coordinator's decode_add() of each participant's update, its difference and encode() for the
downlink and decode_add() into the reference, and the participant's decode_add() of the
change: the work of one round along its critical path (participants in parallel). It is
compared with the transfer time the codec saves: the float32 round time minus the codec's,
plus that cost, which the codec's round includes.

Needs root (network namespaces, tc). Run from the repository's folder:

    PYTHONPATH=. python3 benchmarks/fed_compression.py [--participants 2] [--size 25000000]
        [--rounds 2] [--warmup 1] [--passes 2] [--codecs none,Float16,BFloat16,Int8Block,QSGD,TopK]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.abspath(__file__)
ROOT = os.path.dirname(os.path.dirname(HERE))
RATE = "100mbit"
# Each codec as the module makes it (none: float32 each way).
CODECS = {
    "none": lambda fed: None,
    "Float16": lambda fed: fed.Float16(),
    "BFloat16": lambda fed: fed.BFloat16(),
    "Int8Block": lambda fed: fed.Int8Block(block=256, stochastic=True),
    "QSGD": lambda fed: fed.QSGD(levels=16),
    "TopK": lambda fed: fed.TopK(ratio=0.01, error_feedback=True),
}


def shapes_of(size):
    big = size * 4 // 5
    return [(big // 1000, 1000), (size - big // 1000 * 1000,)]


def make_codec(name):
    import tandril.fed as fed

    return CODECS[name](fed)


# ---- participants --------------------------------------------------------------------------

class Drift:
    """Adds the same change to the weights it got, every round."""

    def __init__(self, shapes, seed):
        rng = np.random.default_rng(seed)
        self.change = [(rng.standard_normal(s, dtype=np.float32) * np.float32(1e-3)) for s in shapes]
        self.weights = [np.zeros(s, np.float32) for s in shapes]

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.weights = weights

    def fit(self, config):
        self.weights = [w + c for w, c in zip(self.weights, self.change)]
        return 1, {}

    def evaluate(self, config):
        return 1, {}


def participant(address, port, size, index):
    """Serves one Server after the other on one listening socket, until killed."""
    import socket

    import tandril.fed as fed

    task = Drift(shapes_of(size), index)
    listener = socket.create_server((address, port))
    print("ready", flush=True)
    while True:
        fed.serve(task, listen=listener)


# ---- the coordinator -----------------------------------------------------------------------

def codec_cost(name, size, participants, repeat=3):
    """Seconds of codec work along one round's critical path, for an update of `size` float32."""
    codec = make_codec(name)
    if codec is None:
        return 0.0
    rng = np.random.default_rng(7)
    before = rng.standard_normal(size, dtype=np.float32)
    after = before + rng.standard_normal(size, dtype=np.float32) * np.float32(1e-3)
    update = np.empty_like(before)
    acc = np.zeros_like(before)
    samples = []
    for k in range(repeat + 1):
        start = time.perf_counter()
        np.subtract(after, before, out=update)                           # participant: its update
        encoded = codec.encode(update, seed=k, index=0)                  # participant: uplink encode
        for _ in range(participants):
            codec.decode_add(encoded, 1.0 / participants, acc)           # coordinator: into the aggregate
        np.subtract(after, before, out=update)                           # coordinator: downlink change
        down = codec.encode(update, seed=k, index=1)                     # coordinator: downlink encode
        codec.decode_add(down, 1.0, acc)                                 # coordinator: its reference
        codec.decode_add(down, 1.0, acc)                                 # participant: its weights
        if k:  # the first pass pays for fresh pages and lazy state
            samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def coordinator(addresses, size, names, rounds, warmup, passes):
    import tandril.fed as fed

    shapes = shapes_of(size)
    initial = [np.zeros(s, np.float32) for s in shapes]
    order = [name for p in range(passes) for name in (names if p % 2 == 0 else names[::-1])]
    for name in order:
        codec = make_codec(name)
        kwargs = {} if codec is None else {"uplink": codec, "downlink": make_codec(name)}
        with fed.Server(addresses, initial=initial, wait=120, **kwargs) as server:
            history = server.fit(warmup + rounds, evaluate_every=0, progress=False)
        for record in history[warmup:]:
            print(json.dumps({"codec": name, "seconds": record.seconds, "bytes": record.bytes_sent + record.bytes_received}),
                  flush=True)
    for name in names:
        print(json.dumps({"codec": name, "cost": codec_cost(name, size, len(addresses))}), flush=True)


# ---- namespaces ------------------------------------------------------------------------------

def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True, timeout=30)


class Namespaces:
    """The coordinator's namespace and one per participant, joined by rate-limited veth pairs."""

    def __init__(self, participants):
        self.tag = f"tfc{os.getpid() % 100000}"
        self.names = []
        self.coordinator = self.add("c")
        self.addresses = []
        for i in range(participants):
            ns = self.add(f"p{i}")
            near, far = f"{self.tag}c{i}", f"{self.tag}p{i}"
            ip("link", "add", near, "netns", self.coordinator, "type", "veth", "peer", "name", far, "netns", ns)
            for space, dev, address in ((self.coordinator, near, f"10.233.{i}.1"), (ns, far, f"10.233.{i}.2")):
                ip("-n", space, "addr", "add", f"{address}/24", "dev", dev)
                ip("-n", space, "link", "set", dev, "up")
                subprocess.run(["ip", "netns", "exec", space, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate",
                                RATE, "burst", "32kbit", "latency", "400ms"], check=True, capture_output=True,
                               text=True, timeout=30)
            self.addresses.append((ns, f"10.233.{i}.2"))

    def add(self, role):
        name = f"{self.tag}-{role}"
        ip("netns", "add", name)
        self.names.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def run(self, ns, *args, env):
        return subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, HERE, *args], stdout=subprocess.PIPE,
                                text=True, env=env)

    def close(self):
        for name in self.names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)


def main(argv=None):
    if len(sys.argv) > 1 and sys.argv[1] == "participant":
        address, port, size, index = sys.argv[2:6]
        return participant(address, int(port), int(size), int(index))
    if len(sys.argv) > 1 and sys.argv[1] == "coordinator":
        addresses, size, names, rounds, warmup, passes = sys.argv[2:8]
        return coordinator(addresses.split(","), int(size), names.split(","), int(rounds), int(warmup), int(passes))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--participants", type=int, default=2)
    parser.add_argument("--size", type=int, default=25_000_000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--passes", type=int, default=2)
    parser.add_argument("--codecs", default=",".join(CODECS))
    args = parser.parse_args(argv)
    names = args.codecs.split(",")
    unknown = [n for n in names if n not in CODECS]
    if unknown or "none" not in names:
        parser.error(f"--codecs takes none (which must be there: it is the baseline) and {', '.join(CODECS)}; "
                     f"got {args.codecs}")

    import tandril.connect

    env = dict(os.environ, TANDRIL_KEY=tandril.connect.new_key(),
               PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    port = 7400
    net = Namespaces(args.participants)
    procs = []
    try:
        for i, (ns, address) in enumerate(net.addresses):
            procs.append(net.run(ns, "participant", address, str(port), str(args.size), str(i), env=env))
        for p in procs:
            if p.stdout.readline() != "ready\n":
                raise RuntimeError("a participant did not start; its error is above")
        targets = ",".join(f"{address}:{port}" for _, address in net.addresses)
        print(f"{args.participants} participants, {args.size:,} float32 parameters, each on a {RATE}/s tbf link",
              flush=True)
        coord = net.run(net.coordinator, "coordinator", targets, str(args.size), ",".join(names), str(args.rounds),
                        str(args.warmup), str(args.passes), env=env)
        rows = [json.loads(line) for line in coord.stdout]
        if coord.wait() != 0:
            raise RuntimeError("the coordinator failed; its error is above")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        net.close()

    seconds = {n: statistics.median(r["seconds"] for r in rows if r.get("codec") == n and "seconds" in r) for n in names}
    traffic = {n: statistics.median(r["bytes"] for r in rows if r.get("codec") == n and "bytes" in r) for n in names}
    cost = {r["codec"]: r["cost"] for r in rows if "cost" in r}
    base_s, base_b = seconds["none"], traffic["none"]
    print(f"{'codec':<10} {'round s':>8} {'x float32':>9} {'MB/round':>9} {'bytes x':>8} {'codec s':>8} "
          f"{'of saved':>8}")
    for n in names:
        saved = base_s - seconds[n] + cost[n]
        share = f"{cost[n] / saved:8.1%}" if n != "none" and saved > 0 else f"{'-':>8}"
        print(f"{n:<10} {seconds[n]:8.2f} {seconds[n] / base_s:9.3f} {traffic[n] / 1e6:9.1f} "
              f"{traffic[n] / base_b:8.4f} {cost[n]:8.3f} {share}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
