#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "calibration.hpp"

using namespace vantelis;

// On finite float32 samples the per-channel accumulator takes OnlineStats's steps bit for bit; a
// non-finite value leaves its channel as it was and the others learn the sample.
TEST(FiniteOnlineStats, FiniteSamplesGiveOnlineStatsBitsAndBadValuesStayOut) {
    std::mt19937_64 rng(7);
    std::normal_distribution<float> dist(3.0f, 2.0f);
    FiniteOnlineStats<8> finite;
    OnlineStats<8> whole;
    OnlineStats<1> alone;
    for (int n = 0; n < 300; ++n) {
        float x[8];
        double wide[8];
        for (std::size_t c = 0; c < 8; ++c) wide[c] = x[c] = dist(rng);
        finite.update(x);
        whole.update(wide);
    }
    for (std::size_t c = 0; c < 8; ++c) {
        ASSERT_EQ(finite.count[c], 300.0);
        ASSERT_EQ(finite.mean[c], whole.mean[c]);
        ASSERT_EQ(finite.m2[c], whole.m2[c]);
        ASSERT_EQ(finite.std(c), whole.std(c));
    }
    EXPECT_EQ(finite.most(), 300u);
    EXPECT_EQ(finite.fewest(), 300u);

    // Channel 5 alone sees NaNs and infinities; the largest float32 is finite and learnt.
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf};
    FiniteOnlineStats<8> mixed;
    for (int n = 0; n < 30; ++n) {
        float x[8];
        for (float& v : x) v = dist(rng);
        if (n % 3 != 0) {
            x[5] = n == 29 ? std::numeric_limits<float>::max() : bad[n % 3];
        }
        double one[1] = {x[5]};
        if (std::isfinite(x[5])) alone.update(one);
        mixed.update(x);
    }
    EXPECT_EQ(mixed.count[5], 11.0);
    EXPECT_EQ(mixed.mean[5], alone.mean[0]);
    EXPECT_EQ(mixed.m2[5], alone.m2[0]);
    EXPECT_EQ(mixed.count[4], 30.0);
    EXPECT_EQ(mixed.most(), 30u);
    EXPECT_EQ(mixed.fewest(), 11u);
    EXPECT_TRUE(mixed.learnt(5, 11) && !mixed.learnt(5, 12));
    mixed.reset();
    EXPECT_EQ(mixed.most(), 0u);
    EXPECT_EQ(mixed.std(4), 0.0);
}
