// Sliding-window mean power and RMS of C channels over the last W float32 samples.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "placement.hpp"

namespace vantelis {

// The running sum of squares is kept in float64: the square of a float32 is exact there, and a
// window of them cannot overflow. Subtracting the square that leaves still rounds, and one large
// square leaves an absolute error the size of its own rounding behind it; so each channel carries
// a bound on the rounding accumulated since its sum was last built from the window, and the sum
// is built again from the window's values as soon as that bound could reach 2^-32 of the sum.
// This happens in the step that removes a dominating square, and otherwise about once in a million
// samples; the power is then the window's mean square within float32 rounding, whatever came
// before.
template <std::size_t C, std::size_t W>
struct WindowedRms {
    static_assert(C > 0 && W > 0 && (W & (W - 1)) == 0, "the window length is a power of two");
    static constexpr std::size_t kChannels = C;

    // Rows not yet written hold 0, so while the window fills the leaving square is 0.
    float buffer[W][C] = {};   // ring buffer; row k holds the sample last written to slot k
    double sum_sq[C] = {};     // running sum of the squares of each channel's window values
    // Per channel, the partial sums of the last rebuild and every running sum since: each step's
    // two roundings are at most 2^-53 of the sums before and after it, so twice this times 2^-53
    // bounds how far sum_sq may be from the exact sum.
    double rounded_mass[C] = {};
    // Per channel, the step from which the window holds no value that is NaN or infinite, as far as
    // the last rebuild saw. Until then a sum that is NaN is left so: a rebuild would find it again.
    std::uint64_t finite_from[C] = {};
    // Samples processed since construction or the last reset: the ring's next slot and the
    // window's fill follow from it.
    std::uint64_t steps = 0;

    // Rebuild once the rounding bound exceeds 2^-32 of the sum: 2 · rounded_mass · 2^-53 > sum · 2^-32.
    static constexpr double kRebuildRatio = 1048576.0;  // 2^20

    // Constant work per channel whatever W, plus a rebuild of W squares when the bound asks for it:
    // a dominating square must first enter and leaves only once, so rebuilds are amortised.
    // The values are widened in a loop of their own: mixed with the float64 sums, the baseline
    // build would not vectorise the loop (nor with an integer flag). Out of line at some channel
    // counts, so it lies with the hot path.
    VANTELIS_HOT_PATH void process(const float* x) {
        float in[C];  // a local copy: the loops below then cannot be writing to the caller's sample
        for (std::size_t c = 0; c < C; ++c) in[c] = x[c];
        float (&row)[C] = buffer[next_slot()];
        double arriving[C];
        double leaving[C];
        for (std::size_t c = 0; c < C; ++c) {
            arriving[c] = in[c];
            leaving[c] = row[c];
            row[c] = in[c];
        }
        double unsure = 0.0;
        for (std::size_t c = 0; c < C; ++c) unsure = advance(c, arriving[c], leaving[c]) ? 1.0 : unsure;
        end_step(unsure != 0.0);
    }

    // The same step in one pass, for the AVX2 build, which vectorises it there and gains on the
    // widening loop; the same operations on each channel, so the same bits.
    void process_in_one_pass(const float* x) {
        float in[C];
        for (std::size_t c = 0; c < C; ++c) in[c] = x[c];
        float (&row)[C] = buffer[next_slot()];
        std::uint64_t unsure = 0;
        for (std::size_t c = 0; c < C; ++c) unsure |= static_cast<std::uint64_t>(advance(c, in[c], row[c]));
        for (std::size_t c = 0; c < C; ++c) row[c] = in[c];
        end_step(unsure != 0);
    }

    // Samples in the window, at most W.
    std::uint64_t count() const { return steps < W ? steps : W; }
    bool ready() const { return steps >= W; }

    // The sum over W (exact: W is a power of two) rounded once to float32. A sum that has only
    // ever been rebuilt or bounded is never below zero, so nothing is clamped.
    void power(float* out) const {
        for (std::size_t c = 0; c < C; ++c) out[c] = static_cast<float>(sum_sq[c] / static_cast<double>(W));
    }

    // The square root taken in float64 before rounding: equal to that of the float32 power where
    // the mean is a float32, and finite where the RMS is although the power overflows float32.
    void rms(float* out) const {
        for (std::size_t c = 0; c < C; ++c)
            out[c] = static_cast<float>(std::sqrt(sum_sq[c] / static_cast<double>(W)));
    }

    // In place: a fresh value would be a temporary as large as the buffer.
    void reset() {
        for (auto& r : buffer)
            for (float& v : r) v = 0.0f;
        for (std::size_t c = 0; c < C; ++c) {
            sum_sq[c] = 0.0;
            rounded_mass[c] = 0.0;
            finite_from[c] = 0;
        }
        steps = 0;
    }

private:
    // The slot the next sample goes to; the oldest once the window is full.
    std::size_t next_slot() const { return static_cast<std::size_t>(steps & (W - 1)); }

    // Channel c's running sum with the arriving square added and the leaving one taken away (0
    // while the window fills), each product and sum rounded separately; whether it needs a rebuild.
    bool advance(std::size_t c, double arriving, double leaving) {
        const double before = sum_sq[c];
        const double sum = arriving * arriving + (before - leaving * leaving);
        sum_sq[c] = sum;
        rounded_mass[c] = rounded_mass[c] + sum;
        return needs_rebuild(c);
    }

    // Every step ends here (out of line at some sizes, like process); the rebuilds it rarely calls
    // are left with the ordinary code.
    VANTELIS_HOT_PATH void end_step(bool unsure) {
        ++steps;
        if (!unsure) return;
        std::size_t due = 0;
        for (std::size_t c = 0; c < C; ++c) due += rebuild_due(c);
        // Row by row costs about C / 8 channels' rebuilds (two to four lanes, no strided reads).
        if (due * 8 >= C && due > 1)
            rebuild_rows();
        else if (due > 0)
            for (std::size_t c = 0; c < C; ++c)
                if (rebuild_due(c)) rebuild_sum(c);
    }

    // The bound exceeds its limit, the sum has gone below zero, or it is NaN (an infinity that has
    // left, or a NaN that came). An infinite sum with its infinite bound passes: it is right while
    // the infinity is in the window.
    bool needs_rebuild(std::size_t c) const { return !(rounded_mass[c] <= kRebuildRatio * sum_sq[c]); }

    bool rebuild_due(std::size_t c) const { return needs_rebuild(c) && steps >= finite_from[c]; }

    // Channel c's sum of squares built again from the window, oldest value first (the unwritten
    // rows of a filling window are zeros and come first), with its partial sums as its bound.
    void rebuild_sum(std::size_t c) {
        double sum = 0.0;
        double mass = 0.0;
        std::uint64_t leaves_in = 0;  // steps until the newest value that is not finite has left
        for (std::uint64_t k = 0; k < W; ++k) {
            const float v = buffer[(next_slot() + k) & (W - 1)][c];
            if (!(std::fabs(v) <= std::numeric_limits<float>::max())) leaves_in = k + 1;
            sum = sum + static_cast<double>(v) * v;
            mass = mass + sum;
        }
        sum_sq[c] = sum;
        rounded_mass[c] = mass;
        finite_from[c] = steps + leaves_in;
    }

    // The same rebuild for every channel due, the window read row by row so that the channels'
    // sums run side by side in vector lanes: an artifact on many channels at once costs a few
    // times less than channel by channel. Each channel's sums are those of rebuild_sum, in the
    // same order, so a channel's bits never depend on which others were rebuilt with it.
    void rebuild_rows() {
        double sum[C] = {};
        double mass[C] = {};
        double leaves_in[C] = {};
        double value[C];
        for (std::uint64_t k = 0; k < W; ++k) {
            const float (&r)[C] = buffer[(next_slot() + k) & (W - 1)];
            for (std::size_t c = 0; c < C; ++c) value[c] = r[c];
            const double after = static_cast<double>(k + 1);
            for (std::size_t c = 0; c < C; ++c) {
                sum[c] = sum[c] + value[c] * value[c];
                mass[c] = mass[c] + sum[c];
                leaves_in[c] = std::fabs(value[c]) <= std::numeric_limits<double>::max() ? leaves_in[c] : after;
            }
        }
        for (std::size_t c = 0; c < C; ++c)
            if (rebuild_due(c)) {
                sum_sq[c] = sum[c];
                rounded_mass[c] = mass[c];
                finite_from[c] = steps + static_cast<std::uint64_t>(leaves_in[c]);
            }
    }
};

}  // namespace vantelis
