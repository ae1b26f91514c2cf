/*
 * Checks that constructing a SampleClock refuses a sample rate that is zero, negative, NaN or
 * infinite, each with its message, and accepts 250.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "failure_text.hpp"
#include "sync.hpp"

using namespace vantelis;

namespace {

std::string failure_of(double rate) {
    // Returns the constructor's failure text, or "no failure" when it succeeds.
    return failure_text([&] { SampleClock clock(0.0, rate); });
}

TEST(SampleClock, RefusesRatesThatAreNotPositiveAndFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(failure_of(0.0), "sample_rate must be positive");
    EXPECT_EQ(failure_of(-inf), "sample_rate must be positive");
    // NaN is reported with the positivity message, as negative infinity is; only positive infinity
    // reaches the finiteness message.
    EXPECT_EQ(failure_of(std::numeric_limits<double>::quiet_NaN()), "sample_rate must be positive");
    EXPECT_EQ(failure_of(inf), "sample_rate must be finite");
    EXPECT_EQ(failure_of(250.0), "no failure");
}

}  // namespace
