// Where a function's code lies in the module, for calls short enough that the alignment of their
// loops and branches shows in their time (a hundred nanoseconds, a few per cent either way).
//
// On ELF platforms the module links with cmake/code_order.ld, which lays its code out as: after
// .init and the procedure linkage table, the hot path, on a page of its own, then all other code,
// then the rarely run code (what the compilers mark cold, every [[gnu::cold]] function among it,
// and what runs once at load or exit). Code moves only when code before it changes size, so the
// hot path moves only when the hot path itself changes: construction, the design guards,
// refusals and their advice can grow without moving any of it. macOS and Windows builds link
// without the script (CMakeLists.txt), and there the mark places nothing.
#pragma once

#if defined(__GNUC__)  // GCC and Clang
// On the path of every call of a per-sample or per-block method: the binding's entry thunks, the
// out-of-line functions they always call, and the streaming classes' loops that the compiler
// keeps out of line (their AVX2 clones: dispatch::run_hot). The compilers put such functions in
// .text.hot. The attribute also asks them to favour speed there, as the module's -O2 already
// does: IirFilter's and NotchFilter's calls run the same instructions with and without it
// (callgrind).
#define VANTELIS_HOT_PATH [[gnu::hot]]
#else
#define VANTELIS_HOT_PATH
#endif
