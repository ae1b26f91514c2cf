"""OasisDeconvolution, one update per sample, against offline OASIS (the oasis-deconv package)."""
import numpy as np
from oasis.oasis_methods import oasisAR1

import vantelis as vtl

GAMMA = 0.95
LAMBDA = 0.01


def traces(samples, channels, seed=0):
    """AR(1) calcium traces of sparse spikes plus a little noise, (samples, channels) float32."""
    rng = np.random.default_rng(seed)
    spikes = (rng.random((samples, channels)) < 0.02) * rng.uniform(0.5, 2.0, (samples, channels))
    c = np.zeros((samples, channels))
    for t in range(samples):
        c[t] = (GAMMA * c[t - 1] if t else 0.0) + spikes[t]
    return (c + 0.02 * rng.standard_normal(c.shape)).astype(np.float32)


def cases():
    result = []
    for channels in (1, 64):
        samples = 1000
        f = traces(samples, channels)
        rows = [np.ascontiguousarray(r) for r in f]
        baseline = np.zeros(channels, dtype=np.float32)
        columns = [np.ascontiguousarray(f[:, c], dtype=np.float64) for c in range(channels)]

        def ours(rows=rows, baseline=baseline, channels=channels):
            d = vtl.OasisDeconvolution(channels, GAMMA, LAMBDA)
            for r in rows:
                d.update(r, baseline)

        def peer(columns=columns):
            for col in columns:
                oasisAR1(col, GAMMA, lam=LAMBDA)

        result.append((f"OasisDeconvolution({channels}), {samples} updates of one sample", ours,
                       f"oasisAR1 offline, {channels} x {samples}-sample traces", peer))
    return result
