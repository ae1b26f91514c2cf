// Welch power spectral density of one float32 signal: overlapping windowed segments of
// N samples, transformed and averaged, scaled to a one-sided density per Hz.
//
// Everything after the window coefficient is single precision, in a fixed order: the
// segment products, the transform, the sum across segments, then the scaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.hpp"
#include "fft.hpp"
#include "window.hpp"

namespace vantelis {

template <std::size_t N>
struct Welch {
    static constexpr std::size_t bins = N / 2 + 1;

    WindowType window{};
    std::uint64_t overlap = 0;  // samples shared by consecutive segments, < N
    float window_power = 0.0f;  // sum of the squared coefficients
    // The window's coefficients, evaluated once here rather than in every estimate.
    alignas(64) float taper[N] = {};

    static Welch create(WindowType window, float overlap_frac) {
        if (!(overlap_frac >= 0.0f && overlap_frac < 1.0f)) fail("overlap_frac must be in [0.0, 1.0)");
        Welch est;
        est.window = window;
        fill_window(window, est.taper, N);
        float power = 0.0f;
        for (std::size_t i = 0; i < N; ++i) power = power + est.taper[i] * est.taper[i];
        est.window_power = power;
        // Scaling by the power of two N is exact, so the truncation sees the true product.
        est.overlap = static_cast<std::uint64_t>(overlap_frac * static_cast<float>(N));
        return est;
    }

    std::size_t step() const { return N - static_cast<std::size_t>(overlap); }

    std::size_t segment_count(std::size_t length) const { return (length - N) / step() + 1; }

    void frequencies(float sample_rate, float* out, std::size_t out_len) const {
        if (out_len < bins)
            fail("Output buffer length " + std::to_string(out_len) + " must be >= " + std::to_string(bins));
        const float resolution = sample_rate * (1.0f / static_cast<float>(N));
        for (std::size_t k = 0; k < bins; ++k) out[k] = static_cast<float>(k) * resolution;
    }

    void estimate(const float* signal, std::size_t length, float sample_rate, float* out,
                  std::size_t out_len) const {
        if (length < N)
            fail("Signal length " + std::to_string(length) + " must be >= segment size " + std::to_string(N));
        if (out_len < bins)
            fail("Output buffer length " + std::to_string(out_len) + " must be >= " + std::to_string(bins));

        const std::size_t hop = step();
        const std::size_t segments = segment_count(length);
        for (std::size_t k = 0; k < bins; ++k) out[k] = 0.0f;

        alignas(64) float re[N];
        alignas(64) float im[N];
        for (std::size_t s = 0; s < segments; ++s) {
            // (w_i * x_i, 0) transformed; split arrays give the same bits as the interleaved buffer.
            fft_windowed_real_split<N>(signal + s * hop, taper, re, im);
            for (std::size_t k = 0; k < bins; ++k) {
                const float p = re[k] * re[k] + im[k] * im[k];
                out[k] = out[k] + p;
            }
        }

        // One-sided density: DC and Nyquist carry half the factor of the interior bins.
        const float d = sample_rate * window_power;
        const float c1 = 1.0f / d;
        const float c2 = 2.0f / d;
        const float n = static_cast<float>(segments);
        out[0] = (out[0] / n) * c1;
        for (std::size_t k = 1; k < N / 2; ++k) out[k] = (out[k] / n) * c2;
        out[N / 2] = (out[N / 2] / n) * c1;
    }
};

}  // namespace vantelis
