"""Epoch averaging and xDAWN against NumPy and pyRiemann; the xDAWN transform against the matrix product."""
import numpy as np

import vantelis as vtl


def cases():
    from pyriemann.spatialfilters import Xdawn  # ImportError: the runner skips this file

    rng = np.random.default_rng(0)
    out = []
    epochs = rng.standard_normal((100, 250, 32))
    out.append(("epoch_average (100, 250, 32)", lambda: vtl.epoch_average(epochs),
                "numpy mean(axis=0)", lambda: epochs.mean(axis=0)))

    for channels, n_filters in ((8, 4), (32, 4), (64, 6)):
        X = rng.standard_normal((100, 200, channels))
        y = np.array([1, 0] * 50)
        X_peer = X.transpose(0, 2, 1).copy()  # pyRiemann takes (trials, channels, samples)
        xdawn = vtl.XDawnTransformer(channels, n_filters)
        peer = Xdawn(nfilter=n_filters, classes=[1], estimator="cov")
        out.append((f"XDawnTransformer.fit (100, 200, {channels}), {n_filters} filters",
                    lambda xdawn=xdawn, X=X, y=y: xdawn.fit(X, y),
                    "pyriemann Xdawn.fit", lambda peer=peer, X=X_peer, y=y: peer.fit(X, y)))
        xdawn.fit(X, y)
        # The matrix product of the epochs with the (channels, filters) weights: of the NumPy forms
        # (einsum, tensordot, dot, a reshape to 2-D), the fastest here on one BLAS thread.
        W = rng.standard_normal((channels, n_filters))
        out.append((f"XDawnTransformer.transform (100, 200, {channels}), {n_filters} filters",
                    lambda xdawn=xdawn, X=X: xdawn.transform(X),
                    "matrix product X @ W (numpy matmul)", lambda X=X, W=W: X @ W))
    return out
