"""Participant-level differential privacy: the accountant's figures (exact Gaussian
composition, and dp-accounting's RDP and PLD under Poisson sampling), the budget stop, the
noise (its statistics, its generator, its independence of threads, a resume bit for bit),
flat clipping and the expected-count denominator, the reduction to FedAvg, adaptive clipping's
convergence, participant-side clipping, record-level epsilon and the refusals."""
import io
import math
import sys

import numpy as np
import pytest

import tandril.fed as fed
from engine_tasks import same_bits


def zeros_round(size, participants=1, dtype=np.float64):
    """Global weights and participants whose updates are all zero: the release is noise."""
    weights = [np.zeros(size, dtype)]
    return weights, [weights] * participants


# ---- the accountant ----------------------------------------------------------------------------

# mu-GDP with mu = sqrt(T) / z, delta = 1e-5 (published with the research, matching PLD).
@pytest.mark.parametrize("z, rounds, epsilon", [(1, 10, 17.8566), (5, 50, 6.5730), (1, 1, 4.3772),
                                                (2, 100, 33.1037)])
def test_exact_gaussian_composition(z, rounds, epsilon):
    accountant = fed.PrivacyAccountant(z, 1e-5)
    assert accountant.method == "gaussian"
    assert accountant.epsilon() == 0.0
    accountant.spend(rounds)
    assert accountant.spent() == (pytest.approx(epsilon, abs=5e-5), 1e-5)


@pytest.mark.parametrize("z, rounds, delta", [(0.8, 25, 1e-6), (3.0, 1000, 1e-5), (10.0, 3, 1e-3)])
def test_exact_gaussian_composition_agrees_with_pld_elsewhere(z, rounds, delta):
    pytest.importorskip("dp_accounting", reason="pip install 'tandril[dp]' (Python 3.10+)")
    exact = fed.PrivacyAccountant(z, delta, method="gaussian")
    pld = fed.PrivacyAccountant(z, delta, method="pld")
    assert exact.epsilon(rounds) == pytest.approx(pld.epsilon(rounds), abs=2e-3)


# Poisson-sampled Gaussian, computed with dp-accounting 0.6.0 for the research.
@pytest.mark.parametrize("q, z, rounds, delta, rdp, pld", [
    (256 / 60000, 1.1, 14063, 1e-5, 2.5967, 2.3818),
    (0.01, 4.0, 10000, 1e-5, 1.0355, 0.9470),
    (0.01, 1.0, 1000, 1e-5, 2.1014, 1.8282),
    (0.1, 1.0, 100, 1e-5, 7.9039, 7.0466),
    (5000 / 763430, 1.0, 1, 1e-6, 1.0950, 0.2278),
])
def test_sampled_accounting_reproduces_the_reference_figures(q, z, rounds, delta, rdp, pld):
    pytest.importorskip("dp_accounting", reason="pip install 'tandril[dp]' (Python 3.10+)")
    auto = fed.PrivacyAccountant(z, delta, sample_rate=q)
    assert auto.method == "rdp"
    assert auto.epsilon(rounds) == pytest.approx(rdp, abs=5e-5)
    assert fed.PrivacyAccountant(z, delta, sample_rate=q, method="pld").epsilon(rounds) == pytest.approx(pld, abs=5e-5)


def test_sampling_other_than_poisson_is_accounted_without_amplification():
    other = fed.PrivacyAccountant(1.0, 1e-5, sample_rate=0.01, sampling="other")
    assert other.method == "gaussian"
    assert other.epsilon(10) == fed.PrivacyAccountant(1.0, 1e-5).epsilon(10)


def test_no_noise_spends_everything():
    accountant = fed.PrivacyAccountant(0.0, 1e-5)
    assert accountant.epsilon() == 0.0 and accountant.epsilon(1) == math.inf
    assert accountant.would_exceed(1e9)


def test_accountant_state_round_trip_and_mismatch():
    accountant = fed.PrivacyAccountant(1.1, 1e-5)
    accountant.spend(7)
    saved = io.BytesIO()
    np.savez(saved, **accountant.state_dict())
    saved.seek(0)
    state = dict(np.load(saved, allow_pickle=False))
    resumed = fed.PrivacyAccountant(1.1, 1e-5)
    resumed.load_state_dict(state)
    assert resumed.rounds == 7 and resumed.spent() == accountant.spent()
    with pytest.raises(ValueError, match="noise_multiplier 1.1, this accountant has 1.2"):
        fed.PrivacyAccountant(1.2, 1e-5).load_state_dict(state)


def test_budget_refuses_the_round_that_would_exceed_it():
    # z = 1, every participant every round: epsilon 4.38 after one round, 6.55 after two.
    dp = fed.CentralDP(noise_multiplier=1.0, max_epsilon=5.0, seed=3)
    weights, results = zeros_round(4)
    dp.check_budget()
    dp.aggregate(weights, results, 1)
    assert dp.accountant.would_exceed(5.0)
    before = dp.state_dict()
    for attempt in (dp.check_budget, lambda: dp.aggregate(weights, results, 1)):
        with pytest.raises(fed.PrivacyBudgetExceeded, match=r"max_epsilon=5\.0") as refused:
            attempt()
        assert refused.value.rounds == 1 and refused.value.max_epsilon == 5.0
        assert refused.value.epsilon == pytest.approx(4.3772, abs=1e-4) and refused.value.next_epsilon > 5.0
    after = dp.state_dict()
    assert after["rounds"] == before["rounds"] == 1 and after["clip"] == before["clip"]
    assert dp.spent()[0] == pytest.approx(4.3772, abs=1e-4)


@pytest.mark.parametrize("metrics, largest", [
    ([{"loss": 0.1}, None, {}], None),
    ([{"dp_epsilon": 1.5}, {"dp_epsilon": 3}, {"loss": 2.0}, {"dp_epsilon": np.float32(2.5)}], 3.0),
    ([{"dp_epsilon": math.inf}, {"dp_epsilon": 0.5}], math.inf),
])
def test_record_level_epsilon_is_the_largest_reported(metrics, largest):
    assert fed.record_level_epsilon(metrics) == largest
    assert fed.DP_EPSILON_METRIC == "dp_epsilon"


@pytest.mark.parametrize("bad", [math.nan, -1.0, "2.0", True])
def test_record_level_epsilon_refuses_what_is_no_epsilon(bad):
    with pytest.raises(ValueError, match=r"participant 1 reports dp_epsilon"):
        fed.record_level_epsilon([{"dp_epsilon": 1.0}, {"dp_epsilon": bad}])


# ---- the noise ---------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_noise_statistics_over_a_million_coordinates(dtype):
    # sigma = z * clip / expected = 1.3 * 2 / 8, over two arrays whose coordinates continue.
    weights = [np.zeros((600, 1000), dtype), np.zeros(400_000, dtype)]
    dp = fed.CentralDP(noise_multiplier=1.3, clip=fed.FixedClip(2.0), seed=11)
    update, _ = dp.aggregate(weights, [weights] * 5, 8)
    noise = np.concatenate([u.ravel() for u in update]).astype(np.float64)
    sigma = 1.3 * 2.0 / 8
    assert abs(noise.std() / sigma - 1) < 0.01
    assert abs(noise.mean()) < 5 * sigma / math.sqrt(noise.size)
    # Gaussian tails, not merely the variance: P(|z| > 1) = 0.3173, P(|z| > 3) = 0.0027.
    assert abs(np.mean(np.abs(noise) > sigma) - 0.3173) < 0.003
    assert abs(np.mean(np.abs(noise) > 3 * sigma) - 0.0027) < 0.0003
    assert not np.array_equal(update[0].ravel()[:1000], update[1][:1000])


def chacha20_normals(seed, round_number, count):
    """Normals from the RFC 8439 keystream (key: the seed's 32 little-endian bytes; counter
    words: the block, then the round) by Box-Muller, as the engine promises to draw them."""
    algorithms = pytest.importorskip("cryptography.hazmat.primitives.ciphers.algorithms")
    from cryptography.hazmat.primitives.ciphers import Cipher

    key = seed.to_bytes(32, "little")
    nonce = (0).to_bytes(8, "little") + round_number.to_bytes(8, "little")
    blocks = -(-count // 8)
    stream = Cipher(algorithms.ChaCha20(key, nonce), mode=None).encryptor().update(bytes(64 * blocks))
    words = np.frombuffer(stream, dtype="<u8").reshape(-1, 4, 2)
    u1 = ((words[:, :, 0] >> np.uint64(11)) + np.uint64(1)).astype(np.float64) * 2.0 ** -53
    u2 = (words[:, :, 1] >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
    radius, angle = np.sqrt(-2 * np.log(u1)), 2 * np.pi * u2
    return np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=-1).ravel()[:count]


def test_noise_is_chacha20_keyed_by_the_seed_with_the_round_as_nonce():
    seed = 0x0123456789ABCDEF_FEDCBA9876543210_0F1E2D3C4B5A6978_8796A5B4C3D2E1F0
    dp = fed.CentralDP(noise_multiplier=1.0, clip=fed.FixedClip(1.0), seed=seed)
    weights, results = zeros_round(1000)
    for round_number in range(3):
        update, _ = dp.aggregate(weights, results, 1)
        np.testing.assert_allclose(update[0], chacha20_normals(seed, round_number, 1000), rtol=1e-12, atol=1e-14)


def test_noise_does_not_depend_on_threads_and_differs_by_seed():
    weights, results = zeros_round(300_000, dtype=np.float32)
    default = fed.threads()
    try:
        fed.set_threads(1)
        alone, _ = fed.CentralDP(seed=5).aggregate(weights, results, 1)
        fed.set_threads(4)
        shared, _ = fed.CentralDP(seed=5).aggregate(weights, results, 1)
    finally:
        fed.set_threads(default)
    assert same_bits(alone, shared)
    other, _ = fed.CentralDP(seed=6).aggregate(weights, results, 1)
    assert np.mean(alone[0] == other[0]) < 0.001
    assert not np.array_equal(fed.CentralDP().aggregate(weights, results, 1)[0],
                              fed.CentralDP().aggregate(weights, results, 1)[0])


def random_updates(rng, participants, shapes=((7, 5), (5,)), dtype=np.float32, scale=0.5):
    weights = [rng.standard_normal(s).astype(dtype) for s in shapes]
    results = [[w + (rng.standard_normal(w.shape) * scale * rng.lognormal()).astype(dtype) for w in weights]
               for _ in range(participants)]
    return weights, results


def test_resume_from_a_checkpoint_is_bit_for_bit():
    rng = np.random.default_rng(4)
    rounds = [random_updates(rng, 30) for _ in range(4)]

    def make(seed):
        return fed.CentralDP(noise_multiplier=1.0, clip=fed.AdaptiveClip(initial=0.5), seed=seed)

    original = make(21)
    outputs, saved = [], None
    for i, (weights, results) in enumerate(rounds):
        outputs.append(original.aggregate(weights, results, 30))
        if i == 1:
            saved = io.BytesIO()
            np.savez(saved, **original.state_dict())
    saved.seek(0)
    resumed = make(None)
    resumed.load_state_dict(dict(np.load(saved, allow_pickle=False)))
    assert resumed.rounds == 2 and resumed.accountant.rounds == 2
    for (weights, results), (update, clip) in zip(rounds[2:], outputs[2:]):
        again, again_clip = resumed.aggregate(weights, results, 30)
        assert same_bits(again, update) and again_clip == clip
    assert resumed.spent() == original.spent()


def test_a_state_of_other_settings_is_refused_and_changes_nothing():
    dp = fed.CentralDP(noise_multiplier=2.0, seed=1)
    dp.aggregate(*zeros_round(3), 1)
    state = dp.state_dict()
    fresh = fed.CentralDP(noise_multiplier=1.0, seed=2)
    with pytest.raises(ValueError, match="noise_multiplier 2.0"):
        fresh.load_state_dict(state)
    other_clip = fed.CentralDP(noise_multiplier=2.0, clip=fed.FixedClip(3.0), seed=2)
    with pytest.raises(ValueError, match="not this FixedClip's 3.0"):
        other_clip.load_state_dict(state)
    assert fresh.rounds == other_clip.rounds == other_clip.accountant.rounds == 0


# ---- clipping and the denominator --------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_flat_clipping_over_all_arrays_and_the_expected_count(dtype):
    x = [np.ones(3, dtype), np.zeros((2, 2), dtype), np.arange(4, dtype=np.int64)]
    # Updates of norm 5 (3 in the first array, 4 in the second), 0.5 and 2.
    long_update = [x[0] + np.array([3, 0, 0], dtype), x[1] + np.array([[0, 4], [0, 0]], dtype), x[2] + 7]
    short_update = [x[0] + np.array([0, 0.5, 0], dtype), x[1], x[2]]
    medium_update = [x[0], x[1] + np.array([[0, 0], [2, 0]], dtype), x[2]]
    dp = fed.CentralDP(noise_multiplier=0.0, clip=fed.FixedClip(1.0))
    update, clip = dp.aggregate(x, [long_update, short_update, medium_update], 10)
    assert clip == 1.0
    # Clipped to [0.6, 0, 0] + [[0, 0.8], ...], [0, 0.5, 0] and [[0, 0], [1, 0]]; summed, / 10.
    np.testing.assert_allclose(update[0], np.array([0.6, 0.5, 0]) / 10, rtol=1e-6)
    np.testing.assert_allclose(update[1], np.array([[0, 0.8], [1, 0]]) / 10, rtol=1e-6)
    assert update[2].dtype == np.int64 and not update[2].any()

    for participant, unclipped in ((long_update, False), (short_update, True)):
        alone, _ = fed.CentralDP(noise_multiplier=0.0, clip=fed.FixedClip(1.0)).aggregate(x, [participant], 1)
        norm = math.sqrt(sum(float(np.sum(a.astype(np.float64) ** 2)) for a in alone[:2]))
        assert norm <= 1.0 * (1 + 1e-6)
        clipped = [a.copy() for a in participant]
        assert fed.clip_update(clipped, x, 1.0) is unclipped
        np.testing.assert_allclose(np.concatenate([(c - g).ravel() for c, g in zip(clipped[:2], x)]),
                                   np.concatenate([a.ravel() for a in alone[:2]]), rtol=1e-6)
        assert np.array_equal(clipped[2], participant[2])


def test_no_results_release_pure_noise():
    weights, _ = zeros_round(10)
    update, _ = fed.CentralDP(noise_multiplier=1.0, seed=2).aggregate(weights, [], 4)
    assert update[0].any() and update[0].std() < 1


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_without_noise_and_with_a_clip_that_never_clips_it_is_fedavg_bit_for_bit(dtype):
    rng = np.random.default_rng(5)
    for participants in (1, 3, 7):
        weights, results = random_updates(rng, participants, shapes=((40, 30), (30,), (3, 2, 2)), dtype=dtype)
        dp = fed.CentralDP(noise_multiplier=0.0, clip=fed.FixedClip(1e30))
        update, _ = dp.aggregate(weights, results, participants)
        fedavg = fed.FedAvg().step(weights, results, [1] * participants)
        assert same_bits([w + u for w, u in zip(weights, update)], fedavg)


# ---- adaptive clipping -------------------------------------------------------------------------

@pytest.mark.parametrize("initial", [0.1, 10.0])
@pytest.mark.parametrize("target", [0.5, 0.8])
def test_adaptive_clipping_converges_to_the_target_quantile(initial, target):
    # 100 participants a round, update norms lognormal(0, 0.5): the target quantile of the
    # norms is exp(0.5 * Phi^-1(target)).
    quantile = {0.5: 1.0, 0.8: math.exp(0.5 * 0.8416212335729143)}[target]
    rng = np.random.default_rng(6)
    dp = fed.CentralDP(noise_multiplier=1.0, clip=fed.AdaptiveClip(initial=initial, target_quantile=target),
                       seed=7)
    weights = [np.zeros(4)]
    clip = initial
    for _ in range(300):
        directions = rng.standard_normal((100, 4))
        directions /= np.linalg.norm(directions, axis=1, keepdims=True)
        norms = rng.lognormal(0.0, 0.5, 100)
        _, clip = dp.aggregate(weights, [[d * n] for d, n in zip(directions, norms)], 100)
    assert clip == dp.clip_norm
    assert abs(clip / quantile - 1) < 0.1


@pytest.mark.parametrize("clip, expected, multiplier", [
    (fed.FixedClip(1.0), 5, 1.0),
    (fed.AdaptiveClip(), 100, (1 - 1 / 100) ** -0.5),          # count noise 100 / 20 = 5
    (fed.AdaptiveClip(count_noise=1.0), 3, (1 - 1 / 4) ** -0.5),
])
def test_adaptive_clipping_raises_the_update_noise_to_keep_the_multiplier(clip, expected, multiplier):
    dp = fed.CentralDP(noise_multiplier=1.0, clip=clip)
    assert dp.update_multiplier(expected) == pytest.approx(multiplier, rel=1e-12)


@pytest.mark.parametrize("clip, expected, message", [
    (fed.AdaptiveClip(), 10, "expect more than 10.0 participants per round"),
    (fed.AdaptiveClip(count_noise=0.5), 1000, "raise count_noise above 0.5"),
])
def test_adaptive_clipping_refuses_a_count_noise_too_small(clip, expected, message):
    dp = fed.CentralDP(noise_multiplier=1.0, clip=clip)
    with pytest.raises(ValueError, match=message):
        dp.update_multiplier(expected)
    with pytest.raises(ValueError, match=message):
        dp.aggregate(*zeros_round(3), expected)
    assert dp.rounds == 0 and dp.accountant.rounds == 0


def test_participant_side_clipping():
    dp = fed.CentralDP(noise_multiplier=0.0, clip=fed.AdaptiveClip(initial=1.0, count_noise=1.0),
                       clip_on="participant", seed=1)
    assert dp.fit_config({"lr": 0.1}) == {"lr": 0.1, "dp_clip": 1.0}
    assert fed.CentralDP().fit_config({"lr": 0.1}) == {"lr": 0.1}
    x = [np.zeros(2)]
    trained = [[np.array([3.0, 4.0])], [np.array([0.3, 0.4])]]
    unclipped = [fed.clip_update(t, x, dp.fit_config()[fed.DP_CLIP_KEY]) for t in trained]
    assert unclipped == [False, True]
    np.testing.assert_allclose(trained[0][0], [0.6, 0.8])
    with pytest.raises(ValueError, match="needs unclipped="):
        dp.aggregate(x, trained, 2)
    update, clip = dp.aggregate(x, trained, 2, unclipped=unclipped)
    np.testing.assert_allclose(update[0], [0.45, 0.6])
    # One of two unclipped, count noise 1: C * exp(-0.2 * (b - 0.5)) with b near 0.5.
    assert 0.8 < clip < 1.25 and dp.fit_config()["dp_clip"] == clip
    with pytest.raises(ValueError, match="unclipped is for clip_on='participant'"):
        fed.CentralDP().aggregate(x, trained, 2, unclipped=unclipped)


# ---- refusals ----------------------------------------------------------------------------------

def _with(results, participant, array, value):
    changed = [list(r) for r in results]
    changed[participant][array] = value
    return changed


X = [np.zeros((2, 3), np.float32), np.zeros(4, np.float32)]
GOOD = [[a + 0.1 for a in X] for _ in range(3)]


@pytest.mark.parametrize("weights, results, expected, message", [
    (X, _with(GOOD, 1, 0, np.full((2, 3), np.nan, np.float32)), 3,
     r"array 0 of the weights of participant 1 \(b\) holds nan at flat index 0"),
    (X, _with(GOOD, 2, 1, np.zeros(5, np.float32)), 3, r"array 1 of the weights of participant 2 \(c\) has shape"),
    (X, GOOD[:2] + [GOOD[2][:1]], 3, "participant 2 .* are 1 arrays where the model has 2"),
    ([X[0], X[1].astype(np.float16)], [[X[0], X[1].astype(np.float16)]], 1, "array 1 of .* is float16"),
    (X, GOOD, 0, "expected number of participants must be a finite number > 0"),
    (X, GOOD, math.inf, "expected number of participants must be a finite number > 0"),
])
def test_aggregate_refuses_bad_rounds_naming_participant_and_array(weights, results, expected, message):
    dp = fed.CentralDP(seed=1)
    with pytest.raises(ValueError, match=message):
        dp.aggregate(weights, results, expected, names=["a", "b", "c"])
    assert dp.rounds == 0 and dp.accountant.rounds == 0


@pytest.mark.parametrize("make, error, message", [
    (lambda: fed.FixedClip(0.0), ValueError, "FixedClip needs a finite norm > 0"),
    (lambda: fed.AdaptiveClip(initial=-1), ValueError, "finite initial norm > 0"),
    (lambda: fed.AdaptiveClip(target_quantile=1.5), ValueError, "target_quantile .* 0 to 1"),
    (lambda: fed.AdaptiveClip(count_noise=0), ValueError, "count_noise must be a number > 0"),
    (lambda: fed.CentralDP(noise_multiplier=-1), ValueError, "noise_multiplier must be a finite number >= 0"),
    (lambda: fed.CentralDP(clip=1.0), TypeError, r"clip must be FixedClip\(norm\) or AdaptiveClip"),
    (lambda: fed.CentralDP(clip_on="server"), ValueError, "clip_on must be 'coordinator' or 'participant'"),
    (lambda: fed.CentralDP(delta=0), ValueError, r"delta must be in \(0, 1\)"),
    (lambda: fed.CentralDP(max_epsilon=0), ValueError, "max_epsilon must be a number > 0"),
    (lambda: fed.CentralDP(seed=-1), ValueError, r"seed must be an int from 0 to 2\*\*256 - 1"),
    (lambda: fed.CentralDP(seed=2 ** 256), ValueError, r"seed must be an int from 0 to 2\*\*256 - 1"),
    (lambda: fed.CentralDP(accounting="moments"), ValueError, "method must be one of"),
    (lambda: fed.PrivacyAccountant(1.0, 1e-5, sample_rate=0.1, method="gaussian"), ValueError,
     "use method='rdp' or 'pld'"),
    (lambda: fed.PrivacyAccountant(1.0, 1e-5, sampling="fixed"), ValueError, "sampling must be 'poisson' or 'other'"),
    (lambda: fed.clip_update([np.ones(2)], [np.zeros(2)], 0.0), ValueError, "clip norm must be a finite number > 0"),
])
def test_bad_settings_are_refused_with_what_to_do(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_sampling_is_set_before_the_first_round():
    pytest.importorskip("dp_accounting", reason="pip install 'tandril[dp]' (Python 3.10+)")
    dp = fed.CentralDP(seed=1)
    dp.set_sampling(0.1)
    assert dp.accountant.method == "rdp" and dp.accountant.sample_rate == 0.1
    dp.aggregate(*zeros_round(2, 3), 3)
    dp.set_sampling(0.1)
    assert dp.accountant.rounds == 1
    with pytest.raises(ValueError, match="the sampling cannot change after 1 round"):
        dp.set_sampling(0.2)


def test_reprs_show_every_setting():
    assert repr(fed.CentralDP()) == ("CentralDP(noise_multiplier=1.0, clip=FixedClip(norm=1.0), delta=1e-05, "
                                     "max_epsilon=None, clip_on='coordinator')")
    assert repr(fed.AdaptiveClip(count_noise=2)) == (
        "AdaptiveClip(initial=0.1, target_quantile=0.5, lr=0.2, count_noise=2.0)")


def test_sampled_accounting_without_its_extra_says_how_to_install_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "dp_accounting", None)
    with pytest.raises(ImportError, match=r"pip install 'tandril\[dp\]'"):
        fed.PrivacyAccountant(1.0, 1e-5, sample_rate=0.1)
    assert fed.PrivacyAccountant(1.0, 1e-5).epsilon(2) > 0
