// For a refused Butterworth design, an accepted design near it, so that a refusal can say what to
// ask for instead: a cutoff, band edges, a lower order, or a lower sample rate.
//
// Nearness is in log frequency: two bands lie as far apart as the sum of the distances between their
// low edges and between their high edges (a lowpass or highpass has its cutoff alone). The accepted
// designs have no simple shape in those terms: a check can improve as an edge moves one way and then
// worsen (an order-8 band near 0 Hz is accepted only for high edges within an interval), and near
// the turning point the verdict flickers, as the stored coefficients' rounding moves the response by
// up to a few per cent of what the promise allows from one design to the next (far more in bands
// narrower than about 1/2 500 of their centre). So the search assumes no way of moving helps:
// - it starts from a design that the always-accepted distances of the class docstring put in reach,
//   checked, and taken further in where it is refused, up to three times; where none of those is
//   accepted it names no design (`found` false), and otherwise every design it keeps was judged
//   accepted, so the one it names is;
// - where the request itself scores within 2 % of its limit, it looks at the designs a few float
//   steps around it first, with at most a quarter of the budget;
// - it follows rays from the request in eight directions spread evenly around it, each only as far
//   as it would beat the best design found so far, to where the guard's score (design_score: the
//   largest ratio of a bound to its limit, at most 1 exactly when accepted) first crosses 1, then
//   directions between the best and its neighbours;
// - it pulls each edge of the best design back toward the request as far as the design stays
//   accepted, and looks a little nearer still, where the flicker may accept a design.
// The words of a refusal say what the request lacks room from, judged from where it lies, and what
// the design named, once rounded, cures. All of it draws on one budget of judgements, so that the
// slowest refusal takes a known time. Every constant below says why it is there.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "iir_guard.hpp"

namespace vantelis {

// What a refused design has too little room from, decided from where it lies (crowded_ends) and,
// within that, from how the design named differs from it (words_for).
enum class Crowding {
    zero,       // a cutoff, the lower band edge, or the whole band too close to 0 Hz
    nyquist,    // a cutoff, the upper band edge, or the whole band too close to Nyquist
    narrow,     // a band too narrow: the design named is wider
    wide,       // a band too wide for a lower edge this close to 0 Hz
    both_ends,  // a band reaching too close to both 0 Hz and Nyquist
    turning,    // a band that the design named neither widens nor moves away from its end: the
                // verdict turns with the rounding of its coefficients
};

enum class AdvisedChange {
    cutoff,       // a lowpass or highpass cutoff
    low_cutoff,   // a band's lower edge, the upper one kept
    high_cutoff,  // a band's upper edge, the lower one kept
    centre,       // both edges apart or together, their geometric centre kept to 1 %
    ratio,        // both edges the same way, the ratio between them kept to 1 %
    both,         // both edges, each by its own amount
};

// An accepted design near a refused one. `nearest` differs from the refused request in what `change`
// names. Each edge that moved lies on a decimal grid, so that it prints short: the grid's step is the
// third significant digit of its distance from where it moves away from (0 Hz, Nyquist, the other
// edge, or the band's centre), or finer, as far as keeps the step within 2 % of the move; where the
// ratio or the centre is kept, the second edge's step is at most an eighth of the 1 % the words
// allow, which keeps the ratio or the centre within that eighth. Where no grid value near it is accepted, an edge keeps its finer value.
// `found` is false only where no accepted design was found at all (then `nearest` is the request).
// `rate`, for a lowpass or a band that a lower sample rate keeps as asked, is such a rate, named
// with a margin: every rate from it down to just above 4 times the cutoff (a band's high cutoff)
// is accepted too; otherwise 0. `lower_order` is the highest order below the requested one that
// accepts the request as it is, or 0.
struct DesignAdvice {
    Crowding where;
    AdvisedChange change;
    ButterworthRequest nearest;
    bool found;
    float rate;
    std::size_t lower_order;
};

namespace iir_detail {

// The largest log score: below log(DBL_MAX), about 709.8, so that every log score is finite and a
// difference of two of them too. It stands for a design that is unstable, that has an infinite or
// NaN score, or that lies outside the designs the caller could ask for.
inline constexpr double kLogCap = 700.0;

// The log of a score, capped, so that a search can still move toward the accepted side.
inline double capped_log(double score) {
    return score > 0.0 ? std::min(std::log(score), kLogCap) : (score == 0.0 ? -kLogCap : kLogCap);
}

// What a refusal's advice may spend, in sections judged: a judgement of an order-n design counts
// n / 2, its sections, which is about how its time grows (up to about 3.3 us a section, a score of
// a band near its poles, the slowest of 200 000 random designs). 280 pays for 70 judgements of an
// order-8 design; docs/iir_filter.md gives what refusals take with it. The searches below stop
// where it runs out, and keep what they have found. (On 20 000 random refusals a budget without
// bound named another design for 245 of them, none more than 4 % nearer; a budget of 240 named 472
// farther.)
inline constexpr int kAdviceBudget = 280;

// How a request is judged while the advice searches: its log score, or the cheaper verdict, only
// among the designs the caller could ask for (a ray may leave that range), and only as far as the
// budget pays for (a judgement it cannot pay for counts as a refusal, so that nothing unjudged is
// ever named).
class AdviceJudge {
public:
    AdviceJudge(std::size_t order, bool band) : order_(order), band_(band) {}

    std::size_t order() const { return order_; }
    bool band() const { return band_; }

    bool valid(const ButterworthRequest& r) const {
        const float top = r.sample_rate * 0.5f;
        return band_ ? (r.cutoffs[0] > 0.0f && r.cutoffs[0] < r.cutoffs[1] && r.cutoffs[1] < top)
                     : (r.cutoffs[0] > 0.0f && r.cutoffs[0] < top);
    }
    // Each form of the request's sections is judged in turn, as the filter judges them, and paid for
    // on its own; one the budget cannot pay for counts as refused.
    double log_score(const ButterworthRequest& r) {
        if (!valid(r)) return kLogCap;
        return capped_log(butterworth_score(r, order_, smooth_, [&] { return spend(order_); }));
    }
    // While the one returned lives, scores are taken smooth (DesignCheckpoints::smooth): never below
    // the verdict's, and free of its flicker, so that a rate whose smooth score holds with room holds
    // at every rate near it as well.
    class Smooth {
    public:
        explicit Smooth(AdviceJudge& judge) : judge_(judge) { judge.smooth_ = true; }
        Smooth(const Smooth&) = delete;
        Smooth& operator=(const Smooth&) = delete;
        ~Smooth() { judge_.smooth_ = false; }

    private:
        AdviceJudge& judge_;
    };
    [[nodiscard]] Smooth smooth() { return Smooth(*this); }
    bool accepted(const ButterworthRequest& r) {
        const bool yes = accepted_at(r, order_);
        if (seen) seen(r, yes);
        return yes;
    }
    bool accepted_at(const ButterworthRequest& r, std::size_t order) {
        return valid(r) && butterworth_score<false>(r, order, false, [&] { return spend(order); }) <= 1.0;
    }
    // The log score, as the searches take it. Each design they judge, and whether it was accepted,
    // is told to `seen` where a caller watches (a test).
    double operator()(const ButterworthRequest& r) {
        const double f = log_score(r);
        if (seen) seen(r, f <= 0.0);
        return f;
    }
    void (*seen)(const ButterworthRequest&, bool accepted) = nullptr;

    // Until the allowance returned ends, what follows may take at most `n` more judgements at the
    // requested order (allow), or must leave `n` of those it may take for after it (keep_back).
    class Allowance {
    public:
        Allowance(AdviceJudge& judge, int floor) : judge_(judge), saved_(judge.floor_) {
            judge.floor_ = std::clamp(floor, judge.floor_, judge.left_);
        }
        Allowance(const Allowance&) = delete;
        Allowance& operator=(const Allowance&) = delete;
        ~Allowance() { judge_.floor_ = saved_; }

    private:
        AdviceJudge& judge_;
        int saved_;
    };
    [[nodiscard]] Allowance allow(int n) { return Allowance(*this, left_ - n * cost(order_)); }
    [[nodiscard]] Allowance keep_back(int n) { return Allowance(*this, floor_ + n * cost(order_)); }

private:
    static int cost(std::size_t order) { return static_cast<int>(order / 2); }
    bool spend(std::size_t order) {
        if (left_ - floor_ < cost(order)) return false;
        left_ -= cost(order);
        return true;
    }

    std::size_t order_;
    bool band_;
    bool smooth_ = false;
    int left_ = kAdviceBudget;  // sections the budget still pays for
    int floor_ = 0;             // sections left for after what runs now
};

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

// Above this log score (a bound e^600 times its limit) a design lies too far from the crossing for
// its score to say where the crossing is: a step from it halves the bracket instead.
inline constexpr double kFarLogScore = 600.0;

// The bracket narrowed around a crossing until no wider than `width`, or until its ends are
// `resolved` (the same design or neighbours, in float32). Regula falsi with the Illinois step,
// which keeps it from stalling on one side; a step that did not halve the bracket over two is
// followed by a halving, as is a step from an end whose score is far. So the bracket halves at
// least every third step: 48 steps bring any bracket the searches start (at most about 40 wide, in
// log t) to 40 / 2^16, under the finest width asked for (3e-3). The budget usually ends it first.
template <class LogScoreAt, class Resolved>
inline void narrow_bracket(LogScoreAt f, Bracket& k, double width, Resolved resolved) {
    int side = 0;  // which end the last step kept: -1 the bad one, +1 the good one
    // The bracket's width now, one step ago and two steps ago.
    double last = std::fabs(k.t_good - k.t_bad), one_ago = HUGE_VAL, two_ago = HUGE_VAL;
    for (int step = 0; step < 48 && last > width && !resolved(k.t_bad, k.t_good); ++step) {
        double t;
        if (k.f_bad < kFarLogScore && k.f_good > -kFarLogScore && !(last > 0.5 * two_ago)) {
            t = k.t_good - k.f_good * (k.t_good - k.t_bad) / (k.f_good - k.f_bad);
            // At least a tenth of the bracket from either end: where the score is nearly flat at one
            // end, regula falsi lands next to it and would shave off almost nothing; a tenth keeps
            // each step shrinking the bracket by at least that, while leaving the secant's choice
            // alone wherever it falls in the middle 80 %, where it usually does.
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
    const auto one_step_apart = [](float x, float y) {
        return x == y || std::nextafter(x, HUGE_VALF) == y || std::nextafter(x, -HUGE_VALF) == y;
    };
    return one_step_apart(a.sample_rate, b.sample_rate) && one_step_apart(a.cutoffs[0], b.cutoffs[0]) &&
           one_step_apart(a.cutoffs[1], b.cutoffs[1]);
}

// A move found along a ray: its length and the design's log score there.
struct Move {
    double t, f;
};

// log 16: where a first try is accepted, the next lies 16 times nearer.
inline constexpr double kLog16 = 2.772588722239781;

// Along a ray of designs at(t), t > 0, from a refused one (t = 0, log score f0) to an accepted one at
// t = `good` (log score f_good, or 0 where only its acceptance is known): about the smallest accepted
// t, to a relative `width` of t. Searched in log t, where the scores of designs crowding an end follow
// a power law: a first try where the score would cross 1 if it fell as the square of a distance that
// grows by e^t, t = f0 / 2 (a cutoff near 0 Hz; of the factors tried, 1/3, 1/2 and 0.65, it took
// the fewest judgements on 4 000 random refusals), then regula falsi between a refused and an
// accepted design. Where the first try is accepted, tries 16 times nearer follow until one is
// refused; moves as small as 16^-8 of the first try count as none (2^-32 of it: the design then
// lies within a float step or two of being accepted).
template <class DesignAt, class LogScoreOf>
inline Move smallest_accepted_move(DesignAt at, LogScoreOf& score_of, double f0, double good, double f_good,
                                   double width) {
    const auto f = [&](double u) { return score_of(at(std::exp(u))); };
    Bracket k{-HUGE_VAL, f0, std::log(good), f_good};
    const double first = std::log(f0 < kFarLogScore ? std::min(0.5 * f0, good) : good);
    if (first < k.t_good) k.place(first, f(first));
    for (int i = 0; i < 8 && k.t_bad == -HUGE_VAL; ++i) {
        const double down = k.t_good - kLog16;
        k.place(down, f(down));
    }
    if (k.t_bad != -HUGE_VAL)
        narrow_bracket(f, k, width, [&](double u_bad, double u_good) {
            return neighbours(at(std::exp(u_bad)), at(std::exp(u_good)));
        });
    return {std::exp(k.t_good), k.f_good};
}

// The spacing of floats at v.
inline double float_step(float v) {
    return static_cast<double>(std::nextafter(std::fabs(v), HUGE_VALF)) - std::fabs(static_cast<double>(v));
}

// `value`, an accepted edge that moved from `requested`, on a decimal grid: a multiple of a power of
// ten, which prints short. The grid's step is the third significant digit of the edge's distance
// from `from` (0 Hz, Nyquist, the other edge or the band's centre: where it moves away from), or as
// many digits finer as keep the step within 2 % of the move. The value goes onto the grid away from
// the request, so that the move only grows, and up to two steps further: the first that `accepts`;
// otherwise one step further at each finer grid, down to the float's own step (with the flicker, a
// value past an accepted one may be refused); otherwise `value`.
template <class Accepts>
inline float readable(float value, double requested, double from, Accepts accepts) {
    const double move = std::fabs(static_cast<double>(value) - requested);
    const double distance = std::fabs(static_cast<double>(value) - from);
    if (!(move > 0.0) || !(distance > 0.0) || !std::isfinite(distance)) return value;
    const double side = value > requested ? 1.0 : -1.0;
    double unit = std::pow(10.0, std::floor(std::log10(distance)) - 2.0);
    while (unit > 0.02 * move) unit *= 0.1;
    const double finest = float_step(value);
    float tried = NAN;  // the last value tried, which a finer grid may give again
    for (int tries = 3; unit >= finest; unit *= 0.1, tries = 1) {
        const double onto = side > 0.0 ? std::ceil(value / unit) : std::floor(value / unit);
        for (int k = 0; k < tries; ++k) {
            const float v = static_cast<float>((onto + side * k) * unit);
            if (v == tried || side * (static_cast<double>(v) - value) < 0.0) continue;
            tried = v;
            if (accepts(v)) return v;
        }
    }
    return value;
}

// `target` on the coarsest decimal grid whose step is at most `step`: the nearer grid value, then the
// other; where the step is below the float's own, `target` itself. The first that `accepts`, or 0.
template <class Accepts>
inline float readable_near(double target, double step, Accepts accepts) {
    if (!(target > 0.0) || !std::isfinite(target)) return 0.0f;
    const float exact = static_cast<float>(target);
    if (!(step >= float_step(exact))) return accepts(exact) ? exact : 0.0f;
    const double unit = std::pow(10.0, std::floor(std::log10(step)));
    const double below = std::floor(target / unit) * unit, above = below + unit;
    const bool below_first = target - below <= above - target;
    for (const double v : {below_first ? below : above, below_first ? above : below}) {
        const float f = static_cast<float>(v);
        if (f > 0.0f && accepts(f)) return f;
    }
    return 0.0f;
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
// otherwise the distances taken four times larger, up to three times, each capped: a cutoff's at a
// quarter of the rate (mid-band), a band edge's at an eighth (a band from 1/8 to 3/8 of the rate,
// ratio 3, still meets every region's ratio); last, the octave around 1/8 of the rate.
inline void start_from_promised(AdviceJudge& judge, Nearest& best) {
    const ButterworthRequest& q = best.request;
    const double fs = q.sample_rate, lo0 = q.cutoffs[0], hi0 = q.cutoffs[1];
    const auto consider = [&](double lo, double hi) {
        ButterworthRequest r = q;
        r.cutoffs[0] = static_cast<float>(lo);
        r.cutoffs[1] = judge.band() ? static_cast<float>(hi) : 0.0f;
        if (best.distance_of(r) < best.distance) best.take(r, judge.accepted(r) ? 0.0 : kLogCap);
    };
    for (double widen = 1.0; widen <= 64.0 && best.distance == HUGE_VAL; widen *= 4.0) {
        if (!judge.band()) {
            const double d = std::min(accepted_cutoff_distance(judge.order()) * widen, 0.25) * fs;
            consider(std::clamp(lo0, d, fs * 0.5 - d), 0.0);
            continue;
        }
        BandRegion regions[3];
        const std::size_t n = accepted_band_regions(judge.order(), fs, regions);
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
    BandSearch(AdviceJudge& judge, Nearest& best, double f0)
        : judge_(judge),
          best_(best),
          lo0_(best.request.cutoffs[0]),
          hi0_(best.request.cutoffs[1]),
          top_(std::nextafter(best.request.sample_rate * 0.5f, 0.0f)),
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

    // How far a ray stays a band below Nyquist: its high edge up to the last float below Nyquist
    // (a value up to a float rounds to no more than it), its edges 2^-22 of the low one apart (two
    // of its float steps at least, so that the two round to different floats).
    double reach(double a, double b) const {
        double t = HUGE_VAL;
        if (b > 0.0) t = std::min(t, std::log(static_cast<double>(top_) / hi0_) / b);
        if (a > b) t = std::min(t, (std::log(hi0_ / lo0_) - 0x1p-22) / (a - b));
        return t;
    }

    // Where the request scores within 2 % of its limit, the flicker may accept a design a few float
    // steps away: every design one float step away in all (the steps of the two edges summed), then
    // two, until one is accepted. (Rings 4, 16 and 64 steps of 2^-23 away, eight directions each,
    // named another design for none of 1 500 bands refused just past their turn.)
    void around_the_request() {
        if (!(f0_ < 0.0198)) return;  // log 1.02
        const ButterworthRequest& q = best_.request;
        for (int n = 1; n <= 2; ++n) {
            bool found = false;
            for (int i = -n; i <= n; ++i)
                for (const int sign : {-1, 1}) {
                    const int j = sign * (n - std::abs(i));
                    if (j == 0 && sign < 0) continue;
                    ButterworthRequest p = q;
                    for (int k = 0; k < std::abs(i); ++k) p.cutoffs[0] = std::nextafter(p.cutoffs[0], i > 0 ? HUGE_VALF : 0.0f);
                    for (int k = 0; k < std::abs(j); ++k) p.cutoffs[1] = std::nextafter(p.cutoffs[1], j > 0 ? HUGE_VALF : 0.0f);
                    found = best_.take(p, judge_(p)) || found;
                }
            if (found) return;
        }
    }

    // Eight directions half a unit apart (each edge alone, or both by the same ratio, each way), the
    // single edges first, as they are most often the nearest; then, around the best, directions a
    // quarter, an eighth, a sixteenth and a thirty-second away, where the accepted designs' border
    // bends between two of the eight. (Sixteen directions to start with found the same designs on
    // 6 000 random refusals, with six judgements more on average.)
    void rays() {
        for (const double s : {0.0, 1.0, 2.0, 3.0, 0.5, 1.5, 2.5, 3.5}) ray(s);
        if (best_s_ < 0.0) return;
        for (double step = 0.25; step >= 0.03125; step *= 0.5) {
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
        const double f_home = judge_(back(0.0));
        if (best_.take(back(0.0), f_home)) return;
        // The design kept is accepted: its log score is at most 0, whatever it is.
        const Move m = smallest_accepted_move(back, judge_, f_home, std::fabs(moved), 0.0, 3e-3);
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
                // A thirty-second: the finest step rays() refines the best direction by, so the
                // rings look at it and one and two of those steps to either side.
                direction(s0 + j / 32.0, a, b);
                if (!(rho < reach(a, b))) continue;
                const ButterworthRequest r = at(a, b, rho);
                const double f = judge_(r);
                near = near || f <= 0.0296;  // log 1.03
                best_.take(r, f);
            }
            if (!near) return;
        }
    }

private:
    // A ray is searched only where it beats the best by 2 %, and only if the design at that distance
    // is accepted (one that enters the accepted designs and leaves them again before there is passed
    // over, its neighbours and the refinement taking its place); a ray that narrows the band to
    // nothing ends where its width alone refuses it, and is judged a quarter of the way back from
    // there instead. Its crossing is found to 1 % of its length, enough to tell the best ray (the
    // pull-backs then find the best design's to 0.3 %).
    void ray(double s) {
        double a, b;
        direction(s, a, b);
        double limit = std::min(reach(a, b), 0.98 * best_.distance);
        if (!(limit > 0.0)) return;
        double f_end = judge_(at(a, b, limit));
        if (f_end > 0.0 && a > b && limit == reach(a, b)) {
            limit *= 0.75;
            f_end = judge_(at(a, b, limit));
        }
        if (f_end > 0.0) return;
        const auto along = [&](double t) { return at(a, b, t); };
        const Move m = smallest_accepted_move(along, judge_, f0_, limit, f_end, 1e-2);
        if (best_.take(at(a, b, m.t), m.f)) best_s_ = s;
    }

    AdviceJudge& judge_;
    Nearest& best_;
    double lo0_, hi0_;
    float top_;  // the last float below Nyquist
    double f0_;
    double best_s_ = -1.0;
};

// The judgements the rate that keeps a request may take: one at the bottom of its range and a
// search of its crossing (a band's twice where the first finds none, see keeping_rate), each of a
// refused rate paid twice (both forms of a band). Beyond them the rate is left unnamed.
inline constexpr int kRateJudgements = 18;

// A rate above 4 times the highest cutoff by a millionth: above it still once rounded to float
// (2^-24).
inline constexpr double kAboveLowestRate = 1e-6;

// `rate` rounded down to three significant digits.
inline double three_digits_below(double rate) {
    const double unit = std::pow(10.0, std::floor(std::log10(rate)) - 2.0);
    return std::floor(rate / unit) * unit;
}

// A sample rate at which `refused`, a lowpass or a band, is accepted as it is, with every rate below
// it down to just above 4 times its highest cutoff (there that cutoff sits mid-band): a lower rate
// moves every cutoff away from 0 Hz and widens a band relative to the rate, and the score falls.
// None where the bottom of that range is refused. The crossing of the score is found, and the rate
// `below` times its accepted end named, rounded down to three digits: 1 for a lowpass and for a band
// judged smooth (AdviceJudge::smooth): of 3 700 rates named so, 2 000 of them a lowpass's, whose
// verdict flickers, none had a refused rate beneath it. Where the smooth score, whose floor the
// verdict need not reach, refuses the bottom, a band's own score is searched, flicker and all, and
// 0.9 taken: at 0.98, 22 of 500 such rates named had a refused rate beneath them; at 0.9, none of
// 3 500.
template <class Judge>
inline float keeping_rate(Judge& judge, const ButterworthRequest& refused, double f0, double below) {
    const double fs = refused.sample_rate;
    const double lowest = 4.0 * static_cast<double>(refused.cutoffs[judge.band() ? 1 : 0]);
    const double span = std::log(fs / lowest) - kAboveLowestRate;
    if (!(span > 0.0)) return 0.0f;
    const auto at_rate = [&](double t) {
        ButterworthRequest r = refused;
        r.sample_rate = static_cast<float>(fs * std::exp(-t));
        return r;
    };
    const double f_low = judge(at_rate(span));
    if (f_low > 0.0) return 0.0f;
    const Move m = smallest_accepted_move(at_rate, judge, f0, span, f_low, 1e-2);
    const double rate = three_digits_below(fs * std::exp(-m.t) * below);
    return rate > fs * std::exp(-span) ? static_cast<float>(rate) : 0.0f;
}

// The share of what a phrase says it keeps that it may miss by: 1 % of the ratio or of the centre,
// and, for a band narrower than a ratio of e (the log of its ratio below 1), 1 % of that log too.
inline constexpr double kKeptTolerance = 0.01;

inline double kept_tolerance(double log_ratio) { return kKeptTolerance * std::min(1.0, log_ratio); }

// How a design named moved from the request, worked out once for the rounding and the words: each
// edge's log move and its way (+1 up, -1 down, 0 kept; a lowpass or highpass has its cutoff as the
// low edge), whether the band got wider, and what of the band's shape it kept to what the words
// allow (`allowed`): the ratio of its edges (both moved the same way) or their geometric centre
// (both moved, apart or together). Held to the narrower band's log ratio as well: a band 1.001 wide
// is kept to 1 % of its width, not of its ratio.
struct EdgeMoves {
    double t_low, t_high;
    int low, high;
    bool wider;
    double allowed;
    bool ratio, centre;

    bool both() const { return low != 0 && high != 0; }
};

inline int way(double t) { return t > 0.0 ? 1 : t < 0.0 ? -1 : 0; }

inline EdgeMoves edge_moves(const ButterworthRequest& request, const ButterworthRequest& named) {
    const double lo0 = request.cutoffs[0];
    const double t_low = std::log(static_cast<double>(named.cutoffs[0]) / lo0);
    if (request.kind != ButterworthKind::bandpass) return {t_low, 0.0, way(t_low), 0, false, 0.0, false, false};
    const double hi0 = request.cutoffs[1];
    const double t_high = std::log(static_cast<double>(named.cutoffs[1]) / hi0);
    const double allowed = kept_tolerance(
        std::min(std::log(hi0 / lo0), std::log(static_cast<double>(named.cutoffs[1]) / named.cutoffs[0])));
    const bool wider = static_cast<double>(named.cutoffs[1]) - named.cutoffs[0] > hi0 - lo0;
    EdgeMoves m{t_low, t_high, way(t_low), way(t_high), wider, allowed, false, false};
    m.ratio = m.both() && m.low == m.high && std::fabs(t_high - t_low) <= allowed;
    m.centre = m.both() && m.low != m.high && std::fabs(0.5 * (t_high + t_low)) <= allowed;
    return m;
}

// A band narrower than its room from either end (its width below its low edge and below its high
// edge's distance from Nyquist): its width is what it lacks room from.
inline bool narrow_band(const ButterworthRequest& request) {
    const double lo0 = request.cutoffs[0], hi0 = request.cutoffs[1];
    const double nyquist = 0.5 * static_cast<double>(request.sample_rate);
    return hi0 - lo0 < lo0 && hi0 - lo0 < nyquist - hi0;
}

// The ends a refused design lacks room from. A cutoff, a narrow band or a band on one side of a
// quarter of the rate lacks room from the end it lies nearer. A band across a quarter of the rate
// is judged at each end apart: at 0 Hz, where its low edge lies within a fortieth of the rate, with
// its high edge at a quarter of the rate (where an order-8 band may come nearest 0 Hz); at Nyquist,
// with its low edge raised to a tenth of its high edge (a fortieth of the rate or more), where it
// is lower. Where neither end alone is refused, the two together are.
struct CrowdedEnds {
    bool zero, nyquist;
};

// A band judged there and accepted is one the advice may name.
inline CrowdedEnds crowded_ends(AdviceJudge& judge, Nearest& best) {
    const ButterworthRequest& r = best.request;
    const bool band = r.kind == ButterworthKind::bandpass;
    const double fs = r.sample_rate, lo = r.cutoffs[0], hi = band ? r.cutoffs[1] : lo;
    if (!band || narrow_band(r) || hi <= 0.25 * fs || lo >= 0.25 * fs) {
        const bool zero = lo <= 0.5 * fs - hi;
        return {zero, !zero};
    }
    ButterworthRequest low_end = r, high_end = r;
    low_end.cutoffs[1] = r.sample_rate * 0.25f;
    high_end.cutoffs[0] = std::max(r.cutoffs[0], r.cutoffs[1] / 10.0f);
    const auto refuses = [&](const ButterworthRequest& end) {
        if (!judge.accepted(end)) return true;
        best.take(end, 0.0);
        return false;
    };
    return {lo < fs / 40.0 && refuses(low_end), refuses(high_end)};
}

// What the move from `request` to `named` changed, and what the words say refuses the request.
struct Words {
    Crowding where;
    AdvisedChange change;
};

// The words for a design named, from the ends the request lacks room from and the named design's
// move: a band crowding both ends reaches too close to both; one crowding neither alone is too wide
// for its low edge; otherwise a band the design widens (its low edge not raised, its high edge not
// lowered) is too narrow, one it moves away from its end is too close to that end, as is one it
// narrows that is not narrow itself (too wide for its low edge instead, near 0 Hz, where it lowers
// the high edge more than it raises the low one). A band the design moves no edge away from its end
// and does not widen lies where its verdict turns with the rounding of its coefficients.
inline Words words_for(const ButterworthRequest& request, const EdgeMoves& m, CrowdedEnds ends) {
    if (request.kind != ButterworthKind::bandpass)
        return {ends.zero ? Crowding::zero : Crowding::nyquist, AdvisedChange::cutoff};
    const int a = m.low, b = m.high, away = ends.zero ? 1 : -1;
    const bool narrow = narrow_band(request);
    Words w{ends.zero ? Crowding::zero : Crowding::nyquist, AdvisedChange::both};
    if (!m.both())
        w.change = a != 0 ? AdvisedChange::low_cutoff : AdvisedChange::high_cutoff;
    else if (m.ratio)
        w.change = AdvisedChange::ratio;
    else if (m.centre)
        w.change = AdvisedChange::centre;
    if (!narrow && ends.zero == ends.nyquist)
        w.where = ends.zero ? Crowding::both_ends : Crowding::wide;
    else if (a <= 0 && b >= 0 && (narrow || a != b))
        w.where = Crowding::narrow;
    else if (a == away && b == away)
        ;  // moved away from its end
    else if (!narrow && a >= 0 && b <= 0)
        w.where = ends.zero && b < 0 && -m.t_high > m.t_low ? Crowding::wide : w.where;
    else
        w.where = m.wider ? Crowding::narrow : Crowding::turning;
    return w;
}

// Whether the best design is accepted with one edge moved to a value: how the rounding tries its
// grid values.
inline auto edge_acceptor(AdviceJudge& judge, const Nearest& best, std::size_t edge) {
    return [&judge, &best, edge](float v) {
        ButterworthRequest r = best.design;
        r.cutoffs[edge] = v;
        return judge.accepted(r);
    };
}

// Each moved edge of the best band made readable (see readable), from where it moves away from: 0 Hz
// for a low edge moving up, Nyquist for a high edge moving down, otherwise the band's centre (both
// edges moving apart) or the other edge. Where both moved, the one that moved more goes first. Where
// the search kept the ratio or the centre to what the words allow, the other edge follows the first
// onto a decimal grid whose step is an eighth of that, the nearer value first, then the other (so
// that the rounding keeps the ratio or the centre within an eighth of what the words allow, which
// of the two is taken), and at most 2 % of its own move. Rounding the first edge outward can also
// leave the other room to come back: it is pulled back, from where the search left it, as far as
// the band stays accepted, and then rounded; the nearer of that band and the one keeping the shape
// is named (the words then follow whichever it is).
inline void round_band(AdviceJudge& judge, Nearest& best, BandSearch& search) {
    const ButterworthRequest& q = best.request;
    const double lo0 = q.cutoffs[0], hi0 = q.cutoffs[1];
    const double nyquist = q.sample_rate * 0.5f;
    const double centre = std::sqrt(lo0 * hi0);
    // Rounding moves an edge only further its own way, so the ways found here hold throughout.
    const EdgeMoves m = edge_moves(q, best.design);
    const auto accepts = [&](std::size_t edge) { return edge_acceptor(judge, best, edge); };
    const auto round_edge = [&](std::size_t edge) {
        const int own = edge == 0 ? m.low : m.high;
        if (own == 0) return;
        const double from = edge == 0 && m.low > 0     ? 0.0
                            : edge == 1 && m.high < 0  ? nyquist
                            : m.low < 0 && m.high > 0  ? centre
                                                       : static_cast<double>(best.design.cutoffs[1 - edge]);
        best.design.cutoffs[edge] = readable(best.design.cutoffs[edge], edge == 0 ? lo0 : hi0, from, accepts(edge));
    };
    if (!m.both()) {
        round_edge(m.low != 0 ? 0 : 1);
        return;
    }
    const std::size_t first = std::fabs(m.t_low) >= std::fabs(m.t_high) ? 0 : 1, second = 1 - first;
    // Judgements kept for the second edge: its ratio or centre, its pull-back and its grid values.
    {
        const auto for_the_second = judge.keep_back(11);
        round_edge(first);
    }
    ButterworthRequest kept_shape{};
    bool shape_kept = false;
    if (m.ratio || m.centre) {
        const auto for_the_pull_back = judge.keep_back(6);
        const double lead = best.design.cutoffs[first];
        const double target = m.ratio ? (first == 0 ? lead * (hi0 / lo0) : lead / (hi0 / lo0)) : centre * centre / lead;
        const double move = std::fabs(target - (second == 0 ? lo0 : hi0));
        const float v = readable_near(target, std::min(0.125 * m.allowed * target, 0.02 * move), accepts(second));
        if (v > 0.0f) {
            kept_shape = best.design;
            kept_shape.cutoffs[second] = v;
            shape_kept = true;
        }
    }
    best.distance = best.distance_of(best.design);
    {
        const auto for_its_rounding = judge.keep_back(3);
        search.pull_back(second);
    }
    round_edge(second);
    if (shape_kept && best.distance_of(kept_shape) <= best.distance_of(best.design)) best.design = kept_shape;
    best.distance = best.distance_of(best.design);
}

}  // namespace iir_detail

// Only refusals ask, and each takes up to the budget's time (kAdviceBudget): kept out of the
// accepting path's way. `seen`, where given, is told each design of the requested order judged.
[[gnu::cold]] inline DesignAdvice advise(const ButterworthRequest& refused, std::size_t order,
                                         void (*seen)(const ButterworthRequest&, bool) = nullptr) {
    using namespace iir_detail;
    const bool band = refused.kind == ButterworthKind::bandpass;
    AdviceJudge judge(order, band);
    judge.seen = seen;
    DesignAdvice advice{Crowding::zero, band ? AdvisedChange::both : AdvisedChange::cutoff, refused, false, 0.0f, 0};
    for (std::size_t lower = order - 2; lower >= 2; lower -= 2)
        if (judge.accepted_at(refused, lower)) {
            advice.lower_order = lower;
            break;
        }
    const double f0 = judge(refused);
    // A highpass would lose what it passes at a lower rate: a rate is named for the others only.
    if (refused.kind != ButterworthKind::highpass) {
        const auto for_the_rate = judge.allow(kRateJudgements);
        {
            const auto smooth = judge.smooth();
            advice.rate = keeping_rate(judge, refused, f0, 1.0);
        }
        if (band && !(advice.rate > 0.0f)) advice.rate = keeping_rate(judge, refused, f0, 0.9);
    }

    const float nyquist = refused.sample_rate * 0.5f;
    const double lo0 = refused.cutoffs[0];
    Nearest best{refused, band, refused};
    const CrowdedEnds ends = crowded_ends(judge, best);
    const auto with_words = [&] {
        const Words words = words_for(refused, edge_moves(refused, advice.nearest), ends);
        advice.where = words.where;
        advice.change = words.change;
        return advice;
    };
    start_from_promised(judge, best);
    if (best.distance == HUGE_VAL) return with_words();
    const auto accepts = [&](std::size_t edge) { return edge_acceptor(judge, best, edge); };
    // The judgements kept back from the search for the edges' rounding: the first values of both
    // edges' grids (three each), two for a kept ratio or centre, and six for the second edge's
    // pull-back.
    constexpr int kRoundingJudgements = 14;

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
            const auto rounding = judge.keep_back(kRoundingJudgements);
            const Move m = smallest_accepted_move(at, judge, f0, good, 0.0, 3e-3);
            best.take(at(m.t), m.f);
        }
        best.design.cutoffs[0] = readable(best.design.cutoffs[0], lo0, end, accepts(0));
    } else {
        BandSearch search(judge, best, f0);
        {
            const auto rounding = judge.keep_back(kRoundingJudgements);
            {
                const auto a_quarter = judge.allow(kAdviceBudget / 2 / static_cast<int>(order));
                search.around_the_request();
            }
            search.rays();
            search.pull_back(0);
            search.pull_back(1);
            search.nearer_by_luck();
        }
        round_band(judge, best, search);
    }
    advice.nearest = best.design;
    advice.found = true;
    return with_words();
}

}  // namespace vantelis
