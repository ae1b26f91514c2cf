#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "kalman.hpp"

using namespace vantelis;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <std::size_t N>
Matrix<N> diagonal(double v) {
    return matrix_scale(identity<N>(), v);
}

// The position-velocity model with time step 0.1 that observes the position.
Kalman<2, 1> position_velocity() {
    Matrix<2> f = identity<2>();
    f(0, 1) = 0.1;
    Matrix<1> r;
    r(0, 0) = 1.0;
    return Kalman<2, 1>(f, {1.0, 0.0}, diagonal<2>(0.01), r, {0.0, 0.0}, identity<2>());
}

template <std::size_t N, std::size_t M>
bool same_state(const Kalman<N, M>& a, const Kalman<N, M>& b) {
    return std::memcmp(a.x.data(), b.x.data(), sizeof(double) * N) == 0 && std::memcmp(a.P.a, b.P.a, sizeof a.P.a) == 0;
}

TEST(Kalman, WorkedExampleAndInnovationRecord) {
    Kalman<2, 1> kf = position_velocity();
    EXPECT_FALSE(kf.last_innovation);
    kf.predict();
    EXPECT_DOUBLE_EQ(kf.P(0, 0), 1.02);
    EXPECT_DOUBLE_EQ(kf.P(0, 1), 0.1);
    EXPECT_DOUBLE_EQ(kf.P(1, 1), 1.01);
    const auto y = kf.update({3.5});
    ASSERT_TRUE(y.ok());
    EXPECT_EQ(y.value()[0], 3.5);
    ASSERT_TRUE(kf.last_innovation);
    EXPECT_EQ((*kf.last_innovation)[0], 3.5);
    EXPECT_NEAR(kf.x[0], 3.5 * 51.0 / 101.0, 1e-15);
    EXPECT_NEAR(kf.x[1], 3.5 * 5.0 / 101.0, 1e-15);
    EXPECT_NEAR(kf.P(1, 1), 1.01 - 0.5 / 101.0, 1e-15);
    EXPECT_EQ(kf.P(0, 1), kf.P(1, 0));
    kf.predict();  // predict leaves the record alone
    EXPECT_TRUE(kf.last_innovation);
    kf.reset({1.0, 2.0}, identity<2>());
    EXPECT_FALSE(kf.last_innovation);
    EXPECT_EQ(kf.x[1], 2.0);
}

TEST(Kalman, FailedUpdateChangesNothing) {
    Matrix<1> r;
    r(0, 0) = -1.0;
    Kalman<2, 1> kf(identity<2>(), {0.0, 0.0}, Matrix<2>{}, r, {1.0, 2.0}, identity<2>());
    Kalman<2, 1> before = kf;
    const KalmanResult<Vector<1>> y = kf.update({5.0});
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error(), KalmanRefusal::NotPositiveDefinite);
    EXPECT_TRUE(same_state(kf, before));
    EXPECT_FALSE(kf.last_innovation);
}

TEST(Kalman, UpdateWhoseResultIsNotFiniteIsRefused) {
    // A NaN observation, which the binding refuses before the core sees it, would turn the state
    // NaN: refused, with x, P and the last innovation as they were.
    Kalman<2, 1> kf = position_velocity();
    ASSERT_TRUE(kf.update({1.0}).ok());
    const Kalman<2, 1> before = kf;
    const auto nan_state = kf.update({kNaN});
    ASSERT_FALSE(nan_state.ok());
    EXPECT_EQ(nan_state.error(), KalmanRefusal::ResultNotFinite);
    EXPECT_TRUE(same_state(kf, before));
    EXPECT_EQ((*kf.last_innovation)[0], (*before.last_innovation)[0]);

    // A NaN above the diagonal of R never reaches the factorisation, but would make P NaN through
    // K R K^T.
    Matrix<2> r = identity<2>();
    r(0, 1) = kNaN;
    Kalman<2, 2> poisoned(identity<2>(), {1.0, 0.0, 0.0, 1.0}, Matrix<2>{}, r, {0.0, 0.0}, identity<2>());
    const Kalman<2, 2> clean = poisoned;
    const auto refused = poisoned.update({1.0, 1.0});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), KalmanRefusal::ResultNotFinite);
    EXPECT_TRUE(same_state(poisoned, clean));
    EXPECT_FALSE(poisoned.last_innovation);

    // A tiny H against a huge P and a tiny R: S is finite, the gain 1e110, and K y overflows.
    Matrix<1> tiny;
    tiny(0, 0) = 1e-30;
    Kalman<2, 1> huge(identity<2>(), {1e-200, 0.0}, Matrix<2>{}, tiny, {0.0, 0.0}, diagonal<2>(1e280));
    const Kalman<2, 1> start = huge;
    const auto overflow = huge.update({1e250});
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error(), KalmanRefusal::ResultNotFinite);
    EXPECT_TRUE(same_state(huge, start));
}

TEST(Kalman, InnovationCovarianceThatOverflowsIsRefused) {
    // The position observed in units 1e154 smaller, R = 1.7e308: S = 1e308 P00 + 1.7e308 is finite
    // while P00 = 0, and overflows once a predict has made P00 0.2. The infinite pivot would have
    // given a zero gain; the update is refused, and x, P and the last innovation stay as they were.
    Matrix<1> r;
    r(0, 0) = 1.7e308;
    Kalman<2, 1> kf(identity<2>(), {1e154, 0.0}, diagonal<2>(0.2), r, {1.0, 2.0}, Matrix<2>{});
    ASSERT_TRUE(kf.update({5e154}).ok());
    kf.predict();
    const Kalman<2, 1> before = kf;
    for (const double z : {5e154, -3e154}) {
        const auto y = kf.update({z});
        ASSERT_FALSE(y.ok());
        EXPECT_EQ(y.error(), KalmanRefusal::InnovationNotFinite);
        EXPECT_TRUE(same_state(kf, before));
        ASSERT_TRUE(kf.last_innovation);
        EXPECT_EQ((*kf.last_innovation)[0], (*before.last_innovation)[0]);
    }

    // At the largest power of two whose S stays finite the update is the unit one, bit for bit;
    // one binade up, H P H^T overflows.
    Matrix<1> unit;
    unit(0, 0) = 1.0;
    Matrix<1> top;
    top(0, 0) = std::ldexp(1.0, 1022);
    Kalman<2, 1> plain(identity<2>(), {1.0, 0.0}, diagonal<2>(0.01), unit, {1.0, -0.5}, identity<2>());
    Kalman<2, 1> scaled(identity<2>(), {std::ldexp(1.0, 511), 0.0}, diagonal<2>(0.01), top, {1.0, -0.5}, identity<2>());
    Kalman<2, 1> over(identity<2>(), {std::ldexp(1.0, 512), 0.0}, diagonal<2>(0.01), unit, {1.0, -0.5}, identity<2>());
    for (const double z : {0.5, 1.5, -2.0}) {
        plain.predict();
        scaled.predict();
        ASSERT_TRUE(plain.update({z}).ok());
        ASSERT_TRUE(scaled.update({std::ldexp(z, 511)}).ok());
        EXPECT_TRUE(same_state(plain, scaled));
    }
    over.predict();
    const auto y = over.update({1.0});
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error(), KalmanRefusal::InnovationNotFinite);
}

TEST(Kalman, EachObservationInItsOwnUnits) {
    // A sensor switched off by a variance of 1e30 beside one of variance 0.01: the second alone
    // corrects the state, by the gain 1 / 1.01.
    Matrix<2> r;
    r(0, 0) = 1e30;
    r(1, 1) = 0.01;
    Kalman<2, 2> kf(identity<2>(), {1.0, 0.0, 0.0, 1.0}, Matrix<2>{}, r, {0.0, 0.0}, identity<2>());
    ASSERT_TRUE(kf.update({0.0, 1.0}).ok());
    EXPECT_EQ(kf.x[0], 0.0);
    EXPECT_NEAR(kf.x[1], 1.0 / 1.01, 1e-15);

    // Observation i in units 2^-e_i: row i of H and z_i times 2^e_i, R_ij times 2^(e_i + e_j).
    // The state and covariance keep every bit through predicts and updates.
    Matrix<2> f = identity<2>();
    f(0, 1) = 0.1;
    Matrix<2> q = diagonal<2>(0.01);
    q(0, 1) = q(1, 0) = 0.002;
    Matrix<2> p0 = diagonal<2>(2.0);
    p0(0, 1) = p0(1, 0) = 0.5;
    r = identity<2>();
    r(0, 1) = r(1, 0) = 0.3;
    const std::array<double, 4> h = {1.0, 0.5, -0.25, 1.0};
    const int e[2] = {-190, 170};
    Matrix<2> rs;
    std::array<double, 4> hs{};
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 2; ++j) {
            hs[i * 2 + j] = std::ldexp(h[i * 2 + j], e[i]);
            rs(i, j) = std::ldexp(r(i, j), e[i] + e[j]);
        }
    }
    Kalman<2, 2> plain(f, h, q, r, {0.5, -1.0}, p0);
    Kalman<2, 2> scaled(f, hs, q, rs, {0.5, -1.0}, p0);
    for (int step = 0; step < 6; ++step) {
        plain.predict();
        scaled.predict();
        const double z0 = 0.3 * step - 1.0;
        const double z1 = 2.0 - 0.7 * step;
        ASSERT_TRUE(plain.update({z0, z1}).ok());
        ASSERT_TRUE(scaled.update({std::ldexp(z0, e[0]), std::ldexp(z1, e[1])}).ok());
        EXPECT_TRUE(same_state(plain, scaled)) << "step " << step;
    }

    // A singular innovation covariance, S = [[1, 1], [1, 1]], is refused and changes nothing.
    Kalman<2, 2> twice(identity<2>(), {1.0, 0.0, 1.0, 0.0}, Matrix<2>{}, Matrix<2>{}, {1.0, 2.0}, identity<2>());
    const Kalman<2, 2> before = twice;
    const auto y = twice.update({1.0, 1.0});
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error(), KalmanRefusal::NotPositiveDefinite);
    EXPECT_TRUE(same_state(twice, before));
}

}  // namespace
