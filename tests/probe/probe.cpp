// Entries that fail on purpose, through the real entry guard and kernel.
#include <stdexcept>

#include "bind/kernel.hpp"

namespace {

// Counter is exposed to Python as the class "Counter" and keeps its running total as an unsigned
// 64-bit integer.
struct Counter {
    std::uint64_t value = 0;
};

Counter make_counter() { return Counter{}; }
// The amount is cast to uint64, so any fraction is dropped: add(2.9) raises value by 2.
void add(Counter& self, double amount) { self.value += static_cast<std::uint64_t>(amount); }
std::uint64_t value(const Counter& self) { return self.value; }
std::string counter_repr(const Counter& self) { return vt::cat("Counter(value=", self.value, ")"); }

const vt::ClassDef& counter_class() {
    // The static is initialised on the first call only, so every later call returns the same class
    // definition.
    static const vt::ClassDef& def = vt::keep_class<Counter>(
        vt::ClassBuilder<Counter>("Counter", "A counter.\n\n# Example\n", "()")
            .constructor<&make_counter>()
            .method<&add>("add", "add($self, amount)\n--\n\nAdd.")
            .getter<&value>("value", "")
            .repr<&counter_repr>());
    return def;
}

void fail_now(std::string text) { vantelis::fail(text); }
// These two entries let tests see what the entry guard makes of a std::bad_alloc and of an
// arbitrary runtime_error.
void throw_bad_alloc() { throw std::bad_alloc(); }
void throw_unexpected() { throw std::runtime_error("something odd"); }
// The shape is passed straight through, so the test alone chooses how large the requested array
// is.
vt::NewArray<double> huge_array(std::uint64_t rows, std::uint64_t cols) { return vt::NewArray<double>({rows, cols}); }
std::uint64_t count_of(const Counter& counter) { return counter.value; }
// Calls fn with no arguments. A null result means Python raised: an internal error pending at that
// point is passed on first, and otherwise PythonError is thrown.
double call_float(vt::Ref fn) {
    vt::Ref result(PyObject_CallObject(fn.get(), nullptr));
    if (!result) {
        if (vt::internal_error_pending()) vt::pass_on_internal_error();
        throw vt::PythonError{};
    }
    return PyFloat_AsDouble(result.get());
}
std::uint64_t sized(std::uint64_t n) {
    std::uint64_t got = 0;
    // For n of 1, 4 or 8 the lambda receives a size whose call yields that n. Any other n, such as
    // 3, makes with_size return false, and the ValueError then lists the allowed sizes and "got
    // 3".
    if (!vt::with_size<1, 4, 8>(n, [&](auto size) { got = size(); }))
        vt::raise_value_error(vt::cat("channels must be ", vt::allowed_sizes<1, 4, 8>(), ", got ", n));
    return got;
}
std::string texts(float f, double d) {
    // The same value is joined under each formatter, separated by "|", with fixed using 4 digits
    // and exponent using 6, so a test can compare them side by side.
    return vt::cat(f, "|", d, "|", vt::fixed(d, 4), "|", vt::exponent(d, 6), "|", true);
}
std::string lowered(vt::LowerString s) { return s.text; }
std::vector<double> floats(std::vector<double> values) { return values; }
// Without x the result is -7, and float_default below gives 0.5, which matches its docstring.
std::int64_t optional_default(std::optional<std::int64_t> x) { return x.value_or(-7); }
double float_default(std::optional<double> x) { return x.value_or(0.5); }
void refuse_name(std::string name) { vt::raise_value_error("Unknown window type '" + name + "'"); }
bool is_c_order(vt::Array<double, 2, vt::Layout::Any> a) { return a.c_contiguous(); }
// Layout::Any lets strided input through conversion, so contiguity is checked only here in the
// body.
double later_contiguous(vt::Array<float, 1, vt::Layout::Any> x, double scale) {
    x.require_contiguous();
    double sum = 0.0;
    for (float v : x.span()) sum += v;
    return sum * scale;
}

// The definition has no docstring, no per-module state and no methods, so everything is added by
// the steps.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kernel_probe", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

void add_counter(PyObject* module) { vt::add_class(module, counter_class()); }

// Fails while sys._probe_fail is true, to exercise a failed and retried import.
void maybe_fail(PyObject*) {
    // PySys_GetObject returns a borrowed reference, or null when the name is unset, and it does
    // not raise.
    vt::Ref flag(PySys_GetObject("_probe_fail") ? vt::Ref::borrowed(PySys_GetObject("_probe_fail")) : vt::Ref());
    if (flag && PyObject_IsTrue(flag.get())) vt::raise_value_error("probe import failed on purpose");
}

void add_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        vt::function<&fail_now>("fail_now", "fail_now(text)\n--\n\n"),
        vt::function<&throw_bad_alloc>("throw_bad_alloc", "throw_bad_alloc()\n--\n\n"),
        vt::function<&throw_unexpected>("throw_unexpected", "throw_unexpected()\n--\n\n"),
        vt::function<&huge_array>("huge_array", "huge_array(rows, cols)\n--\n\n"),
        vt::function<&count_of>("count_of", "count_of(counter)\n--\n\n"),
        vt::function<&call_float>("call_float", "call_float(fn)\n--\n\n"),
        vt::function<&sized>("sized", "sized(n)\n--\n\n"),
        vt::function<&texts>("texts", "texts(f, d)\n--\n\n"),
        vt::function<&lowered>("lowered", "lowered(s)\n--\n\n"),
        vt::function<&floats>("floats", "floats(values)\n--\n\n"),
        vt::function<&optional_default>("optional_default", "optional_default(x=None)\n--\n\n"),
        vt::function<&float_default>("float_default", "float_default(x=0.5)\n--\n\n"),
        vt::function<&refuse_name>("refuse_name", "refuse_name(name)\n--\n\n"),
        vt::function<&is_c_order>("is_c_order", "is_c_order(a)\n--\n\n"),
        vt::function<&later_contiguous>("later_contiguous", "later_contiguous(x, scale)\n--\n\n"),
    };
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}

// The steps run in this order, so maybe_fail fails after Counter is added but before any function
// is.
constexpr vt::Step kSteps[] = {add_counter, maybe_fail, add_functions};
PyObject* module_cell = nullptr;

}  // namespace

VT_MODULE_INIT(kernel_probe) {
    return vt::guard([] { return vt::create_module_once(module_def, module_cell, kSteps, std::size(kSteps)); });
}
