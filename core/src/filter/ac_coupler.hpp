// AC coupling: a one-pole, one-zero DC blocker, H(z) = (1 - z^-1) / (1 - alpha z^-1).
//
// Everything is in float32, including the pole: alpha = expf((cutoff * -2pi) / sample_rate),
// with 2pi as the float32 constant. No gain correction: the gain at Nyquist is 2 / (1 + alpha).
#pragma once

#include <cmath>
#include <cstddef>

namespace vantelis {

struct AcCoupler {
    float alpha = 0.0f;
    float x_prev = 0.0f;
    float y_prev = 0.0f;
    float sample_rate = 0.0f;
    float cutoff = 0.0f;

    static AcCoupler design(float sample_rate, float cutoff) {
        AcCoupler c;
        c.alpha = std::exp((cutoff * -6.2831855f) / sample_rate);
        c.sample_rate = sample_rate;
        c.cutoff = cutoff;
        return c;
    }

    float process(float x) {
        const float y = (x - x_prev) + alpha * y_prev;
        x_prev = x;
        y_prev = y;
        return y;
    }

    void process_block(const float* input, float* output, std::size_t n) {
        float xp = x_prev;
        float yp = y_prev;
        const float a = alpha;
        for (std::size_t t = 0; t < n; ++t) {
            const float x = input[t];
            const float y = (x - xp) + a * yp;
            xp = x;
            yp = y;
            output[t] = y;
        }
        x_prev = xp;
        y_prev = yp;
    }

    void reset() {
        x_prev = 0.0f;
        y_prev = 0.0f;
    }
};

}  // namespace vantelis
