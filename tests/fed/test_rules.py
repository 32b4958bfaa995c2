"""The aggregation rules against numpy statements of them, against Byzantine updates, and
their refusals of rounds too small for their guarantees."""
import numpy as np
import pytest

import tandril.fed as fed


def updates_of(rng, participants, dtype=np.float64):
    x = [rng.standard_normal((6, 5)).astype(dtype), rng.standard_normal(7).astype(dtype)]
    ys = [[a + rng.standard_normal(a.shape).astype(dtype) * (1 + p) for a in x] for p in range(participants)]
    return x, ys


def flat(arrays):
    return np.concatenate([a.ravel() for a in arrays])


def krum_reference(updates, f, m):
    n = len(updates)
    distances = np.array([[np.sum((a - b) ** 2) for b in updates] for a in updates])
    scores = [np.sort(np.delete(distances[i], i))[: n - f - 2].sum() for i in range(n)]
    chosen = np.argsort(scores, kind="stable")[:m]
    return np.mean([updates[i] for i in chosen], axis=0)


def trimmed_reference(updates, beta):
    k = int(np.floor(beta * len(updates)))
    ordered = np.sort(updates, axis=0)
    return ordered[k: len(updates) - k].mean(axis=0)


def clipped(updates, max_norm):
    return [u * min(1.0, max_norm / np.linalg.norm(u)) for u in updates]


REFERENCES = [
    ("mean", fed.Mean(), lambda u, n: np.average(u, axis=0, weights=n)),
    ("median odd", fed.Median(), lambda u, n: np.median(u, axis=0)),
    ("trimmed", fed.TrimmedMean(0.25), lambda u, n: trimmed_reference(u, 0.25)),
    ("krum", fed.Krum(f=2), lambda u, n: krum_reference(u, 2, 1)),
    ("multi-krum", fed.Krum(f=1, m=3), lambda u, n: krum_reference(u, 1, 3)),
    ("norm bound of mean", fed.NormBound(3.0), lambda u, n: np.average(clipped(u, 3.0), axis=0, weights=n)),
    ("norm bound of median", fed.NormBound(2.0, fed.Median()), lambda u, n: np.median(clipped(u, 2.0), axis=0)),
]


@pytest.mark.parametrize("rule, reference", [r[1:] for r in REFERENCES], ids=[r[0] for r in REFERENCES])
@pytest.mark.parametrize("dtype, tolerance", [(np.float64, 1e-12), (np.float32, 1e-5)])
def test_rules_match_numpy(rule, reference, dtype, tolerance):
    rng = np.random.default_rng(5)
    x, ys = updates_of(rng, 9, dtype)
    examples = [int(e) for e in rng.integers(1, 50, len(ys))]
    out = fed.FedAvg(aggregate=rule).step(x, ys, examples)
    updates = np.array([flat(y) - flat(x) for y in ys], dtype=np.float64)
    expected = flat(x).astype(np.float64) + reference(updates, np.array(examples, dtype=np.float64))
    assert all(o.dtype == dtype for o in out)
    np.testing.assert_allclose(flat(out), expected, rtol=tolerance, atol=tolerance)


def test_median_of_an_even_count_is_the_mean_of_the_middle_two():
    x = [np.zeros(2)]
    ys = [[np.array([v, -v])] for v in (1.0, 4.0, 2.0, 8.0)]
    np.testing.assert_array_equal(fed.FedAvg(aggregate=fed.Median()).step(x, ys, [1] * 4)[0], [3.0, -3.0])


def test_robust_rules_ignore_example_counts():
    x, ys = updates_of(np.random.default_rng(6), 7)
    for rule in (fed.Median(), fed.TrimmedMean(0.2), fed.Krum(1, 2)):
        a = fed.FedAvg(aggregate=rule).step(x, ys, [1] * 7)
        b = fed.FedAvg(aggregate=rule).step(x, ys, [10**9, 1, 1, 1, 1, 1, 1])
        np.testing.assert_array_equal(flat(a), flat(b))


def test_byzantine_updates_move_the_mean_but_not_the_robust_rules():
    rng = np.random.default_rng(7)
    x = [np.zeros(50)]
    honest = [[rng.normal(0.0, 0.01, 50)] for _ in range(7)]
    byzantine = [[np.full(50, 100.0)] for _ in range(2)]
    results = honest + byzantine
    honest_mean = np.mean([h[0] for h in honest], axis=0)

    krum = fed.FedAvg(aggregate=fed.Krum(f=2)).step(x, results, [1] * 9)[0]
    assert any(np.array_equal(krum, h[0]) for h in honest)
    for rule in (fed.Median(), fed.TrimmedMean(0.25)):
        out = fed.FedAvg(aggregate=rule).step(x, results, [1] * 9)[0]
        assert np.max(np.abs(out - honest_mean)) < 0.1, rule
    # The attack is real: the plain mean lands far away, and claiming many examples helps it.
    plain = fed.FedAvg().step(x, results, [1] * 7 + [1000] * 2)[0]
    assert np.min(plain) > 90


@pytest.mark.parametrize("rule, participants, message", [
    (fed.TrimmedMean(0.2), 4, "TrimmedMean(beta=0.2) drops floor(0.2 * n) updates at each end of every "
                              "coordinate, which is none with 4 participants: it needs at least 5"),
    (fed.TrimmedMean(0.3), 3, "it needs at least 4 participants"),
    (fed.Krum(f=1), 4, "Krum(f=1, m=1) needs at least 2f + 3 = 5 participants to tolerate "
                       "1 Byzantine participant, got 4"),
    (fed.Krum(f=2, m=1), 6, "needs at least 2f + 3 = 7 participants"),
    (fed.Krum(f=1, m=5), 5, "Krum(f=1, m=5) averages m = 5 updates, at most n - f = 4 with 5 participants"),
    (fed.NormBound(1.0, fed.Krum(f=2)), 5, "needs at least 2f + 3 = 7 participants"),
])
def test_too_few_participants_are_refused_with_the_numbers(rule, participants, message):
    x, ys = updates_of(np.random.default_rng(8), participants)
    with pytest.raises(ValueError) as caught:
        fed.FedAdam(aggregate=rule).step(x, ys, [1] * participants)
    assert message in str(caught.value)


@pytest.mark.parametrize("make, message", [
    (lambda: fed.TrimmedMean(0.5), "TrimmedMean needs 0 <= beta < 0.5"),
    (lambda: fed.TrimmedMean(-0.1), "TrimmedMean needs 0 <= beta < 0.5"),
    (lambda: fed.Krum(f=-1), "Krum needs f >= 0"),
    (lambda: fed.Krum(m=0), "Krum needs m >= 1"),
    (lambda: fed.NormBound(0.0), "NormBound needs a finite max_norm > 0"),
    (lambda: fed.NormBound(float("inf")), "NormBound needs a finite max_norm > 0"),
])
def test_rule_parameters_are_checked_when_made(make, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def test_rules_show_their_parameters():
    bound = fed.NormBound(2.5, fed.TrimmedMean(0.1))
    assert (bound.max_norm, repr(bound.inner), bound.inner.beta) == (2.5, "TrimmedMean(beta=0.1)", 0.1)
    assert repr(bound) == "NormBound(max_norm=2.5, inner=TrimmedMean(beta=0.1))"
    krum = fed.Krum(f=3, m=2)
    assert (krum.f, krum.m, isinstance(krum, fed.Rule)) == (3, 2, True)
    assert repr(fed.NormBound(1e-20)) == "NormBound(max_norm=1e-20, inner=Mean())"
