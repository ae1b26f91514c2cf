// Direct time-domain cross- and auto-correlation of float32 signals, the conversions
// between output index and lag, and the peak search used on their results.
//
// For x of length N and y of length M the output has N + M - 1 values and index k stands
// for the lag l = k - (N - 1), so the lags run from -(N - 1) to M - 1: exactly the lags at
// which some x[t] meets some y[t + l]. The value is r(l) = sum_t x[t] * y[t + l]; a positive
// lag means y lags x. Every sum is a single-precision running sum in ascending t.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "dispatch.hpp"
#include "lanes.hpp"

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

inline float energy(const float* x, std::size_t n) {
    float e = 0.0f;
    for (std::size_t i = 0; i < n; ++i) e += x[i] * x[i];
    return e;
}

// First t and one past the last t at which x[t] meets y[t + lag].
inline std::ptrdiff_t overlap_begin(std::ptrdiff_t lag) { return lag < 0 ? -lag : 0; }
inline std::ptrdiff_t overlap_end(std::ptrdiff_t n, std::ptrdiff_t m, std::ptrdiff_t lag) {
    return n < m - lag ? n : m - lag;
}

inline float lag_sum(const float* x, std::ptrdiff_t n, const float* y, std::ptrdiff_t m, std::ptrdiff_t lag) {
    float s = 0.0f;
    const std::ptrdiff_t end = overlap_end(n, m, lag);
    for (std::ptrdiff_t t = overlap_begin(lag); t < end; ++t) s += x[t] * y[t + lag];
    return s;
}

// Raw sums r(lag) for lag = first ... first + count - 1 into out[0 .. count).
//
// kLanes consecutive lags are summed side by side, one lane each, in vectors of type V. Each lane still adds its
// own terms one at a time in ascending t: first the few terms that only it has (before the
// range all of them share), then the shared range with x[t] broadcast against the kLanes
// y[t + lag] that sit next to each other, then its own last terms. The sums are therefore
// bit-identical to lag_sum, whatever the number of lanes.
template <class V, std::ptrdiff_t kLanes>
inline void lag_sums_in(const float* x, std::size_t n_, const float* y, std::size_t m_, std::ptrdiff_t first,
                        std::size_t count, float* out) {
    constexpr std::ptrdiff_t kWidth = sizeof(V) / sizeof(float);
    const auto n = static_cast<std::ptrdiff_t>(n_);
    const auto m = static_cast<std::ptrdiff_t>(m_);
    const auto total = static_cast<std::ptrdiff_t>(count);
    std::ptrdiff_t k = 0;
    for (; k + kLanes <= total; k += kLanes) {
        const std::ptrdiff_t lag0 = first + k;
        const std::ptrdiff_t shared_begin = overlap_begin(lag0);                 // the latest start
        const std::ptrdiff_t shared_end = overlap_end(n, m, lag0 + kLanes - 1);  // the earliest end
        if (shared_end - shared_begin < 4) {
            for (std::ptrdiff_t i = 0; i < kLanes; ++i) out[k + i] = lag_sum(x, n, y, m, lag0 + i);
            continue;
        }
        float head[kLanes];
        for (std::ptrdiff_t i = 0; i < kLanes; ++i) {
            float s = 0.0f;
            for (std::ptrdiff_t t = overlap_begin(lag0 + i); t < shared_begin; ++t) s += x[t] * y[t + lag0 + i];
            head[i] = s;
        }
        V acc[kLanes / kWidth];
        std::memcpy(acc, head, sizeof acc);
        // yb[d + kWidth q + lane] = y[t + lag0 + kWidth q + lane], t = shared_begin + d
        const float* yb = y + (lag0 + shared_begin);
        for (std::ptrdiff_t t = shared_begin; t < shared_end; ++t, ++yb) {
            const V xt = lanes::broadcast_lanes<V>(x[t]);
            for (std::ptrdiff_t q = 0; q < kLanes / kWidth; ++q) acc[q] += xt * lanes::load_lanes<V>(yb + kWidth * q);
        }
        float sums[kLanes];
        std::memcpy(sums, acc, sizeof sums);
        for (std::ptrdiff_t i = 0; i < kLanes; ++i) {
            float s = sums[i];
            const std::ptrdiff_t end = overlap_end(n, m, lag0 + i);
            for (std::ptrdiff_t t = shared_end; t < end; ++t) s += x[t] * y[t + lag0 + i];
            out[k + i] = s;
        }
    }
    for (; k < total; ++k) out[k] = lag_sum(x, n, y, m, first + k);
}

// Thirty-two lags at a time in four-lane vectors; sixty-four in eight-lane ones in the AVX2 build
// (the baseline one would split every register in two) once both signals are long enough for the
// wider group's scalar head and tail terms to pay off (measured: slower at 250 samples, 1.2-1.5x
// faster from 1000 to 4000).
inline void lag_sums(const float* x, std::size_t n, const float* y, std::size_t m, std::ptrdiff_t first,
                     std::size_t count, float* out) {
    if (dispatch::active == dispatch::Path::avx2 && std::min(n, m) >= 512)
        lag_sums_in<lanes::Float8, 64>(x, n, y, m, first, count, out);
    else
        lag_sums_in<lanes::Float4, 32>(x, n, y, m, first, count, out);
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
        // A coefficient has no units, so a quiet signal (microvolts in volts, tesla) is divided
        // like a loud one; only an energy of exactly 0 leaves nothing to divide by, and then the
        // raw sums come back. A NaN fails the test too.
        if (p > 0.0f) coeff_divisor = p;
    }
    const std::size_t total = n + m - 1;
    const std::ptrdiff_t first_lag = 1 - static_cast<std::ptrdiff_t>(n);
    detail::lag_sums(x, n, y, m, first_lag, total, out);
    switch (norm) {
        case CorrelationNormalization::none:
            break;
        case CorrelationNormalization::biased: {
            const float divisor = static_cast<float>(n > m ? n : m);
            for (std::size_t k = 0; k < total; ++k) out[k] = out[k] / divisor;
            break;
        }
        case CorrelationNormalization::unbiased:
            for (std::size_t k = 0; k < total; ++k) {
                const std::ptrdiff_t lag = first_lag + static_cast<std::ptrdiff_t>(k);
                const std::ptrdiff_t terms = detail::overlap_end(static_cast<std::ptrdiff_t>(n),
                                                                 static_cast<std::ptrdiff_t>(m), lag) -
                                             detail::overlap_begin(lag);
                out[k] = out[k] / static_cast<float>(terms);  // every kept lag has at least one term
            }
            break;
        case CorrelationNormalization::coeff:
            for (std::size_t k = 0; k < total; ++k) out[k] = out[k] / coeff_divisor;
            break;
    }
}

// Auto-correlation into out[2N - 1], symmetric about index N - 1; x must be non-empty.
inline void autocorr(const float* x, std::size_t n, CorrelationNormalization norm, float* out) {
    float coeff_divisor = 1.0f;
    if (norm == CorrelationNormalization::coeff) {
        // Any positive energy, however small, since the coefficient has no units: lag 0 is then
        // the same running sum divided by itself, exactly 1. An energy of 0 keeps the raw sums.
        const float e = detail::energy(x, n);
        if (e > 0.0f) coeff_divisor = e;
    }
    // The non-negative lags 0 ... N - 1 at index N - 1 + j, then mirrored.
    float* positive = out + (n - 1);
    detail::lag_sums(x, n, x, n, 0, n, positive);
    for (std::size_t j = 0; j < n; ++j) {
        float s = positive[j];
        switch (norm) {
            case CorrelationNormalization::none: break;
            case CorrelationNormalization::biased: s = s / static_cast<float>(n); break;
            case CorrelationNormalization::unbiased: s = s / static_cast<float>(n - j); break;
            case CorrelationNormalization::coeff: s = s / coeff_divisor; break;
        }
        positive[j] = s;
        out[n - 1 - j] = s;
    }
}

// Lag of output index `index` when the first signal has m samples: index - m + 1.
// Empty when the lag does not fit a signed 64-bit integer.
inline std::optional<std::int64_t> index_to_lag(std::uint64_t index, std::uint64_t m) {
    constexpr std::uint64_t kMaxLag = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (m == 0) {  // lag = index + 1
        if (index >= kMaxLag) return std::nullopt;
        return static_cast<std::int64_t>(index) + 1;
    }
    const std::uint64_t m1 = m - 1;
    if (index >= m1) {  // lag = index - m1 >= 0
        const std::uint64_t lag = index - m1;
        if (lag > kMaxLag) return std::nullopt;
        return static_cast<std::int64_t>(lag);
    }
    const std::uint64_t below = m1 - index;  // lag = -below, which fits down to -(kMaxLag + 1)
    if (below > kMaxLag + 1) return std::nullopt;
    return below == kMaxLag + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(below);
}

// Output index of lag `lag` when the first signal has m samples: lag + m - 1.
// Empty when no index exists (the lag is below -(m - 1)) or it does not fit 64 bits.
inline std::optional<std::uint64_t> lag_to_index(std::int64_t lag, std::uint64_t m) {
    if (lag >= 0) {  // index = lag + (m - 1)
        const auto ahead = static_cast<std::uint64_t>(lag);
        if (m == 0) {
            if (ahead == 0) return std::nullopt;
            return ahead - 1;
        }
        if (ahead > std::numeric_limits<std::uint64_t>::max() - (m - 1)) return std::nullopt;
        return ahead + (m - 1);
    }
    const std::uint64_t behind = static_cast<std::uint64_t>(-(lag + 1)) + 1;  // |lag|, also for the minimum
    if (m == 0 || m - 1 < behind) return std::nullopt;
    return m - 1 - behind;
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
