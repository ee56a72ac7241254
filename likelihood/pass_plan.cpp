// What a likelihood pass fixes for all its rows, worked out once by each worker at the
// start of the pass: the blocks the row walk visits, the clamped logarithm and the
// reciprocal of every prior probability when the mixing is constant, and the clamped
// logarithm of every block's scale parameter. The row kernels read them only while passPrepared is set;
// the worker clears it when the pass ends, so a row evaluated outside a pass (scoring,
// the single-thread branches) works everything out afresh.
//
// A pass whose rows all have the same simple shape evaluates each row the general path
// takes (the rows the row kernel leaves, likelihood/block_kernel.h) the plain way: a
// mixture of response components of one block each, or a single such component (K = 1:
// no mixing at all), with no category blocks, no cluster model or point masses, and
// effect levels only for a single component (offsets allowed: each predictor adds its
// model's offset in the row, as likComponentPredictor does), with constant mixing, in an
// objective or gradient pass; mixing whose probabilities have covariates in the rows as
// well, each row working out its own. A component variable is allowed under constant
// mixing whose probabilities all lie above epsilon (knownComponentsPlain); the rows it
// names a component for go the general way. Mixtures with point masses (constant
// statements) beside response components of one case are marked (LIK_POINT_MASS_ROWS)
// and go the general way. Each block's density case is then resolved here once, and the
// plain row walks the components without asking any of these questions again.
#include <algorithm>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "engine/tasks.h"
#include "likelihood/densities.h"
#include "likelihood/likelihood.h"

namespace {

// The block's density case when its rows can be taken the plain way, else null.
LikDensityCase plainCase(const ThreadWorkspace* ws, const ComponentBlock& b, int32_t position)
{
    const ModelRecord* m = b.model;
    // A uniform block has no effects: its density needs none.
    const bool uniform = m && m->spec.dist == DIST_UNIFORM && !m->hasEffects;
    if (!m || m->spec.isProbabilityModel || !(m->hasEffects || uniform) || b.dataScaleMean || b.identityKind6 || !b.x)
        return nullptr;
    if (b.blockNumber != position || b.category != 0) return nullptr;
    if (!uniform && (b.meanOffset < 0 || b.meanParams < 0 || int64_t{b.meanOffset} + b.meanParams > ws->parameterCount))
        return nullptr;
    if (m->hasScale && (b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount || !b.scaleScratch)) return nullptr;
    const uint32_t code = m->spec.dist;
    const DistributionInfo* d = engDistribution(code);
    if (!d->hasLogDensity || d->categoryBlocks || d->cluster || code == DIST_CONSTANT) return nullptr;
    const LikDensityCase continuous = likContinuousCase(code);
    if (continuous) return continuous;
    const LikDensityCase truncated = likTruncatedCase(code);
    return truncated ? truncated : likCountCase(code);
}

// Whether each row's mixing probabilities follow from the probability model's design
// values in the row, as likPriorMixingProbabilities forms them: a probability model with
// covariates, without the scoring's status words; the workspace has room for each row's
// lg(pi_k) and 1 / pi_k.
bool rowMixing(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const ModelRecord* prob = state->probabilityModel;
    return worker->components >= 2 && !state->constantMixing && prob && prob->meanParams >= 1 && worker->probX &&
           !worker->modelStatus && ws->logPrior && ws->inversePrior && ws->priorMixing;
}

// Whether rows known to come from a component c, which count lg(pi_c) + log f_c alone,
// have the derivatives of a mixture row whose posterior is 1 for c and 0 for the
// others: under constant mixing whose probabilities all lie above epsilon, where the
// clamped logarithm's slope is 1 / pi_k and, for two components, both take the
// two-component form of the mixing terms.
bool knownComponentsPlain(const WorkerContext* worker)
{
    const ThreadWorkspace* ws = worker->workspace;
    const double epsilon = worker->state->options.tolerances->epsilon;
    if (!ws->constantLogPrior) return false;
    for (int32_t k = 0; k < worker->components; ++k)
        if (engIsMissing(ws->priorMixing[k]) || !(ws->priorMixing[k] > epsilon)) return false;
    return true;
}

// Whether a block is a point mass: a constant statement's component, without parameters
// (its design, if any, unused).
bool pointMassBlock(const ThreadWorkspace* ws, const ComponentBlock& b, int32_t position)
{
    const ModelRecord* m = b.model;
    return m && !m->spec.isProbabilityModel && m->spec.dist == DIST_CONSTANT && b.blockNumber == position &&
           b.category == 0 && !m->hasEffects && !m->hasScale && position < ws->componentSlots;
}

// 1 when the pass's rows all have the plain shape, 2 when moreover every block has the
// same case, LIK_POINT_MASS_ROWS when the blocks are point masses and response components
// of one case, else 0; resolves each block's case (a point mass's: none).
uint8_t plainPass(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const bool derivatives = worker->task == TASK_GRADIENT || worker->task == TASK_HESSIAN;
    if (worker->task != TASK_OBJECTIVE && !derivatives) return 0;
    const bool constant = ws->constantLogPrior;
    if (K < 1 || K != ws->rowBlocks || K > ws->componentSlots || !(constant || rowMixing(worker))) return 0;
    // The plain rows keep each row's log joint values and relative weights (a single
    // component's too, which the general path does not form).
    if (!ws->logDensity || !ws->logJoint || !ws->relWeight || !ws->componentLogLik) return 0;
    // Effect-level rows (of a single component) go in runs over packed rows alone.
    if (state->effectLevelRows && K != 1) return 0;
    if (state->componentVariable && K >= 2 && !knownComponentsPlain(worker)) return 0;
    // Point masses: in an objective or gradient pass, each constant statement one block,
    // without a component variable or effect-level rows.
    const int32_t pointMasses = state->constantModelCount;
    if (pointMasses != 0 && (worker->task == TASK_HESSIAN || pointMasses >= K || state->componentVariable ||
                             state->effectLevelRows))
        return 0;
    if (worker->modelStatus || !worker->response) return 0;
    if (state->modelType == MTYPE_BINC || state->modelType == MTYPE_MULC || likClusterDistribution(state)) return 0;
    // One component has no mixing parameters, so no Jacobian to read.
    if (derivatives && (!ws->gradient || (K >= 2 && !ws->mixingJacobian))) return 0;
    bool sameCase = true;
    LikDensityCase first = nullptr;
    int32_t masses = 0;
    for (int32_t k = 0; k < K; ++k) {
        if (constant && engIsMissing(ws->logPrior[k])) return 0;
        ComponentBlock& b = ws->blocks[k];
        if (pointMasses != 0 && pointMassBlock(ws, b, k)) {
            masses += 1;
            continue;
        }
        b.plainCase = plainCase(ws, b, k);
        if (!b.plainCase) return 0;
        b.plainCanonical = likCanonicalCase(b.model) ? 1 : 0;
        b.plainIdentity = b.model->spec.link == LINK_IDENTITY ? 1 : 0;
        if (!first) first = b.plainCase;
        if (b.plainCase != first) sameCase = false;
    }
    if (pointMasses == 0) return sameCase ? 2 : 1;
    return masses == pointMasses && sameCase ? LIK_POINT_MASS_ROWS : 0;
}

}  // namespace

int32_t likBlocksToVisit(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    int64_t count = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        count += static_cast<int64_t>(m->currentComponents) * engResponseCategories(state, m);
    }
    return static_cast<int32_t>(std::min<int64_t>(count, worker->workspace->blockCount));
}

void likPreparePass(WorkerContext* worker)
{
    ThreadWorkspace* ws = worker->workspace;
    if (!ws) return;
    const EngineState* state = worker->state;
    const double epsilon = state->options.tolerances->epsilon;
    ws->passPrepared = 0;
    ws->rowBlocks = likBlocksToVisit(worker);

    ws->constantLogPrior = 0;
    if (state->constantMixing && ws->logPrior && ws->inversePrior && ws->priorMixing) {
        const int32_t K = std::min(worker->components, ws->componentSlots);
        for (int32_t k = 0; k < K; ++k) {
            const double pi = ws->priorMixing[k];
            ws->logPrior[k] = engIsMissing(pi) ? MISSING_DOT : numClampedLog(pi, epsilon);
            ws->inversePrior[k] = pi != 0.0 ? 1.0 / pi : 0.0;
        }
        ws->constantLogPrior = 1;
    }

    for (int32_t i = 0; i < ws->rowBlocks; ++i) {
        ComponentBlock& b = ws->blocks[i];
        const bool scaled = b.model && b.model->hasScale && b.scaleOffset >= 0 && b.scaleOffset < ws->parameterCount;
        b.lgScale = scaled ? numClampedLog(ws->parameters[b.scaleOffset], epsilon * engScaleUnit(b.model)) : MISSING_DOT;
        b.plainCase = nullptr;
    }
    // A Hessian pass takes its rows the general way, which forms the row's Hessian terms.
    ws->plainRows = worker->task == TASK_HESSIAN ? 0 : plainPass(worker);
    ws->passPrepared = 1;
}
