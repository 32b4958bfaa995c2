"""Hostile and broken bytes from the peer, written by hand onto a real loopback socket.

Outcomes, as the channel defines them:
- a malformed frame (unknown kind, reserved bytes set, a DROPPED frame with a payload, a
  length over the frame limit) breaks the connection before anything is allocated for it:
  every waiting and later get(), recv() and send() raises ConnectionError naming the peer
  and what was wrong;
- the peer closing in the middle of a header or a payload does the same, saying how much
  of the frame had come;
- a REPLY or DROPPED frame for a request id that was never sent is a protocol error and
  breaks the connection the same way;
- a second answer (REPLY or DROPPED) to a request that has had its answer, or an answer to
  a request whose handle is gone, is read past and discarded: the first answer stands and
  the connection stays usable;
- a REQUEST frame that reaches the requesting side is queued for a ReceiverSide over the
  same socket (the channel carries requests both ways) and does not disturb the replies.

The channel's own tests (tests/connect) cover each malformed header once; these add what
they leave out: that no memory is taken for a refused length, unasked answers on either
side, every order of two answers, and streams damaged at random.
"""
import random
import re
import tracemalloc

import pytest

import tandril.connect as connect
from faults_helpers import (DROPPED, READY, REPLY, REQUEST, frame, header, loopback_pair, read_frame,
                            within)


def peer_label(sock):
    host, port = sock.getsockname()
    return f"{host}:{port}"


# (bytes the peer answers request 1 with, expected reason)
BREAKING_REPLIES = [
    (header(REPLY, 1, 1025),
     "malformed frame: payload length 1025 of a REPLY frame exceeds the frame limit of 1024 bytes"),
    # Small enough to allocate, so that an allocation made before the check would show.
    (header(REPLY, 1, 64 << 20), f"malformed frame: payload length {64 << 20} of a REPLY frame "
                                 "exceeds the frame limit"),
    (header(REPLY, 1, 2**64 - 1),
     f"malformed frame: payload length {2**64 - 1} of a REPLY frame exceeds the frame limit"),
    (header(REQUEST, 2, 2**40), f"malformed frame: payload length {2**40} of a REQUEST frame "
                                "exceeds the frame limit"),
    (frame(REPLY, 0, b"zero"), "protocol error: a REPLY frame for request 0, which was never "
                               "sent (the last request sent is 1)"),
    (frame(DROPPED, 9), "protocol error: a DROPPED frame for request 9, which was never sent"),
]
BREAKING_IDS = ["over-limit", "64-MiB", "length-2**64-1", "request-over-limit", "reply-id-0",
                "dropped-never-sent"]


@pytest.mark.parametrize("answer, reason", BREAKING_REPLIES, ids=BREAKING_IDS)
def test_requester_breaks_cleanly_on_a_bad_answer(tcp_pair, frame_limit, answer, reason):
    ours, theirs = tcp_pair
    frame_limit(1024)
    label = f"participant #3 at {peer_label(theirs)}"
    sender = connect.SenderSide(sock=ours, index=3)
    tracemalloc.start()
    try:
        sent = sender.send(b"question")
        assert read_frame(theirs) == (REQUEST, 1, b"question")
        theirs.sendall(frame(READY, 0) + answer)
        with pytest.raises(ConnectionError) as failure:
            within(sent.get)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20, "memory was allocated for a refused frame"
    text = str(failure.value)
    assert text.startswith(f"request 1 to {label}") and reason in text, text
    # The connection stays broken, with the same reason, for every later use.
    with pytest.raises(ConnectionError, match="got no reply: " + re.escape(reason)):
        sent.get()
    with pytest.raises(ConnectionError, match=r"^cannot send to participant #3 at .*: " +
                       re.escape(reason)):
        sender.send(b"again")


@pytest.mark.parametrize("stream, reason", [
    (header(REQUEST, 1, 1025), "payload length 1025 of a REQUEST frame exceeds the frame limit "
                               "of 1024 bytes"),
    (frame(REPLY, 1, b"unasked"), "protocol error: a REPLY frame for request 1, which was never "
                                  "sent (the last request sent is 0)"),
    (frame(DROPPED, 1), "protocol error: a DROPPED frame for request 1, which was never sent"),
], ids=["over-limit", "unasked-reply", "unasked-dropped"])
def test_receiver_hands_out_earlier_requests_then_breaks(tcp_pair, frame_limit, stream, reason):
    ours, theirs = tcp_pair
    frame_limit(1024)
    receiver = connect.ReceiverSide(sock=ours)
    theirs.sendall(frame(REQUEST, 1, b"first") + frame(REQUEST, 2, b"second") + stream)
    first = within(receiver.recv)
    second = within(receiver.recv)
    assert (first.request_id, first.data, second.request_id, second.data) == (
        1, b"first", 2, b"second")
    with pytest.raises(ConnectionError) as failure:
        within(receiver.recv)
    text = str(failure.value)
    assert text.startswith(f"no more requests from coordinator at {peer_label(theirs)}: ")
    assert reason in text, text
    with pytest.raises(ConnectionError, match="cannot reply to request 1 from coordinator"):
        first.reply(data=b"too late")


class TestRepeatedAnswers:
    """A request takes its first answer; later answers for it are read past."""

    @pytest.mark.parametrize("answers, outcome", [
        ([frame(REPLY, 1, b"one"), frame(DROPPED, 1)], b"one"),
        ([frame(DROPPED, 1), frame(REPLY, 1, b"two")], connect.RequestDropped),
        ([frame(DROPPED, 1), frame(DROPPED, 1)], connect.RequestDropped),
    ], ids=["reply-dropped", "dropped-reply", "dropped-dropped"])
    def test_first_answer_stands_and_the_connection_goes_on(self, tcp_pair, answers, outcome):
        ours, theirs = tcp_pair
        sender = connect.SenderSide(sock=ours)
        sent = sender.send(b"q1")
        theirs.sendall(frame(READY, 0) + b"".join(answers))

        def answer():
            try:
                return sent.get()
            except connect.RequestDropped as e:
                return type(e)

        assert within(answer) == outcome
        # The second answer is still in the socket; the next request's reader passes it.
        second = sender.send(b"q2")
        assert [read_frame(theirs)[1:] for _ in range(2)] == [(1, b"q1"), (2, b"q2")]
        theirs.sendall(frame(REPLY, 2, b"for q2"))
        assert within(second.get) == b"for q2"
        assert within(answer) == outcome


def test_request_reaching_the_requester_waits_for_a_receiver(tcp_pair):
    ours, theirs = tcp_pair
    sender = connect.SenderSide(sock=ours)
    sent = sender.send(b"question")
    theirs.sendall(frame(READY, 0) + frame(REQUEST, 7, b"the other way") + frame(REPLY, 1, b"answer"))
    assert within(sent.get) == b"answer"
    message = within(connect.ReceiverSide(sock=ours).recv)
    assert (message.request_id, message.data) == (7, b"the other way")
    message.reply(data=b"back")
    assert read_frame(theirs) == (REQUEST, 1, b"question")
    assert read_frame(theirs) == (REPLY, 7, b"back")


def mutate(rng, stream):
    """Random damage to a byte stream: flipped, inserted and removed bytes, or a cut."""
    data = bytearray(stream)
    for _ in range(rng.randint(1, 4)):
        op = rng.random()
        at = rng.randrange(len(data) + 1)
        if op < 0.5 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif op < 0.7:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op < 0.9:
            del data[at:at + rng.randint(1, 8)]
        else:
            del data[at:]
    return bytes(data)


def damaged_streams(rng, frames):
    stream = b"".join(frames)
    for i in range(60):
        if i % 4 == 0:
            yield bytes(rng.randrange(256) for _ in range(rng.randint(1, 200)))
        else:
            yield mutate(rng, stream)


def test_damaged_request_streams_end_in_connection_error(frame_limit):
    frame_limit(1 << 20)
    rng = random.Random(1234)
    frames = [frame(REQUEST, i, bytes([i]) * (10 * i)) for i in range(1, 6)]
    for stream in damaged_streams(rng, frames):
        ours, theirs = loopback_pair()
        try:
            receiver = connect.ReceiverSide(sock=ours)
            theirs.sendall(stream)
            theirs.close()
            received = []
            with pytest.raises(ConnectionError, match="^no more requests from coordinator at "):
                while True:
                    received.append(within(receiver.recv))
            assert all(type(m.data) is bytes for m in received)
            assert len(received) <= len(stream) // 24
        finally:
            ours.close()


def test_damaged_reply_streams_end_each_get_cleanly(frame_limit):
    frame_limit(1 << 20)
    rng = random.Random(4321)
    answers = [frame(REPLY, 3, b"three"), frame(DROPPED, 1), frame(REPLY, 2, b"two" * 30),
               frame(REPLY, 5, b""), frame(REPLY, 4, b"four")]
    seen = set()
    for stream in damaged_streams(rng, answers):
        ours, theirs = loopback_pair()
        try:
            sender = connect.SenderSide(sock=ours)
            sent = [sender.send(b"q%d" % i) for i in range(1, 6)]
            theirs.sendall(frame(READY, 0) + stream)
            theirs.close()
            for s in sent:
                try:
                    got = within(s.get)
                except (connect.RequestDropped, ConnectionError) as e:
                    seen.add(type(e))
                else:
                    assert type(got) is bytes
                    seen.add(bytes)
        finally:
            ours.close()
    assert seen == {bytes, connect.RequestDropped, ConnectionError}
