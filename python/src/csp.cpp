// AdaptiveCsp: two-class common spatial patterns trained incrementally, as a Python class.
// The arithmetic lives in core/src/csp.hpp; this file checks what Python hands in, picks the
// (channels, filters) instantiation and moves arrays in and out.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bind/kernel.hpp"
#include "csp.hpp"

namespace {

// Shorthand for the core class at a compile-time channel count C and filter count F; each
// alternative of CspCores below is one of these.
template <std::size_t C, std::size_t F>
using Csp = vantelis::AdaptiveCsp<C, F>;

// One alternative per supported (channels, filters) pair. Each core is held on the heap, allocated
// once at construction: its two covariance accumulators make a 64-channel core about 70 KiB, which
// a 4-channel object should not carry.
using CspCores = vt::Sized<Csp<4, 2>, Csp<4, 4>, Csp<8, 2>, Csp<8, 4>, Csp<8, 6>, Csp<16, 2>, Csp<16, 4>,
                           Csp<16, 6>, Csp<32, 2>, Csp<32, 4>, Csp<32, 6>, Csp<64, 2>, Csp<64, 4>, Csp<64, 6>>;

// Python-side object: core holds the one core built by make, while channels and filters repeat its
// C and F at run time so size checks, getters and repr can read them without visiting the variant.
struct PyAdaptiveCsp {
    // Filled once in make through emplace; every method reaches the core through visit, whose
    // lambda sees the concrete Csp<C, F>, so kChannels and kFilters are compile-time constants
    // there.
    CspCores core;
    // Compared with the sizes of Python arrays before any core call, because the core reads a
    // fixed C values per row.
    std::uint64_t channels;
    std::uint64_t filters;
};

// Class docstring for the ClassBuilder; the method docstrings below open with a "name($self, ...)"
// line followed by "--" and a blank line, which Python takes as the method's text signature rather
// than as docstring text.
constexpr const char* kCspDoc =
    "Common Spatial Patterns (CSP) for two-class motor imagery BCI.\n"
    "\n"
    "CSP finds spatial filters that maximize the variance ratio between two classes. It is\n"
    "essential for motor imagery tasks such as left versus right hand imagination. Trials of\n"
    "each class are accumulated into running covariances (S1 and S2: np.cov of all the rows of\n"
    "the class so far, ddof=1); recompute_filters() then solves the regularized generalized\n"
    "eigenproblem S1 w = lambda (S1 + S2 + regularization * I) w. Each filter is an eigenvector\n"
    "scaled to unit Euclidean length (its sign is arbitrary), and the rows of filters() are\n"
    "ordered by eigenvalue, largest first: the filters/2 with the largest eigenvalues (most\n"
    "variance in class 1), then the filters/2 with the smallest (most in class 2), the last row\n"
    "having the smallest of all. The rows do not alternate between the classes.\n"
    "scipy.linalg.eigh(S1, S1 + S2 + regularization * np.eye(channels)) gives the same vectors\n"
    "in ascending order, each scaled to (S1 + S2 + regularization * I)-norm 1 instead. Filters\n"
    "change only when recompute_filters() is called. channels is one of 4, 8, 16, 32, 64 and\n"
    "filters one of 2, 4, 6 (at most channels).\n"
    "\n"
    "min_samples counts rows (samples, not trials): recompute_filters() needs at least that many\n"
    "in each class. A class of fewer than two rows, which min_samples 0 or 1 lets through, enters\n"
    "the eigenproblem with a zero covariance (where np.cov with ddof=1 has none), so the filters\n"
    "then do not depend on that class's row at all.\n"
    "\n"
    "A NaN or infinite value in a trial stays in its class's covariance: once that class holds\n"
    "two or more rows, every later recompute_filters() fails (EigenDecompositionFailed) until\n"
    "reset(), while the filters of an earlier successful recompute stay in use.\n"
    "\n"
    "The regularization is an absolute amount added to the diagonal of the composite covariance.\n"
    "Its default of 1e-6 assumes data scaled like microvolts (variances of order one); for data in\n"
    "volts, scale it down with the variances.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import numpy as np\n"
    "import vantelis as vtl\n"
    "\n"
    "rng = np.random.default_rng(0)\n"
    "csp = vtl.AdaptiveCsp(channels=8, filters=4)\n"
    "for _ in range(5):\n"
    "    left = rng.standard_normal((200, 8))  # one trial: (samples, channels)\n"
    "    left[:, 0] *= 3.0  # left-hand imagery: strong on channel 0\n"
    "    right = rng.standard_normal((200, 8))\n"
    "    right[:, 7] *= 3.0  # right-hand imagery: strong on channel 7\n"
    "    csp.update_class1(left)\n"
    "    csp.update_class2(right)\n"
    "csp.recompute_filters()\n"
    "features = csp.apply(rng.standard_normal(8))  # K = 4 features per sample\n"
    "```";

constexpr const char* kUpdate1Doc =
    "update_class1($self, trial)\n--\n\n"
    "Update with a class 1 trial (e.g., left hand).\n"
    "\n"
    "The rows are added, in order, to the class 1 covariance; the filters do not change until\n"
    "recompute_filters() is called.\n"
    "\n"
    "Args:\n"
    "    trial: Trial data as a 2D float64 array with shape (samples, channels), C or Fortran order.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    csp = vtl.AdaptiveCsp(8, 4)\n"
    "    csp.update_class1(np.random.default_rng(0).standard_normal((500, 8)))\n"
    "    ```";

constexpr const char* kUpdate2Doc =
    "update_class2($self, trial)\n--\n\n"
    "Update with a class 2 trial (e.g., right hand).\n"
    "\n"
    "The rows are added, in order, to the class 2 covariance; the filters do not change until\n"
    "recompute_filters() is called.\n"
    "\n"
    "Args:\n"
    "    trial: Trial data as a 2D float64 array with shape (samples, channels), C or Fortran order.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import numpy as np\n"
    "    import vantelis as vtl\n"
    "\n"
    "    csp = vtl.AdaptiveCsp(8, 4)\n"
    "    csp.update_class2(np.random.default_rng(0).standard_normal((500, 8)))\n"
    "    ```";

constexpr const char* kRecomputeDoc =
    "recompute_filters($self)\n--\n\n"
    "Recompute CSP filters from accumulated training data.\n"
    "\n"
    "Must be called after training with update_class1/update_class2 before applying filters to\n"
    "new data. A failed recompute keeps any earlier filters. Once a class has taken a NaN or\n"
    "infinite value, every recompute fails until reset().\n"
    "\n"
    "Raises:\n"
    "    ValueError: If not enough samples in either class (InsufficientData), or if the\n"
    "        generalized eigenproblem fails (EigenDecompositionFailed).";

constexpr const char* kApplyDoc =
    "apply($self, sample)\n--\n\n"
    "Apply CSP spatial filters to a sample.\n"
    "\n"
    "Args:\n"
    "    sample: Single sample as a contiguous 1D float64 array of shape (channels,).\n"
    "\n"
    "Returns:\n"
    "    CSP features as a 1D float64 array of shape (filters,).\n"
    "\n"
    "Raises:\n"
    "    ValueError: If filters are not yet computed.";

constexpr const char* kApplyBlockDoc =
    "apply_block($self, block)\n--\n\n"
    "Apply CSP to a block of samples.\n"
    "\n"
    "Row t of the result is exactly what apply() gives for row t of the block.\n"
    "\n"
    "Args:\n"
    "    block: Block of samples as a 2D float64 array (samples, channels), C or Fortran order.\n"
    "\n"
    "Returns:\n"
    "    CSP features as a 2D float64 array (samples, filters).";

constexpr const char* kFiltersDoc =
    "filters($self)\n--\n\n"
    "Get the computed spatial filters.\n"
    "\n"
    "Returns:\n"
    "    Filter coefficients as a 2D float64 array (filters, channels), one filter per row, or\n"
    "    None if filters are not yet computed.";

// Builds the object for Python's constructor; unset optional arguments fall back to 100 rows and
// 1e-6, the same defaults written in the signature string at registration.
PyAdaptiveCsp make(std::uint64_t channels, std::uint64_t filters, std::optional<std::uint64_t> min_samples,
                   std::optional<double> regularization) {
    const std::uint64_t min_count = min_samples.value_or(100);
    const double reg = regularization.value_or(1e-6);
    // The core starts empty and is filled by the nested dispatch below; made records whether a
    // supported (channels, filters) pair was found.
    PyAdaptiveCsp self{CspCores{}, channels, filters};
    bool made = false;
    // with_size runs its lambda with a compile-time size constant when the run-time value is one
    // of the listed sizes, so the nesting picks one of 5 x 3 pairs.
    vt::with_size<4, 8, 16, 32, 64>(channels, [&](auto c) {
        vt::with_size<2, 4, 6>(filters, [&](auto f) {
            constexpr std::size_t C = decltype(c)::value;
            constexpr std::size_t F = decltype(f)::value;
            // Pairs with F above C are cut at compile time, so emplace is never asked for a type
            // missing from CspCores, such as Csp<4, 6>; channels 4 with filters 6 therefore leaves
            // made false.
            if constexpr (F <= C) {
                self.core.emplace<Csp<C, F>>(min_count, reg);
                made = true;
            }
        });
    });
    // Reached for an unlisted channel or filter count and for filters above channels, e.g. (12, 2)
    // or (4, 6).
    if (!made)
        vt::raise_value_error(vt::cat("Unsupported channels/filters combination: (", channels, ", ", filters,
                                      "). Supported channels: 4, 8, 16, 32, 64. Supported filters: 2, 4, 6 "
                                      "(must be <= channels)."));
    return self;
}

using Trial = vt::Array<double, 2, vt::Layout::Any>;

// The channel count is checked before the layout, as the class promises.
void check_block(const Trial& block, std::uint64_t channels, const char* what) {
    if (block.cols() != channels)
        vt::raise_value_error(vt::cat(what, " has ", block.cols(), " channels, expected ", channels));
    block.require_contiguous();
}

// Shared body of update_class1 and update_class2; ClassOne is fixed at compile time, so the branch
// inside add is resolved when the template is instantiated.
template <bool ClassOne>
void update(PyAdaptiveCsp& self, Trial trial) {
    check_block(trial, self.channels, "Trial");
    self.core.visit([&](auto& core) {
        constexpr std::size_t C = std::remove_cvref_t<decltype(core)>::kChannels;
        const auto add = [&](const double* rows, std::size_t n) {
            if constexpr (ClassOne)
                core.update_class1(rows, n);
            else
                core.update_class2(rows, n);
        };
        // A C-order trial holds its rows back to back, C doubles each, so the whole trial goes to
        // the core in one call covering trial.rows() rows.
        if (!trial.fortran()) {
            add(trial.data(), trial.rows());
            return;
        }
        // In Fortran order a row's channels are not adjacent, so each row is fetched through
        // row_or_gather with this C-double buffer (512 bytes at 64 channels) and added as a
        // one-row update, keeping the row order the docstring promises.
        double staging[C];
        for (std::size_t t = 0; t < trial.rows(); ++t) add(trial.row_or_gather(t, staging), 1);
    });
}

void update_class1(PyAdaptiveCsp& self, Trial trial) { update<true>(self, std::move(trial)); }
void update_class2(PyAdaptiveCsp& self, Trial trial) { update<false>(self, std::move(trial)); }

void recompute_filters(PyAdaptiveCsp& self) {
    // visit returns the lambda's status, so the error, if any, is examined after the heap
    // workspace has been freed.
    const vantelis::SpatialStatus status = self.core.visit([](auto& core) {
        // The solver's working matrices (about 160 KiB at 64 channels) live on the heap for
        // the call, so the call runs on a small thread stack.
        constexpr std::size_t C = std::remove_cvref_t<decltype(core)>::kChannels;
        auto workspace = std::make_unique<vantelis::CspWorkspace<C>>();
        return core.recompute_filters(*workspace);
    });
    // The core's error is reported by name, e.g. InsufficientData while a class holds fewer rows
    // than min_samples.
    if (!vantelis::succeeded(status))
        vt::raise_value_error(vt::cat("Failed to compute CSP filters: ", vantelis::name(vantelis::error_of(status))));
}

// Shared by apply and apply_block so that a failing core call gives the same message in both;
// noreturn lets the loops there continue without a return path after the call.
[[noreturn]] void raise_apply_failed(vantelis::SpatialStatus status) {
    vt::raise_value_error(vt::cat("CSP apply failed: ", vantelis::name(vantelis::error_of(status))));
}

vt::NewArray<double> apply(const PyAdaptiveCsp& self, vt::F64Array1 sample) {
    // Checked first because the core reads exactly C doubles from the sample pointer.
    if (sample.size() != self.channels)
        vt::raise_value_error(vt::cat("Sample has ", sample.size(), " elements, expected ", self.channels));
    // Six slots cover the largest supported filter count; the core writes F values and only the
    // first self.filters of them, which equals F, are copied out, e.g. y[0] and y[1] when filters
    // is 2.
    double y[6];
    const vantelis::SpatialStatus status =
        self.core.visit([&](const auto& core) { return core.apply(sample.data(), y); });
    if (!vantelis::succeeded(status)) raise_apply_failed(status);
    vt::NewArray<double> out({self.filters});
    for (std::size_t f = 0; f < self.filters; ++f) out[f] = y[f];
    return out;
}

vt::NewArray<double> apply_block(const PyAdaptiveCsp& self, Trial block) {
    // Validated before the output is allocated, so a mismatched block raises without building an
    // array.
    check_block(block, self.channels, "Block");
    const std::size_t rows = block.rows();
    // Row-major (rows, filters) output in which row t starts at t * kFilters, e.g. offset 20 for t
    // = 5 with four filters; a block of zero rows skips both loops and returns an empty (0,
    // filters) array.
    vt::NewArray<double> out({rows, self.filters});
    self.core.visit([&](const auto& core) {
        using Core = std::remove_cvref_t<decltype(core)>;
        // Four rows per pass: four times the sums in flight. (The AVX2 build measured slower here.)
        constexpr std::size_t R = 4;
        double staging[R][Core::kChannels];
        double* y = out.data();
        std::size_t t = 0;
        // Whole groups of four go through apply_rows and the remaining 0 to 3 rows fall to the
        // single-row loop; 10 rows, for instance, give passes at t = 0 and 4 and single calls for
        // rows 8 and 9.
        for (; t + R <= rows; t += R) {
            const double* x[R];
            double* yr[R];
            for (std::size_t r = 0; r < R; ++r) {
                // Each of the four rows gets its own staging buffer, since all four pointers must
                // stay valid until apply_rows reads them together.
                x[r] = block.row_or_gather(t + r, staging[r]);
                yr[r] = y + (t + r) * Core::kFilters;
            }
            const vantelis::SpatialStatus status = core.apply_rows(x, yr);
            // A failure raises from inside the visit, and the partly written output is dropped
            // with the exception.
            if (!vantelis::succeeded(status)) raise_apply_failed(status);
        }
        // Here staging[0] can serve every row because each apply finishes reading its row before
        // the next gather.
        for (; t < rows; ++t) {
            const vantelis::SpatialStatus status =
                core.apply(block.row_or_gather(t, staging[0]), y + t * Core::kFilters);
            if (!vantelis::succeeded(status)) raise_apply_failed(status);
        }
    });
    return out;
}

std::optional<vt::NewArray<double>> filters(const PyAdaptiveCsp& self) {
    return self.core.visit([&](const auto& core) -> std::optional<vt::NewArray<double>> {
        using Core = std::remove_cvref_t<decltype(core)>;
        // ready stays false until a recompute succeeds, and the Python side sees that as None.
        if (!core.ready) return std::nullopt;
        vt::NewArray<double> out({Core::kFilters, Core::kChannels});
        // core.filters holds kFilters rows of kChannels doubles each, so a flat copy makes row f
        // of the result filter f.
        std::copy(core.filters, core.filters + Core::kFilters * Core::kChannels, out.data());
        return out;
    });
}

void reset(PyAdaptiveCsp& self) {
    // Only the core is cleared; channels and filters are kept, so the object keeps its size and
    // can be trained again.
    self.core.visit([](auto& core) { core.reset(); });
}

bool is_ready(const PyAdaptiveCsp& self) {
    return self.core.visit([](const auto& core) { return core.ready; });
}
std::uint64_t class1_count(const PyAdaptiveCsp& self) {
    // Counts rows, the unit that min_samples is checked against, not trials.
    return self.core.visit([](const auto& core) { return core.class1.count; });
}
std::uint64_t class2_count(const PyAdaptiveCsp& self) {
    return self.core.visit([](const auto& core) { return core.class2.count; });
}
std::uint64_t channels(const PyAdaptiveCsp& self) { return self.channels; }
std::uint64_t num_filters(const PyAdaptiveCsp& self) { return self.filters; }

std::string repr(const PyAdaptiveCsp& self) {
    return vt::cat("AdaptiveCsp(channels=", self.channels, ", filters=", self.filters, ", is_ready=", is_ready(self),
                   ")");
}

}  // namespace

const vt::ClassDef& adaptive_csp_class() {
    // A function-local static, so the class is built on the first call only and later calls return
    // the same ClassDef.
    static const vt::ClassDef& def = vt::keep_class<PyAdaptiveCsp>(
        vt::ClassBuilder<PyAdaptiveCsp>("AdaptiveCsp", kCspDoc,
                                        "(channels, filters, min_samples=100, regularization=1e-6)")
            .constructor<&make>()
            .method<&update_class1>("update_class1", kUpdate1Doc)
            .method<&update_class2>("update_class2", kUpdate2Doc)
            .method<&recompute_filters>("recompute_filters", kRecomputeDoc)
            .method<&apply>("apply", kApplyDoc)
            .method<&apply_block>("apply_block", kApplyBlockDoc)
            .method<&filters>("filters", kFiltersDoc)
            .getter<&is_ready>("is_ready", "Check if filters are ready for use.")
            .getter<&class1_count>("class1_count", "Get the number of samples accumulated for class 1.")
            .getter<&class2_count>("class2_count", "Get the number of samples accumulated for class 2.")
            .getter<&channels>("channels", "Get the number of channels.")
            .getter<&num_filters>("num_filters", "Get the number of filters.")
            .method<&reset>("reset", "reset($self)\n--\n\nReset all state (training data and filters).")
            .repr<&repr>());
    return def;
}
