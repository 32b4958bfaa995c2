"""A socket closed by its owner while the channel still uses it, and its descriptor number
taken by another connection: the channel fails with ConnectionError and never reads from or
writes to the other connection."""
import os
import socket

import pytest

import tandril.connect as connect
from faults_helpers import REPLY, REQUEST, frame, loopback_pair, read_frame, within

CLOSED = ("the socket was closed while the channel still used it (keep it open until the "
          "connection is done with)")


@pytest.fixture
def reuse():
    """reuse(sock) closes `sock` and puts a new, unrelated connection on its descriptor
    number; returns the far end of that connection."""
    made = []

    def close_and_reuse(sock):
        number = sock.fileno()
        sock.close()
        near, far = loopback_pair()
        made.extend([near, far])
        if near.fileno() != number:  # the lowest free number is often the same one
            os.dup2(near.fileno(), number)
            made.append(number)
        far.settimeout(0.2)
        return far

    yield close_and_reuse
    for item in made:
        if isinstance(item, int):
            os.close(item)
        else:
            item.close()


def assert_silent(far):
    with pytest.raises(socket.timeout):
        far.recv(100)


def test_requests_never_reach_the_new_connection(tcp_pair, reuse):
    ours, theirs = tcp_pair
    sender = connect.SenderSide(sock=ours, index=2)
    pending = sender.send(b"before")
    assert read_frame(theirs) == (REQUEST, 1, b"before")
    far = reuse(ours)
    far.sendall(frame(REPLY, 1, b"not from our peer"))
    with pytest.raises(ConnectionError, match=r"^sending request 2 to participant #2 at .*: "
                       + CLOSED.replace("(", r"\(").replace(")", r"\)")):
        sender.send(b"secret")
    with pytest.raises(ConnectionError, match=r"^request 1 to participant #2 at .* got no reply"):
        within(pending.get)
    assert_silent(far)


def test_receiver_neither_reads_nor_answers_on_the_new_connection(tcp_pair, reuse):
    ours, theirs = tcp_pair
    receiver = connect.ReceiverSide(sock=ours)
    theirs.sendall(frame(REQUEST, 1, b"answer me") + frame(REQUEST, 2, b"drop me"))
    first, second = within(receiver.recv), within(receiver.recv)
    far = reuse(ours)
    far.sendall(frame(REQUEST, 1, b"from a stranger"))
    with pytest.raises(ConnectionError, match="^no more requests from coordinator at .*: "
                       "the socket was closed"):
        within(receiver.recv)
    with pytest.raises(ConnectionError, match="^cannot reply to request 1 from coordinator"):
        first.reply(data=b"reply")
    del second  # released unreplied: its DROPPED notice must not go out either
    assert_silent(far)
