// Artifact flags of multi-channel float32 streams, one flag per channel and sample: fixed
// amplitude and gradient limits, or z-scores against running statistics that can be frozen.
// A NaN or infinite sample value is a corrupt sample, so both detectors flag it (the z-score one
// once the value's channel has finished calibrating).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "calibration.hpp"
#include "channel_values.hpp"

namespace vantelis {

// |x| above an amplitude limit, or |x - previous| above a gradient limit, all in float32.
// N channels, or any count for ArtifactDetectorDynamic.
template <std::size_t N>
struct ArtifactDetector {
    static constexpr std::size_t fixed_channels = N;

    float amplitude_threshold;
    float gradient_threshold;
    ChannelValues<float, N> previous;  // the sample of the last detection call
    bool has_previous = false;

    ArtifactDetector(float amplitude, float gradient, std::size_t channels = N)
        : amplitude_threshold(amplitude), gradient_threshold(gradient), previous(channels) {}

    std::size_t channels() const { return previous.size(); }

    // Calls on_flag(channel, flagged) for every channel in ascending order, then keeps the sample
    // as the previous one. The comparisons are strict, so a NaN limit disables its test and an
    // infinite one is never exceeded.
    template <class OnFlag>
    void detect(const float* x, OnFlag&& on_flag) {
        const std::size_t n = channels();
        for (std::size_t c = 0; c < n; ++c) {
            const float v = x[c];
            const bool amplitude = std::fabs(v) > amplitude_threshold;
            const bool gradient = has_previous && std::fabs(v - previous[c]) > gradient_threshold;
            on_flag(c, amplitude || gradient || !std::isfinite(v));
            previous[c] = v;
        }
        has_previous = true;
    }

    void reset() {
        previous.zero();
        has_previous = false;
    }
};

using ArtifactDetectorDynamic = ArtifactDetector<kDynamicChannels>;

// |z| = |x - mean| / deviation above a threshold, against per-channel statistics learnt online
// in float64 (Welford) from each channel's own finite values. A channel is judged once it has
// learnt `min_samples` values; the statistics can be frozen so later samples are judged against a
// fixed reference.
template <std::size_t N>
struct ZscoreArtifact {
    struct Reference {
        std::array<double, N> mean;
        std::array<double, N> std;
    };

    std::optional<Reference> frozen;  // present exactly while frozen
    FiniteOnlineStats<N> stats;
    ChannelCalibration calibration;
    float threshold;

    ZscoreArtifact(float threshold_, std::uint64_t min_samples_) : calibration(min_samples_), threshold(threshold_) {}

    // True while no channel has finished its calibration period.
    bool is_calibrating() const { return calibration.is_calibrating(stats); }
    bool is_frozen() const { return frozen.has_value(); }
    // The most values any channel has learnt: the samples learnt, when all were finite.
    std::uint64_t sample_count() const { return stats.most(); }

    double reference_mean(std::size_t c) const { return frozen ? frozen->mean[c] : stats.mean[c]; }
    // The live deviation is computed afresh at each call rather than cached.
    double reference_std(std::size_t c) const { return frozen ? frozen->std[c] : stats.std(c); }

    // Ignored while frozen. A NaN or an infinity is left out of its own channel's statistics only.
    void update(const float* x) {
        if (frozen) return;
        stats.update(x);
        calibration.note(stats);
    }

    // flags[c] for every channel: false while the channel calibrates; else a non-finite value, or
    // |z| > threshold with a positive deviation (strict, so a NaN z-score is not flagged).
    void detect(const float* x, bool* flags) const {
        if (is_calibrating()) {
            for (std::size_t c = 0; c < N; ++c) flags[c] = false;
            return;
        }
        const double limit = threshold;
        for (std::size_t c = 0; c < N; ++c) {
            const double v = x[c];
            const double s = reference_std(c);
            flags[c] = !std::isfinite(v) || (s > 0.0 && std::fabs((v - reference_mean(c)) / s) > limit);
        }
        calibration.mask_calibrating(stats, flags, false);
    }

    // Signed z-scores (0.0 where the deviation is not positive, NaN on a channel still
    // calibrating); false, and nothing written, while every channel calibrates.
    bool zscore(const float* x, double* out) const {
        if (is_calibrating()) return false;
        for (std::size_t c = 0; c < N; ++c) {
            const double s = reference_std(c);
            out[c] = s > 0.0 ? (static_cast<double>(x[c]) - reference_mean(c)) / s : 0.0;
        }
        calibration.mask_calibrating(stats, out, std::numeric_limits<double>::quiet_NaN());
        return true;
    }

    // The live means and deviations as they stand; freezing again takes the same snapshot,
    // since the live statistics do not move while frozen.
    void freeze() {
        Reference r;
        for (std::size_t c = 0; c < N; ++c) {
            r.mean[c] = stats.mean[c];
            r.std[c] = stats.std(c);
        }
        frozen = r;
    }

    void unfreeze() { frozen.reset(); }

    void reset() {
        stats.reset();
        frozen.reset();
        calibration.reset();
    }
};

}  // namespace vantelis
