// Continuous wavelet transform with the complex Morlet wavelet, by direct convolution
// in the time domain over one block of N samples at S logarithmically spaced scales.
//
// Everything is single precision, library expf/sinf/cosf/logf/sqrtf, no fused
// multiply-add. The kernel of one scale depends only on the offset j - m between input
// and output sample, so construction evaluates every scale's kernel once per offset into
// a table sized by the scale's reach, and each call only convolves; every term is the
// same float value the per-term evaluation would give, added in the same ascending-j
// order, so the result is bit-identical to evaluating the kernel inside the sum.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "dispatch.hpp"
#include "failure.hpp"
#include "lanes.hpp"

namespace vantelis {

namespace morlet {

inline constexpr float two_pi = 6.2831855f;

// Half-width of the wavelet window in units of the scale: sqrt(16.00276) in single
// precision; beyond it the Gaussian envelope is below about 1.1e-7 of its peak.
inline float truncation_radius() { return std::sqrt(16.00276f); }

// Float -> unsigned 64-bit by truncation toward zero, saturating at both ends; NaN gives 0.
inline std::uint64_t saturating_to_u64(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace morlet

template <std::size_t N, std::size_t S>
struct MorletCwt {
    static_assert(N >= 16 && N % 16 == 0 && S >= 2, "blocks of sixteen samples and at least two scales");

    // Zeros on either side of the block: a group of sixteen outputs reads at most fifteen
    // samples past either end.
    static constexpr std::size_t kPad = 32;  // the widest group of outputs summed together

    float scales_[S] = {};  // seconds, ascending (index 0 belongs to max_freq)
    float sample_rate = 0.0f;
    float omega0 = 0.0f;

private:
    // Scale k reaches reach_[k] samples to either side; its 2 * reach_[k] + 1 real kernel values,
    // by ascending offset, start at kernels_[start_[k]], followed by as many imaginary ones.
    std::size_t reach_[S] = {};
    std::size_t start_[S] = {};
    std::unique_ptr<float[]> kernels_;

public:

    // Preconditions in the words the binding repeats as ValueError; each comparison
    // fails on NaN. A non-finite rate or a centre frequency that is not positive and
    // finite would make every scale or every coefficient meaningless.
    static MorletCwt create(float sample_rate, float min_freq, float max_freq, float omega0) {
        if (!(min_freq > 0.0f)) fail("min_freq must be positive");
        if (!(max_freq > min_freq)) fail("max_freq must be greater than min_freq");
        if (!(max_freq <= sample_rate * 0.5f)) fail("max_freq must not exceed Nyquist frequency");
        if (!std::isfinite(sample_rate)) fail("sample_rate must be finite");
        if (!(omega0 > 0.0f) || !std::isfinite(omega0)) fail("omega0 must be positive");

        MorletCwt cwt;
        cwt.sample_rate = sample_rate;
        cwt.omega0 = omega0;
        const float s_min = omega0 / (max_freq * morlet::two_pi);
        const float s_max = omega0 / (min_freq * morlet::two_pi);
        const float a = std::log(s_min);
        const float b = std::log(s_max);
        const float d = b - a;
        for (std::size_t k = 0; k < S; ++k) {
            const float t = static_cast<float>(k) / static_cast<float>(S - 1);
            cwt.scales_[k] = std::exp(a + t * d);
        }
        cwt.tabulate_kernels();
        return cwt;
    }

    void scales(float* out) const {
        for (std::size_t k = 0; k < S; ++k) out[k] = scales_[k];
    }

    // Pseudo-frequency of each scale, descending.
    void frequencies(float* out) const {
        for (std::size_t k = 0; k < S; ++k) out[k] = omega0 / (scales_[k] * morlet::two_pi);
    }

    // Whether every scale, pseudo-frequency and wavelet coefficient is a finite float32. Extreme
    // parameters that pass the range checks can still overflow or underflow a scale (min_freq
    // 1e-40 gives an infinite one, omega0 1e-45 a zero one), or make a scale so small beside the
    // sample spacing that the wavelet's argument overflows; the transform would then be NaN.
    bool finite() const {
        const float dt = 1.0f / sample_rate;
        if (!std::isfinite(dt)) return false;
        for (std::size_t k = 0; k < S; ++k) {
            const float s = scales_[k];
            if (!(s > 0.0f) || !std::isfinite(s)) return false;
            if (!std::isfinite(omega0 / (s * morlet::two_pi)) || !std::isfinite(1.0f / std::sqrt(s))) return false;
            // The kernel's argument grows with the offset, so its largest value is at the reach.
            const float c = (dt * static_cast<float>(reach_of(s))) / s;
            if (!std::isfinite(c) || !std::isfinite(omega0 * c)) return false;
        }
        return true;
    }

    // out is S rows of N values, row-major; every entry is overwritten with |W(k, m)|^2.
    void power(const float* signal, float* out) const { transform<false>(signal, out); }

    // As power, with |W(k, m)| = sqrt of the very same sum of squares.
    void magnitude(const float* signal, float* out) const { transform<true>(signal, out); }

private:
    // How many samples the wavelet of scale s reaches on either side: its truncation half-width
    // in samples, at least 1, and at most the block.
    std::size_t reach_of(float s) const {
        std::uint64_t h = morlet::saturating_to_u64(sample_rate * (morlet::truncation_radius() * s));
        if (h < 2) h = 1;
        // A half-width of N - 1 or more already spans the whole block from every sample.
        return h >= N - 1 ? N - 1 : static_cast<std::size_t>(h);
    }

    void tabulate_kernels() {
        std::size_t total = 0;
        for (std::size_t k = 0; k < S; ++k) {
            reach_[k] = reach_of(scales_[k]);
            start_[k] = total;
            total += 2 * (2 * reach_[k] + 1);
        }
        kernels_ = std::make_unique<float[]>(total);
        const float dt = 1.0f / sample_rate;
        for (std::size_t k = 0; k < S; ++k) {
            const float s = scales_[k];
            const std::size_t reach = reach_[k];
            const float r = 1.0f / std::sqrt(s);
            float* kernel_re = kernels_.get() + start_[k];
            float* kernel_im = kernel_re + (2 * reach + 1);
            for (std::size_t t = 0; t <= 2 * reach; ++t) {
                // j and m are converted separately before subtracting; for block indices
                // below 2^24 that equals converting the offset itself.
                const float offset = static_cast<float>(static_cast<std::ptrdiff_t>(t) -
                                                        static_cast<std::ptrdiff_t>(reach));
                const float c = (dt * offset) / s;
                const float g = std::exp(c * (c * -0.5f));
                const float w = g * r;
                kernel_re[t] = std::cos(omega0 * c) * w;
                kernel_im[t] = std::sin(omega0 * c) * w;
            }
        }
    }

    // Sums of the sixteen outputs m0 .. m0 + 15, four lanes a vector, by ascending offset, the
    // accumulators named so they stay in registers. `padded` holds the block with kPad zeros on
    // either side: a lane whose input sample lies outside the block adds x * k = +-0, which leaves
    // its sum unchanged (a sum that starts at +0 and adds or subtracts terms is never -0), so each
    // lane has the bits of the sum over its in-block samples alone. Offsets at which no lane has
    // an input inside the block are skipped.
    static void sums16(const float* padded, const float* kernel_re, const float* kernel_im, std::size_t reach,
                       std::size_t m0, float* re_out, float* im_out) {
        using lanes::Float4;
        const Float4 zero{0.0f, 0.0f, 0.0f, 0.0f};
        Float4 r0 = zero, r1 = zero, r2 = zero, r3 = zero;
        Float4 i0 = zero, i1 = zero, i2 = zero, i3 = zero;
        // Output m at offset index t reads input j = m + t - reach, stored at padded[j + kPad].
        const std::size_t t_lo = reach > m0 + 15 ? reach - (m0 + 15) : 0;
        const std::size_t t_hi = std::min(2 * reach, N - 1 - m0 + reach);
        const float* xs = padded + kPad + m0 - reach;
        for (std::size_t t = t_lo; t <= t_hi; ++t) {
            const float kr = kernel_re[t];
            const float ki = kernel_im[t];
            const Float4 vr{kr, kr, kr, kr};
            const Float4 vi{ki, ki, ki, ki};
            const Float4 x0 = lanes::load(xs + t);
            const Float4 x1 = lanes::load(xs + t + 4);
            const Float4 x2 = lanes::load(xs + t + 8);
            const Float4 x3 = lanes::load(xs + t + 12);
            r0 = r0 + x0 * vr;
            i0 = i0 - x0 * vi;
            r1 = r1 + x1 * vr;
            i1 = i1 - x1 * vi;
            r2 = r2 + x2 * vr;
            i2 = i2 - x2 * vi;
            r3 = r3 + x3 * vr;
            i3 = i3 - x3 * vi;
        }
        lanes::store(re_out, r0);
        lanes::store(im_out, i0);
        lanes::store(re_out + 4, r1);
        lanes::store(im_out + 4, i1);
        lanes::store(re_out + 8, r2);
        lanes::store(im_out + 8, i2);
        lanes::store(re_out + 12, r3);
        lanes::store(im_out + 12, i3);
    }

    // The same sums for the thirty-two outputs m0 .. m0 + 31 in eight-lane registers, for the AVX2
    // build (the baseline one would split every register in two): twice the outputs per pass over
    // the kernel. A lane outside the block adds +-0 as above, so every output keeps its bits.
    static void sums32(const float* padded, const float* kernel_re, const float* kernel_im, std::size_t reach,
                       std::size_t m0, float* re_out, float* im_out) {
        using lanes::Float8;
        constexpr std::size_t G = 4;
        Float8 r[G] = {};
        Float8 i[G] = {};
        const std::size_t t_lo = reach > m0 + 31 ? reach - (m0 + 31) : 0;
        const std::size_t t_hi = std::min(2 * reach, N - 1 - m0 + reach);
        const float* xs = padded + kPad + m0 - reach;
        for (std::size_t t = t_lo; t <= t_hi; ++t) {
            const Float8 vr = lanes::broadcast_lanes<Float8>(kernel_re[t]);
            const Float8 vi = lanes::broadcast_lanes<Float8>(kernel_im[t]);
#pragma GCC unroll 4
            for (std::size_t g = 0; g < G; ++g) {
                const Float8 xg = lanes::load_lanes<Float8>(xs + t + 8 * g);
                r[g] = r[g] + xg * vr;
                i[g] = i[g] - xg * vi;
            }
        }
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) {
            lanes::store_lanes(re_out + 8 * g, r[g]);
            lanes::store_lanes(im_out + 8 * g, i[g]);
        }
    }

    template <bool Root>
    void transform(const float* x, float* out) const {
        float padded[kPad + N + kPad] = {};
        for (std::size_t j = 0; j < N; ++j) padded[kPad + j] = x[j];
        float re[N];
        float im[N];
        for (std::size_t k = 0; k < S; ++k) {
            const std::size_t reach = reach_[k];
            const float* kernel_re = kernels_.get() + start_[k];
            const float* kernel_im = kernel_re + (2 * reach + 1);
            // Every output sums its terms from 0 in ascending offset, that is ascending input
            // index j = m + d, sixteen outputs side by side.
            static_assert(N % 32 == 0);
            if (dispatch::active == dispatch::Path::avx2)
                for (std::size_t m = 0; m < N; m += 32) sums32(padded, kernel_re, kernel_im, reach, m, re + m, im + m);
            else
                for (std::size_t m = 0; m < N; m += 16) sums16(padded, kernel_re, kernel_im, reach, m, re + m, im + m);

            float* row = out + k * N;
            for (std::size_t m = 0; m < N; ++m) {
                const float p = re[m] * re[m] + im[m] * im[m];
                row[m] = Root ? std::sqrt(p) : p;
            }
        }
    }
};

}  // namespace vantelis
