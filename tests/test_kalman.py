import numpy as np
import pytest

import vantelis as vtl
from conftest import run_on_small_stack

PAIRS = [(2, 1), (2, 2), (4, 2), (4, 4), (6, 3), (6, 6), (8, 4), (8, 8)]
NOT_PD = "^Innovation covariance is not positive definite$"
DT = 0.1


def model(n, m, seed=0):
    """A random stable model of the pair, with SPD noise covariances."""
    rng = np.random.default_rng(seed)
    F = np.eye(n) + 0.1 * rng.standard_normal((n, n))
    H = rng.standard_normal((m, n))
    a = rng.standard_normal((n, n))
    b = rng.standard_normal((m, m))
    return F, H, 0.05 * a @ a.T + 0.01 * np.eye(n), 0.5 * b @ b.T + 0.1 * np.eye(m)


def position_velocity(**kwargs):
    F = np.array([[1.0, DT], [0.0, 1.0]])
    return vtl.KalmanFilter(2, 1, F, np.array([[1.0, 0.0]]), 0.01 * np.eye(2), np.array([[1.0]]), **kwargs)


def test_worked_example():
    kf = position_velocity()
    assert repr(kf) == "KalmanFilter(state_dim=2, obs_dim=1)"
    assert kf.state.tolist() == [0.0, 0.0] and np.array_equal(kf.covariance, np.eye(2))
    assert kf.predict() is None
    assert kf.state.tolist() == [0.0, 0.0]
    np.testing.assert_allclose(kf.covariance, [[1.02, 0.1], [0.1, 1.01]], rtol=1e-15)
    innovation = kf.update(np.array([3.5]))
    assert innovation.tolist() == [3.5]  # z - H x with x still zero
    gain = np.array([51 / 101, 5 / 101])
    np.testing.assert_allclose(kf.state, 3.5 * gain, rtol=1e-14)
    np.testing.assert_allclose(kf.covariance, [[51 / 101, 5 / 101], [5 / 101, 1.01 - 0.5 / 101]], rtol=1e-14)
    assert kf.state_dim == 2 and kf.obs_dim == 1


@pytest.mark.parametrize("n, m", PAIRS)
def test_matches_filterpy_step_by_step(n, m):
    filterpy = pytest.importorskip("filterpy.kalman")
    F, H, Q, R = model(n, m, seed=n * 10 + m)
    rng = np.random.default_rng(n + m)
    x0 = rng.standard_normal(n)
    b = rng.standard_normal((n, n))
    P0 = b @ b.T + np.eye(n)
    kf = vtl.KalmanFilter(n, m, F, H, Q, R, x0=x0, P0=P0)
    peer = filterpy.KalmanFilter(dim_x=n, dim_z=m)
    peer.x, peer.P, peer.F, peer.H, peer.Q, peer.R = x0.copy(), P0.copy(), F, H, Q, R
    for step in range(25):
        kf.predict()
        peer.predict()
        z = rng.standard_normal(m) * 3
        if step % 5 != 4:  # now and then a predict without an update
            innovation = kf.update(z)
            peer.update(z)
            np.testing.assert_allclose(innovation, peer.y, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(kf.state, peer.x, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(kf.covariance, peer.P, rtol=1e-9, atol=1e-12)
        P = kf.covariance
        assert np.array_equal(P, P.T)  # exactly symmetric after every step


def test_update_without_predict_and_repeated_steps():
    kf = position_velocity(x0=np.array([1.0, 2.0]))
    assert kf.update(np.array([1.0])).tolist() == [0.0]  # observation equal to H x
    assert kf.state.tolist() == [1.0, 2.0]
    assert kf.covariance[0, 0] < 1.0  # the covariance is corrected all the same
    kf.update(np.array([4.0]))
    kf.predict()
    kf.predict()
    assert kf.state[0] > 1.0


def test_predict_symmetrises_but_never_averages_the_diagonal():
    F, Q = np.eye(2), np.zeros((2, 2))
    H, R = np.array([[1.0, 0.0]]), np.array([[1.0]])
    kf = vtl.KalmanFilter(2, 1, F, H, Q, R, P0=np.array([[1.0, 2.0], [0.0, 1.0]]))
    assert kf.covariance.tolist() == [[1.0, 2.0], [0.0, 1.0]]
    kf.predict()
    assert kf.covariance.tolist() == [[1.0, 1.0], [1.0, 1.0]]
    huge = vtl.KalmanFilter(2, 1, F, H, Q, R, P0=np.diag([1e308, 1e308]))
    huge.predict()
    assert huge.covariance.tolist() == [[1e308, 0.0], [0.0, 1e308]]


def ascending_dot(a, b):
    """The sum of a[i] * b[i] from 0.0, in ascending i, each product rounded before it is added."""
    total = 0.0
    for u, v in zip(a, b):
        total += u * v
    return total


def predict_by_ascending_sums(F, Q, x, P):
    """x <- F x, P <- (F P) F^T + Q with every product element an ascending sum, then each mirrored
    pair of P replaced by its mean; plain Python floats, so every operation is rounded on its own."""
    n = len(x)
    columns = [[P[l][k] for l in range(n)] for k in range(n)]
    x = [ascending_dot(F[i], x) for i in range(n)]
    fp = [[ascending_dot(F[i], columns[k]) for k in range(n)] for i in range(n)]
    P = [[ascending_dot(fp[i], F[j]) + Q[i][j] for j in range(n)] for i in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            P[i][j] = P[j][i] = (P[i][j] + P[j][i]) * 0.5
    return x, P


@pytest.mark.parametrize("n, m", PAIRS)
def test_predict_gives_the_bits_of_ascending_sums(n, m):
    # Entries spread over six decades, and a P0 and a Q that are not symmetric, so that sums in
    # another order, or a pair not averaged, change bits.
    rng = np.random.default_rng(20 + n * m)

    def spread(*shape):
        return rng.standard_normal(shape) * 10.0 ** rng.uniform(-3, 3, shape)

    F, Q, x, P = np.eye(n) + spread(n, n), spread(n, n), spread(n), spread(n, n)
    kf = vtl.KalmanFilter(n, m, F, np.ones((m, n)), Q, np.eye(m), x0=x, P0=P)
    x, P = x.tolist(), P.tolist()
    for _ in range(3):
        kf.predict()
        x, P = predict_by_ascending_sums(F.tolist(), Q.tolist(), x, P)
        assert np.array_equal(kf.state.view(np.uint64), np.array(x).view(np.uint64))
        assert np.array_equal(kf.covariance.view(np.uint64), np.array(P).view(np.uint64))


# The innovation covariance is equilibrated by its diagonal, so every observation with a positive
# variance is usable whatever the others' scale; what is refused is a diagonal element that is
# not positive, or a covariance that is singular (here S = [[1, 1], [1, 1]], and the same in two
# units 2^200 apart).
@pytest.mark.parametrize("H, R, fails", [
    ([[0.0, 0.0]], [[1e-29]], False),   # zero gain: z is returned, the state stays
    ([[0.0, 0.0]], [[1e-31]], False),
    ([[0.0, 0.0]], [[5e-324]], False),
    ([[0.0, 0.0]], [[0.0]], True),
    ([[0.0, 0.0]], [[-1.0]], True),
    ([[0.0, 0.0], [0.0, 0.0]], [[1e-30, 0.0], [0.0, 1.0]], False),  # variances 1e30 apart
    ([[0.0, 0.0], [0.0, 0.0]], [[1.0, 0.0], [0.0, 1e-31]], False),
    ([[0.0, 0.0], [0.0, 0.0]], [[1e-29, 0.0], [0.0, 1.0]], False),
    ([[0.0, 0.0], [0.0, 0.0]], [[5e-324, 0.0], [0.0, 1e300]], False),
    ([[0.0, 0.0], [0.0, 0.0]], [[1.0, 0.0], [0.0, 0.0]], True),
    ([[0.0, 0.0], [0.0, 0.0]], [[-1e-300, 0.0], [0.0, 1.0]], True),
    ([[1.0, 0.0], [1.0, 0.0]], [[0.0, 0.0], [0.0, 0.0]], True),
    ([[2.0**-100, 0.0], [2.0**100, 0.0]], [[0.0, 0.0], [0.0, 0.0]], True),
    # finite and indefinite: scaled to unit diagonal its off-diagonal element would overflow, yet
    # S itself does not
    ([[0.0, 0.0], [0.0, 0.0]], [[1e-300, 1e10], [1e10, 1e-300]], True),
])
def test_innovation_covariance_pivots(H, R, fails):
    H, R = np.array(H), np.array(R)
    m = len(H)
    kf = vtl.KalmanFilter(2, m, np.eye(2), H, np.zeros((2, 2)), R, x0=np.array([1.0, -1.0]))
    kf.predict()
    state, covariance = kf.state, kf.covariance
    z = np.arange(1.0, m + 1)
    if fails:
        for observation in (z, z + 10):  # fails again for any observation while P stays
            with pytest.raises(ValueError, match=NOT_PD):
                kf.update(observation)
    else:
        assert np.array_equal(kf.update(z), z)
    assert np.array_equal(kf.state, state) and np.array_equal(kf.covariance, covariance)


OVERFLOWS = "^Innovation covariance overflows$"
F_PV = np.array([[1.0, DT], [0.0, 1.0]])


def with_lower(size, entries, base=None):
    """The identity of `size` (or `base`) with entries[(i, j)] set at (i, j) and (j, i)."""
    a = np.eye(size) if base is None else np.array(base, dtype=float)
    for (i, j), v in entries.items():
        a[i, j] = a[j, i] = v
    return a


# 6 states, 3 observations: the second and third observed in units 1e154 smaller and correlated
# in R by 0.9e308, so that S[2][1] = 0.9e308 + 0.9e308 alone overflows.
H63 = np.diag([1.0, 1e154, 1e154]) @ np.eye(3, 6)


# H P H^T + R beyond float64 cannot be factorised: an infinite diagonal element would pass as an
# infinite pivot and zero that observation's gain, leaving the state at its prediction. Each
# update is refused instead, with nothing changed, wherever in the lower triangle S overflows. An
# observation in units of its own gets there alone, whatever the units of the state.
@pytest.mark.parametrize("H, R, P0", [
    ([[1e154, 0.0]], [[1e308]], None),                              # S = 1.01e308 + 1e308
    ([[2.0**512, 0.0]], [[1.0]], None),                              # H P H^T alone
    ([[1.0, 0.0]], [[1e308]], 1e308 * np.eye(2)),                    # state variances at the top
    ([[1e154, 0.0], [0.0, 1.0]], [[1e308, 0.0], [0.0, 1.0]], None),  # S[0][0], not the other one
    ([[1.0, 0.0], [0.0, 1e154]], [[1.0, 0.0], [0.0, 1e308]], None),  # S[1][1], not the first one
    ([[1e200, 1e200]], [[1.0]], [[1.0, 0.0], [0.0, -1.0]]),          # inf - inf: NaN
    # an element below the diagonal, 1e308 + 0.9e308, with both variances finite
    ([[1e154, 0.0], [0.0, 1e154]], [[1.0, 0.9e308], [0.9e308, 1.0]], [[1.0, 0.9], [0.9, 1.0]]),
    (H63, with_lower(3, {(2, 1): 0.9e308}), with_lower(6, {(2, 1): 0.9})),  # S[2][1] alone
], ids=["repro", "2^512", "state-units", "first-of-two", "second-of-two", "inf-minus-inf", "off-diagonal",
        "S21-of-6x3"])
def test_update_whose_innovation_covariance_overflows_is_refused(H, R, P0):
    H, R = np.array(H), np.array(R)
    m, n = H.shape
    P0 = None if P0 is None else np.array(P0)
    kf = vtl.KalmanFilter(n, m, np.eye(n), H, 0.01 * np.eye(n), R, x0=np.resize([1.0, -0.5], n), P0=P0)
    kf.predict()
    state, covariance = kf.state, kf.covariance
    z = H @ np.resize([2.0, 1.0], n)
    for observation in (z, 3 * z):
        with pytest.raises(ValueError, match=OVERFLOWS):
            kf.update(observation)
        assert np.array_equal(kf.state, state) and np.array_equal(kf.covariance, covariance)


NOT_FINITE = "^Updated state or covariance is not finite$"
BIG = np.finfo(np.float64).max


def observe_first(n, m):
    """The m x n observation of the first m states, one each."""
    return np.eye(m, n)


# A finite S can still give a result beyond float64. Each case sits at a bound the mathematics
# places: the state K z with K = 0.5 / 0.25 = 2 exactly (H = 0.5, P = 1, R = 0), largest double
# at z = BIG / 2, 2^1024 at z = 2^1023; the symmetrized mean of two equal covariance entries v,
# v itself while 2 v is finite (in the pair case H = 0 gives P back with a unit diagonal: every
# element the correction stores, and their sum, is finite, and only the mean overflows); the
# Joseph-form terms -+3 c^2 / 16 of a covariance entry c below an observed state of variance 1
# and noise 3 (S = 4, K = [1/4, c/4], all exact), finite while 3 c^2 / 16 <= BIG, that is
# c <= 4 sqrt(BIG / 3) = 3.0959e154; and the repro: a gain of 1e110 (H = 1e-200 against
# P = 1e280 and R = 1e-30) times an innovation of 1e250. The deep case puts that overflow in the
# last of 8 states only.
def state_case(z):
    return 2, 1, [[0.5, 0.0]], [[0.0]], None, [z]


def mean_case(v):
    return 4, 2, observe_first(4, 2), np.eye(2), with_lower(4, {(3, 2): v}, np.diag([1, 1, 1e308, 1e308])), [0.0, 0.0]


def joseph_case(c):
    return 2, 1, [[1.0, 0.0]], [[3.0]], [[1.0, 0.0], [c, 1.0]], [0.0]


def pair_mean_case(v):
    return 2, 1, [[0.0, 0.0]], [[1.0]], [[1.0, v], [v, 1.0]], [0.0]


REPRO = (2, 1, [[1e-200, 0.0]], [[1e-30]], 1e280 * np.eye(2), [1e250])
DEEP = (8, 4, np.vstack([np.eye(3, 8), 1e-200 * np.eye(8)[7:]]), np.diag([1, 1, 1, 1e-30]),
        with_lower(8, {(7, 7): 1e280}), [0.0, 0.0, 0.0, 1e250])


@pytest.mark.parametrize("case, refused", [
    (state_case(BIG / 2), False),
    (state_case(2.0**1023), True),
    (mean_case(BIG / 2), False),
    (mean_case(2.0**1023), True),
    (pair_mean_case(1.2e308), True),
    (joseph_case(3.09e154), False),
    (joseph_case(3.10e154), True),
    (REPRO, True),
    (DEEP, True),
], ids=["state-in", "state-out", "mean-in", "mean-out", "pair-mean-out", "joseph-in", "joseph-out", "repro",
        "last-of-8"])
def test_update_whose_result_is_not_finite_is_refused(case, refused):
    n, m, H, R, P0, z = case
    P0 = None if P0 is None else np.array(P0, dtype=float)
    kf = vtl.KalmanFilter(n, m, np.eye(n), np.array(H, dtype=float), np.zeros((n, n)), np.array(R, dtype=float),
                          P0=P0)
    state, covariance = kf.state, kf.covariance
    if refused:
        for _ in range(2):  # refused again: nothing changed
            with pytest.raises(ValueError, match=NOT_FINITE):
                kf.update(np.array(z))
            assert np.array_equal(kf.state, state) and np.array_equal(kf.covariance, covariance)
    else:
        kf.update(np.array(z))
        assert np.all(np.isfinite(kf.state)) and np.all(np.isfinite(kf.covariance))


def test_results_at_the_edge_of_float64_are_the_exact_ones():
    # Accepted just inside each bound, the update is the exact one: K z is the largest double, and
    # a covariance entry of BIG / 2 on both sides of the diagonal keeps its value.
    kf = vtl.KalmanFilter(2, 1, np.eye(2), np.array([[0.5, 0.0]]), np.zeros((2, 2)), np.zeros((1, 1)))
    kf.update(np.array([BIG / 2]))
    assert kf.state.tolist() == [BIG, 0.0]
    n, m, H, R, P0, z = mean_case(BIG / 2)
    kf = vtl.KalmanFilter(n, m, np.eye(n), H, np.zeros((n, n)), R, P0=P0)
    kf.update(np.array(z))
    assert kf.covariance[2, 3] == kf.covariance[3, 2] == BIG / 2
    # Finite entries whose sum overflows float64, in any order of summation, are accepted: with
    # H = 0 the gain is 0 and the covariance comes back as it was.
    P0 = BIG * np.array([[0.75, 0.25], [0.25, 0.75]])
    kf = vtl.KalmanFilter(2, 1, np.eye(2), np.zeros((1, 2)), np.zeros((2, 2)), np.eye(1), x0=np.array([BIG, BIG]),
                          P0=P0)
    kf.update(np.array([1.0]))
    assert kf.state.tolist() == [BIG, BIG] and np.array_equal(kf.covariance, P0)


def test_only_the_lower_triangle_of_r_reaches_the_innovation_covariance():
    # The overflow of S above the diagonal is never formed; its mirror is refused.
    H, P0 = np.diag([1e154, 1e154]), np.array([[1.0, 0.9], [0.9, 1.0]])
    for R, accepted in (([[1.0, 0.9e308], [0.0, 1.0]], True), ([[1.0, 0.0], [0.9e308, 1.0]], False)):
        kf = vtl.KalmanFilter(2, 2, np.eye(2), H, 0.01 * np.eye(2), np.array(R), x0=np.array([1.0, -0.5]), P0=P0)
        kf.predict()
        if accepted:
            kf.update(H @ np.array([2.0, 1.0]))
        else:
            with pytest.raises(ValueError, match=OVERFLOWS):
                kf.update(H @ np.array([2.0, 1.0]))
    # R's upper triangle enters only K R K^T: the state is that of the symmetric R, the
    # covariance is not.
    results = []
    for upper in (0.3, -0.5):
        kf = vtl.KalmanFilter(2, 2, np.eye(2), np.eye(2), 0.01 * np.eye(2), np.array([[1.0, upper], [0.3, 1.0]]))
        kf.predict()
        kf.update(np.array([1.0, 2.0]))
        results.append((kf.state, kf.covariance))
    (state, covariance), (skew_state, skew_covariance) = results
    assert np.array_equal(skew_state, state)
    assert not np.allclose(skew_covariance, covariance)


# Just below the ceiling the update is the unit-scale one: an observation in units 2^-511 scales
# every product of the update by a power of two, exactly, so no bit may change; in units
# 10^-153.9, H, R and z each carry one rounding (2^-53 relative), which this well-conditioned
# filter passes on as an error of a few units of 2^-53 of each result's size (2 to 5 measured,
# 16 allowed; a skipped update is off by the whole correction).
@pytest.mark.parametrize("c, exact", [(2.0**511, True), (10**153.9, False)])
def test_update_just_below_the_overflow_is_the_unit_scale_one(c, exact):
    def close(got, want, size):
        assert np.max(np.abs(got - want)) <= 16 * 2.0**-53 * size

    Q, H = 0.01 * np.eye(2), np.array([[1.0, 0.0]])
    x0 = np.array([1.0, -0.5])
    plain = vtl.KalmanFilter(2, 1, F_PV, H, Q, np.array([[1.0]]), x0=x0)
    scaled = vtl.KalmanFilter(2, 1, F_PV, c * H, Q, np.array([[c * c]]), x0=x0)
    for t in range(1, 21):
        z = t / 2 + np.sin(t)
        plain.predict()
        scaled.predict()
        innovation = plain.update(np.array([z]))
        scaled_innovation = scaled.update(np.array([c * z]))
        if exact:
            assert np.array_equal(scaled_innovation, c * innovation)
            assert np.array_equal(scaled.state, plain.state)
            assert np.array_equal(scaled.covariance, plain.covariance)
        else:
            close(scaled_innovation / c, innovation, abs(z))
            close(scaled.state, plain.state, np.max(np.abs(plain.state)))
            close(scaled.covariance, plain.covariance, np.max(np.abs(plain.covariance)))


def numpy_kalman(F, H, Q, R, x, P, observations):
    """States, covariances and innovations of the textbook filter, one predict and update per z."""
    out = []
    for z in observations:
        x, P = F @ x, F @ P @ F.T + Q
        S = H @ P @ H.T + R
        K = np.linalg.solve(S, H @ P.T).T  # P H^T S^-1, S symmetric
        y = z - H @ x
        A = np.eye(len(x)) - K @ H
        x, P = x + K @ y, A @ P @ A.T + K @ R @ K.T
        out.append((x, P, y))
    return out


# Observations whose variances lie far apart: a sensor switched off by a huge variance beside a
# precise one, an observation in units 1e15 or 1e150 smaller than the state's, one 1e100 larger.
@pytest.mark.parametrize("h, r, z", [
    ([1.0, 1.0], [1e30, 0.01], [0.0, 1.0]),
    ([1e-15, 1.0], [1e-30, 1.0], [1e-15, 2.0]),
    ([1e-150, 1.0], [1e-300, 1.0], [1e-150, 1.0]),
    ([1.0, 1e100], [0.5, 1e200], [1.0, 1e100]),
])
def test_observations_in_far_apart_units_match_numpy(h, r, z):
    F, Q, H, R = np.eye(2), 0.01 * np.eye(2), np.diag(h), np.diag(r)
    x0, P0 = np.zeros(2), np.eye(2)  # the class's defaults
    kf = vtl.KalmanFilter(2, 2, F, H, Q, R)
    for x, P, y in numpy_kalman(F, H, Q, R, x0, P0, [np.array(z)] * 3):
        kf.predict()
        np.testing.assert_allclose(kf.update(np.array(z)), y, rtol=1e-12)
        np.testing.assert_allclose(kf.state, x, rtol=1e-12)
        np.testing.assert_allclose(kf.covariance, P, rtol=1e-12)


def rescaled_filters(n, m, factors, seed):
    """A filter on a random model and the same filter with observation i in units 1 / factors[i]."""
    F, H, Q, R = model(n, m, seed=seed)
    rng = np.random.default_rng(seed + 1)
    x0 = rng.standard_normal(n)
    b = rng.standard_normal((n, n))
    P0 = b @ b.T + np.eye(n)
    c = np.asarray(factors)
    plain = vtl.KalmanFilter(n, m, F, H, Q, R, x0=x0, P0=P0)
    scaled = vtl.KalmanFilter(n, m, F, c[:, None] * H, Q, c[:, None] * R * c, x0=x0, P0=P0)
    observations = rng.standard_normal((8, m)) * 3 + 5
    return plain, scaled, observations, c


# Each observation rescaled on its own: row i of H, z_i and the square root of R_ii times 2^e_i.
# Powers of two are exact, so nothing may change by a single bit.
@pytest.mark.parametrize("n, m, exponents", [
    (2, 1, [-199]),
    (2, 1, [199]),
    (2, 2, [-199, 199]),
    (4, 2, [60, -3]),
    (6, 3, [-199, 0, 150]),
    (6, 6, [-199, 199, -100, 100, 1, -1]),
    (8, 4, [-50, 199, -199, 7]),
    (8, 8, [-199, -150, -100, -50, 50, 100, 150, 199]),
])
def test_each_observation_in_its_own_units_by_powers_of_two(n, m, exponents):
    plain, scaled, observations, c = rescaled_filters(n, m, np.ldexp(1.0, exponents), seed=n + 3 * m)
    for z in observations:
        plain.predict()
        scaled.predict()
        innovation = plain.update(z)
        assert np.array_equal(scaled.update(c * z), c * innovation)
        assert np.array_equal(scaled.state, plain.state)
        assert np.array_equal(scaled.covariance, plain.covariance)


# Decimal factors are not exact: the rescaled H and R differ from the exact ones by a rounding,
# and so may the results, by no more than a well-conditioned problem magnifies it.
@pytest.mark.parametrize("n, m", PAIRS)
@pytest.mark.parametrize("end", [1e-60, 1e60])
def test_each_observation_in_its_own_units_by_decimal_factors(n, m, end):
    rng = np.random.default_rng(100 + n * m)
    factors = 10.0 ** rng.uniform(-60, 60, m)
    factors[0] = end
    plain, scaled, observations, c = rescaled_filters(n, m, factors, seed=n + 3 * m)
    for z in observations:
        plain.predict()
        scaled.predict()
        np.testing.assert_allclose(scaled.update(c * z) / c, plain.update(z), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(scaled.state, plain.state, rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(scaled.covariance, plain.covariance, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("scale", [1e-150, 1e-20, 1e-8, 1e20, 1e150])
def test_results_do_not_depend_on_the_units(scale):
    # States and observations in other units: every covariance scales by the square, the state
    # and the innovations by the factor, and the gain not at all.
    F, H, Q, R = model(4, 2, seed=7)
    rng = np.random.default_rng(8)
    x0 = rng.standard_normal(4)
    observations = rng.standard_normal((10, 2)) * 3
    plain = vtl.KalmanFilter(4, 2, F, H, Q, R, x0=x0)
    scaled = vtl.KalmanFilter(4, 2, F, H, Q * scale**2, R * scale**2, x0=x0 * scale, P0=np.eye(4) * scale**2)
    for z in observations:
        plain.predict()
        scaled.predict()
        np.testing.assert_allclose(scaled.update(z * scale) / scale, plain.update(z), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(scaled.state / scale, plain.state, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(scaled.covariance / scale**2, plain.covariance, rtol=1e-12, atol=1e-12)


def test_non_finite_values_are_refused_and_change_nothing():
    F, H, Q, R = model(4, 2)
    for name in ("F", "H", "Q", "R", "x0", "P0"):
        for bad in (np.nan, np.inf, -np.inf):
            args = {"F": F, "H": H, "Q": Q, "R": R, "x0": np.zeros(4), "P0": np.eye(4)}
            args[name] = args[name].copy()
            args[name].flat[-1] = bad
            with pytest.raises(ValueError, match=f"^{name} must contain only finite values$"):
                vtl.KalmanFilter(4, 2, **args)

    kf = vtl.KalmanFilter(4, 2, F, H, Q, R)
    kf.predict()
    kf.update(np.array([1.0, 2.0]))
    state, covariance = kf.state, kf.covariance
    for bad in (np.nan, np.inf):
        for z in (np.array([1.0, bad]), np.array([bad, 2.0])):
            with pytest.raises(ValueError, match="^z must contain only finite values$"):
                kf.update(z)
        with pytest.raises(ValueError, match="^x0 must contain only finite values$"):
            kf.reset(x0=np.array([0.0, bad, 0.0, 0.0]))
        with pytest.raises(ValueError, match="^P0 must contain only finite values$"):
            kf.reset(P0=np.full((4, 4), bad))
    assert np.array_equal(kf.state, state) and np.array_equal(kf.covariance, covariance)
    kf.update(np.array([1.0, 2.0]))  # the filter stays usable
    assert np.all(np.isfinite(kf.state))


def shapes(n, m):
    return {"F": np.eye(n), "H": np.ones((m, n)), "Q": np.eye(n), "R": np.eye(m)}


@pytest.mark.parametrize("n, m, changes, error, message", [
    (3, 1, {}, ValueError, r"^Unsupported \(state_dim, obs_dim\) = \(3, 1\)\. Supported: \(2,1\), \(2,2\), "
                           r"\(4,2\), \(4,4\), \(6,3\), \(6,6\), \(8,4\), \(8,8\)$"),
    (2, 3, {}, ValueError, r"^Unsupported \(state_dim, obs_dim\) = \(2, 3\)"),
    (3, 1, {"F": np.eye(2)}, ValueError, r"^F must be \(3, 3\), got \(2, 2\)$"),
    (2, 1, {"H": np.ones((2, 1))}, ValueError, r"^H must be \(1, 2\), got \(2, 1\)$"),
    (2, 1, {"Q": np.eye(3)}, ValueError, r"^Q must be \(2, 2\), got \(3, 3\)$"),
    (2, 1, {"R": np.eye(2)}, ValueError, r"^R must be \(1, 1\), got \(2, 2\)$"),
    (2, 1, {"F": np.eye(3), "H": np.ones((2, 2))}, ValueError, "^F must be"),
    (2, 1, {"F": np.eye(4)[::2, ::2], "R": np.eye(2)}, ValueError, "^R must be"),  # shapes before contiguity
    (2, 1, {"Q": np.eye(4)[::2, ::2]}, TypeError, "^The given array is not contiguous$"),
    (2, 1, {"x0": np.zeros(3)}, ValueError, "^x0 must have length 2, got 3$"),
    (2, 1, {"x0": np.zeros(4)[::2]}, TypeError, "^The given array is not contiguous$"),
    (2, 1, {"P0": np.eye(2, 3)}, ValueError, r"^P0 must be \(2, 2\)$"),
    (2, 1, {"F": np.eye(2, dtype=np.int64)}, TypeError, "argument 'F'"),
    (2, 1, {"H": [[1.0, 0.0]]}, TypeError, "argument 'H'"),
    (2, 1, {"x0": np.zeros((2, 1))}, TypeError, "argument 'x0'"),
    (2, 1, {"P0": np.ones(4)}, TypeError, "argument 'P0'"),
])
def test_constructor_refusals(n, m, changes, error, message):
    args = shapes(n, m)
    args.update(changes)
    with pytest.raises(error, match=message):
        vtl.KalmanFilter(n, m, **args)


def test_constructor_arguments():
    with pytest.raises(OverflowError):
        vtl.KalmanFilter(-2, 1, **shapes(2, 1))
    with pytest.raises(TypeError, match="argument 'obs_dim'"):
        vtl.KalmanFilter(2, 1.0, **shapes(2, 1))
    # P0 is judged by its element count and read row by row.
    for p0 in (np.array([[1.0, 2.0, 3.0, 4.0]]), np.array([[1.0], [2.0], [3.0], [4.0]])):
        kf = vtl.KalmanFilter(2, 1, **shapes(2, 1), P0=p0)
        assert kf.covariance.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    kf = vtl.KalmanFilter(2, 1, **shapes(2, 1), x0=None, P0=None)
    assert kf.state.tolist() == [0.0, 0.0] and np.array_equal(kf.covariance, np.eye(2))
    fortran = vtl.KalmanFilter(2, 1, **shapes(2, 1), P0=np.asfortranarray([[1.0, 2.0], [3.0, 4.0]]))
    assert fortran.covariance.tolist() == [[1.0, 2.0], [3.0, 4.0]]


def test_update_checks_the_observation():
    kf = position_velocity()
    with pytest.raises(ValueError, match="^z must have length 1, got 2$"):
        kf.update(np.array([1.0, 2.0]))
    with pytest.raises(TypeError, match="argument 'z'"):
        kf.update(np.array([1], dtype=np.int64))
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        kf.update(np.zeros(4)[::2])  # contiguity comes before the length
    assert kf.state.tolist() == [0.0, 0.0] and np.array_equal(kf.covariance, np.eye(2))
    # One value a step apart in memory counts as contiguous: its value is read, not its neighbour.
    same = position_velocity()
    assert kf.update(np.array([0.0, 3.5, 9.0, 9.0])[1::4]).tolist() == same.update(np.array([3.5])).tolist()
    assert kf.state.tolist() == same.state.tolist()


def test_reset():
    kf = position_velocity(x0=np.array([5.0, 1.0]), P0=2 * np.eye(2))
    for z in (1.0, 2.0, 3.0):
        kf.predict()
        kf.update(np.array([z]))
    kf.reset()  # zeros and the identity, not the constructor's x0 and P0
    assert kf.state.tolist() == [0.0, 0.0] and np.array_equal(kf.covariance, np.eye(2))
    kf.reset(x0=np.array([1.0, 2.0]))
    assert kf.state.tolist() == [1.0, 2.0] and np.array_equal(kf.covariance, np.eye(2))
    with pytest.raises(ValueError, match=r"^P0 must be \(2, 2\)$"):
        kf.reset(x0=np.array([7.0, 7.0]), P0=np.eye(3))
    assert kf.state.tolist() == [1.0, 2.0]
    with pytest.raises(TypeError, match="argument 'P0'"):  # both are converted before any check
        kf.reset(x0=np.zeros(4)[::2], P0=np.eye(2, dtype=np.float32))
    kf.reset(None, np.array([[3.0, 0.0], [0.0, 4.0]]))
    assert kf.state.tolist() == [0.0, 0.0] and kf.covariance.tolist() == [[3.0, 0.0], [0.0, 4.0]]


def test_results_and_inputs_are_copies():
    F = np.array([[1.0, DT], [0.0, 1.0]])
    x0 = np.array([1.0, 1.0])
    kf = vtl.KalmanFilter(2, 1, F, np.array([[1.0, 0.0]]), np.zeros((2, 2)), np.array([[1.0]]), x0=x0)
    F[:] = 0
    x0[:] = 0
    state = kf.state
    state[:] = 99
    kf.covariance[:] = 99
    assert kf.state.tolist() == [1.0, 1.0] and np.array_equal(kf.covariance, np.eye(2))
    kf.predict()
    assert kf.state.tolist() == [1.0 + DT, 1.0]


def test_largest_pair_on_a_small_stack():
    F, H, Q, R = model(8, 8)

    def run():
        kf = vtl.KalmanFilter(8, 8, F, H, Q, R, x0=np.ones(8), P0=np.eye(8))
        kf.predict()
        innovation = kf.update(np.ones(8))
        kf.reset(np.zeros(8), np.eye(8))
        return innovation, kf.state, kf.covariance, repr(kf)

    innovation, state, covariance, text = run_on_small_stack(run)
    assert innovation.shape == (8,) and covariance.shape == (8, 8) and text.endswith("obs_dim=8)")
