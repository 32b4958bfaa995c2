"""Partial participation and FedBuff on a virtual clock: tandril.fed._simulate runs the
server's own rounds over tasks in this process, each reply delivered when its virtual
duration has passed, so that the policies are tested exactly and without sleeps: sampling,
quorum and grace, the deadline, failures dropped or fatal, participants that come back,
and fit_async's buffer, staleness and speed."""
import math

import numpy as np
import pytest

import tandril.fed as fed
from engine_tasks import Drift, names, same_bits, simulate


class Durations:
    """Seeded virtual durations of fit requests: lognormal(sigma) seconds per request, `slowdown`
    times longer for the participants in `slow`; `fixed` (index -> seconds, or a list per
    request) overrides. Evaluations and get_weights take no time. Every fit request is logged
    as (index, round, seconds)."""

    def __init__(self, seed=0, sigma=1.0, slow=(), slowdown=10.0, fixed=None):
        self.seed, self.sigma, self.slow, self.slowdown = seed, sigma, set(slow), slowdown
        self.fixed = fixed or {}
        self.log = []
        self.asked = {}

    def __call__(self, index, kind, number):
        if kind != "fit":
            return 0.0
        k = self.asked[index] = self.asked.get(index, -1) + 1
        given = self.fixed.get(index)
        if given is not None:
            seconds = given[min(k, len(given) - 1)] if isinstance(given, list) else given
        else:
            seconds = float(np.random.default_rng([self.seed, index, k]).lognormal(0.0, self.sigma))
            if index in self.slow:
                seconds *= self.slowdown
        self.log.append((index, number, seconds))
        return seconds


# ---- sampling ---------------------------------------------------------------------------

def test_samples_follow_the_seed_and_a_checkpoint_resumes_them(tmp_path):
    def server(seed):
        return simulate([Drift(k) for k in range(10)], Durations(seed=1),
                        participation=fed.Participation(fraction=0.3, seed=seed))

    interrupted = server(3)
    interrupted.fit(5, evaluate_every=0, checkpoint=tmp_path)
    interrupted.fit(3, evaluate_every=0)
    samples = [r.sampled for r in interrupted.history]
    assert samples == [r.sampled for r in server(3).fit(8, evaluate_every=0)]
    assert samples != [r.sampled for r in server(4).fit(8, evaluate_every=0)]
    assert {len(s) for s in samples} == {3} and len(set(samples)) > 4
    # A fresh server resumed from round 5 samples rounds 6-8 as the uninterrupted run did.
    resumed = server(3)
    resumed.load_state_dict(fed.load_checkpoint(tmp_path))
    resumed.fit(3, evaluate_every=0)
    assert [r.sampled for r in resumed.history] == samples
    assert same_bits(resumed.weights, interrupted.weights)


@pytest.mark.parametrize("seed", range(4))
def test_a_participant_busy_with_an_earlier_request_is_never_sampled(seed):
    durations = Durations(seed=seed, slow=(1, 6), sigma=1.0)
    server = simulate([Drift(k) for k in range(12)], durations,
                      participation=fed.Participation(fraction=0.5, quorum=0.6, seed=seed))
    history = server.fit(25, evaluate_every=0)
    starts = np.concatenate([[0.0], np.cumsum([r.seconds for r in history])])
    busy_until = {}
    for index, round_, seconds in durations.log:
        start = starts[round_ - 1]
        assert busy_until.get(index, 0.0) <= start, f"p{index} was asked in round {round_} while busy"
        busy_until[index] = start + seconds
    # Stragglers were cut off: some rounds closed with replies still out.
    assert sum(len(r.late) for r in history) > 5
    assert all(len(r.replied) == math.ceil(0.6 * len(r.sampled)) for r in history)


def test_poisson_sampling_draws_each_participant_on_its_own():
    def sizes(seed):
        server = simulate([Drift(k) for k in range(20)], Durations(),
                          participation=fed.Participation(fraction=0.25, sampling="poisson", seed=seed))
        return [len(r.sampled) for r in server.fit(40, evaluate_every=0)]

    drawn = sizes(0)
    assert drawn == sizes(0) and len(set(drawn)) > 3
    assert 3.5 < np.mean(drawn) < 6.5


# ---- quorum, grace and the deadline -----------------------------------------------------

@pytest.mark.parametrize("quorum, grace, seconds, late", [
    (1.0, 0.0, 10.0, ()),
    (0.6, 0.0, 3.0, ("p3", "p4")),
    (3, 0.5, 3.5, ("p3", "p4")),
    (3, 1.0, 4.0, ("p4",)),
    (0.6, 100.0, 10.0, ()),
    (1, 0.0, 1.0, ("p1", "p2", "p3", "p4")),
])
def test_a_round_closes_at_its_quorum_plus_grace_or_when_all_replied(quorum, grace, seconds, late):
    server = simulate([Drift(k) for k in range(5)], Durations(fixed={i: d for i, d in enumerate([1.0, 2.0, 3.0, 4.0, 10.0])}),
                      participation=fed.Participation(quorum=quorum, grace=grace))
    initial = server.weights
    (record,) = server.fit(1, evaluate_every=0)
    replied = [n for n in names(5) if n not in late]
    assert (record.seconds, record.replied, record.late) == (seconds, tuple(replied), late)
    assert record.fit_max == [1.0, 2.0, 3.0, 4.0, 10.0][len(replied) - 1]
    # The weights are those of the replies in, and the late ones are discarded.
    results = []
    for task in (Drift(int(n[1:])) for n in replied):
        task.set_weights([w.copy() for w in initial])
        task.fit({"round": 1})
        results.append(task.get_weights())
    assert same_bits(server.weights, fed.FedAvg().step(initial, results, [10 * (int(n[1:]) + 1) for n in replied]))


@pytest.mark.parametrize("seed", range(3))
def test_no_round_outlasts_its_deadline(seed):
    # A grace longer than the deadline: every round waits for all its sampled participants
    # unless the deadline cuts it short.
    deadline = 4.0
    server = simulate([Drift(k) for k in range(20)], Durations(seed=seed, slow=(0, 7)),
                      participation=fed.Participation(fraction=0.25, quorum=0.4, grace=1000.0, deadline=deadline,
                                                      seed=seed))
    history = server.fit(40)
    assert all(r.fit_max <= deadline and r.seconds <= deadline for r in history)
    assert any(r.seconds == deadline and r.late for r in history)


def test_a_quorum_short_at_the_deadline_fails_the_round_naming_who_did_not_answer():
    server = simulate([Drift(k) for k in range(3)], Durations(fixed={0: 1.0, 1: 5.0, 2: math.inf}),
                      participation=fed.Participation(quorum=2, deadline=3.0))
    before = server.weights
    with pytest.raises(TimeoutError) as caught:
        server.fit(1)
    assert str(caught.value) == ("round 1: 1 of 3 sampled participants replied within the deadline of 3.0 s, fewer "
                                 "than the quorum of 2; no reply from participant 1 (p1), participant 2 (p2)")
    assert server.round == 0 and same_bits(server.weights, before)


# ---- failures, and participants that come back ------------------------------------------

class Flaky(Drift):
    """Drift whose fit raises in the rounds given."""

    def __init__(self, k, rounds):
        super().__init__(k)
        self.rounds = rounds

    def fit(self, config):
        if config["round"] in self.rounds:
            raise RuntimeError(f"flaky in round {config['round']}")
        return super().fit(config)


@pytest.mark.parametrize("rejoin", [True, False])
def test_drop_leaves_a_failed_participant_out_and_rejoin_asks_it_again(rejoin):
    server = simulate([Drift(0), Flaky(1, {1}), Drift(2)], Durations(fixed={0: 1.0, 1: 2.0, 2: 3.0}),
                      participation=fed.Participation(quorum=0.5, on_failure="drop", rejoin=rejoin))
    first, second = server.fit(2, evaluate_every=0)
    assert (first.replied, first.failed, first.late) == (("p0", "p2"), ("p1",), ())
    assert second.sampled == (("p0", "p1", "p2") if rejoin else ("p0", "p2"))
    assert second.rejoined == (("p1",) if rejoin else ())


def test_abort_fails_at_the_first_failure_and_drop_when_the_quorum_is_lost():
    def server(on_failure):
        return simulate([Drift(0), Flaky(1, {1}), Drift(2)], Durations(fixed={0: 1.0, 1: 2.0, 2: 3.0}),
                        participation=fed.Participation(on_failure=on_failure))

    aborted = server("abort")
    with pytest.raises(fed.ParticipantError) as caught:
        aborted.fit(1)
    assert str(caught.value) == "participant 1 (p1) raised in fit: RuntimeError: flaky in round 1"
    dropped = server("drop")
    with pytest.raises(fed.ParticipantError) as caught:
        dropped.fit(1)
    assert str(caught.value) == ("participant 1 (p1) raised in fit: RuntimeError: flaky in round 1; round 1 cannot "
                                 "reach its quorum of 3 of 3 sampled participants (failed: participant 1 (p1))")
    assert aborted.round == dropped.round == 0


@pytest.mark.parametrize("rejoin", [True, False])
def test_a_lost_participant_that_comes_back_rejoins_with_the_current_weights(rejoin):
    got = []

    class Spy(Drift):
        def set_weights(self, weights):
            got.append((self.k, [w.copy() for w in weights]))
            super().set_weights(weights)

    tasks = [Drift(0), Spy(1), Drift(2)]
    # p1's connection breaks 0.5 s into round 1 and is back 2 s later.
    durations = Durations(fixed={0: 1.0, 1: [(0.5, "lost", 2.0), 1.0], 2: 1.0})
    server = simulate(tasks, durations, wait=10.0,
                      participation=fed.Participation(quorum=2, on_failure="drop", min_participants=3,
                                                      rejoin=rejoin))
    first = server.fit(1, evaluate_every=0)[-1]
    assert first.failed == ("p1",)
    if not rejoin:
        with pytest.raises(TimeoutError, match=r"round 2 needs 3 free participants, and 2 were free within the wait "
                                               r"of 10.0 s \(participant 0 \(p0\), participant 2 \(p2\)\);"):
            server.fit(1, evaluate_every=0)
        return
    weights = server.weights
    second = server.fit(1, evaluate_every=0)[-1]
    # Round 2 waited for p1 (min_participants=3), which came back at 2.5 s.
    assert second.rejoined == ("p1",) and "p1" in second.replied and second.seconds == pytest.approx(2.5)
    assert same_bits(got[-1][1], weights)


# ---- fit_async --------------------------------------------------------------------------

@pytest.mark.parametrize("make", [fed.FedAvg, fed.FedAdam, lambda: fed.FedAvg(aggregate=fed.TrimmedMean(0.2))],
                         ids=["FedAvg", "FedAdam", "TrimmedMean"])
def test_one_buffer_of_everyone_without_staleness_is_a_synchronous_round_bit_for_bit(make):
    n = 5
    synchronous = simulate([Drift(k) for k in range(n)], Durations(seed=2), strategy=make())
    rounds = synchronous.fit(3, evaluate_every=0)
    buffered = simulate([Drift(k) for k in range(n)], Durations(seed=2), strategy=make())
    versions = [buffered.fit_async(n, buffer_size=n)[-1] for _ in range(3)]
    assert same_bits(buffered.weights, synchronous.weights)
    assert [v.train for v in versions] == [r.train for r in rounds]
    assert all(v.staleness == (0,) * n and v.replied == tuple(names(n)) for v in versions)


class Recording(Drift):
    """Drift in float64 only, keeping each fit's weights in and out."""

    def __init__(self, k, calls):
        super().__init__(k)
        self.weights = [np.zeros(4), np.zeros(3)]
        self.calls = calls

    def fit(self, config):
        before = [w.copy() for w in self.weights]
        step = (self.k + 1) * config["round"] * 0.01
        self.weights[0] += step
        self.weights[1] -= step * np.arange(3)
        self.calls.setdefault(self.k, []).append((before, [w.copy() for w in self.weights]))
        return self.examples, {}


@pytest.mark.parametrize("staleness, weight", [
    ("sqrt", lambda s: 1 / math.sqrt(1 + s)),
    ("constant", lambda s: 1.0),
    (lambda s: 0.5 ** s, lambda s: 0.5 ** s),
])
def test_each_update_counts_from_the_version_it_was_computed_on_weighted_by_its_staleness(staleness, weight):
    calls = {}
    tasks = [Recording(k, calls) for k in range(4)]
    server = simulate(tasks, Durations(fixed={0: 1.0, 1: 1.7, 2: 2.9, 3: 7.3}))
    versions = [w.copy() for w in server.weights]
    history = server.fit_async(12, buffer_size=3, staleness=staleness)
    assert sum(r.participants for r in history) == 12 and any(max(r.staleness) > 0 for r in history)
    # Each participant's replies come in order: replay them against a model of FedBuff.
    taken = {k: 0 for k in calls}
    x = versions
    for r in history:
        update = [np.zeros_like(w) for w in x]
        examples = sum(tasks[int(n[1:])].examples for n in r.replied)
        for name, s in zip(r.replied, r.staleness):
            k = int(name[1:])
            sent, returned = calls[k][taken[k]]
            taken[k] += 1
            for u, y, base in zip(update, returned, sent):
                u += weight(s) * tasks[k].examples / examples * (y - base)
        x = [w + u for w, u in zip(x, update)]
    assert all(np.allclose(a, b, rtol=0, atol=1e-12) for a, b in zip(server.weights, x))


def test_updates_staler_than_max_staleness_are_dropped_as_late():
    server = simulate([Drift(k) for k in range(4)], Durations(fixed={0: 1.0, 1: 1.2, 2: 1.4, 3: 5.0}))
    history = server.fit_async(16, buffer_size=2, max_staleness=1)
    assert all(s <= 1 for r in history for s in r.staleness)
    assert sum(r.participants for r in history) == 16
    assert "p3" in {n for r in history for n in r.late}


def test_fit_async_reaches_a_digits_accuracy_sooner_than_rounds_when_a_tenth_is_ten_times_slower():
    pytest.importorskip("sklearn")
    from digits_task import Softmax, accuracy, split

    participants, target = 20, 0.9
    x, y, parts, test = split(participants, seed=1)

    def time_to_target(train):
        # Every version that goes out is seen by the tasks: its accuracy on the held-out
        # digits against the virtual time when the server made it.
        seen = {}

        class Watched(Softmax):
            def fit(self, config):
                seen.setdefault(config["round"] - 1, [w.copy() for w in self.weights])
                return super().fit(config)

        tasks = [Watched(x, y, rows, test, seed=i) for i, rows in enumerate(parts)]
        server = simulate(tasks, Durations(seed=5, slow=(3, 11), slowdown=10.0))
        history = train(server)
        made = np.cumsum([r.seconds for r in history])
        for version, weights in sorted(seen.items()):
            if version and accuracy(weights, x[test], y[test]) >= target:
                return made[version - 1]
        return math.inf

    synchronous = time_to_target(lambda s: s.fit(60, evaluate_every=0))
    buffered = time_to_target(lambda s: s.fit_async(60 * participants, buffer_size=5))
    assert synchronous < math.inf and buffered < synchronous / 3, (buffered, synchronous)


# ---- settings ---------------------------------------------------------------------------

@pytest.mark.parametrize("settings, error, message", [
    (dict(fraction=0), ValueError, "fraction must be > 0 and <= 1, got 0"),
    (dict(fraction="half"), TypeError, "fraction must be a number, got 'half'"),
    (dict(min_participants=0), ValueError, "min_participants must be 1 or more, got 0"),
    (dict(quorum=1.5), ValueError, "quorum must be > 0 and <= 1, got 1.5"),
    (dict(quorum=0), ValueError, "quorum must be 1 or more, got 0"),
    (dict(quorum=True), TypeError, "quorum must be a number, got True"),
    (dict(deadline=0), ValueError, "deadline must be > 0, got 0"),
    (dict(deadline=math.inf), ValueError, "deadline must be finite; None means no deadline"),
    (dict(grace=-1), ValueError, "grace must be >= 0, got -1"),
    (dict(on_failure="retry"), ValueError, "on_failure must be 'abort' or 'drop', got 'retry'"),
    (dict(sampling="stratified"), ValueError, "sampling must be 'uniform' or 'poisson', got 'stratified'"),
    (dict(rejoin=1), TypeError, "rejoin must be True or False, got 1"),
    (dict(seed=-1), ValueError, "seed must be 0 or more and at most 18446744073709551615, got -1"),
])
def test_participation_refuses_settings_out_of_range_naming_them(settings, error, message):
    with pytest.raises(error) as caught:
        fed.Participation(**settings)
    assert str(caught.value) == "Participation: " + message


@pytest.mark.parametrize("options, error, message", [
    (dict(updates=-1), ValueError, "updates must be 0 or more, got -1"),
    (dict(updates=4, buffer_size=0), ValueError, "buffer_size must be 1 or more, got 0"),
    (dict(updates=4, concurrency=0), ValueError, "concurrency must be 1 or more (None: every participant), got 0"),
    (dict(updates=4, staleness="linear"), ValueError, "staleness must be 'sqrt' (1/sqrt(1 + s)), 'constant' (1) or"),
    (dict(updates=4, max_staleness=-2), ValueError, "max_staleness must be 0 or more (None: no limit), got -2"),
    (dict(updates=4, buffer_size=2, staleness=lambda s: -1.0), ValueError,
     "staleness(0) returned -1.0; a weight is a finite number >= 0"),
])
def test_fit_async_refuses_arguments_that_cannot_work(options, error, message):
    server = simulate([Drift(k) for k in range(2)], Durations(fixed={0: 1.0, 1: 3.0}))
    with pytest.raises(error) as caught:
        server.fit_async(**options)
    assert message in str(caught.value)
    with pytest.raises(TypeError, match="participation must be a tandril.fed.Participation"):
        simulate([Drift(0)], Durations(), participation={"quorum": 0.5})


def test_the_log_says_who_took_part(tmp_path):
    import csv

    server = simulate([Drift(0), Flaky(1, {1}), Drift(2), Drift(3)],
                      Durations(fixed={0: 1.0, 1: 1.0, 2: 2.0, 3: 9.0}),
                      participation=fed.Participation(quorum=2, on_failure="drop"))
    server.fit(1, evaluate_every=0, log_dir=tmp_path)
    server.fit_async(4, buffer_size=2, log_dir=tmp_path)
    with open(tmp_path / "history.csv") as f:
        rows = list(csv.DictReader(f))
    assert {k: rows[0][k] for k in ("sampled", "replied", "late", "failed", "fit_p50", "fit_max", "staleness")} == {
        "sampled": "p0;p1;p2;p3", "replied": "p0;p2", "late": "p3", "failed": "p1", "fit_p50": "1.5",
        "fit_max": "2.0", "staleness": ""}
    assert rows[1]["rejoined"] == "p1" and rows[1]["staleness"] == "0;0"
