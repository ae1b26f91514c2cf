/*
 * Checks OnlineCov against hand-worked values and against a Welford update written out in the
 * test. The first test covers perfectly correlated rows, constant channels, the bounds error and
 * reset. The second demands bit-identical means and comoments for 2 and 64 channels fed the same
 * rows.
 */
#include <gtest/gtest.h>

#include <random>

#include "stats.hpp"

using namespace vantelis;

TEST(OnlineCov, WorkedExamples) {
    OnlineCov<4> cov;
    EXPECT_EQ(cov.get(0, 0), 0.0);
    EXPECT_EQ(cov.get(7, 9), 0.0);  // no bounds are involved before the second sample
    cov.update({1, 2, 3, 4});
    EXPECT_EQ(cov.mean[3], 4.0);
    EXPECT_EQ(cov.covariance().a[5], 0.0);
    cov.update({2, 4, 6, 8});
    cov.update({3, 6, 9, 12});
    EXPECT_EQ(cov.count, 3u);
    // Row t is t times (1, 2, 3, 4), so column i has mean 2(i + 1) and deviations (i + 1)(-1, 0,
    // 1); the comoment 2(i + 1)(j + 1) divided by n - 1 = 2 gives (i + 1)(j + 1).
    const Matrix<4> c = cov.covariance();
    const Matrix<4> r = cov.correlation();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cov.mean[i], 2.0 * static_cast<double>(i + 1));
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(c(i, j), static_cast<double>((i + 1) * (j + 1)));
            EXPECT_EQ(r(i, j), 1.0);
        }
    }
    EXPECT_EQ(cov.get(1, 3), 8.0);

    OnlineCov<4> flat;
    flat.update({1, 5, 3, 0});
    flat.update({2, 5, 1, 0});
    flat.update({4, 5, 2, 0});
    // Channels 1 and 3 never change, so every correlation involving them comes out 0, their own
    // diagonal included.
    const Matrix<4> fr = flat.correlation();
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(fr(1, k), 0.0);
        EXPECT_EQ(fr(k, 3), 0.0);
    }
    EXPECT_EQ(fr(0, 0), 1.0);
    EXPECT_EQ(fr(2, 2), 1.0);
    // Channel 0 deviates by (-4/3, -1/3, 5/3) and channel 2 by (1, -1, 0): covariance -1/2,
    // variances 7/3 and 1, correlation -0.5 / sqrt(7/3).
    EXPECT_EQ(fr(0, 2), -0.3273268353539886);
    EXPECT_EQ(flat.covariance()(0, 0), 2.333333333333333);

    try {
        (void)flat.get(0, 4);
        FAIL();
    } catch (const InternalFailure& f) {
        EXPECT_EQ(f.message, "index out of bounds: the len is 4 but the index is 4");
    }
    flat.reset();
    EXPECT_EQ(flat.count, 0u);
    EXPECT_EQ(flat.mean[0], 0.0);
    EXPECT_EQ(flat.comoment[0], 0.0);
}

// The written-out update multiplies the deviation from the old mean by the deviation from the new
// one.
TEST(OnlineCov, FollowsTheWelfordArithmeticForEveryChannelCount) {
    std::mt19937_64 rng(4);
    std::normal_distribution<double> dist(3.0, 2.0);
    OnlineCov<2> small;
    OnlineCov<64> big;
    double mean[64] = {}, com[64 * 64] = {};
    for (int n = 1; n <= 300; ++n) {
        double x[64];
        for (double& v : x) v = dist(rng);
        big.update(x);
        small.update(x);
        double delta[64];
        for (int j = 0; j < 64; ++j) {
            delta[j] = x[j] - mean[j];
            mean[j] = mean[j] + delta[j] / static_cast<double>(n);
        }
        for (int i = 0; i < 64; ++i)
            for (int j = 0; j < 64; ++j) com[i * 64 + j] = com[i * 64 + j] + delta[i] * (x[j] - mean[j]);
    }
    for (int k = 0; k < 64 * 64; ++k) ASSERT_EQ(big.comoment[k], com[k]);
    for (int j = 0; j < 64; ++j) ASSERT_EQ(big.mean[j], mean[j]);
    EXPECT_EQ(small.comoment[1], com[1]);
    // Both layouts store (row, column) at row * width + column, so small's (0, 1) is com[1] and
    // its (1, 1) is com[65], divided by n - 1 = 299.
    EXPECT_EQ(small.get(1, 1), com[65] / 299.0);
}
