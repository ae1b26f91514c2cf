// Streaming quantile estimation with the P-squared algorithm: five markers per channel track the
// minimum, the p/2, p and (1+p)/2 quantiles and the maximum, in constant memory.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "failure.hpp"

namespace vantelis {

template <std::size_t C>
struct StreamingPercentile {
    double p;
    double increments[5];
    double heights[C][5] = {};
    std::uint64_t positions[C][5] = {};
    double desired[C][5] = {};
    double init_buffer[C][5] = {};
    std::uint64_t count = 0;
    std::uint64_t init_count = 0;

    explicit StreamingPercentile(double target) : p(target) {
        if (!(target > 0.0 && target < 1.0)) fail("Percentile p must be in (0.0, 1.0)");
        increments[0] = 0.0;
        increments[1] = p * 0.5;
        increments[2] = p;
        increments[3] = (p + 1.0) * 0.5;
        increments[4] = 1.0;
    }

    bool initialized() const { return init_count >= 5; }

    void update(const double (&sample)[C]) { update(&sample[0]); }

    void update(const double* sample) {
        count += 1;
        if (init_count < 5) {
            for (std::size_t c = 0; c < C; ++c) init_buffer[c][init_count] = sample[c];
            init_count += 1;
            if (init_count == 5) {
                for (std::size_t c = 0; c < C; ++c) {
                    for (std::size_t i = 0; i < 5; ++i) {
                        heights[c][i] = init_buffer[c][i];
                        positions[c][i] = i;
                    }
                    sort_five(heights[c]);
                    desired[c][0] = 0.0;
                    desired[c][1] = 2.0 * p;
                    desired[c][2] = 4.0 * p;
                    desired[c][3] = 2.0 * p + 2.0;
                    desired[c][4] = 4.0;
                }
            }
            return;
        }
        for (std::size_t c = 0; c < C; ++c) track(c, sample[c]);
    }

    std::optional<std::array<double, C>> percentile() const { return marker(2); }
    std::optional<std::array<double, C>> min() const { return marker(0); }
    std::optional<std::array<double, C>> max() const { return marker(4); }

    void reset() {
        const double target = p;
        *this = StreamingPercentile(target);
    }

private:
    std::optional<std::array<double, C>> marker(std::size_t m) const {
        if (!initialized()) return std::nullopt;
        std::array<double, C> out{};
        for (std::size_t c = 0; c < C; ++c) out[c] = heights[c][m];
        return out;
    }

    // Ascending insertion sort under a total order that puts NaN after every number (NaNs equal
    // among themselves), so the ordering is a strict weak order even when NaN is present and the
    // markers stay ascending for every non-NaN value.
    static bool before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

    static void sort_five(double (&v)[5]) {
        for (std::size_t i = 1; i < 5; ++i) {
            const double x = v[i];
            std::size_t j = i;
            for (; j > 0 && before(x, v[j - 1]); --j) v[j] = v[j - 1];
            v[j] = x;
        }
    }

    void track(std::size_t c, double x) {
        double* q = heights[c];
        std::uint64_t* n = positions[c];
        double* nd = desired[c];

        // Strict comparisons: a value equal to a marker falls into the higher cell, NaN into cell 3.
        std::size_t k;
        if (x < q[1]) k = 0;
        else if (x < q[2]) k = 1;
        else if (x < q[3]) k = 2;
        else k = 3;

        if (x < q[0]) q[0] = x;
        if (x > q[4]) q[4] = x;
        for (std::size_t i = k + 1; i < 5; ++i) n[i] += 1;
        for (std::size_t i = 0; i < 5; ++i) nd[i] += increments[i];

        for (std::size_t i = 1; i <= 3; ++i) {
            const double d = nd[i] - static_cast<double>(n[i]);
            if (!((d >= 1.0 && n[i + 1] > n[i] + 1) || (d <= -1.0 && n[i - 1] + 1 < n[i]))) continue;
            const double s = d >= 0.0 ? 1.0 : -1.0;
            const double n_prev = static_cast<double>(n[i - 1]);
            const double n_here = static_cast<double>(n[i]);
            const double n_next = static_cast<double>(n[i + 1]);
            const double a = ((n_next - n_here) - s) * (q[i] - q[i - 1]) / (n_here - n_prev);
            const double b = ((n_here - n_prev) + s) * (q[i + 1] - q[i]) / (n_next - n_here);
            const double predicted = q[i] + (s / (n_next - n_prev)) * (a + b);
            if (q[i - 1] < predicted && predicted < q[i + 1]) {
                q[i] = predicted;
            } else {
                // Linear step toward the neighbour on side s.
                const std::size_t j = s > 0.0 ? i + 1 : i - 1;
                q[i] = q[i] + ((q[j] - q[i]) * s) / (static_cast<double>(n[j]) - n_here);
            }
            if (s > 0.0) n[i] += 1;
            else n[i] -= 1;
        }
    }
};

}  // namespace vantelis
