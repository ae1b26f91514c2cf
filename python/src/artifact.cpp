// ArtifactDetector and ZscoreArtifact: per-channel artifact flags of float32 samples.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "artifact.hpp"
#include "bind/kernel.hpp"
#include "bind/stream.hpp"

namespace {

using stream::sample_values;

// =================================================================================================
// ArtifactDetector

using vantelis::ArtifactDetector;

using ArtifactCores = stream::AnyCount<ArtifactDetector>;

// Wrapper behind the ArtifactDetector class. It keeps the constructor arguments beside the core so
// that the getters and repr can return them without reaching into the detector.
struct PyArtifactDetector {
    // The core is reached only through visit with a generic lambda, so each call gets the detector
    // of whatever channel count make_any_count built.
    ArtifactCores core;
    // This is the number of values read from every sample and the length of the array that detect
    // returns. Construction guarantees it is at least 1.
    std::uint64_t channels;
    // The threshold is stored as passed. A detector from gradient_only therefore reports infinity
    // here, and one from amplitude_only reports it for gradient_threshold.
    float amplitude_threshold;
    float gradient_threshold;
};

// A comparison against positive infinity is false for every finite float. Passing this as a
// threshold turns that test off for finite input, and non-finite values are still flagged as the
// class docstring states.
constexpr float kDisabled = std::numeric_limits<float>::infinity();  // a limit nothing exceeds

constexpr const char* kArtifactDoc =
    "Multi-channel artifact detector using amplitude and gradient thresholds.\n"
    "\n"
    "Detects artifacts sample-by-sample based on:\n"
    "- **Amplitude**: Flags samples where |value| exceeds amplitude threshold\n"
    "- **Gradient**: Flags samples where |value - previous| exceeds gradient threshold\n"
    "\n"
    "The gradient test starts with the second sample after construction or reset(). A NaN or\n"
    "infinite value is always flagged. Any channel count of at least 1 is accepted.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "detector = vtl.ArtifactDetector(channels=8, amplitude_threshold=100.0, gradient_threshold=50.0)\n"
    "sample = np.array([10, 200, 30, 40, 50, 60, 70, 80], dtype=np.float32)\n"
    "flags = detector.detect(sample)  # element 1 is True: |200| > 100\n"
    "```";

// The "name($self, ...)\n--\n\n" prefix follows CPython's text-signature convention. Python takes
// the part before the "--" line as the method's signature for inspect and help(), and the rest as
// the docstring.
constexpr const char* kArtifactDetectDoc =
    "detect($self, sample)\n--\n\n"
    "Detect artifacts in a multi-channel sample.\n"
    "\n"
    "Args:\n"
    "    sample (np.ndarray): Sample as 1D float32 array with shape (channels,).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Boolean array where True indicates artifact.";

constexpr const char* kDetectAnyDoc =
    "detect_any($self, sample)\n--\n\n"
    "Check if any channel has an artifact.\n"
    "\n"
    "Advances the detector exactly as detect() does.\n"
    "\n"
    "Args:\n"
    "    sample (np.ndarray): Sample as 1D float32 array with shape (channels,).\n"
    "\n"
    "Returns:\n"
    "    bool: True if at least one channel is flagged.";

constexpr const char* kDetectCountDoc =
    "detect_count($self, sample)\n--\n\n"
    "Count the number of channels with artifacts.\n"
    "\n"
    "Advances the detector exactly as detect() does.\n"
    "\n"
    "Args:\n"
    "    sample (np.ndarray): Sample as 1D float32 array with shape (channels,).\n"
    "\n"
    "Returns:\n"
    "    int: Number of flagged channels, 0 to channels.";

// Only the channel count is checked: zero raises ValueError before any core is built. The
// thresholds go to the core unchecked and are recorded unchanged in the wrapper.
PyArtifactDetector make_artifact(std::uint64_t channels, float amplitude_threshold, float gradient_threshold) {
    if (channels == 0) vt::raise_value_error("channels must be >= 1");
    return PyArtifactDetector{
        stream::make_any_count<ArtifactCores, ArtifactDetector>(channels, amplitude_threshold, gradient_threshold),
        channels, amplitude_threshold, gradient_threshold};
}

// The gradient threshold is set to infinity, so only the amplitude test can flag a finite value.
PyArtifactDetector amplitude_only(std::uint64_t channels, float threshold) {
    return make_artifact(channels, threshold, kDisabled);
}

// The amplitude threshold is set to infinity, so only the change from the previous sample can flag
// a finite value.
PyArtifactDetector gradient_only(std::uint64_t channels, float threshold) {
    return make_artifact(channels, kDisabled, threshold);
}

// One detection step on the sample, calling on_flag(channel, flagged) for every channel.
template <class OnFlag>
void detect_step(PyArtifactDetector& self, const vt::F32Array1& sample, OnFlag&& on_flag) {
    // sample_values receives self.channels, so the core reads exactly that many floats from the
    // pointer it returns.
    const float* x = sample_values(sample, self.channels);
    // on_flag is passed through to the core's detect. That detect also updates the core's
    // per-channel state, such as the previous value used by the gradient test. detect, detect_any
    // and detect_count therefore advance the detector identically and differ only in how they
    // combine the flags.
    self.core.visit([&](auto& core) { core.detect(x, on_flag); });
}

vt::NewArray<bool> artifact_detect(PyArtifactDetector& self, vt::F32Array1 sample) {
    // The output is one bool per channel, filled by index in the callback below.
    vt::NewArray<bool> out({self.channels});
    detect_step(self, sample, [&](std::size_t c, bool flagged) { out[c] = flagged; });
    return out;
}

bool artifact_detect_any(PyArtifactDetector& self, vt::F32Array1 sample) {
    bool any = false;
    // The flags are OR-ed rather than stopping at the first hit. The callback cannot cut the
    // core's pass short, so every channel's state is still updated for the next sample.
    detect_step(self, sample, [&](std::size_t, bool flagged) { any |= flagged; });
    return any;
}

std::uint64_t artifact_detect_count(PyArtifactDetector& self, vt::F32Array1 sample) {
    std::uint64_t count = 0;
    // A bool adds as 0 or 1, so flags {false, true, true} give a count of 2, always in the range 0
    // to channels.
    detect_step(self, sample, [&](std::size_t, bool flagged) { count += flagged; });
    return count;
}

// Reset clears only the core's running state, after which the gradient test again skips the next
// sample. Channel count and thresholds are unchanged.
void artifact_reset(PyArtifactDetector& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

std::uint64_t artifact_channels(const PyArtifactDetector& self) { return self.channels; }
float artifact_amplitude_threshold(const PyArtifactDetector& self) { return self.amplitude_threshold; }
float artifact_gradient_threshold(const PyArtifactDetector& self) { return self.gradient_threshold; }

// The keys amplitude= and gradient= differ from the constructor's keyword names
// amplitude_threshold and gradient_threshold.
std::string artifact_repr(const PyArtifactDetector& self) {
    return vt::cat("ArtifactDetector(channels=", self.channels, ", amplitude=", self.amplitude_threshold,
                   ", gradient=", self.gradient_threshold, ")");
}

// =================================================================================================
// ZscoreArtifact

using vantelis::ZscoreArtifact;

using ZscoreCores = stream::FixedCounts<ZscoreArtifact>;

// Wrapper behind the ZscoreArtifact class. Unlike PyArtifactDetector it stores only channels; the
// threshold and all statistics are read back from the core.
struct PyZscoreArtifact {
    // The core holds one ZscoreArtifact of a compile-time channel count, chosen by make_zscore
    // from the sizes it lists.
    ZscoreCores core;
    std::uint64_t channels;
};

// The docstring's numbers follow from the ddof=1 deviation. With 10 values, sd equals np.std times
// sqrt(10/9), about 1.054, so 3.1 np.std becomes z = 3.1 / 1.054 ≈ 2.94. After n equal values and
// one value offset by d, the mean moves by d/(n+1) and sd = d/sqrt(n+1). That gives z =
// n/sqrt(n+1), which is 9.95 at n = 100.
constexpr const char* kZscoreDoc =
    "Adaptive artifact detection using z-score computation.\n"
    "\n"
    "Detects artifacts by computing z-scores from streaming statistics.\n"
    "Samples with |z| > threshold are flagged as artifacts.\n"
    "\n"
    "Operation modes:\n"
    "- **Calibrating**: Collecting samples, building statistics (count < min_samples)\n"
    "- **Adapting**: Continuously updating statistics and detecting\n"
    "- **Frozen**: Using fixed statistics captured at freeze time\n"
    "\n"
    "Statistics, z-scores, means and deviations are float64. A NaN or an infinity never enters\n"
    "the statistics, and is left out of its own channel's only: the other channels learn the\n"
    "sample as they would alone, and a sample whose values are all non-finite changes no\n"
    "statistics. Each channel counts the finite values it has learnt and is judged once that\n"
    "count reaches min_samples; then a NaN or infinite value is flagged. Until then the channel\n"
    "is never flagged, not even for a NaN, and its z-score is NaN; a channel that never gets\n"
    "there (a NaN throughout, with a min_samples of 1 or more) is never flagged. sample_count is\n"
    "the largest count of any channel, and is_calibrating (count < min_samples above) is True\n"
    "while it is below min_samples, that is while no channel is judged: detect() returns all\n"
    "False and zscore() None. When every value is finite, all channels share that count, the\n"
    "number of samples learnt. channels is one of 1, 4, 8, 16, 32, 64.\n"
    "\n"
    "A channel's z-score is (x - mean) / sd, sd the sample standard deviation of the values\n"
    "learnt so far, np.std(values, ddof=1). NumPy's default ddof=0 gives a smaller deviation, so\n"
    "for few samples z is smaller than np.std suggests: after 10 values, a value 3.1 np.std from\n"
    "their mean has z = 2.94 and is not flagged at threshold 3.\n"
    "\n"
    "A channel whose sd is 0, such as one that was flat through calibration, has z = 0 and is\n"
    "never flagged, however far a sample lies (unless it is not finite), until a different\n"
    "value is learnt; while frozen, never. update_and_detect() learns the sample first: after\n"
    "n equal values, the first different one, however small the difference, has\n"
    "z = n / sqrt(n + 1) (9.95 after 100) and is flagged at any threshold below that.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "detector = vtl.ZscoreArtifact(channels=8, threshold=3.0, min_samples=100)\n"
    "rng = np.random.default_rng(0)\n"
    "for _ in range(100):\n"
    "    detector.update(rng.standard_normal(8).astype(np.float32))\n"
    "sample = np.zeros(8, dtype=np.float32)\n"
    "sample[7] = 10.0\n"
    "flags = detector.detect(sample)  # flags[7] is True\n"
    "```";

constexpr const char* kZscoreUpdateDoc =
    "update($self, sample)\n--\n\n"
    "Update statistics with a new sample without performing detection.\n"
    "\n"
    "Args:\n"
    "    sample (np.ndarray): Sample as 1D float32 array.";

constexpr const char* kZscoreDetectDoc =
    "detect($self, sample)\n--\n\n"
    "Detect artifacts in a sample.\n"
    "\n"
    "Args:\n"
    "    sample (np.ndarray): Sample as 1D float32 array.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Boolean array where True indicates artifact.\n"
    "\n"
    "Note: During calibration (count < min_samples), returns all False.";

constexpr const char* kUpdateAndDetectDoc =
    "update_and_detect($self, sample)\n--\n\n"
    "Update statistics and detect artifacts in one call.\n"
    "\n"
    "The sample enters the statistics first and is judged against the updated state.\n"
    "\n"
    "Args:\n"
    "    sample (np.ndarray): Sample as 1D float32 array.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Boolean array where True indicates artifact.";

constexpr const char* kZscoreMethodDoc =
    "zscore($self, sample)\n--\n\n"
    "Compute z-scores for each channel.\n"
    "\n"
    "Args:\n"
    "    sample (np.ndarray): Sample as 1D float32 array.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Z-scores for each channel, or None during calibration.\n"
    "\n"
    "NaN for a channel that has not yet learnt min_samples finite values.";

// The wrapper starts with an empty core that make_sized fills. make_sized hands the lambda n,
// whose call n() is a compile-time count used as the template argument. If channels is not one of
// the listed sizes, nothing is built, make_sized returns false, and a ValueError naming the value
// is raised. threshold and min_samples go to the core unchecked.
PyZscoreArtifact make_zscore(std::uint64_t channels, float threshold, std::uint64_t min_samples) {
    PyZscoreArtifact self{ZscoreCores{}, channels};
    if (!vt::make_sized<ZscoreCores, 1, 4, 8, 16, 32, 64>(channels, self.core, [&](auto n) {
            return std::make_unique<ZscoreArtifact<n()>>(threshold, min_samples);
        }))
        vt::raise_value_error(vt::cat("channels must be 1, 4, 8, 16, 32, or 64, got ", channels));
    return self;
}

// The sample is learnt without being judged, which suits feeding calibration data.
void zscore_update(PyZscoreArtifact& self, vt::F32Array1 sample) {
    const float* x = sample_values(sample, self.channels);
    self.core.visit([&](auto& core) { core.update(x); });
}

// This method is const, so the sample is judged against the current statistics and not learnt.
// Calling detect any number of times leaves the detector's state unchanged.
vt::NewArray<bool> zscore_detect(const PyZscoreArtifact& self, vt::F32Array1 sample) {
    const float* x = sample_values(sample, self.channels);
    vt::NewArray<bool> out({self.channels});
    self.core.visit([&](const auto& core) { core.detect(x, out.data()); });
    return out;
}

// Learning comes before judging, so the sample is part of the statistics it is compared with. That
// order is why a first differing value after a flat run gets z = n/sqrt(n+1). With detect first,
// the zero sd would give z = 0.
vt::NewArray<bool> zscore_update_and_detect(PyZscoreArtifact& self, vt::F32Array1 sample) {
    const float* x = sample_values(sample, self.channels);
    vt::NewArray<bool> out({self.channels});
    self.core.visit([&](auto& core) {
        core.update(x);
        core.detect(x, out.data());
    });
    return out;
}

// The result is None only while the core as a whole is calibrating. Once any channel is judged, an
// array is returned, with NaN for channels still short of min_samples. The lambda's return type is
// spelled out so both branches yield the same optional type for visit to return.
std::optional<vt::NewArray<double>> zscore_zscore(const PyZscoreArtifact& self, vt::F32Array1 sample) {
    const float* x = sample_values(sample, self.channels);
    return self.core.visit([&](const auto& core) -> std::optional<vt::NewArray<double>> {
        if (core.is_calibrating()) return std::nullopt;
        vt::NewArray<double> out({self.channels});
        core.zscore(x, out.data());
        return out;
    });
}

// Freezing fixes the statistics that detection compares against. The docstring's zero-sd rule then
// means a flat channel stays unflagged for finite values.
void zscore_freeze(PyZscoreArtifact& self) {
    self.core.visit([](auto& core) { core.freeze(); });
}

void zscore_unfreeze(PyZscoreArtifact& self) {
    self.core.visit([](auto& core) { core.unfreeze(); });
}

// Reset clears statistics and counts, so the detector calibrates again from the next sample.
void zscore_reset(PyZscoreArtifact& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

// visit picks the sized core once, then the loop calls the accessor for each channel. Reference
// must be a generic lambda because the core's type differs for each channel count.
template <class Reference>
vt::NewArray<double> per_channel(const PyZscoreArtifact& self, Reference reference) {
    vt::NewArray<double> out({self.channels});
    self.core.visit([&](const auto& core) {
        for (std::size_t c = 0; c < self.channels; ++c) out[c] = reference(core, c);
    });
    return out;
}

// The result is the core's reference_mean per channel as float64, in channel order.
vt::NewArray<double> zscore_mean(const PyZscoreArtifact& self) {
    return per_channel(self, [](const auto& core, std::size_t c) { return core.reference_mean(c); });
}

// The result is the core's reference_std per channel as float64, in channel order; the class
// docstring describes it as the ddof=1 deviation.
vt::NewArray<double> zscore_std_dev(const PyZscoreArtifact& self) {
    return per_channel(self, [](const auto& core, std::size_t c) { return core.reference_std(c); });
}

bool zscore_is_calibrating(const PyZscoreArtifact& self) {
    return self.core.visit([](const auto& core) { return core.is_calibrating(); });
}

bool zscore_is_frozen(const PyZscoreArtifact& self) {
    return self.core.visit([](const auto& core) { return core.is_frozen(); });
}

// When some values were non-finite, this is the largest per-channel count, as the class docstring
// explains, not the number of update calls.
std::uint64_t zscore_sample_count(const PyZscoreArtifact& self) {
    return self.core.visit([](const auto& core) { return core.sample_count(); });
}

std::uint64_t zscore_channels(const PyZscoreArtifact& self) { return self.channels; }

// The threshold is read from the core's public field, so it always matches what detection uses.
float zscore_threshold(const PyZscoreArtifact& self) {
    return self.core.visit([](const auto& core) { return core.threshold; });
}

// repr calls the live accessors, so is_calibrating in the text reflects the state at the time of
// the call.
std::string zscore_repr(const PyZscoreArtifact& self) {
    return vt::cat("ZscoreArtifact(channels=", self.channels, ", threshold=", zscore_threshold(self),
                   ", is_calibrating=", zscore_is_calibrating(self), ")");
}

}  // namespace

// The function-local static builds and registers the class once, on the first call, and later
// calls return the same definition. The string after the docstring is the constructor's text
// signature.
const vt::ClassDef& artifact_detector_class() {
    static const vt::ClassDef& def = vt::keep_class<PyArtifactDetector>(
        vt::ClassBuilder<PyArtifactDetector>("ArtifactDetector", kArtifactDoc,
                                             "(channels, amplitude_threshold, gradient_threshold)")
            .constructor<&make_artifact>()
            .static_method<&amplitude_only>(
                "amplitude_only",
                "amplitude_only(channels, threshold)\n--\n\n"
                "Create a detector with only amplitude threshold (no gradient check).")
            .static_method<&gradient_only>(
                "gradient_only",
                "gradient_only(channels, threshold)\n--\n\n"
                "Create a detector with only gradient threshold (no amplitude check).")
            .method<&artifact_detect>("detect", kArtifactDetectDoc)
            .method<&artifact_detect_any>("detect_any", kDetectAnyDoc)
            .method<&artifact_detect_count>("detect_count", kDetectCountDoc)
            .method<&artifact_reset>("reset", "reset($self)\n--\n\nReset the detector state.")
            .getter<&artifact_channels>("channels", "Get the number of channels.")
            .getter<&artifact_amplitude_threshold>("amplitude_threshold", "Get the amplitude threshold.")
            .getter<&artifact_gradient_threshold>("gradient_threshold", "Get the gradient threshold.")
            .repr<&artifact_repr>());
    return def;
}

// This uses the same build-once pattern. mean and std_dev are registered as methods rather than
// getters, so Python callers invoke them with parentheses, while sample_count and is_calibrating
// are attributes.
const vt::ClassDef& zscore_artifact_class() {
    static const vt::ClassDef& def = vt::keep_class<PyZscoreArtifact>(
        vt::ClassBuilder<PyZscoreArtifact>("ZscoreArtifact", kZscoreDoc, "(channels, threshold, min_samples)")
            .constructor<&make_zscore>()
            .method<&zscore_update>("update", kZscoreUpdateDoc)
            .method<&zscore_detect>("detect", kZscoreDetectDoc)
            .method<&zscore_update_and_detect>("update_and_detect", kUpdateAndDetectDoc)
            .method<&zscore_zscore>("zscore", kZscoreMethodDoc)
            .method<&zscore_freeze>("freeze", "freeze($self)\n--\n\nFreeze the current statistics.")
            .method<&zscore_unfreeze>("unfreeze", "unfreeze($self)\n--\n\nUnfreeze statistics, resuming adaptive behavior.")
            .method<&zscore_reset>("reset", "reset($self)\n--\n\nReset all state including statistics.")
            .getter<&zscore_is_calibrating>("is_calibrating",
                                            "Check if detector is still in calibration period.\n\n"
                                            "True while no channel has learnt min_samples finite values.")
            .getter<&zscore_is_frozen>("is_frozen", "Check if statistics are frozen.")
            .getter<&zscore_sample_count>("sample_count",
                                          "Get the number of samples processed.\n\n"
                                          "The most finite values any channel has learnt.")
            .getter<&zscore_channels>("channels", "Get the number of channels.")
            .getter<&zscore_threshold>("threshold", "Get the z-score threshold.")
            .method<&zscore_mean>("mean", "mean($self)\n--\n\nGet the current mean for each channel.")
            .method<&zscore_std_dev>("std_dev", "std_dev($self)\n--\n\nGet the current standard deviation for each channel.")
            .repr<&zscore_repr>());
    return def;
}
