"""Faster pickling of torch tensors for remote calls, for processes that ask for it.

torch pickles a tensor through ``torch.save`` into a nested buffer: one more copy each way,
in memory that is made fresh every time. After :func:`send_as_arrays`, cloudpickle sends a
plain CPU tensor as the numpy array over its memory and rebuilds it with
``torch.from_numpy``: the same dtype, shape and values, one copy fewer on each end. It
changes cloudpickle's output for every user of cloudpickle in this process, which is why
it is not on by default. Only tensors of exactly ``torch.Tensor`` that live on the CPU, are
contiguous and strided, need no gradient and have a numpy dtype take this path; others
(parameters, views with gaps, bfloat16, CUDA tensors, ...) pickle as torch does.

The receiving process needs numpy and torch, as it does for tensors pickled by torch.
"""
import pickle

import cloudpickle

__all__ = ["send_as_arrays"]

_NUMPY_DTYPES = frozenset([
    "float64", "float32", "float16", "int64", "int32", "int16", "int8", "uint8", "bool",
    "complex64", "complex128",
])


def _reduce_tensor(tensor):
    import torch

    if (tensor.device.type == "cpu" and tensor.layout == torch.strided and not tensor.requires_grad
            and tensor.is_contiguous() and not tensor.is_conj() and not tensor.is_neg()
            and str(tensor.dtype).replace("torch.", "") in _NUMPY_DTYPES):
        return torch.from_numpy, (tensor.numpy(),)
    return tensor.__reduce_ex__(pickle.HIGHEST_PROTOCOL)


def send_as_arrays(enabled: bool = True) -> None:
    """Pickle plain CPU tensors as numpy arrays in this process (``enabled``), or as torch
    does (``enabled=False``). Both ends decode either form; only the sender needs this."""
    import torch

    table = cloudpickle.CloudPickler.dispatch_table
    if enabled:
        table[torch.Tensor] = _reduce_tensor
    elif table.get(torch.Tensor) is _reduce_tensor:
        del table[torch.Tensor]
