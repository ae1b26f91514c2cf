import math
import re

import numpy as np
import pytest
from conftest import run_on_small_stack

import vantelis as vtl

F32 = np.float32


# ---- independent transcriptions of the rules, one sample at a time in float32 ----------------

def refractory_events(blocks, thresholds_of, refractory, channels):
    """Events per block of the refractory rule; thresholds_of(row) gives the row's thresholds."""
    counters = [0] * channels
    out = []
    for block in blocks:
        events = []
        for i, row in enumerate(block):
            t = thresholds_of(row)
            if t is None:
                continue
            for c in range(channels):
                if counters[c] > 0:
                    counters[c] -= 1
                elif abs(row[c]) > t[c]:
                    counters[c] = refractory
                    events.append((i, c, float(row[c])))
        out.append(events)
    return out


def threshold_reference(blocks, threshold, refractory, channels):
    t = [F32(threshold)] * channels
    return refractory_events(blocks, lambda row: t, refractory, channels)


class AdaptiveReference:
    """Welford in float64 per channel over its own finite values, thresholds float32(std) *
    float32(multiplier); a channel is tested from its min_samples-th finite value on."""

    def __init__(self, channels, multiplier, min_samples):
        self.n, self.mean, self.m2 = np.zeros(channels), np.zeros(channels), np.zeros(channels)
        self.multiplier, self.min_samples = F32(multiplier), min_samples

    def thresholds(self):
        with np.errstate(divide="ignore", invalid="ignore"):
            std = np.where(self.n >= 2, np.sqrt(self.m2 / (self.n - 1)), 0.0)
        return std.astype(F32) * self.multiplier

    def __call__(self, row):
        for c, v in enumerate(row):
            if np.isfinite(v):
                x = float(v)
                self.n[c] += 1
                delta = x - self.mean[c]
                self.mean[c] += delta / self.n[c]
                self.m2[c] += delta * (x - self.mean[c])
        calibrated = self.n >= self.min_samples
        if not calibrated.any():
            return None
        return np.where(calibrated, self.thresholds(), F32(np.inf))


def crossing_reference(blocks, threshold, channels):
    t = F32(threshold)

    def sign(v):
        return np.where(np.abs(v) <= t, 0, np.where(v > 0, 1, -1))

    previous = None
    out = []
    for block in blocks:
        flags = np.zeros(block.shape, bool)
        for i, row in enumerate(block):
            if previous is not None:
                p, q = sign(previous), sign(row)
                flags[i] = (p != 0) & (q != 0) & (p != q)
            previous = row
        out.append(flags)
    return out


def spiky(rng, samples, channels, rate=0.01, scale=6.0):
    x = rng.standard_normal((samples, channels))
    mask = rng.random((samples, channels)) < rate
    x[mask] *= scale
    return x.astype(F32)


def cut(x, rng, pieces=5):
    edges = np.sort(rng.choice(np.arange(1, len(x)), pieces - 1, replace=False))
    return np.split(x, edges)


# ---- ThresholdDetector -----------------------------------------------------------------------

@pytest.mark.parametrize("channels", [1, 3, 8, 64, 100])
@pytest.mark.parametrize("refractory", [0, 7])
def test_threshold_matches_rule_across_block_cuts(rng, channels, refractory):
    x = spiky(rng, 600, channels)
    blocks = cut(x, rng)
    expected = threshold_reference(blocks, 2.5, refractory, channels)
    det = vtl.ThresholdDetector(channels, 2.5, refractory)
    assert [det.process(b) for b in blocks] == expected
    # The same stream read through strided views gives the same events.
    det = vtl.ThresholdDetector(channels, 2.5, refractory)
    assert [det.process(np.asfortranarray(b)) for b in blocks] == expected
    wide = np.repeat(x, 2, axis=1)[:, ::2]
    assert vtl.ThresholdDetector(channels, 2.5, refractory).process(wide) == \
        threshold_reference([x], 2.5, refractory, channels)[0]


@pytest.mark.parametrize("threshold, column, expected", [
    (1.0, [1.0, 1.0000001, -1.5], [(1, 0, 1.0000001192092896), (2, 0, -1.5)]),   # equality is inside
    (1.0, [math.nan, 2.0, math.inf], [(1, 0, 2.0), (2, 0, math.inf)]),           # NaN never fires
    (-1.0, [0.0, -0.0, math.nan], [(0, 0, 0.0), (1, 0, -0.0)]),                   # no band at all
    (math.nan, [5.0, -5.0], []),
])
def test_threshold_comparison_cases(threshold, column, expected):
    det = vtl.ThresholdDetector(1, threshold, 0)
    assert det.process(np.array(column, F32)[:, None]) == expected


def test_threshold_refractory_spacing_and_counting_through_nan():
    # A constant supra-threshold input fires at 0, R+1, 2(R+1), ... whatever the cuts.
    det = vtl.ThresholdDetector(2, 0.5, 3)
    rows = [i for b in (6, 1, 5) for i, _, _ in det.process(np.ones((b, 2), F32))[::2]]
    assert rows == [0, 4, 1]   # stream rows 0, 4, 8 relative to blocks starting at rows 0, 6 and 7
    # A NaN inside the refractory period still counts it down.
    det = vtl.ThresholdDetector(1, 0.5, 2)
    col = np.array([1, math.nan, math.nan, 1], F32)[:, None]
    assert [e[0] for e in det.process(col)] == [0, 3]


def test_threshold_orders_events_and_reset_rearms():
    det = vtl.ThresholdDetector(4, 1.0, 100)
    block = np.zeros((3, 4), F32)
    block[0, [3, 1]] = 2.0
    block[1, 0] = -3.0
    assert det.process(block) == [(0, 1, 2.0), (0, 3, 2.0), (1, 0, -3.0)]
    assert det.process(block) == []       # channels 0, 1 and 3 are still refractory
    det.reset()
    assert det.process(block[:1]) == [(0, 1, 2.0), (0, 3, 2.0)]


def test_threshold_construction_errors_and_reprs():
    det = vtl.ThresholdDetector(channels=3, threshold=0.1, refractory=5)
    assert (det.channels, det.threshold, det.refractory) == (3, 0.10000000149011612, 5)
    assert repr(det) == "ThresholdDetector(channels=3, threshold=0.1, refractory=5)"
    assert repr(vtl.ThresholdDetector(8, 3.0, 100)) == "ThresholdDetector(channels=8, threshold=3, refractory=100)"
    assert repr(vtl.ThresholdDetector(1, 1e39, 0)) == "ThresholdDetector(channels=1, threshold=inf, refractory=0)"
    assert repr(vtl.ThresholdDetector(1, -math.inf, 0)).endswith("threshold=-inf, refractory=0)")
    assert repr(vtl.ThresholdDetector(1, math.nan, 0)).endswith("threshold=NaN, refractory=0)")
    with pytest.raises(ValueError, match="^channels must be at least 1$"):
        vtl.ThresholdDetector(0, 1.0, 1)
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            vtl.ThresholdDetector(4, 1.0, bad)
    with pytest.raises(TypeError, match="argument 'threshold'"):
        vtl.ThresholdDetector(4, "1", 1)
    with pytest.raises(MemoryError):
        vtl.ThresholdDetector(2 ** 62, 1.0, 1)


@pytest.mark.parametrize("make", [
    lambda: vtl.ThresholdDetector(8, 1.0, 1),
    lambda: vtl.AdaptiveThresholdDetector(8, 4.0, 1, 10),
    lambda: vtl.ZeroCrossingDetector(8),
], ids=["threshold", "adaptive", "zero-crossing"])
def test_block_argument_errors(make):
    det = make()
    method = det.process if hasattr(det, "process") else det.detect
    msg = "^Channel count mismatch: detector configured for 8 channels, got 4$"
    with pytest.raises(ValueError, match=msg):
        method(np.zeros((10, 4), F32))
    with pytest.raises(ValueError, match=msg):
        method(np.zeros((0, 4), F32))
    with pytest.raises(TypeError, match="argument 'input'"):
        method(np.zeros((10, 8)))
    with pytest.raises(TypeError, match="argument 'input'"):
        method(np.zeros(8, F32))


def crossing_events(det, block):
    return [(int(i), int(c)) for i, c in np.argwhere(det.detect(block))]


BLOCK_CUTS = {  # where a 1100-sample stream is cut; the uneven cuts leave one block empty
    "size 1": list(range(1, 1100)),
    "size 7": list(range(7, 1100, 7)),
    "size 32": list(range(32, 1100, 32)),
    "size 360": [360, 720, 1080],
    "uneven": [3, 3, 4, 250, 251, 700, 1099],
}


@pytest.mark.parametrize("make, events_of", [
    (lambda: vtl.ThresholdDetector(4, 2.5, 7), lambda det, b: det.process(b)),
    (lambda: vtl.AdaptiveThresholdDetector(4, 3.0, 7, 50), lambda det, b: det.process(b)),
    (lambda: vtl.ZeroCrossingDetector(4, 0.3), crossing_events),
], ids=["threshold", "adaptive", "zero-crossing"])
@pytest.mark.parametrize("edges", BLOCK_CUTS.values(), ids=BLOCK_CUTS.keys())
def test_block_indices_plus_offsets_are_the_one_call_indices(rng, make, events_of, edges):
    x = spiky(rng, 1100, 4)
    whole = events_of(make(), x)
    det = make()
    shifted, offset = [], 0
    for block in np.split(x, edges):
        shifted += [(i + offset, *rest) for i, *rest in events_of(det, block)]
        offset += len(block)
    assert shifted == whole
    assert any(e[0] >= 360 for e in whole)   # events well past the first blocks, where offsets matter


# ---- AdaptiveThresholdDetector ---------------------------------------------------------------

@pytest.mark.parametrize("channels", [1, 4, 16, 64])
def test_adaptive_matches_welford_rule(rng, channels):
    x = spiky(rng, 900, channels, scale=8.0)
    x[:, 0] *= 3.0                      # channels of different scales get their own thresholds
    x[400, -1] = math.nan               # left out of its channel's statistics, never fires
    x[rng.random(x.shape) < 0.02] = math.nan
    x[rng.random(x.shape) < 0.005] = math.inf
    blocks = cut(x, rng)
    reference = AdaptiveReference(channels, 4.0, 50)
    expected = refractory_events(blocks, reference, 10, channels)
    det = vtl.AdaptiveThresholdDetector(channels, 4.0, 10, 50)
    assert [det.process(b) for b in blocks] == expected
    assert sum(map(len, expected)) > 0
    np.testing.assert_array_equal(det.thresholds, reference.thresholds())
    assert det.thresholds.dtype == F32 and det.thresholds.shape == (channels,)
    # Each channel's threshold is multiplier x the standard deviation (ddof=1) of its own finite values.
    own = [np.std(col[np.isfinite(col)].astype(np.float64), ddof=1) for col in x.T]
    np.testing.assert_allclose(det.thresholds, 4.0 * np.array(own), rtol=1e-6)


def test_adaptive_calibration_period():
    base = np.random.default_rng(3).standard_normal((1000, 1)).astype(F32)
    for row in range(499):
        x = base.copy()
        x[row] = 1e6
        assert vtl.AdaptiveThresholdDetector(1, 4.0, 10, 500).process(x[:499]) == []
    x = base.copy()
    x[499] = 1e6
    assert vtl.AdaptiveThresholdDetector(1, 4.0, 10, 500).process(x)[0] == (499, 0, 1e6)


# sigma has ddof=1 and the sample is learnt before it is tested: after 20 samples of mean 0, one at
# 4.5 of their sigma is 3.25 sigma once learnt (3.33 with ddof=0, 4.5 if tested first).
@pytest.mark.parametrize("multiplier, fires", [(4.0, False), (3.3, False), (3.26, False), (3.25, True), (3.2, True)])
def test_adaptive_learns_each_sample_before_testing_it(multiplier, fires):
    learnt = np.array([1.0, -1.0] * 10)
    spike = 4.5 * np.std(learnt, ddof=1)
    ratio = spike / np.std(np.append(learnt, spike), ddof=1)
    assert ratio == pytest.approx(3.2524, abs=1e-4)
    det = vtl.AdaptiveThresholdDetector(1, multiplier, 0, 21)
    events = det.process(np.append(learnt, spike).astype(F32)[:, None])
    assert events == ([(20, 0, float(F32(spike)))] if fires else [])


def test_adaptive_without_calibration_and_on_constant_signal():
    det = vtl.AdaptiveThresholdDetector(4, 4.0, 2, 0)
    assert not det.is_calibrating
    assert det.process(np.array([[0.0, 0.5, -1.0, 0.0]], F32)) == [(0, 1, 0.5), (0, 2, -1.0)]
    # σ = 0 on a constant signal: every armed sample fires, R + 1 samples apart.
    det = vtl.AdaptiveThresholdDetector(1, 4.0, 2, 5)
    assert [e[0] for e in det.process(np.full((20, 1), 2.0, F32))] == [4, 7, 10, 13, 16, 19]


def fires_after_zeros(multiplier, zeros, value, min_samples=0):
    column = np.zeros((zeros + 1, 1), F32)
    column[-1] = value
    events = vtl.AdaptiveThresholdDetector(1, multiplier, 0, min_samples).process(column)
    assert events in ([], [(zeros, 0, float(F32(value)))])
    return bool(events)


# A value after n >= 1 zeros is learnt first: with mean value / (n + 1), its own ddof=1 deviation
# is |value| / sqrt(n + 1), so it fires only where sqrt(n + 1) exceeds the multiplier. Equality
# is left to rounding, except at multiplier 4 after 15 zeros: there every step is exact for a
# float32 value, which then equals its threshold and does not fire.
@pytest.mark.parametrize("multiplier, zeros", [
    (4.0, 0), (4.0, 1), (4.0, 15), (4.0, 16), (3.0, 7), (3.0, 9), (2.5, 5), (2.5, 6), (10.0, 101),
])
@pytest.mark.parametrize("min_samples", [0, 1])
def test_adaptive_value_after_zeros_sits_at_root_n_plus_one_sigma(multiplier, zeros, min_samples):
    expected = zeros == 0 or math.sqrt(zeros + 1) > multiplier
    for value in (1.0, -3e-20, 7e25):
        assert fires_after_zeros(multiplier, zeros, value, min_samples) == expected, value


def test_adaptive_docstring_figure_for_a_value_after_zeros():
    words = " ".join(vtl.AdaptiveThresholdDetector.__doc__.split())
    found = re.search(r"at multiplier (\d+(?:\.\d+)?) only after (\d+) or more zeros", words)
    assert found, "the docstring gives no figure for a value after zeros"
    multiplier, zeros = float(found[1]), int(found[2])
    assert fires_after_zeros(multiplier, zeros, 2.5)
    assert not fires_after_zeros(multiplier, zeros - 1, 2.5)


def test_adaptive_thresholds_over_the_first_samples():
    det = vtl.AdaptiveThresholdDetector(4, 3.0, 1, 100)
    np.testing.assert_array_equal(det.thresholds, np.zeros(4, F32))
    det.process(np.array([[1, 2, 3, 4]], F32))
    np.testing.assert_array_equal(det.thresholds, np.zeros(4, F32))
    det.process(np.array([[2, 5, -3, 4]], F32))
    pair = np.array([[1, 2, 3, 4], [2, 5, -3, 4]], np.float64)
    np.testing.assert_array_equal(det.thresholds, np.std(pair, axis=0, ddof=1).astype(F32) * F32(3.0))


def test_adaptive_freeze_and_unfreeze():
    rng = np.random.default_rng(5)
    det = vtl.AdaptiveThresholdDetector(4, 4.0, 0, 200)
    det.process(rng.standard_normal((300, 4)).astype(F32))
    frozen = det.thresholds
    det.freeze()
    assert det.is_frozen
    loud = (10 * rng.standard_normal((300, 4))).astype(F32)
    events = det.process(loud)
    # Tested against the frozen thresholds, which stay put.
    expected = [(i, c, float(loud[i, c])) for i in range(300) for c in range(4) if abs(loud[i, c]) > frozen[c]]
    assert events == expected
    np.testing.assert_array_equal(det.thresholds, frozen)
    det.freeze()                                   # a second freeze keeps the first thresholds
    np.testing.assert_array_equal(det.thresholds, frozen)
    det.unfreeze()
    det.process(loud)
    assert np.all(det.thresholds > 2 * frozen)     # adapting to the new amplitude again
    det.freeze()                                   # unfreeze then freeze captures fresh ones
    assert np.all(det.thresholds > 2 * frozen)


def test_adaptive_frozen_during_calibration_stays_silent():
    det = vtl.AdaptiveThresholdDetector(1, 1.0, 0, 10)
    det.process(np.ones((5, 1), F32))
    det.freeze()
    assert det.process(np.full((50, 1), 100.0, F32)) == []
    assert det.is_calibrating and det.is_frozen
    det.unfreeze()
    det.process(np.ones((4, 1), F32))
    assert det.is_calibrating
    det.process(np.ones((1, 1), F32))
    assert not det.is_calibrating


def test_adaptive_non_finite_samples_do_not_silence_a_channel():
    rng = np.random.default_rng(9)
    x = rng.standard_normal((200, 4)).astype(F32)
    det = vtl.AdaptiveThresholdDetector(4, 4.0, 0, 100)
    det.process(x)
    before = det.thresholds
    # A NaN or an infinity stays out of its own channel's statistics: the infinity fires, and the
    # channel keeps detecting; the other channels learn the rows.
    odd = np.array([[math.nan, 1.0, 0, 0], [0.0, math.inf, 0, 0]], F32)
    assert det.process(odd) == [(1, 1, math.inf)]
    reference = AdaptiveReference(4, 4.0, 100)
    for row in np.concatenate([x, odd]):
        reference(row)
    np.testing.assert_array_equal(det.thresholds, reference.thresholds())
    assert not np.array_equal(det.thresholds[2:], before[2:])
    assert det.process(np.array([[100.0, 0, 0, 0]], F32)) == [(0, 0, 100.0)]


def bad_electrode_stream(bad_rows):
    """2000 rows of unit noise on 4 channels, channel 0 NaN at bad_rows, 80 on channel 2 at row 1500."""
    x = np.random.default_rng(47).standard_normal((2000, 4)).astype(F32)
    x[bad_rows, 0] = math.nan
    x[1500, 2] = 80.0
    return x


@pytest.mark.parametrize("bad_rows", [slice(None), slice(None, None, 10)], ids=["dead", "every tenth"])
def test_adaptive_one_bad_channel_leaves_the_others_as_alone(bad_rows):
    x = bad_electrode_stream(bad_rows)
    det = vtl.AdaptiveThresholdDetector(4, 4.0, 10, 100)
    events = det.process(x)
    assert (1500, 2, 80.0) in events and not det.is_calibrating
    # Channels 1-3 learn and fire exactly as beside a finite channel 0; channel 0 as alone on
    # its own finite values.
    clean = x.copy()
    clean[:, 0] = 0.5
    beside = vtl.AdaptiveThresholdDetector(4, 4.0, 10, 100)
    assert [e for e in beside.process(clean) if e[1] > 0] == [e for e in events if e[1] > 0]
    np.testing.assert_array_equal(det.thresholds[1:], beside.thresholds[1:])
    own = x[:, :1][np.isfinite(x[:, :1])][:, None]
    alone = vtl.AdaptiveThresholdDetector(1, 4.0, 10, 100)
    alone.process(own)
    assert det.thresholds[0] == alone.thresholds[0]
    np.testing.assert_allclose(det.thresholds[1:], 4 * np.std(x[:, 1:].astype(np.float64), axis=0, ddof=1),
                               rtol=1e-6)


@pytest.mark.parametrize("late, gone", [(0, 3), (1, 2), (3, 0)])
def test_adaptive_calibration_is_per_channel(late, gone):
    # Multiplier 0 and refractory 0: a channel fires at every non-zero value once it is calibrated,
    # which is from its own 5th finite value on. The late channel has an infinity and two NaNs
    # first, so its 5th finite value is row 7; the gone channel turns NaN at row 5, after its
    # calibration.
    x = np.ones((10, 4), F32)
    x[0, late], x[1:3, late] = math.inf, math.nan
    x[5:, gone] = math.nan
    det = vtl.AdaptiveThresholdDetector(4, 0.0, 0, 5)
    det.process(x[:4])
    assert det.is_calibrating
    events = det.process(x[4:])
    assert not det.is_calibrating
    fired = {c: [i + 4 for i, ch, _ in events if ch == c] for c in range(4)}
    expected = {c: list(range(4, 10)) for c in range(4)}
    expected[late], expected[gone] = [7, 8, 9], [4]
    assert fired == expected


def test_adaptive_frozen_channel_stays_in_calibration():
    # Channels 1-3 have their 3 values when the detector is frozen, channel 0 only one: frozen, it
    # learns nothing and never fires; unfrozen, it fires from its 3rd value on.
    det = vtl.AdaptiveThresholdDetector(4, 0.0, 0, 3)
    x = np.ones((3, 4), F32)
    x[:2, 0] = math.nan
    det.process(x)
    det.freeze()
    assert {c for _, c, _ in det.process(np.full((5, 4), 5.0, F32))} == {1, 2, 3}
    det.unfreeze()
    assert [e for e in det.process(np.ones((2, 4), F32)) if e[1] == 0] == [(1, 0, 1.0)]


def test_adaptive_thresholds_of_channels_still_calibrating():
    doc = " ".join(vtl.AdaptiveThresholdDetector.thresholds.__doc__.split())
    assert ("A channel still in its calibration period shows multiplier × the σ of the finite values it "
            "has learnt so far, but does not fire") in doc
    assert "a channel that is NaN throughout shows 0.0 (with a finite multiplier) and never fires" in doc
    # Every finite value sits on an offset of 100 and so is far above 2.5 σ. Channel 0 learns all 8
    # rows and fires from its 6th; channel 1 has 4 finite values, channel 2 none, channel 3 one.
    x = np.full((8, 4), math.nan, F32)
    x[:, 0] = 100 + np.arange(8) % 2
    x[4:, 1] = [100, 101, 100, 103]
    x[7, 3] = 150
    det = vtl.AdaptiveThresholdDetector(4, 2.5, 0, 6)
    assert det.process(x) == [(5, 0, 101.0), (6, 0, 100.0), (7, 0, 101.0)] and not det.is_calibrating
    sigma = [F32(np.std(col[np.isfinite(col)].astype(np.float64), ddof=1)) for col in x.T[:2]]
    np.testing.assert_array_equal(det.thresholds, [sigma[0] * F32(2.5), sigma[1] * F32(2.5), 0.0, 0.0])
    # The row that brings channel 1 to its 6th value is the first it fires on.
    assert det.process(np.full((2, 4), 101, F32)) == [(0, 0, 101.0), (1, 0, 101.0), (1, 1, 101.0)]


def test_adaptive_calibrating_while_no_channel_has_its_count():
    # Channel 0 is finite on even rows, the others on odd rows: after 6 rows no channel has
    # learnt 4 values; the 7th row gives channel 0 its 4th, and channel 0 alone is tested.
    x = np.full((8, 4), 2.0, F32)
    x[1::2, 0] = math.nan
    x[0::2, 1:] = math.nan
    det = vtl.AdaptiveThresholdDetector(4, 0.0, 0, 4)
    assert det.process(x[:6]) == [] and det.is_calibrating
    assert det.process(x[6:7]) == [(0, 0, 2.0)] and not det.is_calibrating
    assert det.process(x[7:]) == [(0, 1, 2.0), (0, 2, 2.0), (0, 3, 2.0)]


def test_adaptive_rows_of_non_finite_values_change_nothing():
    rng = np.random.default_rng(3)
    det = vtl.AdaptiveThresholdDetector(4, 4.0, 3, 50)
    det.process(rng.standard_normal((49, 4)).astype(F32))
    thresholds = det.thresholds
    junk = np.array([[math.nan, math.inf, -math.inf, math.nan]] * 5, F32)
    assert det.process(junk) == [] and det.is_calibrating      # still 49 values per channel
    np.testing.assert_array_equal(det.thresholds, thresholds)
    # Once calibrated, such a row is tested and still learnt by no channel; the refractory
    # periods count it as a sample: channels 1 and 2 fire at its first row and are armed again
    # three rows later.
    det.process(rng.standard_normal((1, 4)).astype(F32))
    thresholds = det.thresholds
    assert det.process(junk[:2]) == [(0, 1, math.inf), (0, 2, -math.inf)]
    np.testing.assert_array_equal(det.thresholds, thresholds)
    assert det.process(np.full((3, 4), 1e3, F32)) == [(0, 0, 1e3), (0, 3, 1e3), (2, 1, 1e3), (2, 2, 1e3)]


def test_adaptive_learns_the_largest_finite_value_but_no_infinity():
    # Both channels learn 0 and 1; then channel 0 gets the float32 maximum, which is finite and
    # learnt, channel 1 an infinity, which is not.
    big = np.finfo(F32).max
    det = vtl.AdaptiveThresholdDetector(4, 1.0, 0, 0)
    det.process(np.array([[0, 0, 0, 0], [1, 1, 0, 0], [big, math.inf, 0, 0]], F32))
    np.testing.assert_array_equal(
        det.thresholds, [F32(np.std([0.0, 1.0, float(big)], ddof=1)), F32(np.std([0.0, 1.0], ddof=1)), 0, 0])


def offset_spike_train(offset):
    """20000 samples at 1 kHz: unit noise on an offset, 40 spikes of -10 after the first second."""
    rng = np.random.default_rng(12)
    x = offset + rng.standard_normal(20000)
    spikes = np.sort(rng.choice(np.arange(1000, 19990), 40, replace=False))
    x[spikes] -= 10.0
    return x.astype(F32), spikes


def events_from(x, start=0):
    """Sample indices, from x[0], of the events of a 5σ detector fed x and reset at x[start]."""
    det = vtl.AdaptiveThresholdDetector(1, 5.0, 10, 500)
    det.process(np.ascontiguousarray(x[:start, None]))
    det.reset()
    return np.array([start + e[0] for e in det.process(np.ascontiguousarray(x[start:, None]))], dtype=np.int64)


def ac_coupled(x, cutoff):
    return vtl.AcCoupler(1000.0, cutoff).process(x)


# The learnt mean is never subtracted: on an offset of 500 every sample exceeds 5σ, and the
# detector fires every refractory + 1 samples. Without the offset, by subtraction or by a filter
# whose start transient is kept out of the statistics (6 time constants, 1 / (2 pi cutoff)
# seconds each), it fires at the spikes; a transient it does learn hides them.
@pytest.mark.parametrize("prepare, found", [
    (lambda x: (x, 0), "every 11"),
    (lambda x: (x - np.median(x), 0), "the spikes"),
    (lambda x: (ac_coupled(x, 5.0), math.ceil(6 / (2 * math.pi * 5.0) * 1000)), "the spikes"),
    (lambda x: (ac_coupled(x, 20.0), math.ceil(6 / (2 * math.pi * 20.0) * 1000)), "the spikes"),
    (lambda x: (ac_coupled(x, 5.0), 0), "nothing"),
], ids=["raw", "median subtracted", "AcCoupler 5 Hz", "AcCoupler 20 Hz", "AcCoupler transient learnt"])
def test_adaptive_tests_the_magnitude_so_an_offset_must_go_first(prepare, found):
    x, spikes = offset_spike_train(500.0)
    y, settled = prepare(x)
    events = events_from(y, settled)
    if found == "every 11":
        assert np.array_equal(events, np.arange(499, 20000, 11))
    elif found == "the spikes":
        assert np.array_equal(events, spikes[spikes >= settled])
    else:
        assert events.size == 0


def test_adaptive_reset_construction_errors_and_repr():
    det = vtl.AdaptiveThresholdDetector(channels=8, multiplier=0.1, refractory=100, min_samples=500)
    det.process(np.random.default_rng(1).standard_normal((600, 8)).astype(F32))
    det.freeze()
    det.reset()
    assert det.is_calibrating and not det.is_frozen
    np.testing.assert_array_equal(det.thresholds, np.zeros(8, F32))
    assert (det.channels, det.multiplier) == (8, 0.10000000149011612)
    assert repr(det) == "AdaptiveThresholdDetector(channels=8, multiplier=0.1, refractory=100, min_samples=500)"
    for channels in (0, 3):
        with pytest.raises(ValueError, match=r"^channels must be 1, 4, 8, 16, 32, or 64 for AdaptiveThresholdDetector$"):
            vtl.AdaptiveThresholdDetector(channels, 4.0, 10, 100)
    with pytest.raises(OverflowError):
        vtl.AdaptiveThresholdDetector(4, 4.0, 10, -1)


# ---- ZeroCrossingDetector --------------------------------------------------------------------

@pytest.mark.parametrize("channels", [1, 3, 8, 64])
@pytest.mark.parametrize("threshold", [0.0, 0.3, -1.0])
def test_zero_crossings_match_rule_across_block_cuts(rng, channels, threshold):
    x = rng.standard_normal((500, channels)).astype(F32)
    x[rng.random(x.shape) < 0.05] = 0.0
    x[rng.random(x.shape) < 0.02] = math.nan
    blocks = cut(x, rng)
    expected = crossing_reference(blocks, threshold, channels)
    det = vtl.ZeroCrossingDetector(channels, threshold)
    for block, want in zip(blocks, expected):
        got = det.detect(block[:, ::-1][:, ::-1])   # a strided view of the same block
        assert got.dtype == np.bool_ and got.flags.c_contiguous
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("threshold, column, rows", [
    (0.0, [1, -1, 1], [1, 2]),
    (0.0, [1, 0, -1], []),               # 0 lies in the band
    (0.1, [0.5, -0.05, -0.5], []),       # passing through the band is not a crossing
    (0.1, [0.5, -0.5], [1]),
    (0.1, [0.1, -0.5, 0.1], []),         # equal to the threshold: inside the band
    (-1.0, [1, 0], [1]),                 # no band: 0.0 counts as negative
    (0.0, [1, math.nan], [1]),           # NaN counts as negative, outside the band
    (0.0, [-1, math.nan], []),
    (0.0, [5, 5, 5], []),
])
def test_zero_crossing_cases(threshold, column, rows):
    det = vtl.ZeroCrossingDetector(1, threshold=threshold)
    flags = det.detect(np.array(column, F32)[:, None])[:, 0]
    assert list(np.flatnonzero(flags)) == rows


# A crossing needs one step from one side of the band to the other: a sine whose step near zero
# (2 pi f A / fs per sample) is not above 2 * threshold is never counted, however often it
# changes sign, while the sign changes of the samples outside the band count them all.
@pytest.mark.parametrize("frequency, threshold, counted", [
    (1.0, 0.0, True), (1.0, 0.05, False), (1.0, 0.3, False), (20.0, 0.0, True), (20.0, 0.3, False),
])
def test_zero_crossings_need_one_step_across_the_band(frequency, threshold, counted):
    # Ten seconds at 250 Hz from crest to crest: 2 f sign changes a second, none at a sample.
    fs = 250.0
    x = np.cos(2 * np.pi * frequency * np.arange(2501) / fs).astype(F32)
    sign_changes = round(2 * frequency * 10)
    crossings = vtl.ZeroCrossingDetector(1, threshold).detect(x[:, None])
    assert np.count_nonzero(crossings) == (sign_changes if counted else 0)
    assert np.count_nonzero(np.diff(np.sign(x[np.abs(x) > threshold]))) == sign_changes


def test_zcr_rates_and_state_between_calls():
    alternating = np.tile(np.array([1, -1], F32), 5)[:, None].repeat(4, axis=1)
    det = vtl.ZeroCrossingDetector(4)
    np.testing.assert_array_equal(det.zcr(alternating), np.full(4, 0.9, F32))
    np.testing.assert_array_equal(det.zcr(alternating), np.full(4, 1.0, F32))   # starts opposite to the last row
    # The crossing between two calls lands in row 0 of the second; after reset it is not seen.
    det = vtl.ZeroCrossingDetector(4)
    det.detect(np.ones((3, 4), F32))
    assert det.detect(-np.ones((2, 4), F32))[0].all()
    det.reset()
    assert not det.detect(np.ones((2, 4), F32)).any()
    # detect and zcr share the state: zcr of a block after detect of the same block compares its
    # first row with its own last row.
    det = vtl.ZeroCrossingDetector(1)
    det.detect(alternating[:, :1])
    assert det.zcr(alternating[:, :1])[0] == F32(1.0)


def test_zero_crossing_empty_blocks():
    det = vtl.ZeroCrossingDetector(3)
    det.detect(np.ones((1, 3), F32))
    empty = det.detect(np.zeros((0, 3), F32))
    assert empty.shape == (0, 3) and empty.dtype == np.bool_
    assert np.isnan(det.zcr(np.zeros((0, 3), F32))).all()
    assert det.detect(-np.ones((1, 3), F32)).all()   # the empty blocks left the state alone


def test_zero_crossing_getters_repr_and_errors():
    det = vtl.ZeroCrossingDetector(8, 0.1)
    assert (det.channels, det.threshold) == (8, 0.10000000149011612)
    assert repr(det) == "ZeroCrossingDetector(channels=8, threshold=0.1)"
    assert repr(vtl.ZeroCrossingDetector(3)) == "ZeroCrossingDetector(channels=3, threshold=0)"
    with pytest.raises(ValueError, match="^channels must be at least 1$"):
        vtl.ZeroCrossingDetector(0)
    with pytest.raises(OverflowError):
        vtl.ZeroCrossingDetector(-1)


def test_largest_configurations_on_a_small_stack():
    def run():
        x = np.random.default_rng(0).standard_normal((300, 64)).astype(F32)
        for det in (vtl.ThresholdDetector(64, 2.0, 5), vtl.ThresholdDetector(100, 2.0, 5)):
            det.process(np.pad(x, ((0, 0), (0, det.channels - 64))))
            det.reset()
        det = vtl.AdaptiveThresholdDetector(64, 3.0, 5, 100)
        det.process(x)
        det.freeze()
        det.unfreeze()
        det.thresholds, det.is_calibrating, det.is_frozen, repr(det)
        det.reset()
        det = vtl.ZeroCrossingDetector(64, 0.1)
        det.detect(np.asfortranarray(x))
        det.zcr(x)
        det.reset()
        return True

    assert run_on_small_stack(run)
