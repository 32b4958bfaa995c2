"""The engine between processes, as users run it: participants that finish cleanly or learn
that they lost the coordinator, keys and dial-out, settings refused before anything
listens, and a participant restarted on its port at once."""
import socket
from pathlib import Path

import numpy as np
import pytest

import tandril.connect as connect
import tandril.fed as fed
from engine_tasks import Drift
from support import KEY, Child

HERE = Path(__file__).resolve().parent
SCRIPT = HERE / "engine_participant.py"


def participant(k, mode, port, env=None):
    return Child(SCRIPT, k, mode, port, cwd=HERE, env=env)


def listening_port(child):
    words = child.line(30).split()
    assert words[0] == "listening", words
    return int(words[1])


def test_a_run_between_processes_ends_every_participant_cleanly():
    children = [participant(k, "listen", 0) for k in range(3)]
    try:
        ports = [listening_port(c) for c in children]
        with fed.Server([("127.0.0.1", p) for p in ports], strategy=fed.FedAdam()) as server:
            history = server.fit(2)
            assert server.participants == ["p0", "p1", "p2"]
        assert history[-1].evaluation and history[-1].examples == 60
        for c in children:
            assert c.wait(30) == 0, c.stderr()
            assert c.rest() == ["finished"] and c.stderr() == ""
    finally:
        for c in children:
            c.stop()


def test_a_participant_that_loses_its_coordinator_raises_connection_error():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(30)
        child = participant(0, "dial", listener.getsockname()[1])
        try:
            sock, _ = listener.accept()
            # The participant speaks first; then the coordinator goes away mid-run.
            assert sock.recv(64)
            sock.close()
            assert child.wait(30) == 3, child.stderr()
            (line,) = child.rest()
            assert line.startswith("lost: tandril.fed.serve: lost the coordinator before it finished the run: ")
        finally:
            child.stop()


@pytest.fixture
def key():
    connect.set_key(KEY)
    yield {"TANDRIL_KEY": KEY}
    connect.set_key(None)


def test_participants_dial_out_to_a_server_with_a_key(key):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        children = [participant(k, "dial", listener.getsockname()[1], env=key) for k in range(2)]
        try:
            with fed.Server(listen=listener, min_participants=2, initial=Drift(0).weights) as server:
                server.fit(1)
                assert server.participants == ["p0", "p1"]
                expected = fed.FedAvg().step(Drift(0).weights, [Drift(0).weights, Drift(0).weights], [1, 1])
                assert not np.array_equal(server.weights[0], expected[0])
            for c in children:
                assert c.wait(30) == 0, c.stderr()
        finally:
            for c in children:
                c.stop()


def test_a_participant_whose_settings_cannot_work_refuses_before_it_listens(tmp_path):
    child = participant(0, "listen", 1, env={"TANDRIL_KEY": KEY, "TANDRIL_CA_FILE": str(tmp_path / "ca.pem")})
    try:
        assert child.wait(30) == 1
        error = child.stderr()
        assert "ValueError" in error and "listening" not in error
    finally:
        child.stop()


def test_a_participant_restarted_on_its_port_listens_again_at_once():
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    for run in range(2):
        child = participant(0, "listen", port)
        try:
            # The server retries while the participant is still starting.
            with fed.Server([f"127.0.0.1:{port}"], wait=30) as server:
                server.fit(1)
            assert child.wait(30) == 0, f"run {run}: {child.stderr()}"
        finally:
            child.stop()
