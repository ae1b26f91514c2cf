/*
 * Reads each entry's parameter list from its docstring and checks it once against the C++ arity.
 * The names are interned when the entry is registered. On each call, positional and keyword
 * arguments are bound into slots and reported with CPython's TypeError wording. parse_signature
 * produces a Signature, and register_signature validates it and stores it in the entry's static
 * slot. bind_arguments then reads that slot on every call. wrap_argument_error prefixes a
 * converter's TypeError with the parameter name.
 */
#include "entry.hpp"

#include <cstring>

#include "format.hpp"

namespace vt {

namespace {
// Strips only spaces, tabs and newlines, and an all-blank string gives "".
std::string trim(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t\n");
    if (a == std::string::npos) return "";
    std::size_t b = s.find_last_not_of(" \t\n");
    return s.substr(a, b - a + 1);
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // ["a","b"] gives 'a' and 'b'; ["a","b","c"] gives 'a', 'b', and 'c'.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}
}  // namespace

Signature parse_signature(const std::string& qualname, const char* parenthesised) {
    Signature sig;
    sig.qualname = qualname;
    // A null signature is read as "()", an entry with no parameters.
    std::string text = parenthesised ? parenthesised : "()";
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        vantelis::fail("malformed text signature for " + qualname + ": " + text);
    text = text.substr(1, text.size() - 2);
    // Split at top-level commas (defaults may hold quoted text or brackets).
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    char quote = 0;
    // Inside quotes, brackets and commas are ignored, so "(a, b=(1, 2))" splits into "a" and
    // "b=(1, 2)".
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    // "()" leaves current blank and parts empty, so no parameter is recorded.
    if (!trim(current).empty() || !parts.empty()) parts.push_back(current);
    bool defaults = false;
    for (const std::string& raw : parts) {
        std::string part = trim(raw);
        // Receiver markers are dropped, so names lines up with the C++ function's own parameters.
        if (part == "$self" || part == "$type" || part == "$module") continue;
        std::size_t eq = part.find('=');
        std::string name = trim(part.substr(0, eq));
        // Variadic and positional-only markers are refused, so every parameter may be given by
        // position or keyword.
        if (name.empty() || name[0] == '*' || name == "/") vantelis::fail("unsupported parameter in " + qualname);
        sig.none_default.push_back(eq != std::string::npos && trim(part.substr(eq + 1)) == "None");
        // Required counts the leading run without defaults. "(a, b=1, c=None)" gives required 1
        // and none_default {false, false, true}.
        if (eq != std::string::npos)
            defaults = true;
        else if (defaults)
            vantelis::fail("required parameter after a default in " + qualname);
        else
            ++sig.required;
        sig.names.push_back(name);
    }
    return sig;
}

// For name "xcorr" and doc "xcorr(a, b)\n--\n\nText" this returns "(a, b)". A null doc, another
// name or a missing separator fails.
std::string signature_of_doc(const char* name, const char* doc) {
    std::size_t n = std::strlen(name);
    const char* end = doc ? std::strstr(doc, "\n--\n\n") : nullptr;
    if (!doc || std::strncmp(doc, name, n) != 0 || doc[n] != '(' || end == nullptr)
        vantelis::fail(std::string("docstring of ") + name + " must begin with its text signature");
    return std::string(doc + n, end);
}

void register_signature(Signature& slot, Signature parsed, std::size_t arity, std::size_t optional_tail) {
    if (parsed.names.size() != arity)
        vantelis::fail(cat(parsed.qualname, ": the text signature names ", parsed.names.size(),
                           " parameters, the C++ function takes ", arity));
    // Every defaulted parameter must lie in the trailing run of std::optional parameters. With
    // arity 3, required 1 and optional_tail 1, 2 > 1 fails. names.size() equals arity here and
    // required never exceeds it, so the subtraction cannot wrap.
    if (arity - parsed.required > optional_tail)
        vantelis::fail(parsed.qualname + ": parameters with a default must be std::optional in C++");
    for (const std::string& name : parsed.names) {
        // Interned names let keyword lookup usually succeed on pointer identity.
        PyObject* s = PyUnicode_InternFromString(name.c_str());
        if (s == nullptr) throw PythonError{};
        parsed.interned.emplace_back(s);
    }
    // The slot is assigned only after every check and intern succeeded, so a failure leaves it
    // unchanged.
    slot = std::move(parsed);
}

void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const std::size_t n = sig.names.size();
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (static_cast<std::size_t>(given) > n) {
        // With n 3, required 1 and 4 given: "f() takes from 1 to 3 positional arguments but 4 were
        // given".
        std::string takes = sig.required == n ? cat(n) : cat("from ", sig.required, " to ", n);
        set_type_error(cat(sig.qualname, "() takes ", takes, " positional argument", n == 1 && sig.required == n ? "" : "s",
                           " but ", given, given == 1 ? " was" : " were", " given"));
    }
    // The slots borrow from the args tuple and are valid while it lives.
    for (Py_ssize_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, i);
    for (std::size_t i = static_cast<std::size_t>(given); i < n; ++i) slots[i] = nullptr;

    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) set_type_error(sig.qualname + "() keywords must be strings");
            std::size_t index = n;
            // Pointer identity first; a key that is not the same interned object falls back to a
            // value comparison.
            for (std::size_t i = 0; i < n; ++i) {
                if (key == sig.interned[i]) {
                    index = i;
                    break;
                }
            }
            if (index == n) {
                for (std::size_t i = 0; i < n; ++i) {
                    int eq = PyUnicode_Compare(key, sig.interned[i]);
                    // PyUnicode_Compare returns -1 both for "less than" and for failure, so the
                    // pending error decides.
                    if (eq == -1 && PyErr_Occurred()) throw PythonError{};
                    if (eq == 0) {
                        index = i;
                        break;
                    }
                }
            }
            if (index == n)
                set_type_error(cat(sig.qualname, "() got an unexpected keyword argument '", str_of(key, "?"), "'"));
            // A slot already filled by a positional or earlier keyword argument is a duplicate.
            if (slots[index] != nullptr)
                set_type_error(cat(sig.qualname, "() got multiple values for argument '", sig.names[index], "'"));
            slots[index] = value;
        }
    }
    std::vector<std::string> missing;
    // Only the leading required slots must be filled; an absent optional one stays null and
    // convert_argument reads it as not given.
    for (std::size_t i = 0; i < sig.required; ++i)
        if (slots[i] == nullptr) missing.push_back(sig.names[i]);
    if (!missing.empty())
        set_type_error(cat(sig.qualname, "() missing ", missing.size(), " required positional argument",
                           missing.size() == 1 ? "" : "s", ": ", quoted_list(missing)));
}

void wrap_argument_error(const std::string& name) {
    // An InternalError is passed on before the TypeError test, so it is never wrapped. A
    // non-TypeError stays pending and is rethrown unchanged.
    if (internal_error_pending()) pass_on_internal_error();
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // The value becomes the cause, so it keeps its own traceback.
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    std::string message = "argument '" + name + "': " + (value ? str_of(value, "") : std::string());
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    // If the new TypeError cannot be built, the original value is dropped and that construction
    // error is reported instead.
    Ref wrapped(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
    if (!wrapped) {
        Py_XDECREF(value);
        throw PythonError{};
    }
    // type and traceback are already released, and the value's reference now belongs to the cause.
    PyException_SetCause(wrapped.get(), value);  // steals value
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
    throw PythonError{};
}

}  // namespace vt
