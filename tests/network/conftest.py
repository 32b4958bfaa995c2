"""The `net` fixture: namespaces, links and processes of one test, removed at its end."""
import shutil
import subprocess

import pytest

from netns_helpers import Net


@pytest.fixture
def net():
    if shutil.which("ip") is None:
        pytest.skip("the `ip` command (iproute2) is not installed")
    n = Net()
    try:
        n.coord = n.namespace("coord")
    except subprocess.CalledProcessError as e:
        pytest.skip(f"cannot create network namespaces here: {e.stderr.strip()}")
    try:
        yield n
    finally:
        n.close()
