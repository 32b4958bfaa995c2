import socket

import pytest

from host_helpers import Link


@pytest.fixture
def link():
    lk = Link()
    yield lk
    lk.close()


@pytest.fixture
def free_port():
    """A loopback port on which nothing listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
