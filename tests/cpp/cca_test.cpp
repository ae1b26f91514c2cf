/*
 * Exercises the canonical correlation routine and the SSVEP helpers built on it, mainly through
 * the errors they report and which outputs they leave unwritten. Each test puts a CcaWorkspace on
 * the heap with make_unique and feeds it seeded noise from normal_noise, laid out as rows of
 * channel values. The SSVEP tests check the sine and cosine reference rows from
 * fill_ssvep_references, and the order in which detect_ssvep_frequency reports bad arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <variant>
#include <vector>

#include "cca.hpp"
#include "normal_noise.hpp"

using namespace vantelis;

namespace {

// Unequal row counts, including zero against one, give DimensionMismatch. Equal counts of 0 or 1
// give NumericalInstability instead. No failing call writes out, so both slots keep their 7.0.
TEST(CanonicalCorrelation, CountChecksComeFirst) {
    auto ws = std::make_unique<CcaWorkspace<2, 4>>();
    const std::vector<double> x = normal_noise(2 * 10, 1);
    const std::vector<double> y = normal_noise(4 * 10, 2);
    double out[2] = {7.0, 7.0};
    // Only the two row counts vary. The data buffers, the two-slot output, the regularization 1e-6
    // and the workspace stay fixed.
    const auto error = [&](std::size_t n_x, std::size_t n_y) {
        return canonical_correlation<2, 4>(x.data(), n_x, y.data(), n_y, out, 2, 1e-6, *ws).error();
    };
    EXPECT_EQ(error(0, 1), LinalgError::DimensionMismatch);
    EXPECT_EQ(error(10, 9), LinalgError::DimensionMismatch);
    EXPECT_EQ(error(1, 1), LinalgError::NumericalInstability);
    EXPECT_EQ(error(0, 0), LinalgError::NumericalInstability);
    EXPECT_EQ(out[0], 7.0);
    EXPECT_EQ(out[1], 7.0);
}

// The returned count is the full number of correlations, 4 here for 4 and 8 channels, whatever the
// buffer length. Only the first len entries are written.
TEST(CanonicalCorrelation, ShortBufferGetsOnlyItsLength) {
    auto ws = std::make_unique<CcaWorkspace<4, 8>>();
    const std::vector<double> x = normal_noise(4 * 50, 3);
    const std::vector<double> y = normal_noise(8 * 50, 4);
    const auto count = [&](double* out, std::size_t len) {
        return canonical_correlation<4, 8>(x.data(), 50, y.data(), 50, out, len, 1e-6, *ws).value();
    };
    double full[4];
    ASSERT_EQ(count(full, 4), 4u);
    double part[3] = {-1.0, -1.0, -1.0};
    // A one-slot buffer receives the first correlation, equal to the full run's, and the slot
    // after it stays at -1.
    ASSERT_EQ(count(part, 1), 4u);
    EXPECT_EQ(part[0], full[0]);
    EXPECT_EQ(part[1], -1.0);
    // A zero length writes nothing, even through a pointer into the middle of the array.
    ASSERT_EQ(count(part + 1, 0), 4u);
    EXPECT_EQ(part[1], -1.0);
}

TEST(CanonicalCorrelation, TinyLastPivotIsRefused) {
    // The last signal channel is silent; with regularization 1e-31 its pivot is 1e-31 and the
    // factor's diagonal about 3.2e-16, below the bound of the triangular solves.
    auto ws = std::make_unique<CcaWorkspace<4, 4>>();
    std::vector<double> x = normal_noise(4 * 40, 5);
    // Rows are row-major with four values each, so index t * 4 + 3 is channel 3 of row t.
    for (std::size_t t = 0; t < 40; ++t) x[t * 4 + 3] = 0.0;
    const std::vector<double> y = normal_noise(4 * 40, 6);
    double out[4] = {};
    const auto result = canonical_correlation<4, 4>(x.data(), 40, y.data(), 40, out, 4, 1e-31, *ws);
    EXPECT_EQ(result.error(), LinalgError::NotPositiveDefinite);
}

// Two harmonics give four columns per row: sine and cosine of the fundamental, then of the second
// harmonic. At 250 Hz and 10 Hz, row 1 is t = 1/250 s, so its fundamental angle is 2π·10/250 =
// 0.08π and its second-harmonic angle is 0.16π. Row 25 is t = 0.1 s, one whole period of 10 Hz, so
// it returns to 0, 1, 0, 1 within rounding.
TEST(SsvepReferences, FirstRowsAndWholePeriods) {
    std::vector<double> rows(26 * 4);
    fill_ssvep_references<2>(rows.data(), 26, 250.0, 10.0);
    EXPECT_EQ(std::vector<double>(rows.begin(), rows.begin() + 4), (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
    const double pi = 3.141592653589793;
    EXPECT_NEAR(rows[4], std::sin(0.08 * pi), 1e-15);
    EXPECT_NEAR(rows[7], std::cos(0.16 * pi), 1e-15);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(rows[25 * 4 + j], j % 2 ? 1.0 : 0.0, 1e-14);
}

// The argument checks run in a fixed order. An empty target list is reported first, even with one
// sample. Then one sample is too few. Then 20 samples against a 19-row scratch block give
// LengthMismatch. None of these calls writes scratch.
TEST(SsvepDetect, ArgumentErrorsInOrderAndScratchUntouched) {
    auto ws = std::make_unique<CcaWorkspace<4, 4>>();
    const std::vector<double> x = normal_noise(4 * 20, 7);
    const double targets[] = {10.0};
    std::vector<double> scratch(4 * 19, 5.0);
    // The result is a variant, and std::get throws unless it holds an SsvepError.
    const auto error = [&](std::size_t n, std::size_t n_targets, std::size_t n_scratch) {
        const auto r = detect_ssvep_frequency<4, 2>(x.data(), n, targets, n_targets, scratch.data(), n_scratch,
                                                    250.0, 1e-6, *ws);
        return std::get<SsvepError>(r);
    };
    EXPECT_EQ(error(1, 0, 7), SsvepError::NoTargetFrequencies);
    EXPECT_EQ(error(1, 1, 1), SsvepError::InsufficientSamples);
    EXPECT_EQ(error(20, 1, 19), SsvepError::LengthMismatch);
    EXPECT_EQ(scratch, std::vector<double>(4 * 19, 5.0));
    EXPECT_EQ(to_string(SsvepError::LinalgFailed), "LinalgFailed");
}

}  // namespace
