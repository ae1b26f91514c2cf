// Riemannian geometry of SPD matrices for Python: TangentSpace, MdmClassifier and the functions
// frechet_mean, riemannian_distance and recenter, for matrices of order 4, 8, 16 or 32.
//
// A matrix of order 32 is 8 KiB, so every working matrix lives on the heap: in the object's own
// state (TangentSpace) or in a workspace taken for the call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "riemannian.hpp"

namespace {

using vantelis::LinalgError;

// Shapes are checked before contiguity, so contiguity is asked for explicitly.
using Square = vt::Array<double, 2, vt::Layout::Any>;
using Stack = vt::Array<double, 3, vt::Layout::Any>;
using Flat = vt::Array<double, 1, vt::Layout::Any>;
using Labels = vt::Array<std::int64_t, 1, vt::Layout::Any>;

// Raised by with_order and make_tangent_space for any order other than 4, 8, 16 or 32.
constexpr const char* kChannelsMessage = "channels must be 4, 8, 16, or 32";
constexpr const char* kTangentTooLarge = "tangent vector is too large to map back";
// Raised by require_fitted when either reference root is absent.
constexpr const char* kTangentNotFitted = "TangentSpace has not been fitted yet";
// Raised by recenter when recenter_whitened reports that a matrix cannot be represented.
constexpr const char* kRecenteredTooLarge = "recentered matrix is too large to represent";

// Every core linear-algebra failure reaches Python as a ValueError whose text starts with
// "LinalgError: ", followed by the core's description of the error.
[[noreturn]] void raise_linalg(LinalgError error) {
    vt::raise_value_error(vt::cat("LinalgError: ", vantelis::to_string(error)));
}

// Takes the result by lvalue reference and returns a reference into it. Callers therefore keep the
// result in a named variable, such as count or d, that lives as long as the returned reference is
// used.
template <class T>
T& value_or_raise(vantelis::LinalgResult<T>& result) {
    if (!result) raise_linalg(result.error());
    return result.value();
}

// For core calls that return an optional error rather than a value; an empty optional means
// success.
void raise_if(const std::optional<LinalgError>& error) {
    if (error) raise_linalg(*error);
}

// Runs f(integral_constant<N>) for a supported order, else raises the channels message.
template <class Fn>
void with_order(std::size_t channels, Fn&& f) {
    // with_size passes the matching size as an integral constant, so f can use order() as a
    // template argument. An order of 12 matches nothing and raises kChannelsMessage.
    if (!vt::with_size<4, 8, 16, 32>(channels, f)) vt::raise_value_error(kChannelsMessage);
}

template <std::size_t N>
void load(const Square& a, vantelis::Matrix<N>& m) {
    // Callers have already checked the shape and contiguity; copy_to fills the N × N values of
    // m.a.
    a.copy_to(m.a);
}

// Matrix i of a stack, in logical row-major order.
template <std::size_t N>
void load(const Stack& stack, std::size_t i, vantelis::Matrix<N>& m) {
    // Reading element by element through stack(i, r, c) gives the same row-major m.a whether the
    // stack is in C or Fortran order.
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) m.a[r * N + c] = stack(i, r, c);
}

template <std::size_t N>
void store(const vantelis::Matrix<N>& m, double* out) {
    // Writes N × N doubles, so out must point to at least that many.
    std::copy(std::begin(m.a), std::end(m.a), out);
}

template <std::size_t N>
vt::NewArray<double> square_array(const vantelis::Matrix<N>& m) {
    // Returns a fresh C × C array, so the result never shares storage with a workspace.
    vt::NewArray<double> out({N, N});
    store(m, out.data());
    return out;
}

// Every matrix of a stack as a list of core matrices (n * C * C values).
template <std::size_t N>
std::vector<vantelis::Matrix<N>> load_all(const Stack& stack) {
    // One Matrix per trial, so memory grows as n × N × N doubles: 1000 trials of order 32 take
    // about 8 MB.
    std::vector<vantelis::Matrix<N>> all(stack.shape(0));
    for (std::size_t i = 0; i < all.size(); ++i) load(stack, i, all[i]);
    return all;
}

// The Frechet mean's working matrices and its result.
template <std::size_t N>
struct MeanScratch {
    // Callers allocate MeanScratch with make_unique, keeping this workspace off the stack like the
    // other working matrices.
    vantelis::FrechetWorkspace<N> ws;
    // Written by frechet_mean and copied out by the caller before the scratch is freed.
    vantelis::Matrix<N> mean;
};

// A distance workspace and one trial to measure from.
template <std::size_t N>
struct DistanceScratch {
    // recenter uses this too, with a holding the mean and then each input matrix, and b receiving
    // each recentered result.
    vantelis::DistanceWorkspace<N> ws;
    // The first operand: the trial in each_distance, or argument a in riemannian_distance.
    vantelis::Matrix<N> a;
    vantelis::Matrix<N> b;
};

constexpr const char* kSpdNote =
    "Every matrix must be symmetric positive definite; symmetry is not checked. A covariance\n"
    "matrix of rank-deficient data (fewer samples than channels, or linearly dependent channels)\n"
    "is singular: regularise it first, for example by adding a small multiple of the identity.\n";

// =============================================================================================
// TangentSpace

template <std::size_t N>
struct TangentState {
    // The fit itself; its reference roots are what require_fitted checks.
    vantelis::TangentSpace<N> core;
    // ws and matrix are reused by every call on the object, so fit, transform and
    // inverse_transform take no extra workspace.
    vantelis::TangentSpaceWorkspace<N> ws;
    vantelis::Matrix<N> matrix;  // the argument or result of a call
};

// Each state lives on the heap, so PyTangentSpace holds only a pointer whatever the order.
template <std::size_t N>
using TangentPtr = std::unique_ptr<TangentState<N>>;

struct PyTangentSpace {
    // The alternative matches channels: TangentPtr<16> for 16 channels.
    std::variant<TangentPtr<4>, TangentPtr<8>, TangentPtr<16>, TangentPtr<32>> state;
    // Zero until make_tangent_space succeeds; tangent_vector_length and the shape checks read it.
    std::uint64_t channels = 0;
};

const std::string kTangentSpaceDoc = std::string(
    "Tangent space projection for symmetric positive definite matrices.\n"
    "\n"
    "Projects SPD matrices (e.g. covariance matrices) to the tangent space\n"
    "at a reference point, enabling use of Euclidean classifiers on\n"
    "Riemannian manifold data.\n"
    "\n"
    "The channel count C is one of 4, 8, 16, 32. The tangent vector of M holds the upper\n"
    "triangle, diagonal included and row by row, of T = R^1/2 log(R^-1/2 M R^-1/2) R^1/2, R the\n"
    "reference: C*(C+1)/2 values, the off-diagonal ones not multiplied by sqrt(2). Matrices\n"
    "must be contiguous, in C or Fortran order.\n") +
    kSpdNote +
    "\n"
    "T is not whitened: it has the units of the covariance. A classifier with a fixed penalty\n"
    "then depends on those units: scikit-learn's default LogisticRegression scored 1.000 on the\n"
    "vectors of 80 covariances of 8 channels in uV^2 and 0.500 on the same covariances in V^2\n"
    "(5-fold cross-validation). pyRiemann's TangentSpace gives the whitened, unitless\n"
    "log(R^-1/2 M R^-1/2) instead, with sqrt(2) on the off-diagonal entries. For whitened\n"
    "vectors, recenter the matrices by the reference and take their vectors at the identity;\n"
    "with sqrt(2) on the off-diagonal entries (pyRiemann's vector) the Euclidean norm of each is\n"
    "the Riemannian distance from its matrix to the reference. Both steps are shown below.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "ts = vtl.TangentSpace(channels=4)\n"
    "ref_matrix = np.eye(4, dtype=np.float64)\n"
    "ts.fit(ref_matrix)\n"
    "vec = ts.transform(ref_matrix)  # shape (10,) for 4 channels\n"
    "```\n"
    "\n"
    "Whitened vectors, the same in any units:\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "rng = np.random.default_rng(0)\n"
    "covs = np.array([np.cov(rng.standard_normal((4, 200))) * 1e-12 for _ in range(10)])  # V^2\n"
    "reference = vtl.frechet_mean(covs)\n"
    "at_identity = vtl.TangentSpace(channels=4)\n"
    "at_identity.fit(np.eye(4))\n"
    "whitened = np.array([at_identity.transform(m) for m in vtl.recenter(covs, reference)])\n"
    "rows, cols = np.triu_indices(4)  # the order of the vector\n"
    "pyriemann_like = whitened * np.where(rows == cols, 1.0, np.sqrt(2))\n"
    "distance = vtl.riemannian_distance(covs[0], reference)\n"
    "assert np.isclose(np.linalg.norm(pyriemann_like[0]), distance, rtol=1e-12)\n"
    "```";

// make_sized builds the state only for 4, 8, 16 or 32 channels, and channels is set only after
// that succeeds.
PyTangentSpace make_tangent_space(std::uint64_t channels) {
    PyTangentSpace self;
    if (!vt::make_sized<decltype(self.state), 4, 8, 16, 32>(
            channels, self.state, [](auto n) { return std::make_unique<TangentState<n()>>(); }))
        vt::raise_value_error(kChannelsMessage);
    self.channels = channels;
    return self;
}

std::uint64_t tangent_vector_length(const PyTangentSpace& self) {
    // C·(C+1)/2 entries: 4 channels give 10, 8 give 36, and 32 give 528.
    return (self.channels * self.channels + self.channels) / 2;
}

void check_tangent_matrix(const PyTangentSpace& self, const Square& a) {
    // Shape is checked before contiguity, so a (4, 5) array for 4 channels raises the shape
    // message even if it is also strided.
    if (a.rows() != self.channels || a.cols() != a.rows())
        vt::raise_value_error(vt::cat("Expected (", self.channels, ", ", self.channels, ") matrix, got (", a.rows(),
                                      ", ", a.cols(), ")"));
    a.require_contiguous();
}

// The reference is copied into the state's working matrix. fit reports failure as an optional
// LinalgError, which is raised as a ValueError.
void tangent_fit(PyTangentSpace& self, Square reference) {
    check_tangent_matrix(self, reference);
    std::visit(
        [&](auto& state) {
            load(reference, state->matrix);
            raise_if(state->core.fit(state->matrix, state->ws));
        },
        self.state);
}

// Both maps need the reference's roots, which only a successful fit sets.
template <class Core>
void require_fitted(const Core& core) {
    // Each map uses both roots, so either one missing counts as unfitted.
    if (!core.reference_inv_sqrt || !core.reference_sqrt) vt::raise_value_error(kTangentNotFitted);
}

// transform and inverse_transform change only the state's working storage, never the fit. The
// interpreter lock is held throughout and no Python code runs during the computation, so no
// other call can use that storage at the same time.
vt::NewArray<double> tangent_transform(const PyTangentSpace& self, Square matrix) {
    // The shape is checked first and the fitted check runs inside the visit, so an unfitted object
    // given a wrong shape reports the shape.
    check_tangent_matrix(self, matrix);
    // Sized from channels, whose length equals the core's kVectorLength L, so the fixed-extent
    // span below covers it exactly.
    vt::NewArray<double> out({tangent_vector_length(self)});
    std::visit(
        [&](const auto& state) {
            // state is a const unique_ptr, but the object it points to is not const; that is what
            // lets this const function load into state->matrix and use state->ws.
            constexpr std::size_t L = decltype(state->core)::kVectorLength;
            require_fitted(state->core);
            load(matrix, state->matrix);
            raise_if(state->core.transform(state->matrix, std::span<double, L>(out.data(), L), state->ws));
        },
        self.state);
    return out;
}

vt::NewArray<double> tangent_inverse_transform(const PyTangentSpace& self, Flat vector) {
    // Contiguity is required before reading. The length check follows inside the visit, where L is
    // known at compile time.
    vector.require_contiguous();
    vt::NewArray<double> out({self.channels, self.channels});
    std::visit(
        [&](const auto& state) {
            constexpr std::size_t L = decltype(state->core)::kVectorLength;
            // For 4 channels L is 10. A vector of length 9 raises here, before the fitted check,
            // so a length error is reported first even on an unfitted object.
            if (vector.size() != L)
                vt::raise_value_error(vt::cat("Expected vector of length ", L, ", got ", vector.size()));
            require_fitted(state->core);
            const auto failure =
                state->core.inverse_transform(std::span<const double, L>(vector.data(), L), state->matrix, state->ws);
            // The failure is a variant. A LinalgError raises with its own text; any other
            // alternative raises kTangentTooLarge.
            if (failure) {
                if (const auto* error = std::get_if<LinalgError>(&*failure)) raise_linalg(*error);
                vt::raise_value_error(kTangentTooLarge);
            }
            // Copied out only on success, so a raising call never returns a half-written array.
            store(state->matrix, out.data());
        },
        self.state);
    return out;
}

std::uint64_t tangent_channels(const PyTangentSpace& self) { return self.channels; }

std::string tangent_repr(const PyTangentSpace& self) {
    return vt::cat("TangentSpace(channels=", self.channels, ", vector_length=", tangent_vector_length(self), ")");
}

// =============================================================================================
// MdmClassifier

struct PyMdmClassifier {
    std::vector<double> means;           // one C x C matrix per class, row-major, in class order
    std::vector<std::int64_t> classes;   // ascending
    // Set once by make_mdm; fit never changes it.
    std::uint64_t channels = 0;
};

const std::string kMdmDoc = std::string(
    "Minimum Distance to Mean (MDM) classifier on the SPD manifold.\n"
    "\n"
    "Classifies SPD matrices (e.g. covariance matrices) by computing the\n"
    "Riemannian distance to each class mean, assigning the label of the\n"
    "nearest mean.\n"
    "\n"
    "Each class mean is the Frechet mean of the class's training matrices (at most 20\n"
    "iterations, tolerance 1e-8). Trials are float64 arrays of shape (n_trials, C, C) with C\n"
    "one of 4, 8, 16, 32; labels are any int64 values (an int64 array is required). Both must\n"
    "be contiguous, in C or Fortran order: a strided view raises TypeError \"The given array is\n"
    "not contiguous\".\n") +
    kSpdNote +
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "mdm = vtl.MdmClassifier(channels=4)\n"
    "X = np.stack([np.eye(4) * (1 + 0.1*i) for i in range(20)])\n"
    "y = np.array([0]*10 + [1]*10, dtype=np.int64)\n"
    "mdm.fit(X, y)\n"
    "preds = mdm.predict(X)\n"
    "```";

constexpr const char* kMdmFitDoc =
    "fit($self, x, y)\n--\n\n"
    "Fit the classifier by computing Frechet means per class.\n"
    "\n"
    "Args:\n"
    "    x (np.ndarray): 3D float64 array of shape (n_trials, C, C).\n"
    "    y (np.ndarray): 1D int64 array of class labels, length n_trials.\n"
    "\n"
    "A failed fit keeps the previous classes and means.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If there are no trials, or a class mean cannot be computed.";

constexpr const char* kMdmPredictDoc =
    "predict($self, x)\n--\n\n"
    "Predict class labels for SPD matrices.\n"
    "\n"
    "Args:\n"
    "    x (np.ndarray): 3D float64 array of shape (n_trials, C, C).\n"
    "\n"
    "Returns:\n"
    "    list[int]: Predicted class labels.";

constexpr const char* kMdmTransformDoc =
    "transform($self, x)\n--\n\n"
    "Compute distance matrix from trials to class means.\n"
    "\n"
    "Args:\n"
    "    x (np.ndarray): 3D float64 array of shape (n_trials, C, C).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 2D float64 array of shape (n_trials, n_classes). Column k holds the\n"
    "    Riemannian distance to the mean of the k-th smallest training label: the order of\n"
    "    np.unique(y), as of pyRiemann's classes_ (this class has no classes_ attribute), so\n"
    "    np.unique(y)[np.argmin(distances, axis=1)] are the labels predict() gives.";

constexpr const char* kMdmScoreDoc =
    "score($self, x, y)\n--\n\n"
    "Compute classification accuracy.\n"
    "\n"
    "Args:\n"
    "    x (np.ndarray): 3D float64 array of shape (n_trials, C, C).\n"
    "    y (np.ndarray): 1D int64 array of true class labels.\n"
    "\n"
    "Returns:\n"
    "    float: Classification accuracy (0.0 to 1.0).";

// with_order is used only to reject an unsupported order; the lambda does nothing.
PyMdmClassifier make_mdm(std::uint64_t channels) {
    with_order(channels, [](auto) {});
    PyMdmClassifier self;
    self.channels = channels;
    return self;
}

void check_trials(const PyMdmClassifier& self, const Stack& x) {
    // Only the matrix dimensions are checked here. shape(0) may be zero, and fit rejects that case
    // separately.
    const std::size_t d1 = x.shape(1);
    const std::size_t d2 = x.shape(2);
    if (d1 != self.channels || d2 != d1)
        vt::raise_value_error(vt::cat("Expected (", self.channels, ", ", self.channels, ") matrices, got shape (",
                                      x.shape(0), ", ", d1, ", ", d2, ")"));
}

// Checks run in this order: shape, y contiguous, label count, x contiguous, then non-empty.
// Nothing in self changes until every class mean has been computed.
void mdm_fit(PyMdmClassifier& self, Stack x, Labels y) {
    check_trials(self, x);
    y.require_contiguous();
    const std::size_t n = x.shape(0);
    if (y.size() != n) vt::raise_value_error(vt::cat("X has ", n, " trials but y has ", y.size(), " labels"));
    x.require_contiguous();
    if (n == 0) vt::raise_value_error("Need at least one trial");

    // Sorted and deduplicated: y = [2, 0, 2, 1] gives classes [0, 1, 2], so class k is the k-th
    // smallest label, which is also the order of transform's columns.
    std::vector<std::int64_t> classes(y.span().begin(), y.span().end());
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());

    // Built locally and moved into self only at the end, which is how a failed fit keeps the
    // previous classes and means.
    std::vector<double> means;
    with_order(self.channels, [&](auto order) {
        constexpr std::size_t N = order();
        // Computes classes.size() × N × N through checked_mul, whose error names y.
        means.resize(vt::checked_mul(classes.size(), N * N, "y"));
        // One scratch and one interrupt serve every class; members is cleared and refilled per
        // class, reusing its capacity.
        const auto scratch = std::make_unique<MeanScratch<N>>();
        const vantelis::Interrupt interrupt = vt::interrupt();
        std::vector<vantelis::Matrix<N>> members;
        for (std::size_t k = 0; k < classes.size(); ++k) {
            members.clear();
            // Every trial is scanned for each class. Each class has at least one member, because
            // its label came from y.
            for (std::size_t i = 0; i < n; ++i)
                if (y[i] == classes[k]) load(x, i, members.emplace_back());
            // Uses 20 iterations and a tolerance of 1e-8, as the class docstring states; count is
            // checked on the next line and then discarded.
            auto count = vantelis::frechet_mean<N>(members, scratch->mean, 20, 1e-8, scratch->ws, interrupt);
            value_or_raise(count);
            // Class k's mean goes to offset k × N × N; with N = 4, class 2 starts at element 32.
            store(scratch->mean, means.data() + k * N * N);
        }
    });
    self.means = std::move(means);
    self.classes = std::move(classes);
}

// The distance from each trial (first argument) to each class mean (second), trial by trial and
// class by class in ascending label order; the first failure ends the call. A trial's whitener
// is computed once and serves every class: the same bits as a full distance per class.
template <class Visit>
void each_distance(const PyMdmClassifier& self, const Stack& x, Visit&& visit) {
    // An unfitted classifier fails here, before the shape check.
    if (self.means.empty()) vt::raise_value_error("Classifier not fitted");
    check_trials(self, x);
    x.require_contiguous();
    with_order(self.channels, [&](auto order) {
        constexpr std::size_t N = order();
        const std::size_t k_count = self.classes.size();
        // The flat means are unpacked into Matrix values once per call, not once per trial.
        std::vector<vantelis::Matrix<N>> means(k_count);
        for (std::size_t k = 0; k < k_count; ++k)
            std::copy_n(self.means.data() + k * N * N, N * N, means[k].a);
        const auto scratch = std::make_unique<DistanceScratch<N>>();
        for (std::size_t i = 0; i < x.shape(0); ++i) {
            load(x, i, scratch->a);
            // The trial's inverse square root is computed once here and reused for every class
            // below. A failure raises before any distance for that trial is visited.
            raise_if(vantelis::matrix_inv_sqrt(scratch->a, scratch->ws.whitener, scratch->ws.eigen));
            for (std::size_t k = 0; k < k_count; ++k) {
                auto d = vantelis::riemannian_distance_whitened(scratch->ws.whitener, means[k], scratch->ws);
                // visit sees (trial, class, distance) in order, so a later failure leaves earlier
                // visits done. Both callers write into their own local results, which the raise
                // then discards.
                visit(i, k, value_or_raise(d));
            }
        }
    });
}

// The label of the nearest mean per trial: a distance must be strictly smaller to win, so ties go
// to the smaller label, NaN never wins, and a trial with no finite distance gets the first class.
std::vector<std::int64_t> labels_of(const PyMdmClassifier& self, const Stack& x) {
    std::vector<std::int64_t> labels;
    labels.reserve(x.shape(0));
    // best and best_distance carry across the calls for one trial and are reset at k == 0.
    std::size_t best = 0;
    double best_distance = 0.0;
    each_distance(self, x, [&](std::size_t, std::size_t k, double d) {
        // Starting from the largest double, any finite distance wins the first comparison;
        // infinity and NaN never do.
        if (k == 0) {
            best = 0;
            best_distance = std::numeric_limits<double>::max();
        }
        // Example with distances NaN, 3, 3: NaN < max is false, 3 wins at k = 1, and the second 3
        // is not strictly smaller, so the label is classes[1].
        if (d < best_distance) {
            best = k;
            best_distance = d;
        }
        // The label is pushed after the last class. With a single class, every trial ends here
        // after one comparison and gets classes[0].
        if (k + 1 == self.classes.size()) labels.push_back(self.classes[best]);
    });
    return labels;
}

std::vector<std::int64_t> mdm_predict(const PyMdmClassifier& self, Stack x) { return labels_of(self, x); }

vt::NewArray<double> mdm_transform(const PyMdmClassifier& self, Stack x) {
    const std::size_t k_count = self.classes.size();
    // Row-major (n_trials, n_classes), filled as out[i × k_count + k], so column k follows the
    // ascending classes.
    vt::NewArray<double> out({x.shape(0), k_count});
    each_distance(self, x, [&](std::size_t i, std::size_t k, double d) { out[i * k_count + k] = d; });
    return out;
}

double mdm_score(const PyMdmClassifier& self, Stack x, Labels y) {
    // Prediction runs first, so an unfitted classifier or a bad shape raises before y is looked
    // at.
    const std::vector<std::int64_t> predicted = labels_of(self, x);
    y.require_contiguous();
    if (y.size() != predicted.size()) vt::raise_value_error("Length mismatch");
    std::size_t correct = 0;
    for (std::size_t i = 0; i < predicted.size(); ++i)
        if (predicted[i] == y[i]) ++correct;
    // The fraction of correct labels: 7 correct out of 10 gives 0.7.
    return static_cast<double>(correct) / static_cast<double>(predicted.size());
}

std::uint64_t mdm_channels(const PyMdmClassifier& self) { return self.channels; }
std::uint64_t mdm_n_classes(const PyMdmClassifier& self) { return self.classes.size(); }

std::string mdm_repr(const PyMdmClassifier& self) {
    if (self.means.empty()) return vt::cat("MdmClassifier(channels=", self.channels, ", fitted=False)");
    return vt::cat("MdmClassifier(channels=", self.channels, ", n_classes=", self.classes.size(), ")");
}

// =============================================================================================
// Module functions

void check_square_stack(const Stack& matrices) {
    // Only squareness is checked here; the order itself is checked later by with_order.
    if (matrices.shape(1) != matrices.shape(2))
        vt::raise_value_error(vt::cat("Expected square matrices, got shape (", matrices.shape(0), ", ",
                                      matrices.shape(1), ", ", matrices.shape(2), ")"));
}

// Checks run in this order: square, non-empty, contiguous, supported order. max_iters and tol
// default to 20 and 1e-8 when not given.
vt::NewArray<double> frechet_mean(Stack matrices, std::optional<std::uint64_t> max_iters, std::optional<double> tol) {
    check_square_stack(matrices);
    if (matrices.shape(0) == 0) vt::raise_value_error("Need at least one matrix");
    matrices.require_contiguous();
    // Optional because the array is created inside the lambda, where the compile-time order is
    // known. with_order raises instead of returning without calling the lambda, so out is set when
    // it is read below.
    std::optional<vt::NewArray<double>> out;
    with_order(matrices.shape(1), [&](auto order) {
        constexpr std::size_t N = order();
        const std::vector<vantelis::Matrix<N>> all = load_all<N>(matrices);
        const auto scratch = std::make_unique<MeanScratch<N>>();
        // count is checked by value_or_raise and then discarded; only the mean is returned.
        auto count = vantelis::frechet_mean<N>(all, scratch->mean, max_iters.value_or(20), tol.value_or(1e-8),
                                               scratch->ws, vt::interrupt());
        value_or_raise(count);
        out.emplace(square_array(scratch->mean));
    });
    return std::move(*out);
}

double riemannian_distance(Square a, Square b) {
    // The order is taken from a. A pair of 3 × 3 matrices passes the shape test, then fails
    // with_order's channel message.
    const std::size_t c = a.rows();
    if (a.cols() != c || b.rows() != c || b.cols() != c)
        vt::raise_value_error(vt::cat("Expected two (", c, ", ", c, ") matrices, got (", a.rows(), ", ", a.cols(),
                                      ") and (", b.rows(), ", ", b.cols(), ")"));
    a.require_contiguous();
    b.require_contiguous();
    double distance = 0.0;
    with_order(c, [&](auto order) {
        constexpr std::size_t N = order();
        const auto scratch = std::make_unique<DistanceScratch<N>>();
        load(a, scratch->a);
        load(b, scratch->b);
        auto d = vantelis::riemannian_distance(scratch->a, scratch->b, scratch->ws);
        distance = value_or_raise(d);
    });
    return distance;
}

vt::NewArray<double> recenter(Stack matrices, Square mean) {
    check_square_stack(matrices);
    const std::size_t c = matrices.shape(1);
    if (mean.rows() != c || mean.cols() != c)
        vt::raise_value_error(vt::cat("Mean shape (", mean.rows(), ", ", mean.cols(),
                                      ") doesn't match matrix dimension ", c));
    matrices.require_contiguous();
    mean.require_contiguous();
    std::optional<vt::NewArray<double>> out;
    with_order(c, [&](auto order) {
        constexpr std::size_t N = order();
        const auto scratch = std::make_unique<DistanceScratch<N>>();
        vantelis::DistanceWorkspace<N>& ws = scratch->ws;
        // The mean's inverse square root is computed once, which frees scratch->a to hold each
        // input matrix in turn.
        load(mean, scratch->a);
        raise_if(vantelis::matrix_inv_sqrt(scratch->a, ws.whitener, ws.eigen));
        // n may be zero, and the result is then an empty (0, N, N) array.
        const std::size_t n = matrices.shape(0);
        // A braced list cannot be forwarded through emplace's parameter pack, so the shape is
        // named explicitly as an initializer_list.
        vt::NewArray<double>& result = out.emplace(std::initializer_list<std::size_t>{n, N, N});
        for (std::size_t i = 0; i < n; ++i) {
            load(matrices, i, scratch->a);
            // recenter_whitened is given scratch->b as its output and returns false on failure.
            // That raises and discards the partly filled result.
            if (!vantelis::recenter_whitened(ws.whitener, scratch->a, scratch->b, ws))
                vt::raise_value_error(kRecenteredTooLarge);
            // Matrix i goes to offset i × N × N of the contiguous result.
            store(scratch->b, result.data() + i * N * N);
        }
    });
    return std::move(*out);
}

constexpr const char* kFrechetMeanDoc =
    "frechet_mean(matrices, max_iters=20, tol=1e-8)\n--\n\n"
    "Compute the Frechet (geometric) mean of a set of SPD matrices.\n"
    "\n"
    "Starts from the arithmetic mean and follows the Karcher flow with a shrinking step until\n"
    "the mean tangent matrix has a Frobenius norm below tol or max_iters updates were made. One\n"
    "matrix is returned unchanged. Every matrix must be symmetric positive definite (symmetry\n"
    "is not checked); regularise rank-deficient covariance matrices first. C is one of 4, 8,\n"
    "16, 32, and the stack must be contiguous, in C or Fortran order.\n"
    "\n"
    "Args:\n"
    "    matrices (np.ndarray): 3D float64 array of shape (N, C, C).\n"
    "    max_iters (int): Maximum iterations for Karcher flow. Default: 20.\n"
    "    tol (float): Convergence tolerance. Default: 1e-8.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 2D float64 array of shape (C, C).";

constexpr const char* kRiemannianDistanceDoc =
    "riemannian_distance(a, b)\n--\n\n"
    "Compute the Riemannian (affine-invariant) distance between two SPD matrices.\n"
    "\n"
    "Both matrices must be symmetric positive definite (symmetry is not checked); regularise\n"
    "rank-deficient covariance matrices first. C is one of 4, 8, 16, 32, and both arrays must\n"
    "be contiguous, in C or Fortran order.\n"
    "\n"
    "Args:\n"
    "    a (np.ndarray): 2D float64 array of shape (C, C).\n"
    "    b (np.ndarray): 2D float64 array of shape (C, C).\n"
    "\n"
    "Returns:\n"
    "    float: The Riemannian distance.";

constexpr const char* kRecenterDoc =
    "recenter(matrices, mean)\n--\n\n"
    "Recenter SPD matrices around the identity by removing a reference mean.\n"
    "\n"
    "Computes ``M^{-1/2} X_i M^{-1/2}`` for each matrix ``X_i``, where ``M``\n"
    "is the given reference mean. After recentering, the Frechet mean of the\n"
    "transformed matrices is close to the identity matrix.\n"
    "\n"
    "This is the core operation for Riemannian transfer learning.\n"
    "\n"
    "C is one of 4, 8, 16, 32, and both arrays must be contiguous, in C or Fortran order.\n"
    "\n"
    "Args:\n"
    "    matrices (np.ndarray): 3D float64 array of shape (N, C, C).\n"
    "    mean (np.ndarray): 2D float64 array of shape (C, C) -- the reference mean.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 3D float64 array of shape (N, C, C) -- recentered matrices.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If a recentered matrix is too large to represent: a reference mean\n"
    "        near singular whitens a finite matrix beyond the range of float64.";

}  // namespace

// Built once. The doc text comes from a namespace-scope std::string, so its c_str() stays valid
// after this function returns.
const vt::ClassDef& tangent_space_class() {
    static const vt::ClassDef& def = vt::keep_class<PyTangentSpace>(
        vt::ClassBuilder<PyTangentSpace>("TangentSpace", kTangentSpaceDoc.c_str(), "(channels)")
            .constructor<&make_tangent_space>()
            .method<&tangent_fit>("fit",
                                  "fit($self, reference)\n--\n\n"
                                  "Fit the reference point (SPD matrix).\n\n"
                                  "Args:\n"
                                  "    reference (np.ndarray): 2D float64 array of shape (C, C).")
            .method<&tangent_transform>("transform",
                                        "transform($self, matrix)\n--\n\n"
                                        "Project an SPD matrix to the tangent space.\n\n"
                                        "Args:\n"
                                        "    matrix (np.ndarray): 2D float64 array of shape (C, C).\n\n"
                                        "Returns:\n"
                                        "    np.ndarray: 1D float64 vector of length C*(C+1)/2.\n\n"
                                        "Raises:\n"
                                        "    ValueError: If no fit has succeeded yet (\"TangentSpace has not\n"
                                        "        been fitted yet\").")
            .method<&tangent_inverse_transform>("inverse_transform",
                                                "inverse_transform($self, vector)\n--\n\n"
                                                "Reconstruct an SPD matrix from a tangent space vector.\n\n"
                                                "Args:\n"
                                                "    vector (np.ndarray): 1D float64 array of length C*(C+1)/2.\n\n"
                                                "Returns:\n"
                                                "    np.ndarray: 2D float64 array of shape (C, C).\n\n"
                                                "Raises:\n"
                                                "    ValueError: If no fit has succeeded yet, or the tangent vector is\n"
                                                "        too large to map back: its exponential overflows float64.")
            .getter<&tangent_channels>("channels", "Number of channels (matrix dimension).")
            .getter<&tangent_vector_length>("vector_length", "Length of the tangent space vector: C*(C+1)/2.")
            .repr<&tangent_repr>());
    return def;
}

// Built once on the first call, from the namespace-scope kMdmDoc string and the per-method doc
// constants.
const vt::ClassDef& mdm_classifier_class() {
    static const vt::ClassDef& def = vt::keep_class<PyMdmClassifier>(
        vt::ClassBuilder<PyMdmClassifier>("MdmClassifier", kMdmDoc.c_str(), "(channels)")
            .constructor<&make_mdm>()
            .method<&mdm_fit>("fit", kMdmFitDoc)
            .method<&mdm_predict>("predict", kMdmPredictDoc)
            .method<&mdm_transform>("transform", kMdmTransformDoc)
            .method<&mdm_score>("score", kMdmScoreDoc)
            .getter<&mdm_channels>("channels", "Number of channels (matrix dimension).")
            .getter<&mdm_n_classes>("n_classes", "Number of classes of the last successful fit(); 0 before one.")
            .repr<&mdm_repr>());
    return def;
}

void register_riemannian_functions(PyObject* module) {
    // Kept in static storage because CPython keeps pointers to these PyMethodDef entries in the
    // function objects it creates, so the entries must outlive the module.
    static PyMethodDef defs[] = {
        vt::function<&frechet_mean>("frechet_mean", kFrechetMeanDoc),
        vt::function<&riemannian_distance>("riemannian_distance", kRiemannianDistanceDoc),
        vt::function<&recenter>("recenter", kRecenterDoc),
    };
    // Each entry is added to the module separately, in the order listed.
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}
