"""A real model through the engine: softmax regression on scikit-learn's bundled digits,
split over ten participants by a seeded Dirichlet(0.3) over labels, so that each holds a
few labels mostly. The server optimisers and SCAFFOLD must train it as well as FedAvg does
(the published comparisons' margins), without NaN."""
import numpy as np
import pytest

import tandril.fed as fed
from digits_task import Softmax, split
from engine_tasks import Participants

pytest.importorskip("sklearn.datasets")

PARTICIPANTS = 10
ROUNDS = 40


def train(strategy):
    x, y, parts, test = split(PARTICIPANTS)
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
    x, y, parts, _ = split(PARTICIPANTS)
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
