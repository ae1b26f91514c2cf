// Online statistics: Welford accumulators in 64-bit floats.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.hpp"
#include "linalg.hpp"

namespace vantelis {

// One Welford step of one channel, n the new count: the m2 increment takes one factor against the
// old mean and one against the new.
inline void welford_step(double& mu, double& dev, double x, double n) {
    const double delta = x - mu;
    mu += delta / n;
    dev += delta * (x - mu);
}

// Running mean and sum of squared deviations of C channels, one count for all channels.
template <std::size_t C>
struct OnlineStats {
    double mean[C] = {};
    double m2[C] = {};
    std::uint64_t count = 0;

    void update(const double (&sample)[C]) { update(&sample[0]); }

    void update(const double* sample) {
        count += 1;
        const double n = static_cast<double>(count);
        for (std::size_t c = 0; c < C; ++c) step(mean[c], m2[c], sample[c], n);
    }

    // `rows` samples of C values each, one after another: exactly `rows` calls of update(). The
    // running values stay in locals for the whole batch, so the chain from one mean to the next
    // (a subtraction, a division, an addition) never waits for a store to reach memory.
    void update_batch(const double* samples, std::size_t rows) {
        double mu[C];
        double dev[C];
        for (std::size_t c = 0; c < C; ++c) {
            mu[c] = mean[c];
            dev[c] = m2[c];
        }
        std::uint64_t seen = count;
        for (std::size_t r = 0; r < rows; ++r) {
            const double* sample = samples + r * C;
            seen += 1;
            const double n = static_cast<double>(seen);
            for (std::size_t c = 0; c < C; ++c) step(mu[c], dev[c], sample[c], n);
        }
        for (std::size_t c = 0; c < C; ++c) {
            mean[c] = mu[c];
            m2[c] = dev[c];
        }
        count = seen;
    }

    double variance(std::size_t c) const {
        return count >= 2 ? m2[c] / static_cast<double>(count - 1) : 0.0;
    }

    double std(std::size_t c) const { return std::sqrt(variance(c)); }

    void std(double (&out)[C]) const {
        for (std::size_t c = 0; c < C; ++c) out[c] = std(c);
    }

    // The deviations of all channels as one value, for the detectors that embed the accumulator.
    std::array<double, C> std() const {
        std::array<double, C> out{};
        for (std::size_t c = 0; c < C; ++c) out[c] = std(c);
        return out;
    }

    void reset() { *this = OnlineStats{}; }

private:
    static void step(double& mu, double& dev, double x, double n) { welford_step(mu, dev, x, n); }
};

// Running mean vector and co-moment matrix of C channels (Welford). Elements (i, j) and (j, i) of
// the co-moment are accumulated separately and may differ in their last bits.
template <std::size_t C>
struct OnlineCov {
    double comoment[C * C] = {};
    double mean[C] = {};
    std::uint64_t count = 0;

    void update(const double (&sample)[C]) { update(&sample[0]); }

    void update(const double* sample) {
        const double n = static_cast<double>(count + 1);
        double delta[C];
        double after[C];
        // Every mean moves before any co-moment element: the products pair the deviation from the
        // old mean of channel i with the deviation from the new mean of channel j. The deviations
        // from the new means are formed once, not once per row (the same subtraction, the same
        // bits), and local copies let the row loop run without reloading the caller's sample.
        for (std::size_t j = 0; j < C; ++j) {
            const double x = sample[j];
            delta[j] = x - mean[j];
            mean[j] += delta[j] / n;
            after[j] = x - mean[j];
        }
        for (std::size_t i = 0; i < C; ++i) {
            double* row = comoment + i * C;
            const double di = delta[i];
            for (std::size_t j = 0; j < C; ++j) row[j] += di * after[j];
        }
        count += 1;
    }

    // Co-moment divided by count - 1; all zeros before the second sample.
    Matrix<C> covariance() const {
        Matrix<C> cov;
        if (count < 2) return cov;
        const double v = static_cast<double>(count - 1);
        for (std::size_t k = 0; k < C * C; ++k) cov.a[k] = comoment[k] / v;
        return cov;
    }

    // Covariance over the product of deviations; a channel whose deviation is 0 (or NaN) gets an
    // all-zero row and column, its diagonal included. The Welford steps keep a constant channel's
    // mean exact, so its deviation is exactly 0, while a channel that varies keeps its
    // correlations: the test is not a bound that depends on the units. The co-moments are sums of
    // products of raw deviations, so that holds while those products stay within float64
    // (deviations from about 1e-154 to 1e154); beyond, they underflow to 0 or overflow.
    // The deviations and the covariance are first multiplied by the power of two that brings the
    // largest deviation into [0.5, 2) (the covariance by its square, as two exact steps), so that
    // the product of two deviations does not round among the subnormals where the covariance did
    // not; the quotients keep their bits.
    Matrix<C> correlation() const {
        Matrix<C> r = covariance();
        if (count < 2) return r;
        double sd[C];
        double largest = 0.0;
        for (std::size_t i = 0; i < C; ++i) {
            sd[i] = std::sqrt(r.a[i * C + i]);
            if (sd[i] > largest) largest = sd[i];
        }
        if (const int shift = detail::unit_shift(largest); shift != 0) {
            detail::scale_by_power_of_two(sd, C, shift);
            detail::scale_by_power_of_two(r.a, C * C, shift);
            detail::scale_by_power_of_two(r.a, C * C, shift);
        }
        for (std::size_t i = 0; i < C; ++i)
            for (std::size_t j = 0; j < C; ++j) {
                double& e = r.a[i * C + j];
                e = (sd[i] > 0.0 && sd[j] > 0.0) ? e / (sd[i] * sd[j]) : 0.0;
            }
        return r;
    }

    double get(std::size_t i, std::size_t j) const {
        if (count < 2) return 0.0;
        if (i >= C) fail(index_message(i));
        if (j >= C) fail(index_message(j));
        return comoment[i * C + j] / static_cast<double>(count - 1);
    }

    void reset() { *this = OnlineCov{}; }

    static std::string index_message(std::size_t index) {
        return "index out of bounds: the len is " + std::to_string(C) + " but the index is " +
               std::to_string(index);
    }
};

}  // namespace vantelis
