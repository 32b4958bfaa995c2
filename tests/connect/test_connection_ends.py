"""How a connection ends, and what each end learns of it: a peer that gives up, an owner
that closes the socket, a peer that never serves, signals, and the limits that keep a
peer from wedging or flooding this process."""

import socket
import threading
import time

import pytest

import tandril.connect as connect
from tandril import host

from support import READY, REPLY, REQUEST, frame, in_thread, interrupted_after, read_frame


@pytest.fixture
def tcp_pair():
    """Two connected loopback sockets: (requester end, server end)."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        a = socket.create_connection(listener.getsockname())
        b, _ = listener.accept()
    yield a, b
    a.close()
    b.close()


@pytest.fixture
def handshake_timeout():
    before = connect.handshake_timeout()
    yield connect.set_handshake_timeout
    connect.set_handshake_timeout(before)


def assert_hung_up(sock):
    """The peer's end reads the end of the stream (after whatever was still on its way)."""
    sock.settimeout(5)
    while sock.recv(1 << 16):
        pass


# ---- an end that gives up tells the other one -------------------------------------------------

def test_receiver_that_breaks_tells_the_waiting_requester(tcp_pair):
    a, b = tcp_pair
    sender = connect.SenderSide(sock=a, index=5)
    receiver = connect.ReceiverSide(sock=b)
    sent = sender.send(b"kept unanswered")
    message = in_thread(receiver.recv)()
    a.sendall(b"GET / HTTP/1.1\r\n\r\n........")  # garbage in the requester's stream
    with pytest.raises(ConnectionError, match="malformed frame: frame kind 71"):
        in_thread(receiver.recv)()
    # The requester hears of it at once, although the message is still held unanswered.
    with pytest.raises(ConnectionError, match=r"^request 1 to participant #5 at .*: connection "
                                              r"closed by the peer"):
        in_thread(sent.get)(timeout=5)
    del message


def test_requester_that_breaks_tells_the_server(tcp_pair):
    a, b = tcp_pair
    sender = connect.SenderSide(sock=a, index=5)
    receiver = connect.ReceiverSide(sock=b)
    sent = sender.send(b"question")
    held = in_thread(receiver.recv)()  # unanswered, and not released: no DROPPED either
    b.sendall(frame(REPLY, 99, b"for a request never sent"))
    with pytest.raises(ConnectionError, match="which was never sent"):
        in_thread(sent.get)()
    with pytest.raises(ConnectionError, match="^no more requests from coordinator at .*: connection "
                                              "closed by the peer"):
        in_thread(receiver.recv)(timeout=5)
    del held


# ---- the owner closes the socket -------------------------------------------------------------

@pytest.mark.parametrize("waiter", ["get", "recv"])
def test_closing_the_socket_wakes_its_waiter_and_hangs_up(tcp_pair, waiter):
    a, b = tcp_pair
    sender = connect.SenderSide(sock=a, index=1)
    receiver = connect.ReceiverSide(sock=b)
    if waiter == "get":
        sent = sender.send(b"never answered")
        waiting, ours, theirs = in_thread(sent.get), a, b
        assert read_frame(b)[0] == REQUEST
    else:
        waiting, ours, theirs = in_thread(receiver.recv), b, a
        assert read_frame(a) == (READY, 0, b"")  # the server is open and waits for requests
    started = time.monotonic()
    ours.close()
    # Whether the server had opened the connection yet or not, the close is no refusal.
    with pytest.raises(ConnectionError, match="the socket was closed while the channel still used it") as info:
        waiting(timeout=5)
    assert not isinstance(info.value, connect.AuthenticationError)
    assert time.monotonic() - started < 2
    assert_hung_up(theirs)


@pytest.mark.parametrize("waiter", ["get", "recv"])
def test_closing_the_socket_under_tls_wakes_both_ends(tcp_pair, keyed, waiter):
    a, b = tcp_pair
    receiver = connect.ReceiverSide(sock=b)
    opening = in_thread(receiver.recv)
    sender = connect.SenderSide(sock=a, index=1)
    sent = sender.send(b"never answered")
    unanswered = opening()
    if waiter == "get":
        waiting, ours, other_end = in_thread(sent.get), a, in_thread(receiver.recv)
    else:
        waiting, ours, other_end = in_thread(receiver.recv), b, in_thread(sent.get)
    started = time.monotonic()
    ours.close()
    with pytest.raises(ConnectionError, match="the socket was closed while the channel still used it"):
        waiting(timeout=5)
    assert time.monotonic() - started < 2
    with pytest.raises(ConnectionError, match="closed by the peer"):
        other_end(timeout=5)
    del unanswered


# ---- a participant that never serves this coordinator ---------------------------------------

def test_keyless_requester_learns_that_nobody_serves_it(handshake_timeout):
    """A listening socket that never accepts: a participant busy with another coordinator."""
    handshake_timeout(0.5)
    with socket.create_server(("127.0.0.1", 0), backlog=1) as busy:
        sock = host.connect_to(*busy.getsockname())
        with sock:
            client = host.ConnClient(sock, index=2)  # returns at once: nothing to wait for yet
            pending = client.call("train").run()
            started = time.monotonic()
            with pytest.raises(ConnectionError) as info:
                in_thread(pending.get)(timeout=5)
            assert time.monotonic() - started < 3
    text = str(info.value)
    assert text.startswith("request 1 to participant #2 at 127.0.0.1:")
    assert ("the peer did not confirm the connection within 0.5 s: it may serve another "
            "coordinator, not listen yet, or not be a tandril participant") in text


def test_second_coordinator_is_told_within_the_timeout(handshake_timeout, keyed, monkeypatch):
    handshake_timeout(0.5)
    ended = threading.Event()
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.set())
    listener = host.Socket("127.0.0.1", 0)
    port = listener.sock.getsockname()[1]
    first = host.connect_to("127.0.0.1", port)
    accepted = listener.get_incoming()
    server = host.ConnServer(accepted)
    server.add("who")(lambda: "first")
    with listener.sock, accepted, first:
        assert in_thread(host.ConnClient(first).call("who").run().get)() == "first"
        # Served: the participant takes no more connections, and this one stays queued.
        with host.connect_to("127.0.0.1", port) as second, \
                pytest.raises(connect.AuthenticationError,
                              match="no answer to the handshake within 0.5 s: the peer may serve "
                                    "another coordinator"):
            in_thread(host.ConnClient, second)()
    # The first coordinator hanging up ends the server's receiving thread.
    assert ended.wait(5)


# ---- an opening interrupted half-way ---------------------------------------------------------

def test_interrupted_opening_leaves_no_wedged_socket(tcp_pair, keyed):
    """Ctrl-C while the peer is silent: later sides over the socket learn it at once."""
    class Stop(Exception):
        pass

    a, _ = tcp_pair
    with interrupted_after(0.3, Stop), pytest.raises(Stop):
        connect.SenderSide(sock=a)
    with pytest.raises(connect.AuthenticationError, match="interrupted by a signal"):
        in_thread(connect.SenderSide, a)(timeout=5)


# ---- signals -----------------------------------------------------------------------------------

@pytest.fixture
def long_spin_wait():
    before = connect.spin_wait()
    connect.set_spin_wait(100_000)
    yield
    connect.set_spin_wait(before)


def test_signal_during_the_spin_wait_ends_get(tcp_pair, long_spin_wait):
    """A signal that lands while the reader looks for data, not in a system call that it
    interrupts, still ends the wait: it is not left for the next reply to notice."""
    class Stop(Exception):
        pass

    a, b = tcp_pair
    sent = connect.SenderSide(sock=a, index=1).send(b"q")
    read_frame(b)
    b.sendall(frame(READY, 0))
    late_reply = threading.Timer(3, b.sendall, (frame(REPLY, sent.request_id, b"late"),))
    late_reply.start()
    try:
        started = time.monotonic()
        with interrupted_after(0.03, Stop), pytest.raises(Stop):
            sent.get()
        assert time.monotonic() - started < 1
    finally:
        late_reply.cancel()


def test_signal_between_header_bytes_costs_nothing(tcp_pair):
    class Stop(Exception):
        pass

    a, b = tcp_pair
    sender = connect.SenderSide(sock=a, index=1)
    sent = sender.send(b"q")
    read_frame(b)
    reply = frame(READY, 0) + frame(REPLY, sent.request_id, b"whole")
    b.sendall(reply[:24 + 10])  # READY and the first ten bytes of the reply's header
    with interrupted_after(0.3, Stop), pytest.raises(Stop):
        sent.get()
    b.sendall(reply[24 + 10:])
    assert in_thread(sent.get)() == b"whole"


def voluntary_switches(native_id):
    with open(f"/proc/self/task/{native_id}/status") as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches line")


def test_waiting_threads_off_the_main_thread_sleep(tcp_pair):
    """Signal handlers run on the main thread only: other waiters have no reason to wake.
    The one that reads for all looks at its socket twice a second; the others sleep."""
    a, _ = tcp_pair
    sender = connect.SenderSide(sock=a)
    pending = [sender.send(b"x"), sender.send(b"y")]
    natives = []
    started = threading.Barrier(len(pending) + 1)

    def wait(sent):
        natives.append(threading.get_native_id())
        started.wait()
        with pytest.raises(ConnectionError):
            sent.get()

    waiting = [in_thread(wait, sent) for sent in pending]
    started.wait()
    time.sleep(0.3)  # both are inside get() by now; a late one only lowers the count
    before = [voluntary_switches(n) for n in natives]
    time.sleep(2)  # the span being measured
    wakes = [voluntary_switches(n) - b for n, b in zip(natives, before)]
    a.shutdown(socket.SHUT_RDWR)
    for w in waiting:
        w()
    assert sorted(wakes)[0] <= 1 and sorted(wakes)[1] <= 7, wakes


# ---- limits ------------------------------------------------------------------------------------

def test_huge_handshake_timeout_means_no_deadline(tcp_pair, keyed, handshake_timeout):
    handshake_timeout(1e300)
    a, b = tcp_pair
    receiver = connect.ReceiverSide(sock=b)
    receiving = in_thread(receiver.recv)
    sent = connect.SenderSide(sock=a).send(b"over a keyed connection")
    receiving().reply(data=b"fine")
    assert in_thread(sent.get)() == b"fine"


def test_requests_that_nobody_serves_are_bounded(tcp_pair):
    a, b = tcp_pair
    sent = connect.SenderSide(sock=a, index=6).send(b"q")
    flood = b"".join(frame(REQUEST, i, b"x" * 100) for i in range(1, 200))
    sender = threading.Thread(target=lambda: b.sendall(frame(READY, 0) + flood), daemon=True)
    sender.start()
    with pytest.raises(ConnectionError, match=r"protocol error: the peer sends requests, but no "
                                              r"ReceiverSide serves this connection \(65 requests"):
        in_thread(sent.get)()


# ---- a reply read late -------------------------------------------------------------------------

def test_large_reply_read_long_after_it_was_sent(tcp_pair):
    """The reply fills the requester's receive window and waits there, longer than the
    channel's dead-peer time, while both ends are alive: it must still arrive intact."""
    a, b = tcp_pair
    sender = connect.SenderSide(sock=a)
    receiver = connect.ReceiverSide(sock=b)
    sent = sender.send(b"big")
    message = in_thread(receiver.recv)()
    payload = bytes(range(256)) * (1 << 18)  # 64 MiB
    replying = in_thread(message.reply, payload)
    time.sleep(30)  # the scenario itself: get() called long after the reply started
    assert in_thread(sent.get)(timeout=30) == payload
    replying(timeout=30)
