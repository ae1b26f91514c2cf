// Element counts that come from Python: arithmetic that refuses to wrap. An impossible size
// throws std::bad_alloc, which the binding reports as MemoryError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

namespace vantelis {

// a + b for element counts, refusing a result that would wrap.
inline std::size_t checked_count_add(std::size_t a, std::size_t b) {
    if (a > SIZE_MAX - b) throw std::bad_alloc();
    return a + b;
}

// a * b for element counts, refusing a result that would wrap.
inline std::size_t checked_count_mul(std::size_t a, std::size_t b) {
    if (b != 0 && a > SIZE_MAX / b) throw std::bad_alloc();
    return a * b;
}

// a * b and a + b for 64-bit offsets read from outside input: nothing when the result would wrap.
inline std::optional<std::uint64_t> product_if_fits(std::uint64_t a, std::uint64_t b) {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return std::nullopt;
    return a * b;
}
inline std::optional<std::uint64_t> sum_if_fits(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

}  // namespace vantelis
