// The plan of a run of the Pearson pass (likelihood/likelihood.h, likPearsonRowRun): the
// shape of the plain likelihood runs for the Pearson terms of single-response mixtures
// of regressions whose mixing probabilities are the same for every row:
//   every family of a single response on every single-response link (a cumulative code
//   as its ordinary counterpart): the normal with or without a scale; Poisson,
//   zero-truncated Poisson, geometric, exponential, binomial and binary; gamma, inverse
//   Gaussian, Weibull, negative binomial, lognormal, t, folded normal, beta,
//   generalized Poisson and beta-binomial, each component with a positive scale of its
//   own (the t's degrees of freedom above 2, the generalized Poisson's e^(-2 phi) at or
//   above epsilon, where the variance exists); truncated normal, lognormal and
//   exponential and zero-truncated negative binomial, every component with the window
//   of the first (the normal, lognormal and negative binomial each with a positive
//   scale);
//   the binomial cluster model on the logit link (its two blocks its two components,
//   whose success probabilities read the first mixing probability);
//   a category response: multinomial and Dirichlet-multinomial mixtures and the
//   multinomial cluster model (row_runs_category_pearson.cpp).
// Every component has the family and the link (and power) of the first; the links are
// those of likRunLink. The rows
// themselves go through the kernel's two builds (row_run_pearson_kernels.cpp), chosen at
// each run; packed rows are those of the likelihood runs (likPackingOfPlan).
//
// A run forms each row's term as the pass does through scrPredictMoments, so the plan
// takes the components as it walks them: the fit's K first blocks, with the prior
// probabilities of the pass and the coefficients and scales in the parameter vector. A
// fit of any other shape, or a row the predicted moments would see differently (effect
// levels, marks of unusable observations, rows brought back to the data's scale), takes
// no runs. A model's offset is added to each predictor as the predicted moments add it.
#include <cmath>
#include <numbers>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/likelihood.h"
#include "likelihood/links.h"
#include "likelihood/row_run_pearson.h"
#include "numeric/gamma.h"

namespace {

// The run family of a distribution, the variance function the family's kernel forms,
// and whether its components carry a scale the moments read.
struct PearsonFamily {
    uint32_t dist;
    VarianceForm variance;
    LikRunFamily family;
    bool scaled;
};
constexpr PearsonFamily kFamilies[] = {
    {DIST_NORMAL, VARIANCE_SCALE, LIK_RUN_NORMAL, false},
    {DIST_POISSON, VARIANCE_MEAN, LIK_RUN_POISSON, false},
    {DIST_BINOMIAL, VARIANCE_BINOMIAL, LIK_RUN_BINOMIAL, false},
    {DIST_BINARY, VARIANCE_BERNOULLI, LIK_RUN_BINARY, false},
    {DIST_GEOMETRIC, VARIANCE_GEOMETRIC, LIK_RUN_GEOMETRIC, false},
    {DIST_EXPONENTIAL, VARIANCE_EXPONENTIAL, LIK_RUN_EXPONENTIAL, false},
    {DIST_GAMMA, VARIANCE_GAMMA, LIK_RUN_GAMMA, true},
    {DIST_INVERSE_GAUSSIAN, VARIANCE_INVERSE_GAUSSIAN, LIK_RUN_INVERSE_GAUSSIAN, true},
    {DIST_WEIBULL, VARIANCE_WEIBULL, LIK_RUN_WEIBULL, true},
    {DIST_LOGNORMAL, VARIANCE_LOGNORMAL, LIK_RUN_LOGNORMAL, true},
    {DIST_NEGATIVE_BINOMIAL, VARIANCE_NEGATIVE_BINOMIAL, LIK_RUN_NEGATIVE_BINOMIAL, true},
    {DIST_TRUNCATED_POISSON, VARIANCE_TRUNCATED_POISSON, LIK_RUN_TRUNCATED_POISSON, false},
    {DIST_T, VARIANCE_T, LIK_RUN_T, true},
    {DIST_FOLDED_NORMAL, VARIANCE_FOLDED_NORMAL, LIK_RUN_FOLDED_NORMAL, true},
    {DIST_BETA, VARIANCE_BETA, LIK_RUN_BETA, true},
    {DIST_GENERALIZED_POISSON, VARIANCE_GENERALIZED_POISSON, LIK_RUN_GENERALIZED_POISSON, true},
    {DIST_BETA_BINOMIAL, VARIANCE_BETA_BINOMIAL, LIK_RUN_BETA_BINOMIAL, true},
    {DIST_TRUNCATED_NORMAL, VARIANCE_TRUNCATED_NORMAL, LIK_RUN_TRUNCATED_NORMAL, true},
    {DIST_TRUNCATED_LOGNORMAL, VARIANCE_TRUNCATED_LOGNORMAL, LIK_RUN_TRUNCATED_LOGNORMAL, true},
    {DIST_TRUNCATED_EXPONENTIAL, VARIANCE_TRUNCATED_EXPONENTIAL, LIK_RUN_TRUNCATED_EXPONENTIAL, false},
    {DIST_TRUNCATED_NEGATIVE_BINOMIAL, VARIANCE_TRUNCATED_NEGATIVE_BINOMIAL, LIK_RUN_TRUNCATED_NEGATIVE_BINOMIAL,
     true},
    {DIST_BINOMIAL_CLUSTER, VARIANCE_BINOMIAL, LIK_RUN_BINOMIAL_CLUSTER, false},
};

// The entry of a model's distribution; null for any other model.
const PearsonFamily* familyOf(const ModelRecord* m)
{
    for (const PearsonFamily& f : kFamilies)
        if (m->spec.dist == f.dist && engDistribution(f.dist)->variance == f.variance) return &f;
    return nullptr;
}

// Whether the n doubles at offset, when there is one (offset >= 0), lie inside a stored
// row of width bytes.
bool slotInside(int64_t offset, int64_t n, int64_t width)
{
    return offset < 0 || likInsideRow(offset, n, width);
}

// Whether the pass's rows are seen by the predicted moments as a run sees them (a
// category response's as likCategoryPearsonPlan sees them).
bool plainPearsonRows(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    if (!state || !worker->workspace || !worker->row || !worker->response || !worker->valid) return false;
    // The moments need their work area, and a caller's copy of each component's moments
    // is left to the ordinary way.
    if (!worker->momentScratch || worker->componentMoments) return false;
    if (worker->modelStatus || worker->destandardize) return false;
    if (!state->constantMixing) return false;
    return !state->effectLevelRows && !state->componentVariable && state->constantModelCount == 0;
}

// The scale of component k and what its moments take from it alone: the normal
// variance (1 for a model without a scale); the other scaled families' positive scale,
// the lognormal's shift and factor, the Weibull's two gamma functions. False when one of
// them cannot be formed.
bool planScale(const WorkerContext* worker, int32_t k, const PearsonFamily* f, LikPearsonPlan* p)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock& b = ws->blocks[k];
    LikRunComponent& c = p->run.c[k];
    c.phi = 1.0;
    if (f->family != LIK_RUN_NORMAL && !f->scaled) return true;
    if (b.model->hasScale) {
        if (b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount) return false;
        c.phi = ws->parameters[b.scaleOffset];
    } else if (f->scaled) {
        return false;
    }
    const double phi = c.phi;
    if (f->family == LIK_RUN_NORMAL) return std::isfinite(phi);
    if (!std::isfinite(phi) || !(phi > 0.0)) return false;
    if (f->family == LIK_RUN_LOGNORMAL) {
        const double g = likGuardedExp(phi);
        p->shift[k] = phi / 2.0;
        p->factor[k] = g - 1.0;
        return !engIsMissing(g);
    }
    switch (f->family) {
    case LIK_RUN_T: {
        // The variance exists for more than 2 degrees of freedom (the mean for more than 1).
        const double nu = b.model->spec.tDf;
        if (!std::isfinite(nu) || !(nu > 2.0)) return false;
        p->factor[k] = nu / (nu - 2.0) * phi;
        return std::isfinite(p->factor[k]);
    }
    case LIK_RUN_FOLDED_NORMAL:
        p->shift[k] = std::sqrt(2.0 * phi / std::numbers::pi);
        p->factor[k] = std::sqrt(phi);
        return true;
    case LIK_RUN_TRUNCATED_NORMAL: p->factor[k] = std::sqrt(phi); return true;
    case LIK_RUN_BETA:
    case LIK_RUN_BETA_BINOMIAL:
        p->factor[k] = 1.0 + phi;
        return std::isfinite(p->factor[k]);
    case LIK_RUN_GENERALIZED_POISSON: {
        // A factor e^(-2 phi) below epsilon leaves no variance in any row.
        const double t = likGuardedExp(-2.0 * phi);
        p->factor[k] = t;
        return !engIsMissing(t) && !(t < p->run.epsilon);
    }
    default: break;
    }
    if (f->family == LIK_RUN_WEIBULL) {
        const double first = numLogGamma(1.0 + phi), second = numLogGamma(2.0 * phi + 1.0);
        if (first == NUM_LOG_GAMMA_FAILURE || second == NUM_LOG_GAMMA_FAILURE) return false;
        p->shift[k] = likGuardedExp(first);
        p->factor[k] = likGuardedExp(second);
        return !engIsMissing(p->shift[k]) && !engIsMissing(p->factor[k]);
    }
    return true;
}

// Component k of the plan from the worker's block k; false when the block is not one of
// the family's regressions or its slots are not inside the row.
bool planComponent(const WorkerContext* worker, int32_t k, int64_t width, LikPearsonPlan* p, int32_t* sums)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock& b = ws->blocks[k];
    const ModelRecord* m = b.model;
    if (!m || m->spec.isProbabilityModel || !m->hasEffects || !b.x || b.category != 0) return false;
    // The binomial cluster's two blocks are its two components, in order.
    if (p->run.family == LIK_RUN_BINOMIAL_CLUSTER && (p->run.K != 2 || b.component != k)) return false;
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
    if (!likPlaceOffset(worker, m, width, &c)) return false;
    c.sumAt = *sums;
    *sums += b.meanParams;
    if (*sums > LIK_RUN_SUMS) return false;
    // A single component stands alone: its mixing probability is not read.
    const int32_t K = p->run.K;
    c.prior = K == 1 ? 1.0 : ws->priorMixing[k];
    if (engIsMissing(c.prior) || std::isnan(c.prior)) return false;
    const ModelSpec& first = p->run.linkModel->spec;
    if (m->spec.link != first.link || m->spec.linkPower != first.linkPower) return false;
    // The kernel reads the window of the first block's statement.
    if (likTruncatedFamily(f->family) &&
        (!likSameBits(m->spec.truncLower, first.truncLower) || !likSameBits(m->spec.truncUpper, first.truncUpper)))
        return false;
    return planScale(worker, k, f, p);
}

// The plan of the worker's Pearson pass over stored rows of width bytes; false when its
// rows do not have the shape of a run.
bool makePearsonPlan(const WorkerContext* worker, int64_t width, LikPearsonPlan* p)
{
    if (!plainPearsonRows(worker)) return false;
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const ModelRecord* first = ws->blockCount > 0 && ws->blocks ? ws->blocks[0].model : nullptr;
    if (!first) return false;
    if (state->responseCount > 1 || state->modelType == MTYPE_MULC || engDistribution(first->spec.dist)->categoryBlocks)
        return likCategoryPearsonPlan(worker, width, p);
    const int32_t K = state->componentCount;
    if (K < 1 || K > LIK_RUN_COMPONENTS || K != worker->components || K > ws->blockCount) return false;
    if (K > 1 && (!ws->priorMixing || K > ws->componentSlots)) return false;
    const PearsonFamily* f = familyOf(first);
    if (!f) return false;
    LikRunPlan& plan = p->run;
    plan.family = f->family;
    plan.K = K;
    plan.epsilon = state->options.tolerances ? state->options.tolerances->epsilon : TOL_EPSILON;
    if (!likRunLink(f->family, first->spec.link, first->spec.linkPower, plan.epsilon, &plan.link)) return false;
    // A window without a bound leaves no moments in any row.
    const bool windowed = plan.family == LIK_RUN_TRUNCATED_NORMAL || plan.family == LIK_RUN_TRUNCATED_LOGNORMAL ||
                          plan.family == LIK_RUN_TRUNCATED_EXPONENTIAL;
    if (windowed && std::isnan(first->spec.truncLower) && std::isnan(first->spec.truncUpper)) return false;
    plan.linkPower = first->spec.linkPower;
    plan.linkModel = first;
    plan.throughLink = plan.link != LINK_IDENTITY && plan.link != LINK_LOG && plan.link != LINK_LOGIT;
    plan.yAt = likRowOffset(worker, worker->response);
    plan.weightAt = likRowOffset(worker, worker->weight);
    plan.frequencyAt = likRowOffset(worker, worker->frequency);
    plan.trialsAt = first->usesTrials ? likRowOffset(worker, worker->trials) : -1;
    // A model that uses trials the rows do not carry has no moments: the ordinary way.
    if (first->usesTrials && plan.trialsAt < 0) return false;
    if (plan.family != LIK_RUN_BINOMIAL && plan.family != LIK_RUN_BETA_BINOMIAL &&
        plan.family != LIK_RUN_BINOMIAL_CLUSTER && plan.trialsAt >= 0)
        return false;
    if (plan.yAt < 0 || !slotInside(plan.yAt, 1, width) || !slotInside(plan.weightAt, 1, width) ||
        !slotInside(plan.frequencyAt, 1, width) || !slotInside(plan.trialsAt, 1, width))
        return false;
    int32_t sums = 0;
    for (int32_t k = 0; k < K; ++k)
        if (!planComponent(worker, k, width, p, &sums)) return false;
    plan.sums = sums;
    const VariableInfo* y = state->responseVariable;
    p->levelized = y && y->levelized;
    p->perTrial = plan.trialsAt >= 0 && (plan.family == LIK_RUN_BINOMIAL || plan.family == LIK_RUN_BINOMIAL_CLUSTER);
    return true;
}

// The plan's rows through the builds of its kernel.
int64_t runRows(const LikPearsonPlan& plan, const uint8_t* rows, int64_t count, int64_t width, double* sum)
{
    if (plan.residuals > 0) return VARNIX_DISPATCH(likCategoryPearsonRunRows)(plan, rows, count, width, sum);
    return VARNIX_DISPATCH(likPearsonRunRows)(plan, rows, count, width, sum);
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
    return runRows(plan, rows, count, width, sum);
}

int64_t likPackedPearsonRun(WorkerContext* worker, const LikRunPacking& packing, const uint8_t* rows, int64_t count,
                            double* sum)
{
    LikPearsonPlan plan;
    if (count < 1 || !makePearsonPlan(worker, packing.storedWidth, &plan) || !likMovePlan(packing, &plan.run))
        return 0;
    return runRows(plan, rows, count, packing.width, sum);
}
