// NLMS adaptive filter core: the LMS structure with each update divided by the energy of the
// current reference window plus a regularisation constant, so adaptation speed no longer
// depends on the signal's amplitude.
//
// Per sample: x enters the delay line; y and the window energy are summed together over
// ascending k; e = d - y; step = mu / (energy + epsilon); g = e * step; w[k] += g * x[n - k].
#pragma once

#include <cstddef>

#include "failure.hpp"
#include "filter/delay_line.hpp"
#include "filter/lms.hpp"
#include "lanes.hpp"

namespace vantelis {

// One runtime-sized core for every tap count, as for LMS.
struct Nlms : AdaptiveState {
    float mu;
    float epsilon;

    Nlms(std::size_t n, float step_size, float regularization)
        : AdaptiveState(n), mu(step_size), epsilon(regularization) {
        if (!(step_size > 0.0f)) fail("step size mu must be positive");
        if (!(regularization > 0.0f)) fail("regularization epsilon must be positive");
    }

    AdaptiveOutput process(float x, float d) {
        const std::size_t n = weights.size();
        float* w = weights.data();
        push_mirrored(delay.data(), n, pos, x);
        const float* window = delay.data() + pos;
        float y = 0.0f;
        float energy = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            const float xk = window[k];
            y = y + xk * w[k];
            energy = energy + xk * xk;
        }
        const float e = d - y;
        // epsilon > 0 keeps the division finite for an all-zero window.
        const float step = mu / (energy + epsilon);
        const float g = e * step;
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
