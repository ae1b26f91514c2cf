/*
 * Tests IcaModel's projections and fit on a 4-channel model. The projections behave as transform =
 * unmixing·(x − mean), inverse_transform = mixing·s + mean, and remove_components zeroes the
 * chosen sources before mixing back. The tests also check three failure paths: an unfitted model
 * returns NotFitted and leaves the output buffer as it was, a result buffer with too few rows
 * throws InternalFailure, and a failed or interrupted fit leaves every field of the model
 * unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ica.hpp"

using namespace vantelis;

namespace {

// A 4-channel model whose unmixing and mixing are the identity and whose mean is (1, 2, 3, 4).
IcaModel<4> identity_model() {
    // The identity matrices keep every projection's expected value easy to work out by hand from
    // the mean alone.
    IcaModel<4> m;
    m.unmixing = identity<4>();
    m.mixing = identity<4>();
    m.channel_mean = {1.0, 2.0, 3.0, 4.0};
    m.fitted = true;
    return m;
}

TEST(IcaProjections, IdentityModelWorkedExample) {
    const IcaModel<4> m = identity_model();
    std::array<double, 4> out{};

    const double x[4] = {1, 2, 3, 4};
    // The last argument is the number of rows the result buffer holds, here one row for one input
    // row.
    ASSERT_EQ(m.transform(x, 1, out.data(), 1), kIcaSuccess);
    EXPECT_EQ(out, (std::array<double, 4>{0, 0, 0, 0}));

    const double s[4] = {0, 0, 0, 0};
    ASSERT_EQ(m.inverse_transform(s, 1, out.data(), 1), kIcaSuccess);
    EXPECT_EQ(out, (std::array<double, 4>{1, 2, 3, 4}));

    const double y[4] = {2, 2, 2, 2};  // sources (1, 0, -1, -2); excluding 1 and 3 leaves (1, 0, -1, 0)
    const std::uint64_t exclude[] = {1, 3};
    ASSERT_EQ(m.remove_components(y, 1, exclude, 2, out.data(), 1), kIcaSuccess);
    EXPECT_EQ(out, (std::array<double, 4>{2, 2, 2, 4}));

    // Indices of C or more are skipped; duplicates and order change nothing.
    std::array<double, 4> none{}, ignored{}, repeated{}, plain{};
    const std::uint64_t beyond[] = {4, 1000};
    const std::uint64_t twice[] = {2, 2, 0};
    const std::uint64_t once[] = {0, 2};
    m.remove_components(y, 1, nullptr, 0, none.data(), 1);
    m.remove_components(y, 1, beyond, 2, ignored.data(), 1);
    m.remove_components(y, 1, twice, 3, repeated.data(), 1);
    m.remove_components(y, 1, once, 2, plain.data(), 1);
    EXPECT_EQ(none, ignored);
    EXPECT_EQ(repeated, plain);
}

TEST(IcaProjections, UnfittedModelLeavesTheBufferAlone) {
    const IcaModel<4> m;
    std::array<double, 4> out{7, 7, 7, 7};
    const double x[4] = {1, 2, 3, 4};
    EXPECT_EQ(m.transform(x, 1, out.data(), 1), ica_code(IcaError::NotFitted));
    // Even with zero rows, the fitted check comes first and reports NotFitted.
    EXPECT_EQ(m.inverse_transform(x, 0, out.data(), 0), ica_code(IcaError::NotFitted));
    EXPECT_EQ(m.remove_components(x, 1, nullptr, 0, out.data(), 1), ica_code(IcaError::NotFitted));
    EXPECT_EQ(out, (std::array<double, 4>{7, 7, 7, 7}));
}

TEST(IcaProjections, ShortResultBufferIsAnInternalFailure) {
    const IcaModel<4> m = identity_model();
    const double x[8] = {2, 3, 4, 5, 6, 7, 8, 9};
    std::array<double, 4> out{};
    try {
        // Two input rows but room for one. The first row, (2,3,4,5) minus the mean, is written as
        // (1,1,1,1), and the second row throws.
        m.transform(x, 2, out.data(), 1);
        FAIL() << "no failure";
    } catch (const InternalFailure& f) {
        // The message must name the buffer's capacity of 1.
        EXPECT_NE(f.message.find('1'), std::string::npos);
    }
    EXPECT_EQ(out, (std::array<double, 4>{1, 1, 1, 1}));  // rows before the failing one are stored
}

TEST(IcaFit, FailuresAndInterruptionsLeaveTheModelAsItWas) {
    auto ws = std::make_unique<IcaWorkspace<4>>();
    IcaModel<4> m = identity_model();
    const IcaModel<4> before = m;
    // memcmp compares the matrices bit for bit, so a sign flip of a zero or a changed NaN also
    // counts as a change.
    const auto same = [](const Matrix<4>& x, const Matrix<4>& y) { return std::memcmp(x.a, y.a, sizeof x.a) == 0; };
    const auto unchanged = [&] {
        return same(m.whitened_unmixing, before.whitened_unmixing) && same(m.whitening, before.whitening) &&
               same(m.unmixing, before.unmixing) && same(m.mixing, before.mixing) &&
               m.channel_mean == before.channel_mean && m.fitted;
    };

    // Seven samples are too few for a fit, so fit returns NotEnoughSamples.
    std::vector<double> data(7 * 4, 1.0);
    EXPECT_EQ(m.fit(data.data(), 7, 200, 1e-4, *ws, Interrupt{}), ica_code(IcaError::NotEnoughSamples));
    EXPECT_TRUE(unchanged());

    // A poll that throws (as Ctrl-C does) unwinds the fit before anything is stored.
    struct Stop {};
    // The Interrupt holds a poll function and its context pointer, here null.
    Interrupt stop{[](void*) { throw Stop{}; }, nullptr};
    data.assign(64 * 4, 0.0);
    EXPECT_THROW(m.fit(data.data(), 64, 200, 1e-4, *ws, stop), Stop);
    EXPECT_TRUE(unchanged());

    // With no one listening the same fit completes: zero data converge to -I after one step.
    ASSERT_EQ(m.fit(data.data(), 64, 200, 1e-4, *ws, Interrupt{}), kIcaSuccess);
    // Only the diagonal of whitened_unmixing is checked.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(m.whitened_unmixing(i, i), -1.0);
}

}  // namespace
