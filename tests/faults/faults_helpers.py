"""Deadlines, raw loopback peers and participant processes for the fault tests."""
import os
import pathlib
import queue
import socket
import subprocess
import sys
import threading

import pytest

import tandril
from support import DEADLINE, DROPPED, READY, REPLY, REQUEST, frame, read_frame, within  # noqa: F401

HERE = pathlib.Path(__file__).parent
# Child processes import the same tandril as this process.
PACKAGE_ROOT = pathlib.Path(tandril.__file__).resolve().parent.parent


def header(kind, request_id, length, reserved=bytes(7)):
    return frame(kind, request_id, length=length, reserved=reserved)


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
