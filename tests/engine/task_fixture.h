// The engine fixture with four workers that hold the rows of a normal regression and
// the stand-in likelihood installed, for the tests of the task engine and its override.
#pragma once
#include <vector>

#include "engine/instance.h"
#include "engine/tasks.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/task_harness.h"

namespace tasktest {

inline const std::vector<double> THETA = {0.4, 1.3, -0.8, 0.9};  // three coefficients and sigma

class TaskTest : public enginetest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        threads.threadsGiven = 1;
        threads.threadCount = 4;
        options.threads = &threads;
        engSetRowKernel(normalKernel);
    }
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        for (EngineInstance*& extra : extras) engDestroyInstance(&extra);
        if (instance) {
            state()->modelsHead = nullptr;  // the tests' models are not the instance's
            state()->executor = nullptr;
        }
        EngineTest::TearDown();
    }

    // The fixture's instance with its workers holding the rows.
    FitVector* load(const NormalData& data, int64_t blockRows = 100)
    {
        EXPECT_NE(create(), nullptr);
        return loadNormalRows(instance, data, blockRows, THETA);
    }

    // Another instance with `workers` workers over the same rows.
    EngineInstance* loadExtra(const NormalData& data, int32_t workers, int64_t blockRows = 100)
    {
        EngineInstance* extra = createInstance(source, parent, workers);
        EXPECT_NE(extra, nullptr);
        extras.push_back(extra);
        loadNormalRows(extra, data, blockRows, THETA);
        return extra;
    }

    WorkerContext* worker(int i) const { return state()->workers[i]; }

    bool anyWorkerFailed() const
    {
        for (int i = 0; i < state()->workerCount; ++i)
            if (worker(i)->failed) return true;
        return false;
    }

    ThreadOptions threads{};
    std::vector<EngineInstance*> extras;
};

}  // namespace tasktest
