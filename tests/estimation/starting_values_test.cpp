// Starting values of fits set up over CSV data: the design's least-squares fit and the
// working-response regression against weighted least squares solved here (Cramer's
// rule, and the closed form of a simple regression), the response moments, the user's
// start sets and the client's values before every other source, the previous
// combination's estimates, the mixing rules, the defaults and the maximum-likelihood
// start.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/scale.h"
#include "engine/status_codes.h"
#include "engine/summary.h"
#include "engine/workers.h"
#include "estimation/starting_values.h"
#include "estimation/variants.h"
#include "host/missing.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using fittest::FitTest;
using fittest::roles;

constexpr double kTolerance = 1e-9;

// Rows of y on x1, x2 = 2 x1 (aliased) and x3, with weights w.
struct WeightedRow {
    double y, x1, x2, x3, w;
};

std::vector<WeightedRow> weightedRows()
{
    std::vector<WeightedRow> rows;
    for (int i = 0; i < 20; ++i) {
        const double x1 = 0.5 * i;
        const double x3 = ((i * 7) % 5) - 2.0 + 0.1 * i;
        const double y = 2.0 + 0.7 * x1 - 1.3 * x3 + 0.4 * std::sin(3.0 * i);
        rows.push_back({y, x1, 2.0 * x1, x3, 1.0 + 0.5 * (i % 3)});
    }
    return rows;
}

std::string csvOf(const std::vector<WeightedRow>& rows)
{
    std::string csv = "y,x1,x2,x3,w\n";
    for (const WeightedRow& r : rows) {
        char line[160];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g,%.17g\n", r.y, r.x1, r.x2, r.x3, r.w);
        csv += line;
    }
    return csv;
}

long double det3(const long double a[3][3])
{
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// Weighted least squares of y on (1, x1, x3) by Cramer's rule on the normal equations,
// with the weighted residual sum of squares.
struct Fit3 {
    std::array<long double, 3> b;
    long double rss, weights;
};

Fit3 weightedLeastSquares(const std::vector<WeightedRow>& rows)
{
    long double a[3][3] = {}, c[3] = {};
    long double weights = 0.0L;
    for (const WeightedRow& r : rows) {
        const long double x[3] = {1.0L, r.x1, r.x3};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) a[i][j] += r.w * x[i] * x[j];
            c[i] += r.w * x[i] * r.y;
        }
        weights += r.w;
    }
    Fit3 fit{};
    const long double d = det3(a);
    for (int k = 0; k < 3; ++k) {
        long double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m[i][j] = j == k ? c[i] : a[i][j];
        fit.b[k] = det3(m) / d;
    }
    for (const WeightedRow& r : rows) {
        const long double e = r.y - (fit.b[0] + fit.b[1] * r.x1 + fit.b[2] * r.x3);
        fit.rss += r.w * e * e;
    }
    fit.weights = weights;
    return fit;
}

// Data-scale copy of the fit's parameter vector (the fit keeps the working scale).
std::vector<double> dataScaleValues(EngineState* state)
{
    engSwitchParameterScale(state, 0);
    const FitVector* fit = state->fitVector;
    std::vector<double> v(fit->values, fit->values + fit->parameterCount);
    engSwitchParameterScale(state, state->standardizationMode);
    return v;
}

struct ClientRecord {
    int calls = 0;
    uint32_t components = 0;
    uint32_t perComponent = 0;
    bool allMissing = true;
    std::vector<double> supply;  // copied into the buffer when not empty
    uint32_t result = 0;
};

ClientRecord* g_client = nullptr;

// Records the call for the response model and supplies its values; declines for the
// probability model.
uint32_t recordingClient(void*, ModelRecord* model, uint32_t components, double* values, uint32_t perComponent)
{
    if (model->spec.isProbabilityModel) return 1;
    ClientRecord& c = *g_client;
    ++c.calls;
    c.components = components;
    c.perComponent = perComponent;
    for (uint32_t i = 0; i < components * perComponent; ++i) c.allMissing = c.allMissing && engIsMissing(values[i]);
    std::copy_n(c.supply.begin(), std::min<size_t>(c.supply.size(), size_t{components} * perComponent), values);
    return c.result;
}

class StartingValuesTest : public FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        rows = weightedRows();
        g_client = &client;
    }
    void TearDown() override
    {
        if (instance) {
            // Fit results made by a test are its own: the engine must not release them.
            state()->fitResultsHead = state()->fitResultsTail = nullptr;
            if (savedOps) optimizer()->ops = savedOps;
        }
        g_client = nullptr;
        FitTest::TearDown();
    }

    bool open(const std::string& csv, const mh::DataSourceSpec& spec)
    {
        useData(csv, spec);
        options.optimization = &optimization;
        return create() != nullptr;
    }
    // Finalizes the models added, prepares the data and sets up the first fit.
    bool ready()
    {
        if (!finalize()) return false;
        EXPECT_EQ(prepareData(), 0u);
        return engSetupFit(instance, FIT_SETUP_OPTIMIZE) == 0;
    }
    ModelRecord* weightedRegression(int32_t components, std::vector<double*> sets = {},
                                    std::vector<int32_t> lengths = {})
    {
        mh::DataSourceSpec spec = roles({"y"});
        spec.weight = "w";
        if (!open(csvOf(rows), spec)) return nullptr;
        ModelSpec m = modelSpec(u"m", DIST_NORMAL, design("x1 x2 x3"), components);
        setLengths = std::move(lengths);
        setValues = std::move(sets);
        if (!setValues.empty()) {
            m.startSetCount = static_cast<int32_t>(setValues.size());
            m.startSetLengths = setLengths.data();
            m.startSets = setValues.data();
        }
        ModelRecord* record = add(m);
        return record && ready() ? record : nullptr;
    }
    // A normal and a Poisson regression on x side by side, set up without the jitter.
    bool normalAndPoisson(const std::string& csv)
    {
        if (!open(csv, roles({"y"}))) return false;
        ModelSpec p = modelSpec(u"p", DIST_POISSON, design("x"), 1);
        p.link = LINK_LOG;
        if (!add(modelSpec(u"n", DIST_NORMAL, design("x"), 1)) || !add(p) || !ready()) return false;
        state()->initialValues = 0;
        return true;
    }
    void installClient() { instance->client->supplyStartValues = recordingClient; }
    size_t count(Status status) const
    {
        size_t n = 0;
        for (const auto& m : messages()) n += m.second == status;
        return n;
    }
    double* values() const { return fitVector()->values; }
    // The starting values one function finds from all-missing values: its status, then
    // the values on the data scale.
    std::vector<double> startsBy(Status (*compute)(EngineInstance*))
    {
        std::fill_n(values(), parameterCount(), MISSING_DOT);
        std::vector<double> v = {static_cast<double>(compute(instance))};
        const std::vector<double> data = dataScaleValues(state());
        v.insert(v.end(), data.begin(), data.end());
        return v;
    }
    // The two builds find the same values, and the stub those of the build the word
    // chooses. (Both builds sum in the same order, so the values cannot tell them apart.)
    void expectBuildsAgree()
    {
        const std::vector<double> g = startsBy(generic::mleComputeStartingValues);
        const std::vector<double> f = startsBy(full::mleComputeStartingValues);
        EXPECT_TRUE(arraysAgree(g.data(), f.data(), g.size(), largestMagnitude(g.data(), g.size()), 8));
        for (const uint32_t word : {ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_AVX2, ENG_CPU_FULL_VECTOR_SET}) {
            FeatureWordScope scope(word);
            const std::vector<double> stub = startsBy(mleComputeStartingValues);
            const std::vector<double>& build = word == ENG_CPU_FULL_VECTOR_SET ? f : g;
            EXPECT_TRUE(arraysAgree(stub.data(), build.data(), stub.size(), 0.0, 0)) << std::hex << word;
        }
    }
    // Makes `previous` (estimates on the working scale) the one earlier fit of a run
    // whose number of components varies: one component of `model`, which recorded
    // `recorded` parameters.
    void usePreviousFit(ModelRecord* model, const std::vector<double>& previous, int32_t recorded,
                        uint8_t notConverged = 0)
    {
        state()->initialValues = 0;
        state()->componentCountVaries = 1;
        previousEstimates = previous;
        previousFit = FitResult{};
        previousFit.estimates = previousEstimates.data();
        previousFit.componentsPerModel = previousComponents;
        previousFit.parameterCount = static_cast<int32_t>(previousEstimates.size());
        previousFit.notConverged = notConverged;
        state()->fitResultsHead = state()->fitResultsTail = &previousFit;
        model->previousParameterCount = recorded;
    }

    std::vector<WeightedRow> rows;
    std::vector<int32_t> setLengths;
    std::vector<double*> setValues;
    ClientRecord client;
    OptimizerOps ops{};
    OptimizerOps* savedOps = nullptr;
    std::vector<double> previousEstimates;
    int32_t previousComponents[1] = {1};
    FitResult previousFit{};
};

TEST_F(StartingValuesTest, NormalRegressionStartsAtTheWeightedLeastSquaresFit)
{
    ASSERT_NE(weightedRegression(1), nullptr);
    ASSERT_EQ(parameterCount(), 4);  // intercept, x1, x3 (x2 is aliased with x1), variance
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    const Fit3 ls = weightedLeastSquares(rows);
    const std::vector<double> v = dataScaleValues(state());
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(v[j], static_cast<double>(ls.b[j]), kTolerance) << j;
    EXPECT_NEAR(v[3], static_cast<double>(ls.rss / ls.weights), kTolerance);
    EXPECT_EQ(state()->currentScale, state()->standardizationMode);
}

TEST_F(StartingValuesTest, InterceptOnlyNormalStartsAtItsMoments)
{
    mh::DataSourceSpec spec = roles({"y"});
    spec.weight = "w";
    ASSERT_TRUE(open(csvOf(rows), spec));
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design(""), 1)), nullptr);
    ASSERT_TRUE(ready());
    ASSERT_EQ(parameterCount(), 2);
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    long double sw = 0, swy = 0, swyy = 0;
    for (const WeightedRow& r : rows) {
        sw += r.w;
        swy += r.w * r.y;
        swyy += r.w * r.y * r.y;
    }
    EXPECT_NEAR(values()[0], static_cast<double>(swy / sw), kTolerance);
    EXPECT_NEAR(values()[1], static_cast<double>((swyy - swy * swy / sw) / sw), kTolerance);
}

// A Poisson regression on one covariate starts from one step of iteratively reweighted
// least squares taken at the data: working mean h = y (0.5 for y = 0), eta = log h,
// working response z = eta + (y - h)/h and weight h.
TEST_F(StartingValuesTest, PoissonRegressionStartsFromTheWorkingResponse)
{
    const std::vector<double> counts = {0, 1, 0, 2, 3, 1, 4, 2, 5, 0, 6, 3, 7, 4, 8, 5};
    std::string csv = "y,x\n";
    for (size_t i = 0; i < counts.size(); ++i) csv += std::to_string(counts[i]) + "," + std::to_string(0.25 * i) + "\n";
    ASSERT_TRUE(open(csv, roles({"y"})));
    ModelSpec m = modelSpec(u"m", DIST_POISSON, design("x"), 1);
    m.link = LINK_LOG;
    ASSERT_NE(add(m), nullptr);
    ASSERT_TRUE(ready());
    ASSERT_EQ(parameterCount(), 2);
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);

    long double sw = 0, sx = 0, sz = 0;
    std::vector<long double> z(counts.size()), h(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
        h[i] = counts[i] > 0 ? counts[i] : 0.5L;
        z[i] = std::log(h[i]) + (counts[i] - h[i]) / h[i];
        sw += h[i];
        sx += h[i] * 0.25L * i;
        sz += h[i] * z[i];
    }
    const long double mx = sx / sw, mz = sz / sw;
    long double sxz = 0, sxx = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        sxz += h[i] * (0.25L * i - mx) * (z[i] - mz);
        sxx += h[i] * (0.25L * i - mx) * (0.25L * i - mx);
    }
    const long double slope = sxz / sxx;
    const std::vector<double> v = dataScaleValues(state());
    EXPECT_NEAR(v[0], static_cast<double>(mz - slope * mx), kTolerance);
    EXPECT_NEAR(v[1], static_cast<double>(slope), kTolerance);
    // The pass's matrices are released once the regressions are read.
    EXPECT_EQ(state()->workers[0]->crossProducts, nullptr);
}

// A normal model with the identity link takes its start from the design sweep, which
// the working-response pass run for a Poisson model beside it must leave alone, so that
// the next combination finds the same least-squares fit.
TEST_F(StartingValuesTest, LeastSquaresStartSurvivesThePassOfAnotherModel)
{
    std::string csv = "y,x\n";
    std::vector<double> ys, xs;
    for (int i = 0; i < 12; ++i) {
        ys.push_back((i * 5) % 7);
        xs.push_back(0.5 * i);
        csv += std::to_string(ys.back()) + "," + std::to_string(xs.back()) + "\n";
    }
    ASSERT_TRUE(normalAndPoisson(csv));

    // Simple regression of y on x: slope Sxy / Sxx, intercept ybar - slope xbar.
    long double mx = 0, my = 0;
    for (size_t i = 0; i < ys.size(); ++i) {
        mx += xs[i] / ys.size();
        my += ys[i] / ys.size();
    }
    long double sxy = 0, sxx = 0;
    for (size_t i = 0; i < ys.size(); ++i) {
        sxy += (xs[i] - mx) * (ys[i] - my);
        sxx += (xs[i] - mx) * (xs[i] - mx);
    }
    const double slope = static_cast<double>(sxy / sxx);
    const double intercept = static_cast<double>(my - sxy / sxx * mx);
    for (int call = 0; call < 2; ++call) {
        std::fill_n(values(), parameterCount(), MISSING_DOT);
        ASSERT_EQ(mleComputeStartingValues(instance), 0u) << call;
        const std::vector<double> v = dataScaleValues(state());
        EXPECT_NEAR(v[0], intercept, kTolerance) << call;
        EXPECT_NEAR(v[1], slope, kTolerance) << call;
    }
}

TEST_F(StartingValuesTest, CompleteGivenSetsComeFirst)
{
    double first[] = {1.0, 2.0, 3.0, 0.5};
    double second[] = {-1.0, -2.0, -3.0, 0.25};
    ASSERT_NE(weightedRegression(2, {first, second}, {4, 4}), nullptr);
    installClient();
    state()->initialValues = 0;  // no jitter
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    EXPECT_EQ(client.calls, 0);
    const std::vector<double> v = dataScaleValues(state());
    const std::vector<double> expected = {1, 2, 3, -1, -2, -3, 0.5, 0.25};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(v[i], expected[i], kTolerance) << i;
    EXPECT_EQ(count(msgStatus(VARNIX_STARTVAL_BAD)), 0u);
}

TEST_F(StartingValuesTest, GivenValuesOutOfBoundsAreMovedWithOneNote)
{
    double first[] = {1.0, 2.0, 3.0, -0.5};
    double second[] = {-1.0, -2.0, -3.0, -0.25};
    ASSERT_NE(weightedRegression(2, {first, second}, {4, 4}), nullptr);
    state()->initialValues = 0;
    const double lower = state()->workers[0]->workspace->lowerBounds[6];
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    EXPECT_EQ(count(msgStatus(VARNIX_STARTVAL_BAD)), 1u);
    EXPECT_EQ(values()[6], lower);
    EXPECT_EQ(values()[7], lower);
}

TEST_F(StartingValuesTest, ShortGivenSetLeavesItsBlockToTheLaterSources)
{
    double first[] = {10.0};
    ASSERT_NE(weightedRegression(1, {first}, {1}), nullptr);
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    const Fit3 ls = weightedLeastSquares(rows);
    const std::vector<double> v = dataScaleValues(state());
    // The block held missing values, so the least-squares coefficients replace it whole.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(v[j], static_cast<double>(ls.b[j]), kTolerance) << j;
}

TEST_F(StartingValuesTest, ClientValuesFillWhatTheGivenSetsLeft)
{
    ASSERT_NE(weightedRegression(2), nullptr);
    installClient();
    state()->initialValues = 0;
    // Component 0 complete; component 1 with a missing mean value but a variance.
    const double M = MISSING_DOT;
    client.supply = {5, 6, 7, M, M, M, M, 0.75, 8, M, 9, M, M, M, M, 1.5};
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    EXPECT_EQ(client.calls, 1);
    EXPECT_EQ(client.components, 2u);
    EXPECT_EQ(client.perComponent, 8u);
    EXPECT_TRUE(client.allMissing);
    const Fit3 ls = weightedLeastSquares(rows);
    const std::vector<double> v = dataScaleValues(state());
    const std::vector<double> expected = {5, 6, 7, static_cast<double>(ls.b[0]), static_cast<double>(ls.b[1]),
                                          static_cast<double>(ls.b[2]), 0.75, 1.5};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(v[i], expected[i], kTolerance) << i;
}

TEST_F(StartingValuesTest, ClientThatDeclinesChangesNothing)
{
    ASSERT_NE(weightedRegression(1), nullptr);
    installClient();
    client.supply = {5, 6, 7, 0.75};
    client.result = 1;
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    EXPECT_EQ(client.calls, 1);
    const Fit3 ls = weightedLeastSquares(rows);
    EXPECT_NEAR(dataScaleValues(state())[0], static_cast<double>(ls.b[0]), kTolerance);
}

// Block k of the client's buffer belongs to component k, with every category block of
// that component.
TEST_F(StartingValuesTest, ClientBlocksOfAMultinomialModelGoToTheirOwnComponents)
{
    const std::string csv = "a,b,c,x\n1,2,3,1\n2,2,1,2\n0,3,2,3\n4,1,1,4\n2,0,3,5\n1,1,1,6\n3,2,0,7\n";
    ASSERT_TRUE(open(csv, roles({"a", "b", "c"})));
    ModelSpec m = modelSpec(u"m", DIST_MULTINOMIAL, design("x"), 2);
    m.link = LINK_LOGIT;
    ASSERT_NE(add(m), nullptr);
    ASSERT_TRUE(ready());
    ASSERT_EQ(parameterCount(), 9);
    installClient();
    state()->initialValues = 0;
    client.supply = {0, 1, 2, 3, 0, 0, 0, 0, 10, 11, 12, 13, 0, 0, 0, 0};
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    EXPECT_EQ(client.perComponent, 8u);
    const std::vector<double> v = dataScaleValues(state());
    const std::vector<double> expected = {0, 1, 2, 3, 10, 11, 12, 13};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(v[i], expected[i], kTolerance) << i;
}

TEST_F(StartingValuesTest, PreviousCombinationFillsEveryComponent)
{
    ModelRecord* model = weightedRegression(2);
    ASSERT_NE(model, nullptr);
    // The previous fit had one component: its estimates on the working scale.
    const std::vector<double> previous = {0.3, -0.2, 0.9, 2.5};
    usePreviousFit(model, previous, 4);
    state()->probabilityModel->previousParameterCount = 0;

    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    const double* v = values();
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(v[3 * k + j], previous[j], kTolerance) << k << " " << j;
    EXPECT_NEAR(v[6], 2.5, kTolerance);
    EXPECT_NEAR(v[7], 2.5, kTolerance);
    // Constant mixing with two components and no constant one: the golden section.
    const double* pi = state()->workers[0]->workspace->priorMixing;
    EXPECT_NEAR(pi[0], 0.6180339887, 1e-12);
    EXPECT_NEAR(pi[1], 1.0 - 0.6180339887, 1e-12);
}

TEST_F(StartingValuesTest, PreviousCombinationIsNotReadPastItsEnd)
{
    ModelRecord* model = weightedRegression(2);
    ASSERT_NE(model, nullptr);
    usePreviousFit(model, {0.3, -0.2, 0.9}, 4);  // shorter than the model's recorded count
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    const Fit3 ls = weightedLeastSquares(rows);
    EXPECT_NEAR(dataScaleValues(state())[0], static_cast<double>(ls.b[0]), kTolerance);
}

TEST_F(StartingValuesTest, UnconvergedPreviousFitIsNotReused)
{
    ModelRecord* model = weightedRegression(2);
    ASSERT_NE(model, nullptr);
    usePreviousFit(model, {0.3, -0.2, 0.9, 2.5}, 4, 1);
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    const Fit3 ls = weightedLeastSquares(rows);
    EXPECT_NEAR(dataScaleValues(state())[0], static_cast<double>(ls.b[0]), kTolerance);
}

// Prior-based values belong to a Bayesian run; without them the defaults start it:
// 0 for every mean and mixing parameter, 1 for every scale.
TEST_F(StartingValuesTest, DefaultsFillWhatNoSourceReached)
{
    ASSERT_NE(weightedRegression(2), nullptr);
    state()->initialValues = INIT_PRIOR_MODE;
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    const std::vector<double> v = dataScaleValues(state());
    const std::vector<double> expected = {0, 0, 0, 0, 0, 0, 1, 1, 0};
    ASSERT_EQ(v.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(v[i], expected[i]) << i;
}

// Three components of an intercept-only normal model on a response of order 10^4:
// the moments give every component the same mean and the variance S/n, at which the
// gradient vanishes, so the jitter moves each mean by less than half a unit of its
// leading decimal place (5000 here) and leaves the variances and the mixing
// parameters log(1/3), log(2/3) of the probabilities 1/6, 2/6, 3/6 as they are.
TEST_F(StartingValuesTest, IdenticalMomentStartsAreSpreadByTheJitter)
{
    std::vector<double> y;
    std::string csv = "y\n";
    for (int i = 0; i < 24; ++i) {
        const std::string text = std::to_string(20000.0 + 4000.0 * std::sin(1.7 * i) + (i % 3 == 0 ? 9000.0 : 0.0));
        y.push_back(std::stod(text));  // the value as the data source reads it
        csv += text + "\n";
    }
    ASSERT_TRUE(open(csv, roles({"y"})));
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design(""), 3)), nullptr);
    ASSERT_TRUE(ready());
    ASSERT_EQ(parameterCount(), 8);
    long double sum = 0.0L, squares = 0.0L;
    for (double v : y) sum += v;
    const long double mean = sum / y.size();
    for (double v : y) squares += (v - mean) * (v - mean);
    const double variance = static_cast<double>(squares / y.size());

    state()->initialValues = INIT_DATA;
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    EXPECT_EQ(count(msgStatus(VARNIX_NOSTARTVALS)), 0u);
    const std::vector<double> v = dataScaleValues(state());
    for (int k = 0; k < 3; ++k) {
        EXPECT_NE(v[k], static_cast<double>(mean)) << k;
        EXPECT_LT(std::fabs(v[k] - static_cast<double>(mean)), 5000.0) << k;
        EXPECT_NEAR(v[3 + k], variance, 1e-9 * variance) << k;
    }
    EXPECT_NE(v[0], v[1]);
    EXPECT_NE(v[1], v[2]);
    EXPECT_NEAR(v[6], std::log(1.0 / 3.0), 1e-9);
    EXPECT_NEAR(v[7], std::log(2.0 / 3.0), 1e-9);
}

struct MixingCase {
    const char* name;
    std::vector<uint32_t> models;  // distributions, one component each (DIST_CONSTANT at 0)
    int32_t normalComponents;      // components of a trailing normal model, 0 for none
    std::vector<double> expected;
};

class MixingRuleTest : public StartingValuesTest, public ::testing::WithParamInterface<MixingCase> {};

// y = 0 in 6 rows of 10.
TEST_P(MixingRuleTest, StartingMixingProbabilities)
{
    const MixingCase& c = GetParam();
    std::string csv = "y,x\n";
    for (int i = 0; i < 10; ++i) csv += std::to_string(i % 5 < 3 ? 0.0 : 1.0 + i) + "," + std::to_string(i) + "\n";
    useWorkers(2);
    // A row outside the constant's support still counts for the other components.
    options.observationRule = OBSRULE_DESIGN_ONLY;
    ASSERT_TRUE(open(csv, roles({"y"})));
    int index = 0;
    for (uint32_t dist : c.models) {
        const char16_t* names[] = {u"a", u"b", u"c"};
        ModelSpec m = modelSpec(names[index++], dist, design(dist == DIST_CONSTANT ? "" : "x"), 1);
        m.constantValue = 0.0;
        ASSERT_NE(add(m), nullptr);
    }
    if (c.normalComponents > 0) {
        ASSERT_NE(add(modelSpec(u"n", DIST_NORMAL, design("x"), c.normalComponents)), nullptr);
    }
    ASSERT_TRUE(ready()) << ::testing::PrintToString(messages());
    state()->initialValues = 0;
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    for (int32_t w = 0; w < 2; ++w) {
        const double* pi = state()->workers[w]->workspace->priorMixing;
        for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_NEAR(pi[k], c.expected[k], 1e-9) << w << " " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MixingRuleTest,
    ::testing::Values(MixingCase{"ThreeNormal", {}, 3, {1.0 / 6, 2.0 / 6, 3.0 / 6}},
                      MixingCase{"ConstantFirstOfTwo", {DIST_CONSTANT}, 1, {0.6, 0.4}},
                      MixingCase{"ConstantBesideTwo", {DIST_CONSTANT}, 2, {0.6, 0.2, 0.2}},
                      // Two constants matching the same rows: their shares are scaled to 1.
                      MixingCase{"OverlappingConstants", {DIST_CONSTANT, DIST_CONSTANT}, 1, {0.5, 0.5, 0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// An optimization that moves every value to 99 and ends with `code`.
struct FakeOptimize {
    static inline int32_t code = 0;
    static int32_t run(Optimizer* o, const double*)
    {
        for (int32_t i = 0; i < o->options->parameterCount; ++i) o->options->parameters[i] = 99.0;
        return code;
    }
};

struct OptimizeCase {
    const char* name;
    int32_t code;
    bool kept;
};

class MaximumLikelihoodStartTest : public StartingValuesTest, public ::testing::WithParamInterface<OptimizeCase> {};

TEST_P(MaximumLikelihoodStartTest, OptimizationOutcome)
{
    const OptimizeCase& c = GetParam();
    ASSERT_NE(weightedRegression(1), nullptr);
    state()->initialValues = INIT_MLE;
    ops = *optimizer()->ops;
    ops.optimize = FakeOptimize::run;
    FakeOptimize::code = c.code;
    savedOps = optimizer()->ops;
    optimizer()->ops = &ops;
    const Status s = mleComputeStartingValues(instance);
    if (c.kept) {
        EXPECT_EQ(s, 0u);
        EXPECT_EQ(values()[0], 99.0);
        EXPECT_EQ(count(msgStatus(VARNIX_DEFAULT_INITVALS)), 0u);
    } else {
        EXPECT_EQ(s, msgStatus(VARNIX_DEFAULT_INITVALS));
        EXPECT_EQ(count(msgStatus(VARNIX_DEFAULT_INITVALS)), 1u);
        const Fit3 ls = weightedLeastSquares(rows);
        EXPECT_NEAR(dataScaleValues(state())[0], static_cast<double>(ls.b[0]), kTolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, MaximumLikelihoodStartTest,
                         ::testing::Values(OptimizeCase{"Converged", OPTIM_RC_GCONV, true},
                                           OptimizeCase{"IterationLimit", OPTIM_RC_MAX_ITER, true},
                                           OptimizeCase{"TimeLimit", OPTIM_RC_MAX_TIME, true},
                                           OptimizeCase{"NoImprovement", OPTIM_RC_NO_IMPROVE, false},
                                           OptimizeCase{"ConvergedEarly", OPTIM_RC_CONVERGED_OTHER + 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartingValuesTest, RealOptimizationGivesTheMaximumLikelihoodStart)
{
    // Up to 200 iterations, converged when the largest gradient element is below 1e-10.
    const double limits[9] = {200, 2000, 0, 0, 0, 0, 0, 0, 1e-10};
    for (int i = 0; i < 9; ++i) std::memcpy(&optimization.values[i], &limits[i], sizeof(double));
    ASSERT_NE(weightedRegression(1), nullptr);
    state()->initialValues = INIT_MLE;
    EXPECT_EQ(mleComputeStartingValues(instance), 0u);
    // The weighted normal regression's estimates: the weighted least-squares
    // coefficients, and the variance RSS_w / n, since weight w scales the variance to
    // phi / w.
    const Fit3 ls = weightedLeastSquares(rows);
    const std::vector<double> v = dataScaleValues(state());
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(v[j], static_cast<double>(ls.b[j]), 1e-6) << j;
    const double variance = static_cast<double>(ls.rss / rows.size());
    EXPECT_NEAR(v[3], variance, 1e-4 * variance);
}

// ---------------------------------------------------------------------------
// mleFillComponentStarts on a hand-made layout.

struct FillCase {
    const char* name;
    uint32_t flags;
    std::vector<double> before;
    std::vector<double> after;
    bool complete;
};

class FillComponentStartsTest : public ::testing::TestWithParam<FillCase> {};

constexpr double M = MISSING_DOT;

// Three components of two mean values each, then the scales (three, or one shared).
TEST_P(FillComponentStartsTest, FillsOnlyBlocksWithAMissingValue)
{
    const FillCase& c = GetParam();
    ModelRecord model{};
    model.spec.dist = DIST_NORMAL;
    model.spec.flags = c.flags;
    model.currentComponents = 3;
    model.meanParams = 2;
    model.meanOffset = 0;
    model.hasScale = 1;
    model.hasEffects = 1;
    const int32_t means = (c.flags & MODEL_SHARED_MEANS) ? 2 : 6;
    model.scaleOffset = means;
    model.parameterCount = static_cast<int32_t>(c.before.size());
    std::vector<double> v = c.before;
    FitVector fit{};
    fit.values = v.data();
    fit.parameterCount = static_cast<int32_t>(v.size());
    const double start[] = {7.0, 8.0};
    mleFillComponentStarts(&model, &fit, start, 0.5);
    ASSERT_EQ(v.size(), c.after.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (engIsMissing(c.after[i])) EXPECT_TRUE(engIsMissing(v[i])) << i;
        else EXPECT_EQ(v[i], c.after[i]) << i;
    }
    EXPECT_EQ(model.skipCrossProducts, c.complete ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FillComponentStartsTest,
    ::testing::Values(FillCase{"OwnMeansAndScales", 0, {1, 2, 3, M, M, M, 0.1, M, M},
                               {1, 2, 7, 8, 7, 8, 0.1, 0.5, 0.5}, true},
                      FillCase{"SharedMeans", MODEL_SHARED_MEANS, {M, 2, M, 0.2, M}, {7, 8, 0.5, 0.2, 0.5}, true},
                      FillCase{"SharedScale", MODEL_SHARED_SCALE, {1, 2, 3, 4, 5, 6, 0.3}, {1, 2, 3, 4, 5, 6, 0.3},
                               true},
                      FillCase{"SharedScaleMissing", MODEL_SHARED_SCALE, {1, 2, 3, 4, 5, M, M},
                               {1, 2, 3, 4, 7, 8, 0.5}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FillComponentStarts, CategoryBlocksAreFilledOneByOne)
{
    // Two components of two category blocks of two values, no scale.
    ModelRecord model{};
    model.spec.dist = DIST_MULTINOMIAL;
    model.currentComponents = 2;
    model.meanParams = 2;
    model.meanOffset = 0;
    model.scaleOffset = -1;
    model.hasEffects = 1;
    model.parameterCount = 8;
    std::vector<double> v = {1, 2, M, 4, 5, 6, 7, 8};
    FitVector fit{};
    fit.values = v.data();
    fit.parameterCount = 8;
    const double start[] = {-1.0, -2.0};
    mleFillComponentStarts(&model, &fit, start, MISSING_DOT);
    const std::vector<double> expected = {1, 2, -1, -2, 5, 6, 7, 8};
    EXPECT_EQ(v, expected);
    EXPECT_EQ(model.skipCrossProducts, 1);
}

// The two builds over a two-component regression started from the data (mixing rules,
// the working-response regression, the jitter's gradient pass) and over a normal and a
// Poisson regression side by side without the jitter.
TEST_F(StartingValuesTest, BuildsAgreeOnAMixtureStartedFromTheData)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    ASSERT_NE(weightedRegression(2), nullptr);
    expectBuildsAgree();
}

TEST_F(StartingValuesTest, BuildsAgreeOnTwoModels)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    std::string csv = "y,x\n";
    for (int i = 0; i < 12; ++i) csv += std::to_string((i * 5) % 7) + "," + std::to_string(0.5 * i) + "\n";
    ASSERT_TRUE(normalAndPoisson(csv));
    expectBuildsAgree();
}

}  // namespace
