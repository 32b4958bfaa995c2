"""Differential privacy through the Server: a private round reduces to the unweighted FedAvg
bit for bit, the budget stops a run before the round that would exceed it, the epsilon in
the records and in privacy_spent() is the accountant's, participants clip their own updates,
the settings that would break the calibration are refused before anything connects, a
resumed run goes on bit for bit, and adaptive clipping trains digits as well as the best
fixed clip. Runs on the virtual clock of tandril.fed._simulate, which answers with the code
that serve() runs."""
import csv
import math
import sys

import numpy as np
import pytest

import digits_task
import tandril.fed as fed
from engine_tasks import Drift, same_bits, simulate


class Reporting(Drift):
    """Drift that reports a record-level epsilon of its own in its fit metrics."""

    def __init__(self, k, epsilon):
        super().__init__(k)
        self.epsilon = epsilon

    def fit(self, config):
        examples, metrics = super().fit(config)
        return examples, {**metrics, fed.DP_EPSILON_METRIC: self.epsilon}


class Diverging(Drift):
    """Drift whose training diverges: NaN in its float64 array."""

    def fit(self, config):
        examples, metrics = super().fit(config)
        self.weights[1][0] = np.nan
        return examples, metrics


# ---- the round ------------------------------------------------------------------------------

@pytest.mark.parametrize("strategy", [fed.FedAvg, fed.FedAdam])
def test_without_noise_and_with_a_huge_clip_a_private_run_is_the_unweighted_mean_bit_for_bit(strategy):
    # Drift's example counts differ (10, 20, ...): the private mean ignores them, so it is the
    # plain run's over tasks that all report the same count.
    private = simulate([Drift(k) for k in range(4)], strategy=strategy(),
                       privacy=fed.CentralDP(noise_multiplier=0.0, clip=fed.FixedClip(1e9), seed=0))
    plain = simulate([Drift(k, examples=10) for k in range(4)], strategy=strategy())
    initial = private.weights
    private.fit(3, evaluate_every=0)
    plain.fit(3, evaluate_every=0)
    assert same_bits(private.weights[:2], plain.weights[:2])
    assert not same_bits(private.weights[:2], initial[:2])
    # The integer counter would pass without noise: it keeps the global value.
    assert same_bits(private.weights[2:], initial[2:]) and not same_bits(plain.weights[2:], initial[2:])


def test_the_budget_refuses_the_round_that_would_exceed_it_before_it_runs():
    asked = []

    def durations(index, kind, number):
        if kind == "fit":
            asked.append(number)
        return 1.0

    # z = 1 with every participant in every round: epsilon 4.3772 after one round, 6.57 after two.
    server = simulate([Drift(k) for k in range(3)], durations,
                      privacy=fed.CentralDP(noise_multiplier=1.0, max_epsilon=5.0, seed=2))
    with pytest.raises(fed.PrivacyBudgetExceeded, match=r"max_epsilon=5\.0") as refused:
        server.fit(3, evaluate_every=0)
    assert refused.value.rounds == 1 and refused.value.next_epsilon > 5.0
    assert server.round == 1 and len(server.history) == 1 and asked == [1, 1, 1]
    after_one = server.weights
    assert server.privacy_spent() == (pytest.approx(4.3772, abs=1e-4), 1e-5)
    with pytest.raises(fed.PrivacyBudgetExceeded):
        server.fit(1, evaluate_every=0)
    assert same_bits(server.weights, after_one) and asked == [1, 1, 1]


@pytest.mark.parametrize("participation, sample_rate, sampling", [
    (fed.Participation(), 1.0, "poisson"),
    # A fixed-size sample is not Poisson: no amplification is claimed.
    (fed.Participation(fraction=0.5), 1.0, "other"),
    (fed.Participation(fraction=0.3, sampling="poisson"), 0.3, "poisson"),
])
def test_epsilon_in_the_records_and_privacy_spent_is_the_accountants(participation, sample_rate, sampling, tmp_path):
    if sample_rate < 1:
        pytest.importorskip("dp_accounting", reason="pip install 'tandril[dp]' (Python 3.10+)")
    server = simulate([Drift(k) for k in range(10)], participation=participation,
                      privacy=fed.CentralDP(noise_multiplier=1.3, delta=1e-6, seed=1))
    history = server.fit(4, evaluate_every=0, log_dir=tmp_path)
    accountant = fed.PrivacyAccountant(1.3, 1e-6, sample_rate=sample_rate, sampling=sampling)
    expected = [accountant.epsilon(r) for r in range(1, 5)]
    assert [r.epsilon for r in history] == expected
    assert server.privacy_spent() == (expected[-1], 1e-6)
    with open(tmp_path / "history.csv", newline="") as f:
        assert [float(row["epsilon"]) for row in csv.DictReader(f)] == expected


def test_the_largest_record_level_epsilon_of_each_round_is_recorded_with_or_without_privacy(tmp_path):
    tasks = [Reporting(0, 2.5), Drift(1), Reporting(2, 0.5)]
    history = simulate(tasks).fit(2, evaluate_every=0, log_dir=tmp_path)
    assert [(r.record_epsilon, r.epsilon) for r in history] == [(2.5, None)] * 2
    with open(tmp_path / "history.csv", newline="") as f:
        assert [(row["record_epsilon"], row["epsilon"]) for row in csv.DictReader(f)] == [("2.5", "")] * 2
    assert simulate([Drift(0)]).fit(1, evaluate_every=0)[0].record_epsilon is None
    with pytest.raises(ValueError, match=r"p1\) reports dp_epsilon = -1(\.0)? in its fit metrics"):
        simulate([Drift(0), Reporting(1, -1)]).fit(1, evaluate_every=0)


def test_participants_clip_their_updates_to_the_norm_the_request_carries():
    def run(clip_on):
        tasks = [Drift(k) for k in range(6)]
        server = simulate(tasks, privacy=fed.CentralDP(
            noise_multiplier=0.0, clip=fed.AdaptiveClip(initial=0.02, count_noise=0.5), clip_on=clip_on, seed=4))
        clips = []
        for _ in range(4):
            sent, clip = server.weights, server.privacy.clip_norm
            server.fit(1, evaluate_every=0)
            clips.append(server.privacy.clip_norm)
        # The last round's updates as the tasks keep them, against that round's clip.
        norms = [math.sqrt(sum(np.sum((y - x) ** 2) for x, y in zip(sent[:2], task.weights[:2]))) for task in tasks]
        return server, np.array(norms) / clip, clips

    coordinator, _, coordinator_clips = run("coordinator")
    participant, task_updates, participant_clips = run("participant")
    # The clip moved, from the participants' own indicators as from the coordinator's.
    assert participant_clips == coordinator_clips and len(set(participant_clips)) == 4
    for ours, theirs in zip(participant.weights, coordinator.weights):
        np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-9)
    # A participant clips what it sends, not its task's own model.
    assert np.max(task_updates) > 1.5
    # The participant measures its update itself, so an update it cannot clip fails there.
    server = simulate([Drift(0), Diverging(1)], privacy=fed.CentralDP(clip_on="participant", seed=0))
    with pytest.raises(fed.ParticipantError, match=r"p1\) raised in fit: ValueError: array 1 of the weights holds nan"):
        server.fit(1, evaluate_every=0)


# ---- refusals -------------------------------------------------------------------------------

@pytest.mark.parametrize("options, error, message", [
    (dict(strategy=fed.FedAvg(aggregate=fed.Median())), ValueError, r"aggregate to be Mean\(\), got Median\(\)"),
    (dict(strategy=fed.FedAvg(aggregate=fed.NormBound(1.0))), ValueError, r"aggregate to be Mean\(\), got NormBound"),
    (dict(strategy=fed.Scaffold()), ValueError, r"does not work with Scaffold"),
    # Two participants expected: the count's noise 2 / 20 cannot keep a multiplier of 1.
    (dict(privacy_clip=fed.AdaptiveClip()), ValueError, r"leaves no privacy for the updates"),
    (dict(privacy="yes"), TypeError, r"privacy must be a tandril\.fed\.CentralDP"),
])
def test_settings_that_break_the_calibration_are_refused_before_anything_connects(options, error, message):
    privacy = options.pop("privacy", None) or fed.CentralDP(clip=options.pop("privacy_clip", fed.FixedClip(1.0)))
    # Nothing listens on these ports: a server that tried to connect would fail otherwise.
    with pytest.raises(error, match=message):
        fed.Server(["127.0.0.1:9", "127.0.0.1:9"], wait=0.2, privacy=privacy, **options)


def test_fit_async_is_refused_with_privacy():
    server = simulate([Drift(k) for k in range(3)], privacy=fed.CentralDP(seed=0))
    with pytest.raises(ValueError, match=r"fit_async\(\) cannot run with privacy=.*staleness"):
        server.fit_async(6, buffer_size=3)
    assert server.round == 0


def test_poisson_sampling_without_the_accounting_extra_says_how_to_install_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "dp_accounting", None)
    with pytest.raises(ImportError, match=r"pip install 'tandril\[dp\]'"):
        simulate([Drift(k) for k in range(3)], participation=fed.Participation(fraction=0.5, sampling="poisson"),
                 privacy=fed.CentralDP())


# ---- checkpoints ----------------------------------------------------------------------------

def test_a_run_resumed_from_its_checkpoint_goes_on_bit_for_bit(tmp_path):
    def server(seed):
        privacy = fed.CentralDP(noise_multiplier=1.0, clip=fed.AdaptiveClip(initial=0.05, count_noise=2.0), seed=seed)
        return simulate([Drift(k) for k in range(8)], strategy=fed.FedAdam(lr=0.05), privacy=privacy,
                        participation=fed.Participation(fraction=0.5, seed=7))

    interrupted = server(11)
    interrupted.fit(3, evaluate_every=0, checkpoint=tmp_path)
    interrupted.fit(3, evaluate_every=0)
    # A fresh server with another seed: the noise's key comes back from the checkpoint.
    resumed = server(None)
    resumed.load_state_dict(fed.load_checkpoint(tmp_path))
    resumed.fit(3, evaluate_every=0)
    assert same_bits(resumed.weights, interrupted.weights)
    assert resumed.privacy.clip_norm == interrupted.privacy.clip_norm != 0.05
    assert [r.epsilon for r in resumed.history] == [r.epsilon for r in interrupted.history]
    assert resumed.privacy_spent() == interrupted.privacy_spent()
    with pytest.raises(ValueError, match=r"the state is of a run with privacy=, and this Server has none"):
        simulate([Drift(k) for k in range(8)]).load_state_dict(fed.load_checkpoint(tmp_path))


# ---- utility --------------------------------------------------------------------------------

def test_adaptive_clipping_trains_digits_as_well_as_the_best_fixed_clip():
    pytest.importorskip("dp_accounting", reason="Poisson sampling's accounting: pip install 'tandril[dp]'")
    pytest.importorskip("sklearn")
    x, y, parts, test = digits_task.split(100, seed=0)

    def accuracy(clip, seed):
        tasks = [digits_task.Softmax(x, y, rows, test, seed=k) for k, rows in enumerate(parts)]
        server = simulate(tasks, participation=fed.Participation(fraction=0.3, sampling="poisson", seed=seed),
                          privacy=fed.CentralDP(noise_multiplier=1.0, clip=clip, seed=seed))
        server.fit(60, evaluate_every=0)
        return digits_task.accuracy(server.weights, x[test], y[test])

    def mean_accuracy(clip):
        return np.mean([accuracy(clip, seed) for seed in range(3)])

    fixed = {norm: mean_accuracy(fed.FixedClip(norm)) for norm in (0.3, 1.0, 3.0)}
    adaptive = mean_accuracy(fed.AdaptiveClip())
    # Measured: fixed 0.883, 0.900, 0.742; adaptive from 0.1, 0.905.
    assert adaptive >= max(fixed.values()) - 0.01, (fixed, adaptive)
    assert max(fixed.values()) - min(fixed.values()) > 0.05
