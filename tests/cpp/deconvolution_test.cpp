#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "deconvolution.hpp"

using vantelis::InternalFailure;
using vantelis::OasisState;

TEST(OasisState, ParametersArePreconditions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    OasisState<1> state(0.5f, 1.0f);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { OasisState<1>(1.0f, 0.1f); }, "gamma must be in (0, 1), got 1"},
        {[&] { OasisState<1>(nan, -1.0f); }, "gamma must be in (0, 1), got NaN"},
        {[] { OasisState<1>(0.5f, -1.5f); }, "lambda must be positive, got -1.5"},
        {[&] { OasisState<1>(0.5f, -inf); }, "lambda must be positive, got -inf"},
        {[&] { state.set_lambda(0.0f); }, "lambda must be positive"},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << "no failure: " << text;
        } catch (const InternalFailure& failure) {
            EXPECT_EQ(failure.message, text);
        }
    }
    EXPECT_EQ(state.threshold(), 0.5f);
    EXPECT_EQ(vantelis::oasis_gamma_from_tau(30.0f, 1.0f), std::exp((-1.0f / 30.0f) / 1.0f));
}

TEST(OasisState, FullStackMergesItsTwoOldestPools) {
    auto state = std::make_unique<OasisState<4>>(0.5f, 0.1f);
    float f[4], b[4] = {}, calcium[4], spike[4];
    for (int t = 0; t < 257; ++t) {
        for (int c = 0; c < 4; ++c) f[c] = 10.0f * static_cast<float>(t + 1) + static_cast<float>(c);
        state->update(f, b, calcium, spike);
    }
    EXPECT_EQ(state->sample_count(), 257u);
    for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(state->pool_count(c), 256u);
        EXPECT_EQ(state->pool(c, 0).length, 2u);
        EXPECT_EQ(state->pool(c, 1).length, 1u);
        EXPECT_EQ(state->pool(c, 255).value, 2570.0f + static_cast<float>(c));
    }
    state->reset();
    EXPECT_EQ(state->sample_count(), 0u);
    EXPECT_EQ(state->pool_count(3), 0u);
    EXPECT_EQ(state->gamma(), 0.5f);
}
