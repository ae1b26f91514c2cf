"""IirFilter: the measured figures of docs/iir_filter.md, each row held against the input it names.

The figures are read from the page's table, so the page and the filter cannot drift apart. The
ideal output comes from the exact design of the float32 arguments (its poles and zeros in long
double), SciPy's from its float64 sosfilt of the same float32 input."""
import math
import pathlib
import re

import numpy as np
import pytest
from scipy import signal

import vantelis as vtl
from test_iir import CROWDED, EVERYDAY, F32, _error_from_scipy, _make, _reference, _steady_input, pink_noise

PAGE = (pathlib.Path(__file__).resolve().parent.parent / "docs" / "iir_filter.md").read_text(encoding="utf-8")
# Row name -> (compared, designs, input, figure, kind).
ROWS = {name: [cell.strip() for cell in cells.split(" | ")]
        for name, cells in re.findall(r"^\| `([\w-]+)` \| (.*) \|$", PAGE, flags=re.MULTILINE)}
NUMBER = r"(\d+(?:\.\d+)?(?:e-?\d+)?)"


def stated(row, pattern):
    """The numbers `pattern` (NUMBER standing for each) finds in the row's figure, as floats."""
    found = re.search(pattern.replace("{}", NUMBER), ROWS[row][3])
    assert found, (row, pattern, ROWS[row][3])
    return [float(v) for v in found.groups()]


def test_every_row_has_a_kind_and_a_test():
    # A row without a test here would state a figure nobody holds.
    tested = {"everyday", "crowded", "lowpass-offset", "lowpass-offset-20s", "lowpass-rounding", "bands-sines",
              "bands-noise", "bands-wide-order-2", "highpass-near-nyquist", "highpass-far-from-nyquist",
              "highpass-example", "transient-rest", "transient-after-1000", "transient-after-noise-1e6",
              "transient-after-noise-1e30", "transient-example", "non-monotone"}
    assert set(ROWS) == tested
    assert all(cells[4] in ("bound", "typical", "exact") for cells in ROWS.values())


def _noise(n, seed):
    return (1000.0 + 20.0 * pink_noise(n, seed)).astype(F32)


# The worst of each list on the page's measurements, and a band from each end of the rates.
@pytest.mark.parametrize("row, design, n, seeds", [
    ("everyday", ("highpass", 2048.0, (0.01,), 8), 1 << 19, (4, 17)),
    ("everyday", ("bandpass", 1000.0, (0.01, 100.0), 8), 1 << 20, (4,)),
    ("everyday", ("bandpass", 30000.0, (300.0, 6000.0), 8), 1 << 19, (17,)),
    ("crowded", ("highpass", 5000.0, (0.016,), 6), 1 << 20, (4, 17)),
    ("crowded", ("bandpass", 30000.0, (0.1, 300.0), 8), 1 << 20, (4,)),
    ("bands-noise", ("bandpass", 3268.1177, (0.0013731896, 0.015028106), 2), 1 << 20, (11, 3)),
    ("bands-noise", ("bandpass", 2048.0, (0.1, 1023.5), 8), 1 << 20, (3,)),
    ("highpass-far-from-nyquist", ("highpass", 367.755, (183.87666,), 6), 1 << 20, (0, 3)),
])
def test_designs_lie_within_the_stated_distance_of_scipy_on_other_seeds(row, design, n, seeds):
    assert design in {"everyday": EVERYDAY, "crowded": CROWDED}.get(row, [design])
    limit, = stated(row, "within {}")
    for seed in seeds:
        assert _error_from_scipy(*design, _noise(n, seed)) <= limit, (design, seed)


def test_highpasses_just_below_nyquist_lie_as_far_from_scipy_as_stated():
    # The nearest to Nyquist pass a sliver of the noise, weak beside the offset: their distance
    # varies with the seed by a factor of ten, within the stated range.
    most, = stated("highpass-near-nyquist", "up to {}")
    for design in (("highpass", 8507.9297, (4253.961,), 2), ("highpass", 434.15616, (217.07788,), 2)):
        for seed in (0, 5, 8):
            assert _error_from_scipy(*design, _noise(1 << 20, seed)) <= most, (design, seed)
    low, high = stated("highpass-example", "{} to {};")
    for seed in (0, 11, 42):
        assert low <= _error_from_scipy("highpass", 9040.6865, (4520.3379,), 2, _noise(1 << 20, seed)) <= high


def test_a_highpass_just_below_nyquist_keeps_gain_one_there_where_scipy_has_less():
    # Its b0 is taken from the rounded a1 and a2, so that its stored gain at Nyquist is 1: an input
    # alternating in sign comes out within the running arithmetic's error of itself once the
    # transient has passed, nearer than SciPy's design of the same float32 arguments comes to 1.
    shortfall, = stated("highpass-example", r"SciPy's gain at Nyquist 1 - {},")
    within, = stated("highpass-example", "alternating in sign lies within {} of it")
    _, h = signal.sosfreqz(signal.butter(2, float(F32(4520.3379)), "highpass", fs=float(F32(9040.6865)), output="sos"),
                           worN=[math.pi])
    assert 1.0 - abs(h[0]) == pytest.approx(shortfall, rel=0.01)
    f = vtl.IirFilter.butterworth_highpass(9040.6865, 4520.3379, 2)
    z, p, k = signal.butter(2, float(F32(4520.3379)), "highpass", fs=float(F32(9040.6865)), output="zpk")
    settle = int(30.0 / (1.0 - np.max(np.abs(p))))
    x = _steady_input(math.pi, 1.0, settle + 4096).astype(F32)
    y = f.process(x).astype(np.float64)
    assert np.max(np.abs(y[-4096:] - x[-4096:])) <= within < shortfall


def pink_noise_above(n, seed, sample_rate, lowest):
    """Seeded 1/f noise of unit rms with no power below `lowest` Hz."""
    rng = np.random.default_rng(seed)
    f = np.fft.rfftfreq(n, 1.0 / sample_rate)
    spectrum = np.fft.rfft(rng.standard_normal(n)) * np.where(f >= lowest, 1.0 / np.sqrt(np.maximum(f, lowest)), 0.0)
    x = np.fft.irfft(spectrum, n)
    return x / x.std()


@pytest.mark.parametrize("fs, cutoff, order", [(1000.0, 1.0, 4), (2000.0, 1.0, 8), (2048.0, 3.0, 8), (250.0, 30.0, 8)])
def test_everyday_lowpasses_against_their_output_less_its_offset(fs, cutoff, order):
    # Against SciPy's output less its offset the distance is the float32 rounding of outputs near
    # the offset, which weighs more where less noise passes: it is what rounding the ideal output
    # to float32 costs, within the ranges stated, on other seeds and lengths too.
    pink_range = stated("lowpass-offset", "{} to {}")
    above_range = stated("lowpass-offset-20s", "{} to {}")
    rounding, = stated("lowpass-rounding", "within {} of it")
    sos = signal.butter(order, float(F32(cutoff)), "lowpass", fs=float(F32(fs)), output="sos")
    for n, seed in ((1 << 19, 1), (1 << 19, 2), (1 << 17, 3)):
        for offset, x, (low, high) in ((1000.0, 1000.0 + 20.0 * pink_noise(n, seed), pink_range),
                                       (50.0, 50.0 + pink_noise_above(n, seed, fs, 0.05), above_range)):
            x = x.astype(F32)
            error = _error_from_scipy("lowpass", fs, (cutoff,), order, x, offset)
            assert low <= error <= high, (n, seed, offset, error)
            # SciPy's float64 output is the ideal one to far below the float32 rounding here.
            ideal = signal.sosfilt(sos, x.astype(np.float64))[n // 2:]
            rounded = ideal.astype(F32).astype(np.float64)
            floor = math.sqrt(np.mean((rounded - ideal) ** 2) / np.mean((ideal - offset) ** 2))
            assert error == pytest.approx(floor, rel=rounding)


def reference(design):
    """Where the design of the float32 arguments has its ideal response exactly 1, in rad/sample:
    a narrow band's centre moves with the rounding of its edges by more than the promise allows."""
    kind, fs, edges, _ = design
    return _reference(kind, float(F32(fs)), [float(F32(e)) for e in edges])


# ---- The exact design in long double: poles and zeros of the bilinear Butterworth design of the
# float32 arguments, each band pole from the root of larger size and the product of the pair, so
# that no root is a difference of nearly equal values.

LD = np.longdouble
PI = LD("3.14159265358979323846264338327950288")


def _exact_zpk(kind, fs, edges, order):
    fs = LD(float(F32(fs)))
    fs2 = fs + fs
    warped = [fs2 * np.tan(PI * LD(float(F32(e))) / fs) for e in edges]
    if kind == "bandpass":
        n = order // 2
        prototype = [np.exp(1j * PI * LD(2 * k + n + 1) / LD(2 * n)).astype(np.clongdouble) for k in range(n)]
        w0sq = warped[0] * warped[1]
        half = (warped[1] - warped[0]) / 2
        analog = []
        for p in prototype:
            q = half * p
            r = np.sqrt(q * q - w0sq)
            big = q + r if abs(q + r) >= abs(q - r) else q - r
            analog += [big, w0sq / big]
        zeros = [LD(1)] * n + [LD(-1)] * n
    else:
        prototype = [np.exp(1j * PI * LD(2 * k + order + 1) / LD(2 * order)).astype(np.clongdouble)
                     for k in range(order)]
        analog = [warped[0] * p if kind == "lowpass" else warped[0] / p for p in prototype]
        zeros = [LD(-1) if kind == "lowpass" else LD(1)] * order
    return zeros, [(fs2 + s) / (fs2 - s) for s in analog]


def exact_response(kind, fs, edges, order, w):
    """The exact design's response at w (rad/sample), 1 at the reference frequency."""
    zeros, poles = _exact_zpk(kind, fs, edges, order)

    def plain(v):
        z = np.exp(1j * LD(v)).astype(np.clongdouble)
        return np.prod([z - q for q in zeros]) / np.prod([z - p for p in poles])

    return complex(plain(w) / plain(reference((kind, fs, edges, order))))


def time_constant(kind, fs, edges, order):
    """1 / (1 - |p|) of the slowest pole of the exact design, in samples."""
    _, poles = _exact_zpk(kind, fs, edges, order)
    return float(1 / (1 - max(abs(p) for p in poles)))


def _sine_distance(f, w, response, settle, window, phase=0.3, block=1 << 20):
    """The largest distance of the filter's output on sin(w t + phase), over `window` samples after
    `settle`, from |response| sin(w t + phase + arg response), relative to the amplitude."""
    f.reset()
    worst = 0.0
    for start in range(0, settle + window, block):
        t = np.arange(start, min(start + block, settle + window), dtype=np.float64)
        y = f.process(np.sin(w * t + phase).astype(F32)).astype(np.float64)
        kept = t >= settle
        ideal = abs(response) * np.sin(w * t[kept] + phase + np.angle(response))
        if kept.any():
            worst = max(worst, float(np.max(np.abs(y[kept] - ideal))))
    return worst


# Bands reaching near Nyquist, near 0 Hz and both, of every order, from the page's measurements
# (an order-8 band reaching 0.45 sample_rate and above once lay 2e-4 off at its high edge).
@pytest.mark.parametrize("design", [
    ("bandpass", 2048.0, (0.1, 1023.5), 8), ("bandpass", 2500.0, (0.1, 1249.0), 8),
    ("bandpass", 1024.0, (0.016, 500.0), 8), ("bandpass", 3313.3406, (0.027037034, 1656.651), 8),
    ("bandpass", 5854.5615, (0.05796247, 2927.2534), 6), ("bandpass", 2214.599, (252.25926, 1107.2908), 6),
    ("bandpass", 10157.636, (0.17777362, 5078.648), 4), ("bandpass", 3005.3035, (0.88010395, 1322.3335), 4),
    ("bandpass", 32987.48, (0.15850876, 16493.627), 2),
])
def test_bands_near_nyquist_and_0_hz_follow_the_ideal_at_their_edges(design):
    limit, = stated("bands-sines", "within {}")
    kind, fs, edges, order = design
    _make(*design)  # accepted
    settle = int(22 * time_constant(*design)) + 2000
    centre = reference(design)
    for i, edge in enumerate(edges):
        w = 2 * math.pi * float(F32(edge)) / float(F32(fs))
        inside = min(w * 1.03, centre) if i == 0 else max(w * 0.97, centre)
        for wk in (w, inside):
            window = max(20000, int(4 * math.pi / wk))
            distance = _sine_distance(_make(*design), wk, exact_response(*design, wk), settle, window)
            assert distance <= limit, (design, edge, wk, distance)


def test_order_2_bands_reaching_both_ends_follow_the_ideal_at_the_low_edge():
    # The low edge's pole pair of a band reaching near both 0 Hz and Nyquist is taken from the
    # product of the band's two roots: a difference of them would leave it off by up to 2^-54 times
    # the edge ratio (7.8e-6 here), which the running cascade would follow.
    limit, = stated("bands-wide-order-2", r"within {} \(")
    design = ("bandpass", 1000.0, (0.0005, 499.9996), 2)
    lo, hi = (float(F32(e)) for e in design[2])
    ratio = math.tan(math.pi * hi / 1000.0) / math.tan(math.pi * lo / 1000.0)
    assert ratio > 1e10
    w = 2 * math.pi * lo / 1000.0
    settle = int(22 * time_constant(*design))
    distance = _sine_distance(_make(*design), w, exact_response(*design, w), settle, int(4 * math.pi / w))
    assert distance <= limit


def transient_length(f, w, level, tau, phase=0.3, before=None):
    """Time constants until every output lies within 1e-4 of `level` times the ideal output (the
    input itself) of a steady input at the reference frequency w, starting at sample 0 after the
    samples `before`, from rest otherwise."""
    f.reset()
    if before is not None:
        f.process(np.asarray(before).astype(F32))
    last, start, block = -1, 0, 1 << 20
    # Far beyond every bound stated, a steady output that stays off ends the search.
    while start < max(last + 8 * tau, 12 * tau) and start < 120 * tau:
        t = np.arange(start, start + block)
        x = _steady_input_at(w, level, t, phase)
        y = f.process(x.astype(F32)).astype(np.float64)
        outside = np.nonzero(np.abs(y - x) > 1e-4 * level)[0]
        if len(outside):
            last = start + outside[-1]
        start += block
    return (last + 1) / tau


def long_input_before(w, level, tau, phase):
    """The steady input at `level`, for 30 time constants up to sample 0."""
    return _steady_input_at(w, level, np.arange(-int(30 * tau) - 1000, 0), phase)


def _steady_input_at(w, level, t, phase):
    if w == 0.0:
        return np.full(len(t), level)
    if w == math.pi:
        return level * np.where(t % 2 == 0, 1.0, -1.0)
    return level * np.sin(w * t + phase)


# The longest transients found: an order-2 band whose edges lie just under 3 + 2 sqrt(2) apart,
# so that its two real poles nearly coincide, and a narrow order-8 band at the verdict boundary
# whose steady output lies 0.9991e-4 off (the rounding of its stored coefficients turns the phase
# at its centre), which leaves the transient only 9e-8 to fall to.
COINCIDING = ("bandpass", 30000.0, (1.0, 5.8284), 2)
NARROW = ("bandpass", 2553.1104, (33.722656, 33.729942), 8)


def test_the_transient_from_rest_and_after_a_long_input_lasts_as_stated():
    bound_rest, measured_rest = stated("transient-rest", r"up to {} \({} measured\)")
    bound_after, measured_after = stated("transient-after-1000", r"up to {} \({} measured\)")
    w = reference(COINCIDING)
    tau = time_constant(*COINCIDING)
    f = _make(*COINCIDING)
    phases = np.linspace(2.0, 2.8, 17)
    rest = [transient_length(f, w, 1.0, tau, phase) for phase in phases]
    after = [transient_length(f, w, 1.0, tau, phase, long_input_before(w, -1000.0, tau, phase))
             for phase in phases[::4]]
    # Near the worst phase the stated worst is found, and nothing beyond the bound.
    assert 0.99 * measured_rest <= max(rest) <= bound_rest
    assert 0.99 * measured_after <= max(after) <= bound_after
    w = reference(NARROW)
    tau = time_constant(*NARROW)
    f = _make(*NARROW)
    for level in (1e-3, 1e3):
        assert transient_length(f, w, level, tau, 1.1) <= bound_rest
    assert transient_length(f, w, 1.0, tau, 2.0, long_input_before(w, -1000.0, tau, 2.0)) <= bound_after
    # Every kind, at the ends of the levels.
    for design in (("lowpass", 1000.0, (3.0,), 8), ("highpass", 250.0, (1.0,), 2), ("bandpass", 250.0, (8.0, 30.0), 4)):
        w = reference(design)
        tau = time_constant(*design)
        for level in (1e-3, 1e3):
            assert transient_length(_make(*design), w, level, tau) <= bound_rest


@pytest.mark.parametrize("row, size", [("transient-after-noise-1e6", 1e6), ("transient-after-noise-1e30", 1e30)])
def test_the_transient_after_loud_noise_lasts_as_stated(row, size):
    # 3000 samples of white noise charge a band whose poles nearly coincide fully at 250 Hz.
    bound, = stated(row, "up to {}")
    for design in (("bandpass", 250.0, (0.5, 2.91), 2), NARROW):
        w = reference(design)
        tau = time_constant(*design)
        f = _make(*design)
        for seed in (1, 2):
            burst = size * np.random.default_rng(seed).standard_normal(3000)
            assert transient_length(f, w, 1.0, tau, 0.7 * seed, burst) <= bound


def test_the_transient_of_a_slow_lowpass_lasts_the_seconds_stated():
    # The slowest pole's time constant from SciPy's design, and a constant into the 0.01 Hz lowpass,
    # from rest and after a long input at -1000 times it: within 1e-4 after the seconds stated, not
    # much before.
    seconds, = map(float, re.search(r"time constant (\S+) s", ROWS["transient-example"][1]).groups())
    settled, constants, after, after_constants = stated("transient-example", r"{} s \({} time constants\); {} s \({}\)")
    z, p, k = signal.butter(4, 0.01, "lowpass", fs=1000.0, output="zpk")
    measured = 1.0 / (1.0 - np.max(np.abs(p))) / 1000.0
    formula = 1.0 / (2 * math.pi * 0.01 * math.sin(math.pi / 8))
    assert measured == pytest.approx(seconds, rel=0.002) and formula == pytest.approx(seconds, rel=0.02)
    f = vtl.IirFilter.butterworth_lowpass(1000.0, 0.01, 4)
    for before, stated_s, count in ((0.0, settled, constants), (-1000.0, after, after_constants)):
        f.reset()
        f.process(np.full(int(1000 * 40 * seconds), before, F32))
        y = f.process(np.ones(int(1000 * 1.2 * stated_s), F32)).astype(np.float64)
        late = np.nonzero(np.abs(y - 1.0) > 1e-4)[0][-1] / 1000.0
        assert stated_s * 0.99 <= late <= stated_s and late / measured == pytest.approx(count, abs=0.05)


def test_acceptance_is_not_monotone_in_the_edges():
    # An order-8 band from 0.003 Hz at 1 kHz is accepted for high cutoffs within a range and refused
    # on either side, to the float32 neighbour: widening or narrowing a band does not only ever help.
    low, high = stated("non-monotone", "accepted from {} to {} Hz")
    band = lambda hi: vtl.IirFilter.butterworth_bandpass(1000.0, 0.003, float(hi), 8)  # noqa: E731
    for hi in (low, high, math.sqrt(low * high), 0.1, 40.0):
        band(hi)
    for hi in (np.nextafter(F32(low), F32(0)), np.nextafter(F32(high), F32(np.inf)), 0.0031, low / 2, 1.5 * high, 499.0):
        with pytest.raises(ValueError, match="^Filter response would be off its design"):
            band(hi)


def test_the_class_docstring_states_the_pages_figures():
    # The docstring repeats a few of the page's figures; each must be the page's own.
    doc = " ".join(vtl.IirFilter.__doc__.split())
    said = lambda pattern: [float(v) for v in re.search(pattern.replace("{}", NUMBER), doc).groups()]  # noqa: E731
    assert said(r"From rest it lasts up to {} of them") == stated("transient-rest", "up to {}")
    assert said(r"up to {} after a long input at -1 000 times the level, {} after 3 000 samples of white noise "
                r"at 1e6 times it and {} at 1e30 times") == (
        stated("transient-after-1000", "up to {}") + stated("transient-after-noise-1e6", "up to {}")
        + stated("transient-after-noise-1e30", "up to {}"))
    assert said(r"typically within {} rms of SciPy") == stated("everyday", "within {}")
    assert said(r"\(by {} for butterworth_highpass\(9040\.6865") == stated("highpass-example", "Nyquist 1 - {},")
    assert said(r"accepted for every high_cutoff from {} to {} Hz") == stated("non-monotone", "accepted from {} to {} Hz")
