"""The engine's arithmetic against numpy doing the same work in the same run.

Each case times tandril.fed and a numpy statement of the same computation on the same
arrays, alternating, and prints the medians and their ratio (below 1: tandril.fed is
faster). The tandril.fed cases run with one thread and with the default thread count, to
show what the threads bring on this machine.

    python3 benchmarks/fed_kernels.py [--size 10000000] [--participants 4] [--repeat 7]
                                      [--krum-participants 16] [--krum-size 1000000]

Cases:
  accumulate   g += mu * (w - w_global) on one array: the weighted-update kernel
               (through proximal_gradient); numpy with a preallocated temporary
  fedavg       a FedAvg round over P participants: finite check, example-weighted mean of
               the updates, x + lr * mean; numpy: isfinite, then the same sums
  fedavgm      FedAvgM step (one participant); numpy: the same formulas
  fedadam      FedAdam step (one participant); numpy: the same formulas
  fedyogi      FedYogi step (one participant); numpy: the same formulas
  krum         Krum(f=2) over K participants of M float32 through the Gram matrix; numpy:
               U = Y - x, G = U @ U.T (BLAS), scores, the chosen update added to x
"""
import argparse

import numpy as np

import tandril.fed as fed
from processes import median_seconds


def numpy_mean_round(x, ys, examples, lr):
    for y in ys:
        if not np.isfinite(y).all():
            raise ValueError("not finite")
    total = float(sum(examples))
    update = np.zeros_like(x)
    tmp = np.empty_like(x)
    for y, n in zip(ys, examples):
        np.subtract(y, x, out=tmp)
        tmp *= np.float32(n / total)
        update += tmp
    update *= np.float32(lr)
    update += x
    return update


class NumpyMomentum:
    def __init__(self, lr, momentum):
        self.lr, self.momentum, self.m = lr, momentum, None

    def step(self, x, y):
        g = x - y
        self.m = g if self.m is None else self.momentum * self.m + g
        return x - self.lr * self.m


class NumpyAdaptive:
    def __init__(self, kind, lr, beta1, beta2, tau):
        self.kind, self.lr, self.beta1, self.beta2, self.tau = kind, lr, beta1, beta2, tau
        self.m = self.v = None

    def step(self, x, y):
        d = y - x
        if self.m is None:
            self.m = np.zeros_like(x)
            self.v = np.full_like(x, self.tau ** 2)
        self.m = self.beta1 * self.m + (1 - self.beta1) * d
        d2 = d * d
        if self.kind == "adam":
            self.v = self.beta2 * self.v + (1 - self.beta2) * d2
        else:
            self.v = self.v - (1 - self.beta2) * d2 * np.sign(self.v - d2)
        return x + self.lr * self.m / (np.sqrt(self.v) + self.tau)


def numpy_krum(x, ys, f):
    u = np.stack(ys) - x
    gram = u @ u.T
    squared = np.diag(gram)
    distances = np.maximum(squared[:, None] + squared[None, :] - 2 * gram, 0)
    n = len(ys)
    scores = [np.sort(np.delete(distances[i], i))[: n - f - 2].sum() for i in range(n)]
    return x + u[int(np.argmin(scores))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=10_000_000)
    parser.add_argument("--participants", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--krum-participants", type=int, default=16)
    parser.add_argument("--krum-size", type=int, default=1_000_000)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.standard_normal(args.size, dtype=np.float32)
    ys = [x + rng.standard_normal(args.size, dtype=np.float32) * np.float32(0.01) for _ in range(args.participants)]
    examples = [int(e) for e in rng.integers(10, 100, args.participants)]
    gradient = rng.standard_normal(args.size, dtype=np.float32)
    tmp = np.empty_like(x)

    def numpy_accumulate():
        np.subtract(ys[0], x, out=tmp)
        np.multiply(tmp, np.float32(0.01), out=tmp)
        np.add(gradient, tmp, out=gradient)

    kx = rng.standard_normal(args.krum_size, dtype=np.float32)
    kys = [kx + rng.standard_normal(args.krum_size, dtype=np.float32) for _ in range(args.krum_participants)]

    cases = [
        ("accumulate", lambda: fed.proximal_gradient([ys[0]], [x], 0.01, gradients=[gradient]), numpy_accumulate),
        ("fedavg", lambda s=fed.FedAvg(): s.step([x], [[y] for y in ys], examples),
         lambda: numpy_mean_round(x, ys, examples, 1.0)),
    ]
    # One strategy object per case keeps its state warm; every step starts from the same x.
    for name, ours, theirs in (
        ("fedavgm", fed.FedAvgM(lr=1.0, momentum=0.9), NumpyMomentum(1.0, 0.9)),
        ("fedadam", fed.FedAdam(), NumpyAdaptive("adam", 0.1, 0.9, 0.99, 1e-3)),
        ("fedyogi", fed.FedYogi(), NumpyAdaptive("yogi", 0.01, 0.9, 0.99, 1e-3)),
    ):
        cases.append((name, lambda s=ours: s.step([x], [[ys[0]]], [1]), lambda t=theirs: t.step(x, ys[0])))
    krum = fed.FedAvg(aggregate=fed.Krum(f=2))
    cases.append(("krum", lambda: krum.step([kx], [[y] for y in kys], [1] * len(kys)),
                  lambda: numpy_krum(kx, kys, 2)))

    default_threads = fed.threads()
    print(f"{args.size:,} float32 per array, {args.participants} participants for fedavg; krum: "
          f"{args.krum_participants} x {args.krum_size:,}; medians of {args.repeat}; threads: 1 and {default_threads}")
    print(f"{'case':<11} {'numpy ms':>9} {'fed 1 thr ms':>13} {'ratio':>6} {'fed ' + str(default_threads) + ' thr ms':>13} {'ratio':>6}")
    try:
        for name, ours, theirs in cases:
            reference = median_seconds(theirs, args.repeat)
            fed.set_threads(1)
            alone = median_seconds(ours, args.repeat)
            fed.set_threads(default_threads)
            shared = median_seconds(ours, args.repeat)
            print(f"{name:<11} {reference * 1e3:9.2f} {alone * 1e3:13.2f} {alone / reference:6.2f} "
                  f"{shared * 1e3:13.2f} {shared / reference:6.2f}")
    finally:
        fed.set_threads(default_threads)


if __name__ == "__main__":
    main()
