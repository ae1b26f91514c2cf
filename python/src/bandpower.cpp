// MultiBandPower: per-channel power spectra of one block, queried for band power.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "bandpower.hpp"
#include "window.hpp"

namespace {

namespace mbp {

using vantelis::MultiBandPower;

// The 18 (fft_size, channels) pairs, ordered by size, then by channel count. The chosen core lives
// on the heap: the spectra of 64 channels of 1024 bins are 256 KiB, while a one-channel object of
// 256 bins needs 1 KiB; inline, every object would be as big as the largest and be built on the stack.
template <std::size_t N, std::size_t C>
using CoreOf = MultiBandPower<N, C>;
using Core = vt::Sized<CoreOf<256, 1>, CoreOf<256, 4>, CoreOf<256, 8>, CoreOf<256, 16>, CoreOf<256, 32>,
                       CoreOf<256, 64>, CoreOf<512, 1>, CoreOf<512, 4>, CoreOf<512, 8>, CoreOf<512, 16>,
                       CoreOf<512, 32>, CoreOf<512, 64>, CoreOf<1024, 1>, CoreOf<1024, 4>, CoreOf<1024, 8>,
                       CoreOf<1024, 16>, CoreOf<1024, 32>, CoreOf<1024, 64>>;

struct PyMultiBandPower {
    Core core;
    std::uint64_t fft_size = 0;
    std::uint64_t channels = 0;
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
    "The spectra are float32 squares, so the band powers scale with the square of the samples for\n"
    "amplitudes from about 1e-19 to 1e15: above, they overflow to inf; below, the squares lose digits\n"
    "among the subnormals, then are 0.\n"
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

PyMultiBandPower make(std::uint64_t fft_size, std::uint64_t channels, float sample_rate) {
    vt::check_sample_rate(sample_rate);
    PyMultiBandPower value;
    value.fft_size = fft_size;
    value.channels = channels;
    value.sample_rate = sample_rate;
    bool supported = false;
    vt::with_size<256, 512, 1024>(fft_size, [&](auto n) {
        supported = vt::with_size<1, 4, 8, 16, 32, 64>(channels, [&](auto c) {
            value.core.template emplace<CoreOf<n, c>>(sample_rate);
        });
    });
    if (!supported)
        vt::raise_value_error("fft_size must be 256, 512, or 1024 and channels must be 1, 4, 8, 16, 32, or 64");
    return value;
}

void compute(PyMultiBandPower& self, vt::F32Block signals) {
    if (signals.rows() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: expected ", self.channels, ", got ", signals.rows()));
    if (signals.cols() != self.fft_size)
        vt::raise_value_error(vt::cat("Sample count mismatch: expected ", self.fft_size, ", got ", signals.cols()));
    self.core.visit([&](auto& core) {
        // Rows stored contiguously are read in place; any other layout is gathered one row at a time.
        vantelis::dispatch::run([&] {
            core.compute_rows([&](std::size_t c, float* scratch) { return signals.row_or_gather(c, scratch); });
        });
    });
}

vt::NewArray<float> band_power(const PyMultiBandPower& self, float low_hz, float high_hz) {
    if (low_hz >= high_hz) vt::raise_value_error("low_hz must be less than high_hz");
    if (!(low_hz >= 0.0f)) vt::raise_value_error("Lower frequency bound must be non-negative");
    if (!(low_hz < high_hz)) vt::raise_value_error("Upper frequency must be greater than lower frequency");
    vt::NewArray<float> result({self.channels});
    self.core.visit([&](const auto& core) {
        if (!core.computed) vt::raise_value_error("Must call compute() before querying band power");
        const auto powers = core.band_power(vantelis::FrequencyBand(low_hz, high_hz));
        for (std::size_t c = 0; c < powers.size(); ++c) result[c] = powers[c];
    });
    return result;
}

void reset(PyMultiBandPower& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

std::uint64_t fft_size(const PyMultiBandPower& self) { return self.fft_size; }
std::uint64_t channels(const PyMultiBandPower& self) { return self.channels; }
float sample_rate(const PyMultiBandPower& self) { return self.sample_rate; }

std::string repr(const PyMultiBandPower& self) {
    return vt::cat("MultiBandPower(fft_size=", self.fft_size, ", channels=", self.channels,
                   ", sample_rate=", self.sample_rate, ")");
}

}  // namespace mbp

}  // namespace

const vt::ClassDef& multi_band_power_class() {
    static const vt::ClassDef& def = vt::keep_class<mbp::PyMultiBandPower>(
        vt::ClassBuilder<mbp::PyMultiBandPower>("MultiBandPower", mbp::kMultiBandPowerDoc,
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
