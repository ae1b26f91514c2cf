// Registration of classes and module functions in the module body.
#pragma once

#include "classes.hpp"

namespace vt {

using Step = void (*)(PyObject* module);

// Creates the module from its definition at most once per process: a later call raises
// ImportError (also after `del sys.modules[...]`). Runs the steps of the module body in order;
// the first failing step ends the import, drops the partly filled module and leaves the cell
// empty, so a later import runs everything again.
PyObject* create_module_once(PyModuleDef& def, PyObject*& cell, const Step* steps, std::size_t n_steps);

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
    register_signature(EntryInfo<F>::sig, parse_signature(name, signature_of_doc(name, doc).c_str()), E::arity,
                       E::optional_tail);
    return {name, reinterpret_cast<PyCFunction>(&E::call), METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace vt
