"""The function server: one request at a time through _process_single, and over sockets."""
import sys
import threading

import cloudpickle
import pytest

import tandril.connect as connect
from host_helpers import DEADLINE, get, within
from tandril import host


class FakeMessage:
    """A request as the channel hands it over; records the reply."""

    def __init__(self, payload):
        self.data = cloudpickle.dumps(payload)
        self.replies = []

    def reply(self, *, data):
        self.replies.append(data)


def served(link, name, fn):
    link.server.add(name)(fn)
    return fn


def process(server, payload):
    message = FakeMessage(payload)
    assert server._process_single(message) is None
    return message.replies


def lines(capfd):
    return capfd.readouterr().out.splitlines()


class Keywords:
    """A `**` operand that is a mapping but not a dict, with the keys given."""

    def __init__(self, keys):
        self._keys = keys

    def keys(self):
        return self._keys

    def __getitem__(self, key):
        return 1


class TestProcessSingle:
    def test_reply_is_the_encoded_return_value(self, link, capfd):
        served(link, "pair", lambda a, b=0, *, c: (a, b, c))
        assert process(link.server, ("pair", (1,), {"c": 3})) == [cloudpickle.dumps((1, 0, 3))]
        assert process(link.server, ("pair", [1, 2], {"c": 3})) == [cloudpickle.dumps((1, 2, 3))]
        assert lines(capfd) == []

    @pytest.mark.parametrize("returned", [None, ValueError("returned, not raised")],
                             ids=["none", "exception-object"])
    def test_none_and_exception_objects_are_answered(self, link, returned):
        served(link, "f", lambda: returned)
        (data,) = process(link.server, ("f", (), {}))
        assert data == cloudpickle.dumps(returned)

    @pytest.mark.parametrize("payload, first, second", [
        (("missing", (), {}), "missing", "'missing'"),
        (("div", (1,), {}), "div", "division by zero"),
        (("lock", (), {}), "lock", "cannot pickle '_thread.lock' object"),
    ], ids=["unregistered", "function-raises", "result-not-encodable"])
    def test_failure_prints_name_and_error_and_does_not_reply(self, link, capfd, payload,
                                                              first, second):
        served(link, "div", lambda x: x / 0)
        served(link, "lock", threading.Lock)
        assert process(link.server, payload) == []
        assert lines(capfd) == [first, second]

    # The second printed line is what the interpreter says for `fn(*args, **kwargs)`.
    @pytest.mark.parametrize("args, kwargs", [
        (1, {}),
        ((), 1),
        (1, 1),
        ((1,), {"x": 2}),
        ((), {"y": 1}),
        ((), {1: 2}),
        ((1, 2), {}),
        ((), {}),
        ((), "not-a-mapping"),
        ((), Keywords(["x", "x"])),
    ])
    def test_bad_arguments_print_the_interpreters_text(self, link, capfd, args, kwargs):
        def target(x):
            return x

        served(link, "target", target)
        with pytest.raises(TypeError) as expected:
            target(*args, **kwargs)
        assert process(link.server, ("target", args, kwargs)) == []
        assert lines(capfd) == ["target", str(expected.value)]

    @pytest.mark.parametrize("payload, text", [
        (("f", ()), "not enough values to unpack (expected 3, got 2)"),
        (("f", (), {}, None), "too many values to unpack (expected 3)"),
        (7, "cannot unpack non-iterable int object"),
    ])
    def test_payload_of_wrong_shape_leaves_unprinted(self, link, capfd, payload, text):
        called = []
        served(link, "f", lambda: called.append(1))
        with pytest.raises((ValueError, TypeError)) as raised:
            link.server._process_single(FakeMessage(payload))
        assert str(raised.value) == text
        assert called == [] and lines(capfd) == []

    def test_undecodable_payload_leaves_unprinted(self, link, capfd):
        message = FakeMessage(None)
        message.data = b"not a pickle"
        with pytest.raises(Exception):
            link.server._process_single(message)
        assert lines(capfd) == []

    @pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
    def test_non_exception_base_exceptions_pass_on(self, link, capfd, exc):
        def stop():
            raise exc("stop")

        served(link, "stop", stop)
        with pytest.raises(exc):
            link.server._process_single(FakeMessage(("stop", (), {})))
        assert lines(capfd) == []

    def test_reply_is_looked_up_before_the_function(self, link, capfd):
        called = []
        served(link, "f", lambda: called.append(1))

        class NoReply:
            data = cloudpickle.dumps(("f", (), {}))

        assert link.server._process_single(NoReply()) is None
        assert called == []
        assert lines(capfd) == ["f", "'NoReply' object has no attribute 'reply'"]

    def test_failing_reply_is_printed(self, link, capfd):
        served(link, "f", lambda: 1)
        message = FakeMessage(("f", (), {}))

        def reply(*, data):
            raise OSError("peer gone")

        message.reply = reply
        assert link.server._process_single(message) is None
        assert lines(capfd) == ["f", "peer gone"]

    def test_print_runs_while_the_error_is_being_handled(self, link, monkeypatch):
        seen = []
        monkeypatch.setattr(host, "print", lambda x: seen.append((x, sys.exc_info()[1])),
                            raising=False)
        process(link.server, ("missing", (), {}))
        (name, during1), (error, during2) = seen
        assert name == "missing" and isinstance(error, KeyError)
        assert during1 is error and during2 is error
        assert sys.exc_info() == (None, None, None)

    def test_rebound_cloudpickle_is_used_for_decoding_and_encoding(self, link, monkeypatch):
        calls = []

        class Codec:
            @staticmethod
            def loads(data):
                calls.append(("loads", data))
                return ("f", (), {})

            @staticmethod
            def dumps(value):
                calls.append(("dumps", value))
                return b"encoded"

        served(link, "f", lambda: "value")
        monkeypatch.setattr(host, "cloudpickle", Codec)
        message = FakeMessage(None)
        message.data = b"raw"
        link.server._process_single(message)
        assert calls == [("loads", b"raw"), ("dumps", "value")]
        assert message.replies == [b"encoded"]


class TestOverSockets:
    def test_arguments_arrive_as_sent(self, link):
        served(link, "echo", lambda *a, **k: (a, k))
        echo = link.client.call("echo")
        assert echo.name == "echo"
        assert get(echo.run()) == ((), {})
        assert get(echo.run(1, [2], z=3, a=None)) == ((1, [2]), {"z": 3, "a": None})
        assert list(get(echo.run(b=1, a=2))[1]) == ["b", "a"]

    def test_one_clientfn_runs_many_independent_requests(self, link):
        count = iter(range(100))
        served(link, "next", lambda: next(count))
        fn = link.client.call("next")
        r1, r2 = fn.run(), fn.run()
        assert r1 is not r2
        assert sorted([get(r1), get(r2)]) == [0, 1]

    def test_registration_forms(self, link):
        @link.server.add("decorated")
        def decorated(x):
            return x + 1

        assert decorated is None
        assert get(link.client.call("decorated").run(1)) == 2

        link.server.add("forgotten")
        with pytest.raises(connect.RequestDropped):
            get(link.client.call("forgotten").run())

        served(link, "decorated", lambda x: x * 10)
        assert get(link.client.call("decorated").run(x=3)) == 30

    def test_request_before_registration_is_dropped_and_later_answered(self, link, capfd):
        late = link.client.call("late")
        with pytest.raises(connect.RequestDropped):
            get(late.run(5))
        served(link, "late", lambda v: -v)
        assert get(late.run(5)) == -5
        assert lines(capfd) == ["late", "'late'"]

    def test_failure_is_printed_and_next_request_served(self, link, capfd):
        def fragile(x):
            if x < 0:
                raise ValueError(f"negative: {x}")
            return x

        served(link, "fragile", fragile)
        with pytest.raises(connect.RequestDropped):
            get(link.client.call("fragile").run(-1))
        assert get(link.client.call("fragile").run(2)) == 2
        assert lines(capfd) == ["fragile", "negative: -1"]

    @pytest.mark.parametrize("payload", [("echo", ()), ("echo", (), {}, {})],
                             ids=["two-items", "four-items"])
    def test_wrong_item_count_is_neither_printed_nor_answered(self, link, capfd, payload):
        served(link, "echo", lambda *a, **k: (a, k))
        sent = link.client._sender.send(cloudpickle.dumps(payload))
        with pytest.raises(connect.RequestDropped):
            within(sent.get)
        assert get(link.client.call("echo").run(1)) == ((1,), {})
        assert lines(capfd) == []

    def test_slow_requests_overlap_and_answer_out_of_order(self, link):
        both_running = threading.Barrier(2, timeout=DEADLINE)
        second_done = threading.Event()

        def slow(tag):
            both_running.wait()
            if tag == "first":
                assert second_done.wait(DEADLINE)
            return tag

        served(link, "slow", slow)
        first = link.client.call("slow").run("first")
        second = link.client.call("slow").run("second")
        assert get(second) == "second"
        second_done.set()
        assert get(first) == "first"

    def test_returned_exception_object_is_returned_not_raised(self, link):
        served(link, "err", lambda: KeyError("k"))
        value = get(link.client.call("err").run())
        assert type(value) is KeyError and value.args == ("k",)
