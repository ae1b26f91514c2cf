// Online deconvolution of calcium fluorescence by the active-set method (OASIS) for the
// first-order model calcium(t) = gamma * calcium(t-1) + spike(t), spike >= 0.
//
// Each channel keeps a stack of pools, a pool being a run of consecutive samples that share one
// calcium level at its start and decay by gamma per sample after it. Every sample opens a pool; a
// backward pass merges each pool that does not rise far enough above the level the pool before
// it has decayed to at its end. A merged pool takes the least-squares level of both runs. The
// stack is bounded: when it is full the two oldest pools are merged first. The calcium reported
// is the newest pool's level decayed to the current sample, so a pure exponential decay yields no
// spikes.
//
// Inputs, parameters and results are single precision; the pools are kept in double precision,
// so the weighted sums of a merge cannot overflow for any finite float input and a noiseless
// trace is fitted to far better than float resolution.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "failure.hpp"

namespace vantelis {

// A run of consecutive samples that share one calcium level.
struct OasisPool {
    double value;          // level at the pool's first sample
    double tail;           // gamma^(length - 1): the level at its last sample per unit of value
    double weight;         // sum of gamma^(2k) over the pool's samples k = 0, 1, ...; 1 when opened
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
    std::uint64_t pool_count(std::size_t channel) const { return stacks_[channel].count; }
    // Pool i of a channel, counted from the oldest.
    const OasisPool& pool(std::size_t channel, std::size_t i) const { return stacks_[channel].at(i); }

    // The new penalty applies from the next update; the pools stay as they are, but every pair
    // has to be tested again under the new margin.
    void set_lambda(float lambda) {
        if (!oasis_lambda_valid(lambda)) fail("lambda must be positive");
        lambda_ = lambda;
        threshold_ = lambda * (1.0f - gamma_);
        for (Stack& s : stacks_)
            for (std::uint64_t& word : s.untested) word = ~std::uint64_t{0};
    }

    void reset() {
        for (Stack& s : stacks_) s = Stack{};
        sample_count_ = 0;
    }

    // One sample of every channel: C fluorescence and baseline values in, C calcium and spike
    // estimates out.
    void update(const float* fluorescence, const float* baseline, float* calcium, float* spike) {
        sample_count_ += 1;
        const double gamma = gamma_;
        const double threshold = threshold_;
        for (std::size_t c = 0; c < C; ++c) {
            Stack& s = stacks_[c];
            const float d = fluorescence[c] - baseline[c];
            if (s.count == kCapacity) merge(s, 1, gamma);
            // A negative, NaN or infinite difference opens a pool of level 0: one bad sample lowers
            // the newest level instead of holding the channel at NaN or inf for ever.
            const std::size_t top = s.count;
            s.at(top) = OasisPool{d > 0.0f && d <= std::numeric_limits<float>::max() ? d : 0.0f, 1.0, 1.0, 1};
            s.count += 1;
            s.unmark(top);
            // One backward pass over every adjacent pair, newest first; after a merge the merged
            // pool is compared with the one before it. A pair that passed the test and whose two
            // pools have not changed since would pass again, so the pass tests the new pair, the
            // pair below each merge and the marked pairs only: the outcome is that of testing them
            // all, at the cost of the few that changed.
            for (std::size_t k = top; k >= 1;) {
                const OasisPool& older = s.at(k - 1);
                // gamma^(older length) * older value: the older pool's level decayed to pool k.
                if (s.at(k).value < gamma * older.tail * older.value + threshold) {
                    merge(s, k, gamma);
                    k -= 1;
                    s.unmark(k);
                } else {
                    k = s.highest_marked(k - 1);
                    s.unmark(k);
                }
            }

            // The level is the least-squares fit at this sample, never above the largest
            // difference the newest pool holds, so it stays a finite float.
            const OasisPool& newest = s.at(s.count - 1);
            const float level = static_cast<float>(newest.value * newest.tail);
            const float rise = level - gamma_ * s.prev_calcium;
            calcium[c] = level;
            spike[c] = rise > 0.0f ? rise : 0.0f;
            s.prev_calcium = level;
        }
    }

private:
    static_assert((kCapacity & (kCapacity - 1)) == 0 && kCapacity % 64 == 0);

    // A channel's stack is a ring, so that the forced merge of the two oldest pools of a full stack
    // moves one pool instead of 254. Its bookkeeping comes first, in one cache line: an update
    // mostly touches that line and the one of the newest pools.
    struct alignas(64) Stack {
        // Bit k set: the pair of pools k - 1 and k may fail the merge test: it has not passed it
        // since either of its pools last changed. Every clear bit below `count` is a pair that
        // passes. Bits at `count` and above are stale and never read; a push clears its own.
        std::uint64_t untested[kCapacity / 64] = {};
        std::size_t count = 0;
        std::size_t oldest = 0;  // slot of pool 0
        float prev_calcium = 0.0f;
        OasisPool slots[kCapacity] = {};

        OasisPool& at(std::size_t i) { return slots[(oldest + i) & (kCapacity - 1)]; }
        const OasisPool& at(std::size_t i) const { return slots[(oldest + i) & (kCapacity - 1)]; }

        void mark(std::size_t k) { untested[k >> 6] |= std::uint64_t{1} << (k & 63); }
        void unmark(std::size_t k) { untested[k >> 6] &= ~(std::uint64_t{1} << (k & 63)); }

        // The highest marked pair at or below k, or 0 when there is none (pair 0 does not exist,
        // and its bit is never read as a pair).
        std::size_t highest_marked(std::size_t k) const {
            std::size_t w = k >> 6;
            std::uint64_t bits = untested[w] & (~std::uint64_t{0} >> (63 - (k & 63)));
            while (bits == 0) {
                if (w == 0) return 0;
                bits = untested[--w];
            }
            return w * 64 + static_cast<std::size_t>(std::bit_width(bits)) - 1;
        }

        // Pair k is gone: the marks of the pairs above it move down one place with their pools.
        // Called with the count already lowered, so the mark of the last pair in use comes from
        // place `count`; marks further up are stale and stay.
        void drop_mark(std::size_t k) {
            std::size_t w = k >> 6;
            const std::size_t last = count >> 6;
            const std::uint64_t below = (std::uint64_t{1} << (k & 63)) - 1;
            untested[w] = (untested[w] & below) | ((untested[w] >> 1) & ~below);
            for (; w < last; ++w) {
                untested[w] |= untested[w + 1] << 63;
                untested[w + 1] >>= 1;
            }
        }
    };

    // Merges pool k into pool k - 1. The merged level is the least-squares level of both runs:
    // pool k's samples count with the decay h of pool k - 1 over its whole length. The pools on
    // the shorter side of the pair move one slot to close the gap.
    static void merge(Stack& s, std::size_t k, double gamma) {
        const OasisPool& a = s.at(k - 1);
        const OasisPool& b = s.at(k);
        const double h = gamma * a.tail;
        const double carried = h * h * b.weight;
        const OasisPool merged{(a.value * a.weight + h * b.value * b.weight) / (a.weight + carried), h * b.tail,
                               a.weight + carried, a.length + b.length};
        if (k - 1 < s.count - 1 - k) {
            for (std::size_t i = k - 1; i >= 1; --i) s.at(i) = s.at(i - 1);
            s.at(k) = merged;
            s.oldest = (s.oldest + 1) & (kCapacity - 1);
        } else {
            s.at(k - 1) = merged;
            for (std::size_t i = k + 1; i < s.count; ++i) s.at(i - 1) = s.at(i);
        }
        s.count -= 1;
        // The pair below the merged pool is new and tested next; the one above it, when there
        // is a pool above, is new too and waits for the next pass.
        if (k < s.count) {
            s.drop_mark(k);
            s.mark(k);
        }
    }

    Stack stacks_[C] = {};
    std::uint64_t sample_count_ = 0;
    float gamma_;
    float lambda_;
    float threshold_ = 0.0f;
};

}  // namespace vantelis
