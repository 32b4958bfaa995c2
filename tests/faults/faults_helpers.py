"""Deadlines, raw loopback peers and participant processes for the fault tests."""
import os
import pathlib
import queue
import socket
import struct
import subprocess
import sys
import threading

import pytest

import tandril

DEADLINE = 10.0
HERE = pathlib.Path(__file__).parent
# Child processes import the same tandril as this process.
PACKAGE_ROOT = pathlib.Path(tandril.__file__).resolve().parent.parent

REQUEST, REPLY, DROPPED = 1, 2, 3


def header(kind, request_id, length, reserved=bytes(7)):
    return bytes([kind]) + reserved + struct.pack(">QQ", request_id, length)


def frame(kind, request_id, payload=b""):
    return header(kind, request_id, len(payload)) + payload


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


def loopback_pair():
    """Two connected TCP sockets on 127.0.0.1: (ours, theirs)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        ours = socket.create_connection(listener.getsockname(), timeout=DEADLINE)
        ours.settimeout(None)
        listener.settimeout(DEADLINE)
        theirs, _ = listener.accept()
        theirs.settimeout(DEADLINE)
    return ours, theirs


def read_frame(sock):
    """Reads one frame from a raw socket: (kind, request id, payload)."""
    head = read_exactly(sock, 24)
    kind = head[0]
    request_id, length = struct.unpack(">QQ", head[8:])
    return kind, request_id, read_exactly(sock, length)


def read_exactly(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError(f"peer closed after {len(buf)} of {n} bytes")
        buf += chunk
    return bytes(buf)


def child_env():
    path = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), os.environ.get("PYTHONPATH")]))
    return dict(os.environ, PYTHONPATH=path)


class Child:
    """A Python script from this folder in its own process; its stdout lines in a queue."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, str(HERE / script), *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=child_env())
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.errors.append),
                         daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))
        put(None)

    def line(self, seconds=DEADLINE):
        try:
            got = self.lines.get(timeout=seconds)
        except queue.Empty:
            pytest.fail(f"no output from {self.proc.args[1]} within {seconds} s")
        assert got is not None, "child ended early:\n" + "\n".join(filter(None, self.errors))
        return got

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, text, seconds=DEADLINE):
        got = self.line(seconds)
        assert got == text, "\n".join(filter(None, self.errors))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(DEADLINE)
