"""Faster pickling of torch tensors for remote calls, for processes that ask for it.

After send_as_arrays(), cloudpickle sends a plain CPU tensor (exactly torch.Tensor,
contiguous, strided, no gradient, a numpy dtype) as the numpy array over its memory and
rebuilds it with torch.from_numpy: the same dtype, shape and values, one copy fewer on each
end. It changes cloudpickle's output for every user of cloudpickle in this process, which is
why it is not on by default; other tensors pickle as torch does.
"""

__all__ = ["send_as_arrays"]

def send_as_arrays(enabled: bool = True) -> None:
    """Pickle plain CPU tensors as numpy arrays in this process (`enabled`), or as torch
    does (`enabled=False`). Both ends decode either form; only the sender needs this."""
