"""Two devices: an amplifier's clock aligned with the host's, and a decoded cursor smoothed.

1. An EEG amplifier samples at 250 Hz by its own clock, which started 0.25 s ahead of the
   host's and runs 50 parts per million fast. Every ten seconds the host exchanges eight
   timestamp pairs with it over a jittery link; each exchange gives a `ClockOffset`, an
   `OffsetBuffer` keeps the one with the shortest round trip, and `LinearDrift` fits the
   offset's drift. Stimulus markers stamped by the host are then placed in the EEG stream
   with the fitted drift and the amplifier's `SampleClock`, and land on the samples where
   the amplifier recorded the stimuli.
2. A decoder reads a 2-D cursor position from neural data 50 times a second with large
   errors; a constant-velocity `KalmanFilter` smooths it.
"""
import numpy as np

import vantelis as vtl

rng = np.random.default_rng(9)

# 1. Clock alignment ----------------------------------------------------------------------
start_ahead, drift_ppm, fs = 0.25, 50.0, 250.0


def amplifier_time(host_time):
    """The amplifier's clock reading at a given host time."""
    return start_ahead + host_time * (1.0 + drift_ppm * 1e-6)


drift = vtl.LinearDrift()
best = vtl.OffsetBuffer(capacity=8)
first = None
for burst_start in np.arange(0.0, 600.0, 10.0):
    best.reset()
    for k in range(8):
        t1 = burst_start + 0.05 * k                                 # host sends
        there, hold, back = rng.exponential(0.002, 3) + 0.001       # link delays, seconds
        t2 = amplifier_time(t1 + there)                             # amplifier receives
        t3 = amplifier_time(t1 + there + hold)                      # amplifier answers
        t4 = t1 + there + hold + back                               # host receives
        best.add(vtl.ClockOffset.from_ntp(t1, t2, t3, t4))
    drift.add_offset(best.best_offset())
    first = first or best.best_offset()                          # the first burst's best
print(drift)
print(f"fitted drift {drift.slope * 1e6:.2f} ppm (set up: {drift_ppm:g} ppm), offset at host "
      f"time 0: {drift.intercept * 1e3:.3f} ms (set up: {start_ahead * 1e3:g} ms)")

# The amplifier's first sample was taken at amplifier time 0.25 + 0.5 s.
eeg_clock = vtl.SampleClock(start_time=amplifier_time(0.5), sample_rate=fs)
markers = np.sort(rng.uniform(1.0, 590.0, 12))                       # host stamps of stimuli
# time_to_sample rounds to the nearest index, a half up (half a sample after sample i gives
# i + 1), and gives 0 for a time before start_time: every time here comes after it.
true_samples = [eeg_clock.time_to_sample(amplifier_time(m)) for m in markers]
aligned = [eeg_clock.time_to_sample(drift.correct(m)) for m in markers]
naive = [eeg_clock.time_to_sample(m + first.offset) for m in markers]
errors = np.subtract(aligned, true_samples)
print(f"{markers.size} markers placed in the EEG stream: off by {np.abs(errors).max()} samples "
      f"with the drift fitted, by up to {np.abs(np.subtract(naive, true_samples)).max()} with "
      f"the first offset alone")
print(f"the last marker, host time {markers[-1]:.3f} s, is EEG sample {aligned[-1]} "
      f"(amplifier time {eeg_clock.sample_to_time(aligned[-1]):.3f} s)")
if np.abs(errors).max() > 0 or abs(drift.slope * 1e6 - drift_ppm) > 1.0:
    raise SystemExit("the host's markers did not land on the amplifier's samples")

# 2. Kalman smoothing of a decoded cursor -------------------------------------------------
dt, steps = 0.02, 500
time = np.arange(steps) * dt
true_position = np.column_stack([np.sin(0.5 * np.pi * time), np.sin(0.3 * np.pi * time)])
decoded = true_position + 0.15 * rng.standard_normal(true_position.shape)

F = np.eye(4)
F[0, 2] = F[1, 3] = dt                                    # state: x, y, vx, vy
H = np.zeros((2, 4))
H[0, 0] = H[1, 1] = 1.0
# Velocity may change by about the cursor's peak acceleration (2.5 units/s^2) each step.
Q = np.diag([1e-6, 1e-6, (3.0 * dt) ** 2, (3.0 * dt) ** 2])
R = 0.15 ** 2 * np.eye(2)
kalman = vtl.KalmanFilter(state_dim=4, obs_dim=2, F=F, H=H, Q=Q, R=R)
smoothed = np.empty_like(decoded)
for i, z in enumerate(decoded):
    kalman.predict()
    kalman.update(z)
    smoothed[i] = kalman.state[:2]

settled = slice(50, None)                                  # after the first second
raw_error = np.sqrt(np.mean((decoded[settled] - true_position[settled]) ** 2))
kalman_error = np.sqrt(np.mean((smoothed[settled] - true_position[settled]) ** 2))
print(f"cursor error: {raw_error:.3f} decoded, {kalman_error:.3f} after the Kalman filter")
if kalman_error > 0.5 * raw_error:
    raise SystemExit("the Kalman filter did not smooth the decoded cursor")
