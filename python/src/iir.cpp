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
    "A Butterworth lowpass, highpass or bandpass of order 2, 4, 6 or 8, run as a cascade of order / 2\n"
    "second-order sections in direct form I, designed, stored and run in float64: each float32 input\n"
    "sample is widened exactly and each output rounded to float32 once. The section histories are\n"
    "kept between calls, starting from rest, so a signal filtered block by block gives exactly the\n"
    "output of one call. It filters once, forward (no zero-phase filtering, no padding). Objects come\n"
    "from the static constructors butterworth_lowpass, butterworth_highpass and butterworth_bandpass;\n"
    "for a bandpass the order counts all poles, so order 8 is SciPy's butter(4, [low, high],\n"
    "'bandpass'). A wide band's sections share its zeros out otherwise than SciPy's: each takes those\n"
    "its poles face (both at Nyquist for poles above the band's centre, both at 0 Hz below it), so\n"
    "that no section's gain swings far from 1 anywhere in the band; a band whose arithmetic that form\n"
    "cannot hold takes a zero at 0 Hz and one at Nyquist in every section instead. The cascade's\n"
    "response is the same. A highpass just below Nyquist takes its b0 from its rounded a1 and a2, so\n"
    "that its stored gain at Nyquist is exactly 1, which SciPy's float64 design can miss (by 9.3e-7\n"
    "for butterworth_highpass(9040.6865, 4520.3379, 2)). How far the output lies from SciPy's float64\n"
    "sosfilt and from the exact design is measured, each figure with its designs and input, on\n"
    "docs/iir_filter.md: on the designs in everyday use (such as 0.1-40 Hz at 250 Hz to 1 kHz,\n"
    "0.01-100 Hz at 1 kHz, 300-6000 Hz at 30 kHz) typically within 1e-6 rms of SciPy, on 1/f noise\n"
    "riding on an offset fifty times its rms.\n"
    "\n"
    "Every filter made keeps, on a steady input at levels from 1e-3 to 1e3, every output sample after\n"
    "the transient within 1e-4 of the ideal output, relative to the input's amplitude, whatever\n"
    "finite input came before: a lowpass on a constant, a highpass on an input alternating in sign\n"
    "(where the ideal response is exactly 1), a bandpass on a sine at its centre, at each cutoff and\n"
    "3% inside it; and each -3 dB point within 3% of its cutoff. The ideal output is that of the\n"
    "exact design: the bilinear transform of the analog Butterworth design of the float32 arguments,\n"
    "computed without rounding. The stored float64 design lies within that 1e-4 of it too: its\n"
    "distance is judged with the arithmetic's. The transient is counted in time constants of the\n"
    "slowest pole p, 1 / (1 - |p|) samples, about sample_rate / (2 pi f sin(pi / (2 order))) for a\n"
    "cutoff f near 0 Hz. From rest it lasts up to 13 of them, at any level from 1e-3 to 1e3 and any\n"
    "phase. It grows with the natural logarithm of how much larger than the level what came before\n"
    "was: up to 20 after a long input at -1 000 times the level, 26 after 3 000 samples of white\n"
    "noise at 1e6 times it and 82 at 1e30 times. These bounds are the worst of a search over 830\n"
    "designs and the bands at the verdict boundary, plus half a time constant or more; the worst were\n"
    "order-2 bands with edges just under 5.83 times apart, whose two real poles coincide. A design\n"
    "whose steady output is itself e off must bring the transient down to 1e-4 - e, which takes about\n"
    "ln(1e-4 / (1e-4 - e)) time constants more: at the verdict boundary e comes from the rounding of\n"
    "slow designs' stored coefficients, and reached 1.1e-5 in a search there (a narrow band whose\n"
    "time constant is 1.5e9 samples), 0.12 of a time constant more. A 0.01 Hz lowpass of order 4 at\n"
    "1 kHz brings a constant input within 1e-4 after 376 s from rest, 9 of its 42 s time constants,\n"
    "and after 652 s, 15.7 of them, following a long input at -1 000 times the constant. A NaN input\n"
    "sample makes that output and every later one NaN until reset(). An infinite one gives an\n"
    "infinite output of its sign; then a lowpass whose cutoff is at most sample_rate / 4 gives one\n"
    "more of that sign, a highpass whose cutoff is above it one of the opposite sign, and every later\n"
    "output is NaN until reset().\n"
    "\n"
    "Each design is judged on its float64 coefficients: the distance of the stored design from the\n"
    "exact one at each point, and a bound on what the running arithmetic adds, proven for every\n"
    "alignment of its roundings; on a sine, a quarter of that bound: a margin measured, not proven,\n"
    "since a sine at a simple fraction of the rate repeats its roundings and may add them up as a\n"
    "constant does (measured: up to 1/7 of the bound). One the cascade may not run as promised is\n"
    "refused with a ValueError that says what it has too little room from (0 Hz, Nyquist, or its own\n"
    "width; or that a narrow band lies where its verdict turns with the rounding of its\n"
    "coefficients), names an accepted design near it, a lower order that accepts it as it is, if one\n"
    "does, and, for a lowpass or a band that a lower sample rate keeps as asked, that rate: every\n"
    "rate from it down to just above 4 times the cutoff (a band's high_cutoff) accepts it. Nearness\n"
    "is in log frequency, the sum of the edges' moves; the words say which edges moved, and \"the\n"
    "same ratio of its edges\" or \"the same centre\" holds to 1 %. A moved edge is rounded away from\n"
    "the request, so that it prints short: to three significant digits of its distance from where it\n"
    "moves away from (0 Hz, Nyquist, the other edge or the centre), or more where three would round\n"
    "it by over 2 % of its move; an edge that follows a kept ratio or centre, as finely as keeps it.\n"
    "Nor is acceptance monotone in the edges: butterworth_bandpass(1000, 0.003, high_cutoff, 8) is\n"
    "accepted for every high_cutoff from 0.0032810622 to 499.99948 Hz and refused above; below, its\n"
    "verdict turns back and forth from one float32 high_cutoff to the next.\n"
    "\n"
    "Every lowpass or highpass whose cutoff lies at least sample_rate / 1 000 000 (order 2),\n"
    "/ 650 000 (order 4), / 460 000 (order 6) or / 340 000 (order 8) from both 0 Hz and Nyquist is\n"
    "accepted. So is every band whose high_cutoff is at least 1.5 times its low_cutoff and whose\n"
    "edges both lie at least sample_rate / 480 000 (order 2), / 230 000 (order 4) or / 150 000 (order\n"
    "6) from both; at order 8 a band needs its edges sample_rate / 9 500 from both 0 Hz and Nyquist,\n"
    "or, with its high_cutoff at most sample_rate / 4, its low_cutoff sample_rate / 100 000 from 0 Hz\n"
    "(0.01 Hz up to 1 kHz). Narrower bands need more room near 0 Hz: a band at least 2% wide whose\n"
    "high_cutoff is at most sample_rate / 4 is accepted, at every order, with its low_cutoff\n"
    "sample_rate / 21 000 from 0 Hz. (Measured on 2 000 000 random designs each, rates and distances\n"
    "log-uniform: no refused design lies within 13 % of a distance stated.) A design the cheap bounds\n"
    "accept is built in 1 to 2 us on one 2.0 GHz x86-64 core (the everyday designs); one that needs\n"
    "tighter bounds at some of its points, in a few to a few tens of microseconds (40 000 random\n"
    "accepted designs took a mean of 3.4 us of that core's time, the slowest 42 us); a refusal, with\n"
    "its advice, typically in under a millisecond: its search stops after judging 280 sections.\n"
    "12 000 random refusals took a mean of 0.6 ms, the slowest 2.7 ms.\n"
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
            const auto design = vantelis::judged_design<n()>(request);
            if (const vantelis::DesignFault fault = design.fault(); fault != vantelis::DesignFault::none)
                vt::raise_value_error(refusal_message(fault, request, order));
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
    "        leave a steady input more than 1e-4 off the ideal output (at the reference frequency;\n"
    "        for a bandpass also at each cutoff and 3% inside it), or have a -3 dB point more\n"
    "        than 3% from its cutoff. The message says why: a cutoff too close to 0 Hz or to\n"
    "        Nyquist, a band too close to either or reaching too close to both, too narrow, too\n"
    "        wide for a low cutoff that close to 0 Hz, or lying where its verdict turns with the\n"
    "        rounding of its coefficients, for this sample rate and order; and it names the\n"
    "        nearest accepted design, a lower order that accepts the request as it is, and a lower\n"
    "        sample rate that does, where there are such (the class docstring says how far from\n"
    "        0 Hz and Nyquist a design is always accepted).";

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
