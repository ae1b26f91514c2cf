// Argument binding: every function, method and constructor has one static parameter list, read
// from the text signature that begins its docstring, and binds calls with CPython's own words.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.hpp"

namespace vt {

struct Signature {
    std::string qualname;              // "Fft.forward", "xcorr", "OnlineStats"
    std::vector<std::string> names;    // parameter names, in order
    // The same as interned str objects, for keyword matching. Held without ever being released on
    // purpose: signatures are process-lifetime statics, and a reference dropped by a C++ static
    // destructor would reach CPython after finalisation (a crash at exit on newer interpreters).
    std::vector<PyObject*> interned;
    std::size_t required = 0;          // how many, from the first, have no default
    std::vector<bool> none_default;    // the default is None: an explicit None means "not given"
};

// Parses "(a, b=1, c=\"x\")" (a leading "$self" or "$type" is skipped).
Signature parse_signature(const std::string& qualname, const char* parenthesised);
// The parenthesised list at the start of a docstring "name(...)\n--\n\n...", checking the name.
std::string signature_of_doc(const char* name, const char* doc);

// Fills slots[0..n) with borrowed arguments (null where an optional one was not given), or sets
// CPython's TypeError for a missing, unexpected, repeated or surplus argument.
VANTELIS_HOT_PATH void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// A TypeError raised while converting parameter `name` becomes "argument '<name>': <message>"
// with the original as its __cause__; an InternalError from called Python code is passed on;
// anything else passes unchanged. Always throws.
[[noreturn]] void wrap_argument_error(const std::string& name);

// The static parameter list of one entry (one per C++ function registered).
template <auto Fn>
struct EntryInfo {
    static inline Signature sig;
};

void register_signature(Signature& slot, Signature parsed, std::size_t arity, std::size_t optional_tail);

template <class T>
concept Convertible = requires { &From<T>::convert; };

// The converter of a C++ parameter type: by value as declared; `const X&` of a convertible X
// converts X; `const C&` of any other class C is a shared borrow of a vantelis object.
template <class A>
using FromOf = std::conditional_t<
    std::is_lvalue_reference_v<A> && std::is_const_v<std::remove_reference_t<A>> &&
        !Convertible<std::remove_cvref_t<A>>,
    From<A>, From<std::remove_cvref_t<A>>>;

// The first pass of one argument (see convert.hpp): everything that can run Python code.
template <class T>
VANTELIS_HOT_PATH auto convert_argument(PyObject* o, const Signature& sig, std::size_t i) {
    using F = FromOf<T>;
    if constexpr (is_optional<std::remove_cvref_t<T>>::value) {
        // Absent, or None where None is the documented default: the C++ code applies the default.
        if (o == nullptr || (o == Py_None && sig.none_default[i])) return typename F::Holder{};
    }
    try {
        return first_pass<F>(o);
    } catch (const PythonError&) {
        wrap_argument_error(sig.names[i]);
    }
}

// The second pass of one argument: array views, read after every Python callback of the call's
// conversion. An array changed in between is checked again, with the same errors.
template <class T>
VANTELIS_HOT_PATH void settle_argument(typename FromOf<T>::Holder& holder, const Signature& sig, std::size_t i) {
    try {
        second_pass<FromOf<T>>(holder);
    } catch (const PythonError&) {
        wrap_argument_error(sig.names[i]);
    }
}

template <class... Args, std::size_t... I, class Call>
decltype(auto) with_converted(const Signature& sig, PyObject** slots, std::index_sequence<I...>, Call&& call) {
    // Braced initialisation converts the arguments strictly in parameter order.
    std::tuple<typename FromOf<Args>::Holder...> holders{convert_argument<Args>(slots[I], sig, I)...};
    (settle_argument<Args>(std::get<I>(holders), sig, I), ...);
    return call(FromOf<Args>::get(std::get<I>(holders))...);
}

template <class... Args>
constexpr std::size_t optional_tail() {
    constexpr bool opt[] = {false, is_optional<std::remove_cvref_t<Args>>::value...};
    std::size_t n = 0;
    for (std::size_t i = sizeof...(Args); i > 0 && opt[i]; --i) ++n;
    return n;
}

}  // namespace vt
