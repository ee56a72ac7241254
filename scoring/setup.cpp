// The scoring set-up: the engine's copy of the host's score request, and the scoring
// pass that turns every stored row into a scored row in its worker's row store.
#include <algorithm>

#include "catalog/messages.h"
#include "engine/analysis_steps.h"
#include "engine/fit_result.h"
#include "engine/instance.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/scoring_records.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/timing.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/missing.h"
#include "scoring/scoring.h"

namespace {

// The set-up's refusal of a request it cannot read: nothing reported, nothing changed.
constexpr Status kRefused = 0xFFFFFFFFu;
// The level used when the request's is not inside (0, 1).
constexpr double kDefaultAlpha = 0.05;

// The component limit of a request over K components: below 1 is K, and never above K.
int32_t componentLimit(int32_t requested, int32_t K) { return requested < 1 ? K : std::min(K, requested); }

// An entry's share of the row, in doubles: its width (at least 1), times L per component.
int64_t shareOf(const StatisticRequest& e, int64_t L)
{
    const int64_t width = std::max(e.width, 1);
    return e.scope == SCOPE_COMPONENT ? width * L : width;
}

// The row width of `count` entries, each share lying inside it; false for a share past
// the row's end or a row wider than SCR_MAX_ROW_WIDTH.
bool rowWidthOf(const StatisticRequest* entries, int32_t count, int64_t L, int64_t* width)
{
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        total += shareOf(entries[i], L);  // each share is below 2^62: the sum so far is bounded
        if (total > SCR_MAX_ROW_WIDTH) return false;
    }
    for (int32_t i = 0; i < count; ++i)
        if (entries[i].offset > static_cast<uint64_t>(total) ||
            shareOf(entries[i], L) > total - static_cast<int64_t>(entries[i].offset))
            return false;
    *width = total;
    return true;
}

// The scoring state's memory back to the instance pool: its fetch batch and row flags,
// its entries and the record.
void releaseScoringState(EngineState* state)
{
    ScoringState* s = state->scoringState;
    if (!s) return;
    Pool* pool = state->pool;
    scrReleaseFetch(state);
    if (s->request.statistics) pool->free(pool, s->request.statistics);
    pool->free(pool, s);
    state->scoringState = nullptr;
}

// No worker keeps the model flags of an abandoned walk over the observations.
void clearWorkerFlags(EngineState* state, int64_t rowWidth)
{
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        w->modelStatus = nullptr;
        w->outWidth = rowWidth;
    }
}

void setNeeds(ScoringState* s, int32_t modelType)
{
    for (int32_t i = 0; i < s->request.statisticCount; ++i) {
        const int32_t kind = s->request.statistics[i].kind;
        if (kind == STAT_PREDICTED || kind == STAT_RESIDUAL || kind == STAT_LINEAR_PREDICTOR) s->needMeans = 1;
        if (kind == STAT_VARIANCE) s->needVariance = 1;
        if (kind == STAT_LOGLIKELIHOOD || kind == STAT_POSTERIOR_PROB || kind == STAT_MAX_COMPONENT ||
            kind == STAT_MAX_PROB)
            s->needLikelihood = 1;
    }
    if (s->needMeans || s->needVariance || modelType == MTYPE_BINC || modelType == MTYPE_MULC) s->needLikelihood = 1;
}

// The posterior point estimate of the options' mode into the parameter vector.
Status applyPointEstimate(EngineState* state)
{
    const BayesOptions* bayes = state->options.bayes;
    const auto apply = engAnalysisSteps().applyPointEstimate;
    if (!bayes || !apply) return msgStatus(VARNIX_SCORE_FAILURE);
    if (bayes->pointEstimate != POINT_MEAN && bayes->pointEstimate != POINT_MAP) return msgStatus(VARNIX_SCORE_FAILURE);
    return apply(state, bayes->pointEstimate, 0);
}

}  // namespace

Status scrCopyScoreRequest(EngineState* state, const ScoreRequest* request)
{
    if (!state || !request) return HOST_BAD_ARGUMENT;
    const int32_t count = std::max(request->statisticCount, 0);
    if (count > 0 && !request->statistics) return HOST_BAD_ARGUMENT;
    const int32_t L = componentLimit(request->componentLimit, state->componentCount);
    int64_t rowWidth = 0;
    if (!rowWidthOf(request->statistics, count, L, &rowWidth)) return HOST_BAD_ARGUMENT;

    releaseScoringState(state);
    Pool* pool = state->pool;
    auto* s = static_cast<ScoringState*>(pool->allocate(pool, sizeof(ScoringState), ALLOC_ENGINE));
    if (!s) return MSG_NOMEMORY;
    state->scoringState = s;
    s->request.alpha = request->alpha;
    s->request.componentLimit = L;
    s->request.statisticCount = count;
    s->request.divideByTrials = request->divideByTrials;
    const double alpha = request->alpha;
    if (engIsMissing(alpha) || !(alpha > 0.0 && alpha < 1.0)) {
        s->request.alpha = kDefaultAlpha;
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_INVALID_SCOREALPHA));
    }
    if (count > 0) {
        const uint64_t bytes = sizeof(StatisticRequest) * static_cast<uint64_t>(count);
        s->request.statistics = static_cast<StatisticRequest*>(pool->allocate(pool, bytes, ALLOC_ENGINE));
        if (!s->request.statistics) {
            s->request.statisticCount = 0;
            return MSG_NOMEMORY;
        }
        std::copy_n(request->statistics, count, s->request.statistics);
    }
    setNeeds(s, state->modelType);
    s->rowWidth = rowWidth;
    clearWorkerFlags(state, rowWidth);
    return 0;
}

Status scrSetupScoring(EngineInstance* instance, const ScoreRequest* request)
{
    EngineState* state = instance->state;
    const bool timing = engTimingEnabled(state);
    if (timing) state->taskStart = engSecondsNow(state->timer);
    if (!request || request->statisticCount == 0 || !request->statistics) return kRefused;
    // A maximum-likelihood fit is scored only when it converged; a Bayesian one always.
    if (!state->bayesState && (!state->bestFit || state->bestFit->notConverged)) {
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_CANNOTSCORE));
        return msgStatus(VARNIX_CANNOTSCORE);
    }
    if (Status s = scrCopyScoreRequest(state, request)) return s;
    Status failure = state->bayesState ? applyPointEstimate(state) : 0;
    if (failure == 0) failure = engRunTask(instance, TASK_SCORE);
    if (timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_Scoring));
    if (failure == 0) return 0;
    engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_SCORE_FAILURE));
    return msgStatus(VARNIX_SCORE_FAILURE);
}
