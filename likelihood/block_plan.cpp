// The plan of a pass of the row kernel (likelihood/block_kernel.h), made once per pass
// from the worker's prepared pass: what each component, the mixing and the special rows
// read from a stored row and what the pass fixes; and the packing of the slots it reads.
#include <algorithm>
#include <new>

#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"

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

// A component without parameters: a response model without effects or scale (a point
// mass, the constant statement; a uniform), whose mean no row moves.
bool parameterlessBlock(const ComponentBlock& b)
{
    const ModelRecord* m = b.model;
    return m && !m->spec.isProbabilityModel && !m->hasEffects && !m->hasScale && !b.dataScaleMean;
}

// A point mass: a constant statement's component, without parameters.
bool pointMassBlock(const ComponentBlock& b)
{
    return parameterlessBlock(b) && b.model->spec.dist == DIST_CONSTANT;
}

// The rows' log constants of a slot among the plan's, added when no component read them
// before (the rows do not hold them yet): their index.
int32_t planConstant(LikBlockPlan* plan, DensityLogConstant logConstant)
{
    int32_t j = 0;
    while (j < plan->constants && plan->logConstant[j] != logConstant) ++j;
    if (j < plan->constants) return j;
    plan->logConstant[j] = logConstant;
    plan->constantAt[j] = -1;
    ++plan->constants;
    return j;
}

// Component k of the worker's prepared pass into plan->c[k]: false when its block does
// not fit the kernel.
bool planComponent(const WorkerContext* worker, int32_t k, int64_t width, LikBlockPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock& b = ws->blocks[k];
    const ModelRecord* m = b.model;
    if (!m || b.blockNumber != k || b.category != 0) return false;
    LikBlockComponent& c = plan->c[k];
    c.model = m;
    c.validAt = worker->valid ? slotAt(worker, worker->valid + b.modelIndex) : -1;
    if (worker->valid && (c.validAt < 0 || c.validAt >= width)) return false;
    if (!plan->rowMixing) {
        c.logPrior = ws->logPrior[k];
        if (engIsMissing(c.logPrior)) return false;
    }
    const DensitySlots* slots = engDensitySlots(m->spec.dist);
    if (!slots->scalar || !slots->array) return false;
    c.scalar = slots->scalar;
    c.array = slots->array;
    c.sumAt = plan->sums;
    if (engDistribution(m->spec.dist)->response == RESPONSE_CONTINUOUS) plan->continuousResponse = true;
    // Without parameters: the density at the block's mean, which the general path leaves
    // as it is.
    if (parameterlessBlock(b)) {
        c.parameterless = true;
        c.mean = b.mean;
        return true;
    }
    if (m->spec.isProbabilityModel || !m->hasEffects || m->spec.dist == DIST_CONSTANT) return false;
    // A mean held on the data scale (the conjugate samplers'): the parameter itself is the
    // mean of every row, through no link and without an offset, as the general path binds
    // it; only the augmentation passes, which take no derivative, read such blocks.
    const bool dataScale = b.dataScaleMean != 0;
    if (dataScale && !plan->augment) return false;
    // A Pearson plan reads no constant but packs them too: its packing is then the other
    // passes' own, and the worker's packed rows serve every pass of the fit. A density
    // plan's constants are those of the grid's values, which the array cases work out.
    if (plan->withConstant && slots->logConstant && !plan->density)
        c.constant = planConstant(plan, slots->logConstant);
    // The identity link of an intercept alone reads no design value: a column of ones.
    c.intercept = dataScale || b.identityKind6 != 0;
    c.columns = c.intercept ? 0 : b.meanParams;
    const int32_t params = c.coefficients();
    if (b.meanOffset < 0 || params < 1 || int64_t{b.meanOffset} + params > ws->parameterCount) return false;
    c.beta = ws->parameters + b.meanOffset;
    c.xAt = c.intercept ? -1 : slotAt(worker, b.x);
    // Effect-level rows store a column index per effect in place of the design values.
    const EngineState* state = worker->state;
    if (state->effectLevelRows && !c.intercept) {
        if (!m->columnMap || c.columns > LIK_BLOCK_DESIGN_COLUMNS) return false;
        plan->levelModel = m;
        plan->levels = engDesignWidth(state, m);
    }
    if (!c.intercept && !inside(c.xAt, plan->levelModel ? plan->levels : c.columns, width)) return false;
    c.offsetAt = -1;
    if (worker->offsets && m->offsetVariable && !dataScale) {
        if (m->modelIndex < 1) return false;
        c.offsetAt = slotAt(worker, worker->offsets + (m->modelIndex - 1));
        if (!inside(c.offsetAt, 1, width)) return false;
    }
    c.identity = c.intercept || m->spec.link == LINK_IDENTITY;
    c.canonical = !dataScale && likCanonicalCase(m);
    c.scaled = m->hasScale != 0;
    if (c.scaled) {
        if (b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount || !b.scaleScratch || engIsMissing(b.lgScale))
            return false;
        c.phi = ws->parameters[b.scaleOffset];
        c.lgPhi = b.lgScale;
    }
    plan->sums += params + (c.scaled ? 1 : 0);
    return plan->sums <= LIK_BLOCK_SUMS;
}

// The design of `columns` values stored at xAt among the block's gathered ones, added
// when no component read it before: its first column, -1 when the columns run out.
int32_t gatheredDesign(LikBlockPlan* plan, int64_t xAt, int32_t columns)
{
    int32_t d = 0, first = 0;
    for (; d < plan->designs && (plan->designXAt[d] != xAt || plan->designWidth[d] != columns); ++d)
        first += plan->designWidth[d];
    if (d < plan->designs) return first;
    if (d == LIK_BLOCK_COMPONENTS || plan->designColumns + columns > LIK_BLOCK_DESIGN_COLUMNS) return -1;
    plan->designXAt[d] = xAt;
    plan->designWidth[d] = columns;
    ++plan->designs;
    plan->designColumns += columns;
    return first;
}

// The mixing covariates of the worker's pass into the plan: the probability model's
// design in the row (gathered with the components'), its coefficients and link; false
// when they do not fit the kernel.
bool planRowMixing(const WorkerContext* worker, int64_t width, LikBlockPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ModelRecord* prob = worker->state->probabilityModel;
    const int32_t K = plan->K;
    if (K < 2 || !prob || worker->state->constantMixing || !worker->probX || prob->meanParams < 1) return false;
    const int64_t first = prob->meanOffset, stride = prob->meanParams;
    if (first < 0 || first + (K - 1) * stride > ws->parameterCount || (K - 1) * stride > LIK_BLOCK_SUMS) return false;
    plan->rowMixing = true;
    plan->mixingModel = prob;
    plan->mixingBeta = ws->parameters + first;
    plan->mixingAt = static_cast<int32_t>(first);
    plan->mixingStride = plan->mixingWidth = prob->meanParams;
    plan->mixingXAt = slotAt(worker, worker->probX);
    plan->mixingLogit = prob->spec.link == LINK_LOGIT || prob->spec.link == LINK_GENERALIZED_LOGIT;
    return inside(plan->mixingXAt, plan->mixingWidth, width);
}

// Parameter `at` of the Hessian as the general path names it, into *t: the
// coefficient j of component c (design position j: its gathered column, or ones for the
// intercept alone), c's scale, or logit j's coefficient of the mixing design's column
// (under constant mixing the factor of its intercept is 1 and of any other position 0:
// no term). False when it names nothing
// of this fit (no term, as the general path skips it); *fits false when the kernel
// cannot form it.
bool hessianTerm(const WorkerContext* worker, const LikBlockPlan& plan, int32_t at, const ParameterDescriptor& d,
                 LikBlockTerm* t, bool* fits)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = plan.K;
    t->parameter = at;
    t->column = -1;
    if (d.kind == PARM_MIXING) {
        const int32_t width = state->probabilityModel ? state->probabilityModel->meanParams : 1;
        if (d.component < 0 || d.component > K - 2 || d.blockIndex >= width) return false;
        // Under constant mixing the factor of any position but the intercept's is 0.
        if (!plan.rowMixing && d.blockIndex > 0) return false;
        *fits = !plan.rowMixing || (d.blockIndex >= 0 && d.blockIndex < plan.mixingWidth &&
                                    plan.mixingAt + d.component * plan.mixingStride + d.blockIndex == at);
        if (plan.rowMixing) t->column = static_cast<int16_t>(plan.mixingColumn + d.blockIndex);
        t->group = static_cast<int16_t>(2 * K + d.component);
        return true;
    }
    if (d.component < 0 || d.component >= K || d.component >= ws->blockCount) return false;
    const ComponentBlock& b = ws->blocks[d.component];
    const LikBlockComponent& c = plan.c[d.component];
    if (d.kind == PARM_MEAN) {
        if (d.blockIndex < 0 || d.blockIndex >= b.meanParams || !b.x) return false;
        *fits = d.blockIndex < c.coefficients() && b.meanOffset + d.blockIndex == at;
        t->group = static_cast<int16_t>(d.component);
        if (!c.intercept) t->column = static_cast<int16_t>(c.designAt + d.blockIndex);
        return true;
    }
    if (d.kind != PARM_SCALE || !b.scaleScratch) return false;
    *fits = c.scaled && b.scaleOffset == at;
    t->group = static_cast<int16_t>(K + d.component);
    return true;
}

// A Hessian pass's parameters into the plan, ordered by group: those the descriptors
// name (every parameter of a mixture), or one component's coefficients and scale. False
// when the fit has no Hessian or the kernel cannot form one of its parameters.
bool planHessian(const WorkerContext* worker, LikBlockPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = plan->K;
    const int32_t p = ws->parameterCount;
    if (!ws->hessian || !likHessianDefined(worker) || p > LIK_BLOCK_HESSIAN_TERMS) return false;
    LikBlockTerm named[LIK_BLOCK_HESSIAN_TERMS];
    int32_t n = 0;
    if (K == 1) {
        // One component: its block's own parameters.
        const LikBlockComponent& c = plan->c[0];
        const ComponentBlock& b = ws->blocks[0];
        for (int32_t j = 0; j < c.coefficients(); ++j)
            named[n++] = LikBlockTerm{b.meanOffset + j, static_cast<int16_t>(c.intercept ? -1 : c.designAt + j), 0};
        if (c.scaled && b.scaleScratch && b.scaleOffset >= 0 && b.scaleOffset < p)
            named[n++] = LikBlockTerm{b.scaleOffset, -1, 1};
    } else {
        const ParameterDescriptor* info = state->workers[0]->workspace->parameterInfo;
        for (int32_t a = 0; a < p; ++a) {
            bool fits = true;
            if (!hessianTerm(worker, *plan, a, info[a], &named[n], &fits)) continue;
            if (!fits) return false;
            ++n;
        }
    }
    // Ordered by group, each group's in the order of the parameters.
    const int32_t groups = 3 * K - 1;
    plan->terms = 0;
    for (int32_t g = 0; g < groups; ++g) {
        plan->groupFirst[g] = static_cast<int16_t>(plan->terms);
        for (int32_t i = 0; i < n; ++i)
            if (named[i].group == g) plan->term[plan->terms++] = named[i];
    }
    plan->groupFirst[groups] = static_cast<int16_t>(plan->terms);
    return true;
}


}  // namespace

bool likPlanBlockRuns(WorkerContext* worker, int64_t width, void* bytes)
{
    auto* plan = new (bytes) LikBlockPlan();
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    if (!ws || !ws->passPrepared) return false;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT && worker->task != TASK_HESSIAN &&
        worker->task != TASK_PEARSON && worker->task != TASK_MCMC_LIKELIHOOD && worker->task != TASK_MCMC_ALLOCATE &&
        worker->task != TASK_DENSITY)
        return false;
    plan->pearson = worker->task == TASK_PEARSON;
    plan->augment = worker->task == TASK_MCMC_LIKELIHOOD || worker->task == TASK_MCMC_ALLOCATE;
    plan->density = worker->task == TASK_DENSITY;
    plan->hessian = worker->task == TASK_HESSIAN;
    plan->gradient = worker->task == TASK_GRADIENT || plan->hessian;
    // A category code's component is a block per category but the last; its response,
    // a vector of counts, has no density plot.
    const int32_t predictors = likCategoryPredictors(worker);
    if (plan->density && predictors > 0) return false;
    if (K < 1 || K > LIK_BLOCK_COMPONENTS || K * std::max(predictors, 1) != ws->rowBlocks || K > ws->componentSlots)
        return false;
    if (!ws->logDensity || !ws->logJoint || !ws->relWeight || !ws->componentLogLik || !ws->logPrior ||
        !ws->inversePrior || !ws->priorMixing)
        return false;
    if (plan->gradient && (!ws->gradient || (K >= 2 && !ws->mixingJacobian))) return false;
    if ((state->responseCount != 1 && predictors == 0) || (state->effectLevelRows && K != 1)) return false;
    // The cluster models the category part takes (the binomial cluster's) alone.
    if ((state->modelType == MTYPE_BINC || state->modelType == MTYPE_MULC || likClusterDistribution(state)) &&
        predictors == 0)
        return false;
    if (worker->modelStatus || !worker->response || !worker->row || likDumpsRows(worker)) return false;
    const ToleranceOptions* tol = state->options.tolerances;
    if (!(tol->epsilon > 0.0)) return false;
    plan->K = K;
    plan->width = width;
    plan->yAt = slotAt(worker, worker->response);
    // A density pass evaluates every row of no known component, at its own weight where
    // the densities take it in as densities do; where a density multiplies its log by
    // the weight, the row goes the general way, which counts the weight as a frequency.
    const bool weighted = engWeightedDensities(state);
    if (plan->density && !weighted && worker->weight) return false;
    plan->weightAt = plan->density && !weighted ? -1 : slotAt(worker, worker->weight);
    plan->frequencyAt = slotAt(worker, worker->frequency);
    plan->trialsAt = slotAt(worker, worker->trials);
    if (K >= 2 && state->componentVariable && worker->componentVar && !plan->density) {
        plan->componentAt = slotAt(worker, worker->componentVar);
        if (!inside(plan->componentAt, 1, width)) return false;
    }
    if (!inside(plan->yAt, 1, width)) return false;
    for (const int64_t at : {plan->weightAt, plan->frequencyAt, plan->trialsAt})
        if (at >= 0 && !inside(at, 1, width)) return false;
    plan->epsilon = tol->epsilon;
    plan->logZero = tol->logZero;
    plan->optimizerTolerance = tol->optimizerTolerance;
    plan->withConstant = worker->withConstants != 0;
    // The mixing: the pass's probabilities, or each row's from its covariates.
    if (!ws->constantLogPrior && !planRowMixing(worker, width, plan)) return false;
    if (!plan->rowMixing) {
        for (int32_t k = 0; k < K; ++k) {
            plan->prior[k] = ws->priorMixing[k];
            plan->inversePrior[k] = ws->inversePrior[k];
            if (engIsMissing(plan->prior[k])) return false;
        }
        plan->jacobian = K >= 2 && ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
        plan->mixingSecond = ws->mixingSecond;
    }
    // Two components take the two-component form of the mixing terms unless a prior
    // probability is 0 (a row of such probabilities is irregular under covariates). A
    // known row of two components takes it whatever the probabilities.
    plan->twoComponentMixing = K == 2 && (plan->rowMixing || (plan->prior[0] != 0.0 && plan->prior[1] != 0.0));
    if (plan->componentAt >= 0 && K == 2 && !plan->twoComponentMixing) return false;
    if (predictors > 0 && !likPlanBlockCategories(worker, plan)) return false;
    for (int32_t k = 0; k < K; ++k) {
        if (!(plan->categoryCase ? likPlanCategoryComponent(worker, k, width, plan) : planComponent(worker, k, width, plan)))
            return false;
        LikBlockComponent& c = plan->c[k];
        for (int32_t j = 0; j < plan->predictors; ++j) {
            LikBlockPredictor& p = plan->predictor[k * plan->predictors + j];
            if ((p.designAt = gatheredDesign(plan, p.xAt, p.columns)) < 0) return false;
        }
        if (c.parameterless) {
            if (!pointMassBlock(ws->blocks[k])) continue;
            if (plan->masses == LIK_BLOCK_COMPONENTS) return false;
            plan->massConstant[plan->masses++] = c.model->spec.constantValue;
            continue;
        }
        // The design it reads, gathered once for all the components that share it.
        if (c.columns > 0 && (c.designAt = gatheredDesign(plan, c.xAt, c.columns)) < 0) return false;
        // The validity marks the rows are checked at, each once.
        if (c.validAt >= 0 && std::find(plan->mark, plan->mark + plan->marks, c.validAt) == plan->mark + plan->marks)
            plan->mark[plan->marks++] = c.validAt;
    }
    if (plan->masses == K) return false;
    // A density pass's validity is the grid value's, not the row's.
    if (plan->density)
        plan->marks = 0;
    else
        for (int32_t k = 0; k < K && plan->marks == 0; ++k) plan->outsideEveryMark |= plan->c[k].validAt >= 0;
    if (plan->rowMixing && (plan->mixingColumn = gatheredDesign(plan, plan->mixingXAt, plan->mixingWidth)) < 0)
        return false;
    if (plan->pearson) return likPlanBlockPearson(worker, plan);
    return (!plan->hessian || planHessian(worker, plan)) && likLayBlockColumns(worker, plan);
}

namespace {

// The place of the n bytes at stored offset `at` in a packed row, -1 for at = -1.
int64_t movedAt(const LikRunPacking& packing, int64_t at, int64_t bytes)
{
    if (at < 0) return -1;
    for (int32_t i = 0; i < packing.count; ++i) {
        const LikRunRange& r = packing.range[i];
        if (r.from <= at && at + bytes <= r.from + r.bytes) return r.to + (at - r.from);
    }
    return -1;
}

}  // namespace

bool likBlockPacking(const void* bytes, LikRunPacking* packing)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    // Effect-level rows are expanded as the kernel gathers them, from the stored rows.
    if (plan.levelModel) return false;
    // The ranges read, in order of their stored offsets, joined where they touch: the
    // doubles, and the marks of the components without parameters, which decide their
    // log densities in every row.
    LikRunRange read[6 + 3 * LIK_BLOCK_COMPONENTS + LIK_BLOCK_PREDICTORS];
    int32_t n = 0;
    const auto add = [&](int64_t at, int64_t length) {
        if (at >= 0 && length > 0) read[n++] = LikRunRange{at, 0, length};
    };
    add(plan.yAt, 8 * int64_t{plan.responseSlots});
    for (const int64_t at : {plan.weightAt, plan.frequencyAt, plan.trialsAt, plan.componentAt}) add(at, 8);
    for (int32_t p = 0; p < plan.K * plan.predictors; ++p)
        add(plan.predictor[p].xAt, 8 * int64_t{plan.predictor[p].columns});
    add(plan.mixingXAt, 8 * int64_t{plan.mixingWidth});
    for (int32_t k = 0; k < plan.K; ++k) {
        add(plan.c[k].xAt, 8 * int64_t{plan.c[k].columns});
        add(plan.c[k].offsetAt, 8);
        if (plan.c[k].parameterless) add(plan.c[k].validAt, 1);
    }
    std::sort(read, read + n, [](const LikRunRange& a, const LikRunRange& b) { return a.from < b.from; });
    LikRunPacking made;
    made.storedWidth = plan.width;
    made.yAt = plan.yAt;
    made.trialsAt = plan.trialsAt;
    made.weightAt = plan.weightAt;
    for (int32_t i = 0; i < n; ++i) {
        LikRunRange* last = made.count > 0 ? &made.range[made.count - 1] : nullptr;
        if (last && read[i].from <= last->from + last->bytes) {
            last->bytes = std::max(last->bytes, read[i].from + read[i].bytes - last->from);
            continue;
        }
        if (made.count == LIK_PACKED_RANGES) return false;
        made.range[made.count++] = read[i];
    }
    // Each range at a multiple of 8 bytes, so that the doubles after a mark stay aligned.
    int64_t to = 0;
    for (int32_t i = 0; i < made.count; ++i) {
        made.range[i].to = to;
        to += (made.range[i].bytes + 7) / 8 * 8;
    }
    // The log constants, worked out as each row is packed.
    made.constants = std::min(plan.constants, LIK_PACKED_CONSTANTS);
    for (int32_t j = 0; j < made.constants; ++j, to += 8) made.constant[j] = LikRunConstant{plan.logConstant[j], to};
    made.width = to;
    if (plan.marks > LIK_PACKED_CHECKS) return false;
    made.marks = plan.marks;
    std::copy_n(plan.mark, plan.marks, made.mark);
    made.responseAt = movedAt(made, plan.yAt, 8);
    if (made.width < 8 || (made.width >= plan.width && made.constants == 0) || made.responseAt < 0) return false;
    *packing = made;
    return true;
}

void likMoveBlockPlan(const LikRunPacking& packing, void* bytes)
{
    LikBlockPlan& plan = *static_cast<LikBlockPlan*>(bytes);
    plan.yAt = movedAt(packing, plan.yAt, 8 * int64_t{plan.responseSlots});
    for (int32_t p = 0; p < plan.K * plan.predictors; ++p) {
        LikBlockPredictor& predictor = plan.predictor[p];
        predictor.xAt = movedAt(packing, predictor.xAt, 8 * int64_t{predictor.columns});
    }
    plan.weightAt = movedAt(packing, plan.weightAt, 8);
    plan.frequencyAt = movedAt(packing, plan.frequencyAt, 8);
    plan.trialsAt = movedAt(packing, plan.trialsAt, 8);
    plan.componentAt = movedAt(packing, plan.componentAt, 8);
    plan.mixingXAt = movedAt(packing, plan.mixingXAt, 8 * int64_t{plan.mixingWidth});
    for (int32_t k = 0; k < plan.K; ++k) {
        LikBlockComponent& c = plan.c[k];
        c.xAt = movedAt(packing, c.xAt, 8 * int64_t{c.columns});
        c.offsetAt = movedAt(packing, c.offsetAt, 8);
        c.validAt = c.parameterless ? movedAt(packing, c.validAt, 1) : -1;
    }
    for (int32_t d = 0; d < plan.designs; ++d)
        plan.designXAt[d] = movedAt(packing, plan.designXAt[d], 8 * int64_t{plan.designWidth[d]});
    for (int32_t j = 0; j < plan.constants; ++j) {
        plan.constantAt[j] = -1;
        for (int32_t i = 0; i < packing.constants; ++i)
            if (packing.constant[i].logConstant == plan.logConstant[j]) plan.constantAt[j] = packing.constant[i].to;
    }
    plan.marks = 0;
    plan.width = packing.width;
}

