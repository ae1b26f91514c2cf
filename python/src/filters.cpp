// Single-channel streaming filters as Python classes: FirFilter, AcCoupler, MedianFilter,
// LmsFilter and NlmsFilter. The arithmetic lives in core/src/filter; this file checks what
// Python hands in, picks the size variant and moves arrays in and out.
#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "filter/ac_coupler.hpp"
#include "filter/fir.hpp"
#include "filter/lms.hpp"
#include "filter/median.hpp"
#include "filter/nlms.hpp"

namespace {

// ---- shared by LmsFilter and NlmsFilter --------------------------------------------------------

// The adaptive filters check the dtype of both arrays before the layout of either, so they take
// any strides first and ask for contiguity in parameter order. Lengths may differ: the samples
// beyond the shorter array are ignored.
template <class Filter>
std::tuple<vt::NewArray<float>, vt::NewArray<float>> adaptive_process(Filter& self, vt::F32Signal input,
                                                                       vt::F32Signal desired) {
    const std::span<const float> x = input.contiguous_span();
    const std::span<const float> d = desired.contiguous_span();
    // Only the common prefix is processed. With 1000 input and 800 desired samples, n is 800: the
    // last 200 input samples never enter the delay line, and both outputs have 800 elements. Two
    // empty arrays give an n of 0 and two empty outputs.
    const std::size_t n = std::min(x.size(), d.size());
    // Both result arrays are created inside the tuple that is returned, and y and e below point
    // into those two arrays.
    std::tuple<vt::NewArray<float>, vt::NewArray<float>> results{vt::NewArray<float>({n}), vt::NewArray<float>({n})};
    float* y = std::get<0>(results).data();
    float* e = std::get<1>(results).data();
    // process_block fills y and e for each of the n samples and updates the weights and delay line
    // held in core. The result of a call therefore depends on every earlier call since
    // construction or reset.
    vantelis::dispatch::run_hot([&] { self.core.process_block(x.data(), d.data(), y, e, n); });
    return results;
}

// Shared by LmsFilter and NlmsFilter. Each template here needs only a core member exposing the
// names it uses, and is instantiated once per wrapper in the class functions at the end.
template <class Filter>
void adaptive_reset(Filter& self) {
    self.core.reset();
}

// Copies the first num_taps entries of core.weights into a new array. The Python value is
// therefore a snapshot that later process or reset calls leave unchanged.
template <class Filter>
vt::NewArray<float> adaptive_weights(const Filter& self) {
    const std::size_t n = self.core.num_taps();
    vt::NewArray<float> out({n});
    std::copy(self.core.weights.data(), self.core.weights.data() + n, out.data());
    return out;
}

template <class Filter>
std::uint64_t adaptive_num_taps(const Filter& self) {
    return self.core.num_taps();
}

template <class Filter>
float adaptive_mu(const Filter& self) {
    return self.core.mu;
}

// ---- FirFilter ---------------------------------------------------------------------------------

struct PyFirFilter {
    vantelis::Fir core;
};

constexpr const char* kFirDoc =
    "FIR (Finite Impulse Response) filter.\n"
    "\n"
    "Convolves a single-channel float32 stream with fixed coefficients: each output is\n"
    "sum(taps[k] * x[n - k]), where taps[0] weighs the newest sample and samples before the first\n"
    "one count as zero. The last samples are kept between calls, so a signal processed block by\n"
    "block gives exactly the output of one call. Any number of taps works, with buffers\n"
    "allocated once, at construction.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "fir = vtl.FirFilter([0.25, 0.5, 0.25])\n"
    "y = fir.process(np.array([1.0, 0.0, 0.0, 0.0], dtype=np.float32))\n"
    "print(y)  # [0.25 0.5  0.25 0.  ]\n"
    "smooth = vtl.FirFilter.moving_average(8)\n"
    "```";

// The taps arrive as a std::vector converted from Python. An empty list is refused before Fir is
// built, and Fir is handed the pointer and the count.
PyFirFilter make_fir(std::vector<float> taps) {
    if (taps.empty()) vt::raise_value_error("taps must have at least 1 element");
    return PyFirFilter{vantelis::Fir(taps.data(), taps.size())};
}

// The upper bound of 64 matches the fixed stack buffer taps below. For size 8 each of the 8 taps
// is 0.125, so a constant input of 1 settles at an output of 1 once the delay line holds eight
// samples.
PyFirFilter moving_average(std::uint64_t size) {
    if (size == 0 || size > 64) vt::raise_value_error("size must be between 1 and 64 for moving_average");
    const float weight = 1.0f / static_cast<float>(size);
    // Only the first size entries are written, and only those are passed to Fir, so the rest of
    // the array is not read here.
    float taps[64];
    for (std::uint64_t k = 0; k < size; ++k) taps[k] = weight;
    return PyFirFilter{vantelis::Fir(taps, static_cast<std::size_t>(size))};
}

// The output has the input's length. Because Fir keeps its last samples, splitting a stream into
// blocks of any size gives the same output as one call.
vt::NewArray<float> fir_process(PyFirFilter& self, vt::F32Array1 input) {
    const std::size_t n = input.size();
    vt::NewArray<float> out({n});
    vantelis::dispatch::run_hot([&] { self.core.process_block(input.data(), out.data(), n); });
    return out;
}

void fir_reset(PyFirFilter& self) { self.core.reset(); }

std::uint64_t fir_num_taps(const PyFirFilter& self) { return self.core.num_taps(); }

std::string fir_repr(const PyFirFilter& self) {
    return vt::cat("FirFilter(num_taps=", self.core.num_taps(), ")");
}

// ---- AcCoupler ---------------------------------------------------------------------------------

struct PyAcCoupler {
    vantelis::AcCoupler core;
};

constexpr const char* kAcCouplerDoc =
    "AC coupling filter for removing DC offset from signals.\n"
    "\n"
    "A one-pole, one-zero highpass (DC blocker), y[n] = x[n] - x[n-1] + alpha * y[n-1], with\n"
    "alpha = exp(-2 pi cutoff / sample_rate). Lighter than a Butterworth highpass when only the\n"
    "offset has to go. Its gain is 0 at DC and 2 / (1 + alpha) at the Nyquist frequency; no gain\n"
    "correction is applied. The previous input and output are kept between calls. sample_rate is\n"
    "positive and finite, and cutoff lies strictly between 0 and sample_rate / 2.\n"
    "\n"
    "cutoff sets the pole, and is not the -3 dB frequency. The power gain at f is\n"
    "2 (1 - cos w) / (1 - 2 alpha cos w + alpha^2), w = 2 pi f / sample_rate, so the gain is -3 dB\n"
    "at f3 = sample_rate / (2 pi) * arccos((3 - alpha^2) / (2 (2 - alpha))): close to cutoff while\n"
    "cutoff is far below the sample rate (0.0999 Hz for 0.1 Hz at 1000 Hz), lower as it rises\n"
    "(8.01 Hz for 10 Hz at 250 Hz, where the gain at 10 Hz is -1.94 dB). For a chosen f3, take\n"
    "alpha = c - sqrt((1 - c) (3 - c)) with c = cos(2 pi f3 / sample_rate), and cutoff =\n"
    "-sample_rate * ln(alpha) / (2 pi); f3 must stay below about 0.11 sample_rate.\n"
    "\n"
    "Everything runs in float32, alpha included: exp of the float32 value (cutoff * float32(-2 pi))\n"
    "/ sample_rate, rounded to float32. alpha = np.float32(np.exp(float(np.float32(cutoff) *\n"
    "np.float32(-2 * np.pi) / np.float32(sample_rate)))) is that value for all but under 0.2 % of\n"
    "rates and cutoffs, and one float32 step off at those. np.float32(np.exp(-2 * np.pi * cutoff /\n"
    "sample_rate)) is one step off more often, the larger cutoff / sample_rate. For float32 sample\n"
    "rates drawn log-uniformly from 10 Hz to 100 kHz, each with a cutoff of\n"
    "float32(sample_rate * r), r drawn log-uniformly over a band, it was off at 0.14 % of them for\n"
    "the band 1e-4 to 1e-3, 1.4 % for 1e-3 to 1e-2 and 11 % for 1e-2 to 0.11; with r drawn\n"
    "uniformly over each band instead, 0.18 %, 2.0 % and 15 %. With that first alpha,\n"
    "scipy.signal's lfilter([1, -1], [1, -alpha], x) from a zero state gives the same output to\n"
    "within float32 rounding: 5e-6 to 7e-6 of the output's rms at most for 100 000 samples of unit\n"
    "noise on an offset of 3 at 1000 Hz and a cutoff of 0.05 Hz, up to 2e-5 for the same samples\n"
    "at 30 kHz. With alpha from the float64 exp the offset decays at another rate: the outputs\n"
    "part by 2e-5 to 3e-5 of the rms at 1000 Hz, 9e-4 at 30 kHz.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "ac = vtl.AcCoupler(1000.0, 0.1)\n"
    "y = ac.process(np.full(5000, 2.0, dtype=np.float32))\n"
    "assert y[0] == 2.0 and abs(y[-1]) < 0.1  # starts at 2.0 and decays toward 0\n"
    "```";

// check_sample_rate runs before the cutoff test, which needs sample_rate for the Nyquist bound.
// The cutoff must lie strictly inside (0, sample_rate / 2): at 250 Hz, nyq is 125, so both 125 and
// 0 are refused and 124.9 is accepted.
PyAcCoupler make_ac_coupler(float sample_rate, float cutoff) {
    vt::check_sample_rate(sample_rate);
    const float nyq = sample_rate * 0.5f;
    if (cutoff <= 0.0f || cutoff >= nyq)
        vt::raise_value_error(vt::cat("cutoff must be between 0 and ", nyq, " Hz (Nyquist)"));
    // design derives the filter coefficient from sample_rate and cutoff. Both values stay in core,
    // and the getters and repr report them from there.
    return PyAcCoupler{vantelis::AcCoupler::design(sample_rate, cutoff)};
}

vt::NewArray<float> ac_process(PyAcCoupler& self, vt::F32Array1 input) {
    const std::size_t n = input.size();
    vt::NewArray<float> out({n});
    // The previous input and output kept in core link consecutive calls, so the first sample of a
    // block uses the last sample of the block before.
    self.core.process_block(input.data(), out.data(), n);
    return out;
}

void ac_reset(PyAcCoupler& self) { self.core.reset(); }
float ac_sample_rate(const PyAcCoupler& self) { return self.core.sample_rate; }
float ac_cutoff(const PyAcCoupler& self) { return self.core.cutoff; }

// The constructor takes float parameters, so repr and the getters show the values Python passed
// after conversion to float32.
std::string ac_repr(const PyAcCoupler& self) {
    return vt::cat("AcCoupler(sample_rate=", self.core.sample_rate, ", cutoff=", self.core.cutoff, ")");
}

// ---- MedianFilter ------------------------------------------------------------------------------

using MedianSizes = std::variant<vantelis::Median<3>, vantelis::Median<5>, vantelis::Median<7>>;

// window_size is kept next to the variant so the getter and repr need no std::visit. After
// make_median it equals the N of the alternative held in core.
struct PyMedianFilter {
    MedianSizes core;
    std::uint64_t window_size;
};

constexpr const char* kMedianDoc =
    "Non-linear median filter for impulsive noise rejection.\n"
    "\n"
    "Replaces each sample of a single-channel float32 stream by the median of the last\n"
    "window_size samples (3, 5 or 7), which removes isolated spikes such as electrode pops while\n"
    "keeping edges. The median is picked by a fixed sorting network, so the cost per sample is\n"
    "constant. The window is kept between calls; the first window_size - 1 outputs see zero\n"
    "padding.\n"
    "\n"
    "A NaN is not propagated as by np.median or scipy.signal.medfilt: the network's comparisons with\n"
    "it are false, so what comes out depends on where it stands. Of the window_size outputs whose\n"
    "window holds one NaN, one is NaN (with window_size 3 the one where it enters, with 5 and 7 the\n"
    "one where it stands in the middle of the window) and the others are values of the window, not\n"
    "always the median of its other values: [1, 2, nan, 4, 5, 6] with window_size 3 gives\n"
    "[0, 1, nan, 2, 5, 5]. Once the NaN has left the window the outputs are medians again. Replace\n"
    "NaNs before filtering where they can occur.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "med = vtl.MedianFilter(5)\n"
    "y = med.process(np.array([1, 1, 100, 1, 1, 1, 1, 1], dtype=np.float32))\n"
    "print(y)  # [0. 0. 1. 1. 1. 1. 1. 1.]\n"
    "```";

PyMedianFilter make_median(std::uint64_t window_size) {
    // core starts as Median<3>, the variant's default, and window_size is stored before
    // validation. For 4, make_sized finds no match and the ValueError is raised; for 5, core is
    // replaced by a Median<5>.
    PyMedianFilter m{MedianSizes{}, window_size};
    if (!vt::make_sized<MedianSizes, 3, 5, 7>(window_size, m.core,
                                              [](auto size) { return vantelis::Median<size()>{}; }))
        vt::raise_value_error("window_size must be 3, 5, or 7 (optimized sorting network sizes)");
    return m;
}

vt::NewArray<float> median_process(PyMedianFilter& self, vt::F32Array1 input) {
    const std::size_t n = input.size();
    vt::NewArray<float> out({n});
    // std::visit runs process_block on whichever Median alternative is held, so the sorting
    // network used is fixed by the window size chosen at construction.
    std::visit([&](auto& core) { vantelis::dispatch::run_hot([&] { core.process_block(input.data(), out.data(), n); }); }, self.core);
    return out;
}

void median_reset(PyMedianFilter& self) {
    // Visiting calls the reset of the alternative that is held, so the window size stays the same.
    std::visit([](auto& core) { core.reset(); }, self.core);
}

std::uint64_t median_window_size(const PyMedianFilter& self) { return self.window_size; }

std::string median_repr(const PyMedianFilter& self) {
    return vt::cat("MedianFilter(window_size=", self.window_size, ")");
}

// ---- LmsFilter ---------------------------------------------------------------------------------

struct PyLmsFilter {
    vantelis::Lms core;
};

constexpr const char* kLmsDoc =
    "LMS (Least Mean Squares) adaptive filter for noise cancellation.\n"
    "\n"
    "Filters a reference signal (input) with weights that adapt sample by sample so that the\n"
    "output tracks the desired signal: y = sum(w[k] * x[n - k]), e = d - y, w[k] += mu * e *\n"
    "x[n - k]. The error is the cleaned signal. Weights and delay line persist between calls, so\n"
    "adaptation continues across blocks. There is no divergence guard: a step size too large for\n"
    "the signal power makes the weights grow without bound; reset() is the way back.\n"
    "mu is in 1 / (signal units)^2; with it scaled so, the filter is free of units for amplitudes\n"
    "from about 1e-18 to 1e18 (beyond, mu or the float32 products leave the format: NaN, wrong\n"
    "values, or mu refused).\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "rng = np.random.default_rng(0)\n"
    "noise = rng.standard_normal(5000).astype(np.float32)\n"
    "signal = np.sin(np.arange(5000) * 0.01).astype(np.float32)\n"
    "lms = vtl.LmsFilter(taps=32, mu=0.01)\n"
    "estimate, cleaned = lms.process(noise, signal + 0.5 * noise)\n"
    "```";

// taps is checked against 0 before Lms is constructed. The test !(mu > 0) also refuses a NaN mu,
// because every comparison with NaN is false. The Lms itself is built inside vt::sized_by, which
// is given the parameter name taps.
PyLmsFilter make_lms(std::uint64_t taps, float mu) {
    if (taps == 0) vt::raise_value_error("taps must be at least 1");
    if (!(mu > 0.0f)) vt::raise_value_error("mu must be positive");
    return PyLmsFilter{vt::sized_by("taps", [&] { return vantelis::Lms(static_cast<std::size_t>(taps), mu); })};
}

std::string lms_repr(const PyLmsFilter& self) {
    return vt::cat("LmsFilter(taps=", self.core.num_taps(), ", mu=", self.core.mu, ")");
}

// ---- NlmsFilter --------------------------------------------------------------------------------

struct PyNlmsFilter {
    vantelis::Nlms core;
};

constexpr const char* kNlmsDoc =
    "NLMS (Normalized Least Mean Squares) adaptive filter.\n"
    "\n"
    "The LMS structure with each weight update divided by the energy of the current reference\n"
    "window plus a regularisation constant: w[k] += mu / (energy + epsilon) * e * x[n - k]. The\n"
    "convergence speed then no longer depends on the amplitude of the reference signal. Weights and\n"
    "delay line persist between calls. epsilon is in squared signal units; with it scaled so, the\n"
    "filter is free of units for amplitudes from about 1e-18 to 1e18 (beyond, NaN or wrong values).\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "rng = np.random.default_rng(0)\n"
    "noise = rng.standard_normal(5000).astype(np.float32)\n"
    "signal = np.sin(np.arange(5000) * 0.01).astype(np.float32)\n"
    "nlms = vtl.NlmsFilter(taps=32, mu=0.5, epsilon=0.01)\n"
    "estimate, cleaned = nlms.process(noise, signal + 0.5 * noise)\n"
    "```";

// Same checks as make_lms plus epsilon. Each is written as !(x > 0), so NaN, zero and negative
// values all raise a ValueError. A positive epsilon keeps the update denominator, energy +
// epsilon, above zero.
PyNlmsFilter make_nlms(std::uint64_t taps, float mu, float epsilon) {
    if (taps == 0) vt::raise_value_error("taps must be at least 1");
    if (!(mu > 0.0f)) vt::raise_value_error("mu must be positive");
    if (!(epsilon > 0.0f)) vt::raise_value_error("epsilon must be positive");
    return PyNlmsFilter{
        vt::sized_by("taps", [&] { return vantelis::Nlms(static_cast<std::size_t>(taps), mu, epsilon); })};
}

float nlms_epsilon(const PyNlmsFilter& self) { return self.core.epsilon; }

std::string nlms_repr(const PyNlmsFilter& self) {
    return vt::cat("NlmsFilter(taps=", self.core.num_taps(), ", mu=", self.core.mu, ", epsilon=",
                   self.core.epsilon, ")");
}

// One docstring serves both LmsFilter.process and NlmsFilter.process, since both bind
// adaptive_process. Its text on differing lengths follows the min taken there.
constexpr const char* kAdaptiveProcessDoc =
    "process($self, input, desired)\n--\n\n"
    "Process reference and desired signals through the adaptive filter.\n\n"
    "Args:\n"
    "    input: Reference signal, 1-D contiguous float32 array.\n"
    "    desired: Desired signal, 1-D contiguous float32 array. When the lengths differ, the\n"
    "        samples beyond the shorter array are ignored.\n\n"
    "Returns:\n"
    "    Tuple (output, error) of 1-D float32 arrays: output is the filter output (the estimate\n"
    "    of the artifact), error is the error signal (the clean signal with the artifact removed).";

constexpr const char* kAdaptiveResetDoc =
    "reset($self)\n--\n\nReset the filter state (delay line and weights).\n\n"
    "The step size is kept; the filter then behaves exactly as a new one.";

}  // namespace

// Built once, on the first call, through the function-local static. FirFilter gets the taps
// constructor plus moving_average, a static method that returns a new FirFilter.
const vt::ClassDef& fir_filter_class() {
    static const vt::ClassDef& def = vt::keep_class<PyFirFilter>(
        vt::ClassBuilder<PyFirFilter>("FirFilter", kFirDoc, "(taps)")
            .constructor<&make_fir>()
            .static_method<&moving_average>(
                "moving_average",
                "moving_average(size)\n--\n\n"
                "Create a moving average filter with equal weights.\n\n"
                "Args:\n    size: Number of taps, 1 to 64; every tap is 1 / size.\n\n"
                "Returns:\n    A new FirFilter.")
            .method<&fir_process>("process",
                                  "process($self, input)\n--\n\n"
                                  "Process a signal through the filter.\n\n"
                                  "Args:\n    input: 1-D contiguous float32 array.\n\n"
                                  "Returns:\n    The filtered signal, a new 1-D float32 array of the same length.")
            .method<&fir_reset>("reset", "reset($self)\n--\n\nReset the filter state (clear delay line).")
            .getter<&fir_num_taps>("num_taps", "Get the number of filter taps.")
            .repr<&fir_repr>());
    return def;
}

// make_ac_coupler is bound as the constructor, so the sample_rate and cutoff checks run on every
// AcCoupler(...) call from Python.
const vt::ClassDef& ac_coupler_class() {
    static const vt::ClassDef& def = vt::keep_class<PyAcCoupler>(
        vt::ClassBuilder<PyAcCoupler>("AcCoupler", kAcCouplerDoc, "(sample_rate, cutoff)")
            .constructor<&make_ac_coupler>()
            .method<&ac_process>("process",
                                 "process($self, input)\n--\n\n"
                                 "Process a signal through the AC coupler.\n\n"
                                 "Args:\n    input: 1-D contiguous float32 array.\n\n"
                                 "Returns:\n    The signal without its DC offset, a new 1-D float32 array.")
            .method<&ac_reset>("reset", "reset($self)\n--\n\nReset the filter state.")
            .getter<&ac_sample_rate>("sample_rate", "Get the sample rate.")
            .getter<&ac_cutoff>("cutoff", "Get the cutoff frequency.")
            .repr<&ac_repr>());
    return def;
}

// The window_size getter reads the stored field instead of visiting core.
const vt::ClassDef& median_filter_class() {
    static const vt::ClassDef& def = vt::keep_class<PyMedianFilter>(
        vt::ClassBuilder<PyMedianFilter>("MedianFilter", kMedianDoc, "(window_size)")
            .constructor<&make_median>()
            .method<&median_process>("process",
                                     "process($self, input)\n--\n\n"
                                     "Process a signal through the median filter.\n\n"
                                     "Args:\n    input: 1-D contiguous float32 array.\n\n"
                                     "Returns:\n    The filtered signal, a new 1-D float32 array.\n\n"
                                     "Note: The first (window_size - 1) outputs use zero-padding.")
            .method<&median_reset>("reset",
                                   "reset($self)\n--\n\nReset the filter state.\n\n"
                                   "Clears all circular buffers and restarts zero-padding phase.")
            .getter<&median_window_size>("window_size", "Get the window size.")
            .repr<&median_repr>());
    return def;
}

// LmsFilter and NlmsFilter bind the same adaptive_* templates, each instantiated for its own
// wrapper type. Between the two classes, only the constructor, repr and NlmsFilter's extra epsilon
// getter differ.
const vt::ClassDef& lms_filter_class() {
    static const vt::ClassDef& def = vt::keep_class<PyLmsFilter>(
        vt::ClassBuilder<PyLmsFilter>("LmsFilter", kLmsDoc, "(taps, mu)")
            .constructor<&make_lms>()
            .method<&adaptive_process<PyLmsFilter>>("process", kAdaptiveProcessDoc)
            .method<&adaptive_reset<PyLmsFilter>>("reset", kAdaptiveResetDoc)
            .getter<&adaptive_weights<PyLmsFilter>>("weights", "Get the current filter weights.")
            .getter<&adaptive_num_taps<PyLmsFilter>>("num_taps", "Get the number of taps.")
            .getter<&adaptive_mu<PyLmsFilter>>("mu", "Get the step size (mu).")
            .repr<&lms_repr>());
    return def;
}

// Adds the epsilon getter to the shared adaptive set; the text signature lists epsilon as the
// third constructor parameter, after taps and mu.
const vt::ClassDef& nlms_filter_class() {
    static const vt::ClassDef& def = vt::keep_class<PyNlmsFilter>(
        vt::ClassBuilder<PyNlmsFilter>("NlmsFilter", kNlmsDoc, "(taps, mu, epsilon)")
            .constructor<&make_nlms>()
            .method<&adaptive_process<PyNlmsFilter>>("process", kAdaptiveProcessDoc)
            .method<&adaptive_reset<PyNlmsFilter>>("reset", kAdaptiveResetDoc)
            .getter<&adaptive_weights<PyNlmsFilter>>("weights", "Get the current filter weights.")
            .getter<&adaptive_num_taps<PyNlmsFilter>>("num_taps", "Get the number of taps.")
            .getter<&adaptive_mu<PyNlmsFilter>>("mu", "Get the step size (mu).")
            .getter<&nlms_epsilon>("epsilon", "Get the regularization constant (epsilon).")
            .repr<&nlms_repr>());
    return def;
}
