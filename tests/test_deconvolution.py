"""Online OASIS deconvolution of calcium fluorescence."""
import ctypes
import ctypes.util
import re

import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack

f32 = np.float32

# The platform's single-precision exponential, as the module uses it (NumPy's own float32
# routine differs from it in the last place).
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def expf(x):
    return f32(_libm.expf(x))


def text(x):
    return np.format_float_positional(f32(x))


class OasisRecipe:
    """The pool stack of one channel, written from its description: a new pool per sample, a
    backward pass that tests every adjacent pair, least-squares merges in double precision, the
    two oldest pools merged when 256 are held, and the newest pool's level decayed to the current
    sample reported as the calcium."""

    def __init__(self, gamma, lam):
        self.g32 = f32(gamma)
        self.g = float(self.g32)
        self.set_lambda(lam)
        self.pools = []  # [value, gamma^(length - 1), weight, length]
        self.prev = f32(0.0)
        self.lower_merges = 0  # merges with a pool above them: what a pass that skips pairs could miss

    def set_lambda(self, lam):
        self.threshold = float(f32(f32(lam) * (f32(1.0) - self.g32)))

    def _merge(self, k):
        (av, at, aw, al), (bv, bt, bw, bl) = self.pools[k - 1], self.pools[k]
        h = self.g * at
        carried = h * h * bw
        self.pools[k - 1] = [(av * aw + h * bv * bw) / (aw + carried), h * bt, aw + carried, al + bl]
        del self.pools[k]

    def update(self, fluorescence, baseline):
        d = f32(f32(fluorescence) - f32(baseline))
        if len(self.pools) == 256:
            self._merge(1)
        self.pools.append([float(d) if 0 < d < np.inf else 0.0, 1.0, 1.0, 1])
        for i in range(len(self.pools) - 1, 0, -1):
            value, (older, tail, _, _) = self.pools[i][0], self.pools[i - 1]
            if value < self.g * tail * older + self.threshold:
                self.lower_merges += i < len(self.pools) - 1
                self._merge(i)
        value, tail, _, _ = self.pools[-1]
        calcium = f32(value * tail)
        rise = f32(calcium - f32(self.g32 * self.prev))
        self.prev = calcium
        return calcium, rise if rise > 0 else f32(0.0)


def feed(deconv, fluorescence, baseline=None):
    """Feeds (samples, channels) rows, or the samples of one channel; returns calcium and spikes
    in the same shape."""
    f = np.asarray(fluorescence, dtype=f32)
    b = np.zeros_like(f) if baseline is None else np.asarray(baseline, dtype=f32)
    rows = f.reshape(len(f), -1)
    out = [deconv.update(np.ascontiguousarray(x), np.ascontiguousarray(y)) for x, y in zip(rows, b.reshape(rows.shape))]
    return np.array([o[0] for o in out]).reshape(f.shape), np.array([o[1] for o in out]).reshape(f.shape)


def ar1_trace(spikes, gamma):
    c = np.zeros(len(spikes))
    for t, s in enumerate(spikes):
        c[t] = (gamma * c[t - 1] if t else 0.0) + s
    return c


def test_worked_example():
    d = vtl.OasisDeconvolution(1, 0.5, 1.0)   # margin 1 * (1 - 0.5) = 0.5
    calcium, spike = feed(d, [2.0, 1.0, 1.0, 0.25])
    # 1 < 0.5 * 2 + 0.5 merges: level (2 * 1 + 0.5 * 1 * 1) / (1 + 0.25) = 2 over two samples,
    # weight 1.25; calcium 2 * 0.5 = 1, no spike. The next 1 is not below 0.5^2 * 2 + 0.5 = 1 and
    # stays a pool: spike 1 - 0.5 * 1. Then 0.25 < 0.5 * 1 + 0.5 merges into it, level
    # (1 + 0.5 * 0.25) / 1.25 = 0.9, which is below 0.5^2 * 2 + 0.5 and merges into the first pool:
    # level (2 * 1.25 + 0.25 * 0.9 * 1.25) / (1.25 + 0.0625 * 1.25) = 178/85 over four samples,
    # calcium 178/85 * 0.5^3 = 89/340.
    assert calcium.tolist() == [2.0, 1.0, 1.0, f32(89 / 340)]
    assert spike.tolist() == [2.0, 0.0, 0.5, 0.0]
    assert d.sample_count == 4


def test_first_update_and_docstring_object():
    d = vtl.OasisDeconvolution(channels=1, gamma=0.95, lambda_=0.01)
    calcium, spike = d.update(np.array([1.0], dtype=f32), np.array([0.0], dtype=f32))
    assert calcium.dtype == spike.dtype == np.float32
    assert calcium.tolist() == [1.0] and spike.tolist() == [1.0] and d.sample_count == 1
    assert d.gamma == 0.949999988079071 and d.lambda_ == 0.009999999776482582 and d.channels == 1
    assert repr(d) == "OasisDeconvolution(channels=1, gamma=0.95, lambda=0.01)"


@pytest.mark.parametrize("gamma, lam", [(0.95, 0.01), (0.5, 1.0), (0.9, 1e-12), (0.99, 3.0)])
def test_matches_the_recipe_to_the_bit(gamma, lam):
    rng = np.random.default_rng(int(gamma * 100))
    n = 1500
    f = rng.standard_normal(n).astype(f32) * 0.3 + 1.0
    f[rng.integers(0, n, 40)] += 4.0
    f[100:400] = np.arange(300, dtype=f32) * 5.0 + 10.0   # rises at every sample: fills the stack
    f[450] = np.nan
    f[460] = np.inf
    f[500:520] = -2.0
    b = np.full(n, 0.5, dtype=f32)
    b[600] = np.nan
    b[610] = -3e38   # the difference overflows to inf
    f[650:700] = np.arange(50, dtype=f32) * 0.1 + 200.0   # a staircase of pools
    f[700] = 2000.0   # passes the larger margin set here, which the stairs below it fail
    f[1000:1300] = rng.standard_normal(300).astype(f32) * 3.0 + np.arange(300, dtype=f32)  # full again
    f[1480:1483] = [3e38, 2.9e38, -3e38]   # last: such a level outlasts the rest of the trace

    d = vtl.OasisDeconvolution(1, gamma, lam)
    ref = OasisRecipe(gamma, lam)
    for t in range(n):
        if t in (700, 1350):
            d.set_lambda(1000.0 if t == 700 else lam)
            ref.set_lambda(1000.0 if t == 700 else lam)
        c, s = d.update(f[t:t + 1], b[t:t + 1])
        rc, rs = ref.update(f[t], b[t])
        assert (c[0], s[0]) == (rc, rs), t
        assert np.isfinite(c[0]) and np.isfinite(s[0]), t
    assert d.sample_count == n
    assert ref.lower_merges > 0


def test_pure_decay_has_no_spikes_after_its_start():
    gamma = 0.95
    trace = (gamma ** np.arange(300)).astype(f32) * 3.0
    calcium, spike = feed(vtl.OasisDeconvolution(1, gamma, 0.01), trace)
    assert spike[0] == 3.0
    assert spike[1:].max() < 1e-6
    assert np.abs(calcium - trace).max() < 1e-6


@pytest.mark.parametrize("gamma", [0.5, 0.7, 0.9, 0.95, 0.99])
@pytest.mark.parametrize("seed", [1, 2])
def test_recovers_a_noiseless_trace(gamma, seed):
    rng = np.random.default_rng(seed)
    n = 1500
    truth = np.zeros(n)
    times = np.sort(rng.choice(np.arange(1, n), 25, replace=False))
    truth[times] = rng.uniform(0.2, 3.0, 25)
    trace = ar1_trace(truth, gamma)
    calcium, spike = feed(vtl.OasisDeconvolution(1, gamma, 0.01), trace)
    peak = trace.max()
    assert np.array_equal(np.flatnonzero(spike > 1e-3 * peak), times)
    assert np.abs(calcium - trace).max() < 1e-3 * peak
    assert np.abs(spike - truth).max() < 1e-3 * peak

    oasis = pytest.importorskip("oasis.oasis_methods")
    offline_calcium, offline_spike = oasis.oasisAR1(trace, gamma, lam=0.0)
    assert np.array_equal(np.flatnonzero(offline_spike > 1e-3 * peak), times)
    assert np.abs(calcium - offline_calcium).max() < 1e-3 * peak


def test_small_spike_soon_after_a_large_one():
    gamma = 0.95
    truth = np.zeros(80)
    truth[[5, 25]] = [2.0, 0.5]
    trace = ar1_trace(truth, gamma)
    calcium, spike = feed(vtl.OasisDeconvolution(1, gamma, 0.01), trace)
    assert np.flatnonzero(spike > 1e-3).tolist() == [5, 25]
    assert np.abs(spike - truth).max() < 1e-5 and np.abs(calcium - trace).max() < 1e-5


# lambda_ is the rise a new sample needs above the decayed level before it: a level of 2, then
# gamma * 2 + rise. A rise of more than lambda_ * (1 - gamma) keeps its own pool and is the spike;
# a smaller one merges, and the merged level rises by gamma^2 / (1 + gamma^2) of it only.
@pytest.mark.parametrize("gamma, lam", [(0.5, 1.0), (0.9, 0.3), (0.95, 4.0), (0.99, 50.0)])
@pytest.mark.parametrize("of_margin", [0.8, 1.25])
def test_lambda_is_the_rise_a_new_pool_needs(gamma, lam, of_margin):
    rise = of_margin * lam * (1.0 - gamma)
    calcium, spike = feed(vtl.OasisDeconvolution(1, gamma, lam), [2.0, gamma * 2.0 + rise])
    if of_margin > 1:
        assert calcium[1] == f32(gamma * 2.0 + rise) and spike[1] == pytest.approx(rise, rel=1e-5)
    else:
        assert spike[1] == pytest.approx(gamma**2 / (1 + gamma**2) * rise, rel=1e-4)


def deconvolve_channels(fluorescence, gamma, lam):
    d = vtl.OasisDeconvolution(fluorescence.shape[1], gamma, lam)
    zero = np.zeros(fluorescence.shape[1], dtype=f32)
    return np.array([d.update(np.ascontiguousarray(row), zero)[1] for row in fluorescence.astype(f32)])


# What the docstring says of spikes on noise: on white noise many outputs are positive and a
# small lambda_ changes that little, but none reaches 5 sigma, while every spike of 10 to 15
# sigma in that noise does, at its own sample.
@pytest.mark.parametrize("gamma", [0.5, 0.8, 0.95, 0.99])
def test_threshold_spikes_at_a_multiple_of_the_noise(gamma):
    rng = np.random.default_rng(int(gamma * 100))
    n, sigma = 4000, 0.37
    noise = sigma * rng.standard_normal((n, 32))
    spikes = deconvolve_channels(noise, gamma, 1e-6)
    assert 0.2 < np.mean(spikes > 0) < 0.45
    assert 0.003 < np.mean(spikes > 2 * sigma) < 0.02
    assert not np.any(spikes > 5 * sigma)
    # A margin of sigma / 20 is still far below the noise.
    wider = deconvolve_channels(noise, gamma, 0.05 * sigma / (1.0 - gamma))
    assert abs(np.count_nonzero(wider > 0) / np.count_nonzero(spikes > 0) - 1) < 0.01

    truth = np.zeros((n, 32))
    for c in range(32):
        truth[rng.choice(np.arange(1, n), 20, replace=False), c] = sigma * rng.uniform(10.0, 15.0, 20)
    calcium = np.stack([ar1_trace(truth[:, c], gamma) for c in range(32)], axis=1)
    found = deconvolve_channels(calcium + noise, gamma, 0.01) > 5 * sigma
    assert found[truth > 0].all()
    # Beside a large spike the noise can still add one: a sample the noise pulled down is
    # followed by a rise, once in the 640 spikes of gamma 0.8 here.
    extra = found & (truth == 0)
    assert np.count_nonzero(extra) <= 2 and (truth[np.roll(extra, -1, axis=0)] > 0).all()


# Each output is final when returned, so the calcium trace breaks the model wherever the level
# fitted at a sample lies below the decayed previous one; the spike is the clipped rise. A trace
# rebuilt by the model from the spikes kept as events follows it and lies nearer the truth.
@pytest.mark.parametrize("gamma", [0.5, 0.95])
def test_returned_calcium_breaks_the_model_where_it_falls_faster_than_gamma(gamma):
    signal = pytest.importorskip("scipy.signal")
    rng = np.random.default_rng(int(gamma * 100) + 1)
    n, sigma = 3000, 0.2
    truth = np.zeros((n, 16))
    for c in range(16):
        truth[rng.choice(np.arange(1, n), 15, replace=False), c] = sigma * rng.uniform(10.0, 15.0, 15)
    clean = np.stack([ar1_trace(truth[:, c], gamma) for c in range(16)], axis=1)
    calcium, spike = feed(vtl.OasisDeconvolution(16, gamma, 0.01 * sigma / (1.0 - gamma)),
                          clean + sigma * rng.standard_normal((n, 16)))
    g = f32(gamma)
    decayed = g * np.vstack([np.zeros((1, 16), f32), calcium[:-1]])
    rise = calcium - decayed
    assert np.array_equal(spike, np.where(rise > 0, rise, f32(0.0)))
    broken = calcium < decayed
    assert 0.5 < broken[1:].mean() < 0.75
    assert np.abs((decayed + spike - calcium)[~broken]).max() <= 4 * np.spacing(f32(np.abs(calcium).max()))

    gamma64 = float(g)
    rebuilt = signal.lfilter([1.0], [1.0, -gamma64], np.where(spike > 5 * sigma, spike, 0.0), axis=0)
    assert np.allclose(rebuilt[1:], gamma64 * rebuilt[:-1] + np.where(spike > 5 * sigma, spike, 0.0)[1:])
    rms = lambda x: np.sqrt(np.mean((x - clean) ** 2))
    assert rms(rebuilt) < 0.5 * sigma < rms(calcium)
    every = signal.lfilter([1.0], [1.0, -gamma64], spike.astype(np.float64), axis=0)
    assert np.mean(every - clean) > 0.5 * sigma  # the noise's small spikes pile up


def test_rebuilt_calcium_strays_with_dense_spikes_and_slow_decay():
    # The rebuild sums the kept spikes' errors through a slow decay: with spikes at 5 % of the
    # samples and gamma 0.99 it lies further from the truth than the returned calcium.
    signal = pytest.importorskip("scipy.signal")
    rng = np.random.default_rng(5)
    n, gamma = 3000, 0.99
    truth = np.where(rng.random((n, 16)) < 0.05, rng.uniform(10.0, 15.0, (n, 16)), 0.0)
    clean = signal.lfilter([1.0], [1.0, -gamma], truth, axis=0)
    calcium, spike = feed(vtl.OasisDeconvolution(16, gamma, 0.01 / (1.0 - gamma)),
                          clean + rng.standard_normal((n, 16)))
    rebuilt = signal.lfilter([1.0], [1.0, -float(f32(gamma))], np.where(spike > 5, spike, 0.0), axis=0)
    rms = lambda x: np.sqrt(np.mean((x - clean) ** 2))
    assert rms(calcium) < 1.0 < 2.0 < rms(rebuilt)


@pytest.mark.parametrize("gamma, lam", [(0.9, 0.01), (0.5, 3e38), (0.99, 1e30), (0.999, 1e-3)])
def test_finite_outputs_near_the_float_maximum(gamma, lam):
    f = np.array([3e38, 2.9e38, 1.0, 0.0, 5.0, 3.4e38, 3.4e38, 3.4e38, np.inf, 1.0, 3e38, 1.0, 7.0], dtype=f32)
    b = np.zeros_like(f)
    b[10] = -3e38   # 3e38 - (-3e38) overflows: the sample counts as 0, as an infinite one does
    calcium, spike = feed(vtl.OasisDeconvolution(1, gamma, lam), f, b)
    assert np.isfinite(calcium).all() and np.isfinite(spike).all()
    assert calcium[0] == spike[0] == f32(3e38)
    assert calcium.min() >= 0 and spike.min() >= 0
    f[[8, 10]] = 0.0
    b[10] = 0.0
    assert np.array_equal(feed(vtl.OasisDeconvolution(1, gamma, lam), f, b)[0], calcium)


@pytest.mark.parametrize("channels", [4, 8, 16, 32, 64])
def test_channels_are_independent(channels):
    rng = np.random.default_rng(channels)
    f = (np.abs(rng.standard_normal((200, channels))) * 2.0).astype(f32)
    b = (rng.standard_normal((200, channels)) * 0.1).astype(f32)
    calcium, spike = feed(vtl.OasisDeconvolution(channels, 0.9, 0.05), f, b)
    for ch in (0, channels - 1):
        c1, s1 = feed(vtl.OasisDeconvolution(1, 0.9, 0.05), f[:, ch:ch + 1], b[:, ch:ch + 1])
        assert np.array_equal(calcium[:, ch], c1[:, 0]) and np.array_equal(spike[:, ch], s1[:, 0])


def test_reset_and_set_lambda():
    f = np.abs(np.random.default_rng(0).standard_normal(100)).astype(f32)
    d = vtl.OasisDeconvolution(4, 0.8, 0.1)
    block = np.repeat(f[:, None], 4, axis=1)
    first = feed(d, block)
    d.reset()
    assert d.sample_count == 0 and d.gamma == f32(0.8) and d.lambda_ == f32(0.1) and d.channels == 4
    again = feed(d, block)
    assert np.array_equal(first[0], again[0]) and np.array_equal(first[1], again[1])

    twin = vtl.OasisDeconvolution(4, 0.8, 0.1)
    with pytest.raises(ValueError, match="^lambda must be positive$"):
        d.set_lambda(0.0)
    with pytest.raises(ValueError, match="^lambda must be positive$"):
        d.set_lambda(float("nan"))
    d.reset()
    assert d.lambda_ == f32(0.1)
    assert np.array_equal(feed(d, block)[1], feed(twin, block)[1])
    d.set_lambda(2.5)
    assert d.lambda_ == 2.5 and repr(d) == "OasisDeconvolution(channels=4, gamma=0.8, lambda=2.5)"


@pytest.mark.parametrize("args, message", [
    ((2, 0.95, 0.01), "channels must be 1, 4, 8, 16, 32, or 64"),
    ((2, 1.5, -1.0), "channels must be 1, 4, 8, 16, 32, or 64"),
    ((1, 1.0, 0.01), "gamma must be in (0, 1), got 1"),
    ((1, 0.9999999999, 0.01), "gamma must be in (0, 1), got 1"),
    ((1, 0.0, 0.01), "gamma must be in (0, 1), got 0"),
    ((1, float("nan"), 0.01), "gamma must be in (0, 1), got NaN"),
    ((1, -0.5, 0.01), "gamma must be in (0, 1), got -0.5"),
    ((1, 0.95, 0.0), "lambda must be positive, got 0"),
    ((1, 0.95, 1e-46), "lambda must be positive, got 0"),    # rounds to 0 as a float32
    ((1, 0.99999998, 0.01), "gamma must be in (0, 1), got 1"),  # rounds to 1 as a float32
    ((1, 0.95, 2.0**-150), "lambda must be positive, got 0"),  # the halfway points round to even
    ((1, 1 - 2.0**-25, 0.01), "gamma must be in (0, 1), got 1"),
    ((1, 0.95, -1.0), "lambda must be positive, got -1"),
    ((1, 0.95, float("-inf")), "lambda must be positive, got -inf"),
])
def test_constructor_errors(args, message):
    with pytest.raises(ValueError) as info:
        vtl.OasisDeconvolution(*args)
    assert str(info.value) == message


def test_constructor_takes_the_values_just_inside_float32s_rounding():
    assert vtl.OasisDeconvolution(1, 0.95, np.nextafter(2.0**-150, 1.0)).lambda_ > 0
    assert vtl.OasisDeconvolution(1, np.nextafter(1 - 2.0**-25, 0.0), 0.01).gamma < 1


def test_docstring_decimals_fall_on_the_side_of_float32s_rounding_they_are_given_for():
    # Each decimal the class docstring gives for a value float32 rounds to 0 or to 1 is refused as
    # it says, and the one it gives as just above 2**-150 is taken, as 2**-149.
    doc = " ".join(vtl.OasisDeconvolution.__doc__.split())
    zero = re.search(r"a lambda_ of 2\*\*-150 or less \(([^)]*)\) rounds to 0", doc)[1].split(", ")
    taken = re.search(r"while (\S+), just above 2\*\*-150, rounds up to 2\*\*-149 and is accepted", doc)[1]
    one = re.search(r"a gamma of 1 - 2\*\*-25 \((\S+)\) or more rounds to 1", doc)[1]
    for text in zero:
        assert float(text) <= 2.0**-150
        with pytest.raises(ValueError, match=r"^lambda must be positive, got 0$"):
            vtl.OasisDeconvolution(1, 0.95, float(text))
    assert float(taken) > 2.0**-150 and vtl.OasisDeconvolution(1, 0.95, float(taken)).lambda_ == 2.0**-149
    assert float(one) >= 1 - 2.0**-25
    with pytest.raises(ValueError, match=r"^gamma must be in \(0, 1\), got 1$"):
        vtl.OasisDeconvolution(1, float(one), 0.01)


def test_constructor_argument_types():
    with pytest.raises(TypeError, match="argument 'lambda_'"):
        vtl.OasisDeconvolution(2, 0.5, "x")
    with pytest.raises(OverflowError):
        vtl.OasisDeconvolution(-1, 0.5, 0.1)


@pytest.mark.parametrize("args, message", [
    ((1, 30.0, 0.0, 0.01), "gamma must be in (0, 1), got 0"),
    ((1, 30.0, -1.0, 0.01), f"gamma must be in (0, 1), got {text(expf(f32(1.0) / f32(30.0)))}"),
    ((1, 30.0, float("inf"), 0.01), "gamma must be in (0, 1), got 1"),
    ((1, 30.0, 1.0, 0.0), "lambda must be positive, got 0"),
    ((3, 30.0, 1.0, 0.01), "channels must be 1, 4, 8, 16, 32, or 64"),
    ((1, 0.0, 1.0, 0.01), "sample_rate must be positive"),
    ((1, -30.0, -1.0, 0.01), "sample_rate must be positive"),
    ((1, float("nan"), 1.0, 0.01), "sample_rate must be positive"),
    ((1, float("inf"), 1.0, 0.01), "sample_rate must be finite"),
    ((1, 1e39, 1.0, 0.01), "sample_rate must be finite"),
])
def test_from_tau_errors(args, message):
    with pytest.raises(ValueError) as info:
        vtl.OasisDeconvolution.from_tau(*args)
    assert str(info.value) == message


def test_from_tau():
    d = vtl.OasisDeconvolution.from_tau(8, 30.0, 1.0, 0.02)
    assert isinstance(d, vtl.OasisDeconvolution) and d.channels == 8
    assert d.gamma == expf(f32(-1.0) / f32(30.0)) and abs(d.gamma - 0.967) < 1e-3
    assert d.lambda_ == f32(0.02)


def test_update_argument_errors():
    d = vtl.OasisDeconvolution(4, 0.9, 0.1)
    ok = np.zeros(4, dtype=f32)
    with pytest.raises(ValueError) as info:
        d.update(np.zeros(3, dtype=f32), ok)
    assert str(info.value) == "Expected 4 channels, got fluorescence=3, baseline=4"
    with pytest.raises(ValueError) as info:
        d.update(ok, np.zeros(5, dtype=f32))
    assert str(info.value) == "Expected 4 channels, got fluorescence=4, baseline=5"
    with pytest.raises(TypeError, match="argument 'fluorescence'"):
        d.update(np.zeros(4), ok)
    with pytest.raises(TypeError, match="argument 'baseline'"):
        d.update(np.zeros(8, dtype=f32)[::2], [0.0] * 4)   # types first, then the layout
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        d.update(np.zeros(8, dtype=f32)[::2], ok)
    assert d.sample_count == 0


def test_largest_configuration_runs_on_a_small_stack():
    def work():
        d = vtl.OasisDeconvolution(64, 0.95, 0.01)
        t = vtl.OasisDeconvolution.from_tau(64, 30.0, 1.0, 0.01)
        f = np.linspace(1.0, 300.0, 64, dtype=f32)
        for k in range(300):
            c, s = d.update(f * (k + 1), np.zeros(64, dtype=f32))
            t.update(f, f)
        d.set_lambda(0.5)
        d.reset()
        return c.shape, s.shape, d.sample_count, t.sample_count

    assert run_on_small_stack(work) == ((64,), (64,), 0, 300)
