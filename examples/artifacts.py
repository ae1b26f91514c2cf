"""Artifacts: eye blinks found, flagged and removed from 8-channel EEG.

Ten seconds of synthetic EEG at 250 Hz (microvolts): seven background sources (four rhythms
and three noise sources, about 10 uV RMS on each electrode) and one blink source, five
150 uV bumps of 0.1 s at known times, seen most strongly on the frontal electrodes.
The example

1. unmixes the recording with `Ica`, picks the blink component (the most peaked one) and
   rebuilds the channels without it;
2. flags the blinks sample by sample with `ArtifactDetector` (a fixed amplitude limit) and
   with `ZscoreArtifact` (a limit in standard deviations, learnt in the first second);
3. follows the amplitude of the frontal channel with `EnvelopeFollower` and `WindowedRms`,
   before and after the blinks were removed.

Every result is checked against the blink times the example put in.
"""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(5)
fs, n_samples, channels = 250.0, 2500, 8
t = np.arange(n_samples) / fs
blink_times = [1.5, 3.2, 5.0, 6.8, 8.6]
blink = sum(150.0 * np.exp(-0.5 * ((t - bt) / 0.1) ** 2) for bt in blink_times)
blink_pattern = np.array([1.0, 0.9, 0.6, 0.4, 0.2, 0.1, 0.05, 0.02])   # frontal to occipital
rhythms = [np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi)) for f in (6.0, 10.0, 13.0, 21.0)]
noise = list(rng.uniform(-1.0, 1.0, (3, n_samples)))
background = 20.0 * np.column_stack(rhythms + noise) @ rng.uniform(-0.6, 0.6, (channels, 7)).T
eeg = background + np.outer(blink, blink_pattern)                        # (samples, channels)
in_blink = np.zeros(n_samples, dtype=bool)                               # within 0.3 s of one
for bt in blink_times:
    in_blink |= np.abs(t - bt) < 0.3

# 1. ICA: the blink is the component with the highest kurtosis; remove it.
ica = vtl.Ica(channels=channels)
ica.fit(eeg)
sources = ica.transform(eeg)
centred = sources - sources.mean(axis=0)
kurtosis = (centred ** 4).mean(axis=0) / (centred ** 2).mean(axis=0) ** 2
component = int(np.argmax(kurtosis))
match = abs(np.corrcoef(sources[:, component], blink)[0, 1])
cleaned = ica.remove_components(eeg, [component])
# The recording's mean stays in the rebuilt channels; compare the fluctuations.
difference = (cleaned - cleaned.mean(axis=0)) - (background - background.mean(axis=0))
residual = np.sqrt(np.mean(difference[:, 0] ** 2))
print(f"ICA: component {component} follows the blinks (correlation {match:.3f}); without it "
      f"the frontal channel, where blinks reached {eeg[:, 0].max():.0f} uV, is "
      f"{residual:.2f} uV RMS away from the blink-free EEG ({background[:, 0].std():.1f} uV RMS)")
if match < 0.99 or residual > 0.1 * background[:, 0].std():
    raise SystemExit("ICA did not isolate the blink source")

# 2. Flags. A fixed limit of 60 uV, and a z-score limit of 6 learnt on the first second.
samples = eeg.astype(np.float32)
amplitude = vtl.ArtifactDetector.amplitude_only(channels, 60.0)
amplitude_flags = np.array([amplitude.detect_any(s) for s in samples])
zscore = vtl.ZscoreArtifact(channels=channels, threshold=6.0, min_samples=250)
for s in samples[:250]:
    zscore.update(s)
zscore.freeze()
zscore_flags = np.array([zscore.detect(s).any() for s in samples[250:]])
zscore_flags = np.concatenate([np.zeros(250, dtype=bool), zscore_flags])
for name, flags in [("ArtifactDetector", amplitude_flags), ("ZscoreArtifact", zscore_flags)]:
    hits = [bool(flags[np.abs(t - bt) < 0.3].any()) for bt in blink_times]
    print(f"{name}: {int(flags.sum())} samples flagged, {sum(hits)} of {len(blink_times)} "
          f"blinks caught, {int((flags & ~in_blink).sum())} flags away from a blink")
    if not all(hits) or (flags & ~in_blink).any():
        raise SystemExit(f"{name} did not flag exactly the blinks")

# 3. Amplitude of the frontal channel: a 50 ms / 200 ms envelope, and a 64-sample RMS.
envelope = vtl.EnvelopeFollower(channels=1, sample_rate=fs, attack_time=0.05, release_time=0.2)
frontal = np.ascontiguousarray(samples[:, :1])
frontal_clean = (cleaned[:, :1] - cleaned[:, :1].mean()).astype(np.float32)
for name, channel in [("before ICA", frontal), ("after ICA", frontal_clean)]:
    envelope.reset()
    amplitude_trace = envelope.process_block(channel)[:, 0]
    ratio = amplitude_trace[in_blink].max() / amplitude_trace[~in_blink].max()
    print(f"envelope {name}: {amplitude_trace[in_blink].max():.0f} uV at the blinks, "
          f"{amplitude_trace[~in_blink].max():.0f} uV at most elsewhere")
    if (ratio > 3.0) != (name == "before ICA"):
        raise SystemExit(f"the envelope {name} does not follow the blinks' amplitude")

rms = vtl.WindowedRms(channels=1, window_size=64)
trace = np.full(n_samples, np.nan)
worst = 0.0
for i, sample in enumerate(frontal):
    rms.process(sample)
    if rms.is_ready:
        trace[i] = rms.rms()[0]
        expected = np.sqrt(np.mean(frontal[i - 63:i + 1, 0].astype(np.float64) ** 2))
        worst = max(worst, abs(trace[i] - expected) / expected)
print(f"windowed RMS: up to {np.nanmax(trace[in_blink]):.0f} uV at the blinks, "
      f"{trace[-1]:.2f} uV over the last 64 samples; at most {worst:.1e} (relative) away from "
      f"the RMS of its window all along")
if not worst < 1e-6:
    raise SystemExit("the windowed RMS drifted away from the RMS of its window")
