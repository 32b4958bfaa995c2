"""A tandril.fed participant of the digits demo: holds its own share of the digits data and
serves a small PyTorch model to the server of examples/fed_coordinator.py.

    python examples/fed_participant.py --index 0 --of 3 --listen 0.0.0.0:7001
    python examples/fed_participant.py --index 0 --of 3 --coordinator hostC:7000

With --listen it waits for the server to dial in; with --coordinator it dials the server
(for a participant behind a firewall or NAT). It serves --runs runs one after the other (the
demo trains one model per strategy), then exits with status 0; it exits with status 3 when
it loses the coordinator. `--index` and `--of` say which of how many shards it holds; every
participant and the coordinator take the same --seed.
"""
import argparse
import socket
import sys

import torch
from torch import nn

import tandril.fed as fed

from digits_task import DigitsNet, batch_rows, evaluate, load_parameter_list, load_task

LOST_COORDINATOR = 3


class DigitsTask:
    """The four methods that tandril.fed.serve() calls. The config carries the round's
    settings: lr, batch_size and epochs of the local training, and FedProx's proximal_mu."""

    def __init__(self, train, test, seed: int):
        self.train, self.test, self.seed = train, test, seed
        self.model = DigitsNet()
        self.global_weights = None

    def get_weights(self):
        return [p.detach().numpy() for p in self.model.parameters()]

    def set_weights(self, weights):
        load_parameter_list(self.model, weights)
        # Ours to keep: the arrays are the participant's own, and FedProx's term needs them.
        self.global_weights = weights

    def fit(self, config):
        lr, mu = config.get("lr", 0.5), config.get("proximal_mu", 0.0)
        optimizer = torch.optim.SGD(self.model.parameters(), lr=lr)
        # Seeded by the round: the same weights in give the same weights out.
        generator = torch.Generator().manual_seed(self.seed * 100_003 + config["round"])
        total, batches = 0.0, 0
        for _ in range(config.get("epochs", 1)):
            for rows in batch_rows(len(self.train), config.get("batch_size", 16), generator):
                optimizer.zero_grad()
                loss = nn.functional.cross_entropy(self.model(self.train.x[rows]), self.train.y[rows])
                loss.backward()
                if mu:
                    fed.proximal_gradient(self.model.parameters(), self.global_weights, mu)
                fed.scaffold_correction(self.model.parameters(), lr)  # Scaffold only
                optimizer.step()
                total, batches = total + loss.item(), batches + 1
        return len(self.train), {"loss": total / max(batches, 1)}

    def evaluate(self, config):
        loss, accuracy = evaluate(self.model, self.test)
        return len(self.test), {"loss": loss, "accuracy": accuracy}


def host_port(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"expected host:port, got {text!r}")
    return host, int(port)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--listen", type=host_port, help="host:port to wait on for the server (port 0: any)")
    where.add_argument("--coordinator", type=host_port, help="host:port of the server to dial")
    parser.add_argument("--index", type=int, default=0, help="which shard of the data this participant holds")
    parser.add_argument("--of", type=int, default=1, help="how many participants share the data")
    parser.add_argument("--seed", type=int, default=0, help="seed of the data split")
    parser.add_argument("--runs", type=int, default=1, help="runs to serve, one after the other")
    args = parser.parse_args(argv)
    if not 0 <= args.index < args.of:
        parser.error(f"--index must lie in 0..{args.of - 1}, got {args.index}")

    # Several participants may share a machine's cores; one thread each keeps them apart.
    torch.set_num_threads(1)
    data = load_task(args.of, args.seed)
    task = DigitsTask(data.train[args.index], data.test[args.index], args.seed * 1000 + args.index)
    name = f"participant {args.index}"
    print(f"{name}: {len(task.train)} training samples, labels {task.train.label_counts()}", flush=True)
    options = {"coordinator": args.coordinator}
    if args.listen:
        # One listening socket for every run, so that the server finds it on the same port.
        listener = socket.create_server(args.listen)
        options = {"listen": listener}
        print(f"{name}: listening on {args.listen[0]}:{listener.getsockname()[1]}", flush=True)
    try:
        for _ in range(args.runs):
            fed.serve(task, name=name, **options)
    except ConnectionError as e:
        print(f"{name}: {e}", flush=True)
        return LOST_COORDINATOR
    print(f"{name}: finished", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
