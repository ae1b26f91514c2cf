"""No call needs a large C stack: the largest configuration of each class below, and the
correlation, connectivity and window functions, run in a thread started with a 256 KiB stack
(construction and every method).

A call that puts big working values on the stack crashes the whole process here, which fails the
suite. The other classes and functions do the same in their own test files.
"""
import numpy as np
import pytest
from conftest import run_on_small_stack

import vantelis as vtl

F32 = np.float32
_rng = np.random.default_rng(8)


def f32(*shape):
    return _rng.standard_normal(shape).astype(F32)


def f64(*shape):
    return _rng.standard_normal(shape)


def _getters_and_repr(obj):
    # Every property of the class, and its repr.
    for name, member in vars(type(obj)).items():
        if isinstance(member, property) or type(member).__name__ == "getset_descriptor":
            getattr(obj, name)
    repr(obj)


def _iir():
    designs = [
        vtl.IirFilter.butterworth_lowpass(1000.0, 40.0, 8),
        vtl.IirFilter.butterworth_highpass(1000.0, 40.0, 8),
        vtl.IirFilter.butterworth_bandpass(1000.0, 8.0, 30.0, 8),
        # Accepted only by the running bound of a sine at its points, the deepest of the checks.
        vtl.IirFilter.butterworth_bandpass(20000.0, 0.01, 1.0, 4),
    ]
    for f in designs:
        f.process(f32(4096))
        f.reset()
        _getters_and_repr(f)
    # A refusal and the search for the nearest accepted design.
    try:
        vtl.IirFilter.butterworth_bandpass(30000.0, 0.005, 14999.99, 8)
    except ValueError:
        pass
    else:
        raise AssertionError("the band reaching both ends was accepted")


def _fir():
    for f in (vtl.FirFilter(f32(64).tolist()), vtl.FirFilter(f32(4096).tolist()), vtl.FirFilter.moving_average(64)):
        f.process(f32(8192))
        f.reset()
        _getters_and_repr(f)


def _ac_coupler():
    f = vtl.AcCoupler(1000.0, 0.5)
    f.process(f32(4096))
    f.reset()
    _getters_and_repr(f)


def _median():
    f = vtl.MedianFilter(7)
    f.process(f32(4096))
    f.reset()
    _getters_and_repr(f)


def _adaptive(make):
    for taps in (64, 4096):
        f = make(taps)
        f.process(f32(8192), f32(8192))
        f.reset()
        _getters_and_repr(f)


def _notch():
    for f in (vtl.NotchFilter.powerline_60hz(1000.0, 64), vtl.NotchFilter.powerline_50hz(1000.0, 64),
              vtl.NotchFilter.custom(1000.0, 64, [50.0, 100.0, 150.0, 200.0])):
        f.process(f32(1024, 64))
        f.reset()
        _getters_and_repr(f)


def _pipeline():
    p = vtl.Pipeline([vtl.NotchFilter.powerline_50hz(1000.0, 64), vtl.NotchFilter.powerline_60hz(1000.0, 64)])
    p.process(f32(1024, 64))
    p.reset()
    len(p)
    _getters_and_repr(p)


def _online_stats():
    s = vtl.OnlineStats()
    s.update(1.5)
    s.update_batch(f64(4096))
    _getters_and_repr(s)
    s.reset()


def _decimator():
    for channels in (64, 200):
        d = vtl.Decimator(16, channels)
        d.process(f32(4096, channels))
        d.reset()
        _getters_and_repr(d)


def _interpolator():
    for method in ("zero_order", "linear", "zero_insert"):
        for channels in (64, 200):
            i = vtl.Interpolator(16, channels, method)
            i.process(f32(256, channels))
            i.reset()
            _getters_and_repr(i)


def _fft():
    f = vtl.Fft(2048)
    f.forward(f32(2048))
    f.power_spectrum(f32(2048))
    _getters_and_repr(f)


def _stft():
    s = vtl.Stft(2048, 1, "blackman_harris")
    s.power(f32(4096))
    s.transform(f32(4096))
    s.num_frames(10 ** 6)
    _getters_and_repr(s)


def _multi_band_power():
    m = vtl.MultiBandPower(1024, 64, 1000.0)
    m.compute(f32(64, 1024))
    m.compute(np.asfortranarray(f32(64, 1024)))  # rows gathered
    m.band_power(8.0, 30.0)
    m.reset()
    _getters_and_repr(m)


def _welch():
    w = vtl.WelchPsd(4096, "blackman_harris", 0.9)
    w.estimate(f32(16384), 1000.0)
    _getters_and_repr(w)


def _hilbert():
    h = vtl.HilbertTransform(2048)
    x = f32(2048)
    h.transform(x)
    h.instantaneous_amplitude(x)
    h.instantaneous_phase(x)
    h.instantaneous_frequency(x, 1000.0)
    _getters_and_repr(h)


def _cwt():
    c = vtl.Cwt(1024, 32, 1000.0, 1.0, 400.0)
    x = f32(1024)
    c.power(x)
    c.magnitude(x)
    c.frequencies()
    c.scales()
    _getters_and_repr(c)


def _streaming_percentile():
    p = vtl.StreamingPercentile(64, 0.9)
    for _ in range(10):
        p.update(f64(64))
    p.percentile()
    p.min()
    p.max()
    vtl.StreamingPercentile.median(64).update(f64(64))
    _getters_and_repr(p)
    p.reset()


def _online_cov():
    c = vtl.OnlineCov(64)
    for _ in range(10):
        c.update(f64(64))
    c.get(3, 5)
    _getters_and_repr(c)
    c.reset()


def _functions():
    x, y = f32(4096), f32(4096)
    for norm in ("none", "biased", "unbiased", "coeff"):
        vtl.xcorr(x, y, norm)
        vtl.autocorr(x, norm)
    vtl.find_peak(x)
    vtl.index_to_lag(10, 4096)
    vtl.lag_to_index(-10, 4096)
    vtl.coherence(x, y, 4096)
    vtl.spectral_coherence(f32(16384), f32(16384), 4096, 1000.0, 0.9, "blackman_harris")
    vtl.phase_locking_value(x, y)
    vtl.apply_window(x, "blackman_harris")
    vtl.window_coefficient("hann", 5, 4096)
    vtl.coherent_gain("hann", 1 << 16)
    vtl.equivalent_noise_bandwidth("blackman_harris", 1 << 16)


CASES = {
    "IirFilter": _iir,
    "FirFilter": _fir,
    "AcCoupler": _ac_coupler,
    "MedianFilter": _median,
    "LmsFilter": lambda: _adaptive(lambda taps: vtl.LmsFilter(taps, 0.01)),
    "NlmsFilter": lambda: _adaptive(lambda taps: vtl.NlmsFilter(taps, 0.5, 1e-6)),
    "NotchFilter": _notch,
    "Pipeline": _pipeline,
    "OnlineStats": _online_stats,
    "Decimator": _decimator,
    "Interpolator": _interpolator,
    "Fft": _fft,
    "Stft": _stft,
    "MultiBandPower": _multi_band_power,
    "WelchPsd": _welch,
    "HilbertTransform": _hilbert,
    "Cwt": _cwt,
    "StreamingPercentile": _streaming_percentile,
    "OnlineCov": _online_cov,
    "functions": _functions,
}


@pytest.mark.parametrize("name", CASES)
def test_runs_on_a_256_kib_stack(name):
    run_on_small_stack(CASES[name])

