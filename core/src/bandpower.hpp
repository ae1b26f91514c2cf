// Multi-channel band power: the one-sided periodogram (Hann window, density scaling) of
// every channel of one block, kept inline, then integrated over any number of bands.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "failure.hpp"
#include "fft.hpp"
#include "window.hpp"

namespace vantelis {

// A frequency range in Hz; the constructor refuses a negative or NaN lower bound and an
// upper bound that is not above it.
struct FrequencyBand {
    float low_hz;
    float high_hz;

    FrequencyBand(float low, float high) : low_hz(low), high_hz(high) {
        if (!(low >= 0.0f)) fail("Lower frequency bound must be non-negative");
        if (!(high > low)) fail("Upper frequency must be greater than lower frequency");
    }
};

namespace bandpower_detail {

// Float bin position -> index, truncating, saturating; negative and NaN give 0.
inline std::uint64_t saturating_index(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace bandpower_detail

template <std::size_t N, std::size_t C>
struct MultiBandPower {
    static constexpr std::size_t nyquist_bin = N / 2;

    // Rows are N wide although only bins 0 .. N/2 are ever written; the rest stays zero.
    float psd[C][N] = {};
    // The taper's coefficients, evaluated once here rather than in every compute.
    alignas(64) float taper[N] = {};
    float sample_rate = 0.0f;
    float frequency_resolution = 0.0f;
    float window_power = 0.0f;
    WindowType window = WindowType::hann;
    bool trapezoidal = true;
    bool computed = false;

    MultiBandPower() = default;

    // The caller passes a positive, finite rate; nothing is checked here.
    explicit MultiBandPower(float rate) : sample_rate(rate), frequency_resolution(rate / static_cast<float>(N)) {
        fill_window(window, taper, N);
        float power = 0.0f;
        for (std::size_t i = 0; i < N; ++i) power = power + taper[i] * taper[i];
        window_power = power;
    }

    static MultiBandPower create(float sample_rate) { return MultiBandPower(sample_rate); }

    // signals: C rows of N samples, row-major, row c = channel c.
    void compute(const float* signals) {
        compute_rows([signals](std::size_t c, float*) { return signals + c * N; });
    }

    // As compute, with channel c's N samples given by row_of(c, scratch): a pointer to them,
    // or to `scratch` (room for N floats) after the caller has copied them there.
    template <class RowOf>
    void compute_rows(RowOf&& row_of) {
        // The same factors serve every channel.
        const float p = sample_rate * window_power;
        const float f1 = 1.0f / p;
        const float f2 = 2.0f / p;

        alignas(64) float scratch[N];
        alignas(64) float re[N];
        alignas(64) float im[N];
        for (std::size_t c = 0; c < C; ++c) {
            const float* x = row_of(c, scratch);
            fft_windowed_real_split<N>(x, taper, re, im);
            float* row = psd[c];
            for (std::size_t k = 0; k <= nyquist_bin; ++k) {
                const float m = re[k] * re[k] + im[k] * im[k];
                row[k] = (k == 0 || k == nyquist_bin ? f1 : f2) * m;
            }
        }
        computed = true;
    }

    void reset() { computed = false; }

    std::array<float, C> band_power(const FrequencyBand& band) const {
        if (!computed) fail("Must call compute() before querying band power");
        const float r = frequency_resolution;
        const std::uint64_t lo = bandpower_detail::saturating_index(std::floor(band.low_hz / r));
        std::uint64_t hi = bandpower_detail::saturating_index(std::ceil(band.high_hz / r));
        if (hi > nyquist_bin) hi = nyquist_bin;

        std::array<float, C> result{};
        if (lo >= hi) return result;  // empty, or at or above the Nyquist bin
        for (std::size_t c = 0; c < C; ++c) {
            const float* row = psd[c];
            float acc;
            if (trapezoidal) {
                acc = 0.5f * row[lo];
                for (std::uint64_t k = lo + 1; k < hi; ++k) acc = acc + row[k];
                acc = acc + 0.5f * row[hi];
            } else {
                acc = 0.0f;
                for (std::uint64_t k = lo; k < hi; ++k) acc = acc + row[k];
            }
            result[c] = r * acc;
        }
        return result;
    }
};

}  // namespace vantelis
