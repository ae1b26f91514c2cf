/*
 * Checks epoch averaging and the xDAWN fit and transform on small blocks of channel rows. An
 * EpochView pairs a pointer to row-major data with its row count. average_epochs sums epochs into
 * a fixed number of output rows, and xdawn_fit builds spatial filters from target and nontarget
 * epochs in a heap workspace. The tests cover which inputs leave outputs unchanged, how rows are
 * cut or kept, and how xdawn_transform applies filters within its output capacity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "erp.hpp"
#include "normal_noise.hpp"

using namespace vantelis;

namespace {

// A null list with zero epochs, or zero output rows, returns without touching out.
TEST(AverageEpochs, EmptyListOrOutputLeavesTheBlockAsItWas) {
    std::vector<double> out(8, 7.5);
    const std::vector<double> rows(8, 1.0);
    const EpochView one{rows.data(), 4};
    average_epochs<2>(nullptr, 0, out.data(), 4);
    average_epochs<2>(&one, 1, out.data(), 0);
    EXPECT_EQ(out, std::vector<double>(8, 7.5));
}

TEST(AverageEpochs, EpochsOfDifferentLengths) {
    // Lengths 3 and 5 into 4 rows: rows 0-2 average both epochs, row 3 holds the second epoch's
    // row 3 divided by 2, and the second epoch's row 4 is ignored.
    const std::vector<double> a = {1, 2, 3, 4, 5, 6};
    const std::vector<double> b = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    const EpochView epochs[] = {{a.data(), 3}, {b.data(), 5}};
    std::vector<double> out(8, -1.0);
    average_epochs<2>(epochs, 2, out.data(), 4);
    // Each row is divided by the number of epochs, 2, even where only one epoch reaches it. Row 0
    // gives (1 + 10) / 2 = 5.5, and row 3 gives 70 / 2 and 80 / 2.
    EXPECT_EQ(out, (std::vector<double>{5.5, 11, 16.5, 22, 27.5, 33, 35, 40}));
}

// Bundles the work block, the filter output and a workspace created with make_unique for each fit.
struct Fit {
    std::vector<double> work;
    std::vector<double> filters;
    std::unique_ptr<XDawnWorkspace<4>> ws = std::make_unique<XDawnWorkspace<4>>();
};

// Filters start at 3.0 and work at 9.0 in each case. Filters never change on failure, while work
// is checked only when a list is empty, because the other failures may write it.
TEST(XDawnFit, FailuresLeaveTheFiltersUntouched) {
    const std::vector<double> t = normal_noise(4 * 6, 1);
    const std::vector<double> u = normal_noise(4 * 6, 2);
    const EpochView target{t.data(), 6};
    const EpochView nontarget{u.data(), 6};
    const EpochView one_row{t.data(), 1};
    struct Case {
        const EpochView* targets;
        std::size_t n_targets;
        const EpochView* nontargets;
        std::size_t n_nontargets;
        std::size_t n;
        std::uint64_t max_iters;
        SpatialStatus expected;
    } cases[] = {
        {nullptr, 0, &nontarget, 1, 6, 30, SpatialStatus::InsufficientData},
        {&target, 1, nullptr, 0, 6, 30, SpatialStatus::InsufficientData},
        {&target, 1, &nontarget, 1, 0, 30, SpatialStatus::InsufficientData},
        {&target, 1, &nontarget, 1, 1, 30, SpatialStatus::InsufficientData},
        {&one_row, 1, &one_row, 1, 2, 30, SpatialStatus::EigenDecompositionFailed},  // X of two equal rows
        {&target, 1, &nontarget, 1, 6, 0, SpatialStatus::EigenDecompositionFailed},
    };
    for (const Case& c : cases) {
        Fit fit;
        fit.work.assign(4 * 6, 9.0);
        fit.filters.assign(2 * 4, 3.0);
        // Arguments after the filters: iteration limit, regularization 0 and tolerance 1e-10. A
        // limit of 0 fails as an eigen decomposition.
        const auto status = xdawn_fit<4, 2>(c.targets, c.n_targets, c.nontargets, c.n_nontargets, fit.work.data(),
                                            c.n, fit.filters.data(), c.max_iters, 0.0, 1e-10, *fit.ws);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(fit.filters, std::vector<double>(8, 3.0));
        if (c.n_targets == 0 || c.n_nontargets == 0) {
            EXPECT_EQ(fit.work, std::vector<double>(24, 9.0));
        }
    }
}

TEST(XDawnFit, TotalCovarianceTakesEveryRowOfEveryEpoch) {
    // The target average is cut to the n rows of the work block, the total covariance is not:
    // rows 3-5 of a 6-row target epoch still count, as they would as a nontarget epoch of their own.
    const std::vector<double> t = normal_noise(4 * 6, 3);
    const std::vector<double> u = normal_noise(4 * 6, 4);
    const EpochView long_target{t.data(), 6};
    const EpochView short_target{t.data(), 3};
    const EpochView nontargets[] = {{u.data(), 6}, {t.data() + 12, 3}};
    Fit a;
    a.work.resize(4 * 3);
    a.filters.resize(8);
    Fit b = {std::vector<double>(4 * 3), std::vector<double>(8)};
    // Fit a uses the 6-row target cut to 3 rows of work. Fit b uses the 3-row target plus the
    // target's rows 3 to 5 (offset 12 = 3 rows of 4) as a second nontarget epoch.
    ASSERT_EQ((xdawn_fit<4, 2>(&long_target, 1, nontargets, 1, a.work.data(), 3, a.filters.data(), 30, 1e-6, 1e-10,
                               *a.ws)),
              SpatialStatus::Ok);
    ASSERT_EQ((xdawn_fit<4, 2>(&short_target, 1, nontargets, 2, b.work.data(), 3, b.filters.data(), 30, 1e-6, 1e-10,
                               *b.ws)),
              SpatialStatus::Ok);
    // Filters are compared by absolute value, because a filter and its negation both solve the
    // decomposition.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(std::fabs(a.filters[i]), std::fabs(b.filters[i]), 1e-9);
}

// Identity filters, four components of four channels each, row-major. The output can hold 3 rows,
// and only 2 are given.
TEST(XDawnTransform, IdentityFiltersGiveTheRowsBack) {
    const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<double> rows = {1.5, -0.0, 3.0, -4.0, 0.25, 6.0, -7.0, 8.0};
    std::vector<double> out(12, 99.0);
    xdawn_transform<4, 4>(rows.data(), 2, identity, out.data(), 3);
    EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 8), (std::vector<double>{1.5, 0.0, 3, -4, 0.25, 6, -7, 8}));
    // A -0.0 input comes back as +0.0.
    EXPECT_FALSE(std::signbit(out[1]));
    EXPECT_EQ(std::vector<double>(out.begin() + 8, out.end()), std::vector<double>(4, 99.0));
    xdawn_transform<4, 4>(rows.data(), 0, identity, out.data(), 0);  // no rows: nothing written
    // Two input rows against room for one raise InternalFailure.
    EXPECT_THROW((xdawn_transform<4, 4>(rows.data(), 2, identity, out.data(), 1)), InternalFailure);
}

}  // namespace
