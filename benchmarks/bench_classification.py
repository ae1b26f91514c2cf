"""Classification and state estimation against pyRiemann, scikit-learn and filterpy.

Run with one BLAS thread (OPENBLAS_NUM_THREADS=1): the peers call LAPACK on small matrices, where a
threaded library mostly measures thread start-up on a busy machine.
"""
import warnings

import numpy as np

import vantelis as vtl

warnings.filterwarnings("ignore", category=DeprecationWarning)


def spd_stack(rng, c, n):
    x = (np.eye(c) + 0.3 * rng.standard_normal((c, c))) @ rng.standard_normal((n, c, 4 * c))
    return np.einsum("nct,ndt->ncd", x, x) / (4 * c)


def riemannian_cases(rng):
    from pyriemann.classification import MDM
    from pyriemann.geometry.distance import distance_riemann
    from pyriemann.geometry.mean import mean_riemann
    from pyriemann.geometry.tangentspace import log_map_riemann

    cases = []
    for c in (8, 16, 32):
        a, b = spd_stack(rng, c, 2)
        cases.append((f"riemannian_distance, {c} channels", lambda a=a, b=b: vtl.riemannian_distance(a, b),
                      "pyriemann distance_riemann", lambda a=a, b=b: distance_riemann(a, b)))

    stack = spd_stack(rng, 16, 20)
    cases.append(("frechet_mean of 20 matrices, 16 channels", lambda: vtl.frechet_mean(stack),
                  "pyriemann mean_riemann", lambda: mean_riemann(stack)))

    reference, m = spd_stack(rng, 16, 2)
    ts = vtl.TangentSpace(16)
    ts.fit(reference)
    upper = np.triu_indices(16)
    cases.append(("TangentSpace(16).transform of one matrix", lambda: ts.transform(m),
                  "pyriemann log_map_riemann(C12=True) + triu",
                  lambda: log_map_riemann(m, reference, C12=True)[upper]))

    x = spd_stack(rng, 8, 40)
    y = np.repeat(np.arange(4, dtype=np.int64), 10)
    mdm = vtl.MdmClassifier(8)
    mdm.fit(x, y)
    peer = MDM().fit(x, y)
    trial = x[:1]
    cases.append(("MdmClassifier(8).predict of one trial, 4 classes", lambda: mdm.predict(trial),
                  "pyriemann MDM.predict", lambda: peer.predict(trial)))
    return cases


def lda_cases(rng):
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis

    X = rng.standard_normal((200, 16))
    X[100:] += 0.5
    y = np.repeat(np.array([0, 1], dtype=np.int64), 100)
    lda = vtl.Lda(16, 0.01)
    lda.fit(X, y)
    peer = LinearDiscriminantAnalysis(solver="lsqr", shrinkage=0.01).fit(X, y)
    row = X[:1]
    return [
        ("Lda(16).predict of one row", lambda: lda.predict(row),
         "sklearn LinearDiscriminantAnalysis.predict", lambda: peer.predict(row)),
        ("Lda(16).fit, 200 rows", lambda: lda.fit(X, y),
         "sklearn LinearDiscriminantAnalysis(lsqr).fit", lambda: peer.fit(X, y)),
    ] + [wide_lda_case(rng, n) for n in (200, 2000)]


def wide_lda_case(rng, n):
    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis

    X = rng.standard_normal((n, 64))
    X[n // 2:] += 0.5
    y = np.repeat(np.array([0, 1], dtype=np.int64), n // 2)
    lda = vtl.Lda(64, 0.01)
    peer = LinearDiscriminantAnalysis(solver="lsqr", shrinkage=0.01)
    return (f"Lda(64).fit, {n} rows", lambda: lda.fit(X, y),
            "sklearn LinearDiscriminantAnalysis(lsqr).fit", lambda: peer.fit(X, y))


def kalman_cases(rng):
    from filterpy.kalman import KalmanFilter as PeerFilter

    cases = []
    for n, m in ((2, 1), (8, 4)):
        F = np.eye(n) + 0.05 * rng.standard_normal((n, n))
        H = rng.standard_normal((m, n))
        Q, R = 0.01 * np.eye(n), np.eye(m)
        kf = vtl.KalmanFilter(n, m, F, H, Q, R)
        peer = PeerFilter(dim_x=n, dim_z=m)
        peer.F, peer.H, peer.Q, peer.R = F, H, Q, R
        z = rng.standard_normal(m)

        def ours(kf=kf, z=z):
            kf.predict()
            kf.update(z)

        def theirs(peer=peer, z=z):
            peer.predict()
            peer.update(z)

        cases.append((f"KalmanFilter({n}, {m}) predict + update, one step", ours,
                      "filterpy KalmanFilter predict + update", theirs))
    return cases


def cases():
    rng = np.random.default_rng(0)
    return riemannian_cases(rng) + lda_cases(rng) + kalman_cases(rng)
