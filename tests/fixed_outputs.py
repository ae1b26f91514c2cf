"""Prints one line per fixed computation: its name and the SHA-256 of its output bytes.

Two builds of the module (GCC and Clang, vector lanes and plain lanes) and the two builds of the
hot loops in one module (VANTELIS_SIMD=baseline and the AVX2 clones) must print the same lines: the
code fixes its order of operations and contraction is off everywhere, so any difference is a bug.
The channel counts include wide ones (16 to 64), where the clones take other instructions.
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
block16 = rng.standard_normal((500, 16)).astype(np.float32)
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
    yield "car", lambda: vtl.CAR(64).process(block64)
    yield "laplacian", lambda: vtl.SurfaceLaplacian.linear(64).process(block64)
    yield "csp", lambda: _csp(8, 5, 200)
    yield "threshold_detector", lambda: [e for e in vtl.ThresholdDetector(8, 1.5, 10).process(block8)]
    yield "zscore", lambda: _fed_rows(vtl.ZscoreArtifact(8, 3.0, 50), block8[:200], "update_and_detect")
    yield "windowed_rms", lambda: _rms(block8[:100], 32)
    yield "envelope", lambda: vtl.EnvelopeFollower(8, 250.0, 0.01, 0.1).process_block(block8)
    yield "lda", lambda: _lda()
    yield "kalman", lambda: _kalman()
    yield "riemannian_distance", lambda: np.array([vtl.riemannian_distance(spd[0], s) for s in spd])
    yield "frechet_mean", lambda: vtl.frechet_mean(np.array(spd))
    yield "tangent_space", lambda: _tangent()
    yield "xdawn", lambda: _xdawn()
    yield "cca", lambda: np.array(vtl.cca(rng_fixed(1).standard_normal((500, 8)), rng_fixed(2).standard_normal((500, 4)))[0])
    yield "ssvep_references", lambda: vtl.ssvep_references(250.0, 500, 12.0, 3)
    yield "ica", lambda: _ica()
    yield "detect_spikes", lambda: vtl.detect_spikes(x32.astype(np.float64), 2.0)
    yield "waveform_pca", lambda: _pca()
    yield "oasis", lambda: _oasis(block8[:50], 0.95, 0.1)
    # Wide configurations and the remaining dispatched loops.
    yield "fft_64", lambda: vtl.Fft(64).forward(x32[:64])
    yield "stft_transform", lambda: vtl.Stft(128, 32).transform(x32)
    yield "fir_long", lambda: vtl.FirFilter(rng_fixed(10).standard_normal(129).astype(np.float32)).process(x32)
    yield "fir_short_calls", lambda: _fir_short_calls()
    yield "nlms", lambda: vtl.NlmsFilter(16, 0.1, 1e-3).process(x32, x32[::-1].copy())
    yield "median_7", lambda: vtl.MedianFilter(7).process(x32)
    yield "notch_16", lambda: vtl.NotchFilter.powerline_60hz(500.0, 16).process(block16)
    yield "notch_64", lambda: vtl.NotchFilter.powerline_50hz(1000.0, 64).process(block64)
    yield "notch_1", lambda: vtl.NotchFilter.powerline_50hz(1000.0, 1).process(x32[:, None])
    yield "welch_hamming", lambda: vtl.WelchPsd(512, "hamming", 0.75).estimate(x32, 500.0)
    yield "band_power_64", lambda: _band_power_64()
    yield "autocorr", lambda: vtl.autocorr(y32, "coeff")
    yield "cwt_magnitude", lambda: vtl.Cwt(1024, 16, 500.0, 2.0, 100.0).magnitude(x32[:1024])
    yield "hilbert_frequency", lambda: vtl.HilbertTransform(512).instantaneous_frequency(x32[:512], 250.0)
    yield "threshold_detector_64", lambda: [e for e in vtl.ThresholdDetector(64, 2.0, 5).process(block64)]
    yield "zero_crossing_64", lambda: vtl.ZeroCrossingDetector(64, 0.1).detect(block64)
    yield "envelope_64", lambda: vtl.EnvelopeFollower(64, 1000.0, 0.001, 0.05).process_block(block64)
    yield "windowed_rms_64", lambda: _rms(block64[:80], 16)
    yield "online_cov_64", lambda: _fed(vtl.OnlineCov(64), block64.astype(np.float64)).covariance
    yield "percentile_64", lambda: _fed(vtl.StreamingPercentile(64, 0.5), block64.astype(np.float64)).percentile()
    yield "oasis_64", lambda: _oasis(block64[:60], 0.9, 0.05)
    yield "epoch_average", lambda: vtl.epoch_average(rng_fixed(11).standard_normal((30, 100, 32)))
    yield "csp_16", lambda: _csp(16, 16, 300)
    yield "xdawn_32", lambda: _xdawn_32()
    yield "ica_16", lambda: _ica_16()
    yield "riemannian_distance_32", lambda: vtl.riemannian_distance(_spd(32, 12), _spd(32, 13))
    yield "xdawn_64_6", lambda: _xdawn_wide(64, 6, 20)
    yield "xdawn_16_4", lambda: _xdawn_wide(16, 4, 21)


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


def _fed_rows(obj, rows, method):
    return [getattr(obj, method)(np.ascontiguousarray(r)) for r in rows]


def _csp(channels, seed, rows):
    csp = vtl.AdaptiveCsp(channels, 4, min_samples=10)
    data = rng_fixed(seed).standard_normal((2 * rows, channels))
    csp.update_class1(np.ascontiguousarray(data[:rows]))
    csp.update_class2(np.ascontiguousarray(data[rows:] * np.linspace(0.5, 2.0, channels)))
    csp.recompute_filters()
    return csp.apply_block(data)


def _lda():
    g = rng_fixed(6)
    x = np.vstack([g.standard_normal((100, 8)), g.standard_normal((100, 8)) + 0.7])
    y = np.r_[np.zeros(100, np.int64), np.ones(100, np.int64)]
    lda = vtl.Lda(8)
    lda.fit(x, y)
    return lda.decision_function(x)


def _kalman():
    f = np.array([[1.0, 1.0], [0.0, 1.0]])
    kf = vtl.KalmanFilter(2, 1, f, np.array([[1.0, 0.0]]), 0.01 * np.eye(2), np.array([[0.5]]))
    out = []
    for z in np.cumsum(rng_fixed(7).standard_normal(100)):
        kf.predict()
        kf.update(np.array([z]))
        out.append(kf.state)
    return out


def _tangent():
    ts = vtl.TangentSpace(8)
    ts.fit(vtl.frechet_mean(np.array(spd)))
    return [ts.transform(s) for s in spd]


def _xdawn():
    g = rng_fixed(8)
    epochs = g.standard_normal((40, 64, 8))
    epochs[::2, :, :2] += np.sin(np.linspace(0, 3, 64))[:, None]
    labels = np.r_[np.ones(20, np.int64), np.zeros(20, np.int64)].reshape(2, 20).T.ravel()
    xd = vtl.XDawnTransformer(8, 2)
    xd.fit(epochs, labels)
    return xd.transform(epochs)


def _pca():
    pca = vtl.WaveformPca(32, 3)
    w = rng_fixed(9).standard_normal((200, 32))
    pca.fit(w)
    return pca.transform(w)


def _rms(rows, window):
    rms = vtl.WindowedRms(rows.shape[1], window)
    out = []
    for r in rows:
        rms.process(r)
        out.append(rms.rms())
    return out


def _oasis(rows, gamma, lam):
    oasis = vtl.OasisDeconvolution(rows.shape[1], gamma, lam)
    baseline = np.zeros(rows.shape[1], np.float32)
    return [oasis.update(np.abs(r), baseline) for r in rows]


def _spd(n, seed):
    a = rng_fixed(seed).standard_normal((n, 4 * n))
    return a @ a.T / (4 * n) + 0.1 * np.eye(n)


def _fir_short_calls():
    fir = vtl.FirFilter(rng_fixed(14).standard_normal(64).astype(np.float32))
    return [fir.process(x32[i:i + 7]) for i in range(0, 700, 7)]


def _band_power_64():
    mbp = vtl.MultiBandPower(1024, 64, 1000.0)
    mbp.compute(np.ascontiguousarray(rng_fixed(15).standard_normal((64, 1024)).astype(np.float32)))
    return [mbp.band_power(low, high) for low, high in ((1.0, 4.0), (8.0, 13.0), (30.0, 100.0))]


def _xdawn_32():
    g = rng_fixed(17)
    epochs = g.standard_normal((30, 50, 32))
    epochs[::2, :, :4] += np.sin(np.linspace(0, 3, 50))[:, None]
    labels = np.r_[np.ones(15, np.int64), np.zeros(15, np.int64)]
    xd = vtl.XDawnTransformer(32, 4)
    xd.fit(epochs, labels)
    return xd.transform(epochs)


def _xdawn_wide(channels, n_filters, seed):
    # 47 samples: whole blocks of four rows and a tail of three; Fortran-ordered input is copied
    # into logical rows first.
    g = rng_fixed(seed)
    epochs = g.standard_normal((24, 47, channels))
    epochs[::2, :, :3] += np.sin(np.linspace(0, 3, 47))[:, None]
    labels = np.r_[np.ones(12, np.int64), np.zeros(12, np.int64)]
    xd = vtl.XDawnTransformer(channels, n_filters)
    xd.fit(epochs, labels)
    return xd.transform(epochs), xd.transform(np.asfortranarray(epochs))


def _ica_16():
    s = rng_fixed(18).laplace(size=(3000, 16))
    ica = vtl.Ica(16)
    ica.fit(s @ rng_fixed(19).standard_normal((16, 16)))
    return ica.transform(s), ica.inverse_transform(ica.transform(s))


def _ica():
    s = rng_fixed(3).laplace(size=(2000, 4))
    ica = vtl.Ica(4)
    ica.fit(s @ rng_fixed(4).standard_normal((4, 4)))
    return ica.transform(s)


def _feed(h, value):
    if value is None:  # "not available yet" is part of the output too
        h.update(b"None")
        return
    if isinstance(value, (tuple, list)):
        h.update(b"[%d]" % len(value))
        for part in value:
            _feed(h, part)
        return
    array = np.asarray(value)
    if array.dtype == object:
        raise TypeError(f"not an array of numbers: {type(value).__name__}")
    h.update(str(array.dtype).encode() + str(array.shape).encode())
    h.update(np.ascontiguousarray(array).tobytes())


def digest(value):
    h = hashlib.sha256()
    _feed(h, value)
    return h.hexdigest()


def lines():
    """`name digest` for every computation, in a fixed order."""
    return [f"{name} {digest(compute())}" for name, compute in cases()]


def main():
    print("\n".join(lines()))


if __name__ == "__main__":
    sys.exit(main())
