// Linear Kalman filter for a fixed state dimension N and observation dimension M, in 64-bit floats.
//
// The gain comes from the Cholesky factor of the innovation covariance (one forward and one
// backward solve per state row; the covariance is never inverted), the covariance correction uses
// the Joseph form (I - K H) P (I - K H)^T + K R K^T, and after every predict and every successful
// update the covariance is made exactly symmetric. Nothing checks that Q, R or P are symmetric,
// positive definite or finite: values propagate through the arithmetic as they are.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "linalg.hpp"

namespace vantelis {

template <std::size_t N, std::size_t M>
struct Kalman {
    // Observation matrix, M rows of N values, row-major: H[j][k] at j * N + k.
    using ObservationMatrix = std::array<double, M * N>;
    // Gain and other N x M products, row-major: element (i, j) at i * M + j.
    using StateByObservation = std::array<double, N * M>;

    std::optional<Vector<M>> last_innovation;
    Vector<N> x = {};
    Matrix<N> P;
    Matrix<N> F;
    ObservationMatrix H = {};
    Matrix<N> Q;
    Matrix<M> R;

    Kalman(const Matrix<N>& f, const ObservationMatrix& h, const Matrix<N>& q, const Matrix<M>& r,
               const Vector<N>& x0, const Matrix<N>& p0)
        : x(x0), P(p0), F(f), H(h), Q(q), R(r) {}

    // x <- F x, P <- (F P) F^T + Q, then P made symmetric.
    void predict() {
        x = matvec(F, x);
        const Matrix<N> fpft = matmul(matmul(F, P), transpose(F));
        P = matrix_add(fpft, Q);
        symmetrize(P);
    }

    // Corrects x and P with the observation z and returns the innovation z - H x (x before the
    // correction). NotPositiveDefinite, with nothing changed, when H P H^T + R cannot be factorised.
    LinalgResult<Vector<M>> update(const Vector<M>& z) {
        Vector<M> y{};
        for (std::size_t j = 0; j < M; ++j) {
            double hx = 0.0;
            for (std::size_t k = 0; k < N; ++k) hx += H[j * N + k] * x[k];
            y[j] = z[j] - hx;
        }

        std::array<double, M * N> hp{};
        for (std::size_t j = 0; j < M; ++j)
            for (std::size_t k = 0; k < N; ++k) {
                double sum = 0.0;
                for (std::size_t l = 0; l < N; ++l) sum += H[j * N + l] * P.a[l * N + k];
                hp[j * N + k] = sum;
            }

        Matrix<M> s;
        for (std::size_t i = 0; i < M; ++i)
            for (std::size_t j = 0; j < M; ++j) {
                double sum = 0.0;
                for (std::size_t k = 0; k < N; ++k) sum += hp[i * N + k] * H[j * N + k];
                s.a[i * M + j] = sum + R.a[i * M + j];
            }

        // S and P H^T are multiplied by the power of four that brings the largest entry of S into
        // [0.5, 2): the factor is then that of S times a power of two, and the gain solved from the
        // two scaled values is the gain, to the bit. The factorisation's bound below is thereby
        // relative to S, so the filter works alike in any units of the observations.
        const int shift = detail::unit_shift(detail::largest_magnitude(s.a, M * M));
        const double balance = std::ldexp(1.0, shift);
        if (shift != 0) detail::scale_by_power_of_two(s.a, M * M, shift);

        // The factorisation refuses every pivot that is not positive and every diagonal element
        // that is NaN or at most 1e-15, the last one included, so the solves below cannot fail.
        const LinalgResult<Matrix<M>> factor = cholesky(s);
        if (!factor) return LinalgError::NotPositiveDefinite;
        const Matrix<M>& l = factor.value();

        // P H^T from P and H directly (it differs from (H P)^T when P is not symmetric).
        StateByObservation k{};
        for (std::size_t i = 0; i < N; ++i) {
            Vector<M> pht{};
            for (std::size_t j = 0; j < M; ++j) {
                double sum = 0.0;
                for (std::size_t c = 0; c < N; ++c) sum += P.a[i * N + c] * H[j * N + c];
                pht[j] = sum * balance;
            }
            const Vector<M> gain_row = backward_substitution(l, forward_substitution(l, pht));
            for (std::size_t j = 0; j < M; ++j) k[i * M + j] = gain_row[j];
        }

        for (std::size_t i = 0; i < N; ++i) {
            double ky = 0.0;
            for (std::size_t j = 0; j < M; ++j) ky += k[i * M + j] * y[j];
            x[i] = x[i] + ky;
        }

        Matrix<N> a;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                double kh = 0.0;
                for (std::size_t c = 0; c < M; ++c) kh += k[i * M + c] * H[c * N + j];
                a.a[i * N + j] = (i == j ? 1.0 : 0.0) - kh;
            }
        const Matrix<N> apat = matmul(matmul(a, P), transpose(a));

        StateByObservation kr{};
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < M; ++j) {
                double sum = 0.0;
                for (std::size_t c = 0; c < M; ++c) sum += k[i * M + c] * R.a[c * M + j];
                kr[i * M + j] = sum;
            }
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                double krkt = 0.0;
                for (std::size_t c = 0; c < M; ++c) krkt += kr[i * M + c] * k[j * M + c];
                P.a[i * N + j] = apat.a[i * N + j] + krkt;
            }
        symmetrize(P);

        last_innovation = y;
        return y;
    }

    void reset(const Vector<N>& x0, const Matrix<N>& p0) {
        x = x0;
        P = p0;
        last_innovation.reset();
    }

    // Each mirrored off-diagonal pair becomes its mean; the diagonal is left alone (so an element
    // beyond half the largest double cannot overflow by being added to itself).
    static void symmetrize(Matrix<N>& m) {
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = i + 1; j < N; ++j) {
                const double v = (m.a[i * N + j] + m.a[j * N + i]) * 0.5;
                m.a[i * N + j] = v;
                m.a[j * N + i] = v;
            }
    }
};

}  // namespace vantelis
