// The Bayesian driver over the combinations of component counts: its failures, the
// record of every combination (the posterior sample handed to its FitResult), the
// best-model restore of the chosen sample, DIC and pD against the stored rows, and the
// release of the stores by reset and destruction in either order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bayes/bayes.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/executor.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "host/table_service.h"
#include "mcmc/mcmc.h"
#include "tables/tables.h"
#include "tests/bayes/bayes_fixture.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/independent_em.h"

namespace {

constexpr Status kNoBestFit = msgStatus(VARNIX_NOBESTFIT);

// Two well-separated normal components: 40% around 0 and 60% around 10, unit spread.
std::vector<double> twoComponentSample(int n, uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> y;
    for (int i = 0; i < n; ++i) {
        // Box-Muller from two uniforms in (0, 1].
        const double r = std::sqrt(-2.0 * std::log(1.0 - u(engine)));
        const double z = r * std::cos(2.0 * std::numbers::pi * u(engine));
        y.push_back((u(engine) < 0.4 ? 0.0 : 10.0) + z);
    }
    return y;
}

std::string csvOf(const std::vector<double>& y)
{
    std::string csv = "y\n";
    for (double v : y) {
        char line[48];
        std::snprintf(line, sizeof line, "%.17g\n", v);
        csv += line;
    }
    return csv;
}

// Every row of a store's handle.
std::vector<std::vector<double>> rowsOf(RecordStore* store, RecordHandle* handle)
{
    BayesState view{};
    view.sampleStore = store;
    view.sampleHandle = handle;
    return baytest::sampleStoreRows(&view);
}

class BayesDriverTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        bayes.burnIn = 20;
        bayes.iterations = 60;
        bayes.thinning = 1;
        bayes.mlPriorFactor = bayes.varianceFactor = MISSING_DOT;
        options.bayes = &bayes;
        options.seed = 2718;
        useWorkers(2);
        y = twoComponentSample(300, 31);
    }
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        FitTest::TearDown();
    }

    // The instance over the sample: the normal density of y with `smallest` to
    // `largest` components (the conjugate Gibbs chain), the data prepared.
    bool ready(int32_t smallest, int32_t largest)
    {
        useData(csvOf(y), fittest::roles({"y"}));
        options.optimization = &optimization;
        if (!create()) return false;
        ModelSpec m = modelSpec(u"m", DIST_NORMAL, design(""), smallest);
        if (largest != smallest) {
            m.minComponents = smallest;
            m.maxComponents = largest;
        }
        EXPECT_NE(add(m), nullptr);
        EXPECT_NE(finalize(), nullptr);
        const Status prepared = prepareData();
        EXPECT_EQ(prepared, 0u);
        return !HasFailure();
    }

    void failEveryChain() { baytest::failEveryChain(); }

    std::vector<FitResult*> results() const
    {
        std::vector<FitResult*> out;
        for (FitResult* r = state()->fitResultsHead; r; r = r->next) out.push_back(r);
        return out;
    }

    // The posterior results are at hand (not stand-ins): the statistics of a sample.
    bool posteriorResultsAvailable()
    {
        return bayApplyPointEstimate(state(), 0, 1) != HOST_NOT_AVAILABLE;
    }

    // The mixture's log likelihood of the sample at a row's parameters (means,
    // variances, then K - 1 mixing probabilities, as the conjugate chain stores them).
    double logLikelihood(const std::vector<double>& parameters, int32_t K) const
    {
        std::vector<double> pi(static_cast<size_t>(K), 1.0);
        double leading = 0.0;
        for (int32_t k = 0; k + 1 < K; ++k) leading += pi[static_cast<size_t>(k)] = parameters[2 * K + k];
        pi[static_cast<size_t>(K - 1)] = 1.0 - leading;
        double total = 0.0;
        for (double v : y) {
            double density = 0.0;
            for (int32_t k = 0; k < K; ++k) {
                const double mu = parameters[static_cast<size_t>(k)], s2 = parameters[static_cast<size_t>(K + k)];
                density += pi[static_cast<size_t>(k)] * std::exp(-0.5 * (v - mu) * (v - mu) / s2) /
                           std::sqrt(2.0 * std::numbers::pi * s2);
            }
            total += std::log(density);
        }
        return total;
    }

    Status fit() { return instance->ops->fit(instance); }

    // The workers' rows distributed by a fit set-up, so that an override installed now
    // takes over only the steps it fills.
    void distributeRows() { ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u); }

    // A chain from the estimates that takes them from the search's maximum, the random
    // starts on (three sets, two carried on).
    void searchedStart()
    {
        bayes.initialValues = INIT_MLE;
        options.flags2 |= OPT2_SEARCHED_CHAIN_START;
        randomStart.enabled = 1;
        randomStart.firstStageSets = 3;
        randomStart.maxFirstStageSets = 6;
        randomStart.secondStageSets = 2;
        randomStart.drawStdDev = 1.0;
        randomStart.firstStageCriterion = 1e-4;
        options.randomStart = &randomStart;
    }

    BayesOptions bayes{};
    RandomStartOptions randomStart{};
    std::vector<double> y;
};

// A single combination whose chain fails: the run ends with the chain's status, the
// fitted bit clear, and a FitResult carries the status.
TEST_F(BayesDriverTest, AFailedChainOfOneCombinationEndsTheRunWithItsStatus)
{
    ASSERT_TRUE(ready(2, 2));
    ASSERT_TRUE(engGibbsMethod(state()->estimationMethod));
    failEveryChain();
    const Status status = bayRunAnalysis(instance);
    EXPECT_NE(status, 0u);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);
    const std::vector<FitResult*> r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(static_cast<Status>(r[0]->status), status);
    EXPECT_EQ(r[0]->notConverged, 1);
    EXPECT_EQ(r[0]->bayesian, 1);
    EXPECT_TRUE(engIsMissing(r[0]->dic));
    EXPECT_EQ(state()->bestFit, nullptr);

    // Through the fit operation: the fitted bit stays clear.
    EXPECT_NE(fit(), 0u);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);
}

// Over a range of counts a failed chain keeps its status in its FitResult and the loop
// goes on; with no converged fit there is no best one, and the run ends with the
// no-best-fit status as a maximum-likelihood run does (message 43, fitted bit clear).
TEST_F(BayesDriverTest, NoBestFitEndsTheRunWithTheNoBestFitStatus)
{
    ASSERT_TRUE(ready(1, 2));
    ASSERT_EQ(state()->componentCountVaries, 1);
    failEveryChain();
    EXPECT_EQ(bayRunAnalysis(instance), kNoBestFit);
    const std::vector<FitResult*> r = results();
    ASSERT_EQ(r.size(), 2u);
    for (const FitResult* f : r) {
        EXPECT_NE(f->status, 0);
        ASSERT_NE(f->bayesBundle, nullptr);
    }
    EXPECT_EQ(r[0]->componentCount, 1);
    EXPECT_EQ(r[1]->componentCount, 2);
    EXPECT_EQ(state()->bestFit, nullptr);

    const size_t before = messages().size();
    EXPECT_EQ(fit(), kNoBestFit);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);
    const auto lines = messages();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines.back().second, msgStatus(VARNIX_NOBESTFINAL));
}

// The kernels before failTwoComponentChains, whose augmentation the other passes run.
TaskKernels g_ownKernels{};

Status failingWithTwoComponents(WorkerContext* w, const uint8_t* rows, int64_t count, int64_t bytes)
{
    if (w->task == TASK_MCMC_LIKELIHOOD && w->components == 2) return baytest::CHAIN_FAILURE;
    return g_ownKernels.augment(w, rows, count, bytes);
}

// Over a range of counts the combination whose chain fails is named in a warning and
// keeps its row in the Component Evaluation, with missing criteria and a note that
// names it; the run goes on and chooses among the others.
TEST_F(BayesDriverTest, AFailedCombinationOfARangeIsNamedAndKeepsItsRow)
{
    ASSERT_TRUE(ready(1, 3));
    g_ownKernels = engTaskKernels();
    TaskKernels kernels = g_ownKernels;
    kernels.augment = failingWithTwoComponents;
    engSetTaskKernels(&kernels);
    const size_t before = parentLines().size();
    const Status status = bayRunAnalysis(instance);
    engSetTaskKernels(nullptr);
    ASSERT_EQ(status, 0u);
    const std::vector<FitResult*> r = results();
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i]->status != 0, i == 1) << i;
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_NE(state()->bestFit->componentCount, 2);

    const std::string named = "WARNING: The Bayesian fit of the 2-component model (ID=2) failed: its criteria are "
                              "missing from the Component Evaluation table, and it is not chosen as 'best'.";
    int warnings = 0;
    const auto lines = parentLines();
    for (size_t i = before; i < lines.size(); ++i) {
        if (lines[i].status != msgStatus(VARNIX_BAYES_FIT_FAILED)) continue;
        ++warnings;
        EXPECT_EQ(lines[i].severity, SEV_WARNING);
        EXPECT_EQ(lines[i].text, named);
    }
    EXPECT_EQ(warnings, 1);

    TableRequest request{};
    request.tableId = msgStatus(VARNIX_CEval_Label);
    request.keep = 1;  // the table stays in the set, to be read here
    Table* evaluation = tabBuild(instance, &request);
    ASSERT_NE(evaluation, nullptr);
    const auto cells = mh::tableCells(evaluation);
    ASSERT_EQ(cells.size(), 3u);
    for (size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(cells[i][1], std::to_string(i + 1));  // K
        EXPECT_EQ(cells[i][5] == ".", i == 1) << cells[i][5];  // the average -2 log L, missing when failed
    }
    const auto notes = mh::tableNotes(evaluation);
    EXPECT_NE(std::find(notes.begin(), notes.end(), mh::widen(named.substr(9))), notes.end());
}

// Every combination's FitResult takes its posterior sample (store and handle), its
// Dirichlet parameters and priors; the Bayesian state no longer holds the store. The
// chosen fit, set up again, gets its sample back intact (rows and values as before),
// its Dirichlet parameters and priors; reset then releases every store once.
TEST_F(BayesDriverTest, TheChosenSampleSurvivesTheBestModelSetUp)
{
    ASSERT_TRUE(ready(1, 3));
    const Status status = bayRunAnalysis(instance);
    const std::vector<FitResult*> r = results();
    ASSERT_EQ(r.size(), 3u);
    std::vector<std::vector<std::vector<double>>> copies;
    for (size_t i = 0; i < r.size(); ++i) {
        const BayesFitBundle* b = r[i]->bayesBundle;
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->sampleStore, nullptr);
        ASSERT_NE(b->sampleHandle, nullptr);
        copies.push_back(rowsOf(b->sampleStore, b->sampleHandle));
        EXPECT_EQ(copies.back().size(), 60u) << i;
        EXPECT_EQ(b->parameterCount, 3 * static_cast<int32_t>(i + 1) - 1);
        ASSERT_NE(b->priors, nullptr);
        ASSERT_NE(b->chainStart, nullptr);
        EXPECT_EQ(b->chainStartCount, b->parameterCount);
        if (i == 0) EXPECT_EQ(b->dirichlet, nullptr);
        else ASSERT_NE(b->dirichlet, nullptr);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(r[j]->bayesBundle->sampleStore, b->sampleStore);
    }
    if (status == 0) {
        // The chosen sample is the state's now.
        ASSERT_NE(state()->bestFit, nullptr);
        EXPECT_EQ(state()->bayesState->sampleStore, state()->bestFit->bayesBundle->sampleStore);
    } else {
        EXPECT_EQ(status, kNoBestFit);  // the posterior results are not at hand yet
        EXPECT_EQ(state()->bayesState->sampleStore, nullptr);
    }

    // The two-component fit chosen by its -2 log likelihood: not the last, so it is set
    // up again and its Dirichlet parameters, priors, mixing probabilities and chain's
    // initial values come back;
    // then the last, which needs no new set-up.
    const int64_t stores = mh::liveObjects(mh::ObjectKind::RecordStore);
    BayesFitBundle* two = r[1]->bayesBundle;
    two->priors[0].parameter1 = 123.0;  // told apart from what a set-up gives
    two->dirichlet[0] = 7.0;
    two->chainStart[0] = 321.0;
    const double values[] = {5.0, 1.0, 3.0};
    for (size_t i = 0; i < r.size(); ++i) {
        r[i]->notConverged = 0;
        r[i]->m2LogL = values[i];
    }
    for (const int32_t criterion : {CRIT_M2LOGL, CRIT_LAST}) {
        SCOPED_TRACE(criterion);
        state()->options.criterion = criterion;
        const size_t index = criterion == CRIT_LAST ? 2 : 1;
        ASSERT_EQ(mleSelectBestModel(instance), 0u);
        const FitResult* chosen = r[index];
        EXPECT_EQ(state()->bestFit, chosen);
        const BayesFitBundle* b = chosen->bayesBundle;
        EXPECT_EQ(state()->bayesState->sampleStore, b->sampleStore);
        EXPECT_EQ(state()->bayesState->sampleHandle, b->sampleHandle);
        EXPECT_EQ(rowsOf(b->sampleStore, b->sampleHandle), copies[index]);
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores);  // no store left over
        if (criterion == CRIT_M2LOGL) {
            EXPECT_EQ(state()->componentCount, 2);
            EXPECT_EQ(state()->workers[0]->mcmcSums->priors[0].parameter1, 123.0);
            EXPECT_EQ(state()->bayesState->dirichlet[0], 7.0);
            EXPECT_EQ(state()->bayesState->dirichlet[1], two->dirichlet[1]);
            // The chain's initial values, parameters and K mixing probabilities, for the
            // Prior Distributions table.
            ASSERT_EQ(state()->bayesState->chainStartCount, two->chainStartCount);
            for (int32_t j = 0; j < two->chainStartCount + 2; ++j)
                EXPECT_EQ(state()->bayesState->chainStart[j], two->chainStart[j]) << j;
            EXPECT_EQ(state()->bayesState->chainStart[0], 321.0);
            EXPECT_EQ(state()->workers[0]->workspace->priorMixing[0], two->parameters[two->parameterCount - 1]);
            for (int32_t j = 0; j < two->parameterCount; ++j)
                EXPECT_EQ(fitVector()->values[j], two->parameters[j]) << j;
        }
    }

    // Reset releases each store once: the state's lent store is forgotten.
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), stores - 3);
}

// The orders a host can release things in: destruction right after a fit over a range
// of counts (the stores held by the results and one lent to the state), a reset first,
// and a second fit after the first; every store goes once and none is left (the
// fixture's tear-down checks that nothing is left alive).
TEST_F(BayesDriverTest, ResetAndDestroyReleaseEveryStoreOnce)
{
    bayes.iterations = 20;
    bayes.burnIn = 5;
    enum class Order { Destroy, ResetThenDestroy, SecondFitThenDestroy, SecondFitAfterReset };
    for (const bool searched : {false, true})
    for (const Order order : {Order::Destroy, Order::ResetThenDestroy, Order::SecondFitThenDestroy,
                              Order::SecondFitAfterReset}) {
        SCOPED_TRACE(static_cast<int>(order));
        SCOPED_TRACE(searched ? "from the searched maximum" : "from the data");
        if (searched) searchedStart();
        ASSERT_TRUE(ready(1, 3));
        bayRunAnalysis(instance);
        // The search keeps none of its sets and lends its maximum to no later step.
        EXPECT_EQ(state()->randomStartArchive, nullptr);
        EXPECT_EQ(state()->searchedChainStart, nullptr);
        // Whatever the posterior results give, a best fit is chosen and lent its store.
        for (FitResult* f = state()->fitResultsHead; f; f = f->next) f->notConverged = 0;
        state()->options.criterion = CRIT_FIRST;  // not the last: set up again
        ASSERT_EQ(mleSelectBestModel(instance), 0u);
        ASSERT_NE(state()->bayesState->sampleStore, nullptr);
        switch (order) {
            case Order::Destroy: break;
            case Order::ResetThenDestroy:
                ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
                break;
            case Order::SecondFitThenDestroy: fit(); break;
            case Order::SecondFitAfterReset:
                ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
                fit();
                break;
        }
        destroy();
        instance = nullptr;
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordStore), 0);
    }
}

// The chain's initial values as the Bayesian set-up leaves them.
std::vector<double> g_chainStart;
Status keepChainStart(EngineInstance* instance)
{
    const Status status = baySetup(instance);
    const BayesState* bayes = instance->state->bayesState;
    g_chainStart.assign(bayes->chainStart, bayes->chainStart + bayes->chainStartCount);
    return status;
}

// A chain from the estimates with the searched start asked for begins at the maximum
// plain EM reaches on the sample from the two groups' centres: the means and variances
// of its initial values, component by component in the chain's order (within a
// hundredth of their standard errors); also when the search runs its starts on a sample
// of the rows (its best ends finished on every row).
TEST_F(BayesDriverTest, AChainFromTheEstimatesStartsAtTheSearchedMaximum)
{
    emref::Sample sample;
    sample.y = y;
    emref::Mixture start;
    start.proportions = {0.4, 0.6};
    start.components = {{{0.0}, 1.0}, {{10.0}, 1.0}};
    const emref::EmFit em = emref::fitMixture(sample, start, emref::EmSettings{});
    ASSERT_TRUE(em.converged);

    for (const bool sampled : {false, true}) {
        SCOPED_TRACE(sampled ? "on a sample of the rows" : "on every row");
        searchedStart();
        options.flags |= OPT_NO_STANDARDIZE;
        if (sampled) options.flags2 |= OPT2_SAMPLED_SEARCH;
        ASSERT_TRUE(ready(2, 2));
        state()->searchSampleThreshold = 100;
        state()->searchSampleTarget = 150;
        distributeRows();
        ExecutorOps override{};
        override.setupBayes = keepChainStart;
        state()->executor = &override;
        g_chainStart.clear();
        bayRunAnalysis(instance);
        state()->executor = nullptr;
        ASSERT_EQ(g_chainStart.size(), 5u);
        // The chain numbers the components as the search's end does.
        const size_t first = g_chainStart[0] < g_chainStart[1] ? 0 : 1;
        for (size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            const emref::Component& c = em.estimate.components[first == 0 ? k : 1 - k];
            // Within the optimizer's convergence, a hundredth of the standard errors.
            EXPECT_NEAR(g_chainStart[k], c.beta[0], 1e-3);
            EXPECT_NEAR(g_chainStart[2 + k], c.variance, 1e-3);
        }
        destroy();
        instance = nullptr;
    }
}

// A request that stops a pass of the search ends the run with its status before any
// chain is set up: no FitResult.
TEST_F(BayesDriverTest, ARequestDuringTheSearchEndsTheRun)
{
    searchedStart();
    ASSERT_TRUE(ready(2, 2));
    distributeRows();
    ExecutorOps override{};
    override.runOptimization = [](EngineInstance* instance, ExecutorOps*) {
        instance->state->runStatus = MSG_USER_TERMINATE;
        return 0;
    };
    override.setupBayes = [](EngineInstance*) -> Status {
        ADD_FAILURE() << "a chain was set up";
        return 0;
    };
    state()->executor = &override;
    EXPECT_EQ(bayRunAnalysis(instance), MSG_USER_TERMINATE);
    state()->executor = nullptr;
    EXPECT_EQ(state()->fitResultsHead, nullptr);
    EXPECT_EQ(state()->randomStartArchive, nullptr);
}

// The tables handed to the client, by name, in order.
std::vector<std::u16string> g_delivered;
uint32_t recordTable(void*, Table* table, Journal*)
{
    g_delivered.push_back(mh::tableName(table));
    return TABLE_DISP_DEFAULT;
}

// The delivered tables among `names`, in order.
std::vector<std::u16string> deliveredAmong(const std::vector<std::u16string>& names)
{
    std::vector<std::u16string> out;
    for (const std::u16string& t : g_delivered)
        for (const std::u16string& n : names)
            if (t == n) out.push_back(t);
    return out;
}

// Over a range of counts, the Bayes information (once), the priors and the fit
// statistics of the chosen model follow the loop; with the details of each fit asked
// for, every combination's come during the loop, and the information is not repeated.
// The component tables close the run in both cases.
TEST_F(BayesDriverTest, TablesOfEachFitOnlyWithTheDetails)
{
    bayes.iterations = 30;
    const std::u16string info = u"BayesInfo", prior = u"PriorInfo", fit = u"FitStatistics";
    const std::u16string description = u"CompDescription", evaluation = u"CompEvaluation";
    for (const bool details : {false, true}) {
        SCOPED_TRACE(details);
        options.flags = details ? OPT_DETAILS_EACH_FIT : 0;
        ASSERT_TRUE(ready(1, 3));
        instance->client->deliverTable = recordTable;
        g_delivered.clear();
        ASSERT_EQ(bayRunAnalysis(instance), 0u);
        ASSERT_NE(state()->bestFit, nullptr);
        std::vector<std::u16string> expected;
        if (details)
            for (int k = 0; k < 3; ++k) expected.insert(expected.end(), {info, prior, fit});
        else
            expected.push_back(info);
        expected.insert(expected.end(), {prior, fit, description, evaluation});
        EXPECT_EQ(deliveredAmong({info, prior, fit, description, evaluation}), expected);
        instance->client->deliverTable = nullptr;
        destroy();
        instance = nullptr;
    }
}

// With no tables asked for, the driver builds none: the set holds at most the
// posterior sample's table, which the posterior statistics read.
TEST_F(BayesDriverTest, NoTablesBuildsNothing)
{
    options.flags = OPT_NO_TABLES;
    for (const int32_t largest : {1, 2}) {
        SCOPED_TRACE(largest);
        ASSERT_TRUE(ready(1, largest));
        const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
        EXPECT_EQ(bayRunAnalysis(instance), 0u);
        TableSet* set = state()->tableSet;
        const int64_t sample = set && set->ops->findTable(set, u"PosteriorSample", 0, 0) ? 1 : 0;
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables + sample);
        destroy();
        instance = nullptr;
    }
}

// DIC and pD of every combination against the stored rows: the mean deviance from the
// rows' LogLike column, the deviance at the posterior mean from the mixture's density
// at the rows' mean values.
TEST_F(BayesDriverTest, DevianceCriteriaOfEveryCombinationFromTheStoredRows)
{
    ASSERT_TRUE(ready(1, 3));
    if (!posteriorResultsAvailable()) GTEST_SKIP() << "the posterior results are stand-ins";
    ASSERT_EQ(bayRunAnalysis(instance), 0u);
    for (const FitResult* f : results()) {
        SCOPED_TRACE(f->componentCount);
        const int32_t K = f->componentCount;
        const BayesFitBundle* b = f->bayesBundle;
        const auto rows = rowsOf(b->sampleStore, b->sampleHandle);
        ASSERT_EQ(rows.size(), 60u);
        const size_t p = static_cast<size_t>(3 * K - 1);
        double logLike = 0.0;
        std::vector<double> mean(p, 0.0);
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 3 + p);
            logLike += row[1];
            for (size_t j = 0; j < p; ++j) mean[j] += row[3 + j];
        }
        for (double& m : mean) m /= static_cast<double>(rows.size());
        const double meanDeviance = -2.0 * logLike / static_cast<double>(rows.size());
        const double atMean = -2.0 * logLikelihood(mean, K);
        const double tolerance = 1e-8 * std::fabs(meanDeviance);
        EXPECT_NEAR(f->m2LogL, meanDeviance, tolerance);
        EXPECT_NEAR(f->m2LogLAtMean, atMean, tolerance);
        EXPECT_NEAR(f->pD, meanDeviance - atMean, tolerance);
        EXPECT_NEAR(f->dic, 2.0 * meanDeviance - atMean, tolerance);
    }
    // Two well-separated components: the two-component fit has the smallest DIC.
    const std::vector<FitResult*> r = results();
    EXPECT_LT(r[1]->dic, r[0]->dic);
}

// A fit whose posterior sample holds both labellings of its components (every second
// kept draw with the components swapped, which leaves each draw's likelihood as it is)
// has its posterior mean between the two modes: the deviance at the mean exceeds the
// mean deviance, pD is negative (against the mixture's likelihood at the rows' mean),
// and the fit's record is followed by a warning that names the fit.
TEST_F(BayesDriverTest, ANegativePdIsReportedWithTheFit)
{
    ASSERT_TRUE(ready(2, 2));
    ASSERT_EQ(bayRunAnalysis(instance), 0u);
    if (!posteriorResultsAvailable()) GTEST_SKIP() << "the posterior results are stand-ins";
    BayesState* b = state()->bayesState;
    RecordStore* store = b->sampleStore;
    std::vector<std::vector<double>> rows = rowsOf(store, b->sampleHandle);
    ASSERT_EQ(rows.size(), 60u);
    // Iteration, LogLike, LogPost, the two means, the two variances, the first mixing
    // probability.
    for (size_t r = 1; r < rows.size(); r += 2) {
        ASSERT_EQ(rows[r].size(), 8u);
        std::swap(rows[r][3], rows[r][4]);
        std::swap(rows[r][5], rows[r][6]);
        rows[r][7] = 1.0 - rows[r][7];
    }
    ASSERT_EQ(store->ops->rewind(store, b->sampleHandle), 0u);
    for (const auto& row : rows) ASSERT_EQ(store->ops->writeRow(store, b->sampleHandle, row.data()), 0u);
    ASSERT_EQ(store->ops->close(store, b->sampleHandle), 0u);
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);

    double logLike = 0.0;
    std::vector<double> mean(5, 0.0);
    for (const auto& row : rows) {
        logLike += row[1];
        for (size_t j = 0; j < 5; ++j) mean[j] += row[3 + j] / static_cast<double>(rows.size());
    }
    const double meanDeviance = -2.0 * logLike / static_cast<double>(rows.size());
    const double pD = meanDeviance + 2.0 * logLikelihood(mean, 2);
    ASSERT_LT(pD, 0.0);

    const size_t before = parentLines().size();
    ASSERT_EQ(mleAddFitResult(instance, 0, 0), 0u);
    const FitResult* f = state()->fitResultsTail;
    ASSERT_EQ(f->modelId, 2);
    EXPECT_NEAR(f->pD, pD, 1e-8 * std::fabs(meanDeviance));
    const std::string named = "WARNING: The 2-component model (ID=2) has the effective number of parameters pD = ";
    int warnings = 0;
    const auto lines = parentLines();
    for (size_t i = before; i < lines.size(); ++i) {
        if (lines[i].status != msgStatus(VARNIX_DIC_PD_NOTPOSITIVE)) continue;
        ++warnings;
        EXPECT_EQ(lines[i].severity, SEV_WARNING);
        EXPECT_EQ(lines[i].text.rfind(named, 0), 0u) << lines[i].text;
    }
    EXPECT_EQ(warnings, 1);
}

}  // namespace
