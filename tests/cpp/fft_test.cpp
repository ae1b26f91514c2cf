// The FFT core against a direct transcription of its definition (angle evaluated at every
// butterfly, interleaved buffer), bit for bit, and against the properties of the DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fft.hpp"
#include "window.hpp"

namespace {

using vantelis::Complex32;

// The transform exactly as defined: no table, cosf/sinf of the angle for every butterfly.
void reference_fft(std::vector<Complex32>& buf) {
    // Finds the smallest bits with 2^bits ≥ n. The permutation below is right only when n is a
    // power of two.
    const std::size_t n = buf.size();
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    // Bit-reversal permutation. Swapping only when i < r exchanges each pair once, and index 0 and
    // palindromic indices stay put.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        if (i < r) std::swap(buf[i], buf[r]);
    }
    // Radix-2 butterflies over spans 2, 4, … n. The angle is formed the same way at every
    // butterfly, dividing the float constant by span before multiplying by j, so the result can be
    // compared bit for bit.
    for (std::size_t span = 2; span <= n; span *= 2) {
        for (std::size_t p = 0; p < n; p += span) {
            for (std::size_t j = 0; j < span / 2; ++j) {
                const float theta = (-6.2831855f / static_cast<float>(span)) * static_cast<float>(j);
                const float c = std::cos(theta);
                const float s = std::sin(theta);
                const Complex32 a = buf[p + j];
                const Complex32 b = buf[p + j + span / 2];
                // Complex product of the twiddle (c, s) with the lower half's value.
                const float tre = c * b.re - s * b.im;
                const float tim = s * b.re + c * b.im;
                buf[p + j] = {a.re + tre, a.im + tim};
                buf[p + j + span / 2] = {a.re - tre, a.im - tim};
            }
        }
    }
}

// Raw bits, so the comparisons tell -0.0 from +0.0 and catch any NaN that differs.
std::uint32_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }

// Seeded standard-normal values. real_only leaves every imaginary part at +0.0.
std::vector<Complex32> random_buffer(std::size_t n, unsigned seed, bool real_only) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<Complex32> buf(n);
    for (auto& v : buf) v = {dist(gen), real_only ? 0.0f : dist(gen)};
    return buf;
}

// Compares the complex in-place transform, and for real input the split real transform, with
// reference_fft on the same data, bit for bit.
template <std::size_t N>
void expect_identical_to_reference(std::vector<Complex32> input) {
    std::vector<Complex32> expected = input;
    reference_fft(expected);

    std::vector<Complex32> got = input;
    vantelis::fft_in_place<N>(got.data());

    alignas(64) float x[N];
    alignas(64) float re[N];
    alignas(64) float im[N];
    for (std::size_t i = 0; i < N; ++i) x[i] = input[i].re;
    vantelis::fft_real_split<N>(x, re, im);
    bool real_input = true;
    // Real means every imaginary bit pattern is zero, so a -0.0 imaginary part would count as
    // complex.
    for (const auto& v : input) real_input = real_input && bits_of(v.im) == 0;

    for (std::size_t k = 0; k < N; ++k) {
        ASSERT_EQ(bits_of(got[k].re), bits_of(expected[k].re)) << "N=" << N << " bin " << k;
        ASSERT_EQ(bits_of(got[k].im), bits_of(expected[k].im)) << "N=" << N << " bin " << k;
        if (real_input) {
            ASSERT_EQ(bits_of(re[k]), bits_of(expected[k].re)) << "N=" << N << " bin " << k;
            ASSERT_EQ(bits_of(im[k]), bits_of(expected[k].im)) << "N=" << N << " bin " << k;
        }
    }
}

// Four inputs per size: complex, real, real with signed zeros and an infinity, and all -0.0 real
// parts.
template <std::size_t N>
void check_size_against_reference() {
    expect_identical_to_reference<N>(random_buffer(N, 1, false));
    expect_identical_to_reference<N>(random_buffer(N, 2, true));
    // Signed zeros, infinities and NaN must travel through the same arithmetic.
    auto special = random_buffer(N, 3, true);
    special[1].re = -0.0f;
    special[5].re = std::numeric_limits<float>::infinity();
    special[N - 2].re = -0.0f;
    expect_identical_to_reference<N>(special);
    auto zeros = std::vector<Complex32>(N, Complex32{-0.0f, 0.0f});
    expect_identical_to_reference<N>(zeros);
}

// Every power of two from 64 to 4096.
TEST(Fft, TableTransformIsBitIdenticalToPerButterflyAngle) {
    check_size_against_reference<64>();
    check_size_against_reference<128>();
    check_size_against_reference<256>();
    check_size_against_reference<512>();
    check_size_against_reference<1024>();
    check_size_against_reference<2048>();
    check_size_against_reference<4096>();
}

// The constant must equal -2π rounded from double to float.
TEST(Fft, MinusTwoPiIsTheNearestFloat) {
    EXPECT_EQ(vantelis::kMinusTwoPiF, static_cast<float>(-2.0 * 3.14159265358979323846));
}

// An impulse gives exactly 1 in every bin. A constant 0.5 gives N × 0.5 = 128 at DC and near zero
// elsewhere. An alternating ±1 puts N into bin N/2 alone.
TEST(Fft, ImpulseConstantAndAlternatingSequence) {
    constexpr std::size_t N = 256;
    std::vector<Complex32> impulse(N, Complex32{0, 0});
    impulse[0].re = 1.0f;
    vantelis::fft_in_place<N>(impulse.data());
    for (const auto& v : impulse) {
        EXPECT_EQ(v.re, 1.0f);
        EXPECT_EQ(v.im, 0.0f);
    }

    std::vector<Complex32> constant(N, Complex32{0.5f, 0});
    vantelis::fft_in_place<N>(constant.data());
    EXPECT_FLOAT_EQ(constant[0].re, N * 0.5f);
    for (std::size_t k = 1; k < N; ++k) EXPECT_NEAR(std::hypot(constant[k].re, constant[k].im), 0.0, 1e-4);

    std::vector<Complex32> alternating(N);
    for (std::size_t i = 0; i < N; ++i) alternating[i] = {i % 2 ? -1.0f : 1.0f, 0.0f};
    vantelis::fft_in_place<N>(alternating.data());
    EXPECT_FLOAT_EQ(alternating[N / 2].re, static_cast<float>(N));
    for (std::size_t k = 0; k < N; ++k) {
        if (k == N / 2) continue;
        EXPECT_NEAR(std::hypot(alternating[k].re, alternating[k].im), 0.0, 1e-3);
    }
}

// A unit cosine at bin k0 gives +N/2 real at k0 and N - k0. A sine gives -N/2 imaginary at k0 and
// +N/2 at N - k0, which fixes the sign of the exponent as negative.
TEST(Fft, ExponentSignFromSineAndCosine) {
    constexpr std::size_t N = 128;
    constexpr std::size_t k0 = 5;
    std::vector<Complex32> c(N), s(N);
    for (std::size_t n = 0; n < N; ++n) {
        const double phase = 2.0 * M_PI * k0 * n / N;
        c[n] = {static_cast<float>(std::cos(phase)), 0.0f};
        s[n] = {static_cast<float>(std::sin(phase)), 0.0f};
    }
    vantelis::fft_in_place<N>(c.data());
    vantelis::fft_in_place<N>(s.data());
    EXPECT_NEAR(c[k0].re, N / 2.0, 1e-3);
    EXPECT_NEAR(c[N - k0].re, N / 2.0, 1e-3);
    EXPECT_NEAR(s[k0].im, -(N / 2.0), 1e-3);
    EXPECT_NEAR(s[N - k0].im, N / 2.0, 1e-3);
}

// Conjugating the spectrum and transforming again yields N times the conjugated input. Dividing by
// N and negating the imaginary part recovers it.
TEST(Fft, ConjugateTransformInvertsTheSpectrum) {
    constexpr std::size_t N = 512;
    const auto input = random_buffer(N, 7, false);
    auto buf = input;
    vantelis::fft_in_place<N>(buf.data());
    for (auto& v : buf) v.im = -v.im;
    vantelis::fft_in_place<N>(buf.data());
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_NEAR(buf[i].re / N, input[i].re, 1e-5);
        EXPECT_NEAR(-buf[i].im / N, input[i].im, 1e-5);
    }
}

// One-sided power: N/2 + 1 bins with every interior bin doubled. An impulse has |X|² = 1
// everywhere, so the result is 1, then 2 for bins 1 to N/2 - 1, then 1.
TEST(Fft, PowerSpectrumOfImpulseAndOutputBounds) {
    constexpr std::size_t N = 64;
    float impulse[N] = {1.0f};
    std::vector<float> out(N, -7.0f);
    vantelis::one_sided_power_spectrum<N>(impulse, out.data(), N / 2 + 1);
    EXPECT_EQ(out[0], 1.0f);
    for (std::size_t k = 1; k < N / 2; ++k) EXPECT_EQ(out[k], 2.0f);
    EXPECT_EQ(out[N / 2], 1.0f);
    for (std::size_t k = N / 2 + 1; k < N; ++k) EXPECT_EQ(out[k], -7.0f);  // untouched

    std::vector<float> small(N / 2, -7.0f);
    try {
        // N/2 slots is one short of N/2 + 1, and the size check fires before any write.
        vantelis::one_sided_power_spectrum<N>(impulse, small.data(), small.size());
        FAIL() << "short output accepted";
    } catch (const vantelis::InternalFailure& f) {
        EXPECT_EQ(f.message, "Output buffer too small");
    }
    for (float v : small) EXPECT_EQ(v, -7.0f);  // nothing written before the check
}

// A unit cosine at bin 37 has |X| = N/2, and doubling gives 2(N/2)² = N²/2, so the ratio is 1. For
// noise, each bin must equal the transform's re² + im², doubled by addition in the interior, to
// the last bit.
TEST(Fft, PowerSpectrumOfCosineAndRandomMatchesTransform) {
    constexpr std::size_t N = 1024;
    constexpr std::size_t k0 = 37;
    float x[N];
    for (std::size_t n = 0; n < N; ++n) x[n] = static_cast<float>(std::cos(2.0 * M_PI * k0 * n / N));
    float out[N / 2 + 1];
    vantelis::one_sided_power_spectrum<N>(x, out, N / 2 + 1);
    EXPECT_NEAR(out[k0] / (N * N / 2.0), 1.0, 1e-4);

    std::mt19937 gen(11);
    std::normal_distribution<float> dist;
    std::vector<Complex32> buf(N);
    for (std::size_t n = 0; n < N; ++n) {
        x[n] = dist(gen);
        buf[n] = {x[n], 0.0f};
    }
    vantelis::one_sided_power_spectrum<N>(x, out, N / 2 + 1);
    vantelis::fft_in_place<N>(buf.data());
    for (std::size_t k = 0; k <= N / 2; ++k) {
        const float p = buf[k].re * buf[k].re + buf[k].im * buf[k].im;
        EXPECT_EQ(out[k], (k == 0 || k == N / 2) ? p : p + p) << k;
    }
}

// ---- window coefficients -------------------------------------------------------------

using vantelis::Interrupt;
using vantelis::WindowType;

// Only these exact spellings parse. Upper case, surrounding spaces, a hyphen, other names and the
// empty string are refused.
TEST(Window, NamesAfterLowerCasing) {
    const std::pair<const char*, WindowType> accepted[] = {
        {"rect", WindowType::rectangular},       {"rectangular", WindowType::rectangular},
        {"hann", WindowType::hann},              {"hanning", WindowType::hann},
        {"hamming", WindowType::hamming},        {"blackman", WindowType::blackman},
        {"blackman_harris", WindowType::blackman_harris},
        {"blackmanharris", WindowType::blackman_harris},
    };
    for (const auto& [name, type] : accepted) EXPECT_EQ(vantelis::parse_spectral_window(name), type) << name;
    for (const char* bad : {"", " hann", "hann ", "blackman-harris", "HANN", "hanna", "kaiser"})
        EXPECT_FALSE(vantelis::parse_spectral_window(bad).has_value()) << bad;
    // The view includes a trailing NUL, so "hann" followed by a NUL byte is not taken as "hann".
    EXPECT_FALSE(vantelis::parse_spectral_window(std::string_view("hann\0", 5)).has_value());
}

// Symmetric windows over length 10, so index 9 is the far end. Blackman's ends are exactly +0.0,
// Hann's last point is 0, Hamming's end is 0.08 and Blackman-Harris's is about 6e-5. Length 1 and
// the centre of an odd length give 1 for each value cast from 0 through 4.
TEST(Window, EndPointsMiddleAndSpecialLengths) {
    EXPECT_EQ(vantelis::window_coefficient(WindowType::blackman, 0, 10), 0.0f);
    EXPECT_EQ(vantelis::window_coefficient(WindowType::blackman, 9, 10), 0.0f);
    EXPECT_FALSE(std::signbit(vantelis::window_coefficient(WindowType::blackman, 0, 10)));
    EXPECT_EQ(vantelis::window_coefficient(WindowType::hann, 9, 10), 0.0f);
    EXPECT_EQ(vantelis::window_coefficient(WindowType::hamming, 0, 10), 0.08f);
    EXPECT_NEAR(vantelis::window_coefficient(WindowType::blackman_harris, 0, 10), 6.0e-5, 1e-6);
    for (int w = 0; w <= 4; ++w) {
        const auto type = static_cast<WindowType>(w);
        EXPECT_EQ(vantelis::window_coefficient(type, 0, 1), 1.0f);
        EXPECT_EQ(vantelis::window_coefficient(type, 5, 11), 1.0f);
    }
}

// A zero length is reported even when the index is also out of range, and an index equal to the
// length is refused.
TEST(Window, PreconditionsStopWithTheirMessages) {
    const std::tuple<std::uint64_t, std::uint64_t, const char*> cases[] = {
        {0, 0, "Window length must be positive"},
        {5, 0, "Window length must be positive"},  // the length test comes first
        {3, 3, "Index must be less than length"},
    };
    for (const auto& [index, length, message] : cases) {
        try {
            vantelis::window_coefficient(WindowType::hann, index, length);
            FAIL() << "accepted " << index << " of " << length;
        } catch (const vantelis::InternalFailure& f) {
            EXPECT_EQ(f.message, message);
        }
    }
}

// Length 0 gives 0 and length 1 gives 1. Length 2 gives a Hann gain and a Blackman bandwidth of 0,
// and a rectangular window gives 1 for any length.
TEST(Window, GainAndBandwidth) {
    EXPECT_EQ(vantelis::coherent_gain(WindowType::hann, 0, Interrupt{}), 0.0);
    EXPECT_EQ(vantelis::equivalent_noise_bandwidth(WindowType::hann, 0, Interrupt{}), 0.0);
    EXPECT_EQ(vantelis::coherent_gain(WindowType::blackman, 1, Interrupt{}), 1.0);
    EXPECT_EQ(vantelis::equivalent_noise_bandwidth(WindowType::blackman, 1, Interrupt{}), 1.0);
    EXPECT_EQ(vantelis::coherent_gain(WindowType::hann, 2, Interrupt{}), 0.0);
    EXPECT_EQ(vantelis::equivalent_noise_bandwidth(WindowType::blackman, 2, Interrupt{}), 0.0);
    EXPECT_EQ(vantelis::coherent_gain(WindowType::rectangular, 17, Interrupt{}), 1.0);
    EXPECT_EQ(vantelis::equivalent_noise_bandwidth(WindowType::rectangular, 17, Interrupt{}), 1.0);
    // The symmetric forms: a periodic hann would give exactly 0.5 and 1.5.
    EXPECT_NEAR(vantelis::coherent_gain(WindowType::hann, 256, Interrupt{}), 0.4980, 1e-4);
    EXPECT_NEAR(vantelis::equivalent_noise_bandwidth(WindowType::hann, 256, Interrupt{}), 1.5059, 1e-4);
    EXPECT_NEAR(vantelis::equivalent_noise_bandwidth(WindowType::blackman_harris, 256, Interrupt{}), 2.0122, 1e-4);
}

}  // namespace

// ---- STFT and correlation cores -------------------------------------------------------

#include "stft.hpp"
#include "xcorr.hpp"

namespace {

// Every size, with signed zeros, infinities and NaN in some frames: the rows of transform and
// power against the definition applied to the windowed frame, bit for bit.
template <std::size_t N>
void check_stft_against_reference(WindowType window) {
    SCOPED_TRACE(N);
    // The hop of N/4 + 3 does not divide N, and N + 3 hops + 7 samples fit (7 / hop) + 3 + 1 = 4
    // frames, since 7 is less than the hop.
    constexpr std::size_t hop = N / 4 + 3;
    const vantelis::Stft<N> core(hop, window);
    std::mt19937 gen(5 + N);
    std::normal_distribution<float> dist;
    std::vector<float> signal(N + hop * 3 + 7);
    for (auto& v : signal) v = dist(gen);
    // A signed zero, an infinity and a NaN land inside the frames.
    signal[hop + 1] = -0.0f;
    signal[2 * hop + 5] = std::numeric_limits<float>::infinity();
    signal[3 * hop + N - 2] = std::numeric_limits<float>::quiet_NaN();
    const std::size_t frames = core.num_frames(signal.size());
    ASSERT_EQ(frames, 4u);
    std::vector<float> re(frames * N), im(frames * N), power(frames * N);
    core.transform(signal.data(), signal.size(), re.data(), im.data());
    core.power(signal.data(), signal.size(), power.data());
    // Each frame f starts at f × hop. It is multiplied by window_coefficient, run through
    // reference_fft, and compared bin by bin with the transform and with re² + im² in float.
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<Complex32> buf(N);
        for (std::size_t i = 0; i < N; ++i)
            buf[i] = {signal[f * hop + i] * vantelis::window_coefficient(window, i, N), 0.0f};
        reference_fft(buf);
        for (std::size_t k = 0; k < N; ++k) {
            ASSERT_EQ(bits_of(re[f * N + k]), bits_of(buf[k].re)) << "frame " << f << " bin " << k;
            ASSERT_EQ(bits_of(im[f * N + k]), bits_of(buf[k].im)) << "frame " << f << " bin " << k;
            ASSERT_EQ(bits_of(power[f * N + k]), bits_of(buf[k].re * buf[k].re + buf[k].im * buf[k].im));
        }
    }
}

// Sizes 64 to 2048, each with a different window.
TEST(Stft, FramesAreWindowedTransformsAndPowerIsTheirMagnitude) {
    check_stft_against_reference<64>(WindowType::hamming);
    check_stft_against_reference<128>(WindowType::hann);
    check_stft_against_reference<256>(WindowType::blackman);
    check_stft_against_reference<512>(WindowType::rectangular);
    check_stft_against_reference<1024>(WindowType::blackman_harris);
    check_stft_against_reference<2048>(WindowType::hann);
}

// The windowed transform at the largest size, which only the Welch and coherence code reach.
TEST(Fft, WindowedRealTransformOfTheLargestSize) {
    constexpr std::size_t N = 4096;
    std::mt19937 gen(11);
    std::normal_distribution<float> dist;
    std::vector<float> x(N), w(N);
    for (auto& v : x) v = dist(gen);
    for (std::size_t i = 0; i < N; ++i) w[i] = vantelis::window_coefficient(WindowType::hann, i, N);
    x[17] = -0.0f;
    x[N - 5] = std::numeric_limits<float>::infinity();
    std::vector<float> re(N), im(N), power(N), scratch_re(N), scratch_im(N);
    // The power variant takes two scratch buffers of N floats, and both results must match the
    // reference of x times w.
    vantelis::fft_windowed_real_split<N>(x.data(), w.data(), re.data(), im.data());
    vantelis::fft_windowed_real_power<N>(x.data(), w.data(), power.data(), scratch_re.data(),
                                         scratch_im.data());
    std::vector<Complex32> buf(N);
    for (std::size_t i = 0; i < N; ++i) buf[i] = {x[i] * w[i], 0.0f};
    reference_fft(buf);
    for (std::size_t k = 0; k < N; ++k) {
        ASSERT_EQ(bits_of(re[k]), bits_of(buf[k].re)) << k;
        ASSERT_EQ(bits_of(im[k]), bits_of(buf[k].im)) << k;
        ASSERT_EQ(bits_of(power[k]), bits_of(buf[k].re * buf[k].re + buf[k].im * buf[k].im)) << k;
    }
}

// Zero frames while the length is below N, then (length - N) / hop + 1. A hop longer than the
// remainder still leaves the one full frame.
TEST(Stft, FrameCountsAndZeroHop) {
    EXPECT_EQ(vantelis::stft_num_frames(0, 256, 64), 0u);
    EXPECT_EQ(vantelis::stft_num_frames(255, 256, 64), 0u);
    EXPECT_EQ(vantelis::stft_num_frames(256, 256, 64), 1u);
    EXPECT_EQ(vantelis::stft_num_frames(256 + 63, 256, 64), 1u);
    EXPECT_EQ(vantelis::stft_num_frames(256 + 64, 256, 64), 2u);
    EXPECT_EQ(vantelis::stft_num_frames(300, 256, 1000), 1u);
    try {
        // A zero hop is refused at construction with its message.
        vantelis::stft_core_new(0);
        FAIL() << "zero hop accepted";
    } catch (const vantelis::InternalFailure& f) {
        EXPECT_EQ(f.message, "hop_size must be positive");
    }
}

// The first of equal maxima wins. NaN is skipped. All-NaN or empty input gives index 0 with -inf,
// and an all -inf list also gives index 0.
TEST(Correlation, PeakSearch) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::vector<float> values;
        std::size_t index;
        float value;
    } cases[] = {
        {{1, 3, 3, 2}, 1, 3.0f}, {{nan, 2, 1}, 1, 2.0f},   {{nan, nan}, 0, -inf}, {{-inf, -inf}, 0, -inf},
        {{inf, 5}, 0, inf},      {{-4.5f}, 0, -4.5f},      {{}, 0, -inf},
    };
    for (const auto& c : cases) {
        const auto [index, value] = vantelis::find_peak_index(c.values.data(), c.values.size());
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(value, c.value);
    }
}

// index_to_lag is index - (n - 1), and lag_to_index is the inverse. Lags below 1 - n, an empty
// length and a result that would overflow give no value instead of wrapping.
TEST(Correlation, LagConversionsNeverWrap) {
    EXPECT_EQ(vantelis::index_to_lag(0, 10), -9);
    EXPECT_EQ(vantelis::index_to_lag(5, 8), -2);
    EXPECT_EQ(vantelis::lag_to_index(-2, 8), 5u);
    EXPECT_EQ(vantelis::lag_to_index(-7, 8), 0u);
    EXPECT_FALSE(vantelis::lag_to_index(-8, 8).has_value());
    EXPECT_FALSE(vantelis::lag_to_index(0, 0).has_value());
    EXPECT_EQ(vantelis::index_to_lag(std::uint64_t{1} << 40, 1), std::int64_t{1} << 40);
    EXPECT_FALSE(vantelis::index_to_lag(std::numeric_limits<std::uint64_t>::max(), 0).has_value());
    EXPECT_EQ(vantelis::lag_to_index(std::numeric_limits<std::int64_t>::max(), 1),
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Room for the scaled copies a coefficient may read, as the module's own caller provides it.
struct Copies {
    // Block 0 serves x and block 1 serves y. Each request resizes its block to count and returns
    // its storage.
    std::vector<float> blocks[2];
    float* operator()(std::size_t which, std::size_t count) {
        blocks[which].resize(count);
        return blocks[which].data();
    }
};

// The correlation as defined, one lag at a time.
std::vector<float> reference_xcorr(const std::vector<float>& x, const std::vector<float>& y,
                                   vantelis::CorrelationNormalization norm) {
    // Lags from 1 - n to m - 1, n + m - 1 outputs in all. Each sum runs over increasing t where
    // both signals overlap.
    const std::ptrdiff_t n = x.size(), m = y.size();
    float divisor = 1.0f;
    if (norm == vantelis::CorrelationNormalization::coeff) {
        float ex = 0.0f, ey = 0.0f;
        for (float v : x) ex += v * v;
        for (float v : y) ey += v * v;
        // The energy product is formed in double, so two large float energies do not overflow
        // before the square root. A zero product leaves the divisor at 1.
        const float p = static_cast<float>(std::sqrt(static_cast<double>(ex) * static_cast<double>(ey)));
        if (p > 0.0f) divisor = p;
    }
    std::vector<float> out;
    for (std::ptrdiff_t lag = 1 - n; lag < m; ++lag) {
        float s = 0.0f;
        std::ptrdiff_t terms = 0;
        for (std::ptrdiff_t t = std::max<std::ptrdiff_t>(0, -lag); t < std::min(n, m - lag); ++t, ++terms)
            s += x[t] * y[t + lag];
        switch (norm) {
            case vantelis::CorrelationNormalization::none: break;
            // biased divides by the longer length, and unbiased by the number of overlapping terms
            // at that lag.
            case vantelis::CorrelationNormalization::biased: s = s / static_cast<float>(std::max(n, m)); break;
            case vantelis::CorrelationNormalization::unbiased: s = s / static_cast<float>(terms); break;
            case vantelis::CorrelationNormalization::coeff: s = s / divisor; break;
        }
        out.push_back(s);
    }
    return out;
}

// Equal, short-long and long-short length pairs under all four normalizations, for both xcorr and
// autocorr.
TEST(Correlation, BlockedSumsAreBitIdenticalToTheDefinition) {
    std::mt19937 gen(21);
    std::normal_distribution<float> dist;
    const std::pair<std::size_t, std::size_t> lengths[] = {{1, 1}, {3, 40}, {40, 3},  {17, 17},  {100, 100},
                                                           {64, 250}, {250, 64}, {33, 200}, {200, 35}, {5, 16}};
    using vantelis::CorrelationNormalization;
    for (const auto& [n, m] : lengths) {
        std::vector<float> x(n), y(m);
        for (auto& v : x) v = dist(gen);
        for (auto& v : y) v = dist(gen);
        for (auto norm : {CorrelationNormalization::none, CorrelationNormalization::biased,
                          CorrelationNormalization::unbiased, CorrelationNormalization::coeff}) {
            const auto expected = reference_xcorr(x, y, norm);
            std::vector<float> got(n + m - 1);
            vantelis::xcorr(x.data(), n, y.data(), m, norm, got.data(), Copies{});
            for (std::size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(bits_of(got[k]), bits_of(expected[k])) << n << "x" << m << " index " << k;

            // autocorr: the same sums; its divisors N, N - |lag| and E equal those of xcorr(x, x),
            // sqrt(E * E) being exact when the product is formed in double.
            const auto expected_auto = reference_xcorr(x, x, norm);
            std::vector<float> got_auto(2 * n - 1);
            vantelis::autocorr(x.data(), n, norm, got_auto.data(), Copies{});
            for (std::size_t k = 0; k < got_auto.size(); ++k)
                ASSERT_EQ(bits_of(got_auto[k]), bits_of(expected_auto[k])) << n << " index " << k;
        }
    }
}

TEST(Correlation, UnequalLengthsKeepEveryOverlappingLag) {
    // x has 2 samples, y 5: lags -1 ... 4, none of them structurally zero.
    const float x[] = {1, 2};
    const float y[] = {1, 10, 100, 1000, 10000};
    float out[6];
    vantelis::xcorr(x, 2, y, 5, vantelis::CorrelationNormalization::none, out, Copies{});
    // Lag -1 pairs x[1] with y[0] (2), lag 0 gives 1·1 + 2·10 = 21, and lag 4 keeps only x[0]·y[4]
    // = 10000.
    const float expected[] = {2, 21, 210, 2100, 21000, 10000};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k], expected[k]) << k;
}

TEST(Correlation, CoefficientDoesNotOverflowAndIsOneAtZeroLag) {
    // 40 samples of +-1e9 lie inside the band and are read as given: each energy (4e19) fits a
    // float, the product of the two (1.6e39) does not.
    std::vector<float> x(40);
    // The sign pattern of i * 7 % 5 < 2 mixes positive and negative values, and the expected
    // values are computed in double.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i * 7 % 5 < 2 ? -1e9f : 1e9f);
    std::vector<float> out(79);
    vantelis::xcorr(x.data(), 40, x.data(), 40, vantelis::CorrelationNormalization::coeff, out.data(), Copies{});
    double energy = 0.0;
    for (float v : x) energy += static_cast<double>(v) * v;
    for (std::ptrdiff_t lag = -39; lag < 40; ++lag) {
        double r = 0.0;
        for (std::ptrdiff_t t = std::max<std::ptrdiff_t>(0, -lag); t < std::min<std::ptrdiff_t>(40, 40 - lag); ++t)
            r += static_cast<double>(x[t]) * x[t + lag];
        EXPECT_NEAR(out[lag + 39], r / energy, 1e-6) << lag;
    }
    // At zero lag the coefficient must be exactly 1.
    EXPECT_EQ(out[39], 1.0f);

    std::vector<float> auto_out(79);
    vantelis::autocorr(x.data(), 40, vantelis::CorrelationNormalization::coeff, auto_out.data(), Copies{});
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(bits_of(auto_out[k]), bits_of(out[k])) << k;
}

// Copies a scaled signal into a block of its own, and counts the copies asked for.
struct CountingCopies : Copies {
    // Counts the requests for each block before handing them on to Copies.
    int calls[2] = {0, 0};
    float* operator()(std::size_t which, std::size_t count) {
        ++calls[which];
        return Copies::operator()(which, count);
    }
};

// A copy is the signal times one power of two, each sample rounded once, that brings its largest
// |sample| into [1, 2).
void expect_scaled_copy(const float* x, const std::vector<float>& copy) {
    // The first largest |sample| fixes the factor. frexp returning 0.5 proves the factor is a
    // power of two, the scaled largest value must lie in [1, 2), and every sample must be x ×
    // factor rounded once from double.
    ASSERT_FALSE(copy.empty());
    std::size_t largest = 0;
    for (std::size_t i = 0; i < copy.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[largest])) largest = i;
    const double factor = static_cast<double>(copy[largest]) / x[largest];
    int exponent = 0;
    EXPECT_EQ(std::frexp(factor, &exponent), 0.5) << "not a power of two: " << factor;
    EXPECT_GE(std::fabs(copy[largest]), 1.0f);
    EXPECT_LT(std::fabs(copy[largest]), 2.0f);
    for (std::size_t i = 0; i < copy.size(); ++i)
        EXPECT_EQ(bits_of(copy[i]), bits_of(static_cast<float>(static_cast<double>(x[i]) * factor))) << i;
}

TEST(Correlation, OnlyASignalOutsideTheBandIsCopied) {
    // Ordinary signals are read where they lie; a quiet or loud one is copied, scaled, alone.
    using vantelis::CorrelationNormalization;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The cases mark both ends of the band. Largest values of 2^-30 and of the float just below
    // 2^30 are read in place, while 1.5 × 2^-31 and 2^30 are copied.
    const float ordinary[] = {0x1p-40f, -3.0f, 0.5f};
    const float low_edge[] = {0x1p-40f, -0x1p-30f, 0x1p-31f};    // largest exactly 2^-30: inside
    const float below[] = {0x1p-40f, 0x1.8p-31f, -0x1p-31f};     // largest 1.5 * 2^-31: outside
    const float high_edge[] = {0x1.fffffep29f, 1.0f, -2.0f};     // the largest float below 2^30
    // Inside the band, with energies that alone do not show it: 2^-58 < 3 * 2^-59, and 3 * 2^60
    const float sparse[] = {0.0f, 0x1p-29f, 0.0f};
    const float heavy[] = {0x1.fffffep29f, -0x1.fffffep29f, 0x1.fffffep29f};
    const float loud[] = {0x1p30f, 1.0f, -2.0f};
    const float quiet[] = {1e-20f, -3e-20f, 2e-20f};
    const float subnormal[] = {0x1p-149f, -0x1p-148f, 0x1.8p-147f};
    const float with_nan[] = {1.0f, nan, 2.0f};
    const float with_inf[] = {1e-20f, inf, 2e-20f};
    const float zeros[] = {0.0f, 0.0f, 0.0f};
    struct Case {
        const float* x;
        const float* y;
        int x_copies;
        int y_copies;
        int x_alone;  // copies autocorr makes of x
    };
    // Under coeff, a NaN or infinity in either signal stops xcorr copying either one, while
    // autocorr still copies a loud or quiet x alone. An all-zero signal is never copied.
    const Case cases[] = {{ordinary, high_edge, 0, 0, 0}, {low_edge, loud, 0, 1, 0}, {below, ordinary, 1, 0, 1},
                          {loud, ordinary, 1, 0, 1},      {ordinary, quiet, 0, 1, 0}, {quiet, loud, 1, 1, 1},
                          {subnormal, low_edge, 1, 0, 1}, {with_nan, quiet, 0, 0, 0}, {loud, with_nan, 0, 0, 1},
                          {with_inf, below, 0, 0, 0},     {quiet, with_inf, 0, 0, 1}, {zeros, loud, 0, 1, 0},
                          {sparse, heavy, 0, 0, 0},       {heavy, quiet, 0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        CountingCopies copies;
        float out[5];
        vantelis::xcorr(c.x, 3, c.y, 3, CorrelationNormalization::coeff, out, copies);
        EXPECT_EQ(copies.calls[0], c.x_copies);
        EXPECT_EQ(copies.calls[1], c.y_copies);
        if (c.x_copies != 0) expect_scaled_copy(c.x, copies.blocks[0]);
        if (c.y_copies != 0) expect_scaled_copy(c.y, copies.blocks[1]);
        CountingCopies none;
        // No copy is asked for under none or biased, whatever the samples.
        vantelis::xcorr(c.x, 3, c.y, 3, CorrelationNormalization::none, out, none);
        vantelis::autocorr(c.x, 3, CorrelationNormalization::biased, out, none);
        EXPECT_EQ(none.calls[0] + none.calls[1], 0);
        CountingCopies single;
        vantelis::autocorr(c.x, 3, CorrelationNormalization::coeff, out, single);
        EXPECT_EQ(single.calls[0], c.x_alone);
        EXPECT_EQ(single.calls[1], 0);
        if (c.x_alone != 0) expect_scaled_copy(c.x, single.blocks[0]);
    }
}

}  // namespace
