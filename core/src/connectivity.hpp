// Coupling between two signals: magnitude-squared coherence from one segment or summed
// over overlapping segments, and the phase locking value of two phase series.
//
// Spectra and their sums are single precision. The coherence ratio itself is formed in
// double precision from those float sums and tested without an absolute floor, so the
// result does not depend on the signals' units: data in volts, microvolts or raw ADC
// counts give the same coherence. The float spectra square the samples, so that holds
// while those squares and a segment's sums of them stay within float32: amplitudes from
// about 1e-19 to 1e15 (1e17 on short segments). The sums over segments grow with their
// count: at 1e15 a tone at N = 4096 overflows them past about 300 segments.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

#include "failure.hpp"
#include "fft.hpp"
#include "window.hpp"

namespace vantelis {

namespace connectivity_detail {

inline std::string length_message(const char* name, std::size_t length, std::size_t needed) {
    return std::string(name) + " length " + std::to_string(length) + " must be >= " + std::to_string(needed);
}

// |Sab|^2 / (Saa * Sbb) from the float sums. A bin is 0 when either auto-spectrum is 0
// (a silent signal) or the denominator is not a positive finite number (NaN or overflow).
inline float coherence_ratio(float saa, float sbb, float sab_re, float sab_im) {
    if (saa == 0.0f || sbb == 0.0f) return 0.0f;
    const double den = static_cast<double>(saa) * static_cast<double>(sbb);
    if (!(den > 0.0) || !std::isfinite(den)) return 0.0f;
    const double re = sab_re;
    const double im = sab_im;
    return static_cast<float>((re * re + im * im) / den);
}

// Spectrum of the windowed segment (w_i * x_i, 0), bins 0 .. N-1 in split arrays.
template <std::size_t N>
struct SegmentSpectrum {
    alignas(64) float re[N];
    alignas(64) float im[N];

    void of(const float* x, const float* w) { fft_windowed_real_split<N>(x, w, re, im); }
    Complex32 operator[](std::size_t k) const { return Complex32{re[k], im[k]}; }
};

}  // namespace connectivity_detail

// Per-bin quantities of spectra A and B: auto-spectra and the cross-spectrum A * conj(B).
struct CrossSpectrumBin {
    float paa, pbb, cr, ci;

    static CrossSpectrumBin of(const Complex32& a, const Complex32& b) {
        return {a.re * a.re + a.im * a.im, b.re * b.re + b.im * b.im, a.re * b.re + a.im * b.im,
                a.im * b.re - a.re * b.im};
    }
};

// Coherence of the first N samples of each signal. With one segment every bin with power
// in both signals is 1 up to rounding, whatever the signals are.
template <std::size_t N>
void segment_coherence(const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                       WindowType window, float* out, std::size_t out_len) {
    using namespace connectivity_detail;
    constexpr std::size_t bins = N / 2 + 1;
    if (a_len < N) fail(length_message("signal_a", a_len, N));
    if (b_len < N) fail(length_message("signal_b", b_len, N));
    if (out_len < bins) fail(length_message("output", out_len, bins));

    const float* w = window_table<N>(window);
    SegmentSpectrum<N> sa;
    SegmentSpectrum<N> sb;
    sa.of(a, w);
    sb.of(b, w);
    for (std::size_t k = 0; k < bins; ++k) {
        const auto q = CrossSpectrumBin::of(sa[k], sb[k]);
        out[k] = coherence_ratio(q.paa, q.pbb, q.cr, q.ci);
    }
}

// Coherence from auto- and cross-spectra summed over the segments of two equally long
// signals, segmented as the Welch estimator does (overlap floor(p * N), hop N - overlap).
// The sums are never divided by the segment count: the count cancels in the ratio.
template <std::size_t N>
void averaged_coherence(const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                        WindowType window, float* out, std::size_t out_len, float overlap_frac) {
    using namespace connectivity_detail;
    constexpr std::size_t bins = N / 2 + 1;
    if (a_len < N) fail(length_message("signal_a", a_len, N));
    if (b_len < N) fail(length_message("signal_b", b_len, N));
    if (a_len != b_len)
        fail("Signals must have equal length");
    if (out_len < bins) fail(length_message("output", out_len, bins));
    if (!(overlap_frac >= 0.0f && overlap_frac < 1.0f)) fail("overlap_frac must be in [0.0, 1.0)");

    const std::size_t overlap = static_cast<std::size_t>(overlap_frac * static_cast<float>(N));
    const std::size_t hop = N - overlap;
    const std::size_t segments = (a_len - N) / hop + 1;

    const float* w = window_table<N>(window);
    float saa[bins] = {};
    float sbb[bins] = {};
    float sab_re[bins] = {};
    float sab_im[bins] = {};
    SegmentSpectrum<N> sa;
    SegmentSpectrum<N> sb;
    for (std::size_t s = 0; s < segments; ++s) {
        sa.of(a + s * hop, w);
        sb.of(b + s * hop, w);
        for (std::size_t k = 0; k < bins; ++k) {
            const auto q = CrossSpectrumBin::of(sa[k], sb[k]);
            saa[k] = saa[k] + q.paa;
            sbb[k] = sbb[k] + q.pbb;
            sab_re[k] = sab_re[k] + q.cr;
            sab_im[k] = sab_im[k] + q.ci;
        }
    }
    for (std::size_t k = 0; k < bins; ++k) out[k] = coherence_ratio(saa[k], sbb[k], sab_re[k], sab_im[k]);
}

template <std::size_t N>
void coherence_frequencies(float* out, std::size_t out_len, float sample_rate) {
    constexpr std::size_t bins = N / 2 + 1;
    if (out_len < bins) fail(connectivity_detail::length_message("output", out_len, bins));
    const float resolution = sample_rate * (1.0f / static_cast<float>(N));
    for (std::size_t i = 0; i < bins; ++i) out[i] = static_cast<float>(i) * resolution;
}

// Length of the mean unit vector of the phase differences, in [0, 1].
inline float phase_locking(const float* phases_a, std::size_t a_len, const float* phases_b, std::size_t b_len) {
    if (a_len != b_len)
        fail("Phase arrays must have equal length");
    if (a_len == 0) fail("Phase arrays must not be empty");
    double c = 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < a_len; ++i) {
        const double delta = static_cast<double>(phases_a[i] - phases_b[i]);
        c = c + std::cos(delta);
        s = s + std::sin(delta);
    }
    const double n = static_cast<double>(a_len);
    const double mc = c / n;
    const double ms = s / n;
    return static_cast<float>(std::sqrt(mc * mc + ms * ms));
}

}  // namespace vantelis
