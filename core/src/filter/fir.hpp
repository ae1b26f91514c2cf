// FIR filter core: direct-form convolution of a float32 stream with fixed taps.
//
// out[t] = sum_k taps[k] * x[t - k], summed from 0 in ascending k (taps[0] meets the newest
// sample), each product rounded before it is added; samples before the first one count as 0.
// One runtime-sized core serves every tap count: a compile-time count measured no faster.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "checked_size.hpp"
#include "dispatch.hpp"
#include "failure.hpp"
#include "filter/float_buffer.hpp"
#include "lanes.hpp"
#include "placement.hpp"

namespace vantelis {

namespace fir_detail {

using lanes::Float4;

// New samples appended to the line per pass.
inline constexpr std::size_t kChunk = 256;
// Floats the line keeps after its last sample: a group of four outputs that is only partly
// used still loads all four lanes (the unused ones are never stored).
inline constexpr std::size_t kSlack = 3;

// Outputs 0 .. valid - 1 (valid <= 4 G) of the samples x[0 ..], whose past reaches back to
// x[-(n - 1)]. Each lane of the G groups holds the sum of one output, taken over k in ascending
// order exactly as the one-at-a-time sum is, so the lanes give its bits; side by side they hide
// the latency of the additions. Both builds call these through the table below, out of line: they
// lie with the hot path.
template <std::size_t G>
VANTELIS_HOT_PATH inline void convolve_groups(const float* taps, std::size_t n, const float* x, float* out,
                            std::size_t valid) {
    Float4 acc[G] = {};
    const float* p = x;
    for (std::size_t k = 0; k < n; ++k, --p) {
        const Float4 tk = lanes::broadcast(taps[k]);
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) acc[g] = acc[g] + tk * lanes::load(p + 4 * g);
    }
    // Whole groups go straight out; of a partly used last group, only its used lanes.
    const std::size_t whole = valid / 4;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
        if (g < whole) {
            lanes::store(out + 4 * g, acc[g]);
        } else if (g == whole) {
            float last[4];
            lanes::store(last, acc[g]);
            for (std::size_t j = 0; j < valid % 4; ++j) out[4 * g + j] = last[j];
        }
    }
}

// Sixty-four outputs of the samples x[0 ..] in eight-lane registers: twice the sums in flight of
// the four-lane pass, for the AVX2 build (the baseline one would split every register in two).
// Each lane's sum runs over k in ascending order as everywhere else: the same bits.
inline void convolve_64(const float* taps, std::size_t n, const float* x, float* out) {
    using lanes::Float8;
    constexpr std::size_t G = 8;
    Float8 acc[G] = {};
    const float* p = x;
    for (std::size_t k = 0; k < n; ++k, --p) {
        const Float8 tk = lanes::broadcast_lanes<Float8>(taps[k]);
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) acc[g] = acc[g] + tk * lanes::load_lanes<Float8>(p + 8 * g);
    }
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) lanes::store_lanes(out + 8 * g, acc[g]);
}

// Outputs for the `count` samples at x[0 ..] (x[-(n - 1)] .. x[-1] hold their past and
// x[count .. count + kSlack - 1] may be read): thirty-two at a time, then the rest in one pass of
// as many groups of four as it needs, so a short block costs one pass over the taps.
inline void convolve_line(const float* taps, std::size_t n, const float* x, float* out,
                          std::size_t count) {
    using Pass = void (*)(const float*, std::size_t, const float*, float*, std::size_t);
    // Called through the table, each pass keeps its own register allocation: inlined side by
    // side into one function, the compiler moved some sums through memory in every step.
    static constexpr Pass kPasses[9] = {nullptr,
                                        &convolve_groups<1>,
                                        &convolve_groups<2>,
                                        &convolve_groups<3>,
                                        &convolve_groups<4>,
                                        &convolve_groups<5>,
                                        &convolve_groups<6>,
                                        &convolve_groups<7>,
                                        &convolve_groups<8>};
    std::size_t t = 0;
    if (dispatch::active == dispatch::Path::avx2)
        for (; t + 64 <= count; t += 64) convolve_64(taps, n, x + t, out + t);
    for (; t + 32 <= count; t += 32) convolve_groups<8>(taps, n, x + t, out + t, 32);
    const std::size_t rest = count - t;
    if (rest == 1) {
        // A lone output (one sample per call) as a plain sum: its loads then match the store
        // of the sample just appended, which a four-lane load would have to wait for.
        float acc = 0.0f;
        const float* p = x + t;
        for (std::size_t k = 0; k < n; ++k) acc = acc + taps[k] * *(p - k);
        out[t] = acc;
    } else if (rest != 0) {
        kPasses[(rest + 3) / 4](taps, n, x + t, out + t, rest);
    }
}

// Length of the line of an n-tap filter: n - 1 past samples, a chunk, the slack.
inline std::size_t line_length(std::size_t n) {
    if (n == 0) fail("taps must have at least 1 element");
    return checked_count_add(n - 1, kChunk + kSlack);
}

}  // namespace fir_detail

// Any tap count of at least 1, over heap buffers allocated once, here.
//
// The samples live in one line, oldest first: the n - 1 before the newest block, then the block
// itself, so every output reads its window as a contiguous run. When the chunk room is used up,
// the last n - 1 samples move back to the front.
struct Fir {
    FloatBuffer taps;
    FloatBuffer line;
    std::size_t end = 0;  // one past the newest sample; the n - 1 before it are the history

    Fir(const float* coefficients, std::size_t n)
        : taps(n), line(fir_detail::line_length(n)), end(n - 1) {
        std::memcpy(taps.data(), coefficients, n * sizeof(float));
    }

    std::size_t num_taps() const { return taps.size(); }

    float process(float x) {
        float y;
        process_block(&x, &y, 1);
        return y;
    }

    // Input and output may be the same buffer: each chunk is copied into the line first.
    void process_block(const float* input, float* output, std::size_t count) {
        const std::size_t n = taps.size();
        const std::size_t limit = n - 1 + fir_detail::kChunk;
        float* l = line.data();
        for (std::size_t done = 0; done < count;) {
            if (end == limit) {
                std::memmove(l, l + end - (n - 1), (n - 1) * sizeof(float));
                end = n - 1;
            }
            const std::size_t m = std::min(count - done, limit - end);
            std::memcpy(l + end, input + done, m * sizeof(float));
            fir_detail::convolve_line(taps.data(), n, l + end, output + done, m);
            end += m;
            done += m;
        }
    }

    void reset() {
        line.zero();
        end = taps.size() - 1;
    }
};

}  // namespace vantelis
