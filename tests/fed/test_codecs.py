"""The update codecs: exact round trips where the format holds the values, rounding as IEEE
rounds (straight from the array's dtype), unbiased stochastic rounding, TopK's selection and
its error feedback, encoded sizes, decode_add against decode, and refusals of what no
encoder writes."""
import struct
import threading

import numpy as np
import pytest

import tandril.fed as fed

DTYPES = [np.float32, np.float64]
HEADER = 32


def as_bits(a):
    return a.view(np.uint32 if a.dtype == np.float32 else np.uint64)


def assert_same_bits(got, expected):
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(as_bits(got), as_bits(expected))


def normal(n, dtype, seed=0, scale=1.0):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(dtype)


# ---- 16-bit floats ---------------------------------------------------------------------------

def finite_float16():
    values = np.arange(1 << 16, dtype=np.uint16).view(np.float16)
    return values[np.isfinite(values)]


def finite_bfloat16_bits():
    bits = np.arange(1 << 16, dtype=np.uint32)
    return bits[((bits >> 7) & 0xFF) != 0xFF].astype(np.uint16)


def bfloat16_values(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_float16_and_bfloat16_value_travels_exactly(dtype):
    halves = finite_float16()
    encoded = fed.Float16().encode(halves.astype(dtype))
    assert encoded[HEADER:] == halves.tobytes()
    assert_same_bits(fed.Float16().decode(encoded), halves.astype(dtype))

    bits = finite_bfloat16_bits()
    encoded = fed.BFloat16().encode(bfloat16_values(bits).astype(dtype))
    assert encoded[HEADER:] == bits.tobytes()
    assert_same_bits(fed.BFloat16().decode(encoded), bfloat16_values(bits).astype(dtype))


def rounded(x, significant_bits, min_exponent):
    """x (float64) rounded to a binary format of that precision whose smallest normal is
    2**(min_exponent - 1), to nearest with ties to even: exact, as ldexp and rint are."""
    _, exponent = np.frexp(x)
    exponent = np.maximum(exponent, min_exponent)
    return np.ldexp(np.rint(np.ldexp(x, significant_bits - exponent)), exponent - significant_bits)


def rounding_cases(significant_bits, min_exponent, largest):
    rng = np.random.default_rng(1)
    spread = rng.uniform(min_exponent - significant_bits - 2, np.log2(largest), 20000)
    values = np.exp2(spread) * rng.choice([-1.0, 1.0], spread.size)
    one_ulp = 2.0 ** (1 - significant_bits)
    # Exact ties at 1 (to even: down) and at 1 + ulp (to even: up), and, in float64 only,
    # values a hair above a tie, which a conversion through float32 would round twice.
    ties = np.array([1 + one_ulp / 2, 1 + 1.5 * one_ulp, -(1 + one_ulp / 2),
                     1 + one_ulp / 2 + 2.0 ** -40, 1 + 1.5 * one_ulp - 2.0 ** -40,
                     2.0 ** (min_exponent - significant_bits - 1) * 3])
    return np.concatenate([values, ties])


@pytest.mark.parametrize("codec, significant_bits, min_exponent, largest", [
    (fed.Float16(), 11, -13, 65504.0),
    (fed.BFloat16(), 8, -125, 3.38e38),
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_16_bit_codecs_round_to_nearest_even_straight_from_the_dtype(codec, significant_bits, min_exponent,
                                                                     largest, dtype):
    x = rounding_cases(significant_bits, min_exponent, largest).astype(dtype)
    expected = rounded(x.astype(np.float64), significant_bits, min_exponent)
    got = codec.decode(codec.encode(x))
    np.testing.assert_array_equal(got.astype(np.float64), expected)
    if isinstance(codec, fed.Float16):
        np.testing.assert_array_equal(got, x.astype(np.float16).astype(dtype))


# ---- unbiased stochastic rounding ------------------------------------------------------------

DRAWS = 10_000


def assert_unbiased(codec, v, draws):
    """The mean of `draws` decodings lies within 4 sigma / sqrt(draws) of v, element by
    element and over all elements together."""
    # Sums of deviations from v, in units of v's largest magnitude: sums of the values
    # themselves would round more than the codec does, and squares of tiny or huge
    # deviations would underflow or overflow.
    unit = np.abs(v.astype(np.float64)).max()
    total = np.zeros(v.size)
    squares = np.zeros(v.size)
    for seed in range(draws):
        deviation = (codec.decode(codec.encode(v, seed=seed)).astype(np.float64) - v) / unit
        total += deviation
        squares += deviation * deviation
    bias = total / draws * unit
    sigma = np.sqrt(np.maximum(squares / draws - (total / draws) ** 2, 0)) * unit
    # Allow what rounding to the dtype costs: the decoded value's own rounding, and among
    # subnormals, where steps have few digits, the step's rounding up times 255.
    info = np.finfo(v.dtype)
    rounding = np.abs(v.astype(np.float64)) * info.eps * 4 + info.smallest_subnormal * 512
    assert np.all(np.abs(bias) <= 4 * sigma / np.sqrt(draws) + rounding)
    # Together the elements would show a bias far below any one element's noise (where the
    # noise is well above the rounding).
    random = sigma > 4 * rounding
    z = bias[random] / (sigma[random] / np.sqrt(draws))
    assert abs(z.mean()) <= 4 / np.sqrt(random.sum())


@pytest.mark.parametrize("codec", [fed.Int8Block(block=256), fed.QSGD(levels=4, bucket=100), fed.QSGD(),
                                   fed.QSGD(levels=8, bucket=3)], ids=repr)
@pytest.mark.parametrize("dtype", DTYPES)
def test_stochastic_codecs_are_unbiased(codec, dtype):
    assert_unbiased(codec, normal(600, dtype, seed=2), DRAWS)


@pytest.mark.parametrize("codec", [fed.Int8Block(block=4), fed.QSGD(bucket=4)], ids=repr)
@pytest.mark.parametrize("v", [
    np.array([0, 5e-324, -1e-323, 2e-323, 1e-310, -3e-310, 2e-309, 0]),
    np.array([1e300, -1e300, 3e299, 1e300, -1e-300, 1e-300, 0, 1e-300]),
    np.array([1e-45, -3e-45, 1e-40, 0, 1e38, -2e38, 1e38, 3e37], np.float32),
], ids=["float64 subnormal", "float64 huge and tiny", "float32 subnormal and huge"])
def test_extreme_magnitudes_stay_unbiased(codec, v):
    assert_unbiased(codec, v, 2000)


def test_stochastic_draws_depend_on_the_seed_alone():
    v = normal(3000, np.float32, seed=3)
    for codec in (fed.Int8Block(), fed.QSGD()):
        assert codec.encode(v, seed=7) == codec.encode(v.copy(), seed=7)
        assert codec.encode(v, seed=7) != codec.encode(v, seed=8)
    deterministic = fed.Int8Block(stochastic=False)
    assert deterministic.encode(v) == deterministic.encode(v, seed=5)
    error = np.abs(deterministic.decode(deterministic.encode(v)) - v)
    blocks = v[:2816].reshape(-1, 256)
    assert np.all(error[:2816].reshape(-1, 256).max(axis=1) <= (np.ptp(blocks, axis=1) / 255) * (0.5 + 1e-6))


def test_qsgd_values_lie_on_the_levels_of_their_bucket_norm():
    codec = fed.QSGD(levels=8, bucket=50)
    v = normal(500, np.float64, seed=4)
    decoded = codec.decode(codec.encode(v, seed=1)).reshape(-1, 50)
    norms = np.linalg.norm(v.reshape(-1, 50), axis=1, keepdims=True)
    levels = np.abs(decoded) / norms * 7
    np.testing.assert_allclose(levels, np.rint(levels), atol=1e-9)
    assert np.all(np.sign(decoded) * np.sign(v.reshape(-1, 50)) >= 0)


# ---- TopK ------------------------------------------------------------------------------------

def top_k_oracle(p, k):
    """The k largest magnitudes, ties to the lower index, as a dense array."""
    order = np.lexsort((np.arange(p.size), -np.abs(p.astype(np.float64))))
    chosen = np.sort(order[:k])
    out = np.zeros_like(p)
    out[chosen] = p[chosen]
    return out


TOP_K_INPUTS = {
    "distinct": lambda n, dtype: normal(n, dtype, seed=5),
    "small integers, many ties": lambda n, dtype: np.random.default_rng(6).integers(-5, 6, n).astype(dtype),
    # Too many equal magnitudes to gather: the selection narrows them down 16 bits at a time.
    "one value and a few larger": lambda n, dtype: np.where(np.arange(n) % 9973 == 0, 1.5 + np.arange(n) / n,
                                                            -1.0).astype(dtype),
    "zeros with some signs": lambda n, dtype: np.where(np.arange(n) % 3 == 0, -0.0, 0.0).astype(dtype),
}


@pytest.mark.parametrize("inputs", TOP_K_INPUTS)
@pytest.mark.parametrize("n, ratio", [(1000, 0.01), (300_000, 0.01), (70_000, 0.3), (1, 0.01)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_top_k_sends_the_largest_magnitudes_ties_to_the_lower_index(inputs, n, ratio, dtype):
    p = TOP_K_INPUTS[inputs](n, dtype)
    codec = fed.TopK(ratio=ratio, error_feedback=False)
    k = max(1, round(ratio * n))
    assert_same_bits(codec.decode(codec.encode(p)), top_k_oracle(p, k))


@pytest.mark.parametrize("dtype", DTYPES)
def test_top_k_with_ratio_1_is_lossless(dtype):
    p = normal(5000, dtype, seed=7)
    p[::7] = -0.0
    for codec in (fed.TopK(ratio=1.0, error_feedback=False), fed.TopK(ratio=1.0)):
        for _ in range(2):
            assert_same_bits(codec.decode(codec.encode(p, index=0)), p)


@pytest.mark.parametrize("dtype", DTYPES)
def test_error_feedback_keeps_what_is_not_sent(dtype):
    rng = np.random.default_rng(8)
    codec = fed.TopK(ratio=0.05)
    # Multiples of 1/64 well inside the dtype's precision: every sum below is exact.
    updates = [[(rng.integers(-1000, 1000, n) / 64).astype(dtype) for n in (400, 130)] for _ in range(6)]
    sent = [np.zeros(400, dtype), np.zeros(130, dtype)]
    residual = [np.zeros(400, dtype), np.zeros(130, dtype)]
    for round_updates in updates:
        for index, update in enumerate(round_updates):
            decoded = codec.decode(codec.encode(update, index=index))
            kept = codec.state_dict()[f"residual.{index}"]
            # Each element is either sent or kept, never both, never changed.
            np.testing.assert_array_equal(decoded + kept, update + residual[index])
            assert np.count_nonzero(decoded * kept) == 0
            sent[index] += decoded
            residual[index] = kept
    for index in range(2):
        total = np.sum([u[index] for u in updates], axis=0)
        np.testing.assert_array_equal(sent[index] + residual[index], total)


def test_without_error_feedback_the_rest_is_dropped():
    codec = fed.TopK(ratio=0.1, error_feedback=False)
    update = normal(100, np.float32, seed=9)
    first = codec.encode(update)
    assert codec.encode(update) == first and codec.state_dict() == {}
    assert_same_bits(codec.decode(first), top_k_oracle(update, 10))


def test_top_k_state_resumes_bit_for_bit():
    updates = [normal(2000, np.float32, seed=s) for s in range(4)]
    running = fed.TopK(ratio=0.02)
    for u in updates[:2]:
        running.encode(u, index=3)
    resumed = fed.TopK(ratio=0.02)
    resumed.load_state_dict({key: value.copy() for key, value in running.state_dict().items()})
    for u in updates[2:]:
        assert resumed.encode(u, index=3) == running.encode(u, index=3)
    resumed.reset()
    assert resumed.state_dict() == {}


def test_a_refused_update_leaves_the_residual_as_it_was():
    codec = fed.TopK(ratio=0.1)
    codec.encode(normal(50, np.float32), index=0)
    before = codec.state_dict()["residual.0"]
    bad = normal(50, np.float32, seed=1)
    bad[17] = np.inf
    with pytest.raises(ValueError, match="element 17 of the update is inf"):
        codec.encode(bad, index=0)
    np.testing.assert_array_equal(codec.state_dict()["residual.0"], before)
    with pytest.raises(ValueError, match="residual of 50 float32 values for index 0, but this update has 60"):
        codec.encode(normal(60, np.float32), index=0)
    # 3e38 is kept back, and 3e38 more overflows float32: refused, not sent as infinity.
    overflow = fed.TopK(ratio=0.25)
    large = np.array([3e38, 3.3e38, 0, 0], np.float32)
    overflow.encode(large, index=0)
    with pytest.raises(ValueError, match=r"element 0 of the update, 3e\+38, plus its error-feedback residual, "
                                         r"3e\+38, overflows float32"):
        overflow.encode(large, index=0)


def test_threads_encoding_their_own_arrays_get_what_one_thread_alone_would():
    updates = [[normal(20_000, np.float32, seed=10 * index + r) for r in range(5)] for index in range(4)]
    alone = fed.TopK(ratio=0.01)
    expected = [[alone.encode(u, index=index) for u in rounds] for index, rounds in enumerate(updates)]
    shared = fed.TopK(ratio=0.01)
    got = [[] for _ in updates]

    def encode_all(index):
        for u in updates[index]:
            got[index].append(shared.encode(u, index=index))
            shared.state_dict()

    threads = [threading.Thread(target=encode_all, args=(index,)) for index in range(len(updates))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected
    for key, value in alone.state_dict().items():
        np.testing.assert_array_equal(shared.state_dict()[key], value)


@pytest.mark.parametrize("state, error", [
    ({"m.0": np.zeros(3, np.float32)}, "'m.0' is not 'residual.INDEX'"),
    ({"residual.x": np.zeros(3, np.float32)}, "is not 'residual.INDEX'"),
    ({"residual.0": np.zeros(3, np.int64)}, "float32 and float64"),
    ({"residual.0": np.array([0.0, np.nan])}, "NaN or infinity at element 1"),
])
def test_top_k_refuses_a_state_it_did_not_give(state, error):
    codec = fed.TopK()
    codec.encode(normal(10, np.float32), index=0)
    kept = codec.state_dict()
    with pytest.raises((ValueError, TypeError), match=error):
        codec.load_state_dict(state)
    np.testing.assert_array_equal(codec.state_dict()["residual.0"], kept["residual.0"])


# ---- sizes -----------------------------------------------------------------------------------

SIZES = [
    (fed.Float16(), 1000, np.float32, 2000),
    (fed.BFloat16(), 7, np.float64, 14),
    (fed.Int8Block(), 1000, np.float32, 4 * 8 + 1000),
    (fed.Int8Block(), 1000, np.float64, 4 * 16 + 1000),
    (fed.Int8Block(block=100, stochastic=False), 1, np.float32, 8 + 1),
    (fed.QSGD(), 1000, np.float32, 2 * 4 + 125 * 5),
    (fed.QSGD(levels=2, bucket=3), 10, np.float64, 4 * 8 + 2 * 2),
    (fed.QSGD(levels=128, bucket=1), 9, np.float32, 9 * 4 + 2 * 8),
    (fed.TopK(), 1000, np.float32, 10 * (2 + 4)),
    (fed.TopK(), 65536, np.float64, 655 * (2 + 8)),
    (fed.TopK(), 70_000, np.float32, 700 * (4 + 4)),
    (fed.TopK(ratio=1.0), 5, np.float64, 5 * (2 + 8)),
]


@pytest.mark.parametrize("codec, n, dtype, payload", SIZES)
def test_encoded_sizes(codec, n, dtype, payload):
    assert codec.encoded_size(n, dtype) == HEADER + payload
    assert len(codec.encode(normal(n, dtype), seed=0, index=0)) == HEADER + payload
    assert codec.encoded_size(0, dtype) == HEADER
    assert codec.decode(codec.encode(np.zeros(0, dtype), seed=0, index=1)).shape == (0,)


# ---- decode_add ------------------------------------------------------------------------------

CODECS = ["Float16()", "BFloat16()", "Int8Block()", "Int8Block(block=3, stochastic=False)", "QSGD()",
          "QSGD(levels=2, bucket=7)", "TopK(ratio=0.1, error_feedback=False)", "TopK(ratio=1.0)"]


@pytest.mark.parametrize("made", CODECS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_decode_add_is_decode_then_one_rounded_multiply_add(made, dtype):
    codec = eval("fed." + made)
    assert repr(eval("fed." + repr(codec))) == repr(codec)
    update = normal(1001, dtype, seed=10)
    encoded = codec.encode(update, seed=4, index=0)
    out = normal(1001, dtype, seed=11).reshape(7, 143)
    expected = (out.ravel().astype(np.float64) + 0.37 * codec.decode(encoded).astype(np.float64)).astype(dtype)
    codec.decode_add(bytearray(encoded), 0.37, out)
    assert_same_bits(out.ravel(), expected)


def test_decode_add_refuses_an_out_that_does_not_fit():
    codec = fed.Float16()
    encoded = codec.encode(np.ones(10, np.float32))
    for out, error in [(np.zeros(11, np.float32), "out has 11 elements and the update 10"),
                       (np.zeros(10, np.float64), "the update is float32 but the array it goes to is float64"),
                       (np.zeros(10, np.int32), "float32 and float64")]:
        with pytest.raises((ValueError, TypeError), match=error):
            codec.decode_add(encoded, 1.0, out)
    read_only = np.zeros(10, np.float32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="out is read-only"):
        codec.decode_add(encoded, 1.0, read_only)
    with pytest.raises(ValueError, match="weight must be a finite number"):
        codec.decode_add(encoded, float("nan"), np.zeros(10, np.float32))


# ---- refusals --------------------------------------------------------------------------------

def patched(encoded, offset, fmt, value):
    data = bytearray(encoded)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def int8_update():
    return fed.Int8Block(block=4).encode(np.arange(10, dtype=np.float32), seed=1)


def qsgd_update():
    return fed.QSGD(levels=16, bucket=4).encode(np.arange(10, dtype=np.float32), seed=1)


def top_k_update():
    return fed.TopK(ratio=0.3, error_feedback=False).encode(np.arange(10, dtype=np.float32))


F16 = fed.Float16().encode(np.ones(10, np.float32))
# Offsets after the header: Int8Block(block=4) of 10 float32 has 3 blocks of (minimum, step)
# then 10 bytes; QSGD(bucket=4) has 3 norms then 2 groups of 5 bytes; TopK(0.3) has 3 u16
# indices then 3 float32 values.
MALFORMED = {
    "short header": (fed.Float16(), F16[:31], "32-byte header; this buffer has 31"),
    "magic": (fed.Float16(), b"X" + F16[1:], 'does not start with "TCDC"'),
    "version": (fed.Float16(), patched(F16, 4, "B", 2), "format version 2; this tandril reads version 1"),
    "another codec": (fed.BFloat16(), F16, "encoded with Float16, not BFloat16"),
    "unknown codec": (fed.Float16(), patched(F16, 5, "B", 99), r"unknown codec \(99\)"),
    "dtype": (fed.Float16(), patched(F16, 6, "B", 10), "dtype code is 10"),
    "reserved byte": (fed.Float16(), patched(F16, 7, "B", 1), "reserved header byte is 1"),
    "other settings": (fed.Int8Block(block=8), int8_update(), "block=4 where this codec has block=8"),
    "other ratio": (fed.TopK(ratio=0.1), top_k_update(), "carries 3 of 10 elements where TopK"),
    "count": (fed.Float16(), patched(F16, 8, "<Q", 11), "takes 54 bytes; this one has 52"),
    "huge count": (fed.Float16(), patched(F16, 8, "<Q", 2**63 + 5), "too large to encode"),
    "trailing byte": (fed.Float16(), F16 + b"\0", "takes 52 bytes; this one has 53"),
    "float16 infinity": (fed.Float16(), patched(F16, HEADER + 6, "<H", 0x7C00), "element 3 .* infinity or NaN"),
    "bfloat16 NaN": (fed.BFloat16(), patched(fed.BFloat16().encode(np.ones(4)), HEADER, "<H", 0x7FC1),
                     "element 0 .* infinity or NaN"),
    "Int8Block NaN step": (fed.Int8Block(block=4), patched(int8_update(), HEADER + 12, "<f", np.nan),
                           "block 1 .* step nan"),
    "Int8Block negative step": (fed.Int8Block(block=4), patched(int8_update(), HEADER + 4, "<f", -1.0),
                                "block 0 .* step -1.0"),
    "Int8Block steps past float32": (fed.Int8Block(block=4),
                                     patched(patched(int8_update(), HEADER, "<f", 3e38), HEADER + 4, "<f", 1e36),
                                     "block 0 of the Int8Block update has minimum 3e\\+38 and step 1e\\+36"),
    "QSGD negative norm": (fed.QSGD(bucket=4), patched(qsgd_update(), HEADER + 8, "<f", -2.0),
                           "bucket 2 .* norm -2.0"),
    "QSGD infinite norm": (fed.QSGD(bucket=4), patched(qsgd_update(), HEADER, "<f", np.inf), "bucket 0 .* norm inf"),
    "QSGD levels past float64": (fed.QSGD(bucket=4),
                                 patched(fed.QSGD(bucket=4).encode(np.ones(10), seed=0), HEADER + 8, "<d",
                                         np.finfo(np.float64).max), "bucket 1 .* norm 1.7976931348623157e\\+308"),
    "QSGD codes past the end": (fed.QSGD(bucket=4), patched(qsgd_update(), HEADER + 12 + 9, "B", 0x80),
                                "codes set past its 10 elements"),
    "TopK index out of range": (fed.TopK(ratio=0.3, error_feedback=False), patched(top_k_update(), HEADER + 4, "<H", 10),
                                "index 2 .* is 10 of 10 elements"),
    "TopK repeated index": (fed.TopK(ratio=0.3, error_feedback=False), patched(top_k_update(), HEADER + 2, "<H", 7),
                            "index 1 .* is 7 after 7"),
    "TopK NaN value": (fed.TopK(ratio=0.3, error_feedback=False), patched(top_k_update(), HEADER + 10, "<f", np.nan),
                       "value 1 of the TopK update is nan"),
}


@pytest.mark.parametrize("case", MALFORMED)
def test_malformed_updates_are_refused_before_anything_is_written(case):
    codec, encoded, error = MALFORMED[case]
    with pytest.raises(ValueError, match=error):
        codec.decode(encoded)
    out = np.full(10, 5.0, np.float32)
    with pytest.raises(ValueError, match=error):
        codec.decode_add(encoded, 1.0, out)
    np.testing.assert_array_equal(out, 5.0)


@pytest.mark.parametrize("codec, update, error", [
    (fed.Float16(), np.array([1.0, np.nan], np.float32), "element 1 of the update is nan"),
    (fed.Float16(), np.array([1.0, 2.0, 65520.0], np.float32), "element 2 of the update, 65520.0, is beyond the largest float16"),
    (fed.BFloat16(), np.array([1e39]), "element 0 of the update, 1e\\+39, is beyond the largest bfloat16"),
    (fed.Int8Block(block=2), np.array([0, 1, 2, -np.inf], np.float32), "element 3 of the update is -inf"),
    (fed.Int8Block(), np.array([-1e308, 1e308]), "block 0 of the update spans -1e\\+308 to 1e\\+308"),
    (fed.QSGD(bucket=2), np.array([0, 1, np.nan], np.float64), "element 2 of the update is nan"),
    (fed.QSGD(bucket=2), np.array([3e38, 3e38], np.float32), "norm of bucket 0 .* beyond float32's range"),
    # The norm fits, but its top level, norm / 15 * 15, would round past the largest float64.
    (fed.QSGD(bucket=2), np.array([0, 0, np.finfo(np.float64).max, 0]), "norm of bucket 1 .* beyond float64's range"),
    (fed.TopK(), np.array([np.inf], np.float32), "element 0 of the update is inf"),
])
def test_updates_a_codec_cannot_carry_are_refused(codec, update, error):
    with pytest.raises(ValueError, match=error):
        codec.encode(update, seed=0, index=0)


def test_encode_says_which_argument_is_missing_or_wrong():
    update = np.ones(4, np.float32)
    with pytest.raises(TypeError, match="needs seed="):
        fed.QSGD().encode(update)
    with pytest.raises(TypeError, match="needs index="):
        fed.TopK().encode(update)
    with pytest.raises(ValueError, match="seed must be an int from 0 to 2\\*\\*64 - 1"):
        fed.Int8Block().encode(update, seed=-1)
    with pytest.raises(TypeError, match="float32 and float64"):
        fed.Float16().encode(np.ones(4, np.int64))
    with pytest.raises(TypeError, match="update is a list"):
        fed.Float16().encode([1.0, 2.0])
    with pytest.raises(ValueError, match="not C-contiguous"):
        fed.Float16().encode(np.ones((4, 4), np.float32)[:, 1])
    with pytest.raises(TypeError, match="dtype must be float32 or float64, got int8"):
        fed.Float16().encoded_size(3, "int8")


@pytest.mark.parametrize("make, error", [
    (lambda: fed.Int8Block(block=0), "block is 0; it must be 1 to 2\\*\\*24"),
    (lambda: fed.QSGD(levels=3), "levels is 3; it must be a power of two from 2 to 128"),
    (lambda: fed.QSGD(levels=256), "levels is 256"),
    (lambda: fed.QSGD(bucket=-1), "bucket is -1"),
    (lambda: fed.TopK(ratio=0.0), "ratio is 0.0; it must be above 0 and at most 1"),
    (lambda: fed.TopK(ratio=float("nan")), "ratio is nan"),
])
def test_settings_out_of_range_are_refused(make, error):
    with pytest.raises(ValueError, match=error):
        make()


def test_codecs_show_their_settings():
    assert [repr(c) for c in (fed.Float16(), fed.BFloat16(), fed.Int8Block(), fed.QSGD(), fed.TopK())] == [
        "Float16()", "BFloat16()", "Int8Block(block=256, stochastic=True)", "QSGD(levels=16, bucket=512)",
        "TopK(ratio=0.01, error_feedback=True)"]
    codec = fed.TopK(ratio=0.25, error_feedback=False)
    assert (codec.ratio, codec.error_feedback) == (0.25, False)
    assert (fed.QSGD(8, 64).levels, fed.QSGD(8, 64).bucket) == (8, 64)
    assert (fed.Int8Block(16, False).block, fed.Int8Block(16, False).stochastic) == (16, False)
    assert all(isinstance(c, fed.Codec) for c in (fed.Float16(), fed.TopK()))
    assert repr(fed.Codec()) == "<Codec object, not set up>"
