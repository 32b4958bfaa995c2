"""The TCP endpoints: Socket (listening) and connect_to (connecting)."""
import errno
import socket
import types

import pytest

from host_helpers import within
from tandril import host


# When bind or connect fails, the endpoint drops the socket it made without closing it, as
# the plain Python it follows does, and the socket warns as it goes. The caller never holds
# that socket, so there is nothing for it, or this test, to close.
UNCLOSED_ON_FAILURE = pytest.mark.filterwarnings("ignore:unclosed <socket.socket:ResourceWarning")


@pytest.fixture
def listener():
    s = host.Socket("127.0.0.1", 0)
    yield s
    s.sock.close()


def test_listening_socket_is_plain_ipv4_stream(listener):
    s = listener.sock
    assert type(s) is socket.socket
    assert (s.family, s.type) == (socket.AF_INET, socket.SOCK_STREAM)
    assert s.getsockname()[0] == "127.0.0.1"
    assert s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) == 1
    assert s.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 0
    assert s.gettimeout() is None
    assert list(vars(listener)) == ["sock"]


def test_calls_go_through_the_rebound_socket_module(monkeypatch):
    calls = []

    class FakeSocket:
        def __init__(self, *args):
            calls.append(("socket", args))

        def __getattr__(self, name):
            return lambda *args: calls.append((name, args)) or ("conn", "peer")

    fake = types.SimpleNamespace(socket=FakeSocket, AF_INET="inet", SOCK_STREAM="stream")
    monkeypatch.setattr(host, "socket", fake)
    listening = host.Socket("addr", 5)
    assert type(listening.sock) is FakeSocket
    assert listening.get_incoming() == "conn"
    assert type(host.connect_to("there", 6)) is FakeSocket
    assert calls == [
        ("socket", ("inet", "stream")), ("bind", (("addr", 5),)), ("listen", (0,)),
        ("accept", ()),
        ("socket", ("inet", "stream")), ("connect", (("there", 6),)),
    ]


@UNCLOSED_ON_FAILURE
def test_second_socket_on_a_port_in_use_fails_at_bind(listener):
    port = listener.sock.getsockname()[1]
    with pytest.raises(OSError) as raised:
        host.Socket("127.0.0.1", port)
    assert raised.value.errno == errno.EADDRINUSE


@UNCLOSED_ON_FAILURE
def test_connect_to_a_port_where_nothing_listens_is_refused(free_port):
    with pytest.raises(ConnectionRefusedError):
        host.connect_to("127.0.0.1", free_port)


def test_get_incoming_accepts_one_connection_per_call(listener):
    port = listener.sock.getsockname()[1]
    a = host.connect_to("127.0.0.1", port)
    first = within(listener.get_incoming)
    b = host.connect_to("127.0.0.1", port)
    second = within(listener.get_incoming)
    try:
        assert type(first) is socket.socket and first is not second
        assert first.getpeername() == a.getsockname()
        assert second.getpeername() == b.getsockname()
        a.sendall(b"x")
        assert first.recv(1) == b"x"
    finally:
        for s in (a, b, first, second):
            s.close()

