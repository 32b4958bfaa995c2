"""Coordinator and participants on hosts of their own: network namespaces joined by veth
pairs (or by a delaying, lossy forwarder), so that every connection runs between
non-loopback addresses. Needs root; skips where namespaces cannot be made."""
import re
import subprocess
import time

import pytest

from netns_helpers import ip

KEY = "netns-key-5c1d"
HINT = "TANDRIL_KEY or tandril.connect.set_key()"
BATCHES = [2, 3]  # per participant


def expected_means(batches):
    """Per pass, the mean of the contributing participants' values, position by position
    (participant k sends 10 * k + pass + p with weight k + 1 + p at position p)."""
    means = []
    for step in range(1, max(batches) + 1):
        contributors = [k for k, n in enumerate(batches) if n >= step]
        row = []
        for p in range(2):
            weights = [k + 1.0 + p for k in contributors]
            values = [10.0 * k + step + p for k in contributors]
            row.append(sum(w * v for w, v in zip(weights, values)) / sum(weights))
        means.append(row)
    return means


def start(net, link, coordinator_env, participant_env, batches=BATCHES, mode="epoch"):
    """Participants in namespaces of their own, each joined to the coordinator's by `link`;
    returns the coordinator's and the participants' nodes once the connections are made."""
    participants, peers = [], []
    for k, n in enumerate(batches):
        ns = net.namespace(f"p{k}")
        address = link(net.coord, ns, k + 1)
        node = net.node(ns, "participant", address, str(k), str(n), env=participant_env)
        participants.append(node)
        peers.append(f"{address}:{node.line()['port']}")
    coordinator = net.node(net.coord, "coordinator", mode, *peers, env=coordinator_env)
    return coordinator, participants, peers


def veth_link(net, ns_a, ns_b, subnet):
    (_, address), _ = net.veth(ns_a, ns_b, subnet)
    return address


def run_epoch(coordinator, participants, peers):
    assert coordinator.line() == {"peers": peers}
    for node in participants:
        assert node.line() == {"ready": True}
    coordinator.proc.stdin.write("go\n")
    coordinator.proc.stdin.flush()
    result = coordinator.line(timeout=90)
    assert "histories" in result, result
    means = expected_means(BATCHES)
    for k, history in enumerate(result["histories"]):
        assert len(history["sent"]) == BATCHES[k]
        assert history["received"] == [pytest.approx(row, rel=1e-12) for row in means]
    return result


def test_keyed_epoch_between_namespaces(net):
    coordinator, participants, peers = start(
        net, lambda a, b, s: veth_link(net, a, b, s),
        coordinator_env={"TANDRIL_TEST_SET_KEY": KEY}, participant_env={"TANDRIL_KEY": KEY})
    assert all(p.startswith("10.231.") for p in peers)
    run_epoch(coordinator, participants, peers)


NO_KEY_HERE = "this process has no key, and without one only peers on this host"
NO_KEY_THERE = "the peer has no key, and without one it accepts only peers on its own host"
WRONG = "the peer's proof does not match this process's key: the two hold different keys"


@pytest.mark.parametrize("coordinator_key, participant_key, coordinator_says, participant_says", [
    (None, None, NO_KEY_HERE, NO_KEY_HERE),
    ("key one", "key two", WRONG, WRONG),
    (KEY, None, NO_KEY_THERE, NO_KEY_HERE),
    (None, KEY, NO_KEY_HERE, NO_KEY_THERE),
], ids=["no-keys", "wrong-key", "participant-without-key", "coordinator-without-key"])
def test_refused_on_both_sides(net, coordinator_key, participant_key, coordinator_says,
                               participant_says):
    coordinator, participants, peers = start(
        net, lambda a, b, s: veth_link(net, a, b, s),
        coordinator_env={"TANDRIL_KEY": coordinator_key} if coordinator_key else {},
        participant_env={"TANDRIL_KEY": participant_key} if participant_key else {},
        batches=[1])
    (participant,) = participants
    started = time.monotonic()
    coordinator_line = coordinator.line()
    # Its server is built at once; whether the refusal comes before "ready" is up to threads.
    participant_lines = [participant.line(), participant.line()]
    assert time.monotonic() - started < 5  # nobody waits for the handshake deadline
    assert {"ready": True} in participant_lines, participant_lines
    (participant_line,) = [line for line in participant_lines if line != {"ready": True}]
    host, _ = peers[0].split(":")
    assert coordinator_line["refused"] == "AuthenticationError", coordinator_line
    coordinator_says_it = coordinator_line["message"]
    assert coordinator_says_it.startswith(f"SenderSide: connection with {host}:"), coordinator_line
    # The participant reports the refused connection in one line and waits for the next one.
    participant_says_it = participant_line["refused_connection"]
    assert participant_says_it.startswith("tandril: refused a connection from 10.231.1.1:")
    assert participant_says_it.endswith("; serving the next connection instead")
    for message, expected in ((coordinator_says_it, coordinator_says),
                              (participant_says_it, participant_says)):
        assert expected in message and HINT in message, message
        for key in (coordinator_key, participant_key):
            assert not key or key not in message


def netem(ns, dev, *options):
    result = subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "netem", *options],
                            capture_output=True, text=True, timeout=10)
    return result.returncode == 0, result.stderr.strip()


@pytest.mark.parametrize("impairment", ["netem", "forwarder"])
def test_epoch_under_delay_and_loss(net, impairment):
    """20 ms each way and 5 % of the packets lost on every link."""

    def netem_link(a, b, subnet):
        (_, address), (dev_a, dev_b) = net.veth(a, b, subnet)
        for ns, dev in ((a, dev_a), (b, dev_b)):
            ok, error = netem(ns, dev, "delay", "20ms", "loss", "5%")
            if not ok:
                pytest.skip(f"tc netem is not available on this machine: {error}")
        return address

    def forwarded_link(a, b, subnet):
        return net.impaired_link(a, b, subnet, delay_ms=20, loss=0.05)[1]

    coordinator, participants, peers = start(
        net, netem_link if impairment == "netem" else forwarded_link,
        coordinator_env={"TANDRIL_KEY": KEY}, participant_env={"TANDRIL_KEY": KEY})
    result = run_epoch(coordinator, participants, peers)
    print(f"\nepoch over {impairment} links (20 ms, 5 % loss): {result['seconds']:.2f} s")


@pytest.mark.parametrize("when", ["waiting", "sending"])
def test_vanished_participant_is_detected(net, when):
    """The participant's host drops every packet, without closing anything: while the
    coordinator waits for a reply (keepalive finds out), or before its request leaves
    (the request stays unacknowledged)."""
    holder = {}

    def link(a, b, subnet):
        (_, address), devices = net.veth(a, b, subnet)
        holder.update(ns=b, dev=devices[1])
        return address

    def vanish():
        ok, _ = netem(holder["ns"], holder["dev"], "loss", "100%")
        if not ok:
            ip("-n", holder["ns"], "link", "set", holder["dev"], "down")
        return time.time(), "netem loss 100%" if ok else "its link down"

    coordinator, participants, peers = start(
        net, link, coordinator_env={"TANDRIL_KEY": KEY}, participant_env={"TANDRIL_KEY": KEY},
        batches=[1], mode="vanish")
    assert coordinator.line() == {"peers": peers}
    assert participants[0].line() == {"ready": True}
    if when == "sending":
        dropped, how = vanish()
    coordinator.proc.stdin.write("go\n")
    coordinator.proc.stdin.flush()
    assert coordinator.line() == {"pending": True}
    if when == "waiting":
        assert participants[0].line() == {"hanging": True}  # the request has arrived
        dropped, how = vanish()
    result = coordinator.line(timeout=60)
    elapsed = result["at"] - dropped
    print(f"\nparticipant vanished ({how}) while the coordinator was {when}: get() raised after "
          f"{elapsed:.1f} s: {result['message']}")
    assert result["raised"] == "ConnectionError"
    # Unacknowledged data may end with the neighbour lookup's error instead of a timeout.
    assert re.search(f"request 1 to participant #0 at {peers[0]} got no reply: the peer( stopped "
                     "answering|'s host cannot be reached)", result["message"])
    assert elapsed < 40
    # The participant's receiving thread gives up on the coordinator as well.
    ended = participants[0].line(timeout=40)
    assert ended["receiving_ended"] == "ConnectionError"
    assert ended["message"].startswith("no more requests from coordinator at 10.231.1.1:")
