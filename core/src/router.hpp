// Channel routing: output channel k is an exact copy of input channel indices[k]. Entries may
// repeat and need not cover every input channel. Values are copied, never computed, so NaN
// payloads, infinities, signed zeros and subnormals pass through bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace vantelis {

namespace router_detail {
inline std::string out_of_bounds(std::size_t i, std::uint64_t index, std::size_t in) {
    return "Channel routing index out of bounds: indices[" + std::to_string(i) + "] = " + std::to_string(index) +
           " (must be < " + std::to_string(in) + ")";
}
}  // namespace router_detail

template <std::size_t IN, std::size_t OUT>
struct Router {
    static constexpr std::size_t kInputs = IN;
    static constexpr std::size_t kOutputs = OUT;

    std::uint64_t indices[OUT];

    // `table` holds OUT entries, each below IN.
    explicit Router(const std::uint64_t* table) {
        for (std::size_t i = 0; i < OUT; ++i) {
            if (table[i] >= IN) fail(router_detail::out_of_bounds(i, table[i], IN));
            indices[i] = table[i];
        }
    }

    // `in` holds IN values, `out` receives OUT values.
    void route(const float* in, float* out) const {
        for (std::size_t k = 0; k < OUT; ++k) out[k] = in[indices[k]];
    }
};

// Any pair of channel counts.
struct RouterDynamic {
    std::size_t in_channels = 0;
    std::vector<std::uint64_t> indices;  // one entry per output channel

    RouterDynamic(std::size_t in, std::vector<std::uint64_t> table) : in_channels(in), indices(std::move(table)) {
        for (std::size_t i = 0; i < indices.size(); ++i)
            if (indices[i] >= in_channels) fail(router_detail::out_of_bounds(i, indices[i], in_channels));
    }

    std::size_t out_channels() const { return indices.size(); }

    // `x(j)` gives input channel j of the sample; `out` receives out_channels() values.
    template <class Sample>
    void route(const Sample& x, float* out) const {
        for (std::size_t k = 0; k < indices.size(); ++k) out[k] = x(static_cast<std::size_t>(indices[k]));
    }
};

}  // namespace vantelis
