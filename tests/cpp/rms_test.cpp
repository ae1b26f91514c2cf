#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "rms.hpp"

using namespace vantelis;

namespace {

// Feeds a stream of C-channel rows, checks every full window against its mean square summed
// afresh in float64, and counts the rebuilds of each channel's sum: a rebuild is the only step
// in which a finite channel's rounding bound goes down, or the step from which a spoilt channel
// is left alone moves on.
template <std::size_t C, std::size_t W>
struct Tracked {
    std::unique_ptr<WindowedRms<C, W>> core = std::make_unique<WindowedRms<C, W>>();
    std::vector<float> history;
    std::uint64_t rebuilds[C] = {};

    void feed(const float* x) {
        double mass[C];
        std::uint64_t finite_from[C];
        for (std::size_t c = 0; c < C; ++c) {
            mass[c] = core->rounded_mass[c];
            finite_from[c] = core->finite_from[c];
        }
        core->process(x);
        history.insert(history.end(), x, x + C);
        for (std::size_t c = 0; c < C; ++c)
            rebuilds[c] += core->rounded_mass[c] < mass[c] || core->finite_from[c] != finite_from[c];
    }

    // The exact mean square of channel c's window, or NaN where the window holds a non-finite value.
    double exact(std::size_t c) const {
        double sum = 0.0;
        for (std::size_t k = history.size() / C - W; k < history.size() / C; ++k) {
            const double v = history[k * C + c];
            sum = sum + v * v;
        }
        return sum / static_cast<double>(W);
    }

    void expect_exact() const {
        ASSERT_TRUE(core->ready());
        float power[C];
        core->power(power);
        for (std::size_t c = 0; c < C; ++c) {
            const double want = exact(c);
            ASSERT_TRUE(std::isfinite(want));
            ASSERT_LE(std::fabs(power[c] - want), want * (0x1p-24 + 0x1p-31)) << "channel " << c;
        }
    }
};

TEST(WindowedRms, AStationaryStreamIsNeverRebuilt) {
    // The bound grows by about the sum a sample; it reaches 2^20 sums after a million.
    Tracked<4, 64> t;
    std::mt19937_64 rng(1);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    for (int n = 0; n < 200000; ++n) {
        float x[4];
        for (float& v : x) v = noise(rng);
        t.feed(x);
    }
    t.expect_exact();
    for (std::uint64_t r : t.rebuilds) EXPECT_EQ(r, 0u);
}

TEST(WindowedRms, AnArtifactIsRebuiltAwayOnceInTheStepItLeaves) {
    Tracked<1, 16> t;
    std::mt19937_64 rng(2);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    for (int n = 0; n < 5000; ++n) {
        float x = n % 500 == 100 ? 1e5f : noise(rng);
        t.feed(&x);
        if (n >= 16) {
            t.expect_exact();
            // Rebuilt in the 16th step after each artifact (steps 116, 616, ...) and in no other.
            EXPECT_EQ(t.rebuilds[0], static_cast<std::uint64_t>((n + 500 - 116) / 500)) << "step " << n;
        }
    }
}

TEST(WindowedRms, ANaNStreamIsRebuiltAtMostOnceAWindow) {
    // A channel that gives NaN without end must not cost a rebuild a sample: each rebuild notes
    // when the newest NaN will have left. Channel 1 stays clean and is never rebuilt.
    Tracked<2, 32> t;
    for (int n = 0; n < 3200; ++n) {
        float x[2] = {std::numeric_limits<float>::quiet_NaN(), 1.0f + static_cast<float>(n % 7)};
        t.feed(x);
        float power[2];
        t.core->power(power);
        EXPECT_TRUE(std::isnan(power[0]));
    }
    EXPECT_LE(t.rebuilds[0], 3200u / 32u + 1u);
    EXPECT_EQ(t.rebuilds[1], 0u);
    // Once the NaNs stop, the channel is exact again as soon as the last has left.
    for (int n = 0; n < 32; ++n) {
        float x[2] = {0.5f, 2.0f};
        t.feed(x);
    }
    t.expect_exact();
}

TEST(WindowedRms, MagnitudesOverTheWholeRangeStayExactWithFewRebuilds) {
    // Every sample a magnitude from 1e-15 to 1e19, uniform in its logarithm: large squares leave
    // all the time, often dominating what remains.
    Tracked<8, 32> t;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> exponent(-15.0, 19.0);
    const int samples = 20000;
    for (int n = 0; n < samples; ++n) {
        float x[8];
        for (float& v : x) v = static_cast<float>((rng() & 1 ? 1.0 : -1.0) * std::pow(10.0, exponent(rng)));
        t.feed(x);
        if (n >= 32) t.expect_exact();
    }
    // A rebuild sums one window: on average far fewer than one a window keeps the work per
    // sample a constant.
    for (std::uint64_t r : t.rebuilds) EXPECT_LT(r, static_cast<std::uint64_t>(samples / 32 / 2));
}

TEST(WindowedRms, AfterResetTheCoreIsAFreshOne) {
    // Bit for bit, bound and spoilt state included, whatever it went through before.
    WindowedRms<4, 16> used, fresh;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float rows[3][4] = {{inf, 1e19f, nan, 1.0f}, {-inf, 3.0f, 1e-30f, nan}, {2.0f, 2.0f, 2.0f, 2.0f}};
    for (int n = 0; n < 40; ++n) used.process(rows[n % 3]);
    used.reset();
    for (int n = 0; n < 40; ++n) {
        const float x[4] = {static_cast<float>(n), 0.5f, -1.0f * n, 1e3f};
        used.process(x);
        fresh.process(x);
    }
    EXPECT_EQ(std::memcmp(&used, &fresh, sizeof used), 0);
}

TEST(WindowedRms, TheOnePassFormIsTheSameStep) {
    // Bit for bit, rebuilds and spoilt sums included, over magnitudes across the float32 range.
    auto split = std::make_unique<WindowedRms<64, 32>>();
    auto one_pass = std::make_unique<WindowedRms<64, 32>>();
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> exponent(-15.0, 19.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int n = 0; n < 3000; ++n) {
        float x[64];
        for (float& v : x) {
            const double u = unit(rng);
            v = u < 0.002   ? std::numeric_limits<float>::infinity()
                : u < 0.004 ? std::numeric_limits<float>::quiet_NaN()
                            : static_cast<float>(std::pow(10.0, exponent(rng)));
        }
        split->process(x);
        one_pass->process_in_one_pass(x);
    }
    EXPECT_EQ(std::memcmp(split.get(), one_pass.get(), sizeof *split), 0);
}

TEST(WindowedRms, AChannelIsTheSameWhicheverOthersAreRebuiltWithIt) {
    // Artifacts, infinities and NaNs strike 1, 7, 8 or all 64 channels in one step, so the sums
    // are rebuilt channel by channel or row by row; each channel must come out bit for bit as a
    // tracker of that channel alone.
    auto all = std::make_unique<WindowedRms<64, 16>>();
    std::vector<std::unique_ptr<WindowedRms<1, 16>>> alone;
    for (int c = 0; c < 64; ++c) alone.push_back(std::make_unique<WindowedRms<1, 16>>());
    std::mt19937_64 rng(5);
    std::normal_distribution<float> noise(0.0f, 10.0f);
    const float strikes[] = {1e5f, std::numeric_limits<float>::infinity(), 3e19f,
                             std::numeric_limits<float>::quiet_NaN()};
    for (int n = 0; n < 2000; ++n) {
        float x[64];
        for (float& v : x) v = noise(rng);
        if (n % 40 == 20) {
            const int struck[] = {1, 7, 8, 64};
            const int many = struck[(n / 40) % 4];
            for (int c = 0; c < many; ++c) x[(c * 5 + n) % 64] = strikes[(n / 160) % 4];
        }
        all->process(x);
        for (int c = 0; c < 64; ++c) {
            alone[c]->process(&x[c]);
            ASSERT_EQ(std::memcmp(&all->sum_sq[c], &alone[c]->sum_sq[0], sizeof(double)), 0) << n << " " << c;
            ASSERT_EQ(std::memcmp(&all->rounded_mass[c], &alone[c]->rounded_mass[0], sizeof(double)), 0);
            ASSERT_EQ(all->finite_from[c], alone[c]->finite_from[0]);
        }
    }
}

}  // namespace
