// HilbertTransform: analytic-signal measures of fixed-length float32 blocks.
#include <string>
#include <variant>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "hilbert.hpp"

namespace {

using vt::F32Signal;
using vantelis::HilbertTransform;

using Core = std::variant<HilbertTransform<64>, HilbertTransform<128>, HilbertTransform<256>,
                          HilbertTransform<512>, HilbertTransform<1024>, HilbertTransform<2048>>;

// The Python object's state: exactly one transform, whose block length is part of its type, and
// that same length as a plain number. The number lets block_of, the output allocations and the
// size getter work without visiting the variant.
struct PyHilbertTransform {
    // Only one alternative is ever active. make chooses it once, and nothing in this file assigns
    // it again, so it always agrees with size.
    Core core;
    std::uint64_t size = 0;
};

// The class docstring shown in Python. Its figures on edge ringing and float32 ranges describe the
// transform's results; no code in this file checks or enforces them.
constexpr const char* kHilbertDoc =
    "Hilbert Transform for computing analytic signals.\n"
    "\n"
    "Forms the analytic signal of a block of `size` samples by the FFT method and derives the\n"
    "Hilbert transform, the instantaneous amplitude (envelope), the instantaneous phase and the\n"
    "instantaneous frequency from it. The phases are in the form phase_locking_value() takes. size\n"
    "is one of 64, 128, 256, 512, 1024, 2048.\n"
    "\n"
    "The FFT method treats the block as one period of a periodic signal, so the ends of a block are\n"
    "unreliable: unless the block holds a whole number of cycles, its last sample does not join its\n"
    "first, and the analytic signal rings from both ends inward (scipy.signal.hilbert does the\n"
    "same). For a 10 Hz cosine in 256 samples at 250 Hz (10.24 cycles), 116 of the 255\n"
    "frequencies lie within 0.1 Hz of 10 Hz: the first reads 22 Hz, and only the middle half of\n"
    "the block stays within 0.25 Hz. Keep the middle of longer blocks, for instance by overlapping\n"
    "them.\n"
    "\n"
    "All in float32: the transform, phase and frequency hold for amplitudes from about 1e-37 to\n"
    "1e34 (above, the block's sums overflow: inf, NaN, wrong phases); the amplitude squares the\n"
    "analytic signal and scales with the samples from about 1e-19 to 1e17 (above, inf; below, the\n"
    "squares lose digits among the subnormals, then are 0).\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "hilbert = vtl.HilbertTransform(256)\n"
    "t = np.arange(256) / 250.0\n"
    "signal = np.cos(2 * np.pi * 10.0 * t).astype(np.float32)\n"
    "envelope = hilbert.instantaneous_amplitude(signal)\n"
    "phase = hilbert.instantaneous_phase(signal)\n"
    "freq = hilbert.instantaneous_frequency(signal, 250.0)  # 255 values\n"
    "assert np.all(np.abs(freq[64:-64] - 10.0) < 0.25)  # the middle half; the ends ring\n"
    "```";

// make_sized compares size with each listed length in turn. On a match it calls the lambda with
// that length as a compile-time constant, so HilbertTransform<n> can be built into value.core.
// When nothing matches it returns false and a ValueError is raised: size 300 gives "size must be
// 64, 128, 256, 512, 1024, or 2048, got 300".
PyHilbertTransform make(std::uint64_t size) {
    PyHilbertTransform value;
    value.size = size;
    if (!vt::make_sized<Core, 64, 128, 256, 512, 1024, 2048>(size, value.core,
                                                               [](auto n) { return HilbertTransform<n>{}; }))
        vt::raise_value_error(vt::cat("size must be 64, 128, 256, 512, 1024, or 2048, got ", size));
    return value;
}

// The block's samples, after the contiguity and length checks every method makes.
const float* block_of(const PyHilbertTransform& self, const F32Signal& signal) {
    // The contiguity check happens inside contiguous_span, before the length is compared. A
    // strided array is therefore refused for its layout even when its length is also wrong.
    const auto samples = signal.contiguous_span();
    // The transform reads exactly size samples from the pointer returned, so this equality keeps
    // it inside the array. A 255-sample block given to a 256 transform raises "Signal has 255
    // elements, expected 256".
    if (samples.size() != self.size)
        vt::raise_value_error(vt::cat("Signal has ", samples.size(), " elements, expected ", self.size));
    return samples.data();
}

// Shared body of the three measures that return one value per sample: validate the block, allocate
// size floats, then visit the active core. The visit instantiates apply once per block length, so
// apply always receives the concrete transform.
template <class Measure>
vt::NewArray<float> measure(const PyHilbertTransform& self, const F32Signal& signal, Measure&& apply) {
    // Validation comes first, so a bad signal raises before any output array is allocated.
    const float* x = block_of(self, signal);
    vt::NewArray<float> out({self.size});
    // The visit only selects the concrete length; the computation itself runs inside
    // dispatch::run.
    std::visit([&](const auto& core) { vantelis::dispatch::run([&] { apply(core, x, out.data()); }); }, self.core);
    return out;
}

vt::NewArray<float> transform(const PyHilbertTransform& self, F32Signal signal) {
    // The output is the imaginary part of the analytic signal, one float per input sample.
    return measure(self, signal, [](const auto& core, const float* x, float* out) { core.transform(x, out); });
}

vt::NewArray<float> instantaneous_amplitude(const PyHilbertTransform& self, F32Signal signal) {
    return measure(self, signal,
                   [](const auto& core, const float* x, float* out) { core.instantaneous_amplitude(x, out); });
}

vt::NewArray<float> instantaneous_phase(const PyHilbertTransform& self, F32Signal signal) {
    return measure(self, signal,
                   [](const auto& core, const float* x, float* out) { core.instantaneous_phase(x, out); });
}

// This method bypasses measure because it needs sample_rate and writes size - 1 values rather than
// size, for example 255 for a 256-sample block. Unlike the three above, its call is not wrapped in
// dispatch::run.
vt::NewArray<float> instantaneous_frequency(const PyHilbertTransform& self, F32Signal signal, float sample_rate) {
    // The signal is checked before the rate, so a call with both a wrong-length signal and a bad
    // rate reports the length.
    const float* x = block_of(self, signal);
    vt::check_sample_rate(sample_rate);
    // size is at least 64 for every object that make returns, so this subtraction cannot wrap.
    const std::size_t count = self.size - 1;
    vt::NewArray<float> out({count});
    // count goes to the transform with the buffer, so it writes no more than the size - 1 values
    // allocated.
    std::visit([&](const auto& core) { core.instantaneous_frequency(x, sample_rate, out.data(), count); }, self.core);
    return out;
}

std::uint64_t size(const PyHilbertTransform& self) { return self.size; }

// Gives, for example, "HilbertTransform(size=256)".
std::string repr(const PyHilbertTransform& self) { return vt::cat("HilbertTransform(size=", self.size, ")"); }

}  // namespace

// The function-local static builds the class definition on the first call, and every later call
// returns the same reference. keep_class holds the definition, and each method name is bound to
// one of the free functions above, with make as the constructor taking "(size)".
const vt::ClassDef& hilbert_transform_class() {
    static const vt::ClassDef& def = vt::keep_class<PyHilbertTransform>(
        vt::ClassBuilder<PyHilbertTransform>("HilbertTransform", kHilbertDoc, "(size)")
            .constructor<&make>()
            .method<&transform>("transform",
                                "transform($self, signal)\n--\n\n"
                                "Compute the Hilbert transform (imaginary part of analytic signal).\n\n"
                                "Args:\n    signal: Input signal as 1D float32 array.\n\n"
                                "Returns:\n    Hilbert-transformed signal (90° phase shifted).")
            .method<&instantaneous_amplitude>("instantaneous_amplitude",
                                              "instantaneous_amplitude($self, signal)\n--\n\n"
                                              "Compute the instantaneous amplitude (envelope).\n\n"
                                              "Args:\n    signal: Input signal as 1D float32 array.\n\n"
                                              "Returns:\n    Instantaneous amplitude envelope.")
            .method<&instantaneous_phase>("instantaneous_phase",
                                          "instantaneous_phase($self, signal)\n--\n\n"
                                          "Compute the instantaneous phase.\n\n"
                                          "Args:\n    signal: Input signal as 1D float32 array.\n\n"
                                          "Returns:\n    Instantaneous phase in radians [-π, π].")
            .method<&instantaneous_frequency>("instantaneous_frequency",
                                              "instantaneous_frequency($self, signal, sample_rate)\n--\n\n"
                                              "Compute the instantaneous frequency.\n\n"
                                              "Args:\n"
                                              "    signal: Input signal as 1D float32 array.\n"
                                              "    sample_rate: Sample rate in Hz, positive and finite.\n\n"
                                              "Returns:\n    Instantaneous frequency in Hz (length N-1).\n\n"
                                              "Raises:\n"
                                              "    ValueError: If the signal length differs from size, or sample_rate\n"
                                              "        is not positive and finite.")
            .getter<&size>("size", "Get the signal size.")
            .repr<&repr>());
    return def;
}
