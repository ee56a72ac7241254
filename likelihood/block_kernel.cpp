// The row kernel over blocks of stored rows (likelihood/block_kernel.h): the plan of a
// pass, made once per pass, and the walk of a run block by block.
#include "likelihood/block_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "likelihood/mixture_sum.h"

static_assert(sizeof(LikBlockPlan) <= TASK_RUN_PLAN_BYTES, "a plan fits the worker's plan bytes");
static_assert(alignof(LikBlockPlan) <= CACHE_LINE_BYTES);

namespace {

// The byte offset of a slot of the worker's row buffer in a stored row, -1 for no slot;
// whether n doubles at an offset lie inside a stored row of width bytes.
int64_t slotAt(const WorkerContext* worker, const void* slot)
{
    return slot ? static_cast<const uint8_t*>(slot) - worker->row : -1;
}

bool inside(int64_t at, int64_t n, int64_t width)
{
    return at >= 0 && n >= 0 && at + 8 * n <= width;
}

double valueAt(const uint8_t* row, int64_t at)
{
    double value;
    std::memcpy(&value, row + at, sizeof value);
    return value;
}

// The coefficients of a component: its design's, and the intercept's alone.
int32_t coefficients(const LikBlockComponent& c)
{
    return c.columns + (c.intercept ? 1 : 0);
}

// Component k of the worker's prepared pass into plan->c[k]: false when its block does
// not fit the kernel.
bool planComponent(const WorkerContext* worker, int32_t k, int64_t width, LikBlockPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock& b = ws->blocks[k];
    const ModelRecord* m = b.model;
    if (!m || m->spec.isProbabilityModel || !m->hasEffects || b.dataScaleMean) return false;
    if (b.blockNumber != k || b.category != 0 || m->spec.dist == DIST_CONSTANT) return false;
    const DensitySlots* slots = engDensitySlots(m->spec.dist);
    if (!slots->scalar || !slots->array) return false;
    LikBlockComponent& c = plan->c[k];
    c.model = m;
    // The identity link of an intercept alone reads no design value: a column of ones.
    c.intercept = b.identityKind6 != 0;
    c.columns = c.intercept ? 0 : b.meanParams;
    const int32_t params = coefficients(c);
    if (b.meanOffset < 0 || params < 1 || int64_t{b.meanOffset} + params > ws->parameterCount) return false;
    c.beta = ws->parameters + b.meanOffset;
    c.xAt = c.intercept ? -1 : slotAt(worker, b.x);
    if (!c.intercept && !inside(c.xAt, c.columns, width)) return false;
    c.offsetAt = -1;
    if (worker->offsets && m->offsetVariable) {
        if (m->modelIndex < 1) return false;
        c.offsetAt = slotAt(worker, worker->offsets + (m->modelIndex - 1));
        if (!inside(c.offsetAt, 1, width)) return false;
    }
    c.validAt = worker->valid ? slotAt(worker, worker->valid + b.modelIndex) : -1;
    if (worker->valid && (c.validAt < 0 || c.validAt >= width)) return false;
    c.identity = c.intercept || m->spec.link == LINK_IDENTITY;
    c.canonical = likCanonicalCase(m);
    c.scaled = m->hasScale != 0;
    if (c.scaled) {
        if (b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount || !b.scaleScratch || engIsMissing(b.lgScale))
            return false;
        c.phi = ws->parameters[b.scaleOffset];
        c.lgPhi = b.lgScale;
    }
    c.logPrior = ws->logPrior[k];
    if (engIsMissing(c.logPrior)) return false;
    c.scalar = slots->scalar;
    c.array = slots->array;
    c.sumAt = plan->sums;
    plan->sums += params + (c.scaled ? 1 : 0);
    return plan->sums <= LIK_BLOCK_SUMS;
}

// What every row of component c shares as its density case's arguments.
DensityArgs commonArgs(const LikBlockPlan& plan, const LikBlockComponent& c)
{
    DensityArgs a;
    a.epsilon = plan.epsilon;
    a.logZero = plan.logZero;
    a.optimizerTolerance = plan.optimizerTolerance;
    a.statement = &c.model->spec;
    a.order = plan.gradient ? 1 : 0;
    a.withConstant = plan.withConstant;
    a.canonical = c.canonical;
    if (c.scaled) {
        a.phi = c.phi;
        a.lgPhi = c.lgPhi;
        a.lgPhiKnown = true;
    }
    return a;
}

// A run's sums, in the kernel's locals.
struct RunSums {
    double objective = 0.0;
    double componentLogLik[LIK_BLOCK_COMPONENTS];
    double mixing[LIK_BLOCK_COMPONENTS];
    double gradient[LIK_BLOCK_SUMS];
};

// The columns of a block.
struct BlockColumns {
    alignas(64) double y[LIK_BLOCK_ROWS];
    alignas(64) double w[LIK_BLOCK_ROWS];
    alignas(64) double nu[LIK_BLOCK_ROWS];
    alignas(64) double n[LIK_BLOCK_ROWS];
    alignas(64) double eta[LIK_BLOCK_ROWS];
    alignas(64) double mu[LIK_BLOCK_ROWS];
    alignas(64) double slope[LIK_BLOCK_ROWS];
    alignas(64) uint8_t irregular[LIK_BLOCK_ROWS];
    alignas(64) double logDensity[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double d1[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double dPhi[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    // The mixture sum: each row's largest lambda and its component, the relative weights
    // r_k = E(lambda_k - lambda_max), s (the sum of the others') and l.
    alignas(64) double top[LIK_BLOCK_ROWS];
    alignas(64) double topAt[LIK_BLOCK_ROWS];  // the component, as a double: selected without a branch
    alignas(64) double relative[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double others[LIK_BLOCK_ROWS];
    alignas(64) double logLik[LIK_BLOCK_ROWS];
};

// The rows' values into the columns: the number of rows before the first that is not
// ordinary (a missing value, a weight that is not positive, a row invalid for a model).
int32_t gatherRows(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, BlockColumns* b)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* row = rows + i * plan.width;
        const double y = valueAt(row, plan.yAt);
        const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
        const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
        const double n = plan.trialsAt >= 0 ? valueAt(row, plan.trialsAt) : 1.0;
        if (engIsMissing(y) || engIsMissing(w) || !(w > 0.0) || engIsMissing(nu) || engIsMissing(n)) return i;
        for (int32_t m = 0; m < plan.marks; ++m)
            if (row[plan.mark[m]] == 0) return i;
        b->y[i] = y;
        b->w[i] = w;
        b->nu[i] = nu;
        b->n[i] = n;
    }
    return count;
}

// x . beta of component c's design values in a row (not of an intercept alone).
double designProduct(const LikBlockComponent& c, const uint8_t* row)
{
    const double* x = reinterpret_cast<const double*>(row + c.xAt);
    double eta = 0.0;
    int32_t j = 0;
    for (; j + 2 <= c.columns; j += 2) eta += x[j] * c.beta[j] + x[j + 1] * c.beta[j + 1];
    if (j < c.columns) eta += x[j] * c.beta[j];
    return eta;
}

// The linear predictor of component c in a row: the design product, the offset added.
double predictor(const LikBlockComponent& c, const uint8_t* row)
{
    double eta = c.intercept ? c.beta[0] : designProduct(c, row);
    if (c.offsetAt >= 0) eta += valueAt(row, c.offsetAt);
    return eta;
}

// Component k's predictors, means and densities over the first `count` rows: the number
// of rows before the first whose predictor, mean or density is not ordinary.
int32_t componentColumns(const LikBlockPlan& plan, int32_t k, const uint8_t* rows, int32_t count, BlockColumns* b)
{
    const LikBlockComponent& c = plan.c[k];
    const bool slope = plan.gradient && !c.canonical;
    // The design product, the offset column added.
    if (c.intercept) {
        std::fill_n(b->eta, count, c.beta[0]);
    } else {
        for (int32_t i = 0; i < count; ++i) b->eta[i] = designProduct(c, rows + i * plan.width);
    }
    if (c.offsetAt >= 0)
        for (int32_t i = 0; i < count; ++i) b->eta[i] += valueAt(rows + i * plan.width, c.offsetAt);
    count = static_cast<int32_t>(std::find_if(b->eta, b->eta + count, [](double eta) { return std::isnan(eta); }) -
                                 b->eta);
    // The mean through the link (the identity's is the predictor) and its slope.
    if (c.identity) {
        std::copy_n(b->eta, count, b->mu);
        if (slope) std::fill_n(b->slope, count, 1.0);
    } else {
        likArrayInverseLink(c.model, b->eta, b->mu, count, plan.epsilon);
        for (int32_t i = 0; i < count; ++i) {
            const double dmu = slope ? likInverseLinkDerivative(c.model, b->mu[i], b->eta[i], plan.epsilon) : 0.0;
            if (engIsMissing(b->mu[i]) || engIsMissing(dmu)) {
                count = i;
                break;
            }
            b->slope[i] = dmu;
        }
    }
    if (count < 1) return 0;
    DensityColumn column;
    column.count = count;
    column.y = b->y;
    column.n = plan.trialsAt >= 0 ? b->n : nullptr;
    column.w = plan.weightAt >= 0 ? b->w : nullptr;
    column.mu = b->mu;
    column.logDensity = b->logDensity[k];
    column.dMu = b->d1[k];
    column.dPhi = b->dPhi[k];
    column.irregular = b->irregular;
    c.array(c.scalar, commonArgs(plan, c), &column);
    const int32_t ordinary = static_cast<int32_t>(std::find(b->irregular, b->irregular + count, 1) - b->irregular);
    if (slope && !column.byEta)
        for (int32_t i = 0; i < ordinary; ++i) b->d1[k][i] *= b->slope[i];
    return ordinary;
}

// The log-sum-exp over components of each of the first `count` rows, as
// likSumComponents forms it, in columns: every row's largest lambda_k = lg pi_k + log
// f_k, the relative weights by the array exponential, l by the array log1p.
void sumComponents(const LikBlockPlan& plan, int32_t count, BlockColumns* b)
{
    const int32_t K = plan.K;
    for (int32_t i = 0; i < count; ++i) {
        b->top[i] = plan.c[0].logPrior + b->logDensity[0][i];
        b->topAt[i] = 0.0;
    }
    // Without a branch: which component of a row is on top follows no pattern.
    for (int32_t k = 1; k < K; ++k)
        for (int32_t i = 0; i < count; ++i) {
            const double lambda = plan.c[k].logPrior + b->logDensity[k][i];
            const bool above = lambda > b->top[i];
            b->top[i] = likSelect(above, lambda, b->top[i]);
            b->topAt[i] = likSelect(above, static_cast<double>(k), b->topAt[i]);
        }
    std::fill_n(b->others, count, 0.0);
    for (int32_t k = 0; k < K; ++k) {
        double* r = b->relative[k];
        for (int32_t i = 0; i < count; ++i) r[i] = plan.c[k].logPrior + b->logDensity[k][i] - b->top[i];
        likArrayGuardedExp(r, r, count);
        for (int32_t i = 0; i < count; ++i) {
            const bool top = b->topAt[i] == static_cast<double>(k);
            const double other = likSelect(top, 0.0, r[i]);
            r[i] = likSelect(top, 1.0, r[i]);
            b->others[i] += other;
        }
    }
    likArrayLog1p(b->others, b->logLik, count);
    for (int32_t i = 0; i < count; ++i) b->logLik[i] += b->top[i];
}

// The terms of the first `count` rows added to the run's sums, column by column: the
// number of rows before the first whose weighted log likelihood is not finite (none of
// whose terms is added). The gradient of a component's coefficients is the design's
// transpose times the column of weighted derivatives nu post_k dlog f_k/deta.
int32_t addRows(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, BlockColumns* b, RunSums* s)
{
    const int32_t K = plan.K;
    for (int32_t i = 0; i < count; ++i) {
        b->logLik[i] *= b->nu[i];
        if (!std::isfinite(b->logLik[i])) {
            count = i;
            break;
        }
    }
    double objective = 0.0;
    for (int32_t i = 0; i < count; ++i) objective += b->logLik[i];
    s->objective += objective;
    for (int32_t k = 0; k < K; ++k) {
        double sum = 0.0;
        for (int32_t i = 0; i < count; ++i) sum += b->logDensity[k][i];
        s->componentLogLik[k] += sum;
    }
    if (!plan.gradient) return count;
    // nu / sigma, then per component the posterior's weight and the weighted derivatives.
    double* weight = b->others;
    for (int32_t i = 0; i < count; ++i) weight[i] = b->nu[i] / (b->others[i] + 1.0);
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        double* g = s->gradient + c.sumAt;
        double* post = b->relative[k];
        double* mean = b->eta;
        double scale = 0.0, intercept = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            post[i] *= weight[i];
            mean[i] = post[i] * b->d1[k][i];
            scale += post[i] * b->dPhi[k][i];
            intercept += mean[i];
        }
        if (c.intercept) g[0] -= intercept;
        for (int32_t j = 0; j < c.columns; ++j) {
            const uint8_t* x = rows + c.xAt + 8 * int64_t{j};
            double sum = 0.0;
            for (int32_t i = 0; i < count; ++i) sum += valueAt(x, i * plan.width) * mean[i];
            g[j] -= sum;
        }
        if (c.scaled) g[coefficients(c)] -= scale;
    }
    // The mixing terms from the posteriors times nu (the columns now hold them).
    if (plan.twoComponentMixing) {
        double sum = 0.0;
        for (int32_t i = 0; i < count; ++i)
            sum += b->relative[0][i] * plan.inversePrior[0] - b->relative[1][i] * plan.inversePrior[1];
        s->mixing[0] += sum;
        return count;
    }
    for (int32_t j = 0; j < K - 1; ++j) {
        double sum = 0.0;
        for (int32_t i = 0; i < count; ++i) sum += b->relative[j][i] - b->nu[i] * plan.prior[j];
        s->mixing[j] += sum;
    }
    return count;
}

// The ordinary rows of a block from its first on, their terms added to the run's sums:
// the number taken.
int32_t takeBlock(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, BlockColumns* b, RunSums* s)
{
    int32_t ordinary = gatherRows(plan, rows, count, b);
    for (int32_t k = 0; k < plan.K && ordinary > 0; ++k) ordinary = componentColumns(plan, k, rows, ordinary, b);
    if (ordinary < 1) return 0;
    sumComponents(plan, ordinary, b);
    return addRows(plan, rows, ordinary, b, s);
}

// The values the general path leaves in the workspace and the blocks after a row,
// formed for the run's last row.
void leaveLastRow(WorkerContext* worker, const LikBlockPlan& plan, const uint8_t* row)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        ComponentBlock& block = ws->blocks[k];
        DensityArgs a = commonArgs(plan, c);
        a.y = valueAt(row, plan.yAt);
        a.n = plan.trialsAt >= 0 ? valueAt(row, plan.trialsAt) : 1.0;
        a.w = w;
        block.eta = predictor(c, row);
        block.mean = a.mu = c.identity ? block.eta : likInverseLink(c.model, block.eta, plan.epsilon);
        const double slope = plan.gradient && !c.canonical
                                 ? (c.identity ? 1.0 : likInverseLinkDerivative(c.model, a.mu, block.eta, plan.epsilon))
                                 : 0.0;
        DensityValue v;
        c.scalar(a, &v);
        likStoreDerivatives(&block, v, slope, 0.0, a.order);
        ws->logDensity[k] = v.logDensity;
        ws->logJoint[k] = c.logPrior + v.logDensity;
    }
    LikMixtureSum sum;
    likSumComponents(ws->logJoint, ws->relWeight, K, &sum);
    ws->maxComponent = sum.top;
    ws->sigma = sum.sigma;
    ws->logLik = sum.logLik;
    ws->weightedLogLik = sum.logLik * nu;
    // One component: the row leaves its log density times the frequency.
    if (K == 1) ws->logDensity[0] = ws->weightedLogLik;
}

// Adds a run's sums to the workspace.
void addRun(WorkerContext* worker, const LikBlockPlan& plan, const RunSums& s)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    ws->objective -= s.objective;
    for (int32_t k = 0; k < K; ++k) {
        // A single component's log likelihood is the objective's, its rows' log densities
        // times their frequencies.
        const double add = K == 1 ? s.objective : s.componentLogLik[k];
        if (!engIsMissing(ws->componentLogLik[k])) ws->componentLogLik[k] += add;
    }
    if (!plan.gradient) return;
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        const ComponentBlock& b = ws->blocks[k];
        const double* g = s.gradient + c.sumAt;
        const int32_t params = coefficients(c);
        for (int32_t j = 0; j < params; ++j) ws->gradient[b.meanOffset + j] += g[j];
        if (c.scaled) ws->gradient[b.scaleOffset] += g[params];
    }
    if (plan.twoComponentMixing) {
        likSubtractMixingGradient(worker, 0, s.mixing[0] * plan.jacobian);
        return;
    }
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, s.mixing[j]);
}

}  // namespace

bool likPlanBlockRuns(WorkerContext* worker, int64_t width, void* bytes)
{
    auto* plan = new (bytes) LikBlockPlan();
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    if (!ws || !ws->passPrepared || !ws->constantLogPrior) return false;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT) return false;
    plan->gradient = worker->task == TASK_GRADIENT;
    if (K < 1 || K > LIK_BLOCK_COMPONENTS || K != ws->rowBlocks || K > ws->componentSlots) return false;
    if (!ws->logDensity || !ws->logJoint || !ws->relWeight || !ws->componentLogLik || !ws->logPrior ||
        !ws->inversePrior || !ws->priorMixing)
        return false;
    if (plan->gradient && (!ws->gradient || (K >= 2 && !ws->mixingJacobian))) return false;
    if (state->responseCount != 1 || state->effectLevelRows || (state->componentVariable && K >= 2) ||
        state->constantModelCount != 0)
        return false;
    if (state->modelType == MTYPE_BINC || state->modelType == MTYPE_MULC || likClusterDistribution(state)) return false;
    if (worker->modelStatus || !worker->response || !worker->row || likDumpsRows(worker)) return false;
    const ToleranceOptions* tol = state->options.tolerances;
    if (!(tol->epsilon > 0.0)) return false;
    plan->K = K;
    plan->width = width;
    plan->yAt = slotAt(worker, worker->response);
    plan->weightAt = slotAt(worker, worker->weight);
    plan->frequencyAt = slotAt(worker, worker->frequency);
    plan->trialsAt = slotAt(worker, worker->trials);
    if (!inside(plan->yAt, 1, width)) return false;
    for (const int64_t at : {plan->weightAt, plan->frequencyAt, plan->trialsAt})
        if (at >= 0 && !inside(at, 1, width)) return false;
    plan->epsilon = tol->epsilon;
    plan->logZero = tol->logZero;
    plan->optimizerTolerance = tol->optimizerTolerance;
    plan->withConstant = worker->noConstant != 0;
    for (int32_t k = 0; k < K; ++k) {
        plan->prior[k] = ws->priorMixing[k];
        plan->inversePrior[k] = ws->inversePrior[k];
        if (engIsMissing(plan->prior[k])) return false;
    }
    plan->twoComponentMixing = K == 2 && plan->prior[0] != 0.0 && plan->prior[1] != 0.0;
    plan->jacobian = K >= 2 && ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
    for (int32_t k = 0; k < K; ++k) {
        if (!planComponent(worker, k, width, plan)) return false;
        // The validity marks the rows are checked at, each once.
        const int64_t mark = plan->c[k].validAt;
        if (mark >= 0 && std::find(plan->mark, plan->mark + plan->marks, mark) == plan->mark + plan->marks)
            plan->mark[plan->marks++] = mark;
    }
    return true;
}

int64_t likBlockRuns(WorkerContext* worker, const void* bytes, const uint8_t* rows, int64_t count)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    RunSums sums;
    std::fill_n(sums.componentLogLik, plan.K, 0.0);
    std::fill_n(sums.mixing, plan.K, 0.0);
    std::fill_n(sums.gradient, plan.sums, 0.0);
    BlockColumns columns;
    int64_t taken = 0;
    while (taken < count) {
        const auto rowsInBlock = static_cast<int32_t>(std::min<int64_t>(count - taken, LIK_BLOCK_ROWS));
        const int32_t ordinary = takeBlock(plan, rows + taken * plan.width, rowsInBlock, &columns, &sums);
        taken += ordinary;
        if (ordinary < rowsInBlock) break;
    }
    if (taken < 1) return 0;
    addRun(worker, plan, sums);
    leaveLastRow(worker, plan, rows + (taken - 1) * plan.width);
    return taken;
}
