"""OnlineStats: Welford's running mean and variance of a scalar stream."""
import math

import numpy as np
import pytest

import vantelis as vtl


def welford(values):
    """The update rule in Python floats (IEEE doubles, no FMA): the bit-exact reference."""
    count, mean, m2 = 0, 0.0, 0.0
    for x in values:
        count += 1
        delta = x - mean
        mean = mean + delta / count
        m2 = m2 + delta * (x - mean)
    variance = m2 / (count - 1) if count >= 2 else 0.0
    return count, mean, variance


def test_new_object_and_reset_state():
    s = vtl.OnlineStats()
    assert (s.count, s.mean, s.variance, s.std) == (0, 0.0, 0.0, 0.0)
    assert repr(s) == "OnlineStats(count=0, mean=0.0000, std=0.0000)"
    s.update_batch(np.array([3.0, -1.0, 8.0]))
    assert s.reset() is None
    assert (s.count, s.mean, s.variance, s.std) == (0, 0.0, 0.0, 0.0)
    assert repr(s) == "OnlineStats(count=0, mean=0.0000, std=0.0000)"


@pytest.mark.parametrize("values, mean, variance, text", [
    ([7.5], 7.5, 0.0, "OnlineStats(count=1, mean=7.5000, std=0.0000)"),
    ([1, 2, 3, 4, 5], 3.0, 2.5, "OnlineStats(count=5, mean=3.0000, std=1.5811)"),
    ([-1e-5, -2e-5], -1.5e-05, 5e-11, "OnlineStats(count=2, mean=-0.0000, std=0.0000)"),
])
def test_worked_examples(values, mean, variance, text):
    for by_batch in (False, True):
        s = vtl.OnlineStats()
        if by_batch:
            s.update_batch(np.array(values, dtype=np.float64))
        else:
            for v in values:
                s.update(v)
        assert s.mean == pytest.approx(mean, rel=1e-15, abs=0) and s.variance == pytest.approx(variance, rel=1e-12)
        assert s.std == math.sqrt(s.variance)
        assert repr(s) == text


def test_bit_exact_against_the_update_rule_and_close_to_numpy(rng):
    values = rng.normal(1e3, 5.0, size=5000)
    s = vtl.OnlineStats()
    s.update_batch(values[:1234])
    for v in values[1234:2000]:
        s.update(float(v))
    s.update_batch(values[2000:])
    count, mean, variance = welford(values.tolist())
    assert (s.count, s.mean, s.variance) == (count, mean, variance)
    assert s.mean == pytest.approx(np.mean(values), rel=1e-13)
    assert s.variance == pytest.approx(np.var(values, ddof=1), rel=1e-10)


def test_non_finite_values_enter_and_stay_until_reset():
    s = vtl.OnlineStats()
    s.update(float("nan"))
    assert math.isnan(s.mean) and (s.variance, s.std) == (0.0, 0.0)
    assert repr(s) == "OnlineStats(count=1, mean=NaN, std=0.0000)"
    s.update(1.0)
    assert math.isnan(s.variance) and math.isnan(s.std)
    t = vtl.OnlineStats()
    t.update(float("inf"))
    assert repr(t) == "OnlineStats(count=1, mean=inf, std=0.0000)"
    s.reset()
    s.update(2.0)
    assert s.mean == 2.0


def test_batch_edge_cases_leave_the_accumulator_unchanged():
    s = vtl.OnlineStats()
    s.update(1.0)
    assert s.update_batch(np.array([], dtype=np.float64)) is None
    for bad, error in [
        (np.arange(10.0)[::2], "The given array is not contiguous"),
        (np.zeros(3, np.float32), "argument 'values'"),
        (np.zeros((2, 2)), "argument 'values'"),
    ]:
        with pytest.raises(TypeError, match=error):
            s.update_batch(bad)
    assert (s.count, s.mean) == (1, 1.0)


def test_value_conversion_runs_under_the_exclusive_borrow():
    s = vtl.OnlineStats()

    class Sneaky:
        def __float__(self):
            s.update(1.0)  # re-enters the object whose update is converting this value
            return 2.0

    with pytest.raises(RuntimeError):
        s.update(Sneaky())
    with pytest.raises(TypeError, match="^argument 'value': "):
        s.update("1.0")
    assert s.count == 0
    s.update(np.float32(0.5))
    assert (s.count, s.mean) == (1, 0.5)


@pytest.mark.parametrize("n", [2, 10, 360, 10000])
@pytest.mark.parametrize("root, finite", [(1.3e154, True), (1.35e154, False)])
def test_std_holds_while_the_root_of_the_squared_deviations_fits_float64(n, root, finite):
    # The bound is sqrt(float64 max) = 1.34e154 on sqrt(sum((x - mean)^2)), whatever the count;
    # an offset far above the deviations (1e160) does not enter it.
    x = np.random.default_rng(n).standard_normal(n)
    x -= x.mean()
    x *= root / math.sqrt(np.sum(x * x))
    for offset in (0.0, 1e160):
        stats = vtl.OnlineStats()
        stats.update_batch(x + offset)
        assert math.isfinite(stats.std) == finite
        if finite:
            assert stats.std == pytest.approx(root / math.sqrt(n - 1), rel=1e-3)
