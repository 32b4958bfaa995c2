import inspect
import pprint
import typing

import numpy as np
import pytest

import tandril.host
import tandril.util.artifacts as artifacts
import tandril.util.calculations as calculations
import tandril.util.general as general

SENTINEL = artifacts.ZellError.BATCH_ENDED


def equal_but_distinct_sentinel():
    s = "".join(["BATCHENDED", "BATCHENDED"])
    assert s == SENTINEL and s is not SENTINEL
    return s


def test_module_binds_imports_then_functions_in_order(kind):
    names = [n for n in vars(kind.mod) if not n.startswith("__")]
    assert names == [
        "List", "ConnClient", kind.record, "ZellError",
        "multiply_gradients", "add_gradient_weighted", "divide_gradients",
        "get_eval", "pprint",
        kind.summed, kind.distribute, kind.step_update, kind.step, kind.batch,
    ]
    assert kind.mod.List is typing.List
    assert kind.mod.ConnClient is tandril.host.ConnClient
    assert getattr(kind.mod, kind.record) is getattr(artifacts, kind.record)
    assert kind.mod.ZellError is artifacts.ZellError
    for name in ("multiply_gradients", "add_gradient_weighted", "divide_gradients"):
        assert getattr(kind.mod, name) is getattr(calculations, name)
    assert kind.mod.get_eval is general.get_eval
    assert kind.mod.pprint is pprint.pprint


def test_signatures_and_annotations(kind):
    clients = typing.List[tandril.host.ConnClient]
    first, _ = kind.distribute_params
    expected = {
        kind.summed: (["clients"], {"clients": clients}),
        kind.distribute: (
            list(kind.distribute_params),
            {"grads": typing.List[list], "clients": clients} if first == "grads"
            else {"clients": clients},
        ),
        kind.step_update: (["clients"], {"clients": clients}),
        kind.step: (["clients"], {"clients": clients}),
        kind.batch: (["clients", "epoch", "epochs"], {"clients": clients, "epoch": int, "epochs": int}),
    }
    for name, (params, annotations) in expected.items():
        f = getattr(kind.mod, name)
        sig = inspect.signature(f)
        assert list(sig.parameters) == params
        assert all(p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD
                   for p in sig.parameters.values())
        assert sig.return_annotation is sig.empty
        assert f.__annotations__ == annotations
        assert list(f.__annotations__) == list(annotations)
        assert f.__defaults__ is None and f.__doc__ is None
        assert f.__module__ == kind.module


# (records of A, records of B, weight sums, weighted sums, mean)
WORKED = {
    "params": (([2.0, 4.0], 1.0), ([4.0, 8.0], 3.0), [4.0], [[14.0, 28.0]], [[3.5, 7.0]]),
    "gradients": (([0.5, -1.0], 2.0), ([2.0, 1.0], 2.0), [4.0], [[5.0, 0.0]], [[1.25, 0.0]]),
}


@pytest.mark.parametrize("example", sorted(WORKED))
def test_worked_example_sends_the_weighted_mean_to_each_in_turn(kind, client_factory, log, example):
    a_rec, b_rec, weights, sums, mean = WORKED[example]
    a = client_factory("A", **{kind.fetch: [[kind.make(*a_rec)]] * 2})
    b = client_factory("B", **{kind.fetch: [[kind.make(*b_rec)]] * 2})

    assert kind.fn("summed")([a, b]) == (weights, sums)
    del log[:]
    assert kind.fn("step_update")([a, b]) is True
    assert log == [
        ("A", "run", kind.fetch), ("A", "get", kind.fetch),
        ("B", "run", kind.fetch), ("B", "get", kind.fetch),
        ("A", "run", kind.apply), ("A", "get", kind.apply),
        ("B", "run", kind.apply), ("B", "get", kind.apply),
    ]
    (sent_a,), (sent_b,) = a.args_of(kind.apply), b.args_of(kind.apply)
    assert sent_a == (mean,)
    assert sent_a[0] is sent_b[0]
    assert a.sent[-1][2] == {} and b.sent[-1][2] == {}


def test_whole_round_trains_everyone_before_collecting_one_by_one(kind, client_factory, log):
    clients = [client_factory(n, **{kind.fetch: [[kind.make([float(i)])]]})
               for i, n in enumerate("ABC")]
    assert kind.fn("step")(clients) is None

    expected = [(n, "run", "train") for n in "ABC"] + [(n, "get", "train") for n in "ABC"]
    for name in (kind.fetch, kind.apply):
        for n in "ABC":
            expected += [(n, "run", name), (n, "get", name)]
    assert log == expected
    assert clients[0].args_of(kind.apply) == [([[1.0]],)]


def test_sentinel_reply_is_left_out_of_the_mean_but_still_updated(kind, client_factory):
    a = client_factory("A", **{kind.fetch: [[kind.make([2.0])]]})
    ended = client_factory("E", **{kind.fetch: [equal_but_distinct_sentinel()]})
    b = client_factory("B", **{kind.fetch: [[kind.make([6.0])]]})

    assert kind.fn("step_update")([a, ended, b]) is True
    for c in (a, ended, b):
        assert c.args_of(kind.apply) == [([[4.0]],)]


@pytest.mark.parametrize("replies", [[], [SENTINEL, SENTINEL]], ids=["no clients", "all ended"])
def test_round_without_contributors_sends_nothing(kind, client_factory, log, replies):
    clients = [client_factory(str(i), **{kind.fetch: [r, r]}) for i, r in enumerate(replies)]
    assert kind.fn("summed")(clients) == ([], None)
    assert kind.fn("step_update")(clients) is False
    assert all(c.count(kind.apply) == 0 for c in clients)
    assert kind.fn("step")([]) is None
    assert all(entry[2] in (kind.fetch,) for entry in log)


def test_empty_contributions_still_update_with_an_empty_set(kind, client_factory):
    clients = [client_factory(n, **{kind.fetch: [[]]}) for n in "AB"]
    assert kind.fn("step_update")(clients) is True
    assert [c.args_of(kind.apply) for c in clients] == [[([],)], [([],)]]


def test_positions_are_averaged_independently(kind, client_factory):
    a = client_factory("A", **{kind.fetch: [[kind.make([1.0, 10.0], 3.0), kind.make([1.0], 1.0)]]})
    b = client_factory("B", **{kind.fetch: [[kind.make([5.0, 2.0]), kind.make([5.0])]]})
    # A reply with fewer records only adds to the positions it has.
    c = client_factory("C", **{kind.fetch: [[kind.make([9.0, 9.0], 0.0)]]})

    assert kind.fn("summed")([a, b, c]) == ([4.0, 2.0], [[8.0, 32.0], [6.0]])
    b.replies[kind.fetch] = [[kind.make([5.0, 2.0]), kind.make([5.0])]]
    a.replies[kind.fetch] = [[kind.make([1.0, 10.0], 3.0), kind.make([1.0], 1.0)]]
    c.replies[kind.fetch] = [[kind.make([9.0, 9.0], 0.0)]]
    assert kind.fn("step_update")([a, b, c]) is True
    assert c.args_of(kind.apply) == [([[2.0, 8.0], [3.0]],)]


def arrays(*values):
    return [np.array(values)]


# Each reply set fails before the averaged set could reach anyone.
FAILING = {
    "zero weight sum (arrays would turn into inf)": (
        lambda k: [[k.make(arrays(1.0), 1.0), k.make(arrays(1.0), 0.0)],
                   [k.make(arrays(3.0), 1.0), k.make(arrays(3.0), 0.0)]],
        ZeroDivisionError, r"^weights of position 1 sum to zero; cannot average it",
    ),
    "weights cancel out": (
        lambda k: [[k.make([1.0], 2.0)], [k.make([3.0], -2.0)]],
        ZeroDivisionError, "position 0 sum to zero",
    ),
    "int weights of zero": (
        lambda k: [[k.make([1.0], 0)], [k.make([3.0], 0)]],
        ZeroDivisionError, "position 0 sum to zero",
    ),
    "more records than the first reply": (
        lambda k: [[k.make([1.0])], [k.make([1.0]), k.make([2.0])]],
        IndexError, "list index out of range",
    ),
    "reply that is not a list of records": (
        lambda k: [[k.make([1.0])], 42],
        TypeError, "not iterable",
    ),
}


@pytest.mark.parametrize("case", FAILING)
def test_bad_replies_fail_before_any_update_is_sent(kind, client_factory, log, case):
    replies, error, message = FAILING[case]
    clients = [client_factory(str(i), **{kind.fetch: [r]}) for i, r in enumerate(replies(kind))]
    with pytest.raises(error, match=message):
        kind.fn("step_update")(clients)
    assert [c.count(kind.fetch) for c in clients] == [1, 1]
    assert not [entry for entry in log if entry[2] == kind.apply]


def metrics(loss, weight):
    return [artifacts.Metric("loss", loss, weight)]


def test_batched_epoch_runs_until_every_participant_has_ended(kind, client_factory, log, capsys):
    a = client_factory(
        "A",
        **{kind.fetch: [[kind.make([1.0])], [kind.make([2.0])], [kind.make([3.0])], SENTINEL]},
        evaluate=[metrics(0.5, 3.0)] * 3,
    )
    b = client_factory(
        "B",
        **{kind.fetch: [[kind.make([3.0])], [kind.make([4.0])], [kind.make([5.0])],
                        equal_but_distinct_sentinel()]},
        evaluate=[metrics(0.25, 1.0) + [artifacts.Metric("accuracy", 0.75)]] * 3,
    )
    assert kind.fn("batch")([a, b], 2, 10) is None

    block = "{'accuracy': 0.75, 'loss': 0.4375}\n\n"
    assert capsys.readouterr().out == "".join(
        f"Epoch 2/10 Batch:{n}\n" + block for n in (1, 2, 3))
    for c in (a, b):
        assert [c.count(n) for n in ("batch_train_start", "batch_train", kind.fetch,
                                     kind.apply, "evaluate", "train")] == [1, 4, 4, 3, 3, 0]
        assert c.args_of(kind.apply) == [([[2.0]],), ([[3.0]],), ([[4.0]],)]

    # One pass: every "batch_train" is sent before the first is awaited, and the
    # collection starts only after the last of them has come back.
    first_pass = log[4:4 + 4]
    assert first_pass == [("A", "run", "batch_train"), ("B", "run", "batch_train"),
                          ("A", "get", "batch_train"), ("B", "get", "batch_train")]
    assert log[:4] == [("A", "run", "batch_train_start"), ("B", "run", "batch_train_start"),
                       ("A", "get", "batch_train_start"), ("B", "get", "batch_train_start")]
    assert log[8:10] == [("A", "run", kind.fetch), ("A", "get", kind.fetch)]
    assert log[-4:] == [("A", "run", kind.fetch), ("A", "get", kind.fetch),
                        ("B", "run", kind.fetch), ("B", "get", kind.fetch)]


def test_batched_epoch_with_uneven_batches_and_silent_evaluations(kind, client_factory, capsys):
    short = client_factory("S", **{kind.fetch: [[kind.make([10.0])], SENTINEL, SENTINEL, SENTINEL]})
    # No metrics in the first pass: nothing is printed, yet the pass is still counted.
    long = client_factory(
        "L", **{kind.fetch: [[kind.make([2.0])], [kind.make([4.0])], [kind.make([6.0])], SENTINEL]},
        evaluate=[None, metrics(1.0, 1.0), []],
    )
    kind.fn("batch")([short, long], 1, 5)

    assert capsys.readouterr().out == "Epoch 1/5 Batch:2\n{'loss': 1.0}\n\n"
    for c in (short, long):
        assert c.count("batch_train") == 4
        assert c.args_of(kind.apply) == [([[6.0]],), ([[4.0]],), ([[6.0]],)]


def test_batched_epoch_over_no_clients_does_nothing(kind, capsys):
    assert kind.fn("batch")([], 1, 1) is None
    assert capsys.readouterr().out == ""


class Recorder:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_functions_pass_arguments_by_position_or_keyword_as_each_module_does(
        kind, client_factory, monkeypatch):
    clients = [client_factory("A")]
    step_update = Recorder(result=False)
    monkeypatch.setattr(kind.mod, kind.step_update, step_update)
    kind.fn("step")(clients)
    kind.fn("batch")(clients, 1, 1)
    by_keyword = ((), {"clients": clients})
    by_position = ((clients,), {})
    assert step_update.calls == [
        by_keyword if kind.step_by_keyword else by_position,
        by_keyword if kind.batch_by_keyword else by_position,
    ]

    monkeypatch.undo()
    summed = Recorder(result=([2.0], [[4.0, 6.0]]))
    distribute = Recorder()
    get_eval = Recorder()
    monkeypatch.setattr(kind.mod, kind.summed, summed)
    monkeypatch.setattr(kind.mod, kind.distribute, distribute)
    monkeypatch.setattr(kind.mod, "get_eval", get_eval)
    assert kind.fn("step_update")(clients) is True
    assert summed.calls == [((clients,), {})]
    assert distribute.calls == [(([[2.0, 3.0]], clients), {})]

    # The batched loop only stops on a False, so let the stub end it after one pass.
    results = iter([([1.0], [[1.0]]), ([], None)])
    monkeypatch.setattr(kind.mod, kind.summed, lambda clients: next(results))
    kind.fn("batch")(clients, 1, 1)
    assert get_eval.calls == [((clients,), {})]


def test_module_names_are_looked_up_when_the_functions_run(kind, client_factory, monkeypatch):
    class OtherZell:
        BATCH_ENDED = "STOP"

    monkeypatch.setattr(kind.mod, "ZellError", OtherZell)
    stopped = client_factory("A", **{kind.fetch: ["STOP"]})
    assert kind.fn("step_update")([stopped]) is False

    monkeypatch.setattr(kind.mod, "divide_gradients", lambda g, w: ["divided", g, w])
    monkeypatch.setattr(kind.mod, "multiply_gradients", lambda g, w: ["scaled", g, w])
    monkeypatch.setattr(kind.mod, "add_gradient_weighted", lambda s, g, w: ["added", s, g, w])
    a = client_factory("A", **{kind.fetch: [[kind.make([1.0], 2.0)]]})
    b = client_factory("B", **{kind.fetch: [[kind.make([3.0], 4.0)]]})
    assert kind.fn("step_update")([a, b]) is True
    assert a.args_of(kind.apply) == [
        ([["divided", ["added", ["scaled", [1.0], 2.0], [3.0], 4.0], 6.0]],)]

    printed = Recorder()
    pretty = Recorder()
    monkeypatch.setattr(kind.mod, "print", printed, raising=False)
    monkeypatch.setattr(kind.mod, "pprint", pretty)
    monkeypatch.setattr(kind.mod, "get_eval", lambda clients: {"loss": 1.0})
    results = iter([True, False])
    monkeypatch.setattr(kind.mod, kind.step_update, lambda clients: next(results))
    kind.fn("batch")([], 3, 4)
    assert printed.calls == [(("Epoch 3/4 Batch:1",), {}), ((), {})]
    assert pretty.calls == [(({"loss": 1.0},), {})]
