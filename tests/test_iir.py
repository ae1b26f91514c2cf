"""IirFilter: Butterworth biquad cascades against SciPy and a float64 direct form I loop."""
import math
import pathlib
import re

import numpy as np
import pytest
from scipy import signal

import vantelis as vtl
from test_iir_advice import _nearest_accepted, _refused

F32 = np.float32


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(F32)


def lowpass(fs, fc, order=4):
    return vtl.IirFilter.butterworth_lowpass(fs, fc, order=order)


def highpass(fs, fc, order=4):
    return vtl.IirFilter.butterworth_highpass(fs, fc, order=order)


def bandpass(fs, lo, hi, order=4):
    return vtl.IirFilter.butterworth_bandpass(fs, lo, hi, order=order)


# (our filter, matching SciPy design); SciPy's bandpass order is the prototype order (half ours).
DESIGNS = [
    (lambda: lowpass(1000.0, 40.0, 2), lambda: signal.butter(2, 40, "lowpass", fs=1000, output="sos")),
    (lambda: lowpass(250.0, 30.0, 4), lambda: signal.butter(4, 30, "lowpass", fs=250, output="sos")),
    (lambda: lowpass(500.0, 100.0, 6), lambda: signal.butter(6, 100, "lowpass", fs=500, output="sos")),
    (lambda: lowpass(1000.0, 200.0, 8), lambda: signal.butter(8, 200, "lowpass", fs=1000, output="sos")),
    (lambda: highpass(250.0, 5.0, 2), lambda: signal.butter(2, 5, "highpass", fs=250, output="sos")),
    (lambda: highpass(1000.0, 50.0, 4), lambda: signal.butter(4, 50, "highpass", fs=1000, output="sos")),
    (lambda: highpass(500.0, 120.0, 6), lambda: signal.butter(6, 120, "highpass", fs=500, output="sos")),
    (lambda: highpass(250.0, 60.0, 8), lambda: signal.butter(8, 60, "highpass", fs=250, output="sos")),
    (lambda: bandpass(250.0, 8.0, 30.0, 2), lambda: signal.butter(1, [8, 30], "bandpass", fs=250, output="sos")),
    (lambda: bandpass(250.0, 8.0, 30.0, 4), lambda: signal.butter(2, [8, 30], "bandpass", fs=250, output="sos")),
    (lambda: bandpass(250.0, 1.0, 40.0, 6), lambda: signal.butter(3, [1, 40], "bandpass", fs=250, output="sos")),
    (lambda: bandpass(1000.0, 20.0, 300.0, 8), lambda: signal.butter(4, [20, 300], "bandpass", fs=1000, output="sos")),
]


@pytest.mark.parametrize("ours, scipy_sos", DESIGNS)
def test_frequency_response_matches_scipy_butterworth(ours, scipy_sos):
    # The impulse response, long enough to have decayed, carries the cascade's response.
    n = 1 << 16
    impulse = np.zeros(n, F32)
    impulse[0] = 1.0
    h = ours().process(impulse).astype(np.float64)
    assert abs(h[-100:]).max() < 1e-9
    ours_response = np.fft.rfft(h)
    _, reference = signal.sosfreqz(scipy_sos(), worN=2 * np.pi * np.arange(n // 2 + 1) / n)
    # Float64 design and arithmetic: only the float32 rounding of each output sample is left.
    assert np.max(np.abs(ours_response - reference)) < 1e-6


@pytest.mark.parametrize("ours, scipy_sos", DESIGNS)
def test_output_matches_sosfilt(ours, scipy_sos):
    x = noise(5000, 1)
    y = ours().process(x)
    assert y.dtype == F32 and y.shape == x.shape
    expected = signal.sosfilt(scipy_sos(), x.astype(np.float64))
    assert np.max(np.abs(y - expected)) < 1e-6 * max(1.0, np.max(np.abs(expected)))


def test_band_edges_are_half_power_and_centre_is_unity():
    n = 1 << 16
    impulse = np.zeros(n, F32)
    impulse[0] = 1.0
    h = bandpass(250.0, 8.0, 30.0).process(impulse).astype(np.float64)

    def gain(f):
        w = 2 * np.pi * f / 250.0
        return abs(np.sum(h * np.exp(-1j * w * np.arange(n))))

    warped = [500.0 * math.tan(math.pi * f / 250.0) for f in (8.0, 30.0)]
    centre = 250.0 / math.pi * math.atan(math.sqrt(warped[0] * warped[1]) / 500.0)
    assert centre == pytest.approx(15.70, abs=0.005)
    assert gain(centre) == pytest.approx(1.0, abs=1e-6)
    assert gain(8.0) == pytest.approx(math.sqrt(0.5), abs=1e-6)
    assert gain(30.0) == pytest.approx(math.sqrt(0.5), abs=1e-6)


def direct_form_one(sections, x):
    """The cascade step written out on Python floats (float64), section by section, in its order:
    ((((b1 x1 + b2 x2) - a2 y2) + b0 v) - a1 y1); each output rounded once to float32."""
    state = [[0.0] * 4 for _ in sections]
    out = []
    for v in x:
        v = float(v)
        for (b0, b1, b2, a1, a2), s in zip(sections, state):
            x1, x2, y1, y2 = s
            y = (((b1 * x1 + b2 * x2) - a2 * y2) + b0 * v) - a1 * y1
            s[:] = [v, x1, y, y1]
            v = y
        out.append(v)
    return np.array(out, np.float64).astype(F32)


def _two_sum(x, y):
    total = x + y
    y_part = total - x
    return total, (x - (total - y_part)) + (y - y_part)


def _compensated(a, b, c):
    """a + b + c with both additions' rounding errors added back, as the design takes A(1)."""
    partial, e1 = _two_sum(a, b)
    total, e2 = _two_sum(partial, c)
    return total + (e1 + e2)


def lowpass_design(fs, fc, order):
    """The design formulas in double, from the float32 arguments: no rounding of the coefficients.
    Near 0 Hz (A(1) below 1/64) the numerator's scale is A(1) / 4, taken from the rounded a1, a2."""
    fs, fc = float(F32(fs)), float(F32(fc))
    w0 = (fc * 6.283185307179586) / fs
    cw, sw = math.cos(w0), math.sin(w0)
    sections = []
    for k in range(order // 2):
        q = 1.0 / (2.0 * math.cos(((2 * k + 1) * 3.141592653589793) / (2 * order)))
        alpha = sw / (2.0 * q)
        a0 = 1.0 + alpha
        a1, a2 = (-2.0 * cw) / a0, (1.0 - alpha) / a0
        b0 = _compensated(1.0, a1, a2) * 0.25 if (1.0 + a1) + a2 < 2.0 ** -6 else ((1.0 - cw) * 0.5) / a0
        sections.append((b0, 2.0 * b0, b0, a1, a2))
    return sections


@pytest.mark.parametrize("fs, fc, order, offset", [(1000.0, 40.0, 2, 0.0), (1000.0, 40.0, 4, 0.0),
                                                   (1000.0, 40.0, 6, 0.0), (1000.0, 40.0, 8, 0.0),
                                                   (1000.0, 0.01, 4, 1000.0)])
def test_output_is_the_float64_direct_form_one_recurrence(fs, fc, order, offset):
    # At 0.01 Hz the sections' terms nearly cancel: on 20 001 samples of noise riding on a large
    # offset, each of the 119 other orders of the step's five terms changes 1 to 11 float32 outputs.
    x = (offset + noise(20001 if offset else 4001, 2)).astype(F32)
    y = lowpass(fs, fc, order).process(x)
    np.testing.assert_array_equal(y.view(np.uint32), direct_form_one(lowpass_design(fs, fc, order), x).view(np.uint32))


def test_band_default_order_is_four():
    f = vtl.IirFilter.butterworth_bandpass(250.0, 8.0, 30.0)
    assert f.order == 4
    x = noise(500, 9)
    np.testing.assert_array_equal(f.process(x), bandpass(250.0, 8.0, 30.0, 4).process(x))


def test_short_blocks_keep_the_recurrence_bits():
    # Blocks shorter than, equal to and longer than the pipelines that run the sections (their first
    # samples run section by section, six at order 8), in a stream whose every sample must still
    # match the one-sample-at-a-time recurrence, history included.
    x = noise(200, 5)
    x[190] = np.inf  # a non-finite sample has to travel the same way, then poison the history
    sizes = [0, 1, 2, 3, 4, 5, 6, 7, 1, 3, 13, 2, 4, 9, 6, 1, 1, 1, 8, 12]
    for order in (4, 6, 8):
        f = lowpass(1000.0, 40.0, order)
        parts, at = [], 0
        while at < len(x):
            size = sizes[len(parts) % len(sizes)]
            parts.append(f.process(x[at:at + size]))
            at += size
        with np.errstate(invalid="ignore"):
            expected = direct_form_one(lowpass_design(1000.0, 40.0, order), x)
        np.testing.assert_array_equal(np.concatenate(parts).view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("make", [lambda: lowpass(1000.0, 40.0, 8), lambda: highpass(250.0, 1.0, 2),
                                  lambda: bandpass(250.0, 8.0, 30.0, 6)])
def test_blocks_split_anywhere_and_reset_give_identical_bits(make):
    x = noise(3000, 3)
    whole = make().process(x)
    f = make()
    parts = [f.process(x[a:b]) for a, b in [(0, 1), (1, 2), (2, 2), (2, 777), (777, 3000)]]
    np.testing.assert_array_equal(np.concatenate(parts).view(np.uint32), whole.view(np.uint32))
    assert f.reset() is None
    np.testing.assert_array_equal(f.process(x).view(np.uint32), whole.view(np.uint32))


def test_constant_input_settles():
    ones = np.full(20000, 3.0, F32)
    assert lowpass(250.0, 30.0).process(ones)[-1] == pytest.approx(3.0, abs=1e-4)
    assert abs(highpass(250.0, 5.0, 6).process(ones)[-1]) < 1e-5
    assert abs(bandpass(250.0, 8.0, 30.0, 8).process(ones)[-1]) < 1e-5


def test_getters_and_repr():
    f = lowpass(1000.0, 40.0)
    assert f.order == 4 and repr(f) == "IirFilter(sample_rate=1000 Hz, order=4)"
    g = vtl.IirFilter.butterworth_highpass(0.1, 0.01, 2)
    assert g.sample_rate == 0.10000000149011612 and g.order == 2
    assert repr(g) == "IirFilter(sample_rate=0.1 Hz, order=2)"
    assert repr(bandpass(250.0, 8.0, 30.0, order=8)) == "IirFilter(sample_rate=250 Hz, order=8)"


CUTOFF_125 = "Cutoff frequency must be between 0 and 125 Hz (Nyquist)"
BAND_125 = "Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < 125 Hz (Nyquist)"
ORDER = "Order must be 2, 4, 6, or 8 (number of sections = order / 2)"


@pytest.mark.parametrize("call, error, message", [
    (lambda: lowpass(250.0, 125.0), ValueError, CUTOFF_125),
    (lambda: lowpass(250.0, 0.0), ValueError, CUTOFF_125),
    (lambda: highpass(250.0, -1.0), ValueError, CUTOFF_125),
    (lambda: highpass(0.0, 1.0), ValueError, "Cutoff frequency must be between 0 and 0 Hz (Nyquist)"),
    (lambda: lowpass(1000.0, 600.0), ValueError, "Cutoff frequency must be between 0 and 500 Hz (Nyquist)"),
    (lambda: lowpass(250.0, 40.0, 5), ValueError, ORDER),
    (lambda: highpass(250.0, 40.0, 0), ValueError, ORDER),
    (lambda: bandpass(250.0, 8.0, 30.0, 10), ValueError, ORDER),
    # The cutoff is checked before the order.
    (lambda: lowpass(250.0, 200.0, 3), ValueError, CUTOFF_125),
    (lambda: bandpass(250.0, 30.0, 8.0), ValueError, BAND_125),
    (lambda: bandpass(250.0, 8.0, 125.0), ValueError, BAND_125),
    (lambda: bandpass(250.0, 0.0, 30.0, 3), ValueError, BAND_125),
    (lambda: bandpass(250.0, 10.0, 10.0), ValueError, BAND_125),
])
def test_construction_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call, error", [
    (lambda: lowpass(250.0, 40.0, -2), OverflowError),
    (lambda: lowpass(250.0, 40.0, 2 ** 32), OverflowError),
    (lambda: lowpass("250", 40.0), TypeError),
    (lambda: lowpass(250.0, 40.0, 4.0), TypeError),
    (lambda: lowpass(250.0, 40.0, None), TypeError),
    (lambda: vtl.IirFilter(), TypeError),
    (lambda: vtl.IirFilter(1000.0, 40.0), TypeError),
])
def test_conversion_errors(call, error):
    with pytest.raises(error):
        call()


def test_construction_without_constructor_message():
    with pytest.raises(TypeError, match="^No constructor defined for IirFilter$"):
        vtl.IirFilter()


def test_keyword_arguments():
    f = vtl.IirFilter.butterworth_bandpass(sample_rate=250.0, low_cutoff=8.0, high_cutoff=30.0, order=2)
    assert f.order == 2


NAN = float("nan")


@pytest.mark.parametrize("call, message", [
    (lambda: lowpass(NAN, 40.0), "sample_rate must be positive"),
    (lambda: highpass(float("inf"), 40.0), "sample_rate must be finite"),
    (lambda: bandpass(1e39, 8.0, 30.0), "sample_rate must be finite"),
    (lambda: lowpass(250.0, NAN), CUTOFF_125),
    (lambda: bandpass(250.0, NAN, 30.0), BAND_125),
    (lambda: bandpass(250.0, 8.0, NAN), BAND_125),
])
def test_nan_and_infinite_arguments_are_refused(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("bad, message", [
    (np.zeros(4, np.float64), "argument 'input'"),
    (np.zeros((2, 2), F32), "argument 'input'"),
    ([0.0, 1.0], "argument 'input'"),
    (np.zeros(8, F32)[::2], "The given array is not contiguous"),
])
def test_process_refuses_wrong_arrays_and_keeps_state(bad, message):
    x = noise(50, 4)
    f, g = lowpass(1000.0, 40.0), lowpass(1000.0, 40.0)
    f.process(x[:10])
    g.process(x[:10])
    with pytest.raises(TypeError, match=message):
        f.process(bad)
    np.testing.assert_array_equal(f.process(x[10:]), g.process(x[10:]))


INF = float("inf")


@pytest.mark.parametrize("make, bad, expected", [
    # A NaN poisons every later output. An infinite sample gives an infinite output of its sign;
    # the next one is infinite too where the step's two terms in it, b1 x1 and -a1 y1, agree in
    # sign (a lowpass at or below a quarter of the rate, of the same sign; a highpass above it,
    # of the opposite sign), and NaN where they cancel, or where b1 is 0 (a bandpass).
    (lambda: lowpass(1000.0, 40.0, 2), NAN, [NAN]),
    (lambda: highpass(250.0, 5.0, 8), NAN, [NAN]),
    (lambda: bandpass(250.0, 8.0, 30.0, 6), NAN, [NAN]),
    (lambda: lowpass(1000.0, 40.0, 2), INF, [INF, INF, NAN]),
    (lambda: lowpass(1000.0, 250.0, 8), -INF, [-INF, -INF, NAN]),
    (lambda: lowpass(1000.0, 250.00002, 4), INF, [INF, NAN]),
    (lambda: lowpass(250.0, 100.0, 6), -INF, [-INF, NAN]),
    (lambda: highpass(1000.0, 300.0, 2), INF, [INF, -INF, NAN]),
    (lambda: highpass(250.0, 120.0, 8), -INF, [-INF, INF, NAN]),
    (lambda: highpass(1000.0, 250.0, 4), INF, [INF, NAN]),
    (lambda: highpass(250.0, 5.0, 6), -INF, [-INF, NAN]),
    (lambda: bandpass(250.0, 8.0, 30.0, 2), INF, [INF, NAN]),
    (lambda: bandpass(1000.0, 300.0, 450.0, 8), -INF, [-INF, NAN]),
])
def test_a_non_finite_sample_gives_non_finite_outputs_then_nan_until_reset(make, bad, expected):
    f = make()
    x = noise(300, 8)
    x[100] = bad
    with np.errstate(invalid="ignore"):
        y = f.process(x)
        later = f.process(noise(50, 9))
    assert np.all(np.isfinite(y[:100]))
    k = len(expected) - 1
    np.testing.assert_array_equal(y[100:100 + k], np.array(expected[:k], F32))
    assert np.all(np.isnan(y[100 + k:])) and np.all(np.isnan(later))
    f.reset()
    np.testing.assert_array_equal(f.process(x[:100]), y[:100])


def test_empty_input_gives_empty_output():
    y = lowpass(1000.0, 40.0).process(np.zeros(0, F32))
    assert y.dtype == F32 and y.shape == (0,)




def _sos(kind, fs, edges, order):
    prototype = order // 2 if kind == "bandpass" else order
    return signal.butter(prototype, edges if kind == "bandpass" else edges[0], kind, fs=fs, output="sos")


def _make(kind, fs, edges, order):
    return getattr(vtl.IirFilter, f"butterworth_{kind}")(fs, *edges, order)


def pink_noise(n, seed):
    """Seeded 1/f noise of unit rms."""
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    x = np.fft.irfft(spectrum / np.sqrt(f), n)
    return x / x.std()


ECG = np.load(pathlib.Path(__file__).parent / "data" / "ecg_mitdb_208.npy").astype(np.float64)

# The designs researchers reach for: EEG, ECG and LFP bands, DC removal, slow envelopes, spikes.
EVERYDAY = [
    ("bandpass", 1000.0, (0.1, 40.0), 4), ("bandpass", 1000.0, (0.1, 40.0), 8),
    ("bandpass", 500.0, (0.05, 150.0), 8), ("bandpass", 512.0, (0.1, 40.0), 8),
    ("bandpass", 250.0, (0.1, 40.0), 8), ("bandpass", 1000.0, (0.01, 100.0), 8),
    ("bandpass", 2500.0, (0.1, 300.0), 8), ("bandpass", 1000.0, (0.1, 1.0), 4),
    ("bandpass", 250.0, (8.0, 30.0), 4), ("bandpass", 30000.0, (300.0, 6000.0), 8),
    ("highpass", 250.0, (0.01,), 4), ("highpass", 1000.0, (0.1,), 4), ("highpass", 256.0, (0.05,), 8),
    ("highpass", 2048.0, (0.01,), 2), ("highpass", 2048.0, (0.01,), 8),
    ("lowpass", 1000.0, (1.0,), 4), ("lowpass", 2000.0, (1.0,), 8), ("lowpass", 2048.0, (3.0,), 8),
    ("lowpass", 250.0, (30.0,), 8),
]


@pytest.mark.parametrize("kind, fs, edges, order", EVERYDAY)
def test_everyday_designs_match_scipy_in_float64(kind, fs, edges, order):
    # On 1/f noise riding on a large offset, and on a real ECG (its raw counts, resampled to the
    # design's rate), the output is SciPy's float64 sosfilt of the same float32 input within 1e-6 rms
    # of it, once the transient has passed.
    f = _make(kind, fs, edges, order)
    sos = _sos(kind, fs, edges, order)
    n = 1 << 19
    ecg = signal.resample_poly(ECG, int(fs), 360) if fs != 360.0 else ECG
    for x in ((1000.0 + 20.0 * pink_noise(n, 11)).astype(F32), ecg.astype(F32)):
        f.reset()
        y = f.process(x).astype(np.float64)
        reference = signal.sosfilt(sos, x.astype(np.float64))
        tail = slice(len(x) // 2, None)
        error = np.sqrt(np.mean((y[tail] - reference[tail]) ** 2) / np.mean(reference[tail] ** 2))
        assert error < 1e-6, (kind, fs, edges, order, error)


# Designs at rates where their poles crowd 0 Hz far more than everyday ones: DC removal at 0.01 Hz
# and 0.016 Hz, slow-to-LFP and wide bands, at 2 to 30 kHz.
CROWDED = [
    ("highpass", 2000.0, (0.01,), 8), ("highpass", 2048.0, (0.01,), 8), ("highpass", 20000.0, (0.1,), 8),
    ("highpass", 5000.0, (0.016,), 6), ("bandpass", 2048.0, (0.01, 100.0), 8), ("bandpass", 1000.0, (0.01, 300.0), 8),
    ("bandpass", 30000.0, (0.1, 300.0), 8), ("bandpass", 8000.0, (0.05, 300.0), 8),
    ("bandpass", 10000.0, (0.1, 3000.0), 8),
]


@pytest.mark.parametrize("kind, fs, edges, order", CROWDED)
def test_crowded_designs_are_accepted_and_match_scipy(kind, fs, edges, order):
    # On 1/f noise riding on an offset fifty times its rms, within 1e-5 rms of SciPy's float64
    # sosfilt, relative to the output's rms, offset included, once the transient has passed.
    f = _make(kind, fs, edges, order)
    x = (1000.0 + 20.0 * pink_noise(1 << 20, 11)).astype(F32)
    y = f.process(x).astype(np.float64)
    reference = signal.sosfilt(_sos(kind, fs, edges, order), x.astype(np.float64))
    tail = slice(len(x) // 2, None)
    error = np.sqrt(np.mean((y[tail] - reference[tail]) ** 2) / np.mean(reference[tail] ** 2))
    assert error < 1e-5, (kind, fs, edges, order, error)


def _error_from_scipy(kind, fs, edges, order, x, offset=0.0):
    """The rms distance from SciPy's float64 sosfilt of the same input, designed from the float32
    values of the arguments, once the transient has passed, relative to the rms of SciPy's output
    less `offset`."""
    y = _make(kind, fs, edges, order).process(x).astype(np.float64)
    reference = signal.sosfilt(_sos(kind, float(F32(fs)), tuple(float(F32(e)) for e in edges), order),
                               x.astype(np.float64))
    tail = slice(len(x) // 2, None)
    return math.sqrt(np.mean((y[tail] - reference[tail]) ** 2) / np.mean((reference[tail] - offset) ** 2))


def steady_blocks(w, start, stop, phase=0.3, block=1 << 15):
    """The steady input of unit level at w (rad/sample) for samples start to stop - 1, as (first
    sample, values) in blocks: a constant at 0, a sign alternating from +1 at even samples at pi,
    sin(w t + phase) between. A block of the sine is sin(a) cos(w k) + cos(a) sin(w k), a the phase
    of its first sample: as near the exact sine as np.sin(w t + phase), both off by the rounding of
    w t, at a fraction of its cost (np.sin over the millions of samples a slow design settles in
    took several times the filter's own run)."""
    k = np.arange(block, dtype=np.float64)
    if w in (0.0, math.pi):
        unit = np.where(k % 2 == 0, 1.0, -1.0) if w else np.ones(block)
        for first in range(start, stop, block):
            yield first, (-1.0 if w and first % 2 else 1.0) * unit[:min(block, stop - first)]
        return
    c, s = np.cos(w * k), np.sin(w * k)
    for first in range(start, stop, block):
        size, a = min(block, stop - first), w * first + phase
        yield first, math.sin(a) * c[:size] + math.cos(a) * s[:size]


def steady(w, start, stop, phase=0.3):
    """The steady input of unit level at w for samples start to stop - 1, as one array."""
    return np.concatenate([x for _, x in steady_blocks(w, start, stop, phase)])


def sine_distance(f, w, response, settle, window, phase=0.3):
    """The largest distance of f's output on sin(w t + phase) from rest, over `window` samples after
    `settle`, from |response| sin(w t + phase + arg response), relative to the amplitude."""
    f.reset()
    for _, x in steady_blocks(w, 0, settle, phase):
        f.process(x.astype(F32))
    worst = 0.0
    for (_, x), (_, ideal) in zip(steady_blocks(w, settle, settle + window, phase),
                                  steady_blocks(w, settle, settle + window, phase + np.angle(response))):
        y = f.process(x.astype(F32)).astype(np.float64)
        worst = max(worst, float(np.max(np.abs(y - abs(response) * ideal))))
    return worst


def _edge_deviation(fs, edges, order, f):
    """The largest distance of a band's output from its ideal steady output on a sine of f Hz, of
    amplitude 1, once the slowest pole has settled: the ideal is the exact response of the
    Butterworth design (SciPy's poles and zeros, from the float32 values of the arguments)."""
    fs, edges = float(F32(fs)), tuple(float(F32(e)) for e in edges)
    z, p, k = signal.butter(order // 2, edges, "bandpass", fs=fs, output="zpk")
    settle = int(14.0 / (1.0 - np.max(np.abs(p))))
    w = 2 * math.pi * f / fs
    h = signal.freqz_zpk(z, p, k, worN=[w])[1][0]
    return sine_distance(_make("bandpass", fs, edges, order), w, h, settle, 20000, phase=0.0)


# Bands reaching from near 0 Hz to near Nyquist: with zeros at both ends in every section they ran
# up to 2.6e-2 off the ideal on a sine at the high edge; a 0.01 Hz edge at order 6, and a band that
# turned the fault to its low edge when its sections ran in the other order.
REACHING_BOTH_ENDS = [
    (2048.0, (0.1, 1023.5), 8), (2500.0, (0.1, 1249.0), 8), (1000.0, (0.1, 499.5), 8), (2048.0, (0.1, 1019.0), 8),
    (2048.0, (0.1, 1000.0), 8), (2048.0, (2.0, 1023.5), 8), (1000.0, (0.01, 499.0), 6), (4096.0, (0.1, 2046.0), 8),
]


@pytest.mark.parametrize("fs, edges, order", REACHING_BOTH_ENDS)
def test_bands_run_as_designed_at_and_just_inside_each_edge(fs, edges, order):
    lo, hi = edges
    for f in (lo, 1.03 * lo, 0.97 * hi, hi):
        assert _edge_deviation(fs, edges, order, f) <= 1e-5, f


def test_a_band_refused_at_its_edges_names_one_held_there():
    # 16 float steps below Nyquist, refused for its edges alone: its centre and both sides of each
    # cutoff hold in the facing form, but not its output at the low edge and 3 % inside it within
    # 1e-4 of the exact design's, to which its sections crowding Nyquist add their rounding (the
    # form with zeros at both ends does worse). The band the refusal names runs within that promise
    # at and just inside each edge.
    fs, edges, order = 1000.0, (0.5, 499.999512), 8
    with pytest.raises(ValueError) as info:
        bandpass(fs, *edges, order)
    text = str(info.value)
    both = re.search(r"nearest band accepted is about (\S+) to (\S+) Hz", text)
    one = re.search(r"nearest (low|high)_cutoff accepted with this \w+ is about (\S+) Hz", text)
    named = (float(both.group(1)), float(both.group(2))) if both else (
        (float(one.group(2)), edges[1]) if one.group(1) == "low" else (edges[0], float(one.group(2))))
    lo, hi = named
    for f in (lo, 1.03 * lo, 0.97 * hi, hi):
        assert _edge_deviation(fs, named, order, f) <= 1e-4, (named, f)


def _reference(kind, fs, edges):
    """Where the design's ideal response is exactly 1, in rad/sample."""
    if kind == "lowpass":
        return 0.0
    if kind == "highpass":
        return math.pi
    warped = [2 * fs * math.tan(math.pi * e / fs) for e in edges]
    return 2 * math.atan2(math.sqrt(warped[0] * warped[1]), 2 * fs)


def _settle(kind, fs, edges, order):
    """Samples for the slowest pole to leave less than 1e-6 of what it starts from: its distance
    from the unit circle, read from SciPy's design."""
    z, p, k = signal.butter(order // 2 if kind == "bandpass" else order, edges if kind == "bandpass" else edges[0],
                            kind, fs=fs, output="zpk")
    return int(14.0 / (1.0 - np.max(np.abs(p)))) + 1000


def _fitted_gain(f, w, settle, measured):
    """The amplitude of the sine at w fitted by least squares to f's output on sin(w t + 0.3) from
    rest, over `measured` samples after `settle`: its normal equations summed block by block."""
    f.reset()
    for _, x in steady_blocks(w, 0, settle):
        f.process(x.astype(F32))
    gram, moment = np.zeros((2, 2)), np.zeros(2)
    for (_, x), (_, s), (_, c) in zip(*(steady_blocks(w, settle, settle + measured, phase)
                                         for phase in (0.3, 0.0, math.pi / 2))):
        basis = np.stack([s, c])
        gram += basis @ basis.T
        moment += basis @ f.process(x.astype(F32)).astype(np.float64)
    return math.hypot(*np.linalg.solve(gram, moment))


def _promised_levels():
    """The ends of the levels of a steady input the class docstring promises to hold at."""
    found = re.search(r"on a steady input at a level from (\S+) to (\S+),", " ".join(vtl.IirFilter.__doc__.split()))
    assert found, "the class docstring states no levels"
    return tuple(map(float, found.groups()))


# Everyday and crowded designs, and designs just inside what the guard accepts: the nearest design
# to a refused one, as its refusal names it.
EDGE_OF_ACCEPTED = [
    ("lowpass", 1000.0, (1e-5,), 2), ("lowpass", 1000.0, (1e-5,), 8), ("highpass", 1000.0, (1e-5,), 4),
    ("highpass", 1000.0, (1e-5,), 8), ("lowpass", 1000.0, (499.99997,), 8), ("highpass", 2000.0, (999.99994,), 2),
    ("bandpass", 1000.0, (1e-6, 40.0), 8), ("bandpass", 1000.0, (10.0, 499.99997), 8),
]


@pytest.mark.parametrize("kind, fs, edges, order", EVERYDAY[::3] + CROWDED[1::2] + EDGE_OF_ACCEPTED)
def test_accepted_designs_settle_on_steady_inputs_and_keep_their_corners(kind, fs, edges, order):
    # A constant (lowpass), an input alternating in sign (highpass) or a sine at the band centre
    # (bandpass), at the ends of the levels the docstring promises and between, from rest and after a
    # burst of noise ten times louder, every output sample within 1e-4 of the level of the ideal
    # output. Sines 3 % inside and outside each cutoff: the gain on either side of 1/sqrt(2).
    if (kind, fs, edges, order) in EDGE_OF_ACCEPTED:
        edges = _nearest_accepted(kind, fs, edges, order)
    w = _reference(kind, fs, edges)
    settle = _settle(kind, fs, edges, order)
    # The levels run side by side, a filter each, on the steady input made once.
    lowest, highest = _promised_levels()
    levels = ((lowest, 0.0), (0.3, 0.0), (1.151015, 0.0), (1.151015, 10.0), (123.4, 0.0), (highest, 0.0))
    filters = [_make(kind, fs, edges, order) for _ in levels]
    for f, (level, burst) in zip(filters, levels):
        f.process((burst * level * noise(3000, 6)).astype(F32))
    for _, x in steady_blocks(w, 0, settle):
        for f, (level, _) in zip(filters, levels):
            f.process((level * x).astype(F32))
    x = steady(w, settle, settle + 4096)
    for f, (level, _) in zip(filters, levels):
        off = np.max(np.abs(f.process((level * x).astype(F32)) - level * x)) / level
        assert off <= 1e-4, (edges, level, off)
    above = {"lowpass": [False], "highpass": [True], "bandpass": [True, False]}[kind]
    for edge, pass_above in zip(edges, above):
        for factor, inside in ((1.03, pass_above), (0.97, not pass_above)):
            wk = 2 * math.pi * edge * factor / fs
            # The passband side of a band narrower than that is its centre.
            if inside:
                wk = min(wk, w) if pass_above else max(wk, w)
            if not 0 < wk < math.pi:
                continue
            # At least 5 periods measured.
            gain = _fitted_gain(f, wk, settle, max(20000, int(10 * math.pi / wk)))
            assert (gain > math.sqrt(0.5)) == inside, (edges, edge, factor, gain)


HEADS = {"unstable": "Filter is unstable in float64: ",
         "response": "Filter response would be off its design in float64: "}


@pytest.mark.parametrize("kind, order", [(k, o) for k in ("lowpass", "highpass", "bandpass") for o in (2, 4, 8)])
def test_every_design_is_refused_or_matches_scipy(kind, order):
    # Cutoffs from near 0 to near Nyquist; each filter either refuses to exist or has SciPy's impulse
    # response (float64 design and arithmetic) within 1e-4 of its peak.
    n = 200_000
    impulse = np.zeros(n, F32)
    impulse[0] = 1.0
    refused = accepted = 0
    for fs in (250.0, 10000.0, 30000.0):
        for fraction in (1e-8, 1e-7, 1e-6, 3e-6, 1e-5, 1e-3, 0.3, 0.499, 0.49999):
            fc = float(F32(fs * fraction))
            edges = (fc, float(F32(min(fs * 0.49999, fc * 20)))) if kind == "bandpass" else (fc,)
            if edges[-1] <= edges[0] and kind == "bandpass":
                continue
            try:
                f = _make(kind, fs, edges, order)
            except ValueError as e:
                assert str(e).startswith(tuple(HEADS.values()))
                refused += 1
                continue
            accepted += 1
            h = f.process(impulse).astype(np.float64)
            reference = signal.sosfilt(_sos(kind, fs, edges, order), impulse.astype(np.float64))
            assert np.abs(h - reference).max() <= 1e-4 * np.abs(reference).max(), (fs, edges)
    assert refused > 0 and accepted > 0


def test_designs_in_daily_use_are_accepted():
    # DC removal at 0.01 and 0.1 Hz, slow EDA and respiration envelopes, EMG envelopes, LFP and
    # spike bands, at the rates amplifiers run at, at every order; none was the float32 cascade's
    # to keep, and the 0.01 Hz ones at order 8 above 1 kHz were refused until the paths' norms were
    # bounded as a whole.
    for order in (2, 4, 6, 8):
        for fs in (250.0, 256.0, 500.0, 512.0, 1000.0, 1024.0, 2000.0, 2048.0, 4096.0):
            if fs < 4096.0 or order < 8:
                highpass(fs, 0.01, order)
                bandpass(fs, 0.01, 100.0, order)
        for fs in (1000.0, 2048.0, 8000.0, 10000.0, 20000.0, 30000.0):
            highpass(fs, 0.1, order)
            bandpass(fs, 0.1, 300.0, order)
        lowpass(1000.0, 1.0, order)
        lowpass(2000.0, 1.0, order)
        lowpass(2048.0, 3.0, order)
        bandpass(1000.0, 0.1, 1.0, order)
        bandpass(2500.0, 0.1, 300.0, order)
        bandpass(30000.0, 300.0, 6000.0, order)


def _always_accepted_distances():
    """The distances from 0 Hz and Nyquist at which docs/iir_filter.md says a design is always accepted."""
    page = (pathlib.Path(__file__).parent.parent / "docs" / "iir_filter.md").read_text(encoding="utf-8")
    text = " ".join(page.split("## Designs always accepted")[1].split("\n## ")[0].split())
    number = lambda text: 1.0 / float(text.replace(" ", ""))  # noqa: E731
    cutoffs = re.search(r"Every lowpass or highpass whose cutoff lies at least sample_rate / ([\d ]+) \(order 2\), "
                        r"/ ([\d ]+) \(order 4\), / ([\d ]+) \(order 6\) or / ([\d ]+) \(order 8\) from both 0 Hz "
                        r"and Nyquist is accepted\.", text)
    bands = re.search(r"So is every band whose high_cutoff is at least 1\.5 times its low_cutoff and whose edges both "
                      r"lie at least sample_rate / ([\d ]+) \(order 2\), / ([\d ]+) \(order 4\) or / ([\d ]+) "
                      r"\(order 6\) from both\. At order 8 such a band is accepted when its edges lie at least "
                      r"sample_rate / ([\d ]+) from both 0 Hz and Nyquist, and also when its high_cutoff is at most "
                      r"sample_rate / 4 and its low_cutoff lies at least sample_rate / ([\d ]+) from 0 Hz", text)
    narrow = re.search(r"Narrower bands near 0 Hz are accepted at every order when their high_cutoff is at least 1\.02 "
                       r"times their low_cutoff and at most sample_rate / 4 and their low_cutoff lies at least "
                       r"sample_rate / ([\d ]+) from 0 Hz", text)
    return ({order: number(n) for order, n in zip((2, 4, 6, 8), cutoffs.groups())},
            {order: number(n) for order, n in zip((2, 4, 6), bands.groups()[:3])},
            number(bands.group(4)), number(bands.group(5)), number(narrow.group(1)))


@pytest.mark.parametrize("order", [2, 4, 6, 8])
def test_designs_as_far_from_0_hz_and_nyquist_as_the_page_says_are_accepted(order):
    # The distances docs/iir_filter.md states, at rates that round differently, from there
    # inwards: cutoffs, bands with edges 1.5 times apart at either end, the widest bands, bands with
    # edges 1.02 times apart and bands from there up to a quarter of the rate, and bands drawn at
    # random within the rule.
    cutoff_distance, band_distance, wide_band, low_edge, narrow_edge = _always_accepted_distances()
    d = cutoff_distance[order]
    b = band_distance.get(order, low_edge)
    rng = np.random.default_rng(order)
    for fs in (250.0, 1000.0, 1234.5, 2048.0, 30000.0):
        for r in np.geomspace(d, 0.05, 25) * 1.0001:
            near_zero, near_nyquist = float(F32(r * fs)), float(F32((0.5 - r) * fs))
            for make in (lowpass, highpass):
                make(fs, near_zero, order)
                make(fs, near_nyquist, order)
        for r in np.geomspace(min(b, wide_band), 0.05, 25) * 1.0001:
            band_zero = max(r, b)
            bandpass(fs, float(F32(band_zero * fs)), float(F32(band_zero * fs * 1.5)), order)
            edge = float(F32((0.5 - max(r, b)) * fs))
            bandpass(fs, float(F32(edge / 1.5)), edge, order)
            band_both = max(r, wide_band) if order == 8 else max(r, b)
            bandpass(fs, float(F32(band_both * fs)), float(F32((0.5 - band_both) * fs)), order)
            low = float(F32(max(r, narrow_edge) * fs))
            for width in (1.02, 1.1, 1.5):
                bandpass(fs, low, float(F32(low * width)), order)
            bandpass(fs, low, fs / 4, order)
        for _ in range(200):
            r1, r2 = 10 ** rng.uniform(np.log10(b), np.log10(0.2), 2)
            lo, hi = float(F32(r1 * fs)), float(F32((0.5 - r2) * fs))
            if lo * 1.5 > hi:
                continue
            if order == 8 and min(r1, r2) < wide_band and not (hi <= fs / 4 and r1 >= low_edge):
                continue
            bandpass(fs, lo, hi, order)


def test_lowpasses_checked_just_below_nyquist_are_accepted():
    # 3 % above a cutoff just below sample_rate / 2.06 lies just below Nyquist, where a lowpass's
    # numerator (1 + z^-1)^2 nearly vanishes: its gain there is taken as 4 b0 cos^2(w/2), where the
    # plain sum could round to 0 with no bound on its error and refuse the design.
    for fs in np.geomspace(100.0, 1e6, 100).astype(F32):
        near = F32(fs / 2.06)
        for k in range(-3, 40):
            for order in (2, 4, 6, 8):
                lowpass(fs, F32(near * (1 - k * 1e-8)), order)


# Bands researchers ask for: infraslow 0.01-0.2 Hz and slow cortical potentials 0.01-2 Hz at
# 4-40 kHz, and 0.1 Hz up to near Nyquist at 20-48 kHz, at every order. Those that remain refused
# have their low edge within 1e-6 of the rate from 0 Hz at order 8 (and 0.01 Hz at 40 kHz, order 6),
# where the float64 sections' own rounding puts the design off its promise.
RESEARCH_RATES = (4000.0, 5000.0, 8000.0, 10000.0, 16000.0, 20000.0, 25000.0, 30000.0, 40000.0)
RESEARCH_REFUSED = {
    (25000.0, 0.01, 0.1, 8), (25000.0, 0.01, 0.2, 8), (30000.0, 0.01, 0.1, 8), (30000.0, 0.01, 0.2, 8),
    (40000.0, 0.01, 0.1, 6), (40000.0, 0.01, 0.1, 8), (40000.0, 0.01, 0.2, 8), (40000.0, 0.02, 0.1, 8),
    (25000.0, 0.01, 0.5, 8), (25000.0, 0.01, 1.0, 8), (25000.0, 0.01, 2.0, 8), (30000.0, 0.01, 0.5, 8),
    (30000.0, 0.01, 1.0, 8), (30000.0, 0.01, 2.0, 8),
}


def _research_bands():
    for order in (2, 4, 6, 8):
        for fs in RESEARCH_RATES:
            for lo in (0.01, 0.02, 0.03, 0.05):
                for hi in (0.1, 0.2):
                    yield fs, lo, hi, order
            if fs <= 30000.0:
                for lo in (0.01, 0.05, 0.1):
                    for hi in (0.5, 1.0, 2.0):
                        yield fs, lo, hi, order
        for fs in (20000.0, 30000.0, 40000.0, 48000.0):
            for share in (0.4, 0.45, 0.49, 0.499, 0.4999):
                yield fs, 0.1, share * fs, order


def test_research_bands_are_accepted():
    refused = set()
    for fs, lo, hi, order in _research_bands():
        try:
            bandpass(fs, lo, hi, order)
        except ValueError as e:
            assert str(e).startswith("Filter response would be off its design in float64: "), str(e)
            refused.add((fs, lo, hi, order))
    assert refused == RESEARCH_REFUSED


def _exact_band_response(fs, lo, hi, order, w):
    """The exact Butterworth bandpass of the float32 arguments at w (rad/sample), from the analog
    prototype: W = 2 fs tan(w / 2), Omega = (W^2 - Wl Wh) / (W (Wh - Wl)), H = prod -p / (j Omega - p)."""
    fs, lo, hi = (float(F32(v)) for v in (fs, lo, hi))
    wl, wh = (2 * fs * math.tan(math.pi * e / fs) for e in (lo, hi))
    big_w = 2 * fs * math.tan(w / 2)
    omega = (big_w * big_w - wl * wh) / (big_w * (wh - wl))
    n = order // 2
    h = 1.0 + 0j
    for k in range(n):
        p = complex(math.cos(math.pi / 2 + (2 * k + 1) * math.pi / (2 * n)), math.sin(math.pi / 2 + (2 * k + 1) * math.pi / (2 * n)))
        h *= -p / (1j * omega - p)
    return h


def _band_time_constant(fs, lo, hi, order):
    """1 / (1 - |p|) of the slowest pole of the exact design, in samples."""
    fs, lo, hi = (float(F32(v)) for v in (fs, lo, hi))
    wl, wh = (2 * fs * math.tan(math.pi * e / fs) for e in (lo, hi))
    half, w0sq, n = (wh - wl) / 2, wl * wh, order // 2
    slowest = 0.0
    for k in range(n):
        q = half * np.exp(1j * (math.pi / 2 + (2 * k + 1) * math.pi / (2 * n)))
        r = np.sqrt(q * q - w0sq)
        big = q + r if abs(q + r) >= abs(q - r) else q - r
        for s in (big, w0sq / big):
            slowest = max(slowest, abs((2 * fs + s) / (2 * fs - s)))
    return 1.0 / (1.0 - slowest)


# Slow and near-Nyquist bands a build refused although its arithmetic ran them well within the
# promise, and two narrow bands whose poles came out of a cancelling square root and ran up to
# 8.4e-5 off the exact design at their edges.
HELD_BANDS = [
    (30000.0, 0.05, 40.0, 4), (6082.2, 0.01, 40.0, 4), (20000.0, 0.01, 1.0, 4), (10000.0, 0.01, 0.1, 4),
    (10000.0, 0.01, 0.1, 8), (250.0, 25.0, 124.99950408935547, 8), (25000.0, 0.01, 1.0, 4),
    (20000.0, 0.01, 0.1, 4), (30000.0, 0.0301, 0.1073, 8), (2553.1104, 33.722656, 33.729942, 8),
    (1765.81640625, 7.582540512084961, 7.584770202636719, 8),
]


@pytest.mark.parametrize("fs, lo, hi, order", HELD_BANDS)
def test_bands_run_within_the_promise_at_their_centre_edges_and_just_inside(fs, lo, hi, order):
    # On a sine at each edge, 3 % inside it and the centre, once 20 time constants have passed, every
    # sample lies within 1e-5 of the exact design's steady output, relative to the amplitude.
    tau = _band_time_constant(fs, lo, hi, order)
    f = bandpass(fs, lo, hi, order)
    fs32 = float(F32(fs))
    w_lo, w_hi = (2 * math.pi * float(F32(e)) / fs32 for e in (lo, hi))
    wl, wh = (2 * fs32 * math.tan(w / 2) for w in (w_lo, w_hi))
    centre = 2 * math.atan2(math.sqrt(wl * wh), 2 * fs32)
    settle, window = int(20 * tau), int(max(4 * tau, 3 * 2 * math.pi / w_lo)) // 4
    for w in (w_lo, min(1.03 * w_lo, centre), centre, max(0.97 * w_hi, centre), w_hi):
        worst = sine_distance(f, w, _exact_band_response(fs, lo, hi, order, w), settle, window)
        assert worst <= 1e-5, (w, worst)


@pytest.mark.parametrize("name, args", [("butterworth_lowpass", (1000.0, 40.0)),
                                        ("butterworth_highpass", (1000.0, 40.0)),
                                        ("butterworth_bandpass", (1000.0, 8.0, 30.0))])
def test_the_constructors_raises_name_what_they_raise(name, args):
    # Each exception a constructor raises is named in its Raises section, and nothing else is:
    # an order too large or negative, an order that is not an int, a frequency too large for a
    # float, an argument out of range, a design refused.
    make = getattr(vtl.IirFilter, name)
    refused = (1e6, *[v * 1e-5 for v in args[1:]], 8)
    for given, error in (((*args, 2 ** 70), OverflowError), ((*args, -2), OverflowError), ((*args, 4.0), TypeError),
                         ((*args, "4"), TypeError), ((10 ** 400, *args[1:]), OverflowError),
                         (("1000", *args[1:]), TypeError), ((*args, 5), ValueError), (refused, ValueError)):
        with pytest.raises(Exception) as info:
            make(*given)
        assert type(info.value) is error, (given, info.value)
    raises = getattr(vtl.IirFilter, name).__doc__.split("Raises:")[1]
    assert set(re.findall(r"^    (\w+):", raises, flags=re.MULTILINE)) == {"OverflowError", "TypeError", "ValueError"}
