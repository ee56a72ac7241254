// Moment starting values of the folded normal, whose two moments have no closed-form
// inverse. For Y = |X|, X normal with location mu and variance sigma^2, theta = mu/sigma:
//   E|Y|  = sigma h(theta),  h(theta) = sqrt(2/pi) e^(-theta^2/2) - theta (1 - 2 Phi(theta)),
//   E Y^2 = sigma^2 (1 + theta^2),
// so ratio(theta) = h^2 / (1 + theta^2) = (E|Y|)^2 / E Y^2 depends on theta alone. It
// rises from 2/pi at theta = 0 to 1 as theta grows, and h'(theta) = -(1 - 2 Phi(theta)).
// A temporary optimizer of the host minimizes (ratio(theta) - target)^2 over
// [1e-6, largest double] from theta = 2, the target being the data's ratio of the
// squared mean to the mean square. Then sigma^2 = mean square / (1 + theta^2) and
// mu = sigma theta, and the linear predictor is the link of mu: the data's moments and
// the solved location are on the mean scale whatever the model's link.
#include <cmath>

#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/state.h"
#include "estimation/starting_values.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "likelihood/links.h"
#include "numeric/constants.h"
#include "numeric/matherr.h"
#include "numeric/normal.h"

namespace {

constexpr char16_t kOptimizerService[] = u"ostrand";
constexpr int64_t kOptimizerServiceUnits = 7;

constexpr double kSqrtTwoOverPi = 0.7978845608028654;
constexpr double kThetaLower = 1e-6;
constexpr double kThetaUpper = NUM_LARGEST_DOUBLE;
constexpr double kThetaStart = 2.0;
// The optimizer stops once the equation's residual is below 1e-10 (squared, the
// objective) and not on a gradient of the default size: the gradient of the squared
// residual falls with the cube of theta, and the default stopped far short of the
// root for ratios near 1.
constexpr double kResidualSquared = 1e-20;
constexpr double kGradientFloor = 1e-16;

// h(theta) / theta and 1/theta^2 carry the ratio for theta above 1, where theta^2
// would overflow long before the ratio leaves 1.
struct RatioTerms {
    double ratio;      // h^2 / (1 + theta^2)
    double f;          // h / (1 + theta^2)
    double fTheta;     // f theta
    double tail;       // 1 - 2 Phi(theta)
};

RatioTerms ratioTerms(double theta)
{
    const double t = std::fabs(theta);
    const double tail = 1.0 - 2.0 * numNormalCdf(t);
    // Far out theta^2 overflows to infinity, whose exponential numExp takes as 0.
    const double h = kSqrtTwoOverPi * numExp(-0.5 * t * t) - t * tail;
    RatioTerms r{};
    r.tail = theta < 0.0 ? -tail : tail;
    if (t <= 1.0) {
        const double q = 1.0 + t * t;
        r.f = h / q;
        r.ratio = h * r.f;
        r.fTheta = r.f * theta;
    } else {
        const double inverse = 1.0 / t;
        const double g = h * inverse;                    // h / theta
        const double q = 1.0 + inverse * inverse;        // (1 + theta^2) / theta^2
        r.ratio = g * g / q;
        r.f = g * inverse / q;
        r.fTheta = (theta < 0.0 ? -g : g) / q;
    }
    return r;
}

MomentEquationContext* contextOf(Optimizer* optimizer)
{
    return static_cast<MomentEquationContext*>(optimizer->options->context);
}

void storeObjective(Optimizer* optimizer, double value)
{
    optimizer->evaluation->objective = value;
    if (optimizer->progress->objective) *optimizer->progress->objective = value;
}

// The host optimizer, loading the service on the instance's first use.
OptimizerLibraryOps* optimizerLibrary(EngineState* state)
{
    if (!state->optimizerLibrary) {
        KernelOps* kernel = engKernel();
        if (!kernel || !kernel->loadExtension) return nullptr;
        state->optimizerLibrary =
            kernel->loadExtension(kernel, kOptimizerService, kOptimizerServiceUnits, state->journal);
    }
    return reinterpret_cast<OptimizerLibraryOps*>(state->optimizerLibrary);
}

bool converged(int32_t rc)
{
    if (rc == OPTIM_RC_MAX_TIME || rc == OPTIM_RC_MAX_ITER) rc = OPTIM_RC_GCONV;
    // All parameters active is the lower bound itself, the solution when the data's
    // ratio lies at or below 2/pi.
    return rc >= 0 && rc <= OPTIM_RC_ALL_ACTIVE;
}

// Minimizes the squared moment equation with the temporary optimizer from theta = 2:
// theta, or MISSING_DOT when the optimizer cannot be had or does not converge.
double solveTheta(EngineState* state, Optimizer* optimizer, double target)
{
    double theta = kThetaStart;
    const double lower = kThetaLower;
    const double upper = kThetaUpper;
    MomentEquationContext context{state, optimizer, target};
    OptimizerOps* ops = optimizer->ops;
    OptimizerOptions* o = optimizer->options;
    if (ops->initOptions) ops->initOptions(optimizer, o);
    OptimizerCallbackOps* callbacks = optimizer->callbacks;
    callbacks->getConstraintRow = nullptr;
    callbacks->computeObjective = mleFoldedNormalObjective;
    callbacks->computeGradient = mleFoldedNormalGradient;
    callbacks->computeHessian = nullptr;
    callbacks->afterIteration = nullptr;
    o->gradientGivesObjective = 1;
    if (const OptimizationSettings* s = state->options.optimization) o->technique = static_cast<int32_t>(s->technique);
    o->parameterCount = 1;
    o->functionCount = 1;
    o->useBounds = 1;
    o->absConv = kResidualSquared;
    o->absGConv = kGradientFloor;
    o->parameters = &theta;
    o->lowerBounds = &lower;
    o->upperBounds = &upper;
    o->context = &context;
    if (ops->prepare && ops->prepare(optimizer) != 0) return MISSING_DOT;
    const int32_t rc = ops->optimize ? ops->optimize(optimizer, &theta) : OPTIM_RC_NO_OPERATION;
    o->parameters = nullptr;
    o->lowerBounds = o->upperBounds = nullptr;
    o->context = nullptr;
    if (!converged(rc) || !std::isfinite(theta) || theta <= 0.0) return MISSING_DOT;
    return theta;
}

// Writes value into the parameter vector's slot when it is there and still missing:
// values given by the user or the client stay.
void fillMissingSlot(const EngineState* state, int32_t offset, double value)
{
    const FitVector* fit = state->fitVector;
    if (!fit || !fit->values || offset < 0 || offset >= fit->parameterCount) return;
    if (engIsMissing(fit->values[offset])) fit->values[offset] = value;
}

}  // namespace

int32_t mleFoldedNormalObjective(Optimizer* optimizer)
{
    const double e = ratioTerms(optimizer->options->parameters[0]).ratio - contextOf(optimizer)->target;
    storeObjective(optimizer, e * e);
    optimizer->progress->evaluations += 1;
    return OPTIM_CB_OK;
}

int32_t mleFoldedNormalGradient(Optimizer* optimizer)
{
    const RatioTerms r = ratioTerms(optimizer->options->parameters[0]);
    const double e = r.ratio - contextOf(optimizer)->target;
    storeObjective(optimizer, e * e);
    optimizer->evaluation->gradient[0] = 2.0 * e * 2.0 * r.f * (-r.fTheta - r.tail);
    return OPTIM_CB_OK;
}

bool mleSolveFoldedNormalMoments(EngineState* state, ModelRecord* model, double* eta, double* scale)
{
    const auto* effects = static_cast<const EffectTable*>(model->designEffects);
    if (!effects || effects->momentEquation == 0 || !model->summary) return false;
    const ResponseSummary& r = model->summary[0];
    if (!(r.weightTotal > 0.0)) return false;
    const double mean = r.weightedSum / r.weightTotal;
    const double meanSquare = r.weightedSquares / r.weightTotal;
    if (!std::isfinite(mean) || !std::isfinite(meanSquare) || !(meanSquare > 0.0)) return false;

    OptimizerLibraryOps* library = optimizerLibrary(state);
    if (!library || !library->createOptimizer) return false;
    Optimizer* optimizer = library->createOptimizer(library, 0);
    if (!optimizer) return false;
    const double theta = solveTheta(state, optimizer, mean * mean / meanSquare);
    if (optimizer->ops->destroy) optimizer->ops->destroy(&optimizer);
    if (engIsMissing(theta)) return false;

    const double variance = meanSquare / (theta * theta + 1.0);
    const double location = std::sqrt(variance) * theta;
    const double epsilon = state->options.tolerances->epsilon;
    const double predictor = likLink(model, location, epsilon);
    if (engIsMissing(predictor) || !std::isfinite(variance)) return false;
    *eta = predictor;
    *scale = variance;
    fillMissingSlot(state, model->meanOffset, *eta);
    if (model->hasScale) fillMissingSlot(state, model->scaleOffset, variance);
    return true;
}
