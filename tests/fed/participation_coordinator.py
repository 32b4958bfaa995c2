"""A coordinator for the restart test: it listens on 127.0.0.1:PORT (0: a free port) and
says "listening PORT"; three Drift participants dial in; it resumes from CHECKPOINT when there is one, and runs rounds up to ROUNDS, checkpointing
after each, printing "round R". After round PAUSE it waits for a line on stdin (the test
kills it there). At the end it prints "weights CHECKSUM" and finishes the run.

    participation_coordinator.py PORT CHECKPOINT ROUNDS PAUSE
"""
import os
import socket
import sys

import tandril.fed as fed
from engine_tasks import Drift, checksum

port, folder, rounds, pause = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with socket.create_server(("127.0.0.1", port)) as listener:
    print("listening", listener.getsockname()[1], flush=True)
    server = fed.Server(listen=listener, min_participants=3, initial=Drift(0).weights,
                        participation=fed.Participation(fraction=0.5, seed=11))
    if os.path.exists(os.path.join(folder, "checkpoint.npz")):
        server.load_state_dict(fed.load_checkpoint(folder))
    print("resumed at", server.round, flush=True)
    while server.round < rounds:
        server.fit(1, evaluate_every=0, checkpoint=folder)
        print("round", server.round, flush=True)
        if server.round == pause:
            sys.stdin.readline()
    print("weights", checksum(server.weights), flush=True)
    server.close()
