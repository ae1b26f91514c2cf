// Decimator and Interpolator: integer-factor resampling of float32 blocks (samples, channels).
#include <cstdint>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "resampling.hpp"

namespace {

// Shared by both constructors and run before any core is built: a factor of 0 or a channel count
// of 0 raises ValueError.
void check_factor_and_channels(std::uint64_t factor, std::uint64_t channels) {
    if (factor == 0) vt::raise_value_error("factor must be at least 1");
    if (channels == 0) vt::raise_value_error("channels must be at least 1");
}

// width_of exists only for the fixed-width cores, so its presence tells for_each_row whether a
// core has a compile-time width.
template <std::size_t N>
constexpr std::size_t width_of(const vantelis::Decimator<N>*) { return N; }
template <std::size_t N>
constexpr std::size_t width_of(const vantelis::Interpolator<N>*) { return N; }

// Runs `each(row_pointer, r)` for every row of the block (the kernel's gathered rows: on the stack
// for the fixed widths, into one heap row per call for the Dynamic cores).
template <class Core, class Each>
void for_each_row(const vt::F32Block& input, Each&& each) {
    // Decimator<8> has a width_of overload and is walked with for_each_gathered_row<8>.
    // DecimatorDynamic has none, so the requires-expression is false and width 0 is passed.
    if constexpr (requires { width_of(static_cast<const Core*>(nullptr)); })
        vt::for_each_gathered_row<width_of(static_cast<const Core*>(nullptr))>(input, each);
    else
        vt::for_each_gathered_row<0>(input, each);
}

// ---------------------------------------------------------------------------------------------
// Decimator

using DecimatorVariant =
    std::variant<vantelis::Decimator<1>, vantelis::Decimator<4>, vantelis::Decimator<8>,
                 vantelis::Decimator<16>, vantelis::Decimator<32>, vantelis::Decimator<64>,
                 vantelis::DecimatorDynamic>;

// Python-side decimator. The core holds the keep/drop phase, while factor and channels are copies
// kept for the column check, the getters and repr.
struct PyDecimator {
    DecimatorVariant core;
    std::uint64_t factor;
    std::uint64_t channels;
};

constexpr const char* kDecimatorDoc =
    "Decimator for reducing sample rate.\n"
    "\n"
    "Keeps one sample (one row of all channels) in every `factor` and drops the others. It does\n"
    "no filtering of its own: low-pass filter the signal below the new Nyquist frequency before\n"
    "decimating, or aliasing folds high frequencies into the band. The keep/drop cycle carries\n"
    "over between process() calls, so blocks of any sizes keep the same samples as one long block.\n"
    "Any channel count is accepted.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "lowpass = vtl.IirFilter.butterworth_lowpass(1000.0, 100.0)\n"
    "decimator = vtl.Decimator(4, 1)\n"
    "signal = np.random.randn(1000).astype(np.float32)\n"
    "out = decimator.process(lowpass.process(signal)[:, None])  # shape (250, 1): rows 0, 4, 8, ...\n"
    "```";

constexpr const char* kDecimatorProcessDoc =
    "process($self, input)\n--\n\n"
    "Process multi-channel data through the decimator.\n"
    "\n"
    "Args:\n"
    "    input: 2D float32 array of shape (samples, channels), any memory layout.\n"
    "\n"
    "Returns:\n"
    "    New float32 array of shape (kept, channels) holding the kept rows unchanged, in order.\n"
    "    From a fresh or reset decimator, kept = ceil(samples / factor); later blocks continue the\n"
    "    cycle and may keep no row at all.\n"
    "\n"
    "Raises:\n"
    "    TypeError: If input is not a 2D float32 array.\n"
    "    ValueError: If the number of columns differs from the channel count.";

// Every count gets a working core. The dynamic one is built first, and make_sized swaps in a fixed
// alternative only for 1, 4, 8, 16, 32 or 64 channels: Decimator(2, 16) ends up holding
// Decimator<16>, while Decimator(2, 3) keeps DecimatorDynamic. For that reason the result of
// make_sized can be ignored.
PyDecimator make_decimator(std::uint64_t factor, std::uint64_t channels) {
    check_factor_and_channels(factor, channels);
    PyDecimator d{vantelis::DecimatorDynamic(factor, channels), factor, channels};
    vt::make_sized<DecimatorVariant, 1, 4, 8, 16, 32, 64>(
        channels, d.core, [&](auto n) { return vantelis::Decimator<decltype(n)::value>(factor); });
    return d;
}

// The column check runs first, so every row handed to the core has exactly channels values.
vt::NewArray<float> decimator_process(PyDecimator& self, vt::F32Block input) {
    if (input.cols() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: Decimator configured for ", self.channels,
                                      " channels, got ", input.cols()));
    // After the check, width equals channels and is the row stride of the output.
    const std::size_t width = input.cols();
    return std::visit(
        [&](auto& core) {
            using Core = std::remove_reference_t<decltype(core)>;
            // Sized exactly: the kept rows are known before the first row is read.
            const std::uint64_t kept = core.phase.kept_among(input.rows());
            // Example from a fresh decimator with factor 4: 10 rows keep rows 0, 4 and 8, so kept
            // is 3. The next block continues the cycle, and a 1-row block arriving mid-cycle may
            // keep no row.
            vt::NewArray<float> output({static_cast<std::size_t>(kept), width});
            std::size_t next = 0;
            for_each_row<Core>(input, [&](const float* row, std::size_t) {
                // process_sample is called for every row, so the cycle keeps moving. It is given
                // output row next as its destination, and next advances only when it returns true,
                // that is, when the row is kept.
                if (core.process_sample(row, output.data() + next * width)) ++next;
            });
            // The loop and kept_among must agree. vantelis::fail is called when the loop kept a
            // different number of rows than the array was sized for.
            if (next != kept) vantelis::fail("decimator kept a different number of rows than predicted");
            return output;
        },
        self.core);
}

// Resets the cycle held in the core; the reset docstring states that the next input row is then
// kept.
void decimator_reset(PyDecimator& self) {
    std::visit([](auto& core) { core.reset(); }, self.core);
}

std::uint64_t decimator_factor(const PyDecimator& self) { return self.factor; }
std::uint64_t decimator_channels(const PyDecimator& self) { return self.channels; }

std::string decimator_repr(const PyDecimator& self) {
    return vt::cat("Decimator(factor=", self.factor, ", channels=", self.channels, ")");
}

// ---------------------------------------------------------------------------------------------
// Interpolator

using InterpolatorVariant =
    std::variant<vantelis::Interpolator<1>, vantelis::Interpolator<4>, vantelis::Interpolator<8>,
                 vantelis::Interpolator<16>, vantelis::Interpolator<32>, vantelis::Interpolator<64>,
                 vantelis::InterpolatorDynamic>;

// method_name keeps the string as the caller gave it, for the method getter and repr; the parsed
// method lives only inside the core.
struct PyInterpolator {
    std::string method_name;
    InterpolatorVariant core;
    std::uint64_t factor;
    std::uint64_t channels;
};

constexpr const char* kInterpolatorDoc =
    "Interpolator for increasing sample rate.\n"
    "\n"
    "Turns every input sample (one row of all channels) into `factor` output rows, by one of three\n"
    "methods: \"zero_order\" repeats the sample, \"linear\" ramps from the previous sample to this\n"
    "one (so the output is delayed by one input sample), and \"zero_insert\" emits the sample\n"
    "followed by zeros. It does no filtering of its own: low-pass filter the output to remove the\n"
    "spectral images. After \"zero_insert\" that low-pass must have a gain of `factor` in its pass\n"
    "band, since the zeros leave 1 / factor of the signal's amplitude below the old Nyquist\n"
    "frequency: a unit sine through factor 4 and a unity-gain low-pass comes out at 0.250, where\n"
    "scipy.signal.resample_poly, whose filter has that gain, gives 1.00. The other two methods\n"
    "keep the amplitude and take a unity-gain low-pass. Each channel's previous sample carries\n"
    "over between process() calls, so blocks of any sizes give the same output as one long block.\n"
    "Any channel count is accepted.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "interp = vtl.Interpolator(4, 1, \"linear\")\n"
    "out = interp.process(np.array([[0.0], [4.0], [8.0]], dtype=np.float32))\n"
    "# out[:, 0] = 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7\n"
    "```";

constexpr const char* kInterpolatorProcessDoc =
    "process($self, input)\n--\n\n"
    "Process multi-channel data through the interpolator.\n"
    "\n"
    "Args:\n"
    "    input: 2D float32 array of shape (samples, channels), any memory layout.\n"
    "\n"
    "Returns:\n"
    "    New float32 array of shape (samples * factor, channels).\n"
    "\n"
    "Raises:\n"
    "    TypeError: If input is not a 2D float32 array.\n"
    "    ValueError: If the number of columns differs from the channel count.\n"
    "    MemoryError: If the output would be too large.";

// Factor and channels are checked first, then the method string, with an absent argument meaning
// "linear". The core starts as alternative 0, Interpolator<1> built from factor and method. It is
// then replaced by the fixed width for a listed count, or by InterpolatorDynamic otherwise.
PyInterpolator make_interpolator(std::uint64_t factor, std::uint64_t channels, std::optional<std::string> method_arg) {
    std::string method_name = method_arg ? std::move(*method_arg) : std::string("linear");
    check_factor_and_channels(factor, channels);
    // Parsed before method_name is moved into the result, so the name still holds the caller's
    // string at this point.
    const std::optional<vantelis::InterpolationMethod> method = vantelis::parse_interpolation_method(method_name);
    if (!method) vt::raise_value_error("method must be 'zero_order', 'linear', or 'zero_insert'");
    PyInterpolator i{std::move(method_name), InterpolatorVariant(std::in_place_index<0>, factor, *method), factor,
                   channels};
    // Only a count without a fixed alternative allocates its previous row (fallibly: MemoryError).
    if (!vt::make_sized<InterpolatorVariant, 1, 4, 8, 16, 32, 64>(channels, i.core, [&](auto n) {
            return vantelis::Interpolator<decltype(n)::value>(factor, *method);
        }))
        vt::sized_by("channels", [&] {
            i.core.emplace<vantelis::InterpolatorDynamic>(factor, static_cast<std::size_t>(channels), *method);
        });
    return i;
}

// Every input row yields exactly factor output rows, so the result has rows × factor rows by
// channels columns.
vt::NewArray<float> interpolator_process(PyInterpolator& self, vt::F32Block input) {
    if (input.cols() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: Interpolator configured for ", self.channels,
                                      " channels, got ", input.cols()));
    const std::size_t width = input.cols();
    const std::uint64_t factor = self.factor;
    // samples x factor x channels, overflow-checked (MemoryError) before anything is written.
    const std::optional<std::uint64_t> rows = vantelis::product_if_fits(input.rows(), factor);
    // Example: 1000 rows with factor 4 give 4000 output rows. If rows × factor overflows 64 bits,
    // product_if_fits returns empty and SizeOverflow is thrown with rows, factor and width, before
    // anything is allocated.
    if (!rows) throw vantelis::SizeOverflow("result", {input.rows(), factor, width});
    // Allocated in full before the visit; each input row then fills its own block of factor rows.
    vt::NewArray<float> output({*rows, width});
    std::visit(
        [&](auto& core) {
            using Core = std::remove_reference_t<decltype(core)>;
            // Every output row is written straight into the result, whatever the factor.
            for_each_row<Core>(input, [&](const float* row, std::size_t r) {
                // Input row r owns output rows r·factor through r·factor + factor − 1. With factor
                // 4 and 2 channels, row 3 starts at float 24 and fills output rows 12 to 15.
                core.process_sample(row, output.data() + r * factor * width, factor);
            });
        },
        self.core);
    return output;
}

// Only the core's carried state is reset; factor, channels and method_name stay as they were.
void interpolator_reset(PyInterpolator& self) {
    std::visit([](auto& core) { core.reset(); }, self.core);
}

std::uint64_t interpolator_factor(const PyInterpolator& self) { return self.factor; }
std::uint64_t interpolator_channels(const PyInterpolator& self) { return self.channels; }
// Returns the caller's string, such as "zero_order", rather than a name derived from the parsed
// method.
std::string interpolator_method(const PyInterpolator& self) { return self.method_name; }

std::string interpolator_repr(const PyInterpolator& self) {
    return vt::cat("Interpolator(factor=", self.factor, ", channels=", self.channels, ", method='",
                   self.method_name, "')");
}

}  // namespace

// Each class definition is built once, on the first call of its function, and returned by
// reference afterwards.
const vt::ClassDef& decimator_class() {
    static const vt::ClassDef& def = vt::keep_class<PyDecimator>(
        vt::ClassBuilder<PyDecimator>("Decimator", kDecimatorDoc, "(factor, channels)")
            .constructor<&make_decimator>()
            .method<&decimator_process>("process", kDecimatorProcessDoc)
            .method<&decimator_reset>("reset", "reset($self)\n--\n\nReset the decimator state.\n\n"
                                               "The next input row is kept.")
            .getter<&decimator_factor>("factor", "Get the decimation factor.")
            .getter<&decimator_channels>("channels", "Get the number of channels.")
            .repr<&decimator_repr>());
    return def;
}

// The signature text advertises method="linear", matching the default chosen in make_interpolator.
const vt::ClassDef& interpolator_class() {
    static const vt::ClassDef& def = vt::keep_class<PyInterpolator>(
        vt::ClassBuilder<PyInterpolator>("Interpolator", kInterpolatorDoc, "(factor, channels, method=\"linear\")")
            .constructor<&make_interpolator>()
            .method<&interpolator_process>("process", kInterpolatorProcessDoc)
            .method<&interpolator_reset>("reset", "reset($self)\n--\n\nReset the interpolator state.\n\n"
                                                  "Every channel's previous sample returns to 0.0; the next "
                                                  "linear output repeats its first sample.")
            .getter<&interpolator_factor>("factor", "Get the interpolation factor.")
            .getter<&interpolator_channels>("channels", "Get the number of channels.")
            .getter<&interpolator_method>("method", "Get the interpolation method.")
            .repr<&interpolator_repr>());
    return def;
}
