// The density plot's evaluation of one observation's row over the response grid, and
// the kernel of the density pass that adds it up over every stored row.
//
// Storage: the sums are laid out as engDensitySumCount describes (engine/tasks.h): for
// P grid points and K components, the mixture's P sums, component j's P sums (j after
// j), the total frequency, then the K sums of the mixing probabilities. A row of
// frequency f adds f times its conditional mixture density at each grid value, f times
// pi_j times component j's density, f to the total and f pi_j to share j; so that the
// components add up to the mixture at every grid value, row by row.
//
// The row is evaluated as an observation with no known component, at its own weight
// where every response model's density takes the weight in as a density (the normal's
// variance phi / w, say: engWeightedDensities), else at weight 1 with the weight
// counting the row as a frequency does, its frequency set to 1 (the row's own frequency,
// times that weight, weights the sums), each model's validity
// that of the grid value (the density support table, scrDensitySupport) and, for a
// model whose support the trials bound, of the row's own trials, and its design values,
// offsets and trials as stored.
//
// The rows of the pass: under the pass's density plan (WorkerContext::runPlan) the row
// kernel takes them a block at a time, each row's means and mixing once, then every
// grid value in columns (likBlockDensityRows, likBlockDensitiesAt). A row the kernel
// does not take goes the general way (likObservationLogLikelihood) at every grid value,
// and a row it leaves at one grid value goes that way at that value alone: the general
// path is the reference the kernel computes.
#include <algorithm>
#include <limits>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/walk.h"
#include "engine/workers.h"
#include "host/density_plot.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "numeric/matherr.h"
#include "scoring/scoring.h"

namespace {

// e^x of a log density: missing for a missing argument or one above the largest
// exponent, 0 below the smallest.
double guardedExp(double x)
{
    if (engIsMissing(x) || x > TOL_MAX_EXP) return MISSING_DOT;
    if (x < TOL_MIN_EXP) return 0.0;
    return numExp(x);
}

bool isResponseModel(const ModelRecord* m) { return !m->spec.isProbabilityModel && m->modelIndex >= 1; }

// The row's fields the density sets once for all its grid values: frequency 1, no known
// component, and weight 1 unless the densities take the row's own.
void prepareRow(WorkerContext* w)
{
    const EngineState* state = w->state;
    if (state->componentVariable && w->componentVar) *w->componentVar = state->componentCount;
    if (w->weight && !engWeightedDensities(state)) *w->weight = 1.0;
    if (w->frequency) *w->frequency = 1.0;
}

// The row in the worker's buffer (prepared) at grid value i, its densities times
// `frequency` added to the sums at i.
Status addCell(WorkerContext* w, const ScrDensityGrid& grid, int32_t i, double frequency, double* sums)
{
    const EngineState* state = w->state;
    const ThreadWorkspace* ws = w->workspace;
    const int32_t K = state->componentCount;
    const int32_t P = grid.points;
    const uint8_t* support = grid.support + int64_t{i} * grid.supportWidth;
    const double v = grid.values[i];
    if (w->valid)
        for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
            if (!isResponseModel(m)) continue;
            const bool beyondTrials =
                w->trials && engDistribution(m->spec.dist)->support == SUPPORT_TRIALS && !(v <= *w->trials);
            w->valid[m->modelIndex - 1] = beyondTrials ? 0 : support[m->modelIndex - 1];
        }
    w->response[0] = v;
    if (Status s = likObservationLogLikelihood(w)) return s;
    sums[i] += frequency * guardedExp(ws->weightedLogLik);
    double* components = sums + P;
    for (int32_t j = 0; j < K; ++j) {
        const double pi = K == 1 ? 1.0 : ws->priorMixing[j];
        components[int64_t{j} * P + i] += frequency * pi * guardedExp(ws->logDensity[j]);
    }
    return 0;
}

// The row's frequency and mixing probabilities (its own, whatever the response: those
// of its last evaluation) added to the total and the shares.
void addShares(const WorkerContext* w, int32_t points, double frequency, double* sums)
{
    const int32_t K = w->state->componentCount;
    double* total = sums + int64_t{K + 1} * points;
    double* shares = total + 1;
    *total += frequency;
    for (int32_t j = 0; j < K; ++j) shares[j] += frequency * (K == 1 ? 1.0 : w->workspace->priorMixing[j]);
}

// The stored row into the worker's row buffer, its design values to the data's scale
// when the pass says so: its frequency, times its weight where the densities do not
// take the weight in; missing or not positive when the row adds nothing.
double loadRow(WorkerContext* w, const uint8_t* row, int64_t rowBytes)
{
    std::copy_n(row, rowBytes, w->row);
    if (w->destandardize) engDestandardizeRow(w->state, w->x);
    const double frequency = w->frequency ? *w->frequency : 1.0;
    return w->weight && !engWeightedDensities(w->state) ? frequency * *w->weight : frequency;
}

bool addsNothing(double frequency) { return engIsMissing(frequency) || !(frequency > 0.0); }

// The stored rows the general way, one after the other.
Status rowsOneByOne(WorkerContext* w, const ScrDensityGrid& grid, const uint8_t* rows, int64_t count,
                    int64_t rowBytes, double* sums)
{
    for (int64_t r = 0; r < count; ++r) {
        const double frequency = loadRow(w, rows + r * rowBytes, rowBytes);
        if (addsNothing(frequency)) continue;
        if (Status s = scrAddRowDensities(w, grid, frequency, sums)) return s;
    }
    return 0;
}

// The stored rows under the pass's density plan: each block's ordinary rows through the
// row kernel, grid value by grid value, the rows it leaves the general way.
Status rowsInColumns(WorkerContext* w, const ScrDensityGrid& grid, const uint8_t* rows, int64_t count,
                     int64_t rowBytes, double* sums)
{
    const EngineState* state = w->state;
    const ThreadWorkspace* ws = w->workspace;
    const int32_t K = state->componentCount;
    const int32_t P = grid.points;
    const void* plan = w->runPlan;
    double* components = sums + P;
    int64_t r = 0;
    while (r < count) {
        const uint8_t* block = rows + r * rowBytes;
        const auto rowsInBlock = static_cast<int32_t>(std::min<int64_t>(count - r, LIK_BLOCK_ROWS));
        LikBlockDensityRows taken;
        const int32_t n = likBlockDensityRows(plan, block, rowsInBlock, &taken);
        if (n > 0) {
            for (int32_t i = 0; i < P; ++i) {
                uint8_t valid[LIK_BLOCK_COMPONENTS];
                const uint8_t* support = grid.support + int64_t{i} * grid.supportWidth;
                for (int32_t k = 0; k < K; ++k) valid[k] = support[ws->blocks[k].modelIndex];
                LikBlockDensitySums cell;
                likBlockDensitiesAt(plan, n, grid.values[i], valid, &cell);
                sums[i] += cell.mixture;
                for (int32_t k = 0; k < K; ++k) components[int64_t{k} * P + i] += cell.component[k];
                for (int32_t j = 0; cell.failures > 0 && j < n; ++j) {
                    if (!cell.failed[j]) continue;
                    const double frequency = taken.nu[j];
                    loadRow(w, block + j * rowBytes, rowBytes);
                    prepareRow(w);
                    if (Status s = addCell(w, grid, i, frequency, sums)) return s;
                }
            }
            double* total = sums + int64_t{K + 1} * P;
            *total += taken.frequency;
            for (int32_t k = 0; k < K; ++k) total[1 + k] += taken.share[k];
            r += n;
        }
        if (n == rowsInBlock) continue;
        // The row that ends the run: the general way, then the next run after it.
        if (Status s = rowsOneByOne(w, grid, rows + r * rowBytes, 1, rowBytes, sums)) return s;
        ++r;
    }
    return 0;
}

}  // namespace

Status scrAddRowDensities(WorkerContext* w, const ScrDensityGrid& grid, double frequency, double* sums)
{
    prepareRow(w);
    for (int32_t i = 0; i < grid.points; ++i)
        if (Status s = addCell(w, grid, i, frequency, sums)) return s;
    addShares(w, grid.points, frequency, sums);
    return 0;
}

bool scrDensitySupport(const EngineState* state, const double* values, int32_t points, uint8_t* support,
                       int32_t width)
{
    // An observation of weight 1 whose trials do not bound its response: the row's own
    // trials are its density's to bound.
    EngRow row;
    row.weight = 1.0;
    row.trials = std::numeric_limits<double>::infinity();
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (!isResponseModel(m)) continue;
        if (m->modelIndex > width) return false;
        const EngSupportTest test = engSupportTest(state, m);
        for (int32_t i = 0; i < points; ++i)
            support[int64_t{i} * width + m->modelIndex - 1] = engInSupport(test, state, row, values[i]) ? 1 : 0;
    }
    return true;
}

Status scrDensityRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    if (!rows || count < 1) return 0;
    EngineState* state = worker->state;
    const DensityData* d = state->densityData;
    if (!d || !d->gridValues || d->points < 1 || !state->densitySupport || !worker->taskScratch ||
        !worker->workspace || !worker->row || !worker->response || rowBytes > worker->rowBytes)
        return HOST_NULL_OBJECT;
    const ScrDensityGrid grid{d->gridValues, d->points, state->densitySupport, state->densitySupportWidth};
    double* sums = engDensitySums(worker->taskScratch);
    if (worker->runPlan) return rowsInColumns(worker, grid, rows, count, rowBytes, sums);
    return rowsOneByOne(worker, grid, rows, count, rowBytes, sums);
}
