#include "iir.hpp"
#include "iir_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace vantelis;

namespace {

std::string six_digits(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

template <std::size_t S>
std::vector<std::array<std::string, 5>> printed(const std::array<ButterworthSection, S>& sections) {
    std::vector<std::array<std::string, 5>> out;
    for (const auto& s : sections)
        out.push_back({six_digits(s.b0), six_digits(s.b1), six_digits(s.b2), six_digits(s.a1), six_digits(s.a2)});
    return out;
}

using Rows = std::vector<std::array<std::string, 5>>;

// The same poles with zeros at both 0 Hz and Nyquist in every section: a cascade whose sections'
// peak gains lie far apart in a wide band, on which the guard's bounds are tried as well.
template <std::size_t S>
std::array<ButterworthSection, S> with_zeros_at_both_ends(std::array<ButterworthSection, S> s) {
    for (ButterworthSection& c : s) c = {1.0, 0.0, -1.0, c.a1, c.a2};
    return s;
}

// Magnitude of the product of the sections' responses at frequency f.
template <std::size_t S>
double cascade_gain(const std::array<ButterworthSection, S>& sections, double fs, double f) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (const auto& s : sections) h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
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
void expect_response(Design design, Reference reference, double fs) {
    const auto sections = design();
    for (int i = 1; i < 400; ++i) {
        const double f = fs * 0.5 * i / 400.0;
        EXPECT_NEAR(cascade_gain(sections, fs, f), reference(f), 1e-12) << "order " << N << " at " << f << " Hz";
    }
}

// The float64 step written out, in its order of operations, on long-lived local histories.
double step64(const ButterworthSection& s, double h[4], double v) {
    const double p1 = s.b1 * h[0];
    const double p2 = s.b2 * h[1];
    const double q2 = s.a2 * h[3];
    const double p0 = s.b0 * v;
    const double q1 = s.a1 * h[2];
    const double y = (((p1 + p2) - q2) + p0) - q1;
    h[1] = h[0];
    h[0] = v;
    h[3] = h[2];
    h[2] = y;
    return y;
}

// Samples until a response of poles of radius r has decayed below e^-60 of its start.
std::size_t decay_length(double radius) { return static_cast<std::size_t>(std::min(4e6, 60.0 / (1.0 - radius))) + 200; }

double largest_radius(const ButterworthSection& s) {
    const double disc = s.a1 * s.a1 - 4.0 * s.a2;
    if (disc < 0.0) return std::sqrt(s.a2);
    return 0.5 * (std::fabs(s.a1) + std::sqrt(disc));
}

// The l1 norm of an impulse response, summed in long double until it has decayed.
template <class Step>
long double summed_l1(Step step, std::size_t n) {
    long double total = 0.0L;
    for (std::size_t t = 0; t < n; ++t) total += std::fabs(step(t == 0 ? 1.0L : 0.0L));
    return total;
}

long double section_l1(double b0, double b1, double b2, double a1, double a2, std::size_t n) {
    long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    return summed_l1(
        [&](long double v) {
            const long double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            return y;
        },
        n);
}

// The impulse response of sections first ... last of a cascade, in long double: the first one
// whole, or (`feedback_only`) its 1/A alone.
template <std::size_t S>
std::vector<long double> sections_response(const std::array<ButterworthSection, S>& s, std::size_t first,
                                           std::size_t last, bool feedback_only) {
    std::size_t n = 0;
    for (std::size_t j = first; j <= last; ++j) n = std::max(n, decay_length(largest_radius(s[j])));
    std::vector<long double> g(n);
    long double x[S][2] = {}, y[S][2] = {};
    for (std::size_t t = 0; t < n; ++t) {
        long double u = t == 0 ? 1.0L : 0.0L;
        for (std::size_t j = first; j <= last; ++j) {
            const long double out = j == first && feedback_only
                                        ? u - s[j].a1 * y[j][0] - s[j].a2 * y[j][1]
                                        : s[j].b0 * u + s[j].b1 * x[j][0] + s[j].b2 * x[j][1] -
                                              s[j].a1 * y[j][0] - s[j].a2 * y[j][1];
            x[j][1] = x[j][0];
            x[j][0] = u;
            y[j][1] = y[j][0];
            y[j][0] = out;
            u = out;
        }
        g[t] = u;
    }
    return g;
}

// The response of path i, 1/A_i then sections i+1 ... whole.
template <std::size_t S>
std::vector<long double> path_response(const std::array<ButterworthSection, S>& s, std::size_t i) {
    return sections_response(s, i, S - 1, true);
}

long double l1_of(const std::vector<long double>& g) {
    long double total = 0.0L;
    for (const long double v : g) total += std::fabs(v);
    return total;
}

long double variation_of(const std::vector<long double>& g) {
    long double total = 0.0L, before = 0.0L;
    for (const long double v : g) {
        total += std::fabs(v - before);
        before = v;
    }
    return total;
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
    // The section whose poles lie above the centre takes both zeros at Nyquist, the other both at 0 Hz.
    EXPECT_EQ(printed(bandpass_sections<4>(250.0f, 8.0f, 30.0f)),
              (Rows{{"0.071612", "0.143224", "0.071612", "-1.22434", "0.56253"},
                    {"0.758642", "-1.51728", "0.758642", "-1.76782", "0.814911"}}));
    EXPECT_EQ(printed(bandpass_sections<2>(1000.0f, 8.0f, 12.0f)),
              (Rows{{"0.0124111", "0", "-0.0124111", "-1.97144", "0.975178"}}));
    // A wide band turns the middle prototype pole into two real poles; coefficients stay real.
    EXPECT_EQ(printed(bandpass_sections<2>(250.0f, 1.0f, 40.0f)),
              (Rows{{"0.347898", "0", "-0.347898", "-1.28631", "0.304205"}}));
}

TEST(ButterworthDesign, ResponsesFollowTheWarpedButterworthMagnitude) {
    expect_response<2>([] { return lowpass_sections<2>(1000.0f, 40.0f); },
                       [](double f) { return butter_lowpass_gain(2, 1000, 40, f); }, 1000);
    expect_response<4>([] { return lowpass_sections<4>(250.0f, 30.0f); },
                       [](double f) { return butter_lowpass_gain(4, 250, 30, f); }, 250);
    expect_response<6>([] { return lowpass_sections<6>(500.0f, 100.0f); },
                       [](double f) { return butter_lowpass_gain(6, 500, 100, f); }, 500);
    expect_response<8>([] { return lowpass_sections<8>(1000.0f, 200.0f); },
                       [](double f) { return butter_lowpass_gain(8, 1000, 200, f); }, 1000);
    expect_response<2>([] { return highpass_sections<2>(250.0f, 5.0f); },
                       [](double f) { return butter_highpass_gain(2, 250, 5, f); }, 250);
    expect_response<4>([] { return highpass_sections<4>(1000.0f, 50.0f); },
                       [](double f) { return butter_highpass_gain(4, 1000, 50, f); }, 1000);
    expect_response<6>([] { return highpass_sections<6>(500.0f, 120.0f); },
                       [](double f) { return butter_highpass_gain(6, 500, 120, f); }, 500);
    expect_response<8>([] { return highpass_sections<8>(250.0f, 60.0f); },
                       [](double f) { return butter_highpass_gain(8, 250, 60, f); }, 250);
    expect_response<2>([] { return bandpass_sections<2>(250.0f, 8.0f, 30.0f); },
                       [](double f) { return butter_bandpass_gain(2, 250, 8, 30, f); }, 250);
    expect_response<4>([] { return bandpass_sections<4>(250.0f, 8.0f, 30.0f); },
                       [](double f) { return butter_bandpass_gain(4, 250, 8, 30, f); }, 250);
    expect_response<6>([] { return bandpass_sections<6>(250.0f, 1.0f, 40.0f); },
                       [](double f) { return butter_bandpass_gain(6, 250, 1, 40, f); }, 250);
    expect_response<8>([] { return bandpass_sections<8>(1000.0f, 20.0f, 300.0f); },
                       [](double f) { return butter_bandpass_gain(8, 1000, 20, 300, f); }, 1000);
}

TEST(ButterworthDesign, BandpassIsUnityAtTheWarpedCentreAndHalfPowerAtTheEdges) {
    const auto s = bandpass_sections<4>(250.0f, 8.0f, 30.0f);
    const double wl = warped(250, 8), wh = warped(250, 30);
    const double centre = 250.0 / M_PI * std::atan(std::sqrt(wl * wh) / 500.0);
    EXPECT_NEAR(centre, 15.70, 0.005);
    // Each section is normalised on its own.
    EXPECT_NEAR(cascade_gain(std::array<ButterworthSection, 1>{s[0]}, 250, centre), 1.0, 1e-13);
    EXPECT_NEAR(cascade_gain(std::array<ButterworthSection, 1>{s[1]}, 250, centre), 1.0, 1e-13);
    EXPECT_NEAR(cascade_gain(s, 250, 8.0), M_SQRT1_2, 1e-13);
    EXPECT_NEAR(cascade_gain(s, 250, 30.0), M_SQRT1_2, 1e-13);
}

namespace {

// The largest gain of sections 0 ... i of a cascade, over every i and a fine grid of frequencies
// from 0 Hz to Nyquist, in long double.
template <std::size_t S>
long double largest_prefix_gain(const std::array<ButterworthSection, S>& s) {
    long double worst = 0.0L;
    for (int k = 1; k < 40000; ++k) {
        const long double w = 3.14159265358979323846L * k / 40000.0L;
        const std::complex<long double> z1 = std::polar(1.0L, -w), z2 = z1 * z1;
        std::complex<long double> h = 1.0L;
        for (const ButterworthSection& c : s) {
            const long double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
            h *= (b0 + b1 * z1 + b2 * z2) / (1.0L + a1 * z1 + a2 * z2);
            worst = std::max(worst, std::abs(h));
        }
    }
    return worst;
}

// The angle of a section's pole in the upper half plane.
double pole_angle(const ButterworthSection& s) {
    const std::complex<double> p = 0.5 * (-s.a1 + std::sqrt(std::complex<double>(s.a1 * s.a1 - 4.0 * s.a2)));
    return std::fabs(std::arg(p));
}

}  // namespace

TEST(ButterworthDesign, BandSectionsTakeTheZerosTheirPolesFace) {
    // A pole pair above the band's centre takes both zeros at Nyquist, one below it both at 0 Hz, the
    // real pair of an odd order one each; so no section swings its gain far from 1 anywhere, however
    // near both 0 Hz and Nyquist the band reaches. With both zeros in every section, a section whose
    // poles lie near one end swung its gain at the other edge by the square root of the edges' ratio.
    const auto check = [](const auto& s, float fs, float lo, float hi, const char* name, long double peak = 1.5L) {
        const double centre = iir_detail::prewarped_band(fs, lo, hi).wc;
        const std::size_t n = s.size();
        for (std::size_t k = 0; k < n; ++k) {
            const ButterworthSection& c = s[k];
            const bool middle = n % 2 == 1 && k == n / 2;
            if (middle) {
                EXPECT_TRUE(c.b1 == 0.0 && c.b2 == -c.b0) << name << " section " << k;
            } else if (pole_angle(c) > centre) {
                EXPECT_TRUE(c.b1 == 2.0 * c.b0 && c.b2 == c.b0) << name << " section " << k;
            } else {
                EXPECT_TRUE(c.b1 == -2.0 * c.b0 && c.b2 == c.b0) << name << " section " << k;
            }
        }
        EXPECT_LT(largest_prefix_gain(s), peak) << name;
    };
    check(bandpass_sections<8>(2048.0f, 0.1f, 1023.5f), 2048.0f, 0.1f, 1023.5f, "0.1-1023.5 Hz, order 8");
    check(bandpass_sections<6>(1000.0f, 0.01f, 499.0f), 1000.0f, 0.01f, 499.0f, "0.01-499 Hz, order 6");
    check(bandpass_sections<4>(30000.0f, 0.1f, 300.0f), 30000.0f, 0.1f, 300.0f, "0.1-300 Hz, order 4");
    // The sharpest sections of a narrow band peak at about twice the gain they have at the centre.
    check(bandpass_sections<8>(1000.0f, 8.0f, 12.0f), 1000.0f, 8.0f, 12.0f, "8-12 Hz, order 8", 2.5L);
    check(bandpass_sections<6>(250.0f, 1.0f, 40.0f), 250.0f, 1.0f, 40.0f, "1-40 Hz, order 6");
}

TEST(ButterworthDesign, AWideBandKeepsItsPolesNearZeroHz) {
    // The smaller of a prototype pole's two band poles is taken from their product, w0^2, not from
    // the difference q - r, which cancels to far below q where the band is much wider than its
    // centre (by a factor of the edges' pre-warped ratio, here 5e12): an order-2 band from
    // 0.0023 Hz to near Nyquist has its -3 dB point there, where the difference put it 5.5e-4 off.
    const float fs = 33056.7f, lo = 0.0022803007f, hi = 16528.348f;
    const auto s = bandpass_sections<2>(fs, lo, hi);
    EXPECT_NEAR(cascade_gain(s, fs, lo), M_SQRT1_2, 1e-9);
}

TEST(BiquadCascade, OneSectionIsTheFloat64RecurrenceRoundedOnceToFloat32) {
    const ButterworthSection s = lowpass_sections<2>(1000.0f, 40.0f)[0];
    BiquadCascade<1, double> c(std::array<ButterworthSection, 1>{s});
    double h[4] = {};
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int t = 0; t < 200; ++t) {
        const float x = noise(rng);
        EXPECT_EQ(process_sample(c, x), static_cast<float>(step64(s, h, x))) << t;
    }
}

TEST(BiquadCascade, NotchSectionsKeepTheirFloat32Order) {
    // b0 v + b1 x1 + b2 x2 - a1 y1 - a2 y2, left to right in float32.
    const BiquadSection s{0.3f, -0.2f, 0.1f, -1.2f, 0.5f};
    BiquadCascade<1> c(std::array<BiquadSection, 1>{s});
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int t = 0; t < 200; ++t) {
        const float v = noise(rng);
        const float y = ((((s.b0 * v + s.b1 * x1) + s.b2 * x2) - s.a1 * y1) - s.a2 * y2);
        EXPECT_EQ(process_sample(c, v), y) << t;
        x2 = x1;
        x1 = v;
        y2 = y1;
        y1 = y;
    }
}

TEST(BiquadCascade, ConstantInputSettlesToPassbandGain) {
    BiquadCascade<2, double> lp(lowpass_sections<4>(250.0f, 30.0f));
    BiquadCascade<3, double> hp(highpass_sections<6>(250.0f, 5.0f));
    BiquadCascade<4, double> bp(bandpass_sections<8>(250.0f, 8.0f, 30.0f));
    float yl = 0, yh = 0, yb = 0;
    for (int i = 0; i < 20000; ++i) {
        yl = process_sample(lp, 3.0f);
        yh = process_sample(hp, 3.0f);
        yb = process_sample(bp, 3.0f);
    }
    EXPECT_FLOAT_EQ(yl, 3.0f);
    EXPECT_NEAR(yh, 0.0f, 1e-12f);
    EXPECT_NEAR(yb, 0.0f, 1e-12f);
}

namespace {

// A block loop against the one-sample step: blocks of every length up to twice a paired pipeline's
// lead, and long ones, give its bits and its final histories; a non-finite sample travels the same.
template <std::size_t S, class T>
void check_blocks_and_reset(const std::array<BasicBiquadSection<T>, S>& design) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(3000);
    for (auto& v : x) v = noise(rng);
    x[2900] = INFINITY;

    const BiquadCascade<S, T> fresh(design);
    BiquadCascade<S, T> a = fresh;
    std::vector<float> one(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) one[i] = process_sample(a, x[i]);

    std::uniform_int_distribution<int> short_block(0, 14);
    for (int trial = 0; trial < 40; ++trial) {
        BiquadCascade<S, T> b = fresh;
        std::vector<float> split(x.size());
        for (std::size_t t = 0; t < x.size();) {
            const std::size_t m = std::min<std::size_t>(x.size() - t, trial % 2 ? short_block(rng) : 1 + 97 * trial);
            process_block(b, x.data() + t, split.data() + t, m);
            t += m;
        }
        ASSERT_EQ(0, std::memcmp(one.data(), split.data(), one.size() * sizeof(float))) << S << " trial " << trial;
        ASSERT_EQ(0, std::memcmp(a.states, b.states, sizeof a.states)) << S << " trial " << trial;
    }

    BiquadCascade<S, T> b = a;
    reset_state(b);
    EXPECT_EQ(0, std::memcmp(b.states, fresh.states, sizeof b.states));
    EXPECT_EQ(0, std::memcmp(b.sections, fresh.sections, sizeof b.sections));
    std::vector<float> again(x.size());
    process_block(b, x.data(), again.data(), x.size());
    EXPECT_EQ(0, std::memcmp(one.data(), again.data(), one.size() * sizeof(float))) << S;

    // In place, as the Python layer never does but a C++ caller may.
    BiquadCascade<S, T> c = fresh;
    std::vector<float> inplace = x;
    process_block(c, inplace.data(), inplace.data(), inplace.size());
    EXPECT_EQ(0, std::memcmp(one.data(), inplace.data(), one.size() * sizeof(float))) << S;
}

}  // namespace

TEST(BiquadCascade, BlocksSplitAnywhereAndResetReproduceTheBits) {
    check_blocks_and_reset(lowpass_sections<2>(1000.0f, 40.0f));
    check_blocks_and_reset(highpass_sections<4>(250.0f, 1.0f));
    check_blocks_and_reset(lowpass_sections<6>(500.0f, 100.0f));
    check_blocks_and_reset(bandpass_sections<8>(1000.0f, 8.0f, 30.0f));
    check_blocks_and_reset(bandpass_sections<6>(1000.0f, 0.5f, 40.0f));
    // The notch bank's four float32 sections.
    check_blocks_and_reset(std::array<BiquadSection, 4>{BiquadSection{0.9f, -1.5f, 0.9f, -1.5f, 0.8f},
                                                        BiquadSection{0.95f, 0.2f, 0.95f, 0.2f, 0.9f},
                                                        BiquadSection{1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                                                        BiquadSection{0.8f, -0.3f, 0.8f, -0.3f, 0.6f}});
}

TEST(DesignGuard, StabilityTriangleIsStrict) {
    struct Case {
        double a1, a2;
        bool stable;
    };
    const Case cases[] = {
        {0.0, 0.0, true},
        {-1.9, 0.95, true},  // complex pair at radius sqrt(0.95)
        {0.0, 1.0, false},   // poles on the unit circle
        {0.0, -1.0, false},
        {-2.0, 1.0, false},  // double pole at z = 1
        {-1.5, 0.5, false},  // |a1| = 1 + a2: a real pole at z = 1
        {1.5, 0.5, false},   // ... at z = -1
        {-1.5, std::nextafter(0.5, 1.0), true},
        {0.0, std::nextafter(1.0, 0.0), true},
        {NAN, 0.0, false},
        {0.0, NAN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(section_is_stable(ButterworthSection{1.0, 0.0, 0.0, c.a1, c.a2}), c.stable) << c.a1 << " " << c.a2;
    // The notch bank's float32 sections, judged on the same triangle.
    EXPECT_TRUE(section_is_stable(BiquadSection{1.0f, 0.0f, 0.0f, -1.5f, std::nextafter(0.5f, 1.0f)}));
    EXPECT_FALSE(section_is_stable(BiquadSection{1.0f, 0.0f, 0.0f, -1.5f, 0.5f}));
}

TEST(DesignGuard, CompensatedSumsKeepWhatTheirTermsCancelTo) {
    // Feedback sums at z = 1 of poles ever nearer to it: the compensated sum is the exact sum
    // rounded once (the terms are doubles, so their sum is exact in long double here).
    for (const float fc : {1.0f, 1e-2f, 1e-4f, 1e-6f}) {
        for (const auto& s : lowpass_sections<8>(1000.0f, fc)) {
            const long double exact = (1.0L + static_cast<long double>(s.a1)) + static_cast<long double>(s.a2);
            EXPECT_EQ(iir_detail::compensated_sum(1.0, s.a1, s.a2), static_cast<double>(exact)) << fc;
        }
    }
    EXPECT_EQ(iir_detail::compensated_sum(1.0, 1e-17, -1.0), 1e-17);
}

TEST(DesignGuard, SectionNormsBoundTheImpulseResponses) {
    // Complex pairs near 0 Hz, near Nyquist and mid-band, of low and high Q; real pairs, one near a
    // double pole, one each side of 0; the sections of a narrow and of a wide bandpass. Each bound
    // holds, and stays within a small factor of the true norm; that of 1/A with real poles is exact
    // but for the rounding of A(1) and A(-1).
    std::vector<ButterworthSection> cases;
    for (const auto& s : lowpass_sections<8>(1000.0f, 2.0f)) cases.push_back(s);
    for (const auto& s : highpass_sections<8>(1000.0f, 2.0f)) cases.push_back(s);
    for (const auto& s : highpass_sections<4>(1000.0f, 497.0f)) cases.push_back(s);
    for (const auto& s : bandpass_sections<6>(1000.0f, 1.0f, 5.8284f)) cases.push_back(s);  // a ratio 3 + 2 sqrt 2
    for (const auto& s : bandpass_sections<6>(1000.0f, 1.0f, 300.0f)) cases.push_back(s);
    for (const auto& s : bandpass_sections<4>(1000.0f, 10.0f, 10.5f)) cases.push_back(s);
    cases.push_back(ButterworthSection{0.3, -0.2, 0.1, -1.2, 0.35});   // real poles 0.7 and 0.5
    cases.push_back(ButterworthSection{0.3, -0.2, 0.1, 0.1, -0.56});   // real poles 0.7 and -0.8
    cases.push_back(ButterworthSection{0.3, -0.2, 0.1, -0.1, -0.56});  // real poles -0.7 and 0.8
    for (const ButterworthSection& s : cases) {
        const iir_detail::SectionNorms n = iir_detail::section_norms(s);
        const std::size_t length = decay_length(largest_radius(s));
        const long double feedback = section_l1(1.0, 0.0, 0.0, s.a1, s.a2, length);
        const long double whole = section_l1(s.b0, s.b1, s.b2, s.a1, s.a2, length);
        EXPECT_GE(n.feedback_l1, feedback * (1 - 1e-9L)) << s.a1 << " " << s.a2;
        EXPECT_GE(n.section_l1, whole * (1 - 1e-9L)) << s.a1 << " " << s.a2;
        EXPECT_LE(n.feedback_l1, 3 * feedback) << s.a1 << " " << s.a2;
        EXPECT_LE(n.section_l1, 8 * whole) << s.a1 << " " << s.a2;
        if (s.a1 * s.a1 >= 4.0 * s.a2) {
            EXPECT_NEAR(n.feedback_l1, feedback, 1e-10 * feedback) << s.a1 << " " << s.a2;
        }
    }
}

TEST(DesignGuard, RealPoleFeedbackNormHoldsTheExactNorm) {
    // With two real poles, 1/A responds with one sign throughout or alternating, so its l1 norm is
    // exactly 1 / min(|A(1)|, |A(-1)|). In long double these sums of three doubles are exact where a
    // pole is near z = 1 or -1 (they cancel there without rounding) and elsewhere off by far less
    // than a double's rounding, which is what the bound must make room for: the stored coefficients
    // of poles anywhere in (-1, 1), crowding z = 1 or -1 as closely as the sections of the designs
    // near 0 Hz and Nyquist do.
    std::vector<ButterworthSection> cases;
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 400; ++trial) {
        const auto pole = [&] { return (u(rng) < 0.5 ? -1.0 : 1.0) * (1.0 - std::pow(10.0, -12.0 * u(rng))); };
        const double p1 = pole(), p2 = pole();
        cases.push_back(ButterworthSection{1.0, 0.0, 0.0, -(p1 + p2), p1 * p2});
    }
    cases.push_back(bandpass_sections<2>(1000.0f, 2.934e-9f, 40.0f)[0]);
    cases.push_back(bandpass_sections<2>(1000.0f, 499.9925f, 499.99997f)[0]);
    cases.push_back(bandpass_sections<6>(1000.0f, 1.0f, 300.0f)[1]);
    int judged = 0;
    for (const ButterworthSection& s : cases) {
        const long double a1 = s.a1, a2 = s.a2;
        // Real poles, not merely rounded to them, and inside the circle.
        if (!(a1 * a1 - 4.0L * a2 > 1e-12L) || !section_is_stable(s)) continue;
        const long double at_dc = (1.0L + a1) + a2, at_nyquist = (1.0L - a1) + a2;
        const long double exact = 1.0L / std::min(std::fabs(at_dc), std::fabs(at_nyquist));
        EXPECT_GE(iir_detail::section_norms(s).feedback_l1, exact) << s.a1 << " " << s.a2;
        ++judged;
    }
    EXPECT_GT(judged, 300);
}

TEST(DesignGuard, PathNormsBoundTheWayToTheOutput) {
    // (1/A_0) B_1/A_1 B_2/A_2 of a wide order-6 bandpass: partial fractions bound its response more
    // tightly than the product of the sections' norms, and still from above; far more where the
    // sections' peak gains lie far apart, as with both zeros in every section.
    const auto expect_paths = [](const std::array<ButterworthSection, 3>& s, double tighter, const char* name) {
        std::array<iir_detail::SectionNorms, 3> norms;
        for (std::size_t i = 0; i < 3; ++i) norms[i] = iir_detail::section_norms(s[i]);
        const long double path = l1_of(path_response(s, 0));
        const double product = norms[0].feedback_l1 * norms[1].section_l1 * norms[2].section_l1;
        const double bound = iir_detail::partial_fraction_norm(s, norms, 0, product);
        EXPECT_GE(bound, path) << name;
        EXPECT_LT(bound, tighter * product) << name;
    };
    const auto s = bandpass_sections<6>(1000.0f, 1.0f, 480.0f);
    expect_paths(s, 0.2, "as designed");
    expect_paths(with_zeros_at_both_ends(s), 0.01, "zeros at both ends");
}

TEST(DesignGuard, PrefixNormsCountTheFeedthrough) {
    // B_0/A_0 ... B_i/A_i, from the input, responds K delta(n) + sum_k c_k p_k^n with
    // K = prod b2_j / a2_j: its bound holds the summed response for every i. In the one section of a
    // highpass near 0 Hz or a lowpass near Nyquist, K = b2/a2 is near 1, and the residues alone
    // fall short of the norm (2.0 for 2.4 in the highpass at 1 Hz).
    const auto expect_prefixes = [](const auto& s, const char* name) {
        constexpr std::size_t S = std::tuple_size_v<std::decay_t<decltype(s)>>;
        std::array<iir_detail::SectionNorms, S> norms;
        for (std::size_t i = 0; i < S; ++i) norms[i] = iir_detail::section_norms(s[i]);
        double product = 1.0;
        for (std::size_t i = 0; i < S; ++i) {
            product *= norms[i].section_l1;
            const long double l1 = l1_of(sections_response(s, 0, i, false));
            EXPECT_GE(iir_detail::partial_fraction_prefix_norm(s, norms, i, product), l1) << name << " to " << i;
        }
    };
    expect_prefixes(highpass_sections<2>(1000.0f, 1.0f), "highpass 1 Hz");
    expect_prefixes(lowpass_sections<2>(1000.0f, 490.0f), "lowpass 490 Hz");
    expect_prefixes(bandpass_sections<2>(1000.0f, 1.0f, 490.0f), "band 1-490 Hz");
    expect_prefixes(bandpass_sections<6>(1000.0f, 1.0f, 480.0f), "band 1-480 Hz");
    expect_prefixes(highpass_sections<8>(1000.0f, 20.0f), "highpass 20 Hz");
}

namespace {

// The moments' bounds on every path of a design against the responses summed out: from above,
// and within `loose` of them, for the norm and for the total variation.
template <std::size_t S>
void expect_moment_bounds(const std::array<ButterworthSection, S>& s, double loose, const char* name) {
    const iir_detail::MomentNorms<S> m = iir_detail::moment_norms(s, true);
    for (std::size_t i = 0; i < S; ++i) {
        const std::vector<long double> g = path_response(s, i);
        const long double l1 = l1_of(g), variation = variation_of(g);
        EXPECT_GE(m.l1[i], l1) << name << " path " << i;
        EXPECT_LE(m.l1[i], loose * l1) << name << " path " << i;
        EXPECT_GE(m.variation[i], variation) << name << " path " << i;
        EXPECT_LE(m.variation[i], 4.0 * variation) << name << " path " << i;
    }
}

}  // namespace

TEST(DesignGuard, MomentBoundsFollowThePathsAsAWhole) {
    // Poles crowding z = 1 (where products and partial fractions overstate the paths tenfold) and
    // z = -1, a wide band whose two clusters lie far apart, a narrow band, and an order-2 section.
    expect_moment_bounds(highpass_sections<8>(1000.0f, 0.5f), 1.25, "highpass 0.5 Hz");
    expect_moment_bounds(lowpass_sections<6>(1000.0f, 0.5f), 1.25, "lowpass 0.5 Hz");
    expect_moment_bounds(lowpass_sections<4>(1000.0f, 499.5f), 1.25, "lowpass 499.5 Hz");
    expect_moment_bounds(with_zeros_at_both_ends(bandpass_sections<8>(2000.0f, 0.5f, 300.0f)), 1.3,
                         "band 0.5-300 Hz, zeros at both ends");
    // As designed, the paths' responses change sign (their zeros at 0 Hz), which Cauchy-Schwarz
    // follows less closely: within 2.6 of them.
    expect_moment_bounds(bandpass_sections<8>(2000.0f, 0.5f, 300.0f), 2.8, "band 0.5-300 Hz");
    expect_moment_bounds(bandpass_sections<8>(1000.0f, 10.0f, 10.5f), 1.25, "band 10-10.5 Hz");
    expect_moment_bounds(bandpass_sections<2>(250.0f, 1.0f, 40.0f), 1.3, "band 1-40 Hz, real poles");
    // Against the products, where the poles crowd 0 Hz: tenfold tighter on the first path.
    const auto s = highpass_sections<8>(1000.0f, 0.5f);
    const CascadeNorms<4> cheap = cascade_norms(s);
    EXPECT_LT(iir_detail::moment_norms(s, false).l1[0], 0.1 * cheap.paths[0]);
}

namespace {

// The smallest bound sqrt(W (M0 + S / tau^2)) that Cauchy-Schwarz gives for moments anywhere in the
// balls, W = tau (pi/2 + atan(n0 / tau)) + 1 and S = M2 - 2 n0 M1 + n0^2 M0, over every centre
// n0 >= 0 and width tau > 0, squared; from below. Each must hold at the balls' worst moments, M0 and
// M2 at their upper ends and M1 at its lower. On a cell of n0 and tau, W is at least its value at
// the cell's lowest n0 and tau (it grows with both) and S / tau^2 at least the smallest S over the
// cell's n0 over its largest tau^2; the cells cover n0 and tau to infinity.
long double moment_floor_squared(const iir_detail::Moments& m) {
    const long double m0 = m.m0.mid.real() + static_cast<long double>(m.m0.rad);
    const long double m1 = m.m1.mid.real() - static_cast<long double>(m.m1.rad);
    const long double m2 = m.m2.mid.real() + static_cast<long double>(m.m2.rad);
    const auto spread = [&](long double n0) { return std::max(0.0L, (m2 - 2.0L * n0 * m1) + n0 * n0 * m0); };
    const auto weight = [](long double n0, long double tau) {
        return tau * (1.5707963267948966192L + std::atan(n0 / tau)) + 1.0L;
    };
    const long double scale = std::sqrt(m2 / m0) + std::fabs(m1) / m0 + 1.0L;
    const long double n_end = 8.0L * scale, tau_start = 1e-3L * scale, tau_end = 1e4L * scale, ratio = 1.005L;
    const int n_cells = 256;
    long double floor = HUGE_VALL;
    for (int k = 0; k <= n_cells; ++k) {
        const long double n_low = n_end * k / n_cells;
        const long double n_high = k == n_cells ? HUGE_VALL : n_end * (k + 1) / n_cells;
        const long double s = spread(std::clamp(m1 / m0, n_low, n_high));
        floor = std::min(floor, m0 + s / (tau_start * tau_start));  // tau below tau_start: W >= 1
        for (long double tau = tau_start; tau < tau_end; tau *= ratio)
            floor = std::min(floor, weight(n_low, tau) * (m0 + s / ((tau * ratio) * (tau * ratio))));
        floor = std::min(floor, weight(n_low, tau_end) * m0);
    }
    return floor;
}

}  // namespace

TEST(DesignGuard, MomentBoundHoldsAtTheFarEndsOfItsBalls) {
    // Balls whose radii matter: as wide as their centres or wider, with centres of energy at 0 and
    // at 10; a spread negative at the centres (-4) that only the radii make a bound of; and radii of
    // 1e-3 of the moments, whose spread cancels to about the size of its radius. moment_bound is
    // one of the bounds the floor is the least of.
    using iir_detail::Ball;
    const auto ball = [](double mid, double rad) { return Ball{{mid, 0.0}, rad}; };
    const iir_detail::Moments cases[] = {
        {ball(1.0, 3.0), ball(0.0, 0.5), ball(10.0, 30.0)},
        {ball(2.0, 1.0), ball(20.0, 4.0), ball(260.0, 100.0)},
        {ball(1.0, 0.25), ball(8.0, 1.0), ball(60.0, 8.0)},
        {ball(1.0, 1e-3), ball(100.0, 0.1), ball(10100.0, 50.0)},
    };
    for (const iir_detail::Moments& m : cases) {
        const double bound = iir_detail::moment_bound(m);
        EXPECT_GE(static_cast<long double>(bound) * bound, moment_floor_squared(m))
            << m.m0.mid.real() << " " << m.m1.mid.real();
    }
}

TEST(DesignGuard, BallsHoldTheExactResults) {
    // Each operation's ball holds the result computed in long double from values anywhere in the
    // operands' balls (their centres, and corners at the edge). Every other trial takes exact
    // operands, radius 0: then only the operation's own rounding term holds the exact result.
    using iir_detail::Ball;
    using C = std::complex<long double>;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    const auto inside = [](const Ball& b, C exact) {
        const long double d = std::abs(exact - C(b.mid.real(), b.mid.imag()));
        return d <= b.rad;
    };
    for (int trial = 0; trial < 2000; ++trial) {
        const double scale = trial % 2 ? 1e-9 : 0.0;
        const Ball a{{u(rng), u(rng)}, std::fabs(u(rng)) * scale};
        const Ball b{{u(rng), u(rng)}, std::fabs(u(rng)) * scale};
        const double s = u(rng);
        const Ball positive{{std::fabs(a.mid.real()) + 0.01, 0.0}, a.rad};
        for (int corner = 0; corner < 4; ++corner) {
            const long double da = corner & 1 ? a.rad : 0.0L, db = corner & 2 ? -b.rad : 0.0L;
            const C x = C(a.mid.real(), a.mid.imag()) + C(da * 0.6L, da * 0.8L);
            const C y = C(b.mid.real(), b.mid.imag()) + C(db * 0.8L, -db * 0.6L);
            EXPECT_TRUE(inside(a + b, x + y)) << trial;
            EXPECT_TRUE(inside(a - b, x - y)) << trial;
            EXPECT_TRUE(inside(a * b, x * y)) << trial;
            EXPECT_TRUE(inside(iir_detail::scaled(a, s), x * static_cast<long double>(s))) << trial;
            if (std::abs(y) > 1e-6L) {
                EXPECT_TRUE(inside(a / b, x / y)) << trial;
            }
            const long double r = positive.mid.real() + (corner & 1 ? -1 : 1) * static_cast<long double>(positive.rad);
            EXPECT_TRUE(inside(iir_detail::real_sqrt(positive), std::sqrt(r))) << trial;
        }
    }
    // A ball that holds 0 has no inverse.
    EXPECT_EQ(iir_detail::inverse(Ball{{1e-12, 0.0}, 1e-11}).rad, HUGE_VAL);
    // The largest real part in the ball, exact here.
    EXPECT_EQ(iir_detail::upper(Ball{{1.0, 5.0}, 0.5}), 1.5);
    EXPECT_EQ(iir_detail::upper(Ball{{-2.0, 0.0}, 0.25}), -1.75);
}

TEST(DesignGuard, SineMeanBoundsTheSlowPathsWeights) {
    // sum_m |g(m)| |sin(t - w m)| against (2/pi + E/L) L for the low cluster's path of a wide band at
    // its centre: the factor holds at every phase, and is near 2/pi where the path is slow.
    const auto s = bandpass_sections<8>(2000.0f, 0.5f, 300.0f);
    const iir_detail::MomentNorms<4> m = iir_detail::moment_norms(s, true);
    const double w = bandpass_checkpoints(2000.0f, 0.5f, 300.0f).reference;
    for (std::size_t i = 2; i < 4; ++i) {
        const std::vector<long double> g = path_response(s, i);
        const double factor = iir_detail::sine_mean_factor(m.l1[i], m.variation[i], w);
        EXPECT_LT(factor, 0.7) << i;
        for (const double phase : {0.0, 0.4, 1.1, 2.5}) {
            long double sum = 0.0L;
            for (std::size_t k = 0; k < g.size(); ++k) sum += std::fabs(g[k]) * std::fabs(std::sin(phase - w * k));
            EXPECT_LE(sum, factor * m.l1[i]) << i << " " << phase;
        }
    }
    // Nothing known, or 0 Hz and Nyquist: the peak.
    EXPECT_EQ(iir_detail::sine_mean_factor(1.0, HUGE_VAL, 0.1), 1.0);
    EXPECT_EQ(iir_detail::sine_mean_factor(1.0, 1e-3, 0.0), 1.0);
    EXPECT_EQ(iir_detail::sine_mean_factor(1.0, 1e-3, M_PI), 1.0);
}

TEST(DesignGuard, RunningGainIsTheSumOfTheStepsMagnitudesAlongTheirPaths) {
    // One lowpass section at 0 Hz, the bound written out from its parts: 2^-53 times the nine
    // results' magnitudes on the steady input 1 and output G, through the l1 norm of 1/A, closed
    // over the output's own deviation, widened by 1 %, plus float32 output rounding.
    const std::array<ButterworthSection, 1> one = lowpass_sections<2>(1000.0f, 0.005f);
    const ButterworthSection& s = one[0];
    const CascadeNorms<1> norms = cascade_norms(one);
    const ResponseAt g = running_gain(one, norms, 0.0);
    const double gain = std::abs(g.response);
    const double b0 = std::fabs(s.b0), b1 = std::fabs(s.b1), b2 = std::fabs(s.b2);
    const double a1 = std::fabs(s.a1), a2 = std::fabs(s.a2);
    const double inputs = b1 + b2 + (b1 + b2) + (b1 + b2) + b0 + (b0 + b1 + b2);
    const double outputs = a2 + a2 + a2 + a1 + 1.0;
    const double own = 0x1p-53 * norms.sections[0].feedback_l1;
    // Along the path, the output widened by its own deviation, closed by 1/(1 - x) <= 1 + 2x.
    const double closed = own * (inputs + outputs * gain) * (1.0 + 2.0 * own * outputs);
    const double deviation = 1.01 * own * (inputs + outputs * (gain + closed));
    const double expected = deviation + 0x1p-24 * (gain + deviation);
    EXPECT_NEAR(g.deviation, expected, 1e-12 * expected);
    EXPECT_GT(deviation, 10 * 0x1p-24);  // the arithmetic's share, not the output's rounding, is tested
    EXPECT_NEAR(gain, 1.0, 1e-6);
    // And what it bounds: the running section against its long double run, at levels with every
    // mantissa region, settles within it.
    double worst = 0.0;
    for (int i = 0; i < 16; ++i) {
        const float level = 1.0f + static_cast<float>(i) / 16.0f;
        BiquadCascade<1, double> c(one);
        long double h[4] = {};
        float y = 0.0f;
        long double exact = 0.0L;
        for (int n = 0; n < 600000; ++n) {
            y = process_sample(c, level);
            exact = s.b0 * static_cast<long double>(level) + s.b1 * h[0] + s.b2 * h[1] - s.a1 * h[2] - s.a2 * h[3];
            h[1] = h[0];
            h[0] = level;
            h[3] = h[2];
            h[2] = exact;
        }
        const double off = std::fabs(static_cast<double>((y - exact) / level));
        EXPECT_LE(off, g.deviation) << level;
        worst = std::max(worst, off);
    }
    EXPECT_GT(worst, 0.0);
}

TEST(DesignGuard, ASineIsJudgedAtAQuarterOfTheBoundForEveryAlignment) {
    // A sine just above 0 Hz meets the same magnitudes as a constant, but for its float32 spread:
    // its arithmetic is judged at a quarter of the constant's bound, which holds for every alignment
    // of the roundings. Also for fast designs, whose roundings, were they taken as independent
    // errors, would add up to more than that quarter.
    const auto quarter = [](const auto& sections) {
        const auto norms = cascade_norms(sections);
        const auto arithmetic = [&](double w) {
            const ResponseAt g = running_gain(sections, norms, w);
            return (g.deviation - 0x1p-24 * g.gain()) / (1.0 + 0x1p-24);
        };
        return arithmetic(1e-9) / arithmetic(0.0);
    };
    EXPECT_NEAR(quarter(lowpass_sections<2>(1000.0f, 100.0f)), 0.25, 1e-6);
    EXPECT_NEAR(quarter(lowpass_sections<8>(1000.0f, 200.0f)), 0.25, 1e-6);
    EXPECT_NEAR(quarter(lowpass_sections<4>(1000.0f, 0.05f)), 0.25, 1e-6);
}

TEST(DesignGuard, ACoherentSineStaysWithinTheQuarterTaken) {
    // A sine at a quarter of the rate repeats every 4 samples, and its roundings may repeat with it
    // and add up through poles near 0 Hz as a constant's would. This one, from rest to the steady
    // state (12 time constants of the slowest poles), comes within a third of the bound the guard
    // takes at that frequency, a quarter of the bound for every alignment: among the most coherent
    // sums found in a passband over sines repeating every 3 to 32 samples through designs at their
    // verdict's turn.
    // The input alternates x0, x1, -x0, -x1, exactly a sine of pi/2, so that the exact steady
    // output of the stored sections is Re(H X e^{j pi n / 2}), X = x0 - j x1, with H at z^-1 = -j.
    const ButterworthRequest r{ButterworthKind::bandpass, 27720.0f, {0.0088433102f, 6930.0f}};
    const JudgedDesign<6> d = judged_design<6>(r);
    ASSERT_EQ(d.fault(), DesignFault::none);
    CascadeNorms<3> norms = cascade_norms(d.sections);
    norms.refine_by_partial_fractions(d.sections);
    norms.refine_by_moments(d.sections, true);
    const ResponseAt g = running_gain(d.sections, norms, M_PI / 2);
    const float x0 = static_cast<float>(std::sin(2.6)), x1 = static_cast<float>(std::cos(2.6));
    std::complex<long double> h = 1.0L;
    for (const ButterworthSection& s : d.sections) {
        const long double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
        h *= std::complex<long double>(b0 - b2, -b1) / std::complex<long double>(1.0L - a2, -a1);
    }
    const std::complex<long double> y = h * std::complex<long double>(x0, -static_cast<long double>(x1));
    const long double exact[4] = {y.real(), -y.imag(), -y.real(), y.imag()};
    std::vector<float> in(4096), out(4096);
    for (std::size_t n = 0; n < in.size(); ++n) in[n] = n % 4 == 0 ? x0 : n % 4 == 1 ? x1 : n % 4 == 2 ? -x0 : -x1;
    BiquadCascade<3, double> c(d.sections);
    const long blocks = 12 * 1000000 / 4096;  // the slowest poles' time constant is 1.0e6 samples
    double worst = 0.0;
    for (long b = 0; b < blocks + 10; ++b) {
        process_block(c, in.data(), out.data(), in.size());
        if (b < blocks) continue;
        for (std::size_t n = 0; n < out.size(); ++n)
            worst = std::max(worst, static_cast<double>(std::fabs(out[n] - exact[n % 4])));
    }
    const double amplitude = std::hypot(x0, x1);
    EXPECT_LE(worst / amplitude, g.deviation);
    EXPECT_GT(worst / amplitude, 0.25 * g.deviation);  // coherent: well above what roundings of both signs leave
}

TEST(DesignGuard, RoundedDesignsAreJudgedAtTheirFixedGains) {
    EXPECT_EQ(design_fault(lowpass_sections<4>(1000.0f, 40.0f), lowpass_checkpoints(1000.0f, 40.0f)),
              DesignFault::none);
    EXPECT_EQ(design_fault(bandpass_sections<8>(250.0f, 8.0f, 30.0f), bandpass_checkpoints(250.0f, 8.0f, 30.0f)),
              DesignFault::none);
    EXPECT_EQ(design_fault(highpass_sections<8>(1000.0f, 0.01f), highpass_checkpoints(1000.0f, 0.01f)),
              DesignFault::none);
    // Float64 rounding puts a pole on the unit circle.
    EXPECT_EQ(design_fault(highpass_sections<2>(1000.0f, 1e-9f), highpass_checkpoints(1000.0f, 1e-9f)),
              DesignFault::unstable);
    // Stable, but 1/A amplifies each step's rounding beyond what the promise allows.
    EXPECT_EQ(design_fault(lowpass_sections<2>(1000.0f, 2e-4f), lowpass_checkpoints(1000.0f, 2e-4f)),
              DesignFault::response);
    // The checkpoints are where the exact design fixes its gain.
    const auto lp = lowpass_checkpoints(1000.0f, 40.0f);
    EXPECT_EQ(lp.n_cutoffs, 1u);
    EXPECT_NEAR(cascade_gain(lowpass_sections<8>(1000.0f, 40.0f), 1000.0, lp.cutoffs[0].w * 1000.0 / (2 * M_PI)),
                M_SQRT1_2, 1e-12);
    const auto bp = bandpass_checkpoints(250.0f, 8.0f, 30.0f);
    EXPECT_NEAR(bp.reference * 250.0 / (2.0 * M_PI), 15.70, 0.005);
}

TEST(DesignGuard, NeighbouringDesignsTurnOnTheRoundingRoom) {
    // Float32 neighbours either side of where the verdict turns, each pair decided by one term of
    // the bound's rounding room. A tighter bound may move the turn: then these pairs move with it.
    struct Pair {
        ButterworthRequest refused;
        std::size_t order;
        float accepted_low;  // the next float above the refused low cutoff
    };
    const Pair pairs[] = {
        // One section with two real poles, one 6.1e-12 from z = 1: 1/A's norm is exactly 1/A(1),
        // and the bound takes it with a room of 2^-50 for the rounding of A(1). These neighbours'
        // scores differ by 5.7e-4 (the stored design's own distance from the exact one turns with
        // the rounding of its coefficients); without the room both fall by 5.5e-4 and both are
        // accepted.
        {{ButterworthKind::bandpass, 1000.0f, {9.66084657e-10f, 40.0f}}, 2, 9.66084768e-10f},
        // The sines reach each section off by their float32 rounding carried through the sections
        // before, whose partial fractions bound that with the feedthrough K = prod b2/a2 counted.
        // These neighbours' scores differ by 1.5e-7; without K both fall by 4.2e-7 and both are
        // accepted.
        {{ButterworthKind::bandpass, 1000.0f, {0.000504777185f, 300.0f}}, 8, 0.000504777243f},
    };
    for (const Pair& p : pairs) {
        ButterworthRequest accepted = p.refused;
        accepted.cutoffs[0] = p.accepted_low;
        ASSERT_EQ(std::nextafter(p.refused.cutoffs[0], INFINITY), p.accepted_low);
        EXPECT_EQ(butterworth_fault(p.refused, p.order), DesignFault::response) << p.refused.cutoffs[0];
        EXPECT_EQ(butterworth_fault(accepted, p.order), DesignFault::none) << p.accepted_low;
    }
}

TEST(DesignGuard, EachHalfPowerPointMayLieThreePercentFromItsCutoff) {
    // The 40 Hz design judged against cutoffs placed around its true -3 dB point: accepted while
    // 40 Hz lies within 3 % of the stated cutoff, refused just beyond, on either side.
    const auto sections = lowpass_sections<4>(1000.0f, 40.0f);
    const double w40 = 2.0 * M_PI * 40.0 / 1000.0;
    const auto judged = [&](double stated) {
        DesignCheckpoints at = lowpass_checkpoints(1000.0f, 40.0f);
        at.cutoffs[0].w = stated;
        return design_fault(sections, at);
    };
    EXPECT_EQ(judged(w40 / 1.0295), DesignFault::none);
    EXPECT_EQ(judged(w40 / 1.0305), DesignFault::response);
    EXPECT_EQ(judged(w40 / 0.9705), DesignFault::none);
    EXPECT_EQ(judged(w40 / 0.9695), DesignFault::response);
}

TEST(DesignGuard, ScoreIsAtMostOneExactlyWhenAccepted) {
    // Across designs from far refused to far accepted, at every order and kind, at rates from 100 Hz
    // to 1 MHz: cutoffs near 0 Hz and near Nyquist, bands from anywhere to anywhere, bands reaching
    // Nyquist, narrow bands and slow bands. The score the advice walks and the tiered verdict agree.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto log_uniform = [&](double a, double b) { return std::exp(std::log(a) + u(rng) * std::log(b / a)); };
    int accepted = 0, refused = 0, near_nyquist = 0;
    for (int trial = 0; trial < 40000; ++trial) {
        const std::size_t order = 2 * (1 + trial % 4);
        const auto kind = static_cast<ButterworthKind>(trial / 4 % 3);
        const double fs = log_uniform(100.0, 1e6);
        double low, high = 0.0;
        const int style = trial / 12 % 4;
        if (kind != ButterworthKind::bandpass) {
            low = style < 2 ? log_uniform(1e-9, 0.25) * fs : (0.5 - log_uniform(1e-9, 0.25)) * fs;
        } else if (style == 0) {
            low = log_uniform(1e-9, 0.4) * fs;
            high = log_uniform(low, 0.5 * fs);
        } else if (style == 1) {
            low = log_uniform(1e-6, 0.45) * fs;
            high = (0.5 - log_uniform(1e-9, 1e-2)) * fs;
        } else if (style == 2) {
            const double centre = log_uniform(1e-6, 0.45) * fs, width = log_uniform(1e-8, 0.1);
            low = centre * (1.0 - 0.5 * width);
            high = centre * (1.0 + 0.5 * width);
        } else {
            low = log_uniform(1e-9, 1e-3) * fs;
            high = low * log_uniform(1.01, 1e4);
        }
        const ButterworthRequest r{kind, static_cast<float>(fs), {static_cast<float>(low), static_cast<float>(high)}};
        const float nyquist = r.sample_rate * 0.5f;
        if (!(r.cutoffs[0] > 0.0f && r.cutoffs[0] < nyquist)) continue;
        if (kind == ButterworthKind::bandpass && !(r.cutoffs[0] < r.cutoffs[1] && r.cutoffs[1] < nyquist)) continue;
        const bool ok = butterworth_fault(r, order) == DesignFault::none;
        ASSERT_EQ(ok, butterworth_score(r, order) <= 1.0)
            << order << " " << static_cast<int>(kind) << " " << r.sample_rate << " " << r.cutoffs[0] << " " << r.cutoffs[1];
        (ok ? accepted : refused) += 1;
        near_nyquist += ok && kind == ButterworthKind::bandpass && style == 1 && order >= 4;
    }
    EXPECT_GT(accepted, 5000);
    EXPECT_GT(refused, 5000);
    // Accepted bands of orders 4 to 8 reaching near Nyquist, where a score of the partial fractions
    // alone once called many of them refused.
    EXPECT_GT(near_nyquist, 300);
}

namespace {

// e^{jw} A(e^{jw}) and e^{jw} B(e^{jw}) of a section in long double, in the form without the
// cancellation of A's terms near its poles (A(1) or A(-1) is exact in long double here), from the
// sine and cosine of w/2.
std::complex<long double> rotated_feedback(const ButterworthSection& s, long double hs, long double hc) {
    const long double sw = 2.0L * hs * hc, a1 = s.a1, a2 = s.a2;
    const long double re = hs <= hc ? (1.0L + a1 + a2) - 2.0L * (1.0L + a2) * hs * hs
                                    : 2.0L * (1.0L + a2) * hc * hc - (1.0L - a1 + a2);
    return {re, (1.0L - a2) * sw};
}

std::complex<long double> rotated_numerator(const ButterworthSection& s, long double hs, long double hc) {
    const long double b0 = s.b0;
    if (s.b1 == 0.0) return {0.0L, 2.0L * b0 * 2.0L * hs * hc};
    return s.b1 > 0.0 ? std::complex<long double>(4.0L * b0 * hc * hc, 0.0L)
                      : std::complex<long double>(-4.0L * b0 * hs * hs, 0.0L);
}

std::complex<long double> rotated_ratio(const ButterworthSection& s, long double w) {
    const long double hs = sinl(0.5L * w), hc = cosl(0.5L * w);
    return rotated_numerator(s, hs, hc) / rotated_feedback(s, hs, hc);
}

std::complex<long double> plain_ratio(const ButterworthSection& s, long double w) {
    const std::complex<long double> z1(cosl(w), -sinl(w)), z2 = z1 * z1;
    const long double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
    return (b0 + b1 * z1 + b2 * z2) / (1.0L + a1 * z1 + a2 * z2);
}

}  // namespace

TEST(DesignGuard, ResponseNearThePolesIsTakenWithoutCancellation) {
    // Sections of narrow bands, slow bands and cutoffs near 0 Hz and Nyquist, at their centres and
    // at 3 % either side of their cutoffs, where the feedback's terms cancel to far below themselves.
    // The response computed, against the same form in long double: within its stated bound. The
    // form itself against the plain sum, in long double, where the cancellation is mild.
    std::vector<std::pair<ButterworthSection, double>> cases;
    const auto add_points = [&](const auto& sections, std::initializer_list<double> ws) {
        for (const auto& s : sections)
            for (const double w : ws) cases.push_back({s, w});
    };
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 300; ++trial) {
        const float fs = static_cast<float>(100.0 * std::pow(1e4, u(rng)));
        const double centre = std::pow(10.0, -7.0 + 6.5 * u(rng)), width = std::pow(10.0, -8.0 + 7.0 * u(rng));
        const float lo = static_cast<float>(fs * centre * (1.0 - width)), hi = static_cast<float>(fs * centre * (1.0 + width));
        if (!(lo > 0.0f && lo < hi && hi < 0.5f * fs)) continue;
        const DesignCheckpoints at = bandpass_checkpoints(fs, lo, hi);
        add_points(bandpass_sections<8>(fs, lo, hi),
                   {at.reference, at.cutoffs[0].w * 0.97, at.cutoffs[1].w * 1.03});
        const float cutoff = static_cast<float>(fs * std::pow(10.0, -7.0 + 6.0 * u(rng)));
        const double wc = 2.0 * M_PI * cutoff / fs;
        add_points(lowpass_sections<6>(fs, cutoff), {wc * 0.97, wc * 1.03});
        add_points(highpass_sections<6>(fs, cutoff), {wc * 0.97, wc * 1.03});
        const float near_nyquist = static_cast<float>(fs * (0.5 - std::pow(10.0, -7.0 + 5.0 * u(rng))));
        const double wn = 2.0 * M_PI * near_nyquist / fs;
        add_points(lowpass_sections<4>(fs, near_nyquist), {wn * 0.97, std::min(wn * 1.03, 0.5 * (wn + M_PI))});
    }
    int without_cancellation = 0;
    for (const auto& [s, w] : cases) {
        const iir_detail::SectionNorms n = iir_detail::section_norms(s);
        const iir_detail::SectionAt at = iir_detail::FrequencyPoint(w).section<true>(s, n);
        const std::complex<long double> exact = rotated_ratio(s, w);
        const std::complex<long double> got(at.num.real(), at.num.imag());
        const std::complex<long double> den(at.den.real(), at.den.imag());
        EXPECT_LE(std::abs(got / den - exact), at.evaluation * std::abs(exact)) << s.a1 << " " << s.a2 << " " << w;
        // What the plain sum's own bound would be: its terms over what they cancel to.
        const double plain_bound = 8.0 * 0x1p-53 * n.feedback_terms /
                                   static_cast<double>(std::abs(rotated_feedback(s, sinl(0.5L * w), cosl(0.5L * w))));
        if (at.evaluation < 1e-3 * plain_bound) ++without_cancellation;
        // Long double carries 11 more bits than double: the plain sum in it is within a thousandth
        // of the double's bound.
        if (plain_bound < 1e-6) {
            EXPECT_LE(std::abs(plain_ratio(s, w) - exact), (1e-3L * plain_bound + 1e-17L) * std::abs(exact))
                << s.a1 << " " << s.a2 << " " << w;
        }
    }
    // The form is taken, and matters, at many of these points.
    EXPECT_GT(without_cancellation, 500);
}

TEST(ButterworthDesign, BandSectionsAreUnityAtTheCentreHoweverNearTheirPoles) {
    // Narrow bands centred within 1e-3 of the rate from 0 Hz or Nyquist: each section's gain at the
    // centre, in long double without cancellation, is 1 to 2^-30; and where the feedback's terms
    // cancel there to below 2^-20 of themselves, a thousand times nearer 1 than the plain formula's
    // cancellation would leave it (2^-53 times the terms over what they cancel to). Mid-band, the
    // form cancels as much as the plain sum, and gains nothing.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int checked = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const float fs = static_cast<float>(100.0 * std::pow(1e4, u(rng)));
        const double centre = trial % 2 ? 0.5 - std::pow(10.0, -6.0 + 3.0 * u(rng)) : std::pow(10.0, -7.0 + 4.0 * u(rng));
        const double width = std::pow(10.0, -8.0 + 6.0 * u(rng));
        const float lo = static_cast<float>(fs * centre * (1.0 - width)), hi = static_cast<float>(fs * centre * (1.0 + width));
        if (!(lo > 0.0f && lo < hi && hi < 0.5f * fs)) continue;
        // The centre the design normalises at, wc / 2 = atan2(w0, fs2), without the rounding of wc.
        const iir_detail::PrewarpedBand band = iir_detail::prewarped_band(fs, lo, hi);
        const long double half = atan2l(band.w0, band.fs2), hs = sinl(half), hc = cosl(half);
        for (const ButterworthSection& s : bandpass_sections<6>(band)) {
            const std::complex<long double> feedback = rotated_feedback(s, hs, hc);
            const long double gain = std::abs(rotated_numerator(s, hs, hc) / feedback);
            const long double terms = (1.0L + std::fabs(s.a1)) + std::fabs(s.a2);
            const bool cancels = std::abs(feedback) < 0x1p-20L * terms;
            const double plain = static_cast<double>(0x1p-53L * terms / std::abs(feedback));
            EXPECT_NEAR(static_cast<double>(gain), 1.0, cancels ? 1e-3 * plain : 0x1p-30) << fs << " " << lo << " " << hi;
            checked += cancels;
        }
    }
    EXPECT_GT(checked, 300);
}

namespace {

// The largest distance of the running cascade's output from the stored design's ideal one on a
// steady sine of w, amplitude 1, over `measured` samples after `settle`: the histories start at
// the ideal sine's own values (phasors through each section in long double), so that only the
// rounding's own response has to settle.
template <std::size_t S>
double steady_deviation(const std::array<ButterworthSection, S>& sections, long double w, long settle, long measured) {
    BiquadCascade<S, double> cascade(sections);
    const std::complex<long double> z1 = std::polar(1.0L, -w), z2 = z1 * z1;
    std::complex<long double> in = 1.0L;  // the phasor of section i's input
    for (std::size_t i = 0; i < S; ++i) {
        const ButterworthSection& c = sections[i];
        const long double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
        const std::complex<long double> out = in * (b0 + b1 * z1 + b2 * z2) / (1.0L + a1 * z1 + a2 * z2);
        // Samples -1 and -2 of Im(X e^{jwn}).
        cascade.states[i] = {static_cast<double>((in * z1).imag()), static_cast<double>((in * z2).imag()),
                             static_cast<double>((out * z1).imag()), static_cast<double>((out * z2).imag())};
        in = out;
    }
    // The sine by rotation in long double, renormalised as it goes.
    const std::complex<long double> step = std::polar(1.0L, w);
    std::complex<long double> phasor = 1.0L;
    double worst = 0.0;
    for (long n = 0; n < settle + measured; ++n) {
        const float y = process_sample(cascade, static_cast<float>(phasor.imag()));
        if (n >= settle) worst = std::max(worst, std::fabs(static_cast<double>(y - (in * phasor).imag())));
        phasor *= step;
        if (n % 1024 == 0) phasor /= std::abs(phasor);
    }
    return worst;
}

}  // namespace

TEST(DesignGuard, ANarrowBandAcceptedNearItsTurnKeepsItsPromises) {
    // Accepted only since its response near the poles is taken without cancellation (the plain
    // evaluation's error bound alone refuses it): running until the rounding's own response has
    // settled, a sine at the centre stays within 1e-4 of the ideal output, the sine itself, and
    // sines at each cutoff and 3 % inside it within 1e-5 of theirs.
    const ButterworthRequest r{ButterworthKind::bandpass, 250.0f, {0.00499999989f, 0.00503240805f}};
    ASSERT_EQ(butterworth_fault(r, 2), DesignFault::none);
    const auto design = butterworth_design<2>(r);
    const double gap = 1.0 - std::sqrt(design.sections[0].a2);
    const long settle = static_cast<long>(5.0 / gap), measured = 20000;
    EXPECT_GT(settle, 10000000);  // the poles really crowd the circle
    EXPECT_LE(steady_deviation(design.sections, design.checkpoints.reference, settle, measured), 1e-4);
    for (const DesignCutoff& c : design.checkpoints.cutoffs)
        for (const double w : {c.w, c.w * (c.passband_above ? 1.03 : 0.97)})
            EXPECT_LE(steady_deviation(design.sections, w, settle, measured), 1e-5) << w;
}

namespace {

constexpr long double kPiL = 3.14159265358979323846264338327950288L;

// The exact bandpass design of the float32 arguments at w, in long double, from the analog
// prototype: the bilinear transform takes w to W = 2 fs tan(w / 2), the band transform W to the
// prototype's Omega = (W^2 - Wl Wh) / (W (Wh - Wl)), where it responds prod_k -p_k / (j Omega - p_k).
std::complex<long double> exact_band(float fs, float lo, float hi, std::size_t n, long double w) {
    const long double fs2 = 2.0L * fs;
    const long double wl = fs2 * tanl(kPiL * lo / fs), wh = fs2 * tanl(kPiL * hi / fs), W = fs2 * tanl(0.5L * w);
    const long double omega = (W * W - wl * wh) / (W * (wh - wl));
    std::complex<long double> h = 1.0L;
    for (std::size_t k = 0; k < n; ++k) {
        const long double theta = kPiL / 2.0L + (2.0L * k + 1.0L) * kPiL / (2.0L * n);
        const std::complex<long double> p = std::polar(1.0L, theta);
        h *= -p / (std::complex<long double>(0.0L, omega) - p);
    }
    return h;
}

// The stored sections' response at w in long double, each section without the cancellation of its
// terms near its poles.
template <std::size_t S>
std::complex<long double> stored_band(const std::array<ButterworthSection, S>& sections, long double w) {
    std::complex<long double> h = 1.0L;
    for (const ButterworthSection& s : sections) h *= rotated_ratio(s, w);
    return h;
}

// What the rounding of the stored feedback coefficients alone moves the response by at w, relative:
// 2^-53 (|a1| + |a2|) / |A| summed over the sections.
template <std::size_t S>
long double coefficient_rounding(const std::array<ButterworthSection, S>& sections, long double w) {
    const long double hs = sinl(0.5L * w), hc = cosl(0.5L * w);
    long double total = 0.0L;
    for (const ButterworthSection& s : sections)
        total += 0x1p-53L * (std::fabs(s.a1) + std::fabs(s.a2)) / std::abs(rotated_feedback(s, hs, hc));
    return total;
}

}  // namespace

TEST(ButterworthDesign, BandsFollowTheExactDesign) {
    // The stored design against the exact one at each edge, 3 % inside it and the centre, on narrow,
    // slow, wide and near-Nyquist bands: within sixteen times what rounding the stored feedback
    // coefficients by one unit moves it by (each comes out of a few complex operations, and is off by
    // a few units), and 2^-30 of the response (a gain's last twenty bits where the centre's plain
    // formula cancels). A narrow band's poles once came from a square root that cancelled, and lay
    // off the exact design at both edges by up to 8.5e4 times what the coefficients' rounding moves it
    // by (6.1e-5 and 8.4e-5 for the first two here).
    struct Band {
        float fs, lo, hi;
        std::size_t order;
    };
    const Band bands[] = {
        {2553.1104f, 33.722656f, 33.729942f, 8}, {1765.81640625f, 7.582540512084961f, 7.584770202636719f, 8},
        {1000.0f, 0.02f, 0.0201361123f, 2},       {30000.0f, 0.5f, 0.5000650882720947f, 8},
        {1000.0f, 125.0f, 125.001f, 4},           {5000.0f, 2.0f, 2.00006f, 6},
        {25000.0f, 0.01f, 1.0f, 4},               {30000.0f, 0.0301f, 0.1073f, 8},
        {1000.0f, 0.0007362678f, 40.0f, 8},       {33056.7f, 0.0022803007f, 16528.348f, 2},
        {2048.0f, 0.1f, 1023.5f, 8},              {1000.0f, 0.5f, 499.997009f, 8},
        {250.0f, 25.0f, 124.99950408935547f, 8},  {250.0f, 8.0f, 30.0f, 4},
    };
    for (const Band& b : bands) {
        const iir_detail::PrewarpedBand band = iir_detail::prewarped_band(b.fs, b.lo, b.hi);
        const auto check = [&](const auto& sections, const char* form) {
            const long double w_lo = 2.0L * kPiL * b.lo / b.fs, w_hi = 2.0L * kPiL * b.hi / b.fs, wc = band.wc;
            for (const long double w : {w_lo, std::min(1.03L * w_lo, wc), wc, std::max(0.97L * w_hi, wc), w_hi}) {
                const std::complex<long double> exact = exact_band(b.fs, b.lo, b.hi, b.order / 2, w);
                const long double off = std::abs(stored_band(sections, w) - exact);
                const long double allowed = std::abs(exact) * (16.0L * coefficient_rounding(sections, w) + 0x1p-30L);
                EXPECT_LE(off, allowed) << form << " " << b.fs << " " << b.lo << "-" << b.hi << " order " << b.order
                                        << " at " << static_cast<double>(w);
            }
        };
        switch (b.order) {
            case 2: check(bandpass_sections<2>(band), "facing"); check(bandpass_sections<2>(band, BandForm::both_ends), "both ends"); break;
            case 4: check(bandpass_sections<4>(band), "facing"); check(bandpass_sections<4>(band, BandForm::both_ends), "both ends"); break;
            case 6: check(bandpass_sections<6>(band), "facing"); check(bandpass_sections<6>(band, BandForm::both_ends), "both ends"); break;
            default: check(bandpass_sections<8>(band), "facing"); check(bandpass_sections<8>(band, BandForm::both_ends), "both ends"); break;
        }
    }
}

TEST(DesignGuard, ExactBandResponseHoldsItsErrorBound) {
    // The guard's exact response, which it holds the stored design's against at a band's edges and
    // just inside them, against the same in long double: within the error it states, over narrow,
    // slow and wide bands at random points of their passbands.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        const float fs = static_cast<float>(100.0 * std::pow(1e4, u(rng)));
        const double centre = std::pow(10.0, -7.0 + 6.6 * u(rng)), width = std::pow(10.0, -7.0 + 7.0 * u(rng));
        const float lo = static_cast<float>(fs * centre * (1.0 - 0.5 * width / (1.0 + width)));
        const float hi = static_cast<float>(fs * centre * (1.0 + width));
        if (!(lo > 0.0f && lo < hi && hi < 0.5f * fs)) continue;
        const iir_detail::PrewarpedBand band = iir_detail::prewarped_band(fs, lo, hi);
        const double w_lo = (static_cast<double>(lo) * iir_detail::kTwoPi) / fs;
        const double w_hi = (static_cast<double>(hi) * iir_detail::kTwoPi) / fs;
        for (const double w : {w_lo, w_hi, w_lo + (w_hi - w_lo) * u(rng)}) {
            const iir_detail::ExactResponse e = iir_detail::exact_band_response<3>(band, w);
            const std::complex<long double> reference = exact_band(fs, lo, hi, 3, w);
            EXPECT_LE(std::abs(std::complex<long double>(e.response) - reference), e.error)
                << fs << " " << lo << "-" << hi << " at " << w;
        }
    }
}

TEST(ButterworthDesign, CoefficientsKeepTheirBits) {
    // Every float64 coefficient of a few designs, to the bit: a change of the design's arithmetic
    // anywhere shows here (the everyday lines of the fixed outputs only see the bands they run).
    const auto hex = [](const auto& sections) {
        std::string out;
        char buf[40];
        for (const ButterworthSection& s : sections)
            for (const double v : {s.b0, s.b1, s.b2, s.a1, s.a2}) {
                std::snprintf(buf, sizeof buf, "%a ", v);
                out += buf;
            }
        return out;
    };
    const auto judged = [&](ButterworthKind kind, float fs, float lo, float hi, auto order) {
        const JudgedDesign<order()> d = judged_design<order()>({kind, fs, {lo, hi}});
        EXPECT_EQ(d.fault(), DesignFault::none);
        return hex(d.sections);
    };
    using K = ButterworthKind;
    constexpr std::integral_constant<std::size_t, 2> two;
    constexpr std::integral_constant<std::size_t, 4> four;
    constexpr std::integral_constant<std::size_t, 6> six;
    constexpr std::integral_constant<std::size_t, 8> eight;
    const std::pair<std::string, std::string> pinned[] = {
        {judged(K::lowpass, 1000.0f, 40.0f, 0.0f, four),
         "0x1.a29079700862bp-7 0x1.a29079700862bp-6 0x1.a29079700862bp-7 -0x1.9342ed5bf3ae3p+0 "
         "0x1.40aee24ee7e28p-1 0x1.d600e4c975442p-7 0x1.d600e4c975442p-6 0x1.d600e4c975442p-7 "
         "-0x1.c4d1e712a0451p+0 0x1.a703dc71d7de6p-1 "},
        {judged(K::highpass, 2048.0f, 0.01f, 0.0f, eight),
         "0x1.fffc0e5da32ep-1 -0x1.fffc0e5da32ep+0 0x1.fffc0e5da32ep-1 -0x1.fffc0e5b9dbe7p+0 "
         "0x1.fff81cbf513b3p-1 0x1.fffca8117c96p-1 -0x1.fffca8117c96p+0 0x1.fffca8117c96p-1 "
         "-0x1.fffca80f7725dp+0 0x1.fff95027040c9p-1 0x1.fffdc413c7be9p-1 -0x1.fffdc413c7be9p+0 "
         "0x1.fffdc413c7be9p-1 -0x1.fffdc411c24d5p+0 0x1.fffb882b9a5ffp-1 0x1.ffff3728fc455p-1 "
         "-0x1.ffff3728fc455p+0 0x1.ffff3728fc455p-1 -0x1.ffff3726f6d28p+0 0x1.fffe6e5603704p-1 "},
        {judged(K::bandpass, 250.0f, 8.0f, 30.0f, four),
         "0x1.25529e1fe8a6ap-4 0x1.25529e1fe8a6ap-3 0x1.25529e1fe8a6ap-4 -0x1.396e4207b2d1fp+0 "
         "0x1.2003fe6f94c2ep-1 0x1.846cb721b0f86p-1 -0x1.846cb721b0f86p+0 0x1.846cb721b0f86p-1 "
         "-0x1.c48fdce9a7de6p+0 0x1.a13bf72b49524p-1 "},
        {judged(K::bandpass, 1000.0f, 0.5f, 40.0f, eight),
         "0x1.cf9381b04a84bp-7 0x1.cf9381b04a84bp-6 0x1.cf9381b04a84bp-7 -0x1.c5e385ffba0abp+0 "
         "0x1.a90366711c566p-1 0x1.96af0c15128cp-7 0x1.96af0c15128cp-6 0x1.96af0c15128cp-7 "
         "-0x1.95a8250ea59f1p+0 0x1.4480ddbad8ddfp-1 0x1.018e32afac26bp+0 -0x1.018e32afac26bp+1 "
         "0x1.018e32afac26bp+0 -0x1.fe7d44f2899ddp+0 0x1.fcfbe29c7b2f3p-1 0x1.facec3bbc8368p-1 "
         "-0x1.facec3bbc8368p+0 0x1.facec3bbc8368p-1 -0x1.ff64c1aaba40fp+0 0x1.fecad06fc5028p-1 "},
        {judged(K::bandpass, 250.0f, 1.0f, 40.0f, six),
         "0x1.48a0fa289b241p-3 0x1.48a0fa289b241p-2 0x1.48a0fa289b241p-3 -0x1.8c0ee9e25e2e9p-1 "
         "0x1.b18bbce770b7p-2 0x1.643f4cd7bce7cp-2 0x0p+0 -0x1.643f4cd7bce7cp-2 "
         "-0x1.494b6eeb06349p+0 0x1.3781665086309p-2 0x1.f381ede30bdaep-1 -0x1.f381ede30bdaep+0 "
         "0x1.f381ede30bdaep-1 -0x1.f9a2e5fb6b196p+0 0x1.f3995cbb032cdp-1 "},
        {judged(K::bandpass, 2553.1104f, 33.722656f, 33.729942f, eight),
         "0x1.8fc5f4bf3c229p-22 0x1.8fc5f4bf3c229p-21 0x1.8fc5f4bf3c229p-22 -0x1.fe3c3dd8d85aap+0 "
         "0x1.ffff19bb3258fp-1 0x1.8fbf7d9b63b08p-22 0x1.8fbf7d9b63b08p-21 0x1.8fbf7d9b63b08p-22 "
         "-0x1.fe3ba9199bfb5p+0 0x1.fffdd41dfd557p-1 0x1.c4c6bf0a8406dp-13 -0x1.c4c6bf0a8406dp-12 "
         "0x1.c4c6bf0a8406dp-13 -0x1.fe3bbc36179f3p+0 0x1.fffdd429ba138p-1 0x1.c4c08c63b99acp-13 "
         "-0x1.c4c08c63b99acp-12 0x1.c4c08c63b99acp-13 -0x1.fe3c6bf42156cp+0 0x1.ffff19c6ef1dfp-1 "},
        {judged(K::bandpass, 30000.0f, 0.0301f, 0.1073f, eight),
         "0x1.83a5cd78309e4p-34 0x1.83a5cd78309e4p-33 0x1.83a5cd78309e4p-34 -0x1.ffff60090adaap+0 "
         "0x1.fffec0162b483p-1 0x1.22fb447eba5e9p-34 0x1.22fb447eba5e9p-33 0x1.22fb447eba5e9p-34 "
         "-0x1.fffeb8236536p+0 0x1.fffd7049178e1p-1 0x1.f9c41dd4ea7dbp-1 -0x1.f9c41dd4ea7dbp+0 "
         "0x1.f9c41dd4ea7dbp-1 -0x1.ffff52a017d6p+0 0x1.fffea540d46a3p-1 0x1.7ba6021128964p-1 "
         "-0x1.7ba6021128964p+0 0x1.7ba6021128964p-1 -0x1.ffffd056aebc3p+0 0x1.ffffa0adba4bdp-1 "},
        {judged(K::bandpass, 40000.0f, 0.01f, 0.1f, four),
         "0x1.58b2d19d891f8p-16 0x0p+0 -0x1.58b2d19d891f8p-16 -0x1.fffed412b3dc8p+0 "
         "0x1.fffda82732204p-1 0x1.4666b1dfc288bp-19 0x0p+0 -0x1.4666b1dfc288bp-19 "
         "-0x1.ffffdc7feaee8p+0 0x1.ffffb8ffdc491p-1 "},  // zeros at both ends
        {judged(K::bandpass, 33056.7f, 0.0022803007f, 16528.348f, two),
         "0x1.fffff2800381cp-1 0x0p+0 -0x1.fffff2800381cp-1 0x1.0b179738p-24 "
         "-0x1.ffffe50007038p-1 "},
    };
    for (const auto& [now, before] : pinned) EXPECT_EQ(now, before);
}
