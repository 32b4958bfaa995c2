"""A real model for the engine's tests: softmax regression on scikit-learn's bundled digits,
split over participants by a seeded Dirichlet over labels, so that each holds a few labels
mostly."""
import numpy as np

import tandril.fed as fed

LR = 0.5


def split(participants, seed=0, concentration=0.3):
    """(x, y, one array of training rows per participant, the held-out rows)."""
    from sklearn import datasets

    digits = datasets.load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(y))
    test, train = order[:360], order[360:]
    parts = [[] for _ in range(participants)]
    for label in range(10):
        rows = train[y[train] == label]
        cuts = (np.cumsum(rng.dirichlet([concentration] * participants))[:-1] * len(rows)).astype(int)
        for part, chunk in zip(parts, np.split(rows, cuts)):
            part.extend(chunk)
    return x, y, [np.array(p, dtype=int) for p in parts], test


def accuracy(weights, x, y):
    w, b = weights
    return float(np.mean(np.argmax(x @ w + b, axis=1) == y))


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
        return len(self.test_y), {"accuracy": accuracy(self.weights, self.test_x, self.test_y)}
