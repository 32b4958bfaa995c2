"""The update codecs against numpy doing the same cast or quantisation in the same run.

For each codec: encode() of one float32 update, and decode_add() of it into an aggregate,
each timed against a numpy statement of the same work on the same arrays, alternating; the
medians, as GB/s of float32 update (4 bytes per element), and their ratio (above 1:
tandril.fed is faster). Also each codec's encoded size against float32's. Everything runs on
one thread, numpy included.

encode() returns a new bytes object and numpy's versions new arrays: both pay for first
touching fresh pages, which for the 16-bit casts costs more than the cast. Run with
TANDRIL_MEMORY_REUSE (e.g. 1G; see tandril.connect.set_memory_reuse) to reuse freed memory
instead; the first line says which setting ran.

    python3 benchmarks/fed_codecs.py [--size 25000000] [--repeat 5]

numpy's versions:
  Float16     x.astype(float16); out += w * h (float32 temporaries)
  BFloat16    round to nearest even on the bits, >> 16; out += w * (h << 16 viewed as float32)
  Int8Block   per block of 256: min, step = (max - min) / 255, q = floor((x - min) / step + u)
              with u from numpy's default generator; out += w * (min + q * step)
  QSGD        per bucket of 512: norm, l = floor(|x| * 15 / norm + u), the sign; codes left
              unpacked (one byte each), so numpy does less than the codec; out += w * value
  TopK        argpartition of |x + e| for the k largest, sorted indices, their values, the
              residual e = (x + e) with those zeroed; out[indices] += w * values
"""
import argparse

import numpy as np

import tandril.fed as fed
from processes import median_seconds, memory_setting


class NumpyFloat16:
    def encode(self, x):
        return x.astype(np.float16)

    def decode_add(self, h, w, out):
        out += np.float32(w) * h


class NumpyBFloat16:
    def encode(self, x):
        u = x.view(np.uint32)
        return ((u + np.uint32(0x7FFF) + ((u >> 16) & np.uint32(1))) >> 16).astype(np.uint16)

    def decode_add(self, h, w, out):
        out += np.float32(w) * (h.astype(np.uint32) << 16).view(np.float32)


class NumpyInt8Block:
    def __init__(self, block=256):
        self.block = block
        self.rng = np.random.default_rng(0)

    def encode(self, x):
        blocks = x.reshape(-1, self.block)
        lo = blocks.min(axis=1, keepdims=True)
        step = (blocks.max(axis=1, keepdims=True) - lo) / np.float32(255)
        u = self.rng.random(blocks.shape, dtype=np.float32)
        q = np.floor((blocks - lo) / np.where(step > 0, step, 1) + u)
        return lo, step, np.minimum(q, 255).astype(np.uint8)

    def decode_add(self, encoded, w, out):
        lo, step, q = encoded
        out += (np.float32(w) * (lo + q * step)).ravel()


class NumpyQSGD:
    def __init__(self, levels=16, bucket=512):
        self.top, self.bucket = levels - 1, bucket
        self.rng = np.random.default_rng(0)

    def encode(self, x):
        buckets = x.reshape(-1, self.bucket)
        norms = np.sqrt(np.einsum("ij,ij->i", buckets, buckets))[:, None]
        scale = np.where(norms > 0, self.top / np.where(norms > 0, norms, 1), 0).astype(np.float32)
        levels = np.floor(np.abs(buckets) * scale + self.rng.random(buckets.shape, dtype=np.float32))
        codes = np.minimum(levels, self.top).astype(np.uint8) | (np.signbit(buckets).astype(np.uint8) << 4)
        return norms.astype(np.float32), codes

    def decode_add(self, encoded, w, out):
        norms, codes = encoded
        magnitude = (codes & 15).astype(np.float32) * (norms / np.float32(self.top))
        out += (np.float32(w) * np.where(codes >> 4, -magnitude, magnitude)).ravel()


class NumpyTopK:
    def __init__(self, ratio):
        self.ratio = ratio
        self.residual = None

    def encode(self, x):
        p = x.copy() if self.residual is None else x + self.residual
        k = max(1, round(self.ratio * x.size))
        indices = np.sort(np.argpartition(np.abs(p), -k)[-k:])
        values = p[indices]
        p[indices] = 0
        self.residual = p
        return indices.astype(np.uint32), values

    def decode_add(self, encoded, w, out):
        indices, values = encoded
        out[indices] += np.float32(w) * values


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=25_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n = args.size - args.size % 512

    rng = np.random.default_rng(1)
    update = (rng.standard_normal(n, dtype=np.float32) * np.float32(1e-3))
    out = np.zeros(n, np.float32)
    weight = 0.25
    gigabytes = update.nbytes / 1e9

    cases = [
        (fed.Float16(), NumpyFloat16()),
        (fed.BFloat16(), NumpyBFloat16()),
        (fed.Int8Block(), NumpyInt8Block()),
        (fed.QSGD(), NumpyQSGD()),
        (fed.TopK(ratio=0.01), NumpyTopK(0.01)),
        (fed.TopK(ratio=0.01, error_feedback=False), None),
    ]
    print(f"{n:,} float32 ({update.nbytes / 1e6:.0f} MB) per update; medians of {args.repeat}; GB/s of float32 update; "
          f"{memory_setting()}")
    print(f"{'codec':<40} {'bytes/f32':>9} {'encode':>8} {'numpy':>7} {'ratio':>6} "
          f"{'decode_add':>10} {'numpy':>7} {'ratio':>6}")
    for codec, numpy_version in cases:
        seeds = iter(range(1 << 30))
        encode = lambda: codec.encode(update, seed=next(seeds), index=0)
        encoded = encode()
        size = len(encoded) / update.nbytes
        ours_encode = gigabytes / median_seconds(encode, args.repeat)
        ours_add = gigabytes / median_seconds(lambda: codec.decode_add(encoded, weight, out), args.repeat)
        line = f"{repr(codec):<40} {size:9.4f} {ours_encode:8.2f}"
        if numpy_version is None:
            print(line + f" {'':>7} {'':>6} {ours_add:10.2f}")
            continue
        theirs = numpy_version.encode(update)
        numpy_encode = gigabytes / median_seconds(lambda: numpy_version.encode(update), args.repeat)
        numpy_add = gigabytes / median_seconds(lambda: numpy_version.decode_add(theirs, weight, out), args.repeat)
        print(line + f" {numpy_encode:7.2f} {ours_encode / numpy_encode:6.1f} {ours_add:10.2f} {numpy_add:7.2f} "
              f"{ours_add / numpy_add:6.1f}")


if __name__ == "__main__":
    main()
