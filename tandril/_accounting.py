"""Privacy accounting for tandril.fed: how much privacy the noised rounds have spent.

tandril.fed exports what is public here: PrivacyAccountant, PrivacyBudgetExceeded,
record_level_epsilon and DP_EPSILON_METRIC.

With every participant in every round, T releases of a Gaussian mechanism with multiplier z
are exactly mu-GDP with mu = sqrt(T) / z (Dong, Roth and Su 2019), and epsilon comes from
delta(eps) = Phi(-eps/mu + mu/2) - e^eps Phi(-eps/mu - mu/2) by bisection: no dependency.
With Poisson sampling, the sampled Gaussian's Renyi DP (Mironov, Talwar and Zhang 2019) or
its privacy loss distribution come from Google's dp-accounting package, an optional extra
(pip install 'tandril[dp]', Python 3.10 and later).
"""
import importlib
import math
import operator

DP_EPSILON_METRIC = "dp_epsilon"

_SAMPLINGS = ("poisson", "other")
_METHODS = ("auto", "gaussian", "rdp", "pld")


class PrivacyBudgetExceeded(RuntimeError):
    """A round would take the privacy spent past max_epsilon; it was refused before it ran.

    Attributes: epsilon (spent so far), next_epsilon (after the refused rounds), max_epsilon,
    delta, rounds (released so far)."""

    def __init__(self, epsilon, next_epsilon, max_epsilon, delta, rounds):
        self.epsilon = epsilon
        self.next_epsilon = next_epsilon
        self.max_epsilon = max_epsilon
        self.delta = delta
        self.rounds = rounds
        super().__init__(
            f"the privacy budget max_epsilon={max_epsilon!r} (delta={delta!r}) would be exceeded: "
            f"after {rounds} round(s) epsilon is {epsilon:.6g}, and the next round would make it "
            f"{next_epsilon:.6g}. The run stops here; to train on, start a run with a larger "
            f"max_epsilon, more noise, or a smaller sampling rate")


def _log_ndtr(x):
    """log Phi(x), also where Phi(x) underflows."""
    if x > -20.0:
        return math.log(0.5 * math.erfc(-x / math.sqrt(2.0)))
    # Phi(x) = phi(x) / -x * (1 - 1/x^2 + 3/x^4 - 15/x^6 + ...), its terms tiny for x <= -20.
    inverse_square = 1.0 / (x * x)
    series = 1.0 - inverse_square * (1.0 - inverse_square * (3.0 - 15.0 * inverse_square))
    return -0.5 * x * x - math.log(-x) - 0.5 * math.log(2.0 * math.pi) + math.log(series)


def _gaussian_delta(epsilon, mu):
    first = 0.5 * math.erfc((epsilon / mu - mu / 2.0) / math.sqrt(2.0))
    log_second = epsilon + _log_ndtr(-epsilon / mu - mu / 2.0)
    return first - math.exp(log_second) if log_second < 700.0 else -math.inf


def gaussian_epsilon(noise_multiplier, rounds, delta):
    """Epsilon of `rounds` releases of the Gaussian mechanism with this multiplier, composed
    exactly (mu-GDP with mu = sqrt(rounds) / noise_multiplier), at this delta."""
    if rounds == 0:
        return 0.0
    if noise_multiplier == 0:
        return math.inf
    mu = math.sqrt(rounds) / noise_multiplier
    if _gaussian_delta(0.0, mu) <= delta:
        return 0.0
    low, high = 0.0, 1.0
    while _gaussian_delta(high, mu) > delta:
        low, high = high, 2.0 * high
    # delta(eps) falls as eps grows; bisect down to the resolution of a double.
    while high - low > 1e-13 * high:
        middle = 0.5 * (low + high)
        if _gaussian_delta(middle, mu) > delta:
            low = middle
        else:
            high = middle
    return high


def _dp_accounting():
    try:
        # Imported by name: an optional package that type checkers need not know.
        return importlib.import_module("dp_accounting")
    except ImportError as e:
        raise ImportError(
            "RDP and PLD accounting (needed for Poisson sampling, or asked for with method=) "
            "use Google's dp-accounting package, which is not installed: pip install "
            "'tandril[dp]' (it needs Python 3.10 or later). With every participant in every "
            "round, method='gaussian' needs nothing more") from e


def _number(value, name):
    """A real number, also a numpy scalar or 0-d array as numpy.load gives them."""
    if not isinstance(value, (bool, str, bytes)):
        try:
            return float(value)
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{name} must be a number, got {value!r}")


def _rounds(value, name):
    try:
        count = operator.index(value)
    except TypeError:
        count = -1
    if isinstance(value, bool) or count < 0:
        raise ValueError(f"{name} must be an int >= 0, got {value!r}")
    return count


class PrivacyAccountant:
    """Counts the noised rounds and says what privacy they spent: (epsilon, delta) for
    participant-level differential privacy under add-or-remove-one adjacency.

    noise_multiplier: z, the noise's standard deviation over the clip norm (the stated one,
    which adaptive clipping keeps for updates and counts together). delta: the target delta.
    sample_rate and sampling: how participants were chosen for each round.

    - sampling="poisson": every participant joined each round independently with
      probability sample_rate. This is what the amplification by sampling needs, and the
      accounting uses sample_rate (q) through dp-accounting.
    - sampling="other": any other choice (a fixed number drawn at random, a round-robin,
      whoever answered in time). No amplification is claimed: the rounds are accounted as if
      every participant had taken part in every one (q = 1), whatever sample_rate says.

    method: "gaussian" composes exactly (for q = 1 only); "rdp" (Renyi DP, fast and slightly
    pessimistic) and "pld" (privacy loss distributions, tighter, about a second per
    evaluation) use dp-accounting; "auto" is "gaussian" for q = 1 and "rdp" otherwise.
    epsilon() is inf for noise_multiplier 0."""

    def __init__(self, noise_multiplier, delta, sample_rate=1.0, sampling="poisson", method="auto"):
        z = _number(noise_multiplier, "noise_multiplier")
        if not (z >= 0 and math.isfinite(z)):
            raise ValueError(f"noise_multiplier must be a finite number >= 0, got {noise_multiplier!r}")
        d = _number(delta, "delta")
        if not 0 < d < 1:
            raise ValueError(f"delta must be in (0, 1), typically below 1 / the number of participants; got {delta!r}")
        q = _number(sample_rate, "sample_rate")
        if not 0 < q <= 1:
            raise ValueError(f"sample_rate must be in (0, 1], got {sample_rate!r}")
        if sampling not in _SAMPLINGS:
            raise ValueError(f"sampling must be 'poisson' or 'other', got {sampling!r}")
        if method not in _METHODS:
            raise ValueError(f"method must be one of {', '.join(map(repr, _METHODS))}; got {method!r}")
        amplified = q if sampling == "poisson" else 1.0
        if method == "auto":
            method = "gaussian" if amplified == 1.0 else "rdp"
        if method == "gaussian" and amplified != 1.0:
            raise ValueError(
                f"method='gaussian' composes exactly only when every participant takes part in "
                f"every round; with Poisson sampling at rate {q!r} use method='rdp' or 'pld'")
        if method != "gaussian":
            _dp_accounting()
        self._noise_multiplier = z
        self._delta = d
        self._sample_rate = q
        self._sampling = sampling
        self._amplified_rate = amplified
        self._method = method
        self._rounds = 0
        self._epsilons = {}
        self._round_rdp = None

    @property
    def noise_multiplier(self):
        """The noise multiplier z of every round."""
        return self._noise_multiplier

    @property
    def delta(self):
        """The delta at which epsilon is reported."""
        return self._delta

    @property
    def sample_rate(self):
        """The sampling rate as given."""
        return self._sample_rate

    @property
    def sampling(self):
        """'poisson' or 'other'."""
        return self._sampling

    @property
    def method(self):
        """'gaussian', 'rdp' or 'pld' ('auto' resolved)."""
        return self._method

    @property
    def rounds(self):
        """The rounds spent so far."""
        return self._rounds

    def __repr__(self):
        return (f"PrivacyAccountant(noise_multiplier={self._noise_multiplier!r}, delta={self._delta!r}, "
                f"sample_rate={self._sample_rate!r}, sampling={self._sampling!r}, method={self._method!r}, "
                f"rounds={self._rounds})")

    def epsilon(self, rounds=None):
        """Epsilon at this accountant's delta after `rounds` rounds (None: those spent)."""
        rounds = self._rounds if rounds is None else _rounds(rounds, "rounds")
        if rounds not in self._epsilons:
            self._epsilons[rounds] = self._compute(rounds)
        return self._epsilons[rounds]

    def _compute(self, rounds):
        z = self._noise_multiplier
        if self._method == "gaussian":
            return gaussian_epsilon(z, rounds, self._delta)
        if rounds == 0:
            return 0.0
        if z == 0:
            return math.inf
        dp = _dp_accounting()
        event = dp.GaussianDpEvent(z)
        if self._amplified_rate < 1.0:
            event = dp.PoissonSampledDpEvent(self._amplified_rate, event)
        if self._method == "rdp":
            # Renyi DP adds up over rounds: one round's, which takes most of the time (tens of
            # milliseconds), is computed once, and a server asks after every round.
            if self._round_rdp is None:
                one = dp.rdp.RdpAccountant()
                one.compose(event)
                self._round_rdp = (one._orders, one._rdp)
            orders, rdp = self._round_rdp
            return float(dp.rdp.rdp_privacy_accountant.compute_epsilon(orders, rounds * rdp, self._delta)[0])
        accountant = dp.pld.PLDAccountant()
        accountant.compose(dp.SelfComposedDpEvent(event, rounds))
        return float(accountant.get_epsilon(self._delta))

    def spend(self, rounds=1):
        """Count `rounds` more noised rounds."""
        self._rounds += _rounds(rounds, "rounds")

    def spent(self):
        """(epsilon, delta) after the rounds spent so far."""
        return self.epsilon(), self._delta

    def would_exceed(self, max_epsilon, rounds=1):
        """Whether `rounds` more rounds would take epsilon past max_epsilon."""
        return self.epsilon(self._rounds + _rounds(rounds, "rounds")) > _number(max_epsilon, "max_epsilon")

    def check_budget(self, max_epsilon, rounds=1):
        """Raise PrivacyBudgetExceeded when `rounds` more rounds would take epsilon past
        max_epsilon; the rounds spent stay as they are."""
        if self.would_exceed(max_epsilon, rounds):
            raise PrivacyBudgetExceeded(self.epsilon(), self.epsilon(self._rounds + rounds),
                                        max_epsilon, self._delta, self._rounds)

    def state_dict(self):
        """{'rounds': int, 'noise_multiplier', 'sample_rate', 'delta': float}: numbers only.
        The sample rate is the one accounted (1.0 for sampling='other')."""
        return {"rounds": self._rounds, "noise_multiplier": self._noise_multiplier,
                "sample_rate": self._amplified_rate, "delta": self._delta}

    def load_state_dict(self, state):
        """Take the rounds of a state_dict() from an accountant of the same settings; a
        state of other settings raises ValueError naming the setting that differs."""
        mine = self.state_dict()
        missing = [key for key in mine if key not in state]
        if missing:
            raise ValueError(f"the accountant's state has no {', '.join(missing)}: give what state_dict() returned")
        for key in ("noise_multiplier", "sample_rate", "delta"):
            theirs = _number(state[key], f"state[{key!r}]")
            if theirs != mine[key]:
                raise ValueError(
                    f"the state was accounted with {key} {theirs!r}, this accountant has {mine[key]!r}: "
                    f"its rounds would be counted at the wrong price; load it into an accountant "
                    f"with the same settings")
        self._rounds = _rounds(state["rounds"], "state['rounds']")


def record_level_epsilon(metrics, name=DP_EPSILON_METRIC):
    """The largest record-level epsilon that participants report in their fit metrics.

    A participant that trains with differential privacy of its own (DP-SGD, e.g. through
    Opacus) reports its epsilon so far as metrics['dp_epsilon'] (the `name`). `metrics` holds
    one mapping per participant (None for one that reported none); the result is the largest
    value, or None when no participant reports one. A value that is not a number >= 0 raises
    ValueError naming the participant."""
    largest = None
    for index, reported in enumerate(metrics):
        if reported is None or name not in reported:
            continue
        value = reported[name]
        try:
            epsilon = _number(value, name)
        except TypeError:
            epsilon = math.nan
        if not epsilon >= 0:
            raise ValueError(f"participant {index} reports {name} = {value!r}; it must be a number >= 0 "
                             f"(inf for no guarantee)")
        largest = epsilon if largest is None else max(largest, epsilon)
    return largest
