// Sliding-window mean power and RMS of C channels over the last W samples, in float32.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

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
        const bool full = count == W;
        float* row = buffer[index];
        for (std::size_t c = 0; c < C; ++c) {
            float base = sum_sq[c];
            if (full) {
                const float old = row[c];
                const float old_sq = old * old;
                base = base - old_sq;
                non_finite_squares[c] -= !std::isfinite(old_sq);
            }
            const float sq = x[c] * x[c];
            sum_sq[c] = sq + base;
            non_finite_squares[c] += !std::isfinite(sq);
            row[c] = x[c];
        }
        index = (index + 1) & (W - 1);
        if (!full) ++count;
        for (std::size_t c = 0; c < C; ++c)
            if (!std::isfinite(sum_sq[c]) && non_finite_squares[c] == 0) sum_sq[c] = window_sum_sq(c);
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
