"""Many requests in flight over one connection, answered out of order by a participant process."""
import os
import threading
import time

import pytest

from faults_helpers import DEADLINE, Child
from tandril import host

THREADS = 8
PER_THREAD = 1000
RUNS = 5
# Each served call sleeps up to this long, so that replies overtake each other.
MAX_DELAY = 0.002
GROWTH_LIMIT = 20 << 20
# Requests and replies carry this much, so that leaking either per call would pass the
# limit within the measured runs (RUNS * THREADS * PER_THREAD = 40,000 calls: 40 MiB).
PADDING = bytes(1024)
# A sanitizer's allocator holds freed memory back on purpose; memory figures then say
# nothing about leaks (tools/sanitize sets this).
SANITIZED = bool(os.environ.get("TANDRIL_SANITIZER"))


def own_rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))


def one_run(client):
    """THREADS threads each send PER_THREAD requests, then wait for all of their replies."""
    echo = client.call("echo")
    start = threading.Barrier(THREADS)
    replies = [None] * THREADS
    errors = []

    def worker(t):
        try:
            start.wait(DEADLINE)
            pending = [echo.run((t, i), PADDING) for i in range(PER_THREAD)]
            replies[t] = [r.get() for r in pending]
        except BaseException as e:  # reported by the test thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert not any(th.is_alive() for th in threads), "a worker still waits for its replies"
    assert not errors, errors
    return replies


@pytest.fixture
def load_participant():
    child = Child("load_participant.py", MAX_DELAY)
    try:
        port = int(child.line())
        yield port, child
    finally:
        child.stop()


def test_every_reply_reaches_its_request_and_memory_stays_flat(load_participant):
    port, child = load_participant
    sock = host.connect_to("127.0.0.1", port)
    try:
        client = host.ConnClient(sock)
        child.expect("ready")
        rss = client.call("rss")
        figures = []
        for run in range(RUNS + 1):
            began = time.monotonic()
            replies = one_run(client)
            took = time.monotonic() - began
            out_of_order = 0
            for t, got in enumerate(replies):
                assert [token for token, _, _ in got] == [(t, i) for i in range(PER_THREAD)]
                assert all(padding == PADDING for _, _, padding in got)
                order = [done for _, done, _ in got]
                out_of_order += sum(a > b for a, b in zip(order, order[1:]))
            # Replies overtook each other within a thread's own requests.
            assert out_of_order > 0
            del replies, got
            figures.append((took, own_rss(), rss.run().get(), out_of_order))
        print()
        for run, (took, ours, theirs, swapped) in enumerate(figures):
            print(f"run {run}{' (warm-up)' if run == 0 else ''}: {THREADS}x{PER_THREAD} requests "
                  f"in {took:.2f} s, {swapped} overtaken, RSS coordinator {ours / 2**20:.1f} MiB, "
                  f"participant {theirs / 2**20:.1f} MiB")
        _, ours0, theirs0, _ = figures[0]
        _, ours1, theirs1, _ = figures[-1]
        if not SANITIZED:
            assert ours1 - ours0 < GROWTH_LIMIT, \
                f"coordinator grew by {(ours1 - ours0) / 2**20:.1f} MiB"
            assert theirs1 - theirs0 < GROWTH_LIMIT, \
                f"participant grew by {(theirs1 - theirs0) / 2**20:.1f} MiB"
        client.call("finish").run()
        assert child.proc.wait(DEADLINE) == 0
    finally:
        sock.close()
