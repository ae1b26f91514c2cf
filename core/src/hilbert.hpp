// Analytic signal of one block of N real samples by the FFT method, and the measures
// derived from it: the Hilbert transform, instantaneous amplitude, phase and frequency.
// All single precision; every measure forms the analytic signal afresh.
#pragma once

#include <cmath>
#include <cstddef>

#include "fft.hpp"

namespace vantelis {

template <std::size_t N>
struct HilbertTransform {
    static_assert(N >= 4 && (N & (N - 1)) == 0, "block length must be a power of two");

    static constexpr float pi = 3.14159274f;
    static constexpr float two_pi = 6.28318548f;

    void analytic_signal(const float* x, Complex32* z) const {
        Analytic a;
        a.of(x);
        for (std::size_t n = 0; n < N; ++n) z[n] = Complex32{a.re[n], a.im[n]};
    }

    void transform(const float* x, float* out) const {
        Analytic a;
        a.of(x);
        for (std::size_t n = 0; n < N; ++n) out[n] = a.im[n];
    }

    void instantaneous_amplitude(const float* x, float* out) const {
        Analytic a;
        a.of(x);
        for (std::size_t n = 0; n < N; ++n) out[n] = std::sqrt(a.re[n] * a.re[n] + a.im[n] * a.im[n]);
    }

    void instantaneous_phase(const float* x, float* out) const {
        Analytic a;
        a.of(x);
        for (std::size_t n = 0; n < N; ++n) out[n] = std::atan2(a.im[n], a.re[n]);
    }

    // Entry i is the frequency between samples i and i + 1; the first min(out_len, N - 1)
    // entries are written. The sample rate enters unchecked.
    void instantaneous_frequency(const float* x, float sample_rate, float* out, std::size_t out_len) const {
        Analytic a;
        a.of(x);
        float phase[N];
        for (std::size_t n = 0; n < N; ++n) phase[n] = std::atan2(a.im[n], a.re[n]);

        // Unwrap with a running sum of corrected differences, each continuous phase taken as
        // phase[0] plus that sum (not the previous continuous phase plus one difference).
        float unwrapped[N];
        unwrapped[0] = phase[0];
        float total = 0.0f;
        for (std::size_t i = 1; i < N; ++i) {
            float d = phase[i] - phase[i - 1];
            if (d > pi) {
                d = d - two_pi;
            } else if (d < -pi) {
                d = d + two_pi;
            }
            total = total + d;
            unwrapped[i] = phase[0] + total;
        }
        const std::size_t count = out_len < N - 1 ? out_len : N - 1;
        for (std::size_t i = 0; i < count; ++i) out[i] = (sample_rate * (unwrapped[i + 1] - unwrapped[i])) / two_pi;
    }

private:
    // The analytic signal z = re + i im of one block, in split arrays.
    struct Analytic {
        alignas(64) float re[N];
        alignas(64) float im[N];

        void of(const float* x) {
            fft_real_split<N>(x, re, im);
            // Keep DC and Nyquist real and single, double the positive frequencies, drop the negative.
            im[0] = 0.0f;
            for (std::size_t k = 1; k < N / 2; ++k) {
                re[k] = re[k] * 2.0f;
                im[k] = im[k] * 2.0f;
            }
            im[N / 2] = 0.0f;
            for (std::size_t k = N / 2 + 1; k < N; ++k) {
                re[k] = 0.0f;
                im[k] = 0.0f;
            }
            // Inverse through the forward transform: conjugate, transform, conjugate, and scale
            // by the exact power of two 1/N.
            for (std::size_t k = 0; k < N; ++k) im[k] = -im[k];
            fft_split_in_place<N>(re, im);
            const float scale = 1.0f / static_cast<float>(N);
            for (std::size_t k = 0; k < N; ++k) {
                re[k] = re[k] * scale;
                im[k] = im[k] * -scale;
            }
        }
    };
};

}  // namespace vantelis
