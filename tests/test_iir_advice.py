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


def _check_words(kind, fs, edges, order, message):
    """The words of a refusal follow the design it names: what moved and which way."""
    design, _, _ = named(kind, edges, message)
    edges = tuple(float(F32(e)) for e in edges)
    where = re.search(r"in float64: (.*) for this sample rate and order; ", message)[1]
    a, *b = (int(np.sign(n - e)) for n, e in zip(design, edges))
    if kind != "bandpass":
        assert where == ("the cutoff is too close to 0 Hz" if a > 0 else "the cutoff is too close to Nyquist"), message
        return
    b = b[0]
    assert (a, b) != (0, 0), message
    if b == 0:
        assert "nearest low_cutoff accepted with this high_cutoff is" in message, message
    elif a == 0:
        assert "nearest high_cutoff accepted with this low_cutoff is" in message, message
    else:
        assert "nearest band accepted is about" in message, message
    # What a phrase says the band kept, it keeps to 1 %: the ratio, or the centre, within 1 % and, in
    # a band narrower than a ratio of e, within 1 % of the log of its ratio (its width, relative).
    (lo, hi), (nlo, nhi) = edges, design
    allowed = 0.01 * min(1.0, math.log(hi / lo), math.log(nhi / nlo))
    if "with the same ratio of its edges" in message:
        assert a == b and abs(math.log(nhi / nlo) - math.log(hi / lo)) <= allowed, message
    if "with the same centre" in message:
        assert a == -b and abs(math.log(nlo * nhi) - math.log(lo * hi)) / 2 <= allowed, message
    nyquist = float(F32(fs)) / 2
    narrow = hi - lo < lo and hi - lo < nyquist - hi
    expected = {
        "the band is too narrow": a <= 0 <= b,
        "the band lies where its verdict turns with the rounding of its coefficients": a >= 0 >= b and narrow,
        "the low cutoff is too close to 0 Hz": a > 0 and b == 0 and not narrow,
        "the band is too close to 0 Hz": a > 0 and b > 0,
        "the high cutoff is too close to Nyquist": a == 0 and b < 0 and hi > nyquist / 2 and not narrow,
        "the band is too close to Nyquist": a < 0 and b < 0,
        "the band reaches too close to 0 Hz and to Nyquist": a > 0 > b and hi > nyquist / 2 and not narrow,
        "the band is too wide for a low cutoff this close to 0 Hz": a >= 0 > b and hi <= nyquist / 2 and not narrow,
    }
    assert expected.get(where), message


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
# the rate that keeps a lowpass or band and the lower order that accepts it. Edges that moved print
# short: three significant digits of their distance from where they move away from (0 Hz, Nyquist,
# the other edge or the centre), more where three would move them by more than 2 % of the move.
REFUSALS = [
    # Three digits would round 0.0010908 up to 0.0011, 10 % of its move from 0.001: one more.
    (("lowpass", 1000.0, (0.001,), 6),
     OFF_DESIGN + "the cutoff is too close to 0 Hz for this sample rate and order; the nearest cutoff accepted is "
     "about 0.001091 Hz, or bring the signal to a sample rate of about 898 Hz or below, and above 4 times the "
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
    # The search's best band lowered the high edge too; pulled back, it is the request's again, and
    # the words speak of the low edge alone. Found a little nearer than where the verdict turns along
    # its direction, where it flickers.
    (("bandpass", 1024.0, (0.0009, 0.006), 4),
     OFF_DESIGN + "the low cutoff is too close to 0 Hz for this sample rate and order; the nearest low_cutoff "
     "accepted with this high_cutoff is about 0.00208 Hz, or bring the signal to a sample rate of about 512 Hz or "
     "below, and above 4 times the high cutoff, " + DECIMATE + "; order 2 accepts this band as it is"),
    (("bandpass", 40000.0, (0.0004, 0.3), 8),
     OFF_DESIGN + "the band is too close to 0 Hz for this sample rate and order; the nearest band accepted is about "
     "0.116 to 0.586 Hz, or bring the signal to a sample rate of about 147 Hz or below, and above 4 times the high "
     "cutoff, " + DECIMATE),
    # The ratio kept through the rounding: the high edge follows the low one, to an eighth of 1 %.
    (("bandpass", 4000.0, (0.0009, 0.004), 8),
     OFF_DESIGN + "the band is too close to 0 Hz for this sample rate and order; the nearest band accepted is about "
     "0.012 to 0.0538 Hz, with the same ratio of its edges, or bring the signal to a sample rate of about 293 Hz "
     "or below, and above 4 times the high cutoff, " + DECIMATE),
    (("bandpass", 48000.0, (0.0287, 0.0869), 8),
     OFF_DESIGN + "the band is too close to 0 Hz for this sample rate and order; the nearest band accepted is about "
     "0.1783 to 0.54 Hz, with the same ratio of its edges, or bring the signal to a sample rate of about 7570 Hz "
     "or below, and above 4 times the high cutoff, " + DECIMATE),
    # Narrower than its low edge, but not than its room from Nyquist: a cure that lowers the high
    # edge moves it away from Nyquist.
    (("bandpass", 1000.0, (300.0, 499.99997), 8),
     OFF_DESIGN + "the high cutoff is too close to Nyquist for this sample rate and order; the nearest high_cutoff "
     "accepted with this low_cutoff is about 499.99704 Hz; order 2 accepts this band as it is"),
    (("bandpass", 1000.0, (0.5, 0.500003), 2),
     OFF_DESIGN + "the band is too narrow for this sample rate and order; the nearest band accepted is about "
     "0.49999887 to 0.5000041 Hz, with the same centre, or bring the signal to a sample rate of about 741 Hz or "
     "below, and above 4 times the high cutoff, " + DECIMATE),
    # Widened by each edge its own amount, in a direction between two of the rays'.
    (("bandpass", 256.0, (0.5, 0.500001), 6),
     OFF_DESIGN + "the band is too narrow for this sample rate and order; the nearest band accepted is about "
     "0.49999914 to 0.50000113 Hz, or bring the signal to a sample rate of about 179 Hz or below, and above 4 times "
     "the high cutoff, " + DECIMATE + "; order 4 accepts this band as it is"),
    (("bandpass", 5000.0, (2.0, 2.00006), 8),
     OFF_DESIGN + "the band is too narrow for this sample rate and order; the nearest high_cutoff accepted with "
     "this low_cutoff is about 2.000404 Hz, or bring the signal to a sample rate of about 1880 Hz or below, and "
     "above 4 times the high cutoff, " + DECIMATE + "; order 2 accepts this band as it is"),
    # Bands just past where their verdict turns, named a band a float step away: wider by its low
    # edge, narrower by its low edge (which turns with the rounding: the band is narrower than its
    # low edge), and narrower by its high edge in the lower half of the spectrum.
    (("bandpass", 5.3674736, (5.43036003e-06, 1.20884315e-05), 2),
     OFF_DESIGN + "the band is too narrow for this sample rate and order; the nearest low_cutoff accepted with this "
     "high_cutoff is about 5.4303596e-06 Hz, or bring the signal to a sample rate of about 5.26 Hz or below, and "
     "above 4 times the high cutoff, " + DECIMATE),
    (("bandpass", 2211.11865, (0.00417898316, 0.00609279703), 2),
     OFF_DESIGN + "the band lies where its verdict turns with the rounding of its coefficients for this sample rate "
     "and order; the nearest low_cutoff accepted with this high_cutoff is about 0.0041789836 Hz, or bring the "
     "signal to a sample rate of about 2160 Hz or below, and above 4 times the high cutoff, " + DECIMATE),
    (("bandpass", 925.125427, (0.000307304872, 0.00343012554), 2),
     OFF_DESIGN + "the band is too wide for a low cutoff this close to 0 Hz for this sample rate and order; the "
     "nearest high_cutoff accepted with this low_cutoff is about 0.0034301253 Hz, or bring the signal to a sample "
     "rate of about 906 Hz or below, and above 4 times the high cutoff, " + DECIMATE),
    (("bandpass", 20000.0, (0.04, 9999.97), 4),
     OFF_DESIGN + "the band reaches too close to 0 Hz and to Nyquist for this sample rate and order; the nearest "
     "band accepted is about 0.04313 to 9274 Hz, with the same centre; order 2 accepts this band as it is"),
    # Found a little nearer than where the verdict turns along its direction, where it flickers.
    (("bandpass", 4000.0, (0.003, 1999.99), 4),
     OFF_DESIGN + "the band reaches too close to 0 Hz and to Nyquist for this sample rate and order; the nearest "
     "band accepted is about 0.00877 to 1889 Hz; order 2 accepts this band as it is"),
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
        assert not accepted(kind, rate * 1.06, edges, order)  # a margin of a few per cent
    accepting = [o for o in range(order - 2, 0, -2) if accepted(kind, fs, edges, o)]
    assert lower == (accepting[0] if accepting else None)


def test_the_words_follow_the_design_named():
    # Random refusals of every kind and order, from slow, narrow and wide bands to bands and cutoffs
    # near Nyquist: the design named is accepted, and the words say what moved and which way.
    rng = np.random.default_rng(5)
    checked = 0
    while checked < 200:
        fs = 10 ** rng.uniform(0, 6)
        order = int(rng.choice([2, 4, 6, 8]))
        style = checked % 5
        if style == 0:
            kind = str(rng.choice(["lowpass", "highpass"]))
            d = fs * 10 ** rng.uniform(-10, -4)
            edges = (d if rng.uniform() < 0.5 else fs / 2 - d,)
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
    (1000.0, (1e-6, 40.0), 8), (1000.0, (1.0, 1.0000001), 8), (30000.0, (0.02, 14999.0), 8), (1000.0, (1e-7, 1.01e-7), 4),
    (2048.0, (0.003, 100.0), 8),
    # Slow bands whose nearest accepted band moves both edges by their own amounts, or one edge far
    # and the other a little, or lies far from the request.
    (30000.0, (0.01, 0.1), 8), (10000.0, (0.01, 0.02), 8), (30000.0, (0.007, 0.023), 4), (250.0, (0.0001, 0.0002), 6),
    (1000.0, (0.0001, 499.9), 4), (1000.0, (1e-27, 40.0), 4),
    (1000.0, (0.00075, 0.00125), 8), (655952.0625, (6024.658203125, 327975.625), 8), (250.0, (25.0, 124.99999237), 8),
    (4000.0, (0.01, 100.0), 8), (40000.0, (0.1, 300.0), 8),
])
def test_a_refused_band_names_the_nearest_accepted_band(fs, edges, order):
    # A grid of bands around the request, as far as 1.3 times the distance of the one named: no
    # accepted band on it lies nearer than 1/1.1 of that distance.
    edges = tuple(float(F32(e)) for e in edges)
    d = _log_distance(edges, _nearest_accepted("bandpass", fs, edges, order))
    assert d <= 1.1 * _grid_nearest("bandpass", fs, edges, order, d)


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
    # Bands whose verdict turns within a few float steps, at order 2: the nearest accepted band a
    # float step away, and one four steps away with nothing accepted within three.
    (737709.94, (0.13862292, 4.8253293), (1, 0)),
    (355287.47, (0.010453751, 14.829682), (0, 4)),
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
    # EEG and LFP bands from amplifiers' rates, too close to 0 Hz there.
    ("bandpass", 4000.0, (0.01, 100.0), 8), ("bandpass", 4096.0, (0.01, 100.0), 8), ("bandpass", 5000.0, (0.01, 100.0), 8),
    ("bandpass", 8000.0, (0.01, 100.0), 8), ("bandpass", 40000.0, (0.1, 300.0), 8), ("bandpass", 30000.0, (0.01, 0.1), 8),
    # Slow bands of order 2, and narrow bands.
    ("bandpass", 8000.0, (0.001, 0.01), 2), ("bandpass", 2000.0, (1e-6, 1e-5), 2), ("bandpass", 1000.0, (0.01, 0.0100051), 4),
    ("bandpass", 45345.484375, (0.8134374022483826, 0.8136855959892273), 2),
])
def test_a_refusal_names_a_rate_every_lower_one_accepts(kind, fs, edges, order):
    _, rate, _ = named(kind, edges, _refused(lambda: _make(kind, fs, edges, order)))
    assert rate is not None
    _check_rate(kind, fs, edges, order, rate)


def test_refusals_a_lower_rate_cannot_keep_name_no_rate():
    # A highpass would lose what it passes; a band reaching into the upper half has no lower rate
    # that keeps it below Nyquist.
    for call in (lambda: _make("highpass", 1000.0, (1e-5,), 4), lambda: _make("bandpass", 1000.0, (10.0, 499.99997), 8)):
        assert "sample rate of" not in _refused(call)


@pytest.mark.parametrize("kind, fs, edges, order", [
    ("bandpass", 1000.0, (1e-6, 40.0), 8), ("bandpass", 1000.0, (10.0, 499.99997), 8),
    ("bandpass", 30000.0, (0.02, 14999.0), 8), ("bandpass", 1000.0, (1.0, 1.0000001), 8),
    ("highpass", 1000.0, (1e-5,), 8), ("lowpass", 1000.0, (1e-5,), 4), ("highpass", 2048.0, (1e-4,), 8),
])
def test_a_refusal_says_which_lower_order_accepts_the_design_as_it_is(kind, fs, edges, order):
    _, _, lower = named(kind, edges, _refused(lambda: _make(kind, fs, edges, order)))
    accepting = [o for o in range(order - 2, 0, -2) if accepted(kind, fs, edges, o)]
    # The highest lower order that accepts it, or none named when none does.
    assert lower == (accepting[0] if accepting else None)
