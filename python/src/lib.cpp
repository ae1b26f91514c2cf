// The module: its entry point, its once-per-process cell and the module body, whose steps add
// every class and function group in a fixed order (the order of __all__).
#include "bind/kernel.hpp"

// Class descriptions and function groups, each from its own binding source.
const vt::ClassDef& iir_filter_class();
const vt::ClassDef& fir_filter_class();
const vt::ClassDef& ac_coupler_class();
const vt::ClassDef& median_filter_class();
const vt::ClassDef& lms_filter_class();
const vt::ClassDef& nlms_filter_class();
const vt::ClassDef& notch_filter_class();
const vt::ClassDef& pipeline_class();
const vt::ClassDef& online_stats_class();
const vt::ClassDef& decimator_class();
const vt::ClassDef& interpolator_class();
const vt::ClassDef& fft_class();
const vt::ClassDef& stft_class();
const vt::ClassDef& multi_band_power_class();
const vt::ClassDef& welch_psd_class();
const vt::ClassDef& hilbert_transform_class();
const vt::ClassDef& cwt_class();
const vt::ClassDef& streaming_percentile_class();
const vt::ClassDef& online_cov_class();
void register_xcorr_functions(PyObject* module);
void register_connectivity_functions(PyObject* module);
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
    add<iir_filter_class>,                // 1
    add<fir_filter_class>,                // 2
    add<ac_coupler_class>,                // 3
    add<median_filter_class>,             // 4
    add<lms_filter_class>,                // 5
    add<nlms_filter_class>,               // 6
    add<notch_filter_class>,              // 7
    add<pipeline_class>,                  // 11
    add<online_stats_class>,              // 12
    add<decimator_class>,                 // 16
    add<interpolator_class>,              // 17
    add<fft_class>,                       // 18
    add<stft_class>,                      // 19
    add<multi_band_power_class>,          // 20
    add<welch_psd_class>,                 // 21
    add<hilbert_transform_class>,         // 27
    add<cwt_class>,                       // 28
    add<streaming_percentile_class>,      // 29
    add<online_cov_class>,                // 42
    register_xcorr_functions,             // 47 xcorr, autocorr, find_peak, index_to_lag, lag_to_index
    register_connectivity_functions,      // 48 coherence, spectral_coherence, phase_locking_value
    register_window_functions,            // 51 apply_window, window_coefficient, coherent_gain, ...
    add_version,                          // 52 __version__
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vantelis", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* module_cell = nullptr;  // the module of the first successful initialisation

}  // namespace

PyMODINIT_FUNC PyInit_vantelis() {
    return vt::guard([] { return vt::create_module_once(module_def, module_cell, kSteps, std::size(kSteps)); });
}
