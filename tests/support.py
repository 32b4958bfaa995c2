"""Helpers that several test areas share: deadlines, loopback sockets, frames written by
hand, and Python processes whose output is read line by line."""
import contextlib
import os
import pathlib
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading

import pytest

import tandril

DEADLINE = 10.0
# Child processes import the same tandril as this process.
PACKAGE_ROOT = pathlib.Path(tandril.__file__).resolve().parent.parent

HEADER = struct.Struct(">B7xQQ")
REQUEST, REPLY, DROPPED = 1, 2, 3
# A server without a key confirms each connection with this frame before anything else.
READY = 20
# The channel key of tests that set one; it must never show in a message.
KEY = "k3y-under-test-7f3a"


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


def loopback_pair():
    """Two connected TCP sockets on 127.0.0.1: (ours, theirs). Ours is left blocking, for
    the channel; theirs reads with a deadline, for a peer written by hand."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(DEADLINE)
        ours = socket.create_connection(listener.getsockname(), timeout=DEADLINE)
        ours.settimeout(None)
        theirs, _ = listener.accept()
    theirs.settimeout(DEADLINE)
    return ours, theirs


def child_env(**extra):
    path = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), os.environ.get("PYTHONPATH")]))
    return dict(os.environ, PYTHONPATH=path, **extra)


def setting_at_import(variable, value, expression):
    """A fresh interpreter imports tandril.connect as `c` with the environment variable
    `variable` set to `value` (None: unset) and prints `expression`; the finished process."""
    env = child_env()
    env.pop(variable, None)
    if value is not None:
        env[variable] = value
    return subprocess.run([sys.executable, "-c", f"import tandril.connect as c; print({expression})"],
                          env=env, capture_output=True, text=True, timeout=60)


def assert_read_at_import(out, outcome, refusal):
    """`out`, from setting_at_import, printed `outcome`; or, when `outcome` is "ValueError",
    the import failed with `refusal` in its error output."""
    if outcome == "ValueError":
        assert out.returncode != 0
        assert refusal in out.stderr
    else:
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == outcome


class Child:
    """`python ARGS...` in a process of its own, with this process's tandril; its stdout
    lines arrive in a queue and its stderr lines in `errors`. `stop()` kills it if it still
    runs, reaps it and closes its pipes."""

    def __init__(self, *args, cwd=None, env=None):
        self.proc = subprocess.Popen([sys.executable, *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, cwd=cwd,
                                     env=child_env(**(env or {})))
        self.name = "python -c" if args[0] == "-c" else pathlib.Path(args[0]).name
        self.lines = queue.Queue()
        self.errors = []
        self._pumps = [threading.Thread(target=self._pump, args=(stream, put), daemon=True)
                       for stream, put in ((self.proc.stdout, self.lines.put),
                                           (self.proc.stderr, self.errors.append))]
        for pump in self._pumps:
            pump.start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))
        put(None)

    def line(self, seconds=DEADLINE):
        """The next line of stdout; fails when none comes within `seconds` (None: however
        long it takes) or the output ends."""
        try:
            got = self.lines.get(timeout=seconds)
        except queue.Empty:
            pytest.fail(f"no output from {self.name} within {seconds} s")
        if got is None:
            self.lines.put(None)  # the end stays visible to later calls
            pytest.fail(f"{self.name} ended its output early:\n{self.stderr()}")
        return got

    def rest(self, seconds=DEADLINE):
        """Every line of stdout still to come, once the process has closed it."""
        out = []
        while True:
            try:
                got = self.lines.get(timeout=seconds)
            except queue.Empty:
                pytest.fail(f"{self.name} still writes after {seconds} s")
            if got is None:
                self.lines.put(None)
                return out
            out.append(got)

    def stderr(self):
        """What the process wrote to stderr so far (all of it once it has ended)."""
        if self.proc.poll() is not None:
            self._pumps[1].join(DEADLINE)
        return "\n".join(filter(None, self.errors))

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, text, seconds=DEADLINE):
        got = self.line(seconds)
        assert got == text, f"{got!r} instead of {text!r}; stderr:\n{self.stderr()}"

    def wait(self, seconds=DEADLINE):
        """The exit status, once the process has ended within `seconds`."""
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{self.name} still runs after {seconds} s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(DEADLINE)
        # The pumps end at the end of output; the streams are closed once nothing reads them.
        for pump in self._pumps:
            pump.join(DEADLINE)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except BrokenPipeError:  # stdin: text the child never read
                pass


class Link:
    """A function server in this process and a client of it, over real loopback sockets.

    `serve(sock)` builds the server over the accepted socket (host.ConnServer by default) and
    `index` labels the client. The server's receiving thread runs until `close()`."""

    def __init__(self, serve=None, index=0):
        from tandril import host

        self.listener = host.Socket("127.0.0.1", 0)
        port = self.listener.sock.getsockname()[1]
        self.client_sock = host.connect_to("127.0.0.1", port)
        self.server_sock = within(self.listener.get_incoming)
        # Closed at once: a client that hangs up before its first request then ends the
        # receiving thread, instead of leaving it to wait for the listener's next connection.
        self.listener.sock.close()
        self.server = (serve or host.ConnServer)(self.server_sock)
        # The server keeps no reference to its receiving thread: it is the one running its
        # _processing (other threads may start meanwhile, a request's pool thread say).
        (self.receiving,) = [t for t in threading.enumerate()
                             if getattr(t, "_target", None) == self.server._processing]
        self.client = host.ConnClient(self.client_sock, index=index)

    def close(self):
        """Closes the client's end; the server's receiving thread must end on its own, with
        the ConnectionError that tells it the coordinator is gone."""
        ended = []
        hook = threading.excepthook
        threading.excepthook = ended.append
        try:
            self.client_sock.close()
            self.receiving.join(DEADLINE)
        finally:
            threading.excepthook = hook
        assert not self.receiving.is_alive(), "the receiving thread outlived its connection"
        # Calls still running finish here, and whatever they print goes to this test.
        self.server._pool.shutdown(wait=True)
        self.server_sock.close()
        assert len(ended) == 1 and isinstance(ended[0].exc_value, ConnectionError), ended


def assert_no_key_in(*texts):
    for text in texts:
        assert KEY not in text and KEY.encode().hex() not in text


def under_sanitizer():
    """Whether a sanitizer's runtime (tools/sanitize preloads it) runs in this process."""
    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    return "libasan" in mapped or "libtsan" in mapped
