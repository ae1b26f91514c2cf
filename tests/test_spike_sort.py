"""Spike detection, waveform extraction, noise estimation, one-call sorting, waveform PCA and
template matching."""
import numpy as np
import pytest

import vantelis as vtl
from conftest import cpu_seconds_until_interrupted, run_on_small_stack

DBL_MAX = np.finfo(np.float64).max
SIGMA = 0.6745
# Units far from 1 (volts at 1e-170 square to subnormals), and two exact powers of two, under
# which the scale-1 result must come back to the bit.
UNIT_SCALES = [1e-200, 1e-170, 1e-16, 1e16, 1e140, 2.0**-600, 2.0**470]


def is_power_of_two(scale):
    return np.frexp(scale)[0] == 0.5


def assert_in_units(got, expected, scale, power=1):
    """got is expected times scale**power: bit for bit when the data's scale is a power of two."""
    factor = scale**power
    if is_power_of_two(scale):
        assert np.array_equal(got, expected * factor)
    else:
        np.testing.assert_allclose(got / factor, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())


# ---------------------------------------------------------------------------------------------
# Fixtures: a recording of three units with known spike times


def unit_shapes(window=64, pre=16):
    t = np.arange(window, dtype=np.float64) - pre
    narrow = -10.0 * np.exp(-t**2 / 4.0)
    wide = -18.0 * np.exp(-t**2 / 20.0) + 4.0 * np.exp(-(t - 10.0) ** 2 / 30.0)
    deep = -28.0 * np.exp(-t**2 / 8.0) + 9.0 * np.exp(-(t - 6.0) ** 2 / 6.0)
    return [narrow, wide, deep]


def three_unit_recording(seed=0, fs=30000, seconds=3, window=64):
    rng = np.random.default_rng(seed)
    n = fs * seconds
    pre = window // 4
    times = np.cumsum(rng.integers(150, 900, size=400)) + 100
    times = times[times < n - window]
    units = rng.integers(0, 3, size=times.size)
    data = rng.standard_normal(n)
    for t, u in zip(times, units):
        data[t - pre:t - pre + window] += unit_shapes(window, pre)[u]
    return data, times, units


def kmeans_recipe(features, k, passes=50):
    """The deterministic k-means, written from its description with NumPy."""
    m = len(features)
    centroids = features[(m // k) * np.arange(k)].copy()
    labels = np.zeros(m, dtype=np.int64)
    for _ in range(passes):
        d = ((features[:, None, 0] - centroids[None, :, 0]) ** 2 + (features[:, None, 1] - centroids[None, :, 1]) ** 2
             ) + (features[:, None, 2] - centroids[None, :, 2]) ** 2
        new = np.argmin(np.where(np.isfinite(d), d, np.inf), axis=1)  # first of equal minima
        if np.array_equal(new, labels):
            break
        labels = new
        for c in range(k):
            if np.any(labels == c):
                centroids[c] = features[labels == c].sum(axis=0) / np.count_nonzero(labels == c)
    return labels


# ---------------------------------------------------------------------------------------------
# detect_spikes


@pytest.mark.parametrize("data, threshold, refractory, expected", [
    ([0, -5, -3, -7, 0, 0], 2, 3, [3]),
    ([], 1.0, 30, []),
    ([0.5, -0.5, 1.0], 1.0, 30, []),
    ([0, -2, 0, -1], 2, 1, []),                    # equal to -threshold starts nothing
    ([0, -4, -1, -4, 0], 2, 5, [1]),               # equal minima: the first
    ([0, 0, 0, -3, -5], 2, 10, [4]),               # window cut at the end of the data
    ([-3, -3, 0, -4], 2, 0, [0, 1, 3]),            # refractory 0 acts as 1
    ([-3, -3, 0, -4], 2, 1, [0, 1, 3]),
    ([0, -3, 5, -9, 2, -20], 2, 2**64 - 1, [5]),   # one window to the end, no wrap
    ([np.nan, -3, np.nan, -5, np.nan], 2, 4, [3]),  # NaN never starts or wins
    ([0, 1, 2, 3], -1.5, 1, [0, 1]),               # negative threshold: below +1.5
    ([-5, -6], np.nan, 1, []),
    ([-3, 0, 0, -9, -3, 0], 2, 4, [3, 4]),         # spikes one sample apart across two windows
    # A descent crossing -2 at sample 3 and bottoming out at -7 five samples later, inside the
    # window 3..10 of refractory 8: the minimum at 8 is reported, not the crossing. The -9 at 11,
    # past the window, starts a spike of its own although the data never rose above -2.
    ([0, 0, 0, -2.5, -3, -4, -5, -6, -7, -6, -5, -9, -3, 0, 0], 2, 8, [8, 11]),
])
def test_detect_spikes_cases(data, threshold, refractory, expected):
    out = vtl.detect_spikes(np.array(data, dtype=np.float64), threshold, refractory)
    assert out.dtype == np.int64 and out.tolist() == expected


def test_detect_spikes_default_refractory_and_recipe():
    rng = np.random.default_rng(5)
    x = rng.standard_normal(20000)

    def recipe(x, thr, r):
        out, j = [], 0
        while j < len(x):
            if x[j] < -thr:
                end = min(j + max(r, 1), len(x))
                out.append(j + int(np.argmin(x[j:end])))
                j = end
            else:
                j += 1
        return out

    for thr, r in [(2.0, 30), (1.0, 7), (3.0, 1)]:
        assert vtl.detect_spikes(x, thr, r).tolist() == recipe(x, thr, r)
    assert vtl.detect_spikes(x, 2.0).tolist() == recipe(x, 2.0, 30)


def test_detect_spikes_finds_every_true_spike_once():
    data, times, _ = three_unit_recording(seed=1)
    found = vtl.detect_spikes(data, 5.0 * np.median(np.abs(data)) / SIGMA, 30)
    assert len(found) == len(times)
    assert np.abs(found - times).max() <= 2


def test_detect_spikes_argument_errors():
    x = np.zeros(10)
    with pytest.raises(TypeError, match="argument 'data'"):
        vtl.detect_spikes(x.astype(np.float32), 1.0)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.detect_spikes(np.zeros(20)[::2], 1.0)
    with pytest.raises(OverflowError):
        vtl.detect_spikes(x, 1.0, -1)


# ---------------------------------------------------------------------------------------------
# extract_waveforms


def test_extract_waveforms_window_rule():
    n = 300
    data = np.arange(n, dtype=np.float64) * 0.5
    times = np.array([15, 16, n - 48, n - 47, -3, 100, 40, 100], dtype=np.int64)
    out = vtl.extract_waveforms(data, times, 64)
    kept = [16, n - 48, 100, 40, 100]   # order given, duplicates kept
    assert out.dtype == np.float64 and out.flags.c_contiguous
    assert np.array_equal(out, np.stack([data[t - 16:t + 48] for t in kept]))
    assert out[2, 16] == data[100]


@pytest.mark.parametrize("pre", [0, 31])
def test_extract_waveforms_pre_samples(pre):
    data = np.random.default_rng(0).standard_normal(100)
    times = np.array([0, 31, 50, 68, 69, 99], dtype=np.int64)
    out = vtl.extract_waveforms(data, times, 32, pre_samples=pre)
    expected = [data[t - pre:t - pre + 32] for t in times if t >= pre and t - pre + 32 <= 100]
    assert np.array_equal(out, np.array(expected).reshape(-1, 32))
    assert np.array_equal(vtl.extract_waveforms(data, times, 32, None), vtl.extract_waveforms(data, times, 32, 8))
    if pre == 0:  # 0 is not "unset": the spike's own sample is the first column
        assert np.array_equal(out[:, 0], data[[t for t in times if t + 32 <= 100]])


@pytest.mark.parametrize("window, pre", [(32, 32), (0, None), (10, 11)])
def test_extract_waveforms_pre_not_below_window(window, pre):
    with pytest.raises(ValueError, match="^pre_samples must be less than window$"):
        vtl.extract_waveforms(np.zeros(100), np.array([50]), window, pre)


def test_extract_waveforms_empty_and_absurd_sizes():
    data = np.zeros(10)
    assert vtl.extract_waveforms(data, np.array([], dtype=np.int64), 8).shape == (0, 8)
    # Windows and times near the integer limits are tested without any sum that could wrap.
    big = np.array([2**63 - 1, 5, 0], dtype=np.int64)
    assert vtl.extract_waveforms(data, big, 2**40, 0).shape == (0, 2**40)
    assert vtl.extract_waveforms(data, big, 2, 0).tolist() == [[0.0, 0.0], [0.0, 0.0]]
    with pytest.raises(MemoryError):
        vtl.extract_waveforms(data, big, 2**64 - 1, 0)
    with pytest.raises(MemoryError):
        vtl.extract_waveforms(data, big, 2**61, 0)


def test_extract_waveforms_argument_errors():
    for times in (np.array([1.0]), np.array([1], dtype=np.int32), np.array([1], dtype=np.uint64)):
        with pytest.raises(TypeError, match="argument 'spike_times'.*int64"):
            vtl.extract_waveforms(np.zeros(10), times, 4)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.extract_waveforms(np.zeros(10), np.arange(10, dtype=np.int64)[::2], 4)
    with pytest.raises(OverflowError):
        vtl.extract_waveforms(np.zeros(10), np.array([1]), -4)


# ---------------------------------------------------------------------------------------------
# estimate_noise_mad


@pytest.mark.parametrize("data, median", [
    ([], 0.0), ([-3.0], 3.0), ([1.0, -2.0], 1.5), ([3.0, -1.0, 2.0], 2.0), ([-0.0, 0.0], 0.0),
])
def test_noise_mad_small_cases(data, median):
    value = vtl.estimate_noise_mad(np.array(data, dtype=np.float64))
    assert value == (median / SIGMA if data else 0.0)


@pytest.mark.parametrize("n", [2, 19, 20, 21, 22, 1000, 1001])
def test_noise_mad_matches_numpy_median(n):
    x = np.round(np.random.default_rng(n).standard_normal(n) * 3.0, 1)  # with ties
    assert vtl.estimate_noise_mad(x) == np.median(np.abs(x)) / SIGMA


# Nothing is centred: an offset is measured as noise, where SciPy's MAD, which centres, is not
# moved. Without an offset the two agree.
@pytest.mark.parametrize("offset, sigma", [(0.0, 3.0), (50.0, 74.1), (-50.0, 74.1)])
def test_noise_mad_measures_an_offset(offset, sigma):
    stats = pytest.importorskip("scipy.stats")
    x = offset + 3.0 * np.random.default_rng(4).standard_normal(100_001)
    assert vtl.estimate_noise_mad(x) == pytest.approx(sigma, rel=2e-3)
    assert stats.median_abs_deviation(x, scale=SIGMA) == pytest.approx(3.0, rel=2e-3)


@pytest.mark.parametrize("n", [1, 5, 20, 21, 500])
def test_noise_mad_of_data_with_nan_is_nan(n):
    x = np.random.default_rng(0).standard_normal(n)
    x[n // 2] = np.nan
    assert np.isnan(np.median(np.abs(x))) and np.isnan(vtl.estimate_noise_mad(x))


# ---------------------------------------------------------------------------------------------
# spike_sort


def test_spike_sort_recovers_three_units():
    data, times, units = three_unit_recording(seed=2)
    result = vtl.spike_sort(data, 30000.0, threshold_std=5.0)  # no noise crossing in 90000 samples
    assert list(result) == ["spike_times", "waveforms", "labels", "templates", "pca_features"]
    st, wf, labels, templates, feats = (result[k] for k in result)
    assert st.dtype == np.int64 and labels.dtype == np.int64
    assert wf.shape == (len(st), 64) and feats.shape == (len(st), 3) and templates.shape == (3, 64)

    # Every true spike found once, at its trough give or take the noise.
    assert len(st) == len(times) and np.abs(st - times).max() <= 2
    assert np.array_equal(wf, np.stack([data[t - 16:t + 48] for t in st]))

    # One cluster per unit.
    pairs = {(lab, u) for lab, u in zip(labels.tolist(), units.tolist())}
    assert len(pairs) == 3 and {p[0] for p in pairs} == {0, 1, 2} and {p[1] for p in pairs} == {0, 1, 2}

    for c in range(3):
        assert np.allclose(templates[c], wf[labels == c].mean(axis=0), rtol=0, atol=1e-12)
    assert np.array_equal(labels, kmeans_recipe(feats, 3))

    pca = pytest.importorskip("sklearn.decomposition").PCA(n_components=3).fit(wf)
    ref = pca.transform(wf)
    signs = np.sign(np.sum(ref * feats, axis=0))
    assert np.allclose(feats, ref * signs, rtol=0, atol=1e-8 * np.abs(ref).max())


@pytest.mark.parametrize("scale", UNIT_SCALES)
def test_spike_sort_does_not_depend_on_units(scale):
    data, _, _ = three_unit_recording(seed=2)
    ref = vtl.spike_sort(data, 30000.0, threshold_std=5.0)
    got = vtl.spike_sort(data * scale, 30000.0, threshold_std=5.0)
    assert np.array_equal(got["spike_times"], ref["spike_times"])
    assert np.array_equal(got["labels"], ref["labels"])
    assert_in_units(got["templates"], ref["templates"], scale)
    assert_in_units(got["pca_features"], ref["pca_features"], scale)


@pytest.mark.parametrize("window", [32, 48])
def test_spike_sort_other_windows_and_cluster_counts(window):
    data, _, _ = three_unit_recording(seed=3, window=window)
    result = vtl.spike_sort(data, 20000.0, threshold_std=5.0, window=window, n_clusters=5)
    st, wf, labels = result["spike_times"], result["waveforms"], result["labels"]
    pre = window // 4
    assert np.array_equal(wf, np.stack([data[t - pre:t - pre + window] for t in st]))
    assert result["templates"].shape == (5, window) and labels.max() < 5
    assert np.array_equal(labels, kmeans_recipe(result["pca_features"], 5))

    single = vtl.spike_sort(data, 20000.0, threshold_std=5.0, window=window, n_clusters=1)
    assert not single["labels"].any()
    assert np.allclose(single["templates"][0], single["waveforms"].mean(axis=0), rtol=0, atol=1e-12)


# An offset moves the threshold with it: spikes go unseen until it is taken away again.
@pytest.mark.parametrize("offset, kept", [(5.0, 0), (50.0, 0), (-5.0, 61)])
def test_spike_sort_needs_data_without_an_offset(offset, kept):
    data, _, _ = three_unit_recording(seed=0)
    ref = vtl.spike_sort(data, 30000.0)
    assert len(ref["spike_times"]) == 166
    if kept == 0:
        with pytest.raises(ValueError, match="^Only 0 spikes detected, need at least 3$"):
            vtl.spike_sort(data + offset, 30000.0)
    else:
        found = vtl.spike_sort(data + offset, 30000.0)["spike_times"]
        assert len(found) == kept and np.isin(found, ref["spike_times"]).all()
    centred = vtl.spike_sort(data + offset - np.median(data + offset), 30000.0)
    assert np.array_equal(centred["spike_times"], ref["spike_times"])
    assert np.array_equal(centred["labels"], ref["labels"])


# The k-means runs once from fixed starts and can stop short: a k-means with restarts on the
# returned features finds the units where it does not.
@pytest.mark.parametrize("seed, fixed_starts_ari", [(0, 1.0), (1, 0.45), (2, 0.66)])
def test_spike_sort_clusters_from_fixed_starts_once(seed, fixed_starts_ari):
    cluster = pytest.importorskip("sklearn.cluster")
    metrics = pytest.importorskip("sklearn.metrics")
    data, times, units = three_unit_recording(seed=seed)
    result = vtl.spike_sort(data, 30000.0)
    st, features = result["spike_times"], result["pca_features"]
    nearest = np.abs(st[:, None] - times[None, :]).argmin(axis=1)
    true_spike = np.abs(times[nearest] - st) <= 3   # leaves out the few noise crossings
    truth = units[nearest][true_spike]
    assert np.array_equal(result["labels"], kmeans_recipe(features, 3))
    ari = metrics.adjusted_rand_score(truth, result["labels"][true_spike])
    assert ari == pytest.approx(fixed_starts_ari, abs=0.01)
    restarted = cluster.KMeans(3, n_init=10, random_state=0).fit_predict(features)
    assert metrics.adjusted_rand_score(truth, restarted[true_spike]) == 1.0


@pytest.mark.parametrize("sample_rate, refractory", [
    (30000.0, 30), (20000.0, 20), (11000.0, 11), (10999.0, 10), (1000.0, 10), (1e-3, 10),
])
def test_spike_sort_refractory_from_sample_rate(sample_rate, refractory):
    rng = np.random.default_rng(7)
    n = 20000
    data = rng.uniform(-1.0, 1.0, n)
    pulses = np.cumsum(rng.integers(5, 40, size=1000)) + 20
    pulses = pulses[pulses < n - 50]
    data[pulses] -= rng.uniform(20.0, 60.0, pulses.size)
    sigma = np.median(np.abs(data)) / SIGMA
    detected = vtl.detect_spikes(data, 4.0 * sigma, refractory)
    expected = [t for t in detected.tolist() if 16 <= t <= n - 48]
    result = vtl.spike_sort(data, sample_rate, n_clusters=1)
    assert result["spike_times"].tolist() == expected


def test_spike_sort_refractory_saturates():
    # 1e27 samples of refractory: one window runs to the end of the data instead of wrapping.
    data = np.tile([0.0, 0.0, -5.0, 0.0], 500)
    with pytest.raises(ValueError, match="^Only 1 spikes detected, need at least 2$"):
        vtl.spike_sort(data, 1e30, n_clusters=2)


def test_spike_sort_identical_waveforms_stay_in_one_cluster():
    data = np.zeros(2000)
    pulse = np.array([-1.0, -4.0, -2.0])
    for t in (100, 500, 900, 1300):
        data[t - 1:t + 2] = pulse
    result = vtl.spike_sort(data, 30000.0, n_clusters=3)
    assert result["spike_times"].tolist() == [100, 500, 900, 1300]
    assert not result["labels"].any() and not result["pca_features"].any()
    assert np.array_equal(result["templates"][0], data[84:148]) and not result["templates"][1:].any()


@pytest.mark.parametrize("data, kwargs, message", [
    (np.zeros(100), dict(window=40, n_clusters=0), "window must be 32, 48, or 64"),
    (np.zeros(100), dict(window=32, n_clusters=0), "n_clusters must be > 0"),
    (np.zeros(0), {}, "Only 0 spikes detected, need at least 3"),
    (np.zeros(1000), {}, "Only 0 spikes detected, need at least 3"),
    (np.r_[np.nan, np.zeros(999)], {}, "Only 0 spikes detected, need at least 3"),
    (np.r_[np.zeros(10), -1.0, np.zeros(500), -1.0, np.zeros(500), -1.0, np.zeros(20)], {},
     "Only 1 valid waveforms extracted, need at least 3"),
    (np.r_[np.zeros(100), -1.0, np.zeros(100)], dict(n_clusters=1), "Insufficient data for operation"),
    (np.r_[np.zeros(100), -1.0, np.zeros(100)], dict(n_clusters=2**63), "Only 1 spikes detected, need at least 9223372036854775808"),
    (np.r_[np.zeros(100), -1.0, np.zeros(100), -np.inf, np.zeros(100)], dict(n_clusters=2),
     "Eigendecomposition failed during PCA"),
])
def test_spike_sort_errors(data, kwargs, message):
    with pytest.raises(ValueError) as info:
        vtl.spike_sort(data, 30000.0, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("sample_rate, message", [
    (0.0, "sample_rate must be positive"), (-30000.0, "sample_rate must be positive"),
    (float("nan"), "sample_rate must be positive"), (float("inf"), "sample_rate must be finite"),
    (1e39, "sample_rate must be finite"),
])
def test_spike_sort_sample_rate_must_be_positive_and_finite(sample_rate, message):
    with pytest.raises(ValueError) as info:
        vtl.spike_sort(np.zeros(100), sample_rate)
    assert str(info.value) == message


def test_spike_sort_clustering_stops_on_ctrl_c():
    # 100k waveforms into 20000 clusters: minutes of k-means, unless the loop hears the signal.
    rng = np.random.default_rng(0)
    data = rng.uniform(-1.0, 1.0, 1_100_000)
    data[5::11] -= rng.uniform(10.0, 100.0, data[5::11].size)
    seconds = cpu_seconds_until_interrupted(lambda: vtl.spike_sort(data, 1000.0, window=32, n_clusters=20000))
    assert seconds < 2.0


def test_spike_sort_argument_errors():
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.spike_sort(np.zeros(200)[::2], 30000.0)
    with pytest.raises(OverflowError):
        vtl.spike_sort(np.zeros(100), 30000.0, n_clusters=-1)


# ---------------------------------------------------------------------------------------------
# WaveformPca


def structured_waveforms(n, window, seed=0):
    rng = np.random.default_rng(seed)
    basis = rng.standard_normal((6, window))
    scale = np.array([9.0, 6.0, 4.0, 3.0, 2.0, 1.5])
    return (rng.standard_normal((n, 6)) * scale) @ basis + 0.3 * rng.standard_normal((n, window)) + 2.0


@pytest.mark.parametrize("window, k", [(32, 3), (32, 5), (48, 3), (48, 5), (64, 3), (64, 5)])
def test_pca_matches_sklearn(window, k):
    decomposition = pytest.importorskip("sklearn.decomposition")
    x = structured_waveforms(300, window, seed=window + k)
    pca = vtl.WaveformPca(window, k)
    pca.fit(x)
    ref = decomposition.PCA(n_components=k).fit(x)
    assert pca.is_fitted and repr(pca) == f"WaveformPca(window={window}, n_components={k}, fitted=true)"
    assert np.allclose(pca.explained_variance_ratio, ref.explained_variance_ratio_, rtol=1e-9, atol=0)
    signs = np.sign(np.sum(pca.components * ref.components_, axis=1))
    assert np.allclose(pca.components, ref.components_ * signs[:, None], rtol=0, atol=1e-8)
    assert np.allclose(pca.transform(x), ref.transform(x) * signs, rtol=0, atol=1e-7)
    # A Fortran-ordered or strided copy of the same rows gives the same bits.
    assert np.array_equal(pca.transform(np.asfortranarray(x)), pca.transform(x))
    other = vtl.WaveformPca(window, k)
    other.fit(np.asfortranarray(x))
    assert np.array_equal(other.components, pca.components)


# At 2^1015 the raw sum of the 300 rows overflows; the balanced one does not.
@pytest.mark.parametrize("scale", UNIT_SCALES + [2.0**1015])
def test_pca_does_not_depend_on_units(scale):
    x = structured_waveforms(300, 48, seed=4)
    ref, pca = vtl.WaveformPca(48, 5), vtl.WaveformPca(48, 5)
    ref.fit(x)
    pca.fit(x * scale)
    assert_in_units(pca.transform(x * scale), ref.transform(x), scale)
    assert_in_units(pca.components, ref.components, scale, 0)
    assert_in_units(pca.explained_variance_ratio, ref.explained_variance_ratio, scale, 0)


def at_unit_range(x):
    """x times the power of two that brings its largest |value| into [1, 2)."""
    return np.ldexp(x, 1 - np.frexp(np.abs(x).max())[1])


@pytest.mark.parametrize("negative, exponent", [
    (False, 1023), (True, 1023),  # largest |sample| in [2^1023, 2^1024): units of 2^-1024, a subnormal
    (True, -664), (True, 664),    # every sample negative, far below and far above unit scale
])
def test_pca_at_the_ends_of_the_range_is_the_unit_fit_scaled(negative, exponent):
    x = structured_waveforms(75, 32, seed=9)
    if negative:
        x = x - (x.max() + 0.25)
    x = at_unit_range(x)
    assert not negative or (x < 0).all()
    ref, pca = vtl.WaveformPca(32, 3), vtl.WaveformPca(32, 3)
    ref.fit(x)
    eigenvalues = np.linalg.eigvalsh(np.cov(x, rowvar=False))[::-1]
    np.testing.assert_allclose(ref.explained_variance_ratio, eigenvalues[:3] / eigenvalues.sum(), rtol=1e-9)

    pca.fit(np.ldexp(x, exponent))
    assert np.array_equal(pca.components, ref.components)
    assert np.array_equal(pca.explained_variance_ratio, ref.explained_variance_ratio)
    # Rows near the mean, whose deviations stay finite at 2^1023; the projections are taken back
    # to unit scale exactly.
    rows = x.mean(axis=0) + 0.05 * (x[:10] - x.mean(axis=0))
    got = pca.transform(np.ldexp(rows, exponent))
    assert np.array_equal(np.ldexp(got, -exponent), ref.transform(rows))


@pytest.mark.parametrize("others, last", [(1.0, 1e200), (1e-30, 1e200), (0.0, 1e-200), (0.0, -1e200)])
def test_pca_of_waveforms_whose_scale_is_in_the_last_sample(others, last):
    # The other samples alone would be used as they are; the last one's squares overflow or
    # underflow. Its variance is all but the whole total: the first component is that sample.
    rng = np.random.default_rng(6)
    x = rng.standard_normal((40, 32)) * others
    x[:, -1] = (rng.standard_normal(40) + 3.0) * last
    pca = vtl.WaveformPca(32, 3)
    pca.fit(x)
    assert pca.explained_variance_ratio[0] == pytest.approx(1.0, rel=1e-12)
    np.testing.assert_allclose(pca.explained_variance_ratio[1:], 0.0, rtol=0, atol=1e-12)
    first = pca.components[0] * np.sign(pca.components[0, -1])
    np.testing.assert_allclose(first, np.eye(32)[-1], rtol=0, atol=1e-12)
    centred = x[:, -1] - x[:, -1].mean()
    np.testing.assert_allclose(pca.transform(x)[:, 0] * np.sign(pca.components[0, -1]), centred,
                               rtol=1e-12, atol=1e-12 * np.abs(centred).max())


def test_pca_new_object_and_constructor():
    pca = vtl.WaveformPca(48)
    assert (pca.window, pca.n_components, pca.is_fitted) == (48, 3, False)
    assert repr(pca) == "WaveformPca(window=48, n_components=3, fitted=false)"
    assert pca.components.shape == (3, 48) and not pca.components.any()
    assert pca.explained_variance_ratio.tolist() == [0.0, 0.0, 0.0]
    assert vtl.WaveformPca(window=64, n_components=5).components.shape == (5, 64)
    for args in [(32, 4), (16,), (128, 3), (48, 0)]:
        with pytest.raises(ValueError, match=r"^window must be 32, 48, or 64; n_components must be 3 or 5$"):
            vtl.WaveformPca(*args)
    with pytest.raises(OverflowError):
        vtl.WaveformPca(-64)
    with pytest.raises(TypeError, match="argument 'n_components'"):
        vtl.WaveformPca(33, 1.5)


def test_pca_edge_fits():
    pca = vtl.WaveformPca(32)
    pca.fit(np.tile(np.arange(32.0), (2, 1)))  # identical: zero covariance
    assert pca.explained_variance_ratio.tolist() == [0.0, 0.0, 0.0]
    assert np.array_equal(pca.components, np.eye(3, 32))
    assert np.array_equal(pca.transform(np.arange(32.0)[None, :]), np.zeros((1, 3)))

    x = np.zeros((5, 32))
    x[:, 7] = [1.0, -2.0, 4.0, 0.5, 3.0]
    pca.fit(x)
    assert np.array_equal(np.abs(pca.components[0]), np.eye(32)[7])
    assert pca.explained_variance_ratio[0] == 1.0 and pca.explained_variance_ratio[1:].tolist() == [0.0, 0.0]
    assert np.isclose(pca.transform(x)[:, 0] * pca.components[0, 7], x[:, 7] - x[:, 7].mean()).all()


@pytest.mark.parametrize("window, k, n", [(32, 3, 2), (32, 3, 3), (64, 5, 2), (48, 5, 4)])
def test_pca_of_fewer_waveforms_than_components_pads_with_arbitrary_ones(window, k, n):
    x = structured_waveforms(n, window, seed=n)
    pca = vtl.WaveformPca(window, k)
    pca.fit(x)  # accepted, where scikit-learn refuses n_components > n_samples
    ratio, comps = pca.explained_variance_ratio, pca.components
    ref = pytest.importorskip("sklearn.decomposition").PCA(n - 1).fit(x)
    np.testing.assert_allclose(ratio[:n - 1], ref.explained_variance_ratio_, rtol=1e-10)
    assert np.all(ratio[n - 1:] < 2e-16)
    np.testing.assert_allclose(comps @ comps.T, np.eye(k), atol=1e-12)
    assert np.abs(pca.transform(x)[:, n - 1:]).max() < 1e-12 * np.abs(x).max()


def test_pca_failures_leave_the_model_unchanged():
    x = structured_waveforms(50, 64)
    pca = vtl.WaveformPca(64)
    with pytest.raises(ValueError, match="^Model has not been fitted yet$"):
        pca.transform(x[:1])
    empty = pca.transform(np.zeros((0, 64)))
    assert empty.shape == (0, 3) and empty.dtype == np.float64
    pca.fit(x)
    before = (pca.components.copy(), pca.explained_variance_ratio.copy())
    bad_rows = [(x[:0], "Insufficient data for operation"), (x[:1], "Insufficient data for operation")]
    for value in (np.nan, np.inf, -np.inf):
        y = x.copy()
        y[3, 10] = value
        bad_rows.append((y, "Eigendecomposition failed during PCA"))
    for rows, message in bad_rows:
        with pytest.raises(ValueError) as info:
            pca.fit(rows)
        assert str(info.value) == message
        assert pca.is_fitted
        assert np.array_equal(pca.components, before[0]) and np.array_equal(pca.explained_variance_ratio, before[1])


def test_pca_array_checks():
    pca = vtl.WaveformPca(64)
    with pytest.raises(ValueError, match=r"^waveforms have 63 samples, expected 64$"):
        pca.fit(np.zeros((4, 63)))
    with pytest.raises(ValueError, match=r"^waveforms have 63 samples, expected 64$"):
        pca.transform(np.zeros((4, 126))[:, ::2])   # the length is reported before the layout
    with pytest.raises(TypeError, match="argument 'waveforms'"):
        pca.fit(np.zeros((4, 63), dtype=np.float32))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        pca.fit(np.zeros((4, 128))[:, ::2])


# ---------------------------------------------------------------------------------------------
# TemplateMatcher

VALID_MATCHERS = [(1, 32, 4), (1, 32, 8), (1, 32, 16), (1, 64, 4), (1, 64, 8), (1, 64, 16),
                  (4, 32, 8), (4, 64, 8), (8, 32, 8), (8, 64, 8)]
COMBINATION_MESSAGE = ("Unsupported (channels, window, max_templates) combination. channels: 1,4,8; "
                       "window: 32,64; max_templates: 4,8,16 (not all combos)")


def test_matcher_construction():
    m = vtl.TemplateMatcher()
    assert repr(m) == "TemplateMatcher(channels=1, window=64, max_templates=16, n_templates=0)"
    for c, w, n in VALID_MATCHERS:
        m = vtl.TemplateMatcher(c, w, n)
        assert (m.channels, m.window, m.max_templates, m.n_templates) == (c, w, n, 0)
        assert m.templates.shape == (0, w) and m.templates.dtype == np.float64
    for kwargs in [dict(channels=4), dict(channels=8, window=32), dict(window=48), dict(channels=2, max_templates=8),
                   dict(max_templates=32), dict(channels=4, max_templates=4)]:
        with pytest.raises(ValueError) as info:
            vtl.TemplateMatcher(**kwargs)
        assert str(info.value) == COMBINATION_MESSAGE
    with pytest.raises(OverflowError):
        vtl.TemplateMatcher(window=-1)


def test_matcher_add_templates():
    m = vtl.TemplateMatcher(8, 32, 8)
    rng = np.random.default_rng(0)
    rows = rng.standard_normal((8, 32))
    assert [m.add_template(r) for r in rows] == list(range(8))
    with pytest.raises(ValueError, match="^Maximum number of templates reached$"):
        m.add_template(rows[0])
    assert m.n_templates == 8 and np.array_equal(m.templates, rows)
    got = m.templates
    got[:] = 0.0
    assert np.array_equal(m.templates, rows)

    m = vtl.TemplateMatcher()
    with pytest.raises(ValueError, match=r"^template has 0 samples, expected 64$"):
        m.add_template(np.zeros(0))
    with pytest.raises(ValueError, match=r"^template has 256 samples, expected 64$"):
        m.add_template(np.zeros(256))
    for bad in (np.zeros(64, dtype=np.float32), np.zeros((1, 64))):
        with pytest.raises(TypeError, match="argument 'template'"):
            m.add_template(bad)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        m.add_template(np.zeros(128)[::2])
    assert m.n_templates == 0


def test_matcher_matches_nearest_and_most_similar():
    spatial = pytest.importorskip("scipy.spatial.distance")
    rng = np.random.default_rng(3)
    m = vtl.TemplateMatcher(1, 64, 16)
    templates = rng.standard_normal((10, 64))
    for t in templates:
        m.add_template(t)
    x = templates[rng.integers(0, 10, 200)] + 0.8 * rng.standard_normal((200, 64))
    x = np.asfortranarray(x)  # read in logical order whatever the layout

    labels, dist = m.match_waveforms(x)
    d = spatial.cdist(x, templates)
    assert labels.dtype == np.int64 and dist.dtype == np.float64
    assert np.array_equal(labels, d.argmin(axis=1)) and np.allclose(dist, d.min(axis=1), rtol=1e-12)

    labels, score = m.match_waveforms(x, method="ncc")
    s = 1.0 - spatial.cdist(x, templates, "cosine")
    assert np.array_equal(labels, s.argmax(axis=1)) and np.allclose(score, s.max(axis=1), rtol=1e-12)


# "ncc" is the cosine of the raw values, higher is closer: a template plus an offset does not
# score 1 against it, as a zero-mean correlation would, until both lose their means. The
# channel count changes none of this.
@pytest.mark.parametrize("channels", [1, 4, 8])
@pytest.mark.parametrize("offset", [0.0, 1.0, 5.0])
def test_matcher_ncc_is_the_uncentred_cosine(channels, offset):
    rng = np.random.default_rng(21)
    templates = rng.standard_normal((3, 32))
    x = templates[[0, 1, 2, 0]] + offset
    m, centred = vtl.TemplateMatcher(channels, 32, 8), vtl.TemplateMatcher(channels, 32, 8)
    for t in templates:
        m.add_template(t)
        centred.add_template(t - t.mean())
    labels, scores = m.match_waveforms(x, "ncc")
    cosine = (x @ templates.T) / np.outer(np.linalg.norm(x, axis=1), np.linalg.norm(templates, axis=1))
    assert np.array_equal(labels, cosine.argmax(axis=1)) and np.allclose(scores, cosine.max(axis=1), rtol=1e-12)
    assert np.allclose(scores, 1.0, rtol=0, atol=1e-12) == (offset == 0.0)
    assert [np.corrcoef(w, templates[k])[0, 1] for w, k in zip(x, [0, 1, 2, 0])] == pytest.approx([1.0] * 4)
    labels, scores = centred.match_waveforms(x - x.mean(axis=1, keepdims=True), "ncc")
    assert labels.tolist() == [0, 1, 2, 0] and scores == pytest.approx([1.0] * 4)


def ncc_case(seed=11):
    """Eight templates of different norms, one of them zero, and waveforms near them plus a zero
    row; the NumPy cosine of each pair, 0.0 where either norm is zero."""
    rng = np.random.default_rng(seed)
    templates = rng.standard_normal((8, 32)) * np.linspace(0.5, 4.0, 8)[:, None]
    templates[5] = 0.0
    x = templates[rng.integers(0, 8, 80)] + 0.7 * rng.standard_normal((80, 32))
    x[17] = 0.0
    nx, nt = np.linalg.norm(x, axis=1), np.linalg.norm(templates, axis=1)
    cosine = (x @ templates.T) / np.outer(np.where(nx > 0, nx, 1.0), np.where(nt > 0, nt, 1.0))
    return templates, x, cosine


def ncc_scores(templates, x):
    m = vtl.TemplateMatcher(1, 32, 8)
    for t in templates:
        m.add_template(t)
    return m.match_waveforms(x, "ncc")


# Waveforms and templates each at their own scale, from where their squares underflow to where
# they overflow; exact powers of two give the scale-1 scores to the bit.
NCC_SCALES = [(s, s) for s in (1e-300, 1e-170, 1e-140, 1e-30, 1e-16, 1e16, 1e30, 1e140, 1e170, 1e300,
                               2.0**-1000, 2.0**-600, 2.0**470, 2.0**1000)] + [
    (1e-200, 1.0), (1.0, 1e-200), (1e-140, 1e140), (1e250, 1e-250), (2.0**-700, 2.0**900)] + [
    # Sums of squares between 2^-900 and 2^-300: small, yet used as they are, without rescaling.
    (1e-60, 1e-60), (1e-100, 1e-100), (1e-130, 1e-130), (1e-60, 1.0), (1.0, 1e-100), (1e-130, 1e130)]


@pytest.mark.parametrize("x_scale, t_scale", NCC_SCALES)
def test_matcher_ncc_has_no_units(x_scale, t_scale):
    templates, x, cosine = ncc_case()
    ref_labels, ref_scores = ncc_scores(templates, x)
    labels, scores = ncc_scores(templates * t_scale, x * x_scale)
    assert np.array_equal(labels, cosine.argmax(axis=1)) and np.array_equal(labels, ref_labels)
    np.testing.assert_allclose(scores, cosine.max(axis=1), rtol=1e-12, atol=0)
    assert labels[17] == 0 and scores[17] == 0.0  # the zero waveform
    if is_power_of_two(x_scale) and is_power_of_two(t_scale):
        assert np.array_equal(scores, ref_scores)


@pytest.mark.parametrize("scale", [1e-60, 1e-100, 1e-130, 2.0**-400])
def test_matcher_ncc_scores_a_small_waveform_one_against_itself(scale):
    _, x, _ = ncc_case()
    rows = np.delete(x, 17, axis=0)[:8] * scale
    m = vtl.TemplateMatcher(1, 32, 8)
    for row in rows:
        m.add_template(row)
    labels, scores = m.match_waveforms(rows, "ncc")
    assert labels.tolist() == list(range(8))
    np.testing.assert_allclose(scores, 1.0, rtol=1e-15, atol=0)


def test_matcher_ncc_tells_a_zero_template_from_a_tiny_one():
    w = np.sin(np.arange(32.0))
    for tiny in (1e-20, 1e-200, 5e-324):  # the smallest subnormal: only its sign survives
        m = vtl.TemplateMatcher(1, 32, 4)
        m.add_template(np.zeros(32))
        m.add_template(np.where(np.arange(32) == 1, tiny, 0.0))
        labels, scores = m.match_waveforms(np.stack([w, -w, np.zeros(32), 1e-300 * w]), "ncc")
        expected = np.sin(1.0) / np.linalg.norm(w)
        assert labels.tolist() == [1, 0, 0, 1]
        np.testing.assert_allclose(scores, [expected, 0.0, 0.0, expected], rtol=1e-15, atol=0)


def pair(matcher, x, method="euclidean"):
    labels, values = matcher.match_waveforms(np.atleast_2d(np.asarray(x, dtype=np.float64)), method)
    return labels[0], values[0]


def test_matcher_special_cases():
    w = np.zeros(32)
    w[3], w[9] = 3.0, 4.0
    nan_row = np.full(32, np.nan)

    m = vtl.TemplateMatcher(1, 32, 4)
    for method in ("euclidean", "ncc"):
        labels, values = m.match_waveforms(np.zeros((3, 32)), method)
        assert labels.tolist() == [-1] * 3 and np.isnan(values).all()
        labels, values = m.match_waveforms(np.zeros((0, 32)), method)
        assert labels.shape == values.shape == (0,) and labels.dtype == np.int64

    m.add_template(np.zeros(32))
    assert pair(m, w) == (0, 5.0)
    assert pair(m, nan_row) == (0, DBL_MAX)
    assert pair(m, w, "ncc") == (0, 0.0)          # a zero template scores 0.0

    m = vtl.TemplateMatcher(1, 32, 4)
    m.add_template(-2.0 * w)
    m.add_template(np.zeros(32))
    assert pair(m, w, "ncc") == (1, 0.0)          # beats the anticorrelated template
    assert pair(m, np.zeros(32), "ncc") == (0, 0.0)
    assert pair(m, nan_row, "ncc") == (1, 0.0)

    m = vtl.TemplateMatcher(1, 32, 4)
    m.add_template(w)
    m.add_template(w)
    assert pair(m, 2.5 * w, "ncc")[0] == 0 and np.isclose(pair(m, 2.5 * w, "ncc")[1], 1.0, rtol=1e-15)
    assert pair(m, w + 1.0)[0] == 0
    assert pair(m, nan_row, "ncc") == (0, -DBL_MAX)
    m2 = vtl.TemplateMatcher(1, 32, 4)
    m2.add_template(w)
    assert np.isclose(pair(m2, -0.5 * w, "ncc")[1], -1.0, rtol=1e-15)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_matcher_non_finite_waveforms_and_templates(bad):
    rng = np.random.default_rng(9)
    a, b, w = rng.standard_normal((3, 32))
    spoilt = b.copy()
    spoilt[5] = bad
    for first, second in ((spoilt, a), (a, spoilt)):
        m = vtl.TemplateMatcher(1, 32, 4)
        m.add_template(first)
        m.add_template(second)
        finite_index = 1 if first is spoilt else 0
        for method in ("euclidean", "ncc"):
            assert pair(m, w, method)[0] == finite_index      # the spoilt template is passed over
            assert pair(m, spoilt, method) == (0, DBL_MAX if method == "euclidean" else -DBL_MAX)


def test_matcher_euclidean_distance_overflowing_everywhere_gives_label_0():
    # The squared differences are summed as they are: past float64's largest the distance is
    # inf, no better than the start, and the label stays 0 even on a template holding a NaN.
    m = vtl.TemplateMatcher(1, 32, 4)
    m.add_template(np.full(32, np.nan))
    m.add_template(np.full(32, 1e153))
    near, far = np.full(32, -1e153), np.full(32, -3e153)   # sums 1.28e308 and 2.9e308
    assert pair(m, near) == (1, pytest.approx(np.sqrt(32) * 2e153, rel=1e-14))
    assert pair(m, far) == (0, DBL_MAX)


def test_matcher_argument_errors():
    m = vtl.TemplateMatcher()
    for method in ("NCC", "Euclidean", " ncc", ""):
        with pytest.raises(ValueError, match="^method must be 'euclidean' or 'ncc'$"):
            m.match_waveforms(np.zeros((2, 64)), method)
    with pytest.raises(ValueError, match=r"^waveforms have 32 samples, expected 64$"):
        m.match_waveforms(np.zeros((5, 32)), "bad")
    with pytest.raises(ValueError, match="^method must be 'euclidean' or 'ncc'$"):
        m.match_waveforms(np.zeros((5, 128))[:, ::2], "bad")
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        m.match_waveforms(np.zeros((5, 128))[:, ::2])
    with pytest.raises(TypeError, match="argument 'method'"):
        m.match_waveforms(np.zeros((5, 64)), 1)


def test_matcher_update_template_running_mean():
    rng = np.random.default_rng(4)
    a, w, v = rng.standard_normal((3, 64))
    m = vtl.TemplateMatcher(1, 64, 4)
    m.add_template(a)
    m.add_template(a)
    assert m.update_template(0, w) is None
    assert np.array_equal(m.templates[0], w * 0.5 + a * 0.5)
    m.update_template(idx=0, waveform=v)
    assert np.array_equal(m.templates[0], v * (1.0 / 3.0) + (w * 0.5 + a * 0.5) * (1.0 - 1.0 / 3.0))
    assert np.allclose(m.templates[0], (a + w + v) / 3.0, rtol=1e-14)
    assert np.array_equal(m.templates[1], a)

    before = m.templates
    for idx in (2, 3, 1000):
        with pytest.raises(ValueError) as info:
            m.update_template(idx, w)
        assert str(info.value) == f"idx must be less than n_templates (2), got {idx}"
    assert np.array_equal(m.templates, before)
    with pytest.raises(OverflowError):
        m.update_template(-1, w)
    with pytest.raises(ValueError, match=r"^waveform has 63 samples, expected 64$"):
        m.update_template(0, w[:63])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        m.update_template(0, np.zeros(128)[::2])


# ---------------------------------------------------------------------------------------------


def fitted_pca():
    pca = vtl.WaveformPca(32)
    pca.fit(structured_waveforms(40, 32))
    return pca


def matcher_with_a_template():
    m = vtl.TemplateMatcher(1, 32, 4)
    m.add_template(np.linspace(-1.0, 1.0, 32))
    return m


# Every array argument of the spike functions and classes must be contiguous (a 2-D one in C or
# Fortran order): a strided view is refused where NumPy would take it, and its contiguous copy
# gives what the view holds.
RECORDING = np.random.default_rng(8).standard_normal((400, 3))
RECORDING[::37, 1] -= 12.0
STRIDED_CALLS = {
    "estimate_noise_mad": lambda x: vtl.estimate_noise_mad(x),
    "detect_spikes": lambda x: vtl.detect_spikes(x, 5.0),
    "extract_waveforms": lambda x: vtl.extract_waveforms(x, np.array([20, 90], dtype=np.int64), 32),
    "spike_sort": lambda x: vtl.spike_sort(x, 30000.0, window=32, n_clusters=2)["spike_times"],
    "WaveformPca.transform": lambda x: fitted_pca().transform(x[None, :32]),
    "TemplateMatcher.add_template": lambda x: matcher_with_a_template().add_template(x[:32]),
    "TemplateMatcher.update_template": lambda x: matcher_with_a_template().update_template(0, x[:32]),
}


@pytest.mark.parametrize("name", list(STRIDED_CALLS))
@pytest.mark.parametrize("view", ["column", "every other"])
def test_strided_arrays_are_refused(name, view):
    call = STRIDED_CALLS[name]
    x = RECORDING[:, 1] if view == "column" else np.repeat(RECORDING[:, 1], 2)[::2]
    assert not x.flags.c_contiguous
    with pytest.raises(TypeError) as info:
        call(x)
    assert str(info.value) == "The given array is not contiguous"
    got, expected = call(np.ascontiguousarray(x)), call(RECORDING[:, 1].copy())
    assert (got is None and expected is None) or np.array_equal(got, expected)


def test_pca_transform_takes_c_and_fortran_order_but_no_strided_view():
    pca = fitted_pca()
    x = structured_waveforms(10, 32, seed=1)
    assert np.array_equal(pca.transform(np.asfortranarray(x)), pca.transform(x))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        pca.transform(np.repeat(x, 2, axis=0)[::2])


def test_largest_configurations_run_on_a_small_stack():
    data, _, _ = three_unit_recording(seed=4, seconds=1)
    x = structured_waveforms(40, 64)

    def work():
        out = vtl.spike_sort(data, 30000.0, window=64)
        pca = vtl.WaveformPca(64, 5)
        pca.fit(x)
        pca.fit(np.asfortranarray(x))
        m = vtl.TemplateMatcher(1, 64, 16)
        for row in x[:16]:
            m.add_template(row)
        m.update_template(3, x[20])
        return (out["templates"].shape, pca.transform(x).shape, pca.components.shape,
                pca.explained_variance_ratio.shape, m.templates.shape, m.match_waveforms(x, "ncc")[0].shape,
                m.match_waveforms(x)[0].shape, vtl.extract_waveforms(data, np.array([100, 200]), 64).shape,
                vtl.detect_spikes(data, 4.0).dtype, type(vtl.estimate_noise_mad(data)))

    assert run_on_small_stack(work) == ((3, 64), (40, 5), (5, 64), (5,), (16, 64), (40,), (40,), (2, 64),
                                        np.int64, float)
