import math

import numpy as np
import pytest

import vantelis as vtl

RADIUS = math.sqrt(16.00276)


def morlet_power(x, scales, fs, omega0):
    """Float64 transcription of the truncated Morlet sum: W(k, m) = sum_j x[j] conj(psi(c)) / sqrt(s),
    psi(c) = exp(i omega0 c) exp(-c^2 / 2), c = (j - m) / (fs s), over |j - m| <= half-width."""
    n = len(x)
    x = x.astype(np.float64)
    out = np.empty((len(scales), n))
    for k, s in enumerate(scales.astype(np.float64)):
        h = max(int(np.float32(fs) * (np.float32(RADIUS) * np.float32(s))), 1)
        for m in range(n):
            j = np.arange(max(0, m - h), min(n - 1, m + h) + 1)
            c = (j - m) / (fs * s)
            w = np.exp(-0.5 * c * c) / math.sqrt(s) * np.exp(-1j * omega0 * c)
            out[k, m] = abs(np.dot(x[j], w)) ** 2
    return out


@pytest.mark.parametrize("size, num_scales, fs, lo, hi, omega0", [
    (256, 8, 250.0, 8.0, 30.0, 6.0),
    (64, 4, 1000.0, 20.0, 500.0, 6.0),
    (128, 16, 100.0, 1.0, 40.0, 12.0),
    (512, 32, 2000.0, 50.0, 900.0, 3.0),
])
def test_power_matches_float64_morlet(size, num_scales, fs, lo, hi, omega0):
    rng = np.random.default_rng(size)
    t = np.arange(size) / fs
    x = (np.sin(2 * np.pi * (lo + hi) / 2 * t) + rng.standard_normal(size)).astype(np.float32)
    cwt = vtl.Cwt(size, num_scales, fs, lo, hi, omega0)
    power = cwt.power(x)
    assert power.dtype == np.float32 and power.shape == (num_scales, size) and power.flags.c_contiguous
    ref = morlet_power(x, cwt.scales(), fs, omega0)
    np.testing.assert_allclose(power, ref, rtol=1e-3, atol=1e-5 * ref.max())
    np.testing.assert_array_equal(cwt.magnitude(x), np.sqrt(power))


def test_scales_and_frequencies_against_geomspace():
    cwt = vtl.Cwt(256, 8, 250.0, 8.0, 30.0)
    scales = cwt.scales()
    freqs = cwt.frequencies()
    assert scales.dtype == freqs.dtype == np.float32 and scales.shape == freqs.shape == (8,)
    expected = np.geomspace(6.0 / (2 * np.pi * 30.0), 6.0 / (2 * np.pi * 8.0), 8)
    np.testing.assert_allclose(scales, expected, rtol=1e-5)
    np.testing.assert_allclose(freqs, np.geomspace(30.0, 8.0, 8), rtol=1e-5)
    np.testing.assert_allclose(scales * 1000, [31.83, 38.45, 46.44, 56.09, 67.74, 81.82, 98.83, 119.37], atol=0.01)
    np.testing.assert_array_equal(freqs, np.float32(6.0) / (scales * np.float32(6.2831855)))


@pytest.mark.parametrize("fs", [250.0, 500.0, 1000.0])
def test_unit_tone_magnitude_grows_with_the_sample_rate(fs):
    # Scales in seconds and no factor of the sample spacing: a unit tone at a scale's
    # pseudo-frequency reads 0.5 sqrt(2 pi) fs sqrt(s) there, the same for every rate once divided by fs.
    cwt = vtl.Cwt(1024, 8, fs, 8.0, 30.0)
    scales, freqs = cwt.scales().astype(np.float64), cwt.frequencies().astype(np.float64)
    for k in (0, 4, 7):
        x = np.cos(2 * np.pi * freqs[k] * np.arange(1024) / fs).astype(np.float32)
        middle = cwt.magnitude(x)[k, 512]
        assert middle == pytest.approx(0.5 * math.sqrt(2 * math.pi) * fs * math.sqrt(scales[k]), rel=2e-3)


def test_impulse_and_silence():
    fs = 250.0
    cwt = vtl.Cwt(256, 8, fs, 8.0, 30.0)
    np.testing.assert_array_equal(cwt.power(np.zeros(256, np.float32)), np.zeros((8, 256), np.float32))
    x = np.zeros(256, np.float32)
    x[100] = 1.0
    power = cwt.power(x)
    for k, s in enumerate(cwt.scales().astype(np.float64)):
        h = int(np.float32(fs) * (np.float32(RADIUS) * np.float32(s)))
        m = np.arange(256)
        c = (100 - m) / (fs * s)
        expected = np.where(np.abs(m - 100) <= h, np.exp(-c * c) / s, 0.0)
        np.testing.assert_allclose(power[k], expected, rtol=1e-4, atol=1e-7)
        assert np.all(power[k][np.abs(m - 100) > h] == 0.0)


def test_getters_and_repr():
    for size in (64, 128, 256, 512, 1024):
        for num_scales in (4, 8, 16, 32):
            assert vtl.Cwt(size, num_scales, 250.0, 8.0, 30.0).power(np.zeros(size, np.float32)).shape == \
                (num_scales, size)
    cwt = vtl.Cwt(size=256, num_scales=8, sample_rate=250.0, min_freq=8.0, max_freq=30.0)
    assert (cwt.size, cwt.num_scales, cwt.sample_rate, cwt.min_freq, cwt.max_freq, cwt.omega0) == \
        (256, 8, 250.0, 8.0, 30.0, 6.0)
    assert repr(cwt) == "Cwt(size=256, num_scales=8, sample_rate=250, freq_range=[8, 30] Hz)"
    odd = vtl.Cwt(64, 4, 250.3, 0.5, 100.25, 5.0)
    assert odd.sample_rate == 250.3000030517578
    assert repr(odd) == "Cwt(size=64, num_scales=4, sample_rate=250.3, freq_range=[0.5, 100.25] Hz)"
    vtl.Cwt(64, 4, 250.0, 8.0, 125.0)  # max_freq at Nyquist is accepted


NAN = float("nan")
INF = float("inf")
NOT_FINITE = "min_freq, max_freq, omega0 and sample_rate give wavelet scales or coefficients that are not finite in float32"
UNSUPPORTED = "Unsupported size/num_scales: ({}, {}). Sizes: 64, 128, 256, 512, 1024. Scales: 4, 8, 16, 32."


@pytest.mark.parametrize("args, message", [
    ((100, 8, 250.0, 0.0, 30.0), "min_freq must be positive"),
    ((256, 8, 250.0, NAN, 30.0), "min_freq must be positive"),
    ((256, 8, 250.0, 8.0, 8.0), "max_freq must be greater than min_freq"),
    ((256, 8, 250.0, 8.0, NAN), "max_freq must be greater than min_freq"),
    ((256, 8, 250.0, 8.0, 126.0), "max_freq must not exceed Nyquist frequency"),
    ((256, 8, NAN, 8.0, 30.0), "max_freq must not exceed Nyquist frequency"),
    ((256, 8, INF, 8.0, 30.0), "sample_rate must be finite"),
    ((256, 8, 250.0, 8.0, 30.0, 0.0), "omega0 must be positive"),
    ((256, 8, 250.0, 8.0, 30.0, -6.0), "omega0 must be positive"),
    ((256, 8, 250.0, 8.0, 30.0, NAN), "omega0 must be positive"),
    ((256, 8, 250.0, 8.0, 30.0, INF), "omega0 must be positive"),
    ((100, 8, 250.0, 8.0, 30.0), UNSUPPORTED.format(100, 8)),
    ((256, 5, 250.0, 8.0, 30.0), UNSUPPORTED.format(256, 5)),
    # In range, yet a scale over- or underflows float32 (today's scales: [nan inf inf inf], all NaN) ...
    ((64, 4, 250.0, 1e-40, 30.0), NOT_FINITE),
    ((64, 4, 250.0, 8.0, 30.0, 1e-45), NOT_FINITE),
    # ... or every scale is finite but so small beside the sample spacing that the wavelet's argument is not.
    ((64, 4, 1.0, 0.1, 0.5, 1e-40), NOT_FINITE),
])
def test_constructor_errors(args, message):
    with pytest.raises(ValueError) as info:
        vtl.Cwt(*args)
    assert str(info.value) == message


def test_extreme_parameters_that_are_accepted_give_no_nan():
    # Random parameters over the whole float32 range: whatever is accepted transforms a unit-scale
    # block without a NaN (huge normalisations of tiny scales may still overflow to inf).
    rng = np.random.default_rng(11)
    x = rng.standard_normal(64).astype(np.float32)
    accepted = 0
    for _ in range(3000):
        fs = float(10 ** rng.uniform(-38, 38))
        hi = fs / 2 * float(10 ** rng.uniform(-40, 0))
        lo = hi * float(10 ** rng.uniform(-40, 0))
        omega0 = float(10 ** rng.uniform(-45, 38))
        try:
            cwt = vtl.Cwt(64, 4, fs, lo, hi, omega0)
        except ValueError:
            continue
        accepted += 1
        scales, freqs = cwt.scales(), cwt.frequencies()
        assert np.isfinite(scales).all() and (scales > 0).all() and np.isfinite(freqs).all()
        assert not np.isnan(cwt.power(x)).any() and not np.isnan(cwt.magnitude(x)).any()
    assert accepted > 500


def test_argument_and_signal_errors():
    with pytest.raises(OverflowError):
        vtl.Cwt(-256, 8, 250.0, 8.0, 30.0)
    with pytest.raises(TypeError, match="omega0"):
        vtl.Cwt(256, 8, 250.0, 8.0, 30.0, "six")
    with pytest.raises(TypeError, match="sample_rate"):
        vtl.Cwt(256, 8, "fast", 8.0, 30.0)
    cwt = vtl.Cwt(256, 8, 250.0, 8.0, 30.0)
    for method in (cwt.power, cwt.magnitude):
        with pytest.raises(ValueError, match=r"^Signal has 255 elements, expected 256$"):
            method(np.zeros(255, np.float32))
        with pytest.raises(TypeError, match="signal"):
            method(np.zeros(256))
        with pytest.raises(TypeError, match="signal"):
            method(np.zeros((1, 256), np.float32))
        with pytest.raises(TypeError, match="The given array is not contiguous"):
            method(np.zeros(512, np.float32)[::2])
