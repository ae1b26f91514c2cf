"""Every sample rate is a positive, finite number, wherever a rate is taken.

NaN and infinite rates (and 1e39, which is infinite once rounded to float32) used to give all-zero
or NaN filters, a DC blocker that stopped blocking, and inf/NaN frequency axes, silently. Each
class or function that takes a rate has one row here.
"""
import numpy as np
import pytest

import vantelis as vtl

POSITIVE = "sample_rate must be positive"
FINITE = "sample_rate must be finite"
NYQUIST = "max_freq must not exceed Nyquist frequency"  # Cwt checks the band against the rate first

_SIGNAL = np.random.default_rng(5).standard_normal(512).astype(np.float32)

# (name, call with the rate, message for NaN and -inf, message for inf and 1e39)
TAKERS = [
    ("IirFilter.butterworth_lowpass", lambda r: vtl.IirFilter.butterworth_lowpass(r, 40.0), POSITIVE, FINITE),
    ("IirFilter.butterworth_highpass", lambda r: vtl.IirFilter.butterworth_highpass(r, 40.0), POSITIVE, FINITE),
    ("IirFilter.butterworth_bandpass", lambda r: vtl.IirFilter.butterworth_bandpass(r, 8.0, 30.0), POSITIVE, FINITE),
    ("NotchFilter.powerline_60hz", lambda r: vtl.NotchFilter.powerline_60hz(r, 8), POSITIVE, FINITE),
    ("NotchFilter.powerline_50hz", lambda r: vtl.NotchFilter.powerline_50hz(r, 8), POSITIVE, FINITE),
    ("NotchFilter.custom", lambda r: vtl.NotchFilter.custom(r, 8, [50.0]), POSITIVE, FINITE),
    ("AcCoupler", lambda r: vtl.AcCoupler(r, 1.0), POSITIVE, FINITE),
    ("MultiBandPower", lambda r: vtl.MultiBandPower(256, 8, r), POSITIVE, FINITE),
    ("Cwt", lambda r: vtl.Cwt(256, 8, r, 8.0, 30.0), NYQUIST, FINITE),
    ("WelchPsd.estimate", lambda r: vtl.WelchPsd(256).estimate(_SIGNAL, r), POSITIVE, FINITE),
    ("spectral_coherence", lambda r: vtl.spectral_coherence(_SIGNAL, _SIGNAL, 256, r), POSITIVE, FINITE),
    ("HilbertTransform.instantaneous_frequency",
     lambda r: vtl.HilbertTransform(512).instantaneous_frequency(_SIGNAL, r), POSITIVE, FINITE),
]


@pytest.mark.parametrize("rate", [float("nan"), float("inf"), float("-inf"), 1e39], ids=["nan", "inf", "-inf", "1e39"])
@pytest.mark.parametrize("name, call, not_positive, not_finite", TAKERS, ids=[t[0] for t in TAKERS])
def test_non_finite_rates_are_refused(name, call, not_positive, not_finite, rate):
    with pytest.raises(ValueError) as info:
        call(rate)
    assert str(info.value) == (not_positive if np.isnan(rate) or rate < 0 else not_finite)


@pytest.mark.parametrize("name, call", [(t[0], t[1]) for t in TAKERS], ids=[t[0] for t in TAKERS])
def test_an_ordinary_rate_is_accepted(name, call):
    call(250.0)
