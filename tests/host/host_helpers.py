"""Deadlines and a loopback server/client pair for the tandril.host tests."""
import threading


from tandril import host

from support import DEADLINE, within  # noqa: F401


def get(result, seconds=DEADLINE):
    return within(result.get, seconds)


class Link:
    """A connected server and client over real loopback sockets."""

    def __init__(self):
        self.listener = host.Socket("127.0.0.1", 0)
        port = self.listener.sock.getsockname()[1]
        self.client_sock = host.connect_to("127.0.0.1", port)
        self.server_sock = within(self.listener.get_incoming)
        before = set(threading.enumerate())
        self.server = host.ConnServer(self.server_sock)
        (self.receiving,) = [t for t in threading.enumerate() if t not in before]
        self.client = host.ConnClient(self.client_sock)

    def close(self):
        """Closes the client's end; the server's receiving thread must end on its own. The
        listener goes first: a connection that hangs up before its first request is taken
        for a stray, and the server would wait for the listener's next one."""
        ended = []
        hook = threading.excepthook
        threading.excepthook = ended.append
        try:
            self.listener.sock.close()
            self.client_sock.close()
            self.receiving.join(DEADLINE)
        finally:
            threading.excepthook = hook
        self.server_sock.close()
        assert not self.receiving.is_alive(), "the receiving thread outlived its connection"
        assert len(ended) == 1 and isinstance(ended[0].exc_value, ConnectionError), ended
