"""A participant as the quick start writes one, serving what docs/participants.md says about
threads, ports and output. Its hook on uncaught thread exceptions prints what the default
one prints, and then lets the process end.

    python plain_participant.py

It listens on a free loopback port and prints `listening on port <port> pool <size>`, the
size being what docs/participants.md says the pool holds. It exits when the coordinator
hangs up, or at once, without replying, on "stop".
"""
import os
import threading

from tandril.host import ConnServer, Socket

cpus = getattr(os, "process_cpu_count", os.cpu_count)() or 1
POOL = min(32, cpus + 4)

# Every call of "hold" waits here until POOL of them run at once, and again once each has
# looked for "release", so that no thread of the pool is free before every call has looked.
together = threading.Barrier(POOL, timeout=60)
released = threading.Event()
hung_up = threading.Event()
report = threading.excepthook


def hold(release_wait):
    """Returns whether "release" ran within `release_wait` seconds of POOL calls running."""
    together.wait()
    try:
        return released.wait(release_wait)
    finally:
        together.wait()


def on_thread_error(failure):
    report(failure)  # the traceback that a participant without a hook of its own prints
    hung_up.set()


listener = Socket("127.0.0.1", 0)
print(f"listening on port {listener.sock.getsockname()[1]} pool {POOL}", flush=True)
threading.excepthook = on_thread_error
server = ConnServer(listener.get_incoming())
server.add("hold")(hold)
server.add("release")(released.set)
server.add("echo")(lambda value: value)
server.add("stop")(lambda: os._exit(0))
hung_up.wait()
