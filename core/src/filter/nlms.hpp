// NLMS adaptive filter core: the LMS structure with each update divided by the energy of the
// current reference window plus a regularisation constant, so adaptation speed no longer
// depends on the signal's amplitude.
//
// Per sample: x enters the delay line; y and the window energy are summed together over
// ascending k; e = d - y; step = mu / (energy + epsilon); g = e * step; w[k] += g * x[n - k].
#pragma once

#include <cstddef>
#include <cstring>

#include "failure.hpp"
#include "filter/delay_line.hpp"
#include "filter/float_buffer.hpp"
#include "lanes.hpp"
#include "filter/lms.hpp"

namespace vantelis {

namespace nlms_detail {

inline AdaptiveOutput nlms_step(float* weights, float* delay, std::size_t n, std::size_t& pos,
                                float mu, float epsilon, float x, float d) {
    push_mirrored(delay, n, pos, x);
    const float* window = delay + pos;
    float y = 0.0f;
    float energy = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
        const float xk = window[k];
        y = y + xk * weights[k];
        energy = energy + xk * xk;
    }
    const float e = d - y;
    // epsilon > 0 keeps the division finite for an all-zero window.
    const float step = mu / (energy + epsilon);
    const float g = e * step;
    lanes::add_scaled(weights, window, g, n);
    return {y, e};
}

inline void nlms_block(float* weights, float* delay, std::size_t n, std::size_t& pos, float mu,
                       float epsilon, const float* input, const float* desired, float* output,
                       float* error, std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) {
        const AdaptiveOutput r =
            nlms_step(weights, delay, n, pos, mu, epsilon, input[t], desired[t]);
        output[t] = r.output;
        error[t] = r.error;
    }
}

inline void require_parameters(float mu, float epsilon) {
    if (!(mu > 0.0f)) fail("step size mu must be positive");
    if (!(epsilon > 0.0f)) fail("regularization epsilon must be positive");
}

}  // namespace nlms_detail

template <std::size_t N>
struct NlmsCore {
    static_assert(N >= 1);
    float weights[N] = {};
    float delay[2 * N] = {};
    std::size_t pos = 0;
    float mu;
    float epsilon;

    NlmsCore(float step_size, float regularization) : mu(step_size), epsilon(regularization) {
        nlms_detail::require_parameters(step_size, regularization);
    }

    AdaptiveOutput process(float x, float d) {
        return nlms_detail::nlms_step(weights, delay, N, pos, mu, epsilon, x, d);
    }

    void process_block(const float* input, const float* desired, float* output, float* error,
                       std::size_t count) {
        nlms_detail::nlms_block(weights, delay, N, pos, mu, epsilon, input, desired, output, error,
                                count);
    }

    void reset() {
        std::memset(weights, 0, sizeof weights);
        std::memset(delay, 0, sizeof delay);
        pos = 0;
    }
};

struct NlmsDynamic {
    FloatBuffer weights;
    FloatBuffer delay;
    std::size_t pos = 0;
    float mu;
    float epsilon;

    NlmsDynamic(std::size_t n, float step_size, float regularization)
        : weights(n), delay(checked_count_mul(n, 2)), mu(step_size), epsilon(regularization) {
        if (n == 0) fail("taps must be at least 1");
        nlms_detail::require_parameters(step_size, regularization);
    }

    std::size_t num_taps() const { return weights.size(); }

    AdaptiveOutput process(float x, float d) {
        return nlms_detail::nlms_step(weights.data(), delay.data(), weights.size(), pos, mu,
                                      epsilon, x, d);
    }

    void process_block(const float* input, const float* desired, float* output, float* error,
                       std::size_t count) {
        nlms_detail::nlms_block(weights.data(), delay.data(), weights.size(), pos, mu, epsilon,
                                input, desired, output, error, count);
    }

    void reset() {
        weights.zero();
        delay.zero();
        pos = 0;
    }
};

}  // namespace vantelis
