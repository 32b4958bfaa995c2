"""A coordinator in this process calls a participant running in another process."""
import pathlib

import pytest

import tandril.connect as connect
from host_helpers import get
from support import Child
from tandril import host
from tandril.util.artifacts import Metric, Params

HERE = pathlib.Path(__file__).parent


@pytest.fixture
def participant():
    child = Child(HERE / "participant.py")
    try:
        yield int(child.line()), child
    finally:
        child.stop()


def test_coordinator_calls_a_participant_process(participant):
    port, child = participant
    sock = host.connect_to("127.0.0.1", port)
    try:
        client = host.ConnClient(sock)
        child.expect("ready")
        scale = client.call("scale")
        pending = [scale.run([1, 2]), scale.run([1, 2], 3), scale.run([1], factor=2, offset=1)]
        assert [get(r) for r in pending] == [[1.0, 2.0], [3, 6], [3]]

        metrics = get(client.call("evaluate").run())
        assert [type(m) for m in metrics] == [Metric, Metric]
        assert [vars(m) for m in metrics] == [
            {"name": "loss", "value": 0.5, "weight": 3},
            {"name": "accuracy", "value": 0.75, "weight": 1.0},
        ]
        (params,) = get(client.call("get_params").run())
        assert type(params) is Params and vars(params) == {"params": [1.0, 2.0], "weight": 2.0}

        with pytest.raises(connect.RequestDropped):
            get(client.call("fail").run("out of data"))
        with pytest.raises(connect.RequestDropped):
            get(client.call("unknown").run())
        assert get(client.call("finish").run()) is None
        assert child.wait() == 0
        assert child.rest() == ["fail", "out of data", "unknown", "'unknown'"]
    finally:
        sock.close()
