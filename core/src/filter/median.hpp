// Causal running median of the last W samples (W = 3, 5, 7) for spike rejection.
//
// The median is picked by a fixed comparison network on the window in chronological order,
// oldest first. The order of the exchanges is part of the result: it decides what comes out
// when the window holds a NaN (a comparison with NaN is false, so no exchange moves it).
// The buffer starts at zero, so the first W - 1 windows are zero-padded at their old end.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace vantelis {

namespace median_detail {

// x < y ? x : y and x > y ? x : y, exactly (with a NaN on either side the result is y).
// On x86 these are single minss / maxss instructions with the same rule, so the network has
// no branches for random data to mispredict.
inline float less_or_second(float x, float y) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(x), _mm_set_ss(y)));
#else
    return x < y ? x : y;
#endif
}

inline float greater_or_second(float x, float y) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(x), _mm_set_ss(y)));
#else
    return x > y ? x : y;
#endif
}

// Compare-exchange: swap p[i] and p[j] when p[i] > p[j] (never on a NaN comparison).
inline void exchange(float* p, std::size_t i, std::size_t j) {
    const float a = p[i];
    const float b = p[j];
    p[i] = less_or_second(b, a);    // a > b ? b : a
    p[j] = greater_or_second(a, b);  // a > b ? a : b
}

inline float median_of(const float (&p0)[3]) {
    const float lo = less_or_second(p0[0], p0[1]);     // p0 < p1 ? p0 : p1
    const float hi = greater_or_second(p0[1], p0[0]);  // p0 < p1 ? p1 : p0
    const float m = less_or_second(hi, p0[2]);         // hi < p2 ? hi : p2
    return greater_or_second(lo, m);                   // lo > m ? lo : m
}

inline float median_of(const float (&p0)[5]) {
    float p[5];
    std::memcpy(p, p0, sizeof p);
    exchange(p, 0, 1);
    exchange(p, 3, 4);
    exchange(p, 2, 4);
    exchange(p, 2, 3);
    exchange(p, 0, 3);
    exchange(p, 0, 2);
    exchange(p, 1, 4);
    exchange(p, 1, 3);
    exchange(p, 1, 2);
    return p[2];
}

inline float median_of(const float (&p0)[7]) {
    float p[7];
    std::memcpy(p, p0, sizeof p);
    exchange(p, 0, 5);
    exchange(p, 0, 3);
    exchange(p, 1, 6);
    exchange(p, 2, 4);
    exchange(p, 0, 1);
    exchange(p, 3, 5);
    exchange(p, 2, 6);
    exchange(p, 2, 3);
    exchange(p, 3, 6);
    exchange(p, 4, 5);
    exchange(p, 1, 4);
    exchange(p, 1, 3);
    exchange(p, 3, 4);
    return p[3];
}

}  // namespace median_detail

template <std::size_t W>
struct Median {
    static_assert(W == 3 || W == 5 || W == 7, "median windows of 3, 5 or 7 samples");
    std::size_t index = 0;  // slot of the next sample
    std::size_t count = 0;  // samples seen, saturating at W
    // Each sample is kept at slot index and index + W, so the window oldest first is the
    // contiguous run buffer[index + 1 .. index + W] right after the write.
    float buffer[2 * W] = {};

    float process(float x) {
        buffer[index] = x;
        buffer[index + W] = x;
        float window[W];
        std::memcpy(window, buffer + index + 1, sizeof window);
        index = index + 1 == W ? 0 : index + 1;
        if (count < W) ++count;
        return median_detail::median_of(window);
    }

    // The same steps with the window held in locals: each sample shifts it by one instead of
    // going through the buffer, and the buffer is brought up to date once, at the end.
    void process_block(const float* input, float* output, std::size_t n) {
        if (n == 0) return;
        float window[W];
        std::memcpy(window, buffer + index, sizeof window);  // window[W - 1] is overwritten below
        for (std::size_t t = 0; t < n; ++t) {
#pragma GCC unroll 7
            for (std::size_t j = 0; j + 1 < W; ++j) window[j] = window[j + 1];
            window[W - 1] = input[t];
            output[t] = median_detail::median_of(window);
        }
        // Lay the window out as process() would have left it after the same samples: the
        // next slot receives the next sample, the slots after it hold the window oldest first.
        for (std::size_t j = 0; j < W; ++j) {
            buffer[j] = window[j];
            buffer[j + W] = window[j];
        }
        index = 0;
        count = n >= W - count ? W : count + n;
    }

    void reset() { *this = Median{}; }
};

}  // namespace vantelis
