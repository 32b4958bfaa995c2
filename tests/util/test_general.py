import inspect
import os
import subprocess
import sys
import types
from typing import List

import pytest

from tandril.host import ConnClient
from tandril.util import general
from tandril.util.artifacts import Metric, Model
from tandril.util.general import (
    compute_eval,
    finish_clients,
    get_eval,
    init_parameters,
    return_models,
    save_model,
)


def test_module_binds_its_names_in_order():
    own = [n for n in vars(general) if not n.startswith("__")]
    assert own == ["List", "ConnClient", "Model", "Metric", "init_parameters", "save_model",
                   "return_models", "finish_clients", "compute_eval", "get_eval"]
    assert general.ConnClient is ConnClient and general.Model is Model
    expected = {
        init_parameters: {"client": ConnClient, "parameters": List[list]},
        save_model: {"model": Model},
        return_models: {"clients": List[ConnClient]},
        finish_clients: {"clients": List[ConnClient]},
        compute_eval: {"evals": List[List[Metric]]},
        get_eval: {"clients": List[ConnClient]},
    }
    for fn, annotations in expected.items():
        assert fn.__annotations__ == annotations
        assert fn.__defaults__ is None and fn.__doc__ is None
        assert inspect.signature(fn).return_annotation is inspect.Signature.empty


def test_loading_the_module_does_not_import_torch():
    code = "import sys, tandril.util.general; print('torch' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60,
                         check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.decode().strip() == "False"


# --- compute_eval -------------------------------------------------------------------


def test_worked_example():
    summary = compute_eval([[Metric("loss", 0.5, 3.0)],
                            [Metric("loss", 0.25, 1.0), Metric("accuracy", 0.75)]])
    assert summary == {"loss": 0.4375, "accuracy": 0.75}
    assert list(summary) == ["loss", "accuracy"]


@pytest.mark.parametrize("evals", [[], [None, None], [[], []], [None, []], iter([])])
def test_nothing_reported_gives_none(evals):
    assert compute_eval(evals) is None


@pytest.mark.parametrize(
    "evals, expected",
    [
        # int values and weights still give a true quotient
        ([[Metric("m", 1, 1)], [Metric("m", 2, 1)]], {"m": 1.5}),
        # two records of one name in one reply both count; None replies are skipped
        ([None, [Metric("m", 1.0, 1.0), Metric("m", 4.0, 3.0)], None], {"m": 3.25}),
        # a name reported by one participant only is averaged over its own records
        ([[Metric("a", 2.0, 5.0)], [Metric("b", 1.0, 2.0)]], {"a": 2.0, "b": 1.0}),
        # any iterable of records is a reply
        ([(m for m in [Metric("x", 3, 2)]), (Metric("x", 0, 2),)], {"x": 1.5}),
    ],
)
def test_weighted_means(evals, expected):
    summary = compute_eval(evals)
    assert summary == expected
    assert list(summary) == list(expected)
    assert all(type(v) is float for v in summary.values())


def test_weights_summing_to_zero_raise():
    with pytest.raises(ZeroDivisionError):
        compute_eval([[Metric("loss", 1.0, 1.0)], [Metric("loss", 2.0, -1.0)]])


@pytest.mark.parametrize("evals", [5, [5], [[object()]]])
def test_malformed_input_raises(evals):
    with pytest.raises((TypeError, AttributeError)):
        compute_eval(evals)


class Acc:
    """A metric value that logs the operators applied to it."""

    def __init__(self, tag, log):
        self.tag, self.log = tag, log

    def __mul__(self, weight):
        self.log.append(("mul", self.tag, weight))
        return Acc(f"{self.tag}*{weight}", self.log)

    def __iadd__(self, other):
        self.log.append(("iadd", self.tag, other.tag))
        self.tag = f"{self.tag}+{other.tag}"
        return self

    def __add__(self, other):
        raise AssertionError("sums are accumulated in place")

    def __truediv__(self, weight):
        self.log.append(("div", self.tag, weight))
        return (self.tag, weight)


def test_accumulation_operators_and_operand_order():
    log = []
    summary = compute_eval([[Metric("m", Acc("a", log), 2.0)], [Metric("m", Acc("b", log), 3.0)]])
    assert log == [("mul", "a", 2.0), ("mul", "b", 3.0), ("iadd", "a*2.0", "b*3.0"),
                   ("div", "a*2.0+b*3.0", 5.0)]
    assert summary == {"m": ("a*2.0+b*3.0", 5.0)}


def test_array_sums_leave_the_records_values_alone():
    np = pytest.importorskip("numpy")
    a, b = np.array([1.0, 2.0]), np.array([3.0, 4.0])
    summary = compute_eval([[Metric("m", a, 1.0)], [Metric("m", b, 1.0)]])
    assert summary["m"].tolist() == [2.0, 3.0]
    assert a.tolist() == [1.0, 2.0] and b.tolist() == [3.0, 4.0]


def test_mismatched_tensors_propagate_instead_of_replacing_earlier_sums():
    torch = pytest.importorskip("torch")
    evals = [[Metric("confusion", torch.ones(2), 1.0)],
             [Metric("confusion", torch.ones(2), 1.0)],
             [Metric("confusion", torch.ones(3), 1.0)]]
    with pytest.raises(RuntimeError, match="size"):
        compute_eval(evals)


class KeyErrorOnce:
    """A value whose first multiplication fails with a KeyError; later ones succeed."""

    def __init__(self):
        self.calls = 0

    def __mul__(self, weight):
        self.calls += 1
        if self.calls == 1:
            raise KeyError("loss")
        return 100.0


def test_a_key_error_from_the_values_own_arithmetic_propagates():
    # The name is already present, so this KeyError is not "first seen": restarting the
    # name would drop the first participant's sums and report 100.0.
    with pytest.raises(KeyError):
        compute_eval([[Metric("loss", 1.0, 1.0)], [Metric("loss", KeyErrorOnce(), 1.0)]])


def test_record_without_value_propagates():
    class Partial:
        name, weight = "loss", 1.0

    with pytest.raises(AttributeError, match="value"):
        compute_eval([[Metric("loss", 1.0)], [Partial()]])
    with pytest.raises(AttributeError, match="value"):
        compute_eval([[Partial()]])


# --- get_eval -----------------------------------------------------------------------


def test_get_eval_fans_out_before_waiting_and_passes_replies_in_order(fake_clients, monkeypatch):
    replies = [[Metric("loss", 1.0, 1.0)], None, [Metric("loss", 4.0, 2.0)]]
    clients, log = fake_clients(*({"evaluate": r} for r in replies))
    seen = []

    def recording_compute_eval(*, evals):  # keyword only: get_eval must pass `evals=`
        seen.append(evals)
        return "summary"

    monkeypatch.setattr(general, "compute_eval", recording_compute_eval)
    assert get_eval(clients) == "summary"
    assert log == [("run", i, "evaluate", (), {}) for i in range(3)] + \
                  [("get", i, "evaluate") for i in range(3)]
    assert seen == [replies] and all(a is b for a, b in zip(seen[0], replies))


def test_get_eval_summarises(fake_clients):
    clients, log = fake_clients({"evaluate": [Metric("loss", 0.5, 3.0)]},
                                {"evaluate": [Metric("loss", 0.25, 1.0), Metric("acc", 0.75)]})
    assert get_eval(clients) == {"loss": 0.4375, "acc": 0.75}
    assert get_eval([]) is None


def test_get_eval_stops_at_the_first_failing_wait(fake_clients):
    clients, log = fake_clients({"evaluate": None}, {}, {"evaluate": None})
    with pytest.raises(KeyError):
        get_eval(clients)
    assert [entry[0] for entry in log] == ["run", "run", "run", "get", "get"]


# --- init_parameters, return_models, finish_clients ---------------------------------


def test_init_parameters_sends_the_keyword_and_does_not_wait(fake_clients):
    (client,), log = fake_clients({"init_parameters": "ready"})
    params = [[1.0, 2.0]]
    result = init_parameters(client, params)
    assert log == [("run", 0, "init_parameters", (), {"parameters": params})]
    assert log[0][4]["parameters"] is params
    assert result.get() == "ready"


def test_return_models_asks_the_first_client_only_and_saves_in_order(fake_clients, monkeypatch):
    models = [Model("m1", "first"), Model("m2", "second")]
    clients, log = fake_clients({"return_models": models}, {}, {})
    saved = []
    monkeypatch.setattr(general, "save_model", saved.append)
    assert return_models(clients) is None
    assert log == [("run", 0, "return_models", (), {}), ("get", 0, "return_models")]
    assert len(saved) == 2 and saved[0] is models[0] and saved[1] is models[1]


def test_return_models_with_no_models(fake_clients, monkeypatch):
    clients, log = fake_clients({"return_models": None})
    monkeypatch.setattr(general, "save_model", lambda m: pytest.fail("nothing to save"))
    assert return_models(clients) is None
    with pytest.raises(IndexError, match="list index out of range"):
        return_models([])
    clients, log = fake_clients({"return_models": 42})
    with pytest.raises(TypeError):
        return_models(clients)


def test_finish_clients_sends_to_all_never_waits_and_holds_results(fake_clients):
    clients, log = fake_clients({}, {}, {})
    live_at_last_run = []
    last_fn = clients[2].call

    def watching_call(name):
        live_at_last_run.append(clients[0].live_results() + clients[1].live_results())
        return last_fn(name)

    clients[2].call = watching_call
    assert finish_clients(clients) is None
    assert log == [("run", i, "finish", (), {}) for i in range(3)]
    assert live_at_last_run == [2]
    assert sum(c.live_results() for c in clients) == 0
    assert finish_clients([]) is None


# --- save_model ---------------------------------------------------------------------


class SelfSaving:
    def __init__(self):
        self.calls = []

    def save(self, *args, **kwargs):
        self.calls.append((args, kwargs))


def test_model_that_saves_itself_gets_the_bare_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = SelfSaving()
    assert save_model(Model(model, "net")) is None
    assert model.calls == [(("net",), {})]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make_name", [lambda tmp: "../victim", lambda tmp: str(tmp / "victim")],
                         ids=["parent", "absolute"])
def test_model_that_saves_itself_is_refused_a_name_outside_the_working_directory(
        tmp_path, monkeypatch, make_name):
    class Writing:
        def __init__(self):
            self.calls = []

        def save(self, name):
            self.calls.append(name)
            with open(name, "w") as f:
                f.write("model")

    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    model, name = Writing(), make_name(tmp_path)
    with pytest.raises(ValueError, match="^refusing to save the model to " + repr(name)
                       + ": it resolves to .*, outside the working directory "):
        save_model(Model(model, name))
    assert model.calls == []
    assert [p.name for p in tmp_path.rglob("*")] == ["work"]


def test_interrupt_during_the_models_own_save_is_not_swallowed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    class Interrupted:
        def save(self, name):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        save_model(Model(Interrupted(), "net"))
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def torch_net(tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.ReLU(), torch.nn.Linear(2, 1))
    assert not hasattr(net, "save")
    return torch, net


def assert_saved(torch, net, path):
    loaded = torch.load(path, weights_only=True)
    expected = net.state_dict()
    assert list(loaded) == list(expected)
    assert all(torch.equal(loaded[k], expected[k]) for k in expected)


def test_fallback_writes_the_state_dict(torch_net, tmp_path):
    torch, net = torch_net
    assert save_model(Model(net, "net")) is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["net.pth"]
    assert_saved(torch, net, tmp_path / "net.pth")


def test_fallback_after_a_failing_save_leaves_no_exception_behind(torch_net, tmp_path):
    torch, net = torch_net
    net.save = lambda name: 1 / 0
    outer = LookupError("being handled by the caller")
    try:
        raise outer
    except LookupError:
        save_model(Model(net, "net"))
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)
    assert_saved(torch, net, tmp_path / "net.pth")


class BrokenSave:
    def save(self, name):
        raise OSError("disk full")


@pytest.mark.parametrize(
    "torch_module, error, text",
    [
        (None, ImportError, "torch"),  # torch cannot be imported
        (types.SimpleNamespace(save=lambda *a: None), AttributeError, "state_dict"),
    ],
    ids=["no-torch", "no-state-dict"],
)
def test_fallback_failure_carries_the_first_failure_as_context(tmp_path, monkeypatch,
                                                               torch_module, error, text):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "torch", torch_module)
    with pytest.raises(error, match=text) as info:
        save_model(Model(BrokenSave(), "net"))
    assert isinstance(info.value.__context__, OSError)
    assert str(info.value.__context__) == "disk full"
    assert sys.exc_info() == (None, None, None)
    assert list(tmp_path.iterdir()) == []


def outside_link(tmp_path):
    (tmp_path / "work" / "link.pth").symlink_to(tmp_path / "victim.pth")
    return "link"


def outside_dir_link(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "work" / "models").symlink_to(tmp_path / "elsewhere", target_is_directory=True)
    return "models/net"


@pytest.mark.parametrize(
    "make_name",
    [
        lambda tmp: "../victim",
        lambda tmp: str(tmp / "victim"),
        lambda tmp: "sub/../../victim",
        outside_link,
        outside_dir_link,
    ],
    ids=["parent", "absolute", "dotdot-inside", "file-symlink", "dir-symlink"],
)
def test_fallback_refuses_paths_outside_the_working_directory(torch_net, tmp_path, monkeypatch,
                                                             make_name):
    torch, net = torch_net
    (tmp_path / "work" / "sub").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "work")
    name = make_name(tmp_path)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    with pytest.raises(ValueError) as info:
        save_model(Model(net, name))
    assert repr(name + ".pth") in str(info.value)
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


def test_fallback_into_a_subfolder(torch_net, tmp_path):
    torch, net = torch_net
    (tmp_path / "models").mkdir()
    save_model(Model(net, "models/net"))
    assert_saved(torch, net, tmp_path / "models" / "net.pth")

    with pytest.raises(RuntimeError, match="missing"):
        save_model(Model(net, "missing/net"))
    assert not (tmp_path / "missing").exists()
