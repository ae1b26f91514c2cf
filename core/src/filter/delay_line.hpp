// Delay line of the last n samples kept twice over ("mirrored"), newest first.
//
// Each sample is written at slot pos and at slot pos + n, and pos moves down by one per
// sample, so the window newest-first is always the contiguous run delay[pos .. pos + n - 1]:
// no modulo in the tap loops, and tap k meets window[k] in plain ascending order. The
// values visited are exactly those of a circular buffer read at (index - k) mod n.
#pragma once

#include <cstddef>

namespace vantelis {

inline void push_mirrored(float* delay, std::size_t n, std::size_t& pos, float x) {
    pos = (pos == 0 ? n : pos) - 1;
    delay[pos] = x;
    delay[pos + n] = x;
}

}  // namespace vantelis
