import subprocess
import sys

import cloudpickle
import pytest

from tandril.util import artifacts
from tandril.util.artifacts import Gradients, Metric, Model, Params, ZellError


def test_module_defines_the_records_in_order():
    own = [n for n in vars(artifacts) if not n.startswith("__")]
    assert own == ["ZellError", "Metric", "Params", "Gradients", "Model"]
    for cls in (ZellError, Metric, Params, Gradients, Model):
        assert cls.__bases__ == (object,)
        assert type(cls) is type
        assert cls.__module__ == "tandril.util.artifacts"


@pytest.mark.parametrize(
    "make",
    [lambda: Metric("loss", 0.5), lambda: Params([1.0]), lambda: Gradients([1.0])],
    ids=["Metric", "Params", "Gradients"],
)
def test_default_weight_is_the_float_one(make):
    record = make()
    assert type(record.weight) is float and record.weight == 1.0


def test_records_keep_exactly_what_they_are_given():
    entries = [1.0, 2.0]
    p = Params(entries, 3)
    assert p.params is entries
    assert type(p.weight) is int and p.weight == 3
    entries.append(5.0)
    assert p.params == [1.0, 2.0, 5.0]

    value, model = object(), object()
    m = Metric("acc", value, 2)
    assert (m.name, m.value, m.weight) == ("acc", value, 2) and m.value is value
    g = Gradients(entries, weight=0.5)
    assert g.gradients is entries and g.weight == 0.5
    md = Model(model, "net")
    assert md.model is model and md.name == "net"


def test_keywords_in_any_order():
    value = [0.25]
    m = Metric(weight=4.0, value=value, name="loss")
    assert m.name == "loss" and m.value is value and m.weight == 4.0
    assert list(vars(m)) == ["name", "value", "weight"]
    md = Model(name="net", model="obj")
    assert (md.model, md.name) == ("obj", "net")


def test_missing_name_fails_like_a_python_constructor():
    # The interpreter's own text for a top-level class with the same signature.
    namespace = {}
    exec("class Model:\n    def __init__(self, model, name: str) -> None:\n        pass", namespace)
    with pytest.raises(TypeError) as expected:
        namespace["Model"](object())
    with pytest.raises(TypeError) as got:
        artifacts.Model(object())
    assert str(got.value) == str(expected.value)
    assert "'name'" in str(got.value)


def test_records_compare_and_hash_by_identity_and_take_new_attributes():
    a, b = Metric("loss", 1.0), Metric("loss", 1.0)
    assert a != b and not (a == b)
    assert a == a
    assert hash(a) == object.__hash__(a) and hash(a) != hash(b)
    assert len({a, b}) == 2
    a.extra = "kept"
    assert a.extra == "kept"


def test_signatures():
    import inspect

    assert str(inspect.signature(Metric)) == "(name: str, value, weight: float = 1.0) -> None"
    assert str(inspect.signature(Params)) == "(params, weight: float = 1.0) -> None"
    assert str(inspect.signature(Gradients)) == "(gradients, weight: float = 1.0) -> None"
    assert str(inspect.signature(Model)) == "(model, name: str) -> None"


def test_zell_error_is_only_a_namespace():
    assert ZellError.BATCH_ENDED == "BATCHENDEDBATCHENDED"
    assert type(ZellError.BATCH_ENDED) is str
    assert not issubclass(ZellError, BaseException)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        raise ZellError


LOAD_IN_CHILD = r"""
import sys, cloudpickle
import tandril.util.artifacts as a
records = cloudpickle.loads(sys.stdin.buffer.read())
for r in records:
    print(type(r) is getattr(a, type(r).__name__), type(r).__name__, sorted(vars(r).items()))
"""


def test_records_travel_to_another_process_by_reference():
    records = [
        Metric("loss", 0.5, 3.0),
        Params([1.0, 2.0], 2),
        Gradients([0.5]),
        Model({"w": 1}, "net"),
    ]
    records[0].extra = "x"
    payload = cloudpickle.dumps(records)
    # By reference: the module path and class name are in the bytes, not the class body.
    assert b"tandril.util.artifacts" in payload and b"__init__" not in payload
    out = subprocess.run(
        [sys.executable, "-c", LOAD_IN_CHILD],
        input=payload,
        capture_output=True,
        timeout=60,
        check=True,
    ).stdout.decode().splitlines()
    assert out == [
        "True Metric [('extra', 'x'), ('name', 'loss'), ('value', 0.5), ('weight', 3.0)]",
        "True Params [('params', [1.0, 2.0]), ('weight', 2)]",
        "True Gradients [('gradients', [0.5]), ('weight', 1.0)]",
        "True Model [('model', {'w': 1}), ('name', 'net')]",
    ]
