// The start cross-products pass run by the task engine: four workers against one, both
// against the sums taken directly over the rows, and the pass again after a reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/models.h"
#include "engine/options.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "numeric/sweep.h"
#include "tests/engine/task_fixture.h"

namespace {

using tasktest::NormalData;

constexpr int kColumns = 3;           // intercept and two covariates
constexpr int64_t kBlockRows = 16;    // several blocks per worker
constexpr double kShift = 0.5;

struct LinkCase {
    const char* name;
    uint32_t dist;
    uint32_t link;
};

const LinkCase kCases[] = {
    {"normal identity", DIST_NORMAL, LINK_IDENTITY},
    {"poisson log", DIST_POISSON, LINK_LOG},
    {"gamma reciprocal", DIST_GAMMA, LINK_RECIPROCAL},
};

// The packed sums of b^2 (x, z)(x, z)' over the rows, with z and b from the closed forms
// of each link (unit weights, no trials, no offsets).
std::vector<double> directSums(const NormalData& data, const LinkCase& c)
{
    const int n = kColumns + 1;
    std::vector<double> q(static_cast<size_t>(numPackedSize(n)), 0.0);
    for (int64_t r = 0; r < data.count; ++r) {
        const double* row = data.row(r);
        const double y = row[0];
        double z = y, b2 = 1.0;
        if (c.link == LINK_LOG) {
            const double mu = y > TOL_EPSILON ? y : y + kShift;
            if (!(mu > TOL_EPSILON)) continue;
            z = std::log(mu) + (y - mu) / mu;
            b2 = mu;  // d^2 / V = mu^2 / mu
        } else if (c.link == LINK_RECIPROCAL) {
            const double mu = std::fabs(y) > TOL_EPSILON ? y : y + kShift;
            z = 1.0 / mu + (y - mu) / (-mu * mu);
            b2 = mu * mu;  // d^2 / V = mu^4 / mu^2
        }
        std::vector<double> v(row + 1, row + 1 + kColumns);
        v.push_back(z);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) q[static_cast<size_t>(numPackedIndex(i, j))] += b2 * v[i] * v[j];
    }
    return q;
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double ulps)
{
    double scale = 1.0;
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    const double tolerance = ulps * std::numeric_limits<double>::epsilon() * scale;
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "entry " << k;
}

class StartCrossProductsPass : public tasktest::TaskTest {
protected:
    // One model over the harness rows; its sums land in `sums`.
    void useModel(EngineState* s, const LinkCase& c)
    {
        design.responseCount = 1;
        design.columnCount = kColumns;
        model = ModelRecord{};
        model.spec.dist = c.dist;
        model.spec.link = c.link;
        model.spec.design = &design;
        model.meanParams = kColumns;
        model.crossDim = kColumns + 1;
        model.hasEffects = 1;
        model.modelIndex = 1;
        sums.assign(static_cast<size_t>(numPackedSize(kColumns + 1)), -1.0);
        model.crossProducts = sums.data();
        s->modelsHead = &model;
        s->startShift = kShift;
    }

    // The model's sums after a start pass on the instance.
    std::vector<double> pass(EngineInstance* target, const LinkCase& c)
    {
        useModel(target->state, c);
        EXPECT_EQ(engRunTask(target, TASK_START_CROSSPRODUCTS), 0u);
        target->state->modelsHead = nullptr;  // the model is the test's
        return sums;
    }

    DesignInfo design{};
    ModelRecord model{};
    std::vector<double> sums;
};

TEST_F(StartCrossProductsPass, FourWorkersAgreeWithOneAndWithTheDirectSums)
{
    const NormalData data = tasktest::makeNormalData(203, kColumns);
    load(data, kBlockRows);
    EngineInstance* single = loadExtra(data, 1, kBlockRows);
    for (const LinkCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> four = pass(instance, c);
        const std::vector<double> one = pass(single, c);
        const std::vector<double> direct = directSums(data, c);
        expectNear(four, one, 8.0);
        expectNear(four, direct, 64.0);
    }
}

TEST_F(StartCrossProductsPass, APassAfterAResetGivesTheSameSums)
{
    const NormalData data = tasktest::makeNormalData(101, kColumns);
    load(data, kBlockRows);
    const LinkCase& c = kCases[1];
    const std::vector<double> before = pass(instance, c);
    ASSERT_EQ(engResetWorkers(state(), 1), 0u);
    tasktest::loadNormalRows(instance, data, kBlockRows, tasktest::THETA);
    const std::vector<double> after = pass(instance, c);
    expectNear(after, before, 0.0);
    expectNear(after, directSums(data, c), 64.0);
}

}  // namespace
