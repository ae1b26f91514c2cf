// Block processors that read an input of any strides row by row and write a new C-ordered
// (samples, channels) block: the re-referencing and routing classes share these.
#pragma once

#include <cstddef>
#include <vector>

#include "numpy.hpp"

namespace vt {

// Calls body(r, x) for every row r of the block, x(j) giving element (r, j): a plain pointer
// read when the row is contiguous, a strided read otherwise.
template <class Body>
inline void for_each_row(const F32Block& input, Body&& body) {
    const std::size_t rows = input.rows();
    if (input.rows_contiguous()) {
        for (std::size_t r = 0; r < rows; ++r) {
            const float* p = input.row(r);
            body(r, [p](std::size_t j) { return p[j]; });
        }
    } else {
        for (std::size_t r = 0; r < rows; ++r) body(r, [&input, r](std::size_t j) { return input(r, j); });
    }
}

// Calls each(row, r) for every row r of the block with a pointer to its cols() values; a row that
// is not contiguous is gathered first, on the stack when the width is a compile-time N and into
// one heap row per call when N is 0 (any width).
template <std::size_t N, class Each>
inline void for_each_gathered_row(const F32Block& input, Each&& each) {
    const std::size_t rows = input.rows();
    if constexpr (N != 0) {
        float staging[N];
        for (std::size_t r = 0; r < rows; ++r) each(input.row_or_gather(r, staging), r);
    } else {
        std::vector<float> staging(input.rows_contiguous() ? 0 : input.cols());
        for (std::size_t r = 0; r < rows; ++r) each(input.row_or_gather(r, staging.data()), r);
    }
}

// The output block of a same-shaped processor; its size is checked by NewArray (MemoryError).
inline NewArray<float> output_like(const F32Block& input, std::size_t channels) {
    return NewArray<float>({input.rows(), channels});
}

}  // namespace vt
