"""TCP endpoints, the participant's function server and the coordinator's function client,
over the message channel of tandril.connect.

A participant listens with Socket, accepts the coordinator with get_incoming() and serves
named functions with ConnServer. A coordinator connects with connect_to() and calls those
functions through ConnClient. Arguments and results travel encoded with cloudpickle.
"""

import socket
from typing import Any, Callable

from tandril.connect import SentMessage, SenderSide

class Socket:
    """A listening TCP socket (IPv4) for a participant.

    The socket sets no address reuse: a participant restarted on the same port may find
    it in use for up to a minute after a connection that it closed first.
    """

    sock: socket.socket
    """The listening socket; `sock.getsockname()[1]` is the port when 0 was asked for."""

    def __init__(self, address: str, port: int) -> None:
        """Bind to `address` and `port` (0: any free port) and listen."""
    def get_incoming(self) -> socket.socket:
        """Wait for the next connection and return it, for ConnServer."""

def connect_to(address: str, port: int) -> socket.socket:
    """Open a TCP connection to a participant listening at `address` and `port`, for
    ConnClient. Raises ConnectionRefusedError when nothing listens there (yet)."""

class ConnServer:
    """The participant's function server over `sock`, a connection from get_incoming().

    It serves from the moment it is built: a receiving thread (a daemon thread) reads the
    coordinator's requests and runs each on a pool of up to min(32, CPUs + 4) threads, so
    served functions may run at the same time and must be thread-safe. A request for a name
    not registered yet is dropped: the participant prints the name and the KeyError, and
    the coordinator's get() raises RequestDropped. The server serves this one connection;
    when the coordinator hangs up, the receiving thread ends with ConnectionError, which
    threading.excepthook reports.
    """

    def __init__(self, sock: socket.socket) -> None:
        """Start serving `sock`; never waits for the coordinator."""
    def add(self, name: str) -> Callable[[Callable[..., Any]], None]:
        """Return a decorator that serves its function under `name`; the decorator returns
        None, so `@server.add("f")` leaves the name `f` bound to None.

        A served function receives the arguments that the coordinator gave to run(), and
        its return value is the reply. When it raises, the participant prints `name` and
        the exception on standard output and the request is dropped without a reply.
        Registering a name again replaces its function.
        """

class ClientResult:
    """Handle on one request sent by ClientFn.run()."""

    def __init__(self, sent_message: SentMessage) -> None:
        """Wrap the channel's handle on a sent request."""
    def get(self) -> Any:
        """Wait, without a time limit, for the served function's return value and return
        it, decoded; calling it again waits for nothing and decodes the reply again.

        Raises tandril.connect.RequestDropped when the served function raised or the
        request could not be decoded on the participant, and ConnectionError when the
        connection closed or broke first. Ctrl-C (KeyboardInterrupt) ends the wait in the
        main thread; closing the socket ends it in any thread, within about a second.
        """

class ClientFn:
    """One named function of a participant, returned by ConnClient.call()."""

    name: str
    """The name under which the participant serves the function."""

    def __init__(self, name: str, sender: SenderSide) -> None:
        """Call `name` through the channel end `sender`."""
    def run(self, *args: Any, **kwargs: Any) -> ClientResult:
        """Encode the call and send it; return once it has been sent, without waiting for
        the reply. A large payload is sent in full before run() returns."""

class ConnClient:
    """The coordinator's end of the connection to one participant.

    `index` labels the participant in every error message ("participant #<index> at
    host:port"); it selects nothing.
    """

    def __init__(self, sock: socket.socket, index: object = 0) -> None:
        """Open the connection over `sock`, a socket from connect_to(). With a key or
        certificates this waits for the handshake and raises
        tandril.connect.AuthenticationError when it fails."""
    def call(self, name: str) -> ClientFn:
        """The participant's function served under `name`."""
