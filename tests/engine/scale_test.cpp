// The design sweep, the standardization of the estimable columns, and the conversions
// between the data scale and the standardized scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/design_sweep.h"
#include "engine/executor.h"
#include "engine/row_distribution.h"
#include "engine/scale.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "numeric/sweep.h"
#include "tests/engine/intake_fixture.h"

namespace {

using enginetest::IntakeTest;

// ---------------------------------------------------------------------------
// The sweep and the standardization over real data.

class DesignSweepTest : public IntakeTest {
protected:
    ModelRecord* prepare(const std::string& csv, const std::string& effects, int32_t workers = 1)
    {
        mh::DataSourceSpec spec;
        spec.responses = {"y"};
        spec.weight = weight;
        useData(csv, spec);
        useWorkers(workers);
        if (!create()) return nullptr;
        ModelRecord* m = add(u"m", DIST_NORMAL, design(effects));
        if (!m || !finalize() || read() != 0 || summarize() != 0) return nullptr;
        return m;
    }
    std::string weight;
};

TEST_F(DesignSweepTest, AgainstLeastSquares)
{
    // y on an intercept, x and z = 2x (collinear): z is rejected.
    const std::vector<double> x = {1, 2, 4, 7, 8}, y = {2.0, 2.5, 5.0, 7.5, 9.5};
    std::string csv = "y,x,z\n";
    for (size_t i = 0; i < x.size(); ++i)
        csv += std::to_string(y[i]) + "," + std::to_string(x[i]) + "," + std::to_string(2 * x[i]) + "\n";
    ModelRecord* m = prepare(csv, "x z");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(engSweep(instance), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->estimable), 4), "1100");
    EXPECT_EQ(m->meanParams, 2);
    EXPECT_EQ(m->fullRank, 0);
    EXPECT_EQ(state()->allFullRank, 0);

    // Closed forms of the simple regression.
    const double n = 5;
    double sx = 0, sxx = 0, sy = 0, sxy = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sxx += x[i] * x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        syy += y[i] * y[i];
    }
    const double cxx = sxx - sx * sx / n, cxy = sxy - sx * sy / n, cyy = syy - sy * sy / n;
    EXPECT_NEAR(m->logDet, std::log(n * sxx - sx * sx), 1e-12);
    const double rss = cyy - cxy * cxy / cxx;
    const double* a = m->crossProducts;
    EXPECT_NEAR(a[numPackedIndex(3, 3)], rss, 1e-10 * syy);  // the response's residual sum of squares
    // The rejected column's row and column are zero.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(a[numPackedIndex(std::max(2, k), std::min(2, k))], 0.0) << k;
}

TEST_F(DesignSweepTest, AColumnWhoseSumsAreNotNumbersIsNeverEstimable)
{
    // Cross-products as an override's summary may hand them over: the column of x holds
    // a value that is not a finite number.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        ModelRecord* m = prepare("y,x\n1,1\n2,2\n3,5\n", "x");
        ASSERT_NE(m, nullptr);
        m->crossProducts[numPackedIndex(1, 1)] = bad;
        ASSERT_EQ(engSweep(instance), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m->estimable), 2), "10");
        EXPECT_EQ(m->meanParams, 1);
        EXPECT_EQ(m->fullRank, 0);
        EXPECT_NEAR(m->logDet, std::log(3.0), 1e-12);  // the intercept's count of observations
        destroy();
    }
}

// A NaN tolerance refuses no pivot, not even the zero pivot of a column of zeros: the
// sweep still succeeds, and the determinant of the accepted columns is 0.
TEST_F(DesignSweepTest, ZeroPivotUnderNaNToleranceIsNoFault)
{
    ModelRecord* m = prepare("y,x\n1,0\n2,0\n4,0\n", "x");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(state()->options.tolerances, nullptr);
    state()->options.tolerances->singularityTolerance = std::nan("");
    ASSERT_EQ(engSweep(instance), 0u);
    EXPECT_EQ(m->meanParams, 2);
    EXPECT_EQ(m->logDet, -HUGE_VAL);
}

TEST_F(DesignSweepTest, CentreAndScaleOfAColumn)
{
    ModelRecord* m = prepare("y,x\n1,1\n2,2\n3,3\n", "x");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(state()->standardizationMode, 2);
    ASSERT_EQ(engSweep(instance), 0u);
    ASSERT_EQ(engStandardize(instance), 0u);
    ASSERT_NE(m->scales, nullptr);
    ASSERT_NE(m->centres, nullptr);
    EXPECT_EQ(m->scales[0], 1.0);  // the intercept
    EXPECT_EQ(m->centres[0], 0.0);
    EXPECT_DOUBLE_EQ(m->centres[1], 2.0);
    EXPECT_DOUBLE_EQ(m->scales[1], std::sqrt(2.0 / 3.0));
    EXPECT_EQ(m->columnSums, nullptr);  // released
}

TEST_F(DesignSweepTest, ZeroTotalWeightGivesTheNeutralScale)
{
    weight = "w";
    ModelRecord* m = prepare("y,x,w\n1,1,1\n2,2,1\n3,3,1\n", "x");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(engSweep(instance), 0u);
    m->summary[0].weightTotal = 0.0;  // as a model whose weights all vanished would have
    ASSERT_EQ(engStandardize(instance), 0u);
    EXPECT_EQ(m->scales[1], 1.0);
    EXPECT_EQ(m->centres[1], 0.0);
}

TEST_F(DesignSweepTest, ModesAndModelsWithoutObservations)
{
    struct Case {
        uint32_t flags;
        int32_t mode;
    };
    for (const Case& c : {Case{0, 2}, Case{OPT_NO_STANDARDIZE, 0}}) {
        options.flags = c.flags;
        ModelRecord* m = prepare("y,x\n1,1\n2,2\n3,5\n", "x");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(state()->standardizationMode, c.mode);
        ASSERT_EQ(engSweep(instance), 0u);
        ASSERT_EQ(engStandardize(instance), 0u);
        EXPECT_EQ(m->scales != nullptr, c.mode != 0);
        EXPECT_EQ(m->centres != nullptr, c.mode == 2);
        destroy();
    }
    // Mode 1 (scale only): the scale of every column, no centres.
    options.flags = 0;
    ModelRecord* m = prepare("y,x\n1,1\n2,2\n3,5\n", "x");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(engSweep(instance), 0u);
    state()->standardizationMode = 1;
    ASSERT_EQ(engStandardize(instance), 0u);
    EXPECT_EQ(m->centres, nullptr);
    EXPECT_NEAR(m->scales[1], std::sqrt((1 + 4 + 25) / 3.0 - (8 / 3.0) * (8 / 3.0)), 1e-12);
    // A model without valid observations keeps no parameters and is skipped.
    m->nValid = 0;
    m->meanParams = 0;
    ASSERT_EQ(engSweep(instance), 0u);
    EXPECT_EQ(m->meanParams, 0);
}

TEST_F(DesignSweepTest, EndToEndRowsHoldStandardizedValues)
{
    std::string csv = "y,x\n";
    std::vector<double> x;
    for (int i = 0; i < 23; ++i) {
        x.push_back(0.5 * i * i - 3);
        csv += std::to_string(1.0 + i) + "," + std::to_string(x.back()) + "\n";
    }
    ModelRecord* m = prepare(csv, "x", 4);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(engSweep(instance), 0u);
    ASSERT_EQ(engStandardize(instance), 0u);
    ASSERT_EQ(engLayoutWorkerRows(state()), 0u);
    ASSERT_EQ(engDistributeObservations(instance), 0u);

    double mean = 0, square = 0;
    for (double v : x) mean += v / x.size();
    for (double v : x) square += (v - mean) * (v - mean) / x.size();
    const double sd = std::sqrt(square);
    size_t next = 0;
    for (int32_t w = 0; w < 4; ++w) {
        WorkerContext* worker = state()->workers[w];
        RecordStore* store = worker->rowStore;
        int64_t buffer = 0;
        ASSERT_EQ(store->ops->queryHandle(store, worker->rowHandle, STORE_QUERY_BUFFER, &buffer, 0), 0u);
        const int64_t xOffset = reinterpret_cast<uint8_t*>(worker->x) - worker->row;
        int64_t read = 0;
        auto check = [&](int64_t rows) {
            for (int64_t r = 0; r < rows; ++r, ++next) {
                const auto* row = reinterpret_cast<const uint8_t*>(buffer) + r * worker->rowBytes;
                double design[2];
                std::memcpy(design, row + xOffset, sizeof design);
                EXPECT_EQ(design[0], 1.0);
                EXPECT_NEAR(design[1], (x[next] - mean) / sd, 1e-12) << "observation " << next;
            }
        };
        if (worker->singleBlock) {
            check(worker->rowsStored);
        } else {
            while (const int64_t n = store->ops->readBlock(store, worker->rowHandle, read)) {
                check(n);
                read += n;
            }
        }
    }
    EXPECT_EQ(next, x.size());
}

// ---------------------------------------------------------------------------
// The conversions on states built by hand.

struct HandModel {
    std::vector<double> scales, centres;
    ModelRecord record{};
};

class ScaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state = std::make_unique<EngineState>();
        state->standardizationMode = 2;
        state->componentCount = 1;
        state->fitVector = &fit;
    }

    // A response model of p mean parameters and k components at `offset`.
    ModelRecord* addModel(int32_t p, int32_t k, int32_t offset, uint32_t dist = DIST_NORMAL, bool centred = true)
    {
        auto h = std::make_unique<HandModel>();
        h->scales.resize(static_cast<size_t>(p));
        h->centres.resize(static_cast<size_t>(p));
        h->scales[0] = 1.0;
        h->centres[0] = 0.0;
        for (int32_t j = 1; j < p; ++j) {
            h->scales[j] = std::uniform_real_distribution<double>(0.2, 5.0)(random);
            h->centres[j] = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
        }
        ModelRecord& m = h->record;
        m.spec.dist = dist;
        m.meanParams = p;
        m.currentComponents = k;
        m.meanOffset = offset;
        m.scales = h->scales.data();
        m.centres = centred ? h->centres.data() : nullptr;
        if (!state->modelsHead) state->modelsHead = &m;
        else models.back()->record.next = &m;
        models.push_back(std::move(h));
        return &m;
    }

    std::vector<double> randomVector(size_t n)
    {
        std::vector<double> v(n);
        for (double& x : v) x = std::uniform_real_distribution<double>(-2.0, 2.0)(random);
        return v;
    }

    std::unique_ptr<EngineState> state;
    FitVector fit{};
    std::vector<std::unique_ptr<HandModel>> models;
    std::mt19937_64 random{20261214};
};

TEST_F(ScaleTest, WorkedExample)
{
    ModelRecord* m = addModel(2, 1, 0);
    m->scales[1] = 0.5;
    m->centres[1] = 2.0;
    std::vector<double> beta = {1.0, 3.0};
    fit.values = beta.data();
    fit.parameterCount = 2;
    ASSERT_EQ(engSwitchParameterScale(state.get(), 1), 0u);
    EXPECT_DOUBLE_EQ(beta[0], 7.0);
    EXPECT_DOUBLE_EQ(beta[1], 1.5);
    EXPECT_EQ(state->currentScale, 1);
    EXPECT_EQ(m->onStandardScale, 2);
    ASSERT_EQ(engSwitchParameterScale(state.get(), 1), 0u);  // a second switch changes nothing
    EXPECT_DOUBLE_EQ(beta[0], 7.0);

    std::vector<double> slope = {0.0, 1.0}, intercept = {1.0, 0.0};
    engStandardizeConstraintRow(state.get(), slope.data());
    engStandardizeConstraintRow(state.get(), intercept.data());
    EXPECT_DOUBLE_EQ(slope[1], 2.0);
    EXPECT_DOUBLE_EQ(intercept[0], 1.0);
    EXPECT_DOUBLE_EQ(intercept[1], -4.0);
}

TEST_F(ScaleTest, RoundTripsWithSharedParametersAndCategoryBlocks)
{
    // A normal model with 3 components, one with shared means, a multinomial model with
    // 3 categories beyond the last and 2 components, and the probability model's 2 logits.
    addModel(3, 3, 0);
    ModelRecord* shared = addModel(4, 2, 9);
    shared->spec.flags = MODEL_SHARED_MEANS;
    VariableInfo response{};
    const int32_t levels = 4;
    response.levelized = 1;
    response.levelCount = &levels;
    state->responseVariable = &response;
    addModel(2, 2, 13, DIST_MULTINOMIAL);
    ModelRecord* prob = addModel(2, 3, 25, DIST_MULTINOMIAL);
    prob->spec.isProbabilityModel = 1;
    std::vector<double> beta = randomVector(29);
    const std::vector<double> original = beta;
    fit.values = beta.data();
    fit.parameterCount = 29;
    ASSERT_EQ(engSwitchParameterScale(state.get(), 1), 0u);
    EXPECT_NE(beta, original);
    for (int i = 13; i < 17; ++i) EXPECT_NE(beta[i], original[i]) << i;  // the category blocks moved
    for (int i = 10; i < 13; ++i) EXPECT_NE(beta[i], original[i]);       // the shared block once
    ASSERT_EQ(engSwitchParameterScale(state.get(), 0), 0u);
    for (size_t i = 0; i < beta.size(); ++i) EXPECT_NEAR(beta[i], original[i], 1e-13 * (1 + std::fabs(original[i]))) << i;
    for (auto& h : models) EXPECT_EQ(h->record.onStandardScale, 0);
}

TEST_F(ScaleTest, SharedMeansConvertTheirOneSetOfBlocks)
{
    // A normal model with 2 components and shared means holds one block of 4 means, then
    // its 2 scales; the vector is exactly that long.
    ModelRecord* normal = addModel(4, 2, 0);
    normal->spec.flags = MODEL_SHARED_MEANS;
    std::vector<double> beta = randomVector(6);
    const std::vector<double> original = beta;
    fit.values = beta.data();
    fit.parameterCount = 6;
    ASSERT_EQ(engSwitchParameterScale(state.get(), 1), 0u);
    std::vector<double> expected(original.begin(), original.begin() + 4);
    engStandardizeMeanVector(state.get(), normal, expected.data(), 0);
    for (int j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(beta[j], expected[j]) << j;
    EXPECT_EQ(beta[4], original[4]);  // the scales are not mean parameters
    ASSERT_EQ(engSwitchParameterScale(state.get(), 0), 0u);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(beta[j], original[j], 1e-13 * (1 + std::fabs(original[j])));

    // A multinomial model with shared means holds one block per category, each converted.
    models.clear();
    state->modelsHead = nullptr;
    VariableInfo response{};
    const int32_t levels = 3;
    response.levelized = 1;
    response.levelCount = &levels;
    state->responseVariable = &response;
    ModelRecord* multi = addModel(3, 2, 0, DIST_MULTINOMIAL);
    multi->spec.flags = MODEL_SHARED_MEANS;
    std::vector<double> categories = randomVector(6), byHand = categories;
    fit.values = categories.data();
    fit.parameterCount = 6;
    ASSERT_EQ(engSwitchParameterScale(state.get(), 1), 0u);
    engStandardizeMeanVector(state.get(), multi, byHand.data(), 0);
    engStandardizeMeanVector(state.get(), multi, byHand.data() + 3, 0);
    for (int j = 0; j < 6; ++j) EXPECT_DOUBLE_EQ(categories[j], byHand[j]) << j;
}

TEST_F(ScaleTest, PredictorsAndConstraintsAreInvariant)
{
    for (bool centred : {true, false}) {
        models.clear();
        state->modelsHead = nullptr;
        ModelRecord* m = addModel(5, 1, 0, DIST_NORMAL, centred);
        std::vector<double> beta = randomVector(5), x = randomVector(5), a = randomVector(5);
        x[0] = 1.0;
        std::vector<double> betaStar = beta, xStar(5), aStar = a;
        engStandardizeMeanVector(state.get(), m, betaStar.data(), 0);
        for (int j = 0; j < 5; ++j) xStar[j] = (x[j] - (centred ? m->centres[j] : 0.0)) / m->scales[j];
        double eta = 0, etaStar = 0;
        for (int j = 0; j < 5; ++j) {
            eta += x[j] * beta[j];
            etaStar += xStar[j] * betaStar[j];
        }
        EXPECT_NEAR(eta, etaStar, 1e-12 * (1 + std::fabs(eta)));
        // The row back to the data scale.
        std::vector<double> back = xStar;
        engDestandardizeRow(state.get(), back.data());
        for (int j = 0; j < 5; ++j) EXPECT_NEAR(back[j], x[j], 1e-13 * (1 + std::fabs(x[j])));
        // a'beta = a*'beta*.
        engStandardizeConstraintRow(state.get(), aStar.data());
        double lhs = 0, rhs = 0;
        for (int j = 0; j < 5; ++j) {
            lhs += a[j] * beta[j];
            rhs += aStar[j] * betaStar[j];
        }
        EXPECT_NEAR(lhs, rhs, 1e-12 * (1 + std::fabs(lhs)));
    }
}

// Dense T V T' of a packed V, with T block-diagonal (q blocks of the p x p matrix t).
std::vector<double> congruence(const std::vector<double>& packed, const std::vector<double>& t, int p, int q)
{
    const int n = p * q;
    auto v = [&](int i, int j) { return packed[numPackedIndex(std::max(i, j), std::min(i, j))]; };
    auto tt = [&](int i, int k) { return i / p == k / p ? t[(i % p) * p + (k % p)] : 0.0; };
    std::vector<double> out(packed.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double sum = 0;
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) sum += tt(i, k) * v(k, l) * tt(j, l);
            out[numPackedIndex(i, j)] = sum;
        }
    return out;
}

std::vector<double> randomCovariance(std::mt19937_64& random, int n)
{
    std::vector<double> g(static_cast<size_t>(n * n)), packed(static_cast<size_t>(n * (n + 1) / 2));
    for (double& x : g) x = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double sum = i == j ? 1.0 : 0.0;
            for (int k = 0; k < n; ++k) sum += g[i * n + k] * g[j * n + k];
            packed[numPackedIndex(i, j)] = sum;
        }
    return packed;
}

TEST_F(ScaleTest, CovarianceAgainstExplicitProducts)
{
    const int p = 4;
    ModelRecord* m = addModel(p, 1, 0);
    std::vector<double> a(p * p, 0.0), b(p * p, 0.0);
    for (int j = 0; j < p; ++j) {
        a[j * p + j] = j == 0 ? 1.0 : m->scales[j];
        b[j * p + j] = j == 0 ? 1.0 : 1.0 / m->scales[j];
    }
    for (int j = 1; j < p; ++j) {
        a[j] = m->centres[j];
        b[j] = -m->centres[j] / m->scales[j];
    }
    std::vector<double> v = randomCovariance(random, p);
    const std::vector<double> expected = congruence(v, a, p, 1);
    std::vector<double> forward = v;
    engStandardizeCovariance(state.get(), m, forward.data());
    for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(forward[k], expected[k], 1e-12 * (1 + std::fabs(expected[k])));
    std::vector<double> back = forward;
    ASSERT_EQ(engDestandardizeCovariance(state.get(), nullptr, back.data()), 0u);
    for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(back[k], v[k], 1e-11 * (1 + std::fabs(v[k])));

    // Several category blocks: B V B' with one block of B per category.
    models.clear();
    state->modelsHead = nullptr;
    const int q = 3;
    ModelRecord* multi = addModel(p, 1, 0, DIST_MULTINOMIAL);
    VariableInfo response{};
    const int32_t levels = q + 1;
    response.levelized = 1;
    response.levelCount = &levels;
    state->responseVariable = &response;
    for (int j = 0; j < p; ++j) b[j * p + j] = j == 0 ? 1.0 : 1.0 / multi->scales[j];
    for (int j = 1; j < p; ++j) b[j] = -multi->centres[j] / multi->scales[j];
    std::vector<double> w = randomCovariance(random, p * q);
    const std::vector<double> expectedBlocks = congruence(w, b, p, q);
    ASSERT_EQ(engDestandardizeCovariance(state.get(), multi, w.data()), 0u);
    for (size_t k = 0; k < w.size(); ++k)
        EXPECT_NEAR(w[k], expectedBlocks[k], 1e-11 * (1 + std::fabs(expectedBlocks[k])));

    // More than one component: -1 and the matrix as it was.
    state->componentCount = 2;
    std::vector<double> untouched = w;
    EXPECT_EQ(engDestandardizeCovariance(state.get(), multi, untouched.data()), static_cast<Status>(-1));
    EXPECT_EQ(untouched, w);
}

TEST_F(ScaleTest, NothingMovesWithoutStandardization)
{
    ModelRecord* m = addModel(3, 2, 0);
    std::vector<double> beta = randomVector(6), row = randomVector(3), v = randomCovariance(random, 3);
    const auto b0 = beta, r0 = row, v0 = v;
    fit.values = beta.data();
    fit.parameterCount = 6;
    for (int variant = 0; variant < 2; ++variant) {
        state->standardizationMode = variant == 0 ? 0 : 2;
        m->noStandardize = variant == 1;
        engSwitchParameterScale(state.get(), 1);
        engStandardizeConstraintRow(state.get(), row.data());
        engStandardizeCovariance(state.get(), m, v.data());
        engSwitchParameterScale(state.get(), 0);
        EXPECT_EQ(beta, b0);
        EXPECT_EQ(row, r0);
        EXPECT_EQ(v, v0);
    }
}

// The derivatives of a function of the standardized parameters carried to the data
// scale against the dense products T'g and T'HT, with T written out here from the
// forward map theta*_0 = theta_0 + sum_j c_j theta_j, theta*_j = s_j theta_j of each
// mean block (theta*_j = s_j theta_j for every j without centres), the identity on the
// other parameters. Layout: a centred model of two components with three mean
// parameters at 0, two other parameters at 6 and 7, an uncentred model of two mean
// parameters at 8, one more parameter at 10.
TEST_F(ScaleTest, DerivativesToTheDataScaleAgainstExplicitProducts)
{
    const int n = 11;
    ModelRecord* centred = addModel(3, 2, 0);
    ModelRecord* plain = addModel(2, 1, 8, DIST_NORMAL, false);
    plain->scales[0] = 0.7;
    std::vector<double> t(n * n, 0.0);
    for (int i = 0; i < n; ++i) t[i * n + i] = 1.0;
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 3; ++j) {
            const int o = 3 * b;
            t[(o + j) * n + (o + j)] = centred->scales[j];
            if (j > 0) t[o * n + (o + j)] = centred->centres[j];
        }
    for (int j = 0; j < 2; ++j) t[(8 + j) * n + (8 + j)] = plain->scales[j];
    const std::vector<double> g = randomVector(n);
    const std::vector<double> h = randomCovariance(random, n);
    auto hAt = [&](int i, int j) { return h[numPackedIndex(std::max(i, j), std::min(i, j))]; };

    std::vector<double> gradient = g, hessian = h;
    ASSERT_EQ(engDestandardizeDerivatives(state.get(), gradient.data(), hessian.data(), n), 0u);
    for (int i = 0; i < n; ++i) {
        double expected = 0.0;
        for (int k = 0; k < n; ++k) expected += t[k * n + i] * g[k];
        EXPECT_NEAR(gradient[i], expected, 1e-13 * (1 + std::fabs(expected))) << i;
        for (int j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) sum += t[k * n + i] * hAt(k, l) * t[l * n + j];
            EXPECT_NEAR(hessian[numPackedIndex(i, j)], sum, 1e-12 * (1 + std::fabs(sum))) << i << "," << j;
        }
    }

    // Either part alone, and nothing to do.
    std::vector<double> gradientOnly = g;
    ASSERT_EQ(engDestandardizeDerivatives(state.get(), gradientOnly.data(), nullptr, n), 0u);
    EXPECT_EQ(gradientOnly, gradient);
    std::vector<double> hessianOnly = h;
    ASSERT_EQ(engDestandardizeDerivatives(state.get(), nullptr, hessianOnly.data(), n), 0u);
    EXPECT_EQ(hessianOnly, hessian);
    EXPECT_EQ(engDestandardizeDerivatives(state.get(), nullptr, nullptr, n), 0u);

    // A vector too short for a model's blocks leaves that model's parameters alone.
    std::vector<double> shortGradient(g.begin(), g.begin() + 9);
    ASSERT_EQ(engDestandardizeDerivatives(state.get(), shortGradient.data(), nullptr, 9), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(shortGradient[i], gradient[i], 1e-13 * (1 + std::fabs(gradient[i])));
    EXPECT_EQ(shortGradient[8], g[8]);
}

// The conversion applies only where every model whose rows are standardized takes part.
TEST_F(ScaleTest, DerivativesConvertibleOnlyWhenEveryStandardizedModelTakesPart)
{
    ModelRecord* m = addModel(3, 2, 0);
    EXPECT_TRUE(engDerivativesConvertible(state.get()));
    m->noStandardize = 1;
    EXPECT_FALSE(engDerivativesConvertible(state.get()));
    m->noStandardize = 0;
    state->effectLevelRows = 1;
    EXPECT_FALSE(engDerivativesConvertible(state.get()));
    state->effectLevelRows = 0;
    state->standardizationMode = 0;
    EXPECT_FALSE(engDerivativesConvertible(state.get()));
}

}  // namespace
