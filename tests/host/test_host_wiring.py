"""How tandril.host drives what it imports: every name is looked up in the module namespace
when it is used, and arguments go in by keyword. Checked with recording stand-ins."""
import gc
import threading
import weakref

import cloudpickle
import pytest

from host_helpers import DEADLINE
from tandril import host


class Stop(Exception):
    pass


class Recorder:
    def __init__(self):
        self.events = []


@pytest.fixture
def rec():
    return Recorder()


def test_server_construction(monkeypatch, rec):
    def pool(*args, **kwargs):
        rec.events.append(("pool", args, kwargs))
        return "the pool"

    def receiver(*, sock):
        rec.events.append(("receiver", sock))
        return "the receiver"

    class FakeThread:
        def __init__(self, *, target, daemon):
            rec.events.append(("thread", target.__func__, target.__self__, daemon))

        def start(self):
            rec.events.append(("start",))

    monkeypatch.setattr(host, "ThreadPoolExecutor", pool)
    monkeypatch.setattr(host, "ReceiverSide", receiver)
    monkeypatch.setattr(host, "Thread", FakeThread)
    server = host.ConnServer(sock="the socket")
    assert rec.events == [
        ("pool", (), {}),
        ("receiver", "the socket"),
        ("thread", host.ConnServer._processing, server, True),
        ("start",),
    ]
    assert vars(server) == {"_processors": {}, "_pool": "the pool", "_receiver": "the receiver"}
    assert list(vars(server)) == ["_processors", "_pool", "_receiver"]


def test_client_side_passes_everything_by_keyword(monkeypatch, rec):
    class FakeSent:
        def get(self):
            rec.events.append(("get",))
            return cloudpickle.dumps("reply")

    class FakeSender:
        def __init__(self, *, sock, index):
            rec.events.append(("sender", sock, index))

        def send(self, data, /):
            rec.events.append(("send", cloudpickle.loads(data)))
            return FakeSent()

    monkeypatch.setattr(host, "SenderSide", FakeSender)
    client = host.ConnClient("sock")
    assert host.ConnClient("sock2", index=3)._sender is not client._sender
    fn = client.call("f")
    assert type(fn) is host.ClientFn and fn._sender is client._sender
    assert list(vars(fn)) == ["name", "_sender"]
    result = fn.run(1, k=2)
    assert type(result) is host.ClientResult and type(result._sent_message) is FakeSent
    assert result.get() == "reply"
    assert result.get() == "reply"
    assert rec.events == [("sender", "sock", 0), ("sender", "sock2", 3),
                          ("send", ("f", (1,), {"k": 2})), ("get",), ("get",)]


def test_rebound_names_are_called(monkeypatch, rec):
    def client_fn(*, name, sender):
        rec.events.append(("ClientFn", name, sender))
        return "fn"

    def client_result(*, sent_message):
        rec.events.append(("ClientResult", sent_message))
        return "result"

    class Sender:
        def send(self, data):
            return "sent"

    fn = object.__new__(host.ClientFn)
    client = object.__new__(host.ConnClient)
    monkeypatch.setattr(host, "ClientFn", client_fn)
    monkeypatch.setattr(host, "ClientResult", client_result)
    client._sender = "sender"
    assert client.call("g") == "fn"
    fn.name, fn._sender = "g", Sender()
    assert fn.run() == "result"
    assert rec.events == [("ClientFn", "g", "sender"), ("ClientResult", "sent")]


def test_unencodable_argument_sends_nothing(monkeypatch):
    sent = []
    fn = object.__new__(host.ClientFn)
    fn.name, fn._sender = "f", type("S", (), {"send": lambda self, d: sent.append(d)})()
    with pytest.raises(TypeError):
        fn.run(threading.Lock())
    assert sent == []


def test_receive_loop_order_and_what_it_lets_go(monkeypatch, rec):
    """Each turn evaluates submit and _process_single, then recv(), then the call; the loop
    keeps neither the message nor the future, and an exception from recv ends the thread."""
    messages = []

    class Msg:
        pass

    class Receiver:
        def __init__(self, *, sock):
            pass

        def recv(self):
            rec.events.append("recv")
            if messages:
                gc.collect()
                rec.events.append(("previous released", messages[-1]() is None))
            if len(messages) == 2:
                raise Stop("end of requests")
            m = Msg()
            messages.append(weakref.ref(m))
            return m

    class Future:
        pass

    futures = []

    class Pool:
        @property
        def submit(self):
            rec.events.append("submit looked up")

            def submit(fn, message):
                rec.events.append(("submit", fn.__func__, type(message)))
                f = Future()
                futures.append(weakref.ref(f))
                return f

            return submit

    original = host.ConnServer.__dict__["_process_single"]

    class Tracked:
        def __get__(self, obj, owner=None):
            rec.events.append("_process_single looked up")
            return original.__get__(obj, owner)

    ended = []
    done = threading.Event()

    def excepthook(args):
        ended.append(args.exc_value)
        done.set()

    monkeypatch.setattr(threading, "excepthook", excepthook)
    monkeypatch.setattr(host, "ReceiverSide", Receiver)
    monkeypatch.setattr(host, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(host.ConnServer, "_process_single", Tracked())
    host.ConnServer(sock=None)
    assert done.wait(DEADLINE)
    turn = ["submit looked up", "_process_single looked up", "recv"]
    submitted = ("submit", original, Msg)
    assert rec.events == (turn + [submitted] + turn + [("previous released", True), submitted]
                          + turn + [("previous released", True)])
    assert [type(e) for e in ended] == [Stop]
    assert all(f() is None for f in futures)


def test_failure_lines_go_through_the_module_print(monkeypatch):
    printed = []
    monkeypatch.setattr(host, "print", printed.append, raising=False)
    server = object.__new__(host.ConnServer)
    server._processors = {}

    class Message:
        data = cloudpickle.dumps(("absent", (), {}))

        def reply(self, *, data):
            raise AssertionError("no reply expected")

    server._process_single(Message())
    assert [type(p) for p in printed] == [str, KeyError]
    assert printed[0] == "absent" and printed[1].args == ("absent",)
