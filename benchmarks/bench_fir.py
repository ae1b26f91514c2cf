"""FirFilter, LmsFilter and NlmsFilter against the NumPy / SciPy code a user would write instead.

A long block is one call of SciPy's overlap-add convolution (no state to carry); a stream of short
blocks keeps its last samples between calls, for the peer as a history concatenated before
`np.convolve`. The adaptive filters have no NumPy or SciPy counterpart: the peer is the update rule
as a per-sample NumPy loop.
"""
import numpy as np
from scipy import signal

import vantelis as vtl


class ConvolveStream:
    """np.convolve over the carried history and the new block: the fastest streaming FIR in NumPy."""

    def __init__(self, taps):
        self.taps = taps
        self.history = np.zeros(len(taps) - 1, taps.dtype)

    def __call__(self, x):
        line = np.concatenate((self.history, x))
        self.history = line[len(line) - len(self.history):]
        return np.convolve(line, self.taps, "valid")


def adaptive_numpy(taps, mu, x, d, epsilon=None):
    w = np.zeros(taps, np.float32)
    window = np.zeros(taps, np.float32)
    y = np.empty(len(x), np.float32)
    e = np.empty(len(x), np.float32)
    for t in range(len(x)):
        window[1:] = window[:-1]
        window[0] = x[t]
        y[t] = w @ window
        e[t] = d[t] - y[t]
        step = mu if epsilon is None else mu / (window @ window + epsilon)
        w += (step * e[t]) * window
    return y, e


def cases():
    rng = np.random.default_rng(0)
    taps = signal.firwin(64, 40, fs=1000).astype(np.float32)
    block = rng.standard_normal(100_000).astype(np.float32)
    out = []

    fir_block = vtl.FirFilter(taps)
    out.append(("FirFilter 64 taps, 1e5-sample block", lambda: fir_block.process(block),
                "scipy.signal.oaconvolve, whole block", lambda: signal.oaconvolve(block, taps)[:len(block)]))
    for n in (1, 4, 15, 16, 32):
        x = block[:n].copy()
        fir, peer = vtl.FirFilter(taps), ConvolveStream(taps)
        out.append((f"FirFilter 64 taps, {n} sample{'s' if n > 1 else ''} per call",
                    lambda fir=fir, x=x: fir.process(x),
                    "np.convolve over carried history + block", lambda peer=peer, x=x: peer(x)))

    x = rng.standard_normal(1000).astype(np.float32)
    d = (np.float32(0.5) * x + rng.standard_normal(1000).astype(np.float32)).astype(np.float32)
    lms, nlms = vtl.LmsFilter(32, 0.01), vtl.NlmsFilter(32, 0.5, 0.01)
    out.append(("LmsFilter 32 taps, 1000 samples", lambda: lms.process(x, d),
                "NumPy per-sample update loop", lambda: adaptive_numpy(32, np.float32(0.01), x, d)))
    out.append(("NlmsFilter 32 taps, 1000 samples", lambda: nlms.process(x, d),
                "NumPy per-sample update loop",
                lambda: adaptive_numpy(32, np.float32(0.5), x, d, np.float32(0.01))))
    return out
