"""tandril.fed's rounds against their floors, each pair measured side by side in one run.

  large   A FedAvg round of 4 participant processes x 10 million float32 (one array), against
          (a) a raw-socket floor that moves the same bytes in the same pattern: the
          coordinator sends the weights to every participant, each sends its own back, and
          the coordinator reads the replies as they come, on one thread, into buffers it
          reuses. The floor is timed twice: sending to each participant in turn, and
          sending to all side by side from threads, as the engine does with large messages;
          and (b) torch.distributed (gloo) reduce-and-broadcast of the same tensor over 5
          ranks (the coordinator and the 4 participants), when torch is installed.
  small   A FedAvg round of 4 participants x 4,810 float32 (the demo's model: 64x64, 64,
          10x64, 10), against meanround.avg_step of tandril.util over the same participants.
  memory  The coordinator's peak RSS above its baseline during the large rounds, against
          (participants + 2) x the model's bytes: every reply, the global weights and the
          next ones. Measured in a coordinator process of its own (VmHWM after reset).
  many    512 participants of 10 thousand float32 each, 64 to a process (64 serve() calls on
          threads of one process), against meanround.avg_step over 512 tandril.util
          participants, 64 to a process likewise.

Participants fit() nothing: they return the weights they got, so that the figures are the
engine's own. Rounds are timed after --warmup untimed ones; medians of --repeat.
TANDRIL_MEMORY_REUSE (off when unset) passes on to every process as it is and is printed.

    PYTHONPATH=. python3 benchmarks/fed_rounds.py [--cases large,small,memory,many]
        [--repeat 10] [--warmup 3] [--size 10000000] [--many 512] [--per-process 64]
"""
import argparse
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

import numpy as np

from processes import median_seconds

HERE = os.path.abspath(__file__)
SMALL_SHAPES = [(64, 64), (64,), (10, 64), (10,)]


# ---- participant processes ----------------------------------------------------------------

class Echo:
    """A task that trains nothing: it returns the weights it got."""

    def __init__(self, weights):
        self.weights = weights

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.weights = weights

    def fit(self, config):
        return 1, {}

    def evaluate(self, config):
        return 1, {}


class Described:
    """What meanround.avg_step calls, with the same arrays."""

    def __init__(self, weights):
        self.weights = weights

    def train(self):
        return None

    def get_params(self):
        from tandril.util.artifacts import Params
        return [Params(self.weights, 1.0)]

    def update_params(self, averaged):
        self.weights = averaged[0]


def host(kind, count, shapes, port):
    """Runs `count` participants of `kind` in this process until they are done."""
    weights = [np.zeros(s, np.float32) for s in shapes]
    if kind == "fed":
        import tandril.fed as fed

        threads = [threading.Thread(target=fed.serve, args=(Echo([w.copy() for w in weights]),),
                                    kwargs={"coordinator": ("127.0.0.1", port)}) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif kind == "util":
        from tandril.host import ConnServer, Socket

        done = threading.Event()
        servers = []
        for _ in range(count):
            listener = Socket("127.0.0.1", 0)
            print(listener.sock.getsockname()[1], flush=True)
            task = Described([w.copy() for w in weights])
            server = ConnServer(listener.get_incoming())
            for name in ("train", "get_params", "update_params"):
                server.add(name)(getattr(task, name))
            server.add("finish")(done.set)
            servers.append(server)
        done.wait()
        # Out at once: the servers' receiving threads are daemon threads that an ending
        # interpreter would cut off mid-request.
        os._exit(0)
    elif kind == "raw":
        sock = socket.create_connection(("127.0.0.1", port))
        inbox = bytearray(sum(int(np.prod(s)) * 4 for s in shapes))
        view = memoryview(inbox)
        while True:
            got = 0
            while got < len(inbox):
                n = sock.recv_into(view[got:])
                if n == 0:
                    return
                got += n
            sock.sendall(inbox)
    elif kind == "gloo":
        import torch
        import torch.distributed as dist

        rank = count
        dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=5)
        tensor = torch.zeros(int(np.prod(shapes[0])))
        while True:
            dist.reduce(tensor, dst=0)
            dist.broadcast(tensor, src=0)
            flag = torch.zeros(1)
            dist.broadcast(flag, src=0)
            if flag.item():
                break
        dist.destroy_process_group()


def start_hosts(kind, processes, count, shapes, port, capture=False):
    layout = ";".join("x".join(map(str, s)) for s in shapes)
    return [subprocess.Popen([sys.executable, HERE, "host", kind, str(count if kind != "gloo" else i + 1), layout,
                              str(port)], stdout=subprocess.PIPE if capture else None, text=True)
            for i in range(processes)]


def parse_shapes(layout):
    return [tuple(int(n) for n in s.split("x")) if s else () for s in layout.split(";")]


# ---- timing -------------------------------------------------------------------------------

def fed_server(processes, count, shapes, initial=None):
    import tandril.fed as fed

    listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
    procs = start_hosts("fed", processes, count, shapes, listener.getsockname()[1])
    server = fed.Server(listen=listener, min_participants=processes * count, wait=120,
                        initial=initial or [np.zeros(s, np.float32) for s in shapes])
    return server, procs, listener


def fed_round_seconds(processes, count, shapes, repeat, warmup):
    server, procs, listener = fed_server(processes, count, shapes)
    with listener, server:
        seconds = median_seconds(lambda: server.fit(1, evaluate_every=0), repeat, warmup)
    for p in procs:
        p.wait()
    return seconds


def util_round_seconds(processes, count, shapes, repeat, warmup):
    from tandril.host import ConnClient, connect_to
    from tandril.util import meanround

    procs = start_hosts("util", processes, count, shapes, 0, capture=True)
    clients = []
    for p in procs:
        for _ in range(count):
            clients.append(ConnClient(connect_to("127.0.0.1", int(p.stdout.readline())), index=len(clients)))
    # A server registers its functions after it starts: the first calls wait for that.
    for c in clients:
        while True:
            try:
                c.call("train").run().get()
                break
            except RuntimeError:
                time.sleep(0.01)
    seconds = median_seconds(lambda: meanround.avg_step(clients), repeat, warmup)
    for c in clients:
        c.call("finish").run()
    for p in procs:
        p.wait()
    return seconds


def raw_floor_seconds(size, repeat, warmup, side_by_side):
    listener = socket.create_server(("127.0.0.1", 0))
    procs = start_hosts("raw", 4, 1, [(size,)], listener.getsockname()[1])
    conns = [listener.accept()[0] for _ in procs]
    weights = np.zeros(size, np.float32)
    inboxes = [memoryview(bytearray(size * 4)) for _ in conns]

    def round_():
        if side_by_side:
            senders = [threading.Thread(target=c.sendall, args=(weights,)) for c in conns]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
        else:
            for c in conns:
                c.sendall(weights)
        got = [0] * len(conns)
        with selectors.DefaultSelector() as sel:
            for i, c in enumerate(conns):
                sel.register(c, selectors.EVENT_READ, i)
            left = len(conns)
            while left:
                for key, _ in sel.select():
                    i = key.data
                    got[i] += conns[i].recv_into(inboxes[i][got[i]:])
                    if got[i] == len(inboxes[i]):
                        sel.unregister(conns[i])
                        left -= 1

    seconds = median_seconds(round_, repeat, warmup)
    for c in conns:
        c.close()
    for p in procs:
        p.wait()
    listener.close()
    return seconds


def gloo_seconds(size, repeat, warmup):
    try:
        import torch
        import torch.distributed as dist
    except ImportError:
        return None
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    procs = start_hosts("gloo", 4, 0, [(size,)], port)
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=0, world_size=5)
    tensor = torch.zeros(size)
    flag = torch.zeros(1)

    def round_():
        dist.reduce(tensor, dst=0)
        dist.broadcast(tensor, src=0)
        dist.broadcast(flag, src=0)

    seconds = median_seconds(round_, repeat, warmup)
    flag[0] = 1
    dist.reduce(tensor, dst=0)
    dist.broadcast(tensor, src=0)
    dist.broadcast(flag, src=0)
    dist.destroy_process_group()
    for p in procs:
        p.wait()
    return seconds


def memory_child(size, repeat, warmup):
    """In a coordinator process of its own: the peak RSS above the baseline, in model units."""
    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(field)

    # The modules are part of the baseline, the channel too (the server loads it when it
    # connects; OpenSSL's pages come with it).
    import tandril.connect  # noqa: F401
    import tandril.fed  # noqa: F401
    shapes = [(size,)]
    initial = [np.zeros(s, np.float32) for s in shapes]
    # The baseline: the interpreter, the modules and the user's initial weights; the peak from
    # here on is the server's (its two sets of weights, the replies, the messages).
    baseline = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    server, procs, listener = fed_server(4, 1, shapes, initial=initial)
    with listener, server:
        for _ in range(warmup + repeat):
            server.fit(1, evaluate_every=0)
        peak = status("VmHWM")
    for p in procs:
        p.wait()
    print((peak - baseline) / (size * 4))


def main(argv=None):
    if len(sys.argv) > 1 and sys.argv[1] == "host":
        kind, count, layout, port = sys.argv[2:6]
        return host(kind, int(count), parse_shapes(layout), int(port))
    if len(sys.argv) > 1 and sys.argv[1] == "memory":
        return memory_child(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default="large,small,memory,many")
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--size", type=int, default=10_000_000)
    parser.add_argument("--many", type=int, default=512)
    parser.add_argument("--per-process", type=int, default=64)
    args = parser.parse_args(argv)
    cases = args.cases.split(",")
    sys.path.insert(0, os.path.dirname(HERE))
    from processes import memory_setting
    print(memory_setting(), flush=True)

    if "large" in cases:
        shapes = [(args.size,)]
        fed_s = fed_round_seconds(4, 1, shapes, args.repeat, args.warmup)
        floor_s = raw_floor_seconds(args.size, args.repeat, args.warmup, side_by_side=False)
        parallel_s = raw_floor_seconds(args.size, args.repeat, args.warmup, side_by_side=True)
        gloo_s = gloo_seconds(args.size, args.repeat, args.warmup)
        print(f"large: FedAvg round, 4 x {args.size:,} float32: {fed_s * 1e3:.1f} ms; raw floor {floor_s * 1e3:.1f} ms "
              f"sending in turn (ratio {fed_s / floor_s:.2f}), {parallel_s * 1e3:.1f} ms sending side by side "
              f"(ratio {fed_s / parallel_s:.2f}); target <= 1.25"
              + (f"; gloo reduce+broadcast {gloo_s * 1e3:.1f} ms (ratio {fed_s / gloo_s:.2f}, target <= 1.5)"
                 if gloo_s else "; gloo: torch not installed"), flush=True)
    if "small" in cases:
        fed_s = fed_round_seconds(4, 1, SMALL_SHAPES, args.repeat * 20, args.warmup)
        util_s = util_round_seconds(4, 1, SMALL_SHAPES, args.repeat * 20, args.warmup)
        print(f"small: FedAvg round, 4 x 4,810 float32: {fed_s * 1e3:.3f} ms (target <= 1 ms); "
              f"meanround.avg_step {util_s * 1e3:.3f} ms (ratio {fed_s / util_s:.2f})", flush=True)
    if "memory" in cases:
        out = subprocess.run([sys.executable, HERE, "memory", str(args.size), str(args.repeat), str(args.warmup)],
                             capture_output=True, text=True, check=True)
        models = float(out.stdout.split()[-1])
        print(f"memory: coordinator peak RSS above its baseline, 4 x {args.size:,} float32: {models:.2f} x the "
              f"model's bytes (target <= 6 = participants + 2)", flush=True)
    if "many" in cases:
        processes = args.many // args.per_process
        shapes = [(10_000,)]
        fed_s = fed_round_seconds(processes, args.per_process, shapes, args.repeat, args.warmup)
        util_s = util_round_seconds(processes, args.per_process, shapes, max(3, args.repeat // 3), 1)
        print(f"many: FedAvg round, {args.many} x 10,000 float32 ({args.per_process} per process): "
              f"{fed_s * 1e3:.1f} ms; meanround.avg_step {util_s * 1e3:.1f} ms "
              f"(ratio {fed_s / util_s:.3f}, target <= {1 / 6:.3f})", flush=True)


if __name__ == "__main__":
    sys.exit(main())
