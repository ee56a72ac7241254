// The clears and the sums of the workers' MCMC buffers around the augmentation passes,
// on hand-made workers: for each pass and each of the sampler's flag bytes, which
// buffers a worker clears and which the driving thread adds into worker 0's, and the
// log-likelihood constant the first component's sum takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "tests/support/mcmc_buffers.h"

namespace {

constexpr int32_t K = 2;
constexpr int32_t kWorkers = 3;
constexpr double kConstant = -4.5;  // the first model's log-likelihood constant

// The buffers a pass may touch, by name.
enum Buffer { COUNTS, RESIDUALS, SAVED_RESIDUALS, WEIGHTS, RESPONSES, FAILURES, LOGLIK, MATRIX, DRAWN_INDEX, SCALES };
const char* const kNames[] = {"componentCounts", "residualSums", "saved residualSums", "weightSums", "responseSums",
                              "failureSums",     "componentLogLik", "blockMatrices", "drawnIndex", "scaleStatistics"};

class McmcSumsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        model.logLikConstant = kConstant;
        state->modelsHead = &model;
        state->bayesState = &bayes;
        state->workerCount = kWorkers;
        state->workers = pointers;
        for (int32_t i = 0; i < kWorkers; ++i) {
            buffers.push_back(std::make_unique<mcmcbuf::WorkerBuffers>(K, 2, 0, 1.0 + i));
            WorkerContext& w = workers[i];
            w.index = i;
            w.components = K;
            w.state = state.get();
            w.mcmcSums = &buffers.back()->sums;
            w.mcmcAlloc = &buffers.back()->blocks;
            pointers[i] = &w;
        }
    }

    // Every buffer of worker i filled with i + 1.
    void fill(int32_t i)
    {
        mcmcbuf::WorkerBuffers& b = *buffers[static_cast<size_t>(i)];
        const double v = i + 1.0;
        for (int32_t k = 0; k < K; ++k) b.counts[static_cast<size_t>(k)] = i + 1;
        for (double& x : b.residuals) x = v;
        for (double& x : b.gibbs) x = v;
        for (auto& m : b.matrices)
            for (double& x : m) x = v;
        b.blocks.drawnIndex = i + 1;
    }

    // The value of one buffer of worker i (its first element, or for MATRIX its last).
    double value(int32_t i, Buffer buffer) const
    {
        const mcmcbuf::WorkerBuffers& b = *buffers[static_cast<size_t>(i)];
        switch (buffer) {
        case COUNTS: return static_cast<double>(b.counts[1]);
        case RESIDUALS: return b.residuals[1];
        case SAVED_RESIDUALS: return b.residuals[K + 1];
        case WEIGHTS: return b.sums.weightSums[1];
        case RESPONSES: return b.sums.responseSums[1];
        case FAILURES: return b.sums.failureSums[1];
        case LOGLIK: return b.sums.componentLogLik[1];
        case MATRIX: return b.matrices[1].back();
        case DRAWN_INDEX: return static_cast<double>(b.blocks.drawnIndex);
        case SCALES: return b.sums.scaleStatistics[1];
        }
        return 0.0;
    }

    void flags(const std::vector<uint8_t>& bytes)
    {
        bayes.drawInAugmentation = bytes[0];
        bayes.conjugateUpdate = bytes[1];
        bayes.conjugate = bytes[2];
        bayes.coefficientBlocks = bytes[3];
    }

    std::unique_ptr<EngineState> state = std::make_unique<EngineState>();
    ModelRecord model{};
    BayesState bayes{};
    WorkerContext workers[kWorkers]{};
    WorkerContext* pointers[kWorkers]{};
    std::vector<std::unique_ptr<mcmcbuf::WorkerBuffers>> buffers;
};

struct Case {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> flags;  // drawInAugmentation, conjugateUpdate, conjugate, coefficientBlocks
    std::vector<Buffer> cleared;
    std::vector<Buffer> summed;
};

const Case kCases[] = {
    {"likelihood, no flag", TASK_MCMC_LIKELIHOOD, {0, 0, 0, 0}, {RESIDUALS, LOGLIK}, {RESIDUALS, LOGLIK}},
    {"likelihood, drawInAugmentation", TASK_MCMC_LIKELIHOOD, {1, 0, 0, 0}, {RESIDUALS, LOGLIK, COUNTS},
     {RESIDUALS, LOGLIK, COUNTS}},
    {"likelihood, conjugateUpdate", TASK_MCMC_LIKELIHOOD, {0, 1, 0, 0}, {RESIDUALS, LOGLIK},
     {RESIDUALS, LOGLIK, WEIGHTS, RESPONSES, FAILURES}},
    {"likelihood, conjugate", TASK_MCMC_LIKELIHOOD, {0, 0, 1, 0}, {RESIDUALS, LOGLIK, COUNTS, WEIGHTS, RESPONSES, FAILURES},
     {RESIDUALS, LOGLIK, COUNTS}},
    {"likelihood, conjugate sampler", TASK_MCMC_LIKELIHOOD, {0, 1, 1, 0},
     {RESIDUALS, LOGLIK, COUNTS, WEIGHTS, RESPONSES, FAILURES},
     {RESIDUALS, LOGLIK, COUNTS, WEIGHTS, RESPONSES, FAILURES}},
    {"likelihood, coefficientBlocks", TASK_MCMC_LIKELIHOOD, {0, 0, 0, 1}, {RESIDUALS, LOGLIK, MATRIX, DRAWN_INDEX},
     {RESIDUALS, LOGLIK, MATRIX}},
    {"likelihood, blocks and updates", TASK_MCMC_LIKELIHOOD, {1, 1, 0, 1},
     {RESIDUALS, LOGLIK, MATRIX, DRAWN_INDEX, COUNTS}, {RESIDUALS, LOGLIK, MATRIX, COUNTS}},
    // An allocation pass also sums the residuals of the components it draws.
    {"allocation", TASK_MCMC_ALLOCATE, {0, 0, 0, 0}, {RESIDUALS, LOGLIK, COUNTS, DRAWN_INDEX},
     {RESIDUALS, LOGLIK, COUNTS}},
    {"allocation, every flag", TASK_MCMC_ALLOCATE, {1, 1, 1, 1}, {RESIDUALS, LOGLIK, COUNTS, DRAWN_INDEX},
     {RESIDUALS, LOGLIK, COUNTS}},
};

bool contains(const std::vector<Buffer>& list, Buffer b)
{
    for (Buffer x : list)
        if (x == b) return true;
    return false;
}

// A worker clears the buffers its pass adds to and nothing else; the reduction adds the
// other workers' (2 + 3) into worker 0's (1) for exactly the buffers the pass sums. The
// saved residual sums and the scale statistics are never touched.
TEST_F(McmcSumsTest, ClearsAndSumsFollowThePassAndTheFlags)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        flags(c.flags);
        model.logLikConstant = 0.0;
        for (int32_t i = 0; i < kWorkers; ++i) {
            fill(i);
            workers[i].task = static_cast<int32_t>(c.kind);
        }
        bayClearMcmcSums(&workers[1]);
        for (int b = COUNTS; b <= SCALES; ++b) {
            const auto buffer = static_cast<Buffer>(b);
            EXPECT_EQ(value(1, buffer), contains(c.cleared, buffer) ? 0.0 : 2.0) << kNames[b] << " cleared";
        }
        fill(1);
        bayReduceMcmcSums(state.get(), c.kind);
        for (int b = COUNTS; b <= SCALES; ++b) {
            const auto buffer = static_cast<Buffer>(b);
            EXPECT_EQ(value(0, buffer), contains(c.summed, buffer) ? 6.0 : 1.0) << kNames[b] << " summed";
            EXPECT_EQ(value(2, buffer), 3.0) << kNames[b] << " of worker 2";
        }
    }
}

// The first model's constant joins worker 0's first component after a likelihood pass
// over coefficient blocks, unless worker 0's densities carry their constants already.
TEST_F(McmcSumsTest, FirstComponentTakesTheConstantOfACoefficientBlockPass)
{
    struct ConstantCase {
        const char* name;
        uint32_t kind;
        uint8_t coefficientBlocks;
        uint8_t withConstants;
        double added;
    };
    const ConstantCase cases[] = {
        {"likelihood over blocks", TASK_MCMC_LIKELIHOOD, 1, 0, kConstant},
        {"with constants", TASK_MCMC_LIKELIHOOD, 1, 1, 0.0},
        {"likelihood without blocks", TASK_MCMC_LIKELIHOOD, 0, 0, 0.0},
        {"allocation", TASK_MCMC_ALLOCATE, 1, 0, 0.0},
    };
    for (const ConstantCase& c : cases) {
        SCOPED_TRACE(c.name);
        flags({0, 0, 0, c.coefficientBlocks});
        model.logLikConstant = kConstant;
        workers[0].withConstants = c.withConstants;
        for (int32_t i = 0; i < kWorkers; ++i) fill(i);
        bayReduceMcmcSums(state.get(), c.kind);
        EXPECT_EQ(buffers[0]->sums.componentLogLik[0], 6.0 + c.added);
        EXPECT_EQ(buffers[0]->sums.componentLogLik[1], 6.0);
    }
}

// Without a Bayesian state or buffers nothing is touched; other passes are not the
// hooks' business.
TEST_F(McmcSumsTest, NothingWithoutBuffersOrForOtherPasses)
{
    for (int32_t i = 0; i < kWorkers; ++i) fill(i);
    workers[1].task = TASK_OBJECTIVE;
    bayClearMcmcSums(&workers[1]);
    bayReduceMcmcSums(state.get(), TASK_OBJECTIVE);
    EXPECT_EQ(value(1, LOGLIK), 2.0);
    EXPECT_EQ(value(0, LOGLIK), 1.0);
    state->bayesState = nullptr;
    workers[1].task = TASK_MCMC_LIKELIHOOD;
    bayClearMcmcSums(&workers[1]);
    bayReduceMcmcSums(state.get(), TASK_MCMC_LIKELIHOOD);
    EXPECT_EQ(value(1, LOGLIK), 2.0);
    EXPECT_EQ(value(0, LOGLIK), 1.0);
}

}  // namespace
