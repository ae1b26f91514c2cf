#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "deconvolution.hpp"
#include "failure_text.hpp"

using vantelis::OasisPool;
using vantelis::OasisState;

TEST(OasisState, ParametersArePreconditions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    OasisState<1> state(0.5f, 1.0f);
    EXPECT_EQ(failure_text([] { OasisState<1>(1.0f, 0.1f); }), "gamma must be in (0, 1), got 1");
    EXPECT_EQ(failure_text([&] { OasisState<1>(nan, -1.0f); }), "gamma must be in (0, 1), got NaN");
    EXPECT_EQ(failure_text([] { OasisState<1>(0.5f, -1.5f); }), "lambda must be positive, got -1.5");
    EXPECT_EQ(failure_text([&] { OasisState<1>(0.5f, -inf); }), "lambda must be positive, got -inf");
    EXPECT_EQ(failure_text([&] { state.set_lambda(0.0f); }), "lambda must be positive");
    EXPECT_EQ(state.threshold(), 0.5f);
    EXPECT_EQ(vantelis::oasis_gamma_from_tau(30.0f, 1.0f), std::exp((-1.0f / 30.0f) / 1.0f));
}

TEST(OasisState, WorkedExampleEndsInOnePool) {
    // gamma 0.5, margin 0.5: 1 merges into 2; the next 1 stays; 0.25 merges into it and the
    // merged pool, at 0.9, into the first one.
    OasisState<1> state(0.5f, 1.0f);
    float b = 0.0f, calcium, spike;
    for (float f : {2.0f, 1.0f, 1.0f, 0.25f}) state.update(&f, &b, &calcium, &spike);
    ASSERT_EQ(state.pool_count(0), 1u);
    const OasisPool& p = state.pool(0, 0);
    EXPECT_NEAR(p.value, 178.0 / 85.0, 1e-15);
    EXPECT_EQ(p.weight, 1.328125);  // 1 + 0.25 + 0.0625 * (1 + 0.25)
    EXPECT_EQ(p.tail, 0.125);
    EXPECT_EQ(p.length, 4u);
    EXPECT_EQ(calcium, static_cast<float>(89.0 / 340.0));
}

// The pass as described: every adjacent pair tested on every update, pools in a plain array.
struct EveryPairPass {
    double gamma;
    double threshold;
    std::vector<OasisPool> pools;
    int lower_merges = 0;  // merges with a pool above them: the pairs a pass that skips could miss

    void merge(std::size_t k) {
        const OasisPool a = pools[k - 1], b = pools[k];
        const double h = gamma * a.tail;
        const double weight = a.weight + h * h * b.weight;
        pools[k - 1] = {(a.value * a.weight + h * b.value * b.weight) / weight, h * b.tail, weight, a.length + b.length};
        pools.erase(pools.begin() + static_cast<std::ptrdiff_t>(k));
    }

    void update(float fluorescence, float baseline) {
        const float d = fluorescence - baseline;
        if (pools.size() == 256) merge(1);
        pools.push_back({std::isfinite(d) && d > 0.0f ? d : 0.0, 1.0, 1.0, 1});
        for (std::size_t i = pools.size() - 1; i >= 1; --i)
            if (pools[i].value < gamma * pools[i - 1].tail * pools[i - 1].value + threshold) {
                lower_merges += i + 1 < pools.size();
                merge(i);
            }
    }
};

// The core skips the pairs that passed and have not changed since; its stacks must be those of
// testing every pair, through stacks that fill and wrap, lower merges after a larger margin, and
// samples that are NaN, infinite or near the float maximum.
TEST(OasisState, StacksAreThoseOfTestingEveryPair) {
    constexpr float kGamma = 0.9f;
    auto state = std::make_unique<OasisState<4>>(kGamma, 0.05f);
    std::vector<EveryPairPass> reference(4, EveryPairPass{kGamma, state->threshold(), {}});
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    float f[4], b[4] = {}, calcium[4], spike[4];
    for (int t = 0; t < 1500; ++t) {
        const float u = noise(rng);
        f[0] = noise(rng) + (u < 0.05f ? 5.0f : 0.0f);                       // noise and spikes
        f[1] = t < 700 ? 3.0f * static_cast<float>(t) : 50.0f * noise(rng);  // fills, wraps, drains
        f[2] = t % 300 < 60    ? 200.0f + 0.1f * static_cast<float>(t % 300)  // stairs, then a rise
               : t % 300 == 60 ? 2000.0f                                   // above the larger margin
                               : 2.0f * u;
        f[3] = t % 97 == 5    ? std::numeric_limits<float>::quiet_NaN()
               : t % 89 == 3  ? std::numeric_limits<float>::infinity()
               : t % 401 == 9 ? 3.4e38f
                              : 10.0f * u;
        if (t % 300 == 60 || t % 300 == 61) {
            // A larger margin that the stairs below fail, then the usual one again.
            const float lambda = t % 300 == 60 ? 5000.0f : 0.05f;
            state->set_lambda(lambda);
            for (EveryPairPass& r : reference) r.threshold = state->threshold();
        }
        state->update(f, b, calcium, spike);
        for (std::size_t c = 0; c < 4; ++c) {
            EveryPairPass& r = reference[c];
            r.update(f[c], b[c]);
            ASSERT_EQ(state->pool_count(c), r.pools.size()) << "sample " << t << ", channel " << c;
            for (std::size_t i = 0; i < r.pools.size(); ++i) {
                const OasisPool& p = state->pool(c, i);
                ASSERT_TRUE(p.value == r.pools[i].value && p.tail == r.pools[i].tail &&
                            p.weight == r.pools[i].weight && p.length == r.pools[i].length)
                    << "sample " << t << ", channel " << c << ", pool " << i;
            }
            const OasisPool& newest = r.pools.back();
            ASSERT_EQ(calcium[c], static_cast<float>(newest.value * newest.tail));
            ASSERT_TRUE(std::isfinite(spike[c]));
        }
    }
    EXPECT_GT(reference[2].lower_merges, 100);
}

TEST(OasisState, FullStackMergesItsTwoOldestPools) {
    auto state = std::make_unique<OasisState<4>>(0.5f, 0.1f);
    float f[4], b[4] = {}, calcium[4], spike[4];
    // A rise at every sample never merges; from the 257th sample on the two oldest pools are
    // merged first, 344 times in 600 samples, so the stack goes round its storage.
    for (int t = 0; t < 600; ++t) {
        for (int c = 0; c < 4; ++c) f[c] = 10.0f * static_cast<float>(t + 1) + static_cast<float>(c);
        state->update(f, b, calcium, spike);
    }
    EXPECT_EQ(state->sample_count(), 600u);
    for (std::size_t c = 0; c < 4; ++c) {
        ASSERT_EQ(state->pool_count(c), 256u);
        EXPECT_EQ(state->pool(c, 0).length, 345u);
        for (std::size_t i = 1; i < 256; ++i) {
            EXPECT_EQ(state->pool(c, i).length, 1u);
            EXPECT_EQ(state->pool(c, i).value, 10.0 * static_cast<double>(345 + i) + static_cast<double>(c));
        }
        EXPECT_EQ(calcium[c], 6000.0f + static_cast<float>(c));
    }
    state->reset();
    EXPECT_EQ(state->sample_count(), 0u);
    EXPECT_EQ(state->pool_count(3), 0u);
    EXPECT_EQ(state->gamma(), 0.5f);
}
