// The Pearson pass of the task engine over stored rows of a two-component Poisson
// mixture with the real predicted moments, against the statistic summed here.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/models.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "tests/engine/task_fixture.h"

namespace {

constexpr int kComponents = 2;
const double kIntercepts[kComponents] = {0.2, 1.9};  // log of each component's mean
const double kMixing[kComponents] = {0.35, 0.65};

// Rows (y, 1, 0) drawn from the mixture; the design value 0 stands in the place of the
// mixing parameter, which the model's design does not reach.
tasktest::NormalData poissonMixtureRows(int64_t count)
{
    tasktest::NormalData data;
    data.q = 2;
    data.count = count;
    std::mt19937_64 generator(11);
    std::bernoulli_distribution second(kMixing[1]);
    for (int64_t i = 0; i < count; ++i) {
        std::poisson_distribution<int> draw(std::exp(kIntercepts[second(generator) ? 1 : 0]));
        data.rows.push_back(draw(generator));
        data.rows.push_back(1.0);
        data.rows.push_back(0.0);
    }
    return data;
}

// sum of w (y - mu)^2 / var over the rows, mu and var the mixture's mean and variance.
double pearsonReference(const tasktest::NormalData& data, double weight)
{
    double mean = 0.0, second = 0.0;
    for (int k = 0; k < kComponents; ++k) {
        const double lambda = std::exp(kIntercepts[k]);
        mean += kMixing[k] * lambda;
        second += kMixing[k] * (lambda + lambda * lambda);
    }
    const double variance = second - mean * mean;
    double sum = 0.0;
    for (int64_t i = 0; i < data.count; ++i) {
        const double r = data.row(i)[0] - mean;
        sum += weight * r * r / variance;
    }
    return sum;
}

class PearsonPass : public tasktest::TaskTest {
protected:
    // A Poisson model with a log link and an intercept per component, its blocks laid
    // out on every worker by the engine, and constant mixing probabilities: the pass
    // takes them from the last parameter, the logit of the first component's.
    void layOutMixture()
    {
        design.responseCount = 1;
        model.spec.dist = DIST_POISSON;
        model.spec.link = LINK_LOG;
        model.spec.design = &design;
        model.hasEffects = 1;
        model.meanParams = 1;
        model.meanOffset = 0;
        model.currentComponents = kComponents;
        model.modelIndex = 1;
        state()->modelsHead = &model;
        state()->componentCount = kComponents;
        state()->constantMixing = 1;
        for (int i = 0; i < state()->workerCount; ++i) {
            WorkerContext* w = worker(i);
            ThreadWorkspace* ws = w->workspace;
            ws->blocks = tasktest::allocate<ComponentBlock>(w->pool, kComponents);
            ws->blockCount = kComponents;
            ws->priorMixing = tasktest::allocate<double>(w->pool, kComponents);
            ws->componentSlots = kComponents;
            w->components = kComponents;
            ASSERT_EQ(engBuildComponentBlocks(w), 0u);
        }
        double* theta = state()->fitVector->values;
        for (int k = 0; k < kComponents; ++k) theta[k] = kIntercepts[k];
        theta[kComponents] = std::log(kMixing[0] / kMixing[1]);
    }

    DesignInfo design{};
    ModelRecord model{};
};

TEST_F(PearsonPass, SumsTheSquaredResidualsOverThePredictedVariance)
{
    const tasktest::NormalData data = poissonMixtureRows(503);
    load(data, 64);
    layOutMixture();
    ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
    EXPECT_NEAR(state()->pearsonSum, pearsonReference(data, 1.0), 1e-9 * pearsonReference(data, 1.0));

    double weight = 2.5;  // the weight divides the predicted variance, and counts once
    for (int i = 0; i < state()->workerCount; ++i) worker(i)->weight = &weight;
    ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
    EXPECT_NEAR(state()->pearsonSum, pearsonReference(data, 2.5), 1e-9 * pearsonReference(data, 2.5));

    weight = MISSING_DOT;  // no variance can be formed: the pass fails
    EXPECT_NE(engRunTask(instance, TASK_PEARSON), 0u);
    EXPECT_TRUE(engIsMissing(state()->pearsonSum));
    for (int i = 0; i < state()->workerCount; ++i) worker(i)->weight = nullptr;
}

}  // namespace
