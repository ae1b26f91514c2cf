import re
import warnings

import numpy as np
import pytest

import vantelis as vtl
from conftest import cpu_seconds_until_interrupted, run_on_small_stack

NOT_FITTED = "^ICA model has not been fitted yet$"
NOT_CONVERGED = "^FastICA did not converge within max_iter iterations$"
TOO_FEW = "^" + re.escape("Insufficient data: need at least 2 * channels samples") + "$"


def mixed_sources(channels, samples, seed, scale=1.0):
    """Alternating Laplacian and uniform sources (unit variance) and a random mixing matrix."""
    rng = np.random.default_rng(seed)
    sources = np.column_stack([
        rng.laplace(size=samples) / np.sqrt(2.0) if k % 2 else rng.uniform(-np.sqrt(3.0), np.sqrt(3.0), samples)
        for k in range(channels)])
    mixing = rng.standard_normal((channels, channels))
    return sources @ mixing.T * scale + 0.5 * scale, mixing


def amari_index(p):
    p = np.abs(p)
    n = p.shape[0]
    rows = (p / p.max(axis=1, keepdims=True)).sum(axis=1) - 1
    cols = (p / p.max(axis=0, keepdims=True)).sum(axis=0) - 1
    return (rows.sum() + cols.sum()) / (2 * n * (n - 1))


def fitted(channels=4, contrast="logcosh", samples=2000, seed=0):
    data, _ = mixed_sources(channels, samples, seed)
    ica = vtl.Ica(channels, contrast)
    ica.fit(data)
    return ica, data


# --- construction, repr and the unfitted object -------------------------------------------------

@pytest.mark.parametrize("args, text", [
    ((4,), "Ica(channels=4, contrast=logcosh, fitted=false)"),
    ((8, "LOG_cosh"), "Ica(channels=8, contrast=logcosh, fitted=false)"),
    ((16, "CuBe"), "Ica(channels=16, contrast=cube, fitted=false)"),
    ((32, "Exp"), "Ica(channels=32, contrast=exp, fitted=false)"),
    ((64, "logcosh"), "Ica(channels=64, contrast=logcosh, fitted=false)"),
])
def test_construction_and_repr(args, text):
    ica = vtl.Ica(*args)
    assert repr(ica) == text
    assert ica.channels == args[0] and ica.is_fitted is False
    for m in (ica.mixing_matrix, ica.unmixing_matrix):
        assert m.dtype == np.float64 and m.shape == (args[0], args[0]) and not m.any()


def test_constructor_errors():
    # The contrast is checked before the channel count, and quoted as given.
    with pytest.raises(ValueError, match=r"^Unknown contrast function 'TanH'\. Must be 'logcosh', 'exp', or 'cube'\.$"):
        vtl.Ica(5, "TanH")
    with pytest.raises(ValueError, match=r"^channels must be 4, 8, 16, 32, or 64$"):
        vtl.Ica(5)
    with pytest.raises(OverflowError):
        vtl.Ica(-4)
    with pytest.raises(TypeError, match="argument 'channels'"):
        vtl.Ica(4.0)
    with pytest.raises(TypeError, match="argument 'contrast'"):
        vtl.Ica(4, contrast=1)
    assert repr(vtl.Ica(contrast="exp", channels=4)) == "Ica(channels=4, contrast=exp, fitted=false)"


def test_unfitted_projections_refuse_after_the_shape_check():
    ica = vtl.Ica(4)
    with pytest.raises(ValueError, match=r"^Data has 3 channels, expected 4$"):
        ica.transform(np.zeros((10, 3)))
    with pytest.raises(ValueError, match=r"^Sources has 5 channels, expected 4$"):
        ica.inverse_transform(np.zeros((10, 5)))
    for call in (lambda: ica.transform(np.zeros((0, 4))), lambda: ica.inverse_transform(np.zeros((2, 4))),
                 lambda: ica.remove_components(np.zeros((2, 4)), [0])):
        with pytest.raises(ValueError, match=NOT_FITTED):
            call()


# --- the fit against independent references -----------------------------------------------------

@pytest.mark.parametrize("channels, contrast, seed", [
    (4, "logcosh", 1), (4, "exp", 2), (4, "cube", 3), (8, "logcosh", 4), (8, "exp", 5), (8, "cube", 6),
])
def test_follows_scikit_learn_parallel_fastica(channels, contrast, seed):
    decomposition = pytest.importorskip("sklearn.decomposition")
    samples = 3000
    data, _ = mixed_sources(channels, samples, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = decomposition.FastICA(channels, algorithm="parallel", whiten="arbitrary-variance",
                                    whiten_solver="eigh", fun=contrast, max_iter=200, tol=1e-4,
                                    w_init=np.eye(channels)).fit(data)
    ica = vtl.Ica(channels, contrast)
    ica.fit(data)
    # Its whitening matrix is ours over sqrt(samples); eigenvector signs differ, which flips rows.
    ours = ica.unmixing_matrix / np.sqrt(samples)
    signs = np.sign(np.sum(ours * ref.components_, axis=1))
    np.testing.assert_allclose(signs[:, None] * ours, ref.components_, rtol=0,
                               atol=2e-4 * np.abs(ref.components_).max())
    np.testing.assert_allclose(ica.mixing_matrix @ ica.unmixing_matrix, np.eye(channels), atol=1e-9)
    # The same number of iterations: one fewer does not converge.
    vtl.Ica(channels, contrast).fit(data, max_iter=ref.n_iter_)
    if ref.n_iter_ > 1:
        with pytest.raises(ValueError, match=NOT_CONVERGED):
            vtl.Ica(channels, contrast).fit(data, max_iter=ref.n_iter_ - 1)


@pytest.mark.parametrize("scale", [1.0, 1e-6])
@pytest.mark.parametrize("channels", [4, 8])
@pytest.mark.parametrize("contrast", ["logcosh", "exp", "cube"])
def test_separates_independent_sources_at_any_scale(channels, scale, contrast):
    data, mixing = mixed_sources(channels, 10000, channels, scale)
    ica = vtl.Ica(channels, contrast)
    assert ica.fit(data) is None
    assert ica.is_fitted and repr(ica).endswith("fitted=true)")
    assert amari_index(ica.unmixing_matrix @ mixing) < 0.05
    sources = ica.transform(data)
    np.testing.assert_allclose(np.cov(sources, rowvar=False, bias=True),
                               np.eye(channels), atol=1e-4)


def test_recordings_in_volts_separate_like_microvolts():
    micro, _ = mixed_sources(8, 5000, 11)
    a, b = vtl.Ica(8), vtl.Ica(8)
    a.fit(micro)
    b.fit(micro * 1e-6)
    np.testing.assert_allclose(b.unmixing_matrix * 1e-6, a.unmixing_matrix, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(b.mixing_matrix / 1e-6, a.mixing_matrix, rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("scale", [1e-200, 1e-170, 1e-16, 1e16, 1e140, 2.0**-600, 2.0**470])
def test_fit_does_not_depend_on_units(scale):
    data, _ = mixed_sources(4, 2000, 7)
    ref, ica = vtl.Ica(4), vtl.Ica(4)
    ref.fit(data)
    ica.fit(data * scale)
    sources = ica.transform(data * scale)
    if np.frexp(scale)[0] == 0.5:  # a power of two scales every value exactly
        assert np.array_equal(sources, ref.transform(data))
        assert np.array_equal(ica.unmixing_matrix, ref.unmixing_matrix / scale)
        assert np.array_equal(ica.mixing_matrix, ref.mixing_matrix * scale)
    else:
        np.testing.assert_allclose(sources, ref.transform(data), rtol=0, atol=1e-6)
        np.testing.assert_allclose(ica.unmixing_matrix * scale, ref.unmixing_matrix, rtol=1e-6, atol=1e-9)
        np.testing.assert_allclose(ica.mixing_matrix / scale, ref.mixing_matrix, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(ica.inverse_transform(sources) / scale, data, rtol=0, atol=1e-9 * np.abs(data).max())


def test_subnormal_data_are_refused_by_name():
    # Their whitening would need reciprocals beyond the largest double.
    data, _ = mixed_sources(4, 500, 2, scale=1e-310)
    ica = vtl.Ica(4)
    with pytest.raises(ValueError, match=r"^Numerical instability detected \(NaN or Inf\)$"):
        ica.fit(data)
    assert not ica.is_fitted


# --- projections ----------------------------------------------------------------------------------

def test_projections_follow_the_stored_matrices():
    ica, data = fitted(8)
    mean = data.mean(axis=0)
    w, a = ica.unmixing_matrix, ica.mixing_matrix
    sources = ica.transform(data)
    np.testing.assert_allclose(sources, (data - mean) @ w.T, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(ica.inverse_transform(sources), data, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(ica.inverse_transform(np.zeros((1, 8))), mean[None, :], rtol=1e-12)
    zeroed = sources.copy()
    zeroed[:, [1, 5]] = 0.0
    np.testing.assert_allclose(ica.remove_components(data, [5, 1]), ica.inverse_transform(zeroed), rtol=1e-12, atol=1e-12)
    # Nothing excluded is the round trip value for value; every source excluded leaves the mean.
    assert np.array_equal(ica.remove_components(data, []), ica.inverse_transform(sources))
    np.testing.assert_allclose(ica.remove_components(data, range(8)), np.broadcast_to(mean, data.shape), rtol=1e-12)
    for out in (sources, ica.remove_components(data, [0])):
        assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable


def test_exclude_lists():
    ica, data = fitted(4)
    expected = ica.remove_components(data, [0, 2])
    for exclude in ([2, 2, 0], (0, 2), np.array([2, 0], dtype=np.int64), [0, 2, 4, 1000]):
        assert np.array_equal(ica.remove_components(data, exclude), expected)
    assert np.array_equal(ica.remove_components(data, range(4, 9)), ica.remove_components(data, []))
    with pytest.raises(TypeError, match="argument 'exclude'"):
        ica.remove_components(data, "0")
    with pytest.raises(TypeError, match="argument 'exclude'"):
        ica.remove_components(data, [0.0])
    with pytest.raises(OverflowError):
        ica.remove_components(data, [-1])


def test_array_layouts():
    ica, data = fitted(4)
    fortran = np.asfortranarray(data)
    assert np.array_equal(ica.transform(fortran), ica.transform(data))
    refit = vtl.Ica(4)
    refit.fit(fortran)
    assert np.array_equal(refit.unmixing_matrix, ica.unmixing_matrix)
    assert ica.transform(np.zeros((0, 4))).shape == (0, 4)
    wide = np.zeros((100, 8))
    for call in (ica.fit, ica.transform, ica.inverse_transform, lambda a: ica.remove_components(a, [])):
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            call(wide[:, ::2])
        with pytest.raises(TypeError, match="float64"):
            call(data.astype(np.float32))
        with pytest.raises(TypeError):
            call(data[None])
    # The channel count is checked before the layout.
    with pytest.raises(ValueError, match="^Data has 2 channels, expected 4$"):
        ica.transform(wide[:, ::4][:, :2])


def test_getters_return_copies():
    ica, _ = fitted(4)
    m = ica.mixing_matrix
    m[:] = 0.0
    assert ica.mixing_matrix.any()
    assert ica.unmixing_matrix is not ica.unmixing_matrix


# --- the fit's stops and edge cases ---------------------------------------------------------------

def test_too_few_samples_leave_the_object_as_it_was():
    data, _ = mixed_sources(8, 15, 0)
    ica = vtl.Ica(8)
    with pytest.raises(ValueError, match=TOO_FEW):
        ica.fit(data)
    assert not ica.is_fitted
    ica.fit(np.vstack([data, data[:1] * 0.5]), max_iter=1, tolerance=2.0)  # 2 * channels rows
    before = ica.unmixing_matrix
    with pytest.raises(ValueError, match=TOO_FEW):
        ica.fit(data)
    assert ica.is_fitted and np.array_equal(ica.unmixing_matrix, before)


def test_non_finite_data_fail_without_changing_the_model():
    ica, data = fitted(4)
    before = (ica.unmixing_matrix, ica.mixing_matrix, ica.transform(data))
    for bad in (np.nan, np.inf):
        spoiled = data.copy()
        spoiled[7, 2] = bad
        with pytest.raises(ValueError, match="^Eigenvalue decomposition failed$"):
            ica.fit(spoiled)
    assert np.array_equal(ica.unmixing_matrix, before[0]) and np.array_equal(ica.mixing_matrix, before[1])
    assert np.array_equal(ica.transform(data), before[2])


def test_max_iter_zero_stores_the_whitening():
    data, _ = mixed_sources(4, 500, 3)
    ica = vtl.Ica(4)
    with pytest.raises(ValueError, match=NOT_CONVERGED):
        ica.fit(data, max_iter=0)
    assert ica.is_fitted
    w, a = ica.unmixing_matrix, ica.mixing_matrix
    # Principal-component whitening: unit covariance, descending variance order, A inverts W.
    centred = data - data.mean(axis=0)
    np.testing.assert_allclose(w @ np.cov(centred, rowvar=False, bias=True) @ w.T, np.eye(4), atol=1e-6)
    variances = np.linalg.eigvalsh(np.cov(centred, rowvar=False, bias=True))[::-1]
    np.testing.assert_allclose(1.0 / np.sum(w * w, axis=1), variances, rtol=1e-6)
    np.testing.assert_allclose(a @ w, np.eye(4), atol=1e-12)
    assert ica.transform(data).shape == (500, 4)


# A fit that runs out of iterations raises, yet keeps the iterate it stopped at: the one
# scikit-learn's FastICA, run for the same number of iterations, returns with a warning.
@pytest.mark.parametrize("contrast, max_iter", [("logcosh", 1), ("logcosh", 3), ("exp", 2), ("cube", 4)])
def test_a_fit_out_of_iterations_keeps_its_last_iterate(contrast, max_iter):
    decomposition = pytest.importorskip("sklearn.decomposition")
    samples = 3000
    data, _ = mixed_sources(4, samples, 9)
    ica = vtl.Ica(4, contrast)
    with pytest.raises(ValueError, match=NOT_CONVERGED):
        ica.fit(data, max_iter=max_iter, tolerance=1e-12)
    assert ica.is_fitted
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = decomposition.FastICA(4, algorithm="parallel", whiten="arbitrary-variance", whiten_solver="eigh",
                                    fun=contrast, max_iter=max_iter, tol=1e-12, w_init=np.eye(4)).fit(data)
    assert ref.n_iter_ == max_iter
    ours = ica.unmixing_matrix / np.sqrt(samples)
    signs = np.sign(np.sum(ours * ref.components_, axis=1))
    # Within 1e-7 of the same iterate (the whitening differs by its 1e-8 regularisation), where
    # the iterates before and after differ by 4e-4 or more.
    np.testing.assert_allclose(signs[:, None] * ours, ref.components_, rtol=0,
                               atol=1e-6 * np.abs(ref.components_).max())
    np.testing.assert_allclose(ica.transform(data) * signs / np.sqrt(samples), ref.transform(data), rtol=0,
                               atol=1e-6 * np.abs(ref.transform(data)).max())


@pytest.mark.parametrize("contrast", ["logcosh", "exp"])
def test_zero_data(contrast):
    ica = vtl.Ica(8, contrast)
    ica.fit(np.zeros((16, 8)))
    assert np.array_equal(ica.unmixing_matrix, -10000.0 * np.eye(8))
    assert np.array_equal(ica.mixing_matrix, -0.0001 * np.eye(8))
    # Without a reachable tolerance the iterate alternates between -I and I.
    for iterations, sign in ((3, -1.0), (4, 1.0)):
        again = vtl.Ica(8, contrast)
        with pytest.raises(ValueError, match=NOT_CONVERGED):
            again.fit(np.zeros((64, 8)), max_iter=iterations, tolerance=0.0)
        assert np.array_equal(again.unmixing_matrix, sign * 10000.0 * np.eye(8))


def test_zero_data_with_the_cube_is_unstable():
    ica = vtl.Ica(4, "cube")
    with pytest.raises(ValueError, match=r"^Numerical instability detected \(NaN or Inf\)$"):
        ica.fit(np.zeros((8, 4)))
    assert not ica.is_fitted


def car(data):
    return data - data.mean(axis=1, keepdims=True)


def with_flat_channel(data):
    out = data.copy()
    out[:, 1] = 3.0
    return out


def with_copied_channel(data):
    out = data.copy()
    out[:, 2] = out[:, 0]
    return out


# Data with one direction fewer than channels: the smooth contrasts give that direction a source
# of zero variance and still rebuild the data; the cube degenerates, where scikit-learn's
# FastICA(fun='cube') fits common-average-referenced data.
@pytest.mark.parametrize("channels", [4, 8])
@pytest.mark.parametrize("deficient", [car, with_flat_channel, with_copied_channel])
def test_rank_deficient_data(channels, deficient):
    data = deficient(mixed_sources(channels, 3000, channels)[0])
    assert np.linalg.matrix_rank(data - data.mean(axis=0)) == channels - 1
    for contrast in ("logcosh", "exp"):
        ica = vtl.Ica(channels, contrast)
        ica.fit(data)
        sources = ica.transform(data)
        spread = np.sort(sources.std(axis=0))
        assert spread[0] < 2e-9 and np.allclose(spread[1:], 1.0, rtol=1e-6)
        np.testing.assert_allclose(ica.inverse_transform(sources), data, rtol=0, atol=1e-10 * np.abs(data).max())
    cube = vtl.Ica(channels, "cube")
    with pytest.raises(ValueError, match=r"^Numerical instability detected \(NaN or Inf\)$"):
        cube.fit(data)
    if deficient is not car:
        return
    decomposition = pytest.importorskip("sklearn.decomposition")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = decomposition.FastICA(channels, fun="cube", whiten="unit-variance", random_state=0).fit(data)
    assert np.isfinite(ref.components_).all()


def test_fit_arguments():
    data, _ = mixed_sources(4, 200, 1)
    ica = vtl.Ica(4)
    ica.fit(data=data, tolerance=2.0, max_iter=1)  # any tolerance above 1 is met at once
    with pytest.raises(TypeError, match="argument 'max_iter'"):
        ica.fit(data, max_iter=1.5)
    with pytest.raises(OverflowError):
        ica.fit(data, max_iter=-1)
    with pytest.raises(TypeError, match="argument 'tolerance'"):
        ica.fit(data, tolerance="small")
    with pytest.raises(TypeError):
        ica.fit()


def test_conversion_that_reenters_the_object_meets_its_borrow():
    ica, data = fitted(4)
    seen = []

    class Count:
        def __init__(self, call):
            self.call = call

        def __index__(self):
            try:
                self.call()
            except RuntimeError as e:
                seen.append(str(e))
            return 1

    ica.fit(data, max_iter=Count(lambda: ica.transform(data)), tolerance=2.0)
    ica.remove_components(data, [Count(lambda: ica.fit(data))])
    ica.remove_components(data, [Count(lambda: seen.append(ica.transform(data).shape))])
    assert seen == ["Already mutably borrowed", "Already borrowed", (len(data), 4)]


def test_ctrl_c_stops_a_long_fit_and_keeps_the_model():
    # Zero data never meet a negative tolerance, so the fit runs all 200000 iterations, some
    # twenty-five seconds of CPU, unless it hears the signal.
    ica = vtl.Ica(4)
    zeros = np.zeros((4000, 4))

    def fit():
        # A fit that ignored the signal ends in this error; caught here, the pending interrupt
        # is raised inside the measured call and its CPU time fails the bound, instead of
        # escaping the measurement and ending the whole session as a Ctrl-C would.
        with pytest.raises(ValueError, match=NOT_CONVERGED):
            ica.fit(zeros, max_iter=200000, tolerance=-1.0)

    assert cpu_seconds_until_interrupted(fit) < 2.0
    # A fit that runs out of iterations stores its iterate; an interrupted one stores nothing.
    assert not ica.is_fitted


def test_largest_configuration_runs_on_a_small_stack():
    data, _ = mixed_sources(64, 1000, 2)

    def work():
        ica = vtl.Ica(64, "exp")
        try:
            ica.fit(data, max_iter=3)
        except ValueError as e:
            assert re.match(NOT_CONVERGED, str(e))
        sources = ica.transform(data)
        rebuilt = ica.inverse_transform(sources)
        cleaned = ica.remove_components(data, [0, 63])
        return rebuilt, cleaned, ica.mixing_matrix, ica.unmixing_matrix, repr(ica), ica.is_fitted

    rebuilt, cleaned, mixing, unmixing, text, is_fitted = run_on_small_stack(work)
    np.testing.assert_allclose(rebuilt, data, atol=1e-8)
    assert cleaned.shape == (1000, 64) and mixing.shape == unmixing.shape == (64, 64)
    assert text == "Ica(channels=64, contrast=exp, fitted=true)" and is_fitted
