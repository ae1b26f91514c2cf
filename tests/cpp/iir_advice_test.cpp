#include "iir_advice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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

// The section of docs/iir_filter.md that states the designs always accepted, white space folded.
std::string always_accepted_section() {
    const std::filesystem::path page =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "iir_filter.md";
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const std::size_t start = all.find("## Designs always accepted");
    if (start == std::string::npos) return {};
    const std::size_t end = all.find("\n## ", start + 1);
    std::istringstream words(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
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

TEST(DesignAdvice, StartsFromTheDistancesThePageStates) {
    // The advice starts its search from the designs docs/iir_filter.md states are always accepted:
    // its copies of those distances are the page's numbers.
    const std::string doc = always_accepted_section();
    ASSERT_FALSE(doc.empty()) << "no section on the designs always accepted in docs/iir_filter.md";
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
                   " \\(order 6\\) from both. At order 8 such a band is accepted when its edges lie at least sample_rate / " + n +
                   " from both 0 Hz and Nyquist, and also when its high_cutoff is at most sample_rate / 4 and its low_cutoff "
                   "lies at least sample_rate / " + n + " from 0 Hz")));
    const double ratio = std::stod(m[1]);
    const double both[4] = {spaced_number(m[2]), spaced_number(m[3]), spaced_number(m[4]), spaced_number(m[5])};
    const double order8_low = spaced_number(m[6]);
    std::smatch narrow;
    ASSERT_TRUE(std::regex_search(doc, narrow,
                                  std::regex("accepted at every order when their high_cutoff is at least ([\\d.]+) times their "
                                             "low_cutoff and at most sample_rate / 4 and their low_cutoff lies at least "
                                             "sample_rate / " + n + " from 0 Hz")));
    const double narrow_ratio = std::stod(narrow[1]), narrow_low = spaced_number(narrow[2]);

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

TEST(DesignAdvice, WordsSayWhatTheBandLacksRoomFromAndWhatTheDesignNamedCures) {
    // The ends a request lacks room from come first (CrowdedEnds); then the named design's move
    // says whether a wider band, a band further from that end, or only the rounding's luck cures it.
    const auto band = [](float fs, float lo, float hi) { return ButterworthRequest{ButterworthKind::bandpass, fs, {lo, hi}}; };
    struct Case {
        ButterworthRequest request, named;
        iir_detail::CrowdedEnds ends;
        Crowding where;
        AdvisedChange change;
    };
    constexpr iir_detail::CrowdedEnds zero{true, false}, nyquist{false, true}, both{true, true}, neither{false, false};
    // In the lower quarter, not narrow; narrow (narrower than its low edge and its room from Nyquist);
    // in the upper quarter; and across a quarter of the rate.
    const ButterworthRequest slow = band(1000.0f, 0.01f, 1.0f), narrow = band(1000.0f, 100.0f, 101.0f),
                             high = band(1000.0f, 300.0f, 499.9f), across = band(1000.0f, 0.003f, 257.74f);
    const Case cases[] = {
        {slow, band(1000.0f, 0.02f, 1.0f), zero, Crowding::zero, AdvisedChange::low_cutoff},
        {slow, band(1000.0f, 0.02f, 3.0f), zero, Crowding::zero, AdvisedChange::both},
        {slow, band(1000.0f, 0.02f, 2.0f), zero, Crowding::zero, AdvisedChange::ratio},
        {slow, band(1000.0f, 0.02f, 2.03f), zero, Crowding::zero, AdvisedChange::both},  // the ratio 1.5 % off
        // The high edge lowered more than the low one raised: too wide; the other way round, too
        // close to 0 Hz.
        {slow, band(1000.0f, 0.01f, 0.5f), zero, Crowding::wide, AdvisedChange::high_cutoff},
        {slow, band(1000.0f, 0.011f, 0.5f), zero, Crowding::wide, AdvisedChange::both},
        {slow, band(1000.0f, 0.04f, 0.9f), zero, Crowding::zero, AdvisedChange::both},
        // The centre kept to 1 % of its log (0.75 % off), and not (1.25 % off).
        {slow, band(1000.0f, 0.02f, 0.5075565f), zero, Crowding::zero, AdvisedChange::centre},
        {slow, band(1000.0f, 0.02f, 0.5126576f), zero, Crowding::zero, AdvisedChange::both},
        {slow, band(1000.0f, 0.005f, 1.0f), zero, Crowding::narrow, AdvisedChange::low_cutoff},
        {slow, band(1000.0f, 0.005f, 2.0f), zero, Crowding::narrow, AdvisedChange::centre},
        // Moved toward 0 Hz: cured by a wider band, or by the rounding's luck alone.
        {slow, band(1000.0f, 0.001f, 0.995f), zero, Crowding::narrow, AdvisedChange::both},
        {slow, band(1000.0f, 0.005f, 0.9f), zero, Crowding::turning, AdvisedChange::both},
        {narrow, band(1000.0f, 99.0f, 101.0f), zero, Crowding::narrow, AdvisedChange::low_cutoff},
        {narrow, band(1000.0f, 100.0f, 102.0f), zero, Crowding::narrow, AdvisedChange::high_cutoff},
        {narrow, band(1000.0f, 99.5f, 101.505f), zero, Crowding::narrow, AdvisedChange::centre},
        {narrow, band(1000.0f, 100.0f, 100.9f), zero, Crowding::turning, AdvisedChange::high_cutoff},
        {narrow, band(1000.0f, 100.1f, 101.0f), zero, Crowding::turning, AdvisedChange::low_cutoff},
        {narrow, band(1000.0f, 200.0f, 202.0f), zero, Crowding::zero, AdvisedChange::ratio},
        {narrow, band(1000.0f, 50.0f, 50.5f), zero, Crowding::turning, AdvisedChange::ratio},
        {narrow, band(1000.0f, 99.9f, 100.95f), zero, Crowding::narrow, AdvisedChange::both},
        {high, band(1000.0f, 300.0f, 499.0f), nyquist, Crowding::nyquist, AdvisedChange::high_cutoff},
        {high, band(1000.0f, 310.0f, 499.0f), nyquist, Crowding::nyquist, AdvisedChange::both},
        {high, band(1000.0f, 290.0f, 499.0f), nyquist, Crowding::nyquist, AdvisedChange::both},
        {high, band(1000.0f, 300.0f, 499.95f), nyquist, Crowding::narrow, AdvisedChange::high_cutoff},
        {high, band(1000.0f, 305.0f, 499.95f), nyquist, Crowding::turning, AdvisedChange::both},
        {across, band(1000.0f, 0.004f, 249.0f), both, Crowding::both_ends, AdvisedChange::both},
        {across, band(1000.0f, 0.003f, 257.75f), neither, Crowding::wide, AdvisedChange::high_cutoff},
        {across, band(1000.0f, 0.003f, 249.0f), zero, Crowding::wide, AdvisedChange::high_cutoff},
        {across, band(1000.0f, 0.004f, 249.0f), zero, Crowding::zero, AdvisedChange::both},
        {across, band(1000.0f, 0.003f, 249.0f), nyquist, Crowding::nyquist, AdvisedChange::high_cutoff},
        // No design found: what the band lacks room from alone.
        {slow, slow, zero, Crowding::zero, AdvisedChange::high_cutoff},
        {narrow, narrow, zero, Crowding::narrow, AdvisedChange::high_cutoff},
    };
    for (const Case& c : cases) {
        const iir_detail::Words w = iir_detail::words_for(c.request, iir_detail::edge_moves(c.request, c.named), c.ends);
        EXPECT_EQ(w.where, c.where) << describe(c.request, 0) << " named " << describe(c.named, 0);
        EXPECT_EQ(w.change, c.change) << describe(c.request, 0) << " named " << describe(c.named, 0);
    }
    // A cutoff lacks room from the end it lies nearer, whichever way the design named moved it.
    const ButterworthRequest lowpass{ButterworthKind::lowpass, 1000.0f, {1e-5f, 0.0f}};
    EXPECT_EQ(iir_detail::words_for(lowpass, iir_detail::edge_moves(lowpass, {ButterworthKind::lowpass, 1000.0f, {5e-6f, 0.0f}}), zero).where,
              Crowding::zero);
    const ButterworthRequest highpass{ButterworthKind::highpass, 1000.0f, {499.99f, 0.0f}};
    EXPECT_EQ(iir_detail::words_for(highpass, iir_detail::edge_moves(highpass, {ButterworthKind::highpass, 1000.0f, {499.999f, 0.0f}}), nyquist).where,
              Crowding::nyquist);
}

namespace {

// The designs an advice judged, with their verdicts (AdviceJudge::seen).
std::vector<std::pair<ButterworthRequest, bool>> judged;
void record(const ButterworthRequest& r, bool accepted) { judged.emplace_back(r, accepted); }

double log_distance(const ButterworthRequest& a, const ButterworthRequest& b) {
    const double low = std::fabs(std::log(static_cast<double>(a.cutoffs[0]) / b.cutoffs[0]));
    return a.kind == ButterworthKind::bandpass ? low + std::fabs(std::log(static_cast<double>(a.cutoffs[1]) / b.cutoffs[1]))
                                               : low;
}

}  // namespace

TEST(DesignAdvice, NamesNoDesignFartherThanAnAcceptedOneItJudged) {
    // Random refusals of every kind, from slow, narrow and wide bands to bands and cutoffs near
    // Nyquist: the design named was judged accepted, and lies no farther from the request than any
    // accepted design at its rate the advice judged, but for its edges' rounding onto a short
    // decimal grid: each moved edge goes at most three grid steps past where the search left it,
    // each step at most 2 % of its move, so at most 6 % further.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int checked = 0;
    for (int trial = 0; checked < 200; ++trial) {
        const double fs = std::pow(10.0, 6.0 * u(rng));
        const std::size_t order = 2 * (1 + trial % 4);
        ButterworthRequest r{ButterworthKind::bandpass, static_cast<float>(fs), {0.0f, 0.0f}};
        const double lo = fs * std::pow(10.0, -10.0 + 9.6 * u(rng));
        switch (trial / 4 % 5) {
            case 0: {
                r.kind = u(rng) < 0.5 ? ButterworthKind::lowpass : ButterworthKind::highpass;
                const double d = fs * std::pow(10.0, -10.0 + 6.0 * u(rng));
                r.cutoffs[0] = static_cast<float>(u(rng) < 0.5 ? d : fs / 2 - d);
                break;
            }
            case 1: r.cutoffs[1] = static_cast<float>(lo * std::pow(10.0, 0.01 + 2.99 * u(rng))); break;
            case 2: r.cutoffs[1] = static_cast<float>(lo * (1.0 + std::pow(10.0, -7.0 + 5.0 * u(rng)))); break;
            case 3: r.cutoffs[1] = static_cast<float>(fs / 2 - fs * std::pow(10.0, -9.0 + 7.0 * u(rng))); break;
            default: r.cutoffs[1] = static_cast<float>(lo * std::pow(10.0, 0.001 + 0.499 * u(rng))); break;
        }
        if (r.kind == ButterworthKind::bandpass) r.cutoffs[0] = static_cast<float>(lo);
        if (!valid(r) || accepted(r, order)) continue;
        judged.clear();
        const DesignAdvice advice = advise(r, order, record);
        ASSERT_TRUE(advice.found) << describe(r, order);
        ++checked;
        double nearest = HUGE_VAL;
        bool named_judged = false;
        for (const auto& [design, yes] : judged) {
            if (!yes || design.sample_rate != r.sample_rate) continue;
            nearest = std::min(nearest, log_distance(design, r));
            named_judged = named_judged || (design.cutoffs[0] == advice.nearest.cutoffs[0] &&
                                            design.cutoffs[1] == advice.nearest.cutoffs[1]);
        }
        EXPECT_TRUE(named_judged) << describe(r, order);
        EXPECT_LE(log_distance(advice.nearest, r), 1.06 * nearest) << describe(r, order) << " named "
                                                                   << describe(advice.nearest, order);
    }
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

TEST(DesignAdvice, ARateIsNamedWhereALowerOneKeepsTheRequestAndEveryLowerRateHolds) {
    // Random refusals of lowpasses and bands. Where the rates just above 4 times the (high) cutoff
    // accept the request, so that a lower rate keeps it, one is named; every rate from it down to
    // there is accepted, checked densely: the 64 floats below it, steps of 2e-5 of it down to 2 %
    // below, every rate fs / k it reaches by an integer factor k, a log grid down to the bottom,
    // and the bottom's first 30 %.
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
        const bool band = r.kind == ButterworthKind::bandpass;
        const double lowest = 4.0 * r.cutoffs[band ? 1 : 0];
        if (!(advice.rate > 0.0f)) {
            // None named: some rate in the first half octave above the bottom is refused.
            bool kept = lowest * 1.5 < r.sample_rate;
            for (int i = 0; i <= 40 && kept; ++i) {
                ButterworthRequest at = r;
                at.sample_rate = static_cast<float>(lowest * (1.0 + 1e-6) * std::pow(1.5, i / 40.0));
                kept = accepted(at, order);
            }
            EXPECT_FALSE(kept) << describe(r, order) << ": a lower rate keeps it, none named";
            continue;
        }
        ++named;
        narrow += band && r.cutoffs[1] < 1.002f * r.cutoffs[0];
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

// A judge whose scores are a function of the sample rate alone: (rate / crossing)^2, the square law
// of a cutoff near 0 Hz; far above its limit below `bottom`.
struct RateJudge {
    bool band() const { return false; }
    double crossing = 600.0, bottom = 0.0;
    double operator()(const ButterworthRequest& r) const {
        return r.sample_rate < bottom ? 50.0 : 2.0 * std::log(r.sample_rate / crossing);
    }
};

float rate_named(RateJudge judge, float cutoff, double below = 1.0) {
    const ButterworthRequest refused{ButterworthKind::lowpass, 1000.0f, {cutoff, 0.0f}};
    return iir_detail::keeping_rate(judge, refused, judge(refused), below);
}

}  // namespace

TEST(DesignAdvice, TheRateNamedLiesBelowTheCrossingAndWithinItsRange) {
    // The crossing at 600 Hz: the rate named is accepted and lies within 1 % of it, on three digits,
    // or `below` times as far.
    for (const double below : {1.0, 0.9}) {
        const float rate = rate_named({}, 10.0f, below);
        EXPECT_LE(rate, 600.0 * below);
        EXPECT_GE(rate, 594.0 * below);
        EXPECT_EQ(rate, std::round(rate));
    }
    // The bottom of the range (4 times a 146 Hz cutoff, 584 Hz) just below the rate: still named.
    EXPECT_GT(rate_named({}, 146.0f), 584.0f);
    // The crossing at 600.5 Hz and a bottom of 600.4 Hz: the crossing's three digits fall below it,
    // and no rate is named; nor where the bottom itself is refused.
    RateJudge late;
    late.crossing = 600.5;
    EXPECT_EQ(rate_named(late, 150.1f), 0.0f);
    RateJudge refusing_bottom;
    refusing_bottom.bottom = 590.0;
    EXPECT_EQ(rate_named(refusing_bottom, 146.0f), 0.0f);
}
