// Adaptive two-class common spatial patterns (CSP) in 64-bit floats.
//
// Training rows of each class go into their own running covariance accumulator; on request the
// F filters are the generalized eigenvectors of S1 v = lambda (S1 + S2 + r I) v with the F/2
// largest and the F/2 smallest eigenvalues, in descending order. lambda is the share of the
// regularised total variance along v that belongs to class 1, so the first filters favour class 1
// and the last favour class 2. Filters change only through recompute_filters().
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "linalg.hpp"
#include "spatial_error.hpp"
#include "stats.hpp"

namespace vantelis {

// The working values of one recompute (about five matrices of order C), kept apart from the
// object so that a caller can hold them on the heap for the duration of the call.
template <std::size_t C>
struct CspWorkspace {
    Matrix<C> class1;     // S1
    Matrix<C> composite;  // S1 + S2
    EigenDecomposition<C> eigen;
    GeneralizedEigenWorkspace<C> solver;
};

template <std::size_t C, std::size_t F>
struct AdaptiveCsp {
    static_assert(F > 0 && F % 2 == 0 && F <= C, "an even number of filters, at most one per channel");

    static constexpr std::size_t kChannels = C;
    static constexpr std::size_t kFilters = F;
    static constexpr std::uint64_t kMaxIters = 30;
    static constexpr double kTol = 1e-10;

    OnlineCov<C> class1;
    OnlineCov<C> class2;
    double filters[F * C] = {};     // row f is filter f: one weight per channel
    double by_channel[C * F] = {};  // the same weights channel by channel, for apply
    std::uint64_t min_samples = 0;
    double regularization = 0.0;
    std::uint64_t max_iters = kMaxIters;
    double tol = kTol;
    bool ready = false;

    AdaptiveCsp(std::uint64_t min_samples_per_class, double regularization_added)
        : min_samples(min_samples_per_class), regularization(regularization_added) {}

    // `rows` holds n samples of C values each, one after another, in time order.
    void update_class1(const double* rows, std::size_t n) { add_rows(class1, rows, n); }
    void update_class2(const double* rows, std::size_t n) { add_rows(class2, rows, n); }

    // Ok, InsufficientData or EigenDecompositionFailed; a failure leaves the object unchanged.
    SpatialStatus recompute_filters(CspWorkspace<C>& ws) {
        if (class1.count < min_samples || class2.count < min_samples)
            return SpatialStatus::InsufficientData;
        covariance_into(class1, ws.class1);
        covariance_into(class2, ws.composite);
        for (std::size_t k = 0; k < C * C; ++k) ws.composite.a[k] = ws.class1.a[k] + ws.composite.a[k];
        if (generalized_eigen_in_place(ws.class1, ws.composite, max_iters, regularization, tol, ws.eigen, ws.solver))
            return SpatialStatus::EigenDecompositionFailed;

        // An infinite regularisation, or overflow inside the solver, can leave columns of zeros or
        // non-finite values that the solver still reports as success: such filters would project
        // every sample to nothing, so they count as a failed decomposition. (A huge but finite one
        // is scaled with the covariances and leaves the eigenvectors of class 1.)
        const Matrix<C>& v = ws.eigen.eigenvectors;
        for (std::size_t f = 0; f < F; ++f)
            if (!usable_column(v, source_column(f))) return SpatialStatus::EigenDecompositionFailed;

        for (std::size_t f = 0; f < F; ++f) {
            const std::size_t col = source_column(f);
            for (std::size_t c = 0; c < C; ++c) filters[f * C + c] = by_channel[c * F + f] = v.a[c * C + col];
        }
        ready = true;
        return SpatialStatus::Ok;
    }

    // y[f] = sum over c, ascending, of filters[f][c] * x[c]. Ok or FiltersNotReady.
    // The F sums advance together, channel by channel, from a channel-major copy of the filters:
    // each still takes its terms in ascending channel order from 0, and the independent sums,
    // held in registers, hide each other's addition latency.
    SpatialStatus apply(const double* x, double* y) const {
        if (!ready) return SpatialStatus::FiltersNotReady;
        project(x, y, std::make_index_sequence<F>{});
        return SpatialStatus::Ok;
    }

    // apply() of R samples at once, x[r] to y[r]: R times the sums in flight, each still over the
    // channels in ascending order from 0, so every row has apply()'s bits.
    template <std::size_t R>
    SpatialStatus apply_rows(const double* const (&x)[R], double* const (&y)[R]) const {
        if (!ready) return SpatialStatus::FiltersNotReady;
        project_rows(x, y, std::make_index_sequence<R>{}, std::make_index_sequence<F>{});
        return SpatialStatus::Ok;
    }

    // Empties both accumulators and clears readiness; the configuration stays. The filter rows
    // are left as they are: nothing reads them until the next successful recompute rewrites them.
    void reset() {
        class1.reset();
        class2.reset();
        ready = false;
    }

    // Filter rows 0 .. F/2 - 1 take the leading eigenvectors, the rest the trailing ones.
    static constexpr std::size_t source_column(std::size_t f) { return f < F / 2 ? f : C - F + f; }

private:
    template <std::size_t... I>
    void project(const double* x, double* y, std::index_sequence<I...>) const {
        double acc[F] = {};
        for (std::size_t c = 0; c < C; ++c) {
            const double xc = x[c];
            const double* wc = by_channel + c * F;
            ((acc[I] = acc[I] + wc[I] * xc), ...);
        }
        ((y[I] = acc[I]), ...);
    }

    // Written out with folds, like project(), so that every sum stays in a register.
    template <std::size_t R, std::size_t... Row, std::size_t... I>
    void project_rows(const double* const (&x)[R], double* const (&y)[R], std::index_sequence<Row...>,
                      std::index_sequence<I...>) const {
        double acc[R][F] = {};
        for (std::size_t c = 0; c < C; ++c) {
            const double* wc = by_channel + c * F;
            const auto row = [&](std::size_t r) {
                const double xc = x[r][c];
                ((acc[r][I] = acc[r][I] + wc[I] * xc), ...);
            };
            (row(Row), ...);
        }
        const auto out = [&](std::size_t r) { ((y[r][I] = acc[r][I]), ...); };
        (out(Row), ...);
    }

    static void add_rows(OnlineCov<C>& acc, const double* rows, std::size_t n) {
        for (std::size_t t = 0; t < n; ++t) acc.update(rows + t * C);
    }

    // Co-moment over (count - 1), one division per element; zero below two samples.
    static void covariance_into(const OnlineCov<C>& acc, Matrix<C>& out) {
        if (acc.count < 2) {
            for (double& e : out.a) e = 0.0;
            return;
        }
        const double d = static_cast<double>(acc.count - 1);
        for (std::size_t k = 0; k < C * C; ++k) out.a[k] = acc.comoment[k] / d;
    }

    static bool usable_column(const Matrix<C>& v, std::size_t col) {
        double sum = 0.0;
        for (std::size_t c = 0; c < C; ++c) {
            const double e = v.a[c * C + col];
            if (!std::isfinite(e)) return false;
            sum = sum + e * e;
        }
        return std::sqrt(sum) > 1e-15;
    }
};

}  // namespace vantelis
