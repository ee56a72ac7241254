// The density plot: the fitted mixture density of the response over an evenly spaced
// grid, from the same per-observation likelihood the fit uses, evaluated with each grid
// value as an observation's response.
//
// Storage: the DensityData record and everything it points to are zero-filled blocks of
// the record's own pool "WORKPOOL" (DensityData::pool), which the next request, a reset
// and the instance's end release: gridValues and curveValues are the two halves of one
// block of 2P doubles (P grid points); curveTable holds 2K pointers whose second half
// is componentCurves, each curve a block of P doubles; curvePoints holds K counts and
// labels K pointers to 8-bit texts. Components are numbered as their first blocks are
// (ComponentBlock::blockNumber), which is how the likelihood leaves their log densities.
//
// What is drawn: the density of a continuous response (a response model of a
// continuous distribution, whatever models stand beside it: a discrete one's components
// get no curve), or the mass function of a count (every response model of a count
// distribution or a point mass at an integer, one response of numbers, whole in every
// used observation): its probabilities at the integers of the range, every one from the
// first integer at or above the lower end, or every step-th where the range holds more
// integers than the request's points; every component then has a curve and a label.
// Categories, levels, cluster models and counts off the integers get nothing, and so do
// counts beyond 2^53, whose integers no double holds, with a note. The
// grid's ends the request leaves out are the extremes of the responses the fit used.
//
// The rows: where every observation has the same density (a mixture of intercepts with
// constant mixing probabilities, no offset, and no trials or weights in the data), the
// curve is that density, evaluated on worker 0's first stored row on the calling
// thread. Where the density depends on the observation (a regressor, covariates of the
// mixing probabilities, an offset, each row's trials or weight), the curve is the
// fitted marginal density: the conditional densities, each at the row's own weight as
// the likelihood takes it, averaged over the observations the fit used,
// frequency-weighted (and weighted where the weight counts a row as a frequency does),
// which the density pass (TASK_DENSITY) adds up over every worker's
// stored rows, through the row kernel in columns (scoring/density_rows.cpp), the
// parameters on the stored rows' scale for it; component j's curve is the average of
// pi_j times its density, so that the components still add up to the mixture. Either
// way the sums are those of scrAddRowDensities, divided by the total frequency, each
// model's support at a grid value that of scrDensitySupport.
//
// The area: a density's curves are scaled to the request's area, by Simpson's rule over
// the P - 1 intervals (P odd), weights 1, 4, 2, ..., 4, 1 times step/3; a mass function's
// values are its fitted probabilities at the grid's integers, times the request's value
// scale, whatever mass the grid leaves out. Cumulative percentages are running sums of
// the grid values, scaled so that the mixture's last value is 100 and component j's is
// 100 times its average mixing probability.
#include <algorithm>
#include <cmath>

#include "catalog/messages.h"
#include "engine/analysis_steps.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/options.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/summary.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/density_plot.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "likelihood/likelihood.h"
#include "likelihood/mixing.h"
#include "numeric/constants.h"
#include "numeric/matherr.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"

// The plot has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

constexpr Status kDensityFailed = msgStatus(VARNIX_DENS_FAILED);
// Grid points of a request that gives fewer than one.
constexpr int32_t kDefaultPoints = 200;
// Simpson's rule needs two intervals: a grid has at least three points.
constexpr int32_t kLeastPoints = 3;
constexpr double kSimpsonOdd = 4.0;
constexpr double kSimpsonEven = 2.0;
constexpr double kSimpsonDivisor = 3.0;
constexpr double kPercent = 100.0;

// The grid's points from the request's count: 200 below 1, an even count raised by 1,
// and never fewer than three.
int32_t gridPoints(int32_t requested)
{
    int32_t p = requested < 1 ? kDefaultPoints : requested;
    if (p % 2 == 0) ++p;
    return std::max(p, kLeastPoints);
}

bool isResponseModel(const ModelRecord* m) { return !m->spec.isProbabilityModel; }

// What a request draws: the density of a continuous response (a response model of a
// continuous distribution, any other models beside it), the mass function of a count
// (every response model of a count distribution or a point mass at an integer, a
// single response of numbers, whole in every used observation), or nothing
// (categories, levels, clusters, a count off the integers).
enum class Drawn { NOTHING, DENSITY, COUNTS };

Drawn drawnFor(const EngineState* state)
{
    bool counts = false, other = false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (!isResponseModel(m)) continue;
        // A point mass off the integers has no place among a count's probabilities.
        if (m->spec.dist == DIST_CONSTANT) {
            const double v = m->spec.constantValue;
            if (!(std::isfinite(v) && v == std::floor(v))) other = true;
            continue;
        }
        if (!m->isDiscrete) return Drawn::DENSITY;
        const DistributionInfo* d = engDistribution(m->spec.dist);
        if (d->response == RESPONSE_COUNT && !d->cluster) counts = true;
        else other = true;
    }
    const VariableInfo* response = state->responseVariable;
    if (!counts || other || state->responseCount != 1 || !response || response->levelized) return Drawn::NOTHING;
    return Drawn::COUNTS;
}

// Whether the responses of the observations the fit used are whole numbers, as the
// integers of a count's mass function take them: no response model's summary holds a
// fractional value.
bool wholeResponses(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (isResponseModel(m) && m->summary && m->summary[0].fractionalValue) return false;
    return true;
}

// Whether component j has a curve: under a density, a component of a continuous model
// or a point mass beside it (no count has a density); under a mass function, every one.
bool hasCurve(const ThreadWorkspace* ws, int32_t j, Drawn drawn)
{
    const ComponentBlock* b = scrComponentFirstBlock(ws, j);
    return b && b->model && (drawn == Drawn::COUNTS || !b->model->isDiscrete);
}

// Worker 0's fields that the plot sets for its evaluations, put back on every way out:
// the constants flag, the task (no pass's sums may take the plot's rows) and the model
// flags of a fetch in progress.
class WorkerSettings {
public:
    explicit WorkerSettings(WorkerContext* w)
        : w_(w), withConstants_(w->withConstants), task_(w->task), modelStatus_(w->modelStatus)
    {
        w->withConstants = 1;
        w->task = TASK_SCORE;
        w->modelStatus = nullptr;
    }
    ~WorkerSettings()
    {
        w_->withConstants = withConstants_;
        w_->task = task_;
        w_->modelStatus = modelStatus_;
    }
    WorkerSettings(const WorkerSettings&) = delete;
    WorkerSettings& operator=(const WorkerSettings&) = delete;

private:
    WorkerContext* w_;
    uint8_t withConstants_;
    int32_t task_;
    int32_t* modelStatus_;
};

// Worker 0's first stored row into its row buffer, its design values brought to the
// data's scale when the rows are stored standardized and the parameters are not: false
// when the store gives no row.
bool loadFirstStoredRow(EngineState* state, WorkerContext* w)
{
    RecordStore* store = w->rowStore;
    if (!store || !store->ops || !store->ops->queryHandle || !w->rowHandle || !w->row || w->rowsStored < 1)
        return false;
    if (!w->singleBlock && (!store->ops->readBlock || store->ops->readBlock(store, w->rowHandle, 0) < 1)) return false;
    int64_t width = 0, address = 0;
    if (store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &width, 0) != 0 ||
        store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0) != 0 || address == 0 ||
        width < 1 || width > w->rowBytes)
        return false;
    std::copy_n(reinterpret_cast<const uint8_t*>(address), width, w->row);
    if (state->standardizationMode != 0 && state->currentScale == 0) engDestandardizeRow(state, w->x);
    return true;
}

// The smallest and largest value of the first response: the level indices of a
// levelized response, else the extremes of the responses the fit used (a row it left
// out would stretch the grid over values it never saw). False when one is not known.
bool responseRange(const EngineState* state, double* lo, double* hi)
{
    const VariableInfo* response = state->responseVariable;
    if (!response) return false;
    if (response->levelized) {
        if (!response->levelCount || *response->levelCount < 1) return false;
        *lo = 0.0;
        *hi = *response->levelCount - 1.0;
        return true;
    }
    return engUsedResponseRange(state, 0, lo, hi);
}

// The grid's ends: the request's, a missing end taking the data's extreme, and both the
// data's range when they leave no interval but one of them was missing. False for a
// grid that stays empty, an end the data cannot give, or an end that is not finite. A
// count's grid may hold a single value (ends equal).
bool gridEnds(const EngineState* state, const DensityRequest& request, Drawn drawn, double* lower, double* upper)
{
    *lower = request.lower;
    *upper = request.upper;
    const bool lowerGiven = !engIsMissing(*lower), upperGiven = !engIsMissing(*upper);
    const auto empty = [drawn](double lo, double hi) { return drawn == Drawn::COUNTS ? !(lo <= hi) : !(lo < hi); };
    double lo = MISSING_DOT, hi = MISSING_DOT;
    if (!lowerGiven || !upperGiven) {
        if (!responseRange(state, &lo, &hi)) return false;
        if (!lowerGiven) *lower = lo;
        if (!upperGiven) *upper = hi;
    }
    if (empty(*lower, *upper)) {
        if (lowerGiven && upperGiven) return false;
        *lower = lo;
        *upper = hi;
    }
    return !empty(*lower, *upper) && std::isfinite(*lower) && std::isfinite(*upper);
}

// Whether a count's grid over [lower, upper] would leave the doubles' exact integers,
// where a double no longer holds every integer (beyond 2^53 in magnitude).
bool beyondExactIntegers(double lower, double upper)
{
    return std::fabs(lower) > NUM_TWO_POW_53 || std::fabs(upper) > NUM_TWO_POW_53;
}

// The integers of a count's grid over [lower, upper] (within the exact integers): from
// the first integer at or above the lower end, every `step`-th (1, or the least step that
// keeps the grid within `most` points) up to the upper end. False when the ends hold no
// integer.
bool countGrid(double lower, double upper, int32_t most, double* first, double* step, int32_t* points)
{
    *first = std::ceil(lower);
    const double last = std::floor(upper);
    if (!(*first <= last)) return false;
    const double span = last - *first;
    *step = span < most ? 1.0 : std::ceil(span / (most - 1));
    *points = static_cast<int32_t>(std::floor(span / *step)) + 1;
    return true;
}

// What a request fails with once its pool exists: the pool released, densityData
// cleared, the status reported. Null.
DensityData* failRequest(EngineState* state, Status status)
{
    engReleaseRecordPool(state->densityData);
    engReportMessage(state, SEV_ERROR, status);
    return nullptr;
}

// The record in a new pool of its own, kept in the state: null without memory (the
// pool, if made, released).
DensityData* newRecord(EngineState* state)
{
    KernelOps* kernel = engKernel();
    PoolSpec spec{};
    spec.flags = POOL_ENGINE;
    Pool* pool = kernel && kernel->createPool ? kernel->createPool(kernel, &spec, nullptr, "WORKPOOL") : nullptr;
    if (!pool) return nullptr;
    auto* record = static_cast<DensityData*>(pool->allocate(pool, sizeof(DensityData), ALLOC_ENGINE));
    if (!record) {
        engReleaseObject(pool);
        return nullptr;
    }
    record->pool = pool;
    state->densityData = record;
    return record;
}

template <typename T>
T* allocateArray(Pool* pool, int64_t count)
{
    return static_cast<T*>(pool->allocate(pool, sizeof(T) * static_cast<uint64_t>(count), ALLOC_ENGINE));
}

// The record's arrays: the grid and the mixture curve, and with perComponent the curve
// table, the counts and a curve per component that has one. False without memory.
bool allocateCurves(DensityData* d, const ThreadWorkspace* ws, int32_t K, bool perComponent, Drawn drawn)
{
    Pool* pool = d->pool;
    d->gridValues = allocateArray<double>(pool, 2 * static_cast<int64_t>(d->points));
    if (!d->gridValues) return false;
    d->curveValues = d->gridValues + d->points;
    if (!perComponent) return true;
    d->curveTable = allocateArray<void*>(pool, 2 * static_cast<int64_t>(K));
    d->curvePoints = allocateArray<int32_t>(pool, K);
    if (!d->curveTable || !d->curvePoints) return false;
    d->componentCurves = reinterpret_cast<double**>(d->curveTable + K);
    for (int32_t j = 0; j < K; ++j) {
        if (!hasCurve(ws, j, drawn)) continue;
        d->componentCurves[j] = allocateArray<double>(pool, d->points);
        if (!d->componentCurves[j]) return false;
        d->curvePoints[j] = d->points;
    }
    return true;
}

// A label per component that has a curve, from the parameters on the data's scale (as
// the tables show them); one that cannot be made stays null. False when the table of
// labels cannot be had.
bool buildLabels(EngineState* state, DensityData* d, const ThreadWorkspace* ws, int32_t K, Drawn drawn)
{
    d->labels = allocateArray<char*>(d->pool, K);
    if (!d->labels) return false;
    const int32_t scale = state->currentScale;
    if (scale != 0) engSwitchParameterScale(state, 0);
    for (int32_t j = 0; j < K; ++j)
        if (hasCurve(ws, j, drawn)) d->labels[j] = scrDensityLabel(state, d->pool, scrComponentFirstBlock(ws, j));
    if (scale != 0) engSwitchParameterScale(state, scale);
    return true;
}

// The grid's values: each from the lower end, so that no rounding accumulates; the
// last is the upper end (of a count's grid, its last integer).
void fillGrid(DensityData* d, double lower, double upper, double step)
{
    const int32_t last = d->points - 1;
    for (int32_t i = 0; i <= last; ++i) d->gridValues[i] = i == last ? upper : lower + step * i;
}

// Whether an observation's density depends on the observation: mixing probabilities
// formed row by row, a model whose mean does, one that reads each row's trials, or a
// weight (a density that takes it in, or the rows' shares it counts in).
bool densityVaries(const EngineState* state)
{
    if (!state->constantMixing || state->weightVariable) return true;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (scrModelHasCovariates(m) || (state->trialsVariable && distUsesTrials(m->spec.dist))) return true;
    return false;
}

// The sums of one row, worker 0's first stored row, on the calling thread: false when
// the likelihood of a grid value fails.
bool sumFirstRow(EngineState* state, WorkerContext* w, const ScrDensityGrid& grid, double* sums)
{
    // Worker 0's fields go back as they were however the request ends.
    const WorkerSettings settings(w);
    loadFirstStoredRow(state, w);
    // Mixing probabilities that are the same for every row are not the row's to form:
    // the passes form them at their start, and so does the plot.
    if (state->constantMixing && likPriorMixingProbabilities(w) != 0) return false;
    if (scrAddRowDensities(w, grid, 1.0, sums) != 0) return false;
    // Each response model's validity stays that of the last grid value, as the row's does.
    const uint8_t* last = grid.support + int64_t{grid.points - 1} * grid.supportWidth;
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (isResponseModel(m) && m->modelIndex >= 1) m->validNow = last[m->modelIndex - 1];
    return true;
}

// The density pass over the rows as they are stored: the parameters are brought to the
// rows' scale for it when they are not (rows stored standardized, parameters on the
// data's), so that the row kernel takes the rows as they are, and put back afterwards
// as they were, bit for bit. The pass's status; the status of message 1 when the copy
// of the parameters cannot be had.
Status runDensityPass(EngineInstance* instance, Pool* pool)
{
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    if (state->standardizationMode == 0 || state->currentScale != 0 || !fit || !fit->values || fit->parameterCount < 1)
        return engRunTask(instance, TASK_DENSITY);
    const int64_t p = fit->parameterCount;
    double* kept = allocateArray<double>(pool, p);
    if (!kept) return MSG_NOMEMORY;
    std::copy_n(fit->values, p, kept);
    engSwitchParameterScale(state, state->standardizationMode);
    const Status status = engRunTask(instance, TASK_DENSITY);
    engSwitchParameterScale(state, 0);
    std::copy_n(kept, p, fit->values);
    pool->free(pool, kept);
    return status;
}

// The sums of the grid: the density pass over every stored row, or worker 0's first
// row alone, with the models' support at each grid value in the state while they are
// formed (a table of the record's pool). Null when they fail (*status the failure).
double* sumDensities(EngineInstance* instance, WorkerContext* w, DensityData* d, int32_t K, Status* status)
{
    EngineState* state = instance->state;
    *status = kDensityFailed;
    int32_t width = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) width = std::max(width, m->modelIndex);
    uint8_t* support = allocateArray<uint8_t>(d->pool, int64_t{d->points} * std::max(width, 1));
    if (!support) {
        *status = MSG_NOMEMORY;
        return nullptr;
    }
    if (!scrDensitySupport(state, d->gridValues, d->points, support, width)) return nullptr;
    const ScrDensityGrid grid{d->gridValues, d->points, support, width};
    state->densitySupport = support;
    state->densitySupportWidth = width;
    double* sums = nullptr;
    if (densityVaries(state)) {
        d->marginal = 1;
        const Status pass = runDensityPass(instance, d->pool);
        if (pass == 0 && w->taskScratch) sums = engDensitySums(w->taskScratch);
        if (pass == MSG_NOMEMORY) *status = MSG_NOMEMORY;
    } else {
        const int64_t count = engDensitySumCount(d->points, K);
        sums = allocateArray<double>(d->pool, count);
        if (!sums) *status = MSG_NOMEMORY;
        if (sums) std::fill_n(sums, count, 0.0);
        if (sums && !sumFirstRow(state, w, grid, sums)) sums = nullptr;
    }
    state->densitySupport = nullptr;
    state->densitySupportWidth = 0;
    d->pool->free(d->pool, support);
    return sums;
}

// The curves from the sums, divided by the total frequency, with each component's
// average mixing probability in shares; the weighted sum of the mixture curve that its
// area is taken from: Simpson's weights for a density, 1 for a count's mass. False
// when there is no frequency to divide by.
bool curvesFromSums(DensityData* d, int32_t K, const double* sums, Drawn drawn, double* shares, double* weightedSum)
{
    const int32_t P = d->points;
    const double* components = sums + P;
    const double total = components[int64_t{K} * P];
    if (!(total > 0.0)) return false;
    double sum = 0.0;
    for (int32_t i = 0; i < P; ++i) {
        d->curveValues[i] = sums[i] / total;
        const double weight = drawn == Drawn::COUNTS || i == 0 || i == P - 1 ? 1.0
                              : i % 2 == 1                                  ? kSimpsonOdd
                                                                            : kSimpsonEven;
        sum += weight * d->curveValues[i];
    }
    for (int32_t j = 0; j < K; ++j) {
        shares[j] = components[int64_t{K} * P + 1 + j] / total;
        if (d->componentCurves && d->componentCurves[j])
            for (int32_t i = 0; i < P; ++i) d->componentCurves[j][i] = components[int64_t{j} * P + i] / total;
    }
    *weightedSum = sum;
    return true;
}

// A curve that cannot be scaled: missing values after a first 0.
void markUnscalable(double* curve, int32_t points)
{
    std::fill_n(curve, points, MISSING_DOT);
    curve[0] = 0.0;
}

void multiply(double* curve, int32_t points, double factor)
{
    for (int32_t i = 0; i < points; ++i) curve[i] *= factor;
}

// Running sums scaled so that the last is `percent`; unscalable when their total is at
// most epsilon.
void accumulate(double* curve, int32_t points, double percent, double epsilon)
{
    for (int32_t i = 1; i < points; ++i) curve[i] += curve[i - 1];
    const double total = curve[points - 1];
    if (total > epsilon) multiply(curve, points, percent / total);
    else markUnscalable(curve, points);
}

// The curves times `factor` (component j's curves already carry its mixing probability,
// so they take the mixture's), unscalable when `scalable` is false, or to cumulative
// percentages (each to its own total, component j's to 100 times its share).
void scaleCurves(DensityData* d, int32_t K, const DensityRequest& request, const double* shares, bool scalable,
                 double factor, double epsilon)
{
    const int32_t P = d->points;
    if (request.cumulative) {
        accumulate(d->curveValues, P, kPercent, epsilon);
        if (d->componentCurves)
            for (int32_t j = 0; j < K; ++j)
                if (d->componentCurves[j]) accumulate(d->componentCurves[j], P, kPercent * shares[j], epsilon);
        return;
    }
    if (scalable) multiply(d->curveValues, P, factor);
    else markUnscalable(d->curveValues, P);
    if (!d->componentCurves) return;
    for (int32_t j = 0; j < K; ++j) {
        double* curve = d->componentCurves[j];
        if (!curve) continue;
        if (scalable) multiply(curve, P, factor);
        else markUnscalable(curve, P);
    }
}

// The posterior point estimate of the options' mode into the parameter vector.
Status applyPointEstimate(EngineState* state)
{
    const BayesOptions* bayes = state->options.bayes;
    const auto apply = engAnalysisSteps().applyPointEstimate;
    if (!bayes || !apply) return kDensityFailed;
    return apply(state, bayes->pointEstimate, 0);
}

}  // namespace

DensityData* scrDensityPlot(EngineInstance* instance, const DensityRequest* request)
{
    EngineState* state = instance->state;
    engReleaseRecordPool(state->densityData);
    const Drawn drawn = drawnFor(state);
    if (!request || drawn == Drawn::NOTHING) return nullptr;

    if (!(state->runFlags & RUN_FITTED)) {
        if (!instance->ops || !instance->ops->fit) return failRequest(state, kDensityFailed);
        if (instance->ops->fit(instance) != 0) return nullptr;
    }
    // A count whose data lie off the integers gets no mass function, as the summary of
    // the fit tells.
    if (drawn == Drawn::COUNTS && !wholeResponses(state)) return nullptr;
    if (state->bayesState && applyPointEstimate(state) != 0) return failRequest(state, kDensityFailed);

    const DensityRequest copy = *request;
    WorkerContext* w = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = w ? w->workspace : nullptr;
    const int32_t K = state->componentCount;
    if (!ws || !ws->blocks || !ws->logDensity || !ws->priorMixing || !w->response || K < 1 ||
        K > ws->componentSlots)
        return failRequest(state, kDensityFailed);

    DensityData* d = newRecord(state);
    if (!d) return failRequest(state, MSG_NOMEMORY);
    double lower = 0.0, upper = 0.0, step = 0.0;
    if (!gridEnds(state, copy, drawn, &lower, &upper)) return failRequest(state, kDensityFailed);
    if (drawn == Drawn::COUNTS) {
        // A mass function at integers no double holds is not formed: a note, no curves.
        if (beyondExactIntegers(lower, upper)) {
            engReleaseRecordPool(state->densityData);
            engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_DENS_COUNTS_INEXACT));
            return nullptr;
        }
        d->massFunction = 1;
        double first = 0.0;
        if (!countGrid(lower, upper, gridPoints(copy.points), &first, &step, &d->points))
            return failRequest(state, kDensityFailed);
        lower = first;
        upper = first + step * (d->points - 1);
    } else {
        d->points = gridPoints(copy.points);
        step = (upper - lower) / (d->points - 1);
    }
    const double valueScale = engIsMissing(copy.valueScale) || !(copy.valueScale > 0.0) ? 1.0 : copy.valueScale;
    const bool perComponent = copy.perComponent && K > 1;
    if (!allocateCurves(d, ws, K, perComponent, drawn)) return failRequest(state, MSG_NOMEMORY);
    if (copy.labels && !buildLabels(state, d, ws, K, drawn)) return failRequest(state, MSG_NOMEMORY);

    fillGrid(d, lower, upper, step);

    Status failure = 0;
    double* sums = sumDensities(instance, w, d, K, &failure);
    if (!sums) return failRequest(state, failure);
    double* shares = allocateArray<double>(d->pool, K);
    if (!shares) return failRequest(state, MSG_NOMEMORY);
    double weightedSum = 0.0;
    if (!curvesFromSums(d, K, sums, drawn, shares, &weightedSum)) return failRequest(state, kDensityFailed);
    if (!d->marginal) d->pool->free(d->pool, sums);
    // A density to the request's area, by Simpson's rule over its grid; a count's mass
    // function stays its probabilities (times the value scale): the mass the data's
    // range leaves out is not spread over it. The mass there (each value standing for
    // the `step` integers from it) still tells a function that cannot be scaled.
    const double epsilon = state->options.tolerances->epsilon;
    const double area = drawn == Drawn::COUNTS ? step * weightedSum : step / kSimpsonDivisor * weightedSum;
    const double factor = drawn == Drawn::COUNTS ? valueScale : valueScale / area;
    scaleCurves(d, K, copy, shares, area > epsilon, factor, epsilon);
    d->pool->free(d->pool, shares);
    return d;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

DensityData* scrDensityPlot(EngineInstance* instance, const DensityRequest* request)
{
    return VARNIX_DISPATCH(scrDensityPlot)(instance, request);
}

#endif
