// Four 32-bit floats (or two 64-bit floats) operated on lane by lane.
//
// Every lane runs its own IEEE arithmetic, so a vector of independent sums gives bit for bit what
// as many scalar loops give; it only lets them share instructions.
// GCC and Clang get their vector extension; any other C++20 compiler (or a build that defines
// VANTELIS_PORTABLE_LANES) gets plain arrays with the same operations in the same order, which
// compilers vectorise on their own. Both paths give the same bits.
#pragma once

#include <cstddef>
#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && !defined(VANTELIS_PORTABLE_LANES)
#define VANTELIS_VECTOR_LANES 1
#else
#define VANTELIS_VECTOR_LANES 0
#endif

namespace vantelis::lanes {

#if VANTELIS_VECTOR_LANES

typedef float Float4 __attribute__((vector_size(16)));
typedef double Double2 __attribute__((vector_size(16)));
// Eight floats and four doubles, for code that runs only in the AVX2 clones (one register there;
// the baseline build would split them through memory). They never cross a call (see load_lanes),
// so GCC's note that such a value changes the calling convention without AVX does not apply
// (-Wno-psabi in the build).
typedef float Float8 __attribute__((vector_size(32)));
typedef double Double4 __attribute__((vector_size(32)));

// Lanes A, B, C, D of the eight lanes x0..x3, y0..y3.
template <int A, int B, int C, int D>
inline Float4 shuffle(Float4 x, Float4 y) {
#if defined(__clang__) || __GNUC__ >= 12
    return __builtin_shufflevector(x, y, A, B, C, D);
#else
    typedef int Int4 __attribute__((vector_size(16)));
    return __builtin_shuffle(x, y, Int4{A, B, C, D});
#endif
}

// Two doubles as the lanes of one vector, and each lane back; built and read in registers (an
// array in memory read as one vector would stall on the two stores that wrote it).
inline Double2 double2(double lo, double hi) { return Double2{lo, hi}; }
inline double low(Double2 v) { return v[0]; }
inline double high(Double2 v) { return v[1]; }

#else

struct Float4 {
    float v[4];

    friend Float4 operator+(Float4 a, Float4 b) {
        return {a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]};
    }
    friend Float4 operator-(Float4 a, Float4 b) {
        return {a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]};
    }
    friend Float4 operator*(Float4 a, Float4 b) {
        return {a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]};
    }
    friend Float4 operator*(float s, Float4 b) { return {s * b.v[0], s * b.v[1], s * b.v[2], s * b.v[3]}; }
    Float4& operator+=(Float4 b) { return *this = *this + b; }
};

struct Double2 {
    double v[2];

    friend Double2 operator+(Double2 a, Double2 b) { return {a.v[0] + b.v[0], a.v[1] + b.v[1]}; }
    friend Double2 operator-(Double2 a, Double2 b) { return {a.v[0] - b.v[0], a.v[1] - b.v[1]}; }
    friend Double2 operator*(Double2 a, Double2 b) { return {a.v[0] * b.v[0], a.v[1] * b.v[1]}; }
    Double2& operator+=(Double2 b) { return *this = *this + b; }
};

struct Float8 {
    float v[8];

    friend Float8 operator+(Float8 a, Float8 b) {
        Float8 r;
        for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] + b.v[i];
        return r;
    }
    friend Float8 operator-(Float8 a, Float8 b) {
        Float8 r;
        for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] - b.v[i];
        return r;
    }
    friend Float8 operator*(Float8 a, Float8 b) {
        Float8 r;
        for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] * b.v[i];
        return r;
    }
    Float8& operator+=(Float8 b) { return *this = *this + b; }
};

struct Double4 {
    double v[4];

    friend Double4 operator+(Double4 a, Double4 b) {
        return {a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]};
    }
    friend Double4 operator*(Double4 a, Double4 b) {
        return {a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]};
    }
    Double4& operator+=(Double4 b) { return *this = *this + b; }
};

inline Double2 double2(double lo, double hi) { return {{lo, hi}}; }
inline double low(Double2 v) { return v.v[0]; }
inline double high(Double2 v) { return v.v[1]; }

template <int A, int B, int C, int D>
inline Float4 shuffle(Float4 x, Float4 y) {
    const auto lane = [&](int i) { return i < 4 ? x.v[i] : y.v[i - 4]; };
    return {lane(A), lane(B), lane(C), lane(D)};
}

#endif

static_assert(sizeof(Float4) == 4 * sizeof(float), "four lanes, no padding");
static_assert(sizeof(Double2) == 2 * sizeof(double), "two lanes, no padding");
static_assert(sizeof(Float8) == 8 * sizeof(float), "eight lanes, no padding");
static_assert(sizeof(Double4) == 4 * sizeof(double), "four lanes, no padding");

inline Float4 load(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

inline Double2 load(const double* p) {
    Double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, Double2 v) { std::memcpy(p, &v, sizeof v); }

inline Float4 broadcast(float x) { return Float4{x, x, x, x}; }
inline Double2 broadcast(double x) { return Double2{x, x}; }

// Lanes of any width from memory, to memory, and from one value. Always inlined: a 32-byte vector
// passed or returned by value would change the calling convention between the baseline and AVX2
// builds, so it must never cross a call.
template <class V, class T>
[[gnu::always_inline]] inline V load_lanes(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T, class V>
[[gnu::always_inline]] inline void store_lanes(T* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

template <class V, class T>
[[gnu::always_inline]] inline V broadcast_lanes(T x) {
    T copies[sizeof(V) / sizeof(T)];
    for (T& c : copies) c = x;
    return load_lanes<V>(copies);
}

// w[k] += g * x[k] for k < n; each element independently, as the scalar loop would.
inline void add_scaled(float* w, const float* x, float g, std::size_t n) {
    const Float4 gv = broadcast(g);
    const std::size_t bulk = n - n % 4;
    for (std::size_t k = 0; k < bulk; k += 4) store(w + k, load(w + k) + gv * load(x + k));
    for (std::size_t k = bulk; k < n; ++k) w[k] = w[k] + g * x[k];
}

}  // namespace vantelis::lanes
