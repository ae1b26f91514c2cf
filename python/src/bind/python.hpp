// The CPython side of the binding kernel: owned references, the ways an entry fails, and the
// entry guard that keeps every C++ exception on this side of the C API.
#pragma once

#ifndef Py_LIMITED_API
#error "vantelis is built for the stable ABI: define Py_LIMITED_API"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "checked_size.hpp"
#include "failure.hpp"
#include "interrupt.hpp"
#include "placement.hpp"

// The module's entry point stays visible although the build hides every other symbol (before
// 3.9, CPython's PyMODINIT_FUNC did not mark it visible itself).
#if defined(_WIN32)
#define VT_MODULE_INIT(name) extern "C" __declspec(dllexport) PyObject* PyInit_##name()
#else
#define VT_MODULE_INIT(name) extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name()
#endif

namespace vt {

// Owner of one strong reference; the only place outside the kernel that drops references.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    static Ref borrowed(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Thrown when a Python exception is already set: the entry guard just returns the error indication.
struct PythonError {};

// A Python exception of the system's own, created only when it reaches the guard.
struct Raise {
    PyObject* type;
    std::string message;
};


// New reference or throw: for C API calls that return null with an exception set.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw PythonError{};
    return result;
}
inline Ref owned(PyObject* result) { return Ref(check(result)); }

// The one way the system's own validation and state errors leave a call.
[[noreturn]] inline void raise_value_error(std::string message) {
    throw Raise{PyExc_ValueError, std::move(message)};
}
[[noreturn]] inline void raise_type_error(std::string message) {
    throw Raise{PyExc_TypeError, std::move(message)};
}
// A TypeError raised while an argument is converted: set now, so the caller can wrap it.
[[noreturn]] void set_type_error(const std::string& message);

// Checked size arithmetic: an impossible size is a MemoryError naming `what` (the result or
// parameter being sized, "result of 4611686018427387904 x 4 elements is too large"), never a
// wrapped value. `what` may be left out only where no caller's input can reach the overflow (the
// text then says "size").
inline std::size_t checked_mul(std::size_t a, std::size_t b, const char* what = nullptr) {
    return vantelis::checked_count_mul(a, b, what);
}
inline std::size_t checked_add(std::size_t a, std::size_t b, const char* what = nullptr) {
    return vantelis::checked_count_add(a, b, what);
}

// Runs `make`, whose allocations `what` names: the parameter that sizes them (a channel or tap
// count given as a Python int) or the working buffer they make (the scaled copy of a signal), so
// that a size it cannot hold (an overflowing count, a refused allocation, a vector longer than
// its maximum) is reported as MemoryError "{what} is too large" rather than as a bare allocation
// failure. A size already named inside passes unchanged.
template <class F>
decltype(auto) sized_by(const char* what, F&& make) {
    try {
        return std::forward<F>(make)();
    } catch (const vantelis::SizeOverflow& overflow) {
        if (overflow.name() != nullptr) throw;
        throw vantelis::SizeOverflow(what);
    } catch (const std::bad_alloc&) {
        throw vantelis::SizeOverflow(what);
    } catch (const std::length_error&) {
        throw vantelis::SizeOverflow(what);
    }
}

// The MemoryError text of a size that cannot be held: "{name} is too large", or with the factors
// of its element count, "{name} of {a} x {b} elements is too large".
std::string size_overflow_text(const vantelis::SizeOverflow& overflow);

// Calls o.<name>(*args) for Python code the system drives (Pipeline stages). Returns the result,
// or an empty Ref with the exception pending (a failed attribute lookup included).
Ref call_method(PyObject* o, const char* name);
Ref call_method(PyObject* o, const char* name, PyObject* arg);
inline void clear_error() { PyErr_Clear(); }

// The qualified name of an object's type, for messages ("float", "ndarray").
std::string type_name(PyObject* o);
// str(o), or the given fallback when str() itself fails (its error is cleared).
std::string str_of(PyObject* o, const char* fallback);

// Takes the pending exception and returns it as text: its type's qualified name, ": ", its str().
std::string take_error_text();

// vantelis.InternalError: derived from BaseException, created on first use, not in the module.
PyObject* internal_error_type();
// True when the pending exception is an InternalError raised by Python code we called.
bool internal_error_pending();
// Reports that pending InternalError (notice and traceback on stderr) and re-raises it as this
// call's own InternalError with the same message.
[[noreturn]] void pass_on_internal_error();

void report_internal_failure(const vantelis::InternalFailure& failure) noexcept;
// Sets an exception of `type` whose message is the whole text (embedded NULs included).
void set_error_text(PyObject* type, const std::string& text) noexcept;
void report_unexpected(const char* what) noexcept;

// The poll handed to long core loops: runs CPython's signal handlers and, when one raised
// (KeyboardInterrupt on Ctrl-C), throws PythonError so the loop unwinds to the entry guard.
vantelis::Interrupt interrupt();

// Entry guard: every Python-callable entry runs its body through it. Returns the body's result,
// or the error indication with the matching Python exception set. The translation of C++
// exceptions into Python ones lives once, out of line, in run_guarded; each entry only adds the
// small thunk that calls its body.
VANTELIS_HOT_PATH bool run_guarded(void (*body)(void*), void* context) noexcept;

// The thunk holding an entry's body (named functions: an attribute on a lambda does not reach
// the plain function it converts to). `PerCall` entries, the methods, getters and module
// functions a loop calls again and again, keep theirs on the hot path; constructors and the
// module's set-up keep theirs out of it, so that construction code inlined there moves none of it.
template <class Run>
VANTELIS_HOT_PATH void run_per_call(void* context) {
    (*static_cast<Run*>(context))();
}
template <class Run>
void run_setup(void* context) {
    (*static_cast<Run*>(context))();
}

template <bool PerCall, class R, class F>
R guard_with(R error_value, F&& body) noexcept {
    R result = error_value;
    auto run = [&] { result = body(); };
    if (!run_guarded(PerCall ? &run_per_call<decltype(run)> : &run_setup<decltype(run)>, &run)) return error_value;
    return result;
}

template <bool PerCall = false, class F>
PyObject* guard(F&& body) noexcept {
    return guard_with<PerCall, PyObject*>(nullptr, std::forward<F>(body));
}

}  // namespace vt
