// NumPy arrays at the boundary: typed views of input arrays and new C-ordered result arrays.
//
// NumPy's C API is loaded on first use (the first call that takes or returns an array), so that
// `import vantelis` stays cheap; a missing NumPy is an ImportError of that call.
#pragma once

#include "python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vantelis_ARRAY_API
#ifndef VANTELIS_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>

namespace vt {

// Every array taken or made asks first: on the path of every call, the import itself aside.
VANTELIS_HOT_PATH void ensure_numpy();

template <class T> struct Dtype;
template <> struct Dtype<float> { static constexpr int num = NPY_FLOAT32; static constexpr const char* name = "float32"; };
template <> struct Dtype<double> { static constexpr int num = NPY_FLOAT64; static constexpr const char* name = "float64"; };
template <> struct Dtype<std::int64_t> { static constexpr int num = NPY_INT64; static constexpr const char* name = "int64"; };
template <> struct Dtype<bool> { static constexpr int num = NPY_BOOL; static constexpr const char* name = "bool"; };
template <> struct Dtype<std::complex<float>> { static constexpr int num = NPY_COMPLEX64; static constexpr const char* name = "complex64"; };
template <> struct Dtype<std::complex<double>> { static constexpr int num = NPY_COMPLEX128; static constexpr const char* name = "complex128"; };

// How an input parameter may be laid out in memory.
enum class Layout {
    Contiguous,  // C- or Fortran-contiguous, else TypeError "The given array is not contiguous"
    Any,         // any strides (read at logical positions; require_contiguous() checks later)
};

namespace detail {
struct TakenArray {
    Ref array;          // the caller's array, or an aligned copy of a misaligned one
    bool contiguous;    // whether the caller's array is C- or Fortran-contiguous
    bool c_contiguous;  // whether it is C-contiguous
    bool copied;        // `array` is our own copy, which no Python code can reach
};
// Checks type, dtype (equivalent and in native byte order) and number of dimensions; returns the
// array, copied when it is misaligned so that elements are never read through a misaligned pointer.
VANTELIS_HOT_PATH TakenArray take_array(PyObject* o, int dtype, const char* dtype_name, int ndim, bool contiguous);
// The same checks again on an array taken earlier in the call, just before its data is read:
// Python code run since (a later argument's __float__, say) may have resized or reshaped it.
// Runs no Python code unless a check fails.
VANTELIS_HOT_PATH void recheck_array(TakenArray& taken, int dtype, const char* dtype_name, int ndim, bool contiguous);
[[noreturn]] void raise_not_contiguous();
VANTELIS_HOT_PATH PyObject* new_array(int dtype, int ndim, const std::size_t* shape, bool zeroed);
}  // namespace detail

// For a parameter that alone sets one dimension of a result: refuses a value no result array can
// have as a dimension, with MemoryError "{what} is too large", so that the message names the
// parameter even when another dimension makes the result empty.
void require_extent(const char* what, std::uint64_t n);

// Read-only view of an input array of element type T and ND dimensions, valid during the call.
// Elements are read at their logical positions whatever the strides; `data()` (contiguous layouts
// only) is the buffer in memory order, and `fortran()` tells which order that is.
template <class T, int ND, Layout L = Layout::Contiguous>
class Array {
public:
    static constexpr int ndim = ND;
    static constexpr Layout layout = L;

    // A checked array whose view (data pointer, shape, strides) is not read yet: view() does that.
    // The kernel converts every argument first and reads the views last, so that no Python code
    // runs between reading a view and the call that uses it.
    explicit Array(detail::TakenArray taken) : taken_(std::move(taken)) {}

    // Re-checks the array and reads its view; the accessors below are valid after this.
    void view() {
        detail::recheck_array(taken_, Dtype<T>::num, Dtype<T>::name, ND, L == Layout::Contiguous);
        auto* a = reinterpret_cast<PyArrayObject*>(taken_.array.get());
        memory_contiguous_ = PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a);
        data_ = static_cast<const char*>(PyArray_DATA(a));
        for (int i = 0; i < ND; ++i) {
            shape_[i] = static_cast<std::size_t>(PyArray_DIMS(a)[i]);
            strides_[i] = PyArray_STRIDES(a)[i];
        }
        fortran_ = ND > 1 && !PyArray_IS_C_CONTIGUOUS(a) && PyArray_IS_F_CONTIGUOUS(a);
    }

    std::size_t shape(int i) const { return shape_[i]; }
    std::size_t size() const {
        std::size_t n = 1;
        for (int i = 0; i < ND; ++i) n *= shape_[i];
        return n;
    }
    std::size_t rows() const requires(ND >= 1) { return shape_[0]; }
    std::size_t cols() const requires(ND >= 2) { return shape_[1]; }

    const T& operator[](std::size_t i) const requires(ND == 1) {
        return *reinterpret_cast<const T*>(data_ + static_cast<npy_intp>(i) * strides_[0]);
    }
    const T& operator()(std::size_t i) const requires(ND == 1) { return (*this)[i]; }
    const T& operator()(std::size_t i, std::size_t j) const requires(ND == 2) {
        return *reinterpret_cast<const T*>(data_ + static_cast<npy_intp>(i) * strides_[0] +
                                           static_cast<npy_intp>(j) * strides_[1]);
    }
    const T& operator()(std::size_t i, std::size_t j, std::size_t k) const requires(ND == 3) {
        return *reinterpret_cast<const T*>(data_ + static_cast<npy_intp>(i) * strides_[0] +
                                           static_cast<npy_intp>(j) * strides_[1] +
                                           static_cast<npy_intp>(k) * strides_[2]);
    }

    // Whether the caller's array is C- or Fortran-contiguous. A parameter with Layout::Any whose
    // contiguity is checked later in the call than its conversion uses require_contiguous() at
    // that point: TypeError "The given array is not contiguous".
    bool contiguous() const { return taken_.contiguous; }
    bool c_contiguous() const { return taken_.c_contiguous; }
    void require_contiguous() const {
        if (!taken_.contiguous) detail::raise_not_contiguous();
    }

    // The elements in memory order (C order unless fortran()); contiguous arrays only.
    const T* data() const {
        if (!memory_contiguous_) vantelis::fail("data() of an array that is not contiguous");
        return reinterpret_cast<const T*>(data_);
    }
    bool fortran() const { return fortran_; }
    std::span<const T> span() const requires(ND == 1) { return {data(), shape_[0]}; }
    // require_contiguous(), then span().
    std::span<const T> contiguous_span() const requires(ND == 1) {
        require_contiguous();
        return span();
    }
    // True when row i of a 2-D array is a contiguous run of cols() elements.
    bool rows_contiguous() const requires(ND == 2) {
        return shape_[1] <= 1 || strides_[1] == static_cast<npy_intp>(sizeof(T));
    }
    const T* row(std::size_t i) const requires(ND == 2) {
        return reinterpret_cast<const T*>(data_ + static_cast<npy_intp>(i) * strides_[0]);
    }
    // Row i as cols() contiguous values: the row in place when it is contiguous, else gathered
    // into `staging` (room for cols() values), which is then returned.
    const T* row_or_gather(std::size_t i, T* staging) const requires(ND == 2) {
        if (rows_contiguous()) return row(i);
        for (std::size_t j = 0; j < shape_[1]; ++j) staging[j] = (*this)(i, j);
        return staging;
    }

    // Copies the elements in logical row-major order into out (size() elements).
    void copy_to(T* out) const {
        if constexpr (ND == 1) {
            if (strides_[0] == static_cast<npy_intp>(sizeof(T))) {
                if (shape_[0]) std::memcpy(out, data_, shape_[0] * sizeof(T));
                return;
            }
            for (std::size_t i = 0; i < shape_[0]; ++i) out[i] = (*this)[i];
        } else if constexpr (ND == 2) {
            for (std::size_t i = 0; i < shape_[0]; ++i) {
                if (rows_contiguous()) {
                    if (shape_[1]) std::memcpy(out + i * shape_[1], row(i), shape_[1] * sizeof(T));
                } else {
                    for (std::size_t j = 0; j < shape_[1]; ++j) out[i * shape_[1] + j] = (*this)(i, j);
                }
            }
        } else {
            std::size_t n = 0;
            for (std::size_t i = 0; i < shape_[0]; ++i)
                for (std::size_t j = 0; j < shape_[1]; ++j)
                    for (std::size_t k = 0; k < shape_[2]; ++k) out[n++] = (*this)(i, j, k);
        }
    }

    PyObject* object() const { return taken_.array.get(); }

private:
    detail::TakenArray taken_;
    const char* data_ = nullptr;
    std::size_t shape_[ND] = {};
    npy_intp strides_[ND] = {};
    bool fortran_ = false;
    bool memory_contiguous_ = false;
};

// The parameter types used across the module.
using F32Array1 = Array<float, 1>;
using F64Array1 = Array<double, 1>;
using I64Array1 = Array<std::int64_t, 1>;
using F32Block = Array<float, 2, Layout::Any>;
// A 1-D float32 signal whose contiguity is checked later in the call (contiguous_span()).
using F32Signal = Array<float, 1, Layout::Any>;
using F64Array2 = Array<double, 2>;
using F64Array3 = Array<double, 3>;

// A new, writeable, C-ordered result array; the core writes straight into data().
template <class T>
class NewArray {
public:
    NewArray(std::initializer_list<std::size_t> shape, bool zeroed = false)
        : NewArray(shape.begin(), shape.size(), zeroed) {}
    NewArray(const std::size_t* shape, std::size_t ndim, bool zeroed = false) {
        ref_ = Ref(detail::new_array(Dtype<T>::num, static_cast<int>(ndim), shape, zeroed));
        data_ = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ref_.get())));
        size_ = 1;
        for (std::size_t i = 0; i < ndim; ++i) size_ *= shape[i];
    }
    T* data() { return data_; }
    std::span<T> span() { return {data_, size_}; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    PyObject* release() { return ref_.release(); }
    PyObject* object() const { return ref_.get(); }

private:
    Ref ref_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vt
