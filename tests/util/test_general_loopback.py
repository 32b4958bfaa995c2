"""The helpers against real participants over loopback TCP, one of them in another process."""
import os
import subprocess
import sys
import threading

import pytest

from tandril.host import ConnClient, ConnServer, Socket, connect_to
from tandril.util.artifacts import Metric
from tandril.util.general import finish_clients, get_eval, init_parameters, return_models

PARTICIPANT = r"""
import sys, threading
from tandril.host import ConnServer, Socket
from tandril.util.artifacts import Metric, Model

class SelfSaving:
    def __init__(self, tag):
        self.tag = tag
    def save(self, name):
        with open(name + ".saved", "w") as f:
            f.write(self.tag)

listener = Socket("127.0.0.1", 0)
print(listener.sock.getsockname()[1], flush=True)
server = ConnServer(listener.get_incoming())
finished = threading.Event()
received = []

@server.add("init_parameters")
def init_parameters(parameters):
    received.append(parameters)
    return ("got", parameters)

@server.add("evaluate")
def evaluate():
    return [Metric("loss", 0.25, 1.0), Metric("accuracy", 0.75)]

@server.add("return_models")
def return_models():
    return [Model(SelfSaving("one"), "first"), Model(SelfSaving("two"), "second")]

server.add("finish")(finished.set)
if not finished.wait(60):
    sys.exit("never told to finish")
print("finished", received, flush=True)
"""


# A participant's server and its coordinator's socket live as long as the process, as in
# a participant script: closing either end ends the server's receiving thread with an error.
_kept_for_the_process = []


class InProcessParticipant:
    """A participant served from this process: its server's threads run here."""

    def __init__(self, evaluate_reply):
        listener = Socket("127.0.0.1", 0)
        self.client_sock = connect_to("127.0.0.1", listener.sock.getsockname()[1])
        self.server = ConnServer(listener.get_incoming())
        self.listener = listener
        self.finished = threading.Event()
        self.server.add("evaluate")(lambda: evaluate_reply)
        self.server.add("finish")(self.finished.set)
        _kept_for_the_process.append(self)


@pytest.fixture
def remote_participant(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", PARTICIPANT], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=tmp_path,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        port = int(proc.stdout.readline())
        yield proc, connect_to("127.0.0.1", port)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)


def test_three_participants_from_start_to_finish(remote_participant, tmp_path, monkeypatch):
    proc, sock = remote_participant
    local = [InProcessParticipant([Metric("loss", 0.5, 3.0)]), InProcessParticipant(None)]
    clients = [ConnClient(sock, index=0)] + [ConnClient(p.client_sock, index=i + 1)
                                              for i, p in enumerate(local)]
    _kept_for_the_process.extend(clients)
    coordinator_dir = tmp_path / "coordinator"
    coordinator_dir.mkdir()
    monkeypatch.chdir(coordinator_dir)

    pending = init_parameters(clients[0], [[1.0, 2.0]])
    assert pending.get() == ("got", [[1.0, 2.0]])

    summary = get_eval(clients)
    assert summary == {"loss": 0.4375, "accuracy": 0.75}
    assert list(summary) == ["loss", "accuracy"]

    assert return_models(clients) is None
    saved = {p.name: p.read_text() for p in coordinator_dir.iterdir()}
    assert saved == {"first.saved": "one", "second.saved": "two"}

    assert finish_clients(clients) is None
    assert all(p.finished.wait(10) for p in local)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err.decode()
    assert out.decode().strip() == "finished [[[1.0, 2.0]]]"


def test_participants_evaluate_at_the_same_time():
    # Each participant answers only once all three are evaluating: a get_eval that awaited
    # one reply before asking the next participant would break the barrier.
    barrier = threading.Barrier(3, timeout=10)

    def evaluate(value):
        barrier.wait()
        return [Metric("loss", value, 1.0)]

    participants = [InProcessParticipant(None) for _ in range(3)]
    for p, value in zip(participants, [1.0, 2.0, 6.0]):
        p.server.add("evaluate")(lambda value=value: evaluate(value))
    clients = [ConnClient(p.client_sock, index=i) for i, p in enumerate(participants)]
    _kept_for_the_process.extend(clients)
    assert get_eval(clients) == {"loss": 3.0}
