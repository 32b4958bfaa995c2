import pytest

import tandril.connect as connect
from faults_helpers import loopback_pair


@pytest.fixture
def frame_limit():
    """Sets the process-wide frame limit for one test and puts the old one back."""
    old = connect.frame_limit()
    yield connect.set_frame_limit
    connect.set_frame_limit(old)


@pytest.fixture
def pair():
    """(ours, theirs): our end for the channel, theirs for a hand-written peer."""
    ours, theirs = loopback_pair()
    yield ours, theirs
    ours.close()
    theirs.close()
