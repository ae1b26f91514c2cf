// EnvelopeFollower: attack/release amplitude envelopes of float32 samples and blocks.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "envelope.hpp"
#include "bind/stream.hpp"

namespace {

using vantelis::EnvelopeFollower;
using vantelis::Rectification;

using EnvelopeCores = stream::FixedCounts<EnvelopeFollower>;

// Per-object state behind the Python class. The constructor arguments are kept as given for the
// getters and repr, and core holds the single follower sized for channels. After make,
// rectification is exactly "absolute" or "squared", and channels is one of 1, 4, 8, 16, 32 or 64.
struct PyEnvelopeFollower {
    std::string rectification;
    std::uint64_t channels;
    // Holds the EnvelopeFollower instance whose template size equals channels; every method
    // reaches it through visit, which passes the concrete core so each call is compiled for that
    // N.
    EnvelopeCores core;
    // The sample rate is checked in make; the two times are stored and passed on unchecked.
    float sample_rate;
    float attack_time;
    float release_time;
};

// By the formula in this text, 250 Hz with a 0.010 s attack gives 1 - exp(-2π/2.5) ≈ 0.919, and a
// 0.100 s release gives 1 - exp(-0.251) ≈ 0.222. The envelope therefore rises quickly and falls
// slowly.
constexpr const char* kEnvelopeDoc =
    "Envelope follower that tracks signal amplitude.\n"
    "\n"
    "Extracts the amplitude envelope by rectifying the signal and applying\n"
    "exponential smoothing. Supports separate attack and release time constants.\n"
    "\n"
    "Each value is rectified ('absolute': |x|, 'squared': x*x) and the envelope moves towards it\n"
    "by the attack coefficient while the rectified value is above the envelope, by the release\n"
    "coefficient otherwise; a time t gives the coefficient 1 - exp(-2*pi / (sample_rate * t)),\n"
    "and a time <= 0 passes the rectified value through. All arithmetic is float32: 'absolute'\n"
    "scales with the samples across the float32 range, 'squared' with their square for amplitudes\n"
    "from about 1e-19 to 1e17 (above, inf; below, the squares lose digits, then are 0).\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "# Create envelope follower: 10ms attack, 100ms release at 250 Hz\n"
    "env = vtl.EnvelopeFollower(channels=8, sample_rate=250.0, attack_time=0.010,\n"
    "                           release_time=0.100, rectification='absolute')\n"
    "sample = np.array([0.5, -0.3, 0.8, -0.2, 0.1, 0.4, -0.6, 0.3]).astype(np.float32)\n"
    "envelope = env.process(sample)\n"
    "```";

// The leading "name(args)\n--\n\n" block is CPython's text-signature form, which supplies the
// signature that inspect and help show.
constexpr const char* kSymmetricDoc =
    "symmetric(channels, sample_rate, smoothing_time, rectification=\"absolute\")\n--\n\n"
    "Create an envelope follower with symmetric attack/release.\n"
    "\n"
    "Args:\n"
    "    channels: Number of channels; one of 1, 4, 8, 16, 32, 64.\n"
    "    sample_rate: Sample rate in Hz; positive and finite.\n"
    "    smoothing_time: Attack and release time in seconds.\n"
    "    rectification: 'absolute' or 'squared'.";

constexpr const char* kProcessDoc =
    "process($self, sample)\n--\n\n"
    "Process a single multi-channel sample.\n"
    "\n"
    "Args:\n"
    "    sample: 1D float32 array with shape (channels,).\n"
    "\n"
    "Returns:\n"
    "    Current envelope values for each channel.";

constexpr const char* kProcessBlockDoc =
    "process_block($self, block)\n--\n\n"
    "Process a block of samples.\n"
    "\n"
    "Gives exactly the rows that process() would return for each sample in turn.\n"
    "\n"
    "Args:\n"
    "    block: 2D float32 array with shape (samples, channels), C or Fortran order.\n"
    "\n"
    "Returns:\n"
    "    2D float32 array with shape (samples, channels): the envelope after each sample.";

// Checked in this order: the rectification, the channel count, the sample rate.
PyEnvelopeFollower make(std::uint64_t channels, float sample_rate, float attack_time, float release_time,
                        std::optional<std::string> rectification_arg) {
    // An omitted rectification becomes "absolute". Matching is exact, so "Absolute" or "abs" is
    // rejected.
    std::string rectification = rectification_arg.value_or("absolute");
    Rectification rule;
    if (rectification == "absolute")
        rule = Rectification::Absolute;
    else if (rectification == "squared")
        rule = Rectification::Squared;
    else
        vt::raise_value_error("rectification must be 'absolute' or 'squared'");
    // The no-op callback means with_size is used only for its bool, as a membership test on the
    // size list before anything is built; for example, channels=2 fails here.
    if (!vt::with_size<1, 4, 8, 16, 32, 64>(channels, [](auto) {}))
        vt::raise_value_error(vt::cat("channels must be 1, 4, 8, 16, 32, or 64, got ", channels));
    vt::check_sample_rate(sample_rate);
    // self is built first with an empty EnvelopeCores, and the follower is then created inside it.
    PyEnvelopeFollower self{std::move(rectification), channels, EnvelopeCores{}, sample_rate, attack_time,
                            release_time};
    // make_sized chooses the instantiation that matches channels. n is a compile-time constant, so
    // n() is usable as the template argument; channels=8 builds EnvelopeFollower<8>.
    vt::make_sized<EnvelopeCores, 1, 4, 8, 16, 32, 64>(channels, self.core, [&](auto n) {
        return std::make_unique<EnvelopeFollower<n()>>(sample_rate, attack_time, release_time, rule);
    });
    return self;
}

// Runs through make, so validation and error order are the same as the constructor's, with
// smoothing_time used for both attack and release.
PyEnvelopeFollower symmetric(std::uint64_t channels, float sample_rate, float smoothing_time,
                             std::optional<std::string> rectification) {
    return make(channels, sample_rate, smoothing_time, smoothing_time, std::move(rectification));
}

// sizeof core.envelope is the whole array of N floats, so out must have room for N values.
template <std::size_t N>
void copy_envelope(const EnvelopeFollower<N>& core, float* out) {
    std::memcpy(out, core.envelope, sizeof core.envelope);
}

// Each call advances the core's state by one sample, so results depend on the order of earlier
// calls; the returned array is new each time and copies the envelope after this sample.
vt::NewArray<float> process(PyEnvelopeFollower& self, vt::F32Array1 sample) {
    const float* x = stream::sample_values(sample, self.channels);
    vt::NewArray<float> out({self.channels});
    // visit passes the concrete core, so process and copy_envelope use its compile-time N, which
    // equals self.channels.
    self.core.visit([&](auto& core) {
        core.process(x);
        copy_envelope(core, out.data());
    });
    return out;
}

// The shape is checked before the contiguity; a Fortran-ordered block is read row by row.
vt::NewArray<float> process_block(PyEnvelopeFollower& self, vt::Array<float, 2, vt::Layout::Any> block) {
    // A wrong column count raises before any state changes; with 8 channels, a (100, 4) block
    // raises "Block has 4 channels, expected 8".
    if (block.cols() != self.channels)
        vt::raise_value_error(vt::cat("Block has ", block.cols(), " channels, expected ", self.channels));
    block.require_contiguous();
    // A block with zero rows gives a (0, channels) result.
    const std::size_t rows = block.rows();
    vt::NewArray<float> out({rows, self.channels});
    self.core.visit([&](auto& core) {
        // N is recovered from the envelope array's size, so the row stride in out matches the
        // core; make keeps it equal to self.channels.
        constexpr std::size_t N = sizeof core.envelope / sizeof(float);
        // Rows are fed in order, one state update each, and the envelope is copied to row i after
        // row i. Row i therefore equals what the i-th of a run of process calls would return, and
        // the state afterwards is the same as after those calls.
        const auto all_rows = [&] {
            vt::for_each_gathered_row<N>(block, [&](const float* x, std::size_t i) {
                core.process(x);
                copy_envelope(core, out.data() + i * N);
            });
        };
        // The AVX2 build wins at 64 channels (1.13x) and loses at 8 (0.77x).
        if constexpr (N >= 16) vantelis::dispatch::run_hot(all_rows);
        else all_rows();
    });
    return out;
}

// Reads the state without advancing it; two calls with nothing between them give equal arrays.
vt::NewArray<float> current(const PyEnvelopeFollower& self) {
    vt::NewArray<float> out({self.channels});
    self.core.visit([&](const auto& core) { copy_envelope(core, out.data()); });
    return out;
}

// Clears only the follower's state; channels, rate, times and rectification stay as constructed.
void reset(PyEnvelopeFollower& self) {
    self.core.visit([](auto& core) { core.reset(); });
}

// Each getter returns the value stored at construction.
std::uint64_t channels(const PyEnvelopeFollower& self) { return self.channels; }
float sample_rate(const PyEnvelopeFollower& self) { return self.sample_rate; }
float attack_time(const PyEnvelopeFollower& self) { return self.attack_time; }
float release_time(const PyEnvelopeFollower& self) { return self.release_time; }
std::string rectification(const PyEnvelopeFollower& self) { return self.rectification; }

// Fields appear in constructor order, with the rectification string as it was given or defaulted.
std::string repr(const PyEnvelopeFollower& self) {
    return vt::cat("EnvelopeFollower(channels=", self.channels, ", sample_rate=", self.sample_rate,
                   ", attack=", self.attack_time, ", release=", self.release_time, ", rectification='",
                   self.rectification, "')");
}

}  // namespace

// The function-local static builds the class definition on the first call only; later calls return
// the same reference.
const vt::ClassDef& envelope_follower_class() {
    static const vt::ClassDef& def = vt::keep_class<PyEnvelopeFollower>(
        vt::ClassBuilder<PyEnvelopeFollower>(
            "EnvelopeFollower", kEnvelopeDoc,
            "(channels, sample_rate, attack_time, release_time, rectification=\"absolute\")")
            .constructor<&make>()
            .static_method<&symmetric>("symmetric", kSymmetricDoc)
            .method<&process>("process", kProcessDoc)
            .method<&process_block>("process_block", kProcessBlockDoc)
            .method<&current>("current", "current($self)\n--\n\nGet the current envelope values.")
            .method<&reset>("reset", "reset($self)\n--\n\nReset the envelope to zero.")
            .getter<&channels>("channels", "Get the number of channels.")
            .getter<&sample_rate>("sample_rate", "Get the sample rate.")
            .getter<&attack_time>("attack_time", "Get the attack time.")
            .getter<&release_time>("release_time", "Get the release time.")
            .getter<&rectification>("rectification", "Get the rectification method.")
            .repr<&repr>());
    return def;
}
