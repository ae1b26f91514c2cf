#define VANTELIS_NUMPY_DEFINE_API
#include "numpy.hpp"

#include "format.hpp"

namespace vt {

void ensure_numpy() {
    if (PyArray_API != nullptr) return;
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

TakenArray take_array(PyObject* o, int dtype, const char* dtype_name, int ndim, bool contiguous) {
    ensure_numpy();
    if (!PyArray_Check(o)) wrong_array(o, dtype_name, ndim);
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // Equivalent dtypes are accepted (int64 and longlong); a byte-swapped array never is.
    if (PyArray_NDIM(a) != ndim || !PyArray_EquivTypenums(PyArray_TYPE(a), dtype) || !PyArray_ISNOTSWAPPED(a))
        wrong_array(o, dtype_name, ndim);
    const bool is_c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
    const bool is_contiguous = is_c_contiguous || PyArray_IS_F_CONTIGUOUS(a);
    if (contiguous && !is_contiguous) raise_not_contiguous();
    if (!PyArray_ISALIGNED(a)) {
        // Elements are never read through a misaligned pointer: read an aligned copy instead.
        return {owned(PyArray_NewCopy(a, NPY_KEEPORDER)), is_contiguous, is_c_contiguous};
    }
    return {Ref::borrowed(o), is_contiguous, is_c_contiguous};
}

PyObject* new_array(int dtype, int ndim, const std::size_t* shape, bool zeroed) {
    ensure_numpy();
    npy_intp dims[NPY_MAXDIMS];
    // NumPy refuses a shape whose dimensions multiply past its limit even when another dimension is
    // 0 (an empty array of 2**62 columns), so every dimension counts here, zeros as ones: an
    // impossible shape is a MemoryError, never NumPy's own ValueError.
    std::size_t extent = 1;
    for (int i = 0; i < ndim; ++i) {
        extent = checked_mul(extent, shape[i] == 0 ? 1 : shape[i]);
        dims[i] = static_cast<npy_intp>(shape[i]);
    }
    if (checked_mul(extent, 16) > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    PyObject* array = zeroed ? PyArray_ZEROS(ndim, dims, dtype, 0) : PyArray_SimpleNew(ndim, dims, dtype);
    return check(array);
}

}  // namespace detail
}  // namespace vt
