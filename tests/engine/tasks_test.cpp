// The task engine: passes over the workers' stored rows with a stand-in likelihood,
// their reduction and bookkeeping, failures, faults, user requests, the client's poll
// and the life of the worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "catalog/messages.h"
#include "engine/executor.h"
#include "engine/models.h"
#include "extension/operations.h"
#include "engine/primitives.h"
#include "engine/row_distribution.h"
#include "engine/scale.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "numeric/matherr.h"
#include "scoring/scoring.h"
#include "tests/engine/core_limit.h"
#include "tests/engine/intake_fixture.h"
#include "tests/engine/task_fixture.h"
#include "tests/support/reference_functions.h"
#include "tests/support/reference_matrix.h"

namespace {

using tasktest::NormalData;
using tasktest::TaskTest;
using tasktest::THETA;

// Minus the log-likelihood of the normal regression, from Boost.Math's density.
double referenceObjective(const NormalData& data, const std::vector<double>& theta)
{
    const int q = data.q;
    double sum = 0.0;
    for (int64_t i = 0; i < data.count; ++i) {
        const double* r = data.row(i);
        double mean = 0.0;
        for (int j = 0; j < q; ++j) mean += r[1 + j] * theta[j];
        sum -= std::log(ref::normalDensity(r[0], mean, theta[q]));
    }
    return sum;
}

double objectiveAt(EngineInstance* instance, const std::vector<double>& theta)
{
    FitVector* fit = instance->state->fitVector;
    std::copy(theta.begin(), theta.end(), fit->values);
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    return fit->objective;
}

std::vector<double> gradientAt(EngineInstance* instance, const std::vector<double>& theta)
{
    FitVector* fit = instance->state->fitVector;
    std::copy(theta.begin(), theta.end(), fit->values);
    EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    return {fit->gradient, fit->gradient + fit->parameterCount};
}

TEST(TaskConstants, FailedObjectiveIsTheDoubleNearestItsDecimal)
{
    EXPECT_EQ(std::bit_cast<uint64_t>(OPTIM_FAILED_OBJECTIVE), 0x5FF0000000000087ull);
    EXPECT_EQ(OPTIM_FAILED_OBJECTIVE, 1.3407807929943e154);
    EXPECT_GT(OPTIM_FAILED_OBJECTIVE, std::ldexp(1.0, 512));
}

TEST_F(TaskTest, FourWorkersSumToOneWorkerAndToTheReferences)
{
    const NormalData data = tasktest::makeNormalData(997, 3);
    FitVector* four = load(data, 40);
    EngineInstance* single = loadExtra(data, 1, 40);
    FitVector* one = single->state->fitVector;
    const int p = 4;
    const int64_t packed = numPackedSize(p);

    for (uint32_t kind : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(engRunTask(instance, kind), 0u);
        ASSERT_EQ(engRunTask(single, kind), 0u);
        EXPECT_NEAR(four->objective, one->objective, 1e-11 * std::fabs(one->objective));
        EXPECT_NEAR(one->objective, referenceObjective(data, THETA), 1e-10 * std::fabs(one->objective));
        if (kind == TASK_OBJECTIVE) continue;
        for (int j = 0; j < p; ++j) EXPECT_NEAR(four->gradient[j], one->gradient[j], 1e-10 * (1 + std::fabs(one->gradient[j])));
        if (kind == TASK_GRADIENT) continue;
        for (int64_t k = 0; k < packed; ++k) EXPECT_NEAR(four->hessian[k], one->hessian[k], 1e-10 * (1 + std::fabs(one->hessian[k])));
    }
    EXPECT_EQ(four->evaluations, 3);
    EXPECT_EQ(state()->failedEvaluations, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(worker(i)->rowOrdinal, worker(i)->rowsStored);
}

TEST_F(TaskTest, GradientAndHessianMatchFiniteDifferences)
{
    const NormalData data = tasktest::makeNormalData(300, 3);
    FitVector* fit = load(data, 7);
    const int p = 4;
    const double h = 1e-5;
    const std::vector<double> gradient = gradientAt(instance, THETA);
    ASSERT_EQ(engRunTask(instance, TASK_HESSIAN), 0u);
    const std::vector<double> hessian(fit->hessian, fit->hessian + numPackedSize(p));
    for (int j = 0; j < p; ++j) {
        std::vector<double> up = THETA, down = THETA;
        up[j] += h;
        down[j] -= h;
        const double slope = (objectiveAt(instance, up) - objectiveAt(instance, down)) / (2 * h);
        EXPECT_NEAR(gradient[j], slope, 1e-5 * (1 + std::fabs(slope)));
        const std::vector<double> gUp = gradientAt(instance, up), gDown = gradientAt(instance, down);
        for (int k = 0; k <= j; ++k) {
            const double curvature = (gUp[k] - gDown[k]) / (2 * h);
            EXPECT_NEAR(hessian[numPackedIndex(j, k)], curvature, 1e-5 * (1 + std::fabs(curvature)));
        }
    }
}

TEST_F(TaskTest, HessianIsTheSameWithAndWithoutTheOptimizersMatrix)
{
    const NormalData data = tasktest::makeNormalData(200, 3);
    FitVector* fit = load(data, 30);
    const int64_t packed = numPackedSize(4);
    ASSERT_EQ(engRunTask(instance, TASK_HESSIAN), 0u);
    EXPECT_EQ(fit->hessian, worker(0)->workspace->hessian);
    const std::vector<double> own(fit->hessian, fit->hessian + packed);

    std::vector<double> matrixValues(static_cast<size_t>(packed), 99.0);  // stale values are cleared
    OptimizerMatrix matrix{};
    matrix.packed = matrixValues.data();
    Optimizer optimizer{};
    optimizer.matrix = &matrix;
    state()->optimizer = &optimizer;
    ASSERT_EQ(engRunTask(instance, TASK_HESSIAN), 0u);
    state()->optimizer = nullptr;
    EXPECT_EQ(fit->hessian, matrixValues.data());
    for (int64_t k = 0; k < packed; ++k) EXPECT_NEAR(matrixValues[size_t(k)], own[size_t(k)], 1e-12 * (1 + std::fabs(own[size_t(k)])));
}

TEST_F(TaskTest, FinishUpdatesTheOptimizersRecords)
{
    const NormalData data = tasktest::makeNormalData(50, 3);
    FitVector* fit = load(data);
    double progressObjective = 0.0;
    OptimizerEvaluation evaluation{};
    OptimizerProgress progress{};
    progress.objective = &progressObjective;
    progress.evaluations = 4;
    Optimizer optimizer{};
    optimizer.evaluation = &evaluation;
    optimizer.progress = &progress;
    state()->optimizer = &optimizer;
    fit->evaluationsSinceReport = 2;
    const Status status = engRunTask(instance, TASK_OBJECTIVE);
    state()->optimizer = nullptr;
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(evaluation.objective, fit->objective);
    EXPECT_EQ(progressObjective, fit->objective);
    EXPECT_EQ(progress.evaluations, 5);
    EXPECT_EQ(fit->evaluationsSinceReport, 3);
    EXPECT_EQ(fit->evaluations, 1);
}

Status failingKernel(WorkerContext*) { return msgStatus(VARNIX_OBJ_FAILURE); }

TEST_F(TaskTest, AFailingKernelGivesItsStatusAndTheFailedObjective)
{
    threads.threadCount = 1;
    const NormalData data = tasktest::makeNormalData(20, 3);
    FitVector* fit = load(data);
    engSetRowKernel(failingKernel);
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), msgStatus(VARNIX_OBJ_FAILURE));
    EXPECT_EQ(std::bit_cast<uint64_t>(fit->objective), 0x5FF0000000000087ull);
    EXPECT_EQ(state()->failedEvaluations, 1);
    EXPECT_EQ(fit->evaluations, 1);
    EXPECT_EQ(worker(0)->failed, 1);
    EXPECT_EQ(worker(0)->rowOrdinal, 0);
}

TEST_F(TaskTest, TheDefaultKernelsAreTheEnginesOwnOrFailClearly)
{
    engSetTaskKernels(nullptr);
    const TaskKernels kernels = engTaskKernels();
    EXPECT_EQ(kernels.logLikelihood, likObservationLogLikelihood);
    EXPECT_EQ(kernels.priorMixing, likPriorMixingProbabilities);
    EXPECT_EQ(kernels.predictMoments, scrPredictMoments);
    EXPECT_EQ(kernels.destandardizeRow, engDestandardizeRow);
    // The likelihood's entries: the row kernel, its packing, the packed rows', the Pearson walk.
    EXPECT_EQ(kernels.preparePass, likPreparePass);
    EXPECT_EQ(kernels.runRows, likBlockRuns);
    EXPECT_EQ(kernels.packPlan, likBlockPacking);
    EXPECT_EQ(kernels.movePlan, likMoveBlockPlan);
    EXPECT_EQ(kernels.packRow, likPackRow);
    EXPECT_EQ(kernels.samePacking, likSamePacking);
    EXPECT_EQ(kernels.pearsonRows, likBlockPearsonRuns);
    EXPECT_EQ(kernels.planRuns, likPlanBlockRuns);

    // Constant mixing: the prior mixing probabilities are computed once for the pass and
    // the pass goes on to the rows; the likelihood finds no response model to evaluate
    // there and fails it.
    const NormalData data = tasktest::makeNormalData(20, 3);
    FitVector* fit = load(data);
    state()->constantMixing = 1;
    EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), msgStatus(VARNIX_GRAD_FAILURE));
    EXPECT_EQ(fit->objective, OPTIM_FAILED_OBJECTIVE);
    EXPECT_EQ(worker(0)->workspace->priorMixing[0], 1.0);

    // With a row kernel the same pass succeeds, as it does without constant mixing.
    EXPECT_EQ(engSetRowKernel(tasktest::normalKernel), likObservationLogLikelihood);
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0);
    const double withMixing = fit->objective;
    state()->constantMixing = 0;
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0);
    EXPECT_EQ(fit->objective, withMixing);
}

Status noMoments(WorkerContext*, double*, double*, double*) { return HOST_NOT_AVAILABLE; }

// The runs serve only beside the kernels they belong with: another likelihood kernel,
// given alone or in a copy of the table that still holds the own runs, leaves the
// likelihood passes without runs and the Pearson pass without the planner its walk
// reads, and other predicted moments leave the Pearson pass without its walk; the
// engine's own kernels bring them back.
TEST_F(TaskTest, TheRunsServeOnlyBesideTheKernelsTheyBelongWith)
{
    engSetTaskKernels(nullptr);
    const TaskKernels own = engTaskKernels();
    ASSERT_NE(own.planRuns, nullptr);

    const auto likelihoodRuns = [](const TaskKernels& k) {
        return std::vector<bool>{k.planRuns != nullptr, k.runRows != nullptr, k.packPlan != nullptr,
                                 k.movePlan != nullptr};
    };
    const std::vector<bool> none(4, false);

    engSetRowKernel(tasktest::normalKernel);
    EXPECT_EQ(likelihoodRuns(engTaskKernels()), none);
    EXPECT_EQ(engTaskKernels().pearsonRows, nullptr);
    EXPECT_EQ(engTaskKernels().packRow, likPackRow);  // packed rows are nobody's in particular

    TaskKernels other = own;
    other.logLikelihood = tasktest::normalKernel;
    engSetTaskKernels(&other);
    EXPECT_EQ(likelihoodRuns(engTaskKernels()), none);

    other = own;
    other.predictMoments = noMoments;
    engSetTaskKernels(&other);
    EXPECT_EQ(engTaskKernels().pearsonRows, nullptr);
    EXPECT_EQ(engTaskKernels().planRuns, own.planRuns);

    // A planner of its own goes without the own packing, whose plans it does not make.
    other = own;
    other.planRuns = [](WorkerContext*, int64_t, void*) { return false; };
    other.packPlan = nullptr;
    engSetTaskKernels(&other);
    EXPECT_EQ(engTaskKernels().packPlan, nullptr);
    EXPECT_EQ(engTaskKernels().runRows, likBlockRuns);
    EXPECT_EQ(engTaskKernels().pearsonRows, nullptr);  // it reads the own planner's plans

    // Installing the own likelihood kernel again changes nothing else.
    engSetRowKernel(nullptr);
    EXPECT_EQ(engTaskKernels().planRuns, other.planRuns);
    EXPECT_EQ(engTaskKernels().packPlan, nullptr);
    engSetTaskKernels(nullptr);
    EXPECT_EQ(likelihoodRuns(engTaskKernels()), likelihoodRuns(own));
    EXPECT_EQ(engTaskKernels().pearsonRows, own.pearsonRows);
}

int64_t noPearsonRows(WorkerContext*, const void*, const uint8_t*, int64_t) { return 0; }

// Setting the likelihood kernel installs only that kernel: a Pearson walk given beside
// the own predicted moments stays beside the own kernel, goes with the own planner beside
// another likelihood kernel, and the own kernel brings the own walk back with the own
// runs.
TEST_F(TaskTest, SettingTheRowKernelKeepsThePearsonWalkOnlyBesideTheOwnPlanner)
{
    engSetTaskKernels(nullptr);
    TaskKernels given = engTaskKernels();
    given.pearsonRows = noPearsonRows;
    engSetTaskKernels(&given);
    engSetRowKernel(nullptr);
    EXPECT_EQ(engTaskKernels().pearsonRows, noPearsonRows);
    for (const TaskRowKernel kernel : {tasktest::normalKernel, static_cast<TaskRowKernel>(nullptr)}) {
        SCOPED_TRACE(kernel ? "another kernel" : "the own kernel");
        engSetRowKernel(kernel);
        const TaskKernels k = engTaskKernels();
        EXPECT_EQ(k.pearsonRows, kernel ? nullptr : likBlockPearsonRuns);
        EXPECT_EQ(k.planRuns, kernel ? nullptr : given.planRuns);
        EXPECT_EQ(k.runRows, kernel ? nullptr : given.runRows);
    }
}

// Kernels that leave an objective or a gradient that is not a number.
Status nanObjective(WorkerContext* w)
{
    w->workspace->objective = std::numeric_limits<double>::quiet_NaN();
    return 0;
}
Status infiniteObjective(WorkerContext* w)
{
    w->workspace->objective -= std::numeric_limits<double>::infinity();
    return 0;
}
Status nanGradient(WorkerContext* w)
{
    tasktest::normalKernel(w);
    w->workspace->gradient[1] = std::numeric_limits<double>::quiet_NaN();
    return 0;
}

TEST_F(TaskTest, AnObjectiveOrGradientThatIsNotANumberIsAFailedEvaluation)
{
    const NormalData data = tasktest::makeNormalData(40, 3);
    FitVector* fit = load(data);
    struct Case {
        TaskRowKernel kernel;
        uint32_t kind;
    };
    const Case cases[] = {{nanObjective, TASK_OBJECTIVE}, {infiniteObjective, TASK_OBJECTIVE}, {nanGradient, TASK_GRADIENT}};
    int failures = 0;
    for (const Case& c : cases) {
        engSetRowKernel(c.kernel);
        EXPECT_EQ(engRunTask(instance, c.kind), 0xFFFFFFFFu);
        EXPECT_EQ(fit->objective, OPTIM_FAILED_OBJECTIVE);
        EXPECT_EQ(state()->failedEvaluations, ++failures);
    }
}

// Kernels that raise a floating-point fault, or leave one in the sticky flags.
Status logOfZero(WorkerContext*)
{
    numLog(0.0);
    return 0;
}
Status expOverflow(WorkerContext*)
{
    numExp(1000.0);
    return 0;
}
Status stickyDivision(WorkerContext* w)
{
    volatile double zero = 0.0;
    w->workspace->objective += 1.0 / zero;
    return 0;
}
Status stickyOverflow(WorkerContext* w)
{
    volatile double large = 1e300;
    w->workspace->objective += large * large;
    return 0;
}

TEST_F(TaskTest, AFloatingPointFaultInAWorkerGivesMessageSix)
{
    const NormalData data = tasktest::makeNormalData(40, 3);
    FitVector* fit = load(data);
    struct Case {
        TaskRowKernel kernel;
        uint32_t code;
    };
    const Case cases[] = {{logOfZero, EXCEPTION_FLT_DIVIDE_BY_ZERO},
                          {expOverflow, EXCEPTION_FLT_OVERFLOW},
                          {stickyDivision, EXCEPTION_FLT_DIVIDE_BY_ZERO},
                          {stickyOverflow, EXCEPTION_FLT_OVERFLOW}};
    for (const Case& c : cases) {
        engSetRowKernel(c.kernel);
        EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), MSG_EXCEPTION);
        EXPECT_EQ(fit->objective, OPTIM_FAILED_OBJECTIVE);
        EXPECT_TRUE(anyWorkerFailed());  // a late worker may find the pass stopped already
        for (int i = 0; i < 4; ++i)
            if (worker(i)->failed) {
                EXPECT_EQ(worker(i)->exceptionCode, c.code);
            }
        // The workers live on, and the next pass starts with clear flags.
        engSetRowKernel(tasktest::normalKernel);
        EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
        EXPECT_NEAR(fit->objective, referenceObjective(data, THETA), 1e-10 * std::fabs(fit->objective));
    }
}

// Worker 0 fails at once; the others wait on their first row until it has told them
// to stop, and must then leave their row loops at the next block.
Status failOnFirstWorker(WorkerContext* w)
{
    if (w->index == 0) return msgStatus(VARNIX_OBJ_FAILURE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engAtomicLoad(&w->state->stopWorkers) != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return tasktest::normalKernel(w);
}

TEST_F(TaskTest, AFailingWorkerStopsTheOthersAtTheirNextBlock)
{
    const NormalData data = tasktest::makeNormalData(4000, 3);
    load(data, 10);
    engSetRowKernel(failOnFirstWorker);
    EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), msgStatus(VARNIX_OBJ_FAILURE));
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(worker(i)->failed, 0);
        EXPECT_LE(worker(i)->rowOrdinal, 10) << "worker " << i;
    }
}

// Posts a request through the instance's own operation while worker 0 is on its
// sixth row.
Status requestOnSixthRow(WorkerContext* w)
{
    if (w->index == 0 && w->rowOrdinal == 5) w->inst->ops->postRequest(w->inst, int32_t(MSG_USER_INTERRUPT));
    return tasktest::normalKernel(w);
}

TEST_F(TaskTest, ARequestPostedMidPassStopsItAndIsReportedAsSuch)
{
    threads.threadCount = 1;
    const NormalData data = tasktest::makeNormalData(500, 3);
    FitVector* fit = load(data, 20);
    engSetRowKernel(requestOnSixthRow);
    EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), MSG_USER_INTERRUPT);
    EXPECT_EQ(worker(0)->rowOrdinal, 20);  // the block under way is finished, no other begun
    EXPECT_EQ(state()->runStatus, MSG_USER_INTERRUPT);
    EXPECT_EQ(engAtomicLoad(&state()->userRequest), 0u);
    EXPECT_EQ(fit->objective, OPTIM_FAILED_OBJECTIVE);  // partial sums are no evaluation
    EXPECT_EQ(state()->failedEvaluations, 1);

    engSetRowKernel(tasktest::normalKernel);
    EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    EXPECT_NEAR(fit->objective, referenceObjective(data, THETA), 1e-10 * std::fabs(fit->objective));
}

TEST_F(TaskTest, ARequestPostedBeforeThePassStopsEveryWorkerAtOnce)
{
    const NormalData data = tasktest::makeNormalData(200, 3);
    load(data);
    for (Status request : {MSG_USER_TERMINATE, MSG_USER_INTERRUPT, MSG_USER_ACCEPT}) {
        instance->ops->postRequest(instance, int32_t(request));
        EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), request);
        EXPECT_EQ(state()->runStatus, request);
        EXPECT_EQ(engAtomicLoad(&state()->userRequest), 0u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(worker(i)->rowOrdinal, 0);
    }
}

// The driving thread's waits for its workers, scripted: a kernel whose task on the
// driving thread ends the first `idleSteps` waits of a step at once, as if the step had
// passed without a worker reporting, and hands every other wait to the host. Each wait
// of a step and each poll is logged in order: 'I' a step that passed idle, 'R' one that
// ended with a report, 'P' a poll. Nothing depends on how long a wait takes.
struct ScriptedWaits {
    KernelOps kernel{};
    TaskObject task{};
    TaskObject* hostTask = nullptr;
    std::thread::id driver;
    int idleSteps = 0;
    std::string log;  // written on the driving thread only
    bool stepsWellFormed = true;
};
ScriptedWaits* g_script = nullptr;

Status scriptedWait(TaskObject*, int64_t count, void** objects, uint64_t* index, uint8_t waitAll, int32_t milliseconds)
{
    ScriptedWaits& s = *g_script;
    if (milliseconds != TASK_WAIT_STEP_MS) return s.hostTask->waitForObjects(s.hostTask, count, objects, index, waitAll, milliseconds);
    if (waitAll != 0) s.stepsWellFormed = false;  // a step ends with the first report
    if (s.idleSteps > 0) {
        --s.idleSteps;
        *index = WAIT_TIMED_OUT;
        s.log += 'I';
        return 0;
    }
    const Status status = s.hostTask->waitForObjects(s.hostTask, count, objects, index, waitAll, milliseconds);
    s.log += *index == WAIT_TIMED_OUT ? 'I' : 'R';
    return status;
}

TaskObject* scriptedCurrentTask(KernelOps*)
{
    if (std::this_thread::get_id() == g_script->driver) return &g_script->task;
    return mh::kernel()->currentTask(mh::kernel());
}

// Installs the script for the instance's passes. The workers are stopped first and
// last, so that no worker thread reads the engine's kernel while it is replaced.
class ScriptedWaitScope {
public:
    ScriptedWaitScope(EngineState* state, ScriptedWaits* script) : state_(state)
    {
        engStopWorkers(state_);
        script->kernel = *mh::kernel();
        script->kernel.currentTask = scriptedCurrentTask;
        script->hostTask = mh::kernel()->currentTask(mh::kernel());
        script->task = *script->hostTask;
        script->task.waitForObjects = scriptedWait;
        script->driver = std::this_thread::get_id();
        g_script = script;
        engSetKernel(&script->kernel);
    }
    ~ScriptedWaitScope()
    {
        engStopWorkers(state_);
        engSetKernel(mh::kernel());
        g_script = nullptr;
    }

private:
    EngineState* state_;
};

std::atomic<int> g_polls{0};

void loggingPoll(void*)
{
    g_script->log += 'P';
    g_polls.fetch_add(1);
}

// Holds its worker until the client's poll has run three times (the deadline only
// keeps a broken wait from hanging the test).
Status waitForThreePolls(WorkerContext* w)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_polls.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tasktest::normalKernel(w);
}

// Every idle step is followed by exactly one poll, and a step that ends with a report
// by none; the wait ends with a report.
bool pollsFollowIdleStepsOnly(const std::string& log)
{
    for (size_t i = 0; i < log.size(); ++i) {
        const bool polled = i + 1 < log.size() && log[i + 1] == 'P';
        if (log[i] == 'I' && !polled) return false;
        if (log[i] == 'R' && polled) return false;
        if (log[i] == 'P' && (i == 0 || log[i - 1] != 'I')) return false;
    }
    return !log.empty() && log.back() == 'R';
}

TEST_F(TaskTest, PollRunsOncePerIdleStepOfTheWait)
{
    threads.threadCount = 2;
    const NormalData data = tasktest::makeNormalData(10, 3);
    FitVector* fit = load(data);
    const double expected = referenceObjective(data, THETA);
    ScriptedWaits script;
    const ScriptedWaitScope scope(state(), &script);
    g_polls = 0;
    instance->client->poll = loggingPoll;

    // Without idle steps the poll runs only after a step the host's wait let pass idle.
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_TRUE(pollsFollowIdleStepsOnly(script.log)) << script.log;
    EXPECT_NEAR(fit->objective, expected, 1e-10 * std::fabs(expected));

    // Three idle steps while the workers are held: three polls, each after its step,
    // and the workers go on once they have run.
    script.log.clear();
    script.idleSteps = 3;
    engSetRowKernel(waitForThreePolls);
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_EQ(script.log.substr(0, 6), "IPIPIP");
    EXPECT_TRUE(pollsFollowIdleStepsOnly(script.log)) << script.log;
    EXPECT_GE(g_polls.load(), 3);
    EXPECT_NEAR(fit->objective, expected, 1e-10 * std::fabs(expected));
    EXPECT_GE(state()->taskWaitSeconds, 0.0);

    // A client without poll is skipped on idle steps.
    instance->client->poll = nullptr;
    engSetRowKernel(tasktest::normalKernel);
    script.log.clear();
    script.idleSteps = 2;
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_EQ(script.log.substr(0, 2), "II");
    EXPECT_EQ(script.log.find('P'), std::string::npos);
    EXPECT_NEAR(fit->objective, expected, 1e-10 * std::fabs(expected));
    EXPECT_TRUE(script.stepsWellFormed);
}

TEST_F(TaskTest, WorkersStartAgainAfterTheyAreStopped)
{
    const NormalData data = tasktest::makeNormalData(100, 3);
    FitVector* fit = load(data);
    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    const double first = fit->objective;
    std::vector<Thread*> threadsBefore;
    for (int i = 0; i < 4; ++i) threadsBefore.push_back(worker(i)->thread);
    const int64_t live = mh::liveObjects(mh::ObjectKind::Thread);

    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);  // the second pass reuses the threads
    for (int i = 0; i < 4; ++i) EXPECT_EQ(worker(i)->thread, threadsBefore[size_t(i)]);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Thread), live);

    EXPECT_EQ(engStopWorkers(state()), 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(worker(i)->thread, nullptr);
        EXPECT_EQ(worker(i)->exited, 1);
        EXPECT_EQ(worker(i)->running, 0);
        EXPECT_EQ(worker(i)->exceptionHandle, nullptr);
    }
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Thread), live - 4);
    EXPECT_EQ(engStopWorkers(state()), 0u);  // stopping stopped workers is harmless

    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_EQ(fit->objective, first);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Thread), live);
}

// Every start the driving thread posts is taken by its worker once, over passes of
// every sort, a pass that starts while the workers still spin after the last one, and
// a stop that comes right after a pass.
TEST_F(TaskTest, EveryStartIsTakenOnceAcrossStopsAndRestarts)
{
    const NormalData data = tasktest::makeNormalData(120, 3);
    FitVector* fit = load(data);
    const double expected = referenceObjective(data, THETA);
    std::vector<uint32_t> before;
    for (int i = 0; i < 4; ++i) before.push_back(std::atomic_ref<uint32_t>(worker(i)->startsPosted).load());
    uint32_t passes = 0;
    for (int round = 0; round < 3; ++round) {
        for (uint32_t kind : {2u, uint32_t{TASK_OBJECTIVE}, 9u, uint32_t{TASK_GRADIENT}}) {
            ASSERT_EQ(engRunTask(instance, kind), 0u);
            ++passes;
        }
        EXPECT_NEAR(fit->objective, expected, 1e-10 * std::fabs(expected));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(std::atomic_ref<uint32_t>(worker(i)->startsPosted).load(), before[size_t(i)] + passes);
            EXPECT_EQ(worker(i)->startsTaken, before[size_t(i)] + passes);
        }
        EXPECT_EQ(engStopWorkers(state()), 0u);  // the workers may still be spinning
        for (int i = 0; i < 4; ++i) EXPECT_EQ(worker(i)->thread, nullptr);
    }
}

// Four workers and the driving thread on one core: nobody spins, and the sums are those
// of the rows.
TEST_F(TaskTest, PassesWithMoreThreadsThanCoresBlockAndKeepTheirSums)
{
    const NormalData data = tasktest::makeNormalData(400, 3);
    FitVector* fit = load(data, 30);
    ASSERT_EQ(engStopWorkers(state()), 0u);  // the threads made next are bound to the one core
    const enginetest::CoreLimit oneCore(1);
    for (int pass = 0; pass < 20; ++pass) ASSERT_EQ(engRunTask(instance, 2u), 0u);
    const std::vector<double> gradient = gradientAt(instance, THETA);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::atomic_ref<int64_t>(worker(i)->spinNanoseconds).load(), 0);
    const double expected = referenceObjective(data, THETA);
    EXPECT_NEAR(fit->objective, expected, 1e-10 * std::fabs(expected));
    const double h = 1e-5;
    for (size_t j = 0; j < THETA.size(); ++j) {
        std::vector<double> up = THETA, down = THETA;
        up[j] += h;
        down[j] -= h;
        const double slope = (referenceObjective(data, up) - referenceObjective(data, down)) / (2 * h);
        EXPECT_NEAR(gradient[j], slope, 1e-5 * (1 + std::fabs(slope)));
    }
    EXPECT_EQ(engStopWorkers(state()), 0u);
}

TEST_F(TaskTest, AProcessExitsWhileWorkersStillWait)
{
    // A host that ends without destroying its instance leaves worker threads waiting
    // on their mailboxes; the process must still end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NormalData data = tasktest::makeNormalData(50, 3);
    EXPECT_EXIT(
        {
            // The child ends without the fixture's tear-down: it removes its own data file.
            load(data);
            const bool ran = engRunTask(instance, TASK_OBJECTIVE) == 0;
            std::remove(csvPath.c_str());
            if (!ran) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TaskTest, KindsWithoutRowWorkSucceedAndChangeNothing)
{
    const NormalData data = tasktest::makeNormalData(30, 3);
    FitVector* fit = load(data);
    fit->objective = 12.5;
    state()->pearsonSum = 7.25;
    for (uint32_t kind : {2u, 3u, 9u}) {
        EXPECT_EQ(engRunTask(instance, kind), 0u);
        EXPECT_EQ(fit->objective, 12.5);
        EXPECT_EQ(state()->pearsonSum, 7.25);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(worker(i)->rowOrdinal, 0);
    }
    EXPECT_EQ(fit->evaluations, 0);
    EXPECT_EQ(state()->failedEvaluations, 0);
}

TEST_F(TaskTest, AStoreThatCannotReadBlocksFailsThePass)
{
    threads.threadCount = 1;
    const NormalData data = tasktest::makeNormalData(50, 3);
    FitVector* fit = load(data, 10);
    RecordStore* store = worker(0)->rowStore;
    RecordStoreOps* ops = store->ops;
    RecordStoreOps withoutRead = *ops;
    withoutRead.readBlock = nullptr;
    store->ops = &withoutRead;
    const Status status = engRunTask(instance, TASK_OBJECTIVE);
    store->ops = ops;
    EXPECT_EQ(status, HOST_NO_OPERATION);
    EXPECT_EQ(fit->objective, OPTIM_FAILED_OBJECTIVE);
    EXPECT_EQ(state()->failedEvaluations, 1);
}

TEST_F(TaskTest, AWorkerWithoutRowsContributesNothing)
{
    const NormalData data = tasktest::makeNormalData(30, 3);
    FitVector* fit = load(data);
    RecordStore* store = worker(3)->rowStore;
    store->ops->releaseHandle(store, worker(3)->rowHandle);
    worker(3)->rowHandle = nullptr;
    worker(3)->rowsStored = 0;
    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    NormalData firstRows = data;
    firstRows.count = data.count * 3 / 4;
    EXPECT_NEAR(fit->objective, referenceObjective(firstRows, THETA), 1e-10 * std::fabs(fit->objective));
}

TEST_F(TaskTest, TheLogLikelihoodConstantEntersOnWorkerZeroOnly)
{
    const NormalData data = tasktest::makeNormalData(60, 3);
    FitVector* fit = load(data);
    ModelRecord model{};
    model.logLikConstant = 2.5;
    state()->modelsHead = &model;
    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_NEAR(fit->objective, referenceObjective(data, THETA) - 2.5, 1e-10 * std::fabs(fit->objective));
    EXPECT_EQ(worker(0)->workspace->componentLogLik[0], 2.5);
    EXPECT_EQ(worker(1)->workspace->componentLogLik[0], 0.0);

    state()->componentCount = 2;  // several components: no constant
    ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
    EXPECT_NEAR(fit->objective, referenceObjective(data, THETA), 1e-10 * std::fabs(fit->objective));
}

// ---------------------------------------------------------------------------
// The Pearson pass.

// Predicted moments of a row: means and variances that the test sets.
struct Moments {
    int responses = 1;
    std::vector<double> observed, means, variance;  // variance packed for several responses
};
Moments g_moments;

// Like the real predictions, the variance of a weighted row is divided by its weight.
Status givenMoments(WorkerContext* w, double* observed, double* means, double* variance)
{
    std::copy(g_moments.observed.begin(), g_moments.observed.end(), observed);
    std::copy(g_moments.means.begin(), g_moments.means.end(), means);
    const double weight = w->weight ? *w->weight : 1.0;
    for (size_t i = 0; i < g_moments.variance.size(); ++i) variance[i] = g_moments.variance[i] / weight;
    return 0;
}

Status noMixing(WorkerContext*) { return 0; }

class PearsonTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        TaskKernels kernels = engTaskKernels();
        kernels.predictMoments = givenMoments;
        kernels.priorMixing = noMixing;
        engSetTaskKernels(&kernels);
    }
    // r' V^-1 r over the first d residuals, from Eigen.
    static double reference(const Moments& m, int d)
    {
        ref::Matrix v(d, d);
        ref::Vector r(d, 1);
        for (int i = 0; i < d; ++i) {
            r[i] = m.observed[size_t(i)] - m.means[size_t(i)];
            for (int j = 0; j <= i; ++j) v(i, j) = v(j, i) = m.variance[size_t(numPackedIndex(i, j))];
        }
        return ref::inverseQuadraticForm(v, r);
    }
};

TEST_F(PearsonTest, OneResponseSumsWeightedSquaredResiduals)
{
    const NormalData data = tasktest::makeNormalData(101, 3);
    load(data);
    g_moments = {1, {3.0}, {1.8}, {0.6}};
    ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
    EXPECT_NEAR(state()->pearsonSum, 101 * 1.44 / 0.6, 1e-9);

    double weight = 2.5;  // a weight slot multiplies every term
    for (int i = 0; i < 4; ++i) worker(i)->weight = &weight;
    ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
    EXPECT_NEAR(state()->pearsonSum, 2.5 * 101 * 1.44 / 0.6, 1e-9);
    for (int i = 0; i < 4; ++i) worker(i)->weight = nullptr;
}

TEST_F(PearsonTest, SeveralResponsesGiveTheQuadraticForm)
{
    const NormalData data = tasktest::makeNormalData(12, 3);
    load(data);
    state()->responseCount = 3;
    const double a[] = {4.0, 1.0, 3.0, 0.5, -0.4, 2.0};  // packed, positive definite
    g_moments = {3, {1.0, 2.0, 0.5}, {0.2, 2.6, 0.1}, std::vector<double>(a, a + 6)};
    ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);  // no trials variable: d = R - 1
    EXPECT_NEAR(state()->pearsonSum, 12 * reference(g_moments, 2), 1e-10);

    VariableInfo trials{};
    state()->trialsVariable = &trials;  // with trials: d = R
    ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
    state()->trialsVariable = nullptr;
    EXPECT_NEAR(state()->pearsonSum, 12 * reference(g_moments, 3), 1e-10);

    // A pivot that cannot be swept leaves the form of the others.
    g_moments.variance = {2.0, 0.0, 0.0, 0.0, 0.0, 5.0};
    ASSERT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
    EXPECT_NEAR(state()->pearsonSum, 12 * (0.8 * 0.8 / 2.0), 1e-12);
}

TEST_F(PearsonTest, AZeroVarianceFailsThePassWithoutAStatus)
{
    const NormalData data = tasktest::makeNormalData(12, 3);
    load(data);
    g_moments = {1, {3.0}, {1.8}, {0.0}};
    EXPECT_EQ(engRunTask(instance, TASK_PEARSON), 0xFFFFFFFFu);
    EXPECT_TRUE(engIsMissing(state()->pearsonSum));
    EXPECT_EQ(state()->failedEvaluations, 1);
}

// ---------------------------------------------------------------------------
// The block passes.

Status failingBlock(WorkerContext*, const uint8_t*, int64_t, int64_t) { return HOST_NOT_AVAILABLE; }

TEST_F(TaskTest, AFailingBlockKernelGivesThePassesStatus)
{
    const NormalData data = tasktest::makeNormalData(30, 3);
    load(data);
    // The cross-product passes have their kernel; a failing one stands in for it here.
    TaskKernels kernels = engTaskKernels();
    kernels.crossProducts = failingBlock;
    engSetTaskKernels(&kernels);
    HistogramData histogram{};
    state()->histogramData = &histogram;
    for (int i = 0; i < 4; ++i) worker(i)->outWidth = 2;
    struct Case {
        uint32_t kind;
        Status status;
    };
    const Case cases[] = {{TASK_SCORE, msgStatus(VARNIX_SCORE_FAILURE)},
                          {TASK_START_CROSSPRODUCTS, HOST_NULL_OBJECT},
                          {TASK_HISTOGRAM, HOST_NULL_OBJECT},
                          {TASK_MCMC_LIKELIHOOD, HOST_NULL_OBJECT},
                          {TASK_DESIGN_CROSSPRODUCTS, HOST_NULL_OBJECT},
                          {TASK_MCMC_ALLOCATE, HOST_NULL_OBJECT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(engRunTask(instance, c.kind), c.status);
        EXPECT_TRUE(anyWorkerFailed());
    }
    state()->histogramData = nullptr;
}

// Adds x x' of every row (with a leading 1) into the worker's matrix of each model
// whose matrix exists.
Status crossProductBlock(WorkerContext* w, const uint8_t* first, int64_t rows, int64_t width)
{
    int64_t m = 0;
    for (ModelRecord* model = w->state->modelsHead; model; model = model->next, ++m) {
        double* matrix = w->crossProducts[m];
        if (!matrix) continue;
        const int n = model->meanParams + 1;
        for (int64_t r = 0; r < rows; ++r) {
            const double* row = reinterpret_cast<const double*>(first + r * width);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j <= i; ++j) matrix[numPackedIndex(i, j)] += row[i] * row[j];
        }
    }
    return 0;
}

TEST_F(TaskTest, CrossProductPassesSumEveryWorkersMatrices)
{
    const NormalData data = tasktest::makeNormalData(90, 3);
    load(data, 8);
    TaskKernels kernels = engTaskKernels();
    kernels.crossProducts = crossProductBlock;
    engSetTaskKernels(&kernels);
    std::vector<double> sums1(numPackedSize(3), -1.0), sums2(numPackedSize(4), -1.0);
    ModelRecord first{}, second{};
    first.meanParams = 2;
    first.crossDim = 3;
    first.crossProducts = sums1.data();
    second.meanParams = 3;
    second.crossDim = 4;
    second.crossProducts = sums2.data();
    second.skipCrossProducts = 1;
    first.next = &second;
    state()->modelsHead = &first;

    auto expected = [&](int n) {
        std::vector<double> s(numPackedSize(n), 0.0);
        for (int64_t r = 0; r < data.count; ++r)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j <= i; ++j) s[numPackedIndex(i, j)] += data.row(r)[i] * data.row(r)[j];
        return s;
    };
    ASSERT_EQ(engRunTask(instance, TASK_START_CROSSPRODUCTS), 0u);
    const std::vector<double> e3 = expected(3), e4 = expected(4);
    for (size_t k = 0; k < e3.size(); ++k) EXPECT_NEAR(sums1[k], e3[k], 1e-9);
    for (double v : sums2) EXPECT_EQ(v, -1.0);  // outside the pass: neither cleared nor summed
    EXPECT_EQ(worker(2)->crossProducts[1], nullptr);

    ASSERT_EQ(engRunTask(instance, TASK_DESIGN_CROSSPRODUCTS), 0u);  // every model
    for (size_t k = 0; k < e3.size(); ++k) EXPECT_NEAR(sums1[k], e3[k], 1e-9);
    for (size_t k = 0; k < e4.size(); ++k) EXPECT_NEAR(sums2[k], e4[k], 1e-9);
    EXPECT_GE(worker(1)->categoryScratchLength, 5);
}

// Counts each row's response into one of four bins of width 2 from -4, the second row
// of bins holding the responses themselves.
Status binBlock(WorkerContext* w, const uint8_t* first, int64_t rows, int64_t width)
{
    HistogramData* h = w->histogram;
    for (int64_t r = 0; r < rows; ++r) {
        const double y = *reinterpret_cast<const double*>(first + r * width);
        const int bin = std::clamp(static_cast<int>(std::floor((y + 4.0) / 2.0)), 0, h->binCount - 1);
        h->binValues[bin] += 1.0;
        h->secondValues[bin] += y;
    }
    return 0;
}

TEST_F(TaskTest, HistogramPassAddsEveryWorkersCounts)
{
    const NormalData data = tasktest::makeNormalData(150, 2);
    load(data, 16);
    TaskKernels kernels = engTaskKernels();
    kernels.histogram = binBlock;
    engSetTaskKernels(&kernels);
    std::vector<double> counts(4, 5.0), seconds(4, 5.0);
    HistogramData histogram{};
    histogram.binCount = 4;
    histogram.binValues = counts.data();
    histogram.secondValues = seconds.data();
    state()->histogramData = &histogram;
    const Status status = engRunTask(instance, TASK_HISTOGRAM);
    state()->histogramData = nullptr;
    ASSERT_EQ(status, 0u);
    std::vector<double> expectedCounts(4, 0.0), expectedSums(4, 0.0);
    for (int64_t r = 0; r < data.count; ++r) {
        const double y = data.row(r)[0];
        const int bin = std::clamp(static_cast<int>(std::floor((y + 4.0) / 2.0)), 0, 3);
        expectedCounts[size_t(bin)] += 1.0;
        expectedSums[size_t(bin)] += y;
    }
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(counts[size_t(b)], expectedCounts[size_t(b)]);
        EXPECT_NEAR(seconds[size_t(b)], expectedSums[size_t(b)], 1e-12);
    }

    // A reset next: the workers' copies of the histogram went with their pools, and
    // nothing is written through them.
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    for (int i = 0; i < state()->workerCount; ++i) {
        EXPECT_EQ(worker(i)->pool, nullptr);
        EXPECT_EQ(worker(i)->histogram, nullptr);
    }
}

// Writes one output row (the response and twice it) per stored row.
Status scoreBlock(WorkerContext* w, const uint8_t* first, int64_t rows, int64_t width)
{
    RecordStore* store = w->rowStore;
    for (int64_t r = 0; r < rows; ++r) {
        const double y = *reinterpret_cast<const double*>(first + r * width);
        w->outputRow[0] = y;
        w->outputRow[1] = 2 * y;
        if (store->ops->writeRow(store, w->outHandle, w->outputRow) != 0) return 1;
    }
    return 0;
}

TEST_F(TaskTest, ScoringPassWritesAndClosesEachWorkersOutput)
{
    const NormalData data = tasktest::makeNormalData(80, 2);
    load(data, 6);
    TaskKernels kernels = engTaskKernels();
    kernels.score = scoreBlock;
    engSetTaskKernels(&kernels);
    for (int i = 0; i < 4; ++i) worker(i)->outWidth = 2;
    auto outputRows = [&](int i) {
        int64_t rows = -1;
        worker(i)->rowStore->ops->queryHandle(worker(i)->rowStore, worker(i)->outHandle, STORE_QUERY_ROWS, &rows, 0);
        return rows;
    };
    ASSERT_EQ(engRunTask(instance, TASK_SCORE), 0u);
    RecordHandle* handle = worker(0)->outHandle;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outputRows(i), worker(i)->rowsStored);
    RecordStore* store = worker(0)->rowStore;
    const double row[2] = {0, 0};
    EXPECT_NE(store->ops->writeRow(store, handle, row), 0u);  // closed by the reduce step

    ASSERT_EQ(engRunTask(instance, TASK_SCORE), 0u);  // the same width: rewound
    EXPECT_EQ(worker(0)->outHandle, handle);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outputRows(i), worker(i)->rowsStored);

    for (int i = 0; i < 4; ++i) worker(i)->outWidth = 3;  // another width: opened again
    const int64_t handles = mh::liveObjects(mh::ObjectKind::RecordHandle);
    ASSERT_EQ(engRunTask(instance, TASK_SCORE), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::RecordHandle), handles);
    int64_t width = 0;
    store->ops->queryHandle(store, worker(0)->outHandle, STORE_QUERY_ROW_WIDTH, &width, 0);
    EXPECT_EQ(width, 24);
}

// MCMC passes: worker 0 gathers the objectives and loses the constant; the hooks of
// the Bayesian accumulators run once per worker and once per pass.
std::atomic<int> g_mcmcClears{0};
int g_mcmcReduces = 0;
int g_augmentationsFinished = 0;

Status augmentBlock(WorkerContext* w, const uint8_t*, int64_t rows, int64_t)
{
    w->workspace->objective += static_cast<double>(rows);
    return 0;
}
void countClear(WorkerContext*) { g_mcmcClears.fetch_add(1); }
void countReduce(EngineState*, uint32_t) { ++g_mcmcReduces; }
Status countFinish(EngineInstance*)
{
    ++g_augmentationsFinished;
    return 0;
}

TEST_F(TaskTest, McmcPassesGatherIntoWorkerZero)
{
    const NormalData data = tasktest::makeNormalData(70, 2);
    load(data, 9);
    TaskKernels kernels = engTaskKernels();
    kernels.augment = augmentBlock;
    kernels.clearMcmc = countClear;
    kernels.reduceMcmc = countReduce;
    kernels.finishAugmentation = countFinish;
    engSetTaskKernels(&kernels);
    ModelRecord model{};
    model.logLikConstant = 0.5;
    state()->modelsHead = &model;
    g_mcmcClears = 0;
    g_mcmcReduces = g_augmentationsFinished = 0;
    ASSERT_EQ(engRunTask(instance, TASK_MCMC_LIKELIHOOD), 0u);
    EXPECT_EQ(worker(0)->workspace->objective, 70 - 0.5);
    EXPECT_EQ(g_mcmcClears.load(), 4);
    EXPECT_EQ(g_mcmcReduces, 1);
    EXPECT_EQ(g_augmentationsFinished, 1);
    ASSERT_EQ(engRunTask(instance, TASK_MCMC_ALLOCATE), 0u);
    EXPECT_EQ(g_augmentationsFinished, 1);  // only after the likelihood pass
    EXPECT_EQ(g_mcmcReduces, 2);
}

TEST_F(TaskTest, AStartThatCannotAllocateFailsWithoutRunningAWorker)
{
    const NormalData data = tasktest::makeNormalData(30, 3);
    FitVector* fit = load(data);
    const int64_t threadsBefore = mh::liveObjects(mh::ObjectKind::Thread);
    mh::failNthAllocation(1);
    EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), MSG_NOMEMORY);
    mh::failNthAllocation(0);
    EXPECT_EQ(fit->objective, OPTIM_FAILED_OBJECTIVE);
    EXPECT_EQ(state()->failedEvaluations, 1);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Thread), threadsBefore);

    mh::failNthCreation(mh::ObjectKind::Thread, 1);
    EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), MSG_NOMEMORY);
    EXPECT_EQ(state()->failedEvaluations, 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows laid out and stored by the data intake.

// Adds each row's response to the worker's objective.
Status addResponse(WorkerContext* w)
{
    w->workspace->objective += w->response[0];
    return 0;
}

class IntakeRowsTest : public enginetest::IntakeTest {
protected:
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        IntakeTest::TearDown();
    }

    // Adds one model of `dist` over the effects "x", reads and summarizes the data, and
    // hands the stored rows to the workers for one component and `parameters`
    // parameters; the FitVector of the passes, or null.
    FitVector* storeRows(uint32_t dist, int parameters)
    {
        if (!create() || !add(u"m", dist, design("x")) || !finalize() || read() != 0 || summarize() != 0)
            return nullptr;
        for (ModelRecord* m = state()->modelsHead; m; m = m->next) m->meanParams = m->spec.design->columnCount;
        if (engLayoutWorkerRows(state()) != 0) return nullptr;
        for (int32_t i = 0; i < state()->workerCount; ++i) {
            state()->workers[i]->components = 1;
            if (engPrepareWorkerWorkspace(state(), state()->workers[i], parameters) != 0) return nullptr;
        }
        FitVector* fit = tasktest::makeFitVector(state(), parameters);
        return engDistributeObservations(instance) == 0 ? fit : nullptr;
    }
};

TEST_F(IntakeRowsTest, EveryStoredRowIsReadOnceWhateverTheBlocks)
{
    std::string text = "y,x\n";
    double total = 0.0;
    for (int i = 0; i < 23; ++i) {
        text += std::to_string(0.5 * i) + "," + std::to_string(i % 5) + "\n";
        total += 0.5 * i;
    }
    mh::DataSourceSpec spec;
    spec.responses = {"y"};
    useData(text, spec);
    TaskKernels kernels = engTaskKernels();
    kernels.logLikelihood = addResponse;
    kernels.priorMixing = noMixing;  // one component: the mixing is constant
    engSetTaskKernels(&kernels);
    struct Variant {
        int32_t workers;
        int64_t rowsPerBlock;
    };
    for (const Variant& v : {Variant{1, 0}, Variant{4, 2}, Variant{4, 0}, Variant{3, 5}}) {
        SCOPED_TRACE(v.workers * 100 + v.rowsPerBlock);
        useWorkers(v.workers, v.rowsPerBlock);
        FitVector* fit = storeRows(DIST_NORMAL, 3);
        ASSERT_NE(fit, nullptr);
        ASSERT_EQ(state()->nUsed, 23);

        ASSERT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
        EXPECT_DOUBLE_EQ(fit->objective, total);
        for (int32_t i = 0; i < state()->workerCount; ++i)
            EXPECT_EQ(state()->workers[i]->rowOrdinal, state()->workers[i]->rowsStored);
        destroy();
    }
}

// ---------------------------------------------------------------------------
// Frequencies: a row that stands for f observations counts as f rows.

namespace {

constexpr double kPoissonMean = 2.0;

// Minus the Poisson log density at the mean kPoissonMean without its parameter-free part,
// which the summary pass keeps, times the row's frequency.
Status poissonAtMean(WorkerContext* w)
{
    const double f = w->frequency ? *w->frequency : 1.0;
    const double y = w->response[0];
    w->workspace->objective -= f * (y * std::log(kPoissonMean) - kPoissonMean);
    return 0;
}

// The observed response against the Poisson mean and variance.
Status poissonMoments(WorkerContext* w, double* observed, double* means, double* variance)
{
    observed[0] = w->response[0];
    means[0] = kPoissonMean;
    variance[0] = kPoissonMean;
    return 0;
}

struct CountRow {
    double y, x;
    int f;
};
const CountRow kCountRows[] = {{0, 0.5, 3}, {1, 1.0, 1}, {2, 1.5, 4}, {3, 2.0, 2}, {5, 2.5, 1}, {1, 3.0, 5}};

struct PassTotals {
    double objective = 0.0;
    double pearson = 0.0;
};

class FrequencyTest : public IntakeRowsTest {
protected:
    // The objective and Pearson passes of one Poisson model over `text`, with `frequency`
    // the frequency variable or empty.
    PassTotals run(const std::string& text, const std::string& frequency)
    {
        mh::DataSourceSpec spec;
        spec.responses = {"y"};
        spec.frequency = frequency;
        useData(text, spec);
        TaskKernels kernels = engTaskKernels();
        kernels.logLikelihood = poissonAtMean;
        kernels.predictMoments = poissonMoments;
        kernels.priorMixing = noMixing;
        engSetTaskKernels(&kernels);
        useWorkers(3, 2);
        PassTotals totals;
        FitVector* fit = storeRows(DIST_POISSON, 2);
        EXPECT_NE(fit, nullptr);
        if (!fit) return totals;
        EXPECT_EQ(engRunTask(instance, TASK_OBJECTIVE), 0u);
        EXPECT_EQ(engRunTask(instance, TASK_PEARSON), 0u);
        totals.objective = fit->objective;
        totals.pearson = state()->pearsonSum;
        destroy();
        return totals;
    }
};

TEST_F(FrequencyTest, FrequenciesAndTheRowsExpandedGiveTheSameObjectiveAndPearson)
{
    std::string counted = "y,x,f\n", expanded = "y,x\n";
    double objective = 0.0, pearson = 0.0;
    for (const CountRow& r : kCountRows) {
        counted += std::to_string(r.y) + "," + std::to_string(r.x) + "," + std::to_string(r.f) + "\n";
        for (int i = 0; i < r.f; ++i) expanded += std::to_string(r.y) + "," + std::to_string(r.x) + "\n";
        // The Poisson log probability in closed form, with Boost.Math's log-gamma.
        objective -= r.f * (r.y * std::log(kPoissonMean) - kPoissonMean - ref::logGamma(r.y + 1.0));
        pearson += r.f * (r.y - kPoissonMean) * (r.y - kPoissonMean) / kPoissonMean;
    }
    const PassTotals withFrequencies = run(counted, "f");
    const PassTotals rowByRow = run(expanded, "");
    EXPECT_NEAR(withFrequencies.objective, objective, 1e-12 * objective);
    EXPECT_NEAR(rowByRow.objective, objective, 1e-12 * objective);
    EXPECT_NEAR(withFrequencies.pearson, pearson, 1e-12 * pearson);
    EXPECT_NEAR(rowByRow.pearson, pearson, 1e-12 * pearson);
}

}  // namespace
