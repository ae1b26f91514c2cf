"""IirFilter: the measured figures of docs/iir_filter.md, each row held against the designs and input it names.

The figures are read from the page's table, and so are the names of each row's designs and input: a row
names no more than is held here, so the page and the filter cannot drift apart. The ideal output comes
from the exact design of the float32 arguments (its poles and zeros in long double), SciPy's from its
float64 sosfilt of the same float32 input."""
import functools
import math
import pathlib
import re
import statistics

import numpy as np
import pytest
from scipy import signal

import vantelis as vtl
from test_iir import (CROWDED, ECG, EVERYDAY, F32, _error_from_scipy, _make, _reference, _sos,
                      pink_noise, sine_distance, steady)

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


def names(row, designs, given):
    """The row names exactly the designs and the input its test holds."""
    assert ROWS[row][1:3] == [designs, given], (row, ROWS[row][1:3])


def test_every_row_has_a_kind_and_a_test():
    # A row without a test here would state a figure nobody holds.
    tested = {"everyday", "crowded", "lowpass-offset", "lowpass-offset-20s", "lowpass-rounding", "bands-sines",
              "bands-noise", "bands-wide-order-2", "bands-narrow", "highpass-near-nyquist",
              "highpass-far-from-nyquist", "highpass-example", "transient-rest", "transient-after-1000",
              "transient-after-noise-1e6", "transient-after-noise-1e30", "transient-example", "non-monotone"}
    assert set(ROWS) == tested
    assert all(cells[4] in ("bound", "typical", "exact") for cells in ROWS.values())


# Several rows share seeds: each noise is made once (4 MiB at 2^20 samples).
@functools.lru_cache(maxsize=24)
def _noise(n, seed):
    return (1000.0 + 20.0 * pink_noise(n, seed)).astype(F32)


def _spans(row, distances):
    """The row's range holds every distance measured over what it names, and both its ends are reached:
    the figure says neither more nor less than those inputs give."""
    low, high = stated(row, "{} to {}, a range")
    assert low <= min(distances) <= 1.02 * low and 0.98 * high <= max(distances) <= high, (
        row, min(distances), max(distances))


def test_everyday_designs_lie_within_the_stated_distance_of_scipy():
    names("everyday", "the everyday designs", "the noise, 2^19 samples, seed 4; the ECG")
    distances = []
    for design in EVERYDAY:
        fs = design[1]
        ecg = signal.resample_poly(ECG, int(fs), 360).astype(F32)
        distances += [_error_from_scipy(*design, _noise(1 << 19, 4)), _error_from_scipy(*design, ecg)]
    _spans("everyday", distances)


def test_crowded_designs_lie_within_the_stated_distance_of_scipy():
    names("crowded", "the crowded designs", "the noise, 2^20 samples, seed 7")
    _spans("crowded", [_error_from_scipy(*design, _noise(1 << 20, 7)) for design in CROWDED])


def pink_noise_above(n, seed, sample_rate, lowest):
    """Seeded 1/f noise of unit rms with no power below `lowest` Hz."""
    rng = np.random.default_rng(seed)
    f = np.fft.rfftfreq(n, 1.0 / sample_rate)
    spectrum = np.fft.rfft(rng.standard_normal(n)) * np.where(f >= lowest, 1.0 / np.sqrt(np.maximum(f, lowest)), 0.0)
    x = np.fft.irfft(spectrum, n)
    return x / x.std()


EVERYDAY_LOWPASSES = [(1000.0, 1.0, 4), (1000.0, 1.0, 8), (2000.0, 1.0, 4), (2000.0, 1.0, 8), (2048.0, 3.0, 8),
                      (250.0, 30.0, 8)]


def test_everyday_lowpasses_against_their_output_less_its_offset():
    # Against SciPy's output less its offset the distance is the float32 rounding of outputs near
    # the offset, which weighs more where less noise passes: it is what rounding SciPy's output to
    # float32 costs, and it spans the ranges stated over the designs, seeds and lengths named.
    names("lowpass-offset", "lowpasses at 1 Hz (1 and 2 kHz, orders 4 and 8), 3 Hz (2048 Hz, order 8), 30 Hz "
          "(250 Hz, order 8)", "the noise, 2^17 and 2^19 samples, seeds 0 to 4")
    names("lowpass-offset-20s", "those lowpasses", "the noise above 1/20 Hz, 2^17 and 2^19 samples, seeds 0 to 4")
    names("lowpass-rounding", "those lowpasses", "both inputs above")
    found = {"lowpass-offset": [], "lowpass-offset-20s": []}
    off_rounding = []
    for n in (1 << 17, 1 << 19):
        for seed in range(5):
            pink = (1000.0 + 20.0 * pink_noise(n, seed)).astype(F32)
            above = {fs: (50.0 + pink_noise_above(n, seed, fs, 0.05)).astype(F32)
                     for fs in {fs for fs, _, _ in EVERYDAY_LOWPASSES}}
            for fs, cutoff, order in EVERYDAY_LOWPASSES:
                sos = signal.butter(order, float(F32(cutoff)), "lowpass", fs=float(F32(fs)), output="sos")
                for row, offset, x in (("lowpass-offset", 1000.0, pink), ("lowpass-offset-20s", 50.0, above[fs])):
                    y = _make("lowpass", fs, (cutoff,), order).process(x).astype(np.float64)[n // 2:]
                    scipy_out = signal.sosfilt(sos, x.astype(np.float64))[n // 2:]
                    spread = np.mean((scipy_out - offset) ** 2)
                    error = math.sqrt(np.mean((y - scipy_out) ** 2) / spread)
                    found[row].append(error)
                    rounded = scipy_out.astype(F32).astype(np.float64)
                    floor = math.sqrt(np.mean((rounded - scipy_out) ** 2) / spread)
                    off_rounding.append(abs(error - floor) / floor)
    for row, errors in found.items():
        _spans(row, errors)
    _spans("lowpass-rounding", off_rounding)


def test_scipy_designs_these_lowpasses_as_the_exact_design_does():
    # The rows above measure against SciPy's output: its float64 design of these lowpasses responds
    # as the exact one to far below the float32 rounding the rows see (2^-24), across the band.
    for fs, cutoff, order in EVERYDAY_LOWPASSES:
        sos = signal.butter(order, float(F32(cutoff)), "lowpass", fs=float(F32(fs)), output="sos")
        w = 2 * math.pi * float(F32(cutoff)) / float(F32(fs)) * np.array([1e-3, 0.3, 1.0, 3.0])
        _, h = signal.sosfreqz(sos, worN=w)
        exact = [exact_response("lowpass", fs, (cutoff,), order, v) for v in w]
        assert np.max(np.abs(h - exact)) < 1e-10, (fs, cutoff, order)


@pytest.mark.parametrize("row, designs", [
    ("highpass-near-nyquist", "the 4 highpasses of `HIGHPASSES_NEAR_NYQUIST` in the test, nearer Nyquist than the "
                              "distances always accepted"),
    ("highpass-far-from-nyquist", "the 4 highpasses of `HIGHPASSES_FAR_FROM_NYQUIST` in the test, at least that "
                                  "far from Nyquist, up to 0.02 sample_rate"),
])
def test_highpasses_near_nyquist_lie_as_far_from_scipy_as_stated(row, designs):
    # The nearest to Nyquist pass a sliver of the noise, weak beside the offset: their distance
    # varies with the seed by a factor of ten.
    names(row, designs, "the noise, 2^20 samples, seeds 0 to 9")
    chosen = HIGHPASSES_NEAR_NYQUIST if row == "highpass-near-nyquist" else HIGHPASSES_FAR_FROM_NYQUIST
    _spans(row, [_error_from_scipy(*design, _noise(1 << 20, seed)) for seed in range(10) for design in chosen])


# Drawn at random from the accepted highpasses at 250 Hz to 48 kHz (the farthest from SciPy of 160,
# and of 60), and the highpass nearest Nyquist that an older guard named.
HIGHPASSES_NEAR_NYQUIST = [("highpass", 8507.9297, (4253.961,), 2), ("highpass", 21901.959, (10950.968,), 2),
                           ("highpass", 3132.8901, (1566.4424,), 4), ("highpass", 28495.924, (14247.937,), 4)]
HIGHPASSES_FAR_FROM_NYQUIST = [("highpass", 671.09894, (335.54831,), 4), ("highpass", 378.73743, (189.36801,), 4),
                               ("highpass", 7149.4897, (3574.709,), 6), ("highpass", 367.755, (183.87666,), 6)]


def test_a_highpass_just_below_nyquist_lies_from_scipy_as_stated():
    names("highpass-example", "butterworth_highpass(9040.6865, 4520.3379, 2)", "the noise, 2^20 samples, seeds 0 to 19")
    median, = stated("highpass-example", "a range, median {};")
    errors = [_error_from_scipy("highpass", 9040.6865, (4520.3379,), 2, _noise(1 << 20, seed)) for seed in range(20)]
    _spans("highpass-example", errors)
    assert statistics.median(errors) == pytest.approx(median, rel=0.01)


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
    x = steady(math.pi, 0, settle + 4096).astype(F32)
    y = f.process(x).astype(np.float64)
    assert np.max(np.abs(y[-4096:] - x[-4096:])) <= within < shortfall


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


def ideal_output(design, x):
    """The exact design's output on x from rest: x convolved with its impulse response."""
    size = 1 << (2 * len(x) - 1).bit_length()
    product = _impulse_spectrum(design, len(x), size) * np.fft.rfft(x.astype(np.float64), size)
    return np.fft.irfft(product, size)[:len(x)]


@functools.lru_cache(maxsize=2)
def _impulse_spectrum(design, n, size):
    """The spectrum of the exact design's first n impulse response samples, zero-padded to `size`. The
    response comes from the partial fractions of its poles, each residue in long double (the poles of
    the bands this serves lie far apart, so no residue is a difference of nearly equal terms)."""
    zeros, poles = _exact_zpk(*design)
    ref = np.exp(-1j * LD(reference(design))).astype(np.clongdouble)
    gain = np.prod([1 - p * ref for p in poles]) / np.prod([1 - q * ref for q in zeros])
    t = np.arange(n, dtype=np.float64)
    h = np.zeros(n)
    h[0] = float((gain * np.prod(zeros) / np.prod(poles)).real)
    for i, p in enumerate(poles):
        residue = np.prod([1 - q / p for q in zeros]) / np.prod([1 - o / p for j, o in enumerate(poles) if j != i])
        h += (complex(gain * residue) * np.exp(t * complex(np.log(p)))).real
    return np.fft.rfft(h, size)


def band_points(design):
    """The band's centre, each cutoff and 3 % inside it (the centre where that is further in), rad/sample."""
    _, fs, edges, _ = design
    centre = reference(design)
    points = [centre]
    for i, edge in enumerate(edges):
        w = 2 * math.pi * float(F32(edge)) / float(F32(fs))
        points += [w, min(w * 1.03, centre) if i == 0 else max(w * 0.97, centre)]
    return points


def sine_distances(design, points):
    f = _make(*design)  # accepted
    settle = int(22 * time_constant(*design)) + 2000
    return [sine_distance(f, w, exact_response(*design, w), settle, max(20000, int(4 * math.pi / w)))
            for w in points]


# Drawn at random from the accepted bands at 250 Hz to 48 kHz that reach near 0 Hz, Nyquist or both,
# of every order: the first nine once lay up to 2e-4 off at an edge (an order-8 band reaching 0.45
# sample_rate and above); the tenth, with its low edge raised to the nearest the guard accepts, is
# slow enough near 0 Hz that its stored design itself lies 7.2e-6 from the exact one at its low edge;
# the last is slow and narrow there.
BANDS_NEAR_ENDS = [
    ("bandpass", 2048.0, (0.1, 1023.5), 8), ("bandpass", 2500.0, (0.1, 1249.0), 8),
    ("bandpass", 1024.0, (0.016, 500.0), 8), ("bandpass", 3313.3406, (0.027037034, 1656.651), 8),
    ("bandpass", 5854.5615, (0.05796247, 2927.2534), 6), ("bandpass", 2214.599, (252.25926, 1107.2908), 6),
    ("bandpass", 10157.636, (0.17777362, 5078.648), 4), ("bandpass", 3005.3035, (0.88010395, 1322.3335), 4),
    ("bandpass", 32987.48, (0.15850876, 16493.627), 2), ("bandpass", 602.32159, (0.00020390173, 277.71469), 4),
    ("bandpass", 3208.9558, (0.0080231419, 0.014431189), 2),
]


def test_bands_near_nyquist_and_0_hz_follow_the_ideal_on_sines():
    names("bands-sines", "the 11 bands of `BANDS_NEAR_ENDS` in the test: near 0 Hz, Nyquist or both, every order",
          "sines at the centre, each edge and 3 % inside it")
    _spans("bands-sines", [d for design in BANDS_NEAR_ENDS for d in sine_distances(design, band_points(design))])


# Drawn as those above: two slow near 0 Hz whose stored design lies 8.2e-6 and 3.3e-6 from the exact
# one at their low edge (SciPy's about as far), one whose high edge lies within 4e-4 Hz of Nyquist,
# and two that an older guard named.
BANDS_ON_NOISE = [
    ("bandpass", 1330.5461, (0.00056079414, 0.0028224366), 4), ("bandpass", 6575.0293, (0.0024372416, 3287.2273), 4),
    ("bandpass", 1062.8157, (244.72218, 531.40747), 4),
    ("bandpass", 3268.1177, (0.0013731896, 0.015028106), 2), ("bandpass", 2048.0, (0.1, 1023.5), 8),
]


def test_bands_near_nyquist_and_0_hz_follow_the_ideal_on_noise():
    names("bands-noise", "the 5 bands of `BANDS_ON_NOISE` in the test, near 0 Hz, Nyquist or both",
          "the noise, 2^20 samples, seeds 11 and 3")
    distances = []
    for design in BANDS_ON_NOISE:
        for seed in (11, 3):
            x = _noise(1 << 20, seed)
            y = _make(*design).process(x).astype(np.float64)[len(x) // 2:]
            ideal = ideal_output(design, x)[len(x) // 2:]
            distances.append(math.sqrt(np.mean((y - ideal) ** 2) / np.mean(ideal ** 2)))
    _spans("bands-noise", distances)


def test_the_ideal_on_noise_is_scipys_where_its_design_is_exact_enough():
    # The ideal output by convolution agrees with SciPy's float64 sosfilt on an everyday band, where
    # SciPy's design lies within a few units of 2^-53 of the exact one, to far below what the rows hold.
    design = ("bandpass", 1000.0, (0.1, 40.0), 8)
    x = _noise(1 << 20, 11)
    scipy_out = signal.sosfilt(_sos("bandpass", 1000.0, (float(F32(0.1)), 40.0), 8), x.astype(np.float64))
    ideal = ideal_output(design, x)
    tail = slice(len(x) // 2, None)
    assert math.sqrt(np.mean((scipy_out[tail] - ideal[tail]) ** 2) / np.mean(ideal[tail] ** 2)) < 1e-9


# Order-2 bands reaching within 1e-5 sample_rate of both 0 Hz and Nyquist, edge ratio above 1e10: one
# an older guard named, and the two fastest to settle of 30 drawn at random from the accepted ones.
WIDE_ORDER_2 = [("bandpass", 1000.0, (0.0005, 499.9996), 2), ("bandpass", 1032.6644, (0.0023386553, 516.32788), 2),
                ("bandpass", 24159.713, (0.11457612, 12079.826), 2)]


def test_order_2_bands_reaching_both_ends_follow_the_ideal_at_the_low_edge():
    # The low edge's pole pair of a band reaching near both 0 Hz and Nyquist is taken from the
    # product of the band's two roots: a difference of them would leave it off by up to 2^-54 times
    # the edge ratio (7.8e-6 for the first), which the running cascade would follow.
    names("bands-wide-order-2", "the 3 bands of `WIDE_ORDER_2` in the test, each reaching within 1e-5 sample_rate of "
          "both", "a sine at the low edge")
    distances = []
    for design in WIDE_ORDER_2:
        _, fs, (lo, hi), _ = design
        lo, hi, fs = float(F32(lo)), float(F32(hi)), float(F32(fs))
        assert math.tan(math.pi * hi / fs) / math.tan(math.pi * lo / fs) > 1e10
        assert lo < 1e-5 * fs and fs / 2 - hi < 1e-5 * fs
        distances += sine_distances(design, [2 * math.pi * lo / fs])
    _spans("bands-wide-order-2", distances)


# Narrow bands accepted: one an older guard named at its verdict boundary, and the two fastest to
# settle of the narrowest the guard accepts at random rates, orders and low edges (found by bisection
# of the high edge toward the low one).
NARROW = ("bandpass", 2553.1104, (33.722656, 33.729942), 8)
NARROW_BANDS = [NARROW, ("bandpass", 613.85437, (54.897621, 54.903278), 4),
                ("bandpass", 8638.4883, (1893.069, 1893.9525), 2)]


def test_narrow_bands_follow_the_ideal_at_their_centre_and_edges():
    # Their poles come from the imaginary part of a square root where the real part would cancel:
    # a narrow band's stored design lies within 1e-10 of the exact one at its centre and edges.
    names("bands-narrow", "the 3 bands of `NARROW_BANDS` in the test, each narrower than 1/2 000 of its centre",
          "sines at the centre and each edge")
    distances = []
    for design in NARROW_BANDS:
        assert (design[2][1] - design[2][0]) / design[2][0] < 1 / 2000
        distances += sine_distances(design, band_points(design)[:2] + band_points(design)[3:4])
    _spans("bands-narrow", distances)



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
        x = level * steady(w, start, start + block, phase)
        y = f.process(x.astype(F32)).astype(np.float64)
        outside = np.nonzero(np.abs(y - x) > 1e-4 * level)[0]
        if len(outside):
            last = start + outside[-1]
        start += block
    return (last + 1) / tau


def long_input_before(w, level, tau, phase):
    """The steady input at `level`, for 30 time constants up to sample 0."""
    return level * steady(w, -int(30 * tau) - 1000, 0, phase)


# The longest transients found: an order-2 band whose edges lie just under 3 + 2 sqrt(2) apart,
# so that its two real poles nearly coincide; and such a band moved toward 0 Hz to the lowest the
# guard accepts, whose steady output there is itself off by 1e-5, the rounding of its stored design.
COINCIDING = ("bandpass", 30000.0, (1.0, 5.8284), 2)
COINCIDING_NEAR_0_HZ = ("bandpass", 2971.2139, (0.00026776112, 0.0015599761), 2)
# The ends of the levels the transient rows name.
LEVELS = tuple(map(float, re.search(r"levels (\S+) to (\S+),", ROWS["transient-rest"][2]).groups()))


def test_the_transient_from_rest_and_after_a_long_input_lasts_as_stated():
    bound_rest, measured_rest = stated("transient-rest", r"up to {} \({} measured\)")
    bound_after, measured_after = stated("transient-after-1000", r"up to {} \({} measured\)")
    rest, after = [], []
    for design, phases, phases_after in ((COINCIDING, np.linspace(2.0, 2.8, 17), np.linspace(2.0, 2.8, 5)),
                                         (COINCIDING_NEAR_0_HZ, [1.5707963], [])):
        w = reference(design)
        tau = time_constant(*design)
        f = _make(*design)
        rest += [transient_length(f, w, 1.0, tau, phase) for phase in phases]
        after += [transient_length(f, w, 1.0, tau, phase, long_input_before(w, -1000.0, tau, phase))
                  for phase in phases_after]
    # Near the worst phase the stated worst is found, and nothing beyond the bound.
    assert 0.99 * measured_rest <= max(rest) <= bound_rest
    assert 0.99 * measured_after <= max(after) <= bound_after
    w = reference(NARROW)
    tau = time_constant(*NARROW)
    f = _make(*NARROW)
    for level in LEVELS:
        assert transient_length(f, w, level, tau, 1.1) <= bound_rest
    assert transient_length(f, w, 1.0, tau, 2.0, long_input_before(w, -1000.0, tau, 2.0)) <= bound_after
    # Every kind, at the ends of the levels.
    for design in (("lowpass", 1000.0, (3.0,), 8), ("highpass", 250.0, (1.0,), 2), ("bandpass", 250.0, (8.0, 30.0), 4)):
        w = reference(design)
        tau = time_constant(*design)
        for level in LEVELS:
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
    # An order-8 band from 0.003 Hz at 1 kHz is accepted for every high cutoff within a range and
    # refused above it; below it, its verdict turns back and forth from one float32 neighbour to the
    # next: widening or narrowing a band does not only ever help.
    low, high = stated("non-monotone", "accepted for every one from {} to {} Hz")
    lowest, = stated("non-monotone", "the lowest accepted {} Hz")
    band = lambda hi: vtl.IirFilter.butterworth_bandpass(1000.0, 0.003, float(hi), 8)  # noqa: E731
    up = lambda v: np.nextafter(F32(v), F32(np.inf))  # noqa: E731
    down = lambda v: np.nextafter(F32(v), F32(0))  # noqa: E731
    for hi in (low, high, math.sqrt(low * high), 0.1, 40.0, lowest):
        band(hi)
    for hi in (down(low), up(high), 499.99997, down(lowest), up(lowest), 0.003001, 0.0030019):
        with pytest.raises(ValueError, match="^Filter response would be off its design"):
            band(hi)


def test_the_class_docstring_states_the_pages_promise():
    # The docstring's promise is the page's: the distance, the -3 dB points and the levels, which the
    # page's transient rows name and the README's table of input ranges gives IirFilter; the
    # transient tests and the steady-input tests of the accepted designs run at the levels' ends.
    doc = " ".join(vtl.IirFilter.__doc__.split())
    promise = " ".join(PAGE.split("## The promise and the transient")[1].split("\n## ")[0].split())
    said = re.search(r"on a steady input at a level from (\S+) to (\S+), .* lies within (\S+) of the exact "
                     r"design's output, .* each -3 dB point lies within (\S+) % of its cutoff", doc)
    kept = re.search(r"within (\S+) of the ideal output, .* each -3 dB point within (\S+) % of its cutoff\. .* "
                     r"The promise holds at levels from (\S+) to (\S+)\.", promise)
    assert said and kept
    levels = tuple(map(float, said.groups()[:2]))
    assert said.groups()[2:] == kept.groups()[:2] and levels == tuple(map(float, kept.groups()[2:])) == LEVELS
    readme = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    row = next(line for line in readme.splitlines() if line.startswith("  | `IirFilter`"))
    assert tuple(map(float, re.search(r"\| all of float32: (\S+) to (\S+?)[;|]", row).groups())) == levels
