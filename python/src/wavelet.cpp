// Cwt: Morlet continuous wavelet transform of fixed-length float32 blocks.
#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "wavelet.hpp"

namespace {

using vantelis::MorletCwt;

// The 20 (size, num_scales) pairs, ordered by size, then by number of scales.
using Core = std::variant<MorletCwt<64, 4>, MorletCwt<64, 8>, MorletCwt<64, 16>, MorletCwt<64, 32>,
                          MorletCwt<128, 4>, MorletCwt<128, 8>, MorletCwt<128, 16>, MorletCwt<128, 32>,
                          MorletCwt<256, 4>, MorletCwt<256, 8>, MorletCwt<256, 16>, MorletCwt<256, 32>,
                          MorletCwt<512, 4>, MorletCwt<512, 8>, MorletCwt<512, 16>, MorletCwt<512, 32>,
                          MorletCwt<1024, 4>, MorletCwt<1024, 8>, MorletCwt<1024, 16>, MorletCwt<1024, 32>>;

// Python-side Cwt. core holds the transform for one (size, num_scales) pair fixed at compile time.
// The plain fields keep the constructor arguments as given, because the getters, repr and output
// shapes need them without visiting core.
struct PyCwt {
    Core core;
    std::uint64_t size = 0;
    std::uint64_t num_scales = 0;
    float sample_rate = 0.0f;
    float min_freq = 0.0f;
    float max_freq = 0.0f;
    float omega0 = 0.0f;
};

constexpr const char* kCwtDoc =
    "Continuous Wavelet Transform using Morlet wavelet.\n"
    "\n"
    "Computes a time-frequency map of a block of `size` samples at `num_scales` logarithmically\n"
    "spaced scales between max_freq and min_freq, by direct convolution with the complex Morlet\n"
    "wavelet (centre frequency omega0). Row k of the result belongs to scale k of scales() and to\n"
    "the pseudo-frequency k of frequencies(), omega0 / (2 pi scale), from max_freq down to\n"
    "min_freq. size is one of 64, 128, 256, 512, 1024 and num_scales one of 4, 8, 16, 32; min_freq\n"
    "is positive, max_freq above it and at most sample_rate / 2, sample_rate finite, and omega0\n"
    "positive and finite.\n"
    "\n"
    "Scales are in seconds, not in samples as in PyWavelets: scales() * sample_rate gives them in\n"
    "samples. W(k, m) = sum_j x[j] conj(psi(c)) / sqrt(s), with psi(c) = exp(i omega0 c)\n"
    "exp(-c^2 / 2), c = (j - m) / (sample_rate * s) and s the scale in seconds; the sum runs over\n"
    "|j - m| up to about 4 s sample_rate samples (at least 1), is cut at the block's ends without\n"
    "padding or renormalisation, and is not multiplied by the sample spacing. So |W| of a\n"
    "unit-amplitude tone at a scale's pseudo-frequency is about 0.5 * sqrt(2 pi) * sample_rate *\n"
    "sqrt(s) away from the ends: proportional to the sample rate (a 14.1 Hz tone at the 67.7 ms\n"
    "scale gives 81.6, 163.1 and 326.2 at 250, 500 and 1000 Hz). Divide the magnitude by\n"
    "sample_rate (the power by its square) to compare rates.\n"
    "\n"
    "The magnitude is the square root of the float32 power, so both scale with the samples (the\n"
    "power with their square) while the largest |sample| stays between about 1e-19 and\n"
    "7e18 / (sample_rate * sqrt(s)), s = omega0 / (2 pi min_freq) the largest scale in seconds,\n"
    "as long as s * sample_rate is at least 8: 2e16 for Cwt(1024, 8, 1000, 8, 30), 6.8e14 at\n"
    "30 kHz, since |W| grows with the sample rate. That upper end holds for any signal; a tone at\n"
    "min_freq overflows at about twice it when the block holds the whole wavelet. Above, the power\n"
    "and the magnitude overflow to inf; below, the squares lose digits among the subnormals, then\n"
    "are 0.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "cwt = vtl.Cwt(size=256, num_scales=8, sample_rate=250.0, min_freq=8.0, max_freq=30.0)\n"
    "t = np.arange(256) / 250.0\n"
    "signal = np.sin(2 * np.pi * 10.0 * t).astype(np.float32)\n"
    "power = cwt.power(signal)  # shape (8, 256)\n"
    "freqs = cwt.frequencies()  # 30 Hz ... 8 Hz\n"
    "assert abs(freqs[power[:, 128].argmax()] - 10.0) < 1.0  # 9.66 Hz, the nearest row\n"
    "```";

// All fields are filled first, then the arguments are checked in a fixed order, so the first
// failing rule decides the message. omega0 defaults to 6.0 when omitted.
PyCwt make(std::uint64_t size, std::uint64_t num_scales, float sample_rate, float min_freq, float max_freq,
         std::optional<float> omega0) {
    PyCwt value;
    value.size = size;
    value.num_scales = num_scales;
    value.sample_rate = sample_rate;
    value.min_freq = min_freq;
    value.max_freq = max_freq;
    value.omega0 = omega0.value_or(6.0f);
    // Each comparison fails on NaN; the last two keep every scale and coefficient finite.
    if (!(min_freq > 0.0f)) vt::raise_value_error("min_freq must be positive");
    if (!(max_freq > min_freq)) vt::raise_value_error("max_freq must be greater than min_freq");
    // With sample_rate 250, max_freq may be at most 125. A NaN or negative sample_rate already
    // fails here, because max_freq is above a positive min_freq. The next check therefore only
    // catches an infinite rate.
    if (!(max_freq <= sample_rate * 0.5f)) vt::raise_value_error("max_freq must not exceed Nyquist frequency");
    if (!std::isfinite(sample_rate)) vt::raise_value_error("sample_rate must be finite");
    // The finiteness test is what excludes +inf, which passes the positivity test.
    if (!(value.omega0 > 0.0f) || !std::isfinite(value.omega0)) vt::raise_value_error("omega0 must be positive");
    bool supported = false;
    // The outer call matches size and the inner one num_scales. supported is set only from the
    // inner result, so it stays false when size is unsupported and the inner call never runs.
    // (256, 8) stores MorletCwt<256, 8>; (256, 10) raises.
    vt::with_size<64, 128, 256, 512, 1024>(size, [&](auto n) {
        supported = vt::with_size<4, 8, 16, 32>(num_scales, [&](auto s) {
            value.core.template emplace<MorletCwt<n, s>>(
                MorletCwt<n, s>::create(sample_rate, min_freq, max_freq, value.omega0));
        });
    });
    if (!supported)
        vt::raise_value_error(vt::cat("Unsupported size/num_scales: (", size, ", ", num_scales,
                                      "). Sizes: 64, 128, 256, 512, 1024. Scales: 4, 8, 16, 32."));
    // Checked after construction, because whether the scales and coefficients are finite is only
    // known once create has computed them in float32.
    if (!std::visit([](const auto& core) { return core.finite(); }, value.core))
        vt::raise_value_error(
            "min_freq, max_freq, omega0 and sample_rate give wavelet scales or coefficients that are not finite "
            "in float32");
    return value;
}

template <bool Magnitude>
vt::NewArray<float> scalogram(const PyCwt& self, const vt::F32Array1& signal) {
    // The block length must match exactly, with no padding or truncation, so 255 or 257 samples
    // for a size-256 Cwt raise ValueError.
    if (signal.size() != self.size)
        vt::raise_value_error(vt::cat("Signal has ", signal.size(), " elements, expected ", self.size));
    // Rows are scales and columns are samples: num_scales × size floats, which the chosen core
    // fills.
    vt::NewArray<float> out({self.num_scales, self.size});
    std::visit(
        [&](const auto& core) {
            vantelis::dispatch::run([&] {
                // Chosen at compile time, so each instantiation contains only its own kernel call.
                if constexpr (Magnitude) {
                    core.magnitude(signal.data(), out.data());
                } else {
                    core.power(signal.data(), out.data());
                }
            });
        },
        self.core);
    return out;
}

// The two public methods differ only in the template flag passed to scalogram.
vt::NewArray<float> power(const PyCwt& self, vt::F32Array1 signal) { return scalogram<false>(self, signal); }
vt::NewArray<float> magnitude(const PyCwt& self, vt::F32Array1 signal) { return scalogram<true>(self, signal); }

// One value per scale, num_scales in all, filled by the core; scales() below returns the same
// shape.
vt::NewArray<float> frequencies(const PyCwt& self) {
    vt::NewArray<float> out({self.num_scales});
    std::visit([&](const auto& core) { core.frequencies(out.data()); }, self.core);
    return out;
}

vt::NewArray<float> scales(const PyCwt& self) {
    vt::NewArray<float> out({self.num_scales});
    std::visit([&](const auto& core) { core.scales(out.data()); }, self.core);
    return out;
}

std::uint64_t size(const PyCwt& self) { return self.size; }
std::uint64_t num_scales(const PyCwt& self) { return self.num_scales; }
float sample_rate(const PyCwt& self) { return self.sample_rate; }
float min_freq(const PyCwt& self) { return self.min_freq; }
float max_freq(const PyCwt& self) { return self.max_freq; }
float omega0(const PyCwt& self) { return self.omega0; }

// The frequency range is shown as one bracketed pair in Hz; omega0 is left out.
std::string repr(const PyCwt& self) {
    return vt::cat("Cwt(size=", self.size, ", num_scales=", self.num_scales, ", sample_rate=", self.sample_rate,
                   ", freq_range=[", self.min_freq, ", ", self.max_freq, "] Hz)");
}

}  // namespace

// Built once through the function-local static. The default omega0 of 6.0 in the text signature
// matches the value_or(6.0f) in make.
const vt::ClassDef& cwt_class() {
    static const vt::ClassDef& def = vt::keep_class<PyCwt>(
        vt::ClassBuilder<PyCwt>("Cwt", kCwtDoc, "(size, num_scales, sample_rate, min_freq, max_freq, omega0=6.0)")
            .constructor<&make>()
            .method<&power>("power",
                            "power($self, signal)\n--\n\n"
                            "Compute CWT power (magnitude squared).\n\n"
                            "Args:\n    signal: Input signal as 1D float32 array.\n\n"
                            "Returns:\n    Power as 2D array (num_scales, size).")
            .method<&magnitude>("magnitude",
                                "magnitude($self, signal)\n--\n\n"
                                "Compute CWT magnitude (absolute value).\n\n"
                                "Args:\n    signal: Input signal as 1D float32 array.\n\n"
                                "Returns:\n    Magnitude as 2D array (num_scales, size).")
            .method<&frequencies>("frequencies",
                                  "frequencies($self)\n--\n\n"
                                  "Get pseudo-frequencies for all scales.\n\n"
                                  "Returns:\n    Frequency in Hz for each scale.")
            .method<&scales>("scales",
                             "scales($self)\n--\n\n"
                             "Get the scales array.\n\n"
                             "Returns:\n    Scale values for each frequency band.")
            .getter<&size>("size", "Block length in samples that power() and magnitude() take.")
            .getter<&num_scales>("num_scales", "Number of scales: the rows of power() and magnitude().")
            .getter<&sample_rate>("sample_rate", "Sample rate in Hz, as given.")
            .getter<&min_freq>("min_freq", "Lowest pseudo-frequency in Hz, that of the largest scale (the last row).")
            .getter<&max_freq>("max_freq", "Highest pseudo-frequency in Hz, that of the smallest scale (the first row).")
            .getter<&omega0>("omega0", "Centre frequency of the Morlet wavelet in radians (default 6.0).")
            .repr<&repr>());
    return def;
}
