import weakref

import pytest


class FakeClient:
    """Stands in for a ConnClient: logs every send and wait in a log shared by all clients.

    `replies` maps a served name to what `get()` returns for it. Every result made by
    `run` is also tracked weakly in `results`, so a test can see whether the caller still
    holds it.
    """

    def __init__(self, label, log, replies=None):
        self.label = label
        self.log = log
        self.replies = dict(replies or {})
        self.results = []

    def call(self, name):
        return _FakeFn(self, name)

    def live_results(self):
        return sum(1 for ref in self.results if ref() is not None)


class _FakeFn:
    def __init__(self, client, name):
        self.client = client
        self.name = name

    def run(self, *args, **kwargs):
        self.client.log.append(("run", self.client.label, self.name, args, kwargs))
        result = _FakeResult(self.client, self.name)
        self.client.results.append(weakref.ref(result))
        return result


class _FakeResult:
    def __init__(self, client, name):
        self.client = client
        self.name = name

    def get(self):
        self.client.log.append(("get", self.client.label, self.name))
        return self.client.replies[self.name]


@pytest.fixture
def fake_clients():
    """fake_clients(replies0, replies1, ...) -> (clients, log); client i is labelled i."""

    def make(*replies):
        log = []
        return [FakeClient(i, log, r) for i, r in enumerate(replies)], log

    return make
