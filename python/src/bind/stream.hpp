// Pieces shared by the bindings of the multi-channel stream detectors and trackers.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel.hpp"
#include "channel_values.hpp"

namespace stream {

// A core for each of 1, 4, 8, 16, 32 and 64 channels, the chosen one held on the heap at its own
// size (vt::Sized) ...
template <template <std::size_t> class Core>
using FixedCounts = vt::Sized<Core<1>, Core<4>, Core<8>, Core<16>, Core<32>, Core<64>>;

// ... and, for classes that take any channel count, the Dynamic core besides.
template <template <std::size_t> class Core>
using AnyCount = vt::Sized<Core<1>, Core<4>, Core<8>, Core<16>, Core<32>, Core<64>, Core<vantelis::kDynamicChannels>>;

// The fixed core for 1, 4, 8, 16, 32 or 64 channels, the Dynamic one for any other count;
// each is built as Core<N>(args..., channels). The Dynamic core's buffers follow `channels`, so a
// count it cannot hold is reported as that parameter's (MemoryError "channels is too large").
template <class Variant, template <std::size_t> class Core, class... Args>
Variant make_any_count(std::uint64_t channels, Args... args) {
    Variant cores;
    if (!vt::make_sized<Variant, 1, 4, 8, 16, 32, 64>(
            channels, cores, [&](auto n) { return std::make_unique<Core<n()>>(args..., channels); }))
        cores = vt::sized_by("channels",
                             [&] { return std::make_unique<Core<vantelis::kDynamicChannels>>(args..., channels); });
    return cores;
}

// The values of a one-sample argument, after its length is checked against the channel count.
inline const float* sample_values(const vt::F32Array1& sample, std::uint64_t channels) {
    if (sample.size() != channels)
        vt::raise_value_error(vt::cat("Sample has ", sample.size(), " elements, expected ", channels));
    return sample.data();
}

}  // namespace stream
