// Streaming quantile estimation with the P-squared algorithm: five markers per channel track the
// minimum, the p/2, p and (1+p)/2 quantiles and the maximum, in constant memory.
//
// The state is laid out marker by marker (heights[m][c] is marker m of channel c), so that one step
// of the update runs across all channels at once, without a branch that depends on the data: the
// cell of the sample, the extremes, the positions and the desired positions. Only the marker
// adjustments, which need divisions and happen for a fraction of the samples, go channel by
// channel, over a list of the channels that need one. Every channel's arithmetic is the plain
// per-channel recurrence, in the same order.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "failure.hpp"
#include "lanes.hpp"

namespace vantelis {

template <std::size_t C>
struct StreamingPercentile {
    double p;
    double increments[5];
    double heights[5][C] = {};
    std::uint64_t positions[5][C] = {};
    double desired[5][C] = {};
    double init_buffer[5][C] = {};  // sample j of channel c at [j][c]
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
            for (std::size_t c = 0; c < C; ++c) init_buffer[init_count][c] = sample[c];
            init_count += 1;
            if (init_count == 5) start_tracking();
            return;
        }
        track(sample);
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
        for (std::size_t c = 0; c < C; ++c) out[c] = heights[m][c];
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

    void start_tracking() {
        for (std::size_t c = 0; c < C; ++c) {
            double v[5];
            for (std::size_t i = 0; i < 5; ++i) v[i] = init_buffer[i][c];
            sort_five(v);
            for (std::size_t i = 0; i < 5; ++i) {
                heights[i][c] = v[i];
                positions[i][c] = i;
            }
            desired[0][c] = 0.0;
            desired[1][c] = 2.0 * p;
            desired[2][c] = 4.0 * p;
            desired[3][c] = 2.0 * p + 2.0;
            desired[4][c] = 4.0;
        }
    }

    void track(const double* sample) {
#if VANTELIS_VECTOR_LANES
        // The lanes compare positions as doubles, exact below 2^52 (every position is below count).
        if constexpr (C % 2 == 0) {
            if (count <= kExactPositions) {
                track_pairs(sample);
                return;
            }
        }
#endif
        track_channels(sample);
    }

    // The cell k of x: 0 if x < q1, else 1 if x < q2, else 2 if x < q3, else 3 (strict
    // comparisons: a value equal to a marker falls into the higher cell, NaN into cell 3).
    // Positions k + 1 ... 4 move up: marker 1 when k = 0, marker 2 when k <= 1, and so on.
    // The desired positions all move by their increments.
    void track_channels(const double* sample) {
        for (std::size_t c = 0; c < C; ++c) {
            const double x = sample[c];
            const bool below1 = x < heights[1][c];
            const bool below2 = below1 | (x < heights[2][c]);
            const bool below3 = below2 | (x < heights[3][c]);
            positions[1][c] += below1;
            positions[2][c] += below2;
            positions[3][c] += below3;
            positions[4][c] += 1;
            heights[0][c] = x < heights[0][c] ? x : heights[0][c];
            heights[4][c] = x > heights[4][c] ? x : heights[4][c];
        }
        move_desired();
        // Markers 1, 2, 3 in this order, each seeing the adjustments already made to the one
        // before it. A marker moves only when its desired position is a whole step away and there
        // is room toward the neighbour on that side.
        for (std::size_t i = 1; i <= 3; ++i) {
            const std::uint64_t* below = positions[i - 1];
            const std::uint64_t* here = positions[i];
            const std::uint64_t* above = positions[i + 1];
            const double* nd = desired[i];
            std::uint32_t moving[C];
            std::size_t count_moving = 0;
            for (std::size_t c = 0; c < C; ++c) {
                const double d = nd[c] - static_cast<double>(here[c]);
                const bool up = (d >= 1.0) & (above[c] > here[c] + 1);
                const bool down = (d <= -1.0) & (below[c] + 1 < here[c]);
                moving[count_moving] = static_cast<std::uint32_t>(c);
                count_moving += up | down;
            }
            for (std::size_t j = 0; j < count_moving; ++j) adjust(i, moving[j]);
        }
    }

    void move_desired() {
        for (std::size_t i = 0; i < 5; ++i) {
            const double step = increments[i];
            double* nd = desired[i];
            for (std::size_t c = 0; c < C; ++c) nd[c] += step;
        }
    }

#if VANTELIS_VECTOR_LANES
    static constexpr std::uint64_t kExactPositions = std::uint64_t{1} << 52;

    typedef std::int64_t Mask2 __attribute__((vector_size(16)));
    typedef std::uint64_t Count2 __attribute__((vector_size(16)));
    using Double2 = lanes::Double2;

    static Double2 load2(const double* p) { return lanes::load(p); }
    static Count2 load2(const std::uint64_t* p) {
        Count2 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store2(std::uint64_t* p, Count2 v) { std::memcpy(p, &v, sizeof v); }

    // A position below 2^52 as a double, exactly: its bits under the exponent of 2^52, minus 2^52.
    static Double2 exact_double(Count2 n) {
        const Count2 two52_bits = {0x4330000000000000u, 0x4330000000000000u};
        return reinterpret_cast<Double2>(n | two52_bits) - Double2{0x1p52, 0x1p52};
    }

    // track_channels, two channels per step: the same comparisons and selections lane by lane,
    // the positions compared as exact doubles.
    void track_pairs(const double* sample) {
        for (std::size_t c = 0; c < C; c += 2) {
            const Double2 x = load2(sample + c);
            const Mask2 below1 = x < load2(heights[1] + c);
            const Mask2 below2 = below1 | (x < load2(heights[2] + c));
            const Mask2 below3 = below2 | (x < load2(heights[3] + c));
            // A true lane is all ones, minus one: subtracting it counts one up.
            store2(positions[1] + c, load2(positions[1] + c) - reinterpret_cast<Count2>(below1));
            store2(positions[2] + c, load2(positions[2] + c) - reinterpret_cast<Count2>(below2));
            store2(positions[3] + c, load2(positions[3] + c) - reinterpret_cast<Count2>(below3));
            store2(positions[4] + c, load2(positions[4] + c) + 1);
            const Double2 q0 = load2(heights[0] + c);
            const Double2 q4 = load2(heights[4] + c);
            lanes::store(heights[0] + c, x < q0 ? x : q0);
            lanes::store(heights[4] + c, x > q4 ? x : q4);
        }
        move_desired();
        for (std::size_t i = 1; i <= 3; ++i) {
            std::uint32_t moving[C];
            std::size_t count_moving = 0;
            for (std::size_t c = 0; c < C; c += 2) {
                const Double2 below = exact_double(load2(positions[i - 1] + c));
                const Double2 here = exact_double(load2(positions[i] + c));
                const Double2 above = exact_double(load2(positions[i + 1] + c));
                const Double2 d = load2(desired[i] + c) - here;
                const Mask2 up = (d >= 1.0) & (above > here + 1.0);
                const Mask2 down = (d <= -1.0) & (below + 1.0 < here);
                const Mask2 move = up | down;
                moving[count_moving] = static_cast<std::uint32_t>(c);
                count_moving += static_cast<std::size_t>(move[0] & 1);
                moving[count_moving] = static_cast<std::uint32_t>(c + 1);
                count_moving += static_cast<std::size_t>(move[1] & 1);
            }
            for (std::size_t j = 0; j < count_moving; ++j) adjust(i, moving[j]);
        }
    }
#endif

    // Moves marker i of channel c one position toward its desired place: the parabolic
    // prediction when it stays between the neighbours, else the linear step toward the neighbour
    // on that side.
    void adjust(std::size_t i, std::size_t c) {
        std::uint64_t& n_i = positions[i][c];
        double& q_i = heights[i][c];
        const double q_prev = heights[i - 1][c];
        const double q_next = heights[i + 1][c];
        const double d = desired[i][c] - static_cast<double>(n_i);
        const double s = d >= 0.0 ? 1.0 : -1.0;
        const double n_prev = static_cast<double>(positions[i - 1][c]);
        const double n_here = static_cast<double>(n_i);
        const double n_next = static_cast<double>(positions[i + 1][c]);
        const double a = ((n_next - n_here) - s) * (q_i - q_prev) / (n_here - n_prev);
        const double b = ((n_here - n_prev) + s) * (q_next - q_i) / (n_next - n_here);
        const double predicted = q_i + (s / (n_next - n_prev)) * (a + b);
        if (q_prev < predicted && predicted < q_next) {
            q_i = predicted;
        } else if (s > 0.0) {
            q_i = q_i + ((q_next - q_i) * s) / (n_next - n_here);
        } else {
            q_i = q_i + ((q_prev - q_i) * s) / (n_prev - n_here);
        }
        // n_i + s without a branch on the direction, which the data decide: one up, or one
        // down as the wrapping sum with all ones.
        n_i += 2 * static_cast<std::uint64_t>(s > 0.0) - 1;
    }
};

}  // namespace vantelis
