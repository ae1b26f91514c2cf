// 1-D float32 signal arguments whose contiguity is tested at the point the function's own order
// of checks puts it (after the conversion of later arguments), rather than at conversion.
#pragma once

#include <span>

#include "bind/kernel.hpp"

namespace spectral_args {

using F32Signal = vt::Array<float, 1, vt::Layout::Any>;

// The samples of a contiguous signal, else TypeError "The given array is not contiguous".
inline std::span<const float> contiguous(const F32Signal& signal) {
    const std::size_t n = signal.size();
    if (n == 0) return {};
    if (n > 1 && &signal[1] != &signal[0] + 1) vt::raise_type_error("The given array is not contiguous");
    return {&signal[0], n};
}

}  // namespace spectral_args
