/*
 * Builds the extension module once and fills it through a list of steps. Every class, function and
 * string registered here goes through add_module_attribute, so the module's __all__ lists each
 * name set by it. Failures leave the Python exception pending and throw PythonError.
 */
#include "module.hpp"

namespace vt {

PyObject* create_module_once(PyModuleDef& def, PyObject*& cell, const Step* steps, std::size_t n_steps) {
    // A non-null cell means an earlier creation finished every step.
    if (cell != nullptr) {
        // Single-phase initialisation, the one the stable ABI of 3.8 offers: one module per process.
        PyErr_Format(PyExc_ImportError,
                     "%s uses single-phase initialization (stable ABI of CPython 3.8) and may only be "
                     "initialized once per interpreter process",
                     def.m_name);
        return nullptr;
    }
    Ref module = owned(PyModule_Create2(&def, PYTHON_ABI_VERSION));
    // A throwing step unwinds through `module`, which drops the partly filled module before the
    // cell is written.
    for (std::size_t i = 0; i < n_steps; ++i) steps[i](module.get());
    // The cell keeps its own extra reference, so the object stays alive while the caller gets the
    // other one.
    cell = Ref::borrowed(module.get()).release();  // never cleared
    return module.release();
}

void add_module_attribute(PyObject* module, const char* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only AttributeError means __all__ is missing; any other lookup error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = owned(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
    } else if (!PyList_Check(all.get())) {
        set_type_error("__all__ must be a list");
    }
    Ref text = owned(PyUnicode_FromString(name));
    // The pending exception is fetched and released so that fail() runs with none set, keeping its
    // text.
    if (PyList_Append(all.get(), text.get()) < 0) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        std::string why = v ? str_of(v, "") : std::string();
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        vantelis::fail("could not append __name__ to __all__: " + why);
    }
    // The name is already in __all__ when this set fails.
    if (PyObject_SetAttrString(module, name, value) < 0) throw PythonError{};
}

void add_string_attribute(PyObject* module, const char* name, const char* text) {
    Ref value = owned(PyUnicode_FromString(text));
    add_module_attribute(module, name, value.get());
}

void add_class(PyObject* module, const ClassDef& def) {
    PyTypeObject* type = get_class_type(def);
    add_module_attribute(module, def.name.c_str(), reinterpret_cast<PyObject*>(type));
}

void add_function(PyObject* module, PyMethodDef& def) {
    // Passing the module name sets the function's __module__.
    Ref module_name = owned(PyModule_GetNameObject(module));
    Ref function = owned(PyCFunction_NewEx(&def, module, module_name.get()));
    Ref name = owned(PyObject_GetAttrString(function.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) set_type_error("__name__ must be a str");
    // `utf8` owns the bytes, so the pointer stays valid through the call.
    Ref utf8 = owned(PyUnicode_AsUTF8String(name.get()));
    add_module_attribute(module, PyBytes_AsString(utf8.get()), function.get());
}

}  // namespace vt
