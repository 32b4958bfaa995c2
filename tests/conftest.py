"""What every test expects of its process: no channel key from the environment, so that
loopback connections open without a handshake. Tests that need a key set their own."""
import os

os.environ.pop("TANDRIL_KEY", None)
