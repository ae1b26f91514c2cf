// Bounds on the l1 norms of a float64 Butterworth cascade's impulse responses: the largest factor
// by which each carries a bounded sequence. Each section's own rounding reaches the cascade's output
// through its path, 1/A_i B_{i+1}/A_{i+1} ... B_{S-1}/A_{S-1}; the l1 norm of that path is what the
// guard (iir_guard.hpp) multiplies the rounding by.
//
// Three bounds, from the cheapest: products of the sections' own norms; partial fractions, which
// keep the path's parts where they are but lose where its poles crowd together; and a bound from the
// path's energy moments, sum g^2, sum n g^2 and sum n^2 g^2, taken exactly from the poles and
// residues and turned into a bound on sum |g| by Cauchy-Schwarz. That last one follows the path's
// impulse response as a whole, where the other two add up its parts, and stays within about 20 % of
// the true norm where poles crowd the unit circle near 0 Hz or Nyquist. It is computed in ball
// arithmetic, so the bound holds whatever the rounding of its own computation.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>

#include "iir.hpp"

namespace vantelis {

namespace iir_detail {

using Complex = std::complex<double>;

// a b, written out: the library's product may call a routine that sorts out infinities and NaN on
// every product; this is the same formula, with the same results for finite values.
[[gnu::always_inline]] inline Complex times(const Complex& a, const Complex& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

inline constexpr double kUnitRoundoff = 0x1p-53;
inline constexpr double kCloseFactor = 1e-12;  // |1 - p_m/p_k|^2 below which partial fractions give up

// ---------------------------------------------------------------------------------------------
// Ball arithmetic: a complex value and a bound on its distance from the exact value it stands for.
// Each operation widens the bound by what its operands' bounds allow and by its own rounding (round
// to nearest, no fused operations; generous multiples of the unit roundoff), so the exact result of
// the same operations on any values within the operands' balls lies within the result's ball. The
// bound's own arithmetic is covered by a relative margin, and underflow by an absolute one.

struct Ball {
    Complex mid;
    double rad = 0.0;
};

inline double widened(double r) { return r * (1.0 + 0x1p-45) + 0x1p-1000; }
// Upper and lower bounds on |z|, without a square root: within a factor sqrt(2) of it.
inline double upper_abs(Complex z) { return std::fabs(z.real()) + std::fabs(z.imag()); }
inline double lower_abs(Complex z) { return std::max(std::fabs(z.real()), std::fabs(z.imag())); }

inline Ball exact(double v) { return {Complex(v, 0.0), 0.0}; }

inline Ball operator+(const Ball& a, const Ball& b) {
    const Complex m = a.mid + b.mid;
    return {m, widened(a.rad + b.rad + 2.0 * kUnitRoundoff * upper_abs(m))};
}

inline Ball operator-(const Ball& a, const Ball& b) {
    const Complex m = a.mid - b.mid;
    return {m, widened(a.rad + b.rad + 2.0 * kUnitRoundoff * upper_abs(m))};
}

// Written out: the library's complex product may take a slow path for infinities.
inline Ball operator*(const Ball& a, const Ball& b) {
    const double ar = a.mid.real(), ai = a.mid.imag(), br = b.mid.real(), bi = b.mid.imag();
    const Complex m((ar * br) - (ai * bi), (ar * bi) + (ai * br));
    const double na = upper_abs(a.mid), nb = upper_abs(b.mid);
    return {m, widened(na * b.rad + nb * a.rad + a.rad * b.rad + 4.0 * kUnitRoundoff * na * nb)};
}

// Times an exact real.
inline Ball scaled(const Ball& a, double s) {
    const Complex m(a.mid.real() * s, a.mid.imag() * s);
    return {m, widened(std::fabs(s) * a.rad + 2.0 * kUnitRoundoff * upper_abs(m))};
}

inline Ball conj(const Ball& a) { return {std::conj(a.mid), a.rad}; }

// A ball that may hold 0 has no bounded inverse: its radius is then infinite.
inline Ball inverse(const Ball& b) {
    const double low = lower_abs(b.mid);
    if (!(b.rad < low)) return {Complex(0.0, 0.0), HUGE_VAL};
    const double n = std::norm(b.mid);
    const Complex m(b.mid.real() / n, -b.mid.imag() / n);
    return {m, widened(b.rad / (low * (low - b.rad)) + 8.0 * kUnitRoundoff / low)};
}

inline Ball operator/(const Ball& a, const Ball& b) { return a * inverse(b); }

// The square root of a positive real ball; |sqrt(x) - sqrt(m)| = |x - m| / (sqrt(x) + sqrt(m)).
inline Ball real_sqrt(const Ball& x) {
    const double m = x.mid.real();
    if (!(x.rad < m)) return {Complex(0.0, 0.0), HUGE_VAL};
    const double s = std::sqrt(m);
    return {Complex(s, 0.0), widened(x.rad / (s * (1.0 - 0x1p-50)) + kUnitRoundoff * s)};
}

inline double upper(const Ball& a) { return a.mid.real() + a.rad; }

// a * a as an exact sum hi + lo (Dekker's product, without fused operations).
inline void exact_square(double a, double& hi, double& lo) {
    constexpr double split = 134217729.0;  // 2^27 + 1
    const double t = split * a;
    const double a_hi = t - (t - a);
    const double a_lo = a - a_hi;
    hi = a * a;
    lo = ((a_hi * a_hi - hi) + 2.0 * a_hi * a_lo) + a_lo * a_lo;
}

// ---------------------------------------------------------------------------------------------
// One section's bounds, closed forms from its coefficients.

// Bounds on the l1 norms of a section's impulse responses: `feedback_l1` of 1/A, through which the
// section's own rounding reaches its output, and `section_l1` of B/A, through which an error in its
// input does.
struct SectionNorms {
    double feedback_l1;
    double section_l1;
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
inline double first_order_norm(RealPole pole, double zero) { return 1.0 + std::fabs(pole.p - zero) / pole.gap; }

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
        // Every response of 1/A sums to 1/A(1) and, alternated, to 1/A(-1): its norm is at least
        // either, which holds the bound up where the pole's angle is not resolved (rarely: the
        // division is taken only then).
        const double nearest = std::min(std::fabs(at_dc), std::fabs(at_nyquist));
        if (!(feedback * nearest >= 1.0)) feedback = 1.0 / nearest;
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
        // The response of 1/A keeps one sign, or alternates it, whichever pole is larger in
        // magnitude: its l1 norm is exactly 1/A(1) or 1/|A(-1)|, the larger of the two. Each sum
        // is off by at most two roundings of terms below 3 in magnitude, 2^-51 in all.
        const double nearest = std::min(std::fabs(at_dc), std::fabs(at_nyquist)) - 0x1p-50;
        feedback = nearest > 0.0 ? (1.0 + 0x1p-50) / nearest : HUGE_VAL;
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
    const double b0 = std::fabs(s.b0), b1 = std::fabs(s.b1), b2 = std::fabs(s.b2);
    const double per_input = ((((b1 + b2) + (b1 + b2)) + (b1 + b2)) + b0) + b_sum;
    const double per_output = (((std::fabs(a2) + std::fabs(a2)) + std::fabs(a2)) + std::fabs(a1)) + 1.0;
    return {feedback, std::min(whole, b_sum * feedback), {poles[0], poles[1]}, {inverse_gaps[0], inverse_gaps[1]},
            per_input, per_output, b_sum, (1.0 + std::fabs(a1)) + std::fabs(a2)};
}

// ---------------------------------------------------------------------------------------------
// Partial fractions of a path, in plain arithmetic: each factor 1 - p_m/p_k is computed from poles
// off by a few units of 2^-53 of their size, save the split between a section's two poles, the root
// of its discriminant a1^2 - 4 a2: that cancels as they close in, and the root is then off by a few
// units of 2^-53 divided by their distance, so a factor's relative error grows as it shrinks. Factors
// below 1e-6 are refused (the product bound holds there); just above that cut, over float32 rates
// and cutoffs at every order and kind, a factor was measured off by up to 2.4e-4 of itself, a term
// of the sum by 3.3e-4 and the sum by 1.7e-4, which the results' widening by 1e-3 covers.
//
// A bound on the l1 norm of (1/A_i) B_{i+1}/A_{i+1} ... B_{S-1}/A_{S-1}. The product of the
// sections' own bounds multiplies their peak gains, which in a wide bandpass lie far apart (each
// section is normalised at the centre, far from its own resonance); partial fractions keep the
// response's parts where they are. With the poles p_k of A_i ... A_{S-1} distinct, the response is
// sum_k c_k p_k^n, c_k = N(1/p_k) / prod_{m != k} (1 - p_m / p_k) with N the product of the
// numerators B_j as polynomials in z^-1, so the norm is at most sum_k |c_k| / (1 - |p_k|). Near
// coinciding poles that sum grows without bound, and `product`, the product of the sections'
// bounds, holds instead.
template <std::size_t S>
inline double partial_fractions(const std::array<ButterworthSection, S>& sections,
                                const std::array<SectionNorms, S>& norms, std::size_t poles_from,
                                std::size_t poles_to, std::size_t numerators_from, double through, double product) {
    double sum = through;
    for (std::size_t k = 2 * poles_from; k < 2 * poles_to; ++k) {
        const Complex p = norms[k / 2].poles[k % 2];
        if (p == 0.0) return product;
        // The second pole of a complex pair is the first's conjugate, and so is its coefficient.
        const bool pair = norms[k / 2].poles[1] == std::conj(norms[k / 2].poles[0]) && p.imag() != 0.0;
        if (pair && k % 2 == 1) continue;
        const Complex q = std::conj(p) / std::norm(p);
        Complex numerator = 1.0, denominator = 1.0;
        for (std::size_t j = numerators_from; j < poles_to; ++j)
            numerator = times(numerator, (sections[j].b0 + sections[j].b1 * q) + sections[j].b2 * times(q, q));
        for (std::size_t m = 2 * poles_from; m < 2 * poles_to; ++m)
            if (m != k) {
                const Complex factor = 1.0 - times(norms[m / 2].poles[m % 2], q);
                // Poles this close are not resolved in plain arithmetic.
                if (!(std::norm(factor) > kCloseFactor)) return product;
                denominator = times(denominator, factor);
            }
        const double term =
            std::sqrt(std::norm(numerator) / std::norm(denominator)) * norms[k / 2].inverse_gaps[k % 2];
        sum += pair ? 2.0 * term : term;
    }
    // Written so that a NaN or infinite sum leaves the product.
    sum *= 1.001;
    return sum < product ? sum : product;
}

template <std::size_t S>
inline double partial_fraction_norm(const std::array<ButterworthSection, S>& sections,
                                    const std::array<SectionNorms, S>& norms, std::size_t i, double product) {
    return partial_fractions(sections, norms, i, S, i + 1, 0.0, product);
}

// The same for the cascade's first sections, B_0/A_0 ... B_i/A_i, through which the input reaches
// section i's output. Its numerator has the degree of its denominator, so its response is
// K delta(n) + sum_k c_k p_k^n, K = prod b2_j / a2_j, with the residues as above: the norm is at
// most |K| + sum_k |c_k| / (1 - |p_k|).
template <std::size_t S>
inline double partial_fraction_prefix_norm(const std::array<ButterworthSection, S>& sections,
                                           const std::array<SectionNorms, S>& norms, std::size_t i, double product) {
    double through = 1.0;
    for (std::size_t j = 0; j <= i; ++j) through *= std::fabs(sections[j].b2 / sections[j].a2);
    return partial_fractions(sections, norms, 0, i + 1, 0, through, product);
}

// ---------------------------------------------------------------------------------------------
// Energy moments of a path, and the bound they give.
//
// The path's response g(n) = sum_k c_k p_k^n (n >= 0) over its distinct poles, so each moment
// M_m = sum_n n^m g(n)^2 is sum_{k,l} c_k c_l F_m(p_k p_l), with F_0(x) = 1/(1 - x),
// F_1(x) = x/(1 - x)^2 and F_2(x) = x (1 + x)/(1 - x)^3: no sum over samples, however slowly the
// response decays. By Cauchy-Schwarz with the weight 1 + ((n - n0)/tau)^2, for any n0 and tau > 0,
//     sum_{n >= 0} |g(n)| <= sqrt(W * (M_0 + (M_2 - 2 n0 M_1 + n0^2 M_0) / tau^2)),
// W = sum_{n >= 0} 1/(1 + ((n - n0)/tau)^2) <= tau (pi/2 + atan(n0/tau)) + 1 (a unimodal function
// sums to at most its integral plus its peak). With n0 the response's centre of energy and tau
// chosen well, this is within 10 to 20 % of the norm for the responses of poles crowding z = 1 or
// z = -1, which the partial fractions overstate tenfold. The first difference of the response,
// g(n) - g(n-1), has the residues c_k (1 - 1/p_k) (its value before n = 0 is 0, as the numerator's
// degree is at least two below the denominator's), so its norm, the response's total variation,
// comes the same way.

// A section's poles as balls; a complex pair is stored with the positive imaginary part first.
struct PoleBalls {
    Ball p[2];
    bool complex = false;
    bool valid = false;
};

inline PoleBalls pole_balls(const ButterworthSection& s) {
    PoleBalls out;
    // a1^2 - 4 a2, exact but for two roundings of numbers near the result.
    double hi, lo;
    exact_square(s.a1, hi, lo);
    const double t = hi - 4.0 * s.a2;
    const double d = t + lo;
    const Ball disc{Complex(d, 0.0), widened(kUnitRoundoff * (std::fabs(t) + std::fabs(d)))};
    if (!std::isfinite(d) || !(disc.rad < std::fabs(d))) return out;  // pole kind not resolved
    if (d < 0.0) {
        const Ball im = scaled(real_sqrt({Complex(-d, 0.0), disc.rad}), 0.5);
        out.p[0] = {Complex(-0.5 * s.a1, im.mid.real()), im.rad};
        out.p[1] = conj(out.p[0]);
        out.complex = true;
    } else {
        // The larger root without cancellation, the smaller from the product of the roots.
        const Ball root = real_sqrt(disc);
        const Ball big = scaled(exact(-s.a1) - scaled(root, std::copysign(1.0, s.a1)), 0.5);
        out.p[0] = big;
        out.p[1] = exact(s.a2) / big;
    }
    out.valid = std::isfinite(out.p[0].rad) && std::isfinite(out.p[1].rad);
    return out;
}

// p^2 B(1/p) = b0 p^2 + b1 p + b2, in factored form where the numerator is one of the designs'
// (zeros at z = 1 and -1), so that its value near those zeros keeps its relative accuracy.
inline Ball numerator_at(const ButterworthSection& s, const Ball& p, const Ball& p_plus_1, const Ball& p_minus_1) {
    if (s.b1 == 2.0 * s.b0 && s.b2 == s.b0) return scaled(p_plus_1 * p_plus_1, s.b0);
    if (s.b1 == -2.0 * s.b0 && s.b2 == s.b0) return scaled(p_minus_1 * p_minus_1, s.b0);
    if (s.b1 == 0.0 && s.b2 == -s.b0) return scaled(p_plus_1 * p_minus_1, s.b0);
    return (scaled(p, s.b0) + exact(s.b1)) * p + exact(s.b2);
}

struct Moments {
    Ball m0, m1, m2;  // sum g^2, sum n g^2, sum n^2 g^2
};

// A bound on sum |g| from the moments; infinite where they do not give one.
inline double moment_bound(const Moments& m) {
    const double m0 = m.m0.mid.real(), m1 = m.m1.mid.real(), m2 = m.m2.mid.real();
    if (!(m0 > 0.0) || !std::isfinite(upper(m.m2)) || !std::isfinite(upper(m.m0))) return HUGE_VAL;
    // The centre, rounded to a float's 24 bits so that 2 n0 and n0^2 are exact.
    const double centre = std::max(0.0, m1 / m0);
    if (!(centre < 0x1p60)) return HUGE_VAL;
    const double n0 = static_cast<float>(centre);
    // sum (n - n0)^2 g^2 = M2 - 2 n0 M1 + n0^2 M0: the balls' radii, and two roundings of terms
    // at most the sum of their magnitudes (widened for the bound's own arithmetic).
    const double a = 2.0 * n0 * m1, b = n0 * n0 * m0;
    const double spread_mid = (m2 - a) + b;
    const double spread_rad = widened((m.m2.rad + 2.0 * n0 * m.m1.rad + n0 * n0 * m.m0.rad) +
                                      4.0 * kUnitRoundoff * ((std::fabs(m2) + std::fabs(a)) + std::fabs(b)));
    const double s0 = upper(m.m0);
    const double q = std::max(0.0, spread_mid + spread_rad);
    // tau a little above the spread's root mean square, near the best for these responses (the
    // bound holds for any tau).
    const double rms = std::sqrt(q / s0);
    if (!(rms > 0.0)) return std::sqrt((1.0 + 1.0) * s0);  // a response of one sample
    const double tau = 1.25 * rms;
    const double w = tau * (1.5707963267948966 + std::atan(n0 / tau)) + 1.0;
    return std::sqrt((w * (1.0 + 0x1p-40)) * (s0 + q / (tau * tau))) * (1.0 + 0x1p-40);
}

// The moments' bounds for every path of a cascade: `l1[i]` on the norm of path i's response, and
// `variation[i]` (when asked for) on the norm of its first difference. Infinite where the balls do
// not resolve.
template <std::size_t S>
struct MomentNorms {
    std::array<double, S> l1;
    std::array<double, S> variation;
};

template <std::size_t S>
inline MomentNorms<S> moment_norms(const std::array<ButterworthSection, S>& sections, bool with_variation) {
    MomentNorms<S> out;
    out.l1.fill(HUGE_VAL);
    out.variation.fill(HUGE_VAL);
    // The poles, one representative of each complex pair (its conjugate implied) or each real pole.
    constexpr std::size_t P = 2 * S;
    std::array<Ball, P> pole{}, plus_1{}, minus_1{};
    std::array<bool, P> is_complex{};
    std::array<std::size_t, P> section_of{}, member_of{};
    std::array<PoleBalls, S> all;
    std::size_t reps = 0;
    for (std::size_t j = 0; j < S; ++j) {
        all[j] = pole_balls(sections[j]);
        if (!all[j].valid) return out;
        for (std::size_t m = 0; m < (all[j].complex ? 1u : 2u); ++m) {
            pole[reps] = all[j].p[m];
            is_complex[reps] = all[j].complex;
            section_of[reps] = j;
            member_of[reps] = m;
            plus_1[reps] = pole[reps] + exact(1.0);
            minus_1[reps] = pole[reps] - exact(1.0);
            ++reps;
        }
    }
    // F_0, F_1, F_2 at p_r p_s and, for two complex poles, at p_r conj(p_s), for every pair r <= s.
    struct Fs {
        Ball f[2][3];
    };
    const auto f_at = [](const Ball& x, Ball* f) {
        const Ball y = inverse(exact(1.0) - x);
        const Ball y2 = y * y;
        f[0] = y;
        f[1] = x * y2;
        f[2] = (x * (exact(1.0) + x)) * (y2 * y);
    };
    std::array<std::array<Fs, P>, P> fs;
    for (std::size_t r = 0; r < reps; ++r)
        for (std::size_t s = r; s < reps; ++s) {
            f_at(pole[r] * pole[s], fs[r][s].f[0]);
            if (is_complex[r] && is_complex[s]) f_at(pole[r] * conj(pole[s]), fs[r][s].f[1]);
        }
    // The moments of residues k over the poles from `first` on. Each term is the real part of
    // products of balls, taken at once: its error is what the balls allow, |a| rb + |b| ra + ra rb,
    // and its rounding, at most 3 u |a| |b| with |.| the sum of the parts' magnitudes; the sum's
    // own rounding is at most (terms) u times the sum of the terms' magnitudes. The weights are
    // powers of two, exact.
    const auto bound_of = [&](const std::array<Ball, P>& k, std::size_t first) {
        double value[3] = {0.0, 0.0, 0.0}, radius[3] = {0.0, 0.0, 0.0}, size[3] = {0.0, 0.0, 0.0};
        double terms = 0.0;
        const auto add = [&](int q, double weight, const Ball& a, const Ball& b) {
            const double v = a.mid.real() * b.mid.real() - a.mid.imag() * b.mid.imag();
            const double na = upper_abs(a.mid), nb = upper_abs(b.mid);
            value[q] += weight * v;
            radius[q] += weight * (na * b.rad + nb * a.rad + a.rad * b.rad + 3.0 * kUnitRoundoff * na * nb);
            size[q] += weight * std::fabs(v);
        };
        for (std::size_t r = first; r < reps; ++r)
            for (std::size_t s = r; s < reps; ++s) {
                // Both orders of an off-diagonal pair add alike, and each conjugate adds its own.
                const double twice = r == s ? 1.0 : 2.0;
                const Fs& f = fs[r][s];
                const Ball kk = k[r] * k[s];
                const bool both = is_complex[r] && is_complex[s];
                const double weight = (is_complex[r] || is_complex[s]) ? 2.0 * twice : twice;
                for (int q = 0; q < 3; ++q) add(q, weight, kk, f.f[0][q]);
                if (both) {
                    const Ball kc = k[r] * conj(k[s]);
                    for (int q = 0; q < 3; ++q) add(q, weight, kc, f.f[1][q]);
                }
                terms += both ? 2.0 : 1.0;
            }
        Moments m;
        Ball* sums[3] = {&m.m0, &m.m1, &m.m2};
        for (int q = 0; q < 3; ++q)
            *sums[q] = {Complex(value[q], 0.0), widened(radius[q] + terms * kUnitRoundoff * size[q])};
        return moment_bound(m);
    };
    // Path i's residues, c = p prod_{j > i} p^2 B_j(1/p) / prod_{m != p} (p - m) over the poles of
    // sections i ... S - 1, built from the last path to the first; those of its first difference
    // are c (p - 1) / p.
    std::array<Ball, P> num{}, den{};
    for (std::size_t i = S; i-- > 0;) {
        std::size_t first = reps;
        for (std::size_t r = 0; r < reps; ++r) {
            if (section_of[r] < i) continue;
            first = std::min(first, r);
            if (section_of[r] > i) {
                // Already in the path: section i's poles and section i + 1's numerator join.
                for (std::size_t m = 0; m < 2; ++m) den[r] = den[r] * (pole[r] - all[i].p[m]);
                num[r] = num[r] * numerator_at(sections[i + 1], pole[r], plus_1[r], minus_1[r]);
                continue;
            }
            // A pole of section i: every other pole of the path, and every later numerator.
            num[r] = pole[r];
            den[r] = exact(1.0);
            for (std::size_t j = i; j < S; ++j)
                for (std::size_t m = 0; m < 2; ++m)
                    if (j != i || m != member_of[r]) den[r] = den[r] * (pole[r] - all[j].p[m]);
            for (std::size_t j = i + 1; j < S; ++j)
                num[r] = num[r] * numerator_at(sections[j], pole[r], plus_1[r], minus_1[r]);
        }
        std::array<Ball, P> c{};
        for (std::size_t r = first; r < reps; ++r) c[r] = num[r] / den[r];
        out.l1[i] = bound_of(c, first);
        if (with_variation) {
            for (std::size_t r = first; r < reps; ++r) c[r] = c[r] * minus_1[r] / pole[r];
            out.variation[i] = bound_of(c, first);
        }
    }
    return out;
}

}  // namespace iir_detail

}  // namespace vantelis
