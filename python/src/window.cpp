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

// The errors coherent_gain and equivalent_noise_bandwidth share, spelled once for both docstrings.
#define WINDOW_SUM_RAISES                                                                            \
    "Raises:\n"                                                                                      \
    "    ValueError: If the window name is unknown.\n"                                               \
    "    TypeError: If window_type is not a str or length is not an integer.\n"                      \
    "    OverflowError: If length is negative or does not fit an unsigned 64-bit integer.\n\n"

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
            "    ValueError: If the window name is unknown.\n"
            "    TypeError: If the signal is not a 1D float32 array, or is not contiguous.\n\n"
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
            "The window is the symmetric form every function and class of this module uses, sample i\n"
            "of n at x = i / (n - 1), not the periodic form of scipy.signal.get_window's default: for\n"
            "'hann' and a length of 8 the gain is 0.4375, where the periodic window gives 0.5. The sum\n"
            "of the float32 coefficients runs in float64 (so 0.4375000074505806 here). A length of 1\n"
            "gives 1.0, a length of 0 gives 0.0.\n\n"
            "Args:\n"
            "    window_type (str): Window name, matched after lower-casing: 'rectangular' (or 'rect'),\n"
            "        'hann' (or 'hanning'), 'hamming', 'blackman' or 'blackman_harris' (or\n"
            "        'blackmanharris').\n"
            "    length (int): Window length.\n\n"
            "Returns:\n"
            "    float: The coherent gain (sum of coefficients / length).\n\n"
            WINDOW_SUM_RAISES
            "Example:\n"
            "    ```python\n"
            "    import vantelis as vtl\n\n"
            "    assert abs(vtl.coherent_gain(\"hann\", 8) - 0.4375) < 1e-7  # periodic form: 0.5\n"
            "    ```"),
        vt::function<&equivalent_noise_bandwidth>(
            "equivalent_noise_bandwidth",
            "equivalent_noise_bandwidth(window_type, length)\n--\n\n"
            "Compute the equivalent noise bandwidth of a window function.\n\n"
            "length * sum(w^2) / sum(w)^2 over the symmetric window, sample i of n at x = i / (n - 1),\n"
            "not the periodic form of scipy.signal.get_window's default: for 'hann' and a length of 8\n"
            "it is 1.714, where the periodic window gives 1.5 (which the symmetric one nears as the\n"
            "length grows). The sums of the float32 coefficients run in float64. A length of 1 gives\n"
            "1.0; a length of 0, or a window whose coefficients sum to 0, gives 0.0.\n\n"
            "Args:\n"
            "    window_type (str): Window name, one of those coherent_gain takes.\n"
            "    length (int): Window length.\n\n"
            "Returns:\n"
            "    float: The equivalent noise bandwidth in bins.\n\n"
            WINDOW_SUM_RAISES
            "Example:\n"
            "    ```python\n"
            "    import vantelis as vtl\n\n"
            "    assert abs(vtl.equivalent_noise_bandwidth(\"hann\", 8) - 12 / 7) < 1e-7  # periodic: 1.5\n"
            "    ```"),
    };
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}

#undef WINDOW_SUM_RAISES
