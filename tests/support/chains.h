// Seeded chains with known properties for the posterior-statistics tests.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace chains {

// x_t = mu + y_t, y_t = phi y_{t-1} + e_t with e_t ~ N(0, sigma^2), started from the
// stationary distribution N(0, sigma^2 / (1 - phi^2)): mean mu, variance
// sigma^2 / (1 - phi^2), autocorrelations phi^k, correlation time (1 + phi) / (1 - phi).
inline std::vector<double> ar1(int64_t n, double phi, double sigma, uint64_t seed, double mu)
{
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> noise(0, sigma);
    std::vector<double> x(static_cast<size_t>(n));
    double y = noise(engine) / std::sqrt(1 - phi * phi);
    for (double& v : x) {
        v = mu + y;
        y = phi * y + noise(engine);
    }
    return x;
}

}  // namespace chains
