// The component tables. CompInfo over fits set up at parameter values the test writes
// itself and evaluated by one objective pass: the mixing probabilities against the
// softmax of the logits, each component's log likelihood against the sum of its log
// densities worked out here, the words of the mean and scale parameters, one row per
// component for the multinomial family, and a walk over the blocks that ends however
// the counts come out. CompDescription over results the test lists.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/fit_result.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "tests/tables/estimates_view.h"
#include "tests/tables/result_list.h"

namespace {

using fittest::roles;
using tabtest::EstimatesTest;
using tabtest::TableView;

struct Point {
    double y, x;
};

std::vector<Point> points()
{
    std::vector<Point> out;
    for (int i = 0; i < 24; ++i) out.push_back({2.0 + 0.3 * i + std::sin(1.7 * i), 0.25 * i});
    return out;
}

std::string csvOf(const std::vector<Point>& rows)
{
    std::string csv = "y,x\n";
    for (const Point& p : rows) {
        char line[96];
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", p.y, p.x);
        csv += line;
    }
    return csv;
}

double normalLogDensity(double y, double mean, double variance)
{
    const double e = y - mean;
    return -0.5 * (std::log(2.0 * std::numbers::pi * variance) + e * e / variance);
}

const std::vector<std::string> kInfoHeaders = {"Model Statement Number", "Model Label", "Component Number", "Mean",
                                               "Scale", "Mixing Probability", "Log Likelihood"};

class ComponentInfoTest : public EstimatesTest {
protected:
    Table* build() { return buildTable(VARNIX_CInf_Label, nullptr); }
    void askForInfo() { state()->options.flags2 |= OPT2_COMPONENT_INFO; }
    std::string labelOf(const ModelRecord* m) const
    {
        return std::string(m->spec.label, static_cast<size_t>(m->spec.labelLength));
    }

    // Writes data-scale values and runs one objective pass over them.
    void evaluateAt(const std::vector<double>& values)
    {
        setDataScaleValues(values);
        ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    }

    // An instance over the test's data, ready for models.
    void startModels()
    {
        useData(csvOf(data), roles({"y"}));
        options.optimization = &optimization;
        ASSERT_NE(create(), nullptr);
    }

    // Finalizes the models, prepares the data, sets the fit up and builds CompInfo.
    Table* finishModelsAndBuild()
    {
        EXPECT_NE(finalize(), nullptr);
        EXPECT_EQ(prepareData(), 0u);
        setUpFit();
        askForInfo();
        return build();
    }

    std::vector<Point> data = points();
};

TEST_F(ComponentInfoTest, NoTableWithoutTheOption)
{
    ASSERT_NE(prepare(csvOf(data), roles({"y"}), DIST_NORMAL, "x", 2), nullptr);
    setUpFit();
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    EXPECT_EQ(build(), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
    askForInfo();
    EXPECT_NE(build(), nullptr);
}

// Three normal regressions under the default probability model (constant mixing),
// their rows spread over three workers: the probabilities are the softmax of the two
// logits and add up to 1; each component's log likelihood is the sum over all rows
// of its own log density.
TEST_F(ComponentInfoTest, ThreeComponentsUnderConstantMixing)
{
    useWorkers(3, 4);
    ModelRecord* m = prepare(csvOf(data), roles({"y"}), DIST_NORMAL, "x", 3);
    ASSERT_NE(m, nullptr);
    setUpFit();
    askForInfo();
    ASSERT_EQ(parameterCount(), 11);
    ASSERT_TRUE(state()->constantMixing);
    const double beta[3][2] = {{1.5, 0.4}, {2.5, 0.2}, {4.0, -0.1}};
    const double variance[3] = {0.6, 1.4, 2.2};
    const double logits[2] = {0.3, -0.5};
    std::vector<double> values(11);
    for (int k = 0; k < 3; ++k) {
        values[static_cast<size_t>(m->meanOffset + 2 * k)] = beta[k][0];
        values[static_cast<size_t>(m->meanOffset + 2 * k + 1)] = beta[k][1];
        values[static_cast<size_t>(m->scaleOffset + k)] = variance[k];
    }
    const ModelRecord* prob = state()->probabilityModel;
    for (int k = 0; k < 2; ++k) values[static_cast<size_t>(prob->meanOffset + k)] = logits[k];
    evaluateAt(values);

    Table* t = build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mh::tableName(t), u"CompInfo");
    EXPECT_EQ(mh::tableTitle(t), u"Component Information");
    EXPECT_EQ(t->tableTemplate, TPL_CINF);
    const TableView v(t);
    EXPECT_EQ(v.headers(), kInfoHeaders);
    ASSERT_EQ(v.rows(), 3);
    const double total = 1.0 + std::exp(logits[0]) + std::exp(logits[1]);
    const double pi[3] = {std::exp(logits[0]) / total, std::exp(logits[1]) / total, 1.0 / total};
    double probabilities = 0.0;
    for (int32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(v.integer(k, "Model Statement Number"), 1);
        EXPECT_EQ(v.text(k, "Model Label"), labelOf(m));
        EXPECT_EQ(v.integer(k, "Component Number"), k + 1);
        EXPECT_EQ(v.text(k, "Mean"), "Varies");
        EXPECT_EQ(v.text(k, "Scale"), "Varies");
        EXPECT_NEAR(v.number(k, "Mixing Probability"), pi[k], 1e-14);
        probabilities += v.number(k, "Mixing Probability");
        double logLik = 0.0;
        for (const Point& p : data) logLik += normalLogDensity(p.y, beta[k][0] + beta[k][1] * p.x, variance[k]);
        EXPECT_NEAR(v.number(k, "Log Likelihood"), logLik, 1e-11 * std::fabs(logLik));
    }
    EXPECT_NEAR(probabilities, 1.0, 1e-15);
}

// The Prob column needs constant mixing of at least two components. A single
// component's log likelihood is the model's whole log likelihood, its constant
// included (the Poisson log y!), and a Poisson model has no scale.
TEST_F(ComponentInfoTest, SingleComponentCarriesTheWholeLogLikelihood)
{
    std::string csv = "y,x\n";
    const int counts[] = {0, 2, 1, 4, 3, 7, 5, 9, 6, 11};
    for (int i = 0; i < 10; ++i) csv += std::to_string(counts[i]) + "," + std::to_string(0.5 * i) + "\n";
    ASSERT_NE(prepare(csv, roles({"y"}), DIST_POISSON, "x", 1, 0, true, LINK_LOG), nullptr);
    setUpFit();
    askForInfo();
    const double b0 = 0.2, b1 = 0.35;
    evaluateAt({b0, b1});
    Table* t = build();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    EXPECT_FALSE(v.has("Mixing Probability"));
    ASSERT_EQ(v.rows(), 1);
    EXPECT_EQ(v.text(0, "Mean"), "Varies");
    EXPECT_EQ(v.text(0, "Scale"), "None");
    // The word columns are as wide as the words shown: "Varies", "None".
    const TableColumn* mean = t->firstColumn->next->next->next;
    EXPECT_EQ(mean->width, 6u);
    EXPECT_EQ(mean->next->width, 4u);
    double logLik = 0.0;
    for (int i = 0; i < 10; ++i) {
        const double mu = std::exp(b0 + b1 * 0.5 * i);
        logLik += counts[i] * std::log(mu) - mu - std::lgamma(counts[i] + 1.0);
    }
    EXPECT_NEAR(v.number(0, "Log Likelihood"), logLik, 1e-12 * std::fabs(logLik));
}

// A probability model with an effect of its own mixes by observation: no Prob column.
TEST_F(ComponentInfoTest, MixingByObservationHasNoProbColumn)
{
    startModels();
    ModelSpec p = modelSpec(u"mix", DIST_MULTINOMIAL, design("x"), 1);
    p.link = LINK_LOGIT;
    p.isProbabilityModel = 1;
    ASSERT_NE(add(p), nullptr);
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design("x"), 2)), nullptr);
    Table* t = finishModelsAndBuild();
    ASSERT_FALSE(state()->constantMixing);
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    EXPECT_FALSE(v.has("Mixing Probability"));
    ASSERT_EQ(v.rows(), 2);
    // The response model is the second statement; the label column is as wide as the
    // longest label, the probability model's included.
    EXPECT_EQ(v.integer(1, "Model Statement Number"), 2);
    int64_t longest = 4;
    for (const ModelRecord* r = state()->modelsHead; r; r = r->next)
        longest = std::max<int64_t>(longest, r->spec.labelLength);
    EXPECT_EQ(t->firstColumn->next->width, static_cast<uint64_t>(longest));
}

// Words of two models: shared means and a shared scale read "Fixed"; the rows run
// over the models in order with the components numbered on.
TEST_F(ComponentInfoTest, WordsOfTwoModels)
{
    startModels();
    ModelSpec first = modelSpec(u"first", DIST_NORMAL, design("x"), 2);
    first.flags = MODEL_SHARED_SCALE;
    ModelSpec second = modelSpec(u"second", DIST_GAMMA, design("", true), 2);
    second.link = LINK_LOG;
    second.flags = MODEL_SHARED_MEANS;
    ASSERT_NE(add(first), nullptr);
    ASSERT_NE(add(second), nullptr);
    Table* t = finishModelsAndBuild();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_EQ(v.rows(), 4);
    const struct {
        int32_t model;
        const char* mean;
        const char* scale;
    } rows[] = {{1, "Varies", "Fixed"}, {1, "Varies", "Fixed"}, {2, "Fixed", "Varies"}, {2, "Fixed", "Varies"}};
    for (int32_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(v.integer(r, "Model Statement Number"), rows[r].model);
        EXPECT_EQ(v.integer(r, "Component Number"), r + 1);
        EXPECT_EQ(v.text(r, "Mean"), rows[r].mean);
        EXPECT_EQ(v.text(r, "Scale"), rows[r].scale);
        EXPECT_EQ(v.text(r, "Model Label"), labelOf(model(r < 2 ? 0 : 1)));
    }
    // "Varies" and "Fixed" have six and five characters.
    const TableColumn* mean = t->firstColumn->next->next->next;
    EXPECT_EQ(mean->width, 6u);
    EXPECT_EQ(mean->next->width, 6u);
}

// A uniform component has neither effects nor a scale: "None" twice.
TEST_F(ComponentInfoTest, ModelWithoutEffectsOrScale)
{
    startModels();
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design("x"), 1)), nullptr);
    ModelSpec noise = modelSpec(u"noise", DIST_UNIFORM, design(""), 1);
    noise.uniformLower = 0.0;
    noise.uniformUpper = 12.0;
    ASSERT_NE(add(noise), nullptr);
    Table* t = finishModelsAndBuild();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_EQ(v.rows(), 2);
    EXPECT_EQ(v.text(0, "Mean"), "Varies");
    EXPECT_EQ(v.text(1, "Mean"), "None");
    EXPECT_EQ(v.text(1, "Scale"), "None");
    EXPECT_TRUE(v.has("Mixing Probability"));
}

// A multinomial response of three categories has two category blocks per component,
// and one row per component. The walk stays within the blocks however the counts
// come out: a category count of zero still moves it by one block, and more
// components than the blocks hold end it at the last block.
TEST_F(ComponentInfoTest, MultinomialOneRowPerComponent)
{
    const std::string csv = "a,b,c,x\n3,1,2,0.5\n0,2,5,1.5\n4,4,1,2.5\n2,0,3,3.5\n1,5,2,4.5\n";
    ModelRecord* m = prepare(csv, roles({"a", "b", "c"}), DIST_MULTINOMIAL, "x", 3, 0, true, LINK_GENERALIZED_LOGIT);
    ASSERT_NE(m, nullptr);
    setUpFit();
    askForInfo();
    const ThreadWorkspace* ws = state()->workers[0]->workspace;
    ASSERT_EQ(ws->blockCount, 6);

    Table* t = build();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_EQ(v.rows(), 3);
    for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(v.integer(k, "Component Number"), k + 1);
    EXPECT_EQ(v.text(0, "Scale"), "None");

    const struct {
        const char* what;
        int32_t designResponses;  // the design's response count
        int32_t components;       // the engine's K
        int32_t rows;
    } cases[] = {
        {"no categories: one block per step", 1, 3, 3},
        {"more components than blocks", 3, 5, 3},
        {"more components than blocks, one per step", 1, 9, 6},
    };
    DesignInfo* d = m->spec.design;
    const int32_t responses = d->responseCount;
    const int32_t K = state()->componentCount;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        d->responseCount = c.designResponses;
        state()->componentCount = c.components;
        Table* walked = build();
        d->responseCount = responses;
        state()->componentCount = K;
        ASSERT_NE(walked, nullptr);
        EXPECT_EQ(walked->rowCount, c.rows);
    }
}

// Without the blocks of a fit (none set up yet, or released by a reset) there is no
// table.
TEST_F(ComponentInfoTest, NoBlocksNoTable)
{
    ASSERT_NE(prepare(csvOf(data), roles({"y"}), DIST_NORMAL, "x", 2), nullptr);
    askForInfo();
    EXPECT_EQ(build(), nullptr);
    setUpFit();
    EXPECT_NE(build(), nullptr);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(build(), nullptr);
}

class ComponentDescriptionTest : public EstimatesTest {
protected:
    void SetUp() override
    {
        EstimatesTest::SetUp();
        useData("y,x\n1.0,0.5\n2.0,1.5\n3.5,2.5\n4.0,3.5\n5.5,4.5\n6.0,5.5\n", roles({"y"}));
        options.optimization = &optimization;
        ASSERT_NE(create(), nullptr);
        ASSERT_NE(add(modelSpec(u"first", DIST_NORMAL, design("x"), 2)), nullptr);
        ModelSpec second = modelSpec(u"second", DIST_POISSON, design("", true), 2);
        second.link = LINK_LOG;
        ASSERT_NE(add(second), nullptr);
        ASSERT_NE(finalize(), nullptr);
        label(model(0), u"Growth");
        label(model(1), u"Counts");
    }
    void TearDown() override
    {
        results.clear(instance ? state() : nullptr);
        EstimatesTest::TearDown();
    }

    FitResult* addResult(std::vector<int32_t> counts)
    {
        FitResult& r = results.append(state());
        if (!counts.empty()) {
            perModel.push_back(std::move(counts));
            r.componentsPerModel = perModel.back().data();
        }
        return &r;
    }

    Table* build() { return buildTable(VARNIX_CDesc_Label, nullptr); }

    tabletest::ResultList results;
    std::deque<std::vector<int32_t>> perModel;
};

// The combinations (1, 1), (2, 1) and (2, 2) of two response models: three rows, a
// column per model named by its label; the best fit is marked as described.
TEST_F(ComponentDescriptionTest, CountsOfEveryCombination)
{
    EXPECT_EQ(build(), nullptr);  // no results yet
    addResult({1, 1});
    FitResult* best = addResult({2, 1});
    addResult({2, 2});
    addResult({});  // a result that kept no counts
    state()->bestFit = best;

    Table* t = build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mh::tableName(t), u"CompDescription");
    EXPECT_EQ(mh::tableTitle(t), u"Component Description for Mixture Models");
    EXPECT_EQ(t->tableTemplate, TPL_CDESC);
    const TableView v(t);
    EXPECT_EQ(v.headers(), (std::vector<std::string>{"Model ID", "Growth", "Counts"}));
    ASSERT_EQ(v.rows(), 4);
    const double expected[3][2] = {{1, 1}, {2, 1}, {2, 2}};
    for (int32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(v.integer(r, "Model ID"), r + 1);
        EXPECT_EQ(v.number(r, "Growth"), expected[r][0]);
        EXPECT_EQ(v.number(r, "Counts"), expected[r][1]);
    }
    EXPECT_MISSING_CELL(v, 3, "Growth", MISSING_DOT_BITS);
    EXPECT_MISSING_CELL(v, 3, "Counts", MISSING_DOT_BITS);
    for (const FitResult& r : results.all()) EXPECT_EQ(r.describedInTables, &r == best ? 1 : 0);
}

TEST_F(ComponentDescriptionTest, WithoutBestFitNothingIsMarked)
{
    addResult({1, 1});
    addResult({1, 2});
    ASSERT_NE(build(), nullptr);
    for (const FitResult& r : results.all()) EXPECT_EQ(r.describedInTables, 0);
}

}  // namespace
