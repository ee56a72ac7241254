// The likelihood passes of the task engine with the engine's own row kernel: a
// two-component normal regression whose mixing probabilities follow a logit model with a
// covariate, its rows spread over four workers or held by one. The workers' sums agree,
// and the summed Hessian is the derivative of the summed gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/instance.h"
#include "engine/parameter_descriptor.h"
#include "engine/tasks.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/descriptors.h"
#include "tests/support/task_harness.h"
#include "worker_fixture.h"

namespace {

// Synthetic rows go into engine instances, which run whole objective, gradient and Hessian passes,
// and the summed results are read back from each instance's fit vector. The fixture owns the two
// models, the design and the descriptors, and lends them to every instance, while the workspaces
// come from each worker's pool. One parameter layout ties everything together: the row generator,
// the descriptors, the block offsets and the starting values must all agree on it.
constexpr int32_t K = 2;
// Indices 0 and 1 are component 0's intercept and slope, 2 and 3 component 1's, 4 and 5 the
// variances, 6 and 7 the probability model's.
constexpr int32_t P = 8;       // means (2 per component), variances, logit intercept and slope
constexpr int32_t WIDTH = 5;   // a row: y, 1, x, 1, z
constexpr int32_t MIXING = 6;  // first parameter of the probability model
// Component 0 has mean -1.0 + 0.8x and variance 0.6, component 1 mean 1.5 - 0.4x and variance 1.1.
// At z = 0 component 0 has probability 1 / (1 + exp(-0.3)), about 0.57.
const std::vector<double> THETA = {-1.0, 0.8, 1.5, -0.4, 0.6, 1.1, 0.3, -0.7};

// Rows drawn from the model at THETA.
tasktest::NormalData mixtureRows(int64_t count)
{
    tasktest::NormalData data;
    data.q = WIDTH - 1;
    data.count = count;
    data.rows.resize(static_cast<size_t>(count * WIDTH));
    // The fixed seed makes the rows the same in every run, so the tolerances below meet the same
    // data each time.
    std::mt19937_64 generator(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int64_t i = 0; i < count; ++i) {
        const double x = uniform(generator), z = uniform(generator);
        const double first = 1.0 / (1.0 + std::exp(-(THETA[6] + THETA[7] * z)));
        // The draw on [-1, 1) is mapped to [0, 1) before it is compared with component 0's
        // probability.
        const int k = 0.5 * (uniform(generator) + 1.0) < first ? 0 : 1;
        const double y = THETA[2 * k] + THETA[2 * k + 1] * x + std::sqrt(THETA[4 + k]) * noise(generator);
        // The two constant 1s are the intercept columns, one for the means' design and one for the
        // probability model's; the block and probX pointers in prepareWorker rely on this order.
        const double row[WIDTH] = {y, 1.0, x, 1.0, z};
        std::copy(row, row + WIDTH, data.rows.begin() + i * WIDTH);
    }
    return data;
}

class LikelihoodPasses : public enginetest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        design.responseCount = 1;
        model = liktest::makeModel(DIST_NORMAL, LINK_IDENTITY);
        model.hasScale = 1;
        model.meanParams = 2;
        model.currentComponents = K;
        model.spec.design = &design;
        probability = liktest::makeModel(DIST_BINARY, LINK_LOGIT, 2);
        probability.spec.isProbabilityModel = 1;
        probability.meanOffset = MIXING;
        probability.meanParams = 2;
        // A descriptor's position is its parameter's index: for k = 1 the means land at 2 and 3
        // and the variance at 5. The variance belongs to no design column, hence the -1.
        for (int32_t k = 0; k < K; ++k) {
            descriptors[2 * k] = parameterDescriptor(k, 0, PARM_MEAN);
            descriptors[2 * k + 1] = parameterDescriptor(k, 1, PARM_MEAN);
            descriptors[4 + k] = parameterDescriptor(k, -1, PARM_SCALE);
        }
        descriptors[MIXING] = parameterDescriptor(0, 0, PARM_MIXING);
        descriptors[MIXING + 1] = parameterDescriptor(0, 1, PARM_MIXING);
    }

    // The instances go before the base fixture is torn down. Their model pointers are cleared
    // first because the models are members of this fixture and must not be released with an
    // instance.
    void TearDown() override
    {
        for (EngineInstance*& e : instances) {
            e->state->modelsHead = nullptr;  // the test's models are not the instance's
            e->state->probabilityModel = nullptr;
            engDestroyInstance(&e);
        }
        EngineTest::TearDown();
    }

    // Worker w's workspace, blocks and row buffer for the mixture, from its own pool.
    void prepareWorker(EngineState* state, WorkerContext* w)
    {
        using tasktest::allocate;
        KernelOps* kernel = engKernel();
        PoolSpec spec{};
        spec.flags = POOL_THREAD_SAFE;
        if (!w->pool) w->pool = kernel->createPool(kernel, &spec, nullptr, nullptr);
        Pool* pool = w->pool;
        auto* ws = allocate<ThreadWorkspace>(pool, 1);
        ws->parameterCount = P;
        // Worker 0 allocates the parameter vector and the others point to it, so worker 0 has to
        // be prepared first, as the ascending loop in load does.
        ws->parameters = w->index == 0 ? allocate<double>(pool, P) : state->workers[0]->workspace->parameters;
        ws->gradient = allocate<double>(pool, P);
        ws->logDensity = allocate<double>(pool, K);
        ws->logJoint = allocate<double>(pool, K);
        ws->relWeight = allocate<double>(pool, K);
        ws->componentLogLik = allocate<double>(pool, K);
        ws->posterior = allocate<double>(pool, K);
        ws->priorMixing = allocate<double>(pool, K);
        ws->mixingJacobian = allocate<double>(pool, numPackedSize(K));
        ws->componentSlots = K;
        ws->blocks = allocate<ComponentBlock>(pool, K);
        ws->blockCount = K;
        if (w->index == 0) ws->parameterInfo = descriptors;
        w->workspace = ws;
        w->components = K;
        w->rowBytes = static_cast<int64_t>(sizeof(double)) * WIDTH;
        w->row = allocate<uint8_t>(pool, w->rowBytes);
        // The response, the mean design and the probability design are all views into the one row
        // buffer, so loading a row there updates them together.
        w->response = reinterpret_cast<double*>(w->row);
        w->probX = w->response + 3;
        double* scales = allocate<double>(pool, 3 * K);
        for (int32_t k = 0; k < K; ++k) {
            ComponentBlock& b = ws->blocks[k];
            // Component k's means start at 2k, so component 1 reads parameters 2 and 3. Both
            // components share the model and the design columns at offset 1 of the row.
            liktest::placeBlock(b, &model, w, w->response + 1, 2, k, 0, k, 2 * k);
            b.scaleOffset = 4 + k;
            b.scaleScratch = scales + 3 * k;
        }
    }

    // An instance of `workers` workers sharing the rows, at THETA.
    EngineInstance* load(const tasktest::NormalData& data, int32_t workers)
    {
        EngineInstance* instance = tasktest::createInstance(source, parent, workers);
        EXPECT_NE(instance, nullptr);
        instances.push_back(instance);
        EngineState* state = instance->state;
        state->componentCount = K;
        state->responseCount = 1;
        state->modelsHead = &model;
        state->probabilityModel = &probability;
        for (int32_t i = 0; i < workers; ++i) {
            WorkerContext* w = state->workers[i];
            prepareWorker(state, w);
            // Integer bounds give contiguous shares without gaps or overlaps: 997 rows over four
            // workers split at 249, 498 and 747, leaving 250 for the last.
            tasktest::storeRows(state, w, data, data.count * i / workers, data.count * (i + 1) / workers, 40);
        }
        FitVector* fit = tasktest::makeFitVector(state, P);
        std::copy(THETA.begin(), THETA.end(), fit->values);
        return instance;
    }

    DesignInfo design{};
    ModelRecord model{};
    ModelRecord probability{};
    ParameterDescriptor descriptors[P] = {};
    std::vector<EngineInstance*> instances;
};

// Replaces the instance's parameters with theta and leaves them there. The result is a copy, since
// the next pass overwrites the fit vector's gradient.
std::vector<double> passGradient(EngineInstance* instance, const std::vector<double>& theta)
{
    FitVector* fit = instance->state->fitVector;
    std::copy(theta.begin(), theta.end(), fit->values);
    EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    return std::vector<double>(fit->gradient, fit->gradient + P);
}

TEST_F(LikelihoodPasses, FourWorkersSumToOne)
{
    const tasktest::NormalData data = mixtureRows(997);
    EngineInstance* four = load(data, 4);
    EngineInstance* one = load(data, 1);
    const FitVector* a = four->state->fitVector;
    const FitVector* b = one->state->fitVector;
    std::vector<double> gradient;
    // The order matters: the gradient turn saves the vector that the Hessian turn is compared
    // with, and the Hessians read after the loop come from the last turn.
    for (const uint32_t kind : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(engRunTask(four, kind), 0u);
        ASSERT_EQ(engRunTask(one, kind), 0u);
        EXPECT_NEAR(a->objective, b->objective, 1e-11 * std::fabs(b->objective));
        if (kind == TASK_OBJECTIVE) continue;
        for (int32_t j = 0; j < P; ++j) EXPECT_NEAR(a->gradient[j], b->gradient[j], 1e-10 * (1 + std::fabs(b->gradient[j])));
        // The Hessian pass adds the same gradient as the gradient pass.
        if (kind == TASK_GRADIENT) gradient.assign(b->gradient, b->gradient + P);
        else
            for (int32_t j = 0; j < P; ++j) EXPECT_NEAR(b->gradient[j], gradient[j], 1e-12 * (1 + std::fabs(gradient[j])));
    }
    for (int64_t k = 0; k < numPackedSize(P); ++k)
        EXPECT_NEAR(a->hessian[k], b->hessian[k], 1e-10 * (1 + std::fabs(b->hessian[k])));
    for (int32_t j = 0; j < P; ++j) EXPECT_GT(b->hessian[numPackedIndex(j, j)], 0.0);  // near the data's own model
}

TEST_F(LikelihoodPasses, SummedHessianIsTheDerivativeOfTheSummedGradient)
{
    const tasktest::NormalData data = mixtureRows(400);
    EngineInstance* four = load(data, 4);
    ASSERT_EQ(engRunTask(four, TASK_HESSIAN), 0u);
    const double* H = four->state->fitVector->hessian;
    // Copied before the gradient passes below, which run on the same instance at shifted
    // parameters.
    const std::vector<double> hessian(H, H + numPackedSize(P));
    const double h = 1e-6;
    for (int32_t j = 0; j < P; ++j) {
        std::vector<double> up = THETA, down = THETA;
        up[j] += h;
        down[j] -= h;
        // Each call writes the whole vector, so no shift from an earlier parameter carries over.
        const std::vector<double> gUp = passGradient(four, up), gDown = passGradient(four, down);
        for (int32_t k = 0; k < P; ++k) {
            const double curvature = (gUp[k] - gDown[k]) / (2 * h);
            // The packed matrix stores one element per pair, larger index first, so (j, k) and (k,
            // j) are both checked against it, which also tests the differences' symmetry.
            EXPECT_NEAR(hessian[numPackedIndex(std::max(j, k), std::min(j, k))], curvature,
                        1e-5 * (1 + std::fabs(curvature)));
        }
    }
}

}  // namespace
