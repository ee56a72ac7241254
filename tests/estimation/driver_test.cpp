// The maximum-likelihood driver run end to end through the fit operation on CSV
// fixtures: the fitted estimates against closed forms and an independent EM, the
// order of the combinations of component counts, the choice of the best model, the
// ways a run ends early, and the globalization of the best fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models.h"
#include "engine/scale.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "host/executor.h"
#include "minihost/minihost.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

using emref::Component;
using emref::Family;
using emref::Mixture;
using emref::Sample;
using Line = std::pair<int32_t, Status>;

struct ModelDef {
    uint32_t dist;
    uint32_t link;
    std::string effects;  // "" : intercept only
    int32_t smallest;
    int32_t largest;
};

class DriverTest : public fittest::FitTest {
protected:
    // The instance over the sample with one model per definition, finalized.
    bool setUpModels(const Sample& sample, const std::vector<ModelDef>& defs)
    {
        useData(emref::csvText(sample), fittest::roles({"y"}));
        options.optimization = &optimization;
        if (!create()) return false;
        static const char16_t* const names[] = {u"a", u"b", u"c"};
        for (size_t i = 0; i < defs.size(); ++i) {
            const ModelDef& d = defs[i];
            ModelSpec m = modelSpec(names[i], d.dist, design(d.effects), d.smallest);
            m.link = d.link;
            if (d.largest != d.smallest) {
                m.minComponents = d.smallest;
                m.maxComponents = d.largest;
            }
            if (!add(m)) return false;
        }
        return finalize() != nullptr;
    }

    Status fit() { return instance->ops->fit(instance); }

    // The current parameter vector on the data scale.
    std::vector<double> estimates()
    {
        EXPECT_EQ(engSwitchParameterScale(state(), 0), 0u);
        const FitVector* f = fitVector();
        std::vector<double> out(f->values, f->values + f->parameterCount);
        EXPECT_EQ(engSwitchParameterScale(state(), state()->standardizationMode), 0u);
        return out;
    }

    // The fitted mixture of the first model: coefficients and variances from its blocks,
    // proportions from the probability model's logits against the last component.
    Mixture fittedMixture(int32_t coefficients, Family family)
    {
        const std::vector<double> v = estimates();
        const ModelRecord* m = model(0);
        const int32_t K = m->currentComponents;
        Mixture out;
        for (int32_t k = 0; k < K; ++k) {
            Component c;
            const double* b = v.data() + m->meanOffset + k * coefficients;
            c.beta.assign(b, b + coefficients);
            if (family == Family::Normal) c.variance = v[static_cast<size_t>(m->scaleOffset + k)];
            out.components.push_back(c);
        }
        std::vector<double> weights(static_cast<size_t>(K), 1.0);
        const ModelRecord* prob = state()->probabilityModel;
        for (int32_t k = 0; k + 1 < K; ++k) weights[static_cast<size_t>(k)] = std::exp(v[static_cast<size_t>(prob->meanOffset + k)]);
        double total = 0;
        for (double w : weights) total += w;
        for (double w : weights) out.proportions.push_back(w / total);
        return out;
    }

    std::vector<const FitResult*> results() const
    {
        std::vector<const FitResult*> out;
        for (const FitResult* r = state()->fitResultsHead; r; r = r->next) out.push_back(r);
        return out;
    }

    bool issued(int32_t severity, uint32_t message) const
    {
        const auto lines = messages();
        return std::find(lines.begin(), lines.end(), Line(severity, msgStatus(message))) != lines.end();
    }
};

// Least squares by the normal equations in long double, solved by Gaussian elimination.
std::vector<long double> leastSquares(const Sample& s)
{
    const size_t p = static_cast<size_t>(s.covariateCount()) + 1;
    std::vector<std::vector<long double>> a(p, std::vector<long double>(p + 1, 0.0L));
    for (int i = 0; i < s.rows(); ++i) {
        std::vector<long double> x{1.0L};
        for (double c : s.covariates[static_cast<size_t>(i)]) x.push_back(c);
        for (size_t r = 0; r < p; ++r) {
            for (size_t c = 0; c < p; ++c) a[r][c] += x[r] * x[c];
            a[r][p] += x[r] * s.y[static_cast<size_t>(i)];
        }
    }
    for (size_t k = 0; k < p; ++k)
        for (size_t r = k + 1; r < p; ++r) {
            const long double f = a[r][k] / a[k][k];
            for (size_t c = k; c <= p; ++c) a[r][c] -= f * a[k][c];
        }
    std::vector<long double> b(p);
    for (size_t k = p; k-- > 0;) {
        long double t = a[k][p];
        for (size_t c = k + 1; c < p; ++c) t -= a[k][c] * b[c];
        b[k] = t / a[k][k];
    }
    return b;
}

const Mixture kOneLine{{1.0}, {Component{{1.0, 2.0, -0.5}, 0.8}}};

TEST_F(DriverTest, OneNormalComponentIsLeastSquares)
{
    const Sample s = emref::simulate(kOneLine, Family::Normal, 250, 11);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "x1 x2", 1, 1}}));
    ASSERT_EQ(fit(), 0u);
    EXPECT_NE(state()->runFlags & RUN_FITTED, 0u);

    const std::vector<long double> b = leastSquares(s);
    long double rss = 0.0L;
    for (int i = 0; i < s.rows(); ++i) {
        const auto& x = s.covariates[static_cast<size_t>(i)];
        const long double e = s.y[static_cast<size_t>(i)] - (b[0] + b[1] * x[0] + b[2] * x[1]);
        rss += e * e;
    }
    const std::vector<double> v = estimates();
    ASSERT_EQ(v.size(), 4u);
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(v[j], static_cast<double>(b[j]), 1e-6) << j;
    EXPECT_NEAR(v[3], static_cast<double>(rss / s.rows()), 1e-6);

    // A fixed number of components records one result, which is the best fit.
    ASSERT_EQ(results().size(), 1u);
    EXPECT_EQ(state()->bestFit, state()->fitResultsHead);
}

// Mixtures fitted by the engine reach the maximum an independent EM finds from the
// truth: the log-likelihood at the engine's estimates (computed by the reference) to
// 1e-6 and the estimates themselves, components matched by their first coefficient.
struct MixtureCase {
    const char* name;
    Family family;
    uint32_t dist;
    uint32_t link;
    std::string effects;
    Mixture truth;
    int rows;
};

class MixtureFitTest : public DriverTest, public ::testing::WithParamInterface<MixtureCase> {};

TEST_P(MixtureFitTest, ReachesTheMaximumOfIndependentEm)
{
    const MixtureCase& c = GetParam();
    const Sample s = emref::simulate(c.truth, c.family, c.rows, 2025);
    const int32_t K = c.truth.size();
    // Relative and absolute gradient criteria tight enough for the maximum to 1e-6.
    const double gConv = 1e-15;
    const double absGConv = 1e-9;
    std::memcpy(&optimization.values[7], &gConv, sizeof gConv);
    std::memcpy(&optimization.values[8], &absGConv, sizeof absGConv);
    ASSERT_TRUE(setUpModels(s, {{c.dist, c.link, c.effects, K, K}}));
    ASSERT_EQ(fit(), 0u);

    emref::EmSettings settings;
    settings.family = c.family;
    const emref::EmFit em = emref::fitMixture(s, c.truth, settings);
    ASSERT_TRUE(em.converged);

    const int32_t coefficients = static_cast<int32_t>(c.truth.components[0].beta.size());
    Mixture engine = fittedMixture(coefficients, c.family);
    const double engineLogLik = emref::logLikelihood(s, engine, c.family);
    EXPECT_NEAR(engineLogLik, em.logLikelihood, 1e-6);
    // The engine's own objective is that negative log-likelihood.
    EXPECT_NEAR(fitVector()->objective, -engineLogLik, 1e-8 * std::fabs(engineLogLik));

    // The recorded Pearson statistic: sum of (y - m)^2 / v over the rows, m and v the
    // mean and variance of the fitted mixture at the row (Poisson: each component's
    // second moment is mu + mu^2).
    if (c.family == Family::Poisson) {
        double pearson = 0.0;
        for (int i = 0; i < s.rows(); ++i) {
            double mean = 0.0, second = 0.0;
            for (int32_t k = 0; k < K; ++k) {
                const Component& component = engine.components[static_cast<size_t>(k)];
                double eta = component.beta[0];
                for (int j = 0; j < s.covariateCount(); ++j)
                    eta += component.beta[static_cast<size_t>(j) + 1] * s.covariates[static_cast<size_t>(i)][static_cast<size_t>(j)];
                const double mu = std::exp(eta);
                mean += engine.proportions[static_cast<size_t>(k)] * mu;
                second += engine.proportions[static_cast<size_t>(k)] * (mu + mu * mu);
            }
            const double r = s.y[static_cast<size_t>(i)] - mean;
            pearson += s.frequencyOf(i) * r * r / (second - mean * mean);
        }
        ASSERT_NE(state()->bestFit, nullptr);
        EXPECT_NEAR(state()->bestFit->pearson, pearson, 1e-9 * pearson);
    }

    auto byIntercept = [](Mixture m) {
        std::vector<size_t> order(m.components.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return m.components[a].beta[0] < m.components[b].beta[0]; });
        Mixture sorted;
        for (size_t k : order) {
            sorted.components.push_back(m.components[k]);
            sorted.proportions.push_back(m.proportions[k]);
        }
        return sorted;
    };
    const Mixture e = byIntercept(engine);
    const Mixture r = byIntercept(em.estimate);
    for (int32_t k = 0; k < K; ++k) {
        const auto kk = static_cast<size_t>(k);
        EXPECT_NEAR(e.proportions[kk], r.proportions[kk], 1e-3) << k;
        for (size_t j = 0; j < r.components[kk].beta.size(); ++j)
            EXPECT_NEAR(e.components[kk].beta[j], r.components[kk].beta[j], 1e-3) << k << ' ' << j;
        if (c.family == Family::Normal) {
            EXPECT_NEAR(e.components[kk].variance, r.components[kk].variance, 1e-3) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mixtures, MixtureFitTest,
    ::testing::Values(
        MixtureCase{"NormalRegression", Family::Normal, DIST_NORMAL, LINK_IDENTITY, "x1 x2",
                    Mixture{{0.4, 0.6}, {Component{{0.0, 1.0, -1.0}, 0.25}, Component{{5.0, -1.0, 2.0}, 1.0}}}, 400},
        MixtureCase{"PoissonRegression", Family::Poisson, DIST_POISSON, LINK_LOG, "x1",
                    Mixture{{0.5, 0.5}, {Component{{0.5, 0.5}, 1.0}, Component{{2.5, -0.5}, 1.0}}}, 400},
        MixtureCase{"ThreeNormalMeans", Family::Normal, DIST_NORMAL, LINK_IDENTITY, "",
                    Mixture{{0.3, 0.3, 0.4},
                            {Component{{-4.0}, 1.0}, Component{{0.0}, 0.5}, Component{{4.0}, 1.0}}},
                    450}),
    [](const auto& info) { return std::string(info.param.name); });

const Mixture kTwoMeans{{0.5, 0.5}, {Component{{-2.0}, 1.0}, Component{{2.0}, 1.0}}};

// Two response models with 1..2 and 1..3 components: six fits, the last model varying
// fastest, every one recorded in that order.
TEST_F(DriverTest, CombinationsAreFittedInOdometerOrder)
{
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 120, 5);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 1, 2}, {DIST_NORMAL, LINK_IDENTITY, "", 1, 3}}));
    state()->options.criterion = CRIT_FIRST;
    ASSERT_EQ(fit(), 0u);
    std::vector<std::vector<int32_t>> seen;
    int32_t id = 0;
    for (const FitResult* r : results()) {
        ASSERT_NE(r->componentsPerModel, nullptr);
        seen.push_back({r->componentsPerModel[0], r->componentsPerModel[1]});
        EXPECT_EQ(r->modelId, ++id);
        EXPECT_EQ(r->componentCount, r->componentsPerModel[0] + r->componentsPerModel[1]);
    }
    EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}));
    // CRIT_FIRST makes the first combination current again.
    EXPECT_EQ(state()->bestFit, state()->fitResultsHead);
    EXPECT_EQ(model(0)->currentComponents, 1);
    EXPECT_EQ(model(1)->currentComponents, 1);
}

// Component counts 1 to 3 and each criterion: the best fit is the earliest converged
// result with the smallest value of the criterion's field.
struct CriterionCase {
    const char* name;
    int32_t criterion;
    double FitResult::*field;  // null: the first or last result
};

class CriterionTest : public DriverTest, public ::testing::WithParamInterface<CriterionCase> {};

TEST_P(CriterionTest, BestFitIsTheEarliestSmallest)
{
    const CriterionCase& c = GetParam();
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 150, 9);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 1, 3}}));
    state()->options.criterion = c.criterion;
    ASSERT_EQ(fit(), 0u);
    const auto list = results();
    ASSERT_EQ(list.size(), 3u);
    for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(list[k]->componentCount, static_cast<int32_t>(k + 1));

    const FitResult* expected = nullptr;
    if (c.criterion == CRIT_FIRST) {
        expected = list.front();
    } else if (c.criterion == CRIT_LAST) {
        expected = list.back();
    } else {
        for (const FitResult* r : list) {
            if (r->notConverged || engIsMissing(r->*c.field)) continue;
            if (!expected || r->*c.field < expected->*c.field) expected = r;
        }
    }
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(state()->bestFit, expected);
    EXPECT_EQ(model(0)->currentComponents, expected->componentCount);
    EXPECT_EQ(state()->componentCount, expected->componentCount);
}

INSTANTIATE_TEST_SUITE_P(
    Criteria, CriterionTest,
    ::testing::Values(CriterionCase{"M2LogL", CRIT_M2LOGL, &FitResult::m2LogL},
                      CriterionCase{"Aic", CRIT_AIC, &FitResult::aic},
                      CriterionCase{"Aicc", CRIT_AICC, &FitResult::aicc},
                      CriterionCase{"Bic", CRIT_BIC, &FitResult::bic},
                      CriterionCase{"Pearson", CRIT_PEARSON, &FitResult::pearson},
                      CriterionCase{"Gradient", CRIT_GRADIENT, &FitResult::maxGradient},
                      CriterionCase{"Last", CRIT_LAST, nullptr},
                      CriterionCase{"First", CRIT_FIRST, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// DIC belongs to Bayesian fits: a maximum-likelihood run asked for it says so when the
// model set is finalized and chooses by BIC.
TEST_F(DriverTest, DicFallsBackToBic)
{
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 150, 9);
    options.criterion = CRIT_DIC;
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 1, 3}}));
    EXPECT_TRUE(issued(SEV_NOTE, VARNIX_CRITCHANGE_ML));
    EXPECT_EQ(state()->options.criterion, CRIT_BIC);
    ASSERT_EQ(fit(), 0u);
    const FitResult* expected = nullptr;
    for (const FitResult* r : results())
        if (!r->notConverged && (!expected || r->bic < expected->bic)) expected = r;
    EXPECT_EQ(state()->bestFit, expected);
}

// Every optimization fails: no result converged, no best model (42), and the fit ends
// with error 43.
TEST_F(DriverTest, AllFitsFailingGiveNoBestModel)
{
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 100, 3);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 1, 2}}));
    ExecutorOps failing{};
    failing.runOptimization = [](EngineInstance*, ExecutorOps*) { return int32_t{OPTIM_RC_BAD_FUNC}; };
    state()->executor = &failing;
    EXPECT_EQ(fit(), msgStatus(VARNIX_NOBESTFIT));
    state()->executor = nullptr;
    EXPECT_EQ(results().size(), 2u);
    EXPECT_EQ(state()->bestFit, nullptr);
    EXPECT_TRUE(issued(SEV_ERROR, VARNIX_NOBESTFINAL));
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);
}

// A terminate or interrupt posted while the first combination is optimized ends the
// driver after that optimization: nothing is recorded, the request is returned as a
// note. The first combination has two components, so that its optimization runs passes
// after the first iteration report.
struct RequestCase {
    const char* name;
    Status request;
};

class UserRequestTest : public DriverTest, public ::testing::WithParamInterface<RequestCase> {};

Status postedRequest = 0;

TEST_P(UserRequestTest, StopsTheDriver)
{
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 100, 3);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 2, 3}}));
    postedRequest = GetParam().request;
    ClientOps client{};
    static EngineInstance* running;
    running = instance;
    client.reportIteration = [](void*, FitVector* f) {
        if (f) running->ops->postRequest(running, static_cast<int32_t>(postedRequest));
    };
    instance->client = &client;
    state()->options.flags |= OPT_DETAILS_EACH_FIT;
    EXPECT_EQ(fit(), postedRequest);
    instance->client = nullptr;
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(messages().back(), Line(SEV_NOTE, postedRequest));
    EXPECT_EQ(model(0)->currentComponents, 2);
}

INSTANTIATE_TEST_SUITE_P(Requests, UserRequestTest,
                         ::testing::Values(RequestCase{"Terminate", MSG_USER_TERMINATE},
                                           RequestCase{"Interrupt", MSG_USER_INTERRUPT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Globalization. A first optimization that stops at its start (reported as converged
// after one evaluation there) leaves a poor solution that the globalization improves;
// a solution that is already the maximum is kept, bit for bit.
int32_t optimizations = 0;

int32_t stopAtStartOnce(EngineInstance* instance, ExecutorOps*)
{
    Optimizer* o = instance->state->optimizer;
    if (optimizations++ == 0) {
        EXPECT_EQ(o->callbacks->computeGradient(o), OPTIM_CB_OK);
        return OPTIM_RC_GCONV;
    }
    return o->ops->optimize(o, nullptr);
}

const Mixture kCounts{{1.0}, {Component{{1.0, 0.7}, 1.0}}};

// A range of component counts: the search of two components ends at a poor point (its
// means moved far off and the optimizer stopped there), below the one-component fit.
// The driver then optimizes again from the one-component fit with its component split:
// from a start whose likelihood is the one-component fit's, it ends at least as high,
// and that end is kept. An optimization that ends above the previous fit is kept as
// it is, with no second run.
//
// The split start's two equal copies are a stationary point. The optimizer here has no
// way off one: it stops at once, converged, where the gradient of its start vanishes
// (as a gradient technique does at a saddle); the refit starts with the copies moved
// apart, and leaves it.
constexpr double kFlatGradient = 1e-2;

int32_t poorSecondFit(EngineInstance* instance, ExecutorOps*)
{
    EngineState* state = instance->state;
    Optimizer* o = state->optimizer;
    FitVector* fit = state->fitVector;
    EXPECT_EQ(o->callbacks->computeGradient(o), OPTIM_CB_OK);
    if (optimizations++ == 1) {
        const ModelRecord* m = state->modelsHead;
        for (int32_t k = 0; k < m->currentComponents; ++k) fit->values[m->meanOffset + k] += 40.0 * (k + 1);
        EXPECT_EQ(o->callbacks->computeGradient(o), OPTIM_CB_OK);
        return OPTIM_RC_GCONV;
    }
    double largest = 0.0;
    for (int32_t i = 0; i < fit->parameterCount; ++i) largest = std::max(largest, std::fabs(fit->gradient[i]));
    if (optimizations > 1 && largest < kFlatGradient) return OPTIM_RC_GCONV;
    return o->ops->optimize(o, nullptr);
}

TEST_F(DriverTest, MoreComponentsStartFromTheSplitFitWhenTheirSearchEndsLower)
{
    const Mixture twoGroups{{0.4, 0.6}, {Component{{-2.0}, 1.0}, Component{{3.0}, 1.5}}};
    const Sample s = emref::simulate(twoGroups, Family::Normal, 200, 33);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 1, 3}}));
    state()->options.flags2 |= OPT2_SPLIT_REFIT;
    optimizations = 0;
    ExecutorOps poorSecond{};
    poorSecond.runOptimization = poorSecondFit;
    state()->executor = &poorSecond;
    const Status status = fit();
    state()->executor = nullptr;
    ASSERT_EQ(status, 0u);
    const std::vector<const FitResult*> fits = results();
    ASSERT_EQ(fits.size(), 3u);
    // K = 1, the poor K = 2 search and its split run, K = 3 (and its own split run when
    // its search ends below K = 2).
    EXPECT_GE(optimizations, 4);
    for (size_t i = 1; i < fits.size(); ++i) {
        EXPECT_FALSE(fits[i]->notConverged) << i;
        EXPECT_LE(fits[i]->m2LogL, fits[i - 1]->m2LogL + 1e-8 * std::fabs(fits[i - 1]->m2LogL)) << i;
    }
    // The split start reaches the two groups: far above the one-component fit.
    EXPECT_LT(fits[1]->m2LogL, fits[0]->m2LogL - 50.0);
}

// The same range under random starts, whose search sets up its fits again (the first
// and the second stage each): the refit must still find the one-component fit to split.
// Two ways a search of two components goes wrong: every second-stage set ends at a
// poor point (its means moved far off), below the one-component fit; or no
// first-stage set converges, so that the search fails. The refit from the split
// one-component fit ends at the maximum of two components, which an independent EM
// from the truth reaches too, far above the one-component fit, whose likelihood is
// the closed form of the normal's maximum.
constexpr double kFirstStageCriterion = 1e-3;
constexpr int32_t kSecondStageSets = 2;

struct SplitSearch {
    bool searchFails = false;
    int32_t secondStageRuns = 0;
    int32_t refits = 0;
};

SplitSearch splitSearch;

int32_t scriptedSearch(EngineInstance* instance, ExecutorOps*)
{
    EngineState* state = instance->state;
    Optimizer* o = state->optimizer;
    FitVector* fit = state->fitVector;
    if (state->componentCount != 2) return o->ops->optimize(o, nullptr);
    double criterion = 0.0;
    std::memcpy(&criterion, &state->options.optimization->values[7], sizeof criterion);
    if (criterion == kFirstStageCriterion) {
        if (!splitSearch.searchFails) return o->ops->optimize(o, nullptr);
        EXPECT_EQ(o->callbacks->computeGradient(o), OPTIM_CB_OK);
        return OPTIM_RC_NO_IMPROVE;
    }
    if (!splitSearch.searchFails && splitSearch.secondStageRuns < kSecondStageSets) {
        splitSearch.secondStageRuns += 1;
        const ModelRecord* m = state->modelsHead;
        for (int32_t k = 0; k < m->currentComponents; ++k) fit->values[m->meanOffset + k] += 40.0 * (k + 1);
        EXPECT_EQ(o->callbacks->computeGradient(o), OPTIM_CB_OK);
        return OPTIM_RC_GCONV;
    }
    splitSearch.refits += 1;
    return o->ops->optimize(o, nullptr);
}

struct SplitSearchCase {
    const char* name;
    bool searchFails;
};

class SplitAfterSearchTest : public DriverTest, public ::testing::WithParamInterface<SplitSearchCase> {};

TEST_P(SplitAfterSearchTest, MoreComponentsNeverEndBelowFewer)
{
    const Mixture twoGroups{{0.4, 0.6}, {Component{{-2.0}, 1.0}, Component{{3.0}, 1.5}}};
    const Sample s = emref::simulate(twoGroups, Family::Normal, 200, 33);
    // Gradient criteria tight enough for the maxima to 1e-6.
    const double gConv = 1e-15;
    const double absGConv = 1e-9;
    std::memcpy(&optimization.values[7], &gConv, sizeof gConv);
    std::memcpy(&optimization.values[8], &absGConv, sizeof absGConv);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 1, 2}}));
    state()->options.flags2 |= OPT2_SPLIT_REFIT;
    RandomStartOptions& r = *state()->options.randomStart;
    r.enabled = 1;
    r.firstStageCriterion = kFirstStageCriterion;
    r.firstStageSets = 3;
    r.secondStageSets = kSecondStageSets;
    r.maxFirstStageSets = 3;
    r.drawStdDev = 0.5;
    splitSearch = SplitSearch{};
    splitSearch.searchFails = GetParam().searchFails;
    ExecutorOps scripted{};
    scripted.runOptimization = scriptedSearch;
    state()->executor = &scripted;
    const Status status = fit();
    state()->executor = nullptr;
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(splitSearch.secondStageRuns, splitSearch.searchFails ? 0 : kSecondStageSets);
    EXPECT_GE(splitSearch.refits, 1);
    // The failed stage is a note: the refit recovered from it, and the fit stands.
    EXPECT_EQ(issued(SEV_NOTE, VARNIX_RANDSTART_NOGOOD_STAGE1), splitSearch.searchFails);
    EXPECT_FALSE(issued(SEV_ERROR, VARNIX_RANDSTART_NOGOOD_STAGE1));

    const std::vector<const FitResult*> fits = results();
    ASSERT_EQ(fits.size(), 2u);
    double mean = 0.0;
    for (double y : s.y) mean += y;
    mean /= s.rows();
    double variance = 0.0;
    for (double y : s.y) variance += (y - mean) * (y - mean);
    variance /= s.rows();
    const double oneComponent = s.rows() * (std::log(2.0 * M_PI * variance) + 1.0);
    EXPECT_NEAR(fits[0]->m2LogL, oneComponent, 1e-6 * oneComponent);

    const emref::EmFit em = emref::fitMixture(s, twoGroups, emref::EmSettings{});
    ASSERT_TRUE(em.converged);
    EXPECT_FALSE(fits[1]->notConverged);
    EXPECT_NEAR(-0.5 * fits[1]->m2LogL, em.logLikelihood, 1e-6);
    EXPECT_LT(fits[1]->m2LogL, fits[0]->m2LogL - 50.0);
}

INSTANTIATE_TEST_SUITE_P(Searches, SplitAfterSearchTest,
                         ::testing::Values(SplitSearchCase{"EndsBelowFewer", false}, SplitSearchCase{"Fails", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A search of two components whose every second-stage set ends at a poor point below
// the one-component fit, and refits that end with the split copies equal again and the
// second one emptied (probability e^-60): a negligible component at the one-component
// fit's likelihood. The refits rank as the search ranks ends: a degenerate end never
// beats one that is not, whatever its likelihood, so the search's end is kept, below
// the one-component fit, and the choice of the best model takes one component.
int32_t emptiedRefit(EngineInstance* instance, ExecutorOps* executor)
{
    EngineState* state = instance->state;
    double criterion = 0.0;
    std::memcpy(&criterion, &state->options.optimization->values[7], sizeof criterion);
    if (state->componentCount != 2 || criterion == kFirstStageCriterion || splitSearch.secondStageRuns < kSecondStageSets)
        return scriptedSearch(instance, executor);
    splitSearch.refits += 1;
    Optimizer* o = state->optimizer;
    FitVector* fit = state->fitVector;
    const ModelRecord* m = state->modelsHead;
    double* means = fit->values + m->meanOffset;
    means[0] = means[1] = 0.5 * (means[0] + means[1]);
    fit->values[state->probabilityModel->meanOffset] = 60.0;
    EXPECT_EQ(o->callbacks->computeGradient(o), OPTIM_CB_OK);
    return OPTIM_RC_GCONV;
}

TEST_F(DriverTest, DegenerateSplitRefitNeverBeatsASearchEndWithoutOne)
{
    const Mixture twoGroups{{0.4, 0.6}, {Component{{-2.0}, 1.0}, Component{{3.0}, 1.5}}};
    const Sample s = emref::simulate(twoGroups, Family::Normal, 200, 33);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 1, 2}}));
    state()->options.flags2 |= OPT2_SPLIT_REFIT | OPT2_NEGLIGIBLE_LAST;
    RandomStartOptions& r = *state()->options.randomStart;
    r.enabled = 1;
    r.firstStageCriterion = kFirstStageCriterion;
    r.firstStageSets = 3;
    r.secondStageSets = kSecondStageSets;
    r.maxFirstStageSets = 3;
    r.drawStdDev = 0.5;
    splitSearch = SplitSearch{};
    ExecutorOps scripted{};
    scripted.runOptimization = emptiedRefit;
    state()->executor = &scripted;
    const Status status = fit();
    state()->executor = nullptr;
    ASSERT_EQ(status, 0u);
    // Both refits ran, the moved-apart copies and the equal ones, neither standing; the
    // kept end, the search's, has no equal components to move apart.
    EXPECT_EQ(splitSearch.refits, 2);
    const std::vector<const FitResult*> fits = results();
    ASSERT_EQ(fits.size(), 2u);
    EXPECT_FALSE(fits[1]->notConverged);
    EXPECT_EQ(fits[1]->degenerate, 0);
    EXPECT_GT(fits[1]->m2LogL, fits[0]->m2LogL);
    EXPECT_EQ(state()->bestFit, fits[0]);
}

// Both steps, along the leading eigenvector of the Hessian and at random scaled by the
// standard errors, lead from the poor solution to the maximum of the reference's
// one-component EM. The random draw's seed (an automatic one here) replaces the base
// seed. The automatic seed is read from the host setting the engine consults first,
// fixed so that every run takes the same step: from a few steps the optimizer reaches
// the maximum yet cannot meet the tight gradient criterion there, ends without
// convergence, and the globalization rightly keeps the poor solution.
constexpr char16_t kSeedSetting[] = u"nimmet.RNGSEED";
constexpr uint32_t kAutomaticSeed = 20261215;

struct StepCase {
    const char* name;
    uint32_t flag;
    uint32_t baseSeed;  // 0: the automatic seed; one of 2^31 and above is kept as it is
};

class ImprovingGlobalizationTest : public DriverTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ImprovingGlobalizationTest, LeadsFromAPoorSolutionToTheMaximum)
{
    const Sample s = emref::simulate(kCounts, Family::Poisson, 200, 21);
    // Gradient criteria tight enough for the maximum to 1e-6 from any random step.
    const double gConv = 1e-15;
    const double absGConv = 1e-9;
    std::memcpy(&optimization.values[7], &gConv, sizeof gConv);
    std::memcpy(&optimization.values[8], &absGConv, sizeof absGConv);
    // Rows go to the workers in blocks of a fixed quota while the executor is replaced:
    // two hold all 200, whatever the host's processor count.
    useWorkers(2);
    ASSERT_TRUE(setUpModels(s, {{DIST_POISSON, LINK_LOG, "x1", 1, 1}}));
    state()->options.flags |= GetParam().flag;
    state()->options.globalizationScale = 1.0;
    ASSERT_EQ(state()->baseSeed, 0u);
    state()->baseSeed = GetParam().baseSeed;
    mh::setSettingDouble(kSeedSetting, kAutomaticSeed);
    optimizations = 0;
    ExecutorOps poorFirst{};
    poorFirst.runOptimization = stopAtStartOnce;
    state()->executor = &poorFirst;
    const Status status = fit();
    mh::removeSetting(kSeedSetting);
    state()->executor = nullptr;
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(optimizations, 2);
    EXPECT_TRUE(issued(SEV_NOTE, VARNIX_GLOBALIZE_IMPROV));
    const uint32_t drawn = GetParam().flag == OPT_GLOBALIZE_ALT ? kAutomaticSeed : 0u;
    EXPECT_EQ(state()->baseSeed, GetParam().baseSeed ? GetParam().baseSeed : drawn);

    emref::EmSettings settings;
    settings.family = Family::Poisson;
    const emref::EmFit em = emref::fitMixture(s, kCounts, settings);
    ASSERT_TRUE(em.converged);
    const Mixture engine = fittedMixture(2, Family::Poisson);
    EXPECT_NEAR(emref::logLikelihood(s, engine, Family::Poisson), em.logLikelihood, 1e-6);
    EXPECT_NEAR(state()->bestFit->objective, -em.logLikelihood, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Steps, ImprovingGlobalizationTest,
                         ::testing::Values(StepCase{"Eigenvector", OPT_GLOBALIZE, 0},
                                           StepCase{"Random", OPT_GLOBALIZE_ALT, 0},
                                           StepCase{"RandomHighSeed", OPT_GLOBALIZE_ALT, 0x80000005u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, GlobalizationKeepsTheMaximum)
{
    const Sample s = emref::simulate(kCounts, Family::Poisson, 200, 21);
    ASSERT_TRUE(setUpModels(s, {{DIST_POISSON, LINK_LOG, "x1", 1, 1}}));
    // An execution override distributes the rows in blocks of its own: the reference
    // fit takes the same (empty) one as the globalized fit, so that the two sum the rows
    // alike and can be compared bit for bit.
    ExecutorOps none{};
    state()->executor = &none;
    ASSERT_EQ(fit(), 0u);
    state()->executor = nullptr;
    const std::vector<double> plain = estimates();
    const double objective = state()->bestFit->objective;
    destroy();

    ASSERT_TRUE(setUpModels(s, {{DIST_POISSON, LINK_LOG, "x1", 1, 1}}));
    state()->options.flags |= OPT_GLOBALIZE;
    state()->options.globalizationScale = 1.0;
    ExecutorOps threshold{};
    // From the globalization on, an improvement must exceed ABSFCONV = 1e-4 to count.
    threshold.fitDone = [](EngineInstance* i) {
        const double absFConv = 1e-4;
        std::memcpy(&i->state->options.optimization->values[4], &absFConv, sizeof absFConv);
        return Status{0};
    };
    state()->executor = &threshold;
    ASSERT_EQ(fit(), 0u);
    state()->executor = nullptr;
    EXPECT_TRUE(issued(SEV_NOTE, VARNIX_GLOBALIZE_NOIMPROV));
    EXPECT_EQ(estimates(), plain);
    EXPECT_DOUBLE_EQ(state()->bestFit->objective, objective);
}

// An epsilon above the Hessian's largest eigenvalue leaves no step: note 59, the best
// fit unchanged and no further optimization.
TEST_F(DriverTest, GlobalizationNeedsAnEigenvalueAboveEpsilon)
{
    const Sample s = emref::simulate(kCounts, Family::Poisson, 200, 21);
    ASSERT_TRUE(setUpModels(s, {{DIST_POISSON, LINK_LOG, "x1", 1, 1}}));
    // An execution override distributes the rows in blocks of its own: the reference
    // fit takes the same (empty) one as the globalized fit, so that the two sum the rows
    // alike and can be compared bit for bit.
    ExecutorOps none{};
    state()->executor = &none;
    ASSERT_EQ(fit(), 0u);
    state()->executor = nullptr;
    const std::vector<double> plain = estimates();
    destroy();

    ASSERT_TRUE(setUpModels(s, {{DIST_POISSON, LINK_LOG, "x1", 1, 1}}));
    state()->options.flags |= OPT_GLOBALIZE;
    state()->options.globalizationScale = 1.0;
    optimizations = 0;
    ExecutorOps hugeEpsilon{};
    // Right before the globalization, epsilon is raised above any eigenvalue.
    hugeEpsilon.fitDone = [](EngineInstance* i) {
        i->state->options.tolerances->epsilon = 1e300;
        return Status{0};
    };
    hugeEpsilon.runOptimization = [](EngineInstance* i, ExecutorOps*) {
        ++optimizations;
        return i->state->optimizer->ops->optimize(i->state->optimizer, nullptr);
    };
    state()->executor = &hugeEpsilon;
    ASSERT_EQ(fit(), 0u);
    state()->executor = nullptr;
    EXPECT_TRUE(issued(SEV_NOTE, VARNIX_GLOBALIZE_SETUP));
    EXPECT_EQ(optimizations, 1);
    EXPECT_EQ(estimates(), plain);
}

// A globalization asked for without a step length of its own takes the default step
// of the option intake, and whatever it ends in, a fit of a fixed number of components
// shows its Fit Statistics once (no table before the globalization shows them): after
// an optimization from the point it reached (note 57 or 58), and also when no point
// can be found (note 59).
std::vector<std::u16string> deliveredTables;

uint32_t keepName(void*, Table* table, Journal*)
{
    deliveredTables.push_back(mh::tableName(table));
    return TABLE_DISP_DEFAULT;
}

struct OutcomeCase {
    const char* name;
    bool hugeEpsilon;  // raised above every eigenvalue right before the globalization
};

class GlobalizationOutcomeTest : public DriverTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(GlobalizationOutcomeTest, ShowsTheFitStatisticsOnce)
{
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 150, 9);
    options.flags |= OPT_GLOBALIZE;
    options.globalizationScale = MISSING_DOT;
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 2, 2}}));
    EXPECT_EQ(state()->options.globalizationScale, 2.0);
    ExecutorOps hugeEpsilon{};
    hugeEpsilon.fitDone = [](EngineInstance* i) {
        i->state->options.tolerances->epsilon = 1e300;
        return Status{0};
    };
    if (GetParam().hugeEpsilon) state()->executor = &hugeEpsilon;
    ClientOps client{};
    client.deliverTable = keepName;
    instance->client = &client;
    deliveredTables.clear();
    ASSERT_EQ(fit(), 0u);
    instance->client = nullptr;
    state()->executor = nullptr;

    if (GetParam().hugeEpsilon) {
        EXPECT_TRUE(issued(SEV_NOTE, VARNIX_GLOBALIZE_SETUP));
    } else {
        EXPECT_FALSE(issued(SEV_NOTE, VARNIX_GLOBALIZE_SETUP));
        EXPECT_TRUE(issued(SEV_NOTE, VARNIX_GLOBALIZE_IMPROV) || issued(SEV_NOTE, VARNIX_GLOBALIZE_NOIMPROV));
    }
    EXPECT_EQ(std::count(deliveredTables.begin(), deliveredTables.end(), u"FitStatistics"), 1);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_FALSE(state()->bestFit->notConverged);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, GlobalizationOutcomeTest,
                         ::testing::Values(OutcomeCase{"Optimized", false}, OutcomeCase{"NoSuitablePoint", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An interrupt posted while a step after the optimization runs passes ends the fit
// with the interrupt (a note), not as a failed step of the fit: no warning that the
// covariance failed, no failed derivative check, no globalization note, no covariance
// kept. The request is posted right before the first pass of the given kind once the
// optimization has ended (its iteration history closed) or once the best fit is done.
// A reset and another fit then run to their end with the covariance.
struct StageCase {
    const char* name;
    uint32_t flags;
    uint32_t flags2;
    uint32_t passKind;
    bool afterOptimization;  // armed when the optimization ends, else when the fit is done
    bool noFitStatistics;    // the interrupted fit shows no Fit Statistics table
};

class InterruptAtTheEndTest : public DriverTest, public ::testing::WithParamInterface<StageCase> {};

EngineInstance* interrupted = nullptr;
bool armed = false;
bool requestPosted = false;
uint32_t interruptedKind = 0;

void armAtTheEndOfTheHistory(void*, FitVector* fit)
{
    if (!fit) armed = true;
}

Status startAndInterrupt(EngineInstance* instance, uint32_t kind)
{
    if (armed && !requestPosted && kind == interruptedKind) {
        requestPosted = true;
        EXPECT_EQ(interrupted->ops->postRequest(interrupted, static_cast<int32_t>(MSG_USER_INTERRUPT)), 0u);
    }
    return engStartTaskLocal(instance, kind);
}

TEST_P(InterruptAtTheEndTest, EndsTheFitAsInterrupted)
{
    const StageCase& c = GetParam();
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 150, 9);
    options.flags |= c.flags;
    options.flags2 |= c.flags2;
    options.globalizationScale = MISSING_DOT;
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 2, 2}}));
    interrupted = instance;
    armed = false;
    requestPosted = false;
    interruptedKind = c.passKind;
    ExecutorOps stage{};
    stage.fitDone = [](EngineInstance*) {
        armed = true;
        return Status{0};
    };
    stage.startTask = startAndInterrupt;
    state()->executor = &stage;
    ClientOps client{};
    client.reportIteration = armAtTheEndOfTheHistory;
    client.deliverTable = keepName;
    deliveredTables.clear();
    if (c.afterOptimization) instance->client = &client;
    EXPECT_EQ(fit(), MSG_USER_INTERRUPT);
    if (c.noFitStatistics) {
        EXPECT_EQ(std::count(deliveredTables.begin(), deliveredTables.end(), u"FitStatistics"), 0);
    }
    state()->executor = nullptr;
    instance->client = nullptr;
    EXPECT_TRUE(requestPosted);
    const std::vector<Line> lines = messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Line(SEV_NOTE, MSG_USER_INTERRUPT));
    for (uint32_t m : {VARNIX_COV_FAILED, VARNIX_HESS_FAILURE, VARNIX_GRAD_FAILURE, VARNIX_GLOBALIZE_NOIMPROV,
                       VARNIX_GLOBALIZE_IMPROV, VARNIX_GLOBALIZE_SETUP, VARNIX_GLOBALIZE_RESOURCE, VARNIX_GENERIC})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [m](const Line& l) { return l.second == msgStatus(m); }), 0)
            << m;
    EXPECT_EQ(state()->covariance, nullptr);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);

    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    mh::clearJournal(parent);
    EXPECT_EQ(fit(), 0u);
    EXPECT_NE(state()->covariance, nullptr);
    EXPECT_FALSE(issued(SEV_WARNING, VARNIX_COV_FAILED));
    EXPECT_FALSE(issued(SEV_NOTE, VARNIX_USER_INTERRUPT));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, InterruptAtTheEndTest,
    ::testing::Values(StageCase{"FinalDerivativeCheck", OPT_CHECK_DERIVATIVES, 0, TASK_GRADIENT, true, true},
                      StageCase{"FitStatistics", 0, 0, TASK_PEARSON, true, true},
                      StageCase{"Covariance", 0, OPT2_COV_TABLE, TASK_HESSIAN, false, false},
                      StageCase{"HessianTable", 0, OPT2_HESSIAN_TABLE, TASK_HESSIAN, false, false},
                      StageCase{"GlobalizationHessian", OPT_GLOBALIZE, 0, TASK_HESSIAN, false, false},
                      StageCase{"GlobalizationOptimization", OPT_GLOBALIZE, 0, TASK_GRADIENT, false, false},
                      StageCase{"GlobalizationCovariance", OPT_GLOBALIZE_ALT, 0, TASK_HESSIAN, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The covariance a table asks for after the fit is computed on request, with no driver
// to end a run: an interrupt posted during its passes is reported there as a note (no
// warning that the covariance failed) and the table request gets nothing; a later
// request, not interrupted, computes the covariance and gets its table.
TEST_F(DriverTest, InterruptedCovarianceOnRequestIsReportedAndLeavesTheFitUsable)
{
    const Sample s = emref::simulate(kTwoMeans, Family::Normal, 150, 9);
    options.flags |= OPT_COVARIANCE_ON_REQUEST;
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "", 2, 2}}));
    ASSERT_EQ(fit(), 0u);
    ASSERT_EQ(state()->covariance, nullptr);
    const Status fitStatus = state()->runStatus;

    interrupted = instance;
    armed = true;
    requestPosted = false;
    interruptedKind = TASK_HESSIAN;
    ExecutorOps stage{};
    stage.startTask = startAndInterrupt;
    state()->executor = &stage;
    mh::clearJournal(parent);
    EXPECT_EQ(instance->ops->getTable(instance, u"Cov", 0, 0, 0), nullptr);
    state()->executor = nullptr;
    armed = false;
    EXPECT_TRUE(requestPosted);
    const std::vector<Line> lines = messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Line(SEV_NOTE, MSG_USER_INTERRUPT));
    EXPECT_FALSE(issued(SEV_WARNING, VARNIX_COV_FAILED));
    EXPECT_EQ(state()->covariance, nullptr);
    EXPECT_EQ(state()->runStatus, fitStatus);

    mh::clearJournal(parent);
    EXPECT_NE(instance->ops->getTable(instance, u"Cov", 0, 0, 0), nullptr);
    EXPECT_NE(state()->covariance, nullptr);
    EXPECT_TRUE(messages().empty());
}

// The covariance of the estimates lives in the optimizer's matrix: a new fit set-up,
// which resets the optimizer, clears the engine's pointer into it.
TEST_F(DriverTest, SetUpClearsTheCovariance)
{
    const Sample s = emref::simulate(kOneLine, Family::Normal, 60, 4);
    ASSERT_TRUE(setUpModels(s, {{DIST_NORMAL, LINK_IDENTITY, "x1 x2", 1, 1}}));
    ASSERT_EQ(fit(), 0u);
    EXPECT_NE(state()->covariance, nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    EXPECT_EQ(state()->covariance, nullptr);
}

}  // namespace
