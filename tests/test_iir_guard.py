"""IirFilter's guard: where designs are refused, and what refusals name."""

import re

import numpy as np
import pytest

import vantelis as vtl

F32 = np.float32
UNSTABLE = "Filter is unstable in float64: "
OFF_DESIGN = "Filter response would be off its design in float64: "


def make(kind, sample_rate, edges, order):
    construct = getattr(vtl.IirFilter, f"butterworth_{kind}")
    return construct(F32(sample_rate), *(F32(e) for e in edges), order=order)


def accepted(kind, sample_rate, edges, order):
    """Whether the design is built; a refusal must say which promise it would break."""
    try:
        make(kind, sample_rate, edges, order)
    except ValueError as e:
        assert str(e).startswith((UNSTABLE, OFF_DESIGN)), str(e)
        return False
    return True


# (kind, sample_rate, edges, order, accepted), edges as float32 values. Each pair lies either side
# of where the verdict turns, a few per cent from it on the crowded distance: the cutoff's distance
# from 0 Hz or from Nyquist, or the band's width. Near Nyquist an edge moves in float32 steps of
# 2^-24 of the rate, so those pairs are a whole number of steps apart. A band is held to its exact
# design, from which the rounding of its stored coefficients moves it by up to most of what the
# promise allows near the turn; so a band's verdict flickers from one float to the next over a
# stretch around the turn, and its pairs lie a few per cent outside that stretch.
BOUNDARY_ROWS = [
    # Lowpass near 0 Hz: turns at 0.000443, 0.000189, 0.00223 and 0.0437 Hz.
    ("lowpass", 1000.0, (0.000465,), 2, True),
    ("lowpass", 1000.0, (0.000422,), 2, False),
    ("lowpass", 250.0, (0.000198,), 4, True),
    ("lowpass", 250.0, (0.00018,), 4, False),
    ("lowpass", 2048.0, (0.00234,), 6, True),
    ("lowpass", 2048.0, (0.00213,), 6, False),
    ("lowpass", 30000.0, (0.0459,), 8, True),
    ("lowpass", 30000.0, (0.0416,), 8, False),
    # Lowpass near Nyquist: turns 0.000809, 0.000332, 0.00388 and 0.0757 Hz below it.
    ("lowpass", 1000.0, (499.99915,), 2, True),
    ("lowpass", 1000.0, (499.99924,), 2, False),
    ("lowpass", 250.0, (124.99965,), 4, True),
    ("lowpass", 250.0, (124.99969,), 4, False),
    ("lowpass", 2048.0, (1023.9959,), 6, True),
    ("lowpass", 2048.0, (1023.99634,), 6, False),
    ("lowpass", 30000.0, (14999.921,), 8, True),
    ("lowpass", 30000.0, (14999.928,), 8, False),
    # Highpass near 0 Hz: turns at 0.00162, 0.00066, 0.00773 and 0.111 Hz.
    ("highpass", 2000.0, (0.0017,), 2, True),
    ("highpass", 2000.0, (0.00154,), 2, False),
    ("highpass", 500.0, (0.000693,), 4, True),
    ("highpass", 500.0, (0.000629,), 4, False),
    ("highpass", 4096.0, (0.00811,), 6, True),
    ("highpass", 4096.0, (0.00736,), 6, False),
    ("highpass", 44100.0, (0.116,), 8, True),
    ("highpass", 44100.0, (0.106,), 8, False),
    # Highpass near Nyquist: turns 0.0196, 0.000748, 0.000271 and 0.00296 Hz below it (the first
    # barely above 10 float steps, so the refused cutoff lies 9 steps below). Its reference is
    # Nyquist itself, where the sections' sums are real and taken with their rounding added back:
    # without that, these accepted cutoffs would be refused (the turns would lie at 0.046, 0.0015,
    # 0.00049 and 0.0049 Hz).
    ("highpass", 44100.0, (22049.979,), 2, True),
    ("highpass", 44100.0, (22049.982,), 2, False),
    ("highpass", 1000.0, (499.9992,), 4, True),
    ("highpass", 1000.0, (499.9993,), 4, False),
    ("highpass", 250.0, (124.99972,), 6, True),
    ("highpass", 250.0, (124.99974,), 6, False),
    ("highpass", 2048.0, (1023.9969,), 8, True),
    ("highpass", 2048.0, (1023.9972,), 8, False),
    # Band with its low edge near 0 Hz: turns where the output at the low edge and 3 % inside it can
    # no longer be held within 1e-4 of the exact design's (order 4 in the form with zeros at both
    # ends, the facing form alone turning at 7.1e-5 to 7.6e-5 Hz), flickering from 8.2e-10 to
    # 1.45e-9 Hz, 4.8e-5 to 5.5e-5 Hz, 0.0092 to 0.0098 Hz and 0.00042 to 0.00045 Hz. At order 2 the
    # stored design lies as far as 7.9e-5 from the exact one at the low edge there, so that stretch
    # is the widest.
    ("bandpass", 1000.0, (1.56354218e-09, 40.0), 2, True),
    ("bandpass", 1000.0, (7.881788e-10, 40.0), 2, False),
    ("bandpass", 250.0, (5.73136858e-05, 30.0), 4, True),
    ("bandpass", 250.0, (4.58571703e-05, 30.0), 4, False),
    ("bandpass", 30000.0, (0.0101910112, 6000.0), 6, True),
    ("bandpass", 30000.0, (0.0087983394, 6000.0), 6, False),
    ("bandpass", 1000.0, (0.000468321843, 40.0), 8, True),
    ("bandpass", 1000.0, (0.000403634738, 40.0), 8, False),
    # Band with its high edge near Nyquist. At order 2 a band keeps even the last float below
    # Nyquist, and turns there on its width, at its centre: from 0.00139 to 0.00154 Hz. Orders 4 to
    # 8 turn without flicker between 7 and 8, 10 and 11, and 16 and 17 float steps below Nyquist
    # (2.1e-4 and 2.4e-4, 0.0098 and 0.0107, 4.9e-4 and 5.2e-4 Hz), on the output at an edge: at
    # order 4 the high edge, in the form with zeros at both ends; at orders 6 and 8 the low edge,
    # in the facing form, whose sections crowding Nyquist add their rounding there too.
    ("bandpass", 1000.0, (499.998352, 499.999969), 2, True),
    ("bandpass", 1000.0, (499.998627, 499.999969), 2, False),
    ("bandpass", 1000.0, (1.0, 499.999756), 4, True),
    ("bandpass", 1000.0, (1.0, 499.999786), 4, False),
    ("bandpass", 30000.0, (1.0, 14999.9893), 6, True),
    ("bandpass", 30000.0, (1.0, 14999.9902), 6, False),
    ("bandpass", 1000.0, (0.5, 499.999481), 8, True),
    ("bandpass", 1000.0, (0.5, 499.999512), 8, False),
    # Narrow bands: turn at widths flickering from 3.3e-6 to 4.0e-6, 1.02e-6 to 1.15e-6, 2.27e-6 to
    # 2.42e-6 and 0.00146 to 0.00155 Hz, on the output at the centre (orders 2 and 4) or at the
    # high edge (6 and 8), where the poles crowd the circle as much as at the centre.
    ("bandpass", 1000.0, (0.02, 0.0200041942), 2, True),
    ("bandpass", 1000.0, (0.02, 0.0200031344), 2, False),
    ("bandpass", 250.0, (0.01, 0.0100011984), 4, True),
    ("bandpass", 250.0, (0.01, 0.0100009758), 4, False),
    ("bandpass", 1000.0, (0.17, 0.17000252), 6, True),
    ("bandpass", 1000.0, (0.17, 0.170002177), 6, False),
    ("bandpass", 30000.0, (0.5, 0.501613557), 8, True),
    ("bandpass", 30000.0, (0.5, 0.501396894), 8, False),
]

# Designs that a looser or a wrong bound would judge the other way, each a few per cent from where
# that bound would turn (found by taking the bound out of the guard and bisecting the same distance
# as above; the turns with the bound in place follow each row).
BOUND_ROWS = [
    # Refused by the output at its high edge alone: the centre and both sides of each cutoff hold.
    # Without that check this narrow band would be accepted from a width of 0.00100 Hz (flickering
    # down to 0.00094 Hz), 3 % narrower than its 0.00103 Hz; with it, from 0.00155 Hz.
    ("bandpass", 30000.0, (0.5, 0.501028657), 8, False),
    # Refused by the output 3 % inside its high edge alone, while the high edge itself holds: a
    # band from near 0 Hz to near Nyquist. Without that check accepted from a low edge of 0.000497
    # Hz, 4 % below this one; with it, from 0.00059 Hz.
    ("bandpass", 1000.0, (0.000516301137, 499.899994), 8, False),
    # Refused because its stored coefficients put its response at the low edge 7.9e-5 from the
    # exact design's: held to the stored design instead, order-2 bands up to 40 Hz would be
    # accepted from a low edge of 8.13e-10 Hz, 3.7 % below this one, without flicker.
    ("bandpass", 1000.0, (8.43840442e-10, 40.0), 2, False),
    # Accepted only in the form with zeros at both ends: the facing form alone is refused up to a
    # low edge of 7.1e-5 to 7.6e-5 Hz (flickering), 4 % above this one; both, from 5.5e-5 Hz.
    ("bandpass", 250.0, (6.84302358e-05, 30.0), 4, True),
    # Refused because a sine's arithmetic is judged at a quarter of the bound for every alignment of
    # its roundings: judged at a fiftieth of it or less, bands up to 6000 Hz would be accepted from a
    # low edge of 0.0037 Hz, 4 % below this one (the stored design's distance from the exact one is
    # then nearly all that is judged); at a quarter, from 0.0098 Hz.
    ("bandpass", 30000.0, (0.00385, 6000.0), 6, False),
    # Accepted only because a sine's arithmetic is judged at a quarter of the bound for every
    # alignment of its roundings: on the whole bound this narrow band would need a width of 0.0058
    # Hz, 4 % more than its 0.00556 Hz; at a quarter, it needs 0.00155 Hz.
    ("bandpass", 30000.0, (0.5, 0.505556226), 8, True),
    # Accepted only because a steady sine's rounding is counted on the magnitudes of the step's
    # results on the sine, whose partial sums cancel near the zeros at 0 Hz; on the per-unit sums of
    # the coefficients it is refused up to a low edge of 0.00056 Hz, 4 % above this one. Accepted
    # from 0.00045 Hz.
    ("bandpass", 1000.0, (0.000537175918, 40.0), 8, True),
    # Accepted only because that rounding counts at its mean along a slow path, not its peak: at the
    # peak it is refused up to 0.00051 Hz, 4 % above this one.
    ("bandpass", 1000.0, (0.000491850136, 40.0), 8, True),
    # Accepted only on the energy moments' bound of the paths' l1 norms: on the other bounds of the
    # paths they are refused up to 0.000146 Hz (the lowpass, accepted from 0.000111 Hz) and 0.00063
    # Hz (the band), 4 % above these.
    ("lowpass", 250.0, (0.000140461008,), 2, True),
    ("bandpass", 1000.0, (0.000606647343, 40.0), 8, True),
    # Accepted only since each section's rounding is taken along its path to the output: on the
    # deviation carried through the sections' norms it would be refused up to a low edge of 0.0198
    # Hz; accepted from 0.0130 Hz, 3.6 % below this one.
    ("bandpass", 47632.875, (0.0134975621, 4221.7041), 6, True),
    # Accepted only since the response near the poles is taken without the cancellation of the
    # feedback's terms: the plain evaluation's error refuses this narrow band up to a width of
    # 4.9e-5 Hz, 4 % more than its 4.7e-5 Hz; accepted from 4.0e-6 Hz.
    ("bandpass", 1000.0, (0.02, 0.0200469662), 2, True),
]


def row_id(row):
    kind, sample_rate, edges, order, _ = row
    return f"{kind}-{sample_rate:g}-{'-'.join(str(F32(e)) for e in edges)}-order{order}"


@pytest.mark.parametrize("row", BOUNDARY_ROWS + BOUND_ROWS, ids=row_id)
def test_designs_are_accepted_or_refused(row):
    kind, sample_rate, edges, order, expected = row
    assert accepted(kind, sample_rate, edges, order) is expected
