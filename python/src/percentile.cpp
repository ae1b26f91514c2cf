// StreamingPercentile: the P² quantile estimator as a Python class.
#include <optional>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "percentile.hpp"

namespace {

using Core = vt::Sized<vantelis::StreamingPercentile<1>, vantelis::StreamingPercentile<4>,
                       vantelis::StreamingPercentile<8>, vantelis::StreamingPercentile<16>,
                       vantelis::StreamingPercentile<32>, vantelis::StreamingPercentile<64>>;

// Python-side state: the sized estimator plus the two constructor arguments, which the getters,
// repr and the length check in update read back without visiting the core.
struct PyStreamingPercentile {
    // Holds exactly one StreamingPercentile<N> alternative, with N equal to channels; make_with
    // emplaces it, and every other function reaches it only through visit.
    Core core;
    // update hands the core a bare pointer, so comparing sample.size() with this value is the only
    // guard on how many doubles the core is given.
    std::uint64_t channels = 0;
    double percentile = 0.0;
};

constexpr const char* kStreamingPercentileDoc =
    "Streaming percentile estimator using the P² algorithm.\n"
    "\n"
    "Tracks one quantile of every channel of a multi-channel stream in constant memory, without\n"
    "storing the observations: five markers per channel follow the minimum, the p/2, p and\n"
    "(1+p)/2 quantiles and the maximum. Estimates are available after 5 samples; the minimum and\n"
    "maximum are exact. Useful for real-time baseline estimation, such as an 8th-percentile\n"
    "baseline of calcium imaging traces. Supports 1, 4, 8, 16, 32 or 64 channels.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "baseline = vtl.StreamingPercentile(4, 0.08)\n"
    "for sample in np.random.default_rng(0).standard_normal((1000, 4)):\n"
    "    baseline.update(sample)\n"
    "print(baseline.percentile())  # about -1.4 per channel\n"
    "```";

// The quantile is validated before the channel count, so make(5, 2.0) reports the percentile.
// Writing the test as a negated conjunction also rejects NaN, because both comparisons are false
// for it.
PyStreamingPercentile make_with(std::uint64_t channels, double percentile) {
    // The percentile test comes first and makes the core's own precondition unreachable.
    if (!(percentile > 0.0 && percentile < 1.0))
        vt::raise_value_error("percentile must be in (0.0, 1.0) exclusive");
    // Built with a default Core first; with_size then replaces it with the sized alternative, and
    // an unsupported count raises before self is ever returned.
    PyStreamingPercentile self{Core{}, channels, percentile};
    // with_size calls the lambda only when channels is one of the listed sizes, passing n() as
    // that compile-time size. Channels 8 emplaces StreamingPercentile<8>; channels 5 makes it
    // return false, which raises a ValueError listing the allowed sizes.
    if (!vt::with_size<1, 4, 8, 16, 32, 64>(channels, [&](auto n) {
            self.core.template emplace<vantelis::StreamingPercentile<n()>>(percentile);
        }))
        vt::raise_value_error(vt::cat("channels must be ", vt::allowed_sizes<1, 4, 8, 16, 32, 64>(),
                                      ", got ", channels));
    return self;
}

// Constructor entry point, bound with the Python signature (channels, percentile).
PyStreamingPercentile make(std::uint64_t channels, double percentile) {
    return make_with(channels, percentile);
}

// median(4) is make_with(4, 0.5), so it goes through the same channel check as the constructor.
PyStreamingPercentile median(std::uint64_t channels) { return make_with(channels, 0.5); }

// Feeds one row of channels values to the estimator. The length check raises before the visit, so
// a rejected sample leaves the count and markers unchanged.
void update(PyStreamingPercentile& self, vt::F64Array1 sample) {
    if (sample.size() != self.channels)
        vt::raise_value_error(
            vt::cat("Sample has ", sample.size(), " elements, expected ", self.channels));
    self.core.visit([&](auto& core) {
        // Wrapped in a lambda so the same call can run directly or be handed to
        // vantelis::dispatch::run. The if constexpr below is decided per alternative at compile
        // time, so cores under the threshold compile only the direct call.
        const auto update = [&] { core.update(sample.span().data()); };
        // The AVX2 build wins at 64 channels (1.1x) and loses at 16 (0.67x).
        if constexpr (sizeof core.heights[0] / sizeof(double) >= 32) vantelis::dispatch::run(update);
        else update();
    });
}

// Turns an optional per-channel result from the core into a new array of the same length. The read
// callable picks which result, so percentile, min and max share this one path.
template <class Read>
std::optional<vt::NewArray<double>> estimate(const PyStreamingPercentile& self, Read read) {
    return self.core.visit([&](const auto& core) -> std::optional<vt::NewArray<double>> {
        const auto values = read(core);
        // An empty result from the core becomes None in Python; the method docstrings tie that
        // case to fewer than 5 samples.
        if (!values) return std::nullopt;
        vt::NewArray<double> out({values->size()});
        std::copy(values->begin(), values->end(), out.data());
        return out;
    });
}

std::optional<vt::NewArray<double>> percentile(const PyStreamingPercentile& self) {
    return estimate(self, [](const auto& core) { return core.percentile(); });
}
std::optional<vt::NewArray<double>> min(const PyStreamingPercentile& self) {
    return estimate(self, [](const auto& core) { return core.min(); });
}
std::optional<vt::NewArray<double>> max(const PyStreamingPercentile& self) {
    return estimate(self, [](const auto& core) { return core.max(); });
}

// Only the core is reset. The channels and percentile fields stay, so the object keeps its
// configuration after a reset.
void reset(PyStreamingPercentile& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

std::uint64_t count(const PyStreamingPercentile& self) {
    // Read from the core's own count member rather than kept in the wrapper, so a reset of the
    // core is reflected here too.
    return self.core.visit([](const auto& core) { return core.count; });
}
bool is_initialized(const PyStreamingPercentile& self) {
    return self.core.visit([](const auto& core) { return core.initialized(); });
}
std::uint64_t channels(const PyStreamingPercentile& self) { return self.channels; }
// Returns the quantile stored at construction; Python sees it as the target property.
double target(const PyStreamingPercentile& self) { return self.percentile; }

std::string repr(const PyStreamingPercentile& self) {
    // count and is_initialized are called rather than read directly, so repr shows the same values
    // as the getters.
    return vt::cat("StreamingPercentile(channels=", self.channels, ", percentile=", self.percentile,
                   ", count=", count(self), ", initialized=", is_initialized(self), ")");
}

}  // namespace

// The function-local static builds the class definition once, on the first call; every later call
// returns the same reference.
const vt::ClassDef& streaming_percentile_class() {
    static const vt::ClassDef& def = vt::keep_class<PyStreamingPercentile>(
        vt::ClassBuilder<PyStreamingPercentile>("StreamingPercentile", kStreamingPercentileDoc,
                                              "(channels, percentile)")
            .constructor<&make>()
            .static_method<&median>("median",
                                    "median(channels)\n--\n\n"
                                    "Create a median estimator (50th percentile).\n\n"
                                    "Args:\n    channels: Number of channels (1, 4, 8, 16, 32 or 64).\n\n"
                                    "Returns:\n    A StreamingPercentile with percentile 0.5.")
            .method<&update>("update",
                             "update($self, sample)\n--\n\n"
                             "Update the estimator with a new sample.\n\n"
                             "Args:\n    sample: Sample as 1D float64 array with shape (channels,).\n\n"
                             "Raises:\n    ValueError: If the sample length differs from `channels`.")
            .method<&percentile>("percentile",
                                 "percentile($self)\n--\n\n"
                                 "Get the current percentile estimate.\n\n"
                                 "Returns:\n    Percentile estimate for each channel, or None if < 5 samples.")
            .method<&min>("min",
                          "min($self)\n--\n\n"
                          "Get the current minimum value for each channel.\n\n"
                          "Returns:\n    Minimum of each channel, or None if < 5 samples.")
            .method<&max>("max",
                          "max($self)\n--\n\n"
                          "Get the current maximum value for each channel.\n\n"
                          "Returns:\n    Maximum of each channel, or None if < 5 samples.")
            .method<&reset>("reset", "reset($self)\n--\n\nReset the estimator to initial state.")
            .getter<&count>("count", "Get the number of samples processed.")
            .getter<&is_initialized>("is_initialized",
                                     "Check if estimator is initialized (has >= 5 samples).")
            .getter<&channels>("channels", "Number of channels each sample holds.")
            .getter<&target>("target",
                             "The quantile tracked, a fraction strictly between 0 and 1 (0.5 for the median).")
            .repr<&repr>());
    return def;
}
