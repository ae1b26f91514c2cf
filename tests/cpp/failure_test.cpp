/*
 * Checks that fail throws InternalFailure carrying its message and the source location of the
 * call, here a line of this file.
 */
#include <gtest/gtest.h>

#include "failure.hpp"

TEST(Failure, CarriesTextAndSourceLocation) {
    try {
        vantelis::fail("hop_size must be positive");
        FAIL() << "fail() returned";
    } catch (const vantelis::InternalFailure& failure) {
        EXPECT_EQ(failure.message, "hop_size must be positive");
        EXPECT_NE(std::string(failure.where.file_name()).find("failure_test.cpp"), std::string::npos);
        EXPECT_GT(failure.where.line(), 0u);
    }
}
