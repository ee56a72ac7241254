// The priors of the conjugate path: density-estimation and homogeneous mixtures under
// a Gibbs method, whose means are drawn on the data scale from their conjugate priors.
#include <cmath>

#include "bayes/prior_lists.h"
#include "bayes/priors.h"
#include "catalog/messages.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"

namespace {

// The conditional prior's data-based divisor is this over the response's range.
constexpr double kRangeDivisorScale = 2.6;
// The plain defaults.
constexpr PriorPair kPlainScale = BAY_PLAIN_SCALE_PRIOR;
constexpr double kPlainDivisor = 0.001;
constexpr PriorPair kPlainRate = {0.001, 0.001};
constexpr PriorPair kPlainBeta = {1.0, 1.0};
// The shape of an exponential mean's data-based inverse gamma, whose scale is twice the
// data mean: its mean is the data mean.
constexpr double kDataExponentialShape = 3.0;

// The response's mean, and its variance, over the observations the fit uses. The mean
// is known when it can be formed, the variance only from weighted values.
struct DataMoments {
    bool meanKnown = false;
    double mean = 0.0;
    bool varianceKnown = false;
    double variance = 0.0;
};

void learnMoments(const EngineState* state, const ModelRecord* model, DataMoments* m)
{
    const ResponseSummary* r = model->summary;
    if (!r) return;
    double mean = MISSING_DOT;
    const VariableInfo* response = state->responseVariable;
    if (response && response->levelized) {
        // The event level's share of the frequencies.
        const int32_t event = state->eventLevel;
        if (event < 0 || event >= r->levelCount || !r->levelFrequencies) return;
        double total = 0.0;
        for (int32_t level = 0; level < r->levelCount; ++level) total += r->levelFrequencies[level];
        if (total > 0.0) mean = r->levelFrequencies[event] / total;
    } else if (state->trialsVariable && model->usesTrials) {
        if (r->trialTotal > 0.0) mean = r->eventTotal / r->trialTotal;
    } else if (r->weightTotal > 0.0) {
        mean = r->weightedSum / r->weightTotal;
        const double variance = (r->weightedSquares - r->weightedSum * mean) / r->weightTotal;
        m->varianceKnown = std::isfinite(variance);
        m->variance = variance;
    }
    m->meanKnown = !engIsMissing(mean) && std::isfinite(mean);
    m->mean = mean;
    if (!m->meanKnown) m->varianceKnown = false;
}

bool normalFamily(uint32_t dist) { return dist == DIST_NORMAL || dist == DIST_T; }

// The default prior's code for a parameter of `kind` of a model of `dist`; 0 for none.
int32_t defaultCode(uint32_t dist, int32_t kind)
{
    if (kind == PARM_MEAN) return bayConjugateMeanCode(dist);
    if (kind == PARM_SCALE && normalFamily(dist)) return DIST_INVERSE_GAMMA;
    return 0;
}

// The default parameters of a prior: from the data and the plain ones.
struct Defaults {
    PriorPair data;
    PriorPair plain;
};

// The defaults of a parameter of `kind` of the model, whose prior has a default code
// and was checked (the given values it kept shape some data-based ones).
Defaults defaultsFor(const EngineState* state, const ModelRecord* model, int32_t kind, const ParameterPrior& prior,
                     const DataMoments& data)
{
    const BayesOptions* options = state->options.bayes;
    const double d = bayVarianceFactor(state);
    const double epsilon = state->options.tolerances->epsilon;
    const double ybar = data.meanKnown ? data.mean : 0.0;
    const uint32_t dist = model->spec.dist;
    if (normalFamily(dist) && kind == PARM_SCALE) {
        const double scale = BAY_DATA_SCALE_FACTOR * (data.varianceKnown ? data.variance : 1.0);
        return {{BAY_DATA_SCALE_SHAPE, scale}, kPlainScale};
    }
    switch (dist) {
        case DIST_NORMAL:
        case DIST_T: {
            if (options && options->conditionalPrior) {
                const ResponseSummary* r = model->summary;
                double divisor = kRangeDivisorScale;
                if (r && !engIsMissing(r->minimum) && !engIsMissing(r->maximum) && r->maximum > r->minimum)
                    divisor = kRangeDivisorScale / (r->maximum - r->minimum);
                return {{ybar, divisor}, {0.0, kPlainDivisor}};
            }
            const double variance = data.varianceKnown ? d * data.variance : MISSING_DOT;
            return {{ybar, variance}, {0.0, d}};
        }
        case DIST_POISSON: {
            // A gamma whose mean is the data mean.
            PriorPair rate = kPlainRate;
            if (data.meanKnown && data.mean > 0.0) {
                const double shape = engIsMissing(prior.parameter1) ? 1.0 : prior.parameter1;
                rate = {1.0, shape / data.mean};
            } else if (data.meanKnown && !engIsMissing(prior.parameter2)) {
                rate.p1 = 1.0;
            }
            return {rate, kPlainRate};
        }
        case DIST_BINOMIAL:
        case DIST_BINARY: {
            // A beta(a, 1) whose mean a/(a + 1) is the data proportion.
            double a = 1.0;
            if (data.meanKnown && 1.0 - data.mean > epsilon) {
                const double ratio = data.mean / (1.0 - data.mean);
                if (ratio >= 0.0) a = ratio;
            }
            return {{a, 1.0}, kPlainBeta};
        }
        case DIST_EXPONENTIAL: {
            const PriorPair fromData =
                data.meanKnown && data.mean > 0.0 ? PriorPair{kDataExponentialShape, 2.0 * data.mean} : kPlainScale;
            return {fromData, kPlainScale};
        }
        default: return {kPlainBeta, kPlainBeta};  // no default code reaches here
    }
}

// Whether a given variance factor goes unused for this parameter: the discrete and
// exponential means, and a normal mean whose default variance is not d.
bool varianceFactorUnused(const EngineState* state, uint32_t dist, int32_t kind, bool firstCheckFailed,
                          bool onlyVarianceGiven)
{
    if (!normalFamily(dist)) return true;
    if (kind != PARM_MEAN) return false;
    const BayesOptions* options = state->options.bayes;
    if (options && options->conditionalPrior) return firstCheckFailed;
    return onlyVarianceGiven;
}

}  // namespace

void baySetConjugatePriors(EngineState* state)
{
    WorkerContext* worker = state->workers ? state->workers[0] : nullptr;
    if (!worker || !worker->workspace || !worker->mcmcSums || !worker->mcmcSums->priors) return;
    ThreadWorkspace* ws = worker->workspace;
    const ParameterDescriptor* info = ws->parameterInfo;
    const int64_t p = ws->parameterCount;
    ParameterPrior* priors = worker->mcmcSums->priors;
    const BayesOptions* options = state->options.bayes;
    if (!info) return;

    auto modelOf = [&](int64_t i) -> const ModelRecord* {
        const int32_t c = info[i].component;
        return c >= 0 && c < ws->blockCount ? ws->blocks[c].model : nullptr;
    };

    // The host's lists, over the mean and the scale parameters of the response models.
    int64_t meanTotal = 0, scaleTotal = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        meanTotal += m->meanSets;
        scaleTotal += m->scaleSets;
    }
    if (options) {
        bayWalkPriorList(options->meanPriors, options->meanPriorCount, info, p, PARM_MEAN, meanTotal,
                         [&](const PriorEntry& entry, int64_t i) {
                             if (priors[i].distribution != PRIOR_NONE) return;
                             const ModelRecord* model = modelOf(i);
                             const int32_t code = model ? bayConjugateMeanCode(model->spec.dist) : 0;
                             bayTakeListEntry(state, &priors[i], entry, code, false);
                         });
        bayWalkPriorList(options->scalePriors, options->scalePriorCount, info, p, PARM_SCALE, scaleTotal,
                         [&](const PriorEntry& entry, int64_t i) {
                             if (priors[i].distribution != PRIOR_NONE) return;
                             bayTakeListEntry(state, &priors[i], entry, DIST_INVERSE_GAMMA, false);
                         });
    }

    // The defaults of the parameters the lists left open.
    const bool fromData = options && options->dataPriors;
    const bool factorGiven = bayVarianceFactorGiven(state);
    DataMoments data;
    int64_t unused = 0;
    for (int64_t i = 0; i < p; ++i) {
        ParameterPrior* prior = &priors[i];
        const int32_t kind = info[i].kind;
        const ModelRecord* model = modelOf(i);
        if (kind == PARM_MIXING || !model || !bayPriorIncomplete(*prior)) continue;
        if (fromData && !data.meanKnown) learnMoments(state, model, &data);
        const bool onlyVarianceGiven = engIsMissing(prior->parameter1) && !engIsMissing(prior->parameter2);
        const int32_t code = defaultCode(model->spec.dist, kind);
        if (code == 0) continue;

        prior->distribution = code;
        const bool failed = bayCheckPrior(state, prior, 1) != 0;
        if (failed) {
            const Defaults defaults = defaultsFor(state, model, kind, *prior, data);
            if (fromData)
                bayFillMissing(state, prior, defaults.data, &defaults.plain);
            else
                bayFillMissing(state, prior, defaults.plain, nullptr);
        }
        prior->runLength = 1;
        if (factorGiven && varianceFactorUnused(state, model->spec.dist, kind, failed, onlyVarianceGiven)) ++unused;
    }
    if (unused > 0) engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_HOMMIX_NOVAR));
}
