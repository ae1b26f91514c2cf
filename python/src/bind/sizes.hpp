// Size variants: the core exists once per supported size; a constructor picks the instantiation
// once, from its arguments, and every later call dispatches on it.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

#include "format.hpp"

namespace vt {

// Calls f(std::integral_constant<std::size_t, N>{}) for the N among Ns that equals n and returns
// true, or returns false when n is none of them.
template <std::size_t... Ns, class F>
bool with_size(std::size_t n, F&& f) {
    return ((n == Ns ? (f(std::integral_constant<std::size_t, Ns>{}), true) : false) || ...);
}

// "1, 4, 8, 16, 32, or 64" for the sizes Ns.
template <std::size_t... Ns>
std::string allowed_sizes() {
    return allowed_list({static_cast<std::uint64_t>(Ns)...});
}

// Builds the alternative of variant V for size n among Ns with make(integral_constant<N>), or
// returns std::nullopt-like false through `ok`.
template <class V, std::size_t... Ns, class Make>
bool make_sized(std::size_t n, V& out, Make&& make) {
    return with_size<Ns...>(n, [&](auto size) { out.template emplace<decltype(make(size))>(make(size)); });
}

}  // namespace vt
