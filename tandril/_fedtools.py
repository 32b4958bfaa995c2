"""What the federated engine (the compiled tandril.fed) leaves to Python: its participation
settings, the history's records, the progress bar (tqdm), the CSV log and the learning curve
(matplotlib), checkpoint files and exported models (numpy's .npz, or safetensors).

Checkpoints and exports hold plain arrays only: numpy.load() refuses object arrays unless
it is asked to allow them, and nothing here asks, so loading one runs no code.
"""
import csv
import dataclasses
import importlib
import json
import math
import numbers
import operator
import os
import sys
import tempfile
# Imported whole: on Python 3.9 mypy's stubtest takes typing's names imported one by one for
# names of this module.
import typing as t

import numpy as np

CHECKPOINT = "checkpoint.npz"


class Task(t.Protocol):
    """What serve() needs of a task: any object with these four methods."""

    def get_weights(self) -> t.Sequence[t.Any]:
        """The model's arrays (numpy arrays or CPU torch tensors), always in the same order."""
    def set_weights(self, weights: t.List[np.ndarray]) -> None:
        """Take these weights (numpy arrays of the participant's own, in that order)."""
    def fit(self, config: t.Dict[str, t.Union[int, float, str, bool]]) -> t.Tuple[int, t.Mapping[str, t.Any]]:
        """Train; return (examples trained on, metrics)."""
    def evaluate(self, config: t.Dict[str, t.Union[int, float, str, bool]]) -> t.Tuple[int, t.Mapping[str, t.Any]]:
        """Evaluate; return (examples evaluated on, metrics)."""


@dataclasses.dataclass(frozen=True)
class Participation:
    """Who takes part in a round and when the round closes, what a participant's failure
    does, and whether participants are admitted again (Server(participation=...)). The
    default asks every participant, waits for all of them and fails the round at the first
    failure.

    fraction: each round samples this share of the connected participants (rounded up, at
    least min_participants), seeded by `seed`: the same seed gives the same samples, also
    after a resume from a checkpoint. A participant still busy with an earlier request (a
    straggler) is never sampled. sampling="poisson" takes each free participant with
    probability `fraction` instead, independently (as privacy accounting by subsampling
    needs); a round that samples nobody leaves the weights as they are.

    quorum: the replies that close a round, as a share of the sampled (a float, rounded up)
    or a count (an int: quorum=1 is one reply, quorum=1.0 all of them). Once the quorum has
    replied, the round closes when every sampled participant has answered or `grace` seconds
    have passed; `deadline` (seconds of the fit phase, None: no limit) closes it regardless,
    and fewer replies than the quorum then fail the round with TimeoutError naming who did
    not answer. Replies that come after their round closed are discarded.

    on_failure: "abort" fails the round within milliseconds, naming the participant;
    "drop" leaves it out of the round and goes on while the quorum can still be met.

    rejoin: a participant that failed is asked again from the next round on, and one whose
    connection was lost is admitted again when it comes back: a participant that dials out
    reconnects by itself, one that the server dials is redialled with a backoff. A
    participant is recognised by its name (serve(name=...)). It gets the current global
    weights with its next request. rejoin=False leaves failed participants out for good."""

    fraction: float = 1.0
    min_participants: int = 1
    quorum: t.Union[float, int] = 1.0
    deadline: t.Optional[float] = None
    grace: float = 0.0
    on_failure: t.Literal["abort", "drop"] = "abort"
    rejoin: bool = True
    seed: int = 0
    sampling: t.Literal["uniform", "poisson"] = "uniform"

    def __post_init__(self) -> None:
        def number(name: str, low: float, high: float = math.inf, low_open: bool = False) -> float:
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"Participation: {name} must be a number, got {value!r}")
            value = float(value)
            if not (low < value if low_open else low <= value) or not value <= high or math.isnan(value):
                bound = f"{'>' if low_open else '>='} {low:g}" + ("" if high == math.inf else f" and <= {high:g}")
                raise ValueError(f"Participation: {name} must be {bound}, got {getattr(self, name)!r}")
            object.__setattr__(self, name, value)
            return value

        def count(name: str, low: int, high: t.Optional[int] = None) -> int:
            value = getattr(self, name)
            if isinstance(value, bool):
                raise TypeError(f"Participation: {name} must be an int, got {value!r}")
            try:
                value = operator.index(value)
            except TypeError:
                raise TypeError(f"Participation: {name} must be an int, got {value!r}") from None
            if value < low or (high is not None and value > high):
                raise ValueError(f"Participation: {name} must be {low} or more"
                                 + ("" if high is None else f" and at most {high}") + f", got {value}")
            object.__setattr__(self, name, value)
            return value

        number("fraction", 0.0, 1.0, low_open=True)
        count("min_participants", 1)
        if isinstance(self.quorum, numbers.Integral) and not isinstance(self.quorum, bool):
            count("quorum", 1)
        else:
            number("quorum", 0.0, 1.0, low_open=True)
        if self.deadline is not None:
            if number("deadline", 0.0, low_open=True) == math.inf:
                raise ValueError("Participation: deadline must be finite; None means no deadline")
        if number("grace", 0.0) == math.inf:
            raise ValueError("Participation: grace must be finite")
        for name, allowed in (("on_failure", ("abort", "drop")), ("sampling", ("uniform", "poisson"))):
            if getattr(self, name) not in allowed:
                raise ValueError(f"Participation: {name} must be {' or '.join(map(repr, allowed))}, "
                                 f"got {getattr(self, name)!r}")
        if not isinstance(self.rejoin, bool):
            raise TypeError(f"Participation: rejoin must be True or False, got {self.rejoin!r}")
        count("seed", 0, 2**64 - 1)


@dataclasses.dataclass(frozen=True)
class RoundRecord:
    """One round of a run (or one version of fit_async): its number, how long it took, how
    many participants and examples took part, the example-weighted means of the
    participants' fit metrics (`train`) and evaluation metrics (`evaluation`, empty when the
    round was not evaluated), and the bytes the server sent and received.

    Who took part, by name: `sampled` (asked to fit; in fit_async every request sent since
    the last version), `replied` (whose updates the step used), `late` (sampled but not in
    by the time the round closed; in fit_async, updates dropped as too stale), `failed`
    (left out after failing, with on_failure="drop") and `rejoined` (admitted again since the
    previous round). `fit_p50` and `fit_max`: the median and the longest time from request
    to reply among those who replied, in seconds. `staleness`: in fit_async, how many
    versions old each applied update was, in the order of `replied`; empty for fit().

    Privacy: `epsilon`, the participant-level epsilon spent after this round (at the
    CentralDP's delta) in a run with privacy=, else None; `record_epsilon`, the largest
    record-level epsilon that a participant reported in its fit metrics as 'dp_epsilon'
    (DP_EPSILON_METRIC), else None."""

    round: int
    seconds: float
    participants: int
    examples: int
    train: t.Dict[str, float]
    evaluation: t.Dict[str, float]
    bytes_sent: int
    bytes_received: int
    sampled: t.Tuple[str, ...] = ()
    replied: t.Tuple[str, ...] = ()
    late: t.Tuple[str, ...] = ()
    failed: t.Tuple[str, ...] = ()
    rejoined: t.Tuple[str, ...] = ()
    fit_p50: float = 0.0
    fit_max: float = 0.0
    staleness: t.Tuple[int, ...] = ()
    epsilon: t.Optional[float] = None
    record_epsilon: t.Optional[float] = None

    @classmethod
    def from_dict(cls, record: t.Dict[str, t.Any]) -> "RoundRecord":
        """The record of dataclasses.asdict(); lists (as JSON gives them) become tuples."""
        fields: t.Dict[str, t.Any] = {k: tuple(v) if isinstance(v, list) else v for k, v in record.items()}
        return cls(**fields)


# The CSV log's columns of who took part: names (and staleness values) joined by this.
LIST_SEPARATOR = ";"
PARTICIPATION_COLUMNS = ("sampled", "replied", "late", "failed", "rejoined", "fit_p50", "fit_max", "staleness")
# Empty where a round has none.
PRIVACY_COLUMNS = ("epsilon", "record_epsilon")


class History(t.Sequence[RoundRecord]):
    """The records of a run's rounds, oldest first (Server.fit() returns it)."""

    def __init__(self, records: t.Sequence[RoundRecord] = ()) -> None:
        self._records: t.List[RoundRecord] = list(records)

    @t.overload
    def __getitem__(self, index: int) -> RoundRecord: ...
    @t.overload
    def __getitem__(self, index: slice) -> "History": ...
    def __getitem__(self, index: t.Union[int, slice]) -> t.Union[RoundRecord, "History"]:
        if isinstance(index, slice):
            return History(self._records[index])
        return self._records[index]

    def __len__(self) -> int:
        return len(self._records)

    def __iter__(self) -> t.Iterator[RoundRecord]:
        return iter(self._records)

    def __repr__(self) -> str:
        if not self._records:
            return "History(no rounds)"
        last = self._records[-1]
        metrics = ", ".join(f"{k}={v:.4g}" for k, v in {**last.train, **last.evaluation}.items())
        return f"History({len(self)} rounds, last: round {last.round}{', ' if metrics else ''}{metrics})"

    def append(self, record: RoundRecord) -> None:
        """Add the record of the next round."""
        self._records.append(record)

    def metric(self, name: str, evaluation: bool = True) -> t.List[float]:
        """The values of one metric, oldest first, from the rounds that have it: of the
        evaluation metrics, or of the train metrics with evaluation=False."""
        return [(r.evaluation if evaluation else r.train)[name] for r in self._records
                if name in (r.evaluation if evaluation else r.train)]

    def to_records(self) -> t.List[t.Dict[str, t.Any]]:
        """The records as plain dicts (for state_dict() and checkpoints)."""
        return [dataclasses.asdict(r) for r in self._records]

    @classmethod
    def from_records(cls, records: t.Sequence[t.Dict[str, t.Any]]) -> "History":
        """The history of to_records()."""
        return cls([RoundRecord.from_dict(r) for r in records])

    def to_csv(self, path: "t.Union[str, os.PathLike[str]]") -> None:
        """One row per round: round, seconds, participants, examples, bytes, who took part
        (sampled, replied, late, failed, rejoined: names joined by ';'), fit_p50, fit_max,
        staleness (joined by ';'), epsilon and record_epsilon (empty without), then each train
        metric as train_NAME and each evaluation metric as eval_NAME (empty where a round has
        none)."""
        train = list(dict.fromkeys(k for r in self._records for k in r.train))
        evaluation = list(dict.fromkeys(k for r in self._records for k in r.evaluation))
        fields = ["round", "seconds", "participants", "examples", "bytes_sent", "bytes_received"]

        def cell(value: t.Any) -> t.Any:
            if value is None:
                return ""
            return LIST_SEPARATOR.join(map(str, value)) if isinstance(value, tuple) else value

        columns = list(PARTICIPATION_COLUMNS + PRIVACY_COLUMNS)
        with open(path, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(fields + columns + [f"train_{k}" for k in train] + [f"eval_{k}" for k in evaluation])
            for r in self._records:
                out.writerow([getattr(r, k) for k in fields] + [cell(getattr(r, k)) for k in columns]
                             + [r.train.get(k, "") for k in train] + [r.evaluation.get(k, "") for k in evaluation])


class Report:
    """What Server.fit() shows and writes while it runs."""

    def __init__(self, history: History, rounds: int, progress: t.Optional[bool],
                 log_dir: "t.Optional[t.Union[str, os.PathLike[str]]]") -> None:
        self.history = history
        self.log_dir = log_dir
        if log_dir is not None:
            os.makedirs(log_dir, exist_ok=True)
        self.bar = None
        if progress is None:
            progress = sys.stderr.isatty()
        if progress:
            # tqdm: a small, pure-Python, maintained progress bar that sizes itself to the
            # terminal and degrades to plain lines elsewhere.
            tqdm = importlib.import_module("tqdm").tqdm
            self.bar = tqdm(total=rounds, unit="round", file=sys.stderr, dynamic_ncols=True)

    def update(self, record: RoundRecord) -> None:
        if self.bar is not None:
            latest = {**{f"train_{k}": v for k, v in record.train.items()}, **record.evaluation}
            self.bar.set_postfix({k: f"{v:.4g}" for k, v in latest.items()}, refresh=False)
            self.bar.update(1)
        if self.log_dir is not None:
            self.history.to_csv(os.path.join(self.log_dir, "history.csv"))

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        if self.log_dir is not None and len(self.history):
            learning_curve(self.history, os.path.join(self.log_dir, "learning_curve.png"))


def learning_curve(history: History, path: str, title: str = "Learning curve") -> None:
    """Every metric of the history against the round: evaluation metrics solid, train
    metrics dashed, one panel per metric name."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(dict.fromkeys(k for r in history for k in (*r.evaluation, *r.train)))
    fig, axes = plt.subplots(1, max(1, len(names)), figsize=(4.5 * max(1, len(names)), 3.5), squeeze=False)
    for ax, name in zip(axes[0], names):
        for evaluation, style in ((True, "-"), (False, "--")):
            rounds = [r.round for r in history if name in (r.evaluation if evaluation else r.train)]
            if rounds:
                ax.plot(rounds, history.metric(name, evaluation), style,
                        label=("evaluation" if evaluation else "train"))
        ax.set_xlabel("round")
        ax.set_title(name)
        ax.legend()
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def save_checkpoint(folder: "t.Union[str, os.PathLike[str]]", state: t.Dict[str, t.Any]) -> None:
    """Writes Server.state_dict() to FOLDER/checkpoint.npz, atomically: a reader sees the
    previous checkpoint or this one, never part of one."""
    os.makedirs(folder, exist_ok=True)
    arrays: t.Dict[str, t.Any] = {
        "round": np.int64(state["round"]),
        "seed": np.int64(state["seed"]),
        "history": np.array(json.dumps(state["history"])),
    }
    for i, w in enumerate(state["weights"]):
        arrays[f"weights.{i}"] = w
    # The downlink's reference: the weights that participants hold.
    for i, w in enumerate(state.get("downlink", ())):
        arrays[f"downlink.{i}"] = w
    if "downlink_version" in state:
        arrays["downlink_version"] = np.int64(state["downlink_version"])
    for key, value in state["strategy"].items():
        arrays[f"strategy.{key}"] = value
    for key, value in state.get("sampler", {}).items():
        arrays[f"sampler.{key}"] = np.uint64(value)
    # The privacy's state holds the noise's key: the checkpoint is as secret as the updates.
    for key, value in state.get("privacy", {}).items():
        arrays[f"privacy.{key}"] = value
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".checkpoint-", suffix=".npz")
    try:
        with os.fdopen(fd, "wb") as f:
            np.savez(f, **arrays)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, os.path.join(folder, CHECKPOINT))
    except BaseException:
        os.unlink(temporary)
        raise


def load_checkpoint(path: "t.Union[str, os.PathLike[str]]") -> t.Dict[str, t.Any]:
    """Read a checkpoint that Server.fit(checkpoint=...) wrote (the folder, or its
    checkpoint.npz) as a state for Server.load_state_dict()."""
    if os.path.isdir(path):
        path = os.path.join(path, CHECKPOINT)
    with np.load(path) as data:
        def arrays_of(group: str) -> t.List[np.ndarray]:
            return [a for _, a in sorted((int(k.split(".", 1)[1]), data[k]) for k in data.files
                                         if k.startswith(group + "."))]

        weights = arrays_of("weights")
        downlink = arrays_of("downlink")
        strategy: t.Dict[str, t.Any] = {k.split(".", 1)[1]: data[k] for k in data.files if k.startswith("strategy.")}
        if "steps" in strategy:
            strategy["steps"] = int(strategy["steps"])
        state = {
            "round": int(data["round"]),
            "seed": int(data["seed"]),
            "weights": weights,
            "strategy": strategy,
            "history": json.loads(str(data["history"])),
        }
        if downlink:
            state["downlink"] = downlink
            state["downlink_version"] = int(data["downlink_version"])
        sampler = {k.split(".", 1)[1]: int(data[k]) for k in data.files if k.startswith("sampler.")}
        if sampler:
            state["sampler"] = sampler
        privacy: t.Dict[str, t.Any] = {k.split(".", 1)[1]: data[k] for k in data.files if k.startswith("privacy.")}
        if privacy:
            privacy["rounds"] = int(privacy["rounds"])
            state["privacy"] = {k: v if k in ("key", "rounds") else float(v) for k, v in privacy.items()}
        return state


def export(path: "t.Union[str, os.PathLike[str]]", weights: t.Sequence[np.ndarray],
           names: t.Optional[t.Sequence[str]] = None) -> str:
    """Server.export()."""
    keys = [str(i) for i in range(len(weights))] if names is None else [str(n) for n in names]
    if len(keys) != len(weights) or len(set(keys)) != len(keys):
        raise ValueError(f"names must be {len(weights)} distinct keys, one per array of the weights, "
                         f"got {len(keys)}" + (" with repeats" if len(set(keys)) != len(keys) else ""))
    tensors: t.Dict[str, t.Any] = dict(zip(keys, weights))
    path = os.fspath(path)
    if path.endswith(".safetensors"):
        from safetensors.numpy import save_file
        save_file(tensors, path)
    else:
        np.savez(path, **tensors)
        if not path.endswith(".npz"):
            path += ".npz"
    return path
