/*
 * Checks OnlineStats, a per-channel running mean and squared-deviation sum, bit for bit against
 * the Welford rule written out in the test, for 1 to 64 channels. It also checks that two batch
 * updates match single-row updates, that reset clears the state, and that a NaN or infinity spoils
 * only its own channel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "stats.hpp"

using namespace vantelis;

namespace {

// The Welford rule written out per channel, as the multi-channel detectors rely on it.
template <std::size_t C>
void check_channels(std::uint64_t seed) {
    SCOPED_TRACE(C);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> dist(-2.0, 3.0);
    OnlineStats<C> stats;
    EXPECT_EQ(stats.std(), (std::array<double, C>{}));
    double mean[C] = {}, m2[C] = {};
    std::vector<double> rows;
    // 257 rows are fed, so the batch check below can split them into 100 and 157.
    for (std::uint64_t n = 1; n <= 257; ++n) {
        double x[C];
        for (double& v : x) v = dist(rng);
        rows.insert(rows.end(), x, x + C);
        stats.update(x);
        for (std::size_t c = 0; c < C; ++c) {
            const double delta = x[c] - mean[c];
            mean[c] = mean[c] + delta / static_cast<double>(n);
            m2[c] = m2[c] + delta * (x[c] - mean[c]);
        }
        if (n == 1) {
            // One sample: the mean is the sample, every deviation still 0.0.
            for (std::size_t c = 0; c < C; ++c) ASSERT_EQ(stats.mean[c], x[c]);
            EXPECT_EQ(stats.std(), (std::array<double, C>{}));
        }
    }
    ASSERT_EQ(stats.count, 257u);
    const std::array<double, C> sd = stats.std();
    double filled[C];
    stats.std(filled);
    for (std::size_t c = 0; c < C; ++c) {
        ASSERT_EQ(stats.mean[c], mean[c]);
        ASSERT_EQ(stats.m2[c], m2[c]);
        // The deviation divides by n - 1 = 256, the sample form.
        ASSERT_EQ(sd[c], std::sqrt(m2[c] / 256.0));
        ASSERT_EQ(filled[c], sd[c]);
        ASSERT_EQ(stats.std(c), sd[c]);
    }
    // The same rows in two batches give the same bits.
    OnlineStats<C> batched;
    batched.update_batch(rows.data(), 100);
    // The second batch starts at row 100, hence the offset of 100 * C values.
    batched.update_batch(rows.data() + 100 * C, 157);
    ASSERT_EQ(batched.count, 257u);
    for (std::size_t c = 0; c < C; ++c) {
        ASSERT_EQ(batched.mean[c], mean[c]);
        ASSERT_EQ(batched.m2[c], m2[c]);
    }
    stats.reset();
    EXPECT_EQ(stats.count, 0u);
    EXPECT_EQ(stats.mean[C - 1], 0.0);
    EXPECT_EQ(stats.m2[0], 0.0);
}

}  // namespace

TEST(OnlineStats, FollowsTheWelfordArithmeticForEveryChannelCount) {
    check_channels<1>(1);
    check_channels<4>(4);
    check_channels<8>(8);
    check_channels<16>(16);
    check_channels<32>(32);
    check_channels<64>(64);
}

// Channel 0 sees 1 then 3: mean 2, squared deviations 1 + 1 over n - 1 = 1, deviation sqrt(2);
// channel 3 repeats 4, deviation 0.
TEST(OnlineStats, NonFiniteValuesStayInTheirChannel) {
    OnlineStats<4> stats;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    stats.update({1.0, nan, std::numeric_limits<double>::infinity(), 4.0});
    EXPECT_EQ(stats.std(), (std::array<double, 4>{}));  // one sample: no deviation yet
    stats.update({3.0, 0.0, 0.0, 4.0});
    const auto sd = stats.std();
    EXPECT_EQ(sd[0], std::sqrt(2.0));
    // A NaN sample leaves mean and deviation NaN; an infinity followed by a finite value also ends
    // in a NaN deviation.
    EXPECT_TRUE(std::isnan(sd[1]) && std::isnan(stats.mean[1]));
    EXPECT_TRUE(std::isnan(sd[2]));
    EXPECT_EQ(sd[3], 0.0);
}
