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
    # Band with its low edge near 0 Hz: turns at 3.26e-8, 4.51e-4, 0.058 and 0.00265 Hz, where the
    # arithmetic at the low edge can no longer be held within 1e-5 of the ideal output.
    ("bandpass", 1000.0, (3.42535813e-08, 40.0), 2, True),
    ("bandpass", 1000.0, (3.09913339e-08, 40.0), 2, False),
    ("bandpass", 250.0, (0.000473170861, 30.0), 4, True),
    ("bandpass", 250.0, (0.000428106985, 30.0), 4, False),
    ("bandpass", 30000.0, (0.0609030277, 6000.0), 6, True),
    ("bandpass", 30000.0, (0.0551027395, 6000.0), 6, False),
    ("bandpass", 1000.0, (0.00278079975, 40.0), 8, True),
    ("bandpass", 1000.0, (0.00251596165, 40.0), 8, False),
    # Band with its high edge near Nyquist: turns 2.9e-4, 0.0023, 0.068 and 0.0032 Hz below it,
    # the order-2 band on its width just below Nyquist. An edge there moves in float32 steps, so
    # these pairs are a few steps apart.
    ("bandpass", 1000.0, (499.993927, 499.999695), 2, True),
    ("bandpass", 1000.0, (499.993927, 499.999725), 2, False),
    ("bandpass", 1000.0, (1.0, 499.997589), 4, True),
    ("bandpass", 1000.0, (1.0, 499.997803), 4, False),
    ("bandpass", 30000.0, (1.0, 14999.9287), 6, True),
    ("bandpass", 30000.0, (1.0, 14999.9355), 6, False),
    ("bandpass", 1000.0, (0.5, 499.996674), 8, True),
    ("bandpass", 1000.0, (0.5, 499.997009), 8, False),
    # Narrow bands: turn at widths of 1.30e-4, 4.05e-5, 8.88e-5 and 0.0555 Hz, where the
    # arithmetic at the edges, as at the centre, is that of poles crowding the circle and must be
    # held ten times closer.
    ("bandpass", 1000.0, (0.02, 0.0201361123), 2, True),
    ("bandpass", 1000.0, (0.02, 0.0201231502), 2, False),
    ("bandpass", 250.0, (0.01, 0.010042496), 4, True),
    ("bandpass", 250.0, (0.01, 0.0100384494), 4, False),
    ("bandpass", 1000.0, (0.17, 0.170093194), 6, True),
    ("bandpass", 1000.0, (0.17, 0.170084327), 6, False),
    ("bandpass", 30000.0, (0.5, 0.558268905), 8, True),
    ("bandpass", 30000.0, (0.5, 0.552719533), 8, False),
]

# Designs that a looser or a wrong bound would judge the other way, each a few per cent from where
# that bound would turn.
BOUND_ROWS = [
    # Refused by the edges alone: the centre and both sides of each cutoff hold, but the
    # arithmetic at an edge cannot be held within 1e-5 of the ideal output (a narrow band, and a
    # band whose low edge crowds 0 Hz).
    ("bandpass", 250.0, (0.005, 0.0050105606), 2, False),
    ("bandpass", 1000.0, (0.0014794947, 40.0), 8, False),
    # Accepted only because a steady sine's rounding is counted on the magnitudes of the step's
    # results on the sine, whose partial sums cancel near the zeros at 0 Hz; on the per-unit sums
    # of the coefficients it is refused.
    ("bandpass", 1000.0, (0.0030642501, 40.0), 8, True),
    # Accepted only on the energy moments' bound of the paths.
    ("lowpass", 250.0, (0.00012776513,), 2, True),
    ("bandpass", 1000.0, (0.0034226007, 40.0), 8, True),
]


def row_id(row):
    kind, sample_rate, edges, order, _ = row
    return f"{kind}-{sample_rate:g}-{'-'.join(str(F32(e)) for e in edges)}-order{order}"


@pytest.mark.parametrize("row", BOUNDARY_ROWS + BOUND_ROWS, ids=row_id)
def test_designs_are_accepted_or_refused(row):
    kind, sample_rate, edges, order, expected = row
    assert accepted(kind, sample_rate, edges, order) is expected
