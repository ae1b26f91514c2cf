// Integer-factor resampling of multi-channel streams: the decimator keeps one row in every
// `factor`, the interpolator turns every row into `factor` rows. Neither filters: callers
// low-pass before decimating and after interpolating.
//
// Each core exists for the fixed channel counts (template over N) and as a `Dynamic...`
// variant for any other count; both carry the same state and give identical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "failure.hpp"
#include "filter/float_buffer.hpp"

namespace vantelis {

// ---------------------------------------------------------------------------------------------
// Decimation

// Position in the keep/drop cycle, shared by all channels: row kept when counter is 0.
struct DecimationPhase {
    std::uint64_t factor = 1;
    std::uint64_t counter = 0;

    explicit DecimationPhase(std::uint64_t factor_) : factor(factor_) {
        if (factor == 0) fail("factor must be at least 1");
    }

    // Whether the next row is kept; advances the cycle either way.
    bool advance() {
        const bool kept = counter == 0;
        // counter < factor, so counter + 1 cannot wrap.
        counter = counter + 1 < factor ? counter + 1 : 0;
        return kept;
    }

    // How many of the next `rows` rows will be kept, without advancing.
    std::uint64_t kept_among(std::uint64_t rows) const {
        const std::uint64_t first = counter == 0 ? 0 : factor - counter;
        if (first >= rows) return 0;
        return (rows - first - 1) / factor + 1;
    }
};

template <std::size_t N>
struct Decimator {
    static_assert(N > 0);
    DecimationPhase phase;

    explicit Decimator(std::uint64_t factor) : phase(factor) {}

    // Copies `row` (N values) to `out` and returns true when the row is kept; false when dropped.
    bool process_sample(const float* row, float* out) {
        if (!phase.advance()) return false;
        for (std::size_t c = 0; c < N; ++c) out[c] = row[c];
        return true;
    }

    std::uint64_t factor() const { return phase.factor; }
    std::uint64_t counter() const { return phase.counter; }
    void reset() { phase.counter = 0; }
};

// Any channel count: the decimator has no per-channel state, only the row width differs.
struct DecimatorDynamic {
    DecimationPhase phase;
    std::size_t channels;

    DecimatorDynamic(std::uint64_t factor, std::size_t channels_)
        : phase(factor), channels(channels_) {
        if (channels == 0) fail("channels must be at least 1");
    }

    // `row` and `out` hold `channels` values each.
    bool process_sample(const float* row, float* out) {
        if (!phase.advance()) return false;
        for (std::size_t c = 0; c < channels; ++c) out[c] = row[c];
        return true;
    }

    std::uint64_t factor() const { return phase.factor; }
    std::uint64_t counter() const { return phase.counter; }
    void reset() { phase.counter = 0; }
};

// ---------------------------------------------------------------------------------------------
// Interpolation

enum class InterpolationMethod { ZeroOrder, Linear, ZeroInsert };

// Option strings are matched exactly: no case folding, no trimming.
inline std::optional<InterpolationMethod> parse_interpolation_method(std::string_view name) {
    if (name == "zero_order") return InterpolationMethod::ZeroOrder;
    if (name == "linear") return InterpolationMethod::Linear;
    if (name == "zero_insert") return InterpolationMethod::ZeroInsert;
    return std::nullopt;
}

inline const char* interpolation_method_name(InterpolationMethod method) {
    switch (method) {
        case InterpolationMethod::ZeroOrder: return "zero_order";
        case InterpolationMethod::Linear: return "linear";
        case InterpolationMethod::ZeroInsert: return "zero_insert";
    }
    return "linear";
}

namespace detail {

// Writes min(rows, factor) output rows of `width` values (row stride `width`) for one input
// row, then remembers the row. `Width` is a compile-time constant for the fixed channel
// counts, so the channel loops have constant bounds there.
template <class Width>
std::uint64_t interpolate_row(const float* x, float* prev, bool& has_previous, Width width,
                              std::uint64_t factor, InterpolationMethod method, float* out,
                              std::uint64_t rows) {
    const std::uint64_t count = rows < factor ? rows : factor;
    const std::size_t w = width;
    switch (method) {
        case InterpolationMethod::Linear:
            if (has_previous) {
                const float f = static_cast<float>(factor);
                for (std::uint64_t k = 0; k < count; ++k) {
                    // The fraction is rounded to float32 before the multiplication.
                    const float t = static_cast<float>(k) / f;
                    float* row = out + k * w;
                    for (std::size_t c = 0; c < w; ++c) {
                        const float d = x[c] - prev[c];
                        const float step = d * t;
                        row[c] = prev[c] + step;
                    }
                }
                break;
            }
            [[fallthrough]];  // first row after construction or reset: repeat it
        case InterpolationMethod::ZeroOrder:
            for (std::uint64_t k = 0; k < count; ++k) {
                float* row = out + k * w;
                for (std::size_t c = 0; c < w; ++c) row[c] = x[c];
            }
            break;
        case InterpolationMethod::ZeroInsert:
            for (std::uint64_t k = 0; k < count; ++k) {
                float* row = out + k * w;
                if (k == 0) {
                    for (std::size_t c = 0; c < w; ++c) row[c] = x[c];
                } else {
                    for (std::size_t c = 0; c < w; ++c) row[c] = 0.0f;
                }
            }
            break;
    }
    for (std::size_t c = 0; c < w; ++c) prev[c] = x[c];
    has_previous = true;
    return count;
}

}  // namespace detail

template <std::size_t N>
struct Interpolator {
    static_assert(N > 0);
    float prev[N] = {};
    std::uint64_t factor = 1;
    InterpolationMethod method = InterpolationMethod::Linear;
    bool has_previous = false;

    Interpolator(std::uint64_t factor_, InterpolationMethod method_)
        : factor(factor_), method(method_) {
        if (factor == 0) fail("factor must be at least 1");
    }

    // `input` holds N values; writes min(rows, factor) rows of N values into `out` (row
    // stride N) and returns how many.
    std::uint64_t process_sample(const float* input, float* out, std::uint64_t rows) {
        return detail::interpolate_row(input, prev, has_previous,
                                       std::integral_constant<std::size_t, N>{}, factor, method,
                                       out, rows);
    }

    void reset() {
        for (std::size_t c = 0; c < N; ++c) prev[c] = 0.0f;
        has_previous = false;
    }
};

// Any channel count: the previous row lives in a heap buffer of `channels` zeros, allocated
// once, here. The count comes from Python, so the allocation is fallible: an impossible count
// throws std::bad_alloc (MemoryError to the caller) and the hot path never allocates.
struct InterpolatorDynamic {
    FloatBuffer prev;
    std::size_t channels = 1;
    std::uint64_t factor = 1;
    InterpolationMethod method = InterpolationMethod::Linear;
    bool has_previous = false;

    InterpolatorDynamic(std::uint64_t factor_, std::size_t channels_,
                            InterpolationMethod method_)
        : channels(channels_), factor(factor_), method(method_) {
        if (factor == 0) fail("factor must be at least 1");
        if (channels == 0) fail("channels must be at least 1");
        prev = FloatBuffer(channels);
    }

    // `input` holds `channels` values; writes min(rows, factor) rows of `channels` values.
    std::uint64_t process_sample(const float* input, float* out, std::uint64_t rows) {
        return detail::interpolate_row(input, prev.data(), has_previous, channels, factor,
                                       method, out, rows);
    }

    void reset() {
        prev.zero();
        has_previous = false;
    }
};

}  // namespace vantelis
