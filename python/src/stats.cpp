// OnlineStats: the single-channel Welford accumulator as a Python class.
#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "stats.hpp"
#include <algorithm>
#include <iterator>
#include <variant>

namespace {

// Instance state behind the Python OnlineStats object; it wraps a one-channel core, so every
// accessor below reads channel 0.
struct PyOnlineStats {
    // With one channel, mean is an array whose only slot is [0], and variance and std take channel
    // index 0.
    vantelis::OnlineStats<1> core;
};

constexpr const char* kOnlineStatsDoc =
    "Online statistics calculator using Welford's algorithm.\n"
    "\n"
    "Computes the running mean, sample variance and standard deviation of a stream of values in a\n"
    "single pass and in constant memory, without storing the values. All arithmetic is in 64-bit\n"
    "floats and numerically stable for long streams. The squared deviations are formed as they are,\n"
    "so values must lie within about 1e-154 to 1e154: the std of [1, 2, 3, 4] times 1e-160 is off\n"
    "by 5e-5 (relative), times 1e-170 it is 0, and times 1e154 it overflows to inf.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "stats = vtl.OnlineStats()\n"
    "for value in [1.0, 2.0, 3.0]:\n"
    "    stats.update(value)\n"
    "stats.update_batch(np.array([4.0, 5.0]))\n"
    "print(stats.mean, stats.std)  # 3.0 1.5811388300841898\n"
    "```";

// Returns a value-initialized wrapper; the mean and variance docstrings promise 0.0 before any
// sample, and that depends on the core's default state.
PyOnlineStats make() { return PyOnlineStats{}; }

// The core's update takes a pointer to one value per channel; with one channel, the address of
// this local double is the whole sample.
void update(PyOnlineStats& self, double value) { self.core.update(&value); }

// Bit-identical to calling update() once per element, in index order (the core batch runs the
// same recurrence with its running values in registers).
void update_batch(PyOnlineStats& self, vt::F64Array1 values) {
    // The array's data pointer and element count go straight to the core, and this function makes
    // no copy; for [4.0, 5.0] the core sees two samples, in order.
    self.core.update_batch(values.span().data(), values.size());
}

// Clears the core in place, so the same Python object can start a new stream.
void reset(PyOnlineStats& self) { self.core.reset(); }

// The mean is read from the core's stored array, not recomputed on each read.
double mean(const PyOnlineStats& self) { return self.core.mean[0]; }
// Variance and std are computed by the core on each property read, from its stored state.
double variance(const PyOnlineStats& self) { return self.core.variance(0); }
double std_dev(const PyOnlineStats& self) { return self.core.std(0); }
// The count is unsigned, so Python always sees a non-negative int.
std::uint64_t count(const PyOnlineStats& self) { return self.core.count; }

// Mean and std are rounded to four decimals; after the samples 1 to 5, for example, this reads
// OnlineStats(count=5, mean=3.0000, std=1.5811).
std::string repr(const PyOnlineStats& self) {
    return vt::cat("OnlineStats(count=", self.core.count, ", mean=", vt::fixed(self.core.mean[0], 4),
                   ", std=", vt::fixed(self.core.std(0), 4), ")");
}

}  // namespace

// The function-local static builds the Python type on the first call; every later call returns
// that same definition.
const vt::ClassDef& online_stats_class() {
    // Each method docstring opens with a signature line, then "--" and a blank line, which is the
    // form CPython reads as __text_signature__.
    static const vt::ClassDef& def = vt::keep_class<PyOnlineStats>(
        vt::ClassBuilder<PyOnlineStats>("OnlineStats", kOnlineStatsDoc, "()")
            .constructor<&make>()
            .method<&update>("update",
                             "update($self, value)\n--\n\n"
                             "Update statistics with a single value.\n\n"
                             "Args:\n    value: The new observation (any object with a float value).")
            .method<&update_batch>("update_batch",
                                   "update_batch($self, values)\n--\n\n"
                                   "Update statistics with a batch of values.\n\n"
                                   "More efficient than calling update() repeatedly for large arrays.\n\n"
                                   "Args:\n    values: 1D float64 contiguous array of observations.\n\n"
                                   "Raises:\n    TypeError: If values is not a contiguous 1D float64 array.")
            .method<&reset>("reset", "reset($self)\n--\n\nReset statistics to initial zero state.")
            .getter<&mean>("mean", "Get the current mean.\n\nReturns 0.0 if no samples have been added.")
            .getter<&variance>("variance",
                               "Get the sample variance (normalized by n-1).\n\n"
                               "Returns 0.0 if fewer than 2 samples have been added.")
            .getter<&std_dev>("std",
                              "Get the sample standard deviation.\n\n"
                              "Returns 0.0 if fewer than 2 samples have been added.")
            .getter<&count>("count", "Get the number of samples processed.")
            .repr<&repr>());
    return def;
}

// OnlineCov: the Welford covariance accumulator for 4, 8, 16, 32 or 64 channels.
namespace {

// Holds one of five fixed-size cores, chosen once at construction; channels records which one, so
// sizes can be checked and arrays shaped without visiting the core.
struct PyOnlineCov {
    vt::Sized<vantelis::OnlineCov<4>, vantelis::OnlineCov<8>, vantelis::OnlineCov<16>, vantelis::OnlineCov<32>,
              vantelis::OnlineCov<64>>
        core;
    // Stays 0 until make_cov succeeds; after that it must equal the N of the emplaced core,
    // because every size check and output shape relies on it.
    std::uint64_t channels = 0;
};

constexpr const char* kOnlineCovDoc =
    "Online covariance matrix estimator.\n"
    "\n"
    "Accumulates the running mean vector and co-moment matrix of a multi-channel stream with\n"
    "Welford's single-pass algorithm in 64-bit floats, and derives the sample covariance\n"
    "(normalized by n-1) and correlation matrices on demand. Supports 4, 8, 16, 32 or 64 channels.\n"
    "The co-moments are formed from the raw deviations, so values must lie within about 1e-154 to\n"
    "1e154, less for long streams (their sums grow with the count): beyond, the covariance loses\n"
    "digits among the subnormals and then is 0, or overflows to inf.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "cov = vtl.OnlineCov(4)\n"
    "for sample in np.random.default_rng(0).standard_normal((500, 4)):\n"
    "    cov.update(sample)\n"
    "print(cov.count, cov.mean.shape, cov.covariance.shape)  # 500 (4,) (4, 4)\n"
    "print(cov.get(0, 1), cov.correlation[0, 1])\n"
    "```";

constexpr const char* kCorrelationDoc =
    "Get the correlation matrix.\n"
    "\n"
    "Element (i, j) is covariance[i, j] / (sd_i * sd_j), sd the square roots of the\n"
    "covariance's diagonal: what np.corrcoef(samples, rowvar=False) gives, except where\n"
    "np.corrcoef gives NaN. There it is 0: every element before the second sample, and the\n"
    "whole row and column, diagonal included, of a channel whose deviation is 0 (flat so far)\n"
    "or NaN (a channel that took a NaN or infinite sample, which stays in the sums until\n"
    "reset()). Such a channel's correlations with the others read 0, not NaN, however closely\n"
    "its finite samples followed them. The diagonal of the other channels is 1 to within\n"
    "rounding; it is not set to 1.";

PyOnlineCov make_cov(std::uint64_t channels) {
    PyOnlineCov self;
    // with_size compares channels with each allowed size and, on a match, passes n as a
    // compile-time constant. For channels=8 it emplaces OnlineCov<8>; for 10 nothing matches,
    // with_size returns false, and ValueError is raised.
    if (!vt::with_size<4, 8, 16, 32, 64>(channels,
                                         [&](auto n) { self.core.template emplace<vantelis::OnlineCov<n()>>(); }))
        vt::raise_value_error("channels must be 4, 8, 16, 32, or 64");
    // Set only after a core was emplaced, so channels never names a size with no core behind it.
    self.channels = channels;
    return self;
}

void cov_update(PyOnlineCov& self, vt::F64Array1 sample) {
    // The core's update receives only a pointer, so the length has to be checked here, before the
    // visit.
    if (sample.size() != self.channels)
        vt::raise_value_error(vt::cat("Expected ", self.channels, " channels, got ", sample.size()));
    // visit selects the live alternative, so core carries its channel count as a type parameter;
    // the update itself runs inside dispatch::run.
    self.core.visit([&](auto& core) { vantelis::dispatch::run([&] { core.update(sample.span().data()); }); });
}

// Both indices are unsigned, so a negative Python int fails conversion before this function runs
// (the OverflowError in the get docstring), and only the upper bound needs checking below.
double cov_get(const PyOnlineCov& self, std::uint64_t i, std::uint64_t j) {
    return self.core.visit([&](const auto& core) {
        // The count test comes before the index tests, so with fewer than two samples any index,
        // even one out of range, yields 0.0, as the get docstring states.
        if (core.count < 2) return 0.0;
        // The core's own precondition, checked here in its words.
        if (i >= self.channels) vt::raise_value_error(core.index_message(i));
        if (j >= self.channels) vt::raise_value_error(core.index_message(j));
        // Reached only when count is at least 2 and both indices are below channels.
        return core.get(i, j);
    });
}

void cov_reset(PyOnlineCov& self) {
    // Only the accumulated state is cleared; the chosen core size and the channels field stay as
    // they were.
    self.core.visit([](auto& core) { core.reset(); });
}

vt::NewArray<double> cov_mean(const PyOnlineCov& self) {
    // Shape (channels,); the copy reads the first channels entries of the core's mean, which is
    // the whole array because channels equals the core's size.
    vt::NewArray<double> out({self.channels});
    self.core.visit([&](const auto& core) { std::copy(core.mean, core.mean + self.channels, out.data()); });
    return out;
}

// Shared by covariance and correlation. compute returns a matrix whose member a holds its
// elements, and those are copied in order into a channels by channels array.
template <class Compute>
vt::NewArray<double> square_result(const PyOnlineCov& self, Compute compute) {
    vt::NewArray<double> out({self.channels, self.channels});
    self.core.visit([&](const auto& core) {
        // The matrix is built anew on every property read, so reading covariance twice computes it
        // twice.
        const auto m = compute(core);
        // Copies every element of m.a in its stored order, which fills out exactly when m.a holds
        // channels times channels values.
        std::copy(std::begin(m.a), std::end(m.a), out.data());
    });
    return out;
}

vt::NewArray<double> cov_covariance(const PyOnlineCov& self) {
    return square_result(self, [](const auto& core) { return core.covariance(); });
}

vt::NewArray<double> cov_correlation(const PyOnlineCov& self) {
    return square_result(self, [](const auto& core) { return core.correlation(); });
}

std::uint64_t cov_count(const PyOnlineCov& self) {
    // The count comes from the core, while channels is kept on the wrapper.
    return self.core.visit([](const auto& core) { return core.count; });
}

std::uint64_t cov_channels(const PyOnlineCov& self) { return self.channels; }

std::string cov_repr(const PyOnlineCov& self) {
    // For the docstring's example this reads OnlineCov(channels=4, count=500).
    return vt::cat("OnlineCov(channels=", self.channels, ", count=", cov_count(self), ")");
}

}  // namespace

// Built once, like online_stats_class; "(channels)" supplies the constructor's text signature.
const vt::ClassDef& online_cov_class() {
    static const vt::ClassDef& def = vt::keep_class<PyOnlineCov>(
        vt::ClassBuilder<PyOnlineCov>("OnlineCov", kOnlineCovDoc, "(channels)")
            .constructor<&make_cov>()
            .method<&cov_update>("update",
                                 "update($self, sample)\n--\n\n"
                                 "Update with a new sample vector.\n\n"
                                 "Args:\n    sample: 1D float64 array of length `channels`.\n\n"
                                 "Raises:\n    ValueError: If the sample length differs from `channels`.")
            .method<&cov_get>("get",
                              "get($self, i, j)\n--\n\n"
                              "Get a single covariance matrix element.\n\n"
                              "Before the second sample every element is 0.0, whatever the indices.\n\n"
                              "Args:\n    i: Row index.\n    j: Column index.\n\n"
                              "Returns:\n    Covariance between channels i and j.\n\n"
                              "Raises:\n"
                              "    OverflowError: If an index is negative (indices do not count from the end).\n"
                              "    ValueError: If an index is channels or more (with two or more samples).")
            .method<&cov_reset>("reset", "reset($self)\n--\n\nReset the estimator state.")
            .getter<&cov_mean>("mean", "Get the current mean vector.")
            .getter<&cov_covariance>("covariance", "Get the covariance matrix.")
            .getter<&cov_correlation>("correlation", kCorrelationDoc)
            .getter<&cov_count>("count", "Number of samples processed.")
            .getter<&cov_channels>("channels", "Number of channels.")
            .repr<&cov_repr>());
    return def;
}
