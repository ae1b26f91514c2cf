// Fft and Stft: the core FFT for one fixed size, on whole float32 signals; MultiBandPower:
// per-channel power spectra of one block, queried for band power.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include "bandpower.hpp"
#include "bind/kernel.hpp"
#include "fft.hpp"
#include "stft.hpp"
#include "window.hpp"

namespace {

// Shared by make_fft and make_stft, which accept exactly these six sizes: one for each alternative
// of their core variants. Any other size leaves the core unmatched and raises this message.
constexpr const char* kSizeError = "size must be 64, 128, 256, 512, 1024, or 2048";

// ---- Fft ------------------------------------------------------------------------------------

struct PyFft {
    // The transform length, kept beside the variant so that the length checks, the getter and repr
    // can read it without visiting the core.
    std::size_t size;
    // Holds the one Fft instantiation whose template size equals `size`. make_fft picks it at run
    // time, so each call visits it to reach code compiled for that fixed size.
    std::variant<vantelis::Fft<64>, vantelis::Fft<128>, vantelis::Fft<256>, vantelis::Fft<512>,
                 vantelis::Fft<1024>, vantelis::Fft<2048>>
        core;
};

// The docstring promises that the object keeps nothing between calls. fft_forward and
// fft_power_spectrum take the object as const and write only into the arrays they allocate.
constexpr const char* kFftDoc =
    "Fast Fourier Transform for spectral analysis.\n"
    "\n"
    "A radix-2 FFT of one fixed size (64, 128, 256, 512, 1024 or 2048 samples) for real float32\n"
    "signals. `forward` returns the full, unscaled complex spectrum (bin k at index k, the negative\n"
    "frequencies in the upper half); `power_spectrum` returns the one-sided power spectrum with the\n"
    "interior bins doubled. The object keeps nothing between calls.\n"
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

// Stores the requested size, then asks make_sized to put into the variant the alternative whose
// size matches. For example, 256 leaves Fft<256> in core, while 300 matches none of the six sizes
// and raises kSizeError.
PyFft make_fft(std::uint64_t size) {
    // The braces value-initialize the variant to its first alternative. That placeholder is
    // replaced by make_sized whenever the size is valid.
    PyFft fft{static_cast<std::size_t>(size), {}};
    // The lambda receives the matched size as a constant expression, so Fft<n> names the matching
    // type. It runs only for the size that matched.
    if (!vt::make_sized<decltype(fft.core), 64, 128, 256, 512, 1024, 2048>(
            size, fft.core, [](auto n) { return vantelis::Fft<n>{}; })) {
        // Reached only when make_sized reports that no listed size equals `size`.
        vt::raise_value_error(kSizeError);
    }
    return fft;
}

// The core transforms exactly `size` samples from the pointer it is given, so any other length is
// refused before the visit. For example, 255 samples for Fft(256) raises "Signal length 255 must
// match FFT size 256".
void check_signal_length(std::size_t n, std::size_t size) {
    if (n != size) vt::raise_value_error(vt::cat("Signal length ", n, " must match FFT size ", size));
}

// Both outputs hold `size` values, the whole two-sided spectrum. The length check runs first
// because fft_real_split reads `size` samples from signal.data().
std::tuple<vt::NewArray<float>, vt::NewArray<float>> fft_forward(const PyFft& self, vt::F32Array1 signal) {
    check_signal_length(signal.size(), self.size);
    vt::NewArray<float> real({self.size});
    vt::NewArray<float> imag({self.size});
    // std::visit calls the alternative held in core, so the transform runs at its compile-time
    // size and writes into both new arrays.
    std::visit([&](const auto& core) { core.fft_real_split(signal.data(), real.data(), imag.data()); }, self.core);
    return {std::move(real), std::move(imag)};
}

// Only bins 0 to size / 2 are kept. For Fft(256) the output holds 256 / 2 + 1 = 129 values, bins 0
// through 128.
vt::NewArray<float> fft_power_spectrum(const PyFft& self, vt::F32Array1 signal) {
    check_signal_length(signal.size(), self.size);
    // For even sizes, size / 2 + 1 counts DC, the interior bins and the Nyquist bin. This is the
    // array length passed to the core below.
    vt::NewArray<float> power({self.size / 2 + 1});
    // The output length is passed explicitly, so the core writes no more than the allocated 129
    // values for size 256.
    std::visit([&](const auto& core) { core.one_sided_power_spectrum(signal.data(), power.data(), power.size()); },
               self.core);
    return power;
}

// Reads the stored size, which make_fft set from the same argument that chose the core, so the two
// always agree.
std::uint64_t fft_size(const PyFft& self) { return self.size; }

std::string fft_repr(const PyFft& self) { return vt::cat("Fft(size=", self.size, ")"); }

// ---- Stft -----------------------------------------------------------------------------------

struct PyStft {
    // One Stft instantiation per supported frame size. make_stft builds it with the hop and window
    // type, so the frame size is fixed by the type and the rest by construction.
    std::variant<vantelis::Stft<64>, vantelis::Stft<128>, vantelis::Stft<256>,
                 vantelis::Stft<512>, vantelis::Stft<1024>, vantelis::Stft<2048>>
        core;
    // Frame length in samples. frames_of and stft_num_frames compare signal lengths with it, and
    // the output rows are this many bins wide.
    std::size_t size;
    // Never zero, because make_stft refuses zero. stft_num_frames divides by it.
    std::size_t hop_size;
};

constexpr const char* kStftDoc =
    "Short-Time Fourier Transform for time-frequency analysis.\n"
    "\n"
    "Cuts a float32 signal into frames of `size` samples (64, 128, 256, 512, 1024 or 2048) that\n"
    "start every `hop_size` samples, weights each frame by the window (rectangular, hann, hamming,\n"
    "blackman or blackman_harris, symmetric form) and transforms it. Only whole frames are taken:\n"
    "samples after the last one are ignored and no padding is added. Each result row holds the\n"
    "full, unscaled spectrum of one frame (`size` bins).\n"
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
    "```";

// The checks run in a fixed order: hop first, then window name, then size. When several arguments
// are wrong, the first failing check decides the message. An omitted window keeps hann.
PyStft make_stft(std::uint64_t size, std::uint64_t hop_size, std::optional<vt::LowerString> window) {
    // Refused here because stft_num_frames divides by hop_size, and a zero hop would never advance
    // from frame to frame.
    if (hop_size == 0) vt::raise_value_error("hop_size must be positive");
    vantelis::WindowType type = vantelis::WindowType::hann;
    if (window) {
        // parse_spectral_window yields an empty optional for an unrecognised name. That case
        // raises kSpectralWindowError instead of falling back to hann.
        const auto parsed = vantelis::parse_spectral_window(window->text);
        if (!parsed) vt::raise_value_error(vantelis::kSpectralWindowError);
        type = *parsed;
    }
    const auto hop = static_cast<std::size_t>(hop_size);
    // Aggregate initialization follows the field order: core (value-initialized, replaced just
    // below), then size and hop.
    PyStft stft{{}, static_cast<std::size_t>(size), hop};
    if (!vt::make_sized<decltype(stft.core), 64, 128, 256, 512, 1024, 2048>(
            size, stft.core, [&](auto n) { return vantelis::Stft<n>(hop, type); })) {
        vt::raise_value_error(kSizeError);
    }
    return stft;
}

// Unlike stft_num_frames, a signal shorter than one frame raises here. So power and transform
// never allocate an empty result for short input. For size 256, hop 64 and 10000 samples, (10000 -
// 256) / 64 + 1 = 152 + 1 = 153 frames.
std::size_t frames_of(const PyStft& self, std::size_t length) {
    if (length < self.size) {
        vt::raise_value_error(vt::cat("Signal length ", length, " is shorter than window size ", self.size));
    }
    return vantelis::stft_num_frames(length, self.size, self.hop_size);
}

// The result is frames rows of `size` values each, one full two-sided power row per frame.
vt::NewArray<float> stft_power(const PyStft& self, vt::F32Array1 signal) {
    const std::size_t frames = frames_of(self, signal.size());
    vt::NewArray<float> out({frames, self.size});
    // The core gets the whole signal and its length and fills the rows that frames_of counted.
    // Samples after the last whole frame are never read into a row.
    std::visit([&](const auto& core) { core.power(signal.data(), signal.size(), out.data()); }, self.core);
    return out;
}

// Same frame count and row shape as stft_power. The real and imaginary parts go into two separate
// arrays of (frames, size).
std::tuple<vt::NewArray<float>, vt::NewArray<float>> stft_transform(const PyStft& self, vt::F32Array1 signal) {
    const std::size_t frames = frames_of(self, signal.size());
    vt::NewArray<float> real({frames, self.size});
    vt::NewArray<float> imag({frames, self.size});
    std::visit([&](const auto& core) { core.transform(signal.data(), signal.size(), real.data(), imag.data()); },
               self.core);
    return {std::move(real), std::move(imag)};
}

// Returns 0 for short signals instead of raising. The comparison comes first, so the unsigned
// subtraction never wraps. For example, size 256 and hop 64 give 0 for 255 samples, and 1 for 300
// samples, since 44 / 64 = 0.
std::uint64_t stft_num_frames(const PyStft& self, std::uint64_t signal_len) {
    return signal_len < self.size ? 0 : (signal_len - self.size) / self.hop_size + 1;
}

std::uint64_t stft_size(const PyStft& self) { return self.size; }
std::uint64_t stft_hop_size(const PyStft& self) { return self.hop_size; }

std::string stft_repr(const PyStft& self) {
    return vt::cat("Stft(size=", self.size, ", hop_size=", self.hop_size, ")");
}

// ---- MultiBandPower ------------------------------------------------------------------------

namespace mbp {

using vantelis::MultiBandPowerCore;

// The 18 (fft_size, channels) pairs, ordered by size, then by channel count. The chosen core lives
// on the heap: the spectra of 64 channels of 1024 bins are 256 KiB, while a one-channel object of
// 256 bins needs 1 KiB; inline, every object would be as big as the largest and be built on the stack.
template <std::size_t N, std::size_t C>
using CoreOf = std::unique_ptr<MultiBandPowerCore<N, C>>;
using Core = std::variant<CoreOf<256, 1>, CoreOf<256, 4>, CoreOf<256, 8>, CoreOf<256, 16>, CoreOf<256, 32>,
                          CoreOf<256, 64>, CoreOf<512, 1>, CoreOf<512, 4>, CoreOf<512, 8>, CoreOf<512, 16>,
                          CoreOf<512, 32>, CoreOf<512, 64>, CoreOf<1024, 1>, CoreOf<1024, 4>, CoreOf<1024, 8>,
                          CoreOf<1024, 16>, CoreOf<1024, 32>, CoreOf<1024, 64>>;

// Pairs the heap-held core with the configuration that compute checks shapes against and that repr
// reports.
struct MultiBandPower {
    // Starts as an empty pointer of the first alternative. make replaces it with the allocated
    // core for the requested pair, or raises.
    Core core;
    std::uint64_t fft_size = 0;
    std::uint64_t channels = 0;
    // Validated by check_sample_rate before use and passed to the core's constructor. It is kept
    // here only for the getter and repr.
    float sample_rate = 0.0f;
};

constexpr const char* kMultiBandPowerDoc =
    "Multi-channel band power extraction with proper PSD normalization.\n"
    "\n"
    "compute() takes one block of fft_size samples per channel and stores each channel's one-sided\n"
    "power spectral density (Hann window, density scaling in squared units per Hz). band_power()\n"
    "then integrates the stored spectra over any frequency range by the trapezoidal rule, so the\n"
    "classic EEG bands (delta, theta, alpha, beta, gamma) are queried by their limits in Hz without\n"
    "transforming the block again.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "mbp = vtl.MultiBandPower(fft_size=256, channels=8, sample_rate=250.0)\n"
    "block = np.random.randn(8, 256).astype(np.float32)\n"
    "mbp.compute(block)\n"
    "alpha = mbp.band_power(8.0, 12.0)  # one value per channel\n"
    "beta = mbp.band_power(12.0, 30.0)\n"
    "```";

// Checks the sample rate first, then looks up fft_size and then channels. `supported` becomes true
// only when the inner lookup matches, which can happen only inside a matched outer one. For
// example, (256, 2) matches the size but not the channel count, so it raises.
MultiBandPower make(std::uint64_t fft_size, std::uint64_t channels, float sample_rate) {
    vt::check_sample_rate(sample_rate);
    MultiBandPower value;
    value.fft_size = fft_size;
    value.channels = channels;
    value.sample_rate = sample_rate;
    bool supported = false;
    // The outer with_size's own result is ignored. If fft_size is unsupported, the lambda never
    // runs and `supported` stays false.
    vt::with_size<256, 512, 1024>(fft_size, [&](auto n) {
        supported = vt::with_size<1, 4, 8, 16, 32, 64>(channels, [&](auto c) {
            // Allocates the MultiBandPowerCore for this (n, c) pair with the sample rate and moves
            // ownership into the variant.
            value.core.template emplace<CoreOf<n, c>>(std::make_unique<MultiBandPowerCore<n, c>>(sample_rate));
        });
    });
    if (!supported)
        vt::raise_value_error("fft_size must be 256, 512, or 1024 and channels must be 1, 4, 8, 16, 32, or 64");
    return value;
}

// Rows must equal channels and columns must equal fft_size. Rows are checked first, so a fully
// transposed block reports the channel mismatch.
void compute(MultiBandPower& self, vt::F32Block signals) {
    if (signals.rows() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: expected ", self.channels, ", got ", signals.rows()));
    if (signals.cols() != self.fft_size)
        vt::raise_value_error(vt::cat("Sample count mismatch: expected ", self.fft_size, ", got ", signals.cols()));
    // Each alternative is a unique_ptr, hence the arrow. compute_rows passes a channel index and a
    // scratch buffer, and the lambda returns where that channel's fft_size samples can be read.
    std::visit(
        [&](auto& core) {
            // Rows stored contiguously are read in place; any other layout is gathered one row at a time.
            core->compute_rows([&](std::size_t c, float* scratch) { return signals.row_or_gather(c, scratch); });
        },
        self.core);
}

// The three tests together refuse NaN limits as well. With low_hz NaN, the first test is false and
// the second catches it. With high_hz NaN, the first two pass and only the third, !(low < high),
// raises. For example, (12, 8) raises at the first test.
vt::NewArray<float> band_power(const MultiBandPower& self, float low_hz, float high_hz) {
    if (low_hz >= high_hz) vt::raise_value_error("low_hz must be less than high_hz");
    if (!(low_hz >= 0.0f)) vt::raise_value_error("Lower frequency bound must be non-negative");
    if (!(low_hz < high_hz)) vt::raise_value_error("Upper frequency must be greater than lower frequency");
    // One value per channel, in row order of the block given to compute.
    vt::NewArray<float> result({self.channels});
    std::visit(
        [&](const auto& core) {
            // Tested inside the visit because the flag lives in the core. Querying before any
            // compute raises instead of returning values from an unfilled spectrum.
            if (!core->computed) vt::raise_value_error("Must call compute() before querying band power");
            const auto powers = core->band_power(vantelis::FrequencyBand(low_hz, high_hz));
            // Copies each channel's integrated power into the result by index.
            for (std::size_t c = 0; c < powers.size(); ++c) result[c] = powers[c];
        },
        self.core);
    return result;
}

// Forwards to the core only. fft_size, channels and sample_rate are kept, so the object can
// compute again without being rebuilt.
void reset(MultiBandPower& self) {
    std::visit([](auto& core) { core->reset(); }, self.core);
}

std::uint64_t fft_size(const MultiBandPower& self) { return self.fft_size; }
std::uint64_t channels(const MultiBandPower& self) { return self.channels; }
float sample_rate(const MultiBandPower& self) { return self.sample_rate; }

std::string repr(const MultiBandPower& self) {
    return vt::cat("MultiBandPower(fft_size=", self.fft_size, ", channels=", self.channels,
                   ", sample_rate=", self.sample_rate, ")");
}

}  // namespace mbp

}  // namespace

// The function-local static builds the class definition on the first call only. Later calls return
// the same reference.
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

// Built once, on the first call, as fft_class is. The text signature shows window defaulting to
// "hann", which matches make_stft's default.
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

// Built once, on the first call. The methods listed are make, compute, band_power and reset, plus
// three read-only getters and repr.
const vt::ClassDef& multi_band_power_class() {
    static const vt::ClassDef& def = vt::keep_class<mbp::MultiBandPower>(
        vt::ClassBuilder<mbp::MultiBandPower>("MultiBandPower", mbp::kMultiBandPowerDoc,
                                              "(fft_size, channels, sample_rate)")
            .constructor<&mbp::make>()
            .method<&mbp::compute>("compute",
                                   "compute($self, signals)\n--\n\n"
                                   "Compute PSD for all channels.\n\n"
                                   "Args:\n"
                                   "    signals: Input signals with shape (channels, fft_size).\n\n"
                                   "Raises:\n"
                                   "    ValueError: If the shape does not match (channels, fft_size).")
            .method<&mbp::band_power>("band_power",
                                      "band_power($self, low_hz, high_hz)\n--\n\n"
                                      "Get band power for a frequency range.\n\n"
                                      "Args:\n"
                                      "    low_hz: Lower band limit in Hz.\n"
                                      "    high_hz: Upper band limit in Hz.\n\n"
                                      "Returns:\n"
                                      "    Band power per channel.\n\n"
                                      "Raises:\n"
                                      "    ValueError: If the limits are invalid or compute() has not been called.")
            .method<&mbp::reset>("reset", "reset($self)\n--\n\nReset internal state.")
            .getter<&mbp::fft_size>("fft_size", "Get the FFT size.")
            .getter<&mbp::channels>("channels", "Get the number of channels.")
            .getter<&mbp::sample_rate>("sample_rate", "Get the sample rate.")
            .repr<&mbp::repr>());
    return def;
}
