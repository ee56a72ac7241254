// The walk over a worker's component blocks: what each block holds after a row, the
// derivatives through the link, the point mass of a constant model, the category
// models, and rows that cannot be evaluated.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/support/variant_agreement.h"
#include "worker_fixture.h"

namespace {

using liktest::makeModel;
using liktest::WorkerFixture;

constexpr Status NAN_STATUS = msgStatus(VARNIX_NAN);

// One worker with response models of one design value (x = 1) each, so that a block's
// linear predictor is its mean parameter. Row: responses, weight, trials, design values,
// validity bytes.
struct Walk {
    WorkerFixture f;
    std::vector<ModelRecord> models;
    std::vector<double> row;
    std::vector<double> logDensity;
    std::vector<double> scales;  // three per block
    std::vector<double> cluster;
    std::vector<uint8_t> valid;
    DesignInfo design{};
    double ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    double weight = 1.0;
    double trials = 1.0;

    // models: the statements; blocks: the total number of blocks; parameters: their count.
    Walk(std::vector<ModelRecord> statements, int32_t components, int32_t blocks, int32_t parameters,
         int32_t responses = 1)
        : f(components, parameters, blocks), models(std::move(statements)), row(responses, 0.0),
          logDensity(components, 0.0), scales(3 * blocks, 0.0), cluster(8 * blocks, 0.0), valid(models.size(), 1)
    {
        f.tolerances.logZero = TOL_LOG_ZERO;
        f.tolerances.optimizerTolerance = TOL_DEFAULT;
        f.state.responseCount = responses;
        design.responseCount = responses;
        for (size_t i = 0; i < models.size(); ++i) {
            models[i].modelIndex = static_cast<int32_t>(i) + 1;
            models[i].spec.design = &design;
            if (models[i].currentComponents == 0) models[i].currentComponents = 1;
            models[i].next = i + 1 < models.size() ? &models[i + 1] : nullptr;
        }
        f.state.modelsHead = &models[0];
        f.worker.response = row.data();
        f.worker.valid = valid.data();
        f.worker.task = TASK_OBJECTIVE;
        f.workspace.logDensity = logDensity.data();
    }

    // Block i of model `model`: component, category, block number, parameter offsets.
    ComponentBlock& block(int32_t i, int32_t model, int32_t component, int32_t category, int32_t number,
                          int32_t meanOffset, int32_t scaleOffset = -1)
    {
        ComponentBlock& b = f.blocks[i];
        liktest::placeBlock(b, &models[model], &f.worker, ones, 1, component, category, number, meanOffset);
        b.modelIndex = model;
        b.scaleOffset = scaleOffset;
        if (scaleOffset >= 0) b.scaleScratch = &scales[3 * i];
        b.clusterScratch = &cluster[8 * i];
        return b;
    }

    Status run(int32_t task)
    {
        f.worker.task = task;
        return likComponentLogDensities(&f.worker);
    }
};

ModelRecord scaled(uint32_t dist, uint32_t link)
{
    ModelRecord m = makeModel(dist, link);
    m.hasScale = 1;
    return m;
}

// dL/deta and d2L/deta2 in the blocks against central differences over the mean
// parameter (eta itself, with x = 1), and the scale derivatives over the scale.
TEST(ComponentDensities, DerivativesThroughTheLinkMatchCentralDifferences)
{
    struct Case {
        const char* name;
        ModelRecord model;
        double y, eta, phi;
    };
    ModelRecord poissonIdentity = makeModel(DIST_POISSON, LINK_IDENTITY);
    ModelRecord binomialLogit = makeModel(DIST_BINOMIAL, LINK_LOGIT);
    binomialLogit.canonicalLink = 1;
    const std::vector<Case> cases = {
        {"normal identity", scaled(DIST_NORMAL, LINK_IDENTITY), 1.2, 0.4, 1.7},
        {"gamma log", scaled(DIST_GAMMA, LINK_LOG), 2.0, 0.3, 2.5},
        {"beta logit", scaled(DIST_BETA, LINK_LOGIT), 0.3, -0.2, 5.0},
        {"negative binomial log", scaled(DIST_NEGATIVE_BINOMIAL, LINK_LOG), 3.0, 0.8, 0.6},
        {"t identity", scaled(DIST_T, LINK_IDENTITY), -0.4, 0.1, 1.3},
        {"Poisson identity", poissonIdentity, 2.0, 1.5, 1.0},
        {"binomial canonical", binomialLogit, 1.0, 0.4, 1.0},
        {"Weibull probit", scaled(DIST_WEIBULL, LINK_PROBIT), 0.7, 0.5, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk walk({c.model}, 1, 1, 2);
        walk.models[0].spec.tDf = 4.0;
        const bool hasScale = c.model.hasScale;
        walk.block(0, 0, 0, 0, 0, 0, hasScale ? 1 : -1);
        walk.row[0] = c.y;
        auto at = [&](double eta, double phi, int32_t task) {
            walk.f.parameters[0] = eta;
            walk.f.parameters[1] = phi;
            EXPECT_EQ(walk.run(task), 0u);
            const ComponentBlock& b = walk.f.blocks[0];
            return std::vector<double>{walk.logDensity[0], b.d1, b.d2, hasScale ? b.scaleScratch[0] : 0.0,
                                       hasScale ? b.scaleScratch[1] : 0.0, hasScale ? b.scaleScratch[2] : 0.0};
        };
        const double h = 1e-5;
        const std::vector<double> v = at(c.eta, c.phi, TASK_HESSIAN);
        const std::vector<double> up = at(c.eta + h, c.phi, TASK_GRADIENT), down = at(c.eta - h, c.phi, TASK_GRADIENT);
        auto close = [](double got, double want) { EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))); };
        close(v[1], (up[0] - down[0]) / (2 * h));
        close(v[2], (up[1] - down[1]) / (2 * h));
        if (!hasScale) continue;
        const std::vector<double> pu = at(c.eta, c.phi + h, TASK_GRADIENT), pd = at(c.eta, c.phi - h, TASK_GRADIENT);
        close(v[3], (pu[0] - pd[0]) / (2 * h));
        close(v[4], (pu[3] - pd[3]) / (2 * h));
        close(v[5], (pu[1] - pd[1]) / (2 * h));
    }
}

// With a constant model at c, an observation at c gets logZero from every continuous
// component (even a normal one whose density there is finite) and 0 from the constant.
TEST(ComponentDensities, PointMassBelongsToTheConstantComponent)
{
    ModelRecord constant = makeModel(DIST_CONSTANT, LINK_IDENTITY);
    constant.hasEffects = 0;
    constant.spec.constantValue = 2.0;
    ModelRecord normal = scaled(DIST_NORMAL, LINK_IDENTITY);
    ModelRecord poisson = makeModel(DIST_POISSON, LINK_IDENTITY);
    Walk walk({normal, poisson, constant}, 3, 3, 3);
    double constants[] = {2.0};
    walk.f.state.constantModelCount = 1;
    walk.f.state.constantValues = constants;
    walk.block(0, 0, 0, 0, 0, 0, 1);
    walk.block(1, 1, 0, 0, 1, 2);
    walk.block(2, 2, 0, 0, 2, 0);
    walk.f.parameters[0] = 2.0;
    walk.f.parameters[1] = 1.0;
    walk.f.parameters[2] = 2.0;
    walk.row[0] = 2.0;
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    EXPECT_EQ(walk.logDensity[0], TOL_LOG_ZERO);
    EXPECT_NEAR(walk.logDensity[1], 2.0 * std::log(2.0) - 2.0, 1e-12);  // a count model keeps its density
    EXPECT_EQ(walk.logDensity[2], 0.0);

    walk.row[0] = 2.5;
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    EXPECT_NEAR(walk.logDensity[0], -0.5 * (0.25 + std::log(2 * M_PI)), 1e-12);
    EXPECT_EQ(walk.logDensity[2], TOL_LOG_ZERO);
}

// Counts (2, 0, 1) without trials, p = (0.5, 0.25) by the softmax of (log 2, 0) against
// the reference: L = 2 log 0.5 + log 0.25 (the coefficient is left to the pass), and
// with the logit link d1_k = y_k - N p_k.
TEST(ComponentDensities, MultinomialCounts)
{
    ModelRecord m = makeModel(DIST_MULTINOMIAL, LINK_LOGIT);
    m.canonicalLink = 1;
    m.currentComponents = 1;
    Walk walk({m}, 1, 2, 2, 3);
    walk.block(0, 0, 0, 0, 0, 0);
    walk.block(1, 0, 0, 1, 0, 1);
    walk.f.parameters[0] = std::log(2.0);
    walk.f.parameters[1] = 0.0;
    walk.row = {2.0, 0.0, 1.0};
    walk.f.worker.response = walk.row.data();
    ASSERT_EQ(walk.run(TASK_GRADIENT), 0u);
    EXPECT_NEAR(walk.logDensity[0], 2.0 * std::log(0.5) + std::log(0.25), 1e-12);
    EXPECT_NEAR(walk.f.blocks[0].d1, 2.0 - 3.0 * 0.5, 1e-12);
    EXPECT_NEAR(walk.f.blocks[1].d1, 0.0 - 3.0 * 0.25, 1e-12);

    walk.f.worker.withConstants = 1;
    walk.weight = 2.0;
    walk.f.worker.weight = &walk.weight;
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    EXPECT_NEAR(walk.logDensity[0], 2.0 * (2.0 * std::log(0.5) + std::log(0.25) + std::log(6.0) - std::log(2.0)),
                1e-12);
}

// The Dirichlet-multinomial: its value against the closed form, the weight doubling the
// value and the scale derivative, and a category probability at or below 0 (cumulative
// logits out of order) out of the support.
TEST(ComponentDensities, DirichletMultinomial)
{
    ModelRecord m = scaled(DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT);
    m.currentComponents = 1;
    Walk walk({m}, 1, 2, 3, 3);
    walk.block(0, 0, 0, 0, 0, 0, 2);
    walk.block(1, 0, 0, 1, 0, 1, 2);
    walk.f.parameters[0] = std::log(2.0);
    walk.f.parameters[1] = 0.0;
    walk.f.parameters[2] = 3.0;
    walk.row = {2.0, 0.0, 1.0};
    walk.f.worker.response = walk.row.data();
    ASSERT_EQ(walk.run(TASK_GRADIENT), 0u);
    const double phi = 3.0, p[3] = {0.5, 0.25, 0.25}, y[3] = {2, 0, 1};
    double expected = std::lgamma(phi) - std::lgamma(phi + 3.0);
    for (int k = 0; k < 3; ++k) expected += std::lgamma(phi * p[k] + y[k]) - std::lgamma(phi * p[k]);
    EXPECT_NEAR(walk.logDensity[0], expected, 1e-10);
    const double once = walk.logDensity[0], scaleOnce = walk.f.blocks[0].scaleScratch[0];

    // The scale derivative against a central difference.
    auto valueAt = [&](double s) {
        walk.f.parameters[2] = s;
        walk.run(TASK_OBJECTIVE);
        return walk.logDensity[0];
    };
    EXPECT_NEAR(scaleOnce, (valueAt(phi + 1e-5) - valueAt(phi - 1e-5)) / 2e-5, 1e-6);
    walk.f.parameters[2] = phi;

    walk.weight = 2.0;
    walk.f.worker.weight = &walk.weight;
    ASSERT_EQ(walk.run(TASK_GRADIENT), 0u);
    EXPECT_NEAR(walk.logDensity[0], 2.0 * once, 1e-10);
    EXPECT_NEAR(walk.f.blocks[0].scaleScratch[0], 2.0 * scaleOnce, 1e-10);

    walk.models[0].spec.link = LINK_CUMULATIVE_LOGIT;
    walk.f.parameters[0] = 1.0;  // c_1 = logistic(0) < c_0 = logistic(1): p_1 < 0
    ASSERT_EQ(walk.run(TASK_HESSIAN), 0u);
    EXPECT_EQ(walk.logDensity[0], TOL_LOG_ZERO);
    EXPECT_EQ(walk.f.blocks[0].d1, 0.0);
    EXPECT_EQ(walk.f.blocks[1].d1, 0.0);
    EXPECT_EQ(walk.f.blocks[0].scaleScratch[0], 0.0);
}

// The category derivatives d1_k = dL/deta_k of a three-category component against
// central differences over each category's linear predictor, for the links and codes
// that have them (the logit computed without its canonical shortcut).
TEST(ComponentDensities, CategoryDerivativesMatchCentralDifferences)
{
    struct Case {
        const char* name;
        uint32_t code, link;
        double eta0, eta1;
        std::vector<double> y = {3.0, 1.0, 2.0};
    };
    const std::vector<Case> cases = {
        {"multinomial logit", DIST_MULTINOMIAL, LINK_LOGIT, 0.3, -0.4},
        {"multinomial cumulative logit", DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, -0.5, 0.7},
        {"Dirichlet-multinomial logit", DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 0.3, -0.4},
        {"Dirichlet-multinomial cumulative logit", DIST_DIRICHLET_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, -0.5, 0.7},
        // A first probability below epsilon (lg's straight continuation, slope 1/epsilon)
        // and an empty last category whose probability rounds to 0.
        {"multinomial cumulative logit, probability below epsilon", DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, -35.0, 0.0,
         {2.0, 1.0, 0.0}},
        {"multinomial cumulative logit, empty category at 0", DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 0.0, 40.0,
         {2.0, 1.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelRecord m = c.code == DIST_DIRICHLET_MULTINOMIAL ? scaled(c.code, c.link) : makeModel(c.code, c.link);
        Walk walk({m}, 1, 2, 3, 3);
        walk.block(0, 0, 0, 0, 0, 0, m.hasScale ? 2 : -1);
        walk.block(1, 0, 0, 1, 0, 1, m.hasScale ? 2 : -1);
        walk.row = c.y;
        walk.f.worker.response = walk.row.data();
        walk.f.worker.withConstants = 1;
        walk.weight = 1.5;
        walk.f.worker.weight = &walk.weight;
        walk.f.parameters[2] = 2.5;
        auto value = [&](double e0, double e1) {
            walk.f.parameters[0] = e0;
            walk.f.parameters[1] = e1;
            EXPECT_EQ(walk.run(TASK_OBJECTIVE), 0u);
            return walk.logDensity[0];
        };
        walk.f.parameters[0] = c.eta0;
        walk.f.parameters[1] = c.eta1;
        std::feclearexcept(FE_ALL_EXCEPT);
        ASSERT_EQ(walk.run(TASK_GRADIENT), 0u);
        EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_DIVBYZERO));
        const double d0 = walk.f.blocks[0].d1, d1 = walk.f.blocks[1].d1;
        const double h = 1e-6;
        EXPECT_NEAR(d0, (value(c.eta0 + h, c.eta1) - value(c.eta0 - h, c.eta1)) / (2 * h), 1e-6);
        EXPECT_NEAR(d1, (value(c.eta0, c.eta1 + h) - value(c.eta0, c.eta1 - h)) / (2 * h), 1e-6);
    }
}

// With the cumulative logit and eta = -800 the factor e^-eta is out of range: that d1
// is the missing value and the row fails. At eta = -400 and -399, where (1 + e^-eta)^2
// would leave the double range, the d1 are those of the closed form (long double, the
// probabilities below epsilon taken through lg's slope) and no flag is raised.
TEST(ComponentDensities, CumulativeLogitFarOut)
{
    Walk walk({makeModel(DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT)}, 1, 2, 2, 3);
    walk.block(0, 0, 0, 0, 0, 0);
    walk.block(1, 0, 0, 1, 0, 1);
    walk.f.parameters[0] = -800.0;
    walk.f.parameters[1] = 0.0;
    walk.row = {1.0, 1.0, 1.0};
    walk.f.worker.response = walk.row.data();
    EXPECT_EQ(walk.run(TASK_GRADIENT), NAN_STATUS);
    EXPECT_TRUE(engIsMissing(walk.f.blocks[0].d1));
    EXPECT_TRUE(engIsMissing(walk.logDensity[0]));

    const long double eta0 = -400.0L, eta1 = -399.0L;
    walk.f.parameters[0] = static_cast<double>(eta0);
    walk.f.parameters[1] = static_cast<double>(eta1);
    walk.row = {2.0, 1.0, 3.0};
    std::feclearexcept(FE_ALL_EXCEPT);
    ASSERT_EQ(walk.run(TASK_GRADIENT), 0u);
    EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID));
    const auto logistic = [](long double e) { return 1.0L / (1.0L + std::exp(-e)); };
    const auto slope = [&](long double e) { return logistic(e) * (1.0L - logistic(e)); };
    const long double p0 = logistic(eta0), p1 = logistic(eta1) - p0, p2 = 1.0L - logistic(eta1);
    // p0 and p1 (about e^-400) are below epsilon: their counts go through lg's slope.
    const long double epsilon = TOL_EPSILON;
    const auto lgSlope = [&](long double p) { return p > epsilon ? 1.0L / p : 1.0L / epsilon; };
    const long double g0 = 2.0L * lgSlope(p0) - 3.0L * lgSlope(p2), g1 = lgSlope(p1) - 3.0L * lgSlope(p2);
    const long double d0 = (g0 - g1) * slope(eta0), d1 = g1 * slope(eta1);
    EXPECT_NEAR(walk.f.blocks[0].d1, static_cast<double>(d0), 1e-12 * std::fabs(static_cast<double>(d0)));
    EXPECT_NEAR(walk.f.blocks[1].d1, static_cast<double>(d1), 1e-12 * std::fabs(static_cast<double>(d1)));
}

// Binomial cluster derivatives: d1 and d2 over eta, and the derivatives in pi in the
// cluster outputs, against central differences.
TEST(ComponentDensities, BinomialClusterDerivativesMatchCentralDifferences)
{
    ModelRecord m = makeModel(DIST_BINOMIAL_CLUSTER, LINK_LOGIT);
    m.currentComponents = 2;
    Walk walk({m}, 2, 2, 1);
    walk.block(0, 0, 0, 0, 0, 0);
    walk.block(1, 0, 1, 0, 1, 0);
    walk.trials = 6.0;
    walk.f.worker.trials = &walk.trials;
    walk.row[0] = 2.0;
    auto at = [&](double eta, double pi, int32_t task) {
        walk.f.parameters[0] = eta;
        walk.f.priorMixing[0] = pi;
        walk.f.priorMixing[1] = 1.0 - pi;
        EXPECT_EQ(walk.run(task), 0u);
        std::vector<double> r;
        for (int k = 0; k < 2; ++k) {
            const ComponentBlock& b = walk.f.blocks[k];
            const double* c = static_cast<const double*>(b.clusterScratch);
            r.insert(r.end(), {walk.logDensity[k], b.d1, b.d2, c[0], c[1], c[2]});
        }
        return r;
    };
    const double eta = -0.3, pi = 0.35, h = 1e-6;
    const std::vector<double> v = at(eta, pi, TASK_HESSIAN);
    const std::vector<double> eu = at(eta + h, pi, TASK_GRADIENT), ed = at(eta - h, pi, TASK_GRADIENT);
    const std::vector<double> pu = at(eta, pi + h, TASK_GRADIENT), pd = at(eta, pi - h, TASK_GRADIENT);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const int o = 6 * k;
        EXPECT_NEAR(v[o + 1], (eu[o] - ed[o]) / (2 * h), 1e-6);
        EXPECT_NEAR(v[o + 2], (eu[o + 1] - ed[o + 1]) / (2 * h), 1e-6);
        EXPECT_NEAR(v[o + 3], (pu[o] - pd[o]) / (2 * h), 1e-6);
        EXPECT_NEAR(v[o + 4], (pu[o + 3] - pd[o + 3]) / (2 * h), 1e-5);
        EXPECT_NEAR(v[o + 5], (pu[o + 1] - pd[o + 1]) / (2 * h), 1e-5);
    }
}

// Multinomial cluster: with rho = 0 every component gives P_k = pi_k, so all have the
// same log density; otherwise d1 matches a central difference over eta (rho by the
// logit), also where rho rounds to 1.
TEST(ComponentDensities, MultinomialCluster)
{
    ModelRecord m = makeModel(DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT);
    m.currentComponents = 3;
    Walk walk({m}, 3, 3, 1, 3);
    std::vector<double> clusterK(9, 0.0);
    for (int k = 0; k < 3; ++k) {
        walk.block(k, 0, k, 0, k, 0);
        walk.f.blocks[k].clusterK = &clusterK[3 * k];
    }
    walk.f.priorMixing[0] = 0.2;
    walk.f.priorMixing[1] = 0.5;
    walk.f.priorMixing[2] = 0.3;
    walk.row = {2.0, 1.0, 3.0};
    walk.f.worker.response = walk.row.data();
    walk.f.parameters[0] = -800.0;  // rho = 0
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    const double expected = 2 * std::log(0.2) + std::log(0.5) + 3 * std::log(0.3);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(walk.logDensity[k], expected, 1e-12);

    auto value = [&](double eta, int k) {
        walk.f.parameters[0] = eta;
        EXPECT_EQ(walk.run(TASK_OBJECTIVE), 0u);
        return walk.logDensity[k];
    };
    // At eta = 40 rho rounds to 1: the probabilities of the other categories are 0,
    // taken through lg's slope, with no flag and the derivatives by pi all 0 (the
    // objective no longer depends on pi).
    std::vector<double> byPi(9, 0.0);
    for (const double eta : {-0.6, 40.0}) {
        SCOPED_TRACE(eta);
        const double h = 1e-6;
        for (int k = 0; k < 3; ++k) walk.f.blocks[k].clusterScratch = eta > 0.0 ? &byPi[3 * k] : nullptr;
        walk.f.parameters[0] = eta;
        std::feclearexcept(FE_ALL_EXCEPT);
        ASSERT_EQ(walk.run(TASK_GRADIENT), 0u);
        EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_DIVBYZERO));
        std::vector<double> d1(3);
        for (int k = 0; k < 3; ++k) d1[k] = walk.f.blocks[k].d1;
        EXPECT_NEAR(clusterK[0], 0.2 * (1.0 - 0.2), 1e-12);
        EXPECT_NEAR(clusterK[1], 0.2 * (0.0 - 0.5), 1e-12);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(d1[k], (value(eta + h, k) - value(eta - h, k)) / (2 * h), 1e-6);
        }
        if (eta > 0.0) {
            for (const double b : byPi) EXPECT_EQ(b, 0.0);
        }
    }
    for (int k = 0; k < 3; ++k) walk.f.blocks[k].clusterScratch = nullptr;
}

// Binomial cluster with pi = 0.5 and mu = 0.2: q = 0.6 and 0.4 for the two components.
TEST(ComponentDensities, BinomialClusterSuccessProbabilities)
{
    ModelRecord m = makeModel(DIST_BINOMIAL_CLUSTER, LINK_LOGIT);
    m.currentComponents = 2;
    Walk walk({m}, 2, 2, 1);
    walk.block(0, 0, 0, 0, 0, 0);
    walk.block(1, 0, 1, 0, 1, 0);
    walk.f.parameters[0] = std::log(0.2 / 0.8);
    walk.f.priorMixing[0] = 0.5;
    walk.f.priorMixing[1] = 0.5;
    walk.trials = 5.0;
    walk.f.worker.trials = &walk.trials;
    walk.row[0] = 3.0;
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    EXPECT_NEAR(walk.f.blocks[0].location, 0.6, 1e-12);
    EXPECT_NEAR(walk.f.blocks[1].location, 0.4, 1e-12);
    EXPECT_NEAR(walk.logDensity[0], std::log(10.0) + 3 * std::log(0.6) + 2 * std::log(0.4), 1e-12);
}

// A cluster model's shared probability outside [0, 1], which the identity link gives,
// is out of the support of every component (whose success or category probabilities it
// takes outside [0, 1], where the clamped logarithm would give values unbounded above):
// logZero with zero derivatives and cluster outputs. At 0 and 1 the components keep
// their densities.
TEST(ComponentDensities, ClusterProbabilityOutsideTheUnitIntervalIsOutOfSupport)
{
    for (const double mu : {-0.2, 1.3, 0.0, 1.0}) {
        SCOPED_TRACE(mu);
        const bool outside = mu < 0.0 || mu > 1.0;
        {
            ModelRecord m = makeModel(DIST_BINOMIAL_CLUSTER, LINK_IDENTITY);
            m.currentComponents = 2;
            Walk walk({m}, 2, 2, 1);
            std::vector<double> byPi(8, 1.0);
            walk.block(0, 0, 0, 0, 0, 0);
            walk.block(1, 0, 1, 0, 1, 0);
            walk.f.blocks[0].clusterScratch = &byPi[0];
            walk.f.blocks[1].clusterScratch = &byPi[4];
            walk.f.parameters[0] = mu;
            walk.f.priorMixing[0] = walk.f.priorMixing[1] = 0.5;
            walk.trials = 5.0;
            walk.f.worker.trials = &walk.trials;
            walk.row[0] = 5.0;
            ASSERT_EQ(walk.run(TASK_GRADIENT), 0u);
            // y = n = 5: component 0's q = mu + (1 - mu) / 2, component 1's (1 - mu) / 2.
            const double q[] = {mu + (1.0 - mu) * 0.5, (1.0 - mu) * 0.5};
            for (int k = 0; k < 2; ++k) {
                if (outside) {
                    EXPECT_EQ(walk.logDensity[k], TOL_LOG_ZERO);
                    EXPECT_EQ(walk.f.blocks[k].d1, 0.0);
                    for (int j = 0; j < 4; ++j) EXPECT_EQ(byPi[4 * k + j], 0.0);
                } else if (q[k] > 0.0) {
                    EXPECT_NEAR(walk.logDensity[k], 5.0 * std::log(q[k]), 1e-12);
                }
            }
        }
        {
            ModelRecord m = makeModel(DIST_MULTINOMIAL_CLUSTER, LINK_IDENTITY);
            m.currentComponents = 3;
            Walk walk({m}, 3, 3, 1, 3);
            for (int k = 0; k < 3; ++k) walk.block(k, 0, k, 0, k, 0);
            walk.f.priorMixing[0] = 0.2;
            walk.f.priorMixing[1] = 0.5;
            walk.f.priorMixing[2] = 0.3;
            walk.row = {2.0, 1.0, 3.0};
            walk.f.worker.response = walk.row.data();
            walk.f.parameters[0] = mu;
            ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
            for (int k = 0; k < 3; ++k) {
                if (outside) EXPECT_EQ(walk.logDensity[k], TOL_LOG_ZERO);
                else EXPECT_NE(walk.logDensity[k], TOL_LOG_ZERO);
            }
        }
    }
}

// Rows that cannot be evaluated leave nothing of an earlier row behind.
TEST(ComponentDensities, UnusableRowsLeaveNoEarlierValues)
{
    Walk walk({scaled(DIST_NORMAL, LINK_IDENTITY)}, 1, 1, 2);
    walk.block(0, 0, 0, 0, 0, 0, 1);
    walk.f.parameters[1] = 1.0;
    walk.row[0] = 0.5;
    ASSERT_EQ(walk.run(TASK_HESSIAN), 0u);
    ASSERT_NE(walk.f.blocks[0].d1, 0.0);

    walk.weight = 0.0;
    walk.f.worker.weight = &walk.weight;
    EXPECT_EQ(walk.run(TASK_HESSIAN), NAN_STATUS);
    EXPECT_TRUE(engIsMissing(walk.logDensity[0]));
    EXPECT_EQ(walk.f.blocks[0].d1, 0.0);
    EXPECT_EQ(walk.f.blocks[0].scaleScratch[0], 0.0);

    walk.weight = MISSING_DOT;
    EXPECT_EQ(walk.run(TASK_GRADIENT), NAN_STATUS);

    walk.weight = 1.0;
    walk.row[0] = MISSING_DOT;
    EXPECT_EQ(walk.run(TASK_GRADIENT), NAN_STATUS);
    EXPECT_TRUE(engIsMissing(walk.logDensity[0]));
    EXPECT_EQ(walk.f.blocks[0].d1, 0.0);

    walk.row[0] = 0.5;
    walk.valid[0] = 0;
    EXPECT_EQ(walk.run(TASK_GRADIENT), 0u);
    EXPECT_EQ(walk.logDensity[0], TOL_LOG_ZERO);
    EXPECT_EQ(walk.f.blocks[0].d1, 0.0);
}

// A gamma component with a zero mean fails the walk: its block holds the missing value,
// and the later block holds its own density of this row (that of a walk in which no
// case fails), not the earlier row's, so that a row known to come from it can count it.
TEST(ComponentDensities, FailingCaseFailsTheWalkAndLeavesTheOtherBlocksTheirDensities)
{
    ModelRecord gamma = scaled(DIST_GAMMA, LINK_IDENTITY);
    gamma.currentComponents = 2;
    Walk walk({gamma}, 2, 2, 3);
    walk.block(0, 0, 0, 0, 0, 0, 2);
    walk.block(1, 0, 1, 0, 1, 1, 2);
    walk.f.parameters[0] = 1.0;
    walk.f.parameters[1] = 2.0;
    walk.f.parameters[2] = 1.5;
    walk.row[0] = 1.0;
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    ASSERT_FALSE(engIsMissing(walk.logDensity[1]));
    walk.row[0] = 1.7;
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    const double own = walk.logDensity[1];
    walk.row[0] = 1.0;
    ASSERT_EQ(walk.run(TASK_OBJECTIVE), 0u);
    walk.row[0] = 1.7;
    walk.f.parameters[0] = 0.0;
    EXPECT_EQ(walk.run(TASK_OBJECTIVE), NAN_STATUS);
    EXPECT_TRUE(engIsMissing(walk.logDensity[0]));
    EXPECT_EQ(walk.logDensity[1], own);
}

// The inverse gamma, truncated gamma and truncated Weibull give logZero with zeroed
// derivatives through the walk.
TEST(ComponentDensities, CodesWithoutDensity)
{
    for (uint32_t code : {uint32_t{DIST_INVERSE_GAMMA}, uint32_t{DIST_TRUNCATED_GAMMA}, uint32_t{DIST_TRUNCATED_WEIBULL}}) {
        SCOPED_TRACE(code);
        Walk walk({scaled(code, LINK_LOG)}, 1, 1, 2);
        walk.block(0, 0, 0, 0, 0, 0, 1);
        walk.f.parameters[1] = 1.0;
        walk.row[0] = 1.0;
        EXPECT_EQ(walk.run(TASK_HESSIAN), 0u);
        EXPECT_EQ(walk.logDensity[0], TOL_LOG_ZERO);
        EXPECT_EQ(walk.f.blocks[0].d1, 0.0);
        EXPECT_EQ(walk.f.blocks[0].d2, 0.0);
        EXPECT_EQ(walk.f.blocks[0].scaleScratch[0], 0.0);
    }
}

}  // namespace
