#define VANTELIS_NUMPY_DEFINE_API
#include "numpy.hpp"

#include "format.hpp"

namespace vt {

namespace {
[[gnu::cold]] void import_numpy() {
    // NumPy's loader reads the capsule of numpy._core.multiarray (NumPy 2) or numpy.core.multiarray.
    if (_import_array() < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            std::string why = value ? str_of(value, "") : std::string();
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            PyErr_SetString(PyExc_ImportError, ("vantelis needs NumPy: " + why).c_str());
        }
        PyArray_API = nullptr;
        throw PythonError{};
    }
}
}  // namespace

void ensure_numpy() {
    if (PyArray_API == nullptr) import_numpy();
}

namespace detail {

namespace {
[[noreturn]] void wrong_array(PyObject* o, const char* dtype_name, int ndim) {
    std::string message = cat("'", type_name(o), "' object cannot be converted to a ", ndim, "-D ", dtype_name, " array");
    if (PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        Ref dtype(PyObject_GetAttrString(o, "dtype"));
        std::string have = dtype ? str_of(dtype.get(), "?") : "?";
        if (!dtype) PyErr_Clear();
        message += cat(" (got ", have, ", ", PyArray_NDIM(a), "-D)");
    }
    set_type_error(message);
}
}  // namespace

void raise_not_contiguous() { throw Raise{PyExc_TypeError, "The given array is not contiguous"}; }

namespace {
// The checks every array argument meets, on `o` as it is now.
VANTELIS_HOT_PATH PyArrayObject* checked(PyObject* o, int dtype, const char* dtype_name, int ndim, bool contiguous) {
    if (!PyArray_Check(o)) wrong_array(o, dtype_name, ndim);
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // Equivalent dtypes are accepted (int64 and longlong); a byte-swapped array never is.
    if (PyArray_NDIM(a) != ndim || !PyArray_EquivTypenums(PyArray_TYPE(a), dtype) || !PyArray_ISNOTSWAPPED(a))
        wrong_array(o, dtype_name, ndim);
    if (contiguous && !(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a))) raise_not_contiguous();
    return a;
}

// A plain ndarray copy in the same memory order: aligned, and made without running any Python
// code (no subclass hooks).
Ref aligned_copy(PyArrayObject* a) {
    Ref copy = owned(PyArray_NewLikeArray(a, NPY_KEEPORDER, nullptr, 0));
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(copy.get()), a) < 0) throw PythonError{};
    return copy;
}
}  // namespace

TakenArray take_array(PyObject* o, int dtype, const char* dtype_name, int ndim, bool contiguous) {
    ensure_numpy();
    PyArrayObject* a = checked(o, dtype, dtype_name, ndim, contiguous);
    const bool is_c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
    const bool is_contiguous = is_c_contiguous || PyArray_IS_F_CONTIGUOUS(a);
    // Elements are never read through a misaligned pointer: read an aligned copy instead.
    if (!PyArray_ISALIGNED(a)) return {aligned_copy(a), is_contiguous, is_c_contiguous, true};
    return {Ref::borrowed(o), is_contiguous, is_c_contiguous, false};
}

void recheck_array(TakenArray& taken, int dtype, const char* dtype_name, int ndim, bool contiguous) {
    if (taken.copied) return;  // our own copy: nothing can have changed it
    PyArrayObject* a = checked(taken.array.get(), dtype, dtype_name, ndim, contiguous);
    taken.c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
    taken.contiguous = taken.c_contiguous || PyArray_IS_F_CONTIGUOUS(a);
    if (!PyArray_ISALIGNED(a)) {
        taken.array = aligned_copy(a);
        taken.copied = true;
    }
}

// The most elements any result may have: NumPy's byte-count limit for the widest element type
// (complex128, 16 bytes), so one limit serves every dtype.
constexpr std::size_t kLimit = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 16;

PyObject* new_array(int dtype, int ndim, const std::size_t* shape, bool zeroed) {
    ensure_numpy();
    npy_intp dims[NPY_MAXDIMS];
    // NumPy refuses a shape whose dimensions multiply past its limit even when another dimension is
    // 0 (an empty array of 2**62 columns), so every dimension counts here, zeros as ones: an
    // impossible shape is a MemoryError naming the result and its shape, never NumPy's own ValueError.
    std::size_t extent = 1;
    bool fits = true;
    for (int i = 0; i < ndim; ++i) {
        const std::size_t d = shape[i] == 0 ? 1 : shape[i];
        fits = fits && extent <= kLimit / d;
        if (fits) extent *= d;
        dims[i] = static_cast<npy_intp>(shape[i]);
    }
    if (!fits) throw vantelis::SizeOverflow("result", std::span(shape, static_cast<std::size_t>(ndim)));
    PyObject* array = zeroed ? PyArray_ZEROS(ndim, dims, dtype, 0) : PyArray_SimpleNew(ndim, dims, dtype);
    return check(array);
}

}  // namespace detail

void require_extent(const char* what, std::uint64_t n) {
    if (n > detail::kLimit) throw vantelis::SizeOverflow(what);
}

}  // namespace vt
