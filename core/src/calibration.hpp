// What the adaptive detectors learn from a stream and when they start judging it: per-channel
// running statistics of float32 samples that learn each channel's finite values only, and the
// calibration period that lasts until a channel has learnt enough of them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "stats.hpp"  // welford_step, the step OnlineStats takes

namespace vantelis {

// Running mean and sum of squared deviations of C channels of float32 samples, in which each
// channel learns only its own finite values and keeps its own count: a NaN or an infinity would
// turn its channel's mean NaN for good, while leaving out the whole sample would stop every other
// channel's learning at one bad electrode. On finite samples every step is that of OnlineStats,
// bit for bit. The counts are float64, the type the Welford step divides by, so no step converts
// an integer; they are exact to 2^53 values.
template <std::size_t C>
struct FiniteOnlineStats {
    double mean[C] = {};
    double m2[C] = {};
    double count[C] = {};

    void update(const float* sample) {
        // Nearly every sample is finite throughout: one pass over the float32 values says so, and
        // such a sample takes the plain steps.
        bool all_finite = true;
        for (std::size_t c = 0; c < C; ++c) all_finite &= std::fabs(sample[c]) <= std::numeric_limits<float>::max();
        if (all_finite) {
            for (std::size_t c = 0; c < C; ++c) {
                count[c] += 1.0;
                welford_step(mean[c], m2[c], sample[c], count[c]);
            }
            return;
        }
        for (std::size_t c = 0; c < C; ++c) {
            const float v = sample[c];
            // The step of a non-finite value is computed and dropped by selects, without a branch:
            // it is NaN (or 0 / 0 on a channel that has learnt nothing yet) and never stored.
            const bool finite = std::fabs(v) <= std::numeric_limits<float>::max();
            const double n = count[c] + (finite ? 1.0 : 0.0);
            double mu = mean[c];
            double dev = m2[c];
            welford_step(mu, dev, v, n);
            count[c] = n;
            mean[c] = finite ? mu : mean[c];
            m2[c] = finite ? dev : m2[c];
        }
    }

    // Sample variance and deviation (count - 1 in the denominator) of one channel's own values; 0
    // before its second one.
    double variance(std::size_t c) const { return count[c] >= 2.0 ? m2[c] / (count[c] - 1.0) : 0.0; }
    double std(std::size_t c) const { return std::sqrt(variance(c)); }

    // Whether channel c has learnt at least n values.
    bool learnt(std::size_t c, std::uint64_t n) const { return count[c] >= static_cast<double>(n); }

    // The largest and the smallest count of any channel; both are the rows learnt when every
    // value was finite.
    std::uint64_t most() const {
        double m = 0.0;
        for (std::size_t c = 0; c < C; ++c) m = count[c] > m ? count[c] : m;
        return static_cast<std::uint64_t>(m);
    }
    std::uint64_t fewest() const {
        double m = count[0];
        for (std::size_t c = 1; c < C; ++c) m = count[c] < m ? count[c] : m;
        return static_cast<std::uint64_t>(m);
    }

    void reset() { *this = FiniteOnlineStats{}; }
};

// The calibration period of detectors that learn from a FiniteOnlineStats: a channel is judged
// once it has learnt `min_samples` values of its own, and the detector calibrates while no
// channel is. Counts only grow until reset, so once every channel has learnt its values that
// stays true, and streams whose channels all finished skip the per-channel check.
struct ChannelCalibration {
    std::uint64_t min_samples;
    bool all_calibrated;

    explicit ChannelCalibration(std::uint64_t min_samples_)
        : min_samples(min_samples_), all_calibrated(min_samples_ == 0) {}

    // After each update of the statistics.
    template <std::size_t C>
    void note(const FiniteOnlineStats<C>& stats) {
        if (!all_calibrated) all_calibrated = stats.fewest() >= min_samples;
    }
    template <std::size_t C>
    bool is_calibrating(const FiniteOnlineStats<C>& stats) const {
        return !all_calibrated && stats.most() < min_samples;
    }
    // Replaces the value of every channel still calibrating by `fill`, a value that makes the
    // channel's verdict "nothing" (an infinite threshold, a false flag, a NaN z-score), and leaves
    // the others as they are.
    template <std::size_t C, class T>
    void mask_calibrating(const FiniteOnlineStats<C>& stats, T* values, T fill) const {
        if (all_calibrated) return;
        for (std::size_t c = 0; c < C; ++c) values[c] = stats.learnt(c, min_samples) ? values[c] : fill;
    }
    void reset() { all_calibrated = min_samples == 0; }
};

}  // namespace vantelis
