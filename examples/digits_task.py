"""The learning task shared by the demo's participants and its coordinator.

scikit-learn's bundled 8x8 digits (1797 images, no download) are split into a held-out test
set and one training shard per participant. The split depends only on the seed and the
number of participants, so every process computes the same split on its own and no data
crosses the network. The shards differ in size and in label mix, as the data of separate
owners would.

The model class lives here, not in a script, because model objects travel between the
processes by reference to their class: both sides must import it under the same name.
"""
from dataclasses import dataclass
from typing import List

import numpy as np
import torch
from sklearn.datasets import load_digits
from torch import nn

TEST_FRACTION = 0.2
CLASSES = 10
FEATURES = 64
# Smaller concentrations give each participant fewer, more dominant labels.
LABEL_CONCENTRATION = 0.8
MODEL_NAME = "digits_net"


class DigitsNet(nn.Module):
    def __init__(self, hidden: int = 64):
        super().__init__()
        self.layers = nn.Sequential(nn.Linear(FEATURES, hidden), nn.ReLU(), nn.Linear(hidden, CLASSES))

    def forward(self, x):
        return self.layers(x)


@dataclass
class Shard:
    x: torch.Tensor
    y: torch.Tensor

    def __len__(self):
        return len(self.y)

    def label_counts(self) -> List[int]:
        return torch.bincount(self.y, minlength=CLASSES).tolist()


@dataclass
class Task:
    train: List[Shard]
    """One training shard per participant."""
    test: List[Shard]
    """The held-out test set in equal parts, one per participant. Weighted by their sizes,
    the participants' metrics on their parts make up the metrics on the whole test set."""

    def pooled_train(self) -> Shard:
        return Shard(torch.cat([s.x for s in self.train]), torch.cat([s.y for s in self.train]))

    def whole_test(self) -> Shard:
        return Shard(torch.cat([s.x for s in self.test]), torch.cat([s.y for s in self.test]))


def _shard(x: np.ndarray, y: np.ndarray, rows: np.ndarray) -> Shard:
    rows = np.sort(rows)
    return Shard(torch.from_numpy(x[rows]), torch.from_numpy(y[rows]))


def load_task(participants: int, seed: int = 0) -> Task:
    if participants < 1:
        raise ValueError(f"need at least one participant, got {participants}")
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target.astype(np.int64)
    rng = np.random.default_rng(seed)

    order = rng.permutation(len(y))
    n_test = int(round(TEST_FRACTION * len(y)))
    test_rows, train_rows = order[:n_test], order[n_test:]

    # Each class is dealt out in proportions drawn per class, which skews both the label mix
    # and the size of every shard. Draws that leave a participant with less than a quarter of
    # an even share are redrawn, so that every participant has something to train on.
    least = len(train_rows) // (4 * participants)
    while True:
        parts = [[] for _ in range(participants)]
        for label in range(CLASSES):
            rows = train_rows[y[train_rows] == label]
            shares = rng.dirichlet([LABEL_CONCENTRATION] * participants)
            cuts = np.round(np.cumsum(shares)[:-1] * len(rows)).astype(int)
            for part, chunk in zip(parts, np.split(rows, cuts)):
                part.extend(chunk.tolist())
        if min(len(p) for p in parts) >= least:
            break

    return Task(
        train=[_shard(x, y, np.array(p, dtype=np.int64)) for p in parts],
        test=[_shard(x, y, rows) for rows in np.array_split(test_rows, participants)],
    )


def parameter_list(model: nn.Module) -> list:
    """The model's parameters in a fixed order, as numpy views: what the coordinator
    averages. Arrays pickle as plain buffers; tensors would go through torch.save, one
    more copy each way."""
    return [p.detach().numpy() for p in model.parameters()]


def load_parameter_list(model: nn.Module, tensors: list) -> None:
    params = list(model.parameters())
    if len(params) != len(tensors):
        raise ValueError(f"expected {len(params)} tensors for {type(model).__name__}, got {len(tensors)}")
    with torch.no_grad():
        for p, t in zip(params, tensors):
            p.copy_(torch.as_tensor(t))


def make_optimizer(model: nn.Module, lr: float) -> torch.optim.Optimizer:
    # No momentum: an optimiser without state of its own keeps the participants' local steps
    # in line with the averaged model. Momentum kept per participant drifts with each one's
    # skewed labels and costs averaging of parameters several points of accuracy here.
    return torch.optim.SGD(model.parameters(), lr=lr)


def batch_rows(n: int, batch_size: int, generator: torch.Generator) -> List[torch.Tensor]:
    return list(torch.randperm(n, generator=generator).split(batch_size))


def evaluate(model: nn.Module, shard: Shard):
    """Mean cross-entropy loss and accuracy of the model on the shard, as plain floats."""
    with torch.no_grad():
        logits = model(shard.x)
        loss = nn.functional.cross_entropy(logits, shard.y).item()
        accuracy = (logits.argmax(dim=1) == shard.y).float().mean().item()
    return loss, accuracy


def train_centrally(initial: list, data: Shard, test: Shard, epochs: int, batch_size: int,
                    lr: float, seed: int):
    """Trains a fresh model from the given parameters on pooled data, the way a single owner
    of all the data would. Returns the model and its (loss, accuracy) on `test` before the
    first epoch and after each."""
    model = DigitsNet()
    load_parameter_list(model, initial)
    optimizer = make_optimizer(model, lr)
    generator = torch.Generator().manual_seed(seed)
    history = [evaluate(model, test)]
    for _ in range(epochs):
        for rows in batch_rows(len(data), batch_size, generator):
            optimizer.zero_grad()
            nn.functional.cross_entropy(model(data.x[rows]), data.y[rows]).backward()
            optimizer.step()
        history.append(evaluate(model, test))
    return model, history
