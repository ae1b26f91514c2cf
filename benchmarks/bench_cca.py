"""Canonical correlation and SSVEP detection against the NumPy Cholesky/SVD recipe.

The SSVEP peers run every target at once as stacked arrays (batched Cholesky, solve and SVD), the
fastest form of the recipe in NumPy. One of them builds the references and their decomposition in
every call, as `ssvep_detect` does; the other builds them once, outside the timed call, which only a
caller that detects again and again on blocks of one length can do.
"""
import numpy as np

import vantelis as vtl


def numpy_cca(x, y, regularization=1e-6):
    xc, yc = x - x.mean(axis=0), y - y.mean(axis=0)
    n = len(x)
    cxx = xc.T @ xc / (n - 1) + regularization * np.eye(x.shape[1])
    cyy = yc.T @ yc / (n - 1) + regularization * np.eye(y.shape[1])
    lx, ly = np.linalg.cholesky(cxx), np.linalg.cholesky(cyy)
    m = np.linalg.solve(lx, xc.T @ yc / (n - 1)) @ np.linalg.inv(ly).T
    return np.linalg.svd(m, compute_uv=False)


def whitened(rows, regularization=1e-6):
    """inv(L) @ (rows - their means) for rows (..., k, n), L the Cholesky factor of their regularised
    covariance. Variables are rows, samples run along the last axis, where NumPy's reductions and
    broadcasts are fast."""
    k, n = rows.shape[-2:]
    centred = rows - rows.mean(axis=-1, keepdims=True)
    cov = centred @ np.swapaxes(centred, -1, -2) / (n - 1) + regularization * np.eye(k)
    return np.linalg.inv(np.linalg.cholesky(cov)) @ centred


def references(n, sample_rate, targets, n_harmonics=2):
    """(targets, 2H, n): the sine and cosine of each harmonic, harmonic by harmonic."""
    t = np.arange(n) / sample_rate
    angles = (2 * np.pi * np.asarray(targets)[:, None] * np.arange(1, n_harmonics + 1))[:, :, None] * t
    return np.stack([np.sin(angles), np.cos(angles)], axis=2).reshape(len(targets), 2 * n_harmonics, n)


def best_target(signals, whitened_refs):
    """Index and first canonical correlation of the best target, all targets in one batch."""
    cross = whitened(signals.T) @ np.swapaxes(whitened_refs, -1, -2) / (len(signals) - 1)
    first = np.linalg.svd(cross, compute_uv=False)[:, 0]
    best = int(np.argmax(first))
    return best, float(first[best])


def numpy_ssvep(signals, sample_rate, targets):
    return best_target(signals, whitened(references(len(signals), sample_rate, targets)))


def cases():
    rng = np.random.default_rng(0)
    out = []
    for channels, components in ((8, 4), (64, 8)):
        x = rng.standard_normal((500, channels))
        y = rng.standard_normal((500, components))
        out.append((f"cca (500, {channels}) x (500, {components})", lambda x=x, y=y: vtl.cca(x, y),
                    "numpy Cholesky + SVD", lambda x=x, y=y: numpy_cca(x, y)))
    signals = rng.standard_normal((500, 8))  # 2 s at 250 Hz
    for n_targets in (12, 40):
        targets = list(np.linspace(8.0, 15.8, n_targets))
        ours = vtl.ssvep_detect(signals, 250.0, targets)
        peer = numpy_ssvep(signals, 250.0, targets)
        assert ours[0] == peer[0] and abs(ours[1] - peer[1]) < 1e-6, (ours, peer)
        label = f"ssvep_detect 8 ch, 2 s at 250 Hz, {n_targets} targets"
        out.append((label, lambda t=targets: vtl.ssvep_detect(signals, 250.0, t),
                    "numpy, batched; references and their Cholesky built per call",
                    lambda t=targets: numpy_ssvep(signals, 250.0, t)))
        refs = whitened(references(len(signals), 250.0, targets))
        out.append((label, lambda t=targets: vtl.ssvep_detect(signals, 250.0, t),
                    "numpy, batched; whitened references precomputed once",
                    lambda r=refs: best_target(signals, r)))
    return out
