// Direct time-domain cross- and auto-correlation of float32 signals, the conversions
// between output index and lag, and the peak search used on their results.
//
// For x of length N and y of length M the output has N + M - 1 values and index k stands
// for the lag l = k - (N - 1), so the lags run from -(N - 1) to M - 1: exactly the lags at
// which some x[t] meets some y[t + l]. The value is r(l) = sum_t x[t] * y[t + l]; a positive
// lag means y lags x. Every sum is a single-precision running sum in ascending t. A correlation
// coefficient reads a very quiet or very loud signal multiplied by a power of two, which it does
// not see, so that its squares stay normal floats (see coefficient_reading).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The single-precision running sum of squares of x, in ascending order. Out of line, so that its
// chain of additions keeps its sum in a register: inlined into a correlation, where an energy
// stays live across the calls of the copy path, the baseline build kept it in memory between
// steps, which lengthened the chain.
[[gnu::noinline]] inline float energy(const float* x, std::size_t n) {
    float e = 0.0f;
    for (std::size_t i = 0; i < n; ++i) e += x[i] * x[i];
    return e;
}

// |v| as the bit pattern of a float. For samples that are not NaN the larger magnitude has the
// larger pattern, an infinity's lies above every finite one and a NaN's above an infinity's, so
// the largest pattern is an exact maximum whatever the order it is taken in.
inline std::int32_t magnitude_bits(float v) { return std::bit_cast<std::int32_t>(v) & 0x7fffffff; }

constexpr std::int32_t kInfinityBits = 0x7f800000;

// A signal whose largest |sample| lies in [2^-30, 2^30) keeps the squares and products of its
// largest samples normal floats, and the energy of up to 2^67 samples finite: a coefficient can
// be formed on it as it is. Its smaller samples' products may still fall among the subnormals;
// each then loses at most 2^-150, against a divisor of at least 2^-60, so a coefficient moves by
// at most 2^-90 (8e-28) per such product from its reading times a power of two. Outside
// the band, a quiet signal's squares are subnormal or 0 (products near 1e-22 keep about a digit,
// those of 1e-23 are 0) and a loud signal's energy overflows: their coefficients came out wrong,
// 0 or NaN.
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

// The energy alone places most signals inside the band, without a look at their samples.
// - E < 2^60, the square of the band's top: a running sum of non-negative squares never
//   decreases, so E >= fl(largest^2), which reaches 2^60 from largest = 2^30 on; and an infinite
//   or NaN sample makes E infinite or NaN.
// - E >= n 2^-59, twice the square of the band's bottom per sample: a sample below 2^-30 squares
//   to at most 2^-60. Rounding is monotone and k 2^-60 is a float for k <= 2^24, so the running
//   sum of n such squares is at most min(n, 2^24) 2^-60 (from 2^-36 on, adding 2^-60 is a tie
//   that rounds back to 2^-36). That lies below n 2^-59 for every n >= 1 (the float nearest to
//   n is 2^24 or more past 2^24), so a sum that reaches it holds a sample of at least 2^-30, at
//   any length. The factor of two spares the test any care for ties at the bound.
// Only a signal whose energy lies outside [n 2^-59, 2^60), a quiet, loud or non-finite one, is
// scanned for its largest sample, in a loop of its own with one running maximum: ordinary signals
// pay for no scan, and the energy loop stays a lone chain of additions (a running maximum kept in
// that loop made every call slower).
constexpr float kEnergyBandHigh = kCoefficientBandHigh * kCoefficientBandHigh;                 // 2^60
constexpr float kEnergyPerSampleBandLow = 2.0f * (kCoefficientBandLow * kCoefficientBandLow);  // 2^-59

inline bool energy_places_in_band(float e, std::size_t n) {
    return e >= static_cast<float>(n) * kEnergyPerSampleBandLow && e < kEnergyBandHigh;
}

// A coefficient is a ratio, so it may read the signal multiplied by any power of two: exactly, and
// without changing a bit of the coefficient wherever no square or product leaves the normal
// floats. A signal whose largest |sample| lies outside [2^-30, 2^30) is therefore read times the
// power of two that brings that sample into [1, 2): `shift` is set, and read_scaled_copy makes the
// copy. A signal of zeros, or one that holds NaN or an infinity, is read as it is.
[[gnu::noinline]] inline CoefficientSignal reading_by_largest_sample(const float* x, std::size_t n, float e) {
    std::int32_t largest_bits = 0;
    for (std::size_t i = 0; i < n; ++i) largest_bits = std::max(largest_bits, magnitude_bits(x[i]));
    CoefficientSignal signal{x, e, 0, largest_bits < kInfinityBits};
    const float largest = std::bit_cast<float>(largest_bits);
    const bool in_band = largest >= kCoefficientBandLow && largest < kCoefficientBandHigh;
    if (signal.finite && largest > 0.0f && !in_band) signal.shift = -std::ilogb(largest);
    return signal;
}

inline CoefficientSignal coefficient_reading(const float* x, std::size_t n) {
    const float e = energy(x, n);
    if (energy_places_in_band(e, n)) return {x, e, 0, true};
    return reading_by_largest_sample(x, n, e);
}

// values[k] / divisor for k < count, as coefficients: rounding in single-precision sums can carry a
// quotient a step past +-1 (x against 3x does so in about a third of noise signals), which no
// coefficient can be, so each is held to [-1, 1]. NaN passes.
inline float bounded_quotient(float sum, float divisor) {
    const float r = sum / divisor;
    return r > 1.0f ? 1.0f : (r < -1.0f ? -1.0f : r);
}

inline void divide_as_coefficients(float* values, std::size_t count, float divisor) {
    std::size_t k = 0;
#if defined(__SSE2__)
    // The compilers clamp vector lanes with compares and masks, which doubled this loop's time;
    // maxps and minps do it in one step each. Either returns its second operand when one is NaN,
    // so with the quotient second a NaN passes both, and every other lane gets
    // bounded_quotient's value.
    const __m128 d = _mm_set1_ps(divisor);
    const __m128 low = _mm_set1_ps(-1.0f);
    const __m128 high = _mm_set1_ps(1.0f);
    for (; k + 4 <= count; k += 4) {
        const __m128 r = _mm_div_ps(_mm_loadu_ps(values + k), d);
        _mm_storeu_ps(values + k, _mm_min_ps(high, _mm_max_ps(low, r)));
    }
#endif
    for (; k < count; ++k) values[k] = bounded_quotient(values[k], divisor);
}

// copy[i] = x[i] * 2^shift, formed in double so that a shift beyond a float's own powers of two
// (up to 149, for a subnormal largest sample) is one exact step, and rounded once where a small
// sample of a loud signal lands among the subnormals; `signal` then reads the copy.
inline void read_scaled_copy(CoefficientSignal& signal, std::size_t n, float* copy) {
    const double factor = std::ldexp(1.0, signal.shift);
    for (std::size_t i = 0; i < n; ++i) copy[i] = static_cast<float>(static_cast<double>(signal.samples[i]) * factor);
    signal.samples = copy;
    signal.energy = energy(copy, n);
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
// for "coeff", and only for a signal read scaled (see coefficient_reading).
template <class CopyOf>
void xcorr(const float* x, std::size_t n, const float* y, std::size_t m, CorrelationNormalization norm, float* out,
           CopyOf&& copy_of) {
    float coeff_divisor = 0.0f;  // stays 0 where there is nothing to divide by (see below)
    if (norm == CorrelationNormalization::coeff) {
        detail::CoefficientSignal sx = detail::coefficient_reading(x, n);
        detail::CoefficientSignal sy = detail::coefficient_reading(y, m);
        // A NaN in either signal makes the divisor NaN (the raw sums come back); an infinity
        // makes it infinite (the quotients are 0 or NaN), or NaN beside a partner whose float32
        // energy is 0. Either way the sums are those of the signals as given: neither is read
        // scaled.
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
            // A divisor of 0 (a signal of zeros) leaves nothing to divide by, and the raw sums
            // come back; so does a NaN one, which fails the test too.
            if (coeff_divisor > 0.0f) detail::divide_as_coefficients(out, total, coeff_divisor);
            break;
    }
}

// Auto-correlation into out[2N - 1], symmetric about index N - 1; x must be non-empty.
// `copy_of(0, n)` returns room for n floats; it is called only for "coeff" when x is read scaled.
template <class CopyOf>
void autocorr(const float* x, std::size_t n, CorrelationNormalization norm, float* out, CopyOf&& copy_of) {
    float coeff_divisor = 0.0f;
    if (norm == CorrelationNormalization::coeff) {
        detail::CoefficientSignal signal = detail::coefficient_reading(x, n);
        if (signal.shift != 0) detail::read_scaled_copy(signal, n, copy_of(0, n));
        x = signal.samples;
        // Any positive energy: lag 0 is then the same running sum divided by itself, exactly 1.
        // An energy of 0 (only zeros) or NaN keeps the raw sums; an infinite one (an infinity in
        // x) makes every quotient 0 or NaN, lag 0 among the NaN.
        coeff_divisor = signal.energy;
    }
    // The non-negative lags 0 ... N - 1 at index N - 1 + j, scaled there, then mirrored: each
    // loop runs over one array, so each element's division (and clamp) runs in vector lanes.
    float* positive = out + (n - 1);
    detail::lag_sums(x, n, x, n, 0, n, positive);
    switch (norm) {
        case CorrelationNormalization::none:
            break;
        case CorrelationNormalization::biased: {
            const float divisor = static_cast<float>(n);
            for (std::size_t j = 0; j < n; ++j) positive[j] = positive[j] / divisor;
            break;
        }
        case CorrelationNormalization::unbiased:
            for (std::size_t j = 0; j < n; ++j) positive[j] = positive[j] / static_cast<float>(n - j);
            break;
        case CorrelationNormalization::coeff:
            if (coeff_divisor > 0.0f) detail::divide_as_coefficients(positive, n, coeff_divisor);
            break;
    }
    for (std::size_t j = 1; j < n; ++j) out[n - 1 - j] = positive[j];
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
