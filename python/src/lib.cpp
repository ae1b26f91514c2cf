// The module: its entry point, its once-per-process cell and the module body, whose steps add
// every class and function group in a fixed order (the order of __all__).
#include <cstdlib>
#include <string_view>

#include "bind/kernel.hpp"
#include "dispatch.hpp"

// Class descriptions and function groups, each from its own binding source.
const vt::ClassDef& iir_filter_class();
const vt::ClassDef& fir_filter_class();
const vt::ClassDef& ac_coupler_class();
const vt::ClassDef& median_filter_class();
const vt::ClassDef& lms_filter_class();
const vt::ClassDef& nlms_filter_class();
const vt::ClassDef& notch_filter_class();
const vt::ClassDef& car_class();
const vt::ClassDef& surface_laplacian_class();
const vt::ClassDef& channel_router_class();
const vt::ClassDef& pipeline_class();
const vt::ClassDef& online_stats_class();
const vt::ClassDef& threshold_detector_class();
const vt::ClassDef& adaptive_threshold_detector_class();
const vt::ClassDef& zero_crossing_detector_class();
const vt::ClassDef& decimator_class();
const vt::ClassDef& interpolator_class();
const vt::ClassDef& fft_class();
const vt::ClassDef& stft_class();
const vt::ClassDef& multi_band_power_class();
const vt::ClassDef& welch_psd_class();
const vt::ClassDef& adaptive_csp_class();
const vt::ClassDef& artifact_detector_class();
const vt::ClassDef& zscore_artifact_class();
const vt::ClassDef& envelope_follower_class();
const vt::ClassDef& windowed_rms_class();
const vt::ClassDef& hilbert_transform_class();
const vt::ClassDef& cwt_class();
const vt::ClassDef& streaming_percentile_class();
const vt::ClassDef& oasis_deconvolution_class();
const vt::ClassDef& tangent_space_class();
const vt::ClassDef& mdm_classifier_class();
void register_riemannian_functions(PyObject* module);
const vt::ClassDef& ica_class();
const vt::ClassDef& kalman_filter_class();
const vt::ClassDef& lda_class();
const vt::ClassDef& waveform_pca_class();
const vt::ClassDef& template_matcher_class();
void register_spike_sort_functions(PyObject* module);
const vt::ClassDef& edf_recording_class();
void register_edf_functions(PyObject* module);
const vt::ClassDef& online_cov_class();
const vt::ClassDef& clock_offset_class();
const vt::ClassDef& sample_clock_class();
const vt::ClassDef& linear_drift_class();
const vt::ClassDef& offset_buffer_class();
void register_xcorr_functions(PyObject* module);
void register_connectivity_functions(PyObject* module);
void register_cca_functions(PyObject* module);
void register_erp_functions(PyObject* module);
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

// The build of the hot loops: AVX2 where the processor has it, unless VANTELIS_SIMD=baseline asks
// for the baseline one (both give the same bits; the switch is there to compare them, or to rule
// the clones out). The choice is readable as vantelis._simd and is not part of __all__.
void choose_instruction_set(PyObject* module) {
    namespace dispatch = vantelis::dispatch;
    const char* asked = std::getenv("VANTELIS_SIMD");
    const std::string_view want = asked ? asked : "";
    if (want.empty() || want == "auto") {
        dispatch::active = dispatch::avx2_supported() ? dispatch::Path::avx2 : dispatch::Path::baseline;
    } else if (want == "baseline") {
        dispatch::active = dispatch::Path::baseline;
    } else {
        throw vt::Raise{PyExc_ImportError,
                        vt::cat("VANTELIS_SIMD must be 'auto' or 'baseline', not '", want, "'")};
    }
    const char* name = dispatch::active == dispatch::Path::avx2 ? "avx2" : "baseline";
    if (PyModule_AddStringConstant(module, "_simd", name) < 0) throw vt::PythonError{};
}

// The module body, in registration order, which is the order of __all__. The numbers count the
// steps; a function group is one step that adds several names.
constexpr Step kSteps[] = {
    choose_instruction_set,               // before any class: _simd, not in __all__
    add<iir_filter_class>,                // 1
    add<fir_filter_class>,                // 2
    add<ac_coupler_class>,                // 3
    add<median_filter_class>,             // 4
    add<lms_filter_class>,                // 5
    add<nlms_filter_class>,               // 6
    add<notch_filter_class>,              // 7
    add<car_class>,                       // 8
    add<surface_laplacian_class>,         // 9
    add<channel_router_class>,            // 10
    add<pipeline_class>,                  // 11
    add<online_stats_class>,              // 12
    add<threshold_detector_class>,        // 13
    add<adaptive_threshold_detector_class>,  // 14
    add<zero_crossing_detector_class>,    // 15
    add<decimator_class>,                 // 16
    add<interpolator_class>,              // 17
    add<fft_class>,                       // 18
    add<stft_class>,                      // 19
    add<multi_band_power_class>,          // 20
    add<welch_psd_class>,                 // 21
    add<adaptive_csp_class>,              // 22
    add<artifact_detector_class>,         // 23
    add<zscore_artifact_class>,           // 24
    add<envelope_follower_class>,         // 25
    add<windowed_rms_class>,              // 26
    add<hilbert_transform_class>,         // 27
    add<cwt_class>,                       // 28
    add<streaming_percentile_class>,      // 29
    add<oasis_deconvolution_class>,       // 30
    add<tangent_space_class>,             // 31
    add<mdm_classifier_class>,            // 32
    register_riemannian_functions,        // 33 frechet_mean, riemannian_distance, recenter
    add<ica_class>,                       // 34
    add<kalman_filter_class>,             // 35
    add<lda_class>,                       // 36
    add<waveform_pca_class>,              // 37
    add<template_matcher_class>,          // 38
    register_spike_sort_functions,        // 39 extract_waveforms, estimate_noise_mad, detect_spikes, spike_sort
    add<edf_recording_class>,             // 40
    register_edf_functions,               // 41 read_edf
    add<online_cov_class>,                // 42
    add<clock_offset_class>,              // 43
    add<sample_clock_class>,              // 44
    add<linear_drift_class>,              // 45
    add<offset_buffer_class>,             // 46
    register_xcorr_functions,             // 47 xcorr, autocorr, find_peak, index_to_lag, lag_to_index
    register_connectivity_functions,      // 48 coherence, spectral_coherence, phase_locking_value
    register_cca_functions,               // 49 cca, ssvep_references, ssvep_detect
    register_erp_functions,               // 50 epoch_average, XDawnTransformer
    register_window_functions,            // 51 apply_window, window_coefficient, coherent_gain, ...
    add_version,                          // 52 __version__
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vantelis", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* module_cell = nullptr;  // the module of the first successful initialisation

}  // namespace

VT_MODULE_INIT(vantelis) {
    return vt::guard([] { return vt::create_module_once(module_def, module_cell, kSteps, std::size(kSteps)); });
}
