// The window functions: apply_window, window_coefficient, coherent_gain, equivalent_noise_bandwidth.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bind/kernel.hpp"
#include "window.hpp"

namespace {

using vt::F32Signal;

// These functions quote the name as the caller gave it (the spectral classes do not).
vantelis::WindowType window_named(const vt::LowerString& name) {
    const auto parsed = vantelis::parse_spectral_window(name.text);
    if (!parsed) {
        vt::raise_value_error(vt::cat("Unknown window type '", name.original,
                                    "'. Use: 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'"));
    }
    return *parsed;
}

// The signal is taken with any strides so that its layout is reported after the window name.
vt::NewArray<float> apply_window(F32Signal signal, vt::LowerString window_type) {
    const vantelis::WindowType window = window_named(window_type);
    signal.require_contiguous();
    const std::size_t n = signal.size();
    vt::NewArray<float> out({n});
    for (std::size_t i = 0; i < n; ++i) out[i] = vantelis::window_coefficient(window, i, n) * signal[i];
    return out;
}

double window_coefficient(vt::LowerString window_type, std::uint64_t index, std::uint64_t length) {
    const vantelis::WindowType window = window_named(window_type);
    if (length == 0) vt::raise_value_error("Window length must be positive");
    if (index >= length) vt::raise_value_error("Index must be less than length");
    return vantelis::window_coefficient(window, index, length);
}

double coherent_gain(vt::LowerString window_type, std::uint64_t length) {
    return vantelis::coherent_gain(window_named(window_type), length, vt::interrupt());
}

double equivalent_noise_bandwidth(vt::LowerString window_type, std::uint64_t length) {
    return vantelis::equivalent_noise_bandwidth(window_named(window_type), length, vt::interrupt());
}

}  // namespace

void register_window_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        vt::function<&apply_window>(
            "apply_window",
            "apply_window(signal, window_type)\n--\n\n"
            "Apply a window function to a signal and return the windowed signal.\n\n"
            "Sample i of n is multiplied by the coefficient of the symmetric window on x = i / (n - 1).\n\n"
            "Args:\n"
            "    signal (numpy.ndarray): Input signal as 1D float32 array.\n"
            "    window_type (str): Window type name.\n\n"
            "Returns:\n"
            "    numpy.ndarray: Windowed signal as 1D float32 array.\n\n"
            "Raises:\n"
            "    ValueError: If the window name is unknown.\n\n"
            "Example:\n"
            "    >>> import numpy as np\n"
            "    >>> import vantelis as vtl\n"
            "    >>> windowed = vtl.apply_window(np.ones(256, dtype=np.float32), \"hann\")"),
        vt::function<&window_coefficient>(
            "window_coefficient",
            "window_coefficient(window_type, index, length)\n--\n\n"
            "Get a single window coefficient.\n\n"
            "Args:\n"
            "    window_type (str): Window type name.\n"
            "    index (int): Sample index within the window.\n"
            "    length (int): Total window length.\n\n"
            "Returns:\n"
            "    float: The window coefficient at the given index.\n\n"
            "Raises:\n"
            "    ValueError: If the name is unknown, the length is 0 or the index is not below it."),
        vt::function<&coherent_gain>(
            "coherent_gain",
            "coherent_gain(window_type, length)\n--\n\n"
            "Compute the coherent gain of a window function.\n\n"
            "Args:\n"
            "    window_type (str): Window type name.\n"
            "    length (int): Window length.\n\n"
            "Returns:\n"
            "    float: The coherent gain (sum of coefficients / length)."),
        vt::function<&equivalent_noise_bandwidth>(
            "equivalent_noise_bandwidth",
            "equivalent_noise_bandwidth(window_type, length)\n--\n\n"
            "Compute the equivalent noise bandwidth of a window function.\n\n"
            "Args:\n"
            "    window_type (str): Window type name.\n"
            "    length (int): Window length.\n\n"
            "Returns:\n"
            "    float: The equivalent noise bandwidth in bins."),
    };
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}
