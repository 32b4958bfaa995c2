"""A tandril coordinator: trains the digits model federated across running participants.

    python examples/coordinator.py --participants hostA:7001,hostB:7001,hostC:7001

It connects to every participant, sends them the same initial parameters and trains for
`--epochs` epochs in each of the `--modes` given, one run after the other from the same
start:

    batch_avg  average the participants' parameters after every batch (the default)
    batch_sgd  average the participants' gradients after every batch, then step
    avg        whole rounds: one local epoch everywhere, then average the parameters
    sgd        whole rounds: the gradient of a whole local epoch, averaged, one step

After each run it fetches the model and stores it as OUT/<mode>/digits_net.pth. At the end it
tells the participants to finish, trains the same model centrally on the pooled data for
the same number of epochs, prints the test accuracies side by side and draws the learning
curves into OUT/learning_curve.png.
"""
import argparse
import os
import sys
import time
from contextlib import contextmanager
from pathlib import Path
from pprint import pprint

import torch

import tandril.util.gradround as gradround
import tandril.util.meanround as meanround
from tandril.connect import RequestDropped
from tandril.host import ConnClient, connect_to
from tandril.util.general import finish_clients, get_eval, init_parameters, return_models

from digits_task import (MODEL_NAME, DigitsNet, evaluate, load_task, parameter_list,
                         train_centrally)

MODES = {
    # mode: (kind of round the participants prepare for, batched, one epoch)
    "batch_avg": ("averaging", True, meanround.batch_avg_step),
    "batch_sgd": ("gradients", True, gradround.batch_sgd_step),
    "avg": ("averaging", False, meanround.avg_step),
    "sgd": ("gradients", False, gradround.sgd_step),
}


class ParticipantFailed(Exception):
    pass


class Curve:
    """Collects the evaluation summaries of one run, per epoch, for the learning curve."""

    def __init__(self, start):
        self.start = start
        self.epochs = []

    def start_epoch(self):
        self.epochs.append([])

    def add(self, summary):
        if summary is not None:
            self.epochs[-1].append(summary)

    def points(self, metric):
        """(epoch, value) pairs from the start, the batches of an epoch spread evenly over it."""
        pts = [(0.0, self.start[metric])]
        for e, summaries in enumerate(self.epochs):
            for j, s in enumerate(summaries, start=1):
                pts.append((e + j / len(summaries), s[metric]))
        return pts


class Recorder:
    """The batched rounds print their evaluation summaries but do not return them. They call
    `get_eval` through their module's namespace at each batch, so a stand-in bound there sees
    every summary on its way to the printout."""

    def __init__(self):
        self.curve = None

    def get_eval(self, clients):
        summary = get_eval(clients)
        self.curve.add(summary)
        return summary

    def install(self):
        meanround.get_eval = self.get_eval
        gradround.get_eval = self.get_eval


@contextmanager
def working_dir(path: Path):
    # return_models stores each model under its name in the current working directory.
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)


def parse_participants(text: str):
    addresses = []
    for item in text.split(","):
        host, sep, port = item.strip().rpartition(":")
        if not sep or not host or not port.isdigit():
            raise argparse.ArgumentTypeError(f"expected host:port, got {item!r}")
        addresses.append((host, int(port)))
    return addresses


def connect(addresses, seed: int, wait: float):
    """One client per participant, each checked to hold the expected shard of the data. A
    participant that is still starting gets until `wait` seconds have passed to get ready."""
    deadline = time.monotonic() + wait
    clients = []
    for index, (host, port) in enumerate(addresses):
        where = f"participant {index} at {host}:{port}"
        while True:
            try:
                sock = connect_to(host, port)
                break
            except (ConnectionRefusedError, ConnectionResetError) as e:
                if time.monotonic() >= deadline:
                    raise ParticipantFailed(f"{where} does not accept connections ({e}); "
                                            f"is it running with --port {port}?") from e
                time.sleep(0.2)
            except OSError as e:
                raise ParticipantFailed(f"cannot reach {where}: {e}") from e
        client = ConnClient(sock, index=index)
        told = False
        while True:
            try:
                info = client.call("describe").run().get()
                break
            except RequestDropped:
                # Answered only once the participant has registered its functions; a request
                # that comes first is dropped, and the participant prints its name and the
                # KeyError.
                if time.monotonic() >= deadline:
                    raise ParticipantFailed(f"{where} does not serve \"describe\"; is it participant.py?")
                if not told:
                    print(f"coordinator: {where} had not registered \"describe\" yet (it prints each "
                          f"dropped request); asking again", flush=True)
                    told = True
                time.sleep(0.05)
        expected = {"index": index, "of": len(addresses), "seed": seed}
        got = {k: info[k] for k in expected}
        if got != expected:
            raise ParticipantFailed(f"{where} was started with --index {got['index']} --of {got['of']} "
                                    f"--seed {got['seed']}, expected --index {index} --of {len(addresses)} "
                                    f"--seed {seed}")
        clients.append(client)
    return clients


def run(mode, clients, initial, args, recorder):
    kind, batched, step = MODES[mode]
    print(f"=== {mode}: {args.epochs} epochs over {len(clients)} participants", flush=True)
    pending = [c.call("configure").run(kind=kind, batch_size=args.batch_size, lr=args.lr, seed=args.seed)
               for c in clients]
    for r in pending:
        r.get()
    pending = [init_parameters(c, initial) for c in clients]
    sizes = [r.get() for r in pending]
    print(f"participants hold {sizes} training samples", flush=True)

    recorder.curve = Curve(start=get_eval(clients))
    started = time.monotonic()
    for epoch in range(1, args.epochs + 1):
        recorder.curve.start_epoch()
        if batched:
            step(clients, epoch, args.epochs)
        else:
            step(clients)
            summary = recorder.get_eval(clients)
            print(f"Epoch {epoch}/{args.epochs}")
            pprint(summary)
            print()
    seconds = time.monotonic() - started

    folder = Path(args.out, mode)
    folder.mkdir(parents=True, exist_ok=True)
    with working_dir(folder):
        return_models(clients)
    return recorder.curve, folder / f"{MODEL_NAME}.pth", seconds


def finish_quietly(clients):
    """After a failure: tell the participants that are still there to stop, and wait for their
    answers, so that they stop on the request rather than on the closed connection."""
    pending = []
    for c in clients:
        try:
            pending.append(c.call("finish").run())
        except OSError:
            pass
    for r in pending:
        try:
            r.get()
        except (OSError, RequestDropped):
            pass


def draw(curves, central, path: Path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (acc_ax, loss_ax) = plt.subplots(1, 2, figsize=(11, 4.2))
    # Distinct line styles keep runs visible where they coincide: without momentum, averaging
    # parameters after each batch and averaging gradients give the same model.
    styles = ["-", "--", "-.", ":"]
    for (mode, curve), style in zip(curves.items(), styles):
        for ax, metric in ((acc_ax, "accuracy"), (loss_ax, "loss")):
            xs, ys = zip(*curve.points(metric))
            ax.plot(xs, ys, style, label=f"federated, {mode}")
    for ax, i in ((acc_ax, 1), (loss_ax, 0)):
        ax.plot(range(len(central)), [c[i] for c in central], "k:o", label="central, pooled data")
    acc_ax.set(title="Test accuracy", xlabel="epoch", ylabel="accuracy")
    loss_ax.set(title="Test loss", xlabel="epoch", ylabel="cross-entropy")
    for ax in (acc_ax, loss_ax):
        ax.grid(alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--participants", type=parse_participants, required=True,
                        help="host:port of every participant, comma-separated, in --index order")
    parser.add_argument("--modes", default="batch_avg",
                        help=f"comma-separated runs, from {', '.join(MODES)}")
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--lr", type=float, default=0.5)
    parser.add_argument("--seed", type=int, default=0, help="seed of the data split and the initial model")
    parser.add_argument("--out", default="out/demo", help="folder for the model files and the learning curve")
    parser.add_argument("--wait", type=float, default=30.0,
                        help="seconds to wait for participants to start listening")
    args = parser.parse_args(argv)
    modes = [m.strip() for m in args.modes.split(",")]
    unknown = [m for m in modes if m not in MODES]
    if unknown:
        parser.error(f"unknown mode {unknown[0]!r}: choose from {', '.join(MODES)}")
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    args.out = out

    # The model is tiny: more threads only spin, and take cores from participants that may
    # run on this machine.
    torch.set_num_threads(1)
    torch.manual_seed(args.seed)
    initial = [parameter_list(DigitsNet())]
    task = load_task(len(args.participants), args.seed)
    test = task.whole_test()

    recorder = Recorder()
    recorder.install()
    clients = []
    try:
        clients = connect(args.participants, args.seed, args.wait)
        results = {mode: run(mode, clients, initial, args, recorder) for mode in modes}
        finish_clients(clients)
    except (ParticipantFailed, RequestDropped, ConnectionError) as e:
        # A participant that died shows as a closed connection, one whose served function
        # failed as a dropped request; both name the participant.
        print(f"coordinator: stopped, a participant failed: {e}", file=sys.stderr, flush=True)
        finish_quietly(clients)
        return 2

    _, central = train_centrally(initial[0], task.pooled_train(), test, args.epochs, args.batch_size,
                                 args.lr, args.seed)
    curve_path = out / "learning_curve.png"
    draw({mode: curve for mode, (curve, _, _) in results.items()}, central, curve_path)

    print(f"Test accuracy on the {len(test)} held-out digits after {args.epochs} epochs:")
    for mode, (_, model_path, seconds) in results.items():
        model = DigitsNet()
        model.load_state_dict(torch.load(model_path))
        _, accuracy = evaluate(model, test)
        print(f"  {'federated, ' + mode:<22}{accuracy:6.1%}   ({seconds:.1f} s, model in {model_path})")
    print(f"  {'central, pooled data':<22}{central[-1][1]:6.1%}")
    print(f"Learning curve: {curve_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
