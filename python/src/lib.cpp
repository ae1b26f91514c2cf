// The module: its entry point, its once-per-process cell and the module body, whose steps add
// every class and function group in a fixed order (the order of __all__).
#include "bind/kernel.hpp"

// Class descriptions and function groups, each from its own binding source.
const vt::ClassDef& pipeline_class();
const vt::ClassDef& online_stats_class();
const vt::ClassDef& fft_class();
const vt::ClassDef& stft_class();
void register_xcorr_functions(PyObject* module);
void register_window_functions(PyObject* module);

namespace {

constexpr const char* kVersion = "0.4.0";

constexpr const char* kModuleDoc =
    "vantelis: High-performance signal processing for BCI research.\n"
    "\n"
    "This module provides zero-allocation, real-time signal processing primitives\n"
    "implemented in C++ over fixed-size cores for maximum performance.";

using vt::Step;

template <const vt::ClassDef& (*Class)()>
void add(PyObject* module) {
    vt::add_class(module, Class());
}

void add_version(PyObject* module) { vt::add_string_attribute(module, "__version__", kVersion); }

// The module body, in registration order. A class or group joins at its fixed position once
// it exists.
constexpr Step kSteps[] = {
    add<pipeline_class>,      // 11 Pipeline
    add<online_stats_class>,  // 12 OnlineStats
    add<fft_class>,           // 18 Fft
    add<stft_class>,          // 19 Stft
    register_xcorr_functions,   // 47 xcorr, autocorr, find_peak, index_to_lag, lag_to_index
    register_window_functions,  // 51 apply_window, window_coefficient, coherent_gain, equivalent_noise_bandwidth
    add_version,              // 52 __version__
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vantelis", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* module_cell = nullptr;  // the module of the first successful initialisation

}  // namespace

PyMODINIT_FUNC PyInit_vantelis() {
    return vt::guard([] { return vt::create_module_once(module_def, module_cell, kSteps, std::size(kSteps)); });
}
