"""Canonical correlation and SSVEP detection against the NumPy Cholesky/SVD recipe."""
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


def numpy_ssvep(signals, sample_rate, targets, n_harmonics=2):
    t = np.arange(len(signals)) / sample_rate
    best = (-1.0, 0)
    for i, f in enumerate(targets):
        angles = (2 * np.pi * f * np.arange(1, n_harmonics + 1))[None, :] * t[:, None]
        refs = np.stack([np.sin(angles), np.cos(angles)], axis=2).reshape(len(t), -1)
        best = max(best, (numpy_cca(signals, refs)[0], -i))
    return -best[1], best[0]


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
        out.append((f"ssvep_detect 8 ch, 2 s at 250 Hz, {n_targets} targets",
                    lambda t=targets: vtl.ssvep_detect(signals, 250.0, t),
                    "numpy references + Cholesky/SVD per target", lambda t=targets: numpy_ssvep(signals, 250.0, t)))
    return out
