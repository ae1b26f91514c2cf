// Independent component analysis: symmetric (parallel) FastICA on principal-component-whitened
// data, and the projections between channel space and source space of a fitted model.
//
// A fit centres the data, whitens it through the eigendecomposition of its covariance, runs the
// FastICA fixed-point iteration from the identity, re-orthonormalising all components together
// after every step, and stores the unmixing matrix (centred channels -> sources) and the mixing
// matrix (sources -> channels). Everything is in 64-bit floats; every sum starts from 0.0 and
// takes its terms in ascending index order, samples from the first row to the last.
//
// Nothing here allocates. The working values of a fit live in an IcaWorkspace supplied by the
// caller: at 64 channels they are some 300 KiB, too big for the stack of an arbitrary thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatch.hpp"
#include "failure.hpp"
#include "interrupt.hpp"
#include "lanes.hpp"
#include "linalg.hpp"

namespace vantelis {

// The contrast function G of the negentropy approximation; the fit uses its derivative g and g'.
enum class IcaContrast : std::uint8_t {
    LogCosh = 0,  // g(u) = tanh(u)
    Exp = 1,      // g(u) = u exp(-u^2 / 2)
    Cube = 2,     // g(u) = u^3
};

constexpr std::string_view ica_contrast_name(IcaContrast contrast) {
    switch (contrast) {
        case IcaContrast::LogCosh: return "logcosh";
        case IcaContrast::Exp: return "exp";
        default: return "cube";
    }
}

// Result codes of the fit and the projections: kIcaSuccess, or one of these errors.
enum class IcaError : std::uint8_t {
    NotEnoughSamples = 0,
    NotFitted = 1,
    NotConverged = 2,
    EigenFailed = 3,
    NumericallyUnstable = 4,
};
inline constexpr std::uint8_t kIcaSuccess = 5;

constexpr std::uint8_t ica_code(IcaError error) { return static_cast<std::uint8_t>(error); }

// The fixed message of an error code (the codes below kIcaSuccess).
constexpr std::string_view ica_message(std::uint8_t result) {
    switch (result) {
        case 0: return "Insufficient data: need at least 2 * channels samples";
        case 1: return "ICA model has not been fitted yet";
        case 2: return "FastICA did not converge within max_iter iterations";
        case 3: return "Eigenvalue decomposition failed";
        case 4: return "Numerical instability detected (NaN or Inf)";
        default: return "";
    }
}

namespace detail {

// out = a * b^T: out(i, j) = sum over k of a(i, k) * b(j, k), from 0.0 in ascending k (the same
// terms in the same order as matmul(a, transpose(b))).
template <std::size_t N>
void multiply_transposed_into(Matrix<N>& out, const Matrix<N>& a, const Matrix<N>& b) {
    for (std::size_t i = 0; i < N; ++i) {
        const double* ai = a.row(i);
        for (std::size_t j = 0; j < N; ++j) {
            const double* bj = b.row(j);
            double sum = 0.0;
            for (std::size_t k = 0; k < N; ++k) sum += ai[k] * bj[k];
            out.a[i * N + j] = sum;
        }
    }
}

// out = a * b, element for element as matmul(a, b) forms it.
template <std::size_t N>
void multiply_into(Matrix<N>& out, const Matrix<N>& a, const Matrix<N>& b) {
    std::fill(out.a, out.a + N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i) {
        double* oi = out.row(i);
        for (std::size_t k = 0; k < N; ++k) {
            const double aik = a.a[i * N + k];
            const double* bk = b.row(k);
            for (std::size_t j = 0; j < N; ++j) oi[j] += aik * bk[j];
        }
    }
}

// out = V diag(w) V^T, element for element as from_eigen(v, w) forms it.
template <std::size_t N>
void from_eigen_into(Matrix<N>& out, const Matrix<N>& v, const Vector<N>& w) {
    for (std::size_t i = 0; i < N; ++i) {
        const double* vi = v.row(i);
        for (std::size_t j = 0; j < N; ++j) {
            const double* vj = v.row(j);
            double sum = 0.0;
            for (std::size_t k = 0; k < N; ++k) sum += (w[k] * vi[k]) * vj[k];
            out.a[i * N + j] = sum;
        }
    }
}

// out(r, t) = sum over k of m(r, k) in(k, t) for t < rows, each sum from +0 in ascending k, with
// the block's T samples side by side in lanes of type V.
template <class V, std::size_t C, std::size_t T>
inline void block_product(const Matrix<C>& m, const double (&in)[C][T], double (&out)[C][T], std::size_t rows) {
    constexpr std::size_t L = sizeof(V) / sizeof(double);
    static_assert(T % L == 0);
    for (std::size_t r = 0; r < C; ++r) {
        const double* mr = m.row(r);
        V sums[T / L] = {};
        for (std::size_t k = 0; k < C; ++k) {
            const V mrk = lanes::broadcast_lanes<V>(mr[k]);
            const double* ik = in[k];
            // Unrolled, so that the sums live in registers rather than in a stack array.
#pragma GCC unroll 8
            for (std::size_t j = 0; j < T / L; ++j) sums[j] += mrk * lanes::load_lanes<V>(ik + L * j);
        }
        double all[T];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < T / L; ++j) lanes::store_lanes(all + L * j, sums[j]);
        for (std::size_t t = 0; t < rows; ++t) out[r][t] = all[t];
    }
}

// a_k += g_t x_tk for t < rows, in ascending t for every k; four rows per pass over a.
template <std::size_t N, std::size_t T>
inline void add_scaled_rows(double* __restrict a, const double (&x)[T][N], const double* __restrict g,
                            std::size_t rows) {
    std::size_t t = 0;
    for (; t + 4 <= rows; t += 4) {
        const double g0 = g[t], g1 = g[t + 1], g2 = g[t + 2], g3 = g[t + 3];
        const double* __restrict x0 = x[t];
        const double* __restrict x1 = x[t + 1];
        const double* __restrict x2 = x[t + 2];
        const double* __restrict x3 = x[t + 3];
        for (std::size_t k = 0; k < N; ++k) a[k] = (((a[k] + g0 * x0[k]) + g1 * x1[k]) + g2 * x2[k]) + g3 * x3[k];
    }
    for (; t < rows; ++t) {
        const double gt = g[t];
        const double* __restrict xt = x[t];
        for (std::size_t k = 0; k < N; ++k) a[k] += gt * xt[k];
    }
}

// y = m x, from 0.0 in ascending k (matvec on raw rows).
template <std::size_t N>
void apply(const Matrix<N>& m, const double* x, double* y) {
    for (std::size_t r = 0; r < N; ++r) {
        const double* mr = m.row(r);
        double sum = 0.0;
        for (std::size_t k = 0; k < N; ++k) sum += mr[k] * x[k];
        y[r] = sum;
    }
}

}  // namespace detail

// Samples whitened and projected together in one pass over the matrices.
inline constexpr std::size_t kIcaBlock = 16;

// The working values of one fit; none is kept. Held by the caller so that the fit can run on a
// small stack: the caller decides where it lives (the heap, for the large channel counts).
template <std::size_t C>
struct IcaWorkspace {
    Matrix<C> covariance;         // the regularised covariance, then each W+ W+^T (Jacobi's copies)
    EigenDecomposition<C> eigen;  // of the covariance, then of each W+ W+^T
    Matrix<C> whitening;          // K
    Matrix<C> dewhitening;        // D = E diag(s)
    Matrix<C> w;                  // the current iterate W
    Matrix<C> w_old;              // the previous one
    Matrix<C> update;             // the accumulator A, then the fixed-point update W+
    Matrix<C> inverse_root;       // (W+ W+^T)^(-1/2)
    Vector<C> mean = {};
    Vector<C> derivative_sum = {};  // b
    Vector<C> centred = {};         // d of one sample
    Vector<C> roots = {};           // the reciprocal roots rho
    // One block of samples in flight, each array indexed [channel or component][sample] so that
    // the innermost loops run across the block's samples (or, for `whitened_rows`, across the
    // components of one sample) and each value still takes its terms in ascending order.
    double centred_block[C][kIcaBlock] = {};    // d
    double whitened_block[C][kIcaBlock] = {};   // z
    double whitened_rows[kIcaBlock][C] = {};    // z again, one row per sample
    double projected_block[C][kIcaBlock] = {};  // u, then g(u)
    double derivative_block[C][kIcaBlock] = {}; // g'(u)
};

template <std::size_t C>
struct IcaModel {
    static_assert(C >= 1);

    Matrix<C> whitened_unmixing;  // W: rows orthonormal after every decorrelation
    Matrix<C> whitening;          // K: row k is eigenvector k of the covariance over its scale
    Matrix<C> unmixing;           // W K: sources = unmixing (x - channel_mean)
    Matrix<C> mixing;             // D W^T: x = mixing s + channel_mean
    Vector<C> channel_mean = {};
    IcaContrast contrast = IcaContrast::LogCosh;
    bool fitted = false;

    explicit IcaModel(IcaContrast c = IcaContrast::LogCosh) : contrast(c) {}

    // Fits the model to n rows of C values (row t = sample t). Returns kIcaSuccess, or
    // NotConverged after max_iter iterations (both store the result), or NotEnoughSamples,
    // EigenFailed, NumericallyUnstable (which leave the model exactly as it was). The interrupt
    // is polled during the iterations; when it throws, the model is left as it was, too.
    std::uint8_t fit(const double* data, std::uint64_t n, std::uint64_t max_iter, double tolerance,
                     IcaWorkspace<C>& ws, const Interrupt& interrupt);

    // result_i = unmixing (x_i - channel_mean) for n rows; NotFitted before any storing fit.
    std::uint8_t transform(const double* data, std::uint64_t n, double* result,
                           std::uint64_t result_rows) const {
        return project(data, n, nullptr, 0, result, result_rows, true, false);
    }
    // result_i = channel_mean + mixing s_i.
    std::uint8_t inverse_transform(const double* sources, std::uint64_t n, double* result,
                                   std::uint64_t result_rows) const {
        return project(sources, n, nullptr, 0, result, result_rows, false, true);
    }
    // Unmix, set the listed sources (those below C) to zero, mix back.
    std::uint8_t remove_components(const double* data, std::uint64_t n, const std::uint64_t* exclude,
                                   std::uint64_t exclude_count, double* result,
                                   std::uint64_t result_rows) const {
        return project(data, n, exclude, exclude_count, result, result_rows, true, true);
    }

private:
    static void accumulate_block(const double* x, std::size_t rows, IcaWorkspace<C>& ws, IcaContrast kind);
    std::uint8_t project(const double* rows, std::uint64_t n, const std::uint64_t* exclude,
                         std::uint64_t exclude_count, double* result, std::uint64_t result_rows,
                         bool unmix, bool mix) const;
};

namespace detail {

// g(u) and g'(u) of the contrast; anything but LogCosh and Exp is the cube.
inline void contrast_terms(IcaContrast contrast, double u, double& g, double& dg) {
    switch (contrast) {
        case IcaContrast::LogCosh: {
            const double t = std::tanh(u);
            g = t;
            dg = 1.0 - t * t;
            return;
        }
        case IcaContrast::Exp: {
            const double u2 = u * u;
            const double e = std::exp(u2 * -0.5);
            g = u * e;
            dg = (1.0 - u2) * e;
            return;
        }
        default:
            g = u * (u * u);
            dg = u * (u * 3.0);
            return;
    }
}

}  // namespace detail

// Adds the terms of `rows` consecutive samples (at most kIcaBlock) to the accumulators of one
// iteration: b_l += g'(u_l) and A(l, k) += g(u_l) z_k, with z = K (x - mean) and u = W z.
template <std::size_t C>
void IcaModel<C>::accumulate_block(const double* x, std::size_t rows, IcaWorkspace<C>& ws,
                                   IcaContrast kind) {
    constexpr std::size_t T = kIcaBlock;
    auto& d = ws.centred_block;
    auto& z = ws.whitened_block;
    auto& u = ws.projected_block;
    auto& dg = ws.derivative_block;
    for (std::size_t t = 0; t < rows; ++t)
        for (std::size_t i = 0; i < C; ++i) d[i][t] = x[t * C + i] - ws.mean[i];
    // z_k = sum over i of K(k, i) d_i, and u_l = sum over k of W(l, k) z_k, for every sample of
    // the block at once.
    // Every sample of the block keeps its own running sum, held in vector lanes (four samples to a
    // register in the AVX2 build, two in the baseline one), so T independent additions are in
    // flight at once; each sum still starts at +0 and runs over k in ascending order.
    const auto product = [rows](const Matrix<C>& m, const double (&in)[C][T], double (&out)[C][T]) {
        if (dispatch::active == dispatch::Path::avx2)
            detail::block_product<lanes::Double4>(m, in, out, rows);
        else
            detail::block_product<lanes::Double2>(m, in, out, rows);
    };
    product(ws.whitening, d, z);
    product(ws.w, z, u);
    for (std::size_t t = 0; t < rows; ++t)
        for (std::size_t k = 0; k < C; ++k) ws.whitened_rows[t][k] = z[k][t];

    for (std::size_t l = 0; l < C; ++l)
        for (std::size_t t = 0; t < rows; ++t) detail::contrast_terms(kind, u[l][t], u[l][t], dg[l][t]);
    double* b = ws.derivative_sum.data();
    for (std::size_t l = 0; l < C; ++l) {
        for (std::size_t t = 0; t < rows; ++t) b[l] += dg[l][t];
        detail::add_scaled_rows<C>(ws.update.row(l), ws.whitened_rows, u[l], rows);
    }
}

template <std::size_t C>
std::uint8_t IcaModel<C>::fit(const double* data, std::uint64_t n, std::uint64_t max_iter,
                              double tolerance, IcaWorkspace<C>& ws, const Interrupt& interrupt) {
    if (n < 2 * static_cast<std::uint64_t>(C)) return ica_code(IcaError::NotEnoughSamples);
    const IcaContrast g_kind = contrast;
    const double r = 1.0 / static_cast<double>(n);
    InterruptCounter counter(interrupt);

    // Data far from unit scale (samples of 1e-170, say) would square to subnormals or to zero in
    // the covariance, or to infinity: the mean and covariance are formed from the data multiplied
    // by the power of two that brings its largest sample near 1. That scaling is exact, so the
    // normalised covariance below is bitwise the one of unit-scale data, and the factor goes back
    // into the amplitude, hence into the whitening, exactly. The iterations then run on the data
    // as it is: its whitened values are those of the scaled data to the bit. Within the balanced
    // range the unit is 1 and every value keeps its bits.
    const int shift = detail::balancing_shift(detail::largest_magnitude(data, n * C));
    const double unit = std::ldexp(1.0, shift);

    // Mean of each channel.
    double* mean = ws.mean.data();
    std::fill(mean, mean + C, 0.0);
    for (std::uint64_t t = 0; t < n; ++t) {
        const double* x = data + t * C;
        for (std::size_t i = 0; i < C; ++i) mean[i] += x[i] * unit;
        counter.tick();
    }
    for (std::size_t i = 0; i < C; ++i) mean[i] = mean[i] * r;

    // Covariance, upper triangle summed and mirrored so that it is exactly symmetric.
    Matrix<C>& cov = ws.covariance;
    std::fill(cov.a, cov.a + C * C, 0.0);
    double* d = ws.centred.data();
    for (std::uint64_t t = 0; t < n; ++t) {
        const double* x = data + t * C;
        for (std::size_t i = 0; i < C; ++i) d[i] = x[i] * unit - mean[i];
        for (std::size_t i = 0; i < C; ++i) {
            double* ci = cov.row(i);
            const double di = d[i];
            for (std::size_t j = i; j < C; ++j) ci[j] += di * d[j];
        }
        counter.tick();
    }
    // The ridge that keeps a rank-deficient covariance invertible is relative to the data's scale:
    // the covariance is that of the data divided by its RMS amplitude (1 for all-zero data), and
    // the scale is folded back into the whitening and dewhitening below. ICA is scale-equivariant,
    // so this separates recordings in volts as well as in microvolts.
    double trace = 0.0;
    for (std::size_t i = 0; i < C; ++i) {
        double* ci = cov.row(i);
        for (std::size_t j = i; j < C; ++j) ci[j] = ci[j] * r;
        trace += ci[i];
    }
    double power = trace / static_cast<double>(C);
    // All-zero data keep the plain ridge; non-finite data keep their non-finite covariance, which
    // the eigendecomposition refuses.
    if (power == 0.0 || !std::isfinite(power)) power = 1.0;
    const double amplitude = std::ldexp(std::sqrt(power), -shift);
    if (shift != 0)
        for (std::size_t i = 0; i < C; ++i) mean[i] = std::ldexp(mean[i], -shift);
    for (std::size_t i = 0; i < C; ++i)
        for (std::size_t j = i; j < C; ++j) {
            const double v = cov.a[i * C + j] / power;
            cov.a[i * C + j] = v;
            cov.a[j * C + i] = v;
        }
    add_diagonal(cov, 1e-8);

    if (symmetric_eigen_in_place(cov, ws.eigen, 50, 1e-12)) return ica_code(IcaError::EigenFailed);

    // Scales: the square roots of the eigenvalues, floored relative to the largest.
    const Vector<C>& lambda = ws.eigen.eigenvalues;
    double largest = 0.0;
    for (std::size_t k = 0; k < C; ++k) largest = std::max(largest, lambda[k]);
    const double floor = 1e-12 * largest;
    const Matrix<C>& e = ws.eigen.eigenvectors;
    for (std::size_t k = 0; k < C; ++k) {
        const double s = std::sqrt(lambda[k] < floor ? floor : lambda[k]) * amplitude;
        const double inv = 1.0 / s;
        for (std::size_t i = 0; i < C; ++i) {
            ws.whitening.a[k * C + i] = e.a[i * C + k] * inv;
            ws.dewhitening.a[i * C + k] = e.a[i * C + k] * s;
        }
    }
    // Only data down among the subnormals have a scale whose reciprocal a double cannot hold.
    for (std::size_t i = 0; i < C * C; ++i)
        if (!std::isfinite(ws.whitening.a[i]) || !std::isfinite(ws.dewhitening.a[i]))
            return ica_code(IcaError::NumericallyUnstable);

    ws.w = identity<C>();
    std::uint8_t result = ica_code(IcaError::NotConverged);
    double* b = ws.derivative_sum.data();
    for (std::uint64_t iteration = 1; iteration <= max_iter; ++iteration) {
        counter.check_now();
        ws.w_old = ws.w;
        Matrix<C>& acc = ws.update;
        std::fill(acc.a, acc.a + C * C, 0.0);
        std::fill(b, b + C, 0.0);

        // The whitened samples are recomputed in every iteration, never stored: memory does not
        // grow with the number of samples.
        for (std::uint64_t t0 = 0; t0 < n; t0 += kIcaBlock) {
            const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(kIcaBlock, n - t0));
            accumulate_block(data + t0 * C, rows, ws, g_kind);
            counter.tick();
        }

        // Fixed-point step: W+ = E[g(Wz) z^T] - diag(E[g'(Wz)]) W, in place of A.
        for (std::size_t l = 0; l < C; ++l) {
            const double bl = b[l] * r;
            double* al = acc.row(l);
            const double* wl = ws.w.row(l);
            for (std::size_t k = 0; k < C; ++k) al[k] = al[k] * r - wl[k] * bl;
        }

        // Symmetric decorrelation: W = (W+ W+^T)^(-1/2) W+.
        detail::multiply_transposed_into(ws.covariance, acc, acc);
        if (symmetric_eigen_in_place(ws.covariance, ws.eigen, 50, 1e-12))
            return ica_code(IcaError::EigenFailed);
        double* rho = ws.roots.data();
        for (std::size_t k = 0; k < C; ++k) {
            const double delta = ws.eigen.eigenvalues[k];
            if (delta <= 1e-15) return ica_code(IcaError::NumericallyUnstable);
            rho[k] = 1.0 / std::sqrt(delta);
        }
        detail::from_eigen_into(ws.inverse_root, ws.eigen.eigenvectors, ws.roots);
        detail::multiply_into(ws.w, ws.inverse_root, acc);
        if (std::isnan(ws.w.a[0])) return ica_code(IcaError::NumericallyUnstable);

        // Converged when every row has stopped turning: |<w_i, w_old_i>| is 1 up to the tolerance
        // (a row that flips its sign counts as converged).
        double change = 0.0;
        for (std::size_t i = 0; i < C; ++i) {
            const double* wi = ws.w.row(i);
            const double* oi = ws.w_old.row(i);
            double p = 0.0;
            for (std::size_t k = 0; k < C; ++k) p += wi[k] * oi[k];
            change = std::max(change, std::fabs(std::fabs(p) - 1.0));
        }
        if (change < tolerance) {
            result = kIcaSuccess;
            break;
        }
    }

    whitened_unmixing = ws.w;
    whitening = ws.whitening;
    channel_mean = ws.mean;
    detail::multiply_into(unmixing, ws.w, ws.whitening);
    detail::multiply_transposed_into(mixing, ws.dewhitening, ws.w);
    fitted = true;
    return result;
}

template <std::size_t C>
std::uint8_t IcaModel<C>::project(const double* rows, std::uint64_t n, const std::uint64_t* exclude,
                                  std::uint64_t exclude_count, double* result,
                                  std::uint64_t result_rows, bool unmix, bool mix) const {
    if (!fitted) return ica_code(IcaError::NotFitted);
    double centred[C];
    double sources[C];
    for (std::uint64_t i = 0; i < n; ++i) {
        const double* x = rows + i * C;
        const double* s = x;
        if (unmix) {
            for (std::size_t k = 0; k < C; ++k) centred[k] = x[k] - channel_mean[k];
            detail::apply(unmixing, centred, sources);
            for (std::uint64_t e = 0; e < exclude_count; ++e)
                if (exclude[e] < C) sources[exclude[e]] = 0.0;
            s = sources;
        }
        if (i >= result_rows)
            fail("ICA result row " + std::to_string(i) + " is beyond the result length " +
                 std::to_string(result_rows));
        double* out = result + i * C;
        if (mix) {
            detail::apply(mixing, s, out);
            for (std::size_t k = 0; k < C; ++k) out[k] = channel_mean[k] + out[k];
        } else {
            std::copy(s, s + C, out);
        }
    }
    return kIcaSuccess;
}

}  // namespace vantelis
