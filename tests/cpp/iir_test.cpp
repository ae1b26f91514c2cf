#include "iir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vantelis;

namespace {

std::string six_digits(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
    return buf;
}

template <std::size_t S>
std::vector<std::array<std::string, 5>> printed(const std::array<BiquadSection, S>& sections) {
    std::vector<std::array<std::string, 5>> out;
    for (const auto& s : sections)
        out.push_back({six_digits(s.b0), six_digits(s.b1), six_digits(s.b2), six_digits(s.a1),
                       six_digits(s.a2)});
    return out;
}

using Rows = std::vector<std::array<std::string, 5>>;

// Magnitude of the product of the sections' responses at frequency f.
template <std::size_t S>
double cascade_gain(const std::array<BiquadSection, S>& sections, double fs, double f) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (const auto& s : sections) {
        h *= (double(s.b0) + double(s.b1) * z1 + double(s.b2) * z2) /
             (1.0 + double(s.a1) * z1 + double(s.a2) * z2);
    }
    return std::abs(h);
}

// Analog Butterworth magnitudes mapped by the bilinear transform: an independent closed form.
double warped(double fs, double f) { return 2.0 * fs * std::tan(M_PI * f / fs); }

double butter_lowpass_gain(int order, double fs, double fc, double f) {
    return 1.0 / std::sqrt(1.0 + std::pow(warped(fs, f) / warped(fs, fc), 2 * order));
}
double butter_highpass_gain(int order, double fs, double fc, double f) {
    return 1.0 / std::sqrt(1.0 + std::pow(warped(fs, fc) / warped(fs, f), 2 * order));
}
double butter_bandpass_gain(int poles, double fs, double lo, double hi, double f) {
    const double wl = warped(fs, lo), wh = warped(fs, hi), w = warped(fs, f);
    const double x = (w * w - wl * wh) / (w * (wh - wl));
    return 1.0 / std::sqrt(1.0 + std::pow(x, poles));  // prototype order poles/2, squared
}

template <std::size_t N, typename Design, typename Reference>
void expect_response(Design design, Reference reference, double fs, double tol) {
    const auto sections = design();
    for (int i = 1; i < 400; ++i) {
        const double f = fs * 0.5 * i / 400.0;
        EXPECT_NEAR(cascade_gain(sections, fs, f), reference(f), tol) << "order " << N << " at " << f << " Hz";
    }
}

}  // namespace

TEST(ButterworthDesign, WorkedCoefficients) {
    EXPECT_EQ(printed(lowpass_sections<2>(1000.0f, 40.0f)),
              (Rows{{"0.0133592", "0.0267184", "0.0133592", "-1.64746", "0.700897"}}));
    EXPECT_EQ(printed(lowpass_sections<4>(1000.0f, 40.0f)),
              (Rows{{"0.0127736", "0.0255471", "0.0127736", "-1.57524", "0.626334"},
                    {"0.0143434", "0.0286867", "0.0143434", "-1.76883", "0.826201"}}));
    EXPECT_EQ(printed(highpass_sections<2>(1000.0f, 1.0f)),
              (Rows{{"0.995567", "-1.99113", "0.995567", "-1.99111", "0.991154"}}));
    EXPECT_EQ(printed(bandpass_sections<4>(250.0f, 8.0f, 30.0f)),
              (Rows{{"0.358339", "0", "-0.358339", "-1.22434", "0.56253"},
                    {"0.15161", "0", "-0.15161", "-1.76782", "0.814911"}}));
    EXPECT_EQ(printed(bandpass_sections<2>(1000.0f, 8.0f, 12.0f)),
              (Rows{{"0.0124111", "0", "-0.0124111", "-1.97144", "0.975178"}}));
    // A wide band turns the middle prototype pole into two real poles; coefficients stay real.
    EXPECT_EQ(printed(bandpass_sections<2>(250.0f, 1.0f, 40.0f)),
              (Rows{{"0.347898", "0", "-0.347898", "-1.28631", "0.304205"}}));
}

TEST(ButterworthDesign, ResponsesFollowTheWarpedButterworthMagnitude) {
    // The coefficients are stored in float32, so the response can only match to about that precision.
    const double tol = 2e-5;
    expect_response<2>([] { return lowpass_sections<2>(1000.0f, 40.0f); },
                       [](double f) { return butter_lowpass_gain(2, 1000, 40, f); }, 1000, tol);
    expect_response<4>([] { return lowpass_sections<4>(250.0f, 30.0f); },
                       [](double f) { return butter_lowpass_gain(4, 250, 30, f); }, 250, tol);
    expect_response<6>([] { return lowpass_sections<6>(500.0f, 100.0f); },
                       [](double f) { return butter_lowpass_gain(6, 500, 100, f); }, 500, tol);
    expect_response<8>([] { return lowpass_sections<8>(1000.0f, 200.0f); },
                       [](double f) { return butter_lowpass_gain(8, 1000, 200, f); }, 1000, tol);
    expect_response<2>([] { return highpass_sections<2>(250.0f, 5.0f); },
                       [](double f) { return butter_highpass_gain(2, 250, 5, f); }, 250, tol);
    expect_response<4>([] { return highpass_sections<4>(1000.0f, 50.0f); },
                       [](double f) { return butter_highpass_gain(4, 1000, 50, f); }, 1000, tol);
    expect_response<6>([] { return highpass_sections<6>(500.0f, 120.0f); },
                       [](double f) { return butter_highpass_gain(6, 500, 120, f); }, 500, tol);
    expect_response<8>([] { return highpass_sections<8>(250.0f, 60.0f); },
                       [](double f) { return butter_highpass_gain(8, 250, 60, f); }, 250, tol);
    expect_response<2>([] { return bandpass_sections<2>(250.0f, 8.0f, 30.0f); },
                       [](double f) { return butter_bandpass_gain(2, 250, 8, 30, f); }, 250, tol);
    expect_response<4>([] { return bandpass_sections<4>(250.0f, 8.0f, 30.0f); },
                       [](double f) { return butter_bandpass_gain(4, 250, 8, 30, f); }, 250, tol);
    expect_response<6>([] { return bandpass_sections<6>(250.0f, 1.0f, 40.0f); },
                       [](double f) { return butter_bandpass_gain(6, 250, 1, 40, f); }, 250, tol);
    expect_response<8>([] { return bandpass_sections<8>(1000.0f, 20.0f, 300.0f); },
                       [](double f) { return butter_bandpass_gain(8, 1000, 20, 300, f); }, 1000, tol);
}

TEST(ButterworthDesign, BandpassIsUnityAtTheWarpedCentreAndHalfPowerAtTheEdges) {
    const auto s = bandpass_sections<4>(250.0f, 8.0f, 30.0f);
    const double wl = warped(250, 8), wh = warped(250, 30);
    const double centre = 250.0 / M_PI * std::atan(std::sqrt(wl * wh) / 500.0);
    EXPECT_NEAR(centre, 15.70, 0.005);
    // Each section is normalised on its own, in float32 coefficients.
    EXPECT_NEAR(cascade_gain(std::array<BiquadSection, 1>{s[0]}, 250, centre), 1.0, 1e-6);
    EXPECT_NEAR(cascade_gain(std::array<BiquadSection, 1>{s[1]}, 250, centre), 1.0, 1e-6);
    EXPECT_NEAR(cascade_gain(s, 250, 8.0), M_SQRT1_2, 1e-5);
    EXPECT_NEAR(cascade_gain(s, 250, 30.0), M_SQRT1_2, 1e-5);
}

TEST(BiquadCascade, OneSectionImpulseResponseIsTheFloat32Recurrence) {
    BiquadCascade<1> c(lowpass_sections<2>(1000.0f, 40.0f));
    const BiquadSection s = c.sections[0];
    const float y0 = process_sample(c, 1.0f);
    const float y1 = process_sample(c, 0.0f);
    const float y2 = process_sample(c, 0.0f);
    EXPECT_EQ(y0, s.b0);
    const float p1 = s.b1 * 1.0f;
    EXPECT_EQ(y1, p1 - s.a1 * y0);
    const float p2 = s.b2 * 1.0f;
    const float q2 = p2 - s.a1 * y1;
    EXPECT_EQ(y2, q2 - s.a2 * y0);
}

TEST(BiquadCascade, ConstantInputSettlesToPassbandGain) {
    BiquadCascade<2> lp(lowpass_sections<4>(250.0f, 30.0f));
    BiquadCascade<3> hp(highpass_sections<6>(250.0f, 5.0f));
    BiquadCascade<4> bp(bandpass_sections<8>(250.0f, 8.0f, 30.0f));
    float yl = 0, yh = 0, yb = 0;
    for (int i = 0; i < 20000; ++i) {
        yl = process_sample(lp, 3.0f);
        yh = process_sample(hp, 3.0f);
        yb = process_sample(bp, 3.0f);
    }
    EXPECT_NEAR(yl, 3.0f, 1e-4f);
    EXPECT_NEAR(yh, 0.0f, 1e-5f);
    EXPECT_NEAR(yb, 0.0f, 1e-5f);
}

template <std::size_t S>
void check_blocks_and_reset(const std::array<BiquadSection, S>& design) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(3000);
    for (auto& v : x) v = noise(rng);

    const BiquadCascade<S> fresh(design);
    BiquadCascade<S> a = fresh;
    std::vector<float> one(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) one[i] = process_sample(a, x[i]);

    // Odd and even pieces, so both the paired samples and the single tail of the block loop run.
    BiquadCascade<S> b = fresh;
    std::vector<float> split(x.size());
    const std::size_t cuts[] = {0, 1, 2, 17, 500, 2999, 3000};
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
        process_block(b, x.data() + cuts[i], split.data() + cuts[i], cuts[i + 1] - cuts[i]);
    EXPECT_EQ(0, std::memcmp(one.data(), split.data(), one.size() * sizeof(float))) << S;
    EXPECT_EQ(0, std::memcmp(a.states, b.states, sizeof a.states)) << S;

    reset_state(b);
    EXPECT_EQ(0, std::memcmp(b.states, fresh.states, sizeof b.states));
    EXPECT_EQ(0, std::memcmp(b.sections, fresh.sections, sizeof b.sections));
    std::vector<float> again(x.size());
    process_block(b, x.data(), again.data(), x.size());
    EXPECT_EQ(0, std::memcmp(one.data(), again.data(), one.size() * sizeof(float))) << S;

    // In place, as the Python layer never does but a C++ caller may.
    BiquadCascade<S> c = fresh;
    std::vector<float> inplace = x;
    process_block(c, inplace.data(), inplace.data(), inplace.size());
    EXPECT_EQ(0, std::memcmp(one.data(), inplace.data(), one.size() * sizeof(float))) << S;
}

TEST(BiquadCascade, BlocksSplitAnywhereAndResetReproduceTheBits) {
    check_blocks_and_reset(lowpass_sections<2>(1000.0f, 40.0f));
    check_blocks_and_reset(highpass_sections<4>(250.0f, 1.0f));
    check_blocks_and_reset(lowpass_sections<6>(500.0f, 100.0f));
    check_blocks_and_reset(bandpass_sections<8>(1000.0f, 8.0f, 30.0f));
}

TEST(SinglePrecisionFault, StabilityTriangleIsStrict) {
    struct Case {
        float a1, a2;
        bool stable;
    };
    const float below_one = std::nextafter(1.0f, 0.0f);
    const Case cases[] = {
        {0.0f, 0.0f, true},
        {-1.9f, 0.95f, true},         // complex pair at radius sqrt(0.95)
        {0.0f, 1.0f, false},          // poles on the unit circle
        {0.0f, -1.0f, false},
        {-2.0f, 1.0f, false},         // double pole at z = 1
        {-1.5f, 0.5f, false},         // |a1| = 1 + a2: a real pole at z = 1
        {1.5f, 0.5f, false},          // ... at z = -1
        {-1.5f, std::nextafter(0.5f, 1.0f), true},
        {0.0f, below_one, true},
        {NAN, 0.0f, false},
        {0.0f, NAN, false},
    };
    for (const Case& c : cases) {
        const BiquadSection s{1.0f, 0.0f, 0.0f, c.a1, c.a2};
        EXPECT_EQ(section_is_stable(s), c.stable) << c.a1 << " " << c.a2;
    }
}

TEST(SinglePrecisionFault, RoundedDesignsAreJudgedAtTheirFixedGains) {
    EXPECT_EQ(single_precision_fault(lowpass_sections<4>(1000.0f, 40.0f), lowpass_checkpoints(1000.0f, 40.0f)),
              DesignFault::none);
    EXPECT_EQ(single_precision_fault(bandpass_sections<8>(250.0f, 8.0f, 30.0f),
                                     bandpass_checkpoints(250.0f, 8.0f, 30.0f)),
              DesignFault::none);
    // Rounding puts a pole on or outside the unit circle.
    EXPECT_EQ(single_precision_fault(highpass_sections<2>(10000.0f, 0.1f), highpass_checkpoints(10000.0f, 0.1f)),
              DesignFault::unstable);
    // Stable, but the DC gain of the rounded lowpass is about 0.53.
    EXPECT_EQ(single_precision_fault(lowpass_sections<2>(1000.0f, 0.04f), lowpass_checkpoints(1000.0f, 0.04f)),
              DesignFault::response);
    // Stable with unit gain at Nyquist, but nothing like half power at the cutoff.
    EXPECT_EQ(single_precision_fault(highpass_sections<4>(1000.0f, 0.00133f), highpass_checkpoints(1000.0f, 0.00133f)),
              DesignFault::response);
    // The checkpoints are where the exact design fixes its gain.
    const auto lp = lowpass_checkpoints(1000.0f, 40.0f);
    EXPECT_EQ(lp.n_cutoffs, 1u);
    EXPECT_NEAR(vantelis::cascade_gain(lowpass_sections<8>(1000.0f, 40.0f), lp.cutoffs[0].w), M_SQRT1_2, 1e-5);
    const auto bp = bandpass_checkpoints(250.0f, 8.0f, 30.0f);
    EXPECT_NEAR(bp.reference * 250.0 / (2.0 * M_PI), 15.70, 0.005);
    EXPECT_NEAR(vantelis::cascade_gain(bandpass_sections<4>(250.0f, 8.0f, 30.0f), bp.reference), 1.0, 1e-5);
}

TEST(SinglePrecisionFault, EachHalfPowerPointMayLieTwoPercentFromItsCutoff) {
    // The 40 Hz design judged against cutoffs placed around its true -3 dB point: accepted while
    // 40 Hz lies within 2 % of the stated cutoff, refused just beyond, on either side.
    const auto sections = lowpass_sections<4>(1000.0f, 40.0f);
    const double w40 = 2.0 * M_PI * 40.0 / 1000.0;
    const auto judged = [&](double stated) {
        DesignCheckpoints at = lowpass_checkpoints(1000.0f, 40.0f);
        at.cutoffs[0].w = stated;
        return single_precision_fault(sections, at);
    };
    EXPECT_EQ(judged(w40 / 1.0195), DesignFault::none);
    EXPECT_EQ(judged(w40 / 1.0205), DesignFault::response);
    EXPECT_EQ(judged(w40 / 0.9805), DesignFault::none);
    EXPECT_EQ(judged(w40 / 0.9795), DesignFault::response);
}

TEST(SinglePrecisionFault, RoundingRoomIsTheFeedbackAmplifiedUnitRoundoff) {
    // One section at DC: 2^-24 / (1 + a1 + a2); two sections combine as a root sum of squares.
    const auto one = lowpass_sections<2>(1000.0f, 1.0f);
    const double a = (1.0 + double(one[0].a1)) + double(one[0].a2);
    EXPECT_DOUBLE_EQ(vantelis::rounding_room(one, 0.0), 0x1p-24 / a);
    const auto two = lowpass_sections<4>(1000.0f, 1.0f);
    double squares = 0.0;
    for (const auto& s : two) squares += std::pow(0x1p-24 / ((1.0 + double(s.a1)) + double(s.a2)), 2);
    EXPECT_NEAR(vantelis::rounding_room(two, 0.0), std::sqrt(squares), 1e-12 * std::sqrt(squares));
}

// The step's nine operations at a steady state, written out in double on the exact fixed point:
// the sum of their magnitudes over |A y| is what rounding each to nearest can move y by.
double fixed_point_operations(const BiquadSection& s, double z) {
    const double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
    const double y = 1.0;
    const double feedback = 1.0 + a1 * z + a2;
    const double x = y * feedback / (b0 + b1 * z + b2);
    const double x1 = z * x, x2 = x, y1 = z * y, y2 = y;
    const double p0 = b0 * x, p1 = b1 * x1, s1 = p0 + p1, p2 = b2 * x2, s2 = s1 + p2;
    const double q1 = a1 * y1, s3 = s2 - q1, q2 = a2 * y2, out = s3 - q2;
    EXPECT_NEAR(out, y, 1e-9);
    const double magnitudes = std::fabs(p0) + std::fabs(p1) + std::fabs(s1) + std::fabs(p2) + std::fabs(s2) +
                              std::fabs(q1) + std::fabs(s3) + std::fabs(q2) + std::fabs(out);
    return 0x1p-24 * magnitudes / std::fabs(feedback * y);
}

TEST(SinglePrecisionFault, FixedPointRoundingBoundsEveryOperationOfTheStep) {
    // Sections with every coefficient and partial sum of a size that counts, at 0 Hz and Nyquist;
    // two sections compound their relative errors.
    const std::array<BiquadSection, 2> two = {BiquadSection{0.3f, -0.2f, 0.1f, -1.2f, 0.5f},
                                              BiquadSection{0.5f, 0.7f, -0.25f, 0.4f, 0.3f}};
    for (const double z : {1.0, -1.0}) {
        const double e0 = fixed_point_operations(two[0], z);
        const double e1 = fixed_point_operations(two[1], z);
        EXPECT_NEAR(vantelis::fixed_point_rounding(std::array<BiquadSection, 1>{two[0]}, z), e0, 1e-6 * e0) << z;
        EXPECT_NEAR(vantelis::fixed_point_rounding(two, z), (1.0 + e0) * (1.0 + e1) - 1.0, 1e-6 * (e0 + e1)) << z;
    }
}

TEST(SinglePrecisionFault, FixedPointRoundingHoldsOnTheRunningSection) {
    // A lowpass section near 0 Hz run from rest to its fixed point at levels with every mantissa
    // region: the settled gain never leaves the bound around the stored one, and comes within
    // reach of it (the bound is the arithmetic's, not a loose multiple).
    const auto s = lowpass_sections<2>(1000.0f, 1.0f);
    const double stored = vantelis::cascade_gain(s, 0.0);
    const double bound = vantelis::fixed_point_rounding(s, 1.0);
    double worst = 0.0;
    for (int i = 0; i < 4096; ++i) {
        const float level = 1.0f + static_cast<float>(i) / 4096.0f;
        BiquadCascade<1> c(s);
        float y = 0.0f;
        for (int n = 0; n < 12000; ++n) y = process_sample(c, level);
        const double off = std::fabs(static_cast<double>(y) / level / stored - 1.0);
        EXPECT_LE(off, bound) << level;
        worst = std::max(worst, off);
    }
    EXPECT_GT(worst, 0.3 * bound);
}

TEST(SinglePrecisionFault, StopbandSideKeepsItsRoundingRoom) {
    // A 1 Hz lowpass at 1 kHz, its cutoff restated so that the stored gain 2 % above it lies below
    // 1/sqrt(2) by half the room kept there: the rounding could lift it over, so it is refused;
    // a little further, by twice the room, it is accepted.
    const auto sections = lowpass_sections<2>(1000.0f, 1.0f);
    const auto judged = [&](double stated) {
        DesignCheckpoints at = lowpass_checkpoints(1000.0f, 1.0f);
        at.cutoffs[0].w = stated;
        return single_precision_fault(sections, at);
    };
    // The stated cutoff whose stopband point has the stored gain `target`; the gain falls with w.
    const auto stated_for = [&](double target) {
        double lo = 2.0 * M_PI * 0.5 / 1000.0, hi = 2.0 * M_PI * 2.0 / 1000.0;
        for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (lo + hi);
            (vantelis::cascade_gain(sections, mid * 1.02) > target ? lo : hi) = mid;
        }
        return hi;
    };
    const double room = vantelis::rounding_room(sections, stated_for(M_SQRT1_2) * 1.02) / 9.0;
    ASSERT_GT(room, 1e-6);
    EXPECT_EQ(judged(stated_for(M_SQRT1_2 * (1.0 - 0.5 * room))), DesignFault::response);
    EXPECT_EQ(judged(stated_for(M_SQRT1_2 * (1.0 - 2.0 * room))), DesignFault::none);
}
