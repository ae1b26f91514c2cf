// Lda: the shrinkage Fisher discriminant for 2 to 64 features as a Python class.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bind/kernel.hpp"
#include "lda.hpp"

namespace {

using vantelis::Lda;

// The model of the chosen feature count, on the heap, so that a 2-feature object stays small.
using LdaModels = vt::Sized<Lda<2>, Lda<4>, Lda<6>, Lda<8>, Lda<12>, Lda<16>, Lda<32>, Lda<64>>;

struct PyLda {
    LdaModels model;
    std::uint64_t features = 0;
};

// Contiguity of X and y is checked at a fixed point of each call, after some shape checks.
using Features = vt::Array<double, 2, vt::Layout::Any>;
using Labels = vt::Array<std::int64_t, 1, vt::Layout::Any>;

constexpr const char* kLdaDoc =
    "Fisher's Linear Discriminant Analysis for binary classification.\n"
    "\n"
    "The standard classifier paired with CSP for motor imagery BCI.\n"
    "Computes the optimal linear projection that maximizes class separability.\n"
    "\n"
    "The pooled within-class scatter is shrunk towards a scaled identity by `shrinkage`\n"
    "(0 to 1), which keeps the fit usable when features are correlated or outnumber the\n"
    "trials. Features are float64 arrays of shape (n_samples, features) with 2, 4, 6, 8, 12,\n"
    "16, 32 or 64 features. Labels must be an int64 array: rows labelled 0 form class 0 and\n"
    "rows with any other label form class 1; predictions are 0 or 1. Each class needs at\n"
    "least two rows. A positive decision value means the class-0 side.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "np.random.seed(0)\n"
    "lda = vtl.Lda(features=4, shrinkage=0.01)\n"
    "# X shape: (n_samples, n_features), y: 1D int array with 0/1 labels\n"
    "X = np.random.randn(100, 4)\n"
    "y = np.array([0]*50 + [1]*50, dtype=np.int64)\n"
    "lda.fit(X, y)\n"
    "predictions = lda.predict(X)\n"
    "probabilities = lda.predict_proba(X)\n"
    "accuracy = lda.score(X, y)\n"
    "```";

constexpr const char* kFitDoc =
    "fit($self, X, y)\n--\n\n"
    "Fit the LDA model to labeled data.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "    y (np.ndarray): 1D int array of labels (0 or 1).\n"
    "\n"
    "Labels are int64; every label other than 0 counts as class 1. A failed fit keeps the\n"
    "previous model.\n"
    "\n"
    "Units: the model does not depend on the units of the data, and each feature may have\n"
    "units of its own within about 1e150 of the others. Farther apart, the smaller features'\n"
    "squares fall among the subnormal numbers, and without shrinkage the fit loses accuracy,\n"
    "then is refused (first as too close to zero, then as singular). Measured on two Gaussian\n"
    "classes of 3 * n_features rows each, no shrinkage, the last feature multiplied by the\n"
    "factor: the largest error of the probabilities of 50 rows (the median over 50 data sets)\n"
    "and how many of the 50 fits were refused:\n"
    "\n"
    "    factor   2 features         8 features         64 features\n"
    "    1e150    2e-16              4e-15              2e-13\n"
    "    1e156    3e-12              8e-11              1.5e-9\n"
    "    1e158    2e-8               2e-6               3e-5, 3 refused\n"
    "    1e160    3e-4, 3 refused    1e-2, 15 refused   44 refused\n"
    "    1e162    48 refused         all refused        all refused\n"
    "\n"
    "Dividing the last feature instead leaves one feature small rather than all the others:\n"
    "the errors are smaller (3e-5 to 6e-5 at 1e160 for 2 to 64 features), refusals start at\n"
    "about 1e160, and every fit is refused from about 1e162.5. With shrinkage such fits go\n"
    "through, the far smaller features then playing no part in them.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If a class has fewer than 2 rows, the shrunk scatter is singular, or the\n"
    "        features are so close to zero (subnormal) that their spread has no finite reciprocal.\n"
    "        Singular means one of two bounds: the Cholesky factor of the shrunk scatter, each\n"
    "        feature scaled to a variance near 1, has a diagonal element of at most 1e-15; or\n"
    "        the solution in those scaled features has a norm below 1e-15, as it has when the\n"
    "        class means are equal. An exactly singular scatter can pass when rounding leaves\n"
    "        its last pivot above the bound. On two Gaussian classes of 20 rows of 8 features\n"
    "        (values on a grid of 2^-20, so that sums are exact), no shrinkage, the fit passed\n"
    "        in 36 of 100 data sets with the last feature 4 times the first, and in 50 of 100\n"
    "        with the last feature the sum of the first two (for 4 to 64 features and 12 to\n"
    "        192 rows per class: 24 to 36, and 32 to 59, of 100).";

constexpr const char* kPredictDoc =
    "predict($self, X)\n--\n\n"
    "Predict class labels for samples.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 1D int array of predictions (0 or 1).";

constexpr const char* kPredictProbaDoc =
    "predict_proba($self, X)\n--\n\n"
    "Predict probability of class 0 for samples.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 1D float array of P(class 0) for each sample.";

constexpr const char* kDecisionDoc =
    "decision_function($self, X)\n--\n\n"
    "Compute signed distance from decision boundary for samples.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 1D float array. Positive = class 0, negative = class 1.";

constexpr const char* kScoreDoc =
    "score($self, X, y)\n--\n\n"
    "Compute classification accuracy.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "    y (np.ndarray): 1D int array of true labels (0 or 1).\n"
    "\n"
    "Returns:\n"
    "    float: Accuracy in [0, 1].";

constexpr const char* kNotFitted = "LDA model has not been fitted yet";

template <class Model>
constexpr std::size_t features_of() {
    return std::tuple_size_v<typename std::remove_cvref_t<Model>::Row>;
}

PyLda make_lda(std::uint64_t features, std::optional<double> shrinkage_arg) {
    const double shrinkage = shrinkage_arg.value_or(0.01);
    if (!(shrinkage >= 0.0 && shrinkage <= 1.0)) vt::raise_value_error("shrinkage must be in [0, 1]");
    PyLda self;
    if (!vt::make_sized<LdaModels, 2, 4, 6, 8, 12, 16, 32, 64>(features, self.model, [&](auto f) {
            return std::make_unique<vantelis::Lda<f()>>(shrinkage);
        }))
        vt::raise_value_error("features must be 2, 4, 6, 8, 12, 16, 32, or 64");
    self.features = features;
    return self;
}

void check_columns(const PyLda& self, const Features& x) {
    if (x.cols() != self.features)
        vt::raise_value_error(vt::cat("X has ", x.cols(), " features, expected ", self.features));
}

// The checks of fit and score, in their order.
void check_labelled(const PyLda& self, const Features& x, const Labels& y) {
    check_columns(self, x);
    y.require_contiguous();
    if (y.size() != x.rows())
        vt::raise_value_error(vt::cat("X has ", x.rows(), " samples but y has ", y.size(), " labels"));
    x.require_contiguous();
}

void lda_fit(PyLda& self, Features x, Labels y) {
    check_labelled(self, x, y);
    self.model.visit([&](auto& model) {
        constexpr std::size_t F = features_of<decltype(model)>();
        using Row = vantelis::Vector<F>;
        std::vector<Row> class0;
        std::vector<Row> class1;
        for (std::size_t i = 0; i < x.rows(); ++i) {
            Row row{};
            for (std::size_t j = 0; j < F; ++j) row[j] = x(i, j);
            (y[i] == 0 ? class0 : class1).push_back(row);
        }
        const auto scratch = std::make_unique<vantelis::LdaWorkspace<F>>();
        if (const auto error = model.fit(class0, class1, *scratch))
            vt::raise_value_error(std::string(vantelis::lda_message(*error)));
    });
}

// One core call per row, in order; the first error stops the call. X is checked first.
template <class T, class Op>
vt::NewArray<T> per_row(const PyLda& self, const Features& x, Op op) {
    check_columns(self, x);
    x.require_contiguous();
    vt::NewArray<T> out({x.rows()});
    self.model.visit([&](const auto& model) {
        vantelis::Vector<features_of<decltype(model)>()> staging{};
        for (std::size_t i = 0; i < x.rows(); ++i) {
            const auto result = op(model, x.row_or_gather(i, staging.data()));
            if (result.error) vt::raise_value_error(std::string(vantelis::lda_message(*result.error)));
            out[i] = result.value;
        }
    });
    return out;
}

vt::NewArray<std::int64_t> lda_predict(const PyLda& self, Features x) {
    return per_row<std::int64_t>(self, x, [](const auto& m, const double* row) { return m.predict(row); });
}

vt::NewArray<double> lda_predict_proba(const PyLda& self, Features x) {
    return per_row<double>(self, x, [](const auto& m, const double* row) { return m.predict_proba(row); });
}

vt::NewArray<double> lda_decision_function(const PyLda& self, Features x) {
    return per_row<double>(self, x, [](const auto& m, const double* row) { return m.decision_value(row); });
}

// A label other than 0 or 1 never matches a prediction. No rows give 0/0, a NaN.
double lda_score(const PyLda& self, Features x, Labels y) {
    check_labelled(self, x, y);
    vt::NewArray<std::int64_t> predicted =
        per_row<std::int64_t>(self, x, [](const auto& m, const double* row) { return m.predict(row); });
    std::size_t correct = 0;
    for (std::size_t i = 0; i < x.rows(); ++i)
        if (predicted.data()[i] == y[i]) ++correct;
    return static_cast<double>(correct) / static_cast<double>(x.rows());
}

bool lda_is_fitted(const PyLda& self) {
    return self.model.visit([](const auto& model) { return model.fitted; });
}

vt::NewArray<double> lda_weights(const PyLda& self) {
    if (!lda_is_fitted(self)) vt::raise_value_error(kNotFitted);
    vt::NewArray<double> out({self.features});
    self.model.visit([&](const auto& model) { std::copy(model.weights.begin(), model.weights.end(), out.data()); });
    return out;
}

double lda_threshold(const PyLda& self) {
    return self.model.visit([](const auto& model) { return model.threshold; });
}

std::uint64_t lda_features(const PyLda& self) { return self.features; }

std::string lda_repr(const PyLda& self) {
    return vt::cat("Lda(features=", self.features, ", fitted=", lda_is_fitted(self), ")");
}

}  // namespace

const vt::ClassDef& lda_class() {
    static const vt::ClassDef& def = vt::keep_class<PyLda>(
        vt::ClassBuilder<PyLda>("Lda", kLdaDoc, "(features, shrinkage=0.01)")
            .constructor<&make_lda>()
            .method<&lda_fit>("fit", kFitDoc)
            .method<&lda_predict>("predict", kPredictDoc)
            .method<&lda_predict_proba>("predict_proba", kPredictProbaDoc)
            .method<&lda_decision_function>("decision_function", kDecisionDoc)
            .method<&lda_score>("score", kScoreDoc)
            .getter<&lda_weights>("weights", "Discriminant weights (unit norm direction).")
            .getter<&lda_threshold>("threshold", "Decision threshold.")
            .getter<&lda_is_fitted>("is_fitted", "Whether the model has been fitted.")
            .getter<&lda_features>("features", "Number of features.")
            .repr<&lda_repr>());
    return def;
}
