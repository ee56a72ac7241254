// The Optimization Information table over fit set-ups of the test's own: the technique
// named for each code, the parameters counted by kind from the layout worked out by
// hand, bounds, constraints and threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/models.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/executor.h"
#include "host/optimizer.h"
#include "tables/tables.h"
#include "engine/executor.h"
#include "tests/engine/engine_fixture.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using enginetest::EngineTest;
using Cells = std::vector<std::vector<std::string>>;

constexpr double kNone = std::numeric_limits<double>::max();

ModelRecord responseModel(uint32_t dist, int32_t meanParams, int32_t components, bool scale, uint32_t flags = 0)
{
    ModelRecord m{};
    m.spec.dist = dist;
    m.spec.flags = flags;
    m.meanParams = meanParams;
    m.currentComponents = components;
    m.hasEffects = meanParams > 0 ? 1 : 0;
    m.hasScale = scale ? 1 : 0;
    return m;
}

// The parts of the engine state the table reads, lent to the instance's state for one
// build and given back afterwards.
class OptimizationInfoTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        threads.threadsGiven = 1;
        worker.workspace = &workspace;
        workerSlots[0] = &worker;
        optimizer.techniqueInUse = &technique;
    }

    void setParameters(int32_t n)
    {
        lower.assign(static_cast<size_t>(n), -kNone);
        upper.assign(static_cast<size_t>(n), kNone);
        workspace.parameterCount = n;
        workspace.lowerBounds = lower.data();
        workspace.upperBounds = upper.data();
    }

    Cells build(std::vector<ModelRecord>& models, int32_t K)
    {
        EngineState* s = state();
        const EngineState own = *s;
        for (size_t i = 0; i + 1 < models.size(); ++i) models[i].next = &models[i + 1];
        for (ModelRecord& m : models)
            if (m.spec.isProbabilityModel) s->probabilityModel = &m;
        s->modelsHead = models.empty() ? nullptr : models.data();
        s->componentCount = K;
        s->workers = workerSlots;
        s->workerCount = workerCount;
        s->optimizer = withOptimizer ? &optimizer : nullptr;
        s->options.threads = &threads;
        s->options.optimization = &settings;
        s->executor = executor;
        s->constraintSet = constraints;
        TableRequest r{};
        r.tableId = msgStatus(VARNIX_Opt_Label);
        r.buildOnly = 1;
        table = tabBuild(instance, &r);
        s->modelsHead = own.modelsHead;
        s->probabilityModel = own.probabilityModel;
        s->componentCount = own.componentCount;
        s->workers = own.workers;
        s->workerCount = own.workerCount;
        s->optimizer = own.optimizer;
        s->options.threads = own.options.threads;
        s->options.optimization = own.options.optimization;
        s->executor = own.executor;
        s->constraintSet = own.constraintSet;
        return table ? mh::tableCells(table) : Cells{};
    }

    ThreadOptions threads{};
    OptimizationSettings settings{};
    ThreadWorkspace workspace{};
    WorkerContext worker{};
    WorkerContext* workerSlots[1] = {};
    int32_t workerCount = 4;
    Optimizer optimizer{};
    int32_t technique = TECH_DQUANEW;
    bool withOptimizer = true;
    ExecutorOps* executor = nullptr;
    ConstraintSet* constraints = nullptr;
    std::vector<double> lower, upper;
    Table* table = nullptr;
};

// Two normal components with three mean parameters each and their own variances:
// 6 + 2 parameters and one logit of the mixing probabilities.
TEST_F(OptimizationInfoTest, TwoComponentRegression)
{
    ASSERT_NE(create(), nullptr);
    std::vector<ModelRecord> models = {responseModel(DIST_NORMAL, 3, 2, true)};
    setParameters(2 * 3 + 2 + 1);
    const Cells cells = build(models, 2);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableName(table), u"OptInfo");
    EXPECT_EQ(mh::tableTitle(table), u"Optimization Information");
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Description", "Value"}));
    EXPECT_EQ(cells, (Cells{{"Optimization Technique", "Dual Quasi-Newton"},
                            {"Parameters in Optimization", "9"},
                            {"Mean Function Parameters", "6"},
                            {"Scale Parameters", "2"},
                            {"Mixing Prob Parameters", "1"},
                            {"Number of Threads", "4"}}));
    // "Parameters in Optimization" is the longest description; the value column is as
    // wide as the technique's name.
    EXPECT_EQ(table->firstColumn->width, 26u);
    EXPECT_EQ(table->firstColumn->next->type, COL_TEXT);
    EXPECT_EQ(table->firstColumn->next->width, 17u);
}

// A multinomial response of four levels with two components on a three-column design:
// 3 columns x 2 components x 3 non-reference categories; a probability model with two
// columns gives (K - 1) x 2 mixing parameters. Shared means and a shared scale count once.
TEST_F(OptimizationInfoTest, ParametersByKind)
{
    ASSERT_NE(create(), nullptr);
    VariableInfo response{};
    const int32_t levels = 4;
    response.levelized = 1;
    response.levelCount = &levels;
    VariableInfo* own = state()->responseVariable;
    state()->responseVariable = &response;
    ModelRecord probability = responseModel(DIST_MULTINOMIAL, 2, 0, false);
    probability.spec.isProbabilityModel = 1;
    std::vector<ModelRecord> models = {responseModel(DIST_MULTINOMIAL, 3, 2, false),
                                       responseModel(DIST_GAMMA, 4, 3, true, MODEL_SHARED_MEANS | MODEL_SHARED_SCALE),
                                       responseModel(DIST_POISSON, 0, 1, false), probability};
    const int32_t K = 2 + 3 + 1;
    setParameters(18 + 4 + 1 + (K - 1) * 2);
    const Cells cells = build(models, K);
    state()->responseVariable = own;
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_EQ(cells[1][1], "33");
    EXPECT_EQ(cells[2][1], "22");
    EXPECT_EQ(cells[3][1], "1");
    EXPECT_EQ(cells[4], (std::vector<std::string>{"Mixing Prob Parameters", "10"}));
}

// Finite bounds are counted per side, both rows together; constraint rows by matrix.
TEST_F(OptimizationInfoTest, BoundsAndConstraints)
{
    ASSERT_NE(create(), nullptr);
    std::vector<ModelRecord> models = {responseModel(DIST_NORMAL, 1, 1, true)};
    setParameters(2);
    lower[1] = 1e-8;  // a variance
    ConstraintMatrix equality{2, 3, nullptr, nullptr, nullptr};
    ConstraintMatrix inequality{2, 1, nullptr, nullptr, nullptr};
    ConstraintSet set{};
    set.equality = &equality;
    set.inequality = &inequality;
    constraints = &set;
    const Cells cells = build(models, 1);
    EXPECT_EQ(cells, (Cells{{"Optimization Technique", "Dual Quasi-Newton"},
                            {"Parameters in Optimization", "2"},
                            {"Mean Function Parameters", "1"},
                            {"Scale Parameters", "1"},
                            {"Lower Boundaries", "1"},
                            {"Upper Boundaries", "0"},
                            {"Equality Constraints", "3"},
                            {"Inequality Constraints", "1"},
                            {"Number of Threads", "4"}}));

    // Without bounds or constraints those rows go; an equality matrix alone shows alone.
    set.inequality = nullptr;
    lower[1] = -kNone;
    const Cells fewer = build(models, 1);
    ASSERT_EQ(fewer.size(), 6u);
    EXPECT_EQ(fewer[4][0], "Equality Constraints");
}

// The threads row needs requested threads and no executor; no row ever shows nodes.
TEST_F(OptimizationInfoTest, ThreadsAndExecutor)
{
    ASSERT_NE(create(), nullptr);
    std::vector<ModelRecord> models = {responseModel(DIST_POISSON, 2, 1, false)};
    setParameters(2);
    threads.threadsGiven = 0;
    EXPECT_EQ(build(models, 1).size(), 4u);
    threads.threadsGiven = 1;
    ExecutorOps ops{};
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        ops.mode = mode;
        executor = &ops;
        const Cells cells = build(models, 1);
        ASSERT_EQ(cells.size(), 4u);
        EXPECT_EQ(cells.back()[0], "Scale Parameters");
    }
}

// Each technique by its name; an unknown code is run, and so named, as the dual
// quasi-Newton method; without an optimizer the run's setting names it.
TEST_F(OptimizationInfoTest, TechniqueNames)
{
    struct Case {
        int32_t code;
        const char* name;
    };
    const Case cases[] = {{TECH_NONE, "None"},
                          {TECH_TRUREG, "Trust Region"},
                          {TECH_NEWRAP, "Newton-Raphson"},
                          {TECH_NRRIDG, "Newton-Raphson with Ridging"},
                          {TECH_DBLDOG, "Double Dogleg"},
                          {TECH_DQUANEW, "Dual Quasi-Newton"},
                          {TECH_CONGRA, "Conjugate-Gradient"},
                          {TECH_NMSIMP, "Nelder-Mead Simplex"},
                          {5, "Dual Quasi-Newton"}};
    ASSERT_NE(create(), nullptr);
    std::vector<ModelRecord> models = {responseModel(DIST_POISSON, 1, 1, false)};
    setParameters(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        technique = c.code;
        withOptimizer = true;
        EXPECT_EQ(build(models, 1)[0][1], c.name);
        EXPECT_EQ(table->firstColumn->next->width, std::string(c.name).size());
        technique = TECH_NRRIDG;
        settings.technique = static_cast<uint32_t>(c.code);
        withOptimizer = false;
        EXPECT_EQ(build(models, 1)[0][1], c.name);
    }
}

// A count longer than the technique's name widens the value column, so no count is cut.
TEST_F(OptimizationInfoTest, LongCountsAreShownWhole)
{
    ASSERT_NE(create(), nullptr);
    technique = TECH_NONE;
    std::vector<ModelRecord> models = {responseModel(DIST_POISSON, 12345, 1, false)};
    setParameters(12345);
    const Cells cells = build(models, 1);
    EXPECT_EQ(cells[0][1], "None");
    EXPECT_EQ(cells[1][1], "12345");
    EXPECT_EQ(cells[2][1], "12345");
    EXPECT_EQ(table->firstColumn->next->width, 5u);
}

TEST_F(OptimizationInfoTest, FailedTableLeavesNothing)
{
    ASSERT_NE(create(), nullptr);
    std::vector<ModelRecord> models = {responseModel(DIST_NORMAL, 1, 1, true)};
    setParameters(2);
    ASSERT_FALSE(build(models, 1).empty());
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    mh::failNthCreation(mh::ObjectKind::Table, 1);
    EXPECT_TRUE(build(models, 1).empty());
    mh::failNthCreation(mh::ObjectKind::Table, 0);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
    EXPECT_EQ(tabBuilderOf(msgStatus(VARNIX_Opt_Label)), tabOptimizationInfo);
}

// After a real fit set-up the counts by kind add up to the parameter vector's length,
// and the bounds rows count the finite bounds the set-up wrote.
class OptimizationInfoAfterSetUp : public fittest::FitTest {};

TEST_F(OptimizationInfoAfterSetUp, CountsAddUpToTheLayout)
{
    std::string csv = "y,x\n";
    for (int i = 0; i < 10; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%.17g,%d\n", 2.0 + 0.3 * i + std::cos(i), i);
        csv += line;
    }
    optimization.technique = TECH_NRRIDG;
    ASSERT_NE(prepare(csv, fittest::roles({"y"}), DIST_NORMAL, "x", 2), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    const ThreadWorkspace* ws = state()->workers[0]->workspace;
    int64_t lowerCount = 0, upperCount = 0;
    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        if (ws->lowerBounds && ws->lowerBounds[i] > -kNone) ++lowerCount;
        if (ws->upperBounds && ws->upperBounds[i] < kNone) ++upperCount;
    }
    TableRequest r{};
    r.tableId = msgStatus(VARNIX_Opt_Label);
    r.buildOnly = 1;
    Table* table = tabBuild(instance, &r);
    ASSERT_NE(table, nullptr);
    const Cells cells = mh::tableCells(table);
    ASSERT_GE(cells.size(), 5u);
    EXPECT_EQ(cells[0][1], "Newton-Raphson with Ridging");
    // Two components of intercept and slope, two variances, one logit.
    EXPECT_EQ(cells[1][1], "7");
    EXPECT_EQ(cells[2][1], "4");
    EXPECT_EQ(cells[3][1], "2");
    EXPECT_EQ(cells[4], (std::vector<std::string>{"Mixing Prob Parameters", "1"}));
    EXPECT_EQ(fitVector()->parameterCount, 7);
    const bool bounded = lowerCount > 0 || upperCount > 0;
    ASSERT_EQ(cells.size(), bounded ? 7u : 5u);
    if (bounded) {
        EXPECT_EQ(cells[5], (std::vector<std::string>{"Lower Boundaries", std::to_string(lowerCount)}));
        EXPECT_EQ(cells[6], (std::vector<std::string>{"Upper Boundaries", std::to_string(upperCount)}));
    }
}

}  // namespace
