"""The tandril.fed server of the digits demo: trains the digits model federated with each
strategy given, one run after the other from the same initial weights, and compares them
with the same model trained centrally on the pooled data.

    python examples/fed_coordinator.py --participants hostA:7001,hostB:7001,hostC:7001
    python examples/fed_coordinator.py --listen 0.0.0.0:7000 --min-participants 3

Each run writes OUT/<strategy>/ (history.csv, learning_curve.png, the final model as
digits_net.safetensors); OUT/learning_curve.png compares the runs with the central baseline.
"""
import argparse
import sys
import time
from pathlib import Path

import safetensors.torch
import torch

import tandril.fed as fed

from digits_task import DigitsNet, evaluate, load_task, parameter_list, train_centrally

STRATEGIES = {
    "fedavg": lambda: fed.FedAvg(),
    "fedavgm": lambda: fed.FedAvgM(lr=1.0, momentum=0.5),
    "fedadam": lambda: fed.FedAdam(),
    "fedyogi": lambda: fed.FedYogi(),
    "fedprox": lambda: fed.FedProx(mu=0.1),
    "scaffold": lambda: fed.Scaffold(),
}


def host_port(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"expected host:port, got {text!r}")
    return host, int(port)


def draw(histories, central, path: Path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (acc_ax, loss_ax) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name, history in histories.items():
        rounds = [r.round for r in history if r.evaluation]
        acc_ax.plot(rounds, history.metric("accuracy"), label=f"federated, {name}")
        loss_ax.plot(rounds, history.metric("loss"), label=f"federated, {name}")
    epochs = range(len(central))
    acc_ax.plot(epochs, [c[1] for c in central], "k:o", markersize=3, label="central, pooled data")
    loss_ax.plot(epochs, [c[0] for c in central], "k:o", markersize=3, label="central, pooled data")
    acc_ax.set(title="Test accuracy", xlabel="round (central: epoch)", ylabel="accuracy")
    loss_ax.set(title="Test loss", xlabel="round (central: epoch)", ylabel="cross-entropy")
    for ax in (acc_ax, loss_ax):
        ax.grid(alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--participants", help="host:port of every participant, comma-separated")
    where.add_argument("--listen", type=host_port, help="host:port to wait on for participants that dial in")
    parser.add_argument("--min-participants", type=int, default=3, help="with --listen: how many to wait for")
    parser.add_argument("--strategies", default="fedavg,fedadam", help=f"comma-separated, from {', '.join(STRATEGIES)}")
    parser.add_argument("--rounds", type=int, default=20, help="rounds per run, one local epoch each")
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--lr", type=float, default=0.5, help="the participants' local learning rate")
    parser.add_argument("--seed", type=int, default=0, help="seed of the data split and the initial model")
    parser.add_argument("--out", default="out/demo", help="folder for the models, logs and learning curve")
    parser.add_argument("--wait", type=float, default=30.0, help="seconds to wait for the participants")
    args = parser.parse_args(argv)
    names = [s.strip() for s in args.strategies.split(",")]
    unknown = [s for s in names if s not in STRATEGIES]
    if unknown:
        parser.error(f"unknown strategy {unknown[0]!r}: choose from {', '.join(STRATEGIES)}")
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    where = {"listen": args.listen, "min_participants": args.min_participants} if args.listen else {
        "participants": args.participants.split(",")}

    torch.set_num_threads(1)
    torch.manual_seed(args.seed)
    initial = parameter_list(DigitsNet())
    keys = list(DigitsNet().state_dict())
    config = {"lr": args.lr, "batch_size": args.batch_size, "epochs": 1}
    histories, results = {}, {}
    for name in names:
        started = time.monotonic()
        try:
            with fed.Server(**where, strategy=STRATEGIES[name](), initial=initial, config=config,
                            seed=args.seed, wait=args.wait) as server:
                participants = len(server.participants)
                histories[name] = server.fit(args.rounds, log_dir=out / name)
                path = server.export(out / name / "digits_net.safetensors", names=keys)
        except (fed.ParticipantError, ConnectionError, ValueError) as e:
            print(f"coordinator: stopped, a participant failed: {e}", file=sys.stderr, flush=True)
            return 2
        results[name] = (path, time.monotonic() - started)
        print(f"coordinator: {name} trained for {args.rounds} rounds in {results[name][1]:.1f} s", flush=True)

    data = load_task(participants, args.seed)
    test = data.whole_test()
    _, central = train_centrally(initial, data.pooled_train(), test, args.rounds, args.batch_size, args.lr,
                                 args.seed)
    curve = out / "learning_curve.png"
    draw(histories, central, curve)
    print(f"Test accuracy on the {len(test)} held-out digits after {args.rounds} rounds:")
    for name, (path, seconds) in results.items():
        model = DigitsNet()
        model.load_state_dict(safetensors.torch.load_file(path))
        _, accuracy = evaluate(model, test)
        print(f"  {'federated, ' + name:<22}{accuracy:6.1%}   ({seconds:.1f} s, model in {path})")
    print(f"  {'central, pooled data':<22}{central[-1][1]:6.1%}")
    print(f"Learning curve: {curve}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
