import re

import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack

FEATURE_COUNTS = [2, 4, 6, 8, 12, 16, 32, 64]
NOT_FITTED = "^LDA model has not been fitted yet$"
SINGULAR = "^Within-class scatter matrix is singular even after regularization$"
TOO_FEW = "^Insufficient data: need at least 2 samples per class$"


def labels(*values):
    return np.array(values, dtype=np.int64)


def two_classes(rng, features, per_class, shift=1.0):
    mixing = rng.standard_normal((features, features)) / np.sqrt(features) + np.eye(features)
    x0 = rng.standard_normal((per_class, features)) @ mixing
    x1 = rng.standard_normal((per_class, features)) @ mixing + shift * rng.standard_normal(features)
    return np.vstack([x0, x1]), labels(*([0] * per_class + [1] * per_class))


def expected_model(X, y, shrinkage):
    """Shrinkage LDA by its plain recipe: pooled scatter, shrunk, solved, normalised; the weights,
    the threshold and the variance of the projected classes."""
    x0, x1 = X[y == 0], X[y != 0]
    m0, m1 = x0.mean(axis=0), x1.mean(axis=0)
    s = (x0 - m0).T @ (x0 - m0) + (x1 - m1).T @ (x1 - m1)
    f = X.shape[1]
    s_shrunk = (1 - shrinkage) * s + np.trace(s) * shrinkage / f * np.eye(f)
    v = np.linalg.solve(s_shrunk, m0 - m1)
    w = v / np.linalg.norm(v)
    p0, p1 = w @ m0, w @ m1
    spread = np.sum((x0 @ w - p0) ** 2) + np.sum((x1 @ w - p1) ** 2)
    return w, (p0 + p1) / 2, spread / (len(X) - 2)


def expected_proba(X, y, shrinkage, rows):
    """P(class 0) = 1 / (1 + exp(-d / sigma)), for classes that spread along w."""
    w, threshold, variance = expected_model(X, y, shrinkage)
    return 1 / (1 + np.exp(-(rows @ w - threshold) / np.sqrt(variance)))


def test_new_model():
    lda = vtl.Lda(4)
    assert repr(lda) == "Lda(features=4, fitted=false)"
    assert lda.threshold == 0.0 and lda.is_fitted is False and lda.features == 4
    with pytest.raises(ValueError, match=NOT_FITTED):
        lda.weights
    assert vtl.Lda(features=8, shrinkage=0.0).features == 8
    assert vtl.Lda(2, 1.0).is_fitted is False


@pytest.mark.parametrize("args, error, message", [
    ((5,), ValueError, "^features must be 2, 4, 6, 8, 12, 16, 32, or 64$"),
    ((128,), ValueError, "^features must be 2, 4, 6, 8, 12, 16, 32, or 64$"),
    ((5, 2.0), ValueError, r"^shrinkage must be in \[0, 1\]$"),  # shrinkage is tested first
    ((4, float("nan")), ValueError, r"^shrinkage must be in \[0, 1\]$"),
    ((4, -0.01), ValueError, r"^shrinkage must be in \[0, 1\]$"),
    ((-2,), OverflowError, None),
    ((4.0,), TypeError, "argument 'features'"),
    ((4, "0.1"), TypeError, "argument 'shrinkage'"),
])
def test_constructor_refusals(args, error, message):
    with pytest.raises(error, match=message):
        vtl.Lda(*args)


@pytest.mark.parametrize("features", FEATURE_COUNTS)
@pytest.mark.parametrize("shrinkage", [0.0, 0.01, 0.3, 1.0])
def test_matches_scikit_learn_shrinkage_lda(features, shrinkage):
    sklearn_lda = pytest.importorskip("sklearn.discriminant_analysis")
    rng = np.random.default_rng(features * 10 + int(shrinkage * 100))
    X, y = two_classes(rng, features, per_class=3 * features)
    lda = vtl.Lda(features, shrinkage)
    assert lda.fit(X, y) is None
    assert repr(lda) == f"Lda(features={features}, fitted=true)"

    peer = sklearn_lda.LinearDiscriminantAnalysis(solver="lsqr", shrinkage=shrinkage).fit(X, y)
    coef = peer.coef_[0]
    np.testing.assert_allclose(lda.weights, -coef / np.linalg.norm(coef), atol=1e-9)
    assert np.linalg.norm(lda.weights) == pytest.approx(1.0, abs=1e-12)
    # Balanced classes: scikit-learn's decision is ours scaled by -|coef| (no prior term).
    test = rng.standard_normal((20, features)) * 2
    decision = lda.decision_function(test)
    np.testing.assert_allclose(decision, -peer.decision_function(test) / np.linalg.norm(coef), atol=1e-9)
    np.testing.assert_array_equal(lda.predict(test), np.where(decision >= 0, 0, 1))

    assert lda.threshold == pytest.approx(expected_model(X, y, shrinkage)[1], abs=1e-9)
    np.testing.assert_allclose(lda.predict_proba(test), expected_proba(X, y, shrinkage, test), atol=1e-9)
    assert lda.score(X, y) == np.mean(lda.predict(X) == y)


def separated_classes(rng, features, sizes, distance, correlated=True):
    """Two Gaussian classes of correlated features (or independent ones of equal variance) whose
    means lie `distance` within-class standard deviations apart (Mahalanobis distance), with
    `sizes` rows of class 0 and class 1."""
    mixing = np.eye(features)
    if correlated:
        mixing = rng.standard_normal((features, features)) / np.sqrt(features) + mixing
    apart = rng.standard_normal(features)
    apart *= distance / np.linalg.norm(apart)

    def draw(n0, n1):
        rows = np.vstack([rng.standard_normal((n0, features)), rng.standard_normal((n1, features)) + apart])
        return rows @ mixing, labels(*([0] * n0 + [1] * n1))

    return draw(*sizes), draw(2000, 2000)


def logistic(z):
    return 1 / (1 + np.exp(-z))


def decision_spread(lda, X, y):
    """s, the pooled deviation of the training decisions about their class means (over n - 2),
    and D, the distance between those means."""
    d_train = lda.decision_function(X)
    d0, d1 = d_train[y == 0], d_train[y == 1]
    s = np.sqrt((np.sum((d0 - d0.mean()) ** 2) + np.sum((d1 - d1.mean()) ** 2)) / (len(X) - 2))
    return s, d0.mean() - d1.mean()


@pytest.mark.parametrize("distance", [1.0, 3.0])
def test_probability_is_a_logistic_of_the_decision_not_the_posterior(distance):
    # The recipe of predict_proba's docstring, from decisions alone: s the pooled deviation of the
    # training decisions about their class means (over n - 2), D the distance between those means.
    sklearn_lda = pytest.importorskip("sklearn.discriminant_analysis")
    (X, y), (test, _) = separated_classes(np.random.default_rng(17), 8, (300, 300), distance)
    lda = vtl.Lda(8, 0.0)
    lda.fit(X, y)
    s, D = decision_spread(lda, X, y)
    n = len(X)
    d = lda.decision_function(test)
    np.testing.assert_allclose(lda.predict_proba(test), logistic(d / s), rtol=0, atol=1e-12)
    peer = sklearn_lda.LinearDiscriminantAnalysis(solver="lsqr").fit(X, y)
    np.testing.assert_allclose(peer.predict_proba(test)[:, 0], logistic(d * D / s**2 * n / (n - 2)), atol=1e-9)
    # At the class-0 mean the score is logistic(D / 2s): near the posterior only where D is near s.
    at_mean = lda.predict_proba(X[y == 0].mean(axis=0)[None])[0]
    assert at_mean == pytest.approx(logistic(D / (2 * s)), abs=1e-12)
    posterior = logistic(D**2 / (2 * s**2))
    if distance == 1.0:
        assert abs(at_mean - posterior) < 0.02
    else:
        assert at_mean < 0.85 and posterior > 0.98


SHRINKAGE_GAPS = {
    # Which features, and the words of predict_proba's docstring that give the medians and the
    # gaps one data set in 20 goes past, at shrinkage 0.01 and 0.3.
    True: r"correlated features .*? its median was (\S+) at shrinkage=0\.01 \(the default\) and (\S+) at 0\.3, "
          r"and one data set in 20 went past (\S+) and (\S+);",
    False: r"independent features of equal variance the medians were (\S+) and (\S+), and one in 20 went "
           r"past (\S+) and (\S+)\. ",
}


@pytest.mark.parametrize("correlated", [True, False])
def test_scikit_learns_probability_relation_needs_shrinkage_zero(correlated):
    # logistic(d D / s^2 n / (n - 2)) is scikit-learn's probability at shrinkage=0 only (above);
    # with shrinkage the two part, by the amounts the docstring gives for data drawn as it says.
    # 200 data sets here rather than its 5000, so the figures are met within a quarter.
    sklearn_lda = pytest.importorskip("sklearn.discriminant_analysis")
    doc = " ".join(vtl.Lda.predict_proba.__doc__.split())
    stated = [float(v) for v in re.search(SHRINKAGE_GAPS[correlated], doc).groups()]
    gaps = {0.01: [], 0.3: []}
    for distance in (1.0, 3.0):
        for i in range(100):
            rng = np.random.default_rng([int(correlated), int(distance), i])
            (X, y), (test, _) = separated_classes(rng, 8, (300, 300), distance, correlated)
            n = len(X)
            for shrinkage, found in gaps.items():
                lda = vtl.Lda(8, shrinkage)
                lda.fit(X, y)
                s, D = decision_spread(lda, X, y)
                relation = logistic(lda.decision_function(test) * D / s**2 * n / (n - 2))
                peer = sklearn_lda.LinearDiscriminantAnalysis(solver="lsqr", shrinkage=shrinkage).fit(X, y)
                found.append(np.max(np.abs(peer.predict_proba(test)[:, 0] - relation)))
    measured = [np.median(gaps[0.01]), np.median(gaps[0.3]),
                np.quantile(gaps[0.01], 0.95), np.quantile(gaps[0.3], 0.95)]
    np.testing.assert_allclose(measured, stated, rtol=0.25)


@pytest.mark.parametrize("sizes", [(100, 400), (400, 100), (250, 250)])
@pytest.mark.parametrize("shrinkage", [0.0, 0.01, 0.3])
def test_equal_priors_are_scikit_learns_boundary_moved_to_the_midpoint(sizes, shrinkage):
    # As the class docstring says: class 1 exactly where scikit-learn's decision exceeds
    # log(n1 / n0), and the decision here is log(n1 / n0) minus it, times a positive constant.
    sklearn_lda = pytest.importorskip("sklearn.discriminant_analysis")
    (X, y), (test, _) = separated_classes(np.random.default_rng(sum(sizes)), 8, sizes, 1.5)
    lda = vtl.Lda(8, shrinkage)
    lda.fit(X, y)
    peer = sklearn_lda.LinearDiscriminantAnalysis(solver="lsqr", shrinkage=shrinkage).fit(X, y)
    prior_term = np.log(sizes[1] / sizes[0])
    moved = prior_term - peer.decision_function(test)
    ratio = moved / lda.decision_function(test)
    assert ratio.min() > 0
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-9)
    np.testing.assert_array_equal(lda.predict(test), np.where(peer.decision_function(test) > prior_term, 1, 0))
    # scikit-learn's own predictions, with the priors of the class sizes, differ unless balanced.
    disagree = np.mean(peer.predict(test) != lda.predict(test))
    assert disagree == 0.0 if sizes[0] == sizes[1] else disagree > 0.05


@pytest.mark.parametrize("shrinkage, standardise, same", [
    (0.0, False, True),
    (0.01, False, False),
    (0.3, False, False),
    (0.01, True, True),
    (0.3, True, True),
])
def test_one_feature_in_other_units_changes_a_shrunk_model(shrinkage, standardise, same):
    # The last feature in units 100 times smaller: with shrinkage its values weigh in the shared
    # target, unless every feature is first divided by its training standard deviation.
    (X, y), (test, _) = separated_classes(np.random.default_rng(23), 8, (50, 50), 2.0)
    units = np.ones(8)
    units[-1] = 100.0

    def predictions(scale):
        train, rows = X * scale, test * scale
        if standardise:
            sd = train.std(axis=0)
            train, rows = train / sd, rows / sd
        lda = vtl.Lda(8, shrinkage)
        lda.fit(train, y)
        return lda.predict(rows)

    changed = np.mean(predictions(units) != predictions(np.ones(8)))
    assert changed == 0.0 if same else changed > 0.05


def test_worked_example_of_a_constant_feature():
    X = np.array([[0, 0], [2, 0], [0, 2], [2, 2]], dtype=np.float64)
    y = labels(0, 0, 1, 1)
    with pytest.raises(ValueError, match=SINGULAR):
        vtl.Lda(2, 0.0).fit(X, y)
    lda = vtl.Lda(2, 0.5)
    lda.fit(X, y)
    assert lda.weights.tolist() == [0.0, -1.0]
    assert lda.threshold == -1.0
    # No spread along w: half the distance between the projected means, exactly 1, is the unit of
    # the decision, so the probability is logistic(d).
    row = np.array([[5.0, -2.0]])
    assert lda.decision_function(row)[0] == 3.0
    assert lda.predict_proba(row)[0] == 1 / (1 + np.exp(-3.0))


def test_full_shrinkage_points_from_mean_to_mean():
    rng = np.random.default_rng(7)
    X, y = two_classes(rng, 6, per_class=10)
    lda = vtl.Lda(6, 1.0)
    lda.fit(X, y)
    direction = X[y == 0].mean(axis=0) - X[y == 1].mean(axis=0)
    np.testing.assert_allclose(lda.weights, direction / np.linalg.norm(direction), rtol=1e-12)


UNIT_SCALES = [1e-200, 1e-170, 1e-16, 1e16, 1e140, 2.0**-600, 2.0**470]


def assert_in_units(got, expected, scale, power):
    """got is expected times scale**power: bit for bit when the data's scale is a power of two."""
    factor = scale**power
    if np.frexp(scale)[0] == 0.5:
        assert np.array_equal(got, np.multiply(expected, factor))
    else:
        np.testing.assert_allclose(np.divide(got, factor), expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("scale", UNIT_SCALES)
def test_fit_does_not_depend_on_units(scale):
    rng = np.random.default_rng(12)
    X, y = two_classes(rng, 8, per_class=40)
    test = rng.standard_normal((30, 8)) * 2
    ref, lda = vtl.Lda(8, 0.05), vtl.Lda(8, 0.05)
    ref.fit(X, y)
    lda.fit(X * scale, y)
    assert np.array_equal(lda.predict(test * scale), ref.predict(test))
    assert_in_units(lda.weights, ref.weights, scale, 0)
    assert_in_units(lda.threshold, ref.threshold, scale, 1)
    assert_in_units(lda.decision_function(test * scale), ref.decision_function(test), scale, 1)
    assert_in_units(lda.predict_proba(test * scale), ref.predict_proba(test), scale, 0)


@pytest.mark.parametrize("scale", UNIT_SCALES)
def test_classes_without_spread_take_half_their_distance_as_the_unit(scale):
    # Along w = (0, -1) the class means project to 0 and -2 and no row leaves its mean: the
    # decision is counted in units of half that distance, so a row 3 units over has logistic(3).
    lda = vtl.Lda(2, 0.5)
    lda.fit(np.array([[0, 0], [2, 0], [0, 2], [2, 2]], dtype=np.float64) * scale, labels(0, 0, 1, 1))
    assert lda.weights.tolist() == [0.0, -1.0]
    row = np.array([[5.0, -2.0]]) * scale
    assert_in_units(lda.decision_function(row), [3.0], scale, 1)
    assert lda.predict_proba(row)[0] == pytest.approx(1 / (1 + np.exp(-3.0)), rel=1e-12)


@pytest.mark.parametrize("shrinkage", [0.0, 0.01, 0.3])
@pytest.mark.parametrize("offset", [1e4, 1e6, 1e8])
@pytest.mark.parametrize("pattern", [[1, 1, 1, 1], [1, -0.5, 0, 0.25]], ids=["every", "mixed"])
def test_an_offset_changes_nothing(shrinkage, offset, pattern):
    # Readings far from zero (raw ADC counts, timestamps) that spread by about 1: the model is the
    # one of the centred data.
    rng = np.random.default_rng(21)
    X, y = two_classes(rng, 4, per_class=40, shift=1.5)
    test = rng.standard_normal((50, 4)) * 2
    shift = offset * np.array(pattern)
    lda = vtl.Lda(4, shrinkage)
    lda.fit(X + shift, y)
    np.testing.assert_allclose(lda.predict_proba(test + shift), expected_proba(X, y, shrinkage, test), atol=1e-6)
    np.testing.assert_allclose(lda.weights, expected_model(X, y, shrinkage)[0], atol=1e-6)


@pytest.mark.parametrize("feature", [0, 3])
@pytest.mark.parametrize("factor", [1e-156, 1e-12, 1e-8, 1e-4, 3.7, 1e4, 1e8, 1e12, 1e156, 2.0**520])
def test_without_shrinkage_one_feature_may_change_units(feature, factor):
    # Fisher's direction follows a feature into its units (its weight divides by the factor);
    # the decision, counted in the projected spread, does not change. At 1e156 the other weights
    # are some 1e156 times the large feature's, and at 1e-156 the small feature's weight is some
    # 1e156 times the others': either way the sum of squares of the weights overflows unless the
    # norm is formed with care, and its rescue must look at every weight, the first and the last
    # included, to find the largest.
    rng = np.random.default_rng(8)
    X, y = two_classes(rng, 4, per_class=30, shift=1.5)
    test = rng.standard_normal((50, 4)) * 2
    units = np.ones(4)
    units[feature] = factor
    lda = vtl.Lda(4, 0.0)
    lda.fit(X * units, y)
    np.testing.assert_allclose(lda.predict_proba(test * units), expected_proba(X, y, 0.0, test), atol=1e-9)
    direction = lda.weights * units
    np.testing.assert_allclose(direction / np.linalg.norm(direction), expected_model(X, y, 0.0)[0], atol=1e-9)


@pytest.mark.parametrize("scale", [1e-30, 1.0, 1e30])
@pytest.mark.parametrize("values", [(0.0, 0.0), (0.1, 0.1), (0.7, 0.7), (1.0, 1.0), (3.0, 3.0),
                                    (np.pi * 1e7, np.pi * 1e7), (3.0, np.pi * 1e7)],
                         ids=["0", "0.1", "0.7", "1", "3", "pi*1e7", "3|pi*1e7"])
def test_a_feature_constant_within_the_classes(values, scale):
    # The feature has no spread within either class: without shrinkage the scatter is singular,
    # whatever the value and the units; with shrinkage and one value for both classes the feature
    # separates nothing and its weight is exactly zero.
    rng = np.random.default_rng(4)
    X, y = two_classes(rng, 4, per_class=20)
    X[:, 2] = np.where(y == 0, values[0], values[1])
    X *= scale
    lda = vtl.Lda(4, 0.0)
    with pytest.raises(ValueError, match=SINGULAR):
        lda.fit(X, y)
    assert not lda.is_fitted
    if values[0] == values[1]:
        shrunk = vtl.Lda(4, 0.3)
        shrunk.fit(X, y)
        assert shrunk.weights[2] == 0.0
        test = X[::3] * 1.5
        np.testing.assert_allclose(shrunk.predict_proba(test), expected_proba(X, y, 0.3, test), atol=1e-9)


@pytest.mark.parametrize("jitter, negligible", [(1e-4, False), (1e-12, True)])
@pytest.mark.parametrize("offset", [0.0, 1e3, 1e6])
def test_half_the_class_distance_is_the_unit_only_for_negligible_spread(jitter, negligible, offset):
    # The worked example with rows moved by +-jitter: along w the classes spread by about
    # jitter / 2 against a half distance of about 1. Rows k units from the midpoint along w
    # have logistic(k), the unit being that spread, or the half distance when the spread is
    # negligible beside it (offsets play no part).
    X = np.array([[0, -jitter], [2, jitter], [0, 2 - jitter], [2, 2 + jitter]])
    y = labels(0, 0, 1, 1)
    w, threshold, variance = expected_model(X, y, 0.5)
    half = abs(w @ (X[0] + X[1] - X[2] - X[3])) / 4
    unit = half if negligible else np.sqrt(variance)
    k = np.array([-3.0, -0.5, 0.7, 2.0])
    rows = threshold * w + np.outer(k * unit, w)
    lda = vtl.Lda(2, 0.5)
    lda.fit(X + offset, y)
    np.testing.assert_allclose(lda.predict_proba(rows + offset), 1 / (1 + np.exp(-k)), atol=1e-5)


def row_order_sum(terms):
    """A float64 sum from 0.0, the terms taken in the order given."""
    total = 0.0
    for term in terms:
        total += term
    return total


def test_means_and_scatter_take_the_rows_of_a_class_in_order():
    # The first feature of class 0 sums to 0 in row order (2 + 2^56 rounds to 2^56, which the
    # last row cancels) but to 2 from the last row up; the products of its deviations with those
    # of the second feature cancel in row order too, and leave -3 the other way round. In row
    # order the pooled scatter is diagonal and the class means differ in the first feature alone,
    # so Fisher's direction is exactly the first axis, and the threshold and the decisions follow
    # from the means without rounding.
    X = np.array([[1, 1], [1, 1], [2.0**56, 4], [-2.0**56, 4], [2.0**20, 2], [2.0**20, 3]])
    y = labels(0, 0, 0, 0, 1, 1)
    classes = [X[y == 0].tolist(), X[y == 1].tolist()]

    def means(order):
        return [[row_order_sum(order(column)) / len(rows) for column in zip(*rows)] for rows in classes]

    def cross_scatter(order, class_means):
        return row_order_sum(term for rows, (a, b) in zip(classes, class_means)
                             for term in order([(x0 - a) * (x1 - b) for x0, x1 in rows]))

    def in_order(terms):
        return list(terms)

    def reversed_order(terms):
        return list(terms)[::-1]

    m0, m1 = means(in_order)
    assert means(reversed_order)[0][0] != m0[0]
    assert cross_scatter(in_order, (m0, m1)) == 0.0 and cross_scatter(reversed_order, (m0, m1)) != 0.0
    assert m0[1] == m1[1]
    w = np.array([np.sign(m0[0] - m1[0]), 0.0])
    threshold = (w @ m0 + w @ m1) / 2

    lda = vtl.Lda(2, 0.0)
    lda.fit(X, y)
    assert lda.weights.tolist() == w.tolist()
    assert lda.threshold == threshold
    rows = np.array([[3.0, 7.0], [-2.0**21, 1.0], [2.0**19, -5.0]])
    assert lda.decision_function(rows).tolist() == (rows @ w - threshold).tolist()


def test_subnormal_features_are_refused_by_name():
    rng = np.random.default_rng(2)
    X, y = two_classes(rng, 4, per_class=20)
    lda = vtl.Lda(4)
    with pytest.raises(ValueError, match="^Features are too close to zero: the projected class spread has no finite "
                                         "reciprocal$"):
        lda.fit(X * 1e-310, y)
    assert not lda.is_fitted


@pytest.mark.parametrize("X, y, message", [
    # Two rows per class suffice; one does not, whatever the other class holds.
    (np.array([[0.0, 1], [1, 3]] + [[5.0, 1], [6, 2], [7, 9]]), labels(0, 1, 1, 1, 1), TOO_FEW),
    (np.array([[0.0, 1], [1, 3], [2, 2], [5, 1]]), labels(-1, 1, 1, 1), TOO_FEW),  # no row labelled 0
    # A constant feature leaves an exactly zero row and column in the scatter, in either position.
    (np.array([[0, 0.1], [1, 0.1], [2, 0.1], [5, 0.1], [6, 0.1], [8, 0.1]]), labels(0, 0, 0, 1, 1, 1), SINGULAR),
    (np.array([[0.1, 0], [0.1, 1], [0.1, 2], [0.1, 5], [0.1, 6], [0.1, 8]]), labels(0, 0, 0, 1, 1, 1), SINGULAR),
    (np.array([[0.0, 1], [2, 3], [0, 1], [2, 3]]), labels(0, 0, 1, 1), SINGULAR),  # equal class means
    (np.array([[0.0, 1], [2, np.nan], [0, 5], [2, 3]]), labels(0, 0, 1, 1), SINGULAR),
    (np.array([[0.0, 1], [2, 3], [np.inf, 5], [2, 3]]), labels(0, 0, 1, 1), SINGULAR),
])
def test_fit_failures_keep_the_previous_model(X, y, message):
    lda = vtl.Lda(2, 0.0)
    with pytest.raises(ValueError, match=message):
        lda.fit(X, y)
    assert not lda.is_fitted

    good_X = np.array([[0.0, 0], [1, 2], [3, 1], [5, 5], [6, 4], [7, 8]])
    good_y = labels(0, 0, 0, 1, 1, 1)
    lda.fit(good_X, good_y)
    before = (lda.weights, lda.threshold, lda.predict_proba(good_X))
    with pytest.raises(ValueError, match=message):
        lda.fit(X, y)
    after = (lda.weights, lda.threshold, lda.predict_proba(good_X))
    assert np.array_equal(before[0], after[0]) and before[1] == after[1] and np.array_equal(before[2], after[2])


@pytest.mark.parametrize("per_class", [20, 1000])
@pytest.mark.parametrize("scale", [1e-100, 1.0, 1e100])
@pytest.mark.parametrize("factor, refused", [(0.1, True), (10.0, False)])
def test_class_means_too_close_are_singular_in_units_of_the_spread(per_class, scale, factor, refused):
    # The solution-norm bound of fit's docstring: class means closer than about
    # 1e-15 * sqrt(n_samples) within-class standard deviations are refused, in any units.
    rng = np.random.default_rng(per_class)
    x0 = rng.standard_normal((per_class, 4))
    apart = rng.standard_normal(4)
    distance = factor * 1e-15 * np.sqrt(2 * per_class)
    X = np.vstack([x0, x0 + distance * apart / np.linalg.norm(apart)]) * scale
    y = labels(*([0] * per_class + [1] * per_class))
    lda = vtl.Lda(4, 0.0)
    if refused:
        with pytest.raises(ValueError, match=SINGULAR):
            lda.fit(X, y)
    else:
        lda.fit(X, y)
        assert lda.is_fitted


def test_any_label_but_zero_is_class_one():
    X = np.array([[0.0, 0], [1, 1], [0, 1], [9, 9], [8, 9], [9, 8]])
    y5 = labels(0, 0, 0, 5, 5, 5)
    lda = vtl.Lda(2)
    lda.fit(X, y5)
    y1 = labels(0, 0, 0, 1, 1, 1)
    twin = vtl.Lda(2)
    twin.fit(X, y1)
    assert np.array_equal(lda.weights, twin.weights)
    assert lda.predict(X).tolist() == [0, 0, 0, 1, 1, 1]
    assert lda.score(X, y5) == 0.5  # a prediction is 0 or 1, never 5
    assert lda.score(X, y1) == 1.0
    assert lda.score(X, (y5 != 0).astype(np.int64)) == 1.0  # the mapping the docstring gives


def test_decision_sign_rules_and_nan_rows():
    rng = np.random.default_rng(3)
    X, y = two_classes(rng, 4, per_class=30)
    lda = vtl.Lda(4)
    lda.fit(X, y)
    mid = (X[y == 0].mean(axis=0) + X[y == 1].mean(axis=0)) / 2
    rows = np.vstack([X, mid, [np.nan, 0, 0, 0]])
    rows[-2] += lda.weights * (lda.threshold - lda.weights @ mid)  # move onto the boundary
    d = lda.decision_function(rows)
    p = lda.predict_proba(rows)
    labels_out = lda.predict(rows)
    assert labels_out.dtype == np.int64 and p.dtype == d.dtype == np.float64
    np.testing.assert_array_equal(labels_out, np.where(d >= 0, 0, 1))
    # Off the boundary the probability sides with the decision; on it, d is a rounding residue
    # whose sign no probability in float64 can show (1 / (1 + exp(-1e-17)) is exactly 0.5).
    off = np.abs(d) > 1e-12
    assert off[:-2].all()
    assert np.all((p[off] > 0.5) == (d[off] > 0))
    assert abs(d[-2]) < 1e-12 and p[-2] == pytest.approx(0.5, abs=1e-12)
    assert np.isnan(d[-1]) and np.isnan(p[-1]) and labels_out[-1] == 1
    # Class 0 lies on the positive side.
    means = np.vstack([X[y == 0].mean(axis=0), X[y == 1].mean(axis=0)])
    assert lda.predict(means).tolist() == [0, 1] and lda.decision_function(means)[0] > 0


def test_row_on_the_threshold_gets_label_zero_and_one_half():
    lda = vtl.Lda(2, 0.5)
    lda.fit(np.array([[0, 0], [2, 0], [0, 2], [2, 2]], dtype=np.float64), labels(0, 0, 1, 1))
    row = np.array([[7.0, 1.0]])
    assert lda.decision_function(row)[0] == 0.0
    assert lda.predict(row)[0] == 0 and lda.predict_proba(row)[0] == 0.5


def test_unfitted_model_and_empty_inputs():
    lda = vtl.Lda(4)
    empty = np.zeros((0, 4))
    assert lda.predict(empty).dtype == np.int64 and lda.predict(empty).shape == (0,)
    assert lda.predict_proba(empty).dtype == np.float64 and lda.decision_function(empty).shape == (0,)
    assert np.isnan(lda.score(empty, labels()))
    for method in (lda.predict, lda.predict_proba, lda.decision_function):
        with pytest.raises(ValueError, match=NOT_FITTED):
            method(np.zeros((1, 4)))
    with pytest.raises(ValueError, match=NOT_FITTED):
        lda.score(np.zeros((1, 4)), labels(0))


def test_argument_checks_in_order():
    lda = vtl.Lda(4)
    X = np.zeros((10, 4))
    y = labels(*range(10))
    with pytest.raises(ValueError, match="^X has 3 features, expected 4$"):
        lda.fit(np.zeros((10, 3)), y)
    with pytest.raises(ValueError, match="^X has 10 samples but y has 9 labels$"):
        lda.fit(X, y[:9])
    with pytest.raises(ValueError, match="^X has 10 samples but y has 9 labels$"):
        lda.score(X, y[:9])
    with pytest.raises(ValueError, match="^X has 5 features, expected 4$"):
        lda.predict(np.zeros((2, 5)))
    # The column count is checked before the contiguity of y, and y's length before X's contiguity.
    with pytest.raises(ValueError, match="features, expected"):
        lda.fit(np.zeros((10, 3)), np.zeros(20, dtype=np.int64)[::2])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        lda.fit(X, np.zeros(20, dtype=np.int64)[::2])
    with pytest.raises(ValueError, match="samples but y has"):
        lda.fit(np.zeros((10, 8))[:, ::2], y[:9])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        lda.predict(np.zeros((10, 8))[:, ::2])


@pytest.mark.parametrize("X, y, name", [
    (np.zeros((4, 4)), np.zeros(4, dtype=np.int32), "y"),
    (np.zeros((4, 4)), np.zeros(4), "y"),
    (np.zeros((4, 4)), np.zeros(4, dtype=bool), "y"),
    (np.zeros((4, 4), dtype=np.float32), np.zeros(4, dtype=np.int64), "X"),
    (np.zeros(4), np.zeros(4, dtype=np.int64), "X"),
])
def test_dtypes_are_exact(X, y, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        vtl.Lda(4).fit(X, y)


def test_fortran_order_and_copies():
    rng = np.random.default_rng(11)
    X, y = two_classes(rng, 8, per_class=20)
    c_model, f_model = vtl.Lda(8), vtl.Lda(8)
    c_model.fit(X, y)
    f_model.fit(np.asfortranarray(X), y)
    assert np.array_equal(c_model.weights, f_model.weights) and c_model.threshold == f_model.threshold
    assert np.array_equal(c_model.decision_function(np.asfortranarray(X)), c_model.decision_function(X))

    weights = c_model.weights
    weights[:] = 0
    X[:] = 0
    assert np.array_equal(c_model.weights, f_model.weights)


def test_largest_model_on_a_small_stack():
    rng = np.random.default_rng(5)
    X, y = two_classes(rng, 64, per_class=80)

    def run():
        lda = vtl.Lda(64, 0.1)
        lda.fit(X, y)
        return lda.predict(X), lda.predict_proba(X), lda.decision_function(X), lda.score(X, y), lda.weights

    predicted, *_ , score, weights = run_on_small_stack(run)
    assert score > 0.9 and predicted.shape == (160,) and weights.shape == (64,)


# ---------------------------------------------------------------------------------------------
# Features at the ends of the double range, against the same problem fitted at unit scale


def far_problem(kind):
    """Two classes of 4 features whose largest |value| lies in [1, 2): mixed signs, every value
    negative, or the last feature 2^260 times the others. A power of two 2^e then puts the data
    anywhere in the double range without rounding: the fit of X * 2^e is the unit fit with the
    threshold and decisions times 2^e and everything else unchanged."""
    rng = np.random.default_rng(31)
    X, y = two_classes(rng, 4, per_class=30, shift=1.5)
    if kind == "negative":
        X = X - (X.max() + 0.25)
    elif kind == "last feature":
        X[:, 3] *= 2.0**260
    X = np.ldexp(X, 1 - np.frexp(np.abs(X).max())[1])
    assert 1.0 <= np.abs(X).max() < 2.0 and (kind != "negative" or (X < 0).all())
    return X, y


@pytest.mark.parametrize("kind, exponent, shrinkage", [
    # Largest |value| in [2^1023, 2^1024): the fit works in units of 2^-1024, a subnormal.
    ("mixed", 1023, 0.05),
    ("negative", 1023, 0.0),
    # Every value negative, far below and far above unit scale.
    ("negative", -664, 0.05),
    ("negative", 664, 0.0),
    # Features 0-2 at about 1e90, where they alone would be used as they are; the last at 4e168,
    # whose squares overflow unless the fit rescales.
    ("last feature", 560, 0.0),
    ("last feature", 1023, 0.0),
])
def test_fit_at_the_ends_of_the_range_is_the_unit_fit_scaled(kind, exponent, shrinkage):
    X, y = far_problem(kind)
    test = X[::4] * 0.25
    ref, lda = vtl.Lda(4, shrinkage), vtl.Lda(4, shrinkage)
    ref.fit(X, y)
    np.testing.assert_allclose(ref.predict_proba(test), expected_proba(X, y, shrinkage, test), atol=1e-9)
    assert 0 < ref.predict(test).mean() < 1  # rows on both sides of the threshold

    lda.fit(np.ldexp(X, exponent), y)
    rows = np.ldexp(test, exponent)
    assert np.array_equal(lda.weights, ref.weights)
    # Taken back to unit scale exactly (an overflow would stay infinite and fail).
    assert np.ldexp(lda.threshold, -exponent) == ref.threshold
    assert np.array_equal(np.ldexp(lda.decision_function(rows), -exponent), ref.decision_function(test))
    assert np.array_equal(lda.predict_proba(rows), ref.predict_proba(test))
    assert np.array_equal(lda.predict(rows), ref.predict(test))
