"""IirFilter's refusals: the accepted design they name instead, a lower order and a lower rate that
keep the request, and the words they say it in."""
import math
import re

import numpy as np
import pytest

from test_iir_guard import OFF_DESIGN, UNSTABLE
from test_iir_guard import accepted as _built
from test_iir_guard import make as _make

F32 = np.float32
DECIMATE = "first (Decimator does not filter: low-pass the signal below the new Nyquist frequency before it)"


def _refused(call):
    with pytest.raises(ValueError) as info:
        call()
    return str(info.value)


def accepted(kind, fs, edges, order):
    """Whether the design is one the caller may ask for, and is built."""
    valid = 0 < edges[0] < F32(fs) / 2 and (len(edges) == 1 or edges[0] < edges[1] < F32(fs) / 2)
    return valid and _built(kind, fs, edges, order)


def named(kind, edges, message):
    """What a refusal names: the edges of the design accepted instead (float32 values, as the
    request's), the rate and the lower order (None where it names none)."""
    hz = r"about (\S+) Hz"
    edges = tuple(float(F32(e)) for e in edges)
    if m := re.search(r"nearest band accepted is about (\S+) to (\S+) Hz", message):
        design = (m[1], m[2])
    elif m := re.search("nearest low_cutoff accepted with this high_cutoff is " + hz, message):
        design = (m[1], edges[1])
    elif m := re.search("nearest high_cutoff accepted with this low_cutoff is " + hz, message):
        design = (edges[0], m[1])
    else:
        design = (re.search("nearest cutoff accepted is " + hz, message)[1],)
    design = tuple(float(F32(float(e))) for e in design)
    rate = re.search("bring the signal to a sample rate of " + hz, message)
    lower = re.search(r"; order (\d) accepts this (?:band|cutoff) as it is$", message)
    return design, float(rate[1]) if rate else None, int(lower[1]) if lower else None


def _nearest_accepted(kind, fs, edges, order):
    """The design a refusal names for `edges`."""
    return named(kind, edges, _refused(lambda: _make(kind, fs, edges, order)))[0]


def _log_distance(edges, other):
    """How far two designs lie apart: the sum of their edges' log-frequency distances."""
    return sum(abs(math.log(a / b)) for a, b in zip(edges, other))


def _grid_nearest(kind, fs, edges, order, d):
    """The nearest accepted design on a grid around `edges` as far as 1.3 d: 41 steps an edge for a
    band, 401 for a cutoff."""
    edges = tuple(float(F32(e)) for e in edges)
    steps = np.linspace(-1.3 * d, 1.3 * d, 41 if kind == "bandpass" else 401)
    nearest = math.inf
    for moves in (((tl, th) for tl in steps for th in steps) if kind == "bandpass" else ((t,) for t in steps)):
        if sum(abs(t) for t in moves) >= nearest:
            continue
        design = tuple(float(F32(e * math.exp(t))) for e, t in zip(edges, moves))
        if accepted(kind, fs, design, order):
            nearest = _log_distance(edges, design)
    return nearest


ZERO = ("the cutoff is too close to 0 Hz", "the low cutoff is too close to 0 Hz", "the band is too close to 0 Hz")
NYQUIST = ("the cutoff is too close to Nyquist", "the high cutoff is too close to Nyquist",
           "the band is too close to Nyquist")
BOTH = "the band reaches too close to 0 Hz and to Nyquist"
WIDE = "the band is too wide for a low cutoff this close to 0 Hz"
NARROW = "the band is too narrow"
TURNING = "the band lies where its verdict turns with the rounding of its coefficients"


def _lacks_room_from(kind, fs, edges, order):
    """The ends a refused request lacks room from: the one a cutoff, a narrow band (narrower than its
    room from either end) or a band on one side of a quarter of the rate lies nearer; for a band
    across a quarter of the rate, each end judged apart: its low edge with the high edge at a quarter
    of the rate, where it lies within a fortieth of the rate of 0 Hz, and its high edge with a low
    edge a tenth of it, where the request's is lower."""
    fs32 = float(F32(fs))
    lo, hi = edges[0], edges[-1]
    narrow = kind == "bandpass" and hi - lo < min(lo, fs32 / 2 - hi)
    if kind != "bandpass" or narrow or not lo < fs32 / 4 < hi:
        return lo <= fs32 / 2 - hi, lo > fs32 / 2 - hi
    zero = lo < fs32 / 40 and not accepted(kind, fs, (lo, float(F32(fs32) * F32(0.25))), order)
    return zero, not accepted(kind, fs, (float(max(F32(lo), F32(hi) / F32(10))), hi), order)


def _check_words(kind, fs, edges, order, message):
    """The words of a refusal say what the request lacks room from and what the design named cures.
    Never an end the request has room from: no Nyquist for a band below a quarter of the rate, no
    0 Hz for one above it. Then the named design's move: a band it widens is too narrow, one it
    moves away from its end is too close to that end, and one it neither widens nor moves away
    lies where its verdict turns."""
    design, _, _ = named(kind, edges, message)
    edges = tuple(float(F32(e)) for e in edges)
    where = re.search(r"in float64: (.*) for this sample rate and order; ", message)[1]
    fs32 = float(F32(fs))
    zero, nyquist = _lacks_room_from(kind, fs, edges, order)
    if kind != "bandpass":
        assert where == ZERO[0] if zero else where == NYQUIST[0], message
        return
    (lo, hi), (nlo, nhi) = edges, design
    if where in ZERO + (WIDE, BOTH):
        assert lo < fs32 / 4, message
    if where in NYQUIST + (BOTH,):
        assert hi > fs32 / 4, message
    a, b = (int(np.sign(n - e)) for n, e in zip(design, edges))
    assert (a, b) != (0, 0), message
    if b == 0:
        assert "nearest low_cutoff accepted with this high_cutoff is" in message, message
    elif a == 0:
        assert "nearest high_cutoff accepted with this low_cutoff is" in message, message
    else:
        assert "nearest band accepted is about" in message, message
    # What a phrase says the band kept, it keeps to 1 %: the ratio, or the centre, within 1 % and, in
    # a band narrower than a ratio of e, within 1 % of the log of its ratio (its width, relative).
    allowed = 0.01 * min(1.0, math.log(hi / lo), math.log(nhi / nlo))
    if "with the same ratio of its edges" in message:
        assert a == b and abs(math.log(nhi / nlo) - math.log(hi / lo)) <= allowed, message
    if "with the same centre" in message:
        assert a == -b and abs(math.log(nlo * nhi) - math.log(lo * hi)) / 2 <= allowed, message
    narrow = hi - lo < min(lo, fs32 / 2 - hi)
    wider = nhi - nlo > hi - lo
    away = 1 if zero else -1
    at_end = (ZERO if zero else NYQUIST)[2 if a != 0 and b != 0 else 1]
    if not narrow and zero and nyquist:
        expected = BOTH
    elif not narrow and not zero and not nyquist:
        expected = WIDE
    elif a <= 0 <= b:
        expected = NARROW
    elif a == b == away:
        expected = at_end
    elif not narrow and a >= 0 >= b:
        # Narrowed from its ends: near 0 Hz, too wide where the high edge moved down more than the
        # low one up.
        expected = WIDE if zero and math.log(hi / nhi) > math.log(nlo / lo) else at_end
    else:
        expected = NARROW if wider else TURNING
    assert where == expected, message


def _check_rate(kind, fs, edges, order, rate):
    """Every rate from `rate` down to just above 4 times the top cutoff accepts the design, checked
    densely: the 64 floats below it, steps of 2e-5 of it down to 2 % below, every rate fs / k an
    integer factor k reaches, a log grid down to the bottom, and the bottom's first 10 %."""
    lowest = 4 * float(F32(edges[-1]))
    floats = [F32(rate)]
    for _ in range(63):
        floats.append(np.nextafter(floats[-1], F32(0)))
    first = math.ceil(float(F32(fs)) / rate)
    rates = [float(r) for r in floats] + [rate * (1 - 2e-5 * i) for i in range(1001)]
    rates += [float(F32(fs)) / k for k in range(first, first + 1000) if float(F32(fs)) / k > lowest]
    rates += list(np.geomspace(rate, lowest * (1 + 1e-6), 300)) + [lowest * (1 + 1e-3 * i) for i in range(1, 101)]
    refused = [r for r in rates if lowest < F32(r) <= F32(rate) and not accepted(kind, r, edges, order)]
    assert not refused, (rate, refused[:5])


# One refusal for every phrase a refusal says: each cause, each way of naming the design accepted,
# the rate that keeps a lowpass or a band and the lower order that accepts it. Edges that moved
# print short: three significant digits of their distance from where they move away from (0 Hz,
# Nyquist, the other edge or the centre), more where three would move them by more than 2 % of the
# move.
REFUSALS = [
    # Three digits would round 0.0010908 up to 0.0011, 10 % of its move from 0.001: one more.
    (("lowpass", 1000.0, (0.001,), 6),
     OFF_DESIGN + "the cutoff is too close to 0 Hz for this sample rate and order; the nearest cutoff accepted is "
     "about 0.001091 Hz, or bring the signal to a sample rate of about 916 Hz or below, and above 4 times the "
     "cutoff, " + DECIMATE + "; order 4 accepts this cutoff as it is"),
    (("lowpass", 500.0, (249.999,), 8),
     OFF_DESIGN + "the cutoff is too close to Nyquist for this sample rate and order; the nearest cutoff accepted "
     "is about 249.99873 Hz; order 6 accepts this cutoff as it is"),
    (("highpass", 1000.0, (1e-9,), 2),
     UNSTABLE + "the cutoff is too close to 0 Hz for this sample rate and order; the nearest cutoff accepted is "
     "about 0.000818 Hz"),
    (("highpass", 2000.0, (999.998,), 8),
     OFF_DESIGN + "the cutoff is too close to Nyquist for this sample rate and order; the nearest cutoff accepted "
     "is about 999.9971 Hz; order 4 accepts this cutoff as it is"),
    (("bandpass", 94605.6328125, (1.2889343452116009e-05, 47087.42578125), 4),
     UNSTABLE + "the low cutoff is too close to 0 Hz for this sample rate and order; the nearest low_cutoff accepted "
     "with this high_cutoff is about 0.0346 Hz; order 2 accepts this band as it is"),
    # The ratio kept through the rounding: the high edge follows the low one, within an eighth of 1 %.
    (("bandpass", 26.578916549682617, (1.4271052783954019e-08, 1.9810880047543833e-08), 8),
     UNSTABLE + "the band is too close to 0 Hz for this sample rate and order; the nearest band accepted is about "
     "3.93e-05 to 5.456e-05 Hz, with the same ratio of its edges, or bring the signal to a sample rate of about "
     "0.00651 Hz or below, and above 4 times the high cutoff, " + DECIMATE),
    # Both edges raised, each by its own amount.
    (("bandpass", 343.895751953125, (4.722216573327387e-08, 1.2082755063147488e-07), 4),
     UNSTABLE + "the band is too close to 0 Hz for this sample rate and order; the nearest band accepted is about "
     "9.8547804e-05 to 0.000289 Hz, or bring the signal to a sample rate of about 0.0673 Hz or below, and above 4 "
     "times the high cutoff, " + DECIMATE),
    # A narrow band just below Nyquist (107.16745 Hz), both edges lowered.
    (("bandpass", 214.33489990234375, (107.16732025146484, 107.16741943359375), 4),
     OFF_DESIGN + "the band is too close to Nyquist for this sample rate and order; the nearest band accepted is about "
     "107.16729 to 107.16739 Hz, with the same ratio of its edges; order 2 accepts this band as it is"),
    # Its high edge lowered, its low edge far from 0 Hz: Nyquist is the cause.
    (("bandpass", 210.50650024414062, (105.25279235839844, 105.2531967163086), 6),
     OFF_DESIGN + "the high cutoff is too close to Nyquist for this sample rate and order; the nearest high_cutoff "
     "accepted with this low_cutoff is about 105.25318 Hz; order 4 accepts this band as it is"),
    # Narrower than its low edge, but not than its room from Nyquist, whose low edge is clear of 0 Hz:
    # a cure that lowers the high edge moves it away from Nyquist.
    (("bandpass", 1000.0, (300.0, 499.99997), 8),
     OFF_DESIGN + "the high cutoff is too close to Nyquist for this sample rate and order; the nearest high_cutoff "
     "accepted with this low_cutoff is about 499.9995 Hz; order 2 accepts this band as it is"),
    (("bandpass", 159.41262817382812, (2.7753794711316004e-05, 2.7804651836049743e-05), 2),
     OFF_DESIGN + "the band is too narrow for this sample rate and order; the nearest high_cutoff accepted with this "
     "low_cutoff is about 6.85e-05 Hz, or bring the signal to a sample rate of about 1.85 Hz or below, and above 4 "
     "times the high cutoff, " + DECIMATE),
    (("bandpass", 242.97439575195312, (0.07361723482608795, 0.07361762225627899), 8),
     OFF_DESIGN + "the band is too narrow for this sample rate and order; the nearest band accepted is about 0.0736171 "
     "to 0.07361776 Hz, with the same centre, or bring the signal to a sample rate of about 122 Hz or below, and "
     "above 4 times the high cutoff, " + DECIMATE + "; order 6 accepts this band as it is"),
    # Widened by each edge its own amount.
    (("bandpass", 15722.2138671875, (0.04392854869365692, 0.04397695139050484), 2),
     OFF_DESIGN + "the band is too narrow for this sample rate and order; the nearest band accepted is about "
     "0.043634504 to 0.0440192 Hz, or bring the signal to a sample rate of about 2280 Hz or below, and above 4 times "
     "the high cutoff, " + DECIMATE),
    # Bands just past where their verdict turns, named a band a float step away: narrower by its high
    # edge, and by its low edge (the band is narrower than its low edge).
    (("bandpass", 2599.639404296875, (0.24335643649101257, 0.24335837364196777), 2),
     OFF_DESIGN + "the band lies where its verdict turns with the rounding of its coefficients for this sample rate "
     "and order; the nearest high_cutoff accepted with this low_cutoff is about 0.24335836 Hz, or bring the signal to "
     "a sample rate of about 1080 Hz or below, and above 4 times the high cutoff, " + DECIMATE),
    (("bandpass", 3.12692928314209, (4.7524583351332694e-05, 4.760282899951562e-05), 6),
     OFF_DESIGN + "the band lies where its verdict turns with the rounding of its coefficients for this sample rate "
     "and order; the nearest low_cutoff accepted with this high_cutoff is about 4.7524587e-05 Hz, or bring the "
     "signal to a sample rate of about 1.67 Hz or below, and above 4 times the high cutoff, " + DECIMATE + "; order 4 "
     "accepts this band as it is"),
    (("bandpass", 1.925045371055603, (3.396854464376986e-10, 0.9625226259231567), 6),
     UNSTABLE + "the band reaches too close to 0 Hz and to Nyquist for this sample rate and order; the nearest band "
     "accepted is about 7.95e-07 to 0.96251315 Hz; order 2 accepts this band as it is"),
    # Across a quarter of the rate with its low edge 4e-7 of the rate from 0 Hz, yet accepted with its
    # high edge lowered to a quarter of the rate: Nyquist alone is the cause.
    (("bandpass", 2.6677298545837402, (1.0962519354507094e-06, 1.333864688873291), 6),
     OFF_DESIGN + "the band is too close to Nyquist for this sample rate and order; the nearest band accepted is about "
     "1.09956e-06 to 1.333561 Hz, with the same centre; order 2 accepts this band as it is"),
    # A low edge near 0 Hz, yet accepted with the high edge at a quarter of the rate; the high edge as
    # asked is refused with a low edge a tenth of it: Nyquist is the cause.
    (("bandpass", 6229.28515625, (0.029535332694649696, 3114.642333984375), 4),
     OFF_DESIGN + "the high cutoff is too close to Nyquist for this sample rate and order; the nearest high_cutoff "
     "accepted with this low_cutoff is about 3114.6401 Hz; order 2 accepts this band as it is"),
    # A high edge 0.01 Hz below Nyquist lowered, yet accepted as asked with a low edge a tenth of it:
    # the low edge near 0 Hz is the cause, not Nyquist.
    (("bandpass", 28657.833984375, (0.073519267141819, 14328.9072265625), 6),
     OFF_DESIGN + "the band is too wide for a low cutoff this close to 0 Hz for this sample rate and order; the "
     "nearest high_cutoff accepted with this low_cutoff is about 14328.906 Hz; order 2 accepts this band as it is"),
    # The same, but the band named raises its low edge far more than it lowers its high edge: the low
    # edge is too close to 0 Hz.
    (("bandpass", 26951.63671875, (0.0019353991374373436, 13475.8046875), 6),
     OFF_DESIGN + "the band is too close to 0 Hz for this sample rate and order; the nearest band accepted is about "
     "0.0106 to 12180 Hz; order 2 accepts this band as it is"),
]


def _row_id(design):
    kind, fs, edges, order = design
    return f"{kind}-{fs:g}-{'-'.join(str(F32(e)) for e in edges)}-order{order}"


@pytest.mark.parametrize("design, message", REFUSALS, ids=[_row_id(d) for d, _ in REFUSALS])
def test_refusals_name_accepted_designs(design, message):
    assert _refused(lambda: _make(*design)) == message
    kind, fs, edges, order = design
    _check_words(kind, fs, edges, order, message)
    nearest, rate, lower = named(kind, edges, message)
    assert accepted(kind, fs, nearest, order), nearest
    # No design on a grid around the request is accepted nearer than 1/1.1 of the one named.
    d = _log_distance(tuple(float(F32(e)) for e in edges), nearest)
    assert d <= 1.1 * _grid_nearest(kind, fs, edges, order, d), (nearest, d)
    if rate is not None:
        _check_rate(kind, fs, edges, order, rate)
        # A lowpass's rate lies just below where its verdict turns. A band's is found on a
        # score that takes the stored design as far from the exact one as its rounding may put it,
        # and may lie well below: only that every lower rate holds is asked of it.
        if kind == "lowpass":
            assert not accepted(kind, rate * 1.06, edges, order)
    accepting = [o for o in range(order - 2, 0, -2) if accepted(kind, fs, edges, o)]
    assert lower == (accepting[0] if accepting else None)


def _at_the_turn(fs, lo, order):
    """A band from `lo` just too narrow to be accepted: its width bisected, in log, to where the
    verdict turns (None where the narrowest is accepted or the widest refused)."""
    def band(w):
        return tuple(float(F32(e)) for e in (lo, lo * (1 + w)))
    narrow, wide = 1e-7, 1.0
    if accepted("bandpass", fs, band(narrow), order) or not accepted("bandpass", fs, band(wide), order):
        return None
    for _ in range(24):
        mid = math.sqrt(narrow * wide)
        narrow, wide = (narrow, mid) if accepted("bandpass", fs, band(mid), order) else (mid, wide)
    return band(narrow)


def test_the_words_follow_the_design_named():
    # Random refusals of every kind and order, from slow, narrow and wide bands to bands and cutoffs
    # near Nyquist and narrow bands just past where their verdict turns: the design named is
    # accepted, and the words say what the request lacks room from and what the design cures.
    rng = np.random.default_rng(5)
    checked = 0
    while checked < 240:
        fs = 10 ** rng.uniform(0, 6)
        order = int(rng.choice([2, 4, 6, 8]))
        style = checked % 6
        if style == 0:
            kind = str(rng.choice(["lowpass", "highpass"]))
            d = fs * 10 ** rng.uniform(-10, -4)
            edges = (d if rng.uniform() < 0.5 else fs / 2 - d,)
        elif style == 5:
            kind = "bandpass"
            edges = _at_the_turn(fs, fs * 10 ** rng.uniform(-9, -1), order)
            if edges is None:
                continue
        else:
            kind = "bandpass"
            lo = fs * 10 ** rng.uniform(-10, -0.4)
            hi = [lo * 10 ** rng.uniform(0.01, 3), lo * (1 + 10 ** rng.uniform(-7, -2)), fs / 2 - fs * 10 ** rng.uniform(-9, -2),
                  lo * 10 ** rng.uniform(0.001, 0.5)][style - 1]
            edges = (lo, hi)
        edges = tuple(float(F32(e)) for e in edges)
        if not (0 < edges[0] < F32(fs) / 2 and (kind != "bandpass" or edges[0] < edges[1] < F32(fs) / 2)):
            continue
        if accepted(kind, fs, edges, order):
            continue
        message = _refused(lambda: _make(kind, fs, edges, order))
        assert accepted(kind, fs, named(kind, edges, message)[0], order), message
        _check_words(kind, fs, edges, order, message)
        checked += 1


@pytest.mark.parametrize("fs, edges, order", [
    # Bands by 0 Hz named a band a hair lower (the rounding's luck) or wider by a lower low edge:
    # never too close to Nyquist.
    (504408.25, (0.40971333, 0.5144384), 4), (331.58264, (0.0010427592, 0.0010476741), 2),
    (1000.0, (0.003, 0.0032617329), 8),
    # A low edge near 0 Hz raised far more than the high edge is lowered: too close to 0 Hz, not too
    # wide.
    (215.30429, (3.5712190e-05, 0.0030149505), 4),
])
def test_the_words_say_what_the_band_lacks_room_from(fs, edges, order):
    _check_words("bandpass", fs, edges, order, _refused(lambda: _make("bandpass", fs, edges, order)))


@pytest.mark.parametrize("fs, edges, order", [
    (1000.0, (1e-6, 40.0), 8), (1000.0, (1.0, 1.0000001), 8), (1000.0, (1e-7, 1.01e-7), 4), (1000.0, (1e-27, 40.0), 4),
    (250.0, (25.0, 124.99999237), 8),
    # Slow bands in everyday use, refused for their low edge, which turns where the verdict flickers.
    (30000.0, (0.001, 100.0), 8), (1000.0, (0.0001, 40.0), 8), (20000.0, (0.001, 300.0), 8),
])
def test_a_refused_band_names_the_nearest_accepted_band(fs, edges, order):
    # A grid of bands around the request, as far as 1.3 times the distance of the one named: no
    # accepted band on it lies nearer than 1/1.1 of that distance.
    edges = tuple(float(F32(e)) for e in edges)
    d = _log_distance(edges, _nearest_accepted("bandpass", fs, edges, order))
    assert d <= 1.1 * _grid_nearest("bandpass", fs, edges, order, d)


@pytest.mark.parametrize("fs, edges, order, witness", [
    # A sliver 8 times above the request was named, where a band with its high edge raised a little
    # is accepted.
    (8000.0, (0.01, 0.015), 8, (0.01, 0.0243)),
    # Near 0 Hz, the low edge raised alone to 0.0015166 Hz is accepted; the low edge raised further
    # was named.
    (2535.3264, (0.00026797943, 0.0053222384), 8, (0.0015166262, 0.0053222384)),
])
def test_a_refused_band_is_named_no_farther_than_a_band_known_to_be_accepted(fs, edges, order, witness):
    edges, witness = (tuple(float(F32(e)) for e in pair) for pair in (edges, witness))
    assert accepted("bandpass", fs, witness, order)
    assert _log_distance(edges, _nearest_accepted("bandpass", fs, edges, order)) <= _log_distance(edges, witness)


def _float_steps(edges, steps):
    """`edges` with each moved by its number of float steps (negative: down)."""
    out = []
    for e, n in zip(edges, steps):
        v = F32(e)
        for _ in range(abs(n)):
            v = np.nextafter(v, F32(np.inf) if n > 0 else F32(0))
        out.append(float(v))
    return tuple(out)


@pytest.mark.parametrize("fs, edges, steps", [
    # Bands whose verdict turns within a few float steps, at order 2: the nearest accepted band one
    # and two float steps narrower, and one wider, with nothing accepted nearer.
    (304.14569091796875, (0.018504798412322998, 0.01850515604019165), (0, -1)),
    (87477.9140625, (0.2919410765171051, 0.2937241792678833), (0, -2)),
    (2192.53564453125, (0.4029122292995453, 0.4029131829738617), (0, 1)),
])
def test_a_request_at_its_limit_is_named_the_band_a_few_float_steps_away(fs, edges, steps):
    edges = tuple(float(F32(e)) for e in edges)
    assert _nearest_accepted("bandpass", fs, edges, 2) == _float_steps(edges, steps)
    # Every band fewer float steps away, all of them, is refused.
    total = sum(abs(n) for n in steps)
    nearer = [(i, j) for i in range(-total, total + 1) for j in range(-total, total + 1) if abs(i) + abs(j) < total]
    assert not [s for s in nearer if accepted("bandpass", fs, _float_steps(edges, s), 2)]


@pytest.mark.parametrize("kind, fs, edges, order", [
    ("lowpass", 1000.0, (1e-5,), 4), ("lowpass", 1000.0, (1e-5,), 8), ("lowpass", 10000.0, (0.001,), 2),
    ("lowpass", 2048.0, (1e-4,), 6), ("lowpass", 44100.0, (0.01,), 8),
    # A cutoff 1e-10 of the rate: the rate that keeps it lies far below, near 4 times the cutoff.
    ("lowpass", 100.0, (1e-8,), 2),
    # Bands: slow ones from wideband data, a narrow one and one near 0 Hz, whose verdicts flicker with
    # the rate as the rounding of the coefficients does.
    ("bandpass", 30000.0, (0.001, 100.0), 8), ("bandpass", 30000.0, (0.01, 0.1), 8),
    ("bandpass", 25000.0, (0.01, 0.1), 8), ("bandpass", 40000.0, (0.01, 0.1), 8),
    ("bandpass", 266.35406, (9.5022282e-05, 0.00093574304), 8),
    ("bandpass", 1000.0, (1.0, 1.0000001), 8), ("bandpass", 1000.0, (1e-7, 1.01e-7), 4),
    # A band whose score without the flicker refuses every lower rate, where the verdict accepts the
    # lowest ones.
    ("bandpass", 1608.6086, (0.00020928041, 159.23222), 4),
])
def test_a_refusal_names_a_rate_every_lower_one_accepts(kind, fs, edges, order):
    _, rate, _ = named(kind, edges, _refused(lambda: _make(kind, fs, edges, order)))
    assert rate is not None
    _check_rate(kind, fs, edges, order, rate)


def test_a_highpass_names_no_rate():
    # At a lower rate a highpass would lose what it passes: none is named, though a rate of 1 Hz
    # accepts this cutoff.
    assert accepted("highpass", 1.0, (1e-5,), 4)
    assert "sample rate of" not in _refused(lambda: _make("highpass", 1000.0, (1e-5,), 4))


@pytest.mark.parametrize("kind, fs, edges, order", [
    ("bandpass", 1000.0, (1e-6, 40.0), 8), ("bandpass", 1000.0, (10.0, 499.99997), 8),
    ("bandpass", 1000.0, (1.0, 1.0000001), 8),
    ("highpass", 1000.0, (1e-5,), 8), ("lowpass", 1000.0, (1e-5,), 4), ("highpass", 2048.0, (1e-4,), 8),
])
def test_a_refusal_says_which_lower_order_accepts_the_design_as_it_is(kind, fs, edges, order):
    _, _, lower = named(kind, edges, _refused(lambda: _make(kind, fs, edges, order)))
    accepting = [o for o in range(order - 2, 0, -2) if accepted(kind, fs, edges, o)]
    # The highest lower order that accepts it, or none named when none does.
    assert lower == (accepting[0] if accepting else None)
