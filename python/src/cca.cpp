// cca, ssvep_references and ssvep_detect: canonical correlation and SSVEP detection.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "cca.hpp"

namespace {

// Both functions read the rows of their 2-D arrays straight from NumPy's buffer, so they take
// C order only, and say so with a ValueError after their other checks.
using Rows = vt::Array<double, 2, vt::Layout::Any>;

// The caller passes the message so each array names itself in the error.
void require_c_order(const Rows& a, const char* message) {
    if (!a.c_contiguous()) vt::raise_value_error(message);
}

// Runs f(integral_constant<C>, integral_constant<K>) for the supported (channels, components)
// pairs: 2, 4, 8 and 16 channels take 2, 4, 6 or 8 components; 32 and 64 channels take 4, 6 or 8.
template <class Fn>
bool with_cca_pair(std::size_t channels, std::size_t components, Fn&& f) {
    // Set only inside the accepted branch: with_size's own return value would report a match even
    // for a pair that the check below rejects.
    bool found = false;
    vt::with_size<2, 4, 8, 16, 32, 64>(channels, [&](auto c) {
        vt::with_size<2, 4, 6, 8>(components, [&](auto k) {
            // Filters at compile time, so rejected pairs are never instantiated: 32 channels with
            // 2 components match both size lists, yet f is not called, found stays false and the
            // caller raises its unsupported-combination error.
            if constexpr (c() <= 16 || k() >= 4) {
                f(c, k);
                found = true;
            }
        });
    });
    return found;
}

// Validates in a fixed order: equal row counts, at least 2 rows, C order of signals then of
// references, and only then the size pair, so mismatched row counts raise their own message even
// when the widths are unsupported too.
vt::NewArray<double> cca(Rows signals, Rows references, std::optional<double> regularization) {
    const double reg = regularization.value_or(1e-6);
    const std::size_t n = signals.rows();
    if (n != references.rows())
        vt::raise_value_error(vt::cat("signals and references must have same number of samples: ", n, " vs ",
                                      references.rows()));
    if (n < 2) vt::raise_value_error("Need at least 2 samples");
    require_c_order(signals, "signals must be C-contiguous float64 array");
    require_c_order(references, "references must be C-contiguous float64 array");
    // Empty until the lambda runs, because the output length depends on sizes that are
    // compile-time constants only inside it.
    std::optional<vt::NewArray<double>> out;
    const bool supported = with_cca_pair(signals.cols(), references.cols(), [&](auto c, auto k) {
        constexpr std::size_t C = c();
        constexpr std::size_t K = k();
        // One correlation per canonical pair, as many as the smaller dimension: 8 channels with 4
        // components give 4 values.
        constexpr std::size_t count = C < K ? C : K;
        // The workspace type depends on both C and K, so one is made per call for the chosen pair
        // and released when the lambda returns.
        auto workspace = std::make_unique<vantelis::CcaWorkspace<C, K>>();
        out.emplace(vt::NewArray<double>({count}, true));
        const auto result = vantelis::canonical_correlation<C, K>(signals.data(), n, references.data(), n,
                                                                  out->data(), count, reg, *workspace);
        // canonical_correlation reports failure through its return value; the error is turned into
        // text and raised as a ValueError, e.g. for a covariance that is not positive definite.
        if (!result) vt::raise_value_error(vt::cat("CCA failed: ", vantelis::to_string(result.error())));
    });
    if (!supported)
        vt::raise_value_error(vt::cat("Unsupported channel/component combination: (", signals.cols(), ", ",
                                      references.cols(),
                                      "). Channels must be 2, 4, 8, 16, 32, or 64. Components must be 2, 4, 6, or 8."));
    // Reached only when supported is true, and the lambda engages out before anything else, so the
    // optional is engaged here.
    return std::move(*out);
}

// Checks the sample rate, then the frequency, then n_samples, and the harmonic count last through
// the dispatch; the output has two columns per harmonic, so 250 samples with 2 harmonics give
// shape (250, 4).
vt::NewArray<double> ssvep_references(double sample_rate, std::uint64_t n_samples, double frequency,
                                      std::optional<std::uint64_t> n_harmonics) {
    const std::uint64_t harmonics = n_harmonics.value_or(2);
    vt::check_sample_rate(sample_rate, vt::RateRange::float64);
    if (frequency <= 0.0) vt::raise_value_error("frequency must be positive");
    if (n_samples == 0) vt::raise_value_error("n_samples must be > 0");
    std::optional<vt::NewArray<double>> out;
    const bool supported = vt::with_size<1, 2, 3, 4>(harmonics, [&](auto h) {
        constexpr std::size_t H = h();
        out.emplace(vt::NewArray<double>({n_samples, 2 * H}));  // MemoryError for an impossible size
        // The harmonic count is a template argument, so the fill routine is specialized for each
        // of the four allowed values.
        vantelis::fill_ssvep_references<H>(out->data(), n_samples, sample_rate, frequency);
    });
    if (!supported) vt::raise_value_error(vt::cat("n_harmonics must be 1, 2, 3, or 4 (got ", harmonics, ")"));
    return std::move(*out);
}

// Builds references for each target frequency internally and returns the best index with its
// correlation; the supported pairs are those of cca, with 2 * harmonics as the component count.
std::pair<std::uint64_t, double> ssvep_detect(Rows signals, double sample_rate, std::vector<double> target_frequencies,
                                              std::optional<std::uint64_t> n_harmonics,
                                              std::optional<double> regularization) {
    const std::uint64_t harmonics = n_harmonics.value_or(2);
    const double reg = regularization.value_or(1e-6);
    const std::size_t n = signals.rows();
    const std::size_t channels = signals.cols();
    vt::check_sample_rate(sample_rate, vt::RateRange::float64);
    if (n < 2) vt::raise_value_error("Need at least 2 samples");
    // An empty list has no best index, so it is refused before any work.
    if (target_frequencies.empty()) vt::raise_value_error("target_frequencies must not be empty");
    require_c_order(signals, "signals must be C-contiguous float64 array");

    std::optional<std::variant<vantelis::SsvepDetection, vantelis::SsvepError>> result;
    // The range test must come first: 2 * harmonics is unsigned and wraps, so a count of 2^63 + 1
    // would become 2 and match a supported pair; for 0 it also stops before the dispatch.
    const bool supported = harmonics >= 1 && harmonics <= 4 &&
                           with_cca_pair(channels, 2 * harmonics, [&](auto c, auto k) {
                               constexpr std::size_t C = c();
                               // k is 2, 4, 6 or 8, so H runs from 1 to 4; the pair filter's k >=
                               // 4 for 32 and 64 channels means at least 2 harmonics there.
                               constexpr std::size_t H = k() / 2;
                               // Room for n rows of k reference columns, sized through
                               // vt::checked_mul with the name "references" for its report.
                               std::vector<double> scratch(vt::checked_mul(n, k(), "references"));
                               auto workspace = std::make_unique<vantelis::CcaWorkspace<C, 2 * H>>();
                               // The detector yields either a detection or an SsvepError; the
                               // variant is kept and inspected after the dispatch.
                               result.emplace(vantelis::detect_ssvep_frequency<C, H>(
                                   signals.data(), n, target_frequencies.data(), target_frequencies.size(),
                                   scratch.data(), n, sample_rate, reg, *workspace));
                           });
    if (!supported)
        vt::raise_value_error(vt::cat("Unsupported channel/harmonics combination: (", channels, ", ", harmonics,
                                      " harmonics). Channels must be 2, 4, 8, 16, 32, or 64. n_harmonics must be 1, "
                                      "2, 3, or 4."));
    // An SsvepError becomes a ValueError with its text; otherwise the variant holds a detection,
    // so the std::get below finds it.
    if (const auto* error = std::get_if<vantelis::SsvepError>(&*result))
        vt::raise_value_error(vt::cat("SSVEP detection failed: ", vantelis::to_string(*error)));
    const auto& found = std::get<vantelis::SsvepDetection>(*result);
    // The index into target_frequencies and the canonical correlation reached there.
    return {found.index, found.correlation};
}

}  // namespace

void register_cca_functions(PyObject* module) {
    // Static storage: Python's function objects keep pointers to these PyMethodDef entries, so the
    // array must outlive this call.
    static PyMethodDef defs[] = {
        vt::function<&cca>(
            "cca",
            "cca(signals, references, regularization=1e-6)\n"
            "--\n"
            "\n"
            "Compute canonical correlations between two sets of multivariate signals.\n"
            "\n"
            "Given signals X (T x C) and references Y (T x H), finds linear combinations\n"
            "that maximize correlation. Returns canonical correlations in descending order.\n"
            "\n"
            "n_channels is one of 2, 4, 8, 16, 32, 64 and n_components one of 2, 4, 6, 8, at least 4\n"
            "with 32 or 64 channels; both arrays need the same number of rows, at least 2. Both must\n"
            "be C-contiguous float64 arrays: a Fortran-ordered or strided one raises ValueError\n"
            "\"signals must be C-contiguous float64 array\" (or references); np.ascontiguousarray\n"
            "gives one that is.\n"
            "\n"
            "The regularization is an absolute amount added to the diagonal of both covariances: its\n"
            "default of 1e-6 assumes data scaled like microvolts (variances of order one); for data in\n"
            "volts, pass a smaller value, scaled down with the variances (about 1e-16).\n"
            "\n"
            "Args:\n"
            "    signals (np.ndarray): Signal matrix of shape (n_samples, n_channels), float64.\n"
            "    references (np.ndarray): Reference matrix of shape (n_samples, n_components), float64.\n"
            "    regularization (float): Tikhonov regularization parameter. Default: 1e-6.\n"
            "\n"
            "Returns:\n"
            "    np.ndarray: 1D array of canonical correlations in descending order,\n"
            "        length min(n_channels, n_components).\n"
            "\n"
            "Raises:\n"
            "    TypeError: If signals or references is not a 2D float64 array (a float32 one included:\n"
            "        nothing is cast).\n"
            "    ValueError: If the sizes are not supported, the row counts differ or are below 2, an\n"
            "        array is not C-contiguous, or a regularized covariance is not positive definite\n"
            "        (\"CCA failed: NotPositiveDefinite\", e.g. a flat signal without regularization).\n"
            "\n"
            "Example:\n"
            "    >>> import vantelis as vtl\n"
            "    >>> import numpy as np\n"
            "    >>> t = np.arange(200) / 250.0\n"
            "    >>> signals = np.column_stack([np.sin(2*np.pi*10*t), np.cos(2*np.pi*10*t)])\n"
            "    >>> refs = vtl.ssvep_references(250.0, 200, 10.0, n_harmonics=2)\n"
            "    >>> corr = vtl.cca(signals, refs)\n"
            "    >>> assert corr[0] > 0.9"),
        vt::function<&ssvep_references>(
            "ssvep_references",
            "ssvep_references(sample_rate, n_samples, frequency, n_harmonics=2)\n"
            "--\n"
            "\n"
            "Generate SSVEP sinusoidal reference signals.\n"
            "\n"
            "Creates sin/cos pairs at the fundamental frequency and its harmonics:\n"
            "[sin(2*pi*f*t), cos(2*pi*f*t), sin(2*pi*2f*t), cos(2*pi*2f*t), ...]\n"
            "\n"
            "n_harmonics is one of 1, 2, 3, 4, and n_samples at least 1.\n"
            "\n"
            "Args:\n"
            "    sample_rate (float): Sampling frequency in Hz.\n"
            "    n_samples (int): Number of time samples to generate.\n"
            "    frequency (float): Fundamental SSVEP frequency in Hz.\n"
            "    n_harmonics (int): Number of harmonics to include. Default: 2.\n"
            "\n"
            "Returns:\n"
            "    np.ndarray: 2D array of shape (n_samples, 2 * n_harmonics), float64.\n"
            "\n"
            "Example:\n"
            "    >>> import vantelis as vtl\n"
            "    >>> refs = vtl.ssvep_references(250.0, 250, 10.0, n_harmonics=2)\n"
            "    >>> assert refs.shape == (250, 4)\n"
            "    >>> assert abs(refs[0, 0]) < 1e-10  # sin(0) = 0\n"
            "    >>> assert abs(refs[0, 1] - 1.0) < 1e-10  # cos(0) = 1"),
        vt::function<&ssvep_detect>(
            "ssvep_detect",
            "ssvep_detect(signals, sample_rate, target_frequencies, n_harmonics=2, regularization=1e-6)\n"
            "--\n"
            "\n"
            "Detect SSVEP frequency using Canonical Correlation Analysis.\n"
            "\n"
            "Runs CCA between EEG signals and sinusoidal references at each target\n"
            "frequency, returning the index of the frequency with the highest canonical correlation.\n"
            "\n"
            "n_channels is one of 2, 4, 8, 16, 32, 64 and n_harmonics one of 1, 2, 3, 4, at least 2\n"
            "with 32 or 64 channels (the references have 2 * n_harmonics columns, as cca requires);\n"
            "signals needs at least 2 rows and must be a C-contiguous float64 array: a Fortran-ordered\n"
            "or strided one raises ValueError \"signals must be C-contiguous float64 array\";\n"
            "np.ascontiguousarray gives one that is.\n"
            "\n"
            "The regularization is an absolute amount added to the diagonal of both covariances: its\n"
            "default of 1e-6 assumes data scaled like microvolts (variances of order one); for data in\n"
            "volts, pass a smaller value, scaled down with the variances (about 1e-16).\n"
            "\n"
            "Args:\n"
            "    signals (np.ndarray): EEG data of shape (n_samples, n_channels), float64.\n"
            "    sample_rate (float): Sampling frequency in Hz.\n"
            "    target_frequencies (list[float]): Target SSVEP frequencies to test.\n"
            "    n_harmonics (int): Number of harmonics for references. Default: 2.\n"
            "    regularization (float): Tikhonov regularization. Default: 1e-6.\n"
            "\n"
            "Returns:\n"
            "    tuple[int, float]: (best_frequency_index, max_canonical_correlation).\n"
            "\n"
            "Example:\n"
            "    >>> import vantelis as vtl\n"
            "    >>> import numpy as np\n"
            "    >>> t = np.arange(500) / 250.0\n"
            "    >>> sig = np.column_stack([np.sin(2*np.pi*10*t + i*0.3) for i in range(4)])\n"
            "    >>> idx, corr = vtl.ssvep_detect(sig, 250.0, [8.0, 10.0, 12.0, 15.0])\n"
            "    >>> assert idx == 1  # 10 Hz detected"),
    };
    // Registers each of the three entries on the module in the order listed.
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}
