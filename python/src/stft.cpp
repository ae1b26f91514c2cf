// Stft: frames of a float32 signal, windowed and transformed by the FFT of one fixed size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "stft.hpp"
#include "window.hpp"

namespace {

// Message raised by make_stft when size is none of the six sizes core can hold; keep it in step
// with the size list given to make_sized below.
constexpr const char* kSizeError = "size must be 64, 128, 256, 512, 1024, or 2048";

// Python-side Stft. The variant holds the one transform whose FFT size is a template argument, and
// size and hop_size repeat the runtime values because the variant hides them behind a visit.
// frames_of, the getters, the output shapes and repr all read these copies.
struct PyStft {
    std::variant<vantelis::Stft<64>, vantelis::Stft<128>, vantelis::Stft<256>,
                 vantelis::Stft<512>, vantelis::Stft<1024>, vantelis::Stft<2048>>
        core;
    std::size_t size;
    std::size_t hop_size;
};

constexpr const char* kStftDoc =
    "Short-Time Fourier Transform for time-frequency analysis.\n"
    "\n"
    "Cuts a float32 signal into frames of `size` samples (one of 64, 128, 256, 512, 1024, 2048)\n"
    "that start every `hop_size` samples, weights each frame by the window and transforms it. Only whole\n"
    "frames are taken: samples after the last one are ignored and no padding is added. Each result\n"
    "row holds the full, unscaled spectrum of one frame (`size` bins). The window is the symmetric\n"
    "form (x = i / (size - 1)) of a name matched after lower-casing: 'rectangular' (or 'rect'),\n"
    "'hann' (or 'hanning'), 'hamming', 'blackman' or 'blackman_harris' (or 'blackmanharris').\n"
    "\n"
    "Both scale with the samples, in float32: `transform` for amplitudes from about 1e-37 to 1e34\n"
    "(above, the sums of a frame overflow to inf), `power`, which squares them, from about 1e-19 to\n"
    "1e15 (above, inf; below, the squares lose digits among the subnormals, then are 0). On a real\n"
    "ECG every bin of `power` within 60 dB of the peak stays within 1 % down to a largest |sample|\n"
    "of 1e-19 at every size; that lower end grows about tenfold for every 20 dB more of dynamic\n"
    "range that must hold.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "stft = vtl.Stft(256, 64, window=\"hann\")\n"
    "signal = np.random.randn(10000).astype(np.float32)\n"
    "spectrogram = stft.power(signal)       # shape (stft.num_frames(10000), 256)\n"
    "real, imag = stft.transform(signal)\n"
    "assert spectrogram.shape == real.shape == (153, 256)  # (10000 - 256) // 64 + 1 frames\n"
    "```";

// Checks run in a fixed order: a hop_size of 0 is refused first, so the frame count never divides
// by zero. An unknown window name is refused next, and a size outside the six supported ones last.
// With window omitted the Hann window is used.
PyStft make_stft(std::uint64_t size, std::uint64_t hop_size, std::optional<vt::LowerString> window) {
    if (hop_size == 0) vt::raise_value_error("hop_size must be positive");
    vantelis::WindowType type = vantelis::WindowType::hann;
    if (window) {
        // An empty result means the name matched no window, and the shared kSpectralWindowError
        // message is raised.
        const auto parsed = vantelis::parse_spectral_window(window->text);
        if (!parsed) vt::raise_value_error(vantelis::kSpectralWindowError);
        type = *parsed;
    }
    const auto hop = static_cast<std::size_t>(hop_size);
    // core starts as a placeholder. make_sized then stores in it the Stft whose template size
    // equals size, built by the lambda with the checked hop and window type. It returns false when
    // size is none of 64, 128, 256, 512, 1024, 2048.
    PyStft stft{{}, static_cast<std::size_t>(size), hop};
    if (!vt::make_sized<decltype(stft.core), 64, 128, 256, 512, 1024, 2048>(
            size, stft.core, [&](auto n) { return vantelis::Stft<n>(hop, type); })) {
        vt::raise_value_error(kSizeError);
    }
    return stft;
}

// Row count for power and transform. A signal shorter than one frame raises ValueError naming both
// lengths. Otherwise the count comes from vantelis::stft_num_frames, so every accepted signal
// yields at least one whole frame.
std::size_t frames_of(const PyStft& self, std::size_t length) {
    if (length < self.size) {
        vt::raise_value_error(vt::cat("Signal length ", length, " is shorter than window size ", self.size));
    }
    return vantelis::stft_num_frames(length, self.size, self.hop_size);
}

// Allocates frames × size floats, then visits core so the call resolves to the Stft of the chosen
// size. The kernel gets the full signal length and out to fill, and the call runs inside
// vantelis::dispatch::run.
vt::NewArray<float> stft_power(const PyStft& self, vt::F32Array1 signal) {
    const std::size_t frames = frames_of(self, signal.size());
    vt::NewArray<float> out({frames, self.size});
    std::visit([&](const auto& core) { vantelis::dispatch::run([&] { core.power(signal.data(), signal.size(), out.data()); }); }, self.core);
    return out;
}

// Same framing as stft_power, but one kernel call fills two arrays of identical shape frames ×
// size: real parts in the first, imaginary parts in the second. Both are moved into the returned
// tuple.
std::tuple<vt::NewArray<float>, vt::NewArray<float>> stft_transform(const PyStft& self, vt::F32Array1 signal) {
    const std::size_t frames = frames_of(self, signal.size());
    vt::NewArray<float> real({frames, self.size});
    vt::NewArray<float> imag({frames, self.size});
    std::visit([&](const auto& core) {
        vantelis::dispatch::run([&] { core.transform(signal.data(), signal.size(), real.data(), imag.data()); });
    },
               self.core);
    return {std::move(real), std::move(imag)};
}

std::uint64_t stft_num_frames(const PyStft& self, std::uint64_t signal_len) {
    // Counts directly rather than through frames_of, so a length below size gives 0 instead of
    // raising; hop_size is never 0 because make_stft refuses it. With size 256 and hop 64: 10000
    // gives 9744 // 64 + 1 = 153, 256 gives 1, 255 gives 0.
    return signal_len < self.size ? 0 : (signal_len - self.size) / self.hop_size + 1;
}

std::uint64_t stft_size(const PyStft& self) { return self.size; }
std::uint64_t stft_hop_size(const PyStft& self) { return self.hop_size; }

std::string stft_repr(const PyStft& self) {
    return vt::cat("Stft(size=", self.size, ", hop_size=", self.hop_size, ")");
}

}  // namespace

// The definition is built on the first call only, through the function-local static, and every
// later call returns the same reference. The method names and text signatures given here are the
// ones Python sees.
const vt::ClassDef& stft_class() {
    static const vt::ClassDef& def = vt::keep_class<PyStft>(
        vt::ClassBuilder<PyStft>("Stft", kStftDoc, "(size, hop_size, window=\"hann\")")
            .constructor<&make_stft>()
            .method<&stft_power>("power",
                                 "power($self, signal)\n--\n\n"
                                 "Compute STFT power (magnitude squared) spectrogram.\n\n"
                                 "Args:\n"
                                 "    signal: 1D contiguous float32 array of at least `size` samples.\n\n"
                                 "Returns:\n"
                                 "    float32 array of shape (num_frames, size): re^2 + im^2 of every bin\n"
                                 "    of every frame, not folded and not scaled.\n\n"
                                 "Raises:\n"
                                 "    ValueError: If the signal is shorter than the window size.")
            .method<&stft_transform>("transform",
                                     "transform($self, signal)\n--\n\n"
                                     "Compute STFT and return complex result.\n\n"
                                     "Args:\n"
                                     "    signal: 1D contiguous float32 array of at least `size` samples.\n\n"
                                     "Returns:\n"
                                     "    Tuple (real, imag) of float32 arrays of shape (num_frames, size):\n"
                                     "    row f is the full spectrum of the windowed samples\n"
                                     "    f * hop_size ... f * hop_size + size - 1.\n\n"
                                     "Raises:\n"
                                     "    ValueError: If the signal is shorter than the window size.")
            .method<&stft_num_frames>("num_frames",
                                      "num_frames($self, signal_len)\n--\n\n"
                                      "Calculate number of frames for a given signal length.\n\n"
                                      "Args:\n"
                                      "    signal_len: Signal length in samples.\n\n"
                                      "Returns:\n"
                                      "    (signal_len - size) // hop_size + 1, or 0 when signal_len < size.")
            .getter<&stft_size>("size", "Get the window size.")
            .getter<&stft_hop_size>("hop_size", "Get the hop size.")
            .repr<&stft_repr>());
    return def;
}
