import math

import numpy as np
import pytest
from conftest import run_on_small_stack

import vantelis as vtl

F32 = np.float32
CHANNELS = [1, 4, 8, 16, 32, 64]
WINDOWS = [16, 32, 64, 128]


def running_sums(samples, window):
    """The running float32 sum of squares after each sample: subtract the leaving square once the
    window is full, then add the arriving one, every operation rounded to float32."""
    buffer = np.zeros((window, samples.shape[1]), F32)
    total = np.zeros(samples.shape[1], F32)
    out = []
    for k, x in enumerate(samples):
        base = total - buffer[k % window] * buffer[k % window] if k >= window else total
        total = x * x + base
        buffer[k % window] = x
        out.append(total)
    return np.array(out)


def feed(tracker, samples):
    for s in samples:
        tracker.process(np.ascontiguousarray(s, dtype=F32))


@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("window", WINDOWS)
def test_power_and_rms_follow_the_running_sum(rng, channels, window):
    samples = (rng.standard_normal((3 * window + 5, channels)) * rng.uniform(0.1, 10, channels)).astype(F32)
    sums = running_sums(samples, window)
    tracker = vtl.WindowedRms(channels, window)
    for k, s in enumerate(samples):
        tracker.process(s)
        if k + 1 < window:
            assert tracker.power() is None and tracker.rms() is None and not tracker.is_ready
            continue
        power = tracker.power()
        assert power.dtype == F32 and power.shape == (channels,)
        np.testing.assert_array_equal(power, sums[k] / F32(window))
        np.testing.assert_array_equal(tracker.rms(), np.sqrt(sums[k] / F32(window)))
    # Against the plain mean of the last window's squares, in float64.
    exact = np.mean(samples[-window:].astype(np.float64) ** 2, axis=0)
    np.testing.assert_allclose(tracker.power(), exact, rtol=1e-4)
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


def test_rounding_residue_never_gives_a_negative_power():
    # The small squares were absorbed while the large one was in the sum and are subtracted
    # afterwards: the running sum of a window of zeros ends slightly below zero.
    tracker = vtl.WindowedRms(1, 16)
    feed(tracker, np.concatenate([[1000.0], np.full(15, 0.001), np.zeros(16)])[:, None])
    residue = running_sums(np.concatenate([[1000.0], np.full(15, 0.001), np.zeros(16)])[:, None].astype(F32), 16)
    assert residue[-1, 0] < 0
    assert tracker.power()[0] == 0.0 and tracker.rms()[0] == 0.0


@pytest.mark.parametrize("bad", [math.inf, -math.inf, math.nan, 3e19])   # 3e19 squared overflows
def test_a_non_finite_square_spoils_the_sum_only_while_it_is_in_the_window(rng, bad):
    samples = rng.standard_normal((40, 4)).astype(F32)
    tracker = vtl.WindowedRms(4, 16)
    feed(tracker, samples[:20])
    tracker.process(np.array([samples[20, 0], bad, samples[20, 2], samples[20, 3]], F32))
    for k in range(21, 37):   # checked after the call that brought it in and the next 15
        spoiled = tracker.power()[1]
        assert spoiled == math.inf if not math.isnan(bad) else math.isnan(spoiled)
        tracker.process(samples[k])
    # The 16th sample after it overwrote it: the sum is rebuilt from the window's values.
    power = tracker.power()
    np.testing.assert_allclose(power, np.mean(samples[21:37].astype(np.float64) ** 2, axis=0), rtol=1e-5)
    assert np.isfinite(power).all() and np.isfinite(tracker.rms()).all()
    # Other channels were never touched: they still follow the incremental sum exactly.
    clean = running_sums(samples[:37], 16)[-1] / F32(16)
    np.testing.assert_array_equal(power[[0, 2, 3]], clean[[0, 2, 3]])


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
