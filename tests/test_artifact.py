import math

import numpy as np
import pytest
from conftest import run_on_small_stack
from scipy import stats

import vantelis as vtl

F32 = np.float32
NAN, INF = math.nan, math.inf


def one(*values):
    return np.array(values, F32)


# ---- ArtifactDetector ------------------------------------------------------------------------

def artifact_reference(samples, amplitude, gradient):
    """Flags of the amplitude/gradient rule in float32; NaN and infinities always flagged."""
    a, g = F32(amplitude), F32(gradient)
    previous = None
    out = []
    with np.errstate(invalid="ignore", over="ignore"):
        for x in samples:
            flags = (np.abs(x) > a) | ~np.isfinite(x)
            if previous is not None:
                flags |= np.abs(x - previous) > g
            out.append(flags)
            previous = x
    return np.array(out)


@pytest.mark.parametrize("channels", [1, 4, 5, 64, 100])
def test_artifact_flags_match_rule(rng, channels):
    x = (20 * rng.standard_normal((300, channels))).astype(F32)
    x[rng.random(x.shape) < 0.01] = NAN
    x[rng.random(x.shape) < 0.01] = -INF
    expected = artifact_reference(x, 50.0, 30.0)
    det = vtl.ArtifactDetector(channels, 50.0, 30.0)
    got = np.array([det.detect(s) for s in x])
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, expected)
    assert expected.any() and not expected.all()
    # detect_any and detect_count advance the state exactly as detect does: mixing them on one
    # stream gives the same answers.
    det = vtl.ArtifactDetector(channels, 50.0, 30.0)
    for k, (s, want) in enumerate(zip(x, expected)):
        if k % 3 == 0:
            assert det.detect_any(s) is bool(want.any())
        elif k % 3 == 1:
            assert det.detect_count(s) == int(want.sum())
        else:
            np.testing.assert_array_equal(det.detect(s), want)


@pytest.mark.parametrize("make, samples, expected", [
    # A spike is flagged at its onset and at its return.
    (lambda: vtl.ArtifactDetector(1, 1000.0, 50.0), [0, 100, 0], [False, True, True]),
    # A flagged sample still becomes the previous one.
    (lambda: vtl.ArtifactDetector(1, 1000.0, 50.0), [0, 100, 120], [False, True, False]),
    # Equality with a limit is not an artifact.
    (lambda: vtl.ArtifactDetector(1, 10.0, 5.0), [10, 5, -10], [False, False, True]),
    # A corrupt value is flagged; the gradient test after it has nothing to compare with.
    (lambda: vtl.ArtifactDetector(1, 1000.0, 50.0), [0, NAN, 100, INF, 5], [False, True, False, True, True]),
    (lambda: vtl.ArtifactDetector(1, 0.0, INF), [0.0, -0.0, 1e-30], [False, False, True]),
    (lambda: vtl.ArtifactDetector(1, -1.0, NAN), [0.0, 0.0], [True, True]),
    (lambda: vtl.ArtifactDetector(1, NAN, 1.0), [500.0, 500.0], [False, False]),
    # Opposite values near the float32 maximum: an infinite jump, which only a finite limit flags.
    (lambda: vtl.ArtifactDetector(1, INF, 1e3), [3e38, -3e38], [False, True]),
    (lambda: vtl.ArtifactDetector.amplitude_only(1, 1e39), [3e38, -3e38], [False, False]),
    (lambda: vtl.ArtifactDetector.gradient_only(1, 10.0), [1e30, 1e30, 0.0], [False, False, True]),
])
def test_artifact_cases(make, samples, expected):
    det = make()
    assert [bool(det.detect(one(v))[0]) for v in samples] == expected


def test_artifact_docstring_case_and_reset():
    first = one(10, 200, 30, 40, 50, 60, 70, 80)
    det = vtl.ArtifactDetector(channels=8, amplitude_threshold=100.0, gradient_threshold=50.0)
    np.testing.assert_array_equal(det.detect(first), np.arange(8) == 1)
    fresh = vtl.ArtifactDetector(8, 100.0, 50.0)
    assert fresh.detect_count(first) == 1
    assert vtl.ArtifactDetector(8, 100.0, 50.0).detect_any(first) is True
    # After reset the first sample is judged by amplitude alone.
    det.detect(np.zeros(8, F32))
    det.reset()
    assert det.detect_count(np.full(8, 90, F32)) == 0
    assert det.detect_count(np.zeros(8, F32)) == 8


def test_artifact_constructors_getters_and_reprs():
    det = vtl.ArtifactDetector(8, 100.0, 50.0)
    assert repr(det) == "ArtifactDetector(channels=8, amplitude=100, gradient=50)"
    amp = vtl.ArtifactDetector.amplitude_only(4, 75.5)
    assert repr(amp) == "ArtifactDetector(channels=4, amplitude=75.5, gradient=inf)"
    assert type(amp) is vtl.ArtifactDetector
    grad = vtl.ArtifactDetector.gradient_only(channels=3, threshold=100.1)
    assert grad.amplitude_threshold == INF and grad.gradient_threshold == float(F32(100.1))
    assert repr(grad) == "ArtifactDetector(channels=3, amplitude=inf, gradient=100.1)"
    assert repr(vtl.ArtifactDetector(1, NAN, 1e39)).endswith("amplitude=NaN, gradient=inf)")
    for make in (lambda: vtl.ArtifactDetector(0, 1.0, 1.0), lambda: vtl.ArtifactDetector.amplitude_only(0, 1.0),
                 lambda: vtl.ArtifactDetector.gradient_only(0, 1.0)):
        with pytest.raises(ValueError, match="^channels must be >= 1$"):
            make()
    with pytest.raises(OverflowError):
        vtl.ArtifactDetector(-1, 1.0, 1.0)
    with pytest.raises(MemoryError):
        vtl.ArtifactDetector(2 ** 62, 1.0, 1.0)


def sample_argument_errors(method, channels):
    """The errors every one-sample method raises, and that no state changes on them."""
    with pytest.raises(ValueError, match=f"^Sample has {channels - 1} elements, expected {channels}$"):
        method(np.zeros(channels - 1, F32))
    with pytest.raises(TypeError, match="argument 'sample'"):
        method(np.zeros(channels))
    with pytest.raises(TypeError, match="argument 'sample'"):
        method(np.zeros((1, channels), F32))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        method(np.zeros(2 * channels + 3, F32)[::2])


def test_artifact_sample_errors_leave_state_unchanged():
    det = vtl.ArtifactDetector(8, 1000.0, 50.0)
    det.detect(np.zeros(8, F32))
    for method in (det.detect, det.detect_any, det.detect_count):
        sample_argument_errors(method, 8)
    assert det.detect_count(np.full(8, 100, F32)) == 8   # the gradient still sees the zeros


# ---- ZscoreArtifact --------------------------------------------------------------------------

@pytest.mark.parametrize("channels", [1, 8, 64])
def test_zscores_match_scipy(rng, channels):
    data = (3 * rng.standard_normal((120, channels)) + 5).astype(F32)
    det = vtl.ZscoreArtifact(channels, 2.0, 10)
    for n, sample in enumerate(data, start=1):
        flags = det.update_and_detect(sample)
        if n < 10:
            assert not flags.any() and det.zscore(sample) is None
            continue
        # The sample is judged against statistics that include it.
        z = stats.zscore(data[:n].astype(np.float64), axis=0, ddof=1)[-1] if n > 1 else np.zeros(channels)
        np.testing.assert_allclose(det.zscore(sample), z, rtol=1e-10, atol=1e-12)
        np.testing.assert_array_equal(flags, np.abs(z) > 2.0)
    history = data.astype(np.float64)
    np.testing.assert_allclose(det.mean(), history.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(det.std_dev(), history.std(axis=0, ddof=1), rtol=1e-12)
    assert det.sample_count == 120


def test_zscore_worked_example():
    det = vtl.ZscoreArtifact(1, 3.0, 3)
    for v in (-1.0, 0.0, 1.0):
        det.update(one(v))
    assert not det.detect(one(3.0))[0]                  # |z| = 3 is not above 3
    assert det.detect(one(3.0000002))[0]
    assert det.zscore(one(-2.0))[0] == -2.0
    assert (det.mean()[0], det.std_dev()[0]) == (0.0, 1.0)
    assert det.zscore(one(-2.0)).dtype == np.float64
    assert det.detect(one(3.0000002)).dtype == np.bool_


def test_zscore_calibration_and_small_counts():
    det = vtl.ZscoreArtifact(4, 3.0, 100)
    assert det.is_calibrating and det.sample_count == 0
    assert not det.detect(np.full(4, 1e6, F32)).any() and det.zscore(np.ones(4, F32)) is None
    np.testing.assert_array_equal(det.mean(), np.zeros(4))
    np.testing.assert_array_equal(det.std_dev(), np.zeros(4))
    # min_samples 0: z-scores (zeros) from the start; nothing is flagged before two samples.
    det = vtl.ZscoreArtifact(1, 3.0, 0)
    assert not det.is_calibrating
    assert det.zscore(one(5.0))[0] == 0.0
    assert not det.update_and_detect(one(0.0))[0]
    assert not det.detect(one(100.0))[0]
    assert not det.update_and_detect(one(1.0))[0]
    assert det.detect(one(100.0))[0]
    # A channel that only ever saw one value has deviation 0: never flagged, z-score 0.
    det = vtl.ZscoreArtifact(1, 3.0, 1)
    for _ in range(5):
        det.update(one(2.0))
    assert not det.detect(one(1e9))[0] and det.zscore(one(1e9))[0] == 0.0


@pytest.mark.parametrize("n", [10, 100, 1000])
@pytest.mark.parametrize("frozen", [False, True])
def test_zscore_of_a_channel_flat_through_calibration(n, frozen):
    # z = 0 however far the sample, until a different value is learnt; update_and_detect learns
    # first, so the first different value, one float32 step away, has z = n / sqrt(n + 1).
    det = vtl.ZscoreArtifact(1, 3.0, n)
    for _ in range(n):
        det.update(one(5.0))
    if frozen:
        det.freeze()
    assert not det.detect(one(1e30))[0] and det.zscore(one(1e30))[0] == 0.0
    step = one(np.nextafter(F32(5.0), F32(6.0)))
    assert det.update_and_detect(step)[0] != frozen
    assert det.zscore(step)[0] == (0.0 if frozen else pytest.approx(n / np.sqrt(n + 1), rel=1e-9))


@pytest.mark.parametrize("n, factor", [(10, 3.1), (30, 3.04), (10, 3.2)])
def test_zscore_deviation_is_numpys_with_ddof_one(rng, n, factor):
    # A value `factor` np.std (ddof=0) from the mean of n learnt values: z is factor *
    # sqrt((n - 1) / n), flagged at threshold 3 only if that exceeds 3 (3.1 after 10: 2.94).
    values = rng.standard_normal(n).astype(F32)
    det = vtl.ZscoreArtifact(1, 3.0, n)
    for v in values:
        det.update(one(v))
    wide = values.astype(np.float64)
    far = one(wide.mean() + factor * wide.std())
    z = (far[0] - wide.mean()) / wide.std(ddof=1)
    assert det.zscore(far)[0] == pytest.approx(z, rel=1e-9)
    assert z == pytest.approx(factor * np.sqrt((n - 1) / n), rel=1e-6)
    assert det.detect(far)[0] == (z > 3.0)


@pytest.mark.parametrize("threshold, flagged", [(-1.0, [True, True]), (NAN, [False, False]),
                                                (1e39, [False, False]), (0.5, [True, False])])
def test_zscore_thresholds(threshold, flagged):
    det = vtl.ZscoreArtifact(4, threshold, 2)
    for row in ([-1, -1, 5, 0], [1, 1, 5, 0]):
        det.update(np.array(row, F32))
    # Channel 0 has deviation sqrt(2); channel 2 never moved and is never flagged.
    got = det.detect(np.array([1, 0, 5, 0], F32))
    assert list(got[:2]) == flagged and not got[2:].any()


def test_zscore_non_finite_values():
    det = vtl.ZscoreArtifact(4, 3.0, 2)
    for row in ([0, 0, 0, 0], [2, 2, 2, 2]):
        det.update(np.array(row, F32))
    # A NaN or an infinity does not enter its channel's statistics; the other channels learn the
    # sample, and the sample is judged against statistics that include it.
    det.update(np.array([NAN, 1, 1, 1], F32))
    flags = det.update_and_detect(np.array([1, INF, 1, -INF], F32))
    assert det.sample_count == 4
    learnt = [[0, 2, 1], [0, 2, 1], [0, 2, 1, 1], [0, 2, 1]]
    np.testing.assert_array_equal(det.mean(), [np.mean(v) for v in learnt])
    np.testing.assert_allclose(det.std_dev(), [np.std(v, ddof=1) for v in learnt], rtol=1e-15)
    # ... and is flagged where it is not finite; the other channels are judged as usual.
    np.testing.assert_array_equal(flags, [False, True, False, True])
    np.testing.assert_array_equal(det.detect(np.array([NAN, 1, 1, 1e6], F32)), [True, False, False, True])
    z = det.zscore(np.array([NAN, INF, 1, 1], F32))
    assert np.isnan(z[0]) and z[1] == INF and z[2] == 0.0
    # Still calibrating, nothing is flagged, corrupt or not.
    assert not vtl.ZscoreArtifact(4, 3.0, 2).detect(np.full(4, NAN, F32)).any()


def bad_electrode_stream(bad_rows):
    """2000 rows of unit noise on 4 channels, channel 0 NaN at bad_rows, 80 on channel 2 at row 1500."""
    x = np.random.default_rng(47).standard_normal((2000, 4)).astype(F32)
    x[bad_rows, 0] = NAN
    x[1500, 2] = 80.0
    return x


@pytest.mark.parametrize("bad_rows", [slice(None), slice(None, None, 10)], ids=["dead", "every tenth"])
def test_zscore_one_bad_channel_leaves_the_others_as_alone(bad_rows):
    x = bad_electrode_stream(bad_rows)
    det = vtl.ZscoreArtifact(4, 3.0, 100)
    flags = np.array([det.update_and_detect(row) for row in x])
    assert flags[1500, 2]
    # Channel 0's NaNs are flagged once it has learnt 100 values of its own: never when it is dead.
    bad = np.isnan(x[:, 0])
    np.testing.assert_array_equal(flags[bad, 0], (np.cumsum(~bad) >= 100)[bad])
    column = x[:, 2].astype(np.float64)
    assert det.zscore(x[1500])[2] == pytest.approx((80.0 - column.mean()) / column.std(ddof=1), rel=1e-9)
    assert det.sample_count == 2000 and not det.is_calibrating
    # Channels 1-3 learn and flag exactly as beside a finite channel 0; channel 0 as alone on its
    # own finite values.
    clean = x.copy()
    clean[:, 0] = 0.5
    beside = vtl.ZscoreArtifact(4, 3.0, 100)
    np.testing.assert_array_equal(np.array([beside.update_and_detect(row) for row in clean])[:, 1:], flags[:, 1:])
    np.testing.assert_array_equal(det.mean()[1:], beside.mean()[1:])
    np.testing.assert_array_equal(det.std_dev()[1:], beside.std_dev()[1:])
    np.testing.assert_array_equal(det.zscore(x[1500])[1:], beside.zscore(x[1500])[1:])
    alone = vtl.ZscoreArtifact(1, 3.0, 100)
    for v in x[:, 0][np.isfinite(x[:, 0])]:
        alone.update(one(v))
    assert (det.mean()[0], det.std_dev()[0]) == (alone.mean()[0], alone.std_dev()[0])
    finite = [col[np.isfinite(col)].astype(np.float64) for col in x.T]
    np.testing.assert_allclose(det.std_dev(), [np.std(v, ddof=1) if len(v) > 1 else 0.0 for v in finite],
                               rtol=1e-12)


def test_zscore_calibration_is_per_channel():
    # Channel 0 misses the first two samples, so it learns its 3rd value two samples after the others.
    det = vtl.ZscoreArtifact(4, 3.0, 3)
    rows = np.array([[NAN, 1, 1, 1], [INF, 2, 2, 2], [1, 3, 3, 3], [2, 1, 1, 1], [3, 2, 2, 2]], F32)
    far, corrupt = np.full(4, 1e6, F32), np.full(4, NAN, F32)
    for row in rows[:2]:
        det.update(row)
    assert det.is_calibrating and det.sample_count == 2 and det.zscore(far) is None
    assert not det.detect(far).any()
    det.update(rows[2])
    # The others are calibrated, channel 0 (one value) is not: no flag, not even for a NaN, and
    # a NaN z-score.
    assert not det.is_calibrating and det.sample_count == 3
    np.testing.assert_array_equal(det.detect(far), [False, True, True, True])
    np.testing.assert_array_equal(det.detect(corrupt), [False, True, True, True])
    z = det.zscore(far)
    assert np.isnan(z[0]) and z[1] == pytest.approx((1e6 - 2.0) / 1.0, rel=1e-12)
    np.testing.assert_array_equal(det.mean(), [1, 2, 2, 2])     # learnt all the same
    # Channel 0 is judged from its 3rd value on.
    det.update(rows[3])
    np.testing.assert_array_equal(det.detect(far), [False, True, True, True])
    det.update(rows[4])
    np.testing.assert_array_equal(det.detect(far), [True, True, True, True])
    assert np.isfinite(det.zscore(far)).all() and det.sample_count == 5
    # With min_samples 0 every channel is judged from the start, one that learnt nothing too.
    np.testing.assert_array_equal(vtl.ZscoreArtifact(4, 3.0, 0).detect(corrupt), [True] * 4)


def test_zscore_sample_count_is_the_most_any_channel_learnt():
    # Channel 0 is finite on even samples, the others on odd ones; a sample of NaNs and
    # infinities changes nothing.
    det = vtl.ZscoreArtifact(4, 1.0, 4)
    for k in range(6):
        det.update(np.array([k, NAN, NAN, NAN] if k % 2 == 0 else [NAN, k, -INF, k], F32))
    state = det.sample_count, det.is_calibrating, det.mean(), det.std_dev()
    assert state[:2] == (3, True)
    det.update(np.array([NAN, INF, -INF, NAN], F32))
    assert (det.sample_count, det.is_calibrating) == state[:2]
    np.testing.assert_array_equal(det.mean(), state[2])
    np.testing.assert_array_equal(det.std_dev(), state[3])
    np.testing.assert_array_equal(det.update_and_detect(np.array([10, NAN, 0, NAN], F32)), [True, False, False, False])
    assert det.sample_count == 4 and not det.is_calibrating
    np.testing.assert_array_equal(det.mean(), [4, 3, 0, 3])
    np.testing.assert_array_equal(det.std_dev(), [np.std([0, 2, 4, 10], ddof=1), 2, 0, 2])


def test_zscore_freeze_unfreeze_reset():
    rng = np.random.default_rng(2)
    det = vtl.ZscoreArtifact(8, 3.0, 50)
    for s in rng.standard_normal((60, 8)).astype(F32):
        det.update(s)
    det.freeze()
    mean, sd = det.mean(), det.std_dev()
    probe = (rng.standard_normal(8) * 4).astype(F32)
    z_before = det.zscore(probe)
    for s in (10 * rng.standard_normal((40, 8))).astype(F32):
        assert det.update(s) is None
        det.update_and_detect(s)
    assert det.is_frozen and det.sample_count == 60
    np.testing.assert_array_equal(det.zscore(probe), z_before)
    det.freeze()
    np.testing.assert_array_equal(det.std_dev(), sd)
    det.unfreeze()
    np.testing.assert_array_equal(det.mean(), mean)
    np.testing.assert_array_equal(det.std_dev(), sd)
    det.unfreeze()                                   # not frozen: no effect
    det.update(probe)
    assert det.sample_count == 61
    det.freeze()
    det.reset()
    assert not det.is_frozen and det.is_calibrating and det.sample_count == 0
    # Frozen during calibration: calibrating until unfrozen.
    det = vtl.ZscoreArtifact(1, 3.0, 3)
    det.update(one(1.0))
    det.freeze()
    for _ in range(5):
        det.update(one(2.0))
    assert det.is_calibrating and det.zscore(one(9.0)) is None
    det.unfreeze()
    det.update(one(2.0))
    det.update(one(3.0))
    assert not det.is_calibrating


def test_zscore_detect_changes_nothing():
    det = vtl.ZscoreArtifact(4, 1.0, 2)
    for row in ([0, 0, 0, 0], [1, 2, 3, 4]):
        det.update(np.array(row, F32))
    s = np.array([5, 0, 0, 9], F32)
    first = det.detect(s)
    np.testing.assert_array_equal(det.detect(s), first)
    assert det.sample_count == 2
    det.update_and_detect(s)
    det.update_and_detect(s)
    assert det.sample_count == 4


def test_zscore_construction_getters_repr_and_errors():
    det = vtl.ZscoreArtifact(channels=8, threshold=3.0, min_samples=100)
    assert repr(det) == "ZscoreArtifact(channels=8, threshold=3, is_calibrating=true)"
    det = vtl.ZscoreArtifact(1, 3.1, 0)
    assert det.threshold == 3.0999999046325684 and det.channels == 1
    assert repr(det) == "ZscoreArtifact(channels=1, threshold=3.1, is_calibrating=false)"
    assert repr(vtl.ZscoreArtifact(1, 1e39, 0)).startswith("ZscoreArtifact(channels=1, threshold=inf")
    for channels in (0, 2):
        with pytest.raises(ValueError, match=f"^channels must be 1, 4, 8, 16, 32, or 64, got {channels}$"):
            vtl.ZscoreArtifact(channels, 3.0, 10)
    for bad in ((-1, 3.0, 10), (8, 3.0, -1)):
        with pytest.raises(OverflowError):
            vtl.ZscoreArtifact(*bad)
    det = vtl.ZscoreArtifact(8, 3.0, 0)
    det.update(np.ones(8, F32))
    det.freeze()
    for method in (det.update, det.detect, det.update_and_detect, det.zscore):
        sample_argument_errors(method, 8)
    assert det.sample_count == 1


def test_largest_configurations_on_a_small_stack():
    def run():
        x = np.random.default_rng(0).standard_normal((50, 100)).astype(F32)
        for det in (vtl.ArtifactDetector(64, 2.0, 1.0), vtl.ArtifactDetector.gradient_only(100, 1.0)):
            for s in x[:, :det.channels]:
                det.detect(s), det.detect_any(s), det.detect_count(s)
            det.reset()
        det = vtl.ZscoreArtifact(64, 3.0, 10)
        for s in x[:, :64]:
            det.update(s)
            det.update_and_detect(s)
            det.detect(s), det.zscore(s)
        det.freeze()
        det.mean(), det.std_dev(), repr(det)
        det.unfreeze()
        det.reset()
        return True

    assert run_on_small_stack(run)
