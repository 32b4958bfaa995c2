"""The helpers against real participants over loopback TCP, one of them in another process."""
import threading

import pytest

from support import Child, Link
from tandril.host import ConnClient, connect_to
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
print("ready", flush=True)  # every function is registered: requests from now on are served
if not finished.wait(60):
    sys.exit("never told to finish")
print("finished", received, flush=True)
"""


class InProcessParticipant:
    """A participant served from this process: its server's threads run here."""

    def __init__(self, evaluate_reply, index):
        self.link = Link(index=index)
        self.server, self.client = self.link.server, self.link.client
        self.finished = threading.Event()
        self.server.add("evaluate")(lambda: evaluate_reply)
        self.server.add("finish")(self.finished.set)


@pytest.fixture
def in_process():
    """in_process(evaluate_reply, index) -> a participant in this process, closed at the end."""
    made = []

    def make(evaluate_reply, index):
        made.append(InProcessParticipant(evaluate_reply, index))
        return made[-1]

    yield make
    for p in made:
        p.link.close()


@pytest.fixture
def remote_participant(tmp_path):
    """The participant process and the coordinator's socket to it, once it serves."""
    child = Child("-c", PARTICIPANT, cwd=tmp_path)
    try:
        with connect_to("127.0.0.1", int(child.line())) as sock:
            child.expect("ready")
            yield child, sock
    finally:
        child.stop()


def test_three_participants_from_start_to_finish(remote_participant, in_process, tmp_path,
                                                 monkeypatch):
    child, sock = remote_participant
    local = [in_process([Metric("loss", 0.5, 3.0)], 1), in_process(None, 2)]
    clients = [ConnClient(sock, index=0)] + [p.client for p in local]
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
    assert child.rest() == ["finished [[[1.0, 2.0]]]"]
    assert child.wait() == 0, child.stderr()


def test_participants_evaluate_at_the_same_time(in_process):
    # Each participant answers only once all three are evaluating: a get_eval that awaited
    # one reply before asking the next participant would break the barrier.
    barrier = threading.Barrier(3, timeout=10)

    def evaluate(value):
        barrier.wait()
        return [Metric("loss", value, 1.0)]

    participants = [in_process(None, i) for i in range(3)]
    for p, value in zip(participants, [1.0, 2.0, 6.0]):
        p.server.add("evaluate")(lambda value=value: evaluate(value))
    assert get_eval([p.client for p in participants]) == {"loss": 3.0}
