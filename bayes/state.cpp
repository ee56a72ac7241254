// The Bayesian state's rebuild before every fit and its release at reset and
// destruction.
//
// The record itself belongs to the option intake and lives as long as the instance.
// Its pool (the sample row, the Dirichlet parameters, the progress meter, the mixing
// flags of the map positions) is made anew at every rebuild; the sample store (with a
// fixed component count) and the statistics object survive rebuilds and go at reset
// and destruction. The store's handle is opened anew at every rebuild, and the
// "PosteriorSample" table attached to the old one leaves the table set with it.
//
// A rebuild that fails releases what it made, destroys the store the state owns (a
// store a fitted combination's result holds stays that result's, bayes/sample_store.h)
// and the statistics object, and leaves the record cleared (keptSamples
// kept, every pointer null) in the engine state: the instance keeps a record a later
// fit set-up can rebuild, and no host object of it outlives the failure.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "bayes/bayes.h"
#include "bayes/progress_meter.h"
#include "bayes/sample_store.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "host/missing.h"
#include "host/posterior_statistics.h"
#include "tables/tables.h"

namespace {

PosteriorStatistics* statisticsOf(const BayesState* bayes)
{
    return static_cast<PosteriorStatistics*>(bayes->statistics);
}

void destroyStatistics(BayesState* bayes)
{
    PosteriorStatistics* statistics = statisticsOf(bayes);
    if (statistics && statistics->ops && statistics->ops->destroy) statistics->ops->destroy(&statistics);
    bayes->statistics = nullptr;
}

void releasePool(Pool*& pool)
{
    if (pool && pool->release) pool->release(pool);
    pool = nullptr;
}

// The map's five arrays, then the map, back to the instance pool.
void freeParameterMap(Pool* pool, ParameterIndexMap* map)
{
    if (!map) return;
    void* arrays[] = {map->estimatedIndex, map->estimableColumn, map->levelIndex, map->effect, map->model};
    for (void* array : arrays)
        if (array) pool->free(pool, array);
    pool->free(pool, map);
}

// The result arrays the host reads through getInfo, back to the instance pool.
void releaseResultArrays(Pool* pool, BayesState* bayes)
{
    for (double** array : {&bayes->posteriorValues, &bayes->posteriorExtras}) {
        if (*array && pool) pool->free(pool, *array);
        *array = nullptr;
    }
    bayes->posteriorValueCount = bayes->posteriorExtraCount = 0;
}

// Replaces the engine state's parameter index map by one built for the current model
// set; the old map stays when the new one cannot be built. Gives the new map or null.
ParameterIndexMap* replaceParameterMap(EngineInstance* instance)
{
    EngineState* state = instance->state;
    ParameterIndexMap* map = tabBuildParameterMap(instance, state->pool, 1);
    if (!map) return nullptr;
    freeParameterMap(state->pool, state->parameterIndexMap);
    state->parameterIndexMap = map;
    return map;
}

// Per map position: 1 when it is a parameter of the probability model.
uint8_t* mixingFlags(Pool* pool, const ParameterIndexMap* map)
{
    const uint64_t count = map->count > 0 ? static_cast<uint64_t>(map->count) : 0;
    auto* flags = static_cast<uint8_t*>(pool->allocate(pool, count > 0 ? count : 1, ALLOC_ENGINE));
    if (!flags) return nullptr;
    for (uint64_t p = 0; p < count; ++p) {
        const ModelRecord* model = map->model ? map->model[p] : nullptr;
        flags[p] = model && model->spec.isProbabilityModel ? 1 : 0;
    }
    return flags;
}

void setSamplerFlags(const EngineState* state, BayesState* bayes)
{
    switch (state->estimationMethod) {
        case EST_GIBBS:
        case EST_AUG_GIBBS:
            bayes->conjugate = 1;
            bayes->coefficientBlocks = state->dataScaleMeans ? 0 : 1;
            bayes->conjugateUpdate = state->dataScaleMeans ? 1 : 0;
            break;
        case EST_METROPOLIS:
        case EST_AUG_METROPOLIS:
            bayes->conjugate = 0;
            bayes->coefficientBlocks = 1;
            bayes->conjugateUpdate = 0;
            break;
        default: bayes->conjugate = bayes->coefficientBlocks = bayes->conjugateUpdate = 0; break;
    }
}

Status releaseState(EngineState* state)
{
    BayesState* bayes = state->bayesState;
    if (!state->options.bayes || !bayes) return 0;
    // No table is left reading the rows of a store released here.
    bayReleasePosteriorSampleTable(state);
    // A store a fitted combination's result holds is that result's to release.
    bayDropSampleStore(state, bayes);
    destroyStatistics(bayes);
    releasePool(bayes->pool);
    // What lived in the pool went with it.
    bayes->sampleRow = nullptr;
    bayes->dirichlet = nullptr;
    bayes->progress = nullptr;
    bayes->mixingColumns = nullptr;
    bayes->chainStart = nullptr;
    bayes->chainStartCount = 0;
    bayes->acceptance = nullptr;
    bayes->acceptanceCount = 0;
    return 0;
}

// A rebuild that failed: what it made goes, and so do the store (unless it is a
// fitted combination's) and the statistics object; the record is left cleared.
Status failRebuild(EngineState* state, BayesState* bayes)
{
    releasePool(bayes->pool);
    bayDropSampleStore(state, bayes);
    destroyStatistics(bayes);
    const int64_t kept = bayes->keptSamples;
    std::memset(bayes, 0, sizeof *bayes);
    bayes->keptSamples = kept;
    return MSG_NOMEMORY;
}

Status rebuildState(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const BayesOptions* options = state->options.bayes;
    BayesState* bayes = state->bayesState;
    if (!options) return 0;
    if (!bayes) return MSG_NOMEMORY;  // the option intake made none
    if (PosteriorStatistics* statistics = statisticsOf(bayes);
        statistics && statistics->ops && statistics->ops->resetStatistics)
        statistics->ops->resetStatistics(statistics, 0);
    // The sample table reads the rows through the handle this rebuild releases (or, with
    // a varying component count, hands to the fitted combination): a later request
    // builds it again over the new handle.
    bayReleasePosteriorSampleTable(state);

    // Everything but the store, its handle, the statistics object, the pool and the
    // kept-sample count starts from zero; the last fit's result arrays go back to the
    // instance pool.
    releaseResultArrays(state->pool, bayes);
    const BayesState kept = *bayes;
    std::memset(bayes, 0, sizeof *bayes);
    bayes->sampleStore = kept.sampleStore;
    bayes->sampleHandle = kept.sampleHandle;
    bayes->statistics = kept.statistics;
    bayes->pool = kept.pool;
    bayes->keptSamples = kept.keptSamples;

    releasePool(bayes->pool);
    KernelOps* kernel = engKernel();
    PoolSpec spec{};
    spec.flags = POOL_THREAD_SAFE;
    bayes->pool = kernel && kernel->createPool ? kernel->createPool(kernel, &spec, nullptr, nullptr) : nullptr;
    Pool* pool = bayes->pool;
    if (!pool) return failRebuild(state, bayes);

    const DiagnosticsOptions* diagnostics = state->options.diagnostics;
    bayes->keepLogPrior = diagnostics && diagnostics->logPriorColumn ? 1 : 0;
    const int32_t K = state->componentCount;
    const int32_t p = state->fitVector ? state->fitVector->parameterCount : 0;
    int32_t columns = p;
    if (options->useParameterMap) {
        const ParameterIndexMap* map = replaceParameterMap(instance);
        if (!map || !(bayes->mixingColumns = mixingFlags(pool, map))) return failRebuild(state, bayes);
        bayes->columnMap = map->estimatedIndex;
        columns = map->count;
    }
    const PosteriorSampleLayout layout = bayPosteriorSampleLayout(columns, bayes->keepLogPrior);

    bool madeStore = false;
    if (bayOpenSampleStore(state, bayes, int64_t{layout.width} * int64_t{sizeof(double)}, &madeStore) != 0)
        return failRebuild(state, bayes);

    bayes->sampleRow = static_cast<double*>(
        pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(layout.width), ALLOC_ENGINE));
    bayes->dirichlet = static_cast<double*>(
        pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(K > 0 ? K : 1), ALLOC_ENGINE));
    bayes->chainStart = static_cast<double*>(
        pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(p + (K > 0 ? K : 1)), ALLOC_ENGINE));
    bayes->acceptance = static_cast<double*>(
        pool->allocate(pool, sizeof(double) * 2 * static_cast<uint64_t>(K > 0 ? K : 1), ALLOC_ENGINE));
    if (!bayes->sampleRow || !bayes->dirichlet || !bayes->chainStart || !bayes->acceptance)
        return failRebuild(state, bayes);

    const ClientOps* client = instance->client;
    if (client && client->mcmcProgress && options->progressInterval != 0) {
        bayes->progress = static_cast<ProgressMeter*>(pool->allocate(pool, sizeof(ProgressMeter), ALLOC_ENGINE));
        if (!bayes->progress) return failRebuild(state, bayes);
    }

    setSamplerFlags(state, bayes);
    bayes->mlPrior = !engIsMissing(options->mlPriorFactor) && options->mlPriorFactor > 0 ? 1 : 0;
    state->initialValues = bayChainInitialValues(state);
    return 0;
}

}  // namespace

int32_t bayChainInitialValues(const EngineState* state)
{
    const BayesOptions* options = state->options.bayes;
    if (options && options->initialValues != 0) return options->initialValues;
    return engGibbsMethod(state->estimationMethod) ? INIT_DATA : INIT_MLE;
}

Status bayPrepareState(EngineInstance* instance, int32_t release)
{
    if ((release & 0xFF) != 0) return releaseState(instance->state);
    return rebuildState(instance);
}

void* bayPosteriorItem(EngineState* state, uint64_t parameterIndex)
{
    const BayesState* bayes = state->bayesState;
    PosteriorStatistics* statistics = bayes ? statisticsOf(bayes) : nullptr;
    if (!statistics || !statistics->ops || !statistics->ops->parameterSummary) return nullptr;
    // With the parameter index map the host's index is a position: its estimated
    // parameter (the identity without an index array), none for a fixed position or
    // one the map does not have.
    const BayesOptions* options = state->options.bayes;
    if (const ParameterIndexMap* map = options && options->useParameterMap ? state->parameterIndexMap : nullptr) {
        if (parameterIndex >= static_cast<uint64_t>(std::max(map->count, 0))) return nullptr;
        const int32_t e = map->estimatedIndex ? map->estimatedIndex[parameterIndex] : static_cast<int32_t>(parameterIndex);
        if (e < 0) return nullptr;
        parameterIndex = static_cast<uint64_t>(e);
    }
    if (parameterIndex > UINT32_MAX) return nullptr;
    return const_cast<PosteriorSummary*>(statistics->ops->parameterSummary(statistics, static_cast<uint32_t>(parameterIndex)));
}

void* bayPosteriorMatrixArgument(EngineState* state)
{
    const BayesState* bayes = state->bayesState;
    PosteriorStatistics* statistics = bayes ? statisticsOf(bayes) : nullptr;
    if (!statistics || !statistics->ops || !statistics->ops->posteriorMatrix) return nullptr;
    return const_cast<double*>(statistics->ops->posteriorMatrix(statistics, POSTERIOR_MATRIX_COVARIANCE));
}

void bayReleasePosteriorMatrix(EngineState* state)
{
    const BayesState* bayes = state->bayesState;
    PosteriorStatistics* statistics = bayes ? statisticsOf(bayes) : nullptr;
    if (statistics && statistics->ops && statistics->ops->posteriorMatrix)
        statistics->ops->posteriorMatrix(statistics, POSTERIOR_MATRIX_RELEASE);
}
