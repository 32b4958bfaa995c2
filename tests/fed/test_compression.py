"""Update codecs through the Server: lossless codecs give the uncompressed run bit for bit in
both directions, participants hold exactly the downlink's reference whoever took part last,
the history's bytes shrink by each codec's ratio, combinations that cannot work are refused
before anything connects, participants clip before they encode, a resumed run goes on bit
for bit, processes over the network compute what the simulator computes, and digits train
as well as with float32 within the published margins. Runs on the virtual clock of
tandril.fed._simulate, which answers with the code that serve() runs, except where
processes are named."""
from pathlib import Path

import numpy as np
import pytest

import digits_task
import tandril.fed as fed
from engine_tasks import Drift, Quadratic, same_bits, simulate
from support import Child

HERE = Path(__file__).resolve().parent


class Dyadic:
    """Steps of a few binary digits (multiples of 1/16 up to 2 in magnitude, drawn from the
    participant and the round), so that every update and every change of the mean of four
    such steps is exact in float16 and bfloat16; an integer counter besides. It records the
    weights that each request gave it and evaluates to their fingerprint."""

    def __init__(self, k, shape=(3, 5)):
        self.k = k
        self.weights = [np.full(shape, 1.5, np.float32), np.zeros(7), np.array([3, 0], np.int64)]
        self.given = []

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.weights = weights
        self.given.append([w.copy() for w in weights])

    def fit(self, config):
        rng = np.random.default_rng([self.k, config["round"]])
        for w in self.weights[:2]:
            w += (rng.integers(-32, 33, w.shape) / 16).astype(w.dtype)
        self.weights[2] += self.k
        return 10, {}

    def evaluate(self, config):
        return 10, {"fingerprint": float(sum(np.sum(w * np.arange(w.size).reshape(w.shape)) for w in self.weights))}


# ---- exact where the codec is ----------------------------------------------------------------

@pytest.mark.parametrize("uplink, downlink", [
    (fed.Float16(), fed.Float16()), (fed.BFloat16(), fed.Float16()), (fed.TopK(ratio=1.0), fed.TopK(ratio=1.0)),
], ids=repr)
@pytest.mark.parametrize("aggregate", [fed.Mean(), fed.Median()], ids=repr)
def test_codecs_that_carry_the_updates_exactly_give_the_uncompressed_run_bit_for_bit(uplink, downlink, aggregate):
    # Mean() takes the encoded updates into the aggregate as they are decoded; Median() takes
    # the weights made from them.
    def run(**codecs):
        server = simulate([Dyadic(k) for k in range(4)], strategy=fed.FedAvg(aggregate=aggregate), **codecs)
        history = server.fit(4)
        return server.weights, [r.evaluation for r in history]

    plain, evaluated = run()
    compressed, evaluated_compressed = run(uplink=uplink, downlink=downlink)
    assert same_bits(compressed, plain)
    # Participants evaluate the weights they hold, and those are the server's.
    assert evaluated_compressed == evaluated


def test_fit_async_with_codecs_that_carry_the_updates_exactly_gives_the_uncompressed_run_bit_for_bit():
    # Replies come back out of order, so updates are stale when they enter a buffer: the
    # encoded update is the participant's own, with no moving onto newer weights.
    def durations(index, kind, number):
        return float(np.random.default_rng([index, number]).uniform(0.5, 3.0)) if kind == "fit" else 0.0

    def run(**codecs):
        server = simulate([Dyadic(k) for k in range(4)], durations, **codecs)
        history = server.fit_async(12, buffer_size=2, concurrency=3, staleness="constant")
        assert any(max(r.staleness) > 0 for r in history)
        return server.weights

    assert same_bits(run(uplink=fed.Float16(), downlink=fed.TopK(ratio=1.0)), run())


def test_participants_hold_the_downlink_reference_whoever_took_part_last():
    # Half of the participants per round: most miss versions and come back holding an old
    # one (they get the weights whole), the others get the change from the one they hold.
    tasks = [Dyadic(k, shape=(64, 64)) for k in range(6)]
    server = simulate(tasks, downlink=fed.Int8Block(), uplink=fed.QSGD(levels=4, bucket=8),
                      participation=fed.Participation(fraction=0.5, seed=3))
    for _ in range(6):
        before = [len(t.given) for t in tasks]
        weights = server.weights
        server.fit(1, evaluate_every=0)
        # The reference of the version that went out this round: what every participant
        # asked holds, and within the codec's steps of the server's weights of that version.
        reference = server.state_dict()["downlink"]
        asked = [t for t, n in zip(tasks, before) if len(t.given) > n]
        assert len(asked) == 3 and all(same_bits(t.given[-1], reference) for t in asked)
        for r, w in zip(reference[:2], weights[:2]):
            np.testing.assert_allclose(r, w, atol=0.02)
    # After an evaluation everyone holds the current version: the next round sends no
    # weights (3 requests of under 1 KiB), the one after only the change (Int8Block: about a
    # quarter of the weights).
    server.evaluate()
    assert all(same_bits(t.given[-1], server.state_dict()["downlink"]) for t in tasks)
    server.fit(2, evaluate_every=0)
    whole = 3 * server.weights[0].nbytes
    assert server.history[-2].bytes_sent < 3 * 1024 and server.history[-1].bytes_sent < whole * 0.3


# ---- bytes ------------------------------------------------------------------------------------

class Noisy:
    """300,000 float32 weights that move by a seeded normal step each round."""

    def __init__(self, k):
        self.k = k
        self.weights = [np.zeros((600, 500), np.float32)]

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.weights = weights

    def fit(self, config):
        step = np.random.default_rng([self.k, config["round"]]).standard_normal(self.weights[0].shape, np.float32)
        self.weights = [self.weights[0] + step * np.float32(1e-3)]
        return 1, {}

    def evaluate(self, config):
        return 1, {}


@pytest.mark.parametrize("codec", [fed.Float16(), fed.BFloat16(), fed.Int8Block(), fed.QSGD(), fed.TopK()], ids=repr)
def test_the_history_counts_the_bytes_of_each_codec(codec):
    n, participants = 300_000, 3
    server = simulate([Noisy(k) for k in range(participants)], uplink=codec, downlink=codec)
    history = server.fit(3, evaluate_every=0)
    # Per message: the codec's encoding of the array, or the array whole, and under 1 KiB of
    # header, fields and padding.
    encoded, whole = codec.encoded_size(n), 4 * n
    for record in history:
        assert 0 <= record.bytes_received - participants * encoded < participants * 1024
    # The first round sends the weights whole (no participant holds any); later ones the change.
    down = [r.bytes_sent for r in history]
    assert 0 <= down[0] - participants * whole < participants * 1024
    assert all(0 <= d - participants * encoded < participants * 1024 for d in down[1:])


# ---- what is refused, and what works ------------------------------------------------------------

@pytest.mark.parametrize("options, error", [
    (dict(uplink=fed.TopK(), strategy=fed.FedAvg(aggregate=fed.Median())),
     r"TopK\(ratio=0.01, error_feedback=True\) as uplink with Median\(\) cannot work: a TopK update is zero"),
    (dict(uplink=fed.TopK(ratio=0.5, error_feedback=False), strategy=fed.FedAdam(aggregate=fed.TrimmedMean(0.1))),
     r"as uplink with TrimmedMean\(beta=0.1\) cannot work"),
    (dict(uplink=fed.TopK(), strategy=fed.FedAvg(aggregate=fed.Krum(f=1))), r"as uplink with Krum\(f=1, m=1\)"),
    (dict(uplink=fed.TopK(), strategy=fed.FedAvg(aggregate=fed.NormBound(1.0, fed.Median()))),
     r"as uplink with NormBound\(.*Median\(\)\) cannot work"),
    (dict(uplink=fed.QSGD(), strategy=fed.FedAvg(aggregate=fed.Median())),
     r"QSGD\(levels=16, bucket=512\) as uplink with Median\(\) cannot work: QSGD rounds each value at random"),
    (dict(uplink=fed.QSGD(levels=4), strategy=fed.FedAvg(aggregate=fed.TrimmedMean(0.2))), r"biased toward zero"),
    (dict(downlink=fed.TopK(error_feedback=False)),
     r"as downlink: the downlink always sends the difference .* use TopK\(ratio=0.01, error_feedback=True\)"),
])
def test_codecs_that_cannot_work_with_the_strategy_are_refused_before_anything_connects(options, error):
    # Port 9 has nobody: a server that went on would fail to connect, with another error.
    with pytest.raises(ValueError, match=error):
        fed.Server(["127.0.0.1:9"], wait=0, **options)


def test_a_codec_is_a_codec():
    with pytest.raises(TypeError, match=r"uplink must be a tandril.fed codec .* got 'Float16'"):
        fed.Server(["127.0.0.1:9"], wait=0, uplink="Float16")


def drifts():
    return [Drift(k) for k in range(3)]


def quadratics():
    return [Quadratic(a, b) for a, b in [(1.0, 1.0), (4.0, -2.0), (0.5, 3.0)]]


@pytest.mark.parametrize("tasks, options", [
    (drifts, dict(uplink=fed.TopK(ratio=0.5), strategy=fed.FedAvg(aggregate=fed.NormBound(1.0, fed.Mean())))),
    (drifts, dict(uplink=fed.Int8Block(), downlink=fed.QSGD(), strategy=fed.FedAvg(aggregate=fed.Median()))),
    (drifts, dict(uplink=fed.QSGD(levels=8, bucket=4), strategy=fed.FedAvg(aggregate=fed.Krum(f=0, m=2)))),
    (drifts, dict(uplink=fed.BFloat16(), downlink=fed.Int8Block(), strategy=fed.FedYogi(lr=0.1))),
    (quadratics, dict(uplink=fed.Float16(), downlink=fed.TopK(ratio=0.5), strategy=fed.Scaffold())),
], ids=lambda o: ", ".join(f"{k}={v!r}" for k, v in o.items()) if isinstance(o, dict) else o.__name__)
def test_codecs_train_under_every_strategy_they_suit(tasks, options):
    # After the rounds every float weight has moved the way the uncompressed run moves it,
    # and by about as much.
    def run(**codecs):
        server = simulate(tasks(), **codecs)
        start = server.weights
        server.fit(4, evaluate_every=0)
        return server.weights, start

    (plain, start), (compressed, _) = run(strategy=options["strategy"]), run(**options)
    for p, c, s in zip(plain, compressed, start):
        if p.dtype.kind != "f":  # an integer counter travels whole and averages as ever
            np.testing.assert_array_equal(c, p)
            continue
        assert np.all(np.sign(c - s) == np.sign(p - s)) and np.linalg.norm(c - p) < 0.5 * np.linalg.norm(p - s)


# ---- privacy, checkpoints, processes ------------------------------------------------------------

class Leaping(Dyadic):
    """Dyadic with steps of a million: beyond what float16 holds, unless clipped first."""

    def fit(self, config):
        for w in self.weights[:2]:
            w += 1e6 * (self.k + 1)
        return 10, {}


def test_participants_clip_their_updates_before_they_encode_them():
    def server(**options):
        return simulate([Leaping(k) for k in range(4)], uplink=fed.Float16(), **options)

    with pytest.raises(fed.ParticipantError, match="beyond the largest float16"):
        server().fit(1, evaluate_every=0)
    private = server(privacy=fed.CentralDP(noise_multiplier=0.0, clip=fed.FixedClip(1.0), clip_on="participant"))
    start = private.weights
    private.fit(2, evaluate_every=0)
    # Each update clipped to norm 1, all alike: their mean moves the weights by 1 a round.
    moved = np.sqrt(sum(np.sum((w - s) ** 2) for w, s in zip(private.weights[:2], start[:2])))
    assert moved == pytest.approx(2.0, rel=1e-3)


def test_a_checkpointed_run_resumes_bit_for_bit(tmp_path):
    def server():
        return simulate([Drift(k) for k in range(3)], uplink=fed.Int8Block(), downlink=fed.QSGD(levels=8, bucket=4),
                        seed=5)

    uninterrupted = server()
    uninterrupted.fit(6, evaluate_every=0)
    interrupted = server()
    interrupted.fit(3, evaluate_every=0, checkpoint=tmp_path)
    # New participants hold no weights: they get the reference whole, as the old ones held it.
    resumed = server()
    resumed.load_state_dict(fed.load_checkpoint(tmp_path))
    resumed.fit(3, evaluate_every=0)
    assert same_bits(resumed.weights, uninterrupted.weights)
    assert same_bits(resumed.state_dict()["downlink"], uninterrupted.state_dict()["downlink"])


def test_participant_processes_compute_what_the_simulator_computes():
    codecs = dict(uplink=fed.Int8Block(block=4), downlink=fed.TopK(ratio=0.5))
    children = [Child(HERE / "engine_participant.py", k, "listen", 0, cwd=HERE) for k in range(3)]
    try:
        ports = []
        for c in children:
            words = c.line(30).split()
            assert words[0] == "listening", words
            ports.append(int(words[1]))
        with fed.Server([("127.0.0.1", p) for p in ports], **codecs) as server:
            history = server.fit(3)
            weights = server.weights
        for c in children:
            assert c.wait(30) == 0, c.stderr()
    finally:
        for c in children:
            c.stop()
    simulated = simulate([Drift(k) for k in range(3)], **codecs)
    expected = simulated.fit(3)
    assert same_bits(weights, simulated.weights)
    assert [r.evaluation for r in history] == [r.evaluation for r in expected]
    assert [(r.bytes_sent, r.bytes_received) for r in history] == [(r.bytes_sent, r.bytes_received) for r in expected]


# ---- digits -------------------------------------------------------------------------------------

def digits_accuracy(rounds, **codecs):
    """The test accuracy of the server's weights, averaged over the last 20 of `rounds`
    rounds: one round's figure moves by a point from round to round (360 test digits)."""
    x, y, parts, test = digits_task.split(5)
    tasks = [digits_task.Softmax(x, y, rows, test, seed=i) for i, rows in enumerate(parts)]
    server = simulate(tasks, **codecs)
    server.fit(rounds - 20, evaluate_every=0)
    accuracies = []
    for _ in range(20):
        server.fit(1, evaluate_every=0)
        accuracies.append(digits_task.accuracy(server.weights, x[test], y[test]))
    return float(np.mean(accuracies))


def test_digits_train_as_with_float32_within_the_published_margins():
    pytest.importorskip("sklearn.datasets")
    # Int8Block both ways after the rounds that float32 needs; TopK keeps 1% of the values
    # (6 of the 640 weights, 1 of the 10 biases a round), so it gets more rounds, and without
    # its error feedback it loses what it does not send.
    accuracy = {
        "float32 40": digits_accuracy(40),
        "Int8Block 40": digits_accuracy(40, uplink=fed.Int8Block(), downlink=fed.Int8Block()),
        "float32 150": digits_accuracy(150),
        "TopK 150": digits_accuracy(150, uplink=fed.TopK(ratio=0.01)),
        "TopK without error feedback 150": digits_accuracy(150, uplink=fed.TopK(ratio=0.01, error_feedback=False)),
    }
    print(accuracy)
    assert accuracy["float32 40"] > 0.95, accuracy
    assert abs(accuracy["Int8Block 40"] - accuracy["float32 40"]) <= 0.005, accuracy
    assert accuracy["TopK 150"] >= accuracy["float32 150"] - 0.01, accuracy
    assert accuracy["TopK without error feedback 150"] < accuracy["TopK 150"] - 0.03, accuracy
