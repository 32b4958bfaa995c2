"""Runs the whole demo on this machine: N participants and a coordinator, each its own process,
talking over loopback.

    python examples/run_demo.py [--participants 3] [--engine fed|util] [coordinator options...]

--engine fed (the default) trains with tandril.fed (fed_participant.py, fed_coordinator.py:
--strategies, --rounds, ...); --engine util with the rounds of tandril.util (participant.py,
coordinator.py: --modes, --epochs, ...). Every option the launcher does not know itself goes
to the coordinator (see its --help), for example --batch-size or --out. The participants
listen on free ports;
their output is shown with a "[participant i]" prefix. Every process started here is
stopped before the launcher exits, also when something fails. The exit status is 0 only
when the coordinator and every participant ended successfully.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# A participant's exit status when its coordinator went away first (participant.py).
LOST_COORDINATOR = 3
LISTENING = re.compile(r"listening on [^\s:]+:(\d+)")


class Child:
    """One started process in a process group of its own, so that stopping it also stops
    whatever it started."""

    def __init__(self, name, argv, **popen):
        self.name = name
        self.proc = subprocess.Popen(argv, start_new_session=True, **popen)

    @property
    def pid(self):
        return self.proc.pid

    def describe_exit(self):
        code = self.proc.poll()
        if code is None:
            return "is still running"
        if code < 0:
            return f"was killed by {signal.Signals(-code).name}"
        return f"exited with status {code}"

    def stop(self, grace: float):
        # Only while the process is unreaped is its group id sure to be still ours.
        if self.proc.poll() is None:
            self._signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.proc.wait()

    def _signal(self, sig):
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            pass


class Participant(Child):
    """A participant whose output is relayed with a prefix; the relay picks out the port
    that the participant announces when it listens."""

    def __init__(self, index, argv, env):
        super().__init__(f"participant {index}", argv, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.port = None
        self.announced = threading.Event()
        self.relay = threading.Thread(target=self._relay, name=f"relay {self.name}", daemon=True)
        self.relay.start()

    def _relay(self):
        for line in self.proc.stdout:
            if self.port is None:
                m = LISTENING.search(line)
                if m:
                    self.port = int(m.group(1))
                    self.announced.set()
            sys.stdout.write(f"[{self.name}] {line}")
            sys.stdout.flush()
        # The participant closed its output: it will not announce anything any more.
        self.announced.set()


def on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--participants", type=int, default=3, help="number of participant processes")
    parser.add_argument("--engine", choices=("fed", "util"), default="fed",
                        help="train with tandril.fed, or with the rounds of tandril.util")
    parser.add_argument("--seed", type=int, default=0, help="seed of the data split and the initial model")
    parser.add_argument("--start-timeout", type=float, default=60.0,
                        help="seconds a participant may take to start listening")
    parser.add_argument("--timeout", type=float, default=600.0,
                        help="seconds the coordinator may take before everything is stopped")
    args, coordinator_args = parser.parse_known_args(argv)
    if args.participants < 1:
        parser.error("--participants must be at least 1")
    if args.engine == "fed":
        # The participants serve one run per strategy.
        strategies = argparse.ArgumentParser(add_help=False)
        strategies.add_argument("--strategies", default="fedavg,fedadam")
        runs = len(strategies.parse_known_args(coordinator_args)[0].strategies.split(","))
        participant_script, coordinator_script = "fed_participant.py", "fed_coordinator.py"
        extra = ["--listen", "127.0.0.1:0", "--runs", str(runs)]
    else:
        participant_script, coordinator_script = "participant.py", "coordinator.py"
        extra = ["--host", "127.0.0.1", "--port", "0"]

    signal.signal(signal.SIGTERM, on_sigterm)
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    started = time.monotonic()
    children = []
    try:
        participants = []
        for i in range(args.participants):
            p = Participant(i, [sys.executable, str(HERE / participant_script), *extra, "--index", str(i),
                                "--of", str(args.participants), "--seed", str(args.seed)], env)
            children.append(p)
            participants.append(p)
            print(f"launcher: started {p.name} (pid {p.pid})", flush=True)

        deadline = time.monotonic() + args.start_timeout
        for p in participants:
            p.announced.wait(max(0.0, deadline - time.monotonic()))
            if p.port is None:
                print(f"launcher: {p.name} did not start listening within {args.start_timeout:g} s "
                      f"(it {p.describe_exit()})", file=sys.stderr, flush=True)
                return 1

        addresses = ",".join(f"127.0.0.1:{p.port}" for p in participants)
        coordinator = Child("coordinator", [sys.executable, str(HERE / coordinator_script),
                                            "--participants", addresses, "--seed", str(args.seed),
                                            *coordinator_args], env=env)
        children.append(coordinator)
        print(f"launcher: started coordinator (pid {coordinator.pid})", flush=True)
        try:
            status = coordinator.proc.wait(args.timeout)
        except subprocess.TimeoutExpired:
            print(f"launcher: the coordinator did not finish within {args.timeout:g} s; stopping everything",
                  file=sys.stderr, flush=True)
            return 1

        if status != 0:
            # The coordinator tells the participants that are left to finish, and those that
            # only lost the coordinator say so; whoever else did not end cleanly has failed.
            culprits = []
            for p in participants:
                try:
                    p.proc.wait(5.0)
                except subprocess.TimeoutExpired:
                    pass
                if p.proc.poll() not in (0, None, LOST_COORDINATOR):
                    culprits.append(f"{p.name} (pid {p.pid}) {p.describe_exit()}")
            print(f"launcher: the demo failed: the coordinator {coordinator.describe_exit()}"
                  + "".join(f"; {c}" for c in culprits), file=sys.stderr, flush=True)
            return 1
        # After a clean finish the participants leave on their own.
        lingering = []
        for p in participants:
            try:
                p.proc.wait(10.0)
            except subprocess.TimeoutExpired:
                pass
            if p.proc.poll() != 0:
                lingering.append(f"{p.name} (pid {p.pid}) {p.describe_exit()}")
        if lingering:
            print("launcher: the demo failed at the end: " + "; ".join(lingering), file=sys.stderr, flush=True)
            return 1
        print(f"launcher: demo finished in {time.monotonic() - started:.1f} s", flush=True)
        return 0
    finally:
        for child in reversed(children):
            child.stop(grace=3.0)
        for child in children:
            if isinstance(child, Participant):
                child.relay.join(5.0)


if __name__ == "__main__":
    sys.exit(main())
