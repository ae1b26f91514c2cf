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

// Shared by coherence and spectral_coherence, raised when fft_size is none of the five sizes they
// instantiate.
constexpr const char* kSizeError = "fft_size must be 256, 512, 1024, 2048, or 4096";

// Maps an optional window name to its type: an absent name means "hann", and a name
// parse_spectral_window does not recognise raises ValueError with kSpectralWindowError.
vantelis::WindowType window_of(const std::optional<vt::LowerString>& window) {
    const auto type = vantelis::parse_spectral_window(window ? window->text : std::string("hann"));
    if (!type) vt::raise_value_error(vantelis::kSpectralWindowError);
    return *type;
}

// Checks the window before the lengths and the lengths before fft_size: with fft_size 300, signals
// of 1000 samples pass the length checks and then get kSizeError, while 100-sample signals get the
// length error first.
Spectrum coherence(F32Signal signal_a, F32Signal signal_b, std::uint64_t fft_size,
                   std::optional<vt::LowerString> window) {
    const auto a = signal_a.contiguous_span();
    const auto b = signal_b.contiguous_span();
    const auto type = window_of(window);
    // Only a lower bound: each signal needs one full segment, and the two lengths may differ.
    if (a.size() < fft_size)
        vt::raise_value_error(vt::cat("signal_a length ", a.size(), " must be >= fft_size ", fft_size));
    if (b.size() < fft_size)
        vt::raise_value_error(vt::cat("signal_b length ", b.size(), " must be >= fft_size ", fft_size));
    // Stays empty when fft_size matches no instantiation, which is how the size error below is
    // detected; with_size's own return value is not used.
    std::optional<Spectrum> result;
    vt::with_size<256, 512, 1024, 2048, 4096>(fft_size, [&](auto n) {
        // One bin per frequency from 0 to Nyquist of a real FFT of n points: fft_size 256 gives
        // 129 values.
        constexpr std::size_t bins = n / 2 + 1;
        vt::NewArray<float> frequencies({bins});
        vt::NewArray<float> values({bins});
        // No sample rate: the frequency axis is in FFT bins.
        for (std::size_t i = 0; i < bins; ++i) frequencies[i] = static_cast<float>(i);
        // Both full lengths are passed along with the bin count, which matches the frequencies
        // array just filled.
        vantelis::segment_coherence<n>(a.data(), a.size(), b.data(), b.size(), type, values.data(), bins);
        result.emplace(std::move(frequencies), std::move(values));
    });
    if (!result) vt::raise_value_error(kSizeError);
    return std::move(*result);
}

// Validates equal lengths, then length against fft_size, the sample rate and the overlap, all
// before the size dispatch; the window defaults to hann.
Spectrum spectral_coherence(F32Signal signal_a, F32Signal signal_b, std::uint64_t fft_size, float sample_rate,
                            std::optional<float> overlap, std::optional<vt::LowerString> window) {
    const auto a = signal_a.contiguous_span();
    const auto b = signal_b.contiguous_span();
    const auto type = window_of(window);
    // With the default 0.5 at fft_size 256, the docstring's step is 256 - 128 = 128, so 1024
    // samples give segments starting at 0, 128, ..., 768: 7 in all.
    const float overlap_frac = overlap.value_or(0.5f);
    // Unlike coherence, this function refuses signals of different lengths.
    if (a.size() != b.size())
        vt::raise_value_error(vt::cat("Signals must have equal length: ", a.size(), " vs ", b.size()));
    if (a.size() < fft_size)
        vt::raise_value_error(vt::cat("Signal length ", a.size(), " must be >= fft_size ", fft_size));
    vt::check_sample_rate(sample_rate);
    // Written as a negated range test so NaN, which fails every comparison, is refused too; 1.0 is
    // excluded because the step fft_size - int(overlap * fft_size) would then be 0.
    if (!(overlap_frac >= 0.0f && overlap_frac < 1.0f)) vt::raise_value_error("overlap must be in [0.0, 1.0)");
    std::optional<Spectrum> result;
    vt::with_size<256, 512, 1024, 2048, 4096>(fft_size, [&](auto n) {
        constexpr std::size_t bins = n / 2 + 1;
        vt::NewArray<float> frequencies({bins});
        vt::NewArray<float> values({bins});
        vantelis::averaged_coherence<n>(a.data(), a.size(), b.data(), b.size(), type, values.data(), bins,
                                        overlap_frac);
        // Fills the frequency axis in Hz from sample_rate, where coherence writes bin indices
        // instead.
        vantelis::coherence_frequencies<n>(frequencies.data(), bins, sample_rate);
        result.emplace(std::move(frequencies), std::move(values));
    });
    if (!result) vt::raise_value_error(kSizeError);
    return std::move(*result);
}

// Requires equal lengths, then at least one sample: two empty arrays pass the first check and get
// the empty-array message, while one empty and one non-empty array get the length message.
float phase_locking_value(F32Signal phases_a, F32Signal phases_b) {
    const auto a = phases_a.contiguous_span();
    const auto b = phases_b.contiguous_span();
    if (a.size() != b.size())
        vt::raise_value_error(vt::cat("Phase arrays must have equal length: ", a.size(), " vs ", b.size()));
    if (a.empty()) vt::raise_value_error("Phase arrays must not be empty");
    return vantelis::phase_locking(a.data(), a.size(), b.data(), b.size());
}

// Each docstring begins with a signature line followed by "--" and a blank line, the form CPython
// reads as the function's text signature.
constexpr const char* kCoherenceDoc =
    "coherence(signal_a, signal_b, fft_size, window=\"hann\")\n--\n\n"
    "Compute magnitude-squared coherence between two signals.\n\n"
    "|Sab|^2 / (Saa * Sbb) from one windowed segment: the first fft_size samples of each signal.\n"
    "Samples after them are not read, so the two signals may differ in length. With one segment\n"
    "the ratio is 1 at every bin where both signals have power, whatever the signals are\n"
    "(independent noise gives 0.9999998 to 1.0000002), and 0 where either has none (a silent\n"
    "signal, or a NaN in the segment). It tells which bins both signals occupy, not whether they\n"
    "are related: for a coherence from 0 (no linear relationship) to 1, averaged over segments,\n"
    "use spectral_coherence().\n\n"
    "The result does not depend on the signals' units while their largest |sample| stays within\n"
    "about 1e-19 to 1e15: on a real ECG every bin within 60 dB of the peak power stays within 1 %\n"
    "down to 1e-19, a lower end that grows about tenfold for every 20 dB more of dynamic range that\n"
    "must hold. Beyond, the float32 spectra overflow or lose their digits among the subnormals, and\n"
    "the coherence is wrong, then 0.\n\n"
    "Args:\n"
    "    signal_a: First signal as 1D float32 array, at least fft_size samples.\n"
    "    signal_b: Second signal as 1D float32 array, at least fft_size samples; its length may\n"
    "        differ from signal_a's.\n"
    "    fft_size: FFT segment size, one of 256, 512, 1024, 2048, 4096.\n"
    "    window: Window name, matched after lower-casing: 'rectangular' (or 'rect'), 'hann' (or\n"
    "        'hanning'), 'hamming', 'blackman' or 'blackman_harris' (or 'blackmanharris'); default\n"
    "        'hann'. The symmetric form, x = i / (fft_size - 1).\n"
    "\n"
    "Returns:\n"
    "    Tuple of (frequencies, coherence), both 1D float32 arrays of fft_size/2 + 1 elements;\n"
    "    frequencies are in FFT bins.\n\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n\n"
    "    rng = np.random.default_rng(0)\n"
    "    a = rng.standard_normal(4096).astype(np.float32)\n"
    "    b = rng.standard_normal(4096).astype(np.float32)  # independent of a\n"
    "    _, single = vtl.coherence(a, b, 256)\n"
    "    assert np.allclose(single, 1.0, atol=1e-5)  # one segment: 1 wherever both have power\n"
    "    _, averaged = vtl.spectral_coherence(a, b, 256, 256.0)\n"
    "    assert averaged.mean() < 0.1  # 31 segments: near 0 for unrelated signals\n"
    "    ```";

constexpr const char* kSpectralCoherenceDoc =
    "spectral_coherence(signal_a, signal_b, fft_size, sample_rate, overlap=0.5, window=\"hann\")\n--\n\n"
    "Compute Welch-style averaged coherence between two signals.\n\n"
    "More robust than single-window coherence: cross- and auto-spectral densities are averaged over\n"
    "multiple overlapping windowed segments before the coherence is formed, so it runs from 0 (no\n"
    "linear relationship) to 1. Segments start every fft_size - int(overlap * fft_size) samples,\n"
    "and samples after the last whole segment are left out.\n\n"
    "The window is the symmetric one, and nothing is subtracted from a segment: an offset common to\n"
    "both signals makes the bins around 0 Hz read close to 1.0 whatever the signals are, the more\n"
    "of them the larger the offset. On 31 segments of independent unit white noise at fft_size 256,\n"
    "where the bins read 0.02 to 0.04 without an offset, the median coherence with an offset of 1 is\n"
    "0.99 in bin 0 with 'rectangular' and 0.94 to 0.99 in bins 0 and 1 with 'hann' and 'hamming';\n"
    "one of 10 adds bin 2 with 'blackman' and 'blackman_harris', one of 50 bin 3 with\n"
    "'blackman_harris' (0.98), and one of 1000 makes 'hann' bins 2, 3 and 4 read 0.99, 0.96 and 0.86\n"
    "and bin 7 still 0.30 (0.97, 0.83 and 0.57 at fft_size 1024). DC-coupled amplifiers carry\n"
    "offsets of thousands of standard deviations: subtract each signal's mean (or high-pass it)\n"
    "first.\n"
    "scipy.signal.coherence by default takes the periodic window and removes each segment's mean;\n"
    "the same coherence is\n"
    "coherence(signal_a, signal_b, fs=sample_rate, nperseg=fft_size, noverlap=int(overlap *\n"
    "fft_size), detrend=False, window=get_window(window, fft_size, fftbins=False)), SciPy naming\n"
    "'rectangular' 'boxcar' and 'blackman_harris' 'blackmanharris'.\n\n"
    "The result does not depend on the signals' units while their largest |sample| stays within\n"
    "about 1e-19 to 1e15: on a real ECG every bin within 60 dB of the peak power stays within 1 %\n"
    "down to 1e-19, a lower end that grows about tenfold for every 20 dB more of dynamic range that\n"
    "must hold. The float32 sums over segments grow with their count: a tone of amplitude 1e15 on a\n"
    "bin at fft_size 4096 overflows them past 81 segments with 'rectangular', 278 with 'hamming',\n"
    "324 with 'hann', 460 with 'blackman' and 630 with 'blackman_harris', and the upper end falls\n"
    "as the square root of the count. Beyond, the coherence is wrong, then 0.\n\n"
    "Args:\n"
    "    signal_a: First signal as 1D float32 array.\n"
    "    signal_b: Second signal as 1D float32 array of the same length.\n"
    "    fft_size: FFT segment size, one of 256, 512, 1024, 2048, 4096.\n"
    "    sample_rate: Sample rate in Hz, positive and finite.\n"
    "    overlap: Overlap fraction in [0.0, 1.0) (default 0.5).\n"
    "    window: Window name, matched after lower-casing: 'rectangular' (or 'rect'), 'hann' (or\n"
    "        'hanning'), 'hamming', 'blackman' or 'blackman_harris' (or 'blackmanharris'); default\n"
    "        'hann'. The symmetric form, x = i / (fft_size - 1).\n"
    "\n"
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

// Kept static because Python's function objects point at these PyMethodDef entries, so they must
// live as long as the module.
void register_connectivity_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        vt::function<&coherence>("coherence", kCoherenceDoc),
        vt::function<&spectral_coherence>("spectral_coherence", kSpectralCoherenceDoc),
        vt::function<&phase_locking_value>("phase_locking_value", kPlvDoc),
    };
    // Registers each of the three entries on the module in turn.
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}
