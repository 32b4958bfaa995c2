"""The compiled functions and classes behave like their pure-Python equivalents."""
import inspect
import pickle
import sys

import pytest

from tandril.util import artifacts


class Metric:
    """Pure-Python twin of artifacts.Metric, defined the way a user would."""

    def __init__(self, name: str, value, weight: float = 1.0) -> None:
        self.name = name
        self.value = value
        self.weight = weight


def _error_text(cls, args, kwargs):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    # The twin lives in this test module, so its qualified name matches the compiled one.
    return str(info.value)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("loss",), {}),
        (("loss", 1, 2, 3), {}),
        (("loss", 1, 2, 3, 4), {}),
        (("loss",), {"name": "x", "value": 1}),
        (("loss", 1), {"colour": "red"}),
        ((), {"value": 1}),
        ((), {"weight": 1}),
    ],
)
def test_argument_errors_match_the_interpreter(args, kwargs):
    assert _error_text(artifacts.Metric, args, kwargs) == _error_text(Metric, args, kwargs)


def test_signature_annotations_and_defaults_match_a_python_function():
    compiled, plain = artifacts.Metric.__init__, Metric.__init__
    assert str(inspect.signature(compiled)) == str(inspect.signature(plain))
    assert str(inspect.signature(artifacts.Metric)) == str(inspect.signature(Metric))
    assert compiled.__annotations__ == plain.__annotations__
    assert compiled.__defaults__ == plain.__defaults__ == (1.0,)
    assert type(compiled.__defaults__[0]) is float
    assert (compiled.__name__, compiled.__qualname__, compiled.__module__) == (
        "__init__",
        "Metric.__init__",
        "tandril.util.artifacts",
    )
    assert compiled.__doc__ is None
    assert repr(compiled).startswith("<function Metric.__init__ at 0x")


def test_changed_defaults_take_effect_like_a_python_function():
    init = artifacts.Params.__init__
    saved = init.__defaults__
    try:
        init.__defaults__ = (7,)
        assert artifacts.Params([1]).weight == 7
        assert "weight: float = 7" in str(inspect.signature(init))
    finally:
        init.__defaults__ = saved
    assert artifacts.Params([1]).weight == 1.0


def test_functions_bind_as_methods():
    record = artifacts.Params([1.0])
    bound = record.__init__
    assert bound.__self__ is record and bound.__func__ is artifacts.Params.__init__
    bound([2.0], weight=3)
    assert (record.params, record.weight) == ([2.0], 3)
    assert artifacts.Params.__dict__["__init__"].__get__(None, artifacts.Params) is (
        artifacts.Params.__init__
    )


def test_function_type_cannot_be_instantiated_directly():
    with pytest.raises(TypeError):
        type(artifacts.Metric.__init__)()


def test_classes_are_plain_python_classes():
    cls = artifacts.Metric
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "tandril.util.artifacts" and cls.__qualname__ == "Metric"
    record = cls("loss", 0.5)
    assert record.__dict__ == {"name": "loss", "value": 0.5, "weight": 1.0}
    import weakref

    assert weakref.ref(record)() is record
    assert record != cls("loss", 0.5) and hash(record) == object.__hash__(record)
    for name in ("__dict__", "__weakref__", "__init__", "__module__"):
        assert name in cls.__dict__
    copy = pickle.loads(pickle.dumps(record))
    assert type(copy) is cls and copy.__dict__ == record.__dict__


def test_module_has_only_its_own_names():
    own = [n for n in vars(artifacts) if not n.startswith("__")]
    assert own == ["ZellError", "Metric", "Params", "Gradients", "Model"]
    assert artifacts.__doc__ is None and not hasattr(artifacts, "__all__")


@pytest.mark.skipif(sys.version_info < (3, 10), reason="3.9 names functions by __name__")
def test_errors_use_the_qualified_name():
    with pytest.raises(TypeError, match=r"^Model\.__init__\(\) missing 1 required"):
        artifacts.Model(object())


@pytest.mark.parametrize("cls, args", [(artifacts.Metric, ("loss", 0.5)),
                                       (artifacts.Params, ([1.0],)),
                                       (artifacts.Gradients, ([1.0],))])
def test_defaults_replaced_during_the_call_keep_the_value_bound_at_call_time(cls, args):
    init = cls.__init__
    saved = init.__defaults__

    class Replacing(cls):
        # Runs inside the compiled __init__, before it stores the defaulted weight.
        def __setattr__(self, name, value):
            if name != "weight":
                init.__defaults__ = (float("-1"),)
            super().__setattr__(name, value)

    try:
        # The tuple and its float are referenced nowhere else: replacing the defaults
        # frees both unless the call holds on to them.
        init.__defaults__ = (float("2.5"),)
        record = Replacing(*args)
        assert record.weight == 2.5
        assert init.__defaults__ == (-1.0,)
    finally:
        init.__defaults__ = saved


def serve(task, *, listen=None, coordinator=None, name=None, retry_for=30.0):
    """Pure-Python twin of the signature of tandril.fed.serve: keyword-only parameters."""


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2), {}),
    ((), {"listen": 1}),
    ((1,), {"task": 2}),
    ((1,), {"lisen": 2}),
])
def test_keyword_only_parameters_bind_and_fail_like_the_interpreters(args, kwargs):
    import tandril.fed as fed

    assert _error_text(fed.serve, args, kwargs) == _error_text(serve, args, kwargs)
    assert str(inspect.signature(fed.serve)) == str(inspect.signature(serve))
    assert fed.serve.__kwdefaults__ == serve.__kwdefaults__
