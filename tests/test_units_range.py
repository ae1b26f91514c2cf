"""Float32 paths scale with their samples across the ranges the README's table of units states.

Each path runs on a 10 Hz rhythm in noise (with an offset) multiplied by s at both ends of its
stated range, and must give its result at s = 1 times s^k (k = 1 for linear results, 2 for
squares, 0 for quantities free of units), to 1e-4 of the result's largest magnitude. Parameters
in the data's units (thresholds, lambda_, mu, epsilon) are scaled with the data. Each path is
taken at its largest size, where the sums of a block or segment grow the most.
"""
import pathlib
import re

import numpy as np
import pytest

import vantelis as vtl

FS = 250.0
TOLERANCE = 1e-4
README = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")


def rhythm(n, channels=None, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / FS
    if channels is None:
        return np.sin(2 * np.pi * 10 * t) + 0.5 * rng.standard_normal(n) + 0.2
    phases = np.linspace(0, np.pi, channels)
    return (np.sin(2 * np.pi * 10 * t[:, None] + phases) + 0.5 * rng.standard_normal((n, channels))
            + 0.2 * np.arange(channels))


X = rhythm(16384)
Y = 0.7 * rhythm(16384, seed=1) + 0.6 * np.roll(X, 3)  # coupled to X, for coherence and xcorr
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
    deconv = vtl.OasisDeconvolution(1, 0.95, 0.1 * s)
    zero = np.zeros(1, np.float32)
    steps = [deconv.update(np.array([v], np.float32), zero)
             for v in f32(np.array(trace) + 0.05 * rng.standard_normal(400), s)]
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
    ("ThresholdDetector", "events", 1, lambda s: detections(vtl.ThresholdDetector(8, 1.5 * s, 10), s)),
    ("AdaptiveThresholdDetector", "events", 1, lambda s: detections(vtl.AdaptiveThresholdDetector(8, 2.5, 10, 200), s)),
    ("ZeroCrossingDetector", "crossings", 0,
     lambda s: (np.zeros(1), vtl.ZeroCrossingDetector(8, 0.1 * s).detect(f32(X8 - X8.mean(axis=0), s)).tolist())),
    ("ArtifactDetector", "flags", 0,
     lambda s: (np.zeros(1), [vtl.ArtifactDetector(8, 2.5 * s, 1.0 * s).detect(row).tolist() for row in f32(X8, s)])),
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
    ("Cwt", "magnitude", 1, lambda s: vtl.Cwt(1024, 32, FS, 2.0, 100.0).magnitude(f32(X[:1024], s))),
    ("Cwt", "power", 2, lambda s: vtl.Cwt(1024, 32, FS, 2.0, 100.0).power(f32(X[:1024], s))),
    ("WindowedRms.power", "power", 2, lambda s: windowed_rms(s, "power")),
    ("EnvelopeFollower", "squared", 2,
     lambda s: vtl.EnvelopeFollower(4, FS, 0.01, 0.1, "squared").process_block(f32(X4, s))),
] + [
    (name, norm, 2, call)
    for norm in ["none", "biased", "unbiased"]
    for name, call in [
        ("xcorr", lambda s, norm=norm: vtl.xcorr(f32(X[:4096], s), f32(Y[:4096], s), norm)),
        ("autocorr", lambda s, norm=norm: vtl.autocorr(f32(X[:4096], s), norm)),
    ]
]

SPECTRA = [
    ("Fft.power_spectrum", "2048", 2, lambda s: vtl.Fft(2048).power_spectrum(f32(X[:2048], s))),
    ("Stft.power", "2048", 2, lambda s: vtl.Stft(2048, 512).power(f32(X, s))),
    ("WelchPsd", "hann 4096", 2, lambda s: vtl.WelchPsd(4096, "hann").estimate(f32(X, s), FS)[1]),
    ("WelchPsd", "rectangular 4096", 2, lambda s: vtl.WelchPsd(4096, "rectangular").estimate(f32(X, s), FS)[1]),
    ("MultiBandPower", "1024", 2, band_powers),
    ("coherence", "rectangular 4096", 0, lambda s: vtl.coherence(f32(X, s), f32(Y, s), 4096, "rectangular")[1]),
    ("spectral_coherence", "4096", 0, lambda s: vtl.spectral_coherence(f32(X, s), f32(Y, s), 4096, FS)[1]),
]

ADAPTIVE = [
    ("LmsFilter", "mu / s^2", 1, lambda s: flat(*vtl.LmsFilter(16, 0.002 / (s * s)).process(f32(X[:2048], s),
                                                                                         f32(Y[:2048], s)))),
    ("NlmsFilter", "epsilon s^2", 1,
     lambda s: flat(*vtl.NlmsFilter(16, 0.5, 0.01 * s * s).process(f32(X[:2048], s), f32(Y[:2048], s)))),
]

# The README's ranges, as its table words them, and the paths each one covers.
RANGES = [
    ("1e-37 to 1e37", LINEAR),
    ("1e-37 to 1e34", BLOCK_SUMS),
    ("1e-19 to 1e17", SQUARES),
    ("1e-19 to 1e15", SPECTRA),
    ("1e-18 to 1e18", ADAPTIVE),
]


def ends(text):
    low, high = re.fullmatch(r"(1e-?\d+) to (1e-?\d+)", text).groups()
    return float(low), float(high)


CASES = [
    pytest.param(name, k, call, scale, id=f"{name} {case} at {scale:g}")
    for text, paths in RANGES
    for name, case, k, call in paths
    for scale in ends(text)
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


def readme_rows():
    """(first cell, second cell) of every row of the README's table of units."""
    return re.findall(r"^  \| (.+?) \| (.+?) \| .+? \|$", README, flags=re.MULTILINE)


@pytest.mark.parametrize("text, paths", RANGES, ids=[text for text, _ in RANGES])
def test_the_readme_states_each_range_for_its_paths(text, paths):
    rows = [names for names, where in readme_rows() if text in where]
    assert len(rows) == 1, f"the README's table has {len(rows)} rows for {text}"
    missing = sorted({name for name, *_ in paths if f"`{name}`" not in rows[0]})
    assert not missing, f"the README's row for {text} does not name {missing}"


def test_the_singular_innovation_covariance_the_readme_shows_passes():
    # S = H P H^T + R = [[2, 2], [2, 2]] is singular, yet rounding leaves its last pivot above
    # the bound, so the update goes through: the gain is then that of the rounding.
    kf = vtl.KalmanFilter(2, 2, np.eye(2), np.array([[1.0, 1.0], [1.0, 1.0]]), np.zeros((2, 2)),
                          np.zeros((2, 2)), P0=np.eye(2))
    innovation = kf.update(np.array([1.0, 2.0]))
    assert innovation.tolist() == [1.0, 2.0]
    assert np.all(np.isfinite(kf.state))
