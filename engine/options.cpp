#include "engine/options.h"

#include <cmath>
#include <cstring>

#include "engine/bayes_state.h"
#include "engine/chain_plan.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/variants.h"
#include "engine/wiring.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"

// The option intake has two builds (see common/processor_variants.h) with identical
// behaviour.
VARNIX_VARIANT_BEGIN

namespace {

// 64 bits wide: the test below shifts it by any technique code under 64.
constexpr uint64_t kKnownTechniques = 0x6A1E;  // bits of 1, 2, 3, 4, 9, 11, 13, 14
constexpr int32_t kDefaultLargestLag = 50;
constexpr int32_t kLongLargestLag = 250;

// A deep copy of an 8-bit text; false when the allocation fails.
bool copyText(Pool* pool, const char* text, char** out)
{
    *out = nullptr;
    if (!text) return true;
    const uint64_t n = engTextLength(text);
    char* copy = static_cast<char*>(pool->allocate(pool, n + 1, ALLOC_ENGINE));
    if (!copy) return false;
    engCopyBytes(text, copy, n);
    copy[n] = 0;
    *out = copy;
    return true;
}

bool missingOrAtMostZero(double v) { return engIsMissing(v) || v <= 0.0; }
bool missingOrNotUnit(double v) { return engIsMissing(v) || !(v > 0.0 && v < 1.0); }

void applyToleranceDefaults(ToleranceOptions* t)
{
    if (missingOrAtMostZero(t->epsilon)) t->epsilon = TOL_EPSILON;
    if (missingOrAtMostZero(t->componentTolerance)) t->componentTolerance = TOL_COMPONENT;
    if (missingOrAtMostZero(t->hugeValue)) t->hugeValue = OPTIM_FAILED_OBJECTIVE;
    if (engIsMissing(t->logZero)) t->logZero = TOL_LOG_ZERO;
    if (missingOrAtMostZero(t->maxExpArgument)) t->maxExpArgument = TOL_MAX_EXP;
    if (engIsMissing(t->minExpArgument) || t->minExpArgument >= 0.0) t->minExpArgument = TOL_MIN_EXP;
    if (missingOrAtMostZero(t->equalityTolerance)) t->equalityTolerance = TOL_DEFAULT;
    if (missingOrAtMostZero(t->singularityTolerance)) t->singularityTolerance = TOL_DEFAULT;
    if (missingOrAtMostZero(t->choleskyTolerance)) t->choleskyTolerance = TOL_DEFAULT;
    if (missingOrAtMostZero(t->optimizerTolerance)) t->optimizerTolerance = TOL_DEFAULT;
    if (missingOrAtMostZero(t->smallTolerance)) t->smallTolerance = TOL_SMALL;
}

// Copies the numbers of a host list of doubles, sorted ascending with duplicates
// removed; the new count is returned (0 without a list). Missing values and NaN are
// left out before the sort: they compare false with everything, so neither the sort nor
// the removal of duplicates could place them. False when the allocation fails.
bool copySortedUnique(Pool* pool, const double* hostList, int32_t hostCount, double** out, int32_t* count)
{
    *out = nullptr;
    *count = 0;
    if (!hostList || hostCount <= 0) return true;
    double* list = static_cast<double*>(pool->allocate(pool, sizeof(double) * uint64_t(hostCount), ALLOC_ENGINE));
    if (!list) return false;
    int32_t numbers = 0;
    for (int32_t i = 0; i < hostCount; ++i)
        if (!engIsMissing(hostList[i]) && !std::isnan(hostList[i])) list[numbers++] = hostList[i];
    engSortAscending(list, numbers);
    int32_t kept = numbers > 0 ? 1 : 0;
    for (int32_t i = 1; i < numbers; ++i)
        if (list[i] > list[kept - 1]) list[kept++] = list[i];
    *out = list;
    *count = kept;
    return true;
}

// 0, MSG_NOMEMORY, or MSG_INVALID_GEWEKE for Geweke fractions that leave no chain
// between the start and the end window (the copy is complete all the same).
Status copyDiagnostics(Pool* pool, const DiagnosticsOptions* host, DiagnosticsOptions** out)
{
    auto* d = static_cast<DiagnosticsOptions*>(pool->allocate(pool, sizeof(DiagnosticsOptions), ALLOC_ENGINE));
    if (!d) return MSG_NOMEMORY;
    *out = d;
    engCopyBytes(host, d, sizeof *d);
    d->lags = nullptr;
    d->summaryValues = nullptr;
    d->intervalValues = nullptr;
    if (host->lags && host->lagCount > 0) {
        d->lags = static_cast<int32_t*>(pool->allocate(pool, sizeof(int32_t) * uint64_t(host->lagCount), ALLOC_ENGINE));
        if (!d->lags) return MSG_NOMEMORY;
        engCopyBytes(host->lags, d->lags, sizeof(int32_t) * uint64_t(host->lagCount));
        d->autocorrelations = 1;
    } else {
        d->lagCount = 0;
    }
    if (!copySortedUnique(pool, host->summaryValues, host->summaryValueCount, &d->summaryValues, &d->summaryValueCount)) return MSG_NOMEMORY;
    if (d->summaryValueCount > 0) d->summaryValuesWanted = 1;
    if (!copySortedUnique(pool, host->intervalValues, host->intervalValueCount, &d->intervalValues, &d->intervalValueCount)) return MSG_NOMEMORY;
    if (d->intervalValueCount > 0) {
        d->hpdIntervals = 1;
        d->equalTailIntervals = 1;
    }
    if (d->summaryOption < 1 || d->summaryOption > 5) d->summaryOption = 5;

    const bool fractionsGiven = !engIsMissing(d->gewekeFirst) && !engIsMissing(d->gewekeLast) &&
                                d->gewekeFirst + d->gewekeLast > 0.0;
    if (d->geweke || fractionsGiven) {
        if (missingOrNotUnit(d->gewekeFirst)) d->gewekeFirst = 0.1;
        if (missingOrNotUnit(d->gewekeLast)) d->gewekeLast = 0.5;
        d->geweke = 1;
    }
    Status status = 0;
    if (d->geweke && d->gewekeFirst + d->gewekeLast >= 1.0) status = MSG_INVALID_GEWEKE;
    if (d->rafteryLewis) {
        if (missingOrNotUnit(d->rlQuantile)) d->rlQuantile = 0.025;
        if (missingOrNotUnit(d->rlProbability)) d->rlProbability = 0.95;
        if (missingOrNotUnit(d->rlTolerance)) d->rlTolerance = 0.005;
        if (missingOrAtMostZero(d->rlAccuracy)) d->rlAccuracy = 0.005;
    }
    if (d->heidelbergerWelch) {
        if (missingOrNotUnit(d->hwStationarity)) d->hwStationarity = 0.05;
        if (missingOrNotUnit(d->hwHalfWidth)) d->hwHalfWidth = 0.05;
        if (missingOrAtMostZero(d->hwRelativeHalfWidth)) d->hwRelativeHalfWidth = 0.1;
    }
    return status;
}

// Copies a host array of count entries of the given size; an empty list stays null.
bool copyArray(Pool* pool, const void* host, int32_t count, uint64_t entryBytes, void** out)
{
    *out = nullptr;
    if (!host || count <= 0) return true;
    *out = pool->allocate(pool, entryBytes * uint64_t(count), ALLOC_ENGINE);
    if (!*out) return false;
    engCopyBytes(host, *out, entryBytes * uint64_t(count));
    return true;
}

// The rows the chain's sampling phase keeps (engine/chain_plan.h), at least 1.
int64_t keptSampleCount(const BayesOptions* b)
{
    const int64_t k = bayKeptIterations(b->iterations, b->thinning);
    return k < 1 ? 1 : k;
}

void clampLags(DiagnosticsOptions* d, int64_t kept)
{
    const int64_t limit = kept - 1;
    int64_t lag = d->largestLag;
    if (lag >= kept) lag = limit;
    if (lag <= 0) lag = (d->mcse || d->ess || d->flag7) ? kLongLargestLag : kDefaultLargestLag;
    if (lag > limit) lag = limit;
    d->largestLag = static_cast<int32_t>(lag);

    int64_t m = kDefaultLargestLag;
    if (d->lags && d->lagCount > 0) {
        m = 0;
        for (int32_t i = 0; i < d->lagCount; ++i)
            if (d->lags[i] > m) m = d->lags[i];
    }
    if (m > limit) m = limit;
    if (m < 1) m = 1;
    if (d->lagBound == 0 || d->lagBound > m) d->lagBound = static_cast<int32_t>(m);
}

int32_t hostProcessorCount()
{
    KernelOps* kernel = engKernel();
    static const char16_t key[] = u"host.cpucount";
    int64_t value = 0;
    uint64_t size = sizeof value;
    if (!kernel || !kernel->zemNameValueGet ||
        kernel->zemNameValueGet(kernel, key, 13, NV_INTEGER, &value, &size) != 0)
        return 1;
    // A count that is not a positive number of processors a host can have is clamped.
    if (value < 1) return 1;
    return value > MAX_WORKERS ? MAX_WORKERS : static_cast<int32_t>(value);
}

}  // namespace

Status engApplyOptions(EngineInstance* instance, const EngineOptions* options)
{
    EngineState* state = instance->state;
    Pool* pool = state->pool;
    EngineOptions& copy = state->options;

    // The record, with the engine's own copies to come in place of the host's blocks.
    engCopyBytes(options, &copy, ENGINE_OPTIONS_BYTES);
    copy.tolerances = nullptr;
    copy.optimization = nullptr;
    copy.threads = nullptr;
    copy.bayes = nullptr;
    copy.diagnostics = nullptr;
    copy.randomStart = nullptr;
    copy.optionTextA = nullptr;
    copy.optionTextB = nullptr;

    // The second text, and the three blocks every instance has, zero-filled where the
    // host gave none.
    if (!copyText(pool, options->optionTextB, &copy.optionTextB)) return MSG_NOMEMORY;
    copy.optimization = static_cast<OptimizationSettings*>(pool->allocate(pool, sizeof(OptimizationSettings), ALLOC_ENGINE));
    copy.tolerances = static_cast<ToleranceOptions*>(pool->allocate(pool, sizeof(ToleranceOptions), ALLOC_ENGINE));
    copy.randomStart = static_cast<RandomStartOptions*>(pool->allocate(pool, sizeof(RandomStartOptions), ALLOC_ENGINE));
    if (!copy.optimization || !copy.tolerances || !copy.randomStart) return MSG_NOMEMORY;
    if (options->optimization) engCopyBytes(options->optimization, copy.optimization, sizeof(OptimizationSettings));
    // An absent tolerance block gives every default: its logZero (replaced only when
    // missing, as a given 0 may be meant) starts missing rather than 0, which would give a
    // probability of zero the log of 1.
    if (options->tolerances) engCopyBytes(options->tolerances, copy.tolerances, sizeof(ToleranceOptions));
    else copy.tolerances->logZero = MISSING_DOT;
    if (options->randomStart) engCopyBytes(options->randomStart, copy.randomStart, sizeof(RandomStartOptions));

    // Threads: the block as given, else the host's processor count.
    if (options->threads) {
        copy.threads = static_cast<ThreadOptions*>(pool->allocate(pool, sizeof(ThreadOptions), ALLOC_ENGINE));
        if (!copy.threads) return MSG_NOMEMORY;
        ThreadOptions* t = copy.threads;
        engCopyBytes(options->threads, t, sizeof *t);
        if (t->threadsGiven == 0) t->threadCount = 1;
        else if (t->threadCount <= 0) t->threadCount = t->processors;
        if (t->rowsPerBlock <= 0) t->rowsPerBlock = DEFAULT_ROWS_PER_BLOCK;
        t->threadsGiven = 1;
        if (t->threadCount < 1) t->threadCount = 1;
        if (t->threadCount > MAX_WORKERS) t->threadCount = MAX_WORKERS;
        state->workerCount = t->threadCount;
    } else {
        state->workerCount = hostProcessorCount();
    }

    // Worker contexts and their events.
    if (Status s = engCreateWorkers(instance, state)) return s;

    // Tolerance defaults; the first text.
    applyToleranceDefaults(copy.tolerances);
    if (!copyText(pool, options->optionTextA, &copy.optionTextA)) return MSG_NOMEMORY;

    // Diagnostics; a refusal is returned once the intake is complete.
    Status refused = 0;
    if (options->diagnostics) {
        refused = copyDiagnostics(pool, options->diagnostics, &copy.diagnostics);
        if (refused == MSG_NOMEMORY) return refused;
    }

    // Bayesian block, state and the lag clamps.
    if (options->bayes) {
        const BayesOptions* host = options->bayes;
        auto* b = static_cast<BayesOptions*>(pool->allocate(pool, sizeof(BayesOptions), ALLOC_ENGINE));
        if (!b) return MSG_NOMEMORY;
        copy.bayes = b;
        engCopyBytes(host, b, sizeof *b);
        b->meanPriors = b->coefficientPriors = b->scalePriors = nullptr;
        b->dirichlet = nullptr;
        void* list = nullptr;
        if (!copyArray(pool, host->meanPriors, host->meanPriorCount, sizeof(PriorEntry), &list)) return MSG_NOMEMORY;
        b->meanPriors = static_cast<PriorEntry*>(list);
        if (!copyArray(pool, host->coefficientPriors, host->coefficientPriorCount, sizeof(PriorEntry), &list)) return MSG_NOMEMORY;
        b->coefficientPriors = static_cast<PriorEntry*>(list);
        if (!copyArray(pool, host->scalePriors, host->scalePriorCount, sizeof(PriorEntry), &list)) return MSG_NOMEMORY;
        b->scalePriors = static_cast<PriorEntry*>(list);
        if (!copyArray(pool, host->dirichlet, host->dirichletCount, sizeof(double), &list)) return MSG_NOMEMORY;
        b->dirichlet = static_cast<double*>(list);
        // Counts below zero mean empty lists; a thinning below 1 means every iteration.
        if (b->meanPriorCount < 0) b->meanPriorCount = 0;
        if (b->coefficientPriorCount < 0) b->coefficientPriorCount = 0;
        if (b->scalePriorCount < 0) b->scalePriorCount = 0;
        if (b->dirichletCount < 0) b->dirichletCount = 0;
        if (b->thinning < 1) b->thinning = 1;

        state->bayesState = static_cast<BayesState*>(engReplacePoolBlock(pool, state->bayesState, sizeof(BayesState)));
        if (!state->bayesState) return MSG_NOMEMORY;
        state->bayesState->keptSamples = keptSampleCount(b);
        if (copy.diagnostics) clampLags(copy.diagnostics, state->bayesState->keptSamples);
    }

    // Globalization scale and the optimization technique.
    if ((copy.flags & (OPT_GLOBALIZE | OPT_GLOBALIZE_ALT)) && engIsMissing(copy.globalizationScale))
        copy.globalizationScale = 2.0;
    const uint32_t technique = copy.optimization->technique;
    if (technique >= 64 || !((kKnownTechniques >> technique) & 1)) copy.optimization->technique = TECH_DQUANEW;

    // Seeds: a Bayesian analysis without a seed draws an automatic one.
    state->baseSeed = copy.seed;
    if (state->baseSeed == 0 && copy.bayes) {
        if (auto draw = engWiring(state).automaticSeed)
            if (Status s = draw(pool, &state->baseSeed)) return s;
    }
    state->seed = state->baseSeed;

    // The component variable.
    state->componentVariable = nullptr;
    DataSource* source = copy.dataSource;
    if (copy.componentVariableName && source && source->ops && source->ops->findVariable)
        state->componentVariable = source->ops->findVariable(source, 0, 0, copy.componentVariableName);
    return refused;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status engApplyOptions(EngineInstance* instance, const EngineOptions* options)
{
    return VARNIX_DISPATCH(engApplyOptions)(instance, options);
}

void engSortAscending(double* values, int32_t n)
{
    for (int32_t gap = n / 2; gap > 0; gap /= 2) {
        for (int32_t i = gap; i < n; ++i) {
            const double v = values[i];
            int32_t j = i;
            while (j >= gap && values[j - gap] > v) {
                values[j] = values[j - gap];
                j -= gap;
            }
            values[j] = v;
        }
    }
}

#endif
