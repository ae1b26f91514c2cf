/*
 * Checks detector and envelope classes at their edges. It covers which sign changes
 * ZeroCrossingDetector reports under each direction setting, which channel counts the fixed and
 * dynamic detector constructors refuse, and how EnvelopeFollower treats its sample rate and
 * non-positive time constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "artifact.hpp"
#include "detector.hpp"
#include "envelope.hpp"
#include "failure.hpp"

using namespace vantelis;

namespace {

// Rows at which each direction setting reports a crossing on one channel.
template <std::size_t N>
std::vector<int> crossing_rows(CrossingDirection direction, const std::vector<float>& column) {
    // Threshold 0.1 over N channels, of which only channel 0 receives data.
    ZeroCrossingDetector<N> det(0.1f, N, direction);
    std::vector<int> rows;
    for (std::size_t i = 0; i < column.size(); ++i) {
        // The array has at least one element so that N = 0 still compiles. Every channel but the
        // first is zero.
        float x[N > 0 ? N : 1] = {column[i]};
        det.process_sample(x, [&](std::size_t c, bool crossed) {
            if (c == 0 && crossed) rows.push_back(static_cast<int>(i));
        });
    }
    return rows;
}

TEST(ZeroCrossingDetector, DirectionRestrictsTheSignChange) {
    // Under every setting, the step from -1 through 0.05 (inside the 0.1 threshold) to 1 is not
    // reported at row 3. Only the direct swings at rows 1, 4 and 5 count, split by direction.
    const std::vector<float> column = {1.0f, -1.0f, 0.05f, 1.0f, -1.0f, 1.0f};
    EXPECT_EQ(crossing_rows<1>(CrossingDirection::Both, column), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(crossing_rows<1>(CrossingDirection::Rising, column), (std::vector<int>{5}));
    EXPECT_EQ(crossing_rows<1>(CrossingDirection::Falling, column), (std::vector<int>{1, 4}));
}

TEST(ChannelValues, ChannelCountsOutsideTheCoreAreRefused) {
    // A four-channel fixed detector refuses a count of 3, and a dynamic one refuses zero channels.
    // The largest size_t fails when storage is allocated, raising bad_alloc rather than
    // InternalFailure.
    EXPECT_THROW(ThresholdDetector<4>(1.0f, 2, 3), InternalFailure);
    EXPECT_THROW(ArtifactDetectorDynamic(1.0f, 1.0f, 0), InternalFailure);
    EXPECT_THROW(ZeroCrossingDetectorDynamic(0.0f, std::numeric_limits<std::size_t>::max()), std::bad_alloc);
    ThresholdDetectorDynamic det(1.0f, 2, 5);
    EXPECT_EQ(det.channels(), 5u);
}

TEST(EnvelopeFollower, SampleRateMustBePositiveAndFinite) {
    EXPECT_THROW(EnvelopeFollower<1>(0.0f, 0.01f, 0.1f, Rectification::Absolute), InternalFailure);
    EXPECT_THROW(EnvelopeFollower<1>(NAN, 0.01f, 0.1f, Rectification::Absolute), InternalFailure);
    EXPECT_THROW(EnvelopeFollower<1>(INFINITY, 0.01f, 0.1f, Rectification::Absolute), InternalFailure);
    // Zero and negative time constants are accepted and give coefficients of exactly 1.
    const EnvelopeFollower<1> env(250.0f, 0.0f, -1.0f, Rectification::Squared);
    EXPECT_EQ(env.attack_coef, 1.0f);
    EXPECT_EQ(env.release_coef, 1.0f);
}

}  // namespace
