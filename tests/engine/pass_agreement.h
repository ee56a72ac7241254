// What the engine-level pass tests share: a fixture of instances made on one CSV data
// source, and the check of gradient passes over the same rows on four workers and on one
// against a log likelihood the test writes out from closed forms.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/instance.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "minihost/data_source/data_source.h"
#include "numeric/sweep.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {

// Minus the log likelihood at t, in long double; writes the sum of its terms' magnitudes
// to *magnitude when magnitude is not null.
using ObjectiveAt = std::function<long double(const std::vector<long double>& t, long double* magnitude)>;

struct PassReference {
    long double objective = 0;  // the written-out objective at theta
    double scale = 0;           // the magnitude of its terms, the scale of the tolerances
};

// Runs a gradient pass on both instances (their fits at theta): both give the written-out
// objective (to 1e-12 of its terms' magnitude) and its central differences (step 1e-6),
// four workers agree with one, no evaluation failed, and (with `packed`) every worker of
// the four keeps its rows packed for the row kernel.
inline PassReference expectGradientPassesAgree(EngineInstance* fourInstance, const FitVector* four,
                                               EngineInstance* oneInstance, const FitVector* one,
                                               const std::vector<double>& theta, const ObjectiveAt& objective,
                                               bool packed = true)
{
    PassReference ref;
    std::vector<long double> t(theta.begin(), theta.end());
    long double magnitude = 0;
    ref.objective = objective(t, &magnitude);
    ref.scale = static_cast<double>(magnitude);
    EXPECT_EQ(engRunTask(fourInstance, TASK_GRADIENT), 0u);
    EXPECT_EQ(engRunTask(oneInstance, TASK_GRADIENT), 0u);
    EXPECT_NEAR(one->objective, static_cast<double>(ref.objective), 1e-12 * ref.scale);
    EXPECT_NEAR(four->objective, one->objective, 1e-13 * ref.scale);
    for (size_t j = 0; j < t.size(); ++j) {
        const long double saved = t[j], h = 1e-6L;
        t[j] = saved + h;
        const long double up = objective(t, nullptr);
        t[j] = saved - h;
        const long double down = objective(t, nullptr);
        t[j] = saved;
        const double derivative = static_cast<double>((up - down) / (2 * h));
        EXPECT_NEAR(one->gradient[j], derivative, 1e-6 * (1.0 + std::fabs(derivative))) << j;
        EXPECT_NEAR(four->gradient[j], one->gradient[j], 1e-12 * (1.0 + std::fabs(one->gradient[j]))) << j;
    }
    EXPECT_EQ(fourInstance->state->failedEvaluations, 0);
    for (int32_t i = 0; packed && i < fourInstance->state->workerCount; ++i)
        EXPECT_NE(fourInstance->state->workers[i]->runRows, nullptr) << i;
    return ref;
}

// The general way, every row on its own (the pass left unprepared, from here on for the
// test), gives the instance's gradient pass the objective inRuns (to 1e-13 of scale) and
// the gradient of the runs.
inline void expectTheGeneralWayAgrees(EngineInstance* instance, const FitVector* fit, double inRuns,
                                      const std::vector<double>& gradient, double scale)
{
    TaskKernels kernels = engTaskKernels();
    kernels.preparePass = [](WorkerContext*) {};
    engSetTaskKernels(&kernels);
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    EXPECT_NEAR(fit->objective, inRuns, 1e-13 * scale);
    for (size_t j = 0; j < gradient.size(); ++j)
        EXPECT_NEAR(fit->gradient[j], gradient[j], 1e-12 * (1.0 + std::fabs(gradient[j]))) << j;
}

// The Hessian passes of both instances (fits of p parameters) agree, and the four-worker
// instance's passes taken the general way (the pass left unprepared, every row on its
// own) give what its runs gave: the gradient pass's objective (to 1e-13 of scale) and
// gradient, and the Hessian. Leaves the engine's task kernels replaced (SourcePassTest
// restores them).
inline void expectHessiansAndTheGeneralWayAgree(EngineInstance* fourInstance, const FitVector* four,
                                                EngineInstance* oneInstance, const FitVector* one, size_t p,
                                                double scale)
{
    ASSERT_EQ(engRunTask(fourInstance, TASK_HESSIAN), 0u);
    ASSERT_EQ(engRunTask(oneInstance, TASK_HESSIAN), 0u);
    const std::vector<double> hessian(one->hessian, one->hessian + numPackedSize(static_cast<int64_t>(p)));
    for (size_t e = 0; e < hessian.size(); ++e)
        EXPECT_NEAR(four->hessian[e], hessian[e], 1e-11 * (1.0 + std::fabs(hessian[e]))) << e;

    ASSERT_EQ(engRunTask(fourInstance, TASK_GRADIENT), 0u);
    const std::vector<double> gradient(four->gradient, four->gradient + p);
    expectTheGeneralWayAgrees(fourInstance, four, four->objective, gradient, scale);
    ASSERT_EQ(engRunTask(fourInstance, TASK_HESSIAN), 0u);
    for (size_t e = 0; e < hessian.size(); ++e)
        EXPECT_NEAR(four->hessian[e], hessian[e], 1e-11 * (1.0 + std::fabs(hessian[e]))) << e;
}

// A test of passes over instances made on one CSV data source: after the test the task
// kernels are the engine's again, and the instances, the source and its file are gone.
class SourcePassTest : public EngineTest {
protected:
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        for (EngineInstance*& made : instances)
            if (made) engDestroyInstance(&made);
        if (source) mh::closeDataSource(source);
        std::remove(path.c_str());
        EngineTest::TearDown();
    }

    std::vector<EngineInstance*> instances;
    DataSource* source = nullptr;
    std::string path;
};

}  // namespace enginetest
