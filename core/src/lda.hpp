// Two-class Fisher linear discriminant with shrinkage of the pooled within-class scatter towards a
// scaled identity. The model is a plain value of fixed feature count F; a fit needs one F x F
// working matrix and room for a batch of deviations, which the caller provides (at F = 64 they
// take 48 KiB, too big for a small stack).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "linalg.hpp"
#include "outer_sums.hpp"

namespace vantelis {

enum class LdaError : std::uint8_t {
    TooFewSamples = 0,
    NotFitted = 1,
    SingularScatter = 2,
    SpreadOutOfRange = 3,
};

constexpr std::string_view lda_message(LdaError error) {
    switch (error) {
        case LdaError::TooFewSamples: return "Insufficient data: need at least 2 samples per class";
        case LdaError::NotFitted: return "LDA model has not been fitted yet";
        case LdaError::SingularScatter: return "Within-class scatter matrix is singular even after regularization";
        case LdaError::SpreadOutOfRange:
            return "Features are too close to zero: the projected class spread has no finite reciprocal";
    }
    return "LdaError";
}

// A label or a value, or the reason there is none.
template <class T>
struct LdaResult {
    T value{};
    std::optional<LdaError> error;
};

// The working storage of a fit: the scatter matrix and the deviations of one batch of rows from
// their class mean. The pooled scatter is summed into the upper triangle (j >= i; the kernel
// leaves partial sums below the diagonal, which nothing reads). The shrink then reads each
// element from the upper triangle and writes the shrunk scatter into the lower one, diagonal
// included; equilibration scales the whole matrix, and the Cholesky factorisation reads the lower
// triangle alone, leaves the factor there and zeroes the strict upper triangle.
template <std::size_t F>
struct LdaWorkspace {
    static constexpr std::size_t kBatch = 32;
    Matrix<F> scatter;
    double deviations[kBatch * F];
};

template <std::size_t F>
struct Lda {
    using Row = Vector<F>;

    Vector<F> weights = {};
    double threshold = 0.0;
    Vector<F> class0_mean = {};
    Vector<F> class1_mean = {};
    double inverse_spread = 1.0;  // 1 / the standard deviation of the projected classes
    double shrinkage = 0.0;
    bool fitted = false;

    explicit Lda(double lambda) : shrinkage(lambda) {}

    // Replaces the whole model on success; on failure nothing changes.
    std::optional<LdaError> fit(std::span<const Row> class0, std::span<const Row> class1, LdaWorkspace<F>& ws) {
        if (class0.size() < 2 || class1.size() < 2) return LdaError::TooFewSamples;

        // Squares of features far from unit scale (1e-170, 1e170) would underflow or overflow: the
        // fit then works on the features multiplied by the power of two that brings the largest
        // into [0.5, 2). The scaling is exact: means, scatter and projections are exactly
        // 2^shift, 4^shift and 2^shift times those of the features, the weights keep their bits,
        // and the stored threshold, means and spread are scaled back exactly. Within the balanced
        // range the unit is 1, and the largest magnitude is found while the class sums are
        // formed, so an ordinary fit reads its rows no more often than an unbalanced one would.
        // The largest magnitude includes any offset, so no bound below is judged against it.
        double largest = 0.0;
        Row m0 = sum_of(class0, 1.0, largest);
        Row m1 = sum_of(class1, 1.0, largest);
        const int shift = detail::balancing_shift(largest);
        const double unit = detail::power_of_two(shift);
        if (shift != 0) {
            m0 = sum_of(class0, unit, largest);
            m1 = sum_of(class1, unit, largest);
        }
        to_mean(m0, class0, unit);
        to_mean(m1, class1, unit);

        // Pooled scatter, class 0 rows first, into the upper triangle: each element takes its
        // products in row order.
        Matrix<F>& scratch = ws.scatter;
        double* s = scratch.a;
        for (std::size_t i = 0; i < F * F; ++i) s[i] = 0.0;
        add_scatter(class0, m0, unit, ws);
        add_scatter(class1, m1, unit, ws);

        // The shrunk scatter into the lower triangle, which is all the factorisation reads: element
        // (i, j) below the diagonal is read from its mirror (j, i), as the scatter is symmetric.
        double trace = 0.0;
        for (std::size_t i = 0; i < F; ++i) trace += s[i * F + i];
        const double mu = (trace * shrinkage) / static_cast<double>(F);
        const double keep = 1.0 - shrinkage;
        for (std::size_t i = 0; i < F; ++i) {
            for (std::size_t j = 0; j < i; ++j) s[i * F + j] = keep * s[j * F + i];
            s[i * F + i] = mu + keep * s[i * F + i];
        }

        // Each feature has its own units: the shrunk scatter S is equilibrated to D S D, with D the
        // powers of two that bring its diagonal into [0.5, 2), so that the factorisation's bound
        // (a pivot that is not positive, or a diagonal element of the factor that is NaN or at
        // most 1e-15, is refused) is relative to each feature's own spread, and a feature that
        // is tiny or huge beside the others is judged like any other. A zero diagonal (a
        // constant feature without shrinkage) stays zero and is refused. That bound and the one
        // on the norm of the solution below are all "singular" means here: an exactly singular
        // scatter whose factorisation leaves a pivot of rounding size above the bound (a feature
        // duplicated at another power of two, say) passes.
        // The solve of D S D v_b = D (m0 - m1) gives v_b = D^-1 v, v being the unscaled solution,
        // and v = D v_b keeps its bits (see detail::equilibrate): ordinary fits do not change.
        // The solves below never meet a divisor they would refuse.
        Row d{};
        detail::equilibrate(s, d.data(), F);
        if (!detail::cholesky_in_place<F>(s)) return LdaError::SingularScatter;

        Row diff{};
        for (std::size_t i = 0; i < F; ++i) diff[i] = (m0[i] - m1[i]) * d[i];
        const Row vb = backward_substitution(scratch, forward_substitution(scratch, diff));

        // v_b has no units (it is v measured in each feature's spread), so this test does not
        // depend on them; it refuses class means that are exactly equal, among others.
        double equilibrated_squares = 0.0;
        for (std::size_t i = 0; i < F; ++i) equilibrated_squares += vb[i] * vb[i];
        if (std::sqrt(equilibrated_squares) < 1e-15) return LdaError::SingularScatter;

        Row v{};
        for (std::size_t i = 0; i < F; ++i) v[i] = vb[i] * d[i];
        const Row w = unit_direction(v);

        const double p0 = dot(w, m0.data());
        const double p1 = dot(w, m1.data());
        double spread = 0.0;
        for (const Row& x : class0) {
            const double e = dot(w, x.data(), unit) - p0;
            spread += e * e;
        }
        for (const Row& x : class1) {
            const double e = dot(w, x.data(), unit) - p1;
            spread += e * e;
        }
        double variance = spread / (static_cast<double>(class0.size() + class1.size()) - 2.0);
        // Classes with next to no spread along w, against half the distance between their
        // projected means, take that half distance as the unit of the decision instead: the
        // means then sit at logistic(+-1). Both sides of the test are squared lengths along w
        // between the data's own projections, so neither an offset nor the units of the
        // features enter it.
        const double half = (p0 - p1) * 0.5;
        if (variance < 1e-15 * (half * half)) variance = half * half;
        // Features down among the subnormals have a spread whose reciprocal overflows. Features
        // far apart in units reach the same end by degrees. Once the data is balanced, a feature
        // some 1e154 times smaller than the largest has squares among the subnormals, which carry
        // fewer bits the smaller they are. Measured without shrinkage on 2 features (two Gaussian
        // classes of 6 rows, 50 data sets): from about 1e155 apart the fit loses accuracy
        // silently, its probabilities off by a median 3e-12 at 1e156 and 3e-4 at 1e160. From
        // about 1e160 w lies along the small feature, and the squares of the projections' spread
        // and of half the distance between the projected means can all underflow to zero: the
        // fit is refused here as too close to zero. From about 1e161 the small feature's squares
        // keep too few bits for the factorisation, which refuses the scatter as singular, and
        // from about 1e162 they are zero (every fit is refused from about 1e162.5). With
        // shrinkage the fit goes through, the far smaller feature then playing no part in it.
        // Within about 1e150 of each other, features are judged each on its own scale.
        double inverse = 1.0 / std::sqrt(variance);
        if (shift != 0) inverse = std::ldexp(inverse, shift);
        if (!(inverse > 0.0 && std::isfinite(inverse))) return LdaError::SpreadOutOfRange;

        weights = w;
        threshold = (p0 + p1) * 0.5;
        class0_mean = m0;
        class1_mean = m1;
        if (shift != 0) {
            threshold = std::ldexp(threshold, -shift);
            for (std::size_t i = 0; i < F; ++i) {
                class0_mean[i] = std::ldexp(m0[i], -shift);
                class1_mean[i] = std::ldexp(m1[i], -shift);
            }
        }
        inverse_spread = inverse;
        fitted = true;
        return std::nullopt;
    }

    // Signed distance from the threshold along the weights; positive is the class-0 side.
    LdaResult<double> decision_value(const double* row) const {
        if (!fitted) return {0.0, LdaError::NotFitted};
        return {dot(weights, row) - threshold, std::nullopt};
    }

    // Label 0 when the decision is >= 0; 1 when it is negative or NaN.
    LdaResult<std::int64_t> predict(const double* row) const {
        const LdaResult<double> d = decision_value(row);
        if (d.error) return {0, d.error};
        return {d.value >= 0.0 ? 0 : 1, std::nullopt};
    }

    // Probability of class 0: a logistic function of the decision in units of the projected spread.
    LdaResult<double> predict_proba(const double* row) const {
        const LdaResult<double> d = decision_value(row);
        if (d.error) return d;
        const double z = d.value * -inverse_spread;
        return {1.0 / (1.0 + std::exp(z)), std::nullopt};
    }

private:
    // The sum of w[i] * (x[i] * unit); a unit of 1 leaves every product as it was.
    static double dot(const Row& w, const double* x, double unit = 1.0) {
        double sum = 0.0;
        for (std::size_t i = 0; i < F; ++i) sum += w[i] * (x[i] * unit);
        return sum;
    }

    // v / |v|. The squares are summed as they are. Features some 1e154 or more apart make v that
    // wide (each element is measured in the reciprocal of its feature's units) that the sum
    // overflows: only then is v first moved by the power of two that brings its largest element
    // near 1, which the quotients do not see. An element that is itself infinite or NaN makes
    // the sum so too and goes the same way, which leaves it as it was: w is then NaN, and the
    // spread refuses the fit. The sum cannot fall below the normal range: fit refuses a v_b
    // with a norm below 1e-15, and the equilibration factors d of data balanced to at most
    // 1e100 exceed 1e-120, so |v| exceeds 1e-140.
    static Row unit_direction(const Row& v) {
        double squares = 0.0;
        for (std::size_t i = 0; i < F; ++i) squares += v[i] * v[i];
        Row u = v;
        if (!std::isfinite(squares)) {
            detail::scale_by_power_of_two(u.data(), F, detail::unit_shift(detail::largest_magnitude(v.data(), F)));
            squares = 0.0;
            for (std::size_t i = 0; i < F; ++i) squares += u[i] * u[i];
        }
        const double norm = std::sqrt(squares);
        Row w{};
        for (std::size_t i = 0; i < F; ++i) w[i] = u[i] / norm;
        return w;
    }

    // The sum of the rows, each feature multiplied by `unit`, in row order; `largest` takes in
    // every |feature| met on the way (NaNs pass over it).
    static Row sum_of(std::span<const Row> rows, double unit, double& largest) {
        Row m;
        largest = std::max(largest, detail::column_sums<F>(detail::array_rows(rows), rows.size(), unit, m.data()));
        return m;
    }

    // Class sums into class means, each divided by the count; a feature constant within the class
    // has its value as its mean, exactly.
    static void to_mean(Row& m, std::span<const Row> rows, double unit) {
        const double count = static_cast<double>(rows.size());
        for (std::size_t i = 0; i < F; ++i) m[i] = m[i] / count;
        detail::keep_constant_means_exact<F>(detail::array_rows(rows), rows.size(), unit, m.data());
    }

    // Adds the products of the deviations of `rows` from `mean` to the upper triangle of the
    // scatter, through the kernel every covariance here uses.
    static void add_scatter(std::span<const Row> rows, const Row& mean, double unit, LdaWorkspace<F>& ws) {
        add_centred_products<F, LdaWorkspace<F>::kBatch>(ws.scatter.a, detail::array_rows(rows), rows.size(),
                                                         mean.data(), unit, ws.deviations);
    }
};

}  // namespace vantelis
