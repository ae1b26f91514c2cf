// Online statistics: Welford accumulators in 64-bit floats.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vantelis {

// Running mean and sum of squared deviations of C channels, one count for all channels.
template <std::size_t C>
struct OnlineStats {
    double mean[C] = {};
    double m2[C] = {};
    std::uint64_t count = 0;

    void update(const double (&sample)[C]) { update(&sample[0]); }

    void update(const double* sample) {
        count += 1;
        const double n = static_cast<double>(count);
        for (std::size_t c = 0; c < C; ++c) {
            // The m2 increment takes one factor against the old mean and one against the new.
            const double delta = sample[c] - mean[c];
            mean[c] += delta / n;
            m2[c] += delta * (sample[c] - mean[c]);
        }
    }

    double variance(std::size_t c) const {
        return count >= 2 ? m2[c] / static_cast<double>(count - 1) : 0.0;
    }

    double std(std::size_t c) const { return std::sqrt(variance(c)); }

    void std(double (&out)[C]) const {
        for (std::size_t c = 0; c < C; ++c) out[c] = std(c);
    }

    void reset() { *this = OnlineStats{}; }
};

}  // namespace vantelis
