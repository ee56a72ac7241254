// The Bayesian set-up: the Dirichlet parameters, the Prior Distributions table's
// request, the override's shim, and the set-up of fits brought to it the way the driver
// brings them (the data prepared, engSetupFit with a Bayesian options block).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bayes/priors.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/distributions.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "host/executor.h"
#include "host/missing.h"
#include "mcmc/mcmc.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/reference_matrix.h"

namespace {

// ---------------------------------------------------------------------------
// The Dirichlet parameters of the mixing probabilities.

struct DirichletCase {
    const char* what;
    bool equalsK;
    std::vector<double> given;
    std::vector<double> expected;  // K of them
    uint8_t uniform;
};

TEST(DirichletParameters, FromTheOptionsForEveryComponent)
{
    const DirichletCase cases[] = {
        {"every one K, K = 3", true, {}, {3, 3, 3}, 0},
        {"every one K, K = 1", true, {}, {1}, 1},
        {"every one K whatever is given", true, {2, 5}, {2, 2}, 0},
        {"none given", false, {}, {1, 1}, 1},
        {"two given for K = 4", false, {2, 5}, {2, 5, 1, 1}, 0},
        {"five given for K = 3", false, {0.5, 2, 3, 4, 5}, {0.5, 2, 3}, 0},
        {"given ones", false, {1, 1}, {1, 1, 1}, 1},
    };
    for (const DirichletCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t K = static_cast<int32_t>(c.expected.size());
        std::vector<double> given = c.given;
        BayesOptions options{};
        options.dirichletEqualsK = c.equalsK ? 1 : 0;
        options.dirichletCount = static_cast<int32_t>(given.size());
        options.dirichlet = given.empty() ? nullptr : given.data();
        std::vector<double> dirichlet(static_cast<size_t>(K), -1.0);
        BayesState bayes{};
        bayes.dirichlet = dirichlet.data();
        bayes.uniformDirichlet = 7;
        bayDirichletParameters(&bayes, &options, K);
        EXPECT_EQ(dirichlet, c.expected);
        EXPECT_EQ(bayes.uniformDirichlet, c.uniform);
    }
}

// ---------------------------------------------------------------------------
// Instances set up for a Bayesian fit.

// Counts between 18 and 42 that grow with x1, x2 a second covariate.
std::vector<fittest::Row> regressionRows()
{
    std::vector<fittest::Row> rows;
    for (int i = 0; i < 24; ++i) {
        const double x1 = 0.25 * i;
        rows.push_back({std::round(18 + x1 + (i % 4) * 4), x1, static_cast<double>(i % 5)});
    }
    return rows;
}

// An optimization the override runs: it keeps the values it starts from, scribbles on
// the vector and fails.
struct FailingOptimization {
    static inline std::vector<double> startedFrom;
    static inline int32_t runs = 0;
    static int32_t run(EngineInstance* instance, ExecutorOps*)
    {
        FitVector* fit = instance->state->fitVector;
        startedFrom.assign(fit->values, fit->values + fit->parameterCount);
        std::fill_n(fit->values, fit->parameterCount, 99.0);
        ++runs;
        return OPTIM_RC_BAD_START;
    }
};

class BayesSetupTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        bayes.iterations = 10;
        bayes.thinning = 1;
        bayes.mlPriorFactor = MISSING_DOT;
        options.bayes = &bayes;
        timedWorkers(1);
    }

    // Every step timed, so that a table request shows in the Timing table.
    void timedWorkers(int32_t count)
    {
        useWorkers(count);
        threads.timing = 1;
    }

    // The model on `effects` with K components, brought to the Bayesian set-up: data
    // prepared and the fit set up as the Bayesian driver does.
    ModelRecord* ready(uint32_t dist, const std::string& effects, int32_t K, uint32_t link = LINK_IDENTITY)
    {
        ModelRecord* model = prepare(fittest::csvOf(regressionRows()), fittest::roles({"y"}), dist, effects, K, 0,
                                     true, link);
        if (!model) return nullptr;
        EXPECT_EQ(engSetupFit(instance, FIT_SETUP_BAYES), 0u);
        return model;
    }

    BayesState* bayesState() const { return state()->bayesState; }
    McmcComponentBlocks* blocks() const { return state()->workers[0]->mcmcAlloc; }
    ParameterPrior* priors() const { return state()->workers[0]->mcmcSums->priors; }
    std::vector<const ParameterDescriptor*> meanParameters() const
    {
        std::vector<const ParameterDescriptor*> out;
        for (int32_t i = 0; i < parameterCount(); ++i)
            if (descriptors()[i].kind == PARM_MEAN) out.push_back(&descriptors()[i]);
        return out;
    }
    size_t count(Status status) const
    {
        size_t n = 0;
        for (const auto& m : messages()) n += m.second == status;
        return n;
    }
    // Whether a table was requested while timing was on (every request is timed), on an
    // instance that has read no data and so built no table of its own.
    bool tableRequested() const
    {
        if (!state()->timingTable) return false;
        for (const auto& row : mh::tableCells(state()->timingTable))
            if (std::find(row.begin(), row.end(), "Result accumulation") != row.end()) return true;
        return false;
    }

    // baySetup with the override's failing optimization in place of the optimizer.
    Status setUpWithFailingOptimization()
    {
        ExecutorOps table{};
        table.runOptimization = FailingOptimization::run;
        state()->executor = &table;
        FailingOptimization::runs = 0;
        const Status status = baySetup(instance);
        state()->executor = nullptr;
        return status;
    }

    // The unstandardized regression on x1 set up with a prior from the estimates and the
    // initial values from the priors; true when no default prior replaced it.
    bool setUpWithEstimatesPrior(int32_t initialValues)
    {
        options.seed = 20261217;  // the draws of the same start every run
        bayes.initialValues = initialValues;
        bayes.mlPriorFactor = 1.0;
        options.flags = OPT_NO_STANDARDIZE;
        return ready(DIST_NORMAL, "x1", 1) && baySetup(instance) == 0 && count(msgStatus(VARNIX_DEFAULT_PRIOR)) == 0;
    }

    BayesOptions bayes{};
};

TEST_F(BayesSetupTest, TheShimTakesTheOverridesStepWhenOneIsInstalled)
{
    ASSERT_NE(create(), nullptr);
    ExecutorOps table{};
    table.setupBayes = [](EngineInstance*) { return static_cast<Status>(0x8C7F1234u); };
    state()->executor = &table;
    EXPECT_EQ(engSetupBayes(instance), 0x8C7F1234u);
    state()->executor = nullptr;
    // Without the override the local step runs: a state without models sets nothing up.
    state()->estimationMethod = EST_NONE;
    EXPECT_EQ(engSetupBayes(instance), 0u);
    EXPECT_EQ(bayesState()->allocateFromPrior, 1);
}

TEST_F(BayesSetupTest, TheStartTablesAreRequestedUnlessNoTablesOrAVaryingCountWithoutDetails)
{
    struct Case {
        const char* what;
        uint32_t flags;
        uint8_t varies;
        bool requested;
    };
    const Case cases[] = {
        {"plain", 0, 0, true},
        {"no tables", OPT_NO_TABLES, 0, false},
        {"a varying count", 0, 1, false},
        {"a varying count with the details of each fit", OPT_DETAILS_EACH_FIT, 1, true},
        {"no tables, with details", OPT_NO_TABLES | OPT_DETAILS_EACH_FIT, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options.flags = c.flags;
        ASSERT_NE(create(), nullptr);
        state()->componentCountVaries = c.varies;
        bayStartTables(instance);
        EXPECT_EQ(tableRequested(), c.requested);
        destroy();
        instance = nullptr;
    }
}

TEST_F(BayesSetupTest, AGibbsDensityModelTakesTheConjugatePathWithItsMeansOnTheDataScale)
{
    timedWorkers(2);
    ASSERT_NE(ready(DIST_POISSON, "", 2, LINK_LOG), nullptr);
    ASSERT_TRUE(state()->estimationMethod == EST_GIBBS || state()->estimationMethod == EST_AUG_GIBBS);
    ASSERT_EQ(baySetup(instance), 0u);
    EXPECT_EQ(bayesState()->allocateFromPrior, 1);
    EXPECT_EQ(bayesState()->notKept, 1);
    const auto means = meanParameters();
    ASSERT_EQ(means.size(), 2u);
    for (const ParameterDescriptor* p : means) {
        // Counts between 18 and 42: the data-scale means lie among them, their logs
        // (the linear predictors) far below.
        const double mu = fitVector()->values[p->number];
        EXPECT_GT(mu, 9.0);
        EXPECT_LT(mu, 84.0);
        EXPECT_EQ(p->dataScale, 1);
    }
    for (int32_t w = 0; w < state()->workerCount; ++w)
        for (int32_t k = 0; k < 2; ++k) EXPECT_EQ(state()->workers[w]->workspace->blocks[k].dataScaleMean, 1);
    EXPECT_EQ(bayesState()->dirichlet[0], 1.0);
}

TEST_F(BayesSetupTest, MetropolisDensityAndGibbsRegressionTakeTheGeneralPath)
{
    struct Case {
        const char* what;
        const char* effects;
        int32_t K;
        uint8_t metropolis;
        int32_t coefficients;  // in all the blocks
    };
    const Case cases[] = {
        {"a Metropolis density model", "", 2, 1, 2},
        {"a Gibbs regression", "x1", 1, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bayes.useMetropolis = c.metropolis;
        options.flags = OPT_NO_STANDARDIZE;
        ASSERT_NE(ready(DIST_NORMAL, c.effects, c.K), nullptr);
        ASSERT_EQ(baySetup(instance), 0u);
        EXPECT_EQ(bayesState()->allocateFromPrior, 1);
        EXPECT_EQ(bayesState()->notKept, 0);
        EXPECT_EQ(bayesState()->conjugateScaleDraw, 1);
        for (const ParameterDescriptor* p : meanParameters()) EXPECT_EQ(p->dataScale, 0);
        // The default priors Normal(0, 1000) of the coefficients, as precisions.
        McmcComponentBlocks* b = blocks();
        EXPECT_EQ(b->coefficientTotal, c.coefficients);
        for (int32_t k = 0; k < c.K; ++k) {
            const int32_t n = b->blockSizes[k];
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j <= i; ++j)
                    EXPECT_NEAR(b->priorPrecisions[k][i * (i + 1) / 2 + j], i == j ? 1e-3 : 0.0, 1e-18);
            EXPECT_NEAR(b->priorLogDetTerms[k], n * std::log(1000.0), 1e-12);
        }
        destroy();
        instance = nullptr;
    }
}

// A prior from the estimates whose optimization does not converge is an error that
// ends the set-up, from every start; the default prior never takes its place.
TEST_F(BayesSetupTest, AFailedOptimizationForTheEstimatesPriorEndsTheSetup)
{
    const struct {
        const char* what;
        int32_t initialValues;
        bool defaultInitialValues;  // the starting values' own run failed first
    } cases[] = {
        {"from the estimates", INIT_MLE, true},
        {"from the data", INIT_DATA, false},
        {"from the priors' modes", INIT_PRIOR_MODE, false},
        {"from draws of the priors", INIT_PRIOR_DRAW, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bayes.initialValues = c.initialValues;
        bayes.mlPriorFactor = 1.0;
        options.flags = OPT_NO_STANDARDIZE;
        ASSERT_NE(ready(DIST_NORMAL, "x1", 1), nullptr);
        ASSERT_EQ(bayesState()->mlPrior, 1);
        const size_t before = messages().size();  // the journal keeps the earlier cases'
        EXPECT_EQ(setUpWithFailingOptimization(), msgStatus(VARNIX_MLPRIOR_FAILED));
        EXPECT_EQ(FailingOptimization::runs, 1);
        const auto all = messages();
        const std::vector<std::pair<int32_t, Status>> order(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        auto times = [&](uint32_t message) {
            return std::count_if(order.begin(), order.end(), [&](const auto& m) { return m.second == msgStatus(message); });
        };
        EXPECT_EQ(times(VARNIX_DEFAULT_INITVALS), c.defaultInitialValues ? 1 : 0);
        EXPECT_EQ(times(VARNIX_DEFAULT_PRIOR), 0);
        EXPECT_EQ(times(VARNIX_MLPRIOR_FAILED), 1);
        const auto failed = std::find_if(order.begin(), order.end(),
                                         [](const auto& m) { return m.second == msgStatus(VARNIX_MLPRIOR_FAILED); });
        ASSERT_NE(failed, order.end());
        EXPECT_EQ(failed->first, SEV_ERROR);
        destroy();
        instance = nullptr;
    }
}

// Under the prior starts the optimization for the estimates prior starts from the
// computed starting values, the same the data start gives, not from the priors' draws.
TEST_F(BayesSetupTest, TheEstimatesPriorIsOptimizedFromTheComputedStart)
{
    std::vector<double> dataStart;
    for (int32_t initialValues : {INIT_DATA, INIT_PRIOR_DRAW}) {
        SCOPED_TRACE(initialValues);
        bayes.initialValues = initialValues;
        bayes.mlPriorFactor = 1.0;
        options.flags = OPT_NO_STANDARDIZE;
        ASSERT_NE(ready(DIST_NORMAL, "x1", 1), nullptr);
        setUpWithFailingOptimization();
        ASSERT_EQ(FailingOptimization::startedFrom.size(), static_cast<size_t>(parameterCount()));
        if (initialValues == INIT_DATA) dataStart = FailingOptimization::startedFrom;
        else EXPECT_EQ(FailingOptimization::startedFrom, dataStart);
        destroy();
        instance = nullptr;
    }
}

}  // namespace

namespace {

// The normal regression of y on x1 by least squares: its estimates and their
// covariance sigma^2 (X'X)^-1 with sigma^2 = RSS / n.
struct LeastSquares {
    ref::Vector b;
    ref::Matrix covariance;
};

LeastSquares leastSquares()
{
    const std::vector<fittest::Row> rows = regressionRows();
    const int n = static_cast<int>(rows.size());
    ref::Matrix X(n, 2);
    ref::Vector y(n, 1);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = 1.0;
        X(i, 1) = rows[static_cast<size_t>(i)].x1;
        y[i] = rows[static_cast<size_t>(i)].y;
    }
    const ref::Matrix inverse = (X.transpose() * X).inverse();
    const ref::Vector b = inverse * (X.transpose() * y);
    const ref::Vector residuals = y - X * b;
    return {b, (residuals.squaredNorm() / n) * inverse};
}

// Initial values from the priors' modes: the means' priors are built again from the
// estimates, and the chain starts from their modes. The optimizer stops within about
// 1e-5 of the least-squares fit.
TEST_F(BayesSetupTest, PriorModesWithTheEstimatesPriorStartFromTheLeastSquaresFit)
{
    ASSERT_TRUE(setUpWithEstimatesPrior(INIT_PRIOR_MODE));
    EXPECT_EQ(bayesState()->mlPrior, 1);

    const LeastSquares fit = leastSquares();
    const ref::Vector& b = fit.b;
    const ref::Matrix& covariance = fit.covariance;

    const auto means = meanParameters();
    ASSERT_EQ(means.size(), 2u);
    for (const ParameterDescriptor* p : means) {
        const int j = p->blockIndex;
        const ParameterPrior& prior = priors()[p->number];
        EXPECT_EQ(prior.distribution, DIST_NORMAL);
        EXPECT_NEAR(prior.parameter1, b[j], 1e-4 * (1 + std::fabs(b[j])));
        EXPECT_NEAR(prior.parameter2, covariance(j, j), 1e-4 * covariance(j, j));
        // The chain starts from the modes of the rebuilt priors.
        EXPECT_NEAR(fitVector()->values[p->number], b[j], 1e-4 * (1 + std::fabs(b[j])));
    }
    const ref::Matrix precision = covariance.inverse();
    const double* P = blocks()->priorPrecisions[0];
    EXPECT_NEAR(P[0], precision(0, 0), 1e-4 * std::fabs(precision(0, 0)));
    EXPECT_NEAR(P[1], precision(1, 0), 1e-4 * std::fabs(precision(1, 0)));
    EXPECT_NEAR(P[2], precision(1, 1), 1e-4 * std::fabs(precision(1, 1)));
    EXPECT_NEAR(blocks()->priorLogDetTerms[0], ref::logDeterminant(covariance), 1e-3);
}

// Initial values drawn from the priors: the means' priors are built again from the
// estimates and the initial values drawn anew from them. The estimates are optimized
// from the computed start, not from a draw of the default priors: they are the
// least-squares fit as closely as from the priors' modes.
TEST_F(BayesSetupTest, PriorDrawsWithTheEstimatesPriorAreDrawnAgainFromIt)
{
    ASSERT_TRUE(setUpWithEstimatesPrior(INIT_PRIOR_DRAW));

    const LeastSquares fit = leastSquares();
    for (const ParameterDescriptor* p : meanParameters()) {
        const int j = p->blockIndex;
        const ParameterPrior& prior = priors()[p->number];
        EXPECT_EQ(prior.distribution, DIST_NORMAL);
        EXPECT_NEAR(prior.parameter1, fit.b[j], 1e-4 * (1 + std::fabs(fit.b[j])));
        EXPECT_NEAR(prior.parameter2, fit.covariance(j, j), 1e-4 * fit.covariance(j, j));
        // A draw from the rebuilt prior, not the estimate the optimizer left.
        const double value = fitVector()->values[p->number];
        EXPECT_NE(value, prior.parameter1);
        EXPECT_NEAR(value, prior.parameter1, 6 * std::sqrt(prior.parameter2));
    }
}

// Given priors the path would not use are refused before any prior is set, as an
// error with its own status; lists the path takes, of the families it takes, pass.
TEST_F(BayesSetupTest, PriorsThePathWouldNotUseAreRefused)
{
    PriorEntry normal{DIST_NORMAL, 1, 0.0, 10.0}, gamma{DIST_GAMMA, 1, 2.0, 1.0}, beta{DIST_BETA, 1, 2.0, 2.0};
    PriorEntry inverseGamma{DIST_INVERSE_GAMMA, 1, 3.0, 2.0};
    const struct {
        const char* what;
        const char* effects;
        uint8_t metropolis;
        PriorEntry *means, *coefficients, *scales;
        uint32_t refusal;  // 0: set up
    } cases[] = {
        {"means sampled on the data scale with a normal mean prior", "", 0, &normal, nullptr, &inverseGamma, 0},
        {"a regression with a normal coefficient prior", "x1", 0, nullptr, &normal, &inverseGamma, 0},
        {"a regression with a mean prior", "x1", 0, &normal, nullptr, nullptr, VARNIX_PRIOR_MEANLIST_UNUSED},
        {"Metropolis means with a mean prior", "", 1, &normal, nullptr, nullptr, VARNIX_PRIOR_MEANLIST_UNUSED},
        {"data-scale means with a coefficient prior", "", 0, nullptr, &normal, nullptr, VARNIX_PRIOR_COEFLIST_UNUSED},
        {"a gamma prior for a normal mean", "", 0, &gamma, nullptr, nullptr, VARNIX_PRIOR_MEAN_FAMILY},
        {"a beta prior for a coefficient", "x1", 0, nullptr, &beta, nullptr, VARNIX_PRIOR_COEF_FAMILY},
        {"a gamma prior for a variance", "", 0, nullptr, nullptr, &gamma, VARNIX_PRIOR_SCALE_FAMILY},
        {"a normal prior for a regression's variance", "x1", 1, nullptr, nullptr, &normal, VARNIX_PRIOR_SCALE_FAMILY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bayes.useMetropolis = c.metropolis;
        bayes.meanPriors = c.means;
        bayes.meanPriorCount = c.means ? 1 : 0;
        bayes.coefficientPriors = c.coefficients;
        bayes.coefficientPriorCount = c.coefficients ? 1 : 0;
        bayes.scalePriors = c.scales;
        bayes.scalePriorCount = c.scales ? 1 : 0;
        ASSERT_NE(ready(DIST_NORMAL, c.effects, 2), nullptr);
        const size_t before = messages().size();  // the journal keeps the earlier cases'
        const Status status = baySetup(instance);
        if (c.refusal == 0) {
            EXPECT_EQ(status, 0u);
        } else {
            EXPECT_EQ(status, msgStatus(c.refusal));
            const auto all = messages();
            ASSERT_EQ(all.size(), before + 1);
            EXPECT_EQ(all.back(), (std::pair<int32_t, Status>{SEV_ERROR, msgStatus(c.refusal)}));
            // Refused before any prior was set.
            for (int32_t i = 0; i < parameterCount(); ++i) EXPECT_EQ(priors()[i].distribution, PRIOR_NONE);
        }
        destroy();
        instance = nullptr;
    }
}

TEST_F(BayesSetupTest, AFailedBroadcastEndsTheConjugateSetupWithItsStatus)
{
    timedWorkers(2);
    ASSERT_NE(ready(DIST_POISSON, "", 2, LINK_LOG), nullptr);
    ExecutorOps table{};
    table.broadcastWorkerData = [](EngineInstance*, int32_t kind, EngineState*) {
        return kind == 1 ? static_cast<Status>(0x8C7F4321u) : 0u;
    };
    state()->executor = &table;
    const Status status = baySetup(instance);
    state()->executor = nullptr;
    EXPECT_EQ(status, 0x8C7F4321u);
}

TEST_F(BayesSetupTest, AnExhaustedPoolIsReportedAsMissingResourcesForTheMonteCarloEstimation)
{
    ASSERT_NE(ready(DIST_NORMAL, "x1", 1), nullptr);
    WorkerContext* first = state()->workers[0];
    McmcComponentBlocks* buffers = first->mcmcAlloc;
    first->mcmcAlloc = nullptr;  // as when the fit set-up could not make them
    EXPECT_EQ(baySetup(instance), MSG_NOMEMORY);
    first->mcmcAlloc = buffers;
    EXPECT_EQ(count(msgStatus(VARNIX_NORESOURCES_BAYES)), 1u);
    const auto rows = mh::tableCells(state()->timingTable);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const auto& row) {
        return std::find(row.begin(), row.end(), "Bayes Setup") != row.end();
    }));
}

}  // namespace

namespace {

// The driver sets up every combination anew: a second fit set-up and Bayesian set-up
// start from the rebuilt buffers, not from the precisions the first left.
TEST_F(BayesSetupTest, EachFitSetupIsFollowedByASetupOfItsOwn)
{
    options.flags = OPT_NO_STANDARDIZE;
    ASSERT_NE(ready(DIST_NORMAL, "x1", 1), nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(engSetupFit(instance, FIT_SETUP_BAYES), 0u);
        }
        ASSERT_EQ(baySetup(instance), 0u);
        const double* P = blocks()->priorPrecisions[0];
        EXPECT_NEAR(P[0], 1e-3, 1e-18);
        EXPECT_EQ(P[1], 0.0);
        EXPECT_NEAR(P[2], 1e-3, 1e-18);
        EXPECT_NEAR(blocks()->priorLogDetTerms[0], 2 * std::log(1000.0), 1e-12);
        EXPECT_EQ(bayesState()->allocateFromPrior, 1);
    }
}

}  // namespace
