"""The engine's message format: every kind survives a round trip, arrays arrive as aligned
views into the received buffer, and malformed bytes are refused naming the field."""
import struct

import numpy as np
import pytest

import tandril.fed as fed

encode = fed._encode_message
decode = fed._decode_message

ARRAYS = [
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.array(2.5),
    np.zeros((0, 3), np.int64),
    np.array([True, False, True]),
    np.array([1.5, -2.0], np.float16),
    np.array([7, 65535], np.uint16),
    np.array([-128], np.int8),
]
CONFIG = {"lr": 0.1, "epochs": 2, "optimizer": "sgd ünïcode", "shuffle": True, "big": -2**63}

MESSAGES = {
    "hello": dict(fields={"name": "hostA:7001"}),
    "fit_request": dict(round=3, values=CONFIG, weights=ARRAYS, control=ARRAYS[:2]),
    "fit_request clip": dict(round=3, fields={"clip": 0.75}, values=CONFIG, weights=ARRAYS),
    "fit_reply": dict(examples=120, values={"loss": 0.25}, weights=ARRAYS, control=ARRAYS[:1]),
    "fit_reply unclipped": dict(examples=120, fields={"unclipped": False}, values={"loss": 0.25}, weights=ARRAYS),
    "fit_request compressed": dict(round=4, fields={"uplink": "TopK", "uplink_ratio": 0.01, "uplink_error_feedback": True,
                                                    "uplink_seed": -5, "downlink": "Int8Block", "downlink_block": 256,
                                                    "downlink_stochastic": True, "weights_version": 3,
                                                    "weights_base": 2},
                                   weights=ARRAYS[2:4], control=ARRAYS[:1],
                                   update=[np.arange(70, dtype=np.uint8), np.zeros(0, np.uint8)]),
    "fit_reply update": dict(examples=9, weights=ARRAYS[3:4], update=[np.arange(33, dtype=np.uint8)]),
    "evaluate_request change": dict(round=2, fields={"downlink": "QSGD", "downlink_levels": 16, "downlink_bucket": 512,
                                                     "weights_version": 2, "weights_base": 2}),
    "evaluate_request keep": dict(round=2, values=CONFIG, keep_weights=True),
    "evaluate_request": dict(round=2, weights=ARRAYS[:3]),
    "evaluate_reply": dict(examples=50, values={"accuracy": 0.9, "count": 3}),
    "get_weights_request": dict(),
    "get_weights_reply": dict(weights=ARRAYS),
    "finish": dict(),
    "error_reply": dict(fields={"error_type": "ValueError", "error": "bad shape ✗"}),
}


@pytest.mark.parametrize("name", MESSAGES)
def test_every_kind_round_trips_and_encodes_back_to_the_same_bytes(name):
    kind = name.split()[0]
    given = MESSAGES[name]
    data = encode(kind, **given)
    got = decode(bytearray(data))
    assert got["kind"] == kind
    for key, default in (("round", 0), ("examples", 0), ("keep_weights", False), ("fields", {}),
                         ("values", {})):
        assert got[key] == given.get(key, default), key
    assert {k: type(v) for k, v in got["values"].items()} == {k: type(v) for k, v in given.get("values", {}).items()}
    for group in ("weights", "control", "update"):
        expected = given.get(group, [])
        assert len(got[group]) == len(expected)
        for a, b in zip(got[group], expected):
            assert a.dtype == b.dtype and a.shape == b.shape
            np.testing.assert_array_equal(a, b)
    again = encode(kind, got["round"], got["examples"], got["fields"], got["values"], got["weights"],
                   got["control"], got["keep_weights"], got["update"])
    assert again == data


def test_arrays_are_aligned_writable_views_into_the_received_buffer():
    data = bytearray(encode("fit_reply", examples=1, weights=ARRAYS))
    base = np.frombuffer(data, np.uint8).ctypes.data
    got = decode(data)["weights"]
    for array in got:
        assert (array.ctypes.data - base) % 64 == 0
        assert array.flags.writeable
        assert array.size == 0 or np.shares_memory(array, np.frombuffer(data, np.uint8))
    got[0][0, 0] = 99.0
    assert decode(data)["weights"][0][0, 0] == 99.0


def base_message():
    """A fit request: header (48 bytes), one float scalar "lr" at 48 (18 bytes), one array
    entry at 66 (32 bytes), padding from 98, the float32 array [0, 1, 2] at 128."""
    data = bytearray(encode("fit_request", round=1, values={"lr": 0.5},
                            weights=[np.arange(3, dtype=np.float32)]))
    assert len(data) == 140
    return data


def patched(offset, fmt, value):
    data = base_message()
    struct.pack_into(fmt, data, offset, value)
    return data


MALFORMED = [
    ("magic", patched(0, "4s", b"XFED"), 'does not start with "TFED"'),
    ("version", patched(4, "B", 2), "message format version 2, but this side reads version 1: install "
                                    "the same tandril version"),
    ("version of a short message", bytearray(b"TFED\x07"), "message format version 7"),
    ("short header", base_message()[:40], "message of 40 bytes is shorter than its header (48)"),
    ("kind 0", patched(5, "B", 0), "message kind 0 is unknown (1 to 9)"),
    ("kind 99", patched(5, "B", 99), "message kind 99 is unknown"),
    ("flags", patched(6, "B", 1), "flags 1 are not valid for a fit_request message"),
    ("reserved", patched(7, "B", 1), "reserved header byte 7 is 1, must be 0"),
    ("total length", patched(8, "<Q", 141), "total length 141 in the header, but the message has 140 bytes"),
    ("truncated", base_message()[:-1], "total length 140 in the header, but the message has 139 bytes"),
    ("round 0", patched(16, "<Q", 0), "a fit_request message needs a round >= 1, got 0"),
    ("examples in a request", patched(24, "<Q", 5), "examples 5 in a fit_request message, which has none"),
    ("scalar count limit", patched(32, "<I", 5000), "scalar count 5000 is over the limit of 4096"),
    ("scalar count vs bytes", patched(32, "<I", 3), "scalar count 3 does not fit in a scalar section of 18 bytes"),
    ("array count limit", patched(36, "<I", 70000), "array count 70000 is over the limit of 65536"),
    ("scalar section size", patched(40, "<I", 2**32 - 1), "scalar section of 4294967295 bytes runs past"),
    ("table size", patched(44, "<I", 100), "array table of 100 bytes runs past"),
    ("scope", patched(48, "B", 2), "scalar 0: scope 2 is neither 0 (field) nor 1 (value)"),
    ("scalar type", patched(49, "B", 9), "scalar 0: type 9 is unknown (1 to 4)"),
    ("empty key", patched(50, "<H", 0), "scalar 0: empty key"),
    ("key limit", patched(50, "<H", 300), "scalar 0: key of 300 bytes is over the limit of 256"),
    ("value length", patched(52, "<I", 4), "scalar 0: value length 4 for its type, which takes 8"),
    ("key utf-8", patched(56, "2s", b"\xc3\x28"), "scalar 0: key is not valid UTF-8"),
    ("group", patched(66, "B", 3), "array 0: group 3 is none of 0 (weights), 1 (control variate) and 2 (encoded update)"),
    ("update of float32", patched(66, "B", 2), "array 0: an encoded update is a 1-D uint8 array, not one of dtype code 11"),
    ("dtype", patched(67, "B", 99), "array 0: dtype code 99 is unknown (1 to 12)"),
    ("ndim", patched(68, "B", 40), "array 0: ndim 40 is over the limit of 32"),
    ("entry reserved", patched(69, "B", 1), "array 0: reserved byte 3 is 1, must be 0"),
    ("offset", patched(74, "<Q", 129), "array 0: byte offset 129, expected 128 (the next multiple of 64"),
    ("byte length", patched(82, "<Q", 16), "array 0: byte length 16, but shape (3,) of float32 takes 12"),
    ("negative extent", patched(90, "<q", -1), "array 0: extent -1 is negative"),
    ("huge extent", patched(90, "<q", 2**62), "array 0: shape (4611686018427387904,) of float32 has more "
                                              "than 2**64 bytes"),
    ("padding", patched(100, "B", 1), "array 0: padding byte at 100 is not 0"),
]


@pytest.mark.parametrize("data, message", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_malformed_messages_are_refused_naming_field_value_and_limit(data, message):
    with pytest.raises(ValueError) as caught:
        decode(data)
    assert message in str(caught.value)


def test_refusals_that_need_messages_of_their_own():
    data = bytearray(encode("evaluate_reply", examples=1, values={"ab": 1, "ac": True}))
    data[data.index(b"ac")+1] = ord("b")
    with pytest.raises(ValueError, match="scalar 1: key ab appears twice"):
        decode(data)
    data[data.rindex(b"ab") + 2] = 2
    with pytest.raises(ValueError, match=r"scalar 1 \(ab\): bool byte 2 is neither 0 nor 1"):
        decode(data)
    tail = bytearray(encode("finish")) + b"\0"
    struct.pack_into("<Q", tail, 8, len(tail))
    with pytest.raises(ValueError, match="message has 1 bytes after its last part"):
        decode(tail)


@pytest.mark.parametrize("kind, given, message", [
    ("finish", dict(weights=ARRAYS[:1]), "weight arrays in a finish message, which has none"),
    ("evaluate_request", dict(round=1, weights=ARRAYS[:1], keep_weights=True),
     "weight arrays in a evaluate_request message that asks to keep the weights"),
    ("hello", dict(), "0 fields in a hello message, which has exactly name"),
    ("error_reply", dict(fields={"error_type": "E", "error": 3}), "field error of a error_reply message must be a string"),
    ("evaluate_reply", dict(values={"k" * 300: 1}), "over the limit of 256"),
    ("get_weights_request", dict(control=ARRAYS[:1]), "control variate arrays in a get_weights_request"),
    ("fit_request", dict(round=1, fields={"clip": 1}), "field clip of a fit_request message must be a float64"),
    ("fit_request", dict(round=1, fields={"clip": float("inf")}), "a clip norm is finite and > 0"),
    ("fit_request", dict(round=1, fields={"clip": -0.5}), "a clip norm is finite and > 0"),
    ("fit_request", dict(round=1, fields={"unclipped": True}), "field unclipped in a fit_request message, which has only clip"),
    ("fit_reply", dict(fields={"unclipped": 1.0}), "field unclipped of a fit_reply message must be a bool"),
    ("fit_request", dict(round=1, fields={"uplink_seed": 1.5}), "field uplink_seed of a fit_request message must be a int64"),
    ("evaluate_request", dict(round=1, fields={"uplink": "TopK"}), "field uplink in a evaluate_request message, which has only"),
    ("fit_reply", dict(update=[np.zeros(4, np.float32)]), "an encoded update is a 1-D uint8 array, not float32 (4,)"),
    ("evaluate_request", dict(round=1, update=[np.zeros(4, np.uint8)], keep_weights=True),
     "encoded update arrays in a evaluate_request message that asks to keep the weights"),
    ("get_weights_reply", dict(update=[np.zeros(4, np.uint8)]), "encoded update arrays in a get_weights_reply message, which has none"),
])
def test_the_encoder_refuses_what_the_receiver_would(kind, given, message):
    with pytest.raises(ValueError) as caught:
        encode(kind, **given)
    assert message in str(caught.value)
