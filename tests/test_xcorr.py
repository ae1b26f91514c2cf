"""xcorr, autocorr, find_peak, index_to_lag, lag_to_index."""
import numpy as np
import pytest
import scipy.signal

import vantelis as vtl

NORMALIZATION_MESSAGE = "Unknown normalization '{}'. Use: 'none', 'biased', 'unbiased', or 'coeff'"


def _reference(x, y, normalization):
    """r(l) = sum_t x[t] y[t + l] over lags -(len(x) - 1) ... len(y) - 1, in float64."""
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    r = scipy.signal.correlate(y64, x64, mode="full", method="direct")
    lags = scipy.signal.correlation_lags(len(y), len(x))
    n, m = len(x), len(y)
    if normalization == "biased":
        r = r / max(n, m)
    elif normalization == "unbiased":
        r = r / (np.minimum(n, m - lags) - np.maximum(0, -lags))
    elif normalization == "coeff":
        r = r / np.sqrt((x64 ** 2).sum() * (y64 ** 2).sum())
    return r, lags


def _noise(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


@pytest.mark.parametrize("normalization", ["none", "biased", "unbiased", "coeff"])
@pytest.mark.parametrize("n, m", [(50, 50), (30, 70), (70, 30), (1, 9), (9, 1), (1, 1), (2, 5)])
def test_xcorr_matches_scipy(normalization, n, m):
    x, y = _noise(n, n), _noise(m, m + 100)
    got = vtl.xcorr(x, y, normalization)
    expected, lags = _reference(x, y, normalization)
    assert got.dtype == np.float32 and got.shape == (n + m - 1,)
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5 * np.abs(expected).max())
    # index k stands for the lag k - (n - 1)
    assert [vtl.index_to_lag(k, n) for k in range(n + m - 1)] == lags.tolist()
    assert [vtl.lag_to_index(int(lag), n) for lag in lags] == list(range(n + m - 1))


def test_xcorr_matches_numpy_correlate_for_equal_lengths():
    x, y = _noise(64, 1), _noise(64, 2)
    np.testing.assert_allclose(vtl.xcorr(x, y), np.correlate(y.astype(np.float64), x, "full"), rtol=1e-4, atol=1e-4)


def test_delay_is_a_positive_lag():
    x = np.array([0, 0, 1, 2, 1, 0, 0, 0], dtype=np.float32)
    y = np.array([0, 0, 0, 0, 1, 2, 1, 0], dtype=np.float32)
    r = vtl.xcorr(x, y)
    assert r.shape == (15,)
    assert vtl.find_peak(r) == (9, 6.0)
    assert vtl.index_to_lag(9, 8) == 2

    # a delay of 37 samples recovered from unequal lengths, with the length of x as m
    signal = _noise(400, 5)
    delayed = np.concatenate([np.zeros(37, dtype=np.float32), signal])[:300]
    index, _ = vtl.find_peak(vtl.xcorr(signal, delayed, "coeff"))
    assert vtl.index_to_lag(index, len(signal)) == 37


def test_unequal_lengths_have_no_structural_zeros():
    x = np.array([1, 2], dtype=np.float32)
    y = np.array([1, 10, 100, 1000, 10000], dtype=np.float32)
    assert vtl.xcorr(x, y).tolist() == [2, 21, 210, 2100, 21000, 10000]
    assert vtl.xcorr(y, x).tolist() == [10000, 21000, 2100, 210, 21, 2]
    for normalization in ("none", "biased", "unbiased", "coeff"):
        assert (vtl.xcorr(x, y, normalization) != 0).all()


@pytest.mark.parametrize("normalization", ["none", "biased", "unbiased", "coeff"])
def test_autocorr_matches_and_is_symmetric(normalization):
    x = _noise(120, 9)
    got = vtl.autocorr(x, normalization)
    expected, _ = _reference(x, x, normalization)
    assert got.dtype == np.float32 and got.shape == (239,)
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5 * np.abs(expected).max())
    np.testing.assert_array_equal(got, got[::-1])
    if normalization == "coeff":
        assert got[119] == 1.0
        assert vtl.xcorr(x, x, "coeff")[119] == 1.0


def test_coefficient_of_silence_and_of_loud_signals():
    zeros = np.zeros(16, dtype=np.float32)
    assert (vtl.autocorr(zeros, "coeff") == 0).all()
    assert (vtl.xcorr(zeros, _noise(16, 3), "coeff") == 0).all()
    # energies of 5e19 each: their single-precision product would overflow to inf
    loud = _noise(200, 4) * np.float32(5e8)
    r = vtl.xcorr(loud, loud, "coeff")
    assert np.isfinite(r).all() and r[199] == pytest.approx(1.0, abs=1e-6)
    expected, _ = _reference(loud, loud[::-1].copy(), "coeff")
    np.testing.assert_allclose(vtl.xcorr(loud, loud[::-1].copy(), "coeff"), expected, atol=1e-5)


def _coefficients64(x, y):
    """r(l) / sqrt(sum x^2 * sum y^2) over lags -(len(x) - 1) ... len(y) - 1, in float64."""
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    return np.correlate(y64, x64, "full") / np.sqrt(np.dot(x64, x64) * np.dot(y64, y64))


# A coefficient has no units: 1e-6 is a microvolt rhythm in volts, 1e-12 a MEG trace in tesla.
@pytest.mark.parametrize("x_scale, y_scale", [
    (1e-17, 1e-17), (1e-12, 1e-12), (1e-6, 1e-6), (1.0, 1.0), (1e6, 1e6), (1e17, 1e17),
    (1e-17, 1e17), (1e17, 1e-17), (1e-12, 1.0), (1.0, 1e-6), (1e-6, 1e6),
])
def test_coefficients_do_not_depend_on_the_scale(x_scale, y_scale):
    x = (_noise(50, 11) * x_scale).astype(np.float32)
    y = (_noise(70, 12) * y_scale).astype(np.float32)
    np.testing.assert_allclose(vtl.xcorr(x, y, "coeff"), _coefficients64(x, y), rtol=2e-6, atol=2e-6)
    auto = vtl.autocorr(x, "coeff")
    np.testing.assert_allclose(auto, _coefficients64(x, x), rtol=2e-6, atol=2e-6)
    assert auto[49] == 1.0


def _bounded(n, seed):
    """Magnitudes 0.5 ... 2 with random signs: every square and product of two samples stays a normal
    float32 after scaling by up to 2^100, so scaling by a power of two is exact all the way through."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(0.5, 2.0, n) * rng.choice([-1.0, 1.0], n)).astype(np.float32)


# 600 and 700 samples also take the wide-register path where one exists.
@pytest.mark.parametrize("n, m", [(37, 53), (600, 700)])
def test_power_of_two_scaling_keeps_every_bit(n, m):
    x, y = _bounded(n, 1), _bounded(m, 2)
    xy, auto = vtl.xcorr(x, y, "coeff"), vtl.autocorr(x, "coeff")
    for kx, ky in [(-50, 0), (50, 0), (0, -50), (0, 50), (-50, -50), (50, 50), (-50, 50), (-23, 31)]:
        got = vtl.xcorr(np.ldexp(x, kx), np.ldexp(y, ky), "coeff")
        np.testing.assert_array_equal(got.view(np.uint32), xy.view(np.uint32), err_msg=f"2^{kx}, 2^{ky}")
    for k in (-50, -31, 31, 50):
        got = vtl.autocorr(np.ldexp(x, k), "coeff")
        np.testing.assert_array_equal(got.view(np.uint32), auto.view(np.uint32), err_msg=f"2^{k}")


def _signs(n, seed):
    return np.random.default_rng(seed).choice([-1.0, 1.0], n).astype(np.float32)


@pytest.mark.parametrize("x", [
    np.zeros(16, dtype=np.float32),
    _signs(16, 5) * np.float32(1e-30),  # 1e-60 flushes to 0 in float32, so the energy is exactly 0
    np.where(np.arange(16) == 5, np.float32(np.nan), _noise(16, 6)).astype(np.float32),
], ids=["zeros", "squares-underflow", "nan"])
def test_coefficients_without_an_energy_keep_the_raw_sums(x):
    y = _noise(21, 7)
    for a, b in ((x, y), (y, x)):
        np.testing.assert_array_equal(vtl.xcorr(a, b, "coeff"), vtl.xcorr(a, b, "none"))
    np.testing.assert_array_equal(vtl.autocorr(x, "coeff"), vtl.autocorr(x, "none"))


def test_any_positive_energy_is_divided_by():
    # 1e-30 squared is 0 in float32 (the case above); 1e-22 squared is subnormal but not 0
    tiny, small = np.float32(1e-30), np.float32(1e-22)
    assert tiny * tiny == 0 and small * small > 0
    quiet = _signs(16, 5) * np.float32(1e-22)
    auto = vtl.autocorr(quiet, "coeff")
    assert auto[15] == 1.0
    np.testing.assert_allclose(auto, _coefficients64(quiet, quiet), rtol=2e-6, atol=2e-6)


def test_empty_inputs_give_empty_results():
    empty = np.zeros(0, dtype=np.float32)
    for result in (vtl.xcorr(empty, empty), vtl.xcorr(empty, _noise(5, 1)), vtl.xcorr(_noise(5, 1), empty),
                   vtl.autocorr(empty), vtl.autocorr(empty, "coeff")):
        assert result.dtype == np.float32 and result.shape == (0,)


@pytest.mark.parametrize("name, same_as", [("COEFF", "coeff"), ("Coefficient", "coeff"), ("Biased", "biased"),
                                           ("UNBIASED", "unbiased"), ("None", "none")])
def test_normalization_names(name, same_as):
    x, y = _noise(20, 1), _noise(25, 2)
    np.testing.assert_array_equal(vtl.xcorr(x, y, name), vtl.xcorr(x, y, same_as))
    np.testing.assert_array_equal(vtl.autocorr(x, normalization=name), vtl.autocorr(x, same_as))


@pytest.mark.parametrize("name", ["Normal", "coef", " none", "", "biased\0"])
def test_unknown_normalization_is_quoted_as_given(name):
    x = _noise(4, 1)
    for call in (lambda: vtl.xcorr(x, x, name), lambda: vtl.autocorr(x, name)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == NORMALIZATION_MESSAGE.format(name)


def test_argument_checks():
    x = _noise(8, 1)
    with pytest.raises(TypeError, match="argument 'x'"):
        vtl.xcorr(x.astype(np.float64), x)
    with pytest.raises(TypeError, match="argument 'y'"):
        vtl.xcorr(x, [1.0, 2.0])
    for bad in (1, None):
        with pytest.raises(TypeError, match="argument 'normalization'"):
            vtl.xcorr(x, x, bad)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.xcorr(x, _noise(16, 2)[::2])
    with pytest.raises(TypeError, match="argument 'x'"):
        vtl.autocorr(np.zeros((2, 2), dtype=np.float32))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.autocorr(_noise(16, 2)[::2])
    # the arrays are checked before the name is parsed
    with pytest.raises(TypeError, match="not contiguous"):
        vtl.xcorr(x, _noise(16, 2)[::2], "Normal")


@pytest.mark.parametrize("values", [
    [1, 3, 3, 2], [np.nan, 2, 1], [np.nan, np.nan], [-np.inf, -np.inf], [np.inf, 5], [-4.5], [np.nan, 1, np.nan],
])
def test_find_peak_matches_nanargmax(values):
    a = np.array(values, dtype=np.float32)
    index, value = vtl.find_peak(a)
    assert isinstance(index, int) and isinstance(value, float)
    if np.isnan(a).all() or (a == -np.inf).all():
        assert (index, value) == (0, -np.inf)
    else:
        assert index == np.nanargmax(a)
        assert value == a[index]


def test_find_peak_checks():
    with pytest.raises(ValueError, match="^Correlation array is empty$"):
        vtl.find_peak(np.zeros(0, dtype=np.float32))
    with pytest.raises(TypeError, match="argument 'correlation'"):
        vtl.find_peak(np.zeros(4))
    with pytest.raises(TypeError, match="not contiguous"):
        vtl.find_peak(np.zeros(8, dtype=np.float32)[::2])


def test_lag_conversions():
    assert vtl.index_to_lag(0, 10) == -9
    assert vtl.lag_to_index(-2, 8) == 5
    assert vtl.index_to_lag(5, 8) == -2
    big = 2 ** 40
    assert vtl.index_to_lag(big, 1) == big  # no 32-bit wrap
    assert vtl.lag_to_index(big, 1) == big
    assert vtl.lag_to_index(2 ** 63 - 1, 1) == 2 ** 63 - 1
    for lag, m in [(-8, 8), (-1, 1), (0, 0), (-(2 ** 63), 5)]:
        with pytest.raises(ValueError):
            vtl.lag_to_index(lag, m)
    with pytest.raises(OverflowError):
        vtl.lag_to_index(2 ** 63, 1)
    with pytest.raises(OverflowError):
        vtl.index_to_lag(-1, 4)
    with pytest.raises(OverflowError):
        vtl.index_to_lag(3, -4)


def test_function_metadata():
    assert vtl.xcorr.__text_signature__ == '(x, y, normalization="none")'
    assert vtl.xcorr.__module__ == "vantelis"
    assert vtl.xcorr.__self__ is vtl
    assert vtl.autocorr.__text_signature__ == '(x, normalization="none")'
    assert vtl.find_peak.__text_signature__ == "(correlation)"
    assert vtl.index_to_lag.__text_signature__ == "(index, m)"
    assert vtl.lag_to_index.__text_signature__ == "(lag, m)"
    assert vtl.xcorr(x=np.ones(2, dtype=np.float32), y=np.ones(2, dtype=np.float32), normalization="none").shape == (3,)
