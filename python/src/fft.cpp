// Fft: the core FFT for one fixed size, on whole float32 signals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "fft.hpp"

namespace {

// Raised by make_fft when make_sized matches none of its listed sizes; the six values in this
// message, the list in make_fft and the alternatives of PyFft::core have to stay the same set.
constexpr const char* kSizeError = "size must be 64, 128, 256, 512, 1024, or 2048";

// Python-side state. size is stored next to the variant so that the length check, the size getter
// and repr can read it without a std::visit. After make_fft succeeds, core holds the alternative
// whose template argument equals size.
struct PyFft {
    std::size_t size;
    std::variant<vantelis::Fft<64>, vantelis::Fft<128>, vantelis::Fft<256>, vantelis::Fft<512>,
                 vantelis::Fft<1024>, vantelis::Fft<2048>>
        core;
};

constexpr const char* kFftDoc =
    "Fast Fourier Transform for spectral analysis.\n"
    "\n"
    "A radix-2 FFT of one fixed size (64, 128, 256, 512, 1024 or 2048 samples) for real float32\n"
    "signals. `forward` returns the full, unscaled complex spectrum (bin k at index k, the negative\n"
    "frequencies in the upper half); `power_spectrum` returns the one-sided power spectrum with the\n"
    "interior bins doubled. The object keeps nothing between calls.\n"
    "\n"
    "Both scale with the samples, in float32: `forward` for amplitudes from about 1e-37 to 1e34\n"
    "(above, the sums of a block overflow to inf), `power_spectrum`, which squares them, from about\n"
    "1e-19 to 1e15 (above, inf; below, the squares lose digits among the subnormals, then are 0).\n"
    "On a real ECG every bin of `power_spectrum` within 60 dB of the peak stays within 1 % down to a\n"
    "largest |sample| of 1e-19 at every size; that lower end grows about tenfold for every 20 dB\n"
    "more of dynamic range that must hold.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "fft = vtl.Fft(256)\n"
    "t = np.arange(256) / 256.0\n"
    "signal = np.sin(2 * np.pi * 10 * t).astype(np.float32)\n"
    "real, imag = fft.forward(signal)\n"
    "power = fft.power_spectrum(signal)  # 129 bins, peak at bin 10\n"
    "```";

// core starts as the variant's default, an Fft<64>. make_sized then replaces it with the
// alternative for size, built by the lambda from the compile-time constant it is given. For size
// 300 no alternative matches, so make_sized returns false and a ValueError is raised with
// kSizeError.
PyFft make_fft(std::uint64_t size) {
    PyFft fft{static_cast<std::size_t>(size), {}};
    if (!vt::make_sized<decltype(fft.core), 64, 128, 256, 512, 1024, 2048>(
            size, fft.core, [](auto n) { return vantelis::Fft<n>{}; })) {
        vt::raise_value_error(kSizeError);
    }
    return fft;
}

// Shared by forward and power_spectrum, and run before any output is allocated. For a 255-sample
// signal on Fft(256) the message reads "Signal length 255 must match FFT size 256".
void check_signal_length(std::size_t n, std::size_t size) {
    if (n != size) vt::raise_value_error(vt::cat("Signal length ", n, " must match FFT size ", size));
}

// Both outputs get self.size elements. That equals the compile-time size of the alternative that
// std::visit selects, so fft_real_split fills each output in full from a signal already checked to
// that length.
std::tuple<vt::NewArray<float>, vt::NewArray<float>> fft_forward(const PyFft& self, vt::F32Array1 signal) {
    check_signal_length(signal.size(), self.size);
    vt::NewArray<float> real({self.size});
    vt::NewArray<float> imag({self.size});
    std::visit([&](const auto& core) { vantelis::dispatch::run([&] { core.fft_real_split(signal.data(), real.data(), imag.data()); }); },
               self.core);
    return {std::move(real), std::move(imag)};
}

// The one-sided spectrum has size / 2 + 1 bins, DC through Nyquist: 129 for size 256. The output
// length is passed to the kernel together with the pointer.
vt::NewArray<float> fft_power_spectrum(const PyFft& self, vt::F32Array1 signal) {
    check_signal_length(signal.size(), self.size);
    vt::NewArray<float> power({self.size / 2 + 1});
    std::visit([&](const auto& core) {
        vantelis::dispatch::run([&] { core.one_sided_power_spectrum(signal.data(), power.data(), power.size()); });
    },
               self.core);
    return power;
}

std::uint64_t fft_size(const PyFft& self) { return self.size; }

// For a filter built with size 1024 this gives Fft(size=1024).
std::string fft_repr(const PyFft& self) { return vt::cat("Fft(size=", self.size, ")"); }

}  // namespace

// The function-local static builds the class definition on the first call only, and every later
// call returns the same reference. The constructor, both methods, the size getter and repr are
// bound to the functions above.
const vt::ClassDef& fft_class() {
    static const vt::ClassDef& def = vt::keep_class<PyFft>(
        vt::ClassBuilder<PyFft>("Fft", kFftDoc, "(size)")
            .constructor<&make_fft>()
            .method<&fft_forward>("forward",
                                  "forward($self, signal)\n--\n\n"
                                  "Compute forward FFT and return complex result.\n\n"
                                  "Args:\n"
                                  "    signal: 1D contiguous float32 array of exactly `size` samples.\n\n"
                                  "Returns:\n"
                                  "    Tuple (real, imag) of float32 arrays of `size` bins each: the full,\n"
                                  "    unscaled spectrum X[k] = sum x[n] exp(-2 pi i k n / size).\n\n"
                                  "Raises:\n"
                                  "    ValueError: If the signal length differs from the FFT size.")
            .method<&fft_power_spectrum>("power_spectrum",
                                         "power_spectrum($self, signal)\n--\n\n"
                                         "Compute one-sided power spectrum from real-valued signal.\n\n"
                                         "Args:\n"
                                         "    signal: 1D contiguous float32 array of exactly `size` samples.\n\n"
                                         "Returns:\n"
                                         "    float32 array of size // 2 + 1 values: |X0|^2, 2 |Xk|^2 for the\n"
                                         "    interior bins, |X(size/2)|^2; no division by size, no window.\n\n"
                                         "Raises:\n"
                                         "    ValueError: If the signal length differs from the FFT size.")
            .getter<&fft_size>("size", "Get the FFT size.")
            .repr<&fft_repr>());
    return def;
}
