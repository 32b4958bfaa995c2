"""Federated averaging of the participants' gradients, which every participant's optimiser
then steps with.

The functions are those of tandril.util.meanround, with gradients for parameters: they call
"get_gradients" where meanround calls "get_params" (each reply a list of Gradients records,
or ZellError.BATCH_ENDED) and "optimize" where it calls "update_params" (with the means).
docs/rounds.md has the whole protocol.
"""

from typing import Any, List, Optional, Sequence, Tuple

from tandril.host import ConnClient

def get_summed_gradients(clients: Sequence[ConnClient]) -> Tuple[List[Any], Optional[List[List[Any]]]]:
    """(weights, sums) of every position of the participants' Gradients records, asked for
    one participant at a time, as meanround.get_summed_params() does for parameters."""

def sgd_optimize(grads: List[List[Any]], clients: Sequence[ConnClient]) -> None:
    """Call "optimize" with `grads` (one positional argument) on each participant in turn,
    waiting for each reply before the next request."""

def sgd_step_update(clients: Sequence[ConnClient]) -> bool:
    """Average the gradients and send the means to every participant; False, having sent
    nothing, when every participant replied BATCH_ENDED (meanround.avg_step_update())."""

def sgd_step(clients: Sequence[ConnClient]) -> None:
    """One whole round: "train" on every participant at once, then sgd_step_update()."""

def batch_sgd_step(clients: Sequence[ConnClient], epoch: int, epochs: int) -> None:
    """One batched epoch of gradient averaging, printed as meanround.batch_avg_step() prints
    its epoch: passes of "batch_train" and sgd_step_update() until every participant
    replies BATCH_ENDED to "get_gradients"."""
