"""AdaptiveCsp: two-class common spatial patterns trained from labelled trials."""
import numpy as np
import pytest
import scipy.linalg
from conftest import run_on_small_stack

import vantelis as vtl

PAIRS = [(4, 2), (4, 4), (8, 2), (8, 4), (8, 6), (16, 2), (16, 4), (16, 6), (32, 2), (32, 4), (32, 6),
         (64, 2), (64, 4), (64, 6)]
EIGEN_FAILED = "^Failed to compute CSP filters: EigenDecompositionFailed$"
TOO_FEW = "^Failed to compute CSP filters: InsufficientData$"
NOT_READY = "^CSP apply failed: FiltersNotReady$"


def motor_imagery(rng, channels, n):
    """Two classes whose variance ratio differs along well-separated mixed directions."""
    share = np.linspace(0.05, 0.95, channels)  # class-1 share of the variance per source
    mixing = rng.standard_normal((channels, channels)) + 3 * np.eye(channels)
    class1 = (rng.standard_normal((n, channels)) * np.sqrt(share)) @ mixing.T
    class2 = (rng.standard_normal((n, channels)) * np.sqrt(1 - share)) @ mixing.T
    return class1, class2


def trained(channels, filters, class1, class2, trial=250, **kwargs):
    csp = vtl.AdaptiveCsp(channels, filters, **kwargs)
    for start in range(0, len(class1), trial):
        csp.update_class1(class1[start:start + trial])
    for start in range(0, len(class2), trial):
        csp.update_class2(class2[start:start + trial])
    return csp


def fitted(channels, filters, class1, class2, **kwargs):
    csp = trained(channels, filters, class1, class2, **kwargs)
    csp.recompute_filters()
    return csp


def expected_filters(class1, class2, filters, regularization=1e-6):
    s1 = np.cov(class1, rowvar=False)
    s2 = np.cov(class2, rowvar=False)
    _, vectors = scipy.linalg.eigh(s1, s1 + s2 + regularization * np.eye(len(s1)))
    vectors = vectors[:, ::-1] / np.linalg.norm(vectors, axis=0)[::-1]  # descending eigenvalues
    half = filters // 2
    return np.concatenate([vectors[:, :half], vectors[:, -half:]], axis=1).T


def project(weights, sample):
    """The filters applied one product at a time, channels in ascending order."""
    out = []
    for row in weights.tolist():
        total = 0.0
        for w, x in zip(row, sample.tolist()):
            total = total + w * x
        out.append(total)
    return np.array(out)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("channels, filters", PAIRS)
def test_filters_are_the_extreme_generalized_eigenvectors_and_apply_projects_onto_them(rng, channels, filters):
    class1, class2 = motor_imagery(rng, channels, 2000)
    csp = fitted(channels, filters, class1, class2)
    assert csp.is_ready and (csp.class1_count, csp.class2_count) == (2000, 2000)
    w = csp.filters()
    assert w.shape == (filters, channels) and w.dtype == np.float64 and w.flags.c_contiguous
    expected = expected_filters(class1, class2, filters)
    signs = np.sign(np.sum(w * expected, axis=1))
    np.testing.assert_allclose(w * signs[:, None], expected, rtol=0, atol=1e-8)

    block = rng.standard_normal((7, channels))
    rows = csp.apply_block(block)
    assert rows.shape == (7, filters) and rows.flags.c_contiguous
    assert same_bits(csp.apply_block(np.asfortranarray(block)), rows)
    for t in range(7):
        single = csp.apply(block[t])
        assert same_bits(single, project(w, block[t]))
        assert same_bits(rows[t], single)

    # The class-1 filters see more class-1 variance than class-2 variance, and the last ones less.
    var1 = csp.apply_block(class1).var(axis=0)
    var2 = csp.apply_block(class2).var(axis=0)
    assert (var1[: filters // 2] > var2[: filters // 2]).all()
    assert (var1[filters // 2:] < var2[filters // 2:]).all()


def test_training_order_is_what_counts_not_layout_or_trial_split(rng):
    class1, class2 = motor_imagery(rng, 8, 600)
    reference = fitted(8, 4, class1, class2, trial=600).filters()
    split = trained(8, 4, class1, class2, trial=7)
    fortran = vtl.AdaptiveCsp(8, 4)
    fortran.update_class1(np.asfortranarray(class1))
    fortran.update_class2(np.asfortranarray(class2))
    readonly = vtl.AdaptiveCsp(8, 4)
    for data, update in [(class1, readonly.update_class1), (class2, readonly.update_class2)]:
        view = data.copy()
        view.flags.writeable = False
        update(trial=view)
    for other in (split, fortran, readonly):
        other.recompute_filters()
        assert same_bits(other.filters(), reference)


def test_minimum_sample_count_per_class(rng):
    class1, class2 = motor_imagery(rng, 8, 100)
    csp = vtl.AdaptiveCsp(8, 4)
    with pytest.raises(ValueError, match=TOO_FEW):
        csp.recompute_filters()
    csp.update_class1(class1[:99])
    csp.update_class2(class2)
    with pytest.raises(ValueError, match=TOO_FEW):
        csp.recompute_filters()
    assert not csp.is_ready and csp.filters() is None
    csp.update_class1(class1[99:])
    assert csp.recompute_filters() is None and csp.is_ready


def test_without_data_the_filters_pick_the_outer_channels():
    csp = vtl.AdaptiveCsp(8, 4, min_samples=0)
    csp.recompute_filters()
    np.testing.assert_allclose(csp.filters(), np.eye(8)[[0, 1, 6, 7]], atol=1e-12)
    np.testing.assert_allclose(csp.apply(np.arange(8.0) + 1), [1, 2, 7, 8], atol=1e-12)
    unregularized = vtl.AdaptiveCsp(8, 4, min_samples=0, regularization=0.0)
    with pytest.raises(ValueError, match=EIGEN_FAILED):
        unregularized.recompute_filters()


def test_a_single_sample_class_has_zero_covariance_and_hides_its_nan(rng):
    _, class2 = motor_imagery(rng, 4, 50)
    filters = []
    for row in (np.ones((1, 4)), 100 * rng.standard_normal((1, 4))):  # its row changes nothing
        single = vtl.AdaptiveCsp(4, 2, min_samples=1)
        single.update_class1(row)
        single.update_class2(class2)
        single.recompute_filters()
        filters.append(single.filters())
    assert np.array_equal(filters[0], filters[1])
    csp = vtl.AdaptiveCsp(4, 2, min_samples=1)
    csp.update_class1(np.full((1, 4), np.nan))
    csp.update_class2(class2)
    csp.recompute_filters()
    assert np.array_equal(csp.filters(), filters[0])
    csp.update_class1(np.ones((1, 4)))
    with pytest.raises(ValueError, match=EIGEN_FAILED):
        csp.recompute_filters()


def test_filters_change_only_when_recomputed_and_reset_starts_over(rng):
    class1, class2 = motor_imagery(rng, 16, 400)
    csp = fitted(16, 6, class1, class2)
    sample = rng.standard_normal(16)
    filters, features = csp.filters(), csp.apply(sample)
    filters[:] = 0.0  # a copy: writing to it leaves the object alone

    csp.update_class1(class2)
    csp.update_class2(np.full((3, 16), np.inf))  # accepted and counted
    assert csp.is_ready and csp.class2_count == 403
    assert same_bits(csp.apply(sample), features)
    for _ in range(3):  # more ordinary trials do not wash the infinity out
        with pytest.raises(ValueError, match=EIGEN_FAILED):
            csp.recompute_filters()
        csp.update_class2(class2)
    assert csp.is_ready and same_bits(csp.apply(sample), features)
    assert np.isnan(csp.apply(np.full(16, np.nan))).all()

    assert csp.reset() is None
    assert (csp.class1_count, csp.class2_count, csp.is_ready, csp.filters()) == (0, 0, False, None)
    assert (csp.channels, csp.num_filters) == (16, 6)
    assert repr(csp) == "AdaptiveCsp(channels=16, filters=6, is_ready=false)"
    with pytest.raises(ValueError, match=NOT_READY):
        csp.apply(sample)
    with pytest.raises(ValueError, match=TOO_FEW):
        csp.recompute_filters()  # the minimum of 100 samples still holds
    csp.update_class1(class1)
    csp.update_class2(class2)
    csp.recompute_filters()
    assert same_bits(csp.filters(), fitted(16, 6, class1, class2).filters())


@pytest.mark.parametrize("regularization", [np.inf, np.nan, -1e9])
def test_a_regularization_that_leaves_no_usable_filters_fails_and_the_object_stays_not_ready(rng, regularization):
    class1, class2 = motor_imagery(rng, 8, 300)
    csp = trained(8, 4, class1, class2, regularization=regularization)
    with pytest.raises(ValueError, match=EIGEN_FAILED):
        csp.recompute_filters()
    assert not csp.is_ready and csp.filters() is None


def signs_aligned(w, reference):
    return w * np.sign(np.sum(w * reference, axis=1))[:, None]


@pytest.mark.parametrize("regularization", [0.0, 1e-6])
@pytest.mark.parametrize("scale", [1e-140, 1e-80, 1e-50, 1e-16, 1e-13, 1e16, 1e45, 1e80, 1e140])
def test_filters_do_not_depend_on_the_units_of_the_data(rng, scale, regularization):
    # The solver's absolute bounds, on a diagonal element of the factor and on the length of a
    # filter before normalisation, once refused well-conditioned data from 1e-50 to 1e-16 (MEG in
    # tesla among it) and from 1e16 to 1e45; the problem is now brought to unit size first.
    class1, class2 = motor_imagery(rng, 8, 600)
    plain = fitted(8, 4, class1, class2, regularization=regularization).filters()
    csp = fitted(8, 4, class1 * scale, class2 * scale, regularization=regularization * scale**2)
    assert csp.is_ready
    np.testing.assert_allclose(signs_aligned(csp.filters(), plain), plain, rtol=0, atol=1e-10)


def test_a_power_of_two_change_of_units_keeps_the_bits(rng):
    class1, class2 = motor_imagery(rng, 8, 600)
    plain = fitted(8, 4, class1, class2, regularization=1e-6).filters()
    for k in (-300, -40, 40, 300):
        scale = 2.0**k
        scaled = fitted(8, 4, class1 * scale, class2 * scale, regularization=1e-6 * 2.0 ** (2 * k))
        assert same_bits(scaled.filters(), plain)


@pytest.mark.parametrize("scale", [1e-30, 1.0, 1e30])
def test_a_constant_channel_without_regularization_is_refused_at_every_scale(rng, scale):
    class1, class2 = motor_imagery(rng, 8, 300)
    class1[:, 3] = class2[:, 3] = 0.7
    csp = trained(8, 4, class1 * scale, class2 * scale, regularization=0.0)
    with pytest.raises(ValueError, match=EIGEN_FAILED):
        csp.recompute_filters()


def test_a_regularization_far_above_the_variances_leaves_the_eigenvectors_of_class_1(rng):
    class1, class2 = motor_imagery(rng, 8, 300)
    w = fitted(8, 4, class1, class2, regularization=1e300).filters()
    _, vectors = np.linalg.eigh(np.cov(class1, rowvar=False))
    expected = np.concatenate([vectors[:, ::-1][:, :2], vectors[:, :2][:, ::-1]], axis=1).T
    np.testing.assert_allclose(signs_aligned(w, expected), expected, rtol=0, atol=1e-8)


def test_empty_blocks_and_trials(rng):
    csp = vtl.AdaptiveCsp(8, 6)
    empty = np.zeros((0, 8))
    assert csp.update_class1(empty) is None and csp.class1_count == 0
    result = csp.apply_block(empty)
    assert result.shape == (0, 6) and result.dtype == np.float64
    with pytest.raises(ValueError, match=NOT_READY):
        csp.apply_block(np.zeros((1, 8)))
    class1, class2 = motor_imagery(rng, 8, 200)
    csp.update_class1(class1)
    csp.update_class2(class2)
    csp.recompute_filters()
    assert csp.apply_block(empty).shape == (0, 6)


def test_construction_and_getters():
    csp = vtl.AdaptiveCsp(8, 4)
    assert (csp.channels, csp.num_filters, csp.is_ready, csp.class1_count, csp.class2_count) == (8, 4, False, 0, 0)
    assert repr(csp) == "AdaptiveCsp(channels=8, filters=4, is_ready=false)"
    assert vtl.AdaptiveCsp.__text_signature__ == "(channels, filters, min_samples=100, regularization=1e-6)"
    assert vtl.AdaptiveCsp(channels=64, filters=6, min_samples=0, regularization=-1.0).num_filters == 6
    assert "microvolts" in vtl.AdaptiveCsp.__doc__


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((4, 6), {}, ValueError, r"^Unsupported channels/filters combination: \(4, 6\)\. Supported channels: 4, 8, 16, "
                             r"32, 64\. Supported filters: 2, 4, 6 \(must be <= channels\)\.$"),
    ((3, 2), {}, ValueError, r"^Unsupported channels/filters combination: \(3, 2\)\."),
    ((8, 3), {}, ValueError, r"^Unsupported channels/filters combination: \(8, 3\)\."),
    ((128, 2), {}, ValueError, r"^Unsupported channels/filters combination: \(128, 2\)\."),
    ((-8, 4), {}, OverflowError, None),
    ((8, 4, -1), {}, OverflowError, None),
    ((8.0, 4), {}, TypeError, "^argument 'channels': "),
    ((3, 2), {"regularization": "x"}, TypeError, "^argument 'regularization': "),
    ((8,), {}, TypeError, None),
])
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        vtl.AdaptiveCsp(*args, **kwargs)


def test_array_argument_errors():
    csp = vtl.AdaptiveCsp(8, 4)
    wide = np.zeros((1000, 8))
    cases = [
        (csp.update_class1, np.zeros((500, 7)), ValueError, "^Trial has 7 channels, expected 8$"),
        (csp.update_class2, np.zeros((500, 8), dtype=np.float32), TypeError, "^argument 'trial': "),
        (csp.update_class1, np.zeros(8), TypeError, "^argument 'trial': "),
        (csp.update_class1, wide[::2], TypeError, "^The given array is not contiguous$"),
        (csp.update_class1, np.zeros((1000, 7))[::2], ValueError, "^Trial has 7 channels, expected 8$"),
        (csp.apply, np.zeros(8), ValueError, NOT_READY),
        (csp.apply, np.zeros(7), ValueError, "^Sample has 7 elements, expected 8$"),
        (csp.apply, np.zeros(8, dtype=np.float32), TypeError, "^argument 'sample': "),
        (csp.apply, np.zeros((1, 8)), TypeError, "^argument 'sample': "),
        (csp.apply, np.zeros(16)[::2], TypeError, "^The given array is not contiguous$"),
        (csp.apply, np.zeros(14)[::2], TypeError, "^The given array is not contiguous$"),
        (csp.apply_block, np.zeros((10, 12))[:, ::2], ValueError, "^Block has 6 channels, expected 8$"),
        (csp.apply_block, np.zeros((10, 16))[:, ::2], TypeError, "^The given array is not contiguous$"),
        (csp.apply_block, np.zeros((10, 8), dtype=np.float32), TypeError, "^argument 'block': "),
    ]
    for method, value, error, message in cases:
        with pytest.raises(error, match=message):
            method(value)
    assert (csp.class1_count, csp.class2_count) == (0, 0)
    with pytest.raises(TypeError):
        csp.recompute_filters(1)
    with pytest.raises(TypeError):
        csp.reset(1)
    with pytest.raises(TypeError):
        csp.filters(1)


def test_largest_configuration_runs_on_a_small_stack(rng):
    class1, class2 = motor_imagery(rng, 64, 300)

    def run():
        csp = vtl.AdaptiveCsp(64, 6)
        csp.update_class1(class1)
        csp.update_class2(np.asfortranarray(class2))
        csp.recompute_filters()
        out = (csp.apply(class1[0]), csp.apply_block(np.asfortranarray(class1[:5])), csp.filters(), repr(csp))
        csp.reset()
        return out

    sample, block, filters, text = run_on_small_stack(run)
    assert sample.shape == (6,) and block.shape == (5, 6) and filters.shape == (6, 64)
    assert text == "AdaptiveCsp(channels=64, filters=6, is_ready=true)"
