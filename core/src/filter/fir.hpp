// FIR filter core: direct-form convolution of a float32 stream with fixed taps.
//
// out[t] = sum_k taps[k] * x[t - k], summed from 0 in ascending k (taps[0] meets the newest
// sample), each product rounded before it is added; samples before the first one count as 0.
// FirCore<N> serves the common tap counts with inline arrays, FirDynamic any other count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "failure.hpp"
#include "filter/delay_line.hpp"
#include "filter/float_buffer.hpp"
#include "lanes.hpp"

namespace vantelis {

namespace fir_detail {

// Samples per pass of the block path; its scratch line holds n - 1 past samples plus these.
inline constexpr std::size_t kChunk = 256;
// Below this block length the per-sample path is cheaper than preparing the scratch line.
inline constexpr std::size_t kBlockPath = 16;

inline float convolve_newest_first(const float* taps, const float* window, std::size_t n) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < n; ++k) acc = acc + taps[k] * window[k];
    return acc;
}

// Outputs for `count` samples stored at line[n - 1 ..], preceded by their n - 1 past samples
// (oldest first). Sixteen outputs are formed side by side, each with its own sum running over
// k in ascending order, so every output has exactly the bits of the one-at-a-time sum.
inline void convolve_line(const float* taps, std::size_t n, const float* line, float* out,
                          std::size_t count) {
    using lanes::Float4;
    const float* x = line + (n - 1);
    const std::size_t bulk = count - count % 16;
    for (std::size_t t = 0; t < bulk; t += 16) {
        Float4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
        const float* p = x + t;
        for (std::size_t k = 0; k < n; ++k, --p) {
            const Float4 tk = lanes::broadcast(taps[k]);
            a0 = a0 + tk * lanes::load(p);
            a1 = a1 + tk * lanes::load(p + 4);
            a2 = a2 + tk * lanes::load(p + 8);
            a3 = a3 + tk * lanes::load(p + 12);
        }
        lanes::store(out + t, a0);
        lanes::store(out + t + 4, a1);
        lanes::store(out + t + 8, a2);
        lanes::store(out + t + 12, a3);
    }
    for (std::size_t t = bulk; t < count; ++t) {
        float acc = 0.0f;
        const float* p = x + t;
        for (std::size_t k = 0; k < n; ++k) acc = acc + taps[k] * *(p - k);
        out[t] = acc;
    }
}

// A block through the filter; `delay` is the mirrored line of 2n floats, `scratch` holds
// n - 1 + kChunk floats. Input and output may be the same buffer.
inline void fir_block(const float* taps, std::size_t n, float* delay, std::size_t& pos,
                      float* scratch, const float* input, float* output, std::size_t count) {
    if (count < kBlockPath) {
        for (std::size_t t = 0; t < count; ++t) {
            push_mirrored(delay, n, pos, input[t]);
            output[t] = convolve_newest_first(taps, delay + pos, n);
        }
        return;
    }
    const std::size_t past = n - 1;
    for (std::size_t j = 0; j < past; ++j) scratch[past - 1 - j] = delay[pos + j];
    for (std::size_t done = 0; done < count;) {
        const std::size_t m = std::min(kChunk, count - done);
        std::memcpy(scratch + past, input + done, m * sizeof(float));
        convolve_line(taps, n, scratch, output + done, m);
        std::memmove(scratch, scratch + m, past * sizeof(float));
        done += m;
    }
    // The line now holds the last n - 1 inputs, oldest first. The slot of the n-th one back
    // is left stale: the next push overwrites it before any read.
    for (std::size_t j = 0; j < past; ++j) push_mirrored(delay, n, pos, scratch[j]);
}

}  // namespace fir_detail

template <std::size_t N>
struct FirCore {
    static_assert(N >= 1);
    float taps[N] = {};
    float delay[2 * N] = {};
    std::size_t pos = 0;

    FirCore() = default;
    explicit FirCore(const float* coefficients) { std::memcpy(taps, coefficients, sizeof taps); }

    float process(float x) {
        push_mirrored(delay, N, pos, x);
        return fir_detail::convolve_newest_first(taps, delay + pos, N);
    }

    void process_block(const float* input, float* output, std::size_t count) {
        float scratch[N - 1 + fir_detail::kChunk];
        fir_detail::fir_block(taps, N, delay, pos, scratch, input, output, count);
    }

    void reset() {
        std::memset(delay, 0, sizeof delay);
        pos = 0;
    }
};

// Any tap count of at least 1; the same arithmetic over heap buffers allocated once, here.
struct FirDynamic {
    FloatBuffer taps;
    FloatBuffer delay;
    FloatBuffer scratch;
    std::size_t pos = 0;

    FirDynamic(const float* coefficients, std::size_t n)
        : taps(n),
          delay(checked_count_mul(n, 2)),
          scratch(checked_count_add(n, fir_detail::kChunk - 1)) {
        if (n == 0) fail("taps must have at least 1 element");
        std::memcpy(taps.data(), coefficients, n * sizeof(float));
    }

    std::size_t num_taps() const { return taps.size(); }

    float process(float x) {
        const std::size_t n = taps.size();
        push_mirrored(delay.data(), n, pos, x);
        return fir_detail::convolve_newest_first(taps.data(), delay.data() + pos, n);
    }

    void process_block(const float* input, float* output, std::size_t count) {
        fir_detail::fir_block(taps.data(), taps.size(), delay.data(), pos, scratch.data(), input,
                              output, count);
    }

    void reset() {
        delay.zero();
        pos = 0;
    }
};

}  // namespace vantelis
