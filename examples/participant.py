"""A tandril participant: holds a model and its own share of the digits data, and serves the
functions that the coordinator calls.

    python examples/participant.py --host 0.0.0.0 --port 7001 --index 0 --of 3

It listens on the address and port, accepts one connection from the coordinator and serves
until the coordinator sends "finish" (exit status 0) or the connection to the coordinator is
lost (exit status 3). Any other error (a certificate file that cannot be read, say) is
printed with its traceback and ends it with exit status 1. `--index` and `--of` say which of
how many shards of the data this participant holds; every participant and the coordinator
must be given the same `--seed` and number of participants.

Besides the functions that the package's rounds and commands call, it serves two of the
demo's own: "describe" (which shard it holds, which the coordinator checks) and "configure"
(the kind of round and the training settings of the next run).
"""
import argparse
import sys
import threading

import torch
from torch import nn

from tandril.host import ConnServer, Socket
from tandril.util.artifacts import Gradients, Metric, Model, Params, ZellError

from digits_task import (MODEL_NAME, DigitsNet, batch_rows, evaluate, load_parameter_list,
                         load_task, make_optimizer, parameter_list)

FAILED = 1
LOST_COORDINATOR = 3
# Seconds to wait after "finish" for the coordinator to close the connection.
HANG_UP_WAIT = 10.0
# Seconds to wait, after the coordinator hung up, for a "finish" that it sent just before:
# the request may still be on its way through the server's thread pool.
FINISH_WAIT = 5.0
AVERAGING = "averaging"
GRADIENTS = "gradients"


class Participant:
    """What the served functions do with the model. The rounds send a participant one request
    at a time, so the state here needs no lock."""

    def __init__(self, index: int, of: int, seed: int, train, test):
        self.index, self.of, self.seed = index, of, seed
        self.train_data = train
        self.test_data = test
        self.weight = float(len(train))
        self.model = DigitsNet()
        self.kind = AVERAGING
        self.lr = 0.5
        self.batch_size = 16
        self.optimizer = make_optimizer(self.model, self.lr)
        self.generator = torch.Generator().manual_seed(index)
        self.batches = []
        self.ended = False

    # Set-up, sent by the coordinator.

    def describe(self):
        return {"index": self.index, "of": self.of, "seed": self.seed, "samples": len(self.train_data)}

    def configure(self, kind: str, batch_size: int, lr: float, seed: int):
        """Which kind of round follows decides what "train" and "batch_train" do: averaging of
        parameters wants local optimiser steps, averaging of gradients wants the gradients
        left unapplied until "optimize" brings the mean."""
        if kind not in (AVERAGING, GRADIENTS):
            raise ValueError(f"unknown kind of round {kind!r}: use {AVERAGING!r} or {GRADIENTS!r}")
        self.kind, self.batch_size, self.lr = kind, batch_size, lr
        self.generator = torch.Generator().manual_seed(seed * 1000 + self.index)

    def init_parameters(self, parameters):
        load_parameter_list(self.model, parameters[0])
        # A fresh optimiser, so that nothing carries over from an earlier run.
        self.optimizer = make_optimizer(self.model, self.lr)
        self.batches, self.ended = [], False
        return len(self.train_data)

    # Whole rounds: one local epoch per round.

    def train(self):
        if self.kind == AVERAGING:
            for rows in batch_rows(len(self.train_data), self.batch_size, self.generator):
                self._backward(rows)
                self.optimizer.step()
        else:
            self._backward(torch.arange(len(self.train_data)))

    # Batched rounds: one batch per pass.

    def batch_train_start(self):
        self.batches = batch_rows(len(self.train_data), self.batch_size, self.generator)
        self.ended = False

    def batch_train(self):
        # Passes go on until every participant has run out, so this is also called after
        # this participant's last batch; it then only marks the end of its batches.
        if not self.batches:
            self.ended = True
            return
        self._backward(self.batches.pop())
        if self.kind == AVERAGING:
            self.optimizer.step()

    # Exchange with the coordinator.

    def get_params(self):
        if self.ended:
            return ZellError.BATCH_ENDED
        return [Params(parameter_list(self.model), weight=self.weight)]

    def update_params(self, averaged):
        load_parameter_list(self.model, averaged[0])

    def get_gradients(self):
        if self.ended:
            return ZellError.BATCH_ENDED
        return [Gradients([p.grad.numpy() for p in self.model.parameters()], weight=self.weight)]

    def optimize(self, averaged):
        # Participants that ran out of batches apply the mean as well, so that every model
        # stays the same.
        for p, g in zip(self.model.parameters(), averaged[0]):
            p.grad = torch.from_numpy(g)
        self.optimizer.step()

    def evaluate(self):
        loss, accuracy = evaluate(self.model, self.test_data)
        n = float(len(self.test_data))
        return [Metric("loss", loss, n), Metric("accuracy", accuracy, n)]

    def return_models(self):
        return [Model(self.model, MODEL_NAME)]

    def _backward(self, rows):
        self.optimizer.zero_grad()
        nn.functional.cross_entropy(self.model(self.train_data.x[rows]), self.train_data.y[rows]).backward()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (0.0.0.0: every interface)")
    parser.add_argument("--port", type=int, default=7001, help="port to listen on (0: any free port)")
    parser.add_argument("--index", type=int, required=True, help="which shard of the data to hold, from 0")
    parser.add_argument("--of", type=int, required=True, help="number of participants")
    parser.add_argument("--seed", type=int, default=0, help="seed of the data split; the same everywhere")
    args = parser.parse_args(argv)
    if not 0 <= args.index < args.of:
        parser.error(f"--index must lie in 0..{args.of - 1}, got {args.index}")

    # Several participants may share a machine's cores; one thread each keeps them from
    # fighting over them.
    torch.set_num_threads(1)
    task = load_task(args.of, args.seed)
    me = Participant(args.index, args.of, args.seed, task.train[args.index], task.test[args.index])
    name = f"participant {args.index}"

    listener = Socket(args.host, args.port)
    port = listener.sock.getsockname()[1]
    print(f"{name}: {len(me.train_data)} training samples, labels {me.train_data.label_counts()}")
    print(f"{name}: listening on {args.host}:{port}", flush=True)
    conn = listener.get_incoming()
    print(f"{name}: connection accepted", flush=True)

    finished = threading.Event()
    hung_up = threading.Event()
    failed = threading.Event()
    ended = threading.Event()   # finished, hung up or failed, whichever comes first
    lost = []
    report = threading.excepthook

    def finish():
        finished.set()
        ended.set()

    def on_thread_error(failure):
        # The server's receiving thread ends with ConnectionError when the coordinator closes
        # the connection. Anything else is a fault that must show, with its traceback.
        if issubclass(failure.exc_type, ConnectionError):
            lost.append(failure.exc_value)
            hung_up.set()
        else:
            report(failure)
            failed.set()
        ended.set()

    threading.excepthook = on_thread_error
    # The server serves from the moment it exists, so a request may come in before the names
    # below are registered; the coordinator repeats its first request until it is answered.
    server = ConnServer(conn)
    served = {
        "describe": me.describe,
        "configure": me.configure,
        "init_parameters": me.init_parameters,
        "train": me.train,
        "batch_train_start": me.batch_train_start,
        "batch_train": me.batch_train,
        "get_params": me.get_params,
        "update_params": me.update_params,
        "get_gradients": me.get_gradients,
        "optimize": me.optimize,
        "evaluate": me.evaluate,
        "return_models": me.return_models,
        "finish": finish,
    }
    for fn_name, fn in served.items():
        server.add(fn_name)(fn)

    ended.wait()
    if failed.is_set():
        print(f"{name}: stopped by an error (its traceback is on standard error)", flush=True)
        return FAILED
    if not finished.wait(FINISH_WAIT if hung_up.is_set() else 0):
        print(f"{name}: lost the coordinator before it finished: {lost[0]}", flush=True)
        return LOST_COORDINATOR
    # Stay until the coordinator hangs up, so that the server's receiving thread ends here.
    # Were the interpreter already shutting down when the hang-up wakes that thread, the
    # interpreter would cut the thread off wherever it stands, which aborts the process when
    # that is inside torch (freeing tensors, say).
    hung_up.wait(HANG_UP_WAIT)
    print(f"{name}: finished", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
