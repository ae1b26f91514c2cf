#include "iir_advice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace vantelis;
using iir_detail::AdviceJudge;

namespace {

std::string describe(const ButterworthRequest& r, std::size_t order) {
    std::ostringstream out;
    out.precision(9);
    out << "kind " << static_cast<int>(r.kind) << " fs " << r.sample_rate << " cutoffs " << r.cutoffs[0] << " "
        << r.cutoffs[1] << " order " << order;
    return out.str();
}

bool valid(const ButterworthRequest& r) {
    const float top = r.sample_rate * 0.5f;
    return r.kind == ButterworthKind::bandpass ? r.cutoffs[0] > 0.0f && r.cutoffs[0] < r.cutoffs[1] && r.cutoffs[1] < top
                                               : r.cutoffs[0] > 0.0f && r.cutoffs[0] < top;
}

bool accepted(const ButterworthRequest& r, std::size_t order) {
    return valid(r) && butterworth_fault(r, order) == DesignFault::none;
}

// The class docstring as Python shows it, read from the binding source: its string literals
// joined, escapes undone, white space folded.
std::string class_docstring() {
    const std::filesystem::path source =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "python" / "src" / "iir.cpp";
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const std::size_t start = all.find("kIirDoc =");
    if (start == std::string::npos) return {};
    std::string doc;
    bool inside = false;
    for (std::size_t i = start; i < all.size() && (inside || all[i] != ';'); ++i) {
        if (all[i] == '"') {
            inside = !inside;
        } else if (inside && all[i] == '\\') {
            doc += all[++i] == 'n' ? ' ' : all[i];
        } else if (inside) {
            doc += all[i];
        }
    }
    std::istringstream words(doc);
    std::string folded, word;
    while (words >> word) folded += (folded.empty() ? "" : " ") + word;
    return folded;
}

// "1 000 000" as 1e6.
double spaced_number(std::string text) {
    std::erase(text, ' ');
    return std::stod(text);
}

}  // namespace

TEST(DesignAdvice, StartsFromTheDistancesTheDocstringStates) {
    // The advice starts its search from the designs the class docstring promises are always accepted:
    // its copies of those distances are the docstring's numbers.
    const std::string doc = class_docstring();
    ASSERT_FALSE(doc.empty()) << "kIirDoc not found in python/src/iir.cpp";
    std::smatch m;
    const std::string n = "([\\d ]+?)";
    ASSERT_TRUE(std::regex_search(doc, m, std::regex("Every lowpass or highpass whose cutoff lies at least sample_rate / " + n +
                                                     " \\(order 2\\), / " + n + " \\(order 4\\), / " + n +
                                                     " \\(order 6\\) or / " + n + " \\(order 8\\) from both 0 Hz and Nyquist")));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(iir_detail::accepted_cutoff_distance(2 * (i + 1)), 1.0 / spaced_number(m[i + 1])) << 2 * (i + 1);

    ASSERT_TRUE(std::regex_search(
        doc, m,
        std::regex("every band whose high_cutoff is at least ([\\d.]+) times its low_cutoff and whose edges both lie at least "
                   "sample_rate / " + n + " \\(order 2\\), / " + n + " \\(order 4\\) or / " + n +
                   " \\(order 6\\) from both; at order 8 a band needs its edges sample_rate / " + n +
                   " from both 0 Hz and Nyquist, or, with its high_cutoff at most sample_rate / 4, its low_cutoff "
                   "sample_rate / " + n + " from 0 Hz")));
    const double ratio = std::stod(m[1]);
    const double both[4] = {spaced_number(m[2]), spaced_number(m[3]), spaced_number(m[4]), spaced_number(m[5])};
    const double order8_low = spaced_number(m[6]);
    std::smatch narrow;
    ASSERT_TRUE(std::regex_search(doc, narrow,
                                  std::regex("a band at least (\\d+)% wide whose high_cutoff is at most sample_rate / 4 is "
                                             "accepted, at every order, with its low_cutoff sample_rate / " + n + " from 0 Hz")));
    const double narrow_ratio = 1.0 + std::stod(narrow[1]) / 100.0, narrow_low = spaced_number(narrow[2]);

    const double fs = 48000.0;
    for (const std::size_t order : {2, 4, 6, 8}) {
        iir_detail::BandRegion regions[3];
        const std::size_t count = iir_detail::accepted_band_regions(order, fs, regions);
        const double d = fs / both[order / 2 - 1];
        std::vector<std::array<double, 5>> stated = {{d, fs / 2 - d, d, fs / 2 - d, ratio}};
        if (order == 8) stated.push_back({fs / order8_low, HUGE_VAL, 0.0, fs / 4, ratio});
        stated.push_back({fs / narrow_low, HUGE_VAL, 0.0, fs / 4, narrow_ratio});
        ASSERT_EQ(count, stated.size()) << order;
        for (std::size_t i = 0; i < count; ++i) {
            const iir_detail::BandRegion& g = regions[i];
            EXPECT_DOUBLE_EQ(g.low_min, stated[i][0]) << order << " " << i;
            EXPECT_DOUBLE_EQ(g.low_max, stated[i][1]) << order << " " << i;
            EXPECT_DOUBLE_EQ(g.high_min, stated[i][2]) << order << " " << i;
            EXPECT_DOUBLE_EQ(g.high_max, stated[i][3]) << order << " " << i;
            EXPECT_DOUBLE_EQ(g.ratio, stated[i][4]) << order << " " << i;
        }
    }
}

TEST(DesignAdvice, NamesAnAcceptedDesignThatChangesWhatItSays) {
    struct Case {
        ButterworthRequest refused;
        std::size_t order;
    };
    const Case cases[] = {
        {{ButterworthKind::lowpass, 1000.0f, {1e-5f, 0.0f}}, 4},
        {{ButterworthKind::highpass, 30000.0f, {1e-3f, 0.0f}}, 8},
        {{ButterworthKind::highpass, 1000.0f, {499.9999f, 0.0f}}, 2},
        {{ButterworthKind::bandpass, 1000.0f, {1e-6f, 40.0f}}, 8},
        {{ButterworthKind::bandpass, 1000.0f, {10.0f, 499.99997f}}, 8},
        {{ButterworthKind::bandpass, 1000.0f, {1.0f, 1.0000001f}}, 8},
        {{ButterworthKind::bandpass, 1000.0f, {1e-4f, 40.0f}}, 8},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(accepted(c.refused, c.order)) << describe(c.refused, c.order);
        const DesignAdvice advice = advise(c.refused, c.order);
        EXPECT_TRUE(advice.found) << describe(c.refused, c.order);
        EXPECT_TRUE(accepted(advice.nearest, c.order)) << describe(c.refused, c.order);
        const bool low = advice.nearest.cutoffs[0] != c.refused.cutoffs[0];
        const bool high = advice.nearest.cutoffs[1] != c.refused.cutoffs[1];
        switch (advice.change) {
            case AdvisedChange::cutoff: EXPECT_TRUE(low && !high); break;
            case AdvisedChange::low_cutoff: EXPECT_TRUE(low && !high); break;
            case AdvisedChange::high_cutoff: EXPECT_TRUE(!low && high); break;
            default: EXPECT_TRUE(low && high) << describe(c.refused, c.order);
        }
    }
}

TEST(DesignAdvice, DirectionsAndTheirPerimeterPositionsAreInverse) {
    // The band search turns a direction's position on the perimeter into the edges' shares of a move
    // and back: where the rings of nearer designs are centred on the best direction found.
    for (int i = 0; i < 64; ++i) {
        const double s = i / 16.0;
        double a, b;
        iir_detail::BandSearch::direction(s, a, b);
        EXPECT_NEAR(std::fabs(a) + std::fabs(b), 1.0, 1e-15) << s;
        EXPECT_NEAR(iir_detail::BandSearch::position(3.0 * a, 3.0 * b), s, 1e-12) << s;
    }
    // s = 0: the low edge up; s = 1: the high edge up; s = 0.5: both up by the same ratio.
    double a, b;
    iir_detail::BandSearch::direction(0.0, a, b);
    EXPECT_EQ(a, 1.0);
    EXPECT_EQ(b, 0.0);
    iir_detail::BandSearch::direction(1.0, a, b);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 1.0);
    iir_detail::BandSearch::direction(2.5, a, b);
    EXPECT_EQ(a, -0.5);
    EXPECT_EQ(b, -0.5);
}

TEST(DesignAdvice, WordsFollowTheMoveOfTheDesignNamed) {
    // What the named band changed, and which way, decides the words: a band in the lower half or
    // the upper half of the spectrum, narrow (narrower than its low edge and its room from Nyquist)
    // or not, each edge up, down or kept.
    const auto band = [](float fs, float lo, float hi) { return ButterworthRequest{ButterworthKind::bandpass, fs, {lo, hi}}; };
    struct Case {
        ButterworthRequest request, named;
        Crowding where;
        AdvisedChange change;
    };
    const ButterworthRequest slow = band(1000.0f, 0.01f, 1.0f), high = band(1000.0f, 10.0f, 499.9f),
                             narrow = band(1000.0f, 100.0f, 101.0f);
    const Case cases[] = {
        {slow, band(1000.0f, 0.02f, 1.0f), Crowding::zero, AdvisedChange::low_cutoff},
        {slow, band(1000.0f, 0.02f, 3.0f), Crowding::zero, AdvisedChange::both},
        {slow, band(1000.0f, 0.02f, 2.0f), Crowding::zero, AdvisedChange::ratio},
        {slow, band(1000.0f, 0.02f, 2.03f), Crowding::zero, AdvisedChange::both},  // the ratio 1.5 % off
        {slow, band(1000.0f, 0.01f, 0.5f), Crowding::wide, AdvisedChange::high_cutoff},
        {slow, band(1000.0f, 0.02f, 0.5f), Crowding::wide, AdvisedChange::centre},
        {slow, band(1000.0f, 0.02f, 0.6f), Crowding::wide, AdvisedChange::both},
        // The centre kept to 1 % of its log (0.75 % off), and not (1.25 % off).
        {slow, band(1000.0f, 0.02f, 0.5075565f), Crowding::wide, AdvisedChange::centre},
        {slow, band(1000.0f, 0.02f, 0.5126576f), Crowding::wide, AdvisedChange::both},
        {slow, band(1000.0f, 0.005f, 1.0f), Crowding::narrow, AdvisedChange::low_cutoff},
        {slow, band(1000.0f, 0.005f, 2.0f), Crowding::narrow, AdvisedChange::centre},
        {high, band(1000.0f, 10.0f, 499.0f), Crowding::nyquist, AdvisedChange::high_cutoff},
        {high, band(1000.0f, 11.0f, 499.0f), Crowding::both_ends, AdvisedChange::both},
        {high, band(1000.0f, 9.0f, 499.0f), Crowding::nyquist, AdvisedChange::both},
        {high, band(1000.0f, 20.0f, 249.95f), Crowding::both_ends, AdvisedChange::centre},
        {high, band(1000.0f, 10.0f, 499.95f), Crowding::narrow, AdvisedChange::high_cutoff},
        {narrow, band(1000.0f, 99.0f, 101.0f), Crowding::narrow, AdvisedChange::low_cutoff},
        {narrow, band(1000.0f, 100.0f, 102.0f), Crowding::narrow, AdvisedChange::high_cutoff},
        {narrow, band(1000.0f, 99.5f, 101.505f), Crowding::narrow, AdvisedChange::centre},
        {narrow, band(1000.0f, 100.0f, 100.9f), Crowding::turning, AdvisedChange::high_cutoff},
        {narrow, band(1000.0f, 100.1f, 101.0f), Crowding::turning, AdvisedChange::low_cutoff},
        {narrow, band(1000.0f, 200.0f, 202.0f), Crowding::zero, AdvisedChange::ratio},
        {narrow, band(1000.0f, 50.0f, 50.5f), Crowding::nyquist, AdvisedChange::ratio},
        // Narrower than its low edge but not than its room from Nyquist: a high edge lowered cures
        // a band too close to Nyquist, not a flicker.
        {band(1000.0f, 300.0f, 499.99997f), band(1000.0f, 300.0f, 499.997f), Crowding::nyquist,
         AdvisedChange::high_cutoff},
    };
    for (const Case& c : cases) {
        const iir_detail::Words w = iir_detail::words_for(c.request, c.named, false);
        EXPECT_EQ(w.where, c.where) << describe(c.request, 0) << " named " << describe(c.named, 0);
        EXPECT_EQ(w.change, c.change) << describe(c.request, 0) << " named " << describe(c.named, 0);
    }
    // A high edge in the upper half lowered: Nyquist, where the high edge as asked is refused with a
    // low edge a tenth of it; where that band is accepted, the low edge near 0 Hz (too wide for it).
    const ButterworthRequest reaching = band(1000.0f, 0.003f, 257.74f);
    const ButterworthRequest lowered = band(1000.0f, 0.003f, 249.0f), both = band(1000.0f, 0.004f, 249.0f);
    EXPECT_FLOAT_EQ(iir_detail::high_edge_alone(reaching).cutoffs[0], 25.774f);
    EXPECT_EQ(iir_detail::words_for(reaching, lowered, false).where, Crowding::nyquist);
    EXPECT_EQ(iir_detail::words_for(reaching, lowered, true).where, Crowding::wide);
    EXPECT_EQ(iir_detail::words_for(reaching, both, false).where, Crowding::both_ends);
    EXPECT_EQ(iir_detail::words_for(reaching, both, true).where, Crowding::wide);
    // A low edge already a tenth of the high one is clear of 0 Hz: Nyquist alone.
    EXPECT_EQ(iir_detail::words_for(band(1000.0f, 30.0f, 257.74f), band(1000.0f, 31.0f, 249.0f), false).where,
              Crowding::nyquist);
    const ButterworthRequest lowpass{ButterworthKind::lowpass, 1000.0f, {1e-5f, 0.0f}};
    EXPECT_EQ(iir_detail::words_for(lowpass, {ButterworthKind::lowpass, 1000.0f, {2e-3f, 0.0f}}).where, Crowding::zero);
    EXPECT_EQ(iir_detail::words_for(lowpass, {ButterworthKind::lowpass, 1000.0f, {5e-6f, 0.0f}}).where, Crowding::nyquist);
}

TEST(DesignAdvice, MovedEdgesLieOnADecimalGridPastTheirMove) {
    // readable(value, requested, from, accepts): three significant digits of the distance from
    // `from`, more where three would round by more than 2 % of the move, always away from the
    // request; a value a refused grid value passes over is tried one step further.
    const auto all = [](float) { return true; };
    EXPECT_EQ(iir_detail::readable(0.0015134f, 0.001, 0.0, all), 0.00152f);          // 3 digits of it
    EXPECT_EQ(iir_detail::readable(0.00101337f, 0.001, 0.0, all), 0.0010134f);       // 2 % of a 1.3e-5 move
    EXPECT_EQ(iir_detail::readable(22049.8887f, 22049.99, 22050.0, all), 22049.888f);  // from Nyquist
    EXPECT_EQ(iir_detail::readable(0.0998701f, 0.1, 0.1, all), 0.09987f);           // a low edge moving down
    EXPECT_EQ(iir_detail::readable(0.5f, 0.4, 0.0, all), 0.5f);                      // already on the grid
    EXPECT_EQ(iir_detail::readable(0.0015134f, 0.0015134, 0.0, all), 0.0015134f);    // no move
    // A move of a float step or two stays where it is: no grid that fine.
    const float step = std::nextafter(0.001f, 1.0f);
    EXPECT_EQ(iir_detail::readable(step, 0.001f, 0.0, all), step);
    // The first grid values refused: one step further, then the next finer grid's first value.
    int asked = 0;
    const auto refusing = [&](float v) {
        ++asked;
        return v != 0.00152f && v != 0.00153f && v != 0.00154f;
    };
    EXPECT_EQ(iir_detail::readable(0.0015134f, 0.001, 0.0, refusing), 0.001514f);
    EXPECT_EQ(asked, 4);
}

TEST(DesignAdvice, BudgetBoundsTheJudgements) {
    // Every judgement draws on one budget; one it cannot pay for counts as a refusal, so that an
    // advice never names a design it has not judged, and never judges more than the budget.
    const ButterworthRequest good{ButterworthKind::bandpass, 1000.0f, {1.0f, 40.0f}};
    ASSERT_TRUE(accepted(good, 8));
    AdviceJudge judge(8, true);
    int paid = 0;
    {
        const auto some = judge.allow(3);
        for (int i = 0; i < 10; ++i) paid += judge.accepted(good);
        EXPECT_EQ(judge.log_score(good), iir_detail::kLogCap);
    }
    EXPECT_EQ(paid, 3);
    {
        const auto later = judge.keep_back(5);
        for (int i = 0; i < 1000 && judge.accepted(good); ++i) ++paid;
        EXPECT_EQ(judge.log_score(good), iir_detail::kLogCap);  // the kept-back ones are not paid out
    }
    EXPECT_EQ(paid, iir_detail::kAdviceBudget / 4 - 5);
    for (int i = 0; i < 5; ++i) paid += judge.accepted(good);
    EXPECT_EQ(paid, iir_detail::kAdviceBudget / 4);
    EXPECT_FALSE(judge.accepted(good));
    // A lower order's judgement costs its own sections: an order-2 band half of an order-4 one.
    AdviceJudge small(4, true);
    int at_order_2 = 0;
    for (int i = 0; i < 1000 && small.accepted_at(good, 2); ++i) ++at_order_2;
    EXPECT_EQ(at_order_2, iir_detail::kAdviceBudget);
}

TEST(DesignAdvice, NamedRatesHoldAtEveryLowerRate) {
    // Random refusals of lowpasses and bands that a lower rate keeps: every rate from the one named
    // down to just above 4 times the (high) cutoff is accepted, checked densely: the 64 floats below
    // it, steps of 2e-5 of it down to 2 % below, every rate fs / k it reaches by an integer factor
    // k, a log grid down to the bottom, and the bottom's first 30 %.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto log_uniform = [&](double a, double b) { return std::exp(std::log(a) + u(rng) * std::log(b / a)); };
    int named = 0, narrow = 0;
    for (int trial = 0; named < 200; ++trial) {
        const std::size_t order = 2 * (1 + trial % 4);
        const double fs = log_uniform(1.0, 1e6);
        ButterworthRequest r{ButterworthKind::bandpass, static_cast<float>(fs), {0.0f, 0.0f}};
        switch (trial / 4 % 4) {
            case 0:
                r.kind = ButterworthKind::lowpass;
                r.cutoffs[0] = static_cast<float>(fs * log_uniform(1e-11, 1e-5));
                break;
            case 1: {  // slow bands
                const double lo = fs * log_uniform(1e-11, 1e-3);
                r.cutoffs[0] = static_cast<float>(lo);
                r.cutoffs[1] = static_cast<float>(std::min(lo * log_uniform(1.01, 1e3), fs / 4));
                break;
            }
            case 2: {  // narrow bands
                const double lo = fs * log_uniform(1e-9, 0.2);
                r.cutoffs[0] = static_cast<float>(lo);
                r.cutoffs[1] = static_cast<float>(lo * (1.0 + log_uniform(1e-6, 2e-2)));
                break;
            }
            default: {  // bands from near 0 Hz up to a quarter of the rate
                r.cutoffs[0] = static_cast<float>(fs * log_uniform(1e-10, 1e-3));
                r.cutoffs[1] = static_cast<float>(fs * log_uniform(1e-3, 0.25));
                break;
            }
        }
        if (!valid(r) || accepted(r, order)) continue;
        const DesignAdvice advice = advise(r, order);
        if (!(advice.rate > 0.0f)) continue;
        ++named;
        const bool band = r.kind == ButterworthKind::bandpass;
        narrow += band && r.cutoffs[1] < 1.002f * r.cutoffs[0];
        const double lowest = 4.0 * r.cutoffs[band ? 1 : 0];
        int refused = 0;
        float first_refused = 0.0f;
        const auto check = [&](double rate) {
            ButterworthRequest at = r;
            at.sample_rate = static_cast<float>(rate);
            if (!(at.sample_rate > lowest) || at.sample_rate > advice.rate) return;
            if (!accepted(at, order) && refused++ == 0) first_refused = at.sample_rate;
        };
        float below = advice.rate;
        for (int i = 0; i < 64; ++i, below = std::nextafter(below, 0.0f)) check(below);
        for (int i = 0; i <= 1000; ++i) check(advice.rate * (1.0 - 2e-5 * i));
        const double k0 = std::ceil(r.sample_rate / static_cast<double>(advice.rate));
        for (double k = k0; k < k0 + 1000 && r.sample_rate / k > lowest; ++k) check(r.sample_rate / k);
        for (int i = 0; i <= 500; ++i) check(advice.rate * std::pow(lowest / advice.rate, i / 500.0));
        for (int i = 1; i <= 300; ++i) check(lowest * (1.0 + 1e-3 * i));
        EXPECT_EQ(refused, 0) << describe(r, order) << ": named " << advice.rate << ", refused " << first_refused;
    }
    EXPECT_GT(narrow, 10);
}

namespace {

// A judge whose scores are a function of the sample rate alone: (rate / 600)^2, the square law of a
// cutoff near 0 Hz, crossing 1 at 600 Hz; far above its limit below `bottom` and inside `bump`.
struct RateJudge {
    bool band() const { return false; }
    double bottom = 0.0, bump_from = 0.0, bump_to = 0.0;
    double log_score(const ButterworthRequest& r) const {
        const double rate = r.sample_rate;
        if (rate < bottom) return 50.0;
        if (rate >= bump_from && rate <= bump_to) return std::log(1.2);
        return 2.0 * std::log(rate / 600.0);
    }
    double operator()(const ButterworthRequest& r) const { return log_score(r); }
    int keep_back(int) const { return 0; }
};

float rate_named(RateJudge judge, float cutoff) {
    const ButterworthRequest refused{ButterworthKind::lowpass, 1000.0f, {cutoff, 0.0f}};
    return iir_detail::keeping_rate(judge, refused, judge.log_score(refused));
}

}  // namespace

TEST(DesignAdvice, TheRateNamedIsJudgedJustBelowItAndNoLowerThanItsRange) {
    // The crossing at 600 Hz, 2 % below it and three digits: 588 Hz, checked there and 1 % and 2 % below.
    EXPECT_EQ(rate_named({}, 10.0f), 588.0f);
    // A refused stretch 1 % below the rate found, which the rate itself does not show: the rate 10 %
    // lower is named instead.
    RateJudge bumped;
    bumped.bump_from = 578.0;
    bumped.bump_to = 586.0;
    EXPECT_EQ(rate_named(bumped, 10.0f), 529.0f);
    // The bottom of the range (4 times a 146 Hz cutoff, 584 Hz) within 2 % below the rate: the checks
    // stay above it, where the request is promised, and the rate is named.
    RateJudge floored;
    floored.bottom = 584.0;
    EXPECT_EQ(rate_named(floored, 146.0f), 588.0f);
}
