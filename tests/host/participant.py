"""A participant process: serves a few functions on a loopback port that it prints."""
import sys
import threading

from tandril.host import ConnServer, Socket
from tandril.util.artifacts import Metric, Params

listener = Socket("127.0.0.1", 0)
print(listener.sock.getsockname()[1], flush=True)
server = ConnServer(listener.get_incoming())
finished = threading.Event()


@server.add("scale")
def scale(values, factor=1.0, *, offset=0):
    return [v * factor + offset for v in values]


@server.add("evaluate")
def evaluate():
    return [Metric("loss", 0.5, weight=3), Metric("accuracy", 0.75)]


@server.add("get_params")
def get_params():
    return [Params([1.0, 2.0], weight=2.0)]


@server.add("fail")
def fail(reason):
    raise RuntimeError(reason)


@server.add("finish")
def finish():
    finished.set()


assert scale is None
print("ready", flush=True)
finished.wait(60)
sys.stdout.flush()
