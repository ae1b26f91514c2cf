"""Clock synchronisation against what a script would write with the standard library and NumPy."""
import collections
import statistics

import numpy as np

import vantelis as vtl


def ntp_in_python(t1, t2, t3, t4):
    return ((t2 - t1) + (t3 - t4)) * 0.5, t4, (t4 - t1) - (t3 - t2)


class DequeBuffer:
    """The last 32 (offset, local_time, rtt) tuples, the median found with statistics."""

    def __init__(self):
        self.items = collections.deque(maxlen=32)

    def add(self, m):
        self.items.append(m)

    def median(self):
        value = statistics.median_high(m[0] for m in self.items)
        return next(m for m in self.items if m[0] == value)


def cases():
    rng = np.random.default_rng(0)
    entries = [(float(o), float(i), float(r)) for i, (o, r) in enumerate(rng.uniform(0, 1, (32, 2)))]

    buf = vtl.OffsetBuffer(32)
    for o, t, r in entries:
        buf.add(vtl.ClockOffset(o, t, r))
    peer_buf = DequeBuffer()
    for m in entries:
        peer_buf.add(m)

    times = 1.7e9 + np.sort(rng.uniform(0, 3600, 100))
    offsets = 1e-3 + 2e-5 * (times - times[0]) + rng.normal(0, 1e-4, 100)
    drift = vtl.LinearDrift()
    for t, o in zip(times, offsets):
        drift.add_measurement(float(t), float(o))

    def drift_peer():
        slope, intercept = np.polyfit(times - times[0], offsets, 1)
        return 5.0 + (intercept - slope * times[0]) + 5.0 * slope

    clock = vtl.SampleClock(1.7e9, 250.0)
    return [
        ("ClockOffset.from_ntp", lambda: vtl.ClockOffset.from_ntp(1.0, 1.001, 1.002, 1.003),
         "Python arithmetic (tuple)", lambda: ntp_in_python(1.0, 1.001, 1.002, 1.003)),
        ("OffsetBuffer.median_offset, 32 entries", buf.median_offset,
         "deque + statistics.median_high", peer_buf.median),
        ("LinearDrift.correct after 100 measurements", lambda: drift.correct(5.0),
         "numpy.polyfit(deg=1) on 100 points", drift_peer),
        ("SampleClock.time_to_sample", lambda: clock.time_to_sample(1.7e9 + 12.345),
         "Python round((t - start) * rate)", lambda: round((1.7e9 + 12.345 - 1.7e9) * 250.0)),
    ]
