// epoch_average and XDawnTransformer: averaging of epochs and the xDAWN spatial filter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "erp.hpp"

namespace {

using Epochs = vt::Array<double, 3, vt::Layout::Any>;
using Labels = vt::Array<std::int64_t, 1, vt::Layout::Any>;

// The elements of a contiguous 3-D array in logical (trial, sample, channel) order: the array's
// own memory when it is C-ordered, else a copy.
class LogicalRows {
public:
    // Callers call require_contiguous first, so the array is one block either way. A C-ordered
    // array is borrowed, not copied, and the result must not outlive it; a Fortran-ordered one is
    // copied by copy_to into copy_, which data_ then points at.
    explicit LogicalRows(const Epochs& a) {
        if (!a.fortran()) {
            data_ = a.data();
            return;
        }
        copy_.resize(a.size());
        a.copy_to(copy_.data());
        data_ = copy_.data();
    }
    const double* data() const { return data_; }

private:
    // Filled only for Fortran-ordered input; empty otherwise.
    std::vector<double> copy_;
    const double* data_ = nullptr;
};

// Epoch t of `rows` (each epoch n_samples rows of `channels` values).
vantelis::EpochView epoch_at(const double* rows, std::size_t t, std::size_t n_samples, std::size_t channels) {
    return {rows + t * n_samples * channels, n_samples};
}

// ---- epoch_average ---------------------------------------------------------------------------

vt::NewArray<double> epoch_average(Epochs epochs) {
    const std::size_t n_epochs = epochs.shape(0);
    const std::size_t n_samples = epochs.shape(1);
    const std::size_t channels = epochs.shape(2);
    // Checked before contiguity, so an empty strided array reports emptiness rather than layout.
    if (n_epochs == 0 || n_samples == 0 || channels == 0) vt::raise_value_error("Empty epochs array");
    epochs.require_contiguous();
    std::optional<vt::NewArray<double>> out;
    // The callback runs only when channels is in the list, with C as a compile-time constant;
    // unlike EnvelopeFollower, one channel is not accepted here.
    const bool supported = vt::with_size<2, 4, 8, 16, 32, 64>(channels, [&](auto c) {
        constexpr std::size_t C = c();
        // rows and views live inside the callback and point at epochs or its copy; average_epochs
        // finishes before they go out of scope.
        const LogicalRows rows(epochs);
        std::vector<vantelis::EpochView> views(n_epochs);
        // Each view covers one epoch of n_samples rows of C values, in trial order.
        for (std::size_t e = 0; e < n_epochs; ++e) views[e] = epoch_at(rows.data(), e, n_samples, C);
        out.emplace(vt::NewArray<double>({n_samples, C}, true));
        vantelis::dispatch::run([&] { vantelis::average_epochs<C>(views.data(), n_epochs, out->data(), n_samples); });
    });
    // out is set only on the supported path, so this check must come before the dereference below.
    if (!supported)
        vt::raise_value_error(vt::cat("Unsupported number of channels: ", channels,
                                      ". Supported: 2, 4, 8, 16, 32, 64"));
    return std::move(*out);
}

// ---- XDawnTransformer ------------------------------------------------------------------------

struct PyXDawnTransformer {
    // Each field is set by make_xdawn; the zeros are only placeholders before it runs.
    std::uint64_t channels = 0;
    std::uint64_t filters = 0;
    double regularization = 0.0;
    std::uint64_t max_iters = 0;
    double tol = 0.0;
    // `filters` rows of `channels` weights; empty until the first successful fit.
    std::vector<double> spatial_filters;
};

// Runs f(integral_constant<C>, integral_constant<F>) for the object's (channels, filters) pair;
// the constructor admits only pairs that exist.
template <class Fn>
void with_pair(const PyXDawnTransformer& self, Fn&& f) {
    // The outer with_size's result alone sets found, reflecting only the channel lookup. The inner
    // filter lookup and the k() <= c() test just skip f, and the if constexpr also keeps pairs
    // such as C=2, F=4 from being instantiated. make_xdawn admits only pairs for which f runs.
    const bool found = vt::with_size<2, 4, 8, 16, 32, 64>(self.channels, [&](auto c) {
        vt::with_size<1, 2, 4, 6>(self.filters, [&](auto k) {
            if constexpr (k() <= c()) f(c, k);
        });
    });
    if (!found) vantelis::fail("XDawnTransformer holds an unsupported channel count");
}

// The checks run in order: channels, then filters, then filters ≤ channels. For example,
// channels=4 with filters=6 fails on the third, and channels=3 fails on the first. Omitted options
// default to 1e-6, 30 and 1e-10.
PyXDawnTransformer make_xdawn(std::uint64_t channels, std::uint64_t filters, std::optional<double> regularization,
                              std::optional<std::uint64_t> max_iters, std::optional<double> tol) {
    if (!vt::with_size<2, 4, 8, 16, 32, 64>(channels, [](auto) {}))
        vt::raise_value_error(vt::cat("Unsupported channels: ", channels, ". Supported: 2, 4, 8, 16, 32, 64"));
    if (!vt::with_size<1, 2, 4, 6>(filters, [](auto) {}))
        vt::raise_value_error(vt::cat("Unsupported filters: ", filters, ". Supported: 1, 2, 4, 6"));
    if (filters > channels)
        vt::raise_value_error(vt::cat("Number of filters (", filters, ") cannot exceed channels (", channels, ")"));
    PyXDawnTransformer self;
    self.channels = channels;
    self.filters = filters;
    self.regularization = regularization.value_or(1e-6);
    self.max_iters = max_iters.value_or(30);
    self.tol = tol.value_or(1e-10);
    return self;
}

// Only the channel axis is compared; trial and sample counts are free.
void check_channels(const PyXDawnTransformer& self, const Epochs& x) {
    if (x.shape(2) != self.channels)
        vt::raise_value_error(vt::cat("X has ", x.shape(2), " channels, expected ", self.channels));
}

// Checks run in order: channel count, y contiguity, y length against trials, then X contiguity.
// All of them come before any data is read.
void xdawn_fit(PyXDawnTransformer& self, Epochs x, Labels y) {
    const std::size_t n_trials = x.shape(0);
    const std::size_t n_samples = x.shape(1);
    check_channels(self, x);
    y.require_contiguous();
    if (y.size() != n_trials) vt::raise_value_error(vt::cat("y has ", y.size(), " elements, expected ", n_trials));
    x.require_contiguous();

    with_pair(self, [&](auto c, auto k) {
        constexpr std::size_t C = c();
        constexpr std::size_t F = k();
        const LogicalRows rows(x);
        // Only the label 1 marks a target; every other label is nontarget. Trial order is kept.
        std::vector<vantelis::EpochView> targets;
        std::vector<vantelis::EpochView> nontargets;
        // Targets and nontargets both keep their trial order; for example, y = [1, 0, 2, 1] gives
        // targets 0 and 3, and nontargets 1 and 2.
        for (std::size_t t = 0; t < n_trials; ++t)
            (y[t] == 1 ? targets : nontargets).push_back(epoch_at(rows.data(), t, n_samples, C));
        if (targets.empty() || nontargets.empty())
            vt::raise_value_error("Need at least one target and one nontarget epoch");

        // checked_mul guards the product n_samples·C against overflow and names X in its error;
        // work holds one epoch's worth of values.
        std::vector<double> work(vt::checked_mul(n_samples, C, "X"));
        // The result is written to a local buffer rather than straight into self, so a failed fit
        // leaves any earlier filters in place.
        std::vector<double> fitted(F * C);
        // The workspace is sized by C and allocated on the heap through make_unique.
        auto workspace = std::make_unique<vantelis::XDawnWorkspace<C>>();
        // dispatch::run returns the callback's status; vt::interrupt() is passed through to
        // xdawn_fit along with the iteration limit, regularization and tolerance.
        const vantelis::SpatialStatus status = vantelis::dispatch::run([&] {
            return vantelis::xdawn_fit<C, F>(targets.data(), targets.size(), nontargets.data(), nontargets.size(),
                                             work.data(), n_samples, fitted.data(), self.max_iters,
                                             self.regularization, self.tol, *workspace, vt::interrupt());
        });
        if (!vantelis::succeeded(status))
            vt::raise_value_error(vt::cat("xDAWN failed: ", vantelis::name(vantelis::error_of(status))));
        // Reached only after success; the new F·C filters replace the old ones, and the
        // transformer then counts as fitted.
        self.spatial_filters = std::move(fitted);
    });
}

// Applies the stored F filters to each trial, mapping (trials, samples, channels) to (trials,
// samples, F).
vt::NewArray<double> xdawn_transform(const PyXDawnTransformer& self, Epochs x) {
    // The fitted check comes first, so an unfitted transformer raises before X is examined.
    if (self.spatial_filters.empty()) vt::raise_value_error("Transformer not fitted. Call fit() first.");
    check_channels(self, x);
    x.require_contiguous();
    const std::size_t n_trials = x.shape(0);
    const std::size_t n_samples = x.shape(1);
    // An empty result takes its trailing sizes from its first trial and that trial's first row.
    if (n_trials == 0) return vt::NewArray<double>({0, 0, 0});
    if (n_samples == 0) return vt::NewArray<double>({n_trials, 0, 0});

    std::optional<vt::NewArray<double>> out;
    with_pair(self, [&](auto c, auto k) {
        constexpr std::size_t C = c();
        constexpr std::size_t F = k();
        const LogicalRows rows(x);
        // Shape (n_trials, n_samples, F); both sizes are nonzero past the early returns above.
        out.emplace(vt::NewArray<double>({n_trials, n_samples, F}));
        // For example, 200 samples and 2 filters give 400 output values per trial, while the input
        // stride per trial is n_samples·C.
        const std::size_t trial_values = n_samples * F;
        const auto all_trials = [&] {
            // Trials are independent, so each one reads its own input block and writes its own
            // output block.
            for (std::size_t t = 0; t < n_trials; ++t)
                vantelis::xdawn_transform<C, F>(rows.data() + t * n_samples * C, n_samples,
                                                self.spatial_filters.data(), out->data() + t * trial_values,
                                                n_samples);
        };
        // Only the four-filter-wide form gains from the AVX2 build; the narrow loop measured slower there.
        if constexpr (F >= 4)
            vantelis::dispatch::run(all_trials);
        else
            all_trials();
    });
    return std::move(*out);
}

// max_iters and tol are not shown; fitted turns True after the first successful fit.
std::string xdawn_repr(const PyXDawnTransformer& self) {
    return vt::cat("XDawnTransformer(channels=", self.channels, ", filters=", self.filters,
                   ", regularization=", self.regularization,
                   ", fitted=", self.spatial_filters.empty() ? "False" : "True", ")");
}

// Only the label 1 marks a target, matching the test in xdawn_fit.
constexpr const char* kXDawnDoc =
    "sklearn-compatible xDAWN spatial filter transformer for ERP analysis.\n"
    "\n"
    "Learns spatial filters that maximize the signal-to-signal-plus-noise ratio\n"
    "of event-related potentials.\n"
    "\n"
    "The regularization is an absolute amount added to the diagonal of the covariance of all the\n"
    "data: its default of 1e-6 assumes data scaled like microvolts (variances of order one); for\n"
    "data in volts, pass a smaller value, scaled down with the variances (about 1e-16).\n"
    "\n"
    "X is a float64 array and y an int64 array (no conversion of either), both contiguous, in C\n"
    "or Fortran order: a strided view raises TypeError \"The given array is not contiguous\".\n"
    "Only the label 1 marks a target; every other label is nontarget.\n"
    "\n"
    "X is (trials, samples, channels): MNE's and pyRiemann's epochs are (trials, channels,\n"
    "samples), and their X.transpose(0, 2, 1) is a strided view, so pass\n"
    "np.ascontiguousarray(X.transpose(0, 2, 1)).\n"
    "\n"
    "With scikit-learn, fit(X, y) and transform(X) take NumPy arrays as its transformers do (X\n"
    "with three axes), and the filtered epochs, (trials, samples, filters), reshaped to 2-D,\n"
    "X_filtered.reshape(len(X_filtered), -1), feed its classifiers. It is not a scikit-learn\n"
    "estimator, however: fit returns None, not self, and there is no get_params, set_params or\n"
    "fit_transform, so sklearn.base.clone raises TypeError, and a Pipeline holding it fails at\n"
    "fit, as does anything that clones it (cross_val_score, GridSearchCV). Fit it yourself, on\n"
    "each training fold when cross-validating, and hand the transformed epochs on.\n"
    "\n"
    "Parameters:\n"
    "    channels (int): Number of EEG channels (2, 4, 8, 16, 32, or 64).\n"
    "    filters (int): Number of spatial filters to extract (1, 2, 4, or 6), at most channels.\n"
    "    regularization (float): Regularization for covariance matrices. Default: 1e-6.\n"
    "    max_iters (int): Max iterations for eigenvalue decomposition. Default: 30.\n"
    "    tol (float): Convergence tolerance. Default: 1e-10.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "    from sklearn.discriminant_analysis import LinearDiscriminantAnalysis\n"
    "\n"
    "    xdawn = vtl.XDawnTransformer(channels=8, filters=2)\n"
    "    rng = np.random.default_rng(0)\n"
    "    X = rng.standard_normal((100, 200, 8))  # (trials, samples, channels), float64\n"
    "    y = rng.integers(0, 2, size=100, dtype=np.int64)  # 1 = target, 0 = nontarget\n"
    "    xdawn.fit(X, y)\n"
    "    X_filtered = xdawn.transform(X)\n"
    "    print(X_filtered.shape)  # (100, 200, 2)\n"
    "    lda = LinearDiscriminantAnalysis().fit(X_filtered.reshape(len(X_filtered), -1), y)\n"
    "    ```";

}  // namespace

// Built once on the first call, like envelope_follower_class; later calls return the same
// definition.
const vt::ClassDef& xdawn_class() {
    static const vt::ClassDef& def = vt::keep_class<PyXDawnTransformer>(
        vt::ClassBuilder<PyXDawnTransformer>("XDawnTransformer", kXDawnDoc,
                                             "(channels, filters, regularization=1e-6, max_iters=30, tol=1e-10)")
            .constructor<&make_xdawn>()
            .method<&xdawn_fit>("fit",
                                "fit($self, X, y)\n--\n\n"
                                "Fit xDAWN spatial filters from labeled epochs.\n\n"
                                "Args:\n"
                                "    X (np.ndarray): Epochs with shape (n_trials, n_samples, n_channels).\n"
                                "    y (np.ndarray): Labels with shape (n_trials,). 1 for target, 0 for nontarget.\n\n"
                                "Returns:\n"
                                "    None, not self (xdawn.fit(X, y).transform(X) raises AttributeError). The\n"
                                "    filters are kept in the transformer.")
            .method<&xdawn_transform>("transform",
                                      "transform($self, X)\n--\n\n"
                                      "Transform epochs using learned spatial filters.\n\n"
                                      "Args:\n"
                                      "    X (np.ndarray): Epochs with shape (n_trials, n_samples, n_channels).\n\n"
                                      "Returns:\n"
                                      "    np.ndarray: Filtered epochs with shape (n_trials, n_samples, n_filters).")
            .repr<&xdawn_repr>());
    return def;
}

void register_erp_functions(PyObject* module) {
    // static keeps the PyMethodDef entries alive for the life of the module, since CPython
    // function objects keep pointers to them.
    static PyMethodDef defs[] = {
        vt::function<&epoch_average>(
            "epoch_average",
            "epoch_average(epochs)\n--\n\n"
            "Compute average ERP across multiple epochs.\n\n"
            "The epochs must be float64 (any other dtype raises TypeError, with no conversion:\n"
            "pass epochs.astype(np.float64)) and contiguous, in C or Fortran order: a strided view\n"
            "raises TypeError \"The given array is not contiguous\". n_channels is one of 2, 4, 8,\n"
            "16, 32, 64.\n\n"
            "Args:\n"
            "    epochs (np.ndarray): 3D float64 array of shape (n_trials, n_samples, n_channels).\n\n"
            "Returns:\n"
            "    np.ndarray: Average epoch with shape (n_samples, n_channels).\n\n"
            "Example:\n"
            "    ```python\n"
            "    import numpy as np\n"
            "    import vantelis as vtl\n"
            "\n"
            "    epochs = np.random.default_rng(0).standard_normal((10, 100, 8))\n"
            "    avg = vtl.epoch_average(epochs)\n"
            "    print(avg.shape)  # (100, 8)\n"
            "    ```"),
    };
    // Each entry becomes a module-level function; the XDawnTransformer class is then added to the
    // same module.
    for (PyMethodDef& def : defs) vt::add_function(module, def);
    vt::add_class(module, xdawn_class());
}
