// The maximum-likelihood driver: every combination of component counts is set up,
// started, optimized and recorded as a FitResult; then the best fit is chosen and made
// current, optionally improved by globalization, and its Hessian, covariance and final
// tables are produced.
//
// Combinations: componentBounds holds, per response model in list order, the largest
// count in its first half and the current count in its second half. The odometer
// advances the last response model fastest, each from its smallest to its largest
// count. Every search of a count has one home (searchFrom): the fit's set-up, its
// starting values and the search, whose failures sort into one outcome. When the host
// asks for it (OPT2_SPLIT_REFIT), a combination of one component more than the previous
// fit is also optimized from it with each component split in turn
// (estimation/split_start.cpp), and the best end is kept: one without a degenerate end
// before one with it, then one at or above the previous fit before one below it, then by
// objective. A single count of such a model is compared so with fits of fewer components
// that the driver makes first, each as that count alone would, and keeps out of the
// results (PrecedingFit), and searched again from the last when its end still does not
// stand; a count whose kept end is degenerate is searched again with other seeds
// (searchCount).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

#include "engine/distributions.h"
#include "engine/executor.h"
#include "engine/host_objects.h"
#include "engine/models.h"
#include "engine/workers.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/tasks.h"
#include "engine/status_codes.h"
#include "estimation/fit.h"
#include "estimation/starting_values.h"
#include "tables/tables.h"
#include "engine/state.h"

namespace {

constexpr int32_t kSmallestUnset = -1;

int32_t smallestCount(const ModelSpec& spec)
{
    return spec.minComponents == -1 ? spec.components : spec.minComponents;
}

bool hasFlag(const EngineState* state, uint32_t flag)
{
    return (state->options.flags & flag) != 0;
}

bool hasFlag2(const EngineState* state, uint32_t flag)
{
    return (state->options.flags2 & flag) != 0;
}

bool randomStartsEnabled(const EngineState* state)
{
    const RandomStartOptions* r = state->options.randomStart;
    return r && r->enabled;
}

// The three flags of the user's starting-parameter sets, collected over every
// combination and turned into warnings once after the loop.
struct ParameterSetFlags {
    uint8_t setsIgnored = 0;
    uint8_t valuesIgnored = 0;
    uint8_t tooFewSets = 0;
};

// A pass that could not get its resources ends the driver whatever the step it
// served: the optimizer was stopped, and no later pass of the fit would run.
bool passesFailed(const EngineState* state)
{
    return state->passResourceFailure != 0;
}

// A failure that skips the combination when the number of components varies, and
// ends the driver otherwise. A step whose passes a terminate or interrupt request
// stopped has not failed: the driver ends with the request.
CombinationOutcome skipOrEnd(const EngineState* state, Status status)
{
    if (passesFailed(state)) return mleEndDriver(MSG_NOMEMORY);
    if (mleUserStopped(state)) return mleEndDriver(state->runStatus);
    return state->componentCountVaries ? MLE_NEXT_COMBINATION : mleEndDriver(status);
}

// The fit the current combination follows: a single count's fit of one component fewer
// while the driver holds one, else the latest recorded fit.
const FitResult* latestFit(const EngineState* state)
{
    return state->precedingFit ? state->precedingFit : state->fitResultsTail;
}

// The starting values walk the estimates of the fit `last` (the latest recorded one, or
// a single count's fit of one component fewer) model by model: each model's previous
// count must be the one it had in that fit, whatever combinations were set up (and
// skipped) since. Every fit set-up overwrites the counts (a search sets up its fits
// again), so the split start reads them from the record.
void recordPreviousCounts(EngineState* state, const FitResult* last)
{
    if (!last || !last->componentsPerModel) return;
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        m->previousParameterCount = mleRecordedParameterCount(state, last, m);
}

// The client's optimization-phase callback: its token, 0 when it is not installed.
int32_t optimizationPhase(EngineInstance* instance)
{
    const ClientOps* client = instance->client;
    if (!client || !client->optimizationPhase) return 0;
    return client->optimizationPhase(instance->state->options.hostContext);
}

// The end of a fit's iteration history: reportIteration with no record.
void endIterationHistory(EngineInstance* instance)
{
    const ClientOps* client = instance->client;
    if (client && client->reportIteration) client->reportIteration(instance->state->options.hostContext, nullptr);
}

bool finalCheckWanted(int32_t rc)
{
    return rc > 0 || rc == OPTIM_RC_NOT_RUN || rc == OPTIM_RC_MAX_ITER;
}

void buildTable(EngineInstance* instance, TableRequest* request, uint32_t title, void* argument)
{
    request->tableId = msgStatus(title);
    request->argument = argument;
    tabBuild(instance, request);
}

// The mixing probabilities of the latest recorded fit, kept for the split start of the
// next combination. They are formed from the recorded fit's own parameters (the
// current ones when it is recorded): worker 0's probabilities are those of the last
// point a pass evaluated, which after random starts may be another set's.
struct PreviousMixing {
    std::vector<double> probabilities;

    void keep(EngineState* state)
    {
        probabilities.clear();
        if (!hasFlag2(state, OPT2_SPLIT_REFIT) || !state->constantMixing) return;
        WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
        const ThreadWorkspace* ws = first ? first->workspace : nullptr;
        const int32_t K = state->componentCount;
        if (!ws || !ws->priorMixing || K < 1 || K > ws->componentSlots || first->components != K) return;
        if (engTaskKernels().priorMixing(first) != 0) return;
        probabilities.assign(ws->priorMixing, ws->priorMixing + K);
    }
};

bool converged(int32_t rc)
{
    return rc >= 0 && rc <= OPTIM_RC_ALL_ACTIVE;
}

// Two likelihoods that differ by less than this fraction of their size are equal within
// the rounding of their sums over the rows: the split start's own likelihood is the
// previous fit's only to that precision.
constexpr double kLikelihoodRounding = 1e-10;

// How an end of this combination compares with the others against the previous
// combination's fit (one component fewer): a converged end before one that is not;
// then, as the search ranks ends, one that is not degenerate before one that is,
// whatever their likelihoods; then an end at or above the previous fit's likelihood
// before one below it, so that one component more never ends below one fewer; then by
// objective. An end stands when it is converged, not below, and not degenerate.
struct EndRank {
    bool converged;
    bool below;
    SearchRank rank;

    bool betterThan(const EndRank& other) const
    {
        if (converged != other.converged) return converged;
        if (rank.negligible != other.rank.negligible) return rank.negligible < other.rank.negligible;
        if (below != other.below) return !below;
        return rank.betterThan(other.rank);
    }
    bool stands() const { return converged && !below && !rank.negligible; }
};

// `previous` null: no fit of one component fewer to compare with.
EndRank rankEnd(EngineState* state, int32_t rc, const FitResult* previous)
{
    const SearchRank rank = mleSearchRank(state, state->fitVector->objective);
    if (!previous) return {converged(rc), false, rank};
    const double margin = kLikelihoodRounding * std::fabs(previous->objective);
    return {converged(rc), !(rank.objective <= previous->objective + margin), rank};
}

// The best ranked end of a combination among its search and the refits after it: its
// fit vector, return code and values, until a refit ranks better. The refits overwrite
// the fit vector; restore() brings the best end back.
class BestEnd {
public:
    BestEnd(const EngineState* state, int32_t rc, const EndRank& rank)
        : fit_(*state->fitVector), rc_(rc), rank_(rank),
          values_(state->fitVector->values, state->fitVector->values + state->fitVector->parameterCount)
    {
    }

    const EndRank& rank() const { return rank_; }
    int32_t returnCode() const { return rc_; }
    // The fit vector holds the best end (the latest offered one won, or none was offered
    // since the vector was left).
    bool inVector() const { return current_; }
    // A start is about to be written into the fit vector.
    void leave() { current_ = false; }

    // The end the fit vector holds now, of return code rc and rank `rank`, replaces the
    // best when it is converged and ranks better.
    void offer(const EngineState* state, int32_t rc, const EndRank& rank)
    {
        const FitVector* fit = state->fitVector;
        current_ = rank.converged && rank.betterThan(rank_);
        if (!current_) return;
        fit_ = *fit;
        rc_ = rc;
        rank_ = rank;
        values_.assign(fit->values, fit->values + fit->parameterCount);
    }

    // The best end goes back into the fit vector (its values, and the workers' state
    // evaluated at them) unless the vector holds it; gives its return code.
    int32_t restore(EngineState* state) const
    {
        if (current_) return rc_;
        FitVector* fit = state->fitVector;
        std::copy(values_.begin(), values_.end(), fit->values);
        Optimizer* optimizer = state->optimizer;
        OptimizerCallbackOps* callbacks = optimizer ? optimizer->callbacks : nullptr;
        if (callbacks && callbacks->computeGradient) callbacks->computeGradient(optimizer);
        fit->objective = fit_.objective;
        fit->maxGradient = fit_.maxGradient;
        fit->iteration = fit_.iteration;
        fit->randomStartSet = fit_.randomStartSet;
        fit->randomStartStage = fit_.randomStartStage;
        return rc_;
    }

private:
    FitVector fit_;
    int32_t rc_;
    EndRank rank_;
    std::vector<double> values_;
    bool current_ = true;  // the fit vector holds the best end
};

// Optimizes from the start the parameter vector holds, as an optimization of its own:
// its phase and iteration history open and close around it as the search's do. The
// start and its end are archived as set `label` of the search (mleArchiveSearchStart),
// the archived set given in `archived` when asked (null when none was made). False when
// the start could not be given to the workers.
bool refit(EngineInstance* instance, int32_t* rc, SearchSetLabel label, FitResult** archived = nullptr)
{
    FitResult* set = mleArchiveSearchStart(instance, label);
    if (archived) *archived = set;
    if (engBroadcastWorkerData(instance, 2) != 0) return false;
    const int32_t token = optimizationPhase(instance);
    *rc = engRunOptimization(instance);
    if (token != 0) optimizationPhase(instance);
    endIterationHistory(instance);
    mleRecordSearchEnd(instance->state, set, *rc);
    return true;
}

// A start optimized to the end at once: a new set of the search at stage 2.
SearchSetLabel newSetToTheEnd(EngineState* state)
{
    return {mleNextSearchSet(state), 2};
}

// Optimizes from each of `count` starts in turn (write(i) puts start i into the parameter
// vector) and offers every end to `best`, until an end stands (EndRank) or a pass fails or
// meets a request. Gives the return code of the kept end, brought back into the vector.
template <typename WriteStart>
int32_t refitUntilStands(EngineInstance* instance, BestEnd& best, const FitResult* previous, size_t count,
                         WriteStart write)
{
    EngineState* state = instance->state;
    for (size_t i = 0; i < count; ++i) {
        best.leave();
        write(i);
        int32_t end = 0;
        if (!refit(instance, &end, newSetToTheEnd(state))) break;
        const EndRank rank = rankEnd(state, end, previous);
        best.offer(state, end, rank);
        if (passesFailed(state) || mleUserStopped(state)) return best.returnCode();
        if (rank.stands()) break;
    }
    return best.restore(state);
}

// The response's values with their weights, sorted, read once for the quantile starts
// of every combination.
struct ResponseValues {
    bool read = false;
    std::vector<std::pair<double, double>> values;
};

// The starts of a kind (the quantile starts, the split starts) optimized to the end after
// their first stage: the best ranked few.
constexpr size_t kStartsFinished = 3;

// The first stage of the starts a search adds to its random starts runs at the random
// starts' first-stage criterion: the host's search has one only when its random starts
// are on.
const RandomStartOptions* firstStageOptions(const EngineState* state)
{
    const RandomStartOptions* r = state->options.randomStart;
    return r && r->enabled && r->firstStageCriterion > 0.0 ? r : nullptr;
}

// A start's end at the first-stage criterion: its rank, its values as the parameter
// vector holds them, and its set of the search.
struct FirstStageEnd {
    SearchRank rank;
    std::vector<double> values;
    int32_t set;
};
using FirstStageEnds = std::vector<FirstStageEnd>;

// The first stage of `count` starts (write(i) puts start i into the parameter vector, false
// when it has none): each start optimized at the first-stage criterion, the ends that rank
// collected in `ends`, best ranked first; then the fit is set up again with the normal
// settings. No iteration cap: an end stopped by the cap may lie far from its maximum and
// rank unfairly (the galaxy velocities' four components, stopped after 20 iterations, rank
// the quantile start that reaches their best maximum third of five), while an end at the
// criterion lies within about half its relative gradient of it. 0, or the status of a
// failed set-up; a pass that failed or met a request ends the stage at once (the caller
// reads it from the state).
template <typename WriteStart>
Status firstStageOfStarts(EngineInstance* instance, const RandomStartOptions& options, size_t count, BestEnd* best,
                          FirstStageEnds* ends, WriteStart write)
{
    EngineState* state = instance->state;
    FirstStageSettings settings(state);
    settings.apply(options, false);
    if (Status s = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return s;
    const FitVector* fit = state->fitVector;
    for (size_t i = 0; i < count; ++i) {
        best->leave();
        if (!write(i)) continue;
        int32_t end = 0;
        FitResult* archived = nullptr;
        const SearchSetLabel label{mleNextSearchSet(state), 1};
        if (!refit(instance, &end, label, &archived)) break;
        if (passesFailed(state) || mleUserStopped(state)) return 0;
        if (!settings.ranks(end) || !std::isfinite(fit->objective)) continue;
        const SearchRank rank = mleSearchRank(state, fit->objective);
        mleRankFirstStageEnd(state, archived, rank);
        ends->push_back({rank, {fit->values, fit->values + fit->parameterCount}, label.set});
    }
    std::stable_sort(ends->begin(), ends->end(),
                     [](const FirstStageEnd& a, const FirstStageEnd& b) { return a.rank.betterThan(b.rank); });
    settings.restore();
    return engSetupFit(instance, FIT_SETUP_OPTIMIZE);
}

// The converged ends a search on a sample reached, each with its rank on the sample and
// its set of the search, for the best few of them to be optimized again on every row.
struct SampleEnd {
    SearchRank rank;
    std::vector<double> values;
    SearchSetLabel label;
};
using SampleEnds = std::vector<SampleEnd>;

// Adds the end the fit vector holds, of return code rc, when it converged.
void collectEnd(EngineState* state, int32_t rc, SampleEnds* ends)
{
    const FitVector* fit = state->fitVector;
    if (!ends || !converged(rc) || !std::isfinite(fit->objective)) return;
    ends->push_back({mleSearchRank(state, fit->objective),
                     {fit->values, fit->values + fit->parameterCount},
                     {fit->randomStartSet, fit->randomStartStage}});
}

// Optimizes from the start the parameter vector holds, as set `label` of the search, and
// offers the end to `best`, and adds it to `ends` (when not null). False when the start
// could not be given to the workers, or a pass failed or met a request: nothing more is
// to be optimized.
bool finishStart(EngineInstance* instance, SearchSetLabel label, BestEnd* best, const FitResult* previous,
                 SampleEnds* ends = nullptr)
{
    EngineState* state = instance->state;
    int32_t end = 0;
    if (!refit(instance, &end, label)) return false;
    collectEnd(state, end, ends);
    best->offer(state, end, rankEnd(state, end, previous));
    return !passesFailed(state) && !mleUserStopped(state);
}

// The recorded fit of one component fewer, converged, that an end of this combination
// is compared with; null without one.
const FitResult* fitOfOneFewer(const EngineState* state)
{
    // A Bayesian run records posterior estimates, no maximum to compare with.
    if (state->options.bayes) return nullptr;
    const FitResult* previous = latestFit(state);
    if (!previous || previous->notConverged || !previous->componentsPerModel ||
        previous->componentsPerModel[0] != state->componentCount - 1)
        return nullptr;
    return previous;
}

// Optimizes a kind of starts (write(i) puts start i of `count` into the parameter vector,
// false when it has none) and offers their ends to `best`, compared with `previous` as the
// split refit compares them. With the random starts' first-stage criterion at hand, every
// start first runs to it, and the best ranked ends are then optimized to the end:
// kStartsFinished of them, and, with `untilStands`, the others in turn while the best end
// does not stand (EndRank); without it every start is optimized to the end. Every end
// optimized to the end is added to `ends` (when not null). False when a pass failed or met
// a request (nothing more is to be optimized); `status` the status of a failed set-up.
template <typename WriteStart>
bool optimizeStarts(EngineInstance* instance, size_t count, BestEnd* best, const FitResult* previous,
                    SampleEnds* ends, bool untilStands, Status* status, WriteStart write)
{
    EngineState* state = instance->state;
    *status = 0;
    const RandomStartOptions* options = firstStageOptions(state);
    if (!options) {
        for (size_t i = 0; i < count; ++i) {
            best->leave();
            if (!write(i)) continue;
            if (!finishStart(instance, newSetToTheEnd(state), best, previous, ends)) return false;
            if (untilStands && best->rank().stands()) break;
        }
        return true;
    }
    FirstStageEnds starts;
    if ((*status = firstStageOfStarts(instance, *options, count, best, &starts, write))) return false;
    if (passesFailed(state) || mleUserStopped(state)) return false;
    for (size_t i = 0; i < starts.size(); ++i) {
        if (i >= kStartsFinished && !(untilStands && !best->rank().stands())) break;
        best->leave();
        std::copy(starts[i].values.begin(), starts[i].values.end(), state->fitVector->values);
        if (!finishStart(instance, {starts[i].set, 2}, best, previous, ends)) return false;
    }
    return true;
}

// EM's ends that start the optimizer beside the quantile starts (mleEmStarts).
constexpr size_t kEmStartsOptimized = 3;

// Where the host asks for it (OPT2_QUANTILE_START) and the model takes them, optimizes
// again from starts spread over the data: the quantile starts of a mixture of intercepts
// (estimation/quantile_start.cpp) and the best ends of EM run briefly from many starts, of
// a normal mixture of regressions (estimation/em_starts.cpp); keeps the best ranked of
// those ends and the combination's end so far (optimizeStarts). `rc` becomes the return
// code of the kept end. 0, or the status of a failed fit set-up; a pass that failed or met
// a request leaves the best end so far in `rc`. On a sample (`ends` not null) no end is
// compared with the previous combination's fit, which is of every row, and every end
// optimized to the end is added to `ends`.
Status dataStartsRefit(EngineInstance* instance, int32_t* rc, ResponseValues* response, SampleEnds* ends = nullptr)
{
    EngineState* state = instance->state;
    if (!hasFlag2(state, OPT2_QUANTILE_START) || state->runStatus != 0) return 0;
    const bool quantiles = mleQuantileStartApplies(state);
    if (!quantiles && !mleEmStartsApply(state)) return 0;
    if (quantiles && !response->read) {
        response->read = true;
        if (mleReadWeightedResponse(instance, &response->values) != 0) response->values.clear();
    }
    // EM's starts belong to the search, which a host turns off with the random starts.
    const std::vector<std::vector<double>> em =
        randomStartsEnabled(state) ? mleEmStarts(state, kEmStartsOptimized) : std::vector<std::vector<double>>{};
    const FitResult* previous = ends ? nullptr : fitOfOneFewer(state);
    BestEnd best(state, *rc, rankEnd(state, *rc, previous));
    Status status = 0;
    bool going = true;
    if (quantiles)
        going = optimizeStarts(instance, kInterceptStarts, &best, previous, ends, false, &status,
                               [&](size_t i) { return mleWriteInterceptStart(state, response->values, i); });
    // EM's ends lie near their maxima already: each is optimized to the end at once.
    for (size_t i = 0; going && status == 0 && i < em.size(); ++i) {
        best.leave();
        std::copy(em[i].begin(), em[i].end(), state->fitVector->values);
        going = finishStart(instance, newSetToTheEnd(state), &best, previous, ends);
    }
    if (status != 0) return status;
    if (!going) {
        *rc = best.returnCode();
        return 0;
    }
    *rc = best.restore(state);
    return 0;
}

// The components of the previous fit in the order their splits are tried: the last, then
// each other, the most probable first.
std::vector<int32_t> splitOrder(const PreviousMixing& mixing)
{
    const auto count = static_cast<int32_t>(mixing.probabilities.size());
    std::vector<int32_t> order(static_cast<size_t>(std::max(count, 1) - 1));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return mixing.probabilities[a] > mixing.probabilities[b]; });
    if (count > 0) order.insert(order.begin(), count - 1);
    return order;
}

// Whether the combination can start from the previous combination's fit split: the host
// asks for the split refit, no request was met, and the split applies.
bool splitsApply(const EngineState* state, const FitResult* previous, const PreviousMixing& mixing)
{
    const auto count = static_cast<int32_t>(mixing.probabilities.size());
    return hasFlag2(state, OPT2_SPLIT_REFIT) && state->runStatus == 0 && mleSplitStartApplies(state, previous, count);
}

// The split starts of the previous combination's fit (one component fewer, with its
// kept `mixing`), every component's copies moved apart in turn (splitOrder), optimized as
// a kind of starts beside the search's own: a neighbouring count's maximum split is often
// in the basin of a maximum of this count that no start drawn about the computed start
// reaches (the fabric faults' three Poisson regressions, the faithful eruptions' three
// normal components). Every row: the best ranked ends run to the end, and the others in
// turn while the kept end does not stand against the previous fit (below it, degenerate,
// or not converged: a count of one component more never ends below one fewer unless only
// a degenerate end would end above), and last the last component's equal copies, whose
// likelihood is the previous fit's; `rc` becomes the return code of the kept end. On a
// sample (`ends` not null), the ends optimized to the end are added to `ends` for the
// search's finish on every row, and nothing is compared. After a search on a sample, whose
// ends of every row are few, the splits run on every row only when its kept end does not
// stand (SPLIT_WHEN_NOT_STANDING). 0, or the status of a failed set-up.
enum SplitWhen { SPLIT_ALWAYS, SPLIT_WHEN_NOT_STANDING };
Status splitRefit(EngineInstance* instance, int32_t* rc, const PreviousMixing& mixing, SplitWhen when,
                  SampleEnds* ends = nullptr)
{
    EngineState* state = instance->state;
    const FitResult* previous = latestFit(state);
    if (!splitsApply(state, previous, mixing)) return 0;
    const FitResult* compared = ends ? nullptr : previous;
    BestEnd best(state, *rc, rankEnd(state, *rc, compared));
    if (when == SPLIT_WHEN_NOT_STANDING && best.rank().stands()) return 0;
    const std::vector<int32_t> order = splitOrder(mixing);
    Status status = 0;
    bool going = optimizeStarts(instance, order.size(), &best, compared, ends, !ends, &status, [&](size_t i) {
        mleWriteSplitStart(state, previous, mixing.probabilities.data(), order[i], true);
        return true;
    });
    if (status != 0) return status;
    if (going && !ends && !best.rank().stands()) {
        best.leave();
        mleWriteSplitStart(state, previous, mixing.probabilities.data(), order.front(), false);
        going = finishStart(instance, newSetToTheEnd(state), &best, compared);
    }
    if (!going) {
        *rc = best.returnCode();
        return 0;
    }
    *rc = best.restore(state);
    return 0;
}

// Two ends of a search on a sample whose objectives differ by less than this fraction of
// their size are one maximum reached twice (or the same with its components in another
// order): it is optimized on every row once.
constexpr double kSameEndFraction = 1e-8;
// The ends of a search on a sample optimized again on every row: the best ranked few
// distinct ones that can end best there (kRankedWithin).
constexpr size_t kSampleEndsFinished = 2;
// The distinct ends of a sample ranked on every row before the best are finished there,
// and the iterations each takes on every row to be ranked. A sample ranks the maxima of an
// over-fitted count poorly: many lie within a unit of log likelihood of each other on
// every row, while an end of the sample lies some hundreds below its maximum on every row,
// by its own sampling error; a couple of Newton steps on every row bring each within a
// small part of a unit, where the whole data's objective ranks them (four components of
// 1,000,000 rows of three once ended 1.8 below the search on every row).
constexpr size_t kSampleEndsRanked = 5;
constexpr double kRankingIterations = 2.0;
// Only ends within this much log likelihood of the sample's best, and ranked as it is
// (degenerate or not), go on to every row: an end further below lies some 1/share times
// that far below on every row, beyond what the sample's error moves, and would be
// optimized there only to be passed over (a spike EM reached, some thousands below, took
// three times the passes of the best end on every row).
constexpr double kRankedWithin = 2.0;

// The best ranked distinct ends among `ends`, at most `most`.
SampleEnds distinctBest(SampleEnds ends, size_t most)
{
    std::stable_sort(ends.begin(), ends.end(),
                     [](const SampleEnd& a, const SampleEnd& b) { return a.rank.betterThan(b.rank); });
    SampleEnds chosen;
    for (SampleEnd& e : ends) {
        const bool again = std::any_of(chosen.begin(), chosen.end(), [&](const SampleEnd& c) {
            return c.rank.negligible == e.rank.negligible &&
                   std::fabs(c.rank.objective - e.rank.objective) <= kSameEndFraction * std::fabs(c.rank.objective);
        });
        if (!again) chosen.push_back(std::move(e));
        if (chosen.size() == most) break;
    }
    return chosen;
}

// The ends of `chosen` (best ranked on the sample first) that go on to every row: those
// within kRankedWithin of the best and ranked as it is, the others dropped. Where more
// than kSampleEndsFinished of them are left, each is optimized on every row from where it
// ended on the sample for kRankingIterations iterations at the first-stage criterion
// (unarchived: the finish continues its set), its rank and values taken, best first.
// Without the random starts' first-stage options they stay as they are. 0, or the status
// of a failed set-up; a pass that failed or met a request ends the ranking (the caller
// reads it).
Status rankOnEveryRow(EngineInstance* instance, SampleEnds* chosen)
{
    EngineState* state = instance->state;
    const RandomStartOptions* options = firstStageOptions(state);
    const SearchRank top = chosen->front().rank;
    chosen->erase(std::find_if(chosen->begin(), chosen->end(),
                               [&](const SampleEnd& e) {
                                   return e.rank.negligible != top.negligible ||
                                          e.rank.objective > top.objective + kRankedWithin;
                               }),
                  chosen->end());
    if (!options || chosen->size() <= kSampleEndsFinished) return 0;
    FirstStageSettings settings(state);
    settings.apply(*options, true, kRankingIterations);
    if (Status s = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return s;
    FitVector* fit = state->fitVector;
    for (SampleEnd& e : *chosen) {
        std::copy(e.values.begin(), e.values.end(), fit->values);
        if (engBroadcastWorkerData(instance, 2) != 0) break;
        const int32_t token = optimizationPhase(instance);
        const int32_t end = engRunOptimization(instance);
        if (token != 0) optimizationPhase(instance);
        endIterationHistory(instance);
        if (passesFailed(state) || mleUserStopped(state)) return 0;
        if (!settings.ranks(end) || !std::isfinite(fit->objective)) continue;
        e.rank = mleSearchRank(state, fit->objective);
        e.values.assign(fit->values, fit->values + fit->parameterCount);
    }
    std::stable_sort(chosen->begin(), chosen->end(),
                     [](const SampleEnd& a, const SampleEnd& b) { return a.rank.betterThan(b.rank); });
    settings.restore();
    return 0;
}

// After a search on a sample, with the workers back on every row: ranks the best ranked
// distinct ends of the sample (`ends`) on every row (rankOnEveryRow), then optimizes the
// best of them there, each from where it stood, under the gradient criteria sized to the
// sample (SampleFinishCriteria, the sample's `share` of the rows), and keeps the best
// ranked end on every row (EndRank, compared with the previous combination's fit); after
// a search the user accepted, its best end alone. Without a converged end on the sample,
// the start the parameter vector holds is optimized. The fit is set up again with the
// normal settings afterwards, the kept end in the parameter vector, its return code in
// `rc`. 0, or the status of a failed set-up; a pass that failed or met a request leaves
// the best end so far in `rc`.
Status finishOnEveryRow(EngineInstance* instance, int32_t* rc, SampleEnds ends, double share)
{
    EngineState* state = instance->state;
    SampleEnds chosen = distinctBest(std::move(ends), state->runStatus != 0 ? 1 : kSampleEndsRanked);
    // A set-up leaves the parameter vector to be written: the start it holds is kept first.
    if (chosen.empty())
        chosen.push_back({{},
                          {state->fitVector->values, state->fitVector->values + state->fitVector->parameterCount},
                          {state->fitVector->randomStartSet, state->fitVector->randomStartStage}});
    SampleFinishCriteria criteria(state);
    criteria.apply(share);
    if (Status s = rankOnEveryRow(instance, &chosen)) return s;
    if (passesFailed(state) || mleUserStopped(state)) return 0;
    if (chosen.size() > kSampleEndsFinished) chosen.resize(kSampleEndsFinished);
    if (Status s = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return s;
    FitVector* fit = state->fitVector;
    // Each end continues its set of the search at the next stage, on every row.
    auto onEveryRow = [](const SampleEnd& e) { return SearchSetLabel{e.label.set, e.label.stage + 1}; };
    std::copy(chosen[0].values.begin(), chosen[0].values.end(), fit->values);
    int32_t end = 0;
    if (!refit(instance, &end, onEveryRow(chosen[0]))) return 0;
    const FitResult* previous = fitOfOneFewer(state);
    BestEnd best(state, end, rankEnd(state, end, previous));
    for (size_t i = 1; i < chosen.size() && !passesFailed(state) && !mleUserStopped(state); ++i) {
        best.leave();
        std::copy(chosen[i].values.begin(), chosen[i].values.end(), fit->values);
        if (!finishStart(instance, onEveryRow(chosen[i]), &best, previous)) break;
    }
    *rc = best.returnCode();
    if (passesFailed(state) || mleUserStopped(state)) return 0;
    criteria.restore();
    if (Status s = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return s;
    best.leave();
    *rc = best.restore(state);
    return 0;
}

// The workers walk the sample while this lives (none: their stored rows throughout).
class SampleInUse {
public:
    SampleInUse(EngineState* state, SearchSample* sample) : state_(state), sample_(sample)
    {
        if (sample_) mleUseSearchSample(state_, sample_, true);
    }
    ~SampleInUse() { end(); }
    SampleInUse(const SampleInUse&) = delete;
    SampleInUse& operator=(const SampleInUse&) = delete;
    // Back to every row.
    void end()
    {
        if (sample_) mleUseSearchSample(state_, sample_, false);
        sample_ = nullptr;
    }

private:
    EngineState* state_;
    SearchSample* sample_;
};

// How far the equal components' split moves them apart, in spreads of the predictor, in
// the order tried: a ridge of equal components can hold every start within a step of it.
constexpr double kEqualSplitSeparations[] = {0.5, 1.0, 2.0};

// Where the host asks for the split refit (OPT2_SPLIT_REFIT) and the combination's end,
// converged or not, has two equal components (mleFindEqualComponents): a ridge along the
// mixing between them, often a local maximum along their difference, where no curvature
// test sees a way off and every start near it ends. Optimizes again from the end with the two moved apart
// (mleWriteEqualSplit) by each separation in turn, until an end stands, and keeps the
// best ranked end (EndRank). Gives the return code of the kept end.
int32_t splitEqualComponents(EngineInstance* instance, int32_t rc)
{
    EngineState* state = instance->state;
    EqualComponents pair{};
    if (!hasFlag2(state, OPT2_SPLIT_REFIT) || state->runStatus != 0) return rc;
    // An end that did not converge (a search whose every set failed leaves the computed
    // start) carries the objective of another point.
    if (!converged(rc) && engRunTask(instance, TASK_OBJECTIVE) != 0) return rc;
    if (passesFailed(state) || mleUserStopped(state)) return rc;
    if (!mleFindEqualComponents(state, state->fitVector->objective, &pair) || !mleSplitEqualApplies(state, pair))
        return rc;
    const FitResult* previous = fitOfOneFewer(state);
    BestEnd best(state, rc, rankEnd(state, rc, previous));
    const std::vector<double> end(state->fitVector->values, state->fitVector->values + state->fitVector->parameterCount);
    return refitUntilStands(instance, best, previous, std::size(kEqualSplitSeparations), [&](size_t i) {
        std::copy(end.begin(), end.end(), state->fitVector->values);
        mleWriteEqualSplit(state, pair, kEqualSplitSeparations[i]);
    });
}

// The sample of the driver's run, when its search samples: drawn from the stored rows
// when the first combination's search asks for it (the fit set-up stores the rows),
// released at the run's end whatever the way out. A sample that cannot be drawn leaves
// the search on every row. A combination with nothing to search, which would have been
// sampled, takes the computed start alone (SingleStartCounts) until the next one.
class SampleRows {
public:
    explicit SampleRows(EngineState* state) : state_(state), single_(state) { state_->searchSampleRows = 0; }
    ~SampleRows() { mleCloseSearchSample(state_, &sample_); }
    SampleRows(const SampleRows&) = delete;
    SampleRows& operator=(const SampleRows&) = delete;
    // The sample, or null when the search does not sample.
    SearchSample* drawn()
    {
        single_.restore();
        if (mleNothingToSearch(state_)) single_.apply();
        // A sample that fails to open is closed again, with no rows.
        if (!mleSearchSampleApplies(state_)) return nullptr;
        if (!tried_) {
            tried_ = true;
            mleOpenSearchSample(state_, &sample_);
        }
        return sample_.rows > 0 ? &sample_ : nullptr;
    }

private:
    EngineState* state_;
    SearchSample sample_;
    SingleStartCounts single_;
    bool tried_ = false;
};

// The search of a combination from the starting values the fit vector holds: the
// random starts or one optimization, then the refits the host's policy asks for (the
// split refit only with the previous fit's `mixing`). With a sample (the search samples,
// and the random starts are on), the random starts and the quantile starts run on it,
// and their best ends are optimized again on every row (finishOnEveryRow) before the
// split refits, which compare with the previous fit. Every set optimized beyond the
// random starts is archived beside theirs, and the kept end's set is named the best
// (mleSettleSearchSets). A random-start stage without a converged set is named in
// `startsFailed` (0: none) for the caller to report once it knows whether its search
// recovered (reportFailedStage). True with the return code of the kept end in `rc`;
// false with the outcome that ends the combination in `stop`.
bool searchCombination(EngineInstance* instance, const PreviousMixing& mixing, ResponseValues* response,
                       SampleRows* rows, int32_t* rc, CombinationOutcome* stop, uint32_t* startsFailed)
{
    EngineState* state = instance->state;
    auto ended = [&](CombinationOutcome outcome) {
        *stop = outcome;
        return false;
    };
    auto stopped = [&] { return passesFailed(state) || mleUserStopped(state); };
    auto failed = [&](Status s) { return mleEndDriver(passesFailed(state) ? MSG_NOMEMORY : s); };
    auto stopOutcome = [&] { return failed(state->runStatus); };

    const FitResult* archivedBefore = state->randomStartArchiveTail;
    int32_t token = 0;
    SearchSample* sample = randomStartsEnabled(state) ? rows->drawn() : nullptr;
    state->searchSampleRows = sample ? sample->rows : 0;
    SampleInUse onSample(state, sample);
    SampleEnds sampleEnds;
    *startsFailed = 0;
    if (randomStartsEnabled(state)) {
        RandomStartOutcome outcome{};
        if (Status s = mleRunRandomStarts(instance, &outcome))
            return ended(outcome.checkFailed ? skipOrEnd(state, s) : failed(s));
        *rc = outcome.returnCode;
        token = outcome.phaseToken;
        *startsFailed = outcome.failure;
    } else {
        if (hasFlag(state, OPT_CHECK_DERIVATIVES))
            if (Status s = mleCheckDerivativesWhereEvaluable(instance, CHECK_INITIAL))
                return ended(skipOrEnd(state, s));
        token = optimizationPhase(instance);
        *rc = engRunOptimization(instance);
    }
    if (token != 0) optimizationPhase(instance);
    endIterationHistory(instance);
    if (stopped()) return ended(stopOutcome());

    if (sample) {
        collectEnd(state, *rc, &sampleEnds);
        if (Status s = dataStartsRefit(instance, rc, response, &sampleEnds)) return ended(failed(s));
        if (stopped()) return ended(stopOutcome());
        if (Status s = splitRefit(instance, rc, mixing, SPLIT_ALWAYS, &sampleEnds)) return ended(failed(s));
        if (stopped()) return ended(stopOutcome());
        onSample.end();
        if (Status s = finishOnEveryRow(instance, rc, std::move(sampleEnds), sample->share)) return ended(failed(s));
        if (stopped()) return ended(stopOutcome());
    }
    // Without the search (the random starts off), the splits serve only an end that does
    // not stand.
    const SplitWhen when = sample || !randomStartsEnabled(state) ? SPLIT_WHEN_NOT_STANDING : SPLIT_ALWAYS;
    if (Status s = splitRefit(instance, rc, mixing, when))
        return ended(failed(s));
    if (stopped()) return ended(stopOutcome());
    if (!sample)
        if (Status s = dataStartsRefit(instance, rc, response)) return ended(failed(s));
    if (stopped()) return ended(stopOutcome());
    *rc = splitEqualComponents(instance, *rc);
    if (stopped()) return ended(stopOutcome());
    mleSettleSearchSets(state, archivedBefore, *rc);
    return true;
}

// Reports a random-start stage without a converged set (`failure`, 0: none): as a note
// when the combination's search ended at a set all the same (its kept return code `rc`),
// else with the severity `unrecovered`.
void reportFailedStage(EngineState* state, uint32_t failure, int32_t rc, Severity unrecovered)
{
    if (failure == 0) return;
    const Severity severity = rc != RANDOM_START_FAILED ? SEV_NOTE : unrecovered;
    state->maxSeverity = std::max<int32_t>(state->maxSeverity, severity);
    engReportMessage(state, severity, msgStatus(failure));
}

// Where a search's starting values come from.
enum SearchStart {
    // As the driver's loop starts the combination: a range of counts from the previous
    // count's fit, a single count from the data.
    START_AS_COMBINATION,
    // From the single count's fit of one component fewer (the state's precedingFit), as a
    // range of counts would start the count.
    START_FROM_PRECEDING,
};

// What a search from its set-up ends in: searched (the kept end in the fit vector, its
// return code in `rc`, a random-start stage without a converged set in `startsFailed`),
// its starting values failed (`status`; what follows is the caller's: a count in a range
// is skipped, a single count fails, a fit made only to compare with goes without), or
// the driver ends (`stop`: a failed set-up, a pass that failed or met a request).
struct SearchOutcome {
    enum Kind { SEARCHED, STARTS_FAILED, ENDED } kind = SEARCHED;
    int32_t rc = 0;
    uint32_t startsFailed = 0;
    Status status = 0;
    CombinationOutcome stop{};
};

// The one home of a search's set-up: sets the fit up for optimization, computes the
// starting values (`from`) and searches (searchCombination), every failure sorted into the
// outcome's kind.
SearchOutcome searchFrom(EngineInstance* instance, SearchStart from, const PreviousMixing& mixing,
                         ResponseValues* response, SampleRows* rows)
{
    EngineState* state = instance->state;
    SearchOutcome outcome;
    auto end = [&](CombinationOutcome stop) {
        outcome.kind = SearchOutcome::ENDED;
        outcome.stop = stop;
        return outcome;
    };
    if (Status s = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return end(mleEndDriver(s));
    const FitResult* preceding = state->precedingFit;
    Status starts = 0;
    if (from == START_FROM_PRECEDING) {
        recordPreviousCounts(state, preceding);
        starts = mleComputeStartingValues(instance);
    } else {
        recordPreviousCounts(state, state->fitResultsTail);
        // A single count's search starts from the data; its fit of one component fewer
        // serves the refits after it. A chain's set-up fixed its own start, which the
        // search leaves.
        state->precedingFit = nullptr;
        const int32_t chainStart = std::exchange(state->initialValues, INIT_DATA);
        starts = mleComputeStartingValues(instance);
        state->initialValues = chainStart;
        state->precedingFit = preceding;
    }
    if (passesFailed(state)) return end(mleEndDriver(MSG_NOMEMORY));
    if (mleUserStopped(state)) return end(mleEndDriver(state->runStatus));
    if (starts != 0) {
        outcome.kind = SearchOutcome::STARTS_FAILED;
        outcome.status = starts;
        return outcome;
    }
    if (!searchCombination(instance, mixing, response, rows, &outcome.rc, &outcome.stop, &outcome.startsFailed))
        outcome.kind = SearchOutcome::ENDED;
    return outcome;
}

// Runs the search once more (from `from`, with the split refits of `mixing`) after a
// search whose outcome `first` (searched) holds the kept end, and keeps the better ranked
// end of the two (EndRank against `previous`); the sets of the other search leave the
// archive (those of the first follow `archived`), and the best sets named and the sets
// numbered are the kept search's. The outcome is the kept search's (its failed stage
// alone is reported: the other's sets are gone); a second search whose starting values
// fail leaves the first; one that ends the driver is the outcome.
SearchOutcome searchAgain(EngineInstance* instance, SearchStart from, const PreviousMixing& mixing,
                          ResponseValues* response, SampleRows* rows, const FitResult* previous, FitResult* archived,
                          SearchOutcome first)
{
    EngineState* state = instance->state;
    BestEnd best(state, first.rc, rankEnd(state, first.rc, previous));
    FitResult* firstSets = state->randomStartArchiveTail;
    const int32_t bestFirst = state->randomStartBestFirst;
    const int32_t bestSecond = state->randomStartBestSecond;
    const int32_t setCount = state->searchSetCount;
    best.leave();
    SearchOutcome again = searchFrom(instance, from, mixing, response, rows);
    if (again.kind == SearchOutcome::ENDED) return again;
    if (again.kind == SearchOutcome::SEARCHED) {
        best.offer(state, again.rc, rankEnd(state, again.rc, previous));
        if (best.inVector()) {
            mleReleaseRandomStartSets(state, archived, firstSets);
            again.rc = best.restore(state);
            return again;
        }
    }
    mleReleaseRandomStartArchiveAfter(state, firstSets);
    state->randomStartBestFirst = bestFirst;
    state->randomStartBestSecond = bestSecond;
    state->searchSetCount = setCount;
    first.rc = best.restore(state);
    return first;
}

// The searches again with other seeds (the base seed plus 1, 2, ...) that a count whose
// kept end is degenerate runs before the command says the data do not determine that many
// distinct components: a search's drawn and EM's starts can all miss a maximum of distinct
// components that other draws reach (the set of 299 durations' five components).
constexpr uint32_t kSeedsAgain = 2;

// A count's fit: its search from the combination's start (the refits after it included);
// then, for a single count with a fit of one component fewer, the search again from that
// fit's starting values (as a range of counts starts the count) where the end does not
// stand against it (below it, degenerate, or not converged); then, while the kept end is
// degenerate and the count is the user's (`shown`: not a fit of fewer components made only
// to compare with), the searches again with other seeds.
SearchOutcome searchCount(EngineInstance* instance, const PreviousMixing& mixing, ResponseValues* response,
                          SampleRows* rows, bool shown)
{
    EngineState* state = instance->state;
    FitResult* archived = state->randomStartArchiveTail;
    SearchOutcome kept = searchFrom(instance, START_AS_COMBINATION, mixing, response, rows);
    if (kept.kind != SearchOutcome::SEARCHED) return kept;
    const FitResult* preceding = state->precedingFit;
    if (preceding && state->runStatus == 0 && splitsApply(state, preceding, mixing) &&
        !rankEnd(state, kept.rc, preceding).stands())
        kept = searchAgain(instance, START_FROM_PRECEDING, PreviousMixing{}, response, rows, preceding, archived, kept);
    const uint32_t seed = state->baseSeed;
    for (uint32_t i = 1; shown && i <= kSeedsAgain && kept.kind == SearchOutcome::SEARCHED; ++i) {
        if (!randomStartsEnabled(state) || state->runStatus != 0) break;
        const FitResult* previous = fitOfOneFewer(state);
        if (rankEnd(state, kept.rc, previous).rank.negligible == RANK_ORDINARY) break;
        state->baseSeed = seed + i;
        kept = searchAgain(instance, START_AS_COMBINATION, mixing, response, rows, previous, archived, kept);
        state->baseSeed = seed;
    }
    return kept;
}

// One combination of component counts, from its set-up to its FitResult.
CombinationOutcome fitCombination(EngineInstance* instance, TableRequest* request, ParameterSetFlags* flags,
                                  PreviousMixing* mixing, ResponseValues* response, SampleRows* rows)
{
    EngineState* state = instance->state;
    if (Status s = engSetupFit(instance, FIT_SETUP_OPTIMIZE)) return mleEndDriver(s);

    if (!state->componentCountVaries || hasFlag(state, OPT_DETAILS_EACH_FIT)) {
        request->keep = 1;
        buildTable(instance, request, VARNIX_Opt_Label, nullptr);
    }
    mleCheckParameterSets(instance, &flags->setsIgnored, &flags->valuesIgnored, &flags->tooFewSets);

    const SearchOutcome searched = searchCount(instance, *mixing, response, rows, true);
    if (searched.kind == SearchOutcome::ENDED) return searched.stop;
    if (searched.kind == SearchOutcome::STARTS_FAILED) return skipOrEnd(state, searched.status);
    const int32_t rc = searched.rc;
    // A count whose search fails ends a fit of that count alone; among several, the
    // others go on.
    const Severity unrecovered = state->componentCountVaries ? SEV_WARNING : SEV_ERROR;
    reportFailedStage(state, searched.startsFailed, rc, unrecovered);

    if (hasFlag(state, OPT_CHECK_DERIVATIVES) && finalCheckWanted(rc))
        if (Status s = mleCheckDerivativesWhereEvaluable(instance, CHECK_FINAL)) return skipOrEnd(state, s);

    if (Status s = mleAddFitResult(instance, rc, 1)) return skipOrEnd(state, s);
    mixing->keep(state);
    // The passes of the fit statistics see a request too.
    if (mleUserStopped(state)) return mleEndDriver(state->runStatus);
    return MLE_NEXT_COMBINATION;
}

// A single count K of one response model under the search's split refit is compared with
// a fit of one component fewer that the driver makes first and keeps out of the list of
// results (the state's precedingFit): the refits after the count's own search start from
// it, split, and compare with it as in a range of counts. That fit is made as the count of
// K - 1 alone makes its fit, from its own fit of one component fewer, and so on down to one
// component (one optimization): the fits of 1, 2, ..., K - 1 components in turn, each a
// search from the data refined from the one before, so that the count of K ends at least
// as high as the count of K - 1 alone, unless only a degenerate end would. Their
// random-start sets leave the archive, whose tables show the count's. The count's own
// search starts from the data as before. A fit of fewer components that cannot be had
// leaves the next one's search as it was.
class PrecedingFit {
public:
    explicit PrecedingFit(EngineState* state) : state_(state) {}
    ~PrecedingFit()
    {
        state_->precedingFit = nullptr;
        engReleaseRecordPool(record_);
    }
    PrecedingFit(const PrecedingFit&) = delete;
    PrecedingFit& operator=(const PrecedingFit&) = delete;

    // False with the outcome that ends the driver in `stop` (a failed set-up, a pass that
    // failed or met a request).
    bool make(EngineInstance* instance, PreviousMixing* mixing, ResponseValues* response, SampleRows* rows,
              CombinationOutcome* stop)
    {
        ModelRecord* model = countedModel();
        if (!model) return true;
        const int32_t count = model->currentComponents;
        FitResult* archived = state_->randomStartArchiveTail;
        bool going = true;
        for (int32_t fewer = 1; going && fewer < count; ++fewer) {
            model->currentComponents = fewer;
            going = fitFewer(instance, model, mixing, response, rows, stop);
        }
        model->currentComponents = count;
        mleReleaseRandomStartArchiveAfter(state_, archived);
        return going;
    }

private:
    // The fit of the model's current count as that count alone makes it, from the fit of
    // one component fewer the state holds (with its `mixing`), which it replaces, its
    // mixing probabilities kept in `mixing` (none when it did not converge). One component
    // has nothing to search: its fit is one optimization. A failed random-start stage of
    // this fit, which the user never sees, goes unreported: the count's own search reports
    // its own. False with the outcome that ends the driver in `stop`.
    bool fitFewer(EngineInstance* instance, const ModelRecord* model, PreviousMixing* mixing, ResponseValues* response,
                  SampleRows* rows, CombinationOutcome* stop)
    {
        RandomStartOptions* starts = state_->options.randomStart;
        const uint8_t startsEnabled = starts->enabled;
        if (model->currentComponents == 1) starts->enabled = 0;
        const PreviousMixing from = *mixing;
        const SearchOutcome outcome = searchCount(instance, from, response, rows, false);
        starts->enabled = startsEnabled;
        if (outcome.kind == SearchOutcome::ENDED) {
            *stop = outcome.stop;
            return false;
        }
        FitResult* record = nullptr;
        if (outcome.kind == SearchOutcome::SEARCHED && converged(outcome.rc)) record = mleRecordEnd(state_, outcome.rc);
        state_->precedingFit = nullptr;
        engReleaseRecordPool(record_);
        record_ = record;
        state_->precedingFit = record_;
        if (record_) mixing->keep(state_);
        else mixing->probabilities.clear();
        return true;
    }

    // The response model of a count that takes a fit of one component fewer, or null.
    ModelRecord* countedModel() const
    {
        const EngineState* s = state_;
        if (!hasFlag2(s, OPT2_SPLIT_REFIT) || s->componentCountVaries || !randomStartsEnabled(s)) return nullptr;
        if (hasFlag(s, OPT_CHECK_DERIVATIVES) || s->options.bayes || s->responseModelCount != 1) return nullptr;
        if (!s->constantMixing || s->constraintSet || s->componentVariable) return nullptr;
        for (ModelRecord* m = s->modelsHead; m; m = m->next) {
            if (m->spec.isProbabilityModel) continue;
            const bool splits = m->currentComponents >= 2 && !engDistribution(m->spec.dist)->categoryBlocks;
            return splits ? m : nullptr;
        }
        return nullptr;
    }

    EngineState* state_;
    FitResult* record_ = nullptr;
};

void warnParameterSets(EngineState* state, const ParameterSetFlags& flags)
{
    if (flags.setsIgnored) engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PARMSETS_IGNORED));
    if (flags.valuesIgnored) engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PARMVALS_IGNORED));
    if (flags.tooFewSets) engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PARMSETS_TOOFEW));
}

// The random-start tables, then the archive of parameter sets is released.
void randomStartTables(EngineInstance* instance, TableRequest* request)
{
    EngineState* state = instance->state;
    buildTable(instance, request, VARNIX_RandomStartInfo_Label, nullptr);
    if (!state->randomStartArchive) return;
    buildTable(instance, request, VARNIX_RandomStartConv_Label, state->randomStartArchive);
    mleReleaseRandomStartArchive(state);
    buildTable(instance, request, VARNIX_ParmMapRS_Label, nullptr);
}

bool covarianceWanted(const EngineState* state)
{
    const bool anyTable = hasFlag2(state, OPT2_COV_TABLE | OPT2_COVI_TABLE | OPT2_CORR_TABLE);
    return !hasFlag(state, OPT_COVARIANCE_ON_REQUEST) || anyTable;
}

// What follows the choice of a converged best fit: globalization, the warning about
// components too small for the data, Hessian, covariance and the final tables. 0, or
// the status of a terminate or interrupt request that stopped the passes of a step,
// which ends the run there.
Status finishBestFit(EngineInstance* instance, TableRequest* request)
{
    EngineState* state = instance->state;
    engNotifyFitDone(instance);
    if (hasFlag(state, OPT_GLOBALIZE | OPT_GLOBALIZE_ALT)) mleGlobalizeBestFit(instance);
    if (mleUserStopped(state)) return state->runStatus;
    mleWarnDegenerateFit(state, state->bestFit);
    mleWarnNegligibleComponents(state);
    if (hasFlag2(state, OPT2_COMPONENT_INFO)) buildTable(instance, request, VARNIX_CInf_Label, nullptr);
    if (hasFlag2(state, OPT2_HESSIAN_TABLE)) mleComputeHessian(instance);
    if (mleUserStopped(state)) return state->runStatus;
    if (covarianceWanted(state)) mleComputeCovariance(instance, 0, 1);
    if (mleUserStopped(state)) return state->runStatus;
    if (state->constraintSet) buildTable(instance, request, VARNIX_Constr_Label, nullptr);
    if (!hasFlag(state, OPT_NO_TABLES)) {
        for (ModelRecord* m = state->modelsHead; m; m = m->next)
            if (!m->spec.isProbabilityModel) buildTable(instance, request, VARNIX_Parm_Label, m);
        if (state->probabilityModel && state->componentCount > 1)
            buildTable(instance, request, VARNIX_Prob_Label, state->probabilityModel);
    }
    return 0;
}

// The driver's run after its start; the archive of random-start sets is left to the
// caller to release.
Status runDriver(EngineInstance* instance)
{
    EngineState* state = instance->state;
    state->initialValues = INIT_DATA;
    ParameterSetFlags flags;
    PreviousMixing mixing;
    ResponseValues response;
    TableRequest request{};
    SampleRows sample(state);
    PrecedingFit preceding(state);

    mleStartFirstCombination(state);
    CombinationOutcome stop{};
    if (!preceding.make(instance, &mixing, &response, &sample, &stop)) return stop.status;
    do {
        const CombinationOutcome outcome =
            fitCombination(instance, &request, &flags, &mixing, &response, &sample);
        if (outcome.end) return outcome.status;
    } while (mleNextComponentCounts(state));
    warnParameterSets(state, flags);

    const Status selected = mleSelectBestModel(instance);
    // Making the best fit current runs passes, which may meet a request.
    if (mleUserStopped(state)) return state->runStatus;
    if (selected != 0) {
        if (randomStartsEnabled(state)) randomStartTables(instance, &request);
        return selected;
    }
    const FitResult* best = state->bestFit;
    if (!best || best->notConverged) return 0;

    if (Status s = finishBestFit(instance, &request)) return s;
    if (randomStartsEnabled(state)) randomStartTables(instance, &request);
    return 0;
}

}  // namespace

Status mleRunMaximumLikelihood(EngineInstance* instance)
{
    // The archive belongs to one run: whatever way the run ends, its sets go.
    mleReleaseRandomStartArchive(instance->state);
    const Status status = runDriver(instance);
    mleReleaseRandomStartArchive(instance->state);
    return status;
}

bool mleSearchChainStart(EngineInstance* instance)
{
    EngineState* state = instance->state;
    ResponseValues response;
    SearchOutcome outcome;
    {
        SampleRows rows(state);
        outcome = searchFrom(instance, START_AS_COMBINATION, PreviousMixing{}, &response, &rows);
        if (outcome.kind == SearchOutcome::SEARCHED) reportFailedStage(state, outcome.startsFailed, outcome.rc, SEV_NOTE);
    }
    mleReleaseRandomStartArchive(state);
    if (outcome.kind != SearchOutcome::SEARCHED || !converged(outcome.rc)) return false;
    return engSwitchParameterScale(state, state->standardizationMode) == 0;
}

void mleStartFirstCombination(EngineState* state)
{
    const int32_t n = state->responseModelCount;
    int32_t* current = state->componentBounds ? state->componentBounds + n : nullptr;
    int32_t i = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        m->currentComponents = smallestCount(m->spec);
        if (current && i < n) current[i] = m->currentComponents;
        ++i;
    }
}

int32_t mleRecordedParameterCount(const EngineState* state, const FitResult* recorded, const ModelRecord* model)
{
    if (!recorded || !recorded->componentsPerModel) return 0;
    int32_t total = 0;
    for (int32_t i = 0; i < state->responseModelCount; ++i) total += recorded->componentsPerModel[i];
    if (model->spec.isProbabilityModel) return mleModelParameterCount(state, model, total, total);
    int32_t i = 0;
    for (const ModelRecord* m = state->modelsHead; m && m != model; m = m->next)
        if (!m->spec.isProbabilityModel) ++i;
    return i < state->responseModelCount ? mleModelParameterCount(state, model, recorded->componentsPerModel[i], total) : 0;
}

int32_t mleNextComponentCounts(EngineState* state)
{
    // Every model remembers the size it had in the combination just visited.
    for (ModelRecord* m = state->modelsHead; m; m = m->next) m->previousParameterCount = m->parameterCount;

    const int32_t n = state->responseModelCount;
    if (!state->componentBounds || n <= 0) return 0;
    const int32_t* largest = state->componentBounds;
    int32_t* current = state->componentBounds + n;
    int32_t i = n - 1;
    while (i >= 0 && current[i] >= largest[i]) --i;
    if (i < 0) return 0;
    current[i] += 1;
    for (int32_t j = i + 1; j < n; ++j) current[j] = kSmallestUnset;

    int32_t j = 0;
    for (ModelRecord* m = state->modelsHead; m && j < n; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        if (current[j] == kSmallestUnset) current[j] = smallestCount(m->spec);
        m->currentComponents = current[j];
        ++j;
    }
    return 1;
}
