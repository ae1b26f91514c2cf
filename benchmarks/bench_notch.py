"""NotchFilter.process against SciPy's sosfilt carrying its state (zi) from block to block."""
import math

import numpy as np
from scipy import signal

import vantelis as vtl

SAMPLE_RATE = 1000.0


def powerline_sos(mains):
    """The same four notches as the preset, as a float32 second-order-section array."""
    rows = []
    for f in (mains, 2 * mains, 3 * mains, 4 * mains):
        w0 = 2 * math.pi * f / SAMPLE_RATE
        q = w0 / (2 * math.atan(math.sin(w0) / (2 * 30.0)))  # our alpha = sin(w0) / (2 Q)
        b, a = signal.iirnotch(f, q, SAMPLE_RATE)
        rows.append(np.concatenate([b, a]))
    return np.array(rows, np.float32)


class SosStream:
    """Streaming sosfilt: the filter state is kept between blocks, like NotchFilter's."""

    def __init__(self, sos, channels):
        self.sos = sos
        self.zi = np.zeros((sos.shape[0], 2, channels), np.float32)

    def process(self, block):
        out, self.zi = signal.sosfilt(self.sos, block, axis=0, zi=self.zi)
        return out


class Carried1d:
    """Streaming sosfilt on a 1-D signal."""

    def __init__(self, sos):
        self.sos = sos
        self.zi = np.zeros((sos.shape[0], 2), np.float32)

    def process(self, x):
        out, self.zi = signal.sosfilt(self.sos, x, zi=self.zi)
        return out


def cases():
    rng = np.random.default_rng(0)
    sos = powerline_sos(50.0)
    result = []
    for samples, channels in [(1, 8), (8, 8), (32, 8), (32, 64), (1000, 8), (1000, 64)]:
        block = rng.standard_normal((samples, channels)).astype(np.float32)
        ours = vtl.NotchFilter.powerline_50hz(SAMPLE_RATE, channels)
        peer = SosStream(sos, channels)
        result.append((f"NotchFilter.process ({samples}, {channels}) block, 50 Hz x4",
                       lambda ours=ours, block=block: ours.process(block),
                       "sosfilt(axis=0, zi=...) float32", lambda peer=peer, block=block: peer.process(block)))
    # One channel of a long record: the peer filters the plain 1-D signal, its fastest form.
    record = rng.standard_normal(100_000).astype(np.float32)
    ours = vtl.NotchFilter.powerline_50hz(SAMPLE_RATE, 1)
    column = record.reshape(-1, 1)
    peer = Carried1d(sos)
    result.append(("NotchFilter.process (1e5, 1) block, 50 Hz x4", lambda: ours.process(column),
                   "sosfilt(zi=...) float32 on the 1-D signal", lambda: peer.process(record)))
    return result
