// The plan of a run whose mixing probabilities have covariates: the probability model's
// design values are stored in each row, so a row's pi_k follow from them as
// likPriorMixingProbabilities forms them (the logistic, or another link, of two
// components; the generalized logits of more), and the run sums the probability model's
// gradient terms beside the components' (row_run_mixing_kernels.cpp).
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "likelihood/links.h"
#include "likelihood/row_runs.h"

namespace {

bool logitLink(uint32_t link)
{
    return link == LINK_LOGIT || link == LINK_GENERALIZED_LOGIT;
}

// Two components take the probability model's link as the general path does: the
// logistic for the logit links, else mu = h(eta) with h' = dpi_0 / deta and h'' by the
// link's code: the probit, complementary log-log, log-log, identity, log, power,
// reciprocal and reciprocal-square links and the cumulative ones (h those of their
// ordinary counterparts). A probability outside (0, 1), which the identity, log, power
// and reciprocal links can give, is taken as the general path takes it (its
// clamped logarithm, 1 - p for the other component).
bool twoComponentLink(uint32_t link)
{
    switch (link) {
    case LINK_PROBIT:
    case LINK_CLOGLOG:
    case LINK_LOGLOG:
    case LINK_IDENTITY:
    case LINK_LOG:
    case LINK_POWER:
    case LINK_RECIPROCAL:
    case LINK_RECIPROCAL_SQUARE:
    case LINK_CUMULATIVE_PROBIT:
    case LINK_CUMULATIVE_LOGIT:
    case LINK_CUMULATIVE_CLOGLOG:
    case LINK_CUMULATIVE_LOGLOG: return true;
    default: return false;
    }
}

}  // namespace

bool likPlanRowMixing(const WorkerContext* worker, int64_t width, LikRunPlan* plan)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const ModelRecord* prob = state->probabilityModel;
    const int32_t K = plan->K;
    if (!prob || state->constantMixing || worker->modelStatus || !worker->probX) return false;
    // The probabilities' predictors take no offset of the probability model: its rows go
    // the general way, which decides what such an offset does.
    if (prob->offsetVariable) return false;
    const uint32_t link = prob->spec.link;
    if (K == 2 && !logitLink(link) && !twoComponentLink(link)) return false;

    const int32_t m = prob->meanParams;
    const int64_t zAt = likRowOffset(worker, worker->probX);
    const int64_t parameters = int64_t{K - 1} * m;
    if (m < 1 || !likInsideRow(zAt, m, width)) return false;
    if (prob->meanOffset < 0 || prob->meanOffset + parameters > ws->parameterCount) return false;
    // The lanes keep one value per design column, and a gradient or Hessian pass a sum
    // per parameter.
    if (m > LIK_RUN_SUMS || (plan->gradient && plan->sums + parameters > LIK_RUN_SUMS)) return false;

    LikRunMixing& mixing = plan->mixing;
    mixing = LikRunMixing{};
    mixing.byRow = true;
    mixing.logistic = K >= 3 || logitLink(link);
    mixing.link = link;
    mixing.power = prob->spec.linkPower;
    mixing.model = prob;
    mixing.sumAt = plan->sums;
    mixing.parameterAt = prob->meanOffset;
    for (int32_t j = 0; j < K - 1; ++j) {
        LikRunComponent& c = mixing.logit[j];
        c.beta = ws->parameters + prob->meanOffset + int64_t{j} * m;
        c.xAt = zAt;
        c.validAt = -1;
        c.meanParams = m;
        c.sumAt = plan->sums + j * m;
    }
    if (plan->gradient) plan->sums += static_cast<int32_t>(parameters);
    // Nothing of the pass's constant mixing holds for a row.
    plan->twoComponentMixing = false;
    plan->jacobian = 0.0;
    for (int32_t k = 0; k < K; ++k) plan->c[k].logPrior = plan->c[k].inversePrior = plan->c[k].prior = 0.0;
    return true;
}
