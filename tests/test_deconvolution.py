"""Online OASIS deconvolution of calcium fluorescence."""
import ctypes
import ctypes.util

import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack

f32 = np.float32

# The platform's single-precision power and exponential, as the module uses them (NumPy's own
# float32 routines differ from them in the last place).
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.restype = _libm.expf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.expf.argtypes = [ctypes.c_float]


def powf(x, y):
    return f32(_libm.powf(x, y))


def expf(x):
    return f32(_libm.expf(x))


def text(x):
    return np.format_float_positional(f32(x))


class OasisRecipe:
    """The pool stack of one channel, written from its description with float32 scalars: a new
    pool per sample, a backward pass of merges, the two oldest pools merged when 256 are held, and
    the newest pool's level decayed to the current sample reported as the calcium."""

    def __init__(self, gamma, lam):
        self.g = f32(gamma)
        self.set_lambda(lam)
        self.pools = []  # [value, weight, length]
        self.prev = f32(0.0)

    def set_lambda(self, lam):
        self.threshold = f32(f32(lam) * (f32(1.0) - self.g))

    def _merge(self, k):
        (av, aw, al), (bv, bw, bl) = self.pools[k - 1], self.pools[k]
        h = f32(bw * powf(self.g, f32(al)))
        self.pools[k - 1] = [f32(f32(f32(av * aw) + f32(bv * h)) / f32(aw + h)), f32(aw + h), al + bl]
        del self.pools[k]

    def update(self, fluorescence, baseline):
        d = f32(f32(fluorescence) - f32(baseline))
        if len(self.pools) == 256:
            self._merge(1)
        self.pools.append([d if d > 0 else f32(0.0), f32(1.0), 1])
        for i in range(len(self.pools) - 1, 0, -1):
            if self.pools[i][0] < f32(self.g * self.pools[i - 1][0]) + self.threshold:
                self._merge(i)
        value, _, length = self.pools[-1]
        calcium = f32(value * powf(self.g, f32(length - 1)))
        rise = f32(calcium - f32(self.g * self.prev))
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
    d = vtl.OasisDeconvolution(1, 0.5, 1.0)
    calcium, spike = feed(d, [2.0, 1.0, 3.0])
    # 1 merges into the first pool, level (2 + 0.5) / 1.5 = 5/3 spanning two samples: calcium 5/6
    # now, no spike; 3 stays a pool of its own: spike 3 - 0.5 * 5/6.
    assert calcium.tolist() == [2.0, f32(f32(f32(2.5) / f32(1.5)) * f32(0.5)), 3.0]
    assert spike.tolist() == [2.0, 0.0, f32(3.0 - f32(0.5) * calcium[1])]
    assert d.sample_count == 3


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
    n = 900
    f = rng.standard_normal(n).astype(f32) * 0.3 + 1.0
    f[rng.integers(0, n, 40)] += 4.0
    f[100:400] = np.arange(300, dtype=f32) * 5.0 + 10.0   # rises at every sample: fills the stack
    f[450] = np.nan
    f[500:520] = -2.0
    b = np.full(n, 0.5, dtype=f32)
    b[600] = np.nan

    d = vtl.OasisDeconvolution(1, gamma, lam)
    ref = OasisRecipe(gamma, lam)
    for t in range(n):
        if t == 700:
            d.set_lambda(lam * 4.0)
            ref.set_lambda(lam * 4.0)
        c, s = d.update(f[t:t + 1], b[t:t + 1])
        rc, rs = ref.update(f[t], b[t])
        assert (c[0], s[0]) == (rc, rs), t
    assert d.sample_count == n


def test_pure_decay_has_no_spikes_after_its_start():
    gamma = 0.95
    trace = (gamma ** np.arange(300)).astype(f32) * 3.0
    calcium, spike = feed(vtl.OasisDeconvolution(1, gamma, 0.01), trace)
    assert spike[0] == 3.0
    assert spike[1:].max() < 1e-6
    assert np.all(np.diff(calcium) <= 0) and np.all(calcium >= 0)


def test_recovers_spikes_of_a_noiseless_trace():
    gamma = 0.9
    rng = np.random.default_rng(1)
    n = 1000
    truth = np.zeros(n)
    times = np.cumsum(rng.integers(15, 60, 25)) + 5
    times = times[times < n]
    truth[times] = 1.0
    trace = ar1_trace(truth, gamma)
    _, spike = feed(vtl.OasisDeconvolution(1, gamma, 0.01), trace)
    assert np.array_equal(np.flatnonzero(spike > 1e-3), times)
    assert np.allclose(spike[times], 1.0, atol=0.1)

    oasis = pytest.importorskip("oasis.oasis_methods")
    _, offline = oasis.oasisAR1(trace, gamma, lam=0.01)
    assert np.array_equal(np.flatnonzero(offline > 1e-3), times)
    assert np.abs(spike - offline).max() < 0.1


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
    ((1, 0.95, -1.0), "lambda must be positive, got -1"),
    ((1, 0.95, float("-inf")), "lambda must be positive, got -inf"),
])
def test_constructor_errors(args, message):
    with pytest.raises(ValueError) as info:
        vtl.OasisDeconvolution(*args)
    assert str(info.value) == message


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
