#include "classes.hpp"

#include "format.hpp"

namespace vt {

std::string format_class_doc(const std::string& name, const char* doc, const char* signature) {
    return signature ? name + signature + "\n--\n\n" + doc : std::string(doc);
}

const char* getter_doc(const char* doc) { return (doc == nullptr || doc[0] == '\0') ? nullptr : doc; }

namespace {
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
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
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
