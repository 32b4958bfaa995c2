"""The raw-socket side of the benchmarks' floors."""


def recv_exact_into(sock, view):
    """Fills the memoryview `view` from `sock`, reusing its buffer."""
    got = 0
    while got < len(view):
        n = sock.recv_into(view[got:])
        if n == 0:
            raise ConnectionError("the peer closed the connection")
        got += n
