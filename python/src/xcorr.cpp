// Cross-correlation functions: xcorr, autocorr, find_peak, index_to_lag, lag_to_index.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "xcorr.hpp"

namespace {

// Signals are taken with any strides so that every argument's type is checked before any layout.
using vt::F32Signal;

vantelis::CorrelationNormalization normalization_named(const std::optional<vt::LowerString>& name) {
    if (!name) return vantelis::CorrelationNormalization::none;
    const auto parsed = vantelis::parse_correlation_normalization(name->text);
    if (!parsed) {
        vt::raise_value_error(vt::cat("Unknown normalization '", name->original,
                                    "'. Use: 'none', 'biased', 'unbiased', or 'coeff'"));
    }
    return *parsed;
}

// Room for the scaled copies the coefficients of a very quiet or very loud signal read, taken
// only when one is asked for (never for ordinary signals) and freed with the call. The result
// is already allocated by then, so a copy that does not fit says so, naming its signal.
class ScaledCopies {
  public:
    float* operator()(std::size_t which, std::size_t count) {
        vt::sized_by(which == 0 ? "scaled copy of x" : "scaled copy of y",
                     [&] { copies_[which] = std::make_unique_for_overwrite<float[]>(count); });
        return copies_[which].get();
    }

  private:
    std::unique_ptr<float[]> copies_[2];
};

vt::NewArray<float> xcorr(F32Signal x, F32Signal y, std::optional<vt::LowerString> normalization) {
    x.require_contiguous();
    y.require_contiguous();
    const auto norm = normalization_named(normalization);
    const std::size_t n = x.size();
    const std::size_t m = y.size();
    if (n == 0 || m == 0) return vt::NewArray<float>({0});  // no lag has an overlapping sample
    vt::NewArray<float> out({n + m - 1});
    ScaledCopies copies;
    vantelis::dispatch::run([&] { vantelis::xcorr(&x[0], n, &y[0], m, norm, out.data(), copies); });
    return out;
}

vt::NewArray<float> autocorr(F32Signal x, std::optional<vt::LowerString> normalization) {
    x.require_contiguous();
    const auto norm = normalization_named(normalization);
    const std::size_t n = x.size();
    if (n == 0) return vt::NewArray<float>({0});
    vt::NewArray<float> out({2 * n - 1});
    ScaledCopies copies;
    vantelis::dispatch::run([&] { vantelis::autocorr(&x[0], n, norm, out.data(), copies); });
    return out;
}

std::pair<std::uint64_t, double> find_peak(vt::F32Array1 correlation) {
    if (correlation.size() == 0) vt::raise_value_error("Correlation array is empty");
    const auto [index, value] = vantelis::find_peak_index(correlation.data(), correlation.size());
    return {index, value};
}

std::int64_t index_to_lag(std::uint64_t index, std::uint64_t m) {
    const auto lag = vantelis::index_to_lag(index, m);
    if (!lag) throw vt::Raise{PyExc_OverflowError, "lag does not fit a signed 64-bit integer"};
    return *lag;
}

std::uint64_t lag_to_index(std::int64_t lag, std::uint64_t m) {
    const auto index = vantelis::lag_to_index(lag, m);
    if (!index) vt::raise_value_error(vt::cat("Lag ", lag, " has no correlation index for m = ", m));
    return *index;
}

}  // namespace

void register_xcorr_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        vt::function<&xcorr>(
            "xcorr",
            "xcorr(x, y, normalization=\"none\")\n--\n\n"
            "Compute cross-correlation of two signals.\n\n"
            "r(l) = sum over t of x[t] * y[t + l], for every lag l at which the signals overlap:\n"
            "l = -(len(x) - 1) ... len(y) - 1, stored at index l + len(x) - 1 (use index_to_lag and\n"
            "lag_to_index with m = len(x)). A positive lag means y lags x. Sums are direct, in float32.\n\n"
            "The order is the reverse of SciPy's: xcorr(x, y) is scipy.signal.correlate(x, y)[::-1],\n"
            "which is np.correlate(y, x, 'full'), and its lags are those of\n"
            "scipy.signal.correlation_lags(len(x), len(y)) negated and reversed. Code ported from SciPy\n"
            "that reads the lag at index i of xcorr(x, y) as correlation_lags(len(x), len(y))[i] gets\n"
            "index_to_lag(i, len(x)) + len(x) - len(y), where SciPy's sign (positive when x lags y) wants\n"
            "-index_to_lag(i, len(x)): it reads each lag with its sign flipped and, unless the lengths\n"
            "are equal, shifted by len(x) - len(y) (lengths 6 and 4: 4 where y lags x by 2, which SciPy\n"
            "calls -2). Take the lags from index_to_lag, or call xcorr(y, x) for SciPy's order.\n\n"
            "'coeff' gives coefficients in [-1, 1] for finite signals of any amplitude float32 holds,\n"
            "each in its own units: a signal whose largest |sample| lies outside [2^-30, 2^30) is read\n"
            "times a power of two, which a coefficient does not see, so that its squares neither\n"
            "overflow nor fall among the subnormals. Other signals:\n"
            "- a NaN in either signal (also beside an infinity), or a signal of zeros (nothing to\n"
            "  divide by): the raw sums come back, as 'none' gives them;\n"
            "- an infinity in either signal: the divisor is infinite, so the coefficients are 0 where a\n"
            "  sum is finite and NaN where it is not, as at every lag that meets the infinity. Neither\n"
            "  signal is then read scaled, so beside a partner whose float32 sum of squares is 0 (every\n"
            "  sample at most 2^-75, about 2.6e-23, in magnitude) the raw sums come back instead.\n\n"
            "Args:\n"
            "    x: First signal, 1D contiguous float32 array.\n"
            "    y: Second signal, 1D contiguous float32 array.\n"
            "    normalization: 'none', 'biased' (divide by max(len(x), len(y))), 'unbiased' (divide\n"
            "        by the number of overlapping samples) or 'coeff' (divide by sqrt(sum x^2 * sum y^2)).\n"
            "        Case-insensitive; 'coefficient' = 'coeff'.\n\n"
            "Returns:\n"
            "    float32 array of len(x) + len(y) - 1 values (empty when either signal is empty).\n\n"
            "Raises:\n"
            "    TypeError: If a signal is not a 1D float32 array, or is not contiguous.\n"
            "    ValueError: If the normalization name is unknown.\n\n"
            "Example:\n"
            "    ```python\n"
            "    import numpy as np\n"
            "    import vantelis as vtl\n\n"
            "    x = np.array([0, 1, 0, 0], dtype=np.float32)        # a pulse at t = 1\n"
            "    y = np.array([0, 0, 0, 1, 0, 0], dtype=np.float32)  # the same pulse at t = 3\n"
            "    r = vtl.xcorr(x, y)\n"
            "    assert np.array_equal(r, np.correlate(y, x, \"full\"))\n"
            "    index, _ = vtl.find_peak(r)\n"
            "    assert vtl.index_to_lag(index, len(x)) == 2  # y lags x by 2 samples\n"
            "    ```"),
        vt::function<&autocorr>(
            "autocorr",
            "autocorr(x, normalization=\"none\")\n--\n\n"
            "Compute auto-correlation of a signal.\n\n"
            "r(l) = sum over t of x[t] * x[t + l] for l = -(len(x) - 1) ... len(x) - 1, stored at index\n"
            "l + len(x) - 1; the result is exactly symmetric.\n\n"
            "'coeff' holds for any amplitude float32 holds, as in xcorr: values in [-1, 1], and exactly\n"
            "1.0 at lag 0 for a finite signal that is not all zeros. A signal of zeros, or one holding\n"
            "NaN, keeps its raw sums. One holding an infinity has an infinite divisor: its coefficients\n"
            "are 0 where a sum is finite and NaN where it is not, as at every lag that meets the\n"
            "infinity (lag 0 among them).\n\n"
            "Args:\n"
            "    x: Signal, 1D contiguous float32 array.\n"
            "    normalization: 'none', 'biased' (divide by len(x)), 'unbiased' (divide by len(x) - |l|)\n"
            "        or 'coeff' (divide by sum x^2). Case-insensitive.\n\n"
            "Returns:\n"
            "    float32 array of 2 * len(x) - 1 values (empty for an empty signal).\n\n"
            "Raises:\n"
            "    TypeError: If the signal is not a 1D float32 array, or is not contiguous.\n"
            "    ValueError: If the normalization name is unknown."),
        vt::function<&find_peak>(
            "find_peak",
            "find_peak(correlation)\n--\n\n"
            "Find the peak (maximum) in a correlation array.\n\n"
            "The first of equal maxima wins and NaN is never chosen; an array with no value above\n"
            "-inf gives (0, -inf).\n\n"
            "Args:\n"
            "    correlation: 1D contiguous float32 array.\n\n"
            "Returns:\n"
            "    Tuple (peak_index, peak_value).\n\n"
            "Raises:\n"
            "    TypeError: If the array is not a 1D float32 array, or is not contiguous.\n"
            "    ValueError: If the array is empty."),
        vt::function<&index_to_lag>(
            "index_to_lag",
            "index_to_lag(index, m)\n--\n\n"
            "Convert correlation index to lag value.\n\n"
            "Args:\n"
            "    index: Index into the output of xcorr or autocorr.\n"
            "    m: Length of the first signal (x).\n\n"
            "Returns:\n"
            "    The lag index - m + 1."),
        vt::function<&lag_to_index>(
            "lag_to_index",
            "lag_to_index(lag, m)\n--\n\n"
            "Convert lag value to correlation index.\n\n"
            "Args:\n"
            "    lag: Lag in samples (positive when y lags x).\n"
            "    m: Length of the first signal (x).\n\n"
            "Returns:\n"
            "    The index lag + m - 1.\n\n"
            "Raises:\n"
            "    ValueError: If the lag is below -(m - 1), where no index exists."),
    };
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}
