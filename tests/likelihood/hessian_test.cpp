// The packed Hessian of one row's objective against central differences of its
// analytic gradient, over every distribution that has one and the mixtures the fit
// set-up gives a Hessian; the fits without one refuse the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "mixture_fixture.h"
#include "numeric/sweep.h"
#include "tests/support/variant_agreement.h"

namespace {

using liktest::Layout;
using liktest::Mixture;

struct Case {
    std::string name;
    Layout layout;
    double y;
    std::vector<double> etas, sds, mixing;  // mixing: parameters, or constant probabilities
    double frequency = 1.0, weight = 1.0, component = 2147483647.0;
    std::vector<double> counts = {};  // the counts of a category response
};

// Every distribution with a Hessian in a two-component mixture, one response value in
// its support each.
std::vector<Case> distributionCases()
{
    struct Row {
        const char* name;
        uint32_t code;
        double y, trials;
        std::vector<double> etas, sds;
        double lower = MISSING_DOT, upper = MISSING_DOT;
    };
    const std::vector<Row> rows = {
        {"normal", DIST_NORMAL, 0.4, 0, {-1.0, 1.5}, {0.8, 1.6}},
        {"Poisson", DIST_POISSON, 3, 0, {0.2, 1.6}, {1, 1}},
        {"binomial", DIST_BINOMIAL, 2, 6, {-0.5, 0.8}, {1, 1}},
        {"binary", DIST_BINARY, 1, 0, {-0.5, 0.8}, {1, 1}},
        {"gamma", DIST_GAMMA, 1.7, 0, {0.1, 1.2}, {0.7, 1.4}},
        {"inverse Gaussian", DIST_INVERSE_GAUSSIAN, 1.7, 0, {0.1, 0.9}, {0.7, 1.1}},
        {"negative binomial", DIST_NEGATIVE_BINOMIAL, 4, 0, {0.5, 1.6}, {0.7, 1.2}},
        {"geometric", DIST_GEOMETRIC, 3, 0, {0.4, 1.5}, {1, 1}},
        {"exponential", DIST_EXPONENTIAL, 0.9, 0, {-0.3, 0.6}, {1, 1}},
        {"lognormal", DIST_LOGNORMAL, 2.5, 0, {0.3, 1.2}, {0.6, 0.9}},
        {"beta", DIST_BETA, 0.35, 0, {-0.6, 0.4}, {2.0, 3.0}},
        {"generalized Poisson", DIST_GENERALIZED_POISSON, 3, 0, {0.5, 1.3}, {0.8, 0.9}},
        {"uniform", DIST_UNIFORM, 1.0, 0, {0.0, 0.0}, {1, 1}},
        {"truncated normal", DIST_TRUNCATED_NORMAL, 0.5, 0, {0.2, 0.9}, {0.8, 1.1}, -0.5, 1.5},
        {"truncated Poisson", DIST_TRUNCATED_POISSON, 2, 0, {0.3, 1.1}, {1, 1}},
        {"truncated negative binomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 2, 0, {0.6, 1.0}, {0.6, 0.8}},
        {"beta-binomial", DIST_BETA_BINOMIAL, 3, 8, {-0.6, 0.2}, {2.0, 2.5}},
        {"t", DIST_T, 1.9, 0, {0.2, 1.0}, {1.2, 0.9}},
        {"Weibull", DIST_WEIBULL, 1.4, 0, {0.3, 0.8}, {0.7, 1.1}},
        {"folded normal", DIST_FOLDED_NORMAL, 0.8, 0, {0.5, 1.4}, {1.3, 0.9}},
        {"truncated exponential", DIST_TRUNCATED_EXPONENTIAL, 1.2, 0, {0.2, 0.7}, {1, 1}, 0.5, 3.0},
        {"truncated lognormal", DIST_TRUNCATED_LOGNORMAL, 1.5, 0, {0.1, 0.5}, {0.6, 0.8}, 0.5, 4.0},
    };
    std::vector<Case> cases;
    for (const Row& r : rows) {
        Layout l = liktest::layoutOf(r.code);
        l.trials = r.trials;
        l.truncLower = r.lower;
        l.truncUpper = r.upper;
        cases.push_back({r.name, l, r.y, r.etas, r.sds, {0.3}});
    }
    return cases;
}

// Mixtures of every shape: one to three components, intercepts or a probability model
// with a covariate under the logit, generalized logit and probit links, a known
// component, a classification effect (dummy columns, one of them active), frequency
// and weight, and the binomial cluster model.
std::vector<Case> mixtureCases()
{
    const Layout normal = liktest::layoutOf(DIST_NORMAL), logit = liktest::layoutOf(DIST_NORMAL, LINK_LOGIT),
                 generalized = liktest::layoutOf(DIST_NORMAL, LINK_GENERALIZED_LOGIT);
    Layout probit = liktest::layoutOf(DIST_NORMAL, LINK_PROBIT);
    probit.zSlope = -1.3;
    Layout effect = logit;
    effect.design = {1.0, 0.0, 1.0, 0.0};
    Layout gammaEffect = liktest::layoutOf(DIST_GAMMA);
    gammaEffect.design = {1.0, 0.0, 0.0, 1.0};
    const Layout poisson = liktest::layoutOf(DIST_POISSON), poissonProbit = liktest::layoutOf(DIST_POISSON, LINK_PROBIT),
                 cluster = liktest::layoutOf(DIST_BINOMIAL_CLUSTER),
                 clusterProbit = liktest::layoutOf(DIST_BINOMIAL_CLUSTER, LINK_PROBIT);
    Layout clusterEffect = liktest::layoutOf(DIST_BINOMIAL_CLUSTER, LINK_LOGIT);
    clusterEffect.design = {1.0, 1.0, 0.0};
    Layout constant = normal;
    constant.mixingFromParameters = false;
    return {
        {"one normal, frequency 3", normal, 0.7, {0.2}, {1.3}, {}, 3.0},
        {"one Poisson", poisson, 4.0, {0.9}, {1.0}, {}},
        {"one gamma with a classification effect", gammaEffect, 1.4, {0.3}, {0.8}, {}, 2.0},
        {"two normals, constant mixing", constant, 0.4, {-1.0, 1.5}, {0.8, 1.6}, {0.3, 0.7}},
        {"two normals, logit model", logit, -0.3, {-1.0, 1.5}, {0.8, 1.6}, {0.3, -0.5}},
        {"two normals, generalized logit model", generalized, -0.3, {-1.0, 1.5}, {0.8, 1.6}, {0.3, -0.5}},
        {"two normals, probit model", probit, 0.9, {-1.0, 1.5}, {0.8, 1.6}, {0.2, 0.4}},
        {"two Poisson, probit model, frequency 2", poissonProbit, 2.0, {0.1, 1.4}, {1, 1}, {-0.2, 0.5}, 2.0},
        {"two normals with a classification effect", effect, 0.6, {-0.5, 1.0}, {0.9, 1.2}, {0.1, 0.6}},
        {"two normals, known component 0, probit", probit, 0.4, {-1.0, 1.5}, {0.8, 1.6}, {0.3, 0.2}, 1.0, 1.0, 0.0},
        {"two normals, known component 1", normal, 0.4, {-1.0, 1.5}, {0.8, 1.6}, {0.3}, 2.0, 1.0, 1.0},
        {"three normals, logit model", logit, 0.6, {-2.0, 0.5, 3.0}, {1.0, 0.5, 2.0}, {0.1, 0.3, -0.2, 0.5}},
        {"three normals, intercepts, frequency 2", normal, 1.1, {-2.0, 0.5, 3.0}, {1.0, 0.5, 2.0}, {0.4, -0.3}, 2.0},
        {"three Poisson, intercepts", poisson, 2.0, {0.0, 0.9, 2.2}, {1, 1, 1}, {0.5, -0.2}},
        {"three normals, known component 2", logit, 0.6, {-2.0, 0.5, 3.0}, {1.0, 0.5, 2.0}, {0.1, 0.3, -0.2, 0.5},
         1.0, 1.0, 2.0},
        {"binomial cluster", cluster, 2.0, {0.3, 0.3}, {1, 1}, {0.4}},
        {"binomial cluster, probit model, weight 2, frequency 3", clusterProbit, 5.0, {-0.6, -0.6}, {1, 1},
         {-0.3, 0.4}, 3.0, 2.0},
        {"binomial cluster with a logit model and two mean parameters", clusterEffect, 1.0, {0.2, 0.2}, {1, 1},
         {0.1, -0.4}},
    };
}

// The constant mixing probabilities of the case (placeholders when they come from the
// parameters).
std::vector<double> priorOf(const Case& c)
{
    return c.layout.mixingFromParameters ? std::vector<double>(c.etas.size(), 0.0) : c.mixing;
}

// The row and the mixing parameters of the case.
void setRow(Mixture& m, const Case& c)
{
    for (int32_t i = 0; i < m.mixingCount; ++i) m.f.parameters[m.mixingOffset + i] = c.mixing[i];
    m.y = c.y;
    m.frequency = c.frequency;
    m.weight = c.weight;
    m.component = c.component;
    m.f.state.componentVariable = &m.componentVariable;
    if (!c.counts.empty()) m.counts = c.counts;
}

TEST(ObservationHessian, MatchesCentralDifferencesOfTheGradient)
{
    std::vector<Case> cases = distributionCases();
    const std::vector<Case> mixtures = mixtureCases();
    cases.insert(cases.end(), mixtures.begin(), mixtures.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixture m(c.etas, c.sds, priorOf(c), c.layout);
        setRow(m, c);
        const int32_t p = m.f.workspace.parameterCount;
        const std::vector<double> gradient = m.gradientAt();
        m.clearSums();
        ASSERT_EQ(m.run(TASK_HESSIAN), 0u);
        // The Hessian pass adds the same gradient as the gradient pass.
        for (int32_t a = 0; a < p; ++a) EXPECT_NEAR(m.gradient[a], gradient[a], 1e-12 * std::max(1.0, std::fabs(gradient[a])));
        const std::vector<double> hessian = m.hessian;
        const auto columns = liktest::centralDifferences(m, 1e-6, [&m] { return m.gradientAt(); });
        // Both (a, b) and (b, a) of the differences meet the one stored element.
        for (int32_t a = 0; a < p; ++a) {
            for (int32_t b = 0; b < p; ++b) {
                SCOPED_TRACE(std::to_string(a) + ", " + std::to_string(b));
                const double want = columns[b][a];
                const double got = hessian[numPackedIndex(std::max(a, b), std::min(a, b))];
                EXPECT_NEAR(got, want, 2e-6 * std::max(1.0, std::fabs(want)));
            }
        }
    }
}

// A second row adds to the first; a row without a positive weight adds nothing.
TEST(ObservationHessian, RowsAccumulate)
{
    Mixture m({-1.0, 1.5}, {0.8, 1.6}, {0.0, 0.0}, liktest::layoutOf(DIST_NORMAL, LINK_LOGIT));
    m.f.parameters[m.mixingOffset] = 0.3;
    m.y = 0.2;
    ASSERT_EQ(m.run(TASK_HESSIAN), 0u);
    const std::vector<double> once = m.hessian;
    ASSERT_EQ(m.run(TASK_HESSIAN), 0u);
    for (size_t i = 0; i < once.size(); ++i) EXPECT_NEAR(m.hessian[i], 2.0 * once[i], 1e-13 * std::fabs(once[i]));
    for (const double weight : {0.0, MISSING_DOT}) {
        m.weight = weight;
        ASSERT_EQ(m.run(TASK_HESSIAN), 0u);
        for (size_t i = 0; i < once.size(); ++i) EXPECT_NEAR(m.hessian[i], 2.0 * once[i], 1e-13 * std::fabs(once[i]));
    }
}

// The fits whose Hessian has no form here refuse the pass and leave every sum as it was:
// the category models, a scale that the components share, and a worker without room
// for the matrix or without the parameter descriptors.
TEST(ObservationHessian, FitsWithoutAHessianRefuseThePass)
{
    const Layout normal = liktest::layoutOf(DIST_NORMAL);
    Layout shared = normal;
    shared.sharedScale = true;
    struct Refusal {
        const char* name;
        Layout layout;
        std::vector<double> means;
        void (*spoil)(Mixture&);
    };
    const std::vector<Refusal> cases = {
        {"shared scale", shared, {-1.0, 1.5}, nullptr},
        {"one multinomial", liktest::layoutOf(DIST_MULTINOMIAL), {0.3}, nullptr},
        {"two multinomials", liktest::layoutOf(DIST_MULTINOMIAL), {0.3, -0.6}, nullptr},
        {"two Dirichlet-multinomials", liktest::layoutOf(DIST_DIRICHLET_MULTINOMIAL), {0.3, -0.6}, nullptr},
        {"multinomial cluster", liktest::layoutOf(DIST_MULTINOMIAL_CLUSTER), {0.2, 0.2, 0.2}, nullptr},
        {"no matrix", normal, {-1.0, 1.5}, [](Mixture& m) { m.f.workspace.hessian = nullptr; }},
        {"a matrix too small", normal, {-1.0, 1.5}, [](Mixture& m) { m.f.workspace.hessianCapacity -= 1; }},
        {"no descriptors", normal, {-1.0, 1.5}, [](Mixture& m) { m.f.workspace.parameterInfo = nullptr; }},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> ones(c.means.size(), 1.0);
        Mixture m(c.means, ones, std::vector<double>(c.means.size(), 0.0), c.layout);
        m.counts = {2.0, 0.0, 1.0};
        if (c.spoil) c.spoil(m);
        m.f.workspace.objective = 5.0;
        EXPECT_EQ(m.run(TASK_HESSIAN), HOST_NO_OPERATION);
        EXPECT_EQ(m.f.workspace.objective, 5.0);
        for (const double g : m.gradient) EXPECT_EQ(g, 0.0);
        for (const double h : m.hessian) EXPECT_EQ(h, 0.0);
    }
}

}  // namespace
