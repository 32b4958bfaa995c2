"""Federated averaging of the participants' gradients, which every participant's optimiser
then steps with.

Every function takes the coordinator's clients, one ConnClient per participant, and calls
the participants' served functions "train", "batch_train_start", "batch_train",
"get_gradients", "optimize" and "evaluate" (docs/rounds.md has the whole protocol).
"""

from typing import Any, List, Optional, Sequence, Tuple

from tandril.host import ConnClient

def get_summed_gradients(clients: Sequence[ConnClient]) -> Tuple[List[Any], Optional[List[List[Any]]]]:
    """Call "get_gradients" on each participant in turn, waiting for each reply before the
    next request, and return (weights, sums): for each position i of the lists of Gradients
    records, the sum of the records' weights and the entry-by-entry sum of gradients *
    weight. Replies equal to ZellError.BATCH_ENDED are left out; sums is None when every
    reply was."""

def sgd_optimize(grads: List[List[Any]], clients: Sequence[ConnClient]) -> None:
    """Call "optimize" with `grads` (one positional argument) on each participant in turn,
    waiting for each reply before the next request."""

def sgd_step_update(clients: Sequence[ConnClient]) -> bool:
    """Collect the gradients (get_summed_gradients), average each position and send the
    means to every participant (sgd_optimize), also to those that replied BATCH_ENDED.
    Returns False, having sent nothing, when every participant replied BATCH_ENDED.
    Raises ZeroDivisionError, having sent nothing, when a position's weights sum to zero."""

def sgd_step(clients: Sequence[ConnClient]) -> None:
    """One whole round: "train" on every participant at the same time, then
    sgd_step_update(). Prints nothing."""

def batch_sgd_step(clients: Sequence[ConnClient], epoch: int, epochs: int) -> None:
    """One batched epoch: "batch_train_start" on every participant, then passes of
    "batch_train" on every participant and sgd_step_update(), until every participant
    replies BATCH_ENDED to "get_gradients". After each averaged pass it calls get_eval()
    and, when that is not None, prints "Epoch <epoch>/<epochs> Batch:<n>", the summary
    (pprint) and an empty line. `epoch` and `epochs` are only printed."""
