// Recursive filter core: second-order sections ("biquads"), their direct form I step,
// cascades of one to four sections, and the Butterworth designs that fill them.
//
// Everything here is a plain value with fixed arrays; nothing allocates. The step runs in
// 32-bit floats in one fixed order of operations (the build forbids contraction into FMA),
// so a stream split into blocks anywhere gives the same bits as one long call.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>

namespace vantelis {

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2); a0 is divided out and not stored.
struct BiquadSection {
    float b0 = 0.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Direct form I history of one section: its own two past inputs and two past outputs.
struct BiquadState {
    float x1 = 0.0f;
    float x2 = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
};

// One sample through one section. The sum is evaluated left to right, each product rounded
// on its own; this exact order is what makes outputs reproducible to the bit.
inline float process_section(const BiquadSection& s, BiquadState& h, float v) {
    const float y = s.b0 * v + s.b1 * h.x1 + s.b2 * h.x2 - s.a1 * h.y1 - s.a2 * h.y2;
    h.x2 = h.x1;
    h.x1 = v;
    h.y2 = h.y1;
    h.y1 = y;
    return y;
}

// One sample through S sections in index order; the output of section i feeds section i+1.
template <std::size_t S>
inline float process_sample(const BiquadSection (&sections)[S], BiquadState (&states)[S], float x) {
    float v = x;
    for (std::size_t i = 0; i < S; ++i) v = process_section(sections[i], states[i], v);
    return v;
}

template <std::size_t S>
struct BiquadCascade {
    static_assert(S >= 1 && S <= 4, "a cascade holds one to four sections");
    BiquadState states[S] = {};
    BiquadSection sections[S] = {};

    BiquadCascade() = default;
    explicit BiquadCascade(const std::array<BiquadSection, S>& designed) {
        for (std::size_t i = 0; i < S; ++i) sections[i] = designed[i];
    }
};

template <std::size_t S>
inline float process_sample(BiquadCascade<S>& cascade, float x) {
    return process_sample(cascade.sections, cascade.states, x);
}

template <std::size_t S>
inline void reset_state(BiquadCascade<S>& cascade) {
    for (std::size_t i = 0; i < S; ++i) cascade.states[i] = BiquadState{};
}

// A block through the cascade, sample by sample. The histories live in locals for the
// whole block (the output buffer could otherwise alias them and force a reload per
// sample); the arithmetic is exactly that of process_sample.
template <std::size_t S>
inline void process_block(BiquadCascade<S>& cascade, const float* input, float* output, std::size_t n) {
    BiquadSection c[S];
    BiquadState h[S];
    for (std::size_t i = 0; i < S; ++i) {
        c[i] = cascade.sections[i];
        h[i] = cascade.states[i];
    }
    for (std::size_t t = 0; t < n; ++t) output[t] = process_sample(c, h, input[t]);
    for (std::size_t i = 0; i < S; ++i) cascade.states[i] = h[i];
}

namespace iir_detail {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

inline constexpr bool valid_order(std::size_t n) { return n == 2 || n == 4 || n == 6 || n == 8; }

// Lowpass and highpass share the pre-warped bilinear section; only the numerator differs.
template <std::size_t N, bool Highpass>
inline std::array<BiquadSection, N / 2> butterworth_sections(float sample_rate, float cutoff) {
    static_assert(valid_order(N), "Butterworth order must be 2, 4, 6 or 8");
    constexpr std::size_t S = N / 2;
    const double fs = sample_rate;
    const double fc = cutoff;
    const double w0 = (fc * kTwoPi) / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    std::array<BiquadSection, S> out{};
    for (std::size_t k = 0; k < S; ++k) {
        // Pole angles of the analog prototype; increasing k gives increasing Q.
        const double theta = (static_cast<double>(2 * k + 1) * kPi) / static_cast<double>(2 * N);
        const double q = 1.0 / (2.0 * std::cos(theta));
        const double alpha = sw / (2.0 * q);
        const double a0 = 1.0 + alpha;
        double b0, b1;
        if constexpr (Highpass) {
            b0 = ((1.0 + cw) * 0.5) / a0;
            b1 = -(1.0 + cw) / a0;
        } else {
            b0 = ((1.0 - cw) * 0.5) / a0;
            b1 = (1.0 - cw) / a0;
        }
        out[k].b0 = static_cast<float>(b0);
        out[k].b1 = static_cast<float>(b1);
        out[k].b2 = static_cast<float>(b0);
        out[k].a1 = static_cast<float>((-2.0 * cw) / a0);
        out[k].a2 = static_cast<float>((1.0 - alpha) / a0);
    }
    return out;
}

}  // namespace iir_detail

template <std::size_t N>
inline std::array<BiquadSection, N / 2> lowpass_sections(float sample_rate, float cutoff) {
    return iir_detail::butterworth_sections<N, false>(sample_rate, cutoff);
}

template <std::size_t N>
inline std::array<BiquadSection, N / 2> highpass_sections(float sample_rate, float cutoff) {
    return iir_detail::butterworth_sections<N, true>(sample_rate, cutoff);
}

// Digital Butterworth bandpass of N poles in all: an analog lowpass prototype of order N/2,
// transformed to a band around the geometric centre of the pre-warped edges, then mapped
// by the bilinear transform. Each section has zeros at DC and Nyquist and unit gain at the centre.
template <std::size_t N>
inline std::array<BiquadSection, N / 2> bandpass_sections(float sample_rate, float low_cutoff,
                                                          float high_cutoff) {
    static_assert(iir_detail::valid_order(N), "Butterworth order must be 2, 4, 6 or 8");
    using iir_detail::kPi;
    using C = std::complex<double>;
    constexpr std::size_t n = N / 2;  // prototype order, one section per prototype pole
    const double fs = sample_rate;
    const double fs2 = fs + fs;
    const double wl = fs2 * std::tan((static_cast<double>(low_cutoff) * kPi) / fs);
    const double wh = fs2 * std::tan((static_cast<double>(high_cutoff) * kPi) / fs);
    const double w0 = std::sqrt(wl * wh);
    const double h = (wh - wl) * 0.5;
    const double wc = 2.0 * std::atan2(w0, fs2);
    const double c = std::cos(wc);
    const double s = std::sin(wc);
    const double c2 = c * c - s * s;
    const double s2 = 2.0 * c * s;
    const double gain_den = std::sqrt(s2 * s2 + (c2 - 1.0) * (c2 - 1.0));

    const auto bilinear = [fs2](C p) { return (C(fs2, 0.0) + p) / (C(fs2, 0.0) - p); };

    std::array<BiquadSection, n> out{};
    for (std::size_t k = 0; k < n; ++k) {
        const bool middle = (n % 2 == 1) && k == (n - 1) / 2;
        C pk;
        if (middle) {
            // Exactly on the real axis, so its bandpass poles come out as a conjugate or real pair.
            pk = C(-1.0, 0.0);
        } else {
            const double theta =
                kPi / 2.0 + (static_cast<double>(2 * k + 1) * kPi) / static_cast<double>(2 * n);
            pk = C(std::cos(theta), std::sin(theta));
        }
        const C q = h * pk;
        const C w = q * q - w0 * w0;
        // Principal square root written out, so the branch taken for Im w = -0 is fixed.
        const double m = std::abs(w);
        C r(0.0, 0.0);
        if (m != 0.0) {
            const double re = std::sqrt((m + w.real()) * 0.5);
            double im = std::sqrt((m - w.real()) * 0.5);
            if (w.imag() < 0.0) im = -im;
            r = C(re, im);
        }
        const C s_plus = q + r;
        const C s_minus = q - r;
        double a1, a2;
        if (middle) {
            const C z1 = bilinear(s_plus);
            const C z2 = bilinear(s_minus);
            a1 = -(z1 + z2).real();
            a2 = (z1 * z2).real();
        } else {
            const C sp = s_plus.imag() > 0.0 ? s_plus : s_minus;
            const C z1 = bilinear(sp);
            const C z2 = std::conj(z1);
            a1 = -(z1 + z2).real();
            a2 = (z1 * z2).real();
        }
        const double gr = a2 + c2 + a1 * c;
        const double gi = s2 + a1 * s;
        const double g = std::sqrt(gr * gr + gi * gi) / gain_den;
        out[k].b0 = static_cast<float>(g);
        out[k].b1 = 0.0f;
        out[k].b2 = static_cast<float>(-g);
        out[k].a1 = static_cast<float>(a1);
        out[k].a2 = static_cast<float>(a2);
    }
    return out;
}

}  // namespace vantelis
