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
# of where the verdict turns, found by bisection, a few percent from it on the crowded distance: the
# cutoff's distance from 0 Hz or from Nyquist, or the band's width. Near Nyquist an edge moves in
# float32 steps of 2^-24 of the rate, so those pairs are a whole number of steps apart; narrow bands
# where the verdict flickers with the rounding of the coefficients keep further off.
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
    # Highpass near Nyquist: turns 0.0205, 0.000748, 0.000271 and 0.00296 Hz below it. Its
    # reference is Nyquist itself, where the sections' sums are real and taken with their rounding
    # added back: without that, these accepted cutoffs would be refused.
    ("highpass", 44100.0, (22049.979,), 2, True),
    ("highpass", 44100.0, (22049.98,), 2, False),
    ("highpass", 1000.0, (499.9992,), 4, True),
    ("highpass", 1000.0, (499.9993,), 4, False),
    ("highpass", 250.0, (124.99972,), 6, True),
    ("highpass", 250.0, (124.99974,), 6, False),
    ("highpass", 2048.0, (1023.9969,), 8, True),
    ("highpass", 2048.0, (1023.9972,), 8, False),
    # Band with its low edge near 0 Hz: turns at 2.93e-9, 8.85e-5, 0.0121 and 0.00363 Hz. A steady
    # sine's rounding counts at its mean, 2/pi of its peak, and no less: the refused ones rest on it.
    ("bandpass", 1000.0, (3.08e-09, 40.0), 2, True),
    ("bandpass", 1000.0, (2.79e-09, 40.0), 2, False),
    ("bandpass", 250.0, (9.29e-05, 30.0), 4, True),
    ("bandpass", 250.0, (8.43e-05, 30.0), 4, False),
    ("bandpass", 30000.0, (0.0127, 6000.0), 6, True),
    ("bandpass", 30000.0, (0.0115, 6000.0), 6, False),
    ("bandpass", 1000.0, (0.00381, 40.0), 8, True),
    ("bandpass", 1000.0, (0.00346, 40.0), 8, False),
    # Band with its high edge near Nyquist. At order 2 a band keeps even the last float below
    # Nyquist, and turns there on its width (0.00563 Hz): the section's two real poles lie near
    # z = -1, and the refused one rests on the nearer one's distance from the circle taken from A(-1).
    ("bandpass", 1000.0, (499.99393, 499.99997), 2, True),
    ("bandpass", 1000.0, (499.9949, 499.99997), 2, False),
    # Orders 4 to 8 turn 0.00301, 0.208 and 0.0123 Hz below Nyquist; the lower the low edge, the
    # further from Nyquist.
    ("bandpass", 1000.0, (0.001, 499.99683), 4, True),
    ("bandpass", 1000.0, (0.001, 499.99713), 4, False),
    ("bandpass", 30000.0, (0.03, 14999.782), 6, True),
    ("bandpass", 30000.0, (0.03, 14999.802), 6, False),
    ("bandpass", 1000.0, (0.5, 499.987), 8, True),
    ("bandpass", 1000.0, (0.5, 499.9882), 8, False),
    # Refused by its high edge alone, 20.5 Hz below Nyquist: the reference and the low edge hold.
    ("bandpass", 1000.0, (0.0125, 478.5), 8, True),
    ("bandpass", 1000.0, (0.0125, 480.5), 8, False),
    # Narrow bands: turn at widths of 1.36e-5, 4.47e-6, 8.73e-6 and 0.00375 Hz. The steady output at
    # the centre is judged on |H - 1|, its phase as well as its gain, and with the poles close to the
    # centre the response there is taken without the cancellation of the feedback's terms: its
    # plain evaluation's error bound alone refused bands three to five times wider. Near the turn
    # the stored coefficients' rounding moves the verdict from one float to the next, so the pairs
    # lie 6 to 12 % either side.
    ("bandpass", 1000.0, (0.02, 0.020014465), 2, True),
    ("bandpass", 1000.0, (0.02, 0.020012554), 2, False),
    ("bandpass", 250.0, (0.01, 0.010004916), 4, True),
    ("bandpass", 250.0, (0.01, 0.010003934), 4, False),
    ("bandpass", 1000.0, (0.17, 0.17000926), 6, True),
    ("bandpass", 1000.0, (0.17, 0.17000803), 6, False),
    ("bandpass", 30000.0, (0.5, 0.50397414), 8, True),
    ("bandpass", 30000.0, (0.5, 0.50344926), 8, False),
]

# Designs that a looser or a wrong bound would judge the other way.
BOUND_ROWS = [
    # An order-8 band reaching the last float below Nyquist: accepted only because each section's
    # B/A norm is capped at |b0| + |b1| + |b2| times that of 1/A.
    ("bandpass", 1000.0, (210.0, 499.99997), 8, True),
    # The same reach, refused even on the energy moments' bound: its weight sum counts the weight's
    # peak as well as its integral, and without the peak this band would pass.
    ("bandpass", 1000.0, (193.0, 499.99997), 8, False),
    # The samples of a sine are off it by their float32 rounding, and the sections carry that
    # along: at the cutoffs of this band, close to both 0 Hz and Nyquist, it is what refuses it.
    ("bandpass", 1000.0, (0.024, 499.3), 8, False),
    # Two real poles close together near 0 Hz: their partial fractions overstate the exact norm
    # 1/A(1), which holds instead. Accepted with 1.2 % to spare: its float32 neighbours go either way
    # with the rounding of the coefficients.
    ("bandpass", 1000.0, (9.7e-05, 0.003169), 2, True),
]


def row_id(row):
    kind, sample_rate, edges, order, _ = row
    return f"{kind}-{sample_rate:g}-{'-'.join(str(F32(e)) for e in edges)}-order{order}"


@pytest.mark.parametrize("row", BOUNDARY_ROWS + BOUND_ROWS, ids=row_id)
def test_designs_are_accepted_or_refused(row):
    kind, sample_rate, edges, order, expected = row
    assert accepted(kind, sample_rate, edges, order) is expected
