"""Float32 paths scale with their samples across the ranges the README's table of units states.

A range bounds the largest |sample|. Each path runs on a 10 Hz rhythm in noise (with an offset),
brought to a largest |sample| of 1 and multiplied by s at both ends of its stated range, and must
give its result at s = 1 times s^k (k = 1 for linear results, 2 for squares, 0 for quantities free
of units), to 1e-4 of the result's largest magnitude. Parameters in the data's units (thresholds,
lambda_, mu, epsilon) are scaled with the data. Each path is taken at its largest size, where the
sums of a block or segment grow the most. The raw correlation sums grow with the signals' length,
whatever it is, so their upper end is a bound on rms * sqrt(n), and they are taken where the
louder signal reaches it.

The lower ends of the spectra are stated for the bins that matter, on a recording with a real
dynamic range: a real ECG (tests/data/README.md), on which every bin within 60 dB of the peak must
stay within 1 % at the stated amplitude, at the smallest and the largest size of each path.
"""
import pathlib
import re

import numpy as np
import pytest
from scipy import signal as sps

import vantelis as vtl

FS = 250.0
TOLERANCE = 1e-4
ROOT = pathlib.Path(__file__).resolve().parent
README = (ROOT.parent / "README.md").read_text(encoding="utf-8")


def rhythm(n, channels=None, seed=0):
    """A 10 Hz rhythm in noise on an offset, its largest |sample| 1."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / FS
    if channels is None:
        x = np.sin(2 * np.pi * 10 * t) + 0.5 * rng.standard_normal(n) + 0.2
    else:
        phases = np.linspace(0, np.pi, channels)
        x = (np.sin(2 * np.pi * 10 * t[:, None] + phases) + 0.5 * rng.standard_normal((n, channels))
             + 0.2 * np.arange(channels))
    return x / np.max(np.abs(x))


X = rhythm(16384)
Y = 0.7 * rhythm(16384, seed=1) + 0.6 * np.roll(X, 3)  # coupled to X, for coherence and xcorr
Y /= np.max(np.abs(Y))
X8 = rhythm(1024, channels=8)
X4 = rhythm(1024, channels=4)


def f32(x, s):
    return (x * s).astype(np.float32)


def flat(*parts):
    return np.concatenate([np.asarray(p, dtype=np.float64).ravel() for p in parts])


def events(found):
    """(positions, amplitudes) of detector events: positions must not move with the units."""
    return [(i, c) for i, c, _ in found], np.array([a for _, _, a in found], dtype=np.float64)


def oasis(s):
    rng = np.random.default_rng(3)
    level, trace = 0.0, []
    for spike in rng.random(400) < 0.03:
        level = 0.95 * level + spike
        trace.append(level)
    trace = np.array(trace) + 0.05 * rng.standard_normal(400)
    unit = np.max(np.abs(trace))
    deconv = vtl.OasisDeconvolution(1, 0.95, 0.1 * s / unit)
    zero = np.zeros(1, np.float32)
    steps = [deconv.update(np.array([v], np.float32), zero) for v in f32(trace / unit, s)]
    return flat(*[c for c, _ in steps], *[p for _, p in steps])


def detections(detector, s):
    positions, amplitudes = events(detector.process(f32(X8, s)))
    return flat(amplitudes, getattr(detector, "thresholds", [])), positions


def zscores(s):
    detector = vtl.ZscoreArtifact(8, 3.0, 100)
    block = f32(X8[:300], s)
    for row in block[:-1]:
        detector.update(row)
    return detector.zscore(block[-1]), detector.std_dev() / s


def windowed_rms(s, measure):
    rms = vtl.WindowedRms(1, 128)
    for value in f32(X[:400], s):
        rms.process(np.array([value], np.float32))
    return getattr(rms, measure)()


def band_powers(s):
    mbp = vtl.MultiBandPower(1024, 1, FS)
    mbp.compute(f32(X[:1024], s)[None, :].copy())
    return flat(*[mbp.band_power(lo, hi) for lo, hi in [(1, 4), (4, 8), (8, 12), (12, 30), (30, 100)]])


# (name in the README's table, case id, k, function of s). k = "phase" compares angles.
LINEAR = [
    ("IirFilter", "highpass", 1, lambda s: vtl.IirFilter.butterworth_highpass(FS, 1.0).process(f32(X[:2048], s))),
    ("IirFilter", "bandpass", 1,
     lambda s: vtl.IirFilter.butterworth_bandpass(FS, 8.0, 30.0, order=8).process(f32(X[:2048], s))),
    ("FirFilter", "taps", 1, lambda s: vtl.FirFilter([0.1, 0.2, 0.4, 0.2, 0.1]).process(f32(X[:2048], s))),
    ("AcCoupler", "ac", 1, lambda s: vtl.AcCoupler(FS, 0.5).process(f32(X[:2048], s))),
    ("MedianFilter", "median", 1, lambda s: vtl.MedianFilter(5).process(f32(X[:2048], s))),
    ("NotchFilter", "notch", 1, lambda s: vtl.NotchFilter.powerline_50hz(FS, 4).process(f32(X4, s))),
    ("Decimator", "decimate", 1, lambda s: vtl.Decimator(4, 8).process(f32(X8, s))),
    ("Interpolator", "interpolate", 1, lambda s: vtl.Interpolator(4, 8, "linear").process(f32(X8, s))),
    ("CAR", "car", 1, lambda s: vtl.CAR(8).process(f32(X8, s))),
    ("SurfaceLaplacian", "laplacian", 1, lambda s: vtl.SurfaceLaplacian.linear(8).process(f32(X8, s))),
    ("ChannelRouter", "router", 1, lambda s: vtl.ChannelRouter.select(8, [7, 0, 3]).process(f32(X8, s))),
    ("apply_window", "window", 1, lambda s: vtl.apply_window(f32(X[:512], s), "hann")),
    ("ThresholdDetector", "events", 1, lambda s: detections(vtl.ThresholdDetector(8, 0.42 * s, 10), s)),
    ("AdaptiveThresholdDetector", "events", 1, lambda s: detections(vtl.AdaptiveThresholdDetector(8, 2.5, 10, 200), s)),
    ("ZeroCrossingDetector", "crossings", 0,
     lambda s: (np.zeros(1), vtl.ZeroCrossingDetector(8, 0.03 * s).detect(f32(X8 - X8.mean(axis=0), s)).tolist())),
    ("ArtifactDetector", "flags", 0,
     lambda s: (np.zeros(1), [vtl.ArtifactDetector(8, 0.7 * s, 0.28 * s).detect(row).tolist() for row in f32(X8, s)])),
    ("ZscoreArtifact", "zscore", 0, lambda s: flat(*zscores(s))),
    ("WindowedRms.rms", "rms", 1, lambda s: windowed_rms(s, "rms")),
    ("EnvelopeFollower", "absolute", 1,
     lambda s: vtl.EnvelopeFollower(4, FS, 0.01, 0.1, "absolute").process_block(f32(X4, s))),
    ("OasisDeconvolution", "oasis", 1, oasis),
    ("find_peak", "peak", 1, lambda s: (np.array([vtl.find_peak(f32(X, s))[1]]), vtl.find_peak(f32(X, s))[0])),
    ("xcorr", "coeff", 0, lambda s: vtl.xcorr(f32(X[:512], s), f32(Y[:512], s), "coeff")),
    ("autocorr", "coeff", 0, lambda s: vtl.autocorr(f32(X[:512], s), "coeff")),
]

BLOCK_SUMS = [
    ("Fft.forward", "2048", 1, lambda s: flat(*vtl.Fft(2048).forward(f32(X[:2048], s)))),
    ("Stft.transform", "2048", 1, lambda s: flat(*vtl.Stft(2048, 512).transform(f32(X, s)))),
    ("HilbertTransform", "transform", 1, lambda s: vtl.HilbertTransform(2048).transform(f32(X[:2048], s))),
    ("HilbertTransform", "phase", "phase",
     lambda s: vtl.HilbertTransform(2048).instantaneous_phase(f32(X[:2048], s))),
    ("HilbertTransform", "frequency", 0,
     lambda s: vtl.HilbertTransform(2048).instantaneous_frequency(f32(X[:2048], s), FS)),
]

SQUARES = [
    ("HilbertTransform.instantaneous_amplitude", "2048", 1,
     lambda s: vtl.HilbertTransform(2048).instantaneous_amplitude(f32(X[:2048], s))),
    ("WindowedRms.power", "power", 2, lambda s: windowed_rms(s, "power")),
    ("EnvelopeFollower", "squared", 2,
     lambda s: vtl.EnvelopeFollower(4, FS, 0.01, 0.1, "squared").process_block(f32(X4, s))),
]

CORRELATION_LENGTH = 4096
CORRELATION_SUMS = [
    (name, norm, 2, call)
    for norm in ["none", "biased", "unbiased"]
    for name, call in [
        ("xcorr", lambda s, norm=norm: vtl.xcorr(f32(X[:CORRELATION_LENGTH], s), f32(Y[:CORRELATION_LENGTH], s),
                                                  norm)),
        ("autocorr", lambda s, norm=norm: vtl.autocorr(f32(X[:CORRELATION_LENGTH], s), norm)),
    ]
]

SPECTRA = [
    ("Fft.power_spectrum", "2048", 2, lambda s: vtl.Fft(2048).power_spectrum(f32(X[:2048], s))),
    ("Stft.power", "2048", 2, lambda s: vtl.Stft(2048, 512).power(f32(X, s))),
    ("coherence", "rectangular 4096", 0, lambda s: vtl.coherence(f32(X, s), f32(Y, s), 4096, "rectangular")[1]),
    ("spectral_coherence", "4096", 0, lambda s: vtl.spectral_coherence(f32(X, s), f32(Y, s), 4096, FS)[1]),
]

DENSITIES = [
    ("WelchPsd", "hann 4096", 2, lambda s: vtl.WelchPsd(4096, "hann").estimate(f32(X, s), FS)[1]),
    ("WelchPsd", "rectangular 4096", 2, lambda s: vtl.WelchPsd(4096, "rectangular").estimate(f32(X, s), FS)[1]),
    ("MultiBandPower", "1024", 2, band_powers),
]

ADAPTIVE = [
    ("LmsFilter", "mu / s^2", 1, lambda s: flat(*vtl.LmsFilter(16, 0.015 / (s * s)).process(f32(X[:2048], s),
                                                                                         f32(Y[:2048], s)))),
    ("NlmsFilter", "epsilon s^2", 1,
     lambda s: flat(*vtl.NlmsFilter(16, 0.5, 0.0013 * s * s).process(f32(X[:2048], s), f32(Y[:2048], s)))),
]

# The README's ranges, as its table words them, and the paths each one covers.
RANGES = [
    ("1e-37 to 1e37", LINEAR),
    ("1e-37 to 1e34", BLOCK_SUMS),
    ("1e-19 to 1e17", SQUARES),
    ("1e-19 to rms·√n = 1e19", CORRELATION_SUMS),
    ("1e-19 to 1e15", SPECTRA),
    ("1e-17 to 1e15", DENSITIES),
    ("1e-18 to 1e18", ADAPTIVE),
]
# Their lower ends hold for the bins within 60 dB of the peak, and are tested on the ECG below.
SPECTRAL_RANGES = {"1e-19 to 1e15": SPECTRA, "1e-17 to 1e15": DENSITIES}


def ends(text):
    low, by_rms, high = re.fullmatch(r"(1e-?\d+) to (rms·√n = )?(1e-?\d+)", text).groups()
    return float(low), float(high), by_rms is not None


def rms_scale(bound):
    """The s at which rms * sqrt(n) of the louder correlated signal is the bound."""
    n = CORRELATION_LENGTH
    return bound / max(np.sqrt(np.sum(X[:n] ** 2)), np.sqrt(np.sum(Y[:n] ** 2)))


CASES = [
    pytest.param(name, k, call, scale, id=f"{name} {case} at {scale:g}")
    for text, paths in RANGES
    for low, high, by_rms in [ends(text)]
    for scale in ([high] if text in SPECTRAL_RANGES else [low, high if not by_rms else rms_scale(high)])
    for name, case, k, call in paths
]


def split(result):
    """(values as float64, exact part) of a path's result."""
    if isinstance(result, tuple):
        return np.asarray(result[0], dtype=np.float64), result[1]
    return np.asarray(result, dtype=np.float64), None


@pytest.mark.parametrize("name, k, call, scale", CASES)
def test_result_scales_with_the_samples_at_the_ends_of_the_stated_range(name, k, call, scale):
    want, want_exact = split(call(1.0))
    got, got_exact = split(call(scale))
    assert got_exact == want_exact
    assert got.shape == want.shape and np.all(np.isfinite(got))
    if k == "phase":
        error = np.abs(np.angle(np.exp(1j * (got - want))))
    else:
        error = np.abs(got / scale**k - want)
    size = np.max(np.abs(want))
    assert np.max(error) <= TOLERANCE * size if size > 0 else np.all(got == 0)


def cwt_upper_end(fs, min_freq, omega0=6.0):
    """The README's upper end of Cwt: 7e18 / (sample_rate * sqrt(s)), s the largest scale in s.
    |W| of any signal is at most its largest |sample| times sqrt(2 pi) * sample_rate * sqrt(s),
    and the power overflows once |W| passes sqrt(float32 max) = 1.8e19."""
    return 7e18 / (fs * np.sqrt(omega0 / (2 * np.pi * min_freq)))


@pytest.mark.parametrize("fs, min_freq, max_freq", [(FS, 2.0, 100.0), (1000.0, 8.0, 30.0), (30000.0, 8.0, 30.0)])
def test_cwt_scales_up_to_an_upper_end_that_falls_with_the_sample_rate(fs, min_freq, max_freq):
    cwt = vtl.Cwt(1024, 32, fs, min_freq, max_freq)
    t = np.arange(1024) / fs
    tone = np.sin(2 * np.pi * min_freq * t)  # the signal whose |W| comes closest to the bound
    high = cwt_upper_end(fs, min_freq)
    for x in (X[:1024], tone / np.max(np.abs(tone))):
        for scale, k, transform in [(high, 2, cwt.power), (high, 1, cwt.magnitude), (1e-19, 2, cwt.power)]:
            want = transform(f32(x, 1.0)).astype(np.float64)
            got = transform(f32(x, scale)).astype(np.float64)
            assert np.all(np.isfinite(got))
            assert np.max(np.abs(got / scale**k - want)) <= TOLERANCE * np.max(want)
    # Not loose by orders of magnitude: the tone overflows at 4 times the bound where the block
    # holds its whole wavelet (about 4 s * sample_rate samples on each side).
    if 8 * cwt.scales().max() * fs <= 1024:
        assert np.isinf(cwt.power(f32(tone, 4 * high))).any()
    assert "7e18 / (sample_rate·√s)" in [where for names, where in readme_rows() if "`Cwt`" in names][0]


ECG_RATE = 360.0
_RAW = np.load(ROOT / "data" / "ecg_mitdb_208.npy").astype(np.float64)
ECG = (_RAW - 1024.0) / 200.0  # millivolts
ECG /= np.max(np.abs(ECG))
ECG2 = np.roll(ECG, 7) + 0.05 * np.random.default_rng(5).standard_normal(len(ECG))  # a second lead
ECG2 /= np.max(np.abs(ECG2))


def single_bins(n, a):
    """MultiBandPower's spectrum, read one bin pair at a time."""
    mbp = vtl.MultiBandPower(n, 1, ECG_RATE)
    mbp.compute(a[None, :n].copy())
    df = ECG_RATE / n
    return np.concatenate([mbp.band_power(k * df, (k + 1) * df) for k in range(n // 2)])


def peak_bins(power):
    return power >= np.max(power) * 1e-6


def coherence_bins(n, segments):
    """Bins where both leads hold power within 60 dB of their peaks (float64 periodograms)."""
    window = sps.get_window("hann", n, fftbins=False)
    if segments:
        powers = [sps.welch(x, nperseg=n, noverlap=n // 2, window=window, detrend=False)[1] for x in (ECG, ECG2)]
    else:
        powers = [np.abs(np.fft.rfft(window * x[:n])) ** 2 for x in (ECG, ECG2)]
    return lambda _: peak_bins(powers[0]) & peak_bins(powers[1])


# (name, size, k, call(a, b), bins that matter given the result at s = 1), at each path's smallest
# and largest size: the smallest holds the least power per bin.
ECG_PATHS = [
    ("Fft.power_spectrum", 64, 2, lambda a, b: vtl.Fft(64).power_spectrum(a[:64]), peak_bins),
    ("Fft.power_spectrum", 2048, 2, lambda a, b: vtl.Fft(2048).power_spectrum(a[:2048]), peak_bins),
    ("Stft.power", 64, 2, lambda a, b: vtl.Stft(64, 32).power(a), peak_bins),
    ("Stft.power", 2048, 2, lambda a, b: vtl.Stft(2048, 512).power(a), peak_bins),
    ("coherence", 256, 0, lambda a, b: vtl.coherence(a, b, 256)[1], coherence_bins(256, False)),
    ("coherence", 4096, 0, lambda a, b: vtl.coherence(a, b, 4096)[1], coherence_bins(4096, False)),
    ("spectral_coherence", 256, 0, lambda a, b: vtl.spectral_coherence(a, b, 256, ECG_RATE)[1],
     coherence_bins(256, True)),
    ("spectral_coherence", 4096, 0, lambda a, b: vtl.spectral_coherence(a, b, 4096, ECG_RATE)[1],
     coherence_bins(4096, True)),
    ("WelchPsd", 256, 2, lambda a, b: vtl.WelchPsd(256).estimate(a, ECG_RATE)[1], peak_bins),
    ("WelchPsd", 4096, 2, lambda a, b: vtl.WelchPsd(4096).estimate(a, ECG_RATE)[1], peak_bins),
    ("MultiBandPower", 256, 2, lambda a, b: single_bins(256, a), peak_bins),
    ("MultiBandPower", 1024, 2, lambda a, b: single_bins(1024, a), peak_bins),
]

ECG_CASES = [
    pytest.param(k, call, bins, ends(text)[0], id=f"{name} {size} at {ends(text)[0]:g}")
    for name, size, k, call, bins in ECG_PATHS
    for text, paths in SPECTRAL_RANGES.items() if name in {path[0] for path in paths}
]


@pytest.mark.parametrize("k, call, bins, scale", ECG_CASES)
def test_spectra_keep_the_bins_that_matter_at_the_stated_lower_end(k, call, bins, scale):
    want = np.asarray(call(f32(ECG, 1.0), f32(ECG2, 1.0)), dtype=np.float64).ravel()
    got = np.asarray(call(f32(ECG, scale), f32(ECG2, scale)), dtype=np.float64).ravel() / scale**k
    keep = bins(want)
    assert keep.sum() > 10
    assert np.max(np.abs(got[keep] - want[keep]) / np.abs(want[keep])) <= 0.01


@pytest.mark.parametrize("n, lowest", [(256, 1e-17), (512, 2e-17), (1024, 2e-17)])
def test_band_power_keeps_the_bins_that_matter_on_every_block(n, lowest):
    # MultiBandPower's docstring and the README state its lower end per fft_size for every block
    # of the ECG (blocks every 64 samples here), each brought to its own largest |sample|.
    for start in range(0, len(ECG) - n + 1, 64):
        block = ECG[start:start + n] / np.max(np.abs(ECG[start:start + n]))
        want = single_bins(n, f32(block, 1.0))
        got = single_bins(n, f32(block, lowest)).astype(np.float64) / lowest**2
        keep = peak_bins(want)
        assert np.max(np.abs(got[keep] - want[keep]) / want[keep]) <= 0.01, f"block at {start}"


def test_the_ecg_shows_why_the_lower_end_is_stated_for_the_bins_that_matter():
    # A decade below the densities' stated end many bins are exactly 0 and those within 60 dB of
    # the peak are far off: a range tested on a rhythm with a narrow dynamic range would miss it.
    want = vtl.WelchPsd(4096).estimate(f32(ECG, 1.0), ECG_RATE)[1].astype(np.float64)
    low = ends("1e-17 to 1e15")[0] / 100
    got = vtl.WelchPsd(4096).estimate(f32(ECG, low), ECG_RATE)[1].astype(np.float64) / low**2
    keep = peak_bins(want)
    assert np.sum(got == 0) > len(got) // 3
    assert np.max(np.abs(got[keep] - want[keep]) / want[keep]) > 0.2


def readme_rows():
    """(first cell, second cell) of every row of the README's table of units."""
    return re.findall(r"^  \| (.+?) \| (.+?) \| .+? \|$", README, flags=re.MULTILINE)


@pytest.mark.parametrize("text, paths", RANGES, ids=[text for text, _ in RANGES])
def test_the_readme_states_each_range_for_its_paths(text, paths):
    rows = [names for names, where in readme_rows() if text in where]
    assert len(rows) == 1, f"the README's table has {len(rows)} rows for {text}"
    missing = sorted({name for name, *_ in paths if f"`{name}`" not in rows[0]})
    assert not missing, f"the README's row for {text} does not name {missing}"


def test_the_readme_ecg_second_passes_the_float64_bound_only_centred():
    # The float64 row's example, as OnlineStats.std meets it: rms·√n about the mean of the
    # ECG's first second, centred on its baseline, passes √ of float64's largest at a largest
    # |sample| of 1e154 but not at 1e153; as raw counts, whose offset of about 1024 takes the
    # largest |sample|, it stays within the bound at 1e154.
    row = next(where for _, where in readme_rows() if "(√ of float64's largest)" in where)
    bound = float(re.search(r"rms·√n = (\S+) \(√ of float64's largest\)", row)[1])
    top, past, within = map(float, re.search(
        r"centred on its baseline of 1024 counts and scaled to a largest sample magnitude of (\S+), "
        r"is past it \((\S+)\), at (\S+) within it", row).groups())
    raw_top, raw_root = map(float, re.search(
        r"as raw counts, .*? the same second scaled to (\S+) stays within it \((\S+)\)", row).groups())
    largest = np.sqrt(np.finfo(np.float64).max)
    assert bound == float(f"{largest:.2g}")
    second = _RAW[:int(ECG_RATE)]

    def root_and_std(x, scale):
        unit = x / np.max(np.abs(x))  # the root taken at a largest |sample| of 1, then scaled
        stats = vtl.OnlineStats()
        stats.update_batch(unit * scale)
        return np.sqrt(np.sum((unit - unit.mean()) ** 2)) * scale, stats.std

    for x, scale, stated, fits in [(second - 1024.0, top, past, False), (second - 1024.0, within, None, True),
                                   (second, raw_top, raw_root, True)]:
        root, std = root_and_std(x, scale)
        assert (root < largest) == fits and np.isfinite(std) == fits, (scale, root, std)
        if stated is not None:
            assert float(f"{root:.2g}") == stated


def test_the_singular_innovation_covariance_the_readme_shows_passes():
    # S = H P H^T + R = [[2, 2], [2, 2]] is singular, yet rounding leaves its last pivot above
    # the bound, so the update goes through: the gain is then that of the rounding.
    kf = vtl.KalmanFilter(2, 2, np.eye(2), np.array([[1.0, 1.0], [1.0, 1.0]]), np.zeros((2, 2)),
                          np.zeros((2, 2)), P0=np.eye(2))
    innovation = kf.update(np.array([1.0, 2.0]))
    assert innovation.tolist() == [1.0, 2.0]
    assert np.all(np.isfinite(kf.state))
