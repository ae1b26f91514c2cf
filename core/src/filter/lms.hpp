// LMS adaptive filter core: an FIR filter whose weights follow the least-mean-squares rule.
//
// Per sample: the reference x enters the delay line; y = sum_k w[k] * x[n - k] (ascending k,
// newest first); e = d - y; g = mu * e; w[k] += g * x[n - k]. The output uses the weights
// from before this sample's update. All in float32, each product rounded before its sum.
//
// One runtime-sized core serves every tap count: a compile-time count measured slower.
#pragma once

#include <cstddef>

#include "checked_size.hpp"
#include "failure.hpp"
#include "filter/delay_line.hpp"
#include "filter/float_buffer.hpp"
#include "lanes.hpp"

namespace vantelis {

struct AdaptiveOutput {
    float output;
    float error;
};

// The weights and the mirrored delay line of an adaptive filter of n >= 1 taps, both zero at
// creation and after reset; heap buffers allocated once, at construction.
struct AdaptiveState {
    FloatBuffer weights;
    FloatBuffer delay;
    std::size_t pos = 0;

    explicit AdaptiveState(std::size_t n) : weights(n), delay(checked_count_mul(n, 2)) {
        if (n == 0) fail("taps must be at least 1");
    }

    std::size_t num_taps() const { return weights.size(); }

    void reset() {
        weights.zero();
        delay.zero();
        pos = 0;
    }

    // Runs `step(x, d)` over the block in order, storing each (output, error).
    template <class Step>
    void run_block(Step step, const float* input, const float* desired, float* output,
                   float* error, std::size_t count) {
        for (std::size_t t = 0; t < count; ++t) {
            const AdaptiveOutput r = step(input[t], desired[t]);
            output[t] = r.output;
            error[t] = r.error;
        }
    }
};

struct Lms : AdaptiveState {
    float mu;

    Lms(std::size_t n, float step_size) : AdaptiveState(n), mu(step_size) {
        if (!(step_size > 0.0f)) fail("step size mu must be positive");
    }

    AdaptiveOutput process(float x, float d) {
        const std::size_t n = weights.size();
        float* w = weights.data();
        push_mirrored(delay.data(), n, pos, x);
        const float* window = delay.data() + pos;
        float y = 0.0f;
        for (std::size_t k = 0; k < n; ++k) y = y + w[k] * window[k];
        const float e = d - y;
        const float g = mu * e;
        lanes::add_scaled(w, window, g, n);
        return {y, e};
    }

    void process_block(const float* input, const float* desired, float* output, float* error,
                       std::size_t count) {
        run_block([this](float x, float d) { return process(x, d); }, input, desired, output,
                  error, count);
    }
};

}  // namespace vantelis
