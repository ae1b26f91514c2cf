"""Spectral estimators against SciPy / NumPy at real-time block sizes."""
import numpy as np
from scipy import signal as sps

import vantelis as vtl


def _rng(seed):
    return np.random.default_rng(seed)


def _welch_case():
    fs, n, channels = 250.0, 2500, 8  # 10 s at 250 Hz, one channel at a time
    data = _rng(0).standard_normal((channels, n)).astype(np.float32)
    rows = [np.ascontiguousarray(r) for r in data]
    est = vtl.WelchPsd(256, "hann", 0.5)
    window = sps.windows.hann(256, sym=True)

    def ours():
        for r in rows:
            est.estimate(r, fs)

    def peer():
        for r in rows:
            sps.welch(r, fs=fs, window=window, nperseg=256, noverlap=128, detrend=False, scaling="density")

    return ("WelchPsd.estimate N=256, 8 x 2500 samples", ours, "scipy.signal.welch", peer)


BANDS = [(1.0, 4.0), (4.0, 8.0), (8.0, 12.0), (12.0, 30.0), (30.0, 45.0)]


def _band_power_case(channels, n, fs=250.0):
    x = _rng(channels).standard_normal((channels, n)).astype(np.float32)
    mbp = vtl.MultiBandPower(n, channels, fs)
    window = sps.windows.hann(n, sym=True)
    r = fs / n
    edges = [(int(np.floor(lo / r)), min(int(np.ceil(hi / r)), n // 2)) for lo, hi in BANDS]

    def ours():
        mbp.compute(x)
        for lo, hi in BANDS:
            mbp.band_power(lo, hi)

    def peer():
        _, p = sps.periodogram(x, fs=fs, window=window, detrend=False, scaling="density", axis=-1)
        for lo, hi in edges:
            np.trapezoid(p[:, lo:hi + 1], dx=r, axis=-1)

    return (f"MultiBandPower compute + 5 bands ({channels}, {n})", ours, "periodogram + trapezoid", peer)


def _hilbert_case(n):
    x = _rng(n).standard_normal(n).astype(np.float32)
    h = vtl.HilbertTransform(n)
    return (f"HilbertTransform.instantaneous_amplitude N={n}", lambda: h.instantaneous_amplitude(x),
            "abs(scipy.signal.hilbert)", lambda: np.abs(sps.hilbert(x)))


def _cwt_case():
    n, scales, fs = 256, 16, 250.0
    x = _rng(5).standard_normal(n).astype(np.float32)
    cwt = vtl.Cwt(n, scales, fs, 4.0, 40.0)
    # Peer: the same truncated Morlet kernels convolved by NumPy FFT (kernels built beforehand).
    size = 2 * n
    spectra = []
    for s in cwt.scales().astype(np.float64):
        h = max(int(fs * 4.0003448 * s), 1)
        c = np.arange(-h, h + 1) / (fs * s)
        kernel = np.exp(-0.5 * c * c) / np.sqrt(s) * np.exp(1j * 6.0 * c)
        spectra.append((h, np.fft.fft(kernel[::-1].conj(), size + 2 * h)))

    def peer():
        out = np.empty((scales, n))
        for k, (h, spec) in enumerate(spectra):
            full = np.fft.ifft(np.fft.fft(x, size + 2 * h) * spec)
            out[k] = np.abs(full[h:h + n]) ** 2
        return out

    return ("Cwt.power N=256, 16 scales", lambda: cwt.power(x), "NumPy FFT convolution", peer)


def _coherence_case():
    rng = _rng(6)
    a = rng.standard_normal(2500).astype(np.float32)
    b = (a + rng.standard_normal(2500)).astype(np.float32)
    window = sps.windows.hann(256, sym=True)
    return ("spectral_coherence N=256, 2500 samples", lambda: vtl.spectral_coherence(a, b, 256, 250.0),
            "scipy.signal.coherence",
            lambda: sps.coherence(a, b, fs=250.0, window=window, nperseg=256, noverlap=128, detrend=False))


def cases():
    return [
        _welch_case(),
        _band_power_case(8, 256),
        _band_power_case(64, 1024),
        _hilbert_case(256),
        _hilbert_case(1024),
        _cwt_case(),
        _coherence_case(),
    ]
