import warnings

import numpy as np
import pytest

import vantelis as vtl


def feed(cov, rows):
    for row in rows:
        cov.update(np.asarray(row, dtype=np.float64))


def test_new_object_is_empty():
    cov = vtl.OnlineCov(4)
    assert cov.count == 0 and cov.channels == 4
    assert np.array_equal(cov.mean, np.zeros(4))
    assert np.array_equal(cov.covariance, np.zeros((4, 4)))
    assert np.array_equal(cov.correlation, np.zeros((4, 4)))
    assert cov.get(0, 0) == 0.0
    assert repr(cov) == "OnlineCov(channels=4, count=0)"


def test_one_sample_sets_the_mean_only():
    cov = vtl.OnlineCov(8)
    sample = np.arange(8, dtype=np.float64) * 1.5
    cov.update(sample)
    assert np.array_equal(cov.mean, sample)
    assert not cov.covariance.any() and not cov.correlation.any()


def test_worked_examples():
    cov = vtl.OnlineCov(4)
    feed(cov, [(1, 2, 3, 4), (2, 4, 6, 8), (3, 6, 9, 12)])
    assert np.array_equal(cov.mean, [2, 4, 6, 8])
    k = np.arange(1, 5, dtype=np.float64)
    assert np.array_equal(cov.covariance, np.outer(k, k))
    assert cov.get(1, 3) == 8.0
    assert np.array_equal(cov.correlation, np.ones((4, 4)))

    flat = vtl.OnlineCov(4)
    feed(flat, [(1, 5, 3, 0), (2, 5, 1, 0), (4, 5, 2, 0)])
    r = flat.correlation
    assert not r[[1, 3], :].any() and not r[:, [1, 3]].any()
    assert np.array_equal(np.diag(r), [1.0, 0.0, 1.0, 0.0])
    assert r[0, 2] == -0.3273268353539886
    assert flat.covariance[0, 0] == 2.333333333333333
    assert repr(flat) == "OnlineCov(channels=4, count=3)"


@pytest.mark.parametrize("channels", [4, 8, 16, 32, 64])
def test_matches_numpy_cov_and_corrcoef(channels):
    rng = np.random.default_rng(channels)
    mixing = rng.standard_normal((channels, channels))
    data = rng.standard_normal((400, channels)) @ mixing + 10.0
    cov = vtl.OnlineCov(channels)
    feed(cov, data)
    assert cov.count == 400
    np.testing.assert_allclose(cov.mean, data.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(cov.covariance, np.cov(data, rowvar=False), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(cov.correlation, np.corrcoef(data, rowvar=False), rtol=1e-10, atol=1e-12)
    c = np.cov(data, rowvar=False)
    assert cov.get(channels - 1, 0) == pytest.approx(c[-1, 0], rel=1e-10)
    result = cov.covariance
    assert result.dtype == np.float64 and result.flags.c_contiguous and result.shape == (channels, channels)


def test_reset_keeps_the_channel_count():
    cov = vtl.OnlineCov(16)
    feed(cov, np.ones((5, 16)))
    cov.reset()
    assert cov.count == 0 and cov.channels == 16
    assert not cov.mean.any()
    assert repr(cov) == "OnlineCov(channels=16, count=0)"


@pytest.mark.parametrize("channels", [1, 2, 12, 0, 128])
def test_unsupported_channel_counts(channels):
    with pytest.raises(ValueError, match=r"^channels must be 4, 8, 16, 32, or 64$"):
        vtl.OnlineCov(channels)


def test_argument_errors_leave_the_state_unchanged():
    with pytest.raises(OverflowError):
        vtl.OnlineCov(-4)
    with pytest.raises(TypeError):
        vtl.OnlineCov(4.0)
    cov = vtl.OnlineCov(4)
    feed(cov, [(1, 2, 3, 4)])
    with pytest.raises(ValueError, match=r"^Expected 4 channels, got 3$"):
        cov.update(np.ones(3))
    with pytest.raises(TypeError, match="argument 'sample'"):
        cov.update(np.ones(4, dtype=np.float32))
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        cov.update(np.ones(8)[::2])
    assert cov.count == 1


def test_get_checks_indices_only_with_two_samples():
    cov = vtl.OnlineCov(4)
    feed(cov, [(1, 2, 3, 4)])
    assert cov.get(0, 4) == 0.0 and cov.get(99, 99) == 0.0
    feed(cov, [(2, 2, 3, 4)])
    for i, j in [(0, 4), (4, 0)]:
        with pytest.raises(ValueError, match=r"^index out of bounds: the len is 4 but the index is 4$"):
            cov.get(i, j)
    with pytest.raises(OverflowError):
        cov.get(-1, 0)
    assert cov.get(0, 0) == 0.5


def test_non_finite_values_propagate():
    cov = vtl.OnlineCov(4)
    feed(cov, [(1, 2, 3, 4), (np.nan, 2, 3, 4), (1, 2, 3, 5)])
    assert np.isnan(cov.mean[0]) and np.isnan(cov.covariance[0, 3])
    assert cov.covariance[3, 3] == pytest.approx(1 / 3)
    assert not cov.correlation[0].any()  # a NaN deviation fails the > 0 test


def correlated_rows(n):
    """Four channels; channel 1 follows channel 0 with a correlation of 0.99."""
    rng = np.random.default_rng(n)
    data = rng.standard_normal((n, 4))
    data[:, 1] = data[:, 0] + 0.1 * data[:, 1]
    return data


def with_value(data, row, channel, value):
    data = data.copy()
    data[row, channel] = value
    return data


@pytest.mark.parametrize("data", [
    correlated_rows(50),
    correlated_rows(1),  # one sample: no correlation is defined
    with_value(correlated_rows(50), slice(None), 3, 2.5),  # a flat channel
    with_value(correlated_rows(50), 20, 1, np.nan),  # channel 1 loses its 0.99 with channel 0
    with_value(correlated_rows(50), 7, 0, np.inf),
    with_value(correlated_rows(50), 7, 2, -np.inf),
], ids=["ordinary", "one sample", "flat", "nan", "inf", "-inf"])
def test_correlation_is_numpys_with_zeros_where_numpy_has_nan(data):
    cov = vtl.OnlineCov(4)
    feed(cov, data)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        # NumPy 1.x squeezes the result of a single row to one value, so that case is spelt out.
        expected = np.corrcoef(data, rowvar=False) if len(data) > 1 else np.full((4, 4), np.nan)
    r = cov.correlation
    finite = np.isfinite(expected)
    np.testing.assert_allclose(r[finite], expected[finite], rtol=0, atol=1e-12)
    assert not r[~finite].any()


@pytest.mark.parametrize("scale", [1e-150, 1e-60, 1e-16, 1e16, 1e60, 1e150])
def test_correlation_does_not_depend_on_the_units(rng, scale):
    # A bound of 1e-10 on each deviation once zeroed every correlation of data in small units;
    # only a constant channel (deviation exactly 0) gets an all-zero row and column now.
    data = rng.standard_normal((300, 4)) @ rng.standard_normal((4, 4))
    data[:, 2] = 0.3
    plain, scaled = vtl.OnlineCov(4), vtl.OnlineCov(4)
    feed(plain, data)
    feed(scaled, data * scale)
    np.testing.assert_allclose(scaled.correlation, plain.correlation, rtol=0, atol=1e-12)
    assert not scaled.correlation[2].any() and not scaled.correlation[:, 2].any()
    assert np.abs(np.diag(scaled.correlation)[[0, 1, 3]] - 1.0).max() < 1e-15


def test_correlation_keeps_its_bits_under_a_power_of_two_change_of_units(rng):
    data = rng.standard_normal((100, 8))
    plain, scaled = vtl.OnlineCov(8), vtl.OnlineCov(8)
    feed(plain, data)
    feed(scaled, data * 2.0**-500)
    assert np.array_equal(scaled.correlation, plain.correlation)


@pytest.mark.parametrize("scale", [2.0**-520, 1e-157, 2.0**-530])
def test_correlation_of_a_subnormal_covariance_is_its_exact_quotient(rng, scale):
    # Deviations near 1e-157 give co-moments among the subnormals. The correlation must still be
    # the covariance's own quotient c_ij / sqrt(c_ii c_jj), to rounding: the reference divides the
    # returned covariance after an exact rescale into the normal range. A product of the two
    # standard deviations formed among the subnormals would be off by up to 1e-11 and more.
    data = rng.standard_normal((300, 4)) @ rng.standard_normal((4, 4))
    cov = vtl.OnlineCov(4)
    feed(cov, data * scale)
    c = np.ldexp(cov.covariance, 1000)
    sd = np.sqrt(np.diag(c))
    np.testing.assert_allclose(cov.correlation, c / np.outer(sd, sd), rtol=0, atol=1e-15)
