"""Entry-by-entry arithmetic on lists of parameters or gradients, as the rounds average
them. Entries may be anything with `+`, `*` and `/`: tensors, arrays, numbers."""

from typing import Any, Iterable, List

def add_gradient_weighted(grad1: Iterable[Any], grad2: Iterable[Any], w2: Any) -> List[Any]:
    """Return a new list [a + b * w2 for a, b in zip(grad1, grad2)]; it is as long as the
    shorter input."""

def divide_gradients(gradients: Iterable[Any], divider: Any) -> List[Any]:
    """Return a new list [g / divider for g in gradients]."""

def multiply_gradients(gradients: Iterable[Any], factor: Any) -> List[Any]:
    """Return a new list [g * factor for g in gradients]."""
