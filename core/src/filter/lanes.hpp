// Four 32-bit floats operated on lane by lane.
//
// Every lane runs its own IEEE single-precision arithmetic, so a vector of four independent
// sums gives bit for bit what four scalar loops give; it only lets them share instructions.
#pragma once

#include <cstddef>
#include <cstring>

namespace vantelis::lanes {

typedef float Float4 __attribute__((vector_size(16)));

inline Float4 load(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

inline Float4 broadcast(float x) { return Float4{x, x, x, x}; }

// w[k] += g * x[k] for k < n; each element independently, as the scalar loop would.
inline void add_scaled(float* w, const float* x, float g, std::size_t n) {
    const Float4 gv = broadcast(g);
    const std::size_t bulk = n - n % 4;
    for (std::size_t k = 0; k < bulk; k += 4) store(w + k, load(w + k) + gv * load(x + k));
    for (std::size_t k = bulk; k < n; ++k) w[k] = w[k] + g * x[k];
}

}  // namespace vantelis::lanes
