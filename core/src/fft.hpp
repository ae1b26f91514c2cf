// Radix-2 decimation-in-time FFT over single-precision complex values, and the
// one-sided power spectrum built on it. The one Fourier transform of the module:
// every spectral routine (Fft, Stft, Welch, coherence, band power, Hilbert) uses it.
//
// The transform is forward, unscaled, in natural order: X[k] = sum_n x[n] e^(-2 pi i k n / N).
// Rounding is fixed by the order of work: a bit-reversal permutation, then stages of
// span 2, 4, ..., N, each butterfly t = w * b (four products rounded before the add or
// subtract), a' = a + t, b' = a - t, with the twiddle w = cos(theta) + i sin(theta) and
// theta = (-2pi_f32 / span_f32) * j_f32 in single precision, the division first.
//
// Twiddles come from one table shared by every size: the entry for (span, j) holds exactly
// the cosf/sinf of that same single-precision angle, so a table lookup gives the same bits
// as evaluating the angle at every butterfly, at a fraction of the cost. The table depends
// only on the span, so the spans of the largest size cover every smaller size.
//
// Internally the transform runs on split real/imaginary arrays (which vectorise without
// shuffles); the interleaved `Complex32` interface is a thin layer over it. Butterflies
// of one stage touch disjoint elements, so the order in which a stage visits them does
// not change any result.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "failure.hpp"
#include "lanes.hpp"

namespace vantelis {

// One complex value, laid out re, im: an array of N of them is 2N interleaved floats.
struct Complex32 {
    float re;
    float im;
};

inline constexpr std::size_t kMaxFftSize = 4096;

// The sizes that have a transform: 64 ... 4096, powers of two.
template <std::size_t N>
inline constexpr bool is_fft_size = N >= 64 && N <= kMaxFftSize && (N & (N - 1)) == 0;

// The single-precision value nearest -2pi.
inline constexpr float kMinusTwoPiF = -6.2831855f;

// Twiddle angle of butterfly j in a stage of the given span, exactly as the transform defines it.
inline float twiddle_angle(std::size_t span, std::size_t j) {
    return (kMinusTwoPiF / static_cast<float>(span)) * static_cast<float>(j);
}

namespace detail {

// cos/sin of twiddle_angle(span, j), stored at index span/2 - 1 + j (N - 1 entries per array).
struct TwiddleTable {
    float cos[kMaxFftSize - 1];
    float sin[kMaxFftSize - 1];

    TwiddleTable() {
        for (std::size_t half = 1; half < kMaxFftSize; half *= 2) {
            for (std::size_t j = 0; j < half; ++j) {
                const float theta = twiddle_angle(2 * half, j);
                cos[half - 1 + j] = std::cos(theta);  // float overloads: cosf, sinf
                sin[half - 1 + j] = std::sin(theta);
            }
        }
    }
};

inline const TwiddleTable& twiddle_table() {
    static const TwiddleTable table;
    return table;
}

template <std::size_t N>
constexpr std::size_t log2_of() {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < N) ++bits;
    return bits;
}

// Bit-reversed index of every position, computed at compile time.
template <std::size_t N>
constexpr std::array<std::uint16_t, N> make_bit_reversal() {
    constexpr std::size_t bits = log2_of<N>();
    std::array<std::uint16_t, N> rev{};
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) {
            if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
        }
        rev[i] = static_cast<std::uint16_t>(r);
    }
    return rev;
}

template <std::size_t N>
inline constexpr std::array<std::uint16_t, N> bit_reversal = make_bit_reversal<N>();

// Lane-wise IEEE operations round exactly as the scalar ones do (and the build keeps products and
// sums apart), so vector and scalar butterflies give the same bits.
using lanes::Float4;
using lanes::load;
using lanes::shuffle;
using lanes::store;

// One butterfly: t = w * b, a' = a + t, b' = a - t, each product rounded before its sum.
template <class T>
inline void butterfly(T c, T s, T& ar, T& ai, T& br, T& bi) {
    const T tr = c * br - s * bi;
    const T ti = s * br + c * bi;
    const T ur = ar;
    const T ui = ai;
    ar = ur + tr;
    ai = ui + ti;
    br = ur - tr;
    bi = ui - ti;
}

// The butterfly stages on arrays already in bit-reversed order.
template <std::size_t N>
inline void butterfly_stages(float* __restrict re, float* __restrict im) {
    const TwiddleTable& tw = twiddle_table();
    // Spans 2 and 4 together, eight elements at a time: their blocks are too short for the
    // loop below, so lanes are regrouped to hold the (a, b) pairs of several blocks at once.
    {
        const Float4 c2 = {tw.cos[0], tw.cos[0], tw.cos[0], tw.cos[0]};
        const Float4 s2 = {tw.sin[0], tw.sin[0], tw.sin[0], tw.sin[0]};
        const Float4 c4 = {tw.cos[1], tw.cos[2], tw.cos[1], tw.cos[2]};
        const Float4 s4 = {tw.sin[1], tw.sin[2], tw.sin[1], tw.sin[2]};
        for (std::size_t p = 0; p < N; p += 8) {
            const Float4 r0 = load(re + p), r1 = load(re + p + 4);
            const Float4 i0 = load(im + p), i1 = load(im + p + 4);
            // span 2: a = even positions, b = odd positions
            Float4 ar = shuffle<0, 2, 4, 6>(r0, r1);
            Float4 br = shuffle<1, 3, 5, 7>(r0, r1);
            Float4 ai = shuffle<0, 2, 4, 6>(i0, i1);
            Float4 bi = shuffle<1, 3, 5, 7>(i0, i1);
            butterfly(c2, s2, ar, ai, br, bi);  // ar/br now hold positions 0,2,4,6 / 1,3,5,7
            // span 4: a = positions 0,1,4,5 (j = 0,1), b = positions 2,3,6,7
            Float4 ur = shuffle<0, 4, 2, 6>(ar, br);
            Float4 vr = shuffle<1, 5, 3, 7>(ar, br);
            Float4 ui = shuffle<0, 4, 2, 6>(ai, bi);
            Float4 vi = shuffle<1, 5, 3, 7>(ai, bi);
            butterfly(c4, s4, ur, ui, vr, vi);
            store(re + p, shuffle<0, 1, 4, 5>(ur, vr));
            store(re + p + 4, shuffle<2, 3, 6, 7>(ur, vr));
            store(im + p, shuffle<0, 1, 4, 5>(ui, vi));
            store(im + p + 4, shuffle<2, 3, 6, 7>(ui, vi));
        }
    }
    for (std::size_t half = 4; half < N; half *= 2) {
        const float* wc = tw.cos + (half - 1);
        const float* ws = tw.sin + (half - 1);
        for (std::size_t p = 0; p < N; p += 2 * half) {
            float* ar = re + p;
            float* ai = im + p;
            float* br = re + p + half;
            float* bi = im + p + half;
            for (std::size_t j = 0; j < half; j += 4) {
                Float4 var = load(ar + j), vai = load(ai + j), vbr = load(br + j), vbi = load(bi + j);
                butterfly(load(wc + j), load(ws + j), var, vai, vbr, vbi);
                store(ar + j, var);
                store(ai + j, vai);
                store(br + j, vbr);
                store(bi + j, vbi);
            }
        }
    }
}

}  // namespace detail

// Transform of split arrays re[N], im[N] in place.
template <std::size_t N>
inline void fft_split_in_place(float* re, float* im) {
    static_assert(is_fft_size<N>, "FFT size must be a power of two from 64 to 4096");
    const auto& rev = detail::bit_reversal<N>;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t r = rev[i];
        if (i < r) {
            const float tr = re[i];
            re[i] = re[r];
            re[r] = tr;
            const float ti = im[i];
            im[i] = im[r];
            im[r] = ti;
        }
    }
    detail::butterfly_stages<N>(re, im);
}

// Transform of the real signal x[N] (imaginary parts 0) into split arrays re[N], im[N].
// The permutation is folded into the load; the results are those of fft_in_place on (x, 0).
template <std::size_t N>
inline void fft_real_split(const float* x, float* re, float* im) {
    static_assert(is_fft_size<N>, "FFT size must be a power of two from 64 to 4096");
    const auto& rev = detail::bit_reversal<N>;
    for (std::size_t i = 0; i < N; ++i) {
        re[i] = x[rev[i]];
        im[i] = 0.0f;
    }
    detail::butterfly_stages<N>(re, im);
}

// Transform of the windowed real signal (x[i] * w[i], 0), each product rounded to single
// precision, into split arrays re[N], im[N].
template <std::size_t N>
inline void fft_windowed_real_split(const float* x, const float* w, float* re, float* im) {
    static_assert(is_fft_size<N>, "FFT size must be a power of two from 64 to 4096");
    const auto& rev = detail::bit_reversal<N>;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t r = rev[i];
        re[i] = x[r] * w[r];
        im[i] = 0.0f;
    }
    detail::butterfly_stages<N>(re, im);
}

// Transform of buffer[N] in place, natural order in and out.
template <std::size_t N>
inline void fft_in_place(Complex32* buffer) {
    static_assert(is_fft_size<N>, "FFT size must be a power of two from 64 to 4096");
    alignas(64) float re[N];
    alignas(64) float im[N];
    const auto& rev = detail::bit_reversal<N>;
    for (std::size_t i = 0; i < N; ++i) {
        re[i] = buffer[rev[i]].re;
        im[i] = buffer[rev[i]].im;
    }
    detail::butterfly_stages<N>(re, im);
    for (std::size_t i = 0; i < N; ++i) buffer[i] = Complex32{re[i], im[i]};
}

template <std::size_t N>
inline void fft_in_place(std::array<Complex32, N>& buffer) {
    fft_in_place<N>(buffer.data());
}

// One-sided power spectrum of the real signal input[N]: output[0] = |X0|^2,
// output[k] = 2 |Xk|^2 for 0 < k < N/2, output[N/2] = |X(N/2)|^2; no other scaling.
// Writes output[0 .. N/2] only; output_len must be at least N/2 + 1.
template <std::size_t N>
inline void one_sided_power_spectrum(const float* input, float* output, std::size_t output_len) {
    static_assert(is_fft_size<N> && N <= 2048, "power spectrum sizes are 64 to 2048");
    if (output_len < N / 2 + 1) fail("Output buffer too small");
    alignas(64) float re[N];
    alignas(64) float im[N];
    fft_real_split<N>(input, re, im);
    output[0] = re[0] * re[0] + im[0] * im[0];
    for (std::size_t k = 1; k < N / 2; ++k) {
        const float p = re[k] * re[k] + im[k] * im[k];
        output[k] = p + p;
    }
    output[N / 2] = re[N / 2] * re[N / 2] + im[N / 2] * im[N / 2];
}

// The FFT of one size as a value a size-specialised owner can hold. It holds nothing.
template <std::size_t N>
struct Fft {
    static_assert(is_fft_size<N>, "FFT size must be a power of two from 64 to 4096");
    static constexpr std::size_t size = N;

    static void fft_in_place(Complex32* buffer) { vantelis::fft_in_place<N>(buffer); }
    static void fft_real_split(const float* x, float* re, float* im) {
        vantelis::fft_real_split<N>(x, re, im);
    }
    static void one_sided_power_spectrum(const float* input, float* output, std::size_t output_len) {
        vantelis::one_sided_power_spectrum<N>(input, output, output_len);
    }
};

}  // namespace vantelis
