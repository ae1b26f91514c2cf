// Size variants: the core exists once per supported size; a constructor picks the instantiation
// once, from its arguments, and every later call dispatches on it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <string>
#include <type_traits>
#include <variant>

#include "format.hpp"
#include "placement.hpp"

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

template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<std::unique_ptr<T>> : std::true_type {};

// The one sized core an object chose, allocated once at construction at its own size: the object
// holds a pointer, not its largest alternative inline, so its memory follows its configuration.
//     vt::Sized<Cov<4>, ..., Cov<64>> core;
//     vt::with_size<4, ..., 64>(n, [&](auto size) { core.emplace<Cov<size()>>(); });
//     core.visit([&](auto& c) { c.update(...); });
// vt::make_sized also fills it from factories that return std::unique_ptr<Core<N>>.
template <class... Cores>
class Sized {
public:
    template <class C, class... Args>
    auto& emplace(Args&&... args) {
        if constexpr (is_box<C>::value) {  // a core built already: take it over
            return *alternatives_.template emplace<C>(std::forward<Args>(args)...);
        } else {
            auto made = std::make_unique<C>(std::forward<Args>(args)...);
            C& core = *made;
            alternatives_.template emplace<std::unique_ptr<C>>(std::move(made));
            return core;
        }
    }
    template <class C>
    Sized& operator=(std::unique_ptr<C> core) {
        alternatives_.template emplace<std::unique_ptr<C>>(std::move(core));
        return *this;
    }
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, alternatives_);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& p) -> decltype(auto) { return f(std::as_const(*p)); }, alternatives_);
    }
    // The same for a per-call method of a class with many sizes: the alternative is found by a
    // binary search on its index in the caller, so every alternative's code lies in the caller, on
    // the hot path. std::visit reaches each of twelve or more alternatives through a table of
    // functions, which the compiler keeps out of line with the ordinary code.
    template <class F>
    decltype(auto) visit_inline(F&& f) {
        return pick<0, sizeof...(Cores)>(alternatives_, f);
    }
    template <class F>
    decltype(auto) visit_inline(F&& f) const {
        return pick<0, sizeof...(Cores)>(alternatives_, [&](const auto& core) -> decltype(auto) { return f(core); });
    }

private:
    // The alternative among [Lo, Hi) that the variant holds.
    template <std::size_t Lo, std::size_t Hi, class V, class F>
    VANTELIS_HOT_PATH static decltype(auto) pick(V& alternatives, F&& f) {
        if constexpr (Hi - Lo == 1) {
            return f(**std::get_if<Lo>(&alternatives));
        } else {
            constexpr std::size_t middle = Lo + (Hi - Lo) / 2;
            if (alternatives.index() < middle) return pick<Lo, middle>(alternatives, f);
            return pick<middle, Hi>(alternatives, f);
        }
    }

    std::variant<std::unique_ptr<Cores>...> alternatives_;
};

}  // namespace vt
