import math

import numpy as np
import pytest
from conftest import run_on_small_stack
from scipy import signal

import vantelis as vtl

F32 = np.float32
CHANNELS = [1, 4, 8, 16, 32, 64]


def coefficient(sample_rate, time):
    """1 - exp(-2π / (fs·t)) worked in float32, or 1 for t <= 0."""
    fs, t = F32(sample_rate), F32(time)
    if t <= 0:
        return F32(1.0)
    return F32(1.0) - np.exp(F32(-6.2831855) / (fs * t))


def measured_coefficient(sample_rate, time):
    """The coefficient a follower really uses: from zero, a unit sample moves it by exactly that."""
    return vtl.EnvelopeFollower.symmetric(1, sample_rate, time).process(np.ones(1, F32))[0]


def envelope_reference(block, attack, release, squared=False):
    """The attack/release rule in float32, one sample at a time."""
    env = np.zeros(block.shape[1], F32)
    out = []
    for x in block:
        r = x * x if squared else np.abs(x)
        coef = np.where(r > env, attack, release).astype(F32)
        env = env + coef * (r - env)
        out.append(env)
    return np.array(out, F32)


def one(v):
    return np.array([v], F32)


@pytest.mark.parametrize("sample_rate, time", [(250.0, 0.01), (250.0, 0.1), (1000.0, 0.05), (30000.0, 2.0),
                                               (0.5, 1e-3), (250.0, 0.0), (250.0, -1.0)])
def test_coefficients_follow_the_formula(sample_rate, time):
    # The exponential may differ from NumPy's in the last place (at most 2^-24 below 1).
    assert measured_coefficient(sample_rate, time) == pytest.approx(coefficient(sample_rate, time), rel=0, abs=6e-8)


@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("rectification", ["absolute", "squared"])
def test_block_follows_the_attack_release_rule(rng, channels, rectification):
    x = (rng.standard_normal((400, channels)) * np.sin(np.linspace(0, 6, 400))[:, None]).astype(F32)
    follower = vtl.EnvelopeFollower(channels, 500.0, 0.004, 0.08, rectification)
    attack, release = measured_coefficient(500.0, 0.004), measured_coefficient(500.0, 0.08)
    expected = envelope_reference(x, attack, release, rectification == "squared")
    out = follower.process_block(x[:150])
    assert out.dtype == F32 and out.shape == (150, channels) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, expected[:150])
    for k in range(150, 200):                    # process continues where the block stopped
        np.testing.assert_array_equal(follower.process(x[k]), expected[k])
    np.testing.assert_array_equal(follower.process_block(np.asfortranarray(x[200:])), expected[200:])
    np.testing.assert_array_equal(follower.current(), expected[-1])


def test_symmetric_envelope_is_a_one_pole_lowpass(rng):
    x = rng.standard_normal((2000, 4)).astype(F32)
    follower = vtl.EnvelopeFollower.symmetric(4, 250.0, 0.05)
    c = float(measured_coefficient(250.0, 0.05))
    expected = signal.lfilter([c], [1, c - 1], np.abs(x.astype(np.float64)), axis=0)
    np.testing.assert_allclose(follower.process_block(x), expected, rtol=1e-4, atol=1e-6)


def test_worked_values():
    follower = vtl.EnvelopeFollower(1, 250.0, 0.01, 0.1)
    got = [follower.process(one(v))[0] for v in (1.0, 0.0, 0.0, 0.5)]
    np.testing.assert_allclose(got, [0.919, 0.715, 0.556, 0.543], atol=6e-4)
    squared = vtl.EnvelopeFollower(1, 250.0, 0.01, 0.1, "squared")
    np.testing.assert_allclose([squared.process(one(v))[0] for v in (-2.0, 0.0)], [3.676, 2.859], atol=6e-4)
    # Times of zero or below pass the rectified value through.
    for t in (0.0, -1.0):
        through = vtl.EnvelopeFollower(1, 250.0, t, t)
        assert [through.process(one(v))[0] for v in (3.0, -1.0)] == [3.0, 1.0]
    # A sample equal to the envelope leaves it where it is.
    assert through.process(one(1.0))[0] == 1.0


def test_state_current_and_reset():
    follower = vtl.EnvelopeFollower(4, 250.0, 0.01, 0.1)
    np.testing.assert_array_equal(follower.current(), np.zeros(4, F32))
    first = follower.process(np.array([1, -2, 3, 0], F32))
    np.testing.assert_array_equal(follower.current(), first)
    np.testing.assert_array_equal(follower.current(), first)
    follower.reset()
    np.testing.assert_array_equal(follower.current(), np.zeros(4, F32))
    np.testing.assert_array_equal(follower.process(np.array([1, -2, 3, 0], F32)), first)
    # An empty block returns no rows of the right width and changes nothing.
    empty = follower.process_block(np.zeros((0, 4), F32))
    assert empty.shape == (0, 4) and empty.dtype == F32
    np.testing.assert_array_equal(follower.current(), first)


def test_nan_sample_and_nan_time():
    follower = vtl.EnvelopeFollower(4, 250.0, 0.01, 0.1)
    follower.process(np.array([math.nan, 1, 1, 1], F32))
    env = follower.process(np.ones(4, F32))
    assert math.isnan(env[0]) and np.isfinite(env[1:]).all()
    follower.reset()
    assert follower.process(np.ones(4, F32))[0] == measured_coefficient(250.0, 0.01)
    assert math.isnan(vtl.EnvelopeFollower(1, 250.0, math.nan, 0.1).process(one(1.0))[0])


def test_getters_and_repr():
    follower = vtl.EnvelopeFollower(8, 250.0, 0.01, 0.1)
    assert (follower.channels, follower.sample_rate, follower.rectification) == (8, 250.0, "absolute")
    assert (follower.attack_time, follower.release_time) == (0.009999999776482582, 0.10000000149011612)
    assert repr(follower) == ("EnvelopeFollower(channels=8, sample_rate=250, attack=0.01, release=0.1, "
                              "rectification='absolute')")
    sym = vtl.EnvelopeFollower.symmetric(channels=1, sample_rate=250.0, smoothing_time=0.01, rectification="squared")
    assert type(sym) is vtl.EnvelopeFollower
    assert sym.attack_time == sym.release_time == 0.009999999776482582
    assert repr(sym).endswith("attack=0.01, release=0.01, rectification='squared')")
    assert repr(vtl.EnvelopeFollower(1, 1e3, 1e39, math.nan)).endswith("attack=inf, release=NaN, rectification='absolute')")


@pytest.mark.parametrize("args, error, message", [
    ((3, 250.0, 0.01, 0.1, "peak"), ValueError, "^rectification must be 'absolute' or 'squared'$"),
    ((8, 250.0, 0.01, 0.1, "Absolute"), ValueError, "^rectification must be 'absolute' or 'squared'$"),
    ((8, 250.0, 0.01, 0.1, "squared "), ValueError, "^rectification must be 'absolute' or 'squared'$"),
    ((3, 250.0, 0.01, 0.1), ValueError, "^channels must be 1, 4, 8, 16, 32, or 64, got 3$"),
    ((3, -1.0, 0.01, 0.1), ValueError, "^channels must be 1, 4, 8, 16, 32, or 64, got 3$"),
    ((8, 0.0, 0.01, 0.1), ValueError, "^sample_rate must be positive$"),
    ((8, -250.0, 0.01, 0.1), ValueError, "^sample_rate must be positive$"),
    ((8, math.nan, 0.01, 0.1), ValueError, "^sample_rate must be positive$"),
    ((8, math.inf, 0.01, 0.1), ValueError, "^sample_rate must be finite$"),
    ((8, 1e39, 0.01, 0.1), ValueError, "^sample_rate must be finite$"),
    ((8, 250.0, 0.01, 0.1, None), TypeError, "argument 'rectification'"),
    ((-1, 250.0, 0.01, 0.1), OverflowError, None),
])
def test_construction_errors(args, error, message):
    with pytest.raises(error, match=message):
        vtl.EnvelopeFollower(*args)
    with pytest.raises(error, match=message):
        vtl.EnvelopeFollower.symmetric(*args[:3], *args[4:])


def test_argument_errors_leave_the_envelope_alone():
    follower = vtl.EnvelopeFollower(8, 250.0, 0.01, 0.1)
    before = follower.process(np.ones(8, F32))
    with pytest.raises(ValueError, match="^Block has 4 channels, expected 8$"):
        follower.process_block(np.zeros((10, 8), F32)[:, ::2])     # also not contiguous
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        follower.process_block(np.zeros((20, 8), F32)[::2])
    with pytest.raises(TypeError, match="argument 'block'"):
        follower.process_block(np.zeros(8, F32))
    with pytest.raises(TypeError, match="argument 'block'"):
        follower.process_block(np.zeros((2, 8)))
    with pytest.raises(ValueError, match="^Sample has 7 elements, expected 8$"):
        follower.process(np.zeros(7, F32))
    with pytest.raises(TypeError, match="argument 'sample'"):
        follower.process(np.zeros(8))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        follower.process(np.zeros(16, F32)[::2])
    np.testing.assert_array_equal(follower.current(), before)


def test_largest_configuration_on_a_small_stack():
    def run():
        follower = vtl.EnvelopeFollower(64, 1000.0, 0.01, 0.2, "squared")
        x = np.random.default_rng(0).standard_normal((300, 64)).astype(F32)
        follower.process_block(np.asfortranarray(x))
        follower.process(x[0])
        result = follower.current(), repr(follower)
        follower.reset()
        return vtl.EnvelopeFollower.symmetric(64, 1000.0, 0.01).process_block(x).shape

    assert run_on_small_stack(run) == (300, 64)
