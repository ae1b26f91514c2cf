// Fixed-order dense linear algebra in 64-bit floats: the matrix type, elementary products,
// the cyclic Jacobi eigensolver, Cholesky factorisation with its triangular solves, and the
// generalized symmetric-definite eigenproblem.
//
// Every sum starts from +0.0 (or from its stated first term) and takes its terms in ascending
// index order, and every product is rounded before it is added: the build forbids FMA
// contraction, so results are reproducible to the last bit. The eigensolvers depend on that,
// down to the order of eigenvectors of equal eigenvalues, which callers pick by position.
//
// Large orders hold big values (a Matrix<64> is 32 KiB), so the routines take their inputs by
// reference and build their results in the caller's storage (the returned value) wherever the
// arithmetic allows; the in-place forms let a caller keep every working matrix in its own object.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "dispatch.hpp"
#include "failure.hpp"
#include "interrupt.hpp"
#include "result.hpp"

namespace vantelis {

// Square matrix of order N, row-major: element (i, j) sits at a[i * N + j].
template <std::size_t N>
struct Matrix {
    static_assert(N > 0, "a matrix has at least one row");
    double a[N * N] = {};

    double& operator()(std::size_t i, std::size_t j) {
        if (i >= N || j >= N) fail("Index out of bounds");
        return a[i * N + j];
    }
    double operator()(std::size_t i, std::size_t j) const {
        if (i >= N || j >= N) fail("Index out of bounds");
        return a[i * N + j];
    }
    double* row(std::size_t i) { return a + i * N; }
    const double* row(std::size_t i) const { return a + i * N; }
};

template <std::size_t N>
using Vector = std::array<double, N>;

enum class LinalgError : std::uint8_t {
    NotPositiveDefinite = 0,
    ConvergenceFailed = 1,
    NumericalInstability = 2,
    DimensionMismatch = 3,
};

constexpr std::string_view to_string(LinalgError error) {
    switch (error) {
        case LinalgError::NotPositiveDefinite: return "NotPositiveDefinite";
        case LinalgError::ConvergenceFailed: return "ConvergenceFailed";
        case LinalgError::NumericalInstability: return "NumericalInstability";
        case LinalgError::DimensionMismatch: return "DimensionMismatch";
    }
    return "LinalgError";
}

// Result of the linear-algebra routines that can fail: their value or a LinalgError.
template <class T>
using LinalgResult = Result<T, LinalgError>;

// Eigenpairs: column k of `eigenvectors` belongs to eigenvalue k; eigenvalues descend.
template <std::size_t N>
struct EigenDecomposition {
    Matrix<N> eigenvectors;
    Vector<N> eigenvalues = {};
    std::uint64_t iterations = 0;
    double off_diagonal_norm = 0.0;
};

// ---------------------------------------------------------------------------------------------
// Elementary operations

template <std::size_t N>
Matrix<N> identity() {
    Matrix<N> m;
    for (std::size_t i = 0; i < N; ++i) m.a[i * N + i] = 1.0;
    return m;
}

template <std::size_t N>
Matrix<N> transpose(const Matrix<N>& m) {
    Matrix<N> t;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) t.a[i * N + j] = m.a[j * N + i];
    return t;
}

// C(i, j) = sum over k of A(i, k) * B(k, j). The loop runs i, k, j so that B is read by rows;
// each C(i, j) still receives its terms in ascending k, starting from +0.0.
// Every jump target, the inner loop's head among them, starts on a 32-byte boundary: at order 8
// that loop is 32 bytes run four times, and where the linker happened to place it across a
// 64-byte line, the same machine code measured slower than where it did not.
#if defined(__GNUC__) && !defined(__clang__)
#define VANTELIS_ALIGNED_JUMPS [[gnu::optimize("align-labels=32")]]
#else
#define VANTELIS_ALIGNED_JUMPS
#endif
template <std::size_t N>
VANTELIS_ALIGNED_JUMPS Matrix<N> matmul(const Matrix<N>& a, const Matrix<N>& b) {
    Matrix<N> c;
    for (std::size_t i = 0; i < N; ++i) {
        double* ci = c.a + i * N;
        for (std::size_t k = 0; k < N; ++k) {
            const double aik = a.a[i * N + k];
            const double* bk = b.a + k * N;
            for (std::size_t j = 0; j < N; ++j) ci[j] += aik * bk[j];
        }
    }
    return c;
}
#undef VANTELIS_ALIGNED_JUMPS

template <std::size_t N>
Vector<N> matvec(const Matrix<N>& m, const Vector<N>& x) {
    Vector<N> y{};
    for (std::size_t i = 0; i < N; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < N; ++k) sum += m.a[i * N + k] * x[k];
        y[i] = sum;
    }
    return y;
}

template <std::size_t N>
Matrix<N> matrix_add(const Matrix<N>& a, const Matrix<N>& b) {
    Matrix<N> c;
    for (std::size_t i = 0; i < N * N; ++i) c.a[i] = a.a[i] + b.a[i];
    return c;
}

template <std::size_t N>
Matrix<N> matrix_scale(const Matrix<N>& a, double s) {
    Matrix<N> c;
    for (std::size_t i = 0; i < N * N; ++i) c.a[i] = a.a[i] * s;
    return c;
}

template <std::size_t N>
void add_diagonal(Matrix<N>& a, double s) {
    for (std::size_t i = 0; i < N; ++i) a.a[i * N + i] = s + a.a[i * N + i];
}

template <std::size_t N>
double frobenius_norm(const Matrix<N>& a) {
    double sum = 0.0;
    for (std::size_t i = 0; i < N * N; ++i) sum += a.a[i] * a.a[i];
    return std::sqrt(sum);
}

// V * diag(w) * V^T, each term formed as (w(k) * V(i, k)) * V(j, k). It cannot fail.
template <std::size_t N>
Matrix<N> from_eigen(const Matrix<N>& v, const Vector<N>& w) {
    Matrix<N> out;
    for (std::size_t i = 0; i < N; ++i) {
        const double* vi = v.a + i * N;
        for (std::size_t j = 0; j < N; ++j) {
            const double* vj = v.a + j * N;
            double sum = 0.0;
            for (std::size_t k = 0; k < N; ++k) sum += (w[k] * vi[k]) * vj[k];
            out.a[i * N + j] = sum;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Cyclic Jacobi eigensolver

namespace detail {

// Sum of the squares of the strictly upper triangle, row by row.
template <std::size_t N>
double upper_off_diagonal_squares(const double* w) {
    double off2 = 0.0;
    for (std::size_t p = 0; p + 1 < N; ++p) {
        const double* row = w + p * N;
        for (std::size_t q = p + 1; q < N; ++q) off2 += row[q] * row[q];
    }
    return off2;
}

// The range of largest entries within which the eigensolvers work on a matrix as it is: there its
// squares, and their sums over every entry, neither underflow nor overflow.
inline constexpr double kBalancedLow = 1e-100;
inline constexpr double kBalancedHigh = 1e100;

// The largest |x| of n values; NaNs are passed over (they fail the solvers by themselves).
inline double largest_magnitude(const double* x, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(x[i]) > largest) largest = std::fabs(x[i]);
    return largest;
}

// The bit-level helpers below read and build doubles as IEEE 754 binary64 values.
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == sizeof(std::uint64_t),
              "doubles are IEEE 754 binary64");

// The exponent e of a finite nonzero x = f * 2^e with f in [0.5, 1), as std::frexp gives it, read
// from the bits so that a hot path pays no library call. A subnormal is first brought into the
// normal range by the exact factor 2^54.
inline int binary_exponent(double x) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased != 0) return biased - 1022;
    bits = std::bit_cast<std::uint64_t>(x * 0x1p54);
    biased = static_cast<int>((bits >> 52) & 0x7ff);
    return biased - 1022 - 54;
}

// 2^e as a double, for e in [-1074, 1023] (below -1022 a subnormal), built from its bits.
inline double power_of_two(int e) {
    if (e >= -1022) return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
    return std::bit_cast<double>(std::uint64_t{1} << (e + 1074));
}

// Row accessors. The column helpers below and add_centred_products (outer_sums.hpp) read their
// rows through one: row(i) is a pointer to the W values of row i. packed_rows serves rows stored
// one after the other in one buffer; array_rows serves rows held each in an array of its own.
template <std::size_t W>
auto packed_rows(const double* rows) {
    return [rows](std::size_t i) { return rows + i * W; };
}

template <std::size_t W>
auto array_rows(std::span<const Vector<W>> rows) {
    return [rows](std::size_t i) { return rows[i].data(); };
}

// sums[j] = the sum over the n rows of W values (row i at row(i)), from 0.0 in row order, of
// row(i)[j] * unit; the largest |value| read is returned (NaNs pass over it). A caller that
// balances its data thus finds its scale in the pass that sums it. The sums and the maxima run in
// local arrays, one per column, so no store to `sums` (which might alias the rows) nor any single
// running maximum chains the loop; with a unit of 1 the terms are the values themselves.
template <std::size_t W, class RowAt>
double column_sums(RowAt row, std::size_t n, double unit, double* sums) {
    double acc[W] = {};
    double peak[W] = {};
    const auto pass = [&](auto term) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* x = row(i);
            for (std::size_t j = 0; j < W; ++j) {
                acc[j] += term(x[j]);
                const double magnitude = std::fabs(x[j]);
                peak[j] = magnitude > peak[j] ? magnitude : peak[j];
            }
        }
    };
    if (unit == 1.0)
        pass([](double v) { return v; });
    else
        pass([unit](double v) { return v * unit; });
    double largest = 0.0;
    for (std::size_t j = 0; j < W; ++j) {
        sums[j] = acc[j];
        largest = peak[j] > largest ? peak[j] : largest;
    }
    return largest;
}

// A column of n >= 1 rows of W values that holds one value in every row gets that value, times
// `unit`, as its mean, exactly: a rounded sum would leave every deviation at the same tiny value
// and give the column a spread it does not have, so that a constant channel or feature passed for
// a usable one at some values and scales and not at others. Other columns keep `mean`; ordinary
// ones differ from their first value within a row or two.
template <std::size_t W, class RowAt>
void keep_constant_means_exact(RowAt row, std::size_t n, double unit, double* mean) {
    const double* first = row(0);
    for (std::size_t j = 0; j < W; ++j) {
        std::size_t i = 1;
        while (i < n && row(i)[j] == first[j]) ++i;
        if (i == n) mean[j] = first[j] * unit;
    }
}

// The even exponent s for which largest * 2^s lies in [0.5, 2), or 0 when `largest` is zero or
// infinite (or already there). Scaling by a power of four keeps square roots exact too.
// s stays within [-1024, 1022], so 2^s is itself a double, and even the smallest subnormal
// comes out at 2^-52, well inside the balanced range.
inline int unit_shift(double largest) {
    if (!(largest > 0.0) || std::isinf(largest)) return 0;
    const int exponent = binary_exponent(largest);
    return std::min((exponent & 1) - exponent, 1022);
}

// unit_shift(), but 0 whenever `largest` lies in the balanced range.
inline int balancing_shift(double largest) {
    if (largest >= kBalancedLow && largest <= kBalancedHigh) return 0;
    return unit_shift(largest);
}

// x[i] * 2^shift: exact unless the product underflows, and then correctly rounded.
inline void scale_by_power_of_two(double* x, std::size_t n, int shift) {
    const double factor = power_of_two(shift);
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * factor;
}

// The power of two d for which d^2 * diagonal lies in [0.5, 2), or 1 when `diagonal` is not
// positive and finite (NaN included). d lies within [2^-512, 2^537], a normal double, and d^2 is
// a power of four, so a square root taken after the scaling is the scaled square root, exactly.
inline double equilibration_factor(double diagonal) {
    if (!(diagonal > 0.0) || std::isinf(diagonal)) return 1.0;
    return power_of_two(-(binary_exponent(diagonal) >> 1));
}

// Equilibration of a symmetric n x n matrix by its diagonal, in powers of two (what LAPACK's
// xPOEQUB chooses): d[i] = equilibration_factor(a[i][i]), then a[i][j] <- (a[i][j] * d[i]) * d[j]
// for every element, as two exact steps (d[i] * d[j] itself may not be a double). Unlike the
// balancing above, which moves the whole problem by one power of two, this gives each row and
// column (one observation, one feature) its own: a bound on the factor of D A D is then relative
// to each one's own scale.
//
// Why nothing else changes: every scaling is by a power of two, so each product and sum of the
// factorisation of D A D is the one of A times d[i] d[j], exactly, and its factor is D L to the
// bit. A forward solve of D L on D b therefore gives the unscaled forward solve's values, and the
// backward solve then gives the unscaled solution divided by d: mapped back through d, results
// keep their bits unless a scaled value underflows or overflows. The Kalman gain and the LDA
// direction rely on this.
inline void equilibrate(double* a, double* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[i] = equilibration_factor(a[i * n + i]);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = a + i * n;
        const double di = d[i];
        for (std::size_t j = 0; j < n; ++j) row[j] = (row[j] * di) * d[j];
    }
}

}  // namespace detail

// (u, v) <- (c u - s v, s u + c v) along two distinct rows. Unrolled, the rotations of the Jacobi
// sweep spend less of their time on the loop itself (5 % at order 64).
template <std::size_t N>
inline void rotate_rows(double* __restrict x, double* __restrict y, double c, double s) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < N; ++k) {
        const double u = x[k];
        const double v = y[k];
        x[k] = c * u - s * v;
        y[k] = s * u + c * v;
    }
}

// The cosine and sine of pi/4 as double precision rounds them; they differ in the last place.
inline constexpr double kCosQuarterPi = 0.7071067811865476;
inline constexpr double kSinQuarterPi = 0.7071067811865475;

// Jacobi on `work`, which it overwrites, with the eigenpairs written into `out`. Returns no
// value on success. The working matrix is read as given, both triangles: a rotation reads the
// elements (r, p) and (r, q) of each other row r and writes the result to both mirror positions,
// so an input that is symmetric to the bit stays so. A caller whose sweep limit comes from its
// user passes an `interrupt`, polled once per sweep. The sweeps run in the dispatched build.
namespace detail {

// `scale` is the Frobenius norm of `work`, which the caller has already computed.
template <std::size_t N>
std::optional<LinalgError> jacobi_sweeps(Matrix<N>& work, EigenDecomposition<N>& out, std::uint64_t max_iters,
                                         double tol, double scale, const Interrupt& interrupt) {
    double* w = work.a;
    if (scale < 1e-300) scale = 1.0;
    // A non-finite scale (a NaN or infinite element) would make the bound useless or infinite:
    // fail rather than "converge" unrotated.
    if (!std::isfinite(scale)) return LinalgError::ConvergenceFailed;
    if (max_iters == 0) return LinalgError::ConvergenceFailed;
    const double bound = tol * scale;

    // The rotations are accumulated into the transpose of V, held in the result's storage, so
    // that every column update of V runs along contiguous memory; it is transposed back at the end.
    double* vt = out.eigenvectors.a;
    std::fill(vt, vt + N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i) vt[i * N + i] = 1.0;

    // A rotation reads the elements (r, p) and (r, q) of the other rows. Once p and q have both
    // taken part in a rotation (or the input is symmetric to the bit), every such element equals
    // its mirror, and the faster row form of the rotation gives the same bits.
    bool symmetric = true;
    for (std::size_t i = 0; i < N && symmetric; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (std::bit_cast<std::uint64_t>(w[i * N + j]) != std::bit_cast<std::uint64_t>(w[j * N + i])) {
                symmetric = false;
                break;
            }
    bool touched[N] = {};

    constexpr double n_squared = static_cast<double>(N * N);
    bool converged = false;
    std::uint64_t sweep = 0;
    double off = 0.0;
    for (; sweep < max_iters; ++sweep) {
        interrupt.check();
        const double off2 = detail::upper_off_diagonal_squares<N>(w);
        off = std::sqrt(off2 + off2);
        if (off < bound) {
            converged = true;
            break;
        }
        const bool early = sweep < 3;
        const double threshold = early ? (0.2 * off2) / n_squared : 0.0;

        // A sweep over a symmetric matrix writes each rotation's rows p and q, but of their mirror
        // columns only what the rest of the sweep reads. After the rotation (p, q) the sweep reads
        // whole rows r > p only (as the rows of later pairs), and of those it reads no element of
        // column p before a rotation with p overwrites it. So a rotation writes column q into the
        // rows r > p, column p follows once when p's pairs are done, and the upper triangle, which
        // the rest of the sweep never reads, is copied from the lower one when the sweep ends.
        // Every value read is the one the full mirror writes would have left: the same bits.
        bool lazy = symmetric;
        if (!lazy) {
            lazy = true;
            for (std::size_t i = 0; i < N; ++i) lazy = lazy && touched[i];
        }

        for (std::size_t p = 0; p + 1 < N; ++p) {
            double* wp = w + p * N;
            for (std::size_t q = p + 1; q < N; ++q) {
                double* wq = w + q * N;
                const double x = wp[q];
                if (early && x * x < threshold) continue;
                if (std::fabs(x) < 1e-300) continue;
                const double app = wp[p];
                const double aqq = wq[q];
                if (!early && std::fabs(x) < (std::fabs(app) + std::fabs(aqq)) * 1e-15) continue;

                double c;
                double s;
                if (app == aqq) {
                    c = kCosQuarterPi;
                    s = kSinQuarterPi;
                } else {
                    const double theta = (aqq - app) / (x + x);
                    const double r = std::sqrt(theta * theta + 1.0);
                    const double t = theta >= 0.0 ? 1.0 / (theta + r) : -1.0 / (r - theta);
                    c = 1.0 / std::sqrt(t * t + 1.0);
                    s = t * c;
                }
                const double h = x * (s * (c + c));
                const double c2 = c * c;
                const double s2 = s * s;
                const double new_app = aqq * s2 + (app * c2 - h);
                const double new_aqq = aqq * c2 + (app * s2 + h);
                wp[p] = new_app;
                wq[q] = new_aqq;
                wp[q] = 0.0;
                wq[p] = 0.0;

                if (lazy || (touched[p] && touched[q])) {
                    // Every element (r, p) and (r, q) equals its mirror, so rows p and q can be
                    // read in place of the columns: two contiguous passes, then the mirror writes.
                    rotate_rows<N>(wp, wq, c, s);
                    wp[p] = new_app;
                    wp[q] = 0.0;
                    wq[p] = 0.0;
                    wq[q] = new_aqq;
                    if (lazy) {
                        for (std::size_t r = p + 1; r < N; ++r) w[r * N + q] = wq[r];
                    } else {
                        for (std::size_t r = 0; r < N; ++r) {
                            w[r * N + p] = wp[r];
                            w[r * N + q] = wq[r];
                        }
                    }
                } else {
                    const auto rotate_row = [&](std::size_t r) {
                        double* wr = w + r * N;
                        const double u = wr[p];
                        const double v = wr[q];
                        const double new_p = c * u - s * v;
                        const double new_q = s * u + c * v;
                        wr[p] = new_p;
                        wp[r] = new_p;
                        wr[q] = new_q;
                        wq[r] = new_q;
                    };
                    for (std::size_t r = 0; r < p; ++r) rotate_row(r);
                    for (std::size_t r = p + 1; r < q; ++r) rotate_row(r);
                    for (std::size_t r = q + 1; r < N; ++r) rotate_row(r);
                    touched[p] = true;
                    touched[q] = true;
                }

                rotate_rows<N>(vt + p * N, vt + q * N, c, s);
            }
            if (lazy)
                for (std::size_t r = p + 1; r < N; ++r) w[r * N + p] = wp[r];
        }
        if (lazy)
            for (std::size_t r = 0; r < N; ++r)
                for (std::size_t c = r + 1; c < N; ++c) w[r * N + c] = w[c * N + r];
    }
    if (!converged) return LinalgError::ConvergenceFailed;

    // Descending selection sort; of equal values the first found stays, and the exchanges fix
    // the order of equal eigenvalues (callers pick eigenvectors by position).
    double* values = out.eigenvalues.data();
    for (std::size_t i = 0; i < N; ++i) values[i] = w[i * N + i];
    for (std::size_t i = 0; i + 1 < N; ++i) {
        std::size_t m = i;
        for (std::size_t j = i + 1; j < N; ++j)
            if (values[j] > values[m]) m = j;
        if (m != i) {
            std::swap(values[i], values[m]);
            std::swap_ranges(vt + i * N, vt + i * N + N, vt + m * N);  // columns i, m of V
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j) std::swap(vt[i * N + j], vt[j * N + i]);
    out.iterations = sweep;
    out.off_diagonal_norm = off;
    return std::nullopt;
}

}  // namespace detail

// Jacobi on `work` (overwritten; its final contents are unspecified). A matrix whose largest
// entry lies outside the balanced range is first multiplied by a power of four that brings that
// entry near 1, and the eigenvalues are divided by it afterwards: otherwise the squares in the
// norm and in the off-diagonal measure underflow (the sweep would stop before its first
// rotation) or overflow. Every rotation of the scaled matrix is the one of the unscaled matrix,
// with the same cosine and sine, so the eigenvectors do not change. Inside the range nothing is
// scaled, and results keep their bits.
template <std::size_t N>
std::optional<LinalgError> symmetric_eigen_in_place(Matrix<N>& work, EigenDecomposition<N>& out,
                                                    std::uint64_t max_iters, double tol,
                                                    const Interrupt& interrupt = {}) {
    double scale = frobenius_norm(work);
    // The largest entry lies between the norm / N and the norm, so a norm at least a factor 1e10
    // inside the range settles the common case without a pass over the entries.
    static_assert(N < 1e10, "the norm bounds the largest entry only up to a factor N");
    int shift = 0;
    if (!(scale >= detail::kBalancedLow * 1e10 && scale <= detail::kBalancedHigh / 1e10)) {
        shift = detail::balancing_shift(detail::largest_magnitude(work.a, N * N));
        if (shift != 0) {
            detail::scale_by_power_of_two(work.a, N * N, shift);
            scale = frobenius_norm(work);
        }
    }
    const auto sweeps = [&] { return detail::jacobi_sweeps(work, out, max_iters, tol, scale, interrupt); };
    std::optional<LinalgError> error;
    // The AVX2 build of the rotations wins from order 16 on (1.2-1.3x at 32 and 64), not below.
    if constexpr (N >= 16) error = dispatch::run(sweeps);
    else error = sweeps();
    if (error || shift == 0) return error;

    for (double& value : out.eigenvalues) {
        value = std::ldexp(value, -shift);
        // An eigenvalue beyond the range of a double has no value to report.
        if (std::isinf(value)) return LinalgError::ConvergenceFailed;
    }
    out.off_diagonal_norm = std::ldexp(out.off_diagonal_norm, -shift);
    return std::nullopt;
}

// Eigenpairs of the symmetric matrix `a` (not tested for symmetry; the caller's matrix is left
// unchanged). ConvergenceFailed when max_iters is 0, when the convergence test has not passed at
// the start of any sweep, or when the input is not finite.
template <std::size_t N>
LinalgResult<EigenDecomposition<N>> symmetric_eigen(const Matrix<N>& a, std::uint64_t max_iters,
                                                    double tol) {
    LinalgResult<EigenDecomposition<N>> result;
    Matrix<N> work = a;
    if (const auto error = symmetric_eigen_in_place(work, result.value(), max_iters, tol))
        result.set_error(*error);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Cholesky factorisation and triangular solves

inline constexpr double kPivotBound = 1e-15;

namespace detail {

// Factors the lower triangle of `m` in place (column by column, which reads only entries not yet
// overwritten) and zeroes the strict upper triangle. Both pivot tests apply at every diagonal
// position, the last included; a NaN pivot fails them.
template <std::size_t N>
bool cholesky_in_place(double* m) {
    for (std::size_t i = 0; i < N; ++i) {
        double* li = m + i * N;
        double s = li[i];
        for (std::size_t k = 0; k < i; ++k) s -= li[k] * li[k];
        if (!(s > 0.0)) return false;
        const double d = std::sqrt(s);
        if (!(d > kPivotBound)) return false;
        li[i] = d;
        for (std::size_t j = i + 1; j < N; ++j) {
            double* lj = m + j * N;
            double t = lj[i];
            for (std::size_t k = 0; k < i; ++k) t -= lj[k] * li[k];
            lj[i] = t / d;
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j) m[i * N + j] = 0.0;
    return true;
}

// The two solves with the factor `l` (row-major, order N, lower triangle read), each in place of
// its right-hand side: forward_substitute turns b into y with L y = b, backward_substitute turns y
// into x with L^T x = y. Nothing is tested: the caller vouches that every diagonal element
// exceeds the pivot bound, as a factor that cholesky_in_place accepted does. Always inlined: a
// call would send a small right-hand side through memory, where the caller's next read of it
// as a vector waits on two scalar stores.
template <std::size_t N>
[[gnu::always_inline]] inline void forward_substitute(const double* l, double* b) {
    for (std::size_t i = 0; i < N; ++i) {
        const double* li = l + i * N;
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= li[k] * b[k];
        b[i] = s / li[i];
    }
}

template <std::size_t N>
[[gnu::always_inline]] inline void backward_substitute(const double* l, double* y) {
    for (std::size_t i = N; i-- > 0;) {
        double s = y[i];
        for (std::size_t k = i + 1; k < N; ++k) s -= l[k * N + i] * y[k];
        y[i] = s / l[i * N + i];
    }
}

}  // namespace detail

// Lower factor L with A = L * L^T, reading only the lower triangle of `a`. Every diagonal element
// of a returned factor exceeds 1e-15, so the solves below never fail on it.
template <std::size_t N>
LinalgResult<Matrix<N>> cholesky(const Matrix<N>& a) {
    LinalgResult<Matrix<N>> result;
    Matrix<N>& l = result.value();
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j <= i; ++j) l.a[i * N + j] = a.a[i * N + j];
    if (!detail::cholesky_in_place<N>(l.a)) result.set_error(LinalgError::NotPositiveDefinite);
    return result;
}

// y with L * y = b (lower triangle of L read, diagonal included).
template <std::size_t N>
Vector<N> forward_substitution(const Matrix<N>& l, const Vector<N>& b) {
    for (std::size_t i = 0; i < N; ++i)
        if (!(std::fabs(l.a[i * N + i]) > kPivotBound)) fail("Singular matrix in forward substitution");
    Vector<N> y = b;
    detail::forward_substitute<N>(l.a, y.data());
    return y;
}

// x with L^T * x = y, using the same lower-triangular L (its column i serves as row i of L^T).
template <std::size_t N>
Vector<N> backward_substitution(const Matrix<N>& l, const Vector<N>& y) {
    for (std::size_t i = N; i-- > 0;)
        if (!(std::fabs(l.a[i * N + i]) > kPivotBound)) fail("Singular matrix in backward substitution");
    Vector<N> x = y;
    detail::backward_substitute<N>(l.a, x.data());
    return x;
}

// ---------------------------------------------------------------------------------------------
// Generalized symmetric-definite eigenproblem A v = lambda (B + r I) v

// Working storage of the reduction; a caller that solves often at a large order can keep it in
// its own object instead of on the stack.
template <std::size_t N>
struct GeneralizedEigenWorkspace {
    Matrix<N> work;         // B + rI, then L, then L^-1 A, then C = L^-1 A L^-T (Jacobi's copy)
    Matrix<N> inverse;      // L^-1
    Vector<N> scratch = {}; // one row or column in flight
};

// Result in `out`; the eigenvectors are (L^-1)^T times those of C, each column scaled to unit
// Euclidean length when its norm exceeds 1e-15. The arithmetic is that of
// matmul(matmul(L^-1, A), transpose(L^-1)) and matmul(transpose(L^-1), Y), element for element.
// `a` must not be `out.eigenvectors`.
//
// A, B and the regularization are first multiplied by the power of four that brings the largest
// of |B(i, j)| (lower triangle) and |regularization| into [0.5, 2). The problem, its eigenvalues
// and eigenvectors stay the same, and so do their bits: the factor of the scaled B + rI is that
// of B + rI times a power of two, its inverse the inverse divided by it, C the same C, and the
// back-transformed columns differ from the unscaled ones by a power of two that their
// normalisation removes. What the scaling changes is that the two absolute bounds, 1e-15 on a
// diagonal element of the factor and on a back-transformed column's norm, now meet a matrix of
// unit size: they are bounds relative to B + rI, and the answer does not depend on the units of A
// and B (at tiny scales the factor no longer fails the pivot bound, at huge ones the columns are
// still normalised, and the scaled entries stay finite). The callers form A and B as covariances
// of raw data, which squares it: their own range of units ends where those squares leave float64,
// about 1e-154 to 1e154 in the data's units.
template <std::size_t N>
std::optional<LinalgError> generalized_eigen_in_place(const Matrix<N>& a, const Matrix<N>& b,
                                                      std::uint64_t max_iters,
                                                      double regularization, double tol,
                                                      EigenDecomposition<N>& out,
                                                      GeneralizedEigenWorkspace<N>& ws,
                                                      const Interrupt& interrupt = {}) {
    double* w = ws.work.a;
    double* inv = ws.inverse.a;
    double* tmp = ws.scratch.data();

    double largest = detail::largest_magnitude(&regularization, 1);
    for (std::size_t i = 0; i < N; ++i) largest = std::max(largest, detail::largest_magnitude(b.a + i * N, i + 1));
    const int shift = detail::unit_shift(largest);
    // The scaled A waits in the result's eigenvector storage, which the Jacobi run fills only later.
    const double* a_rows = a.a;
    std::copy(b.a, b.a + N * N, w);
    if (shift != 0) {
        detail::scale_by_power_of_two(w, N * N, shift);
        double* scaled = out.eigenvectors.a;
        std::copy(a.a, a.a + N * N, scaled);
        detail::scale_by_power_of_two(scaled, N * N, shift);
        a_rows = scaled;
    }
    const double scaled_regularization = std::ldexp(regularization, shift);
    for (std::size_t i = 0; i < N; ++i) w[i * N + i] = scaled_regularization + w[i * N + i];
    if (!detail::cholesky_in_place<N>(w)) return LinalgError::NotPositiveDefinite;

    // Column k of L^-1 is the forward solve of the unit vector e_k.
    for (std::size_t k = 0; k < N; ++k) {
        for (std::size_t i = 0; i < N; ++i) {
            const double* li = w + i * N;
            double s = i == k ? 1.0 : 0.0;
            for (std::size_t j = 0; j < i; ++j) s -= li[j] * tmp[j];
            tmp[i] = s / li[i];
        }
        for (std::size_t i = 0; i < N; ++i) inv[i * N + k] = tmp[i];
    }

    // P = L^-1 A into the working matrix (L is no longer needed).
    for (std::size_t i = 0; i < N; ++i) {
        double* pi = w + i * N;
        std::fill(pi, pi + N, 0.0);
        for (std::size_t k = 0; k < N; ++k) {
            const double lik = inv[i * N + k];
            const double* ak = a_rows + k * N;
            for (std::size_t j = 0; j < N; ++j) pi[j] += lik * ak[j];
        }
    }
    // C = P (L^-1)^T, row by row over P: row i of C needs only row i of P.
    for (std::size_t i = 0; i < N; ++i) {
        double* pi = w + i * N;
        for (std::size_t j = 0; j < N; ++j) {
            const double* lj = inv + j * N;
            double s = 0.0;
            for (std::size_t k = 0; k < N; ++k) s += pi[k] * lj[k];
            tmp[j] = s;
        }
        std::copy(tmp, tmp + N, pi);
    }

    if (const auto error = symmetric_eigen_in_place(ws.work, out, max_iters, tol, interrupt)) return error;

    // Back-transform column by column in place: column k of V needs only column k of Y.
    double* v = out.eigenvectors.a;
    for (std::size_t k = 0; k < N; ++k) {
        for (std::size_t i = 0; i < N; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < N; ++j) s += inv[j * N + i] * v[j * N + k];
            tmp[i] = s;
        }
        double sum = 0.0;
        for (std::size_t i = 0; i < N; ++i) sum += tmp[i] * tmp[i];
        const double norm = std::sqrt(sum);
        if (norm > 1e-15)
            for (std::size_t i = 0; i < N; ++i) tmp[i] = tmp[i] / norm;
        for (std::size_t i = 0; i < N; ++i) v[i * N + k] = tmp[i];
    }
    return std::nullopt;
}

template <std::size_t N>
LinalgResult<EigenDecomposition<N>> generalized_eigen(const Matrix<N>& a, const Matrix<N>& b,
                                                      std::uint64_t max_iters,
                                                      double regularization, double tol) {
    LinalgResult<EigenDecomposition<N>> result;
    GeneralizedEigenWorkspace<N> ws;
    if (const auto error = generalized_eigen_in_place(a, b, max_iters, regularization, tol,
                                                      result.value(), ws))
        result.set_error(*error);
    return result;
}

}  // namespace vantelis
