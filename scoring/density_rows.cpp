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
// The row is evaluated as an observation of weight 1, with no known component, its
// frequency set to 1 (the row's own frequency weights the sums), each model's validity
// that of the grid value, and its design values, offsets and trials as stored.
#include <algorithm>

#include "engine/models.h"
#include "engine/observations.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/density_plot.h"
#include "host/missing.h"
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

}  // namespace

Status scrAddRowDensities(WorkerContext* w, const double* grid, int32_t points, double frequency, double* sums)
{
    const EngineState* state = w->state;
    const ThreadWorkspace* ws = w->workspace;
    const int32_t K = state->componentCount;
    double* mixture = sums;
    double* components = sums + points;
    double* total = components + int64_t{K} * points;
    double* shares = total + 1;
    if (state->componentVariable && w->componentVar) *w->componentVar = K;
    if (w->weight) *w->weight = 1.0;
    if (w->frequency) *w->frequency = 1.0;
    for (int32_t i = 0; i < points; ++i) {
        const double v = grid[i];
        for (const ModelRecord* m = state->modelsHead; m; m = m->next)
            if (!m->spec.isProbabilityModel && w->valid && m->modelIndex >= 1)
                w->valid[m->modelIndex - 1] = engResponseInSupport(state, m, v) ? 1 : 0;
        w->response[0] = v;
        if (Status s = likObservationLogLikelihood(w)) return s;
        mixture[i] += frequency * guardedExp(ws->weightedLogLik);
        for (int32_t j = 0; j < K; ++j) {
            const double pi = K == 1 ? 1.0 : ws->priorMixing[j];
            components[int64_t{j} * points + i] += frequency * pi * guardedExp(ws->logDensity[j]);
        }
    }
    // The mixing probabilities are the row's own, whatever the response.
    *total += frequency;
    for (int32_t j = 0; j < K; ++j) shares[j] += frequency * (K == 1 ? 1.0 : ws->priorMixing[j]);
    return 0;
}

Status scrDensityRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    if (!rows || count < 1) return 0;
    EngineState* state = worker->state;
    const DensityData* d = state->densityData;
    if (!d || !d->gridValues || d->points < 1 || !worker->taskScratch || !worker->workspace || !worker->row ||
        !worker->response || rowBytes > worker->rowBytes)
        return HOST_NULL_OBJECT;
    double* sums = engDensitySums(worker->taskScratch);
    for (int64_t r = 0; r < count; ++r) {
        std::copy_n(rows + r * rowBytes, rowBytes, worker->row);
        if (worker->destandardize) engDestandardizeRow(state, worker->x);
        const double frequency = worker->frequency ? *worker->frequency : 1.0;
        if (engIsMissing(frequency) || !(frequency > 0.0)) continue;
        if (Status s = scrAddRowDensities(worker, d->gridValues, d->points, frequency, sums)) return s;
    }
    return 0;
}
