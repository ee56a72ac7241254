// Runs of plain rows read in place from a block of stored rows: the objective and
// gradient passes of a mixture of normal regressions on the identity link, the engine's
// commonest fit, without the row copy, the calls and the per-row stores of the general
// path.
//
// A run takes the block's rows from its first on for as long as they are ordinary
// (weight positive, nothing missing, every row valid for its model, finite predictors, a
// variance above the optimizer's tolerance, a finite weighted log likelihood) and sums
// their objective, component log likelihoods and gradient terms in locals of its own;
// it adds them to the workspace once, when it ends. The first row that is not ordinary
// ends the run having added nothing for that row; the worker evaluates it the general
// way, which decides what it is, and starts the next run after it.
//
// Per row and component k, with v = phi_k / w, e = y - x.beta_k:
//   log f_k = -(e^2 / v + log 2 pi + lg v) / 2,  lambda_k = lg(pi_k) + log f_k,
// the log-sum-exp of likSumComponents, and with post_k = r_k / sigma and nu the frequency
//   g[mean_k] -= nu post_k (e / v) x,   g[phi_k] -= nu post_k (e^2 / v - 1) / (2 phi_k),
// and the mixing terms of the gradient pass (likAccumulatePlainGradient's forms).
#include <cmath>
#include <cstring>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/mixture_sum.h"

namespace {

// Components and gradient sums a run keeps in its own locals.
constexpr int32_t kRunComponents = 16;
constexpr int32_t kRunSums = 256;

// Where a component's values sit in a stored row and what it fixes for the pass.
struct RunComponent {
    const double* beta;  // its coefficients in the parameter vector
    int64_t xAt;         // byte offset of its design values in a row
    int64_t validAt;     // byte offset of its model's validity mark
    int32_t meanParams;
    int32_t sumAt;       // its mean sums, then its scale sum, in RunSums::gradient
    double phi;
    double lgPhi;        // lg(phi), the pass's
    double precision;    // 1 / phi
    double logPrior;     // lg(pi_k), the pass's
    double inversePrior; // 1 / pi_k (0 for pi_k = 0)
    double prior;        // pi_k
};

// What a run fixes for all its rows.
struct RunPlan {
    int32_t K = 0;
    int64_t yAt = 0;
    int64_t weightAt = -1;     // -1: no weight in the rows
    int64_t frequencyAt = -1;  // -1: no frequency in the rows
    bool gradient = false;
    bool twoComponentMixing = false;  // K = 2 with both priors positive: the 1 / pi_k form
    double jacobian = 0.0;            // dpi_0/deta of that form
    double epsilon = 0.0;
    double optimizerTolerance = 0.0;
    RunComponent c[kRunComponents];
};

// A run's sums: what the rows add (the objective's decrease, each component's log
// density, each gradient sum's increment, each logit's mixing coefficient).
struct RunSums {
    double objective = 0.0;
    double componentLogLik[kRunComponents] = {};
    double gradient[kRunSums] = {};
    double mixing[kRunComponents] = {};
};

// The row values the last row of a run leaves, as the general path leaves them.
struct RunRow {
    int32_t top = 0;
    double sigma = 0.0;
    double logLik = 0.0;
    double weighted = 0.0;
    double eta[kRunComponents];
    double d1[kRunComponents];
    double dPhi[kRunComponents];
};

double valueAt(const uint8_t* row, int64_t offset)
{
    double value;
    std::memcpy(&value, row + offset, sizeof value);
    return value;
}

// A component's design values in a stored row (rows and their slots are 8-byte aligned,
// as the row buffer is).
const double* designOf(const uint8_t* row, const RunComponent& c)
{
    return reinterpret_cast<const double*>(row + c.xAt);
}

int64_t offsetIn(const WorkerContext* worker, const void* slot)
{
    return slot ? static_cast<const uint8_t*>(slot) - worker->row : -1;
}

// Whether n doubles at offset lie inside a stored row of width bytes.
bool insideRow(int64_t offset, int64_t n, int64_t width)
{
    return offset >= 0 && n >= 0 && offset + 8 * n <= width;
}

// The plan of the worker's prepared pass over stored rows of width bytes, or false when
// its rows do not have the shape of a run: every block a normal regression on the
// identity link in its own component.
bool makePlan(const WorkerContext* worker, int64_t width, RunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    if (!ws || !ws->passPrepared || ws->plainRows != 2 || K < 2 || K > kRunComponents) return false;
    if (ws->blocks[0].plainCase != likNormalCase || likDumpsRows(worker) || !worker->row || !worker->response) return false;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT) return false;
    const ToleranceOptions* tol = state->options.tolerances;
    plan->K = K;
    plan->yAt = offsetIn(worker, worker->response);
    plan->weightAt = offsetIn(worker, worker->weight);
    plan->frequencyAt = offsetIn(worker, worker->frequency);
    if (!insideRow(plan->yAt, 1, width) || (plan->weightAt >= 0 && !insideRow(plan->weightAt, 1, width)) ||
        (plan->frequencyAt >= 0 && !insideRow(plan->frequencyAt, 1, width)))
        return false;
    plan->gradient = worker->task == TASK_GRADIENT;
    plan->epsilon = tol->epsilon;
    plan->optimizerTolerance = tol->optimizerTolerance;
    const double* pi = ws->priorMixing;
    plan->twoComponentMixing = K == 2 && pi[0] != 0.0 && pi[1] != 0.0;
    plan->jacobian = ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
    int32_t sums = 0;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (!b.plainIdentity || !b.model->hasScale || !worker->valid || engIsMissing(b.lgScale)) return false;
        RunComponent& c = plan->c[k];
        c.beta = ws->parameters + b.meanOffset;
        c.xAt = offsetIn(worker, b.x);
        c.validAt = offsetIn(worker, worker->valid + b.modelIndex);
        c.meanParams = b.meanParams;
        if (!insideRow(c.xAt, c.meanParams, width) || c.validAt < 0 || c.validAt >= width) return false;
        c.sumAt = sums;
        sums += b.meanParams + 1;
        if (sums > kRunSums) return false;
        c.phi = ws->parameters[b.scaleOffset];
        c.lgPhi = b.lgScale;
        c.precision = 1.0 / c.phi;
        c.logPrior = ws->logPrior[k];
        c.inversePrior = ws->inversePrior[k];
        c.prior = pi[k];
    }
    return true;
}

// x . beta over n values, in the pairs numDot sums.
double dot(const double* x, const double* beta, int32_t n)
{
    double sum = 0.0;
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) sum += x[i] * beta[i] + x[i + 1] * beta[i + 1];
    if (i < n) sum += x[i] * beta[i];
    return sum;
}

// One stored row into sums and last: false, with nothing added, when it is not ordinary.
bool runRow(const RunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, RunSums* sums, RunRow* last)
{
    const int32_t K = plan.K;
    const double y = valueAt(row, plan.yAt);
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    if (engIsMissing(w) || !(w > 0.0) || engIsMissing(nu) || engIsMissing(y)) return false;

    double e[kRunComponents], precision[kRunComponents], inversePhi[kRunComponents];
    for (int32_t k = 0; k < K; ++k) {
        const RunComponent& c = plan.c[k];
        if (row[c.validAt] == 0) return false;
        const double eta = dot(designOf(row, c), c.beta, c.meanParams);
        if (!std::isfinite(eta)) return false;
        // The variance phi / w; at weight 1 the pass's phi, 1 / phi and lg(phi).
        const bool unit = w == 1.0;
        const double variance = unit ? c.phi : c.phi / w;
        if (plan.optimizerTolerance > variance) return false;
        precision[k] = unit ? c.precision : 1.0 / variance;
        inversePhi[k] = unit ? c.precision : 1.0 / c.phi;
        const double lgVariance = unit ? c.lgPhi : likClampedLog(variance, plan.epsilon);
        e[k] = y - eta;
        const double logDensity = -0.5 * (e[k] * e[k] * precision[k] + LIK_LOG_2PI + lgVariance);
        if (engIsMissing(logDensity)) return false;
        last->eta[k] = eta;
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = c.logPrior + logDensity;
    }
    LikMixtureSum mixture;
    if (!likSumComponents(ws->logJoint, ws->relWeight, K, &mixture)) return false;
    const double weighted = mixture.logLik * nu;
    if (!std::isfinite(weighted)) return false;

    sums->objective += weighted;
    for (int32_t k = 0; k < K; ++k) sums->componentLogLik[k] += ws->logDensity[k];
    last->top = mixture.top;
    last->sigma = mixture.sigma;
    last->logLik = mixture.logLik;
    last->weighted = weighted;
    if (!plan.gradient) return true;

    const double inverseSigma = 1.0 / mixture.sigma;
    const double* r = ws->relWeight;
    for (int32_t k = 0; k < K; ++k) {
        const RunComponent& c = plan.c[k];
        const double d1 = e[k] * precision[k];
        const double dPhi = (e[k] * e[k] * precision[k] - 1.0) * (0.5 * inversePhi[k]);
        last->d1[k] = d1;
        last->dPhi[k] = dPhi;
        const double a = nu * (r[k] * inverseSigma);
        if (a == 0.0) continue;
        const double mean = -(a * d1);
        const double* x = designOf(row, c);
        double* g = sums->gradient + c.sumAt;
        for (int32_t i = 0; i < c.meanParams; ++i) g[i] += x[i] * mean;
        g[c.meanParams] -= a * dPhi;
    }
    if (plan.twoComponentMixing) {
        const double D = r[0] * inverseSigma * plan.c[0].inversePrior - r[1] * inverseSigma * plan.c[1].inversePrior;
        sums->mixing[0] += nu * D * plan.jacobian;
    } else {
        for (int32_t j = 0; j < K - 1; ++j) sums->mixing[j] += nu * (r[j] * inverseSigma - plan.c[j].prior);
    }
    return true;
}

// Adds a run's sums to the workspace and leaves its last row's values there.
void endRun(WorkerContext* worker, const RunPlan& plan, const RunSums& sums, const RunRow& last)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    ws->objective -= sums.objective;
    for (int32_t k = 0; k < K; ++k)
        if (!engIsMissing(ws->componentLogLik[k])) ws->componentLogLik[k] += sums.componentLogLik[k];
    ws->maxComponent = last.top;
    ws->sigma = last.sigma;
    ws->logLik = last.logLik;
    ws->weightedLogLik = last.weighted;
    for (int32_t k = 0; k < K; ++k) {
        ComponentBlock& b = ws->blocks[k];
        b.eta = b.mean = last.eta[k];
        b.d1 = plan.gradient ? last.d1[k] : 0.0;
        b.d2 = 0.0;
        b.scaleScratch[0] = plan.gradient ? last.dPhi[k] : 0.0;
        b.scaleScratch[1] = b.scaleScratch[2] = 0.0;
    }
    if (!plan.gradient) return;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        const double* g = sums.gradient + plan.c[k].sumAt;
        for (int32_t i = 0; i < b.meanParams; ++i) ws->gradient[b.meanOffset + i] += g[i];
        ws->gradient[b.scaleOffset] += g[b.meanParams];
    }
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, sums.mixing[j]);
}

}  // namespace

int64_t likPlainRowRun(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t width)
{
    RunPlan plan;
    if (count < 1 || !makePlan(worker, width, &plan)) return 0;
    RunSums sums;
    RunRow last;
    int64_t taken = 0;
    while (taken < count && runRow(plan, worker->workspace, rows + taken * width, &sums, &last)) ++taken;
    if (taken > 0) endRun(worker, plan, sums, last);
    return taken;
}
