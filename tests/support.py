"""Helpers that several test areas share: deadlines, and frames written by hand."""
import struct
import threading

import pytest

DEADLINE = 10.0

HEADER = struct.Struct(">B7xQQ")
REQUEST, REPLY, DROPPED = 1, 2, 3


def within(fn, seconds=DEADLINE):
    """Runs fn() on a helper thread and returns its result, or fails after `seconds`."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # handed back to the test thread
            outcome["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    if t.is_alive():
        pytest.fail(f"no result within {seconds} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def frame(kind, request_id, payload=b"", length=None, reserved=bytes(7)):
    """A frame as the wire carries it; `length` overrides the payload's true length."""
    size = len(payload) if length is None else length
    return bytes([kind]) + reserved + struct.pack(">QQ", request_id, size) + payload


def read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError(f"peer closed after {len(buf)} of {n} bytes")
        buf += chunk
    return bytes(buf)


def read_frame(sock):
    """Reads one frame from a raw socket: (kind, request id, payload)."""
    kind, request_id, length = HEADER.unpack(read_exact(sock, HEADER.size))
    return kind, request_id, read_exact(sock, length)
