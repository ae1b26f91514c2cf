#include <gtest/gtest.h>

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
    const auto y = kf.update({5.0});
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error(), LinalgError::NotPositiveDefinite);
    EXPECT_TRUE(same_state(kf, before));
    EXPECT_FALSE(kf.last_innovation);
}

TEST(Kalman, NanPropagationWithoutTheBindingsChecks) {
    // A NaN observation is not a failure of the core: the state turns NaN, P is corrected as usual.
    Kalman<2, 1> kf = position_velocity();
    Kalman<2, 1> twin = position_velocity();
    ASSERT_TRUE(kf.update({kNaN}).ok());
    ASSERT_TRUE(twin.update({1.0}).ok());
    EXPECT_TRUE(std::isnan(kf.x[0]) && std::isnan(kf.x[1]));
    EXPECT_EQ(std::memcmp(kf.P.a, twin.P.a, sizeof kf.P.a), 0);

    // A NaN above the diagonal of R never reaches the factorisation, but poisons P through K R K^T,
    // after which every update fails.
    Matrix<2> r = identity<2>();
    r(0, 1) = kNaN;
    Kalman<2, 2> poisoned(identity<2>(), {1.0, 0.0, 0.0, 1.0}, Matrix<2>{}, r, {0.0, 0.0}, identity<2>());
    ASSERT_TRUE(poisoned.update({1.0, 1.0}).ok());
    EXPECT_TRUE(std::isnan(poisoned.P(0, 0)));
    EXPECT_FALSE(poisoned.update({1.0, 1.0}).ok());
}

}  // namespace
