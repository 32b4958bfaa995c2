"""docs/rounds.md as a reader uses it: its participants and its coordinator, copied from the
page into a folder, run as separate processes over loopback for every kind of round."""
import ast
import json
import re

import pytest

from docs_files import files_of, write_files
from support import Child
from tandril.connect import RequestDropped
from tandril.host import ConnClient, connect_to

PAGE = "rounds.md"
EPOCHS = 5
# Shards 0 and 1 hold 6 and 9 points, in batches of 3: 2 and 3 batches, so every batched
# epoch has 3 averaged passes and a fourth in which both participants have ended.
PASSES = 3
SUMMARY = re.compile(r"^(before|after epoch \d+): (.*)$")
# A first request that overtakes the participant's registrations is dropped and printed,
# and the coordinator asks again (the page says so).
EARLY_REQUEST = ["init_parameters", "'init_parameters'"]


def test_page_shows_every_file_the_commands_run():
    assert set(files_of(PAGE)) == {
        "line_task.py", "serving.py", "coordinator.py", "participant_avg.py",
        "participant_sgd.py", "participant_batch_avg.py", "participant_batch_sgd.py",
    }


def weighted_mse(w, b, shards):
    import line_task  # from the folder the page's files were written to

    pairs = [p for shard in shards for p in line_task.points(shard)]
    return sum((w * x + b - y) ** 2 for x, y in pairs) / len(pairs)


def participant_output_is_clean(child):
    """Only the port line, and a dropped early request at most once per participant."""
    rest = child.rest()
    assert rest in ([], EARLY_REQUEST), rest
    assert child.stderr() == ""


@pytest.mark.parametrize("kind", ["avg", "sgd", "batch_avg", "batch_sgd"])
def test_participants_and_coordinator_of_each_kind_train_the_line(kind, tmp_path, monkeypatch):
    folder = write_files(PAGE, tmp_path)
    participants = [Child(f"participant_{kind}.py", 0, shard, cwd=folder) for shard in (0, 1)]
    coordinator = None
    try:
        ports = []
        for p in participants:
            line = p.line()
            assert line.startswith("listening on port "), line
            ports.append(int(line.rsplit(" ", 1)[1]))
        coordinator = Child("coordinator.py", kind, *ports, cwd=folder)
        assert coordinator.wait() == 0, coordinator.stderr()
        out = coordinator.rest()
        assert coordinator.stderr() == ""
        for p in participants:
            assert p.wait() == 0, p.stderr()
            participant_output_is_clean(p)
    finally:
        for child in participants + [coordinator]:
            if child is not None:
                child.stop()

    assert out[0] == "samples: [6, 9]"
    summaries = {m.group(1): ast.literal_eval(m.group(2))
                 for m in map(SUMMARY.match, out) if m}
    assert list(summaries) == ["before"] + [f"after epoch {e}" for e in range(1, EPOCHS + 1)]
    mse = [s["mse"] for s in summaries.values()]
    assert all(later < earlier for earlier, later in zip(mse, mse[1:])), mse
    assert mse[-1] < mse[0] / 5

    progress = [line for line in out if line.startswith("Epoch ")]
    if kind.startswith("batch_"):
        assert progress == [f"Epoch {e}/{EPOCHS} Batch:{n}"
                            for e in range(1, EPOCHS + 1) for n in range(1, PASSES + 1)]
        # The summary printed after an epoch's last pass is the one get_eval gives after it.
        last_pass = out.index(f"Epoch {EPOCHS}/{EPOCHS} Batch:{PASSES}")
        assert ast.literal_eval(out[last_pass + 1]) == summaries[f"after epoch {EPOCHS}"]
    else:
        assert progress == []

    # return_models stored participant 0's model; every participant holds the same one, so
    # its error over both shards is the coordinator's last summary.
    saved = json.loads((folder / "line.json").read_text())
    monkeypatch.syspath_prepend(str(folder))
    assert weighted_mse(saved["w"], saved["b"], (0, 1)) == pytest.approx(mse[-1], rel=1e-9)


# How a coordinator ends the run: after the page's start(), with "finish" sent by
# finish_clients() right before it exits, or without "finish" at all.
ENDINGS = {
    "finish_clients": ("from tandril.util.general import finish_clients\n"
                       "finish_clients([client])\n", 0),
    "no finish": ("", 3),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_how_a_participant_ends(ending, tmp_path):
    last_lines, status = ENDINGS[ending]
    folder = write_files(PAGE, tmp_path)
    participant = Child("participant_avg.py", 0, 0, cwd=folder)
    coordinator = None
    try:
        port = int(participant.line().rsplit(" ", 1)[1])
        code = ("import sys, coordinator\n"
                "from tandril.host import ConnClient, connect_to\n"
                "client = ConnClient(connect_to('127.0.0.1', int(sys.argv[1])))\n"
                "print(coordinator.start(client, [1.0, 2.0]), flush=True)\n" + last_lines)
        coordinator = Child("-c", code, port, cwd=folder)
        coordinator.expect("6")
        assert coordinator.wait() == 0, coordinator.stderr()
        assert participant.wait() == status
        rest = participant.rest()
        assert participant.stderr() == ""
        if rest[:2] == EARLY_REQUEST:
            rest = rest[2:]
        if ending == "finish_clients" and rest:
            # The reply to "finish" may find the coordinator gone.
            assert rest[0] == "finish" and len(rest) == 2, rest
            assert re.fullmatch(r"cannot reply to request \d+ from coordinator at 127\.0\.0\.1:\d+: "
                                r"connection closed by the peer", rest[1]), rest
        else:
            assert rest == []
    finally:
        for child in (participant, coordinator):
            if child is not None:
                child.stop()


def test_a_participant_shows_anything_but_the_hang_up_and_exits_with_status_1(tmp_path):
    folder = write_files(PAGE, tmp_path)
    code = ("import sys, threading\n"
            "from serving import serve\n"
            "def fail():\n"
            "    raise ValueError('cannot read the certificate key file')\n"
            "sys.exit(serve({'fail': lambda: threading.Thread(target=fail).start()}, 0))\n")
    participant = Child("-c", code, cwd=folder)
    sock = None
    try:
        port = int(participant.line().rsplit(" ", 1)[1])
        sock = connect_to("127.0.0.1", port)
        client = ConnClient(sock)
        while True:
            try:
                client.call("fail").run().get()
                break
            except RequestDropped:  # came before the participant registered it
                assert participant.line() == "fail" and participant.line() == "'fail'"
        # The participant ends while the coordinator is still connected.
        assert participant.wait() == 1
        err = participant.stderr().splitlines()
        assert err[0].startswith("Exception in thread ") and err[1] == "Traceback (most recent call last):"
        assert err[-1] == "ValueError: cannot read the certificate key file", err
        assert participant.rest() == []
    finally:
        if sock is not None:
            sock.close()
        participant.stop()
