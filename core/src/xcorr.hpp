// Direct time-domain cross- and auto-correlation of float32 signals, the conversions
// between output index and lag, and the peak search used on their results.
//
// For x of length N and y of length M the output has N + M - 1 values and index k stands
// for the lag l = k - (N - 1), so the lags run from -(N - 1) to M - 1: exactly the lags at
// which some x[t] meets some y[t + l]. The value is r(l) = sum_t x[t] * y[t + l]; a positive
// lag means y lags x. Every sum is a single-precision running sum in ascending t.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace vantelis {

enum class CorrelationNormalization : std::uint8_t { none, biased, unbiased, coeff };

// Matches an already lower-cased normalisation name.
inline std::optional<CorrelationNormalization> parse_correlation_normalization(std::string_view lowered) {
    if (lowered == "none") return CorrelationNormalization::none;
    if (lowered == "biased") return CorrelationNormalization::biased;
    if (lowered == "unbiased") return CorrelationNormalization::unbiased;
    if (lowered == "coeff" || lowered == "coefficient") return CorrelationNormalization::coeff;
    return std::nullopt;
}

namespace detail {

// Below this the energies are treated as zero and the coefficient is left unscaled.
inline constexpr float kCorrelationEnergyFloor = 1e-10f;

inline float energy(const float* x, std::size_t n) {
    float e = 0.0f;
    for (std::size_t i = 0; i < n; ++i) e += x[i] * x[i];
    return e;
}

}  // namespace detail

// Cross-correlation into out[N + M - 1]; both signals must be non-empty.
inline void xcorr(const float* x, std::size_t n, const float* y, std::size_t m, CorrelationNormalization norm,
                  float* out) {
    float coeff_divisor = 1.0f;
    if (norm == CorrelationNormalization::coeff) {
        // sqrt(Ex * Ey) with the product in double: Ex * Ey overflows single precision long
        // before either energy does. The square root of the exact product rounds once.
        const double product = static_cast<double>(detail::energy(x, n)) * static_cast<double>(detail::energy(y, m));
        const float p = static_cast<float>(std::sqrt(product));
        if (p > detail::kCorrelationEnergyFloor) coeff_divisor = p;  // a NaN fails the test too
    }
    const float biased_divisor = static_cast<float>(n > m ? n : m);
    const std::ptrdiff_t sn = static_cast<std::ptrdiff_t>(n);
    const std::ptrdiff_t sm = static_cast<std::ptrdiff_t>(m);
    const std::size_t total = n + m - 1;
    for (std::size_t k = 0; k < total; ++k) {
        const std::ptrdiff_t lag = static_cast<std::ptrdiff_t>(k) - (sn - 1);
        const std::ptrdiff_t t0 = lag < 0 ? -lag : 0;
        const std::ptrdiff_t t1 = sn < sm - lag ? sn : sm - lag;  // one past the last t
        float s = 0.0f;
        for (std::ptrdiff_t t = t0; t < t1; ++t) s += x[t] * y[t + lag];
        const std::ptrdiff_t terms = t1 - t0;
        switch (norm) {
            case CorrelationNormalization::none: break;
            case CorrelationNormalization::biased: s = s / biased_divisor; break;
            case CorrelationNormalization::unbiased: s = s / static_cast<float>(terms); break;
            case CorrelationNormalization::coeff: s = s / coeff_divisor; break;
        }
        out[k] = s;
    }
}

// Auto-correlation into out[2N - 1], symmetric about index N - 1; x must be non-empty.
inline void autocorr(const float* x, std::size_t n, CorrelationNormalization norm, float* out) {
    float coeff_divisor = 1.0f;
    if (norm == CorrelationNormalization::coeff) {
        const float e = detail::energy(x, n);
        if (e > detail::kCorrelationEnergyFloor) coeff_divisor = e;
    }
    for (std::size_t j = 0; j < n; ++j) {
        float s = 0.0f;
        for (std::size_t t = 0; t + j < n; ++t) s += x[t] * x[t + j];
        switch (norm) {
            case CorrelationNormalization::none: break;
            case CorrelationNormalization::biased: s = s / static_cast<float>(n); break;
            case CorrelationNormalization::unbiased: s = s / static_cast<float>(n - j); break;
            case CorrelationNormalization::coeff: s = s / coeff_divisor; break;
        }
        out[n - 1 + j] = s;
        out[n - 1 - j] = s;
    }
}

// Lag of output index `index` when the first signal has m samples: index - m + 1.
// Empty when the lag does not fit a signed 64-bit integer.
inline std::optional<std::int64_t> index_to_lag(std::uint64_t index, std::uint64_t m) {
    const __int128 lag = static_cast<__int128>(index) - static_cast<__int128>(m) + 1;
    if (lag < std::numeric_limits<std::int64_t>::min() || lag > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(lag);
}

// Output index of lag `lag` when the first signal has m samples: lag + m - 1.
// Empty when no index exists (the lag is below -(m - 1)) or it does not fit 64 bits.
inline std::optional<std::uint64_t> lag_to_index(std::int64_t lag, std::uint64_t m) {
    const __int128 index = static_cast<__int128>(lag) + static_cast<__int128>(m) - 1;
    if (index < 0 || index > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

// First maximum of values[0 .. n): one ascending scan from (0, -inf) that moves only on a
// strictly greater element, so equal maxima keep the first and NaN is never chosen.
inline std::pair<std::size_t, float> find_peak_index(const float* values, std::size_t n) {
    std::size_t index = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i] > best) {
            best = values[i];
            index = i;
        }
    }
    return {index, best};
}

}  // namespace vantelis
