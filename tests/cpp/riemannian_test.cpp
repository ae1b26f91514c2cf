/*
 * Tests the symmetric positive definite matrix core: eigen-based matrix functions, the Riemannian
 * distance, the Fréchet mean and a tangent space fitted at a reference. Results come back either
 * as a LinalgResult or as an error value that tests false on success. Routines work in a
 * caller-supplied scratch or workspace. Helpers build diagonal, scaled identity and seeded random
 * SPD inputs, and compare results bit for bit or by their largest elementwise gap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "riemannian.hpp"

using namespace vantelis;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets only the leading diagonal entries; the rest keep their default-constructed values, which
// the tests treat as zero, so diagonal<16>({1, 0}) has a single 1.
template <std::size_t N>
Matrix<N> diagonal(std::initializer_list<double> d) {
    Matrix<N> m;
    std::size_t i = 0;
    for (double v : d) {
        m(i, i) = v;
        ++i;
    }
    return m;
}

template <std::size_t N>
Matrix<N> scaled_identity(double s) {
    return matrix_scale(identity<N>(), s);
}

// Compares storage bytes, so a result counts as untouched only if no bit moved, sign of zero
// included.
template <std::size_t N>
bool same_bits(const Matrix<N>& a, const Matrix<N>& b) {
    return std::memcmp(a.a, b.a, sizeof a.a) == 0;
}

template <std::size_t N>
double max_difference(const Matrix<N>& a, const Matrix<N>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < N * N; ++i) worst = std::max(worst, std::fabs(a.a[i] - b.a[i]));
    return worst;
}

// X X^T is positive semidefinite, and adding 0.5 to the diagonal lifts every eigenvalue to at
// least 0.5, so the result is positive definite. The seeded generator keeps each test repeatable.
template <std::size_t N>
Matrix<N> random_spd(std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    Matrix<N> x;
    for (double& v : x.a) v = normal(rng);
    Matrix<N> s = matrix_scale(matmul(x, transpose(x)), 1.0 / static_cast<double>(N));
    add_diagonal(s, 0.5);
    return s;
}

// A matrix function's result, or its error, through a scratch on the heap.
template <std::size_t N>
LinalgResult<Matrix<N>> apply(const Matrix<N>& a, SpdFunction f) {
    // matrix_function writes into result.value() and returns an error that tests true only on
    // failure; recording it lets callers check ok().
    auto scratch = std::make_unique<EigenScratch<N>>();
    LinalgResult<Matrix<N>> result;
    if (const auto error = matrix_function(a, f, result.value(), *scratch)) result.set_error(*error);
    return result;
}

struct FunctionCase {
    const char* name;
    Matrix<4> input;
    SpdFunction function;
    std::optional<Matrix<4>> expected;  // nullopt: NotPositiveDefinite
};

TEST(MatrixFunctions, DiagonalCasesAndGuards) {
    const Matrix<4> eye = identity<4>();
    const Matrix<4> zero;
    const Matrix<4> psd = diagonal<4>({1, 1, 1, 0});
    const Matrix<4> negative = diagonal<4>({2, 1, -1, 1});
    // Zero eigenvalues pass the square root but fail the logarithm and inverse square root;
    // negative eigenvalues fail all three. Exp has no sign restriction, as exp of -I shows.
    const FunctionCase cases[] = {
        {"log I", eye, SpdFunction::Log, zero},
        {"sqrt I", eye, SpdFunction::Sqrt, eye},
        {"inv_sqrt I", eye, SpdFunction::InvSqrt, eye},
        {"exp 0", zero, SpdFunction::Exp, eye},
        {"sqrt 0", zero, SpdFunction::Sqrt, zero},
        {"log 0", zero, SpdFunction::Log, std::nullopt},
        {"inv_sqrt 0", zero, SpdFunction::InvSqrt, std::nullopt},
        {"sqrt diag(4,1,1,1)", diagonal<4>({4, 1, 1, 1}), SpdFunction::Sqrt, diagonal<4>({2, 1, 1, 1})},
        {"inv_sqrt diag(4,1,1,1)", diagonal<4>({4, 1, 1, 1}), SpdFunction::InvSqrt, diagonal<4>({0.5, 1, 1, 1})},
        {"log diag(4,1,1,1)", diagonal<4>({4, 1, 1, 1}), SpdFunction::Log, diagonal<4>({std::log(4.0), 0, 0, 0})},
        {"sqrt of a zero eigenvalue", psd, SpdFunction::Sqrt, psd},
        {"log of a zero eigenvalue", psd, SpdFunction::Log, std::nullopt},
        {"inv_sqrt of a zero eigenvalue", psd, SpdFunction::InvSqrt, std::nullopt},
        {"exp -I", scaled_identity<4>(-1.0), SpdFunction::Exp, scaled_identity<4>(std::exp(-1.0))},
        {"sqrt of a negative eigenvalue", negative, SpdFunction::Sqrt, std::nullopt},
        {"log of a negative eigenvalue", negative, SpdFunction::Log, std::nullopt},
        {"inv_sqrt of a negative eigenvalue", negative, SpdFunction::InvSqrt, std::nullopt},
    };
    for (const FunctionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = apply(c.input, c.function);
        if (!c.expected) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), LinalgError::NotPositiveDefinite);
        } else {
            ASSERT_TRUE(result.ok());
            EXPECT_LT(max_difference(result.value(), *c.expected), 1e-15);
        }
    }
}

// A NaN off the diagonal makes every function fail, Exp included, with ConvergenceFailed rather
// than a positivity error.
TEST(MatrixFunctions, NanNeverConverges) {
    Matrix<8> m = identity<8>();
    m(2, 5) = kNaN;
    for (SpdFunction f : {SpdFunction::Exp, SpdFunction::Log, SpdFunction::Sqrt, SpdFunction::InvSqrt}) {
        const auto result = apply(m, f);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), LinalgError::ConvergenceFailed);
    }
}

// Both roots computed from one decomposition must carry exactly the bits of two separate
// matrix_function calls.
TEST(MatrixFunctions, SharedDecompositionGivesTheSameBits) {
    std::mt19937_64 rng(16);
    const Matrix<16> a = random_spd<16>(rng);
    auto scratch = std::make_unique<EigenScratch<16>>();
    auto roots = std::make_unique<Matrix<16>[]>(2);
    ASSERT_FALSE(matrix_sqrt_and_inv_sqrt(a, roots[0], roots[1], *scratch));
    EXPECT_TRUE(same_bits(roots[0], apply(a, SpdFunction::Sqrt).value()));
    EXPECT_TRUE(same_bits(roots[1], apply(a, SpdFunction::InvSqrt).value()));
    // A zero eigenvalue passes the square root and fails the inverse square root.
    EXPECT_EQ(matrix_sqrt_and_inv_sqrt(diagonal<16>({1, 0}), roots[0], roots[1], *scratch),
              LinalgError::NotPositiveDefinite);
}

// Whitening b by the inverse square root of a, computed beforehand in the distance workspace's
// eigen scratch, must reproduce the full distance bit for bit.
TEST(Distance, WhitenedFormGivesTheSameBits) {
    std::mt19937_64 rng(32);
    auto a = std::make_unique<Matrix<32>>(random_spd<32>(rng));
    auto b = std::make_unique<Matrix<32>>(random_spd<32>(rng));
    auto ws = std::make_unique<DistanceWorkspace<32>>();
    auto whitener = std::make_unique<Matrix<32>>();
    const auto full = riemannian_distance(*a, *b, *ws);
    ASSERT_TRUE(full.ok());
    ASSERT_FALSE(matrix_inv_sqrt(*a, *whitener, ws->eigen));
    const auto whitened = riemannian_distance_whitened(*whitener, *b, *ws);
    ASSERT_TRUE(whitened.ok());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(full.value()), std::bit_cast<std::uint64_t>(whitened.value()));
}

// Counts the polls of a long loop.
void count_poll(void* counter) { ++*static_cast<int*>(counter); }

struct MeanRun {
    LinalgResult<std::uint64_t> count;
    Matrix<4> out;
    int polls = 0;
};

MeanRun mean_of(const std::vector<Matrix<4>>& matrices, std::uint64_t max_iters, double tol) {
    MeanRun run;
    run.out = scaled_identity<4>(-7.0);  // a marker: untouched after an error
    FrechetWorkspace<4> ws;
    const Interrupt interrupt{&count_poll, &run.polls};
    run.count = frechet_mean<4>(matrices, run.out, max_iters, tol, ws, interrupt);
    return run;
}

TEST(FrechetMean, CountsAndEdgeCases) {
    const std::vector<Matrix<4>> pair = {identity<4>(), scaled_identity<4>(4.0)};
    struct Case {
        std::uint64_t max_iters;
        std::uint64_t count;
        double diagonal;
        double within;
    };
    for (const Case& c : {Case{0, 0, 2.5, 0.0}, Case{1, 1, 2.0224, 1e-4}, Case{2, 2, 2.0022, 1e-4},
                          Case{20, 13, 2.0, 6e-9}, Case{1000, 13, 2.0, 6e-9}}) {
        SCOPED_TRACE(c.max_iters);
        const MeanRun run = mean_of(pair, c.max_iters, 1e-8);
        ASSERT_TRUE(run.count.ok());
        EXPECT_EQ(run.count.value(), c.count);
        EXPECT_NEAR(run.out(0, 0), c.diagonal, c.within);
        EXPECT_EQ(run.out(0, 1), 0.0);
        // One poll per iteration: the updates, and the final test unless max_iters ended the loop.
        EXPECT_EQ(run.polls, c.max_iters == 0 ? 0 : static_cast<int>(c.count + (c.count < c.max_iters)));
    }

    // A tolerance that is never met: exactly max_iters updates.
    const MeanRun never = mean_of(pair, 30, -1.0);
    EXPECT_EQ(never.count.value(), 30u);

    // An empty set is a DimensionMismatch, and the output keeps its marker.
    const MeanRun none = mean_of({}, 20, 1e-8);
    ASSERT_FALSE(none.count.ok());
    EXPECT_EQ(none.count.error(), LinalgError::DimensionMismatch);
    EXPECT_TRUE(same_bits(none.out, scaled_identity<4>(-7.0)));

    // A single matrix is returned unchanged after zero updates, though it is neither symmetric nor
    // positive definite.
    Matrix<4> odd;
    for (std::size_t i = 0; i < 16; ++i) odd.a[i] = static_cast<double>(i) - 3.0;
    const MeanRun one = mean_of({odd}, 20, 1e-8);
    EXPECT_EQ(one.count.value(), 0u);
    EXPECT_TRUE(same_bits(one.out, odd));

    // One member that is not positive definite fails the whole mean and leaves the output
    // untouched.
    const MeanRun bad = mean_of({identity<4>(), diagonal<4>({1, 1, -1, 1})}, 20, 1e-8);
    ASSERT_FALSE(bad.count.ok());
    EXPECT_EQ(bad.count.error(), LinalgError::NotPositiveDefinite);
    EXPECT_TRUE(same_bits(bad.out, scaled_identity<4>(-7.0)));
}

// Before fit, both directions refuse with NumericalInstability. For N = 8 the vector has 36
// entries, 8 x 9 / 2.
TEST(TangentSpace, UnfittedAndRoundTrip) {
    auto core = std::make_unique<TangentSpace<8>>();
    auto ws = std::make_unique<TangentSpaceWorkspace<8>>();
    std::vector<double> vector(TangentSpace<8>::kVectorLength);
    std::span<double, 36> v(vector.data(), 36);
    Matrix<8> m = identity<8>();
    EXPECT_EQ(core->transform(m, v, *ws), LinalgError::NumericalInstability);
    EXPECT_EQ(core->inverse_transform(v, m, *ws), ExpMapFailure{LinalgError::NumericalInstability});

    std::mt19937_64 rng(8);
    const Matrix<8> reference = random_spd<8>(rng);
    const Matrix<8> x = random_spd<8>(rng);
    // fit keeps the reference bit for bit, and transform followed by inverse_transform must
    // recover x within 1e-12.
    ASSERT_FALSE(core->fit(reference, *ws));
    EXPECT_TRUE(same_bits(*core->reference, reference));
    ASSERT_FALSE(core->transform(x, v, *ws));
    Matrix<8> back;
    ASSERT_FALSE(core->inverse_transform(v, back, *ws));
    EXPECT_LT(max_difference(back, x), 1e-12);
    // A failed fit keeps the reference and both roots.
    const Matrix<8> sqrt_before = *core->reference_sqrt;
    EXPECT_EQ(core->fit(Matrix<8>{}, *ws), LinalgError::NotPositiveDefinite);
    EXPECT_TRUE(same_bits(*core->reference, reference));
    EXPECT_TRUE(same_bits(*core->reference_sqrt, sqrt_before));
}

// exp(709) fits in a double, exp(710) does not: the first maps back, the second is refused
// without touching the output, which would otherwise be all NaN.
TEST(TangentSpace, RefusesAVectorWhoseExponentialOverflows) {
    auto core = std::make_unique<TangentSpace<4>>();
    auto ws = std::make_unique<TangentSpaceWorkspace<4>>();
    ASSERT_FALSE(core->fit(identity<4>(), *ws));
    std::vector<double> vector(TangentSpace<4>::kVectorLength, 0.0);
    std::span<const double, 10> v(vector.data(), 10);
    Matrix<4> out = scaled_identity<4>(-7.0);
    vector[4] = 709.0;  // T[1][1]
    ASSERT_FALSE(core->inverse_transform(v, out, *ws));
    EXPECT_DOUBLE_EQ(out(1, 1), std::exp(709.0));
    EXPECT_EQ(out(0, 0), 1.0);

    out = scaled_identity<4>(-7.0);
    vector[4] = 710.0;
    EXPECT_EQ(core->inverse_transform(v, out, *ws), ExpMapFailure{ExpMapOverflow{}});
    EXPECT_TRUE(same_bits(out, scaled_identity<4>(-7.0)));
    // A finite exponential (e^20 after whitening) that the reference's square roots then carry
    // beyond the range: 1e300 e^20 is about 4.9e308.
    ASSERT_FALSE(core->fit(scaled_identity<4>(1e300), *ws));
    vector[4] = 2e301;
    EXPECT_EQ(core->inverse_transform(v, out, *ws), ExpMapFailure{ExpMapOverflow{}});
}

}  // namespace
