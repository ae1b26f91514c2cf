"""Ica.fit against scikit-learn's FastICA with the same settings: parallel FastICA from the identity,
PCA whitening by eigendecomposition, logcosh, max_iter=200, tol=1e-4 (both take the same steps)."""
import warnings

import numpy as np
from sklearn.decomposition import FastICA

import vantelis as vtl


def mixed(samples, channels, seed=0):
    rng = np.random.default_rng(seed)
    sources = np.column_stack([rng.laplace(size=samples) if k % 2 else rng.uniform(-1, 1, samples)
                               for k in range(channels)])
    return sources @ rng.standard_normal((channels, channels)).T


def fit_ours(data, channels):
    vtl.Ica(channels).fit(data)


def fit_peer(data, channels):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        FastICA(channels, algorithm="parallel", whiten="arbitrary-variance", whiten_solver="eigh",
                max_iter=200, tol=1e-4, w_init=np.eye(channels)).fit(data)


def cases():
    result = []
    for samples, channels in [(60000, 16), (60000, 64)]:
        data = mixed(samples, channels)
        result.append((f"Ica.fit ({samples}, {channels}) logcosh",
                       lambda data=data, c=channels: fit_ours(data, c),
                       "sklearn FastICA(parallel, eigh, w_init=I)",
                       lambda data=data, c=channels: fit_peer(data, c)))
    return result
