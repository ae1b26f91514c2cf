"""Neural recording: spikes of three units sorted, and spikes inferred from calcium.

1. Two seconds of a synthetic extracellular recording at 30 kHz: three units, each with its
   own spike shape and size, firing at known times in unit-variance noise. `detect_spikes`
   finds the spikes at a threshold set from `estimate_noise_mad`, and `spike_sort` cuts,
   projects and clusters them; every cluster should hold the spikes of one unit.
2. A noiseless calcium trace that follows c[t] = gamma * c[t-1] + s[t] from spikes of known
   sizes at known samples. `OasisDeconvolution` should find those spikes, with their sizes,
   at those samples.
"""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(2)

# 1. Spike sorting ------------------------------------------------------------------------
fs, n = 30000.0, 60000
lag = np.arange(48)


def spike_shape(trough, width, rebound):
    """A negative trough at sample 16 of 48, then a slower positive rebound."""
    return (-trough * np.exp(-0.5 * ((lag - 16) / width) ** 2)
            + rebound * np.exp(-0.5 * ((lag - 26) / (2.5 * width)) ** 2))


shapes = [spike_shape(8.0, 1.5, 2.0), spike_shape(14.0, 2.5, 5.0), spike_shape(20.0, 1.2, 1.0)]
# Spike onsets at least 3 ms apart so that no two spikes overlap; each goes to a random unit.
onsets = np.cumsum(rng.integers(90, 600, size=n // 400))
onsets = onsets[onsets < n - 100] + 50
units = rng.integers(0, 3, size=onsets.size)
data = rng.standard_normal(n)
for onset, unit in zip(onsets, units):
    data[onset:onset + 48] += shapes[unit]
true_times = onsets + 16                                    # the trough of every spike

sigma = vtl.estimate_noise_mad(data)
times = vtl.detect_spikes(data, 5.0 * sigma, refractory=30)
distance = np.abs(times[:, None] - true_times[None, :]).min(axis=1)
print(f"{true_times.size} spikes put in; detect_spikes at 5 x {sigma:.2f} found {times.size}, "
      f"{int((distance <= 2).sum())} within 2 samples of a true one")
if times.size != true_times.size or distance.max() > 2:
    raise SystemExit("detect_spikes did not find exactly the spikes that were put in")

result = vtl.spike_sort(data, fs, threshold_std=5.0, window=64, n_clusters=3)
nearest = np.abs(result["spike_times"][:, None] - true_times[None, :]).argmin(axis=1)
truth, labels = units[nearest], result["labels"]
agreement = 0
for cluster in range(3):
    members = truth[labels == cluster]
    unit = int(np.bincount(members, minlength=3).argmax())
    agreement += int((members == unit).sum())
    trough = result["templates"][cluster].min()
    print(f"cluster {cluster}: {members.size} spikes, {np.mean(members == unit):.0%} of them "
          f"from unit {unit} (template trough {trough:.1f}, unit trough {shapes[unit].min():.1f})")
purity = agreement / labels.size
dominant = {int(np.bincount(truth[labels == c], minlength=3).argmax()) for c in range(3)}
if dominant != {0, 1, 2} or purity < 0.95:
    raise SystemExit(f"spike_sort did not recover the three units (purity {purity:.0%})")

# 2. Calcium deconvolution ----------------------------------------------------------------
gamma, steps = 0.95, 400
spike_samples = [20, 60, 61, 150, 230, 300, 340]
spike_sizes = [1.0, 0.8, 0.6, 2.0, 0.5, 1.5, 1.0]
spikes = np.zeros(steps)
spikes[spike_samples] = spike_sizes
calcium = np.zeros(steps)
for i in range(steps):
    calcium[i] = spikes[i] + (gamma * calcium[i - 1] if i else 0.0)

oasis = vtl.OasisDeconvolution(channels=1, gamma=gamma, lambda_=0.01)
baseline = np.zeros(1, dtype=np.float32)
inferred = np.array([oasis.update(np.array([c], dtype=np.float32), baseline)[1][0]
                     for c in calcium])
found = np.flatnonzero(inferred > 0.01)
sizes = ", ".join(f"{size:.2f}" for size in inferred[found])
print(f"OASIS: spikes put in at samples {spike_samples}, found at {found.tolist()} "
      f"(sizes {sizes})")
if found.tolist() != spike_samples or not np.allclose(inferred[found], spike_sizes, atol=0.02):
    raise SystemExit("OASIS did not recover the calcium trace's spikes at their samples")
