// The posterior statistics and tables of real chains: which operations of the
// statistics object each selection of the diagnostics options calls and which tables
// it hands over (the flags-to-tables matrix); the summaries read through the posterior
// items against the mean, standard deviation, a quantile and the lag-1 autocorrelation
// computed here from the stored sample; a second computation replacing the object; the
// result arrays getInfo reads, kept whole when their successors cannot be allocated
// and given back when a later fit rebuilds the state;
// the posterior matrix of a table fetched on request given back; and the orders in
// which a host may reset or destroy the instance afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "catalog/messages.h"
#include "engine/fit_result.h"
#include "engine/status_codes.h"
#include "tests/bayes/posterior_fixture.h"

namespace {

using posttest::PosteriorTest;

// ---------------------------------------------------------------------------
// A statistics object whose operations are recorded (and whose results may be
// replaced) on their way to the object's own.

PosteriorStatisticsOps g_own{};
PosteriorStatisticsOps g_recording{};
std::vector<std::string> g_calls;
std::map<std::string, Status> g_forced;  // results given instead of the object's

Status result(const std::string& call, Status own)
{
    g_calls.push_back(call);
    const auto forced = g_forced.find(call);
    return forced == g_forced.end() ? own : forced->second;
}

void record(PosteriorStatistics* object)
{
    g_own = *object->ops;
    g_recording = g_own;
    g_recording.configure = [](PosteriorStatistics* o, const SummarySettings* s) {
        return result("configure", g_own.configure(o, s));
    };
    g_recording.computeAutocorrelations = [](PosteriorStatistics* o, const AutocorrelationSettings* s) {
        return result("autocorrelations", g_own.computeAutocorrelations(o, s));
    };
    g_recording.computeGeweke = [](PosteriorStatistics* o, const GewekeSettings* s) {
        return result("geweke", g_own.computeGeweke(o, s));
    };
    g_recording.computeRafteryLewis = [](PosteriorStatistics* o, const RafteryLewisSettings* s) {
        return result("raftery", g_own.computeRafteryLewis(o, s));
    };
    g_recording.computeHeidelbergerWelch = [](PosteriorStatistics* o, const HeidelbergerWelchSettings* s) {
        return result("heidelberger", g_own.computeHeidelbergerWelch(o, s));
    };
    g_recording.posteriorMatrix = [](PosteriorStatistics* o, int32_t request) {
        g_calls.push_back(request == POSTERIOR_MATRIX_RELEASE ? "release matrix" : "matrix");
        return g_own.posteriorMatrix(o, request);
    };
    object->ops = &g_recording;
    g_calls.clear();
}

class PosteriorStatisticsTest : public PosteriorTest {
protected:
    void SetUp() override
    {
        PosteriorTest::SetUp();
        bayes.iterations = 200;
        g_forced.clear();
        g_calls.clear();
    }

    template <typename T>
    T info(uint32_t item)
    {
        T value{};
        uint64_t size = sizeof value;
        EXPECT_EQ(instance->ops->getInfo(instance, item, &value, &size), 0u) << item;
        return value;
    }

    // The object's array of query code `code` with its count.
    std::vector<double> objectArray(int32_t code, int32_t countCode)
    {
        const double* values = nullptr;
        int32_t count = 0;
        statistics()->ops->query(statistics(), code, &values, 0);
        statistics()->ops->query(statistics(), countCode, &count, 0);
        return values ? std::vector<double>(values, values + count) : std::vector<double>{};
    }
    // Percentiles and highest-posterior-density intervals: both result arrays exist.
    void wantResultArrays()
    {
        static double percentiles[] = {0.1, 0.9};
        static double alphas[] = {0.1};
        diagnostics.summaryValuesWanted = 1;
        diagnostics.hpdIntervals = 1;
        diagnostics.summaryValues = percentiles;
        diagnostics.summaryValueCount = 2;
        diagnostics.intervalValues = alphas;
        diagnostics.intervalValueCount = 1;
    }
    // getInfo's list of item `item` (its count at item - 1).
    std::vector<double> infoList(uint32_t item)
    {
        const int32_t count = info<int32_t>(item - 1);
        const double* values = info<const double*>(item);
        return values ? std::vector<double>(values, values + count) : std::vector<double>{};
    }
};

// ---------------------------------------------------------------------------
// The flags-to-tables matrix.

enum Flag : uint32_t {
    SUMMARY = 1u << 0,
    AUTOCORR = 1u << 1,
    HPD = 1u << 2,
    EQUAL_TAIL = 1u << 3,
    PERCENTILES = 1u << 4,
    MCSE = 1u << 5,
    ESS = 1u << 6,
    GEWEKE = 1u << 8,
    RAFTERY = 1u << 9,
    HEIDEL = 1u << 10,
};

struct SelectionCase {
    const char* what;
    uint32_t flags;                     // Flag bits: diagnostics flag n is bit n
    uint32_t flags2;                    // OPT2_* bits of the posterior matrix tables
    uint32_t optionFlags;               // further bits of the option flags
    std::map<std::string, Status> forced;
    std::vector<std::string> calls;     // the object's operations, in order
    std::vector<uint32_t> tables;       // title messages of the tables handed over, in order
    bool arrays;                        // the result arrays are copied
};

const SelectionCase kSelections[] = {
    {"only autocorrelations", AUTOCORR, 0, 0, {}, {"autocorrelations"}, {VARNIX_Acorr_Label}, false},
    {"the summary table", SUMMARY, 0, 0, {}, {}, {VARNIX_PostSum_Label}, false},
    {"highest-density intervals", HPD, 0, 0, {}, {"configure"}, {VARNIX_PostInt_Label}, true},
    {"equal-tail intervals and percentiles", EQUAL_TAIL | PERCENTILES, 0, 0, {}, {"configure"},
     {VARNIX_PostSum_Label, VARNIX_PostInt_Label}, true},
    {"a failed configuration drops the summary table", SUMMARY | HPD, 0, 0, {{"configure", 0x8ABC0001u}},
     {"configure"}, {VARNIX_PostInt_Label}, true},
    {"the three posterior matrix tables", 0, OPT2_COV_TABLE | OPT2_COVI_TABLE | OPT2_CORR_TABLE, 0, {},
     {"matrix", "release matrix"}, {VARNIX_PostCov_Label, VARNIX_PostCovI_Label, VARNIX_PostCorr_Label}, false},
    {"the correlations alone", 0, OPT2_CORR_TABLE, 0, {}, {"matrix", "release matrix"}, {VARNIX_PostCorr_Label},
     false},
    {"no matrix tables with the covariance on request", 0, OPT2_COV_TABLE, OPT_COVARIANCE_ON_REQUEST, {}, {}, {},
     false},
    {"effective sample sizes and standard errors", ESS | MCSE, 0, 0, {}, {"autocorrelations"},
     {VARNIX_ESS_Label, VARNIX_MCError_Label}, false},
    {"the lag diagnostics in their order", AUTOCORR | ESS | MCSE, 0, 0, {}, {"autocorrelations"},
     {VARNIX_Acorr_Label, VARNIX_ESS_Label, VARNIX_MCError_Label}, false},
    {"failed autocorrelations build none of their tables", AUTOCORR | ESS, 0, 0,
     {{"autocorrelations", 0x8ABC0002u}}, {"autocorrelations"}, {}, false},
    {"the convergence diagnostics", GEWEKE | RAFTERY | HEIDEL, 0, 0, {}, {"geweke", "raftery", "heidelberger"},
     {VARNIX_Geweke_Label, VARNIX_Raftery_Label, VARNIX_Heidel_Label}, false},
    {"Raftery-Lewis asking for more samples still has its table", RAFTERY, 0, 0,
     {{"raftery", STATS_STATUS_MORE_SAMPLES}}, {"raftery"}, {VARNIX_Raftery_Label}, false},
    {"failed diagnostics have no tables", GEWEKE | RAFTERY | HEIDEL, 0, 0,
     {{"geweke", 0x8ABC0003u}, {"raftery", 0x8ABC0004u}, {"heidelberger", 0x8ABC0005u}},
     {"geweke", "raftery", "heidelberger"}, {}, false},
};

void setFlags(DiagnosticsOptions* d, uint32_t flags)
{
    uint8_t* bytes = &d->summaryTable;
    for (int n = 0; n < 12; ++n) bytes[n] = (flags >> n) & 1u;
}

// Each selection calls the operations it needs, in order, and asks for its tables in
// order. A table is handed over when its builder is part of this build and made it;
// the ids without a builder make no table.
TEST_F(PosteriorStatisticsTest, TheFlagsSelectTheOperationsAndTheTables)
{
    static double percentiles[] = {0.25, 0.5};
    static double alphas[] = {0.05};
    for (const SelectionCase& c : kSelections) {
        SCOPED_TRACE(c.what);
        setFlags(&diagnostics, c.flags);
        // A list of percentiles given asks for them (the intake sets the flag).
        diagnostics.summaryValues = c.flags & PERCENTILES ? percentiles : nullptr;
        diagnostics.summaryValueCount = c.flags & PERCENTILES ? 2 : 0;
        // An interval table needs its levels.
        const bool intervals = (c.flags & (HPD | EQUAL_TAIL)) != 0;
        diagnostics.intervalValues = intervals ? alphas : nullptr;
        diagnostics.intervalValueCount = intervals ? 1 : 0;
        options.flags2 = c.flags2;
        options.flags = OPT_NO_STANDARDIZE | c.optionFlags;
        ASSERT_TRUE(sampled(1));
        ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
        ASSERT_NE(statistics(), nullptr);
        record(statistics());
        g_forced = c.forced;
        delivered.clear();
        ASSERT_EQ(bayPosteriorTables(instance), 0u);
        EXPECT_EQ(g_calls, c.calls);

        std::vector<uint32_t> expected;
        for (uint32_t message : c.tables)
            if (tabBuilderOf(msgStatus(message)) != tabNotAvailable)
                expected.push_back(tabTemplateOf(msgStatus(message), nullptr));
        EXPECT_EQ(delivered, expected);

        const BayesState* b = bayesState();
        if (c.arrays) {
            EXPECT_GT(b->posteriorValueCount + b->posteriorExtraCount, 0);
        } else {
            EXPECT_EQ(b->posteriorValueCount, 0);
            EXPECT_EQ(b->posteriorValues, nullptr);
            EXPECT_EQ(b->posteriorExtraCount, 0);
            EXPECT_EQ(b->posteriorExtras, nullptr);
        }
        drop();
    }
}

// Over several component counts tables come only for the fit that is shown: with the
// details of each fit before a best fit is chosen, without them once one is.
TEST_F(PosteriorStatisticsTest, VaryingComponentCountsBuildTablesForTheFitShown)
{
    setFlags(&diagnostics, AUTOCORR);
    FitResult chosen{};
    const struct {
        const char* what;
        uint32_t optionFlags;
        bool bestChosen, tables;
    } cases[] = {
        {"each fit, before the choice", OPT_DETAILS_EACH_FIT, false, true},
        {"each fit, after the choice", OPT_DETAILS_EACH_FIT, true, false},
        {"the best fit, before the choice", 0, false, false},
        {"the best fit, after the choice", 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        options.flags = OPT_NO_STANDARDIZE | c.optionFlags;
        ASSERT_TRUE(sampled(1));
        ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
        record(statistics());
        state()->componentCountVaries = 1;
        state()->bestFit = c.bestChosen ? &chosen : nullptr;
        delivered.clear();
        EXPECT_EQ(bayPosteriorTables(instance), 0u);
        state()->componentCountVaries = 0;
        state()->bestFit = nullptr;
        EXPECT_EQ(g_calls, std::vector<std::string>{"autocorrelations"});
        const bool built = tabBuilderOf(msgStatus(VARNIX_Acorr_Label)) != tabNotAvailable;
        EXPECT_EQ(delivered.size(), c.tables && built ? 1u : 0u);
        drop();
    }
}

// With the details of each of several fits, the summary table of the latest fit is
// numbered one past that of the last earlier fit of status 0, so that the chosen fit's
// table can be found again among those of the same name.
TEST_F(PosteriorStatisticsTest, TheSummaryTableOfEachFitIsNumbered)
{
    setFlags(&diagnostics, SUMMARY);
    options.flags = OPT_NO_STANDARDIZE | OPT_DETAILS_EACH_FIT;
    ASSERT_TRUE(sampled(1));
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    FitResult results[4]{};
    const int32_t statuses[] = {0, 0, 5, 0};
    const int32_t occurrences[] = {0, 2, 7, 0};
    for (int i = 0; i < 4; ++i) {
        results[i].status = statuses[i];
        results[i].occurrence = occurrences[i];
        results[i].next = i < 3 ? &results[i + 1] : nullptr;
    }
    state()->fitResultsHead = &results[0];
    state()->fitResultsTail = &results[3];
    state()->componentCountVaries = 1;
    EXPECT_EQ(bayPosteriorTables(instance), 0u);
    state()->componentCountVaries = 0;
    state()->fitResultsHead = state()->fitResultsTail = nullptr;
    EXPECT_EQ(results[3].occurrence, 3);
    EXPECT_EQ(results[1].occurrence, 2);
}

// After each operation the object's severity raises the engine's largest severity.
TEST_F(PosteriorStatisticsTest, TheObjectsSeverityRaisesTheEngines)
{
    setFlags(&diagnostics, AUTOCORR);
    ASSERT_TRUE(sampled(1));
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    record(statistics());
    g_recording.query = [](PosteriorStatistics* o, int32_t code, void* out, uint64_t zero) -> Status {
        if (code != STATS_QUERY_SEVERITY) return g_own.query(o, code, out, zero);
        *static_cast<int32_t*>(out) = SEV_WARNING;
        return 0;
    };
    state()->maxSeverity = SEV_NOTE;
    ASSERT_EQ(bayPosteriorTables(instance), 0u);
    EXPECT_EQ(state()->maxSeverity, int32_t{SEV_WARNING});
}

// Without the diagnostics block there is nothing to do.
TEST_F(PosteriorStatisticsTest, NoTablesWithoutTheDiagnosticsBlock)
{
    options.diagnostics = nullptr;
    ASSERT_TRUE(sampled(1));
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    record(statistics());
    EXPECT_EQ(bayPosteriorTables(instance), 0u);
    EXPECT_TRUE(g_calls.empty());
}

// ---------------------------------------------------------------------------
// The summaries against the stored sample.

// The p-quantile of ascending values by the first definition: np = j + g,
// (1 - g) x_j + g x_{j+1} with x_0 = x_1 and x_{n+1} = x_n (from 1).
double quantile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    const double j = std::floor(n * p), g = n * p - j;
    const auto at = [&](double i) {
        const double k = std::clamp(i, 1.0, n);
        return values[static_cast<size_t>(k) - 1];
    };
    return (1.0 - g) * at(j) + g * at(j + 1.0);
}

struct Moments {
    double mean, sd, rho1;
};
Moments momentsOf(const std::vector<double>& x)
{
    const double n = static_cast<double>(x.size());
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= n;
    double ss = 0.0, lag1 = 0.0;
    for (size_t t = 0; t < x.size(); ++t) {
        ss += (x[t] - mean) * (x[t] - mean);
        if (t + 1 < x.size()) lag1 += (x[t] - mean) * (x[t + 1] - mean);
    }
    return {mean, std::sqrt(ss / (n - 1.0)), lag1 / ss};
}

bool close(double a, double b, double relative = 1e-10)
{
    return std::abs(a - b) <= relative * std::max(1.0, std::abs(b));
}

// Through the posterior items, by parameter position under the parameter index map
// (a fixed position has none): each parameter's mean, standard deviation, lower
// quartile and lag-1 autocorrelation are the stored column's.
TEST_F(PosteriorStatisticsTest, TheSummariesAreTheStoredSamples)
{
    static double percentiles[] = {0.25};
    static int32_t lags[] = {1};
    diagnostics.summaryValuesWanted = 1;
    diagnostics.summaryValues = percentiles;
    diagnostics.summaryValueCount = 1;
    diagnostics.summaryOption = 1;
    diagnostics.autocorrelations = 1;
    diagnostics.lags = lags;
    diagnostics.lagCount = 1;
    diagnostics.lagBound = 1;
    bayes.useParameterMap = 1;
    ASSERT_TRUE(sampled(2, "g"));
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    ASSERT_EQ(bayPosteriorTables(instance), 0u);
    int32_t lagCount = 0;
    const int32_t* lagList = nullptr;
    statistics()->ops->query(statistics(), STATS_QUERY_LAG_COUNT, &lagCount, 0);
    statistics()->ops->query(statistics(), STATS_QUERY_LAGS, &lagList, 0);
    ASSERT_EQ(lagCount, 1);
    ASSERT_EQ(lagList[0], 1);

    const auto stored = rows();
    const ParameterIndexMap* map = state()->parameterIndexMap;
    ASSERT_NE(map->estimatedIndex, nullptr);
    int summarized = 0;
    for (int32_t j = 0; j < map->count; ++j) {
        SCOPED_TRACE(j);
        const auto* item = static_cast<const PosteriorSummary*>(instance->ops->posteriorItem(instance, static_cast<uint64_t>(j)));
        if (map->estimatedIndex[j] < 0) {
            EXPECT_EQ(item, nullptr);
            continue;
        }
        ASSERT_NE(item, nullptr);
        std::vector<double> column;
        for (const auto& r : stored) column.push_back(r[static_cast<size_t>(firstParameter() + j)]);
        const Moments m = momentsOf(column);
        EXPECT_EQ(item->count, static_cast<int64_t>(column.size()));
        EXPECT_TRUE(close(item->mean, m.mean)) << item->mean << " against " << m.mean;
        EXPECT_TRUE(close(item->standardDeviation, m.sd)) << item->standardDeviation << " against " << m.sd;
        ASSERT_NE(item->quantiles, nullptr);
        ASSERT_NE(item->quantiles->percentiles, nullptr);
        EXPECT_TRUE(close(item->quantiles->percentiles[0], quantile(column, 0.25)));
        ASSERT_NE(item->autocorrelations, nullptr);
        EXPECT_TRUE(close(item->autocorrelations[0], m.rho1, 1e-8)) << item->autocorrelations[0] << " against " << m.rho1;
        ++summarized;
    }
    EXPECT_EQ(summarized, state()->fitVector->parameterCount);
    EXPECT_EQ(instance->ops->posteriorItem(instance, static_cast<uint64_t>(map->count)), nullptr);
}

// A second computation replaces the object; the posterior items read the new one.
TEST_F(PosteriorStatisticsTest, ASecondComputationReplacesTheObject)
{
    ASSERT_TRUE(sampled(1));
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    auto stored = rows();
    const size_t first = static_cast<size_t>(firstParameter());
    for (size_t r = 0; r < stored.size(); ++r) stored[r][first] = static_cast<double>(r);
    storeRows(stored);
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    const auto* item = static_cast<const PosteriorSummary*>(bayPosteriorItem(state(), 0));
    ASSERT_NE(item, nullptr);
    EXPECT_DOUBLE_EQ(item->mean, (static_cast<double>(stored.size()) - 1.0) / 2.0);
    EXPECT_EQ(bayPosteriorItem(state(), 0), instance->ops->posteriorItem(instance, 0));
}

// ---------------------------------------------------------------------------
// The result arrays and the lent matrix.

// getInfo's lists are copies of the object's arrays, replaced by a second call; when
// a successor cannot be allocated the call fails and the lists stay whole.
TEST_F(PosteriorStatisticsTest, TheResultArraysAreReplacedOnlyOnceTheirSuccessorsExist)
{
    wantResultArrays();
    ASSERT_TRUE(sampled(2));
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        ASSERT_EQ(bayPosteriorTables(instance), 0u);
        const auto values = objectArray(STATS_QUERY_VALUES, STATS_QUERY_VALUE_COUNT);
        const auto extras = objectArray(STATS_QUERY_EXTRAS, STATS_QUERY_EXTRA_COUNT);
        ASSERT_FALSE(values.empty());
        ASSERT_FALSE(extras.empty());
        EXPECT_EQ(infoList(INFO_BAYES_LIST1), values);
        EXPECT_EQ(infoList(INFO_BAYES_LIST2), extras);
    }
    const auto values = infoList(INFO_BAYES_LIST1);
    const auto extras = infoList(INFO_BAYES_LIST2);
    // The first allocation that fails the call: the lists are still the last ones.
    bool failed = false;
    for (int64_t n = 1; n <= 64 && !failed; ++n) {
        mh::failNthAllocation(n);
        const Status status = bayPosteriorTables(instance);
        mh::failNthAllocation(0);
        failed = status == MSG_NOMEMORY;
        EXPECT_EQ(infoList(INFO_BAYES_LIST1), values) << n;
        EXPECT_EQ(infoList(INFO_BAYES_LIST2), extras) << n;
    }
    EXPECT_TRUE(failed);
}

// Each fit of the instance rebuilds the Bayesian state, which leaves the earlier fit's
// result arrays behind: they go back to the instance pool, so that fit after fit the
// pool holds no more blocks.
TEST_F(PosteriorStatisticsTest, ARefitGivesBackTheResultArrays)
{
    wantResultArrays();
    ASSERT_TRUE(sampled(2));
    std::vector<int64_t> blocks;
    for (int fit = 0; fit < 3; ++fit) {
        SCOPED_TRACE(fit);
        if (fit > 0) {
            ASSERT_EQ(engSetupFit(instance, FIT_SETUP_BAYES), 0u);
            ASSERT_EQ(engSetupBayes(instance), 0u);
            ASSERT_EQ(bayGibbsSample(instance), 0u);
        }
        ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
        ASSERT_EQ(bayPosteriorTables(instance), 0u);
        ASSERT_GT(bayesState()->posteriorValueCount, 0);
        ASSERT_GT(bayesState()->posteriorExtraCount, 0);
        blocks.push_back(mh::poolBlockCount(state()->pool));
    }
    EXPECT_EQ(blocks[2], blocks[1]);
}

// A posterior matrix table fetched on request borrows the object's matrix and gives
// it back after the table.
TEST_F(PosteriorStatisticsTest, AMatrixTableOnRequestReleasesTheMatrix)
{
    ASSERT_TRUE(sampled(1));
    ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
    record(statistics());
    state()->runFlags |= RUN_FITTED;
    for (const char16_t* name : {u"Cov", u"Corr"}) {
        g_calls.clear();
        Table* table = instance->ops->getTable(instance, name, 0, 0, 0);
        EXPECT_NE(table, nullptr);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"matrix", "release matrix"}));
    }
}

// ---------------------------------------------------------------------------
// The orders a host may call things in (run under the address sanitizer too).

TEST_F(PosteriorStatisticsTest, ResetOrDestroyAfterTheStatistics)
{
    diagnostics.hpdIntervals = 1;
    static double alphas[] = {0.05};
    diagnostics.intervalValues = alphas;
    diagnostics.intervalValueCount = 1;
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset, then destroy" : "destroy");
        ASSERT_TRUE(sampled(1));
        ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
        ASSERT_EQ(bayPosteriorTables(instance), 0u);
        ASSERT_EQ(bayPosteriorStatistics(instance), 0u);
        if (reset) {
            ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
            EXPECT_EQ(bayesState()->statistics, nullptr);
            EXPECT_EQ(bayPosteriorItem(state(), 0), nullptr);
            EXPECT_EQ(infoList(INFO_BAYES_LIST2).size(), static_cast<size_t>(info<int32_t>(INFO_BAYES_LIST2_COUNT)));
        }
        drop();
    }
}

}  // namespace
