// For a refused Butterworth design, the accepted design nearest to it, so that a refusal can say
// what to ask for instead: a cutoff, band edges, a lower order, or a lower sample rate.
//
// Nearness is in log frequency: two bands are as far apart as the larger of the ratios between
// their low edges and between their high edges (a lowpass or highpass has its cutoff alone). The
// guard's checks each improve one way as an edge moves (a cutoff away from 0 Hz or Nyquist, a band
// wider), so the accepted design nearest a refused one lies at the end of a move of one edge, or of
// both by the same ratio: both edges toward each other or apart (the geometric centre kept), or both
// the same way (the ratio of the edges kept). The search follows such rays, in the directions that
// lower the design's score (iir_guard.hpp's design_score, the largest ratio of a bound to its limit),
// to where the score crosses 1.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "iir_guard.hpp"

namespace vantelis {

// Where a refused design's poles crowd the unit circle, judged by the move that cures it.
enum class Crowding {
    zero,       // a cutoff, the lower band edge, or the whole band too close to 0 Hz
    nyquist,    // a cutoff, the upper band edge, or the whole band too close to Nyquist
    narrow,     // a band too narrow
    both_ends,  // a band reaching too close to both 0 Hz and Nyquist
};

enum class AdvisedChange {
    cutoff,       // a lowpass or highpass cutoff
    low_cutoff,   // a band's lower edge, the upper one kept
    high_cutoff,  // a band's upper edge, the lower one kept
    centre,       // both edges apart, their geometric centre kept
    ratio,        // both edges the same way, the ratio between them kept
    both,         // both edges toward the middle of the spectrum, each as far as it needs
};

// The accepted design nearest to a refused one. `nearest` differs from the refused request in what
// `change` names, each moved value rounded to three significant digits of its distance from where
// it moves away from (0 Hz, Nyquist, or the band's centre), away from the refused value, when that
// is still accepted. `rate`, for a lowpass too close to 0 Hz, is a sample rate at which the cutoff
// as given is accepted, named with a margin: every rate from it down to 4 times the cutoff is
// accepted too; otherwise 0. `lower_order` is the highest order below the requested one that
// accepts the request as it is, or 0.
struct DesignAdvice {
    Crowding where;
    AdvisedChange change;
    ButterworthRequest nearest;
    bool found;  // whether `nearest` is accepted: false where no move found one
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
};

// The bracket narrowed around the crossing until no wider than `width`, or until its ends are
// `resolved` (the same design or neighbours, in float32). Regula falsi with the Illinois step,
// which keeps it from stalling on one side; an end whose score is capped gets halves instead.
template <class LogScoreAt, class Resolved>
inline void narrow(LogScoreAt f, Bracket& k, double width, Resolved resolved) {
    int side = 0;  // which end the last step kept: -1 the bad one, +1 the good one
    // The bracket's width now, one step ago and two steps ago.
    double last = std::fabs(k.t_good - k.t_bad), one_ago = HUGE_VAL, two_ago = HUGE_VAL;
    for (int step = 0; step < 48 && last > width && !resolved(k.t_bad, k.t_good); ++step) {
        double t;
        // A step that did not halve the bracket over two is followed by a halving: regula falsi
        // crawls where one side's score is flat (another check holds it there).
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
    return close(a.sample_rate, b.sample_rate) && close(a.cutoffs[0], b.cutoffs[0]) && close(a.cutoffs[1], b.cutoffs[1]);
}

// Along a ray whose designs move by t > 0 from a refused one: a bracket of the smallest accepted t,
// in log t, where the scores of designs crowding an end follow a power law. From `guess`, steps
// follow the score's slope (at least doubling, at most twentyfold) until a design is accepted, or
// back down by 1000 until one is refused. None where nothing up to `reach` is accepted; a bad end
// of -HUGE_VAL where moves as small as tried are accepted.
template <class LogScoreAt>
inline bool bracket_move(LogScoreAt f, double guess, double reach, Bracket& k) {
    if (!(reach > 0.0)) return false;
    const double t = std::min(guess, reach);
    const double ft = f(t);
    if (ft <= 0.0) {
        k.t_good = t;
        k.f_good = ft;
        for (int i = 0;; ++i) {
            if (i == 5) {
                k.t_bad = -HUGE_VAL;
                return true;
            }
            const double down = k.t_good * 1e-3;
            const double fd = f(down);
            if (fd > 0.0) {
                k.t_bad = down;
                k.f_bad = fd;
                return true;
            }
            k.t_good = down;
            k.f_good = fd;
        }
    }
    k.t_bad = t;
    k.f_bad = ft;
    double t_prev = 0.0, f_prev = 0.0;
    for (int i = 0;; ++i) {
        if (k.t_bad >= reach || i == 16) return false;
        double factor = 4.0;
        if (i > 0 && k.f_bad < f_prev && f_prev < 600.0) {
            // The secant in log t to the crossing, and a third more.
            const double slope = (k.f_bad - f_prev) / std::log(k.t_bad / t_prev);
            factor = std::exp(std::clamp(-1.3 * k.f_bad / slope, 0.7, 3.0));
        }
        const double next = std::min(k.t_bad * factor, reach);
        const double fn = f(next);
        if (fn <= 0.0) {
            k.t_good = next;
            k.f_good = fn;
            return true;
        }
        t_prev = k.t_bad;
        f_prev = k.f_bad;
        k.t_bad = next;
        k.f_bad = fn;
    }
}

// The bracket narrowed in log t to a relative width of `width`.
template <class DesignAt, class LogScoreOf>
inline void narrow_move(DesignAt at, LogScoreOf score_of, Bracket& k, double width) {
    if (!(k.t_bad > 0.0)) return;
    Bracket in_log{std::log(k.t_bad), k.f_bad, std::log(k.t_good), k.f_good};
    const auto f = [&](double u) { return score_of(at(std::exp(u))); };
    const auto resolved = [&](double u_bad, double u_good) {
        return neighbours(at(std::exp(u_bad)), at(std::exp(u_good)));
    };
    narrow(f, in_log, width, resolved);
    k = {std::exp(in_log.t_bad), in_log.f_bad, std::exp(in_log.t_good), in_log.f_good};
}

// The smallest accepted move along a ray, to 3e-3 of it; HUGE_VAL where none up to `reach` is.
template <class DesignAt, class LogScoreOf>
inline double smallest_accepted_move(DesignAt at, LogScoreOf score_of, double guess, double reach) {
    Bracket k;
    if (!bracket_move([&](double t) { return score_of(at(t)); }, guess, reach, k)) return HUGE_VAL;
    narrow_move(at, score_of, k, 3e-3);
    return k.t_good;
}

// A first guess of the move that brings a log score f0 to 0, where scores fall as the square of a
// distance from an end that grows by e^t.
inline double power_law_guess(double f0) { return f0 < 600.0 ? 0.65 * f0 : 2.0; }

// `r` with one of its frequencies set to `v`.
inline ButterworthRequest with_field(ButterworthRequest r, std::size_t edge, float v) {
    r.cutoffs[edge] = v;
    return r;
}

// Positive floats in the order of their bit patterns.
inline float next_away(float v, float from) { return std::nextafter(v, v > from ? HUGE_VALF : -HUGE_VALF); }

// `value` with its distance from `from` rounded to three significant digits, the way the value
// moved (`outward`: away from `from`), the first of four such roundings that `accepts`, or `value`.
template <class Accepts>
inline float three_digits(float value, double from, bool outward, Accepts accepts) {
    const double distance = std::fabs(static_cast<double>(value) - from);
    if (!(distance > 0.0) || !std::isfinite(distance)) return value;
    const double side = value >= from ? 1.0 : -1.0;
    const double unit = std::pow(10.0, std::floor(std::log10(distance)) - 2.0);
    double steps = outward ? std::ceil(distance / unit) : std::floor(distance / unit);
    for (int attempt = 0; attempt < 4 && steps > 0.0; ++attempt, steps += outward ? 1.0 : -1.0) {
        const float v = static_cast<float>(from + side * steps * unit);
        const double d = std::fabs(static_cast<double>(v) - from);
        if ((outward ? d >= distance : d <= distance) && accepts(v)) return v;
    }
    return value;
}

}  // namespace iir_detail

// Only refusals ask, and each takes tens of microseconds: kept out of the accepting path's way.
[[gnu::cold]] inline DesignAdvice advise(const ButterworthRequest& refused, std::size_t order) {
    using namespace iir_detail;
    const float fs = refused.sample_rate;
    const float nyquist = fs * 0.5f;
    const bool band = refused.kind == ButterworthKind::bandpass;
    // Only designs the caller could ask for: a path between two of them may leave that range.
    const auto valid = [&](const ButterworthRequest& r) {
        return band ? (r.cutoffs[0] > 0.0f && r.cutoffs[0] < r.cutoffs[1] && r.cutoffs[1] < nyquist)
                    : (r.cutoffs[0] > 0.0f && r.cutoffs[0] < nyquist);
    };
    const auto score_of = [&](const ButterworthRequest& r) {
        return valid(r) ? log_score(butterworth_score(r, order)) : 700.0;
    };
    const auto accepted = [&](const ButterworthRequest& r) {
        return valid(r) && butterworth_fault(r, order) == DesignFault::none;
    };
    DesignAdvice advice{Crowding::zero, AdvisedChange::cutoff, refused, false, 0.0f, 0};
    for (std::size_t lower = order - 2; lower >= 2; lower -= 2)
        if (butterworth_fault(refused, lower) == DesignFault::none) {
            advice.lower_order = lower;
            break;
        }
    const double f0 = score_of(refused);

    if (!band) {
        // One cutoff: its distance from the end it crowds grows by e^t.
        const bool low_side = refused.cutoffs[0] < fs * 0.25f;
        advice.where = low_side ? Crowding::zero : Crowding::nyquist;
        const double end = low_side ? 0.0 : static_cast<double>(nyquist);
        const double d0 = std::fabs(static_cast<double>(refused.cutoffs[0]) - end);
        const auto at = [&](double t) {
            return with_field(refused, 0,
                              static_cast<float>(end + (low_side ? 1.0 : -1.0) * d0 * std::exp(t)));
        };
        const double t = smallest_accepted_move(at, score_of, power_law_guess(f0),
                                                std::log(std::fabs(fs * 0.25 - end) / d0));
        if (t < HUGE_VAL) {
            ButterworthRequest r = at(t);
            for (int attempt = 0; attempt < 8 && !accepted(r); ++attempt)
                r.cutoffs[0] = next_away(r.cutoffs[0], static_cast<float>(end));
            const auto with_cutoff = [&](float c) {
                return accepted(with_field(refused, 0, c));
            };
            advice.nearest.cutoffs[0] = three_digits(r.cutoffs[0], end, true, with_cutoff);
            advice.found = accepted(advice.nearest);
        }
        if (low_side && refused.kind == ButterworthKind::lowpass) {
            // Lower rates move the cutoff away from 0 Hz; at four times the cutoff it sits mid-band.
            const double lowest = 4.0 * static_cast<double>(refused.cutoffs[0]);
            const auto at_rate = [&](double rate) {
                ButterworthRequest r = refused;
                r.sample_rate = static_cast<float>(rate);
                return r;
            };
            const double t_rate =
                smallest_accepted_move([&](double t) { return at_rate(fs * std::exp(-t)); }, score_of,
                                       power_law_guess(f0), std::log(fs / lowest));
            // A margin of 2 % below the crossing, then three digits down; checked at rates below,
            // where the cutoff moves away from 0 Hz.
            double rate = fs * std::exp(-t_rate) * 0.98;
            for (int attempt = 0; attempt < 4 && t_rate < HUGE_VAL && rate > lowest; ++attempt, rate *= 0.97) {
                const double unit = std::pow(10.0, std::floor(std::log10(rate)) - 2.0);
                const double named = std::floor(rate / unit) * unit;
                bool holds = true;
                for (const double factor : {1.0, 0.999, 0.99, 0.9, 0.5})
                    if (named * factor > lowest) holds = holds && accepted(at_rate(named * factor));
                if (holds) {
                    advice.rate = static_cast<float>(named);
                    break;
                }
            }
        }
        return advice;
    }

    // A band: the edges move by e^(a t) and e^(b t), a and b each 0 or +-1, or +-0.25 for an edge
    // that moves a little while the other moves far.
    const double lo0 = refused.cutoffs[0], hi0 = refused.cutoffs[1];
    const auto at = [&](double a, double b, double t) {
        ButterworthRequest r = refused;
        r.cutoffs[0] = static_cast<float>(lo0 * std::exp(a * t));
        r.cutoffs[1] = static_cast<float>(hi0 * std::exp(b * t));
        return r;
    };
    // How far a ray can go: the band stays valid, its edges no nearer than 1 % of the rate to the
    // other end, or, moving together, no nearer than a ratio of 1.01.
    const auto reach = [&](double a, double b) {
        double t = 50.0;
        if (a > 0) t = std::min(t, std::log(0.49 * fs / lo0) / a);
        if (a < 0) t = std::min(t, std::log(lo0 / (1e-6 * fs)) / -a);
        if (b > 0) t = std::min(t, std::log(0.499 * fs / hi0) / b);
        if (b < 0) t = std::min(t, std::log(hi0 / (1e-6 * fs)) / -b);
        // Edges moving toward each other stop at a ratio of 1.01.
        if (a - b > 0) t = std::min(t, std::log(hi0 / (1.01 * lo0)) / (a - b));
        return t;
    };
    // Which way each edge should go: the one of two small moves that lowers the score more, and
    // from its slope a first guess of how far.
    const double probe = 0.02;
    int dir[2] = {0, 0};
    double guess[2] = {probe, probe};
    for (int edge = 0; edge < 2; ++edge) {
        const double down = score_of(edge == 0 ? at(-1, 0, probe) : at(0, -1, probe));
        const double up = score_of(edge == 0 ? at(1, 0, probe) : at(0, 1, probe));
        const double best = std::min(down, up);
        if (!(best < f0 - 0.01)) continue;
        dir[edge] = down < up ? -1 : 1;
        if (best > 0.0 && f0 < 600.0) guess[edge] = std::min(probe * 1.3 * f0 / (f0 - best), 20.0);
    }
    if (dir[0] == 0 && dir[1] == 0) {
        // Nothing nearby helps (a design refused by far): away from the end each edge is nearer.
        dir[0] = lo0 < 0.25 * fs ? 1 : -1;
        dir[1] = hi0 > 0.25 * fs ? -1 : 1;
        guess[0] = guess[1] = 1.0;
    }
    // Each ray's distance per unit of t is |a| + |b|: a later ray is looked at where it would beat
    // the best by 2 %, and searched only if it is accepted there.
    struct Ray {
        double a, b;
        double guess;
    };
    Ray rays[5];
    std::size_t n_rays = 0;
    // The more promising single move first, so that the others search only below its distance.
    const bool low_first = dir[0] != 0 && (dir[1] == 0 || guess[0] <= guess[1]);
    if (low_first) rays[n_rays++] = {static_cast<double>(dir[0]), 0.0, guess[0]};
    if (dir[1] != 0) rays[n_rays++] = {0.0, static_cast<double>(dir[1]), guess[1]};
    if (!low_first && dir[0] != 0) rays[n_rays++] = {static_cast<double>(dir[0]), 0.0, guess[0]};
    if (dir[0] != 0 && dir[1] != 0) {
        // Both edges, by the same ratio, and each mostly: where one end's crowding depends on the
        // other edge, the nearest band may move one edge far and the other a little.
        const double g = std::max(guess[0], guess[1]);
        rays[n_rays++] = {static_cast<double>(dir[0]), static_cast<double>(dir[1]), 0.5 * g};
        rays[n_rays++] = {static_cast<double>(dir[0]), 0.25 * dir[1], 0.8 * g};
        rays[n_rays++] = {0.25 * dir[0], static_cast<double>(dir[1]), 0.8 * g};
    }
    double best_distance = HUGE_VAL;
    Ray best_ray{0.0, 0.0, 0.0};
    Bracket best{};
    for (std::size_t k = 0; k < n_rays; ++k) {
        const Ray ray = rays[k];
        const double per_t = std::fabs(ray.a) + std::fabs(ray.b);
        const double limit = 0.98 * best_distance / per_t;
        const auto along = [&](double t) { return at(ray.a, ray.b, t); };
        const double ray_reach = std::min(reach(ray.a, ray.b), limit);
        if (best_distance < HUGE_VAL && !(ray_reach == limit && score_of(along(limit)) <= 0.0)) continue;
        Bracket found;
        if (!bracket_move([&](double t) { return score_of(along(t)); }, std::min(ray.guess, ray_reach), ray_reach,
                          found))
            continue;
        narrow_move(along, score_of, found, 3e-3);
        if (found.t_good * per_t < best_distance) {
            best_distance = found.t_good * per_t;
            best = found;
            best_ray = ray;
        }
    }
    const double best_t = best.t_good;
    if (best_distance == HUGE_VAL) {
        // No move reached an accepted band: the middle of the spectrum, an octave wide.
        advice.where = Crowding::both_ends;
        advice.change = AdvisedChange::both;
        advice.nearest.cutoffs[0] = static_cast<float>(fs / (8.0 * std::sqrt(2.0)));
        advice.nearest.cutoffs[1] = static_cast<float>(fs / (4.0 * std::sqrt(2.0)));
        advice.found = accepted(advice.nearest);
        return advice;
    }
    const ButterworthRequest r0 = at(best_ray.a, best_ray.b, best_t);
    ButterworthRequest r = r0;
    const int a = best_ray.a > 0 ? 1 : best_ray.a < 0 ? -1 : 0;
    const int b = best_ray.b > 0 ? 1 : best_ray.b < 0 ? -1 : 0;
    double t_low = std::fabs(best_ray.a) * best_t, t_high = std::fabs(best_ray.b) * best_t;
    if (a != 0 && b != 0) {
        // Both edges moved: each may need less than the other, so each is pulled back toward where
        // it was, the other staying, as far as the band is still accepted (searched only if 2 %
        // less is).
        const auto pull_back = [&](std::size_t edge, double base, int sign, double& moved_by) {
            const auto moved = [&](double t) {
                return with_field(r, edge, static_cast<float>(base * std::exp(sign * t)));
            };
            if (!(score_of(moved(0.98 * moved_by)) <= 0.0)) return;
            const double t = smallest_accepted_move(moved, score_of, 0.5 * moved_by, 0.98 * moved_by);
            if (t < moved_by) {
                r = moved(t);
                moved_by = t;
            }
        };
        pull_back(0, lo0, a, t_low);
        pull_back(1, hi0, b, t_high);
    }
    for (int attempt = 0; attempt < 8 && !accepted(r); ++attempt) {
        if (a != 0) r.cutoffs[0] = next_away(r.cutoffs[0], static_cast<float>(lo0));
        if (b != 0) r.cutoffs[1] = next_away(r.cutoffs[1], static_cast<float>(hi0));
    }
    // What the move kept: one edge, the centre (both apart or together by the same ratio), the
    // ratio of the edges (both the same way by the same ratio), or neither.
    const bool same = a != 0 && b != 0 && std::fabs(t_low - t_high) <= 0.02 * std::max(t_low, t_high);
    if (a != 0 && b != 0) {
        advice.change = !same ? AdvisedChange::both : a == b ? AdvisedChange::ratio : AdvisedChange::centre;
        advice.where = a == b ? (a > 0 ? Crowding::zero : Crowding::nyquist) : (a > 0 ? Crowding::both_ends : Crowding::narrow);
    } else if (a != 0) {
        advice.change = AdvisedChange::low_cutoff;
        advice.where = a > 0 ? Crowding::zero : Crowding::narrow;
    } else {
        advice.change = AdvisedChange::high_cutoff;
        advice.where = b < 0 ? Crowding::nyquist : Crowding::narrow;
    }
    // Three digits of each moved edge's distance: from the centre (edges moving apart) or from
    // the other edge (one edge moving away from it) for a band too narrow, otherwise from the end
    // of the spectrum nearer the edge.
    const double centre = std::sqrt(lo0 * hi0);
    const auto round_edge = [&](std::size_t edge, int direction) {
        const bool is_low = edge == 0;
        const float value = r.cutoffs[edge];
        double from;
        bool outward;
        if (advice.where == Crowding::narrow && (is_low ? direction < 0 : direction > 0)) {
            from = advice.change == AdvisedChange::centre ? centre : static_cast<double>(is_low ? r.cutoffs[1] : r.cutoffs[0]);
            outward = true;
        } else {
            const bool near_zero = value < fs * 0.25f;
            from = near_zero ? 0.0 : static_cast<double>(nyquist);
            outward = near_zero ? direction > 0 : direction < 0;
        }
        r.cutoffs[edge] = three_digits(value, from, outward, [&](float v) { return accepted(with_field(r, edge, v)); });
    };
    if (advice.change == AdvisedChange::ratio) {
        // The ratio kept: the edge moving away from its end rounded, the other following it.
        const double ratio = hi0 / lo0;
        const bool up = a > 0;
        const auto with = [&](float v) {
            ButterworthRequest q = r;
            if (up) {
                q.cutoffs[0] = v;
                q.cutoffs[1] = static_cast<float>(v * ratio);
            } else {
                q.cutoffs[1] = v;
                q.cutoffs[0] = static_cast<float>(v / ratio);
            }
            if (!accepted(q)) return false;
            r = q;
            return true;
        };
        if (up) {
            three_digits(r.cutoffs[0], 0.0, true, with);
        } else {
            three_digits(r.cutoffs[1], static_cast<double>(nyquist), true, with);
        }
    } else {
        if (a != 0) round_edge(0, a);
        if (b != 0) round_edge(1, b);
    }
    advice.nearest = r;
    advice.found = accepted(r);
    return advice;
}

}  // namespace vantelis
