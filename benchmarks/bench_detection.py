"""Event detectors, artifact flags, windowed RMS and envelopes against what a user would write with
NumPy and SciPy for the same streaming job."""
import numpy as np
from scipy import signal

import vantelis as vtl

F32 = np.float32


class NumpyThresholdDetector:
    """Vectorised candidates, then the refractory rule in Python over the few candidates only."""

    def __init__(self, channels, threshold, refractory):
        self.threshold, self.refractory = threshold, refractory
        self.next_armed = np.zeros(channels, np.int64)   # first row (of the next block) tested again

    def process(self, block):
        rows, cols = np.nonzero(np.abs(block) > self.threshold)
        events = []
        for i, c in zip(rows.tolist(), cols.tolist()):
            if i >= self.next_armed[c]:
                events.append((i, c, float(block[i, c])))
                self.next_armed[c] = i + self.refractory + 1
        self.next_armed = np.maximum(self.next_armed - len(block), 0)
        return events


class NumpyZscore:
    """Welford update and z-score test of one sample with NumPy vector operations."""

    def __init__(self, channels, threshold):
        self.n, self.mean, self.m2, self.threshold = 0, np.zeros(channels), np.zeros(channels), threshold

    def update_and_detect(self, x):
        x = x.astype(np.float64)
        self.n += 1
        delta = x - self.mean
        self.mean += delta / self.n
        self.m2 += delta * (x - self.mean)
        std = np.sqrt(self.m2 / (self.n - 1)) if self.n > 1 else np.zeros_like(self.m2)
        with np.errstate(divide="ignore", invalid="ignore"):
            return (std > 0) & (np.abs((x - self.mean) / std) > self.threshold)


class NumpyRms:
    """Ring buffer of squares with a running sum, one sample at a time."""

    def __init__(self, channels, window):
        self.buffer = np.zeros((window, channels), F32)
        self.total = np.zeros(channels, F32)
        self.index = 0

    def process(self, x):
        sq = x * x
        self.total += sq - self.buffer[self.index]
        self.buffer[self.index] = sq
        self.index = (self.index + 1) % len(self.buffer)


def cases():
    rng = np.random.default_rng(0)
    result = []

    block = rng.standard_normal((30000, 32)).astype(F32)
    spikes = rng.random(block.shape) < 0.001
    block[spikes] = 10.0
    ours = vtl.ThresholdDetector(32, 5.0, 30)
    peer = NumpyThresholdDetector(32, 5.0, 30)
    assert ours.process(block) == peer.process(block)
    result.append(("ThresholdDetector.process (30000, 32), 0.1 % events",
                   lambda: ours.process(block), "np.nonzero + refractory loop", lambda: peer.process(block)))

    for channels in (8, 64):
        sample = rng.standard_normal(channels).astype(F32)
        z = vtl.ZscoreArtifact(channels, 3.0, 0)
        zp = NumpyZscore(channels, 3.0)
        result.append((f"ZscoreArtifact.update_and_detect, {channels} channels",
                       lambda z=z, s=sample: z.update_and_detect(s), "NumPy Welford + z test",
                       lambda zp=zp, s=sample: zp.update_and_detect(s)))

    for channels, window in ((8, 64), (64, 128)):
        sample = rng.standard_normal(channels).astype(F32)
        r = vtl.WindowedRms(channels, window)
        rp = NumpyRms(channels, window)
        result.append((f"WindowedRms.process, {channels} channels, window {window}",
                       lambda r=r, s=sample: r.process(s), "NumPy ring buffer + running sum",
                       lambda rp=rp, s=sample: rp.process(s)))

    for samples, channels in ((1000, 8), (10000, 64)):
        x = rng.standard_normal((samples, channels)).astype(F32)
        env = vtl.EnvelopeFollower.symmetric(channels, 1000.0, 0.05)
        c = float(env.process_block(np.ones((1, channels), F32))[0, 0])
        zi = np.zeros((1, channels), F32)
        b, a = np.array([c], F32), np.array([1, c - 1], F32)
        result.append((f"EnvelopeFollower.process_block ({samples}, {channels}), symmetric",
                       lambda env=env, x=x: env.process_block(x), "lfilter(axis=0, zi) of abs(x), float32",
                       lambda x=x, zi=zi: signal.lfilter(b, a, np.abs(x), axis=0, zi=zi)))

    x = rng.standard_normal((1000, 8)).astype(F32)
    zc = vtl.ZeroCrossingDetector(8, 0.1)
    previous = np.zeros((1, 8), F32)

    def numpy_crossings(x=x):
        s = np.where(np.abs(x) <= F32(0.1), 0, np.sign(x))
        s = np.concatenate([np.where(np.abs(previous) <= F32(0.1), 0, np.sign(previous)), s])
        return (s[1:] != 0) & (s[:-1] != 0) & (s[1:] != s[:-1])

    result.append(("ZeroCrossingDetector.detect (1000, 8), dead band 0.1",
                   lambda: zc.detect(x), "np.sign with dead band, neighbours compared", numpy_crossings))

    sample = rng.standard_normal(8).astype(F32)
    art = vtl.ArtifactDetector(8, 100.0, 50.0)
    last = np.zeros(8, F32)

    def numpy_artifact(s=sample):
        flags = (np.abs(s) > 100.0) | (np.abs(s - last) > 50.0) | ~np.isfinite(s)
        last[:] = s
        return flags

    result.append(("ArtifactDetector.detect, 8 channels", lambda: art.detect(sample),
                   "NumPy amplitude/gradient test", numpy_artifact))
    return result
