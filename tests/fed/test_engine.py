"""The engine over real loopback connections, with participants on threads of this process:
what a round computes, the round count and configs, Scaffold's and FedProx's participant
side, bad weights and failing tasks named, checkpoints, exports and logs."""
import csv
import socket

import numpy as np
import pytest

import tandril.fed as fed
from engine_tasks import Drift, Participants, Quadratic


def server_over(tasks, **options):
    participants = Participants(tasks, names=[f"p{i}" for i in range(len(tasks))])
    return participants, fed.Server(participants.addresses, **options)


def expected_run(strategy, tasks, rounds, initial):
    """The same rounds computed here: each task's fit on a copy of the weights, then a step
    of a twin strategy."""
    weights = [w.copy() for w in initial]
    for r in range(1, rounds + 1):
        results = []
        for task in tasks:
            task.set_weights([w.copy() for w in weights])
            task.fit({"round": r})
            results.append(task.get_weights())
        weights = strategy.step(weights, results, [t.examples for t in tasks])
    return weights


@pytest.mark.parametrize("make", [fed.FedAvg, fed.FedAdam, lambda: fed.FedAvgM(momentum=0.5),
                                  lambda: fed.FedAvg(aggregate=fed.Median())],
                         ids=["FedAvg", "FedAdam", "FedAvgM", "Median"])
def test_rounds_over_the_network_equal_the_strategy_on_the_same_results(make):
    participants, server = server_over([Drift(k) for k in range(3)], strategy=make())
    with server:
        initial = server.weights
        history = server.fit(3)
        got = server.weights
    assert participants.outcomes() == [None] * 3
    want = expected_run(make(), [Drift(k) for k in range(3)], 3, initial)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and np.array_equal(g, w)
    # The integer array: each round the example-weighted mean of x + k, rounded: x + 1.
    assert got[2].tolist() == [3, 10]
    assert [r.round for r in history] == [1, 2, 3]
    assert history[0].participants == 3 and history[0].examples == 60
    # Example-weighted means of the participants' metrics.
    assert history[1].train["loss"] == pytest.approx(0.5 + 80 / 60)
    assert history[2].evaluation["accuracy"] == pytest.approx(float(got[1][1]) + 80 / 60)
    assert history[0].bytes_sent > 3 * (24 + 32) and history[0].bytes_received > 3 * (24 + 32)


def test_dial_out_participants_are_ordered_by_name_and_rounds_count_across_fits():
    listener = socket.create_server(("127.0.0.1", 0))
    tasks = [Drift(k) for k in range(3)]
    participants = Participants(tasks, coordinator=listener.getsockname()[1], names=["c", "a", "b"])
    seen = []
    with listener, fed.Server(listen=listener, min_participants=3, config=lambda r: {"lr": 0.1 * r}) as server:
        assert server.participants == ["a", "b", "c"]
        original = tasks[0].fit
        tasks[0].fit = lambda config: (seen.append(config), original(config))[1]
        server.fit(2, evaluate_every=2)
        history = server.fit(1, evaluate_every=0)
        assert server.round == 3 and repr(server).endswith("round 3>")
    assert participants.outcomes() == [None] * 3
    assert seen == [{"lr": 0.1, "round": 1}, {"lr": 0.2, "round": 2}, {"lr": 0.30000000000000004, "round": 3}]
    assert [bool(r.evaluation) for r in history] == [False, True, False]


def test_fedprox_mu_reaches_the_participants_and_scaffold_finds_the_true_optimum():
    # Two quadratics f_i = a_i/2 (x - b_i)^2: local steps drift FedAvg and FedProx away from
    # the optimum sum(a b)/sum(a) = 10/11; SCAFFOLD's control variates remove the drift.
    fixed_points = {}
    for name, strategy in [("FedAvg", fed.FedAvg()), ("FedProx", fed.FedProx(mu=1.0)), ("Scaffold", fed.Scaffold())]:
        participants, server = server_over([Quadratic(1.0, 0.0), Quadratic(10.0, 1.0)], strategy=strategy,
                                           initial=[np.zeros(1)])
        with server:
            server.fit(300, evaluate_every=0)
            fixed_points[name] = server.weights[0][0]
        assert participants.outcomes() == [None, None]
    assert fixed_points["FedAvg"] == pytest.approx(0.7134421697, abs=1e-9)
    assert fixed_points["FedProx"] == pytest.approx(0.7361878941, abs=1e-9)
    assert fixed_points["Scaffold"] == pytest.approx(10 / 11, abs=1e-9)


class Bad(Drift):
    """Drift whose weights after fit() go wrong in one way."""

    def __init__(self, k, how):
        super().__init__(k)
        self.how = how

    def fit(self, config):
        result = super().fit(config)
        w = self.weights
        self.weights = {
            "count": lambda: w[:2],
            "shape": lambda: [w[0], np.zeros(3), w[2]],
            "dtype": lambda: [w[0].astype(np.float64), w[1], w[2]],
            "nan": lambda: [w[0], np.where(np.arange(4) == 2, np.nan, w[1]), w[2]],
            "raise": lambda: 1 / 0,
        }[self.how]()
        return result


@pytest.mark.parametrize("how, error, message", [
    ("count", ValueError, "the weights of participant 1 (p1) are 2 arrays where the model has 3"),
    ("shape", ValueError, "array 1 of the weights of participant 1 (p1) has shape (3,) where the model has (4,)"),
    ("dtype", ValueError, "array 0 of the weights of participant 1 (p1) has dtype float64 where the model has float32"),
    ("nan", ValueError, "array 1 of the weights of participant 1 (p1) holds nan at flat index 2"),
    ("raise", fed.ParticipantError, "participant 1 (p1) raised in fit: ZeroDivisionError: division by zero"),
])
def test_a_bad_participant_fails_the_round_naming_it_and_what_is_wrong(how, error, message, capsys):
    participants, server = server_over([Drift(0), Bad(1, how), Drift(2)])
    with server:
        before = server.weights
        with pytest.raises(error) as caught:
            server.fit(1)
        assert str(caught.value) == message
        # The round did not count, the weights stayed, and the participants still serve.
        assert server.round == 0 and all(np.array_equal(a, b) for a, b in zip(server.weights, before))
        assert set(server.evaluate()) == {"accuracy"}
    assert participants.outcomes() == [None] * 3
    if how == "raise":
        shown = capsys.readouterr().err
        assert "tandril.fed: the task raised in fit() of round 1; the server is told:" in shown
        assert "ZeroDivisionError" in shown and "Traceback" in shown


@pytest.mark.parametrize("returned, message", [
    (None, "fit() returned None; it must return (examples, metrics)"),
    ((5,), "fit() returned 1 values; it must return (examples, metrics)"),
    ((-1, {}), "fit() returned -1 examples; a count is 0 or more"),
    ((1, {"loss": [1]}), "the metrics that fit() returned['loss'] is [1]; values are int, float, str or bool"),
])
def test_what_a_task_returns_is_checked_on_the_participant(returned, message):
    class Returns(Drift):
        def fit(self, config):
            return returned

    participants, server = server_over([Returns(0)])
    with server, pytest.raises(fed.ParticipantError, match="participant 0 \\(p0\\) raised in fit: "):
        try:
            server.fit(1)
        except fed.ParticipantError as e:
            assert message in str(e)
            raise
    assert participants.outcomes() == [None]


def test_checkpoint_and_resume_give_the_uninterrupted_weights_bit_for_bit(tmp_path):
    participants, server = server_over([Drift(k) for k in range(3)], strategy=fed.FedAdam(), seed=5)
    with server:
        server.fit(2, checkpoint=tmp_path)
        server.fit(3)
        uninterrupted = server.weights
        server.load_state_dict(fed.load_checkpoint(tmp_path))
        assert server.round == 2 and len(server.history) == 2
        server.fit(3)
        resumed = server.weights
        state = server.state_dict()
    assert participants.outcomes() == [None] * 3
    assert all(a.tobytes() == b.tobytes() for a, b in zip(resumed, uninterrupted))
    assert state["round"] == 5 and state["seed"] == 5 and state["strategy"]["steps"] == 5
    assert [r["round"] for r in state["history"]] == [1, 2, 3, 4, 5]
    # The checkpoint is plain arrays: numpy reads it without allowing objects.
    with np.load(tmp_path / "checkpoint.npz") as data:
        assert {"round", "seed", "history", "weights.0", "strategy.m.0", "strategy.v.1"} <= set(data.files)
    assert [p.name for p in tmp_path.iterdir()] == ["checkpoint.npz"]


def test_a_state_of_another_model_is_refused_naming_the_array():
    participants, server = server_over([Drift(0)])
    with server:
        state = server.state_dict()
        state["weights"][1] = np.zeros(5)
        with pytest.raises(ValueError, match=r"array 1 of the state's weights has shape \(5,\) where the model has \(4,\)"):
            server.load_state_dict(state)
    assert participants.outcomes() == [None]


# matplotlib releases for Python 3.9 call pyparsing names that newer pyparsing deprecates.
@pytest.mark.filterwarnings("ignore:'\\w+' deprecated - use '\\w+':DeprecationWarning")
def test_export_log_and_progress(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    safetensors = pytest.importorskip("safetensors.numpy")
    participants, server = server_over([Drift(k) for k in range(2)])
    with server:
        server.fit(2, log_dir=tmp_path / "log", progress=True)
        npz = server.export(tmp_path / "model", names=["a", "b", "c"])
        st = server.export(tmp_path / "model.safetensors")
        weights = server.weights
    assert participants.outcomes() == [None, None]
    assert "2/2" in capsys.readouterr().err
    with np.load(npz) as data:
        assert data.files == ["a", "b", "c"] and all(np.array_equal(data[k], w) for k, w in zip("abc", weights))
    loaded = safetensors.load_file(st)
    assert sorted(loaded) == ["0", "1", "2"] and np.array_equal(loaded["1"], weights[1])
    with open(tmp_path / "log" / "history.csv") as f:
        rows = list(csv.DictReader(f))
    # accuracy = w[1][1] + k, weighted by the examples 10 and 20.
    assert [r["round"] for r in rows] == ["1", "2"]
    assert float(rows[1]["eval_accuracy"]) == pytest.approx(float(weights[1][1]) + 20 / 30)
    assert (tmp_path / "log" / "learning_curve.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("call, error, message", [
    (lambda: fed.Server(), ValueError, "give the participants to dial"),
    (lambda: fed.Server(["127.0.0.1:1"], listen=("127.0.0.1", 0)), ValueError, "not both"),
    (lambda: fed.Server(listen=("127.0.0.1", 0)), ValueError, "min_participants=N"),
    (lambda: fed.Server(["nonsense"]), ValueError, "a participant is 'nonsense'; give \"host:port\" or (host, port)"),
    (lambda: fed.Server(["127.0.0.1:1"], strategy="FedAvg"), TypeError, "strategy must be one of tandril.fed's"),
    (lambda: fed.Server(["127.0.0.1:1"], wait=0), ConnectionError, "cannot reach the participant at 127.0.0.1:1"),
    (lambda: fed.serve(Drift(0)), ValueError, "give exactly one of listen=(host, port)"),
    (lambda: fed.serve(object(), listen=("127.0.0.1", 0)), TypeError, "has no get_weights() method"),
    (lambda: fed.serve(Drift(0), coordinator=("127.0.0.1", 1), retry_for=0), ConnectionError,
     "cannot reach the coordinator at 127.0.0.1:1"),
])
def test_arguments_that_cannot_work_are_refused_saying_what_to_give(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert message in str(caught.value)


def test_public_objects_say_what_they_are():
    for obj in (fed.Server, fed.Server.fit, fed.Server.close, fed.serve, fed.scaffold_correction, fed.History,
                fed.ParticipantError, fed.load_checkpoint):
        assert obj.__doc__ and len(obj.__doc__) > 40, obj
    assert repr(fed.History()) == "History(no rounds)"
    assert fed.scaffold_correction([np.zeros(1)], 0.1, gradients=[np.zeros(1)]) is None


def test_a_stray_connection_to_the_servers_port_is_refused_and_the_participants_admitted(capsys):
    listener = socket.create_server(("127.0.0.1", 0))
    # Connected first, so accepted first: a health check where a participant belongs.
    stray = socket.create_connection(listener.getsockname())
    stray.sendall(b"GET /health HTTP/1.1\r\nHost: coordinator\r\nUser-Agent: probe\r\n\r\n")
    participants = Participants([Drift(0), Drift(1)], coordinator=listener.getsockname()[1], names=["a", "b"])
    with listener, stray, fed.Server(listen=listener, min_participants=2) as server:
        assert server.participants == ["a", "b"]
        server.fit(1)
    assert participants.outcomes() == [None, None]
    refused = [line for line in capsys.readouterr().err.splitlines() if "refused a connection" in line]
    assert len(refused) == 1 and refused[0].startswith("tandril.fed: refused a connection from 127.0.0.1:")


def test_a_participant_takes_only_the_engines_requests():
    import tandril.connect as connect

    participants = Participants([Drift(0)])
    host, port = participants.addresses[0].split(":")
    with socket.create_connection((host, int(port))) as sock:
        sender = connect.SenderSide(sock)
        reply = sender.send(fed._encode_message("fit_reply", examples=1)).get(timeout=10)
        assert fed._decode_message(reply)["fields"] == {
            "error_type": "ValueError", "error": "the coordinator sent a fit_reply message, which a participant does "
                                                 "not take"}
        (outcome,) = participants.outcomes()
    assert isinstance(outcome, ValueError) and "fit_reply" in str(outcome)
