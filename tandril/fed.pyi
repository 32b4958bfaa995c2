"""Federated training strategies: server optimisers and aggregation rules.

A strategy turns the global weights x and the weights y_i that the participants return
after training into the next global weights, in two steps: its aggregation rule
(aggregate=, Mean() by default) combines the updates y_i - x of every float32 and float64
array into one update, and its optimiser applies that update to x. Arrays of other dtypes
(counters, integer buffers) skip both: their next value is the participants' mean weighted
by example counts, rounded to the nearest integer (ties to even).

Weights are lists of arrays in a fixed order: numpy arrays, or CPU torch tensors, read in
place; the arithmetic runs in C++ without the GIL. state_dict() gives numpy arrays and
plain numbers only, so a checkpoint needs no pickle, and the same inputs in the same
participant order give bit-identical results.
"""

from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

import numpy
import numpy.typing

_Scalar = Union[int, float, str, bool]
# A numpy array or a CPU torch tensor.
_ArrayLike = Any

class Rule:
    """Base class of the aggregation rules: how a strategy combines the participants'
    updates y_i - x into one update."""

class Mean(Rule):
    """The mean of the updates weighted by the participants' example counts:
    sum_i n_i (y_i - x) / sum_i n_i."""

    def __init__(self) -> None:
        """The default rule of every strategy."""

class Median(Rule):
    """The coordinate-wise median of the updates (for an even count, the mean of the two
    middle values). Ignores example counts, which a Byzantine participant could inflate."""

    def __init__(self) -> None:
        """Takes no parameters."""

class TrimmedMean(Rule):
    """Coordinate-wise trimmed mean (Yin et al. 2018): drops the floor(beta * n) lowest and
    highest values of every coordinate and averages the rest, ignoring example counts.

    0 <= beta < 0.5. A round with too few participants for one value to be dropped at each
    end raises ValueError saying how many it needs."""

    def __init__(self, beta: float = 0.2) -> None:
        """Raises ValueError for beta outside [0, 0.5)."""
    @property
    def beta(self) -> float:
        """The fraction dropped at each end."""

class Krum(Rule):
    """Krum (Blanchard et al. 2017): the update with the smallest sum of squared distances
    to its n - f - 2 nearest others; with m > 1 the unweighted mean of the m best
    (Multi-Krum). Needs n >= 2f + 3 participants and m <= n - f."""

    def __init__(self, f: int = 1, m: int = 1) -> None:
        """Raises ValueError for f < 0 or m < 1."""
    @property
    def f(self) -> int:
        """The Byzantine participants tolerated."""
    @property
    def m(self) -> int:
        """The best updates averaged."""

class NormBound(Rule):
    """Clips each update to an L2 norm of at most max_norm over all its float arrays
    together, then combines the clipped updates with `inner` (None: Mean())."""

    def __init__(self, max_norm: float, inner: Optional[Rule] = None) -> None:
        """Raises ValueError unless max_norm is finite and > 0."""
    @property
    def max_norm(self) -> float:
        """The largest L2 norm an update keeps."""
    @property
    def inner(self) -> Rule:
        """The rule that combines the clipped updates."""

class Strategy:
    """Base class of the strategies: an aggregation rule and a server optimiser."""

    @property
    def aggregate(self) -> Rule:
        """The aggregation rule."""
    @property
    def lr(self) -> float:
        """The server learning rate."""
    def step(
        self,
        weights: Sequence[_ArrayLike],
        results: Iterable[Sequence[_ArrayLike]],
        examples: Iterable[int],
        names: Optional[Iterable[str]] = None,
    ) -> List[numpy.ndarray]:
        """Return the next global weights, new numpy arrays shaped like `weights`.

        results: one list of arrays per participant, in a fixed order; examples: their
        example counts; names: participant names for error messages. The rule combines the
        updates y_i - x of the float arrays, then the optimiser applies the result. Raises
        ValueError naming the participant and the array when weights differ from the
        model's (count, dtype, shape) or hold NaN or infinity, and when the rule has too
        few participants. The state changes only when the step succeeds."""
    def state_dict(self) -> Dict[str, Any]:
        """{'steps': int, 'NAME.INDEX': numpy array, ...}: copies of the optimiser's arrays
        (m.i and v.i, momentum.i, or control.i for each float array i)."""
    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Replace the state with one from state_dict(); the next step checks that it fits
        the weights."""
    def fit_config(self, config: Optional[Mapping[str, _Scalar]] = None) -> Dict[str, _Scalar]:
        """A copy of `config` with this strategy's entries added (FedProx: 'proximal_mu')."""

class FedAvg(Strategy):
    """Federated averaging with a server learning rate: x + lr * update."""

    def __init__(self, lr: float = 1.0, aggregate: Optional[Rule] = None) -> None:
        """aggregate=None means Mean()."""

class FedAvgM(Strategy):
    """Server momentum in PyTorch SGD's convention on g = -update: m = g in the first step,
    then m = momentum * m + g; x - lr * m."""

    def __init__(self, lr: float = 1.0, momentum: float = 0.9, aggregate: Optional[Rule] = None) -> None:
        """0 <= momentum < 1."""
    @property
    def momentum(self) -> float:
        """The momentum factor."""

class FedAdagrad(Strategy):
    """FedAdagrad (Reddi et al. 2021, Algorithm 2) with momentum beta1: v = v + update**2,
    m and v starting at 0 and tau**2, no bias correction."""

    def __init__(
        self, lr: float = 0.1, beta1: float = 0.0, tau: float = 1e-3, aggregate: Optional[Rule] = None
    ) -> None:
        """0 <= beta1 < 1, tau > 0."""
    @property
    def beta1(self) -> float:
        """The momentum of m."""
    @property
    def tau(self) -> float:
        """The adaptivity: larger is less adaptive."""

class FedAdam(Strategy):
    """FedAdam (Reddi et al. 2021, Algorithm 2): v = beta2 * v + (1 - beta2) * update**2,
    m and v starting at 0 and tau**2, no bias correction."""

    def __init__(
        self,
        lr: float = 0.1,
        beta1: float = 0.9,
        beta2: float = 0.99,
        tau: float = 1e-3,
        aggregate: Optional[Rule] = None,
    ) -> None:
        """0 <= beta1, beta2 < 1, tau > 0."""
    @property
    def beta1(self) -> float:
        """The momentum of m."""
    @property
    def beta2(self) -> float:
        """The decay of v."""
    @property
    def tau(self) -> float:
        """The adaptivity: larger is less adaptive."""

class FedYogi(Strategy):
    """FedYogi (Reddi et al. 2021, Algorithm 2): v = v - (1 - beta2) * update**2 *
    sign(v - update**2), m and v starting at 0 and tau**2, no bias correction."""

    def __init__(
        self,
        lr: float = 0.01,
        beta1: float = 0.9,
        beta2: float = 0.99,
        tau: float = 1e-3,
        aggregate: Optional[Rule] = None,
    ) -> None:
        """0 <= beta1, beta2 < 1, tau > 0."""
    @property
    def beta1(self) -> float:
        """The momentum of m."""
    @property
    def beta2(self) -> float:
        """The decay of v."""
    @property
    def tau(self) -> float:
        """The adaptivity: larger is less adaptive."""

class FedProx(Strategy):
    """FedProx: FedAvg on the server; fit_config() adds 'proximal_mu', and participants add
    mu * (w - w_global) to their gradients with proximal_gradient()."""

    def __init__(self, mu: float, lr: float = 1.0, aggregate: Optional[Rule] = None) -> None:
        """mu >= 0."""
    @property
    def mu(self) -> float:
        """The proximal term's weight, sent as 'proximal_mu'."""

class Scaffold(Strategy):
    """SCAFFOLD, option II: x + lr * rule(y_i - x) and c += sum_i dc_i / total, where dc_i
    is participant i's change of its own control variate."""

    def __init__(self, lr: float = 1.0, aggregate: Optional[Rule] = None) -> None:
        """aggregate=None means Mean()."""
    def step(
        self,
        weights: Sequence[_ArrayLike],
        results: Iterable[Sequence[_ArrayLike]],
        examples: Iterable[int],
        names: Optional[Iterable[str]] = None,
        control_deltas: Optional[Iterable[Sequence[_ArrayLike]]] = None,
        total: Optional[int] = None,
    ) -> List[numpy.ndarray]:
        """As Strategy.step, and c += sum_i control_deltas[i] / total (control_deltas is
        required; total counts all participants, None: as many as sent results)."""
    def control_variate(self, weights: Sequence[_ArrayLike]) -> List[numpy.ndarray]:
        """The server's control variate c shaped like `weights`: zeros before the first
        step and for arrays that are not float."""

def proximal_gradient(
    weights: Iterable[Any],
    global_weights: Iterable[_ArrayLike],
    mu: float,
    gradients: Optional[Iterable[numpy.typing.NDArray[Any]]] = None,
) -> None:
    """Add mu * (w - w_global) to each gradient, in place.

    torch, after loss.backward(): proximal_gradient(model.parameters(), global_weights, mu)
    adds it to each parameter's .grad. numpy: proximal_gradient(weights, global_weights, mu,
    gradients=grads)."""

def set_threads(threads: int) -> None:
    """Let the arithmetic on large arrays use this many threads (1: the calling thread
    only). Results do not depend on it."""

def threads() -> int:
    """How many threads the arithmetic on large arrays may use."""
