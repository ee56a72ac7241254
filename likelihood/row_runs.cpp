// Runs of rows read in place from a block of stored rows for the passes the row kernel
// (likelihood/block_kernel.h) does not take yet: the objective and gradient passes of
// category responses (multinomial, ordinal and Dirichlet-multinomial mixtures) and of
// the cluster models (row_runs_categories.cpp), without the row copy, the calls and the
// per-row stores of the general path.
//
// A run takes the block's rows from its first on for as long as they are ordinary
// (weight positive, nothing missing, every row valid for its model, finite predictors, a
// finite weighted log likelihood) and sums their objective, component log likelihoods
// and gradient terms in locals of its own; it adds them to the workspace once, when it
// ends. The first row that is not ordinary ends the run having added nothing for that
// row; the worker evaluates it the general way, which decides what it is, and starts the
// next run after it.
//
// A run reads only some slots of a stored row (response, weight, frequency, trials,
// the design values of its components, the validity marks). The worker keeps its rows
// packed to those of them that vary from row to row (likRunPacking, likPackRow, which the
// row kernel's packing shares) and takes them in long runs (likPackedRowRun): the same
// plan with its offsets moved into the packed row, so that a packed run takes the same
// rows and gives the same sums as a run over the stored rows. A packed row holds doubles
// alone: the validity marks are checked as a row is packed, and so is the intercept of a
// design that has one, which the kernels take as 1 (a product with 1 is exact, so the
// sums keep their bits); a row that fails either check is packed with a missing
// response, which ends a run at it.
//
// This file makes a run's plan and adds its sums to the workspace; the rows themselves
// go through the category kernels' two builds (row_run_category_kernels.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/design_sweep.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/predictors.h"
#include "likelihood/row_runs.h"
#include "numeric/matherr.h"

int64_t likRowOffset(const WorkerContext* worker, const void* slot)
{
    return slot ? static_cast<const uint8_t*>(slot) - worker->row : -1;
}

bool likInsideRow(int64_t offset, int64_t n, int64_t width)
{
    return offset >= 0 && n >= 0 && offset + 8 * n <= width;
}

bool likPlaceOffset(const WorkerContext* worker, const ModelRecord* model, int64_t width, LikRunComponent* c)
{
    c->offsetAt = -1;
    if (!worker->offsets || !model->offsetVariable) return true;
    // A model without a place among the offsets (modelIndex < 1) has no slot to read.
    if (model->modelIndex < 1) return false;
    c->offsetAt = likRowOffset(worker, worker->offsets + (model->modelIndex - 1));
    return likInsideRow(c->offsetAt, 1, width);
}

bool likPlaceRowSlots(const WorkerContext* worker, int64_t width, bool trials, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ToleranceOptions* tol = worker->state->options.tolerances;
    const double epsilon = tol->epsilon;
    plan->yAt = likRowOffset(worker, worker->response);
    plan->weightAt = likRowOffset(worker, worker->weight);
    plan->frequencyAt = likRowOffset(worker, worker->frequency);
    plan->trialsAt = trials ? likRowOffset(worker, worker->trials) : -1;
    if (!likInsideRow(plan->yAt, plan->responseSlots, width) ||
        (plan->weightAt >= 0 && !likInsideRow(plan->weightAt, 1, width)) ||
        (plan->frequencyAt >= 0 && !likInsideRow(plan->frequencyAt, 1, width)) ||
        (plan->trialsAt >= 0 && !likInsideRow(plan->trialsAt, 1, width)))
        return false;
    plan->epsilon = epsilon;
    plan->logEpsilon = numLog(epsilon);
    plan->logZero = tol->logZero;
    const double* pi = ws->priorMixing;
    plan->twoComponentMixing = plan->K == 2 && pi[0] != 0.0 && pi[1] != 0.0;
    plan->jacobian = ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
    return true;
}

bool likRunLink(LikRunFamily family, uint32_t link, double power, double epsilon, uint32_t* runs)
{
    if (link == LINK_POWER && std::fabs(power) < epsilon) link = LINK_LOG;
    *runs = link;
    // The links whose mean every density of a single response takes as it comes, a
    // cumulative code as its ordinary counterpart (whose formulas the link functions
    // give it).
    const uint32_t single = likOrdinaryLink(link);
    const bool everyLink = single == LINK_IDENTITY || single == LINK_LOG || single == LINK_LOGIT ||
                           single == LINK_PROBIT || single == LINK_CLOGLOG || single == LINK_LOGLOG ||
                           single == LINK_POWER || single == LINK_RECIPROCAL || single == LINK_RECIPROCAL_SQUARE;
    switch (family) {
    case LIK_RUN_MULTINOMIAL:
    case LIK_RUN_DIRICHLET_MULTINOMIAL: return link == LINK_LOGIT || link == LINK_CUMULATIVE_LOGIT;
    case LIK_RUN_BINOMIAL_CLUSTER:
    case LIK_RUN_MULTINOMIAL_CLUSTER: return link == LINK_LOGIT;
    default:
        *runs = single;
        return everyLink;
    }
}

namespace {

// The plan of the worker's prepared pass over stored rows of width bytes, or false when
// its rows do not have the shape of a run: a category response (likPlanCategoryRun) or a
// cluster model (likPlanBinomialClusterRun, likPlanMultinomialClusterRun). The row
// kernel (likelihood/block_kernel.h) takes the passes of every other shape it serves.
bool makePlan(const WorkerContext* worker, int64_t width, LikRunPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    if (!ws || !ws->passPrepared) return false;
    if (likCategoryPass(worker)) return likPlanCategoryRun(worker, width, plan);
    if (likBinomialClusterPass(worker)) return likPlanBinomialClusterRun(worker, width, plan);
    if (likMultinomialClusterPass(worker)) return likPlanMultinomialClusterRun(worker, width, plan);
    return false;
}

// Zeroes the entries of a run's sums and last row that its plan uses: those of its K
// components, of its category blocks and its gradient sums.
void clearRun(const LikRunPlan& plan, LikRunSums* sums, LikRunRow* last)
{
    const auto zero = [](double* values, int32_t n) { std::fill_n(values, n, 0.0); };
    const int32_t K = plan.K, perBlock = std::max(plan.K, plan.blocks);
    likClearRunSums(plan, sums);
    last->top = 0;
    last->sigma = last->logLik = last->weighted = 0.0;
    for (double* values : {last->eta, last->d1, last->mean}) zero(values, perBlock);
    for (double* values : {last->dPhi, last->d2, last->dPhiPhi, last->dMuPhi, last->location, last->cluster})
        zero(values, K);
}

// Adds a run's sums to the workspace and leaves its last row's values there.
void endRun(WorkerContext* worker, const LikRunPlan& plan, const LikRunSums& sums, const LikRunRow& last)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    ws->objective -= sums.objective;
    // A single component forms no mixture sum: its log likelihood is the objective's,
    // its log density times the frequency in each row (l = lg(1) + log f_0), the last
    // row leaves its log density so weighted, and top and sigma stay as they were, as
    // the general path leaves them.
    if (K == 1) {
        if (!engIsMissing(ws->componentLogLik[0])) ws->componentLogLik[0] += sums.objective;
        ws->logDensity[0] = last.weighted;
    } else {
        for (int32_t k = 0; k < K; ++k)
            if (!engIsMissing(ws->componentLogLik[k])) ws->componentLogLik[k] += sums.componentLogLik[k];
        ws->maxComponent = last.top;
        ws->sigma = last.sigma;
    }
    ws->logLik = last.logLik;
    ws->weightedLogLik = last.weighted;
    if (plan.categories) {
        likEndCategoryRun(worker, plan, sums, last);
        return;
    }
    for (int32_t k = 0; k < K; ++k) {
        ComponentBlock& b = ws->blocks[k];
        if (plan.c[k].pointMass) {  // a constant's block: its derivatives 0 alone
            b.d1 = b.d2 = 0.0;
            continue;
        }
        // A uniform component has no predictor or mean: the general path leaves them as they were.
        if (plan.family != LIK_RUN_UNIFORM) {
            b.eta = last.eta[k];
            b.mean = likGaussianFamily(plan.family) ? last.eta[k] : last.mean[k];
        }
        b.d1 = plan.gradient ? last.d1[k] : 0.0;
        b.d2 = plan.gradient ? last.d2[k] : 0.0;
        if (!b.scaleScratch) continue;
        b.scaleScratch[0] = plan.gradient ? last.dPhi[k] : 0.0;
        b.scaleScratch[1] = plan.hessian ? last.dPhiPhi[k] : 0.0;
        b.scaleScratch[2] = plan.hessian ? last.dMuPhi[k] : 0.0;
    }
    if (plan.family == LIK_RUN_BINOMIAL_CLUSTER) likEndBinomialClusterRun(worker, last);
    if (plan.family == LIK_RUN_MULTINOMIAL_CLUSTER) likEndMultinomialClusterRun(worker, plan);
    if (!plan.gradient) return;
    for (int32_t k = 0; k < K; ++k) {
        const ComponentBlock& b = ws->blocks[k];
        if (plan.c[k].pointMass) continue;
        const double* g = sums.gradient + plan.c[k].sumAt;
        // A model without effects (the uniform) has no mean parameters: its block's
        // meanParams counts design values, not places in the gradient.
        const int32_t means = b.model && b.model->hasEffects ? b.meanParams : 0;
        for (int32_t i = 0; i < means; ++i) ws->gradient[b.meanOffset + i] += g[i];
        if (likScaledFamily(plan.family)) ws->gradient[b.scaleOffset] += g[means];
    }
    if (plan.mixing.byRow) {
        const int32_t n = (K - 1) * plan.mixing.logit[0].meanParams;
        for (int32_t i = 0; i < n; ++i) ws->gradient[plan.mixing.parameterAt + i] += sums.gradient[plan.mixing.sumAt + i];
        return;
    }
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, sums.mixing[j]);
}

// Adds a range of a stored row to a list of ranges kept in order of their start,
// joining it with the ranges it overlaps or touches; false when the list is full.
bool addRange(LikRunRange* list, int32_t* count, int64_t from, int64_t bytes)
{
    if (bytes <= 0) return true;
    int32_t at = 0;
    while (at < *count && list[at].from + list[at].bytes < from) ++at;
    if (at < *count && list[at].from <= from + bytes) {
        // Joined with list[at] and with every later range the union reaches.
        int64_t end = std::max(list[at].from + list[at].bytes, from + bytes);
        list[at].from = std::min(list[at].from, from);
        int32_t next = at + 1;
        for (; next < *count && list[next].from <= end; ++next) end = std::max(end, list[next].from + list[next].bytes);
        list[at].bytes = end - list[at].from;
        std::copy(list + next, list + *count, list + at + 1);
        *count -= next - at - 1;
        return true;
    }
    if (*count == LIK_PACKED_RANGES) return false;
    std::copy_backward(list + at, list + *count, list + *count + 1);
    list[at] = LikRunRange{from, 0, bytes};
    ++*count;
    return true;
}

// Where n bytes at a stored row's offset sit in a packed row: -1 when a range does not
// hold them all. A run reads no bytes at -1 (no slot) or for an empty design.
int64_t packedOffset(const LikRunPacking& packing, int64_t offset, int64_t n)
{
    if (offset < 0 || n == 0) return offset < 0 ? -1 : 0;
    for (int32_t i = 0; i < packing.count; ++i) {
        const LikRunRange& r = packing.range[i];
        if (offset >= r.from && offset + n <= r.from + r.bytes) return r.to + (offset - r.from);
    }
    return -1;
}

// Every component of a run has its mark and at most one leading one to check.
static_assert(LIK_PACKED_CHECKS >= LIK_RUN_COMPONENTS);

// Whether an offset is among the first count of a list.
bool listed(const int64_t* list, int32_t count, int64_t offset)
{
    return std::find(list, list + count, offset) != list + count;
}

// Adds an offset to a list of slots checked as rows are packed, once; false when the
// list is full.
bool addCheck(int64_t* list, int32_t* count, int64_t offset)
{
    if (listed(list, *count, offset)) return true;
    if (*count == LIK_PACKED_CHECKS) return false;
    list[(*count)++] = offset;
    return true;
}

// Whether the first of a model's meanParams design values is 1 in every stored row, as
// its design knows: the design has an intercept, its first effect, in the first column,
// which the model estimates and neither centres nor scales. The packing checks it in
// each row all the same.
bool leadsWithOne(const ModelRecord* m, int32_t meanParams)
{
    const DesignInfo* design = m ? m->spec.design : nullptr;
    if (!design || (design->designFlags & DESIGN_NO_INTERCEPT) || !design->effects || meanParams < 1) return false;
    const EffectNode* first = design->effects->firstEffect;
    if (!first || first->kind != EFFECT_INTERCEPT || first->firstColumn != 0) return false;
    if (!m->fullRank && !(m->estimable && m->estimable[0] == ENG_COLUMN_ESTIMABLE)) return false;
    return (!m->centres || m->centres[0] == 0.0) && (!m->scales || m->scales[0] == 1.0);
}

// The plan's offsets moved into the packed row; false when one of its slots is neither
// packed nor checked as the packing rows were made.
bool movePlan(const LikRunPacking& packing, LikRunPlan* plan)
{
    bool held = true;
    auto move = [&](int64_t* offset, int64_t n) {
        if (*offset < 0) return;
        *offset = packedOffset(packing, *offset, n);
        held = held && *offset >= 0;
    };
    move(&plan->yAt, 8 * int64_t{plan->responseSlots});
    move(&plan->weightAt, 8);
    move(&plan->frequencyAt, 8);
    move(&plan->trialsAt, 8);
    move(&plan->componentAt, 8);
    const auto moveDesign = [&](LikRunComponent& c) {
        if (plan->effectLevels) {
            // The design values the packing expands from the levels.
            held = held && packing.levelModel && c.xAt == packing.levelsAt && c.meanParams == packing.columns;
            c.xAt = packing.designAt;
            c.leadingOnes = 0;
            return;
        }
        c.leadingOnes = listed(packing.one, packing.ones, c.xAt) ? 1 : 0;
        c.xAt += 8 * int64_t{c.leadingOnes};
        move(&c.xAt, 8 * int64_t{c.meanParams - c.leadingOnes});
    };
    LikRunComponent* designs = likRunDesigns(*plan);
    for (int32_t i = 0; i < likRunDesignCount(*plan); ++i) {
        LikRunComponent& c = designs[i];
        moveDesign(c);
        move(&c.offsetAt, 8);
        held = held && (c.pointMass ? listed(packing.massMark, packing.masses, c.validAt)
                                    : listed(packing.mark, packing.marks, c.validAt));
        c.validAt = -1;
    }
    // A category plan's components check the marks of their blocks, checked above.
    if (plan->categories)
        for (int32_t k = 0; k < plan->K; ++k) plan->c[k].validAt = -1;
    if (plan->mixing.byRow)
        for (int32_t j = 0; j < plan->K - 1; ++j) moveDesign(plan->mixing.logit[j]);
    return held;
}

// Whether makePlan may make a plan of the worker's pass: one of the shapes it tries,
// asked before a plan's 13.9 KB are set out (a pass of none of them asks at each row).
bool mayPlan(const WorkerContext* worker)
{
    const ThreadWorkspace* ws = worker->workspace;
    if (!ws || !ws->passPrepared) return false;
    return likCategoryPass(worker) || likBinomialClusterPass(worker) || likMultinomialClusterPass(worker);
}

// A run's rows into sums and last, by the plan's pass and family.
int64_t runRows(const LikRunPlan& plan, WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t width,
                LikRunSums* sums, LikRunRow* last)
{
    return VARNIX_DISPATCH(likCategoryRunRows)(plan, worker->workspace, rows, count, width, sums, last);
}

// A run of the plan over count rows of width bytes, its sums added to the workspace:
// gives the number of rows taken.
int64_t takeRun(WorkerContext* worker, const LikRunPlan& plan, const uint8_t* rows, int64_t count, int64_t width)
{
    LikRunSums sums;
    LikRunRow last;
    clearRun(plan, &sums, &last);
    const int64_t taken = runRows(plan, worker, rows, count, width, &sums, &last);
    if (taken < 1) return taken;
    endRun(worker, plan, sums, last);
    return taken;
}

// The design values of an effect-level row into its packed row: each parameter's the
// number of effects whose column maps to it; false when a column maps to none of the
// design's columns (the general path's predictor is missing there).
bool expandLevels(const LikRunPacking& packing, const uint8_t* stored, uint8_t* packed)
{
    double x[LIK_RUN_LEVEL_COLUMNS] = {};
    bool ordinary = packing.columns <= LIK_RUN_LEVEL_COLUMNS;
    for (int32_t e = 0; e < packing.levels && ordinary; ++e) {
        double column;
        std::memcpy(&column, stored + packing.levelsAt + 8 * int64_t{e}, sizeof column);
        const int32_t parameter = likEffectLevelParameter(packing.levelModel, column);
        // A parameter past the packed design values (which the plan sizes from the block)
        // cannot be placed: the row goes the general way.
        if (parameter == LIK_BAD_LEVEL || parameter >= packing.columns) ordinary = false;
        else if (parameter >= 0) x[parameter] += 1.0;
    }
    const int32_t columns = std::clamp(packing.columns, 0, LIK_RUN_LEVEL_COLUMNS);
    std::memcpy(packed + packing.designAt, x, sizeof(double) * static_cast<size_t>(columns));
    return ordinary;
}

}  // namespace

bool likRunPacking(const WorkerContext* worker, int64_t storedWidth, LikRunPacking* packing)
{
    if (!mayPlan(worker)) return false;
    LikRunPlan plan;
    return makePlan(worker, storedWidth, &plan) && likPackingOfPlan(worker, plan, storedWidth, packing);
}

bool likMovePlan(const LikRunPacking& packing, LikRunPlan* plan)
{
    return movePlan(packing, plan);
}

bool likPackingOfPlan(const WorkerContext* worker, const LikRunPlan& plan, int64_t storedWidth, LikRunPacking* packing)
{
    LikRunPacking made;
    made.storedWidth = storedWidth;
    // The doubles in order of their place in the stored row.
    LikRunRange doubles[LIK_PACKED_RANGES];
    int32_t n = 0;
    bool fits = true;
    if (plan.yAt >= 0) fits = addRange(doubles, &n, plan.yAt, 8 * int64_t{plan.responseSlots});
    for (const int64_t at : {plan.weightAt, plan.frequencyAt, plan.trialsAt, plan.componentAt})
        if (at >= 0) fits = fits && addRange(doubles, &n, at, 8);
    const LikRunComponent* designs = likRunDesigns(plan);
    for (int32_t k = 0; k < likRunDesignCount(plan); ++k) {
        const LikRunComponent& c = designs[k];
        const ComponentBlock& b = worker->workspace->blocks[k];
        if (plan.effectLevels) {
            // The levels stay behind; the packed row holds the design values they give.
            made.levelModel = b.model;
            made.levelsAt = c.xAt;
            made.levels = engDesignWidth(worker->state, b.model);
            made.columns = c.meanParams;
            if (c.offsetAt >= 0) fits = fits && addRange(doubles, &n, c.offsetAt, 8);
            fits = fits && addCheck(made.mark, &made.marks, c.validAt);
            continue;
        }
        const int32_t ones = leadsWithOne(b.model, c.meanParams) ? 1 : 0;  // none for a point mass
        if (ones) fits = fits && addCheck(made.one, &made.ones, c.xAt);
        fits = fits && addRange(doubles, &n, c.xAt + 8 * int64_t{ones}, 8 * int64_t{c.meanParams - ones});
        if (c.offsetAt >= 0) fits = fits && addRange(doubles, &n, c.offsetAt, 8);
        if (!c.pointMass) {
            fits = fits && addCheck(made.mark, &made.marks, c.validAt);
        } else if (made.masses < LIK_PACKED_CHECKS) {
            made.massMark[made.masses] = c.validAt;
            made.massConstant[made.masses++] = c.constant;
            made.epsilon = plan.epsilon;
        } else {
            fits = false;
        }
    }
    if (plan.mixing.byRow) {
        // The probability model's design values, its intercept checked as a component's.
        const LikRunComponent& z = plan.mixing.logit[0];
        const int32_t ones = leadsWithOne(plan.mixing.model, z.meanParams) ? 1 : 0;
        if (ones) fits = fits && addCheck(made.one, &made.ones, z.xAt);
        fits = fits && addRange(doubles, &n, z.xAt + 8 * int64_t{ones}, 8 * int64_t{z.meanParams - ones});
    }
    if (!fits) return false;
    int64_t to = 0;
    for (int32_t i = 0; i < n; ++i) {
        made.range[made.count++] = LikRunRange{doubles[i].from, to, doubles[i].bytes};
        to += doubles[i].bytes;
    }
    made.designAt = to;
    made.width = to + 8 * int64_t{made.columns};
    made.responseAt = packedOffset(made, plan.yAt, 8);
    *packing = made;
    return true;
}

bool likSamePacking(const LikRunPacking& a, const LikRunPacking& b)
{
    if (a.storedWidth != b.storedWidth || a.width != b.width || a.count != b.count || a.ones != b.ones ||
        a.marks != b.marks || a.responseAt != b.responseAt || a.levelModel != b.levelModel || a.levelsAt != b.levelsAt ||
        a.levels != b.levels || a.columns != b.columns || a.designAt != b.designAt || a.masses != b.masses ||
        !likSameBits(a.epsilon, b.epsilon))
        return false;
    for (int32_t i = 0; i < a.masses; ++i)
        if (a.massMark[i] != b.massMark[i] || !likSameBits(a.massConstant[i], b.massConstant[i])) return false;
    for (int32_t i = 0; i < a.count; ++i)
        if (a.range[i].from != b.range[i].from || a.range[i].to != b.range[i].to || a.range[i].bytes != b.range[i].bytes)
            return false;
    return std::equal(a.one, a.one + a.ones, b.one) && std::equal(a.mark, a.mark + a.marks, b.mark);
}

void likPackRow(const LikRunPacking& packing, const uint8_t* stored, uint8_t* packed)
{
    for (int32_t i = 0; i < packing.count; ++i) {
        const LikRunRange& r = packing.range[i];
        std::memcpy(packed + r.to, stored + r.from, static_cast<size_t>(r.bytes));
    }
    bool ordinary = true;
    for (int32_t i = 0; i < packing.ones; ++i) {
        double value;
        std::memcpy(&value, stored + packing.one[i], sizeof value);
        ordinary = ordinary && value == 1.0;
    }
    for (int32_t i = 0; i < packing.marks; ++i) ordinary = ordinary && stored[packing.mark[i]] != 0;
    if (packing.levelModel) ordinary = expandLevels(packing, stored, packed) && ordinary;
    if (packing.masses > 0) {
        double y;
        std::memcpy(&y, packed + packing.responseAt, sizeof y);
        for (int32_t i = 0; i < packing.masses; ++i)
            ordinary = ordinary && (stored[packing.massMark[i]] != 0 || engIsMissing(y) ||
                                    !(std::fabs(y - packing.massConstant[i]) < packing.epsilon));
    }
    if (!ordinary) std::memcpy(packed + packing.responseAt, &MISSING_DOT, sizeof MISSING_DOT);
}

int64_t likPackedRowRun(WorkerContext* worker, const LikRunPacking& packing, const uint8_t* rows, int64_t count)
{
    if (count < 1 || !mayPlan(worker)) return 0;
    LikRunPlan plan;
    if (!makePlan(worker, packing.storedWidth, &plan) || !movePlan(packing, &plan)) return 0;
    return takeRun(worker, plan, rows, count, packing.width);
}

int64_t likPlainRowRun(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t width)
{
    if (count < 1 || !mayPlan(worker)) return 0;
    LikRunPlan plan;
    // Stored effect-level rows hold columns, not design values: packed rows alone.
    if (!makePlan(worker, width, &plan) || plan.effectLevels) return 0;
    return takeRun(worker, plan, rows, count, width);
}
