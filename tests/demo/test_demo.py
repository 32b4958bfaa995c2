"""The demo as a user runs it: the launcher starts participants and a coordinator as separate
processes on loopback, and everything it started is gone when it returns."""
import importlib.util
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support import Child
from tandril.connect import RequestDropped
from tandril.host import ConnClient, connect_to
from tandril.util.general import finish_clients

torch = pytest.importorskip("torch")
pytest.importorskip("sklearn")
pytest.importorskip("matplotlib")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
LAUNCHER = [sys.executable, str(EXAMPLES / "run_demo.py")]
STARTED = re.compile(r"launcher: started (participant \d+|coordinator) \(pid (\d+)\)")


def started_pids(output):
    return {name: int(pid) for name, pid in STARTED.findall(output)}


def assert_all_gone(pids):
    alive = []
    for name, pid in pids.items():
        try:
            os.kill(pid, 0)
            alive.append(f"{name} (pid {pid})")
        except ProcessLookupError:
            pass
    assert not alive, f"left running: {alive}"


@pytest.fixture
def digits_task():
    # The demo's module, loaded from its file under a name of its own: the engine's tests
    # have a digits_task module too, and whichever is imported first would shadow the other.
    module_spec = importlib.util.spec_from_file_location("demo_digits_task", EXAMPLES / "digits_task.py")
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module  # dataclasses look their module up while it runs
    try:
        module_spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[module_spec.name]


def test_the_default_demo_trains_with_the_engine_and_cleans_up(tmp_path, digits_task):
    pytest.importorskip("safetensors")
    out = tmp_path / "out"
    run = subprocess.run(LAUNCHER + ["--out", str(out), "--rounds", "4", "--strategies", "fedavg,fedadam,scaffold"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=100)
    output = run.stdout
    assert run.returncode == 0, output
    assert_all_gone(started_pids(output))
    for i in range(3):
        assert f"[participant {i}] participant {i}: finished" in output

    reported = {m: float(a) / 100 for m, a in re.findall(r"federated, (\w+) +([\d.]+)%", output)}
    assert set(reported) == {"fedavg", "fedadam", "scaffold"}, output
    assert min(reported.values()) > 0.5, output
    assert re.search(r"central, pooled data +[\d.]+%", output)

    # The exported model loads into the model class with the documented line and scores
    # what the coordinator reported; each run left its log.
    import safetensors.torch

    test = digits_task.load_task(3, 0).whole_test()
    for strategy, accuracy in reported.items():
        model = digits_task.DigitsNet()
        model.load_state_dict(safetensors.torch.load_file(out / strategy / "digits_net.safetensors"))
        assert digits_task.evaluate(model, test)[1] == pytest.approx(accuracy, abs=0.001)
        assert (out / strategy / "history.csv").read_text().count("\n") == 5
    assert (out / "learning_curve.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_tiny_run_of_the_util_rounds_trains_saves_and_cleans_up(tmp_path, digits_task):
    out = tmp_path / "out"
    epochs = 3
    run = subprocess.run(
        LAUNCHER + ["--engine", "util", "--out", str(out), "--modes", "batch_avg,batch_sgd,avg,sgd", "--epochs", str(epochs),
                    "--batch-size", "64"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=100)
    output = run.stdout
    assert run.returncode == 0, output

    pids = started_pids(output)
    assert set(pids) == {"participant 0", "participant 1", "participant 2", "coordinator"}, output
    assert_all_gone(pids)

    # The batched rounds print a progress line and the summary after every batch of every
    # epoch; the whole rounds one summary per epoch.
    for epoch in range(1, epochs + 1):
        assert f"Epoch {epoch}/{epochs} Batch:1\n{{'accuracy': " in output
    assert re.search(rf"Epoch {epochs}/{epochs}\n{{'accuracy': ", output)
    for i in range(3):
        assert f"[participant {i}] participant {i}: finished" in output

    reported = {m: float(a) / 100 for m, a in re.findall(r"federated, (\w+) +([\d.]+)%", output)}
    assert set(reported) == {"batch_avg", "batch_sgd", "avg", "sgd"}, output
    assert reported["batch_avg"] > 0.5 and reported["batch_sgd"] > 0.5, output
    assert re.search(r"central, pooled data +[\d.]+%", output)

    # The stored model is the federated one: loaded into the model class, it scores on the
    # test set what the coordinator reported.
    test = digits_task.load_task(3, 0).whole_test()
    for mode in ("batch_avg", "batch_sgd"):
        model = digits_task.DigitsNet()
        model.load_state_dict(torch.load(out / mode / "digits_net.pth"))
        _, accuracy = digits_task.evaluate(model, test)
        assert accuracy == pytest.approx(reported[mode], abs=0.001)

    png = (out / "learning_curve.png").read_bytes()
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 10_000


class Lines:
    """The launcher's output, line by line as it comes, with deadlines."""

    def __init__(self, proc):
        self.seen = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line)
        self._queue.put(None)

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            if line is None:
                raise AssertionError(f"output ended before {pattern!r}:\n{''.join(self.seen)}")
            self.seen.append(line)
            if re.search(pattern, line):
                return line

    def rest(self, timeout):
        try:
            while self.wait_for(r"$^", timeout):
                pass
        except AssertionError:
            pass
        return "".join(self.seen)


def test_participant_dying_mid_run_stops_the_demo_and_names_it(tmp_path):
    proc = subprocess.Popen(LAUNCHER + ["--engine", "util", "--out", str(tmp_path), "--epochs", "100"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = Lines(proc)
    try:
        victim = int(STARTED.search(lines.wait_for(r"started participant 1 ", 30)).group(2))
        lines.wait_for(r"^Epoch 1/100 Batch:3$", 60)
        os.kill(victim, signal.SIGKILL)
        status = proc.wait(30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    output = lines.rest(10)
    proc.stdout.close()

    assert status != 0, output
    verdict = [line for line in output.splitlines() if line.startswith("launcher: the demo failed")]
    assert len(verdict) == 1, output
    assert f"participant 1 (pid {victim}) was killed by SIGKILL" in verdict[0]
    assert "participant 0" not in verdict[0] and "participant 2" not in verdict[0]
    assert "coordinator: stopped, a participant failed" in output
    assert_all_gone(started_pids(output))


# How the coordinator ends its connection to examples/participant.py: the participant's
# exit status and last line.
ENDINGS = {
    "finish_clients, then hang up": (True, 0, "participant 0: finished"),
    "hang up without finish": (False, 3, "participant 0: lost the coordinator before it finished: "),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_participant_exit_status_tells_a_finished_run_from_a_lost_coordinator(ending):
    send_finish, status, last = ENDINGS[ending]
    participant = Child(EXAMPLES / "participant.py", "--port", "0", "--index", "0", "--of", "1",
                        cwd=EXAMPLES)
    sock = None
    try:
        port = None
        while port is None:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)$", participant.line(60))
            port = m and int(m.group(1))
        sock = connect_to("127.0.0.1", port)
        client = ConnClient(sock)
        while True:
            try:
                client.call("describe").run().get()
                break
            except RequestDropped:  # before the participant registered it
                pass
        if send_finish:
            # Sent, not awaited: the hang-up may reach the participant before "finish" has run.
            finish_clients([client])
        sock.close()
        code = participant.wait(30)
        out = participant.rest()
        assert code == status, "\n".join(out) + participant.stderr()
        # The reply to "finish" may fail on the closed connection and print so from another
        # thread, even in the middle of the participant's last line.
        assert last in "".join(out), out
    finally:
        if sock is not None:
            sock.close()
        participant.stop()
