"""Connections on a participant's port that never show a coordinator: reset ones, silent
ones by the hundred, a coordinator that gave up, and what the participant says of them.
The real coordinator is served all the same, and quickly."""
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import tandril.connect as connect
from tandril import host

from support import DEADLINE, KEY, Child, in_thread, within

HERE = pathlib.Path(__file__).parent
PARTICIPANT = HERE / "stray_participant.py"


def reset(port):
    """A port scanner: connects, then resets (SO_LINGER 0) instead of closing."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.fixture(params=["keyless", "keyed"])
def credentials(request, monkeypatch):
    """No key, or the same key in this process and in its child processes."""
    for name in ("TANDRIL_KEY", "TANDRIL_CA_FILE", "TANDRIL_CERT_FILE", "TANDRIL_CERT_KEY_FILE"):
        monkeypatch.delenv(name, raising=False)
    if request.param == "keyed":
        monkeypatch.setenv("TANDRIL_KEY", KEY)
    connect.set_key(None)
    connect.set_certificates(None, None, None)
    yield request.param
    connect.set_key(None)


def refused_lines(text):
    return [line for line in text.splitlines() if line.startswith("tandril: refused")]


def serve_as_coordinator(child, port):
    """Connects to the participant `child` as its coordinator, has it answer a call and
    finish; it must then end with status 0."""
    with host.connect_to("127.0.0.1", port) as sock:
        client = host.ConnClient(sock)
        assert within(client.call("ping").run().get) == "pong"
        client.call("finish").run()
    assert child.proc.wait(DEADLINE) == 0


def test_reset_connections_are_strays(credentials, capfd, monkeypatch):
    """A connection reset before the server looks at it, handed over by get_incoming() or
    accepted later, is refused like any stray: building the server does not fail, and the
    coordinator that comes next is served."""
    ended = threading.Event()
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.set())
    listener = host.Socket("127.0.0.1", 0)
    port = listener.sock.getsockname()[1]
    with listener.sock:
        reset(port)
        accepted = within(listener.get_incoming)
        server = host.ConnServer(accepted)  # the peer is gone already: no OSError here
        server.add("ping")(lambda: "pong")
        reset(port)
        with host.connect_to("127.0.0.1", port) as sock:
            client = within(lambda: host.ConnClient(sock))
            assert within(client.call("ping").run().get) == "pong"
        assert ended.wait(DEADLINE)  # the coordinator's hang-up ends the receiving thread
        accepted.close()
    lines = refused_lines(capfd.readouterr().err)
    assert len(lines) == 2, lines
    # Reset before or after it was accepted: either way the peer is gone, and no key was wrong.
    assert all(("reset" in line or "hung up" in line) and "key" not in line for line in lines), lines


class Flood:
    """Opens a silent connection every 20 ms and keeps it open, until stopped."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.opened = []
        self.under_way = threading.Event()  # set once more are open than the participant keeps
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                self.opened.append(socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE))
            except OSError:
                pass  # the listening queue was full for a moment: the next one comes anyway
            if len(self.opened) >= 100:
                self.under_way.set()
            self.stop.wait(0.02)

    def end(self):
        self.stop.set()
        self.thread.join(DEADLINE)
        for sock in self.opened:
            sock.close()


def test_coordinator_is_served_through_a_flood_of_silent_connections(credentials, tmp_path):
    """With a silent stray opened every 20 ms, keyed or not, the participant keeps opening
    its further connections and serves the real coordinator within a few seconds; its
    standard error names the first few strays and counts the rest."""
    child = Child(PARTICIPANT, tmp_path / "marked")
    flood = None
    try:
        port = int(child.line())
        flood = Flood(port)  # the connection that get_incoming() takes is silent as well
        child.expect("ready")
        assert flood.under_way.wait(DEADLINE)
        started = time.monotonic()
        with host.connect_to("127.0.0.1", port) as sock:
            client = within(lambda: host.ConnClient(sock), 30)
            assert within(client.call("ping").run().get, 30) == "pong"
            served_after = time.monotonic() - started
            flood.end()
            client.call("finish").run()
        assert child.proc.wait(DEADLINE) == 0
    finally:
        if flood:
            flood.end()
        child.stop()
    assert served_after < 8, served_after
    lines = refused_lines(child.stderr())
    one_by_one = [line for line in lines if line.startswith("tandril: refused a connection from")]
    counted = [line for line in lines if " more connection" in line]
    assert 1 <= len(one_by_one) <= 5, lines
    assert len(counted) <= 2 and len(lines) == len(one_by_one) + len(counted), lines
    # Nothing about keys: none of these peers had a wrong one.
    assert not any("set the same key" in line for line in lines), lines


def test_requests_of_a_coordinator_that_gave_up_never_run(credentials, tmp_path):
    """Without a key a coordinator sends its requests at once and waits for the
    participant's confirmation. One that gave up waiting (here: the participant was
    stopped) and hung up has its requests dropped unread when the participant gets to
    them, and the next coordinator is served."""
    if credentials == "keyed":
        pytest.skip("with a key, a coordinator sends nothing before the handshake is done")
    mark = tmp_path / "marked"
    child = Child(PARTICIPANT, mark)
    try:
        port = int(child.line())
        os.kill(child.proc.pid, signal.SIGSTOP)
        before = connect.handshake_timeout()
        connect.set_handshake_timeout(0.5)
        try:
            with host.connect_to("127.0.0.1", port) as sock:
                pending = host.ConnClient(sock).call("mark").run()
                with pytest.raises(ConnectionError, match="did not confirm the connection within 0.5 s"):
                    within(pending.get)
        finally:
            connect.set_handshake_timeout(before)
            os.kill(child.proc.pid, signal.SIGCONT)
        child.expect("ready")
        serve_as_coordinator(child, port)
    finally:
        child.stop()
    assert not mark.exists()
    (line,) = refused_lines(child.stderr())
    assert "hung up before this process confirmed the connection" in line, line


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

/* Notes every dup2()/dup3() onto a descriptor that names a socket. */
static void note(const char* call, int newfd) {
    struct stat st;
    if (fstat(newfd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    FILE* log = fopen(getenv("DUP_LOG"), "a");
    if (log) {
        fprintf(log, "%s onto socket %d\n", call, newfd);
        fclose(log);
    }
}
int dup2(int oldfd, int newfd) {
    int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "dup2");
    note("dup2", newfd);
    return real(oldfd, newfd);
}
int dup3(int oldfd, int newfd, int flags) {
    int (*real)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "dup3");
    note("dup3", newfd);
    return real(oldfd, newfd, flags);
}
"""


def test_no_descriptor_is_put_in_place_of_the_socket(tmp_path):
    """Serving the coordinator after a stray never puts another connection on the socket's
    descriptor number: the number may already name a file that the socket's owner opened
    after closing it, whose bytes would then go to the network."""
    from support import under_sanitizer
    if under_sanitizer():
        pytest.skip("the sanitizer's runtime is preloaded already")
    source, shim, log = tmp_path / "shim.c", tmp_path / "shim.so", tmp_path / "dups.log"
    source.write_text(SHIM)
    try:
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True,
                       capture_output=True, timeout=60)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no C compiler for the shim: {e}")
    child = Child(PARTICIPANT, tmp_path / "marked", env={"LD_PRELOAD": str(shim), "DUP_LOG": str(log)})
    try:
        port = int(child.line())
        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as stray:
            stray.sendall(b"GET /health HTTP/1.1\r\nHost: participant\r\n\r\n")
            while stray.recv(100):  # refused and closed
                pass
        child.expect("ready")
        serve_as_coordinator(child, port)
    finally:
        child.stop()
    assert len(refused_lines(child.stderr())) == 1
    assert not log.exists(), log.read_text()
