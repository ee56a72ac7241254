// Numerical integration by the trapezoidal rule in a transformed variable with
// geometrically spaced nodes, refined by halving the step, with optional rescaling of
// every partial sum when the integrand raises its exponent scale.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric/constants.h"
#include "numeric/gamma_quantile.h"
#include "numeric/matherr.h"

namespace {

inline constexpr double OVERFLOW_BOUND = NUM_HUGE;  // nodes and sums beyond it fail
inline constexpr double ONE_THIRD = 0.33333333333333;
inline constexpr double EXP_UNDERFLOW = NUM_EXP_UNDERFLOW_EDGE;
inline constexpr double EXP_OVERFLOW = NUM_LOG_LARGEST_DOUBLE;
inline constexpr double CENTRE_MARGIN = NUM_ROOT_ROUNDOFF;  // a centre this close to b counts as b
inline constexpr double TIGHT_EXPONENT = 0.75;

// Partial sums that a raised exponent scale must rescale, besides those in the problem.
struct Running {
    double passSum = 0.0;        // the finished sweeps of the current pass
    double window[3] = {0, 0, 0};  // the last three terms of the current sweep
    double previousEstimate = 0.0;
};

struct Node {
    double t;
    double weight;
};

// The node at offset s of the transformed variable; false when e^s leaves the double
// range, which fails the integration as a node beyond OVERFLOW_BOUND does.
bool nodeAt(const IntegrationProblem* p, double s, Node* node)
{
    if (p->transform == INTEGRATE_ADDITIVE) {
        *node = {p->shift + s, 1.0};
        return true;
    }
    if (!(s < EXP_OVERFLOW)) return false;
    const double u = p->shift * numExp(s);
    if (p->transform == INTEGRATE_FROM_LOWER) {
        *node = {p->lower + u, u};
    } else {
        *node = {(u * p->upper + p->lower) / (1.0 + u), u / ((1.0 + u) * (1.0 + u))};
    }
    return true;
}

bool onLimit(const IntegrationProblem* p, double t)
{
    if (p->transform == INTEGRATE_ADDITIVE) return false;
    return t == p->lower || (p->transform == INTEGRATE_BETWEEN && t == p->upper);
}

// Calls the integrand; when it has raised its exponent, every partial sum follows.
int callIntegrand(IntegrationProblem* p, void* data, double t, Running& r, double* value)
{
    if (p->integrand(t, data, value) != 0) return 1;
    if (!p->rescale || p->exponent == p->previousExponent) return 0;
    const double argument =
        -(static_cast<double>(p->exponent) - static_cast<double>(p->previousExponent)) * p->logBase;
    if (!(argument < EXP_OVERFLOW)) return 1;
    const double factor = (argument < EXP_UNDERFLOW) ? 0.0 : numExp(argument);
    p->sum *= factor;
    p->lastTerm *= factor;
    p->estimate *= factor;
    r.passSum *= factor;
    r.previousEstimate *= factor;
    for (double& w : r.window) w *= factor;
    p->previousExponent = p->exponent;
    return 0;
}

// Adds the terms at offsets first, first + delta, ... until the last three are
// negligible against the pass's sum or the limit is reached. Counts the terms.
int sweep(IntegrationProblem* p, void* data, double first, double delta, int32_t limit, Running& r, int64_t* terms)
{
    p->sum = 0.0;
    for (double& w : r.window) w = 0.0;
    for (int32_t k = 0; k < limit; ++k) {
        Node node;
        if (!nodeAt(p, first + k * delta, &node) || !(std::fabs(node.t) <= OVERFLOW_BOUND)) return 1;
        double term = 0.0;
        if (onLimit(p, node.t)) {
            p->endPoint = {1, node.t, 0.0};
            if (p->endPointFails && std::fabs(p->lastTerm) > p->thirdTolerance * std::fabs(r.passSum + p->sum)) return 1;
        } else {
            double f;
            if (callIntegrand(p, data, node.t, r, &f) != 0) return 1;
            term = f * node.weight;
        }
        p->sum += term;
        p->lastTerm = term;
        r.window[k % 3] = term;
        ++*terms;
        const double total = r.passSum + p->sum;
        if (!(std::fabs(total) <= OVERFLOW_BOUND)) return 1;
        if (k >= 2 &&
            p->thirdTolerance * std::fabs(total) >= std::fabs(r.window[0]) + std::fabs(r.window[1]) + std::fabs(r.window[2]))
            break;
    }
    r.passSum += p->sum;
    return 0;
}

// Constants of a run and the transformed centre.
void prepare(IntegrationProblem* p)
{
    p->thirdTolerance = p->tolerance * ONE_THIRD;
    p->width = p->upper - p->lower;
    p->step = p->initialStep;
    p->halfStep = 0.5 * p->step;
    p->termLimitUp = INTEGRATE_INITIAL_TERM_LIMIT;
    p->termLimitDown = INTEGRATE_INITIAL_TERM_LIMIT;
    p->refinementsMade = 0;
    p->abort = 0;
    p->endPoint = {0, 0.0, 0.0};
    p->previousExponent = p->exponent;
    if (p->rescale) {
        p->logBase = numLog(p->base);
        p->inverseLogBase = 1.0 / p->logBase;
    }
    switch (p->transform) {
    case INTEGRATE_FROM_LOWER:
        p->shift = (p->centre - p->lower > 0.0) ? p->centre - p->lower : p->initialStep;
        break;
    case INTEGRATE_BETWEEN: {
        const bool nearUpper = std::fabs(p->upper - p->centre) <= CENTRE_MARGIN * std::fabs(p->upper);
        const double u = nearUpper ? -1.0 : (p->centre - p->lower) / (p->upper - p->centre);
        p->shift = (u < 0.0) ? 1.0 : u;
        break;
    }
    default:
        p->shift = p->centre;
        break;
    }
}

// Centre term and the two sweeps outward: estimate = step * sum.
int firstPass(IntegrationProblem* p, void* data, Running& r, int64_t* terms)
{
    r.passSum = 0.0;
    Node centre;
    if (!nodeAt(p, 0.0, &centre) || !(std::fabs(centre.t) <= OVERFLOW_BOUND)) return 1;
    if (!onLimit(p, centre.t)) {
        double f;
        if (callIntegrand(p, data, centre.t, r, &f) != 0) return 1;
        r.passSum = f * centre.weight;
        p->lastTerm = r.passSum;
    }
    if (sweep(p, data, p->step, p->step, p->termLimitUp, r, terms) != 0) return 1;
    if (sweep(p, data, -p->step, -p->step, p->termLimitDown, r, terms) != 0) return 1;
    p->estimate = p->step * r.passSum;
    return 0;
}

// Rescaling works on the log scale of its base, which must be positive and not 1.
bool rescaleBaseValid(const IntegrationProblem* p)
{
    return !p->rescale || (p->base > 0.0 && p->base != 1.0);
}

int fail(IntegrationProblem* p)
{
    p->abort = 1;
    return 1;
}

}  // namespace

int numIntegrate(IntegrationProblem* p, double* result)
{
    if (!p || !p->integrand || !(p->initialStep > 0.0) || !(p->tolerance > 0.0) || !rescaleBaseValid(p)) return 1;
    prepare(p);
    const double convergence =
        (p->selector == INTEGRATE_TIGHT_SELECTOR) ? numPow(p->tolerance, TIGHT_EXPONENT) : std::sqrt(p->tolerance);
    const int64_t termBound = std::max<int64_t>(INTEGRATE_MIN_TOTAL_TERMS, p->termLimit);

    Running r;
    int64_t terms = 1;
    if (firstPass(p, p->data, r, &terms) != 0 || terms > termBound) return fail(p);

    for (;;) {
        if (p->refinementsMade >= p->refinementsAllowed) return fail(p);
        // Midpoints of the current step in both directions, with doubled term limits.
        p->termLimitUp = static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(p->termLimitUp), INT32_MAX));
        p->termLimitDown = static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(p->termLimitDown), INT32_MAX));
        p->halfStep = 0.5 * p->step;
        r.passSum = 0.0;
        r.previousEstimate = p->estimate;
        terms = 0;
        if (sweep(p, p->data, p->halfStep, p->step, p->termLimitUp, r, &terms) != 0) return fail(p);
        if (sweep(p, p->data, -p->halfStep, -p->step, p->termLimitDown, r, &terms) != 0) return fail(p);
        if (terms > termBound) return fail(p);
        p->estimate = (p->step * r.passSum + r.previousEstimate) * 0.5;
        p->step = p->halfStep;
        ++p->refinementsMade;

        const double scaled = (p->transform == INTEGRATE_BETWEEN) ? p->estimate * p->width : p->estimate;
        if (!(std::fabs(scaled) > 0.0) || !std::isfinite(scaled)) return fail(p);
        const double change = std::fabs(p->estimate - r.previousEstimate);
        p->relativeChange = change / std::fabs(p->estimate);
        p->logResult = numLog(std::fabs(scaled)) * (p->rescale ? p->inverseLogBase : 1.0) +
                       (p->rescale ? static_cast<double>(p->exponent) : 0.0);
        const double bound = convergence * std::fabs(p->estimate);
        const bool converged = (p->convergenceMode == 0) ? change < std::max(bound, p->tolerance) : change < bound;
        if (converged || (p->acceptSmallLog && std::fabs(p->logResult) < p->tolerance)) {
            *result = p->rescale ? p->logResult : scaled;
            return 0;
        }
    }
}

int numIntegrateFirstPass(int restart, IntegrationProblem* p, void* argument)
{
    if (!p || !p->integrand || !rescaleBaseValid(p)) return 1;
    if (restart) {
        prepare(p);
    } else {
        p->step = p->initialStep;
        p->thirdTolerance = p->tolerance * ONE_THIRD;
    }
    Running r;
    int64_t terms = 1;
    if (firstPass(p, argument, r, &terms) != 0) return fail(p);
    p->rawEstimate = p->estimate;
    return 0;
}
