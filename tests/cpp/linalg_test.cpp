#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "linalg.hpp"

using namespace vantelis;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <std::size_t N>
bool same_bits(const Matrix<N>& x, const Matrix<N>& y) {
    return std::memcmp(x.a, y.a, sizeof x.a) == 0;
}

template <std::size_t N>
bool same_bits(const Vector<N>& x, const Vector<N>& y) {
    return std::memcmp(x.data(), y.data(), sizeof(double) * N) == 0;
}

template <std::size_t N>
Matrix<N> from_rows(std::initializer_list<std::initializer_list<double>> rows) {
    Matrix<N> m;
    std::size_t i = 0;
    for (const auto& r : rows) {
        std::size_t j = 0;
        for (double v : r) m(i, j++) = v;
        ++i;
    }
    return m;
}

template <std::size_t N>
Matrix<N> diagonal(const Vector<N>& d) {
    Matrix<N> m;
    for (std::size_t i = 0; i < N; ++i) m(i, i) = d[i];
    return m;
}

// Symmetric (to the bit) random matrix with entries in [-1, 1).
template <std::size_t N>
Matrix<N> random_symmetric(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Matrix<N> m;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i; j < N; ++j) m(i, j) = m(j, i) = dist(rng);
    return m;
}

// X X^T / N + shift I: symmetric positive definite.
template <std::size_t N>
Matrix<N> random_spd(std::mt19937_64& rng, double shift) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Matrix<N> x;
    for (double& v : x.a) v = dist(rng);
    Matrix<N> s = matmul(x, transpose(x));
    Matrix<N> out = matrix_scale(s, 1.0 / static_cast<double>(N));
    add_diagonal(out, shift);
    // matmul(x, x^T) is symmetric to the bit: both mirror sums take the same products in order.
    return out;
}

// ---------------------------------------------------------------------------------------------
// A plain Cholesky, written for clarity through the checked element accessor; the optimized routine
// must agree with it to the bit.

template <std::size_t N>
LinalgResult<Matrix<N>> reference_cholesky(const Matrix<N>& a) {
    Matrix<N> l;
    for (std::size_t i = 0; i < N; ++i) {
        double s = a(i, i);
        for (std::size_t k = 0; k < i; ++k) s -= l(i, k) * l(i, k);
        if (!(s > 0.0)) return LinalgError::NotPositiveDefinite;
        l(i, i) = std::sqrt(s);
        if (!(l(i, i) > 1e-15)) return LinalgError::NotPositiveDefinite;
        for (std::size_t j = i + 1; j < N; ++j) {
            double t = a(j, i);
            for (std::size_t k = 0; k < i; ++k) t -= l(j, k) * l(i, k);
            l(j, i) = t / l(i, i);
        }
    }
    return l;
}

// ||A v_k - lambda_k v_k|| small, V orthonormal, eigenvalues descending.
template <std::size_t N>
void expect_eigenpairs(const Matrix<N>& a, const EigenDecomposition<N>& e, double tol) {
    const Matrix<N>& v = e.eigenvectors;
    for (std::size_t k = 0; k < N; ++k) {
        if (k + 1 < N) {
            EXPECT_GE(e.eigenvalues[k], e.eigenvalues[k + 1]);
        }
        for (std::size_t i = 0; i < N; ++i) {
            double av = 0.0;
            for (std::size_t j = 0; j < N; ++j) av += a(i, j) * v(j, k);
            EXPECT_NEAR(av, e.eigenvalues[k] * v(i, k), tol);
        }
    }
    const Matrix<N> vtv = matmul(transpose(v), v);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) EXPECT_NEAR(vtv(i, j), i == j ? 1.0 : 0.0, 1e-12);
}

// Runs `body` on a thread with a small stack, to show the order-64 routines stay within it.
void run_with_stack(std::size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto* payload = new std::function<void()>(body);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
                      (*f)();
                      return nullptr;
                  },
                  payload),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Elementary operations

TEST(Matrix, ElementAccessChecksBounds) {
    Matrix<4> m;
    m(3, 3) = 2.0;
    EXPECT_EQ(m.a[15], 2.0);
    for (auto [i, j] : {std::pair{4, 0}, std::pair{0, 4}}) {
        try {
            (void)m(i, j);
            FAIL() << "no failure";
        } catch (const InternalFailure& f) {
            EXPECT_EQ(f.message, "Index out of bounds");
        }
    }
    const Matrix<4>& cm = m;
    EXPECT_THROW((void)cm(0, 4), InternalFailure);
}

TEST(Matrix, LinalgErrorNamesAndOrder) {
    EXPECT_EQ(static_cast<int>(LinalgError::NotPositiveDefinite), 0);
    EXPECT_EQ(static_cast<int>(LinalgError::DimensionMismatch), 3);
    EXPECT_EQ(to_string(LinalgError::NotPositiveDefinite), "NotPositiveDefinite");
    EXPECT_EQ(to_string(LinalgError::ConvergenceFailed), "ConvergenceFailed");
    EXPECT_EQ(to_string(LinalgError::NumericalInstability), "NumericalInstability");
    EXPECT_EQ(to_string(LinalgError::DimensionMismatch), "DimensionMismatch");
    LinalgResult<Matrix<2>> r = LinalgError::ConvergenceFailed;
    EXPECT_FALSE(r.ok());
    EXPECT_THROW((void)r.value(), InternalFailure);
}

TEST(Matrix, IdentityOfOrder64) {
    const Matrix<64> id = identity<64>();
    int ones = 0;
    for (std::size_t i = 0; i < 64; ++i)
        for (std::size_t j = 0; j < 64; ++j) {
            if (id(i, j) == 1.0) {
                ++ones;
                EXPECT_EQ(i, j);
            } else {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(id(i, j)), 0u);
            }
        }
    EXPECT_EQ(ones, 64);
}

TEST(Matrix, ProductsWithIdentityAndNegativeZero) {
    std::mt19937_64 rng(1);
    Matrix<8> a = random_symmetric<8>(rng);
    a(2, 5) = -0.0;
    const Matrix<8> id = identity<8>();
    Matrix<8> expected = a;
    expected(2, 5) = 0.0;  // sums start from +0.0
    EXPECT_TRUE(same_bits(matmul(a, id), expected));
    EXPECT_TRUE(same_bits(matmul(id, a), expected));
    EXPECT_TRUE(same_bits(transpose(transpose(a)), a));
    EXPECT_EQ(transpose(a)(5, 2), a(2, 5));

    Matrix<8> d = a;
    d(3, 3) = -0.0;
    add_diagonal(d, 0.0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d(3, 3)), 0u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d(2, 5)), std::bit_cast<std::uint64_t>(-0.0));
}

TEST(Matrix, SumsRunInAscendingOrder) {
    // 1e16 + 1 - 1e16 depends on the order of the terms: ascending gives 0, any other order may not.
    const Matrix<3> a = from_rows<3>({{1e16, 1.0, -1e16}, {0, 0, 0}, {0, 0, 0}});
    const Matrix<3> b = from_rows<3>({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
    EXPECT_EQ(matmul(a, b)(0, 0), 0.0);
    EXPECT_EQ(matvec(a, Vector<3>{1, 1, 1})[0], 0.0);
    EXPECT_EQ(matvec(a, Vector<3>{1, 2, 1})[0], 2.0);

    const Matrix<6> m = [] {
        Matrix<6> m;
        for (std::size_t i = 0; i < 36; ++i) m.a[i] = static_cast<double>(i % 7) - 3.0;
        return m;
    }();
    const Vector<6> x{1, -2, 3, -4, 5, -6};
    const Vector<6> y = matvec(m, x);
    for (std::size_t i = 0; i < 6; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k < 6; ++k) s += m(i, k) * x[k];
        EXPECT_EQ(y[i], s);
    }
}

TEST(Matrix, ElementwiseAndNorm) {
    EXPECT_EQ(frobenius_norm(Matrix<8>{}), 0.0);
    Matrix<8> m;
    m(6, 1) = 3.0;
    EXPECT_EQ(frobenius_norm(m), 3.0);
    m(0, 0) = 4.0;
    EXPECT_EQ(frobenius_norm(m), 5.0);
    const Matrix<8> s = matrix_scale(m, -0.5);
    EXPECT_EQ(s(6, 1), -1.5);
    EXPECT_EQ(s(0, 0), -2.0);
    const Matrix<4> a = from_rows<4>({{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 0, 0, 0}, {kNaN, 0, 0, 1}});
    const Matrix<4> sum = matrix_add(a, transpose(a));
    EXPECT_EQ(sum(0, 1), 7.0);
    EXPECT_EQ(sum(3, 3), 2.0);
    EXPECT_TRUE(std::isnan(sum(3, 0)) && std::isnan(sum(0, 3)));
    Matrix<32> big = identity<32>();
    add_diagonal(big, 2.5);
    EXPECT_EQ(big(31, 31), 3.5);
    EXPECT_EQ(big(31, 30), 0.0);
}

TEST(Matrix, FromEigen) {
    const Vector<4> w{2.0, -0.0, 5.5, -1.0};
    const Matrix<4> d = from_eigen(identity<4>(), w);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(d(i, j)),
                      std::bit_cast<std::uint64_t>(i == j ? w[i] + 0.0 : 0.0));

    // Orthogonal V and unit weights give the identity; an eigen-decomposition is rebuilt.
    std::mt19937_64 rng(7);
    const Matrix<16> a = random_symmetric<16>(rng);
    const auto e = symmetric_eigen(a, 100, 1e-14);
    ASSERT_TRUE(e.ok());
    Vector<16> ones;
    ones.fill(1.0);
    const Matrix<16> id = from_eigen(e.value().eigenvectors, ones);
    const Matrix<16> rebuilt = from_eigen(e.value().eigenvectors, e.value().eigenvalues);
    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t j = 0; j < 16; ++j) {
            EXPECT_NEAR(id(i, j), i == j ? 1.0 : 0.0, 1e-13);
            EXPECT_NEAR(rebuilt(i, j), a(i, j), 1e-13);
        }
    // Each term is (w_k V_ik) V_jk, summed in ascending k.
    const Matrix<16>& v = e.value().eigenvectors;
    double s = 0.0;
    for (std::size_t k = 0; k < 16; ++k) s += (e.value().eigenvalues[k] * v(3, k)) * v(9, k);
    EXPECT_EQ(rebuilt(3, 9), s);
}

// ---------------------------------------------------------------------------------------------
// Jacobi

TEST(SymmetricEigen, QuarterPiConstantsAreTheRoundedCosineAndSine) {
    EXPECT_EQ(std::cos(0.7853981633974483), kCosQuarterPi);
    EXPECT_EQ(std::sin(0.7853981633974483), kSinQuarterPi);
    EXPECT_NE(kCosQuarterPi, kSinQuarterPi);
}

TEST(SymmetricEigen, DiagonalMatricesReturnAtOnceSortedWithPermutedColumns) {
    const auto e = symmetric_eigen(diagonal<4>({1, 3, 3, 2}), 10, 1e-12);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value().iterations, 0u);
    EXPECT_EQ(e.value().off_diagonal_norm, 0.0);
    EXPECT_EQ(e.value().eigenvalues, (Vector<4>{3, 3, 2, 1}));
    const std::size_t unit_of_column[4] = {1, 2, 3, 0};
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(e.value().eigenvectors(i, k), i == unit_of_column[k] ? 1.0 : 0.0);

    const auto z = symmetric_eigen(Matrix<8>{}, 1, 1e-300);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(z.value().iterations, 0u);
    EXPECT_TRUE(same_bits(z.value().eigenvectors, identity<8>()));
    EXPECT_TRUE(same_bits(z.value().eigenvalues, Vector<8>{}));

    const auto one = symmetric_eigen(diagonal<1>({-2.5}), 1, 1e-12);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value().eigenvalues[0], -2.5);
    EXPECT_EQ(one.value().eigenvectors(0, 0), 1.0);
}

TEST(SymmetricEigen, WorkedOrderTwoExamples) {
    const Matrix<2> equal_diag = from_rows<2>({{1, 2}, {2, 1}});
    const auto e = symmetric_eigen(equal_diag, 2, 1e-12);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value().iterations, 1u);
    EXPECT_EQ(e.value().off_diagonal_norm, 0.0);
    EXPECT_EQ(e.value().eigenvalues, (Vector<2>{3.0, -1.0}));
    const Matrix<2>& v = e.value().eigenvectors;
    EXPECT_EQ(v(0, 0), 0.7071067811865475);
    EXPECT_EQ(v(1, 0), 0.7071067811865476);
    EXPECT_EQ(v(0, 1), 0.7071067811865476);
    EXPECT_EQ(v(1, 1), -0.7071067811865475);
    // The one sweep allowed is never followed by a test.
    EXPECT_EQ(symmetric_eigen(equal_diag, 1, 1e-12).error(), LinalgError::ConvergenceFailed);

    const auto g = symmetric_eigen(from_rows<2>({{2, 1}, {1, 3}}), 2, 1e-12);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g.value().iterations, 1u);
    EXPECT_EQ(g.value().eigenvalues, (Vector<2>{3.618033988749894, 1.3819660112501047}));
}

TEST(SymmetricEigen, FailuresOfTheConvergenceTest) {
    const Matrix<4> d = diagonal<4>({1, 2, 3, 4});
    EXPECT_EQ(symmetric_eigen(d, 0, 1e-12).error(), LinalgError::ConvergenceFailed);
    EXPECT_EQ(symmetric_eigen(d, 50, 0.0).error(), LinalgError::ConvergenceFailed);
    EXPECT_EQ(symmetric_eigen(d, 50, kNaN).error(), LinalgError::ConvergenceFailed);
    for (double bad : {kNaN, kInf, -kInf}) {
        Matrix<4> m = d;
        m(1, 2) = m(2, 1) = bad;
        EXPECT_EQ(symmetric_eigen(m, 50, 1e-12).error(), LinalgError::ConvergenceFailed) << bad;
        Matrix<4> diag_only = d;
        diag_only(3, 3) = bad;  // would otherwise "converge" unrotated at sweep 0
        EXPECT_EQ(symmetric_eigen(diag_only, 50, 1e-12).error(), LinalgError::ConvergenceFailed) << bad;
    }
    // Finite entries whose eigenvalue exceeds the largest double: nothing true can be reported.
    const double top = std::numeric_limits<double>::max();
    EXPECT_EQ(symmetric_eigen(from_rows<2>({{top, top}, {top, top}}), 50, 1e-12).error(),
              LinalgError::ConvergenceFailed);
}

// A matrix times 4^k has the same rotations as the matrix itself, so its eigenvectors agree to the
// bit and its eigenvalues are those of the matrix times 4^k, whether the entries' squares
// underflow (4^-300: entries near 1e-181; 4^-500 near 1e-301), overflow (4^250: near 3e150) or
// stay in range (4^-90, 4^60). Outside
// the balanced range the solver rescales; before it did, such a matrix stopped before its first
// rotation or failed.
template <std::size_t N>
void expect_same_decomposition_at_every_scale(const Matrix<N>& a) {
    SCOPED_TRACE(N);
    const auto plain = symmetric_eigen(a, 100, 1e-12);
    ASSERT_TRUE(plain.ok());
    for (int k : {-500, -300, -90, 60, 250, 255}) {
        SCOPED_TRACE(k);
        Matrix<N> scaled;
        for (std::size_t i = 0; i < N * N; ++i) scaled.a[i] = std::ldexp(a.a[i], 2 * k);
        const auto got = symmetric_eigen(scaled, 100, 1e-12);
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(same_bits(got.value().eigenvectors, plain.value().eigenvectors));
        Vector<N> want = plain.value().eigenvalues;
        for (double& v : want) v = std::ldexp(v, 2 * k);
        EXPECT_TRUE(same_bits(got.value().eigenvalues, want));
        EXPECT_EQ(got.value().iterations, plain.value().iterations);
        EXPECT_EQ(got.value().off_diagonal_norm, std::ldexp(plain.value().off_diagonal_norm, 2 * k));
    }
}

TEST(SymmetricEigen, TinyAndHugeScalesGiveTheSameEigenvectors) {
    std::mt19937_64 rng(31);
    expect_same_decomposition_at_every_scale(random_symmetric<4>(rng));
    expect_same_decomposition_at_every_scale(random_spd<16>(rng, 0.0));
    expect_same_decomposition_at_every_scale(random_symmetric<64>(rng));

    // Subnormal entries: scaled up as far as a double factor goes, they still come out right.
    const auto sub = symmetric_eigen(from_rows<2>({{0x1p-1070, 0x1p-1072}, {0x1p-1072, 0x1p-1070}}), 50, 1e-12);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(sub.value().eigenvalues, (Vector<2>{0x1p-1070 + 0x1p-1072, 0x1p-1070 - 0x1p-1072}));
    // Entries up to the largest double, and a diagonal that once overflowed the norm.
    const double top = std::numeric_limits<double>::max();
    const auto big = symmetric_eigen(from_rows<2>({{top / 2, top / 4}, {top / 4, top / 2}}), 50, 1e-12);
    ASSERT_TRUE(big.ok());
    EXPECT_DOUBLE_EQ(big.value().eigenvalues[0], top / 2 + top / 4);
    EXPECT_DOUBLE_EQ(big.value().eigenvalues[1], top / 4);
    const auto diag = symmetric_eigen(diagonal<4>({1, 1e160, 3, 2}), 50, 1e-12);
    ASSERT_TRUE(diag.ok());
    EXPECT_EQ(diag.value().eigenvalues, (Vector<4>{1e160, 3, 2, 1}));
}

TEST(SymmetricEigen, LeavesTheCallersMatrixUnchanged) {
    std::mt19937_64 rng(3);
    const Matrix<8> a = random_symmetric<8>(rng);
    Matrix<8> copy = a;
    ASSERT_TRUE(symmetric_eigen(copy, 50, 1e-12).ok());
    EXPECT_TRUE(same_bits(copy, a));
}

template <std::size_t N>
void check_against_reference(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    SCOPED_TRACE(N);
    // A random symmetric matrix, a spd one, one with repeated eigenvalues (Q diag Q^T built from
    // integer entries with exact ties on the diagonal), and an asymmetric one.
    const Matrix<N> a = random_symmetric<N>(rng);
    const auto got = symmetric_eigen(a, 100, 1e-12);
    ASSERT_TRUE(got.ok());
    expect_eigenpairs(a, got.value(), 1e-11 * static_cast<double>(N));

    const Matrix<N> spd = random_spd<N>(rng, 0.1);
    const auto s = symmetric_eigen(spd, 200, 1e-12);
    ASSERT_TRUE(s.ok());
    expect_eigenpairs(spd, s.value(), 1e-11 * static_cast<double>(N));
    EXPECT_GT(s.value().eigenvalues[N - 1], 0.0);

    Matrix<N> ties;
    for (std::size_t i = 0; i < N; ++i) {
        ties(i, i) = static_cast<double>(i % 3);
        if (i + 1 < N) ties(i, i + 1) = ties(i + 1, i) = (i % 2) ? 1.0 : 0.0;
    }
    const auto t = symmetric_eigen(ties, 100, 1e-12);
    ASSERT_TRUE(t.ok());
    expect_eigenpairs(ties, t.value(), 1e-11 * static_cast<double>(N));

    // A nearly symmetric input: the eigenvalues move by no more than the asymmetry.
    Matrix<N> asym = a;
    std::uniform_real_distribution<double> tiny(-1e-9, 1e-9);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < i; ++j) asym(i, j) += tiny(rng);
    const auto n = symmetric_eigen(asym, 100, 1e-12);
    ASSERT_TRUE(n.ok());
    for (std::size_t k = 0; k < N; ++k) EXPECT_NEAR(n.value().eigenvalues[k], got.value().eigenvalues[k], 1e-7);

    // Too few sweeps for a dense matrix of order 4 and more: the solver reports it.
    if constexpr (N >= 4) {
        EXPECT_EQ(symmetric_eigen(a, 2, 1e-12).error(), LinalgError::ConvergenceFailed);
    }
}

TEST(SymmetricEigen, GivesOrthonormalEigenpairsAtEveryOrder) {
    check_against_reference<2>(11);
    check_against_reference<3>(12);
    check_against_reference<4>(13);
    check_against_reference<6>(14);
    check_against_reference<8>(15);
    check_against_reference<12>(16);
    check_against_reference<16>(17);
    check_against_reference<32>(18);
    check_against_reference<48>(19);
    check_against_reference<64>(20);
}

TEST(SymmetricEigen, Order64RunsOnASmallThreadStack) {
    // The working copy is the only large local; the eigenvectors live in the returned value.
    bool ok = false;
    auto result = std::make_unique<LinalgResult<EigenDecomposition<64>>>();
    std::mt19937_64 rng(5);
    const auto a = std::make_unique<Matrix<64>>(random_symmetric<64>(rng));
    run_with_stack(128 * 1024, [&] {
        *result = symmetric_eigen(*a, 100, 1e-12);
        ok = result->ok();
    });
    ASSERT_TRUE(ok);
    expect_eigenpairs(*a, result->value(), 1e-10);
}

// ---------------------------------------------------------------------------------------------
// Cholesky and triangular solves

TEST(Cholesky, WorkedExamples) {
    const auto id = cholesky(identity<4>());
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(same_bits(id.value(), identity<4>()));

    const auto l = cholesky(from_rows<2>({{4, 2}, {2, 3}}));
    ASSERT_TRUE(l.ok());
    EXPECT_TRUE(same_bits(l.value(), from_rows<2>({{2, 0}, {1, std::sqrt(2.0)}})));
    const Vector<2> y = forward_substitution(l.value(), {4, 2});
    EXPECT_EQ(y, (Vector<2>{2, 0}));
    EXPECT_EQ(backward_substitution(l.value(), y), (Vector<2>{1, 0}));
}

TEST(Cholesky, RefusesEveryPivotThatIsNotClearlyPositive) {
    const Matrix<2> cases[] = {
        from_rows<2>({{1, 2}, {2, 1}}),       // second pivot 1 - 4 = -3
        from_rows<2>({{0, 0}, {0, 1}}),       // zero first pivot
        diagonal<2>({1, 1e-31}),              // last pivot positive, its root below 1e-15
        diagonal<2>({1e-31, 1}),              // the same at the first position
        diagonal<2>({1, kNaN}),               // NaN pivot in the last position
        diagonal<2>({kNaN, 1}),
        diagonal<2>({-kInf, 1}),
        from_rows<2>({{1, 0}, {kNaN, 1}}),    // NaN below the diagonal reaches the last pivot
    };
    for (const auto& m : cases) {
        const auto r = cholesky(m);
        ASSERT_FALSE(r.ok()) << m.a[0] << " " << m.a[2] << " " << m.a[3];
        EXPECT_EQ(r.error(), LinalgError::NotPositiveDefinite);
    }
    EXPECT_TRUE(cholesky(diagonal<2>({1, 1.0000001e-30})).ok());
}

TEST(Cholesky, ReadsOnlyTheLowerTriangle) {
    std::mt19937_64 rng(8);
    const Matrix<16> a = random_spd<16>(rng, 0.5);
    Matrix<16> scrambled = a;
    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t j = i + 1; j < 16; ++j) scrambled(i, j) = (i + j) % 2 ? kNaN : -1e300;
    const auto l1 = cholesky(a);
    const auto l2 = cholesky(scrambled);
    ASSERT_TRUE(l1.ok() && l2.ok());
    EXPECT_TRUE(same_bits(l1.value(), l2.value()));
    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t j = i + 1; j < 16; ++j) EXPECT_EQ(l1.value()(i, j), 0.0);
}

template <std::size_t N>
void check_cholesky_and_solves(std::uint64_t seed) {
    SCOPED_TRACE(N);
    std::mt19937_64 rng(seed);
    const Matrix<N> a = random_spd<N>(rng, 0.05);
    const auto l = cholesky(a);
    const auto ref = reference_cholesky(a);
    ASSERT_TRUE(l.ok() && ref.ok());
    EXPECT_TRUE(same_bits(l.value(), ref.value()));
    const Matrix<N> llt = matmul(l.value(), transpose(l.value()));
    for (std::size_t i = 0; i < N * N; ++i) EXPECT_NEAR(llt.a[i], a.a[i], 1e-13);

    Vector<N> b{};
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (double& v : b) v = dist(rng);
    const Vector<N> y = forward_substitution(l.value(), b);
    const Vector<N> x = backward_substitution(l.value(), y);
    const Vector<N> ax = matvec(a, x);
    for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(ax[i], b[i], 1e-10);
    // Plain transcription of both solves.
    Vector<N> y_ref{}, x_ref{};
    for (std::size_t i = 0; i < N; ++i) {
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= l.value()(i, k) * y_ref[k];
        y_ref[i] = s / l.value()(i, i);
    }
    for (std::size_t i = N; i-- > 0;) {
        double s = y_ref[i];
        for (std::size_t k = i + 1; k < N; ++k) s -= l.value()(k, i) * x_ref[k];
        x_ref[i] = s / l.value()(i, i);
    }
    EXPECT_TRUE(same_bits(y, y_ref));
    EXPECT_TRUE(same_bits(x, x_ref));
}

TEST(Cholesky, AgreesToTheBitWithAPlainTranscriptionAtEveryOrder) {
    check_cholesky_and_solves<1>(1);
    check_cholesky_and_solves<2>(2);
    check_cholesky_and_solves<3>(3);
    check_cholesky_and_solves<4>(4);
    check_cholesky_and_solves<6>(5);
    check_cholesky_and_solves<8>(6);
    check_cholesky_and_solves<12>(7);
    check_cholesky_and_solves<16>(8);
    check_cholesky_and_solves<32>(9);
    check_cholesky_and_solves<64>(10);
}

TEST(TriangularSolves, SingularHandMadeFactorsStop) {
    for (double pivot : {1e-15, 0.0, -1e-16, kNaN}) {
        const Matrix<2> l = from_rows<2>({{1, 0}, {0.5, pivot}});
        try {
            (void)forward_substitution(l, {1, 1});
            FAIL() << "forward solve accepted pivot " << pivot;
        } catch (const InternalFailure& f) {
            EXPECT_EQ(f.message, "Singular matrix in forward substitution");
        }
        try {
            (void)backward_substitution(l, {1, 1});
            FAIL() << "backward solve accepted pivot " << pivot;
        } catch (const InternalFailure& f) {
            EXPECT_EQ(f.message, "Singular matrix in backward substitution");
        }
    }
    // Right-hand sides are not checked: NaN passes through.
    const Vector<2> y = forward_substitution(identity<2>(), {1.0, kNaN});
    EXPECT_EQ(y[0], 1.0);
    EXPECT_TRUE(std::isnan(y[1]));
    EXPECT_TRUE(std::isnan(backward_substitution(identity<2>(), y)[0]));
}

// ---------------------------------------------------------------------------------------------
// Generalized eigenproblem

TEST(GeneralizedEigen, WorkedExamples) {
    const auto id = generalized_eigen(identity<4>(), identity<4>(), 30, 0.0, 1e-10);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value().iterations, 0u);
    EXPECT_TRUE(same_bits(id.value().eigenvectors, identity<4>()));
    for (double v : id.value().eigenvalues) EXPECT_EQ(v, 1.0);

    const auto d = generalized_eigen(diagonal<2>({2, 3}), diagonal<2>({4, 1}), 30, 0.0, 1e-10);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value().eigenvalues, (Vector<2>{3.0, 0.5}));
    EXPECT_TRUE(same_bits(d.value().eigenvectors, from_rows<2>({{0, 1}, {1, 0}})));

    EXPECT_EQ(generalized_eigen(diagonal<2>({2, 3}), Matrix<2>{}, 30, 0.0, 1e-10).error(),
              LinalgError::NotPositiveDefinite);
    const auto plain = generalized_eigen(from_rows<2>({{2, 1}, {1, 3}}), Matrix<2>{}, 30, 1.0, 1e-10);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().eigenvalues, (Vector<2>{3.618033988749894, 1.3819660112501047}));

    const auto half = generalized_eigen(from_rows<2>({{2, 1}, {1, 2}}), diagonal<2>({2, 2}), 30, 0.0, 1e-10);
    ASSERT_TRUE(half.ok());
    EXPECT_EQ(half.value().eigenvalues, (Vector<2>{1.4999999999999996, 0.4999999999999999}));
    for (std::size_t k = 0; k < 2; ++k) {
        const double n2 = half.value().eigenvectors(0, k) * half.value().eigenvectors(0, k) +
                          half.value().eigenvectors(1, k) * half.value().eigenvectors(1, k);
        EXPECT_NEAR(n2, 1.0, 1e-15);
    }

    EXPECT_EQ(generalized_eigen(identity<2>(), identity<2>(), 30, -1.0, 1e-10).error(),
              LinalgError::NotPositiveDefinite);
    EXPECT_EQ(generalized_eigen(identity<2>(), identity<2>(), 0, 0.0, 1e-10).error(),
              LinalgError::ConvergenceFailed);
    // An unusable B wins over max_iters = 0.
    EXPECT_EQ(generalized_eigen(identity<2>(), Matrix<2>{}, 0, 0.0, 1e-10).error(),
              LinalgError::NotPositiveDefinite);
}

// The CSP form of the problem: one class's covariance A against the sum B of both classes'.
template <std::size_t N>
std::pair<Matrix<N>, Matrix<N>> class_and_composite(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Matrix<N> a = random_spd<N>(rng, 0.0);
    return {a, matrix_add(a, random_spd<N>(rng, 0.0))};
}

template <std::size_t N>
void check_generalized(std::uint64_t seed) {
    SCOPED_TRACE(N);
    const auto [a, b] = class_and_composite<N>(seed);
    const auto got = generalized_eigen(a, b, 30, 1e-6, 1e-10);
    ASSERT_TRUE(got.ok());
    // A v = lambda (B + rI) v, with unit-length columns.
    Matrix<N> breg = b;
    add_diagonal(breg, 1e-6);
    const Matrix<N>& v = got.value().eigenvectors;
    for (std::size_t k = 0; k < N; ++k) {
        double n2 = 0.0;
        for (std::size_t i = 0; i < N; ++i) n2 += v(i, k) * v(i, k);
        EXPECT_NEAR(n2, 1.0, 1e-12);
        for (std::size_t i = 0; i < N; ++i) {
            double av = 0.0, bv = 0.0;
            for (std::size_t j = 0; j < N; ++j) {
                av += a(i, j) * v(j, k);
                bv += breg(i, j) * v(j, k);
            }
            EXPECT_NEAR(av, got.value().eigenvalues[k] * bv, 1e-9);
        }
    }
}

TEST(GeneralizedEigen, AgreesToTheBitWithTheCompositionOfTheRoutines) {
    check_generalized<2>(21);
    check_generalized<4>(22);
    check_generalized<8>(23);
    check_generalized<16>(24);
    check_generalized<32>(25);
    check_generalized<64>(26);
}

// A, B and the regularization times one power of four pose the same problem: the solver brings
// them to unit size first, so the eigenpairs agree to the bit with the unscaled ones.
// Unscaled, the factor of B + rI at 4^-170 (entries near 1e-102) and below meets the pivot bound,
// and at 4^260 (near 1e156) the products overflow.
template <std::size_t N>
void expect_same_generalized_at_every_scale(std::uint64_t seed) {
    SCOPED_TRACE(N);
    const auto [a, b] = class_and_composite<N>(seed);
    for (double regularization : {0.0, 1e-6}) {
        const auto plain = generalized_eigen(a, b, 30, regularization, 1e-10);
        ASSERT_TRUE(plain.ok());
        for (int k : {-300, -170, -40, -13, 13, 40, 170, 260}) {
            SCOPED_TRACE(k);
            Matrix<N> sa;
            Matrix<N> sb;
            for (std::size_t i = 0; i < N * N; ++i) {
                sa.a[i] = std::ldexp(a.a[i], 2 * k);
                sb.a[i] = std::ldexp(b.a[i], 2 * k);
            }
            const auto got = generalized_eigen(sa, sb, 30, std::ldexp(regularization, 2 * k), 1e-10);
            ASSERT_TRUE(got.ok());
            EXPECT_TRUE(same_bits(got.value().eigenvectors, plain.value().eigenvectors));
            EXPECT_TRUE(same_bits(got.value().eigenvalues, plain.value().eigenvalues));
        }
    }
}

TEST(GeneralizedEigen, TinyAndHugeScalesPoseTheSameProblem) {
    expect_same_generalized_at_every_scale<4>(41);
    expect_same_generalized_at_every_scale<16>(42);
    expect_same_generalized_at_every_scale<64>(43);

    // The pivot bound is relative to B: a tiny identity poses the problem of the identity, while
    // a B with a zero row stays refused at every scale.
    const auto tiny = generalized_eigen(identity<2>(), matrix_scale(identity<2>(), 1e-40), 30, 0.0, 1e-10);
    ASSERT_TRUE(tiny.ok());
    EXPECT_DOUBLE_EQ(tiny.value().eigenvalues[0], 1e40);
    for (double scale : {1e-30, 1.0, 1e30}) {
        Matrix<2> singular = matrix_scale(identity<2>(), scale);
        singular(1, 1) = 0.0;
        EXPECT_EQ(generalized_eigen(identity<2>(), singular, 30, 0.0, 1e-10).error(), LinalgError::NotPositiveDefinite);
    }
    // A huge regularization is scaled with B: the problem becomes that of A alone.
    std::mt19937_64 rng(44);
    const Matrix<8> a = random_spd<8>(rng, 0.0);
    const auto huge = generalized_eigen(a, random_spd<8>(rng, 0.0), 30, 0x1p1000, 1e-10);
    ASSERT_TRUE(huge.ok());
    const auto alone = symmetric_eigen(a, 30, 1e-10);
    ASSERT_TRUE(alone.ok());
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_NEAR(std::ldexp(huge.value().eigenvalues[k], 1000), alone.value().eigenvalues[k], 1e-12);
        double dot = 0.0;
        for (std::size_t i = 0; i < 8; ++i) dot += huge.value().eigenvectors(i, k) * alone.value().eigenvectors(i, k);
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12);
    }
}

TEST(GeneralizedEigen, Order64RunsOnASmallThreadStack) {
    std::mt19937_64 rng(9);
    const auto a = std::make_unique<Matrix<64>>(random_spd<64>(rng, 0.0));
    const auto b = std::make_unique<Matrix<64>>(random_spd<64>(rng, 0.1));
    auto result = std::make_unique<LinalgResult<EigenDecomposition<64>>>();
    auto ws = std::make_unique<GeneralizedEigenWorkspace<64>>();
    bool ok = false, in_place_ok = false;
    auto in_place = std::make_unique<EigenDecomposition<64>>();
    run_with_stack(160 * 1024, [&] {
        *result = generalized_eigen(*a, *b, 30, 0.0, 1e-10);
        ok = result->ok();
        in_place_ok = !generalized_eigen_in_place(*a, *b, 30, 0.0, 1e-10, *in_place, *ws);
    });
    ASSERT_TRUE(ok && in_place_ok);
    EXPECT_TRUE(same_bits(result->value().eigenvectors, in_place->eigenvectors));
}
