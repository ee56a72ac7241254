// The data augmentation passes of the samplers: the kernels of TASK_MCMC_LIKELIHOOD and
// TASK_MCMC_ALLOCATE over a worker's stored rows. Each row is copied into the worker's
// row buffer and evaluated by the likelihood (likPosteriorProbabilities, which adds the
// row to the worker's objective and leaves its component log densities in logDensity);
// the row then goes to a component, known or drawn from the stream of the row's block
// of rows (row_streams.cpp), and adds its statistics to that component's sums in the
// worker's McmcWorkerState and McmcComponentBlocks. Nothing here allocates; each worker
// writes its own buffers and streams alone.
//
// Notation: y the response, n the trials, f the frequency and w the weight of the row
// (an absent slot counts as 1); K the components; p_k the coefficients of component k's
// block; eps the tolerance epsilon.
//
// With K = 1 the likelihood leaves logDensity[0] multiplied by f already: a row that
// counts once adds it as it is, and each of a row's replicates adds its share, 1/f.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "bayes/bayes.h"
#include "bayes/row_streams.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/likelihood.h"
#include "numeric/vector_kernels.h"
#include "random/stream.h"

namespace {

// What a pass reads for every row, fixed at the start of the kernel's call.
struct AugmentPass {
    WorkerContext* worker;
    ThreadWorkspace* ws;
    McmcWorkerState* sums;
    McmcComponentBlocks* blocks;  // null when the means are drawn by conjugate updates
    const BayesState* bayes;
    int32_t K;
    double epsilon;
};

// The values of the row in the worker's row buffer.
struct AugmentRow {
    double y;
    double n;
    double f;
    double w;
    int32_t known;  // the row's known component, -1 when none
    RandomStream* stream;  // the stream of the row's block
};

double slotOr1(const double* slot) { return slot ? *slot : 1.0; }

AugmentPass passOf(WorkerContext* worker)
{
    EngineState* state = worker->state;
    AugmentPass pass{};
    pass.worker = worker;
    pass.ws = worker->workspace;
    pass.sums = worker->mcmcSums;
    pass.blocks = worker->mcmcAlloc;
    pass.bayes = state->bayesState;
    pass.K = worker->components;
    pass.epsilon = state->options.tolerances->epsilon;
    return pass;
}

// Copies stored row r into the row buffer and reads its values; sets the worker's
// knownComponent (-1: none).
AugmentRow loadRow(const AugmentPass& pass, const uint8_t* rows, int64_t r, int64_t rowBytes)
{
    WorkerContext* w = pass.worker;
    std::memcpy(w->row, rows + r * rowBytes, static_cast<size_t>(rowBytes));
    AugmentRow row{};
    row.y = w->response ? *w->response : MISSING_DOT;
    row.n = slotOr1(w->trials);
    row.f = slotOr1(w->frequency);
    row.w = slotOr1(w->weight);
    row.known = pass.K > 1 ? likKnownComponent(w) : -1;
    w->knownComponent = row.known;
    return row;
}

// The replicates of a row: the integer part of its frequency, 0 below 1 (and for a
// missing frequency, whose row the likelihood fails first).
int64_t replicatesOf(double f)
{
    return f >= 1.0 ? static_cast<int64_t>(f) : 0;
}

// A component drawn from the K probabilities p: the table's 1-based index less 1. When
// rounding leaves the cumulative sum below the uniform the table gives K + 1; the draw
// then belongs to the last component of positive probability.
int32_t drawComponent(RandomStream* stream, int32_t K, const double* p)
{
    const double drawn = stream->variates.drawTable(stream, K, p);
    if (drawn >= 1.0 && drawn <= static_cast<double>(K)) return static_cast<int32_t>(drawn) - 1;
    for (int32_t k = K - 1; k > 0; --k)
        if (p[k] > 0.0) return k;
    return 0;
}

// The probabilities a row's component is drawn from: the prior mixing probabilities
// while the chain's first pass allocates from the prior, else the row's posterior.
const double* drawProbabilities(const AugmentPass& pass)
{
    return pass.bayes->allocateFromPrior ? pass.ws->priorMixing : pass.sums->posteriorProbabilities;
}

// The component of one replicate: the known one, the only one, or a draw.
int32_t chooseComponent(const AugmentPass& pass, const AugmentRow& row)
{
    if (row.known >= 0) return row.known;
    if (pass.K == 1) return 0;
    return drawComponent(row.stream, pass.K, drawProbabilities(pass));
}

void addTo(double* sums, int32_t k, double value)
{
    if (sums) sums[k] += value;
}

// The t component's latent precision lambda: a gamma((1 + nu)/2) variate over
// (nu + r^2/sigma^2)/2.
double latentPrecision(RandomStream* stream, double nu, double r, double sigma2)
{
    return stream->variates.drawGamma(stream, (1.0 + nu) * 0.5) / (0.5 * (nu + r * r / sigma2));
}

// The conjugate statistics of component k with weight v.
Status addConjugateStatistics(const AugmentPass& pass, const AugmentRow& row, int32_t k, double v)
{
    McmcWorkerState* s = pass.sums;
    ComponentBlock* block = &pass.ws->blocks[k];
    const ModelRecord* model = block->model;
    const double y = row.y;
    switch (model->spec.dist) {
        case DIST_T: {
            if (likComponentPredictor(pass.worker, block) != 0) return msgStatus(VARNIX_NAN);
            const double sigma2 = pass.ws->parameters[block->scaleOffset];
            const double lambda = latentPrecision(row.stream, model->spec.tDf, y - block->mean, sigma2);
            addTo(s->weightSums, k, v * lambda);
            addTo(s->responseSums, k, v * lambda * y);
            addTo(s->residualSums, k, v * lambda * y * y);
            return 0;
        }
        case DIST_BINOMIAL:
        case DIST_BINARY:
            addTo(s->weightSums, k, v);
            addTo(s->responseSums, k, v * y);
            addTo(s->failureSums, k, v * (row.n - y));
            return 0;
        default:
            addTo(s->weightSums, k, v);
            addTo(s->responseSums, k, v * y);
            addTo(s->residualSums, k, v * y * y);
            return 0;
    }
}

// Task 11 for the conjugate samplers: counts, log likelihoods and the sufficient
// statistics of each row's component.
Status conjugateRow(const AugmentPass& pass, const AugmentRow& row)
{
    McmcWorkerState* s = pass.sums;
    if (!pass.bayes->allocateFromPrior)
        if (Status status = likPosteriorProbabilities(pass.worker, s->posteriorProbabilities)) return status;
    const double* logDensity = pass.ws->logDensity;
    if (pass.K == 1 || row.known >= 0) {
        // One update standing for all the row's replicates. With K = 1 the log density
        // carries the frequency already.
        const int32_t k = pass.K == 1 ? 0 : row.known;
        s->componentCounts[k] = static_cast<int64_t>(static_cast<double>(s->componentCounts[k]) + row.f);
        s->componentLogLik[k] += pass.K == 1 ? logDensity[0] : row.f * logDensity[k];
        return addConjugateStatistics(pass, row, k, row.w * row.f);
    }
    const int64_t m = replicatesOf(row.f);
    for (int64_t i = 0; i < m; ++i) {
        const int32_t k = drawComponent(row.stream, pass.K, drawProbabilities(pass));
        s->componentCounts[k] += 1;
        s->componentLogLik[k] += logDensity[k];
        if (Status status = addConjugateStatistics(pass, row, k, row.w)) return status;
    }
    return 0;
}

bool clampsMean(uint32_t dist)
{
    return dist == DIST_BINOMIAL || dist == DIST_BINARY || dist == DIST_BINOMIAL_CLUSTER || dist == DIST_BETA_BINOMIAL;
}

// The residual of component k: y - mu_k n with trials, else y - mu_k.
double residualOf(const ComponentBlock& block, const AugmentRow& row)
{
    return block.model->usesTrials ? row.y - block.mean * row.n : row.y - block.mean;
}

int32_t blockSize(const AugmentPass& pass, int32_t k)
{
    return pass.blocks && pass.blocks->blockSizes ? pass.blocks->blockSizes[k] : 0;
}

// The working row of component k with base weight b, one step of iteratively
// reweighted least squares: the design values followed by the working response
//   z = eta + r/(d n) with trials, else eta + r/d   (z = eta for r = 0), less the offset,
// added to the block's matrix with weight b d (d n)/V with trials, else b d^2/V, where
// d = dmu/deta and V the variance function at the mean of one trial (the t's scale
// itself), so that a row of n trials weighs n times one of a single trial. A
// missing value or a zero weight adds nothing.
void addWorkingRow(const AugmentPass& pass, const AugmentRow& row, int32_t k, double r, double b)
{
    const int32_t p = blockSize(pass, k);
    double* matrix = pass.blocks->blockMatrices ? pass.blocks->blockMatrices[k] : nullptr;
    if (p <= 0 || !matrix) return;
    const ComponentBlock& block = pass.ws->blocks[k];
    const ModelRecord* model = block.model;
    const double eps = pass.epsilon;
    const bool trials = model->usesTrials != 0;
    const double* scale = model->hasScale ? &pass.ws->parameters[block.scaleOffset] : nullptr;

    double m = block.mean;
    if (clampsMean(model->spec.dist)) m = std::fmin(std::fmax(m, eps), 1.0 - eps);
    double V = 0.0;
    if (model->spec.dist == DIST_T) {
        V = scale ? *scale : MISSING_DOT;
    } else {
        // The variance of one trial: the weight carries the trials.
        likVariance(model, &V, &m, &block.mean, scale, nullptr, pass.worker->responseTotal, eps);
    }
    if (std::fabs(V) < eps) V = 2.0 * eps;
    double d = likInverseLinkDerivative(model, block.mean, block.eta, eps);
    if (std::fabs(d) < eps) d = d < 0.0 ? -eps : eps;

    double* s = pass.blocks->blockDifference;
    std::memcpy(s, block.x, sizeof(double) * static_cast<size_t>(p));
    double z = block.eta;
    if (r != 0.0) z += trials ? r / (d * row.n) : r / d;
    z -= likPredictorOffset(pass.worker, model);
    s[p] = z;
    const double e = trials ? b * d * (d * row.n) / V : b * d * d / V;
    if (p + 1 < NUM_PLAIN_RANK_ONE_LIMIT) {
        numPackedRankOneUpdatePlain(s, p + 1, e, matrix);
    } else {
        numPackedRankOneUpdate(s, p + 1, e, matrix);
    }
}

// The squared residual r of one replicate in component k's residual sum, for a model
// with a scale: w r^2, or for a t component lambda w r^2 with its latent precision
// lambda drawn at the current scale. The replicate's base weight: lambda w for a t
// component, else w.
double addResidualSquares(const AugmentPass& pass, const AugmentRow& row, int32_t k, double r)
{
    const ComponentBlock& block = pass.ws->blocks[k];
    const ModelRecord* model = block.model;
    if (!model->hasScale) return row.w;
    if (model->spec.dist != DIST_T) {
        pass.sums->residualSums[k] += row.w * r * r;
        return row.w;
    }
    double sigma2 = pass.ws->parameters[block.scaleOffset];
    if (std::fabs(sigma2) <= pass.epsilon) sigma2 = 2.0 * pass.epsilon;
    const double lambda = latentPrecision(row.stream, model->spec.tDf, r, sigma2);
    pass.sums->residualSums[k] += r * r * lambda * row.w;
    return lambda * row.w;
}

// One replicate of a regression row, allocated to component k.
void regressionReplicate(const AugmentPass& pass, const AugmentRow& row, int32_t k)
{
    McmcWorkerState* s = pass.sums;
    const ComponentBlock& block = pass.ws->blocks[k];
    const double r = residualOf(block, row);
    const double base = addResidualSquares(pass, row, k, r);
    const bool share = pass.K == 1 && pass.worker->frequency;
    s->componentLogLik[k] += share ? pass.ws->logDensity[k] / row.f : pass.ws->logDensity[k];
    addWorkingRow(pass, row, k, r, base);
    if (pass.blocks) pass.blocks->drawnIndex += 1;
}

// The component of a replicate under the last allocation pass: its entry of the drawn
// list (0 without a list); false for a position past the list or an entry that is no
// component.
bool drawnComponent(const AugmentPass& pass, int32_t* k)
{
    const McmcComponentBlocks* b = pass.blocks;
    *k = 0;
    if (!b || !b->drawnComponents) return true;
    if (b->drawnIndex < 0 || b->drawnIndex >= b->drawnCapacity) return false;
    *k = b->drawnComponents[b->drawnIndex];
    return *k >= 0 && *k < pass.K;
}

// The single-component row (K = 1, not a t model): once, with weight w f.
void singleComponentRow(const AugmentPass& pass, const AugmentRow& row)
{
    McmcWorkerState* s = pass.sums;
    const ComponentBlock& block = pass.ws->blocks[0];
    if (pass.bayes->drawInAugmentation)
        s->componentCounts[0] = static_cast<int64_t>(static_cast<double>(s->componentCounts[0]) + row.f);
    s->componentLogLik[0] += pass.ws->logDensity[0];
    const double r = residualOf(block, row);
    if (block.model->hasScale) s->residualSums[0] += row.w * row.f * r * r;
    addWorkingRow(pass, row, 0, r, row.w * row.f);
    if (pass.blocks)
        pass.blocks->drawnIndex = static_cast<int64_t>(static_cast<double>(pass.blocks->drawnIndex) + row.f);
}

Status regressionRow(const AugmentPass& pass, const AugmentRow& row)
{
    McmcWorkerState* s = pass.sums;
    if (Status status = likPosteriorProbabilities(pass.worker, s->posteriorProbabilities)) return status;
    if (pass.K == 1 && pass.ws->blocks[0].model->spec.dist != DIST_T) {
        singleComponentRow(pass, row);
        return 0;
    }
    const int64_t m = replicatesOf(row.f);
    for (int64_t i = 0; i < m; ++i) {
        int32_t k = 0;
        if (pass.bayes->drawInAugmentation) {
            k = chooseComponent(pass, row);
            s->componentCounts[k] += 1;
        } else if (!drawnComponent(pass, &k)) {
            return HOST_BAD_ARGUMENT;
        }
        regressionReplicate(pass, row, k);
    }
    return 0;
}

// Task 13: each replicate's component into the drawn list, and its squared residual
// at the current coefficients into that component's residual sum, so that the scales
// are drawn from the sums of the allocation and coefficients they are conditioned on;
// a row whose replicates would run past the list's end fails the pass before it writes.
Status allocationRow(const AugmentPass& pass, const AugmentRow& row)
{
    McmcWorkerState* s = pass.sums;
    McmcComponentBlocks* b = pass.blocks;
    const int64_t m = replicatesOf(row.f);
    if (m < 1) return 0;
    if (b->drawnIndex < 0 || m > b->drawnCapacity - b->drawnIndex) return HOST_BAD_ARGUMENT;
    if (Status status = likPosteriorProbabilities(pass.worker, s->posteriorProbabilities)) return status;
    for (int64_t i = 0; i < m; ++i) {
        const int32_t k = chooseComponent(pass, row);
        b->drawnComponents[b->drawnIndex] = k;
        s->componentLogLik[k] += pass.ws->logDensity[k];
        s->componentCounts[k] += 1;
        addResidualSquares(pass, row, k, residualOf(pass.ws->blocks[k], row));
        b->drawnIndex += 1;
    }
    return 0;
}

using RowKernel = Status (*)(const AugmentPass& pass, const AugmentRow& row);

// The rows of one block through a row kernel, the block's first row being the worker's
// stored row rowOrdinal; a row left out of the fit (its weight missing or not positive)
// adds nothing. A row beyond the worker's streams fails the pass.
Status walkRows(const AugmentPass& pass, RowKernel kernel, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    BayRowStreams streams = bayRowStreamsFrom(pass.sums, pass.worker->rowOrdinal);
    for (int64_t r = 0; r < count; ++r) {
        AugmentRow row = loadRow(pass, rows, r, rowBytes);
        if (!(row.stream = bayNextRowStream(&streams))) return HOST_BAD_ARGUMENT;
        if (likObservationExcluded(pass.worker)) continue;
        if (Status status = kernel(pass, row)) return status;
    }
    return 0;
}

// The pass has the worker's buffers, and each stored row fits the row buffer it is
// copied into.
bool passReady(const AugmentPass& pass, int64_t rowBytes)
{
    const WorkerContext* w = pass.worker;
    return pass.sums && pass.bayes && pass.K >= 1 && w->row && rowBytes > 0 && rowBytes <= w->rowBytes;
}

}  // namespace

Status bayAugmentRegressionRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    if (!rows || count <= 0) return 0;
    const AugmentPass pass = passOf(worker);
    if (!passReady(pass, rowBytes)) return HOST_NULL_OBJECT;
    return walkRows(pass, regressionRow, rows, count, rowBytes);
}

Status bayAugmentRows(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    if (!rows || count <= 0) return 0;
    const uint32_t kind = static_cast<uint32_t>(worker->task);
    if (kind != TASK_MCMC_LIKELIHOOD && kind != TASK_MCMC_ALLOCATE) return 0;
    const AugmentPass pass = passOf(worker);
    if (!passReady(pass, rowBytes)) return HOST_NULL_OBJECT;
    if (kind == TASK_MCMC_ALLOCATE) {
        if (pass.K == 1 || !pass.blocks || !pass.blocks->drawnComponents) return 0;
        return walkRows(pass, allocationRow, rows, count, rowBytes);
    }
    if (pass.bayes->conjugate && pass.bayes->conjugateUpdate) return walkRows(pass, conjugateRow, rows, count, rowBytes);
    return walkRows(pass, regressionRow, rows, count, rowBytes);
}
