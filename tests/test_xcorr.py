"""xcorr, autocorr, find_peak, index_to_lag, lag_to_index."""
import os
import re
import subprocess
import sys
import textwrap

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


@pytest.mark.parametrize("n, m", [(8, 8), (5, 12), (12, 5)])
def test_order_is_the_reverse_of_scipy(n, m):
    x, y = _noise(n, 3), _noise(m, 4)
    r = vtl.xcorr(x, y)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    np.testing.assert_allclose(r, scipy.signal.correlate(x64, y64)[::-1], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(r, np.correlate(y64, x64, "full"), rtol=1e-5, atol=1e-5)
    lags = [vtl.index_to_lag(i, n) for i in range(n + m - 1)]
    np.testing.assert_array_equal(lags, -scipy.signal.correlation_lags(n, m)[::-1])
    # xcorr(y, x) is SciPy's order, with SciPy's lags.
    np.testing.assert_allclose(vtl.xcorr(y, x), scipy.signal.correlate(x64, y64), rtol=1e-5, atol=1e-5)


def _lag_readings(n, m, lag):
    """For x of length n and y of length m holding one pulse, y's `lag` samples after x's: the lag
    at xcorr's peak from index_to_lag, the value correlation_lags gives at that index, and the lag
    SciPy finds on its own correlation."""
    x, y = np.zeros(n, np.float32), np.zeros(m, np.float32)
    start = max(0, -lag)
    x[start] = y[start + lag] = 1.0
    index = int(np.argmax(vtl.xcorr(x, y)))
    scipy_lags = scipy.signal.correlation_lags(n, m)
    return (vtl.index_to_lag(index, n), int(scipy_lags[index]),
            int(scipy_lags[np.argmax(scipy.signal.correlate(x, y))]))


# Code ported from SciPy reads correlation_lags at xcorr's index: SciPy's lag with its sign flipped,
# and shifted by n - m where the lengths differ.
@pytest.mark.parametrize("n, m, lag", [(6, 4, 2), (4, 6, 2), (5, 5, -2), (5, 5, 3), (3, 8, -1), (8, 3, 0)])
def test_correlation_lags_read_at_xcorr_index(n, m, lag):
    assert _lag_readings(n, m, lag) == (lag, lag + n - m, -lag)


def test_docstring_figures_for_lags_read_from_correlation_lags():
    words = " ".join(vtl.xcorr.__doc__.split())
    found = re.search(r"lengths (\d+) and (\d+): (-?\d+) where y lags x by (-?\d+), which SciPy "
                      r"calls (-?\d+)", words)
    assert found, "the docstring gives no figures for lags read from correlation_lags"
    n, m, read, lag, scipy_lag = map(int, found.groups())
    assert _lag_readings(n, m, lag) == (lag, read, scipy_lag)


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


def _assert_coefficients(got, x, y):
    np.testing.assert_allclose(got, _coefficients64(x, y), rtol=2e-6, atol=2e-6)
    assert np.abs(got).max() <= 1.0


# A coefficient has no units: 1e-6 is a microvolt rhythm in volts, 1e-12 a MEG trace in tesla, and
# float32 holds samples from about 1e-38 to 3e38. Past about 1e19 the energy of a few hundred
# samples overflows float32, and below about 1e-19 their products fall among the subnormals.
@pytest.mark.parametrize("x_scale, y_scale", [
    (1e-37, 1e-37), (1e-30, 1e-30), (1e-23, 1e-23), (1e-20, 1e-20), (1e-17, 1e-17), (1e-12, 1e-12),
    (1e-6, 1e-6), (1.0, 1.0), (1e6, 1e6), (1e17, 1e17), (1e18, 1e18), (1e19, 1e19), (1e30, 1e30), (1e37, 1e37),
    (1e-37, 1e37), (1e37, 1e-37), (1e-17, 1e17), (1e17, 1e-17), (1e-23, 1.0), (1.0, 1e19), (1e-12, 1.0),
    (1.0, 1e-6), (1e-6, 1e6),
])
@pytest.mark.parametrize("n, m", [(50, 70), (1, 1), (4, 3), (400, 64), (1000, 1000)])
def test_coefficients_do_not_depend_on_the_scale(x_scale, y_scale, n, m):
    x = (_noise(n, 11) * x_scale).astype(np.float32)
    y = (_noise(m, 12) * y_scale).astype(np.float32)
    _assert_coefficients(vtl.xcorr(x, y, "coeff"), x, y)
    auto = vtl.autocorr(x, "coeff")
    _assert_coefficients(auto, x, x)
    assert auto[n - 1] == 1.0


def test_coefficients_of_the_loudest_and_quietest_signals():
    # Energies that overflow float32: 64 x 1e38 and 400 x 1e36 (mean square of noise about 1).
    loud = np.full(64, np.float32(1e19))
    np.testing.assert_allclose(vtl.xcorr(loud, np.ones(1, np.float32), "coeff"), 0.125, rtol=2e-6)
    # 10^5 samples overflow from about 5.8e16; at 2^60 the float32 sums of the unit-scale signal are exact
    long_loud = np.full(10**5, np.float32(2.0 ** 60))
    np.testing.assert_allclose(vtl.xcorr(np.ones(1, np.float32), long_loud, "coeff"), 10**-2.5, rtol=2e-7)
    # 40 samples of +-1e9 lie inside the band and are read as given: each energy (4e19) fits a
    # float, the product of the two (1.6e39) does not.
    x, y = _signs(40, 1) * np.float32(1e9), _signs(40, 2) * np.float32(1e9)
    _assert_coefficients(vtl.xcorr(x, y, "coeff"), x, y)
    noise = (_noise(400, 3) * 1e18).astype(np.float32)
    auto = vtl.autocorr(noise, "coeff")
    assert auto[399] == 1.0
    _assert_coefficients(auto, noise, noise)
    # Products of samples near 1e-23 keep one bit or none when left to the subnormals.
    pair = np.array([4.508e-23, 2.511e-23] * 32, dtype=np.float32)
    auto = vtl.autocorr(pair, "coeff")
    _assert_coefficients(auto, pair, pair)
    assert abs(auto[64] - 0.8369431) < 1e-6
    quiet_x, quiet_y = (_noise(80, 4) * 1e-20).astype(np.float32), (_noise(90, 5) * 1e-20).astype(np.float32)
    _assert_coefficients(vtl.xcorr(quiet_x, quiet_y, "coeff"), quiet_x, quiet_y)
    # subnormal samples are read exactly, scaled up into the normal floats
    subnormal = (_signs(30, 6) * np.float32(2.0 ** -140) * np.arange(1, 31)).astype(np.float32)
    _assert_coefficients(vtl.autocorr(subnormal, "coeff"), subnormal, subnormal)


def test_coefficients_stay_within_one_and_keep_their_sign():
    # Rounded float32 sums carry x against 3x past 1 in about a third of such signals. Held to
    # [-1, 1], x against -3x must still give -1 (exactly, or within rounding above it), never +1.
    # Lengths 1 to 8 put lag 0 both in the blocks of four divided together and among the last
    # outputs, divided one at a time.
    for seed in range(48):
        x = _noise(1 + seed % 8, seed)
        for sign in (1, -1):
            r = vtl.xcorr(x, x * np.float32(3 * sign), "coeff")
            assert np.abs(r).max() <= 1.0
            assert abs(r[len(x) - 1] - sign) < 1e-6, (seed, sign, r[len(x) - 1])


def _unit_magnitudes(n, seed):
    """Magnitudes 0.5 ... 1 with random signs: every sample times 2^k is a normal float for k from
    -125 to 127, and so is every square and product of the scaled samples at the scale the
    coefficient reads them."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(0.5, 1.0, n) * rng.choice([-1.0, 1.0], n)).astype(np.float32)


def _same_bits(got, expected, message):
    np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32), err_msg=message)


# 600 and 700 samples also take the wide-register path where one exists.
@pytest.mark.parametrize("n, m, exponents", [(37, 53, range(-124, 126)), (600, 700, (-124, -90, -31, 31, 90, 125))])
def test_power_of_two_scaling_keeps_every_bit(n, m, exponents):
    x, y = _unit_magnitudes(n, 1), _unit_magnitudes(m, 2)
    xy, auto = vtl.xcorr(x, y, "coeff"), vtl.autocorr(x, "coeff")
    for k in exponents:
        _same_bits(vtl.xcorr(np.ldexp(x, k), y, "coeff"), xy, f"x times 2^{k}")
        _same_bits(vtl.xcorr(x, np.ldexp(y, k), "coeff"), xy, f"y times 2^{k}")
        _same_bits(vtl.xcorr(np.ldexp(x, k), np.ldexp(y, -k), "coeff"), xy, f"2^{k} and 2^{-k}")
        _same_bits(vtl.autocorr(np.ldexp(x, k), "coeff"), auto, f"2^{k}")


# The band's edges, seen in a last bit. Each x holds one small sample whose product with y[0] is
# (1 + 2^-23) * 2^-127 if read as given: float32 keeps only 2^-127 of it (subnormal; the tie goes to
# even). Read times a power of two that brings x's largest sample into [1, 2), the product is a
# normal float and exact, and the coefficient at lag -1 is the float64 value rounded once.
@pytest.mark.parametrize("x, y, read_scaled", [
    # largest exactly 2^-30: inside the band, read as given
    ([2.0 ** -30, (1 + 2.0 ** -23) * 2.0 ** -97], [2.0 ** -30], False),
    # largest 1.5 * 2^-31, one binade below: read times 2^31
    ([1.5 * 2.0 ** -31, (1 + 2.0 ** -23) * 2.0 ** -100], [2.0 ** -27], True),
    # largest 1.5 * 2^31: read times 2^-31; one power of two less and the product is subnormal again
    ([1.5 * 2.0 ** 31, (1 + 2.0 ** -23) * 2.0 ** -65], [2.0 ** -30], True),
], ids=["2^-30", "1.5*2^-31", "1.5*2^31"])
def test_band_edges_decide_how_a_signal_is_read(x, y, read_scaled):
    x32, y32 = np.array(x, dtype=np.float32), np.array(y, dtype=np.float32)
    assert x32.tolist() == x and y32.tolist() == y  # every value exact in float32
    got = vtl.xcorr(x32, y32, "coeff")[0]  # lag -1: x[1] * y[0] alone
    exact = x[1] * y[0] / np.sqrt(np.dot(x, x) * np.dot(y, y))
    if read_scaled:
        assert got == np.float32(exact)
    else:
        as_given = x32[1] * y32[0]
        assert as_given == np.float32(2.0 ** -127)
        assert got == as_given / np.float32(np.sqrt(np.dot(x, x) * np.dot(y, y)))
        assert got != np.float32(exact)


def _signs(n, seed):
    return np.random.default_rng(seed).choice([-1.0, 1.0], n).astype(np.float32)


def _with(x, value, at=5):
    return np.where(np.arange(len(x)) == at, np.float32(value), x).astype(np.float32)


def _with_nan(x):
    return _with(x, np.nan)


def _infinite_divisor(a, b):
    """What a coefficient with an infinite divisor gives: 0 where the sum is finite, NaN where it
    is not (every lag that meets an infinity); the sums in float64."""
    with np.errstate(invalid="ignore"):
        sums = np.correlate(b.astype(np.float64), a.astype(np.float64), "full")
    return np.where(np.isfinite(sums), 0.0, np.nan)


# The rules of the xcorr docstring for signals that are not finite or have no energy: the raw
# sums (as 'none' gives them), or an infinite divisor. Neither signal is then read scaled, also
# beside a quiet or loud partner that otherwise would be.
_QUIET = _signs(21, 7) * np.float32(2.0 ** -75)  # every square rounds to 0 in float32
_NOT_FINITE = [
    (np.zeros(16, dtype=np.float32), _noise(21, 7), "raw"),
    (np.zeros(16, dtype=np.float32), (_noise(21, 7) * 1e30).astype(np.float32), "raw"),
    (_with_nan(_noise(16, 6)), _noise(21, 7), "raw"),
    (_with_nan(_noise(16, 6)), (_noise(21, 7) * 1e-30).astype(np.float32), "raw"),
    (_with_nan(_noise(16, 6) * np.float32(1e-30)), (_noise(21, 7) * 1e30).astype(np.float32), "raw"),
    (_with_nan(_noise(16, 6)), _with(_noise(21, 7), np.inf), "raw"),
    (_with(_noise(16, 6), np.inf), _noise(21, 7), "infinite"),
    (_with(_noise(16, 6), -np.inf, at=0), (_noise(21, 7) * 1e-20).astype(np.float32), "infinite"),
    (_with(_noise(16, 6), np.inf), (_noise(21, 7) * 1e30).astype(np.float32), "infinite"),
    (_with(_noise(16, 6), np.inf), _with(_noise(21, 7), -np.inf, at=20), "infinite"),
    (_with(_noise(16, 6), np.inf), _QUIET, "raw"),
    (_with(_noise(16, 6) * np.float32(1e30), -np.inf), np.zeros(21, dtype=np.float32), "raw"),
]


@pytest.mark.parametrize("x, y, rule", _NOT_FINITE, ids=[
    "zeros", "zeros-beside-loud", "nan", "nan-beside-quiet", "quiet-nan-beside-loud", "nan-beside-inf",
    "inf", "inf-beside-quiet", "inf-beside-loud", "inf-beside-inf", "inf-beside-zero-energy", "loud-inf-beside-zeros",
])
def test_coefficients_of_signals_without_a_finite_energy(x, y, rule):
    for a, b in ((x, y), (y, x)):
        expected = vtl.xcorr(a, b, "none") if rule == "raw" else _infinite_divisor(a, b)
        np.testing.assert_array_equal(vtl.xcorr(a, b, "coeff"), expected)


# The autocorr docstring: exactly 1.0 at lag 0 for a finite signal that is not all zeros, at any
# amplitude; the raw sums for zeros or NaN; an infinite divisor for an infinity, lag 0 included.
@pytest.mark.parametrize("x, rule", [
    (_noise(16, 6), "one"),
    (_signs(16, 6) * np.float32(2.0 ** -149), "one"),
    (_with(_noise(16, 6) * np.float32(1e-30), 1e-38), "one"),
    ((_noise(16, 6) * 1e37).astype(np.float32), "one"),
    (np.zeros(16, dtype=np.float32), "raw"),
    (_with_nan(_noise(16, 6) * np.float32(1e30)), "raw"),
    (_with(_noise(16, 6), np.inf), "infinite"),
    (_with(_noise(16, 6), -np.inf, at=0), "infinite"),
    (_with(_QUIET[:16], np.inf), "infinite"),
], ids=["noise", "subnormal", "quiet", "loud", "zeros", "nan", "inf", "inf-first", "inf-among-quiet"])
def test_autocorr_coefficients_as_the_docstring_words_them(x, rule):
    got = vtl.autocorr(x, "coeff")
    if rule == "one":
        assert got[len(x) - 1] == 1.0
        _assert_coefficients(got, x, x)
    elif rule == "raw":
        np.testing.assert_array_equal(got, vtl.autocorr(x, "none"))
    else:
        assert np.isnan(got[len(x) - 1])
        np.testing.assert_array_equal(got, _infinite_divisor(x, x))


def test_any_positive_energy_is_divided_by():
    # 1e-30 squared is 0 in float32, 1e-22 squared subnormal: both signals have an energy all the same
    tiny, small = np.float32(1e-30), np.float32(1e-22)
    assert tiny * tiny == 0 and small * small > 0
    for scale in (small, tiny, np.float32(2.0 ** -149)):
        quiet = _signs(16, 5) * scale
        auto = vtl.autocorr(quiet, "coeff")
        assert auto[15] == 1.0
        _assert_coefficients(auto, quiet, quiet)
        _assert_coefficients(vtl.xcorr(quiet, _noise(9, 2), "coeff"), quiet, _noise(9, 2))


@pytest.mark.skipif(sys.platform != "linux", reason="address space measured in /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's runtime needs the address space")
def test_a_scaled_copy_that_does_not_fit_names_its_signal():
    # In a child whose address space holds the result of each call and a little more, but not the
    # copy a quiet signal of 2^24 samples is read from (64 MiB).
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import vantelis as vtl

        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

        n = 1 << 24
        quiet, short = np.full(n, 1e-35, dtype=np.float32), np.ones(3, dtype=np.float32)
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        for call, result in ((lambda: vtl.autocorr(quiet, "coeff"), 2 * n - 1),
                             (lambda: vtl.xcorr(quiet, short, "coeff"), n + 2),
                             (lambda: vtl.xcorr(short, quiet, "coeff"), n + 2)):
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + 4 * result + (16 << 20), hard))
            try:
                call()
                print("no error")
            except MemoryError as error:
                print(error)
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        print(vtl.autocorr(quiet[:4], "coeff")[3])
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["scaled copy of x is too large", "scaled copy of x is too large",
                                        "scaled copy of y is too large", "1.0"]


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
