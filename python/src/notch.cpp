// NotchFilter: the powerline notch bank as a Python block processor (a Pipeline stage).
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "notch.hpp"

namespace {

// The bank of the chosen channel count, on the heap: a one-channel filter stays a few hundred
// bytes instead of the 4 KiB of the 64-channel history.
using Bank = vt::Sized<vantelis::Notch<1>, vantelis::Notch<4>, vantelis::Notch<8>, vantelis::Notch<16>,
                       vantelis::Notch<32>, vantelis::Notch<64>>;

// Python-side state of one NotchFilter; the static constructors below fill it, and process() and
// reset() work on it.
struct PyNotchFilter {
    // Channel count as given to the constructor: process() checks each block's column count
    // against it, and the channels getter and repr report it.
    std::uint64_t channels;
    // Holds exactly one Notch size, picked by make_filter from the channel count; the methods
    // reach it through visit with a generic lambda, so each size gets its own code.
    Bank bank;
    // Used only for reporting here: the getter and repr read it back, and the sections themselves
    // were designed from it at construction.
    float sample_rate;
};

// The q of both powerline presets; custom() defaults its q to the same 30.
constexpr float kPresetQ = 30.0f;

constexpr const char* kNotchFilterDoc =
    "Multi-channel notch filter bank for powerline interference removal.\n"
    "\n"
    "A cascade of four biquad notch sections shared by all channels, each channel keeping its own\n"
    "filter history. The presets notch the mains frequency (60 Hz or 50 Hz) and its 2nd, 3rd and\n"
    "4th harmonics; custom() places up to four notches anywhere. Notches at or above the Nyquist\n"
    "frequency become pass-through sections. Blocks of any size may be fed in turn: the output is\n"
    "the same as for one long block. Objects are made by the static methods powerline_60hz(),\n"
    "powerline_50hz() and custom(); process() works as a Pipeline stage.\n"
    "\n"
    "Each notch is the common cookbook section with alpha = sin(w0) / (2 q), w0 = 2 pi f0 /\n"
    "sample_rate, so its -3 dB width is 2 atan(sin(w0) / (2 q)) * sample_rate / (2 pi) Hz, about\n"
    "(f0 / q) * sin(w0) / w0: narrower than f0 / q, the more so near Nyquist (60 Hz at 360 Hz\n"
    "with q = 30: 1.65 Hz, not 2 Hz). scipy.signal.iirnotch(f0, Q, fs=sample_rate) makes the\n"
    "same section for Q = w0 / (2 atan(sin(w0) / (2 q))), about q * w0 / sin(w0).\n"
    "\n"
    "The sections run in float32, and each notch is judged on its coefficients as stored, with room\n"
    "for the rounding of float32 arithmetic (2^-24 of the signal, amplified by the section's own\n"
    "feedback): one that is unstable, moves the gain at 0 Hz or at Nyquist by more than 1%, or\n"
    "attenuates its own frequency by less than 20 dB is refused with a ValueError naming its\n"
    "frequency (the design's gains there are 1, 1 and 0). This limits notches close to 0 Hz or to\n"
    "Nyquist, very high or very low q, and sample rates near the ends of float32's range, where\n"
    "2 pi f overflows or becomes a subnormal number (the message then says so). For q from 0.01 to\n"
    "10000 and sample rates from 1e-38 to 1e38 Hz, every notch at least\n"
    "max(1, sqrt(q) / 4) * sample_rate / 1000 Hz from both is accepted (sample_rate / 730 Hz for\n"
    "q = 30). Just inside that distance the outcome follows how the coefficients round, so a notch\n"
    "may be accepted nearer to 0 Hz (or to Nyquist) than a refused one. At those sample rates every\n"
    "accepted notch keeps the rule when run on steady sines at the frequency given. Below 1e-38 Hz\n"
    "the frequencies are subnormal float32 numbers with few digits, and an accepted notch may miss\n"
    "the frequency given: custom(1e-40, 1, [1e-40 / 730], q=30) is accepted with its notch 0.3 %\n"
    "above the 1.3699e-43 Hz given, and takes only 15.1 dB off a sine at that frequency (one cycle\n"
    "in 730 samples).\n"
    "\n"
    "The float32 arithmetic adds an error of its own, which grows with the sample rate, as the\n"
    "poles of the mains notches crowd z = 1 and their feedback amplifies each rounding, and with\n"
    "any offset, which every step rounds along with the signal. Against the same float32\n"
    "coefficients run in float64, powerline_50hz on 20 s of 1/f noise (power proportional to 1/f\n"
    "from 1/20 Hz up to Nyquist; 32 noises, of 3 seeds and of scales spread over an octave) added\n"
    "an error whose rms was 2.4e-6 to 3.0e-6 of the output's AC rms (its standard deviation) at\n"
    "1 kHz, 2.6e-5 to 3.4e-5 at 5 kHz and 4.2e-4 to 4.8e-4 at 30 kHz. With an offset of 50 times\n"
    "the output's AC rms it was 0.9e-4 to 1.7e-4, 1.0e-3 to 2.0e-3 and 1.5e-2 to 2.7e-2, by where\n"
    "the offset falls between two powers of 2. scipy.signal.sosfilt run in float32 on the same\n"
    "sections is no remedy, adding 0.7 to 0.95 times as much. These figures are for 1/f noise: a\n"
    "smoother signal, with more of its power far below the mains, gets more at high rates; 20 s of\n"
    "a real ECG resampled to 30 kHz (8 scales over an octave) got 2.8e-2 to 6.6e-2 with the same\n"
    "offset. Remove the offset before notching, or notch after decimating to a lower rate.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "notch = vtl.NotchFilter.powerline_50hz(1000.0, 8)\n"
    "block = np.random.randn(250, 8).astype(np.float32)\n"
    "clean = notch.process(block)  # shape (250, 8)\n"
    "```";

constexpr const char* kPowerline60Doc =
    "powerline_60hz(sample_rate, channels)\n--\n\n"
    "Create a notch filter bank targeting 60 Hz powerline noise (US/Japan).\n"
    "\n"
    "Notches 60, 120, 180 and 240 Hz with q = 30 (the class docstring gives the width this means);\n"
    "harmonics at or above the Nyquist frequency become pass-through sections. Every rate up to\n"
    "60 kHz is accepted except one at most 0.2% above 120, 240, 360 or 480 Hz, where a\n"
    "harmonic lies too close below Nyquist for float32 to hold its notch.\n"
    "\n"
    "Args:\n"
    "    sample_rate: Sampling rate in Hz; positive and finite.\n"
    "    channels: Number of channels; one of 1, 4, 8, 16, 32, 64.\n"
    "\n"
    "Returns:\n"
    "    A new NotchFilter with zero filter state.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If sample_rate is not positive and finite, channels is not supported, or a\n"
    "        harmonic's float32 section is unstable, moves the gain at 0 Hz or at Nyquist by more\n"
    "        than 1%, or attenuates its own frequency by less than 20 dB (the message names it).";

constexpr const char* kPowerline50Doc =
    "powerline_50hz(sample_rate, channels)\n--\n\n"
    "Create a notch filter bank targeting 50 Hz powerline noise (EU/Asia).\n"
    "\n"
    "Notches 50, 100, 150 and 200 Hz with q = 30 (the class docstring gives the width this means);\n"
    "harmonics at or above the Nyquist frequency become pass-through sections. Every rate up to\n"
    "50 kHz is accepted except one at most 0.2% above 100, 200, 300 or 400 Hz, where a\n"
    "harmonic lies too close below Nyquist for float32 to hold its notch.\n"
    "\n"
    "Args:\n"
    "    sample_rate: Sampling rate in Hz; positive and finite.\n"
    "    channels: Number of channels; one of 1, 4, 8, 16, 32, 64.\n"
    "\n"
    "Returns:\n"
    "    A new NotchFilter with zero filter state.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If sample_rate is not positive and finite, channels is not supported, or a\n"
    "        harmonic's float32 section is unstable, moves the gain at 0 Hz or at Nyquist by more\n"
    "        than 1%, or attenuates its own frequency by less than 20 dB (the message names it).";

constexpr const char* kCustomDoc =
    "custom(sample_rate, channels, freqs, q=30.0)\n--\n\n"
    "Create a notch filter bank with user-specified center frequencies.\n"
    "\n"
    "One notch section per given frequency, in the given order. One to four frequencies are\n"
    "given; missing entries and frequencies of 0.0 (or negative, NaN, or at or above the Nyquist\n"
    "frequency) are pass-through sections, which leave finite samples unchanged.\n"
    "\n"
    "Args:\n"
    "    sample_rate: Sampling rate in Hz; positive and finite.\n"
    "    channels: Number of channels; one of 1, 4, 8, 16, 32, 64.\n"
    "    freqs: Sequence of 1 to 4 center frequencies in Hz.\n"
    "    q: Quality factor of every notch (higher is narrower); positive and finite.\n"
    "        The width is about (f0 / q) * sin(w0) / w0 Hz, w0 = 2 pi f0 / sample_rate; SciPy's\n"
    "        iirnotch takes Q = w0 / (2 atan(sin(w0) / (2 q))) for the same notch.\n"
    "\n"
    "Returns:\n"
    "    A new NotchFilter with zero filter state.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If sample_rate or q is not positive and finite, freqs does not\n"
    "        hold 1 to 4 values, channels is not supported, or a notch's float32 section is\n"
    "        unstable, moves the gain at 0 Hz or at Nyquist by more than 1%, or attenuates its own\n"
    "        frequency by less than 20 dB (the message names the frequency, and whether q or the\n"
    "        units of the sample rate are the cause; the class docstring says how far from 0 Hz\n"
    "        and from Nyquist a notch is always accepted).";

// "$self" in the signature line marks the bound instance, so Python shows process(input).
constexpr const char* kProcessDoc =
    "process($self, input)\n--\n\n"
    "Process a block of multi-channel data through the notch filter.\n"
    "\n"
    "The filter history carries over between calls, so a stream split into blocks gives the\n"
    "same output as one call.\n"
    "\n"
    "Args:\n"
    "    input: 2D float32 array of shape (samples, channels), any memory layout.\n"
    "\n"
    "Returns:\n"
    "    New float32 array of the same shape with the notches applied.\n"
    "\n"
    "Raises:\n"
    "    TypeError: If input is not a 2D float32 array.\n"
    "    ValueError: If the number of columns differs from the channel count.";

// with_size is called with a no-op callback only for its result, which is false when channels is
// not one of the listed sizes; e.g. channels = 2 raises "channels must be one of {1, 4, 8, 16, 32,
// 64}, got 2".
void check_channels(std::uint64_t channels) {
    if (!vt::with_size<1, 4, 8, 16, 32, 64>(channels, [](auto) {}))
        vt::raise_value_error(vt::cat("channels must be one of {1, 4, 8, 16, 32, 64}, got ", channels));
}

// What a refused notch did wrong with its float32 coefficients, in words.
const char* fault_text(vantelis::NotchFault fault) {
    // unstable and none map to no text: unstable has its own wording in make_filter, and none
    // never reaches a message because make_filter skips sections without a fault.
    switch (fault) {
        case vantelis::NotchFault::gain_at_dc: return " moves the gain at 0 Hz by more than 1%";
        case vantelis::NotchFault::gain_at_nyquist: return " moves the gain at Nyquist by more than 1%";
        case vantelis::NotchFault::shallow: return " attenuates its own frequency by less than 20 dB";
        case vantelis::NotchFault::unstable:
        case vantelis::NotchFault::none: break;
    }
    return "";
}

// What q adds to a refusal near 0 Hz or Nyquist. For q from 0.01 to 16 every notch 1/1000 of the
// sample rate from both is accepted, so a refused one is simply too close; below 0.01 the poles
// near z = +-1 cancel the gains there, and above 16 the distance needed grows as sqrt(q).
const char* q_text(float q) {
    // Appended to refusals only by custom(), where q is the caller's choice; the presets pass ""
    // instead. E.g. q = 0.005 gives " (or q is too low)", q = 100 gives " (or q is too high)", and
    // q = 16 exactly gives nothing.
    if (q < 0.01f) return " (or q is too low)";
    if (q > 16.0f) return " (or q is too high)";
    return "";
}

// Close to 0 Hz or to Nyquist (or with an extreme q) a notch's float32 coefficients can put its
// poles on the unit circle, or leave it stable but no longer a notch (see notch_fault): such a
// bank is refused, naming the first section in running order that fails. Where the sample rate
// lies so near an end of float32's range that 2 pi f leaves it, the message says that instead.
template <class Build>
PyNotchFilter make_filter(float sample_rate, std::uint64_t channels,
                          const std::array<float, vantelis::kNotchSections>& freqs, float q, const char* also,
                          Build&& build) {
    // Starts with an empty Bank that make_sized fills; every caller has already passed
    // check_channels, so channels is one of the listed sizes.
    PyNotchFilter filter{channels, Bank{}, sample_rate};
    // n reaches the lambda as a compile-time size, which is why it can be the template argument of
    // Notch; build(n) returns the bank by value and it is moved into heap storage.
    vt::make_sized<Bank, 1, 4, 8, 16, 32, 64>(channels, filter.bank, [&](auto n) {
        return std::make_unique<vantelis::Notch<n>>(build(n));
    });
    // Judges the four sections in running order against the frequencies they were asked for; the
    // first faulty one raises, so later sections are never examined and the bank is dropped with
    // the exception.
    filter.bank.visit([&](const auto& bank) {
        for (std::size_t k = 0; k < vantelis::kNotchSections; ++k) {
            // freqs[k] is the requested frequency, not one read back from the coefficients; for
            // custom() missing entries are 0.0 here.
            const vantelis::NotchFault fault = vantelis::notch_fault(bank.sections[k], sample_rate, freqs[k]);
            if (fault == vantelis::NotchFault::none) continue;
            const std::string freq = vt::shortest_as_python(freqs[k]);
            // Checked only after a section has failed, so when 2 pi f leaves float32's normal
            // range the unit advice replaces the wording about being near 0 Hz or Nyquist.
            switch (vantelis::notch_range_fault(sample_rate, freqs[k], q)) {
                case vantelis::NotchRangeFault::overflow:
                    vt::raise_value_error(vt::cat("NotchFilter cannot hold the notch at ", freq,
                                                  " Hz in float32: 2 pi times its frequency overflows; give the "
                                                  "sample rate and the frequencies in a larger unit"));
                case vantelis::NotchRangeFault::underflow:
                    vt::raise_value_error(vt::cat("NotchFilter cannot hold the notch at ", freq,
                                                  " Hz in float32: 2 pi times its frequency is a subnormal number, "
                                                  "whose few digits move the notch; give the sample rate and the "
                                                  "frequencies in a smaller unit"));
                // No range problem: control falls through to the messages that blame closeness to
                // 0 Hz or Nyquist.
                case vantelis::NotchRangeFault::none: break;
            }
            // Shared by both closing messages below, after the q note held in also.
            const char* advice = " for single-precision sections at this sample rate; resample the signal first";
            // Instability is worded on its own; every other fault goes through fault_text in the
            // message after it.
            if (fault == vantelis::NotchFault::unstable)
                vt::raise_value_error(vt::cat("NotchFilter is unstable with float32 coefficients: the notch at ", freq,
                                              " Hz is too close to 0 or to Nyquist", also, advice));
            vt::raise_value_error(vt::cat("NotchFilter response is off its design with float32 coefficients: the "
                                          "notch at ", freq, " Hz", fault_text(fault),
                                          ", so it is too close to 0 or to Nyquist", also, advice));
        }
    });
    // Returned by value, so the heap bank's ownership moves to the caller along with the struct.
    return filter;
}

// Checks the rate and channel count before any section is built; powerline_frequencies(mains)
// supplies the frequency each section is judged against.
PyNotchFilter powerline(float sample_rate, std::uint64_t channels, float mains) {
    vt::check_sample_rate(sample_rate);
    check_channels(channels);
    return make_filter(sample_rate, channels, vantelis::powerline_frequencies(mains), kPresetQ, "", [&](auto n) {
        return vantelis::Notch<n>::powerline(sample_rate, mains, kPresetQ);
    });
}

// 60 Hz mains; everything else is shared with powerline_50hz through powerline.
PyNotchFilter powerline_60hz(float sample_rate, std::uint64_t channels) {
    return powerline(sample_rate, channels, 60.0f);
}

// 50 Hz mains; everything else is shared with powerline_60hz through powerline.
PyNotchFilter powerline_50hz(float sample_rate, std::uint64_t channels) {
    return powerline(sample_rate, channels, 50.0f);
}

// Checks run in a fixed order: sample rate, then the number of freqs, then q, then channels, so
// with several bad arguments the first one in that order is reported.
PyNotchFilter custom(float sample_rate, std::uint64_t channels, std::vector<float> freqs,
                   std::optional<float> q_arg) {
    // q=None or an omitted q gives the preset's 30.
    const float q = q_arg.value_or(30.0f);
    vt::check_sample_rate(sample_rate);
    // An empty sequence and one longer than kNotchSections are both refused before any section is
    // built.
    if (freqs.empty() || freqs.size() > vantelis::kNotchSections)
        vt::raise_value_error("freqs must have between 1 and 4 elements");
    // q = 0 or NaN would make every output NaN, and a negative q an unstable filter.
    if (!(q > 0.0f) || !std::isfinite(q)) vt::raise_value_error("q must be positive");
    check_channels(channels);
    // Zero-initialised, so unused slots stay 0.0 and become pass-through sections; e.g. freqs [50,
    // 100] becomes [50, 100, 0, 0].
    std::array<float, vantelis::kNotchSections> padded{};
    for (std::size_t k = 0; k < freqs.size(); ++k) padded[k] = freqs[k];
    // q_text(q) is passed as also, so refusals from custom() can point at q when it lies outside
    // 0.01 to 16.
    return make_filter(sample_rate, channels, padded, q, q_text(q), [&](auto n) {
        return vantelis::Notch<n>::custom(padded, sample_rate, q);
    });
}

// The input is only read; each call returns a fresh array, and the filter history carries into the
// next call.
vt::NewArray<float> process(PyNotchFilter& self, vt::F32Block input) {
    if (input.cols() != self.channels)
        vt::raise_value_error(vt::cat("Channel count mismatch: NotchFilter configured for ", self.channels,
                                      " channels, got ", input.cols()));
    // A block of zero rows passes the check and gives an empty (0, channels) result.
    const std::size_t samples = input.rows();
    // Row-major with channels columns, so row r begins at offset r * channels; the paths below
    // rely on that layout.
    vt::NewArray<float> output({samples, input.cols()});
    self.bank.visit([&](auto& bank) {
        // The lambda's bank type is generic, so the channel count is read back from the width of
        // one history entry; the 8-channel bank gives N = 8.
        constexpr std::size_t N = sizeof(bank.history[0].x1) / sizeof(float);
        // Single channel: the whole column goes through process_block in one call instead of one
        // sample at a time.
        if constexpr (N == 1) {
            // One column: the whole block through the cascade at once, in place when the
            // input has to be gathered first.
            float* out = output.data();
            // in starts at the output buffer: a non-contiguous column is first gathered into
            // output and then filtered in place there.
            const float* in = out;
            if (input.contiguous()) in = input.data();
            else input.copy_to(out);
            bank.process_block(in, out, samples);
            return;
        }
        // for_each_gathered_row hands over each row as N floats whatever the input's strides, and
        // process_sample writes them to row r of the output.
        const auto rows = [&] {
            vt::for_each_gathered_row<N>(
                input, [&](const float* x, std::size_t r) { bank.process_sample(x, output.data() + r * N); });
        };
        // The AVX2 build wins from 16 channels on (1.7x at 32 and 64) but loses at 8 (0.6x).
        if constexpr (N >= 16) vantelis::dispatch::run_hot(rows);
        else rows();
    });
    return output;
}

// Clears the filter history of every channel, so the next block starts as from a fresh filter.
void reset(PyNotchFilter& self) {
    self.bank.visit([](auto& bank) { bank.reset(); });
}

// The float stored at construction, widened to double for Python.
double sample_rate(const PyNotchFilter& self) { return self.sample_rate; }
std::uint64_t channels(const PyNotchFilter& self) { return self.channels; }

// Reports the configured sample rate and channel count, the two values the getters expose.
std::string repr(const PyNotchFilter& self) {
    return vt::cat("NotchFilter(sample_rate=", self.sample_rate, " Hz, channels=", self.channels, ")");
}

}  // namespace

// The function-local static builds the class description once, on the first call; later calls
// return the same object.
const vt::ClassDef& notch_filter_class() {
    static const vt::ClassDef& def = vt::keep_class<PyNotchFilter>(
        vt::ClassBuilder<PyNotchFilter>("NotchFilter", kNotchFilterDoc, nullptr)
            .static_method<&powerline_60hz>("powerline_60hz", kPowerline60Doc)
            .static_method<&powerline_50hz>("powerline_50hz", kPowerline50Doc)
            .static_method<&custom>("custom", kCustomDoc)
            .method<&process>("process", kProcessDoc)
            .method<&reset>("reset", "reset($self)\n--\n\nReset all filter state to zero.")
            .getter<&sample_rate>("sample_rate", "Get the sampling rate this filter was configured for.")
            .getter<&channels>("channels", "Get the number of channels this filter was configured for.")
            .repr<&repr>());
    // The same reference on every call, handed to the module's registration.
    return def;
}
