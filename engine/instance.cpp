#include "engine/instance.h"

#include <cstring>

#include "engine/bayes_state.h"
#include "engine/constraint_set.h"
#include "engine/fit_result.h"
#include "engine/guard.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/scoring_records.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/summary.h"
#include "engine/timing.h"
#include "engine/wiring.h"
#include "engine/workers.h"
#include "host/optimizer.h"
#include "host/table_service.h"

namespace {

// Units of a text constant without its terminator.
template <size_t N>
constexpr int64_t unitsOf(const char16_t (&)[N])
{
    return N - 1;
}

constexpr char16_t kDefaultLocale[] = u"en_US";
constexpr char kPoolName[] = "WORKPOOL";
constexpr char kJournalName[] = "varnixJnl";
constexpr uint64_t kJournalBufferBytes = 1024000;
constexpr uint32_t kJournalKind = 1;
constexpr uint32_t kDefaultEncoding = 29;
// The sibling extensions, loaded by name and length.
constexpr char16_t kTimerName[] = u"lumetra";
constexpr char16_t kRecordStoreName[] = u"corvel";
constexpr char16_t kStatisticsName[] = u"drissel";
constexpr char16_t kSessionEncodingKey[] = u"SORVANE.PARL_SESSION_CEI";

// Units before the first zero unit of a field of `units`, or all of them.
int64_t unitsBeforeTerminator(const char16_t* text, int64_t units)
{
    int64_t n = 0;
    while (n < units && text[n]) ++n;
    return n;
}

// The host's prefix mode: from the process record when it can be read, else from the
// calling thread's task object.
uint8_t decidePrefixMode(TaskObject* task)
{
    alignas(8) uint8_t record[PROCESS_RECORD_BYTES] = {};
    if (engQueryProcessInfo(record) == 0) {
        uint64_t w1 = 0, w2 = 0;
        engCopyBytes(record + PROCESS_PREFIX_WORD1, &w1, 8);
        engCopyBytes(record + PROCESS_PREFIX_WORD2, &w2, 8);
        return w1 && w2 ? 1 : 0;
    }
    return task && task->mode != 1 ? 1 : 0;
}

void openTranscoders(EngineState* state, const EngineOptions* options, Journal* parent)
{
    KernelOps* kernel = engKernel();
    LocaleService* service = kernel ? kernel->localeService : nullptr;
    if (options->decoder && options->encoder) {
        state->decoder = options->decoder;
        state->encoder = options->encoder;
        state->transcodersFromOptions = 1;
        return;
    }
    uint32_t encoding = 0;
    if (state->encodingNumber) {
        encoding = state->encodingNumber;
    } else if (state->messagePrefixMode) {
        int64_t value = 0;
        uint64_t size = sizeof value;
        if (!kernel->zemNameValueGet ||
            kernel->zemNameValueGet(kernel, kSessionEncodingKey, unitsOf(kSessionEncodingKey), NV_INTEGER, &value, &size) != 0)
            return;  // no session encoding: no converters
        encoding = static_cast<uint32_t>(value);
    } else {
        encoding = kDefaultEncoding;
    }
    if (!service) return;
    if (service->openDecoder) state->decoder = service->openDecoder(service, encoding, 0, parent);
    if (service->openEncoder) state->encoder = service->openEncoder(service, encoding, 0, parent);
}

ExtensionHeader* loadSibling(const char16_t* name, int64_t length, Journal* parent)
{
    KernelOps* kernel = engKernel();
    return kernel && kernel->loadExtension ? kernel->loadExtension(kernel, name, length, parent) : nullptr;
}

// Releases every host object of the instance (workers' events and threads, the
// timing log, journal, locale, converters, siblings); the pools stay.
void releaseHostObjects(EngineState* state)
{
    engShutdownWorkers(state);
    engReleaseTimingLog(state);
    engReleaseObject(state->journal);
    if (state->instance) state->instance->journal = nullptr;
    engReleaseObject(state->locale);
    if (!state->transcodersFromOptions) {
        engReleaseObject(state->decoder);
        engReleaseObject(state->encoder);
    }
    state->decoder = state->encoder = nullptr;
    ExtensionHeader** siblings[] = {&state->recordStoreExtension, &state->timer, &state->keyedStoreExtension,
                                    &state->optimizerLibrary, &state->statisticsExtension, &state->tableService};
    for (ExtensionHeader** sibling : siblings) engReleaseObject(*sibling);
}

void destroyOptimizer(EngineState* state)
{
    Optimizer*& optimizer = state->optimizer;
    if (optimizer && optimizer->ops && optimizer->ops->destroy) optimizer->ops->destroy(&optimizer);
    optimizer = nullptr;
    state->covariance = nullptr;  // it pointed into the optimizer's matrix
}

void destroyTableSet(EngineState* state)
{
    TableSet*& set = state->tableSet;
    if (set && set->ops && set->ops->destroy) set->ops->destroy(&set);
    set = nullptr;
    state->timingTable = nullptr;
}

// A sampled fit's posterior sample: its handle, then its store. The Bayesian state
// forgets the store when it holds the same one (the chosen fit's), so that whichever
// of the two is released first, the store goes once.
void releaseSample(EngineState* state, BayesFitBundle* bundle)
{
    RecordStore* store = bundle->sampleStore;
    if (!store) return;
    if (BayesState* bayes = state->bayesState; bayes && bayes->sampleStore == store) {
        bayes->sampleStore = nullptr;
        bayes->sampleHandle = nullptr;
    }
    if (store->ops) {
        engReleaseStoreHandle(store, bundle->sampleHandle);
        if (store->ops->destroy) store->ops->destroy(&bundle->sampleStore);
    }
    bundle->sampleStore = nullptr;
    bundle->sampleHandle = nullptr;
}

void releaseFitResults(EngineState* state)
{
    for (FitResult* r = state->fitResultsHead; r;) {
        FitResult* next = r->next;
        if (r->bayesBundle) releaseSample(state, r->bayesBundle);
        Pool* pool = r->pool;
        engReleaseObject(pool);
        r = next;
    }
    state->fitResultsHead = state->fitResultsTail = nullptr;
    state->bestFit = nullptr;
    if (auto release = engWiring(state).releaseStartArchive) release(state);
}

// The Bayesian state's store, statistics and pool, where the instance has the state.
void releaseBayesState(EngineInstance* instance)
{
    if (!instance->state->bayesState) return;
    if (auto release = engWiring(instance->state).releaseBayesState) release(instance);
}

// The work pool of the data reading, and the level tables that lived in it.
void releaseWorkPool(EngineState* state)
{
    if (!state->workPool) return;
    engReleaseObject(state->workPool);
    engForgetLevelTables(state);
}

void releasePlotData(EngineState* state)
{
    engReleaseRecordPool(state->densityData);
    engReleaseRecordPool(state->fitPlotRequest);
}

void clearSharedWord(uint64_t* word) { engAtomicStore(word, 0); }

// Releases what a failed creation made and the pool with everything in it.
EngineInstance* failCreation(EngineState* state)
{
    releaseHostObjects(state);
    Pool* pool = state->pool;
    engReleaseObject(pool);
    return nullptr;
}

}  // namespace

EngineInstance* engMakeInstance(EngineOptions* options, Journal* parent, const InstanceWiring* wiring)
{
    if (!wiring) return nullptr;
    KernelOps* kernel = engKernel();
    if (!kernel) return nullptr;
    TaskObject* task = kernel->currentTask ? kernel->currentTask(kernel) : nullptr;
    if (!options || !options->dataSource) return nullptr;

    PoolSpec poolSpec{};
    const bool threadSafe = (options->flags & OPT_THREAD_SAFE_POOLS) != 0;
    poolSpec.flags = threadSafe ? POOL_THREAD_SAFE : POOL_ENGINE;
    Pool* pool = kernel->createPool ? kernel->createPool(kernel, &poolSpec, nullptr, threadSafe ? nullptr : kPoolName)
                                    : nullptr;
    if (!pool) return nullptr;

    auto* instance = static_cast<EngineInstance*>(pool->allocate(pool, sizeof(EngineInstance), ALLOC_ENGINE));
    auto* ops = static_cast<InstanceOps*>(pool->allocate(pool, sizeof(InstanceOps), ALLOC_ENGINE));
    auto* client = static_cast<ClientOps*>(pool->allocate(pool, sizeof(ClientOps), ALLOC_ENGINE));
    auto* state = static_cast<EngineState*>(pool->allocate(pool, sizeof(EngineState), ALLOC_ENGINE));
    if (!instance || !ops || !client || !state) {
        engReleaseObject(pool);
        return nullptr;
    }
    if (wiring->fillOperations) wiring->fillOperations(ops);
    instance->ops = ops;
    instance->client = client;
    instance->state = state;
    state->fillLocalSteps = wiring->fillLocalSteps;
    state->wiring = wiring;
    state->stopWorkers = 0;
    state->userRequest = 0;
    state->instance = instance;
    state->pool = pool;
    state->eventLevel = -1;
    state->textBuffer = static_cast<char16_t*>(pool->allocate(pool, TEXT_BUFFER_UNITS * sizeof(char16_t), ALLOC_ENGINE));
    if (!state->textBuffer) return failCreation(state);

    state->messagePrefixMode = decidePrefixMode(task);
    const Status intake = engApplyOptions(instance, options);
    if (intake != 0 && intake != MSG_INVALID_GEWEKE) return failCreation(state);

    if (LocaleService* service = kernel->localeService; service && service->openLocale) {
        const bool named = options->localeNameGiven != 0;
        const char16_t* name = named ? options->localeName : kDefaultLocale;
        // The name fills at most the record's 60 units; a name without a terminator ends there.
        constexpr int64_t kNameUnits = sizeof(EngineOptions::localeName) / sizeof(char16_t);
        const int64_t length = named ? unitsBeforeTerminator(name, kNameUnits) : unitsOf(kDefaultLocale);
        state->locale = service->openLocale(service, name, length);
    }
    if (options->encodingNumber) state->encodingNumber = options->encodingNumber;
    openTranscoders(state, options, parent);

    JournalSpec journalSpec{};
    journalSpec.bufferBytes = kJournalBufferBytes;
    journalSpec.kind = kJournalKind;
    journalSpec.locale = state->locale;
    state->journal = kernel->openJournal ? kernel->openJournal(kernel, &journalSpec, parent, kJournalName) : nullptr;
    if (!state->journal) return failCreation(state);
    instance->journal = state->journal;
    if (intake == MSG_INVALID_GEWEKE) {
        const DiagnosticsOptions* d = state->options.diagnostics;
        engReportMessage(state, SEV_ERROR, intake, d->gewekeFirst, d->gewekeLast);
        return failCreation(state);
    }

    struct Sibling {
        const char16_t* name;
        int64_t length;
        ExtensionHeader** slot;
        bool wanted;
    };
    const Sibling siblings[] = {
        {kTimerName, unitsOf(kTimerName), &state->timer, true},
        {kRecordStoreName, unitsOf(kRecordStoreName), &state->recordStoreExtension, true},
        {kStatisticsName, unitsOf(kStatisticsName), &state->statisticsExtension, options->bayes != nullptr},
    };
    for (const Sibling& s : siblings) {
        if (!s.wanted) continue;
        *s.slot = loadSibling(s.name, s.length, parent);
        if (!*s.slot) {
            engReportMessage(state, SEV_ERROR, MSG_INSTLOAD_FAILED);
            return failCreation(state);
        }
    }
    return instance;
}

Status engResetInstance(EngineInstance* instance, void*, void*, uint64_t tableResetArgument)
{
    EngineState* state = instance->state;
    state->maxSeverity = 0;
    const uint32_t flags = state->runFlags;
    state->runFlags = flags & RUN_MODELS_FINAL;

    if (state->tableSet && state->tableSet->ops && state->tableSet->ops->clearTables) {
        state->tableSet->ops->clearTables(state->tableSet, flags, 0, tableResetArgument);
        // The Timing table went with the set's tables: neither it nor the row log that
        // points into its rows may be used again.
        state->timingTable = nullptr;
        engReleaseTimingLog(state);
    }
    destroyOptimizer(state);
    releaseFitResults(state);
    engResetModelSummaries(state);
    // Which observations the last fit used goes with its summaries: a host asking after
    // the reset gets none until the next summary pass.
    engReleaseObservationUse(state);
    if (state->workers) engResetWorkers(state, 1);
    releaseBayesState(instance);
    releaseWorkPool(state);
    releasePlotData(state);

    state->bestFit = nullptr;
    state->nUsed = 0;
    state->nRead = 0;
    state->frequencyUsed = 0;
    state->frequencyRead = 0;
    state->outsideSupportFrequency = 0;
    state->outsideSupportWeight = 0;
    clearSharedWord(&state->userRequest);
    clearSharedWord(&state->stopWorkers);
    state->failedEvaluations = 0;
    state->pointEstimateNoted = 0;
    return 0;
}

Status engDestroyInstance(EngineInstance** instancePointer)
{
    if (!instancePointer || !*instancePointer) return 0;
    EngineInstance* instance = *instancePointer;
    EngineState* state = instance->state;

    engShutdownWorkers(state);
    releaseBayesState(instance);
    destroyOptimizer(state);
    destroyTableSet(state);
    releaseWorkPool(state);
    engReleaseModels(state);
    releaseFitResults(state);
    releasePlotData(state);
    // The set lives in its own pool: take the pool out of it before releasing it.
    if (state->constraintSet) {
        Pool* constraintPool = state->constraintSet->pool;
        engReleaseObject(constraintPool);
    }
    state->constraintSet = nullptr;
    releaseHostObjects(state);

    clearSharedWord(&state->stopWorkers);
    clearSharedWord(&state->userRequest);
    Pool* pool = state->pool;
    engReleaseObject(pool);
    *instancePointer = nullptr;
    return 0;
}

void engReportEscapedFault(EngineInstance* instance) noexcept
{
    try {
        if (instance && instance->state) engReportMessage(instance->state, SEV_ERROR, MSG_EXCEPTION);
    } catch (...) {
        // Reporting itself failed: the caller still gets its failure result.
    }
}
