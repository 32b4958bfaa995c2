"""tandril.host as Python code sees it: namespace, classes, signatures, binding, errors."""
import concurrent.futures
import inspect
import pickle
import socket
import threading
import types

import cloudpickle
import pytest

import tandril.connect as connect
from tandril import host

PUBLIC_ORDER = [
    "ReceiverSide", "SenderSide", "Message", "SentMessage", "socket", "ThreadPoolExecutor",
    "Thread", "cloudpickle", "Socket", "connect_to", "ConnServer", "ClientResult", "ClientFn",
    "ConnClient",
]

METHODS = {
    "Socket": ["__init__", "get_incoming"],
    "ConnServer": ["__setup_add__", "_process_single", "_processing", "__init__", "add"],
    "ClientResult": ["__init__", "get"],
    "ClientFn": ["__init__", "run"],
    "ConnClient": ["__init__", "call"],
}


def test_namespace_holds_the_imports_then_the_definitions_in_order():
    names = [n for n in vars(host) if not n.startswith("__")]
    assert names == PUBLIC_ORDER
    assert host.socket is socket
    assert host.cloudpickle is cloudpickle
    assert host.Thread is threading.Thread
    assert host.ThreadPoolExecutor is concurrent.futures.ThreadPoolExecutor
    for name in ("ReceiverSide", "SenderSide", "Message", "SentMessage"):
        assert getattr(host, name) is getattr(connect, name)


@pytest.mark.parametrize("name", list(METHODS))
def test_classes_are_plain_with_methods_in_definition_order(name):
    cls = getattr(host, name)
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("tandril.host", name, None)
    own = {k: v for k, v in vars(cls).items()
           if k not in ("__module__", "__dict__", "__weakref__", "__doc__")}
    assert list(own) == METHODS[name]
    for method_name, method in own.items():
        assert method.__name__ == method_name
        assert method.__qualname__ == f"{name}.{method_name}"
        assert method.__module__ == "tandril.host"
        assert method.__doc__ is None


SIGNATURES = [
    (lambda: host.Socket.__init__, "(self, address: str, port: int) -> None",
     lambda: {"address": str, "port": int, "return": None}),
    (lambda: host.Socket.get_incoming, "(self)", lambda: {}),
    (lambda: host.connect_to, "(address: str, port: int)", lambda: {"address": str, "port": int}),
    (lambda: host.ConnServer.__setup_add__, "(self)", lambda: {}),
    (lambda: host.ConnServer._process_single, "(self, message: tandril.connect.Message)",
     lambda: {"message": connect.Message}),
    (lambda: host.ConnServer._processing, "(self)", lambda: {}),
    (lambda: host.ConnServer.__init__, "(self, sock: socket.socket) -> None",
     lambda: {"sock": socket.socket, "return": None}),
    (lambda: host.ConnServer.add, "(self, name: str)", lambda: {"name": str}),
    (lambda: host.ClientResult.__init__,
     "(self, sent_message: tandril.connect.SentMessage) -> None",
     lambda: {"sent_message": connect.SentMessage, "return": None}),
    (lambda: host.ClientResult.get, "(self)", lambda: {}),
    (lambda: host.ClientFn.__init__,
     "(self, name: str, sender: tandril.connect.SenderSide) -> None",
     lambda: {"name": str, "sender": connect.SenderSide, "return": None}),
    (lambda: host.ClientFn.run, "(self, *args, **kwargs)", lambda: {}),
    (lambda: host.ConnClient.__init__, "(self, sock: socket.socket, index=0) -> None",
     lambda: {"sock": socket.socket, "return": None}),
    (lambda: host.ConnClient.call, "(self, name: str)", lambda: {"name": str}),
]


@pytest.mark.parametrize("fn, text, annotations", SIGNATURES)
def test_signatures_and_annotations(fn, text, annotations):
    f = fn()
    assert str(inspect.signature(f)) == text
    assert f.__annotations__ == annotations()
    assert f.__annotations__.get("return", "absent") in (None, "absent")


def test_the_wrapper_that_add_returns(link):
    add = link.server.add
    assert add.__self__ is link.server and add.__func__ is host.ConnServer.add
    w1, w2 = add("f"), add("f")
    assert w1 is not w2
    assert w1.__name__ == "__wrapper__"
    assert w1.__qualname__ == "ConnServer.add.<locals>.__wrapper__"
    assert w1.__module__ == "tandril.host"
    assert str(inspect.signature(w1)) == "(fn)"
    assert w1.__annotations__ == {}
    assert "f" not in link.server._processors
    assert w1(fn=len) is None
    assert link.server._processors == {"f": len}


def test_instances_pickle_by_reference_to_their_class():
    result = host.ClientResult(sent_message=("a", 1))
    back = pickle.loads(cloudpickle.dumps(result))
    assert type(back) is host.ClientResult
    assert vars(back) == {"_sent_message": ("a", 1)}


# Plain Python with the module's signatures: the oracle for the interpreter's error texts.
TWIN_SOURCE = """
class Socket:
    def __init__(self, address: str, port: int) -> None: ...

def connect_to(address: str, port: int): ...

class ConnClient:
    def __init__(self, sock, index=0) -> None: ...
    def call(self, name: str): ...

class ClientFn:
    def __init__(self, name: str, sender) -> None: ...
    def run(self, *args, **kwargs): ...

class ClientResult:
    def __init__(self, sent_message) -> None: ...
"""
Twin = types.SimpleNamespace()
exec(TWIN_SOURCE, vars(Twin))


BAD_CALLS = [
    lambda m: m.Socket("127.0.0.1"),
    lambda m: m.Socket("127.0.0.1", 0, 1),
    lambda m: m.Socket("127.0.0.1", port=0, address="x"),
    lambda m: m.connect_to(),
    lambda m: m.connect_to("127.0.0.1", 1, 2),
    lambda m: m.connect_to("127.0.0.1", prt=1),
    lambda m: m.ConnClient(),
    lambda m: m.ConnClient(None, 0, 1),
    lambda m: m.ClientFn(sender=None),
    lambda m: m.ClientFn.run(),
    lambda m: m.ClientResult(sent=None),
    lambda m: m.ConnClient.call(None),
]


@pytest.mark.parametrize("bad", BAD_CALLS)
def test_bad_arguments_raise_the_interpreters_type_error(bad):
    with pytest.raises(TypeError) as ours:
        bad(host)
    with pytest.raises(TypeError) as python:
        bad(Twin)
    assert str(ours.value) == str(python.value)
