"""Participants for the participation tests between processes, each serving
engine_tasks.Drift(k) (k: the digits of its name) on a thread of its own:

    participation_host.py dial PORT NAME[:ROLE] ...   (each dials the server at 127.0.0.1:PORT)
    participation_host.py listen PORT NAME[:ROLE]     (listens on PORT, 0: a free one, announced
                                                       as "listening NAME PORT")

ROLE: fast (the default); slow: fit waits until this process reads "release" on stdin;
stall: fit prints "fitting NAME ROUND", then waits for ever (until the test kills it); spy:
fit prints "got NAME ROUND CHECKSUM" of the weights it was sent.

Prints "done NAME" when a serve() returns and "lost NAME: ERROR" when it raises
ConnectionError, and ends once every serve() has.
"""
import re
import socket
import sys
import threading

import tandril.fed as fed
from engine_tasks import Drift, checksum

released = threading.Event()
printing = threading.Lock()


def say(*words):
    with printing:
        print(*words, flush=True)


class Roled(Drift):
    def __init__(self, name, role):
        super().__init__(int(re.sub(r"\D", "", name)))
        self.name, self.role = name, role

    def fit(self, config):
        if self.role == "spy":
            say("got", self.name, config["round"], checksum(self.weights))
        elif self.role == "slow":
            released.wait()
        elif self.role == "stall":
            say("fitting", self.name, config["round"])
            threading.Event().wait()
        return super().fit(config)


def serve(name, role, where):
    try:
        fed.serve(Roled(name, role), name=name, **where)
        say("done", name)
    except ConnectionError as e:
        say(f"lost {name}: {e}")


def main():
    mode, port, roles = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    threads = []
    for entry in roles:
        name, _, role = entry.partition(":")
        if mode == "dial":
            where = {"coordinator": ("127.0.0.1", port)}
        else:
            listener = socket.create_server(("127.0.0.1", port))
            say("listening", name, listener.getsockname()[1])
            where = {"listen": listener}
        threads.append(threading.Thread(target=serve, args=(name, role or "fast", where)))
        threads[-1].start()
    if any(entry.endswith(":slow") for entry in roles):
        for line in sys.stdin:
            if line.strip() == "release":
                released.set()
                break
    for t in threads:
        t.join()


main()
