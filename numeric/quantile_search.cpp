// A root finder for distribution functions on the logit scale of a probability:
// bracketing by geometric steps, then interpolation between the bracket ends, linear
// in x or in log x. Also e^x - 1.
#include <cmath>
#include <cstdint>

#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/gamma_quantile.h"
#include "numeric/matherr.h"

namespace {

// Floor for the caller's tolerance: numQuantileSearch raises smaller values to it before the first
// evaluation.
inline constexpr double SMALLEST_TOLERANCE = NUM_ROOT_ROUNDOFF;
inline constexpr double LOWEST_PROBABILITY = NUM_ROUNDOFF;
// Together with LOWEST_PROBABILITY it keeps p / (1 - p) positive and finite; at this limit the
// logit is about 20.7.
inline constexpr double HIGHEST_PROBABILITY = 0.999999999;
// Strictly below 0, so that 1 - e^l stays positive and its logarithm finite.
inline constexpr double HIGHEST_LOG_PROBABILITY = -2.0 * NUM_ROUNDOFF;
// Applies separately to the bracketing steps and to the interpolation steps.
inline constexpr int STEP_LIMIT = 70;
inline constexpr int GUARD_HALVINGS = 10;
// Caps a logarithmic interpolation at a factor of e^5, about 148, above the low end.
inline constexpr double LARGEST_LOG_STEP = 5.0;
inline constexpr double EXPM1_TAYLOR_BOUND = 0.01;

// Logit of the lower-tail probability that a value on the scale of the mode stands
// for; *clamped receives the value clamped away from 0 and 1.
double logitOf(int32_t mode, double value, double* clamped)
{
    if (mode == QUANTILE_OF_PROBABILITY) {
        const double p = std::fmin(std::fmax(value, LOWEST_PROBABILITY), HIGHEST_PROBABILITY);
        *clamped = p;
        return numLog(p / (1.0 - p));
    }
    const double l = std::fmin(value, HIGHEST_LOG_PROBABILITY);
    *clamped = l;
    const double other = numLog(-numExpm1(l));  // log of the complementary probability
    // Both modes give log p - log(1 - p). For l = log 0.25 as a lower tail this is -1.386 + 0.288
    // = -1.099; as an upper tail the sign turns.
    return (mode == QUANTILE_OF_LOG_LOWER) ? l - other : other - l;
}

struct Evaluation {
    double logit;
    bool close;  // near enough to the target to end the search
};

// Evaluates the callback at x and fills e; returns 1 if the callback fails or yields NaN. The
// result arrives in *s->value, the same place that held the caller's target, so the target must be
// passed in separately. Needs s->tolerance and s->targetLogit set beforehand.
int evaluateAt(QuantileSearchState* s, double target, double x, Evaluation* e)
{
    s->trial = x;
    if (s->evaluate(x, s->data, s->value) != 0) return 1;
    const double value = *s->value;
    if (std::isnan(value)) return 1;
    e->logit = logitOf(s->mode, value, &s->clampedValue);
    // A probability is compared with the target itself, relative to its size and before clamping;
    // the log modes compare logits, with an absolute tolerance while the target logit is below 1
    // in size.
    if (s->mode == QUANTILE_OF_PROBABILITY)
        e->close = std::fabs(value - target) < s->tolerance * std::fabs(target);
    else
        e->close = std::fabs(e->logit - s->targetLogit) < s->tolerance * std::fmax(1.0, std::fabs(s->targetLogit));
    return 0;
}

int failWith(QuantileSearchState* s, int32_t code)
{
    s->errorCode = code;
    return 1;
}

// Sets trial again because the bisection guard may have evaluated another point after x.
int succeedAt(QuantileSearchState* s, double x)
{
    s->trial = x;
    s->errorCode = 0;
    return 0;
}

// Stores two evaluated points as the bracket ends, the lower logit first.
void setBracket(QuantileSearchState* s, double x1, double l1, double x2, double l2)
{
    // Ordered by logit, not by x: for a function that falls with x, lowEnd is the larger x.
    if (l1 <= l2) {
        s->lowEnd = x1, s->lowLogit = l1, s->highEnd = x2, s->highLogit = l2;
    } else {
        s->lowEnd = x2, s->lowLogit = l2, s->highEnd = x1, s->highLogit = l1;
    }
}

// Point where the straight line through the two ends reaches the target logit. With logits -1 and
// 3, target 0 and ends 2 and 32, the ratio is 0.25: linear gives 2 + 30 * 0.25 = 9.5, logarithmic
// 2 * 16^0.25 = 4.
double interpolate(const QuantileSearchState* s)
{
    const double ratio = (s->targetLogit - s->lowLogit) / (s->highLogit - s->lowLogit);
    if (s->interpolation == QUANTILE_LINEAR) return s->lowEnd + (s->highEnd - s->lowEnd) * ratio;
    return s->lowEnd * numExp(std::fmin(LARGEST_LOG_STEP, numLog(s->highEnd / s->lowEnd) * ratio));
}

}  // namespace

double numExpm1(double x)
{
    // Near 0 the subtraction would cancel leading digits, so the series up to x^6/720 takes over;
    // at 0.01 the first omitted term is about 2e-16 of the result.
    if (std::fabs(x) > EXPM1_TAYLOR_BOUND) return numExp(x) - 1.0;
    return x * (1.0 + x / 2.0 * (1.0 + x / 3.0 * (1.0 + x / 4.0 * (1.0 + x / 5.0 * (1.0 + x / 6.0)))));
}

// Finds x whose distribution value matches *s->value, read according to s->mode. Returns 0 with
// the root in s->trial, or 1 with the reason in s->errorCode. The state is working storage: the
// tolerance, the bracket ends and *s->value are overwritten, so a second search needs them set
// again.
int numQuantileSearch(QuantileSearchState* s)
{
    s->errorCode = 0;
    const double target = *s->value;
    switch (s->mode) {
    case QUANTILE_OF_PROBABILITY:
        // The negated comparison also refuses NaN, as does the one for the log modes; 0 and 1 have
        // no finite logit.
        if (!(target > 0.0 && target < 1.0)) return failWith(s, QUANTILE_ERROR_STEPS);
        s->targetLogit = numLog(target / (1.0 - target));
        break;
    case QUANTILE_OF_LOG_LOWER:
    case QUANTILE_OF_LOG_UPPER:
        if (!(target < 0.0)) return failWith(s, QUANTILE_ERROR_STEPS);
        s->targetLogit = (s->mode == QUANTILE_OF_LOG_LOWER) ? target - numLog(-numExpm1(target))
                                                             : numLog(-numExpm1(target)) - target;
        break;
    default:
        return failWith(s, QUANTILE_ERROR_STEPS);
    }
    s->tolerance = std::fmax(s->tolerance, SMALLEST_TOLERANCE);
    const double lambda = s->targetLogit;
    Evaluation e{};

    if (s->bothEndsGiven) {
        Evaluation low{}, high{};
        if (evaluateAt(s, target, s->lowEnd, &low) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
        if (low.close) return succeedAt(s, s->lowEnd);
        if (evaluateAt(s, target, s->highEnd, &high) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
        if (high.close) return succeedAt(s, s->highEnd);
        // Interpolation in log x needs two ends on one side of 0.
        const bool sameSide = (s->lowEnd > 0.0 && s->highEnd > 0.0) || (s->lowEnd < 0.0 && s->highEnd < 0.0);
        if (s->interpolation != QUANTILE_LINEAR && !sameSide) return failWith(s, QUANTILE_ERROR_START);
        setBracket(s, s->lowEnd, low.logit, s->highEnd, high.logit);
    } else {
        // The callback runs first, since it supplies s->start for the checks after it.
        if (s->startPoint(s) != 0 || engIsMissing(s->start) || std::isnan(s->start) || s->start < s->lowerBound)
            return failWith(s, QUANTILE_ERROR_START);
        double x = s->start;
        double up = s->growFactor;      // factor that moves x upward
        double down = s->shrinkFactor;  // and downward
        if (s->interpolation == QUANTILE_LINEAR) {
            // The value at 0 tells on which side of 0 the root lies; below 0 the
            // factors exchange their roles.
            if (evaluateAt(s, target, 0.0, &e) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
            if (e.close) return succeedAt(s, 0.0);
            x = std::fabs(x);
            if (e.logit > lambda) {
                x = -x;
                // Below 0, growing the magnitude moves x down: with a grow factor of 2, -2 becomes
                // -4.
                up = s->shrinkFactor;
                down = s->growFactor;
            }
        }
        if (evaluateAt(s, target, x, &e) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
        if (e.close) return succeedAt(s, x);
        // The direction is chosen once, from the side of the target on which the start lies.
        const bool upward = e.logit < lambda;
        double previous = x, previousLogit = e.logit;
        for (int step = 0;; ++step) {
            if (step >= STEP_LIMIT) return failWith(s, QUANTILE_ERROR_STEPS);
            x *= upward ? up : down;
            if (evaluateAt(s, target, x, &e) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
            if (e.close) return succeedAt(s, x);
            // The target has been crossed, so the last two points enclose it: starting at 1 with
            // factor 2 and crossing at 8 gives the ends 4 and 8.
            if (upward ? e.logit > lambda : e.logit < lambda) break;
            previous = x;
            previousLogit = e.logit;
        }
        setBracket(s, previous, previousLogit, x, e.logit);
    }

    // The latest evaluated point, against which the first interpolated x is tested for
    // convergence.
    double last = s->trial;
    bool lowMoved = false;
    for (int step = 0; step < STEP_LIMIT; ++step) {
        double x = interpolate(s);
        if (evaluateAt(s, target, x, &e) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
        if (e.close) return succeedAt(s, x);
        if (s->bisectionGuard) {
            // Also try the midpoint, moved toward the end that moved last while its
            // value equals the fixed end's, and keep the better of the two points.
            const double moving = lowMoved ? s->lowEnd : s->highEnd;
            // A midpoint with exactly this logit lies on a flat stretch, for instance where values
            // are clamped, and says nothing new about the root.
            const double fixedLogit = lowMoved ? s->highLogit : s->lowLogit;
            double mid = 0.5 * (s->lowEnd + s->highEnd);
            Evaluation m{};
            if (evaluateAt(s, target, mid, &m) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
            // Each halving cuts the distance to the moving end by half; after all ten it is 1/2048
            // of the bracket.
            for (int h = 0; h < GUARD_HALVINGS && !m.close && m.logit == fixedLogit; ++h) {
                mid = 0.5 * (mid + moving);
                if (evaluateAt(s, target, mid, &m) != 0) return failWith(s, QUANTILE_ERROR_STEPS);
            }
            if (m.close) return succeedAt(s, mid);
            if (std::fabs(m.logit - lambda) < std::fabs(e.logit - lambda)) {
                x = mid;
                e = m;
            }
        }
        // Ends the search when x has hardly moved since the previous step or its logit is
        // relatively close to the target; taken before last is overwritten.
        const bool final = std::fabs(x - last) < s->tolerance * std::fabs(x) ||
                           std::fabs(e.logit - lambda) < s->valueTolerance * std::fmax(std::fabs(lambda), std::fabs(e.logit));
        // The new point replaces the end on its own side of the target, so a bracket that encloses
        // the target keeps doing so.
        lowMoved = e.logit < lambda;
        if (lowMoved) {
            s->lowEnd = x;
            s->lowLogit = e.logit;
        } else {
            s->highEnd = x;
            s->highLogit = e.logit;
        }
        last = x;
        if (final) return succeedAt(s, x);
    }
    return failWith(s, QUANTILE_ERROR_STEPS);
}
