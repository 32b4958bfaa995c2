"""What every test expects of its process: no channel key from the environment, so that
loopback connections open without a handshake. Tests that need a key set their own.

Also the fixtures that tests of several areas use."""
import os

import pytest

import tandril.connect as connect
from support import loopback_pair

os.environ.pop("TANDRIL_KEY", None)


@pytest.fixture
def tcp_pair():
    """(ours, theirs): two connected loopback sockets. Ours is blocking, for the channel;
    theirs reads with a deadline, for a peer written by hand."""
    ours, theirs = loopback_pair()
    yield ours, theirs
    ours.close()
    theirs.close()


@pytest.fixture
def frame_limit():
    """Sets the process-wide frame limit for one test and puts the old one back."""
    old = connect.frame_limit()
    yield connect.set_frame_limit
    connect.set_frame_limit(old)
