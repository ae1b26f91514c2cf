import numpy as np
import pytest
from scipy import signal as sps

import vantelis as vtl

SYMMETRIC_WINDOWS = {
    "rectangular": lambda n: np.ones(n),
    "hann": lambda n: sps.windows.hann(n, sym=True),
    "hamming": lambda n: sps.windows.hamming(n, sym=True),
    "blackman": lambda n: np.clip(sps.windows.blackman(n, sym=True), 0.0, None),
    "blackman_harris": lambda n: sps.windows.blackmanharris(n, sym=True),
}


def noise(n, seed=0, scale=1.0):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(np.float32)


@pytest.mark.parametrize(
    "window, fft_size, overlap, length, fs",
    [
        ("hann", 256, 0.5, 2500, 250.0),
        ("hamming", 512, 0.0, 4000, 1000.0),
        ("blackman", 1024, 0.75, 5000, 512.0),
        ("blackman_harris", 2048, 0.3, 2048, 100.0),
        ("rectangular", 4096, 0.5, 10000, 30000.0),
        ("hann", 256, 0.3, 1000, 256.0),
    ],
)
def test_estimate_matches_scipy_welch(window, fft_size, overlap, length, fs):
    x = noise(length, seed=fft_size) + np.sin(2 * np.pi * 10 * np.arange(length) / fs).astype(np.float32)
    freqs, psd = vtl.WelchPsd(fft_size, window, overlap).estimate(x, fs)
    noverlap = int(np.float32(overlap) * fft_size)
    ref_f, ref_p = sps.welch(x.astype(np.float64), fs=fs, window=SYMMETRIC_WINDOWS[window](fft_size),
                             nperseg=fft_size, noverlap=noverlap, detrend=False, scaling="density")
    assert freqs.dtype == np.float32 and psd.dtype == np.float32
    assert freqs.shape == psd.shape == (fft_size // 2 + 1,)
    np.testing.assert_array_equal(freqs, np.fft.rfftfreq(fft_size, 1.0 / fs).astype(np.float32))
    np.testing.assert_allclose(psd, ref_p, rtol=2e-3, atol=1e-5 * ref_p.max())


SCIPY_NAMES = {"rectangular": "boxcar", "blackman_harris": "blackmanharris"}


@pytest.mark.parametrize("window, fft_size, overlap", [
    ("hann", 512, 0.5), ("rectangular", 256, 0.3), ("blackman_harris", 1024, 0.75), ("hamming", 2048, 0.0),
])
def test_the_scipy_call_the_docstring_gives_is_the_same_estimate(window, fft_size, overlap):
    # An ECG-like trace at 360 Hz with an offset and a slow drift, where SciPy's defaults (a
    # periodic window, each segment's mean removed) change the low bins by large factors.
    fs = 360.0
    t = np.arange(20000) / fs
    x = (1.5 + 0.4 * np.sin(2 * np.pi * 0.3 * t) + np.sin(2 * np.pi * 1.2 * t) ** 15
         + 0.05 * np.random.default_rng(3).standard_normal(len(t))).astype(np.float32)
    _, psd = vtl.WelchPsd(fft_size, window, overlap).estimate(x, fs)
    window_values = sps.get_window(SCIPY_NAMES.get(window, window), fft_size, fftbins=False)
    _, same = sps.welch(x, fs=fs, nperseg=fft_size, noverlap=int(overlap * fft_size), detrend=False,
                        window=window_values)
    np.testing.assert_allclose(psd, same, rtol=1e-4, atol=1e-6 * same.max())
    _, defaults = sps.welch(x, fs=fs, nperseg=fft_size, noverlap=int(overlap * fft_size),
                            window=SCIPY_NAMES.get(window, window))
    assert psd[0] > 5 * defaults[0]


def test_segments_and_unused_tail():
    est = vtl.WelchPsd(256, "rectangular", 0.5)
    x = noise(300, seed=1)
    y = x.copy()
    y[256:] = 1000.0  # samples after the only whole segment take no part
    np.testing.assert_array_equal(est.estimate(x, 1.0)[1], est.estimate(y, 1.0)[1])

    ones = np.ones(256, dtype=np.float32)
    _, psd = est.estimate(ones, 1.0)
    assert psd[0] == 256.0
    np.testing.assert_allclose(psd[1:], 0.0, atol=1e-6)


def test_frequency_axis_and_white_noise_level():
    freqs, psd = vtl.WelchPsd(256).estimate(noise(250 * 200, seed=2, scale=2.0), 250.0)
    assert freqs[1] == 0.9765625 and freqs[128] == 125.0
    # Variance 4 at 250 Hz: interior bins near 2*4/250, the two end bins near 4/250.
    assert np.mean(psd[1:128]) == pytest.approx(8 / 250, rel=0.03)
    assert psd[0] == pytest.approx(4 / 250, rel=0.3)


@pytest.mark.parametrize("fft_size, stated", [(256, [300, 43, 13]), (4096, [19, 3.5, 1.7])])
def test_an_offset_leaks_past_the_main_lobe(fft_size, stated):
    # What an offset of 1000 multiplies 'hann' bins 2 to 4 of unit white noise by on average:
    # 1 + 1000^2 |W(k)|^2 / sum(w^2), W the DFT of the symmetric window.
    fs = float(fft_size)
    w = sps.get_window("hann", fft_size, fftbins=False)
    leak = np.abs(np.fft.rfft(w)) ** 2 / np.sum(w * w)
    np.testing.assert_allclose(1 + 1e6 * leak[2:5], stated, rtol=0.02)
    # The offset alone is that leak, as a density; on noise the ratio follows.
    _, constant = vtl.WelchPsd(fft_size).estimate(np.full(2 * fft_size, 1000.0, np.float32), fs)
    np.testing.assert_allclose(constant[2:5], 1e6 * leak[2:5] * 2 / fs, rtol=1e-3)
    x = noise(200 * fft_size, seed=5)
    _, plain = vtl.WelchPsd(fft_size).estimate(x, fs)
    _, shifted = vtl.WelchPsd(fft_size).estimate(x + np.float32(1000.0), fs)
    np.testing.assert_allclose(shifted[2:5] / plain[2:5], 1 + 1e6 * leak[2:5], rtol=0.15)
    # The rectangular window keeps it in bin 0.
    _, flat = vtl.WelchPsd(fft_size, "rectangular").estimate(np.full(fft_size, 1000.0, np.float32), fs)
    assert np.max(flat[1:]) < 1e-9 * flat[0]


@pytest.mark.parametrize("amplitude, segments, finite", [
    (1e15, 250, True), (1e15, 400, False),  # a tone at 1e15 overflows the Hann sum past 324 segments
    (1e15 / 10 ** 0.5, 2500, True), (1e15 / 10 ** 0.5, 4000, False),  # ... and 10 times as many at 1e15/sqrt(10)
])
def test_the_segment_sum_bounds_the_largest_sample(amplitude, segments, finite):
    n = 2048 * (segments + 1)
    x = (amplitude * np.sin(2 * np.pi * 10 * np.arange(n) / 360.0)).astype(np.float32)
    _, psd = vtl.WelchPsd(4096).estimate(x, 360.0)
    assert np.isfinite(psd).all() == finite


def segments_before_overflow(window, amplitude, n=4096):
    """How many periodograms of a tone of that amplitude on a bin fit a float32 sum: its peak
    bin holds (amplitude * sum(w) / 2)^2 per segment."""
    return int(np.finfo(np.float32).max / (amplitude * SYMMETRIC_WINDOWS[window](n).sum() / 2) ** 2)


@pytest.mark.parametrize("window, stated", [("rectangular", 81), ("hamming", 278), ("hann", 324),
                                            ("blackman", 460), ("blackman_harris", 630)])
def test_segments_a_tone_at_1e15_takes_to_overflow_the_sum(window, stated):
    assert segments_before_overflow(window, 1e15) == stated
    # Segments of 4096 samples every 2048: the last of `stated` ends at 2048 * (stated + 1).
    x = (1e15 * np.sin(2 * np.pi * 100 * np.arange(2048 * (stated + 2)) / 4096)).astype(np.float32)
    welch = vtl.WelchPsd(4096, window)
    assert np.isfinite(welch.estimate(x[:2048 * (stated + 1)], 360.0)[1]).all()
    assert np.isinf(welch.estimate(x, 360.0)[1][100])


def test_estimates_are_repeatable_and_leave_the_input_alone():
    est = vtl.WelchPsd(512, "hamming", 0.25)
    x = noise(3000, seed=3)
    before = x.copy()
    a = est.estimate(x, 500.0)
    b = est.estimate(x, 500.0)
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(x, before)
    assert a[1].flags.c_contiguous and a[1].flags.writeable


@pytest.mark.parametrize("alias, name", [("RECT", "rectangular"), ("Hanning", "hann"), ("HAMMING", "hamming"),
                                         ("BlackmanHarris", "blackman_harris"), ("Blackman_Harris", "blackman_harris")])
def test_window_names_are_matched_after_lower_casing(alias, name):
    x = noise(3000, seed=4)
    np.testing.assert_array_equal(vtl.WelchPsd(512, alias).estimate(x, 250.0)[1],
                                  vtl.WelchPsd(512, name).estimate(x, 250.0)[1])
    assert vtl.WelchPsd(512, alias).window == alias.lower()


def test_getters_and_repr():
    est = vtl.WelchPsd(512, "Hanning", 0.25)
    assert (est.fft_size, est.window, est.overlap) == (512, "hanning", 0.25)
    assert repr(est) == "WelchPsd(fft_size=512, window=hanning, overlap=0.25)"
    assert repr(vtl.WelchPsd(256)) == "WelchPsd(fft_size=256, window=hann, overlap=0.5)"
    assert repr(vtl.WelchPsd(256, "HANN", 0.0)) == "WelchPsd(fft_size=256, window=hann, overlap=0)"
    assert vtl.WelchPsd(256, overlap=0.3).overlap == 0.30000001192092896
    assert vtl.WelchPsd(fft_size=1024, window="RECT").window == "rect"


OVERLAP = "overlap must be in [0.0, 1.0)"
WINDOW = "window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"
SIZE = "fft_size must be 256, 512, 1024, 2048, or 4096"


@pytest.mark.parametrize(
    "args, message",
    [
        ((256, "hann", 1.0), OVERLAP),
        ((256, "hann", -0.1), OVERLAP),
        ((256, "hann", float("nan")), OVERLAP),
        ((256, "hann", 0.99999999), OVERLAP),
        ((128, "nope", 2.0), OVERLAP),
        ((128, "blackman-harris", 0.5), WINDOW),
        ((128, "hann", 0.5), SIZE),
        ((300,), SIZE),
    ],
)
def test_constructor_errors_in_order(args, message):
    with pytest.raises(ValueError) as info:
        vtl.WelchPsd(*args)
    assert str(info.value) == message


def test_constructor_argument_types():
    with pytest.raises(OverflowError):
        vtl.WelchPsd(-256)
    with pytest.raises(TypeError, match="fft_size"):
        vtl.WelchPsd(256.0)
    with pytest.raises(TypeError, match="window"):
        vtl.WelchPsd(256, 1)
    with pytest.raises(TypeError, match="overlap"):
        vtl.WelchPsd(256, "hann", "half")


def test_estimate_errors():
    est = vtl.WelchPsd(256)
    with pytest.raises(ValueError, match=r"^Signal length 255 must be >= fft_size 256$"):
        est.estimate(noise(255), 250.0)
    for rate in (0.0, -1.0):
        with pytest.raises(ValueError, match=r"^sample_rate must be positive$"):
            est.estimate(noise(256), rate)
    with pytest.raises(TypeError, match="signal"):
        est.estimate(noise(256).astype(np.float64), 250.0)
    with pytest.raises(TypeError, match="signal"):
        est.estimate(noise(512).reshape(2, 256), 250.0)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        est.estimate(noise(512)[::2], 250.0)
    with pytest.raises(TypeError, match="sample_rate"):
        est.estimate(noise(256), "fast")
