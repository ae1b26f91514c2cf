import numpy as np
import pytest
from scipy import signal as sps
from scipy.integrate import trapezoid

import vantelis as vtl


def block(channels, n, seed=0, fs=250.0):
    """Tones in noise on an offset, which the spectrum keeps (nothing is subtracted)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    tones = np.sin(2 * np.pi * (6.0 + 3.0 * np.arange(channels))[:, None] * t)
    return (rng.standard_normal((channels, n)) + 2.0 * tones + 3.0).astype(np.float32)


def reference_band_power(x, fs, low, high, **periodogram_options):
    """The docstrings' SciPy calls: the periodogram with the symmetric Hann and no detrending,
    integrated by the trapezoid rule over bins floor(low/df) .. min(ceil(high/df), N/2)."""
    n = x.shape[-1]
    options = dict(window=sps.get_window("hann", n, fftbins=False), detrend=False)
    options.update(periodogram_options)
    _, p = sps.periodogram(x.astype(np.float64), fs=fs, axis=-1, **options)
    df = np.float32(np.float32(fs) / np.float32(n))
    lo = int(np.floor(np.float32(low) / df))
    hi = min(int(np.ceil(np.float32(high) / df)), n // 2) if np.isfinite(high) else n // 2
    if lo >= hi:
        return np.zeros(x.shape[0])
    return trapezoid(p[:, lo:hi + 1], dx=float(df), axis=-1)


@pytest.mark.parametrize("fft_size, channels, fs", [(256, 8, 250.0), (512, 1, 500.0), (1024, 64, 1000.0),
                                                    (256, 4, 256.0), (1024, 16, 128.0)])
def test_band_power_matches_periodogram_and_trapezoid(fft_size, channels, fs):
    mbp = vtl.MultiBandPower(fft_size, channels, fs)
    x = block(channels, fft_size, seed=fft_size + channels, fs=fs)
    assert mbp.compute(x) is None
    for low, high in [(0.5, 4.0), (4.0, 8.0), (8.0, 12.0), (12.0, 30.0), (30.0, 45.0), (0.0, fs / 2),
                      (8.2, 8.7), (fs / 2 - 3.0, fs), (0.0, float("inf"))]:
        ours = mbp.band_power(low, high)
        assert ours.dtype == np.float32 and ours.shape == (channels,)
        np.testing.assert_allclose(ours, reference_band_power(x, fs, low, high), rtol=1e-4, atol=1e-9,
                                   err_msg=f"band {low}..{high}")
    # SciPy's defaults (periodic window, mean removed) see nearly nothing of the offset.
    defaults = reference_band_power(x, fs, 0.0, 2.0, window="hann", detrend="constant")
    assert np.all(mbp.band_power(0.0, 2.0) > 10 * defaults)


@pytest.mark.parametrize("fft_size, stated", [(256, [170, 28, 9.2, 4.4]), (1024, [43, 7.6, 3.0, 1.8])])
def test_an_offset_leaks_past_bin_1(fft_size, stated):
    # What an offset of 1000 multiplies the bands from bin k to k + 1 (k = 2 .. 5) of unit white
    # noise by on average: 1 + the offset's own band power over the noise's, 2 * df / fs. The
    # leak is that of the symmetric Hann's spectrum |W|^2 at those bins.
    fs = float(fft_size)  # bins 1 Hz apart
    bands = [(k, k + 1.0) for k in range(2, 6)]
    mbp = vtl.MultiBandPower(fft_size, 1, fs)
    mbp.compute(np.full((1, fft_size), 1000.0, np.float32))
    average_ratio = 1 + np.array([mbp.band_power(*band)[0] for band in bands]) / (2 / fs)
    w = sps.get_window("hann", fft_size, fftbins=False)
    leak = np.abs(np.fft.rfft(w)) ** 2 / np.sum(w * w)
    np.testing.assert_allclose(average_ratio, 1 + 1e6 * (leak[2:6] + leak[3:7]) / 2, rtol=1e-4)
    np.testing.assert_allclose(average_ratio, stated, rtol=0.02)
    # On blocks of noise the mean ratio follows; with each block's mean removed first, as the
    # docstring advises, the bands keep their values.
    rng = np.random.default_rng(11)
    powers = {"noise": [], "offset": [], "removed": []}
    for _ in range(200):
        x = rng.standard_normal((1, fft_size)).astype(np.float32)
        shifted = x + np.float32(1000.0)
        for key, block in (("noise", x), ("offset", shifted), ("removed", shifted - shifted.mean())):
            mbp.compute(block)
            powers[key].append([mbp.band_power(*band)[0] for band in bands])
    mean = {key: np.mean(value, axis=0) for key, value in powers.items()}
    np.testing.assert_allclose(mean["offset"] / mean["noise"], average_ratio, rtol=0.2)
    np.testing.assert_allclose(mean["removed"] / mean["noise"], 1.0, atol=0.1)


DF = 250.0 / 256  # the resolution of the docstring's example


@pytest.mark.parametrize("band, same_bins", [
    ((12.0, 30.0), (12 * DF, 31 * DF)),  # widened outward to 11.72-30.27 Hz
    ((8.2, 8.7), (8 * DF, 9 * DF)),
    ((0.5, 4.0), (0.0, 5 * DF)),  # starts in bin 0, with the block's mean
    ((100.0, 300.0), (100.0, 125.0)),  # cut at the Nyquist bin
    ((0.0, 1e30), (0.0, 125.0)),
    ((125.0, 300.0), None),  # wholly at or above Nyquist: zeros
    ((200.0, 300.0), None),
])
def test_band_is_widened_outward_to_whole_bins(band, same_bins):
    mbp = vtl.MultiBandPower(256, 4, 250.0)
    mbp.compute(block(4, 256, seed=5))
    expected = np.zeros(4, np.float32) if same_bins is None else mbp.band_power(*same_bins)
    np.testing.assert_array_equal(mbp.band_power(*band), expected)


def test_widened_beta_of_a_10_hz_sine():
    # The leakage of a 10 Hz sine falls steeply toward 12 Hz, so bin 12 (11.72 Hz), which the
    # widening takes in, outweighs all of 12-30 Hz.
    mbp = vtl.MultiBandPower(256, 1, 250.0)
    mbp.compute(np.sin(2 * np.pi * 10.0 * np.arange(256) / 250.0).astype(np.float32)[None, :])
    beta = mbp.band_power(12.0, 30.0)[0]
    f = np.arange(129) * DF
    _, p = sps.periodogram(np.sin(2 * np.pi * 10.0 * np.arange(256) / 250.0), fs=250.0,
                           window=sps.get_window("hann", 256, fftbins=False), detrend=False)
    inside = (f >= 12.0) & (f <= 30.0)
    assert 18.5 < beta / trapezoid(p[inside], f[inside]) < 19.5


def test_repeated_queries_and_layouts_agree():
    x = block(8, 256, seed=7)
    mbp = vtl.MultiBandPower(256, 8, 250.0)
    mbp.compute(x)
    alpha = mbp.band_power(8.0, 12.0)
    mbp.band_power(12.0, 30.0)
    np.testing.assert_array_equal(mbp.band_power(8.0, 12.0), alpha)

    for layout in (np.asfortranarray(x), np.ascontiguousarray(x.T).T,
                   np.repeat(x, 2, axis=1)[:, ::2]):
        other = vtl.MultiBandPower(256, 8, 250.0)
        other.compute(layout)
        np.testing.assert_array_equal(other.band_power(8.0, 12.0), alpha)

    zero = vtl.MultiBandPower(256, 8, 250.0)
    zero.compute(np.zeros((8, 256), np.float32))
    np.testing.assert_array_equal(zero.band_power(0.0, 125.0), np.zeros(8, np.float32))


def test_non_finite_sample_stays_in_its_channel():
    x = block(4, 512, seed=9)
    x[2, 17] = np.nan
    mbp = vtl.MultiBandPower(512, 4, 250.0)
    mbp.compute(x)
    p = mbp.band_power(1.0, 40.0)
    assert np.isnan(p[2]) and np.all(np.isfinite(p[[0, 1, 3]]))


def test_compute_reset_state():
    mbp = vtl.MultiBandPower(256, 1, 250.0)
    not_computed = "^Must call compute\\(\\) before querying band power$"
    with pytest.raises(ValueError, match=not_computed):
        mbp.band_power(8.0, 12.0)
    x = block(1, 256, seed=11)
    mbp.compute(x)
    first = mbp.band_power(8.0, 12.0)
    assert mbp.reset() is None
    with pytest.raises(ValueError, match=not_computed):
        mbp.band_power(8.0, 12.0)
    mbp.compute(x)
    np.testing.assert_array_equal(mbp.band_power(8.0, 12.0), first)


@pytest.mark.parametrize(
    "low, high, message",
    [
        (10.0, 10.0, "low_hz must be less than high_hz"),
        (12.0, 8.0, "low_hz must be less than high_hz"),
        (-1.0, 10.0, "Lower frequency bound must be non-negative"),
        (float("nan"), 10.0, "Lower frequency bound must be non-negative"),
        (5.0, float("nan"), "Upper frequency must be greater than lower frequency"),
    ],
)
def test_band_errors(low, high, message):
    mbp = vtl.MultiBandPower(256, 1, 250.0)
    with pytest.raises(ValueError) as info:
        mbp.band_power(low, high)  # the band checks come before the computed check
    assert str(info.value) == message


SIZES = "fft_size must be 256, 512, or 1024 and channels must be 1, 4, 8, 16, 32, or 64"


@pytest.mark.parametrize(
    "args, message",
    [
        ((256, 8, 0.0), "sample_rate must be positive"),
        ((128, 8, -1.0), "sample_rate must be positive"),
        ((256, 8, float("nan")), "sample_rate must be positive"),
        ((256, 8, float("inf")), "sample_rate must be finite"),
        ((128, 8, 250.0), SIZES),
        ((256, 2, 250.0), SIZES),
    ],
)
def test_constructor_errors(args, message):
    with pytest.raises(ValueError) as info:
        vtl.MultiBandPower(*args)
    assert str(info.value) == message


def test_compute_errors():
    mbp = vtl.MultiBandPower(256, 8, 250.0)
    with pytest.raises(ValueError, match="^Channel count mismatch: expected 8, got 256$"):
        mbp.compute(np.zeros((256, 8), np.float32))
    with pytest.raises(ValueError, match="^Sample count mismatch: expected 256, got 255$"):
        mbp.compute(np.zeros((8, 255), np.float32))
    with pytest.raises(TypeError, match="signals"):
        mbp.compute(np.zeros((8, 256), np.float64))
    with pytest.raises(TypeError, match="signals"):
        mbp.compute(np.zeros(256, np.float32))
    with pytest.raises(OverflowError):
        vtl.MultiBandPower(256, -8, 250.0)


def test_getters_and_repr():
    mbp = vtl.MultiBandPower(256, 8, 250.0)
    assert (mbp.fft_size, mbp.channels, mbp.sample_rate) == (256, 8, 250.0)
    assert repr(mbp) == "MultiBandPower(fft_size=256, channels=8, sample_rate=250)"
    slow = vtl.MultiBandPower(1024, 64, 0.1)
    assert slow.sample_rate == 0.10000000149011612
    assert repr(slow) == "MultiBandPower(fft_size=1024, channels=64, sample_rate=0.1)"
