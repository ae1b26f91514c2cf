// Per-channel state of the stream detectors: held inline for the fixed channel counts, and in one
// zero-filled heap buffer, taken at construction, for any other count. A detector written once
// over ChannelValues<T, N> then exists as Name<N> and, with N = kDynamicChannels, as NameDynamic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "checked_size.hpp"
#include "failure.hpp"

namespace vantelis {

// The channel count of a core whose count is chosen at run time.
inline constexpr std::size_t kDynamicChannels = 0;

template <class T, std::size_t N>
class ChannelValues {
public:
    static_assert(N != kDynamicChannels);

    explicit ChannelValues(std::size_t channels = N) {
        if (channels != N) fail("channel count does not match the fixed size");
    }

    static constexpr std::size_t size() { return N; }
    T* data() { return values_; }
    const T* data() const { return values_; }
    T& operator[](std::size_t c) { return values_[c]; }
    const T& operator[](std::size_t c) const { return values_[c]; }
    void zero() {
        for (std::size_t c = 0; c < N; ++c) values_[c] = T{};
    }

private:
    T values_[N] = {};
};

template <class T>
class ChannelValues<T, kDynamicChannels> {
public:
    // The count comes from Python: an impossible one (a byte count that would wrap, or one the
    // system refuses) throws std::bad_alloc. calloc hands back zeroed pages without touching them.
    explicit ChannelValues(std::size_t channels) : size_(channels) {
        if (channels == 0) fail("channels must be at least 1");
        checked_count_mul(channels, sizeof(T));
        values_.reset(static_cast<T*>(std::calloc(channels, sizeof(T))));
        if (values_ == nullptr) throw std::bad_alloc();
    }

    std::size_t size() const { return size_; }
    T* data() { return values_.get(); }
    const T* data() const { return values_.get(); }
    T& operator[](std::size_t c) { return values_[c]; }
    const T& operator[](std::size_t c) const { return values_[c]; }
    void zero() {
        for (std::size_t c = 0; c < size_; ++c) values_[c] = T{};
    }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T[], Free> values_;
    std::size_t size_;
};

}  // namespace vantelis
