"""Coordinator and participants on hosts of their own: network namespaces joined by veth
pairs (or by a delaying, lossy forwarder), so that every connection runs between
non-loopback addresses, where only a key or certificates let it open. Needs root; skips
where namespaces cannot be made."""
import os
import re
import subprocess
import time

import pytest

from netns_helpers import ip
from pki import Authority

KEY = "netns-key-5c1d"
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
    """Participants in namespaces of their own, each joined to the coordinator's by `link`
    (None: all in the coordinator's namespace, on its loopback); returns the coordinator's
    and the participants' nodes once the connections are made. `participant_env` is one
    environment for all, or a function of the participant's index."""
    participants, peers = [], []
    for k, n in enumerate(batches):
        if link is None:
            ns, address = net.coord, "127.0.0.1"
        else:
            ns = net.namespace(f"p{k}")
            address = link(net.coord, ns, k + 1)
        env = participant_env(k) if callable(participant_env) else participant_env
        node = net.node(ns, "participant", address, str(k), str(n), env=env)
        participants.append(node)
        peers.append(f"{address}:{node.line()['port']}")
    coordinator = net.node(net.coord, "coordinator", mode, *peers, env=coordinator_env)
    return coordinator, participants, peers


def veth_link(net, ns_a, ns_b, subnet):
    (_, address), _ = net.veth(ns_a, ns_b, subnet)
    return address


def run_epoch(coordinator, participants, peers, batches=BATCHES):
    """Runs the epoch once every participant in `participants` is ready; returns the
    coordinator's result after checking the means that each participant received."""
    assert coordinator.line() == {"peers": peers}
    for node in participants:
        assert node.line() == {"ready": True}
    coordinator.proc.stdin.write("go\n")
    coordinator.proc.stdin.flush()
    result = coordinator.line(timeout=90)
    assert "histories" in result, result
    assert len(result["histories"]) == len(batches)
    means = expected_means(batches)
    for k, history in enumerate(result["histories"]):
        assert len(history["sent"]) == batches[k]
        assert history["received"] == [pytest.approx(row, rel=1e-12) for row in means]
    return result


@pytest.mark.parametrize("how", ["key", "certificates"])
def test_authenticated_epoch_between_namespaces(net, tmp_path, how):
    """An epoch over TLS between hosts gives, to the last bit, the means of the same epoch
    without authentication on one host's loopback."""
    if how == "key":
        coordinator_env, participant_env = {"TANDRIL_TEST_SET_KEY": KEY}, {"TANDRIL_KEY": KEY}
    else:
        authority = Authority(str(tmp_path), "netns CA")
        coordinator_env = {"TANDRIL_TEST_SET_CERTIFICATES": os.pathsep.join(
            authority.files("coordinator", usage="client"))}
        participant_env = lambda k: authority.environment(f"participant-{k}", usage="server")
    coordinator, participants, peers = start(
        net, lambda a, b, s: veth_link(net, a, b, s), coordinator_env, participant_env)
    assert all(p.startswith("10.231.") for p in peers)
    over_tls = run_epoch(coordinator, participants, peers)

    coordinator, participants, peers = start(net, None, {}, {})
    assert all(p.startswith("127.0.0.1:") for p in peers)
    in_the_clear = run_epoch(coordinator, participants, peers)
    assert over_tls["histories"] == in_the_clear["histories"]


KEY_HINT = "TANDRIL_KEY or tandril.connect.set_key()"
CERTIFICATE_HINT = "TANDRIL_CA_FILE, TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE"
NO_CREDENTIALS_HERE = "the peer is not on this host, and without a key or certificates only peers on this host"
NO_CREDENTIALS_THERE = "the peer has neither key nor certificates, and then accepts only peers on its own host"
UNKNOWN_CA_HERE = "the peer's certificate is unknown: it does not chain to this process's CA"
UNKNOWN_CA_THERE = 'the peer does not accept this process\'s certificate (TLS alert "unknown CA")'
EXPIRED_HERE = "the peer's certificate has expired"
EXPIRED_THERE = "the peer refused this process's certificate: it has expired"
PEER_HAS_CERTIFICATES = "the peer authenticates with certificates, this process with a shared key"
PEER_HAS_KEY = "the peer authenticates with a shared key, this process with certificates"


@pytest.fixture
def credentials(tmp_path):
    """credentials(setting, name): a node's environment for `setting`, which is None (no
    authentication), "key:TEXT", or the name of a CA (one word), optionally followed by
    "expired", for a certificate that the CA issues to `name` ("coordinator": for TLS client
    authentication; any other: server authentication). Each CA is made on first use."""
    authorities = {}

    def environment(setting, name):
        if setting is None:
            return {}
        if setting.startswith("key:"):
            return {"TANDRIL_KEY": setting[4:]}
        ca, *state = setting.split()
        if ca not in authorities:
            authorities[ca] = Authority(str(tmp_path / ca), ca)
        return authorities[ca].environment(name, valid_days=(-30, -1) if state == ["expired"] else (-1, 30),
                                           usage="client" if name == "coordinator" else "server")

    return environment


def refuse(net, credentials, coordinator_has, participant_has, batches=(1,)):
    """A coordinator and a participant that refuse each other; checks what every refusal
    looks like and returns what the coordinator and the participant said, and the peers."""
    coordinator, participants, peers = start(
        net, lambda a, b, s: veth_link(net, a, b, s),
        coordinator_env=credentials(coordinator_has, "coordinator"),
        participant_env=credentials(participant_has, "participant"),
        batches=list(batches))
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
    return coordinator_says_it, participant_says_it, peers


@pytest.mark.parametrize("coordinator_has, participant_has, coordinator_says, participant_says", [
    (None, None, NO_CREDENTIALS_HERE, NO_CREDENTIALS_HERE),
    ("key:key one", "key:key two", "the two hold different keys", "the peer holds another key"),
    (f"key:{KEY}", None, NO_CREDENTIALS_THERE, NO_CREDENTIALS_HERE),
    (None, f"key:{KEY}", NO_CREDENTIALS_HERE, NO_CREDENTIALS_THERE),
    ("CA2", "CA1", UNKNOWN_CA_HERE, UNKNOWN_CA_THERE),
    ("CA1", "CA1 expired", EXPIRED_HERE, EXPIRED_THERE),
    ("CA1 expired", "CA1", EXPIRED_THERE, EXPIRED_HERE),
    (f"key:{KEY}", "CA1", PEER_HAS_CERTIFICATES, PEER_HAS_KEY),
    ("CA1", f"key:{KEY}", PEER_HAS_KEY, PEER_HAS_CERTIFICATES),
    ("CA1", None, NO_CREDENTIALS_THERE, NO_CREDENTIALS_HERE),
], ids=["no-keys", "wrong-key", "participant-without-key", "coordinator-without-key",
        "coordinator-from-another-CA", "participant-expired", "coordinator-expired",
        "key-against-certificates", "certificates-against-key", "participant-without-certificate"])
def test_refused_on_both_sides(net, credentials, coordinator_has, participant_has, coordinator_says,
                               participant_says):
    coordinator_says_it, participant_says_it, _ = refuse(net, credentials, coordinator_has, participant_has)
    for message, expected, has in ((coordinator_says_it, coordinator_says, coordinator_has),
                                   (participant_says_it, participant_says, participant_has)):
        # Each end's advice is about the way it authenticates itself.
        hint = KEY_HINT if has is None or has.startswith("key:") else CERTIFICATE_HINT
        assert expected in message and hint in message, message
        keys = [setting[4:] for setting in (coordinator_has, participant_has) if setting and setting.startswith("key:")]
        assert not any(key in message for key in keys), message


@pytest.mark.parametrize("refused_has, participant_has", [
    ("key:key one", "key:key two"),
    ("CA2", "CA1"),
    ("CA1 expired", "CA1"),
], ids=["wrong-key", "coordinator-from-another-CA", "coordinator-expired"])
def test_participant_serves_the_next_coordinator_after_a_refusal(net, credentials, refused_has, participant_has):
    """A failed TLS handshake leaves nothing behind that a rightful coordinator would trip over."""
    _, _, peers = refuse(net, credentials, refused_has, participant_has, batches=[2])
    coordinator = net.node(net.coord, "coordinator", "epoch", *peers,
                           env=credentials(participant_has, "coordinator"))
    run_epoch(coordinator, [], peers, batches=[2])  # the participant said it was ready in refuse()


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


def waits_behind_a_closed_window(ns):
    """Whether the namespace's one established TCP connection has data waiting unsent while
    everything it sent has been acknowledged: the peer's receive window is closed."""
    out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-tinH", "state", "established"],
                         capture_output=True, text=True, timeout=10).stdout
    unsent = sum(int(n) for n in re.findall(r"notsent:(\d+)", out))
    unacked = sum(int(n) for n in re.findall(r"unacked:(\d+)", out))
    return unsent > 0 and unacked == 0


def test_vanished_coordinator_is_detected_behind_a_closed_window(net):
    """The coordinator stops reading (as one that reads replies late does), and then its
    host vanishes: the participant's reply waits unsent behind a closed receive window,
    with nothing unacknowledged and no keepalive going out. The participant still gives up
    on the coordinator within the documented time, instead of waiting in reply() for ever."""
    holder = {}

    def link(a, b, subnet):
        (_, address), devices = net.veth(a, b, subnet)
        holder.update(coordinator_dev=devices[0], participant_ns=b)
        return address

    coordinator, participants, peers = start(
        net, link, coordinator_env={"TANDRIL_KEY": KEY, "TANDRIL_TEST_RCVBUF": "16384"},
        participant_env={"TANDRIL_KEY": KEY}, batches=[1], mode="stall")
    (participant,) = participants
    assert coordinator.line() == {"peers": peers}
    assert participant.line() == {"ready": True}
    coordinator.proc.stdin.write("go\n")
    coordinator.proc.stdin.flush()
    assert coordinator.line() == {"pending": True}
    assert participant.line() == {"replying": True}
    # Nothing signals a closed window: the kernel's socket state is read until it shows one.
    deadline = time.monotonic() + 30
    while not waits_behind_a_closed_window(holder["participant_ns"]):
        assert time.monotonic() < deadline, "the participant's reply never met a closed window"
        time.sleep(0.1)
    ok, _ = netem(net.coord, holder["coordinator_dev"], "loss", "100%")
    if not ok:
        ip("-n", net.coord, "link", "set", holder["coordinator_dev"], "down")
    vanished = time.time()
    ended = participant.line(timeout=90)
    elapsed = time.time() - vanished
    print(f"\ncoordinator vanished behind a closed window: the participant gave up after {elapsed:.1f} s: "
          f"{ended.get('message')}")
    assert ended["receiving_ended"] == "ConnectionError", ended
    assert "the peer stopped answering" in ended["message"], ended
    assert elapsed < 40
