// The set-up of one fit, that is one combination of component counts: the layout of
// the parameter vector, the FitVector, every worker's workspace, blocks and rows, the
// optimizer with its options, bounds, callbacks and constraint rows, and the
// descriptors of the parameters.
//
// Parameter vector (n doubles, worker 0's array shared by all workers): the models in
// list order, each with its mean parameters component by component (categories inside
// a component for the multinomial families; one copy when shared) followed by its
// scale parameters (one when shared). The probability model's (K - 1) x meanParams
// parameters stand at its place in the list; without a probability model K - 1 mixing
// parameters stand last.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "bayes/bayes.h"
#include "engine/executor.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/override.h"
#include "engine/report.h"
#include "engine/row_distribution.h"
#include "engine/status_codes.h"
#include "engine/timing.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/constraints.h"
#include "estimation/fit.h"
#include "host/executor.h"

namespace {

constexpr char16_t kOptimizerService[] = u"ostrand";
constexpr int64_t kOptimizerServiceUnits = 7;

// The component value the rows carry when an observation's component is unknown.
constexpr int32_t kUnknownComponent = 2147483647;

// Mean parameters of a response model with K components (scale parameters not counted).
int32_t meanParameterCount(const EngineState* state, const ModelRecord* m, int32_t K)
{
    const uint32_t code = m->spec.dist;
    if (code == DIST_CONSTANT || code == DIST_UNIFORM) return 0;
    const bool shared = (m->spec.flags & MODEL_SHARED_MEANS) != 0;
    int32_t sets = shared ? 1 : K;
    if (code == DIST_MULTINOMIAL || code == DIST_DIRICHLET_MULTINOMIAL)
        sets *= std::max(engCategoriesBeyondLast(state, m), 0);
    return sets * m->meanParams;
}

// Two categories are a binary logit; more need the generalized logit.
void fitProbabilityLink(ModelRecord* m, int32_t K)
{
    if (m->spec.link == LINK_LOGIT && K > 2) {
        m->spec.link = LINK_GENERALIZED_LOGIT;
        m->spec.dist = DIST_MULTINOMIAL;
    } else if (m->spec.link == LINK_GENERALIZED_LOGIT && K <= 2) {
        m->spec.link = LINK_LOGIT;
        m->spec.dist = DIST_BINARY;
    }
}

Status failResources(EngineState* state)
{
    engReportMessage(state, SEV_ERROR, MSG_NOMEMORY);
    return MSG_NOMEMORY;
}

Status prepareFitVector(EngineState* state, int32_t n)
{
    if (!state->fitVector) {
        Pool* pool = state->pool;
        state->fitVector = static_cast<FitVector*>(pool->allocate(pool, sizeof(FitVector), ALLOC_ENGINE));
        if (!state->fitVector) return MSG_NOMEMORY;
    }
    *state->fitVector = FitVector{};
    state->fitVector->parameterCount = n;
    return 0;
}

// Fresh workspaces, blocks and rows for every worker. A failed distribution has
// reported its own message; the other failures are the caller's to report.
Status prepareWorkers(EngineInstance* instance, int32_t n, bool* reported)
{
    EngineState* state = instance->state;
    engResetWorkers(state, 0);
    if (engLayoutWorkerRows(state) != 0) return MSG_NOMEMORY;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        w->components = state->componentCount;
        if (engPrepareWorkerWorkspace(state, w, n) != 0 || engBuildComponentBlocks(w) != 0) return MSG_NOMEMORY;
    }
    if (Status s = engDistributeObservations(instance)) {
        *reported = s == MSG_NOMEMORY;
        return MSG_NOMEMORY;
    }
    return 0;
}

void noteUnknownComponents(EngineState* state)
{
    if (!state->componentVariable) return;
    int32_t largest = 0;
    for (int32_t i = 0; i < state->workerCount; ++i) largest = std::max(largest, state->workers[i]->maxKnownComponent);
    if (largest == kUnknownComponent) engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_PARTIAL_INVALID));
}

// A Bayesian run needs the optimizer only when its chain starts from, or takes its
// prior from, the maximum-likelihood estimates.
bool optimizerWanted(const EngineState* state)
{
    const BayesState* bayes = state->bayesState;
    return !(state->options.bayes && state->initialValues != INIT_MLE && bayes && !bayes->mlPrior);
}

bool sharedScaleOrCategories(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        if (m->hasScale && (m->spec.flags & MODEL_SHARED_SCALE)) return true;
        const uint32_t code = m->spec.dist;
        if (code == DIST_MULTINOMIAL || code == DIST_MULTINOMIAL_CLUSTER || code == DIST_DIRICHLET_MULTINOMIAL)
            return true;
    }
    return false;
}

// The optimizer of the instance, loading the service on first use: reset when one
// is kept, created otherwise, its options at their defaults. Null on failure.
Optimizer* bringUpOptimizer(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (!state->optimizerLibrary) {
        KernelOps* kernel = engKernel();
        if (!kernel || !kernel->loadExtension) return nullptr;
        state->optimizerLibrary =
            kernel->loadExtension(kernel, kOptimizerService, kOptimizerServiceUnits, instance->journal);
        if (!state->optimizerLibrary) return nullptr;
    }
    Optimizer* optimizer = state->optimizer;
    if (optimizer) {
        if (optimizer->ops->reset) optimizer->ops->reset(optimizer);
    } else {
        auto* library = reinterpret_cast<OptimizerLibraryOps*>(state->optimizerLibrary);
        if (!library->createOptimizer) return nullptr;
        optimizer = state->optimizer = library->createOptimizer(library, 0);
        if (!optimizer) return nullptr;
    }
    if (optimizer->ops->initOptions) optimizer->ops->initOptions(optimizer, optimizer->options);
    return optimizer;
}

// Objective always; gradient unless derivatives are switched off or the diagnostics
// ask for more than level 10; the Hessian also, except for shared scales, the
// multinomial families and diagnostic level 10.
void installEvaluations(const EngineState* state, OptimizerCallbackOps* callbacks)
{
    const int32_t level = state->options.diagnosticLevel;
    const bool derivatives = !(state->options.flags & OPT_NO_DERIVATIVES) && level <= 10;
    callbacks->computeObjective = mleEvaluateObjective;
    callbacks->computeGradient = derivatives ? mleEvaluateGradient : nullptr;
    callbacks->computeHessian =
        derivatives && level != 10 && !sharedScaleOrCategories(state) ? mleEvaluateHessian : nullptr;
}

template <typename T>
void copyBits(T* to, uint64_t from)
{
    static_assert(sizeof(T) == sizeof from);
    std::memcpy(to, &from, sizeof from);
}

// The options the fit sets; all others keep the defaults of initOptions. The host's
// optimization settings are copied one to one.
void writeOptions(EngineInstance* instance, Optimizer* optimizer, int32_t mode, int32_t n)
{
    EngineState* state = instance->state;
    OptimizerOptions* o = optimizer->options;
    const ThreadWorkspace* first = state->workers[0]->workspace;
    o->flags &= ~OPTIM_OPT_MAXIMIZE;
    o->gradientGivesObjective = 1;
    o->parameterCount = n;
    o->functionCount = 1;
    o->useBounds = 1;
    if (const OptimizationSettings* s = state->options.optimization) {
        const bool evaluate = mode == FIT_SETUP_EVALUATE;
        o->technique = evaluate ? static_cast<int32_t>(TECH_NONE) : static_cast<int32_t>(s->technique);
        o->iterationFloor = static_cast<int32_t>(s->value4);
        copyBits(&o->maxIterations, evaluate ? 0 : s->values[0]);
        double* targets[] = {&o->maxFunctionCalls, &o->maxSeconds, &o->absConv, &o->absFConv,
                             &o->fConv,            &o->xConv,      &o->gConv,   &o->absGConv};
        for (size_t i = 0; i < std::size(targets); ++i) copyBits(targets[i], s->values[i + 1]);
    } else if (mode == FIT_SETUP_EVALUATE) {
        o->technique = TECH_NONE;
    }
    o->parameters = state->fitVector->values;
    o->lowerBounds = first ? first->lowerBounds : nullptr;
    o->upperBounds = first ? first->upperBounds : nullptr;
    o->context = instance;
    if (const ToleranceOptions* t = state->options.tolerances) o->zeroTolerance = t->optimizerTolerance;
}

// The iteration report: always for an optimization; for the other set-ups only when
// details are wanted for each fit (a Bayesian set-up clears it otherwise, the others
// leave what the previous set-up installed).
void installIterationReport(const EngineState* state, OptimizerCallbackOps* callbacks, int32_t mode)
{
    const bool details = (state->options.flags & OPT_DETAILS_EACH_FIT) != 0;
    if (mode == FIT_SETUP_OPTIMIZE) callbacks->afterIteration = mleReportIteration;
    else if (mode == FIT_SETUP_BAYES) callbacks->afterIteration = details ? mleReportIteration : nullptr;
    else if (!details) callbacks->afterIteration = nullptr;
}

int32_t matrixRows(const ConstraintMatrix* matrix)
{
    return matrix ? std::max(matrix->rows, 0) : 0;
}

// Rows of the constraint matrices: equalities (structural rows first) plus
// inequalities; the equalities alone in `equalities`.
int32_t constraintRows(const ConstraintSet* set, int32_t* equalities)
{
    *equalities = set ? matrixRows(set->equality) : 0;
    return *equalities + (set ? matrixRows(set->inequality) : 0);
}

// The optimizer with everything it reads: false on a resource failure.
bool prepareOptimizer(EngineInstance* instance, int32_t mode, int32_t n)
{
    EngineState* state = instance->state;
    Optimizer* optimizer = bringUpOptimizer(instance);
    if (!optimizer) return false;
    OptimizerCallbackOps* callbacks = optimizer->callbacks;
    installEvaluations(state, callbacks);
    if (mleBuildConstraintMatrices(state) != 0) return false;
    int32_t equalities = 0;
    const int32_t rows = constraintRows(state->constraintSet, &equalities);
    OptimizerOptions* o = optimizer->options;
    callbacks->getConstraintRow = rows > 0 ? mleGetConstraintRow : nullptr;
    o->hasConstraintRows = rows > 0 ? 1 : 0;
    o->constraintRows = rows > 0 ? rows : 0;
    o->equalityRows = rows > 0 ? equalities : 0;
    writeOptions(instance, optimizer, mode, n);
    if (optimizer->ops->prepare && optimizer->ops->prepare(optimizer) != 0) return false;
    installIterationReport(state, callbacks, mode);
    return true;
}

}  // namespace

int32_t mleModelParameterCount(const EngineState* state, const ModelRecord* model, int32_t components,
                               int32_t totalComponents)
{
    if (model->spec.isProbabilityModel) return (totalComponents - 1) * model->meanParams;
    if (components < 1) return 0;
    int32_t d = meanParameterCount(state, model, components);
    if (model->hasScale) d += (model->spec.flags & MODEL_SHARED_SCALE) ? 1 : components;
    return d;
}

int32_t mleLayoutParameters(EngineState* state)
{
    int32_t K = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) K += m->currentComponents;
    state->componentCount = K;

    int64_t c = 0;
    bool probabilityModel = false;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        m->previousParameterCount = m->parameterCount;
        m->meanOffset = m->hasEffects ? static_cast<int32_t>(c) : -1;
        m->scaleOffset = -1;
        m->parameterCount = mleModelParameterCount(state, m, m->currentComponents, K);
        if (m->spec.isProbabilityModel) {
            probabilityModel = true;
            m->currentComponents = K;
            fitProbabilityLink(m, K);
        } else if (m->currentComponents >= 1 && m->hasScale) {
            m->scaleOffset = static_cast<int32_t>(c) + meanParameterCount(state, m, m->currentComponents);
        }
        c += std::max(m->parameterCount, 0);
    }
    if (!probabilityModel) c += K - 1;
    return static_cast<int32_t>(c);
}

Status mleSetupFit(EngineInstance* instance, int32_t mode)
{
    EngineState* state = instance->state;
    const bool timing = engTimingEnabled(state);
    if (timing) state->taskStart = engSecondsNow(state->timer);
    // The covariance lives in the optimizer's matrix, which this set-up resets.
    state->covariance = nullptr;

    const int32_t n = mleLayoutParameters(state);
    if (n <= 0) {
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_NOPARMS));
        return msgStatus(VARNIX_NOPARMS);
    }
    if (prepareFitVector(state, n) != 0) return failResources(state);
    // The workers' buffers take the rebuilt Bayesian state's sampler flags: a failed
    // rebuild ends the set-up before them.
    if (state->options.bayes && bayPrepareState(instance, 0) != 0) return failResources(state);

    bool reported = false;
    if (prepareWorkers(instance, n, &reported) != 0) return reported ? MSG_NOMEMORY : failResources(state);
    noteUnknownComponents(state);
    if (state->options.bayes)
        for (int32_t i = 0; i < state->workerCount; ++i)
            if (bayPrepareWorkerBuffers(state->workers[i]) != 0) return failResources(state);

    const bool wanted = optimizerWanted(state);
    if (engOverrideNodeMode(state)) {
        // A node runs passes only: the optimizer lives with the executor.
        if (wanted) {
            Pool* pool = state->pool;
            state->fitVector->gradient =
                static_cast<double*>(pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(n), ALLOC_ENGINE));
            if (!state->fitVector->gradient) return failResources(state);
        }
    } else {
        if (wanted && !prepareOptimizer(instance, mode, n)) return failResources(state);
        // Only an optimizer prepared for this layout has a gradient vector of n values.
        state->fitVector->gradient = wanted ? state->optimizer->evaluation->gradient : nullptr;
        if (state->constraintSet && mleFillConstraintRows(state) != 0) return failResources(state);
        if (mleDescribeParameters(state->workers[0]) != 0) return failResources(state);
    }
    if (timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_OptSetup));
    return 0;
}

Status engSetupFit(EngineInstance* instance, int32_t mode)
{
    if (auto slot = engOverrideSlot(instance->state, &ExecutorOps::setupFit)) return slot(instance, mode);
    return mleSetupFit(instance, mode);
}
