"""Message channel: byte payloads as requests one way over a connected stream socket,
one reply per request the other way.

Every SenderSide and ReceiverSide built over the same socket object shares one connection.
The channel never closes the socket; it must stay open while the channel is used. A timeout
set on the socket does not limit the channel's waits. When the connection closes or a
malformed frame arrives, every waiting and later get(), recv(), send() and reply() raises
ConnectionError naming the peer.
"""

import socket
from typing import Any, Union

_BytesLike = Union[bytes, bytearray, memoryview]

class RequestDropped(RuntimeError):
    """The peer released a request without replying to it: the served function raised, or
    the request could not be decoded. The peer's output says why."""

class SentMessage:
    """Handle on one sent request, returned by SenderSide.send()."""

    @property
    def request_id(self) -> int:
        """Number of this request on its connection (1, 2, 3, ...)."""
    def get(self) -> bytes:
        """Wait (without a time limit) for the reply to this request and return its bytes.

        Several threads may wait at once; calling get() again returns the same bytes.
        Raises RequestDropped when the peer released the request without replying, and
        ConnectionError when the connection closed or broke before the reply came.
        """

class SenderSide:
    """Requesting end of the channel over `sock`, a connected stream socket.

    `index` is the peer's label: errors of this side and of its requests name the peer as
    "participant #<index> at <host>:<port>". It selects nothing; every side over the same
    socket object shares one connection, whatever its index.
    """

    def __init__(self, sock: socket.socket, index: Any = 0) -> None: ...
    @property
    def index(self) -> Any:
        """The peer's label, as given to the constructor."""
    @property
    def peer(self) -> str:
        """The peer's address, "host:port"."""
    def send(self, data: _BytesLike, /) -> SentMessage:
        """Send `data` as one request and return its handle.

        Raises ValueError when the payload is over frame_limit(), and ConnectionError when
        the connection is closed or broken.
        """

class Message:
    """One received request, returned by ReceiverSide.recv().

    Released without a reply (for instance because the served function raised), it tells
    the requester at once: its get() raises RequestDropped.
    """

    @property
    def data(self) -> bytes:
        """The request's payload: exactly the bytes the peer gave to send()."""
    @property
    def request_id(self) -> int:
        """Number of this request on its connection, as the requester counts it."""
    def reply(self, data: _BytesLike) -> None:
        """Send `data` as the reply to this request; at most once per message.

        Raises RuntimeError on a second reply, ValueError when the payload is over
        frame_limit(), and ConnectionError when the connection is closed or broken.
        """

class ReceiverSide:
    """Serving end of the channel over `sock`, a connected stream socket.

    Errors name the peer as "coordinator at <host>:<port>".
    """

    def __init__(self, sock: socket.socket) -> None: ...
    def recv(self) -> Message:
        """Wait (without a time limit) for the next request and return it.

        Raises ConnectionError when the connection closed or broke; requests that arrived
        before are handed out first.
        """

def set_frame_limit(nbytes: int) -> None:
    """Set the largest payload, in bytes, that this process sends or accepts (default
    16 GiB). A longer frame from a peer breaks its connection before anything is
    allocated for it."""

def frame_limit() -> int:
    """Return the largest payload, in bytes, that this process sends or accepts."""
