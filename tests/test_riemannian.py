"""SPD geometry: the module functions frechet_mean, riemannian_distance and recenter,
TangentSpace and MdmClassifier."""
import signal

import numpy as np
import pytest

import vantelis as vtl
from conftest import cpu_seconds_until_interrupted, run_on_small_stack

ORDERS = [4, 8, 16, 32]
CHANNELS_MESSAGE = "^channels must be 4, 8, 16, or 32$"
NOT_PD = "^LinalgError: NotPositiveDefinite$"


def random_spd(rng, c, n=None, samples=None):
    """Sample covariances of correlated noise: well conditioned SPD matrices."""
    samples = samples or 4 * c
    shape = (c, samples) if n is None else (n, c, samples)
    mixing = np.eye(c) + 0.3 * rng.standard_normal((c, c))
    x = mixing @ rng.standard_normal(shape)
    return np.einsum("...ct,...dt->...cd", x, x) / samples


def geometry(name):
    return pytest.importorskip(f"pyriemann.geometry.{name}")


def inv_sqrt(m):
    w, v = np.linalg.eigh(m)
    return (v / np.sqrt(w)) @ v.T


def boost(c, t):
    """The identity with a leading hyperbolic block: its log has t at (0, 1) and (1, 0)."""
    m = np.eye(c)
    m[:2, :2] = [[np.cosh(t), np.sinh(t)], [np.sinh(t), np.cosh(t)]]
    return m


# ---------------------------------------------------------------------------------------------
# riemannian_distance


@pytest.mark.parametrize("c", ORDERS)
def test_distance_matches_pyriemann(c):
    distance = geometry("distance")
    rng = np.random.default_rng(c)
    a, b = random_spd(rng, c), random_spd(rng, c)
    d = vtl.riemannian_distance(a, b)
    assert isinstance(d, float)
    assert d == pytest.approx(distance.distance_riemann(a, b), rel=1e-10)
    assert vtl.riemannian_distance(b, a) == pytest.approx(d, rel=1e-10)
    # Affine invariance.
    p = rng.standard_normal((c, c)) + 3 * np.eye(c)
    assert vtl.riemannian_distance(p @ a @ p.T, p @ b @ p.T) == pytest.approx(d, rel=1e-8)


def test_distance_worked_examples():
    eye = np.eye(4)
    assert vtl.riemannian_distance(eye, eye) == 0.0
    assert vtl.riemannian_distance(eye, np.e * eye) == pytest.approx(2.0, abs=1e-14)
    assert vtl.riemannian_distance(eye, 0.25 * eye) == pytest.approx(4 * np.log(2), abs=1e-14)
    assert vtl.riemannian_distance(eye, np.diag([np.e, 1 / np.e, 1, 1])) == pytest.approx(np.sqrt(2), abs=1e-14)
    m = random_spd(np.random.default_rng(0), 8)
    assert vtl.riemannian_distance(m, m) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.parametrize("a, b", [
    (np.eye(4), np.diag([1.0, 1, 1, 0])),
    (np.eye(4), np.diag([1.0, 1, 1, -1])),
    (-np.eye(4), np.eye(4)),
    (np.zeros((4, 4)), np.eye(4)),
])
def test_distance_of_matrices_that_are_not_positive_definite(a, b):
    with pytest.raises(ValueError, match=NOT_PD):
        vtl.riemannian_distance(a, b)


def test_distance_of_a_matrix_with_nan_does_not_converge():
    a = np.eye(4)
    a[1, 2] = np.nan
    with pytest.raises(ValueError, match="^LinalgError: ConvergenceFailed$"):
        vtl.riemannian_distance(np.eye(4), a)


@pytest.mark.parametrize("a, b, error, message", [
    (np.eye(4), np.eye(8), ValueError, r"^Expected two \(4, 4\) matrices, got \(4, 4\) and \(8, 8\)$"),
    (np.ones((4, 5)), np.ones((4, 5)), ValueError, r"^Expected two \(4, 4\) matrices, got \(4, 5\) and \(4, 5\)$"),
    (np.eye(6), np.eye(6), ValueError, CHANNELS_MESSAGE),
    (np.eye(8)[::2, ::2], np.eye(4), TypeError, "^The given array is not contiguous$"),
    (np.eye(4), np.eye(4, dtype=np.float32), TypeError, "argument 'b'"),
    (np.ones(4), np.eye(4), TypeError, "argument 'a'"),
])
def test_distance_refusals(a, b, error, message):
    with pytest.raises(error, match=message):
        vtl.riemannian_distance(a, b)


# ---------------------------------------------------------------------------------------------
# frechet_mean


@pytest.mark.parametrize("c", ORDERS)
def test_frechet_mean_matches_pyriemann(c):
    mean = geometry("mean")
    rng = np.random.default_rng(100 + c)
    stack = random_spd(rng, c, n=6)
    ours = vtl.frechet_mean(stack, max_iters=100, tol=1e-11)
    assert ours.shape == (c, c) and ours.dtype == np.float64 and ours.flags.c_contiguous
    np.testing.assert_allclose(ours, mean.mean_riemann(stack, tol=1e-11, maxiter=100), rtol=1e-9, atol=1e-9)
    assert np.array_equal(ours, ours.T)
    # Fortran order reads the same matrices.
    assert np.array_equal(vtl.frechet_mean(np.asfortranarray(stack), max_iters=100, tol=1e-11), ours)


def test_frechet_mean_iterations_of_two_scaled_identities():
    stack = np.stack([np.eye(4), 4 * np.eye(4)])
    assert np.array_equal(vtl.frechet_mean(stack, max_iters=0), 2.5 * np.eye(4))
    one = vtl.frechet_mean(stack, max_iters=1)
    two = vtl.frechet_mean(stack, 2)
    assert one[0, 0] == pytest.approx(2.0224, abs=1e-4) and two[0, 0] == pytest.approx(2.0022, abs=1e-4)
    # The tolerance is met after 13 updates; later limits change nothing.
    converged = vtl.frechet_mean(stack)
    assert np.array_equal(vtl.frechet_mean(stack, max_iters=13), converged)
    assert np.array_equal(vtl.frechet_mean(stack, max_iters=1000), converged)
    assert not np.array_equal(vtl.frechet_mean(stack, max_iters=12), converged)
    assert np.max(np.abs(converged - 2 * np.eye(4))) < 6e-9


def test_frechet_mean_of_one_or_equal_matrices():
    odd = np.arange(16.0).reshape(1, 4, 4)  # neither symmetric nor positive definite
    assert np.array_equal(vtl.frechet_mean(odd, max_iters=5, tol=-1.0), odd[0])
    m = random_spd(np.random.default_rng(1), 8)
    np.testing.assert_allclose(vtl.frechet_mean(np.stack([m, m, m])), m, rtol=1e-14)


def test_frechet_mean_failures():
    bad = np.stack([np.eye(4), np.diag([1.0, 1, -1, 1]), 2 * np.eye(4)])
    with pytest.raises(ValueError, match=NOT_PD):
        vtl.frechet_mean(bad)
    assert np.array_equal(vtl.frechet_mean(bad, max_iters=0), (bad[0] + bad[1] + bad[2]) / 3)
    nan = np.stack([np.eye(4), np.full((4, 4), np.nan)])
    with pytest.raises(ValueError, match="^LinalgError: ConvergenceFailed$"):
        vtl.frechet_mean(nan)


@pytest.mark.parametrize("matrices, kwargs, error, message", [
    (np.zeros((0, 4, 4)), {}, ValueError, "^Need at least one matrix$"),
    (np.zeros((0, 4, 5)), {}, ValueError, r"^Expected square matrices, got shape \(0, 4, 5\)$"),
    (np.zeros((3, 5, 5)), {}, ValueError, CHANNELS_MESSAGE),
    (np.zeros((0, 8, 8))[:, ::2, ::2], {}, ValueError, "^Need at least one matrix$"),
    (np.zeros((2, 8, 8))[:, ::2, ::2], {}, TypeError, "^The given array is not contiguous$"),
    (np.zeros((2, 4, 4)), {"max_iters": -1}, OverflowError, None),
    (np.zeros((2, 4, 4), dtype=np.float32), {}, TypeError, "argument 'matrices'"),
    (np.zeros((2, 4, 4)), {"tol": "small"}, TypeError, "argument 'tol'"),
])
def test_frechet_mean_refusals(matrices, kwargs, error, message):
    with pytest.raises(error, match=message):
        vtl.frechet_mean(matrices, **kwargs)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_frechet_mean_stops_on_ctrl_c():
    # A tolerance that is never met: the mean runs all 2 * 10**8 iterations, a couple of minutes
    # of CPU, unless it hears the signal. The count is finite so that a build that ignores the
    # signal fails on the CPU time it took rather than hanging the suite.
    stack = np.stack([np.eye(4), 4 * np.eye(4)])
    seconds = cpu_seconds_until_interrupted(lambda: vtl.frechet_mean(stack, max_iters=2 * 10**8, tol=-1.0))
    assert seconds < 2.0


# ---------------------------------------------------------------------------------------------
# recenter


@pytest.mark.parametrize("c", ORDERS)
def test_recenter_whitens_by_the_mean(c):
    rng = np.random.default_rng(200 + c)
    stack = random_spd(rng, c, n=5)
    mean = random_spd(rng, c)
    out = vtl.recenter(stack, mean)
    assert out.shape == (5, c, c) and out.flags.c_contiguous
    w = inv_sqrt(mean)
    np.testing.assert_allclose(out, w @ stack @ w, rtol=1e-9, atol=1e-10)
    # Whitened by their own Frechet mean, matrices have the identity as theirs.
    centred = vtl.recenter(stack, vtl.frechet_mean(stack, max_iters=100, tol=1e-12))
    np.testing.assert_allclose(vtl.frechet_mean(centred, max_iters=100, tol=1e-12), np.eye(c), atol=1e-9)


def test_recenter_worked_examples():
    stack = np.random.default_rng(3).standard_normal((3, 4, 4))  # any finite matrices
    assert np.array_equal(vtl.recenter(stack, np.eye(4)), stack)
    assert np.array_equal(vtl.recenter(stack, 4 * np.eye(4)), stack / 4)
    empty = vtl.recenter(np.zeros((0, 8, 8)), np.eye(8))
    assert empty.shape == (0, 8, 8) and empty.dtype == np.float64
    assert np.array_equal(vtl.recenter(np.asfortranarray(stack), np.eye(4)), stack)


@pytest.mark.parametrize("tiny", [5e-324, 1e-310])
def test_recenter_refuses_a_result_beyond_float64(tiny):
    # Whitened by a mean this close to singular, the identity would be 1 / tiny, past the
    # largest double: an error, not a matrix of infinities.
    stack = np.stack([np.eye(4), 1e-300 * np.eye(4)])
    with pytest.raises(ValueError, match="^recentered matrix is too large to represent$"):
        vtl.recenter(stack, tiny * np.eye(4))
    # The same mean whitens a small enough matrix to a finite one.
    np.testing.assert_allclose(vtl.recenter(stack[1:], tiny * np.eye(4))[0], 1e-300 / tiny * np.eye(4), rtol=1e-12)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("scale", [1.0, 1e-310])
def test_recenter_passes_a_non_finite_input_through(bad, scale):
    # Only a finite matrix that whitening drives past float64 is refused; a matrix that held NaN or
    # an infinity on input comes out as the arithmetic leaves it, beside its finite neighbours,
    # even under a mean that whitens it past float64.
    stack = 1e-300 * np.stack([np.eye(4), np.eye(4)])
    stack[1, 2, 2] = bad
    out = vtl.recenter(stack, scale * np.eye(4))
    np.testing.assert_allclose(out[0], 1e-300 / scale * np.eye(4), rtol=1e-12)
    assert np.isnan(out[1]).any() and not np.isfinite(out[1, 2, 2])


@pytest.mark.parametrize("matrices, mean, error, message", [
    (np.zeros((2, 4, 4)), np.zeros((4, 5)), ValueError, r"^Mean shape \(4, 5\) doesn't match matrix dimension 4$"),
    (np.zeros((2, 4, 5)), np.eye(4), ValueError, r"^Expected square matrices, got shape \(2, 4, 5\)$"),
    (np.zeros((2, 5, 5)), np.eye(5), ValueError, CHANNELS_MESSAGE),
    (np.zeros((2, 4, 4)), np.eye(8)[::2, ::2], TypeError, "^The given array is not contiguous$"),
    (np.zeros((2, 4, 4)), -np.eye(4), ValueError, NOT_PD),
    (np.zeros((0, 4, 4)), np.diag([1.0, 1, 1, 0]), ValueError, NOT_PD),  # checked even for no matrices
])
def test_recenter_refusals(matrices, mean, error, message):
    with pytest.raises(error, match=message):
        vtl.recenter(matrices, mean)


# ---------------------------------------------------------------------------------------------
# TangentSpace


def test_tangent_space_construction():
    ts = vtl.TangentSpace(4)
    assert ts.channels == 4 and ts.vector_length == 10
    assert repr(ts) == "TangentSpace(channels=4, vector_length=10)"
    big = vtl.TangentSpace(channels=32)
    assert big.channels == 32 and big.vector_length == 528
    for bad in (3, 0, 64):
        with pytest.raises(ValueError, match=CHANNELS_MESSAGE):
            vtl.TangentSpace(bad)
    with pytest.raises(OverflowError):
        vtl.TangentSpace(-4)
    with pytest.raises(TypeError, match="argument 'channels'"):
        vtl.TangentSpace(4.0)


TANGENT_NOT_FITTED = "^TangentSpace has not been fitted yet$"


def test_tangent_space_before_fit():
    ts = vtl.TangentSpace(4)
    with pytest.raises(ValueError, match=TANGENT_NOT_FITTED):
        ts.transform(np.eye(4))
    with pytest.raises(ValueError, match=TANGENT_NOT_FITTED):
        ts.inverse_transform(np.zeros(10))
    # Shapes and lengths are checked before the fit.
    with pytest.raises(ValueError, match="^Expected vector of length 10, got 9$"):
        ts.inverse_transform(np.zeros(9))
    with pytest.raises(ValueError, match=r"^Expected \(4, 4\) matrix, got \(3, 3\)$"):
        ts.transform(np.eye(3))
    assert repr(ts) == "TangentSpace(channels=4, vector_length=10)"


@pytest.mark.parametrize("c", ORDERS)
def test_tangent_space_matches_pyriemann_log_map(c):
    tangentspace = geometry("tangentspace")
    rng = np.random.default_rng(300 + c)
    reference, m = random_spd(rng, c), random_spd(rng, c)
    ts = vtl.TangentSpace(c)
    assert ts.fit(reference) is None
    vector = ts.transform(m)
    assert vector.shape == (c * (c + 1) // 2,) and vector.dtype == np.float64
    expected = tangentspace.log_map_riemann(m, reference, C12=True)
    np.testing.assert_allclose(vector, expected[np.triu_indices(c)], rtol=1e-8, atol=1e-10)
    back = ts.inverse_transform(vector)
    assert back.shape == (c, c) and back.flags.c_contiguous
    np.testing.assert_allclose(back, m, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(ts.transform(reference), 0.0, atol=1e-10)
    np.testing.assert_allclose(ts.inverse_transform(np.zeros(c * (c + 1) // 2)), reference, rtol=1e-10, atol=1e-12)


def test_tangent_vector_layout():
    ts = vtl.TangentSpace(4)
    ts.fit(np.eye(4, dtype=np.float64))
    assert np.array_equal(ts.transform(np.eye(4)), np.zeros(10))
    expected = np.zeros(10)
    expected[1] = 0.5  # T[0][1], not weighted by sqrt(2)
    np.testing.assert_allclose(ts.transform(boost(4, 0.5)), expected, atol=1e-14)
    for k, position in enumerate([0, 4, 7, 9]):  # the diagonal entries
        d = np.ones(4)
        d[k] = np.e**2
        expected = np.zeros(10)
        expected[position] = 2.0
        np.testing.assert_allclose(ts.transform(np.diag(d)), expected, atol=1e-14)
    np.testing.assert_allclose(ts.inverse_transform(expected), np.diag([1, 1, 1, np.e**2]), rtol=1e-14, atol=1e-14)


def spd_function(m, f):
    w, v = np.linalg.eigh(m)
    return (v * f(w)) @ v.T


@pytest.mark.parametrize("c", [4, 16])
@pytest.mark.parametrize("scale", [1.0, 1e-12, 1e6])
def test_tangent_vectors_carry_units_and_the_recentred_ones_do_not(c, scale):
    # The class docstring's two recipes, against the formulas it states, computed by eigh.
    rng = np.random.default_rng(90 + c)
    covs = random_spd(rng, c, n=6) * scale
    reference = vtl.frechet_mean(covs)
    rows, cols = np.triu_indices(c)
    root, inverse_root = spd_function(reference, np.sqrt), inv_sqrt(reference)
    whitened_log = [spd_function(inverse_root @ m @ inverse_root, np.log) for m in covs]

    ts = vtl.TangentSpace(c)
    ts.fit(reference)
    raw = np.array([ts.transform(m) for m in covs])
    expected_raw = np.array([(root @ log @ root)[rows, cols] for log in whitened_log])
    np.testing.assert_allclose(raw, expected_raw, rtol=0, atol=1e-9 * scale)

    at_identity = vtl.TangentSpace(c)
    at_identity.fit(np.eye(c))
    whitened = np.array([at_identity.transform(m) for m in vtl.recenter(covs, reference)])
    np.testing.assert_allclose(whitened, [log[rows, cols] for log in whitened_log], rtol=0, atol=1e-9)
    weighted = whitened * np.where(rows == cols, 1.0, np.sqrt(2))
    distances = [vtl.riemannian_distance(m, reference) for m in covs]
    np.testing.assert_allclose(np.linalg.norm(weighted, axis=1), distances, rtol=1e-10)


def test_tangent_space_failed_fit_keeps_the_earlier_one():
    ts = vtl.TangentSpace(4)
    for bad in (-np.eye(4), np.zeros((4, 4))):
        with pytest.raises(ValueError, match=NOT_PD):
            ts.fit(bad)
    with pytest.raises(ValueError, match=TANGENT_NOT_FITTED):
        ts.transform(np.eye(4))
    ts.fit(2 * np.eye(4))
    before = ts.transform(np.eye(4))
    for bad in (-np.eye(4), np.zeros((4, 4))):
        with pytest.raises(ValueError, match=NOT_PD):
            ts.fit(bad)
    assert np.array_equal(ts.transform(np.eye(4)), before)
    with pytest.raises(ValueError, match=NOT_PD):
        ts.transform(np.zeros((4, 4)))


@pytest.mark.parametrize("method, argument, error, message", [
    ("fit", np.ones((4, 5)), ValueError, r"^Expected \(4, 4\) matrix, got \(4, 5\)$"),
    ("transform", np.ones((4, 5)), ValueError, r"^Expected \(4, 4\) matrix, got \(4, 5\)$"),
    ("transform", np.ones((8, 3))[::2], ValueError, r"^Expected \(4, 4\) matrix, got \(4, 3\)$"),
    ("transform", np.eye(8)[::2, ::2], TypeError, "^The given array is not contiguous$"),
    ("inverse_transform", np.zeros(18)[::2], TypeError, "^The given array is not contiguous$"),
    ("fit", np.eye(4, dtype=np.int64), TypeError, "argument 'reference'"),
    ("transform", np.ones(16), TypeError, "argument 'matrix'"),
    ("inverse_transform", np.zeros((2, 5)), TypeError, "argument 'vector'"),
])
def test_tangent_space_refusals(method, argument, error, message):
    ts = vtl.TangentSpace(4)
    with pytest.raises(error, match=message):
        getattr(ts, method)(argument)


def test_tangent_space_fortran_order_and_copies():
    rng = np.random.default_rng(9)
    reference, m = random_spd(rng, 8), random_spd(rng, 8)
    ts, twin = vtl.TangentSpace(8), vtl.TangentSpace(8)
    ts.fit(reference)
    twin.fit(np.asfortranarray(reference))
    assert np.array_equal(ts.transform(m), twin.transform(np.asfortranarray(m)))
    vector = ts.transform(m)
    reference[:] = 0
    vector[:] = 0
    assert np.array_equal(ts.transform(m), twin.transform(m))


def test_inverse_transform_refuses_a_vector_whose_exponential_overflows():
    ts = vtl.TangentSpace(4)
    ts.fit(np.eye(4))
    vector = np.zeros(10)
    vector[4] = 709.0  # T[1][1]: e^709 still fits in a double
    assert ts.inverse_transform(vector)[1, 1] == pytest.approx(np.exp(709.0), rel=1e-13)
    for entry in (710.0, 1e300):
        vector[4] = entry
        with pytest.raises(ValueError, match="^tangent vector is too large to map back$"):
            ts.inverse_transform(vector)
    vector[4] = np.nan
    with pytest.raises(ValueError, match="^LinalgError: ConvergenceFailed$"):
        ts.inverse_transform(vector)


# ---------------------------------------------------------------------------------------------
# MdmClassifier


def scaled_identities():
    X = np.stack([np.eye(4) * (1 + 0.1 * i) for i in range(20)])
    return X, np.array([0] * 10 + [1] * 10, dtype=np.int64)


def test_mdm_construction_and_unfitted_state():
    mdm = vtl.MdmClassifier(4)
    assert mdm.channels == 4 and mdm.n_classes == 0
    assert repr(mdm) == "MdmClassifier(channels=4, fitted=False)"
    assert vtl.MdmClassifier(channels=8).channels == 8
    X, y = scaled_identities()
    for call in (lambda: mdm.predict(X), lambda: mdm.transform(X), lambda: mdm.score(X, y),
                 lambda: mdm.score(X, y[:19])):
        with pytest.raises(ValueError, match="^Classifier not fitted$"):
            call()
    with pytest.raises(ValueError, match=CHANNELS_MESSAGE):
        vtl.MdmClassifier(5)
    with pytest.raises(OverflowError):
        vtl.MdmClassifier(-4)


def test_mdm_worked_example():
    X, y = scaled_identities()
    mdm = vtl.MdmClassifier(channels=4)
    assert mdm.fit(X, y) is None
    assert mdm.n_classes == 2 and repr(mdm) == "MdmClassifier(channels=4, n_classes=2)"
    predictions = mdm.predict(X)
    assert isinstance(predictions, list) and all(type(p) is int for p in predictions)
    assert predictions == [0] * 9 + [1] * 11
    assert mdm.score(X, y) == 0.95
    # The class means are the geometric means of the scales; 1.9 I lies nearer the second.
    means = [np.exp(np.mean(np.log(1 + 0.1 * np.arange(10)))), np.exp(np.mean(np.log(2 + 0.1 * np.arange(10))))]
    expected = np.abs(np.log(1.9) - np.log(means)) * 2
    np.testing.assert_allclose(mdm.transform(X[9:10])[0], expected, rtol=1e-7)


@pytest.mark.parametrize("c", [8, 32])
def test_mdm_matches_pyriemann(c):
    classification = pytest.importorskip("pyriemann.classification")
    rng = np.random.default_rng(400 + c)
    classes = [-3, 2, 7]
    X = np.concatenate([random_spd(rng, c, n=6) * (1 + k) + 0.1 * k * np.eye(c) for k in range(3)])
    y = np.repeat(np.array(classes, dtype=np.int64), 6)
    order = rng.permutation(len(y))
    X, y = X[order], y[order]
    mdm = vtl.MdmClassifier(c)
    mdm.fit(X, y)
    peer = classification.MDM().fit(X, y)
    test = np.concatenate([X[:4], random_spd(rng, c, n=4) * 2])
    distances = mdm.transform(test)
    assert distances.shape == (8, 3) and distances.dtype == np.float64
    np.testing.assert_allclose(distances, peer.transform(test), rtol=1e-6)
    assert mdm.predict(test) == peer.predict(test).tolist()
    assert mdm.predict(test) == [classes[k] for k in np.argmin(distances, axis=1)]
    assert mdm.score(X, y) == pytest.approx(peer.score(X, y))


def test_mdm_labels_are_any_int64_values():
    eye = np.eye(4)
    X = np.stack([eye, 4 * eye, 1.2 * eye, 5 * eye])
    mdm = vtl.MdmClassifier(4)
    mdm.fit(X, np.array([5, -1, 5, -1], dtype=np.int64))
    assert mdm.n_classes == 2
    assert mdm.predict(X) == [5, -1, 5, -1]
    distances = mdm.transform(X)
    mean_of_minus_one = vtl.frechet_mean(np.stack([4 * eye, 5 * eye]), 20, 1e-8)
    assert distances[0, 0] == vtl.riemannian_distance(eye, mean_of_minus_one)  # column 0 is label -1


def test_mdm_ties_go_to_the_smaller_label():
    X = np.stack([np.eye(4), 2 * np.eye(4), np.eye(4), 2 * np.eye(4)])
    mdm = vtl.MdmClassifier(4)
    mdm.fit(X, np.array([9, 9, 3, 3], dtype=np.int64))
    assert mdm.predict(X) == [3, 3, 3, 3]


def test_mdm_single_trial_class_and_failures():
    mdm = vtl.MdmClassifier(4)
    odd = np.diag([1.0, 1.0, 1.0, -1.0])  # kept as the mean of a one-trial class, unchecked
    mdm.fit(np.stack([np.eye(4), 2 * np.eye(4), odd]), np.array([0, 0, 1], dtype=np.int64))
    with pytest.raises(ValueError, match=NOT_PD):
        mdm.predict(np.eye(4)[None])

    X, y = scaled_identities()
    mdm.fit(X, y)
    before = (repr(mdm), mdm.transform(X))
    with pytest.raises(ValueError, match=NOT_PD):
        mdm.fit(np.stack([np.eye(4), -np.eye(4), -np.eye(4)]), np.array([0, 1, 1], dtype=np.int64))
    with pytest.raises(ValueError, match="^Need at least one trial$"):
        mdm.fit(np.zeros((0, 4, 4)), np.zeros(0, dtype=np.int64))
    assert repr(mdm) == before[0] and np.array_equal(mdm.transform(X), before[1])
    with pytest.raises(ValueError, match=NOT_PD):
        mdm.predict(np.zeros((1, 4, 4)))


def test_mdm_zero_trials():
    X, y = scaled_identities()
    mdm = vtl.MdmClassifier(4)
    mdm.fit(X, y)
    empty = np.zeros((0, 4, 4))
    assert mdm.predict(empty) == []
    assert mdm.transform(empty).shape == (0, 2)
    assert np.isnan(mdm.score(empty, np.zeros(0, dtype=np.int64)))


@pytest.mark.parametrize("call, error, message", [
    (lambda m, X, y: m.fit(X[:, :, :3], y), ValueError, r"^Expected \(4, 4\) matrices, got shape \(20, 4, 3\)$"),
    (lambda m, X, y: m.predict(np.zeros((10, 8, 8))), ValueError,
     r"^Expected \(4, 4\) matrices, got shape \(10, 8, 8\)$"),
    (lambda m, X, y: m.fit(X, y[:19]), ValueError, "^X has 20 trials but y has 19 labels$"),
    (lambda m, X, y: m.score(X, y[:19]), ValueError, "^Length mismatch$"),
    (lambda m, X, y: m.fit(X, y.astype(np.int32)), TypeError, "argument 'y'"),
    (lambda m, X, y: m.fit(X, y.astype(np.float64)), TypeError, "argument 'y'"),
    (lambda m, X, y: m.predict(X.astype(np.float32)), TypeError, "argument 'x'"),
    (lambda m, X, y: m.fit(X, np.repeat(y, 2)[::2]), TypeError, "^The given array is not contiguous$"),
    (lambda m, X, y: m.transform(np.zeros((4, 8, 8))[:, ::2, ::2]), TypeError, "^The given array is not contiguous$"),
    (lambda m, X, y: m.score(X, np.repeat(y, 2)[::2]), TypeError, "^The given array is not contiguous$"),
    (lambda m, X, y: m.score(np.zeros((1, 4, 4)), y), ValueError, NOT_PD),  # labelling comes before y's checks
])
def test_mdm_refusals(call, error, message):
    X, y = scaled_identities()
    mdm = vtl.MdmClassifier(4)
    mdm.fit(X, y)
    with pytest.raises(error, match=message):
        call(mdm, X, y)


def test_mdm_fortran_order():
    X, y = scaled_identities()
    X = X + 0.05 * np.random.default_rng(2).standard_normal((4, 4)).sum() * np.eye(4)
    X[:, 0, 1] = X[:, 1, 0] = 0.1
    c_model, f_model = vtl.MdmClassifier(4), vtl.MdmClassifier(4)
    c_model.fit(X, y)
    f_model.fit(np.asfortranarray(X), y)
    assert np.array_equal(c_model.transform(X), f_model.transform(np.asfortranarray(X)))


# ---------------------------------------------------------------------------------------------
# Every routine is invariant under scaling all its matrices together (the tangent map scales with
# them): at scales near 1e-170 the eigensolver once stopped before its first rotation and gave
# wrong results without an error, and near 1e160 it failed.


@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e-155, 1e-100, 1e-60, 1e100, 1e160, 1e300])
def test_geometry_does_not_depend_on_the_scale_of_the_matrices(scale):
    rng = np.random.default_rng(170)
    X = random_spd(rng, 8, n=4)
    S = X * scale
    y = np.array([0, 0, 1, 1], dtype=np.int64)
    close = {"rtol": 1e-9, "atol": 1e-12}

    assert vtl.riemannian_distance(S[0], S[1]) == pytest.approx(vtl.riemannian_distance(X[0], X[1]), rel=1e-10)
    centred = vtl.recenter(S, S[0])
    np.testing.assert_allclose(centred, vtl.recenter(X, X[0]), **close)
    np.testing.assert_allclose(centred[0], np.eye(8), **close)
    np.testing.assert_allclose(vtl.frechet_mean(S) / scale, vtl.frechet_mean(X), **close)

    ts, plain = vtl.TangentSpace(8), vtl.TangentSpace(8)
    ts.fit(S[0])
    plain.fit(X[0])
    vector = ts.transform(S[1])
    np.testing.assert_allclose(vector / scale, plain.transform(X[1]), **close)
    np.testing.assert_allclose(ts.inverse_transform(vector) / scale, X[1], **close)

    mdm, reference = vtl.MdmClassifier(8), vtl.MdmClassifier(8)
    mdm.fit(S, y)
    reference.fit(X, y)
    np.testing.assert_allclose(mdm.transform(S), reference.transform(X), **close)


# ---------------------------------------------------------------------------------------------


def test_largest_order_on_a_small_stack():
    rng = np.random.default_rng(32)
    X = random_spd(rng, 32, n=6)
    y = np.array([0, 1, 0, 1, 0, 1], dtype=np.int64)

    def run():
        ts = vtl.TangentSpace(32)
        ts.fit(X[0])
        back = ts.inverse_transform(ts.transform(X[1]))
        mdm = vtl.MdmClassifier(32)
        mdm.fit(X, y)
        return (back, mdm.predict(X), mdm.transform(X), mdm.score(X, y), vtl.frechet_mean(X),
                vtl.riemannian_distance(X[0], X[1]), vtl.recenter(X, X[0]))

    back, predicted, distances, score, mean, distance, centred = run_on_small_stack(run)
    np.testing.assert_allclose(back, X[1], rtol=1e-8, atol=1e-10)
    assert len(predicted) == 6 and distances.shape == (6, 2) and 0 <= score <= 1
    assert mean.shape == (32, 32) and distance > 0 and centred.shape == (6, 32, 32)
