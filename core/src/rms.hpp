// Sliding-window mean power and RMS of C channels over the last W samples, in float32.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vantelis {

template <std::size_t C, std::size_t W>
struct WindowedRms {
    static_assert(C > 0 && W > 0 && (W & (W - 1)) == 0, "the window length is a power of two");

    float buffer[W][C] = {};  // ring buffer; row k holds the sample last written to slot k
    float sum_sq[C] = {};     // running sum of the squares of each channel's window values
    // Per channel, the window values whose square is not finite. While there are none, a
    // running sum that is not finite is a leftover of one that has left, and is rebuilt.
    std::uint32_t non_finite_squares[C] = {};
    std::uint64_t index = 0;  // the slot the next sample goes to; the oldest once the window is full
    std::uint64_t count = 0;  // samples in the window, at most W

    // Constant work per channel whatever W: the square of the leaving value is subtracted, that
    // of the arriving value added, each product and sum rounded separately. The first W samples
    // only accumulate.
    void process(const float* x) {
        float in[C];  // a local copy: the loops below then cannot be writing to the caller's sample
        for (std::size_t c = 0; c < C; ++c) in[c] = x[c];
        float (&row)[C] = buffer[index];
        if (count == W) {
            for (std::size_t c = 0; c < C; ++c) {
                const float old_sq = row[c] * row[c];
                const float sq = in[c] * in[c];
                sum_sq[c] = sq + (sum_sq[c] - old_sq);
                non_finite_squares[c] = non_finite_squares[c] + not_finite(sq) - not_finite(old_sq);
            }
        } else {
            for (std::size_t c = 0; c < C; ++c) {
                const float sq = in[c] * in[c];
                sum_sq[c] = sq + sum_sq[c];
                non_finite_squares[c] += not_finite(sq);
            }
            ++count;
        }
        for (std::size_t c = 0; c < C; ++c) row[c] = in[c];
        index = (index + 1) & (W - 1);
        std::uint32_t spoiled = 0;
        for (std::size_t c = 0; c < C; ++c) spoiled |= not_finite(sum_sq[c]) & (non_finite_squares[c] == 0);
        if (spoiled != 0)
            for (std::size_t c = 0; c < C; ++c)
                if (not_finite(sum_sq[c]) && non_finite_squares[c] == 0) sum_sq[c] = window_sum_sq(c);
    }

    bool ready() const { return count == W; }

    // Running sums over W (exact: W is a power of two), clamped at zero: rounding can leave a
    // sum slightly below zero once large values have passed through the window.
    void power(float* out) const {
        for (std::size_t c = 0; c < C; ++c) {
            const float p = sum_sq[c] / static_cast<float>(W);
            out[c] = p < 0.0f ? 0.0f : p;
        }
    }

    void rms(float* out) const {
        power(out);
        for (std::size_t c = 0; c < C; ++c) out[c] = std::sqrt(out[c]);
    }

    // In place: a fresh value would be a temporary as large as the buffer.
    void reset() {
        for (auto& row : buffer)
            for (float& v : row) v = 0.0f;
        for (std::size_t c = 0; c < C; ++c) {
            sum_sq[c] = 0.0f;
            non_finite_squares[c] = 0;
        }
        index = 0;
        count = 0;
    }

private:
    // NaN or an infinity, as a comparison that vectorises.
    static std::uint32_t not_finite(float v) { return !(std::fabs(v) <= std::numeric_limits<float>::max()); }

    // The sum of squares of channel c's window values, oldest first, from 0.
    float window_sum_sq(std::size_t c) const {
        const std::uint64_t oldest = count == W ? index : 0;
        float sum = 0.0f;
        for (std::uint64_t k = 0; k < count; ++k) {
            const float v = buffer[(oldest + k) & (W - 1)][c];
            sum = sum + v * v;
        }
        return sum;
    }
};

}  // namespace vantelis
