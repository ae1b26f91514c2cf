// Four 32-bit floats (or two 64-bit floats) operated on lane by lane.
//
// Every lane runs its own IEEE arithmetic, so a vector of independent sums gives bit for bit what
// as many scalar loops give; it only lets them share instructions.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace vantelis::lanes {

typedef float Float4 __attribute__((vector_size(16)));
typedef double Double2 __attribute__((vector_size(16)));

// The 16-byte vector of T's lanes: Float4 or Double2.
template <class T>
using Lanes16 = std::conditional_t<std::is_same_v<T, float>, Float4, Double2>;

template <class T>
inline Lanes16<T> load(const T* p) {
    Lanes16<T> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(T* p, Lanes16<T> v) { std::memcpy(p, &v, sizeof v); }

inline Float4 broadcast(float x) { return Float4{x, x, x, x}; }
inline Double2 broadcast(double x) { return Double2{x, x}; }

// w[k] += g * x[k] for k < n; each element independently, as the scalar loop would.
inline void add_scaled(float* w, const float* x, float g, std::size_t n) {
    const Float4 gv = broadcast(g);
    const std::size_t bulk = n - n % 4;
    for (std::size_t k = 0; k < bulk; k += 4) store(w + k, load(w + k) + gv * load(x + k));
    for (std::size_t k = bulk; k < n; ++k) w[k] = w[k] + g * x[k];
}

}  // namespace vantelis::lanes
