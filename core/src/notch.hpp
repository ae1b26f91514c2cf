// Powerline notch bank: four cascaded biquad notches shared by every channel, each channel
// with its own direct form I history. Sections whose frequency falls outside (0, fs/2)
// become pass-throughs, so one bank serves any sample rate.
#pragma once

#include <cmath>
#include <cstddef>

#include "failure.hpp"
#include "iir.hpp"

namespace vantelis {

inline constexpr std::size_t kNotchSections = 4;

// y = x: goes through the same arithmetic as a notch, so non-finite input still spreads.
inline constexpr BiquadSection kPassThroughSection{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// One notch at `freq`, designed entirely in float32: unit gain far from the notch, a zero
// pair on the unit circle at w0, poles just inside it (bandwidth set by q).
inline BiquadSection notch_section(float sample_rate, float freq, float q) {
    const float w0 = (freq * 6.2831855f) / sample_rate;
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
inline BiquadSection notch_or_pass_through(float sample_rate, float freq, float q) {
    const float half = sample_rate * 0.5f;
    if (freq > 0.0f && freq < half) return notch_section(sample_rate, freq, q);
    return kPassThroughSection;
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
        const float freqs[kNotchSections] = {mains, mains + mains, mains * 3.0f, mains * 4.0f};
        return from_frequencies(freqs, sample_rate, q);
    }

    // One section per given frequency, in the given order (unused places hold 0.0).
    static Notch custom(const float (&freqs)[kNotchSections], float sample_rate, float q) {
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

    // Every section strictly stable as stored (pass-throughs always are).
    bool is_stable() const {
        for (const BiquadSection& s : sections)
            if (!section_is_stable(s)) return false;
        return true;
    }

private:
    static Notch from_frequencies(const float (&freqs)[kNotchSections], float sample_rate,
                                      float q) {
        Notch bank;
        for (std::size_t k = 0; k < kNotchSections; ++k) {
            bank.sections[k] = notch_or_pass_through(sample_rate, freqs[k], q);
        }
        return bank;
    }
};

}  // namespace vantelis
