"""One-shot commands to participants and the weighted evaluation summary.

Everything runs on the caller's thread; participants work at the same time only where a
request goes to all of them before the first reply is awaited (get_eval, finish_clients).
"""

from typing import Any, Dict, Iterable, List, Optional, Sequence

from tandril.host import ClientResult, ConnClient
from tandril.util.artifacts import Metric, Model

def init_parameters(client: ConnClient, parameters: List[Any]) -> ClientResult:
    """Call the participant's "init_parameters" with the keyword argument
    `parameters=parameters` and return the handle at once, without waiting: call get() on
    it (after sending to every participant) for the participant's reply."""

def save_model(model: Model) -> None:
    """Store `model.model` under `model.name` below the coordinator's working directory.

    A model with a save() method is saved with `model.model.save(model.name)`. Without one,
    or when it raises, `torch.save(model.model.state_dict(), model.name + ".pth")` stores the
    state dict instead (torch must be installed). A name that leads outside the working
    directory (an absolute path, `..`, a symlink leading out) raises ValueError before
    anything is written.
    """

def return_models(clients: Sequence[ConnClient]) -> None:
    """Call "return_models" on the first participant only, wait for its list of Model
    records (or None) and store each with save_model(), in the working directory."""

def finish_clients(clients: Iterable[ConnClient]) -> None:
    """Send "finish" to every participant, without waiting for any reply."""

def compute_eval(evals: Iterable[Optional[Iterable[Metric]]]) -> Optional[Dict[str, Any]]:
    """Summarise the participants' metrics: for every name, the weighted mean
    sum(value * weight) / sum(weight) over all records of that name, in the order the
    names first appear. Replies that are None are skipped; None when no record came."""

def get_eval(clients: Iterable[ConnClient]) -> Optional[Dict[str, Any]]:
    """Call "evaluate" on every participant (all requests first, so they evaluate at the
    same time), wait for each list of Metric records (or None) in turn and return
    compute_eval() of them. Prints nothing."""
