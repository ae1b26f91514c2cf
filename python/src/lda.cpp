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

// The model variant and its feature count. features is set only after a model exists, and every
// X's column count is checked against it.
struct PyLda {
    LdaModels model;
    std::uint64_t features = 0;
};

// Contiguity of X and y is checked at a fixed point of each call, after some shape checks.
using Features = vt::Array<double, 2, vt::Layout::Any>;
using Labels = vt::Array<std::int64_t, 1, vt::Layout::Any>;

// The class docstring. The constructor's text signature, with the same 0.01 default for shrinkage
// that make_lda applies, is passed separately.
constexpr const char* kLdaDoc =
    "Fisher's Linear Discriminant Analysis for binary classification.\n"
    "\n"
    "The standard classifier paired with CSP for motor imagery BCI.\n"
    "Computes the optimal linear projection that maximizes class separability.\n"
    "\n"
    "The pooled within-class scatter is shrunk towards a scaled identity by `shrinkage`\n"
    "(0 to 1), which keeps the fit usable when features are correlated or outnumber the\n"
    "trials. Features are float64 arrays of shape (n_samples, features) with features one of\n"
    "2, 4, 6, 8, 12, 16, 32, 64. Labels must be an int64 array: rows labelled 0 form class 0\n"
    "and rows with any other label form class 1; predictions are 0 or 1. Each class needs at\n"
    "least two rows. A positive decision value means the class-0 side. X and y must be\n"
    "contiguous, in C or Fortran order: a strided view such as X[:, ::2] raises TypeError\n"
    "\"The given array is not contiguous\" (np.ascontiguousarray makes a copy that is).\n"
    "\n"
    "The two classes are taken as equally likely, whatever their sizes: the threshold is the\n"
    "midpoint between the projected class means. scikit-learn's LinearDiscriminantAnalysis\n"
    "takes its priors from the class sizes by default, so on unbalanced classes the two\n"
    "disagree (on a 100/400 split of classes 1 to 2 standard deviations apart they agreed on a\n"
    "median 62 % to 83 % of the predictions). The direction is the same:\n"
    "Lda(features, shrinkage) predicts class 1 exactly where\n"
    "LinearDiscriminantAnalysis(solver=\"lsqr\", shrinkage=shrinkage).fit(X, y)\n"
    ".decision_function(rows) > log(n1 / n0), n0 and n1 the numbers of training rows labelled\n"
    "0 and 1, and decision_function here is log(n1 / n0) minus that value, times a positive\n"
    "constant.\n"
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

// The docstring of fit; its "fit(...)\n--\n\n" head is the text signature Python shows for the
// method.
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
    "Units: multiplying every feature by one factor, or adding an offset to any feature, leaves\n"
    "the predictions and probabilities as they are (the decisions scale with the factor).\n"
    "Giving one feature units of its own does so at shrinkage=0 only: the shrinkage target,\n"
    "trace(S) / n_features times the identity, adds one amount to every feature's scatter, so\n"
    "it mixes the features' units. At the default 0.01, multiplying the last of 4, 8 or 16\n"
    "features by 100 changed a median 32 %, 26 % and 16 % of the predictions (50 data sets of\n"
    "two correlated Gaussian classes of 50 training rows each; at 8 features the accuracy fell\n"
    "from 0.98 to 0.73). For features in units of their own, standardise them first (divide\n"
    "each by its standard deviation over the training rows, as scikit-learn's StandardScaler\n"
    "does, and the rows to predict by the same values), or use shrinkage=0.\n"
    "\n"
    "Without shrinkage each feature may have units of its own within about 1e150 of the\n"
    "others. Farther apart, the smaller features' squares fall among the subnormal numbers,\n"
    "and the fit loses accuracy, then is refused (first as too close to zero, then as\n"
    "singular). Measured on two Gaussian classes of 3 * n_features rows each, correlated\n"
    "features, class means 2 within-class standard deviations apart (Mahalanobis distance 2),\n"
    "no shrinkage, the last feature multiplied by the factor: the median over 50 data sets of\n"
    "the largest error of the probabilities of 50 rows drawn from the classes, and how many of\n"
    "the 50 fits were refused (with the class means 0.5 to 8 standard deviations apart the\n"
    "errors stay within a factor of 4 of these):\n"
    "\n"
    "    factor   2 features         8 features         64 features\n"
    "    1e150    2e-16              6e-16              4e-15\n"
    "    1e156    2e-12              2e-11              2e-10\n"
    "    1e158    3e-8               1e-7               3e-6\n"
    "    1e160    3e-4, 1 refused    5e-3, 5 refused    2e-2, 14 refused\n"
    "    1e162    0.1, 48 refused    all refused        all refused\n"
    "\n"
    "Dividing the last feature instead leaves one feature small rather than all the others:\n"
    "the errors are smaller (7e-6 to 2e-5 at 1e160 for 2 to 64 features), refusals start at\n"
    "about 1e160, and every fit is refused at 1e163. With shrinkage such fits go through, the\n"
    "far smaller features then playing no part in them.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If a class has fewer than 2 rows, the shrunk scatter is singular, or the\n"
    "        features are so close to zero (subnormal) that their spread has no finite reciprocal.\n"
    "        Singular means one of two bounds, both taken after each feature is multiplied by\n"
    "        the power of two that brings its diagonal element of the shrunk scatter (its sum of\n"
    "        squared deviations from the class means over all training rows, shrunk) into\n"
    "        [0.5, 2): the Cholesky factorisation of that matrix meets a pivot that is not\n"
    "        positive or a diagonal element of the factor of at most 1e-15; or the solution in\n"
    "        those scaled features has a norm below 1e-15, which it has when the class means are\n"
    "        closer than about 1e-15 * sqrt(n_samples) within-class standard deviations\n"
    "        (Mahalanobis distance), equal means included. Without shrinkage the first bound is\n"
    "        met through rounding: a feature that the others predict, within the classes, up to\n"
    "        a residual standard deviation below about 1e-8 of its own leaves a pivot of\n"
    "        rounding size, and such fits were refused in 40 % to 75 % of 40 data sets (2 to 64\n"
    "        features) and passed in the rest, along a direction that rounding sets; from 1e-7\n"
    "        none was refused. So an exactly singular scatter can pass too. On two Gaussian\n"
    "        classes of 20 rows of 8 features (values on a grid of 2^-20, so that sums are\n"
    "        exact), no shrinkage, the fit passed in 22 of 100 data sets with the last feature 4\n"
    "        times the first, and in 45 of 100 with the last feature the sum of the first two\n"
    "        (4 features and 12 rows per class: 23 and 46; 64 features and 192 rows: 35 and 55).";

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
    "The value is logistic(d / s) = 1 / (1 + exp(-d / s)), d the decision_function value of\n"
    "the row and s the pooled standard deviation of the n training rows' decisions about\n"
    "their class's mean decision (their squared deviations summed over both classes and\n"
    "divided by n - 2). It orders rows as d does, but it is not the posterior probability of\n"
    "class 0. Under the model's own assumptions (two Gaussian classes of that spread along the\n"
    "weights, equally likely), the posterior is logistic(d * D / s**2), D the distance between\n"
    "the projected class means (the mean decision of the class-0 training rows minus that of\n"
    "the class-1 rows); the two agree only where D = s. For well separated classes this value\n"
    "is far too timid: with D = 2.9 s it is 0.81 at the class-0 mean, where the posterior is\n"
    "0.9853, and of the rows it scores 0.13 to 0.17, drawn equally from both classes, 0.66 % are\n"
    "class 0 under that model. At shrinkage=0 and for balanced classes, scikit-learn's\n"
    "LinearDiscriminantAnalysis(solver=\"lsqr\").predict_proba gives\n"
    "logistic(d * D / s**2 * n / (n - 2)), its scatter being divided by n. With shrinkage that\n"
    "relation no longer holds, by an amount that depends on the data. Take 300 training rows of\n"
    "8 features per class, the classes 1 or 3 standard deviations apart (Mahalanobis distance),\n"
    "and the largest difference over 4000 rows drawn equally from both classes. Over 5000 such\n"
    "data sets of correlated features (standard normal rows times I + G / sqrt(8), G a standard\n"
    "normal matrix drawn per data set) its median was 5e-3 at shrinkage=0.01 (the default) and\n"
    "1.7e-2 at 0.3, and one data set in 20 went past 3e-2 and 6e-2; over 5000 of independent\n"
    "features of equal variance the medians were 9e-5 and 2.6e-3, and one in 20 went past 3e-4\n"
    "and 8e-3. Classes with next to no spread along the weights (s**2 below\n"
    "1e-15 * (D / 2)**2) take s = D / 2.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 1D float array of logistic(d / s) for each sample: a score of class 0,\n"
    "    0.5 on the threshold, not P(class 0).";

constexpr const char* kDecisionDoc =
    "decision_function($self, X)\n--\n\n"
    "Compute signed distance from decision boundary for samples.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 1D float array. Positive = class 0, negative = class 1.";

// The comparison in lda_score bears this out: y is compared as given, while lda_fit puts every
// nonzero label in class 1.
constexpr const char* kScoreDoc =
    "score($self, X, y)\n--\n\n"
    "Compute classification accuracy.\n"
    "\n"
    "The fraction of rows whose prediction, 0 or 1, equals y as given. fit counts every label\n"
    "other than 0 as class 1, but score does not: with labels 0 and 7 every row labelled 7\n"
    "counts as wrong. Pass (y != 0).astype(np.int64) to score such labels as fit reads them.\n"
    "\n"
    "Args:\n"
    "    X (np.ndarray): 2D float64 array of shape (n_samples, n_features).\n"
    "    y (np.ndarray): 1D int array of true labels (0 or 1).\n"
    "\n"
    "Returns:\n"
    "    float: Accuracy in [0, 1].";

// The message raised when weights are read while the model's fitted flag is false.
constexpr const char* kNotFitted = "LDA model has not been fitted yet";

// Gives a model type's feature count from the size of its Row array, for example 8 for Lda<8>.
// remove_cvref strips the reference and const that the visit lambdas' auto parameters carry.
template <class Model>
constexpr std::size_t features_of() {
    return std::tuple_size_v<typename std::remove_cvref_t<Model>::Row>;
}

// An omitted shrinkage becomes 0.01. The test is written negated so that NaN, which fails both
// comparisons, is refused along with values outside [0, 1].
PyLda make_lda(std::uint64_t features, std::optional<double> shrinkage_arg) {
    const double shrinkage = shrinkage_arg.value_or(0.01);
    if (!(shrinkage >= 0.0 && shrinkage <= 1.0)) vt::raise_value_error("shrinkage must be in [0, 1]");
    PyLda self;
    // make_sized builds a model only for a listed count and returns false otherwise, so features =
    // 10 raises. The shrinkage check runs first, so a bad shrinkage is reported even when the
    // count is bad too.
    if (!vt::make_sized<LdaModels, 2, 4, 6, 8, 12, 16, 32, 64>(features, self.model, [&](auto f) {
            return std::make_unique<vantelis::Lda<f()>>(shrinkage);
        }))
        vt::raise_value_error("features must be 2, 4, 6, 8, 12, 16, 32, or 64");
    // Set only after a model exists, so features always matches the model held.
    self.features = features;
    return self;
}

// Only the column count is checked; any row count, zero included, passes.
void check_columns(const PyLda& self, const Features& x) {
    if (x.cols() != self.features)
        vt::raise_value_error(vt::cat("X has ", x.cols(), " features, expected ", self.features));
}

// The checks of fit and score, in their order.
void check_labelled(const PyLda& self, const Features& x, const Labels& y) {
    // The order decides which error a call with several faults gets: a wrong column count first,
    // then a non-contiguous y, then a length mismatch, then a non-contiguous X.
    check_columns(self, x);
    y.require_contiguous();
    if (y.size() != x.rows())
        vt::raise_value_error(vt::cat("X has ", x.rows(), " samples but y has ", y.size(), " labels"));
    x.require_contiguous();
}

// Splits the rows by label and passes both classes to the core. Any error the core returns is
// raised as ValueError with the core's message.
void lda_fit(PyLda& self, Features x, Labels y) {
    check_labelled(self, x, y);
    self.model.visit([&](auto& model) {
        // F equals self.features, because the model and the count are set together. Each row's F
        // values are therefore all the columns of X.
        constexpr std::size_t F = features_of<decltype(model)>();
        using Row = vantelis::Vector<F>;
        // Rows are copied into per-class vectors in input order. A label of 0 goes to class0, and
        // every other value, negatives included, goes to class1. With y = [0, 3, 0, -1], rows 0
        // and 2 form class 0 and rows 1 and 3 form class 1.
        std::vector<Row> class0;
        std::vector<Row> class1;
        for (std::size_t i = 0; i < x.rows(); ++i) {
            Row row{};
            // x(i, j) reads by logical position, so C-ordered and Fortran-ordered X give the same
            // rows.
            for (std::size_t j = 0; j < F; ++j) row[j] = x(i, j);
            (y[i] == 0 ? class0 : class1).push_back(row);
        }
        // A fresh workspace is made on the heap for each fit and freed when the call returns.
        const auto scratch = std::make_unique<vantelis::LdaWorkspace<F>>();
        if (const auto error = model.fit(class0, class1, *scratch))
            vt::raise_value_error(std::string(vantelis::lda_message(*error)));
    });
}

// One core call per row, in order; the first error stops the call. X is checked first.
template <class T, class Op>
vt::NewArray<T> per_row(const PyLda& self, const Features& x, Op op) {
    // X's column count and contiguity are checked before the output is allocated or the model is
    // consulted.
    check_columns(self, x);
    x.require_contiguous();
    vt::NewArray<T> out({x.rows()});
    self.model.visit([&](const auto& model) {
        // A scratch row of the model's size. row_or_gather receives it so that a row can be
        // gathered into it when its F values are not already consecutive in memory.
        vantelis::Vector<features_of<decltype(model)>()> staging{};
        for (std::size_t i = 0; i < x.rows(); ++i) {
            const auto result = op(model, x.row_or_gather(i, staging.data()));
            // An error on any row raises at once, and out, with the rows already filled, is
            // dropped.
            if (result.error) vt::raise_value_error(std::string(vantelis::lda_message(*result.error)));
            out[i] = result.value;
        }
    });
    return out;
}

// Returns one int64 per row, the value the core's predict gives for that row.
vt::NewArray<std::int64_t> lda_predict(const PyLda& self, Features x) {
    return per_row<std::int64_t>(self, x, [](const auto& m, const double* row) { return m.predict(row); });
}

// Same per-row path as predict, returning the core's predict_proba value as float64.
vt::NewArray<double> lda_predict_proba(const PyLda& self, Features x) {
    return per_row<double>(self, x, [](const auto& m, const double* row) { return m.predict_proba(row); });
}

// Same per-row path, returning the core's signed decision value for each row.
vt::NewArray<double> lda_decision_function(const PyLda& self, Features x) {
    return per_row<double>(self, x, [](const auto& m, const double* row) { return m.decision_value(row); });
}

// A label other than 0 or 1 never matches a prediction. No rows give 0/0, a NaN.
double lda_score(const PyLda& self, Features x, Labels y) {
    // Labels are validated as in fit. per_row then repeats the column and contiguity checks on X,
    // which pass again.
    check_labelled(self, x, y);
    vt::NewArray<std::int64_t> predicted =
        per_row<std::int64_t>(self, x, [](const auto& m, const double* row) { return m.predict(row); });
    std::size_t correct = 0;
    for (std::size_t i = 0; i < x.rows(); ++i)
        if (predicted.data()[i] == y[i]) ++correct;
    return static_cast<double>(correct) / static_cast<double>(x.rows());
}

// Reads the core's fitted flag through whichever model the variant holds.
bool lda_is_fitted(const PyLda& self) {
    return self.model.visit([](const auto& model) { return model.fitted; });
}

vt::NewArray<double> lda_weights(const PyLda& self) {
    // Of the getters, only weights checks the fitted flag.
    if (!lda_is_fitted(self)) vt::raise_value_error(kNotFitted);
    // The length is features, which equals the size of model.weights.
    vt::NewArray<double> out({self.features});
    self.model.visit([&](const auto& model) { std::copy(model.weights.begin(), model.weights.end(), out.data()); });
    return out;
}

// The stored threshold is returned as it is, with no fitted check.
double lda_threshold(const PyLda& self) {
    return self.model.visit([](const auto& model) { return model.threshold; });
}

std::uint64_t lda_features(const PyLda& self) { return self.features; }

// The fitted part comes from lda_is_fitted, so repr shows the core's current flag.
std::string lda_repr(const PyLda& self) {
    return vt::cat("Lda(features=", self.features, ", fitted=", lda_is_fitted(self), ")");
}

}  // namespace

// Built once, on the first call. make_lda is registered as the constructor, with the signature
// string that Python shows.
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
