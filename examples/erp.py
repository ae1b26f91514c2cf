"""ERP: a P300 brought out of the background with epoch averaging and xDAWN.

Each synthetic epoch is 0.8 s of 8-channel EEG at 250 Hz, time-locked to a stimulus. Every
stimulus evokes a small early wave at 100 ms; only targets (one stimulus in five) add a
positive wave at 300 ms, seen by the electrodes through one spatial pattern. Background
activity from six other sources is larger than the response on every electrode.

`epoch_average` averages the epochs of each class; `XDawnTransformer` learns, from the
training epochs, the spatial filters that bring out the target response, and its first
filter raises the target-minus-nontarget difference at 300 ms above the trial-to-trial
spread far more than the best single electrode does.
"""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(11)
fs, n_samples, channels = 250.0, 200, 8
t = np.arange(n_samples) / fs
p300 = 2.0 * np.exp(-0.5 * ((t - 0.30) / 0.05) ** 2)       # target-only wave at 300 ms
n100 = -1.0 * np.exp(-0.5 * ((t - 0.10) / 0.02) ** 2)      # wave every stimulus evokes
pattern = np.array([0.2, 0.4, 0.9, 1.0, 0.9, 0.5, 0.3, 0.1])  # P300 over the midline
early = np.linspace(1.0, 0.2, channels)
noise_mixing = rng.standard_normal((channels, 6))


def make_epoch(is_target):
    background = rng.standard_normal((n_samples, 6)).cumsum(axis=0) * 0.3  # slow drifts
    background -= background.mean(axis=0)
    epoch = background @ noise_mixing.T + 0.5 * rng.standard_normal((n_samples, channels))
    epoch += np.outer(n100, early)
    if is_target:
        epoch += np.outer(p300, pattern)
    return epoch


labels = (np.arange(400) % 5 == 0).astype(np.int64)          # 1 = target, 0 = nontarget
epochs = np.stack([make_epoch(label) for label in labels])  # (trials, samples, channels)
train, test = slice(0, 250), slice(250, None)
peak = int(round(0.30 * fs))


def contrast(target_epochs, nontarget_epochs):
    """Target-minus-nontarget average at 300 ms over the nontargets' spread there, per column."""
    difference = vtl.epoch_average(target_epochs)[peak] - vtl.epoch_average(nontarget_epochs)[peak]
    return difference / nontarget_epochs[:, peak, :].std(axis=0)


targets, nontargets = epochs[test][labels[test] == 1], epochs[test][labels[test] == 0]
electrode_contrast = contrast(targets, nontargets)
best = int(np.argmax(np.abs(electrode_contrast)))
print(f"best electrode ({best}): target response {abs(electrode_contrast[best]):.2f} "
      f"trial-to-trial deviations above the nontarget one")

xdawn = vtl.XDawnTransformer(channels=channels, filters=2)
xdawn.fit(epochs[train], labels[train])
filtered = xdawn.transform(epochs[test])                    # (trials, samples, 2)
filtered_contrast = contrast(filtered[labels[test] == 1], filtered[labels[test] == 0])
print(f"first xDAWN filter: target response {abs(filtered_contrast[0]):.2f} deviations "
      f"above the nontarget one")

target_wave = np.abs(vtl.epoch_average(filtered[labels[test] == 1])[:, 0])
print(f"the filtered target average peaks at {1000 * t[np.argmax(target_wave)]:.0f} ms")

if abs(filtered_contrast[0]) < 2.0 * abs(electrode_contrast[best]):
    raise SystemExit("xDAWN did not raise the target response above the best electrode's")
if abs(t[np.argmax(target_wave)] - 0.30) > 0.04:
    raise SystemExit("the filtered target average does not peak near 300 ms")
