// WindowedRms: sliding-window RMS and mean power of float32 samples.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "rms.hpp"
#include "bind/stream.hpp"

namespace {

using vantelis::WindowedRms;

// Every pair of a channel count and a window length, by channel count first.
template <std::size_t C>
using Windows = std::tuple<WindowedRms<C, 16>, WindowedRms<C, 32>, WindowedRms<C, 64>, WindowedRms<C, 128>>;

// The primary template is only declared; the partial specialization below unpacks a std::tuple's
// element types into vt::Sized, so the 24 WindowedRms types that tuple_cat joins (four window
// lengths for each of six channel counts) become one holder type.
template <class... Rows>
struct SizedPairs;
template <class... Rows>
struct SizedPairs<std::tuple<Rows...>> {
    using type = vt::Sized<Rows...>;
};

using RmsCores = SizedPairs<decltype(std::tuple_cat(Windows<1>{}, Windows<4>{}, Windows<8>{}, Windows<16>{},
                                                    Windows<32>{}, Windows<64>{}))>::type;

// Python-side state: core holds one WindowedRms whose template channel count and window length are
// the values make stored in the two fields, so the getters and repr answer from the fields without
// visiting the core.
struct PyWindowedRms {
    RmsCores core;
    std::uint64_t channels;
    std::uint64_t window_size;
};

// Class docstring; its text signature is passed separately to ClassBuilder in windowed_rms_class,
// so unlike the method docstrings it carries no signature line.
constexpr const char* kWindowedRmsDoc =
    "Windowed RMS (root mean square) tracker.\n"
    "\n"
    "Efficiently tracks RMS and power for multi-channel signals using a sliding\n"
    "window. Essential for EEG power features and amplitude tracking.\n"
    "\n"
    "Each sample costs a constant amount of work per channel: the square of the value leaving the\n"
    "window is subtracted from a running float64 sum and that of the arriving value added. Once the\n"
    "rounding this leaves could reach 2^-32 of the sum (as when a large value leaves), the sum is\n"
    "built again from the window, so power() is the mean square of the window's values within\n"
    "float32 rounding, whatever came before. A NaN or infinite value makes its channel's power\n"
    "NaN or infinite until it has left the window.\n"
    "Channels: 1, 4, 8, 16, 32 or 64; window sizes: 16, 32, 64 or 128 samples.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "# Create RMS tracker: 64-sample window for 8 channels\n"
    "rms = vtl.WindowedRms(channels=8, window_size=64)\n"
    "rng = np.random.default_rng(0)\n"
    "for sample in rng.standard_normal((100, 8)).astype(np.float32):\n"
    "    rms.process(sample)\n"
    "rms_vals = rms.rms()  # Returns array or None if not ready\n"
    "```";

// Each method docstring opens with name($self, ...) and a -- line, from which Python takes the
// method's text signature, with $self standing for the bound instance.
constexpr const char* kRmsProcessDoc =
    "process($self, sample)\n--\n\n"
    "Process a single multi-channel sample.\n"
    "\n"
    "Args:\n"
    "    sample: 1D float32 array with shape (channels,).";

constexpr const char* kRmsDoc =
    "rms($self)\n--\n\n"
    "Get the current RMS values.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: RMS value for each channel (float32), or None if the window is not full.";

constexpr const char* kPowerDoc =
    "power($self)\n--\n\n"
    "Get the current power values (more efficient than RMS).\n"
    "\n"
    "The float32 power scales with the square of the samples for amplitudes from about 1e-19 to\n"
    "1e17: above, it overflows to inf; below, it loses digits among the subnormals, then is 0.\n"
    "rms() holds across the float32 range.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Mean power for each channel (float32), or None if the window is not full.";

// Maps the runtime pair onto one compiled core: the outer with_size picks the channel count, the
// inner one the window length, and c() and w() yield them as constants for the template arguments.
// For channels=8, window_size=64 the core becomes WindowedRms<8, 64>. made is written only with
// the inner call's result, so it ends true only when the window length was matched inside a
// matched channel count.
PyWindowedRms make(std::uint64_t channels, std::uint64_t window_size) {
    PyWindowedRms self{RmsCores{}, channels, window_size};
    bool made = false;
    vt::with_size<1, 4, 8, 16, 32, 64>(channels, [&](auto c) {
        made = vt::with_size<16, 32, 64, 128>(
            window_size, [&](auto w) { self.core = std::make_unique<WindowedRms<c(), w()>>(); });
    });
    // Raising here means no object is returned with an empty core; for example (8, 50) gets
    // ValueError listing both supported sets.
    if (!made)
        vt::raise_value_error(vt::cat("Unsupported channels/window_size: (", channels, ", ", window_size,
                                      "). Channels: 1, 4, 8, 16, 32, 64. Window sizes: 16, 32, 64, 128."));
    return self;
}

// The AVX2 clone only from 32 channels: below, it measures no faster than the baseline build and
// the call into it costs a few nanoseconds. The clone takes the one-pass form of the step.
void process(PyWindowedRms& self, vt::F32Array1 sample) {
    using vantelis::dispatch::Path;
    // The core reads x as self.channels floats, one per channel; sample_values is given that count
    // along with the array.
    const float* x = stream::sample_values(sample, self.channels);
    self.core.visit_inline([&](auto& core) {
        // if constexpr removes the AVX2 branch from every core under 32 channels, so a 16-channel
        // tracker always takes core.process, while a 64-channel one takes process_in_one_pass
        // through run_hot when the active path is AVX2.
        if constexpr (std::remove_cvref_t<decltype(core)>::kChannels >= 32) {
            if (vantelis::dispatch::active == Path::avx2) {
                vantelis::dispatch::run_hot([&] { core.process_in_one_pass(x); });
                return;
            }
        }
        // Reached for cores under 32 channels, and for cores of 32 or more when the active path is
        // not AVX2.
        core.process(x);
    });
}

// rms() and power() ask it on every call; Clang keeps it out of line.
VANTELIS_HOT_PATH bool is_ready(const PyWindowedRms& self) {
    return self.core.visit_inline([](const auto& core) { return core.ready(); });
}

// Shared by rms() and power(): readiness is checked first, so a tracker whose window is not yet
// full returns None without allocating; otherwise a float32 array of self.channels entries is
// filled by measure_into straight from the core.
template <class Measure>
std::optional<vt::NewArray<float>> measure(const PyWindowedRms& self, Measure measure_into) {
    if (!is_ready(self)) return std::nullopt;
    vt::NewArray<float> out({self.channels});
    self.core.visit_inline([&](const auto& core) { measure_into(core, out.data()); });
    return out;
}

std::optional<vt::NewArray<float>> rms(const PyWindowedRms& self) {
    return measure(self, [](const auto& core, float* out) { core.rms(out); });
}

std::optional<vt::NewArray<float>> power(const PyWindowedRms& self) {
    return measure(self, [](const auto& core, float* out) { core.power(out); });
}

std::uint64_t count(const PyWindowedRms& self) {
    return self.core.visit_inline([](const auto& core) { return core.count(); });
}

// Clears the core through visit; channels and window_size are left as they were, so the tracker
// keeps the shape chosen in make.
void reset(PyWindowedRms& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

// Both come from the fields make set, which match the template arguments of the core.
std::uint64_t channels(const PyWindowedRms& self) { return self.channels; }
std::uint64_t window_size(const PyWindowedRms& self) { return self.window_size; }

std::string repr(const PyWindowedRms& self) {
    return vt::cat("WindowedRms(channels=", self.channels, ", window_size=", self.window_size,
                   ", is_ready=", is_ready(self), ")");
}

}  // namespace

// The function-local static builds the class once, on first call; the third ClassBuilder argument
// is the constructor's text signature, naming make's two parameters.
const vt::ClassDef& windowed_rms_class() {
    static const vt::ClassDef& def = vt::keep_class<PyWindowedRms>(
        vt::ClassBuilder<PyWindowedRms>("WindowedRms", kWindowedRmsDoc, "(channels, window_size)")
            .constructor<&make>()
            .method<&process>("process", kRmsProcessDoc)
            .method<&rms>("rms", kRmsDoc)
            .method<&power>("power", kPowerDoc)
            .getter<&count>("count", "Get the number of samples processed.")
            .getter<&is_ready>("is_ready", "Check if window is full (RMS values are ready).")
            .method<&reset>("reset", "reset($self)\n--\n\nReset the tracker to initial state.")
            .getter<&channels>("channels", "Get the number of channels.")
            .getter<&window_size>("window_size", "Get the window size.")
            .repr<&repr>());
    return def;
}
