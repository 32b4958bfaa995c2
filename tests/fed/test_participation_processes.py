"""Partial participation between real processes on loopback, for what a virtual clock cannot
show: rounds that close while stragglers are still busy, a participant killed in the middle
of a round, a participant restarted under its name, and dial-out participants that find
their coordinator again after it restarts from a checkpoint."""
import socket
import time
from pathlib import Path

import numpy as np
import pytest

import tandril.fed as fed
from engine_tasks import Drift, checksum
from support import Child, in_thread

HERE = Path(__file__).resolve().parent


def host(mode, port, *roles):
    return Child(HERE / "participation_host.py", mode, port, *roles, cwd=HERE)


def stop_all(children):
    for c in children:
        c.stop()


def expected_weights(initial, ks, round_):
    """FedAvg of Drift(k) for k in `ks` from `initial` in round `round_`."""
    results = []
    for k in ks:
        task = Drift(k)
        task.set_weights([w.copy() for w in initial])
        task.fit({"round": round_})
        results.append(task.get_weights())
    return fed.FedAvg().step(initial, results, [Drift(k).examples for k in ks])


def test_rounds_close_at_the_quorum_while_stragglers_are_still_busy():
    names = [f"p{i:02d}" for i in range(20)]
    slow = {"p03", "p11", "p17"}
    roles = [n + (":slow" if n in slow else "") for n in names]
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    groups = [roles[:10], roles[10:]]
    children = [host("dial", port, *group) for group in groups]
    try:
        with listener, fed.Server(listen=listener, min_participants=20, initial=Drift(0).weights,
                                  participation=fed.Participation(quorum=17)) as server:
            start = server.weights
            first, second = server.fit(2, evaluate_every=0)
            # The slow three never answered: each round closed on the quorum of the others.
            fast = tuple(n for n in names if n not in slow)
            assert (first.replied, first.late) == (fast, tuple(sorted(slow)))
            assert second.sampled == fast and second.replied == fast and second.late == ()
            after_one = expected_weights(start, [int(n[1:]) for n in fast], 1)
            want = expected_weights(after_one, [int(n[1:]) for n in fast], 2)
            assert all(a.tobytes() == b.tobytes() for a, b in zip(server.weights, want))
            for c in children:
                c.tell("release")
        # Their late replies came in and were discarded; everyone finished.
        for c, group in zip(children, groups):
            assert c.wait(30) == 0, c.stderr()
            assert sorted(c.rest()) == sorted(f"done {entry.split(':')[0]}" for entry in group)
    finally:
        stop_all(children)


@pytest.mark.parametrize("on_failure", ["drop", "abort"])
def test_a_participant_killed_mid_round(on_failure):
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    children = [host("dial", port, "p0"), host("dial", port, "p1"), host("dial", port, "p2:stall")]
    # grace: the round waits for p2 after the quorum of two is in.
    participation = fed.Participation(on_failure=on_failure, quorum=2 if on_failure == "drop" else 1.0, grace=60.0)
    try:
        with listener, fed.Server(listen=listener, min_participants=3, initial=Drift(0).weights,
                                  participation=participation) as server:
            start = server.weights
            result = in_thread(server.fit, 1)
            assert children[2].line(30) == "fitting p2 1"
            children[2].proc.kill()
            killed = time.monotonic()
            if on_failure == "abort":
                with pytest.raises(ConnectionError, match=r"^participant 2 \(p2\) did not answer the fit request: "):
                    result(30)
                # The channel sees the hang-up at once: far sooner than a vanished peer's 25 s.
                assert time.monotonic() - killed < 5.0
                assert server.round == 0
            else:
                (record,) = result(30)
                assert (record.replied, record.failed, record.late) == (("p0", "p1"), ("p2",), ())
                want = expected_weights(start, [0, 1], 1)
                assert all(a.tobytes() == b.tobytes() for a, b in zip(server.weights, want))
        for c in children[:2]:
            assert c.wait(30) == 0, c.stderr()
    finally:
        stop_all(children)


@pytest.mark.parametrize("mode", ["dial-out", "dialled"])
def test_a_participant_restarted_under_its_name_is_back_with_the_current_weights(mode):
    listener = socket.create_server(("127.0.0.1", 0))
    if mode == "dial-out":
        def start_p2():
            return host("dial", listener.getsockname()[1], "p2:spy")
        others = [host("dial", listener.getsockname()[1], "p0", "p1")]
        p2 = start_p2()
        connect = dict(listen=listener, min_participants=3)
    else:
        # The first p2 takes a free port; the restarted one listens on the same.
        p2_port = 0

        def start_p2():
            nonlocal p2_port
            child = host("listen", p2_port, "p2:spy")
            word, name, port = child.line(30).split()
            assert (word, name) == ("listening", "p2") and p2_port in (0, int(port))
            p2_port = int(port)
            return child
        others = [host("listen", 0, "p0"), host("listen", 0, "p1")]
        ports = [int(c.line(30).split()[2]) for c in others]
        p2 = start_p2()
        connect = dict(participants=[f"127.0.0.1:{p}" for p in ports + [p2_port]])
        listener.close()
    # A long grace: a round waits for every participant sampled, unless it fails.
    participation = fed.Participation(on_failure="drop", quorum=2, grace=60.0, min_participants=3)
    try:
        with listener, fed.Server(**connect, initial=Drift(0).weights, participation=participation) as server:
            server.fit(1, evaluate_every=0)
            assert p2.line(30).startswith("got p2 1 ")
            p2.stop()
            p2 = start_p2()
            # The server learns that the old connection is gone when a round asks it (p2 is
            # then dropped from that round), and min_participants=3 holds the next round
            # until p2 is back.
            sent = {}
            for _ in range(3):
                sent[server.round + 1] = checksum(server.weights)
                record = server.fit(1, evaluate_every=0)[-1]
                if "p2" in record.replied:
                    break
            assert "p2" in record.replied and "p2" in record.rejoined
            assert p2.line(30) == f"got p2 {record.round} {sent[record.round]}"
        for c in [*others, p2]:
            assert c.wait(30) == 0, c.stderr()
    finally:
        stop_all([*others, p2])


def test_dial_out_participants_find_a_coordinator_restarted_from_its_checkpoint(tmp_path):
    coordinator = Child(HERE / "participation_coordinator.py", 0, tmp_path, 5, 2, cwd=HERE)
    participants = []
    try:
        word, port = coordinator.line(30).split()
        assert word == "listening"
        participants = [host("dial", port, f"p{k}") for k in range(3)]
        assert coordinator.line(30) == "resumed at 0"
        assert [coordinator.line(30) for _ in range(2)] == ["round 1", "round 2"]
        coordinator.stop()  # killed, waiting after round 2
        coordinator = Child(HERE / "participation_coordinator.py", port, tmp_path, 5, 0, cwd=HERE)
        assert coordinator.line(30) == f"listening {port}"
        assert coordinator.line(30) == "resumed at 2"
        assert [coordinator.line(30) for _ in range(3)] == ["round 3", "round 4", "round 5"]
        (word, weights), = [coordinator.line(30).split()]
        # The rounds after the restart are those of a run never interrupted, samples included.
        uninterrupted = fed._simulate([Drift(k) for k in range(3)], lambda *a: 0.0, [f"p{k}" for k in range(3)],
                                      initial=Drift(0).weights,
                                      participation=fed.Participation(fraction=0.5, seed=11))
        uninterrupted.fit(5, evaluate_every=0)
        assert (word, weights) == ("weights", checksum(uninterrupted.weights))
        assert coordinator.wait(30) == 0, coordinator.stderr()
        for k, c in enumerate(participants):
            assert c.wait(30) == 0, c.stderr()
            assert c.rest() == [f"done p{k}"]
            assert "lost the coordinator" in c.stderr() and "dialling it again" in c.stderr()
    finally:
        stop_all([coordinator, *participants])
