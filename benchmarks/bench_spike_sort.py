"""Spike sorting against what a user would write with NumPy, SciPy and scikit-learn."""
import numpy as np
from scipy.spatial.distance import cdist
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA

import vantelis as vtl

FS = 30000


def recording(seconds=10, seed=0):
    """Unit-variance noise with three spike shapes at about 30 spikes per second."""
    rng = np.random.default_rng(seed)
    n = FS * seconds
    t = np.arange(64) - 16.0
    shapes = [-10 * np.exp(-t**2 / 4), -18 * np.exp(-t**2 / 20), -28 * np.exp(-t**2 / 8) + 9 * np.exp(-(t - 6) ** 2 / 6)]
    times = np.cumsum(rng.integers(300, 1700, size=n // 300)) + 100
    times = times[times < n - 64]
    data = rng.standard_normal(n)
    for k, s in zip(times, rng.integers(0, 3, times.size)):
        data[k - 16:k + 48] += shapes[s]
    return data


def numpy_detect(x, threshold, refractory):
    """Negative crossings by NumPy, then the refractory windows over the crossings."""
    out = []
    free = 0
    for j in np.flatnonzero(x < -threshold):
        if j < free:
            continue
        end = min(j + refractory, len(x))
        out.append(j + int(np.argmin(x[j:end])))
        free = end
    return np.array(out, dtype=np.int64)


def numpy_pipeline(x):
    sigma = np.median(np.abs(x)) / 0.6745
    times = numpy_detect(x, 4.0 * sigma, 30)
    times = times[(times >= 16) & (times <= len(x) - 48)]
    waveforms = x[times[:, None] + np.arange(-16, 48)]
    features = PCA(n_components=3).fit_transform(waveforms)
    labels = KMeans(n_clusters=3, n_init=1, random_state=0).fit_predict(features)
    return times, labels


def cases():
    x = recording()
    sigma = vtl.estimate_noise_mad(x)
    times = vtl.detect_spikes(x, 4.0 * sigma, 30)
    waveforms = vtl.extract_waveforms(x, times, 64)
    pca = vtl.WaveformPca(64, 3)
    # A long session's worth of narrow waveforms, where the covariance pass, not the eigensolver,
    # is most of the fit.
    many = np.random.default_rng(7).standard_normal((5000, 32))
    narrow = vtl.WaveformPca(32, 3)
    matcher = vtl.TemplateMatcher(1, 64, 16)
    for row in waveforms[:16]:
        matcher.add_template(row)
    templates = matcher.templates
    n = len(x) // FS
    return [
        (f"detect_spikes, {n} s at 30 kHz ({len(times)} spikes)", lambda: vtl.detect_spikes(x, 4.0 * sigma, 30),
         "NumPy crossings + refractory loop", lambda: numpy_detect(x, 4.0 * sigma, 30)),
        (f"estimate_noise_mad, {n} s at 30 kHz", lambda: vtl.estimate_noise_mad(x),
         "np.median(np.abs(x)) / 0.6745", lambda: np.median(np.abs(x)) / 0.6745),
        (f"extract_waveforms, {len(times)} x 64", lambda: vtl.extract_waveforms(x, times, 64),
         "NumPy fancy indexing", lambda: x[times[:, None] + np.arange(-16, 48)]),
        (f"WaveformPca(64, 3).fit, {len(waveforms)} waveforms", lambda: pca.fit(waveforms),
         "sklearn PCA(3).fit", lambda: PCA(n_components=3).fit(waveforms)),
        (f"WaveformPca(32, 3).fit, {len(many)} waveforms", lambda: narrow.fit(many),
         "sklearn PCA(3).fit", lambda: PCA(n_components=3).fit(many)),
        (f"TemplateMatcher.match_waveforms, {len(waveforms)} x 16 templates",
         lambda: matcher.match_waveforms(waveforms),
         "scipy cdist + argmin/min", lambda: (lambda d: (d.argmin(1), d.min(1)))(cdist(waveforms, templates))),
        (f"spike_sort, {n} s at 30 kHz, 3 clusters", lambda: vtl.spike_sort(x, 30000.0),
         "NumPy detection + sklearn PCA + KMeans(n_init=1)", lambda: numpy_pipeline(x)),
    ]
