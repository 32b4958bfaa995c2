import math
import random
import struct

import pytest

from tandril.util import calculations
from tandril.util.calculations import add_gradient_weighted, divide_gradients, multiply_gradients


def add_ref(g1, g2, w):
    return [a + b * w for a, b in zip(g1, g2)]


def div_ref(g, d):
    return [x / d for x in g]


def mul_ref(g, f):
    return [x * f for x in g]


def bits(values):
    """Exact identity of float results, NaN payload and signed zero included."""
    return [struct.pack("<d", v) if type(v) is float else (type(v), v) for v in values]


def test_module_shape():
    import inspect

    own = [n for n in vars(calculations) if not n.startswith("__")]
    assert own == ["add_gradient_weighted", "divide_gradients", "multiply_gradients"]
    assert str(inspect.signature(add_gradient_weighted)) == "(grad1, grad2, w2)"
    assert str(inspect.signature(divide_gradients)) == "(gradients, divider)"
    assert str(inspect.signature(multiply_gradients)) == "(gradients, factor)"
    assert calculations.__doc__ is None and add_gradient_weighted.__doc__ is None


@pytest.mark.parametrize(
    "g1, g2, w",
    [
        ([], [], 2.0),
        ([1.0, 2.0, 3.0], [0.5, 0.25, 0.125], 3.0),
        ([1, 2, 3], [4, 5, 6], 2),  # ints stay ints
        ([1, 2.5], [3.5, 4], 0.1),  # mixed int and float
        ([1.0, 2.0, 3.0], [10.0], 1.0),  # shorter second input
        ([1.0], [10.0, 20.0, 30.0], 1.0),  # shorter first input
        ([1.0, -2.0], [7.0, 8.0], 0),  # zero weight
        ((1.0, 2.0), (3.0, 4.0), 0.5),  # tuples
        ([0.1, 0.2], [0.3, 0.7], 1 / 3),
    ],
)
def test_add_gradient_weighted_matches_the_interpreter(g1, g2, w):
    before = (list(g1), list(g2))
    got = add_gradient_weighted(g1, g2, w)
    assert type(got) is list
    assert bits(got) == bits(add_ref(g1, g2, w))
    assert (list(g1), list(g2)) == before


@pytest.mark.parametrize(
    "g, x",
    [
        ([], 2.0),
        ([3, 1], 2),  # true division of ints
        ([1.0, 2.0, 3.0], 3.0),
        ([1.0, 2.0], 3),  # float entry, int operand
        ((5, 2.5), 0.5),
        ([1e308, -1e308], 1e-308),  # overflow to inf, not an error
    ],
)
def test_divide_and_multiply_match_the_interpreter(g, x):
    assert bits(divide_gradients(g, x)) == bits(div_ref(g, x))
    assert bits(multiply_gradients(g, x)) == bits(mul_ref(g, x))
    assert divide_gradients([3], 2) == [1.5]


def awkward_floats(n, seed):
    rng = random.Random(seed)
    special = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072014e-308,
               1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0, 0.1, 1 / 3]
    values = list(special)
    while len(values) < n:
        kind = rng.random()
        if kind < 0.5:
            values.append(rng.uniform(-1e3, 1e3))
        elif kind < 0.8:
            values.append(math.ldexp(rng.random() - 0.5, rng.randint(-1074, 1023)))
        else:
            values.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
    rng.shuffle(values)
    return values


def test_float_results_are_bit_identical_to_the_interpreter():
    g1, g2 = awkward_floats(3000, 1), awkward_floats(3000, 2)
    for w in awkward_floats(40, 3):
        assert bits(add_gradient_weighted(g1, g2, w)) == bits(add_ref(g1, g2, w))
        assert bits(multiply_gradients(g1, w)) == bits(mul_ref(g1, w))
        if w != 0.0:
            assert bits(divide_gradients(g1, w)) == bits(div_ref(g1, w))


def interpreter_error(fn):
    try:
        fn()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("expected an error")


@pytest.mark.parametrize(
    "call, reference",
    [
        (lambda: divide_gradients([1.0], 0.0), lambda: div_ref([1.0], 0.0)),
        (lambda: divide_gradients([1.0], -0.0), lambda: div_ref([1.0], -0.0)),
        (lambda: divide_gradients([1.0], 0), lambda: div_ref([1.0], 0)),
        (lambda: divide_gradients([1], 0), lambda: div_ref([1], 0)),
        (lambda: divide_gradients([1], 0.0), lambda: div_ref([1], 0.0)),
        (lambda: divide_gradients(5, 2.0), lambda: div_ref(5, 2.0)),
        (lambda: add_gradient_weighted([1.0], 7, 1.0), lambda: add_ref([1.0], 7, 1.0)),
        (lambda: add_gradient_weighted(None, [1.0], 1.0), lambda: add_ref(None, [1.0], 1.0)),
        (lambda: multiply_gradients(["a"], 1.5), lambda: mul_ref(["a"], 1.5)),
        (lambda: add_gradient_weighted([1.0], ["a"], 1.0), lambda: add_ref([1.0], ["a"], 1.0)),
        (lambda: add_gradient_weighted(["a"], [1.0], 1.0), lambda: add_ref(["a"], [1.0], 1.0)),
    ],
)
def test_errors_are_the_interpreters(call, reference):
    assert interpreter_error(call) == interpreter_error(reference)


def test_error_midway_gives_no_partial_list():
    def entries():
        yield 1.0
        yield 2.0
        raise LookupError("source broke")

    with pytest.raises(LookupError, match="source broke"):
        multiply_gradients(entries(), 2.0)
    with pytest.raises(ZeroDivisionError):
        divide_gradients([1.0, 2.0, 3], 0.0)


class Logged:
    """An entry that logs which of its operator methods runs, with which operand."""

    def __init__(self, tag, log):
        self.tag, self.log = tag, log

    def _op(self, op, other):
        self.log.append((op, self.tag, getattr(other, "tag", other)))
        return Logged(f"{op}({self.tag},{getattr(other, 'tag', other)})", self.log)

    def __add__(self, other):
        return self._op("add", other)

    def __radd__(self, other):
        return self._op("radd", other)

    def __mul__(self, other):
        return self._op("mul", other)

    def __rmul__(self, other):
        return self._op("rmul", other)

    def __truediv__(self, other):
        return self._op("truediv", other)

    def __iadd__(self, other):
        raise AssertionError("in-place add must not be used")

    __imul__ = __itruediv__ = __iadd__


def test_operand_order_and_no_in_place_operators():
    log = []
    a = [Logged("a0", log), Logged("a1", log)]
    b = [Logged("b0", log), Logged("b1", log)]
    out = add_gradient_weighted(a, b, Logged("w", log))
    assert log == [
        ("mul", "b0", "w"), ("add", "a0", "mul(b0,w)"),
        ("mul", "b1", "w"), ("add", "a1", "mul(b1,w)"),
    ]
    assert [o.tag for o in out] == ["add(a0,mul(b0,w))", "add(a1,mul(b1,w))"]

    log.clear()
    divide_gradients(a, 4)
    multiply_gradients(a, 2)
    assert log == [("truediv", "a0", 4), ("truediv", "a1", 4), ("mul", "a0", 2), ("mul", "a1", 2)]


class Tracked(float):
    """A float subclass with its own operators, which the interpreter must still call."""

    def __add__(self, other):
        return ("add", float(self), other)

    def __radd__(self, other):
        return ("radd", float(self), other)

    def __mul__(self, other):
        return ("mul", float(self), other)

    def __rmul__(self, other):
        return ("rmul", float(self), other)

    def __truediv__(self, other):
        return ("div", float(self), other)


@pytest.mark.parametrize(
    "fn, ref, args",
    [
        (multiply_gradients, mul_ref, ([Tracked(2.0)], 3.0)),
        (multiply_gradients, mul_ref, ([2.0], Tracked(3.0))),
        (divide_gradients, div_ref, ([Tracked(2.0)], 0.0)),
        (add_gradient_weighted, add_ref, ([Tracked(1.0)], [2.0], 1.0)),
    ],
)
def test_float_subclasses_keep_their_own_operators(fn, ref, args):
    got = fn(*args)
    assert got == ref(*args)
    assert isinstance(got[0], tuple)


def test_zip_takes_from_the_first_input_before_the_second():
    first, second = iter([1.0, 2.0, 3.0]), iter([10.0])
    assert add_gradient_weighted(first, second, 1.0) == [11.0]
    assert list(first) == [3.0]  # the second entry was taken before the second input ran out

    first, second = iter([1.0]), iter([10.0, 20.0, 30.0])
    assert add_gradient_weighted(first, second, 1.0) == [11.0]
    assert list(second) == [20.0, 30.0]


def test_iterables_in_new_list_out_and_keywords():
    src = [1.0, 2.0]
    out = multiply_gradients(src, 1)
    assert out == src and out is not src
    assert divide_gradients(gradients=(x for x in [2, 4]), divider=2) == [1.0, 2.0]
    assert add_gradient_weighted(w2=2.0, grad2=range(3), grad1={5: 0, 7: 0}) == [5.0, 9.0]
    assert multiply_gradients(factor=3, gradients=[1]) == [3]


def test_numpy_entries_are_new_arrays_and_inputs_unchanged():
    np = pytest.importorskip("numpy")
    g1 = [np.array([1.0, 2.0]), np.array([3.0])]
    g2 = [np.array([10.0, 20.0]), np.array([30.0])]
    copies = [x.copy() for x in g1 + g2]
    summed = add_gradient_weighted(g1, g2, 0.5)
    scaled = multiply_gradients(g1, 2.0)
    halved = divide_gradients(g1, 2)
    for got, want in [(summed, [[6.0, 12.0], [18.0]]), (scaled, [[2.0, 4.0], [6.0]]),
                      (halved, [[0.5, 1.0], [1.5]])]:
        assert [x.tolist() for x in got] == want
        assert all(x is not y for x, y in zip(got, g1))
    assert all((x == c).all() for x, c in zip(g1 + g2, copies))


def test_torch_entries():
    torch = pytest.importorskip("torch")
    g1 = [torch.ones(2, 2), torch.zeros(3)]
    g2 = [torch.full((2, 2), 4.0), torch.arange(3.0)]
    summed = add_gradient_weighted(g1, g2, 0.25)
    assert torch.equal(summed[0], torch.full((2, 2), 2.0))
    assert torch.equal(summed[1], torch.tensor([0.0, 0.25, 0.5]))
    assert torch.equal(g1[0], torch.ones(2, 2)) and torch.equal(g1[1], torch.zeros(3))
    assert torch.equal(divide_gradients(g2, 4)[0], torch.ones(2, 2))
    with pytest.raises(RuntimeError):
        add_gradient_weighted([torch.ones(2)], [torch.ones(3)], 1.0)
