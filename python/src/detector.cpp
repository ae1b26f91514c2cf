// ThresholdDetector, AdaptiveThresholdDetector and ZeroCrossingDetector: event detection on
// float32 blocks (samples, channels) of any strides.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "detector.hpp"
#include "bind/stream.hpp"

namespace {

using stream::make_any_count;
using vantelis::kDynamicChannels;

// (sample_idx, channel, amplitude) per event, ordered by sample and then by channel.
using Events = std::vector<std::tuple<std::uint64_t, std::uint64_t, float>>;

// Every call of the three detectors runs it; the compiler keeps it out of line.
VANTELIS_HOT_PATH void check_columns(std::uint64_t channels, const vt::F32Block& input) {
    // The block's column count must equal the count given at construction; the three process and
    // detect paths call this before any core sees a row, so a refused block leaves the refractory,
    // statistics and kept-sample state exactly as it was.
    if (input.cols() != channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: detector configured for ", channels,
                                      " channels, got ", input.cols()));
}

// The rows of a block reach a core through vt::for_each_gathered_row<Core::fixed_channels>, whose
// width 0 means any width: that of the Dynamic cores.
static_assert(kDynamicChannels == 0);

// One event more. The list starts empty at every call, so its growth runs whenever a block has an
// event: kept whole in hot code, inlined or not (the baseline build left the vector's own
// emplace_back out of line, with the ordinary code).
[[gnu::flatten]] VANTELIS_HOT_PATH void add_event(Events& events, std::size_t i, std::size_t c, float amplitude) {
    // The tuple holds the block-relative row i, the channel c and the amplitude the core reported,
    // each converted into the Events element types.
    events.emplace_back(i, c, amplitude);
}

// The events of a block, sample indices relative to it.
template <class Variant>
Events collect_events(Variant& cores, const vt::F32Block& input) {
    Events events;
    // visit runs the lambda on whichever core the variant holds, so Core is the concrete core type
    // and Core::fixed_channels its compiled width.
    cores.visit([&](auto& core) {
        using Core = std::remove_reference_t<decltype(core)>;
        vantelis::dispatch::run_hot([&] {
            // Rows are visited in block order; row points at the channel values of sample i,
            // whatever strides the input array has.
            vt::for_each_gathered_row<Core::fixed_channels>(input, [&](const float* row, std::size_t i) {
                // The core reports each event through this callback; i comes from the enclosing
                // row lambda, so every event is tagged with its row within this block.
                core.process_sample(row, [&](std::size_t c, float amplitude) { add_event(events, i, c, amplitude); });
            });
        });
    });
    // The events are returned to Python as a list of (sample_idx, channel, amplitude) tuples, as
    // the process docstring states.
    return events;
}

// =================================================================================================
// ThresholdDetector

using vantelis::ThresholdDetector;

using ThresholdCores = stream::AnyCount<ThresholdDetector>;

// One Python ThresholdDetector: the core that holds the per-channel refractory state, plus the
// three constructor arguments kept for the getters and repr.
struct PyThresholdDetector {
    // A stream::AnyCount variant, filled by make_any_count from the channel count.
    ThresholdCores core;
    std::uint64_t channels;
    float threshold;
    std::uint32_t refractory;
};

// The class docstring given to ClassBuilder, seen as ThresholdDetector.__doc__.
constexpr const char* kThresholdDoc =
    "Multi-channel threshold detector with refractory period.\n"
    "\n"
    "Detects when signal amplitude crosses a threshold and enforces a refractory\n"
    "period where subsequent crossings are ignored. Essential for spike detection.\n"
    "\n"
    "A sample fires when its absolute value exceeds the threshold; the channel then ignores its\n"
    "next `refractory` samples. The refractory state carries over between calls, so a stream may\n"
    "be cut into blocks anywhere. Each sample_idx, though, counts from the first row of the block\n"
    "given to that call, not from the start of the stream: adding the block's offset in the stream\n"
    "(the number of samples passed in earlier calls since construction or reset()) gives the index\n"
    "one call over the whole stream reports, with the same channel and amplitude. Any channel\n"
    "count of at least 1 is accepted.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "detector = vtl.ThresholdDetector(channels=8, threshold=3.0, refractory=100)\n"
    "data = np.random.default_rng(0).standard_normal((1000, 8)).astype(np.float32)\n"
    "events = detector.process(data)  # list of (sample_idx, channel, amplitude) tuples\n"
    "```";

// The first line and the "--" line that follows form the signature CPython shows as
// __text_signature__; the rest is the method's help text.
constexpr const char* kThresholdProcessDoc =
    "process($self, input)\n--\n\n"
    "Process multi-channel data and detect threshold crossings.\n"
    "\n"
    "Args:\n"
    "    input: 2D float32 array with shape (samples, channels).\n"
    "\n"
    "Returns:\n"
    "    list[tuple[int, int, float]]: List of events as (sample_idx, channel, amplitude).\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    detector = vtl.ThresholdDetector(4, 1.0, 10)\n"
    "    data = np.zeros((100, 4), dtype=np.float32)\n"
    "    data[20, 1] = -2.5\n"
    "    for sample_idx, channel, amplitude in detector.process(data):\n"
    "        print(f\"Spike at sample {sample_idx}, channel {channel}: {amplitude}\")\n"
    "    ```";

// Only channels is checked: zero is refused before any core is built; threshold and refractory go
// to the core unchanged.
PyThresholdDetector make_threshold(std::uint64_t channels, float threshold, std::uint32_t refractory) {
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    // make_any_count picks the core variant for this channel count; the same three values are
    // stored beside it so the getters return what was passed in.
    return PyThresholdDetector{make_any_count<ThresholdCores, ThresholdDetector>(channels, threshold, refractory),
                               channels, threshold, refractory};
}

// The input is checked against the constructed width first, then every row is run through the
// core; sample indices restart at 0 for each block while the core's refractory state carries over.
Events threshold_process(PyThresholdDetector& self, vt::F32Block input) {
    check_columns(self.channels, input);
    return collect_events(self.core, input);
}

// Clears each channel's state in the held core, so the next block starts as after construction.
void threshold_reset(PyThresholdDetector& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

// The three getters return the stored constructor arguments and never ask the core.
std::uint64_t threshold_channels(const PyThresholdDetector& self) { return self.channels; }
float threshold_threshold(const PyThresholdDetector& self) { return self.threshold; }
std::uint32_t threshold_refractory(const PyThresholdDetector& self) { return self.refractory; }

std::string threshold_repr(const PyThresholdDetector& self) {
    // vt::cat formats the stored values; the float threshold appears as vt::cat renders a float.
    return vt::cat("ThresholdDetector(channels=", self.channels, ", threshold=", self.threshold,
                   ", refractory=", self.refractory, ")");
}

// =================================================================================================
// AdaptiveThresholdDetector

using vantelis::AdaptiveThresholdDetector;

using AdaptiveCores = stream::FixedCounts<AdaptiveThresholdDetector>;

// One Python AdaptiveThresholdDetector. The field order matters: make_adaptive brace-initialises
// it in this order, and because min_samples (uint64) and multiplier (float) are next to each
// other, swapping them would still compile with silently converted values.
struct PyAdaptiveThresholdDetector {
    // A stream::FixedCounts variant, which make_sized fills only for the channel counts listed in
    // make_adaptive.
    AdaptiveCores core;
    std::uint64_t channels;
    std::uint64_t min_samples;
    float multiplier;
    // refractory and min_samples have no getters here; only repr reads them.
    std::uint32_t refractory;
};

// The class docstring for AdaptiveThresholdDetector, with the calibration, NaN and offset rules
// the core's results follow.
constexpr const char* kAdaptiveDoc =
    "Adaptive multi-channel threshold detector using N×σ detection.\n"
    "\n"
    "Automatically computes detection thresholds based on signal statistics,\n"
    "using a multiplier times the standard deviation (e.g., 4×σ).\n"
    "\n"
    "The running mean and deviation of each channel are learnt sample by sample (Welford, in\n"
    "float64); σ is the sample standard deviation of the values learnt so far,\n"
    "np.std(values, ddof=1), and 0 while one value is learnt (NumPy: NaN) or all are equal. The\n"
    "threshold is then 0 and every nonzero sample is above it: with min_samples 0 or 1 a nonzero\n"
    "first sample fires, and a constant nonzero channel fires once per refractory period. A\n"
    "nonzero value after n >= 1 zeros is learnt first and so sits at sqrt(n + 1) σ: it fires when\n"
    "sqrt(n + 1) exceeds the multiplier and not when it falls short (at equality the rounding\n"
    "decides), so at multiplier 4 only after 16 or more zeros.\n"
    "Each sample is learnt before it is tested, so it raises its own threshold: after 20\n"
    "samples of mean 0, one at 4.5 times their σ is 3.25 σ once learnt and does not fire at\n"
    "multiplier 4. Each sample is tested against multiplier × σ of its channel,\n"
    "with the refractory rule of ThresholdDetector; refractory periods count every sample.\n"
    "freeze() fixes the thresholds, unfreeze() resumes adapting. As in ThresholdDetector, each\n"
    "sample_idx counts from the first row of the block given to that call: adding the number of\n"
    "samples passed in earlier calls since construction or reset() gives the index one call over\n"
    "the whole stream reports. channels is one of 1, 4, 8, 16, 32, 64.\n"
    "\n"
    "A NaN or an infinity is tested (an infinity is above every finite threshold, a NaN above\n"
    "none) but left out of its own channel's statistics only: the other channels learn the sample\n"
    "as they would alone, and a sample whose values are all non-finite changes no statistics.\n"
    "Each channel counts the finite values it has learnt, and its calibration period lasts until\n"
    "that count reaches `min_samples`: the sample that brings it there is the first the channel\n"
    "can fire on, and a channel that never gets there (a NaN throughout) never fires.\n"
    "is_calibrating is True while no channel has got there. When every value is finite, all\n"
    "channels finish together and nothing fires in the first min_samples - 1 samples after\n"
    "construction or reset(). While frozen, no channel learns, so none finishes its calibration.\n"
    "\n"
    "The test is |x| > multiplier × σ: the learnt mean is never subtracted. A channel whose\n"
    "offset exceeds multiplier × σ is above its threshold at nearly every sample and fires about\n"
    "once per refractory period: on one recording of raw PPG counts (100 Hz, mean 515, σ 103),\n"
    "multiplier 4, refractory 10 and min_samples 100 fire 210 times in 2483 samples, 193 of the\n"
    "209 intervals being 11 samples (refractory + 1) and the others 12 to 21 samples, where a\n"
    "trough dips below 4 σ (412 counts). Remove the offset first: subtract it, or use AcCoupler or a\n"
    "high-pass IirFilter. The statistics never forget, so a filter's start transient must not\n"
    "reach them: reset() the detector once the filter has settled (an AcCoupler's transient\n"
    "falls by a factor e every 1 / (2 pi cutoff) seconds).\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "# 4×σ threshold, 100-sample refractory, 500-sample warmup\n"
    "detector = vtl.AdaptiveThresholdDetector(channels=8, multiplier=4.0, refractory=100, min_samples=500)\n"
    "data = np.random.default_rng(0).standard_normal((2000, 8)).astype(np.float32)\n"
    "events = detector.process(data)  # the first 500 samples are calibration\n"
    "```";

// Signature line and help text for process, in the same form as the ThresholdDetector one.
constexpr const char* kAdaptiveProcessDoc =
    "process($self, input)\n--\n\n"
    "Process multi-channel data and detect threshold crossings.\n"
    "\n"
    "Args:\n"
    "    input: 2D float32 array with shape (samples, channels).\n"
    "\n"
    "Returns:\n"
    "    list[tuple[int, int, float]]: List of events as (sample_idx, channel, amplitude).";

// Help text of the thresholds getter, describing the float32 array adaptive_thresholds builds.
constexpr const char* kAdaptiveThresholdsDoc =
    "Get current thresholds for all channels.\n"
    "\n"
    "A float32 array of shape (channels,): multiplier × σ of each channel, σ rounded to float32\n"
    "and the product taken in float32; while frozen, the values they had when frozen. A channel\n"
    "still in its calibration period shows multiplier × the σ of the finite values it has learnt\n"
    "so far, but does not fire: it is tested only from the sample that brings its count to\n"
    "min_samples on. σ is 0 before a channel's second finite value, so a channel that is NaN\n"
    "throughout shows 0.0 (with a finite multiplier) and never fires.";

// The parameter order (channels, multiplier, refractory, min_samples) is the one the registered
// text signature promises to Python callers.
PyAdaptiveThresholdDetector make_adaptive(std::uint64_t channels, float multiplier, std::uint32_t refractory,
                                          std::uint64_t min_samples) {
    // The core starts empty and is filled in place by make_sized just below; the other fields are
    // already set for the getters.
    PyAdaptiveThresholdDetector self{AdaptiveCores{}, channels, min_samples, multiplier, refractory};
    // make_sized tries the listed counts 1, 4, 8, 16, 32 and 64; for a match it calls the lambda
    // with n, whose n() is that count as a compile-time constant, and stores the result in
    // self.core. For example, channels = 8 builds AdaptiveThresholdDetector<8>, while channels = 2
    // matches none, so make_sized returns false and the ValueError below is raised.
    if (!vt::make_sized<AdaptiveCores, 1, 4, 8, 16, 32, 64>(channels, self.core, [&](auto n) {
            // Each core is built for its own fixed width and held by unique_ptr inside the
            // variant.
            return std::make_unique<AdaptiveThresholdDetector<n()>>(multiplier, refractory, min_samples);
        }))
        vt::raise_value_error("channels must be 1, 4, 8, 16, 32, or 64 for AdaptiveThresholdDetector");
    return self;
}

// This follows the same steps as threshold_process: the width check comes before any state
// changes, and indices count from this block's first row.
Events adaptive_process(PyAdaptiveThresholdDetector& self, vt::F32Block input) {
    check_columns(self.channels, input);
    return collect_events(self.core, input);
}

// Stops learning in every channel of the held core; thresholds stay where they are until unfreeze.
void adaptive_freeze(PyAdaptiveThresholdDetector& self) {
    self.core.visit([](auto& core) { core.freeze(); });
}

// Resumes learning from the statistics as they were when frozen; reset is the only way to clear
// them.
void adaptive_unfreeze(PyAdaptiveThresholdDetector& self) {
    self.core.visit([](auto& core) { core.unfreeze(); });
}

// Clears the statistics, the calibration counts and the refractory state together.
void adaptive_reset(PyAdaptiveThresholdDetector& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

// The array is shaped (channels,) from the stored count, which is the count the core was built for
// by make_sized, and the core's thresholds are copied in channel order.
vt::NewArray<float> adaptive_thresholds(const PyAdaptiveThresholdDetector& self) {
    vt::NewArray<float> out({self.channels});
    self.core.visit([&](const auto& core) {
        const auto t = core.thresholds();
        std::copy(t.begin(), t.end(), out.data());
    });
    return out;
}

// The calibration state comes from the core; this binding keeps no copy of it.
bool adaptive_is_calibrating(const PyAdaptiveThresholdDetector& self) {
    return self.core.visit([](const auto& core) { return core.is_calibrating(); });
}

// As with is_calibrating, the core holds the frozen flag.
bool adaptive_is_frozen(const PyAdaptiveThresholdDetector& self) {
    return self.core.visit([](const auto& core) { return core.is_frozen(); });
}

// Both getters return the stored constructor arguments.
std::uint64_t adaptive_channels(const PyAdaptiveThresholdDetector& self) { return self.channels; }
float adaptive_multiplier(const PyAdaptiveThresholdDetector& self) { return self.multiplier; }

std::string adaptive_repr(const PyAdaptiveThresholdDetector& self) {
    // Only repr uses the stored refractory and min_samples; it shows all four constructor
    // arguments.
    return vt::cat("AdaptiveThresholdDetector(channels=", self.channels, ", multiplier=", self.multiplier,
                   ", refractory=", self.refractory, ", min_samples=", self.min_samples, ")");
}

// =================================================================================================
// ZeroCrossingDetector

using vantelis::ZeroCrossingDetector;

using ZeroCrossingCores = stream::AnyCount<ZeroCrossingDetector>;

// One Python ZeroCrossingDetector: a core that keeps each channel's last sample, plus the
// arguments kept for the getters and repr.
struct PyZeroCrossingDetector {
    ZeroCrossingCores core;
    std::uint64_t channels;
    float threshold;
};

// The class docstring, including the warning that detect() and zcr() share the kept sample.
constexpr const char* kZeroCrossingDoc =
    "Multi-channel zero-crossing detector for BCI signal analysis.\n"
    "\n"
    "Detects when a signal changes sign (crosses zero). Essential for computing\n"
    "zero-crossing rate (ZCR) features.\n"
    "\n"
    "Values whose absolute value does not exceed `threshold` lie in a dead band and have no sign:\n"
    "a crossing needs two consecutive samples, both outside the band, of opposite signs. The last\n"
    "sample of each channel is kept, so crossings between blocks are found. Any channel count of\n"
    "at least 1 is accepted. Row i of what detect() returns is row i of the block given to that\n"
    "call, not of the stream: shifting each block's rows by the number of samples passed in\n"
    "earlier calls since construction or reset() puts the crossings at the samples one call over\n"
    "the whole stream finds.\n"
    "\n"
    "A crossing is therefore counted only where one step takes the signal from one side of the\n"
    "band to the other: a signal that takes more than one sample to cross the band is not\n"
    "counted at all, and a step of 2 * threshold or less never counts. On a band-passed PPG\n"
    "(100 Hz, 0.5-8 Hz, σ 102 counts) a threshold of 1 count finds 82 of the 96 sign changes and\n"
    "one of 10 counts finds 9. To count the crossings through the band, take the sign changes of\n"
    "the samples outside it: np.count_nonzero(np.diff(np.sign(x[np.abs(x) > threshold]))).\n"
    "\n"
    "detect() and zcr() share that kept sample: each call of either continues the stream where the\n"
    "last call of either left it. Both called on the same block therefore see the block twice, and\n"
    "the second call also counts a crossing from the block's last sample back to its first (on the\n"
    "example's data, channel 1 reads 0.408 where a fresh detector reads 0.407). Give each block to\n"
    "one of them, or call reset() in between.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "detector = vtl.ZeroCrossingDetector(channels=8, threshold=0.1)  # 0.1: noise threshold\n"
    "data = np.random.default_rng(0).standard_normal((1000, 8)).astype(np.float32)\n"
    "crossings = detector.detect(data)  # bool array of shape (1000, 8)\n"
    "detector.reset()  # zcr() would otherwise continue from the block's last sample\n"
    "rates = detector.zcr(data)  # ZCR per channel, shape (8,)\n"
    "assert np.array_equal(rates, np.float32(crossings.sum(axis=0)) / np.float32(1000))\n"
    "```";

// The detect docstring; its example marks rows 1 and 3, where consecutive samples outside the band
// change sign.
constexpr const char* kDetectDoc =
    "detect($self, input)\n--\n\n"
    "Detect zero crossings in multi-channel data.\n"
    "\n"
    "Args:\n"
    "    input: 2D float32 array with shape (samples, channels).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Boolean array with shape (samples, channels), True where crossing detected.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    detector = vtl.ZeroCrossingDetector(channels=1)\n"
    "    crossings = detector.detect(np.array([[1], [-1], [-1], [2]], dtype=np.float32))\n"
    "    assert crossings[:, 0].tolist() == [False, True, False, True]\n"
    "    ```";

// The zcr docstring; 2 crossings over 4 rows give 2 / 4 = 0.5.
constexpr const char* kZcrDoc =
    "zcr($self, input)\n--\n\n"
    "Compute zero-crossing rate for a block of samples.\n"
    "\n"
    "Args:\n"
    "    input: 2D float32 array with shape (samples, channels).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: ZCR values per channel (0.0-1.0), shape (channels,).\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    detector = vtl.ZeroCrossingDetector(channels=1)\n"
    "    rate = detector.zcr(np.array([[1], [-1], [-1], [2]], dtype=np.float32))\n"
    "    assert rate[0] == 0.5  # 2 crossings in 4 samples\n"
    "    ```";

// An omitted threshold becomes 0.0, matching the "(channels, threshold=0.0)" text signature. With
// 0.0 the dead band holds only values whose absolute value is 0.
PyZeroCrossingDetector make_zero_crossing(std::uint64_t channels, std::optional<float> threshold_arg) {
    const float threshold = threshold_arg.value_or(0.0f);
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
    // The core gets the resolved threshold, and the same value is stored so the getter and repr
    // show it.
    return PyZeroCrossingDetector{make_any_count<ZeroCrossingCores, ZeroCrossingDetector>(channels, threshold),
                                  channels, threshold};
}

// Runs every row of the block through the detector, calling on_flag(row, channel, crossed).
template <class OnFlag>
void run_crossings(PyZeroCrossingDetector& self, const vt::F32Block& input, OnFlag&& on_flag) {
    // detect and zcr both call this on the same core, so each call continues from the last sample
    // that either one left behind.
    self.core.visit([&](auto& core) {
        using Core = std::remove_reference_t<decltype(core)>;
        vantelis::dispatch::run_hot([&] {
            vt::for_each_gathered_row<Core::fixed_channels>(input, [&](const float* row, std::size_t i) {
                // The core reports one crossed flag per channel it processes for row i; on_flag
                // receives the row, the channel and the flag.
                core.process_sample(row, [&](std::size_t c, bool crossed) { on_flag(i, c, crossed); });
            });
        });
    });
}

// After the width check, a rows × width bool array is filled by the crossing callback.
vt::NewArray<bool> zero_crossing_detect(PyZeroCrossingDetector& self, vt::F32Block input) {
    check_columns(self.channels, input);
    const std::size_t width = input.cols();
    // The output has the block's own row count, so row i of the result is row i of this block, not
    // of the stream.
    vt::NewArray<bool> out({input.rows(), width});
    bool* flags = out.data();
    // Flags are written row-major at i * width + c; for example, width 8, row 2, channel 3 lands
    // at index 19.
    run_crossings(self, input, [&](std::size_t i, std::size_t c, bool crossed) { flags[i * width + c] = crossed; });
    return out;
}

// Crossings completed within the block over its number of rows, in float32 (NaN for no rows).
vt::NewArray<float> zero_crossing_zcr(PyZeroCrossingDetector& self, vt::F32Block input) {
    check_columns(self.channels, input);
    // One counter per channel; each crossed flag adds 1 and each false flag adds 0.
    std::vector<std::uint64_t> counts(input.cols());
    run_crossings(self, input, [&](std::size_t, std::size_t c, bool crossed) { counts[c] += crossed; });
    vt::NewArray<float> out({input.cols()});
    // The row count and each count are turned into float32 before dividing, so counts past 2^24
    // round. Zero rows divide 0 by 0.0 and give NaN.
    const float rows = static_cast<float>(input.rows());
    // For example, 2 crossings in 4 rows give 2.0f / 4.0f = 0.5.
    for (std::size_t c = 0; c < counts.size(); ++c) out[c] = static_cast<float>(counts[c]) / rows;
    return out;
}

// Forgets each channel's kept sample, so the next block has no earlier sample to cross from.
void zero_crossing_reset(PyZeroCrossingDetector& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

// Both getters return the stored constructor arguments.
std::uint64_t zero_crossing_channels(const PyZeroCrossingDetector& self) { return self.channels; }
float zero_crossing_threshold(const PyZeroCrossingDetector& self) { return self.threshold; }

std::string zero_crossing_repr(const PyZeroCrossingDetector& self) {
    // The repr shows the resolved threshold, 0.0 when none was given.
    return vt::cat("ZeroCrossingDetector(channels=", self.channels, ", threshold=", self.threshold, ")");
}

}  // namespace

// The function-local static builds the class on the first call and returns the same definition on
// every later call.
const vt::ClassDef& threshold_detector_class() {
    static const vt::ClassDef& def = vt::keep_class<PyThresholdDetector>(
        vt::ClassBuilder<PyThresholdDetector>("ThresholdDetector", kThresholdDoc, "(channels, threshold, refractory)")
            .constructor<&make_threshold>()
            .method<&threshold_process>("process", kThresholdProcessDoc)
            .method<&threshold_reset>("reset", "reset($self)\n--\n\nReset all channels to armed state.")
            .getter<&threshold_channels>("channels", "Get the number of channels.")
            .getter<&threshold_threshold>("threshold", "Get the detection threshold.")
            .getter<&threshold_refractory>("refractory", "Get the refractory period in samples.")
            .repr<&threshold_repr>());
    return def;
}

// This builder follows the same pattern; the registered names and text signature are what Python
// sees, and make_adaptive's parameter order must match "(channels, multiplier, refractory,
// min_samples)".
const vt::ClassDef& adaptive_threshold_detector_class() {
    static const vt::ClassDef& def = vt::keep_class<PyAdaptiveThresholdDetector>(
        vt::ClassBuilder<PyAdaptiveThresholdDetector>("AdaptiveThresholdDetector", kAdaptiveDoc,
                                                      "(channels, multiplier, refractory, min_samples)")
            .constructor<&make_adaptive>()
            .method<&adaptive_process>("process", kAdaptiveProcessDoc)
            .method<&adaptive_freeze>("freeze", "freeze($self)\n--\n\nFreeze the current thresholds (stop adapting).")
            .method<&adaptive_unfreeze>("unfreeze",
                                        "unfreeze($self)\n--\n\nUnfreeze thresholds and resume adapting.")
            .method<&adaptive_reset>("reset", "reset($self)\n--\n\nReset all state including statistics.")
            .getter<&adaptive_thresholds>("thresholds", kAdaptiveThresholdsDoc)
            .getter<&adaptive_is_calibrating>("is_calibrating",
                                              "Check if the detector is still in calibration period.\n\n"
                                              "True while no channel has learnt min_samples finite values.")
            .getter<&adaptive_is_frozen>("is_frozen", "Check if the detector is frozen.")
            .getter<&adaptive_channels>("channels", "Get the number of channels.")
            .getter<&adaptive_multiplier>("multiplier", "Get the multiplier.")
            .repr<&adaptive_repr>());
    return def;
}

// The text signature shows threshold as optional; make_zero_crossing takes it as std::optional and
// uses 0.0 when it is omitted.
const vt::ClassDef& zero_crossing_detector_class() {
    static const vt::ClassDef& def = vt::keep_class<PyZeroCrossingDetector>(
        vt::ClassBuilder<PyZeroCrossingDetector>("ZeroCrossingDetector", kZeroCrossingDoc, "(channels, threshold=0.0)")
            .constructor<&make_zero_crossing>()
            .method<&zero_crossing_detect>("detect", kDetectDoc)
            .method<&zero_crossing_zcr>("zcr", kZcrDoc)
            .method<&zero_crossing_reset>("reset", "reset($self)\n--\n\nReset the detector state.")
            .getter<&zero_crossing_channels>("channels", "Get the number of channels.")
            .getter<&zero_crossing_threshold>("threshold", "Get the noise rejection threshold.")
            .repr<&zero_crossing_repr>());
    return def;
}
