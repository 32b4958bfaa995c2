"""A private round against its non-private baselines in the same run.

Times CentralDP.aggregate (clip, equal-weight sum over the expected count, Gaussian noise on
every coordinate) over P participants of one float32 array, against
  - FedAvg().step on the same round (the mean without clipping or noise), and
  - numpy doing the private round: norms, clipped mean, and numpy's own Gaussian generator
    (Generator.standard_normal, float32) for the noise,
alternating, and prints the medians and their ratios (below 1: tandril.fed is faster). The
tandril.fed cases run with one thread and with the default thread count.

    python3 benchmarks/fed_privacy.py [--size 10000000] [--participants 4] [--repeat 7]
"""
import argparse

import numpy as np

import tandril.fed as fed
from processes import median_seconds


def numpy_private_round(rng, x, ys, clip, expected, stddev):
    total = np.zeros_like(x)
    for y in ys:
        update = y - x
        norm = float(np.linalg.norm(update.astype(np.float64)))
        total += update * np.float32(min(1.0, clip / norm) / expected)
    total += rng.standard_normal(x.size, dtype=np.float32) * np.float32(stddev)
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=10_000_000)
    parser.add_argument("--participants", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    x = rng.standard_normal(args.size, dtype=np.float32)
    ys = [x + rng.standard_normal(args.size, dtype=np.float32) * np.float32(0.01) for _ in range(args.participants)]
    results = [[y] for y in ys]
    expected = args.participants
    dp = fed.CentralDP(noise_multiplier=1.0, clip=fed.FixedClip(1.0), seed=1)
    plain = fed.FedAvg()

    def private():
        dp.aggregate([x], results, expected)

    def fedavg():
        plain.step([x], results, [1] * args.participants)

    def numpy_round():
        numpy_private_round(rng, x, ys, 1.0, expected, 1.0 / expected)

    default_threads = fed.threads()
    print(f"{args.size:,} float32, {args.participants} participants; medians of {args.repeat}; "
          f"threads: 1 and {default_threads}")
    try:
        fed.set_threads(1)
        numpy_ms = median_seconds(numpy_round, args.repeat)
        fedavg_1 = median_seconds(fedavg, args.repeat)
        private_1 = median_seconds(private, args.repeat)
        fed.set_threads(default_threads)
        fedavg_n = median_seconds(fedavg, args.repeat)
        private_n = median_seconds(private, args.repeat)
    finally:
        fed.set_threads(default_threads)
    print(f"numpy private round       {numpy_ms * 1e3:9.1f} ms")
    print(f"{'threads':<8} {'FedAvg ms':>10} {'CentralDP ms':>13} {'DP / FedAvg':>12} {'DP / numpy':>11}")
    for threads, plain_s, private_s in ((1, fedavg_1, private_1), (default_threads, fedavg_n, private_n)):
        print(f"{threads:<8} {plain_s * 1e3:10.1f} {private_s * 1e3:13.1f} {private_s / plain_s:12.2f} "
              f"{private_s / numpy_ms:11.2f}")


if __name__ == "__main__":
    main()
