// The start cross-products kernel on hand-built rows: each matrix against the working
// response, root weight and variance worked out in the test from their closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/models.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/starting_values.h"
#include "estimation/variants.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "numeric/sweep.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kShift = 0.5;
constexpr double kMissingSlot = -1.0;  // a fixture slot that is absent from the row

// Dense lower triangle of a packed matrix against the packed expectation, within a few
// ulps of the largest magnitude.
void expectPackedNear(const double* actual, const std::vector<double>& expected)
{
    double scale = 0.0;
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    const double tolerance = 64.0 * std::numeric_limits<double>::epsilon() * std::max(scale, 1.0);
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "entry " << k;
}

// Adds b^2 v v' to the packed matrix q.
void addOuter(std::vector<double>& q, const std::vector<double>& v, double b2)
{
    const int64_t n = static_cast<int64_t>(v.size());
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) q[numPackedIndex(i, j)] += b2 * v[i] * v[j];
}

// Rows of [y, weight, frequency, trials, x of every model, one offset per model], each
// slot present or not, copied into one worker by the kernel.
struct KernelFixture {
    ToleranceOptions tolerances{};
    EngineState state{};
    WorkerContext worker{};
    ThreadWorkspace workspace{};
    DesignInfo design{};
    std::vector<ModelRecord> models;
    std::vector<std::vector<double>> matrices;
    std::vector<double*> matrixSlots;
    std::unique_ptr<double[]> row;
    std::unique_ptr<double[]> scratch;
    std::vector<double> parameters;
    int width = 0;

    // `widths`: the design values per model in the row; `withMatrix`: which models own one.
    KernelFixture(std::vector<ModelRecord> list, const std::vector<int>& widths, const std::vector<bool>& withMatrix,
                  uint32_t task = TASK_START_CROSSPRODUCTS)
        : models(std::move(list))
    {
        tolerances.epsilon = TOL_EPSILON;
        state.options.tolerances = &tolerances;
        state.startShift = kShift;
        state.responseCount = 1;
        design.responseCount = 1;
        const size_t n = models.size();
        int designWidth = 0;
        int largest = 0;
        for (size_t i = 0; i < n; ++i) {
            designWidth += widths[i];
            largest = std::max(largest, models[i].meanParams);
        }
        width = 4 + designWidth + static_cast<int>(n);
        row.reset(new double[static_cast<size_t>(width)]());
        worker.row = reinterpret_cast<uint8_t*>(row.get());
        worker.rowBytes = static_cast<int64_t>(sizeof(double)) * width;
        worker.response = row.get();
        worker.weight = row.get() + 1;
        worker.frequency = row.get() + 2;
        worker.trials = row.get() + 3;
        worker.x = row.get() + 4;
        worker.offsets = row.get() + 4 + designWidth;
        // Exactly the scratch of the largest model: the row vector, the response, the mean
        // and the variance.
        worker.categoryScratchLength = largest + 1 + 3;
        scratch.reset(new double[static_cast<size_t>(worker.categoryScratchLength)]());
        worker.categoryScratch = scratch.get();
        worker.state = &state;
        worker.task = static_cast<int32_t>(task);
        worker.workspace = &workspace;
        matrices.resize(n);
        matrixSlots.assign(n, nullptr);
        for (size_t i = 0; i < n; ++i) {
            models[i].spec.design = &design;
            models[i].modelIndex = static_cast<int32_t>(i) + 1;
            if (i + 1 < n) models[i].next = &models[i + 1];
            if (!withMatrix[i]) continue;
            matrices[i].assign(static_cast<size_t>(numPackedSize(models[i].meanParams + 1)), 0.0);
            matrixSlots[i] = matrices[i].data();
        }
        state.modelsHead = models.data();
        worker.crossProducts = matrixSlots.data();
    }

    void setScale(int32_t model, double value)
    {
        parameters.assign(1, value);
        models[static_cast<size_t>(model)].hasScale = 1;
        models[static_cast<size_t>(model)].scaleOffset = 0;
        workspace.parameters = parameters.data();
        workspace.parameterCount = 1;
    }

    // Drops the slots the data do not have (an absent weight, frequency or trials).
    void withoutSlots(bool weight, bool frequency, bool trials)
    {
        if (!weight) worker.weight = nullptr;
        if (!frequency) worker.frequency = nullptr;
        if (!trials) worker.trials = nullptr;
    }

    // Runs the full build on a copy of the matrices first, then the generic one; the two
    // agree to a few ulps of the sums of the absolute contributions.
    Status run(const std::vector<std::vector<double>>& rows)
    {
        std::vector<double> block;
        for (const auto& r : rows) block.insert(block.end(), r.begin(), r.end());
        const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
        const auto count = static_cast<int64_t>(rows.size());
        if (!fullBuildRuns()) return generic::mleAccumulateStartCrossProducts(&worker, bytes, count, worker.rowBytes);
        const std::vector<std::vector<double>> before = matrices;
        const Status fullStatus = full::mleAccumulateStartCrossProducts(&worker, bytes, count, worker.rowBytes);
        const std::vector<std::vector<double>> fromFull = matrices;
        matrices = before;
        for (size_t i = 0; i < matrices.size(); ++i) matrixSlots[i] = matrices[i].empty() ? nullptr : matrices[i].data();
        const Status status = generic::mleAccumulateStartCrossProducts(&worker, bytes, count, worker.rowBytes);
        EXPECT_EQ(status, fullStatus);
        for (size_t i = 0; i < matrices.size(); ++i) {
            EXPECT_TRUE(arraysAgree(matrices[i].data(), fromFull[i].data(), matrices[i].size(),
                                    largestMagnitude(matrices[i].data(), matrices[i].size()), 16))
                << "matrix " << i;
        }
        return status;
    }
};

ModelRecord model(uint32_t dist, uint32_t link, int32_t meanParams)
{
    ModelRecord m{};
    m.spec.dist = dist;
    m.spec.link = link;
    m.meanParams = meanParams;
    m.hasEffects = 1;
    return m;
}

// ---------------------------------------------------------------------------
// One row under one model: the working response z and root weight b of the row come
// out of the matrix as b^2 (1, x, z)(1, x, z)'.

struct WorkingCase {
    const char* name;
    uint32_t dist;
    uint32_t link;
    double y;
    double trials;      // kMissingSlot: no trials
    double linkPower;
    double scale;       // kMissingSlot: no scale parameter
    double eta, d, mu;  // expected linear predictor, dmu/deta and working mean
    double variance;    // the variance function at mu
    double response;    // y on the scale the working mean is taken on (per trial)
};

std::vector<WorkingCase> workingCases()
{
    const double eps = TOL_EPSILON;
    const double ln = std::log(0.25 / 0.75);
    const double binomialP = 10.5 / 11.0;
    const double logHalf = std::log(0.5);
    const double cloglogEta = std::log(std::log(4.0));
    const double probitEta = 0.6744897501960817;  // the standard normal quantile at 3/4
    const double loglogEta = -std::log(-std::log(0.25));
    const double probitD = std::exp(-0.5 * probitEta * probitEta) / std::sqrt(2.0 * std::numbers::pi);
    return {
        {"bernoulli logit, y = 0", DIST_BINARY, LINK_LOGIT, 0.0, kMissingSlot, 0, kMissingSlot, ln, 0.1875, 0.25,
         0.1875, 0.0},
        {"binomial logit, 10 of 10", DIST_BINOMIAL, LINK_LOGIT, 10.0, 10.0, 0, kMissingSlot, std::log(21.0),
         binomialP * (1 - binomialP), binomialP, binomialP * (1 - binomialP) / 10.0, 1.0},
        {"poisson log, y = 0", DIST_POISSON, LINK_LOG, 0.0, kMissingSlot, 0, kMissingSlot, logHalf, 0.5, 0.5, 0.5,
         0.0},
        {"normal identity", DIST_NORMAL, LINK_IDENTITY, 2.5, kMissingSlot, 0, 4.0, 2.5, 1.0, 2.5, 1.0, 2.5},
        {"lognormal identity", DIST_LOGNORMAL, LINK_IDENTITY, 3.0, kMissingSlot, 0, 0.7, std::log(3.0), 1.0,
         std::log(3.0), 1.0, std::log(3.0)},
        {"lognormal at 0: clamped log", DIST_LOGNORMAL, LINK_IDENTITY, 0.0, kMissingSlot, 0, kMissingSlot,
         std::log(eps) - 1.0, 1.0, std::log(eps) - 1.0, 1.0, std::log(eps) - 1.0},
        {"gamma reciprocal", DIST_GAMMA, LINK_RECIPROCAL, 2.0, kMissingSlot, 0, 3.0, 0.5, -4.0, 2.0, 4.0, 2.0},
        {"bernoulli probit, y = 1", DIST_BINARY, LINK_PROBIT, 1.0, kMissingSlot, 0, kMissingSlot, probitEta, probitD,
         0.75, 0.1875, 1.0},
        {"bernoulli cloglog, y = 1", DIST_BINARY, LINK_CLOGLOG, 1.0, kMissingSlot, 0, kMissingSlot, cloglogEta,
         std::log(4.0) * 0.25, 0.75, 0.1875, 1.0},
        {"bernoulli loglog, y = 0", DIST_BINARY, LINK_LOGLOG, 0.0, kMissingSlot, 0, kMissingSlot, loglogEta,
         0.25 * -std::log(0.25), 0.25, 0.1875, 0.0},
        {"poisson power 2", DIST_POISSON, LINK_POWER, 3.0, kMissingSlot, 2.0, kMissingSlot, 9.0, 1.0 / 6.0, 3.0,
         3.0, 3.0},
        {"inverse gaussian reciprocal square", DIST_INVERSE_GAUSSIAN, LINK_RECIPROCAL_SQUARE, 2.0, kMissingSlot, 0,
         kMissingSlot, 0.25, -4.0, 2.0, 8.0, 2.0},
        {"negative binomial log with scale", DIST_NEGATIVE_BINOMIAL, LINK_LOG, 4.0, kMissingSlot, 0, 0.5,
         std::log(4.0), 4.0, 4.0, 4.0 + 0.5 * 16.0, 4.0},
        {"power near 0 acts as log", DIST_POISSON, LINK_POWER, 0.0, kMissingSlot, 0.0, kMissingSlot, logHalf, 0.5,
         0.5, 0.5, 0.0},
        {"binomial log, 0 trials", DIST_BINOMIAL, LINK_LOG, 0.0, 0.0, 0, kMissingSlot, std::log(0.5 / 0.5), 1.0,
         1.0, 0.0, 0.0},
    };
}

TEST(StartCrossProducts, OneRowGivesTheWorkingResponseAndWeight)
{
    const double x1 = 0.75;
    for (const WorkingCase& c : workingCases()) {
        SCOPED_TRACE(c.name);
        ModelRecord m = model(c.dist, c.link, 2);
        m.spec.linkPower = c.linkPower;
        m.usesTrials = c.trials != kMissingSlot;
        KernelFixture f({m}, {2}, {true});
        f.withoutSlots(false, false, c.trials != kMissingSlot);
        if (c.scale != kMissingSlot) f.setScale(0, c.scale);
        ASSERT_EQ(f.run({{c.y, 0, 0, c.trials, 1.0, x1, 0.0}}), 0u);

        const double v = std::fabs(c.variance) < TOL_EPSILON ? 2.0 * TOL_EPSILON : std::fabs(c.variance);
        const double z = c.eta + (c.response - c.mu) / c.d;
        std::vector<double> expected(static_cast<size_t>(numPackedSize(3)), 0.0);
        addOuter(expected, {1.0, x1, z}, c.d * c.d / v);
        expectPackedNear(f.matrices[0].data(), expected);
    }
}

// ---------------------------------------------------------------------------
// A block of rows under three models, the middle one without a matrix: weights,
// frequencies and offsets enter, rows that cannot contribute add nothing, and the design
// values of the third model are found past those of the second.

TEST(StartCrossProducts, ABlockSumsTheRowsThatContribute)
{
    KernelFixture f({model(DIST_NORMAL, LINK_IDENTITY, 2), model(DIST_POISSON, LINK_LOG, 3),
                     model(DIST_POISSON, LINK_LOG, 2)},
                    {2, 3, 2}, {true, false, true});
    f.withoutSlots(true, true, false);
    const double M = MISSING_DOT;
    // y, weight, frequency, trials, x of model 1 (2), model 2 (3), model 3 (2), offsets (3).
    const std::vector<std::vector<double>> rows = {
        {2.0, 1.0, 1.0, 0, 1, 0.5, 9, 9, 9, 1, -0.5, 0, 0, 0},
        {3.0, 2.0, 3.0, 0, 1, -1.0, 9, 9, 9, 1, 2.0, 0.25, 0, 0.5},
        {M, 1.0, 1.0, 0, 1, 2.0, 9, 9, 9, 1, 1.0, 0, 0, 0},     // missing response
        {1.0, 1.0, 0.0, 0, 1, 3.0, 9, 9, 9, 1, 4.0, 0, 0, 0},   // zero frequency
        {1.0, -2.0, 1.0, 0, 1, 3.0, 9, 9, 9, 1, 4.0, 0, 0, 0},  // negative weight
        {5.0, M, 1.0, 0, 1, 3.0, 9, 9, 9, 1, 4.0, 0, 0, 0},     // missing weight
        {0.0, 0.5, 2.0, 0, 1, 1.5, 9, 9, 9, 1, -2.0, 0, 0, -0.25},
    };
    ASSERT_EQ(f.run(rows), 0u);

    std::vector<double> normal(static_cast<size_t>(numPackedSize(3)), 0.0);
    std::vector<double> poisson(static_cast<size_t>(numPackedSize(3)), 0.0);
    for (const auto& r : rows) {
        const double y = r[0], w = r[1], freq = r[2];
        if (engIsMissing(y) || engIsMissing(w) || !(w > 0) || !(freq > 0)) continue;
        // Normal, identity: z = y - offset, unit variance without a scale.
        addOuter(normal, {r[4], r[5], y - r[11]}, w * freq);
        // Poisson, log: mu = y, or the shifted y + 1/2 at 0; V = mu, d = mu.
        const double mu = y > TOL_EPSILON ? y : y + kShift;
        const double z = std::log(mu) + (y - mu) / mu - r[13];
        addOuter(poisson, {r[9], r[10], z}, w * freq * mu);
    }
    expectPackedNear(f.matrices[0].data(), normal);
    expectPackedNear(f.matrices[2].data(), poisson);
    EXPECT_TRUE(f.matrices[1].empty());
}

// Rows that no link can bring into its domain are skipped for that model alone.
TEST(StartCrossProducts, RowsOutsideALinksDomainAreSkipped)
{
    struct Case {
        const char* name;
        uint32_t dist, link;
        double y;
    };
    const Case cases[] = {
        {"log of a negative shifted response", DIST_POISSON, LINK_LOG, -3.0},
        {"reciprocal square below its range", DIST_INVERSE_GAUSSIAN, LINK_RECIPROCAL_SQUARE, 1e80},
        {"logit of a proportion still outside", DIST_BINARY, LINK_LOGIT, -5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelFixture f({model(c.dist, c.link, 1), model(DIST_NORMAL, LINK_IDENTITY, 1)}, {1, 1}, {true, true});
        f.withoutSlots(false, false, false);
        ASSERT_EQ(f.run({{c.y, 0, 0, 0, 1.0, 1.0, 0, 0}}), 0u);
        for (double v : f.matrices[0]) EXPECT_EQ(v, 0.0);
        std::vector<double> normal(3, 0.0);
        addOuter(normal, {1.0, c.y}, 1.0);
        expectPackedNear(f.matrices[1].data(), normal);
    }
}

// ---------------------------------------------------------------------------
// The design pass: the first response and sqrt(weight frequency), no link.

TEST(StartCrossProducts, TheDesignPassTakesTheResponseAsItIs)
{
    KernelFixture f({model(DIST_POISSON, LINK_LOG, 2)}, {2}, {true}, TASK_DESIGN_CROSSPRODUCTS);
    f.withoutSlots(true, true, false);
    const std::vector<std::vector<double>> rows = {
        {-3.0, 2.0, 1.0, 0, 1, 0.5, 0},
        {0.0, 1.0, 4.0, 0, 1, -1.0, 0},
        {MISSING_DOT, 1.0, 1.0, 0, 1, 2.0, 0},
        {7.0, 1.0, 0.0, 0, 1, 2.0, 0},
    };
    ASSERT_EQ(f.run(rows), 0u);
    std::vector<double> expected(static_cast<size_t>(numPackedSize(3)), 0.0);
    addOuter(expected, {1, 0.5, -3.0}, 2.0);
    addOuter(expected, {1, -1.0, 0.0}, 4.0);
    expectPackedNear(f.matrices[0].data(), expected);
}

TEST(StartCrossProducts, OtherPassesAndOversizedRowsLeaveTheMatricesAlone)
{
    KernelFixture f({model(DIST_NORMAL, LINK_IDENTITY, 1)}, {1}, {true}, TASK_SCORE);
    const std::vector<double> r = {1.0, 1, 1, 0, 1, 1, 0};
    EXPECT_EQ(mleAccumulateStartCrossProducts(&f.worker, reinterpret_cast<const uint8_t*>(r.data()), 1,
                                              f.worker.rowBytes),
              0u);
    f.worker.task = TASK_START_CROSSPRODUCTS;
    EXPECT_EQ(mleAccumulateStartCrossProducts(&f.worker, reinterpret_cast<const uint8_t*>(r.data()), 1,
                                              f.worker.rowBytes + 8),
              HOST_BAD_ARGUMENT);
    f.worker.categoryScratchLength = 2;  // less than the row vector and the response need
    EXPECT_EQ(f.run({r}), HOST_BAD_ARGUMENT);
    for (double v : f.matrices[0]) EXPECT_EQ(v, 0.0);
}

// ---------------------------------------------------------------------------
// Effect-level rows: one design column per effect, mapped to its parameter.

TEST(StartCrossProducts, EffectLevelRowsTouchOnlyTheirColumns)
{
    // Columns 0 (intercept), 1..3 (levels of a), 4..5 (levels of b); column 3 has no
    // parameter of its own.
    std::vector<int32_t> columnMap = {0, 1, 2, -1, 3, 4};
    ModelRecord m = model(DIST_POISSON, LINK_LOG, 5);
    m.columnMap = columnMap.data();
    KernelFixture f({m}, {3}, {true});
    f.design.columnCount = 6;
    f.design.effectCount = 3;
    f.state.effectLevelRows = 1;
    f.withoutSlots(true, false, false);
    const std::vector<std::vector<double>> rows = {
        {2.0, 1.5, 0, 0, 0, 1, 4, 0},
        {0.0, 2.0, 0, 0, 0, 3, 5, 0},  // the level without a parameter adds nothing for it
        {5.0, 1.0, 0, 0, 0, 2, 9, 0},  // a column past the design is no column
    };
    ASSERT_EQ(f.run(rows), 0u);
    std::vector<double> expected(static_cast<size_t>(numPackedSize(6)), 0.0);
    for (const auto& r : rows) {
        std::vector<double> v(6, 0.0);
        for (int e = 4; e < 7; ++e) {
            const int col = static_cast<int>(r[static_cast<size_t>(e)]);
            if (col >= 0 && col < 6 && columnMap[static_cast<size_t>(col)] >= 0)
                v[static_cast<size_t>(columnMap[static_cast<size_t>(col)])] = 1.0;
        }
        const double y = r[0];
        const double mu = y > TOL_EPSILON ? y : y + kShift;
        v[5] = std::log(mu) + (y - mu) / mu;
        addOuter(expected, v, r[1] * mu);
    }
    expectPackedNear(f.matrices[0].data(), expected);
}

}  // namespace
