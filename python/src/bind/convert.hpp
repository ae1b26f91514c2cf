// Conversion of arguments (by the C++ parameter type) and of results (by the C++ result type).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "numpy.hpp"

namespace vt {

// ---- arguments -------------------------------------------------------------------------------
// From<T>::convert(obj) returns a holder (kept alive for the call); From<T>::get(holder) gives
// the value passed to the C++ function. A TypeError is set and PythonError thrown on failure.
//
// A call converts its arguments in two passes. The first, in parameter order, runs every
// conversion that can run Python code (__float__, __index__, str.lower, iteration) and checks
// array arguments while holding a reference to them; the second, once no more Python code can
// run, reads the arrays' data pointers and shapes. So no argument's Python code can free, resize
// or reshape an array whose data a view already points at. A converter that takes part defines
// From<T>::check(obj) (the first pass; returns the holder) and From<T>::settle(holder) (the second).
template <class T, class = void>
struct From;

template <class F>
auto first_pass(PyObject* o) {
    if constexpr (requires { F::check(o); })
        return F::check(o);
    else
        return F::convert(o);
}

template <class F>
void second_pass(typename F::Holder& h) {
    if constexpr (requires { F::settle(h); }) F::settle(h);
}

template <class T>
struct Plain {
    using Holder = T;
    static T& get(Holder& h) { return h; }
};

template <>
struct From<double> : Plain<double> {
    static double convert(PyObject* o) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
        return v;
    }
};

// Float parameters kept in single precision are rounded once, here; checks and reprs see that value.
template <>
struct From<float> : Plain<float> {
    static float convert(PyObject* o) { return static_cast<float>(From<double>::convert(o)); }
};

// A sample rate is a positive, finite number: ValueError "sample_rate must be positive" for NaN
// and values not above 0, "sample_rate must be finite" for infinities and for rates that round
// to infinity in float32 (1e39).
// Which rates are finite: those that stay finite as float32 (the default, for classes that keep
// their rate in float32), or any finite float64 (for those that compute in float64 throughout).
enum class RateRange { float32, float64 };

inline void check_sample_rate(double rate, RateRange range = RateRange::float32) {
    if (!(rate > 0.0)) raise_value_error("sample_rate must be positive");
    const bool finite = range == RateRange::float32 ? std::isfinite(static_cast<float>(rate)) : std::isfinite(rate);
    if (!finite) raise_value_error("sample_rate must be finite");
}

std::uint64_t to_unsigned(PyObject* o, std::uint64_t max);
std::int64_t to_signed(PyObject* o);

template <class T>
struct From<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>>
    : Plain<T> {
    static T convert(PyObject* o) { return static_cast<T>(to_unsigned(o, std::numeric_limits<T>::max())); }
};

template <>
struct From<std::int64_t> : Plain<std::int64_t> {
    static std::int64_t convert(PyObject* o) { return to_signed(o); }
};

template <>
struct From<bool> : Plain<bool> {
    static bool convert(PyObject* o);
};

template <>
struct From<std::string> : Plain<std::string> {
    static std::string convert(PyObject* o);
};

// An option string lower-cased as Python's str.lower does it, with the text as given beside it.
struct LowerString {
    std::string text;      // lower-cased
    std::string original;  // as given
};
template <>
struct From<LowerString> : Plain<LowerString> {
    static LowerString convert(PyObject* o);
};

// Any Python object, as a new reference.
template <>
struct From<Ref> : Plain<Ref> {
    static Ref convert(PyObject* o) { return Ref::borrowed(o); }
};

// Sequences: a str is refused; anything else with the sequence protocol gives its items in order.
void check_sequence(PyObject* o);
// A sequence's length is only a hint (its __len__ may report any number): room is reserved for
// at most a few thousand items and the vector grows past that as the items arrive, so a length
// that no memory holds never fails, or tries to allocate for, a call whose items are few.
template <class T>
void reserve_hint(std::vector<T>& out, std::size_t n) {
    constexpr std::size_t most_reserved = 4096;
    out.reserve(n < most_reserved ? n : most_reserved);
}
template <class T>
struct From<std::vector<T>> : Plain<std::vector<T>> {
    // Items that are settled later (arrays) are kept as their own holders.
    static constexpr bool items_settle = requires(typename From<T>::Holder& h) { From<T>::settle(h); };
    static_assert(!items_settle || std::is_same_v<typename From<T>::Holder, T>);

    static std::vector<T> check(PyObject* o) {
        check_sequence(o);
        std::vector<T> out;
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0)
            PyErr_Clear();
        else
            reserve_hint(out, static_cast<std::size_t>(n));
        Ref it = owned(PyObject_GetIter(o));
        // An iterator written in C (a range) runs no Python code between its items, so nothing
        // else would notice Ctrl-C before memory runs out: the conversion polls for it itself.
        vantelis::InterruptCounter ticks(interrupt());
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref item(raw);
            auto h = first_pass<From<T>>(item.get());
            out.push_back(std::move(From<T>::get(h)));
            ticks.tick();
        }
        if (PyErr_Occurred()) throw PythonError{};
        return out;
    }
    static void settle(std::vector<T>& items) {
        if constexpr (items_settle)
            for (T& item : items) From<T>::settle(item);
    }
    static std::vector<T> convert(PyObject* o) {
        std::vector<T> out = check(o);
        settle(out);
        return out;
    }
};

// Parameters with a default: absent gives nullopt and the C++ code applies the default; None is
// "absent" only where the text signature's default is None, else it is converted (and refused) as T.
template <class T>
struct From<std::optional<T>> {
    using Holder = std::optional<typename From<T>::Holder>;
    static Holder check(PyObject* o) { return first_pass<From<T>>(o); }
    static void settle(Holder& h) {
        if (h) second_pass<From<T>>(*h);
    }
    static Holder convert(PyObject* o) {
        Holder h = check(o);
        settle(h);
        return h;
    }
    static std::optional<T> get(Holder& h) {
        if (!h) return std::nullopt;
        return std::optional<T>(std::move(From<T>::get(*h)));
    }
};

// Arrays: checked in the first pass, viewed in the second. convert() does both at once, for code
// that takes an array outside argument conversion (a Pipeline stage's result).
template <class T, int ND, Layout L>
struct From<Array<T, ND, L>> : Plain<Array<T, ND, L>> {
    static Array<T, ND, L> check(PyObject* o) {
        return Array<T, ND, L>(detail::take_array(o, Dtype<T>::num, Dtype<T>::name, ND, L == Layout::Contiguous));
    }
    static void settle(Array<T, ND, L>& a) { a.view(); }
    static Array<T, ND, L> convert(PyObject* o) {
        Array<T, ND, L> a = check(o);
        a.view();
        return a;
    }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- results ---------------------------------------------------------------------------------
// ToPython<T>::convert(value) returns a new reference. Types without a specialisation here are
// class values: they become a new object of their class (see classes.hpp).
template <class T, class = void>
struct ToPython;

// The result of a method, getter or module function: on the hot path, where the compiler keeps
// it out of line (an optional array, a tuple or list of results). Constructors make their
// objects through ToPython<T>::convert directly, so none of their code lands there.
template <class T>
VANTELIS_HOT_PATH PyObject* to_python(T&& value) {
    return ToPython<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
}

template <>
struct ToPython<Ref> {
    static PyObject* convert(Ref r) {
        if (!r) throw PythonError{};
        return r.release();
    }
};
template <>
struct ToPython<bool> {
    static PyObject* convert(bool b) { return Ref::borrowed(b ? Py_True : Py_False).release(); }
};
template <class T>
struct ToPython<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static PyObject* convert(T v) {
        if constexpr (std::is_signed_v<T>)
            return check(PyLong_FromLongLong(static_cast<long long>(v)));
        else
            return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    }
};
template <class T>
struct ToPython<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static PyObject* convert(T v) { return check(PyFloat_FromDouble(static_cast<double>(v))); }
};
template <>
struct ToPython<std::string> {
    static PyObject* convert(const std::string& s) {
        return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
};
template <>
struct ToPython<const char*> {
    static PyObject* convert(const char* s) { return check(PyUnicode_FromString(s)); }
};
template <class T>
struct ToPython<NewArray<T>> {
    static PyObject* convert(NewArray<T> a) { return a.release(); }
};
template <class T>
struct ToPython<std::optional<T>> {
    static PyObject* convert(std::optional<T> v) {
        if (!v) return Ref::borrowed(Py_None).release();
        return to_python(std::move(*v));
    }
};
template <class T>
struct ToPython<std::vector<T>> {
    static PyObject* convert(std::vector<T> items) {
        Ref list = owned(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_python(std::move(items[i])));
        return list.release();
    }
};
template <class... Ts>
struct ToPython<std::tuple<Ts...>> {
    static PyObject* convert(std::tuple<Ts...> t) {
        Ref tuple = owned(PyTuple_New(sizeof...(Ts)));
        fill(tuple.get(), t, std::index_sequence_for<Ts...>{});
        return tuple.release();
    }
    template <std::size_t... I>
    static void fill(PyObject* tuple, std::tuple<Ts...>& t, std::index_sequence<I...>) {
        (PyTuple_SetItem(tuple, I, to_python(std::move(std::get<I>(t)))), ...);
    }
};
template <class A, class B>
struct ToPython<std::pair<A, B>> {
    static PyObject* convert(std::pair<A, B> p) {
        return ToPython<std::tuple<A, B>>::convert(std::tuple<A, B>(std::move(p.first), std::move(p.second)));
    }
};

// A dict with str keys, in insertion order.
class Dict {
public:
    Dict() : ref_(owned(PyDict_New())) {}
    template <class T>
    Dict& set(const char* key, T&& value) {
        Ref v(to_python(std::forward<T>(value)));
        if (PyDict_SetItemString(ref_.get(), key, v.get()) < 0) throw PythonError{};
        return *this;
    }
    PyObject* release() { return ref_.release(); }

private:
    Ref ref_;
};
template <>
struct ToPython<Dict> {
    static PyObject* convert(Dict d) { return d.release(); }
};

}  // namespace vt
