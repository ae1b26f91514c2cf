// For a refused Butterworth design, an accepted design near it, so that a refusal can say what to
// ask for instead: a cutoff, band edges, a lower order, or a lower sample rate.
//
// Nearness is in log frequency: two bands lie as far apart as the sum of the distances between their
// low edges and between their high edges (a lowpass or highpass has its cutoff alone). The accepted
// designs have no simple shape in those terms: a check can improve as an edge moves one way and then
// worsen (an order-8 band near 0 Hz is accepted only for high edges within an interval), and near
// the turning point the verdict flickers, as the stored coefficients' rounding moves the response by
// up to a few per cent of what the promise allows from one design to the next. So the search assumes
// no way of moving helps:
// - it starts from a design that the always-accepted distances of the class docstring put in reach
//   (checked, and taken further in where it is refused), so that it always ends on an accepted one;
// - where the request itself scores within 2 % of its limit, it looks at the designs a few float
//   steps around it first;
// - it follows rays from the request in sixteen directions spread evenly around it, each only as far
//   as it would beat the best design found so far, to where the guard's score (design_score: the
//   largest ratio of a bound to its limit, at most 1 exactly when accepted) first crosses 1, then
//   directions between the best and its neighbours;
// - it pulls each edge of the best design back toward the request as far as the design stays
//   accepted, and looks a little nearer still, where the flicker may accept a design.
// Every constant below says why it is there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "iir_guard.hpp"

namespace vantelis {

// What a refused design has too little room from, judged by the move that cures it.
enum class Crowding {
    zero,       // a cutoff, the lower band edge, or the whole band too close to 0 Hz
    nyquist,    // a cutoff, the upper band edge, or the whole band too close to Nyquist
    narrow,     // a band too narrow: the cure widens it
    wide,       // a band too wide for a lower edge this close to 0 Hz: the cure lowers its upper edge
    both_ends,  // a band reaching too close to both 0 Hz and Nyquist
};

enum class AdvisedChange {
    cutoff,       // a lowpass or highpass cutoff
    low_cutoff,   // a band's lower edge, the upper one kept
    high_cutoff,  // a band's upper edge, the lower one kept
    centre,       // both edges apart or together, their geometric centre kept
    ratio,        // both edges the same way, the ratio between them kept
    both,         // both edges, each by its own amount
};

// An accepted design near a refused one. `nearest` differs from the refused request in what `change`
// names, each moved value rounded to three significant digits of its distance from where it moves
// away from (0 Hz, Nyquist, the other edge, or the band's centre), or to as many more as keep the
// rounding within 2 % of the move, where that is still accepted. `found` is false only where no
// accepted design was found at all (then `nearest` is the request). `rate`, for a lowpass or a band
// that a lower sample rate keeps as asked, is such a rate, named with a margin: every rate from it
// down to just above 4 times the cutoff (a band's high cutoff) is accepted too; otherwise 0.
// `lower_order` is the highest order below the requested one that accepts the request as it is, or 0.
struct DesignAdvice {
    Crowding where;
    AdvisedChange change;
    ButterworthRequest nearest;
    bool found;
    float rate;
    std::size_t lower_order;
};

namespace iir_detail {

// log of a score, large where the score is infinite or NaN (an unstable design), so that a search
// can still move toward the accepted side.
inline double log_score(double score) {
    constexpr double kCap = 700.0;
    return score > 0.0 ? std::min(std::log(score), kCap) : (score == 0.0 ? -kCap : kCap);
}

// A stretch of a parameter t whose `bad` end is refused (log score above 0) and whose `good` end is
// accepted.
struct Bracket {
    double t_bad, f_bad, t_good, f_good;

    // t with its log score f as the end of its side.
    void place(double t, double f) {
        if (f > 0.0) {
            t_bad = t;
            f_bad = f;
        } else {
            t_good = t;
            f_good = f;
        }
    }
};

// The bracket closed in around a crossing until no wider than `width`, or until its ends are
// `resolved` (the same design or neighbours, in float32). Regula falsi with the Illinois step,
// which keeps it from stalling on one side; a step that did not halve the bracket over two is
// followed by a halving, as is a step from an end whose score is capped.
template <class LogScoreAt, class Resolved>
inline void close_in(LogScoreAt f, Bracket& k, double width, Resolved resolved) {
    int side = 0;  // which end the last step kept: -1 the bad one, +1 the good one
    // The bracket's width now, one step ago and two steps ago.
    double last = std::fabs(k.t_good - k.t_bad), one_ago = HUGE_VAL, two_ago = HUGE_VAL;
    for (int step = 0; step < 48 && last > width && !resolved(k.t_bad, k.t_good); ++step) {
        double t;
        if (k.f_bad < 600.0 && k.f_good > -600.0 && !(last > 0.5 * two_ago)) {
            t = k.t_good - k.f_good * (k.t_good - k.t_bad) / (k.f_good - k.f_bad);
            // At least a tenth of the bracket from either end, so that it always shrinks.
            const double lo = std::min(k.t_bad, k.t_good), hi = std::max(k.t_bad, k.t_good), margin = 0.1 * (hi - lo);
            t = std::clamp(t, lo + margin, hi - margin);
        } else {
            t = 0.5 * (k.t_bad + k.t_good);
        }
        const double ft = f(t);
        if (ft <= 0.0) {
            k.t_good = t;
            k.f_good = ft;
            if (side == 1) k.f_bad *= 0.5;
            side = 1;
        } else {
            k.t_bad = t;
            k.f_bad = ft;
            if (side == -1) k.f_good *= 0.5;
            side = -1;
        }
        two_ago = one_ago;
        one_ago = last;
        last = std::fabs(k.t_good - k.t_bad);
    }
}

// Two requests the same but for a step of at most one float in each frequency: nothing lies
// between them.
inline bool neighbours(const ButterworthRequest& a, const ButterworthRequest& b) {
    const auto close = [](float x, float y) {
        return x == y || std::nextafter(x, HUGE_VALF) == y || std::nextafter(x, -HUGE_VALF) == y;
    };
    return close(a.sample_rate, b.sample_rate) && close(a.cutoffs[0], b.cutoffs[0]) &&
           close(a.cutoffs[1], b.cutoffs[1]);
}

// A move found along a ray: its length and the design's log score there.
struct Move {
    double t, f;
};

// Along a ray of designs at(t), t > 0, from a refused one (t = 0, log score f0) to an accepted one at
// t = `good` (log score f_good): about the smallest accepted t, to a relative `width` of t. Searched
// in log t, where the scores of designs crowding an end follow a power law: a first try where the
// score would cross 1 if it fell as the square of a distance that grows by e^t (the case of an edge
// near 0 Hz), then regula falsi between a refused and an accepted design. Where the first try is
// accepted, tries 16 times nearer follow until one is refused; moves as small as 16^-8 of the first
// try count as none (the design then lies within a float step or two of being accepted).
template <class DesignAt, class LogScoreOf>
inline Move smallest_accepted_move(DesignAt at, LogScoreOf score_of, double f0, double good, double f_good,
                                   double width) {
    const auto f = [&](double u) { return score_of(at(std::exp(u))); };
    Bracket k{-HUGE_VAL, f0, std::log(good), f_good};
    const double first = std::log(f0 < 600.0 ? std::min(0.65 * f0, good) : good);
    if (first < k.t_good) k.place(first, f(first));
    for (int i = 0; i < 8 && k.t_bad == -HUGE_VAL; ++i) {
        const double down = k.t_good - 2.772588722239781;  // log 16
        k.place(down, f(down));
    }
    if (k.t_bad != -HUGE_VAL)
        close_in(f, k, width, [&](double u_bad, double u_good) {
            return neighbours(at(std::exp(u_bad)), at(std::exp(u_good)));
        });
    return {std::exp(k.t_good), k.f_good};
}

// `value`, moved by `move` Hz from the refused design away from `from` (0 Hz, Nyquist, the other
// edge or the band's centre), with its distance from `from` rounded up to three significant digits,
// or to as many more as keep the rounding within 2 % of the move: the first of four such roundings
// that `accepts`, or `value`.
template <class Accepts>
inline float readable(float value, double from, double move, Accepts accepts) {
    const double distance = std::fabs(static_cast<double>(value) - from);
    if (!(distance > 0.0) || !std::isfinite(distance) || !(move > 0.0)) return value;
    const double side = value >= from ? 1.0 : -1.0;
    double unit = std::pow(10.0, std::floor(std::log10(distance)) - 2.0);
    for (int digits = 3; digits < 12 && unit > 0.02 * move; ++digits) unit *= 0.1;
    double steps = std::ceil(distance / unit);
    for (int attempt = 0; attempt < 4; ++attempt, steps += 1.0) {
        const float v = static_cast<float>(from + side * steps * unit);
        if (std::fabs(static_cast<double>(v) - from) >= distance && accepts(v)) return v;
    }
    return value;
}

// The always-accepted distances the class docstring states, as fractions of the sample rate: a
// cutoff this far from 0 Hz and Nyquist, by order.
inline double accepted_cutoff_distance(std::size_t order) {
    switch (order) {
        case 2: return 1.0 / 1000000.0;
        case 4: return 1.0 / 650000.0;
        case 6: return 1.0 / 460000.0;
        default: return 1.0 / 340000.0;
    }
}

// A region of bands the docstring states are always accepted: each edge within its range (Hz), the
// high edge at least `ratio` times the low one.
struct BandRegion {
    double low_min, low_max, high_min, high_max, ratio;
};

// The regions for an order at this rate.
inline std::size_t accepted_band_regions(std::size_t order, double fs, BandRegion (&out)[3]) {
    const double nyquist = 0.5 * fs;
    std::size_t n = 0;
    if (order == 8) {
        const double d = fs / 9500.0;
        out[n++] = {d, nyquist - d, d, nyquist - d, 1.5};
        out[n++] = {fs / 100000.0, HUGE_VAL, 0.0, 0.25 * fs, 1.5};
    } else {
        const double d = fs / (order == 2 ? 480000.0 : order == 4 ? 230000.0 : 150000.0);
        out[n++] = {d, nyquist - d, d, nyquist - d, 1.5};
    }
    out[n++] = {fs / 21000.0, HUGE_VAL, 0.0, 0.25 * fs, 1.02};
    return n;
}

// The band of a region nearest (lo, hi) in the sum of the edges' log moves: each edge brought into
// its range, then, where the band is narrower than the ratio, widened, by its high edge as far as
// its range allows and then by its low edge (every split costs the same). False where the region
// holds no band there.
inline bool nearest_in(const BandRegion& g, double lo, double hi, double& out_lo, double& out_hi) {
    lo = std::clamp(lo, g.low_min, g.low_max);
    hi = std::clamp(hi, g.high_min, g.high_max);
    if (hi < lo * g.ratio) {
        hi = std::min(g.high_max, lo * g.ratio);
        lo = std::min(lo, hi / g.ratio);
    }
    out_lo = lo;
    out_hi = hi;
    return lo >= g.low_min && hi <= g.high_max && hi >= lo * g.ratio && lo > 0.0;
}

// How a request is judged while the advice searches: its log score, the cheaper verdict, and only
// among the designs the caller could ask for (a ray may leave that range).
struct AdviceJudge {
    std::size_t order;
    bool band;

    bool valid(const ButterworthRequest& r) const {
        const float top = r.sample_rate * 0.5f;
        return band ? (r.cutoffs[0] > 0.0f && r.cutoffs[0] < r.cutoffs[1] && r.cutoffs[1] < top)
                    : (r.cutoffs[0] > 0.0f && r.cutoffs[0] < top);
    }
    double score(const ButterworthRequest& r) const {
        return valid(r) ? log_score(butterworth_score(r, order)) : 700.0;
    }
    bool accepted(const ButterworthRequest& r) const {
        return valid(r) && butterworth_fault(r, order) == DesignFault::none;
    }
    // The log score, as the searches take it.
    double operator()(const ButterworthRequest& r) const { return score(r); }
};

// The best design found so far, and its distance from the request.
struct Nearest {
    ButterworthRequest request;
    bool band;
    ButterworthRequest design;
    double distance = HUGE_VAL;

    double distance_of(const ButterworthRequest& r) const {
        const double low = std::fabs(std::log(static_cast<double>(r.cutoffs[0]) / request.cutoffs[0]));
        return band ? low + std::fabs(std::log(static_cast<double>(r.cutoffs[1]) / request.cutoffs[1])) : low;
    }
    // `r` with its log score `f`: kept where it is accepted and nearer.
    bool take(const ButterworthRequest& r, double f) {
        const double d = distance_of(r);
        if (!(f <= 0.0) || !(d < distance)) return false;
        design = r;
        distance = d;
        return true;
    }
};

// The nearest design that the always-accepted distances promise, where the guard accepts it;
// otherwise the distances taken four times larger, up to three times; last, the octave mid-band.
inline void start_from_promised(const AdviceJudge& judge, Nearest& best) {
    const ButterworthRequest& q = best.request;
    const double fs = q.sample_rate, lo0 = q.cutoffs[0], hi0 = q.cutoffs[1];
    const auto consider = [&](double lo, double hi) {
        ButterworthRequest r = q;
        r.cutoffs[0] = static_cast<float>(lo);
        r.cutoffs[1] = judge.band ? static_cast<float>(hi) : 0.0f;
        if (best.distance_of(r) < best.distance) best.take(r, judge.accepted(r) ? 0.0 : 700.0);
    };
    for (double widen = 1.0; widen <= 64.0 && best.distance == HUGE_VAL; widen *= 4.0) {
        if (!judge.band) {
            const double d = std::min(accepted_cutoff_distance(judge.order) * widen, 0.25) * fs;
            consider(std::clamp(lo0, d, fs * 0.5 - d), 0.0);
            continue;
        }
        BandRegion regions[3];
        const std::size_t n = accepted_band_regions(judge.order, fs, regions);
        for (std::size_t i = 0; i < n; ++i) {
            BandRegion g = regions[i];
            g.low_min = std::min(g.low_min * widen, 0.125 * fs);
            g.high_max = std::max(0.5 * fs - (0.5 * fs - g.high_max) * widen, 0.375 * fs);
            g.low_max = std::min(g.low_max, g.high_max / g.ratio);
            g.high_min = std::max(g.high_min, g.low_min * g.ratio);
            double lo, hi;
            if (nearest_in(g, lo0, hi0, lo, hi)) consider(lo, hi);
        }
    }
    if (best.distance == HUGE_VAL) consider(fs / (8.0 * std::sqrt(2.0)), fs / (4.0 * std::sqrt(2.0)));
}

// The search among bands: the edges move by e^(a t) and e^(b t), |a| + |b| = 1, so that t is the
// distance. A direction is a point s on the perimeter of that circle, s = 0 at (1, 0) (the low edge
// up) and s = 1 at (0, 1), counterclockwise, s in [0, 4).
class BandSearch {
public:
    BandSearch(const AdviceJudge& judge, Nearest& best, double f0)
        : judge_(judge),
          best_(best),
          lo0_(best.request.cutoffs[0]),
          hi0_(best.request.cutoffs[1]),
          nyquist_(best.request.sample_rate * 0.5f),
          f0_(f0) {}

    static void direction(double s, double& a, double& b) {
        s = s - 4.0 * std::floor(s / 4.0);
        const double q = std::floor(s), r = s - q;
        const double x = 1.0 - r, y = r;
        a = q == 0.0 ? x : q == 1.0 ? -y : q == 2.0 ? -x : y;
        b = q == 0.0 ? y : q == 1.0 ? x : q == 2.0 ? -y : -x;
    }

    // The perimeter position of moves (t_low, t_high) of the edges.
    static double position(double t_low, double t_high) {
        const double d = std::fabs(t_low) + std::fabs(t_high);
        const double a = t_low / d, b = t_high / d;
        return a >= 0.0 && b >= 0.0 ? b : a < 0.0 && b >= 0.0 ? 1.0 - a : a < 0.0 ? 2.0 - b : 3.0 + a;
    }

    ButterworthRequest at(double a, double b, double t) const {
        ButterworthRequest r = best_.request;
        r.cutoffs[0] = static_cast<float>(lo0_ * std::exp(a * t));
        r.cutoffs[1] = static_cast<float>(hi0_ * std::exp(b * t));
        return r;
    }

    // How far a ray stays a band below Nyquist.
    double reach(double a, double b) const {
        double t = HUGE_VAL;
        if (b > 0.0) t = std::min(t, std::log(static_cast<double>(nyquist_) / hi0_) / b);
        if (a > b) t = std::min(t, std::log(hi0_ / lo0_) / (a - b));
        return t;
    }

    // Where the request scores within 2 % of its limit, the flicker may accept a design a few float
    // steps away. First every design one, two and three float steps away in all (the steps of the
    // two edges summed), then rings 4, 8, ... up to 128 steps of 2^-23 (a float's relative step, at
    // most) away, eight directions each: until one holds an accepted design.
    void around_the_request() {
        if (!(f0_ < 0.0198)) return;  // log 1.02
        const ButterworthRequest& q = best_.request;
        for (int n = 1; n <= 3; ++n) {
            bool found = false;
            for (int i = -n; i <= n; ++i)
                for (const int sign : {-1, 1}) {
                    const int j = sign * (n - std::abs(i));
                    if (j == 0 && sign < 0) continue;
                    ButterworthRequest p = q;
                    for (int k = 0; k < std::abs(i); ++k) p.cutoffs[0] = std::nextafter(p.cutoffs[0], i > 0 ? HUGE_VALF : 0.0f);
                    for (int k = 0; k < std::abs(j); ++k) p.cutoffs[1] = std::nextafter(p.cutoffs[1], j > 0 ? HUGE_VALF : 0.0f);
                    found = best_.take(p, judge_.score(p)) || found;
                }
            if (found) return;
        }
        for (double r = 0x1p-21; r <= 0x1p-16 && r < best_.distance; r *= 2.0) {
            bool found = false;
            for (int k = 0; k < 8; ++k) {
                double a, b;
                direction(0.5 * k, a, b);
                if (!(r < reach(a, b))) continue;
                const ButterworthRequest p = at(a, b, r);
                found = best_.take(p, judge_.score(p)) || found;
            }
            if (found) return;
        }
    }

    // Sixteen directions a quarter apart (each edge alone, both by the same ratio, one three times
    // the other, each way), the single edges first, as they are most often the nearest; then, around
    // the best, directions an eighth, a sixteenth and a thirty-second away, where the accepted
    // designs' border bends between two of the sixteen.
    void rays() {
        for (const double s : {0.0, 1.0, 2.0, 3.0, 0.5, 1.5, 2.5, 3.5, 0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75})
            ray(s);
        if (best_s_ < 0.0) return;
        for (double step = 0.125; step >= 0.03125; step *= 0.5) {
            const double centre = best_s_;
            ray(centre - step);
            ray(centre + step);
        }
    }

    // Each moved edge of the best design pulled back toward where it was, the other staying, as far
    // as the band is still accepted.
    void pull_back(std::size_t edge) {
        const double from = edge == 0 ? lo0_ : hi0_;
        const double moved = std::log(static_cast<double>(best_.design.cutoffs[edge]) / from);
        if (moved == 0.0) return;
        const ButterworthRequest kept = best_.design;
        const auto back = [&](double t) {
            ButterworthRequest r = kept;
            r.cutoffs[edge] = static_cast<float>(from * std::exp(std::copysign(t, moved)));
            return r;
        };
        const double f_home = judge_.score(back(0.0));
        if (best_.take(back(0.0), f_home)) return;
        const Move m = smallest_accepted_move(back, judge_, f_home, std::fabs(moved), judge_.score(kept), 3e-3);
        best_.take(back(m.t), m.f);
    }

    // Where the verdict flickers, a design a little nearer than the crossing can be accepted by the
    // luck of its rounding: around the best direction, rings 1.5 %, 3 %, ... up to 15 % nearer, five
    // directions each, while the best design on a ring scores within 3 % of 1. The stored response's
    // error, which makes the flicker, only ever adds to a score, so the lowest score on a ring is near
    // what its luckiest design can reach.
    void nearer_by_luck() {
        const double d = best_.distance;
        const double s0 = position(std::log(static_cast<double>(best_.design.cutoffs[0]) / lo0_),
                                   std::log(static_cast<double>(best_.design.cutoffs[1]) / hi0_));
        for (int k = 1; k <= 10; ++k) {
            const double rho = d * (1.0 - 0.015 * k);
            bool near = false;
            for (const double j : {0.0, -1.0, 1.0, -2.0, 2.0}) {
                double a, b;
                direction(s0 + j / 32.0, a, b);
                if (!(rho < reach(a, b))) continue;
                const ButterworthRequest r = at(a, b, rho);
                const double f = judge_.score(r);
                near = near || f <= 0.0296;  // log 1.03
                best_.take(r, f);
            }
            if (!near) return;
        }
    }

private:
    // A ray is searched only where it beats the best by 2 %, and only if the design at that distance
    // is accepted (one that enters the accepted designs and leaves them again before there is passed
    // over, its neighbours and the refinement taking its place); its crossing is found to 1 % of its
    // length, enough to tell the best ray (the pull-backs then find the best design's to 0.3 %).
    void ray(double s) {
        double a, b;
        direction(s, a, b);
        const double limit = std::min(reach(a, b) * (1.0 - 1e-9), 0.98 * best_.distance);
        if (!(limit > 0.0)) return;
        const double f_end = judge_.score(at(a, b, limit));
        if (f_end > 0.0) return;
        const auto along = [&](double t) { return at(a, b, t); };
        const Move m = smallest_accepted_move(along, judge_, f0_, limit, f_end, 1e-2);
        if (best_.take(at(a, b, m.t), m.f)) best_s_ = s;
    }

    const AdviceJudge& judge_;
    Nearest& best_;
    double lo0_, hi0_;
    float nyquist_;
    double f0_;
    double best_s_ = -1.0;
};

// A sample rate at which `refused`, a lowpass or a band, is accepted as it is, with every rate below
// it down to just above 4 times its highest cutoff (there that cutoff sits mid-band): a lower rate
// moves every cutoff away from 0 Hz and widens a band relative to the rate. Where the request is
// accepted at the bottom, the crossing is found, a margin of 2 % taken below it (the verdict
// flickers near it), and the rate rounded down to three digits; 0 where none is found. The rate
// named is judged once more: the crossing is found by the score, the words of the refusal are
// about the verdict, and one judgement makes them the same.
inline float keeping_rate(const AdviceJudge& judge, const ButterworthRequest& refused, double f0) {
    const double fs = refused.sample_rate;
    const double lowest = 4.0 * static_cast<double>(refused.cutoffs[judge.band ? 1 : 0]);
    const auto at_rate = [&](double t) {
        ButterworthRequest r = refused;
        r.sample_rate = static_cast<float>(fs * std::exp(-t));
        return r;
    };
    const double span = std::log(fs / lowest) - 1e-6;
    if (!(span > 0.0)) return 0.0f;
    const double f_low = judge.score(at_rate(span));
    if (f_low > 0.0) return 0.0f;
    const Move m = smallest_accepted_move(at_rate, judge, f0, span, f_low, 3e-3);
    double rate = fs * std::exp(-m.t) * 0.98;
    for (int attempt = 0; attempt < 4 && rate > lowest; ++attempt, rate *= 0.97) {
        const double unit = std::pow(10.0, std::floor(std::log10(rate)) - 2.0);
        ButterworthRequest r = refused;
        r.sample_rate = static_cast<float>(std::floor(rate / unit) * unit);
        if (r.sample_rate > lowest && judge.accepted(r)) return r.sample_rate;
    }
    return 0.0f;
}

}  // namespace iir_detail

// Only refusals ask, and each takes up to several hundred microseconds: kept out of the accepting
// path's way.
[[gnu::cold]] inline DesignAdvice advise(const ButterworthRequest& refused, std::size_t order) {
    using namespace iir_detail;
    const bool band = refused.kind == ButterworthKind::bandpass;
    const AdviceJudge judge{order, band};
    DesignAdvice advice{Crowding::zero, band ? AdvisedChange::both : AdvisedChange::cutoff, refused, false, 0.0f, 0};
    for (std::size_t lower = order - 2; lower >= 2; lower -= 2)
        if (butterworth_fault(refused, lower) == DesignFault::none) {
            advice.lower_order = lower;
            break;
        }
    const double f0 = judge.score(refused);
    if (refused.kind != ButterworthKind::highpass) advice.rate = keeping_rate(judge, refused, f0);

    const double fs = refused.sample_rate;
    const float nyquist = refused.sample_rate * 0.5f;
    const double lo0 = refused.cutoffs[0], hi0 = refused.cutoffs[1];
    Nearest best{refused, band, refused};
    start_from_promised(judge, best);
    if (best.distance == HUGE_VAL) return advice;
    const auto accepts = [&](std::size_t edge) {
        return [&, edge](float v) {
            ButterworthRequest r = best.design;
            r.cutoffs[edge] = v;
            return judge.accepted(r);
        };
    };

    if (!band) {
        // One cutoff: its distance from the end it crowds grows by e^t, up to the design found.
        const bool low_side = best.design.cutoffs[0] > refused.cutoffs[0];
        const double end = low_side ? 0.0 : static_cast<double>(nyquist);
        const double d0 = std::fabs(lo0 - end);
        const auto at = [&](double t) {
            ButterworthRequest r = refused;
            r.cutoffs[0] = static_cast<float>(end + (low_side ? 1.0 : -1.0) * d0 * std::exp(t));
            return r;
        };
        const double good = std::log(std::fabs(static_cast<double>(best.design.cutoffs[0]) - end) / d0);
        if (good > 0.0) {
            const Move m = smallest_accepted_move(at, judge, f0, good, judge.score(best.design), 3e-3);
            best.take(at(m.t), m.f);
        }
        advice.where = low_side ? Crowding::zero : Crowding::nyquist;
        best.design.cutoffs[0] =
            readable(best.design.cutoffs[0], end, std::fabs(best.design.cutoffs[0] - lo0), accepts(0));
    } else {
        BandSearch search(judge, best, f0);
        search.around_the_request();
        search.rays();
        search.pull_back(0);
        search.pull_back(1);
        search.nearer_by_luck();
        // What the move kept, and what it cures.
        const double t_low = std::log(static_cast<double>(best.design.cutoffs[0]) / lo0);
        const double t_high = std::log(static_cast<double>(best.design.cutoffs[1]) / hi0);
        const int a = t_low > 0.0 ? 1 : t_low < 0.0 ? -1 : 0;
        const int b = t_high > 0.0 ? 1 : t_high < 0.0 ? -1 : 0;
        const bool same = a != 0 && b != 0 && std::fabs(std::fabs(t_low) - std::fabs(t_high)) <=
                                                   0.02 * std::max(std::fabs(t_low), std::fabs(t_high));
        if (a != 0 && b != 0)
            advice.change = !same ? AdvisedChange::both : a == b ? AdvisedChange::ratio : AdvisedChange::centre;
        else
            advice.change = a != 0 ? AdvisedChange::low_cutoff : AdvisedChange::high_cutoff;
        // A band narrower than its room from both ends is too narrow, whichever way the nearest
        // design happens to lie (near the turn, rounding can accept a narrower one); otherwise the
        // move says which end it crowds, and a high edge lowered in the lower half of the spectrum
        // cures a band too wide for its low edge.
        const bool upper_half = hi0 > 0.25 * fs;
        if (hi0 - lo0 < lo0 && hi0 - lo0 < nyquist - hi0)
            advice.where = Crowding::narrow;
        else if (a > 0 && b < 0)
            advice.where = upper_half ? Crowding::both_ends : Crowding::wide;
        else if (a > 0)
            advice.where = Crowding::zero;
        else if (b < 0)
            advice.where = upper_half ? Crowding::nyquist : Crowding::wide;
        else
            advice.where = Crowding::narrow;
        // Each moved edge made readable, from where it moves away from: 0 Hz for a low edge moving
        // up, Nyquist for a high edge moving down, otherwise the band's centre (both edges moving
        // apart) or the other edge. Rounding one edge outward can leave the other room to come back:
        // it is pulled back again before it is rounded.
        const double centre = std::sqrt(lo0 * hi0);
        const auto round_edge = [&](std::size_t edge, int direction) {
            const double from = edge == 0 && direction > 0   ? 0.0
                                : edge == 1 && direction < 0 ? static_cast<double>(nyquist)
                                : advice.change == AdvisedChange::centre
                                    ? centre
                                    : static_cast<double>(best.design.cutoffs[1 - edge]);
            const double move = std::fabs(best.design.cutoffs[edge] - (edge == 0 ? lo0 : hi0));
            best.design.cutoffs[edge] = readable(best.design.cutoffs[edge], from, move, accepts(edge));
        };
        if (advice.change == AdvisedChange::ratio) {
            // The ratio kept: the edge moving away from its end rounded, the other following it.
            const double ratio = hi0 / lo0;
            const std::size_t edge = a > 0 ? 0 : 1;
            const double move = std::fabs(best.design.cutoffs[edge] - (edge == 0 ? lo0 : hi0));
            readable(best.design.cutoffs[edge], a > 0 ? 0.0 : static_cast<double>(nyquist), move, [&](float v) {
                ButterworthRequest q = best.design;
                q.cutoffs[edge] = v;
                q.cutoffs[1 - edge] = static_cast<float>(a > 0 ? v * ratio : v / ratio);
                if (!judge.accepted(q)) return false;
                best.design = q;
                return true;
            });
        } else if (a != 0 && b != 0) {
            // The edge that moved more first.
            const std::size_t first = std::fabs(t_low) >= std::fabs(t_high) ? 0 : 1;
            round_edge(first, first == 0 ? a : b);
            if (advice.change == AdvisedChange::both) {
                best.distance = best.distance_of(best.design);
                search.pull_back(1 - first);
            }
            round_edge(1 - first, first == 0 ? b : a);
        } else {
            round_edge(a != 0 ? 0 : 1, a != 0 ? a : b);
        }
    }
    advice.nearest = best.design;
    advice.found = judge.accepted(best.design);
    return advice;
}

}  // namespace vantelis
