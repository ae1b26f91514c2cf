// KalmanFilter: the linear Kalman filter for eight (state, observation) dimension pairs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bind/kernel.hpp"
#include "kalman.hpp"

namespace {

using vantelis::Kalman;

// The filter of the chosen pair, on the heap, so that a (2, 1) object stays small.
using KalmanCores = vt::Sized<Kalman<2, 1>, Kalman<2, 2>, Kalman<4, 2>, Kalman<4, 4>, Kalman<6, 3>, Kalman<6, 6>,
                              Kalman<8, 4>, Kalman<8, 8>>;

// The Python-side object: the core for one supported pair plus the dimensions it was built for.
// state_dim and obs_dim are set together with the core in make_kalman. Update, reset and the
// getters check lengths against them and size their outputs by them.
struct PyKalmanFilter {
    KalmanCores core;
    std::uint64_t state_dim = 0;
    std::uint64_t obs_dim = 0;
};

// Shapes are checked before contiguity, so contiguity is asked for explicitly.
using Matrix = vt::Array<double, 2, vt::Layout::Any>;
using Vector = vt::Array<double, 1, vt::Layout::Any>;

// The class docstring. The constructor's text signature is passed to the builder separately, in
// kalman_filter_class.
constexpr const char* kKalmanDoc =
    "Kalman filter for state estimation and decoder output smoothing.\n"
    "\n"
    "Standard linear Kalman filter used for velocity decoding in closed-loop BCI.\n"
    "Uses Joseph form for numerically stable covariance updates.\n"
    "\n"
    "F (state_dim x state_dim) is the state transition, H (obs_dim x state_dim) the observation\n"
    "model, Q and R the process and measurement noise covariances; all are float64 arrays with\n"
    "finite values. Supported (state_dim, obs_dim) pairs: (2,1), (2,2), (4,2), (4,4), (6,3),\n"
    "(6,6), (8,4), (8,8). The state starts at x0 (zeros by default) with covariance P0 (the\n"
    "identity by default). An observation with a non-finite value is refused and leaves the\n"
    "filter unchanged.\n"
    "\n"
    "Each observation may be in its own units: the innovation covariance is equilibrated (each\n"
    "observation scaled by a power of two to a variance near 1) before it is factorised. H P H^T and\n"
    "the Joseph-form terms are formed from the raw values, so states and observations must lie\n"
    "within about 1e-154 to 1e153 (their variances within 1e-308 to 1e306). Below, the state loses\n"
    "accuracy silently and then the update is refused; above, the update is refused. Measured on\n"
    "the filter of the example below with x0 = [1, -0.5], P0 = I and 20 predict and update steps on\n"
    "z_t = t / 2 + sin(t), t = 1 ... 20, with x0 and z times s and Q, R and P0 times s^2, against\n"
    "the filter at s = 1: the state is off (largest error over largest element) by 4e-16 at\n"
    "s = 1e-154, 4e-8 at 1e-158 and 1e-4 at 1e-160, and the update is refused from s = 1e-162 (the\n"
    "variances round to 0) and at s = 1e154 (H P H^T + R overflows). The ceiling holds for each\n"
    "observation in its own units too: whatever the units of the state, an update whose\n"
    "H P H^T + R overflows float64 is refused and changes nothing (in the example's filter with\n"
    "H = [[1e154, 0]] and R = [[1e308]], the first update). An update whose corrected state or\n"
    "covariance would not be finite is refused too and changes nothing, however finite\n"
    "H P H^T + R is: with F = I, H = [[1e-200, 0]], Q = 0, R = [[1e-30]] and P0 = 1e280 I, the\n"
    "gain is 1e110 and the update on z = [1e250] is refused.\n"
    "\n"
    "Neither R nor P is checked for symmetry. Only the lower triangle of H P H^T + R (on and below\n"
    "the diagonal) is formed, tested for overflow and factorised, so the gain and the state read\n"
    "R's lower triangle alone; its upper triangle enters only the covariance correction K R K^T.\n"
    "After one predict with F = I and Q = 0.01 I from P0 = [[1, 0.9], [0.9, 1]], with\n"
    "H = diag(1e154, 1e154), R = [[1, 0.9e308], [0, 1]] is accepted and its mirror\n"
    "[[1, 0], [0.9e308, 1]] refused as overflowing. P is read whole; predict makes it symmetric.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "dt = 0.1\n"
    "F = np.array([[1.0, dt], [0.0, 1.0]])  # position and velocity\n"
    "H = np.array([[1.0, 0.0]])              # the position is observed\n"
    "Q = 0.01 * np.eye(2)\n"
    "R = np.array([[1.0]])\n"
    "kf = vtl.KalmanFilter(state_dim=2, obs_dim=1, F=F, H=H, Q=Q, R=R)\n"
    "kf.predict()\n"
    "innovation = kf.update(np.array([3.5]))\n"
    "print(kf.state)\n"
    "```";

// The "name(...)\n--\n\n" head is the text-signature form that Python reads to show the method's
// parameters.
constexpr const char* kUpdateDoc =
    "update($self, z)\n--\n\n"
    "Update step: incorporate a new measurement.\n"
    "\n"
    "Args:\n"
    "    z (np.ndarray): Observation vector of length obs_dim.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: Innovation vector (z - H*x_predicted).\n"
    "\n"
    "Raises:\n"
    "    ValueError: If z has the wrong length or a non-finite value, the innovation covariance\n"
    "        H P H^T + R overflows float64 or is not positive definite, or the updated state or\n"
    "        covariance would not be finite (the filter is then unchanged).";

// Both arguments of reset are optional. None selects the defaults that initial_of builds.
constexpr const char* kResetDoc =
    "reset($self, x0=None, P0=None)\n--\n\n"
    "Reset the filter state.\n"
    "\n"
    "Args:\n"
    "    x0 (np.ndarray, optional): New initial state. Defaults to zeros.\n"
    "    P0 (np.ndarray, optional): New initial covariance. Defaults to identity.";

// An empty tag type whose template arguments carry one supported (state_dim, obs_dim) pair, so
// that a pair known only at run time can select a compile-time Kalman<N, M>.
template <std::size_t N, std::size_t M>
struct Pair {};

// Calls f(Pair<N, M>{}) for the supported pair (n, m); false when the pair is not supported.
template <class Fn>
bool with_pair(std::uint64_t n, std::uint64_t m, Fn&& f) {
    // Tries one candidate pair. It runs f only when both n and m match exactly, and reports
    // whether it did.
    const auto one = [&]<std::size_t N, std::size_t M>(Pair<N, M> pair) {
        if (n != N || m != M) return false;
        f(pair);
        return true;
    };
    // The || chain stops at the first match, so f runs at most once. For (4, 2) the first two
    // candidates return false, the third runs f and the rest are skipped. A pair such as (4, 1) or
    // (3, 3) matches none and yields false.
    return one(Pair<2, 1>{}) || one(Pair<2, 2>{}) || one(Pair<4, 2>{}) || one(Pair<4, 4>{}) ||
           one(Pair<6, 3>{}) || one(Pair<6, 6>{}) || one(Pair<8, 4>{}) || one(Pair<8, 8>{});
}

// Raises ValueError naming the argument and both shapes, for example "H must be (1, 2), got (2,
// 2)". This runs before that matrix's contiguity or finiteness is checked.
void check_shape(const char* name, const Matrix& a, std::uint64_t rows, std::uint64_t cols) {
    if (a.rows() != rows || a.cols() != cols)
        vt::raise_value_error(vt::cat(name, " must be (", rows, ", ", cols, "), got (", a.rows(), ", ", a.cols(), ")"));
}

// One non-finite value would make every later state NaN for good, so none is let in.
[[noreturn]] void raise_not_finite(const char* name) {
    // Always throws, so check_finite's loop never goes past the first non-finite value.
    vt::raise_value_error(vt::cat(name, " must contain only finite values"));
}

// Reads size() values as one flat buffer from data(), which is why every caller requires
// contiguity first. NaN, +inf and -inf all fail std::isfinite.
template <class A>
void check_finite(const char* name, const A& a) {
    const double* data = a.data();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(data[i])) raise_not_finite(name);
}

// The initial state and covariance checks of the constructor and of reset, in their order.
void check_initial(std::uint64_t n, const std::optional<Vector>& x0, const std::optional<Matrix>& p0) {
    // An absent x0 or P0 skips its checks here; initial_of supplies the default later.
    if (x0) {
        x0->require_contiguous();
        if (x0->size() != n) vt::raise_value_error(vt::cat("x0 must have length ", n, ", got ", x0->size()));
    }
    if (p0) {
        p0->require_contiguous();
        // Only the element count is compared. For n = 2, a P0 of shape (1, 4) passes and is read
        // as the 2 by 2 matrix of its values in row-major order.
        if (p0->size() != n * n) vt::raise_value_error(vt::cat("P0 must be (", n, ", ", n, ")"));
    }
}

// Runs after check_initial, so a wrongly sized or non-contiguous x0 or P0 is reported before any
// non-finite value in it.
void check_initial_finite(const std::optional<Vector>& x0, const std::optional<Matrix>& p0) {
    if (x0) check_finite("x0", *x0);
    if (p0) check_finite("P0", *p0);
}

// Copies a square array into the core's fixed N by N matrix. Callers have already checked the
// shape, so exactly N*N values are read.
template <std::size_t N>
vantelis::Matrix<N> square_of(const Matrix& a) {
    vantelis::Matrix<N> m;
    a.copy_to(m.a);
    return m;
}

// x0 or zeros, P0 (its n*n values in logical row-major order, whatever its shape) or the identity.
template <std::size_t N>
std::pair<vantelis::Vector<N>, vantelis::Matrix<N>> initial_of(const std::optional<Vector>& x0,
                                                               const std::optional<Matrix>& p0) {
    // Value-initialised, so an omitted x0 gives the zero vector.
    vantelis::Vector<N> x{};
    if (x0) x0->copy_to(x.data());
    vantelis::Matrix<N> p = vantelis::identity<N>();
    if (p0) p0->copy_to(p.a);
    return {x, p};
}

// Every check runs before the core is built, in a fixed order: all shapes, then contiguity of F,
// H, Q and R, then x0 and P0, then finiteness. An argument that fails several checks gets the
// message of the earliest, and a failure raises with no filter made.
PyKalmanFilter make_kalman(std::uint64_t state_dim, std::uint64_t obs_dim, Matrix f, Matrix h, Matrix q, Matrix r,
                         std::optional<Vector> x0, std::optional<Matrix> p0) {
    const std::uint64_t n = state_dim;
    const std::uint64_t m = obs_dim;
    check_shape("F", f, n, n);
    check_shape("H", h, m, n);
    check_shape("Q", q, n, n);
    check_shape("R", r, m, m);
    // Contiguity is required before check_finite, whose flat read of data() depends on it.
    f.require_contiguous();
    h.require_contiguous();
    q.require_contiguous();
    r.require_contiguous();
    check_initial(n, x0, p0);
    check_finite("F", f);
    check_finite("H", h);
    check_finite("Q", q);
    check_finite("R", r);
    check_initial_finite(x0, p0);

    // The dimensions are written before dispatch. If the pair is unsupported, the raise discards
    // self, so no object with dimensions but no core reaches Python.
    PyKalmanFilter self;
    self.state_dim = n;
    self.obs_dim = m;
    if (!with_pair(n, m, [&]<std::size_t N, std::size_t M>(Pair<N, M>) {
            using Core = vantelis::Kalman<N, M>;
            // H is copied in row-major order into the core's M by N observation matrix. R is M by
            // M; F, Q and the initial P are N by N.
            typename Core::ObservationMatrix hm{};
            h.copy_to(hm.data());
            const auto [x, p] = initial_of<N>(x0, p0);
            self.core.emplace<Core>(square_of<N>(f), hm, square_of<N>(q), square_of<M>(r), x, p);
        }))
        vt::raise_value_error(vt::cat("Unsupported (state_dim, obs_dim) = (", n, ", ", m,
                                      "). Supported: (2,1), (2,2), (4,2), (4,4), (6,3), (6,6), (8,4), (8,8)"));
    return self;
}

// Dispatches to the one core held. predict takes no input and raises nothing here.
void kalman_predict(PyKalmanFilter& self) {
    self.core.visit([](auto& core) { core.predict(); });
}

// Maps each refusal to its ValueError text. NotPositiveDefinite, and any value the switch does not
// list, falls through to the final return.
const char* refusal_message(vantelis::KalmanRefusal refusal) {
    switch (refusal) {
        case vantelis::KalmanRefusal::InnovationNotFinite: return "Innovation covariance overflows";
        case vantelis::KalmanRefusal::ResultNotFinite: return "Updated state or covariance is not finite";
        case vantelis::KalmanRefusal::NotPositiveDefinite: break;
    }
    return "Innovation covariance is not positive definite";
}

// The length is checked against obs_dim before dispatch. Since obs_dim equals the core's M, the
// loop below reads exactly z.size() values.
vt::NewArray<double> kalman_update(PyKalmanFilter& self, vt::F64Array1 z) {
    if (z.size() != self.obs_dim)
        vt::raise_value_error(vt::cat("z must have length ", self.obs_dim, ", got ", z.size()));
    // z is contiguous and of the filter's length, M: read once, at the size the core fixes.
    const double* values = z.data();
    return self.core.visit([&]<std::size_t N, std::size_t M>(Kalman<N, M>& core) {
        vantelis::Vector<M> observation;
        // Each value is checked as it is copied, and all of them before core.update. So a z whose
        // last element is NaN raises with the filter untouched.
        for (std::size_t j = 0; j < M; ++j) {
            observation[j] = values[j];
            if (!std::isfinite(observation[j])) raise_not_finite("z");
        }
        // Allocated before the update; if the update is refused, the raise drops it.
        vt::NewArray<double> out({M});
        const auto innovation = core.update(observation);
        // Every value the filter takes in is finite, so an S that is not finite has overflowed
        // (in H P H^T + R, or in an earlier step that left P infinite or NaN).
        if (!innovation) vt::raise_value_error(refusal_message(innovation.error()));
        // The innovation has M elements, the length out was made with.
        std::copy(innovation.value().begin(), innovation.value().end(), out.data());
        return out;
    });
}

// Everything is validated before the core is touched, so a failing reset leaves state and
// covariance as they were. An omitted x0 or P0 resets to zeros or the identity, not to the values
// given at construction.
void kalman_reset(PyKalmanFilter& self, std::optional<Vector> x0, std::optional<Matrix> p0) {
    check_initial(self.state_dim, x0, p0);
    check_initial_finite(x0, p0);
    self.core.visit([&]<std::size_t N, std::size_t M>(Kalman<N, M>& core) {
        const auto [x, p] = initial_of<N>(x0, p0);
        core.reset(x, p);
    });
}

// core.x has N elements and N equals state_dim, so the copy fills out exactly.
vt::NewArray<double> kalman_state(const PyKalmanFilter& self) {
    vt::NewArray<double> out({self.state_dim});
    self.core.visit([&](const auto& core) { std::copy(core.x.begin(), core.x.end(), out.data()); });
    return out;
}

vt::NewArray<double> kalman_covariance(const PyKalmanFilter& self) {
    vt::NewArray<double> out({self.state_dim, self.state_dim});
    // P is held as N*N values in row-major order and is copied straight into the C-ordered (n, n)
    // array.
    self.core.visit([&](const auto& core) { std::copy(std::begin(core.P.a), std::end(core.P.a), out.data()); });
    return out;
}

std::uint64_t kalman_state_dim(const PyKalmanFilter& self) { return self.state_dim; }
std::uint64_t kalman_obs_dim(const PyKalmanFilter& self) { return self.obs_dim; }

std::string kalman_repr(const PyKalmanFilter& self) {
    return vt::cat("KalmanFilter(state_dim=", self.state_dim, ", obs_dim=", self.obs_dim, ")");
}

}  // namespace

// The class definition is built on the first call only, and later calls return the same kept
// definition. C++ guarantees the static is initialised once, even when first calls run
// concurrently.
const vt::ClassDef& kalman_filter_class() {
    static const vt::ClassDef& def = vt::keep_class<PyKalmanFilter>(
        vt::ClassBuilder<PyKalmanFilter>("KalmanFilter", kKalmanDoc, "(state_dim, obs_dim, F, H, Q, R, x0=None, P0=None)")
            .constructor<&make_kalman>()
            .method<&kalman_predict>("predict",
                                     "predict($self)\n--\n\nPredict step: propagate state and covariance forward.")
            .method<&kalman_update>("update", kUpdateDoc)
            .getter<&kalman_state>("state", "Current state estimate.")
            .getter<&kalman_covariance>("covariance", "Current state covariance matrix.")
            .method<&kalman_reset>("reset", kResetDoc)
            .getter<&kalman_state_dim>("state_dim", "State dimension.")
            .getter<&kalman_obs_dim>("obs_dim", "Observation dimension.")
            .repr<&kalman_repr>());
    return def;
}
