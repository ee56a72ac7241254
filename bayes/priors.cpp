// The log densities of the prior distributions.
#include "bayes/priors.h"

#include <cmath>

#include "engine/distributions.h"
#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

namespace {

double logNormalPrior(double mean, double variance, double x, double epsilon)
{
    const double logVariance = numClampedLog(variance, epsilon);
    if (engIsMissing(logVariance)) return MISSING_DOT;
    const double z = (x - mean) / std::sqrt(variance);
    return -0.5 * z * z - NUM_HALF_LOG_2PI - 0.5 * logVariance;
}

// Gamma of shape alpha and rate beta: the standard gamma's log density at beta x plus
// log beta, the Jacobian of the rescaling.
double logGammaPrior(double alpha, double beta, double x, double epsilon)
{
    double g = 0.0;
    if (numLogGammaDensity(x * beta, alpha, &g) != 0 || engIsMissing(g)) return MISSING_DOT;
    const double logRate = numClampedLog(beta, epsilon);
    if (engIsMissing(logRate)) return MISSING_DOT;
    return g + logRate;
}

double logBetaPrior(double a, double b, double x, double epsilon)
{
    if (a == 1.0 && b == 1.0) return 0.0;  // the uniform density on (0, 1)
    double head = 0.0;
    if (a != 1.0) {
        const double logX = numClampedLog(x, epsilon);
        if (engIsMissing(logX)) return MISSING_DOT;
        head = (a - 1.0) * logX;
    }
    // Near 1, log(1 - x) is held at log epsilon.
    double tail = 0.0;
    if (b != 1.0) tail = (b - 1.0) * (x > 1.0 - epsilon ? numLog(epsilon) : numLog1p(-x));
    // a or b not positive: no beta distribution (numLogBeta's failure mark).
    const double logBeta = numLogBeta(a, b);
    if (logBeta == NUM_LOG_BETA_FAILURE) return MISSING_DOT;
    return head + tail - logBeta;
}

// Inverse gamma of shape alpha and scale beta.
double logInverseGammaPrior(double alpha, double beta, double x, double epsilon)
{
    const double logScale = numClampedLog(beta, epsilon);
    const double logX = numClampedLog(x, epsilon);
    if (engIsMissing(logScale) || engIsMissing(logX)) return MISSING_DOT;
    // A shape that is not positive: no inverse gamma distribution (numLogGamma's failure mark).
    const double logGammaShape = numLogGamma(alpha);
    if (logGammaShape == NUM_LOG_GAMMA_FAILURE) return MISSING_DOT;
    return alpha * logScale - beta / x - logGammaShape - (1.0 + alpha) * logX;
}

}  // namespace

double bayLogPriorDensity(int32_t code, const double* parameters, double x, double epsilon)
{
    const double p1 = parameters[0], p2 = parameters[1];
    switch (code) {
        case DIST_NORMAL: return logNormalPrior(p1, p2, x, epsilon);
        case DIST_GAMMA: return logGammaPrior(p1, p2, x, epsilon);
        case DIST_BETA: return logBetaPrior(p1, p2, x, epsilon);
        case DIST_INVERSE_GAMMA: return logInverseGammaPrior(p1, p2, x, epsilon);
        default: return MISSING_DOT;  // the uniform and every code without a density here
    }
}
