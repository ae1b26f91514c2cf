// Direct time-domain cross- and auto-correlation of float32 signals, the conversions
// between output index and lag, and the peak search used on their results.
//
// For x of length N and y of length M the output has N + M - 1 values and index k stands
// for the lag l = k - (N - 1), so the lags run from -(N - 1) to M - 1: exactly the lags at
// which some x[t] meets some y[t + l]. The value is r(l) = sum_t x[t] * y[t + l]; a positive
// lag means y lags x. Every sum is a single-precision running sum in ascending t. A correlation
// coefficient reads a very quiet or very loud signal multiplied by a power of two, which it does
// not see, so that its squares stay normal floats (see measure_for_coefficient).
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

// The single-precision running sum of squares of x and its largest |sample| (NaN passes over it),
// in one pass: the maximum runs beside the sum's chain of additions and costs it nothing.
struct SignalLevel {
    float energy;
    float largest;
};

inline SignalLevel signal_level(const float* x, std::size_t n) {
    float e = 0.0f;
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        e += x[i] * x[i];
        const float magnitude = std::fabs(x[i]);
        largest = magnitude > largest ? magnitude : largest;
    }
    return {e, largest};
}

// Samples whose largest magnitude lies in [2^-30, 2^30) keep every square and product of two of
// them a normal float, and the energy of up to 2^67 of them finite: a coefficient can be formed on
// them as they are. Outside, squares fall among the subnormals (a quiet signal's coefficients come
// out wrong: products of 1e-23 keep a digit or two) or the energy overflows (a loud signal's come
// out 0 or NaN).
constexpr float kCoefficientBandLow = 0x1p-30f;
constexpr float kCoefficientBandHigh = 0x1p30f;

// How a correlation coefficient reads one signal: `samples` (the signal itself, or its copy times
// 2^shift) and their energy.
struct CoefficientSignal {
    const float* samples;
    float energy;
    int shift;
    bool finite;  // no NaN, no infinity
};

// A coefficient is a ratio, so it may read the signal multiplied by any power of two: exactly, and
// without changing a bit of the coefficient wherever no square or product leaves the normal
// floats. A signal whose largest |sample| lies outside [2^-30, 2^30) is therefore read times the
// power of two that brings that sample into [1, 2): `shift` is set, and read_scaled_copy makes the
// copy. A signal of zeros, or one that holds NaN or an infinity, is read as it is.
inline CoefficientSignal measure_for_coefficient(const float* x, std::size_t n) {
    const SignalLevel level = signal_level(x, n);
    // The energy is NaN exactly when a sample is: a sum of squares never meets inf - inf.
    CoefficientSignal signal{x, level.energy, 0, !std::isnan(level.energy) && !std::isinf(level.largest)};
    const bool in_band = level.largest >= kCoefficientBandLow && level.largest < kCoefficientBandHigh;
    if (signal.finite && level.largest > 0.0f && !in_band) signal.shift = -std::ilogb(level.largest);
    return signal;
}

// sum / divisor as a coefficient: rounding in single-precision sums can carry a quotient a step
// past +-1 (x against 3x does so in about a third of noise signals), which no coefficient can be.
// NaN passes.
inline float bounded_quotient(float sum, float divisor) {
    const float r = sum / divisor;
    return r > 1.0f ? 1.0f : (r < -1.0f ? -1.0f : r);
}

// copy[i] = x[i] * 2^shift, formed in double so that a shift beyond a float's own powers of two
// (up to 149, for a subnormal largest sample) is one exact step, and rounded once where a small
// sample of a loud signal lands among the subnormals; `signal` then reads the copy.
inline void read_scaled_copy(CoefficientSignal& signal, std::size_t n, float* copy) {
    const double factor = std::ldexp(1.0, signal.shift);
    for (std::size_t i = 0; i < n; ++i) copy[i] = static_cast<float>(static_cast<double>(signal.samples[i]) * factor);
    signal.samples = copy;
    signal.energy = signal_level(copy, n).energy;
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

// Cross-correlation into out[N + M - 1]; both signals must be non-empty. `copy_of(i, count)`
// returns room for `count` floats, a separate block for i = 0 (x) and i = 1 (y); it is called only
// for "coeff", and only for a signal read scaled (see measure_for_coefficient).
template <class CopyOf>
void xcorr(const float* x, std::size_t n, const float* y, std::size_t m, CorrelationNormalization norm, float* out,
           CopyOf&& copy_of) {
    float coeff_divisor = 0.0f;  // stays 0 where there is nothing to divide by (see below)
    if (norm == CorrelationNormalization::coeff) {
        detail::CoefficientSignal sx = detail::measure_for_coefficient(x, n);
        detail::CoefficientSignal sy = detail::measure_for_coefficient(y, m);
        // A NaN or an infinity in either signal leaves the divisor at 1 (or infinite), and the
        // sums must then be those of the signals as given: neither is read scaled.
        const bool scalable = sx.finite && sy.finite;
        if (scalable && sx.shift != 0) detail::read_scaled_copy(sx, n, copy_of(0, n));
        if (scalable && sy.shift != 0) detail::read_scaled_copy(sy, m, copy_of(1, m));
        x = sx.samples;
        y = sy.samples;
        // sqrt(Ex * Ey) with the product in double: Ex * Ey overflows single precision long
        // before either energy does. The square root of the exact product rounds once.
        const double product = static_cast<double>(sx.energy) * static_cast<double>(sy.energy);
        coeff_divisor = static_cast<float>(std::sqrt(product));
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
            // Only an energy of exactly 0 (an all-zero signal) leaves nothing to divide by, and
            // then the raw sums come back. A NaN fails the test too.
            if (coeff_divisor > 0.0f)
                for (std::size_t k = 0; k < total; ++k) out[k] = detail::bounded_quotient(out[k], coeff_divisor);
            break;
    }
}

// Auto-correlation into out[2N - 1], symmetric about index N - 1; x must be non-empty.
// `copy_of(0, n)` returns room for n floats; it is called only for "coeff" when x is read scaled.
template <class CopyOf>
void autocorr(const float* x, std::size_t n, CorrelationNormalization norm, float* out, CopyOf&& copy_of) {
    float coeff_divisor = 0.0f;
    if (norm == CorrelationNormalization::coeff) {
        detail::CoefficientSignal signal = detail::measure_for_coefficient(x, n);
        if (signal.shift != 0) detail::read_scaled_copy(signal, n, copy_of(0, n));
        x = signal.samples;
        // Any positive energy: lag 0 is then the same running sum divided by itself, exactly 1.
        // An energy of 0 (only zeros) or NaN keeps the raw sums.
        coeff_divisor = signal.energy;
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
            case CorrelationNormalization::coeff:
                if (coeff_divisor > 0.0f) s = detail::bounded_quotient(s, coeff_divisor);
                break;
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
