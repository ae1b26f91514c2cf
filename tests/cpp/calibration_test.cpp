#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "calibration.hpp"

using namespace vantelis;

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The values 1..4 of four channels after the mask, -1 standing for a channel still calibrating.
std::array<float, 4> masked(const ChannelCalibration& calibration, const FiniteOnlineStats<4>& stats) {
    std::array<float, 4> values = {1.0f, 2.0f, 3.0f, 4.0f};
    calibration.mask_calibrating(stats, values.data(), -1.0f);
    return values;
}

void learn(ChannelCalibration& calibration, FiniteOnlineStats<4>& stats, std::array<float, 4> row) {
    stats.update(row.data());
    calibration.note(stats);
}

}  // namespace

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

// Each channel is masked until it has learnt min_samples finite values of its own, whatever the
// other channels have learnt, and the mask returns with reset.
TEST(ChannelCalibration, MasksEachChannelUntilItHasLearntItsOwnValues) {
    FiniteOnlineStats<4> stats;
    ChannelCalibration calibration(3);
    EXPECT_TRUE(calibration.is_calibrating(stats));
    EXPECT_EQ(masked(calibration, stats), (std::array<float, 4>{-1, -1, -1, -1}));

    learn(calibration, stats, {1, 1, kNan, 1});
    learn(calibration, stats, {1, kNan, kNan, 1});
    learn(calibration, stats, {1, 1, kInf, 1});  // counts 3, 2, 0, 3
    EXPECT_FALSE(calibration.is_calibrating(stats));
    EXPECT_EQ(masked(calibration, stats), (std::array<float, 4>{1, -1, -1, 4}));
    // The same mask for every type of verdict.
    bool flags[4] = {true, true, true, true};
    calibration.mask_calibrating(stats, flags, false);
    EXPECT_TRUE(flags[0] && !flags[1] && !flags[2] && flags[3]);
    double z[4] = {0.5, 0.5, 0.5, 0.5};
    calibration.mask_calibrating(stats, z, std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(z[0] == 0.5 && std::isnan(z[1]) && std::isnan(z[2]) && z[3] == 0.5);

    learn(calibration, stats, {kNan, 1, 1, kNan});  // channel 1 has its 3rd value, channel 2 its 1st
    EXPECT_EQ(masked(calibration, stats), (std::array<float, 4>{1, 2, -1, 4}));
    learn(calibration, stats, {kNan, kNan, 1, kNan});
    learn(calibration, stats, {kNan, kNan, 1, kNan});
    EXPECT_EQ(masked(calibration, stats), (std::array<float, 4>{1, 2, 3, 4}));

    stats.reset();
    calibration.reset();
    EXPECT_TRUE(calibration.is_calibrating(stats));
    EXPECT_EQ(masked(calibration, stats), (std::array<float, 4>{-1, -1, -1, -1}));

    // With no calibration period nothing is masked, not even a channel that has learnt nothing.
    ChannelCalibration none(0);
    EXPECT_FALSE(none.is_calibrating(stats));
    EXPECT_EQ(masked(none, stats), (std::array<float, 4>{1, 2, 3, 4}));
}
