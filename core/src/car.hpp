// Common average reference: every channel of a sample minus the mean of all channels of that
// sample, in float32.
//
// The channel sum runs strictly left to right from 0 (no pairwise or lane-wise regrouping), so a
// result is reproducible to the bit and equals the plain loop written in any language. The mean
// is formed from the whole input sample before any output value is written.
#pragma once

#include <cstddef>
#include <utility>

namespace vantelis {

namespace car_detail {

template <std::size_t N, std::size_t... K>
inline void reference_samples(const float* const* x, float* const* y, std::index_sequence<K...>) {
    // The supported fixed channel counts are powers of two, so the mean is the sum times the
    // exact reciprocal 1/N, which gives the same value as the division.
    static_assert(N > 0 && (N & (N - 1)) == 0, "fixed channel counts are powers of two");
    constexpr float kReciprocal = 1.0f / static_cast<float>(N);
    float s[sizeof...(K)] = {};
    for (std::size_t j = 0; j < N; ++j) ((s[K] = s[K] + x[K][j]), ...);
    const float m[sizeof...(K)] = {(s[K] * kReciprocal)...};
    for (std::size_t j = 0; j < N; ++j) ((y[K][j] = x[K][j] - m[K]), ...);
}

}  // namespace car_detail

// One sample of N channels: x in, y out (distinct buffers).
template <std::size_t N>
inline void common_average_reference(const float* x, float* y) {
    car_detail::reference_samples<N>(&x, &y, std::make_index_sequence<1>{});
}

// K samples of N channels side by side: each sum still runs left to right over its own sample,
// and the K independent sums hide each other's addition latency.
template <std::size_t N, std::size_t K>
inline void common_average_reference(const float* const (&x)[K], float* const (&y)[K]) {
    car_detail::reference_samples<N>(x, y, std::make_index_sequence<K>{});
}

// Any channel count n >= 1; `x(j)` gives value j of the sample (a strided row, for instance).
template <class Sample>
inline void common_average_reference(std::size_t n, const Sample& x, float* y) {
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) s = s + x(j);
    const float m = s / static_cast<float>(n);
    for (std::size_t j = 0; j < n; ++j) y[j] = x(j) - m;
}

}  // namespace vantelis
