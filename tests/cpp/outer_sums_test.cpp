#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "outer_sums.hpp"
#include "normal_noise.hpp"

using namespace vantelis;

namespace {

// Row counts below, at and across the batch size, on top of an accumulator that already holds rows.
template <std::size_t C>
void expect_same_bits_as_update() {
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 100u}) {
        const std::vector<double> rows = normal_noise((n + 5) * C, static_cast<unsigned>(n + C), 0.5, 3.0);
        auto plain = std::make_unique<OnlineCov<C>>();
        auto batched = std::make_unique<OnlineCov<C>>();
        auto batch = std::make_unique<CovBatch<C>>();
        for (std::size_t t = 0; t < n + 5; ++t) plain->update(rows.data() + t * C);
        add_rows(*batched, rows.data(), 5, *batch);
        add_rows(*batched, rows.data() + 5 * C, n, *batch);
        EXPECT_EQ(std::memcmp(plain.get(), batched.get(), sizeof(OnlineCov<C>)), 0) << "C = " << C << ", n = " << n;
    }
}

TEST(AddRows, SameBitsAsOneUpdatePerRow) {
    expect_same_bits_as_update<2>();
    expect_same_bits_as_update<4>();
    expect_same_bits_as_update<8>();
    expect_same_bits_as_update<16>();
    expect_same_bits_as_update<32>();
    expect_same_bits_as_update<64>();
}

// The plain loop: row by row, every element.
template <std::size_t A, std::size_t B>
std::vector<double> plain_outer(std::vector<double> acc, const std::vector<double>& a, const std::vector<double>& b,
                                std::size_t m) {
    for (std::size_t t = 0; t < m; ++t)
        for (std::size_t i = 0; i < A; ++i)
            for (std::size_t j = 0; j < B; ++j) acc[i * B + j] += a[t * A + i] * b[t * B + j];
    return acc;
}

template <std::size_t A, std::size_t B>
void expect_outer_matches() {
    const std::size_t m = 37;
    const std::vector<double> a = normal_noise(m * A, 1, 0.5, 3.0);
    const std::vector<double> b = normal_noise(m * B, 2, 0.5, 3.0);
    const std::vector<double> start = normal_noise(A * B, 3, 0.5, 3.0);
    const std::vector<double> expected = plain_outer<A, B>(start, a, b, m);
    std::vector<double> acc = start;
    add_outer_products<A, B>(acc.data(), a.data(), b.data(), m);
    EXPECT_EQ(std::memcmp(acc.data(), expected.data(), sizeof(double) * A * B), 0) << A << " x " << B;
    if constexpr (A == B) {
        acc = start;
        add_outer_products<A, B>(acc.data(), a.data(), b.data(), m, true);
        for (std::size_t i = 0; i < A; ++i)
            for (std::size_t j = i; j < B; ++j) EXPECT_EQ(acc[i * B + j], expected[i * B + j]);
    }
}

TEST(AddOuterProducts, SameBitsAsThePlainLoop) {
    expect_outer_matches<2, 2>();
    expect_outer_matches<6, 6>();
    expect_outer_matches<16, 16>();
    expect_outer_matches<64, 64>();
    expect_outer_matches<8, 6>();
    expect_outer_matches<64, 8>();
    expect_outer_matches<2, 4>();
}

}  // namespace
