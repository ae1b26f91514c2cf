// Registration of classes and module functions in the module body.
#pragma once

#include "classes.hpp"

namespace vt {

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
void add_module_attribute(PyObject* module, const char* name, PyObject* value);
void add_string_attribute(PyObject* module, const char* name, const char* text);
// Builds (or fetches) the class's type and adds it under the class name.
void add_class(PyObject* module, const ClassDef& def);
// Makes the builtin function of `def`, bound to the module, and adds it under its __name__.
void add_function(PyObject* module, PyMethodDef& def);

// The static definition of a module function; its docstring begins "name(params)\n--\n\n".
template <auto F>
PyMethodDef function(const char* name, const char* doc) {
    using E = FunctionEntry<F>;
    check_method_doc(name, name, doc);
    register_signature(EntryInfo<F>::sig, parse_signature(name, signature_of_doc(name, doc).c_str()), E::arity,
                       E::optional_tail);
    return {name, reinterpret_cast<PyCFunction>(&E::call), METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace vt
