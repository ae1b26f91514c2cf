// Recursive filter core: second-order sections ("biquads"), their direct form I step,
// cascades of one to four sections, and the Butterworth designs that fill them.
//
// Everything here is a plain value with fixed arrays; nothing allocates. The step runs in
// 32-bit floats in one fixed order of operations (the build forbids contraction into FMA),
// so a stream split into blocks anywhere gives the same bits as one long call.
#pragma once

#include <algorithm>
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
    // Fully unrolled, so that a caller's local histories stay in registers across samples.
#pragma GCC unroll 4
    for (std::size_t i = 0; i < S; ++i) v = process_section(sections[i], states[i], v);
    return v;
}

// S sections and their histories. Fed only through process_sample and process_block, the input
// history of section i+1 always equals the output history of section i; process_block relies
// on that, so the states are not to be set by hand.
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

namespace iir_detail {

// The section's difference equation on plain values, in the one order of operations.
inline float section_output(const BiquadSection& s, float v, float x1, float x2, float y1, float y2) {
    return s.b0 * v + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
}

}  // namespace iir_detail

// A block through the cascade, sample by sample, with exactly the arithmetic of process_sample.
//
// Inside a cascade the input history of section i+1 is the output history of section i
// (x1, x2 of section i+1 always equal y1, y2 of section i), so the block loop carries one
// previous and one before-previous value per signal: the input, then each section's output.
// Two samples per iteration let the values trade roles instead of being copied, and keep all
// of them in registers: the loop is bound by the recurrence, not by moves and spills.
namespace iir_detail {

// A four-section block as a skewed pipeline: in step t section i works on sample t - i, so the four
// section steps of one iteration do not wait on each other and overlap, while each sample still
// goes through every section with exactly the arithmetic of process_sample.
//
// w[j] is the window of signal j (signal 0 the input, signal j the output of section j - 1):
// w[j][0] is the value section j takes as input in this step, w[j][1] and w[j][2] the two
// before it. Section i reads its input history from w[i] and its output history from
// w[i + 1][0..1]; a signal's window moves on only when the section producing it has run.
class SkewedCascade {
public:
    static constexpr std::size_t S = 4;

    SkewedCascade(const BiquadCascade<S>& cascade) : c_(cascade.sections) {
        w_[0][1] = cascade.states[0].x1;
        w_[0][2] = cascade.states[0].x2;
        for (std::size_t i = 0; i < S; ++i) {
            w_[i + 1][0] = cascade.states[i].y1;
            w_[i + 1][1] = cascade.states[i].y2;
        }
    }

    void run(const float* input, float* output, std::size_t n) {
        if (n == 0) return;
        // Filling the pipeline, the steady state where every section runs, then draining it.
        for (std::size_t t = 0; t < S - 1; ++t) partial_step(input, output, n, t);
        for (std::size_t t = S - 1; t < n; ++t) {
            w_[0][0] = input[t];
            float y[S];
#pragma GCC unroll 4
            for (std::size_t i = 0; i < S; ++i) y[i] = output_of(i);
            shift(0, w_[0][0]);
#pragma GCC unroll 4
            for (std::size_t i = 0; i < S; ++i) shift(i + 1, y[i]);
            output[t - (S - 1)] = y[S - 1];
        }
        for (std::size_t t = n > S - 1 ? n : S - 1; t < n + S - 1; ++t) partial_step(input, output, n, t);
    }

    void store(BiquadCascade<S>& cascade) const {
        // Signal 0 has moved past its last value; every other window holds its newest value first.
        cascade.states[0].x1 = w_[0][1];
        cascade.states[0].x2 = w_[0][2];
        for (std::size_t i = 0; i < S; ++i) {
            if (i > 0) {
                cascade.states[i].x1 = w_[i][0];
                cascade.states[i].x2 = w_[i][1];
            }
            cascade.states[i].y1 = w_[i + 1][0];
            cascade.states[i].y2 = w_[i + 1][1];
        }
    }

private:
    float output_of(std::size_t i) const {
        return section_output(c_[i], w_[i][0], w_[i][1], w_[i][2], w_[i + 1][0], w_[i + 1][1]);
    }

    void shift(std::size_t j, float newest) {
        w_[j][2] = w_[j][1];
        w_[j][1] = w_[j][0];
        w_[j][0] = newest;
    }

    // Step t with only the sections that have a sample in 0..n-1 (t - i in range).
    void partial_step(const float* input, float* output, std::size_t n, std::size_t t) {
        const auto active = [&](std::size_t i) { return t >= i && t - i < n; };
        if (active(0)) w_[0][0] = input[t];
        float y[S] = {};
#pragma GCC unroll 4
        for (std::size_t i = 0; i < S; ++i)
            if (active(i)) y[i] = output_of(i);
        if (active(0)) shift(0, w_[0][0]);
#pragma GCC unroll 4
        for (std::size_t i = 0; i < S; ++i)
            if (active(i)) shift(i + 1, y[i]);
        if (active(S - 1)) output[t - (S - 1)] = y[S - 1];
    }

    const BiquadSection* c_;
    float w_[S + 1][3] = {};
};

}  // namespace iir_detail

template <std::size_t S>
inline void process_block(BiquadCascade<S>& cascade, const float* input, float* output, std::size_t n) {
    using iir_detail::section_output;
    if constexpr (S == 4) {
        iir_detail::SkewedCascade pipeline(cascade);
        pipeline.run(input, output, n);
        pipeline.store(cascade);
        return;
    }
    const BiquadSection* c = cascade.sections;
    float p[S + 1];  // previous value of each signal (signal 0 is the input)
    float q[S + 1];  // the value before that
    p[0] = cascade.states[0].x1;
    q[0] = cascade.states[0].x2;
    for (std::size_t i = 0; i < S; ++i) {
        p[i + 1] = cascade.states[i].y1;
        q[i + 1] = cascade.states[i].y2;
    }
    std::size_t t = 0;
    for (; t + 2 <= n; t += 2) {
        float a[S + 1];
        a[0] = input[t];
#pragma GCC unroll 4
        for (std::size_t i = 0; i < S; ++i) a[i + 1] = section_output(c[i], a[i], p[i], q[i], p[i + 1], q[i + 1]);
        float b[S + 1];
        b[0] = input[t + 1];
#pragma GCC unroll 4
        for (std::size_t i = 0; i < S; ++i) b[i + 1] = section_output(c[i], b[i], a[i], p[i], a[i + 1], p[i + 1]);
        output[t] = a[S];
        output[t + 1] = b[S];
#pragma GCC unroll 5
        for (std::size_t i = 0; i <= S; ++i) {
            q[i] = a[i];
            p[i] = b[i];
        }
    }
    if (t < n) {
        float a[S + 1];
        a[0] = input[t];
#pragma GCC unroll 4
        for (std::size_t i = 0; i < S; ++i) a[i + 1] = section_output(c[i], a[i], p[i], q[i], p[i + 1], q[i + 1]);
        output[t] = a[S];
#pragma GCC unroll 5
        for (std::size_t i = 0; i <= S; ++i) {
            q[i] = p[i];
            p[i] = a[i];
        }
    }
    for (std::size_t i = 0; i < S; ++i) {
        cascade.states[i].x1 = p[i];
        cascade.states[i].x2 = q[i];
        cascade.states[i].y1 = p[i + 1];
        cascade.states[i].y2 = q[i + 1];
    }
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

namespace iir_detail {

// The band of a bandpass design: its edges pre-warped for the bilinear transform, their
// geometric centre w0 and half-width h (analog, rad/s), and the digital centre frequency wc.
struct PrewarpedBand {
    double fs2, w0, h, wc;
};

inline PrewarpedBand prewarped_band(float sample_rate, float low_cutoff, float high_cutoff) {
    const double fs = sample_rate;
    const double fs2 = fs + fs;
    const double wl = fs2 * std::tan((static_cast<double>(low_cutoff) * kPi) / fs);
    const double wh = fs2 * std::tan((static_cast<double>(high_cutoff) * kPi) / fs);
    const double w0 = std::sqrt(wl * wh);
    return {fs2, w0, (wh - wl) * 0.5, 2.0 * std::atan2(w0, fs2)};
}

}  // namespace iir_detail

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
    // Plain names rather than a structured binding: lambdas below capture them.
    const iir_detail::PrewarpedBand band = iir_detail::prewarped_band(sample_rate, low_cutoff, high_cutoff);
    const double fs2 = band.fs2;
    const double w0 = band.w0;
    const double h = band.h;
    const double wc = band.wc;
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

// ---- what single precision can hold ----------------------------------------------------------
// A design is computed in double precision and stored in float32. Close to 0 Hz or to Nyquist
// the poles crowd the unit circle, and rounding can move them onto or outside it (the impulse
// response then grows without bound) or bend the response far from the design. The arithmetic
// that runs the sections rounds too: each step at about 2^-24 of the signal, which the section's
// feedback A(z) = 1 + a1 z^-1 + a2 z^-2 amplifies by 1 / |A| at each frequency. Such a cascade
// is refused, not run.

// Both poles strictly inside the unit circle: the stability triangle |a2| < 1, |a1| < 1 + a2,
// judged exactly on the stored coefficients.
inline bool section_is_stable(const BiquadSection& s) {
    const double a1 = s.a1;
    const double a2 = s.a2;
    return std::fabs(a2) < 1.0 && std::fabs(a1) < 1.0 + a2;
}

// |H(e^{jw})| of the stored sections, evaluated in double precision.
template <std::size_t S>
inline double cascade_gain(const std::array<BiquadSection, S>& sections, double w) {
    using C = std::complex<double>;
    const C z1 = std::polar(1.0, -w);  // z^-1
    const C z2 = z1 * z1;
    C h(1.0, 0.0);
    for (const BiquadSection& s : sections) {
        const C num = (static_cast<double>(s.b0) + static_cast<double>(s.b1) * z1) + static_cast<double>(s.b2) * z2;
        const C den = (1.0 + static_cast<double>(s.a1) * z1) + static_cast<double>(s.a2) * z2;
        h *= num / den;
    }
    return std::abs(h);
}

// The relative error that float32 arithmetic can add to the cascade's gain on a sine of w, in units
// of its rounding: 2^-24 / |A(e^{jw})| per section, the sections combined as a root sum of squares
// (on a sine the errors of successive steps and sections partly cancel). Every section of these
// designs has unit gain at its reference frequency, so each one's rounding is relative to the same level.
template <std::size_t S>
inline double rounding_room(const std::array<BiquadSection, S>& sections, double w) {
    using C = std::complex<double>;
    const C z1 = std::polar(1.0, -w);
    const C z2 = z1 * z1;
    double squares = 0.0;
    for (const BiquadSection& s : sections) {
        const double r = 0x1p-24 / std::abs((1.0 + static_cast<double>(s.a1) * z1) + static_cast<double>(s.a2) * z2);
        squares += r * r;
    }
    return std::sqrt(squares);
}

// A bound on how far the running cascade's steady output can sit from the stored gain, relative to
// it, on a constant input (z = 1) or one alternating in sign at Nyquist (z = -1). There each section
// settles on a fixed point y (alternating with the input), where the step reads
//     y = ((((b0 x + b1 z x) + b2 x) - a1 z y) - a2 y),
// the partial sums being b0 x, (b0 + b1 z) x, B x, (1 + a2) y after the a1 term, and y; with
// B x = A y (B, A the numerator and feedback at z), rounding each of the nine operations to nearest
// leaves y A = B x + E with |E| at most 2^-24 times the sum of their magnitudes. That moves y by
// |E| / |A| from the stored gain; the rounding neither averages out nor depends on the trajectory
// in any way this bound does not cover. Each section's relative error multiplies the gain of the next.
template <std::size_t S>
inline double fixed_point_rounding(const std::array<BiquadSection, S>& sections, double z) {
    double growth = 1.0;
    for (const BiquadSection& s : sections) {
        const double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
        const double numerator = (b0 + b1 * z) + b2;
        const double feedback = (1.0 + a1 * z) + a2;
        // Magnitudes per unit of x, then per unit of y: x = y A / B at the fixed point.
        const double input_side = (((std::fabs(b0) + std::fabs(b1)) + std::fabs(b2)) + std::fabs(b0 + b1 * z)) +
                                  std::fabs(numerator);
        const double output_side = ((std::fabs(a1) + std::fabs(1.0 + a2)) + std::fabs(a2)) + 1.0;
        const double per_y = input_side * std::fabs(feedback / numerator) + output_side;
        growth *= 1.0 + 0x1p-24 * per_y / std::fabs(feedback);
    }
    return growth - 1.0;
}

enum class DesignFault {
    none,
    unstable,  // a section has a pole on or outside the unit circle
    response,  // the running gain may be more than 1 % off at the reference frequency, or a
               // -3 dB point more than 3 % from its cutoff
};

// Where a Butterworth design fixes its response, in rad/sample: gain 1 at the reference frequency
// (DC for a lowpass, Nyquist for a highpass, the band centre for a bandpass) and 1/sqrt(2) at each
// cutoff. A gain check at the reference alone misses designs whose rounded poles shift the corner
// (a highpass near 0 Hz keeps its Nyquist gain with a resonance thousands high).
struct DesignCutoff {
    double w;
    bool passband_above;  // the passband lies above the cutoff (highpass, lower band edge)
};

struct DesignCheckpoints {
    double reference;
    DesignCutoff cutoffs[2];
    std::size_t n_cutoffs;
    bool reference_is_sine;  // the band centre; 0 Hz and Nyquist take steady inputs that hold still
};

inline DesignCheckpoints lowpass_checkpoints(float sample_rate, float cutoff) {
    return {0.0, {{(static_cast<double>(cutoff) * iir_detail::kTwoPi) / sample_rate, false}, {0.0, false}}, 1, false};
}

inline DesignCheckpoints highpass_checkpoints(float sample_rate, float cutoff) {
    return {iir_detail::kPi, {{(static_cast<double>(cutoff) * iir_detail::kTwoPi) / sample_rate, true}, {0.0, false}}, 1, false};
}

inline DesignCheckpoints bandpass_checkpoints(float sample_rate, float low_cutoff, float high_cutoff) {
    return {iir_detail::prewarped_band(sample_rate, low_cutoff, high_cutoff).wc,
            {{(static_cast<double>(low_cutoff) * iir_detail::kTwoPi) / sample_rate, true},
             {(static_cast<double>(high_cutoff) * iir_detail::kTwoPi) / sample_rate, false}},
            2,
            true};
}

// What the running cascade keeps, judged on the stored coefficients with room for the arithmetic.
//
// At the reference frequency the gain stays within 1 %. At 0 Hz and Nyquist the steady input holds
// still and fixed_point_rounding bounds what the arithmetic adds. At a band centre the input is a
// sine, on which the rounding mostly averages out: over some 10 000 bandpass designs near 0 Hz and
// Nyquist whose room reached 1e-3, at levels from 1e-3 to 1e3, the running centre gain stayed within
// 0.26 times the room of the stored one; the rule keeps half the room.
//
// A cutoff sits on a steep slope, where a gain within 1 % is the wrong measure: the stored response
// is at least 1/sqrt(2) 2 % from the cutoff on the passband side and at most 1/sqrt(2) 2 % from it
// on the stopband side, with a ninth of the room there; the slope between 2 % and 3 % covers the
// rest, so each running -3 dB point lies within 3 % of its cutoff.
inline constexpr double kReferenceTolerance = 0.01;
inline constexpr double kCentreRounding = 0.5;
inline constexpr double kCutoffTolerance = 0.02;
inline constexpr double kCutoffRounding = 1.0 / 9.0;

// The fault of a stored Butterworth cascade, if any: a section that is not strictly stable, or a
// response the float32 cascade may not keep at one of its checkpoints.
template <std::size_t S>
inline DesignFault single_precision_fault(const std::array<BiquadSection, S>& sections,
                                          const DesignCheckpoints& at) {
    for (const BiquadSection& s : sections)
        if (!section_is_stable(s)) return DesignFault::unstable;
    // Each test is written so that a NaN gain counts as a fault.
    const double reference_gain = cascade_gain(sections, at.reference);
    const double rounding = at.reference_is_sine
                                ? kCentreRounding * rounding_room(sections, at.reference)
                                : fixed_point_rounding(sections, at.reference == 0.0 ? 1.0 : -1.0);
    if (!(std::fabs(reference_gain - 1.0) + reference_gain * rounding <= kReferenceTolerance))
        return DesignFault::response;
    constexpr double half_power = 0.7071067811865476;
    for (std::size_t i = 0; i < at.n_cutoffs; ++i) {
        const DesignCutoff& c = at.cutoffs[i];
        const double up = c.w * (1.0 + kCutoffTolerance);
        const double down = c.w * (1.0 - kCutoffTolerance);
        // The passband side goes no further than the reference frequency: a band narrower than
        // that is judged at its centre, a highpass within 2 % of Nyquist at Nyquist.
        const double pass = c.passband_above ? std::min(up, at.reference) : std::max(down, at.reference);
        const double stop = c.passband_above ? down : up;
        if (!(cascade_gain(sections, pass) * (1.0 - kCutoffRounding * rounding_room(sections, pass)) >= half_power))
            return DesignFault::response;
        // A stopband side beyond Nyquist has nothing to judge.
        if (stop < iir_detail::kPi &&
            !(cascade_gain(sections, stop) * (1.0 + kCutoffRounding * rounding_room(sections, stop)) <= half_power))
            return DesignFault::response;
    }
    return DesignFault::none;
}

}  // namespace vantelis
