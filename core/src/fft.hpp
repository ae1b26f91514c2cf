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
#include <memory>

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

// cos/sin of twiddle_angle(span, j), stored at index span/2 + j (slot 0 unused), so that the
// twiddles of every span from 8 up start on a 16-byte boundary.
struct TwiddleTable {
    alignas(64) float cos[kMaxFftSize];
    alignas(64) float sin[kMaxFftSize];

    TwiddleTable() {
        cos[0] = sin[0] = 0.0f;
        for (std::size_t half = 1; half < kMaxFftSize; half *= 2) {
            for (std::size_t j = 0; j < half; ++j) {
                const float theta = twiddle_angle(2 * half, j);
                cos[half + j] = std::cos(theta);  // float overloads: cosf, sinf
                sin[half + j] = std::sin(theta);
            }
        }
    }
};

inline const TwiddleTable& twiddle_table() {
    static const TwiddleTable table;
    return table;
}

// The same twiddles with each value filled into all four lanes, for the spans of the quarter
// layout below (span/2 + j < kMaxFftSize / 4).
struct BroadcastTwiddles {
    lanes::Float4 cos[kMaxFftSize / 4];
    lanes::Float4 sin[kMaxFftSize / 4];

    BroadcastTwiddles() {
        const TwiddleTable& t = twiddle_table();
        for (std::size_t k = 0; k < kMaxFftSize / 4; ++k) {
            cos[k] = lanes::broadcast(t.cos[k]);
            sin[k] = lanes::broadcast(t.sin[k]);
        }
    }
};

inline const BroadcastTwiddles& broadcast_twiddles() {
    static const BroadcastTwiddles table;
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

// The twiddles of butterflies j .. j + 3 of a stage of span 2 half (half >= 4, j a multiple of 4).
inline Float4 twiddles(const float* table, std::size_t half, std::size_t j) {
    return load(std::assume_aligned<16>(table + half + j));
}

// The stages run in passes that keep values in registers between stages: the first pass takes
// sixteen values through the spans 2, 4, 8 and 16, every later pass takes two stages (spans 2h and
// 4h over blocks of 4h), and an odd last stage runs alone. Each butterfly has the operands and the
// twiddle it has in the stage-by-stage order, and the butterflies of one stage touch disjoint
// values, so the passes give the same bits as the stages one after another.

// Eight values in bit-reversed order as vectors of their even (a) and odd (b) positions.
struct EvenOdd {
    Float4 ar, ai, br, bi;
};

// Loads the even/odd split of positions p .. p + 7 from arrays already in bit-reversed order.
struct FromArrays {
    const float* re;
    const float* im;
    EvenOdd operator()(std::size_t p) const {
        const Float4 r0 = load(re + p), r1 = load(re + p + 4);
        const Float4 i0 = load(im + p), i1 = load(im + p + 4);
        return {shuffle<0, 2, 4, 6>(r0, r1), shuffle<0, 2, 4, 6>(i0, i1), shuffle<1, 3, 5, 7>(r0, r1),
                shuffle<1, 3, 5, 7>(i0, i1)};
    }
};

// Writes four results back into the working arrays.
struct StoreBack {
    float* re;
    float* im;
    void operator()(std::size_t pos, Float4 r, Float4 i) const {
        store(re + pos, r);
        store(im + pos, i);
    }
};

// Spans 2 to 16 on every block of sixteen; the results go to re, im in natural order.
template <std::size_t N, class Load8>
inline void first_pass(float* re, float* im, Load8 load8) {
    const TwiddleTable& tw = twiddle_table();
    const Float4 c2 = lanes::broadcast(tw.cos[1]);
    const Float4 s2 = lanes::broadcast(tw.sin[1]);
    const Float4 c4 = {tw.cos[2], tw.cos[3], tw.cos[2], tw.cos[3]};
    const Float4 s4 = {tw.sin[2], tw.sin[3], tw.sin[2], tw.sin[3]};
    const Float4 c8 = twiddles(tw.cos, 4, 0), s8 = twiddles(tw.sin, 4, 0);
    const Float4 c16a = twiddles(tw.cos, 8, 0), s16a = twiddles(tw.sin, 8, 0);
    const Float4 c16b = twiddles(tw.cos, 8, 4), s16b = twiddles(tw.sin, 8, 4);
    // Spans 2 and 4 on eight values: their blocks are too short for whole vectors, so lanes are
    // regrouped to hold the (a, b) pairs of several blocks at once. Natural order out.
    const auto eight = [&](std::size_t p, Float4& r0, Float4& r1, Float4& i0, Float4& i1) {
        EvenOdd v = load8(p);
        butterfly(c2, s2, v.ar, v.ai, v.br, v.bi);  // ar/br now hold positions 0,2,4,6 / 1,3,5,7
        // span 4: a = positions 0,1,4,5 (j = 0,1), b = positions 2,3,6,7
        Float4 ur = shuffle<0, 4, 2, 6>(v.ar, v.br);
        Float4 vr = shuffle<1, 5, 3, 7>(v.ar, v.br);
        Float4 ui = shuffle<0, 4, 2, 6>(v.ai, v.bi);
        Float4 vi = shuffle<1, 5, 3, 7>(v.ai, v.bi);
        butterfly(c4, s4, ur, ui, vr, vi);
        r0 = shuffle<0, 1, 4, 5>(ur, vr);
        r1 = shuffle<2, 3, 6, 7>(ur, vr);
        i0 = shuffle<0, 1, 4, 5>(ui, vi);
        i1 = shuffle<2, 3, 6, 7>(ui, vi);
    };
    for (std::size_t p = 0; p < N; p += 16) {
        Float4 r0, r1, r2, r3, i0, i1, i2, i3;
        eight(p, r0, r1, i0, i1);
        eight(p + 8, r2, r3, i2, i3);
        butterfly(c8, s8, r0, i0, r1, i1);
        butterfly(c8, s8, r2, i2, r3, i3);
        butterfly(c16a, s16a, r0, i0, r2, i2);
        butterfly(c16b, s16b, r1, i1, r3, i3);
        store(re + p, r0);
        store(re + p + 4, r1);
        store(re + p + 8, r2);
        store(re + p + 12, r3);
        store(im + p, i0);
        store(im + p + 4, i1);
        store(im + p + 8, i2);
        store(im + p + 12, i3);
    }
}

// The stages of spans 2h and 4h on every block of 4h; `out` receives the results.
template <std::size_t N, class Out>
inline void pair_pass(const float* re, const float* im, std::size_t h, Out out) {
    const TwiddleTable& tw = twiddle_table();
    for (std::size_t p = 0; p < N; p += 4 * h) {
        for (std::size_t j = 0; j < h; j += 4) {
            const std::size_t k0 = p + j, k1 = k0 + h, k2 = k1 + h, k3 = k2 + h;
            Float4 r0 = load(re + k0), r1 = load(re + k1), r2 = load(re + k2), r3 = load(re + k3);
            Float4 i0 = load(im + k0), i1 = load(im + k1), i2 = load(im + k2), i3 = load(im + k3);
            const Float4 ca = twiddles(tw.cos, h, j), sa = twiddles(tw.sin, h, j);
            butterfly(ca, sa, r0, i0, r1, i1);
            butterfly(ca, sa, r2, i2, r3, i3);
            butterfly(twiddles(tw.cos, 2 * h, j), twiddles(tw.sin, 2 * h, j), r0, i0, r2, i2);
            butterfly(twiddles(tw.cos, 2 * h, j + h), twiddles(tw.sin, 2 * h, j + h), r1, i1, r3, i3);
            out(k0, r0, i0);
            out(k1, r1, i1);
            out(k2, r2, i2);
            out(k3, r3, i3);
        }
    }
}

// The stage of span 2h alone.
template <std::size_t N, class Out>
inline void single_pass(const float* re, const float* im, std::size_t h, Out out) {
    const TwiddleTable& tw = twiddle_table();
    for (std::size_t p = 0; p < N; p += 2 * h) {
        for (std::size_t j = 0; j < h; j += 4) {
            const std::size_t k0 = p + j, k1 = k0 + h;
            Float4 r0 = load(re + k0), r1 = load(re + k1);
            Float4 i0 = load(im + k0), i1 = load(im + k1);
            butterfly(twiddles(tw.cos, h, j), twiddles(tw.sin, h, j), r0, i0, r1, i1);
            out(k0, r0, i0);
            out(k1, r1, i1);
        }
    }
}

// Every stage: `first(re, im)` writes the first pass into re, im; the later passes run in place,
// the last of them handing its results to `out` (which may write them back into re, im).
template <std::size_t N, class First, class Out>
inline void transform_passes(float* re, float* im, First first, Out out) {
    first(re, im);
    std::size_t h = 16;
    for (; 4 * h < N; h *= 4) pair_pass<N>(re, im, h, StoreBack{re, im});
    if (4 * h == N) pair_pass<N>(re, im, h, out);
    else single_pass<N>(re, im, h, out);
}

// The butterfly stages on arrays already in bit-reversed order.
template <std::size_t N>
inline void butterfly_stages(float* re, float* im) {
    transform_passes<N>(re, im, [](float* r, float* i) { first_pass<N>(r, i, FromArrays{r, i}); },
                        StoreBack{re, im});
}

// Real input runs its first stages in a "quarter layout". Quarter q of the bit-reversed sequence
// of a real signal is no gather: with Q = N/4, the position q + Q t (t = 0 .. 3) holds the sample
// 4 rev(q) + rev2(t), rev reversing the bits of q below Q and rev2 those of t. So one vector
// load of four consecutive samples gives the positions q, q + 2Q, q + Q, q + 3Q (lanes 0 .. 3),
// and every stage of span up to Q pairs whole vectors (the positions q and q + h, all lanes at
// once) under one twiddle, which the lanes share. The last two stages (spans 2Q and 4Q) combine
// exactly the four lanes of a vector: four vectors transposed give the natural order they need.
template <std::size_t N>
constexpr std::array<std::uint16_t, N / 4> make_quarter_source() {
    const auto rev = make_bit_reversal<N / 4>();
    std::array<std::uint16_t, N / 4> source{};
    for (std::size_t q = 0; q < N / 4; ++q) source[q] = static_cast<std::uint16_t>(4 * rev[q]);
    return source;
}

template <std::size_t N>
inline constexpr std::array<std::uint16_t, N / 4> quarter_source = make_quarter_source<N>();

// Where the quarter vectors live: vector 4k + c at float 4k + c Q of the N-float arrays re, im.
// Those are the positions the last pass writes from exactly the vectors 4k .. 4k + 3, so it can
// write its results over the vectors it has just read, into the same arrays.

// The spans 2h and 4h on the quarter vectors, in place. Vector p + a + c + t h (a a multiple of
// 4, c < 4) sits at float p + a + t h + c Q. The first pass (h = 1) takes the vectors m + t from
// `source` instead, imaginary parts 0, and stores them at m + t Q.
template <std::size_t Q, bool First, class Load>
inline void quarter_pair_pass(float* re, float* im, std::size_t h, Load source) {
    const BroadcastTwiddles& tw = broadcast_twiddles();
    const std::size_t stride = First ? Q : h;
    for (std::size_t p = 0; p < Q; p += 4 * h) {
        for (std::size_t a = 0; a < h; a += 4) {
            for (std::size_t c = 0; c < (First ? 1 : 4); ++c) {
                const std::size_t j = a + c;
                float* rb = re + p + a + c * Q;
                float* ib = im + p + a + c * Q;
                Float4 r0, r1, r2, r3, i0, i1, i2, i3;
                if constexpr (First) {
                    r0 = source(p), r1 = source(p + 1), r2 = source(p + 2), r3 = source(p + 3);
                    i0 = i1 = i2 = i3 = Float4{};
                } else {
                    r0 = load(rb), r1 = load(rb + h), r2 = load(rb + 2 * h), r3 = load(rb + 3 * h);
                    i0 = load(ib), i1 = load(ib + h), i2 = load(ib + 2 * h), i3 = load(ib + 3 * h);
                }
                butterfly(tw.cos[h + j], tw.sin[h + j], r0, i0, r1, i1);
                butterfly(tw.cos[h + j], tw.sin[h + j], r2, i2, r3, i3);
                butterfly(tw.cos[2 * h + j], tw.sin[2 * h + j], r0, i0, r2, i2);
                butterfly(tw.cos[3 * h + j], tw.sin[3 * h + j], r1, i1, r3, i3);
                store(rb, r0);
                store(rb + stride, r1);
                store(rb + 2 * stride, r2);
                store(rb + 3 * stride, r3);
                store(ib, i0);
                store(ib + stride, i1);
                store(ib + 2 * stride, i2);
                store(ib + 3 * stride, i3);
            }
        }
    }
}

// The span 2h (h >= 4) alone on the quarter vectors.
template <std::size_t Q>
inline void quarter_single_pass(float* re, float* im, std::size_t h) {
    const BroadcastTwiddles& tw = broadcast_twiddles();
    for (std::size_t p = 0; p < Q; p += 2 * h) {
        for (std::size_t a = 0; a < h; a += 4) {
            for (std::size_t c = 0; c < 4; ++c) {
                float* rb = re + p + a + c * Q;
                float* ib = im + p + a + c * Q;
                Float4 r0 = load(rb), i0 = load(ib), r1 = load(rb + h), i1 = load(ib + h);
                butterfly(tw.cos[h + a + c], tw.sin[h + a + c], r0, i0, r1, i1);
                store(rb, r0);
                store(ib, i0);
                store(rb + h, r1);
                store(ib + h, i1);
            }
        }
    }
}

// Vectors a, b, c, d transposed: lane l of the results holds lane l's column.
inline void transpose4(Float4& a, Float4& b, Float4& c, Float4& d) {
    const Float4 t0 = shuffle<0, 4, 1, 5>(a, b);
    const Float4 t1 = shuffle<2, 6, 3, 7>(a, b);
    const Float4 t2 = shuffle<0, 4, 1, 5>(c, d);
    const Float4 t3 = shuffle<2, 6, 3, 7>(c, d);
    a = shuffle<0, 1, 4, 5>(t0, t2);
    b = shuffle<2, 3, 6, 7>(t0, t2);
    c = shuffle<0, 1, 4, 5>(t1, t3);
    d = shuffle<2, 3, 6, 7>(t1, t3);
}

// Every stage of the real N-point transform whose bit-reversed input vector q is `source(q)`: the
// quarter stages in the N-float arrays re, im, then the spans N/2 and N in natural order, whose
// results go to `out` (which may write them into re, im).
template <std::size_t N, class Load, class Out>
inline void real_transform(float* re, float* im, Load source, Out out) {
    constexpr std::size_t Q = N / 4;
    quarter_pair_pass<Q, true>(re, im, 1, source);
    std::size_t h = 4;
    for (; 4 * h <= Q; h *= 4) quarter_pair_pass<Q, false>(re, im, h, source);
    if (h < Q) quarter_single_pass<Q>(re, im, h);

    // The butterflies of pair_pass with h = Q, written out here: a shared helper taking the eight
    // vectors was not inlined everywhere, and its calls cost a third of the small transforms.
    const TwiddleTable& tw = twiddle_table();
    for (std::size_t k = 0; k < Q; k += 4) {
        // Natural positions k, k + 2Q, k + Q, k + 3Q (four each) after the transposition.
        Float4 r0 = load(re + k), r2 = load(re + k + Q), r1 = load(re + k + 2 * Q), r3 = load(re + k + 3 * Q);
        Float4 i0 = load(im + k), i2 = load(im + k + Q), i1 = load(im + k + 2 * Q), i3 = load(im + k + 3 * Q);
        transpose4(r0, r2, r1, r3);
        transpose4(i0, i2, i1, i3);
        const Float4 ca = twiddles(tw.cos, Q, k), sa = twiddles(tw.sin, Q, k);
        butterfly(ca, sa, r0, i0, r1, i1);
        butterfly(ca, sa, r2, i2, r3, i3);
        butterfly(twiddles(tw.cos, 2 * Q, k), twiddles(tw.sin, 2 * Q, k), r0, i0, r2, i2);
        butterfly(twiddles(tw.cos, 2 * Q, k + Q), twiddles(tw.sin, 2 * Q, k + Q), r1, i1, r3, i3);
        out(k, r0, i0);
        out(k + Q, r1, i1);
        out(k + 2 * Q, r2, i2);
        out(k + 3 * Q, r3, i3);
    }
}

// The windowed real frame: vector q of the bit-reversed sequence is x[s .. s + 3] * w[s .. s + 3],
// s = quarter_source[q], each product rounded to single precision.
template <std::size_t N>
struct WindowedQuarters {
    const float* x;
    const float* w;
    Float4 operator()(std::size_t q) const {
        const std::size_t s = quarter_source<N>[q];
        return load(x + s) * load(w + s);
    }
};

template <std::size_t N>
struct PlainQuarters {
    const float* x;
    Float4 operator()(std::size_t q) const { return load(x + quarter_source<N>[q]); }
};

// |X_k|^2 = re * re + im * im of four bins.
struct Power {
    float* power;
    void operator()(std::size_t pos, Float4 r, Float4 i) const { store(power + pos, r * r + i * i); }
};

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
    detail::real_transform<N>(re, im, detail::PlainQuarters<N>{x}, detail::StoreBack{re, im});
}

// Transform of the windowed real signal (x[i] * w[i], 0), each product rounded to single
// precision, into split arrays re[N], im[N].
template <std::size_t N>
inline void fft_windowed_real_split(const float* x, const float* w, float* re, float* im) {
    static_assert(is_fft_size<N>, "FFT size must be a power of two from 64 to 4096");
    detail::real_transform<N>(re, im, detail::WindowedQuarters<N>{x, w}, detail::StoreBack{re, im});
}

// power[k] = re_k * re_k + im_k * im_k of the transform of the windowed frame (x[i] * w[i], 0),
// every bin: the same bits as fft_windowed_real_split followed by the squares. The transform
// runs in re and im, N floats of working space each.
template <std::size_t N>
inline void fft_windowed_real_power(const float* x, const float* w, float* power, float* re,
                                    float* im) {
    static_assert(is_fft_size<N>, "FFT size must be a power of two from 64 to 4096");
    detail::real_transform<N>(re, im, detail::WindowedQuarters<N>{x, w}, detail::Power{power});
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
