// Canonical correlation between C signal channels and K reference components, and SSVEP
// detection built on it: sine/cosine references per stimulation frequency, and the choice of the
// frequency whose references correlate best with the signals.
//
// The correlations are the square roots of the eigenvalues of M^T M, where M = Lx^-1 Cxy Ly^-T
// and Lx, Ly are the Cholesky factors of the regularised covariances. Every sum starts from 0.0
// and runs in ascending index order, so a result depends only on the inputs and on (C, K).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "linalg.hpp"
#include "outer_sums.hpp"

namespace vantelis {

// Working values of one canonical correlation. At 64 channels this is about 60 KiB, so callers
// keep it on the heap; the SSVEP detection reuses one for every candidate frequency.
template <std::size_t C, std::size_t K>
struct CcaWorkspace {
    static constexpr std::size_t kBatch = 32;  // rows whose deviations are formed at a time
    double mx[C] = {};
    double my[K] = {};
    double dx[kBatch * C] = {};  // deviations of a batch of signal rows from their means
    double dy[kBatch * K] = {};  // the same for the reference rows
    Matrix<C> lx;                // Sxx, then Cxx, then the Cholesky factor of 2^lx_shift Cxx
    Matrix<K> ly;                // Syy, then Cyy, then the Cholesky factor of a power of four times Cyy
    int lx_shift = 0;            // the even balancing exponent of the signal factor
    double cxy[C * K] = {};      // Sxy, then Cxy; C rows of K
    double z[C * K] = {};        // Lx^-1 Cxy
    double m[C * K] = {};        // Z Ly^-T
    Matrix<K> p;                 // M^T M
    EigenDecomposition<K> eigen;
};

namespace detail {

// Means of the W columns of n rows: each column summed over the rows in ascending order, then
// divided by n; the mean of a constant column is its value, exactly.
template <std::size_t W>
void column_means(const double* rows, std::size_t n, double* mean) {
    column_sums<W>(packed_rows<W>(rows), n, 1.0, mean);
    const double count = static_cast<double>(n);
    for (std::size_t i = 0; i < W; ++i) mean[i] = mean[i] / count;
    keep_constant_means_exact<W>(packed_rows<W>(rows), n, 1.0, mean);
}

// Deviations of rows first .. first + m - 1 from the means.
template <std::size_t W>
void deviations(const double* rows, std::size_t first, std::size_t m, const double* mean, double* out) {
    for (std::size_t t = 0; t < m; ++t)
        for (std::size_t i = 0; i < W; ++i) out[t * W + i] = rows[(first + t) * W + i] - mean[i];
}

// The upper triangle of a sum of centred products, mirrored (element (j, i) would add the same
// products in the same order), scaled by s, regularised on the diagonal, balanced and factored in
// place. Balancing multiplies the covariance and the regularisation by the power of four 2^shift
// that brings the largest of them into [0.5, 2), so that the factorisation's absolute bound, 1e-15
// on a diagonal element of the factor, is a bound relative to the covariance: the answer does not
// depend on the data's units as long as the covariance itself, formed from the raw deviations,
// neither underflows nor overflows (data from about 1e-154 to 1e154). The factor is then
// 2^(shift / 2) times the unbalanced one, exactly.
// No value when the factorisation refuses the matrix: a pivot not positive, or a diagonal element
// of the factor not above 1e-15 (a NaN included), which also keeps every later triangular solve
// away from a tiny divisor.
template <std::size_t W>
std::optional<int> scale_and_factor(Matrix<W>& sums, double s, double regularization) {
    double* a = sums.a;
    for (std::size_t i = 0; i < W; ++i)
        for (std::size_t j = i; j < W; ++j) a[j * W + i] = a[i * W + j] = a[i * W + j] * s;
    const int shift = unit_shift(std::max(largest_magnitude(a, W * W), std::fabs(regularization)));
    if (shift != 0) {
        scale_by_power_of_two(a, W * W, shift);
        regularization = std::ldexp(regularization, shift);
    }
    add_diagonal(sums, regularization);
    if (!cholesky_in_place<W>(a)) return std::nullopt;
    return shift;
}

// The signal half of the computation: channel means and the factor of the regularised signal
// covariance. It depends on the signals alone, so the SSVEP detection does it once for all
// candidate frequencies. Needs n >= 2.
template <std::size_t C, std::size_t K>
bool cca_signal_side(const double* x, std::size_t n, double regularization, CcaWorkspace<C, K>& ws) {
    constexpr std::size_t R = CcaWorkspace<C, K>::kBatch;
    column_means<C>(x, n, ws.mx);
    std::fill(ws.lx.a, ws.lx.a + C * C, 0.0);
    add_centred_products<C, R>(ws.lx.a, packed_rows<C>(x), n, ws.mx, 1.0, ws.dx);
    const std::optional<int> shift = scale_and_factor(ws.lx, 1.0 / (static_cast<double>(n) - 1.0), regularization);
    if (!shift) return false;
    ws.lx_shift = *shift;
    return true;
}

// The rest, once the signal side has succeeded: reference factor, cross-covariance, the two
// solves, M^T M and its eigenvalues. Needs n >= 2.
template <std::size_t C, std::size_t K>
LinalgResult<std::size_t> cca_reference_side(const double* x, const double* y, std::size_t n,
                                             double* out, std::size_t out_len, double regularization,
                                             CcaWorkspace<C, K>& ws) {
    constexpr std::size_t R = CcaWorkspace<C, K>::kBatch;
    const double s = 1.0 / (static_cast<double>(n) - 1.0);
    column_means<K>(y, n, ws.my);
    std::fill(ws.ly.a, ws.ly.a + K * K, 0.0);
    double* cxy = ws.cxy;
    std::fill(cxy, cxy + C * K, 0.0);
    for (std::size_t first = 0; first < n; first += R) {
        const std::size_t m = std::min(R, n - first);
        deviations<C>(x, first, m, ws.mx, ws.dx);
        deviations<K>(y, first, m, ws.my, ws.dy);
        add_outer_products<K, K>(ws.ly.a, ws.dy, ws.dy, m, true);
        add_outer_products<C, K>(cxy, ws.dx, ws.dy, m);
    }
    const std::optional<int> ly_shift = scale_and_factor(ws.ly, s, regularization);
    if (!ly_shift) return LinalgError::NotPositiveDefinite;
    for (std::size_t i = 0; i < C * K; ++i) cxy[i] = cxy[i] * s;
    // With the factors 2^(lx_shift / 2) Lx and 2^(ly_shift / 2) Ly, the cross-covariance scaled by
    // the product of those two powers of two gives the same M, bit for bit. |Cxy(i, k)| is at most
    // sqrt(Cxx(i, i) Cyy(k, k)), so the scaled value stays below about 2 and cannot overflow.
    const int cross_shift = (ws.lx_shift + *ly_shift) / 2;
    if (cross_shift != 0) scale_by_power_of_two(cxy, C * K, cross_shift);

    // Z = Lx^-1 Cxy, one column at a time.
    for (std::size_t k = 0; k < K; ++k) {
        Vector<C> column;
        for (std::size_t i = 0; i < C; ++i) column[i] = cxy[i * K + k];
        const Vector<C> z = forward_substitution(ws.lx, column);
        for (std::size_t i = 0; i < C; ++i) ws.z[i * K + k] = z[i];
    }
    // M = Z Ly^-T: row i of M solves Ly m = row i of Z.
    for (std::size_t i = 0; i < C; ++i) {
        Vector<K> row;
        std::copy(ws.z + i * K, ws.z + i * K + K, row.begin());
        const Vector<K> m = forward_substitution(ws.ly, row);
        std::copy(m.begin(), m.end(), ws.m + i * K);
    }
    // P = M^T M over the C rows in ascending order.
    double* p = ws.p.a;
    std::fill(p, p + K * K, 0.0);
    for (std::size_t i = 0; i < C; ++i) {
        const double* mi = ws.m + i * K;
        for (std::size_t a = 0; a < K; ++a)
            for (std::size_t b = 0; b < K; ++b) p[a * K + b] += mi[a] * mi[b];
    }
    if (const auto error = symmetric_eigen_in_place(ws.p, ws.eigen, 30, 1e-10)) return *error;

    // The eigenvalues are the squared correlations; rounding may push them outside [0, 1].
    constexpr std::size_t count = C < K ? C : K;
    for (std::size_t j = 0; j < count && j < out_len; ++j) {
        const double lambda = ws.eigen.eigenvalues[j];
        if (!(lambda > 0.0)) {
            out[j] = 0.0;
        } else {
            const double r = std::sqrt(lambda);
            out[j] = r > 1.0 ? 1.0 : r;
        }
    }
    return count;
}

}  // namespace detail

// The min(C, K) canonical correlations of n_x signal rows (C values each) and n_y reference rows
// (K values each), in descending order, each in [0, 1]. The first min(out_len, min(C, K)) are
// written to `out`; the result is the count min(C, K), or DimensionMismatch (n_x != n_y),
// NumericalInstability (fewer than 2 rows), NotPositiveDefinite (a regularised covariance that
// does not factor, non-finite input included) or ConvergenceFailed. On failure `out` is untouched.
template <std::size_t C, std::size_t K>
LinalgResult<std::size_t> canonical_correlation(const double* x, std::size_t n_x, const double* y,
                                                std::size_t n_y, double* out, std::size_t out_len,
                                                double regularization, CcaWorkspace<C, K>& ws) {
    if (n_x != n_y) return LinalgError::DimensionMismatch;
    if (n_x < 2) return LinalgError::NumericalInstability;
    if (!detail::cca_signal_side(x, n_x, regularization, ws)) return LinalgError::NotPositiveDefinite;
    return detail::cca_reference_side(x, y, n_x, out, out_len, regularization, ws);
}

// ---------------------------------------------------------------------------------------------
// SSVEP

enum class SsvepError : std::uint8_t {
    InsufficientSamples = 0,
    LengthMismatch = 1,
    LinalgFailed = 2,
    NoTargetFrequencies = 3,
};

constexpr std::string_view to_string(SsvepError error) {
    switch (error) {
        case SsvepError::InsufficientSamples: return "InsufficientSamples";
        case SsvepError::LengthMismatch: return "LengthMismatch";
        case SsvepError::LinalgFailed: return "LinalgFailed";
        case SsvepError::NoTargetFrequencies: return "NoTargetFrequencies";
    }
    return "SsvepError";
}

struct SsvepDetection {
    std::size_t index = 0;     // position of the chosen frequency among the targets
    double correlation = 0.0;  // its largest canonical correlation, in [0, 1]
};

// n rows of 2H values: row t holds sin and cos of harmonic 1, ..., harmonic H of frequency f at
// time t / sample_rate. The products are grouped (h f * 2 pi) * (t / sample_rate), with h f
// formed as f, f + f, f * 3, f * 4. Nothing is checked: any value goes through.
template <std::size_t H>
void fill_ssvep_references(double* rows, std::size_t n, double sample_rate, double frequency) {
    static_assert(H >= 1 && H <= 4, "one to four harmonics");
    constexpr double two_pi = 6.283185307179586;
    double step[H];
    for (std::size_t h = 0; h < H; ++h) {
        const double hf = h == 0 ? frequency
                          : h == 1 ? frequency + frequency
                          : frequency * static_cast<double>(h + 1);
        step[h] = hf * two_pi;
    }
    for (std::size_t t = 0; t < n; ++t) {
        const double x = static_cast<double>(t) / sample_rate;
        double* row = rows + t * 2 * H;
        for (std::size_t h = 0; h < H; ++h) {
            const double angle = step[h] * x;
            row[2 * h] = std::sin(angle);
            row[2 * h + 1] = std::cos(angle);
        }
    }
}

// The target whose references have the largest first canonical correlation with the n signal
// rows (the earliest of equals). Targets for which the correlation fails are skipped; when all
// fail the result is LinalgFailed. `scratch` (n_scratch rows of 2H values) receives each
// target's references in turn.
template <std::size_t C, std::size_t H>
std::variant<SsvepDetection, SsvepError> detect_ssvep_frequency(
    const double* signals, std::size_t n, const double* targets, std::size_t n_targets,
    double* scratch, std::size_t n_scratch, double sample_rate, double regularization,
    CcaWorkspace<C, 2 * H>& ws) {
    constexpr std::size_t K = 2 * H;
    if (n_targets == 0) return SsvepError::NoTargetFrequencies;
    if (n < 2) return SsvepError::InsufficientSamples;
    if (n_scratch != n) return SsvepError::LengthMismatch;

    double best = -1.0;
    std::size_t best_index = 0;
    double correlations[K] = {};
    // The signal side is the same for every target: when it fails, every target fails.
    const bool signals_factor = detail::cca_signal_side(signals, n, regularization, ws);
    for (std::size_t i = 0; i < n_targets; ++i) {
        fill_ssvep_references<H>(scratch, n, sample_rate, targets[i]);
        if (!signals_factor) continue;
        const auto result =
            detail::cca_reference_side(signals, scratch, n, correlations, K, regularization, ws);
        if (!result) continue;
        if (correlations[0] > best) {
            best = correlations[0];
            best_index = i;
        }
    }
    if (best < 0.0) return SsvepError::LinalgFailed;
    return SsvepDetection{best_index, best};
}

}  // namespace vantelis
