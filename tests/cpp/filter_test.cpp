// The streaming filter cores against plain circular-buffer loops written with a modulo:
// the mirrored delay lines and the side-by-side FIR sums must not change a single bit.
#include "filter/ac_coupler.hpp"
#include "filter/fir.hpp"
#include "filter/lms.hpp"
#include "filter/median.hpp"
#include "filter/nlms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

using namespace vantelis;

namespace {

// Gaussian samples from a fixed seed, so every run sees the same input; each test passes its own
// seed so the signals differ between tests.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

// Compares raw bytes instead of using ==, so identical NaNs count as equal and -0.0 differs from
// +0.0; the size check comes first so memcmp reads only valid elements.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One output per input: the newest sample goes to slot index, and tap k multiplies the sample k
// steps old at (index + n - k) % n, where adding n first keeps the unsigned subtraction from
// wrapping (n = 3, index = 0, k = 1 gives slot 2). The terms are summed one at a time from k = 0
// upward, starting from an all-zero line.
std::vector<float> fir_reference(const std::vector<float>& taps, const std::vector<float>& x) {
    const std::size_t n = taps.size();
    std::vector<float> delay(n, 0.0f), out;
    std::size_t index = 0;
    for (float v : x) {
        delay[index] = v;
        float acc = 0.0f;
        for (std::size_t k = 0; k < n; ++k) acc = acc + taps[k] * delay[(index + n - k) % n];
        index = (index + 1) % n;
        out.push_back(acc);
    }
    return out;
}

struct AdaptiveReference {
    std::vector<float> output, error, weights;
};

// The output is formed with the weights from before this sample's update, the error is d minus
// that output, and then every weight moves by g times the same window, before index advances. NLMS
// scales by mu / (energy + epsilon), where energy is the sum of squares over the window including
// the new sample; LMS uses mu * e.
AdaptiveReference adaptive_reference(std::size_t n, float mu, float epsilon, bool normalised,
                                     const std::vector<float>& x, const std::vector<float>& d) {
    std::vector<float> w(n, 0.0f), delay(n, 0.0f);
    std::size_t index = 0;
    AdaptiveReference r;
    for (std::size_t t = 0; t < x.size(); ++t) {
        delay[index] = x[t];
        float y = 0.0f, energy = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            const float xk = delay[(index + n - k) % n];
            y = y + (normalised ? xk * w[k] : w[k] * xk);
            energy = energy + xk * xk;
        }
        const float e = d[t] - y;
        float g;
        if (normalised) {
            const float step = mu / (energy + epsilon);
            g = e * step;
        } else {
            g = mu * e;
        }
        for (std::size_t k = 0; k < n; ++k) w[k] = w[k] + g * delay[(index + n - k) % n];
        index = (index + 1) % n;
        r.output.push_back(y);
        r.error.push_back(e);
    }
    r.weights = w;
    return r;
}

// Block boundaries: blocks shorter and longer than one pass of the FIR sums, and longer than
// the room the FIR line keeps for new samples.
const std::vector<std::size_t> kCuts = {0, 1, 3, 18, 19, 600, 601, 1500, 1515, 2000};

// Feeds x through the core in the pieces between successive cuts (lengths 1, 2, 15, 1, 581, 1,
// 899, 15, 485). The cuts end at 2000, so it covers exactly a 2000-sample input.
template <typename Core>
std::vector<float> run_blocks(Core& core, const std::vector<float>& x) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i + 1 < kCuts.size(); ++i)
        core.process_block(x.data() + kCuts[i], out.data() + kCuts[i], kCuts[i + 1] - kCuts[i]);
    return out;
}

}  // namespace

// Every tap count through blocks of every length from 1 to 40 (the passes of 32, 4 and fewer
// outputs, and chunk boundaries), one sample at a time, after reset and in one call.
TEST(Fir, EveryPathGivesTheBitsOfTheCircularBuffer) {
    // The tap counts cover 1, primes, powers of two and values just past them; each count gets its
    // own taps from seed 200 + n. The same core is reused after each reset, so any state that
    // reset leaves behind would change the later results.
    const auto x = noise(2000, 1);
    for (std::size_t n : {1, 2, 3, 5, 8, 16, 17, 32, 64, 100, 300}) {
        const std::vector<float> taps = noise(n, 200 + n);
        const auto expected = fir_reference(taps, x);
        Fir core(taps.data(), n);
        EXPECT_TRUE(same_bits(run_blocks(core, x), expected)) << n << " taps";
        core.reset();
        std::vector<float> rising(x.size());
        // len counts 1, 2, ..., 40 and then wraps to 1, because 40 % 40 + 1 is 1. One cycle takes
        // 820 samples, so 2000 samples use two cycles (1640), then blocks 1 to 26 (351 more), and
        // a final block of 27 is clipped to the 9 samples left.
        for (std::size_t a = 0, len = 1; a < x.size(); a += len, len = len % 40 + 1) {
            const std::size_t m = std::min(len, x.size() - a);
            core.process_block(x.data() + a, rising.data() + a, m);
        }
        EXPECT_TRUE(same_bits(rising, expected)) << n << " taps, blocks of 1 to 40";
        core.reset();
        std::vector<float> again(x.size());
        core.process_block(x.data(), again.data(), x.size());
        EXPECT_TRUE(same_bits(again, expected)) << n << " taps after reset";
        core.reset();
        std::vector<float> single;
        for (float v : x) single.push_back(core.process(v));
        EXPECT_TRUE(same_bits(single, expected)) << n << " taps one at a time";
    }
}

// Passing the same pointer as input and output means the core must read each sample before its
// output overwrites it; a second core with the same taps gives the separate-buffer result for
// comparison.
TEST(Fir, InPlaceBlockMatchesSeparateOutput) {
    const auto x = noise(700, 2);
    const auto taps = noise(64, 3);
    Fir a(taps.data(), 64), b(taps.data(), 64);
    std::vector<float> out(x.size()), inplace = x;
    a.process_block(x.data(), out.data(), x.size());
    b.process_block(inplace.data(), inplace.data(), inplace.size());
    EXPECT_TRUE(same_bits(out, inplace));
    // The state left behind is the same too.
    EXPECT_EQ(a.process(0.5f), b.process(0.5f));
}

TEST(Fir, ImpossibleTapCountIsAnAllocationFailure) {
    const float tap = 1.0f;
    // With this count, the byte count for that many floats cannot be represented in size_t; all
    // three constructors are expected to report it as std::bad_alloc.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
    EXPECT_THROW(Fir(&tap, huge), std::bad_alloc);
    EXPECT_THROW(Lms(huge, 0.1f), std::bad_alloc);
    EXPECT_THROW(Nlms(huge, 0.1f, 0.01f), std::bad_alloc);
}

TEST(AdaptiveCores, MatchTheCircularBufferUpdateRuleBitForBit) {
    const auto x = noise(1500, 4);
    auto d = noise(1500, 5);
    // The desired signal is 0.8 times the input plus independent noise scaled by 0.1, giving the
    // adaptive filters a target that is correlated with their input.
    for (std::size_t t = 0; t < d.size(); ++t) d[t] = d[t] * 0.1f + 0.8f * x[t];
    const auto check = [&](auto& core, std::size_t n, bool normalised, float mu, float eps) {
        const auto ref = adaptive_reference(n, mu, eps, normalised, x, d);
        std::vector<float> y(x.size()), e(x.size());
        // x has only 1500 samples, so the loop stops at the cut equal to that length; the last
        // piece is 601 to 1500, and min clips any cut past the end.
        for (std::size_t i = 0; i + 1 < kCuts.size() && kCuts[i] < x.size(); ++i) {
            const std::size_t a = kCuts[i], b = std::min(kCuts[i + 1], x.size());
            core.process_block(x.data() + a, d.data() + a, y.data() + a, e.data() + a, b - a);
        }
        EXPECT_TRUE(same_bits(y, ref.output)) << n << (normalised ? " nlms" : " lms");
        EXPECT_TRUE(same_bits(e, ref.error)) << n << (normalised ? " nlms" : " lms");
    };
    { Lms c(8, 0.01f); check(c, 8, false, 0.01f, 0.0f); }
    { Lms c(64, 0.002f); check(c, 64, false, 0.002f, 0.0f); }
    { Lms c(10, 0.01f); check(c, 10, false, 0.01f, 0.0f); }
    { Nlms c(32, 0.5f, 0.01f); check(c, 32, true, 0.5f, 0.01f); }
    { Nlms c(7, 0.3f, 0.001f); check(c, 7, true, 0.3f, 0.001f); }
}

// At step t < 10, the impulse sits at tap t, whose weight is still zero, so the output is 0 and
// the error is d[t]. The update then sets weights[t] to 0.25 * d[t]. At t = 10 and 11 the impulse
// has left the 10-sample window, so no weight changes. Multiplying by 0.25 is exact, which lets
// EXPECT_EQ compare directly.
TEST(AdaptiveCores, ImpulseLeavesMuTimesDesiredInTheWeights) {
    std::vector<float> x(12, 0.0f), d = noise(12, 6);
    x[0] = 1.0f;
    Lms c(10, 0.25f);
    for (std::size_t t = 0; t < x.size(); ++t) {
        const auto r = c.process(x[t], d[t]);
        if (t < 10) {
            EXPECT_EQ(r.output, 0.0f);
            EXPECT_EQ(r.error, d[t]);
        }
    }
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(c.weights[k], 0.25f * d[k]);
}

TEST(AdaptiveCores, RefuseNonPositiveParameters) {
    // A NaN mu is rejected as well as zero and negative values, as are a zero tap count and a zero
    // NLMS epsilon.
    EXPECT_THROW(Lms(8, 0.0f), InternalFailure);
    EXPECT_THROW(Lms(8, std::nanf("")), InternalFailure);
    EXPECT_THROW(Lms(0, 0.1f), InternalFailure);
    EXPECT_THROW(Nlms(8, 0.1f, 0.0f), InternalFailure);
    EXPECT_THROW(Fir(nullptr, 0), InternalFailure);
    EXPECT_THROW(Nlms(3, -1.0f, 0.1f), InternalFailure);
}

TEST(Median, NetworksPickTheMiddleAndDecideNaNs) {
    // The zero-padded start of a window of 5 and of 7.
    Median<5> m5;
    std::vector<float> out5;
    for (float v : {1.f, 1.f, 100.f, 1.f, 1.f, 1.f, 1.f, 1.f}) out5.push_back(m5.process(v));
    // The window starts as zeros: [0,0,0,0,1] and [0,0,0,1,1] give 0, and [0,0,1,1,100] gives 1,
    // so the spike never reaches the output.
    EXPECT_EQ(out5, (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1}));
    Median<7> m7;
    std::vector<float> out7;
    for (float v : {5.f, 4.f, 3.f, 2.f, 1.f, 0.f, -1.f, -2.f}) out7.push_back(m7.process(v));
    // At the fourth sample the window is 0,0,0,5,4,3,2, which sorts to a median of 2; at the last
    // it is 4,3,2,1,0,-1,-2, giving 1.
    EXPECT_EQ(out7, (std::vector<float>{0, 0, 0, 2, 2, 2, 2, 1}));

    const float nan = std::nanf("");
    const auto last_of = [](auto core, std::initializer_list<float> xs) {
        float r = 0;
        for (float v : xs) r = core.process(v);
        return r;
    };
    // A NaN does not behave as one fixed sort position: with 3 taps, the values nan,1,2 give 2,
    // while 1,nan,2 gives 1. These lines pin down the network's exact outcomes for each position.
    EXPECT_EQ(last_of(Median<5>{}, {nan, 1, 2, 3, 4}), 2.0f);
    EXPECT_TRUE(std::isnan(last_of(Median<5>{}, {4, 3, nan, 1, 0.5f})));
    EXPECT_EQ(last_of(Median<3>{}, {nan, 1, 2}), 2.0f);
    EXPECT_EQ(last_of(Median<3>{}, {1, nan, 2}), 1.0f);
}

TEST(Median, MatchesASortedZeroPaddedWindow) {
    const auto x = noise(500, 7);
    const auto check = [&](auto core, std::size_t w) {
        for (std::size_t t = 0; t < x.size(); ++t) {
            std::vector<float> win;
            // For t < w - 1, the oldest entries are the zero padding; with w = 5 and t = 1,
            // entries 0 to 2 are 0 and entries 3 and 4 are x[0] and x[1]. The median is the middle
            // element of the sorted window.
            for (std::size_t j = 0; j < w; ++j) win.push_back(t + j >= w - 1 ? x[t + j - (w - 1)] : 0.0f);
            std::sort(win.begin(), win.end());
            ASSERT_EQ(core.process(x[t]), win[(w - 1) / 2]) << w << " at " << t;
        }
    };
    check(Median<3>{}, 3);
    check(Median<5>{}, 5);
    check(Median<7>{}, 7);
}

TEST(AcCoupler, ConstantDecaysByAlphaPerSample) {
    AcCoupler c = AcCoupler::design(1000.0f, 0.1f);
    EXPECT_NEAR(c.alpha, 0.999372f, 1e-6f);
    float expected = 2.0f;
    // The first output equals the input. After that, a constant input gives 2α, 2α², and so on,
    // and the loop recomputes each value with the same float operations so that equality holds bit
    // for bit.
    EXPECT_EQ(c.process(2.0f), 2.0f);
    for (int i = 0; i < 50; ++i) {
        expected = 0.0f + c.alpha * expected;
        EXPECT_EQ(c.process(2.0f), expected);
    }
    // The block path keeps the same bits and the same state.
    const auto x = noise(300, 8);
    // b is copied from a before either has processed anything, so both start from the same state.
    AcCoupler a = AcCoupler::design(250.0f, 0.5f), b = a;
    std::vector<float> one(x.size()), two(x.size());
    a.process_block(x.data(), one.data(), x.size());
    for (std::size_t t = 0; t < x.size(); ++t) two[t] = b.process(x[t]);
    EXPECT_TRUE(same_bits(one, two));
}

TEST(Median, BlocksAndSingleSamplesInterleaveWithTheSameBits) {
    auto x = noise(600, 9);
    x[10] = std::nanf("");
    x[300] = 80.0f;
    const auto check = [&](auto fresh) {
        auto single = fresh;
        std::vector<float> expected;
        for (float v : x) expected.push_back(single.process(v));
        auto mixed = fresh;
        std::vector<float> got(x.size());
        std::size_t t = 0;
        // The pieces add up to 114 samples, mixing a zero-length block, single samples and short
        // and long blocks; the NaN at 10 falls inside the 100-sample block. The rest, including
        // the spike at 300, goes in the final block.
        for (std::size_t piece : {0, 1, 2, 1, 5, 1, 100, 3, 1}) {
            if (piece == 1) {
                got[t] = mixed.process(x[t]);
            } else {
                mixed.process_block(x.data() + t, got.data() + t, piece);
            }
            t += piece;
        }
        mixed.process_block(x.data() + t, got.data() + t, x.size() - t);
        EXPECT_TRUE(same_bits(got, expected));
        // count is the only state field compared directly; the earlier outputs show that the
        // windows already agree.
        EXPECT_EQ(mixed.count, single.count);
    };
    check(Median<3>{});
    check(Median<5>{});
    check(Median<7>{});
}
