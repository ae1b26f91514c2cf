/*
 * Tests MorletCwt, a Morlet continuous wavelet transform over blocks of N samples at S scales: its
 * power output must match, bit for bit, a term-by-term float sum built here from the transform's
 * own scales, sample rate and omega0, and its magnitude must be the float square root of that
 * power. Further checks pin the truncation radius, the geometric scales and their
 * pseudo-frequencies, the impulse response and its truncated support, signed zeros and infinities,
 * and the order in which create checks its arguments.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "failure_text.hpp"
#include "wavelet.hpp"

using vantelis::MorletCwt;

namespace {

// The transform written term by term, the kernel evaluated inside the sum for every
// (m, j): the tabulated convolution must reproduce it to the bit.
template <std::size_t N, std::size_t S>
std::vector<float> direct_power(const MorletCwt<N, S>& cwt, const float* x) {
    std::vector<float> out(S * N);
    // The same radius truncation_radius() returns, about 4.0003 scale units.
    const float radius = std::sqrt(16.00276f);
    const float dt = 1.0f / cwt.sample_rate;
    for (std::size_t k = 0; k < S; ++k) {
        const float s = cwt.scales_[k];
        // Half-width in samples: for 250 Hz and a 31.83 ms scale, 250 * 4.0003 * 0.03183 = 31.83,
        // saturated into 31.
        std::uint64_t h = vantelis::morlet::saturating_to_u64(cwt.sample_rate * (radius * s));
        // A half-width of 0 or 1 becomes 1, so even the smallest scales sum each sample's two
        // neighbours.
        if (h < 2) h = 1;
        const float r = 1.0f / std::sqrt(s);
        for (std::size_t m = 0; m < N; ++m) {
            const std::size_t lo = m > h ? m - h : 0;
            // The window is clipped to the block, and both tests avoid unsigned wrap past either
            // end.
            const std::size_t hi = h >= N - 1 - m ? N - 1 : m + h;
            float re = 0.0f, im = 0.0f;
            for (std::size_t j = lo; j <= hi; ++j) {
                // The grouping of each float product here is what the bit-exact comparison holds
                // the tabulated kernel to.
                const float c = (dt * (static_cast<float>(j) - static_cast<float>(m))) / s;
                const float g = std::exp(c * (c * -0.5f));
                const float w = g * r;
                re += x[j] * (std::cos(cwt.omega0 * c) * w);
                // The subtraction takes the conjugate of the kernel's sine part; it does not
                // change the power.
                im -= x[j] * (std::sin(cwt.omega0 * c) * w);
            }
            out[k * N + m] = re * re + im * im;
        }
    }
    return out;
}

template <std::size_t N, std::size_t S>
void expect_tabulated_equals_direct(float fs, float lo, float hi, float omega0) {
    // A fixed seed makes every run compare the same noise.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float x[N];
    for (auto& v : x) v = noise(rng);
    const auto cwt = MorletCwt<N, S>::create(fs, lo, hi, omega0);
    std::vector<float> ours(S * N), root(S * N);
    cwt.power(x, ours.data());
    cwt.magnitude(x, root.data());
    const auto reference = direct_power(cwt, x);
    for (std::size_t i = 0; i < S * N; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(reference[i]))
            << "entry " << i;
        // Magnitude must be exactly the float sqrt of the power, not a separately rounded value.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(root[i]), std::bit_cast<std::uint32_t>(std::sqrt(ours[i])));
    }
}

}  // namespace

TEST(MorletCwt, TruncationRadiusConstant) {
    // Pins the float literal itself, so that any change to it fails here.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(16.00276f), 0x418005A7u);
    EXPECT_FLOAT_EQ(vantelis::morlet::truncation_radius(), 4.0003448f);
}

TEST(MorletCwt, TabulatedKernelIsBitIdenticalToDirectSum) {
    // Small scales (half-width clamped to one sample), mid scales, and scales wider than the block.
    expect_tabulated_equals_direct<64, 4>(250.0f, 8.0f, 30.0f, 6.0f);
    expect_tabulated_equals_direct<256, 8>(250.0f, 8.0f, 30.0f, 6.0f);
    // Scales follow s = omega0 / (2 pi f): 0.5 Hz gives 1.91 s, a half-width of about 7640
    // samples, wider than the 128-sample block.
    expect_tabulated_equals_direct<128, 16>(1000.0f, 0.5f, 500.0f, 6.0f);
    // At 10000 Hz with omega0 0.5, s = 7.96 us and 20000 * 4.0003 * s = 0.64, truncated to 0 and
    // clamped to 1.
    expect_tabulated_equals_direct<64, 32>(20000.0f, 2000.0f, 10000.0f, 0.5f);
    expect_tabulated_equals_direct<512, 4>(100.0f, 0.1f, 50.0f, 12.0f);
    expect_tabulated_equals_direct<1024, 8>(250.0f, 1.0f, 100.0f, 6.0f);
}

TEST(MorletCwt, SignedZerosAndInfinitiesKeepTheDirectSumBits) {
    // Outputs near the block's ends sum fewer terms than those inside; silence of either sign and
    // a non-finite sample must still give exactly what the term-by-term sum gives.
    const auto cwt = MorletCwt<128, 8>::create(250.0f, 2.0f, 100.0f, 6.0f);
    // Negative zero must keep its sign bits through the sums; the infinity at 3 and the -1 at 120
    // lie near the block's ends.
    std::vector<float> negative_zero(128, -0.0f), spike(128, 0.5f);
    spike[3] = std::numeric_limits<float>::infinity();
    spike[120] = -1.0f;
    for (const auto* x : {negative_zero.data(), spike.data()}) {
        std::vector<float> ours(8 * 128);
        cwt.power(x, ours.data());
        const auto reference = direct_power(cwt, x);
        for (std::size_t i = 0; i < ours.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(reference[i])) << i;
    }
}

TEST(MorletCwt, ScalesAndPseudoFrequencies) {
    const auto cwt = MorletCwt<256, 8>::create(250.0f, 8.0f, 30.0f, 6.0f);
    const float expected_ms[8] = {31.83f, 38.45f, 46.44f, 56.09f, 67.74f, 81.82f, 98.83f, 119.37f};
    const float expected_hz[8] = {30.0f, 24.84f, 20.56f, 17.03f, 14.10f, 11.67f, 9.66f, 8.0f};
    // Each half-width is 250 * radius * scale truncated: 31.83 gives 31 and 119.37 gives 119.
    const std::uint64_t expected_half_width[8] = {31, 38, 46, 56, 67, 81, 98, 119};
    float scales[8], freqs[8];
    cwt.scales(scales);
    cwt.frequencies(freqs);
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(scales[k] * 1000.0f, expected_ms[k], 0.01f);
        EXPECT_NEAR(freqs[k], expected_hz[k], 0.01f);
        EXPECT_EQ(vantelis::morlet::saturating_to_u64(250.0f * (vantelis::morlet::truncation_radius() * scales[k])),
                  expected_half_width[k]) << k;
    }
}

TEST(MorletCwt, ImpulseResponseAndSupport) {
    const auto cwt = MorletCwt<256, 8>::create(250.0f, 8.0f, 30.0f, 6.0f);
    float x[256] = {};
    const std::size_t p = 100;
    x[p] = 1.0f;
    std::vector<float> power(8 * 256);
    cwt.power(x, power.data());
    for (std::size_t k = 0; k < 8; ++k) {
        const float s = cwt.scales_[k];
        const auto h = static_cast<std::size_t>(250.0f * (vantelis::morlet::truncation_radius() * s));
        // At the impulse the kernel term is 1/sqrt(s), so the power is 1/s.
        EXPECT_NEAR(power[k * 256 + p], 1.0f / s, 1e-5f / s);
        for (std::size_t m = 0; m < 256; ++m) {
            const std::size_t dist = m > p ? m - p : p - m;
            // Beyond the half-width the kernel is cut off, so the power must be exactly zero.
            if (dist > h) {
                EXPECT_EQ(power[k * 256 + m], 0.0f) << k << " " << m;
            } else {
                const double c = (static_cast<double>(p) - static_cast<double>(m)) / (250.0 * s);
                // The Gaussian exp(-c^2 / 2) squared gives exp(-c^2), and the cosine and sine
                // parts together contribute one.
                EXPECT_NEAR(power[k * 256 + m], std::exp(-c * c) / s, 1e-5 / s);
            }
        }
    }
}

TEST(MorletCwt, PreconditionsInOrder) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    using Cwt = MorletCwt<64, 4>;
    EXPECT_EQ(failure_text([&] { Cwt::create(250.0f, 0.0f, 30.0f, 6.0f); }), "min_freq must be positive");
    // Equal bounds are refused: max_freq must be strictly greater.
    EXPECT_EQ(failure_text([&] { Cwt::create(250.0f, 8.0f, 8.0f, 6.0f); }), "max_freq must be greater than min_freq");
    // 126 Hz exceeds the 125 Hz Nyquist frequency of a 250 Hz rate.
    EXPECT_EQ(failure_text([&] { Cwt::create(250.0f, 8.0f, 126.0f, 6.0f); }), "max_freq must not exceed Nyquist frequency");
    // A NaN rate fails the Nyquist check before the finiteness check is reached.
    EXPECT_EQ(failure_text([&] { Cwt::create(nan, 8.0f, 30.0f, 6.0f); }), "max_freq must not exceed Nyquist frequency");
    // An infinite rate passes the Nyquist check and fails the finiteness one.
    EXPECT_EQ(failure_text([&] { Cwt::create(inf, 8.0f, 30.0f, 6.0f); }), "sample_rate must be finite");
    EXPECT_EQ(failure_text([&] { Cwt::create(250.0f, 8.0f, 30.0f, 0.0f); }), "omega0 must be positive");
    EXPECT_EQ(failure_text([&] { Cwt::create(250.0f, 8.0f, 30.0f, nan); }), "omega0 must be positive");
    EXPECT_EQ(failure_text([&] { Cwt::create(250.0f, 8.0f, 30.0f, inf); }), "omega0 must be positive");
    // A max_freq exactly at Nyquist is accepted.
    EXPECT_EQ(failure_text([&] { Cwt::create(250.0f, 8.0f, 125.0f, 6.0f); }), "no failure");
}
