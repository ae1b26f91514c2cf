/*
 * Tests the spike sorting routines: spike detection into a buffer the caller sizes, the MAD noise
 * estimate's scratch check, k-means on flat feature vectors with its buffer checks and interrupt
 * polling, PCA fitting checked against a covariance built here and under power-of-two scaling, and
 * a template store precondition. Failures are read as text through failure_text, so the wording of
 * each message is part of what is checked. The scaling tests multiply inputs by 2^-500 and 2^480
 * with ldexp, which is exact here, so every scaled result can be held to the bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "failure_text.hpp"
#include "normal_noise.hpp"
#include "spike_sort.hpp"

TEST(DetectSpikes, ShortBufferConsumesEventsItCannotRecord) {
    const std::vector<double> x = {-3, 0, 0, -4, 0, 0, -5, 0};
    // Pre-filled with 99 so that any slot left unwritten would show in the comparison below.
    std::vector<std::uint64_t> out(2, 99);
    // Three negative excursions sit at 0, 3 and 6, but the call returns 2 and records only the
    // first two, the number that fit.
    EXPECT_EQ(vantelis::detect_spikes(x, 2.0, 2, out), 2u);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 3}));
    std::vector<std::uint64_t> none;
    // An empty buffer records nothing and returns 0 rather than failing.
    EXPECT_EQ(vantelis::detect_spikes(x, 2.0, 2, none), 0u);
    // The capacity the bindings allocate always holds every event, refractory 0 included.
    // With every sample below the level, each window is one event: ceil(n / r) of them.
    const std::vector<double> every(8, -9.0);
    for (std::uint64_t r : {0u, 1u, 2u, 3u, 8u}) {
        std::vector<std::uint64_t> all(vantelis::spike_capacity(every.size(), r));
        // Refractory 0 is counted like 1, every sample its own event: for n = 8, r = 0 gives 8
        // events, r = 3 gives (8 + 2) / 3 = 3 (at 0, 3, 6), and r = 8 gives 1.
        const std::uint64_t step = r == 0 ? 1 : r;
        EXPECT_EQ(vantelis::detect_spikes(every, 1.0, r, all), (every.size() + step - 1) / step);
    }
}

// A scratch of 2 values for 3 data values must fail with the quoted message.
TEST(NoiseMad, ScratchMustHoldTheData) {
    const std::vector<double> x = {1, 2, 3};
    std::vector<double> scratch(2);
    EXPECT_EQ(failure_text([&] { vantelis::estimate_noise_mad(x, scratch); }),
              "Noise scratch holds fewer values than the data");
}

TEST(KMeans, BuffersAndClusterCountAreChecked) {
    std::vector<double> features(6), centroids(3), sums(3);
    std::vector<std::uint64_t> counts(1);
    std::vector<std::size_t> labels(2);
    vantelis::Interrupt none;
    // k = 0 fails on the cluster count even though the buffers would fit m = 2 vectors of 3 values
    // with k = 1.
    EXPECT_EQ(failure_text([&] { vantelis::kmeans_features(features, 0, centroids, sums, counts, labels, none); }),
              "k-means needs between 1 and m clusters");
    std::vector<double> short_features(5);
    // With k = 1 the count is valid, so the mismatch is the 5-value feature buffer against the m *
    // 3 = 6 the labels imply.
    EXPECT_EQ(failure_text([&] { vantelis::kmeans_features(short_features, 1, centroids, sums, counts, labels, none); }),
              "k-means buffers do not match m and k");
}

TEST(KMeans, PollsForInterruptsAndUnwinds) {
    // Two well separated groups, started in the wrong places: several passes.
    std::vector<double> features;
    for (int i = 0; i < 8; ++i) {
        const double base = i < 4 ? 0.0 : 100.0;
        // Each vector is (base + i, base, base): four near the origin and four near (100, 100,
        // 100).
        features.insert(features.end(), {base + i, base, base});
    }
    std::vector<double> centroids(6), sums(6);
    std::vector<std::uint64_t> counts(2);
    std::vector<std::size_t> labels(8);
    int polls = 0;
    // The callback gets the context pointer as its argument; this one counts how often
    // kmeans_features polls.
    vantelis::Interrupt counting{[](void* n) { ++*static_cast<int*>(n); }, &polls};
    vantelis::kmeans_features(features, 2, centroids, sums, counts, labels, counting);
    // At least two polls shows that the loop checks for interrupts more than once while it
    // iterates.
    EXPECT_GE(polls, 2);
    EXPECT_EQ(labels, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 1}));

    struct Stop {};
    vantelis::Interrupt stopping{[](void*) { throw Stop{}; }, nullptr};
    // An exception thrown from the callback reaches the caller with its own type, so a caller can
    // abort a run.
    EXPECT_THROW(vantelis::kmeans_features(features, 2, centroids, sums, counts, labels, stopping), Stop);
}

// Feature vectors and waveforms read at an exact power-of-two scale: the results that carry the
// data's units must come back as the unit-scale ones times that scale (squared for variances), to
// the bit, also where the work was done in balanced units (beyond 1e+-100).
constexpr int kBalancedScales[] = {-500, 480};

TEST(KMeans, FinalCentroidsAreInTheFeaturesUnits) {
    // Groups of 20, 5 and 5 vectors: two centroids start in the first, so several passes move them.
    std::vector<double> features;
    for (int i = 0; i < 30; ++i) {
        const double base = i < 20 ? 0.0 : i < 25 ? 10.0 : 20.0;
        features.insert(features.end(), {base + std::sin(1.3 * i), -base + std::cos(0.7 * i), 0.125 * i});
    }
    std::vector<double> ref(9), sums(9);
    std::vector<std::uint64_t> counts(3);
    std::vector<std::size_t> ref_labels(30);
    vantelis::Interrupt none;
    vantelis::kmeans_features(features, 3, ref, sums, counts, ref_labels, none);
    ASSERT_EQ(std::set<std::size_t>(ref_labels.begin(), ref_labels.end()).size(), 3u);  // three clusters with members
    for (const int e : kBalancedScales) {
        std::vector<double> scaled(features.size());
        // Scaling by 2^e scales every distance alike, so cluster assignments must not change.
        for (std::size_t i = 0; i < features.size(); ++i) scaled[i] = std::ldexp(features[i], e);
        std::vector<double> centroids(9);
        std::vector<std::size_t> labels(30);
        vantelis::kmeans_features(scaled, 3, centroids, sums, counts, labels, none);
        EXPECT_EQ(labels, ref_labels) << "scale 2^" << e;
        for (std::size_t i = 0; i < ref.size(); ++i)
            EXPECT_EQ(centroids[i], std::ldexp(ref[i], e)) << "scale 2^" << e << ", value " << i;
    }
}

TEST(PcaModel, VariancesAreInTheDataUnits) {
    constexpr std::size_t n = 40;
    std::vector<double> rows(n * 32);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < 32; ++j)
            rows[i * 32 + j] = 6.0 * std::sin(0.9 * i) * std::exp(-0.1 * j) + 2.0 * std::cos(1.7 * i + 0.3 * j) +
                               0.5 * std::sin(0.37 * static_cast<double>(i * 32 + j) * (i * 32 + j)) + 1.5;
    auto ws = std::make_unique<vantelis::PcaWorkspace<32>>();
    auto ref = std::make_unique<vantelis::PcaModel<32, 3>>();
    // fit tests false on success; on failure it returns a SpikeSortError, as the non-finite test
    // below shows.
    ASSERT_FALSE(ref->fit(rows.data(), n, *ws));
    // Guards against a trivial pass: the third component and the variance beyond the first must be
    // nonzero.
    ASSERT_GT(ref->explained_variance[2], 0.0);
    ASSERT_GT(ref->total_variance, ref->explained_variance[0]);
    for (const int e : kBalancedScales) {
        std::vector<double> scaled(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) scaled[i] = std::ldexp(rows[i], e);
        auto model = std::make_unique<vantelis::PcaModel<32, 3>>();
        ASSERT_FALSE(model->fit(scaled.data(), n, *ws));
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(model->explained_variance[k], std::ldexp(ref->explained_variance[k], 2 * e))
                << "scale 2^" << e << ", component " << k;
        EXPECT_EQ(model->total_variance, std::ldexp(ref->total_variance, 2 * e)) << "scale 2^" << e;
    }
}

// The covariance as the textbook forms it, from nothing the model shares: the mean of each
// sample, then every element as its own sum over the rows of the products of deviations, divided
// by n - 1. The model must come out as the eigen-decomposition of this matrix. With 75 and 130
// rows its accumulation runs two and four full batches of 32 rows and a partial one.
TEST(PcaModel, IsTheEigenDecompositionOfATwoPassCovariance) {
    // W samples per row, K components fitted, and L hidden directions whose decreasing amplitudes
    // give well separated leading eigenvalues.
    constexpr std::size_t W = 32, K = 5, L = 6;
    constexpr double amplitude[L] = {9.0, 6.0, 4.0, 3.0, 2.0, 1.5};
    // Fixed seeds keep the data, and so the tolerances below, reproducible.
    const std::vector<double> basis = normal_noise(L * W, 7);
    for (const std::size_t n : {std::size_t{75}, std::size_t{130}}) {
        const std::vector<double> latent = normal_noise(n * L, 11 + static_cast<unsigned>(n));
        const std::vector<double> noise = normal_noise(n * W, 13 + static_cast<unsigned>(n), 0.0, 0.3);
        std::vector<double> rows(n * W);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < W; ++j) {
                // A per-sample offset and slope give every column a nonzero mean, so the model's
                // centring is exercised.
                double v = 2.0 + 0.05 * static_cast<double>(j) + noise[i * W + j];
                for (std::size_t l = 0; l < L; ++l) v += amplitude[l] * latent[i * L + l] * basis[l * W + j];
                rows[i * W + j] = v;
            }

        double mean[W] = {};
        for (std::size_t j = 0; j < W; ++j) {
            for (std::size_t i = 0; i < n; ++i) mean[j] += rows[i * W + j];
            mean[j] /= static_cast<double>(n);
        }
        vantelis::Matrix<W> covariance;
        double trace = 0.0;
        for (std::size_t p = 0; p < W; ++p) {
            for (std::size_t q = 0; q < W; ++q) {
                double sum = 0.0;
                for (std::size_t i = 0; i < n; ++i) sum += (rows[i * W + p] - mean[p]) * (rows[i * W + q] - mean[q]);
                covariance(p, q) = sum / static_cast<double>(n - 1);
            }
            trace += covariance(p, p);
        }
        const auto reference = vantelis::symmetric_eigen(covariance, 200, 1e-14);
        ASSERT_TRUE(reference.ok());
        const auto& lambda = reference.value().eigenvalues;
        const auto& vectors = reference.value().eigenvectors;
        for (std::size_t k = 0; k < K; ++k)  // distinct eigenvalues: each component is defined up to sign
            ASSERT_GT(lambda[k] - lambda[k + 1], 0.05 * lambda[k]) << "n " << n << ", component " << k;

        auto model = std::make_unique<vantelis::PcaModel<W, K>>();
        auto ws = std::make_unique<vantelis::PcaWorkspace<W>>();
        ASSERT_FALSE(model->fit(rows.data(), n, *ws));
        // The total variance must equal the covariance trace, the sum of all W eigenvalues, not
        // only the K kept.
        EXPECT_NEAR(model->total_variance, trace, 1e-12 * trace) << "n " << n;
        for (std::size_t j = 0; j < W; ++j) EXPECT_NEAR(model->mean[j], mean[j], 1e-12);
        double ratio[K];
        model->explained_variance_ratio(ratio);
        for (std::size_t k = 0; k < K; ++k) {
            EXPECT_NEAR(model->explained_variance[k], lambda[k], 1e-12 * lambda[k]) << "n " << n << ", component " << k;
            EXPECT_NEAR(ratio[k], lambda[k] / trace, 1e-12 * (lambda[k] / trace)) << "n " << n << ", component " << k;
            double alignment = 0.0;
            // Column k of the reference eigenvectors is compared with component k; their dot
            // product's sign picks the orientation.
            for (std::size_t j = 0; j < W; ++j) alignment += model->components[k][j] * vectors(j, k);
            const double sign = alignment < 0.0 ? -1.0 : 1.0;
            for (std::size_t j = 0; j < W; ++j)
                EXPECT_NEAR(model->components[k][j], sign * vectors(j, k), 1e-12)
                    << "n " << n << ", component " << k << ", sample " << j;
        }
    }
}

TEST(TemplateStore, UpdateOfAnEmptySlotIsABrokenPrecondition) {
    auto store = std::make_unique<vantelis::TemplateStore<32, 4>>();
    const std::vector<double> w(32, 1.0);
    // add_template returns a variant whose size_t alternative is the index of the new slot, here
    // the first.
    ASSERT_EQ(std::get<std::size_t>(store->add_template(w.data())), 0u);
    EXPECT_EQ(failure_text([&] { store->update_template(1, w.data()); }),
              "idx must be less than n_templates (1), got 1");
    store->update_template(0, w.data());
    // A slot counts its adding as one update, so one further update makes 2.
    EXPECT_EQ(store->update_counts[0], 2u);
}

TEST(PcaModel, NonFiniteCovarianceFailsAndKeepsTheModel) {
    auto model = std::make_unique<vantelis::PcaModel<32, 3>>();
    auto ws = std::make_unique<vantelis::PcaWorkspace<32>>();
    std::vector<double> rows(3 * 32);
    // sin(0.37 * i^2) gives irregular values that fit cleanly with 3 rows.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.37 * static_cast<double>(i * i));
    ASSERT_FALSE(model->fit(rows.data(), 3, *ws));
    const double first = model->components[0][0];
    rows[5] = std::numeric_limits<double>::infinity();
    // An infinite sample makes the covariance non-finite and the decomposition fail.
    EXPECT_EQ(model->fit(rows.data(), 3, *ws), vantelis::SpikeSortError::EigenDecompositionFailed);
    EXPECT_TRUE(model->fitted);
    // The failed fit leaves the previous model in place: still fitted and with the same first
    // component value.
    EXPECT_EQ(model->components[0][0], first);
}

TEST(PcaModel, DeviationsThatWouldSquareToInfinityAreBalancedFirst) {
    auto model = std::make_unique<vantelis::PcaModel<32, 3>>();
    auto ws = std::make_unique<vantelis::PcaWorkspace<32>>();
    std::vector<double> rows(3 * 32);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.37 * static_cast<double>(i * i));
    rows[5] = 1e300;  // its square is infinite; next to it the other samples' variances are nil
    ASSERT_FALSE(model->fit(rows.data(), 3, *ws));
    // The balanced covariance is dominated by sample 5, so the first component is exactly the unit
    // vector on it, of either sign.
    EXPECT_EQ(std::fabs(model->components[0][5]), 1.0);
    double ratio[3];
    model->explained_variance_ratio(ratio);
    // The other samples' variances vanish next to it, so the first component explains exactly all
    // of it.
    EXPECT_EQ(ratio[0], 1.0);
    // The mean is taken in the data's units, unaffected by the balancing.
    EXPECT_DOUBLE_EQ(model->mean[5], (1e300 + rows[32 + 5] + rows[64 + 5]) / 3.0);
    EXPECT_TRUE(std::isinf(model->total_variance));  // in squared units it is beyond a double
}
