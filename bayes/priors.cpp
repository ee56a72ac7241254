// The prior distributions: the check of a prior's parameters with its moments and the
// note on values that cannot be used, and the log densities.
#include "bayes/priors.h"

#include <cmath>
#include <utility>

#include "bayes/prior_lists.h"
#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/distributions.h"
#include "engine/mcmc_buffers.h"
#include "engine/report.h"
#include "engine/state.h"
#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"

namespace {

// A prior's parameter as the note shows it: the locale's text in a field of 12 units.
constexpr int64_t kPriorValueUnits = 12;

constexpr int32_t kIncomplete = -1;  // a parameter is missing
constexpr int32_t kInvalid = static_cast<int32_t>(msgStatus(VARNIX_INVALID_PRIORPARMS));

bool conditionalOnVariance(const EngineState* state)
{
    const BayesOptions* options = state->options.bayes;
    return state->dataScaleMeans && options && options->conditionalPrior;
}

// The catalog message of a prior's display name; 0 for a code that is no prior. The
// inverse gamma is a prior only and has no label of a model's distribution.
uint32_t priorName(int32_t code)
{
    switch (code) {
        case DIST_NORMAL: return VARNIX_Dist_Normal;
        case DIST_GAMMA: return VARNIX_Dist_Gamma;
        case DIST_BETA: return VARNIX_Dist_Beta;
        case DIST_UNIFORM: return VARNIX_Dist_Uniform;
        case DIST_INVERSE_GAMMA: return VARNIX_Dist_InvGamma;
        default: return 0;
    }
}

// The moments of a prior whose two parameters are present and valid.
void setMoments(ParameterPrior* prior)
{
    const double a = prior->parameter1, b = prior->parameter2;
    switch (prior->distribution) {
        case DIST_GAMMA:
            prior->priorMean = a / b;
            prior->priorVariance = a / (b * b);
            break;
        case DIST_BETA: {
            const double m = a / (a + b);
            prior->priorMean = m;
            prior->priorVariance = m * (1.0 - m) / (a + b + 1.0);
            break;
        }
        case DIST_INVERSE_GAMMA:
            if (a > 1.0) prior->priorMean = b / (a - 1.0);
            if (a > 2.0) prior->priorVariance = prior->priorMean * prior->priorMean / (a - 2.0);
            break;
        case DIST_UNIFORM:
            prior->priorMean = 0.5 * (a + b);
            prior->priorVariance = (b - a) * (b - a) / 12.0;
            break;
        default: break;
    }
}

// A present parameter below epsilon is invalid: it becomes missing.
bool rejectBelow(double* parameter, double epsilon)
{
    if (engIsMissing(*parameter) || !(*parameter < epsilon)) return false;
    *parameter = MISSING_DOT;
    return true;
}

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

void bayReportPriorValues(EngineState* state, int32_t code, double p1, double p2)
{
    char16_t first[kPriorValueUnits], second[kPriorValueUnits];
    const int64_t n1 = engFormatNumberField(state->locale, p1, first, kPriorValueUnits);
    const int64_t n2 = engFormatNumberField(state->locale, p2, second, kPriorValueUnits);
    int64_t nameLength = 0;
    const uint32_t name = priorName(code);
    if (name == 0 || !state->journal ||
        engFormatMessage(state->journal, msgStatus(name), state->textBuffer, TEXT_BUFFER_UNITS - 1, &nameLength) != 0)
        nameLength = 0;
    if (nameLength < 0) nameLength = 0;
    if (nameLength > TEXT_BUFFER_UNITS - 1) nameLength = TEXT_BUFFER_UNITS - 1;
    state->textLength = nameLength;
    engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_INVALID_PRIORPARMS), static_cast<int>(n1 < 0 ? 0 : n1), first,
                     static_cast<int>(n2 < 0 ? 0 : n2), second, static_cast<int>(nameLength), state->textBuffer);
}

int64_t bayPriorNameText(EngineState* state, int32_t code, char16_t* text, int64_t capacity)
{
    const uint32_t name = priorName(code);
    int64_t length = 0;
    if (name == 0 || !state->journal || capacity <= 0 ||
        engFormatMessage(state->journal, msgStatus(name), text, capacity, &length) != 0)
        return 0;
    return length < 0 ? 0 : (length > capacity ? capacity : length);
}

int32_t bayCheckPrior(EngineState* state, ParameterPrior* prior, int32_t report)
{
    const double epsilon = state->options.tolerances->epsilon;
    const double given1 = prior->parameter1, given2 = prior->parameter2;
    prior->priorMean = prior->priorVariance = MISSING_DOT;
    const int32_t status = engIsMissing(given1) || engIsMissing(given2) ? kIncomplete : 0;

    bool invalid = false;
    switch (prior->distribution) {
        case DIST_NORMAL:
            invalid = rejectBelow(&prior->parameter2, epsilon);
            if (invalid) break;
            prior->priorMean = prior->parameter1;
            if (!conditionalOnVariance(state)) prior->priorVariance = prior->parameter2;
            return status;
        case DIST_GAMMA:
        case DIST_BETA:
        case DIST_INVERSE_GAMMA:
            invalid = rejectBelow(&prior->parameter1, epsilon);
            invalid = rejectBelow(&prior->parameter2, epsilon) || invalid;
            if (invalid) break;
            if (status == 0) setMoments(prior);
            return status;
        case DIST_UNIFORM:
            if (status != 0) return status;
            if (prior->parameter1 > prior->parameter2) std::swap(prior->parameter1, prior->parameter2);
            setMoments(prior);
            return status;
        default: return status;  // no check for the code
    }
    if (report) bayReportPriorValues(state, prior->distribution, given1, given2);
    return kInvalid;
}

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
