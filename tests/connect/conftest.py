"""Settings of the channel that tests of connections switch on and off: the key, the
certificates, the handshake timeout; and a payload that shows whether it was unpickled."""
import os
import pickle

import pytest

import tandril.connect as connect
from pki import Authority
from support import KEY


@pytest.fixture
def no_key(monkeypatch):
    for name in ("TANDRIL_KEY", "TANDRIL_CA_FILE", "TANDRIL_CERT_FILE", "TANDRIL_CERT_KEY_FILE"):
        monkeypatch.delenv(name, raising=False)
    connect.set_key(None)
    connect.set_certificates(None, None, None)
    yield
    connect.set_key(None)
    connect.set_certificates(None, None, None)


@pytest.fixture
def keyed(no_key):
    connect.set_key(KEY)
    return KEY


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """Two certificate authorities: ours, and another that ours does not know."""
    folder = tmp_path_factory.mktemp("pki")
    return Authority(str(folder / "ours")), Authority(str(folder / "other"), "another CA")


@pytest.fixture
def certified(no_key, pki):
    """This process authenticates with a certificate from our CA; returns the CA."""
    ours, _ = pki
    connect.set_certificates(*ours.files("this-process"))
    return ours


@pytest.fixture
def short_handshake():
    old = connect.handshake_timeout()
    connect.set_handshake_timeout(0.5)
    yield 0.5
    connect.set_handshake_timeout(old)


class Touch:
    """Unpickling this creates `path` (a directory: nothing is left open)."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


@pytest.fixture
def trap(tmp_path):
    """A request payload that creates a file when it is unpickled, and that file."""
    path = tmp_path / "unpickled"
    return pickle.dumps(Touch(str(path))), path
