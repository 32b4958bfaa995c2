"""A coordinator in this process calls a participant running in another process."""
import pathlib
import socket

import pytest

import tandril.connect as connect
from host_helpers import get
from support import DEADLINE, Child
from tandril import host
from tandril.util.artifacts import Metric, Params

HERE = pathlib.Path(__file__).parent


@pytest.fixture
def participant():
    child = Child(HERE / "participant.py")
    try:
        yield int(child.line()), child
    finally:
        child.stop()


def test_coordinator_calls_a_participant_process(participant):
    port, child = participant
    sock = host.connect_to("127.0.0.1", port)
    try:
        client = host.ConnClient(sock)
        child.expect("ready")
        scale = client.call("scale")
        pending = [scale.run([1, 2]), scale.run([1, 2], 3), scale.run([1], factor=2, offset=1)]
        assert [get(r) for r in pending] == [[1.0, 2.0], [3, 6], [3]]

        metrics = get(client.call("evaluate").run())
        assert [type(m) for m in metrics] == [Metric, Metric]
        assert [vars(m) for m in metrics] == [
            {"name": "loss", "value": 0.5, "weight": 3},
            {"name": "accuracy", "value": 0.75, "weight": 1.0},
        ]
        (params,) = get(client.call("get_params").run())
        assert type(params) is Params and vars(params) == {"params": [1.0, 2.0], "weight": 2.0}

        with pytest.raises(connect.RequestDropped):
            get(client.call("fail").run("out of data"))
        with pytest.raises(connect.RequestDropped):
            get(client.call("unknown").run())
        assert get(client.call("finish").run()) is None
        assert child.wait() == 0
        assert child.rest() == ["fail", "out of data", "unknown", "'unknown'"]
    finally:
        sock.close()


def stray_closes(port):
    """A port scanner or a TCP health check: connects and hangs up."""
    socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()


def stray_speaks_http(port):
    """An HTTP request to the wrong port; the participant hangs up on it."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as stray:
        stray.sendall(b"GET /health HTTP/1.1\r\nHost: participant\r\n\r\n")
        while stray.recv(4096):
            pass


def stray_stays_silent_then_leaves(port):
    """Connects, says nothing for a while, then hangs up (a slow scanner)."""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE):
        pass


def test_participant_serves_its_coordinator_after_strays(participant):
    """Connections that never show a coordinator are refused one line each on stderr, and
    the participant goes on to serve the coordinator that connects after them."""
    port, child = participant
    strays = [stray_closes, stray_speaks_http, stray_stays_silent_then_leaves]
    stray_closes(port)  # the one that get_incoming() hands to the server
    child.expect("ready")
    for stray in strays[1:]:
        stray(port)
    with host.connect_to("127.0.0.1", port) as sock:
        client = host.ConnClient(sock)
        assert get(client.call("scale").run([1, 2], factor=3)) == [3, 6]
        assert get(client.call("finish").run()) is None
    assert child.proc.wait(DEADLINE) == 0
    # The receiving thread may also report the coordinator's hang-up if it comes before
    # the process ends; that traceback is not about strays.
    refused = [line for line in child.stderr().splitlines() if line.startswith("tandril:")]
    assert len(refused) == len(strays), refused
    for line in refused:
        assert line.startswith("tandril: refused a connection from 127.0.0.1:"), line
        assert "key" not in line, line  # nothing about keys: no key was wrong
    assert "malformed frame: frame kind 71" in refused[1]
