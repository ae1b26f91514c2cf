"""Fft and Stft against SciPy's FFT; xcorr against np.correlate and scipy.signal.correlate."""
import numpy as np
import scipy.fft
from numpy.lib.stride_tricks import sliding_window_view

import vantelis as vtl


def _rfft_stft_power(x, window, size, hop):
    """The strongest peer: strided frames, one batched real FFT of the half spectrum, abs(X)^2.
    (Stft.power returns all `size` bins of every frame, the peer only size / 2 + 1.)"""
    spectrum = scipy.fft.rfft(sliding_window_view(x, size)[::hop] * window, axis=1)
    return spectrum.real ** 2 + spectrum.imag ** 2


def cases():
    rng = np.random.default_rng(0)
    out = []
    for n in (256, 2048):
        fft = vtl.Fft(n)
        x = rng.standard_normal(n).astype(np.float32)
        out.append((f"Fft({n}).forward, float32", lambda fft=fft, x=x: fft.forward(x),
                    "scipy.fft.fft(float32)", lambda x=x: scipy.fft.fft(x)))
        out.append((f"Fft({n}).power_spectrum, float32", lambda fft=fft, x=x: fft.power_spectrum(x),
                    "abs(scipy.fft.rfft(float32))**2", lambda x=x: np.abs(scipy.fft.rfft(x)) ** 2))

    # 60 s of 1 kHz data
    signal = rng.standard_normal(60_000).astype(np.float32)
    for size, hop in ((64, 16), (256, 64), (1024, 256)):
        stft = vtl.Stft(size, hop, "hann")
        window = np.hanning(size).astype(np.float32)
        out.append((f"Stft({size}, {hop}).power, 60 s at 1 kHz", lambda stft=stft: stft.power(signal),
                    "framing + scipy.fft.rfft (half spectrum) + abs(X)^2",
                    lambda window=window, size=size, hop=hop: _rfft_stft_power(signal, window, size, hop)))

    try:
        import scipy.signal
    except ImportError:
        return out
    a = rng.standard_normal(1000).astype(np.float32)
    b = rng.standard_normal(1000).astype(np.float32)
    # xcorr(a, b)[l + 999] = sum_t a[t] b[t + l], which is np.correlate(b, a, "full").
    out.append(("xcorr, 1000 x 1000 samples", lambda: vtl.xcorr(a, b),
                'np.correlate(b, a, "full")', lambda: np.correlate(b, a, "full")))
    out.append(("xcorr, 1000 x 1000 samples", lambda: vtl.xcorr(a, b),
                "scipy.signal.correlate(direct)", lambda: scipy.signal.correlate(b, a, method="direct")))

    # Coefficients: at unit scale the signals are read where they lie, and the peer is NumPy in
    # float32; at 1e25 and 1e-25 (outside [2^-30, 2^30)) each is first copied times a power of two,
    # and float32 NumPy would overflow or flush to zero, so the peer works in float64.
    def coefficients(x, y, dtype):
        x, y = x.astype(dtype), y.astype(dtype)
        return np.correlate(y, x, "full") / np.sqrt(np.dot(x, x) * np.dot(y, y))

    for scale, where, dtype in ((1.0, "unit scale", np.float32), (1e25, "1e25 and 1e-25", np.float64)):
        sa, sb = (a * scale).astype(np.float32), (b / scale).astype(np.float32)
        name = np.dtype(dtype).name
        out.append((f'xcorr "coeff", 1000 x 1000 samples, {where}', lambda sa=sa, sb=sb: vtl.xcorr(sa, sb, "coeff"),
                    f"{name} np.correlate / sqrt(Ex * Ey)", lambda sa=sa, sb=sb, d=dtype: coefficients(sa, sb, d)))
        out.append((f'autocorr "coeff", 1000 samples, {where}', lambda sb=sb: vtl.autocorr(sb, "coeff"),
                    f"{name} np.correlate / Ex", lambda sb=sb, d=dtype: coefficients(sb, sb, d)))
    return out
