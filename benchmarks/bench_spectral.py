"""Spectral estimators against SciPy / NumPy at real-time block sizes."""
import numpy as np
import scipy.fft
from numpy.lib.stride_tricks import sliding_window_view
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


def _welch_long_cases():
    fs, size, hop = 1000.0, 256, 128
    x = _rng(1).standard_normal(60_000).astype(np.float32)
    est = vtl.WelchPsd(size, "hann", 0.5)
    window = sps.windows.hann(size, sym=True).astype(np.float32)
    scale = np.float32(1.0 / (fs * float(np.sum(window.astype(np.float64) ** 2))))

    def framed():
        # The strongest peer: strided frames, one batched half-spectrum FFT, mean of |X|^2.
        spectrum = scipy.fft.rfft(sliding_window_view(x, size)[::hop] * window, axis=1)
        psd = (spectrum.real ** 2 + spectrum.imag ** 2).mean(axis=0) * scale
        psd[1:-1] *= 2
        return psd

    label = "WelchPsd(256).estimate, 60 000 samples"
    return [(label, lambda: est.estimate(x, fs), "framing + scipy.fft.rfft + mean", framed),
            (label, lambda: est.estimate(x, fs), "scipy.signal.welch",
             lambda: sps.welch(x, fs=fs, window=window, nperseg=size, noverlap=size - hop, detrend=False))]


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

    window32 = window.astype(np.float32)
    scale = np.float32(2.0 / (fs * float(np.sum(window ** 2))))

    def framed():
        # The strongest peer: one batched half-spectrum FFT of the tapered block, then the bands.
        spectrum = scipy.fft.rfft(x * window32, axis=-1)
        p = (spectrum.real ** 2 + spectrum.imag ** 2) * scale
        for lo, hi in edges:
            np.trapezoid(p[:, lo:hi + 1], dx=r, axis=-1)

    label = f"MultiBandPower compute + 5 bands ({channels}, {n})"
    return [(label, ours, "periodogram + trapezoid", peer),
            (label, ours, "window + scipy.fft.rfft + trapezoid", framed)]


def _hilbert_case(n):
    x = _rng(n).standard_normal(n).astype(np.float32)
    h = vtl.HilbertTransform(n)
    return (f"HilbertTransform.instantaneous_amplitude N={n}", lambda: h.instantaneous_amplitude(x),
            "abs(scipy.signal.hilbert)", lambda: np.abs(sps.hilbert(x)))


def _cwt_case(n, scales, fs=250.0):
    x = _rng(5).standard_normal(n).astype(np.float32)
    cwt = vtl.Cwt(n, scales, fs, 4.0, 40.0)
    # Peer: the same truncated Morlet kernels as one complex64 bank in the frequency domain, built
    # outside the timed call; per call one FFT of the block and one batched inverse FFT.
    reach = [min(max(int(fs * 4.0003448 * s), 1), n - 1) for s in cwt.scales().astype(np.float64)]
    length = scipy.fft.next_fast_len(n + 2 * max(reach))
    bank = np.zeros((scales, length), dtype=np.complex128)
    for k, (s, h) in enumerate(zip(cwt.scales().astype(np.float64), reach)):
        c = np.arange(-h, h + 1) / (fs * s)
        kernel = np.exp(-0.5 * c * c) / np.sqrt(s) * np.exp(-1j * 6.0 * c)
        bank[k, :2 * h + 1] = kernel[::-1]
    bank = scipy.fft.fft(bank, axis=1).astype(np.complex64)
    shift = np.array(reach)

    def peer():
        full = scipy.fft.ifft(scipy.fft.fft(x, length) * bank, axis=1)
        rows = full[np.arange(scales)[:, None], shift[:, None] + np.arange(n)]
        return rows.real ** 2 + rows.imag ** 2

    return (f"Cwt.power N={n}, {scales} scales", lambda: cwt.power(x),
            "precomputed bank + batched scipy.fft (complex64)", peer)


def _coherence_case():
    rng = _rng(6)
    a = rng.standard_normal(2500).astype(np.float32)
    b = (a + rng.standard_normal(2500)).astype(np.float32)
    window = sps.windows.hann(256, sym=True)
    return ("spectral_coherence N=256, 2500 samples", lambda: vtl.spectral_coherence(a, b, 256, 250.0),
            "scipy.signal.coherence",
            lambda: sps.coherence(a, b, fs=250.0, window=window, nperseg=256, noverlap=128, detrend=False))


def _segment_coherence_case(n=4096):
    rng = _rng(7)
    a = rng.standard_normal(n).astype(np.float32)
    b = (a + rng.standard_normal(n)).astype(np.float32)
    window = sps.windows.hann(n, sym=True).astype(np.float32)

    def peer():
        fa = scipy.fft.rfft(a * window)
        fb = scipy.fft.rfft(b * window)
        cross = fa * fb.conj()
        pa = fa.real ** 2 + fa.imag ** 2
        pb = fb.real ** 2 + fb.imag ** 2
        return (cross.real ** 2 + cross.imag ** 2) / (pa * pb)

    return (f"coherence, one {n} segment", lambda: vtl.coherence(a, b, n),
            "two scipy.fft.rfft + ratio", peer)


def cases():
    return [
        _welch_case(),
        *_welch_long_cases(),
        *_band_power_case(8, 256),
        *_band_power_case(64, 1024),
        _hilbert_case(256),
        _hilbert_case(1024),
        _cwt_case(256, 16),
        _cwt_case(1024, 32),
        _coherence_case(),
        _segment_coherence_case(),
    ]
