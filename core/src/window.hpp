// Window functions of the spectral code: the coefficient of sample i of an N-point window,
// and the coherent gain and equivalent noise bandwidth derived from it.
//
// Every window is the symmetric form, on x = i / (N - 1) over [0, 1] inclusive. The
// arithmetic is double precision with a fixed grouping; only the coefficient is rounded to
// a 32-bit float, so every caller (Stft, Welch, band power, coherence, the window functions)
// gets the same bits for the same (window, i, N).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "failure.hpp"
#include "interrupt.hpp"

namespace vantelis {

// The codes are what core objects store as their window choice.
enum class WindowType : std::uint8_t {
    rectangular = 0,
    hann = 1,
    hamming = 2,
    blackman = 3,
    blackman_harris = 4,
};

// Matches an already lower-cased window name ("rect"/"rectangular", "hann"/"hanning",
// "hamming", "blackman", "blackman_harris"/"blackmanharris"). Lower-casing is left to the
// caller because it must be Unicode-aware (the binding uses Python's own str.lower).
inline std::optional<WindowType> parse_spectral_window(std::string_view lowered) {
    if (lowered == "rect" || lowered == "rectangular") return WindowType::rectangular;
    if (lowered == "hann" || lowered == "hanning") return WindowType::hann;
    if (lowered == "hamming") return WindowType::hamming;
    if (lowered == "blackman") return WindowType::blackman;
    if (lowered == "blackman_harris" || lowered == "blackmanharris") return WindowType::blackman_harris;
    return std::nullopt;
}

inline constexpr const char* kSpectralWindowError =
    "window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'";

namespace detail {

// Window value at x in [0, 1], double precision, grouping fixed. Negative values (the
// blackman ends come out near -1.4e-17) become 0; no window can produce -0.0 or NaN here.
inline double window_value(WindowType window, double x) {
    const double a1 = x * 6.283185307179586;
    const double a2 = x * 12.566370614359172;
    const double a3 = x * 18.84955592153876;
    double v = 1.0;
    switch (window) {
        case WindowType::rectangular:
            v = 1.0;
            break;
        case WindowType::hann:
            v = (1.0 - std::cos(a1)) * 0.5;
            break;
        case WindowType::hamming:
            v = std::cos(a1) * (-0.46) + 0.54;
            break;
        case WindowType::blackman:
            v = (std::cos(a1) * (-0.5) + 0.42) + std::cos(a2) * 0.08;
            break;
        case WindowType::blackman_harris:
            v = ((std::cos(a1) * (-0.48829) + 0.35875) + std::cos(a2) * 0.14128) + std::cos(a3) * (-0.01168);
            break;
    }
    return v < 0.0 ? 0.0 : v;
}

}  // namespace detail

// Coefficient of sample `index` of a `length`-point window, as a 32-bit float.
inline float window_coefficient(WindowType window, std::uint64_t index, std::uint64_t length) {
    if (length == 0) fail("Window length must be positive");
    if (index >= length) fail("Index must be less than length");
    if (length == 1) return 1.0f;
    const double x = static_cast<double>(index) / static_cast<double>(length - 1);
    return static_cast<float>(detail::window_value(window, x));
}

// All N coefficients of a window, computed once for a caller that applies them many times.
inline void fill_window(WindowType window, float* out, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) out[i] = window_coefficient(window, i, length);
}

// The coefficients of a window of N points, evaluated on the first call that asks for that
// window and kept for the life of the process: evaluating them (a cosine per point in double
// precision) costs more than the transform itself. Each table is filled by fill_window, so it
// holds exactly the values a per-call evaluation would give; call_once makes the first fill
// safe when several threads ask at once. Untouched tables stay unwritten zero pages.
template <std::size_t N>
const float* window_table(WindowType window) {
    constexpr std::size_t kinds = static_cast<std::size_t>(WindowType::blackman_harris) + 1;
    alignas(64) static float tables[kinds][N];
    static std::once_flag filled[kinds];
    const std::size_t kind = static_cast<std::size_t>(window);
    std::call_once(filled[kind], [&] { fill_window(window, tables[kind], N); });
    return tables[kind];
}

// Sum of the coefficients over the length; 0 for a length of 0. Any length is taken (2^63 would
// run for centuries), so the loop asks `interrupt` every so often whether to stop.
inline double coherent_gain(WindowType window, std::uint64_t length, const Interrupt& interrupt) {
    if (length == 0) return 0.0;
    InterruptCounter counter(interrupt);
    double sum = 0.0;
    for (std::uint64_t i = 0; i < length; ++i) {
        counter.tick();
        sum += static_cast<double>(window_coefficient(window, i, length));
    }
    return sum / static_cast<double>(length);
}

// Equivalent noise bandwidth in bins, N * sum(w^2) / sum(w)^2; 0 for a length of 0 or a zero sum.
// Interruptible like coherent_gain.
inline double equivalent_noise_bandwidth(WindowType window, std::uint64_t length, const Interrupt& interrupt) {
    if (length == 0) return 0.0;
    InterruptCounter counter(interrupt);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::uint64_t i = 0; i < length; ++i) {
        counter.tick();
        const double w = static_cast<double>(window_coefficient(window, i, length));
        s1 += w;
        s2 += w * w;
    }
    if (s1 == 0.0) return 0.0;
    return (s2 * static_cast<double>(length)) / (s1 * s1);
}

}  // namespace vantelis
