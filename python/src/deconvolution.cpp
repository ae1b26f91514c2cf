// OasisDeconvolution: online OASIS deconvolution of calcium fluorescence, one sample of every
// channel per call.
#include <cmath>
#include <memory>
#include <tuple>
#include <type_traits>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "deconvolution.hpp"

namespace {

// Shorthand for the core's state at a compile-time channel count C.
template <std::size_t C>
using State = vantelis::OasisState<C>;

// The state lives on the heap at its own channel count: 64 channels of 256 pools take 516 KiB,
// one channel 8 KiB.
struct PyOasisDeconvolution {
    // Holds the one state created by build at the requested channel count; each method visits it
    // to reach the concrete State<C>.
    vt::Sized<State<1>, State<4>, State<8>, State<16>, State<32>, State<64>> state;
    // Copy of the channel count used for size checks and repr; it is zero only until build sets
    // it.
    std::uint64_t channels = 0;
};

constexpr const char* kOasisDoc =
    "Online OASIS deconvolution for calcium imaging.\n"
    "\n"
    "Performs online deconvolution of fluorescence signals to extract\n"
    "estimated calcium traces and spike events.\n"
    "\n"
    "The model is calcium[t] = gamma * calcium[t-1] + spike[t] with spike >= 0, fitted to\n"
    "d = fluorescence - baseline; a negative, NaN or infinite d counts as 0. Every sample opens a\n"
    "pool of samples sharing one level, and a pool that does not rise above the level of the pool\n"
    "before it, decayed to it, by at least lambda_ * (1 - gamma) is merged into that pool. So\n"
    "lambda_ is that minimum rise, not a sparsity penalty weighed against the fit: while the rise\n"
    "is far below the noise, lambda_ changes next to nothing (white noise of standard deviation 1 at\n"
    "gamma 0.95: 5346 positive spikes in 20000 samples at lambda_ 1e-6, 5354 at 1), and 0 is\n"
    "refused.\n"
    "\n"
    "Each update returns the estimate of its sample once, final when returned: later samples can\n"
    "merge that sample's pool and move its fitted level, but nothing returned is revised. So the\n"
    "returned calcium does not follow the model: spike[t] is max(calcium[t] - gamma *\n"
    "calcium[t-1], 0) in float32, and wherever the level fitted at t is below\n"
    "gamma * calcium[t-1] (a merge refits it), calcium falls faster than gamma allows and\n"
    "calcium[t] = gamma * calcium[t-1] + spike[t] fails. On traces of spikes of 10 to 15 sigma\n"
    "at about one sample in 200, in white noise of standard deviation sigma (gamma 0.5 to 0.99,\n"
    "lambda_ * (1 - gamma) = 0.01 sigma, 3000 samples by 64 channels each) it failed at 57 to\n"
    "71 % of the samples, by up to 3.3 sigma. The outputs are an online estimate, not the fit of\n"
    "the whole trace that an offline deconvolution gives. For a calcium trace that follows the\n"
    "model, rebuild it from the spikes kept as events (see below):\n"
    "scipy.signal.lfilter([1.0], [1.0, -gamma], np.where(spike > 5 * sigma, spike, 0.0), axis=0)\n"
    "was 0.09 to 0.67 sigma from the true calcium (root mean square) there, the returned calcium\n"
    "0.75 to 0.84 sigma. The rebuilt trace strays further the denser the spikes and the nearer\n"
    "gamma is to 1: with spikes at 5 % of the samples it was 0.27 sigma off at gamma 0.5 but 1.0\n"
    "at 0.95 and 3.0 at 0.99, where the returned calcium stayed at 0.77 to 0.82 sigma. Rebuilt\n"
    "from every spike, the small spikes of the noise pile up: 0.6 to 20 sigma above the true\n"
    "calcium on average.\n"
    "\n"
    "spike is positive at many samples of pure noise: on white noise of standard deviation\n"
    "sigma (44 runs of 1.28 million samples, gamma 0.5 to 0.99, lambda_ * (1 - gamma) 0.01 to\n"
    "0.3 sigma) 25 to 40 % of the outputs were positive, 0.5 to 1.4 % exceeded 2 sigma and at\n"
    "most 2.2 in 100 000 exceeded 4 sigma. No output exceeded the largest sample of the noise,\n"
    "but in runs that long the noise itself passes 5 sigma about one time in three (up to\n"
    "5.9 sigma here), and spike did in 3 of the 44 runs (up to 5.8 sigma). To count events,\n"
    "threshold spike at a multiple of the noise standard deviation of d, not at a fixed small\n"
    "value. 5 sigma found nearly every spike of 10 to 15 sigma: of 192 000 such spikes planted\n"
    "at 5 % of the samples (gamma 0.5 to 0.99, lambda_ * (1 - gamma) up to 0.14 sigma) it missed\n"
    "2, and 24 samples without a spike crossed it. The noise figures hold while\n"
    "lambda_ * (1 - gamma) is well below sigma: at lambda_ * (1 - gamma) = sigma (lambda_ =\n"
    "10 sigma at gamma 0.9) more noise passes, 1.5 to 1.8 % of the outputs exceeding 2 sigma and\n"
    "1.3 to 3.4 in 100 000 exceeding 4 sigma.\n"
    "\n"
    "gamma and lambda_ are taken as float32: a lambda_ of 2**-150 or less (7.006492e-46, 1e-46)\n"
    "rounds to 0 and is refused (\"lambda must be positive, got 0\"), while 7.0065e-46, just\n"
    "above 2**-150, rounds up to 2**-149 and is accepted; a gamma of 1 - 2**-25 (0.9999999702)\n"
    "or more rounds to 1 and is refused (\"gamma must be in (0, 1), got 1\").\n"
    "\n"
    "Args:\n"
    "    channels (int): One of 1, 4, 8, 16, 32, 64.\n"
    "    gamma (float): Decay of calcium per sample, in (0, 1).\n"
    "    lambda_ (float): Positive; a new pool must rise by lambda_ * (1 - gamma).\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "import numpy as np\n"
    "\n"
    "deconv = vtl.OasisDeconvolution(channels=1, gamma=0.95, lambda_=0.01)\n"
    "fluor = np.array([1.0], dtype=np.float32)\n"
    "baseline = np.array([0.0], dtype=np.float32)\n"
    "calcium, spike = deconv.update(fluor, baseline)\n"
    "```";

// The no-op lambda only tests membership: with_size's result is false for any count outside the
// list, e.g. 2 or 128.
void check_channels(std::uint64_t channels) {
    if (!vt::with_size<1, 4, 8, 16, 32, 64>(channels, [](auto) {}))
        vt::raise_value_error("channels must be 1, 4, 8, 16, 32, or 64");
}

// The core's own preconditions, in its words.
PyOasisDeconvolution build(std::uint64_t channels, float gamma, float lambda) {
    // Checked on the float values after Python's numbers have been narrowed, so the check sees
    // exactly what the state will store.
    if (!vantelis::oasis_gamma_valid(gamma)) vt::raise_value_error(vt::cat("gamma must be in (0, 1), got ", gamma));
    if (!vantelis::oasis_lambda_valid(lambda)) vt::raise_value_error(vt::cat("lambda must be positive, got ", lambda));
    PyOasisDeconvolution self;
    self.channels = channels;
    // Both callers run check_channels first, so exactly one listed size matches here; c() is a
    // compile-time constant and names the state type to allocate.
    vt::make_sized<decltype(self.state), 1, 4, 8, 16, 32, 64>(channels, self.state, [&](auto c) {
        return std::make_unique<vantelis::OasisState<c()>>(gamma, lambda);
    });
    return self;
}

// The channel count is checked before gamma and lambda, so an unsupported count gives the channel
// message even when gamma is also out of range.
PyOasisDeconvolution make(std::uint64_t channels, float gamma, float lambda) {
    check_channels(channels);
    return build(channels, gamma, lambda);
}

// Only the sample rate is checked here; the gamma derived from it and tau goes through build's
// gamma check, so a tau or rate that puts gamma outside (0, 1) is refused with the gamma message.
PyOasisDeconvolution from_tau(std::uint64_t channels, float sample_rate, float tau, float lambda) {
    check_channels(channels);
    vt::check_sample_rate(sample_rate);
    // By the formula in the from_tau docstring, sample_rate 30 and tau 1 give gamma = exp(-1 /
    // 30), about 0.967, while a negative tau gives the exponential of a positive number, above 1,
    // which build refuses.
    return build(channels, vantelis::oasis_gamma_from_tau(sample_rate, tau), lambda);
}

using F32Signal = vt::Array<float, 1, vt::Layout::Any>;

// Takes one sample per channel as 1D float32 fluorescence and baseline arrays of length channels,
// and returns two new arrays instead of writing into the inputs.
std::tuple<vt::NewArray<float>, vt::NewArray<float>> update(PyOasisDeconvolution& self, F32Signal fluorescence,
                                                            F32Signal baseline) {
    const std::span<const float> f = fluorescence.contiguous_span();
    const std::span<const float> b = baseline.contiguous_span();
    // Both sizes are checked together and both are reported, e.g. "Expected 4 channels, got
    // fluorescence=4, baseline=3".
    if (f.size() != self.channels || b.size() != self.channels)
        vt::raise_value_error(vt::cat("Expected ", self.channels, " channels, got fluorescence=", f.size(),
                                      ", baseline=", b.size()));
    // Outputs are sized f.size(), which the check above made equal to channels; the state writes
    // one calcium value and one spike value per channel.
    vt::NewArray<float> calcium({f.size()});
    vt::NewArray<float> spike({f.size()});
    // One call advances every channel by one sample, reading fluorescence and baseline and filling
    // both outputs.
    self.state.visit([&](auto& state) {
        vantelis::dispatch::run([&] { state.update(f.data(), b.data(), calcium.data(), spike.data()); });
    });
    // Returned to Python as the tuple (calcium, spike), in that order.
    return {std::move(calcium), std::move(spike)};
}

void reset(PyOasisDeconvolution& self) {
    self.state.visit([](auto& state) { state.reset(); });
}

// Refused before the state is visited, so an invalid lambda leaves the state untouched.
void set_lambda(PyOasisDeconvolution& self, float lambda) {
    if (!vantelis::oasis_lambda_valid(lambda)) vt::raise_value_error("lambda must be positive");
    self.state.visit([&](auto& state) { state.set_lambda(lambda); });
}

float gamma_of(const PyOasisDeconvolution& self) {
    // Read back from the state, so it shows the stored float32 value rather than the number Python
    // passed.
    return self.state.visit([](const auto& state) { return state.gamma(); });
}
float lambda_of(const PyOasisDeconvolution& self) {
    return self.state.visit([](const auto& state) { return state.lambda(); });
}
std::uint64_t sample_count_of(const PyOasisDeconvolution& self) {
    return self.state.visit([](const auto& state) { return state.sample_count(); });
}
std::uint64_t channels_of(const PyOasisDeconvolution& self) { return self.channels; }

// gamma and lambda are printed as the values read back from the state, not as the arguments
// originally given.
std::string repr(const PyOasisDeconvolution& self) {
    return vt::cat("OasisDeconvolution(channels=", self.channels, ", gamma=", gamma_of(self), ", lambda=", lambda_of(self),
                   ")");
}

}  // namespace

const vt::ClassDef& oasis_deconvolution_class() {
    // A function-local static, so the class is built on the first call only and later calls return
    // the same ClassDef.
    static const vt::ClassDef& def = vt::keep_class<PyOasisDeconvolution>(
        vt::ClassBuilder<PyOasisDeconvolution>("OasisDeconvolution", kOasisDoc, "(channels, gamma, lambda_)")
            .constructor<&make>()
            .static_method<&from_tau>("from_tau",
                                      "from_tau(channels, sample_rate, tau, lambda_)\n--\n\n"
                                      "Create from time constant tau.\n\n"
                                      "gamma = exp(-1 / (sample_rate * tau)), in float32; a tau or sample_rate\n"
                                      "that puts it outside (0, 1) is refused with the gamma message.\n\n"
                                      "Args:\n"
                                      "    channels (int): Number of channels; one of 1, 4, 8, 16, 32, 64.\n"
                                      "    sample_rate (float): Sample rate in Hz; positive and finite.\n"
                                      "    tau (float): Decay time constant in seconds.\n"
                                      "    lambda_ (float): Positive; a new pool must rise by lambda_ * (1 - gamma).")
            .method<&update>("update",
                             "update($self, fluorescence, baseline)\n--\n\n"
                             "Process one sample of fluorescence data.\n\n"
                             "Args:\n"
                             "    fluorescence (np.ndarray): 1D float32 array of fluorescence values,\n"
                             "        contiguous: a strided view such as frame[::2] or a column F[:, t] raises\n"
                             "        TypeError \"The given array is not contiguous\"; pass\n"
                             "        np.ascontiguousarray(F[:, t]).\n"
                             "    baseline (np.ndarray): 1D float32 array of baseline values, contiguous.\n\n"
                             "Returns:\n"
                             "    tuple: (calcium, spike) as 1D float32 arrays.")
            .method<&reset>("reset", "reset($self)\n--\n\nReset the deconvolution state.")
            .getter<&gamma_of>("gamma", "Decay rate parameter.")
            .getter<&lambda_of>("lambda_", "Merge margin: a new pool must rise by lambda_ * (1 - gamma).")
            .method<&set_lambda>("set_lambda", "set_lambda($self, lambda_)\n--\n\nSet the merge margin parameter.\n\n"
                                          "lambda_ is positive. The pools stay as they are; the new minimum rise\n"
                                          "lambda_ * (1 - gamma) applies from the next update.")
            .getter<&sample_count_of>("sample_count", "Number of samples processed.")
            .getter<&channels_of>("channels", "Number of channels.")
            .repr<&repr>());
    return def;
}
