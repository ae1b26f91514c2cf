"""SSVEP: which of four flickering targets is the user looking at?

A target flickering at f Hz drives the visual cortex at f and its harmonics. Each synthetic
trial is two seconds of 8-channel occipital EEG at 250 Hz: the response to the attended
target (built from its own sine/cosine references, seen by every electrode with its own
gain and phase) buried in noise twice its size. `ssvep_detect` runs a canonical correlation
of the trial against the references of every candidate frequency and names the best one.
"""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(3)
fs, n_samples, channels = 250.0, 500, 8
targets = [8.0, 10.0, 12.0, 15.0]

attended_in_turn = [12.0, 8.0, 15.0, 10.0, 12.0, 15.0]
for attended in attended_in_turn:
    references = vtl.ssvep_references(fs, n_samples, attended, n_harmonics=2)  # (500, 4)
    gains = rng.standard_normal((references.shape[1], channels))
    response = references @ gains                                        # (500, 8)
    eeg = response + 2.0 * response.std() * rng.standard_normal((n_samples, channels))
    index, correlation = vtl.ssvep_detect(np.ascontiguousarray(eeg), fs, targets, n_harmonics=2)
    print(f"looked at {attended:4.1f} Hz -> detected {targets[index]:4.1f} Hz "
          f"(canonical correlation {correlation:.2f})")
    if targets[index] != attended:
        raise SystemExit(f"detected {targets[index]} Hz while the user looked at {attended} Hz")
print(f"all {len(attended_in_turn)} trials detected correctly")
