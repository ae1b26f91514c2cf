// The module: its entry point, its once-per-process cell and the module body, whose steps add
// every class and function group in a fixed order (the order of __all__).
#include "bind/kernel.hpp"

// Class descriptions and function groups, each from its own binding source.
const vt::ClassDef& iir_filter_class();  // below, at the end of this file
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
const vt::ClassDef& edf_recording_class();
const vt::ClassDef& online_cov_class();
const vt::ClassDef& oasis_deconvolution_class();
const vt::ClassDef& waveform_pca_class();
const vt::ClassDef& template_matcher_class();
void register_spike_sort_functions(PyObject* module);
void register_edf_functions(PyObject* module);
const vt::ClassDef& tangent_space_class();
const vt::ClassDef& mdm_classifier_class();
const vt::ClassDef& kalman_filter_class();
const vt::ClassDef& lda_class();
const vt::ClassDef& online_cov_class();
void register_riemannian_functions(PyObject* module);
const vt::ClassDef& ica_class();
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

// =================================================================================================
// IirFilter: Butterworth biquad cascades (core/src/iir.hpp). The class lives beside the module body.
// =================================================================================================

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "iir.hpp"

namespace {

using IirCascades = std::variant<vantelis::BiquadCascade<1>, vantelis::BiquadCascade<2>,
                                 vantelis::BiquadCascade<3>, vantelis::BiquadCascade<4>>;

struct IirFilter {
    IirCascades cascade;
    float sample_rate;
    std::uint32_t order;
};

constexpr const char* kIirDoc =
    "IIR (Infinite Impulse Response) filter with cascaded biquad sections.\n"
    "\n"
    "A Butterworth lowpass, highpass or bandpass of order 2, 4, 6 or 8, run as a cascade of\n"
    "order / 2 second-order sections in direct form I with float32 arithmetic. The section\n"
    "histories are kept between calls, so a signal filtered block by block gives exactly the\n"
    "output of one call. Objects come from the static constructors butterworth_lowpass,\n"
    "butterworth_highpass and butterworth_bandpass; for a bandpass the order counts all poles.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "lp = vtl.IirFilter.butterworth_lowpass(1000.0, 40.0, order=4)\n"
    "t = np.arange(1000) / 1000.0\n"
    "x = (np.sin(2 * np.pi * 10 * t) + np.sin(2 * np.pi * 200 * t)).astype(np.float32)\n"
    "y = lp.process(x)  # keeps the 10 Hz tone, removes the 200 Hz one\n"
    "bp = vtl.IirFilter.butterworth_bandpass(250.0, 8.0, 30.0)\n"
    "```";

constexpr const char* kOrderMessage = "Order must be 2, 4, 6, or 8 (number of sections = order / 2)";

template <class Design>
IirFilter make_iir(float sample_rate, std::uint32_t order, Design design) {
    std::optional<IirFilter> made;
    if (!vt::with_size<2, 4, 6, 8>(order, [&](auto n) {
            using Cascade = vantelis::BiquadCascade<n() / 2>;
            made.emplace(IirFilter{IirCascades(std::in_place_type<Cascade>, design(n)), sample_rate, order});
        }))
        vt::raise_value_error(kOrderMessage);
    return *made;
}

// Each check fails only when its bad relation holds, so NaN passes and yields a NaN filter.
void check_cutoff(float sample_rate, float cutoff) {
    const float nyq = sample_rate * 0.5f;
    if (cutoff <= 0.0f || cutoff >= nyq)
        vt::raise_value_error(vt::cat("Cutoff frequency must be between 0 and ", nyq, " Hz (Nyquist)"));
}

IirFilter butterworth_lowpass(float sample_rate, float cutoff, std::optional<std::uint32_t> order) {
    check_cutoff(sample_rate, cutoff);
    return make_iir(sample_rate, order.value_or(4), [&](auto n) {
        return vantelis::lowpass_sections<n()>(sample_rate, cutoff);
    });
}

IirFilter butterworth_highpass(float sample_rate, float cutoff, std::optional<std::uint32_t> order) {
    check_cutoff(sample_rate, cutoff);
    return make_iir(sample_rate, order.value_or(4), [&](auto n) {
        return vantelis::highpass_sections<n()>(sample_rate, cutoff);
    });
}

IirFilter butterworth_bandpass(float sample_rate, float low_cutoff, float high_cutoff,
                               std::optional<std::uint32_t> order) {
    const float nyq = sample_rate * 0.5f;
    if (low_cutoff >= high_cutoff || low_cutoff <= 0.0f || high_cutoff >= nyq)
        vt::raise_value_error(vt::cat("Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < ",
                                      nyq, " Hz (Nyquist)"));
    return make_iir(sample_rate, order.value_or(4), [&](auto n) {
        return vantelis::bandpass_sections<n()>(sample_rate, low_cutoff, high_cutoff);
    });
}

vt::NewArray<float> iir_process(IirFilter& self, vt::F32Array1 input) {
    const std::size_t n = input.size();
    vt::NewArray<float> out({n});
    std::visit([&](auto& cascade) { vantelis::process_block(cascade, input.data(), out.data(), n); },
               self.cascade);
    return out;
}

void iir_reset(IirFilter& self) {
    std::visit([](auto& cascade) { vantelis::reset_state(cascade); }, self.cascade);
}

float iir_sample_rate(const IirFilter& self) { return self.sample_rate; }
std::uint32_t iir_order(const IirFilter& self) { return self.order; }

std::string iir_repr(const IirFilter& self) {
    return vt::cat("IirFilter(sample_rate=", self.sample_rate, " Hz, order=", self.order, ")");
}

constexpr const char* kOrderArg = "    order: Filter order (2, 4, 6, or 8). Default: 4\n";

}  // namespace

const vt::ClassDef& iir_filter_class() {
    static const std::string lowpass_doc = std::string(
        "butterworth_lowpass(sample_rate, cutoff, order=4)\n--\n\n"
        "Create a Butterworth lowpass filter.\n\n"
        "Args:\n"
        "    sample_rate: Sampling rate in Hz.\n"
        "    cutoff: Cutoff frequency in Hz (-3 dB point), between 0 and sample_rate / 2.\n") +
        kOrderArg + "\nReturns:\n    A new IirFilter.";
    static const std::string highpass_doc = std::string(
        "butterworth_highpass(sample_rate, cutoff, order=4)\n--\n\n"
        "Create a Butterworth highpass filter.\n\n"
        "Args:\n"
        "    sample_rate: Sampling rate in Hz.\n"
        "    cutoff: Cutoff frequency in Hz (-3 dB point), between 0 and sample_rate / 2.\n") +
        kOrderArg + "\nReturns:\n    A new IirFilter.";
    static const std::string bandpass_doc = std::string(
        "butterworth_bandpass(sample_rate, low_cutoff, high_cutoff, order=4)\n--\n\n"
        "Create a Butterworth bandpass filter.\n\n"
        "Args:\n"
        "    sample_rate: Sampling rate in Hz.\n"
        "    low_cutoff: Lower band edge in Hz (-3 dB point).\n"
        "    high_cutoff: Upper band edge in Hz (-3 dB point), below sample_rate / 2.\n") +
        kOrderArg + "\nReturns:\n    A new IirFilter.";
    static const vt::ClassDef& def = vt::keep_class<IirFilter>(
        vt::ClassBuilder<IirFilter>("IirFilter", kIirDoc, nullptr)
            .static_method<&butterworth_lowpass>("butterworth_lowpass", lowpass_doc.c_str())
            .static_method<&butterworth_highpass>("butterworth_highpass", highpass_doc.c_str())
            .static_method<&butterworth_bandpass>("butterworth_bandpass", bandpass_doc.c_str())
            .method<&iir_process>("process",
                                  "process($self, input)\n--\n\n"
                                  "Process a signal through the filter.\n\n"
                                  "Args:\n    input: 1-D contiguous float32 array.\n\n"
                                  "Returns:\n    The filtered signal, a new 1-D float32 array of the same length.")
            .method<&iir_reset>("reset", "reset($self)\n--\n\nReset the filter state (clear delay lines).")
            .getter<&iir_sample_rate>("sample_rate", "Get the sample rate of the filter.")
            .getter<&iir_order>("order", "Get the filter order.")
            .repr<&iir_repr>());
    return def;
}
