// The refusal of given priors that the set-up of a fit would not use: a prior list
// the path does not read, or an entry of a family its parameters cannot take. Dropping
// them for defaults would sample another model than the one asked for. And the refusal
// of a default prior whose variance the variance factor made infinite: no chain can be
// sampled under it.
#include <algorithm>
#include <cmath>

#include "bayes/prior_lists.h"
#include "bayes/priors.h"
#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/distributions.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/model_spec.h"

namespace {

// A display name in a field of its own: several go into one message.
constexpr int64_t kNameUnits = 64;

struct Name {
    char16_t text[kNameUnits];
    int64_t length = 0;
};

Name priorName(EngineState* state, int32_t code)
{
    Name n;
    n.length = bayPriorNameText(state, code, n.text, kNameUnits);
    return n;
}

Name distributionName(EngineState* state, uint32_t dist)
{
    Name n;
    const uint32_t label = engDistributionLabel(dist);
    if (label == 0 || !state->journal || engFormatMessage(state->journal, label, n.text, kNameUnits, &n.length) != 0)
        n.length = 0;
    n.length = std::clamp<int64_t>(n.length, 0, kNameUnits);
    return n;
}

Status refuse(EngineState* state, uint32_t message)
{
    engReportMessage(state, SEV_ERROR, msgStatus(message));
    return msgStatus(message);
}

Status refuseFamily(EngineState* state, uint32_t message, int32_t given)
{
    const Name name = priorName(state, given);
    engReportMessage(state, SEV_ERROR, msgStatus(message), static_cast<int>(name.length), name.text);
    return msgStatus(message);
}

// The first entry of a list that is not of `code`, or null.
const PriorEntry* otherFamily(const PriorEntry* entries, int32_t count, int32_t code)
{
    if (!entries) return nullptr;
    const PriorEntry* end = entries + std::max(count, 0);
    const PriorEntry* e = std::find_if(entries, end, [code](const PriorEntry& x) { return x.distribution != code; });
    return e == end ? nullptr : e;
}

// On the conjugate path: the first mean entry whose family is not the conjugate prior
// of a mean it covers.
Status refuseMeanFamilies(EngineState* state, const BayesOptions* options)
{
    const WorkerContext* worker = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = worker ? worker->workspace : nullptr;
    if (!ws || !ws->parameterInfo) return 0;
    int64_t meanTotal = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) meanTotal += m->meanSets;
    const PriorEntry* refused = nullptr;
    uint32_t dist = 0;
    bayWalkPriorList(options->meanPriors, options->meanPriorCount, ws->parameterInfo, ws->parameterCount, PARM_MEAN,
                     meanTotal, [&](const PriorEntry& entry, int64_t i) {
                         const int32_t c = ws->parameterInfo[i].component;
                         const ModelRecord* model = c >= 0 && c < ws->blockCount ? ws->blocks[c].model : nullptr;
                         const int32_t code = model ? bayConjugateMeanCode(model->spec.dist) : 0;
                         if (refused || code == 0 || entry.distribution == code) return;
                         refused = &entry;
                         dist = model->spec.dist;
                     });
    if (!refused) return 0;
    const Name given = priorName(state, refused->distribution);
    const Name model = distributionName(state, dist);
    const Name takes = priorName(state, bayConjugateMeanCode(dist));
    engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_PRIOR_MEAN_FAMILY), static_cast<int>(given.length), given.text,
                     static_cast<int>(model.length), model.text, static_cast<int>(takes.length), takes.text);
    return msgStatus(VARNIX_PRIOR_MEAN_FAMILY);
}

}  // namespace

Status bayRefuseUnusablePriors(EngineState* state, bool conjugate)
{
    const BayesOptions* options = state->options.bayes;
    if (!options) return 0;
    const bool means = options->meanPriors && options->meanPriorCount > 0;
    const bool coefficients = options->coefficientPriors && options->coefficientPriorCount > 0;
    if (conjugate) {
        if (coefficients) return refuse(state, VARNIX_PRIOR_COEFLIST_UNUSED);
        if (means)
            if (const Status s = refuseMeanFamilies(state, options)) return s;
    } else {
        if (means) return refuse(state, VARNIX_PRIOR_MEANLIST_UNUSED);
        if (const PriorEntry* e = otherFamily(options->coefficientPriors, options->coefficientPriorCount, DIST_NORMAL))
            return refuseFamily(state, VARNIX_PRIOR_COEF_FAMILY, e->distribution);
    }
    if (const PriorEntry* e = otherFamily(options->scalePriors, options->scalePriorCount, DIST_INVERSE_GAMMA))
        return refuseFamily(state, VARNIX_PRIOR_SCALE_FAMILY, e->distribution);
    return 0;
}

Status bayRefuseInfinitePriors(EngineState* state)
{
    const WorkerContext* worker = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = worker ? worker->workspace : nullptr;
    const ParameterPrior* priors = worker && worker->mcmcSums ? worker->mcmcSums->priors : nullptr;
    if (!ws || !ws->parameterInfo || !priors) return 0;
    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        const ParameterPrior& prior = priors[ws->parameterInfo[i].number];
        if (prior.distribution != DIST_NORMAL || std::isfinite(prior.parameter2)) continue;
        const ParameterDescriptor& p = ws->parameterInfo[i];
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_PRIOR_VARIANCE_INFINITE),
                         static_cast<int>(p.label ? p.labelLength : 0), p.label, bayVarianceFactor(state));
        return msgStatus(VARNIX_PRIOR_VARIANCE_INFINITE);
    }
    return 0;
}
