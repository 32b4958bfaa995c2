"""Tasks for the engine's tests, small and deterministic: every participant's new weights
depend only on the weights it got, its own data and the config, so that a run can be
computed again, or resumed, bit for bit. Test processes import them from here too."""
import threading

import numpy as np

import tandril.fed as fed


def names(n):
    """Participants' names for the simulator: p0, p1, ..."""
    return [f"p{i}" for i in range(n)]


def at_once(index, kind, number):
    """Simulated durations: every request takes one virtual second."""
    return 1.0


def simulate(tasks, durations=at_once, **options):
    """A Server over `tasks` on the virtual clock, named p0, p1, ..."""
    return fed._simulate(tasks, durations, names(len(tasks)), **options)


def same_bits(a, b):
    """Whether two lists of arrays hold the same dtypes and bytes."""
    return len(a) == len(b) and all(x.dtype == y.dtype and x.tobytes() == y.tobytes() for x, y in zip(a, b))


class Drift:
    """A numpy task that moves its weights by a fixed, participant-specific step each round,
    scaled by the round: y = x + (k + 1) * round * 0.01, for a float32 and a float64 array,
    plus an integer counter that it bumps."""

    def __init__(self, k, examples=None):
        self.k = k
        self.examples = 10 * (k + 1) if examples is None else examples
        self.weights = [np.zeros((2, 3), np.float32), np.zeros(4), np.array([0, 7], np.int64)]

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.weights = weights

    def fit(self, config):
        step = (self.k + 1) * config["round"] * 0.01
        self.weights[0] += np.float32(step)
        self.weights[1] -= step * np.arange(4)
        self.weights[2] += self.k
        return self.examples, {"loss": 1.0 / config["round"] + self.k, "seen": self.examples}

    def evaluate(self, config):
        return self.examples, {"accuracy": float(self.weights[1][1]) + self.k}


class Quadratic:
    """f(x) = a/2 (x - b)^2 with K plain gradient steps of lr per round: the client-drift
    setting. FedProx's term (when the config has proximal_mu) and SCAFFOLD's correction
    (which does nothing under other strategies) are added as a training loop would."""

    def __init__(self, a, b, lr=0.05, steps=10):
        self.a, self.b, self.lr, self.steps = a, b, lr, steps
        self.x = [np.zeros(1)]

    def get_weights(self):
        return self.x

    def set_weights(self, weights):
        self.x = weights
        self.start = [w.copy() for w in weights]

    def fit(self, config):
        x = self.x[0]
        for _ in range(self.steps):
            g = self.a * (x - self.b)
            if "proximal_mu" in config:
                fed.proximal_gradient(self.x, self.start, config["proximal_mu"], gradients=[g])
            fed.scaffold_correction(self.x, self.lr, gradients=[g])
            x -= self.lr * g
        return 1, {}

    def evaluate(self, config):
        return 1, {"x": float(self.x[0][0])}


class Participants:
    """tandril.fed.serve() of each task on a thread of its own. Dial-in: each listens on a
    loopback socket made here, so it listens before the server dials (`addresses`). Dial-out
    (`coordinator=port`): each dials the server's port. `outcomes()` waits for every serve()
    to end and gives None for a normal return, else the exception."""

    def __init__(self, tasks, coordinator=None, names=None, **serve_options):
        import socket

        self.listeners = []
        self.addresses = []
        self._outcomes = [None] * len(tasks)
        self._threads = []
        for i, task in enumerate(tasks):
            options = dict(serve_options, name=None if names is None else names[i])
            if coordinator is None:
                listener = socket.create_server(("127.0.0.1", 0))
                self.listeners.append(listener)
                self.addresses.append(f"127.0.0.1:{listener.getsockname()[1]}")
                options["listen"] = listener
            else:
                options["coordinator"] = ("127.0.0.1", coordinator)
            thread = threading.Thread(target=self._serve, args=(i, task, options), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, i, task, options):
        try:
            fed.serve(task, **options)
        except BaseException as e:  # handed to the test
            self._outcomes[i] = e

    def outcomes(self, seconds=10.0):
        for t in self._threads:
            t.join(seconds)
            assert not t.is_alive(), "a participant's serve() did not return"
        for listener in self.listeners:
            listener.close()
        return self._outcomes


def checksum(weights):
    """A short fingerprint of a list of arrays, the same in every process."""
    import hashlib

    digest = hashlib.sha256()
    for w in weights:
        digest.update(np.ascontiguousarray(w).tobytes())
    return digest.hexdigest()[:16]
