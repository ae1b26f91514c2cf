// Reproducible normally distributed test data.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

// A fresh generator per call makes equal arguments give equal values on one standard library.
inline std::vector<double> normal_noise(std::size_t n, unsigned seed, double mean = 0.0, double sd = 1.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> dist(mean, sd);
    std::vector<double> v(n);
    for (double& x : v) x = dist(rng);
    return v;
}
