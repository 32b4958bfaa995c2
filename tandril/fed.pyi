"""Federated training: the engine, its strategies (server optimisers) and aggregation rules.

serve(task, listen=... or coordinator=...) runs a participant: any object with
get_weights(), set_weights(weights), fit(config) and evaluate(config). Server(...) is the
coordinator: fit(rounds) sends the global weights to every participant, takes their trained
weights back and lets the strategy compute the next global weights. Weights travel as raw
arrays in a typed format, checked on arrival; nothing on the connections can run code.

A strategy turns the global weights x and the weights y_i that the participants return
after training into the next global weights, in two steps: its aggregation rule
(aggregate=, Mean() by default) combines the updates y_i - x of every float32 and float64
array into one update, and its optimiser applies that update to x. Arrays of other dtypes
(counters, integer buffers) skip both: their next value is the participants' mean weighted
by example counts, rounded to the nearest integer (ties to even).

Weights are lists of arrays in a fixed order: numpy arrays, or CPU torch tensors, read in
place; the arithmetic runs in C++ without the GIL. state_dict() gives numpy arrays and
plain numbers only, so a checkpoint holds no code, and the same inputs in the same
participant order give bit-identical results.
"""

import dataclasses
import os
import socket
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Literal, Mapping, Optional, Protocol, Sequence, Tuple,
                    Union, overload)

import numpy
import numpy.typing

_Scalar = Union[int, float, str, bool]
# A numpy array or a CPU torch tensor.
_ArrayLike = Any
_Address = Union[str, Tuple[str, int]]
_Path = Union[str, "os.PathLike[str]"]

class Task(Protocol):
    """What serve() needs of a task: any object with these four methods."""

    def get_weights(self) -> Sequence[_ArrayLike]:
        """The model's arrays (numpy arrays or CPU torch tensors), always in the same order."""
    def set_weights(self, weights: List[numpy.ndarray]) -> None:
        """Take these weights (numpy arrays of the participant's own, in that order)."""
    def fit(self, config: Dict[str, _Scalar]) -> Tuple[int, Mapping[str, Any]]:
        """Train; return (examples trained on, metrics)."""
    def evaluate(self, config: Dict[str, _Scalar]) -> Tuple[int, Mapping[str, Any]]:
        """Evaluate; return (examples evaluated on, metrics)."""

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

# ---- differential privacy ---------------------------------------------------------------------

# The fit metric under which a participant reports its own record-level epsilon (DP-SGD).
DP_EPSILON_METRIC: str
# The fit config entry that carries the clip norm to participants that clip themselves.
DP_CLIP_KEY: str
# The fit metric under which such a participant reports clip_update()'s result.
DP_UNCLIPPED_METRIC: str

class PrivacyBudgetExceeded(RuntimeError):
    """A round would take the privacy spent past max_epsilon; it was refused before it ran."""

    epsilon: float
    next_epsilon: float
    max_epsilon: float
    delta: float
    rounds: int
    def __init__(self, epsilon: float, next_epsilon: float, max_epsilon: float, delta: float, rounds: int) -> None:
        """epsilon spent so far, epsilon after the refused rounds, the budget, delta, the rounds
        released so far."""

class PrivacyAccountant:
    """Counts the noised rounds and says what privacy they spent: (epsilon, delta) for
    participant-level differential privacy under add-or-remove-one adjacency.

    sampling='poisson': each participant joined each round independently with probability
    sample_rate (amplification by sampling, accounted through dp-accounting: pip install
    'tandril[dp]', Python 3.10+). sampling='other' (a fixed number drawn, round-robin,
    whoever answered): no amplification is claimed, the rounds count as if everyone took part
    (q = 1). method: 'gaussian' (exact composition, q = 1 only, no dependency), 'rdp', 'pld',
    or 'auto' ('gaussian' for q = 1, else 'rdp')."""

    def __init__(
        self,
        noise_multiplier: float,
        delta: float,
        sample_rate: float = 1.0,
        sampling: Literal["poisson", "other"] = "poisson",
        method: Literal["auto", "gaussian", "rdp", "pld"] = "auto",
    ) -> None:
        """Raises ValueError for settings out of range, ImportError naming the extra when
        the method needs dp-accounting and it is missing."""
    @property
    def noise_multiplier(self) -> float:
        """The noise multiplier z of every round."""
    @property
    def delta(self) -> float:
        """The delta at which epsilon is reported."""
    @property
    def sample_rate(self) -> float:
        """The sampling rate as given."""
    @property
    def sampling(self) -> str:
        """'poisson' or 'other'."""
    @property
    def method(self) -> str:
        """'gaussian', 'rdp' or 'pld'."""
    @property
    def rounds(self) -> int:
        """The rounds spent so far."""
    def epsilon(self, rounds: Optional[int] = None) -> float:
        """Epsilon after `rounds` rounds (None: those spent); inf for noise_multiplier 0."""
    def spend(self, rounds: int = 1) -> None:
        """Count `rounds` more noised rounds."""
    def spent(self) -> Tuple[float, float]:
        """(epsilon, delta) after the rounds spent so far."""
    def would_exceed(self, max_epsilon: float, rounds: int = 1) -> bool:
        """Whether `rounds` more rounds would take epsilon past max_epsilon."""
    def check_budget(self, max_epsilon: float, rounds: int = 1) -> None:
        """Raise PrivacyBudgetExceeded when `rounds` more rounds would exceed max_epsilon."""
    def state_dict(self) -> Dict[str, Any]:
        """{'rounds', 'noise_multiplier', 'sample_rate', 'delta'}: numbers only."""
    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Take the rounds of a state of the same settings; ValueError naming the setting
        that differs."""

def record_level_epsilon(metrics: Iterable[Optional[Mapping[str, Any]]], name: str = "dp_epsilon") -> Optional[float]:
    """The largest epsilon that participants report as metrics['dp_epsilon'] (one mapping
    per participant, None for none), or None when none reports one. ValueError naming the
    participant for a value that is not a number >= 0."""

class ClipPolicy:
    """Base class of the clip policies of CentralDP: FixedClip and AdaptiveClip."""

class FixedClip(ClipPolicy):
    """Clip every update to the same L2 norm."""

    def __init__(self, norm: float = 1.0) -> None:
        """Raises ValueError unless norm is finite and > 0."""
    @property
    def norm(self) -> float:
        """The clip norm of every round."""

class AdaptiveClip(ClipPolicy):
    """Adaptive clipping (Andrew et al. 2021): C = C * exp(-lr * (b - target_quantile)) after
    each round, with b the noised fraction of updates that C left unclipped; the updates'
    noise is raised so that updates and count together keep noise_multiplier, which needs
    noise_multiplier < 2 * count_noise (default count_noise: the expected count / 20)."""

    def __init__(
        self, initial: float = 0.1, target_quantile: float = 0.5, lr: float = 0.2, count_noise: Optional[float] = None
    ) -> None:
        """Raises ValueError for settings out of range."""
    @property
    def initial(self) -> float:
        """The clip norm of the first round."""
    @property
    def target_quantile(self) -> float:
        """The fraction of updates to leave unclipped."""
    @property
    def lr(self) -> float:
        """The step of the geometric update."""
    @property
    def count_noise(self) -> Optional[float]:
        """The standard deviation of the noise on the count, or None for the expected count / 20."""

class CentralDP:
    """Participant-level differential privacy (DP-FedAvg): each update y_i - x clipped to the
    clip norm C over all its float arrays, the clipped updates summed with equal weights and
    divided by the expected number of participants m, Gaussian noise of standard deviation
    noise_multiplier * C / m added. The noise is ChaCha20 keyed by `seed` (None: random),
    with the round as nonce, so that a checkpoint resumes bit for bit; the checkpoint holds
    the key, so keep it secret. Give it to a Server as privacy=; clip_on='participant' then
    has each participant's serve() clip its update before it sends it, to the round's clip
    norm, which travels with the fit request (the coordinator clips again, which changes
    nothing for an update that was clipped)."""

    def __init__(
        self,
        noise_multiplier: float = 1.0,
        clip: ClipPolicy = ...,
        delta: float = 1e-5,
        max_epsilon: Optional[float] = None,
        clip_on: Literal["coordinator", "participant"] = "coordinator",
        seed: Optional[int] = None,
        accounting: Literal["auto", "gaussian", "rdp", "pld"] = "auto",
    ) -> None:
        """clip: FixedClip(1.0) by default. Raises ValueError or TypeError for settings out of
        range, naming the setting."""
    @property
    def noise_multiplier(self) -> float:
        """z: the noise's standard deviation over the clip norm."""
    @property
    def clip(self) -> ClipPolicy:
        """The clip policy."""
    @property
    def delta(self) -> float:
        """The delta at which epsilon is reported."""
    @property
    def max_epsilon(self) -> Optional[float]:
        """The privacy budget, or None."""
    @property
    def clip_on(self) -> str:
        """'coordinator' or 'participant'."""
    @property
    def accountant(self) -> PrivacyAccountant:
        """The PrivacyAccountant of this run."""
    @property
    def clip_norm(self) -> float:
        """The clip norm of the next round."""
    @property
    def rounds(self) -> int:
        """The rounds released so far."""
    def set_sampling(self, sample_rate: float, sampling: Literal["poisson", "other"] = "poisson") -> None:
        """Account the rounds at this sampling (see PrivacyAccountant); before the first round."""
    def check_budget(self, rounds: int = 1) -> None:
        """Raise PrivacyBudgetExceeded when `rounds` more rounds would exceed max_epsilon."""
    def update_multiplier(self, expected: float) -> float:
        """The multiplier of the updates' noise for `expected` participants per round;
        ValueError when AdaptiveClip cannot keep noise_multiplier there."""
    def aggregate(
        self,
        weights: Sequence[_ArrayLike],
        results: Iterable[Sequence[_ArrayLike]],
        expected: float,
        unclipped: Optional[Iterable[bool]] = None,
        names: Optional[Iterable[str]] = None,
    ) -> Tuple[List[numpy.ndarray], float]:
        """One private round: (the noised mean update shaped like `weights`, zeros for arrays
        that are not float; the clip norm of the next round). Raises PrivacyBudgetExceeded
        before anything when the round would exceed max_epsilon, ValueError naming the
        participant and array for bad weights."""
    def fit_config(self, config: Optional[Mapping[str, _Scalar]] = None) -> Dict[str, _Scalar]:
        """A copy of `config` with 'dp_clip' added for clip_on='participant'."""
    def spent(self) -> Tuple[float, float]:
        """(epsilon, delta) after the rounds released so far."""
    def state_dict(self) -> Dict[str, Any]:
        """{'rounds', 'clip', 'key' (uint32 array), 'noise_multiplier', 'sample_rate',
        'delta'}: numbers and a numpy array only; secret, as it holds the noise's key."""
    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Resume from state_dict(), bit for bit; ValueError for a state of other settings."""

def clip_update(weights: Iterable[Any], global_weights: Iterable[_ArrayLike], clip: float) -> bool:
    """Clip a participant's update weights - global_weights to an L2 norm of `clip` over all
    float arrays, in place; True when it was within the clip (report it as
    metrics['dp_unclipped'])."""

# Bytes as encode() returns them, or any buffer that holds them.
_Encoded = Union[bytes, bytearray, memoryview]

class Codec:
    """Base class of the update codecs: how an update (the weights a participant trained
    minus the weights it started from) of float32 or float64 values travels.

    encode() turns one array into bytes that name the codec, the dtype, the element count and
    the settings; decode() and decode_add() check all of it, and every scale, norm and index
    inside, before they use any of it, and refuse with ValueError what this codec with these
    settings would not have written. Two ends must use the same settings."""

    def encode(
        self, update: numpy.typing.NDArray[Any], seed: Optional[int] = None, index: Optional[int] = None
    ) -> bytes:
        """Encode one update (a numpy float32 or float64 array, any shape, C-contiguous,
        read in place) and return the bytes.

        seed (0 to 2**64 - 1) keys the random rounding of Int8Block(stochastic=True) and
        QSGD, which require it: the same update and seed give the same bytes on every
        machine. index: which of the model's arrays this is, required by TopK with error
        feedback, which keeps one residual per index. Raises ValueError for NaN or infinity
        in the update, or a value the codec cannot carry."""
    def decode(self, encoded: _Encoded) -> numpy.typing.NDArray[Any]:
        """The update as a new 1-D numpy array of its dtype; ValueError for bytes that this
        codec with these settings would not have written."""
    def decode_add(self, encoded: _Encoded, weight: float, out: numpy.typing.NDArray[Any]) -> None:
        """out += weight * decode(encoded), in place, without a temporary array, each
        element computed in double and rounded once. out: writable, C-contiguous, of the
        update's dtype and element count. ValueError, with out unchanged, for bytes that
        decode() refuses or an out that does not fit."""
    def encoded_size(self, n: int, dtype: numpy.typing.DTypeLike = "float32") -> int:
        """The length of the bytes that encode() returns for n elements of dtype (float32
        or float64)."""

class Float16(Codec):
    """IEEE half precision (to nearest, ties to even): 2 bytes per value, half of float32.
    Exact for values that float16 holds; refuses values beyond +-65504."""

    def __init__(self) -> None:
        """Takes no parameters."""

class BFloat16(Codec):
    """bfloat16 (float32's 8 exponent bits, 7 mantissa bits; to nearest, ties to even):
    2 bytes per value, half of float32, float32's range at about 3 significant digits."""

    def __init__(self) -> None:
        """Takes no parameters."""

class Int8Block(Codec):
    """Blocks of `block` values, each sent as its minimum and step (two values of the
    update's dtype) and one byte q per value: minimum + q * step, step = (max - min) / 255.
    stochastic=True rounds each value up or down at random so that the decoded value's
    expectation is the value (unbiased; encode() needs a seed), else to the nearest step.
    float32 with block=256: 3.88x smaller than float32."""

    def __init__(self, block: int = 256, stochastic: bool = True) -> None:
        """1 <= block <= 2**24."""
    @property
    def block(self) -> int:
        """The values that share a minimum and a step."""
    @property
    def stochastic(self) -> bool:
        """Whether values round at random (unbiased)."""

class QSGD(Codec):
    """QSGD (Alistarh et al. 2017): each bucket of `bucket` values is sent as its L2 norm
    and, per value, a sign and a level l from 0 to levels - 1, the value decoding as
    sign * norm * l / (levels - 1); l is drawn from the two nearest levels so that the
    decoded value's expectation is the value (unbiased; encode() needs a seed). log2(levels)
    + 1 bits per value: levels=16 with bucket=512 is 6.32x smaller than float32."""

    def __init__(self, levels: int = 16, bucket: int = 512) -> None:
        """levels: a power of two from 2 to 128; 1 <= bucket <= 2**32."""
    @property
    def levels(self) -> int:
        """The magnitudes a value can take, zero included."""
    @property
    def bucket(self) -> int:
        """The values that share one norm."""

class TopK(Codec):
    """The k = round(ratio * n) values of largest magnitude (at least one; ties to the
    lower index), sent as indices and values in the update's own dtype, so that ratio=1 is
    lossless; the others decode as zero. ratio=0.01 on float32: 50x smaller than float32
    (66x for arrays of up to 65536 values).

    error_feedback=True (Stich et al. 2018) keeps what is not sent in a residual per array
    (encode(..., index=i)), added to that array's next update before the selection;
    state_dict() and load_state_dict() carry the residuals across a restart."""

    def __init__(self, ratio: float = 0.01, error_feedback: bool = True) -> None:
        """0 < ratio <= 1."""
    @property
    def ratio(self) -> float:
        """The fraction of the values sent."""
    @property
    def error_feedback(self) -> bool:
        """Whether what is not sent is kept for the next update."""
    def state_dict(self) -> Dict[str, numpy.ndarray]:
        """{'residual.INDEX': numpy array, ...}: copies of the residuals ({} without error
        feedback). Plain arrays only: store them with numpy.savez."""
    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Replace the residuals with those of a state_dict() (copied)."""
    def reset(self) -> None:
        """Drop every residual."""

class ParticipantError(RuntimeError):
    """A participant's task raised: the message names the participant, the method (fit,
    evaluate or get_weights) and the participant's exception, which its own standard error
    shows with the traceback."""

@dataclasses.dataclass(frozen=True)
class Participation:
    """Who takes part in a round and when it closes, what a failure does, whether
    participants are admitted again (Server(participation=...)); the default asks every
    participant, waits for all and fails the round at the first failure.

    fraction: the share of the connected participants each round samples (rounded up, at
    least min_participants), seeded by `seed`, never one still busy with an earlier request;
    sampling="poisson": each free participant with probability `fraction`. quorum: a share
    of the sampled (float, rounded up) or a count (int); the round closes once the quorum
    has replied and every sampled one has answered or `grace` seconds have passed; `deadline`
    (seconds) closes it regardless, with TimeoutError naming who did not answer if the
    quorum is short. on_failure: "abort" fails the round naming the participant, "drop"
    goes on without it while the quorum can be met. rejoin: failed participants are asked
    again from the next round on and lost ones admitted when they come back (recognised by
    name), with the current weights."""

    fraction: float = 1.0
    min_participants: int = 1
    quorum: Union[float, int] = 1.0
    deadline: Optional[float] = None
    grace: float = 0.0
    on_failure: Literal["abort", "drop"] = "abort"
    rejoin: bool = True
    seed: int = 0
    sampling: Literal["uniform", "poisson"] = "uniform"

    def __post_init__(self) -> None:
        """Checks every setting: TypeError or ValueError naming the one that is out of range."""

@dataclasses.dataclass(frozen=True)
class RoundRecord:
    """One round of a run (one version of fit_async): its number, how long it took, how many
    participants and examples took part, the example-weighted means of the participants' fit
    metrics (`train`) and evaluation metrics (`evaluation`, empty when the round was not
    evaluated), and the bytes the server sent and received. Who took part, by name:
    sampled, replied, late (not in when the round closed; in fit_async, dropped as too
    stale), failed (dropped), rejoined (admitted again since the previous round); the median
    and longest time from request to reply of those who replied; in fit_async, the
    staleness of each applied update. `epsilon`: the participant-level epsilon spent after
    this round in a run with privacy= (else None); `record_epsilon`: the largest record-level
    epsilon that a participant reported as metrics['dp_epsilon'] (else None)."""

    round: int
    seconds: float
    participants: int
    examples: int
    train: Dict[str, float]
    evaluation: Dict[str, float]
    bytes_sent: int
    bytes_received: int
    sampled: Tuple[str, ...] = ()
    replied: Tuple[str, ...] = ()
    late: Tuple[str, ...] = ()
    failed: Tuple[str, ...] = ()
    rejoined: Tuple[str, ...] = ()
    fit_p50: float = 0.0
    fit_max: float = 0.0
    staleness: Tuple[int, ...] = ()
    epsilon: Optional[float] = None
    record_epsilon: Optional[float] = None

    @classmethod
    def from_dict(cls, record: Dict[str, Any]) -> RoundRecord:
        """The record of dataclasses.asdict(); lists (as JSON gives them) become tuples."""

class History(Sequence[RoundRecord]):
    """The records of a run's rounds, oldest first (Server.fit() returns it)."""

    def __init__(self, records: Sequence[RoundRecord] = ()) -> None:
        """A history of these records."""
    @overload
    def __getitem__(self, index: int) -> RoundRecord:
        """The record at `index`."""
    @overload
    def __getitem__(self, index: slice) -> History:
        """The records in `index`, as a History."""
    def __len__(self) -> int:
        """The number of rounds."""
    def __iter__(self) -> Iterator[RoundRecord]:
        """The records, oldest first."""
    def append(self, record: RoundRecord) -> None:
        """Add the record of the next round."""
    def metric(self, name: str, evaluation: bool = True) -> List[float]:
        """The values of one metric, oldest first, from the rounds that have it: of the
        evaluation metrics, or of the train metrics with evaluation=False."""
    def to_records(self) -> List[Dict[str, Any]]:
        """The records as plain dicts (for state_dict() and checkpoints)."""
    @classmethod
    def from_records(cls, records: Sequence[Dict[str, Any]]) -> History:
        """The history of to_records()."""
    def to_csv(self, path: _Path) -> None:
        """One row per round: round, seconds, participants, examples, bytes, who took part,
        epsilon and record_epsilon (empty without), then train_NAME and eval_NAME for each
        metric."""

class Server:
    """The coordinator of a federated training run over serve() participants.

    participants: "host:port" strings or (host, port) pairs to dial, each retried for up to
    `wait` seconds; or listen=(host, port) (or a listening socket), and the server waits up
    to `wait` seconds for min_participants to dial in (named ones are ordered by name).
    strategy: FedAvg() unless given; initial: the initial weights, else the first
    participant's get_weights(); config: a dict, or a function of the round number giving
    one, sent with each fit and evaluate (with 'round' added); participation: sampling,
    quorum, deadline, failures and rejoining (Participation() unless given); privacy: a
    CentralDP through which every round's updates go (clipped, averaged over the expected
    number of participants, noised) before the strategy's optimiser, which must then combine
    with Mean() and not be Scaffold; Poisson sampling is accounted with amplification (pip
    install 'tandril[dp]'), any other sampling as if everyone took part. uplink: a codec for
    each participant's update (its weights after fit() minus those it started from);
    downlink: a codec for the change of the global weights since the version each participant
    holds (participants keep the last global weights they had; one that has none gets them
    whole); a codec that cannot work with the strategy (TopK with Median(), TrimmedMean() or
    Krum(), say) raises ValueError before anything connects. close(), or leaving a `with`
    block, tells every participant that the run is finished."""

    def __init__(
        self,
        participants: Iterable[_Address] = (),
        *,
        listen: Union[_Address, socket.socket, None] = None,
        min_participants: Optional[int] = None,
        wait: float = 30.0,
        strategy: Optional[Strategy] = None,
        initial: Optional[Sequence[_ArrayLike]] = None,
        config: Union[Mapping[str, _Scalar], Callable[[int], Mapping[str, _Scalar]], None] = None,
        seed: int = 0,
        participation: Optional[Participation] = None,
        privacy: Optional[CentralDP] = None,
        uplink: Optional[Codec] = None,
        downlink: Optional[Codec] = None,
    ) -> None:
        """Connect to the participants and get the initial weights. Settings that privacy=
        or the codecs cannot work with raise before anything connects."""
    def fit(
        self,
        rounds: int,
        *,
        evaluate_every: Optional[int] = 1,
        progress: Optional[bool] = None,
        log_dir: Optional[_Path] = None,
        checkpoint: Optional[_Path] = None,
    ) -> History:
        """Train for `rounds` more rounds (numbered on from the last) and return the run's
        History. Each round asks the participants that the Participation samples and closes
        by its quorum, grace and deadline; late replies are discarded. evaluate_every:
        evaluate every that many rounds by round number (0 or None: never); progress: a tqdm
        bar (None: when standard error is a terminal); log_dir: history.csv and
        learning_curve.png; checkpoint: the whole state after every round, atomically, as
        checkpoint.npz. A failed round raises naming the participant (ParticipantError,
        ValueError for bad weights, ConnectionError; TimeoutError when the quorum misses the
        deadline) and leaves the weights of the last complete round. With privacy=, a round
        that would take epsilon past max_epsilon raises PrivacyBudgetExceeded before it
        starts; the rounds done stay."""
    def fit_async(
        self,
        updates: int,
        *,
        buffer_size: int = 10,
        concurrency: Optional[int] = None,
        staleness: Union[Literal["sqrt", "constant"], Callable[[int], float]] = "sqrt",
        max_staleness: Optional[int] = None,
        progress: Optional[bool] = None,
        log_dir: Optional[_Path] = None,
        checkpoint: Optional[_Path] = None,
    ) -> History:
        """Train asynchronously (FedBuff) until `updates` updates are in; one record per
        version. `concurrency` participants (None: all) train at once; an update s versions
        old enters the buffer weighted by 1/sqrt(1 + s) ('constant': 1, or a function of s),
        or is dropped beyond max_staleness; every `buffer_size` updates the strategy makes the
        next version, combining them as a round does, each scaled by its weight. The
        participant that replied gets the newest weights at once. ValueError with privacy=:
        staleness weights are outside the noise's calibration."""
    def evaluate(self) -> Dict[str, float]:
        """Evaluate the current weights on every free participant: metrics averaged weighted
        by example counts."""
    @property
    def weights(self) -> List[numpy.ndarray]:
        """Copies of the current global weights."""
    @property
    def round(self) -> int:
        """The last complete round (0 before the first)."""
    @property
    def participants(self) -> List[str]:
        """The participants' names (their own, else their addresses), in round order."""
    @property
    def strategy(self) -> Strategy:
        """The strategy."""
    @property
    def history(self) -> History:
        """The run's History."""
    @property
    def participation(self) -> Participation:
        """The Participation."""
    @property
    def privacy(self) -> Optional[CentralDP]:
        """The CentralDP given as privacy=, or None."""
    @property
    def uplink(self) -> Optional[Codec]:
        """The codec given as uplink=, or None."""
    @property
    def downlink(self) -> Optional[Codec]:
        """The codec given as downlink=, or None."""
    def privacy_spent(self) -> Tuple[float, float]:
        """(epsilon, delta) that the rounds so far have spent; RuntimeError without privacy=."""
    def state_dict(self) -> Dict[str, Any]:
        """{'round', 'seed', 'weights', 'strategy', 'history', 'sampler'} and, with privacy=,
        'privacy' (CentralDP.state_dict(), which holds the noise's key: keep it secret), with
        downlink=, 'downlink' and 'downlink_version' (the weights participants hold, and
        their version): arrays, numbers and strings."""
    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Restore a state from state_dict() or load_checkpoint(); fit() goes on from its
        round."""
    def export(self, path: _Path, names: Optional[Sequence[str]] = None) -> str:
        """Write the global weights as safetensors (a .safetensors path) or .npz, with one key
        per array (names, else '0', '1', ...); returns the path."""
    def close(self) -> None:
        """Tell every participant that the run is finished, then close the connections."""
    def __enter__(self) -> Server:
        """The server itself."""
    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> bool:
        """close()."""

def serve(
    task: Task,
    *,
    listen: Union[_Address, socket.socket, None] = None,
    coordinator: Optional[_Address] = None,
    name: Optional[str] = None,
    retry_for: float = 30.0,
) -> None:
    """Serve `task` (get_weights, set_weights, fit, evaluate) to a Server until it finishes
    the run. Exactly one of listen=(host, port), for the server to dial in, and
    coordinator=(host, port), to dial it (retrying for `retry_for` seconds). Returns when the
    server finishes the run. When the coordinator is lost first, raises ConnectionError; or,
    when the server admits participants again (Participation(rejoin=True)), waits up to
    `retry_for` seconds for it to come back (dialling it again, or listening), and goes on."""

def scaffold_correction(
    parameters: Iterable[Any], lr: float, gradients: Optional[Iterable[numpy.typing.NDArray[Any]]] = None
) -> None:
    """Add SCAFFOLD's correction c - c_i to each gradient, in place, once per local step:
    torch, between loss.backward() and optimizer.step():
    tandril.fed.scaffold_correction(model.parameters(), lr). Does nothing outside a Scaffold
    round's fit()."""

def load_checkpoint(path: _Path) -> Dict[str, Any]:
    """Read a checkpoint that Server.fit(checkpoint=...) wrote (the folder or its
    checkpoint.npz) as a state for Server.load_state_dict()."""
