// Method-of-moments starting values of one model, from the summary that the data
// summary pass keeps of its response (ResponseSummary, engine/models.h).
//
// Notation (w = weight x frequency, sums over the model's valid observations; R the
// model's first response summary, R2 the second):
//   mu    the mean response: the event level's share of a levelized response, events
//         over trials with a trials variable, R's share of both responses of a
//         two-response design, else sum w y / sum w;
//   S     the corrected sum of squares sum w y^2 - (sum w y)^2 / sum w (models with a
//         scale and sum w > 1, else 0);
//   sd    sqrt(S / (sum w - 1)), the sample standard deviation (1 for a model with a
//         scale and sum w <= 1, missing without a scale or for a levelized response).
// Several scale formulas below read sd where a strict moment match would read the
// variance; they give starting points only, and the optimizer moves on from there.
//
// Every undefined input gives a missing output; a missing mean gives a missing linear
// predictor through the link, which the caller treats as no value.
#include "estimation/starting_values.h"

#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "estimation/variants.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "numeric/gamma.h"

// The function has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

// sqrt(6)/pi: the standard deviation of log Y of a Weibull variable is (pi/sqrt 6)/k.
constexpr double kSqrtSixOverPi = 0.77969680123;
// Stands in for a mean proportion of exactly 0 in the beta-binomial moments.
constexpr double kZeroProportion = 1e-8;

struct Moments {
    double mu;       // mean response
    double sd;       // sample standard deviation
    double squares;  // S, the corrected sum of squares
    double weights;  // sum w
};

// The linear predictor and the scale value of a model.
struct Start {
    double eta;
    double scale;
};

bool known(double x)
{
    return !engIsMissing(x) && std::isfinite(x);
}

// a / b, missing when either is missing, b is 0, or the quotient is not finite.
double quotient(double a, double b)
{
    if (!known(a) || !known(b) || b == 0.0) return MISSING_DOT;
    const double q = a / b;
    return std::isfinite(q) ? q : MISSING_DOT;
}

int32_t responsesOf(const ModelRecord* model)
{
    return model->spec.design ? model->spec.design->responseCount : 0;
}

bool withTrials(const EngineState* state, const ModelRecord* model)
{
    return state->trialsVariable && model->usesTrials;
}

// The event level's share of the level frequencies; missing without an event level.
double eventShare(const EngineState* state, const ResponseSummary& r)
{
    const int32_t event = state->eventLevel;
    if (event < 0 || event >= r.levelCount || !r.levelFrequencies) return MISSING_DOT;
    double total = 0.0;
    for (int32_t k = 0; k < r.levelCount; ++k) total += r.levelFrequencies[k];
    return quotient(r.levelFrequencies[event], total);
}

Moments basicMoments(const EngineState* state, const ModelRecord* model)
{
    const ResponseSummary& r = model->summary[0];
    Moments m{MISSING_DOT, MISSING_DOT, 0.0, r.weightTotal};
    if (state->responseVariable && state->responseVariable->levelized) {
        m.mu = eventShare(state, r);
        return m;
    }
    if (withTrials(state, model)) m.mu = quotient(r.eventTotal, r.trialTotal);
    else if (responsesOf(model) == 2) m.mu = quotient(r.weightedSum, r.weightedSum + model->summary[1].weightedSum);
    else if (r.weightTotal > 0.0) m.mu = quotient(r.weightedSum, r.weightTotal);
    if (!model->hasScale) return m;
    if (r.weightTotal > 1.0) {
        // Rounding can leave a constant response a hair below zero.
        m.squares = std::fmax(r.weightedSquares - r.weightedSum * r.weightedSum / r.weightTotal, 0.0);
        m.sd = std::sqrt(m.squares / (r.weightTotal - 1.0));
    } else {
        m.sd = 1.0;
    }
    return m;
}

// S / sum w, the variance about the mean with divisor sum w; missing without weight.
double populationVariance(const Moments& m)
{
    return m.weights > 0.0 ? m.squares / m.weights : MISSING_DOT;
}

// Beta-binomial: the mean proportion p and the precision g = alpha + beta matched to
// the mean m = p n and the spread sd of the counts out of n trials on average.
Start betaBinomialMoments(const ModelRecord* model, const Moments& moments, double epsilon)
{
    Start start{MISSING_DOT, moments.sd};
    const ResponseSummary& r = model->summary[0];
    double trials = 1.0;
    if (model->usesTrials) trials = quotient(r.trialTotal, model->freqValid);
    else if (responsesOf(model) == 2)
        trials = quotient(r.weightedSum + model->summary[1].weightedSum, model->freqValid);
    if (!known(trials) || !known(moments.mu) || !known(moments.sd) || trials == 0.0) return start;
    const double p = moments.mu == 0.0 ? kZeroProportion : moments.mu;
    const double m = p * trials;
    const double d = moments.sd / m - 1.0 + m / trials;
    if (d == 0.0 || !std::isfinite(d)) return start;
    const double g = (trials - moments.sd / m - m) / d;
    const double a = m * g / trials;
    const double b = (trials - m) * g / trials + a;
    if (!(a > 0.0) || !(b > 0.0) || !std::isfinite(b)) return start;
    start.scale = b;
    start.eta = likLink(model, a / b, epsilon);
    return start;
}

// Weibull: 1/k from the spread of log y, the scale lambda from its mean,
// E log Y = log lambda + psi(1)/k.
Start weibullMoments(const ModelRecord* model, const Moments& moments, double epsilon)
{
    Start start{MISSING_DOT, moments.sd};
    const ResponseSummary& r = model->summary[0];
    const double n = r.logWeightTotal;
    if (!(n > 1.0)) return start;
    const double spread = std::fmax(r.weightedLogSquares - r.weightedLogSum * r.weightedLogSum / n, 0.0);
    const double inverseShape = std::sqrt(spread / (n - 1.0)) * kSqrtSixOverPi;
    double psiOne = 0.0;
    numDigamma(1.0, &psiOne);
    start.eta = likLink(model, likGuardedExp(r.weightedLogSum / n - inverseShape * psiOne), epsilon);
    start.scale = inverseShape;
    return start;
}

bool betaBinomialPath(const EngineState* state, const ModelRecord* model)
{
    const uint32_t code = model->spec.dist;
    if (code == DIST_BETA_BINOMIAL) return true;
    if (code != DIST_DIRICHLET_MULTINOMIAL) return false;
    const int32_t c = responsesOf(model);
    return c < 2 || (c == 2 && !state->trialsVariable);
}

bool categoricalPath(const EngineState* state, const ModelRecord* model)
{
    const uint32_t code = model->spec.dist;
    if (code == DIST_MULTINOMIAL || code == DIST_MULTINOMIAL_CLUSTER) return true;
    return code == DIST_DIRICHLET_MULTINOMIAL && !betaBinomialPath(state, model);
}

// The closed-form moment starts of every family but the categorical ones and the
// folded normal. Where a formula's condition fails the scale stays sd.
Start closedFormMoments(const EngineState* state, const ModelRecord* model, const Moments& m, double epsilon)
{
    Start s{MISSING_DOT, m.sd};
    const double variance = populationVariance(m);
    switch (model->spec.dist) {
        case DIST_NORMAL:
            s.eta = likLink(model, m.mu, epsilon);
            if (!engIsMissing(s.eta) && known(variance)) s.scale = variance;
            return s;
        case DIST_GAMMA:
            // A response without spread has no shape to match: the scale stays sd.
            s.eta = likLink(model, m.mu, epsilon);
            if (!engIsMissing(s.eta) && known(variance) && variance > 0.0 && known(m.sd) && m.sd > epsilon)
                s.scale = m.mu * m.mu / std::sqrt(variance);
            return s;
        case DIST_INVERSE_GAUSSIAN: {
            s.eta = likLink(model, m.mu, epsilon);
            if (engIsMissing(s.eta) || !known(variance)) return s;
            const double cube = m.mu * m.mu * m.mu;
            s.scale = cube > epsilon ? variance / cube : variance;
            return s;
        }
        case DIST_NEGATIVE_BINOMIAL: {
            s.eta = likLink(model, m.mu, epsilon);
            if (engIsMissing(s.eta) || !known(m.sd) || !(std::fabs(m.mu) > epsilon)) return s;
            const double k = ((m.sd - m.mu) / m.mu) / m.mu;
            s.scale = k > 0.0 ? k : 1.0;
            return s;
        }
        case DIST_LOGNORMAL: {
            if (!known(m.mu) || !(m.mu > epsilon) || !known(m.sd)) return s;
            const double v = std::log(m.sd / m.mu + 1.0);
            s.eta = likLink(model, std::log(m.mu) - 0.5 * v, epsilon);
            s.scale = v;
            return s;
        }
        case DIST_BETA: {
            if (!(m.weights > 0.0)) return s;
            s.eta = likLink(model, m.mu, epsilon);
            if (engIsMissing(s.eta) || !known(m.sd) || !(m.sd > 0.0)) return s;
            double d = likInverseLinkDerivative(model, m.mu, s.eta, epsilon);
            if (!known(d) || d == 0.0) d = 1.0;
            const double phi = m.mu * (1.0 - m.mu) / (d * m.sd) - 1.0;
            if (phi > 0.0 && std::isfinite(phi)) s.scale = phi;
            return s;
        }
        case DIST_GENERALIZED_POISSON:
            s.eta = likLink(model, m.mu, epsilon);
            if (!engIsMissing(s.eta) && known(m.sd) && m.mu < m.sd && std::fabs(m.mu) > epsilon)
                s.scale = 0.5 * numClampedLog(m.sd / m.mu, epsilon);
            return s;
        case DIST_T: {
            s.eta = likLink(model, m.mu, epsilon);
            if (engIsMissing(s.eta) || !known(variance)) return s;
            const double nu = model->spec.tDf;
            s.scale = known(nu) && nu > 2.0 ? variance * (nu - 2.0) / nu : variance;
            return s;
        }
        case DIST_WEIBULL: return weibullMoments(model, m, epsilon);
        default:
            if (betaBinomialPath(state, model)) return betaBinomialMoments(model, m, epsilon);
            s.eta = likLink(model, m.mu, epsilon);
            return s;
    }
}

// The categorical families: the linear predictors of the category proportions of the
// c responses. With a trials variable every response is a share of the trials and all
// c predictors are written; otherwise the shares are normalized and the last category
// is the reference, c - 1 predictors. False when the proportions cannot be held.
bool writeCategoryPredictors(const EngineState* state, ModelRecord* model, const Moments& m, double* meanOut,
                             double epsilon)
{
    const int32_t c = responsesOf(model);
    if (c < 2) {
        if (meanOut) meanOut[0] = likLink(model, m.mu, epsilon);
        return true;
    }
    Pool* pool = model->pool;
    auto* p = static_cast<double*>(pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(c), ALLOC_ENGINE));
    if (!p) return false;
    if (withTrials(state, model)) {
        for (int32_t j = 0; j < c; ++j) p[j] = quotient(model->summary[j].eventTotal, model->summary[j].trialTotal);
    } else {
        double total = 0.0;
        for (int32_t j = 0; j < c; ++j) {
            const ResponseSummary& r = model->summary[j];
            p[j] = r.weightTotal > 0.0 ? quotient(r.weightedSum, r.weightTotal) : MISSING_DOT;
            if (!engIsMissing(p[j])) total += p[j];
        }
        if (total != 0.0)
            for (int32_t j = 0; j < c; ++j)
                if (!engIsMissing(p[j])) p[j] /= total;
    }
    if (meanOut) {
        const int32_t n = withTrials(state, model) ? c : c - 1;
        // A missing proportion leaves the predictors unwritten: they read as no value.
        for (int32_t j = 0; j < n; ++j) meanOut[j] = MISSING_DOT;
        likMixingToLinearPredictors(model, p, meanOut, n, epsilon);
    }
    pool->free(pool, p);
    return true;
}

}  // namespace

void mleMomentStartValues(EngineState* state, ModelRecord* model, double* meanOut, double* scaleOut)
{
    if (!model->summary) {
        if (meanOut) meanOut[0] = MISSING_DOT;
        if (scaleOut) *scaleOut = MISSING_DOT;
        return;
    }
    const double epsilon = state->options.tolerances->epsilon;
    const Moments m = basicMoments(state, model);
    if (categoricalPath(state, model)) {
        if (!writeCategoryPredictors(state, model, m, meanOut, epsilon)) return;
        if (scaleOut) *scaleOut = m.sd;
        return;
    }
    Start start{};
    if (model->spec.dist == DIST_FOLDED_NORMAL) {
        double variance = populationVariance(m);
        if (!mleSolveFoldedNormalMoments(state, model, &start.eta, &start.scale)) {
            start.eta = likLink(model, m.mu, epsilon);
            start.scale = !engIsMissing(start.eta) && known(variance) ? 2.0 * std::sqrt(variance) : m.sd;
        }
    } else {
        start = closedFormMoments(state, model, m, epsilon);
    }
    if (meanOut) meanOut[0] = start.eta;
    if (scaleOut) *scaleOut = start.scale;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void mleMomentStartValues(EngineState* state, ModelRecord* model, double* meanOut, double* scaleOut)
{
    VARNIX_DISPATCH(mleMomentStartValues)(state, model, meanOut, scaleOut);
}

#endif
