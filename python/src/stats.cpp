// OnlineStats: the single-channel Welford accumulator as a Python class.
#include "bind/kernel.hpp"
#include "stats.hpp"

namespace {

struct OnlineStats {
    vantelis::OnlineStats<1> core;
};

constexpr const char* kOnlineStatsDoc =
    "Online statistics calculator using Welford's algorithm.\n"
    "\n"
    "Computes the running mean, sample variance and standard deviation of a stream of values in a\n"
    "single pass and in constant memory, without storing the values. All arithmetic is in 64-bit\n"
    "floats and numerically stable for long streams.\n"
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

OnlineStats make() { return OnlineStats{}; }

void update(OnlineStats& self, double value) { self.core.update(&value); }

// Bit-identical to calling update() once per element, in index order.
void update_batch(OnlineStats& self, vt::F64Array1 values) {
    for (double v : values.span()) self.core.update(&v);
}

void reset(OnlineStats& self) { self.core.reset(); }

double mean(const OnlineStats& self) { return self.core.mean[0]; }
double variance(const OnlineStats& self) { return self.core.variance(0); }
double std_dev(const OnlineStats& self) { return self.core.std(0); }
std::uint64_t count(const OnlineStats& self) { return self.core.count; }

std::string repr(const OnlineStats& self) {
    return vt::cat("OnlineStats(count=", self.core.count, ", mean=", vt::fixed(self.core.mean[0], 4),
                   ", std=", vt::fixed(self.core.std(0), 4), ")");
}

}  // namespace

const vt::ClassDef& online_stats_class() {
    static const vt::ClassDef& def = vt::keep_class<OnlineStats>(
        vt::ClassBuilder<OnlineStats>("OnlineStats", kOnlineStatsDoc, "()")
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
