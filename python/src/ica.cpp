// Ica: FastICA for 4, 8, 16, 32 or 64 channels as a Python class.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "ica.hpp"

namespace {

using vantelis::IcaContrast;
using vantelis::IcaModel;

// The model of the chosen channel count, allocated once at construction: an object is as big as
// its own configuration, not as the 64-channel one.
using IcaModels = vt::Sized<IcaModel<4>, IcaModel<8>, IcaModel<16>, IcaModel<32>, IcaModel<64>>;

// The Python object's state: a model sized to the channel count, plus the channel count and
// contrast kept beside it. With these, the argument checks, the matrix getters and repr need no
// visit to read them.
struct PyIca {
    // Holds one of five alternatives, chosen in make_ica and never replaced. Every method reaches
    // the model only through visit.
    IcaModels model;
    // Equal to the C of the active IcaModel<C>. check_rows compares each array's column count
    // against it, and matrix_copy sizes its output from it.
    std::uint64_t channels = 0;
    // Read only by repr in this file; the model received its own copy of the contrast when it was
    // built.
    IcaContrast contrast = IcaContrast::LogCosh;
};

// A data or sources argument: its contiguity is checked after its channel count.
using Rows = vt::Array<double, 2, vt::Layout::Any>;

constexpr const char* kIcaDoc =
    "Independent Component Analysis (FastICA) for blind source separation.\n"
    "\n"
    "Decomposes multi-channel signals into statistically independent sources.\n"
    "The primary use case is artifact removal in EEG: decompose, identify\n"
    "artifact components (eye blinks, muscle, heartbeat), then reconstruct\n"
    "without them.\n"
    "\n"
    "Uses the symmetric (parallel) FastICA algorithm which extracts all\n"
    "components simultaneously, avoiding error accumulation.\n"
    "\n"
    "Rank-deficient data (common-average-referenced, with a flat channel, or with a channel\n"
    "that copies another) has fewer independent directions than channels. \"logcosh\" and \"exp\"\n"
    "fit it: each missing direction gives a source of zero variance up to rounding (a standard\n"
    "deviation below 2e-9, the other sources having 1), and inverse_transform() still rebuilds\n"
    "the data. \"cube\" raises ValueError \"Numerical instability detected (NaN or Inf)\" on such\n"
    "data, where scikit-learn's FastICA(fun='cube') fits common-average-referenced data: use\n"
    "\"logcosh\" or \"exp\" there.\n"
    "\n"
    "The data arrays of fit(), transform(), inverse_transform() and remove_components() are\n"
    "float64, C- or Fortran-ordered: a strided view such as data[::2] raises TypeError \"The\n"
    "given array is not contiguous\", where scikit-learn takes it; pass\n"
    "np.ascontiguousarray(data).\n"
    "\n"
    "Args:\n"
    "    channels (int): One of 4, 8, 16, 32, 64, with every contrast.\n"
    "    contrast (str): \"logcosh\" (also \"log_cosh\"), \"exp\" or \"cube\", in any case.\n"
    "        Default: \"logcosh\".\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "import numpy as np\n"
    "\n"
    "ica = vtl.Ica(channels=4, contrast=\"logcosh\")\n"
    "\n"
    "# data shape: (samples, channels)\n"
    "rng = np.random.default_rng(0)\n"
    "sources = rng.laplace(size=(1000, 4))  # non-Gaussian sources\n"
    "data = sources @ rng.standard_normal((4, 4)).T  # mixed\n"
    "ica.fit(data)\n"
    "\n"
    "# Get independent components\n"
    "sources = ica.transform(data)\n"
    "\n"
    "# Remove artifact component 0\n"
    "cleaned = ica.remove_components(data, [0])\n"
    "```";

// fit below forwards the model's result code and never restores the previous model. So whatever
// model.fit left in place on non-convergence stays, and the projections and is_fitted see it, as
// this docstring says.
constexpr const char* kFitDoc =
    "fit($self, data, max_iter=200, tolerance=1e-4)\n--\n\n"
    "Fit the ICA model to data.\n"
    "\n"
    "A fit that does not converge within max_iter iterations raises and yet stores its last\n"
    "iterate: is_fitted is True afterwards and the projections use that model. Catch the error to\n"
    "keep it, or fit again with a larger max_iter. Every other error leaves the model as it was.\n"
    "\n"
    "Args:\n"
    "    data (np.ndarray): 2D float64 array of shape (samples, channels), contiguous.\n"
    "    max_iter (int): Maximum iterations. Default: 200.\n"
    "    tolerance (float): Convergence tolerance. Default: 1e-4.\n"
    "\n"
    "Raises:\n"
    "    ValueError: With one of these messages:\n"
    "        \"FastICA did not converge within max_iter iterations\" (the model is stored);\n"
    "        \"Insufficient data: need at least 2 * channels samples\";\n"
    "        \"Eigenvalue decomposition failed\" for data holding NaN or inf;\n"
    "        \"Numerical instability detected (NaN or Inf)\" when the update degenerates (the\n"
    "        cube contrast on all-zero or rank-deficient data, samples among the subnormals);\n"
    "        \"Data has {columns} channels, expected {channels}\".";

constexpr const char* kTransformDoc =
    "transform($self, data)\n--\n\n"
    "Transform data to independent components.\n"
    "\n"
    "Args:\n"
    "    data (np.ndarray): 2D float64 array of shape (samples, channels), contiguous.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 2D float64 array of shape (samples, channels) with independent components.";

constexpr const char* kInverseTransformDoc =
    "inverse_transform($self, sources)\n--\n\n"
    "Reconstruct data from independent components.\n"
    "\n"
    "Args:\n"
    "    sources (np.ndarray): 2D float64 array of shape (samples, channels), contiguous.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 2D float64 array of shape (samples, channels) with reconstructed data.";

constexpr const char* kRemoveComponentsDoc =
    "remove_components($self, data, exclude)\n--\n\n"
    "Remove specified components and reconstruct.\n"
    "\n"
    "Transform to IC space, zero out excluded components, then inverse transform.\n"
    "\n"
    "Args:\n"
    "    data (np.ndarray): 2D float64 array of shape (samples, channels), contiguous.\n"
    "    exclude (list[int]): Indices of components to remove. Indices of channels or more are\n"
    "        ignored, not refused, and repeats do nothing more; a negative one raises\n"
    "        OverflowError.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 2D float64 array of shape (samples, channels) with cleaned data.";

// The contrast is parsed before the model is allocated, so an unknown name raises without
// allocating anything. Matching uses the lowered text, while the error quotes the argument as it
// was passed, so "Cube" is accepted and "Tanh" is reported as 'Tanh'.
PyIca make_ica(std::uint64_t channels, std::optional<vt::LowerString> contrast_arg) {
    IcaContrast contrast = IcaContrast::LogCosh;
    if (contrast_arg) {
        const std::string& name = contrast_arg->text;
        // "log_cosh" is an accepted alias and selects the same contrast as "logcosh".
        if (name == "logcosh" || name == "log_cosh")
            contrast = IcaContrast::LogCosh;
        else if (name == "exp")
            contrast = IcaContrast::Exp;
        else if (name == "cube")
            contrast = IcaContrast::Cube;
        else
            vt::raise_value_error(vt::cat("Unknown contrast function '", contrast_arg->original,
                                          "'. Must be 'logcosh', 'exp', or 'cube'."));
    }
    PyIca self;
    // make_sized calls the lambda with the matching count as a constant, so one IcaModel<n> of
    // exactly that size is heap-allocated with the chosen contrast. A count outside the list, such
    // as 12, fails and raises ValueError.
    if (!vt::make_sized<IcaModels, 4, 8, 16, 32, 64>(channels, self.model, [&](auto n) {
            return std::make_unique<IcaModel<n()>>(contrast);
        }))
        vt::raise_value_error("channels must be 4, 8, 16, 32, or 64");
    self.channels = channels;
    self.contrast = contrast;
    return self;
}

// The column count is checked before contiguity. A (1000, 3) strided view given to a 4-channel
// model therefore raises "Data has 3 channels, expected 4", not the contiguity error. The argument
// what supplies "Data" or "Sources" for the message.
void check_rows(const PyIca& self, const Rows& rows, const char* what) {
    if (rows.cols() != self.channels)
        vt::raise_value_error(vt::cat(what, " has ", rows.cols(), " channels, expected ", self.channels));
    rows.require_contiguous();
}

// The rows in logical row-major order: a C-ordered array's own buffer, else a gathered copy.
const double* row_major(const Rows& rows, std::vector<double>& staging) {
    // A C-ordered array is read in place with no copy, while a Fortran-ordered one is gathered
    // into staging in row-major order. The returned pointer may point into staging, so callers
    // declare staging in their own scope, which lasts as long as the pointer is used.
    if (rows.c_contiguous()) return rows.data();
    staging.resize(rows.size());  // the element count of a contiguous array in memory: it cannot wrap
    rows.copy_to(staging.data());
    return staging.data();
}

// Turns a nonzero result code into its text from ica_message and raises it as a ValueError. This
// is why fit's documented messages all arrive as ValueError.
[[noreturn]] void raise_ica_error(std::uint8_t result) {
    vt::raise_value_error(std::string(vantelis::ica_message(result)));
}

// The workspace's placement is fixed at compile time by C: on the stack for 4, 8 and 16 channels,
// on the heap for 32 and 64. Either way it is freed when fit_model returns, because it is not kept
// in the model.
template <std::size_t C>
std::uint8_t fit_model(IcaModel<C>& model, const double* data, std::uint64_t n,
                       std::uint64_t max_iter, double tolerance) {
    // The working matrices of a large fit are too big for a small thread stack.
    if constexpr (C >= 32) {
        auto workspace = std::make_unique<vantelis::IcaWorkspace<C>>();
        return model.fit(data, n, max_iter, tolerance, *workspace, vt::interrupt());
    } else {
        vantelis::IcaWorkspace<C> workspace;
        return model.fit(data, n, max_iter, tolerance, workspace, vt::interrupt());
    }
}

// Order of work: check shape and layout, obtain row-major rows, then visit the model and run
// fit_model inside dispatch::run. Defaults of 200 iterations and a tolerance of 1e-4 are applied
// here when Python omits them. The argument checks raise before the model is touched.
void fit(PyIca& self, Rows data, std::optional<std::uint64_t> max_iter, std::optional<double> tolerance) {
    check_rows(self, data, "Data");
    std::vector<double> staging;
    const double* rows = row_major(data, staging);
    const std::uint8_t result = self.model.visit([&](auto& model) {
        return vantelis::dispatch::run(
            [&] { return fit_model(model, rows, data.rows(), max_iter.value_or(200), tolerance.value_or(1e-4)); });
    });
    // Any code other than kIcaSuccess raises; nothing is rolled back first.
    if (result != vantelis::kIcaSuccess) raise_ica_error(result);
}

// One projection: the rows in, a new (samples, channels) array out.
template <class Project>
vt::NewArray<double> projected(const PyIca& self, const Rows& input, const char* what, Project project) {
    check_rows(self, input, what);
    std::vector<double> staging;
    const double* rows = row_major(input, staging);
    const std::uint64_t n = input.rows();
    // The output has as many rows as the input and one column per channel, whatever the input's
    // memory order was.
    vt::NewArray<double> out({n, static_cast<std::size_t>(self.channels)});
    const std::uint8_t result = self.model.visit([&](const auto& model) {
        return vantelis::dispatch::run([&] { return project(model, rows, n, out.data()); });
    });
    if (result != vantelis::kIcaSuccess) raise_ica_error(result);
    return out;
}

vt::NewArray<double> transform(const PyIca& self, Rows data) {
    return projected(self, data, "Data", [](const auto& model, const double* rows, std::uint64_t n, double* out) {
        // n is passed twice: as the input's row count and as the output's row count, which match
        // because out was allocated with n rows.
        return model.transform(rows, n, out, n);
    });
}

vt::NewArray<double> inverse_transform(const PyIca& self, Rows sources) {
    return projected(self, sources, "Sources",
                     [](const auto& model, const double* rows, std::uint64_t n, double* out) {
                         return model.inverse_transform(rows, n, out, n);
                     });
}

// exclude arrives as unsigned 64-bit indices. Its whole list goes to the model, and the handling
// of large or repeated indices that the docstring describes happens there. The lambda captures
// exclude by reference, which stays valid because exclude lives for the whole call.
vt::NewArray<double> remove_components(const PyIca& self, Rows data, std::vector<std::uint64_t> exclude) {
    return projected(self, data, "Data", [&](const auto& model, const double* rows, std::uint64_t n, double* out) {
        return model.remove_components(rows, n, exclude.data(), exclude.size(), out, n);
    });
}

template <class Field>
vt::NewArray<double> matrix_copy(const PyIca& self, Field field) {
    // The output is channels by channels. std::copy then writes every element of m.a, so m.a must
    // hold exactly channels * channels values.
    vt::NewArray<double> out({self.channels, self.channels});
    self.model.visit([&](const auto& model) {
        const auto& m = field(model);
        std::copy(std::begin(m.a), std::end(m.a), out.data());
    });
    return out;
}

vt::NewArray<double> mixing_matrix(const PyIca& self) {
    // The explicit const auto& return type makes the lambda return a reference to the member.
    // Without it, the lambda would return a copy of the whole matrix before matrix_copy reads it.
    return matrix_copy(self, [](const auto& model) -> const auto& { return model.mixing; });
}

vt::NewArray<double> unmixing_matrix(const PyIca& self) {
    return matrix_copy(self, [](const auto& model) -> const auto& { return model.unmixing; });
}

std::uint64_t channels(const PyIca& self) { return self.channels; }

bool is_fitted(const PyIca& self) {
    // The flag is read from the model itself, not stored in PyIca. A fit that raised for
    // non-convergence but left the flag set therefore reports True.
    return self.model.visit([](const auto& model) { return model.fitted; });
}

// The contrast name comes from ica_contrast_name, not from the string the caller passed, so the
// "log_cosh" alias prints like "logcosh". The fitted value is taken fresh from the model.
std::string repr(const PyIca& self) {
    return vt::cat("Ica(channels=", self.channels, ", contrast=", vantelis::ica_contrast_name(self.contrast),
                   ", fitted=", is_fitted(self), ")");
}

}  // namespace

// Built once on the first call and returned by reference afterwards. The getter docstrings record
// the model's two relations, x = A * s + mean and s = W * (x - mean), which link mixing_matrix and
// unmixing_matrix.
const vt::ClassDef& ica_class() {
    static const vt::ClassDef& def = vt::keep_class<PyIca>(
        vt::ClassBuilder<PyIca>("Ica", kIcaDoc, "(channels, contrast=\"logcosh\")")
            .constructor<&make_ica>()
            .method<&fit>("fit", kFitDoc)
            .method<&transform>("transform", kTransformDoc)
            .method<&inverse_transform>("inverse_transform", kInverseTransformDoc)
            .method<&remove_components>("remove_components", kRemoveComponentsDoc)
            .getter<&mixing_matrix>("mixing_matrix", "Get the mixing matrix A (channels x channels).\n\nx = A * s + mean")
            .getter<&unmixing_matrix>("unmixing_matrix",
                                      "Get the unmixing matrix W (channels x channels).\n\ns = W * (x - mean)")
            .getter<&channels>("channels", "Number of channels.")
            .getter<&is_fitted>("is_fitted", "Whether the model has been fitted.")
            .repr<&repr>());
    return def;
}
