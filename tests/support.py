"""Helpers that several test areas share: deadlines, and frames written by hand."""
import contextlib
import os
import signal
import struct
import threading

import pytest

DEADLINE = 10.0

HEADER = struct.Struct(">B7xQQ")
REQUEST, REPLY, DROPPED = 1, 2, 3
# A server without a key confirms each connection with this frame before anything else.
READY = 20


def in_thread(fn, *args):
    """Starts fn(*args) on a daemon thread; `result(timeout)` returns or re-raises."""
    box = {}

    def run():
        try:
            box["value"] = fn(*args)
        except BaseException as e:  # handed over to the test's thread
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def result(timeout=DEADLINE):
        t.join(timeout)
        if t.is_alive():
            pytest.fail(f"{getattr(fn, '__name__', fn)} still blocked after {timeout} s")
        if "error" in box:
            raise box["error"]
        return box.get("value")

    return result


def within(fn, seconds=DEADLINE):
    """Runs fn() on a helper thread and returns its result, or fails after `seconds`."""
    return in_thread(fn)(seconds)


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


@contextlib.contextmanager
def interrupted_after(seconds, exception):
    """Raises `exception` in this thread from a signal handler `seconds` into the block,
    as Ctrl-C would; the previous handler is back afterwards."""
    def handler(signum, frame):
        raise exception()

    previous = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        yield
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
