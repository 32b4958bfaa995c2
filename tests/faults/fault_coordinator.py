"""A coordinator to be killed: `python fault_coordinator.py PORT` connects, prints
"connected", sends "train" once it reads a line, prints "sent" and waits."""
import sys
import threading

from tandril.host import ConnClient, connect_to

client = ConnClient(connect_to("127.0.0.1", int(sys.argv[1])))
print("connected", flush=True)
sys.stdin.readline()
pending = client.call("train").run()
print("sent", flush=True)
threading.Event().wait(120)
