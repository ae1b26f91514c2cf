import math
import pathlib
import re

import numpy as np
import pytest
from scipy import signal

import vantelis as vtl

CHANNEL_COUNTS = [1, 4, 8, 16, 32, 64]


def reference_sos(sample_rate, freqs, q=30.0):
    """Float64 SciPy cascade of the notches that lie strictly inside (0, Nyquist).

    Our sections use alpha = sin(w0) / (2q); iirnotch uses tan(bw / 2) with bw = w0 / Q, so the
    same section has Q = w0 / (2 atan(sin(w0) / (2q))).
    """
    sections = []
    for f in freqs:
        if not (0.0 < f < sample_rate / 2):
            continue
        w0 = 2 * math.pi * f / sample_rate
        scipy_q = w0 / (2 * math.atan(math.sin(w0) / (2 * q)))
        b, a = signal.iirnotch(f, scipy_q, sample_rate)
        sections.append(np.concatenate([b, a]))
    return np.array(sections)


def noisy_eeg(sample_rate, n, channels, mains=50.0, seed=0):
    """Alpha rhythm plus broadband noise per channel, with mains hum and its harmonics on top."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / sample_rate
    clean = np.sin(2 * np.pi * 10.0 * t)[:, None] * rng.uniform(0.5, 2.0, channels)
    clean = clean + 0.1 * rng.standard_normal((n, channels))
    hum = sum(amp * np.sin(2 * np.pi * mains * h * t + h) for h, amp in [(1, 3.0), (2, 1.0), (3, 0.6), (4, 0.3)])
    return clean.astype(np.float32), (clean + hum[:, None]).astype(np.float32)


def tone_amplitude(x, sample_rate, freq):
    t = np.arange(len(x)) / sample_rate
    basis = np.exp(-2j * np.pi * freq * t)
    return 2 * np.abs(x.astype(np.float64) @ basis) / len(x)


# ---- construction --------------------------------------------------------------------------

@pytest.mark.parametrize("make, freqs", [
    (lambda: vtl.NotchFilter.powerline_60hz(1000.0, 4), [60, 120, 180, 240]),
    (lambda: vtl.NotchFilter.powerline_50hz(1000.0, 4), [50, 100, 150, 200]),
    (lambda: vtl.NotchFilter.powerline_60hz(250.0, 4), [60, 120]),
    (lambda: vtl.NotchFilter.powerline_50hz(250.0, 4), [50, 100]),
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [60.0, 120.0]), [60, 120]),
    (lambda: vtl.NotchFilter.powerline_60hz(360.0, 4), [60, 120]),
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [120.0, 60.0, 60.0, 7.5], q=5.0), [120, 60, 60, 7.5]),
])
def test_matches_scipy_notch_cascade(make, freqs):
    notch = make()
    sample_rate = notch.sample_rate
    q = 5.0 if 7.5 in freqs else 30.0
    x = np.random.default_rng(1).standard_normal((2000, 4)).astype(np.float32)
    ours = notch.process(x)
    expected = signal.sosfilt(reference_sos(sample_rate, freqs, q), x.astype(np.float64), axis=0)
    np.testing.assert_allclose(ours, expected, rtol=0, atol=2e-4)


@pytest.mark.parametrize("sample_rate, f0, q", [(360.0, 60.0, 30.0), (250.0, 50.0, 30.0), (1000.0, 50.0, 30.0),
                                            (500.0, 200.0, 10.0), (250.0, 100.0, 35.0)])
def test_notch_width_is_the_one_the_docstring_states(sample_rate, f0, q):
    # The -3 dB width of one section, read off its impulse response, against 2 atan(sin(w0) / (2q))
    # in Hz: narrower than f0 / q (60 Hz at 360 Hz: 1.65 Hz, where iirnotch(60, 30) is 2 Hz wide).
    notch = vtl.NotchFilter.custom(sample_rate, 1, [f0], q)
    impulse = np.zeros((1 << 17, 1), dtype=np.float32)
    impulse[0] = 1.0
    response = np.abs(np.fft.rfft(notch.process(impulse)[:, 0].astype(np.float64)))
    freqs = np.fft.rfftfreq(len(impulse), 1.0 / sample_rate)
    near = np.abs(freqs - f0) < f0 / q
    below = freqs[near][response[near] < 1 / np.sqrt(2)]
    w0 = 2 * np.pi * f0 / sample_rate
    stated = 2 * np.arctan(np.sin(w0) / (2 * q)) * sample_rate / (2 * np.pi)
    assert abs((below.max() - below.min()) - stated) < 0.01 * stated
    assert abs(stated - f0 / q * np.sin(w0) / w0) < 0.01 * stated
    if (sample_rate, f0) == (360.0, 60.0):
        assert abs(stated - 1.65) < 0.01


@pytest.mark.parametrize("channels", CHANNEL_COUNTS)
def test_attenuates_mains_and_harmonics_of_a_recording(channels):
    fs = 1000.0
    clean, noisy = noisy_eeg(fs, 8000, channels)
    notch = vtl.NotchFilter.powerline_50hz(fs, channels)
    out = notch.process(noisy)[4000:]  # past the settling time of the Q = 30 sections
    for c in range(channels):
        for f in (50.0, 100.0, 150.0, 200.0):
            before = tone_amplitude(noisy[4000:, c], fs, f)
            after = tone_amplitude(out[:, c], fs, f)
            assert 20 * np.log10(after / before) < -30, (c, f)
        alpha_in = tone_amplitude(clean[4000:, c], fs, 10.0)
        assert tone_amplitude(out[:, c], fs, 10.0) == pytest.approx(alpha_in, rel=0.01)


def test_harmonics_at_or_above_nyquist_pass_through():
    x = np.random.default_rng(2).standard_normal((300, 1)).astype(np.float32)
    # 60 Hz is exactly Nyquist at 120 Hz: every section is a pass-through.
    np.testing.assert_array_equal(vtl.NotchFilter.powerline_60hz(120.0, 1).process(x), x)
    for freqs in ([0.0], [-50.0], [500.0], [float("nan")], [1000.0, 0.0, -1.0, float("nan")]):
        np.testing.assert_array_equal(vtl.NotchFilter.custom(1000.0, 1, freqs).process(x), x)
    # A NaN frequency among notches is a pass-through too: it leaves their output as it is.
    notches = vtl.NotchFilter.custom(1000.0, 1, [60.0, 120.0]).process(x)
    np.testing.assert_array_equal(vtl.NotchFilter.custom(1000.0, 1, [60.0, float("nan"), 120.0]).process(x), notches)


def hz(freq):
    """A frequency as the refusal messages print it: the shortest float32 text, without exponent
    from 1e-4 up to 1e16 and with one (as Python prints floats) outside."""
    freq = np.float32(freq)
    exponent_form = np.format_float_scientific(freq, unique=True, trim="-", exp_digits=2)
    if -4 <= int(exponent_form.split("e")[1]) < 16:
        return np.format_float_positional(freq, unique=True, trim="-")
    return exponent_form


LOW_Q, HIGH_Q = " (or q is too low)", " (or q is too high)"


def refusal(freq, fault, also=""):
    tail = f" too close to 0 or to Nyquist{also} for single-precision sections at this sample rate; resample the signal first"
    if fault == "unstable":
        return f"NotchFilter is unstable with float32 coefficients: the notch at {hz(freq)} Hz is" + tail
    return (f"NotchFilter response is off its design with float32 coefficients: the notch at {hz(freq)} Hz "
            f"{fault}, so it is" + tail)


AT_DC = "moves the gain at 0 Hz by more than 1%"
AT_NYQUIST = "moves the gain at Nyquist by more than 1%"
SHALLOW = "attenuates its own frequency by less than 20 dB"


def steady_gains(notch, sample_rate, freqs, q):
    """Gains of a running filter at 0 Hz, at Nyquist and at each channel's own frequency.

    Channel c is fed 1 + (-1)^n + sin(2 pi freqs[c] n / sample_rate). Once the start transient
    has died away (18 time constants of the slowest pole: radius about 1 - sin(w0) / (2q) for
    q above 1/2, but near 1 - w0 q for a low q, whose poles lie close to z = 1 and z = -1), a
    least-squares fit of 1, (-1)^n, sin and cos to the output reads off the three gains; the
    window spans several beats between the sine and 0 Hz or Nyquist. Returns (channels, 3).
    """
    w = [2 * math.pi * f / sample_rate for f in freqs]

    def pole_radius(w0):
        alpha = math.sin(w0) / (2 * q)
        return max(abs(np.roots([1.0, -2 * math.cos(w0) / (1 + alpha), (1 - alpha) / (1 + alpha)])))

    settle = math.ceil(18 / min(1 - pole_radius(x) for x in w))
    window = math.ceil(8 * math.pi / min(min(x, math.pi - x) for x in w)) + 64
    n = np.arange(settle + window)
    alternating = 1.0 - 2.0 * (n % 2)
    x = np.stack([1.0 + alternating + np.sin(x * n) for x in w], axis=1).astype(np.float32)
    y = notch.process(x)[settle:].astype(np.float64)
    n, alternating = n[settle:], alternating[settle:]
    gains = []
    for c, x in enumerate(w):
        basis = np.stack([np.ones(window), alternating, np.sin(x * n), np.cos(x * n)], axis=1)
        dc, nyquist, s, co = np.linalg.lstsq(basis, y[:, c], rcond=None)[0]
        gains.append((dc, nyquist, math.hypot(s, co)))
    return np.array(gains)


@pytest.mark.parametrize("call, freq, fault, also", [
    # Stable sections that did not notch: what was left at their own frequency and at 0 Hz,
    # measured on steady sines, was 0.25 and 0.67; 0.44 and 1.01; 0.07 and 1e-7 (twice);
    # 0.07 and 0.955; 0.95 and 0.993; 0.95 and 0.996.
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.05], q=5), 0.05, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.1], q=5), 0.1, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.01], q=5), 0.01, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(5000.0, 1, [0.05], q=5), 0.05, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(2000.0, 1, [0.5], q=5), 0.5, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(10000.0, 1, [1.0], q=30), 1.0, AT_DC, HIGH_Q),
    (lambda: vtl.NotchFilter.custom(250.0, 1, [0.01], q=30), 0.01, AT_DC, HIGH_Q),
    # The same 0.5 Hz away from Nyquist, where the section's gain is 0.955.
    (lambda: vtl.NotchFilter.custom(2000.0, 1, [999.5], q=5), 999.5, AT_NYQUIST, ""),
    # Mid-band with a very high q the notch is narrower than its rounded zeros: 0.28 is left.
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [250.0], q=3e6), 250.0, SHALLOW, HIGH_Q),
    # The first failing section is named, whatever its place; pass-throughs never fail.
    (lambda: vtl.NotchFilter.custom(1000.0, 8, [50.0, 0.0, 0.05, 499.99]), 0.05, AT_DC, HIGH_Q),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.0, 1e-4]), 1e-4, "unstable", HIGH_Q),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [50.0], q=1e9), 50.0, "unstable", HIGH_Q),
    # q names itself where it is part of the cause: from 0.01 to 16 every notch 1/1000 of the
    # rate from 0 Hz and Nyquist is accepted, so there the distance alone is to blame. Below
    # 0.01 a notch 1 Hz from 0 Hz at 1 kHz is refused (its poles near z = +-1 cancel the gain
    # at 0 Hz), with q = 0.01 accepted (below).
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [1.0], q=1e-3), 1.0, AT_DC, LOW_Q),
    # At q = 1e-9 the gains at 0 Hz and at Nyquist are both off: 0 Hz, tested first, is named.
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [1.0], q=1e-9), 1.0, AT_DC, LOW_Q),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.05], q=0.0099), 0.05, AT_DC, LOW_Q),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.05], q=0.01), 0.05, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.05], q=16), 0.05, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [0.05], q=16.1), 0.05, AT_DC, HIGH_Q),
    # Far from float32's ends, a 2 pi f among the subnormal numbers is not the cause: the notch
    # is 1e-9 of the rate from 0 Hz, and the frequency prints in exponent form.
    (lambda: vtl.NotchFilter.custom(1e-30, 1, [1e-39], q=30), 1e-39, "unstable", HIGH_Q),
    (lambda: vtl.NotchFilter.custom(1e30, 1, [1e-45], q=30), 1e-45, "unstable", HIGH_Q),
    # Plain digits from 1e-4 up to 1e16, as Python prints them.
    (lambda: vtl.NotchFilter.custom(1e22, 1, [1e16], q=5), 1e16, "unstable", ""),
    (lambda: vtl.NotchFilter.custom(1e22, 1, [9e15], q=5), 9e15, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [1e-4], q=5), 1e-4, AT_DC, ""),
    (lambda: vtl.NotchFilter.custom(1000.0, 1, [9e-5], q=5), 9e-5, "unstable", ""),
])
def test_notches_float32_cannot_hold_are_refused_by_name(call, freq, fault, also):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == refusal(freq, fault, also)


# Each bound of the rule with a notch just inside it and one just outside, given as the rule's
# left side over its right side for the stored coefficients (1 = on the bound). At 0 Hz and at
# Nyquist that is (|N - A| + 2^-24) / (1% of A), where N and A are whole numbers of units of
# 2^-24 there; at the notch, (|N| + 2^-24) / (0.1 |A|). The term 2^-24 is the room left for
# float32 arithmetic: some cases below are refused by it alone.
BOUNDS = [
    # 0 Hz: N = A = 100 units sits on the bound (1.000), N = A = 98 units is refused by the
    # room alone (1.020); A = 201 and 199 units with N one unit off: 0.995 and 1.005.
    (1000.0, 0.38696518540382385, 1.0, None),
    (1000.0, 0.38271021842956543, 1.0, AT_DC),
    (1000.0, 0.5526358485221863, 1.0, None),
    (1000.0, 0.5484217405319214, 1.0, AT_DC),
    # Nyquist, the same steps: 1.000 and 1.020, 0.995 and 1.005.
    (1000.0, 499.61236572265625, 5.0, None),
    (1000.0, 499.614990234375, 1.0, AT_NYQUIST),
    (1000.0, 499.45111083984375, 1.0, None),
    (1000.0, 499.4543762207031, 1.0, AT_NYQUIST),
    # 20 dB at the notch: 0.99927 and 0.99871 accepted; 1.00009 and 1.00023 refused by the
    # room alone (0.73 without it).
    (1000.0, 499.2791442871094, 30.0, None),
    (1000.0, 0.6220721006393433, 20.0, None),
    (1000.0, 498.94671630859375, 20.0, SHALLOW),
    (1000.0, 1.0532840490341187, 20.0, SHALLOW),
    # Refused sections that break the rule when run (on steady sines: 0.987 at 0 Hz, 0.987 and
    # 1.011 at Nyquist, -19.5 dB at the notch), at 2.0, 1.97, 1.47 (0.98 without the allowance)
    # and 1.22 of their bounds.
    (1000.0, 0.47499794, 5.0, AT_DC),
    (1000.0, 499.525, 1.0, AT_NYQUIST),
    (1000.0, 499.44171, 10.0, AT_NYQUIST),
    (1000.0, 365.0, 174333.0, SHALLOW),
]


@pytest.mark.parametrize("sample_rate, freq, q, fault", BOUNDS)
def test_each_bound_holds_just_inside_and_refuses_just_outside(sample_rate, freq, q, fault):
    if fault is not None:
        with pytest.raises(ValueError) as info:
            vtl.NotchFilter.custom(sample_rate, 1, [freq], q=q)
        assert str(info.value) == refusal(freq, fault, HIGH_Q if q > 16 else "")
        return
    notch = vtl.NotchFilter.custom(sample_rate, 1, [freq], q=q)
    dc, nyquist, own = steady_gains(notch, sample_rate, [freq], q)[0]
    assert abs(dc - 1) <= 0.01 and abs(nyquist - 1) <= 0.01 and own <= 0.1, (dc, nyquist, own)


@pytest.mark.parametrize("side", ["low", "nyquist"])
@pytest.mark.parametrize("sample_rate, q", [(1000.0, 5.0), (1000.0, 30.0), (250.0, 1.0), (30000.0, 0.01),
                                            (44100.0, 300.0), (1e-38, 30.0), (1e38, 1000.0)])
def test_sweep_towards_0_hz_or_nyquist(sample_rate, q, side):
    # Notches at a distance d from 0 Hz (or from Nyquist), fixed rate and q. Below
    # w0 = 0.0023 rad/sample the section's 1 + a1 + a2 (at most w0^2) is under 100 units of
    # 2^-24, so even exact coefficients cannot hold the gain at 0 Hz within 1% once float32
    # arithmetic rounds each step: everything nearer is refused, whatever q. From the distance
    # the class docstring names, everything is accepted, at any rate and q it names. In between,
    # the outcome follows the rounding, and whatever is accepted must keep the rule when run.
    fs = float(np.float32(sample_rate))
    always_refused = 0.0023 * fs / (2 * math.pi)
    always_accepted = max(1.0, math.sqrt(q) / 4) * fs / 1000
    outcomes = []
    for d in np.geomspace(1e-5 * fs, 3 * always_accepted, 70):
        f = float(np.float32(d if side == "low" else fs / 2 - d))
        d = f if side == "low" else fs / 2 - f
        try:
            notch = vtl.NotchFilter.custom(fs, 1, [f], q=q)
        except ValueError as e:
            assert str(e).startswith("NotchFilter ") and f" the notch at {hz(f)} Hz " in str(e)
            assert d < always_accepted, d
            outcomes.append(False)
            continue
        assert d > always_refused, d
        outcomes.append(True)
        dc, nyquist, own = steady_gains(notch, fs, [f], q)[0]
        assert abs(dc - 1) <= 0.01 and abs(nyquist - 1) <= 0.01 and own <= 0.1, (f, dc, nyquist, own)
    assert not outcomes[0] and outcomes[-1]


def test_every_notch_the_stated_distance_from_both_ends_is_accepted():
    # The class docstring: for q from 0.01 to 10000 and sample rates from 1e-38 to 1e38 Hz,
    # every notch max(1, sqrt(q) / 4) * sample_rate / 1000 Hz or more from 0 Hz and from Nyquist.
    for fs in [1e-38, 3e-31, 1e-20, 1.0, 250.0, 1000.0, 44100.0, 1e20, 7e31, 1e38]:
        fs = float(np.float32(fs))
        for q in [0.01, 0.1, 1.0, 16.0, 30.0, 300.0, 10000.0]:
            distance = max(1.0, math.sqrt(q) / 4) * fs / 1000
            for d in np.geomspace(distance, fs / 4, 25):
                for f in (np.float32(d), np.float32(fs / 2 - d)):
                    if min(f, fs / 2 - f) >= distance:
                        vtl.NotchFilter.custom(fs, 1, [float(f)], q=q)


@pytest.mark.parametrize("sample_rate, freq, q, text, unit", [
    # 2 pi f overflows: every section of a rate above about 1.08e38 from f = 5.4e37 up.
    (2e38, 6e37, 30.0, "2 pi times its frequency overflows", "larger"),
    (3.4e38, 1e38, 1.0, "2 pi times its frequency overflows", "larger"),
    # A subnormal 2 pi f keeps too few digits for a narrow notch: at 1e-38 Hz the same notch is
    # accepted, as is this one with q = 30.
    (1e-40, 2.7e-41, 10000.0, "2 pi times its frequency is a subnormal number, whose few digits move the notch",
     "smaller"),
])
def test_a_rate_at_an_end_of_float32_is_refused_for_its_units(sample_rate, freq, q, text, unit):
    with pytest.raises(ValueError) as info:
        vtl.NotchFilter.custom(sample_rate, 1, [freq], q=q)
    assert str(info.value) == (f"NotchFilter cannot hold the notch at {hz(freq)} Hz in float32: {text}; give the "
                               f"sample rate and the frequencies in a {unit} unit")
    # Followed, the advice gives an accepted notch.
    scale = 1e-3 if unit == "larger" else 1e3
    vtl.NotchFilter.custom(sample_rate * scale, 1, [freq * scale], q=q)


COMMON_RATES = [128.0, 250.0, 256.0, 500.0, 512.0, 1000.0, 1024.0, 2000.0, 2048.0, 4096.0, 8000.0, 16000.0,
                22050.0, 24000.0, 32000.0, 44100.0, 48000.0]


@pytest.mark.parametrize("mains, preset", [(50.0, vtl.NotchFilter.powerline_50hz),
                                           (60.0, vtl.NotchFilter.powerline_60hz)])
@pytest.mark.parametrize("fs", COMMON_RATES + [50000.0, 60000.0, 1e5, 192000.0, 1e6, 1e8])
def test_presets_are_deeper_than_20_db_on_every_harmonic_or_refused(mains, preset, fs):
    harmonics = [h * mains for h in (1, 2, 3, 4) if h * mains < fs / 2]
    try:
        notch = preset(fs, 4)
    except ValueError as e:
        # Accepted at every common rate and up to 50 or 60 kHz, as the docstrings say.
        assert fs > 1000 * mains
        assert str(e) in [refusal(f, fault)
                          for f in harmonics for fault in ("unstable", AT_DC, AT_NYQUIST, SHALLOW)]
        return
    freqs = harmonics + [mains] * (4 - len(harmonics))  # channels past the harmonics: unchecked
    own = steady_gains(notch, fs, freqs, 30.0)[: len(harmonics), 2]
    assert (20 * np.log10(own) < -20).all(), (fs, own)


@pytest.mark.parametrize("mains, preset", [(50.0, vtl.NotchFilter.powerline_50hz),
                                           (60.0, vtl.NotchFilter.powerline_60hz)])
def test_presets_refuse_only_a_harmonic_just_below_nyquist(mains, preset):
    # A rate at most 0.2% above twice a harmonic puts that harmonic just below Nyquist, where
    # float32 cannot hold it; every other rate up to 50 or 60 kHz is accepted.
    for h in (1, 2, 3, 4):
        for fs in (2 * h * mains * 1.00001, 2 * h * mains * 1.001):
            with pytest.raises(ValueError) as info:
                preset(fs, 1)
            assert str(info.value) in [refusal(h * mains, fault)
                                       for fault in ("unstable", AT_DC, AT_NYQUIST, SHALLOW)]
    windows = [(2 * h * mains, 2 * h * mains * 1.002) for h in (1, 2, 3, 4)]
    for fs in np.geomspace(20.0, 1000 * mains, 3000):
        if not any(lo < fs <= hi for lo, hi in windows):
            preset(float(fs), 1)


def test_very_high_q_mid_band():
    # Mid-band the limit on q is the rounding of the zeros against a notch 2 pi f0 / (q fs) wide:
    # q = 1e4 keeps its 240 Hz notch deep when run, q = 3e6 is refused (above).
    q = 1e4
    notch = vtl.NotchFilter.custom(1000.0, 1, [240.0], q=q)
    dc, nyquist, own = steady_gains(notch, 1000.0, [240.0], q)[0]
    assert abs(dc - 1) <= 0.01 and abs(nyquist - 1) <= 0.01 and own <= 0.1


def class_doc():
    return " ".join(vtl.NotchFilter.__doc__.split())


def test_below_the_stated_rates_a_subnormal_frequency_may_be_missed():
    # The class docstring's notch below 1e-38 Hz: accepted, yet its notch lies off the frequency
    # given, shallow there and deep where it lies.
    found = re.search(r"Below (\S+) Hz .*? custom\((\S+), 1, \[(\S+) / (\d+)\], q=(\S+)\) is accepted with "
                      r"its notch (\S+) % above the (\S+) Hz given, and takes only (\S+) dB off a sine at that "
                      r"frequency \(one cycle in (\d+) samples\)", class_doc())
    lowest, rate, numerator, divisor, q, above, given, depth, cycle = found.groups()
    rate, q = float(rate), float(q)
    assert rate < float(lowest) and float(numerator) == rate and divisor == cycle
    freq = rate / int(divisor)
    assert f"{freq:.5g}" == given
    notch = vtl.NotchFilter.custom(rate, 1, [freq], q=q)
    own = steady_gains(notch, rate, [freq], q)[0][2]
    assert f"{-20 * np.log10(own):.1f}" == depth
    shifted = steady_gains(vtl.NotchFilter.custom(rate, 1, [freq], q=q), rate, [freq * (1 + float(above) / 100)], q)
    assert shifted[0][2] < 0.1 * own


def sections_as_stored(sample_rate, freqs, q=30.0):
    """The float32 sections of custom(sample_rate, 1, freqs, q): designed here as the class
    docstring gives them, in float32, and kept only when a float32 run of each, as the module
    steps it, gives the module's output for that notch alone to the bit. cos and sin may each
    lie one step either side of the rounded float64 value."""
    probe = np.random.default_rng(3).standard_normal(200).astype(np.float32)
    f32 = np.float32
    sections = []
    for freq in freqs:
        want = vtl.NotchFilter.custom(sample_rate, 1, [freq], q=q).process(probe[:, None])[:, 0]
        w0 = (f32(freq) * f32(6.2831855)) / f32(sample_rate)
        cos, sin = f32(math.cos(w0)), f32(math.sin(w0))
        near = [lambda v: v, lambda v: np.nextafter(v, f32(2)), lambda v: np.nextafter(v, f32(-2))]
        for c, s in ((c(cos), s(sin)) for c in near for s in near):
            alpha = s / (f32(q) + f32(q))
            norm = f32(1) + alpha
            m = c * f32(-2)
            section = (f32(1) / norm, m / norm, f32(1) / norm, m / norm, (f32(1) - alpha) / norm)
            b0, b1, b2, a1, a2 = section
            x1 = x2 = y1 = y2 = f32(0)
            got = []
            for v in probe:
                y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
                x1, x2, y1, y2 = v, x1, y, y1
                got.append(y)
            if np.array_equal(np.array(got, f32).view(np.uint32), want.view(np.uint32)):
                sections.append([b0, b1, b2, 1.0, a1, a2])
                break
        else:
            pytest.fail(f"no float32 design gives the module's notch at {freq} Hz")
    return np.array(sections, dtype=np.float64)


ECG = np.load(pathlib.Path(__file__).parent / "data" / "ecg_mitdb_208.npy").astype(np.float64)


def one_over_f_noise(n, seed):
    """Power proportional to 1/f from the lowest frequency of n samples up to Nyquist, mean 0."""
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    spectrum[0] = 0
    spectrum[1:] /= np.sqrt(np.arange(1, len(spectrum)))
    return np.fft.irfft(spectrum, n)


def test_float32_arithmetic_adds_what_the_docstring_states():
    # The class docstring's ranges: the error of the module's output against the same stored
    # sections run in float64, as an rms over the output's AC rms, without and with an offset;
    # SciPy's float32 sosfilt on the same sections, as a share of it. Four noises of other seeds
    # and scales (a quarter octave apart) must fall within them, give or take a tenth.
    found = re.search(r"powerline_50hz on (\S+) s of 1/f noise .*? added an error whose rms was (\S+) to (\S+) of the "
                      r"output's AC rms \(its standard deviation\) at 1 kHz, (\S+) to (\S+) at 5 kHz and (\S+) to "
                      r"(\S+) at 30 kHz\. With an offset of (\S+) times the output's AC rms it was (\S+) to (\S+), "
                      r"(\S+) to (\S+) and (\S+) to (\S+), by where the offset falls between two powers of 2\. "
                      r"scipy\.signal\.sosfilt run in float32 on the same sections is no remedy, adding (\S+) to "
                      r"(\S+) times as much\.", class_doc())
    seconds, *ranges, least, most = map(float, found.groups())
    offset_factor = ranges.pop(6)
    stated = {(rate, offset): ranges[2 * i + 6 * j: 2 * i + 6 * j + 2]
              for i, rate in enumerate([1000.0, 5000.0, 30000.0]) for j, offset in enumerate([0.0, offset_factor])}
    for (rate, offset), (low, high) in stated.items():
        sos = sections_as_stored(rate, [50.0, 100.0, 150.0, 200.0])
        for k in range(4):
            noise = one_over_f_noise(int(seconds * rate), seed=k) * 2 ** (k / 4)
            ac_rms = np.std(signal.sosfilt(sos, noise))
            x = (noise + offset * ac_rms).astype(np.float32)
            reference = signal.sosfilt(sos, x.astype(np.float64))
            ac_rms = np.std(reference)
            got = vtl.NotchFilter.powerline_50hz(rate, 1).process(x[:, None])[:, 0].astype(np.float64)
            added = np.sqrt(np.mean((got - reference) ** 2)) / ac_rms
            assert 0.9 * low <= added <= 1.1 * high, (rate, offset, k, added)
            scipy32 = signal.sosfilt(sos.astype(np.float32), x)
            assert scipy32.dtype == np.float32
            share = np.sqrt(np.mean((scipy32.astype(np.float64) - reference) ** 2)) / ac_rms / added
            assert 0.9 * least <= share <= 1.1 * most, (rate, offset, k, share)


def test_a_smooth_signal_at_a_high_rate_gets_more_than_1_over_f_noise_as_the_docstring_states():
    # A real ECG at 30 kHz riding on the stated offset: the float32 arithmetic's share of the
    # output, against the same sections in float64, within the range stated for it, which lies
    # above the 1/f noise's.
    found = re.search(r"(\S+) s of a real ECG resampled to (\S+) kHz \((\d+) scales over an octave\) got (\S+) to "
                      r"(\S+) with the same offset\.", class_doc())
    seconds, khz, scales, low, high = map(float, found.groups())
    offset = float(re.search(r"With an offset of (\S+) times the output's AC rms", class_doc()).group(1))
    rate = khz * 1000.0
    sos = sections_as_stored(rate, [50.0, 100.0, 150.0, 200.0])
    ecg = signal.resample_poly(ECG, int(rate), 360)[: int(seconds * rate)]
    for k in range(0, int(scales), 3):
        noise = (ecg - ecg.mean()) * 2 ** (k / scales)
        x = (noise + offset * np.std(signal.sosfilt(sos, noise))).astype(np.float32)
        reference = signal.sosfilt(sos, x.astype(np.float64))
        got = vtl.NotchFilter.powerline_50hz(rate, 1).process(x[:, None])[:, 0].astype(np.float64)
        added = np.sqrt(np.mean((got - reference) ** 2)) / np.std(reference)
        assert 0.9 * low <= added <= 1.1 * high, (k, added)


def test_getters_and_repr():
    notch = vtl.NotchFilter.custom(333.3, 16, [50.0])
    assert notch.sample_rate == 333.29998779296875
    assert notch.channels == 16
    assert repr(notch) == "NotchFilter(sample_rate=333.3 Hz, channels=16)"
    assert repr(vtl.NotchFilter.powerline_60hz(250.0, 8)) == "NotchFilter(sample_rate=250 Hz, channels=8)"


@pytest.mark.parametrize("call, message", [
    (lambda: vtl.NotchFilter.powerline_60hz(0.0, 8), "sample_rate must be positive"),
    (lambda: vtl.NotchFilter.powerline_50hz(-250.0, 8), "sample_rate must be positive"),
    (lambda: vtl.NotchFilter.powerline_60hz(250.0, 2), "channels must be one of {1, 4, 8, 16, 32, 64}, got 2"),
    (lambda: vtl.NotchFilter.powerline_50hz(250.0, 0), "channels must be one of {1, 4, 8, 16, 32, 64}, got 0"),
    (lambda: vtl.NotchFilter.custom(0.0, 3, []), "sample_rate must be positive"),
    (lambda: vtl.NotchFilter.custom(float("nan"), 8, [50.0]), "sample_rate must be positive"),
    (lambda: vtl.NotchFilter.powerline_60hz(float("nan"), 8), "sample_rate must be positive"),
    (lambda: vtl.NotchFilter.powerline_50hz(float("inf"), 8), "sample_rate must be finite"),
    (lambda: vtl.NotchFilter.custom(1e39, 8, [50.0]), "sample_rate must be finite"),
    (lambda: vtl.NotchFilter.custom(1000.0, 8, []), "freqs must have between 1 and 4 elements"),
    (lambda: vtl.NotchFilter.custom(1000.0, 8, [1.0] * 5), "freqs must have between 1 and 4 elements"),
    (lambda: vtl.NotchFilter.custom(1000.0, 3, [50.0]), "channels must be one of {1, 4, 8, 16, 32, 64}, got 3"),
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [50.0], q=0.0), "q must be positive"),
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [50.0], q=-30.0), "q must be positive"),
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [50.0], q=float("nan")), "q must be positive"),
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [50.0], q=float("inf")), "q must be positive"),
    (lambda: vtl.NotchFilter.custom(1000.0, 4, [50.0], q=1e300), "q must be positive"),  # inf in float32
])
def test_invalid_construction(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_construction_type_errors():
    with pytest.raises(TypeError, match="No constructor defined for NotchFilter"):
        vtl.NotchFilter()
    with pytest.raises(TypeError, match="argument 'freqs'"):
        vtl.NotchFilter.custom(1000.0, 8, "60")
    with pytest.raises(TypeError, match="argument 'freqs'"):
        vtl.NotchFilter.custom(1000.0, 8, [60.0, "x"])
    with pytest.raises(TypeError, match="argument 'sample_rate'"):
        vtl.NotchFilter.powerline_60hz("250", 8)
    with pytest.raises(OverflowError):
        vtl.NotchFilter.powerline_60hz(250.0, -8)
    with pytest.raises(TypeError, match="argument 'q'"):
        vtl.NotchFilter.custom(1000.0, 8, [50.0], q=None)
    with pytest.raises(TypeError):
        vtl.NotchFilter.custom(1000.0, 8)
    # A tuple is a sequence too; q may be passed by keyword or position.
    a = vtl.NotchFilter.custom(1000.0, 1, (50.0,), 10.0)
    b = vtl.NotchFilter.custom(sample_rate=1000.0, channels=1, freqs=[50.0], q=10.0)
    x = np.random.default_rng(4).standard_normal((64, 1)).astype(np.float32)
    np.testing.assert_array_equal(a.process(x), b.process(x))


# ---- streaming -----------------------------------------------------------------------------

def layouts(x):
    """The same logical block as C-ordered, Fortran-ordered and strided-slice arrays."""
    wide = np.zeros((x.shape[0] * 2, x.shape[1] * 3), np.float32)
    wide[::2, ::3] = x
    return {"C": np.ascontiguousarray(x), "F": np.asfortranarray(x), "sliced": wide[::2, ::3]}


@pytest.mark.parametrize("channels", CHANNEL_COUNTS)
def test_block_splits_and_layouts_are_bit_identical(channels):
    _, x = noisy_eeg(500.0, 700, channels, mains=60.0, seed=channels)
    whole = vtl.NotchFilter.powerline_60hz(500.0, channels).process(x)
    rng = np.random.default_rng(channels)
    cuts = np.sort(rng.choice(np.arange(1, 700), size=12, replace=False))
    for name, view in layouts(x).items():
        notch = vtl.NotchFilter.powerline_60hz(500.0, channels)
        pieces = [notch.process(view[a:b]) for a, b in zip([0, *cuts], [*cuts, 700])]
        out = np.concatenate(pieces)
        assert out.flags.c_contiguous and out.dtype == np.float32
        np.testing.assert_array_equal(out, whole, err_msg=name)


def test_one_channel_blocks_give_the_bits_of_the_multichannel_step():
    # The many-channel filter steps each sample through the sections one at a time; a one-channel
    # filter fed the same column, in short and long blocks of any layout, must match it exactly.
    _, x = noisy_eeg(1000.0, 600, 1, seed=9)
    x[300, 0] = np.nan
    reference = vtl.NotchFilter.powerline_50hz(1000.0, 4).process(np.repeat(x, 4, axis=1))[:, :1]
    cuts = [1, 2, 3, 4, 5, 9, 10, 11, 290, 301, 302, 303, 599]
    for name, view in layouts(x).items():
        notch = vtl.NotchFilter.powerline_50hz(1000.0, 1)
        out = np.concatenate([notch.process(view[a:b]) for a, b in zip([0, *cuts], [*cuts, 600])])
        np.testing.assert_array_equal(out.view(np.uint32), reference.view(np.uint32), err_msg=name)


def test_reset_reproduces_first_output_and_empty_block_changes_nothing():
    _, x = noisy_eeg(1000.0, 400, 8)
    notch = vtl.NotchFilter.powerline_50hz(1000.0, 8)
    first = notch.process(x)
    assert notch.reset() is None
    empty = notch.process(np.empty((0, 8), np.float32))
    assert empty.shape == (0, 8) and empty.dtype == np.float32
    np.testing.assert_array_equal(notch.process(x), first)


def test_channels_are_independent_and_non_finite_input_stays_in_its_channel():
    x = np.random.default_rng(5).standard_normal((200, 4)).astype(np.float32)
    notch = vtl.NotchFilter.powerline_60hz(1000.0, 4)
    base = notch.process(x)
    notch.reset()
    y = x.copy()
    y[10, 2] = np.inf
    out = notch.process(y)
    np.testing.assert_array_equal(out[:, [0, 1, 3]], base[:, [0, 1, 3]])
    np.testing.assert_array_equal(out[:10, 2], base[:10, 2])
    assert not np.isfinite(out[10:, 2]).any()
    notch.reset()
    np.testing.assert_array_equal(notch.process(x), base)

    # Pass-through sections are not skipped: infinity times their zero coefficients is NaN.
    passthrough = vtl.NotchFilter.custom(1000.0, 1, [0.0])
    z = np.array([[1.0], [np.inf], [2.0], [3.0]], np.float32)
    out = passthrough.process(z)
    assert out[0, 0] == 1.0 and not np.isfinite(out[1:, 0]).any()


@pytest.mark.parametrize("block, error, message", [
    (np.zeros((10, 7), np.float32), ValueError, "Channel count mismatch: NotchFilter configured for 8 channels, got 7"),
    (np.zeros((10, 8), np.float64), TypeError, "argument 'input'"),
    (np.zeros(8, np.float32), TypeError, "argument 'input'"),
    (np.zeros((2, 10, 8), np.float32), TypeError, "argument 'input'"),
    ([[0.0] * 8], TypeError, "argument 'input'"),
])
def test_process_rejects_bad_blocks_without_touching_state(block, error, message):
    x = np.random.default_rng(6).standard_normal((50, 8)).astype(np.float32)
    fresh = vtl.NotchFilter.powerline_60hz(1000.0, 8).process(x)
    notch = vtl.NotchFilter.powerline_60hz(1000.0, 8)
    with pytest.raises(error) as info:
        notch.process(block)
    assert str(info.value).startswith(message)
    np.testing.assert_array_equal(notch.process(x), fresh)


def test_works_as_pipeline_stage():
    _, x = noisy_eeg(1000.0, 500, 8)
    direct = vtl.NotchFilter.powerline_50hz(1000.0, 8)
    pipeline = vtl.Pipeline([vtl.NotchFilter.powerline_50hz(1000.0, 8)])
    np.testing.assert_array_equal(pipeline.process(x[:200]), direct.process(x[:200]))
    pipeline.reset()
    direct.reset()
    np.testing.assert_array_equal(pipeline.process(x), direct.process(x))


def test_docstrings():
    assert vtl.NotchFilter.__doc__.startswith(
        "Multi-channel notch filter bank for powerline interference removal.")
    assert vtl.NotchFilter.custom.__text_signature__ == "(sample_rate, channels, freqs, q=30.0)"
    assert vtl.NotchFilter.powerline_60hz.__doc__.splitlines()[0] == \
        "Create a notch filter bank targeting 60 Hz powerline noise (US/Japan)."
    assert vtl.NotchFilter.process.__text_signature__ == "($self, input)"
