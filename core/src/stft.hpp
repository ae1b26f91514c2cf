// Short-time Fourier transform of a whole signal: frames of N samples every hop samples,
// each weighted by the window and transformed by the core FFT. Only whole frames are
// taken; the samples after the last one are ignored and nothing is padded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure.hpp"
#include "fft.hpp"
#include "window.hpp"

namespace vantelis {

// The hop rule of the STFT core: any hop of at least one sample, no upper bound.
inline std::size_t stft_core_new(std::size_t hop_size) {
    if (hop_size == 0) fail("hop_size must be positive");
    return hop_size;
}

// Number of whole frames of `size` samples, `hop` apart, in `signal_len` samples.
inline std::size_t stft_num_frames(std::size_t signal_len, std::size_t size, std::size_t hop) {
    if (hop == 0) fail("hop_size must be positive");
    return signal_len < size ? 0 : (signal_len - size) / hop + 1;
}

template <std::size_t N>
struct Stft {
    static_assert(is_fft_size<N> && N <= 2048, "STFT sizes are 64 to 2048");
    static constexpr std::size_t size = N;

    std::size_t hop_size = 1;
    WindowType window = WindowType::hann;

    Stft() = default;
    Stft(std::size_t hop, WindowType w) : hop_size(stft_core_new(hop)), window(w) {}

    std::size_t num_frames(std::size_t signal_len) const { return stft_num_frames(signal_len, N, hop_size); }

    // Full complex spectrum of every frame: real/imag hold num_frames(len) rows of N bins.
    void transform(const float* signal, std::size_t len, float* real, float* imag) const {
        const float* w = window_table<N>(window);
        const std::size_t frames = num_frames(len);
        for (std::size_t f = 0; f < frames; ++f) {
            fft_windowed_real_split<N>(signal + f * hop_size, w, real + f * N, imag + f * N);
        }
    }

    // |X|^2 = re^2 + im^2 of every bin of every frame (N values per row, nothing folded).
    void power(const float* signal, std::size_t len, float* out) const {
        const float* w = window_table<N>(window);
        alignas(64) float re[N];
        alignas(64) float im[N];
        const std::size_t frames = num_frames(len);
        for (std::size_t f = 0; f < frames; ++f) {
            fft_windowed_real_power<N>(signal + f * hop_size, w, out + f * N, re, im);
        }
    }
};

}  // namespace vantelis
