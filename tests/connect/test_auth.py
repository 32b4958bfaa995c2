"""Opening a connection: the HELLO exchange against a hand-written peer that follows or
breaks the protocol, the same-host rule without a key, and the key as a setting. TLS itself
(wrong keys, certificates, tampering) is tested in test_tls.py."""

import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tandril.connect as connect
from tandril import host

import support
from support import KEY, REPLY, REQUEST, assert_no_key_in, in_thread, interrupted_after, read_frame

HELLO, REFUSE, READY = 16, 19, 20
REQUESTER, SERVER = 1, 2
BY_KEY, BY_CERTIFICATES = 1, 2
REFUSE_VERSION, REFUSE_SAME_ROLE, REFUSE_NO_KEY, REFUSE_OTHER_WAY, REFUSE_NOT_LOOPBACK, \
    REFUSE_MALFORMED = range(1, 7)

HINT = "TANDRIL_KEY or tandril.connect.set_key()"


def frame(kind, payload=b"", request_id=0):
    return support.frame(kind, request_id, payload)


def hello(role, authentication=BY_KEY, version=2):
    return frame(HELLO, bytes([version, role, authentication]) + bytes(5))


def read_hello(sock):
    kind, request_id, payload = read_frame(sock)
    assert (kind, request_id) == (HELLO, 0)
    assert payload[0] == 2 and payload[3:] == bytes(5)
    return payload[1], payload[2]


# ---- with a key on both ends -----------------------------------------------------------------

def test_both_ends_keyed_in_one_process(keyed, tcp_pair):
    """Building the server never waits for the peer: its first recv() opens the connection."""
    a, b = tcp_pair
    receiver = connect.ReceiverSide(sock=b)
    receiving = in_thread(receiver.recv)
    sender = connect.SenderSide(sock=a, index=3)
    sent = sender.send(b"ping")
    msg = receiving()
    msg.reply(data=b"pong")
    assert in_thread(sent.get)() == b"pong"


def test_hello_on_the_wire(keyed, tcp_pair):
    """Each end says its version, role and way of authenticating in the clear, and nothing else
    before TLS: a requester that gets no HELLO back has sent no TLS yet."""
    ours, theirs = tcp_pair
    receiver = connect.ReceiverSide(sock=ours)
    receiving = in_thread(receiver.recv)
    assert read_hello(theirs) == (SERVER, BY_KEY)
    theirs.close()
    with pytest.raises(connect.AuthenticationError):
        receiving()


def test_key_from_the_environment(no_key, monkeypatch, tcp_pair):
    monkeypatch.setenv("TANDRIL_KEY", "from-env")
    ours, theirs = tcp_pair
    receiving = in_thread(connect.ReceiverSide(sock=ours).recv)
    sent = connect.SenderSide(sock=theirs).send(b"in")
    msg = receiving()
    msg.reply(data=msg.data + b"-out")
    assert in_thread(sent.get)() == b"in-out"


def test_sides_racing_over_one_socket_share_one_handshake(keyed, tcp_pair):
    ours, theirs = tcp_pair
    barrier = threading.Barrier(4)

    def build():
        barrier.wait(5)
        return connect.ReceiverSide(sock=ours)

    receivers = [r() for r in [in_thread(build) for _ in range(4)]]
    first = in_thread(receivers[0].recv)  # opens the connection
    sender = connect.SenderSide(sock=theirs)
    for i in range(1, 5):
        sender.send(b"%d" % i)
    assert [first().data] + [in_thread(r.recv)().data for r in receivers[1:]] == [b"1", b"2", b"3", b"4"]


def test_one_thread_at_a_time_receives(keyed):
    """A second thread's recv() while the first waits is refused at once, so that no two
    threads ever open, replace or read one connection together: the coordinator that
    authenticates is served, and a stray that failed before it is never replaced twice."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        stray = socket.create_connection(("127.0.0.1", port))
        ours, _ = listener.accept()
        connect._note_listener(ours, listener)
        receiver = connect.ReceiverSide(sock=ours)
        first = in_thread(receiver.recv)
        stray.sendall(b"GET / HTTP/1.1\r\n\r\n")
        with pytest.raises(RuntimeError, match="^recv\\(\\) on coordinator at .*: another thread is receiving "
                                               "requests from .* already"):
            in_thread(receiver.recv)()
        with socket.create_connection(("127.0.0.1", port)) as coordinator:
            sent = connect.SenderSide(sock=coordinator).send(b"secret parameters")
            message = first()
            assert message.data == b"secret parameters"
            message.reply(data=b"SECRET REPLY")
            assert in_thread(sent.get)() == b"SECRET REPLY"
        stray.close()
        ours.close()


# ---- a peer that fails the handshake ---------------------------------------------------------

def same_role(sock, trap_payload):
    sock.sendall(hello(SERVER))


def other_way(sock, trap_payload):
    sock.sendall(hello(REQUESTER, BY_CERTIFICATES) + frame(REQUEST, trap_payload, 1))


def other_version(sock, trap_payload):
    sock.sendall(frame(HELLO, bytes([1, REQUESTER]) + bytes(38)))


def no_handshake(sock, trap_payload):
    sock.sendall(frame(REQUEST, trap_payload, 1))


def not_a_channel(sock, trap_payload):
    sock.sendall(b"GET / HTTP/1.1\r\nHost: participant\r\n\r\n")


def bad_hello(sock, trap_payload):
    sock.sendall(frame(HELLO, bytes([2, REQUESTER, 7]) + bytes(5)))


def not_tls(sock, trap_payload):
    # A proper HELLO, then frames in the clear where TLS belongs.
    sock.sendall(hello(REQUESTER) + frame(REQUEST, trap_payload, 1))


def refuses(sock, trap_payload):
    sock.sendall(frame(REFUSE, bytes([REFUSE_NOT_LOOPBACK])))


def closes(sock, trap_payload):
    read_hello(sock)
    sock.shutdown(socket.SHUT_RDWR)


FAILED_HANDSHAKES = [
    (same_role, "both ends serve \\(one must send requests", REFUSE_SAME_ROLE),
    (other_way, "the peer authenticates with certificates, this process with a shared key",
     REFUSE_OTHER_WAY),
    (other_version, "the peer speaks channel protocol version 1, this process version 2\nInstall "
                    "the same version of tandril", REFUSE_VERSION),
    (no_handshake, "the peer sent a REQUEST frame without authenticating", None),
    (not_a_channel, "the peer does not speak this channel's protocol \\(frame kind 71\\)", REFUSE_MALFORMED),
    (bad_hello, "malformed handshake: HELLO authentication 7 is neither", REFUSE_MALFORMED),
    (not_tls, "the peer does not speak TLS", None),
    (refuses, "the peer has neither key nor certificates, and then accepts only peers on its own "
              "host", None),
    (closes, "the peer closed the connection during the handshake", None),
]


@pytest.mark.parametrize("peer, error, answer", FAILED_HANDSHAKES,
                         ids=[case[0].__name__ for case in FAILED_HANDSHAKES])
def test_failed_handshake_refuses_and_unpickles_nothing(keyed, tcp_pair, trap, peer, error, answer):
    ours, theirs = tcp_pair
    payload, unpickled = trap
    acting = in_thread(peer, theirs, payload)
    receiver = connect.ReceiverSide(sock=ours)
    with pytest.raises(connect.AuthenticationError,
                       match=f"^no more requests from coordinator at 127.0.0.1:\\d+: {error}") as info:
        in_thread(receiver.recv)()
    acting()
    if answer is not None:
        frames = []
        with pytest.raises((EOFError, socket.timeout)):
            theirs.settimeout(0.5)
            while True:
                frames.append(read_frame(theirs))
        assert frames[-1] == (REFUSE, 0, bytes([answer])), frames
    assert not unpickled.exists()
    message = str(info.value)
    assert_no_key_in(message, repr(info.value))
    # Advice about keys only where a key was wrong, and then once.
    assert message.count(HINT) == (1 if peer in (other_way, no_handshake, refuses) else 0)
    what = message.splitlines()[0].split(": ", 1)[1]
    assert len(what) <= 100, what
    # The refusal sticks to the socket: a second side gets it without a new handshake.
    with pytest.raises(connect.AuthenticationError, match=error):
        connect.SenderSide(sock=ours)


def test_silent_peer_is_refused_at_the_deadline(keyed, tcp_pair, short_handshake):
    ours, theirs = tcp_pair
    start = time.monotonic()
    with pytest.raises(connect.AuthenticationError,
                       match=r"no answer to the handshake within 0.5 s: the peer may serve another "
                             "coordinator, not listen yet, or not be a tandril participant"):
        in_thread(host.ConnClient, ours)(timeout=5)
    assert short_handshake <= time.monotonic() - start < short_handshake + 2


def test_ctrl_c_ends_a_handshake_wait(keyed, tcp_pair):
    ours, theirs = tcp_pair

    class Stop(Exception):
        pass

    with interrupted_after(0.2, Stop), pytest.raises(Stop):
        connect.SenderSide(sock=ours)
    with pytest.raises(connect.AuthenticationError, match="interrupted by a signal"):
        connect.SenderSide(sock=ours)


# ---- one end with a key, the other without ---------------------------------------------------

def test_keyless_end_refuses_a_keyed_peer(no_key, tcp_pair):
    ours, theirs = tcp_pair
    receiver = connect.ReceiverSide(sock=ours)  # loopback: accepted without a handshake
    theirs.sendall(hello(REQUESTER))
    with pytest.raises(connect.AuthenticationError,
                       match="no more requests from coordinator at .*: the peer authenticates "
                             "\\(with a key or certificates\\) and this process does not\nTo "
                             "authenticate, set the same key"):
        in_thread(receiver.recv)()
    assert read_frame(theirs) == (READY, 0, b"")
    assert read_frame(theirs) == (REFUSE, 0, bytes([REFUSE_NO_KEY]))


def test_keyless_requester_learns_of_the_refusal(no_key, tcp_pair):
    ours, theirs = tcp_pair
    sender = connect.SenderSide(sock=ours, index=4)
    sent = sender.send(b"q")
    theirs.sendall(frame(REFUSE, bytes([REFUSE_OTHER_WAY])))
    with pytest.raises(connect.AuthenticationError,
                       match="request 1 to participant #4 at .* got no reply: connection refused by "
                             "the peer: the peer authenticates with certificates, this process with "
                             "a shared key"):
        in_thread(sent.get)()
    with pytest.raises(connect.AuthenticationError):
        sender.send(b"r")


PARTICIPANT = textwrap.dedent("""
    import sys
    from tandril.host import ConnServer, Socket
    listener = Socket("127.0.0.1", 0)
    print(listener.sock.getsockname()[1], flush=True)
    server = ConnServer(listener.get_incoming())
    server.add("double")(lambda x: 2 * x)
    print("serving", flush=True)
    sys.stdin.read()
""")


def read_until(stream, text):
    seen = ""
    while text not in seen:
        line = stream.readline()
        if not line:
            break
        seen += line
    return seen


@pytest.mark.parametrize("theirs", [KEY, "a different key", ""], ids=["same-key", "other-key", "no-key"])
def test_participant_process(keyed, theirs):
    """The participant reads its key from TANDRIL_KEY; the coordinator's comes from set_key().
    A coordinator with another key or none is refused on both ends, and the participant,
    after one line on stderr, serves the next connection: the right coordinator's."""
    env = dict(os.environ, TANDRIL_KEY=theirs)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(connect.__file__)),
                                         env.get("PYTHONPATH", "")])
    proc = subprocess.Popen([sys.executable, "-c", PARTICIPANT], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        port = int(proc.stdout.readline())
        with host.connect_to("127.0.0.1", port) as sock:
            # A request that comes before "double" is registered would be dropped.
            assert in_thread(proc.stdout.readline)() == "serving\n"
            if theirs == KEY:
                client = in_thread(host.ConnClient, sock)()
                assert in_thread(client.call("double").run(21).get)() == 42
                return
            with pytest.raises(connect.AuthenticationError) as info:
                client = in_thread(host.ConnClient, sock)()
                in_thread(client.call("double").run(1).get)()
            refused_line = in_thread(proc.stderr.readline)()
        connect.set_key(theirs or None)  # the participant's own key now
        with host.connect_to("127.0.0.1", port) as sock:
            client = in_thread(host.ConnClient, sock)()
            assert in_thread(client.call("double").run(21).get)() == 42
    finally:
        proc.stdin.close()  # the participant's cue to exit
        try:
            proc.wait(10)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
    assert refused_line.startswith("tandril: refused a connection from 127.0.0.1:")
    assert refused_line.count(HINT) == 1
    if theirs:
        assert "the peer refused this process's proof of the key" in str(info.value)
        assert "the two hold different keys" in str(info.value)
        assert "the peer holds another key: its proof of the shared key does not verify" in refused_line
    else:
        assert "the peer has neither key nor certificates, while this process authenticates" in str(info.value)
        assert "the peer authenticates (with a key or certificates) and this process does not" in refused_line
    assert_no_key_in(str(info.value), refused_line)


@pytest.mark.parametrize("case", ["key and certificates", "two of three files", "key file missing"])
def test_settings_that_cannot_work_fail_before_a_coordinator_connects(no_key, pki, tmp_path, monkeypatch, case):
    """A participant whose key or certificate settings cannot work learns it where it sets
    up, from a ValueError, not as a ConnectionError when its coordinator connects (which
    would look like a coordinator hanging up)."""
    ours, _ = pki
    ca, cert, key = ours.files("participant")
    environment, error = {
        "key and certificates": ({"TANDRIL_KEY": KEY, "TANDRIL_CA_FILE": ca, "TANDRIL_CERT_FILE": cert,
                                  "TANDRIL_CERT_KEY_FILE": key}, "both a key"),
        "two of three files": ({"TANDRIL_CA_FILE": ca, "TANDRIL_CERT_FILE": cert}, "set all three"),
        "key file missing": ({"TANDRIL_CA_FILE": ca, "TANDRIL_CERT_FILE": cert,
                              "TANDRIL_CERT_KEY_FILE": str(tmp_path / "missing.key")},
                             "cannot use the private key file .*missing.key"),
    }[case]
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    listener = host.Socket("127.0.0.1", 0)
    with listener.sock, socket.create_connection(listener.sock.getsockname()) as peer:
        # Before it waits for anyone: nothing is accepted.
        with pytest.raises(ValueError, match=error):
            listener.get_incoming()
        accepted, _ = listener.sock.accept()
        with accepted:
            with pytest.raises(ValueError, match=error) as info:
                host.ConnServer(accepted)
            assert not isinstance(info.value, ConnectionError)
            assert_no_key_in(str(info.value))
        del peer


# ---- without a key: peers on this host only --------------------------------------------------

def outside_address():
    """An address of this machine that is not loopback, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent; this only picks a route
            address = s.getsockname()[0]
        except OSError:
            return None
    return None if address.startswith("127.") or address == "0.0.0.0" else address


@pytest.mark.parametrize("listen, source, accepted", [
    ("127.0.0.1", "127.0.0.2", True),
    ("::1", "::1", True),
    ("outside", "outside", False),
], ids=["127.0.0.2", "ipv6-loopback", "own-outside-address"])
def test_same_host_rule_without_a_key(no_key, listen, source, accepted):
    if listen == "outside":
        listen = source = outside_address()
        if listen is None:
            pytest.skip("this machine has no non-loopback IPv4 address to connect to")
    family = socket.AF_INET6 if ":" in listen else socket.AF_INET
    try:
        listener = socket.create_server((listen, 0), family=family)
    except OSError as e:
        pytest.skip(f"cannot listen on {listen}: {e}")
    with listener:
        client = socket.socket(family)
        client.bind((source, 0))
        client.connect(listener.getsockname()[:2])
        server_end, _ = listener.accept()
    with client, server_end:
        if accepted:
            sender = connect.SenderSide(sock=client)
            receiver = connect.ReceiverSide(sock=server_end)
            sent = sender.send(b"x")
            in_thread(receiver.recv)().reply(data=b"y")
            assert in_thread(sent.get)() == b"y"
            return
        rule = "the peer is not on this host, and without a key or certificates only peers on this host"
        with pytest.raises(connect.AuthenticationError,
                           match=f"^SenderSide: connection with {source}:\\d+ refused: {rule}"):
            connect.SenderSide(sock=client)
        receiver = connect.ReceiverSide(sock=server_end)  # opens when it first waits
        with pytest.raises(connect.AuthenticationError,
                           match=f"^no more requests from coordinator at {source}:\\d+: {rule}"):
            in_thread(receiver.recv)()


def test_socketpair_is_local(no_key):
    a, b = socket.socketpair()
    with a, b:
        sent = connect.SenderSide(sock=a).send(b"x")
        in_thread(connect.ReceiverSide(sock=b).recv)().reply(data=b"y")
        assert in_thread(sent.get)() == b"y"


# ---- the settings ----------------------------------------------------------------------------

@pytest.mark.parametrize("value, error, text", [
    (42, TypeError, "the key must be str, bytes or None, not int"),
    ("", ValueError, "the key is empty; pass None to fall back to TANDRIL_KEY"),
    (b"", ValueError, "the key is empty; pass None to fall back to TANDRIL_KEY"),
    (KEY + "\udcff", ValueError, "the key cannot be encoded as UTF-8; pass it as bytes"),
])
def test_set_key_refuses_bad_keys_without_showing_them(no_key, value, error, text):
    with pytest.raises(error) as info:
        connect.set_key(value)
    assert str(info.value) == text
    assert info.value.__context__ is None
    assert_no_key_in(str(info.value), repr(info.value))


def test_key_is_not_shown_anywhere(keyed, tcp_pair):
    shown = [repr(connect), str(vars(connect)), connect.__doc__, repr(connect.set_key)]
    ours, theirs = tcp_pair
    receiver = connect.ReceiverSide(sock=ours)
    receiving = in_thread(receiver.recv)
    sender = connect.SenderSide(sock=theirs)
    sender.send(b"x")
    msg = receiving()
    shown += [repr(receiver), str(dir(receiver)), repr(msg), repr(sender)]
    assert_no_key_in(*shown)


@pytest.mark.parametrize("bad", [0, -1, float("inf"), float("nan")])
def test_handshake_timeout_setting(bad):
    old = connect.handshake_timeout()
    assert old == 10.0
    try:
        connect.set_handshake_timeout(2.5)
        assert connect.handshake_timeout() == 2.5
        with pytest.raises(ValueError, match="positive number of seconds"):
            connect.set_handshake_timeout(bad)
        assert connect.handshake_timeout() == 2.5
    finally:
        connect.set_handshake_timeout(old)
