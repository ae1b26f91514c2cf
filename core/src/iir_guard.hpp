// Which Butterworth designs the float64 cascade runs as designed.
//
// Close to 0 Hz or to Nyquist, or in a very narrow band, the poles crowd the unit circle. There
// each step's rounding (about 2^-53 of the values it adds) is amplified by the section's feedback
// A(z) = 1 + a1 z^-1 + a2 z^-2 by up to the inverse of the poles' distance from the circle squared,
// and the designed coefficients themselves carry such relative errors. A design is judged on its
// stored coefficients with a bound on what the running arithmetic adds, proven for every alignment
// of its roundings (on a sine, a quarter of it: see DeviationBound::kSineShare), and refused unless
// it keeps its gain, its -3 dB points and a steady output as designed, a band also at its edges.
// iir_advice.hpp finds, for a refused design, the accepted one nearest to it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>

#include "failure.hpp"
#include "iir.hpp"
#include "iir_norms.hpp"

namespace vantelis {

// The stored cascade's response at w (rad/sample), and how far the running cascade can be from it.
//
// `deviation` bounds the distance of the running float64 cascade's output from the stored design's
// on a steady sine of w, relative to the sine's amplitude, sample by sample after the transient,
// float32 output rounding included (the float32 input is widened exactly). A section's output
// deviation e obeys A e = B e_in + r, e_in the deviation of its input and r the step's own
// rounding, at most 2^-53 times the sum of the magnitudes of its nine operations' results. So
// |e| <= |B/A|_1 |e_in| + |1/A|_1 |r|, with the magnitudes those of the steady sines through the
// stored sections, widened by the deviations that this carries through them; at the output, each
// section's rounding summed through the l1 norm of its path there. The bound is first order in the unit
// roundoff; a factor of 1.01 covers the rest. On a sine (0 < w < pi) `deviation` is a quarter of
// that bound (DeviationBound::kSineShare). `evaluation` bounds the relative error of `response` as
// computed here. Without the rounding bound (`deviation` 0) it is the stored gain alone.
struct ResponseAt {
    std::complex<double> response;
    double deviation;
    double evaluation;

    double gain() const { return std::sqrt(std::norm(response)); }
    // The deviation bound, which scales with the sections' gains as evaluated: widened by what their
    // evaluation's error allows.
    double held() const { return evaluation < 0.25 ? deviation * (1.0 + 2.0 * evaluation) : HUGE_VAL; }
    // What the running gain can differ by from the stored one, evaluation included.
    double room() const { return held() + gain() * evaluation; }
};

// The section and path bounds of a cascade, which do not depend on the frequency. The paths start
// as the products of the sections' bounds, cheap and enough for most designs; `refine` takes the
// partial fractions and then the energy moments (iir_norms.hpp) into account where they are
// smaller. The moments also bound each path's total variation, which lets a steady sine's rounding
// count at its mean rather than its peak.
template <std::size_t S>
struct CascadeNorms {
    std::array<iir_detail::SectionNorms, S> sections;
    std::array<double, S> paths;       // bounds on the l1 norm of each section's path to the output
    // Known after the refinements (before, the products of the sections' bounds stand for the first,
    // and the second is not used): bounds on the l1 norm of sections 0 ... i from the input (`prefix`),
    // and on the total variation of each path's response.
    std::array<double, S> variations;

    // The prefix bound of sections 0 ... i, after the partial fractions: only a sine's float32
    // spread asks for it, so it is worked out where first asked for.
    double prefix(std::size_t i) const {
        if (!prefixes_done_) {
            double product = 1.0;
            for (std::size_t j = 0; j < S; ++j) {
                product *= sections[j].section_l1;
                prefixes_[j] = iir_detail::partial_fraction_prefix_norm(*designed_, sections, j, product);
            }
            prefixes_done_ = true;
        }
        return prefixes_[i];
    }

private:
    const std::array<ButterworthSection, S>* designed_ = nullptr;  // the sections the prefixes bound
    mutable std::array<double, S> prefixes_{};
    mutable bool prefixes_done_ = false;

public:
    bool prefixes_known = false;
    bool variations_known = false;
    // Whether a steady sine's rounding is counted on the magnitudes of the step's results on it
    // (sine_magnitudes), a few square roots per section, or on the per-unit sums of the sections'
    // coefficients, which never count less: the cheap first judgement keeps to the latter.
    bool sines_resolved = false;

    // `designed` must outlive the norms' use.
    void refine_by_partial_fractions(const std::array<ButterworthSection, S>& designed) {
        designed_ = &designed;
        for (std::size_t i = 0; i < S; ++i) paths[i] = iir_detail::partial_fraction_norm(designed, sections, i, paths[i]);
        prefixes_known = true;
        sines_resolved = true;
    }
    // The variations only serve a sine's mean; a reference at 0 Hz or Nyquist needs none.
    void refine_by_moments(const std::array<ButterworthSection, S>& designed, bool with_variation) {
        const iir_detail::MomentNorms<S> m = iir_detail::moment_norms(designed, with_variation);
        for (std::size_t i = 0; i < S; ++i) {
            paths[i] = std::min(paths[i], m.l1[i]);
            variations[i] = m.variation[i];
        }
        variations_known = with_variation;
    }
};

template <std::size_t S>
inline CascadeNorms<S> cascade_norms(const std::array<ButterworthSection, S>& sections) {
    CascadeNorms<S> norms;
    for (std::size_t i = 0; i < S; ++i) norms.sections[i] = iir_detail::section_norms(sections[i]);
    for (std::size_t i = 0; i < S; ++i) {
        norms.paths[i] = norms.sections[i].feedback_l1;
        for (std::size_t j = i + 1; j < S; ++j) norms.paths[i] *= norms.sections[j].section_l1;
    }
    return norms;
}

enum class DesignFault {
    none,
    unstable,  // a section has a pole on or outside the unit circle
    response,  // on a steady input at a frequency the promise covers, the running output may be more
               // than 1e-4 off the ideal one, or a -3 dB point more than 3 % from its cutoff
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
    std::complex<double> reference_z1 = 0.0;  // e^{-j reference} where the design has it, else 0
    // A band's pre-warped edges, from which its exact response at any frequency follows.
    iir_detail::PrewarpedBand band{};
    // Whether a band's distance from the exact design at its points is taken at least as far as the
    // rounding of its coefficients may put it (see Promise::design_floor), rather than as far as it
    // lies: the verdict then no longer flickers with that rounding from one design to the next.
    bool smooth = false;
};

inline DesignCheckpoints lowpass_checkpoints(float sample_rate, float cutoff) {
    return {0.0, {{(static_cast<double>(cutoff) * iir_detail::kTwoPi) / sample_rate, false}, {0.0, false}}, 1};
}

inline DesignCheckpoints highpass_checkpoints(float sample_rate, float cutoff) {
    return {iir_detail::kPi, {{(static_cast<double>(cutoff) * iir_detail::kTwoPi) / sample_rate, true}, {0.0, false}}, 1};
}

// `band` is the pre-warped band of the design, whose centre is the reference.
inline DesignCheckpoints bandpass_checkpoints(float sample_rate, float low_cutoff, float high_cutoff,
                                              const iir_detail::PrewarpedBand& band) {
    return {band.wc,
            {{(static_cast<double>(low_cutoff) * iir_detail::kTwoPi) / sample_rate, true},
             {(static_cast<double>(high_cutoff) * iir_detail::kTwoPi) / sample_rate, false}},
            2,
            {band.cos_wc, -band.sin_wc},
            band};
}

inline DesignCheckpoints bandpass_checkpoints(float sample_rate, float low_cutoff, float high_cutoff) {
    return bandpass_checkpoints(sample_rate, low_cutoff, high_cutoff,
                                iir_detail::prewarped_band(sample_rate, low_cutoff, high_cutoff));
}

// What every accepted design keeps, running, on a steady input at a frequency its promise covers:
// every output sample after the transient within 1e-4 of the ideal output, relative to the input's
// amplitude. The ideal output is that of the exact design (the bilinear transform of the analog
// Butterworth design of the pre-warped cutoffs, computed without rounding). The frequencies covered
// are the reference (a constant for a lowpass, an input alternating in sign for a highpass, where
// the exact response is 1) and, for a band, also each cutoff and 3 % inside it (its centre where
// that is further in). And on steady sines 3 % from each cutoff, the running gain lies on its side
// of 1/sqrt(2), so that each -3 dB point lies within 3 % of its cutoff.
inline constexpr double kPassbandTolerance = 1e-4;
inline constexpr double kCutoffTolerance = 0.03;

namespace iir_detail {

inline constexpr double kFloatRoundoff = 0x1p-24;

// One section's numerator and feedback at z = e^{jw}. At 0 Hz and Nyquist the sums are real and
// taken with their rounding errors added back: each leaves a relative error of 2^-52 and one of
// 2^-106 of its terms. Elsewhere each of z^-1, z^-2 and the products and sums that use them rounds
// at most a few times, which is small beside the result unless the terms cancel: at a frequency
// close to the poles (a narrow band at its centre or its edges) the feedback is a tiny difference
// of terms near 1, and its evaluation's error would crowd the promise's budget and change from one
// design to the next. There both polynomials are taken multiplied by e^{jw}, which leaves their
// ratio as it is: the feedback as rotated_feedback (iir.hpp) takes it, and the designs' numerators
// b0 (1 - z^-2), b0 (1 + z^-1)^2 and b0 (1 - z^-1)^2 as 2 j b0 (2 s c), 4 b0 c^2 and -4 b0 s^2,
// with s and c the sine and cosine of w/2. They come from the cosine and sine of w already at hand
// (each within one unit in the last place): the larger of the two as sqrt((1 +- cos w) / 2),
// within 2 units, the other as sin w over twice it, within 5.
struct SectionAt {
    Complex num, den;
    double num_size, inverse_den_size;
    double evaluation;  // relative error of num / den as computed
};

// Above this relative error of the plain evaluation, the form without cancellation may judge a
// point more tightly: 1e-7 is a thousandth of what the steady promise allows, and far below the
// cutoffs' margins of a per cent. It is tried only where the plain evaluation fails a check, so
// that the everyday designs (a 0.01 Hz highpass judged at its cutoff, 1e-7 there) are spared its
// few dozen operations per section.
inline constexpr double kNearPolesThreshold = 1e-7;

struct FrequencyPoint {
    Complex z1, z2;
    bool edge;       // 0 Hz or Nyquist, where z^-1 is 1 or -1 and the sums are real
    double edge_z1;  // that z^-1 there, 0 at every other frequency
    double per_term;

    // The cosine and sine of one angle side by side, which the compiler takes in one call.
    explicit FrequencyPoint(double w)
        : FrequencyPoint(w, w == 0.0 ? 1.0 : w == kPi ? -1.0 : Complex(std::cos(w), -std::sin(w))) {}
    // With e^{-jw} already at hand, from the library's cosine and sine of w.
    FrequencyPoint(double w, Complex e)
        : z1(e),
          z2(times(z1, z1)),
          edge(w == 0.0 || w == kPi),
          edge_z1(w == 0.0 ? 1.0 : w == kPi ? -1.0 : 0.0),
          per_term(edge ? 4.0 * kUnitRoundoff * kUnitRoundoff : 8.0 * kUnitRoundoff) {}

    // NearPoles: a point evaluated again because a check failed on the plain evaluation with an error
    // summed over the sections above kNearPolesThreshold. A section whose own plain error is above it
    // takes the form without cancellation where that form's error bound is the smaller; the others
    // keep the plain evaluation.
    template <bool NearPoles = false>
    [[gnu::always_inline]] SectionAt section(const ButterworthSection& s, const SectionNorms& n) const {
        SectionAt at;
        at.num = edge ? compensated_sum(s.b0, edge_z1 * s.b1, s.b2) : (s.b0 + s.b1 * z1) + s.b2 * z2;
        at.den = edge ? compensated_sum(1.0, edge_z1 * s.a1, s.a2) : (1.0 + s.a1 * z1) + s.a2 * z2;
        at.num_size = std::sqrt(std::norm(at.num));
        at.inverse_den_size = 1.0 / std::sqrt(std::norm(at.den));
        at.evaluation = (edge ? 4.0 * kUnitRoundoff : 0.0) +
                        per_term * (n.feedforward / at.num_size + n.feedback_terms * at.inverse_den_size);
        if constexpr (NearPoles) {
            if (!edge && !(at.evaluation <= kNearPolesThreshold)) {
                const SectionAt form = without_cancellation(s);
                if (form.evaluation < at.evaluation) at = form;
            }
        }
        return at;
    }

    // The form above, with an infinite error bound for a numerator of another form.
    SectionAt without_cancellation(const ButterworthSection& s) const {
        constexpr double u = kUnitRoundoff;
        // Below pi/2 the cosine of w/2 is the larger; the form then starts from A(1), near Nyquist
        // from A(-1).
        const double cw = z1.real(), sw_lib = -z1.imag();
        const bool low = cw >= 0.0;
        const double big = std::sqrt((low ? 1.0 + cw : 1.0 - cw) * 0.5);
        const double hs = low ? sw_lib / (2.0 * big) : big, hc = low ? big : sw_lib / (2.0 * big);
        const double sw = 2.0 * (hs * hc);  // 8 u
        Complex num;
        if (s.b1 == 0.0 && s.b2 == -s.b0)
            num = Complex(0.0, (2.0 * s.b0) * sw);
        else if (s.b1 == 2.0 * s.b0 && s.b2 == s.b0)
            num = Complex((4.0 * s.b0) * (hc * hc), 0.0);
        else if (s.b1 == -2.0 * s.b0 && s.b2 == s.b0)
            num = Complex((-4.0 * s.b0) * (hs * hs), 0.0);
        else
            return {0.0, 0.0, 0.0, 0.0, HUGE_VAL};
        // Relative errors: of a square or a product of s and c, and one product more; of the
        // feedback's square term 13 u, of its imaginary part 10 u.
        const double num_error = 12.0 * u;
        const RotatedFeedback f = rotated_feedback(s.a1, s.a2, hs, hc);
        const double terms = (1.0 + std::fabs(s.a1)) + std::fabs(s.a2);
        const double re_error = ((2.0 * u * std::fabs(f.end) + 4.0 * u * u * terms) + 13.0 * u * std::fabs(f.q)) +
                                u * std::fabs(f.re);
        const double im_error = 10.0 * u * std::fabs(f.im);
        const Complex den(f.re, f.im);
        const double den_size = std::sqrt(std::norm(den));
        // The ratio's error to first order, widened by 1 % for the rest, and the products that carry
        // it into the cascade's response, as the plain bound counts them.
        const double evaluation =
            1.01 * (num_error + (re_error + im_error) / den_size) * (1.0 + 2.0 * ((re_error + im_error) / den_size)) +
            8.0 * u;
        return {num, den, std::sqrt(std::norm(num)), 1.0 / den_size, evaluation == evaluation ? evaluation : HUGE_VAL};
    }
};

// On a steady sine of w (0 < w < pi), each of a step's results is a sine of w too, its magnitude
// |sin| of its own phase. A path whose response h = |g| is slow beside the sine weighs those
// magnitudes by their mean, 2/pi, rather than their peak: with |sin x| = 2/pi - (4/pi) sum_k
// cos(2kx)/(4k^2 - 1),
//     sum_m h(m) |sin(t - w m)| <= (2/pi) L + (4/pi) sum_{k >= 1} |H(2kw)| / (4k^2 - 1),
// L >= sum h, and by summation by parts |H(2kw)| = |sum_m h(m) e^{-2jkwm}| <= V / (2 |sin(kw)|),
// V >= the total variation of h, which that of g bounds. For k w <= pi/2, |sin(kw)| >= 2kw/pi, so
// those terms add at most min(L sum 1/(4k^2 - 1), (pi V / 4w) sum 1/(k (4k^2 - 1))), the sums being
// at most 1/2 and 2 ln 2 - 1; beyond, |H| <= L and sum_{k > K} 1/(4k^2 - 1) = 1/(2 (2K + 1)). The
// factor returned multiplies the peak; it is 1 where nothing is known.
inline double sine_mean_factor(double l1, double variation, double w) {
    if (!(w > 0.0 && w < kPi) || !(variation < HUGE_VAL) || !(l1 > 0.0 && l1 < HUGE_VAL)) return 1.0;
    const double within = std::floor((0.5 * kPi) / w);  // the k with k w <= pi/2
    const double slow = (kPi * variation) / (4.0 * w);
    const double near = within >= 1.0 ? std::min(0.5 * l1, 0.38629436111989063 * slow) : 0.0;
    const double sum = near + l1 / (2.0 * (2.0 * within + 1.0));
    const double factor = (2.0 / kPi + (4.0 / kPi) * sum / l1) * (1.0 + 0x1p-40);
    return factor < 1.0 ? factor : 1.0;
}

// The deviation bound carried through the sections in order (see ResponseAt): section by section
// the deviation of each output, which widens the next section's magnitudes, and each section's own
// rounding taken along its path to the output.
struct DeviationBound {
    double deviation = 0.0;    // of the input of the section added next
    double along_paths = 0.0;  // at the output, from the sections added so far

    // A section whose input and output are steady of the magnitudes given (a constant or an input
    // alternating in sign, or any input bounded by them), its path bounded by `path`; false where
    // its own deviation cannot be closed.
    [[gnu::always_inline]] bool add(const SectionNorms& n, double path, double amplitude, double out) {
        const double before = deviation;
        if (!close(n, n.per_input * amplitude + n.per_output * out)) return false;
        // The same rounding, at most 2^-53 times these magnitudes, reaches the output along its path.
        along_paths += kUnitRoundoff * (n.per_input * (amplitude + before) + n.per_output * (out + deviation)) * path;
        return true;
    }

    // A section on a steady sine: `sine` the sum of the magnitudes of its nine results on the sines
    // themselves (sine_magnitudes), its input and output off those sines by at most the spreads
    // given, and the sines' magnitudes counted at `sine_mean` of their peak along the path. Written
    // so that the terms that do not wait on the deviation are formed aside.
    [[gnu::always_inline]] bool add_sine(const SectionNorms& n, double path, double sine_mean, double sine,
                                         double in_spread, double out_spread) {
        const double before = deviation;
        const double spreads = n.per_input * in_spread + n.per_output * out_spread;
        const double aside = sine_mean * sine + spreads;
        if (!close(n, sine + spreads)) return false;
        along_paths += kUnitRoundoff * ((aside + n.per_input * before) + n.per_output * deviation) * path;
        on_sines = true;
        return true;
    }

    // At the output of the last section added, of this amplitude: the sum along the paths (never
    // above the deviation carried through the sections, whose products of norms the paths refine),
    // a quarter of it on a sine (kSineShare), widened by 1 % for what is above first order in the
    // unit roundoff, and float32 rounding.
    double at_output(double amplitude) const {
        const double bound = 1.01 * (on_sines ? kSineShare * along_paths : along_paths);
        return bound + kFloatRoundoff * (amplitude + bound);
    }

    // The bound above holds for every alignment of the roundings, as a constant input may align
    // them. On a steady sine the arithmetic is judged at a quarter of that bound: its roundings move
    // with values that change every sample and take both signs, but a sine at a simple fraction of
    // the rate repeats, and its roundings may repeat with it and add up coherently. Measured from
    // rest to the steady state over 6 000 sines repeating every 3 to 32 samples, of levels 1e-3 to
    // 10 and any phase, through designs at their verdict's turn, such sums reached 1/12.1 of the
    // aligned bound in a passband (butterworth_lowpass(44314.734, 21492.61, 2) at fs/6) and 1/7.3
    // in a stopband (butterworth_highpass(6349.582, 3165.2617, 4) at fs/6);
    // butterworth_bandpass(27720, 0.0088433102, 6930, 6) at fs/4 reaches 1/12.4 (level 1, phase
    // 2.6; at level 0.0629, phase 2.551, 1/84). A quarter stays above them all.
    static constexpr double kSineShare = 0.25;
    bool on_sines = false;  // whether the sections were added on a steady sine

private:
    // The section's output deviation from its input's and its own rounding, at most 2^-53 times
    // the magnitudes of its nine results (`magnitudes` bounding them on the signals without their
    // deviations, which the norms' per-unit sums carry), found by the l1 norm of 1/A, which
    // 1/(1 - x) <= 1 + 2x (x <= 1/2) closes over the output's own deviation; false where x > 1/2.
    [[gnu::always_inline]] bool close(const SectionNorms& n, double magnitudes) {
        const double own = kUnitRoundoff * n.feedback_l1;
        const double feedback_share = own * n.per_output;
        if (!(feedback_share <= 0.5)) return false;
        deviation = (n.section_l1 * deviation + own * (magnitudes + n.per_input * deviation)) * (1.0 + 2.0 * feedback_share);
        return true;
    }
};

// On a steady sine the step's nine results, ((((b1 x1 + b2 x2) - a2 y2) + b0 v) - a1 y1), are sines
// too: with the input's phasor X (real, the amplitude) and the output's Y = H X, the products'
// magnitudes are |b1| X, |b2| X, |a2| |Y|, |b0| X, |a1| |Y|, the last result's |Y|, and the three
// partial sums' those of (b1 z^-1 + b2 z^-2) X, that minus a2 z^-2 Y, and that plus b0 X. Their sum
// is what the step rounds: far below the sum of the coefficients' magnitudes times X and |Y|
// (SectionNorms' per-unit sums) where the partial sums cancel, as they do for a numerator with its
// zeros near the sine. Y and the sums are known to the evaluation's relative error `e`, which adds
// at most e (|b1| + |b2| + |b0|) X + 2 e |a2| |Y| to the sums' magnitudes.
[[gnu::always_inline]] inline double sine_magnitudes(const ButterworthSection& c, const Complex& z1, const Complex& z2,
                                                     double amplitude, const Complex& y, double e) {
    const auto size = [](const Complex& v) { return std::sqrt(std::norm(v)); };
    const Complex fed = (c.b1 * z1 + c.b2 * z2) * amplitude;
    const Complex less = fed - times(c.a2 * z2, y);
    const Complex more = less + c.b0 * amplitude;
    const double b1 = std::fabs(c.b1), b2 = std::fabs(c.b2), b0 = std::fabs(c.b0), a2 = std::fabs(c.a2);
    const double a1 = std::fabs(c.a1);
    const double out = size(y);
    const double products = ((b1 + b2) + b0) * amplitude + (a2 + a1 + 1.0) * out;
    const double widen = e * ((b1 + b2 + b0) * amplitude + (a2 + a2) * out);
    const double sums = (size(fed) + size(less)) + size(more);
    return (products + sums) + widen;
}

// The running gain at 0 Hz or Nyquist (Edge), where the steady input is exact in float32 and its
// magnitudes are constant, or at a sine's frequency, where they are not: two loops, so that the
// first keeps its few operations.
template <bool Edge, std::size_t S, bool NearPoles = false>
[[gnu::always_inline]] inline ResponseAt running_gain_at(const std::array<ButterworthSection, S>& sections,
                                                         const CascadeNorms<S>& bounds, const FrequencyPoint& point,
                                                         double w);

// The same near the poles, for a point whose plain evaluation failed a check with an error large
// enough that the form without cancellation may pass it: rare, so kept out of the plain loops' way.
template <std::size_t S>
[[gnu::noinline, gnu::cold]] ResponseAt running_gain_near_poles(const std::array<ButterworthSection, S>& sections,
                                                                const CascadeNorms<S>& bounds,
                                                                const FrequencyPoint& point, double w) {
    return running_gain_at<false, S, true>(sections, bounds, point, w);
}

template <bool Edge, std::size_t S, bool NearPoles>
[[gnu::always_inline]] inline ResponseAt running_gain_at(const std::array<ButterworthSection, S>& sections,
                                                         const CascadeNorms<S>& bounds, const FrequencyPoint& point,
                                                         double w) {
    Complex response = 1.0;
    double amplitude = 1.0;   // of the steady sine into the section
    double evaluation = 0.0;  // relative error of the response computed here
    // The samples of a sine are off it by their float32 rounding, and the signals inside by what
    // the sections make of that: at most that times the l1 norms of the sections before, their
    // product until the refinements bound them as a whole.
    double spread = kFloatRoundoff;
    DeviationBound bound;
    for (std::size_t i = 0; i < S; ++i) {
        const SectionAt at = point.template section<NearPoles>(sections[i], bounds.sections[i]);
        response = times(response, times(at.num, std::conj(at.den)) * (at.inverse_den_size * at.inverse_den_size));
        const double out = amplitude * (at.num_size * at.inverse_den_size);
        bool closed;
        if constexpr (Edge) {
            closed = bound.add(bounds.sections[i], bounds.paths[i], amplitude, out);
        } else {
            const double out_spread = bounds.prefixes_known ? kFloatRoundoff * bounds.prefix(i)
                                                            : spread * bounds.sections[i].section_l1;
            const SectionNorms& n = bounds.sections[i];
            double sine = n.per_input * amplitude + n.per_output * out;
            if (bounds.sines_resolved) {
                // The section's output phasor, from its input's (real, the amplitude).
                const Complex y = times(at.num, std::conj(at.den)) * ((at.inverse_den_size * at.inverse_den_size) * amplitude);
                sine = std::min(sine, sine_magnitudes(sections[i], point.z1, point.z2, amplitude, y, at.evaluation));
            }
            // Counted at their peak until the variations are known.
            const double sine_mean =
                bounds.variations_known ? sine_mean_factor(bounds.paths[i], bounds.variations[i], w) : 1.0;
            closed = bound.add_sine(n, bounds.paths[i], sine_mean, sine, spread, out_spread);
            spread = out_spread;
        }
        if (!closed) return {response, HUGE_VAL, HUGE_VAL};
        evaluation += at.evaluation;
        amplitude = out;
    }
    return {response, bound.at_output(amplitude), evaluation};
}

}  // namespace iir_detail

// The stored cascade at w, without the rounding bound of the running cascade: its gain, with the
// response itself where asked, the relative error of their evaluation, and the gain of sections
// 0 ... i, the amplitude of a steady sine of magnitude 1 after section i.
template <std::size_t S>
struct StoredAt {
    std::complex<double> response;
    double gain, evaluation;
    std::array<double, S> amplitudes;
    // How far rounding each feedback coefficient by a unit moves the response, relative:
    // 2^-53 (|a1| + |a2|) / |A| summed over the sections.
    double coefficients;

    ResponseAt with_deviation(double deviation) const { return {response, deviation, evaluation}; }
};

template <std::size_t S, bool WithResponse = false, bool NearPoles = false>
[[gnu::always_inline]] inline StoredAt<S> stored_at(const std::array<ButterworthSection, S>& sections,
                                                    const CascadeNorms<S>& bounds,
                                                    const iir_detail::FrequencyPoint& point) {
    StoredAt<S> at{1.0, 1.0, 0.0, {}, 0.0};
    for (std::size_t i = 0; i < S; ++i) {
        const iir_detail::SectionAt s = point.template section<NearPoles>(sections[i], bounds.sections[i]);
        if constexpr (WithResponse) {
            at.response = iir_detail::times(at.response, iir_detail::times(s.num, std::conj(s.den)) * (s.inverse_den_size * s.inverse_den_size));
            at.coefficients += (std::fabs(sections[i].a1) + std::fabs(sections[i].a2)) * s.inverse_den_size;
        }
        at.gain *= s.num_size * s.inverse_den_size;
        at.amplitudes[i] = at.gain;
        at.evaluation += s.evaluation;
    }
    at.coefficients *= iir_detail::kUnitRoundoff;
    if constexpr (!WithResponse) at.response = at.gain;
    return at;
}

// The same near the poles (see FrequencyPoint::section): for a point whose plain evaluation's error
// would crowd every check's room. Rare: kept out of the way.
template <std::size_t S, bool WithResponse>
[[gnu::noinline, gnu::cold]] StoredAt<S> stored_at_near_poles(const std::array<ButterworthSection, S>& sections,
                                                              const CascadeNorms<S>& bounds,
                                                              const iir_detail::FrequencyPoint& point) {
    return stored_at<S, WithResponse, true>(sections, bounds, point);
}

template <std::size_t S>
[[gnu::always_inline]] inline ResponseAt running_gain(const std::array<ButterworthSection, S>& sections,
                                                      const CascadeNorms<S>& bounds,
                                                      const iir_detail::FrequencyPoint& point, double w) {
    return point.edge ? iir_detail::running_gain_at<true>(sections, bounds, point, w)
                      : iir_detail::running_gain_at<false>(sections, bounds, point, w);
}

template <std::size_t S>
[[gnu::always_inline]] inline ResponseAt running_gain(const std::array<ButterworthSection, S>& sections,
                                                      const CascadeNorms<S>& bounds, double w) {
    return running_gain(sections, bounds, iir_detail::FrequencyPoint(w), w);
}

// The same bound for any input of magnitude at most 1, not only a sine: every signal's magnitude
// bounded by the l1 norms of the sections before it. It serves at every frequency at once, and so
// do the deviations it finds at each section's output, which `light_deviation` takes up.
template <std::size_t S>
struct AnyInput {
    double deviation;                // at the output
    std::array<double, S> sections;  // at the output of each section
};

template <std::size_t S>
[[gnu::always_inline]] inline AnyInput<S> any_input(const CascadeNorms<S>& bounds) {
    AnyInput<S> any{HUGE_VAL, {}};
    any.sections.fill(HUGE_VAL);
    double amplitude = 1.0;
    iir_detail::DeviationBound bound;
    for (std::size_t i = 0; i < S; ++i) {
        const double out = amplitude * bounds.sections[i].section_l1;
        if (!bound.add(bounds.sections[i], bounds.paths[i], amplitude, out)) return any;
        any.sections[i] = bound.deviation;
        amplitude = out;
    }
    any.deviation = bound.at_output(amplitude);
    return any;
}

// The running cascade's deviation on a steady input at a point (a sine, or a constant or an input
// alternating in sign at 0 Hz or Nyquist), from the stored gains there and the deviations the bound
// for any input found at each section: the sum along the paths of the running bound, with those in
// place of the ones it closes over at this frequency, and the sine's magnitudes counted at their
// peak; on a sine, a quarter of it, as the running bound takes it (DeviationBound::kSineShare).
// Never below the running bound, and a few dozen operations on gains already at hand: a check it
// passes needs no more.
template <std::size_t S>
[[gnu::always_inline]] inline double light_deviation(const CascadeNorms<S>& bounds, const AnyInput<S>& any,
                                                     const StoredAt<S>& at, bool edge) {
    using iir_detail::kFloatRoundoff;
    using iir_detail::kUnitRoundoff;
    if (!(at.evaluation < 0.25)) return HUGE_VAL;
    // The gains as evaluated, widened by their error; a float32 sine of amplitude 1 may reach 1 + 2^-24.
    const double widen = 1.0 + 2.0 * at.evaluation;
    constexpr double input = 1.0 + 0x1p-23;
    double along = 0.0, amplitude = 1.0, spread = edge ? 0.0 : kFloatRoundoff, before = 0.0;
    for (std::size_t i = 0; i < S; ++i) {
        const iir_detail::SectionNorms& n = bounds.sections[i];
        const double out = at.amplitudes[i] * widen;
        const double out_spread = edge ? 0.0 : bounds.prefixes_known ? kFloatRoundoff * bounds.prefix(i) : spread * n.section_l1;
        const double after = input * any.sections[i];
        const double magnitudes = n.per_input * ((amplitude + spread) + before) + n.per_output * ((out + out_spread) + after);
        along += kUnitRoundoff * magnitudes * bounds.paths[i];
        amplitude = out;
        spread = out_spread;
        before = after;
    }
    const double bound = 1.01 * (edge ? along : iir_detail::DeviationBound::kSineShare * along);
    return bound + kFloatRoundoff * (amplitude + bound);
}

namespace iir_detail {

// A check's bound and the limit it must not pass.
struct Check {
    double bound, limit;

    bool holds() const { return bound <= limit; }
    // Their ratio, infinite where the limit is not positive or either is NaN.
    double ratio() const {
        const double r = limit > 0.0 ? bound / limit : HUGE_VAL;
        return r == r ? r : HUGE_VAL;
    }
};

// The outcome of a check: judged, 0 where it holds and infinity where not; scored, the ratio of its
// bound to its limit.
template <bool Scored>
inline double outcome(const Check& c) {
    if constexpr (Scored)
        return c.ratio();
    else
        return c.holds() ? 0.0 : HUGE_VAL;
}

// A check at a frequency point on the running cascade: on the plain evaluation, and, where that
// does not hold and its error is large enough that the form without cancellation may judge the point
// more tightly, on that form too, the better of the two (both are bounds). Scored, the second form
// is taken wherever it may be the tighter, so that a score is at most 1 exactly when the verdict holds.
// Judged, a point whose plain evaluation's error is known to be large (`near_first`) is tried near
// the poles first, and on the plain evaluation only where that fails: the same verdict, without the
// plain try that would fail.
template <bool Scored, std::size_t S, class Judge>
inline double running_check(const std::array<ButterworthSection, S>& sections, const CascadeNorms<S>& norms,
                            const FrequencyPoint& point, double w, Judge judge, bool near_first = false) {
    if (point.edge) return outcome<Scored>(judge(running_gain_at<true>(sections, norms, point, w)));
    if (!Scored && near_first) {
        if (judge(running_gain_near_poles(sections, norms, point, w)).holds()) return 0.0;
        return outcome<Scored>(judge(running_gain_at<false>(sections, norms, point, w)));
    }
    const ResponseAt plain = running_gain_at<false>(sections, norms, point, w);
    const Check first = judge(plain);
    if ((!Scored && first.holds()) || plain.evaluation <= kNearPolesThreshold) return outcome<Scored>(first);
    const double near = outcome<Scored>(judge(running_gain_near_poles(sections, norms, point, w)));
    const double r = outcome<Scored>(first);
    return near < r ? near : r;
}

// The exact design's response at w (0 < w < pi) of a band pre-warped as `band`, its prototype of
// order n: w maps to the analog frequency W = fs2 tan(w / 2), and W to the prototype's
// Omega = (W - w0^2 / W) / 2h, where the prototype responds 1 / prod_k (j Omega - p_k) (the
// product of the -p_k is 1). With a bound on its error relative to its magnitude: Omega is off by
// a few units of 2^-53 of W + w0^2 / W over the width 2h (each of tan, its argument and the
// products within a unit or two), which moves the response by at most n / sin(pi / 2n) < 2.7 n
// times that, relative (every prototype pole lies at least sin(pi / 2n) from the imaginary
// axis); the product's own rounding adds a few units per factor.
struct ExactResponse {
    Complex response;
    double error;
};

template <std::size_t n>
inline ExactResponse exact_band_response(const PrewarpedBand& band, double w) {
    const double W = band.fs2 * std::tan(0.5 * w);
    const double other = band.w0 * (band.w0 / W);
    const double omega = (W - other) / (2.0 * band.h);
    Complex d = 1.0;
    for (const Complex& p : prototype_poles<n>()) d = times(d, Complex(-p.real(), omega - p.imag()));
    const double omega_error = 8.0 * kUnitRoundoff * ((W + other) / (2.0 * band.h));
    const Complex response = std::conj(d) / std::norm(d);
    return {response, std::sqrt(std::norm(response)) * (2.7 * n * omega_error + 8.0 * n * kUnitRoundoff)};
}

// What a check holds at its frequency: the running output within kPassbandTolerance of the exact
// design's (`value`, with the exact response and its error), or the running gain on the passband or
// the stopband side of 1/sqrt(2) (3 % inside and outside a cutoff).
struct Promise {
    enum Kind { value, passband_side, stopband_side } kind;
    ExactResponse exact = {1.0, 0.0};
    // At least this far from the exact response (see DesignCheckpoints::smooth): four times what
    // rounding the feedback coefficients by a unit moves the response by. The stored design's own
    // distance turns with that rounding from one design to the next (a test holds it within sixteen
    // times it); taken at least this far, a band's score falls smoothly with the rate, and a rate
    // judged with room is not refused a step below by its coefficients' luck (checked densely on a
    // thousand rates named).
    double design_floor = 0.0;

    [[gnu::always_inline]] Check operator()(const ResponseAt& g) const {
        constexpr double half_power = 0.7071067811865476;
        if (kind == value)
            return {(std::max(std::sqrt(std::norm(g.response - exact.response)), design_floor) + g.room()) + exact.error,
                    kPassbandTolerance};
        if (kind == passband_side) return {half_power, g.gain() - g.room()};
        return {g.gain() + g.room(), half_power};
    }
};

// One check at a point, from the cheapest bound to the tightest: the stored gains with the bound for
// any input, which holds at every frequency, then with light_deviation, then the running bound of a
// sine there, plain and near the poles (running_check). Judged, the first that holds decides (each
// is a bound, none below the running one); scored, the smallest ratio, except that the bound for any
// input within half its limit is taken as it is.
template <bool Scored, std::size_t S>
[[gnu::always_inline]] inline double judge_at(const std::array<ButterworthSection, S>& sections, const CascadeNorms<S>& norms,
                       const AnyInput<S>& any, const FrequencyPoint& point, double w, Promise promise, bool smooth) {
    StoredAt<S> g = promise.kind == Promise::value ? stored_at<S, true>(sections, norms, point)
                                                   : stored_at<S, false>(sections, norms, point);
    if (smooth && promise.kind == Promise::value) promise.design_floor = 4.0 * g.coefficients * g.gain;
    Check cheap = promise(g.with_deviation(any.deviation));
    if (Scored ? cheap.bound <= 0.5 * cheap.limit : cheap.holds()) return outcome<Scored>(cheap);
    // Where that fails and the plain evaluation's own error is large (a point near the poles), the
    // gains are taken again without cancellation before light_deviation judges them; the running
    // bound's plain try would fail the same way, and is left to last.
    const bool near_poles = !point.edge && !(g.evaluation <= kNearPolesThreshold);
    if (near_poles) {
        const StoredAt<S> near = promise.kind == Promise::value ? stored_at_near_poles<S, true>(sections, norms, point)
                                                                : stored_at_near_poles<S, false>(sections, norms, point);
        if (near.evaluation < g.evaluation) g = near;
    }
    if (!Scored && promise(g.with_deviation(light_deviation(norms, any, g, point.edge))).holds()) return 0.0;
    const double running = running_check<Scored>(sections, norms, point, w, promise, near_poles);
    const double first = outcome<Scored>(cheap);
    return running < first ? running : first;
}

// The checks of a design (see kPassbandTolerance) on its bounds, one after the other. Judged, they
// stop at the first that fails and return 0 when all hold, infinity otherwise; scored, they return
// the largest ratio of a bound to its limit, at most 1 when all hold, which varies smoothly with the
// design (the advice walks it toward 1). A NaN counts as a failure either way.
template <bool Scored, std::size_t S>
inline double response_checks(const std::array<ButterworthSection, S>& sections, const CascadeNorms<S>& norms,
                              const DesignCheckpoints& at) {
    const AnyInput<S> any = any_input(norms);
    double worst = 0.0;
    // Whether the check fails, for the sequence to stop at.
    const auto fails = [&](const FrequencyPoint& point, double w, const Promise& promise) {
        const double r = judge_at<Scored>(sections, norms, any, point, w, promise, at.smooth && at.n_cutoffs == 2);
        if (!(r <= worst)) worst = r == r ? r : HUGE_VAL;
        return !Scored && worst != 0.0;
    };
    const FrequencyPoint centre = at.reference_z1 != 0.0 ? FrequencyPoint(at.reference, at.reference_z1)
                                                          : FrequencyPoint(at.reference);
    if (fails(centre, at.reference, {Promise::value})) return worst;
    // A band's output at its cutoffs and just inside them. Where the bound for any input holds half
    // the tolerance there, the sections' gains are moderate, and the rounding of the stored
    // coefficients moves the stored response by far less than the other half from the exact one:
    // nothing more to judge.
    const bool values = at.n_cutoffs == 2 && !(any.deviation <= 0.5 * kPassbandTolerance);
    for (std::size_t i = 0; i < at.n_cutoffs; ++i) {
        const DesignCutoff& c = at.cutoffs[i];
        const double up = c.w * (1.0 + kCutoffTolerance);
        const double down = c.w * (1.0 - kCutoffTolerance);
        // The passband side goes no further than the reference frequency: a band narrower than
        // that is judged at its centre, a highpass within 3 % of Nyquist at Nyquist.
        const bool at_reference = c.passband_above ? !(up < at.reference) : !(down > at.reference);
        const double pass = c.passband_above ? up : down;
        const double w_inside = at_reference ? at.reference : pass;
        const FrequencyPoint inside = at_reference ? centre : FrequencyPoint(pass);
        if (fails(inside, w_inside, {Promise::passband_side})) return worst;
        // A stopband side beyond Nyquist has nothing to judge.
        const double stop = c.passband_above ? down : up;
        if (stop < kPi && fails(FrequencyPoint(stop), stop, {Promise::stopband_side})) return worst;
        if (!values) continue;
        if (fails(FrequencyPoint(c.w), c.w, {Promise::value, exact_band_response<S>(at.band, c.w)})) return worst;
        if (!at_reference && fails(inside, w_inside, {Promise::value, exact_band_response<S>(at.band, w_inside)}))
            return worst;
    }
    return worst;
}

template <std::size_t S>
inline bool responds_as_designed(const std::array<ButterworthSection, S>& sections, const CascadeNorms<S>& norms,
                                 const DesignCheckpoints& at) {
    return response_checks<false>(sections, norms, at) == 0.0;
}

inline bool has_sine_reference(const DesignCheckpoints& at) { return at.reference > 0.0 && at.reference < kPi; }

// The judgements with the tighter bounds: rare, so kept out of the first one's way.
template <std::size_t S>
[[gnu::noinline, gnu::cold]] DesignFault refined_fault(const std::array<ButterworthSection, S>& sections,
                                                      CascadeNorms<S> norms, const DesignCheckpoints& at) {
    norms.refine_by_partial_fractions(sections);
    if (responds_as_designed(sections, norms, at)) return DesignFault::none;
    norms.refine_by_moments(sections, has_sine_reference(at));
    return responds_as_designed(sections, norms, at) ? DesignFault::none : DesignFault::response;
}

}  // namespace iir_detail

// The fault of a stored Butterworth cascade, if any. A design the cheap bounds accept is accepted;
// one they refuse is judged again with the tighter ones, so the outcome is that of the smallest
// bounds either way.
template <std::size_t S>
inline DesignFault design_fault(const std::array<ButterworthSection, S>& sections, const DesignCheckpoints& at) {
    for (const ButterworthSection& s : sections)
        if (!section_is_stable(s)) return DesignFault::unstable;
    const CascadeNorms<S> norms = cascade_norms(sections);
    if (iir_detail::responds_as_designed(sections, norms, at)) return DesignFault::none;
    return iir_detail::refined_fault(sections, norms, at);
}

// How far a stored cascade is from its limits on its refined bounds (partial fractions and moments,
// each never looser than the bound it refines): the largest ratio of a bound to its limit, at most 1
// exactly when design_fault accepts it (its cheaper first pass only ever accepts what these do),
// infinite when a section is unstable.
template <std::size_t S>
[[gnu::cold]] inline double design_score(const std::array<ButterworthSection, S>& sections, const DesignCheckpoints& at) {
    for (const ButterworthSection& s : sections)
        if (!section_is_stable(s)) return HUGE_VAL;
    CascadeNorms<S> norms = cascade_norms(sections);
    norms.refine_by_partial_fractions(sections);
    norms.refine_by_moments(sections, iir_detail::has_sine_reference(at));
    return iir_detail::response_checks<true>(sections, norms, at);
}

// A design as the caller asks for it.
enum class ButterworthKind { lowpass, highpass, bandpass };

struct ButterworthRequest {
    ButterworthKind kind;
    float sample_rate;
    // The cutoff of a lowpass or highpass (the second unused), or a band's low and high cutoffs (Hz).
    float cutoffs[2];
};

// A request's sections, a band's in its first form (form_at), and the checkpoints they are judged at.
template <std::size_t N>
struct ButterworthDesign {
    std::array<ButterworthSection, N / 2> sections;
    DesignCheckpoints checkpoints;
};

template <std::size_t N>
inline ButterworthDesign<N> butterworth_design(const ButterworthRequest& r) {
    switch (r.kind) {
        case ButterworthKind::lowpass:
            return {lowpass_sections<N>(r.sample_rate, r.cutoffs[0]), lowpass_checkpoints(r.sample_rate, r.cutoffs[0])};
        case ButterworthKind::highpass:
            return {highpass_sections<N>(r.sample_rate, r.cutoffs[0]), highpass_checkpoints(r.sample_rate, r.cutoffs[0])};
        case ButterworthKind::bandpass:
            break;
    }
    const iir_detail::PrewarpedBand band = iir_detail::prewarped_band(r.sample_rate, r.cutoffs[0], r.cutoffs[1]);
    return {bandpass_sections<N>(band), bandpass_checkpoints(r.sample_rate, r.cutoffs[0], r.cutoffs[1], band)};
}

// The forms a request's sections may take, in the order they are tried: a band's facing form, then
// its form with zeros at both ends, where the arithmetic of the first would not hold the promise
// (a band crowding one end, whose sections facing that end round as much in their numerators as in
// their feedback); a lowpass or highpass has one form.
inline std::size_t form_count(const ButterworthRequest& r) { return r.kind == ButterworthKind::bandpass ? 2 : 1; }
inline BandForm form_at(std::size_t i) { return i == 0 ? BandForm::facing : BandForm::both_ends; }

// Calls `at(n)` with the order as a compile-time constant; an order other than 2, 4, 6 or 8 is the
// caller's fault.
template <class At>
inline auto with_order(std::size_t order, At at) {
    switch (order) {
        case 2: return at(std::integral_constant<std::size_t, 2>{});
        case 4: return at(std::integral_constant<std::size_t, 4>{});
        case 6: return at(std::integral_constant<std::size_t, 6>{});
        case 8: return at(std::integral_constant<std::size_t, 8>{});
        default: fail("Butterworth order must be 2, 4, 6 or 8");
    }
}

// Pays for every judgement.
struct Unbudgeted {
    bool operator()() const { return true; }
};

// The sections of a request's first accepted form, or of its first form, and how they were judged
// (see judged_design).
template <std::size_t N>
struct JudgedDesign {
    std::array<ButterworthSection, N / 2> sections;
    double outcome;

    // Judged (not scored): the forms share their feedback, and so whether a section is unstable.
    DesignFault fault() const {
        if (outcome <= 1.0) return DesignFault::none;
        for (const ButterworthSection& s : sections)
            if (!section_is_stable(s)) return DesignFault::unstable;
        return DesignFault::response;
    }
};

// A request judged in each form of its sections in turn, up to the first accepted, each only where
// `afford()` pays for it (the advice's budget; one it does not pay for counts as refused). Judged,
// the outcome is 0 where a form is accepted and infinity where none is; scored, the least of the
// forms' scores (design_score; `smooth`, see DesignCheckpoints::smooth). Either way it is at most 1
// exactly when a form judged is accepted.
template <std::size_t N, bool Scored = false, class Afford = Unbudgeted>
inline JudgedDesign<N> judged_design(const ButterworthRequest& r, bool smooth = false, Afford afford = {}) {
    ButterworthDesign<N> d = butterworth_design<N>(r);
    d.checkpoints.smooth = smooth;
    JudgedDesign<N> judged{d.sections, HUGE_VAL};
    for (std::size_t i = 0; i < form_count(r) && !(judged.outcome <= 1.0) && afford(); ++i) {
        if (i > 0) d.sections = bandpass_sections<N>(d.checkpoints.band, form_at(i));
        const double outcome = Scored ? design_score(d.sections, d.checkpoints)
                                      : design_fault(d.sections, d.checkpoints) == DesignFault::none ? 0.0 : HUGE_VAL;
        if (outcome < judged.outcome) judged = {d.sections, outcome};
    }
    return judged;
}

// A request's verdict, and its outcome as judged_design takes it, for an order known at run time.
inline DesignFault butterworth_fault(const ButterworthRequest& r, std::size_t order) {
    return with_order(order, [&](auto n) { return judged_design<n()>(r).fault(); });
}

template <bool Scored = true, class Afford = Unbudgeted>
inline double butterworth_score(const ButterworthRequest& r, std::size_t order, bool smooth = false,
                                Afford afford = {}) {
    return with_order(order, [&](auto n) { return judged_design<n(), Scored>(r, smooth, afford).outcome; });
}

}  // namespace vantelis
