/*
 * Error plumbing between the C++ code and CPython. C++ code fails either by throwing PythonError
 * with a Python exception already set, or by throwing Raise, vantelis::InternalFailure,
 * SizeOverflow or a standard exception. run_guarded catches each kind at the boundary, turns it
 * into a pending Python exception and returns false. Internal failures are also written to
 * Python's stderr and raised as vantelis.InternalError. That class derives from BaseException, so
 * `except Exception` does not catch it. The text helpers clear any Python error they meet and
 * return fixed fallback text instead.
 */
#include <cstdio>
#include <span>
#include <string>

#include "python.hpp"

namespace vt {

// backslashreplace turns undecodable bytes into escapes; if decoding still fails, its own error
// stays pending.
void set_error_text(PyObject* type, const std::string& text) noexcept {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (message == nullptr) return;  // the decoding error is the one reported
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

void set_type_error(const std::string& message) {
    set_error_text(PyExc_TypeError, message);
    throw PythonError{};
}

// Both overloads return an empty Ref with the error pending when the lookup or the call fails.
Ref call_method(PyObject* o, const char* name) {
    Ref method(PyObject_GetAttrString(o, name));
    if (!method) return method;
    return Ref(PyObject_CallObject(method.get(), nullptr));
}

Ref call_method(PyObject* o, const char* name, PyObject* arg) {
    Ref method(PyObject_GetAttrString(o, name));
    if (!method) return method;
    return Ref(PyObject_CallFunctionObjArgs(method.get(), arg, nullptr));
}

// Never leaves an error pending: any failure is cleared and the fallback returned.
// backslashreplace escapes lone surrogates rather than failing.
std::string str_of(PyObject* o, const char* fallback) {
    Ref text(PyObject_Str(o));
    if (!text) {
        PyErr_Clear();
        return fallback;
    }
    Ref bytes(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return fallback;
    }
    return std::string(PyBytes_AsString(bytes.get()), static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

std::string type_name(PyObject* o) {
    // __qualname__ gives the dotted path of a nested class, such as "Outer.Inner".
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
    if (!name) {
        PyErr_Clear();
        return "<unknown>";
    }
    return str_of(name.get(), "<unknown>");
}

// Clears the pending error; the Refs release the fetched references on return, and with nothing
// pending the value is null.
std::string take_error_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t(type), v(value), tb(traceback);
    if (!v) return "<unknown error>";
    return type_name(v.get()) + ": " + str_of(v.get(), "<exception str() failed>");
}

PyObject* internal_error_type() {
    // The class is created on first use and kept for the process. If creation fails, type stays
    // null and the next call tries again.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewException("vantelis.InternalError", PyExc_BaseException, nullptr);
        if (type == nullptr) throw PythonError{};
    }
    return type;
}

namespace {
void raise_internal_error(const char* message) noexcept {
    PyObject* type = nullptr;
    try {
        type = internal_error_type();
    } catch (const PythonError&) {
        return;  // the failure to create the class is the error reported
    }
    PyErr_SetString(type, message);
}

// stderr through Python's own stream, so that notebooks and captured test output see it too.
void write_stderr(const std::string& text) noexcept {
    // PySys_WriteStderr truncates output past 1000 bytes, hence 900-byte chunks. "%s" keeps any %
    // in the text literal.
    for (std::size_t at = 0; at < text.size(); at += 900) {
        std::string chunk = text.substr(at, 900);
        PySys_WriteStderr("%s", chunk.c_str());
    }
}
}  // namespace

bool internal_error_pending() {
    PyObject* pending = PyErr_Occurred();
    if (pending == nullptr) return false;
    PyObject* type;
    try {
        type = internal_error_type();
    } catch (const PythonError&) {
        // Failing to create the class counts as no match.
        return false;
    }
    return PyErr_GivenExceptionMatches(pending, type) != 0;
}

// The original is printed with its traceback, and PyErr_PrintEx clears it without setting
// sys.last_* variables. A fresh InternalError with the same message is then raised, so the caller
// sees a vantelis InternalError.
void pass_on_internal_error() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string message = value ? str_of(value, "<exception str() failed>") : std::string();
    write_stderr("vantelis: InternalError raised by Python code called from vantelis:\n");
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    raise_internal_error(message.c_str());
    throw PythonError{};
}

// The report gives the failure's file, line and function; if building it throws, the fixed message
// is raised instead.
void report_internal_failure(const vantelis::InternalFailure& failure) noexcept {
    try {
        std::string report = "vantelis: internal failure: " + failure.message + "\n  at " +
                             failure.where.file_name() + ":" + std::to_string(failure.where.line()) + " in " +
                             failure.where.function_name() + "\n";
        write_stderr(report);
        raise_internal_error(failure.message.empty() ? "internal failure" : failure.message.c_str());
    } catch (...) {
        raise_internal_error("internal failure");
    }
}

void report_unexpected(const char* what) noexcept {
    std::string text = what ? what : "unknown C++ exception";
    write_stderr("vantelis: internal failure: unexpected C++ exception: " + text + "\n");
    raise_internal_error(text.c_str());
}

// Name "samples" with factors {1000, 3} gives "samples of 1000 x 3 elements is too large"; no name
// and no factors give "size is too large".
std::string size_overflow_text(const vantelis::SizeOverflow& overflow) {
    std::string text = overflow.name() != nullptr ? overflow.name() : "size";
    const std::span<const std::size_t> factors = overflow.factors();
    for (std::size_t i = 0; i < factors.size(); ++i) {
        text += i == 0 ? " of " : " x ";
        text += std::to_string(factors[i]);
    }
    if (!factors.empty()) text += " elements";
    return text + " is too large";
}

// PythonError means the exception is already pending, so nothing is set. The specific handlers
// precede std::exception, since bad_alloc and length_error derive from it. length_error, such as
// growth past a vector's max_size, becomes MemoryError.
bool run_guarded(void (*body)(void*), void* context) noexcept {
    try {
        body(context);
        return true;
    } catch (const PythonError&) {
    } catch (const Raise& raised) {
        set_error_text(raised.type, raised.message);
    } catch (const vantelis::InternalFailure& failure) {
        report_internal_failure(failure);
    } catch (const vantelis::SizeOverflow& overflow) {
        try {
            set_error_text(PyExc_MemoryError, size_overflow_text(overflow));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();  // no room even for the text
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        report_unexpected(e.what());
    } catch (...) {
        report_unexpected(nullptr);
    }
    return false;
}

namespace {
void poll_signals(void*) {
    // PyErr_CheckSignals runs Python signal handlers; a KeyboardInterrupt from Ctrl-C makes it
    // return negative.
    if (PyErr_CheckSignals() < 0) throw PythonError{};
}
}  // namespace

// The context pointer is null, and poll_signals ignores it.
vantelis::Interrupt interrupt() { return vantelis::Interrupt{&poll_signals, nullptr}; }

}  // namespace vt
