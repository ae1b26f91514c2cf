// Riemannian geometry of symmetric positive definite (SPD) matrices: matrix functions through the
// eigendecomposition, the affine-invariant distance, the Frechet (Karcher) mean, and projection to
// and from the tangent space at a reference point.
//
// Inputs are read as given: nothing is symmetrised or tested for symmetry. Every decomposition is
// the cyclic Jacobi of linalg.hpp with at most 50 sweeps and tolerance 1e-12. At order 32 a matrix
// is 8 KiB, so every routine works in storage its caller provides (a workspace that the binding
// keeps on the heap) and builds its results there instead of in stack temporaries.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <variant>

#include "interrupt.hpp"
#include "linalg.hpp"

namespace vantelis {

inline constexpr std::uint64_t kSpdMaxSweeps = 50;
inline constexpr double kSpdTolerance = 1e-12;

// The scalar functions that the matrix functions apply to the eigenvalues.
enum class SpdFunction : std::uint8_t { Exp, Log, Sqrt, InvSqrt };

// Working storage of one eigendecomposition: the matrix to decompose (overwritten) and its result.
template <std::size_t N>
struct EigenScratch {
    Matrix<N> work;
    EigenDecomposition<N> eigen;
};

namespace detail {

// dst = a * b and dst = V diag(w) V^T, built in dst's own storage: the returned matrix is
// constructed in place, never in a stack temporary. dst must not be one of the operands.
template <std::size_t N>
void multiply_into(Matrix<N>& dst, const Matrix<N>& a, const Matrix<N>& b) {
    ::new (static_cast<void*>(&dst)) Matrix<N>(matmul(a, b));
}

template <std::size_t N>
bool all_finite(const Matrix<N>& m) {
    for (const double x : m.a)
        if (!std::isfinite(x)) return false;
    return true;
}

template <std::size_t N>
void from_eigen_into(Matrix<N>& dst, const Matrix<N>& v, const Vector<N>& w) {
    ::new (static_cast<void*>(&dst)) Matrix<N>(from_eigen(v, w));
}

template <std::size_t N>
std::optional<LinalgError> decompose(EigenScratch<N>& s) {
    return symmetric_eigen_in_place(s.work, s.eigen, kSpdMaxSweeps, kSpdTolerance);
}

// Plain ordered comparisons: a NaN eigenvalue is never rejected, and -0.0 counts as zero.
constexpr bool rejects(SpdFunction f, double lambda) {
    switch (f) {
        case SpdFunction::Exp: return false;
        case SpdFunction::Sqrt: return lambda < 0.0;
        case SpdFunction::Log:
        case SpdFunction::InvSqrt: return lambda <= 0.0;
    }
    return false;
}

inline double apply(SpdFunction f, double lambda) {
    switch (f) {
        case SpdFunction::Exp: return std::exp(lambda);
        case SpdFunction::Log: return std::log(lambda);
        case SpdFunction::Sqrt: return std::sqrt(lambda);
        case SpdFunction::InvSqrt: return 1.0 / std::sqrt(lambda);
    }
    return lambda;
}

// V f(Lambda) V^T from the decomposition held in `s`; NotPositiveDefinite at the first eigenvalue
// (in descending order) outside the function's domain, before anything is written.
template <std::size_t N>
std::optional<LinalgError> rebuild(const EigenScratch<N>& s, SpdFunction f, Matrix<N>& out) {
    Vector<N> values{};
    for (std::size_t k = 0; k < N; ++k) {
        const double lambda = s.eigen.eigenvalues[k];
        if (rejects(f, lambda)) return LinalgError::NotPositiveDefinite;
        values[k] = apply(f, lambda);
    }
    from_eigen_into(out, s.eigen.eigenvectors, values);
    return std::nullopt;
}

// (w * x) * w into the scratch's working matrix, then its decomposition.
template <std::size_t N>
std::optional<LinalgError> decompose_whitened(const Matrix<N>& w, const Matrix<N>& x, Matrix<N>& product,
                                              EigenScratch<N>& s) {
    multiply_into(product, w, x);
    multiply_into(s.work, product, w);
    return decompose(s);
}

}  // namespace detail

// f(A), that is matrix_exp, matrix_log, matrix_sqrt or matrix_inv_sqrt of A, written to `out`
// (which may not be part of `s`).
template <std::size_t N>
std::optional<LinalgError> matrix_function(const Matrix<N>& a, SpdFunction f, Matrix<N>& out,
                                           EigenScratch<N>& s) {
    s.work = a;
    if (const auto error = detail::decompose(s)) return error;
    return detail::rebuild(s, f, out);
}

// The whitener of the distance and of recentring.
template <std::size_t N>
std::optional<LinalgError> matrix_inv_sqrt(const Matrix<N>& a, Matrix<N>& out, EigenScratch<N>& s) {
    return matrix_function(a, SpdFunction::InvSqrt, out, s);
}

// A^(1/2) and A^(-1/2) from one decomposition of A: the same bits as matrix_sqrt followed by
// matrix_inv_sqrt, each of which would decompose A identically.
template <std::size_t N>
std::optional<LinalgError> matrix_sqrt_and_inv_sqrt(const Matrix<N>& a, Matrix<N>& sqrt_out,
                                                    Matrix<N>& inv_sqrt_out, EigenScratch<N>& s) {
    s.work = a;
    if (const auto error = detail::decompose(s)) return error;
    if (const auto error = detail::rebuild(s, SpdFunction::Sqrt, sqrt_out)) return error;
    return detail::rebuild(s, SpdFunction::InvSqrt, inv_sqrt_out);
}

// ---------------------------------------------------------------------------------------------
// Affine-invariant distance d(A, B) = || log(A^(-1/2) B A^(-1/2)) ||_F

template <std::size_t N>
struct DistanceWorkspace {
    Matrix<N> whitener;  // A^(-1/2)
    Matrix<N> product;   // W B
    EigenScratch<N> eigen;
};

// W B W into `out`, given W = A^(-1/2): B recentred on A. False, with `out` unspecified, when a
// finite B comes out not finite: a reference A near singular whitens it past the largest double,
// and there is no value to report (an infinity would pass for one). A B that was not finite on
// input goes through as the arithmetic leaves it.
template <std::size_t N>
bool recenter_whitened(const Matrix<N>& w, const Matrix<N>& b, Matrix<N>& out, DistanceWorkspace<N>& ws) {
    detail::multiply_into(ws.product, w, b);
    detail::multiply_into(out, ws.product, w);
    return detail::all_finite(out) || !detail::all_finite(b);
}

// The distance from A to B given W = A^(-1/2), for callers that measure one A against several B.
template <std::size_t N>
LinalgResult<double> riemannian_distance_whitened(const Matrix<N>& w, const Matrix<N>& b,
                                                  DistanceWorkspace<N>& ws) {
    if (const auto error = detail::decompose_whitened(w, b, ws.product, ws.eigen)) return *error;
    const auto& values = ws.eigen.eigen.eigenvalues;
    for (std::size_t k = 0; k < N; ++k)
        if (values[k] <= 0.0) return LinalgError::NotPositiveDefinite;
    double sum = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
        const double l = std::log(values[k]);
        sum += l * l;
    }
    return std::sqrt(sum);
}

template <std::size_t N>
LinalgResult<double> riemannian_distance(const Matrix<N>& a, const Matrix<N>& b, DistanceWorkspace<N>& ws) {
    if (const auto error = matrix_inv_sqrt(a, ws.whitener, ws.eigen)) return *error;
    return riemannian_distance_whitened(ws.whitener, b, ws);
}

// ---------------------------------------------------------------------------------------------
// Frechet mean by the Karcher flow with a shrinking step

template <std::size_t N>
struct FrechetWorkspace {
    Matrix<N> mean;      // the current estimate M
    Matrix<N> sqrt;      // M^(1/2)
    Matrix<N> inv_sqrt;  // M^(-1/2)
    Matrix<N> tangent;   // mean of the inputs' logarithms at M
    Matrix<N> product;   // W X, then S E
    Matrix<N> term;      // the logarithm of one whitened input, then the exponential of the step
    Matrix<N> moved;     // (S E) S
    EigenScratch<N> eigen;
};

// Writes the mean to `out` and returns the number of updates made, or the first error (then `out`
// is untouched). One matrix is returned as it is; max_iters 0 gives the arithmetic mean. The loop
// is bounded only by max_iters, so it polls `interrupt` once per iteration.
template <std::size_t N>
LinalgResult<std::uint64_t> frechet_mean(std::span<const Matrix<N>> matrices, Matrix<N>& out,
                                         std::uint64_t max_iters, double tol, FrechetWorkspace<N>& ws,
                                         const Interrupt& interrupt) {
    constexpr std::size_t kElements = N * N;
    const std::size_t n = matrices.size();
    if (n == 0) return LinalgError::DimensionMismatch;
    if (n == 1) {
        out = matrices[0];
        return std::uint64_t{0};
    }

    double* m = ws.mean.a;
    for (std::size_t i = 0; i < kElements; ++i) m[i] = 0.0;
    for (const Matrix<N>& x : matrices)
        for (std::size_t i = 0; i < kElements; ++i) m[i] = m[i] + x.a[i];
    const double inv_n = 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < kElements; ++i) m[i] = m[i] * inv_n;
    if (max_iters == 0) {
        out = ws.mean;
        return std::uint64_t{0};
    }

    double step = 1.0;
    double previous_norm = std::numeric_limits<double>::max();
    std::uint64_t updates = 0;
    double* t = ws.tangent.a;
    for (;;) {
        interrupt.check();
        if (const auto error = matrix_sqrt_and_inv_sqrt(ws.mean, ws.sqrt, ws.inv_sqrt, ws.eigen)) return *error;

        for (std::size_t i = 0; i < kElements; ++i) t[i] = 0.0;
        for (const Matrix<N>& x : matrices) {
            if (const auto error = detail::decompose_whitened(ws.inv_sqrt, x, ws.product, ws.eigen)) return *error;
            if (const auto error = detail::rebuild(ws.eigen, SpdFunction::Log, ws.term)) return *error;
            for (std::size_t i = 0; i < kElements; ++i) t[i] = t[i] + ws.term.a[i];
        }
        for (std::size_t i = 0; i < kElements; ++i) t[i] = t[i] * inv_n;

        const double norm = frobenius_norm(ws.tangent);
        if (norm < tol) {
            out = ws.mean;
            return updates;
        }
        // An equal, infinite or NaN norm halves the step.
        step = norm < previous_norm ? step * 0.95 : step * 0.5;

        for (std::size_t i = 0; i < kElements; ++i) ws.eigen.work.a[i] = t[i] * step;
        if (const auto error = detail::decompose(ws.eigen)) return *error;
        if (const auto error = detail::rebuild(ws.eigen, SpdFunction::Exp, ws.term)) return *error;
        detail::multiply_into(ws.product, ws.sqrt, ws.term);
        detail::multiply_into(ws.moved, ws.product, ws.sqrt);
        // Symmetrised, so the estimate is symmetric to the last bit after every update.
        const double* p = ws.moved.a;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) m[i * N + j] = (p[i * N + j] + p[j * N + i]) * 0.5;

        ++updates;
        previous_norm = norm;
        if (updates >= max_iters) {
            out = ws.mean;
            return max_iters;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Tangent space at a reference point R

template <std::size_t N>
struct TangentSpaceWorkspace {
    Matrix<N> sqrt;      // a fit's R^(1/2) before it is kept
    Matrix<N> inv_sqrt;  // a fit's R^(-1/2) before it is kept
    Matrix<N> product;
    Matrix<N> function;  // the logarithm or exponential of the whitened matrix
    Matrix<N> tangent;   // the symmetric tangent matrix T
    EigenScratch<N> eigen;
};

// The exponential map's refusal of a tangent vector whose image does not fit in 64-bit floats:
// a whitened eigenvalue above ln(DBL_MAX), about 709.78, has an infinite exponential, which
// would turn the whole rebuilt matrix into NaN; a finite one can still overflow once the
// reference's square roots multiply it.
struct ExpMapOverflow {
    bool operator==(const ExpMapOverflow&) const = default;
};
using ExpMapFailure = std::variant<LinalgError, ExpMapOverflow>;

// The log map of M at R, flattened to the upper triangle of T row by row (diagonal included,
// off-diagonal entries unweighted), and its inverse, the exponential map.
template <std::size_t N>
struct TangentSpace {
    static constexpr std::size_t kVectorLength = N * (N + 1) / 2;

    std::optional<Matrix<N>> reference;
    std::optional<Matrix<N>> reference_sqrt;      // S = R^(1/2)
    std::optional<Matrix<N>> reference_inv_sqrt;  // W = R^(-1/2)

    // Keeps R and its two roots; a failure leaves any earlier fit in force.
    std::optional<LinalgError> fit(const Matrix<N>& r, TangentSpaceWorkspace<N>& ws) {
        if (const auto error = matrix_sqrt_and_inv_sqrt(r, ws.sqrt, ws.inv_sqrt, ws.eigen)) return error;
        reference = r;
        reference_sqrt = ws.sqrt;
        reference_inv_sqrt = ws.inv_sqrt;
        return std::nullopt;
    }

    // T = S log(W M W) S, its upper triangle into `out`.
    std::optional<LinalgError> transform(const Matrix<N>& m, std::span<double, kVectorLength> out,
                                         TangentSpaceWorkspace<N>& ws) const {
        if (!reference_inv_sqrt || !reference_sqrt) return LinalgError::NumericalInstability;
        const Matrix<N>& w = *reference_inv_sqrt;
        const Matrix<N>& s = *reference_sqrt;
        if (const auto error = detail::decompose_whitened(w, m, ws.product, ws.eigen)) return error;
        if (const auto error = detail::rebuild(ws.eigen, SpdFunction::Log, ws.function)) return error;
        detail::multiply_into(ws.product, s, ws.function);
        detail::multiply_into(ws.tangent, ws.product, s);
        std::size_t k = 0;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = i; j < N; ++j) out[k++] = ws.tangent.a[i * N + j];
        return std::nullopt;
    }

    // S exp(W T W) S for the symmetric T whose upper triangle is `v`, or ExpMapOverflow when that
    // matrix is not finite (its input was: a NaN or infinity fails the decomposition). `out` is
    // written only on success.
    std::optional<ExpMapFailure> inverse_transform(std::span<const double, kVectorLength> v, Matrix<N>& out,
                                                   TangentSpaceWorkspace<N>& ws) const {
        if (!reference_inv_sqrt || !reference_sqrt) return LinalgError::NumericalInstability;
        const Matrix<N>& w = *reference_inv_sqrt;
        const Matrix<N>& s = *reference_sqrt;
        std::size_t k = 0;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = i; j < N; ++j) {
                ws.tangent.a[i * N + j] = v[k];
                ws.tangent.a[j * N + i] = v[k];
                ++k;
            }
        if (const auto error = detail::decompose_whitened(w, ws.tangent, ws.product, ws.eigen)) return *error;
        if (const auto error = detail::rebuild(ws.eigen, SpdFunction::Exp, ws.function)) return *error;
        detail::multiply_into(ws.product, s, ws.function);
        detail::multiply_into(ws.tangent, ws.product, s);
        if (!detail::all_finite(ws.tangent)) return ExpMapOverflow{};
        out = ws.tangent;
        return std::nullopt;
    }
};

}  // namespace vantelis
