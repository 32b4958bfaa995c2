"""Whole and batched rounds of both kinds between a coordinator and real participants
holding small PyTorch models, checked against the means torch computes directly."""
import functools
import os

import pytest

from support import Child, Link

torch = pytest.importorskip("torch")

from tandril.host import ConnClient, connect_to  # noqa: E402

from rounds_participant import LR, Participant  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# (seed, record weights of the two positions, number of batches)
WHOLE = [(1, (1.0, 3.0), 1), (2, (2.0, 1.0), 1), (3, (0.5, 0.0), 1)]
BATCHED = [(4, (1.0, 2.0), 2), (5, (3.0, 1.0), 3)]


def serve_in_threads(mode, specs):
    """Participants served from this process; returns the clients and, for each, what
    finishes and closes it."""
    links = [Link(Participant(mode, seed, weights, batches).serve, index)
             for index, (seed, weights, batches) in enumerate(specs)]

    def end(link):
        assert link.client.call("finish").run().get() is None
        link.close()

    return [link.client for link in links], [functools.partial(end, link) for link in links]


def serve_in_processes(mode, specs):
    """Participants in processes of their own; returns the clients and, for each, what
    finishes it and checks that it exited cleanly."""
    children = [Child(os.path.join(HERE, "rounds_participant.py"), mode, seed, *weights, batches)
                for seed, weights, batches in specs]
    socks, clients = [], []
    try:
        for index, child in enumerate(children):
            # The port comes once torch is imported, which takes what the machine's load
            # makes it take: the participant prints it or ends.
            socks.append(connect_to("127.0.0.1", int(child.line(seconds=None))))
            clients.append(ConnClient(socks[-1], index=index))
            child.expect("ready")
    except BaseException:
        for child in children:
            child.stop()
        for sock in socks:
            sock.close()
        raise

    def end(client, child, sock):
        client.call("finish").run()  # the participant may exit before its reply goes out
        try:
            assert child.wait(30) == 0, child.stderr()
        finally:
            child.stop()
            sock.close()

    return clients, [functools.partial(end, *each) for each in zip(clients, children, socks)]


@pytest.fixture
def participants():
    ends = []

    def start(mode, specs, serve):
        clients, their_ends = serve(mode, specs)
        ends.extend(their_ends)
        return clients

    yield start
    failures = []
    for end in ends:  # every participant ends, whatever happens to the others
        try:
            end()
        except BaseException as e:  # raised below, once all have ended
            failures.append(e)
    if failures:
        raise failures[0]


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
