"""TLS on connections that authenticate: certificates, peers written with the standard
library's ssl module that follow the protocol or fail it, a peer that stalls in the TLS
handshake, a byte changed on the wire, and the settings."""
import contextlib
import pickle
import socket
import ssl
import threading

import pytest

import tandril.connect as connect

import support
from support import KEY, REPLY, REQUEST, assert_no_key_in, in_thread, loopback_pair, read_frame

HELLO, REFUSE, READY = 16, 19, 20
REQUESTER, SERVER = 1, 2
BY_KEY, BY_CERTIFICATES = 1, 2
CERT_HINT = "TANDRIL_CA_FILE, TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE"


def frame(kind, payload=b"", request_id=0):
    return support.frame(kind, request_id, payload)


def hello(role, authentication):
    return frame(HELLO, bytes([2, role, authentication]) + bytes(5))


def tls_context(server, ca_file, cert=None):
    """A TLS 1.3 context of the standard library; `cert` is (certificate, key) or None."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(ca_file)
    if cert:
        ctx.load_cert_chain(*cert)
    return ctx


@contextlib.contextmanager
def tls_requester(sock, ctx, authentication=BY_CERTIFICATES):
    """The requester's side of the opening, done by hand: HELLO, TLS, READY."""
    sock.sendall(hello(REQUESTER, authentication))
    kind, _, payload = read_frame(sock)
    assert (kind, payload[:3]) == (HELLO, bytes([2, SERVER, authentication]))
    with ctx.wrap_socket(sock) as tls:
        assert read_frame(tls) == (READY, 0, b"")
        yield tls


def tls_server(sock, ctx, authentication=BY_CERTIFICATES):
    """The server's side of the opening, done by hand, up to READY."""
    sock.sendall(hello(SERVER, authentication))
    kind, _, payload = read_frame(sock)
    assert (kind, payload[:3]) == (HELLO, bytes([2, REQUESTER, authentication]))
    with ctx.wrap_socket(sock, server_side=True) as tls:
        tls.sendall(frame(READY))


# ---- certificates ------------------------------------------------------------------------------

def test_certificates_in_one_process(certified, tcp_pair):
    ours, theirs = tcp_pair
    receiving = in_thread(connect.ReceiverSide(sock=ours).recv)
    sent = connect.SenderSide(sock=theirs).send(b"ping")
    msg = receiving()
    msg.reply(data=msg.data + b"-pong")
    assert in_thread(sent.get)() == b"ping-pong"


def test_standard_tls_peer_gets_in_by_the_protocol(certified, pki, tcp_pair):
    """A requester written from the protocol comment with the standard library's ssl module:
    frames right behind the handshake, and replies, travel inside TLS."""
    ca, _ = pki
    ours, theirs = tcp_pair
    receiver = connect.ReceiverSide(sock=ours)
    receiving = in_thread(receiver.recv)
    with tls_requester(theirs, tls_context(False, ca.ca_file, ca.issue("peer"))) as tls:
        tls.sendall(frame(REQUEST, b"first", 1))
        msg = receiving()
        assert (msg.request_id, msg.data) == (1, b"first")
        msg.reply(data=b"answer")
        assert read_frame(tls) == (REPLY, 1, b"answer")


@pytest.mark.parametrize("peer_cert, ours_says, theirs_says", [
    ("other-ca", "the peer's certificate is unknown: it does not chain to this process's CA",
     "unknown ca"),
    ("expired", "the peer's certificate has expired", "certificate expired"),
    ("none", "the peer sent no certificate", "certificate required"),
])
def test_server_refuses_a_bad_certificate(certified, pki, tcp_pair, trap, peer_cert, ours_says,
                                          theirs_says):
    """Refused on both ends, with the cause named; nothing the peer sent is handed out."""
    ca, other = pki
    cert = {"other-ca": lambda: other.issue("stranger"),
            "expired": lambda: ca.issue("old", valid_days=(-10, -1)),
            "none": lambda: None}[peer_cert]()
    payload, unpickled = trap
    ours, theirs = tcp_pair
    receiving = in_thread(connect.ReceiverSide(sock=ours).recv)

    def peer():
        theirs.sendall(hello(REQUESTER, BY_CERTIFICATES))
        read_frame(theirs)
        with tls_context(False, ca.ca_file, cert).wrap_socket(theirs) as tls:
            # TLS 1.3 lets the client finish first; the server's verdict comes as an alert.
            tls.sendall(frame(REQUEST, payload, 1))
            return read_frame(tls)

    acting = in_thread(peer)
    with pytest.raises(connect.AuthenticationError, match=ours_says) as info:
        receiving()
    assert CERT_HINT in str(info.value)
    with pytest.raises(ssl.SSLError, match=theirs_says):
        acting()
    assert not unpickled.exists()


@pytest.mark.parametrize("server_cert, ours_says, theirs_says", [
    ("other-ca", "the peer's certificate is unknown", "unknown ca"),
    ("expired", "the peer's certificate has expired", "certificate expired"),
])
def test_requester_refuses_a_bad_certificate(certified, pki, tcp_pair, server_cert, ours_says,
                                             theirs_says):
    ca, other = pki
    cert = other.issue("impostor") if server_cert == "other-ca" else ca.issue("stale", valid_days=(-10, -1))
    ours, theirs = tcp_pair
    acting = in_thread(tls_server, theirs, tls_context(True, ca.ca_file, cert))
    with pytest.raises(connect.AuthenticationError, match=ours_says):
        connect.SenderSide(sock=ours)
    with pytest.raises(ssl.SSLError, match=theirs_says):
        acting()


# ---- a shared key ----------------------------------------------------------------------------

def test_keyed_requester_refuses_a_certificate_in_place_of_the_key(keyed, pki, tcp_pair):
    """A server that cannot prove the key but presents a certificate (any certificate) gets
    no request: the key is the only way in."""
    _, other = pki
    ours, theirs = tcp_pair
    acting = in_thread(tls_server, theirs, tls_context(True, other.ca_file, other.issue("mitm")),
                       BY_KEY)
    with pytest.raises(connect.AuthenticationError,
                       match="the peer presented a certificate instead of proving the shared key"):
        connect.SenderSide(sock=ours)
    with pytest.raises(ssl.SSLError):
        acting()


def test_keyed_server_refuses_a_peer_without_the_key(keyed, pki, tcp_pair, trap):
    _, other = pki
    payload, unpickled = trap
    ours, theirs = tcp_pair
    receiving = in_thread(connect.ReceiverSide(sock=ours).recv)

    def peer():
        with tls_requester(theirs, tls_context(False, other.ca_file, other.issue("guest")), BY_KEY) as tls:
            tls.sendall(frame(REQUEST, payload, 1))

    acting = in_thread(peer)
    with pytest.raises(connect.AuthenticationError, match="the peer did not offer the shared key") as info:
        receiving()
    with pytest.raises(ssl.SSLError):
        acting()
    assert not unpickled.exists()
    assert_no_key_in(str(info.value))


# ---- a peer that stalls in the TLS handshake ---------------------------------------------------

@pytest.mark.parametrize("side", ["requester", "server"])
def test_peer_stalling_in_the_tls_handshake_meets_the_deadline(keyed, tcp_pair, short_handshake, side):
    """The peer sends its HELLO and the first bytes of TLS, then nothing."""
    ours, theirs = tcp_pair
    role = SERVER if side == "requester" else REQUESTER
    theirs.sendall(hello(role, BY_KEY) + bytes([22, 3, 1, 2]))
    if side == "requester":
        opening = in_thread(connect.SenderSide, ours)
        expected = "no answer to the handshake within 0.5 s: the peer may serve another coordinator"
    else:
        opening = in_thread(connect.ReceiverSide(sock=ours).recv)
        expected = "the peer did not finish the handshake within 0.5 s \\(not a tandril coordinator"
    with pytest.raises(connect.AuthenticationError, match=expected):
        opening(5)


# ---- a byte changed on the wire ----------------------------------------------------------------

class Forwarder:
    """Relays bytes between a requester's and a server's socket, keeps what passed, and
    changes one bit of the next chunk in one direction ("up": toward the server) on request."""

    def __init__(self):
        self.requester, self._up = loopback_pair()
        self.server, self._down = loopback_pair()
        self.seen = {"up": bytearray(), "down": bytearray()}
        self.flip = None
        self._threads = [threading.Thread(target=self._relay, args=args, daemon=True)
                         for args in ((self._up, self._down, "up"), (self._down, self._up, "down"))]
        for s in (self._up, self._down):
            s.settimeout(None)
        for t in self._threads:
            t.start()

    def _relay(self, src, dst, direction):
        while True:
            try:
                data = bytearray(src.recv(1 << 16))
            except OSError:
                break
            if not data:
                break
            if self.flip == direction:
                self.flip = None
                # Past the first record's 5-byte header: inside its encrypted body.
                data[min(15, len(data) - 1)] ^= 0x01
            self.seen[direction] += data
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        for s in (self.requester, self.server, self._up, self._down):
            s.close()
        for t in self._threads:
            t.join(5)


@pytest.fixture
def forwarder():
    f = Forwarder()
    yield f
    f.close()


def serve_one(receiver, reply):
    """What a participant does with a request: unpickle it, then answer."""
    msg = receiver.recv()
    pickle.loads(msg.data)
    msg.reply(data=reply)


@pytest.mark.parametrize("changed", [None, "up", "down"])
def test_changed_byte_ends_the_connection_and_nothing_is_decoded(keyed, forwarder, trap, changed):
    payload, unpickled = trap
    marker = b"plaintext-marker-" * 64
    request = payload + marker  # pickle stops at its own end, the marker rides along
    receiver = connect.ReceiverSide(sock=forwarder.server)
    serving = in_thread(serve_one, receiver, marker)
    sender = connect.SenderSide(sock=forwarder.requester)  # the opening is done when this returns
    forwarder.flip = changed
    sent = sender.send(request)
    if changed is None:
        assert in_thread(sent.get)() == marker
        serving()
        assert unpickled.exists()
        # Encrypted on the wire both ways.
        assert b"plaintext-marker" not in forwarder.seen["up"] + forwarder.seen["down"]
        return
    with pytest.raises(ConnectionError) as waiting:
        in_thread(sent.get)()
    if changed == "up":
        with pytest.raises(ConnectionError, match="a TLS record from the peer failed its integrity check"):
            serving()
        assert not unpickled.exists()
        assert "changed on the way" in str(waiting.value)
    else:
        serving()  # the request came through intact and was answered
        assert "a TLS record from the peer failed its integrity check" in str(waiting.value)
    assert not isinstance(waiting.value, connect.AuthenticationError)


# ---- the settings ----------------------------------------------------------------------------

def test_set_certificates_checks_the_files_at_once(no_key, pki, tmp_path):
    ca, _ = pki
    good = ca.files("checked")
    encrypted = ca.issue("locked", password=b"secret")
    cases = [
        ((str(tmp_path / "missing.pem"), good[1], good[2]), "cannot use the CA file .*missing.pem: No such file"),
        ((ca.ca_file, str(tmp_path / "nope.pem"), good[2]), "cannot use the certificate file .*nope.pem: No such file"),
        ((ca.ca_file, *encrypted), "locked.key is encrypted; give tandril an unencrypted key file"),
        ((ca.ca_file, good[1], good[1]), "cannot use the private key file .*checked.pem"),
        ((ca.ca_file, good[1], ca.issue("mismatched")[1]), "does not belong to the certificate"),
        ((ca.ca_file, good[1], None), "give all three files"),
    ]
    for args, error in cases:
        with pytest.raises(ValueError, match=error):
            connect.set_certificates(*args)
    connect.set_certificates(*good)


@pytest.mark.parametrize("environment, error", [
    ({"TANDRIL_KEY": KEY, "TANDRIL_CA_FILE": "ca", "TANDRIL_CERT_FILE": "c", "TANDRIL_CERT_KEY_FILE": "k"},
     r"both a key \(from TANDRIL_KEY\) and certificates \(from TANDRIL_CA_FILE"),
    ({"TANDRIL_CA_FILE": "ca", "TANDRIL_CERT_FILE": "c"},
     "set all three of TANDRIL_CA_FILE, TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE, or none of them"),
])
def test_settings_that_contradict_each_other_fail_when_a_connection_is_made(
        no_key, monkeypatch, tcp_pair, environment, error):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    ours, _ = tcp_pair
    with pytest.raises(ValueError, match=error) as info:
        connect.SenderSide(sock=ours)
    assert_no_key_in(str(info.value))


def test_new_key_is_strong_and_usable(no_key, tcp_pair):
    keys = {connect.new_key() for _ in range(3)}
    assert len(keys) == 3
    for key in keys:
        assert len(key) == 43 and set(key) <= set(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    connect.set_key(keys.pop())
    ours, theirs = tcp_pair
    receiving = in_thread(connect.ReceiverSide(sock=ours).recv)
    connect.SenderSide(sock=theirs).send(b"x")
    assert receiving().data == b"x"



# ---- the certificate's role and name -------------------------------------------------------

def refused_by_server(ca, requester_cert, trap, tcp_pair):
    """A requester with `requester_cert` sends a request to this process's ReceiverSide;
    (what recv() raised, what the requester's TLS raised). Nothing may be unpickled."""
    payload, unpickled = trap
    ours, theirs = tcp_pair
    receiving = in_thread(connect.ReceiverSide(sock=ours).recv)

    def peer():
        with tls_requester(theirs, tls_context(False, ca.ca_file, requester_cert)) as tls:
            tls.sendall(frame(REQUEST, payload, 1))
            return read_frame(tls)

    acting = in_thread(peer)
    with pytest.raises(connect.AuthenticationError) as ours_raised:
        receiving()
    with pytest.raises(ssl.SSLError) as theirs_raised:
        acting()
    assert not unpickled.exists()
    return str(ours_raised.value), str(theirs_raised.value)


def refused_by_requester(ca, server_cert, tcp_pair):
    """This process's SenderSide meets a server with `server_cert`; (what SenderSide raised,
    what the server's TLS raised)."""
    ours, theirs = tcp_pair
    acting = in_thread(tls_server, theirs, tls_context(True, ca.ca_file, server_cert))
    with pytest.raises(connect.AuthenticationError) as ours_raised:
        connect.SenderSide(sock=ours)
    with pytest.raises(ssl.SSLError) as theirs_raised:
        acting()
    return str(ours_raised.value), str(theirs_raised.value)


@pytest.mark.parametrize("usage, missing", [
    ("none", "the peer's certificate has no extended key usage, and a coordinator's certificate "
             "must allow TLS client authentication (extended key usage clientAuth)"),
    ("server", "the peer's certificate does not allow TLS client authentication (extended key "
               "usage clientAuth), which a coordinator's certificate needs"),
])
def test_participant_refuses_a_coordinator_certificate_without_client_authentication(
        certified, tcp_pair, trap, usage, missing):
    """A participant's certificate (serverAuth), or one without any usage, from the same CA
    cannot act as the coordinator."""
    ours_says, theirs_says = refused_by_server(certified, certified.issue(f"as-coordinator-{usage}", usage=usage),
                                               trap, tcp_pair)
    assert missing in ours_says and CERT_HINT in ours_says
    assert "unsupported certificate" in theirs_says


@pytest.mark.parametrize("usage, missing", [
    ("none", "the peer's certificate has no extended key usage, and a participant's certificate "
             "must allow TLS server authentication (extended key usage serverAuth)"),
    ("client", "the peer's certificate does not allow TLS server authentication (extended key "
               "usage serverAuth), which a participant's certificate needs"),
])
def test_coordinator_refuses_a_participant_certificate_without_server_authentication(
        certified, tcp_pair, usage, missing):
    ours_says, theirs_says = refused_by_requester(
        certified, certified.issue(f"as-participant-{usage}", usage=usage), tcp_pair)
    assert missing in ours_says and CERT_HINT in ours_says
    assert "unsupported certificate" in theirs_says


def test_each_role_accepts_the_certificate_of_the_other(certified, tcp_pair):
    """A coordinator's certificate that allows only clientAuth, and a participant's that
    allows only serverAuth, are enough."""
    ours, theirs = tcp_pair
    receiving = in_thread(connect.ReceiverSide(sock=ours).recv)
    with tls_requester(theirs, tls_context(False, certified.ca_file,
                                           certified.issue("coordinator", usage="client"))) as tls:
        tls.sendall(frame(REQUEST, b"hello", 1))
        assert receiving().data == b"hello"
    ours2, theirs2 = loopback_pair()
    with ours2, theirs2:
        serving = in_thread(tls_server, theirs2, tls_context(True, certified.ca_file,
                                                             certified.issue("participant", usage="server")))
        connect.SenderSide(sock=ours2)
        serving()


@pytest.mark.parametrize("role", ["coordinator", "participant"])
def test_a_refused_role_is_told_what_its_certificate_lacks(no_key, pki, tcp_pair, role):
    """This process acts in `role` with a certificate made for the other role; the peer
    refuses it, and the message here says what this role's certificate needs."""
    ca, _ = pki
    # Here a participant's certificate as the coordinator, or the other way round; the peer's
    # own certificate suits its role.
    usage = "server" if role == "coordinator" else "client"
    connect.set_certificates(ca.ca_file, *ca.issue(f"misused-{usage}", usage=usage))
    peer_ctx = tls_context(role == "coordinator", ca.ca_file, ca.issue(f"proper-{usage}", usage=usage))
    ours, theirs = tcp_pair
    if role == "coordinator":
        acting = in_thread(tls_server, theirs, peer_ctx)
        opening = in_thread(connect.SenderSide, ours)
        needs = ("the coordinator's certificate must allow TLS client authentication "
                 "(extended key usage clientAuth)")
    else:
        opening = in_thread(connect.ReceiverSide(sock=ours).recv)
        acting = in_thread(lambda: tls_requester(theirs, peer_ctx).__enter__())
        needs = ("a participant's certificate must allow TLS server authentication "
                 "(extended key usage serverAuth)")
    with pytest.raises(connect.AuthenticationError) as info:
        opening()
    assert (f"the peer does not accept this process's certificate for its role "
            f"(TLS alert \"unsupported certificate\"): {needs}") in str(info.value)
    with pytest.raises(ssl.SSLError, match="unsuitable certificate purpose"):
        acting()


@pytest.mark.parametrize("common_name, dns_names, peers, admitted", [
    ("coordinator-a", (), ["coordinator-a", "backup"], True),
    ("coordinator-a", (), ["COORDINATOR-A"], True),
    ("unlisted", ("coord.example.org",), ["coord.example.org"], True),
    ("coordinator-b", ("b.example.org",), ["coordinator-a"], False),
    ("coordinator-b", (), ["coordinator"], False),
])
def test_allowed_peers_admit_a_listed_name_and_refuse_another(
        no_key, pki, tcp_pair, trap, common_name, dns_names, peers, admitted):
    ca, _ = pki
    connect.set_certificates(*ca.files("participant", usage="server"), peers=peers)
    requester_cert = ca.issue(common_name, usage="client", dns_names=dns_names,
                              file_name=f"{common_name}-{len(dns_names)}")
    if admitted:
        ours, theirs = tcp_pair
        receiving = in_thread(connect.ReceiverSide(sock=ours).recv)
        with tls_requester(theirs, tls_context(False, ca.ca_file, requester_cert)) as tls:
            tls.sendall(frame(REQUEST, b"from a listed peer", 1))
            assert receiving().data == b"from a listed peer"
        return
    ours_says, theirs_says = refused_by_server(ca, requester_cert, trap, tcp_pair)
    names = ", ".join(f"'{n}'" for n in (common_name, *dns_names))
    allowed = ", ".join(f"'{n}'" for n in peers)
    assert (f"the peer's certificate names {names}, none of which is among the allowed peers "
            f"({allowed})") in ours_says
    assert "handshake failure" in theirs_says


def test_allowed_peers_from_the_environment(no_key, pki, monkeypatch, tcp_pair, trap):
    """TANDRIL_PEERS is read when a connection opens, like the certificate variables;
    peers given to set_certificates() come first."""
    ca, _ = pki
    for name, value in ca.environment("participant", usage="server").items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("TANDRIL_PEERS", " coordinator-a , coordinator-c,")
    ours_says, _ = refused_by_server(ca, ca.issue("coordinator-b", usage="client"), trap, tcp_pair)
    assert "none of which is among the allowed peers ('coordinator-a', 'coordinator-c')" in ours_says

    connect.set_certificates(*ca.files("participant", usage="server"), peers=["coordinator-b"])
    ours, theirs = loopback_pair()
    with ours, theirs:
        receiving = in_thread(connect.ReceiverSide(sock=ours).recv)
        with tls_requester(theirs, tls_context(False, ca.ca_file, ca.issue("coordinator-b", usage="client"))) as tls:
            tls.sendall(frame(REQUEST, b"admitted", 1))
            assert receiving().data == b"admitted"


@pytest.mark.parametrize("environment, error", [
    ({"TANDRIL_KEY": KEY, "TANDRIL_PEERS": "coordinator"},
     "TANDRIL_PEERS lists the names that peers' certificates must carry, but this process "
     "authenticates with a key"),
    ({"TANDRIL_PEERS": "coordinator"}, "authenticates with neither key nor certificates"),
    ({"TANDRIL_PEERS": " , ", "certificates": True}, "TANDRIL_PEERS names no peer"),
])
def test_allowed_peers_that_cannot_apply_fail_when_a_connection_is_made(
        no_key, pki, monkeypatch, tcp_pair, environment, error):
    ca, _ = pki
    if environment.pop("certificates", False):
        environment.update(ca.environment("coordinator", usage="client"))
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=error) as info:
        connect.SenderSide(sock=tcp_pair[0])
    assert_no_key_in(str(info.value))


@pytest.mark.parametrize("peers, exception, error", [
    ("coordinator", TypeError, "peers must be a list of names, not a single str"),
    ([], ValueError, "peers is empty, which would refuse every peer"),
    (["coordinator", 7], TypeError, "each of peers must be a name"),
    ([""], ValueError, "peers contains an empty name"),
])
def test_set_certificates_checks_the_allowed_peers(no_key, pki, peers, exception, error):
    ca, _ = pki
    with pytest.raises(exception, match=error):
        connect.set_certificates(*ca.files("checked-peers"), peers=peers)
    with pytest.raises(ValueError, match="give the three files"):
        connect.set_certificates(peers=["coordinator"])
