"""Federated averaging of the participants' parameters.

Every function takes the coordinator's clients, one ConnClient per participant, and calls
the participants' served functions "train", "batch_train_start", "batch_train",
"get_params", "update_params" and "evaluate" (docs/rounds.md has the whole protocol).
"""

from typing import Any, List, Optional, Sequence, Tuple

from tandril.host import ConnClient

def get_summed_params(clients: Sequence[ConnClient]) -> Tuple[List[Any], Optional[List[List[Any]]]]:
    """Call "get_params" on each participant in turn, waiting for each reply before the
    next request, and return (weights, sums): for each position i of the lists of Params
    records, the sum of the records' weights and the entry-by-entry sum of params * weight.
    Replies equal to ZellError.BATCH_ENDED are left out; sums is None when every reply was."""

def avg_update_params(params: List[List[Any]], clients: Sequence[ConnClient]) -> None:
    """Call "update_params" with `params` (one positional argument) on each participant in
    turn, waiting for each reply before the next request."""

def avg_step_update(clients: Sequence[ConnClient]) -> bool:
    """Collect the parameters (get_summed_params), average each position and send the means
    to every participant (avg_update_params), also to those that replied BATCH_ENDED.
    Returns False, having sent nothing, when every participant replied BATCH_ENDED.
    Raises ZeroDivisionError, having sent nothing, when a position's weights sum to zero."""

def avg_step(clients: Sequence[ConnClient]) -> None:
    """One whole round: "train" on every participant at the same time, then
    avg_step_update(). Prints nothing."""

def batch_avg_step(clients: Sequence[ConnClient], epoch: int, epochs: int) -> None:
    """One batched epoch: "batch_train_start" on every participant, then passes of
    "batch_train" on every participant and avg_step_update(), until every participant
    replies BATCH_ENDED to "get_params". After each averaged pass it calls get_eval() and,
    when that is not None, prints "Epoch <epoch>/<epochs> Batch:<n>", the summary (pprint)
    and an empty line. `epoch` and `epochs` are only printed."""
