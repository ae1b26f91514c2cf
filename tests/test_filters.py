"""FirFilter, AcCoupler, MedianFilter, LmsFilter and NlmsFilter against independent computations."""
import math
import os
import re

import numpy as np
import pytest
from scipy import signal

import vantelis as vtl
from conftest import run_on_small_stack

F32 = np.float32


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(F32)


def bits(a):
    return np.asarray(a, F32).view(np.uint32)


def assert_same_bits(a, b):
    np.testing.assert_array_equal(bits(a), bits(b))


# ---- oracles: the update rules written out in NumPy float32 -----------------------------------

def fir_oracle(taps, x):
    """sum_k taps[k] * x[n-k] in float32, accumulated over ascending k for all n at once."""
    taps = np.asarray(taps, F32)
    padded = np.concatenate([np.zeros(len(taps) - 1, F32), x])
    acc = np.zeros(len(x), F32)
    for k, t in enumerate(taps):
        acc = acc + t * padded[len(taps) - 1 - k: len(taps) - 1 - k + len(x)]
    return acc


def adaptive_oracle(taps, mu, x, d, epsilon=None):
    """The LMS (epsilon None) or NLMS update, one sample at a time in float32."""
    w = np.zeros(taps, F32)
    window = np.zeros(taps, F32)  # newest first
    mu = F32(mu)
    out, err = [], []
    for xi, di in zip(x, d):
        window = np.concatenate([[xi], window[:-1]]).astype(F32)
        y = np.cumsum(w * window, dtype=F32)[-1]  # a strictly sequential float32 sum
        e = F32(di - y)
        if epsilon is None:
            g = F32(mu * e)
        else:
            energy = np.cumsum(window * window, dtype=F32)[-1]
            g = F32(e * F32(mu / F32(energy + F32(epsilon))))
        w = (w + g * window).astype(F32)
        out.append(y)
        err.append(e)
    return np.array(out, F32), np.array(err, F32), w


def causal_median(x, w):
    padded = np.concatenate([np.zeros(w - 1, F32), x])
    return np.median(np.lib.stride_tricks.sliding_window_view(padded, w), axis=1).astype(F32)


# ---- streaming: any split of a stream gives the bits of one call ------------------------------

SPLITS = [(0, 1), (1, 2), (2, 2), (2, 17), (17, 40), (40, 700), (700, 1023), (1023, 3000)]

STREAMING = {
    "fir8": lambda: vtl.FirFilter(noise(8, 10)),
    "fir64": lambda: vtl.FirFilter(noise(64, 11)),
    "fir_dynamic": lambda: vtl.FirFilter(noise(37, 12)),
    "ac": lambda: vtl.AcCoupler(250.0, 0.5),
    "median3": lambda: vtl.MedianFilter(3),
    "median7": lambda: vtl.MedianFilter(7),
    "lms16": lambda: vtl.LmsFilter(16, 0.01),
    "lms_dynamic": lambda: vtl.LmsFilter(10, 0.01),
    "nlms32": lambda: vtl.NlmsFilter(32, 0.5, 0.01),
    "nlms_dynamic": lambda: vtl.NlmsFilter(5, 0.2, 0.001),
}


def feed(obj, x, d):
    """The outputs of one process call, as a tuple of arrays."""
    if isinstance(obj, (vtl.LmsFilter, vtl.NlmsFilter)):
        return obj.process(x, d)
    return (obj.process(x),)


@pytest.mark.parametrize("name", sorted(STREAMING))
def test_any_split_and_reset_reproduce_one_call(name):
    make = STREAMING[name]
    x, d = noise(3000, 1), noise(3000, 2)
    whole = feed(make(), x, d)
    obj = make()
    pieces = [feed(obj, x[a:b], d[a:b]) for a, b in SPLITS]
    for i, expected in enumerate(whole):
        assert_same_bits(np.concatenate([p[i] for p in pieces]), expected)
    assert obj.reset() is None
    for again, expected in zip(feed(obj, x, d), whole):
        assert_same_bits(again, expected)


# ---- FirFilter ---------------------------------------------------------------------------------

@pytest.mark.parametrize("taps", [1, 3, 8, 16, 17, 32, 64, 100])
def test_fir_is_bit_exact_and_matches_lfilter(taps):
    coefficients = noise(taps, taps)
    x = noise(2000, 3)
    y = vtl.FirFilter(coefficients).process(x)
    assert y.dtype == F32 and y.shape == x.shape
    assert_same_bits(y, fir_oracle(coefficients, x))
    expected = signal.lfilter(coefficients.astype(np.float64), 1.0, x.astype(np.float64))
    np.testing.assert_allclose(y, expected, atol=1e-4 * math.sqrt(taps))


def test_fir_examples():
    impulse = np.zeros(8, F32)
    impulse[0] = 1.0
    x = noise(20, 4)
    assert_same_bits(vtl.FirFilter([1.0]).process(x), x)
    assert_same_bits(vtl.FirFilter([0.0, 1.0]).process(x), np.concatenate([[0.0], x[:-1]]))
    np.testing.assert_array_equal(vtl.FirFilter([0.1, 0.2, 0.4, 0.2, 0.1]).process(impulse),
                                  np.array([0.1, 0.2, 0.4, 0.2, 0.1, 0, 0, 0], F32))
    np.testing.assert_array_equal(vtl.FirFilter.moving_average(4).process(np.ones(6, F32)),
                                  [0.25, 0.5, 0.75, 1.0, 1.0, 1.0])
    # A list, a tuple and an array serve as taps.
    for taps in ([0.5, 0.5], (0.5, 0.5), np.array([0.5, 0.5])):
        np.testing.assert_array_equal(vtl.FirFilter(taps).process(np.ones(2, F32)), [0.5, 1.0])


def test_fir_fixed_and_dynamic_agree():
    taps = noise(16, 5)
    x = noise(1000, 6)
    assert_same_bits(vtl.FirFilter(taps).process(x), vtl.FirFilter(np.append(taps, 0.0)).process(x))


@pytest.mark.parametrize("size", [1, 5, 8, 64])
def test_moving_average(size):
    f = vtl.FirFilter.moving_average(size)
    assert f.num_taps == size and repr(f) == f"FirFilter(num_taps={size})"
    x = noise(300, size)
    assert_same_bits(f.process(x), fir_oracle(np.full(size, F32(1.0) / F32(size), F32), x))


@pytest.mark.parametrize("call, error, message", [
    (lambda: vtl.FirFilter([]), ValueError, "taps must have at least 1 element"),
    (lambda: vtl.FirFilter.moving_average(0), ValueError, "size must be between 1 and 64 for moving_average"),
    (lambda: vtl.FirFilter.moving_average(65), ValueError, "size must be between 1 and 64 for moving_average"),
    (lambda: vtl.FirFilter.moving_average(-1), OverflowError, None),
    (lambda: vtl.FirFilter("abc"), TypeError, "argument 'taps'"),
    (lambda: vtl.FirFilter(3.0), TypeError, "argument 'taps'"),
    (lambda: vtl.FirFilter([1.0, "x"]), TypeError, "argument 'taps'"),
])
def test_fir_construction_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message)


# ---- AcCoupler ---------------------------------------------------------------------------------

def test_ac_coupler_constant_decays_by_alpha():
    ac = vtl.AcCoupler(1000.0, 0.1)
    y = ac.process(np.full(200, 2.0, F32))
    alpha = F32(y[1] / y[0])
    assert alpha == pytest.approx(math.exp(-2 * math.pi * 0.1 / 1000.0), rel=1e-6)
    assert y[0] == 2.0
    expected = [F32(2.0)]
    for _ in range(199):
        expected.append(F32(alpha * expected[-1]))
    assert_same_bits(y, expected)


def test_ac_coupler_matches_lfilter_and_alternation_gain():
    ac = vtl.AcCoupler(250.0, 0.5)
    x = noise(3000, 7) + F32(3.0)
    y = ac.process(x)
    alpha = math.exp(-2 * math.pi * 0.5 / 250.0)
    np.testing.assert_allclose(y, signal.lfilter([1.0, -1.0], [1.0, -alpha], x.astype(np.float64)), atol=2e-4)
    alternating = np.tile(np.array([1.0, -1.0], F32), 10000)
    settled = vtl.AcCoupler(250.0, 0.5).process(alternating)[-2:]
    np.testing.assert_allclose(settled, [2 / (1 + alpha), -2 / (1 + alpha)], rtol=1e-4)
    assert not vtl.AcCoupler(250.0, 0.5).process(np.zeros(10, F32)).any()


@pytest.mark.parametrize("fs, cutoff, rounding, float64_alpha_apart", [(1000.0, 0.05, 1e-5, 1.5e-5),
                                                                      (30000.0, 0.05, 2e-5, 5e-4)])
def test_ac_coupler_is_lfilter_with_its_float32_alpha(fs, cutoff, rounding, float64_alpha_apart):
    # 100 000 samples of unit noise on an offset of 3. The docstring's alpha is the one the
    # impulse response shows (y[1] = alpha - 1, exact for alpha above 1/2).
    x = noise(100000, 0) + F32(3.0)
    y = vtl.AcCoupler(fs, cutoff).process(x).astype(np.float64)
    alpha = F32(np.exp(float(F32(cutoff) * F32(-2 * np.pi) / F32(fs))))
    assert vtl.AcCoupler(fs, cutoff).process(np.array([1, 0], F32))[1] == alpha - F32(1)
    rms = np.sqrt(np.mean(y * y))
    same = signal.lfilter([1.0, -1.0], [1.0, -float(alpha)], x.astype(np.float64))
    assert np.max(np.abs(same - y)) <= rounding * rms
    other = signal.lfilter([1.0, -1.0], [1.0, -math.exp(-2 * math.pi * cutoff / fs)], x.astype(np.float64))
    assert np.max(np.abs(other - y)) > float64_alpha_apart * rms


def stated_share(text):
    """A share the docstring gives in per cent, and half a unit of its last digit."""
    decimals = len(text.partition(".")[2])
    return float(text) / 100, 0.5 * 10.0**-decimals / 100


def test_ac_coupler_alpha_recipes_over_rates_and_cutoffs():
    # The docstring's NumPy recipe gives AcCoupler's alpha at all but under 0.2 % of rates and
    # cutoffs, one float32 step off at those; exp in float64 of the float64 ratio is off more
    # often, the larger cutoff / sample_rate, at the shares it gives for rates and cutoffs drawn
    # as it says. A constant input shows alpha exactly: y[1] = alpha. Each share is met within
    # four binomial standard deviations of this many draws, and the rounding of its last digit.
    doc = " ".join(vtl.AcCoupler.__doc__.split())
    recipe_bound = float(re.search(r"is that value for all but under (\S+) % of rates", doc)[1]) / 100
    draw = re.search(r"sample rates drawn log-uniformly from (\S+) Hz to (\S+) kHz, each with a cutoff of "
                     r"float32\(sample_rate \* r\), r drawn log-uniformly over a band, it was off at (\S+) % of "
                     r"them for the band (\S+) to (\S+), (\S+) % for (\S+) to (\S+) and (\S+) % for (\S+) to "
                     r"(\S+); with r drawn uniformly over each band instead, (\S+) %, (\S+) % and (\S+) %\.", doc)
    low_rate, high_rate = float(draw[1]), float(draw[2]) * 1000
    bands = [(float(draw[4]), float(draw[5]), draw[3], draw[12]), (float(draw[7]), float(draw[8]), draw[6], draw[13]),
             (float(draw[10]), float(draw[11]), draw[9], draw[14])]
    rng = np.random.default_rng(9)
    n = 400000
    ones = np.ones(2, F32)
    for low, high, log_share, uniform_share in bands:
        fs = F32(10 ** rng.uniform(math.log10(low_rate), math.log10(high_rate), n))
        for ratio, share in [(10 ** rng.uniform(math.log10(low), math.log10(high), n), log_share),
                             (rng.uniform(low, high, n), uniform_share)]:
            cutoff = (fs.astype(np.float64) * ratio).astype(F32)
            alpha = np.array([vtl.AcCoupler(r, c).process(ones)[1] for r, c in zip(fs.tolist(), cutoff.tolist())])
            recipe = F32(np.exp((cutoff * F32(-2 * np.pi) / fs).astype(np.float64)))
            plain = F32(np.exp(-2 * np.pi * cutoff.astype(np.float64) / fs.astype(np.float64)))
            recipe_steps = np.abs(bits(alpha).astype(np.int64) - bits(recipe))
            float64_steps = np.abs(bits(alpha).astype(np.int64) - bits(plain))
            assert recipe_steps.max() <= 1 and np.mean(recipe_steps > 0) < recipe_bound
            stated, rounding = stated_share(share)
            spread = 4 * math.sqrt(stated * (1 - stated) / n)
            assert float64_steps.max() <= 1
            assert abs(np.mean(float64_steps > 0) - stated) <= spread + rounding, (low, high, share)


def steady_gain_db(fs, cutoff, f):
    """Gain of AcCoupler at f, measured on a float32 sine after the start transient has died."""
    n = int(fs * max(40.0 / f, 60.0 / cutoff))
    t = np.arange(n) / fs
    y = vtl.AcCoupler(fs, cutoff).process(np.sin(2 * np.pi * f * t).astype(F32)).astype(np.float64)
    tail = slice(n // 2, None)
    basis = np.column_stack([np.sin(2 * np.pi * f * t[tail]), np.cos(2 * np.pi * f * t[tail])])
    amplitude = np.hypot(*np.linalg.lstsq(basis, y[tail], rcond=None)[0])
    return 20 * math.log10(amplitude)


@pytest.mark.parametrize("fs, cutoff, f3", [
    (250.0, 10.0, 8.0117), (1000.0, 0.1, 0.099937), (1000.0, 1.0, 0.99376), (250.0, 50.0, 22.013),
])
def test_ac_coupler_minus_3_db_point_follows_the_docstring(fs, cutoff, f3):
    # cutoff sets the pole, alpha = exp(-2 pi cutoff / fs); the -3 dB point is where
    # 2 (1 - cos w) / (1 - 2 alpha cos w + alpha^2) = 1/2.
    alpha = math.exp(-2 * math.pi * cutoff / fs)
    stated = fs / (2 * math.pi) * math.acos((3 - alpha * alpha) / (2 * (2 - alpha)))
    assert stated == pytest.approx(f3, rel=1e-4)
    _, response = signal.freqz([1.0, -1.0], [1.0, -alpha], worN=[stated, cutoff], fs=fs)
    assert 20 * np.log10(abs(response[0])) == pytest.approx(-3.0103, abs=1e-3)
    assert steady_gain_db(fs, cutoff, stated) == pytest.approx(-3.0103, abs=0.01)
    # ... and back: the cutoff the docstring gives for a chosen -3 dB point puts it there.
    c = math.cos(2 * math.pi * stated / fs)
    assert -fs * math.log(c - math.sqrt((1 - c) * (3 - c))) / (2 * math.pi) == pytest.approx(cutoff, rel=1e-6)
    if (fs, cutoff) == (250.0, 10.0):
        assert steady_gain_db(fs, cutoff, cutoff) == pytest.approx(-1.94, abs=0.01)


def test_ac_coupler_getters_and_repr():
    ac = vtl.AcCoupler(250.0, 0.5)
    assert ac.sample_rate == 250.0 and ac.cutoff == 0.5
    assert repr(ac) == "AcCoupler(sample_rate=250, cutoff=0.5)"
    assert repr(vtl.AcCoupler(1000.0, 0.1)) == "AcCoupler(sample_rate=1000, cutoff=0.1)"
    assert vtl.AcCoupler(1000.0, 0.1).cutoff == float(F32(0.1))


@pytest.mark.parametrize("args, message", [
    ((1000.0, 500.0), "cutoff must be between 0 and 500 Hz (Nyquist)"),
    ((1000.0, 0.0), "cutoff must be between 0 and 500 Hz (Nyquist)"),
    ((-1.0, 1.0), "sample_rate must be positive"),
    ((0.0, 0.0), "sample_rate must be positive"),
    ((1.0, 0.6), "cutoff must be between 0 and 0.5 Hz (Nyquist)"),
])
def test_ac_coupler_errors(args, message):
    with pytest.raises(ValueError) as info:
        vtl.AcCoupler(*args)
    assert str(info.value) == message


def test_ac_coupler_argument_errors():
    with pytest.raises(TypeError, match="argument 'cutoff'"):
        vtl.AcCoupler(1000.0, "1")


# ---- MedianFilter ------------------------------------------------------------------------------

@pytest.mark.parametrize("w", [3, 5, 7])
def test_median_matches_causal_zero_padded_window(w):
    x = noise(2000, w)
    x[::97] = 50.0  # spikes
    assert_same_bits(vtl.MedianFilter(w).process(x), causal_median(x, w))


@pytest.mark.parametrize("w, x, expected", [
    (5, [1, 1, 100, 1, 1, 1, 1, 1], [0, 0, 1, 1, 1, 1, 1, 1]),
    (3, [1, 1, 100, 1, 1], [0, 1, 1, 1, 1]),
    (7, [5, 4, 3, 2, 1, 0, -1, -2], [0, 0, 0, 2, 2, 2, 2, 1]),
])
def test_median_examples(w, x, expected):
    np.testing.assert_array_equal(vtl.MedianFilter(w).process(np.array(x, F32)), expected)


@pytest.mark.parametrize("w", [3, 5, 7])
def test_median_delays_a_ramp_by_half_a_window(w):
    ramp = np.arange(1, 101, dtype=F32)
    y = vtl.MedianFilter(w).process(ramp)
    np.testing.assert_array_equal(y[w - 1:], ramp[(w - 1) // 2: 100 - (w - 1) // 2])


NAN = float("nan")


@pytest.mark.parametrize("w, window, expected", [
    (5, [NAN, 1, 2, 3, 4], 2.0),
    (5, [4, 3, NAN, 1, 0.5], NAN),
    (3, [NAN, 1, 2], 2.0),
    (3, [1, NAN, 2], 1.0),
])
def test_median_network_decides_nan(w, window, expected):
    y = vtl.MedianFilter(w).process(np.array(window, F32))[-1]
    assert (math.isnan(y) and math.isnan(expected)) or y == expected


@pytest.mark.parametrize("w, nan_at", [(3, 0), (5, 2), (7, 3)])
def test_median_of_windows_holding_one_nan(w, nan_at):
    # nan_at: how many samples after the NaN the output is NaN. The other windows holding it give
    # values of the window; once it has left, the outputs are the medians again.
    rng = np.random.default_rng(w)
    for trial in range(50):
        x = rng.standard_normal(4 * w).astype(F32)
        k = w + trial % w
        x[k] = np.nan
        y = vtl.MedianFilter(w).process(x)
        windows = np.lib.stride_tricks.sliding_window_view(x, w)  # windows[i] ends at sample i + w - 1
        for age in range(w):
            out, window = y[k + age], windows[k + age - w + 1]
            if age == nan_at:
                assert math.isnan(out)
            else:
                assert out in window[~np.isnan(window)]
        np.testing.assert_array_equal(y[k + w:], np.median(windows[k + 1:], axis=1))
    nan = float("nan")
    y = vtl.MedianFilter(3).process(np.array([1, 2, nan, 4, 5, 6], F32))
    np.testing.assert_array_equal(y, np.array([0, 1, nan, 2, 5, 5], F32))


def test_median_getter_repr_and_errors():
    m = vtl.MedianFilter(7)
    assert m.window_size == 7 and repr(m) == "MedianFilter(window_size=7)"
    for bad in (4, 9, 0, 1):
        with pytest.raises(ValueError) as info:
            vtl.MedianFilter(bad)
        assert str(info.value) == "window_size must be 3, 5, or 7 (optimized sorting network sizes)"
    with pytest.raises(OverflowError):
        vtl.MedianFilter(-3)


# ---- LmsFilter and NlmsFilter ------------------------------------------------------------------

ADAPTIVE = [
    ("lms", 8, 0.01, None), ("lms", 64, 0.002, None), ("lms", 10, 0.02, None),
    ("nlms", 16, 0.5, 0.01), ("nlms", 32, 0.3, 1e-3), ("nlms", 7, 0.8, 0.1),
]


def make_adaptive(kind, taps, mu, epsilon):
    return vtl.LmsFilter(taps, mu) if kind == "lms" else vtl.NlmsFilter(taps, mu, epsilon)


@pytest.mark.parametrize("kind, taps, mu, epsilon", ADAPTIVE)
def test_adaptive_filters_follow_the_float32_update_rule_bit_for_bit(kind, taps, mu, epsilon):
    x = noise(300, 8)
    d = (F32(0.7) * x + F32(0.1) * noise(300, 9)).astype(F32)
    f = make_adaptive(kind, taps, mu, epsilon)
    y, e = f.process(x, d)
    ref_y, ref_e, ref_w = adaptive_oracle(taps, mu, x, d, epsilon)
    assert y.dtype == F32 and e.dtype == F32
    assert_same_bits(y, ref_y)
    assert_same_bits(e, ref_e)
    assert_same_bits(f.weights, ref_w)


@pytest.mark.parametrize("kind, taps, mu, epsilon", [a for a in ADAPTIVE if a[0] == "lms"] + [("lms", 8, 0.5, None)])
def test_lms_impulse_leaves_mu_times_desired_in_the_weights(kind, taps, mu, epsilon):
    f = make_adaptive(kind, taps, mu, epsilon)
    x = np.zeros(taps + 5, F32)
    x[0] = 1.0
    d = noise(taps + 5, 10)
    y, e = f.process(x, d)
    assert not y[:taps].any()
    assert_same_bits(e[:taps], d[:taps])
    assert_same_bits(f.weights, F32(mu) * d[:taps])


def test_first_sample_results():
    lms = vtl.LmsFilter(8, 0.25)
    y, e = lms.process(np.array([2.0], F32), np.array([3.0], F32))
    assert y[0] == 0.0 and e[0] == 3.0
    np.testing.assert_array_equal(lms.weights, [F32(0.25) * 3.0 * 2.0] + [0.0] * 7)
    nlms = vtl.NlmsFilter(8, 0.5, 0.01)
    y, e = nlms.process(np.array([2.0], F32), np.array([3.0], F32))
    assert y[0] == 0.0 and e[0] == 3.0
    w0 = F32(F32(3.0) * F32(F32(0.5) / F32(F32(4.0) + F32(0.01)))) * F32(2.0)
    np.testing.assert_array_equal(nlms.weights, [w0] + [0.0] * 7)


def test_lms_cancels_a_correlated_reference():
    x = noise(20000, 11)
    lms = vtl.LmsFilter(8, 0.01)
    _, e = lms.process(x, x)
    assert np.sqrt(np.mean(e[-2000:] ** 2)) < 1e-3
    assert lms.weights[0] == pytest.approx(1.0, abs=1e-3)
    assert np.max(np.abs(lms.weights[1:])) < 1e-3


def test_nlms_is_scale_invariant_and_lms_is_not():
    x = noise(3000, 12)
    d = (np.convolve(x, [0.5, -0.3, 0.2])[:3000] + F32(0.05) * noise(3000, 13)).astype(F32)
    base = vtl.NlmsFilter(8, 0.5, 1e-9)
    scaled = vtl.NlmsFilter(8, 0.5, 1e-9)
    y1, e1 = base.process(x, d)
    y10, e10 = scaled.process(x * F32(10), d * F32(10))
    np.testing.assert_allclose(scaled.weights, base.weights, atol=1e-4)
    # Once the window holds energy far above epsilon, output and error simply scale.
    np.testing.assert_allclose(e10[50:], 10 * e1[50:], rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(y10[50:], 10 * y1[50:], rtol=1e-3, atol=1e-3)
    lms, lms10 = vtl.LmsFilter(8, 0.001), vtl.LmsFilter(8, 0.001)
    lms.process(x[:200], d[:200])
    lms10.process(x[:200] * F32(10), d[:200] * F32(10))
    assert not np.allclose(lms10.weights, lms.weights, atol=1e-2)


def test_nlms_zero_reference_leaves_weights_at_zero():
    f = vtl.NlmsFilter(8, 0.5, 0.01)
    d = noise(50, 14)
    y, e = f.process(np.zeros(50, F32), d)
    assert not y.any() and not f.weights.any()
    assert_same_bits(e, d)


@pytest.mark.parametrize("kind, taps, mu, epsilon", [ADAPTIVE[0], ADAPTIVE[3]])
def test_adaptive_truncates_to_the_shorter_array(kind, taps, mu, epsilon):
    x, d = noise(100, 15), noise(60, 16)
    f, g = make_adaptive(kind, taps, mu, epsilon), make_adaptive(kind, taps, mu, epsilon)
    y, e = f.process(x, d)
    assert y.shape == e.shape == (60,)
    y2, e2 = g.process(x[:60], d)
    assert_same_bits(y, y2)
    assert_same_bits(f.weights, g.weights)
    y, e = f.process(np.zeros(0, F32), d)
    assert y.shape == e.shape == (0,) and y.dtype == F32
    assert_same_bits(f.weights, g.weights)


def test_adaptive_getters_reprs_and_weights_are_copies():
    lms = vtl.LmsFilter(taps=32, mu=0.01)
    assert repr(lms) == "LmsFilter(taps=32, mu=0.01)"
    assert lms.num_taps == 32 and lms.mu == float(F32(0.01))
    nlms = vtl.NlmsFilter(taps=32, mu=0.5, epsilon=0.01)
    assert repr(nlms) == "NlmsFilter(taps=32, mu=0.5, epsilon=0.01)"
    assert nlms.num_taps == 32 and nlms.mu == 0.5 and nlms.epsilon == float(F32(0.01))
    for f, taps in ((lms, 32), (nlms, 32), (vtl.LmsFilter(5, 0.1), 5), (vtl.NlmsFilter(70, 0.1, 0.1), 70)):
        w = f.weights
        assert w.dtype == F32 and w.shape == (taps,) and not w.any()
        w[:] = 1.0
        assert not f.weights.any()
    lms.process(noise(100, 17), noise(100, 18))
    assert lms.weights.any()
    lms.reset()
    assert not lms.weights.any()


@pytest.mark.parametrize("call, error, message", [
    (lambda: vtl.LmsFilter(0, 0.1), ValueError, "taps must be at least 1"),
    (lambda: vtl.LmsFilter(0, -1.0), ValueError, "taps must be at least 1"),
    (lambda: vtl.LmsFilter(8, 0.0), ValueError, "mu must be positive"),
    (lambda: vtl.LmsFilter(8, float("nan")), ValueError, "mu must be positive"),
    (lambda: vtl.LmsFilter(8, -0.1), ValueError, "mu must be positive"),
    (lambda: vtl.LmsFilter(-8, 0.1), OverflowError, None),
    (lambda: vtl.NlmsFilter(32, 0.5, 0.0), ValueError, "epsilon must be positive"),
    (lambda: vtl.NlmsFilter(32, 0.5, float("nan")), ValueError, "epsilon must be positive"),
    (lambda: vtl.NlmsFilter(32, 0.0, 0.0), ValueError, "mu must be positive"),
    (lambda: vtl.NlmsFilter(0, 0.0, 0.0), ValueError, "taps must be at least 1"),
    (lambda: vtl.NlmsFilter(-1, 0.1, 0.1), OverflowError, None),
    (lambda: vtl.LmsFilter(8, "0.1"), TypeError, "argument 'mu'"),
    (lambda: vtl.NlmsFilter(8, 0.1, None), TypeError, "argument 'epsilon'"),
    # Impossible sizes are refused as memory errors, never wrapped.
    (lambda: vtl.LmsFilter(2 ** 62, 0.1), MemoryError, None),
    (lambda: vtl.NlmsFilter(2 ** 61 + 3, 0.1, 0.1), MemoryError, None),
    (lambda: vtl.LmsFilter(2 ** 64, 0.1), OverflowError, None),
])
def test_adaptive_construction_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("make", [lambda: vtl.LmsFilter(8, 0.1), lambda: vtl.NlmsFilter(8, 0.1, 0.1)])
def test_adaptive_process_checks_types_before_layout(make):
    good = noise(8, 19)
    strided = noise(16, 20)[::2]
    f = make()
    cases = [
        ((good.astype(np.float64), good), "argument 'input'"),
        ((good, [1.0]), "argument 'desired'"),
        # Both dtypes are checked before either layout.
        ((strided, good.astype(np.float64)), "argument 'desired'"),
        ((strided, good), "The given array is not contiguous"),
        ((good, strided), "The given array is not contiguous"),
    ]
    for args, message in cases:
        with pytest.raises(TypeError) as info:
            f.process(*args)
        assert str(info.value).startswith(message)
    assert not f.weights.any()


# ---- common array handling ---------------------------------------------------------------------

SINGLE_INPUT = [lambda: vtl.FirFilter([0.5, 0.5]), lambda: vtl.AcCoupler(250.0, 0.5), lambda: vtl.MedianFilter(3)]


@pytest.mark.parametrize("make", SINGLE_INPUT)
def test_single_input_array_handling(make):
    f = make()
    y = f.process(np.zeros(0, F32))
    assert y.dtype == F32 and y.shape == (0,)
    x = noise(20, 21)
    reference = make().process(x)
    f.process(x[:10])
    for bad, message in [(x.astype(np.float64), "argument 'input'"), (x.reshape(4, 5), "argument 'input'"),
                         (list(x), "argument 'input'"), (noise(40, 22)[::2], "The given array is not contiguous")]:
        with pytest.raises(TypeError) as info:
            f.process(bad)
        assert str(info.value).startswith(message)
    # A failed call changed nothing.
    assert_same_bits(f.process(x[10:]), reference[10:])


@pytest.mark.parametrize("cls, text_signature, summary", [
    (vtl.FirFilter, "(taps)", "FIR (Finite Impulse Response) filter."),
    (vtl.AcCoupler, "(sample_rate, cutoff)", "AC coupling filter for removing DC offset from signals."),
    (vtl.MedianFilter, "(window_size)", "Non-linear median filter for impulsive noise rejection."),
    (vtl.LmsFilter, "(taps, mu)", "LMS (Least Mean Squares) adaptive filter for noise cancellation."),
    (vtl.NlmsFilter, "(taps, mu, epsilon)", "NLMS (Normalized Least Mean Squares) adaptive filter."),
    (vtl.IirFilter, None, "IIR (Infinite Impulse Response) filter with cascaded biquad sections."),
])
def test_class_docstrings(cls, text_signature, summary):
    assert cls.__text_signature__ == text_signature
    assert cls.__doc__.splitlines()[0] == summary
    assert "# Example" in cls.__doc__


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer quarantines freed memory")
def test_dynamic_buffers_are_freed_with_their_objects():
    x = noise(64, 23)
    for _ in range(50):  # warm up allocator pools
        vtl.FirFilter(np.ones(1000, F32)).process(x)
    before = _resident_bytes()
    for _ in range(1500):
        # Each holds about 100 kB of heap buffers (taps and sample line, or weights and delay line).
        vtl.FirFilter(np.ones(8000, F32)).process(x)
        vtl.LmsFilter(10000, 0.01).process(x, x)
        vtl.NlmsFilter(10000, 0.01, 0.1).process(x, x)
    assert _resident_bytes() - before < 50 * 2 ** 20


def test_filters_run_on_a_small_stack():
    x = noise(3000, 24)

    def run():
        outputs = [vtl.FirFilter(noise(64, 25)).process(x), vtl.FirFilter(noise(500, 26)).process(x),
                   vtl.MedianFilter(7).process(x)]
        for f in (vtl.LmsFilter(64, 0.01), vtl.NlmsFilter(64, 0.5, 0.01)):
            outputs += [*f.process(x, x), f.weights]
            f.reset()
        return [o.shape for o in outputs]

    assert run_on_small_stack(run) == [(3000,)] * 3 + [(3000,), (3000,), (64,)] * 2
