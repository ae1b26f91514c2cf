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

struct PyIirFilter {
    IirCascades cascade;
    float sample_rate;
    std::uint32_t order;
};

constexpr const char* kIirDoc =
    "IIR (Infinite Impulse Response) filter with cascaded biquad sections.\n"
    "\n"
    "A Butterworth lowpass, highpass or bandpass of order 2, 4, 6 or 8, run as a cascade of\n"
    "order / 2 second-order sections in direct form I, designed, stored and run in float64: each\n"
    "float32 input sample is widened exactly and each output rounded to float32 once. The section\n"
    "histories are kept between calls, starting from rest, so a signal filtered block by block gives\n"
    "exactly the output of one call. It filters once, forward (no zero-phase filtering, no padding).\n"
    "Objects come from the static constructors butterworth_lowpass, butterworth_highpass and\n"
    "butterworth_bandpass; for a bandpass the order counts all poles, so order 8 is SciPy's\n"
    "butter(4, [low, high], 'bandpass'). On the designs in everyday use (0.1-40 Hz at 250 Hz to\n"
    "1 kHz, 0.01-100 Hz at 1 kHz, 0.01 Hz highpasses at 250 Hz to 2048 Hz, 1 Hz lowpasses at 1 and\n"
    "2 kHz, 300-6000 Hz at 30 kHz, at orders 2 to 8) the output lies within 1e-6 rms of SciPy's\n"
    "float64 sosfilt of the same float32 input, relative to the output's rms with its offset, on 1/f\n"
    "noise riding on an offset fifty times its rms and on a real ECG, after the transient (4.8e-7 at\n"
    "most, measured). Against the output less its offset, the everyday lowpasses (1 Hz at 1 and\n"
    "2 kHz, 3 Hz at 2048 Hz, 30 Hz at 250 Hz) are 0.9e-6 to 1.5e-6 off on that noise, and 1.2e-6 to\n"
    "2.1e-6 on 1/f noise with no power below 1/20 Hz, on an offset fifty times its rms too (four\n"
    "seeds each): the float32 rounding of outputs near the offset, which weighs more where less noise\n"
    "passes. Designs whose poles crowd 0 Hz more (0.01-300 Hz at 1 kHz or 0.1-300 Hz at 30 kHz,\n"
    "order 8) stay within 1e-5.\n"
    "\n"
    "Near Nyquist the cascade can lie further from SciPy (on that noise, 2**20 samples, SciPy given\n"
    "the float32 values of the arguments). An order-8 band reaching 0.45 sample_rate or above is off\n"
    "by the float64 step's own rounding near z = -1, where the same coefficients run in long double\n"
    "lie within 1e-7 of SciPy: by up to 2.1e-4 for 0.1-1023.5 Hz at 2048 Hz (1.5e-4 for 0.1-1249 Hz\n"
    "at 2500 Hz, 7.7e-6 for 0.016-500 Hz at 1024 Hz), and 59 of the 589 such bands accepted on a\n"
    "grid (20 rates from 250 Hz to 48 kHz, low_cutoff 0.01 to 10 Hz, high_cutoff from 0.45\n"
    "sample_rate up to 0.5 Hz below Nyquist) exceed 1e-5, while at orders 2 to 6 none of the 2 815\n"
    "accepted exceeds 5e-6. A highpass just below Nyquist differs in its design: the rounding of its\n"
    "a1 and a2 moves its response there, and its b0 is taken from them so that its gain at Nyquist\n"
    "is exactly 1 (butterworth_highpass(9040.6865, 4520.3379, 2) lies 5.7e-6 from SciPy, whose gain\n"
    "at Nyquist is 1 - 9.3e-7). Highpasses accepted nearer Nyquist than the distances stated below\n"
    "lie up to 1.9e-5 from SciPy, those at least that far within 3e-6. The steady outputs and the\n"
    "-3 dB points stated below hold for them all.\n"
    "\n"
    "Each design is judged on its float64 coefficients with a proven bound on what the running\n"
    "arithmetic adds: each step's rounding, through the l1 norm of its path to the output, bounded\n"
    "from the path's energy moments within about 20 %; near its poles the stored response itself is\n"
    "taken in a form free of the cancellation of its terms. One the cascade may not run as designed\n"
    "is refused with a ValueError that says what it has too little room from (0 Hz, Nyquist, or its\n"
    "own width), names an accepted design near it, a lower order that accepts it as it is, if one\n"
    "does, and, for a lowpass or a band that a lower sample rate keeps as asked, that rate: every\n"
    "rate from it down to just above 4 times the cutoff (a band's high_cutoff) accepts it. The design\n"
    "named moves the edges least in log frequency, summed, to within 10 % of the nearest accepted on\n"
    "a fine grid of bands around the request, rounding to three digits aside. Near where the verdict\n"
    "turns, the rounding of the stored coefficients moves the response by a few per cent of what the\n"
    "promise allows from one design to the next (far more in bands narrower than 1/2 500 of their\n"
    "centre frequency), and a design nearer still may be accepted by that chance: of 5 000 random\n"
    "refusals (slow, narrow and wide bands, bands reaching Nyquist), 0.5 % had one more than 10 %\n"
    "nearer, each a band within 15 % of its limits or narrower than that. Nor is acceptance monotone\n"
    "in the edges: butterworth_bandpass(1000, 0.001, high_cutoff, 8) is accepted for high_cutoff from\n"
    "0.0037 to 0.0334 Hz and refused on either side. Every filter made keeps, on a steady input at\n"
    "levels from 1e-3 to 1e3 (a constant for a lowpass, an input alternating in sign for a highpass,\n"
    "a sine at the band centre for a bandpass, where the ideal response is exactly 1), every output\n"
    "sample after the transient within 1e-4 of the level of the ideal output, whatever finite input\n"
    "came before; and each -3 dB point within 3% of its cutoff. The transient is counted in time\n"
    "constants of the slowest pole, about sample_rate / (2 pi f sin(pi / (2 order))) samples for a\n"
    "cutoff f near 0 Hz. From rest it lasts up to 9.1 of them; it grows with the logarithm of the\n"
    "size of what came before, to up to 16.5 after a long input at -1 000 times the level, 22 after\n"
    "3 000 samples of noise at 1e6 times it and 77 at 1e30 times (measured on 276 designs of every\n"
    "kind and order). A 0.01 Hz lowpass of order 4 at 1 kHz brings a constant input within 1e-4 after\n"
    "376 s from rest, 9 of its 42 s time constants, and after 652 s, 15.7 of them, following a long\n"
    "input at -1 000 times the constant. A NaN input sample makes that output and every later one NaN\n"
    "until reset(). An infinite one gives an infinite output of its sign; then a lowpass whose cutoff\n"
    "is at most sample_rate / 4 gives one more of that sign, a highpass whose cutoff is above it one\n"
    "of the opposite sign, and every later output is NaN until reset().\n"
    "\n"
    "Every lowpass or highpass whose cutoff lies at least sample_rate / 1 000 000 (order 2),\n"
    "/ 650 000 (order 4), / 460 000 (order 6) or / 340 000 (order 8) from both 0 Hz and Nyquist is\n"
    "accepted. So is every band whose high_cutoff is at least 1.5 times its low_cutoff and whose\n"
    "edges both lie at least sample_rate / 480 000 (order 2), / 230 000 (order 4) or / 150 000\n"
    "(order 6) from both; at order 8 a band needs its edges sample_rate / 9 500 from both 0 Hz and\n"
    "Nyquist, or, with its high_cutoff at most sample_rate / 4, its low_cutoff sample_rate /\n"
    "110 000 from 0 Hz (0.01 Hz up to 1.1 kHz). Narrower bands need more room near 0 Hz: a band at\n"
    "least 2% wide whose high_cutoff is at most sample_rate / 4 is accepted, at every order, with its\n"
    "low_cutoff sample_rate / 21 000 from 0 Hz. (Measured on 2 000 000 random designs each, rates\n"
    "and distances log-uniform: no refused design lies within 13 % of a distance stated.) A design\n"
    "the cheap bounds accept is built in under a microsecond; one only the energy moments accept, in a\n"
    "few microseconds; a refusal, with its advice, in up to about 0.75 ms (the slowest of 16 000\n"
    "random refusals, butterworth_bandpass(377.26123, 22.473259, 22.4780445, 8), takes 0.73 ms).\n"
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
    "bp = vtl.IirFilter.butterworth_bandpass(250.0, 8.0, 30.0)\n"
    "```";

constexpr const char* kOrderMessage = "Order must be 2, 4, 6, or 8 (number of sections = order / 2)";

// Why a refused design cannot run, where its poles crowd the unit circle, the nearest design that
// runs, with its numbers in Hz, and what else would do: a lower order, or a lower sample rate.
[[gnu::cold, gnu::noinline]] std::string refusal_message(vantelis::DesignFault fault,
                                                         const vantelis::ButterworthRequest& refused,
                                                         std::uint32_t order) {
    using vantelis::AdvisedChange;
    using vantelis::Crowding;
    const vantelis::DesignAdvice advice = vantelis::advise(refused, order);
    const bool band = refused.kind == vantelis::ButterworthKind::bandpass;
    const bool one_edge = advice.change == AdvisedChange::low_cutoff || advice.change == AdvisedChange::high_cutoff;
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
    if (!advice.found) {
        nearest = "no accepted design was found";
    } else {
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
    if (advice.rate > 0.0f)
        nearest += vt::cat(", or bring the signal to a sample rate of about ", hz(advice.rate),
                           " Hz or below, and above 4 times the ", band ? "high cutoff" : "cutoff",
                           ", first (Decimator does not filter: low-pass "
                           "the signal below the new Nyquist frequency before it)");
    if (advice.lower_order > 0)
        nearest += vt::cat("; order ", advice.lower_order, band ? " accepts this band as it is" : " accepts this cutoff as it is");
    const char* head = fault == vantelis::DesignFault::unstable ? "Filter is unstable in float64: "
                                                                 : "Filter response would be off its design in float64: ";
    return vt::cat(head, where, " for this sample rate and order; ", nearest);
}

// The designed sections of the given order, refused when the float64 cascade cannot run them as designed.
// Built in the value returned, which is then moved once, into the Python object.
PyIirFilter make_iir(const vantelis::ButterworthRequest& request, std::uint32_t order) {
    PyIirFilter made{IirCascades{}, request.sample_rate, order};
    if (!vt::with_size<2, 4, 6, 8>(order, [&](auto n) {
            const auto design = vantelis::butterworth_design<n()>(request);
            const vantelis::DesignFault fault = vantelis::design_fault(design.sections, design.checkpoints);
            if (fault != vantelis::DesignFault::none) vt::raise_value_error(refusal_message(fault, request, order));
            made.cascade.template emplace<vantelis::BiquadCascade<n() / 2, double>>(design.sections);
        }))
        vt::raise_value_error(kOrderMessage);
    return made;
}

// A rate of 0 or below fails the cutoff check, whose Nyquist frequency is then not above 0;
// NaN and infinite rates are refused before it.
void check_rate(float sample_rate) {
    if (!std::isfinite(sample_rate)) vt::check_sample_rate(sample_rate);
}

// Written so that a NaN cutoff fails too.
void check_cutoff(float sample_rate, float cutoff) {
    check_rate(sample_rate);
    const float nyq = sample_rate * 0.5f;
    if (!(cutoff > 0.0f && cutoff < nyq))
        vt::raise_value_error(vt::cat("Cutoff frequency must be between 0 and ", nyq, " Hz (Nyquist)"));
}

PyIirFilter butterworth_lowpass(float sample_rate, float cutoff, std::optional<std::uint32_t> order) {
    check_cutoff(sample_rate, cutoff);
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
    if (!(low_cutoff < high_cutoff && low_cutoff > 0.0f && high_cutoff < nyq))
        vt::raise_value_error(vt::cat("Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < ",
                                      nyq, " Hz (Nyquist)"));
    return make_iir({vantelis::ButterworthKind::bandpass, sample_rate, low_cutoff, high_cutoff}, order.value_or(4));
}

vt::NewArray<float> iir_process(PyIirFilter& self, vt::F32Array1 input) {
    const std::size_t n = input.size();
    vt::NewArray<float> out({n});
    std::visit([&](auto& cascade) { vantelis::process_block(cascade, input.data(), out.data(), n); },
               self.cascade);
    return out;
}

void iir_reset(PyIirFilter& self) {
    std::visit([](auto& cascade) { vantelis::reset_state(cascade); }, self.cascade);
}

float iir_sample_rate(const PyIirFilter& self) { return self.sample_rate; }
std::uint32_t iir_order(const PyIirFilter& self) { return self.order; }

std::string iir_repr(const PyIirFilter& self) {
    return vt::cat("IirFilter(sample_rate=", self.sample_rate, " Hz, order=", self.order, ")");
}

constexpr const char* kOrderArg = "    order: Filter order (2, 4, 6, or 8). Default: 4\n";
constexpr const char* kDesignRaises =
    "\n\nRaises:\n"
    "    ValueError: If an argument is out of range, or if the float64 cascade could be unstable,\n"
    "        leave a steady input at the reference frequency more than 1e-4 of its level off the\n"
    "        ideal output, or have a -3 dB point more than 3% from its cutoff (a cutoff too close to\n"
    "        0 Hz or to Nyquist, or a band too narrow, for this sample rate and order: the message\n"
    "        names the nearest accepted design, and a lower order or a lower sample rate that\n"
    "        accepts it as it is; the class docstring says how far from both a design is always\n"
    "        accepted).";

}  // namespace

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
