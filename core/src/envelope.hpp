// Amplitude envelope of N float32 channels: each value is rectified and fed to a one-pole
// smoother whose coefficient depends on the direction of change (attack while the rectified
// value is above the envelope, release otherwise).
#pragma once

#include <cmath>
#include <cstddef>

#include "failure.hpp"

namespace vantelis {

enum class Rectification {
    Absolute,  // |x|
    Squared,   // x * x
};

// 1 - exp(-2π / (fs·t)) in float32, step by step; a time <= 0 passes the rectified value straight
// through (coefficient 1). A NaN time is not <= 0 and gives a NaN coefficient.
inline float smoothing_coefficient(float sample_rate, float time) {
    if (time <= 0.0f) return 1.0f;
    const float product = sample_rate * time;
    const float exponent = -6.2831855f / product;
    return 1.0f - std::exp(exponent);
}

template <std::size_t N>
struct EnvelopeFollower {
    float attack_coef;
    float release_coef;
    float envelope[N] = {};
    Rectification rectification;

    // A rate that is not positive and finite would give coefficients outside (0, 1]: a negative
    // rate makes the envelope diverge.
    EnvelopeFollower(float sample_rate, float attack_time, float release_time, Rectification rectification_)
        : rectification(rectification_) {
        if (!(sample_rate > 0.0f)) fail("sample_rate must be positive");
        if (!std::isfinite(sample_rate)) fail("sample_rate must be finite");
        attack_coef = smoothing_coefficient(sample_rate, attack_time);
        release_coef = smoothing_coefficient(sample_rate, release_time);
    }

    // One sample of every channel; a NaN rectified value takes the release coefficient and
    // leaves the envelope NaN until reset.
    void process(const float* x) {
        // Rectified first, into a local row, so the smoothing loop runs without a branch and
        // without reading x through a pointer that might alias the envelope.
        float r[N];
        if (rectification == Rectification::Absolute)
            for (std::size_t c = 0; c < N; ++c) r[c] = std::fabs(x[c]);
        else
            for (std::size_t c = 0; c < N; ++c) r[c] = x[c] * x[c];
        const float attack = attack_coef;
        const float release = release_coef;
        for (std::size_t c = 0; c < N; ++c) {
            const float e = envelope[c];
            const float coef = r[c] > e ? attack : release;
            envelope[c] = e + coef * (r[c] - e);
        }
    }

    void reset() {
        for (float& e : envelope) e = 0.0f;
    }
};

}  // namespace vantelis
