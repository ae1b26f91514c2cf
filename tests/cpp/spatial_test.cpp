// Preconditions of the routing and Laplacian cores that the binding checks first in its own words:
// the core's backstop must still stop with its own text rather than read out of bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "failure_text.hpp"
#include "laplacian.hpp"
#include "router.hpp"

using namespace vantelis;

TEST(Router, RefusesAnIndexOutsideTheInputChannels) {
    const std::uint64_t table[4] = {0, 8, 9, 1};
    EXPECT_EQ(failure_text([&] { Router<8, 4> r(table); }),
              "Channel routing index out of bounds: indices[1] = 8 (must be < 8)");
    EXPECT_EQ(failure_text([&] { RouterDynamic r(3, {2, 0, 3}); }),
              "Channel routing index out of bounds: indices[2] = 3 (must be < 3)");
}

TEST(SurfaceLaplacian, RefusesTablesThatBreakItsPreconditions) {
    std::uint16_t table[4][kMaxNeighbors] = {{1, kNoNeighbor}, {0, 2}, {1, 3}, {2, kNoNeighbor}};
    const SurfaceLaplacian<4> chain(table);
    EXPECT_EQ(chain.counts[1], 2);
    EXPECT_EQ(chain.weights[1][0], 0.5f);
    EXPECT_EQ(chain.weights[3][1], 0.0f);

    table[2][1] = 4;
    EXPECT_EQ(failure_text([&] { SurfaceLaplacian<4> l(table); }), "Neighbor index out of bounds");
    table[2][1] = 2;
    EXPECT_EQ(failure_text([&] { SurfaceLaplacian<4> l(table); }), "Channel cannot be its own neighbor");
    EXPECT_EQ(failure_text([] { SurfaceLaplacianDynamic l(2, {0, 1, 1}, {2}); }), "Neighbor index out of bounds");
    EXPECT_EQ(failure_text([] { SurfaceLaplacianDynamic l(2, {0, 1, 2}, {1, 1}); }),
              "Channel cannot be its own neighbor");
}
