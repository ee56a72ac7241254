// The objective, gradient and Hessian passes of the task engine over rows stored by the
// data intake from a CSV file with a component column: a row whose value c lies in
// [1, K] is known to come from component floor(c) - 1 (as the engine numbers them from
// 0), and counts lg(pi_c) + log f_c alone; a missing value, 0 or one past K leaves the
// row to the mixture. Two-component normal and gamma regressions and a three-component
// Poisson regression, summed by four workers and by one, against the log likelihood
// written here from the closed-form densities in long double and its central
// differences, and in runs against the general way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/sweep.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "tests/support/mixture_rows.h"

namespace {

struct Case {
    const char* name;
    uint32_t dist;
    uint32_t link;
    int32_t K;
    std::vector<double> theta;  // the fit's order: means, scales, logits
};

const Case kCases[] = {
    {"normal", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}},
    {"poisson", DIST_POISSON, LINK_LOG, 3, {0.2, 0.3, 1.2, -0.4, 2.4, 0.1, 0.1, -0.2}},
    {"gamma", DIST_GAMMA, LINK_LOG, 2, {0.5, 0.3, 1.5, -0.4, 2.0, 3.5, 0.1}},
};

// The component column's value of row i: components 1 to K, a fraction (1.5: the first),
// and values that name none (missing, 0, K + 1).
double componentValue(int64_t i, int32_t K)
{
    switch (i % 8) {
    case 0: return 1.0;
    case 2: return 2.0;
    case 4: return K;
    case 6: return 1.5;
    case 3: return 0.0;
    case 5: return K + 1.0;
    default: return MISSING_DOT;
    }
}

// The component a value names, counted from 0, or -1.
int32_t knownOf(double value, int32_t K)
{
    if (engIsMissing(value) || !(value >= 1.0 && value <= K)) return -1;
    return static_cast<int32_t>(std::trunc(value - 1.0));
}

// Writes y, x and c (empty where missing) and opens a data source over them.
DataSource* openRows(const mixrows::MixtureData& d, int32_t K, const std::string& path)
{
    std::ofstream out(path);
    out << "y,x,c\n";
    char line[128];
    for (size_t i = 0; i < d.y.size(); ++i) {
        const double c = componentValue(static_cast<int64_t>(i), K);
        if (engIsMissing(c)) std::snprintf(line, sizeof line, "%.17g,%.17g,", d.y[i], d.x[i]);
        else std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g", d.y[i], d.x[i], c);
        out << line << '\n';
    }
    out.close();
    return mixrows::openSource(path);
}

// The closed-form log density of component k at predictor eta, with the engine's
// constants (the Poisson's -log y!, the gamma's -log y).
long double logDensity(const Case& c, long double y, long double eta, long double phi)
{
    if (c.dist == DIST_NORMAL)
        return -0.5L * std::log(2.0L * std::numbers::pi_v<long double> * phi) - (y - eta) * (y - eta) / (2.0L * phi);
    const long double mu = std::exp(eta);
    if (c.dist == DIST_POISSON) return y * eta - mu - std::lgamma(y + 1.0L);
    return phi * std::log(phi * y / mu) - phi * y / mu - std::lgamma(phi) - std::log(y);
}

// Minus the log likelihood of the rows at t: a row known to come from component c
// counts log pi_c + log f_c, any other log sum_k pi_k f_k.
long double objective(const Case& c, const mixrows::MixtureData& d, const std::vector<long double>& t,
                      long double* magnitude)
{
    const int32_t K = c.K;
    const bool scaled = c.dist != DIST_POISSON;
    const size_t logits = static_cast<size_t>((scaled ? 3 : 2) * K);
    std::vector<long double> pi(static_cast<size_t>(K));
    long double denominator = 1.0L;
    for (int32_t j = 0; j < K - 1; ++j) denominator += std::exp(t[logits + static_cast<size_t>(j)]);
    for (int32_t j = 0; j < K - 1; ++j) pi[static_cast<size_t>(j)] = std::exp(t[logits + static_cast<size_t>(j)]) / denominator;
    pi[static_cast<size_t>(K - 1)] = 1.0L / denominator;
    long double total = 0.0L, size = 0.0L;
    std::vector<long double> lambda(static_cast<size_t>(K));
    for (int64_t i = 0; i < d.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        for (int32_t k = 0; k < K; ++k) {
            const size_t kk = static_cast<size_t>(k);
            const long double eta = t[2 * kk] + t[2 * kk + 1] * d.x[at];
            const long double phi = scaled ? t[static_cast<size_t>(2 * K) + kk] : 1.0L;
            lambda[kk] = std::log(pi[kk]) + logDensity(c, d.y[at], eta, phi);
        }
        const int32_t known = knownOf(componentValue(i, K), K);
        long double l = 0.0L;
        if (known >= 0) {
            l = lambda[static_cast<size_t>(known)];
        } else {
            long double sum = 0.0L;
            for (const long double v : lambda) sum += std::exp(v);
            l = std::log(sum);
        }
        total -= l;
        size += std::fabs(l) + 1.0L;
    }
    if (magnitude) *magnitude = size;
    return total;
}

mixrows::MixtureData caseData(const Case& c)
{
    constexpr int64_t kRows = 2999;
    if (c.dist == DIST_POISSON) return mixrows::makePoissonMixture(kRows);
    if (c.dist == DIST_GAMMA) return mixrows::makeGammaMixture(kRows);
    return mixrows::makeNormalMixture(kRows);
}

class KnownComponentPassTest : public enginetest::SourcePassTest, public ::testing::WithParamInterface<Case> {
protected:
    // An instance of the case with `workers` workers (blocks of 37 rows) and c the
    // component variable, its FitVector at the case's parameters.
    FitVector* load(const Case& c, int32_t workers)
    {
        EngineInstance* made = nullptr;
        FitVector* fit = mixrows::loadMixtureAt(&made, source, parent, workers, 37, c.dist, c.link, c.K, c.theta, nullptr, "c");
        instances.push_back(made);
        return fit;
    }
};

// Four workers sum what one sums, which is the closed-form log likelihood and its central
// differences, and what the general way gives; the Hessian passes agree as well.
TEST_P(KnownComponentPassTest, FourWorkersOneWorkerTheGeneralWayAndTheClosedFormsAgree)
{
    const Case& c = GetParam();
    const mixrows::MixtureData data = caseData(c);
    path = enginetest::writeCsv("known_component.csv", "");
    source = openRows(data, c.K, path);
    ASSERT_NE(source, nullptr);
    FitVector* four = load(c, 4);
    ASSERT_NE(four, nullptr);
    EngineInstance* fourInstance = instances.back();
    ASSERT_NE(fourInstance->state->componentVariable, nullptr);
    FitVector* one = load(c, 1);
    ASSERT_NE(one, nullptr);
    EngineInstance* oneInstance = instances.back();
    const size_t p = c.theta.size();

    const double scale =
        enginetest::expectGradientPassesAgree(fourInstance, four, oneInstance, one, c.theta,
                                              [&](const std::vector<long double>& t, long double* magnitude) {
                                                  return objective(c, data, t, magnitude);
                                              })
            .scale;
    if (HasFailure()) return;

    enginetest::expectHessiansAndTheGeneralWayAgree(fourInstance, four, oneInstance, one, p, scale);
}

INSTANTIATE_TEST_SUITE_P(Families, KnownComponentPassTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
