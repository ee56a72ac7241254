// The iteration record on hand-made records of worker 0 and a record store of the
// host's "corvel" extension: the row's layout with and without the LogPrior column and
// the parameter index map, the iteration's sums per kind of sampler step, the initial
// row, and the parameters stored on the data scale with the vector and its scale flags
// left as they were. The steps here need no pass: the sampler is conjugate or has one
// component (iteration_record_passes_test.cpp has those that run passes).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/options.h"
#include "host/record_store.h"
#include "minihost/minihost.h"
#include "tables/tables.h"

namespace {

constexpr double M = MISSING_DOT;

struct Param {
    int32_t kind;
    int32_t component;
    int32_t number;
    uint8_t dataScale;
};

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KernelOps* kernel = mh::kernel();
        corvel = kernel->loadExtension(kernel, u"corvel", 6, nullptr);
        ASSERT_NE(corvel, nullptr);
        store = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
        ASSERT_NE(store, nullptr);

        tolerances.epsilon = 1e-13;
        state->options.tolerances = &tolerances;
        state->options.bayes = &options;
        state->bayesState = &bayes;
        state->modelsHead = &model;
        state->fitVector = &fit;
        model.spec.dist = DIST_NORMAL;
        model.spec.link = LINK_LOG;
        bayes.sampleStore = store;
        worker.state = state.get();
        worker.workspace = &ws;
        worker.mcmcAlloc = &blocks;
    }
    void TearDown() override
    {
        if (store) store->ops->destroy(&store);
        if (corvel) corvel->release(corvel);
    }

    // K components and the parameters (kind, component, number, on the data scale), the
    // vector holding values; the store's handle opened for rows of the layout's width.
    void layout(int32_t K, const std::vector<Param>& params, const std::vector<double>& values, int32_t columns = -1)
    {
        worker.components = K;
        state->componentCount = K;
        parameters = values;
        info.assign(params.size(), ParameterDescriptor{});
        for (size_t i = 0; i < params.size(); ++i) {
            info[i].kind = params[i].kind;
            info[i].component = params[i].component;
            info[i].number = params[i].number;
            info[i].dataScale = params[i].dataScale;
        }
        ws.parameters = parameters.data();
        ws.parameterCount = static_cast<int32_t>(parameters.size());
        ws.parameterInfo = info.data();
        fit.values = parameters.data();
        fit.parameterCount = ws.parameterCount;
        mixing.assign(static_cast<size_t>(K), 0.0);
        ws.priorMixing = mixing.data();
        logPriors.assign(2 * static_cast<size_t>(K), 0.0);
        blocks.currentLogPrior = logPriors.data();
        blocks.proposalLogPrior = logPriors.data() + K;
        scratch.assign(parameters.size() + 1, 0.0);
        blocks.blockDifference = scratch.data();
        width = 3 + bayes.keepLogPrior + (columns < 0 ? ws.parameterCount : columns);
        row.assign(static_cast<size_t>(width), -77.0);
        bayes.sampleRow = row.data();
        if (bayes.sampleHandle) store->ops->releaseHandle(store, bayes.sampleHandle);
        RecordOpenSpec spec{};
        spec.rowBytes = 8 * width;
        spec.blockRows = 100;
        spec.mode = RECORD_OPEN_MODE;
        bayes.sampleHandle = store->ops->open(store, &spec);
        ASSERT_NE(bayes.sampleHandle, nullptr);
    }

    // The rows written so far.
    std::vector<std::vector<double>> rows() const
    {
        const int64_t n = store->ops->readBlock(store, bayes.sampleHandle, 0);
        int64_t address = 0;
        store->ops->queryHandle(store, bayes.sampleHandle, STORE_QUERY_BUFFER, &address, 0);
        const auto* values = reinterpret_cast<const double*>(address);
        std::vector<std::vector<double>> out;
        for (int64_t r = 0; r < n; ++r) out.emplace_back(values + r * width, values + (r + 1) * width);
        return out;
    }

    ExtensionHeader* corvel = nullptr;
    RecordStore* store = nullptr;
    std::unique_ptr<EngineState> state = std::make_unique<EngineState>();
    ToleranceOptions tolerances{};
    BayesOptions options{};
    BayesState bayes{};
    ModelRecord model{};
    FitVector fit{};
    ThreadWorkspace ws{};
    McmcComponentBlocks blocks{};
    WorkerContext worker{};
    std::vector<double> parameters, mixing, logPriors, scratch, row;
    std::vector<ParameterDescriptor> info;
    int64_t width = 0;
};

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Without the map: each parameter at the column of its number, a mixing parameter as
// its component's probability, a mean not held on the data scale through the first
// model's inverse link (log here), the others as they are; LogPrior only when kept.
TEST_F(RecordTest, TheRowLayoutWithoutTheMap)
{
    for (uint8_t keep : {0, 1}) {
        SCOPED_TRACE(keep);
        bayes = BayesState{};
        bayes.sampleStore = store;
        bayes.conjugate = 1;
        bayes.keepLogPrior = keep;
        bayes.iterationLogPrior = -0.5;
        state->dataScaleMeans = 1;
        layout(2,
               {{PARM_MIXING, 0, 3, 0}, {PARM_MEAN, 0, 0, 0}, {PARM_SCALE, 0, 2, 0}, {PARM_MEAN, 1, 1, 1}},
               {0.4, 2.5, 1.3, -0.2});
        mixing = {0.3, 0.7};
        ws.objective = 10.5;
        logPriors[0] = -1.0;
        logPriors[1] = -2.0;

        ASSERT_EQ(bayRecordIteration(&worker, 7, 2), 0u);

        const auto written = rows();
        ASSERT_EQ(written.size(), 1u);
        std::vector<double> expected = {7.0};
        if (keep) expected.push_back(-3.5);
        for (double v : {-10.5, -14.0, std::exp(0.4), 2.5, 1.3, 0.3}) expected.push_back(v);
        ASSERT_EQ(written[0].size(), expected.size());
        for (size_t j = 0; j < expected.size(); ++j) EXPECT_NEAR(written[0][j], expected[j], 1e-15) << j;
        EXPECT_EQ(bayes.iterationLogPrior, -3.5);
        EXPECT_EQ(bayes.iterationLogPost, -14.0);
        EXPECT_EQ(bayes.devianceSum, 10.5);
    }
}

// The iteration's number is stored whole past the 32-bit range: burn-in and iterations
// are each 32-bit counts, and their sum numbers the last rows of a long chain.
TEST_F(RecordTest, IterationNumbersPastThirtyTwoBitsAreStoredWhole)
{
    const int64_t numbers[] = {int64_t{INT32_MAX}, int64_t{INT32_MAX} + 1, 2 * int64_t{INT32_MAX}};
    bayes = BayesState{};
    bayes.sampleStore = store;
    bayes.conjugate = 1;
    layout(2, {{PARM_MIXING, 0, 3, 0}, {PARM_MEAN, 0, 0, 0}, {PARM_SCALE, 0, 2, 0}, {PARM_MEAN, 1, 1, 1}},
           {0.4, 2.5, 1.3, -0.2});
    for (const int64_t n : numbers) ASSERT_EQ(bayRecordIteration(&worker, n, 2), 0u) << n;
    const auto written = rows();
    ASSERT_EQ(written.size(), std::size(numbers));
    for (size_t r = 0; r < written.size(); ++r) EXPECT_EQ(written[r][0], static_cast<double>(numbers[r])) << r;
}

// A row the store refuses (here: writing has been closed) ends the iteration with the
// store's status, so that no kept iteration is lost from the sample unnoticed.
TEST_F(RecordTest, ARowTheStoreRefusesIsAFailure)
{
    bayes = BayesState{};
    bayes.sampleStore = store;
    bayes.conjugate = 1;
    layout(2, {{PARM_MIXING, 0, 3, 0}, {PARM_MEAN, 0, 0, 0}, {PARM_SCALE, 0, 2, 0}, {PARM_MEAN, 1, 1, 1}},
           {0.4, 2.5, 1.3, -0.2});
    ASSERT_EQ(store->ops->close(store, bayes.sampleHandle), 0u);
    EXPECT_NE(bayRecordIteration(&worker, 7, 2), 0u);
    // A thinned-out iteration writes nothing and so does not fail.
    bayes.notKept = 1;
    EXPECT_EQ(bayRecordIteration(&worker, 8, 2), 0u);
}

// With the map: a column per position, a fixed position 0, a position of the
// probability model the next mixing probability in column order (its flag read at the
// position, which differs from the parameter's index once a fixed position comes
// first), any other its parameter as it is.
TEST_F(RecordTest, TheRowLayoutWithTheMap)
{
    int32_t columnMap[] = {-1, 3, 0, -1, 4, 2, 1};
    uint8_t mixingColumns[] = {0, 1, 0, 0, 1, 0, 0};
    ParameterIndexMap map{};
    map.count = 7;
    state->parameterIndexMap = &map;
    bayes.columnMap = columnMap;
    bayes.mixingColumns = mixingColumns;
    bayes.conjugate = 1;
    layout(3,
           {{PARM_MEAN, 0, 0, 0}, {PARM_MEAN, 1, 1, 0}, {PARM_SCALE, 0, 2, 0}, {PARM_MIXING, 0, 3, 0},
            {PARM_MIXING, 1, 4, 0}},
           {1.25, -0.5, 2.0, 9.0, 9.5}, 7);
    mixing = {0.2, 0.5, 0.3};
    ws.objective = 4.0;

    ASSERT_EQ(bayRecordIteration(&worker, 3, 3), 0u);

    const auto written = rows();
    ASSERT_EQ(written.size(), 1u);
    const std::vector<double> expected = {3.0, -4.0, -4.0, 0.0, 0.2, 1.25, 0.0, 0.5, 2.0, -0.5};
    EXPECT_EQ(written[0], expected);
}

// The iteration's sums: a conjugate step takes the blocks' current log priors and the
// workspace's objective, a Metropolis step that accepted every block their proposals'
// and the proposal's objective, one that accepted none the current ones and the saved
// objective. The log posterior is the log prior minus the objective, the deviance sum
// gains the objective, and a missing log prior stays missing.
TEST_F(RecordTest, TheSumsOfEachKindOfStep)
{
    struct Case {
        const char* name;
        uint8_t conjugate;
        int32_t K;
        int32_t accepted;
        double startLogPrior;
        double logPrior;   // after the step
        double objective;  // the one taken
    };
    const Case cases[] = {
        {"conjugate", 1, 2, 2, 1.0, 1.0 - 1.5 - 2.5, 20.0},
        {"all accepted", 0, 1, 1, 1.0, 1.0 - 4.0, 30.0},
        {"none accepted", 0, 1, 0, 1.0, 1.0 - 1.5, 40.0},
        {"missing log prior", 1, 2, 2, M, M, 20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bayes = BayesState{};
        bayes.sampleStore = store;
        bayes.conjugate = c.conjugate;
        bayes.keepLogPrior = 1;
        bayes.iterationLogPrior = c.startLogPrior;
        bayes.devianceSum = 100.0;
        state->dataScaleMeans = 0;
        layout(c.K, {{PARM_MEAN, 0, 0, 0}}, {0.5});
        ws.objective = 20.0;
        blocks.proposalObjective = 30.0;
        blocks.savedObjective = 40.0;
        logPriors[0] = -1.5;
        if (c.K == 2) logPriors[1] = -2.5;
        blocks.proposalLogPrior[0] = -4.0;
        if (c.K == 2) blocks.proposalLogPrior[1] = -6.0;

        ASSERT_EQ(bayRecordIteration(&worker, 12, c.accepted), 0u);

        EXPECT_TRUE(sameBits(bayes.iterationLogPrior, c.logPrior) || bayes.iterationLogPrior == c.logPrior);
        EXPECT_EQ(bayes.devianceSum, 100.0 + c.objective);
        const auto written = rows();
        ASSERT_EQ(written.size(), 1u);
        if (engIsMissing(c.logPrior)) {
            EXPECT_TRUE(engIsMissing(bayes.iterationLogPost));
            EXPECT_TRUE(engIsMissing(written[0][1]));
            EXPECT_TRUE(engIsMissing(written[0][3]));
        } else {
            EXPECT_EQ(bayes.iterationLogPost, c.logPrior - c.objective);
            EXPECT_EQ(written[0], (std::vector<double>{12.0, c.logPrior, -c.objective, c.logPrior - c.objective, 0.5}));
        }
    }
}

// An iteration that is not retained stores nothing and changes no sum, except the
// initial-values row (iteration 0, initial values kept, no burn-in), whose log
// columns are missing.
TEST_F(RecordTest, RetainedIterationsAndTheInitialRow)
{
    bayes.conjugate = 1;
    bayes.keepLogPrior = 1;
    bayes.notKept = 1;
    bayes.iterationLogPrior = 2.0;
    layout(2, {{PARM_MEAN, 0, 0, 0}, {PARM_SCALE, 0, 1, 0}}, {0.25, 1.75});
    ws.objective = 8.0;

    ASSERT_EQ(bayRecordIteration(&worker, 4, 2), 0u);
    options.keepInitialValues = 1;
    options.burnIn = 3;
    ASSERT_EQ(bayRecordIteration(&worker, 0, 2), 0u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(bayes.iterationLogPrior, 2.0);
    EXPECT_EQ(bayes.devianceSum, 0.0);

    options.burnIn = 0;
    ASSERT_EQ(bayRecordIteration(&worker, 0, 2), 0u);
    const auto written = rows();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0][0], 0.0);
    for (int j = 1; j <= 3; ++j) EXPECT_TRUE(sameBits(written[0][j], M)) << j;
    EXPECT_EQ(written[0][4], 0.25);
    EXPECT_EQ(written[0][5], 1.75);
}

// A vector on the standardized scale is stored on the data scale and left, with the
// state's current scale and the model's flag, exactly as it was; also without a saved
// copy (no coefficient blocks), the vector then converted back. A vector on the data
// scale is stored as it is and its flags stay clear.
TEST_F(RecordTest, TheStandardizedScaleRoundTrip)
{
    double scales[] = {1.0, 2.0}, centres[] = {0.0, 3.0};
    model.meanParams = 2;
    model.currentComponents = 1;
    model.meanOffset = 0;
    model.scales = scales;
    model.centres = centres;
    const std::vector<double> dataScale = {1.0, 0.5, 2.0};
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        bayes = BayesState{};
        bayes.sampleStore = store;
        bayes.conjugate = 1;
        layout(1, {{PARM_MEAN, 0, 0, 0}, {PARM_MEAN, 0, 1, 0}, {PARM_SCALE, 0, 2, 0}}, dataScale);
        state->standardizationMode = 2;
        state->currentScale = 0;
        model.onStandardScale = 0;
        if (variant < 2) engSwitchParameterScale(state.get(), 2);
        if (variant == 1) worker.mcmcAlloc = nullptr;
        ASSERT_EQ(state->currentScale, variant < 2 ? 2 : 0);
        const std::vector<double> before = parameters;
        const int32_t modelFlag = model.onStandardScale;

        ASSERT_EQ(bayRecordIteration(&worker, 1, 1), 0u);

        const auto written = rows();
        ASSERT_EQ(written.size(), 1u);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(written[0][3 + j], dataScale[j], 1e-15) << j;
        if (variant == 1) {
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(parameters[j], before[j], 1e-15) << j;
        } else {
            for (int j = 0; j < 3; ++j) EXPECT_TRUE(sameBits(parameters[j], before[j])) << j;
        }
        EXPECT_EQ(state->currentScale, variant < 2 ? 2 : 0);
        EXPECT_EQ(model.onStandardScale, modelFlag);
        worker.mcmcAlloc = &blocks;
    }
}

}  // namespace
