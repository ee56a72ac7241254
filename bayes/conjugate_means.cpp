// The conjugate draw of the component means of a data-scale Gibbs chain (density
// estimation and homogeneous mixtures), on the master thread from worker 0's sums of
// the last likelihood pass.
//
// Each mean parameter of component k has the prior P (worker 0's ParameterPrior of the
// parameter) with a = P.parameter1, b = P.parameter2; c is the component's allocation
// count, R, F, W its weighted response, failure and weight sums. The posterior, by the
// distribution of the component's model (a component with c = 0 keeps the prior):
//   exponential        inverse gamma (a + c, b + R): v = b' / G(a'), G a gamma variate;
//                      mean b'/(a' - 1) for a' > 1, variance mean^2/(a' - 2) for a' > 2
//   binomial, binary   beta (a + R, b + F): mean m = a'/(a' + b'), variance
//                      m (1 - m)/(a' + b' + 1)
//   Poisson            gamma (shape a + R, rate b + c): v = G(a')/b'; mean a'/b',
//                      variance a'/b'^2
//   normal, t          normal, with mu0 = a, sigma^2 the component's current scale and
//                      n = c (normal) or W (t, the latent precisions' sum):
//                      conditional prior N(mu0, sigma^2/kappa0), kappa0 = b: mean
//                      (kappa0 mu0 + R)/(n + kappa0), variance sigma^2/(n + kappa0);
//                      else N(mu0, tau0), tau0 = b: variance 1/(1/tau0 + n/sigma^2),
//                      mean (R/sigma^2 + mu0/tau0) variance
// The posterior's mean and variance go to P.priorMean and P.priorVariance. A mean of any
// other distribution is not drawn: it keeps its value and adds nothing to the log prior.
//
// The draw is kept inside the link's domain (the log and log-log links take at least
// eps; the reciprocal link turns a value within eps of 0 into -eps or eps by its sign),
// its prior log density joins the log prior of a retained iteration (under the
// conditional prior at (mu0, sigma^2/kappa0)), and it is stored on the data scale when
// the parameter is held there, else through the link. eps is the tolerance epsilon.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/log_prior_term.h"
#include "bayes/priors.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "likelihood/links.h"
#include "random/stream.h"

namespace {

// The posterior a mean is drawn from: its mean and variance, and the parameters of the
// prior term that the draw of a normal mean adds under the conditional prior.
struct MeanPosterior {
    double mean = MISSING_DOT;
    double variance = MISSING_DOT;
    bool conditionalTerm = false;
    double termParameters[2] = {MISSING_DOT, MISSING_DOT};
};

// The inverse gamma (a, b) of an exponential mean; v = b / G(a).
double drawExponentialMean(RandomStream* stream, double a, double b, MeanPosterior* post)
{
    post->mean = a > 1.0 ? b / (a - 1.0) : MISSING_DOT;
    post->variance = a > 2.0 ? post->mean * post->mean / (a - 2.0) : MISSING_DOT;
    return b / stream->variates.drawGamma(stream, a);
}

// The beta (a, b) of a binomial or binary mean.
double drawProbabilityMean(RandomStream* stream, double a, double b, MeanPosterior* post)
{
    const double m = a / (a + b);
    post->mean = m;
    post->variance = m * (1.0 - m) / (a + b + 1.0);
    return stream->variates.drawBeta(stream, a, b);
}

// The gamma of shape a and rate b of a Poisson mean.
double drawRateMean(RandomStream* stream, double a, double b, MeanPosterior* post)
{
    post->mean = a / b;
    post->variance = a / (b * b);
    return stream->variates.drawGamma(stream, a) / b;
}

// The normal of a normal or t mean: prior (mu0, b) with b = kappa0 under the
// conditional prior, else the prior variance tau0; c the allocation count, n the
// weight of the allocated observations, R their weighted response sum, sigma2 the
// component's scale.
double drawNormalMean(RandomStream* stream, bool conditional, double mu0, double b, int64_t c, double n, double R,
                      double sigma2, MeanPosterior* post)
{
    if (conditional) {
        const double kappa0 = b;
        post->mean = c == 0 ? mu0 : (kappa0 * mu0 + R) / (n + kappa0);
        post->variance = c == 0 ? sigma2 / kappa0 : sigma2 / (n + kappa0);
        post->conditionalTerm = true;
        post->termParameters[0] = mu0;
        post->termParameters[1] = sigma2 / kappa0;
    } else {
        const double tau0 = b;
        post->variance = c == 0 ? tau0 : 1.0 / (1.0 / tau0 + n / sigma2);
        post->mean = c == 0 ? mu0 : (R / sigma2 + mu0 / tau0) * post->variance;
    }
    return post->mean + std::sqrt(post->variance) * stream->variates.drawNormal(stream);
}

// v kept inside the domain of the model's link.
double guardForLink(uint32_t link, double v, double epsilon)
{
    if (link == LINK_LOG || link == LINK_LOGLOG) return std::max(epsilon, v);
    if (link == LINK_RECIPROCAL && std::fabs(v) < epsilon) return v < 0.0 ? -epsilon : epsilon;
    return v;
}

}  // namespace

void bayDrawConjugateMeans(WorkerContext* worker)
{
    EngineState* state = worker->state;
    BayesState* bayes = state->bayesState;
    McmcWorkerState* sums = worker->mcmcSums;
    ThreadWorkspace* ws = worker->workspace;
    if (!bayes || !sums || !sums->priors || !sums->stream || !sums->componentCounts || !ws->blocks ||
        !ws->parameterInfo)
        return;
    RandomStream* stream = sums->stream;
    const double epsilon = state->options.tolerances->epsilon;
    const bool conditional = state->options.bayes && state->options.bayes->conditionalPrior;
    double* values = ws->parameters;

    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        const ParameterDescriptor& d = ws->parameterInfo[i];
        const int32_t k = d.component;
        if (d.kind != PARM_MEAN || k < 0 || k >= ws->blockCount || k >= worker->components) continue;
        const ComponentBlock& block = ws->blocks[k];
        const ModelRecord* model = block.model;
        if (!model) continue;
        ParameterPrior& P = sums->priors[d.number];
        double a = P.parameter1, b = P.parameter2;
        // The count c of the allocated observations, their weight W and weighted response
        // sum R: a weight multiplies an observation's log density (Poisson) or divides
        // its variance (normal, t) or makes the exponential the gamma of that shape, so
        // the observations count by their weights.
        const int64_t c = sums->componentCounts[k];
        const double W = sums->weightSums[k];
        const double R = sums->responseSums[k];

        MeanPosterior post;
        double v = MISSING_DOT;
        switch (model->spec.dist) {
            case DIST_EXPONENTIAL:
                if (c > 0) {
                    a += W;
                    b += R;
                }
                v = drawExponentialMean(stream, a, b, &post);
                break;
            case DIST_BINOMIAL:
            case DIST_BINARY:
                if (c > 0) {
                    a += R;
                    b += sums->failureSums[k];
                }
                v = drawProbabilityMean(stream, a, b, &post);
                break;
            case DIST_POISSON:
                if (c > 0) {
                    a += R;
                    b += W;
                }
                v = drawRateMean(stream, a, b, &post);
                break;
            case DIST_NORMAL:
            case DIST_T:
                v = drawNormalMean(stream, conditional, a, b, c, W, R, values[block.scaleOffset], &post);
                break;
            default: continue;  // no conjugate draw: the mean stays as it is
        }
        P.priorMean = post.mean;
        P.priorVariance = post.variance;
        if (post.conditionalTerm)
            bayAddLogPriorTerm(bayes, bayLogPriorDensity(P.distribution, post.termParameters, v, epsilon));

        v = guardForLink(model->spec.link, v, epsilon);
        if (!post.conditionalTerm) {
            const double parameters[2] = {P.parameter1, P.parameter2};
            bayAddLogPriorTerm(bayes, bayLogPriorDensity(P.distribution, parameters, v, epsilon));
        }
        values[d.number] = d.dataScale ? v : likLink(model, v, epsilon);
    }
}
