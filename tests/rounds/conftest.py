import importlib
from types import SimpleNamespace

import pytest

# The names that tell the two round modules apart; everything else they share.
KINDS = {
    "meanround": SimpleNamespace(
        module="tandril.util.meanround",
        record="Params",
        field="params",
        fetch="get_params",
        apply="update_params",
        summed="get_summed_params",
        distribute="avg_update_params",
        distribute_params=("params", "clients"),
        step_update="avg_step_update",
        step="avg_step",
        batch="batch_avg_step",
        step_by_keyword=False,
        batch_by_keyword=True,
    ),
    "gradround": SimpleNamespace(
        module="tandril.util.gradround",
        record="Gradients",
        field="gradients",
        fetch="get_gradients",
        apply="optimize",
        summed="get_summed_gradients",
        distribute="sgd_optimize",
        distribute_params=("grads", "clients"),
        step_update="sgd_step_update",
        step="sgd_step",
        batch="batch_sgd_step",
        step_by_keyword=True,
        batch_by_keyword=False,
    ),
}


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    k = KINDS[request.param]
    mod = importlib.import_module(k.module)
    artifacts = importlib.import_module("tandril.util.artifacts")
    record_class = getattr(artifacts, k.record)
    return SimpleNamespace(
        **vars(k),
        mod=mod,
        fn=lambda name: getattr(mod, getattr(k, name)),
        # Builds the record this module reads, from a list and an optional weight.
        make=lambda values, *weight: record_class(values, *weight),
    )


class FakeResult:
    def __init__(self, client, name, reply):
        self._client, self._name, self._reply = client, name, reply

    def get(self):
        self._client.log.append((self._client.name, "get", self._name))
        return self._reply


class FakeFn:
    def __init__(self, client, name):
        self._client, self._name = client, name

    def run(self, *args, **kwargs):
        client = self._client
        client.log.append((client.name, "run", self._name))
        client.sent.append((self._name, args, kwargs))
        queue = client.replies.get(self._name)
        return FakeResult(client, self._name, queue.pop(0) if queue else None)


class FakeClient:
    """Answers each remote name from its own queue of replies (None when empty) and
    records every send and every wait in a log shared by all fake clients."""

    def __init__(self, name, log, **replies):
        self.name, self.log = name, log
        self.replies = {k: list(v) for k, v in replies.items()}
        self.sent = []

    def call(self, name):
        return FakeFn(self, name)

    def args_of(self, name):
        return [args for n, args, _ in self.sent if n == name]

    def count(self, name):
        return sum(1 for n, _, _ in self.sent if n == name)


@pytest.fixture
def log():
    return []


@pytest.fixture
def client_factory(log):
    return lambda name, **replies: FakeClient(name, log, **replies)
