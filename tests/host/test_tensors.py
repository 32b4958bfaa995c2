"""Tensors sent as numpy arrays (tandril.tensors), opted into by the sending process."""
import pickle

import cloudpickle
import pytest

from host_helpers import get
from support import under_sanitizer

if under_sanitizer():
    # torch's own thread pool is not built for the sanitizers, which then report its
    # threads; these tests are about pickling, not about the channel's threads.
    pytest.skip("torch under a sanitizer", allow_module_level=True)
torch = pytest.importorskip("torch")
import tandril.tensors  # noqa: E402


@pytest.fixture
def as_arrays():
    tandril.tensors.send_as_arrays()
    yield
    tandril.tensors.send_as_arrays(False)


FAST = {
    "float32": lambda: torch.randn(3, 4),
    "int64": lambda: torch.arange(12).reshape(2, 6),
    "bool": lambda: torch.tensor([True, False]),
    "float16": lambda: torch.ones(5, dtype=torch.float16),
    "scalar": lambda: torch.tensor(2.5),
    "empty": lambda: torch.empty(0, 3),
    # torch pickles a parameter around its data, a plain tensor, which then travels as an array.
    "parameter": lambda: torch.nn.Parameter(torch.ones(2, 2)),
}
AS_TORCH_DOES = {
    "requires-grad": lambda: torch.ones(3, requires_grad=True),
    "strided-view": lambda: torch.arange(10.0)[::2],
    "transposed": lambda: torch.randn(3, 4).t(),
    "bfloat16": lambda: torch.ones(4, dtype=torch.bfloat16),
}


@pytest.mark.parametrize("make", list(FAST.values()) + list(AS_TORCH_DOES.values()),
                         ids=list(FAST) + list(AS_TORCH_DOES))
def test_what_arrives_is_the_tensor_that_was_sent(as_arrays, make):
    tensor = make()
    data = cloudpickle.dumps(tensor)
    fast = b"from_numpy" in data
    assert fast == (make in FAST.values())
    back = pickle.loads(data)
    assert type(back) is type(tensor)
    assert back.dtype == tensor.dtype and back.shape == tensor.shape
    assert back.requires_grad == tensor.requires_grad
    assert torch.equal(back.detach(), tensor.detach())


def test_off_again_pickles_as_torch_does(as_arrays):
    tandril.tensors.send_as_arrays(False)
    assert b"from_numpy" not in cloudpickle.dumps(torch.ones(3))
    assert torch.Tensor not in cloudpickle.CloudPickler.dispatch_table


def test_a_served_function_receives_and_returns_tensors(as_arrays, link):
    link.server.add("scale")(lambda t, factor: t * factor)
    tensor = torch.arange(1_000_000, dtype=torch.float32)
    back = get(link.client.call("scale").run(tensor, 2.0))
    assert torch.equal(back, tensor * 2)
