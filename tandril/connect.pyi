"""Message channel: byte payloads as requests one way over a connected stream socket,
one reply per request the other way.

Every SenderSide and ReceiverSide built over the same socket object shares one connection.
The channel never closes the socket; it must stay open while the channel is used. A timeout
set on the socket does not limit the channel's waits. When the connection closes, a
malformed frame arrives or the owner closes the socket, every waiting and later get(),
recv(), send() and reply() raises ConnectionError naming the peer (within about a second of
a close), and the peer is told: an end that gives up on a connection shuts it down.

Peers are authenticated when a connection opens: at once for a SenderSide, at the first
recv() for a ReceiverSide, whose constructor never waits for the peer. With a key
(set_key(), or the environment variable TANDRIL_KEY) or certificates (set_certificates()),
the connection runs TLS 1.3: both ends authenticate before anything is received, and every
byte after that is encrypted and integrity-protected. Without either, only peers on the
same host (loopback addresses, local sockets) are accepted, the traffic stays in the clear,
and the server confirms the connection, which the requester's first get() expects within
handshake_timeout(). A refused connection raises AuthenticationError on both ends.
"""

import os
import socket
from typing import Any, Iterable, List, Optional, Sequence, Union, final

_BytesLike = Union[bytes, bytearray, memoryview]
# One bytes-like object, or several that go out as one payload, gathered without a copy.
_Payload = Union[_BytesLike, Sequence[_BytesLike]]

class RequestDropped(RuntimeError):
    """The peer released a request without replying to it: the served function raised, or
    the request could not be decoded. The peer's output says why."""

class AuthenticationError(ConnectionError):
    """The connection was refused: the peer failed the handshake (another key, an unknown or
    expired certificate, no TLS), refused this process, or is not on this host while no key
    or certificates are set. The message says which, and what to do."""

@final
class SentMessage:
    """Handle on one sent request, returned by SenderSide.send()."""

    @property
    def request_id(self) -> int:
        """Number of this request on its connection (1, 2, 3, ...)."""
    def get(self, timeout: Optional[float] = None) -> Union[bytes, memoryview]:
        """Wait for the reply to this request and return its bytes.

        `timeout`: seconds, or None for no limit; when it passes, TimeoutError is raised and
        nothing is lost (get() may be called again). Several threads may wait at once;
        calling get() again returns the same bytes. Raises RequestDropped when the peer
        released the request without replying, and ConnectionError when the connection
        closed or broke before the reply came.
        """

@final
class SenderSide:
    """Requesting end of the channel over `sock`, a connected stream socket.

    `index` is the peer's label: errors of this side and of its requests name the peer as
    "participant #<index> at <host>:<port>". It selects nothing; every side over the same
    socket object shares one connection, whatever its index.
    """

    def __new__(cls, sock: socket.socket, index: Any = 0) -> SenderSide:
        """The first side built over `sock` opens the connection as its requester; raises
        AuthenticationError when the connection is refused, within handshake_timeout().
        Without a key or certificates it does not wait: the first get() raises
        ConnectionError when the peer has not confirmed the connection by then (it may
        serve another coordinator, not listen yet, or not be a tandril participant)."""
    @property
    def index(self) -> Any:
        """The peer's label, as given to the constructor."""
    @property
    def peer(self) -> str:
        """The peer's address, "host:port"."""
    def send(self, data: _Payload, /, *, reply_into: Optional[Union[bytearray, memoryview]] = None) -> SentMessage:
        """Send `data` (bytes-like, or a list or tuple of bytes-like parts that go out as one
        payload, each from its own buffer) as one request and return its handle.

        `reply_into`: a writable buffer that the reply is read into when it fits; get() then
        returns a memoryview of its first bytes instead of new bytes, so that a caller that
        sends the same size every round reuses its memory. Until the handle is released,
        the buffer is the channel's to write.

        Raises ValueError when the payload is over frame_limit(), and ConnectionError when
        the connection is closed or broken.
        """

@final
class Message:
    """One received request, returned by ReceiverSide.recv().

    Released without a reply (for instance because the served function raised), it tells
    the requester at once: its get() raises RequestDropped.
    """

    @property
    def data(self) -> Union[bytes, bytearray]:
        """The request's payload: exactly the bytes the peer gave to send() (a bytearray of
        the receiver's own when its ReceiverSide was built with writable=True)."""
    @property
    def request_id(self) -> int:
        """Number of this request on its connection, as the requester counts it."""
    def reply(self, data: _Payload) -> None:
        """Send `data` (bytes-like, or a list or tuple of parts sent as one payload) as the
        reply to this request; at most once per message.

        Raises RuntimeError on a second reply, ValueError when the payload is over
        frame_limit(), and ConnectionError when the connection is closed or broken.
        """

@final
class ReceiverSide:
    """Serving end of the channel over `sock`, a connected stream socket.

    Errors name the peer as "coordinator at <host>:<port>".
    """

    def __new__(cls, sock: socket.socket, *, writable: bool = False) -> ReceiverSide:
        """Never waits for the peer: the first recv() opens the connection (as its server,
        when this is the first side over `sock`). Raises ValueError when this process's key
        or certificate settings cannot work. With `writable`, each request's data is a
        bytearray of the receiver's own.

        Over a socket from tandril.host.Socket.get_incoming(), the listening socket's further
        connections are opened side by side with it, a bounded number at once, and the first
        that shows a coordinator at its other end is served; the others (port scanners,
        health checks, peers without the key) are reported on stderr (the first few one line
        each, then a count) and closed."""
    def recv(self) -> Message:
        """Wait (without a time limit) for the next request and return it.

        One thread at a time may wait here; another raises RuntimeError. Raises
        ConnectionError when the connection closed or broke (requests that arrived before
        are handed out first), AuthenticationError when it was refused, within
        handshake_timeout().
        """

def wait(messages: Iterable[SentMessage], timeout: Optional[float] = None, count: int = 1) -> List[SentMessage]:
    """Wait until `count` of `messages` (all of them, when fewer) have their outcome, or
    `timeout` seconds (None: no limit) have passed; return those that have it, in the order
    given: their get() returns or raises without waiting. One thread reads replies from many
    connections as they arrive, whichever connection they come on."""

def set_frame_limit(nbytes: int) -> None:
    """Set the largest payload, in bytes, that this process sends or accepts (default
    16 GiB). A longer frame from a peer breaks its connection before anything is
    allocated for it."""

def frame_limit() -> int:
    """Return the largest payload, in bytes, that this process sends or accepts."""

def set_key(key: Union[str, bytes, None]) -> None:
    """Set the key with which this process authenticates its connections.

    `key` is str (used as UTF-8) or bytes; None clears it, and the environment variable
    TANDRIL_KEY is then read when a connection opens. Every participant and the coordinator
    must hold the same key; new_key() makes a strong one. With a key, every connection runs
    TLS 1.3 with a pre-shared key derived from it by scrypt (once per process, about 0.4 s):
    both ends prove that they hold it before anything is received, and the traffic is
    encrypted. Without a key or certificates, only peers on this host are accepted. The key
    is never shown."""

def set_certificates(
    ca_file: Union[str, "os.PathLike[str]", None] = None,
    cert_file: Union[str, "os.PathLike[str]", None] = None,
    key_file: Union[str, "os.PathLike[str]", None] = None,
    peers: Optional[Iterable[str]] = None,
) -> None:
    """Authenticate this process's connections with certificates (mutual TLS 1.3).

    `ca_file`: PEM file of the CA (or CAs) whose certificates this process accepts;
    `cert_file`: this process's certificate (PEM, chain allowed); `key_file`: its
    unencrypted private key (PEM). The files are read and checked now (ValueError says what
    is wrong) and again when they change. Every peer must present a valid certificate that
    chains to the CA and whose extended key usage allows its role: clientAuth for the
    coordinator, serverAuth for a participant (one certificate may allow both). `peers`:
    names (subject common name or DNS name, ASCII case ignored) one of which a peer's
    certificate must carry; None admits every such certificate from the CA, unless the
    environment variable TANDRIL_PEERS (names separated by commas) lists them. All three
    files None clears the setting, and the environment variables TANDRIL_CA_FILE,
    TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE are then read when a connection opens. A
    process authenticates with a key or with certificates, not both."""

def new_key() -> str:
    """Return a new strong random key (32 random bytes, as URL-safe base64 text), for
    set_key() or TANDRIL_KEY on every participant and the coordinator:
    python3 -c 'import tandril.connect as c; print(c.new_key())'"""

def set_memory_reuse(nbytes: int) -> None:
    """Keep up to `nbytes` of freed memory in this process for reuse; 0 turns it off.

    One setting for the whole process (the C library's malloc, so numpy's and torch's
    allocations too); off unless asked for, here or with TANDRIL_MEMORY_REUSE (bytes, or
    with K, M or G) when the module loads; at most 2 GiB - 1. Blocks smaller than `nbytes`
    then come from the heap and return to it, so that the next round's buffers reuse pages
    that are already mapped instead of paying first-touch page faults again. The cost: up
    to `nbytes` of freed memory stays with the process; a thread checks once a second and
    gives all of it back once more is free. Turning it off gives the kept memory back
    and puts malloc's thresholds back where glibc starts them, but glibc then no longer
    raises them by itself as large blocks are freed (no mallopt() setting can undo that):
    until the process ends, every block over 128 KiB is mapped on its own. Needs the GNU C
    library."""

def memory_reuse() -> int:
    """Return how many bytes of freed memory this process keeps for reuse (0: off)."""

def set_spin_wait(microseconds: int) -> None:
    """Set how long a thread that finds nothing to read keeps looking before it sleeps.

    One setting for the whole process, in microseconds (0 to 100000); default 100, or
    TANDRIL_SPIN_WAIT_US when the module loads; 0 sleeps at once. A reply or the next
    request often comes within that time, and a thread that slept must be woken, which
    costs more than the look: tiny calls get faster. The cost: up to that much CPU time per
    wait that finds nothing (the thread yields the CPU between looks, without the GIL)."""

def spin_wait() -> int:
    """Return how long, in microseconds, a reading thread looks before it sleeps."""

def set_nearby_workers(enabled: bool) -> None:
    """Keep a participant's idle pool workers on the CPU of its receiving thread, or not.

    One setting for the whole process; default on, or TANDRIL_NEARBY_WORKERS (0 or 1) when
    the module loads. A worker that has sent its reply waits for the next request on the
    CPU where requests arrive, so that handing it a request wakes no idle CPU. Before a
    request is decoded and the served function runs, the worker has the CPUs it had before
    again: served code never runs pinned. The cost: three system calls per request, and an
    idle worker that waits its turn when that CPU is busy."""

def nearby_workers() -> bool:
    """Return whether idle pool workers wait on the CPU of the receiving thread."""

def set_handshake_timeout(seconds: float) -> None:
    """Set how long opening a connection may wait for the peer's handshake (default 10
    seconds, one setting for the whole process). A peer that does not answer in time is
    refused with AuthenticationError."""

def handshake_timeout() -> float:
    """Return how long, in seconds, opening a connection waits for the handshake."""
