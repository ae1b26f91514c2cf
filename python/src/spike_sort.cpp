// Spike sorting: detection, waveform extraction and noise estimation as module functions, the
// one-call spike_sort pipeline, and the WaveformPca and TemplateMatcher classes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "bind/kernel.hpp"
#include "dispatch.hpp"
#include "spike_sort.hpp"

namespace {

using vantelis::SpikeSortError;

using F64Signal = vt::Array<double, 1, vt::Layout::Any>;
using I64Signal = vt::Array<std::int64_t, 1, vt::Layout::Any>;
using F64Rows = vt::Array<double, 2, vt::Layout::Any>;

// Marked [[noreturn]]. add_template can therefore read the index from the result after it, knowing
// that an error never falls through.
[[noreturn]] void raise_spike_sort_error(SpikeSortError error) {
    // The ValueError text is the fixed message that vantelis::message gives for this error code.
    vt::raise_value_error(std::string(vantelis::message(error)));
}

// An empty optional means success and returns normally. Every PCA fit and transform call below
// goes through this.
void raise_if_error(std::optional<SpikeSortError> error) {
    if (error) raise_spike_sort_error(*error);
}

// ---------------------------------------------------------------------------------------------
// Waveform windows

template <class T>
bool inside(T t, std::uint64_t pre, std::uint64_t window, std::size_t n) {
    // Casts the time to int64, so one test serves the int64 times of extract_waveforms and the
    // uint64 times that detect produces for spike_sort.
    return vantelis::waveform_inside(static_cast<std::int64_t>(t), pre, window, n);
}

// How many of the spike times have their window wholly inside a recording of n samples.
template <class T>
std::size_t count_inside(std::span<const T> times, std::uint64_t pre, std::uint64_t window, std::size_t n) {
    // Uses the same inside test as cut_waveforms, so the row count allocated from this count
    // matches the rows cut_waveforms writes.
    std::size_t rows = 0;
    for (const T t : times) rows += inside(t, pre, window, n) ? 1 : 0;
    return rows;
}

// Copies the window of each spike time that lies inside the recording, in the order given, into
// consecutive rows of `window` values, and the time itself into `kept` when one is given.
template <class T>
void cut_waveforms(std::span<const double> data, std::span<const T> times, std::uint64_t pre, std::uint64_t window,
                   double* rows, std::int64_t* kept) {
    // Times are visited in the given order, and duplicates each give a row. Times that fail the
    // test are skipped with no placeholder row.
    for (const T t : times) {
        if (!inside(t, pre, window, data.size())) continue;
        // copy_n returns the end of what it wrote, so rows advances by `window` each time. For
        // window 64, pre 16 and t 100, samples 84 through 147 are copied.
        rows = std::copy_n(data.data() + (static_cast<std::size_t>(t) - pre), window, rows);
        // kept advances only with a kept time, so time i stays paired with row i.
        if (kept != nullptr) *kept++ = static_cast<std::int64_t>(t);
    }
}

// ---------------------------------------------------------------------------------------------
// Module functions

vt::NewArray<double> extract_waveforms(F64Signal data, I64Signal spike_times, std::uint64_t window,
                                       std::optional<std::uint64_t> pre_samples) {
    // Both arrays are read as contiguous spans. The docstrings describe strided input being
    // refused with TypeError.
    const std::span<const double> x = data.contiguous_span();
    const std::span<const std::int64_t> times = spike_times.contiguous_span();
    // Default pre is window / 4, for example 16 for window 64 and 0 for window 3. An explicit 0
    // stays 0 because value_or only replaces an absent value.
    const std::uint64_t pre = pre_samples.value_or(window / 4);
    // Checked before the extent check. A window of 0 with the default pre of 0 fails here, since 0
    // >= 0.
    if (pre >= window) vt::raise_value_error("pre_samples must be less than window");
    vt::require_extent("window", window);
    // A counting pass sizes the output exactly, and the copy pass then fills every row. The result
    // may have fewer rows than spike_times.
    vt::NewArray<double> out({count_inside(times, pre, window, x.size()), static_cast<std::size_t>(window)});
    cut_waveforms(x, times, pre, window, out.data(), nullptr);
    return out;
}

double estimate_noise_mad(F64Signal data) {
    const std::span<const double> x = data.contiguous_span();
    // A scratch buffer as long as the signal is allocated per call and passed in with the data.
    // The caller's array is never handed over as the work buffer.
    std::vector<double> scratch(x.size());
    return vantelis::estimate_noise_mad(x, scratch);
}

// Every detected time: the buffer is sized to hold all events, then cut to those found.
std::vector<std::uint64_t> detect(std::span<const double> x, double threshold, std::uint64_t refractory) {
    // Allocated at the bound spike_capacity gives for this length and refractory. The count that
    // detect_spikes returns then shrinks it to the spikes found.
    std::vector<std::uint64_t> found(vantelis::spike_capacity(x.size(), refractory));
    found.resize(vantelis::dispatch::run([&] { return vantelis::detect_spikes(x, threshold, refractory, found); }));
    return found;
}

// A refractory of None becomes 30 samples. The docstring describes how 0 is treated inside the
// core.
vt::NewArray<std::int64_t> detect_spikes(F64Signal data, double threshold, std::optional<std::uint64_t> refractory) {
    const std::span<const double> x = data.contiguous_span();
    const std::vector<std::uint64_t> found = detect(x, threshold, refractory.value_or(30));
    vt::NewArray<std::int64_t> out({found.size()});
    // Copies each uint64 time into the int64 output array, element by element.
    std::copy(found.begin(), found.end(), out.data());
    return out;
}

// One millisecond of samples, truncated, and never below 10.
std::uint64_t refractory_of(double sample_rate) {
    // For example, 30000 Hz gives 30 samples, while 8000 Hz gives 8, which the floor below raises
    // to 10.
    const double samples = sample_rate * 0.001;
    std::uint64_t r = 0;
    // 18446744073709551616.0 is 2^64, the first value past uint64's range. Converting a double at
    // or above it to uint64 is undefined behaviour, so such rates saturate instead.
    if (samples >= 18446744073709551616.0)
        r = std::numeric_limits<std::uint64_t>::max();
    else if (samples > 0.0)
        r = static_cast<std::uint64_t>(samples);
    return std::max<std::uint64_t>(r, 10);
}

void check_sample_rate(double sample_rate) {
    vt::check_sample_rate(sample_rate);
}

// The feature width of spike_sort's PCA step. It sets the columns of pca_features and the size of
// each centroid.
constexpr std::size_t kFeatures = vantelis::kFeatureDims;

// PCA features (m, 3) of the m waveforms, from a fresh three-component model of their window.
vt::NewArray<double> pca_features(const double* waveforms, std::size_t m, std::uint64_t window) {
    vt::NewArray<double> features({m, kFeatures});
    vt::with_size<32, 48, 64>(window, [&](auto w) {
        // w() yields the matched window as a constant, so the model and workspace types can be
        // named for it.
        constexpr std::size_t W = w();
        auto model = std::make_unique<vantelis::PcaModel<W, kFeatures>>();
        auto workspace = std::make_unique<vantelis::PcaWorkspace<W>>();
        // A failed fit, such as one given too few waveforms, becomes a ValueError before any row
        // is projected.
        raise_if_error(model->fit(waveforms, m, *workspace));
        // Row i starts i * W values in, and its features go to offset i * kFeatures, so features
        // row i matches waveform row i.
        for (std::size_t i = 0; i < m; ++i) raise_if_error(model->transform(waveforms + i * W, features.data() + i * kFeatures));
    });
    return features;
}

// The steps run in this order: argument checks, noise estimate, threshold, detection, waveform
// cutting, PCA, k-means and mean templates. Each count check raises before the next step
// allocates.
vt::Dict spike_sort(F64Signal data, double sample_rate, std::optional<double> threshold_std,
                    std::optional<std::uint64_t> window_arg, std::optional<std::uint64_t> n_clusters) {
    const std::uint64_t window = window_arg.value_or(64);
    const std::uint64_t k = n_clusters.value_or(3);
    // with_size is used only as a membership test here. The empty lambda does nothing, and only
    // the returned flag matters.
    if (!vt::with_size<32, 48, 64>(window, [](auto) {})) vt::raise_value_error("window must be 32, 48, or 64");
    if (k == 0) vt::raise_value_error("n_clusters must be > 0");
    // The sample rate is checked after window and n_clusters, so a bad window is reported first.
    check_sample_rate(sample_rate);
    const std::span<const double> x = data.contiguous_span();

    std::vector<double> scratch(x.size());
    const double sigma = vantelis::estimate_noise_mad(x, scratch);
    // Emptied because the scratch is not used again after the noise estimate.
    scratch = {};
    // For example, the default 4.0 with sigma 2.5 gives threshold 10, so detection looks for
    // samples below -10.
    const double threshold = threshold_std.value_or(4.0) * sigma;
    const std::vector<std::uint64_t> found = detect(x, threshold, refractory_of(sample_rate));
    const std::size_t s = found.size();
    // Compares the raw detection count with k before any waveform is cut. For example, 2 spikes
    // with the default k of 3 raises "Only 2 spikes detected, need at least 3".
    if (s < k) vt::raise_value_error(vt::cat("Only ", s, " spikes detected, need at least ", k));

    const std::span<const std::uint64_t> times(found);
    // pre is 16, 12 or 8 for windows of 64, 48 or 32. It matches extract_waveforms' default.
    const std::uint64_t pre = window / 4;
    // m can be less than s, because spikes too near either end of the recording have no whole
    // window.
    const std::size_t m = count_inside(times, pre, window, x.size());
    if (m < k) vt::raise_value_error(vt::cat("Only ", m, " valid waveforms extracted, need at least ", k));
    vt::NewArray<double> waveforms({m, window});
    vt::NewArray<std::int64_t> spike_times({m});
    // Fills both outputs in one pass, so spike_times[i] is the time of waveforms row i.
    cut_waveforms(x, times, pre, window, waveforms.data(), spike_times.data());

    vt::NewArray<double> features = pca_features(waveforms.data(), m, window);

    // checked_mul refuses a k * kFeatures product that overflows, naming n_clusters in the error,
    // before the vector is sized.
    std::vector<double> centroids(vt::checked_mul(k, kFeatures, "n_clusters"));
    std::vector<double> sums(centroids.size());
    std::vector<std::uint64_t> counts(k);
    // Sized as k centroids of kFeatures each, k counts and m labels, one per waveform row, all
    // handed to kmeans_features to fill.
    std::vector<std::size_t> labels(m);
    vantelis::kmeans_features(features.span(), k, centroids, sums, counts, labels, vt::interrupt());

    vt::NewArray<double> templates({k, window});
    // Builds one row of `window` values per cluster from the waveforms, using labels and counts
    // from the k-means.
    vantelis::mean_templates(waveforms.span(), window, labels, templates.span(), counts);
    vt::NewArray<std::int64_t> label_array({m});
    // Converts each size_t label to int64 for the returned array.
    std::copy(labels.begin(), labels.end(), label_array.data());

    // The dictionary takes ownership of every result array, so the five arrays are moved into it.
    vt::Dict result;
    result.set("spike_times", std::move(spike_times))
        .set("waveforms", std::move(waveforms))
        .set("labels", std::move(label_array))
        .set("templates", std::move(templates))
        .set("pca_features", std::move(features));
    return result;
}

// ---------------------------------------------------------------------------------------------
// WaveformPca

template <std::size_t W, std::size_t K>
using Pca = vantelis::PcaModel<W, K>;

struct PyWaveformPca {
    // One of six PcaModel instantiations, chosen by (window, n_components). The two stored numbers
    // below repeat that choice so that output shapes can be set before visiting.
    vt::Sized<Pca<32, 3>, Pca<32, 5>, Pca<48, 3>, Pca<48, 5>, Pca<64, 3>, Pca<64, 5>> model;
    std::uint64_t window = 0;
    std::uint64_t n_components = 0;
};

constexpr const char* kWaveformPcaDoc =
    "PCA for spike waveform dimensionality reduction.\n"
    "\n"
    "Computes principal components of spike waveforms for feature extraction\n"
    "before clustering or classification.\n"
    "\n"
    "The components are the unit eigenvectors of the waveforms' sample covariance, by\n"
    "decreasing variance, and transform() gives (waveforms - mean) @ components.T. Their signs are\n"
    "arbitrary: a component, and the feature column it gives, may be the negation of the one\n"
    "scikit-learn's PCA(n_components).fit(waveforms) gives (it fixes signs its own way). Compare\n"
    "features up to the sign of each column.\n"
    "\n"
    "fit() needs at least 2 waveforms (ValueError \"Insufficient data for operation\"). n waveforms\n"
    "span at most n - 1 directions about their mean, and fit() does not refuse fewer than\n"
    "n_components + 1 of them, where scikit-learn refuses n_components > n_samples: the components\n"
    "after the first n - 1 are then arbitrary unit vectors, with an explained_variance_ratio at\n"
    "rounding level (below 2e-16) and features near 0. Fit on more waveforms than components.\n"
    "\n"
    "Args:\n"
    "    window (int): Waveform length; one of 32, 48, 64.\n"
    "    n_components (int): 3 or 5. Default: 3.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "import numpy as np\n"
    "\n"
    "pca = vtl.WaveformPca(window=64, n_components=3)\n"
    "np.random.seed(0)\n"
    "waveforms = np.random.randn(100, 64)\n"
    "pca.fit(waveforms)\n"
    "features = pca.transform(waveforms)  # shape (100, 3)\n"
    "print(pca.explained_variance_ratio)\n"
    "```";

// Missing n_components becomes 3 before the lookup. `made` is set only by the inner with_size, so
// a window of 40, or n_components of 4, raises.
PyWaveformPca make_pca(std::uint64_t window, std::optional<std::uint64_t> n_components) {
    PyWaveformPca self;
    self.window = window;
    self.n_components = n_components.value_or(3);
    bool made = false;
    vt::with_size<32, 48, 64>(window, [&](auto w) {
        made = vt::with_size<3, 5>(self.n_components, [&](auto k) {
            self.model.emplace<Pca<w(), k()>>();
        });
    });
    if (!made) vt::raise_value_error("window must be 32, 48, or 64; n_components must be 3 or 5");
    return self;
}

// The column count must equal window. Contiguity is required after that, so a wrong width is
// reported before a layout problem.
void check_waveform_block(const PyWaveformPca& self, const F64Rows& waveforms) {
    if (waveforms.cols() != self.window)
        vt::raise_value_error(vt::cat("waveforms have ", waveforms.cols(), " samples, expected ", self.window));
    waveforms.require_contiguous();
}

// The rows are given to the model in logical order. A C-ordered array is read in place, while
// other accepted layouts are first copied into a row-major buffer.
void pca_fit(PyWaveformPca& self, F64Rows waveforms) {
    check_waveform_block(self, waveforms);
    const std::size_t n = waveforms.rows();
    self.model.visit([&](auto& model) {
        // W is read from the model type, so it equals self.window, which chose that type.
        constexpr std::size_t W = std::remove_cvref_t<decltype(model)>::kWindow;
        // Rows in logical order, in place when the array is C-ordered.
        std::vector<double> copy;
        const double* rows = waveforms.c_contiguous() ? waveforms.data() : nullptr;
        if (rows == nullptr) {
            // checked_mul refuses an n * W product that overflows before the buffer is sized.
            copy.resize(vt::checked_mul(n, W, "waveforms"));
            waveforms.copy_to(copy.data());
            rows = copy.data();
        }
        // A fresh workspace is allocated on the heap for each fit.
        auto workspace = std::make_unique<vantelis::PcaWorkspace<W>>();
        raise_if_error(model.fit(rows, n, *workspace));
    });
}

// The output width is self.n_components, which chose the model, so each row holds exactly K
// features.
vt::NewArray<double> pca_transform(const PyWaveformPca& self, F64Rows waveforms) {
    check_waveform_block(self, waveforms);
    const std::size_t n = waveforms.rows();
    vt::NewArray<double> out({n, static_cast<std::size_t>(self.n_components)});
    self.model.visit([&](const auto& model) {
        constexpr std::size_t W = std::remove_cvref_t<decltype(model)>::kWindow;
        constexpr std::size_t K = std::remove_cvref_t<decltype(model)>::kComponents;
        // Holds at most 64 values on the stack. row_or_gather copies a row into it only when that
        // row's values are not adjacent in memory.
        double staging[W];
        for (std::size_t i = 0; i < n; ++i)
            raise_if_error(model.transform(waveforms.row_or_gather(i, staging), out.data() + i * K));
    });
    return out;
}

// The model writes n_components ratios into the freshly allocated array.
vt::NewArray<double> pca_explained_variance_ratio(const PyWaveformPca& self) {
    vt::NewArray<double> out({static_cast<std::size_t>(self.n_components)});
    self.model.visit([&](const auto& model) { model.explained_variance_ratio(out.data()); });
    return out;
}

// Copies out.size(), n_components * window, values starting from components[0][0], row by row,
// into the new array.
vt::NewArray<double> pca_components(const PyWaveformPca& self) {
    vt::NewArray<double> out({static_cast<std::size_t>(self.n_components), static_cast<std::size_t>(self.window)});
    self.model.visit([&](const auto& model) {
        const double* first = &model.components[0][0];
        std::copy(first, first + out.size(), out.data());
    });
    return out;
}

// Reads the model's own fitted flag, which make_pca and pca_fit never set directly.
bool pca_is_fitted(const PyWaveformPca& self) {
    return self.model.visit([](const auto& model) { return model.fitted; });
}
std::uint64_t pca_window(const PyWaveformPca& self) { return self.window; }
std::uint64_t pca_n_components(const PyWaveformPca& self) { return self.n_components; }

// repr calls pca_is_fitted, so it shows the model's current state.
std::string pca_repr(const PyWaveformPca& self) {
    return vt::cat("WaveformPca(window=", self.window, ", n_components=", self.n_components,
                   ", fitted=", pca_is_fitted(self), ")");
}

// ---------------------------------------------------------------------------------------------
// TemplateMatcher

template <std::size_t W, std::size_t N>
using Store = vantelis::TemplateStore<W, N>;

// The channel count selects the accepted combinations but not the store: every template has
// `window` values whatever the channel count.
struct PyTemplateMatcher {
    // Six stores, one per (window, capacity) pair. The capacity n is the max_templates value that
    // make_matcher accepts.
    vt::Sized<Store<32, 4>, Store<32, 8>, Store<32, 16>, Store<64, 4>, Store<64, 8>, Store<64, 16>> store;
    // Only validated, shown by the getter and printed by repr. It is never passed to the store.
    std::uint64_t channels = 0;
    std::uint64_t window = 0;
    // Equals the chosen store's capacity, because make_matcher chooses the store by this value.
    std::uint64_t max_templates = 0;
};

constexpr const char* kTemplateMatcherDoc =
    "Template-based spike classification.\n"
    "\n"
    "Classifies spike waveforms by matching them to stored templates\n"
    "using Euclidean distance or normalized cross-correlation.\n"
    "\n"
    "\"euclidean\" gives each waveform x the template t nearest in ||x - t|| and that distance:\n"
    "lower is closer. \"ncc\" gives the template of the highest similarity and that similarity,\n"
    "higher is closer: the cosine dot(x, t) / (||x|| * ||t||) of the raw values, with no mean\n"
    "removed. It is not the zero-mean correlation np.corrcoef(x, t)[0, 1]: a waveform that is a\n"
    "template plus an offset does not score 1 against it. Subtract each waveform's and each\n"
    "template's mean first for that.\n"
    "\n"
    "Accepted sizes: channels 1 with window 32 or 64 and max_templates 4, 8 or 16; channels 4\n"
    "or 8 with window 32 or 64 and max_templates 8 only. channels does nothing else: it is kept\n"
    "and shown, but templates and waveforms are window values long whatever its value.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vantelis as vtl\n"
    "import numpy as np\n"
    "\n"
    "np.random.seed(0)\n"
    "matcher = vtl.TemplateMatcher(channels=1, window=64, max_templates=8)\n"
    "template = np.random.randn(64)\n"
    "idx = matcher.add_template(template)\n"
    "waveforms = np.random.randn(10, 64)\n"
    "labels, distances = matcher.match_waveforms(waveforms)\n"
    "```";

// Missing arguments become channels 1, window 64 and max_templates 16. The defaults are applied
// before validation, so the default object uses Store<64, 16>.
PyTemplateMatcher make_matcher(std::optional<std::uint64_t> channels_arg, std::optional<std::uint64_t> window_arg,
                               std::optional<std::uint64_t> max_templates_arg) {
    PyTemplateMatcher self;
    self.channels = channels_arg.value_or(1);
    self.window = window_arg.value_or(64);
    self.max_templates = max_templates_arg.value_or(16);
    // Several channels share the 8-template stores only.
    const bool channels_ok = self.channels == 1 || self.channels == 4 || self.channels == 8;
    // For example, channels 4 with max_templates 16 fails here, while channels 4, window 32 and
    // max_templates 8 passes and gets Store<32, 8>.
    const bool capacity_ok = self.channels == 1 || self.max_templates == 8;
    bool made = false;
    // The lookups run only when both rules hold. Otherwise `made` stays false.
    if (channels_ok && capacity_ok)
        vt::with_size<32, 64>(self.window, [&](auto w) {
            made = vt::with_size<4, 8, 16>(self.max_templates, [&](auto n) {
                self.store.emplace<Store<w(), n()>>();
            });
        });
    if (!made)
        vt::raise_value_error(
            "Unsupported (channels, window, max_templates) combination. channels: 1,4,8; window: 32,64; "
            "max_templates: 4,8,16 (not all combos)");
    return self;
}

// The length is checked before the store is touched, because the store reads `window` values from
// the pointer.
std::int64_t add_template(PyTemplateMatcher& self, vt::F64Array1 tmpl) {
    if (tmpl.size() != self.window)
        vt::raise_value_error(vt::cat("template has ", tmpl.size(), " samples, expected ", self.window));
    // The store returns either the new template's index or a SpikeSortError, held in one variant.
    const auto added = self.store.visit([&](auto& store) { return store.add_template(tmpl.span().data()); });
    // An error raises here, so the std::get below always finds the index alternative.
    if (const auto* error = std::get_if<SpikeSortError>(&added)) raise_spike_sort_error(*error);
    return static_cast<std::int64_t>(std::get<std::size_t>(added));
}

// The checks run in a fixed order: width first, then method name, then contiguity. A strided array
// with a bad method reports the method error.
std::tuple<vt::NewArray<std::int64_t>, vt::NewArray<double>> match_waveforms(const PyTemplateMatcher& self,
                                                                             F64Rows waveforms,
                                                                             std::optional<std::string> method) {
    if (waveforms.cols() != self.window)
        vt::raise_value_error(vt::cat("waveforms have ", waveforms.cols(), " samples, expected ", self.window));
    const std::string name = method.value_or("euclidean");
    // The comparison is exact, so "NCC" or "Euclidean" fails the check below.
    const bool ncc = name == "ncc";
    if (!ncc && name != "euclidean") vt::raise_value_error("method must be 'euclidean' or 'ncc'");
    waveforms.require_contiguous();

    const std::size_t n = waveforms.rows();
    vt::NewArray<std::int64_t> labels({n});
    vt::NewArray<double> values({n});
    self.store.visit([&](const auto& store) {
        constexpr std::size_t W = std::remove_cvref_t<decltype(store)>::kWindow;
        // A stack buffer of W values is used only for rows whose values are not adjacent in
        // memory.
        double staging[W];
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = waveforms.row_or_gather(i, staging);
            // The match is empty when nothing can be matched. The docstring gives the case with no
            // template stored.
            const auto match = ncc ? store.match_ncc(row) : store.match_euclidean(row);
            // An empty match gives label -1 and value NaN. Otherwise the stored index and its
            // distance or similarity are returned.
            labels[i] = match ? static_cast<std::int64_t>(match->index) : -1;
            values[i] = match ? match->value : std::numeric_limits<double>::quiet_NaN();
        }
    });
    return {std::move(labels), std::move(values)};
}

void update_template(PyTemplateMatcher& self, std::uint64_t idx, F64Signal waveform) {
    // Unlike add_template, this reads the waveform through contiguous_span.
    const std::span<const double> x = waveform.contiguous_span();
    if (x.size() != self.window)
        vt::raise_value_error(vt::cat("waveform has ", x.size(), " samples, expected ", self.window));
    self.store.visit([&](auto& store) {
        // Checked inside the visit because the template count lives in the store. For example, idx
        // 2 with two stored templates raises.
        if (idx >= store.n_templates)
            vt::raise_value_error(vt::cat("idx must be less than n_templates (", store.n_templates, "), got ", idx));
        store.update_template(static_cast<std::size_t>(idx), x.data());
    });
}

// Visits the store for its current count of added templates.
std::uint64_t matcher_n_templates(const PyTemplateMatcher& self) {
    return self.store.visit([](const auto& store) { return store.n_templates; });
}

// Only the first n_templates rows are copied. For example, with 3 templates and window 64, 192
// values are copied starting at templates[0][0].
vt::NewArray<double> matcher_templates(const PyTemplateMatcher& self) {
    const std::size_t rows = matcher_n_templates(self);
    vt::NewArray<double> out({rows, static_cast<std::size_t>(self.window)});
    self.store.visit([&](const auto& store) {
        const double* first = &store.templates[0][0];
        std::copy(first, first + out.size(), out.data());
    });
    return out;
}

std::uint64_t matcher_channels(const PyTemplateMatcher& self) { return self.channels; }
std::uint64_t matcher_window(const PyTemplateMatcher& self) { return self.window; }
std::uint64_t matcher_max_templates(const PyTemplateMatcher& self) { return self.max_templates; }

std::string matcher_repr(const PyTemplateMatcher& self) {
    return vt::cat("TemplateMatcher(channels=", self.channels, ", window=", self.window,
                   ", max_templates=", self.max_templates, ", n_templates=", matcher_n_templates(self), ")");
}

// Shared by the fit and transform docstrings, which append it after their "Args:" header.
constexpr const char* kWaveformsArg =
    "    waveforms (np.ndarray): 2D float64 array of shape (n_spikes, window), C- or\n"
    "        Fortran-ordered: a strided view such as waveforms[::2] raises TypeError \"The given\n"
    "        array is not contiguous\", where scikit-learn takes it; pass\n"
    "        np.ascontiguousarray(waveforms).";

}  // namespace

// The array is static so that its entries stay alive after registration, since CPython function
// objects keep pointers to their PyMethodDef.
void register_spike_sort_functions(PyObject* module) {
    static PyMethodDef defs[] = {
        vt::function<&extract_waveforms>(
            "extract_waveforms",
            "extract_waveforms(data, spike_times, window, pre_samples=None)\n--\n\n"
            "Extract waveform windows around spike times.\n\n"
            "Each spike time t, in the order given, takes the row data[t - pre : t - pre + window] when\n"
            "pre <= t <= len(data) - window + pre, with pre = window // 4 if pre_samples is None else\n"
            "pre_samples (a pre_samples of 0 is 0), and is dropped without a trace otherwise. So\n"
            "the rows belong to\n"
            "times[(times >= pre) & (times <= len(data) - window + pre)], repeats giving repeated rows,\n"
            "and the spike's own sample is in column pre.\n\n"
            "Args:\n"
            "    data (np.ndarray): 1D float64 signal, contiguous: a strided view such as x[::2] or a\n"
            "        column data[:, ch] raises TypeError \"The given array is not contiguous\", where\n"
            "        NumPy and SciPy take it; pass np.ascontiguousarray(x).\n"
            "    spike_times (np.ndarray): 1D int array of spike sample indices; int64 only, as\n"
            "        detect_spikes() returns them (an int32 or float array raises TypeError), and\n"
            "        contiguous, as data.\n"
            "    window (int): Window length in samples.\n"
            "    pre_samples (int, optional): Samples before spike time; 0 is taken as 0.\n"
            "        Default (None): window // 4.\n\n"
            "Returns:\n"
            "    np.ndarray: 2D float64 array of shape (n_extracted, window)."),
        vt::function<&estimate_noise_mad>(
            "estimate_noise_mad",
            "estimate_noise_mad(data)\n--\n\n"
            "Estimate noise standard deviation using Median Absolute Deviation.\n\n"
            "sigma = median(|x|) / 0.6745\n\n"
            "The median is of |x| itself, not of |x - median(x)|: nothing is centred, so the data must\n"
            "be band-passed (for extracellular spikes typically 300-6000 Hz), or at least free of an\n"
            "offset. An offset is measured as noise: noise of standard deviation 3 on an offset of 50\n"
            "gives 74.1. scipy.stats.median_abs_deviation(x, scale=0.6745) centres x first and gives\n"
            "3.0 there; on data with no offset the two agree. An empty array gives 0.0 (SciPy: NaN),\n"
            "and data holding a NaN gives NaN.\n\n"
            "Args:\n"
            "    data (np.ndarray): 1D float64 signal, contiguous: a strided view such as x[::2] or a\n"
            "        column data[:, ch] raises TypeError \"The given array is not contiguous\", where\n"
            "        NumPy and SciPy take it; pass np.ascontiguousarray(x).\n\n"
            "Returns:\n"
            "    float: Estimated noise standard deviation."),
        vt::function<&detect_spikes>(
            "detect_spikes",
            "detect_spikes(data, threshold, refractory=30)\n--\n\n"
            "Detect spikes via negative-threshold crossing with refractory period.\n\n"
            "A spike starts at a sample strictly below -threshold (a NaN never starts one; a negative\n"
            "threshold puts the level above zero). Only downward deflections count, unlike\n"
            "ThresholdDetector, which tests the absolute value. The time reported is not that crossing\n"
            "but the most negative sample of the window of `refractory` samples that begins at it (the\n"
            "crossing included, the window cut at the end of the data, a refractory of 0 taken as 1);\n"
            "of equal minima the first is reported, and a NaN inside the window is passed over, never\n"
            "reported. The search for the next crossing resumes after the window, so times come out\n"
            "ascending, and a deflection that outlasts its window starts a second spike. Times are\n"
            "indices into `data`.\n\n"
            "Args:\n"
            "    data (np.ndarray): 1D float64 signal, contiguous: a strided view such as x[::2] or a\n"
            "        column data[:, ch] raises TypeError \"The given array is not contiguous\", where\n"
            "        NumPy and SciPy take it; pass np.ascontiguousarray(x).\n"
            "    threshold (float): Absolute threshold (spikes where data < -threshold).\n"
            "    refractory (int): Refractory period in samples. Default: 30.\n\n"
            "Returns:\n"
            "    np.ndarray: 1D int array of spike times (sample indices)."),
        vt::function<&spike_sort>(
            "spike_sort",
            "spike_sort(data, sample_rate, threshold_std=4.0, window=64, n_clusters=3)\n--\n\n"
            "One-shot spike sorting pipeline.\n\n"
            "Runs the full spike sorting pipeline: MAD noise estimation -> threshold detection\n"
            "-> waveform extraction -> PCA -> k-means clustering.\n\n"
            "data must be band-passed (for extracellular spikes typically 300-6000 Hz), or at least\n"
            "free of an offset: the threshold is threshold_std times estimate_noise_mad(data), which\n"
            "does not centre the data, so an offset raises the threshold with it and spikes go\n"
            "unseen (on a recording of 166 spikes in noise of standard deviation 1, an offset of 5\n"
            "leaves none, one of -5 leaves 61).\n\n"
            "Spikes are the negative crossings of detect_spikes(), with a refractory of\n"
            "max(floor(sample_rate * 0.001), 10) samples: a millisecond, never below 10 samples. Fewer\n"
            "spikes than n_clusters (3 under the default) raises\n"
            "ValueError(\"Only {s} spikes detected, need at least {n_clusters}\"). The waveforms are cut\n"
            "as extract_waveforms(data, times, window) cuts them, dropping a spike and its time unless\n"
            "window // 4 <= t <= len(data) - window + window // 4; fewer waveforms than n_clusters\n"
            "raises ValueError(\"Only {m} valid waveforms extracted, need at least {n_clusters}\").\n"
            "The principal components need two waveforms: with n_clusters=1, a single one raises\n"
            "ValueError(\"Insufficient data for operation\").\n\n"
            "The k-means runs once, from fixed starts (the features of waveforms 0, m // k,\n"
            "2 * (m // k), ...), for at most 50 passes, and can stop in a poor local optimum. On 30\n"
            "simulated 3-second recordings at 30 kHz of three units, about 55 spikes each, whose\n"
            "troughs were 10, 18 and 28 times the noise's standard deviation, it reached an adjusted\n"
            "Rand index of 0.45 to 1.0, where scikit-learn's KMeans(n_clusters=3, n_init=10) on the same\n"
            "pca_features reached 1.0 on every one; with troughs of 3.5, 6.3 and 9.8 (20 recordings) it\n"
            "reached 0.27 to 1.0 and KMeans 0.95 to 1.0. For restarts, cluster the returned\n"
            "pca_features with such a k-means. The signs of the principal components are\n"
            "arbitrary, as in WaveformPca.\n\n"
            "Args:\n"
            "    data (np.ndarray): 1D float64 signal, band-passed or free of an offset (see above),\n"
            "        contiguous: a strided view such as x[::2] or a column data[:, ch] raises\n"
            "        TypeError \"The given array is not contiguous\"; pass np.ascontiguousarray(x).\n"
            "    sample_rate (float): Sampling rate in Hz.\n"
            "    threshold_std (float): Threshold multiplier for MAD. Default: 4.0.\n"
            "    window (int): Waveform window length (32, 48, or 64). Default: 64.\n"
            "    n_clusters (int): Number of clusters for k-means, at least 1. Default: 3.\n\n"
            "Returns:\n"
            "    dict: {\"spike_times\": 1D int, \"waveforms\": 2D, \"labels\": 1D int,\n"
            "           \"templates\": 2D, \"pca_features\": 2D}"),
    };
    // Each entry is registered on the module in turn.
    for (PyMethodDef& def : defs) vt::add_function(module, def);
}

const vt::ClassDef& waveform_pca_class() {
    // Static so that the c_str() pointers given to the builder stay valid for as long as the class
    // exists.
    static const std::string fit_doc = std::string(
        "fit($self, waveforms)\n--\n\n"
        "Fit PCA on waveforms.\n\n"
        "Args:\n") + kWaveformsArg;
    static const std::string transform_doc = std::string(
        "transform($self, waveforms)\n--\n\n"
        "Project waveforms onto principal components.\n\n"
        "Args:\n") + kWaveformsArg +
        "\n\nReturns:\n"
        "    np.ndarray: 2D float64 array of shape (n_spikes, n_components).";
    // Built once, on the first call. Later calls return the same definition.
    static const vt::ClassDef& def = vt::keep_class<PyWaveformPca>(
        vt::ClassBuilder<PyWaveformPca>("WaveformPca", kWaveformPcaDoc, "(window, n_components=3)")
            .constructor<&make_pca>()
            .method<&pca_fit>("fit", fit_doc.c_str())
            .method<&pca_transform>("transform", transform_doc.c_str())
            .getter<&pca_explained_variance_ratio>("explained_variance_ratio",
                                                   "Fraction of variance explained by each component.")
            .getter<&pca_components>("components", "Principal components as 2D array of shape (n_components, window).")
            .getter<&pca_is_fitted>("is_fitted", "Whether the PCA has been fitted.")
            .getter<&pca_window>("window", "Waveform window length.")
            .getter<&pca_n_components>("n_components", "Number of components.")
            .repr<&pca_repr>());
    return def;
}

const vt::ClassDef& template_matcher_class() {
    // Built once, on the first call. The text signature lists the same defaults that make_matcher
    // applies.
    static const vt::ClassDef& def = vt::keep_class<PyTemplateMatcher>(
        vt::ClassBuilder<PyTemplateMatcher>("TemplateMatcher", kTemplateMatcherDoc,
                                            "(channels=1, window=64, max_templates=16)")
            .constructor<&make_matcher>()
            .method<&add_template>("add_template",
                                   "add_template($self, template)\n--\n\n"
                                   "Add a template waveform.\n\n"
                                   "Args:\n"
                                   "    template (np.ndarray): 1D float64 array of length `window`, contiguous: a\n"
                                   "        strided view such as waveforms[0, ::2] or a column X[:, j] raises\n"
                                   "        TypeError \"The given array is not contiguous\"; pass\n"
                                   "        np.ascontiguousarray(template).\n\n"
                                   "Returns:\n"
                                   "    int: Index of the added template.")
            .method<&match_waveforms>("match_waveforms",
                                      "match_waveforms($self, waveforms, method=\"euclidean\")\n--\n\n"
                                      "Match waveforms to templates.\n\n"
                                      "For \"euclidean\" the second array holds distances (lower is closer), for\n"
                                      "\"ncc\" similarities (higher is closer; see the class docstring).\n"
                                      "With no template stored, every label is -1 and every value NaN. A waveform\n"
                                      "holding a NaN or an infinity gets label 0 and the value\n"
                                      "1.7976931348623157e+308 (-1.7976931348623157e+308 for \"ncc\"), not NaN: no\n"
                                      "template scores better than that start, except that under \"ncc\" an all-zero\n"
                                      "template scores 0.0 against any waveform. Under \"euclidean\" a finite waveform\n"
                                      "whose distance to every template overflows float64 (the sum of squared differences\n"
                                      "beyond 1.8e308, as for values of -1e200 against 1e200) gets label 0 and\n"
                                      "1.7976931348623157e+308 too, whatever template 0 holds. Otherwise a finite\n"
                                      "waveform never gets a template holding a NaN or an\n"
                                      "infinity while a finite template is stored. Test np.isfinite(waveforms).all(axis=1)\n"
                                      "where such values can come.\n\n"
                                      "Args:\n"
                                      "    waveforms (np.ndarray): 2D float64 array of shape (n_spikes, window), C- or\n"
                                      "        Fortran-ordered: a strided view such as waveforms[::2] raises TypeError\n"
                                      "        \"The given array is not contiguous\"; pass np.ascontiguousarray(waveforms).\n"
                                      "    method (str): \"euclidean\" or \"ncc\". Default: \"euclidean\".\n\n"
                                      "Returns:\n"
                                      "    tuple: (labels, distances) - 1D int and 1D float arrays of length n_spikes.")
            .method<&update_template>("update_template",
                                      "update_template($self, idx, waveform)\n--\n\n"
                                      "Update a template with a running average.\n\n"
                                      "Args:\n"
                                      "    idx (int): Template index.\n"
                                      "    waveform (np.ndarray): 1D float64 array of length `window`, contiguous\n"
                                      "        (see add_template).")
            .getter<&matcher_n_templates>("n_templates", "Number of stored templates.")
            .getter<&matcher_templates>("templates", "All stored templates as 2D array of shape (n_templates, window).")
            .getter<&matcher_channels>("channels", "Number of channels.")
            .getter<&matcher_window>("window", "Waveform window length.")
            .getter<&matcher_max_templates>("max_templates", "Maximum number of templates.")
            .repr<&matcher_repr>());
    return def;
}
