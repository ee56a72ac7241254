// The plan of a run of the Pearson pass (likelihood/likelihood.h, likPearsonRowRun): the
// shape of the plain likelihood runs for the Pearson terms of single-response mixtures
// of normal regressions on the identity link, of Poisson regressions on the log link and
// of binomial or binary regressions on the logit link, whose mixing probabilities are
// the same for every row. The rows themselves go through the kernel's two builds
// (row_run_pearson_kernels.cpp), chosen at each run; packed rows are those of the
// likelihood runs (likPackingOfPlan).
//
// A run forms each row's term as the pass does through scrPredictMoments, so the plan
// takes the components as it walks them: the fit's K first blocks, with the prior
// probabilities of the pass and the coefficients and scales in the parameter vector. A
// fit of any other shape, or a row the predicted moments would see differently (offsets,
// effect levels, marks of unusable observations, rows brought back to the data's scale),
// takes no runs.
#include <cmath>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "likelihood/row_run_pearson.h"

namespace {

// The run family of a component's model, the link it must have and the variance function
// the family's kernel forms.
struct PearsonFamily {
    uint32_t dist;
    uint32_t link;
    VarianceForm variance;
    LikRunFamily family;
};
constexpr PearsonFamily kFamilies[] = {
    {DIST_NORMAL, LINK_IDENTITY, VARIANCE_SCALE, LIK_RUN_NORMAL},
    {DIST_POISSON, LINK_LOG, VARIANCE_MEAN, LIK_RUN_POISSON},
    {DIST_BINOMIAL, LINK_LOGIT, VARIANCE_BINOMIAL, LIK_RUN_BINOMIAL},
    {DIST_BINARY, LINK_LOGIT, VARIANCE_BERNOULLI, LIK_RUN_BINARY},
};

// The entry of a model's distribution and link; null for any other model.
const PearsonFamily* familyOf(const ModelRecord* m)
{
    for (const PearsonFamily& f : kFamilies)
        if (m->spec.dist == f.dist && m->spec.link == f.link && engDistribution(f.dist)->variance == f.variance)
            return &f;
    return nullptr;
}

// Whether the n doubles at offset, when there is one (offset >= 0), lie inside a stored
// row of width bytes.
bool slotInside(int64_t offset, int64_t n, int64_t width)
{
    return offset < 0 || likInsideRow(offset, n, width);
}

// Whether the pass's rows are seen by the predicted moments as a run sees them.
bool plainPearsonRows(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    if (!state || !worker->workspace || !worker->row || !worker->response || !worker->valid) return false;
    // The moments need their work area, and a caller's copy of each component's moments
    // is left to the ordinary way.
    if (!worker->momentScratch || worker->componentMoments) return false;
    if (worker->offsets || worker->modelStatus || worker->destandardize) return false;
    if (!state->constantMixing || state->modelType == MTYPE_BINC || state->modelType == MTYPE_MULC) return false;
    return state->responseCount <= 1 && !state->effectLevelRows && !state->componentVariable &&
           state->constantModelCount == 0;
}

// Component k of the plan from the worker's block k; false when the block is not one of
// the family's regressions or its slots are not inside the row.
bool planComponent(const WorkerContext* worker, int32_t k, int64_t width, LikPearsonPlan* p, int32_t* sums)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock& b = ws->blocks[k];
    const ModelRecord* m = b.model;
    if (!m || m->spec.isProbabilityModel || !m->hasEffects || !b.x || b.category != 0) return false;
    const PearsonFamily* f = familyOf(m);
    if (!f || f->family != p->run.family) return false;
    // Every component reads the trials alike: the binomial's when its model uses them.
    if ((m->usesTrials != 0) != (p->run.trialsAt >= 0)) return false;
    if (b.meanParams < 0 || b.meanOffset < 0 || int64_t{b.meanOffset} + b.meanParams > ws->parameterCount) return false;
    LikRunComponent& c = p->run.c[k];
    c.beta = ws->parameters + b.meanOffset;
    c.xAt = likRowOffset(worker, b.x);
    c.validAt = likRowOffset(worker, worker->valid + b.modelIndex);
    c.meanParams = b.meanParams;
    c.leadingOnes = 0;
    if (c.xAt < 0 || !slotInside(c.xAt, c.meanParams, width) || c.validAt < 0 || c.validAt >= width) return false;
    c.sumAt = *sums;
    *sums += b.meanParams;
    if (*sums > LIK_RUN_SUMS) return false;
    // A single component stands alone: its mixing probability is not read.
    const int32_t K = p->run.K;
    c.prior = K == 1 ? 1.0 : ws->priorMixing[k];
    if (engIsMissing(c.prior) || std::isnan(c.prior)) return false;
    if (f->family != LIK_RUN_NORMAL) return true;
    // The normal variance: the scale, 1 for a model without one.
    c.phi = 1.0;
    if (m->hasScale) {
        if (b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount) return false;
        c.phi = ws->parameters[b.scaleOffset];
    }
    return std::isfinite(c.phi);
}

// The plan of the worker's Pearson pass over stored rows of width bytes; false when its
// rows do not have the shape of a run.
bool makePearsonPlan(const WorkerContext* worker, int64_t width, LikPearsonPlan* p)
{
    if (!plainPearsonRows(worker)) return false;
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = state->componentCount;
    if (K < 1 || K > LIK_RUN_COMPONENTS || K != worker->components || K > ws->blockCount || !ws->blocks) return false;
    if (K > 1 && (!ws->priorMixing || K > ws->componentSlots)) return false;
    const ModelRecord* first = ws->blocks[0].model;
    const PearsonFamily* f = first ? familyOf(first) : nullptr;
    if (!f) return false;
    LikRunPlan& plan = p->run;
    plan.family = f->family;
    plan.K = K;
    plan.yAt = likRowOffset(worker, worker->response);
    plan.weightAt = likRowOffset(worker, worker->weight);
    plan.frequencyAt = likRowOffset(worker, worker->frequency);
    plan.trialsAt = first->usesTrials ? likRowOffset(worker, worker->trials) : -1;
    // A model that uses trials the rows do not carry has no moments: the ordinary way.
    if (first->usesTrials && plan.trialsAt < 0) return false;
    if (plan.family != LIK_RUN_BINOMIAL && plan.trialsAt >= 0) return false;
    if (plan.yAt < 0 || !slotInside(plan.yAt, 1, width) || !slotInside(plan.weightAt, 1, width) ||
        !slotInside(plan.frequencyAt, 1, width) || !slotInside(plan.trialsAt, 1, width))
        return false;
    int32_t sums = 0;
    for (int32_t k = 0; k < K; ++k)
        if (!planComponent(worker, k, width, p, &sums)) return false;
    plan.sums = sums;
    const VariableInfo* y = state->responseVariable;
    p->levelized = y && y->levelized;
    p->perTrial = plan.trialsAt >= 0;
    return true;
}

}  // namespace

bool likPearsonRunPacking(const WorkerContext* worker, int64_t storedWidth, LikRunPacking* packing)
{
    LikPearsonPlan plan;
    return makePearsonPlan(worker, storedWidth, &plan) && likPackingOfPlan(worker, plan.run, storedWidth, packing);
}

int64_t likPearsonRowRun(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t width, double* sum)
{
    LikPearsonPlan plan;
    if (count < 1 || !makePearsonPlan(worker, width, &plan)) return 0;
    return VARNIX_DISPATCH(likPearsonRunRows)(plan, rows, count, width, sum);
}

int64_t likPackedPearsonRun(WorkerContext* worker, const LikRunPacking& packing, const uint8_t* rows, int64_t count,
                            double* sum)
{
    LikPearsonPlan plan;
    if (count < 1 || !makePearsonPlan(worker, packing.storedWidth, &plan) || !likMovePlan(packing, &plan.run))
        return 0;
    return VARNIX_DISPATCH(likPearsonRunRows)(plan, rows, count, packing.width, sum);
}
