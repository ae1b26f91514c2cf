"""epoch_average and XDawnTransformer: averaging of epochs and xDAWN spatial filters."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.linalg

import vantelis as vtl
from conftest import run_on_small_stack

CHANNELS = [2, 4, 8, 16, 32, 64]
PAIRS = [(c, f) for c in CHANNELS for f in (1, 2, 4, 6) if f <= c]


def sequential_mean(epochs):
    """((0 + e0) + e1) + ... then / m, the plain recipe."""
    acc = np.zeros(epochs.shape[1:])
    for e in epochs:
        acc = acc + e
    return acc / len(epochs)


# ---- epoch_average ---------------------------------------------------------------------------

@pytest.mark.parametrize("channels", CHANNELS)
def test_epoch_average_is_the_sequential_sum_to_the_bit(rng, channels):
    epochs = rng.standard_normal((7, 33, channels)) * 10 ** rng.uniform(-3, 3, size=(7, 1, 1))
    expected = sequential_mean(epochs)
    for given in (epochs, np.asfortranarray(epochs)):
        out = vtl.epoch_average(given)
        assert out.shape == (33, channels) and out.dtype == np.float64 and out.flags.c_contiguous
        assert out.tobytes() == expected.tobytes()


def test_epoch_average_worked_cases():
    one = np.array([[[-0.0, 1.5], [2.0, -3.0]]])
    out = vtl.epoch_average(one)
    assert out.tolist() == [[0.0, 1.5], [2.0, -3.0]] and not np.signbit(out[0, 0])
    pair = np.array([[[1.0, -2.0]], [[-1.0, 2.0]]])
    assert vtl.epoch_average(pair).tolist() == [[0.0, 0.0]]
    nan = np.ones((3, 4, 2))
    nan[1, 2, 0] = np.nan
    out = vtl.epoch_average(nan)
    assert np.isnan(out[2, 0]) and np.isnan(out).sum() == 1


@pytest.mark.parametrize("shape, error, message", [
    ((0, 10, 4), ValueError, "^Empty epochs array$"),
    ((5, 0, 4), ValueError, "^Empty epochs array$"),
    ((5, 10, 0), ValueError, "^Empty epochs array$"),
    ((5, 10, 3), ValueError, r"^Unsupported number of channels: 3. Supported: 2, 4, 8, 16, 32, 64$"),
    ((5, 10, 1), ValueError, "^Unsupported number of channels: 1. "),
    ((5, 10, 128), ValueError, "^Unsupported number of channels: 128. "),
])
def test_epoch_average_refuses_shapes(shape, error, message):
    with pytest.raises(error, match=message):
        vtl.epoch_average(np.zeros(shape))


def test_epoch_average_check_order_and_types():
    # A zero dimension is reported before contiguity and channel count; contiguity before channels.
    with pytest.raises(ValueError, match="^Empty epochs array$"):
        vtl.epoch_average(np.zeros((4, 0, 3))[::2])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.epoch_average(np.zeros((4, 10, 3))[::2])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        vtl.epoch_average(np.zeros((4, 10, 8))[::2])
    for bad in (np.zeros((2, 3, 4), np.float32), np.zeros((3, 4)), np.zeros((1, 2, 3, 4)), [[[1.0, 2.0]]]):
        with pytest.raises(TypeError, match="^argument 'epochs': "):
            vtl.epoch_average(bad)


# ---- XDawnTransformer ------------------------------------------------------------------------

def erp_data(rng, trials=60, samples=50, channels=8, amplitude=2.0):
    """Noise epochs with a fixed spatial ERP pattern added to the targets (label 1)."""
    y = np.array([1, 0] * (trials // 2), dtype=np.int64)
    X = rng.standard_normal((trials, samples, channels))
    wave = np.sin(np.linspace(0, 3 * np.pi, samples))
    pattern = rng.standard_normal(channels)
    X[y == 1] += amplitude * wave[:, None] * pattern[None, :]
    return X, y


def filters_of(xdawn, channels):
    """The filter matrix (filters, channels), read back by transforming the unit vectors."""
    return xdawn.transform(np.eye(channels)[None])[0].T


def reference_filters(X, y, n_filters, regularization):
    """Top generalized eigenvectors of (cov(target average), cov(all rows) + reg I), unit length."""
    channels = X.shape[2]
    S = np.cov(X[y == 1].mean(axis=0), rowvar=False)
    total = np.cov(X.reshape(-1, channels), rowvar=False)
    values, vectors = scipy.linalg.eigh(S, total + regularization * np.eye(channels))
    order = np.argsort(values)[::-1][:n_filters]
    top = vectors[:, order]
    return (top / np.linalg.norm(top, axis=0)).T, values[order]


def assert_same_up_to_sign(ours, reference, tol):
    for a, b in zip(ours, reference):
        sign = np.sign(a @ b)
        np.testing.assert_allclose(a, sign * b, atol=tol, rtol=0)


@pytest.mark.parametrize("channels, n_filters", [(2, 2), (4, 2), (8, 4), (16, 6), (32, 4), (64, 6)])
@pytest.mark.parametrize("regularization", [1e-6, 0.5])
def test_filters_are_the_generalized_eigenvectors(rng, channels, n_filters, regularization):
    X, y = erp_data(rng, trials=80, samples=max(60, 2 * channels), channels=channels)
    xdawn = vtl.XDawnTransformer(channels, n_filters, regularization=regularization)
    assert xdawn.fit(X, y) is None
    ours = filters_of(xdawn, channels)
    reference, values = reference_filters(X, y, n_filters, regularization)
    assert np.all(np.abs(np.diff(values)) > 1e-6 * values[0])  # distinct: eigenvectors are well defined
    np.testing.assert_allclose(np.linalg.norm(ours, axis=1), 1.0, rtol=1e-12)
    assert_same_up_to_sign(ours, reference, tol=1e-7)


def test_default_regularization_assumes_microvolts(rng):
    # The regularization is absolute: scaled down with the variances, it gives data in volts the
    # filters of the same data in microvolts; the default 1e-6 swamps the volt covariances instead.
    X, y = erp_data(rng)
    microvolts = vtl.XDawnTransformer(8, 2)
    microvolts.fit(X, y)
    expected = filters_of(microvolts, 8)
    rescaled = vtl.XDawnTransformer(8, 2, regularization=1e-6 * 1e-12)
    rescaled.fit(X * 1e-6, y)
    assert_same_up_to_sign(filters_of(rescaled, 8), expected, tol=1e-9)
    swamped = vtl.XDawnTransformer(8, 2)
    swamped.fit(X * 1e-6, y)
    assert np.abs(np.abs(filters_of(swamped, 8) @ expected.T).diagonal() - 1.0).max() > 1e-3


@pytest.mark.parametrize("scale", [1e-140, 1e-50, 1e-16, 1e-13, 1e16, 1e45, 1e140])
def test_output_does_not_depend_on_the_units_of_the_data(rng, scale):
    # Data from 1e-50 to 1e-16 once failed the factorisation's absolute pivot bound, and from
    # 1e16 to 1e45 left the filters too short to normalise; the problem is now brought to unit
    # size before it is solved.
    X, y = erp_data(rng)
    plain = vtl.XDawnTransformer(8, 4)
    plain.fit(X, y)
    scaled = vtl.XDawnTransformer(8, 4, regularization=1e-6 * scale**2)
    scaled.fit(X * scale, y)
    expected = plain.transform(X)
    got = scaled.transform(X * scale) / scale
    signs = np.sign(np.sum(got * expected, axis=(0, 1)))
    np.testing.assert_allclose(got * signs, expected, rtol=0, atol=1e-9 * np.abs(expected).max())


@pytest.mark.parametrize("scale", [1e-30, 1.0, 1e30])
def test_a_constant_channel_without_regularization_is_refused_at_every_scale(rng, scale):
    X, y = erp_data(rng)
    X[:, :, 5] = 0.7
    with pytest.raises(ValueError, match="^xDAWN failed: EigenDecompositionFailed$"):
        vtl.XDawnTransformer(8, 4, regularization=0.0).fit(X * scale, y)


def test_filters_match_pyriemann_xdawn_without_regularization(rng):
    pyriemann = pytest.importorskip("pyriemann.spatialfilters")
    X, y = erp_data(rng, trials=60, samples=80, channels=8)
    xdawn = vtl.XDawnTransformer(8, 4, regularization=0.0)
    xdawn.fit(X, y)
    peer = pyriemann.Xdawn(nfilter=4, classes=[1], estimator="cov").fit(X.transpose(0, 2, 1), y)
    assert_same_up_to_sign(filters_of(xdawn, 8), peer.filters_, tol=1e-7)


# 53 samples: whole blocks of rows and a shorter tail, for the narrow and the four-filter-wide loops.
@pytest.mark.parametrize("channels, n_filters", [(16, 1), (16, 2), (16, 4), (16, 6), (4, 4), (64, 6)])
def test_transform_is_the_ascending_dot_product(rng, channels, n_filters):
    X, y = erp_data(rng, channels=channels, samples=53)
    xdawn = vtl.XDawnTransformer(channels, n_filters)
    xdawn.fit(X, y)
    W = filters_of(xdawn, channels)
    out = xdawn.transform(X)
    assert out.shape == (60, 53, n_filters) and out.flags.c_contiguous
    np.testing.assert_allclose(out, np.einsum("tsc,fc->tsf", X, W), rtol=1e-12, atol=1e-12)
    acc = np.zeros(out.shape)
    for c in range(channels):
        acc = acc + W[None, None, :, c] * X[:, :, c, None]
    assert out.tobytes() == acc.tobytes()
    assert xdawn.transform(np.asfortranarray(X)).tobytes() == acc.tobytes()


def test_repr_and_fit_state(rng):
    X, y = erp_data(rng)
    xdawn = vtl.XDawnTransformer(8, 2)
    assert repr(xdawn) == "XDawnTransformer(channels=8, filters=2, regularization=0.000001, fitted=False)"
    assert repr(vtl.XDawnTransformer(4, 1, regularization=0.25)).startswith(
        "XDawnTransformer(channels=4, filters=1, regularization=0.25,")
    xdawn.fit(X, y)
    assert repr(xdawn).endswith("fitted=True)")
    before = xdawn.transform(X)
    # A failing fit keeps the filters of the last successful one.
    for labels in (np.ones(60, np.int64), np.zeros(60, np.int64)):
        with pytest.raises(ValueError, match="^Need at least one target and one nontarget epoch$"):
            xdawn.fit(X, labels)
    with pytest.raises(ValueError, match="^xDAWN failed: InsufficientData$"):
        xdawn.fit(X[:, :1].copy(), y)
    assert repr(xdawn).endswith("fitted=True)")
    assert xdawn.transform(X).tobytes() == before.tobytes()
    # A new fit depends only on its own data.
    X2, y2 = erp_data(np.random.default_rng(5))
    xdawn.fit(X2, y2)
    fresh = vtl.XDawnTransformer(8, 2)
    fresh.fit(X2, y2)
    assert xdawn.transform(X).tobytes() == fresh.transform(X).tobytes()


# What works with scikit-learn and what does not: the arrays pass both ways, but the object is
# not an estimator, so whatever clones it, a Pipeline included, fails.
def test_with_scikit_learn(rng):
    base = pytest.importorskip("sklearn.base")
    pipeline = pytest.importorskip("sklearn.pipeline")
    lda = pytest.importorskip("sklearn.discriminant_analysis").LinearDiscriminantAnalysis
    X, y = erp_data(rng, trials=120, amplitude=1.0)
    xdawn = vtl.XDawnTransformer(8, 2)
    assert xdawn.fit(X[:80], y[:80]) is None
    features = lambda part: xdawn.transform(part).reshape(len(part), -1)
    assert lda().fit(features(X[:80]), y[:80]).score(features(X[80:]), y[80:]) > 0.8
    with pytest.raises(TypeError, match="get_params"):
        base.clone(xdawn)
    steps = pipeline.Pipeline([("xdawn", vtl.XDawnTransformer(8, 2)), ("lda", lda())])
    with pytest.raises((TypeError, AttributeError)):
        steps.fit(X, y)


@pytest.mark.parametrize("channels, n_filters", PAIRS)
def test_every_supported_pair_fits_and_transforms(rng, channels, n_filters):
    X, y = erp_data(rng, trials=20, samples=2 * channels + 10, channels=channels)
    xdawn = vtl.XDawnTransformer(channels, n_filters)
    xdawn.fit(X, y)
    assert xdawn.transform(X[:3]).shape == (3, 2 * channels + 10, n_filters)


def test_docstring_names_every_accepted_filter_count():
    # The counts the parameter line lists are exactly those the constructor takes (at 8 channels).
    line = next(line for line in vtl.XDawnTransformer.__doc__.splitlines() if "filters (int)" in line)
    listed = [int(n) for n in re.findall(r"\d+", line.split("(")[-1])]
    accepted = []
    for n in range(9):
        try:
            vtl.XDawnTransformer(8, n)
            accepted.append(n)
        except ValueError:
            pass
    assert listed == accepted == [1, 2, 4, 6]


@pytest.mark.parametrize("args, message", [
    ((2, 4), r"^Number of filters \(4\) cannot exceed channels \(2\)$"),
    ((4, 6), r"^Number of filters \(6\) cannot exceed channels \(4\)$"),
    ((2, 3), "^Unsupported filters: 3. Supported: 1, 2, 4, 6$"),
    ((8, 0), "^Unsupported filters: 0. "),
    ((3, 8), "^Unsupported channels: 3. Supported: 2, 4, 8, 16, 32, 64$"),
    ((1, 1), "^Unsupported channels: 1. "),
    ((128, 2), "^Unsupported channels: 128. "),
])
def test_constructor_refusals(args, message):
    with pytest.raises(ValueError, match=message):
        vtl.XDawnTransformer(*args)


def test_constructor_conversions():
    with pytest.raises(OverflowError):
        vtl.XDawnTransformer(-8, 2)
    with pytest.raises(TypeError, match="^argument 'regularization': "):
        vtl.XDawnTransformer(8, 2, regularization=None)
    with pytest.raises(TypeError, match="^argument 'filters': "):
        vtl.XDawnTransformer(8, 2.0)
    vtl.XDawnTransformer(8, 2, max_iters=0, tol=-1.0)  # no range checks on the solver settings


def test_transform_check_order(rng):
    xdawn = vtl.XDawnTransformer(8, 2)
    with pytest.raises(TypeError, match="^argument 'X': "):
        xdawn.transform(np.zeros((2, 3, 8), np.float32))
    with pytest.raises(ValueError, match=r"^Transformer not fitted. Call fit\(\) first.$"):
        xdawn.transform(np.zeros((2, 3, 5)))
    X, y = erp_data(rng)
    xdawn.fit(X, y)
    with pytest.raises(ValueError, match="^X has 5 channels, expected 8$"):
        xdawn.transform(np.zeros((2, 3, 5))[:, ::2])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        xdawn.transform(X[:, ::2])


def test_fit_check_order(rng):
    X, y = erp_data(rng)
    xdawn = vtl.XDawnTransformer(8, 2)
    with pytest.raises(TypeError, match="^argument 'X': "):
        xdawn.fit(X.astype(np.float32), y)
    for bad in (y.astype(np.int32), y.astype(bool), y[None]):
        with pytest.raises(TypeError, match="^argument 'y': "):
            xdawn.fit(X, bad)
    with pytest.raises(ValueError, match="^X has 4 channels, expected 8$"):
        xdawn.fit(X[:, :, :4], y[:-1])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        xdawn.fit(X, np.repeat(y, 2)[::2][:-1])  # y's layout is checked before its length
    with pytest.raises(ValueError, match="^y has 59 elements, expected 60$"):
        xdawn.fit(X[:, ::2], y[:-1])  # and its length before X's layout
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        xdawn.fit(X[:, ::2], y)
    with pytest.raises(ValueError, match="^Need at least one target and one nontarget epoch$"):
        xdawn.fit(X[:0], y[:0])
    with pytest.raises(ValueError, match="^Need at least one target and one nontarget epoch$"):
        xdawn.fit(X, np.where(y == 1, 2, 0))
    assert repr(xdawn).endswith("fitted=False)")


def test_only_label_one_is_a_target(rng):
    X, y = erp_data(rng, trials=4)
    a = vtl.XDawnTransformer(8, 2)
    a.fit(X, np.array([1, 5, 1, 0]))
    b = vtl.XDawnTransformer(8, 2)
    b.fit(X, np.array([1, -1, 1, 0]))
    c = vtl.XDawnTransformer(8, 2)
    c.fit(X, np.array([1, 0, 1, 0]))
    assert a.transform(X).tobytes() == b.transform(X).tobytes() == c.transform(X).tobytes()


@pytest.mark.parametrize("kwargs, data, variant", [
    ({}, "one sample", "InsufficientData"),
    ({}, "no sample", "InsufficientData"),
    ({"max_iters": 0}, "normal", "EigenDecompositionFailed"),
    ({"tol": 0.0}, "normal", "EigenDecompositionFailed"),
    ({"tol": -1.0}, "normal", "EigenDecompositionFailed"),
    ({}, "nan", "EigenDecompositionFailed"),
    ({}, "inf", "EigenDecompositionFailed"),
    ({"regularization": 0.0}, "constant channel", "EigenDecompositionFailed"),
])
def test_core_failures_name_their_variant(rng, kwargs, data, variant):
    X, y = erp_data(rng, trials=10, samples=20, channels=4)
    if data == "one sample":
        X = X[:, :1].copy()
    elif data == "no sample":
        X = X[:, :0].copy()
    elif data == "nan":
        X[7, 3, 2] = np.nan
    elif data == "inf":
        X[2, 0, 1] = -np.inf
    elif data == "constant channel":
        X[:, :, 3] = 0.0
    xdawn = vtl.XDawnTransformer(4, 2, **kwargs)
    with pytest.raises(ValueError, match=f"^xDAWN failed: {variant}$"):
        xdawn.fit(X, y)
    assert repr(xdawn).endswith("fitted=False)")


def test_worked_cases(rng):
    # A constant channel no longer stops the fit once regularised.
    X, y = erp_data(rng, trials=10, samples=20, channels=4)
    X[:, :, 3] = 0.0
    vtl.XDawnTransformer(4, 2).fit(X, y)
    # Channel 1 silent everywhere: both covariances diagonal, filters exactly the unit vectors.
    X2 = np.zeros((6, 10, 2))
    X2[:, :, 0] = rng.standard_normal((6, 10))
    xdawn = vtl.XDawnTransformer(2, 2)
    xdawn.fit(X2, np.array([1, 0, 1, 0, 1, 0]))
    assert filters_of(xdawn, 2).tolist() == [[1.0, 0.0], [0.0, 1.0]]
    # A NaN reaches only the outputs of its own sample.
    probe = rng.standard_normal((2, 5, 2))
    probe[1, 3, 1] = np.nan
    out = xdawn.transform(probe)
    assert np.isnan(out[1, 3]).all() and np.isnan(out).sum() == 2


def test_orders_shapes_and_empty_inputs(rng):
    X, y = erp_data(rng, channels=4)
    c_order = vtl.XDawnTransformer(4, 4)
    c_order.fit(X, y)
    f_order = vtl.XDawnTransformer(4, 4)
    f_order.fit(np.asfortranarray(X), y)
    out = c_order.transform(X)
    assert out.shape == X.shape
    assert out.tobytes() == f_order.transform(np.asfortranarray(X)).tobytes()
    one = vtl.XDawnTransformer(4, 1)
    one.fit(X, y)
    assert one.transform(X).shape == (60, 50, 1)
    assert c_order.transform(np.zeros((0, 50, 4))).shape == (0, 0, 0)
    assert c_order.transform(np.zeros((3, 0, 4))).shape == (3, 0, 0)


def test_largest_configuration_runs_on_a_small_stack(rng):
    X, y = erp_data(rng, trials=20, samples=140, channels=64)

    def run():
        xdawn = vtl.XDawnTransformer(64, 6)
        xdawn.fit(X, y)
        return xdawn.transform(X).shape, repr(xdawn), vtl.epoch_average(X).shape

    shape, text, average_shape = run_on_small_stack(run)
    assert shape == (20, 140, 6) and text.endswith("fitted=True)") and average_shape == (140, 64)


def test_a_fit_that_cannot_converge_stops_on_ctrl_c():
    # tol far below rounding never passes and max_iters has no practical end, so only the signal
    # ends this fit. It runs in a child so that a build that ignores the signal is killed at the
    # deadline instead of hanging the suite; the child reports the CPU seconds the fit ran.
    code = textwrap.dedent("""
        import numpy as np
        import vantelis as vtl
        from conftest import cpu_seconds_until_interrupted
        rng = np.random.default_rng(0)
        X = rng.standard_normal((10, 100, 64))
        y = np.array([1, 0] * 5)
        xdawn = vtl.XDawnTransformer(64, 2, max_iters=2**63, tol=1e-300)
        print(cpu_seconds_until_interrupted(lambda: xdawn.fit(X, y)))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 2.0
