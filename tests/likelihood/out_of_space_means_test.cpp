// Means outside the parameter space of a count or probability family (a negative count
// mean, a probability outside [0, 1]), which the identity link gives: such a component
// has no probability for the row, and the row counts the other components alone. With
// the clamped logarithm's value there, a Poisson component of mean -m would give a row
// of count 0 the log density m, and a mixture could raise its likelihood without bound.
//
// Two components on the identity link, the second outside the space in some rows (of
// count 0 and others) and inside in the rest: the objective of a pass, in the general
// path and as the worker takes a block in runs, in both builds, is minus the mixture log
// likelihood written here from the probability functions in long double (0 outside the
// space), and its gradient the central differences of that log likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/count_regression_fixture.h"
#include "tests/likelihood/stored_row_passes.h"
#include "tests/likelihood/scaled_regression_fixture.h"

namespace {

using countrun::CountRow;
using runtest::RegressionRow;
using runtest::ScaledFamily;

constexpr long double kMinusInfinity = -INFINITY;

long double logChoose(long double n, long double y)
{
    return std::lgamma(n + 1.0L) - std::lgamma(y + 1.0L) - std::lgamma(n - y + 1.0L);
}

// The log probability of y at mean mu: minus infinity outside the family's space.
long double countLogProbability(uint32_t dist, long double y, long double n, long double mu)
{
    switch (dist) {
    case DIST_POISSON:
        if (mu < 0.0L) return kMinusInfinity;
        return y * std::log(mu) - mu - std::lgamma(y + 1.0L);
    case DIST_GEOMETRIC:
        if (mu < 0.0L) return kMinusInfinity;
        return y * std::log(mu) - (y + 1.0L) * std::log1p(mu);
    case DIST_BINARY:
        if (mu < 0.0L || mu > 1.0L) return kMinusInfinity;
        return std::log(y != 0.0L ? mu : 1.0L - mu);
    default:  // binomial
        if (mu < 0.0L || mu > 1.0L) return kMinusInfinity;
        return logChoose(n, y) + y * std::log(mu) + (n - y) * std::log1p(-mu);
    }
}

// Minus the mixture log likelihood of two components with coefficients (intercept,
// slope) t[0..3] and logit t[4], the log probability of each from logProbability(row,
// component, mean).
template <class Row, class LogProbability>
double referenceObjective(const std::vector<Row>& rows, const double* t, int32_t logitAt, LogProbability logProbability)
{
    const long double pi0 = 1.0L / (1.0L + std::exp(-static_cast<long double>(t[logitAt])));
    long double total = 0.0L;
    for (const Row& r : rows) {
        long double mixture = 0.0L;
        for (int32_t k = 0; k < 2; ++k) {
            const long double mu = static_cast<long double>(t[2 * k]) + static_cast<long double>(t[2 * k + 1]) * r.x;
            mixture += (k == 0 ? pi0 : 1.0L - pi0) * std::exp(logProbability(r, k, mu));
        }
        total -= r.f * std::log(mixture);
    }
    return static_cast<double>(total);
}

// A count family on the identity link: the coefficients of its two components (the
// second outside the space for some x of 1 ... 10) and the rows' responses.
struct CountFamily {
    const char* name;
    uint32_t dist;
    double means[4];
    double trials;
    double y[10];
};
const CountFamily kCountFamilies[] = {
    // The second mean -2.1 + 0.5 x is negative for x up to 4, where the counts 0, 0, 1, 2.
    {"poisson", DIST_POISSON, {0.5, 0.4, -2.1, 0.5}, 1.0, {0, 0, 1, 2, 3, 2, 4, 5, 0, 6}},
    {"geometric", DIST_GEOMETRIC, {0.5, 0.4, -2.1, 0.5}, 1.0, {0, 0, 1, 2, 3, 2, 4, 5, 0, 6}},
    // The second probability -0.21 + 0.15 x is below 0 at x = 1 and above 1 from x = 9.
    {"binomial", DIST_BINOMIAL, {0.3, 0.04, -0.21, 0.15}, 5.0, {0, 1, 1, 2, 3, 2, 4, 5, 5, 5}},
    {"binary", DIST_BINARY, {0.3, 0.04, -0.21, 0.15}, 1.0, {0, 1, 0, 1, 0, 1, 1, 0, 1, 1}},
};

TEST(OutOfSpaceMeans, CountComponentsOutsideTheSpaceHaveNoProbability)
{
    for (const CountFamily& family : kCountFamilies) {
        SCOPED_TRACE(family.name);
        const double logits[] = {0.3};
        countrun::CountRuns fixture(family.dist, 2, true, {LINK_IDENTITY, 0.0}, family.means, logits);
        std::vector<CountRow> rows;
        for (int i = 0; i < 10; ++i) rows.push_back(countrun::row(family.y[i], i + 1.0, 1.0, 1.0 + (i % 2), family.trials));
        runtest::expectPassesAreTheReference(fixture, rows, [&](const double* t) {
            return referenceObjective(rows, t, 4, [&](const CountRow& r, int32_t, long double mu) {
                return countLogProbability(family.dist, r.y, r.n, mu);
            });
        });
    }
}

// The families with a scale, on the identity link (the beta-binomial's rows carry their
// trials in the weight column): the second mean outside the space in some rows.
long double scaledLogProbability(uint32_t dist, long double y, long double n, long double mu, long double phi)
{
    switch (dist) {
    case DIST_NEGATIVE_BINOMIAL: {
        if (mu < 0.0L) return kMinusInfinity;
        const long double k = 1.0L / phi;
        return std::lgamma(y + k) - std::lgamma(k) - std::lgamma(y + 1.0L) + y * std::log(mu / k) -
               (k + y) * std::log1p(mu / k);
    }
    case DIST_GENERALIZED_POISSON: {
        // Rate theta = mu t, t = e^-phi, and b = theta + (1 - t) y.
        const long double t = std::exp(-phi), theta = mu * t, b = theta + (1.0L - t) * y;
        if (theta < 0.0L || b < 0.0L) return kMinusInfinity;
        return std::log(theta) + (y - 1.0L) * std::log(b) - b - std::lgamma(y + 1.0L);
    }
    default: {  // beta-binomial
        if (mu <= 0.0L || mu >= 1.0L) return kMinusInfinity;
        const long double a = phi * mu, b = phi * (1.0L - mu);
        return logChoose(n, y) + std::lgamma(a + y) + std::lgamma(b + n - y) - std::lgamma(phi + n) - std::lgamma(a) -
               std::lgamma(b) + std::lgamma(phi);
    }
    }
}

struct ScaledCase {
    ScaledFamily family;
    double means[4];
    double y[10];
};
const ScaledCase kScaledCases[] = {
    {{"negative_binomial", DIST_NEGATIVE_BINOMIAL, LINK_IDENTITY, {0.5, 0.8}}, {0.5, 0.4, -2.1, 0.5},
     {0, 0, 1, 2, 3, 2, 4, 5, 0, 6}},
    {{"generalized_poisson", DIST_GENERALIZED_POISSON, LINK_IDENTITY, {0.3, 0.2}}, {0.5, 0.4, -2.1, 0.5},
     {0, 0, 1, 2, 3, 2, 4, 5, 0, 6}},
    {{"beta_binomial", DIST_BETA_BINOMIAL, LINK_IDENTITY, {4.0, 6.0}, 0.0, 0.0, true}, {0.3, 0.04, -0.21, 0.15},
     {0, 1, 1, 2, 3, 2, 4, 5, 5, 5}},
};

const double* caseMeans(const ScaledFamily& family)
{
    for (const ScaledCase& c : kScaledCases)
        if (c.family.dist == family.dist) return c.means;
    return nullptr;
}

// What the fixture takes of the family besides what the test checks: its log density
// for the rounding's scale (unused here), and its mean on the identity link.
runtest::ScaledDensities scaledDensities()
{
    runtest::ScaledDensities d{};
    d.logDensity = [](const ScaledFamily& family, double y, double mu, double phi, double w, bool) {
        return static_cast<double>(scaledLogProbability(family.dist, y, family.trials ? w : 1.0, mu, phi));
    };
    d.absoluteTerms = [](const ScaledFamily&, double, double, double, double, double) {
        return runtest::ScaledTerms{1.0, 1.0, 1.0, 0.0};
    };
    d.mean = [](const ScaledFamily& family, double eta) { return runtest::meanOf(family.link, eta); };
    d.coefficients = caseMeans;
    return d;
}

TEST(OutOfSpaceMeans, ScaledComponentsOutsideTheSpaceHaveNoProbability)
{
    for (const ScaledCase& c : kScaledCases) {
        SCOPED_TRACE(c.family.name);
        runtest::ScaledRuns fixture(c.family, 2, true, runtest::Design::NONE, scaledDensities());
        std::vector<RegressionRow> rows;
        for (int i = 0; i < 10; ++i) {
            // The beta-binomial's rows carry 5 trials in the weight column; the others have
            // weight 1.
            RegressionRow r = runtest::row(c.y[i], i + 1.0, c.family.trials ? 5.0 : 1.0, 1.0 + (i % 2));
            rows.push_back(r);
        }
        runtest::expectPassesAreTheReference(fixture, rows, [&](const double* t) {
            return referenceObjective(rows, t, 6, [&](const RegressionRow& r, int32_t k, long double mu) {
                return scaledLogProbability(c.family.dist, r.y, c.family.trials ? r.w : 1.0, mu, t[4 + k]);
            });
        });
    }
}

}  // namespace
