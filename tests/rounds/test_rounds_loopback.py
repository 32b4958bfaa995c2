"""Whole and batched rounds of both kinds between a coordinator and real participants
holding small PyTorch models, checked against the means torch computes directly."""
import os
import subprocess
import sys

import pytest

torch = pytest.importorskip("torch")

from tandril.host import ConnClient, Socket, connect_to  # noqa: E402

from rounds_participant import LR, Participant  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# (seed, record weights of the two positions, number of batches)
WHOLE = [(1, (1.0, 3.0), 1), (2, (2.0, 1.0), 1), (3, (0.5, 0.0), 1)]
BATCHED = [(4, (1.0, 2.0), 2), (5, (3.0, 1.0), 3)]


# Closing a connection ends its participant's receiving thread with an error report, so
# the in-process participants' connections stay open until the interpreter exits.
_kept_open = []


def serve_in_threads(mode, specs):
    clients = []
    for index, (seed, weights, batches) in enumerate(specs):
        participant = Participant(mode, seed, weights, batches)
        listener = Socket("127.0.0.1", 0)
        sock = connect_to("127.0.0.1", listener.sock.getsockname()[1])
        participant.serve(listener.get_incoming())
        clients.append(ConnClient(sock, index=index))
    _kept_open.extend(clients)
    return clients, []


def serve_in_processes(mode, specs):
    procs = [
        subprocess.Popen(
            [sys.executable, os.path.join(HERE, "rounds_participant.py"), mode, str(seed),
             str(weights[0]), str(weights[1]), str(batches)],
            stdout=subprocess.PIPE, text=True)
        for seed, weights, batches in specs
    ]
    clients = []
    try:
        for index, proc in enumerate(procs):
            port = proc.stdout.readline()
            assert port, f"participant {index} exited before listening"
            clients.append(ConnClient(connect_to("127.0.0.1", int(port)), index=index))
            assert proc.stdout.readline() == "ready\n", f"participant {index} did not start serving"
    except BaseException:
        for proc in procs:
            proc.kill()
            proc.stdout.close()
        raise
    return clients, procs


@pytest.fixture
def participants():
    started = []

    def start(mode, specs, serve):
        clients, procs = serve(mode, specs)
        started.append((clients, procs))
        return clients

    yield start
    for clients, procs in started:
        for c in clients:
            c.call("finish").run()
        for proc in procs:
            try:
                assert proc.wait(timeout=30) == 0
            finally:
                proc.kill()
                proc.stdout.close()


def expected_means(histories, specs, passes):
    """Per pass, the weighted mean of each position over the participants that
    contributed in that pass, computed by torch in one go."""
    means = []
    for k in range(passes):
        contributing = [(h["sent"][k], weights) for h, (_, weights, _) in zip(histories, specs)
                        if h["sent"][k] is not None]
        means.append([
            [torch.stack([sent[pos] * w[pos] for sent, w in contributing]).sum(0)
             / sum(w[pos] for _, w in contributing)]
            for pos in range(2)
        ])
    return means


ROUNDS = [
    pytest.param("whole", WHOLE, serve_in_threads, 1, id="whole-in-threads"),
    pytest.param("batched", BATCHED, serve_in_processes, 3, id="batched-in-processes"),
]


@pytest.mark.parametrize("how, specs, serve, passes", ROUNDS)
def test_participants_end_with_the_weighted_mean(kind, participants, capsys,
                                                 how, specs, serve, passes):
    mode = kind.field if kind.field == "params" else "gradients"
    clients = participants(mode, specs, serve)
    if how == "whole":
        kind.fn("step")(clients)
    else:
        kind.fn("batch")(clients, 1, 2)

    histories = [c.call("history").run().get() for c in clients]
    means = expected_means(histories, specs, passes)
    for h in histories:
        assert len(h["received"]) == passes
        torch.testing.assert_close(h["received"], means)
        if mode == "params":
            assert all(torch.equal(p, m) for p, (m,) in zip(h["state"], means[-1]))
        else:
            stepped = [p - LR * sum(m[pos][0] for m in means) for pos, p in enumerate(h["initial"])]
            torch.testing.assert_close(h["state"], stepped)

    lines = capsys.readouterr().out.splitlines()
    if how == "whole":
        assert lines == []
    else:
        assert lines[0::3] == [f"Epoch 1/2 Batch:{n}" for n in range(1, passes + 1)]
        assert all(line.startswith("{'loss': ") for line in lines[1::3])
        assert lines[2::3] == [""] * passes
