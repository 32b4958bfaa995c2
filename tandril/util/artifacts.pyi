"""The records that participants return to the coordinator.

Records travel by reference to their class, so a participant and its coordinator both
import them from here.
"""

from typing import Any, ClassVar, List

class ZellError:
    """Replies with a meaning of their own."""

    BATCH_ENDED: ClassVar[str]
    """What "get_params" or "get_gradients" returns, instead of a list of records, when this
    participant has no batch left in the epoch: it contributes nothing to this pass. The
    batched epoch ends when every participant returns it. Compared by value."""

class Metric:
    """One evaluation result, from the served function "evaluate".

    The coordinator averages the values of each name over every participant's records,
    weighted by `weight` (e.g. the number of test samples): sum(value * weight) /
    sum(weight). `value` needs `*` and `+` with its like and `/` by the summed weights.
    """

    name: str
    value: Any
    weight: float
    def __init__(self, name: str, value: Any, weight: float = 1.0) -> None:
        """Keep the three fields as given."""

class Params:
    """One list of parameters, from the served function "get_params".

    A participant returns a list of these; the coordinator averages record i of every
    participant with record i of the others, entry by entry, weighted by `weight` (e.g.
    the number of training samples). Entries may be anything with `+`, `*` and `/`:
    tensors, arrays, floats.
    """

    params: List[Any]
    weight: float
    def __init__(self, params: List[Any], weight: float = 1.0) -> None:
        """Keep the two fields as given."""

class Gradients:
    """One list of gradients, from the served function "get_gradients"; averaged as
    Params are."""

    gradients: List[Any]
    weight: float
    def __init__(self, gradients: List[Any], weight: float = 1.0) -> None:
        """Keep the two fields as given."""

class Model:
    """A model for the coordinator to store, from the served function "return_models".

    tandril.util.general.save_model() stores it under `name` in the coordinator's working
    directory: with the model's own `save(name)` when it has one that works, otherwise as
    torch.save(model.state_dict(), name + ".pth").
    """

    model: Any
    name: str
    def __init__(self, model: Any, name: str) -> None:
        """Keep the two fields as given."""
