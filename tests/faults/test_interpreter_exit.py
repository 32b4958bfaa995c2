"""The interpreter exits cleanly while daemon threads are blocked in the channel: they are
ended during its finalisation, without the GIL, and must not touch a Python object then."""
import subprocess
import sys

import pytest

from faults_helpers import HERE
from support import DEADLINE, child_env


@pytest.mark.parametrize("where", ["get", "run", "recv"])
def test_exit_while_daemon_threads_are_blocked(where):
    done = subprocess.run([sys.executable, str(HERE / "exit_while_blocked.py"), where],
                          capture_output=True, text=True, timeout=DEADLINE, env=child_env())
    assert (done.returncode, done.stdout) == (0, "ready\n"), done.stderr
    assert "Fatal Python error" not in done.stderr, done.stderr
