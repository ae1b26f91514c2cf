#include "classes.hpp"

#include <cstdio>
#include <cstring>

#include "format.hpp"

namespace vt {


namespace {
std::string format_class_doc(const std::string& name, const char* doc, const char* signature) {
    return signature ? name + signature + "\n--\n\n" + doc : std::string(doc);
}
// Empty docstrings become None.
const char* getter_doc(const char* doc) { return (doc == nullptr || doc[0] == '\0') ? nullptr : doc; }
}  // namespace

void begin_class(ClassDef& def, const char* name, const char* doc, const char* signature, int basicsize,
                 PyTypeObject** cell, destructor dealloc) {
    def.name = name;
    def.spec_name = std::string("builtins.") + name;
    def.doc = format_class_doc(def.name, doc, signature);
    def.basicsize = basicsize;
    def.cell = cell;
    def.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
}

void add_constructor(ClassDef& def, const char* signature, Signature& sig, std::size_t arity,
                     std::size_t optional_tail, void* construct) {
    register_signature(sig, parse_signature(def.name, signature), arity, optional_tail);
    def.slots.push_back({Py_tp_new, construct});
}

void add_method(ClassDef& def, const char* name, const char* doc, Signature& sig, std::size_t arity,
                std::size_t optional_tail, PyCFunction with_args, PyCFunction no_args, bool is_static) {
    const std::string qualname = def.name + "." + name;
    register_signature(sig, parse_signature(qualname, signature_of_doc(name, doc).c_str()), arity, optional_tail);
    if (is_static)
        def.methods.push_back({name, with_args, METH_VARARGS | METH_KEYWORDS | METH_STATIC, doc});
    else if (no_args != nullptr)
        def.methods.push_back({name, no_args, METH_NOARGS, doc});
    else
        def.methods.push_back({name, with_args, METH_VARARGS | METH_KEYWORDS, doc});
}

void add_getter(ClassDef& def, const char* name, const char* doc, getter get) {
    def.getters.push_back({name, get, nullptr, getter_doc(doc), nullptr});
}

void add_slot(ClassDef& def, int slot, void* function) { def.slots.push_back({slot, function}); }

ClassDef finish_class(ClassDef& def, bool constructed) {
    if (!constructed) def.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_construction)});
    def.methods.push_back({nullptr, nullptr, 0, nullptr});
    def.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return std::move(def);
}

namespace {
bool before_3_10() {
    static const bool before = [] {
        int major = 0, minor = 0;
        if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return false;
        return major == 3 && minor < 10;
    }();
    return before;
}

// Before 3.10, PyType_FromSpec stores the class docstring with its signature line already cut
// off, so __text_signature__ (and with it inspect.signature and help) finds nothing. There the
// full text is put back into tp_doc; __doc__ was already set from the cut text, as later versions
// show it. The limited API hides tp_doc, so its slot is located in the two known layouts and
// replaced only where it holds exactly the pointer CPython reports for Py_tp_doc.
void restore_text_signature(PyTypeObject* type, const std::string& doc) {
    if (!before_3_10() || doc.find("\n--\n\n") == std::string::npos) return;
    void* current = PyType_GetSlot(type, Py_tp_doc);
    if (current == nullptr) return;
    // tp_doc follows the PyVarObject header and 19 pointer-sized fields in CPython 3.8 and 3.9.
    auto** slot = reinterpret_cast<void**>(reinterpret_cast<char*>(type) + 3 * sizeof(void*) + 19 * sizeof(void*));
    if (*slot != current) return;
    void* full = PyObject_Malloc(doc.size() + 1);
    if (full == nullptr) return;  // the class still works, without a text signature
    std::memcpy(full, doc.c_str(), doc.size() + 1);
    PyObject_Free(current);
    *slot = full;
}

PyTypeObject* build_class_type(const ClassDef& def) {
    if (def.doc.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        return nullptr;
    }
    // The tables live as long as the process (the ClassDef is kept); CPython points into them.
    static std::vector<std::vector<PyType_Slot>> all_slots;
    std::vector<PyType_Slot> slots = def.slots;
    if (!def.doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc.c_str())});
    // The method and getter tables end with their sentinels (added when the description was made).
    slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(def.methods.data())});
    slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(def.getters.data())});
    slots.push_back({0, nullptr});
    all_slots.push_back(std::move(slots));
    PyType_Spec spec{def.spec_name.c_str(), def.basicsize, 0, Py_TPFLAGS_DEFAULT | def.flags, all_slots.back().data()};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type != nullptr) restore_text_signature(type, def.doc);
    return type;
}
}  // namespace

PyTypeObject* get_class_type(const ClassDef& def) {
    if (*def.cell != nullptr) return *def.cell;
    PyTypeObject* type = build_class_type(def);
    if (type == nullptr) {
        PyObject *t, *cause, *tb;
        PyErr_Fetch(&t, &cause, &tb);
        PyErr_NormalizeException(&t, &cause, &tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        std::string message = "An error occurred while initializing class " + def.name;
        Ref error(PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
        if (!error) {
            Py_XDECREF(cause);
            throw PythonError{};
        }
        if (cause) PyException_SetCause(error.get(), cause);
        PyErr_SetObject(PyExc_RuntimeError, error.get());
        throw PythonError{};
    }
    *def.cell = type;  // kept for the rest of the process, also when the import fails later
    return type;
}

PyTypeObject* class_type(const ClassDef* def) {
    if (def == nullptr) vantelis::fail("class used before its description exists");
    try {
        return get_class_type(*def);
    } catch (const PythonError&) {
        PyErr_PrintEx(0);
        vantelis::fail("failed to create type object for " + def->name);
    }
}

std::string class_name(const ClassDef* def) { return def ? def->name : std::string("<unknown>"); }

void raise_cannot_convert(PyObject* o, const ClassDef* def) {
    set_type_error(cat("'", type_name(o), "' object cannot be converted to '", class_name(def), "'"));
}

void raise_borrow_error(bool exclusive) {
    PyErr_SetString(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
    throw PythonError{};
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    std::string text = "<unknown>";
    if (name)
        text = str_of(name.get(), "<unknown>");
    else
        PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + text).c_str());
    return nullptr;
}

}  // namespace vt
