// The record of every fitted combination of component counts, and its statistics.
//
// With m = -2 log L, p the effective number of parameters and f the frequency of the
// observations used:
//   AIC  = m + 2p
//   BIC  = m + p ln f                   missing for f <= 0
//   AICC = m + 2pf / (f - p - 1)        for f > p + 2, else m + 2p(p + 2)
// The two forms of AICC agree at f = p + 2. A -2 log likelihood that cannot be
// computed (a missing or non-finite objective) leaves all three missing; a failed last
// evaluation carries the finite failure objective and gives huge, not missing, values.
// A maximum-likelihood fit's m adds to twice the objective the constant the optimizer's
// passes leave out: -2 logZero for each used row outside the support of every model.
//
// A sampled fit's m is the mean deviance D: twice the sum of its kept iterations'
// objectives over the rows of its posterior sample. With D(mean) the deviance at the
// posterior mean,
//   pD  = D - D(mean)
//   DIC = 2D - D(mean) = D + pD
// A pD that is not positive makes the DIC unreliable (engDicUnreliable): the fit's
// record is followed by a warning that names it.
#include <algorithm>
#include <cmath>

#include "bayes/bayes.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "likelihood/likelihood.h"
#include "numeric/constants.h"
#include "tables/tables.h"

namespace {

constexpr char kResultPoolName[] = "varnix fitstat";

// Coefficient by which an equality row ties a parameter to another one.
constexpr double kTiedCoefficient = -1.0;

// Scale-parameter conversions of the Pearson statistic (single component only).
constexpr uint32_t kPearsonTimesScale[] = {DIST_NORMAL, DIST_INVERSE_GAUSSIAN};
constexpr uint32_t kPearsonOverScale = DIST_GAMMA;

template <typename T>
T* allocateIn(Pool* pool, uint64_t count)
{
    return static_cast<T*>(pool->allocate(pool, sizeof(T) * count, ALLOC_ENGINE));
}

// A result that is not linked: its table goes back to the set, then its pool.
Status discardResult(EngineInstance* instance, FitResult* result)
{
    tabGiveUp(instance, &result->convergenceTable);
    Pool* pool = result->pool;
    engReleaseObject(pool);
    return MSG_NOMEMORY;
}

// A copy of the current parameter vector in the pool: its length (0 and no copy
// without parameters), or -1 when the copy cannot be allocated.
int32_t copyParameters(const EngineState* state, Pool* pool, double** copy)
{
    const FitVector* fit = state->fitVector;
    const int32_t n = fit && fit->values ? fit->parameterCount : 0;
    if (n <= 0) return 0;
    *copy = allocateIn<double>(pool, static_cast<uint64_t>(n));
    if (!*copy) return -1;
    engCopyBytes(fit->values, *copy, sizeof(double) * static_cast<uint64_t>(n));
    return n;
}

// What it takes to make the combination current again: the estimates and each
// response model's count, in list order.
bool keepCombination(const EngineState* state, FitResult* result)
{
    Pool* pool = result->pool;
    if (copyParameters(state, pool, &result->estimates) < 0) return false;
    const int32_t models = state->responseModelCount;
    if (models > 0) {
        result->componentsPerModel = allocateIn<int32_t>(pool, static_cast<uint64_t>(models));
        if (!result->componentsPerModel) return false;
        int32_t i = 0;
        for (const ModelRecord* m = state->modelsHead; m && i < models; m = m->next)
            if (!m->spec.isProbabilityModel) result->componentsPerModel[i++] = m->currentComponents;
    }
    return true;
}

// A copy of `count` values of `values` in the pool: null without values or when the
// copy cannot be allocated (`failed` then set).
template <typename T>
T* copyArray(Pool* pool, const T* values, int32_t count, bool* failed)
{
    if (!values || count <= 0) return nullptr;
    T* copy = allocateIn<T>(pool, static_cast<uint64_t>(count));
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    engCopyBytes(values, copy, sizeof(T) * static_cast<uint64_t>(count));
    return copy;
}

// Worker 0's priors, one per parameter, or null.
const ParameterPrior* workerPriors(const EngineState* state)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    return first && first->mcmcSums ? first->mcmcSums->priors : nullptr;
}

// The sampled fit's own copy of what makes it current again: worker 0's parameters,
// the Dirichlet parameters of the mixing probabilities (K > 1), the priors, the chain's
// initial values and how it started, the acceptance table's figures and the
// normal-prior variance rule of the options. The bundle takes the posterior sample
// over from the Bayesian state, whose pointers are cleared: from here on the result
// owns the store.
bool makeBayesBundle(EngineState* state, FitResult* result)
{
    Pool* pool = result->pool;
    BayesFitBundle* bundle = allocateIn<BayesFitBundle>(pool, 1);
    if (!bundle) return false;
    bundle->parameterCount = copyParameters(state, pool, &bundle->parameters);
    if (bundle->parameterCount < 0) return false;
    BayesState* bayes = state->bayesState;
    const int32_t K = state->componentCount;
    bool failed = false;
    if (bayes && K > 1) bundle->dirichlet = copyArray(pool, bayes->dirichlet, K, &failed);
    bundle->priors = copyArray(pool, workerPriors(state), bundle->parameterCount, &failed);
    if (bayes && bayes->chainStartCount > 0) {
        bundle->chainStart = copyArray(pool, bayes->chainStart, bayes->chainStartCount + std::max(K, 1), &failed);
        bundle->chainStartCount = bayes->chainStartCount;
    }
    if (bayes && bayes->acceptanceCount > 0) {
        bundle->acceptance = copyArray(pool, bayes->acceptance, 2 * bayes->acceptanceCount, &failed);
        bundle->acceptanceCount = bayes->acceptanceCount;
    }
    if (bayes) bundle->startFellBack = bayes->startFellBack;
    if (failed) return false;
    if (const BayesOptions* options = state->options.bayes) bundle->normalVarianceRule = options->conditionalPrior;
    if (bayes) {
        bundle->sampleStore = bayes->sampleStore;
        bundle->sampleHandle = bayes->sampleHandle;
        bayes->sampleStore = nullptr;
        bayes->sampleHandle = nullptr;
    }
    result->bayesBundle = bundle;
    return true;
}

void appendResult(EngineState* state, FitResult* result)
{
    if (state->fitResultsTail) state->fitResultsTail->next = result;
    else state->fitResultsHead = result;
    state->fitResultsTail = result;
}

// True when an equality row ties the parameter in `column` to another (coefficient -1).
bool tiedByEqualityRow(const ConstraintMatrix* equality, int32_t column)
{
    if (!equality || !equality->coefficients || column < 0 || column >= equality->width) return false;
    for (int32_t r = 0; r < equality->rows; ++r)
        if (equality->coefficients[static_cast<int64_t>(r) * equality->width + column] == kTiedCoefficient)
            return true;
    return false;
}

bool onLowerBound(const double* lower, int32_t i, double x, double tolerance)
{
    if (!lower || engIsMissing(lower[i]) || !(lower[i] > -NUM_LARGEST_DOUBLE)) return false;
    return std::fabs(x - lower[i]) < tolerance;
}

bool onUpperBound(const double* upper, int32_t i, double x, double tolerance)
{
    if (!upper || engIsMissing(upper[i]) || !(upper[i] < NUM_LARGEST_DOUBLE)) return false;
    return std::fabs(x - upper[i]) < tolerance;
}

// p of a maximum-likelihood fit: under linear constraints the optimizer's count of
// free parameters; otherwise every parameter that is neither tied to another by an
// equality row nor sitting on one of its bounds.
double maximumLikelihoodParameters(const EngineState* state, int32_t n)
{
    const ConstraintSet* set = state->constraintSet;
    const Optimizer* optimizer = state->optimizer;
    if (optimizer && optimizer->status && set)
        return static_cast<double>(optimizer->status->parameterCount - optimizer->status->independentActive);

    const ThreadWorkspace* ws = state->workerCount > 0 ? state->workers[0]->workspace : nullptr;
    const double* x = state->fitVector ? state->fitVector->values : nullptr;
    if (!ws || !x) return static_cast<double>(n);
    const ConstraintMatrix* equality = set ? set->equality : nullptr;
    const ParameterDescriptor* info = ws->parameterInfo;
    const double tolerance = state->options.tolerances ? state->options.tolerances->equalityTolerance : 0.0;
    int32_t p = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (info && info[i].constrained && tiedByEqualityRow(equality, info[i].number)) continue;
        if (onLowerBound(ws->lowerBounds, i, x[i], tolerance)) continue;
        if (onUpperBound(ws->upperBounds, i, x[i], tolerance)) continue;
        ++p;
    }
    return static_cast<double>(p);
}

bool computable(double value)
{
    return !engIsMissing(value) && std::isfinite(value);
}

// What the optimizer's passes leave out of -2 log L: twice minus the constant log
// likelihood logZero of each used row outside the support of every response model,
// times its frequency (and, for a cluster distribution of several components, its
// weight, as the passes take a row's log likelihood). It does not depend on the
// parameters, and at 2e20 a row it would leave nothing of the differences between
// fits in a double: the criteria leave it out, and the tables show it apart.
double outsideSupportConstant(const EngineState* state)
{
    const double rows = state->componentCount > 1 && likClusterDistribution(state) ? state->outsideSupportWeight
                                                                                   : state->outsideSupportFrequency;
    if (!(rows > 0.0) || !state->options.tolerances) return 0.0;
    return -2.0 * state->options.tolerances->logZero * rows;
}

// The -2 log L of the used rows, but for the constant of those outside the support of
// every response model, from the objective `objective` of a pass (which leaves them
// out): missing when the objective is.
double minusTwoLogL(double objective)
{
    return computable(objective) ? 2.0 * objective : MISSING_DOT;
}

void setInformationCriteria(FitResult* r, double f)
{
    const double m = r->m2LogL;
    const double p = r->effectiveParameters;
    if (!computable(m)) {
        r->aic = r->bic = r->aicc = MISSING_DOT;
        return;
    }
    r->aic = m + 2.0 * p;
    r->bic = f > 0.0 ? m + p * std::log(f) : MISSING_DOT;
    r->aicc = f > p + 2.0 ? m + 2.0 * p * f / (f - p - 1.0) : m + 2.0 * p * (p + 2.0);
}

// The first response model of the list, or null.
const ModelRecord* firstResponseModel(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) return m;
    return nullptr;
}

// The Pearson statistic in the response's own units: for a single component with a
// scale parameter s, the normal and inverse Gaussian statistic times s, the gamma
// statistic over s. Missing otherwise.
double unscaledPearson(const EngineState* state, double pearson)
{
    const ModelRecord* m = firstResponseModel(state);
    const FitVector* fit = state->fitVector;
    if (engIsMissing(pearson) || state->componentCount != 1 || !m || !m->hasScale || !fit || !fit->values)
        return MISSING_DOT;
    if (m->scaleOffset < 0 || m->scaleOffset >= fit->parameterCount) return MISSING_DOT;
    const double s = fit->values[m->scaleOffset];
    if (engIsMissing(s)) return MISSING_DOT;
    for (uint32_t code : kPearsonTimesScale)
        if (m->spec.dist == code) return s * pearson;
    if (m->spec.dist == kPearsonOverScale && s > 0.0) return pearson / s;
    return MISSING_DOT;
}

// Rows of the posterior sample: 0 without a handle or its query.
int64_t sampleRows(const BayesState* bayes)
{
    RecordStore* store = bayes ? bayes->sampleStore : nullptr;
    if (!store || !bayes->sampleHandle || !store->ops || !store->ops->queryHandle) return 0;
    int64_t rows = 0;
    if (store->ops->queryHandle(store, bayes->sampleHandle, STORE_QUERY_ROWS, &rows, 0) != 0) return 0;
    return rows;
}

// The mean deviance of a sampled fit: twice the kept iterations' objective sum over
// the sample's rows, without the rows outside the support of every response model that
// the chain's passes leave out; missing without rows.
double meanDeviance(const EngineState* state)
{
    const BayesState* bayes = state->bayesState;
    const int64_t rows = sampleRows(bayes);
    if (rows <= 0) return MISSING_DOT;
    const double m = 2.0 * bayes->devianceSum / static_cast<double>(rows);
    return std::isfinite(m) ? m : MISSING_DOT;
}

// The deviance at the posterior mean: the sample mean becomes the parameter vector and
// an objective pass runs at it, on the working scale of the passes (the point estimate
// leaves the vector unstandardized, and so it is left), without the rows outside the
// support of every response model as the chain's passes. Missing when the mean or the
// pass cannot be had.
double devianceAtMean(EngineInstance* instance)
{
    EngineState* state = instance->state;
    if (bayApplyPointEstimate(state, POINT_MEAN, 1) != 0) return MISSING_DOT;
    engSwitchParameterScale(state, state->standardizationMode);
    const Status status = engRunTask(instance, TASK_OBJECTIVE);
    engSwitchParameterScale(state, 0);
    const double objective = state->fitVector->objective;
    return status == 0 && computable(objective) ? 2.0 * objective : MISSING_DOT;
}

// DIC = 2 D - D(mean) and pD = D - D(mean), D the mean deviance; all missing for a fit
// whose chain did not end well. The deviances are those the chain's passes form,
// without the constant of the rows outside every support (outsideSupportConstant).
void computeDevianceCriteria(EngineInstance* instance, FitResult* r)
{
    r->m2LogLAtMean = r->dic = r->pD = MISSING_DOT;
    if (r->status != 0) r->notConverged = 1;
    if (r->notConverged) return;
    EngineState* state = instance->state;
    const double mean = meanDeviance(state);
    const double atMean = devianceAtMean(instance);
    if (!computable(atMean)) return;
    r->m2LogLAtMean = atMean;
    if (!computable(mean) || !computable(r->m2LogL)) return;
    r->pD = mean - atMean;
    r->dic = r->m2LogL + r->pD;
}

void computePearson(EngineInstance* instance, FitResult* r)
{
    EngineState* state = instance->state;
    const Status status = engRunTask(instance, TASK_PEARSON);
    const double sum = state->pearsonSum;
    r->pearson = status == 0 && computable(sum) ? sum : MISSING_DOT;
    r->unscaledPearson = unscaledPearson(state, r->pearson);
}

}  // namespace

Status mleComputeFitStatistics(EngineInstance* instance, FitResult* result, uint8_t table)
{
    EngineState* state = instance->state;
    const bool ml = !result->bayesian;
    FitVector* fit = state->fitVector;
    const int32_t n = fit ? fit->parameterCount : 0;

    result->effectiveParameters = ml ? maximumLikelihoodParameters(state, n) : static_cast<double>(n);
    const int32_t effective = mleCountEffectiveComponents(state);
    if (effective < 0) return MSG_NOMEMORY;
    result->effectiveComponents = effective;

    // An accepted run ends on a point the optimizer may not have evaluated last.
    if (ml && state->runStatus == MSG_USER_ACCEPT) {
        engAtomicStore(&state->userRequest, 0);
        engRunTask(instance, TASK_OBJECTIVE);
    }
    result->parameterCount = n;
    result->componentCount = state->componentCount;
    result->outsideConstant = outsideSupportConstant(state);

    if (ml) {
        result->iterations = fit ? fit->iteration : 0;
        result->maxGradient = fit ? fit->maxGradient : MISSING_DOT;
        result->objective = fit ? fit->objective : MISSING_DOT;
        result->m2LogL = minusTwoLogL(result->objective);
    } else {
        result->m2LogL = meanDeviance(state);
    }
    setInformationCriteria(result, state->frequencyUsed);
    result->pearson = MISSING_DOT;
    result->unscaledPearson = MISSING_DOT;

    if (!ml) {
        computeDevianceCriteria(instance, result);
    } else if (!result->notConverged) {
        computePearson(instance, result);
    }

    // A terminate or interrupt request that stopped the Pearson pass ends the fit: its
    // statistics are incomplete and not shown.
    if (table && !result->notConverged && !mleUserStopped(state)) {
        TableRequest request{};
        request.tableId = msgStatus(VARNIX_Fit_Label);
        request.argument = result;
        request.keep = 1;
        tabBuild(instance, &request);
    }
    return 0;
}

FitResult* mleNewResultRecord(const char* poolName)
{
    KernelOps* kernel = engKernel();
    if (!kernel || !kernel->createPool) return nullptr;
    PoolSpec spec{};
    spec.flags = POOL_THREAD_SAFE;
    Pool* pool = kernel->createPool(kernel, &spec, nullptr, poolName);
    if (!pool) return nullptr;
    FitResult* result = allocateIn<FitResult>(pool, 1);
    if (!result) {
        engReleaseObject(pool);
        return nullptr;
    }
    result->pool = pool;
    return result;
}

namespace {

// An optimizer code that says the run ended at a point it judged a solution, or one it
// could not improve on.
bool endedCode(int32_t code)
{
    return (code >= 0 && code <= OPTIM_RC_ALL_ACTIVE) ||
           (code > OPTIM_RC_CONVERGED_OTHER && code <= OPTIM_RC_CONVERGED_OTHER + OPTIM_RC_FCONV2) ||
           code == OPTIM_RC_NO_IMPROVE;
}

// What the convergence report weighs beside the return code of a maximum-likelihood fit
// at the end the fit vector holds: whether observations lie outside the range of the
// power link's means (an end outside the model, tested first) or the likelihood still
// rises along a power-link predictor's own scale, whether the end is
// degenerate, and, at an end it
// would call converged (a solution, or a degenerate end no step improves), whether its
// coefficients (a component's, or the mixing probabilities') run away. A degenerate end
// is tested too: an emptied component beside one that runs away leaves the likelihood
// without a maximum all the same. Nothing after a user's request.
void assessEnd(EngineState* state, FitResult* result)
{
    const FitVector* fit = state->fitVector;
    if (state->runStatus != 0 || !fit || !endedCode(result->status) || !computable(fit->objective) ||
        !(fit->objective < OPTIM_FAILED_OBJECTIVE))
        return;
    result->rowsWithoutMean = mleRowsWithoutMean(state);
    if (result->rowsWithoutMean > 0.0) return;
    result->risesAlongPredictor = mlePowerScaleRises(state, fit->objective);
    if (result->risesAlongPredictor > 0) return;
    result->degenerate = mleDegenerateEnd(state, fit->objective);
    if (!result->degenerate && result->status == OPTIM_RC_NO_IMPROVE) return;
    result->noMaximum = mleRunawayComponent(state);
    if (result->noMaximum > 0) return;
    result->noMaximum = mleRunawayMixing(state);
    result->noMaximumMixing = result->noMaximum > 0 ? 1 : 0;
}

}  // namespace

void mleStatusAtEnd(EngineInstance* instance)
{
    EngineState* state = instance->state;
    Optimizer* optimizer = state->optimizer;
    if (!optimizer || !optimizer->callbacks || !optimizer->ops || !optimizer->ops->evaluate || state->runStatus != 0)
        return;
    // The pass leaves the end's record (its objective, as the search kept it) as it was.
    FitVector* fit = state->fitVector;
    const double objective = fit ? fit->objective : MISSING_DOT;
    OptimizerCallbackOps* callbacks = optimizer->callbacks;
    if (callbacks->computeGradient) callbacks->computeGradient(optimizer);
    else if (callbacks->computeObjective) callbacks->computeObjective(optimizer);
    if (fit) fit->objective = objective;
    if (state->runStatus != 0 || state->passResourceFailure) return;
    optimizer->request = OPTIM_EVAL_ACTIVE_SET;
    optimizer->ops->evaluate(optimizer);
}

FitResult* mleRecordEnd(EngineState* state, int32_t status)
{
    FitResult* result = mleNewResultRecord(kResultPoolName);
    if (!result) return nullptr;
    if (!keepCombination(state, result)) {
        engReleaseRecordPool(result);
        return nullptr;
    }
    const FitVector* fit = state->fitVector;
    result->status = status;
    result->notConverged = status >= 0 && status <= OPTIM_RC_ALL_ACTIVE ? 0 : 1;
    result->objective = fit ? fit->objective : MISSING_DOT;
    result->m2LogL = computable(result->objective) ? 2.0 * result->objective : MISSING_DOT;
    result->parameterCount = fit ? fit->parameterCount : 0;
    result->componentCount = state->componentCount;
    return result;
}

Status mleAddFitResult(EngineInstance* instance, int32_t status, uint8_t maximumLikelihood)
{
    EngineState* state = instance->state;
    const uint32_t flags = state->options.flags;
    const bool varies = state->componentCountVaries != 0;
    const bool details = (flags & OPT_DETAILS_EACH_FIT) != 0;
    const bool globalize = maximumLikelihood && (flags & (OPT_GLOBALIZE | OPT_GLOBALIZE_ALT));

    FitResult* result = mleNewResultRecord(kResultPoolName);
    if (!result) return MSG_NOMEMORY;
    result->bayesian = maximumLikelihood ? 0 : 1;
    result->modelId = state->fitResultsTail ? state->fitResultsTail->modelId + 1 : 1;
    if (varies && !keepCombination(state, result)) return discardResult(instance, result);
    result->status = status;

    // Only the convergence report judges a maximum-likelihood fit converged.
    if (maximumLikelihood) {
        assessEnd(state, result);
        mleStatusAtEnd(instance);
        tabReportConvergence(instance, result, details || !varies);
    }
    if (mleComputeFitStatistics(instance, result, details || (!varies && !globalize)) != 0)
        return discardResult(instance, result);
    if (varies && !maximumLikelihood && !makeBayesBundle(state, result)) return discardResult(instance, result);

    // With one combination the latest fit is the best one when it converged, and no
    // earlier fit of the run stands in for one that did not.
    if (!varies) state->bestFit = result->notConverged ? nullptr : result;
    appendResult(state, result);
    if (engDicUnreliable(result))
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_DIC_PD_NOTPOSITIVE), result->componentCount,
                         result->modelId, result->pD);
    return 0;
}
