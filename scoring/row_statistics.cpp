// The statistics of one scored row, and the scoring pass's kernel over stored rows.
//
// Storage: the worker's task buffer categoryScratch (made by the task start, at least
// 2((n + 2)^2 + 3n) + 6 doubles for n = R responses) holds from its middle on three
// arrays of the row: observed (R), the mixture mean (R) and the mixture covariance
// (N = R(R + 1)/2, packed lower triangle by rows, element (i, i) at i(i + 3)/2). The
// task buffer taskScratch holds the components' moments while a block is scored
// (componentMoments): K means of R values, component after component, then K packed
// covariances of N values. The scored row is outputRow, outWidth doubles.
//
// Every entry of the request writes at most its share of the row (its width, times the
// component limit L for a per-component scope), from its offset; the set-up keeps every
// share inside the row, so no value lands outside it.
#include <algorithm>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/scale.h"
#include "engine/scoring_records.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "likelihood/likelihood.h"
#include "likelihood/mixing.h"
#include "numeric/sweep.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"

// The row statistics have two builds (see common/processor_variants.h); both compute
// the same.
VARNIX_VARIANT_BEGIN

namespace {

// The value the maximum scans start from: no probability is below it.
constexpr double kScanStart = -1.0;
// The stored component value of a row whose component is not known.
constexpr int32_t kNoComponent = 2147483647;

// The shape of the pass's rows: responses, packed covariance length, components and
// the component limit.
struct Shape {
    int64_t R;
    int64_t N;
    int64_t K;
    int64_t L;
};

Shape shapeOf(const WorkerContext* w, const ScoringState* s)
{
    const int64_t R = std::max(w->state->responseCount, 1);
    return Shape{R, numPackedSize(R), w->state->componentCount, s->request.componentLimit};
}

// An entry's values from its offset: index i lands only when it lies in the entry's share.
struct Slots {
    double* at;
    int64_t room;
    void put(int64_t i, double v) const
    {
        if (i < room) at[i] = v;
    }
};

Slots slotsOf(const WorkerContext* w, const StatisticRequest& e, int64_t L)
{
    const int64_t width = std::max(e.width, 1);
    return Slots{w->outputRow + e.offset, e.scope == SCOPE_COMPONENT ? width * L : width};
}

bool isMixture(const StatisticRequest& e) { return e.scope == SCOPE_MIXTURE; }

double differenceOrMissing(double a, double b) { return engIsMissing(a) || engIsMissing(b) ? MISSING_DOT : a - b; }

// The largest of K values and the 0-based position of its first occurrence; missing
// (position -1) when any value is missing or K is below 1.
double largest(const double* v, int64_t K, int64_t* position)
{
    *position = -1;
    if (K < 1 || engAnyMissing(v, static_cast<uint64_t>(K))) return MISSING_DOT;
    double best = kScanStart;
    for (int64_t k = 0; k < K; ++k)
        if (v[k] > best) {
            best = v[k];
            *position = k;
        }
    return *position < 0 ? MISSING_DOT : best;
}

// Probabilities: the largest under SCOPE_MAXIMUM, else the first L as they are.
void writeProbabilities(const Slots& out, const StatisticRequest& e, const double* p, const Shape& d)
{
    if (e.scope == SCOPE_MAXIMUM) {
        int64_t position = 0;
        out.put(0, largest(p, d.K, &position));
        return;
    }
    for (int64_t c = 0; c < d.L; ++c) out.put(c, p[c]);
}

// The predicted value divided by the row's trials, when asked and the first model has
// trials: a missing trials value gives missing, a zero one leaves the value.
double perTrial(const WorkerContext* w, bool divide, double v)
{
    if (!divide || engIsMissing(v)) return v;
    const double t = *w->trials;
    if (engIsMissing(t)) return MISSING_DOT;
    return t == 0.0 ? v : v / t;
}

bool dividesByTrials(const WorkerContext* w, const ScoringState* s)
{
    const ThreadWorkspace* ws = w->workspace;
    if (!s->request.divideByTrials || !w->trials || ws->blockCount < 1) return false;
    const ModelRecord* m = ws->blocks[0].model;
    return m && m->usesTrials;
}

void writeMoments(const WorkerContext* w, const ScoringState* s, const StatisticRequest& e, const Shape& d,
                  const double* observed, const double* mean, const double* covariance)
{
    const Slots out = slotsOf(w, e, d.L);
    const double* cm = w->componentMoments;
    const bool divide = e.kind == STAT_PREDICTED && dividesByTrials(w, s);
    if (isMixture(e)) {
        for (int64_t m = 0; m < d.R; ++m) {
            if (e.kind == STAT_PREDICTED) out.put(m, perTrial(w, divide, mean[m]));
            if (e.kind == STAT_RESIDUAL) out.put(m, differenceOrMissing(observed[m], mean[m]));
            if (e.kind == STAT_VARIANCE) out.put(m, covariance[m * (m + 3) / 2]);
        }
        return;
    }
    for (int64_t c = 0; c < d.L; ++c)
        for (int64_t m = 0; m < d.R; ++m) {
            const int64_t i = c * d.R + m;
            if (e.kind == STAT_PREDICTED) out.put(i, perTrial(w, divide, cm[i]));
            if (e.kind == STAT_RESIDUAL) out.put(i, differenceOrMissing(observed[m], cm[i]));
            if (e.kind == STAT_VARIANCE) out.put(i, cm[d.K * d.R + c * d.N + m * (m + 3) / 2]);
        }
}

// A value as written: -0 (a product with a zero) becomes 0.
double withoutNegativeZero(double v) { return v == 0.0 ? 0.0 : v; }

// The log likelihoods are the row's as its frequency counts it, so a row whose frequency
// is missing or not positive (no copy of it, or no meaning) has none; nor has a row
// outside the support of every component (its log densities are the logZero sentinel,
// not values), nor, per component, a component outside whose support the row lies.
void writeLogLikelihood(const WorkerContext* w, const StatisticRequest& e, const Shape& d, double f)
{
    const Slots out = slotsOf(w, e, d.L);
    const ThreadWorkspace* ws = w->workspace;
    const bool counted = !engIsMissing(f) && f > 0.0;
    if (isMixture(e)) {
        const double l = ws->weightedLogLik;
        out.put(0, !counted || engIsMissing(l) || likRowOutsideSupport(w) ? MISSING_DOT : withoutNegativeZero(l));
        return;
    }
    // A single component's log density already carries the frequency.
    const double factor = d.K == 1 ? 1.0 : f;
    const bool single = d.K == 1 && likRowOutsideSupport(w);
    const double logZero = w->state->options.tolerances->logZero;
    for (int64_t c = 0; c < d.L; ++c) {
        const double l = ws->logDensity[c];
        const bool none = !counted || engIsMissing(l) || l == logZero || single;
        out.put(c, none ? MISSING_DOT : withoutNegativeZero(factor * l));
    }
}

// Whether a block closes a component in the walk of the linear predictors: every block
// but the leading categories of a multinomial model.
bool closesComponent(const WorkerContext* w, const ComponentBlock& b, int64_t R)
{
    const ModelRecord* m = b.model;
    const uint32_t code = m ? m->spec.dist : 0;
    if (code != DIST_MULTINOMIAL && code != DIST_DIRICHLET_MULTINOMIAL) return true;
    return b.category >= (w->trials ? R - 1 : R - 2);
}

void writeLinearPredictors(const WorkerContext* w, const StatisticRequest& e, const Shape& d)
{
    if (d.L < 1) return;
    const Slots out = slotsOf(w, e, d.L);
    const ThreadWorkspace* ws = w->workspace;
    int64_t counted = 0;
    int64_t i = 0;
    for (int32_t b = 0; b < ws->blockCount && counted < d.L; ++b) {
        out.put(i++, ws->blocks[b].eta);
        if (closesComponent(w, ws->blocks[b], d.R)) ++counted;
    }
}

void writeEntry(const WorkerContext* w, const ScoringState* s, const StatisticRequest& e, const Shape& d,
                const double* arrays, double f)
{
    const double* observed = arrays;
    const double* mean = observed + d.R;
    const double* covariance = mean + d.R;
    const ThreadWorkspace* ws = w->workspace;
    const Slots out = slotsOf(w, e, d.L);
    int64_t position = 0;
    switch (e.kind) {
        case STAT_PREDICTED:
        case STAT_RESIDUAL:
        case STAT_VARIANCE: writeMoments(w, s, e, d, observed, mean, covariance); return;
        case STAT_LOGLIKELIHOOD: writeLogLikelihood(w, e, d, f); return;
        case STAT_PRIOR_PROB: writeProbabilities(out, e, ws->priorMixing, d); return;
        case STAT_POSTERIOR_PROB: writeProbabilities(out, e, ws->posterior, d); return;
        case STAT_MAX_COMPONENT: {
            largest(ws->posterior, d.K, &position);
            out.put(0, position < 0 ? MISSING_DOT : static_cast<double>(position + 1));
            return;
        }
        case STAT_MAX_PROB: out.put(0, largest(ws->posterior, d.K, &position)); return;
        case STAT_LINEAR_PREDICTOR: writeLinearPredictors(w, e, d); return;
        default: return;  // kinds 9 to 11 leave their one missing value, others nothing
    }
}

// Whether the request shows prior probabilities that the row must form itself: mixing
// that varies by row, and no likelihood evaluation to form them.
bool needsRowMixing(const WorkerContext* w, const ScoringState* s)
{
    if (s->needLikelihood || w->state->constantMixing) return false;
    for (int32_t i = 0; i < s->request.statisticCount; ++i)
        if (s->request.statistics[i].kind == STAT_PRIOR_PROB) return true;
    return false;
}

// The stored component of the row (0-based, or 2147483647 when none is known); a
// missing value keeps the one the worker has.
int32_t storedComponent(const WorkerContext* w)
{
    const double v = *w->componentVar;
    if (engIsMissing(v) || !(v >= 0.0)) return w->knownComponent;
    return v < kNoComponent ? static_cast<int32_t>(v) : kNoComponent;
}

}  // namespace

void scrScoreRow(WorkerContext* worker)
{
    const ScoringState* s = worker->state->scoringState;
    const Shape d = shapeOf(worker, s);
    const double f = worker->frequency ? *worker->frequency : 1.0;
    std::fill_n(worker->outputRow, worker->outWidth, MISSING_DOT);
    double* arrays = worker->categoryScratch + worker->categoryScratchLength / 2;
    if (s->needLikelihood) likPosteriorProbabilities(worker, nullptr);
    else if (needsRowMixing(worker, s)) likPriorMixingProbabilities(worker);
    // A moment that cannot be formed shows as a missing value.
    if (s->needVariance) VARNIX_VARIANT::scrPredictMoments(worker, arrays, arrays + d.R, arrays + 2 * d.R);
    else if (s->needMeans) VARNIX_VARIANT::scrPredictMoments(worker, arrays, arrays + d.R, nullptr);
    for (int32_t i = 0; i < s->request.statisticCount; ++i) writeEntry(worker, s, s->request.statistics[i], d, arrays, f);
}

Status scrRowStatistics(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    if (!rows || count < 1) return 0;
    EngineState* state = worker->state;
    // Buffers the task start made; a stored row wider than the row buffer is never copied.
    if (!state->scoringState || !worker->workspace || !worker->outputRow || !worker->taskScratch ||
        !worker->categoryScratch || !worker->row || rowBytes > worker->rowBytes)
        return HOST_NULL_OBJECT;
    RecordStore* store = worker->rowStore;
    // The components' moments go to the task buffer for the block, and nowhere after it.
    worker->componentMoments = worker->taskScratch;
    for (int64_t r = 0; r < count; ++r) {
        std::copy_n(rows + r * rowBytes, rowBytes, worker->row);
        if (worker->destandardize) engDestandardizeRow(state, worker->x);
        if (state->componentVariable && worker->componentVar) worker->knownComponent = storedComponent(worker);
        VARNIX_VARIANT::scrScoreRow(worker);
        if (store && store->ops && store->ops->writeRow && worker->outHandle)
            store->ops->writeRow(store, worker->outHandle, worker->outputRow);
    }
    worker->componentMoments = nullptr;
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void scrScoreRow(WorkerContext* worker) { VARNIX_DISPATCH(scrScoreRow)(worker); }

Status scrRowStatistics(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    return VARNIX_DISPATCH(scrRowStatistics)(worker, rows, count, rowBytes);
}

#endif
