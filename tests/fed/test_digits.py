"""A real model through the engine: softmax regression on scikit-learn's bundled digits,
split over ten participants by a seeded Dirichlet(0.3) over labels, so that each holds a
few labels mostly. The server optimisers and SCAFFOLD must train it as well as FedAvg does
(the published comparisons' margins), without NaN."""
import numpy as np
import pytest

import tandril.fed as fed
from engine_tasks import Participants

datasets = pytest.importorskip("sklearn.datasets")

PARTICIPANTS = 10
ROUNDS = 40
LR = 0.5


def split(seed=0, concentration=0.3):
    digits = datasets.load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(y))
    test, train = order[:360], order[360:]
    parts = [[] for _ in range(PARTICIPANTS)]
    for label in range(10):
        rows = train[y[train] == label]
        cuts = (np.cumsum(rng.dirichlet([concentration] * PARTICIPANTS))[:-1] * len(rows)).astype(int)
        for part, chunk in zip(parts, np.split(rows, cuts)):
            part.extend(chunk)
    return x, y, [np.array(p, dtype=int) for p in parts], test


class Softmax:
    """Softmax regression with one epoch of minibatch SGD per round; SCAFFOLD's line in the
    loop, which does nothing under the other strategies."""

    def __init__(self, x, y, rows, test_rows, seed):
        self.x, self.y, self.test_x, self.test_y = x[rows], y[rows], x[test_rows], y[test_rows]
        self.weights = [np.zeros((64, 10), np.float32), np.zeros(10, np.float32)]
        self.seed = seed

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.weights = weights

    def gradients(self, x, y):
        w, b = self.weights
        logits = x @ w + b
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        p[np.arange(len(y)), y] -= 1
        return [x.T @ p / len(y), p.mean(axis=0)]

    def fit(self, config):
        rng = np.random.default_rng([self.seed, config["round"]])
        for batch in np.array_split(rng.permutation(len(self.y)), max(1, len(self.y) // 16)):
            grads = self.gradients(self.x[batch], self.y[batch])
            fed.scaffold_correction(self.weights, LR, gradients=grads)
            for w, g in zip(self.weights, grads):
                w -= np.float32(LR) * g.astype(np.float32)
        return len(self.y), {}

    def evaluate(self, config):
        w, b = self.weights
        accuracy = float(np.mean(np.argmax(self.test_x @ w + b, axis=1) == self.test_y))
        return len(self.test_y), {"accuracy": accuracy}


def train(strategy):
    x, y, parts, test = split()
    tests = np.array_split(test, PARTICIPANTS)
    tasks = [Softmax(x, y, rows, tests[i], seed=i) for i, rows in enumerate(parts)]
    participants = Participants(tasks)
    with fed.Server(participants.addresses, strategy=strategy) as server:
        history = server.fit(ROUNDS, evaluate_every=ROUNDS)
        weights = server.weights
    assert participants.outcomes() == [None] * PARTICIPANTS
    assert all(np.isfinite(w).all() for w in weights)
    return history[-1].evaluation["accuracy"]


def test_non_iid_digits_train_with_every_optimiser():
    x, y, parts, _ = split()
    # The split is skewed: most participants hold few labels, and shards differ in size.
    held = [np.bincount(y[p], minlength=10) for p in parts]
    assert np.median([np.sum(h > len(p) * 0.05) for h, p in zip(held, parts)]) <= 6
    accuracy = {name: train(strategy) for name, strategy in [
        ("FedAvg", fed.FedAvg()), ("FedAvgM", fed.FedAvgM(lr=1.0, momentum=0.5)),
        ("FedAdam", fed.FedAdam()), ("FedYogi", fed.FedYogi(lr=0.1)), ("Scaffold", fed.Scaffold()),
    ]}
    assert accuracy["FedAvg"] > 0.85, accuracy
    assert accuracy["FedAdam"] >= accuracy["FedAvg"] - 0.01, accuracy
    assert accuracy["FedYogi"] >= accuracy["FedAvg"] - 0.01, accuracy
    assert accuracy["FedAvgM"] >= accuracy["FedAvg"] - 0.01, accuracy
    assert accuracy["Scaffold"] >= accuracy["FedAvg"] - 0.005, accuracy
