#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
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

// The plain loop of add_centred_products: row by row, every element of the upper triangle takes
// the product of two deviations x * unit - mean.
template <std::size_t W>
std::vector<double> plain_centred(std::vector<double> acc, const std::vector<double>& rows, std::size_t n,
                                  const std::vector<double>& mean, double unit) {
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t i = 0; i < W; ++i)
            for (std::size_t j = i; j < W; ++j)
                acc[i * W + j] += (rows[t * W + i] * unit - mean[i]) * (rows[t * W + j] * unit - mean[j]);
    return acc;
}

// Every row width a caller instantiates (Lda's feature counts, WaveformPca's windows, the channel
// counts of cca), through both row accessors, with the callers' batch of 32 rows: row counts
// below, at and across one and two batches, on top of sums already held (Lda's second class adds
// to its first), at a unit of 1 (no multiplication), a power of two and a unit that rounds.
template <std::size_t W>
void expect_centred_matches() {
    constexpr std::size_t R = 32;
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 67u}) {
        const std::vector<double> rows = normal_noise(n * W, static_cast<unsigned>(10 * n + W), 40.0, 3.0);
        std::vector<Vector<W>> arrays(n);
        for (std::size_t t = 0; t < n; ++t) std::memcpy(arrays[t].data(), rows.data() + t * W, sizeof(double) * W);
        const std::vector<double> start = normal_noise(W * W, static_cast<unsigned>(W), 0.0, 5.0);
        for (double unit : {1.0, 0x1p-40, 0.3}) {
            // A mean near that of the scaled rows, not equal to it: the deviations need not sum to 0.
            std::vector<double> mean = normal_noise(W, static_cast<unsigned>(n + W + 1), 40.0, 1.0);
            for (double& m : mean) m *= unit;
            const std::vector<double> expected = plain_centred<W>(start, rows, n, mean, unit);
            auto batch = std::make_unique<double[]>(R * W);
            std::vector<double> packed = start;
            add_centred_products<W, R>(packed.data(), detail::packed_rows<W>(rows.data()), n, mean.data(), unit,
                                       batch.get());
            std::vector<double> held = start;
            add_centred_products<W, R>(held.data(), detail::array_rows(std::span<const Vector<W>>(arrays)), n,
                                       mean.data(), unit, batch.get());
            for (std::size_t i = 0; i < W; ++i) {
                const std::size_t at = i * W + i;
                const std::size_t bytes = sizeof(double) * (W - i);
                EXPECT_EQ(std::memcmp(packed.data() + at, expected.data() + at, bytes), 0)
                    << "packed rows, W = " << W << ", n = " << n << ", unit = " << unit << ", row " << i;
                EXPECT_EQ(std::memcmp(held.data() + at, expected.data() + at, bytes), 0)
                    << "array rows, W = " << W << ", n = " << n << ", unit = " << unit << ", row " << i;
            }
        }
    }
}

TEST(AddCentredProducts, SameBitsAsThePlainLoop) {
    expect_centred_matches<2>();
    expect_centred_matches<4>();
    expect_centred_matches<6>();
    expect_centred_matches<8>();
    expect_centred_matches<12>();
    expect_centred_matches<16>();
    expect_centred_matches<32>();
    expect_centred_matches<48>();
    expect_centred_matches<64>();
}

}  // namespace
