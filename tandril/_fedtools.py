"""What the federated engine (the compiled tandril.fed) leaves to Python libraries: the
history's records, the progress bar (tqdm), the CSV log and the learning curve
(matplotlib), checkpoint files and exported models (numpy's .npz, or safetensors).

Checkpoints and exports hold plain arrays only: numpy.load() refuses object arrays unless
it is asked to allow them, and nothing here asks, so loading one runs no code.
"""
import csv
import dataclasses
import importlib
import json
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
class RoundRecord:
    """One round of a run: its number, how long it took, how many participants and
    examples took part, the example-weighted means of the participants' fit metrics
    (`train`) and evaluation metrics (`evaluation`, empty when the round was not
    evaluated), and the bytes the server sent and received."""

    round: int
    seconds: float
    participants: int
    examples: int
    train: t.Dict[str, float]
    evaluation: t.Dict[str, float]
    bytes_sent: int
    bytes_received: int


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
        return cls([RoundRecord(**r) for r in records])

    def to_csv(self, path: "t.Union[str, os.PathLike[str]]") -> None:
        """One row per round: round, seconds, participants, examples, bytes, then each train
        metric as train_NAME and each evaluation metric as eval_NAME (empty where a round
        has none)."""
        train = list(dict.fromkeys(k for r in self._records for k in r.train))
        evaluation = list(dict.fromkeys(k for r in self._records for k in r.evaluation))
        fields = ["round", "seconds", "participants", "examples", "bytes_sent", "bytes_received"]
        with open(path, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(fields + [f"train_{k}" for k in train] + [f"eval_{k}" for k in evaluation])
            for r in self._records:
                out.writerow([getattr(r, k) for k in fields] + [r.train.get(k, "") for k in train]
                             + [r.evaluation.get(k, "") for k in evaluation])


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
    for key, value in state["strategy"].items():
        arrays[f"strategy.{key}"] = value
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
        weights = sorted((int(k.split(".", 1)[1]), data[k]) for k in data.files if k.startswith("weights."))
        strategy: t.Dict[str, t.Any] = {k.split(".", 1)[1]: data[k] for k in data.files if k.startswith("strategy.")}
        if "steps" in strategy:
            strategy["steps"] = int(strategy["steps"])
        return {
            "round": int(data["round"]),
            "seed": int(data["seed"]),
            "weights": [w for _, w in weights],
            "strategy": strategy,
            "history": json.loads(str(data["history"])),
        }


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
