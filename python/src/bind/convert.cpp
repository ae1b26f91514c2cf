/*
 * Integer, bool and string argument conversion, plus the sequence check, done out of line.
 * Integers go through __index__ and a range check, and strings are copied out as UTF-8. Every
 * refusal sets a Python exception and throws PythonError; set_type_error does the throwing for
 * type refusals.
 */
#include "convert.hpp"

#include "format.hpp"

namespace vt {

namespace {
Ref as_index(PyObject* o) {
    // An int, or a subclass of int, is used as it is. Anything else is passed through __index__.
    if (PyLong_Check(o)) return Ref::borrowed(o);
    return owned(PyNumber_Index(o));  // TypeError for floats and other non-integers
}

std::string utf8(PyObject* s) {
    Ref bytes = owned(PyUnicode_AsUTF8String(s));
    return std::string(PyBytes_AsString(bytes.get()), static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}
}  // namespace

std::uint64_t to_unsigned(PyObject* o, std::uint64_t max) {
    Ref index = as_index(o);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());  // OverflowError when negative or too large
    // The unsigned result of -1 is ULLONG_MAX, which is also a valid value, so only a pending
    // error marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    // max is the target type's limit. For a uint8 parameter, 255 passes and 256 raises this
    // OverflowError.
    if (v > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw PythonError{};
    }
    return v;
}

std::int64_t to_signed(PyObject* o) {
    Ref index = as_index(o);
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    return v;
}

// Only the two singletons pass, so the ints 1 and 0 are refused.
bool From<bool>::convert(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    set_type_error(cat("'", type_name(o), "' object cannot be converted to 'bool'"));
}

std::string From<std::string>::convert(PyObject* o) {
    if (!PyUnicode_Check(o)) set_type_error(cat("'", type_name(o), "' object cannot be converted to 'str'"));
    return utf8(o);
}

LowerString From<LowerString>::convert(PyObject* o) {
    if (!PyUnicode_Check(o)) set_type_error(cat("'", type_name(o), "' object cannot be converted to 'str'"));
    // Python's own str.lower, so that option names match exactly as they would in Python.
    Ref lowered = owned(PyObject_CallMethod(o, "lower", nullptr));
    // The lower-cased text comes first and the text as given second.
    return LowerString{utf8(lowered.get()), utf8(o)};
}

void check_sequence(PyObject* o) {
    // A str passes PySequence_Check, so it is refused first, with its own message.
    if (PyUnicode_Check(o)) set_type_error("'str' object cannot be converted to a sequence");
    if (!PySequence_Check(o)) set_type_error(cat("'", type_name(o), "' object cannot be converted to 'Sequence'"));
}

}  // namespace vt
