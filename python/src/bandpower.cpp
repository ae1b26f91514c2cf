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

// Holds the state behind each Python MultiBandPower object. The three plain fields keep copies of
// the constructor arguments, so the shape checks, getters and repr can read them without visiting
// the core.
struct PyMultiBandPower {
    // Holds exactly one of the 18 MultiBandPower<N, C> cores, picked in make() from fft_size and
    // channels. Every operation reaches it through visit(), which calls the lambda with the active
    // core's concrete type.
    Core core;
    std::uint64_t fft_size = 0;
    std::uint64_t channels = 0;
    float sample_rate = 0.0f;
};

// Class docstring passed to ClassBuilder together with the "(fft_size, channels, sample_rate)"
// signature, which begin_class puts in front of it as the class's text signature.
constexpr const char* kMultiBandPowerDoc =
    "Multi-channel band power extraction with proper PSD normalization.\n"
    "\n"
    "compute() takes one block of fft_size samples per channel, shape (channels, fft_size), and\n"
    "stores each channel's one-sided power spectral density in squared units per Hz. band_power()\n"
    "then integrates the stored spectra between two limits in Hz, widened outward to whole bins\n"
    "(see band_power()), so the classic EEG bands (delta, theta, alpha, beta, gamma) are queried by\n"
    "their limits without transforming the block again. fft_size is one of 256, 512, 1024 and\n"
    "channels one of 1, 4, 8, 16, 32, 64; sample_rate is positive and finite.\n"
    "\n"
    "The window is the symmetric Hann (x = i / (fft_size - 1)), and nothing is subtracted from the\n"
    "block: its mean fills bins 0 and 1 and, since the symmetric window does not repeat over the\n"
    "block, leaks into the bins above them. An offset of 1000 on unit white noise makes the bands\n"
    "from bin 2 to 3, 3 to 4, 4 to 5 and 5 to 6 read on average 170, 28, 9.2 and 4.4 times their\n"
    "values without it at fft_size 256 (43, 7.6, 3.0 and 1.8 at 1024), single blocks scattering\n"
    "widely around these; the leak grows with the square of the offset. DC-coupled amplifiers carry\n"
    "offsets of thousands of standard deviations: subtract each channel's mean (or high-pass it)\n"
    "before compute() unless the low bins are meant to hold it. scipy.signal.periodogram by default\n"
    "takes the periodic window and removes the mean, which changes the low bins of a signal with an\n"
    "offset by large factors; the same spectrum is periodogram(x, fs=sample_rate,\n"
    "window=get_window('hann', fft_size, fftbins=False), detrend=False).\n"
    "\n"
    "The spectra are float32 squares scaled to a density, so the band powers scale with the square\n"
    "of the samples while the largest |sample| stays below about 1e15 (above, they overflow to inf)\n"
    "and the bins that matter stay above the subnormals, where they lose digits, then are 0. On 45 s\n"
    "of a real ECG at 360 Hz every bin within 60 dB of the block's peak stays within 1 %, on every\n"
    "block, while the block's largest |sample| is at least 1e-17 at fft_size 256 and 2e-17 at 512\n"
    "and 1024 (at 1e-17, 3 of its 481 blocks of 1024 samples starting every 32 samples have a bin\n"
    "up to 2 % off). That lower end grows about tenfold for every 20 dB more of dynamic range that\n"
    "must hold, and as the square root of the sample rate (a density holds power per Hz).\n"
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

// The "band_power($self, low_hz, high_hz)\n--\n\n" prefix is the method's text signature, which
// add_method reads back with signature_of_doc to build the argument parser.
constexpr const char* kBandPowerDoc =
    "band_power($self, low_hz, high_hz)\n--\n\n"
    "Get band power for a frequency range.\n"
    "\n"
    "The range is first widened outward to whole bins: with df = sample_rate / fft_size it runs\n"
    "from bin lo = floor(low_hz / df) to bin hi = ceil(high_hz / df) (in float32), and the result\n"
    "is df times the trapezoidal sum of the stored spectrum over bins lo to hi, the two end bins at\n"
    "half weight. At 250 Hz and fft_size 256 (df = 0.977 Hz), 12-30 Hz integrates 11.72-30.27 Hz:\n"
    "for a 10 Hz sine that \"beta\" is 19 times the trapezoid over the bins inside 12-30 Hz, its\n"
    "leakage falling steeply toward 12 Hz. A range that starts below df, such as 0.5-4 Hz, takes\n"
    "in bin 0 and with it the block's mean. A range past the Nyquist frequency is cut at bin\n"
    "fft_size / 2, and one wholly at or above it returns zeros. With the periodogram psd of the\n"
    "class docstring the same value is scipy.integrate.trapezoid(psd[lo:hi + 1], dx=df), hi\n"
    "limited to fft_size // 2.\n"
    "\n"
    "Args:\n"
    "    low_hz: Lower band limit in Hz, at least 0.\n"
    "    high_hz: Upper band limit in Hz, above low_hz.\n"
    "\n"
    "Returns:\n"
    "    Band power per channel, float32 in squared signal units.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the limits are invalid or compute() has not been called.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    mbp = vtl.MultiBandPower(256, 1, 250.0)\n"
    "    t = np.arange(256) / 250.0\n"
    "    mbp.compute(np.sin(2 * np.pi * 10.0 * t).astype(np.float32)[None, :])\n"
    "    df = 250.0 / 256\n"
    "    inside = mbp.band_power(13 * df, 30 * df)  # bins 13 to 30: 12.70-29.30 Hz\n"
    "    beta = mbp.band_power(12.0, 30.0)          # widened to bins 12 to 31\n"
    "    assert 15 < beta[0] / inside[0] < 25\n"
    "    ```";

// Checks the sample rate first, so an invalid rate is reported even when the size and channel
// count are also wrong. It then builds the matching core before the Python object is allocated.
PyMultiBandPower make(std::uint64_t fft_size, std::uint64_t channels, float sample_rate) {
    vt::check_sample_rate(sample_rate);
    PyMultiBandPower value;
    value.fft_size = fft_size;
    value.channels = channels;
    value.sample_rate = sample_rate;
    bool supported = false;
    // The nested with_size calls turn the runtime pair into compile-time n and c. For example,
    // fft_size 512 with channels 3 matches the outer list but not the inner one, so supported is
    // left false and the error below is raised.
    vt::with_size<256, 512, 1024>(fft_size, [&](auto n) {
        supported = vt::with_size<1, 4, 8, 16, 32, 64>(channels, [&](auto c) {
            // n and c act as template arguments here, so each of the 18 combinations instantiates
            // its own core type; the core is constructed in place from sample_rate.
            value.core.template emplace<CoreOf<n, c>>(sample_rate);
        });
    });
    // supported only becomes true through the result of the inner with_size. That covers both an
    // unknown fft_size, where the outer lambda never runs, and an unknown channel count.
    if (!supported)
        vt::raise_value_error("fft_size must be 256, 512, or 1024 and channels must be 1, 4, 8, 16, 32, or 64");
    return value;
}

// The non-const receiver makes the binding take an exclusive borrow, so no band_power or getter
// call can read the core while its spectra are being rewritten.
void compute(PyMultiBandPower& self, vt::F32Block signals) {
    // Rows are checked before columns, so a (4, 512) block given to an object with 8 channels and
    // fft_size 256 reports "Channel count mismatch: expected 8, got 4".
    if (signals.rows() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: expected ", self.channels, ", got ", signals.rows()));
    if (signals.cols() != self.fft_size)
        vt::raise_value_error(vt::cat("Sample count mismatch: expected ", self.fft_size, ", got ", signals.cols()));
    self.core.visit([&](auto& core) {
        // Rows stored contiguously are read in place; any other layout is gathered one row at a time.
        vantelis::dispatch::run([&] {
            // compute_rows asks for each channel c in turn. The lambda returns either a pointer
            // into the block itself or a pointer to scratch after copying that row into it, so the
            // block must stay alive for the whole call.
            core.compute_rows([&](std::size_t c, float* scratch) { return signals.row_or_gather(c, scratch); });
        });
    });
}

// The const receiver takes a shared borrow, so several band_power calls and getters may read the
// stored spectra at once, but none can run during compute or reset.
vt::NewArray<float> band_power(const PyMultiBandPower& self, float low_hz, float high_hz) {
    // NaN makes every comparison false, so NaN limits pass this test. The two negated tests below
    // catch them instead: a NaN low_hz fails the check on the next line, and a NaN high_hz (with a
    // valid low_hz) fails the one after it.
    if (low_hz >= high_hz) vt::raise_value_error("low_hz must be less than high_hz");
    if (!(low_hz >= 0.0f)) vt::raise_value_error("Lower frequency bound must be non-negative");
    if (!(low_hz < high_hz)) vt::raise_value_error("Upper frequency must be greater than lower frequency");
    // The output array has one element per channel and is allocated before the core is checked, so
    // the "not computed" error is raised after this allocation has already happened.
    vt::NewArray<float> result({self.channels});
    self.core.visit([&](const auto& core) {
        // The computed flag lives in the core itself, which is why the check can only be made from
        // inside visit().
        if (!core.computed) vt::raise_value_error("Must call compute() before querying band power");
        const auto powers = core.band_power(vantelis::FrequencyBand(low_hz, high_hz));
        // Copies powers.size() values into the float32 result, one per channel, in channel order.
        for (std::size_t c = 0; c < powers.size(); ++c) result[c] = powers[c];
    });
    return result;
}

// Takes an exclusive borrow because the receiver is non-const. fft_size, channels and sample_rate
// are left unchanged, because they live in PyMultiBandPower rather than in the core.
void reset(PyMultiBandPower& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

// These getters return the constructor's values from the wrapper fields, without visiting the
// core.
std::uint64_t fft_size(const PyMultiBandPower& self) { return self.fft_size; }
std::uint64_t channels(const PyMultiBandPower& self) { return self.channels; }
float sample_rate(const PyMultiBandPower& self) { return self.sample_rate; }

// Formats the object as MultiBandPower(fft_size=..., channels=..., sample_rate=...) from the
// stored fields.
std::string repr(const PyMultiBandPower& self) {
    return vt::cat("MultiBandPower(fft_size=", self.fft_size, ", channels=", self.channels,
                   ", sample_rate=", self.sample_rate, ")");
}

}  // namespace mbp

}  // namespace

// The function-local static builds the description on the first call only. keep_class then keeps
// it for the rest of the process and links it to PyMultiBandPower's type cell, so later calls
// return the same ClassDef.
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
            .method<&mbp::band_power>("band_power", mbp::kBandPowerDoc)
            .method<&mbp::reset>("reset", "reset($self)\n--\n\nReset internal state.")
            .getter<&mbp::fft_size>("fft_size", "Get the FFT size.")
            .getter<&mbp::channels>("channels", "Get the number of channels.")
            .getter<&mbp::sample_rate>("sample_rate", "Get the sample rate.")
            .repr<&mbp::repr>());
    // The returned reference stays valid for the rest of the process, because it refers to the
    // ClassDef held by keep_class.
    return def;
}
