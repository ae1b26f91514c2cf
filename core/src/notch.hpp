// Powerline notch bank: four cascaded biquad notches shared by every channel, each channel
// with its own direct form I history. Sections whose frequency falls outside (0, fs/2)
// become pass-throughs, so one bank serves any sample rate.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>

#include "failure.hpp"
#include "iir.hpp"

namespace vantelis {

inline constexpr std::size_t kNotchSections = 4;

// y = x: goes through the same arithmetic as a notch, so non-finite input still spreads.
inline constexpr BiquadSection kPassThroughSection{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// 2 pi rounded to float32, as the design multiplies a frequency by it.
inline constexpr float kTwoPiFloat = 6.2831855f;

// One notch at `freq`, designed entirely in float32: unit gain far from the notch, a zero
// pair on the unit circle at w0, poles just inside it (bandwidth set by q).
inline BiquadSection notch_section(float sample_rate, float freq, float q) {
    const float w0 = (freq * kTwoPiFloat) / sample_rate;
    const float c = std::cos(w0);
    const float s = std::sin(w0);
    const float alpha = s / (q + q);
    const float norm = 1.0f + alpha;
    const float m = c * -2.0f;
    BiquadSection section;
    section.b0 = 1.0f / norm;
    section.b1 = m / norm;
    section.b2 = 1.0f / norm;
    section.a1 = m / norm;
    section.a2 = (1.0f - alpha) / norm;
    return section;
}

// A notch only strictly between 0 and Nyquist; anything else (NaN included, since every
// comparison with NaN fails) passes through.
inline bool is_notch_frequency(float sample_rate, float freq) {
    const float half = sample_rate * 0.5f;
    return freq > 0.0f && freq < half;
}

inline BiquadSection notch_or_pass_through(float sample_rate, float freq, float q) {
    if (is_notch_frequency(sample_rate, freq)) return notch_section(sample_rate, freq, q);
    return kPassThroughSection;
}

// The mains frequency and its 2nd, 3rd and 4th harmonics, in float32.
inline std::array<float, kNotchSections> powerline_frequencies(float mains) {
    return {mains, mains + mains, mains * 3.0f, mains * 4.0f};
}

// ---- what single precision can hold ----------------------------------------------------------
// The design fixes a notch's gain in three places: 0 at its own frequency (a zero pair on the
// unit circle) and exactly 1 at 0 Hz and at Nyquist. Near 0 Hz or Nyquist these rest on sums of
// coefficients that cancel down to a few units in their last float32 place (1 + a1 + a2 is about
// w0^2 at 0 Hz), and with a very high q the notch is narrower than the rounding of its zeros; a
// section can then stay stable and still keep most of the tone it should remove, or scale the
// whole band. Its stored coefficients are judged exactly, in double, with room for the float32
// arithmetic that runs them: each step rounds at about 2^-24 of the signal, and the feedback
// A(z) = 1 + a1 z^-1 + a2 z^-2 amplifies that by 1 / |A| at each frequency. On steady sines the
// running gains stayed within 0.82 * 2^-24 / |A| of the coefficients' own response wherever that
// room reached 10^-5 (random sections near 0 Hz, Nyquist and mid-band, q from 0.5 to 10^4).
// Judged without it, sections whose coefficients round luckily pass and then keep up to 60 % of
// their own tone when run.
// Listed in the order notch_fault tests them; a section is given the first that it has.
enum class NotchFault {
    none,
    unstable,         // a pole on or outside the unit circle
    gain_at_dc,       // the gain at 0 Hz more than 1 % away from 1
    gain_at_nyquist,  // the gain at Nyquist more than 1 % away from 1
    shallow,          // its own frequency attenuated by less than 20 dB
};

// The fault of the section stored for a notch at `freq`, if any; a pass-through has none.
inline NotchFault notch_fault(const BiquadSection& s, float sample_rate, float freq) {
    if (!is_notch_frequency(sample_rate, freq)) return NotchFault::none;
    if (!section_is_stable(s)) return NotchFault::unstable;
    constexpr double kRounding = 0x1p-24;
    const double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
    // Each test is written so that NaN counts as a fault. A stable section has |A| > 0 on the
    // whole unit circle. At z = 1 and z = -1 every sum is exact in double, and the gain is off by
    // |N - A| / A, N the numerator.
    const double dc = (1.0 + a1) + a2;
    if (!(std::fabs(((b0 + b1) + b2) - dc) + kRounding <= 0.01 * dc)) return NotchFault::gain_at_dc;
    const double nyquist = (1.0 - a1) + a2;
    if (!(std::fabs(((b0 - b1) + b2) - nyquist) + kRounding <= 0.01 * nyquist)) return NotchFault::gain_at_nyquist;
    const double w0 = (static_cast<double>(freq) * iir_detail::kTwoPi) / sample_rate;
    const std::complex<double> z1 = std::polar(1.0, -w0);
    const std::complex<double> z2 = z1 * z1;
    const double numerator = std::abs((b0 + b1 * z1) + b2 * z2);
    const double feedback = std::abs((1.0 + a1 * z1) + a2 * z2);
    if (!(numerator + kRounding <= 0.1 * feedback)) return NotchFault::shallow;
    return NotchFault::none;
}

// Whether a notch that notch_fault refuses fails only through float32's range of exponents:
// its 2 pi f overflows (from f = 5.4e37, so at rates above 1.08e38) or falls among the
// subnormal numbers, whose few digits move the notch (rates near 1e-40 with a high q). Scaling
// the sample rate and the frequency by the same power of two changes nothing in the design while
// every product stays normal, so the section designed at the rate brought into [1, 2) is the
// one float32 would give with an exponent that never ends: if it passes, the units are the
// whole cause.
enum class NotchRangeFault { none, overflow, underflow };

inline NotchRangeFault notch_range_fault(float sample_rate, float freq, float q) {
    const float product = freq * kTwoPiFloat;
    const bool overflows = !std::isfinite(product);
    if (!overflows && std::fabs(product) >= std::numeric_limits<float>::min()) return NotchRangeFault::none;
    const int shift = -std::ilogb(sample_rate);
    const float rate = std::ldexp(sample_rate, shift);
    const float scaled = std::ldexp(freq, shift);
    // Less than 2^-126 of the sample rate from 0 Hz, or refused at any exponent: the notch
    // itself, not its units.
    if (!(scaled >= std::numeric_limits<float>::min())) return NotchRangeFault::none;
    if (notch_fault(notch_or_pass_through(rate, scaled, q), rate, scaled) != NotchFault::none)
        return NotchRangeFault::none;
    return overflows ? NotchRangeFault::overflow : NotchRangeFault::underflow;
}

template <std::size_t N>
struct Notch {
    static_assert(N > 0);

    // The direct form I history of one section for every channel. Kept as one array per
    // history value, indexed by channel, rather than one BiquadState per channel: the
    // channel loop of a section then runs on whole vectors, with the same arithmetic and
    // the same bits as stepping each channel on its own.
    struct SectionHistory {
        float x1[N] = {};
        float x2[N] = {};
        float y1[N] = {};
        float y2[N] = {};
    };

    SectionHistory history[kNotchSections] = {};
    BiquadSection sections[kNotchSections] = {};  // section 0 runs first

    // Notches at the mains frequency and its 2nd, 3rd and 4th harmonics. No check of the
    // sample rate: a NaN rate yields four pass-throughs.
    static Notch powerline(float sample_rate, float mains, float q) {
        return from_frequencies(powerline_frequencies(mains), sample_rate, q);
    }

    // One section per given frequency, in the given order (unused places hold 0.0).
    static Notch custom(const std::array<float, kNotchSections>& freqs, float sample_rate, float q) {
        if (!(sample_rate > 0.0f)) fail("sample_rate must be positive");
        return from_frequencies(freqs, sample_rate, q);
    }

    // One sample of every channel through the four sections (pass-throughs included: they
    // are not skipped, so a non-finite input stays non-finite).
    void process_sample(const float (&input)[N], float (&output)[N]) { process_sample(&input[0], &output[0]); }

    // The same on N values read from `input` and written to `output` (which may be the same place).
    void process_sample(const float* input, float* output) {
        float v[N];
        for (std::size_t c = 0; c < N; ++c) v[c] = input[c];
        for (std::size_t k = 0; k < kNotchSections; ++k) {
            const BiquadSection section = sections[k];
            SectionHistory& h = history[k];
            for (std::size_t c = 0; c < N; ++c) {
                BiquadState state{h.x1[c], h.x2[c], h.y1[c], h.y2[c]};
                v[c] = process_section(section, state, v[c]);
                h.x1[c] = state.x1;
                h.x2[c] = state.x2;
                h.y1[c] = state.y1;
                h.y2[c] = state.y2;
            }
        }
        for (std::size_t c = 0; c < N; ++c) output[c] = v[c];
    }

    // A one-channel block, `n` values from `input` to `output` (which may be the same place).
    // The four sections run as one register-resident cascade: the same step on every sample as
    // process_sample, so the same bits, without the history round trip through memory per sample.
    // The cascade's shared history holds because the sections are only ever fed in series.
    void process_block(const float* input, float* output, std::size_t n) requires(N == 1) {
        BiquadCascade<kNotchSections> cascade;
        for (std::size_t k = 0; k < kNotchSections; ++k) {
            cascade.sections[k] = sections[k];
            cascade.states[k] = {history[k].x1[0], history[k].x2[0], history[k].y1[0], history[k].y2[0]};
        }
        vantelis::process_block(cascade, input, output, n);
        for (std::size_t k = 0; k < kNotchSections; ++k) {
            history[k].x1[0] = cascade.states[k].x1;
            history[k].x2[0] = cascade.states[k].x2;
            history[k].y1[0] = cascade.states[k].y1;
            history[k].y2[0] = cascade.states[k].y2;
        }
    }

    void reset() {
        for (std::size_t k = 0; k < kNotchSections; ++k) history[k] = SectionHistory{};
    }

private:
    static Notch from_frequencies(const std::array<float, kNotchSections>& freqs, float sample_rate, float q) {
        Notch bank;
        for (std::size_t k = 0; k < kNotchSections; ++k) {
            bank.sections[k] = notch_or_pass_through(sample_rate, freqs[k], q);
        }
        return bank;
    }
};

}  // namespace vantelis
