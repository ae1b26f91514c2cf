// Two-class Fisher linear discriminant with shrinkage of the pooled within-class scatter towards a
// scaled identity. The model is a plain value of fixed feature count F; a fit needs one F x F
// working matrix, which the caller provides (at F = 64 it is 32 KiB, too big for a small stack).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "linalg.hpp"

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

    // Replaces the whole model on success; on failure nothing changes. `scratch` holds the scatter,
    // its shrunk form and then its Cholesky factor, in place.
    std::optional<LdaError> fit(std::span<const Row> class0, std::span<const Row> class1, Matrix<F>& scratch) {
        if (class0.size() < 2 || class1.size() < 2) return LdaError::TooFewSamples;

        // The fit works on the features multiplied by the power of two that brings the largest
        // into [0.5, 2), whatever their units: the pivot, norm and spread bounds below are then
        // relative to the data, and no square underflows or overflows. The scaling is exact, so
        // means, scatter and factor are exactly 2^shift, 4^shift and 2^shift times those of the
        // features, the solve and the weights keep their bits, and the stored threshold, means and
        // spread are scaled back exactly.
        double largest = 0.0;
        for (const Row& x : class0) largest = std::max(largest, detail::largest_magnitude(x.data(), F));
        for (const Row& x : class1) largest = std::max(largest, detail::largest_magnitude(x.data(), F));
        const int shift = detail::unit_shift(largest);
        const double unit = std::ldexp(1.0, shift);

        const Row m0 = mean_of(class0, unit);
        const Row m1 = mean_of(class1, unit);

        // Pooled scatter, lower triangle only (all the factorisation reads), class 0 rows first.
        double* s = scratch.a;
        for (std::size_t i = 0; i < F * F; ++i) s[i] = 0.0;
        add_scatter(class0, m0, unit, s);
        add_scatter(class1, m1, unit, s);

        double trace = 0.0;
        for (std::size_t i = 0; i < F; ++i) trace += s[i * F + i];
        const double mu = (trace * shrinkage) / static_cast<double>(F);
        const double keep = 1.0 - shrinkage;
        for (std::size_t i = 0; i < F; ++i) {
            for (std::size_t j = 0; j < i; ++j) s[i * F + j] = keep * s[i * F + j];
            s[i * F + i] = mu + keep * s[i * F + i];
        }

        // The in-place factorisation refuses a pivot that is not positive and any diagonal element
        // of the factor that is NaN or at most 1e-15 (the last one included), so the solves below
        // never meet a divisor they would refuse.
        if (!detail::cholesky_in_place<F>(s)) return LdaError::SingularScatter;

        Row diff{};
        for (std::size_t i = 0; i < F; ++i) diff[i] = m0[i] - m1[i];
        const Row v = backward_substitution(scratch, forward_substitution(scratch, diff));

        double squares = 0.0;
        for (std::size_t i = 0; i < F; ++i) squares += v[i] * v[i];
        const double norm = std::sqrt(squares);
        if (norm < 1e-15) return LdaError::SingularScatter;
        Row w{};
        for (std::size_t i = 0; i < F; ++i) w[i] = v[i] / norm;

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
        // Classes with next to no spread along w (relative to the features' scale) take half the
        // distance between their projected means as the unit of the decision instead, a unit that
        // follows the data's: the means then sit at logistic(+-1).
        if (variance < 1e-15) {
            const double half = (p0 - p1) * 0.5;
            variance = half * half;
        }
        // Only features down among the subnormals have a spread whose reciprocal overflows.
        const double inverse = std::ldexp(1.0 / std::sqrt(variance), shift);
        if (!(inverse > 0.0 && std::isfinite(inverse))) return LdaError::SpreadOutOfRange;

        weights = w;
        threshold = std::ldexp((p0 + p1) * 0.5, -shift);
        for (std::size_t i = 0; i < F; ++i) {
            class0_mean[i] = std::ldexp(m0[i], -shift);
            class1_mean[i] = std::ldexp(m1[i], -shift);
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

    static Row mean_of(std::span<const Row> rows, double unit) {
        Row m{};
        for (const Row& x : rows)
            for (std::size_t i = 0; i < F; ++i) m[i] += x[i] * unit;
        const double count = static_cast<double>(rows.size());
        for (std::size_t i = 0; i < F; ++i) m[i] = m[i] / count;
        return m;
    }

    static void add_scatter(std::span<const Row> rows, const Row& mean, double unit, double* s) {
        for (const Row& x : rows) {
            Row d{};
            for (std::size_t i = 0; i < F; ++i) d[i] = x[i] * unit - mean[i];
            for (std::size_t i = 0; i < F; ++i)
                for (std::size_t j = 0; j <= i; ++j) s[i * F + j] += d[i] * d[j];
        }
    }
};

}  // namespace vantelis
