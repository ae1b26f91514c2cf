"""IirFilter: Butterworth biquad cascades against SciPy and a float32 direct form I loop."""
import math

import numpy as np
import pytest
from scipy import signal

import vantelis as vtl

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
    # Float32 coefficients and float32 arithmetic bound the agreement.
    assert np.max(np.abs(np.abs(ours_response) - np.abs(reference))) < 2e-5
    assert np.max(np.abs(ours_response - reference)) < 5e-5


@pytest.mark.parametrize("ours, scipy_sos", DESIGNS)
def test_output_matches_sosfilt(ours, scipy_sos):
    x = noise(5000, 1)
    y = ours().process(x)
    assert y.dtype == F32 and y.shape == x.shape
    expected = signal.sosfilt(scipy_sos(), x.astype(np.float64))
    assert np.max(np.abs(y - expected)) < 1e-4 * max(1.0, np.max(np.abs(expected)))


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
    assert gain(centre) == pytest.approx(1.0, abs=1e-5)
    assert gain(8.0) == pytest.approx(math.sqrt(0.5), abs=1e-5)
    assert gain(30.0) == pytest.approx(math.sqrt(0.5), abs=1e-5)


def direct_form_one(sections, x):
    """The cascade step written out on NumPy float32 scalars, section by section."""
    state = [[F32(0)] * 4 for _ in sections]
    out = []
    for v in x:
        v = F32(v)
        for (b0, b1, b2, a1, a2), s in zip(sections, state):
            x1, x2, y1, y2 = s
            y = F32(F32(F32(F32(b0 * v) + F32(b1 * x1)) + F32(b2 * x2)) - F32(a1 * y1)) - F32(a2 * y2)
            s[:] = [v, x1, y, y1]
            v = y
        out.append(v)
    return np.array(out, F32)


def lowpass_design(fs, fc, order):
    fs, fc = float(F32(fs)), float(F32(fc))
    w0 = (fc * 6.283185307179586) / fs
    cw, sw = math.cos(w0), math.sin(w0)
    sections = []
    for k in range(order // 2):
        q = 1.0 / (2.0 * math.cos(((2 * k + 1) * 3.141592653589793) / (2 * order)))
        alpha = sw / (2.0 * q)
        a0 = 1.0 + alpha
        b0 = ((1.0 - cw) * 0.5) / a0
        sections.append(tuple(F32(c) for c in (b0, (1.0 - cw) / a0, b0, (-2.0 * cw) / a0, (1.0 - alpha) / a0)))
    return sections


@pytest.mark.parametrize("order", [2, 4, 6, 8])
def test_output_is_the_float32_direct_form_one_recurrence(order):
    x = noise(401, 2)
    y = lowpass(1000.0, 40.0, order).process(x)
    np.testing.assert_array_equal(y.view(np.uint32), direct_form_one(lowpass_design(1000.0, 40.0, order), x).view(np.uint32))


def test_short_blocks_through_four_sections_keep_the_recurrence_bits():
    # Blocks shorter than, equal to and just longer than the four-section pipeline, in a stream
    # whose every sample must still match the one-sample-at-a-time recurrence, history included.
    x = noise(160, 5)
    x[150] = np.inf  # a non-finite sample has to travel the same way, then poison the history
    sizes = [0, 1, 2, 3, 4, 5, 1, 3, 7, 2, 4, 9, 6, 1, 1, 1, 8]
    f = lowpass(1000.0, 40.0, 8)
    parts, at = [], 0
    while at < len(x):
        size = sizes[len(parts) % len(sizes)]
        parts.append(f.process(x[at:at + size]))
        at += size
    with np.errstate(invalid="ignore"):
        expected = direct_form_one(lowpass_design(1000.0, 40.0, 8), x)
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


UNSTABLE = ("Filter is unstable with float32 coefficients: the cutoff is too close to 0 or to Nyquist for "
            "single-precision sections at this sample rate; resample the signal first")
OFF = ("Filter response is more than 1% off its design with float32 coefficients: the cutoff is too close to 0 "
       "or to Nyquist for single-precision sections at this sample rate; resample the signal first")


@pytest.mark.parametrize("call, message", [
    # Sections that round to poles on or outside the unit circle: their impulse response grows.
    (lambda: highpass(10000.0, 0.1, 2), UNSTABLE),
    (lambda: highpass(2000.0, 0.05, 2), UNSTABLE),
    (lambda: highpass(30000.0, 0.5, 4), UNSTABLE),
    (lambda: bandpass(30000.0, 0.5, 3000.0, 6), UNSTABLE.replace("the cutoff is", "a band edge is")),
    # Stable after rounding, but with its gain at DC far from 1.
    (lambda: lowpass(1000.0, 0.04, 2), OFF),
    # Stable, unit gain at Nyquist, yet a resonance hundreds high near the cutoff.
    (lambda: highpass(1000.0, 0.00133, 4), OFF),
])
def test_designs_float32_cannot_hold_are_refused(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def _sos(kind, fs, edges, order):
    prototype = order // 2 if kind == "bandpass" else order
    return signal.butter(prototype, edges, kind, fs=fs, output="sos")


@pytest.mark.parametrize("kind", ["lowpass", "highpass", "bandpass"])
@pytest.mark.parametrize("order", [2, 4, 8])
def test_every_design_is_refused_or_within_one_percent_of_scipy(kind, order):
    # Cutoffs from near 0 to near Nyquist; each filter either refuses to exist or has SciPy's impulse
    # response (float64 design and arithmetic) within 1 % of its peak over 200 000 samples.
    n = 200_000
    impulse = np.zeros(n, F32)
    impulse[0] = 1.0
    refused = accepted = 0
    for fs in (250.0, 10000.0, 30000.0):
        for fraction in (1e-6, 1e-5, 1e-4, 1e-3, 0.3, 0.499, 0.4999):
            fc = float(F32(fs * fraction))
            edges = [fc, float(F32(min(fs * 0.49995, fc * 20)))] if kind == "bandpass" else fc
            try:
                f = getattr(vtl.IirFilter, f"butterworth_{kind}")(fs, *np.atleast_1d(edges), order)
            except ValueError as e:
                assert str(e).startswith(("Filter is unstable with float32", "Filter response is more than 1%"))
                refused += 1
                continue
            accepted += 1
            h = f.process(impulse).astype(np.float64)
            reference = signal.sosfilt(_sos(kind, fs, edges, order), impulse.astype(np.float64))
            assert np.abs(h - reference).max() <= 0.01 * np.abs(reference).max(), (fs, edges)
    assert refused > 0 and accepted > 0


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


def test_empty_input_gives_empty_output():
    y = lowpass(1000.0, 40.0).process(np.zeros(0, F32))
    assert y.dtype == F32 and y.shape == (0,)


def _steady_gain(f, w, level, settle, before=None):
    """Gain of the running filter on a steady sine of w rad/sample (w = 0: a constant, w = pi: +-1),
    from rest or after the input `before`."""
    f.reset()
    if before is not None:
        f.process(before)
    if w == 0.0 or w == math.pi:
        x = np.full(settle + 4096, level, F32)
        if w == math.pi:
            x[1::2] = -level
        y = f.process(x)[-4096:].astype(np.float64)
        if w == math.pi:
            y = y * np.where(np.arange(len(x) - 4096, len(x)) % 2 == 0, 1.0, -1.0)
        return y.mean() / float(F32(level))
    n_meas = max(20000, int(40 * math.pi / w))
    t = np.arange(settle + n_meas, dtype=np.float64)
    x = (level * np.sin(w * t + 0.3)).astype(F32)
    y = f.process(x)[settle:].astype(np.float64)
    e = np.exp(-1j * w * t[settle:]) * np.hanning(n_meas)
    return abs(np.sum(y * e)) / abs(np.sum(x[settle:] * e))


def _settling(fs, edges):
    # Samples for the slowest pole to die out: it lies by the corner nearest to 0 Hz or Nyquist,
    # or, in a narrow band, at a distance of about half the band's width from the unit circle.
    nearest = min(min(edges), fs / 2 - max(edges))
    if len(edges) == 2:
        nearest = min(nearest, (edges[1] - edges[0]) / 2)
    return int(min(3_000_000, 60 * fs / (2 * math.pi * nearest * 0.19)))


# Everyday designs (kept accepted with their bits) and designs just inside the bounds: the gain at
# 0 Hz (lowpass order 2 and 8), at Nyquist (highpass order 4), at a narrow band's centre, and the
# passband side of a cutoff.
STEADY = [
    ("bandpass", 1000.0, (0.1, 40.0), 4), ("bandpass", 1000.0, (0.1, 40.0), 8),
    ("bandpass", 500.0, (0.1, 45.0), 4), ("bandpass", 250.0, (0.1, 40.0), 4),
    ("bandpass", 250.0, (8.0, 30.0), 4), ("bandpass", 1000.0, (0.5, 40.0), 4),
    ("bandpass", 30000.0, (300.0, 6000.0), 4), ("bandpass", 250.0, (8.0, 8.1), 4), ("highpass", 1000.0, (0.1,), 4),
    ("highpass", 250.0, (0.5,), 4), ("highpass", 30000.0, (300.0,), 4),
    ("lowpass", 1000.0, (1.0,), 2), ("lowpass", 1000.0, (40.0,), 4), ("lowpass", 250.0, (30.0,), 8),
    ("lowpass", 1000.0, (0.98,), 2), ("lowpass", 1000.0, (2.002,), 8), ("highpass", 1000.0, (498.582,), 4),
    ("bandpass", 1000.0, (1.943333387374878, 1.982200026512146), 2), ("highpass", 1000.0, (0.09014,), 4),
]


@pytest.mark.parametrize("kind, fs, edges, order", STEADY)
def test_accepted_designs_run_as_promised_at_every_level(kind, fs, edges, order):
    # The gain where the design fixes it to 1 within 1 %, and each -3 dB point within 3 % of its
    # cutoff, measured on the running float32 filter at levels from 1e-3 to 1e3 (1.151015 settles a
    # refused lowpass furthest off); at 0 Hz and Nyquist also after a loud and a quiet burst of noise.
    f = getattr(vtl.IirFilter, f"butterworth_{kind}")(fs, *edges, order)
    if kind == "bandpass":
        warped = [2 * fs * math.tan(math.pi * e / fs) for e in edges]
        reference = 2 * math.atan2(math.sqrt(warped[0] * warped[1]), 2 * fs)
    else:
        reference = 0.0 if kind == "lowpass" else math.pi
    settle = _settling(fs, edges)
    above = {"lowpass": [False], "highpass": [True], "bandpass": [True, False]}[kind]
    for level in (1e-3, 0.3, 1.151015, 123.4, 1e3):
        assert abs(_steady_gain(f, reference, level, settle) - 1.0) <= 0.01, level
        if kind != "bandpass":
            for burst in (1e3, 1e-3):
                assert abs(_steady_gain(f, reference, level, settle, burst * noise(5000, 6)) - 1.0) <= 0.01, level
        for edge, pass_above in zip(edges, above):
            inside, outside = (1.03, 0.97) if pass_above else (0.97, 1.03)
            w_in, w_out = (2 * math.pi * edge * k / fs for k in (inside, outside))
            # In a band narrower than that, the passband side is its centre.
            w_in = min(w_in, reference) if pass_above else max(w_in, reference)
            if w_in < math.pi:
                assert _steady_gain(f, w_in, level, settle) > math.sqrt(0.5), (level, edge)
            if w_out < math.pi:
                assert _steady_gain(f, w_out, level, settle) < math.sqrt(0.5), (level, edge)


def test_the_slope_at_a_cutoff_is_judged_by_frequency():
    # The class docstring's example: at the 0.1 Hz edge the float32 cascade runs below 1/sqrt(2),
    # and crosses it within 1.5 % of the edge (between 0.1014 and 0.1015 Hz).
    f = bandpass(1000.0, 0.1, 40.0, 8)
    gain = {hz: _steady_gain(f, 2 * math.pi * hz / 1000.0, 1.0, 1_500_000) for hz in (0.1, 0.1014, 0.1015)}
    assert 0.688 <= gain[0.1] <= 0.689
    assert gain[0.1014] < math.sqrt(0.5) < gain[0.1015]


@pytest.mark.parametrize("call, where", [
    # Just outside the bounds beside the accepted designs just inside them above.
    (lambda: lowpass(1000.0, 0.994, 2), "the cutoff is"),
    (lambda: lowpass(1000.0, 2.029, 8), "the cutoff is"),
    (lambda: highpass(1000.0, 498.588, 4), "the cutoff is"),
    (lambda: bandpass(1000.0, 1.940000057220459, 1.9788000583648682, 2), "a band edge is"),
    (lambda: highpass(1000.0, 0.09017, 4), "the cutoff is"),
    # Settled from rest at 0.98985 of a constant 1.151015 (order 4), 0.98981 of 0.2544 (order 8),
    # 0.98940 of 16.218, and 1.0146 of a Nyquist input of 257.566; the band ran 1.37 % off at its centre.
    (lambda: lowpass(1000.0, 1.0, 4), "the cutoff is"),
    (lambda: lowpass(1000.0, 1.0, 8), "the cutoff is"),
    (lambda: lowpass(30000.0, 32.400142669677734, 6), "the cutoff is"),
    (lambda: highpass(10000.0, 4989.9111328125, 6), "the cutoff is"),
    (lambda: bandpass(250.0, 0.028637874871492386, 0.08591362088918686, 4), "a band edge is"),
    # Ran at 1.14 of a constant input (order 4) and 0.956 (order 8).
    (lambda: lowpass(1000.0, 0.10627, 4), "the cutoff is"),
    (lambda: lowpass(1000.0, 0.18543, 8), "the cutoff is"),
])
def test_designs_float32_arithmetic_cannot_hold_are_refused(call, where):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == OFF.replace("the cutoff is", where)


@pytest.mark.parametrize("order, distance", [(2, 1 / 900), (4, 1 / 650), (6, 1 / 550), (8, 1 / 450)])
def test_designs_far_enough_from_0_hz_and_nyquist_are_always_accepted(order, distance):
    # The distances the class docstring states, at rates that round differently, from just there
    # inwards; bands as narrow as the docstring allows (1.5 wide, 2 % wide beyond sample_rate / 170),
    # and the widest band.
    for fs in (250.0, 1000.0, 1234.5, 44100.0):
        bandpass(fs, float(F32(distance * fs * 1.0001)), float(F32((0.5 - distance * 1.0001) * fs)), order)
        for r in np.geomspace(distance, 0.05, 40):
            near_zero, near_nyquist = float(F32(r * fs)), float(F32((0.5 - r) * fs))
            for make in (lowpass, highpass):
                make(fs, near_zero, order)
                make(fs, near_nyquist, order)
            bandpass(fs, near_zero, near_zero * 1.5, order)
            bandpass(fs, near_nyquist / 1.5, near_nyquist, order)
            low = float(F32(max(r, 1 / 170) * fs))
            bandpass(fs, low, low * 1.02, order)
