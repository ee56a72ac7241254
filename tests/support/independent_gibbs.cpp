// The reference Gibbs sampler and batch means (tests/support/independent_gibbs.h).
#include "tests/support/independent_gibbs.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace gibbsref {

namespace {

double normalDensity(double y, double mean, double variance)
{
    const double d = y - mean;
    return std::exp(-0.5 * d * d / variance) / std::sqrt(2.0 * M_PI * variance);
}

}  // namespace

// The start needs positive variances and a pi0 between 0 and 1, since the first sweep allocates
// rows from them. The components are not relabelled between sweeps, so a draw's index k is
// whatever the chain carries.
std::vector<State> sampleTwoNormalRegressions(const std::vector<double>& x, const std::vector<double>& y,
                                              const Prior& prior, const State& start, int64_t burnIn, int64_t kept,
                                              uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    auto gamma = [&](double shape) { return std::gamma_distribution<double>(shape, 1.0)(engine); };

    const size_t n = y.size();
    State s = start;
    std::vector<int> z(n, 0);
    std::vector<State> out;
    for (int64_t sweep = 0; sweep < burnIn + kept; ++sweep) {
        // Components.
        for (size_t i = 0; i < n; ++i) {
            const double p0 = s.pi0 * normalDensity(y[i], s.b[0][0] + s.b[0][1] * x[i], s.variance[0]);
            const double p1 = (1.0 - s.pi0) * normalDensity(y[i], s.b[1][0] + s.b[1][1] * x[i], s.variance[1]);
            // Comparing against the unnormalized sum avoids a division: p0 = 0.02 and p1 = 0.06
            // choose component 0 when the uniform draw is below 0.25.
            z[i] = unit(engine) * (p0 + p1) < p0 ? 0 : 1;
        }
        // Proportions.
        double count[2] = {0.0, 0.0};
        for (int k : z) count[k] += 1.0;
        // Two independent gamma draws divided by their sum are a Dirichlet draw. The prior count
        // keeps the shape positive even when a component has no rows.
        const double g0 = gamma(prior.dirichlet + count[0]);
        const double g1 = gamma(prior.dirichlet + count[1]);
        s.pi0 = g0 / (g0 + g1);
        for (int k = 0; k < 2; ++k) {
            // Coefficients: the 2 x 2 posterior precision P and its right-hand side r.
            double sxx[3] = {0.0, 0.0, 0.0}, sxy[2] = {0.0, 0.0};
            // sxx collects the row count, the sum of x and the sum of x squared, the distinct
            // entries of the symmetric X'X. With no rows they stay zero, and the coefficients are
            // then drawn from their prior.
            for (size_t i = 0; i < n; ++i) {
                if (z[i] != k) continue;
                sxx[0] += 1.0;
                sxx[1] += x[i];
                sxx[2] += x[i] * x[i];
                sxy[0] += y[i];
                sxy[1] += x[i] * y[i];
            }
            // This is still the previous sweep's variance; the new one is drawn below, given the
            // new coefficients.
            const double v = s.variance[k];
            const double p00 = sxx[0] / v + 1.0 / prior.coefficientVariance;
            const double p01 = sxx[1] / v;
            const double p11 = sxx[2] / v + 1.0 / prior.coefficientVariance;
            const double det = p00 * p11 - p01 * p01;
            const double c00 = p11 / det, c01 = -p01 / det, c11 = p00 / det;
            const double r0 = sxy[0] / v, r1 = sxy[1] / v;
            const double m0 = c00 * r0 + c01 * r1, m1 = c01 * r0 + c11 * r1;
            // The Cholesky factor of the covariance turns two independent normals into a
            // correlated pair. Covariances 4, 2 and 5 give l00 = 2, l10 = 1 and l11 = 2. Both
            // coefficients must share e0, which carries their correlation.
            const double l00 = std::sqrt(c00), l10 = c01 / l00, l11 = std::sqrt(c11 - l10 * l10);
            const double e0 = normal(engine), e1 = normal(engine);
            s.b[k][0] = m0 + l00 * e0;
            s.b[k][1] = m1 + l10 * e0 + l11 * e1;
            // Variance at the new coefficients.
            double rss = 0.0;
            for (size_t i = 0; i < n; ++i) {
                if (z[i] != k) continue;
                const double e = y[i] - s.b[k][0] - s.b[k][1] * x[i];
                rss += e * e;
            }
            // A scale divided by a unit-scale gamma draw is an inverse gamma draw. With the
            // default prior, 10 rows and a residual sum of 4, this is 3.001 over a gamma of shape
            // 7.001.
            s.variance[k] = (prior.scale + 0.5 * rss) / gamma(prior.shape + 0.5 * count[k]);
        }
        if (sweep >= burnIn) out.push_back(s);
    }
    return out;
}

std::vector<MixtureState> sampleNormalMixture(const std::vector<double>& y, const Prior& prior,
                                              const MixtureState& start, int64_t burnIn, int64_t kept, uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    auto gamma = [&](double shape) { return std::gamma_distribution<double>(shape, 1.0)(engine); };

    // K comes from the start's means, so its variances and proportions must have the same length.
    const size_t n = y.size(), K = start.mean.size();
    MixtureState s = start;
    // The first sweep's allocation from the start's probabilities.
    std::vector<size_t> z(n, 0);
    std::vector<double> weight(K);
    auto allocate = [&] {
        for (size_t i = 0; i < n; ++i) {
            double total = 0.0;
            for (size_t k = 0; k < K; ++k) total += weight[k] = s.pi[k] * normalDensity(y[i], s.mean[k], s.variance[k]);
            // The draw walks down the weights: with weights 1, 3, 4 and u = 5, it passes 1, then
            // 3, and stops at k = 2 with 1 left. The last component takes whatever remains, so
            // rounding cannot run past the end.
            double u = unit(engine) * total;
            size_t k = 0;
            while (k + 1 < K && u >= weight[k]) u -= weight[k++];
            z[i] = k;
        }
    };
    // Needed before the loop, because each sweep begins by counting the rows in z.
    allocate();
    std::vector<MixtureState> out;
    for (int64_t sweep = 0; sweep < burnIn + kept; ++sweep) {
        std::vector<double> count(K, 0.0), sum(K, 0.0), squares(K, 0.0);
        for (size_t i = 0; i < n; ++i) {
            count[z[i]] += 1.0;
            sum[z[i]] += y[i];
            // The squares are taken about the current means, before they are redrawn, as the
            // variance's full conditional requires.
            squares[z[i]] += (y[i] - s.mean[z[i]]) * (y[i] - s.mean[z[i]]);
        }
        double g = 0.0;
        for (size_t k = 0; k < K; ++k) g += s.pi[k] = gamma(prior.dirichlet + count[k]);
        for (size_t k = 0; k < K; ++k) {
            s.pi[k] /= g;
            s.variance[k] = (prior.scale + 0.5 * squares[k]) / gamma(prior.shape + 0.5 * count[k]);
        }
        // Rows are reallocated with the new proportions and variances but the old means. That
        // makes the counts and sums above stale, so they are taken again before the means are
        // drawn.
        allocate();
        std::fill(count.begin(), count.end(), 0.0);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (size_t i = 0; i < n; ++i) {
            count[z[i]] += 1.0;
            sum[z[i]] += y[i];
        }
        for (size_t k = 0; k < K; ++k) {
            const double precision = 1.0 / prior.coefficientVariance + count[k] / s.variance[k];
            // Without rows the precision is that of the prior alone and the mean is drawn around
            // 0.
            s.mean[k] = sum[k] / s.variance[k] / precision + normal(engine) / std::sqrt(precision);
        }
        if (sweep >= burnIn) out.push_back(s);
    }
    return out;
}

Estimate batchMean(const std::vector<double>& series)
{
    const size_t n = series.size();
    // Ten values give 3 batches of 3; the tenth enters the overall mean but no batch. At least
    // four values are needed for two batches.
    const size_t batches = static_cast<size_t>(std::sqrt(static_cast<double>(n)));
    const size_t length = n / batches;
    double total = 0.0;
    for (double v : series) total += v;
    const double mean = total / static_cast<double>(n);
    double squares = 0.0;
    double grand = 0.0;
    std::vector<double> means(batches, 0.0);
    for (size_t b = 0; b < batches; ++b) {
        for (size_t j = 0; j < length; ++j) means[b] += series[b * length + j];
        means[b] /= static_cast<double>(length);
        grand += means[b];
    }
    grand /= static_cast<double>(batches);
    // The spread is taken about the mean of the batch means, which can differ from the overall
    // mean when values are left over.
    for (double m : means) squares += (m - grand) * (m - grand);
    const double variance = squares / static_cast<double>(batches - 1);
    return {mean, std::sqrt(variance / static_cast<double>(batches))};
}

Estimate batchStandardDeviation(const std::vector<double>& series)
{
    const Estimate mean = batchMean(series);
    std::vector<double> squares;
    squares.reserve(series.size());
    for (double v : series) squares.push_back((v - mean.value) * (v - mean.value));
    const Estimate variance = batchMean(squares);
    const double sd = std::sqrt(variance.value);
    // The derivative of the square root, 1 / (2 sd), carries the error over: a variance of 4 with
    // error 0.4 gives a deviation of 2 with error 0.1. The series must vary, or sd is zero.
    return {sd, variance.error / (2.0 * sd)};
}

}  // namespace gibbsref
