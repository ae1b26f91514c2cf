"""cca, ssvep_references and ssvep_detect: canonical correlation and SSVEP detection."""
import math
import re

import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack

CCA_PAIRS = [(c, k) for c in (2, 4, 8, 16, 32, 64) for k in (2, 4, 6, 8) if c <= 16 or k >= 4]
SSVEP_PAIRS = [(c, h) for c in (2, 4, 8, 16, 32, 64) for h in (1, 2, 3, 4) if c <= 16 or h >= 2]
COMBINATION = ("Unsupported channel/component combination: ({}, {}). Channels must be 2, 4, 8, 16, 32, or 64. "
               "Components must be 2, 4, 6, or 8.")
HARMONICS = ("Unsupported channel/harmonics combination: ({}, {} harmonics). Channels must be 2, 4, 8, 16, 32, "
             "or 64. n_harmonics must be 1, 2, 3, or 4.")


def reference_cca(x, y, regularization):
    """Singular values of Lx^-1 Cxy Ly^-T, with Lx, Ly the Cholesky factors of the regularised covariances."""
    xc, yc = x - x.mean(axis=0), y - y.mean(axis=0)
    n = len(x)
    cxx = xc.T @ xc / (n - 1) + regularization * np.eye(x.shape[1])
    cyy = yc.T @ yc / (n - 1) + regularization * np.eye(y.shape[1])
    cxy = xc.T @ yc / (n - 1)
    lx, ly = np.linalg.cholesky(cxx), np.linalg.cholesky(cyy)
    m = np.linalg.solve(lx, cxy) @ np.linalg.inv(ly).T
    return np.clip(np.linalg.svd(m, compute_uv=False), 0.0, 1.0)


def mixed(rng, n, channels, components):
    """Signals that share a few directions with their references, plus noise."""
    y = rng.standard_normal((n, components))
    x = rng.standard_normal((n, channels))
    x[:, : min(channels, components)] += 1.5 * y[:, : min(channels, components)] @ rng.standard_normal(
        (min(channels, components), min(channels, components)))
    return x, y


def run_docstring_lines(fn):
    code = "\n".join(line.strip()[4:] for line in fn.__doc__.splitlines() if line.strip().startswith(">>> "))
    exec(compile(code, f"<{fn.__name__} example>", "exec"), {})


# ---- cca ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("channels, components", CCA_PAIRS)
def test_cca_matches_the_cholesky_svd_reference(rng, channels, components):
    x, y = mixed(rng, 300, channels, components)
    for regularization in (1e-6, 0.3):
        out = vtl.cca(x, y, regularization)
        assert out.shape == (min(channels, components),) and out.flags.c_contiguous and out.flags.writeable
        np.testing.assert_allclose(out, reference_cca(x, y, regularization), atol=1e-9)
        assert np.all(np.diff(out) <= 0)


def test_cca_matches_statsmodels_without_regularization(rng):
    cancorr = pytest.importorskip("statsmodels.multivariate.cancorr")
    for channels, components in [(4, 2), (8, 6), (16, 8), (32, 4)]:
        x, y = mixed(rng, 400, channels, components)
        np.testing.assert_allclose(vtl.cca(x, y, 0.0), cancorr.CanCorr(x, y).cancorr, atol=1e-9)


def test_cca_worked_example():
    rows = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]])
    assert vtl.cca(rows, rows, 0.0).tolist() == [1.0, 1.0]
    assert vtl.cca(rows, rows, 1 / 3).tolist() == [2 / 3, 2 / 3]
    # Two samples are enough; the same array may be both arguments.
    two = np.array([[0.0, 1.0], [1.0, 3.0]])
    assert vtl.cca(two, np.array([[5.0, 1.0], [2.0, 2.0]]), 1e-3).shape == (2,)
    x = np.random.default_rng(0).standard_normal((50, 4))
    assert np.all(vtl.cca(x, x) > 0.999)


@pytest.mark.parametrize("signals, references, message", [
    # the sample counts are compared first, even for non-contiguous arrays or unsupported pairs
    (np.zeros((100, 4)), np.zeros((99, 4)), "signals and references must have same number of samples: 100 vs 99"),
    (np.zeros((200, 3))[::2], np.zeros((99, 7)), "signals and references must have same number of samples: 100 vs 99"),
    (np.zeros((1, 4)), np.zeros((1, 4)), "Need at least 2 samples"),
    (np.zeros((0, 4)), np.zeros((0, 4)), "Need at least 2 samples"),
    (np.zeros((4, 200)).T, np.zeros((200, 4)), "signals must be C-contiguous float64 array"),
    (np.zeros((400, 4))[::2], np.zeros((200, 4)), "signals must be C-contiguous float64 array"),
    (np.zeros((400, 4))[::2], np.zeros((4, 200)).T, "signals must be C-contiguous float64 array"),
    (np.zeros((400, 3))[::2], np.zeros((200, 4)), "signals must be C-contiguous float64 array"),
    (np.zeros((200, 4)), np.zeros((4, 200)).T, "references must be C-contiguous float64 array"),
    (np.zeros((200, 32)), np.zeros((200, 2)), COMBINATION.format(32, 2)),
    (np.zeros((200, 64)), np.zeros((200, 2)), COMBINATION.format(64, 2)),
    (np.zeros((200, 3)), np.zeros((200, 4)), COMBINATION.format(3, 4)),
    (np.zeros((200, 0)), np.zeros((200, 4)), COMBINATION.format(0, 4)),
    (np.zeros((200, 4)), np.zeros((200, 10)), COMBINATION.format(4, 10)),
])
def test_cca_refusals_in_order(signals, references, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        vtl.cca(signals, references)


def test_cca_argument_types():
    good = np.zeros((10, 4))
    for bad in (good.astype(np.float32), good[0], good[None], good.tolist()):
        with pytest.raises(TypeError, match="^argument 'signals': "):
            vtl.cca(bad, good)
        with pytest.raises(TypeError, match="^argument 'references': "):
            vtl.cca(good, bad)
    with pytest.raises(TypeError, match="^argument 'regularization': "):
        vtl.cca(good, good, None)


def test_cca_failures_and_odd_regularizations(rng):
    x, y = mixed(rng, 200, 4, 4)
    silent = x.copy()
    silent[:, 2] = 0.0
    with pytest.raises(ValueError, match="^CCA failed: NotPositiveDefinite$"):
        vtl.cca(silent, y, 0.0)
    for reg in (-1e6, np.nan):
        with pytest.raises(ValueError, match="^CCA failed: NotPositiveDefinite$"):
            vtl.cca(x, y, reg)
    for bad in (np.nan, np.inf):
        poisoned = y.copy()
        poisoned[17, 1] = bad
        with pytest.raises(ValueError, match="^CCA failed: NotPositiveDefinite$"):
            vtl.cca(x, poisoned)
    assert vtl.cca(x, y, np.inf).tolist() == [0.0] * 4
    assert np.all(vtl.cca(x, y, -1e-9) <= 1.0)


@pytest.mark.parametrize("scale", [1e-140, 1e-50, 1e-16, 1e-13, 1e16, 1e45, 1e140])
def test_cca_does_not_depend_on_the_units_of_the_data(rng, scale):
    # Covariances below about 1e-30 once failed the factorisation's absolute pivot bound, even
    # without regularization; each covariance is now brought to unit size before it is factored.
    x, y = mixed(rng, 300, 8, 4)
    np.testing.assert_allclose(vtl.cca(x * scale, y, 0.0), vtl.cca(x, y, 0.0), rtol=0, atol=1e-12)
    np.testing.assert_allclose(vtl.cca(x, y * scale, 0.0), vtl.cca(x, y, 0.0), rtol=0, atol=1e-12)
    np.testing.assert_allclose(vtl.cca(x * scale, y * scale, 1e-6 * scale**2), vtl.cca(x, y), rtol=0, atol=1e-12)


def test_cca_keeps_its_bits_under_a_power_of_two_change_of_units(rng):
    x, y = mixed(rng, 300, 8, 4)
    plain = vtl.cca(x, y, 1e-6)
    for k in (-400, -60, 60, 400):
        scaled = vtl.cca(x * 2.0**k, y * 2.0**k, 1e-6 * 2.0 ** (2 * k))
        assert np.array_equal(scaled.view(np.uint64), plain.view(np.uint64))
    assert np.array_equal(vtl.cca(x * 2.0**-500, y, 0.0), vtl.cca(x, y, 0.0))


@pytest.mark.parametrize("scale", [1e-30, 1.0, 1e30])
def test_cca_refuses_a_constant_channel_at_every_scale(rng, scale):
    # The mean of a constant channel is its value: a rounded sum (2e30 five hundred times) would
    # leave every deviation at one tiny value and give the channel a variance it does not have.
    x, y = mixed(rng, 500, 4, 4)
    x[:, 1] = 2.0
    with pytest.raises(ValueError, match="^CCA failed: NotPositiveDefinite$"):
        vtl.cca(x * scale, y, 0.0)
    with pytest.raises(ValueError, match="^SSVEP detection failed: LinalgFailed$"):
        vtl.ssvep_detect(x * scale, 250.0, [8.0, 10.0], regularization=0.0)


# ---- ssvep_references --------------------------------------------------------------------------

@pytest.mark.parametrize("harmonics", [1, 2, 3, 4])
def test_references_follow_the_stated_grouping(harmonics):
    fs, f = 256.0, 9.75
    refs = vtl.ssvep_references(fs, 300, f, n_harmonics=harmonics)
    assert refs.shape == (300, 2 * harmonics) and refs.dtype == np.float64 and refs.flags.c_contiguous
    multiples = [f, f + f, f * 3.0, f * 4.0]
    expected = [[fn(multiples[h] * 6.283185307179586 * (t / fs)) for h in range(harmonics) for fn in (math.sin, math.cos)]
                for t in range(300)]
    assert refs.tolist() == expected


def test_references_worked_values():
    refs = vtl.ssvep_references(250.0, 250, 10.0, n_harmonics=2)
    assert refs.shape == (250, 4) and refs[0].tolist() == [0.0, 1.0, 0.0, 1.0]
    np.testing.assert_allclose(refs[1], [np.sin(0.08 * np.pi), np.cos(0.08 * np.pi),
                                         np.sin(0.16 * np.pi), np.cos(0.16 * np.pi)], atol=1e-15)
    np.testing.assert_allclose(refs[25], [0.0, 1.0, 0.0, 1.0], atol=1e-14)
    assert vtl.ssvep_references(250.0, 100, 10.0).shape == (100, 4)
    assert np.isnan(vtl.ssvep_references(250.0, 5, np.nan)[1:]).all()


@pytest.mark.parametrize("args, error, message", [
    ((0.0, 100, 10.0, 9), ValueError, "^sample_rate must be positive$"),
    ((-250.0, 100, 10.0), ValueError, "^sample_rate must be positive$"),
    ((np.nan, 100, 10.0), ValueError, "^sample_rate must be positive$"),
    ((np.inf, 100, 10.0), ValueError, "^sample_rate must be finite$"),
    ((250.0, 100, 0.0), ValueError, "^frequency must be positive$"),
    ((250.0, 0, 10.0), ValueError, "^n_samples must be > 0$"),
    ((250.0, 100, 10.0, 0), ValueError, r"^n_harmonics must be 1, 2, 3, or 4 \(got 0\)$"),
    ((250.0, 100, 10.0, 5), ValueError, r"^n_harmonics must be 1, 2, 3, or 4 \(got 5\)$"),
    ((250.0, -1, 10.0), OverflowError, None),
    ((250.0, 100, 10.0, -2), OverflowError, None),
    ((250.0, 2**62, 10.0), MemoryError, "^result of 4611686018427387904 x 4 elements is too large$"),
    ((250.0, 10.0, 10.0), TypeError, "^argument 'n_samples': "),
    (("250", 10, 10.0), TypeError, "^argument 'sample_rate': "),
])
def test_references_refusals(args, error, message):
    with pytest.raises(error, match=message):
        vtl.ssvep_references(*args)


# ---- ssvep_detect ------------------------------------------------------------------------------

TARGETS = [8.0, 8.6, 9.4, 10.0, 10.6, 11.4, 12.0, 12.6, 13.4, 14.0, 14.6, 15.4]


def ssvep_trial(rng, frequency, channels, fs=250.0, seconds=2.0, noise=1.0):
    t = np.arange(int(fs * seconds)) / fs
    sources = np.column_stack([np.sin(2 * np.pi * frequency * t + rng.uniform(0, 2 * np.pi)),
                               0.5 * np.sin(4 * np.pi * frequency * t + rng.uniform(0, 2 * np.pi))])
    return sources @ rng.standard_normal((2, channels)) + noise * rng.standard_normal((len(t), channels))


@pytest.mark.parametrize("channels", [8, 16])
def test_detect_finds_every_target_in_noise(rng, channels):
    for index, frequency in enumerate(TARGETS):
        signals = ssvep_trial(rng, frequency, channels)
        found, correlation = vtl.ssvep_detect(signals, 250.0, TARGETS)
        assert found == index
        # The detection is the largest first canonical correlation against each target's references.
        per_target = [vtl.cca(signals, vtl.ssvep_references(250.0, len(signals), f))[0] for f in TARGETS]
        assert correlation == max(per_target) and found == int(np.argmax(per_target))


@pytest.mark.parametrize("channels, harmonics", SSVEP_PAIRS)
def test_detect_every_supported_pair_agrees_with_cca(rng, channels, harmonics):
    signals = ssvep_trial(rng, 11.0, channels, seconds=1.0)
    targets = [9.0, 11.0, 13.0]
    found, correlation = vtl.ssvep_detect(signals, 250.0, targets, n_harmonics=harmonics, regularization=0.01)
    per_target = [vtl.cca(signals, vtl.ssvep_references(250.0, 250, f, n_harmonics=harmonics), 0.01)[0]
                  for f in targets]
    assert (found, correlation) == (int(np.argmax(per_target)), max(per_target))


def test_default_regularization_assumes_microvolts(rng):
    # The regularization is absolute: data in volts (sigma about 1e-5) is swamped by the default
    # 1e-6 and its correlation collapses, while the target is still picked; a regularization
    # scaled down with the variances, as the docstrings advise, gives the microvolt value back.
    microvolts = ssvep_trial(rng, 10.0, 8)
    volts = microvolts * 1e-6
    found, in_microvolts = vtl.ssvep_detect(microvolts, 250.0, TARGETS)
    assert found == TARGETS.index(10.0) and in_microvolts > 0.5
    swamped = vtl.ssvep_detect(volts, 250.0, TARGETS)
    assert swamped[0] == found and swamped[1] < 0.1
    found_again, rescued = vtl.ssvep_detect(volts, 250.0, TARGETS, regularization=1e-16)
    assert found_again == found and rescued == pytest.approx(in_microvolts, abs=1e-3)
    references = vtl.ssvep_references(250.0, len(volts), 10.0)
    assert vtl.cca(volts, references)[0] < 0.1
    assert vtl.cca(volts, references, 1e-16)[0] == pytest.approx(vtl.cca(microvolts, references)[0], abs=1e-3)


@pytest.mark.parametrize("scale", [1e-140, 1e-50, 1e-16, 1e-13, 1e16, 1e45, 1e140])
def test_detect_does_not_depend_on_the_units_of_the_data(rng, scale):
    signals = ssvep_trial(rng, 10.6, 8)
    found, correlation = vtl.ssvep_detect(signals, 250.0, TARGETS, regularization=0.0)
    assert found == TARGETS.index(10.6)
    assert vtl.ssvep_detect(signals * scale, 250.0, TARGETS, regularization=0.0) == (
        found, pytest.approx(correlation, abs=1e-12))
    # The regularization scaled with the variances of the signals also grows on the references'
    # diagonal, so only the detected target is the same.
    assert vtl.ssvep_detect(signals * scale, 250.0, TARGETS, regularization=1e-6 * scale**2)[0] == found


def test_detect_worked_cases(rng):
    run_docstring_lines(vtl.ssvep_detect)
    signals = ssvep_trial(rng, 10.0, 4)
    assert vtl.ssvep_detect(signals, 250.0, [12.0, 10.0, 10.0])[0] == 1  # the first of equal targets
    only = vtl.ssvep_detect(signals, 250.0, (15.0,))
    assert only[0] == 0 and 0.0 <= only[1] < 0.5
    # A 0 Hz target has constant references: correlation 0 when regularised, skipped when not.
    assert vtl.ssvep_detect(signals, 250.0, [0.0])[1] == 0.0
    assert vtl.ssvep_detect(signals, 250.0, [0.0, 10.0], regularization=0.0)[0] == 1
    with pytest.raises(ValueError, match="^SSVEP detection failed: LinalgFailed$"):
        vtl.ssvep_detect(signals, 250.0, [0.0], regularization=0.0)
    assert vtl.ssvep_detect(np.ascontiguousarray(signals), 250.0, np.array([10.0, 12.0]))[0] == 0


@pytest.mark.parametrize("poison", ["nan signal", "nan regularization", "negative regularization"])
def test_detect_fails_when_no_target_correlates(rng, poison):
    signals = ssvep_trial(rng, 10.0, 4)
    regularization = {"nan regularization": np.nan, "negative regularization": -1e6}.get(poison, 1e-6)
    if poison == "nan signal":
        signals[100, 2] = np.nan
    with pytest.raises(ValueError, match="^SSVEP detection failed: LinalgFailed$"):
        vtl.ssvep_detect(signals, 250.0, TARGETS, regularization=regularization)


@pytest.mark.parametrize("signals, kwargs, error, message", [
    (np.zeros((1, 4)), {"target_frequencies": []}, ValueError, "Need at least 2 samples"),
    (np.zeros((500, 4)), {"target_frequencies": []}, ValueError, "target_frequencies must not be empty"),
    (np.zeros((1000, 4))[::2], {}, ValueError, "signals must be C-contiguous float64 array"),
    (np.zeros((4, 500)).T, {}, ValueError, "signals must be C-contiguous float64 array"),
    (np.zeros((500, 32)), {"n_harmonics": 1}, ValueError, HARMONICS.format(32, 1)),
    (np.zeros((500, 64)), {"n_harmonics": 1}, ValueError, HARMONICS.format(64, 1)),
    (np.zeros((500, 3)), {}, ValueError, HARMONICS.format(3, 2)),
    (np.zeros((500, 4)), {"n_harmonics": 0}, ValueError, HARMONICS.format(4, 0)),
    (np.zeros((500, 4)), {"n_harmonics": 5}, ValueError, HARMONICS.format(4, 5)),
    (np.zeros((500, 4)), {"n_harmonics": 2**63}, ValueError, HARMONICS.format(4, 2**63)),
    (np.zeros((500, 4)), {"sample_rate": 0.0, "target_frequencies": []}, ValueError, "sample_rate must be positive"),
    (np.zeros((500, 4)), {"sample_rate": np.inf}, ValueError, "sample_rate must be finite"),
    (np.zeros((500, 4)), {"target_frequencies": "10"}, TypeError, "argument 'target_frequencies': "),
    (np.zeros((500, 4)), {"target_frequencies": [10.0, None]}, TypeError, "argument 'target_frequencies': "),
    (np.zeros((500, 4), np.float32), {}, TypeError, "argument 'signals': "),
    (np.zeros((500, 4)), {"n_harmonics": -1}, OverflowError, "can't convert negative"),
])
def test_detect_refusals_in_order(signals, kwargs, error, message):
    arguments = {"sample_rate": 250.0, "target_frequencies": [10.0, 12.0], **kwargs}
    with pytest.raises(error, match="^" + re.escape(message)):
        vtl.ssvep_detect(signals, **arguments)


def test_docstring_examples_run():
    for fn in (vtl.cca, vtl.ssvep_references, vtl.ssvep_detect):
        run_docstring_lines(fn)


def test_largest_configurations_run_on_a_small_stack(rng):
    x, y = mixed(rng, 300, 64, 8)
    signals = ssvep_trial(rng, 12.0, 64)

    def run():
        return (vtl.cca(x, y).shape, vtl.ssvep_detect(signals, 250.0, TARGETS, n_harmonics=4)[0],
                vtl.ssvep_references(250.0, 500, 12.0, n_harmonics=4).shape)

    assert run_on_small_stack(run) == ((8,), TARGETS.index(12.0), (500, 8))
