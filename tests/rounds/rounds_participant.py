"""A participant holding a small PyTorch model, for the round tests.

Imported by the tests to serve in-process, or run as a script to serve from a process of
its own: `python rounds_participant.py MODE SEED W0 W1 BATCHES` prints its port, accepts
one coordinator, prints "ready" once it serves and exits after "finish".
"""
import sys
import threading

import torch

from tandril.host import ConnServer, Socket
from tandril.util.artifacts import Gradients, Metric, Params, ZellError

LR = 0.1


class Participant:
    """MODE "params": "train" takes a local optimiser step and the coordinator averages
    the parameters. MODE "gradients": "train" only computes gradients, and the averaged
    ones drive the optimiser step in "optimize".

    The parameter set has two positions, the layer's weight and its bias, carrying the
    record weights W0 and W1. Every reply and every averaged set is kept in `history`."""

    def __init__(self, mode, seed, weights, batches=1):
        torch.manual_seed(seed)
        self.mode, self.weights, self.batches = mode, weights, batches
        self.model = torch.nn.Linear(4, 3)
        self.opt = torch.optim.SGD(self.model.parameters(), lr=LR)
        gen = torch.Generator().manual_seed(seed + 1000)
        self.x = torch.randn(4 * batches, 4, generator=gen)
        self.y = torch.randn(4 * batches, 3, generator=gen)
        self.batch = 0
        self.sent, self.received = [], []
        self.initial = self.state()
        self.finished = threading.Event()

    def state(self):
        return [p.detach().clone() for p in self.model.parameters()]

    def _fit(self, x, y):
        self.opt.zero_grad()
        torch.nn.functional.mse_loss(self.model(x), y).backward()
        if self.mode == "params":
            self.opt.step()

    def train(self):
        self._fit(self.x, self.y)

    def batch_train_start(self):
        self.batch = 0

    def batch_train(self):
        self.batch += 1
        if self.batch <= self.batches:
            rows = slice(4 * (self.batch - 1), 4 * self.batch)
            self._fit(self.x[rows], self.y[rows])

    def _reply(self, make, tensors):
        if self.batch > self.batches:
            self.sent.append(None)
            return ZellError.BATCH_ENDED
        self.sent.append([t.clone() for t in tensors])
        return [make([t.clone()], w) for t, w in zip(tensors, self.weights)]

    def get_params(self):
        return self._reply(Params, self.state())

    def get_gradients(self):
        return self._reply(Gradients, [p.grad for p in self.model.parameters()])

    def update_params(self, averaged):
        self.received.append(averaged)
        with torch.no_grad():
            for p, (value,) in zip(self.model.parameters(), averaged):
                p.copy_(value)

    def optimize(self, averaged):
        self.received.append(averaged)
        for p, (grad,) in zip(self.model.parameters(), averaged):
            p.grad = grad.clone()
        self.opt.step()

    def evaluate(self):
        with torch.no_grad():
            loss = torch.nn.functional.mse_loss(self.model(self.x), self.y).item()
        return [Metric("loss", loss, float(len(self.x)))]

    def history(self):
        return {"initial": self.initial, "sent": self.sent, "received": self.received,
                "state": self.state()}

    def finish(self):
        self.finished.set()

    def serve(self, conn):
        server = ConnServer(conn)
        for name in ("train", "batch_train_start", "batch_train", "get_params",
                     "get_gradients", "update_params", "optimize", "evaluate", "history",
                     "finish"):
            server.add(name)(getattr(self, name))
        return server


def main(mode, seed, w0, w1, batches):
    participant = Participant(mode, int(seed), (float(w0), float(w1)), int(batches))
    listener = Socket("127.0.0.1", 0)
    print(listener.sock.getsockname()[1], flush=True)
    participant.serve(listener.get_incoming())
    # Requests that arrive before their function is registered go unanswered, so the
    # coordinator waits for this line before its first call.
    print("ready", flush=True)
    if not participant.finished.wait(timeout=100):
        sys.exit("no 'finish' from the coordinator within 100 s")


if __name__ == "__main__":
    main(*sys.argv[1:])
