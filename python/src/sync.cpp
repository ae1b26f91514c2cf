// Clock synchronisation: ClockOffset, SampleClock, LinearDrift and OffsetBuffer as Python classes.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bind/kernel.hpp"
#include "sync.hpp"

// =================================================================================================
// ClockOffset
// =================================================================================================
namespace {

// Python-side ClockOffset: one vantelis::ClockOffset held by value. OffsetBuffer and LinearDrift
// read it through the value member.
struct PyClockOffset {
    vantelis::ClockOffset value;
};

constexpr const char* kClockOffsetDoc =
    "Clock offset measurement from a synchronization exchange.\n"
    "\n"
    "Represents the estimated offset between local and remote clocks,\n"
    "along with round-trip time for quality assessment.\n"
    "\n"
    "quality is 1 / rtt for a positive rtt, and inf for an rtt of 0, a negative one or NaN (the\n"
    "four time stamps out of order, or one missing). Nothing is refused: OffsetBuffer.best_offset()\n"
    "takes the lowest rtt, so an exchange with an rtt of 0 or below wins over every real one, and\n"
    "a NaN one wins where it stands in the buffer's first slot. Leave such exchanges out before\n"
    "adding them.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "\n"
    "# From NTP-style timestamps\n"
    "offset = vtl.ClockOffset.from_ntp(t1=1.0, t2=1.001, t3=1.002, t4=1.003)\n"
    "print(offset.offset, offset.rtt, offset.quality)\n"
    "```";

constexpr const char* kFromNtpDoc =
    "from_ntp(t1, t2, t3, t4)\n--\n\n"
    "Create a clock offset from NTP-style timestamps.\n"
    "\n"
    "Args:\n"
    "    t1 (float): Client send time.\n"
    "    t2 (float): Server receive time.\n"
    "    t3 (float): Server send time.\n"
    "    t4 (float): Client receive time.";

// Brace-initialises the core in the order offset, local_time, rtt, matching the text signature. No
// field is checked, so a zero, negative or NaN rtt is stored as given.
PyClockOffset make_clock_offset(double offset, double local_time, double rtt) {
    return PyClockOffset{vantelis::ClockOffset{offset, local_time, rtt}};
}

// Static factory: the four time stamps go unchanged to vantelis::ClockOffset::from_ntp. Its result
// is wrapped without further checks.
PyClockOffset from_ntp(double t1, double t2, double t3, double t4) {
    return PyClockOffset{vantelis::ClockOffset::from_ntp(t1, t2, t3, t4)};
}

double offset_of(const PyClockOffset& self) { return self.value.offset; }
double local_time_of(const PyClockOffset& self) { return self.value.local_time; }
double rtt_of(const PyClockOffset& self) { return self.value.rtt; }
// quality is not stored. Each read calls quality() on the held value, so it follows the rtt the
// object holds.
double quality_of(const PyClockOffset& self) { return self.value.quality(); }

std::string clock_offset_repr(const PyClockOffset& self) {
    return vt::cat("ClockOffset(offset=", vt::fixed(self.value.offset, 6), ", rtt=", vt::fixed(self.value.rtt, 6),
                   ", quality=", vt::fixed(self.value.quality(), 2), ")");
}

}  // namespace

// Built once through the function-local static. from_ntp is registered as a static method, so it
// is called on the class rather than on an instance.
const vt::ClassDef& clock_offset_class() {
    static const vt::ClassDef& def = vt::keep_class<PyClockOffset>(
        vt::ClassBuilder<PyClockOffset>("ClockOffset", kClockOffsetDoc, "(offset, local_time, rtt)")
            .constructor<&make_clock_offset>()
            .static_method<&from_ntp>("from_ntp", kFromNtpDoc)
            .getter<&offset_of>("offset", "Estimated clock offset in seconds.")
            .getter<&local_time_of>("local_time", "Local time of measurement in seconds.")
            .getter<&rtt_of>("rtt", "Round-trip time in seconds.")
            .getter<&quality_of>("quality",
                                 "Quality metric (inverse of RTT). Higher is better.\n\n"
                                 "inf for an rtt of 0, a negative rtt or NaN.")
            .repr<&clock_offset_repr>());
    return def;
}

// =================================================================================================
// SampleClock
// =================================================================================================
namespace {

// Python-side SampleClock wrapping one vantelis::SampleClock. The getters and repr read start_time
// and sample_rate straight from its public fields.
struct PySampleClock {
    vantelis::SampleClock core;
};

constexpr const char* kSampleClockDoc =
    "Sample clock for converting between sample indices and timestamps.\n"
    "\n"
    "Sample i is at start_time + i / sample_rate; sample_rate is positive and finite.\n"
    "start_time is not checked: a NaN one is kept, and then sample_to_time() and\n"
    "time_to_sample_frac() give NaN and time_to_sample() 0, whatever the argument. Test that it\n"
    "is finite first (math.isfinite) where it comes from a computation.\n"
    "\n"
    "time_to_sample() rounds to the nearest index, a half up (half a sample after sample i gives\n"
    "i + 1), and never raises: a time before start_time, or NaN, gives 0, and a time 2**64\n"
    "samples or more after start_time gives 18446744073709551615. Test the time first where such\n"
    "times can come; time_to_sample_frac() gives the unrounded index, negative before start_time.\n"
    "sample_to_time() takes an index from 0 to 2**64 - 1: a negative one, such as\n"
    "sample_to_time(-5), raises OverflowError.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "clock = vtl.SampleClock(start_time=0.0, sample_rate=250.0)\n"
    "t = clock.sample_to_time(1000)  # 4.0 seconds\n"
    "idx = clock.time_to_sample(4.0)  # 1000\n"
    "```";

// Only sample_rate is validated, against the float64 range, before the core is built. start_time
// passes unchecked, so a NaN or infinite start is kept.
PySampleClock make_sample_clock(double start_time, double sample_rate) {
    // The core's own preconditions, in its words.
    vt::check_sample_rate(sample_rate, vt::RateRange::float64);
    return PySampleClock{vantelis::SampleClock(start_time, sample_rate)};
}

// sample_index is unsigned 64-bit, so the accepted indices run from 0 to 2**64 - 1. The conversion
// itself is done by the core.
double sample_to_time(const PySampleClock& self, std::uint64_t sample_index) {
    return self.core.sample_to_time(sample_index);
}
// A pure forward: rounding and any limits on the result belong to the core. The std::uint64_t
// return type means it cannot yield a negative index; time_to_sample_frac below returns a double
// instead.
std::uint64_t time_to_sample(const PySampleClock& self, double time) { return self.core.time_to_sample(time); }
double time_to_sample_frac(const PySampleClock& self, double time) { return self.core.time_to_sample_frac(time); }
double start_time_of(const PySampleClock& self) { return self.core.start_time; }
double sample_rate_of(const PySampleClock& self) { return self.core.sample_rate; }

std::string sample_clock_repr(const PySampleClock& self) {
    // Unlike ClockOffset's repr, no digit count is requested. Both values are formatted by vt::cat
    // as they stand, and the rate carries a Hz suffix.
    return vt::cat("SampleClock(start_time=", self.core.start_time, ", sample_rate=", self.core.sample_rate, " Hz)");
}

}  // namespace

const vt::ClassDef& sample_clock_class() {
    static const vt::ClassDef& def = vt::keep_class<PySampleClock>(
        vt::ClassBuilder<PySampleClock>("SampleClock", kSampleClockDoc, "(start_time, sample_rate)")
            .constructor<&make_sample_clock>()
            .method<&sample_to_time>("sample_to_time",
                                     "sample_to_time($self, sample_index)\n--\n\nConvert a sample index to a timestamp.")
            .method<&time_to_sample>("time_to_sample",
                                     "time_to_sample($self, time)\n--\n\nConvert a timestamp to the nearest sample index.")
            .method<&time_to_sample_frac>(
                "time_to_sample_frac",
                "time_to_sample_frac($self, time)\n--\n\nConvert a timestamp to a fractional sample index.")
            .getter<&start_time_of>("start_time", "Start time in seconds.")
            .getter<&sample_rate_of>("sample_rate", "Sample rate in Hz.")
            .repr<&sample_clock_repr>());
    return def;
}

// =================================================================================================
// LinearDrift
// =================================================================================================
namespace {

// Python-side LinearDrift wrapping one regression state. add_measurement and add_offset feed it;
// correct, slope, intercept and count read it.
struct PyLinearDrift {
    vantelis::LinearDrift core;
};

constexpr const char* kLinearDriftDoc =
    "Linear drift estimator for clock correction.\n"
    "\n"
    "Uses linear regression on clock offset measurements to estimate\n"
    "and correct for linear clock drift.\n"
    "\n"
    "The line is offset = intercept + slope * local_time, and correct(t) = t + intercept +\n"
    "slope * t. intercept is the offset at local time 0, not the first offset: with Unix time\n"
    "stamps it is the offset the drift extrapolates back to 1970, far from every measured one.\n"
    "Subtract a reference time from the time stamps first to read it as the offset at that time.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "drift = vtl.LinearDrift()\n"
    "drift.add_measurement(0.0, 0.001)\n"
    "drift.add_measurement(10.0, 0.002)\n"
    "corrected = drift.correct(5.0)\n"
    "\n"
    "# Unix time stamps, offsets near 0.25 s drifting by 50 ppm: the intercept is about -85000 s.\n"
    "unix = vtl.LinearDrift()\n"
    "for t in (1.7e9, 1.7e9 + 10.0, 1.7e9 + 20.0):\n"
    "    unix.add_measurement(t, 0.25 + 5e-5 * (t - 1.7e9))\n"
    "assert abs(unix.intercept - (0.25 - 5e-5 * 1.7e9)) < 1e-6\n"
    "```";

// Takes no arguments; the estimator starts from the core's default state.
PyLinearDrift make_linear_drift() { return PyLinearDrift{}; }

// Points go to core.add as (time, offset), in that order: local time first, measured offset
// second.
void add_measurement(PyLinearDrift& self, double time, double offset) { self.core.add(time, offset); }

// Uses only local_time and offset of the measurement. rtt, and with it quality, never reaches
// core.add, so a noisy exchange enters the fit like any other.
void add_offset(PyLinearDrift& self, const PyClockOffset& offset) {
    self.core.add(offset.value.local_time, offset.value.offset);
}

// correct, slope and intercept are all computed by the core from the points added so far; nothing
// is cached in this wrapper.
double correct(const PyLinearDrift& self, double local_time) { return self.core.correct(local_time); }
void reset_drift(PyLinearDrift& self) { self.core.reset(); }
double slope_of(const PyLinearDrift& self) { return self.core.slope(); }
double intercept_of(const PyLinearDrift& self) { return self.core.intercept(); }
// count is read as a public field of the core, not through a method, and widened to uint64 for
// Python.
std::uint64_t drift_count(const PyLinearDrift& self) { return self.core.count; }

// Exponent form with six fractional digits and a bare exponent: 0.000000e0, 1.000000e-4,
// -2.490000e2 (no "+", no leading zeros); NaN and the infinities as NaN, inf and -inf.
std::string bare_exponent(double v) {
    std::string text = vt::exponent(v, 6);  // "1.000000e-04"
    // Locates the exponent marker. Text without an 'e' is returned unchanged.
    const std::size_t e = text.find('e');
    if (e == std::string::npos) return text;
    // std::stoi drops a plus sign and leading zeros. From "1.000000e-04" the tail "-04" gives -4,
    // so the result is "1.000000e-4"; a tail "+02" gives 2, so "-2.490000e+02" becomes
    // "-2.490000e2".
    const int power = std::stoi(text.substr(e + 1));
    return text.substr(0, e + 1) + std::to_string(power);
}

// Shows count, then slope and intercept in bare_exponent form, so a slope of 1e-4 appears as
// slope=1.000000e-4.
std::string linear_drift_repr(const PyLinearDrift& self) {
    return vt::cat("LinearDrift(count=", self.core.count, ", slope=", bare_exponent(self.core.slope()),
                   ", intercept=", bare_exponent(self.core.intercept()), ")");
}

}  // namespace

// Built once through the function-local static. The Python name reset maps to reset_drift.
const vt::ClassDef& linear_drift_class() {
    static const vt::ClassDef& def = vt::keep_class<PyLinearDrift>(
        vt::ClassBuilder<PyLinearDrift>("LinearDrift", kLinearDriftDoc, "()")
            .constructor<&make_linear_drift>()
            .method<&add_measurement>("add_measurement",
                                      "add_measurement($self, time, offset)\n--\n\n"
                                      "Add a time/offset measurement pair.\n\n"
                                      "Args:\n"
                                      "    time (float): Local time of measurement in seconds.\n"
                                      "    offset (float): Measured clock offset in seconds.")
            .method<&add_offset>("add_offset",
                                 "add_offset($self, offset)\n--\n\n"
                                 "Add a ClockOffset measurement.\n\n"
                                 "Args:\n"
                                 "    offset (ClockOffset): A clock offset measurement.")
            .method<&correct>("correct",
                              "correct($self, local_time)\n--\n\n"
                              "Correct a local timestamp for estimated drift.\n\n"
                              "Args:\n"
                              "    local_time (float): Local time to correct.\n\n"
                              "Returns:\n"
                              "    float: Corrected time estimate.")
            .method<&reset_drift>("reset", "reset($self)\n--\n\nReset the estimator state.")
            .getter<&slope_of>("slope", "Estimated drift slope (seconds of offset per second).")
            .getter<&intercept_of>("intercept", "Estimated intercept: the offset at local time 0, in seconds.")
            .getter<&drift_count>("count", "Number of measurements added.")
            .repr<&linear_drift_repr>());
    return def;
}

// =================================================================================================
// OffsetBuffer
// =================================================================================================
namespace {

// Shorthand for the core ring buffer of capacity N, used for the five capacities below.
template <std::size_t N>
using Ring = vantelis::OffsetBuffer<N>;

// The ring of the chosen capacity, allocated once at construction: an 8-entry buffer does not
// carry the room of a 128-entry one.
struct PyOffsetBuffer {
    // Holds exactly one of the five capacities. Every operation reaches it through visit, so each
    // method is written once for all five.
    vt::Sized<Ring<8>, Ring<16>, Ring<32>, Ring<64>, Ring<128>> ring;
};

constexpr const char* kOffsetBufferDoc =
    "Circular buffer of clock offset measurements for filtering.\n"
    "\n"
    "Stores recent clock offset measurements and provides access to\n"
    "the best (lowest RTT), latest, or median offset.\n"
    "\n"
    "capacity is one of 8, 16, 32, 64, 128; once the buffer is full, each add() replaces the\n"
    "oldest entry.\n"
    "\n"
    "best_offset() takes the lowest rtt as it is, so an exchange whose rtt is 0 or negative (its\n"
    "quality is inf) wins over every real one. A NaN rtt is never picked, except from the first\n"
    "slot (the first entry added, or, once the buffer has wrapped, the one written over it),\n"
    "where no later entry replaces it. Leave such exchanges out before add().\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "\n"
    "buf = vtl.OffsetBuffer(capacity=32)\n"
    "for i in range(10):\n"
    "    offset = vtl.ClockOffset(offset=0.001 * i, local_time=float(i), rtt=0.01)\n"
    "    buf.add(offset)\n"
    "best = buf.best_offset()\n"
    "```";

// capacity defaults to 32 when omitted. Any other value than 8, 16, 32, 64 or 128, such as 0 or
// 100, makes make_sized report no match and raises ValueError.
PyOffsetBuffer make_offset_buffer(std::optional<std::uint64_t> capacity) {
    PyOffsetBuffer self;
    if (!vt::make_sized<decltype(self.ring), 8, 16, 32, 64, 128>(capacity.value_or(32), self.ring, [](auto n) {
            return std::make_unique<vantelis::OffsetBuffer<n()>>();
        }))
        vt::raise_value_error("capacity must be 8, 16, 32, 64, or 128");
    return self;
}

// Passes the wrapped ClockOffset to add on the ring of whichever capacity was chosen at
// construction.
void buffer_add(PyOffsetBuffer& self, const PyClockOffset& offset) {
    self.ring.visit([&](auto& ring) { ring.add(offset.value); });
}

// A selection as a new ClockOffset object holding a copy of the entry, or None.
template <class Select>
std::optional<PyClockOffset> select(const PyOffsetBuffer& self, Select pick) {
    // Each pick lambda must return std::optional<vantelis::ClockOffset> for all five capacities,
    // because visit needs one result type. The ring is visited as const, so a selection cannot
    // change it.
    const std::optional<vantelis::ClockOffset> found =
        self.ring.visit([&](const auto& ring) { return pick(ring); });
    // An empty optional from the pick becomes None on the Python side.
    if (!found) return std::nullopt;
    return PyClockOffset{*found};
}

// The three selectors share select and differ only in the ring method they call. The rules for
// lowest rtt, most recent and median belong to the core.
std::optional<PyClockOffset> best_offset(const PyOffsetBuffer& self) {
    return select(self, [](const auto& ring) { return ring.best_offset(); });
}
std::optional<PyClockOffset> latest_offset(const PyOffsetBuffer& self) {
    return select(self, [](const auto& ring) { return ring.latest_offset(); });
}
std::optional<PyClockOffset> median_offset(const PyOffsetBuffer& self) {
    return select(self, [](const auto& ring) { return ring.median_offset(); });
}

// ring.count is read as a field and widened to uint64, whatever integer type the ring uses.
// offset_buffer_repr reuses this function.
std::uint64_t buffer_count(const PyOffsetBuffer& self) {
    return self.ring.visit([](const auto& ring) { return static_cast<std::uint64_t>(ring.count); });
}

// Only the contents are reset. The capacity chosen at construction stays, because ring itself is
// not replaced.
void buffer_reset(PyOffsetBuffer& self) {
    self.ring.visit([](auto& ring) { ring.reset(); });
}

// Shows only the count, not the capacity, e.g. OffsetBuffer(count=10).
std::string offset_buffer_repr(const PyOffsetBuffer& self) {
    return vt::cat("OffsetBuffer(count=", buffer_count(self), ")");
}

}  // namespace

// Built once through the function-local static. The Python names add and reset map to buffer_add
// and buffer_reset.
const vt::ClassDef& offset_buffer_class() {
    static const vt::ClassDef& def = vt::keep_class<PyOffsetBuffer>(
        vt::ClassBuilder<PyOffsetBuffer>("OffsetBuffer", kOffsetBufferDoc, "(capacity=32)")
            .constructor<&make_offset_buffer>()
            .method<&buffer_add>("add",
                                 "add($self, offset)\n--\n\n"
                                 "Add a clock offset measurement to the buffer.\n\n"
                                 "Args:\n"
                                 "    offset (ClockOffset): The clock offset to add.")
            .method<&best_offset>("best_offset",
                                  "best_offset($self)\n--\n\n"
                                  "Get the best offset (lowest RTT) in the buffer.\n\n"
                                  "Returns:\n"
                                  "    ClockOffset or None: The offset with the lowest round-trip time.")
            .method<&latest_offset>("latest_offset",
                                    "latest_offset($self)\n--\n\n"
                                    "Get the most recently added offset.\n\n"
                                    "Returns:\n"
                                    "    ClockOffset or None: The most recent offset.")
            .method<&median_offset>("median_offset",
                                    "median_offset($self)\n--\n\n"
                                    "Get the median offset by value.\n\n"
                                    "With offsets in slot order (the order added until the buffer is full;\n"
                                    "then each add() writes over the oldest slot), each NaN stays in its slot\n"
                                    "and the other offsets are sorted ascending into the remaining slots; the\n"
                                    "median is the value in slot count // 2:\n\n"
                                    "    s = offsets.copy(); ok = ~np.isnan(s); s[ok] = np.sort(s[ok]); s[count // 2]\n\n"
                                    "Without a NaN that is np.sort(offsets)[count // 2], the upper of the two middle\n"
                                    "offsets of an even count, not their mean. Of the entries holding it, the first\n"
                                    "in slot order is returned, with its own local_time and rtt (once the buffer has\n"
                                    "wrapped, that can be a later one than another of the same offset); None when\n"
                                    "slot count // 2 holds a NaN.\n"
                                    "So [0.1, nan, 0.3] gives None, [nan, 0.1, 0.2] gives 0.1 and\n"
                                    "[0.3, nan, 0.1, 0.2] gives 0.2. Leave NaN offsets out before add() for the\n"
                                    "median of the others.\n\n"
                                    "Returns:\n"
                                    "    ClockOffset or None: The median offset.")
            .getter<&buffer_count>("count", "Number of offsets currently stored.")
            .method<&buffer_reset>("reset", "reset($self)\n--\n\nReset the buffer, removing all stored offsets.")
            .repr<&offset_buffer_repr>());
    return def;
}
