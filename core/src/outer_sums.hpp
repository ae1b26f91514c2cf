// Sums of outer products of rows, the inner loop of every covariance here.
//
// A plain loop adds row t's products to the whole matrix before it moves to row t + 1, reading and
// writing the matrix once per row. These routines hold a strip of the matrix in registers while
// they run down a batch of rows instead. Every element still receives its products one by one in
// row order, each rounded before it is added, so the bits are those of the plain loop.
#pragma once

#include <algorithm>
#include <cstddef>

#include "lanes.hpp"
#include "stats.hpp"

namespace vantelis {

namespace detail {

// The widest strip of at most 8 running sums, held in registers, that is even and divides B: 8
// for the wide rows, B itself up to 8, 6 for rows of 12.
constexpr std::size_t outer_strip_width(std::size_t b) {
    for (std::size_t j = 8; j >= 2; j -= 2)
        if (b % j == 0) return j;
    return 0;
}

}  // namespace detail

// acc[i][j] += a[t][i] * b[t][j] for t = 0 .. m-1 in ascending order; a has rows of A values,
// b rows of B values, acc is A x B, row-major. With `upper` (square only) the elements below the
// diagonal may be left out: only j >= i is promised.
template <std::size_t A, std::size_t B>
void add_outer_products(double* acc, const double* a, const double* b, std::size_t m, bool upper = false) {
    constexpr std::size_t J = detail::outer_strip_width(B);
    constexpr std::size_t P = J / 2;
    static_assert(J != 0, "row widths are even");
    for (std::size_t i = 0; i < A; ++i) {
        const std::size_t first = upper ? i / J * J : 0;
        for (std::size_t j0 = first; j0 < B; j0 += J) {
            double* out = acc + i * B + j0;
            lanes::Double2 s[P];
            // Fully unrolled, so that the running sums stay in registers.
#pragma GCC unroll 4
            for (std::size_t k = 0; k < P; ++k) s[k] = lanes::load(out + 2 * k);
            for (std::size_t t = 0; t < m; ++t) {
                const lanes::Double2 ai = lanes::broadcast(a[t * A + i]);
                const double* bt = b + t * B + j0;
#pragma GCC unroll 4
                for (std::size_t k = 0; k < P; ++k) s[k] += ai * lanes::load(bt + 2 * k);
            }
#pragma GCC unroll 4
            for (std::size_t k = 0; k < P; ++k) lanes::store(out + 2 * k, s[k]);
        }
    }
}

// The upper triangle (j >= i, as add_outer_products promises it) of acc += the sum over n rows of
// the outer products of their deviations row(t)[j] * unit - mean[j], in row order, formed R rows
// at a time in `batch` (R * W values). `row` is a row accessor (detail::packed_rows or
// detail::array_rows, linalg.hpp). At a unit of 1 the deviations skip the multiplication by 1:
// the same values, less work per row.
template <std::size_t W, std::size_t R, class RowAt>
void add_centred_products(double* acc, RowAt row, std::size_t n, const double* __restrict mean, double unit,
                          double* __restrict batch) {
    for (std::size_t first = 0; first < n; first += R) {
        const std::size_t m = std::min(R, n - first);
        for (std::size_t t = 0; t < m; ++t) {
            const double* x = row(first + t);
            double* d = batch + t * W;
            if (unit == 1.0)
                for (std::size_t j = 0; j < W; ++j) d[j] = x[j] - mean[j];
            else
                for (std::size_t j = 0; j < W; ++j) d[j] = x[j] * unit - mean[j];
        }
        add_outer_products<W, W>(acc, batch, batch, m, true);
    }
}

// Room for the deviations of one batch of R rows of C values.
template <std::size_t C, std::size_t R = 32>
struct CovBatch {
    double before[R * C];  // deviation from the mean before the row was added
    double after[R * C];   // deviation from the mean after it was added
};

// The same as cov.update(row) for each of the n rows in order, bit for bit: the means run their
// recurrence row by row, and the co-moment adds the products of each batch in row order.
template <std::size_t C, std::size_t R>
void add_rows(OnlineCov<C>& cov, const double* rows, std::size_t n, CovBatch<C, R>& batch) {
    for (std::size_t start = 0; start < n; start += R) {
        const std::size_t m = std::min(R, n - start);
        for (std::size_t t = 0; t < m; ++t) {
            const double* x = rows + (start + t) * C;
            const double count = static_cast<double>(cov.count + 1);
            double* before = batch.before + t * C;
            double* after = batch.after + t * C;
            for (std::size_t j = 0; j < C; ++j) {
                before[j] = x[j] - cov.mean[j];
                cov.mean[j] += before[j] / count;
                after[j] = x[j] - cov.mean[j];
            }
            cov.count += 1;
        }
        add_outer_products<C, C>(cov.comoment, batch.before, batch.after, m);
    }
}

}  // namespace vantelis
