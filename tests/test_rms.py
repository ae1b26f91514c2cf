import numpy as np
import pytest
from conftest import run_on_small_stack, run_python

import vantelis as vtl

F32 = np.float32
CHANNELS = [1, 4, 8, 16, 32, 64]
WINDOWS = [16, 32, 64, 128]


# What power() may differ by from the window's exact mean square: one float32 rounding, and a
# margin for the float64 running sum (kept within 2^-32 of the exact sum).
ROUNDING = 2.0**-24 + 2.0**-31


def exact_power(samples, window):
    """The mean square of every full window, each summed afresh in float64 (exact squares)."""
    squares = samples.astype(np.float64) ** 2
    return np.lib.stride_tricks.sliding_window_view(squares, window, axis=0).mean(axis=-1)


def tracked(tracker, samples):
    """power() and rms() after every sample that leaves the window full."""
    powers, rmss = [], []
    for s in samples:
        tracker.process(np.ascontiguousarray(s, dtype=F32))
        if tracker.is_ready:
            powers.append(tracker.power())
            rmss.append(tracker.rms())
    return np.array(powers), np.array(rmss)


def feed(tracker, samples):
    for s in samples:
        tracker.process(np.ascontiguousarray(s, dtype=F32))


def assert_exact_window(tracker, samples, window):
    power, rms = tracked(tracker, samples)
    exact = exact_power(samples, window)
    with np.errstate(over="ignore"):
        beyond_float32 = np.isinf(exact.astype(F32))
    np.testing.assert_allclose(power, np.where(beyond_float32, np.inf, exact), rtol=ROUNDING, atol=0)
    np.testing.assert_allclose(rms, np.sqrt(exact), rtol=ROUNDING, atol=0)


@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("window", WINDOWS)
def test_power_and_rms_are_the_window_mean_square(rng, channels, window):
    samples = (rng.standard_normal((3 * window + 5, channels)) * rng.uniform(0.1, 10, channels)).astype(F32)
    tracker = vtl.WindowedRms(channels, window)
    for s in samples[:window - 1]:
        tracker.process(s)
        assert tracker.power() is None and tracker.rms() is None and not tracker.is_ready
    tracker.reset()
    power, rms = tracked(tracker, samples)
    assert power.dtype == F32 and rms.dtype == F32 and power.shape == (2 * window + 6, channels)
    assert_exact_window(vtl.WindowedRms(channels, window), samples, window)
    assert tracker.count == window and tracker.is_ready


def test_worked_values():
    tracker = vtl.WindowedRms(1, 16)
    feed(tracker, np.arange(1, 16)[:, None])
    assert tracker.rms() is None and tracker.count == 15
    tracker.process(np.array([16], F32))
    assert tracker.power()[0] == 93.5 and tracker.rms()[0] == np.sqrt(F32(93.5))
    tracker.process(np.array([17], F32))
    assert tracker.power()[0] == 111.5
    tracker = vtl.WindowedRms(1, 16)
    feed(tracker, np.ones((16, 1)))
    assert (tracker.power()[0], tracker.rms()[0]) == (1.0, 1.0)
    tracker.process(np.array([2.0], F32))
    assert tracker.power()[0] == 1.1875


def test_count_stops_at_window_and_reset_forgets():
    tracker = vtl.WindowedRms(4, 64)
    feed(tracker, np.full((1000, 4), 3.0))
    assert tracker.count == 64
    tracker.reset()
    assert (tracker.count, tracker.is_ready, tracker.rms(), tracker.power()) == (0, False, None, None)
    feed(tracker, np.full((64, 4), 0.5))
    np.testing.assert_array_equal(tracker.power(), np.full(4, 0.25, F32))


def _artifact_in_noise():
    samples = (np.random.default_rng(5).standard_normal(4100) * 10).astype(F32)
    samples[50] = 1e5
    return samples


def _log_uniform(low, high):
    rng = np.random.default_rng(6)
    return (rng.choice([-1.0, 1.0], 3000) * 10.0 ** rng.uniform(low, high, 3000)).astype(F32)


# Streams in which large squares leave the window: once they have left, the power is the mean
# square of what is in it, whatever came before (each checked after every sample).
@pytest.mark.parametrize("window, samples", [
    (16, np.r_[np.full(16, 1.5e19), np.ones(16)]),            # squares 4e38 times the ones'
    (16, np.r_[[1000.0], np.full(15, 0.001), np.zeros(16)]),  # a window of zeros reads 0, not below
    (16, _artifact_in_noise()),                               # 1e5 in sigma 10, 4000 samples on
    (16, np.full(20, 1.5e19)),                                # mean square 2.25e38: fits in float32
    (16, np.r_[np.ones(8), [3e19], np.ones(20)]),             # square beyond float32, mean not
    (16, np.full(20, 3e19)),                                  # mean square beyond float32: inf
    (32, 10.0 ** -np.arange(-19, 17, 0.5)),                   # each square 10 times the next
    (16, _log_uniform(-15, 19)),                              # magnitudes over the float32 range
    (128, _log_uniform(-15, 19)),
])
def test_large_values_are_forgotten_once_they_have_left(window, samples):
    samples = np.asarray(samples, F32)[:, None]
    assert_exact_window(vtl.WindowedRms(1, window), samples, window)


def test_overflowing_and_emptied_windows_read_exact_values():
    tracker = vtl.WindowedRms(1, 16)
    feed(tracker, np.full((16, 1), 3e19))
    assert tracker.power()[0] == np.inf and tracker.rms()[0] == F32(3e19)
    feed(tracker, np.r_[[1000.0], np.full(15, 0.001), np.zeros(16)][:, None])
    assert tracker.power()[0] == 0.0 and tracker.rms()[0] == 0.0


@pytest.mark.parametrize("window", [16, 128])
def test_non_finite_values_spoil_their_channel_only_while_in_the_window(rng, window):
    # Channel 1 gets an infinity, then a NaN half a window later, then an infinity (of the other
    # sign) that outlasts the NaN: NaN while a NaN is in the window, else inf while an infinity
    # is, else the exact mean square again. The other channels never notice.
    samples = rng.standard_normal((4 * window, 4)).astype(F32)
    half = window // 2
    for at, bad in ((window, np.inf), (window + half, np.nan), (2 * window + 1, -np.inf)):
        samples[at, 1] = bad
    tracker = vtl.WindowedRms(4, window)
    power, rms = tracked(tracker, samples)
    last = np.arange(window - 1, len(samples))      # the sample that completed each window
    nan_in = (last >= window + half) & (last < 2 * window + half)
    inf_in = ~nan_in & (last >= window) & (last < 3 * window + 1)
    assert np.isnan(power[nan_in, 1]).all() and np.isnan(rms[nan_in, 1]).all()
    assert (power[inf_in, 1] == np.inf).all() and (rms[inf_in, 1] == np.inf).all()
    clean = ~nan_in & ~inf_in
    exact = exact_power(samples, window)
    np.testing.assert_allclose(power[clean], exact[clean], rtol=ROUNDING, atol=0)
    np.testing.assert_allclose(power[:, [0, 2, 3]], exact[:, [0, 2, 3]], rtol=ROUNDING, atol=0)
    assert clean[-1] and np.isfinite(rms[-1]).all()


_BOTH_BUILDS = """
import hashlib, numpy as np, vantelis as vtl
rng = np.random.default_rng(8)
digest = hashlib.sha256()
for channels, window in ((8, 16), (32, 64), (64, 16), (64, 128)):
    samples = (rng.choice([-1.0, 1.0], (700, channels)) * 10.0 ** rng.uniform(-15, 19, (700, channels)))
    samples = samples.astype(np.float32)
    samples[rng.random(samples.shape) < 0.002] = np.inf
    samples[rng.random(samples.shape) < 0.002] = np.nan
    tracker = vtl.WindowedRms(channels, window)
    for s in samples:
        tracker.process(s)
        if tracker.is_ready:
            digest.update(tracker.power().tobytes() + tracker.rms().tobytes())
print(vtl._simd, digest.hexdigest())
"""


def test_both_builds_give_the_same_bits_through_rebuilds():
    # The AVX2 build takes its own form of the step from 32 channels; rebuilds and spoilt sums
    # must come out the same in it.
    runs = []
    for simd in ("auto", "baseline"):
        done = run_python(["-c", _BOTH_BUILDS], simd)
        assert done.returncode == 0, done.stderr
        runs.append(done.stdout.split())
    assert runs[1][0] == "baseline"
    assert runs[0][1] == runs[1][1]


def test_construction_getters_repr_and_errors():
    tracker = vtl.WindowedRms(channels=8, window_size=64)
    assert (tracker.channels, tracker.window_size, tracker.count) == (8, 64, 0)
    assert repr(tracker) == "WindowedRms(channels=8, window_size=64, is_ready=false)"
    full = vtl.WindowedRms(4, 32)
    feed(full, np.ones((32, 4)))
    assert repr(full) == "WindowedRms(channels=4, window_size=32, is_ready=true)"
    for pair in ((2, 64), (8, 100), (0, 0)):
        msg = (f"^Unsupported channels/window_size: \\({pair[0]}, {pair[1]}\\). "
               "Channels: 1, 4, 8, 16, 32, 64. Window sizes: 16, 32, 64, 128.$")
        with pytest.raises(ValueError, match=msg):
            vtl.WindowedRms(*pair)
    for pair in ((-1, 16), (8, -1)):
        with pytest.raises(OverflowError):
            vtl.WindowedRms(*pair)
    with pytest.raises(ValueError, match="^Sample has 7 elements, expected 8$"):
        tracker.process(np.zeros(7, F32))
    with pytest.raises(TypeError, match="argument 'sample'"):
        tracker.process(np.zeros(8))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        tracker.process(np.zeros(30, F32)[::2])        # also of the wrong length
    assert tracker.count == 0


def test_largest_configuration_on_a_small_stack():
    def run():
        tracker = vtl.WindowedRms(64, 128)
        feed(tracker, np.random.default_rng(0).standard_normal((200, 64)))
        tracker.process(np.full(64, np.inf, F32))
        result = tracker.rms(), tracker.power(), tracker.count, tracker.is_ready, repr(tracker)
        tracker.reset()
        return result

    assert run_on_small_stack(run)[2] == 128
