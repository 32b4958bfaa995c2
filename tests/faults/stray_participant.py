"""A participant for the stray tests: `python stray_participant.py MARK_FILE`.

Prints its port, takes the listener's connection, serves "ping" (answers "pong"), "mark"
(creates MARK_FILE) and "finish", prints "ready", and exits 0 after "finish" once the
coordinator has hung up.
"""
import pathlib
import sys
import threading

from tandril.host import ConnServer, Socket

mark = pathlib.Path(sys.argv[1])
listener = Socket("127.0.0.1", 0)
print(listener.sock.getsockname()[1], flush=True)
threading.excepthook = lambda args: None  # the coordinator's hang-up ends the receiving thread
server = ConnServer(listener.get_incoming())
(receiving,) = [t for t in threading.enumerate() if getattr(t, "_target", None) == server._processing]
finished = threading.Event()
server.add("ping")(lambda: "pong")
server.add("mark")(mark.touch)
server.add("finish")(finished.set)
print("ready", flush=True)
finished.wait(120)
receiving.join(30)
