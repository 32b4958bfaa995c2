"""A participant for the dead-peer tests: `python fault_participant.py [FAULT PHASE]`.

Serves the functions of an averaging round with plain lists as parameters. It prints its
port, accepts one coordinator, prints "ready", and then one line per event:
- "in PHASE" when a served function starts;
- with FAULT "hang", the function for PHASE waits (until the process is killed);
- with FAULT "raise", it raises RuntimeError("PHASE failed on purpose");
- with FAULT "outlive", "train" waits until the receive loop has ended and then replies, so
  that the reply meets a connection the coordinator has left;
- when the server's receive loop ends: "receive loop ended: <exception type>: <text>".
It exits after "finish", or once the receive loop has ended and the pool has drained.
"""
import sys
import threading

from tandril.host import ConnServer, Socket
from tandril.util.artifacts import Metric, Params

fault, phase = (sys.argv[1:] + ["none", ""])[:2]
listener = Socket("127.0.0.1", 0)
print(listener.sock.getsockname()[1], flush=True)
conn = listener.get_incoming()

# ConnServer keeps no reference to its receiving thread; its end shows as the exception
# that ends it.
ended = []
stop = threading.Event()


def loop_failed(args):
    ended.append(args)
    stop.set()


threading.excepthook = loop_failed
server = ConnServer(conn)
# Requests may already run on pool threads: pick the thread by what it runs.
(receiving,) = [t for t in threading.enumerate()
                if getattr(t, "_target", None) == server._processing]
loop_ended = threading.Event()
received = []


def served(name):
    def register(fn):
        def run(*args, **kwargs):
            print("in", name, flush=True)
            if name == phase and fault == "hang":
                threading.Event().wait(120)
            if name == phase and fault == "raise":
                raise RuntimeError(f"{name} failed on purpose")
            return fn(*args, **kwargs)

        server.add(name)(run)
        return fn

    return register


@served("train")
def train():
    if fault == "outlive":
        loop_ended.wait(30)


@served("get_params")
def get_params():
    return [Params([1.0, 2.0], weight=1.0), Params([10.0], weight=3.0)]


@served("update_params")
def update_params(params):
    received.append(params)


@served("batch_train_start")
def batch_train_start():
    pass


@served("batch_train")
def batch_train():
    pass


@served("evaluate")
def evaluate():
    return [Metric("loss", 0.25)]


@served("finish")
def finish():
    stop.set()


print("ready", flush=True)
stop.wait(120)
if ended:
    (e,) = ended
    assert e.thread is receiving
    print(f"receive loop ended: {e.exc_type.__name__}: {e.exc_value}", flush=True)
    loop_ended.set()
    server._pool.shutdown(wait=True)
sys.stdout.flush()
