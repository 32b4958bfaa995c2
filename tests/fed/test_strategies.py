"""The server optimisers: trajectories computed independently, the reductions between them,
client drift on two quadratic participants, integer arrays, state and resume, refusals."""
import io
import types

import numpy as np
import pytest

import tandril.fed as fed
from engine_tasks import same_bits
from support import under_sanitizer

X0 = np.array([0.5, -1.0, 2.0])
DELTAS = [np.array([0.1, -0.2, 0.0]), np.array([0.05, 0.1, -0.1]), np.array([-0.02, 0.03, 0.2])]


def run(strategy, deltas, x=X0):
    """Steps `strategy` with one participant whose update is each delta in turn."""
    trajectory = []
    weights = [x]
    for delta in deltas:
        weights = strategy.step(weights, [[weights[0] + delta]], [1])
        trajectory.append(weights[0])
    return trajectory


def reference_adaptive(kind, lr, beta1, beta2, tau):
    """Reddi et al. 2021, Algorithm 2 with m = 0, v = tau**2, no bias correction."""
    x, m, v = X0.copy(), np.zeros(3), np.full(3, tau * tau)
    out = []
    for d in DELTAS:
        m = beta1 * m + (1 - beta1) * d
        if kind == "adagrad":
            v = v + d * d
        elif kind == "adam":
            v = beta2 * v + (1 - beta2) * d * d
        else:
            v = v - (1 - beta2) * d * d * np.sign(v - d * d)
        x = x + lr * m / (np.sqrt(v) + tau)
        out.append(x)
    return out


# The published figures (three rounds) and an independent numpy computation of each.
GOLDEN = {
    "FedAdagrad": ([0.5099005, -1.009950125, 2.0], [0.5223109815, -1.0135118695, 1.9900995],
                   [0.5315619523, -1.0153652536, 1.9949968988]),
    "FedAdam": ([0.5905028312, -1.0951260517, 2.0], [0.7054505515, -1.1294710594, 1.909493134],
                [0.7916169226, -1.1474326273, 1.9565821436]),
    "FedYogi": ([0.5904987562, -1.095124922, 2.0], [0.7050184444, -1.1293377688, 1.9095012438],
                [0.7904902235, -1.1471470722, 1.9565439082]),
    "FedAvgM": ([0.6, -1.2, 2.0], [0.74, -1.28, 1.9], [0.846, -1.322, 2.01]),
}


@pytest.mark.parametrize("name, strategy, reference", [
    ("FedAdagrad", fed.FedAdagrad(lr=0.1, beta1=0.9, tau=1e-3),
     reference_adaptive("adagrad", 0.1, 0.9, None, 1e-3)),
    ("FedAdam", fed.FedAdam(lr=0.1, beta1=0.9, beta2=0.99, tau=1e-3),
     reference_adaptive("adam", 0.1, 0.9, 0.99, 1e-3)),
    ("FedYogi", fed.FedYogi(lr=0.1, beta1=0.9, beta2=0.99, tau=1e-3),
     reference_adaptive("yogi", 0.1, 0.9, 0.99, 1e-3)),
    ("FedAvgM", fed.FedAvgM(lr=1.0, momentum=0.9), None),
], ids=lambda v: v if isinstance(v, str) else "")
def test_golden_trajectories(name, strategy, reference):
    trajectory = run(strategy, DELTAS)
    np.testing.assert_allclose(trajectory, GOLDEN[name], rtol=0, atol=1e-9)
    if reference is not None:
        np.testing.assert_allclose(trajectory, reference, rtol=0, atol=1e-12)


def test_flower_style_adagrad_without_momentum_differs_only_by_beta1():
    # FedAdagrad with beta1 = 0 from v = tau**2, the second table of the reference figures.
    trajectory = run(fed.FedAdagrad(lr=0.1, beta1=0.0, tau=1e-3), DELTAS)
    np.testing.assert_allclose(trajectory[-1], [0.6258734864, -1.0417409855, 1.9900386136], atol=1e-9)


def random_round(rng, participants=4, dtype=np.float32):
    shapes = [(7, 5), (5,), (3, 2, 2)]
    weights = [rng.standard_normal(s).astype(dtype) for s in shapes]
    results = [[w + rng.standard_normal(w.shape).astype(dtype) * 0.1 for w in weights]
               for _ in range(participants)]
    examples = list(rng.integers(1, 100, participants))
    return weights, results, examples


@pytest.mark.parametrize("make", [
    lambda: fed.FedAvgM(lr=1.0, momentum=0.0),
    lambda: fed.FedProx(mu=0.0),
    lambda: fed.FedProx(mu=0.5),  # mu only changes what participants do
])
def test_reductions_to_fedavg_are_bit_exact(make):
    rng = np.random.default_rng(1)
    reduced, plain = make(), fed.FedAvg()
    weights_a = weights_b = None
    for _ in range(3):
        weights, results, examples = random_round(rng)
        weights_a = reduced.step(weights_a or weights, results, examples)
        weights_b = plain.step(weights_b or weights, results, examples)
        assert same_bits(weights_a, weights_b)


def test_scaffold_first_round_with_zero_control_variates_is_fedavg():
    rng = np.random.default_rng(2)
    weights, results, examples = random_round(rng)
    scaffold = fed.Scaffold()
    assert all(not c.any() for c in scaffold.control_variate(weights))
    deltas = [[np.ones_like(w) for w in weights] for _ in results]
    got = scaffold.step(weights, results, examples, control_deltas=deltas, total=8)
    assert same_bits(got, fed.FedAvg().step(weights, results, examples))
    # c += sum_i dc_i / total: four participants of eight, each dc = 1.
    assert all(np.all(c == 0.5) for c in scaffold.control_variate(weights))


# ---- client drift: f_i(x) = a_i / 2 (x - b_i)**2, 10 local gradient steps of 0.05 ----------

A, B, LOCAL_LR, STEPS = np.array([1.0, 10.0]), np.array([0.0, 1.0]), 0.05, 10


def local_training(i, x, mu=0.0, c_i=None, c=None):
    y = x.copy()
    for _ in range(STEPS):
        gradient = A[i] * (y - B[i])
        if mu:
            gradient = [gradient]
            fed.proximal_gradient([y], [x], mu, gradients=gradient)
            gradient = gradient[0]
        if c_i is not None:
            gradient = gradient - c_i + c
        y = y - LOCAL_LR * gradient
    return y


@pytest.mark.parametrize("strategy, mu, fixed_point", [
    (fed.FedAvg(), 0.0, 0.7134421697),
    (fed.FedProx(mu=1.0), 1.0, 0.7361878941),
])
def test_client_drift_biases_fedavg_and_fedprox(strategy, mu, fixed_point):
    x = np.array([0.0])
    for _ in range(200):
        results = [[local_training(i, x, mu=mu)] for i in range(2)]
        x = strategy.step([x], results, [1, 1])[0]
    assert x[0] == pytest.approx(fixed_point, abs=1e-6)
    config = types.MappingProxyType({"epochs": 1})
    assert strategy.fit_config(config) == ({"epochs": 1, "proximal_mu": mu} if mu else {"epochs": 1})
    assert config == {"epochs": 1}


def test_scaffold_reaches_the_true_optimum():
    strategy = fed.Scaffold()
    x = np.array([0.0])
    own = [np.zeros(1), np.zeros(1)]
    for _ in range(300):
        c = strategy.control_variate([x])[0]
        results, deltas = [], []
        for i in range(2):
            y = local_training(i, x, c_i=own[i], c=c)
            updated = own[i] - c + (x - y) / (STEPS * LOCAL_LR)
            results.append([y])
            deltas.append([updated - own[i]])
            own[i] = updated
        x = strategy.step([x], results, [1, 1], control_deltas=deltas)[0]
    assert x[0] == pytest.approx(10 / 11, abs=1e-6)


# ---- arrays that are not float -----------------------------------------------------------

@pytest.mark.parametrize("dtype, values, examples, expected", [
    (np.int64, [10, 20, 31], [1, 1, 2], 23),        # (10 + 20 + 62) / 4
    (np.int64, [1, 2], [1, 1], 2),                  # 1.5: ties to even
    (np.int64, [2, 3], [1, 1], 2),                  # 2.5
    (np.int32, [-1, -2], [1, 1], -2),               # -1.5
    (np.uint8, [255, 254], [3, 1], 255),            # 254.75
    (np.bool_, [True, False, False], [2, 1, 1], False),  # 0.5
    (np.int64, [2**62, 2**62 + 2], [2**40, 2**40], 2**62 + 1),  # exact beyond float64
])
def test_integer_arrays_get_the_rounded_example_weighted_mean(dtype, values, examples, expected):
    model = [np.zeros(2, np.float32), np.array([0], dtype)]
    results = [[np.ones(2, np.float32), np.array([v], dtype)] for v in values]
    out = fed.FedAdam().step(model, results, examples)
    assert out[1].dtype == np.dtype(dtype) and out[1][0] == expected


def test_integer_arrays_keep_no_optimiser_state():
    strategy = fed.FedAdam(aggregate=fed.Median())
    model = [np.zeros(2, np.float32), np.zeros(1, np.int64)]
    with pytest.raises(ValueError, match="0 examples in all, and arrays that are not float"):
        strategy.step(model, [[np.ones(2, np.float32), np.ones(1, np.int64)]], [0])
    assert strategy.state_dict() == {"steps": 0}
    strategy.step([np.zeros(2, np.float32), np.zeros(1, np.int64)],
                  [[np.ones(2, np.float32), np.ones(1, np.int64)]], [1])
    assert set(strategy.state_dict()) == {"steps", "m.0", "v.0"}


# ---- state and resume --------------------------------------------------------------------

@pytest.mark.parametrize("make", [fed.FedAdam, fed.FedYogi, fed.FedAvgM, fed.FedAdagrad, fed.Scaffold])
def test_resume_from_a_saved_state_is_bit_identical(make):
    rng = np.random.default_rng(3)
    rounds = [random_round(rng) for _ in range(4)]
    extra = {}

    def step(strategy, weights, r):
        _, results, examples = r
        if isinstance(strategy, fed.Scaffold):
            extra["control_deltas"] = [[w * 0.01 for w in res] for res in results]
        return strategy.step(weights, results, examples, **extra)

    straight = make()
    weights = rounds[0][0]
    for r in rounds:
        weights = step(straight, weights, r)

    first = make()
    resumed = rounds[0][0]
    for r in rounds[:2]:
        resumed = step(first, resumed, r)
    saved = io.BytesIO()
    np.savez(saved, **first.state_dict())
    saved.seek(0)
    with np.load(saved, allow_pickle=False) as archive:
        state = {key: archive[key] for key in archive.files}
    second = make()
    second.load_state_dict(state)
    for r in rounds[2:]:
        resumed = step(second, resumed, r)
    assert same_bits(weights, resumed)
    assert second.state_dict()["steps"] == 4


@pytest.mark.parametrize("state, message", [
    ({"m.0": np.zeros(3)}, "state has no 'steps'"),
    ({"steps": 1, "momentum.0": np.zeros(3)}, "momentum.0 is not kept by this optimiser (it keeps m, v)"),
    ({"steps": 1, "m0": np.zeros(3)}, "neither 'steps' nor NAME.INDEX"),
    ({"steps": 1, "m.0": np.zeros(3, np.int32)}, "is int32; the state is float32 or float64"),
    ({"steps": -1}, "must be >= 0"),
])
def test_load_state_dict_refuses_what_state_dict_never_gives(state, message):
    with pytest.raises(ValueError) as caught:
        fed.FedAdam().load_state_dict(state)
    assert message in str(caught.value)


def test_a_state_for_another_model_is_refused_at_the_next_step():
    strategy = fed.FedAdam()
    strategy.load_state_dict({"steps": 1, "m.0": np.zeros(4), "v.0": np.ones(4)})
    with pytest.raises(ValueError, match=r"state m\.0 was made for float64 \(4,\), but array 0 of the "
                                         r"weights is float64 \(3,\)"):
        strategy.step([np.zeros(3)], [[np.ones(3)]], [1])
    strategy.load_state_dict({"steps": 2, "m.0": np.zeros(3)})
    with pytest.raises(ValueError, match=r"has no v\.0 after 2 steps"):
        strategy.step([np.zeros(3)], [[np.ones(3)]], [1])


# ---- refusals ----------------------------------------------------------------------------

MODEL = [np.zeros(4, np.float32), np.zeros((2, 2), np.float32)]


def with_nan(index, value):
    bad = np.zeros(4, np.float32)
    bad[index] = value
    return [bad, np.zeros((2, 2), np.float32)]


@pytest.mark.parametrize("results, examples, message", [
    ([[MODEL[0]]], [1], "the weights of participant 0 (a) are 1 arrays where the model has 2"),
    ([[MODEL[0], np.zeros((2, 2))]], [1],
     "array 1 of the weights of participant 0 (a) has dtype float64 where the model has float32"),
    ([MODEL, [MODEL[0], np.zeros((4,), np.float32)]], [1, 1],
     "array 1 of the weights of participant 1 (b) has shape (4,) where the model has (2, 2)"),
    ([MODEL, with_nan(3, np.nan)], [1, 1], "array 0 of the weights of participant 1 (b) holds nan at flat index 3"),
    ([with_nan(1, -np.inf)], [1], "holds -inf at flat index 1"),
    ([MODEL, MODEL], [1], "1 example counts for 2 participants"),
    ([MODEL, MODEL], [0, 0], "the participants report 0 examples in all, and Mean() weights"),
    ([], [], "no participant's weights"),
])
def test_step_refuses_bad_results_naming_participant_and_array(results, examples, message):
    strategy = fed.FedAdam()
    with pytest.raises(ValueError) as caught:
        strategy.step(MODEL, results, examples, names=["a", "b"])
    assert message in str(caught.value)
    assert strategy.state_dict() == {"steps": 0}


@pytest.mark.parametrize("call, error, message", [
    (lambda: fed.FedAvg().step([np.zeros(3, np.float16)], [[np.zeros(3, np.float16)]], [1]),
     ValueError, "float16; the strategies compute float32 and float64"),
    (lambda: fed.FedAvg().step([np.zeros((3, 3))[:, 0]], [[np.zeros(3)]], [1]),
     ValueError, "weights[0] is not C-contiguous"),
    (lambda: fed.FedAvg().step([[1.0, 2.0]], [[np.zeros(2)]], [1]),
     TypeError, "weights[0] is a list; give numpy arrays or CPU torch tensors"),
    (lambda: fed.FedAvg().step([np.zeros(2)], [[np.zeros(2)]], [-1]),
     ValueError, "examples[0] is -1"),
    (lambda: fed.Scaffold().step([np.zeros(2)], [[np.zeros(2)]], [1]),
     ValueError, "Scaffold.step needs control_deltas"),
    (lambda: fed.FedAvg(aggregate="median"), TypeError, "aggregate must be a rule"),
    (lambda: fed.FedAdam(tau=0), ValueError, "tau must be a finite number > 0"),
    (lambda: fed.FedAvgM(momentum=1.0), ValueError, "momentum must be in [0, 1)"),
    (lambda: fed.FedAvg(lr=float("nan")), ValueError, "lr must be a finite number > 0"),
    (lambda: fed.Strategy().step([], [], []), TypeError, "Strategy object is not set up"),
    (lambda: fed.FedAvg(aggregate=fed.Rule()), TypeError, "aggregate must be a rule"),
])
def test_bad_arguments_are_refused_with_what_to_do(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert message in str(caught.value)


def test_reprs_show_every_setting():
    assert repr(fed.FedYogi()) == "FedYogi(lr=0.01, beta1=0.9, beta2=0.99, tau=0.001, aggregate=Mean())"
    assert repr(fed.FedProx(0.01, aggregate=fed.NormBound(5, fed.Krum(2, 3)))) == (
        "FedProx(mu=0.01, lr=1.0, aggregate=NormBound(max_norm=5.0, inner=Krum(f=2, m=3)))")
    strategy = fed.FedAvgM(lr=0.5, momentum=0.25, aggregate=fed.Median())
    assert (strategy.lr, strategy.momentum, repr(strategy.aggregate)) == (0.5, 0.25, "Median()")
    assert repr(fed.Strategy()) == "<Strategy object, not set up>"


# ---- threads and torch -------------------------------------------------------------------

@pytest.mark.parametrize("make", [fed.FedAdam, lambda: fed.FedAvg(aggregate=fed.Krum(1, 2)),
                                  lambda: fed.FedAvgM(aggregate=fed.TrimmedMean(0.2))])
def test_results_do_not_depend_on_the_number_of_threads(make):
    rng = np.random.default_rng(4)
    weights = [rng.standard_normal(1_300_000).astype(np.float32)]
    results = [[weights[0] + rng.standard_normal(weights[0].size).astype(np.float32)] for _ in range(5)]
    before = fed.threads()
    try:
        fed.set_threads(1)
        alone = make().step(weights, results, [3, 1, 4, 1, 5])
        fed.set_threads(4)
        shared = make().step(weights, results, [3, 1, 4, 1, 5])
    finally:
        fed.set_threads(before)
    assert same_bits(alone, shared)


@pytest.mark.skipif(under_sanitizer(), reason="torch's own threads are not built for the sanitizers")
def test_torch_tensors_are_read_in_place_and_get_the_proximal_term():
    torch = pytest.importorskip("torch")
    model = torch.nn.Linear(3, 2)
    start = [p.detach().numpy().copy() for p in model.parameters()]
    results = [[t + 1 for t in start], [t + 3 for t in start]]
    out = fed.FedAvg().step(list(model.parameters()), results, [1, 1])
    np.testing.assert_allclose(out[0], start[0] + 2, rtol=1e-6)

    with torch.no_grad():
        for p in model.parameters():
            p.add_(1.0)
    model(torch.ones(1, 3)).sum().backward()
    grads = [p.grad.clone() for p in model.parameters()]
    fed.proximal_gradient(model.parameters(), start, 0.5)
    for p, g in zip(model.parameters(), grads):
        torch.testing.assert_close(p.grad, g + 0.5)
