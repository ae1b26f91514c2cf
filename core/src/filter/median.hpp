// Causal running median of the last W samples (W = 3, 5, 7) for spike rejection.
//
// The median is picked by a fixed comparison network on the window in chronological order,
// oldest first. The order of the exchanges is part of the result: it decides what comes out
// when the window holds a NaN (a comparison with NaN is false, so no exchange moves it).
// The buffer starts at zero, so the first W - 1 windows are zero-padded at their old end.
#pragma once

#include <cstddef>
#include <cstring>

namespace vantelis {

namespace median_detail {

inline void exchange(float* p, std::size_t i, std::size_t j) {
    const float a = p[i];
    const float b = p[j];
    const bool swap = a > b;
    p[i] = swap ? b : a;
    p[j] = swap ? a : b;
}

inline float median_of(const float (&p0)[3]) {
    const float a = p0[0], b = p0[1], c = p0[2];
    const float lo = a < b ? a : b;
    const float hi = a < b ? b : a;
    const float m = hi < c ? hi : c;
    return lo > m ? lo : m;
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
struct MedianCore {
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

    void process_block(const float* input, float* output, std::size_t n) {
        for (std::size_t t = 0; t < n; ++t) output[t] = process(input[t]);
    }

    void reset() { *this = MedianCore{}; }
};

}  // namespace vantelis
