// Linear Kalman filter for a fixed state dimension N and observation dimension M, in 64-bit floats.
//
// The gain comes from the Cholesky factor of the innovation covariance (one forward and one
// backward solve per state row; the covariance is never inverted), the covariance correction uses
// the Joseph form (I - K H) P (I - K H)^T + K R K^T, and after every predict and every successful
// update the covariance is made exactly symmetric. Nothing checks that Q, R or P are symmetric,
// positive definite or finite: values propagate through the arithmetic as they are.
//
// Each observation may come in its own units (a position in metres beside a velocity, a sensor
// switched off by a huge variance beside a precise one). The innovation covariance S is therefore
// equilibrated by its diagonal before it is factorised: row and column i are multiplied by the
// power of two d_i that brings S_ii into [0.5, 2), so the factorisation's absolute bound (1e-15 on
// a diagonal element of the factor) is relative to each observation's own variance. S is refused
// as not positive definite when one of its diagonal elements is not positive, or when the
// equilibrated matrix gives its factor a diagonal element of 1e-15 or below (a pivot of about
// 1e-30 S_ii or less).
// That bound is the whole test of singularity: an exactly singular S, such as the one of
// H = [[1, 1], [1, 1]] with R = 0 and P = I, passes when rounding leaves its last pivot a little
// above the bound, and the update then rests on that rounding.
// Multiplying row i of H, z_i and the square root of R_ii by any c_i (R becoming
// C R C) changes neither the state nor the covariance: to the bit when every c_i is a power of
// two, to rounding otherwise. That holds while the products the update forms unbalanced stay
// within float64: H P H^T, P H^T and the Joseph-form terms are computed as they are, so the range
// ends where entries of P, H or R are so large or small that their squares or products overflow
// float64 or underflow into its subnormals.
//
// Where S itself overflows, the update is refused before the factorisation, as not finite
// (InnovationNotFinite), and changes nothing: every element the factorisation reads (on or below
// the diagonal) is tested. The factorisation alone would not see an infinite diagonal element: it
// passes as an infinite pivot, that observation's gain column comes out 0, and the update
// silently leaves the state at its prediction. Any other infinite or NaN element there (inf - inf
// in a sum, a NaN that an earlier overflow left in P, a NaN in H, P or R) makes the factorisation
// refuse S all the same (some pivot comes out -inf or NaN), but such an S says nothing about
// whether the exact one is positive definite, so it is refused as not finite too. The test thus
// changes whether an update succeeds only where S holds +inf on its diagonal and no other
// non-finite element; elsewhere it changes only the reason given.
//
// A finite S does not make a finite result: a gain beyond float64 (a tiny H against a huge P and
// a tiny R), a state that overflows by adding K y, a Joseph-form product or a symmetrized mean
// that overflows. The update is therefore refused (ResultNotFinite) when an element of the
// corrected state or covariance is not finite, and x and P are put back as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "linalg.hpp"
#include "result.hpp"

namespace vantelis {

// Why an update was refused; a refused update changes nothing.
enum class KalmanRefusal : std::uint8_t {
    NotPositiveDefinite,  // S, equilibrated, cannot be factorised
    InnovationNotFinite,  // an element of S that the factorisation reads is infinite or NaN
    ResultNotFinite,      // the corrected state or covariance would hold an infinite or NaN element
};

// Result of the update: the innovation, or why the update was refused.
template <class T>
using KalmanResult = Result<T, KalmanRefusal>;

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

    // x <- F x, P <- (F P) F^T + Q, then P made symmetric. Each element of F P and of (F P) F^T
    // is a sum from 0 in ascending order, as matmul forms it (the same bits); the second product
    // reads along rows of F rather than through a transposed copy, and Q is added as each element
    // is stored. Both products are predict's own loops, not calls to matmul: no zero-filled
    // temporary and no transposed copy are made, and predict's speed does not depend on where the
    // linker places matmul's code.
    void predict() {
        x = matvec(F, x);
        std::array<double, N * N> fp;
        times_p<N>(F.a, fp.data());
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                double fpft = 0.0;
                for (std::size_t c = 0; c < N; ++c) fpft += fp[i * N + c] * F.a[j * N + c];
                P.a[i * N + j] = fpft + Q.a[i * N + j];
            }
        symmetrize(P);
    }

    // Corrects x and P with the observation z and returns the innovation z - H x (x before the
    // correction). With nothing changed: InnovationNotFinite when an element of the lower
    // triangle of S = H P H^T + R is infinite or NaN, NotPositiveDefinite when S, equilibrated by
    // its diagonal, cannot be factorised, ResultNotFinite when the corrected x or P would not be
    // finite (see above).
    KalmanResult<Vector<M>> update(const Vector<M>& z) {
        // The working arrays are not zero-filled: every element is written before it is read.
        Vector<M> y;
        for (std::size_t j = 0; j < M; ++j) {
            double hx = 0.0;
            for (std::size_t k = 0; k < N; ++k) hx += H[j * N + k] * x[k];
            y[j] = z[j] - hx;
        }

        std::array<double, M * N> hp;
        times_p<M>(H.data(), hp.data());

        // S = H P H^T + R equilibrated as it is formed (detail::equilibrate, folded into this loop
        // so that the per-sample path makes one pass): D S D, each element as (S_ij * d_i) * d_j,
        // two exact steps. Only the lower triangle is formed (the factorisation reads no other), row
        // by row, the diagonal element first since it gives d_i. Each element is tested for
        // finiteness before the scaling: an equilibrated element can overflow only where
        // |S_ij| > sqrt(S_ii S_jj), an S that is indefinite and left to the factorisation. The
        // test is a sum of e - e, 0 while every element is finite and NaN after an infinite or NaN
        // one: no branch in the loop. Against the update without a test, std::isfinite here
        // measured 5 % slower at (2, 2); this measured within noise at every pair.
        std::array<double, M * M> s;
        Vector<M> d;
        double not_finite = 0.0;
        for (std::size_t i = 0; i < M; ++i) {
            const double* hpi = hp.data() + i * N;
            double diagonal = 0.0;
            for (std::size_t k = 0; k < N; ++k) diagonal += hpi[k] * H[i * N + k];
            diagonal = diagonal + R.a[i * M + i];
            not_finite = not_finite + (diagonal - diagonal);
            const double di = detail::equilibration_factor(diagonal);
            d[i] = di;
            for (std::size_t j = 0; j < i; ++j) {
                double sum = 0.0;
                for (std::size_t k = 0; k < N; ++k) sum += hpi[k] * H[j * N + k];
                const double element = sum + R.a[i * M + j];
                not_finite = not_finite + (element - element);
                s[i * M + j] = (element * di) * d[j];
            }
            s[i * M + i] = (diagonal * di) * di;
        }
        if (not_finite != 0.0) return KalmanRefusal::InnovationNotFinite;

        // Refuses every pivot that is not positive and every diagonal element of the factor that
        // is NaN or at most 1e-15, the last one included, so the divisions below are by factor
        // diagonals above that bound, and the solves need not test them again. The upper triangle
        // of s, never formed above, is written (with zeros) here.
        if (!detail::cholesky_in_place<M>(s.data())) return KalmanRefusal::NotPositiveDefinite;

        // Row i of the gain solves S k = (P H^T)_i. With S = D^-1 (D S D) D^-1 that is
        // (D S D) u = D (P H^T)_i with u = D^-1 k: each sum of P H^T is multiplied by d_j as it is
        // formed, and k = D u, each gain element multiplied by d_j on its way out. k is then the
        // unscaled solution to the bit, unless a scaled value underflows (detail::equilibrate says
        // why). P H^T comes from P and H directly (it differs from (H P)^T when P is not
        // symmetric).
        StateByObservation k;
        for (std::size_t i = 0; i < N; ++i) {
            const double* pi = P.a + i * N;
            Vector<M> u;  // D (P H^T)_i, then the solution u in its place
            for (std::size_t j = 0; j < M; ++j) {
                double sum = 0.0;
                for (std::size_t c = 0; c < N; ++c) sum += pi[c] * H[j * N + c];
                u[j] = sum * d[j];
            }
            detail::forward_substitute<M>(s.data(), u.data());
            detail::backward_substitute<M>(s.data(), u.data());
            for (std::size_t j = 0; j < M; ++j) k[i * M + j] = u[j] * d[j];
        }

        // Copies that put x and P back should the corrected x or P not be finite, taken just
        // before either changes: callgrind counted 1 to 169 instructions fewer per call here than
        // with the copies at the top of the update at six of the eight pairs, as many at (8, 8)
        // and one more at (8, 4).
        const Vector<N> x_before = x;
        const Matrix<N> p_before = P;
        // The sum of the corrected x, for the finite test below.
        double x_sum = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            double ky = 0.0;
            for (std::size_t j = 0; j < M; ++j) ky += k[i * M + j] * y[j];
            x[i] = x[i] + ky;
            x_sum = x_sum + x[i];
        }

        std::array<double, N * N> a;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                double kh = 0.0;
                for (std::size_t c = 0; c < M; ++c) kh += k[i * M + c] * H[c * N + j];
                a[i * N + j] = (i == j ? 1.0 : 0.0) - kh;
            }
        std::array<double, N * N> ap;
        times_p<N>(a.data(), ap.data());

        StateByObservation kr;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < M; ++j) {
                double sum = 0.0;
                for (std::size_t c = 0; c < M; ++c) sum += k[i * M + c] * R.a[c * M + j];
                kr[i * M + j] = sum;
            }
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                // (A P) A^T, read along rows of A rather than through a transposed copy.
                double apat = 0.0;
                for (std::size_t c = 0; c < N; ++c) apat += ap[i * N + c] * a[j * N + c];
                double krkt = 0.0;
                for (std::size_t c = 0; c < M; ++c) krkt += kr[i * M + c] * k[j * M + c];
                P.a[i * N + j] = apat + krkt;
            }
        // An infinite or NaN element leaves a plain sum of the elements infinite or NaN, so a finite
        // sum of x and of P (symmetrized: its lower triangle) proves them all finite at one
        // addition each. Only a sum that is not finite, which finite elements near the top of
        // float64 can give too, goes on to the exact test of each element.
        const double sum = x_sum + symmetrize(P);
        if (!(sum - sum == 0.0) && !all_finite()) {
            x = x_before;
            P = p_before;
            return KalmanRefusal::ResultNotFinite;
        }
        last_innovation = y;
        return y;
    }

    void reset(const Vector<N>& x0, const Matrix<N>& p0) {
        x = x0;
        P = p0;
        last_innovation.reset();
    }

    // Each mirrored off-diagonal pair becomes its mean; the diagonal is left alone (so an element
    // beyond half the largest double cannot overflow by being added to itself). Returns the sum of
    // the symmetrized lower triangle, which the update tests and predict ignores: each row's terms
    // are summed from its diagonal element on, and the rows in two chains (even and odd), so that
    // the additions wait little on each other.
    static double symmetrize(Matrix<N>& m) {
        double even = 0.0;
        double odd = 0.0;
        for (std::size_t i = 0; i < N; ++i) {
            double row = m.a[i * N + i];
            for (std::size_t j = i + 1; j < N; ++j) {
                const double v = (m.a[i * N + j] + m.a[j * N + i]) * 0.5;
                m.a[i * N + j] = v;
                m.a[j * N + i] = v;
                row = row + v;
            }
            if (i % 2 == 0) {
                even = even + row;
            } else {
                odd = odd + row;
            }
        }
        return even + odd;
    }

    // out (R rows of N values, row-major) = left (R rows of N values) times P, each element a sum
    // from 0 in ascending order, as matmul forms it.
    template <std::size_t R>
    void times_p(const double* left, double* out) const {
        for (std::size_t r = 0; r < R; ++r)
            for (std::size_t k = 0; k < N; ++k) {
                double sum = 0.0;
                for (std::size_t l = 0; l < N; ++l) sum += left[r * N + l] * P.a[l * N + k];
                out[r * N + k] = sum;
            }
    }

    // Whether every element of x and of P's lower triangle (P symmetrized) is finite: e - e is 0
    // for a finite e and NaN otherwise. Interleaved against the build without a result test,
    // testing each element by e - e as the correction formed it measured 1 to 6 % slower at seven
    // of the eight pairs; only a sum that is not finite runs this now.
    bool all_finite() const {
        double not_finite = 0.0;
        for (std::size_t i = 0; i < N; ++i) not_finite = not_finite + (x[i] - x[i]);
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j <= i; ++j) not_finite = not_finite + (P.a[i * N + j] - P.a[i * N + j]);
        return not_finite == 0.0;
    }
};

}  // namespace vantelis
