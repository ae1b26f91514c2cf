// Event detectors of multi-channel float32 streams: threshold crossings with a refractory period
// (a fixed threshold, or N×σ thresholds learnt from the signal), and zero crossings outside a
// dead band. Each takes one sample (one value per channel) at a time; its state carries over, so
// a stream may be cut into blocks anywhere.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "calibration.hpp"
#include "channel_values.hpp"

namespace vantelis {

// One sample of n channels through the refractory rule. A channel whose counter is above zero
// counts down and is not tested; an armed channel (counter 0) fires when |x| > threshold_of(c)
// (strict, so NaN never fires), reloads its counter with `refractory` and is reported as
// on_event(c, x[c]) with the signed value, in ascending channel order.
template <class Threshold, class OnEvent>
inline void refractory_step(std::uint32_t* counters, const float* x, std::size_t n, std::uint32_t refractory,
                            const Threshold& threshold_of, OnEvent&& on_event) {
    // Events are rare: a first branch-free pass asks whether any channel fires at all, and a
    // sample without events only counts the refractory periods down.
    std::uint32_t fires = 0;
    for (std::size_t c = 0; c < n; ++c)
        fires |= static_cast<std::uint32_t>(counters[c] == 0) & static_cast<std::uint32_t>(std::fabs(x[c]) > threshold_of(c));
    if (fires == 0) {
        for (std::size_t c = 0; c < n; ++c) counters[c] -= (counters[c] != 0);
        return;
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (counters[c] > 0) {
            --counters[c];
        } else if (std::fabs(x[c]) > threshold_of(c)) {
            counters[c] = refractory;
            on_event(c, x[c]);
        }
    }
}

// A fixed threshold on |x| for every channel. N channels, or any count for ThresholdDetectorDynamic.
template <std::size_t N>
struct ThresholdDetector {
    static constexpr std::size_t fixed_channels = N;  // kDynamicChannels: chosen at run time

    float threshold;
    std::uint32_t refractory;
    ChannelValues<std::uint32_t, N> refractory_counters;  // 0: armed

    ThresholdDetector(float threshold_, std::uint32_t refractory_, std::size_t channels = N)
        : threshold(threshold_), refractory(refractory_), refractory_counters(channels) {}

    std::size_t channels() const { return refractory_counters.size(); }

    // Calls on_event(channel, amplitude) for each channel the sample fires.
    template <class OnEvent>
    void process_sample(const float* x, OnEvent&& on_event) {
        const float t = threshold;
        refractory_step(refractory_counters.data(), x, channels(), refractory, [t](std::size_t) { return t; },
                        on_event);
    }

    void reset() { refractory_counters.zero(); }
};

using ThresholdDetectorDynamic = ThresholdDetector<kDynamicChannels>;

// Thresholds of multiplier × the running standard deviation of each channel, learnt from that
// channel's own finite values. A channel is tested once it has learnt `min_samples` values (its
// calibration period); the thresholds can be frozen at their current values.
template <std::size_t N>
struct AdaptiveThresholdDetector {
    static constexpr std::size_t fixed_channels = N;

    std::uint32_t refractory_counters[N] = {};
    FiniteOnlineStats<N> stats;
    ChannelCalibration calibration;
    float multiplier;
    std::uint32_t refractory;
    std::optional<std::array<float, N>> frozen_thresholds;

    AdaptiveThresholdDetector(float multiplier_, std::uint32_t refractory_, std::uint64_t min_samples_)
        : calibration(min_samples_), multiplier(multiplier_), refractory(refractory_) {}

    // The frozen thresholds, or multiplier × each channel's deviation rounded to float32.
    std::array<float, N> thresholds() const {
        if (frozen_thresholds) return *frozen_thresholds;
        std::array<float, N> t;
        for (std::size_t c = 0; c < N; ++c) t[c] = static_cast<float>(stats.std(c)) * multiplier;
        return t;
    }

    // The sample enters the statistics first (unless frozen), so it contributes to its own
    // threshold; a NaN or an infinity is left out of its own channel's statistics only.
    template <class OnEvent>
    void process_sample(const float* x, OnEvent&& on_event) {
        if (!frozen_thresholds) {
            stats.update(x);
            calibration.note(stats);
        }
        if (is_calibrating()) return;
        std::array<float, N> t = thresholds();
        // A channel still calibrating gets a threshold nothing exceeds. Its counter is 0 (it has
        // not fired since construction or reset), so the refractory rule leaves it as it is.
        calibration.mask_calibrating(stats, t.data(), std::numeric_limits<float>::infinity());
        refractory_step(refractory_counters, x, N, refractory, [&t](std::size_t c) { return t[c]; }, on_event);
    }

    // Freezing a frozen detector keeps the thresholds it is frozen at.
    void freeze() { frozen_thresholds = thresholds(); }
    void unfreeze() { frozen_thresholds.reset(); }
    void reset() {
        for (std::uint32_t& k : refractory_counters) k = 0;
        stats.reset();
        frozen_thresholds.reset();
        calibration.reset();
    }

    // True while no channel has finished its calibration period: with finite streams, while
    // fewer than `min_samples` samples have been learnt.
    bool is_calibrating() const { return calibration.is_calibrating(stats); }
    bool is_frozen() const { return frozen_thresholds.has_value(); }
};

// Which sign changes count as crossings.
enum class CrossingDirection {
    Both,
    Rising,   // negative to positive only
    Falling,  // positive to negative only
};

// Marks the samples at which a channel changes sign: two consecutive samples, both outside the
// dead band, of opposite signs. N channels, or any count for ZeroCrossingDetectorDynamic.
template <std::size_t N>
struct ZeroCrossingDetector {
    static constexpr std::size_t fixed_channels = N;

    ChannelValues<float, N> previous;  // the last sample seen, dead band included
    float threshold;
    bool has_previous = false;
    CrossingDirection direction = CrossingDirection::Both;

    explicit ZeroCrossingDetector(float threshold_, std::size_t channels = N,
                                  CrossingDirection direction_ = CrossingDirection::Both)
        : previous(channels), threshold(threshold_), direction(direction_) {}

    std::size_t channels() const { return previous.size(); }

    // Calls on_flag(channel, crossed) for every channel in ascending order. The first sample after
    // construction or reset never completes a crossing.
    template <class OnFlag>
    void process_sample(const float* x, OnFlag&& on_flag) {
        const std::size_t n = channels();
        // A value has a sign only outside the dead band [-threshold, threshold]: + above zero, -
        // for everything else (NaN included; with a negative threshold there is no band and 0.0
        // is negative). Written as comparisons without branches, since the signs of a noisy
        // signal defeat prediction, and so the loop vectorises.
        const bool rising = has_previous && direction != CrossingDirection::Falling;
        const bool falling = has_previous && direction != CrossingDirection::Rising;
        const float t = threshold;
        for (std::size_t c = 0; c < n; ++c) {
            const float p = previous[c];
            const float q = x[c];
            const bool both_signed = !(std::fabs(p) <= t) & !(std::fabs(q) <= t);
            const bool up = both_signed & !(p > 0.0f) & (q > 0.0f);
            const bool down = both_signed & (p > 0.0f) & !(q > 0.0f);
            on_flag(c, (rising & up) | (falling & down));
        }
        std::copy_n(x, n, previous.data());
        has_previous = true;
    }

    void reset() {
        previous.zero();
        has_previous = false;
    }
};

using ZeroCrossingDetectorDynamic = ZeroCrossingDetector<kDynamicChannels>;

}  // namespace vantelis
