// Instances of a Bayesian analysis brought to the fit set-up: a normal regression
// mixture of y on x over twelve rows, three workers, the Bayesian options of the test
// (ten kept samples by default), the estimation method chosen by the test.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/posterior_statistics.h"
#include "host/record_store.h"
#include "random/random.h"
#include "tables/tables.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/sample_store_rows.h"

namespace baytest {

inline std::string regressionCsv()
{
    std::string csv = "y,x\n";
    for (int i = 0; i < 12; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%.17g,%d\n", 1.0 + 0.5 * i + std::sin(i), i);
        csv += line;
    }
    return csv;
}

using samplerows::sampleStoreRows;

// Writing of the posterior sample has ended: its handle takes no more rows.
inline bool sampleStoreClosed(const BayesState* b)
{
    std::vector<double> row(64, 0.0);
    return b->sampleStore->ops->writeRow(b->sampleStore, b->sampleHandle, row.data()) == HOST_NOT_AVAILABLE;
}

class BayesTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        sampleTable = nullptr;
        bayes.iterations = 10;
        bayes.thinning = 1;
        options.bayes = &bayes;
        options.seed = 100;
        useWorkers(3);
    }

    // The instance over the regression data with `components` components; the method
    // is set after the models are final, as the option intake would have decided it.
    bool prepareModel(int32_t components, uint32_t method, uint32_t modelFlags = 0)
    {
        sampleTable = nullptr;
        if (!prepare(regressionCsv(), fittest::roles({"y"}), DIST_NORMAL, "x", components, modelFlags)) return false;
        state()->estimationMethod = method;
        state()->dataScaleMeans = 0;
        return true;
    }

    Status setUp() { return engSetupFit(instance, FIT_SETUP_BAYES); }

    WorkerContext* worker(int i) const { return state()->workers[i]; }
    BayesState* bayesState() const { return state()->bayesState; }

    // A posterior statistics object over an empty sample table, held by the state as
    // the samplers would leave it.
    void attachStatistics()
    {
        if (!sampleTable) sampleTable = tabCreateTable(instance, u"PosteriorSample", 0);
        Table* table = sampleTable;
        ASSERT_NE(table, nullptr);
        ExtensionHeader* extension = state()->statisticsExtension;
        ASSERT_NE(extension, nullptr);
        const PosteriorStatisticsCreate spec{1, 1, table, 0};
        auto create = reinterpret_cast<PosteriorStatisticsCreateFn>(extension->creator);
        PosteriorStatistics* object = create(extension, &spec, state()->journal);
        ASSERT_NE(object, nullptr);
        bayesState()->statistics = object;
    }

    static double uniform(RandomStream* s) { return s->variates.drawUniform(s); }

    // The first draws of a stream made the way every stream is, with the given seed.
    static std::vector<double> reference(uint32_t seed, int count)
    {
        RandomStream s{};
        s.seedValue = static_cast<double>(seed);
        EXPECT_EQ(rngInitStream(&s), 0);
        std::vector<double> out;
        for (int i = 0; i < count; ++i) out.push_back(uniform(&s));
        return out;
    }

    BayesOptions bayes{};
    Table* sampleTable = nullptr;  // in the instance's table set
};

// The status of a sampling pass that failEveryChain made fail.
inline constexpr Status CHAIN_FAILURE = 0x8C7F5152u;

// The kernels in use before failEveryChain, whose augmentation the others still run.
inline TaskKernels& kernelsBeforeFailure()
{
    static TaskKernels kernels{};
    return kernels;
}

inline Status failingAugment(WorkerContext* w, const uint8_t* rows, int64_t count, int64_t bytes)
{
    if (w->task == TASK_MCMC_LIKELIHOOD) return CHAIN_FAILURE;
    return kernelsBeforeFailure().augment(w, rows, count, bytes);
}

// Installs kernels whose sampling passes fail, so that no chain keeps a sample;
// engSetTaskKernels(nullptr) brings the defaults back.
inline void failEveryChain()
{
    kernelsBeforeFailure() = engTaskKernels();
    TaskKernels kernels = kernelsBeforeFailure();
    kernels.augment = failingAugment;
    engSetTaskKernels(&kernels);
}

}  // namespace baytest
