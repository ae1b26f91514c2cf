// Heap buffer of 32-bit floats for the filters that accept any tap count.
//
// The count comes from Python, so the allocation is fallible by design: a byte count that would
// wrap throws SizeOverflow, one the system refuses std::bad_alloc; the binding reports either as
// MemoryError naming the parameter behind the count. calloc hands back zeroed pages without
// touching them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "checked_size.hpp"

namespace vantelis {

class FloatBuffer {
public:
    FloatBuffer() = default;

    // `count` zero-filled floats.
    explicit FloatBuffer(std::size_t count) : size_(count) {
        if (count == 0) return;
        checked_count_mul(count, sizeof(float));  // refuses a byte count that would wrap
        data_ = static_cast<float*>(std::calloc(count, sizeof(float)));
        if (data_ == nullptr) throw std::bad_alloc();
    }

    FloatBuffer(const FloatBuffer& other) : FloatBuffer(other.size_) {
        if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(float));
    }

    FloatBuffer(FloatBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }

    FloatBuffer& operator=(FloatBuffer other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }

    ~FloatBuffer() { std::free(data_); }

    float* data() { return data_; }
    const float* data() const { return data_; }
    std::size_t size() const { return size_; }
    float& operator[](std::size_t i) { return data_[i]; }
    const float& operator[](std::size_t i) const { return data_[i]; }

    void zero() {
        if (size_ != 0) std::memset(data_, 0, size_ * sizeof(float));
    }

private:
    float* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vantelis
