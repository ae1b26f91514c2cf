/*
 * Tests the spectral estimators: Welch density, per-channel band power, frequency bands,
 * coherence, phase-locking preconditions and the Hilbert transform. Preconditions are checked
 * through failure_text, which yields the message a call stops with, or "no failure". The literal
 * namespace restates the Welch and coherence recipes with fresh window coefficients and an
 * in-place complex transform. The bit-identity tests require the table-driven, split-array cores
 * to match those recipes exactly, so any change in the cores' order of float operations shows up
 * here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bandpower.hpp"
#include "connectivity.hpp"
#include "failure_text.hpp"
#include "hilbert.hpp"
#include "welch.hpp"

using namespace vantelis;

namespace {

// Seeded, so every run sees the same samples.
std::vector<float> noise(std::size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

}  // namespace

TEST(Welch, SegmentingFollowsTheTruncatedOverlap) {
    EXPECT_EQ(Welch<256>::create(WindowType::hann, 0.0f).segment_count(2048), 8u);
    EXPECT_EQ(Welch<256>::create(WindowType::hann, 0.5f).segment_count(2048), 15u);
    EXPECT_EQ(Welch<256>::create(WindowType::hann, 0.75f).segment_count(2048), 29u);
    EXPECT_EQ(Welch<256>::create(WindowType::hann, 0.5f).segment_count(300), 1u);
    EXPECT_EQ(Welch<256>::create(WindowType::hann, 0.3f).step(), 180u);
    EXPECT_EQ(Welch<256>::create(WindowType::hann, 0.999f).step(), 1u);
    EXPECT_EQ(Welch<1024>::create(WindowType::hann, 0.75f).overlap, 768u);
}

TEST(Welch, PreconditionsAndUntouchedTail) {
    // An overlap of exactly 1 would give step 256 - 256 = 0; NaN fails the range test as well.
    EXPECT_EQ(failure_text([] { Welch<256>::create(WindowType::hann, 1.0f); }),
              "overlap_frac must be in [0.0, 1.0)");
    EXPECT_EQ(failure_text([] { Welch<256>::create(WindowType::hann, std::nanf("")); }),
              "overlap_frac must be in [0.0, 1.0)");
    // The output needs N / 2 + 1 = 129 slots; out has 130 so the tail can be watched.
    const auto est = Welch<256>::create(WindowType::rectangular, 0.5f);
    std::vector<float> x(256, 1.0f), out(130, -7.0f);
    EXPECT_EQ(failure_text([&] { est.estimate(x.data(), 255, 1.0f, out.data(), 129); }),
              "Signal length 255 must be >= segment size 256");
    EXPECT_EQ(failure_text([&] { est.estimate(x.data(), 256, 1.0f, out.data(), 128); }),
              "Output buffer length 128 must be >= 129");
    EXPECT_EQ(failure_text([&] { est.frequencies(1.0f, out.data(), 100); }), "Output buffer length 100 must be >= 129");
    // A rectangular window over 256 ones puts everything in bin 0: 256^2 / (1 * 256) = 256. Only
    // 129 slots are written, so out[129] keeps -7.
    est.estimate(x.data(), 256, 1.0f, out.data(), 130);
    EXPECT_EQ(out[0], 256.0f);
    for (int k = 1; k < 129; ++k) EXPECT_NEAR(out[k], 0.0f, 1e-9f) << k;
    EXPECT_EQ(out[129], -7.0f);
}

TEST(MultiBandPower, ConstructionComputeAndReset) {
    // The frequency resolution is fs / N = 250 / 256 = 0.9765625, and band_power refuses to run
    // until compute has filled psd.
    auto core = MultiBandPower<256, 4>::create(250.0f);
    EXPECT_FALSE(core.computed);
    EXPECT_NEAR(core.window_power, 95.625f, 1e-4f);
    EXPECT_EQ(core.frequency_resolution, 0.9765625f);
    EXPECT_EQ(failure_text([&] { core.band_power(FrequencyBand(8.0f, 12.0f)); }),
              "Must call compute() before querying band power");

    // One non-zero sample: flat spectrum a^2 w_i^2 / (fs S), doubled inside, other channels 0.
    std::vector<float> block(4 * 256, 0.0f);
    // The block is channel-major, so this is sample 100 of channel 2. An impulse has |X_k|^2 = 9
    // w^2 in every bin.
    block[2 * 256 + 100] = 3.0f;
    core.compute(block.data());
    const float w = window_coefficient(WindowType::hann, 100, 256);
    const float edge = 9.0f * w * w / (250.0f * core.window_power);
    EXPECT_NEAR(core.psd[2][0], edge, edge * 1e-5f);
    EXPECT_NEAR(core.psd[2][128], edge, edge * 1e-5f);
    for (int k = 1; k < 128; ++k) EXPECT_NEAR(core.psd[2][k], 2 * edge, edge * 1e-5f);
    // psd holds N entries per channel, but only bins 0 to N / 2 are written; the rest stay 0.
    for (int k = 129; k < 256; ++k) EXPECT_EQ(core.psd[2][k], 0.0f);
    for (int c : {0, 1, 3})
        for (int k = 0; k < 256; ++k) EXPECT_EQ(core.psd[c][k], 0.0f);

    // reset only clears computed; psd keeps its bits, as the copy taken first shows.
    const auto before = core;
    core.reset();
    EXPECT_FALSE(core.computed);
    EXPECT_EQ(std::memcmp(core.psd, before.psd, sizeof core.psd), 0);
}

TEST(MultiBandPower, BandEdgesRoundOutwardsAndStopAtNyquist) {
    auto core = MultiBandPower<256, 1>::create(256.0f);  // 1 Hz per bin
    const auto x = noise(256, 3);
    core.compute(x.data());
    const float* p = core.psd[0];
    const float r = core.frequency_resolution;
    auto one = [&](float lo, float hi) { return core.band_power(FrequencyBand(lo, hi))[0]; };

    // The trapezoid gives bins 8 and 9 a half weight each. Edges between bins round outwards, so
    // 8.2 to 8.7 Hz covers the same two bins.
    EXPECT_EQ(one(8.0f, 9.0f), r * (0.5f * p[8] + 0.5f * p[9]));
    EXPECT_EQ(one(8.2f, 8.7f), one(8.0f, 9.0f));
    float acc = 0.5f * p[0];
    for (int k = 1; k < 128; ++k) acc = acc + p[k];
    acc = acc + 0.5f * p[128];
    // A band reaching or passing Nyquist stops at bin 128, so an infinite upper edge gives the
    // same sum. A band starting at Nyquist spans a single bin with no area, and one wholly above
    // it gives 0.
    EXPECT_EQ(one(0.0f, 128.0f), r * acc);
    EXPECT_EQ(one(0.0f, INFINITY), r * acc);
    EXPECT_EQ(one(128.0f, 200.0f), 0.0f);
    EXPECT_EQ(one(300.0f, 400.0f), 0.0f);

    core.trapezoidal = false;
    // Without the trapezoid, bins 8, 9 and 10 are summed left to right with unit weight; exact
    // equality depends on that order.
    EXPECT_EQ(one(8.0f, 11.0f), r * ((p[8] + p[9]) + p[10]));

    auto at250 = MultiBandPower<256, 1>::create(250.0f);
    at250.compute(x.data());
    const float* q = at250.psd[0];
    const float r250 = at250.frequency_resolution;
    // At 250 Hz, 8 / 0.9765625 = 8.192 rounds down to bin 8 and 12 / 0.9765625 = 12.288 rounds up
    // to bin 13, so bins 8 to 13 are integrated with half weights at the ends.
    const float expected = r250 * ((((0.5f * q[8] + q[9]) + q[10]) + q[11]) + q[12] + 0.5f * q[13]);
    EXPECT_EQ(at250.band_power(FrequencyBand(8.0f, 12.0f))[0], expected);
}

TEST(FrequencyBand, RefusesBadBounds) {
    // The lower bound must be non-negative, and NaN fails that test; the upper must exceed the
    // lower, which a NaN upper also fails.
    EXPECT_EQ(failure_text([] { FrequencyBand(-1.0f, 5.0f); }), "Lower frequency bound must be non-negative");
    EXPECT_EQ(failure_text([] { FrequencyBand(std::nanf(""), 5.0f); }), "Lower frequency bound must be non-negative");
    EXPECT_EQ(failure_text([] { FrequencyBand(5.0f, 5.0f); }), "Upper frequency must be greater than lower frequency");
    EXPECT_EQ(failure_text([] { FrequencyBand(5.0f, std::nanf("")); }),
              "Upper frequency must be greater than lower frequency");
    EXPECT_EQ(failure_text([] { FrequencyBand(0.0f, 5.0f); }), "no failure");
}

TEST(Coherence, DoesNotDependOnUnits) {
    // b = 0.6 a + independent noise, partly coherent with a. Scaling both by one factor, from 1e-6
    // up to 2^23, must keep every bin within 1e-4 of the unscaled result.
    const auto a = noise(2048, 11);
    auto b = noise(2048, 12);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.6f * a[i] + b[i];
    std::vector<float> unit(129), ref(129);
    averaged_coherence<256>(a.data(), a.size(), b.data(), b.size(), WindowType::hann, ref.data(), 129, 0.5f);
    for (float scale : {1e-6f, 1e-3f, 1e6f, 8388608.0f}) {
        std::vector<float> as(a), bs(b);
        for (auto& v : as) v *= scale;
        for (auto& v : bs) v *= scale;
        averaged_coherence<256>(as.data(), as.size(), bs.data(), bs.size(), WindowType::hann, unit.data(), 129, 0.5f);
        for (int k = 0; k < 129; ++k) EXPECT_NEAR(unit[k], ref[k], 1e-4f) << scale << " bin " << k;
    }
}

TEST(Coherence, OneSegmentMatchesSegmentCoherenceAndZeroRules) {
    const auto a = noise(256, 21);
    const auto b = noise(300, 22);
    std::vector<float> single(129), averaged(129);
    // With one segment, the squared magnitude of the cross spectrum equals the product of the auto
    // spectra, so coherence is 1 up to rounding. segment_coherence receives b's length 300 yet
    // must use only its first 256 samples to match.
    segment_coherence<256>(a.data(), 256, b.data(), 300, WindowType::hamming, single.data(), 129);
    averaged_coherence<256>(a.data(), 256, b.data(), 256, WindowType::hamming, averaged.data(), 129, 0.5f);
    for (int k = 0; k < 129; ++k) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(single[k]), std::bit_cast<std::uint32_t>(averaged[k])) << k;
        EXPECT_NEAR(single[k], 1.0f, 1e-5f) << k;
    }

    // A zero auto spectrum gives 0 in place of 0 / 0; a NaN sample spoils every bin, and those
    // bins are set to 0 as well.
    const std::vector<float> zero(256, 0.0f);
    segment_coherence<256>(a.data(), 256, zero.data(), 256, WindowType::hann, single.data(), 129);
    for (float v : single) EXPECT_EQ(v, 0.0f);
    auto with_nan = a;
    with_nan[10] = std::nanf("");
    segment_coherence<256>(with_nan.data(), 256, b.data(), 256, WindowType::hann, single.data(), 129);
    for (float v : single) EXPECT_EQ(v, 0.0f);
}

TEST(Coherence, Preconditions) {
    std::vector<float> a(512), b(500), out(129);
    // This call breaks both the length of signal_a and the equal-length rule, so signal_a's length
    // is checked first.
    EXPECT_EQ(failure_text([&] { averaged_coherence<256>(a.data(), 200, b.data(), 500, WindowType::hann, out.data(), 129, 0.5f); }),
              "signal_a length 200 must be >= 256");
    EXPECT_EQ(failure_text([&] { averaged_coherence<256>(a.data(), 512, b.data(), 500, WindowType::hann, out.data(), 129, 0.5f); }),
              "Signals must have equal length");
    EXPECT_EQ(failure_text([&] { averaged_coherence<256>(a.data(), 500, b.data(), 500, WindowType::hann, out.data(), 128, 0.5f); }),
              "output length 128 must be >= 129");
    EXPECT_EQ(failure_text([&] { averaged_coherence<256>(a.data(), 500, b.data(), 500, WindowType::hann, out.data(), 129, 1.0f); }),
              "overlap_frac must be in [0.0, 1.0)");
    // Zero-length phase arrays are refused even though both lengths agree.
    EXPECT_EQ(failure_text([&] { phase_locking(a.data(), 3, b.data(), 4); }), "Phase arrays must have equal length");
    EXPECT_EQ(failure_text([&] { phase_locking(a.data(), 0, b.data(), 0); }), "Phase arrays must not be empty");
}

TEST(HilbertTransform, CosineGivesSineAndFlatEnvelope) {
    constexpr std::size_t N = 256;
    float x[N], h[N], amp[N], freq[N];
    // Ten cycles over 256 samples at fs = 256 is 10 Hz; the transform of 2 cos is 2 sin, with a
    // flat envelope of 2.
    for (std::size_t n = 0; n < N; ++n) x[n] = 2.0f * static_cast<float>(std::cos(2.0 * M_PI * 10.0 * n / N));
    HilbertTransform<N> core;
    core.transform(x, h);
    core.instantaneous_amplitude(x, amp);
    // instantaneous_frequency leaves the last slot alone, so it must keep this -5 marker.
    freq[N - 1] = -5.0f;
    core.instantaneous_frequency(x, 256.0f, freq, N);
    for (std::size_t n = 0; n < N; ++n) {
        EXPECT_NEAR(h[n], 2.0 * std::sin(2.0 * M_PI * 10.0 * n / N), 1e-4);
        EXPECT_NEAR(amp[n], 2.0f, 1e-4f);
    }
    for (std::size_t n = 0; n + 1 < N; ++n) EXPECT_NEAR(freq[n], 10.0f, 1e-3f);
    EXPECT_EQ(freq[N - 1], -5.0f);
}

// The cores evaluate window tables once per call and transform through split arrays; both
// must give exactly the bits of the literal recipe: a fresh coefficient for every sample of
// every segment, an interleaved (w x, 0) buffer and the in-place transform.
namespace literal {

template <std::size_t N>
void windowed_fft(const float* x, WindowType window, Complex32* buffer) {
    // A fresh coefficient is evaluated for every sample, and the imaginary part starts at zero
    // before the in-place transform.
    for (std::size_t i = 0; i < N; ++i) buffer[i] = Complex32{window_coefficient(window, i, N) * x[i], 0.0f};
    fft_in_place<N>(buffer);
}

template <std::size_t N>
std::vector<float> welch(const std::vector<float>& x, WindowType window, float overlap_frac, float fs) {
    // Window power is summed in float in ascending index order; the core must sum in that order to
    // match bit for bit.
    float s2 = 0.0f;
    for (std::size_t i = 0; i < N; ++i) {
        const float w = window_coefficient(window, i, N);
        s2 = s2 + w * w;
    }
    // Same truncating step as the core: 3000 samples, N = 256 and overlap 0.3 give step 180 and
    // (3000 - 256) / 180 + 1 = 16 segments.
    const std::size_t step = N - static_cast<std::size_t>(overlap_frac * static_cast<float>(N));
    const std::size_t k_count = (x.size() - N) / step + 1;
    std::vector<float> out(N / 2 + 1, 0.0f);
    Complex32 buffer[N];
    for (std::size_t s = 0; s < k_count; ++s) {
        windowed_fft<N>(x.data() + s * step, window, buffer);
        for (std::size_t k = 0; k <= N / 2; ++k) out[k] = out[k] + (buffer[k].re * buffer[k].re + buffer[k].im * buffer[k].im);
    }
    const float d = fs * s2, c1 = 1.0f / d, c2 = 2.0f / d, n = static_cast<float>(k_count);
    // Average first, then scale: a factor of 1 / d for DC and Nyquist, 2 / d for the bins between.
    for (std::size_t k = 0; k <= N / 2; ++k) out[k] = (out[k] / n) * (k == 0 || k == N / 2 ? c1 : c2);
    return out;
}

template <std::size_t N>
std::vector<float> coherence(const std::vector<float>& a, const std::vector<float>& b, WindowType window, float p) {
    const std::size_t hop = N - static_cast<std::size_t>(p * static_cast<float>(N));
    const std::size_t k_count = (a.size() - N) / hop + 1;
    std::vector<float> saa(N / 2 + 1), sbb(N / 2 + 1), sre(N / 2 + 1), sim(N / 2 + 1), out(N / 2 + 1);
    Complex32 fa[N], fb[N];
    for (std::size_t s = 0; s < k_count; ++s) {
        windowed_fft<N>(a.data() + s * hop, window, fa);
        windowed_fft<N>(b.data() + s * hop, window, fb);
        for (std::size_t k = 0; k <= N / 2; ++k) {
            saa[k] = saa[k] + (fa[k].re * fa[k].re + fa[k].im * fa[k].im);
            sbb[k] = sbb[k] + (fb[k].re * fb[k].re + fb[k].im * fb[k].im);
            // sre and sim accumulate the real and imaginary parts of a_k times the conjugate of
            // b_k.
            sre[k] = sre[k] + (fa[k].re * fb[k].re + fa[k].im * fb[k].im);
            sim[k] = sim[k] + (fa[k].im * fb[k].re - fa[k].re * fb[k].im);
        }
    }
    for (std::size_t k = 0; k <= N / 2; ++k) {
        // The denominator is formed in double, where the product of two finite floats cannot
        // overflow. NaN fails den > 0 and overflow fails isfinite, so both give 0, like an empty
        // auto spectrum.
        const double den = static_cast<double>(saa[k]) * static_cast<double>(sbb[k]);
        const double re = sre[k], im = sim[k];
        out[k] = (saa[k] == 0.0f || sbb[k] == 0.0f || !(den > 0.0) || !std::isfinite(den))
                     ? 0.0f
                     : static_cast<float>((re * re + im * im) / den);
    }
    return out;
}

}  // namespace literal

namespace {
void expect_bits(const float* ours, const std::vector<float>& reference) {
    // ASSERT stops at the first mismatching index; only the reference's length is compared, so a
    // larger output buffer's tail is ignored.
    for (std::size_t i = 0; i < reference.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(reference[i])) << "index " << i;
}
}  // namespace

TEST(SpectralCores, WindowTablesAndSplitTransformAreBitIdenticalToTheLiteralRecipe) {
    const auto x = noise(3000, 31);
    const auto y = noise(3000, 32);
    for (WindowType window : {WindowType::rectangular, WindowType::hann, WindowType::hamming, WindowType::blackman,
                              WindowType::blackman_harris}) {
        std::vector<float> out(1025);
        // out is sized for the largest case, 1025 bins of N = 2048, and reused by every call.
        Welch<256>::create(window, 0.3f).estimate(x.data(), x.size(), 250.0f, out.data(), 129);
        expect_bits(out.data(), literal::welch<256>(x, window, 0.3f, 250.0f));
        Welch<2048>::create(window, 0.5f).estimate(x.data(), x.size(), 1000.0f, out.data(), 1025);
        expect_bits(out.data(), literal::welch<2048>(x, window, 0.5f, 1000.0f));

        averaged_coherence<512>(x.data(), x.size(), y.data(), y.size(), window, out.data(), 257, 0.75f);
        expect_bits(out.data(), literal::coherence<512>(x, y, window, 0.75f));
    }

    auto core = MultiBandPower<512, 4>::create(500.0f);
    // compute reads the first 4 x 512 = 2048 samples of x as four channel-major channels.
    core.compute(x.data());
    for (std::size_t c = 0; c < 4; ++c) {
        const std::vector<float> row(x.begin() + c * 512, x.begin() + (c + 1) * 512);
        auto reference = literal::welch<512>(row, WindowType::hann, 0.0f, 500.0f);
        // One segment: (m / 1) * f equals f * m, the band-power scaling.
        expect_bits(core.psd[c], reference);
    }
}

TEST(MultiBandPower, ComputeHasTheBitsOfAPerBlockWindowRecipe) {
    // The plain recipe: Hann coefficients evaluated for this block, their power summed in
    // ascending order, one windowed transform per channel, one-sided density factors.
    constexpr std::size_t N = 512, C = 3;
    auto core = std::make_unique<MultiBandPower<N, C>>(500.0f);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> block(C * N);
    for (auto& v : block) v = noise(rng);
    core->compute(block.data());

    std::vector<float> w(N), re(N), im(N);
    float power = 0.0f;
    for (std::size_t i = 0; i < N; ++i) {
        w[i] = window_coefficient(WindowType::hann, i, N);
        power = power + w[i] * w[i];
    }
    const float p = 500.0f * power;
    for (std::size_t c = 0; c < C; ++c) {
        // fft_windowed_real_split takes the precomputed table w, where the literal recipe
        // evaluates coefficients one by one.
        fft_windowed_real_split<N>(block.data() + c * N, w.data(), re.data(), im.data());
        for (std::size_t k = 0; k <= N / 2; ++k) {
            // Here the density factor is formed first and then multiplies |X|^2, with no segment
            // average; the bits depend on that order.
            const float f = (k == 0 || k == N / 2 ? 1.0f : 2.0f) / p;
            const float expected = f * (re[k] * re[k] + im[k] * im[k]);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(core->psd[c][k]), std::bit_cast<std::uint32_t>(expected))
                << c << ", " << k;
        }
    }
}

TEST(Welch, EstimateHasTheBitsOfAPerCallWindowRecipe) {
    // The plain recipe: window coefficients evaluated for this call, periodograms summed over the
    // segments in order, averaged, then the one-sided density factors.
    constexpr std::size_t N = 512;
    const auto est = Welch<N>::create(WindowType::hamming, 0.5f);
    std::mt19937 rng(8);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(3 * N + 100);
    for (auto& v : x) v = noise(rng);
    std::vector<float> ours(N / 2 + 1);
    est.estimate(x.data(), x.size(), 200.0f, ours.data(), ours.size());

    std::vector<float> w(N), re(N), im(N), sum(N / 2 + 1, 0.0f);
    float power = 0.0f;
    for (std::size_t i = 0; i < N; ++i) {
        w[i] = window_coefficient(WindowType::hamming, i, N);
        power = power + w[i] * w[i];
    }
    std::size_t segments = 0;
    // 3 x 512 + 100 = 1636 samples at step 256 hold segments starting at 0, 256, 512, 768 and
    // 1024; the next would end at 1792, past the end.
    for (std::size_t start = 0; start + N <= x.size(); start += N / 2, ++segments) {
        fft_windowed_real_split<N>(x.data() + start, w.data(), re.data(), im.data());
        for (std::size_t k = 0; k <= N / 2; ++k) sum[k] = sum[k] + (re[k] * re[k] + im[k] * im[k]);
    }
    ASSERT_EQ(segments, 5u);
    const float d = 200.0f * power;
    for (std::size_t k = 0; k <= N / 2; ++k) {
        // The sum is divided by the segment count, then multiplied by the one-sided factor over fs
        // times window power, in that order.
        const float expected = (sum[k] / static_cast<float>(segments)) * ((k == 0 || k == N / 2 ? 1.0f : 2.0f) / d);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[k]), std::bit_cast<std::uint32_t>(expected)) << k;
    }
}
