"""tandril.connect over real loopback sockets, against itself and against a raw peer that
writes frames by hand."""

import concurrent.futures
import gc
import os
import random
import re
import socket
import threading
import time

import pytest

import tandril.connect as connect

from support import DROPPED, HEADER, KEY, READY, REPLY, REQUEST, frame, in_thread, interrupted_after, read_exact, read_frame  # noqa: F401


@pytest.fixture(params=["plain", "tls"])
def sides(request, tcp_pair, no_key):
    """A requester's and a server's side over one connection, without a key (in the clear)
    and with one (TLS): what the channel guarantees must hold either way."""
    a, b = tcp_pair
    b.settimeout(None)  # both ends blocking; test_user_timeout_on_the_sockets covers timeouts
    if request.param == "plain":
        return connect.SenderSide(sock=a, index=7), connect.ReceiverSide(sock=b)
    connect.set_key(KEY)
    receiver = connect.ReceiverSide(sock=b)
    # The server's first recv() opens the connection, for which the requester waits; one
    # request and its reply then leave both ends idle, as a fresh connection is.
    opening = in_thread(receiver.recv)
    sender = connect.SenderSide(sock=a, index=7)
    first = sender.send(b"opening")
    opening().reply(data=b"opened")
    assert first.get() == b"opened"
    return sender, receiver


def peer_of(sock):
    host, port = sock.getpeername()
    return f"participant #7 at {host}:{port}"


# ---- requests and replies -------------------------------------------------------------------

@pytest.mark.parametrize("payload", [b"", b"abc", bytes(range(256)) * 800, bytearray(b"xyz")],
                         ids=["empty", "small", "200k", "bytearray"])
@pytest.mark.parametrize("by_keyword", [True, False], ids=["data=", "positional"])
def test_round_trip(sides, payload, by_keyword):
    sender, receiver = sides
    sent = sender.send(payload)
    msg = receiver.recv()
    assert type(msg.data) is bytes and msg.data == bytes(payload)
    assert msg.request_id == sent.request_id
    answer = b"re:" + msg.data
    if by_keyword:
        assert msg.reply(data=answer) is None
    else:
        msg.reply(answer)
    first = sent.get()
    assert first == answer
    assert sent.get() == answer  # the reply is kept for every later get()


def test_out_of_order_replies_from_several_threads(sides):
    sender, receiver = sides
    sent = [sender.send(b"%d" % i) for i in range(40)]
    messages = [receiver.recv() for _ in sent]
    random.Random(1).shuffle(messages)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for f in [pool.submit(m.reply, data=b"re:" + m.data) for m in messages]:
            f.result(timeout=10)
    del messages
    for i, s in reversed(list(enumerate(sent))):
        assert s.get() == b"re:%d" % i


def serve(receiver, handler, pool):
    """A receive loop like the function server's: each request runs on the pool. Returns
    the loop's thread, which ends once the requester's end is closed."""
    def loop():
        while True:
            try:
                message = receiver.recv()
            except ConnectionError:
                return
            pool.submit(handler, message)
            del message

    t = threading.Thread(target=loop, daemon=True)
    t.start()
    return t


def stop_serving(tcp_pair, loop):
    """Closes the requester's end and waits for the loop to end, so that the server's end
    is not closed under a thread that still reads from it."""
    tcp_pair[0].close()
    loop.join(10)
    assert not loop.is_alive(), "the receive loop outlived its connection"


def test_many_threads_waiting_at_once(sides, tcp_pair):
    sender, receiver = sides

    def handler(msg):
        time.sleep(random.random() / 2000)
        msg.reply(data=msg.data[::-1])

    def client(t):
        for batch in range(10):
            sent = [(sender.send(b"t%d-%d-%d" % (t, batch, k)), k) for k in range(5)]
            for s, k in reversed(sent):
                assert s.get() == (b"t%d-%d-%d" % (t, batch, k))[::-1]
        return t

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        loop = serve(receiver, handler, pool)
        results = [in_thread(client, t) for t in range(8)]
        assert [r(timeout=60) for r in results] == list(range(8))
    stop_serving(tcp_pair, loop)


# ---- dropped requests ---------------------------------------------------------------------

def test_request_dropped_when_served_function_raises(sides, tcp_pair):
    sender, receiver = sides

    def handler(msg):
        if msg.data == b"boom":
            raise ValueError("served function failed")
        msg.reply(data=b"ok")

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        loop = serve(receiver, handler, pool)
        bad = sender.send(b"boom")
        with pytest.raises(connect.RequestDropped) as info:
            in_thread(bad.get)(timeout=5)
        text = str(info.value)
        assert f"request {bad.request_id} to {peer_of(tcp_pair[0])}" in text
        assert "served function raised" in text
        with pytest.raises(connect.RequestDropped):
            bad.get()
        # The connection is still good.
        assert in_thread(sender.send(b"next").get)(timeout=5) == b"ok"
    stop_serving(tcp_pair, loop)


def test_unreplied_message_released_by_hand(sides):
    sender, receiver = sides
    sent = sender.send(b"x")
    msg = receiver.recv()
    del msg
    assert isinstance(connect.RequestDropped("x"), RuntimeError)
    with pytest.raises(connect.RequestDropped, match=f"request {sent.request_id} "):
        in_thread(sent.get)(timeout=5)


def test_second_reply_is_refused(sides):
    sender, receiver = sides
    sent = sender.send(b"x")
    msg = receiver.recv()
    msg.reply(data=b"one")
    with pytest.raises(RuntimeError, match="replied to already"):
        msg.reply(data=b"two")
    assert sent.get() == b"one"


def test_released_request_and_repeated_reply_are_discarded(tcp_pair):
    a, b = tcp_pair
    sender = connect.SenderSide(sock=a, index=7)
    forgotten = sender.send(b"forgotten")
    kept = sender.send(b"kept")
    forgotten_id = forgotten.request_id
    del forgotten
    read_frame(b), read_frame(b)
    b.sendall(frame(READY, 0)
              + frame(REPLY, forgotten_id, b"late" * 1000)
              + frame(REPLY, kept.request_id, b"first")
              + frame(REPLY, kept.request_id, b"second")
              + frame(DROPPED, kept.request_id))
    assert kept.get() == b"first"
    # Those frames were read past cleanly: the next reply is still found.
    after = sender.send(b"after")
    read_frame(b)
    b.sendall(frame(REPLY, after.request_id, b"fine"))
    assert in_thread(after.get)(timeout=5) == b"fine"
    assert kept.get() == b"first"


def test_connection_state_outlives_its_sides(tcp_pair):
    a, b = tcp_pair
    receiver = connect.ReceiverSide(sock=b)
    first = connect.SenderSide(sock=a)
    sent = first.send(b"old")
    old = receiver.recv()
    del sent, first
    gc.collect()
    second = connect.SenderSide(sock=a)
    sent = second.send(b"new")
    # Numbering goes on, so the reply to the old request cannot be taken for the new one.
    assert sent.request_id == old.request_id + 1
    old.reply(data=b"late")
    receiver.recv().reply(data=b"fresh")
    assert sent.get() == b"fresh"


def test_two_sender_sides_over_one_socket(tcp_pair):
    a, b = tcp_pair
    one = connect.SenderSide(sock=a, index=0)
    two = connect.SenderSide(sock=a, index=1)
    assert (one.index, two.index) == (0, 1)
    receiver = connect.ReceiverSide(sock=b)
    sent = [(side.send(b"%d" % i), i) for i in range(6) for side in (one, two)]
    assert len({s.request_id for s, _ in sent}) == len(sent)
    for _ in sent:
        m = receiver.recv()
        m.reply(data=m.data + b"!")
    for s, i in sent:
        assert s.get() == b"%d!" % i
    pending = [one.send(b"a"), two.send(b"b")]
    unanswered = [receiver.recv(), receiver.recv()]  # held: releasing them would drop them
    b.shutdown(socket.SHUT_RDWR)
    host, port = a.getpeername()
    for s, label in zip(pending, ["participant #0", "participant #1"]):
        with pytest.raises(ConnectionError, match=f"{label} at {host}:{port}"):
            in_thread(s.get)(timeout=5)
    del unanswered


# ---- frame limit and large payloads --------------------------------------------------------

def test_parts_go_out_as_one_payload_and_arrive_writable(sides, tcp_pair):
    """A list of buffers is sent as one payload without joining them first; a writable
    receiver gets a bytearray of its own."""
    sender, receiver = sides
    big = bytes(range(256)) * 1000
    sent = sender.send([b"head", memoryview(big)[1:], bytearray(b""), b"tail"])
    msg = in_thread(receiver.recv)()
    assert msg.data == b"head" + big[1:] + b"tail"
    msg.reply(data=(b"re", b":", msg.data[:4]))
    assert in_thread(sent.get)() == b"re:head"
    with pytest.raises(TypeError):
        sender.send([b"ok", 7])


def test_writable_requests(no_key):
    a, b = socket.socketpair()
    with a, b:
        requester, server = connect.SenderSide(sock=a), connect.ReceiverSide(sock=b, writable=True)
        requester.send(b"abc")
        data = in_thread(server.recv)().data
        assert type(data) is bytearray and data == b"abc"
        data[0] = ord("x")  # the receiver's own to change


def test_a_reply_is_read_into_the_buffer_lent_for_it_when_it_fits(sides):
    """Replies that fit land in the requester's buffer, round after round, and get() views
    them there; one that does not fit gets bytes of its own; a request released before its
    reply leaves the buffer alone."""
    sender, receiver = sides
    lent = bytearray(64 * 1024)
    for reply in (b"x" * 40_000, b"short", b"y" * 65_536):
        sent = sender.send(b"q", reply_into=lent)
        in_thread(receiver.recv)().reply(data=reply)
        got = in_thread(sent.get)()
        assert type(got) is memoryview and got == reply and got.obj is not None
        assert lent[:len(reply)] == reply
        del got, sent
    too_long = sender.send(b"q", reply_into=lent)
    in_thread(receiver.recv)().reply(data=b"z" * 70_000)
    got = in_thread(too_long.get)()
    assert type(got) is bytes and got == b"z" * 70_000 and lent[:1] == b"y"
    released = sender.send(b"q", reply_into=lent)
    msg = in_thread(receiver.recv)()
    del released
    msg.reply(data=b"late")
    follow = sender.send(b"q")
    in_thread(receiver.recv)().reply(data=b"after")
    assert in_thread(follow.get)() == b"after" and lent[:4] == b"yyyy"
    with pytest.raises(TypeError, match="reply_into must be a writable buffer"):
        sender.send(b"q", reply_into=b"read-only")


def test_get_with_a_timeout_loses_nothing(sides):
    sender, receiver = sides
    sent = sender.send(b"slow")
    msg = in_thread(receiver.recv)()
    with pytest.raises(TimeoutError, match="^request .* to participant #7 at .*: no reply within 0.05 s"):
        sent.get(timeout=0.05)
    msg.reply(data=b"late")
    assert sent.get(timeout=5) == b"late"
    with pytest.raises(ValueError, match="timeout must be None or 0 or more seconds"):
        sent.get(timeout=-1)


def test_wait_over_many_connections(no_key):
    """One thread waits for replies from several connections: as they arrive, in the order
    given, up to `count`, until the timeout; a broken connection's request counts as done."""
    pairs = [socket.socketpair() for _ in range(3)]
    try:
        senders = [connect.SenderSide(sock=a, index=i) for i, (a, _) in enumerate(pairs)]
        receivers = [connect.ReceiverSide(sock=b) for _, b in pairs]
        sent = [s.send(b"q%d" % i) for i, s in enumerate(senders)]
        messages = [in_thread(r.recv)() for r in receivers]
        started = time.monotonic()
        assert connect.wait(sent, timeout=0.2) == []
        assert time.monotonic() - started >= 0.2
        messages[2].reply(data=b"two")
        assert connect.wait(sent) == [sent[2]]
        pairs[0][1].close()  # participant 0's end goes away
        assert connect.wait(sent, count=2, timeout=5) == [sent[0], sent[2]]
        with pytest.raises(ConnectionError, match="^request 1 to participant #0"):
            sent[0].get()
        messages[1].reply(data=b"one")
        assert connect.wait(sent, count=3, timeout=5) == sent
        assert [sent[1].get(), sent[2].get()] == [b"one", b"two"]
        with pytest.raises(TypeError, match="wait\\(\\) takes SentMessage objects"):
            connect.wait([b"not a message"])
    finally:
        for a, b in pairs:
            a.close()
            b.close()


def test_payload_over_64_mib(sides):
    sender, receiver = sides
    payload = bytes(range(256)) * (80 * 4096)  # 80 MiB
    incoming = in_thread(receiver.recv)  # the socket buffers hold far less than the payload
    sent = sender.send(payload)
    msg = incoming(timeout=30)
    assert msg.data == payload
    replying = in_thread(msg.reply, msg.data)
    del msg
    assert sent.get() == payload
    replying(timeout=30)


def test_payload_over_the_limit_is_refused_by_the_sender(sides, frame_limit):
    sender, receiver = sides
    frame_limit(100)
    with pytest.raises(ValueError, match="101 bytes is over the frame limit of 100 bytes"):
        sender.send(b"x" * 101)
    sent = sender.send(b"x" * 100)
    msg = receiver.recv()
    with pytest.raises(ValueError, match="101 bytes is over the frame limit of 100 bytes"):
        msg.reply(data=b"y" * 101)
    del msg  # the refused reply left the request unanswered
    with pytest.raises(connect.RequestDropped):
        in_thread(sent.get)(timeout=5)


def test_frame_limit_setting(frame_limit):
    assert connect.frame_limit() == 16 << 30
    frame_limit(1 << 20)
    assert connect.frame_limit() == 1 << 20
    with pytest.raises(ValueError, match="between 0 and"):
        frame_limit(-1)
    with pytest.raises(TypeError):
        frame_limit("big")
    assert connect.frame_limit() == 1 << 20


# ---- broken connections ----------------------------------------------------------------------

@pytest.mark.parametrize("cut, reason", [
    (0, "connection closed by the peer$"),
    (10, r"in the middle of a frame header \(10 of 24 bytes received\)"),
    (24 + 40, r"in the middle of a REPLY frame \(40 of 100 payload bytes received\)"),
])
def test_peer_closes_mid_frame(tcp_pair, cut, reason):
    a, b = tcp_pair
    peer = peer_of(a)  # a broken connection is shut down: it has no peer any more
    sender = connect.SenderSide(sock=a, index=7)
    waiting = sender.send(b"1")
    later = sender.send(b"2")
    pending = in_thread(waiting.get)
    read_frame(b), read_frame(b)
    b.sendall(frame(READY, 0) + frame(REPLY, later.request_id, b"z" * 100)[:cut])
    b.shutdown(socket.SHUT_RDWR)
    expected = f"got no reply: .*{reason}"
    with pytest.raises(ConnectionError, match=expected) as info:
        pending(timeout=5)
    assert peer in str(info.value)
    with pytest.raises(ConnectionError, match=expected):
        later.get()
    with pytest.raises(ConnectionError, match=f"cannot send to {peer}"):
        sender.send(b"3")


def test_recv_hands_out_whole_requests_then_raises(tcp_pair):
    a, b = tcp_pair
    receiver = connect.ReceiverSide(sock=b)
    host, port = b.getpeername()
    a.sendall(frame(REQUEST, 1, b"whole") + frame(REQUEST, 2, b"cut off")[:30])
    a.shutdown(socket.SHUT_RDWR)
    whole = receiver.recv()  # held: releasing it would write a DROPPED frame
    assert whole.data == b"whole"
    with pytest.raises(ConnectionError,
                       match=rf"no more requests from coordinator at {host}:{port}: .*middle of a REQUEST"):
        in_thread(receiver.recv)(timeout=5)
    with pytest.raises(ConnectionError):
        receiver.recv()


@pytest.mark.parametrize("header, detail", [
    (frame(0, 1), r"frame kind 0 is none of REQUEST \(1\), REPLY \(2\), DROPPED \(3\)"),
    (frame(9, 1), "frame kind 9 is none of"),
    (bytes([2, 0, 0, 5, 0, 0, 0, 0]) + bytes(16), "reserved header byte 3 is 5, must be 0"),
    (frame(DROPPED, 1, length=5), "a DROPPED frame carries no payload, but its payload length is 5"),
    (frame(REPLY, 1, length=1 << 40),
     "payload length 1099511627776 of a REPLY frame exceeds the frame limit of 1048576 bytes"),
], ids=["kind-0", "kind-9", "reserved", "dropped-with-payload", "1-TiB"])
def test_malformed_frame_breaks_the_connection(tcp_pair, frame_limit, header, detail):
    a, b = tcp_pair
    frame_limit(1 << 20)
    sender = connect.SenderSide(sock=a, index=7)
    sent = sender.send(b"q")
    read_frame(b)
    b.sendall(header)
    with pytest.raises(ConnectionError, match=f"got no reply: malformed frame: {detail}") as info:
        in_thread(sent.get)(timeout=5)
    assert peer_of(a) in str(info.value)
    with pytest.raises(ConnectionError, match="malformed frame"):
        sender.send(b"r")


def test_malformed_request_fails_recv(tcp_pair):
    a, b = tcp_pair
    receiver = connect.ReceiverSide(sock=b)
    a.sendall(frame(REQUEST, 1, b"fine") + frame(7, 2))
    assert receiver.recv().data == b"fine"
    with pytest.raises(ConnectionError, match="malformed frame: frame kind 7"):
        in_thread(receiver.recv)(timeout=5)


def test_reply_for_a_request_never_sent(tcp_pair):
    a, b = tcp_pair
    sender = connect.SenderSide(sock=a, index=7)
    sent = sender.send(b"q")
    read_frame(b)
    b.sendall(frame(READY, 0) + frame(REPLY, sent.request_id + 1, b"?"))
    with pytest.raises(ConnectionError, match=r"REPLY frame for request \d+, which was never sent"):
        in_thread(sent.get)(timeout=5)


# ---- sockets, signals, construction -----------------------------------------------------------

def test_user_timeout_on_the_sockets(tcp_pair):
    a, b = tcp_pair
    a.settimeout(0.05)
    b.settimeout(0.05)
    sender = connect.SenderSide(sock=a, index=7)
    receiver = connect.ReceiverSide(sock=b)
    incoming = in_thread(receiver.recv)
    time.sleep(0.3)  # recv() waits past the socket's timeout
    big = os.urandom(8 << 20)  # fills the socket buffers: writes and reads hit EAGAIN
    sent = sender.send(big)
    msg = incoming(timeout=10)
    assert msg.data == big

    def slow_reply():
        time.sleep(0.3)
        msg.reply(data=msg.data[::-1])

    replying = in_thread(slow_reply)
    assert in_thread(sent.get)(timeout=10) == big[::-1]
    replying(timeout=10)


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("role", ["reader", "waiter"])
def test_signal_interrupts_get(tcp_pair, role):
    a, b = tcp_pair
    sender = connect.SenderSide(sock=a, index=7)
    other = sender.send(b"other")
    mine = sender.send(b"mine")
    if role == "waiter":
        reading = in_thread(other.get)  # this thread becomes the reader
        time.sleep(0.1)

    with interrupted_after(0.2, Interrupted), pytest.raises(Interrupted):
        mine.get()
    # Nothing was lost: both replies still reach their requests.
    read_frame(b), read_frame(b)
    b.sendall(frame(READY, 0) + frame(REPLY, mine.request_id, b"m") + frame(REPLY, other.request_id, b"o"))
    assert in_thread(mine.get)(timeout=5) == b"m"
    if role == "waiter":
        assert reading(timeout=5) == b"o"
    else:
        assert other.get() == b"o"


def test_construction_errors():
    with socket.socket() as unconnected:
        with pytest.raises(OSError, match="SenderSide: the channel needs a connected socket"):
            connect.SenderSide(sock=unconnected)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        with pytest.raises(ValueError, match="needs a stream socket"):
            connect.ReceiverSide(sock=udp)
    closed = socket.socket()
    closed.close()
    with pytest.raises(ValueError, match="this one is closed"):
        connect.SenderSide(sock=closed)
    for cls in (connect.Message, connect.SentMessage):
        with pytest.raises(TypeError, match="cannot create"):
            cls()


def test_socketpair_peer_label():
    a, b = socket.socketpair()
    with a, b:
        sender = connect.SenderSide(sock=a, index="left")
        assert re.fullmatch(r"unix:.*", sender.peer)
        sent = sender.send(b"x")
        msg = connect.ReceiverSide(sock=b).recv()
        msg.reply(data=b"y")
        assert sent.get() == b"y"
        b.shutdown(socket.SHUT_RDWR)
        with pytest.raises(ConnectionError, match="participant #left at unix:"):
            in_thread(sender.send(b"z").get)(timeout=5)
