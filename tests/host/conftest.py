import socket

import pytest

from support import Link


@pytest.fixture
def link():
    lk = Link()
    yield lk
    lk.close()


@pytest.fixture
def free_port():
    """A loopback port on which nothing listens: bound, so that nothing else can take it
    during the test, and never listening."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]
