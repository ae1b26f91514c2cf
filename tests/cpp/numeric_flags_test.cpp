// The build must never fuse a product and a sum into one multiply-add: results would then differ
// between machines, compilers and vector paths. This file is compiled with the fused instruction
// available (see CMakeLists.txt), so only the numeric flags keep it from being used.
#include <gtest/gtest.h>

namespace {

double product_plus(double a, double b, double c) { return a * b + c; }

}  // namespace

TEST(NumericFlags, ProductAndSumAreNeverFused) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "this CPU has no fused multiply-add";
#endif
    // (1 + 2^-27)^2 = 1 + 2^-26 + 2^-54: rounded, the 2^-54 is lost and the sum below is 0; fused,
    // it survives.
    volatile double a = 1.0 + 0x1p-27;
    volatile double c = -(1.0 + 0x1p-26);
    EXPECT_EQ(product_plus(a, a, c), 0.0);
    volatile float af = 1.0f + 0x1p-12f;
    volatile float cf = -(1.0f + 0x1p-11f);
    EXPECT_EQ(af * af + cf, 0.0f);
}
