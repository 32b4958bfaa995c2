"""A participant for the load test: answers each request after a random short delay."""
import itertools
import random
import sys
import threading
import time

from tandril.host import ConnServer, Socket

listener = Socket("127.0.0.1", 0)
print(listener.sock.getsockname()[1], flush=True)
server = ConnServer(listener.get_incoming())
finished = threading.Event()
completed = itertools.count()
max_delay = float(sys.argv[1])


@server.add("echo")
def echo(token, padding):
    time.sleep(random.uniform(0, max_delay))
    return token, next(completed), padding


@server.add("rss")
def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))


@server.add("finish")
def finish():
    finished.set()


print("ready", flush=True)
finished.wait(300)
