// Coupling between signals: coherence, spectral_coherence and phase_locking_value.
#include <optional>
#include <string>
#include <tuple>

#include "bind/kernel.hpp"
#include "connectivity.hpp"
#include "window.hpp"

namespace {

using vt::F32Signal;
using Spectrum = std::tuple<vt::NewArray<float>, vt::NewArray<float>>;

constexpr const char* kSizeError = "fft_size must be 256, 512, 1024, 2048, or 4096";

vantelis::WindowType window_of(const std::optional<vt::LowerString>& window) {
    const auto type = vantelis::parse_spectral_window(window ? window->text : std::string("hann"));
    if (!type) vt::raise_value_error(vantelis::kSpectralWindowError);
    return *type;
}

Spectrum coherence(F32Signal signal_a, F32Signal signal_b, std::uint64_t fft_size,
                   std::optional<vt::LowerString> window) {
    const auto a = signal_a.contiguous_span();
    const auto b = signal_b.contiguous_span();
    const auto type = window_of(window);
    if (a.size() < fft_size)
        vt::raise_value_error(vt::cat("signal_a length ", a.size(), " must be >= fft_size ", fft_size));
    if (b.size() < fft_size)
        vt::raise_value_error(vt::cat("signal_b length ", b.size(), " must be >= fft_size ", fft_size));
    std::optional<Spectrum> result;
    vt::with_size<256, 512, 1024, 2048, 4096>(fft_size, [&](auto n) {
        constexpr std::size_t bins = n / 2 + 1;
        vt::NewArray<float> frequencies({bins});
        vt::NewArray<float> values({bins});
        // No sample rate: the frequency axis is in FFT bins.
        for (std::size_t i = 0; i < bins; ++i) frequencies[i] = static_cast<float>(i);
        vantelis::segment_coherence<n>(a.data(), a.size(), b.data(), b.size(), type, values.data(), bins);
        result.emplace(std::move(frequencies), std::move(values));
    });
    if (!result) vt::raise_value_error(kSizeError);
    return std::move(*result);
}

Spectrum spectral_coherence(F32Signal signal_a, F32Signal signal_b, std::uint64_t fft_size, float sample_rate,
                            std::optional<float> overlap, std::optional<vt::LowerString> window) {
    const auto a = signal_a.contiguous_span();
    const auto b = signal_b.contiguous_span();
    const auto type = window_of(window);
    const float overlap_frac = overlap.value_or(0.5f);
    if (a.size() != b.size())
        vt::raise_value_error(vt::cat("Signals must have equal length: ", a.size(), " vs ", b.size()));
    if (a.size() < fft_size)
        vt::raise_value_error(vt::cat("Signal length ", a.size(), " must be >= fft_size ", fft_size));
    vt::check_sample_rate(sample_rate);
    if (!(overlap_frac >= 0.0f && overlap_frac < 1.0f)) vt::raise_value_error("overlap must be in [0.0, 1.0)");
    std::optional<Spectrum> result;
    vt::with_size<256, 512, 1024, 2048, 4096>(fft_size, [&](auto n) {
        constexpr std::size_t bins = n / 2 + 1;
        vt::NewArray<float> frequencies({bins});
        vt::NewArray<float> values({bins});
        vantelis::averaged_coherence<n>(a.data(), a.size(), b.data(), b.size(), type, values.data(), bins,
                                        overlap_frac);
        vantelis::coherence_frequencies<n>(frequencies.data(), bins, sample_rate);
        result.emplace(std::move(frequencies), std::move(values));
    });
    if (!result) vt::raise_value_error(kSizeError);
    return std::move(*result);
}

float phase_locking_value(F32Signal phases_a, F32Signal phases_b) {
    const auto a = phases_a.contiguous_span();
    const auto b = phases_b.contiguous_span();
    if (a.size() != b.size())
        vt::raise_value_error(vt::cat("Phase arrays must have equal length: ", a.size(), " vs ", b.size()));
    if (a.empty()) vt::raise_value_error("Phase arrays must not be empty");
    return vantelis::phase_locking(a.data(), a.size(), b.data(), b.size());
}

constexpr const char* kCoherenceDoc =
    "coherence(signal_a, signal_b, fft_size, window=\"hann\")\n--\n\n"
    "Compute magnitude-squared coherence between two signals.\n\n"
    "Coherence measures the linear relationship between two signals at each frequency, with\n"
    "values from 0 (no relationship) to 1 (perfect linear relationship). This function uses one\n"
    "windowed segment, the first fft_size samples of each signal. The coherence does not depend on\n"
    "the signals' units for amplitudes from about 1e-19 to 1e15: beyond, its float32 spectra\n"
    "overflow or lose their digits, and it is wrong, then 0.\n\n"
    "Args:\n"
    "    signal_a: First signal as 1D float32 array.\n"
    "    signal_b: Second signal as 1D float32 array (same length as signal_a).\n"
    "    fft_size: FFT segment size: 256, 512, 1024, 2048 or 4096; signals must be at least this long.\n"
    "    window: 'rectangular', 'hann', 'hamming', 'blackman' or 'blackman_harris' (default 'hann').\n\n"
    "Returns:\n"
    "    Tuple of (frequencies, coherence), both 1D float32 arrays of fft_size/2 + 1 elements;\n"
    "    frequencies are in FFT bins.\n\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n\n"
    "    t = np.arange(256) / 256.0\n"
    "    x = np.sin(2 * np.pi * 10 * t).astype(np.float32)\n"
    "    freqs, coh = vtl.coherence(x, x, 256)\n"
    "    assert coh[10] > 0.99\n"
    "    ```";

constexpr const char* kSpectralCoherenceDoc =
    "spectral_coherence(signal_a, signal_b, fft_size, sample_rate, overlap=0.5, window=\"hann\")\n--\n\n"
    "Compute Welch-style averaged coherence between two signals.\n\n"
    "More robust than single-window coherence: cross- and auto-spectral densities are averaged over\n"
    "multiple overlapping windowed segments before the coherence is formed. The coherence does not\n"
    "depend on the signals' units for amplitudes from about 1e-19 to 1e15: beyond, its float32\n"
    "spectra overflow or lose their digits, and it is wrong, then 0.\n\n"
    "Args:\n"
    "    signal_a: First signal as 1D float32 array.\n"
    "    signal_b: Second signal as 1D float32 array of the same length.\n"
    "    fft_size: FFT segment size: 256, 512, 1024, 2048 or 4096.\n"
    "    sample_rate: Sample rate in Hz, positive and finite.\n"
    "    overlap: Overlap fraction in [0.0, 1.0) (default 0.5).\n"
    "    window: Window type (default 'hann').\n\n"
    "Returns:\n"
    "    Tuple of (frequencies, coherence), both 1D float32 arrays of fft_size/2 + 1 elements;\n"
    "    frequencies in Hz.\n\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n\n"
    "    t = np.arange(1024) / 256.0\n"
    "    x = np.sin(2 * np.pi * 10 * t).astype(np.float32)\n"
    "    freqs, coh = vtl.spectral_coherence(x, x, 256, 256.0)\n"
    "    assert coh[10] > 0.99\n"
    "    ```";

constexpr const char* kPlvDoc =
    "phase_locking_value(phases_a, phases_b)\n--\n\n"
    "Compute Phase Locking Value between two instantaneous phase arrays.\n\n"
    "PLV measures the consistency of the phase difference between two signals. The inputs must be\n"
    "instantaneous phases, for example from HilbertTransform.instantaneous_phase().\n\n"
    "Args:\n"
    "    phases_a: Instantaneous phases of the first signal in radians, 1D float32.\n"
    "    phases_b: Instantaneous phases of the second signal in radians, 1D float32.\n\n"
    "Returns:\n"
    "    PLV in [0, 1]: 1 means perfect phase locking, 0 no synchronization.\n\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n\n"
    "    a = np.linspace(0, 10, 100).astype(np.float32)\n"
    "    b = a + np.float32(0.5)\n"
    "    assert vtl.phase_locking_value(a, b) > 0.99\n"
    "    ```";

}  // namespace

void register_connectivity_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        vt::function<&coherence>("coherence", kCoherenceDoc),
        vt::function<&spectral_coherence>("spectral_coherence", kSpectralCoherenceDoc),
        vt::function<&phase_locking_value>("phase_locking_value", kPlvDoc),
    };
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}
