// Recursive filter core: second-order sections ("biquads"), their direct form I step,
// cascades of one to four sections, and the Butterworth designs that fill them (iir_guard.hpp
// judges whether a design's cascade runs as designed, iir_norms.hpp holds the bounds it uses).
//
// Everything here is a plain value with fixed arrays; nothing allocates. The section's scalar is a
// template parameter: the notch bank keeps float32 sections, the Butterworth cascades run in
// float64, since a pole near z = 1 or z = -1 amplifies the rounding of each step by about the
// inverse of its distance squared, which float32 cannot afford near 0 Hz. Samples stay float32
// at the edges: each input is widened exactly and each output rounded to float32 once. The step
// runs in one fixed order of operations (the build forbids contraction into FMA), so a stream
// split into blocks anywhere gives the same bits as one long call.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>

#include "lanes.hpp"
#include "placement.hpp"

namespace vantelis {

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2); a0 is divided out and not stored.
template <class T>
struct BasicBiquadSection {
    T b0 = 0;
    T b1 = 0;
    T b2 = 0;
    T a1 = 0;
    T a2 = 0;
};

// Direct form I history of one section: its own two past inputs and two past outputs.
template <class T>
struct BasicBiquadState {
    T x1 = 0;
    T x2 = 0;
    T y1 = 0;
    T y2 = 0;

    // After the section took v and gave y: they become the newest input and output, the
    // previous newest the older ones.
    void push(T v, T y) {
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = y;
    }
};

// The notch bank's float32 sections, and the Butterworth designs' float64 ones.
using BiquadSection = BasicBiquadSection<float>;
using BiquadState = BasicBiquadState<float>;
using ButterworthSection = BasicBiquadSection<double>;

namespace iir_detail {

// The section's difference equation on plain values (or on lanes of them), in one fixed order of
// operations, each product rounded on its own; this exact order is what makes outputs reproducible
// to the bit. The float32 notch sections evaluate ((((b0 v + b1 x1) + b2 x2) - a1 y1) - a2 y2),
// the order their outputs have always had. The float64 Butterworth sections take the two newest
// values last, ((((b1 x1 + b2 x2) - a2 y2) + b0 v) - a1 y1): the path from the previous output is
// then one product and one subtraction, and from the input one product and two operations, which
// is what bounds a cascade's speed.
template <class T, class V, class K>
inline V section_output(K b0, K b1, K b2, K a1, K a2, V v, V x1, V x2, V y1, V y2) {
    if constexpr (std::is_same_v<T, float>)
        return b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    else
        return (((b1 * x1 + b2 * x2) - a2 * y2) + b0 * v) - a1 * y1;
}

template <class T>
inline T section_output(const BasicBiquadSection<T>& s, T v, T x1, T x2, T y1, T y2) {
    return section_output<T>(s.b0, s.b1, s.b2, s.a1, s.a2, v, x1, x2, y1, y2);
}

}  // namespace iir_detail

// One sample through one section.
template <class T>
inline T process_section(const BasicBiquadSection<T>& s, BasicBiquadState<T>& h, T v) {
    const T y = iir_detail::section_output(s, v, h.x1, h.x2, h.y1, h.y2);
    h.push(v, y);
    return y;
}

// One float32 sample through S sections in index order; the output of section i feeds section i+1.
// The input is widened to the sections' scalar, and the output rounded back once, after the last.
template <std::size_t S, class T>
inline float process_sample(const BasicBiquadSection<T> (&sections)[S], BasicBiquadState<T> (&states)[S],
                            float x) {
    T v = x;
    // Fully unrolled, so that a caller's local histories stay in registers across samples.
#pragma GCC unroll 4
    for (std::size_t i = 0; i < S; ++i) v = process_section(sections[i], states[i], v);
    return static_cast<float>(v);
}

// S sections and their histories. Fed only through process_sample and process_block, the input
// history of section i+1 always equals the output history of section i; process_block relies
// on that, so the states are not to be set by hand.
template <std::size_t S, class T = float>
struct BiquadCascade {
    static_assert(S >= 1 && S <= 4, "a cascade holds one to four sections");
    BasicBiquadState<T> states[S] = {};
    BasicBiquadSection<T> sections[S] = {};

    BiquadCascade() = default;
    explicit BiquadCascade(const std::array<BasicBiquadSection<T>, S>& designed) {
        for (std::size_t i = 0; i < S; ++i) sections[i] = designed[i];
    }
};

template <std::size_t S, class T>
inline float process_sample(BiquadCascade<S, T>& cascade, float x) {
    return process_sample(cascade.sections, cascade.states, x);
}

template <std::size_t S, class T>
inline void reset_state(BiquadCascade<S, T>& cascade) {
    for (std::size_t i = 0; i < S; ++i) cascade.states[i] = BasicBiquadState<T>{};
}

// A block through the cascade, sample by sample, with exactly the arithmetic of process_sample.
//
// Inside a cascade the input history of section i+1 is the output history of section i
// (x1, x2 of section i+1 always equal y1, y2 of section i), so the block loops carry one window
// per signal: the input, then each section's output.
namespace iir_detail {

// One section: two samples per iteration let the values trade roles instead of being copied, and
// keep all of them in registers; the loop is bound by the section's own recurrence.
template <class T>
inline void run_one_section(BiquadCascade<1, T>& cascade, const float* input, float* output, std::size_t n) {
    const BasicBiquadSection<T>& c = cascade.sections[0];
    BasicBiquadState<T> h = cascade.states[0];  // a local copy, kept in registers
    std::size_t t = 0;
    for (; t + 2 <= n; t += 2) {
        const T a_in = input[t];
        const T a = section_output(c, a_in, h.x1, h.x2, h.y1, h.y2);
        const T b_in = input[t + 1];
        const T b = section_output(c, b_in, a_in, h.x1, a, h.y1);
        output[t] = static_cast<float>(a);
        output[t + 1] = static_cast<float>(b);
        h.push(a_in, a);
        h.push(b_in, b);
    }
    if (t < n) {
        const T a_in = input[t];
        const T a = section_output(c, a_in, h.x1, h.x2, h.y1, h.y2);
        output[t] = static_cast<float>(a);
        h.push(a_in, a);
    }
    cascade.states[0] = h;
}

// Two to four sections as a skewed pipeline: in step t section i works on sample t - i, so the
// section steps of one iteration do not wait on each other and overlap, while each sample still
// goes through every section with exactly the arithmetic of process_sample.
//
// w[j] is the window of signal j (signal 0 the input, signal j the output of section j - 1):
// w[j][0] is the value section j takes as input in this step, w[j][1] and w[j][2] the two
// before it. Section i reads its input history from w[i] and its output history from
// w[i + 1][0..1]; a signal's window moves on only when the section producing it has run.
template <std::size_t S, class T>
class SkewedCascade {
public:
    explicit SkewedCascade(const BiquadCascade<S, T>& cascade) : c_(cascade.sections) {
        w_[0][1] = cascade.states[0].x1;
        w_[0][2] = cascade.states[0].x2;
        for (std::size_t i = 0; i < S; ++i) {
            w_[i + 1][0] = cascade.states[i].y1;
            w_[i + 1][1] = cascade.states[i].y2;
        }
    }

    void run(const float* input, float* output, std::size_t n) {
        if (n == 0) return;
        // Filling the pipeline, the steady state where every section runs, then draining it.
        for (std::size_t t = 0; t < S - 1; ++t) partial_step(input, output, n, t);
        for (std::size_t t = S - 1; t < n; ++t) {
            w_[0][0] = input[t];
            T y[S];
#pragma GCC unroll 4
            for (std::size_t i = 0; i < S; ++i) y[i] = output_of(i);
            shift(0, w_[0][0]);
#pragma GCC unroll 4
            for (std::size_t i = 0; i < S; ++i) shift(i + 1, y[i]);
            output[t - (S - 1)] = static_cast<float>(y[S - 1]);
        }
        for (std::size_t t = n > S - 1 ? n : S - 1; t < n + S - 1; ++t) partial_step(input, output, n, t);
    }

    void store(BiquadCascade<S, T>& cascade) const {
        // Signal 0 has moved past its last value; every other window holds its newest value first.
        cascade.states[0].x1 = w_[0][1];
        cascade.states[0].x2 = w_[0][2];
        for (std::size_t i = 0; i < S; ++i) {
            if (i > 0) {
                cascade.states[i].x1 = w_[i][0];
                cascade.states[i].x2 = w_[i][1];
            }
            cascade.states[i].y1 = w_[i + 1][0];
            cascade.states[i].y2 = w_[i + 1][1];
        }
    }

private:
    T output_of(std::size_t i) const {
        return section_output(c_[i], w_[i][0], w_[i][1], w_[i][2], w_[i + 1][0], w_[i + 1][1]);
    }

    void shift(std::size_t j, T newest) {
        w_[j][2] = w_[j][1];
        w_[j][1] = w_[j][0];
        w_[j][0] = newest;
    }

    // Step t with only the sections that have a sample in 0..n-1 (t - i in range).
    void partial_step(const float* input, float* output, std::size_t n, std::size_t t) {
        const auto active = [&](std::size_t i) { return t >= i && t - i < n; };
        if (active(0)) w_[0][0] = input[t];
        T y[S] = {};
#pragma GCC unroll 4
        for (std::size_t i = 0; i < S; ++i)
            if (active(i)) y[i] = output_of(i);
        if (active(0)) shift(0, w_[0][0]);
#pragma GCC unroll 4
        for (std::size_t i = 0; i < S; ++i)
            if (active(i)) shift(i + 1, y[i]);
        if (active(S - 1)) output[t - (S - 1)] = static_cast<float>(y[S - 1]);
    }

    const BasicBiquadSection<T>* c_;
    T w_[S + 1][3] = {};
};

// Two to four float64 sections in pairs: sections 2p and 2p + 1 are the two lanes of a vector, each
// lane with the arithmetic of its own section, so one instruction steps two sections (a third
// section runs on its own). Section i works on sample t - 2i in step t: what a lane takes in was
// made two steps before, so the chain from one section's output to the next one's input spans two
// steps and the loop runs at the pace of a section's own recurrence. Before and after that stretch
// (2 (S - 1) samples), the sections run one after the other on the few samples that are theirs
// alone; every sample goes through every section with exactly the arithmetic of process_sample.
template <std::size_t S>
VANTELIS_HOT_PATH inline void run_in_pairs(BiquadCascade<S, double>& cascade, const float* input, float* output, std::size_t n) {
    static_assert(S >= 2 && S <= 4);
    using lanes::Double2;
    constexpr std::size_t lead = 2 * (S - 1);  // samples section 0 is ahead of the last one
    const BasicBiquadSection<double>* c = cascade.sections;
    BasicBiquadState<double>* h = cascade.states;
    // Filling (the caller runs blocks of at most `lead` samples itself): section i takes samples
    // 0 .. lead - 2i - 1. Its last two outputs, not yet taken by section i + 1, are its output
    // history y2, y1.
    double run[lead];
    for (std::size_t t = 0; t < lead; ++t) run[t] = input[t];
    for (std::size_t i = 0; i + 1 < S; ++i)
        for (std::size_t t = 0; t < lead - 2 * i; ++t) run[t] = process_section(c[i], h[i], run[t]);
    struct Pair {
        Double2 b0, b1, b2, a1, a2;
        BasicBiquadState<Double2> h;
    };
    const auto load_pair = [&](std::size_t p) {
        const auto lanes_of = [&](double BasicBiquadSection<double>::*k) {
            return lanes::double2(c[2 * p].*k, c[2 * p + 1].*k);
        };
        const auto history = [&](double BasicBiquadState<double>::*k) {
            return lanes::double2(h[2 * p].*k, h[2 * p + 1].*k);
        };
        return Pair{lanes_of(&BasicBiquadSection<double>::b0), lanes_of(&BasicBiquadSection<double>::b1),
                    lanes_of(&BasicBiquadSection<double>::b2), lanes_of(&BasicBiquadSection<double>::a1),
                    lanes_of(&BasicBiquadSection<double>::a2),
                    {history(&BasicBiquadState<double>::x1), history(&BasicBiquadState<double>::x2),
                     history(&BasicBiquadState<double>::y1), history(&BasicBiquadState<double>::y2)}};
    };
    const auto step = [](Pair& p, Double2 v) {
        const Double2 y = section_output<double>(p.b0, p.b1, p.b2, p.a1, p.a2, v, p.h.x1, p.h.x2, p.h.y1, p.h.y2);
        p.h.push(v, y);
        return y;
    };
    const auto store_pair = [&](std::size_t p, const Pair& q) {
        h[2 * p] = {lanes::low(q.h.x1), lanes::low(q.h.x2), lanes::low(q.h.y1), lanes::low(q.h.y2)};
        h[2 * p + 1] = {lanes::high(q.h.x1), lanes::high(q.h.x2), lanes::high(q.h.y1), lanes::high(q.h.y2)};
    };
    // Each lane takes the output its predecessor made two steps before: the y2 of that lane.
    Pair first = load_pair(0);
    if constexpr (S == 2) {
        for (std::size_t t = lead; t < n; ++t) {
            const Double2 y = step(first, lanes::double2(input[t], lanes::low(first.h.y2)));
            output[t - lead] = static_cast<float>(lanes::high(y));
        }
    } else if constexpr (S == 3) {
        // The third section runs alone, on its own lane of scalars.
        BasicBiquadState<double> third = h[2];
        for (std::size_t t = lead; t < n; ++t) {
            const double in_third = lanes::high(first.h.y2);
            step(first, lanes::double2(input[t], lanes::low(first.h.y2)));
            output[t - lead] = static_cast<float>(process_section(c[2], third, in_third));
        }
        h[2] = third;
    } else {
        Pair second = load_pair(1);
        for (std::size_t t = lead; t < n; ++t) {
            const Double2 in_second = lanes::double2(lanes::high(first.h.y2), lanes::low(second.h.y2));
            step(first, lanes::double2(input[t], lanes::low(first.h.y2)));
            const Double2 y = step(second, in_second);
            output[t - lead] = static_cast<float>(lanes::high(y));
        }
        store_pair(1, second);
    }
    store_pair(0, first);
    // Draining: section i still takes samples n - 2i .. n - 1: the two outputs of section i - 1 not
    // yet taken (its y2, y1), then what section i - 1 makes of its own remaining samples.
    double carry[lead];
    std::size_t count = 2;
    carry[0] = h[0].y2;
    carry[1] = h[0].y1;
    for (std::size_t i = 1; i < S; ++i) {
        const double pending[2] = {h[i].y2, h[i].y1};
        for (std::size_t t = 0; t < count; ++t) carry[t] = process_section(c[i], h[i], carry[t]);
        if (i + 1 == S) break;
        for (std::size_t t = count; t-- > 0;) carry[t + 2] = carry[t];
        carry[0] = pending[0];
        carry[1] = pending[1];
        count += 2;
    }
    for (std::size_t t = 0; t < lead; ++t) output[n - lead + t] = static_cast<float>(carry[t]);
}

}  // namespace iir_detail

// On the path of every block call: the notch bank's one-channel cascade leaves it out of line.
template <std::size_t S, class T>
VANTELIS_HOT_PATH inline void process_block(BiquadCascade<S, T>& cascade, const float* input, float* output,
                                            std::size_t n) {
    if constexpr (S == 1) {
        iir_detail::run_one_section(cascade, input, output, n);
    } else if constexpr (std::is_same_v<T, double>) {
        // A block no longer than the pairs' lead runs sample by sample, each sample through every
        // section before the next.
        if (n <= 2 * (S - 1)) {
            for (std::size_t t = 0; t < n; ++t) output[t] = process_sample(cascade, input[t]);
            return;
        }
        iir_detail::run_in_pairs(cascade, input, output, n);
    } else {
        iir_detail::SkewedCascade<S, T> pipeline(cascade);
        pipeline.run(input, output, n);
        pipeline.store(cascade);
    }
}

// Both poles strictly inside the unit circle: the stability triangle |a2| < 1, |a1| - a2 < 1,
// judged on the stored coefficients. The difference is exact for poles near z = 1 or -1 (its terms
// are then within a factor of two of each other), and rounding elsewhere can only refuse, never
// accept: 1 is a double, so a difference of at least 1 never rounds below it.
template <class T>
inline bool section_is_stable(const BasicBiquadSection<T>& s) {
    const double a1 = s.a1;
    const double a2 = s.a2;
    return std::fabs(a2) < 1.0 && std::fabs(a1) - a2 < 1.0;
}

namespace iir_detail {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// a + b + c with the rounding errors of both additions added back (each found exactly, without
// fused operations): within about 2^-52 of the sum relative to it, however much its terms cancel.
// At z = 1 and z = -1 a section's sums are of this kind, and near a pole there they cancel to
// the pole's distance squared.
inline double compensated_sum(double a, double b, double c) {
    const auto two_sum = [](double x, double y, double& error) {
        const double sum = x + y;
        const double y_part = sum - x;
        error = (x - (sum - y_part)) + (y - y_part);
        return sum;
    };
    double e1, e2;
    const double partial = two_sum(a, b, e1);
    const double total = two_sum(partial, c, e2);
    return total + (e1 + e2);
}

inline constexpr bool valid_order(std::size_t n) { return n == 2 || n == 4 || n == 6 || n == 8; }

// Lowpass and highpass share the pre-warped bilinear section; only the numerator differs.
template <std::size_t N, bool Highpass>
inline std::array<ButterworthSection, N / 2> butterworth_sections(float sample_rate, float cutoff) {
    static_assert(valid_order(N), "Butterworth order must be 2, 4, 6 or 8");
    constexpr std::size_t S = N / 2;
    const double fs = sample_rate;
    const double fc = cutoff;
    const double w0 = (fc * kTwoPi) / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    // The sections' Q from the pole angles of the analog prototype, the same for every design of
    // this order: computed once. Increasing k gives increasing Q.
    static const std::array<double, S> qs = [] {
        std::array<double, S> q{};
        for (std::size_t k = 0; k < S; ++k) {
            const double theta = (static_cast<double>(2 * k + 1) * kPi) / static_cast<double>(2 * N);
            q[k] = 1.0 / (2.0 * std::cos(theta));
        }
        return q;
    }();
    std::array<ButterworthSection, S> out{};
    for (std::size_t k = 0; k < S; ++k) {
        const double q = qs[k];
        const double alpha = sw / (2.0 * q);
        const double a0 = 1.0 + alpha;
        const double a1 = (-2.0 * cw) / a0;
        const double a2 = (1.0 - alpha) / a0;
        // b0 = (1 -+ cw) / (2 a0) is A(+-1) / 4, the numerator being b0 (1 +- z^-1)^2. Near a pole
        // at the passband's end (0 Hz for a lowpass, Nyquist for a highpass) A(+-1) is the poles'
        // distance squared, which the rounded a1 and a2 move by 2^-53 / distance^2 relative: there
        // b0 is taken from them, so that the gain at that end is 1 to the last bit. Both additions
        // of A(+-1) are then exact: below 1/64 the poles lie within 1/8 of the end, so 1 and -+a1
        // are within a factor of two of each other, and so are their sum and a2. Elsewhere the two
        // forms agree to a few units of 2^-53, and the formula stands.
        const double at_end = Highpass ? (1.0 - a1) + a2 : (1.0 + a1) + a2;
        const double b0 = at_end < 0x1p-6 ? at_end * 0.25 : ((Highpass ? 1.0 + cw : 1.0 - cw) * 0.5) / a0;
        out[k] = {b0, Highpass ? -2.0 * b0 : 2.0 * b0, b0, a1, a2};
    }
    return out;
}

}  // namespace iir_detail

template <std::size_t N>
inline std::array<ButterworthSection, N / 2> lowpass_sections(float sample_rate, float cutoff) {
    return iir_detail::butterworth_sections<N, false>(sample_rate, cutoff);
}

template <std::size_t N>
inline std::array<ButterworthSection, N / 2> highpass_sections(float sample_rate, float cutoff) {
    return iir_detail::butterworth_sections<N, true>(sample_rate, cutoff);
}

namespace iir_detail {

// The band of a bandpass design: its edges pre-warped for the bilinear transform, their
// geometric centre w0 and half-width h (analog, rad/s), and the digital centre frequency wc with
// its cosine and sine.
struct PrewarpedBand {
    double fs2, w0, h, wc, cos_wc, sin_wc;
};

inline PrewarpedBand prewarped_band(float sample_rate, float low_cutoff, float high_cutoff) {
    const double fs = sample_rate;
    const double fs2 = fs + fs;
    const double wl = fs2 * std::tan((static_cast<double>(low_cutoff) * kPi) / fs);
    const double wh = fs2 * std::tan((static_cast<double>(high_cutoff) * kPi) / fs);
    const double w0 = std::sqrt(wl * wh);
    const double wc = 2.0 * std::atan2(w0, fs2);
    return {fs2, w0, (wh - wl) * 0.5, wc, std::cos(wc), std::sin(wc)};
}

// A section's feedback A(e^{jw}) = 1 + a1 e^{-jw} + a2 e^{-2jw} multiplied by e^{jw}, without the
// cancellation of its terms near its poles, from s and c, the sine and cosine of w/2:
//     e^{jw} A = (A(1) - 2 (1 + a2) s^2) + j (1 - a2) 2 s c = (2 (1 + a2) c^2 - A(-1)) + j (1 - a2) 2 s c,
// the first form where s <= c (w up to pi/2), the second beyond. A(1) and A(-1) are compensated
// sums; every other term is a product of values known to a few units of 2^-53 of themselves.
// `end` (A(+-1)) and `q` (the square term) are what its rounding scales with.
struct RotatedFeedback {
    double re, im, end, q;
};

inline RotatedFeedback rotated_feedback(double a1, double a2, double s, double c) {
    const bool low = s <= c;
    const double end = low ? compensated_sum(1.0, a1, a2) : compensated_sum(1.0, -a1, a2);
    const double q = (2.0 * (1.0 + a2)) * (low ? s * s : c * c);
    return {low ? end - q : q - end, (1.0 - a2) * (2.0 * (s * c)), end, q};
}

// The zeros a bandpass section takes: both at Nyquist, both at 0 Hz, or one at each.
enum class BandZeros { nyquist, zero, both };

// The value of three for a section's zeros.
template <class T>
inline T for_zeros(BandZeros zeros, T nyquist, T zero, T both) {
    return zeros == BandZeros::nyquist ? nyquist : zeros == BandZeros::zero ? zero : both;
}

// b0 (1 + z^-1)^2, b0 (1 - z^-1)^2 or b0 (1 - z^-2), over the feedback a1, a2.
inline ButterworthSection band_section(double b0, BandZeros zeros, double a1, double a2) {
    return {b0, for_zeros(zeros, 2.0 * b0, -2.0 * b0, 0.0), for_zeros(zeros, b0, b0, -b0), a1, a2};
}

// The magnitudes a band's numerators take at its centre wc: |1 - e^{-2jwc}| from the cosine and
// sine of wc, and |1 + e^{-jwc}|^2 = 4 cos^2(wc / 2) and |1 - e^{-jwc}|^2 = 4 sin^2(wc / 2) from
// wc / 2 = atan2(w0, fs2), as 4 fs2^2 / (w0^2 + fs2^2) and 4 w0^2 / (w0^2 + fs2^2): free of
// cancellation however near 0 Hz or Nyquist the centre lies.
struct CentreNumerators {
    double both, nyquist, zero;

    double of(BandZeros zeros) const { return for_zeros(zeros, nyquist, zero, both); }
};

inline CentreNumerators centre_numerators(const PrewarpedBand& band, double c2, double s2) {
    const double w0_2 = band.w0 * band.w0, fs2_2 = band.fs2 * band.fs2, quarter = (w0_2 + fs2_2) * 0.25;
    return {std::sqrt(s2 * s2 + (c2 - 1.0) * (c2 - 1.0)), fs2_2 / quarter, w0_2 / quarter};
}

// With the poles close to the centre (a narrow band, or one near 0 Hz or Nyquist) the feedback's
// terms at the centre cancel to far below themselves: there |A(e^{jwc})| is taken again, rotated,
// without that cancellation, from the sine and cosine of wc / 2, and so is the numerator's
// magnitude, so that the gain at the centre is 1 to a few units of 2^-53 rather than to the ratio
// of the terms to their sum. Rare: kept out of the design's way.
[[gnu::noinline, gnu::cold]] inline double centre_gain_near_poles(double a1, double a2, const PrewarpedBand& band,
                                                                  BandZeros zeros) {
    const double r = std::hypot(band.w0, band.fs2);
    const double s = band.w0 / r, c = band.fs2 / r;
    const RotatedFeedback f = rotated_feedback(a1, a2, s, c);
    const double feedback = std::sqrt(f.re * f.re + f.im * f.im);
    return feedback / for_zeros(zeros, 4.0 * (c * c), 4.0 * (s * s), 2.0 * (2.0 * (s * c)));
}

// |A(e^{jwc})| / |B(e^{jwc})|, the gain that makes a bandpass section 1 at the centre, with its
// numerator's zeros as given; `feedback` is |A(e^{jwc})| from the cosine and sine of wc.
inline double centre_gain(double a1, double a2, double feedback, const CentreNumerators& numerators,
                          const PrewarpedBand& band, BandZeros zeros) {
    if (!(feedback > 0x1p-20 * ((1.0 + std::fabs(a1)) + std::fabs(a2))))
        return centre_gain_near_poles(a1, a2, band, zeros);
    return feedback / numerators.of(zeros);
}

// The poles of the analog Butterworth lowpass prototype of order n, on the unit circle in the left
// half-plane, the same for every band of that order: computed once. When n is odd the middle one
// is exactly -1, so that its bandpass poles come out as a conjugate or a real pair.
template <std::size_t n>
inline const std::array<std::complex<double>, n>& prototype_poles() {
    static const std::array<std::complex<double>, n> poles = [] {
        std::array<std::complex<double>, n> p{};
        for (std::size_t k = 0; k < n; ++k) {
            const double theta = kPi / 2.0 + (static_cast<double>(2 * k + 1) * kPi) / static_cast<double>(2 * n);
            p[k] = (n % 2 == 1) && k == (n - 1) / 2 ? std::complex<double>(-1.0, 0.0)
                                                    : std::complex<double>(std::cos(theta), std::sin(theta));
        }
        return p;
    }();
    return poles;
}

}  // namespace iir_detail

// Where a bandpass design puts its zeros (half at 0 Hz, half at Nyquist, in every form).
enum class BandForm {
    // Each section takes those its poles face: both at Nyquist for poles above the band's centre,
    // both at 0 Hz below it, one of each for the real pair of an odd order. No section's gain then
    // swings far from 1 anywhere in the band, so that a band reaching from near 0 Hz to near
    // Nyquist meets no difference of two large, nearly equal terms at its edges.
    facing,
    // Every section one zero at 0 Hz and one at Nyquist. Its sections' numerators stay small where
    // the whole band crowds one end, where the facing form's sections facing that end add as much
    // rounding through their feedback as the feedback itself.
    both_ends,
};

// Digital Butterworth bandpass of N poles in all: an analog lowpass prototype of order N/2,
// transformed to a band around the geometric centre of the pre-warped edges, then mapped by the
// bilinear transform, its zeros placed as `form` says. Each section has unit gain at the centre.
template <std::size_t N>
inline std::array<ButterworthSection, N / 2> bandpass_sections(const iir_detail::PrewarpedBand& band,
                                                               BandForm form = BandForm::facing) {
    static_assert(iir_detail::valid_order(N), "Butterworth order must be 2, 4, 6 or 8");
    using C = std::complex<double>;
    using iir_detail::BandZeros;
    constexpr std::size_t n = N / 2;  // prototype order, one section per prototype pole
    // Plain names rather than a structured binding: lambdas below capture them.
    const double fs2 = band.fs2;
    const double w0 = band.w0;
    const double h = band.h;
    const double c = band.cos_wc;
    const double s = band.sin_wc;
    const double c2 = c * c - s * s;
    const double s2 = 2.0 * c * s;
    const iir_detail::CentreNumerators numerators = iir_detail::centre_numerators(band, c2, s2);

    // (fs2 + p) / (fs2 - p), the division written out: its denominator is never near 0 or infinite.
    const auto bilinear = [fs2](C p) {
        const C den(fs2 - p.real(), -p.imag());
        return (C(fs2 + p.real(), p.imag()) * std::conj(den)) / std::norm(den);
    };
    const std::array<C, n>& prototype = iir_detail::prototype_poles<n>();
    std::array<ButterworthSection, n> out{};
    for (std::size_t k = 0; k < n; ++k) {
        const bool middle = (n % 2 == 1) && k == (n - 1) / 2;
        const C q = h * prototype[k];
        const C w = q * q - w0 * w0;
        // Principal square root written out, so the branch taken for Im w = -0 is fixed. The larger
        // of its parts comes from |w| and the part of w of its own sign, the smaller from
        // Im w = 2 Re r Im r: a narrow band's w lies near the negative real axis, where
        // (|w| + Re w) / 2 would cancel and leave its poles' real parts, their distance from the
        // circle, off by up to the band's inverse relative width in units of 2^-53.
        const double m = std::sqrt(std::norm(w));
        C r(0.0, 0.0);
        if (m != 0.0) {
            const double larger = std::sqrt((m + std::fabs(w.real())) * 0.5);
            const double smaller = std::fabs(w.imag()) / (2.0 * larger);
            r = w.real() >= 0.0 ? C(larger, std::copysign(smaller, w.imag()))
                                : C(smaller, std::copysign(larger, w.imag()));
        }
        // The roots q + r and q - r of s^2 - 2 q s + w0^2. Where the band is much wider than its
        // centre one of them cancels to far below q: the larger is taken without cancellation (r
        // pointing along q), the smaller from their product, w0^2. Where r is at right angles to q
        // (the middle pole of a band narrower than its centre: q real, r imaginary) neither cancels,
        // and both are taken as they are, an exact conjugate pair.
        const double along = q.real() * r.real() + q.imag() * r.imag();
        const C large = along >= 0.0 ? q + r : q - r;
        const C s_plus = along == 0.0 ? q + r : large;
        // w0^2 / large, the division written out (never near 0 or infinite).
        const C s_minus = along == 0.0 ? q - r : std::conj(large) * ((w0 * w0) / std::norm(large));
        const C z1 = bilinear(middle || s_plus.imag() > 0.0 ? s_plus : s_minus);
        const C z2 = middle ? bilinear(s_minus) : std::conj(z1);
        const double a1 = -(z1 + z2).real();
        const double a2 = (z1 * z2).real();
        // A prototype pole above the real axis gives the section a pole above the centre (the two
        // candidates' product is w0^2 and their sum points up, so the one above has the larger
        // magnitude), one below the axis a pole below the centre.
        const BandZeros zeros = middle || form == BandForm::both_ends ? BandZeros::both
                                : 2 * k + 1 < n                         ? BandZeros::nyquist
                                                                        : BandZeros::zero;
        const double gr = a2 + c2 + a1 * c;
        const double gi = s2 + a1 * s;
        const double g = iir_detail::centre_gain(a1, a2, std::sqrt(gr * gr + gi * gi), numerators, band, zeros);
        out[k] = iir_detail::band_section(g, zeros, a1, a2);
    }
    return out;
}

template <std::size_t N>
inline std::array<ButterworthSection, N / 2> bandpass_sections(float sample_rate, float low_cutoff,
                                                               float high_cutoff) {
    return bandpass_sections<N>(iir_detail::prewarped_band(sample_rate, low_cutoff, high_cutoff));
}

}  // namespace vantelis
