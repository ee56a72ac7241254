// Random starts: a two-stage search for the best maximum of one combination of
// component counts.
//
// First stage: set 1 is the computed starting values; every further set perturbs
// them with n standard normal draws z (one per position of the parameter vector) and
// the relative size d of the options, each parameter on its own scale: a mean or
// mixing parameter s of design column j becomes s + d r z / c_j, with r the spread of
// its model's predictor (the starting standard deviation for a normal mean on the
// identity link, whose values are in the response's units; 1 for a predictor without
// units: other links and the mixing logits) and c_j the column's standard deviation in
// the data (1 for the intercept, a column without spread, and a fit without
// standardization), so that a coefficient moves by the same amount of predictor per
// standard deviation of its covariate whatever the covariate's units; a scale
// parameter s a lognormal draw with mean s and
// standard deviation e = d s (e = d for s at or below epsilon),
//     mu = 2 L(s) - L(s^2 + e^2) / 2,   sigma = sqrt(L(s^2 + e^2) - 2 L(s)),
//     value = E(mu + sigma z),
// with L the clamped logarithm and E the guarded exponential (likelihood/links.h):
// below epsilon the logarithm continues as its tangent, an exponent past the largest
// double's logarithm gives the missing value. Draws of one absolute size on the data's
// scale would leave a variance of 2e7 or a mean of 2e4 (velocities in km/s) where
// they are, and move a logit as far as a mean in units of 1000.
//
// Each set is optimized under the first-stage settings (FirstStageSettings,
// estimation/first_stage.cpp): the looser first-stage criterion in place of the
// optimization setting at byte 0x40, and, for a host that asks for the first-stage cap
// (OPT2_FIRST_STAGE_CAP), an iteration limit; a set stopped at that limit ranks by its
// objective. Sets are tried while fewer than the
// wanted number have ranked (converged, or stopped at the limit under the cap) and the
// maximum is not reached, and at least firstStageSets of them in any case.
//
// The kept list holds copies of the best ranked sets (smallest objectives); when
// it is full, a better set replaces the worst, the earliest of equal worst first.
// Second stage: every kept set is optimized again with the normal settings; the best
// converged result becomes the combination's fit, or without one the best ranked set
// the optimizer ended at without improving on it (the fit of a degenerate end, such as
// two components that are one, which the convergence report judges). A host that asks
// for it (OPT2_NEGLIGIBLE_LAST) has, in both stages, a set with a degenerate end rank
// below every set without one (SearchRank).
//
// Archived sets hold values on the data scale, so a set is written into the
// parameter vector while the parameters are on the data scale and switched to the
// standardized scale afterwards. The working arrays come from the instance pool and
// are freed on every way out; every archived set is appended to the state's archive,
// which the driver releases.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/distributions.h"
#include "engine/executor.h"
#include "engine/host_objects.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "estimation/fit.h"
#include "estimation/starting_values.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "random/random.h"

namespace {

constexpr char kArchivePoolName[] = "varnix parmarch";
constexpr int32_t kJitterAttempts = 4;

// A terminate or interrupt request ends the search at once, and so does a pass that
// could not get its resources: the driver ends with it.
bool stopRequested(const EngineState* state)
{
    return mleUserStopped(state) || state->passResourceFailure;
}

// The working data of one combination's random starts.
struct Search {
    EngineInstance* instance;
    EngineState* state;
    const RandomStartOptions* options;
    Pool* pool;      // the instance pool
    int32_t n;       // parameters
    double* saved;   // the computed starting values, data scale
    double* draws;   // n standard normal values
    RandomStream* stream;
    FitResult** firstStage;  // every first-stage set, in order
    int32_t firstCapacity;
    int32_t tried;           // t
    FitResult** kept;        // the best converged first-stage sets (copies)
    int32_t keptCapacity;
    int32_t keptCount;       // k
    FitResult* best;         // the best second-stage result (a copy), not in the archive
    int32_t bestIndex;
    // Without a converged second-stage set: the best ranked set the optimizer ended at
    // without improving on it (a copy), and its position in the kept list.
    FitResult* ended;
    int32_t endedIndex;
};

template <typename T>
T* allocateIn(Pool* pool, int64_t count)
{
    return static_cast<T*>(pool->allocate(pool, sizeof(T) * static_cast<uint64_t>(std::max<int64_t>(count, 1)),
                                          ALLOC_ENGINE));
}

void freeIn(Pool* pool, void* block)
{
    if (block && pool->free) pool->free(pool, block);
}

void releaseSet(FitResult*& set)
{
    if (!set) return;
    Pool* pool = set->pool;
    set = nullptr;
    engReleaseObject(pool);
}

void appendToArchive(EngineState* state, FitResult* set)
{
    set->next = nullptr;
    if (state->randomStartArchiveTail) state->randomStartArchiveTail->next = set;
    else state->randomStartArchive = set;
    state->randomStartArchiveTail = set;
}

// Frees the working data; the kept sets go to the archive (sorted before on the
// ordinary way out), a temporary best copy is released.
void closeSearch(Search& s)
{
    for (int32_t i = 0; s.kept && i < s.keptCount; ++i)
        if (s.kept[i]) appendToArchive(s.state, s.kept[i]);
    releaseSet(s.best);
    releaseSet(s.ended);
    freeIn(s.pool, s.kept);
    freeIn(s.pool, s.firstStage);
    freeIn(s.pool, s.draws);
    freeIn(s.pool, s.stream);
    freeIn(s.pool, s.saved);
    s.kept = s.firstStage = nullptr;
    s.draws = s.saved = nullptr;
    s.stream = nullptr;
    s.keptCount = 0;
}

// The stream of the perturbations: seeded with the base seed, every value up to
// 2^32 - 1 as it is (0: an automatic seed), n draws per fill.
bool openSearch(Search& s)
{
    const FitVector* fit = s.state->fitVector;
    s.saved = allocateIn<double>(s.pool, s.n);
    s.draws = allocateIn<double>(s.pool, s.n);
    s.stream = allocateIn<RandomStream>(s.pool, 1);
    // The first stage tries up to the larger of the two counts; every set tried is listed.
    s.firstCapacity = std::max({s.options->firstStageSets, s.options->maxFirstStageSets, 1});
    s.firstStage = allocateIn<FitResult*>(s.pool, s.firstCapacity);
    s.keptCapacity = s.options->secondStageSets;
    s.kept = allocateIn<FitResult*>(s.pool, s.keptCapacity);
    if (!s.saved || !s.draws || !s.stream || !s.firstStage || !s.kept) return false;
    std::memcpy(s.saved, fit->values, sizeof(double) * static_cast<uint64_t>(s.n));
    std::memset(s.stream, 0, sizeof(RandomStream));
    s.stream->seedValue = static_cast<double>(s.state->baseSeed);
    s.stream->drawCount = s.n;
    s.stream->drawBuffer = s.draws;
    rngInitStream(s.stream);
    return true;
}

// The scale parameters a model holds after its mean (or mixing) block.
int32_t scaleCount(const ModelRecord* m)
{
    if (m->spec.isProbabilityModel || !m->hasScale) return 0;
    return (m->spec.flags & MODEL_SHARED_SCALE) ? 1 : m->currentComponents;
}

// The spread of the model's predictor for its first component's starting scale.
double predictorSpread(const ModelRecord* m, const double* saved, int32_t n)
{
    const bool held = m->scaleOffset >= 0 && m->scaleOffset < n;
    return mlePredictorSpread(m, held ? saved[m->scaleOffset] : MISSING_DOT);
}

// The standard deviation in the data of the design column of mean parameter j of a
// block: the standardization's scale, 1 without one.
double columnSpread(const ModelRecord* m, int32_t j)
{
    if (!m->scales || m->meanParams <= 0) return 1.0;
    const double c = m->scales[j % m->meanParams];
    return std::isfinite(c) && c > 0.0 ? c : 1.0;
}

// The starting set t > 0: the computed starts, every model's parameters perturbed.
void perturbStarts(Search& s)
{
    EngineState* state = s.state;
    double* values = state->fitVector->values;
    std::memcpy(values, s.saved, sizeof(double) * static_cast<uint64_t>(s.n));
    s.stream->variates.fillNormal(s.stream);
    const double d = s.options->drawStdDev;
    const double epsilon = state->options.tolerances ? state->options.tolerances->epsilon : 0.0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        const int32_t count = std::max(m->parameterCount, 0);
        const int32_t scales = std::min(scaleCount(m), count);
        const int32_t means = count - scales;
        const int32_t start = means > 0 && m->meanOffset >= 0 ? m->meanOffset : m->scaleOffset;
        if (start < 0 || count == 0 || start + count > s.n) continue;
        const double spread = predictorSpread(m, s.saved, s.n);
        for (int32_t j = 0; j < count; ++j) {
            const int32_t i = start + j;
            const double v = s.saved[i];
            const double e = v > epsilon ? d * v : d;
            values[i] = j < means ? v + d * spread * s.draws[i] / columnSpread(m, j)
                                  : mleLognormalPerturbation(v, e, s.draws[i], epsilon);
        }
    }
}

// A copy of the current parameters as a converged first-stage set, taken on the data
// scale: the status of a failed switch; a null copy is the caller's to judge.
Status copyOnDataScale(Search& s, int32_t rc, FitResult** copy)
{
    EngineState* state = s.state;
    if (Status st = engSwitchParameterScale(state, 0)) return st;
    *copy = mleArchiveParameterSet(s.instance, rc);
    return engSwitchParameterScale(state, state->standardizationMode);
}

// Keeps a ranked first-stage set: while the list has room it is added, the worst
// ranked remembered, the earliest of equals; afterwards a set ranked better than the
// worst replaces the worst.
struct KeptWorst {
    SearchRank rank{RANK_SCALE_AT_BOUND, DBL_MAX};
    int32_t index = 0;
};

SearchRank rankOf(const FitResult* set)
{
    return {set->negligibleComponent, set->objective};
}

Status keepSet(Search& s, KeptWorst& worst, int32_t rc, const SearchRank& rank)
{
    if (!(s.keptCount < s.keptCapacity || rank.betterThan(worst.rank))) return 0;
    FitResult* copy = nullptr;
    if (Status st = copyOnDataScale(s, rc, &copy)) {
        releaseSet(copy);
        return st;
    }
    if (!copy) return HOST_NO_MEMORY;
    copy->negligibleComponent = rank.negligible;
    if (s.keptCount < s.keptCapacity) {
        s.kept[s.keptCount] = copy;
        if (worst.rank.betterThan(rank) || s.keptCount == 0) worst = {rank, s.keptCount};
        s.keptCount += 1;
        return 0;
    }
    releaseSet(s.kept[worst.index]);
    s.kept[worst.index] = copy;
    worst = {rankOf(s.kept[0]), 0};
    for (int32_t i = 1; i < s.keptCount; ++i)
        if (worst.rank.betterThan(rankOf(s.kept[i]))) worst = {rankOf(s.kept[i]), i};
    return 0;
}

int32_t optimizationPhase(EngineInstance* instance)
{
    const ClientOps* client = instance->client;
    if (!client || !client->optimizationPhase) return 0;
    return client->optimizationPhase(instance->state->options.hostContext);
}

// The first stage. 0, or the status that ends the driver (`checkFailed` for a failed
// derivative check).
Status firstStage(Search& s, const FirstStageSettings& settings, RandomStartOutcome* outcome)
{
    EngineInstance* instance = s.instance;
    EngineState* state = s.state;
    FitVector* fit = state->fitVector;
    const RandomStartOptions& o = *s.options;
    SearchRank bestRank{RANK_SCALE_AT_BOUND, DBL_MAX};
    KeptWorst worst;
    while ((s.keptCount < o.secondStageSets && s.tried < o.maxFirstStageSets) || s.tried < o.firstStageSets) {
        if (s.tried == 0) std::memcpy(fit->values, s.saved, sizeof(double) * static_cast<uint64_t>(s.n));
        else perturbStarts(s);

        FitResult* node = mleArchiveParameterSet(instance, 0);
        if (!node) return HOST_NO_MEMORY;
        s.tried += 1;
        state->searchSetCount = s.tried;
        node->randomStartSet = s.tried;
        node->randomStartStage = 1;
        appendToArchive(state, node);
        s.firstStage[s.tried - 1] = node;

        if (Status st = engSwitchParameterScale(state, state->standardizationMode)) return st;
        if (Status st = mleJitterStartValues(instance, kJitterAttempts)) return st;
        if (state->options.flags & OPT_CHECK_DERIVATIVES) {
            if (Status st = mleCheckDerivativesWhereEvaluable(instance, CHECK_INITIAL)) {
                outcome->checkFailed = 1;
                return st;
            }
        }
        // The fit vector names the set before the client's phase callback, which may read it.
        fit->randomStartSet = node->randomStartSet;
        fit->randomStartStage = node->randomStartStage;
        outcome->phaseToken = optimizationPhase(instance);
        const int32_t rc = engRunOptimization(instance);
        node->status = rc;
        node->objective = fit->objective;
        outcome->returnCode = rc;
        if (stopRequested(state)) return 0;

        if (settings.ranks(rc)) {
            const SearchRank rank = mleSearchRank(state, node->objective);
            node->negligibleComponent = rank.negligible;
            if (state->randomStartBestFirst <= 0 || rank.betterThan(bestRank)) {
                state->randomStartBestFirst = node->randomStartSet;
                bestRank = rank;
            }
            if (Status st = keepSet(s, worst, rc, rank)) return st;
        }
        if (Status st = engSwitchParameterScale(state, 0)) return st;
    }
    return 0;
}

// Writes a data-scale set into the parameter vector and brings it to the
// standardized scale. The first restore and switch only bring the scale marks to the
// data scale, whatever the vector held.
Status makeCurrentFromDataScale(Search& s, const FitResult* set)
{
    EngineState* state = s.state;
    mleRestoreParameterSet(s.instance, set);
    if (Status st = engSwitchParameterScale(state, 0)) return st;
    mleRestoreParameterSet(s.instance, set);
    return engSwitchParameterScale(state, state->standardizationMode);
}

FitResult* firstStageSet(const Search& s, int32_t number)
{
    for (int32_t i = 0; i < s.tried; ++i)
        if (s.firstStage[i] && s.firstStage[i]->randomStartSet == number) return s.firstStage[i];
    return nullptr;
}

// Keeps a copy of the end the fit vector holds, of return code rc and rank `rank`, in
// `kept` (releasing the copy it held) when it ranks better than `keptRank`; `replaced`
// says whether it did. 0, or the host's allocation failure.
Status keepBetter(Search& s, int32_t rc, const SearchRank& rank, SearchRank* keptRank, FitResult** kept,
                  bool* replaced)
{
    *replaced = false;
    if (!rank.betterThan(*keptRank)) return 0;
    FitResult* copy = mleArchiveParameterSet(s.instance, rc);
    if (!copy) return HOST_NO_MEMORY;
    releaseSet(*kept);
    *kept = copy;
    *keptRank = rank;
    *replaced = true;
    return 0;
}

// The second stage over the kept sets, in kept-list order. A set that ends where the
// optimizer cannot improve on it (a ridge of two equal components, an emptied
// component: ends whose likelihood rises no further without a maximum) is kept as well,
// the best ranked of them, for a stage without a converged set.
Status secondStage(Search& s)
{
    EngineState* state = s.state;
    FitVector* fit = state->fitVector;
    SearchRank bestRank{RANK_SCALE_AT_BOUND, DBL_MAX};
    SearchRank endedRank{RANK_SCALE_AT_BOUND, DBL_MAX};
    for (int32_t i = 0; i < s.keptCount; ++i) {
        FitResult* set = s.kept[i];
        if (FitResult* origin = firstStageSet(s, set->randomStartSet)) origin->randomStartSelected = 1;
        set->randomStartStage = 2;
        if (Status st = makeCurrentFromDataScale(s, set)) return st;

        const int32_t rc = engRunOptimization(s.instance);
        set->status = rc;
        set->objective = fit->objective;
        if (stopRequested(state)) return 0;
        if (!(set->objective < OPTIM_FAILED_OBJECTIVE)) continue;
        const bool convergedSet = optimConvergedCode(rc);
        if (!convergedSet && (rc != OPTIM_RC_NO_IMPROVE || s.best)) continue;
        const SearchRank rank = mleSearchRank(state, set->objective);
        set->negligibleComponent = rank.negligible;
        bool replaced = false;
        if (Status st = keepBetter(s, rc, rank, convergedSet ? &bestRank : &endedRank,
                                   convergedSet ? &s.best : &s.ended, &replaced))
            return st;
        if (replaced && convergedSet) {
            s.bestIndex = i;
            state->randomStartBestSecond = set->randomStartSet;
        } else if (replaced) {
            s.endedIndex = i;
        }
    }
    return 0;
}

// The kept list by ascending set number (insertion sort: stable), the indexes of the
// best and the ended set following their sets.
void sortKept(Search& s)
{
    const FitResult* best = s.best ? s.kept[s.bestIndex] : nullptr;
    const FitResult* ended = s.ended ? s.kept[s.endedIndex] : nullptr;
    for (int32_t i = 1; i < s.keptCount; ++i) {
        FitResult* set = s.kept[i];
        int32_t j = i;
        for (; j > 0 && s.kept[j - 1]->randomStartSet > set->randomStartSet; --j) s.kept[j] = s.kept[j - 1];
        s.kept[j] = set;
    }
    for (int32_t i = 0; i < s.keptCount; ++i) {
        if (s.kept[i] == best) s.bestIndex = i;
        if (s.kept[i] == ended) s.endedIndex = i;
    }
}

// The combination's fit: the best second-stage result; without one, the best ranked set
// the optimizer ended at without improving on it; without that, the computed starting
// values (set 1) with RANDOM_START_FAILED. Without a converged set the outcome names
// the stage that had none: 88 (some set went to the second stage) or 87 (none converged
// in the first), which the driver reports once it knows whether its search recovered.
Status settle(Search& s, RandomStartOutcome* outcome)
{
    EngineState* state = s.state;
    if (s.best) {
        mleRestoreParameterSet(s.instance, s.best);
        outcome->returnCode = s.best->status;
        releaseSet(s.best);
        s.kept[s.bestIndex]->randomStartSelected = 1;
        return 0;
    }
    outcome->failure = s.keptCount > 0 ? VARNIX_RANDSTART_NOGOOD_STAGE2 : VARNIX_RANDSTART_NOGOOD_STAGE1;
    if (s.ended) {
        mleRestoreParameterSet(s.instance, s.ended);
        outcome->returnCode = s.ended->status;
        releaseSet(s.ended);
        s.kept[s.endedIndex]->randomStartSelected = 1;
        state->randomStartBestSecond = s.kept[s.endedIndex]->randomStartSet;
        return 0;
    }
    outcome->returnCode = RANDOM_START_FAILED;
    if (Status st = engSwitchParameterScale(state, 0)) return st;
    mleRestoreParameterSet(s.instance, s.firstStage[0]);
    return engSwitchParameterScale(state, state->standardizationMode);
}

void endIterationHistory(EngineInstance* instance)
{
    const ClientOps* client = instance->client;
    if (client && client->reportIteration) client->reportIteration(instance->state->options.hostContext, nullptr);
}

Status search(Search& s, RandomStartOutcome* outcome)
{
    EngineInstance* instance = s.instance;
    EngineState* state = s.state;
    state->randomStartBestFirst = 0;
    state->randomStartBestSecond = 0;
    state->searchSetCount = 0;
    if (Status st = engSwitchParameterScale(state, 0)) return st;
    if (!openSearch(s)) return HOST_NO_MEMORY;

    FirstStageSettings settings(state);
    settings.apply(*s.options);
    if (Status st = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return st;
    if (Status st = firstStage(s, settings, outcome)) return st;
    if (stopRequested(state)) return 0;

    settings.restore();
    if (Status st = engSwitchParameterScale(state, state->standardizationMode)) return st;
    if (Status st = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return st;
    endIterationHistory(instance);

    if (Status st = secondStage(s)) return st;
    sortKept(s);
    if (stopRequested(state)) return 0;
    return settle(s, outcome);
}

}  // namespace

Status mleRunRandomStarts(EngineInstance* instance, RandomStartOutcome* outcome)
{
    EngineState* state = instance->state;
    *outcome = RandomStartOutcome{};
    const RandomStartOptions* options = state->options.randomStart;
    const FitVector* fit = state->fitVector;
    if (!options || !fit || !fit->values || fit->parameterCount <= 0) return HOST_NO_MEMORY;
    // A search that could try no set, or carry none to the second stage, is refused.
    if (options->secondStageSets < 1 || std::max(options->firstStageSets, options->maxFirstStageSets) < 1) {
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_INVALID_RANDSTART), options->firstStageSets,
                         options->maxFirstStageSets, options->secondStageSets);
        return msgStatus(VARNIX_INVALID_RANDSTART);
    }
    Search s{};
    s.instance = instance;
    s.state = state;
    s.options = options;
    s.pool = state->pool;
    s.n = fit->parameterCount;
    const Status status = search(s, outcome);
    closeSearch(s);
    return status;
}

double mlePredictorSpread(const ModelRecord* model, double scale)
{
    if (model->spec.isProbabilityModel || !model->hasScale || model->spec.link != LINK_IDENTITY) return 1.0;
    if (engDistribution(model->spec.dist)->variance != VARIANCE_SCALE) return 1.0;
    return std::isfinite(scale) && scale > 0.0 ? std::sqrt(scale) : 1.0;
}

double mleLognormalPerturbation(double mean, double stdDev, double z, double epsilon)
{
    const double logMean = numClampedLog(mean, epsilon);
    const double logSecond = numClampedLog(mean * mean + stdDev * stdDev, epsilon);
    const double mu = 2.0 * logMean - 0.5 * logSecond;
    const double sigma = std::sqrt(logSecond - 2.0 * logMean);
    return likGuardedExp(mu + sigma * z);
}

FitResult* mleArchiveParameterSet(EngineInstance* instance, int32_t status)
{
    const FitVector* fit = instance->state->fitVector;
    if (!fit) return nullptr;
    FitResult* set = mleNewResultRecord(kArchivePoolName);
    if (!set) return nullptr;
    const int32_t n = fit->values ? std::max(fit->parameterCount, 0) : 0;
    if (n > 0) {
        set->estimates = allocateIn<double>(set->pool, n);
        if (!set->estimates) {
            releaseSet(set);
            return nullptr;
        }
        std::memcpy(set->estimates, fit->values, sizeof(double) * static_cast<uint64_t>(n));
    }
    set->parameterCount = n;
    set->status = status;
    set->objective = fit->objective;
    set->m2LogL = engIsMissing(fit->objective) ? MISSING_DOT : 2.0 * fit->objective;
    set->iterations = fit->iteration;
    set->maxGradient = fit->maxGradient;
    set->randomStartSet = fit->randomStartSet;
    set->randomStartStage = fit->randomStartStage;
    set->sampledObjective = instance->state->searchOnSample;
    return set;
}

Status mleRestoreParameterSet(EngineInstance* instance, const FitResult* set)
{
    FitVector* fit = instance->state->fitVector;
    if (!set || !fit) return 0;
    // A set never writes past its own values nor past the current vector.
    const int32_t n = std::min(set->parameterCount, fit->parameterCount);
    if (n > 0 && set->estimates && fit->values)
        std::memcpy(fit->values, set->estimates, sizeof(double) * static_cast<uint64_t>(n));
    fit->objective = set->objective;
    fit->maxGradient = set->maxGradient;
    fit->iteration = set->iterations;
    fit->randomStartSet = set->randomStartSet;
    fit->randomStartStage = set->randomStartStage;
    return 0;
}

void mleReleaseRandomStartArchive(EngineState* state)
{
    mleReleaseRandomStartSets(state, nullptr, state->randomStartArchiveTail);
}

void mleReleaseRandomStartArchiveAfter(EngineState* state, FitResult* last)
{
    mleReleaseRandomStartSets(state, last, state->randomStartArchiveTail);
}

void mleReleaseRandomStartSets(EngineState* state, FitResult* after, FitResult* last)
{
    FitResult* set = after ? after->next : state->randomStartArchive;
    if (!set || !last || after == last) return;
    FitResult* rest = last->next;
    bool done = false;
    while (set && !done) {
        FitResult* next = set->next;
        done = set == last;
        releaseSet(set);
        set = next;
    }
    if (after) after->next = rest;
    else state->randomStartArchive = rest;
    if (!rest) state->randomStartArchiveTail = after;
}
