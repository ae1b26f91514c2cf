// Event-related potentials: averaging of epochs, and the xDAWN spatial filter (fit and apply).
//
// An epoch is a run of rows of C values (row s = sample s). xDAWN looks for the channel weights
// that maximise the power of the averaged target response relative to the power of all the data:
// the generalized eigenvectors of (covariance of the target average, covariance of every row).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "dispatch.hpp"
#include "failure.hpp"
#include "interrupt.hpp"
#include "lanes.hpp"
#include "linalg.hpp"
#include "outer_sums.hpp"
#include "spatial_error.hpp"
#include "stats.hpp"

namespace vantelis {

// `count` contiguous rows of C values; owns nothing.
struct EpochView {
    const double* rows = nullptr;
    std::size_t count = 0;
};

namespace detail {

// sum[c] += row[c]; the output block never overlaps an epoch, which lets the loop run two lanes wide.
template <std::size_t C>
void add_row(double* __restrict sum, const double* __restrict row) {
    for (std::size_t c = 0; c < C; ++c) sum[c] += row[c];
}

}  // namespace detail

// Sample-by-sample mean of m epochs into the n rows of `out`. Each output value is
// ((0 + e_0) + e_1) + ... + e_(m-1), summed in list order, then divided by m (a division, not a
// multiplication by 1/m). Rows of an epoch beyond n are ignored; an output row beyond an epoch's
// length gets nothing from that epoch but is still divided by m. With m or n zero the output is
// left as it was.
template <std::size_t C>
void average_epochs(const EpochView* epochs, std::size_t m, double* out, std::size_t n) {
    if (m == 0 || n == 0) return;
    std::fill(out, out + n * C, 0.0);
    for (std::size_t e = 0; e < m; ++e) {
        const std::size_t rows = std::min(epochs[e].count, n);
        for (std::size_t s = 0; s < rows; ++s) detail::add_row<C>(out + s * C, epochs[e].rows + s * C);
    }
    const double divisor = static_cast<double>(m);
    for (std::size_t i = 0; i < n * C; ++i) out[i] = out[i] / divisor;
}

// Every working value of one fit. At 64 channels this is about 260 KiB, so callers keep it on the
// heap rather than on the C stack.
template <std::size_t C>
struct XDawnWorkspace {
    OnlineCov<C> signal;  // rows of the target average
    OnlineCov<C> total;   // every row of both classes
    Matrix<C> s;          // covariance of the target average over time
    Matrix<C> x;          // covariance of all rows pooled around one mean
    EigenDecomposition<C> eigen;
    GeneralizedEigenWorkspace<C> solver;
    CovBatch<C> batch;  // deviations of the rows being accumulated
};

namespace detail {

template <std::size_t C>
void clear(OnlineCov<C>& cov) {
    std::fill(cov.comoment, cov.comoment + C * C, 0.0);
    std::fill(cov.mean, cov.mean + C, 0.0);
    cov.count = 0;
}

template <std::size_t C>
void add_epochs(OnlineCov<C>& cov, const EpochView* epochs, std::size_t m, CovBatch<C>& batch) {
    for (std::size_t e = 0; e < m; ++e) add_rows(cov, epochs[e].rows, epochs[e].count, batch);
}

// comoment / (count - 1), the divisor converted once. Only for count >= 2.
template <std::size_t C>
void covariance_into(const OnlineCov<C>& cov, Matrix<C>& out) {
    const double divisor = static_cast<double>(cov.count - 1);
    for (std::size_t k = 0; k < C * C; ++k) out.a[k] = cov.comoment[k] / divisor;
}

// The fit for any filter count up to C; the filter count only decides how many eigenvectors
// are copied out.
template <std::size_t C>
SpatialStatus xdawn_fit_filters(const EpochView* targets, std::size_t n_targets,
                                const EpochView* nontargets, std::size_t n_nontargets, double* work,
                                std::size_t n, double* filters, std::size_t f_count,
                                std::uint64_t max_iters, double regularization, double tol,
                                XDawnWorkspace<C>& ws, const Interrupt& interrupt) {
    if (n_targets == 0 || n_nontargets == 0) return SpatialStatus::InsufficientData;

    average_epochs<C>(targets, n_targets, work, n);
    if (n == 0) return SpatialStatus::InsufficientData;

    clear(ws.signal);
    add_rows(ws.signal, work, n, ws.batch);
    if (ws.signal.count <= 1) return SpatialStatus::InsufficientData;
    covariance_into(ws.signal, ws.s);

    // Epochs are not centred one by one: every row of both classes enters one accumulator.
    clear(ws.total);
    add_epochs(ws.total, targets, n_targets, ws.batch);
    add_epochs(ws.total, nontargets, n_nontargets, ws.batch);
    if (ws.total.count <= 1) return SpatialStatus::InsufficientData;
    covariance_into(ws.total, ws.x);

    if (generalized_eigen_in_place(ws.s, ws.x, max_iters, regularization, tol, ws.eigen, ws.solver,
                                   interrupt))
        return SpatialStatus::EigenDecompositionFailed;

    // Filter f is eigenvector column f, with the length and sign the solver gave it.
    const double* v = ws.eigen.eigenvectors.a;
    for (std::size_t f = 0; f < f_count; ++f)
        for (std::size_t c = 0; c < C; ++c) filters[f * C + c] = v[c * C + f];
    return SpatialStatus::Ok;
}

}  // namespace detail

// Learns F filters (F rows of C values, written only on success) from the target and nontarget
// epochs. `work` (n rows of C values) receives the target average. Returns InsufficientData,
// EigenDecompositionFailed or Ok. max_iters, regularization and tol go to the generalized
// eigensolver unchanged; `interrupt` is polled once per Jacobi sweep.
template <std::size_t C, std::size_t F>
SpatialStatus xdawn_fit(const EpochView* targets, std::size_t n_targets, const EpochView* nontargets,
                        std::size_t n_nontargets, double* work, std::size_t n, double* filters,
                        std::uint64_t max_iters, double regularization, double tol,
                        XDawnWorkspace<C>& ws, const Interrupt& interrupt = {}) {
    static_assert(F >= 1 && F <= C, "xDAWN extracts between one and C filters");
    return detail::xdawn_fit_filters<C>(targets, n_targets, nontargets, n_nontargets, work, n,
                                        filters, F, max_iters, regularization, tol, ws, interrupt);
}

namespace detail {

// R consecutive rows at once: R x F independent running sums, so that the additions of one
// dot product do not wait on each other.
template <std::size_t C, std::size_t F, std::size_t R>
void transform_rows(const double* rows, const double* filters, double* out) {
    double sum[R][F] = {};
    for (std::size_t c = 0; c < C; ++c) {
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            const double x = rows[r * C + c];
#pragma GCC unroll 8
            for (std::size_t f = 0; f < F; ++f) sum[r][f] += filters[f * C + c] * x;
        }
    }
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t f = 0; f < F; ++f) out[r * F + f] = sum[r][f];
}

// The AVX2 form: the weights transposed to C rows of P vectors of four filters (F rounded up to
// P * 4, the padding lanes zero and never stored), so that one channel of one row costs one
// broadcast and one product and sum per vector; R rows in flight. Each lane still adds its
// products one by one in ascending channel order, unfused: the bits of the scalar sum.
template <std::size_t C, std::size_t F, std::size_t R>
[[gnu::always_inline]] inline void transform_rows_wide(const double* rows, const lanes::Double4* wt, double* out) {
    constexpr std::size_t P = (F + 3) / 4;
    lanes::Double4 sum[R][P] = {};
    for (std::size_t c = 0; c < C; ++c) {
#pragma GCC unroll 8
        for (std::size_t r = 0; r < R; ++r) {
            const lanes::Double4 x = lanes::broadcast_lanes<lanes::Double4>(rows[r * C + c]);
#pragma GCC unroll 2
            for (std::size_t p = 0; p < P; ++p) sum[r][p] += wt[c * P + p] * x;
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        double lanes_out[P * 4];
        for (std::size_t p = 0; p < P; ++p) lanes::store_lanes(lanes_out + p * 4, sum[r][p]);
        for (std::size_t f = 0; f < F; ++f) out[r * F + f] = lanes_out[f];
    }
}

// The transposed weights are copied once per trial into a local: at most 64 x 2 vectors (4 KiB),
// small beside a 256 KiB thread stack, where a copy kept in the caller would widen the interface.
template <std::size_t C, std::size_t F>
[[gnu::always_inline]] inline void transform_wide(const double* rows, std::size_t m, const double* filters, double* out) {
    constexpr std::size_t P = (F + 3) / 4;
    constexpr std::size_t R = 4;
    lanes::Double4 wt[C * P];
    static_assert(sizeof wt <= 4096, "the transposed weights stay a small stack local");
    for (std::size_t c = 0; c < C; ++c) {
        double w[P * 4] = {};
        for (std::size_t f = 0; f < F; ++f) w[f] = filters[f * C + c];
        for (std::size_t p = 0; p < P; ++p) wt[c * P + p] = lanes::load_lanes<lanes::Double4>(w + p * 4);
    }
    std::size_t t = 0;
    for (; t + R <= m; t += R) transform_rows_wide<C, F, R>(rows + t * C, wt, out + t * F);
    for (; t < m; ++t) transform_rows_wide<C, F, 1>(rows + t * C, wt, out + t * F);
}

}  // namespace detail

// out[t][f] = ((0 + W[f][0] x[t][0]) + W[f][1] x[t][1]) + ... for the m rows of one trial.
template <std::size_t C, std::size_t F>
void xdawn_transform(const double* rows, std::size_t m, const double* filters, double* out,
                     std::size_t out_rows) {
    static_assert(F >= 1 && F <= C, "xDAWN extracts between one and C filters");
    if (out_rows < m) fail("xDAWN output block has fewer rows than the trial");
    // Only inside the AVX2 clone (the caller wraps its loop for these F); below four filters most
    // lanes would be padding.
    if (F >= 4 && dispatch::active == dispatch::Path::avx2) {
        detail::transform_wide<C, F>(rows, m, filters, out);
        return;
    }
    constexpr std::size_t R = F >= 8 ? 1 : 8 / F;  // about 8 running sums in flight
    std::size_t t = 0;
    for (; t + R <= m; t += R) detail::transform_rows<C, F, R>(rows + t * C, filters, out + t * F);
    for (; t < m; ++t) detail::transform_rows<C, F, 1>(rows + t * C, filters, out + t * F);
}

}  // namespace vantelis
