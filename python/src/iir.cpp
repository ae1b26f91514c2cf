// IirFilter: single-channel Butterworth lowpass, highpass and bandpass cascades of biquad sections.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bind/kernel.hpp"
#include "iir.hpp"
#include "iir_advice.hpp"

namespace {

using IirCascades = std::variant<vantelis::BiquadCascade<1, double>, vantelis::BiquadCascade<2, double>,
                                 vantelis::BiquadCascade<3, double>, vantelis::BiquadCascade<4, double>>;

// The Python object's state: a cascade of one to four second-order sections with float64
// coefficients, plus the sample rate and order. The rate and order are kept only for the getters
// and repr; the cutoffs and filter kind are not stored.
struct PyIirFilter {
    // The section count is order / 2, so order 6 holds BiquadCascade<3, double>. The cascade also
    // carries the section histories that persist between process calls until reset.
    IirCascades cascade;
    float sample_rate;
    std::uint32_t order;
};

constexpr const char* kIirDoc =
    "IIR (Infinite Impulse Response) filter with cascaded biquad sections.\n"
    "\n"
    "A Butterworth lowpass, highpass or bandpass of order 2, 4, 6 or 8, made by the static\n"
    "constructors below. It computes what scipy.signal.sosfilt computes with\n"
    "butter(..., output='sos'): a cascade of order / 2 second-order sections, each run here in direct\n"
    "form I. A bandpass's order counts all its poles: order 8 is SciPy's butter(4, [low, high],\n"
    "'bandpass'). The sections are designed, stored and run in float64; each float32 input sample is\n"
    "widened exactly and each output rounded to float32 once. It filters once, forward (no zero-phase\n"
    "filtering, no padding), and keeps its section histories between calls, starting from rest: a\n"
    "signal filtered block by block gives exactly the output of one call.\n"
    "\n"
    "Every filter made keeps this promise: on a steady input at a level from 1e-37 to 1e37, once the\n"
    "transient has passed, every output sample lies within 1e-4 of the exact design's output,\n"
    "relative to the input's amplitude, whatever finite input came before; and each -3 dB point lies\n"
    "within 3 % of its cutoff. The exact design is the bilinear transform of the analog Butterworth\n"
    "design of the float32 arguments, computed without rounding; the steady inputs are a constant for\n"
    "a lowpass, an input alternating in sign for a highpass, and for a bandpass sines at its centre,\n"
    "at each cutoff and 3 % inside it. Each design is judged against this promise, on its float64\n"
    "coefficients, before it is built.\n"
    "\n"
    "A design the float64 cascade cannot run so is refused with a ValueError. Its message says what\n"
    "the design has too little room from (0 Hz, Nyquist, or its own width), or that the band lies\n"
    "where its verdict turns with the rounding of its coefficients. It names an accepted design near\n"
    "it, nearness being the sum of the edges' moves in log frequency; a lower order that accepts it\n"
    "as it is, if one does; and for a lowpass or a band, a lower sample rate that keeps it as asked,\n"
    "wherever the rates just above 4 times the cutoff (a band's high_cutoff) do: every rate from the\n"
    "one named down to there accepts it. Designs far enough from 0 Hz and Nyquist are always accepted.\n"
    "\n"
    "A NaN input sample makes that output and every later one NaN until reset(). An infinite one\n"
    "gives an infinite output of its sign; then a lowpass whose cutoff is at most sample_rate / 4\n"
    "gives one more of that sign, a highpass whose cutoff is above it one of the opposite sign, and\n"
    "every later output is NaN until reset().\n"
    "\n"
    "The measured figures are on docs/iir_filter.md: the distance from SciPy, the transient's length,\n"
    "the designs always accepted, and the cost of a construction or a refusal.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "lp = vtl.IirFilter.butterworth_lowpass(1000.0, 40.0, order=4)\n"
    "t = np.arange(1000) / 1000.0\n"
    "x = (np.sin(2 * np.pi * 10 * t) + np.sin(2 * np.pi * 200 * t)).astype(np.float32)\n"
    "y = lp.process(x)  # keeps the 10 Hz tone, removes the 200 Hz one\n"
    "lp.reset()\n"
    "halves = np.concatenate([lp.process(x[:300]), lp.process(x[300:])])\n"
    "assert np.array_equal(halves, y)  # blocks give one call's output\n"
    "bp = vtl.IirFilter.butterworth_bandpass(250.0, 8.0, 30.0)  # SciPy's butter(2, [8, 30], 'bandpass')\n"
    "```";

// Raised by make_iir when the order is not one of 2, 4, 6 or 8, including 0 and odd orders.
constexpr const char* kOrderMessage = "Order must be 2, 4, 6, or 8 (number of sections = order / 2)";

// Why a refused design cannot run, where its poles crowd the unit circle, the nearest design that
// runs, with its numbers in Hz, and what else would do: a lower order, or a lower sample rate.
[[gnu::cold, gnu::noinline]] std::string refusal_message(vantelis::DesignFault fault,
                                                         const vantelis::ButterworthRequest& refused,
                                                         std::uint32_t order) {
    using vantelis::AdvisedChange;
    using vantelis::Crowding;
    // advise does the search for nearby accepted designs; this function only turns its findings
    // into words.
    const vantelis::DesignAdvice advice = vantelis::advise(refused, order);
    const bool band = refused.kind == vantelis::ButterworthKind::bandpass;
    // one_edge is true when the advice moves a single cutoff; the message then names that edge
    // instead of the band. For a lowpass or highpass, band is false and the text says "the cutoff"
    // whatever one_edge is.
    const bool one_edge = advice.change == AdvisedChange::low_cutoff || advice.change == AdvisedChange::high_cutoff;
    // Starts empty, so a Crowding value that the switch does not handle leaves this part of the
    // message blank.
    const char* where = "";
    switch (advice.where) {
        case Crowding::zero:
            where = !band ? "the cutoff is too close to 0 Hz"
                          : one_edge ? "the low cutoff is too close to 0 Hz" : "the band is too close to 0 Hz";
            break;
        case Crowding::nyquist:
            where = !band ? "the cutoff is too close to Nyquist"
                          : one_edge ? "the high cutoff is too close to Nyquist" : "the band is too close to Nyquist";
            break;
        case Crowding::narrow:
            where = "the band is too narrow";
            break;
        case Crowding::wide:
            where = "the band is too wide for a low cutoff this close to 0 Hz";
            break;
        case Crowding::both_ends:
            where = "the band reaches too close to 0 Hz and to Nyquist";
            break;
        case Crowding::turning:
            where = "the band lies where its verdict turns with the rounding of its coefficients";
            break;
    }
    const auto hz = [](float v) { return vt::shortest_as_python(v); };
    std::string nearest;
    // When nothing was found, no nearby design is named, but a lower rate or a lower order can
    // still be appended below.
    if (!advice.found) {
        nearest = "no accepted design was found";
    } else {
        // Single-edge changes read cutoffs[0], except the high_cutoff change, which reads
        // cutoffs[1]. The three band changes print both edges and add a note only for a fixed
        // centre or a fixed edge ratio.
        switch (advice.change) {
            case AdvisedChange::cutoff:
                nearest = vt::cat("the nearest cutoff accepted is about ", hz(advice.nearest.cutoffs[0]), " Hz");
                break;
            case AdvisedChange::low_cutoff:
                nearest = vt::cat("the nearest low_cutoff accepted with this high_cutoff is about ",
                                  hz(advice.nearest.cutoffs[0]), " Hz");
                break;
            case AdvisedChange::high_cutoff:
                nearest = vt::cat("the nearest high_cutoff accepted with this low_cutoff is about ",
                                  hz(advice.nearest.cutoffs[1]), " Hz");
                break;
            case AdvisedChange::centre:
            case AdvisedChange::ratio:
            case AdvisedChange::both:
                nearest = vt::cat("the nearest band accepted is about ", hz(advice.nearest.cutoffs[0]), " to ",
                                  hz(advice.nearest.cutoffs[1]), " Hz");
                if (advice.change == AdvisedChange::centre) nearest += ", with the same centre";
                if (advice.change == AdvisedChange::ratio) nearest += ", with the same ratio of its edges";
                break;
        }
    }
    // A positive rate means a lower sample rate was found; 0 means none was. The text also warns
    // that Decimator does not filter by itself.
    if (advice.rate > 0.0f)
        nearest += vt::cat(", or bring the signal to a sample rate of about ", hz(advice.rate),
                           " Hz or below, and above 4 times the ", band ? "high cutoff" : "cutoff",
                           ", first (Decimator does not filter: low-pass "
                           "the signal below the new Nyquist frequency before it)");
    // lower_order is 0 when no lower order accepts the request as it stands.
    if (advice.lower_order > 0)
        nearest += vt::cat("; order ", advice.lower_order, band ? " accepts this band as it is" : " accepts this cutoff as it is");
    const char* head = fault == vantelis::DesignFault::unstable ? "Filter is unstable in float64: "
                                                                 : "Filter response would be off its design in float64: ";
    // For example, an unstable lowpass crowded at 0 Hz whose advice moves the cutoff reads "Filter
    // is unstable in float64: the cutoff is too close to 0 Hz for this sample rate and order; the
    // nearest cutoff accepted is about ... Hz".
    return vt::cat(head, where, " for this sample rate and order; ", nearest);
}

// The designed sections of the given order, refused when the float64 cascade cannot run them as designed.
// Built in the value returned, which is then moved once, into the Python object.
PyIirFilter make_iir(const vantelis::ButterworthRequest& request, std::uint32_t order) {
    // The variant starts in its default alternative, a one-section cascade, which the lambda
    // replaces. The rate and order are copied in now, so the getters report what was requested.
    PyIirFilter made{IirCascades{}, request.sample_rate, order};
    // with_size calls the lambda with a compile-time n only for 2, 4, 6 or 8; any other order
    // returns false and raises kOrderMessage. The order check therefore runs after the frequency
    // checks in the callers.
    if (!vt::with_size<2, 4, 6, 8>(order, [&](auto n) {
            // The design is judged before anything is built. A refused design raises here and
            // leaves the default cascade in an object that is never returned.
            const auto design = vantelis::judged_design<n()>(request);
            if (const vantelis::DesignFault fault = design.fault(); fault != vantelis::DesignFault::none)
                vt::raise_value_error(refusal_message(fault, request, order));
            // Builds order / 2 sections from the judged coefficients: order 8 gives
            // BiquadCascade<4, double>.
            made.cascade.template emplace<vantelis::BiquadCascade<n() / 2, double>>(design.sections);
        }))
        vt::raise_value_error(kOrderMessage);
    return made;
}

// A rate of 0 or below fails the cutoff check, whose Nyquist frequency is then not above 0;
// NaN and infinite rates are refused before it.
void check_rate(float sample_rate) {
    // Finite rates pass even when they are 0 or negative. A rate of -100 gives a Nyquist frequency
    // of -50, so no cutoff can be both above 0 and below -50, and check_cutoff refuses it.
    if (!std::isfinite(sample_rate)) vt::check_sample_rate(sample_rate);
}

// Written so that a NaN cutoff fails too.
void check_cutoff(float sample_rate, float cutoff) {
    check_rate(sample_rate);
    // The Nyquist frequency is computed in float: at 1000 Hz it is 500, and a cutoff of exactly
    // 500 or 0 is refused because both bounds are strict.
    const float nyq = sample_rate * 0.5f;
    if (!(cutoff > 0.0f && cutoff < nyq))
        vt::raise_value_error(vt::cat("Cutoff frequency must be between 0 and ", nyq, " Hz (Nyquist)"));
}

PyIirFilter butterworth_lowpass(float sample_rate, float cutoff, std::optional<std::uint32_t> order) {
    check_cutoff(sample_rate, cutoff);
    // The request holds the kind, rate, cutoff and a second cutoff of 0, which only a bandpass
    // fills. The order defaults to 4 and is checked only inside make_iir, after the cutoff.
    return make_iir({vantelis::ButterworthKind::lowpass, sample_rate, cutoff, 0.0f}, order.value_or(4));
}

PyIirFilter butterworth_highpass(float sample_rate, float cutoff, std::optional<std::uint32_t> order) {
    check_cutoff(sample_rate, cutoff);
    return make_iir({vantelis::ButterworthKind::highpass, sample_rate, cutoff, 0.0f}, order.value_or(4));
}

PyIirFilter butterworth_bandpass(float sample_rate, float low_cutoff, float high_cutoff,
                                 std::optional<std::uint32_t> order) {
    check_rate(sample_rate);
    const float nyq = sample_rate * 0.5f;
    // A single test covers ordering, range and NaN, since every comparison with NaN is false. At
    // 250 Hz with edges 8 and 30, the Nyquist frequency is 125, so 0 < 8 < 30 < 125 passes; equal
    // edges are refused.
    if (!(low_cutoff < high_cutoff && low_cutoff > 0.0f && high_cutoff < nyq))
        vt::raise_value_error(vt::cat("Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < ",
                                      nyq, " Hz (Nyquist)"));
    return make_iir({vantelis::ButterworthKind::bandpass, sample_rate, low_cutoff, high_cutoff}, order.value_or(4));
}

// The output has the input's length. process_block advances the cascade's stored histories, so
// each call continues from where the previous one ended, which is what makes block-by-block
// filtering equal one call.
vt::NewArray<float> iir_process(PyIirFilter& self, vt::F32Array1 input) {
    const std::size_t n = input.size();
    vt::NewArray<float> out({n});
    std::visit([&](auto& cascade) { vantelis::process_block(cascade, input.data(), out.data(), n); },
               self.cascade);
    return out;
}

void iir_reset(PyIirFilter& self) {
    // Returns the section histories to rest. The coefficients, rate and order are unchanged, so
    // the filter runs as if newly made.
    std::visit([](auto& cascade) { vantelis::reset_state(cascade); }, self.cascade);
}

float iir_sample_rate(const PyIirFilter& self) { return self.sample_rate; }
std::uint32_t iir_order(const PyIirFilter& self) { return self.order; }

// Shows only the rate and order; the kind and cutoffs are not stored, so they cannot appear.
std::string iir_repr(const PyIirFilter& self) {
    return vt::cat("IirFilter(sample_rate=", self.sample_rate, " Hz, order=", self.order, ")");
}

constexpr const char* kOrderArg = "    order: Filter order (2, 4, 6, or 8). Default: 4\n";
// Appended, with kOrderArg, to all three constructor docstrings, so the shared parts of their text
// stay identical.
constexpr const char* kDesignRaises =
    "\n\nRaises:\n"
    "    ValueError: If an argument is out of range, or if the design is refused: its float64 cascade\n"
    "        could be unstable or miss the promise the class docstring states. The message says what\n"
    "        the design has too little room from and names an accepted design near it, and a lower\n"
    "        order or a lower sample rate that accepts the request, where there is one.\n"
    "    OverflowError: If order is negative or above 2**32 - 1, or a frequency is an int too large\n"
    "        for a float.\n"
    "    TypeError: If an argument is not a real number, or order is not an int (4.0 and \"4\" included).";

}  // namespace

// No constructor is registered, so instances come only from the three static methods. Their
// docstrings are function-local statics built once, which keeps the c_str pointers handed to the
// builder valid after this function returns.
const vt::ClassDef& iir_filter_class() {
    static const std::string lowpass_doc = std::string(
        "butterworth_lowpass(sample_rate, cutoff, order=4)\n--\n\n"
        "Create a Butterworth lowpass filter.\n\n"
        "Args:\n"
        "    sample_rate: Sampling rate in Hz, positive and finite.\n"
        "    cutoff: Cutoff frequency in Hz (-3 dB point), between 0 and sample_rate / 2.\n") +
        kOrderArg + "\nReturns:\n    A new IirFilter." + kDesignRaises;
    static const std::string highpass_doc = std::string(
        "butterworth_highpass(sample_rate, cutoff, order=4)\n--\n\n"
        "Create a Butterworth highpass filter.\n\n"
        "Args:\n"
        "    sample_rate: Sampling rate in Hz, positive and finite.\n"
        "    cutoff: Cutoff frequency in Hz (-3 dB point), between 0 and sample_rate / 2.\n") +
        kOrderArg + "\nReturns:\n    A new IirFilter." + kDesignRaises;
    static const std::string bandpass_doc = std::string(
        "butterworth_bandpass(sample_rate, low_cutoff, high_cutoff, order=4)\n--\n\n"
        "Create a Butterworth bandpass filter.\n\n"
        "Args:\n"
        "    sample_rate: Sampling rate in Hz, positive and finite.\n"
        "    low_cutoff: Lower band edge in Hz (-3 dB point).\n"
        "    high_cutoff: Upper band edge in Hz (-3 dB point), below sample_rate / 2.\n") +
        kOrderArg + "\nReturns:\n    A new IirFilter." + kDesignRaises;
    static const vt::ClassDef& def = vt::keep_class<PyIirFilter>(
        vt::ClassBuilder<PyIirFilter>("IirFilter", kIirDoc, nullptr)
            .static_method<&butterworth_lowpass>("butterworth_lowpass", lowpass_doc.c_str())
            .static_method<&butterworth_highpass>("butterworth_highpass", highpass_doc.c_str())
            .static_method<&butterworth_bandpass>("butterworth_bandpass", bandpass_doc.c_str())
            .method<&iir_process>("process",
                                  "process($self, input)\n--\n\n"
                                  "Process a signal through the filter.\n\n"
                                  "Args:\n    input: 1-D contiguous float32 array.\n\n"
                                  "Returns:\n    The filtered signal, a new 1-D float32 array of the same length.")
            .method<&iir_reset>("reset", "reset($self)\n--\n\nReset the filter state (clear delay lines).")
            .getter<&iir_sample_rate>("sample_rate", "Get the sample rate of the filter.")
            .getter<&iir_order>("order", "Get the filter order.")
            .repr<&iir_repr>());
    return def;
}
