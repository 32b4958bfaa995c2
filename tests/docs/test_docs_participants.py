"""What docs/participants.md says about a participant process: its thread pool, its port
after a restart, and what it prints, checked against a participant written as the quick
start writes one (plain_participant.py)."""
import errno
import re
from pathlib import Path
from types import SimpleNamespace

import pytest

from support import Child
from tandril import host
from tandril.connect import RequestDropped

HERE = Path(__file__).resolve().parent
LISTENING = re.compile(r"listening on port (\d+) pool (\d+)")


@pytest.fixture
def participant():
    """The participant process and this process as its coordinator."""
    child = Child(HERE / "plain_participant.py")
    sock = None
    try:
        port, pool = map(int, LISTENING.fullmatch(child.line()).groups())
        sock = host.connect_to("127.0.0.1", port)
        client = host.ConnClient(sock, index=0)
        # Answered only once the participant has registered its functions.
        while True:
            try:
                assert client.call("echo").run("ready").get() == "ready"
                break
            except RequestDropped:
                assert child.line() == "echo" and child.line() == "'echo'"
        yield SimpleNamespace(child=child, sock=sock, client=client, port=port, pool=pool)
    finally:
        if sock is not None:
            sock.close()
        child.stop()


def test_pool_runs_up_to_min_32_cpus_plus_4_calls_at_once_and_queues_the_rest(participant):
    client, pool = participant.client, participant.pool
    held = [client.call("hold").run(1.0) for _ in range(pool)]
    release = client.call("release").run()
    # The held calls fill the pool; "release" then waits in the queue, so every held call
    # waits for it in vain. (Were the pool larger, "release" would run at once.)
    assert [h.get() for h in held] == [False] * pool
    assert release.get() is None


class CoordinatorOnly:
    """Defined in a module that only the coordinator's side can import."""


def test_request_that_cannot_be_decoded_is_dropped_without_a_word(participant, tmp_path,
                                                                   monkeypatch):
    (tmp_path / "coordinator_only.py").write_text("class Record:\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    from coordinator_only import Record

    client = participant.client
    with pytest.raises(RequestDropped, match="the served function raised or the request could "
                                             "not be decoded"):
        client.call("echo").run(Record()).get()
    with pytest.raises(RequestDropped):
        client.call("echo").run(1, 2).get()
    assert client.call("echo").run(5).get() == 5
    participant.sock.close()
    assert participant.child.wait() == 0
    # Only the failing call printed its two lines, on standard output.
    assert participant.child.rest() == ["echo", "<lambda>() takes 1 positional argument but 2 were given"]


def test_hang_up_ends_the_receiving_thread_with_a_traceback_and_frees_the_port(participant):
    participant.sock.close()
    assert participant.child.wait() == 0
    err = participant.child.stderr().splitlines()
    assert err[0].startswith("Exception in thread ") and err[1] == "Traceback (most recent call last):"
    assert re.fullmatch(r"ConnectionError: no more requests from coordinator at 127\.0\.0\.1:\d+: "
                        r"connection closed by the peer", err[-1]), err
    # The coordinator closed first, so nothing of the connection is left on the port.
    host.Socket("127.0.0.1", participant.port).sock.close()


# host.Socket leaves the socket whose bind failed to the garbage collector.
@pytest.mark.filterwarnings("ignore:unclosed <socket.socket:ResourceWarning")
def test_port_is_in_use_while_a_connection_that_the_participant_closed_first_lingers(participant):
    participant.client.call("stop").run()
    assert participant.child.wait() == 0
    with pytest.raises(OSError) as in_use:
        host.Socket("127.0.0.1", participant.port)
    assert in_use.value.errno == errno.EADDRINUSE
