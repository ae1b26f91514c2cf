#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "failure_text.hpp"
#include "spike_sort.hpp"

TEST(DetectSpikes, ShortBufferConsumesEventsItCannotRecord) {
    const std::vector<double> x = {-3, 0, 0, -4, 0, 0, -5, 0};
    std::vector<std::uint64_t> out(2, 99);
    EXPECT_EQ(vantelis::detect_spikes(x, 2.0, 2, out), 2u);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 3}));
    std::vector<std::uint64_t> none;
    EXPECT_EQ(vantelis::detect_spikes(x, 2.0, 2, none), 0u);
    // The capacity the bindings allocate always holds every event, refractory 0 included.
    // With every sample below the level, each window is one event: ceil(n / r) of them.
    const std::vector<double> every(8, -9.0);
    for (std::uint64_t r : {0u, 1u, 2u, 3u, 8u}) {
        std::vector<std::uint64_t> all(vantelis::spike_capacity(every.size(), r));
        const std::uint64_t step = r == 0 ? 1 : r;
        EXPECT_EQ(vantelis::detect_spikes(every, 1.0, r, all), (every.size() + step - 1) / step);
    }
}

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
    EXPECT_EQ(failure_text([&] { vantelis::kmeans_features(features, 0, centroids, sums, counts, labels, none); }),
              "k-means needs between 1 and m clusters");
    std::vector<double> short_features(5);
    EXPECT_EQ(failure_text([&] { vantelis::kmeans_features(short_features, 1, centroids, sums, counts, labels, none); }),
              "k-means buffers do not match m and k");
}

TEST(KMeans, PollsForInterruptsAndUnwinds) {
    // Two well separated groups, started in the wrong places: several passes.
    std::vector<double> features;
    for (int i = 0; i < 8; ++i) {
        const double base = i < 4 ? 0.0 : 100.0;
        features.insert(features.end(), {base + i, base, base});
    }
    std::vector<double> centroids(6), sums(6);
    std::vector<std::uint64_t> counts(2);
    std::vector<std::size_t> labels(8);
    int polls = 0;
    vantelis::Interrupt counting{[](void* n) { ++*static_cast<int*>(n); }, &polls};
    vantelis::kmeans_features(features, 2, centroids, sums, counts, labels, counting);
    EXPECT_GE(polls, 2);
    EXPECT_EQ(labels, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 1}));

    struct Stop {};
    vantelis::Interrupt stopping{[](void*) { throw Stop{}; }, nullptr};
    EXPECT_THROW(vantelis::kmeans_features(features, 2, centroids, sums, counts, labels, stopping), Stop);
}

TEST(TemplateStore, UpdateOfAnEmptySlotIsABrokenPrecondition) {
    auto store = std::make_unique<vantelis::TemplateStore<32, 4>>();
    const std::vector<double> w(32, 1.0);
    ASSERT_EQ(std::get<std::size_t>(store->add_template(w.data())), 0u);
    EXPECT_EQ(failure_text([&] { store->update_template(1, w.data()); }),
              "idx must be less than n_templates (1), got 1");
    store->update_template(0, w.data());
    EXPECT_EQ(store->update_counts[0], 2u);
}

TEST(PcaModel, NonFiniteCovarianceFailsAndKeepsTheModel) {
    auto model = std::make_unique<vantelis::PcaModel<32, 3>>();
    auto ws = std::make_unique<vantelis::PcaWorkspace<32>>();
    std::vector<double> rows(3 * 32);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.37 * static_cast<double>(i * i));
    ASSERT_FALSE(model->fit(rows.data(), 3, *ws));
    const double first = model->components[0][0];
    rows[5] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(model->fit(rows.data(), 3, *ws), vantelis::SpikeSortError::EigenDecompositionFailed);
    EXPECT_TRUE(model->fitted);
    EXPECT_EQ(model->components[0][0], first);
}

TEST(PcaModel, DeviationsThatWouldSquareToInfinityAreBalancedFirst) {
    auto model = std::make_unique<vantelis::PcaModel<32, 3>>();
    auto ws = std::make_unique<vantelis::PcaWorkspace<32>>();
    std::vector<double> rows(3 * 32);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::sin(0.37 * static_cast<double>(i * i));
    rows[5] = 1e300;  // its square is infinite; next to it the other samples' variances are nil
    ASSERT_FALSE(model->fit(rows.data(), 3, *ws));
    EXPECT_EQ(std::fabs(model->components[0][5]), 1.0);
    double ratio[3];
    model->explained_variance_ratio(ratio);
    EXPECT_EQ(ratio[0], 1.0);
    EXPECT_DOUBLE_EQ(model->mean[5], (1e300 + rows[32 + 5] + rows[64 + 5]) / 3.0);
    EXPECT_TRUE(std::isinf(model->total_variance));  // in squared units it is beyond a double
}
