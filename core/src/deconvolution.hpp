// Online deconvolution of calcium fluorescence by the active-set method (OASIS) for the
// first-order model calcium(t) = gamma * calcium(t-1) + spike(t), spike >= 0.
//
// Each channel keeps a stack of pools, a pool being a run of consecutive samples that share one
// calcium level at its start. Every sample opens a pool; a backward pass merges each pool that
// does not rise far enough above gamma times the level of the pool before it. The stack is
// bounded: when it is full the two oldest pools are merged first. The calcium reported is the
// newest pool's level decayed to the current sample, so a pure exponential decay yields no
// spikes. All arithmetic is in single precision.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.hpp"

namespace vantelis {

struct OasisPool {
    float value;           // calcium level at the pool's first sample
    float weight;          // merge weight, 1 when the pool is opened
    std::uint64_t length;  // samples spanned; 64 bits, so an endless merge of the oldest pools cannot wrap
};

namespace detail {

// Shortest decimal that reads back as the same float, without exponent (1 for 1.0, NaN, inf).
inline std::string float_text(float v) {
    if (std::isnan(v)) return "NaN";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace detail

inline bool oasis_gamma_valid(float gamma) { return gamma > 0.0f && gamma < 1.0f; }
inline bool oasis_lambda_valid(float lambda) { return lambda > 0.0f; }

// The decay per sample of a time constant tau (seconds) at sample_rate (Hz), in this order:
// -1 / sample_rate, then / tau, then the single-precision exponential.
inline float oasis_gamma_from_tau(float sample_rate, float tau) {
    const float exponent = (-1.0f / sample_rate) / tau;
    return std::exp(exponent);
}

template <std::size_t C>
class OasisState {
public:
    static constexpr std::size_t kCapacity = 256;

    OasisState(float gamma, float lambda) : gamma_(gamma), lambda_(lambda) {
        if (!oasis_gamma_valid(gamma)) fail("gamma must be in (0, 1), got " + detail::float_text(gamma));
        if (!oasis_lambda_valid(lambda)) fail("lambda must be positive, got " + detail::float_text(lambda));
        threshold_ = lambda * (1.0f - gamma);
    }

    float gamma() const { return gamma_; }
    float lambda() const { return lambda_; }
    float threshold() const { return threshold_; }
    std::uint64_t sample_count() const { return sample_count_; }
    std::uint64_t pool_count(std::size_t channel) const { return pool_count_[channel]; }
    const OasisPool& pool(std::size_t channel, std::size_t i) const { return pools_[channel][i]; }

    // The new penalty applies from the next update; the pools stay as they are.
    void set_lambda(float lambda) {
        if (!oasis_lambda_valid(lambda)) fail("lambda must be positive");
        lambda_ = lambda;
        threshold_ = lambda * (1.0f - gamma_);
    }

    void reset() {
        for (std::size_t c = 0; c < C; ++c) {
            for (OasisPool& p : pools_[c]) p = OasisPool{};
            pool_count_[c] = 0;
            prev_calcium_[c] = 0.0f;
        }
        sample_count_ = 0;
    }

    // One sample of every channel: C fluorescence and baseline values in, C calcium and spike
    // estimates out.
    void update(const float* fluorescence, const float* baseline, float* calcium, float* spike) {
        sample_count_ += 1;
        for (std::size_t c = 0; c < C; ++c) {
            OasisPool* pools = pools_[c];
            std::size_t& count = pool_count_[c];
            const float d = fluorescence[c] - baseline[c];
            if (count == kCapacity) merge(pools, count, 1);
            // A negative or NaN difference opens a pool of level 0.
            pools[count] = OasisPool{d > 0.0f ? d : 0.0f, 1.0f, 1};
            count += 1;
            // One backward pass over every adjacent pair, newest first; after a merge the merged
            // pool is compared with the one before it.
            for (std::size_t i = count - 1; i >= 1; --i)
                if (pools[i].value < gamma_ * pools[i - 1].value + threshold_) merge(pools, count, i);

            const OasisPool& newest = pools[count - 1];
            const float level = newest.value * std::pow(gamma_, static_cast<float>(newest.length - 1));
            const float rise = level - gamma_ * prev_calcium_[c];
            calcium[c] = level;
            spike[c] = rise > 0.0f ? rise : 0.0f;
            prev_calcium_[c] = level;
        }
    }

private:
    // Merges pool k into pool k - 1 and closes the gap.
    void merge(OasisPool* pools, std::size_t& count, std::size_t k) const {
        OasisPool& a = pools[k - 1];
        const OasisPool& b = pools[k];
        const float h = b.weight * std::pow(gamma_, static_cast<float>(a.length));
        a.value = (a.value * a.weight + b.value * h) / (a.weight + h);
        a.weight = a.weight + h;
        a.length = a.length + b.length;
        for (std::size_t i = k + 1; i < count; ++i) pools[i - 1] = pools[i];
        count -= 1;
    }

    OasisPool pools_[C][kCapacity] = {};
    std::size_t pool_count_[C] = {};
    float prev_calcium_[C] = {};
    std::uint64_t sample_count_ = 0;
    float gamma_;
    float lambda_;
    float threshold_ = 0.0f;
};

}  // namespace vantelis
