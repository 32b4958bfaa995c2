"""One host of the network tests, run inside a network namespace of its own. Its results
are printed as lines of "@" and a JSON object.

    node.py participant ADDRESS INDEX BATCHES
        listens on ADDRESS (port printed as {"port": ...}), serves one coordinator: a batched
        epoch of BATCHES batches with plain floats as parameters, "history", "hang" (says
        {"hanging": true} and never returns), "big_reply" (says {"replying": true} and returns
        64 MiB), "finish".
    node.py coordinator MODE HOST:PORT...
        once a line arrives on stdin, MODE "epoch": one batched epoch with batch_avg_step, then
        every participant's history;
        MODE "vanish": one call that never returns, timed until get() raises;
        MODE "stall": one call of "big_reply", whose reply it never reads.

The key comes from TANDRIL_KEY, certificates from TANDRIL_CA_FILE, TANDRIL_CERT_FILE and
TANDRIL_CERT_KEY_FILE. A coordinator given TANDRIL_TEST_SET_KEY takes that key through
tandril.connect.set_key() instead, one given TANDRIL_TEST_RCVBUF dials with that receive buffer, and one given TANDRIL_TEST_SET_CERTIFICATES (the three
files joined by os.pathsep) takes them through tandril.connect.set_certificates().
"""
import json
import os
import socket
import sys
import threading
import time

import tandril.connect as connect
from tandril.host import ConnClient, ConnServer, Socket, connect_to
from tandril.util.artifacts import Metric, Params, ZellError


def say(**fields):
    # One write, on a line of its own: the server's threads print too (a failed call's name
    # and error), and print() writes a line's text and its end separately.
    sys.stdout.write("\n@" + json.dumps(fields) + "\n")
    sys.stdout.flush()


def refused(e):
    say(refused=type(e).__name__, message=str(e))


class StderrLines:
    """Stands in for sys.stderr: the server's line about a refused connection becomes a
    result line, everything else goes on to stderr."""

    def __init__(self, stream):
        self.stream, self.pending = stream, ""

    def write(self, text):
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            if line.startswith("tandril: refused a connection"):
                say(refused_connection=line)
            else:
                self.stream.write(line + "\n")
        return len(text)

    def flush(self):
        self.stream.flush()


class Participant:
    """Position p of batch b carries the value 10 * index + b + p with weight index + 1 + p."""

    def __init__(self, index, batches):
        self.index, self.batches = index, batches
        self.batch = 0
        self.sent, self.received = [], []
        self.finished = threading.Event()

    def batch_train_start(self):
        self.batch = 0

    def batch_train(self):
        self.batch += 1

    def get_params(self):
        if self.batch > self.batches:
            return ZellError.BATCH_ENDED
        values = [10.0 * self.index + self.batch + p for p in range(2)]
        weights = [self.index + 1.0 + p for p in range(2)]
        self.sent.append([values, weights])
        return [Params([v], w) for v, w in zip(values, weights)]

    def update_params(self, averaged):
        self.received.append([entry[0] for entry in averaged])

    def evaluate(self):
        return [Metric("loss", 1.0 / self.batch, 1.0)]

    def history(self):
        return {"sent": self.sent, "received": self.received}

    def hang(self):
        say(hanging=True)
        time.sleep(300)

    def big_reply(self):
        say(replying=True)
        return bytes(64 << 20)

    def finish(self):
        self.finished.set()


def participant(address, index, batches):
    me = Participant(int(index), int(batches))
    sys.stderr = StderrLines(sys.stderr)
    listener = Socket(address, 0)
    say(port=listener.sock.getsockname()[1])
    server = ConnServer(listener.get_incoming())
    threading.excepthook = lambda args: say(receiving_ended=args.exc_type.__name__,
                                             message=str(args.exc_value))
    for name in ("batch_train_start", "batch_train", "get_params", "update_params", "evaluate",
                 "history", "hang", "big_reply", "finish"):
        server.add(name)(getattr(me, name))
    say(ready=True)
    me.finished.wait(100)


def dial(host, port):
    """connect_to(), or with TANDRIL_TEST_RCVBUF a socket whose receive buffer is that small,
    so that a reply it does not read closes its receive window completely."""
    if "TANDRIL_TEST_RCVBUF" not in os.environ:
        return connect_to(host, port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(os.environ["TANDRIL_TEST_RCVBUF"]))
    sock.connect((host, port))
    return sock


def coordinator(mode, *peers):
    from tandril.util.meanround import batch_avg_step

    if "TANDRIL_TEST_SET_KEY" in os.environ:
        connect.set_key(os.environ["TANDRIL_TEST_SET_KEY"])
    if "TANDRIL_TEST_SET_CERTIFICATES" in os.environ:
        connect.set_certificates(*os.environ["TANDRIL_TEST_SET_CERTIFICATES"].split(os.pathsep))
    clients = []
    try:
        for index, peer in enumerate(peers):
            host, port = peer.rsplit(":", 1)
            clients.append(ConnClient(dial(host, int(port)), index=index))
    except ConnectionError as e:
        refused(e)
        return
    say(peers=[c._sender.peer for c in clients])
    sys.stdin.readline()  # the participants have registered their functions
    if mode == "epoch":
        started = time.monotonic()
        batch_avg_step(clients, 1, 1)
        histories = [c.call("history").run().get() for c in clients]
        for c in clients:
            c.call("finish").run()
        say(histories=histories, seconds=time.monotonic() - started)
    elif mode == "stall":
        pending = clients[0].call("big_reply").run()
        say(pending=True)
        sys.stdin.readline()  # never read: the test ends this process
        del pending
    elif mode == "vanish":
        pending = clients[0].call("hang").run()
        say(pending=True)
        try:
            pending.get()
        except ConnectionError as e:
            say(raised=type(e).__name__, message=str(e), at=time.time())


if __name__ == "__main__":
    {"participant": participant, "coordinator": coordinator}[sys.argv[1]](*sys.argv[2:])
