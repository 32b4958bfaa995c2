"""Rounds with stragglers, three ways, between real processes on loopback, in one run.

20 participants (4 processes of 5 serve() threads each) train a model of --size float32 for
--fit seconds (x --jitter, seeded), two of them (a tenth) --slowdown times longer. The
coordinator applies the same number of participants' updates, 20 x --rounds, in each mode:

  all      synchronous rounds that wait for every participant (the default Participation);
  quorum   synchronous rounds that close at 18 of 20 replies (Participation(quorum=18)):
           stragglers still busy are not sampled again until they are free;
  async    fit_async(buffer_size=10): every freed participant gets the newest weights at once.
           A call waits for the requests it sent before it returns, a straggler's too;
  async-deadline  the same with Participation(deadline=3 x --fit): a request open longer
           stops counting and a free participant is asked in its place (its update still
           counts when it comes in time), so the call's end waits for no straggler.

Printed per mode: seconds per 20 updates applied, against `all` and against one fit of a
fast participant (the floor no mode can beat), and the straggler replies that were late or
stale.

    PYTHONPATH=. python3 benchmarks/fed_participation.py [--rounds 10] [--size 1000000]
        [--fit 0.05] [--slowdown 10] [--jitter 0.2]
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.abspath(__file__)
PARTICIPANTS, PER_PROCESS, SLOW = 20, 5, (3, 11)


class Sleeper:
    """Takes `seconds` (times a seeded jitter) to fit; returns its weights nudged."""

    def __init__(self, index, size, seconds, jitter):
        self.weights = [np.zeros(size, np.float32)]
        self.rng = np.random.default_rng(index)
        self.seconds, self.jitter = seconds, jitter

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.weights = weights

    def fit(self, config):
        time.sleep(self.seconds * (1 + self.jitter * self.rng.uniform(-1, 1)))
        self.weights[0] += 1e-3
        return 1, {}

    def evaluate(self, config):
        return 1, {}


def host(first, port, size, fit, slowdown, jitter):
    import tandril.fed as fed

    threads = []
    for index in range(first, first + PER_PROCESS):
        seconds = fit * (slowdown if index in SLOW else 1)
        task = Sleeper(index, size, seconds, jitter)
        threads.append(threading.Thread(target=fed.serve, args=(task,),
                                        kwargs={"coordinator": ("127.0.0.1", port), "name": f"p{index:02d}"}))
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def run(mode, args):
    import tandril.fed as fed

    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    hosts = [subprocess.Popen([sys.executable, HERE, "--host", str(first), str(port), str(args.size), str(args.fit),
                               str(args.slowdown), str(args.jitter)])
             for first in range(0, PARTICIPANTS, PER_PROCESS)]
    participation = {"quorum": fed.Participation(quorum=18),
                     "async-deadline": fed.Participation(deadline=3 * args.fit)}.get(mode)
    with listener, fed.Server(listen=listener, min_participants=PARTICIPANTS,
                              initial=[np.zeros(args.size, np.float32)], participation=participation) as server:
        def train(rounds):
            if mode.startswith("async"):
                return server.fit_async(PARTICIPANTS * rounds, buffer_size=10)
            return server.fit(rounds, evaluate_every=0)

        train(1)  # untimed: every connection and buffer is warm
        start = time.perf_counter()
        history = train(args.rounds)
        seconds = time.perf_counter() - start
        applied = sum(r.participants for r in history)
        late = sum(len(r.late) for r in history)
    for h in hosts:
        h.wait(60)
    return seconds / applied * PARTICIPANTS, late, max((max(r.staleness, default=0) for r in history), default=0)


def main():
    if sys.argv[1:2] == ["--host"]:
        first, port, size, fit, slowdown, jitter = sys.argv[2:]
        host(int(first), int(port), int(size), float(fit), float(slowdown), float(jitter))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--fit", type=float, default=0.05)
    parser.add_argument("--slowdown", type=float, default=10.0)
    parser.add_argument("--jitter", type=float, default=0.2)
    args = parser.parse_args()
    print(f"{PARTICIPANTS} participants, {len(SLOW)} of them {args.slowdown:g}x slower; fit {args.fit:g} s "
          f"(+-{args.jitter:.0%}); {args.size:,} float32; {PARTICIPANTS * args.rounds} updates per mode")
    results = {mode: run(mode, args) for mode in ("all", "quorum", "async", "async-deadline")}
    base = results["all"][0]
    print(f"{'mode':<16}{'s per 20 updates':>18}{'vs all':>9}{'vs one fit':>12}{'late':>6}{'max staleness':>15}")
    for mode, (seconds, late, staleness) in results.items():
        print(f"{mode:<16}{seconds:>18.3f}{seconds / base:>9.2f}{seconds / args.fit:>12.2f}{late:>6}{staleness:>15}")


if __name__ == "__main__":
    main()
