// The objective, gradient and Hessian passes of the task engine over rows stored by the
// data intake for two-component t (identity, log, probit and reciprocal links), folded
// normal (identity and log links), beta (logit and probit links), generalized Poisson
// and beta-binomial (logit and probit links) regressions, normal and lognormal regressions on the log link, truncated normal,
// truncated lognormal and zero-truncated negative binomial regressions, and single t,
// folded normal, beta and generalized Poisson regressions, whose rows go in runs: summed
// by four workers and by one, and taken the general way; the objective against the
// mixture log likelihood written here from the closed-form densities in long double,
// the gradient against its central differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/sweep.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "tests/support/closed_form_moments.h"
#include "tests/support/mixture_rows.h"

namespace {

struct Case {
    const char* name;
    uint32_t dist;
    uint32_t link;
    double tDf;
    std::vector<double> theta;  // (b00, b01), (b10, b11), phi0, phi1, the mixing logit of component 0; or b0, b1, phi
                                // of a single regression
    double lower = MISSING_DOT, upper = MISSING_DOT;  // the window of the truncated families
    int32_t components() const { return theta.size() == 3 ? 1 : 2; }
};

const Case kCases[] = {
    {"t", DIST_T, LINK_IDENTITY, 5.0, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}},
    {"t_log", DIST_T, LINK_LOG, 4.0, {0.5, 0.3, 1.5, -0.4, 0.6, 2.0, 0.1}},
    {"folded_normal", DIST_FOLDED_NORMAL, LINK_IDENTITY, 0.0, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}},
    {"beta", DIST_BETA, LINK_LOGIT, 0.0, {0.5, 1.0, -0.5, -0.5, 5.0, 8.0, 0.3}},
    {"generalized_poisson", DIST_GENERALIZED_POISSON, LINK_LOG, 0.0, {0.5, 0.3, 1.5, -0.4, 1.0, 1.2, 0.1}},
    {"beta_binomial", DIST_BETA_BINOMIAL, LINK_LOGIT, 0.0, {0.5, 1.0, -0.5, -0.5, 5.0, 8.0, 0.3}},
    {"truncated_normal", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}, -2.5, 3.0},
    {"truncated_lognormal", DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, 0.0, {0.5, 1.0, -0.5, -0.5, 0.3, 0.5, 0.3}, 0.3},
    {"truncated_negative_binomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_LOG, 0.0,
     {0.5, 0.3, 1.5, -0.4, 0.5, 0.8, 0.1}},
    {"t_probit", DIST_T, LINK_PROBIT, 5.0, {0.5, 1.0, -0.5, -0.5, 1.0, 1.5, 0.3}},
    {"t_reciprocal", DIST_T, LINK_RECIPROCAL, 6.0, {1.5, 0.3, 2.0, -0.5, 1.0, 1.5, 0.3}},
    {"beta_binomial_probit", DIST_BETA_BINOMIAL, LINK_PROBIT, 0.0, {0.5, 1.0, -0.5, -0.5, 5.0, 8.0, 0.3}},
    {"normal_log", DIST_NORMAL, LINK_LOG, 0.0, {0.5, 0.3, 1.5, -0.4, 0.6, 2.0, 0.1}},
    {"lognormal_log", DIST_LOGNORMAL, LINK_LOG, 0.0, {-0.5, 0.3, 0.0, -0.4, 0.6, 2.0, 0.1}},
    {"beta_probit", DIST_BETA, LINK_PROBIT, 0.0, {0.3, 0.8, -0.4, -0.5, 5.0, 8.0, 0.3}},
    {"folded_normal_log", DIST_FOLDED_NORMAL, LINK_LOG, 0.0, {0.5, 0.3, 1.5, -0.4, 0.6, 2.0, 0.1}},
    {"t_single", DIST_T, LINK_IDENTITY, 5.0, {1.0, 2.0, 1.3}},
    {"folded_normal_single", DIST_FOLDED_NORMAL, LINK_IDENTITY, 0.0, {1.0, 2.0, 1.2}},
    {"beta_single", DIST_BETA, LINK_LOGIT, 0.0, {0.5, 1.0, 5.0}},
    {"generalized_poisson_single", DIST_GENERALIZED_POISSON, LINK_LOG, 0.0, {0.5, 0.3, 1.0}},
};

// The rows: response, regressor, and the weight and the trials where not empty.
struct Rows {
    std::vector<double> y, x, w, n;
    int64_t count() const { return static_cast<int64_t>(y.size()); }
};

// n rows of x uniform on (-1, 1) and a response of the case's support near its means
// (Poisson counts of means e^(0.5 + 0.3x) and e^(1.5 - 0.4x) in turn for the
// generalized Poisson; for the beta-binomial, 1 to 6 trials and the events among them
// near the beta's responses).
Rows caseData(const Case& c, int64_t n, bool weighted)
{
    Rows d;
    std::mt19937_64 generator(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> z;
    for (int64_t i = 0; i < n; ++i) {
        const double x = uniform(generator);
        const double e = (i % 3 ? 1.0 + 2.0 * x : -1.0 - x) + z(generator);
        d.x.push_back(x);
        std::poisson_distribution<int> counts(std::exp(i % 2 ? 1.5 - 0.4 * x : 0.5 + 0.3 * x));
        d.y.push_back(c.dist == DIST_GENERALIZED_POISSON             ? counts(generator)
                      : c.dist == DIST_TRUNCATED_NEGATIVE_BINOMIAL ? 1 + counts(generator)
                      : c.dist == DIST_TRUNCATED_NORMAL            ? std::clamp(e, c.lower, c.upper)
                      : c.dist == DIST_TRUNCATED_LOGNORMAL         ? std::max(std::exp(0.5 * e), c.lower)
                      : c.dist == DIST_FOLDED_NORMAL     ? std::fabs(e)
                      : c.dist == DIST_BETA        ? 1.0 / (1.0 + std::exp(-0.5 * e))
                      : c.dist == DIST_BETA_BINOMIAL
                          ? std::floor((1.0 + static_cast<double>(i % 6) + 0.99) / (1.0 + std::exp(-0.5 * e)))
                      : c.link == LINK_LOG         ? std::exp(0.5 * e)
                                                   : e);
        if (weighted) d.w.push_back(0.5 + 0.25 * static_cast<double>(i % 7));
        if (c.dist == DIST_BETA_BINOMIAL) d.n.push_back(1.0 + static_cast<double>(i % 6));
    }
    return d;
}

// Writes the rows as a CSV file (y, x, then w and n where there are) and opens a data
// source over it.
DataSource* openRows(const Rows& d, const std::string& path)
{
    std::ofstream out(path);
    out << "y,x" << (d.w.empty() ? "" : ",w") << (d.n.empty() ? "" : ",n") << '\n';
    char line[128];
    for (size_t i = 0; i < d.y.size(); ++i) {
        int used = std::snprintf(line, sizeof line, "%.17g,%.17g", d.y[i], d.x[i]);
        for (const std::vector<double>* column : {&d.w, &d.n})
            if (!column->empty())
                used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), ",%.17g", (*column)[i]);
        out << line << '\n';
    }
    out.close();
    mh::DataSourceSpec spec;
    spec.path = path;
    spec.responses = {"y"};
    if (!d.w.empty()) spec.weight = "w";
    if (!d.n.empty()) spec.trials = "n";
    return mh::openDataSource(spec);
}

// Phi(z) - Phi(zLower), with the bound missing at -infinity (upper tails above the mean).
long double normalMass(long double zLower, long double zUpper)
{
    const long double root2 = std::numbers::sqrt2_v<long double>;
    if (zLower > 0) return 0.5L * (std::erfc(zLower / root2) - std::erfc(zUpper / root2));
    return 0.5L * (std::erfc(-zUpper / root2) - std::erfc(-zLower / root2));
}

// The closed-form log density of the case at mean mu, scale phi, weight w and n trials.
long double logDensity(const Case& c, long double y, long double mu, long double phi, long double w, long double n)
{
    const long double v = phi / w, pi = std::numbers::pi_v<long double>;
    if (c.dist == DIST_TRUNCATED_NORMAL || c.dist == DIST_TRUNCATED_LOGNORMAL) {
        // The normal of mean mu and variance v on t = y or log y, restricted to the window.
        const bool logScale = c.dist == DIST_TRUNCATED_LOGNORMAL;
        const auto scaled = [&](double b, long double none) -> long double {
            return engIsMissing(b) ? none : logScale ? std::log(static_cast<long double>(b)) : b;
        };
        const long double t = logScale ? std::log(y) : y, s = std::sqrt(v);
        const long double mass = normalMass((scaled(c.lower, -HUGE_VALL) - mu) / s, (scaled(c.upper, HUGE_VALL) - mu) / s);
        return -(t - mu) * (t - mu) / (2 * v) - 0.5L * std::log(2 * pi * v) - std::log(mass) - (logScale ? t : 0);
    }
    if (c.dist == DIST_TRUNCATED_NEGATIVE_BINOMIAL) {
        // The negative binomial of mean mu and k = w / phi without its zero.
        const long double k = w / phi;
        return std::lgamma(y + k) - std::lgamma(k) - std::lgamma(y + 1) + y * std::log(mu / (mu + k)) +
               k * std::log(k / (mu + k)) - std::log1p(-std::pow(k / (mu + k), k));
    }
    if (c.dist == DIST_BETA_BINOMIAL) {
        // w log(C(n, y) B(y + a, n - y + b) / B(a, b)), a = phi mu, b = phi (1 - mu).
        const long double a = phi * mu, b = phi * (1 - mu);
        return w * (std::lgamma(n + 1) - std::lgamma(y + 1) - std::lgamma(n - y + 1) + std::lgamma(y + a) +
                    std::lgamma(n - y + b) - std::lgamma(n + a + b) - std::lgamma(a) - std::lgamma(b) + std::lgamma(a + b));
    }
    if (c.dist == DIST_T) {
        const long double nu = c.tDf;
        return std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5L * std::log(nu * pi * v) -
               (nu + 1) / 2 * std::log1p((y - mu) * (y - mu) / (nu * v));
    }
    if (c.dist == DIST_GENERALIZED_POISSON) {
        // theta (theta + lambda y)^(y - 1) e^-(theta + lambda y) / y!, theta = mu t, lambda = 1 - t, t = e^-phi / w.
        const long double t = std::exp(-phi) / w, theta = mu * t, lambda = 1 - t;
        return std::log(theta) + (y - 1) * std::log(theta + lambda * y) - theta - lambda * y - std::lgamma(y + 1);
    }
    if (c.dist == DIST_NORMAL) return -(y - mu) * (y - mu) / (2 * v) - 0.5L * std::log(2 * pi * v);
    if (c.dist == DIST_LOGNORMAL) {
        const long double ly = std::log(y);
        return -(ly - mu) * (ly - mu) / (2 * v) - 0.5L * std::log(2 * pi * v) - ly;
    }
    if (c.dist == DIST_FOLDED_NORMAL)
        return std::log(std::exp(-(y - mu) * (y - mu) / (2 * v)) + std::exp(-(y + mu) * (y + mu) / (2 * v))) -
               0.5L * std::log(2 * pi * v);
    return std::lgamma(v) - std::lgamma(v * mu) - std::lgamma(v * (1 - mu)) + (v * mu - 1) * std::log(y) +
           (v * (1 - mu) - 1) * std::log(1 - y);
}

// Minus the mixture log likelihood of the rows at t, and the sum of its rows' magnitudes.
long double objective(const Case& c, const Rows& data, const std::vector<long double>& t,
                      long double* magnitude = nullptr)
{
    const size_t K = static_cast<size_t>(c.components());
    const long double pi0 = K == 1 ? 1.0L : 1 / (1 + std::exp(-t[6]));
    long double total = 0, size = 0;
    for (int64_t i = 0; i < data.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const long double y = data.y[at], x = data.x[at], w = data.w.empty() ? 1.0L : data.w[at];
        const long double n = data.n.empty() ? 1.0L : data.n[at];
        long double mixture = 0;
        for (size_t k = 0; k < K; ++k) {
            const long double eta = t[2 * k] + t[2 * k + 1] * x;
            const long double mu = closedform::inverseLink(c.link, 0.0L, eta);
            mixture += (k == 0 ? pi0 : 1 - pi0) * std::exp(logDensity(c, y, mu, t[2 * K + k], w, n));
        }
        total -= std::log(mixture);
        size += std::fabs(std::log(mixture)) + 1;
    }
    if (magnitude) *magnitude = size;
    return total;
}

class ContinuousPassTest : public enginetest::SourcePassTest, public ::testing::WithParamInterface<std::tuple<Case, bool>> {
protected:
    // An instance of the case over the data with `workers` workers (blocks of 37 rows),
    // its FitVector at the case's parameters.
    FitVector* load(const Case& c, int32_t workers)
    {
        EngineInstance* made = nullptr;
        FitVector* fit =
            mixrows::loadMixtureAt(&made, source, parent, workers, 37, c.dist, c.link, c.components(), c.theta);
        instances.push_back(made);
        if (!fit) return nullptr;
        for (ModelRecord* m = made->state->modelsHead; m; m = m->next) {
            m->spec.tDf = c.tDf;
            m->spec.truncLower = c.lower;
            m->spec.truncUpper = c.upper;
        }
        return fit;
    }

};

// Four workers sum what one sums, which is the closed-form mixture and its central
// differences and what the general way gives; the Hessian passes agree as well.
TEST_P(ContinuousPassTest, FourWorkersOneWorkerTheGeneralWayAndTheClosedFormsAgree)
{
    const auto& [c, weighted] = GetParam();
    const Rows data = caseData(c, 2999, weighted);
    path = enginetest::writeCsv("continuous.csv", "");
    source = openRows(data, path);
    ASSERT_NE(source, nullptr);
    FitVector* four = load(c, 4);
    ASSERT_NE(four, nullptr);
    EngineInstance* fourInstance = instances.back();
    FitVector* one = load(c, 1);
    ASSERT_NE(one, nullptr);
    EngineInstance* oneInstance = instances.back();
    const size_t p = c.theta.size();

    const double scale =
        enginetest::expectGradientPassesAgree(fourInstance, four, oneInstance, one, c.theta,
                                              [&, &c = c](const std::vector<long double>& t, long double* magnitude) {
                                                  return objective(c, data, t, magnitude);
                                              })
            .scale;
    if (HasFailure()) return;

    enginetest::expectHessiansAndTheGeneralWayAgree(fourInstance, four, oneInstance, one, p, scale);
}

INSTANTIATE_TEST_SUITE_P(Families, ContinuousPassTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_weighted" : "");
                         });

}  // namespace
