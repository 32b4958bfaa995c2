"""Ends the interpreter while daemon threads are blocked in the channel:
`python exit_while_blocked.py WHERE`, WHERE one of
- "get": two threads wait in ClientResult.get() for replies that never come;
- "run": two threads are stuck in ClientFn.run() sending to a peer that never reads;
- "recv": a ConnServer's receiving thread waits in recv() for the next request.
It prints "ready" once the threads are there and then ends. A reference cycle is collected
at shutdown whose finaliser closes the peer, which wakes every thread, and then takes a
moment: the threads are ended while the interpreter finalises.
"""
import socket
import struct
import sys
import threading
import time

import cloudpickle

from tandril.host import ConnClient, ConnServer, connect_to

HEADER = struct.Struct(">B7xQQ")
REQUEST = 1


def read_exact(n):
    buf = b""
    while len(buf) < n:
        chunk = peer.recv(n - len(buf))
        assert chunk, "the peer hung up"
        buf += chunk
    return buf


def read_frame():
    kind, _, length = HEADER.unpack(read_exact(HEADER.size))
    read_exact(length)
    return kind


def start(target):
    threading.Thread(target=target, daemon=True).start()


where = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
sock = connect_to(*listener.getsockname())
peer, _ = listener.accept()

if where == "get":
    client = ConnClient(sock)
    for _ in range(2):
        start(lambda: client.call("x").run().get())
    assert [read_frame(), read_frame()] == [REQUEST, REQUEST]
elif where == "run":
    client = ConnClient(sock)
    # Far more than both socket buffers hold, so that neither send can finish.
    payload = bytes(64 << 20)
    for _ in range(2):
        start(lambda: client.call("x").run(payload))
    peer.recv(1)
else:
    served = threading.Event()
    server = ConnServer(sock)
    server.add("x")(served.set)
    request = cloudpickle.dumps(("x", (), {}))
    peer.sendall(HEADER.pack(REQUEST, 1, len(request)) + request)
    served.wait()
    read_frame()


class ClosesThePeer:
    def __del__(self):
        self.peer.close()
        time.sleep(0.2)


cycle = ClosesThePeer()
cycle.peer = peer
cycle.me = cycle
del cycle
print("ready", flush=True)
