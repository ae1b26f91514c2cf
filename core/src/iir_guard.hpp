// Which Butterworth designs the float64 cascade runs as designed, and, for a refused one, the
// accepted design nearest to it, so that a refusal can say what to ask for instead.
//
// Close to 0 Hz or to Nyquist, or in a very narrow band, the poles crowd the unit circle. There
// each step's rounding (about 2^-53 of the values it adds) is amplified by the section's feedback
// A(z) = 1 + a1 z^-1 + a2 z^-2 by up to the inverse of the poles' distance from the circle squared,
// and the designed coefficients themselves carry such relative errors. A design is judged on its
// stored coefficients with a proven bound on what the running arithmetic adds, and refused unless
// it keeps its gain, its -3 dB points and a steady output as designed.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "failure.hpp"
#include "iir.hpp"

namespace vantelis {

namespace iir_detail {

using Complex = std::complex<double>;

inline Complex numerator_at(const ButterworthSection& s, Complex z1, Complex z2) {
    return (s.b0 + s.b1 * z1) + s.b2 * z2;
}

inline Complex feedback_at(const ButterworthSection& s, Complex z1, Complex z2) {
    return (1.0 + s.a1 * z1) + s.a2 * z2;
}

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

// Bounds on the l1 norms of a section's impulse responses, the largest factor by which each can
// carry a bounded sequence: `feedback` of 1/A, through which the section's own rounding reaches
// its output, and `whole` of B/A, through which an error in its input does.
struct SectionNorms {
    double feedback;
    double whole;
    Complex poles[2];  // of 1/A, with the inverses of their distances from the unit circle
    double inverse_gaps[2];
    // The step's nine results, ((((b1 x1 + b2 x2) - a2 y2) + b0 v) - a1 y1), per unit of input:
    // b1 x1, b2 x2, their sum, its share of the sum after the a2 term, b0 v, and the share of the
    // sum after it; per unit of output: a2 y2, its share of those two sums, a1 y1, and y.
    double per_input;
    double per_output;
    double feedforward;     // |b0| + |b1| + |b2|, the terms of the numerator's evaluation
    double feedback_terms;  // 1 + |a1| + |a2|, those of the feedback's
};

// A real pole and its distance from the unit circle, 1 - |p|.
struct RealPole {
    double p;
    double gap;
};

// l1 norm of (1 - z x^-1) / (1 - p x^-1), whose response is 1, (p - z), (p - z) p, ...
inline double first_order_norm(RealPole pole, double zero) {
    return 1.0 + std::fabs(pole.p - zero) / pole.gap;
}

[[gnu::always_inline]] inline SectionNorms section_norms(const ButterworthSection& s) {
    const double a1 = s.a1;
    const double a2 = s.a2;
    // A(1) and A(-1): exact when the poles are near z = 1 or z = -1 (each sum then adds numbers
    // within a factor of two of each other), which keeps the small distances below exact.
    const double at_dc = (1.0 + a1) + a2;
    const double at_nyquist = (1.0 - a1) + a2;
    const double b_sum = (std::fabs(s.b0) + std::fabs(s.b1)) + std::fabs(s.b2);
    const double disc = a1 * a1 - 4.0 * a2;
    double feedback;
    double whole;
    Complex poles[2];
    double inverse_gaps[2];
    if (disc < 0.0) {
        // A complex pair p, conj(p) of radius r and angle t: 1/A responds r^n sin((n+1) t) / sin(t),
        // at most (n+1) r^n and at most r^n / sin(t); B/A responds, from n = 1 on,
        // Im(p^(n-1) B~(p)) / Im(p), with B~(p) = b0 p^2 + b1 p + b2.
        const double r = std::sqrt(a2);
        const double inverse_gap = (1.0 + r) / (1.0 - a2);  // of 1 - r, free of the cancellation near r = 1
        const double im = 0.5 * std::sqrt(-disc);
        const double inverse_gap_im = inverse_gap / im;
        feedback = std::min(inverse_gap * inverse_gap, r * inverse_gap_im);
        const Complex p(-0.5 * a1, im);
        whole = std::fabs(s.b0) + std::sqrt(std::norm((s.b0 * p + s.b1) * p + s.b2)) * inverse_gap_im;
        poles[0] = p;
        poles[1] = std::conj(p);
        inverse_gaps[0] = inverse_gaps[1] = inverse_gap;
    } else {
        // Two real poles: 1/A is the convolution of two geometric sequences. Each distance comes
        // from A(1) = (1 - p1)(1 - p2) or A(-1) = (1 + p1)(1 + p2) where a pole is near z = 1 or -1.
        const double root = std::sqrt(disc);
        RealPole first, second;
        if (a2 >= 0.0 && a1 <= 0.0) {  // both in [0, 1)
            first.p = 0.5 * (-a1 + root);
            second.p = 0.5 * (-a1 - root);
            second.gap = 0.5 * ((2.0 + a1) + root);
            first.gap = at_dc / second.gap;
        } else if (a2 >= 0.0) {  // both in (-1, 0]
            first.p = 0.5 * (-a1 - root);
            second.p = 0.5 * (-a1 + root);
            second.gap = 0.5 * ((2.0 - a1) + root);
            first.gap = at_nyquist / second.gap;
        } else {  // one each side of 0
            first.p = 0.5 * (-a1 + root);
            second.p = 0.5 * (-a1 - root);
            first.gap = at_dc / (1.0 - second.p);
            second.gap = at_nyquist / (1.0 + first.p);
        }
        feedback = 1.0 / (first.gap * second.gap);
        poles[0] = first.p;
        poles[1] = second.p;
        inverse_gaps[0] = 1.0 / first.gap;
        inverse_gaps[1] = 1.0 / second.gap;
        // Partial fractions: from n = 1 on, B/A responds (p1^(n-1) B~(p1) - p2^(n-1) B~(p2)) / (p1 - p2).
        const auto at_pole = [&](RealPole pole) { return std::fabs((s.b0 * pole.p + s.b1) * pole.p + s.b2); };
        whole = std::fabs(s.b0) + (at_pole(first) / first.gap + at_pole(second) / second.gap) / root;
        // With real zeros, B/A is also b0 times two first-order sections, a zero paired with each
        // pole; near a double pole this is the bound that stays small.
        const double zero_disc = s.b1 * s.b1 - 4.0 * s.b0 * s.b2;
        if (s.b0 != 0.0 && zero_disc >= 0.0) {
            const double big = -(s.b1 + std::copysign(std::sqrt(zero_disc), s.b1)) / (2.0 * s.b0);
            const double small = big != 0.0 ? s.b2 / (s.b0 * big) : 0.0;
            const double paired = std::min(first_order_norm(first, big) * first_order_norm(second, small),
                                           first_order_norm(first, small) * first_order_norm(second, big));
            whole = std::min(whole, std::fabs(s.b0) * paired);
        }
    }
    // Every response of 1/A sums to 1/A(1) and, alternated, to 1/A(-1): its norm is at least either,
    // which holds the bound up where the pole's angle is not resolved.
    feedback = std::max(feedback, 1.0 / std::min(std::fabs(at_dc), std::fabs(at_nyquist)));
    const double b0 = std::fabs(s.b0), b1 = std::fabs(s.b1), b2 = std::fabs(s.b2);
    const double per_input = ((((b1 + b2) + (b1 + b2)) + (b1 + b2)) + b0) + b_sum;
    const double per_output = (((std::fabs(a2) + std::fabs(a2)) + std::fabs(a2)) + std::fabs(a1)) + 1.0;
    return {feedback, std::min(whole, b_sum * feedback), {poles[0], poles[1]}, {inverse_gaps[0], inverse_gaps[1]},
            per_input, per_output, b_sum, (1.0 + std::fabs(a1)) + std::fabs(a2)};
}

// A bound on the l1 norm of (1/A_i) B_{i+1}/A_{i+1} ... B_{S-1}/A_{S-1}, the way section i's
// rounding reaches the cascade's output. The product of the sections' own bounds multiplies their
// peak gains, which in a wide bandpass lie far apart (each section is normalised at the centre, far
// from its own resonance); partial fractions keep the response's parts where they are. With the
// poles p_k of A_i ... A_{S-1} distinct, the response is sum_k c_k p_k^n, c_k = N(1/p_k) /
// prod_{m != k} (1 - p_m / p_k) with N the product of the numerators B_j as polynomials in z^-1,
// so the norm is at most sum_k |c_k| / (1 - |p_k|). Near coinciding poles that sum grows without
// bound, and `product`, the product of the sections' bounds, holds instead.
template <std::size_t S>
inline double path_norm(const std::array<ButterworthSection, S>& sections, const std::array<SectionNorms, S>& norms,
                        std::size_t i, double product) {
    double sum = 0.0;
    for (std::size_t k = 2 * i; k < 2 * S; ++k) {
        const Complex p = norms[k / 2].poles[k % 2];
        if (p == 0.0) return product;
        // The second pole of a complex pair is the first's conjugate, and so is its coefficient.
        const bool pair = norms[k / 2].poles[1] == std::conj(norms[k / 2].poles[0]) && p.imag() != 0.0;
        if (pair && k % 2 == 1) continue;
        const Complex q = std::conj(p) / std::norm(p);
        Complex numerator = 1.0, denominator = 1.0;
        for (std::size_t j = i + 1; j < S; ++j)
            numerator *= (sections[j].b0 + sections[j].b1 * q) + sections[j].b2 * (q * q);
        for (std::size_t m = 2 * i; m < 2 * S; ++m)
            if (m != k) denominator *= 1.0 - norms[m / 2].poles[m % 2] * q;
        const double term =
            std::sqrt(std::norm(numerator) / std::norm(denominator)) * norms[k / 2].inverse_gaps[k % 2];
        sum += pair ? 2.0 * term : term;
    }
    // Written so that a NaN or infinite sum leaves the product.
    return sum < product ? sum : product;
}

inline constexpr double kUnitRoundoff = 0x1p-53;
inline constexpr double kFloatRoundoff = 0x1p-24;

}  // namespace iir_detail

// The stored cascade's response at w (rad/sample), and how far the running cascade can be from it.
//
// `deviation` bounds the distance of the running float64 cascade's output from the stored design's
// on a steady sine of w, relative to the sine's amplitude, sample by sample after the transient,
// float32 output rounding included (the float32 input is widened exactly). A section's output
// deviation e obeys A e = B e_in + r, e_in the deviation of its input and r the step's own
// rounding, at most 2^-53 times the sum of the magnitudes of its nine operations' results. So
// |e| <= |B/A|_1 |e_in| + |1/A|_1 |r|, with the magnitudes those of the steady sines through the
// stored sections, widened by the deviations themselves. The bound is first order in the unit
// roundoff; a factor of 1.01 covers the rest. `evaluation` bounds the relative error of `response`
// as computed here.
struct RunningGain {
    std::complex<double> response;
    double deviation;
    double evaluation;

    double gain() const { return std::sqrt(std::norm(response)); }
    // What the running gain can differ by from the stored one, evaluation included.
    double room() const { return deviation + gain() * evaluation; }
};

// The section and path bounds of a cascade, which do not depend on the frequency. The paths start
// as the products of the sections' bounds, cheap and enough for most designs; `refine` takes the
// partial fractions into account where they are smaller.
template <std::size_t S>
struct CascadeNorms {
    std::array<iir_detail::SectionNorms, S> sections;
    std::array<double, S> paths;  // bounds on the l1 norm of each section's path to the output

    void refine(const std::array<ButterworthSection, S>& designed) {
        for (std::size_t i = 0; i < S; ++i) paths[i] = iir_detail::path_norm(designed, sections, i, paths[i]);
    }
};

template <std::size_t S>
inline CascadeNorms<S> cascade_norms(const std::array<ButterworthSection, S>& sections) {
    CascadeNorms<S> norms;
    for (std::size_t i = 0; i < S; ++i) norms.sections[i] = iir_detail::section_norms(sections[i]);
    for (std::size_t i = 0; i < S; ++i) {
        norms.paths[i] = norms.sections[i].feedback;
        for (std::size_t j = i + 1; j < S; ++j) norms.paths[i] *= norms.sections[j].whole;
    }
    return norms;
}

namespace iir_detail {

// One section's numerator and feedback at z = e^{jw}. At 0 Hz and Nyquist the sums are real and
// taken with their rounding errors added back: each leaves a relative error of 2^-52 and one of
// 2^-106 of its terms. Elsewhere each of z^-1, z^-2 and the products and sums that use them rounds
// at most a few times.
struct SectionAt {
    Complex num, den;
    double num_size, inverse_den_size;
    double evaluation;  // relative error of num / den as computed
};

struct FrequencyPoint {
    Complex z1, z2;
    bool edge;
    double z;
    double per_term;

    explicit FrequencyPoint(double w)
        : z1(w == 0.0 ? 1.0 : w == kPi ? -1.0 : std::polar(1.0, -w)),
          z2(z1 * z1),
          edge(w == 0.0 || w == kPi),
          z(w == 0.0 ? 1.0 : -1.0),
          per_term(edge ? 4.0 * kUnitRoundoff * kUnitRoundoff : 8.0 * kUnitRoundoff) {}

    [[gnu::always_inline]] SectionAt section(const ButterworthSection& s, const SectionNorms& n) const {
        SectionAt at;
        at.num = edge ? compensated_sum(s.b0, z * s.b1, s.b2) : numerator_at(s, z1, z2);
        at.den = edge ? compensated_sum(1.0, z * s.a1, s.a2) : feedback_at(s, z1, z2);
        at.num_size = std::sqrt(std::norm(at.num));
        at.inverse_den_size = 1.0 / std::sqrt(std::norm(at.den));
        at.evaluation = (edge ? 4.0 * kUnitRoundoff : 0.0) +
                        per_term * (n.feedforward / at.num_size + n.feedback_terms * at.inverse_den_size);
        return at;
    }
};

// The deviation bound carried through the sections in order (see running_gain): section by section
// the deviation of each output, which widens the next section's magnitudes, and each section's own
// rounding taken along its path to the output.
struct DeviationBound {
    double deviation = 0.0;    // of the input of the section added next
    double along_paths = 0.0;  // at the output, from the sections added so far

    // A section whose input and output have the amplitudes given, its path bounded by `path`; false
    // where its own deviation cannot be closed: its rounding, found by its path to the section's
    // output, which 1/(1 - x) <= 1 + 2x (x <= 1/2) closes over the output's own deviation.
    [[gnu::always_inline]] bool add(const SectionNorms& n, double path, double amplitude, double out) {
        const double own = kUnitRoundoff * n.feedback;
        const double feedback_share = own * n.per_output;
        if (!(feedback_share <= 0.5)) return false;
        const double before = deviation;
        deviation = (n.whole * deviation + own * (n.per_input * (amplitude + deviation) + n.per_output * out)) *
                    (1.0 + 2.0 * feedback_share);
        // The same rounding, at most 2^-53 times these magnitudes, reaches the output along its path.
        along_paths += kUnitRoundoff * (n.per_input * (amplitude + before) + n.per_output * (out + deviation)) * path;
        return true;
    }

    // At the output of the last section added, of this amplitude: the smaller of the two bounds,
    // widened by 1 % for what is above first order in the unit roundoff, and float32 rounding.
    double at_output(double amplitude) const {
        const double bound = 1.01 * std::min(deviation, along_paths);
        return bound + kFloatRoundoff * (amplitude + bound);
    }
};

}  // namespace iir_detail

// The stored cascade's gain at w and the relative error of its evaluation, without the rounding
// bound of the running cascade: the cheap check at a cutoff, where the margins are wide.
template <std::size_t S>
[[gnu::always_inline]] inline RunningGain stored_gain(const std::array<ButterworthSection, S>& sections,
                                                      const CascadeNorms<S>& bounds, double w) {
    const iir_detail::FrequencyPoint point(w);
    double gain = 1.0, evaluation = 0.0;
    for (std::size_t i = 0; i < S; ++i) {
        const iir_detail::SectionAt at = point.section(sections[i], bounds.sections[i]);
        gain *= at.num_size * at.inverse_den_size;
        evaluation += at.evaluation;
    }
    return {gain, 0.0, evaluation};
}

template <std::size_t S>
[[gnu::always_inline]] inline RunningGain running_gain(const std::array<ButterworthSection, S>& sections,
                                                       const CascadeNorms<S>& bounds, double w) {
    const iir_detail::FrequencyPoint point(w);
    iir_detail::Complex response = 1.0;
    double amplitude = 1.0;   // of the steady sine into the section
    double evaluation = 0.0;  // relative error of the response computed here
    iir_detail::DeviationBound bound;
    for (std::size_t i = 0; i < S; ++i) {
        const iir_detail::SectionAt at = point.section(sections[i], bounds.sections[i]);
        response *= at.num * std::conj(at.den) * (at.inverse_den_size * at.inverse_den_size);
        const double out = amplitude * (at.num_size * at.inverse_den_size);
        if (!bound.add(bounds.sections[i], bounds.paths[i], amplitude, out)) return {response, HUGE_VAL, HUGE_VAL};
        evaluation += at.evaluation;
        amplitude = out;
    }
    return {response, bound.at_output(amplitude), evaluation};
}

// The same bound for any input of magnitude at most 1, not only a sine: every signal's magnitude
// bounded by the l1 norms of the sections before it. It serves at every frequency at once.
template <std::size_t S>
[[gnu::always_inline]] inline double any_input_deviation(const CascadeNorms<S>& bounds) {
    double amplitude = 1.0;
    iir_detail::DeviationBound bound;
    for (std::size_t i = 0; i < S; ++i) {
        const double out = amplitude * bounds.sections[i].whole;
        if (!bound.add(bounds.sections[i], bounds.paths[i], amplitude, out)) return HUGE_VAL;
        amplitude = out;
    }
    return bound.at_output(amplitude);
}

enum class DesignFault {
    none,
    unstable,  // a section has a pole on or outside the unit circle
    response,  // on a steady input at the reference frequency the running output may be more than
               // 1e-4 of its level off the ideal one, or a -3 dB point more than 3 % from its cutoff
};

// Where a Butterworth design fixes its response, in rad/sample: gain 1 at the reference frequency
// (DC for a lowpass, Nyquist for a highpass, the band centre for a bandpass) and 1/sqrt(2) at each
// cutoff. A gain check at the reference alone misses designs whose poles shift the corner.
struct DesignCutoff {
    double w;
    bool passband_above;  // the passband lies above the cutoff (highpass, lower band edge)
};

struct DesignCheckpoints {
    double reference;
    DesignCutoff cutoffs[2];
    std::size_t n_cutoffs;
};

inline DesignCheckpoints lowpass_checkpoints(float sample_rate, float cutoff) {
    return {0.0, {{(static_cast<double>(cutoff) * iir_detail::kTwoPi) / sample_rate, false}, {0.0, false}}, 1};
}

inline DesignCheckpoints highpass_checkpoints(float sample_rate, float cutoff) {
    return {iir_detail::kPi, {{(static_cast<double>(cutoff) * iir_detail::kTwoPi) / sample_rate, true}, {0.0, false}}, 1};
}

// `centre` is the band's digital centre frequency, the wc of its pre-warped band.
inline DesignCheckpoints bandpass_checkpoints(float sample_rate, float low_cutoff, float high_cutoff, double centre) {
    return {centre,
            {{(static_cast<double>(low_cutoff) * iir_detail::kTwoPi) / sample_rate, true},
             {(static_cast<double>(high_cutoff) * iir_detail::kTwoPi) / sample_rate, false}},
            2};
}

inline DesignCheckpoints bandpass_checkpoints(float sample_rate, float low_cutoff, float high_cutoff) {
    return bandpass_checkpoints(sample_rate, low_cutoff, high_cutoff,
                                iir_detail::prewarped_band(sample_rate, low_cutoff, high_cutoff).wc);
}

// What every accepted design keeps, running. On a steady input at the reference frequency (a
// constant, an input alternating in sign at Nyquist, a sine at the band centre), where the ideal
// response is exactly 1, every output sample after the transient lies within 1e-4 of the level of
// the ideal output: the stored response within that of 1, with room for the arithmetic. On steady
// sines 3 % from each cutoff, the running gain lies on its side of 1/sqrt(2), so each -3 dB point
// lies within 3 % of its cutoff.
inline constexpr double kSteadyTolerance = 1e-4;
inline constexpr double kCutoffTolerance = 0.03;

namespace iir_detail {

template <std::size_t S>
inline DesignFault response_fault(const std::array<ButterworthSection, S>& sections, const CascadeNorms<S>& norms,
                                  const DesignCheckpoints& at) {
    // Each test is written so that a NaN counts as a fault.
    const RunningGain reference = running_gain(sections, norms, at.reference);
    if (!(std::sqrt(std::norm(reference.response - 1.0)) + reference.room() <= kSteadyTolerance))
        return DesignFault::response;
    // At the cutoffs the margins are about 2 % of the gain: where the bound for any input is well
    // within them it decides, cheaply, unless it cannot, and then the bound for the sine at that
    // frequency (never larger) does. A bandpass's sections are each normalised far from their own
    // peaks, which makes the first bound useless there; it is then not tried.
    const double any = any_input_deviation(norms);
    const auto room_holds = [&](double w, auto holds) {
        if (any <= 1e-3) {
            RunningGain g = stored_gain(sections, norms, w);
            g.deviation = any;
            if (holds(g)) return true;
        }
        return holds(running_gain(sections, norms, w));
    };
    constexpr double half_power = 0.7071067811865476;
    const auto above = [](const RunningGain& g) { return g.gain() - g.room() >= half_power; };
    const auto below = [](const RunningGain& g) { return g.gain() + g.room() <= half_power; };
    for (std::size_t i = 0; i < at.n_cutoffs; ++i) {
        const DesignCutoff& c = at.cutoffs[i];
        const double up = c.w * (1.0 + kCutoffTolerance);
        const double down = c.w * (1.0 - kCutoffTolerance);
        // The passband side goes no further than the reference frequency: a band narrower than
        // that is judged at its centre, a highpass within 3 % of Nyquist at Nyquist.
        const double pass = c.passband_above ? std::min(up, at.reference) : std::max(down, at.reference);
        const double stop = c.passband_above ? down : up;
        if (!room_holds(pass, above)) return DesignFault::response;
        // A stopband side beyond Nyquist has nothing to judge.
        if (stop < kPi && !room_holds(stop, below)) return DesignFault::response;
    }
    return DesignFault::none;
}

}  // namespace iir_detail

namespace iir_detail {

// The second judgement, with the partial fractions: rare, so kept out of the first one's way.
template <std::size_t S>
[[gnu::noinline, gnu::cold]] DesignFault refined_fault(const std::array<ButterworthSection, S>& sections,
                                                      CascadeNorms<S> norms, const DesignCheckpoints& at) {
    norms.refine(sections);
    return response_fault(sections, norms, at);
}

}  // namespace iir_detail

// The fault of a stored Butterworth cascade, if any. A design the cheap bounds accept is accepted;
// one they refuse is judged again with the partial fractions, so the outcome is that of the smaller
// bounds either way.
template <std::size_t S>
inline DesignFault design_fault(const std::array<ButterworthSection, S>& sections, const DesignCheckpoints& at) {
    for (const ButterworthSection& s : sections)
        if (!section_is_stable(s)) return DesignFault::unstable;
    const CascadeNorms<S> norms = cascade_norms(sections);
    if (iir_detail::response_fault(sections, norms, at) == DesignFault::none) return DesignFault::none;
    return iir_detail::refined_fault(sections, norms, at);
}

// A design as the caller asks for it.
enum class ButterworthKind { lowpass, highpass, bandpass };

struct ButterworthRequest {
    ButterworthKind kind;
    float sample_rate;
    float low;   // the cutoff of a lowpass or highpass, the lower edge of a band (Hz)
    float high;  // the upper edge of a band (Hz); unused otherwise
};

// A request's sections and the checkpoints they are judged at; a band is pre-warped once for both.
template <std::size_t N>
struct ButterworthDesign {
    std::array<ButterworthSection, N / 2> sections;
    DesignCheckpoints checkpoints;
};

template <std::size_t N>
inline ButterworthDesign<N> butterworth_design(const ButterworthRequest& r) {
    switch (r.kind) {
        case ButterworthKind::lowpass:
            return {lowpass_sections<N>(r.sample_rate, r.low), lowpass_checkpoints(r.sample_rate, r.low)};
        case ButterworthKind::highpass:
            return {highpass_sections<N>(r.sample_rate, r.low), highpass_checkpoints(r.sample_rate, r.low)};
        case ButterworthKind::bandpass:
            break;
    }
    const iir_detail::PrewarpedBand band = iir_detail::prewarped_band(r.sample_rate, r.low, r.high);
    return {bandpass_sections<N>(band), bandpass_checkpoints(r.sample_rate, r.low, r.high, band.wc)};
}

template <std::size_t N>
inline DesignFault butterworth_fault(const ButterworthRequest& r) {
    const ButterworthDesign<N> d = butterworth_design<N>(r);
    return design_fault(d.sections, d.checkpoints);
}

// The same for an order known only at run time; an order other than 2, 4, 6 or 8 is the caller's fault.
inline DesignFault butterworth_fault(const ButterworthRequest& r, std::size_t order) {
    switch (order) {
        case 2: return butterworth_fault<2>(r);
        case 4: return butterworth_fault<4>(r);
        case 6: return butterworth_fault<6>(r);
        case 8: return butterworth_fault<8>(r);
        default: fail("Butterworth order must be 2, 4, 6 or 8");
    }
}

// Where a refused design's poles crowd the unit circle, judged by the change that cures it.
enum class Crowding {
    zero,     // a cutoff, or the lower band edge, too close to 0 Hz
    nyquist,  // a cutoff, or the upper band edge, too close to Nyquist
    narrow,   // a band too narrow
    band,     // a band that no move of one edge cures
};

enum class AdvisedChange { cutoff, low_cutoff, high_cutoff, band };

// An accepted design next to a refused one. `nearest` differs from the refused request in the
// parameters `change` names: the nearest accepted value of a cutoff, or of one band edge with the
// other kept, or the nearest accepted band on the way to the middle of the spectrum, its distances
// from the point it moves away from (0 Hz, Nyquist, or the other band edge) rounded to three
// significant digits away from the refused value. `rate` is, for a lowpass too close to 0 Hz, the
// highest sample rate with three significant digits, at most the given one, that accepts its
// cutoff; otherwise 0. Both are found by bisection: near the boundary the outcome follows how the
// coefficients round, over about a percent of the value, so a value there may be accepted nearer
// than the one named, and one refused beyond it.
struct DesignAdvice {
    Crowding where;
    AdvisedChange change;
    ButterworthRequest nearest;
    float rate;
};

namespace iir_detail {

// Positive floats in the order of their bit patterns: the bisection below walks them one by one at the end.
inline std::uint32_t ordinal(float v) { return std::bit_cast<std::uint32_t>(v); }
inline float from_ordinal(std::uint32_t b) { return std::bit_cast<float>(b); }

// The accepted end of the last step between a refused and an accepted positive value.
template <class Accepts>
inline float accepted_boundary(float refused, float accepted, Accepts accepts) {
    std::uint32_t bad = ordinal(refused), good = ordinal(accepted);
    while (bad + 1 != good && good + 1 != bad) {
        const std::uint32_t mid = bad < good ? bad + (good - bad) / 2 : good + (bad - good) / 2;
        (accepts(from_ordinal(mid)) ? good : bad) = mid;
    }
    return from_ordinal(good);
}

// `boundary` moved to the nearest value whose distance from `from` has three significant digits,
// on the side of `toward`, when that value still lies between them and is accepted.
template <class Accepts>
inline float three_digits(float boundary, double from, float toward, Accepts accepts) {
    const double distance = std::fabs(static_cast<double>(boundary) - from);
    const double side = boundary >= from ? 1.0 : -1.0;
    // Moving toward `toward` makes the distance grow or shrink.
    const bool grow = (static_cast<double>(toward) - from) * side > distance;
    if (!(distance > 0.0) || !std::isfinite(distance)) return boundary;
    const double unit = std::pow(10.0, std::floor(std::log10(distance)) - 2.0);
    double steps = grow ? std::ceil(distance / unit) : std::floor(distance / unit);
    for (int attempt = 0; attempt < 4; ++attempt, steps += grow ? 1.0 : -1.0) {
        const float v = static_cast<float>(from + side * steps * unit);
        const bool between = boundary < toward ? (v >= boundary && v < toward) : (v <= boundary && v > toward);
        if (between && accepts(v)) return v;
    }
    return boundary;
}

}  // namespace iir_detail

inline DesignAdvice advise(const ButterworthRequest& refused, std::size_t order) {
    using namespace iir_detail;
    const float fs = refused.sample_rate;
    const float nyquist = fs * 0.5f;
    // Only designs the caller could ask for: a path between two of them may leave that range.
    const auto accepted = [&](ButterworthRequest r) {
        const bool valid = r.kind == ButterworthKind::bandpass ? (r.low > 0.0f && r.low < r.high && r.high < nyquist)
                                                                : (r.low > 0.0f && r.low < nyquist);
        return valid && butterworth_fault(r, order) == DesignFault::none;
    };
    if (refused.kind != ButterworthKind::bandpass) {
        const float middle = fs * 0.25f;
        const bool low_side = refused.low < middle;
        const auto with_cutoff = [&](float c) {
            ButterworthRequest r = refused;
            r.low = c;
            return accepted(r);
        };
        const float edge = accepted_boundary(refused.low, middle, with_cutoff);
        DesignAdvice advice{low_side ? Crowding::zero : Crowding::nyquist, AdvisedChange::cutoff, refused, 0.0f};
        advice.nearest.low = three_digits(edge, low_side ? 0.0 : nyquist, middle, with_cutoff);
        if (low_side && refused.kind == ButterworthKind::lowpass) {
            // Lower rates move the cutoff away from 0 Hz; at four times the cutoff it sits mid-band.
            const auto at_rate = [&](float rate) {
                ButterworthRequest r = refused;
                r.sample_rate = rate;
                return accepted(r);
            };
            const float lowest = refused.low * 4.0f;
            const float rate = accepted_boundary(fs, lowest, at_rate);
            advice.rate = three_digits(rate, 0.0, lowest, at_rate);
        }
        return advice;
    }
    // A band: move the lower edge toward half the upper one, or the upper edge toward halfway from
    // the lower one to Nyquist, whichever accepted value is nearer in relative terms; else both edges
    // toward a band in the middle of the spectrum.
    DesignAdvice best{Crowding::band, AdvisedChange::band, refused, 0.0f};
    double best_move = HUGE_VAL;
    const auto consider = [&](AdvisedChange change, float ButterworthRequest::*edge, float target, double from_away,
                              double from_toward, Crowding away, Crowding toward_other) {
        ButterworthRequest r = refused;
        r.*edge = target;
        if (!accepted(r)) return;
        const auto with_edge = [&](float v) {
            ButterworthRequest c = refused;
            c.*edge = v;
            return accepted(c);
        };
        const float given = refused.*edge;
        const bool moves_away = (target > given) == (from_away < given);
        const float boundary = accepted_boundary(given, target, with_edge);
        const float v = three_digits(boundary, moves_away ? from_away : from_toward, target, with_edge);
        const double move = std::fabs(static_cast<double>(v) - given) / given;
        if (move < best_move) {
            best_move = move;
            best = {moves_away ? away : toward_other, change, refused, 0.0f};
            best.nearest.*edge = v;
        }
    };
    // The lower edge moves away from 0 Hz, or down from the upper edge to widen the band.
    consider(AdvisedChange::low_cutoff, &ButterworthRequest::low, refused.high * 0.5f, 0.0, refused.high,
             Crowding::zero, Crowding::narrow);
    // The upper edge moves away from Nyquist, or up from the lower edge.
    consider(AdvisedChange::high_cutoff, &ButterworthRequest::high, (refused.low + nyquist) * 0.5f, nyquist,
             refused.low, Crowding::nyquist, Crowding::narrow);
    if (best.change != AdvisedChange::band) return best;
    // Both edges on one path: the lower one geometrically toward fs / 8, the upper one's distance from
    // Nyquist geometrically toward fs / 4.
    const double lo = refused.low, hi = refused.high, nyq = nyquist;
    const auto band_at = [&](double t) {
        ButterworthRequest r = refused;
        r.low = static_cast<float>(lo * std::pow((fs * 0.125) / lo, t));
        r.high = static_cast<float>(nyq - (nyq - hi) * std::pow((nyq - fs * 0.25) / (nyq - hi), t));
        return r;
    };
    double bad = 0.0, good = 1.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (bad + good);
        (accepted(band_at(mid)) ? good : bad) = mid;
    }
    const ButterworthRequest boundary = band_at(good);
    best.nearest = boundary;
    const auto with_low = [&](float v) {
        ButterworthRequest r = boundary;
        r.low = v;
        return accepted(r);
    };
    best.nearest.low = three_digits(boundary.low, 0.0, boundary.high, with_low);
    const auto with_high = [&](float v) {
        ButterworthRequest r = best.nearest;
        r.high = v;
        return accepted(r);
    };
    best.nearest.high = three_digits(boundary.high, nyq, best.nearest.low, with_high);
    return best;
}

}  // namespace vantelis
