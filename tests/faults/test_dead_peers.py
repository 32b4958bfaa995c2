"""Dead and failing peers during rounds, with participants and a coordinator in processes."""
import os
import re
import signal
import socket
import threading
import time

import pytest

import tandril.connect as connect
from faults_helpers import DEADLINE, DROPPED, READY, REPLY, REQUEST, Child, frame, header, read_frame, within
from tandril import host
from tandril.util.artifacts import Metric
from tandril.util.meanround import avg_step, batch_avg_step

PEER_GONE = r"connection (closed|reset) by the peer"


class Participant:
    def __init__(self, index, *fault):
        self.child = Child("fault_participant.py", *fault)
        port = int(self.child.line())
        self.sock = host.connect_to("127.0.0.1", port)
        self.client = host.ConnClient(self.sock, index=index)
        self.label = f"participant #{index} at 127.0.0.1:{port}"
        self.child.expect("ready")

    def wait_for(self, line):
        while self.child.line() != line:
            pass

    def stop(self):
        self.child.stop()
        self.sock.close()


@pytest.fixture
def participants():
    started = []

    def start(*fault):
        p = Participant(len(started), *fault)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


class Running:
    """A call on a helper thread, with the moment it ended."""

    def __init__(self, fn, *args):
        self.error = self.ended = None
        self.thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
        self.thread.start()

    def _run(self, fn, args):
        try:
            fn(*args)
        except BaseException as e:  # examined by the test thread
            self.error = e
        self.ended = time.monotonic()

    def join(self, seconds):
        self.thread.join(seconds)
        assert not self.thread.is_alive(), f"still running after {seconds} s"


@pytest.mark.parametrize("phase, request_id", [
    ("train", 1), ("get_params", 2), ("update_params", 3),
])
def test_participant_killed_mid_round_fails_the_round_within_two_seconds(participants, phase,
                                                                          request_id):
    healthy = participants()
    victim = participants("hang", phase)
    round_ = Running(avg_step, [healthy.client, victim.client])
    victim.wait_for(f"in {phase}")
    os.kill(victim.child.proc.pid, signal.SIGKILL)
    killed = time.monotonic()
    round_.join(DEADLINE)
    assert round_.ended - killed < 2.0
    assert type(round_.error) is ConnectionError
    assert re.fullmatch(rf"request {request_id} to {re.escape(victim.label)} got no reply: "
                        rf"{PEER_GONE}",
                        str(round_.error)), str(round_.error)
    # The other participant's connection is untouched.
    assert [vars(m) for m in within(healthy.client.call("evaluate").run().get)] == [
        vars(Metric("loss", 0.25))]


ROUND_PHASES = [
    (avg_step, (), "train", 1),
    (avg_step, (), "get_params", 2),
    (avg_step, (), "update_params", 3),
    (batch_avg_step, (1, 2), "batch_train_start", 1),
    (batch_avg_step, (1, 2), "batch_train", 2),
    (batch_avg_step, (1, 2), "get_params", 3),
    (batch_avg_step, (1, 2), "update_params", 4),
    (batch_avg_step, (1, 2), "evaluate", 5),
]


@pytest.mark.parametrize("round_fn, args, phase, request_id", ROUND_PHASES,
                         ids=[f"{fn.__name__}-{phase}" for fn, _, phase, _ in ROUND_PHASES])
def test_served_function_raising_drops_the_round(participants, round_fn, args, phase,
                                                 request_id):
    healthy = participants()
    faulty = participants("raise", phase)
    with pytest.raises(connect.RequestDropped) as failure:
        within(lambda: round_fn([healthy.client, faulty.client], *args))
    assert str(failure.value) == (
        f"request {request_id} to {faulty.label} was dropped without a "
        "reply: the served function raised or the request could not be decoded (see the "
        "participant's output)")
    faulty.wait_for(f"in {phase}")
    assert [faulty.child.line(), faulty.child.line()] == [phase, f"{phase} failed on purpose"]
    # The participant goes on serving.
    assert within(faulty.client.call("finish").run().get) is None
    assert faulty.child.line() == "in finish"
    assert faulty.child.proc.wait(DEADLINE) == 0


@pytest.mark.parametrize("cut, where", [
    (header(REQUEST, 2, 100)[:7], "a frame header (7 of 24 bytes received)"),
    (header(REQUEST, 2, 100) + bytes(5), "a REQUEST frame (5 of 100 payload bytes received)"),
], ids=["header", "payload"])
def test_connection_closed_mid_frame_ends_the_receive_loop(cut, where):
    child = Child("fault_participant.py")
    try:
        raw = socket.create_connection(("127.0.0.1", int(child.line())), timeout=DEADLINE)
        child.expect("ready")
        ours = raw.getsockname()[1]
        # A whole request first (undecodable, so dropped unprinted): a connection that
        # breaks before its first request is taken for a stray and replaced instead.
        raw.sendall(frame(REQUEST, 1, b"not a pickle"))
        assert [read_frame(raw) for _ in range(2)] == [(READY, 0, b""), (DROPPED, 1, b"")]
        raw.sendall(cut)
        raw.close()
        assert child.line() == (
            f"receive loop ended: ConnectionError: no more requests from coordinator at "
            f"127.0.0.1:{ours}: connection closed by the peer in the middle of {where}")
        assert child.proc.wait(DEADLINE) == 0
    finally:
        child.stop()


def test_participant_closing_mid_reply_fails_the_call(tcp_pair):
    sock, peer = tcp_pair
    result = host.ConnClient(sock, index=4).call("train").run()
    peer.recv(4096)
    peer.sendall(header(READY, 0, 0) + header(REPLY, 1, 1000) + bytes(10))
    peer.close()
    with pytest.raises(ConnectionError, match=r"^request 1 to participant #4 at .*: "
                       r"connection closed by the peer in the middle of a REPLY frame "
                       r"\(10 of 1000 payload bytes received\)$"):
        within(result.get)


def test_killed_coordinator_ends_the_participants_receive_loop():
    participant = Child("fault_participant.py", "outlive")
    try:
        port = int(participant.line())
        coordinator = Child("fault_coordinator.py", port)
        try:
            coordinator.expect("connected")
            participant.expect("ready")
            coordinator.tell("go")
            coordinator.expect("sent")
            participant.expect("in train")
            os.kill(coordinator.proc.pid, signal.SIGKILL)
            label = r"coordinator at 127\.0\.0\.1:\d+"
            lines = [participant.line(), participant.line(), participant.line()]
        finally:
            coordinator.stop()
        assert re.fullmatch(rf"receive loop ended: ConnectionError: no more requests from "
                            rf"{label}: {PEER_GONE}", lines[0]), lines
        # The request that was running when the coordinator died cannot be answered.
        assert lines[1] == "train"
        assert re.fullmatch(rf"cannot reply to request 1 from {label}: {PEER_GONE}",
                            lines[2]), lines
        assert participant.proc.wait(DEADLINE) == 0
    finally:
        participant.stop()
