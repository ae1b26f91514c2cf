// Element counts that come from Python: arithmetic that refuses to wrap. An impossible size
// throws SizeOverflow, a std::bad_alloc that names what was being sized, so the binding can say
// which result or parameter is too large (MemoryError).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <span>

namespace vantelis {

// A size that cannot be held. `name` is the result or parameter being sized (a string literal,
// or null where the code that found it does not know); `factors`, when given, are the counts
// whose product is the element count that overflowed. The text shown to the user is made from
// these by the binding, in one place. It stays a bad_alloc, so code that only knows about
// allocation failures still handles it as one.
class SizeOverflow : public std::bad_alloc {
public:
    static constexpr std::size_t kMaxFactors = 8;

    explicit SizeOverflow(const char* name = nullptr) noexcept : name_(name) {}
    SizeOverflow(const char* name, std::span<const std::size_t> factors) noexcept : name_(name) {
        count_ = std::min(factors.size(), kMaxFactors);
        std::copy_n(factors.begin(), count_, factors_.begin());
    }
    SizeOverflow(const char* name, std::initializer_list<std::size_t> factors) noexcept
        : SizeOverflow(name, std::span<const std::size_t>(factors.begin(), factors.size())) {}

    const char* name() const noexcept { return name_; }
    std::span<const std::size_t> factors() const noexcept { return {factors_.data(), count_}; }
    const char* what() const noexcept override { return name_ != nullptr ? name_ : "size overflow"; }

private:
    const char* name_ = nullptr;
    std::array<std::size_t, kMaxFactors> factors_{};
    std::size_t count_ = 0;
};

// a + b for element counts, refusing a result that would wrap.
inline std::size_t checked_count_add(std::size_t a, std::size_t b, const char* name = nullptr) {
    if (a > SIZE_MAX - b) throw SizeOverflow(name);
    return a + b;
}

// a * b for element counts, refusing a result that would wrap.
inline std::size_t checked_count_mul(std::size_t a, std::size_t b, const char* name = nullptr) {
    if (b != 0 && a > SIZE_MAX / b) throw SizeOverflow(name, {a, b});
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
