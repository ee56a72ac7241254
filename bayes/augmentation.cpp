// The data augmentation passes of the samplers: the kernels of TASK_MCMC_LIKELIHOOD and
// TASK_MCMC_ALLOCATE over a worker's stored rows. Each row is evaluated by the likelihood,
// which adds the row to the worker's objective and gives its component log densities and
// posterior probabilities; the row then goes to a component, known or drawn from the
// stream of the row's block of rows (row_streams.cpp), and adds its statistics to that
// component's sums in the worker's McmcWorkerState and McmcComponentBlocks. Nothing here
// allocates; each worker writes its own buffers and streams alone.
//
// Two ways of evaluating rows, one result:
// - Under the pass's plan of row runs (WorkerContext::runPlan, the likelihood's planner's),
//   the rows go through the likelihood's row kernel a block at a time
//   (likBlockPosteriors), in columns. Where every row of a block is one replicate that
//   draws nothing but its component (no frequency, no known component, no t component,
//   not the chain's first pass), the block's uniforms are drawn at once, one per row in
//   the order of the rows (the table draw's one uniform each, so the chain is the one the
//   rows drawn one by one give), and the components' sums are taken over the block's
//   columns in lanes, in the kernel's locals, added to the worker's buffers once per
//   call; a regression row's working row is formed from the design values the row
//   stores, the variances and derivatives of a component's rows taken by columns.
//   Such a pass takes the worker's packed rows in long runs (bayAugmentRuns, which the
//   worker loop calls as the likelihood passes call their row kernel), each row that
//   ends a run coming back here, alone and without the plan. Otherwise each row of the
//   block takes its columns' values into the workspace and goes on as below.
// - Without a plan, and for each row that ends a run of the kernel, the row is copied
//   into the worker's row buffer and evaluated the general way
//   (likPosteriorProbabilities, which leaves its log densities in logDensity).
//
// Notation: y the response, n the trials, f the frequency and w the weight of the row
// (an absent slot counts as 1); K the components; p_k the coefficients of component k's
// block; eps the tolerance epsilon.
//
// With K = 1 the likelihood leaves logDensity[0] multiplied by f already: a row that
// counts once adds it as it is, and each of a row's replicates adds its share, 1/f.
#include <algorithm>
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
#include "likelihood/block_kernel.h"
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

// Task 11 for the conjugate samplers, of an evaluated row: counts, log likelihoods and
// the sufficient statistics of each row's component.
Status conjugateEvaluated(const AugmentPass& pass, const AugmentRow& row)
{
    McmcWorkerState* s = pass.sums;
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

Status conjugateRow(const AugmentPass& pass, const AugmentRow& row)
{
    if (!pass.bayes->allocateFromPrior)
        if (Status status = likPosteriorProbabilities(pass.worker, pass.sums->posteriorProbabilities)) return status;
    return conjugateEvaluated(pass, row);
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

// What the working row of a component reads of its row besides the residual: the
// component's design values (its block's p of them, stored one after the other, at any
// alignment), predictor and mean, the offset of its model (0: none) and the trials.
struct WorkingValues {
    const void* x;
    double eta;
    double mean;
    double offset;
    double n;
};

// What the working rows of component k share: its block's size p and matrix (none:
// p <= 0 or no matrix), its model, whether it reads trials, clamps its mean or is a t,
// and its scale parameter (null: none).
struct WorkingComponent {
    int32_t p;
    double* matrix;
    const ModelRecord* model;
    bool trials;
    bool clamps;
    bool t;
    const double* scale;
};

WorkingComponent workingComponentOf(const AugmentPass& pass, int32_t k)
{
    const ComponentBlock& block = pass.ws->blocks[k];
    const ModelRecord* model = block.model;
    WorkingComponent c{};
    c.p = blockSize(pass, k);
    c.matrix = c.p > 0 && pass.blocks->blockMatrices ? pass.blocks->blockMatrices[k] : nullptr;
    c.model = model;
    c.trials = model->usesTrials != 0;
    c.clamps = clampsMean(model->spec.dist);
    c.t = model->spec.dist == DIST_T;
    c.scale = model->hasScale ? &pass.ws->parameters[block.scaleOffset] : nullptr;
    return c;
}

// The mean a working row's variance is taken at: clamped to [eps, 1 - eps] for the codes
// of a probability.
double workingMean(const WorkingComponent& c, double mu, double eps)
{
    return c.clamps ? std::fmin(std::fmax(mu, eps), 1.0 - eps) : mu;
}

// A working row's variance V and derivative d, kept away from 0: |V| < eps gives 2 eps,
// |d| < eps gives eps with d's sign (-eps for negative d).
double boundedVariance(double V, double eps) { return std::fabs(V) < eps ? 2.0 * eps : V; }
double boundedDerivative(double d, double eps) { return std::fabs(d) < eps ? (d < 0.0 ? -eps : eps) : d; }

// The working row of component k with base weight b, one step of iteratively
// reweighted least squares: the design values followed by the working response
//   z = eta + r/(d n) with trials, else eta + r/d   (z = eta for r = 0), less the offset,
// added to the block's matrix with weight b d (d n)/V with trials, else b d^2/V, where
// d = dmu/deta and V the variance function at the mean of one trial (the t's scale
// itself), both bounded away from 0, so that a row of n trials weighs n times one of a
// single trial. A missing value or a zero weight adds nothing.
void addWorkingRowAt(const AugmentPass& pass, const WorkingComponent& c, const WorkingValues& v, double V, double d,
                     double r, double b)
{
    double* s = pass.blocks->blockDifference;
    const auto* x = static_cast<const uint8_t*>(v.x);
    const int32_t p = c.p;
    for (int32_t j = 0; j < p; ++j) s[j] = likRowValue(x, 8 * int64_t{j});
    double z = v.eta;
    if (r != 0.0) z += c.trials ? r / (d * v.n) : r / d;
    z -= v.offset;
    s[p] = z;
    const double e = c.trials ? b * d * (d * v.n) / V : b * d * d / V;
    if (p + 1 < NUM_PLAIN_RANK_ONE_LIMIT) {
        numPackedRankOneUpdatePlain(s, p + 1, e, c.matrix);
    } else {
        numPackedRankOneUpdate(s, p + 1, e, c.matrix);
    }
}

// The working row of component k with base weight b, its variance and derivative
// evaluated for the row alone.
void addWorkingValues(const AugmentPass& pass, int32_t k, const WorkingValues& v, double r, double b)
{
    if (!pass.blocks) return;
    const WorkingComponent c = workingComponentOf(pass, k);
    if (!c.matrix) return;
    const double eps = pass.epsilon;
    double m = workingMean(c, v.mean, eps);
    double V = 0.0;
    if (c.t) {
        V = c.scale ? *c.scale : MISSING_DOT;
    } else {
        // The variance of one trial: the weight carries the trials.
        likVariance(c.model, &V, &m, &v.mean, c.scale, nullptr, pass.worker->responseTotal, eps);
    }
    const double d = likInverseLinkDerivative(c.model, v.mean, v.eta, eps);
    addWorkingRowAt(pass, c, v, boundedVariance(V, eps), boundedDerivative(d, eps), r, b);
}

// The working row of component k of the row in the row buffer.
void addWorkingRow(const AugmentPass& pass, const AugmentRow& row, int32_t k, double r, double b)
{
    const ComponentBlock& block = pass.ws->blocks[k];
    const double offset = likPredictorOffset(pass.worker, block.model);
    addWorkingValues(pass, k, {block.x, block.eta, block.mean, offset, row.n}, r, b);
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

Status regressionEvaluated(const AugmentPass& pass, const AugmentRow& row)
{
    McmcWorkerState* s = pass.sums;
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

Status regressionRow(const AugmentPass& pass, const AugmentRow& row)
{
    if (Status status = likPosteriorProbabilities(pass.worker, pass.sums->posteriorProbabilities)) return status;
    return regressionEvaluated(pass, row);
}

// Task 13: each replicate's component into the drawn list, and its squared residual
// at the current coefficients into that component's residual sum, so that the scales
// are drawn from the sums of the allocation and coefficients they are conditioned on;
// a row whose replicates would run past the list's end fails the pass before it writes.
// Whether m more entries fit the drawn list.
bool drawnListHolds(const McmcComponentBlocks* b, int64_t m)
{
    return b->drawnIndex >= 0 && m <= b->drawnCapacity - b->drawnIndex;
}

Status allocationEvaluated(const AugmentPass& pass, const AugmentRow& row)
{
    McmcWorkerState* s = pass.sums;
    McmcComponentBlocks* b = pass.blocks;
    const int64_t m = replicatesOf(row.f);
    if (m < 1) return 0;
    if (!drawnListHolds(b, m)) return HOST_BAD_ARGUMENT;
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

Status allocationRow(const AugmentPass& pass, const AugmentRow& row)
{
    const int64_t m = replicatesOf(row.f);
    if (m < 1) return 0;
    if (!drawnListHolds(pass.blocks, m)) return HOST_BAD_ARGUMENT;
    if (Status status = likPosteriorProbabilities(pass.worker, pass.sums->posteriorProbabilities)) return status;
    return allocationEvaluated(pass, row);
}

using RowKernel = Status (*)(const AugmentPass& pass, const AugmentRow& row);

// Stored row r the general way: copied into the row buffer with the next stream of the
// walk; a row left out of the fit (its weight missing or not positive) adds nothing, nor
// does a row outside the support of every response model, whose constant log
// likelihood (logZero, about -1e20) would swamp the chain's sums and leaves it no
// component to go to: the fit statistics add that constant. A row beyond the worker's
// streams fails the pass.
Status generalRow(const AugmentPass& pass, RowKernel kernel, const uint8_t* rows, int64_t r, int64_t rowBytes,
                  BayRowStreams* streams)
{
    AugmentRow row = loadRow(pass, rows, r, rowBytes);
    if (!(row.stream = bayNextRowStream(streams))) return HOST_BAD_ARGUMENT;
    if (likObservationExcluded(pass.worker) || likRowOutsideEveryModel(pass.worker)) return 0;
    return kernel(pass, row);
}

// ---------------------------------------------------------------------------------
// Rows through the likelihood's row kernel.

// A call's sums per component, in the kernel's locals (the worker's own stack), added to
// the worker's buffers once at its end: replicates, log densities, and the statistics of
// the conjugate draws (weights, weighted responses, squares w y^2 or, in the allocation
// pass of a model with a scale, the squared residuals w r^2, and the binomial's
// failures). Row i of a block adds to lane i % 4, so that no addition waits on the
// previous row's; the lanes are added in a fixed order at the end.
enum BlockQuantity : int32_t { Q_COUNT, Q_LOGLIK, Q_WEIGHT, Q_RESPONSE, Q_SQUARE, Q_FAILURE, Q_QUANTITIES };
constexpr int32_t kLanes = 4;

struct BlockTotals {
    double lane[kLanes][LIK_BLOCK_COMPONENTS][Q_QUANTITIES] = {};

    double total(int32_t k, int32_t q) const
    {
        return (lane[0][k][q] + lane[1][k][q]) + (lane[2][k][q] + lane[3][k][q]);
    }
};

void addTotals(const AugmentPass& pass, const BlockTotals& t)
{
    McmcWorkerState* s = pass.sums;
    for (int32_t k = 0; k < pass.K; ++k) {
        s->componentCounts[k] += static_cast<int64_t>(t.total(k, Q_COUNT));
        s->componentLogLik[k] += t.total(k, Q_LOGLIK);
        addTo(s->weightSums, k, t.total(k, Q_WEIGHT));
        addTo(s->responseSums, k, t.total(k, Q_RESPONSE));
        addTo(s->residualSums, k, t.total(k, Q_SQUARE));
        addTo(s->failureSums, k, t.total(k, Q_FAILURE));
    }
}

// A block's rows, each one draw: the component of row i from its posterior
// probabilities by the table draw's rule, the first whose cumulative probability reaches
// the row's uniform (the number of cumulative sums below it, as they never decrease);
// past the last, the last of positive probability. The uniforms are drawn first, one per
// row in order.
void drawBlockComponents(const LikBlockPosteriors& b, int32_t K, RandomStream* stream, int32_t* drawn)
{
    const int32_t count = b.count;
    double u[LIK_BLOCK_ROWS], cumulative[LIK_BLOCK_ROWS];
    rngDrawUniforms(stream, u, count);
    std::fill_n(cumulative, count, 0.0);
    std::fill_n(drawn, count, 0);
    for (int32_t k = 0; k < K; ++k) {
        const double* __restrict p = b.posterior[k];
        for (int32_t i = 0; i < count; ++i) {
            cumulative[i] += p[i];
            drawn[i] += cumulative[i] < u[i] ? 1 : 0;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        if (drawn[i] < K) continue;
        int32_t k = K - 1;
        while (k > 0 && !(b.posterior[k][i] > 0.0)) --k;
        drawn[i] = k;
    }
}

// Task 11 of the conjugate samplers over a block of rows of one draw each.
Status conjugateBlock(const AugmentPass& pass, const LikBlockPlan&, const uint8_t*, const LikBlockPosteriors& b,
                      RandomStream* stream, BlockTotals* t)
{
    alignas(64) int32_t drawn[LIK_BLOCK_ROWS];
    drawBlockComponents(b, pass.K, stream, drawn);
    bool binomial[LIK_BLOCK_COMPONENTS];
    for (int32_t k = 0; k < pass.K; ++k) {
        const uint32_t dist = pass.ws->blocks[k].model->spec.dist;
        binomial[k] = dist == DIST_BINOMIAL || dist == DIST_BINARY;
    }
    for (int32_t i = 0; i < b.count; ++i) {
        const int32_t k = drawn[i];
        const double w = b.w[i], y = b.y[i];
        double* sums = t->lane[i % kLanes][k];
        sums[Q_COUNT] += 1.0;
        sums[Q_LOGLIK] += b.logDensity[k][i];
        sums[Q_WEIGHT] += w;
        sums[Q_RESPONSE] += w * y;
        if (binomial[k])
            sums[Q_FAILURE] += w * (b.n[i] - y);
        else
            sums[Q_SQUARE] += w * y * y;
    }
    return 0;
}

// Task 13 over a block of rows of one draw each: the components into the drawn list,
// and of a model with a scale the squared residuals at the current coefficients.
Status allocationBlock(const AugmentPass& pass, const LikBlockPlan&, const uint8_t*, const LikBlockPosteriors& b,
                       RandomStream* stream, BlockTotals* t)
{
    McmcComponentBlocks* blocks = pass.blocks;
    if (!drawnListHolds(blocks, b.count)) return HOST_BAD_ARGUMENT;
    alignas(64) int32_t drawn[LIK_BLOCK_ROWS];
    drawBlockComponents(b, pass.K, stream, drawn);
    int32_t* list = blocks->drawnComponents + blocks->drawnIndex;
    for (int32_t i = 0; i < b.count; ++i) list[i] = drawn[i];
    blocks->drawnIndex += b.count;
    bool scaled[LIK_BLOCK_COMPONENTS], trials[LIK_BLOCK_COMPONENTS];
    for (int32_t k = 0; k < pass.K; ++k) {
        const ModelRecord* model = pass.ws->blocks[k].model;
        scaled[k] = model->hasScale != 0;
        trials[k] = model->usesTrials != 0;
    }
    for (int32_t i = 0; i < b.count; ++i) {
        const int32_t k = drawn[i];
        double* sums = t->lane[i % kLanes][k];
        sums[Q_COUNT] += 1.0;
        sums[Q_LOGLIK] += b.logDensity[k][i];
        if (!scaled[k]) continue;
        const double mu = b.mean[k][i];
        const double r = trials[k] ? b.y[i] - mu * b.n[i] : b.y[i] - mu;
        sums[Q_SQUARE] += b.w[i] * r * r;
    }
    return 0;
}

// The working rows of the block's rows of component k (drawn[i] = k), in row order: the
// variances and derivatives of those rows by columns, as addWorkingValues takes them
// row by row.
void addWorkingBlock(const AugmentPass& pass, const LikBlockPlan& plan, const uint8_t* rows,
                     const LikBlockPosteriors& b, const int32_t* drawn, int32_t k)
{
    const WorkingComponent c = workingComponentOf(pass, k);
    if (!c.matrix) return;
    const double eps = pass.epsilon;
    int32_t at[LIK_BLOCK_ROWS];
    double mu[LIK_BLOCK_ROWS], eta[LIK_BLOCK_ROWS], m[LIK_BLOCK_ROWS], V[LIK_BLOCK_ROWS], d[LIK_BLOCK_ROWS];
    int32_t count = 0;
    for (int32_t i = 0; i < b.count; ++i) {
        at[count] = i;
        count += drawn[i] == k ? 1 : 0;
    }
    if (count == 0) return;
    for (int32_t j = 0; j < count; ++j) {
        mu[j] = b.mean[k][at[j]];
        eta[j] = b.predictor[k][at[j]];
        m[j] = workingMean(c, mu[j], eps);
    }
    if (c.t) {
        std::fill_n(V, count, c.scale ? *c.scale : MISSING_DOT);
    } else {
        // The variance of one trial: the weight carries the trials.
        likVarianceColumn(c.model, m, mu, c.scale, nullptr, V, count, eps);
    }
    likArrayInverseLinkDerivative(c.model, mu, eta, d, count, eps);
    const LikBlockComponent& column = plan.c[k];
    for (int32_t j = 0; j < count; ++j) {
        const int32_t i = at[j];
        const double n = b.n[i];
        const double r = c.trials ? b.y[i] - mu[j] * n : b.y[i] - mu[j];
        const uint8_t* row = rows + i * plan.width;
        const double offset = column.offsetAt >= 0 ? likRowValue(row, column.offsetAt) : 0.0;
        addWorkingRowAt(pass, c, {row + column.xAt, eta[j], mu[j], offset, n}, boundedVariance(V[j], eps),
                        boundedDerivative(d[j], eps), r, b.w[i]);
    }
}

// Task 11 of the other samplers over a block of rows of one replicate each (`rows`, the
// block's stored rows): each row's component drawn (or, without draws in the pass, the
// drawn list's entry), its log density, its squared residual for a model with a scale,
// and its working row from the design values it stores.
Status regressionBlock(const AugmentPass& pass, const LikBlockPlan& plan, const uint8_t* rows,
                       const LikBlockPosteriors& b, RandomStream* stream, BlockTotals* t)
{
    McmcComponentBlocks* blocks = pass.blocks;
    const bool draw = pass.bayes->drawInAugmentation != 0;
    alignas(64) int32_t drawn[LIK_BLOCK_ROWS];
    if (draw) {
        drawBlockComponents(b, pass.K, stream, drawn);
    } else if (!blocks || !blocks->drawnComponents) {
        std::fill_n(drawn, b.count, 0);
    } else {
        if (!drawnListHolds(blocks, b.count)) return HOST_BAD_ARGUMENT;
        const int32_t* list = blocks->drawnComponents + blocks->drawnIndex;
        for (int32_t i = 0; i < b.count; ++i) {
            if (list[i] < 0 || list[i] >= pass.K) return HOST_BAD_ARGUMENT;
            drawn[i] = list[i];
        }
    }
    for (int32_t i = 0; i < b.count; ++i) {
        const int32_t k = drawn[i];
        const ModelRecord* model = plan.c[k].model;
        double* sums = t->lane[i % kLanes][k];
        if (draw) sums[Q_COUNT] += 1.0;
        sums[Q_LOGLIK] += b.logDensity[k][i];
        const double mu = b.mean[k][i], w = b.w[i];
        const double r = model->usesTrials ? b.y[i] - mu * b.n[i] : b.y[i] - mu;
        if (model->hasScale) sums[Q_SQUARE] += w * r * r;
    }
    if (blocks) {
        for (int32_t k = 0; k < pass.K; ++k) addWorkingBlock(pass, plan, rows, b, drawn, k);
        blocks->drawnIndex += b.count;
    }
    return 0;
}

using BlockKernel = Status (*)(const AugmentPass& pass, const LikBlockPlan& plan, const uint8_t* rows,
                               const LikBlockPosteriors& b, RandomStream* stream, BlockTotals* t);

// What a pass does with the rows the row kernel takes: each row's work after its
// evaluation, and the work of a block of rows of one draw each (null: none), which for
// `design` reads each component's design values from the rows.
struct RowRuns {
    RowKernel evaluated;
    BlockKernel block;
    bool design;
};

// The plan of the pass's row runs when its rows go through the likelihood's row kernel:
// the likelihood's planner made it for this pass, of the pass's components, each a
// density slot's (no category code) on stored design values (no effect levels); else null.
const LikBlockPlan* runPlanOf(const AugmentPass& pass)
{
    const auto* plan = static_cast<const LikBlockPlan*>(pass.worker->runPlan);
    if (!plan || engTaskKernels().planRuns != likPlanBlockRuns) return nullptr;
    if (!plan->augment || plan->categoryCase || plan->levels > 0 || plan->K != pass.K) return nullptr;
    return plan;
}

// Whether the rows of the plan make one draw each from their posteriors with nothing
// drawn between: K >= 2 components, none a t (whose latent precision is a draw of its
// own), rows without frequencies or known components, after the chain's first pass
// (which draws from the prior mixing probabilities).
bool oneDrawEach(const AugmentPass& pass, const LikBlockPlan& plan)
{
    if (pass.K < 2 || plan.frequencyAt >= 0 || plan.componentAt >= 0 || pass.bayes->allocateFromPrior) return false;
    for (int32_t k = 0; k < pass.K; ++k)
        if (pass.ws->blocks[k].model->spec.dist == DIST_T) return false;
    return true;
}

// Whether every component's coefficients are its design values as the rows store them
// (not an intercept alone, which the rows do not store), as many as its block has.
bool storedDesigns(const AugmentPass& pass, const LikBlockPlan& plan)
{
    for (int32_t k = 0; k < pass.K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        if (c.parameterless || c.intercept || c.xAt < 0 || c.columns != blockSize(pass, k)) return false;
    }
    return true;
}

// The values of row i of the block in the workspace, as the general path's evaluation
// leaves them for the row's work: each component's mean, predictor, log density (of a
// single component times the frequency) and posterior probability.
void takeRowColumns(const AugmentPass& pass, const LikBlockPosteriors& b, int32_t i)
{
    for (int32_t k = 0; k < pass.K; ++k) {
        ComponentBlock& block = pass.ws->blocks[k];
        block.mean = b.mean[k][i];
        block.eta = b.predictor[k][i];
        pass.ws->logDensity[k] = b.logDensity[k][i];
        pass.sums->posteriorProbabilities[k] = b.posterior[k][i];
    }
    if (pass.K == 1) pass.ws->logDensity[0] = b.weightedLogLik[i];
}

// The block kernel of the pass's runs when its rows make one draw each (and, for a
// kernel that reads the designs, store them as its blocks read them); else null.
BlockKernel blockKernelOf(const AugmentPass& pass, const LikBlockPlan& plan, const RowRuns& runs)
{
    const bool blocks = runs.block && oneDrawEach(pass, plan) && (!runs.design || storedDesigns(pass, plan));
    return blocks ? runs.block : nullptr;
}

// The rows of one call under the plan: a block of rows at a time, within one stream's
// block of rows, through the row kernel, each block by `block` (null: each row by
// `evaluated`); each row that ends a run goes the general way, or, without `general`,
// ends the walk. The rows taken (up to a failed block) in *taken.
Status walkRowRuns(const AugmentPass& pass, const LikBlockPlan* plan, BlockKernel block, RowKernel evaluated,
                   RowKernel general, const uint8_t* rows, int64_t count, int64_t rowBytes, int64_t* taken)
{
    BayRowStreams streams = bayRowStreamsFrom(pass.sums, pass.worker->rowOrdinal);
    likBeginBlockPosteriors(plan);
    BlockTotals totals;
    Status status = 0;
    int64_t r = 0;
    while (r < count && status == 0) {
        const int64_t n = std::min({count - r, int64_t{LIK_BLOCK_ROWS}, bayRowsInStreamBlock(&streams)});
        LikBlockPosteriors b;
        const int32_t got = likBlockPosteriors(pass.worker, plan, rows + r * rowBytes, static_cast<int32_t>(n), &b);
        if (got > 0 && block) {
            RandomStream* stream = bayNextRowStreams(&streams, got);
            status = stream ? block(pass, *plan, rows + r * rowBytes, b, stream, &totals) : HOST_BAD_ARGUMENT;
        } else {
            for (int32_t i = 0; i < got && status == 0; ++i) {
                AugmentRow row = loadRow(pass, rows, r + i, rowBytes);
                if (!(row.stream = bayNextRowStream(&streams))) {
                    status = HOST_BAD_ARGUMENT;
                    break;
                }
                takeRowColumns(pass, b, i);
                status = evaluated(pass, row);
            }
        }
        if (status != 0) break;
        r += got;
        if (got < n) {
            if (!general) break;
            status = generalRow(pass, general, rows, r++, rowBytes, &streams);
        }
    }
    addTotals(pass, totals);
    *taken = r;
    return status;
}

// The rows of one block through a row kernel, the block's first row being the worker's
// stored row rowOrdinal; a row left out of the fit (its weight missing or not positive)
// adds nothing. A row beyond the worker's streams fails the pass.
Status walkRows(const AugmentPass& pass, RowKernel kernel, const uint8_t* rows, int64_t count, int64_t rowBytes)
{
    BayRowStreams streams = bayRowStreamsFrom(pass.sums, pass.worker->rowOrdinal);
    for (int64_t r = 0; r < count; ++r)
        if (Status status = generalRow(pass, kernel, rows, r, rowBytes, &streams)) return status;
    return 0;
}

// The pass has the worker's buffers, and each stored row fits the row buffer it is
// copied into.
bool passReady(const AugmentPass& pass, int64_t rowBytes)
{
    const WorkerContext* w = pass.worker;
    return pass.sums && pass.bayes && pass.K >= 1 && w->row && rowBytes > 0 && rowBytes <= w->rowBytes;
}

// The row runs of the pass, when its rows go through the row kernel under a plan; null
// when they go the general way alone (the allocation pass of a single component or
// without a drawn list, the chain's first conjugate pass from the prior).
const RowRuns* passRuns(const AugmentPass& pass, uint32_t kind)
{
    static constexpr RowRuns kAllocation{allocationEvaluated, allocationBlock, false};
    static constexpr RowRuns kConjugate{conjugateEvaluated, conjugateBlock, false};
    static constexpr RowRuns kRegression{regressionEvaluated, regressionBlock, true};
    if (kind == TASK_MCMC_ALLOCATE)
        return pass.K > 1 && pass.blocks && pass.blocks->drawnComponents ? &kAllocation : nullptr;
    if (pass.bayes->conjugate && pass.bayes->conjugateUpdate)
        return pass.bayes->allocateFromPrior ? nullptr : &kConjugate;
    return &kRegression;
}

// The pass's block kernel over runs of rows under its plan, or null.
BlockKernel runsBlockKernel(WorkerContext* worker, AugmentPass* pass, const LikBlockPlan** plan)
{
    const auto kind = static_cast<uint32_t>(worker->task);
    if (kind != TASK_MCMC_LIKELIHOOD && kind != TASK_MCMC_ALLOCATE) return nullptr;
    *pass = passOf(worker);
    if (!pass->sums || !pass->bayes || pass->K < 1 || !(*plan = runPlanOf(*pass))) return nullptr;
    const RowRuns* runs = passRuns(*pass, kind);
    return runs ? blockKernelOf(*pass, **plan, *runs) : nullptr;
}

}  // namespace

bool bayAugmentServes(WorkerContext* worker)
{
    AugmentPass pass{};
    const LikBlockPlan* plan = nullptr;
    return runsBlockKernel(worker, &pass, &plan) != nullptr;
}

Status bayAugmentRuns(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t* taken)
{
    *taken = 0;
    AugmentPass pass{};
    const LikBlockPlan* plan = nullptr;
    const BlockKernel block = runsBlockKernel(worker, &pass, &plan);
    if (!block) return HOST_NULL_OBJECT;
    return walkRowRuns(pass, plan, block, nullptr, nullptr, rows, count, plan->width, taken);
}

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
    RowKernel general = regressionRow;
    if (kind == TASK_MCMC_ALLOCATE) {
        if (pass.K == 1 || !pass.blocks || !pass.blocks->drawnComponents) return 0;
        general = allocationRow;
    } else if (pass.bayes->conjugate && pass.bayes->conjugateUpdate) {
        // The chain's first pass draws from the prior mixing probabilities, evaluating nothing.
        general = conjugateRow;
    }
    const LikBlockPlan* plan = runPlanOf(pass);
    const RowRuns* runs = passRuns(pass, kind);
    if (plan && runs) {
        int64_t taken = 0;
        return walkRowRuns(pass, plan, blockKernelOf(pass, *plan, *runs), runs->evaluated, general, rows, count,
                           rowBytes, &taken);
    }
    return walkRows(pass, general, rows, count, rowBytes);
}
