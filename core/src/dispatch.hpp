// Hot loops in two builds, chosen once per process: baseline x86-64 (what the wheel promises to
// run on) and AVX2 (with it everything before it: SSE4.2, AVX; nearly every x86 machine of the
// last decade). FMA is deliberately left out of the clone's instruction set, so no product and sum
// can ever be fused in it.
//
// `run(body)` calls `body()` directly, or through a function compiled for AVX2 that inlines
// the whole body (flatten). The clone is the same source under another instruction set:
// floating-point contraction stays off, nothing is reassociated, so both builds give the same bits
// and the wider instructions only run more lanes at once. Anything the clone cannot inline (a
// call into the C library or Python) runs its one shared baseline build, which is correct on every
// machine. Because each clone is a template instance of the caller's own lambda, no inline
// function compiled for AVX2 is ever shared with a baseline caller.
//
// Wrap only work that measures faster in the clone: short loops over eight floats can lose to
// their baseline build.
//
// `run_hot(body)` is the same for the per-sample and per-block loops of the streaming classes:
// their clone is kept in .text.hot with the entry thunks that call it (placement.hpp), so that
// code growing anywhere else moves neither build of the loop. The baseline build is inlined into
// its thunk, which lies there already.
//
// Work that wants wider vectors in the AVX2 build (lanes::Float8, lanes::Double4) tests
// `active == Path::avx2` inside the wrapped body and takes the narrow form otherwise: outside a
// clone those vectors would be split through memory. They never cross a call, since their passing
// convention differs between the two builds; the lane helpers are always inlined.
#pragma once

#include <utility>

#include "placement.hpp"

namespace vantelis::dispatch {

enum class Path { baseline, avx2 };

// The build every run() takes; set once, at import, before any call.
inline Path active = Path::baseline;

#if defined(__x86_64__) && !defined(VANTELIS_NO_DISPATCH) && \
    ((defined(__clang__) && __clang_major__ >= 12) || (!defined(__clang__) && defined(__GNUC__) && __GNUC__ >= 11))
#define VANTELIS_AVX2_CLONES 1

// Whether this processor and its operating system run AVX2 code (the OS must save the AVX
// registers; the compiler's check includes that).
inline bool avx2_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
}

template <class Body>
[[gnu::target("avx2"), gnu::flatten]] inline decltype(auto) run_avx2(Body& body) {
    return body();
}

template <class Body>
[[gnu::target("avx2"), gnu::flatten]] VANTELIS_HOT_PATH inline decltype(auto) run_avx2_hot(Body& body) {
    return body();
}

#else
#define VANTELIS_AVX2_CLONES 0

inline bool avx2_supported() { return false; }

#endif

template <bool Hot = false, class Body>
inline decltype(auto) run(Body&& body) {
#if VANTELIS_AVX2_CLONES
    if (active == Path::avx2) {
        if constexpr (Hot) return run_avx2_hot(body);
        else return run_avx2(body);
    }
#endif
    return body();
}

template <class Body>
inline decltype(auto) run_hot(Body&& body) {
    return run<true>(std::forward<Body>(body));
}

}  // namespace vantelis::dispatch
