"""Idle pool workers wait on the receiving thread's CPU (tandril.connect.nearby_workers),
and served code still runs with the CPUs its thread had."""
import contextlib
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import tandril.connect as connect
from host_helpers import DEADLINE, get
from support import Link, assert_read_at_import, setting_at_import
from tandril import host

CPUS = os.sched_getaffinity(0)

pytestmark = pytest.mark.skipif(len(CPUS) < 2, reason="pinning to one CPU of one changes nothing")


class OneWorkerServer(host.ConnServer):
    """Every request runs on the same pool thread, so each goes through the whole cycle:
    pinned while idle, unpinned for the request."""

    def __setup_add__(self):
        super().__setup_add__()
        self._pool = ThreadPoolExecutor(max_workers=1)


class OneWorkerLink(Link):
    def __init__(self):
        super().__init__(serve=OneWorkerServer)
        served = {
            "cpus": lambda: os.sched_getaffinity(0),
            "thread": threading.get_native_id,
            "narrow": lambda cpus: os.sched_setaffinity(0, cpus),
        }
        for name, fn in served.items():
            self.server.add(name)(fn)


@pytest.fixture
def one_worker():
    link = OneWorkerLink()
    yield link
    link.close()


@pytest.fixture
def nearby(request):
    before = connect.nearby_workers()
    connect.set_nearby_workers(request.param)
    yield request.param
    connect.set_nearby_workers(before)


@pytest.mark.parametrize("nearby", [True, False], indirect=True)
def test_served_code_runs_with_the_cpus_of_its_thread(one_worker, nearby):
    for _ in range(50):
        assert get(one_worker.client.call("cpus").run()) == CPUS
    # A served function that narrows its own thread keeps that choice for later requests.
    narrowed = {min(CPUS)}
    get(one_worker.client.call("narrow").run(narrowed))
    for _ in range(5):
        assert get(one_worker.client.call("cpus").run()) == narrowed
    get(one_worker.client.call("narrow").run(CPUS))
    assert get(one_worker.client.call("cpus").run()) == CPUS


@pytest.mark.parametrize("nearby", [True], indirect=True)
def test_an_idle_worker_waits_on_one_cpu(one_worker, nearby):
    # The pool counts a new thread as its own only once that thread has started.
    get(one_worker.client.call("thread").run())
    worker = get(one_worker.client.call("thread").run())
    # The worker pins itself once its reply has left. A job queued on the same one-thread
    # pool runs only after that request is done, and sees the worker as it waits.
    idle = one_worker.server._pool.submit(lambda: (threading.get_native_id(), os.sched_getaffinity(0)))
    thread, cpus = idle.result(DEADLINE)
    assert thread == worker and len(cpus) == 1, "the idle worker was not pinned"
    assert get(one_worker.client.call("cpus").run()) == CPUS


def process_threads():
    return [int(tid) for tid in os.listdir("/proc/self/task")]


def confine(threads, cpus):
    """What `taskset -a -p -c CPUS <pid>` does to this process, for the given threads."""
    for tid in threads:
        with contextlib.suppress(ProcessLookupError):  # a thread that ended meanwhile
            os.sched_setaffinity(tid, cpus)


@pytest.fixture
def threads_cpus_restored():
    """Gives every thread of this process its CPUs back after the test."""
    before = {tid: os.sched_getaffinity(tid) for tid in process_threads()}
    yield
    for tid, cpus in before.items():
        confine([tid], cpus)


@pytest.mark.parametrize("nearby", [True], indirect=True)
@pytest.mark.parametrize("who, where", [("process", "other CPUs"), ("process", "the pinned CPU"),
                                        ("worker", "other CPUs")])
def test_a_worker_never_widens_cpus_set_while_it_waits(one_worker, nearby, threads_cpus_restored,
                                                       who, where):
    # The pool counts a new thread as its own only once that thread has started.
    get(one_worker.client.call("thread").run())
    get(one_worker.client.call("thread").run())
    idle = one_worker.server._pool.submit(lambda: (threading.get_native_id(), os.sched_getaffinity(0)))
    worker, pinned = idle.result(DEADLINE)
    assert len(pinned) == 1, "the idle worker was not pinned"
    # The worker waits pinned while the process, or the worker alone, is confined.
    threads = process_threads() if who == "process" else [worker]
    confined = CPUS - pinned if where == "other CPUs" else pinned
    confine(threads, confined)
    for _ in range(3):
        assert get(one_worker.client.call("cpus").run()) == confined
    # Widened again the same way, the worker gets every CPU back.
    confine(threads, CPUS)
    for _ in range(3):
        assert get(one_worker.client.call("cpus").run()) == CPUS


@pytest.mark.parametrize("nearby", [True], indirect=True)
def test_the_setting(nearby):
    connect.set_nearby_workers(False)
    assert connect.nearby_workers() is False
    connect.set_nearby_workers(True)
    assert connect.nearby_workers() is True


@pytest.mark.parametrize("value, outcome", [(None, "True"), ("0", "False"), ("1", "True"),
                                            ("yes", "ValueError")])
def test_the_setting_from_the_environment(value, outcome):
    out = setting_at_import("TANDRIL_NEARBY_WORKERS", value, "c.nearby_workers()")
    assert_read_at_import(out, outcome, f"TANDRIL_NEARBY_WORKERS must be 0 or 1, not '{value}'")


@pytest.mark.parametrize("nearby", [True], indirect=True)
def test_each_server_keeps_its_workers_near_its_own_receiving_thread(nearby):
    first_cpu, second_cpu = sorted(CPUS)[:2]
    # A thread starts with the CPUs of the thread that starts it: each server's receiving
    # thread, and the pool thread it starts, lives on one CPU of its own.
    try:
        os.sched_setaffinity(0, {first_cpu})
        first = OneWorkerLink()
        os.sched_setaffinity(0, {second_cpu})
        second = OneWorkerLink()
    finally:
        os.sched_setaffinity(0, CPUS)
    started, release = threading.Event(), threading.Event()

    def wait():
        started.set()
        return release.wait(DEADLINE)

    first.server.add("wait")(wait)
    try:
        # The first server's worker, known to its pool after one request, takes every CPU
        # and then waits in a request while the second server's receiving thread gets one
        # on the other CPU.
        get(first.client.call("thread").run())
        get(first.client.call("narrow").run(CPUS))
        waiting = first.client.call("wait").run()
        assert started.wait(DEADLINE)
        get(second.client.call("cpus").run())
        release.set()
        assert get(waiting) is True
        idle = first.server._pool.submit(lambda: os.sched_getaffinity(0))
        assert idle.result(DEADLINE) == {first_cpu}
    finally:
        first.close()
        second.close()
