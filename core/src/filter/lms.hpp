// LMS adaptive filter core: an FIR filter whose weights follow the least-mean-squares rule.
//
// Per sample: the reference x enters the delay line; y = sum_k w[k] * x[n - k] (ascending k,
// newest first); e = d - y; g = mu * e; w[k] += g * x[n - k]. The output uses the weights
// from before this sample's update. All in float32, each product rounded before its sum.
#pragma once

#include <cstddef>
#include <cstring>

#include "failure.hpp"
#include "filter/delay_line.hpp"
#include "filter/float_buffer.hpp"
#include "lanes.hpp"

namespace vantelis {

struct AdaptiveOutput {
    float output;
    float error;
};

namespace lms_detail {

inline AdaptiveOutput lms_step(float* weights, float* delay, std::size_t n, std::size_t& pos,
                               float mu, float x, float d) {
    push_mirrored(delay, n, pos, x);
    const float* window = delay + pos;
    float y = 0.0f;
    for (std::size_t k = 0; k < n; ++k) y = y + weights[k] * window[k];
    const float e = d - y;
    const float g = mu * e;
    lanes::add_scaled(weights, window, g, n);
    return {y, e};
}

inline void lms_block(float* weights, float* delay, std::size_t n, std::size_t& pos, float mu,
                      const float* input, const float* desired, float* output, float* error,
                      std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) {
        const AdaptiveOutput r = lms_step(weights, delay, n, pos, mu, input[t], desired[t]);
        output[t] = r.output;
        error[t] = r.error;
    }
}

inline void require_step_size(float mu) {
    if (!(mu > 0.0f)) fail("step size mu must be positive");
}

}  // namespace lms_detail

template <std::size_t N>
struct LmsCore {
    static_assert(N >= 1);
    float weights[N] = {};
    float delay[2 * N] = {};
    std::size_t pos = 0;
    float mu;

    explicit LmsCore(float step_size) : mu(step_size) { lms_detail::require_step_size(step_size); }

    AdaptiveOutput process(float x, float d) {
        return lms_detail::lms_step(weights, delay, N, pos, mu, x, d);
    }

    void process_block(const float* input, const float* desired, float* output, float* error,
                       std::size_t count) {
        lms_detail::lms_block(weights, delay, N, pos, mu, input, desired, output, error, count);
    }

    void reset() {
        std::memset(weights, 0, sizeof weights);
        std::memset(delay, 0, sizeof delay);
        pos = 0;
    }
};

struct LmsDynamic {
    FloatBuffer weights;
    FloatBuffer delay;
    std::size_t pos = 0;
    float mu;

    LmsDynamic(std::size_t n, float step_size)
        : weights(n), delay(checked_count_mul(n, 2)), mu(step_size) {
        if (n == 0) fail("taps must be at least 1");
        lms_detail::require_step_size(step_size);
    }

    std::size_t num_taps() const { return weights.size(); }

    AdaptiveOutput process(float x, float d) {
        return lms_detail::lms_step(weights.data(), delay.data(), weights.size(), pos, mu, x, d);
    }

    void process_block(const float* input, const float* desired, float* output, float* error,
                       std::size_t count) {
        lms_detail::lms_block(weights.data(), delay.data(), weights.size(), pos, mu, input,
                              desired, output, error, count);
    }

    void reset() {
        weights.zero();
        delay.zero();
        pos = 0;
    }
};

}  // namespace vantelis
