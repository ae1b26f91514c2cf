import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack


def feed(sp, values):
    for v in values:
        sp.update(np.full(sp.channels, v, dtype=np.float64))


def test_new_estimator():
    sp = vtl.StreamingPercentile(4, 0.08)
    assert sp.count == 0 and not sp.is_initialized
    assert sp.percentile() is None and sp.min() is None and sp.max() is None
    assert sp.target == 0.08 and sp.channels == 4
    assert repr(sp) == "StreamingPercentile(channels=4, percentile=0.08, count=0, initialized=false)"


def test_worked_median_example():
    sp = vtl.StreamingPercentile(1, 0.5)
    feed(sp, [5, 1, 4, 2])
    assert sp.count == 4 and sp.percentile() is None and not sp.is_initialized
    feed(sp, [3])
    assert sp.is_initialized
    assert sp.percentile().tolist() == [3.0]
    assert sp.min().tolist() == [1.0] and sp.max().tolist() == [5.0]
    feed(sp, [6, 7, 8, 9, 10])
    assert sp.percentile().tolist() == [5.0]
    assert sp.min().tolist() == [1.0] and sp.max().tolist() == [10.0]
    assert repr(sp) == "StreamingPercentile(channels=1, percentile=0.5, count=10, initialized=true)"
    out = sp.percentile()
    assert out.dtype == np.float64 and out.shape == (1,)


@pytest.mark.parametrize("p, expected", [(0.5, 50.0), (0.9, 90.0)])
def test_ascending_ramp(p, expected):
    sp = vtl.StreamingPercentile(8, p)
    feed(sp, range(1, 101))
    assert sp.percentile().tolist() == [expected] * 8


@pytest.mark.parametrize("channels, p", [(1, 0.5), (4, 0.08), (16, 0.9), (64, 0.25)])
def test_tracks_numpy_quantile_with_exact_extremes(channels, p):
    rng = np.random.default_rng(channels)
    scale = np.arange(1, channels + 1, dtype=np.float64)
    data = rng.standard_normal((5000, channels)) * scale + scale
    sp = vtl.StreamingPercentile(channels, p)
    for row in data:
        sp.update(row)
    assert sp.count == 5000
    assert np.array_equal(sp.min(), data.min(axis=0))
    assert np.array_equal(sp.max(), data.max(axis=0))
    # Each channel against its own quantile, with a tolerance in its own units (one tenth of its
    # deviation would be a clear fault; P² stays within a few hundredths here).
    err = np.abs(sp.percentile() - np.quantile(data, p, axis=0)) / scale
    assert err.max() < 0.06


def test_median_constructor_and_reset():
    sp = vtl.StreamingPercentile.median(8)
    assert sp.target == 0.5 and isinstance(sp, vtl.StreamingPercentile)
    assert repr(sp) == "StreamingPercentile(channels=8, percentile=0.5, count=0, initialized=false)"
    feed(sp, range(12))
    sp.reset()
    assert sp.count == 0 and not sp.is_initialized and sp.percentile() is None
    assert sp.target == 0.5 and sp.channels == 8
    with pytest.raises(ValueError, match=r"^channels must be 1, 4, 8, 16, 32, or 64, got 2$"):
        vtl.StreamingPercentile.median(2)


@pytest.mark.parametrize("channels, p, message", [
    (4, 0.0, "percentile must be in (0.0, 1.0) exclusive"),
    (4, 1.0, "percentile must be in (0.0, 1.0) exclusive"),
    (4, float("nan"), "percentile must be in (0.0, 1.0) exclusive"),
    (3, 1.5, "percentile must be in (0.0, 1.0) exclusive"),
    (3, 0.5, "channels must be 1, 4, 8, 16, 32, or 64, got 3"),
])
def test_constructor_errors(channels, p, message):
    with pytest.raises(ValueError) as info:
        vtl.StreamingPercentile(channels, p)
    assert str(info.value) == message


def test_argument_errors_leave_the_state_unchanged():
    with pytest.raises(OverflowError):
        vtl.StreamingPercentile(-1, 0.5)
    with pytest.raises(TypeError, match="argument 'percentile'"):
        vtl.StreamingPercentile(4, "half")
    sp = vtl.StreamingPercentile(4, 0.5)
    with pytest.raises(ValueError, match=r"^Sample has 3 elements, expected 4$"):
        sp.update(np.ones(3))
    with pytest.raises(TypeError):
        sp.update(np.ones(4, dtype=np.float32))
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        sp.update(np.ones(8)[::2])
    one = vtl.StreamingPercentile(1, 0.5)
    with pytest.raises(TypeError, match="argument 'sample'"):
        one.update(1.0)
    assert sp.count == 0 and one.count == 0


def test_nan_in_the_first_samples_does_not_break_the_order():
    sp = vtl.StreamingPercentile(1, 0.5)
    feed(sp, [3.0, np.nan, 1.0, 2.0, 4.0])
    assert sp.min().tolist() == [1.0]
    assert sp.percentile().tolist() == [3.0]
    assert np.isnan(sp.max()[0])


def p_squared(values, p):
    """The marker arithmetic in Python floats (IEEE doubles, no FMA): the bit-exact reference."""
    inc = [0.0, p * 0.5, p, (p + 1.0) * 0.5, 1.0]
    buf = []
    q = n = nd = None
    for x in values:
        if len(buf) < 5:
            buf.append(x)
            if len(buf) == 5:
                q = sorted(buf); n = [0, 1, 2, 3, 4]; nd = [0.0, 2 * p, 4 * p, 2 * p + 2, 4.0]
            continue
        if x < q[1]: k = 0
        elif x < q[2]: k = 1
        elif x < q[3]: k = 2
        else: k = 3
        if x < q[0]: q[0] = x
        if x > q[4]: q[4] = x
        for i in range(k + 1, 5): n[i] += 1
        for i in range(5): nd[i] += inc[i]
        for i in (1, 2, 3):
            d = nd[i] - float(n[i])
            if (d >= 1 and n[i + 1] > n[i] + 1) or (d <= -1 and n[i - 1] + 1 < n[i]):
                s = 1.0 if d >= 0 else -1.0
                a = ((float(n[i + 1]) - n[i]) - s) * (q[i] - q[i - 1]) / (float(n[i]) - n[i - 1])
                b = ((float(n[i]) - n[i - 1]) + s) * (q[i + 1] - q[i]) / (float(n[i + 1]) - n[i])
                qp = q[i] + (s / (float(n[i + 1]) - n[i - 1])) * (a + b)
                if q[i - 1] < qp < q[i + 1]:
                    q[i] = qp
                else:
                    j = i + int(s)
                    q[i] = q[i] + ((q[j] - q[i]) * s) / (float(n[j]) - n[i])
                n[i] += int(s)
    return q


def streams(rng, n, channels):
    """Gaussian noise, heavy ties (which drive the linear step), a drifting walk (which moves markers
    downward as well as up), a falling ramp, and noise with NaN and infinities, in turn by channel."""
    kinds = [
        lambda: rng.standard_normal(n),
        lambda: rng.integers(0, 5, n).astype(np.float64),
        lambda: np.cumsum(rng.standard_normal(n)) * 1e3,
        lambda: -np.arange(n, dtype=np.float64),
        lambda: np.where(rng.random(n) < 0.02, rng.choice([np.nan, np.inf, -np.inf], n), rng.standard_normal(n)),
    ]
    return np.stack([kinds[c % len(kinds)]() for c in range(channels)], axis=1)


def same_bits(a, b):
    return np.array_equal(np.asarray(a, np.float64).view(np.uint64), np.asarray(b, np.float64).view(np.uint64))


@pytest.mark.parametrize("channels, p", [(1, 0.5), (4, 0.01), (4, 0.99), (16, 0.08), (64, 0.9)])
def test_markers_follow_the_p_squared_arithmetic_to_the_bit(channels, p):
    rng = np.random.default_rng(int(p * 1000) + channels)
    data = streams(rng, 700, channels)
    sp = vtl.StreamingPercentile(channels, p)
    for row in data:
        sp.update(row)
    reference = np.array([p_squared(data[:, c].tolist(), p) for c in range(channels)])
    assert same_bits(sp.min(), reference[:, 0])
    assert same_bits(sp.percentile(), reference[:, 2])
    assert same_bits(sp.max(), reference[:, 4])


def test_largest_estimator_runs_on_a_small_stack():
    data = np.random.default_rng(9).standard_normal((50, 64))

    def run():
        sp = vtl.StreamingPercentile(64, 0.3)
        for row in data:
            sp.update(row)
        shapes = [sp.percentile().shape, sp.min().shape, sp.max().shape, repr(sp)]
        sp.reset()
        return shapes

    assert run_on_small_stack(run) == [(64,)] * 3 + [
        "StreamingPercentile(channels=64, percentile=0.3, count=50, initialized=true)"]
