/*
 * Tests StreamingPercentile, a per-channel estimator that keeps five marker heights and positions.
 * The first five samples are stored and sorted; after that, percentile(), min() and max() return
 * per-channel arrays, and before it they are empty. The tests cover target checks, a worked
 * median, marker moves on a tie, NaN ordering, channel independence and bit-identical results from
 * the paired and single-channel update paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "percentile.hpp"

using vantelis::InternalFailure;
using vantelis::StreamingPercentile;

namespace {

// Broadcasts each value to all C channels, one update per value.
template <std::size_t C>
void feed(StreamingPercentile<C>& sp, std::initializer_list<double> values) {
    for (double v : values) {
        double sample[C];
        std::fill(sample, sample + C, v);
        sp.update(sample);
    }
}

}  // namespace

// The target must lie strictly inside (0, 1); NaN is refused as well.
TEST(StreamingPercentile, CreationChecksTheTarget) {
    for (double bad : {0.0, 1.0, -0.5, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
        try {
            StreamingPercentile<1> sp(bad);
            FAIL() << bad;
        } catch (const InternalFailure& f) {
            EXPECT_EQ(f.message, "Percentile p must be in (0.0, 1.0)");
        }
    }
    StreamingPercentile<4> sp(0.08);
    EXPECT_EQ(sp.p, 0.08);
    // Increments at indices 1 and 3 are p/2 and (1 + p)/2: 0.04 and 0.54 for p = 0.08.
    EXPECT_EQ(sp.increments[1], 0.04);
    EXPECT_EQ(sp.increments[3], 0.54);
    EXPECT_FALSE(sp.percentile().has_value());
}

TEST(StreamingPercentile, WorkedMedianExample) {
    StreamingPercentile<1> sp(0.5);
    feed(sp, {5, 1, 4, 2});
    // Four samples are not enough: every accessor stays empty until the fifth.
    EXPECT_FALSE(sp.percentile() || sp.min() || sp.max());
    EXPECT_EQ(sp.count, 4u);
    feed(sp, {3});
    ASSERT_TRUE(sp.initialized());
    // The fifth sample completes the sorted start 1..5, whose middle marker gives the median 3.
    EXPECT_EQ((*sp.percentile())[0], 3.0);
    EXPECT_EQ((*sp.min())[0], 1.0);
    EXPECT_EQ((*sp.max())[0], 5.0);
    feed(sp, {6, 7, 8, 9, 10});
    // After the values 1..10, the markers sit at zero-based positions 0, 2, 4, 6 and 9, with
    // heights equal to the values there; the middle one, 5, is the estimate.
    const double heights[5] = {1, 3, 5, 7, 10};
    const std::uint64_t positions[5] = {0, 2, 4, 6, 9};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sp.heights[i][0], heights[i]) << i;
        EXPECT_EQ(sp.positions[i][0], positions[i]) << i;
    }
    EXPECT_EQ((*sp.percentile())[0], 5.0);
    EXPECT_EQ((*sp.max())[0], 10.0);

    // Reset clears the counts but keeps the target.
    sp.reset();
    EXPECT_EQ(sp.count, 0u);
    EXPECT_EQ(sp.init_count, 0u);
    EXPECT_EQ(sp.p, 0.5);
    EXPECT_FALSE(sp.percentile().has_value());
}

TEST(StreamingPercentile, AscendingRampGivesTheDocumentedEstimates) {
    StreamingPercentile<4> median(0.5), p90(0.9);
    // Both estimators see the ramp 1..100 on all four channels and land exactly on 50 and 90.
    for (int i = 1; i <= 100; ++i) {
        feed(median, {static_cast<double>(i)});
        feed(p90, {static_cast<double>(i)});
    }
    for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ((*median.percentile())[c], 50.0);
        EXPECT_EQ((*p90.percentile())[c], 90.0);
    }
}

TEST(StreamingPercentile, ValueEqualToMarkerOneFallsIntoCellOne) {
    StreamingPercentile<1> sp(0.5);
    feed(sp, {1, 2, 3, 4, 5, 2});  // 2 equals marker 1: markers 2..4 move, marker 1 stays
    // Positions are zero-based: marker 1 stays at 1 while marker 2 moves from 2 to 3.
    EXPECT_EQ(sp.positions[1][0], 1u);
    EXPECT_EQ(sp.positions[2][0], 3u);
    StreamingPercentile<1> below(0.5);
    feed(below, {1, 2, 3, 4, 5, 1.5});  // strictly below marker 1: marker 1 moves too
    EXPECT_EQ(below.positions[1][0], 2u);
}

TEST(StreamingPercentile, NaNInTheFirstFiveSortsLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    StreamingPercentile<1> sp(0.5);
    // When the first five are sorted, NaN goes after every number, so both NaNs become the top two
    // markers.
    feed(sp, {3, nan, 1, nan, 2});
    EXPECT_EQ(sp.heights[0][0], 1.0);
    EXPECT_EQ(sp.heights[1][0], 2.0);
    EXPECT_EQ(sp.heights[2][0], 3.0);
    EXPECT_TRUE(std::isnan(sp.heights[3][0]) && std::isnan(sp.heights[4][0]));
}

TEST(StreamingPercentile, ChannelsAreIndependentAndTrackTheQuantile) {
    // Channel c sees noise scaled by c + 1: exact extremes, estimates near the sample quantile.
    constexpr std::size_t C = 8;
    StreamingPercentile<C> sp(0.25);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> seen[C];
    for (int n = 0; n < 20000; ++n) {
        double sample[C];
        const double z = dist(rng);
        for (std::size_t c = 0; c < C; ++c) {
            // Each channel is an increasing affine map of the same draw, so the tolerance grows
            // with the scale c + 1.
            sample[c] = z * static_cast<double>(c + 1) + static_cast<double>(c);
            seen[c].push_back(sample[c]);
        }
        sp.update(sample);
    }
    for (std::size_t c = 0; c < C; ++c) {
        auto sorted = seen[c];
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ((*sp.min())[c], sorted.front());
        EXPECT_EQ((*sp.max())[c], sorted.back());
        // The sample quantile is the element at index n / 4 = 5000 of the sorted channel.
        const double q = sorted[sorted.size() / 4];
        EXPECT_NEAR((*sp.percentile())[c], q, 0.05 * static_cast<double>(c + 1));
        for (int i = 0; i < 4; ++i) EXPECT_LE(sp.heights[i][c], sp.heights[i + 1][c]);
    }
}

TEST(StreamingPercentile, ChannelPairsAndSingleChannelsGiveTheSameBits) {
    // Beyond 2^52 samples the positions no longer fit a double exactly and the update goes
    // channel by channel; a count set that high sends one estimator down that path from the
    // start, while the other takes channels two at a time. Ties, NaN and infinities included.
    constexpr std::size_t C = 16;
    StreamingPercentile<C> pairs(0.3), single(0.3);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist(0.0, 1.0);
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    single.count = std::uint64_t{1} << 53;
    for (int n = 0; n < 5000; ++n) {
        double sample[C];
        for (std::size_t c = 0; c < C; ++c) {
            const double z = dist(rng);
            // The channel kinds are rounded values giving ties, occasional NaN or infinities, a
            // scale growing with n, and plain noise.
            sample[c] = c % 4 == 0   ? std::floor(z * 2.0)
                        : c % 4 == 1 ? (z > 2.3 ? specials[n % 3] : z)
                        : c % 4 == 2 ? z * static_cast<double>(n)
                                     : z;
        }
        pairs.update(sample);
        single.update(sample);
    }
    // Heights, positions and desired positions must agree bitwise, not only the estimates.
    EXPECT_EQ(std::memcmp(pairs.heights, single.heights, sizeof pairs.heights), 0);
    EXPECT_EQ(std::memcmp(pairs.positions, single.positions, sizeof pairs.positions), 0);
    EXPECT_EQ(std::memcmp(pairs.desired, single.desired, sizeof pairs.desired), 0);
}
