// WelchPsd: Welch power spectral density of a single-channel float32 signal.
#include <optional>
#include <string>
#include <tuple>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "welch.hpp"
#include "window.hpp"

namespace {

using vt::F32Signal;
using vantelis::Welch;

// Each estimator holds its window's coefficients, so only the chosen size is allocated.
using Core = vt::Sized<Welch<256>, Welch<512>, Welch<1024>, Welch<2048>, Welch<4096>>;

struct PyWelchPsd {
    Core core;
    std::string window;  // lower-cased as given ("hanning" stays "hanning")
    std::uint64_t fft_size = 0;
    float overlap = 0.0f;
};

constexpr const char* kWelchDoc =
    "Welch's method PSD estimator.\n"
    "\n"
    "Estimates the one-sided power spectral density of a signal by cutting it into overlapping\n"
    "segments of fft_size samples, tapering each with a window, and averaging their periodograms.\n"
    "Averaging overlapping windowed periodograms reduces the variance compared with a single-window\n"
    "estimate. The density is in squared signal units per Hz. fft_size is one of 256, 512, 1024,\n"
    "2048, 4096; overlap is a fraction in [0.0, 1.0); window is matched after lower-casing:\n"
    "'rectangular' (or 'rect'), 'hann' (or 'hanning'), 'hamming', 'blackman' or 'blackman_harris'\n"
    "(or 'blackmanharris'), and the window getter returns the name so lower-cased.\n"
    "\n"
    "The window is the symmetric one (x = i / (fft_size - 1)), and nothing is subtracted from a\n"
    "segment: its mean fills bin 0 alone with 'rectangular', and with a tapered window the bins of\n"
    "its main lobe and, since the symmetric window does not repeat over the segment, the bins above\n"
    "them. An offset of 1000 on unit white noise makes 'hann' bins 2, 3 and 4 read on average 300,\n"
    "43 and 13 times their values without it at fft_size 256 (19, 3.5 and 1.7 at 4096); the leak\n"
    "grows with the square of the offset. Subtract the mean (or high-pass the signal) first where\n"
    "the low bins matter. scipy.signal.welch by default takes the periodic window and removes each\n"
    "segment's mean, which changes the low bins of a signal with an offset by large factors; the\n"
    "same estimate is welch(x, fs=sample_rate, nperseg=fft_size,\n"
    "noverlap=int(overlap * fft_size), detrend=False, window=get_window(window, fft_size,\n"
    "fftbins=False)), SciPy naming 'rectangular' 'boxcar' and 'blackman_harris' 'blackmanharris'.\n"
    "Segments start every fft_size - noverlap samples, and samples after the last whole segment\n"
    "are left out.\n"
    "\n"
    "The periodograms are float32 squares, summed over the segments and scaled to a density, so the\n"
    "density scales with the square of the samples while the largest |sample| stays below about\n"
    "1e15 and the bins that matter stay above the subnormals. On a real ECG at 360 Hz every bin\n"
    "within 60 dB of the spectrum's peak stays within 1 % while the largest |sample| is at least\n"
    "1e-18 at fft_size 4096 and 3e-18 at 256. That lower end grows about tenfold for every 20 dB\n"
    "more of dynamic range that must hold, and as the square root of the sample rate (a density\n"
    "holds power per Hz); below it, bins lose digits among the subnormals, then are 0 (at 1e-19\n"
    "close to half the bins of that ECG are 0 at fft_size 4096). The sum over segments grows with\n"
    "their count: a tone of amplitude 1e15 on a bin at fft_size 4096 overflows it to inf past 81\n"
    "segments with 'rectangular', 278 with 'hamming', 324 with 'hann', 460 with 'blackman' and 630\n"
    "with 'blackman_harris', and the upper end falls as the square root of the count.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "welch = vtl.WelchPsd(fft_size=256, window='hann', overlap=0.5)\n"
    "t = np.arange(2048) / 250.0\n"
    "signal = np.sin(2 * np.pi * 10.0 * t).astype(np.float32)\n"
    "freqs, psd = welch.estimate(signal, sample_rate=250.0)\n"
    "assert abs(freqs[psd.argmax()] - 10.0) < 1.0  # bins of 0.98 Hz\n"
    "```";

PyWelchPsd make(std::uint64_t fft_size, std::optional<vt::LowerString> window, std::optional<float> overlap) {
    PyWelchPsd value;
    value.window = window ? window->text : std::string("hann");
    value.overlap = overlap.value_or(0.5f);
    value.fft_size = fft_size;
    if (!(value.overlap >= 0.0f && value.overlap < 1.0f)) vt::raise_value_error("overlap must be in [0.0, 1.0)");
    const auto type = vantelis::parse_spectral_window(value.window);
    if (!type) vt::raise_value_error(vantelis::kSpectralWindowError);
    const bool supported = vt::with_size<256, 512, 1024, 2048, 4096>(
        fft_size, [&](auto n) { value.core.template emplace<Welch<n>>(Welch<n>::create(*type, value.overlap)); });
    if (!supported) vt::raise_value_error("fft_size must be 256, 512, 1024, 2048, or 4096");
    return value;
}

std::tuple<vt::NewArray<float>, vt::NewArray<float>> estimate(const PyWelchPsd& self, F32Signal signal,
                                                              float sample_rate) {
    const auto samples = signal.contiguous_span();
    if (samples.size() < self.fft_size)
        vt::raise_value_error(vt::cat("Signal length ", samples.size(), " must be >= fft_size ", self.fft_size));
    vt::check_sample_rate(sample_rate);
    const std::size_t bins = self.fft_size / 2 + 1;
    vt::NewArray<float> frequencies({bins});
    vt::NewArray<float> psd({bins});
    self.core.visit([&](const auto& est) {
        vantelis::dispatch::run([&] { est.estimate(samples.data(), samples.size(), sample_rate, psd.data(), bins); });
        est.frequencies(sample_rate, frequencies.data(), bins);
    });
    return {std::move(frequencies), std::move(psd)};
}

std::uint64_t fft_size(const PyWelchPsd& self) { return self.fft_size; }
std::string window(const PyWelchPsd& self) { return self.window; }
float overlap(const PyWelchPsd& self) { return self.overlap; }

std::string repr(const PyWelchPsd& self) {
    return vt::cat("WelchPsd(fft_size=", self.fft_size, ", window=", self.window, ", overlap=", self.overlap, ")");
}

}  // namespace

const vt::ClassDef& welch_psd_class() {
    static const vt::ClassDef& def = vt::keep_class<PyWelchPsd>(
        vt::ClassBuilder<PyWelchPsd>("WelchPsd", kWelchDoc, "(fft_size, window=\"hann\", overlap=0.5)")
            .constructor<&make>()
            .method<&estimate>("estimate",
                               "estimate($self, signal, sample_rate)\n--\n\n"
                               "Estimate PSD of a 1D signal.\n\n"
                               "Args:\n"
                               "    signal: Input signal as 1D float32 array (length >= fft_size).\n"
                               "    sample_rate: Sample rate in Hz, positive and finite.\n\n"
                               "Returns:\n"
                               "    Tuple of (frequencies, psd) NumPy arrays, both 1D float32 with\n"
                               "    fft_size/2 + 1 elements.\n\n"
                               "Example:\n"
                               "    ```python\n"
                               "    import numpy as np\n"
                               "    import vantelis as vtl\n\n"
                               "    welch = vtl.WelchPsd(256)\n"
                               "    signal = np.random.default_rng(0).standard_normal(2048).astype(np.float32)\n"
                               "    freqs, psd = welch.estimate(signal, sample_rate=250.0)\n"
                               "    print(f\"Resolution: {freqs[1] - freqs[0]:.2f} Hz\")  # Resolution: 0.98 Hz\n"
                               "    ```")
            .getter<&fft_size>("fft_size", "Get the FFT/segment size.")
            .getter<&window>("window", "Get the window type name.")
            .getter<&overlap>("overlap", "Get the overlap fraction.")
            .repr<&repr>());
    return def;
}
