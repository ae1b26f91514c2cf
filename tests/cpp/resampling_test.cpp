/*
 * Checks the decimation and interpolation cores against stepwise runs, hand-written expected rows
 * and an independent float32 ramp. A DecimationPhase keeps a row when its counter is 0, then moves
 * the counter on modulo the factor. kept_among must predict that count without stepping. The
 * fixed-size and dynamic variants of each core must give identical rows. An Interpolator remembers
 * the last input row between calls so that each call can ramp from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "resampling.hpp"

using vantelis::DecimationPhase;
using vantelis::Decimator;
using vantelis::DecimatorDynamic;
using vantelis::InterpolatorDynamic;
using vantelis::InterpolationMethod;
using vantelis::Interpolator;

// Example: factor 3 from counter 1 over 5 rows steps through 1, 2, 0, 1, 2. It keeps only the row
// at 0 and ends at (1 + 5) % 3 = 0. Zero rows must predict 0 and leave the counter where it
// started.
TEST(Decimation, KeptCountMatchesStepwiseCycle) {
    // kept_among must agree with running advance() row by row, from every phase.
    for (std::uint64_t factor : {1u, 2u, 3u, 4u, 7u, 10u}) {
        for (std::uint64_t start = 0; start < factor; ++start) {
            for (std::uint64_t rows = 0; rows < 25; ++rows) {
                DecimationPhase phase(factor);
                phase.counter = start;
                const std::uint64_t predicted = phase.kept_among(rows);
                std::uint64_t kept = 0;
                for (std::uint64_t r = 0; r < rows; ++r) kept += phase.advance() ? 1 : 0;
                ASSERT_EQ(predicted, kept) << factor << " " << start << " " << rows;
                ASSERT_EQ(phase.counter, (start + rows) % factor);
            }
        }
    }
}

// With the largest factor, only the row at counter 0 is kept, and the counter must come back to 0
// without overflowing.
TEST(Decimation, HugeFactorNeverWraps) {
    DecimationPhase phase(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(phase.advance());
    EXPECT_FALSE(phase.advance());
    // From max - 1 the next value would equal the factor, so the advance must return the counter
    // to 0 and not keep the row.
    phase.counter = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_FALSE(phase.advance());
    EXPECT_EQ(phase.counter, 0u);
    EXPECT_EQ(phase.kept_among(5), 1u);
}

// Factor 3 keeps rows 0, 3, 6 and 9. Kept outputs must equal the input bit for bit, 1e30 included,
// and rows that are not kept are not checked.
TEST(Decimation, FixedAndDynamicKeepTheSameRows) {
    Decimator<4> fixed(3);
    DecimatorDynamic dynamic(3, 4);
    for (int r = 0; r < 10; ++r) {
        float row[4] = {float(r), float(r) + 0.5f, -float(r), 1e30f};
        float a[4] = {};
        float b[4] = {};
        const bool kept_a = fixed.process_sample(row, a);
        const bool kept_b = dynamic.process_sample(row, b);
        ASSERT_EQ(kept_a, r % 3 == 0);
        ASSERT_EQ(kept_a, kept_b);
        if (kept_a) {
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(a[c], row[c]);
                EXPECT_EQ(b[c], row[c]);
            }
        }
    }
    // Ten rows left the counter at 1, so this shows reset bringing it back to 0.
    fixed.reset();
    EXPECT_EQ(fixed.counter(), 0u);
}

// Both constructors refuse a zero factor with InternalFailure instead of building a core.
TEST(Decimation, ZeroFactorIsAnInternalFailure) {
    EXPECT_THROW(Decimator<1>(0), vantelis::InternalFailure);
    EXPECT_THROW(DecimatorDynamic(2, 0), vantelis::InternalFailure);
}

// A float32 transcription of the linear ramp, written independently of the core.
static std::vector<float> linear_reference(const std::vector<float>& column, std::uint64_t factor) {
    // The first input has nothing to ramp from, so it is repeated factor times. After that each
    // block starts exactly at the previous input (t = 0) and moves toward the current one, so the
    // ramp trails the input by one sample. Factor 4 with inputs 0, 4, 8 gives 0,0,0,0, 0,1,2,3,
    // 4,5,6,7, the Linear case below.
    std::vector<float> out;
    float prev = 0.0f;
    bool has = false;
    for (float x : column) {
        for (std::uint64_t k = 0; k < factor; ++k) {
            if (!has) {
                out.push_back(x);
            } else {
                // t is divided afresh for each k rather than accumulated, so each output rounds
                // like a direct evaluation.
                const float t = float(k) / float(factor);
                out.push_back(prev + (x - prev) * t);
            }
        }
        prev = x;
        has = true;
    }
    return out;
}

TEST(Interpolation, ThreeMethodsOnOneColumn) {
    struct Case {
        InterpolationMethod method;
        std::vector<float> expected;
    };
    // Filling out with -1 first makes any slot left unwritten fail the comparison. ZeroOrder
    // repeats each input; ZeroInsert writes the input followed by factor - 1 zeros.
    const Case cases[] = {
        {InterpolationMethod::Linear, {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}},
        {InterpolationMethod::ZeroOrder, {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8}},
        {InterpolationMethod::ZeroInsert, {0, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0}},
    };
    for (const Case& tc : cases) {
        Interpolator<1> core(4, tc.method);
        std::vector<float> out(12, -1.0f);
        const float column[3] = {0, 4, 8};
        for (int r = 0; r < 3; ++r) {
            const float row[1] = {column[r]};
            // The return value is the number of output rows written, here the full factor of 4.
            ASSERT_EQ(core.process_sample(row, out.data() + 4 * r, 4), 4u);
        }
        EXPECT_EQ(out, tc.expected);
    }
}

TEST(Interpolation, LinearMatchesTranscriptionForAwkwardFactors) {
    const std::vector<float> column = {0.3f, -1.7f, 2.9f, 1e-3f, 5.5f, -0.25f};
    // Factor 1 reduces the ramp to copying; 3, 7, 65 and 200 give fractions k / factor with no
    // exact binary value.
    for (std::uint64_t factor : {1u, 3u, 7u, 65u, 200u}) {
        Interpolator<1> core(factor, InterpolationMethod::Linear);
        std::vector<float> out(column.size() * factor);
        for (std::size_t r = 0; r < column.size(); ++r) {
            const float row[1] = {column[r]};
            core.process_sample(row, out.data() + r * factor, factor);
        }
        const std::vector<float> expected = linear_reference(column, factor);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Bit-level equality: both sides perform the same float32 operations.
            ASSERT_EQ(out[i], expected[i]) << "factor " << factor << " index " << i;
        }
    }
}

// With factor 5 but a limit of 2 rows, only 2 x 4 = 8 floats are written: out[7] is channel 3 of
// row 1, and out[8] keeps its -1.
TEST(Interpolation, RowLimitAndStateUpdate) {
    Interpolator<4> core(5, InterpolationMethod::ZeroOrder);
    const float row[4] = {1, 2, 3, 4};
    std::vector<float> out(4 * 5, -1.0f);
    EXPECT_EQ(core.process_sample(row, out.data(), 2), 2u);
    EXPECT_EQ(out[7], 4.0f);
    EXPECT_EQ(out[8], -1.0f);  // nothing beyond the allowed rows
    // The previous row is stored even though the output was cut short, and reset returns it to
    // zeros.
    EXPECT_TRUE(core.has_previous);
    EXPECT_EQ(core.prev[2], 3.0f);
    core.reset();
    EXPECT_FALSE(core.has_previous);
    EXPECT_EQ(core.prev[2], 0.0f);
}

// The second ramp is 1 + (inf - 1) * t: at t = 0 that is inf * 0, NaN; at t = 1/3 it is infinity.
TEST(Interpolation, NonFiniteSampleSpoilsTheWholeRamp) {
    Interpolator<1> core(3, InterpolationMethod::Linear);
    float out[3];
    const float first[1] = {1.0f};
    core.process_sample(first, out, 3);
    const float inf[1] = {std::numeric_limits<float>::infinity()};
    core.process_sample(inf, out, 3);
    EXPECT_TRUE(std::isnan(out[0]));  // infinity times a zero fraction
    EXPECT_TRUE(std::isinf(out[1]));
}

// After each of five rows, the whole outputs of the fixed and dynamic cores must match exactly,
// for every method.
TEST(Interpolation, DynamicMatchesFixed) {
    for (InterpolationMethod method : {InterpolationMethod::ZeroOrder, InterpolationMethod::Linear,
                                       InterpolationMethod::ZeroInsert}) {
        Interpolator<8> fixed(3, method);
        InterpolatorDynamic dynamic(3, 8, method);
        std::vector<float> a(8 * 3), b(8 * 3);
        for (int r = 0; r < 5; ++r) {
            float row[8];
            for (int c = 0; c < 8; ++c) row[c] = std::sin(0.37f * float(r * 8 + c));
            fixed.process_sample(row, a.data(), 3);
            dynamic.process_sample(row, b.data(), 3);
            ASSERT_EQ(a, b);
        }
    }
}
