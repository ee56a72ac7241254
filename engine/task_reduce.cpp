// The end of a pass on the driving thread: the wait for every worker's done event
// (with the client's poll between steps), the sums of the workers' accumulators, and
// the bookkeeping of the finished evaluation.
#include <cmath>

#include "engine/override.h"
#include "engine/scoring_records.h"
#include "engine/status_codes.h"
#include "engine/task_steps.h"
#include "engine/timing.h"
#include "engine/wait.h"
#include "host/density_plot.h"
#include "host/missing.h"
#include "host/optimizer.h"

namespace {

// Plain sums: the reduction tests the totals afterwards, so an infinity or NaN must
// not raise here.
void addValues(double* into, const double* from, int64_t n)
{
    if (!into || !from) return;
    for (int64_t i = 0; i < n; ++i) into[i] += from[i];
}

bool allFinite(const double* values, int64_t n)
{
    for (int64_t i = 0; values && i < n; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

void mergeWorkerJournals(EngineState* state)
{
    Journal* journal = state->journal;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        Journal* child = state->workers[i]->journal;
        if (journal && child && journal->mergeJournal) journal->mergeJournal(journal, child, 1);
    }
}

// Adds worker w's objective, gradient and Hessian into the FitVector; worker 0 also
// brings in the first model's log-likelihood constant. False for a missing objective.
bool reduceLikelihood(EngineState* state, WorkerContext* w)
{
    FitVector* fit = state->fitVector;
    ThreadWorkspace* ws = w->workspace;
    const int64_t n = fit->parameterCount;
    if (!std::isfinite(ws->objective)) return false;
    fit->objective += ws->objective;
    if (w->task != TASK_OBJECTIVE) addValues(fit->gradient, ws->gradient, n);
    if (w->task == TASK_HESSIAN && fit->hessian != ws->hessian) addValues(fit->hessian, ws->hessian, numPackedSize(n));
    const ModelRecord* first = state->modelsHead;
    if (w->index == 0 && !w->withConstants && !engOverrideNodeMode(state) && first) {
        if (ws->componentLogLik) ws->componentLogLik[0] += first->logLikConstant;
        fit->objective -= first->logLikConstant;
    }
    return true;
}

void reduceCrossProducts(EngineState* state, WorkerContext* w)
{
    int64_t i = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next, ++i) {
        if (w->task == TASK_START_CROSSPRODUCTS && m->skipCrossProducts) continue;
        // Never more than the model's own matrix holds (a design without responses has
        // crossDim = columns, one order short of meanParams + 1).
        if (!m->crossProducts || !w->crossProducts[i] || m->crossDim < 1) continue;
        addValues(m->crossProducts, w->crossProducts[i], std::min(engCrossProductValues(m), numPackedSize(m->crossDim)));
    }
}

void reduceHistogram(EngineState* state, WorkerContext* w)
{
    HistogramData* total = state->histogramData;
    const HistogramData* part = w->histogram;
    if (!total || !part) return;
    addValues(total->binValues, part->binValues, total->binCount);
    addValues(total->secondValues, part->secondValues, total->binCount);
    if (total->perComponent)
        addValues(total->componentValues, part->componentValues, int64_t{total->binCount} * state->componentCount);
}

// The density pass gathers into worker 0's sums.
void reduceDensity(EngineState* state, WorkerContext* w)
{
    const DensityData* d = state->densityData;
    if (w->index == 0 || !d) return;
    addValues(engDensitySums(state->workers[0]->taskScratch), engDensitySums(w->taskScratch),
              engDensitySumCount(d->points, state->componentCount));
}

void closeOutputHandle(WorkerContext* w)
{
    RecordStore* store = w->rowStore;
    if (store && store->ops && store->ops->close && w->outHandle) store->ops->close(store, w->outHandle);
}

// The MCMC passes gather into worker 0: its objective loses the constant, the others'
// objectives join it.
void reduceMcmcObjective(EngineState* state, WorkerContext* w)
{
    WorkerContext* first = state->workers[0];
    const ModelRecord* model = state->modelsHead;
    if (w->index != 0) {
        first->workspace->objective += w->workspace->objective;
    } else if (!w->withConstants && !engOverrideNodeMode(state) && model) {
        w->workspace->objective -= model->logLikConstant;
    }
}

// Whether each of the first `count` workers has published the end of its pass.
bool passesEnded(const EngineState* state, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (!std::atomic_ref<uint8_t>(state->workers[i]->passEnded).load(std::memory_order_acquire)) return false;
    return true;
}

}  // namespace

Status engWaitForWorkers(EngineInstance* instance, int32_t count)
{
    EngineState* state = instance->state;
    const double started = engSecondsNow(state->timer);
    void** events = reinterpret_cast<void**>(state->doneEvents);
    // The driving thread spins as long as its workers do after their passes.
    const int64_t spin = engThreadSpinNanoseconds(
        count > 0 ? std::atomic_ref<int64_t>(state->workers[0]->spinNanoseconds).load(std::memory_order_relaxed) : 0);
    Status collected = 0;
    int32_t pending = count;
    while (pending > 0) {
        // Workers that start together mostly end together: before it blocks, the driving
        // thread spins a little for those still under way, so that one wait finds them.
        engSpinUntil(spin, [state, count] { return passesEnded(state, count); });
        uint64_t index = WAIT_TIMED_OUT;
        const Status waited = engWaitForObjects(nullptr, count, events, &index, 0, TASK_WAIT_STEP_MS);
        if (waited == 0 && index == WAIT_TIMED_OUT) {
            ClientOps* client = instance->client;
            if (client && client->poll) client->poll(state->options.hostContext);
            continue;
        }
        for (int32_t i = 0; i < count; ++i) {
            Event* done = state->doneEvents[i];
            uint32_t value = 0;
            if (!done->take(done, &value, nullptr)) continue;
            done->reset(done);
            engAcquirePassEnd(state->workers[i]);
            --pending;
            if (value != 0) collected = value;
        }
    }
    state->taskWaitSeconds += engSecondsNow(state->timer) - started;
    return collected;
}

Status engWaitTaskLocal(EngineInstance* instance)
{
    return engWaitForWorkers(instance, instance->state->workerCount);
}

Status engReduceTaskLocal(EngineInstance* instance, Status collected)
{
    EngineState* state = instance->state;
    mergeWorkerJournals(state);
    // A pass that a worker failed, or that a user request stopped, is not complete:
    // its partial sums are never taken as an evaluation.
    if (collected != 0) return collected;
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (state->workers[i]->failed) return ENG_PASS_FAILED;

    uint32_t kind = 0;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        kind = static_cast<uint32_t>(w->task);
        if (kind == TASK_PEARSON) {
            if (!std::isfinite(w->workspace->pearsonPart)) return ENG_PASS_FAILED;
            state->pearsonSum += w->workspace->pearsonPart;
        } else if (engIsLikelihoodTask(kind)) {
            if (!reduceLikelihood(state, w)) return ENG_PASS_FAILED;
        } else if (kind == TASK_SCORE) {
            closeOutputHandle(w);
        } else if (engIsCrossProductTask(kind)) {
            reduceCrossProducts(state, w);
        } else if (kind == TASK_HISTOGRAM) {
            reduceHistogram(state, w);
        } else if (kind == TASK_DENSITY) {
            reduceDensity(state, w);
        } else if (engIsMcmcTask(kind)) {
            reduceMcmcObjective(state, w);
        }
    }
    if (engIsMcmcTask(kind)) engTaskKernels().reduceMcmc(state, kind);
    // An objective or gradient that is not a number is no evaluation either.
    if (engIsLikelihoodTask(kind)) {
        const FitVector* fit = state->fitVector;
        if (!std::isfinite(fit->objective)) return ENG_PASS_FAILED;
        if (kind != TASK_OBJECTIVE && !allFinite(fit->gradient, fit->parameterCount)) return ENG_PASS_FAILED;
    }
    return 0;
}

Status engFinishTaskLocal(EngineInstance* instance, uint32_t kind, Status status)
{
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    if (status != 0) {
        state->failedEvaluations += 1;
        if (engIsLikelihoodTask(kind) && fit) fit->objective = MISSING_DOT;
        if (kind == TASK_PEARSON) state->pearsonSum = MISSING_DOT;
    }
    if (status == 0 && kind == TASK_MCMC_LIKELIHOOD) engTaskKernels().finishAugmentation(instance);
    if (engIsLikelihoodTask(kind) && fit) {
        if (!std::isfinite(fit->objective)) fit->objective = OPTIM_FAILED_OBJECTIVE;
        fit->evaluationsSinceReport += 1;
        fit->evaluations += 1;
        if (Optimizer* optimizer = state->optimizer) {
            if (optimizer->evaluation) optimizer->evaluation->objective = fit->objective;
            if (OptimizerProgress* progress = optimizer->progress) {
                if (progress->objective) *progress->objective = fit->objective;
                progress->evaluations += 1;
            }
        }
    }
    if (status == MSG_USER_TERMINATE || status == MSG_USER_INTERRUPT || status == MSG_USER_ACCEPT) {
        state->runStatus = status;
        engAtomicStore(&state->userRequest, 0);
    }
    return status;
}
