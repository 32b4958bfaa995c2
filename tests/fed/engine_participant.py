"""A participant process for the engine's tests: serves engine_tasks.Drift(K).

    engine_participant.py K listen PORT     (PORT 0: a free port, announced as "listening PORT")
    engine_participant.py K dial PORT       (dials the server at 127.0.0.1:PORT)

Prints "finished" and exits 0 when the server finishes the run, prints "lost: <error>" and
exits 3 when it loses the coordinator; anything else ends it with a traceback (status 1).
"""
import socket
import sys

import tandril.fed as fed
from engine_tasks import Drift

k, mode, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
where = {}
if mode == "dial":
    where["coordinator"] = ("127.0.0.1", port)
elif port == 0:
    where["listen"] = socket.create_server(("127.0.0.1", 0))
    print("listening", where["listen"].getsockname()[1], flush=True)
else:
    where["listen"] = ("127.0.0.1", port)
try:
    fed.serve(Drift(k), name=f"p{k}", **where)
except ConnectionError as e:
    print("lost:", e, flush=True)
    sys.exit(3)
print("finished", flush=True)
