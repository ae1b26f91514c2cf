// MultiBandPower: per-channel power spectra of one block, queried for band power.
#include <cmath>
#include <string>
#include <variant>

#include "bandpower.hpp"
#include "bind/kernel.hpp"

namespace {

using vantelis::MultiBandPowerCore;

// The 18 (fft_size, channels) pairs, ordered by size, then by channel count.
using Core = std::variant<
    MultiBandPowerCore<256, 1>, MultiBandPowerCore<256, 4>, MultiBandPowerCore<256, 8>, MultiBandPowerCore<256, 16>,
    MultiBandPowerCore<256, 32>, MultiBandPowerCore<256, 64>, MultiBandPowerCore<512, 1>, MultiBandPowerCore<512, 4>,
    MultiBandPowerCore<512, 8>, MultiBandPowerCore<512, 16>, MultiBandPowerCore<512, 32>, MultiBandPowerCore<512, 64>,
    MultiBandPowerCore<1024, 1>, MultiBandPowerCore<1024, 4>, MultiBandPowerCore<1024, 8>,
    MultiBandPowerCore<1024, 16>, MultiBandPowerCore<1024, 32>, MultiBandPowerCore<1024, 64>>;

// The whole spectrum matrix lives inline in the object (up to 64 rows of 1024 floats).
struct MultiBandPower {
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

MultiBandPower make(std::uint64_t fft_size, std::uint64_t channels, float sample_rate) {
    // A NaN or infinite rate would give meaningless spectra and resolutions: refuse it here too.
    if (!(sample_rate > 0.0f) || !std::isfinite(sample_rate)) vt::raise_value_error("sample_rate must be positive");
    MultiBandPower value;
    value.fft_size = fft_size;
    value.channels = channels;
    value.sample_rate = sample_rate;
    bool supported = false;
    vt::with_size<256, 512, 1024>(fft_size, [&](auto n) {
        supported = vt::with_size<1, 4, 8, 16, 32, 64>(channels, [&](auto c) {
            value.core.template emplace<MultiBandPowerCore<n, c>>(sample_rate);
        });
    });
    if (!supported)
        vt::raise_value_error("fft_size must be 256, 512, or 1024 and channels must be 1, 4, 8, 16, 32, or 64");
    return value;
}

void compute(MultiBandPower& self, vt::F32Block signals) {
    if (signals.rows() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: expected ", self.channels, ", got ", signals.rows()));
    if (signals.cols() != self.fft_size)
        vt::raise_value_error(vt::cat("Sample count mismatch: expected ", self.fft_size, ", got ", signals.cols()));
    const bool direct = signals.rows_contiguous();
    std::visit(
        [&](auto& core) {
            // Rows stored contiguously are read in place; any other layout is gathered one row at a time.
            core.compute_rows([&](std::size_t c, float* scratch) -> const float* {
                if (direct) return signals.row(c);
                for (std::size_t j = 0; j < self.fft_size; ++j) scratch[j] = signals(c, j);
                return scratch;
            });
        },
        self.core);
}

vt::NewArray<float> band_power(const MultiBandPower& self, float low_hz, float high_hz) {
    if (low_hz >= high_hz) vt::raise_value_error("low_hz must be less than high_hz");
    if (!(low_hz >= 0.0f)) vt::raise_value_error("Lower frequency bound must be non-negative");
    if (!(low_hz < high_hz)) vt::raise_value_error("Upper frequency must be greater than lower frequency");
    vt::NewArray<float> result({self.channels});
    std::visit(
        [&](const auto& core) {
            if (!core.computed) vt::raise_value_error("Must call compute() before querying band power");
            const auto powers = core.band_power(vantelis::FrequencyBand(low_hz, high_hz));
            for (std::size_t c = 0; c < powers.size(); ++c) result[c] = powers[c];
        },
        self.core);
    return result;
}

void reset(MultiBandPower& self) {
    std::visit([](auto& core) { core.reset(); }, self.core);
}

std::uint64_t fft_size(const MultiBandPower& self) { return self.fft_size; }
std::uint64_t channels(const MultiBandPower& self) { return self.channels; }
float sample_rate(const MultiBandPower& self) { return self.sample_rate; }

std::string repr(const MultiBandPower& self) {
    return vt::cat("MultiBandPower(fft_size=", self.fft_size, ", channels=", self.channels,
                   ", sample_rate=", self.sample_rate, ")");
}

}  // namespace

const vt::ClassDef& multi_band_power_class() {
    static const vt::ClassDef& def = vt::keep_class<MultiBandPower>(
        vt::ClassBuilder<MultiBandPower>("MultiBandPower", kMultiBandPowerDoc, "(fft_size, channels, sample_rate)")
            .constructor<&make>()
            .method<&compute>("compute",
                              "compute($self, signals)\n--\n\n"
                              "Compute PSD for all channels.\n\n"
                              "Args:\n"
                              "    signals: Input signals with shape (channels, fft_size).\n\n"
                              "Raises:\n"
                              "    ValueError: If the shape does not match (channels, fft_size).")
            .method<&band_power>("band_power",
                                 "band_power($self, low_hz, high_hz)\n--\n\n"
                                 "Get band power for a frequency range.\n\n"
                                 "Args:\n"
                                 "    low_hz: Lower band limit in Hz.\n"
                                 "    high_hz: Upper band limit in Hz.\n\n"
                                 "Returns:\n"
                                 "    Band power per channel.\n\n"
                                 "Raises:\n"
                                 "    ValueError: If the limits are invalid or compute() has not been called.")
            .method<&reset>("reset", "reset($self)\n--\n\nReset internal state.")
            .getter<&fft_size>("fft_size", "Get the FFT size.")
            .getter<&channels>("channels", "Get the number of channels.")
            .getter<&sample_rate>("sample_rate", "Get the sample rate.")
            .repr<&repr>());
    return def;
}
