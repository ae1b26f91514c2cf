// Surface Laplacian (Hjorth) filter: every channel minus the mean of its neighbour channels, in
// float32, one sample at a time. Neighbour values always come from the input sample.
//
// SurfaceLaplacian<C> holds at most two neighbours per channel with their weights (1/k for k
// neighbours) computed once, so a sample costs at most two products and two sums per channel.
// SurfaceLaplacianDynamic takes any number of neighbours per channel and divides their sum by
// the count; for two neighbours 0.5 a + 0.5 b and (a + b) / 2 agree unless an intermediate
// overflows or becomes subnormal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "checked_size.hpp"
#include "failure.hpp"
#include "interrupt.hpp"

namespace vantelis {

inline constexpr std::size_t kMaxNeighbors = 2;
inline constexpr std::uint16_t kNoNeighbor = 0xFFFF;

template <std::size_t C>
struct SurfaceLaplacian {
    static_assert(C > 0 && C < kNoNeighbor, "channel indices fit in 16 bits beside the empty mark");

    static constexpr std::size_t kChannels = C;
    using Table = std::uint16_t[C][kMaxNeighbors];

    std::uint16_t neighbors[C][kMaxNeighbors];
    std::uint8_t counts[C] = {};
    float weights[C][kMaxNeighbors] = {};

    // Slot 1 of a channel is used only when slot 0 is; an empty slot holds kNoNeighbor.
    explicit SurfaceLaplacian(const Table& table) {
        for (std::size_t i = 0; i < C; ++i) {
            std::uint8_t k = 0;
            for (std::size_t j = 0; j < kMaxNeighbors; ++j) {
                const std::uint16_t n = table[i][j];
                neighbors[i][j] = n;
                if (n == kNoNeighbor) continue;
                if (n >= C) fail("Neighbor index out of bounds");
                if (n == i) fail("Channel cannot be its own neighbor");
                ++k;
            }
            counts[i] = k;
            if (k > 0) {
                const float w = 1.0f / static_cast<float>(k);
                for (std::size_t j = 0; j < kMaxNeighbors; ++j)
                    if (neighbors[i][j] != kNoNeighbor) weights[i][j] = w;
            }
        }
    }

    // A strip of electrodes: channel i between i - 1 and i + 1; the two ends have one neighbour.
    static SurfaceLaplacian linear() {
        static_assert(C >= 2, "a strip has at least two electrodes");
        Table table;
        for (std::size_t i = 0; i < C; ++i) {
            table[i][0] = static_cast<std::uint16_t>(i == 0 ? 1 : i - 1);
            table[i][1] = (i == 0 || i == C - 1) ? kNoNeighbor : static_cast<std::uint16_t>(i + 1);
        }
        return SurfaceLaplacian(table);
    }

    // `in` and `out` are distinct buffers of C values.
    void process_sample(const float* in, float* out) const {
        for (std::size_t i = 0; i < C; ++i) {
            float s = 0.0f;
            for (std::size_t j = 0; j < counts[i]; ++j) s = s + weights[i][j] * in[neighbors[i][j]];
            out[i] = in[i] - s;
        }
    }
};

// Any channel count, any number of neighbours per channel (repeats count once per occurrence).
// The lists are stored one after another: channel i owns entries offsets[i] .. offsets[i + 1].
struct SurfaceLaplacianDynamic {
    std::size_t channels = 0;
    std::vector<std::size_t> offsets;
    std::vector<std::uint64_t> entries;

    SurfaceLaplacianDynamic(std::size_t channel_count, std::vector<std::size_t> list_offsets,
                            std::vector<std::uint64_t> list_entries)
        : channels(channel_count), offsets(std::move(list_offsets)), entries(std::move(list_entries)) {
        if (offsets.empty() || offsets.size() - 1 != channels || offsets.front() != 0 ||
            offsets.back() != entries.size())
            fail("Neighbor lists do not match the channel count");
        for (std::size_t i = 0; i < channels; ++i) {
            if (offsets[i] > offsets[i + 1]) fail("Neighbor lists do not match the channel count");
            for (std::size_t e = offsets[i]; e < offsets[i + 1]; ++e) {
                if (entries[e] >= channels) fail("Neighbor index out of bounds");
                if (entries[e] == i) fail("Channel cannot be its own neighbor");
            }
        }
    }

    // A strip of any length of at least two. The length is a number, not data already in memory,
    // so the sizes are checked (std::bad_alloc when they cannot be held) and the filling loop
    // listens for an interrupt.
    static SurfaceLaplacianDynamic linear(std::size_t channel_count, const Interrupt& interrupt) {
        if (channel_count < 2) fail("Linear Laplacian requires at least 2 channels");
        std::vector<std::size_t> offs;
        std::vector<std::uint64_t> list;
        const std::size_t entry_count = checked_count_mul(channel_count - 1, 2);
        offs.reserve(checked_count_add(channel_count, 1));
        list.reserve(entry_count);
        InterruptCounter ticks(interrupt);
        offs.push_back(0);
        for (std::size_t i = 0; i < channel_count; ++i) {
            if (i > 0) list.push_back(i - 1);
            if (i + 1 < channel_count) list.push_back(i + 1);
            offs.push_back(list.size());
            ticks.tick();
        }
        return SurfaceLaplacianDynamic(channel_count, std::move(offs), std::move(list));
    }

    // `x(j)` gives value j of the input sample; `out` receives `channels` values.
    template <class Sample>
    void process_sample(const Sample& x, float* out) const {
        for (std::size_t i = 0; i < channels; ++i) {
            const std::size_t begin = offsets[i];
            const std::size_t end = offsets[i + 1];
            if (begin == end) {
                out[i] = x(i);
                continue;
            }
            float s = 0.0f;
            for (std::size_t e = begin; e < end; ++e) s = s + x(static_cast<std::size_t>(entries[e]));
            out[i] = x(i) - s / static_cast<float>(end - begin);
        }
    }
};

}  // namespace vantelis
