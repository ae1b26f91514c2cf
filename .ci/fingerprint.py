"""Prints one line per fixed computation: its name and the SHA-256 of its output bytes.

Two builds of the module (GCC and Clang, vector lanes and plain lanes, baseline and dispatched
paths) must print the same lines: the code fixes its order of operations and contraction is off
everywhere, so any difference is a bug. Computations whose names are not built yet are left out.
"""
import hashlib
import sys

import numpy as np

import vantelis as vtl

rng = np.random.default_rng(20261214)
x32 = rng.standard_normal(4096).astype(np.float32)
y32 = rng.standard_normal(1500).astype(np.float32)
block8 = rng.standard_normal((700, 8)).astype(np.float32)
block64 = rng.standard_normal((300, 64)).astype(np.float32)
x64 = rng.standard_normal((400, 16))
spd = [np.cov(rng.standard_normal((8, 200))) + 0.1 * np.eye(8) for _ in range(6)]


def cases():
    yield "fft", lambda: vtl.Fft(1024).forward(x32[:1024])
    yield "fft_power", lambda: vtl.Fft(2048).power_spectrum(x32[:2048])
    yield "stft", lambda: vtl.Stft(256, 64).power(x32)
    yield "iir_lowpass", lambda: vtl.IirFilter.butterworth_lowpass(250.0, 40.0, order=8).process(x32)
    yield "iir_bandpass", lambda: vtl.IirFilter.butterworth_bandpass(250.0, 8.0, 30.0, order=4).process(x32)
    yield "fir", lambda: vtl.FirFilter(rng.standard_normal(37).astype(np.float32)).process(x32)
    yield "lms", lambda: vtl.LmsFilter(32, 0.01).process(x32, x32[::-1].copy())
    yield "median", lambda: vtl.MedianFilter(5).process(x32)
    yield "notch", lambda: vtl.NotchFilter.powerline_50hz(250.0, 8).process(block8)
    yield "welch", lambda: vtl.WelchPsd(256).estimate(x32, 250.0)
    yield "xcorr", lambda: vtl.xcorr(x32[:1000], y32)
    yield "hilbert", lambda: vtl.HilbertTransform(1024).instantaneous_amplitude(x32[:1024])
    yield "cwt", lambda: vtl.Cwt(512, 8, 250.0, 4.0, 40.0).power(x32[:512])
    yield "band_power", lambda: _band_power()
    yield "coherence", lambda: vtl.coherence(x32[:1024], y32[:1024], 256)
    yield "online_cov", lambda: _fed(vtl.OnlineCov(16), x64).covariance
    yield "percentile", lambda: _fed(vtl.StreamingPercentile(16, 0.3), x64).percentile()
    # Names of later subsystems join as they exist.
    yield "car", lambda: vtl.CAR(64).process(block64)
    yield "riemannian_distance", lambda: np.array([vtl.riemannian_distance(spd[0], s) for s in spd])
    yield "frechet_mean", lambda: vtl.frechet_mean(np.array(spd))
    yield "ica", lambda: _ica()
    yield "cca", lambda: np.array(vtl.cca(rng_fixed(1).standard_normal((500, 8)), rng_fixed(2).standard_normal((500, 4)))[0])


def rng_fixed(seed):
    return np.random.default_rng(seed)


def _fed(obj, rows):
    for r in rows:
        obj.update(np.ascontiguousarray(r))
    return obj


def _band_power():
    mbp = vtl.MultiBandPower(256, 8, 250.0)
    mbp.compute(np.ascontiguousarray(block8[:256].T))
    return [mbp.band_power(low, high) for low, high in ((1.0, 4.0), (8.0, 13.0), (13.0, 30.0))]


def _ica():
    s = rng_fixed(3).laplace(size=(2000, 4))
    ica = vtl.Ica(4)
    ica.fit(s @ rng_fixed(4).standard_normal((4, 4)))
    return ica.transform(s)


def digest(value):
    h = hashlib.sha256()
    for part in value if isinstance(value, (tuple, list)) else [value]:
        h.update(np.ascontiguousarray(np.asarray(part)).tobytes())
    return h.hexdigest()


def main():
    for name, compute in cases():
        try:
            value = compute()
        except AttributeError as e:  # a name that is not built yet
            if "vantelis" in str(e):
                continue
            raise
        if value is None or np.asarray(value).dtype == object:
            raise TypeError(f"{name}: not an array of numbers")
        print(name, digest(value))


if __name__ == "__main__":
    sys.exit(main())
