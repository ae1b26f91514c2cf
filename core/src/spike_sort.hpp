// Spike sorting of single-channel extracellular recordings: negative-threshold detection with a
// refractory window, a robust noise estimate, the window test of waveform extraction, principal
// component analysis of waveforms, deterministic k-means in PCA space, and a store of templates
// matched by Euclidean distance or normalised cross-correlation.
//
// Nothing here allocates: output and scratch buffers come from the caller, sized from the lengths
// of its arguments, and the fixed-size models hold their values inline.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "failure.hpp"
#include "interrupt.hpp"
#include "linalg.hpp"
#include "outer_sums.hpp"

namespace vantelis {

enum class SpikeSortError : std::uint8_t {
    InsufficientData = 0,
    NotFitted = 1,
    EigenDecompositionFailed = 2,
    MaxTemplatesReached = 3,
    InvalidInput = 4,
};

constexpr std::string_view message(SpikeSortError error) {
    switch (error) {
        case SpikeSortError::InsufficientData: return "Insufficient data for operation";
        case SpikeSortError::NotFitted: return "Model has not been fitted yet";
        case SpikeSortError::EigenDecompositionFailed: return "Eigendecomposition failed during PCA";
        case SpikeSortError::MaxTemplatesReached: return "Maximum number of templates reached";
        case SpikeSortError::InvalidInput: return "Invalid input parameters";
    }
    return "Invalid input parameters";
}

// ---------------------------------------------------------------------------------------------
// Detection, noise and extraction windows

// One spike per crossing below -threshold: the first minimum of the refractory window that
// starts at the crossing. The search resumes after the window, so times come out ascending.
// Writes at most out.size() times and returns how many it wrote; later events are consumed
// but not recorded. A refractory of 0 counts as 1.
inline std::size_t detect_spikes(std::span<const double> data, double threshold, std::uint64_t refractory,
                                 std::span<std::uint64_t> out) {
    const double level = -threshold;
    const std::size_t n = data.size();
    const std::uint64_t r = refractory == 0 ? 1 : refractory;
    std::size_t count = 0;
    std::size_t j = 0;
    while (j < n) {
        if (!(data[j] < level)) {  // a NaN sample never starts an event
            ++j;
            continue;
        }
        // The window end saturates at n instead of wrapping for an absurd refractory.
        const std::size_t end = r >= n - j ? n : j + static_cast<std::size_t>(r);
        std::size_t best = j;
        double lowest = data[j];
        for (std::size_t i = j + 1; i < end; ++i)
            if (data[i] < lowest) {  // strict: the first of equal minima wins, NaN never does
                lowest = data[i];
                best = i;
            }
        if (count < out.size()) out[count++] = best;
        j = end;
    }
    return count;
}

// Detection capacity that holds every event of n samples: each event consumes at least
// max(refractory, 1) samples.
inline std::size_t spike_capacity(std::size_t n, std::uint64_t refractory) {
    const std::uint64_t r = refractory == 0 ? 1 : refractory;
    return static_cast<std::size_t>(n / r) + 1;
}

inline constexpr double kMadToSigma = 0.6745;

namespace detail {

// Ascending insertion sort; with no NaN in the values `<` is a strict weak order.
inline void insertion_sort(double* v, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const double x = v[i];
        std::size_t k = i;
        for (; k > 0 && x < v[k - 1]; --k) v[k] = v[k - 1];
        v[k] = x;
    }
}

}  // namespace detail

// sigma = median(|x|) / 0.6745, with the absolute values ordered in `scratch` (at least
// data.size() values). The median of values that hold a NaN is NaN, as NumPy's is; the ordering
// then never sees a NaN, so its comparison is always a strict weak order.
inline double estimate_noise_mad(std::span<const double> data, std::span<double> scratch) {
    const std::size_t n = data.size();
    if (scratch.size() < n) fail("Noise scratch holds fewer values than the data");
    if (n == 0) return 0.0;
    bool has_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(data[i]);
        scratch[i] = a;
        has_nan |= a != a;
    }
    if (has_nan) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return scratch[0] / kMadToSigma;
    double* v = scratch.data();
    const std::size_t mid = n / 2;
    if (n <= 20) {
        detail::insertion_sort(v, n);
    } else {
        // Only the middle order statistics matter: selection puts the same values where a full
        // sort would, in linear time. For even n the lower middle value is the largest below mid.
        std::nth_element(v, v + mid, v + n);
        if (n % 2 == 0) std::iter_swap(v + mid - 1, std::max_element(v, v + mid));
    }
    const double median = n % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) * 0.5;
    return median / kMadToSigma;
}

// Whether the window of `window` samples that holds spike time t at column `pre` lies wholly
// inside a recording of n samples. No sum is formed, so no size can wrap.
inline bool waveform_inside(std::int64_t t, std::uint64_t pre, std::uint64_t window, std::uint64_t n) {
    if (t < 0) return false;
    const auto time = static_cast<std::uint64_t>(t);
    if (time < pre) return false;
    const std::uint64_t start = time - pre;
    return !(window > n || start > n - window);
}

// ---------------------------------------------------------------------------------------------
// Principal component analysis of waveforms

// The covariance, the deviations of one batch of rows and the eigensolver's result: at W = 64
// about 82 KB, so callers keep it on the heap rather than on the stack.
template <std::size_t W>
struct PcaWorkspace {
    static constexpr std::size_t kBatch = 32;
    Matrix<W> covariance;
    double deviations[kBatch * W];
    EigenDecomposition<W> eigen;
};

inline constexpr std::uint64_t kPcaSweepLimit = 200;
inline constexpr double kPcaTolerance = 1e-12;

// Mean waveform, the K leading principal components (row k belongs to the k-th largest
// covariance eigenvalue), their variances and the fractions of the total they explain. Component
// signs are those the eigensolver gives. The mean and the variances are in the data's units (the
// variances leave the range of a double for waveforms beyond about 1e+-154); the components and
// the ratios are unitless and never do.
template <std::size_t W, std::size_t K>
struct PcaModel {
    static_assert(K <= W);
    static constexpr std::size_t kWindow = W;
    static constexpr std::size_t kComponents = K;
    double mean[W] = {};
    double components[K][W] = {};
    double explained_variance[K] = {};
    double explained_ratio[K] = {};
    double total_variance = 0.0;
    bool fitted = false;

    // Fits on n rows of W values each (row i at rows + i * W). On failure nothing is written.
    std::optional<SpikeSortError> fit(const double* rows, std::size_t n, PcaWorkspace<W>& ws) {
        if (n < 2) return SpikeSortError::InsufficientData;

        // One pass sums the rows and finds each column's largest |sample| (a NaN is passed over:
        // the covariance check refuses it). Waveforms far from unit scale (samples of 1e-170,
        // say) would square to subnormals or to zero, and huge ones to infinity: they are read
        // multiplied by the power of two that brings the largest sample near 1. That scaling is
        // exact, so the mean and covariance are exactly 2^shift and 4^shift times those of the
        // data and the eigenvectors keep their bits; the factors are taken back out of what is
        // stored. Within the balanced range the shift is 0, the raw sum is the mean's sum and
        // every value keeps its bits; outside it the sum is formed again from scaled samples,
        // since a raw sum of huge samples can overflow where the scaled one does not.
        double m[W];
        const auto row = detail::packed_rows<W>(rows);
        const int shift = detail::balancing_shift(detail::column_sums<W>(row, n, 1.0, m));
        const double unit = detail::power_of_two(shift);
        if (shift != 0) detail::column_sums<W>(row, n, unit, m);
        const double inv_n = 1.0 / static_cast<double>(n);
        for (std::size_t j = 0; j < W; ++j) m[j] *= inv_n;

        // The upper triangle of the sums of products of the deviations, batch by batch, then
        // mirrored: each element gets its terms in row order.
        double* c = ws.covariance.a;
        std::fill(c, c + W * W, 0.0);
        add_centred_products<W, PcaWorkspace<W>::kBatch>(c, row, n, m, unit, ws.deviations);
        const double inv_dof = 1.0 / static_cast<double>(n - 1);
        bool finite = true;
        for (std::size_t p = 0; p < W; ++p)
            for (std::size_t q = p; q < W; ++q) {
                const double v = c[p * W + q] * inv_dof;
                c[p * W + q] = v;
                c[q * W + p] = v;
                finite &= std::isfinite(v);
            }
        // A NaN or infinite covariance has no meaningful eigenvectors: refuse it outright
        // rather than trust the solver to notice.
        if (!finite) return SpikeSortError::EigenDecompositionFailed;
        if (symmetric_eigen_in_place(ws.covariance, ws.eigen, kPcaSweepLimit, kPcaTolerance))
            return SpikeSortError::EigenDecompositionFailed;

        const Matrix<W>& v = ws.eigen.eigenvectors;
        const double* lambda = ws.eigen.eigenvalues.data();
        // The ratios come from the balanced variances, which neither underflow nor overflow.
        double total = 0.0;
        for (std::size_t j = 0; j < W; ++j) total += lambda[j];
        const bool positive = total > 0.0;
        for (std::size_t j = 0; j < W; ++j) mean[j] = std::ldexp(m[j], -shift);
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t j = 0; j < W; ++j) components[k][j] = v.a[j * W + k];
            explained_variance[k] = std::ldexp(lambda[k], -2 * shift);
            explained_ratio[k] = positive ? lambda[k] / total : 0.0;
        }
        total_variance = std::ldexp(total, -2 * shift);
        fitted = true;
        return std::nullopt;
    }

    // The K projections of one waveform of W values onto the components.
    std::optional<SpikeSortError> transform(const double* x, double* features) const {
        if (!fitted) return SpikeSortError::NotFitted;
        for (std::size_t k = 0; k < K; ++k) {
            double sum = 0.0;
            for (std::size_t j = 0; j < W; ++j) sum += (x[j] - mean[j]) * components[k][j];
            features[k] = sum;
        }
        return std::nullopt;
    }

    // The fraction of the total variance each component explains, or zeros when the total is not
    // positive.
    void explained_variance_ratio(double* out) const { std::copy(explained_ratio, explained_ratio + K, out); }
};

// ---------------------------------------------------------------------------------------------
// Clustering in three-dimensional PCA space

inline constexpr std::size_t kFeatureDims = 3;
inline constexpr std::size_t kMaxKMeansPasses = 50;

// Deterministic k-means of m feature vectors (3 values each) into k clusters. Centroid c starts
// at feature vector (m / k) * c; each pass assigns every vector to its nearest centroid (the
// lowest-numbered of equally near ones; a vector whose distances are all NaN or infinite keeps
// its label) and stops when no label changed, else moves each centroid with members to their
// mean. At most 50 passes; labels are those of the last assignment.
// `centroids` and `sums` hold k * 3 values, `counts` k, `labels` m; the final centroids are left
// in `centroids`.
inline void kmeans_features(std::span<const double> features, std::size_t k, std::span<double> centroids,
                            std::span<double> sums, std::span<std::uint64_t> counts,
                            std::span<std::size_t> labels, const Interrupt& interrupt) {
    const std::size_t m = labels.size();
    if (k == 0 || k > m) fail("k-means needs between 1 and m clusters");
    if (features.size() != m * kFeatureDims || centroids.size() != k * kFeatureDims ||
        sums.size() != k * kFeatureDims || counts.size() != k)
        fail("k-means buffers do not match m and k");

    const double* f = features.data();
    double* cen = centroids.data();
    // Squared distances of features far from unit scale underflow (every vector would tie with
    // centroid 0) or overflow: the features are read multiplied by the power of two that brings
    // the largest near 1. Every distance then scales by the same exact power of four, so each
    // comparison, and so each label, is the one of the unscaled features. Within the balanced
    // range the unit is 1 and nothing changes.
    const int shift = detail::balancing_shift(detail::largest_magnitude(f, features.size()));
    const double unit = std::ldexp(1.0, shift);
    const std::size_t step = m / k;
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t d = 0; d < kFeatureDims; ++d)
            cen[c * kFeatureDims + d] = f[step * c * kFeatureDims + d] * unit;
    std::fill(labels.begin(), labels.end(), std::size_t{0});

    InterruptCounter poll(interrupt);
    for (std::size_t pass = 0; pass < kMaxKMeansPasses; ++pass) {
        poll.check_now();
        bool changed = false;
        for (std::size_t i = 0; i < m; ++i) {
            const double* x = f + i * kFeatureDims;
            const double x0 = x[0] * unit, x1 = x[1] * unit, x2 = x[2] * unit;
            double best = std::numeric_limits<double>::max();
            std::size_t nearest = 0;
            for (std::size_t c = 0; c < k; ++c) {
                poll.tick();
                const double* y = cen + c * kFeatureDims;
                const double d0 = x0 - y[0];
                const double d1 = x1 - y[1];
                const double d2 = x2 - y[2];
                const double dist = (d0 * d0 + d1 * d1) + d2 * d2;
                if (dist < best) {
                    best = dist;
                    nearest = c;
                }
            }
            if (nearest != labels[i]) {
                labels[i] = nearest;
                changed = true;
            }
        }
        if (!changed) break;

        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), std::uint64_t{0});
        for (std::size_t i = 0; i < m; ++i) {
            double* s = sums.data() + labels[i] * kFeatureDims;
            const double* x = f + i * kFeatureDims;
            for (std::size_t d = 0; d < kFeatureDims; ++d) s[d] += x[d] * unit;
            counts[labels[i]] += 1;
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;  // an empty cluster keeps its centroid
            const double count = static_cast<double>(counts[c]);
            for (std::size_t d = 0; d < kFeatureDims; ++d)
                cen[c * kFeatureDims + d] = sums[c * kFeatureDims + d] / count;
        }
    }
    if (shift != 0)
        for (double& value : centroids) value = std::ldexp(value, -shift);
}

// Row c of `templates` (k rows of `window` values) becomes the mean of the waveforms labelled c,
// zeros for a cluster without members. `counts` holds k values.
inline void mean_templates(std::span<const double> waveforms, std::size_t window, std::span<const std::size_t> labels,
                           std::span<double> templates, std::span<std::uint64_t> counts) {
    const std::size_t m = labels.size();
    const std::size_t k = counts.size();
    if (waveforms.size() != m * window || templates.size() != k * window)
        fail("Template buffers do not match the waveforms");
    std::fill(templates.begin(), templates.end(), 0.0);
    std::fill(counts.begin(), counts.end(), std::uint64_t{0});
    for (std::size_t i = 0; i < m; ++i) {
        if (labels[i] >= k) fail("Cluster label out of range");
        double* t = templates.data() + labels[i] * window;
        const double* x = waveforms.data() + i * window;
        for (std::size_t j = 0; j < window; ++j) t[j] += x[j];
        counts[labels[i]] += 1;
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] == 0) continue;
        const double count = static_cast<double>(counts[c]);
        double* t = templates.data() + c * window;
        for (std::size_t j = 0; j < window; ++j) t[j] /= count;
    }
}

// ---------------------------------------------------------------------------------------------
// Template store and matching

struct TemplateMatch {
    std::size_t index;
    double value;  // Euclidean distance, or correlation score
};

// Sums of squares within which a cosine is formed from the samples as they are: then no square,
// product or sum overflows, and whatever underflows is below 2^-160 of the product of the norms
// (at most 64 terms of at most 2^-1075 each), far below the rounding of the score.
inline constexpr double kCosineLow = 0x1p-900;
inline constexpr double kCosineHigh = 0x1p900;

// N slots of W values, filled in order; slot i's update count is the number of waveforms its
// template averages.
template <std::size_t W, std::size_t N>
struct TemplateStore {
    static constexpr std::size_t kWindow = W;
    static constexpr std::size_t kCapacity = N;
    double templates[N][W] = {};
    std::uint64_t update_counts[N] = {};
    std::uint64_t n_templates = 0;

    // The slot index of the added template, or MaxTemplatesReached with nothing written.
    std::variant<std::size_t, SpikeSortError> add_template(const double* t) {
        if (n_templates == N) return SpikeSortError::MaxTemplatesReached;
        const std::size_t i = n_templates;
        std::copy(t, t + W, templates[i]);
        update_counts[i] = 1;
        n_templates = i + 1;
        return i;
    }

    // Nearest template; a NaN or infinite distance is never chosen, so a waveform with no finite
    // distance gets (0, largest double).
    std::optional<TemplateMatch> match_euclidean(const double* x) const {
        if (n_templates == 0) return std::nullopt;
        double sums[N];
        sample_sums(x, sums, [](double xj, double tj) {
            const double e = xj - tj;
            return e * e;
        });
        double best = std::numeric_limits<double>::max();
        std::size_t best_index = 0;
        for (std::size_t k = 0; k < n_templates; ++k) {
            const double d = std::sqrt(sums[k]);
            if (d < best) {
                best = d;
                best_index = k;
            }
        }
        return TemplateMatch{best_index, best};
    }

    // Most similar template by the cosine of the angle between raw waveform and template, which
    // has no units: a waveform or template far from unit scale, whose squares would underflow or
    // overflow, is read multiplied by the power of two that brings its largest sample near 1,
    // and the sums of its cosines are formed again in the same order. A waveform or template of
    // norm zero scores 0.0; a NaN score is never chosen.
    std::optional<TemplateMatch> match_ncc(const double* x) const {
        if (n_templates == 0) return std::nullopt;
        double xx = 0.0;
        for (std::size_t j = 0; j < W; ++j) xx += x[j] * x[j];
        double tt[N];
        double dot[N];
        sample_sums(x, tt, [](double, double tj) { return tj * tj; });
        sample_sums(x, dot, [](double xj, double tj) { return xj * tj; });
        const double ux = cosine_unit(x, xx);
        if (ux != 1.0) {
            xx = 0.0;
            for (std::size_t j = 0; j < W; ++j) {
                const double xj = x[j] * ux;
                xx += xj * xj;
            }
        }
        if (xx == 0.0) return TemplateMatch{0, 0.0};
        const double nx = std::sqrt(xx);
        double best = std::numeric_limits<double>::lowest();
        std::size_t best_index = 0;
        for (std::size_t k = 0; k < n_templates; ++k) {
            const double ut = cosine_unit(templates[k], tt[k]);
            if (ux != 1.0 || ut != 1.0) unit_sums(x, ux, templates[k], ut, tt[k], dot[k]);
            const double score = tt[k] == 0.0 ? 0.0 : dot[k] / (nx * std::sqrt(tt[k]));
            if (score > best) {
                best = score;
                best_index = k;
            }
        }
        return TemplateMatch{best_index, best};
    }

    // Running mean: the template of slot idx takes the waveform in with weight 1 / (count + 1).
    void update_template(std::size_t idx, const double* x) {
        if (idx >= n_templates)
            fail("idx must be less than n_templates (" + std::to_string(n_templates) + "), got " +
                 std::to_string(idx));
        update_counts[idx] += 1;
        const double w = 1.0 / static_cast<double>(update_counts[idx]);
        const double keep = 1.0 - w;
        for (std::size_t j = 0; j < W; ++j) templates[idx][j] = x[j] * w + templates[idx][j] * keep;
    }

private:
    static_assert(N % 4 == 0, "templates are summed four at a time");

    // 1 for a vector of W values whose sum of squares `ss` lies in the cosine's range, and for
    // one of norm zero or with a NaN or infinite sample (those score as they did unscaled);
    // otherwise the power of two that brings its largest |sample| into [0.5, 2), which puts the
    // sum of squares within [0.25, 4 W].
    static double cosine_unit(const double* v, double ss) {
        if ((ss >= kCosineLow && ss <= kCosineHigh) || ss != ss) return 1.0;
        return detail::power_of_two(detail::unit_shift(detail::largest_magnitude(v, W)));
    }

    // tt = sum of (t[j] ut)^2 and dot = sum of (x[j] ux) (t[j] ut), each from 0.0 in sample
    // order, as the unscaled sums are formed.
    static void unit_sums(const double* x, double ux, const double* t, double ut, double& tt, double& dot) {
        double s = 0.0;
        double p = 0.0;
        for (std::size_t j = 0; j < W; ++j) {
            const double tj = t[j] * ut;
            s += tj * tj;
            p += (x[j] * ux) * tj;
        }
        tt = s;
        dot = p;
    }

    // out[k] = sum over j, from 0.0 in sample order, of term(x[j], templates[k][j]) for every
    // stored template. Four templates run side by side: four independent sums in flight, each
    // in its own unchanged order (a group may run past n_templates into empty slots).
    template <class Term>
    void sample_sums(const double* x, double* out, Term term) const {
        for (std::size_t k = 0; k < n_templates; k += 4) {
            const double* t0 = templates[k];
            const double* t1 = templates[k + 1];
            const double* t2 = templates[k + 2];
            const double* t3 = templates[k + 3];
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (std::size_t j = 0; j < W; ++j) {
                s0 += term(x[j], t0[j]);
                s1 += term(x[j], t1[j]);
                s2 += term(x[j], t2[j]);
                s3 += term(x[j], t3[j]);
            }
            out[k] = s0;
            out[k + 1] = s1;
            out[k + 2] = s2;
            out[k + 3] = s3;
        }
    }
};

}  // namespace vantelis
