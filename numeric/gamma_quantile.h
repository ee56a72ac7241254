// The gamma(shape, scale 1) distribution on the log scale: log tail probabilities,
// log density and quantiles, with the general tools they rest on: a trapezoidal
// integration engine in transformed variables with exponent rescaling, and a root
// finder that works on the logit scale of a probability.
#pragma once
#include <cstdint>

struct IntegrationProblem;

// Request bits of GammaProblem.requests (valid values 1 to 15).
inline constexpr uint32_t GAMMA_TAILS = 1;
inline constexpr uint32_t GAMMA_LOG_DENSITY = 2;
inline constexpr uint32_t GAMMA_QUANTILE_BRACKETING = 4;  // of `probability`, a lower-tail probability
inline constexpr uint32_t GAMMA_QUANTILE_SEARCH = 8;      // of `upperProbability`, by numQuantileSearch

// Method of the last numGammaLogTails.
enum GammaTailMethod : int32_t {
    GAMMA_METHOD_SERIES = 0,
    GAMMA_METHOD_NORMAL = 2,
    GAMMA_METHOD_FRACTION_Q = 3,
    GAMMA_METHOD_FRACTION_P = 4,
};

struct GammaProblem {
    uint32_t requests;
    double probability;       // lower-tail probability whose quantile is wanted
    double x;                 // point of tails and density; receives the quantile
    double shape;
    double logLower;          // out: log P(shape, x)
    double logUpper;          // out: log Q(shape, x)
    double logDensity;        // out
    double tolerance;         // relative; at least 8.881784197001256e-16
    double upperProbability;  // upper-tail probability whose quantile is wanted
    double shapeMinusOne;     // work
    double lastApproximant;   // work: last approximant of numGammaLogTails
    int32_t tailMethod;       // work: a GammaTailMethod
    double growFactor;        // bracket expansion factor
    double shrinkFactor;      // bracket contraction factor
    IntegrationProblem* integration;  // the running integration, for the integrand
    double floor;             // absolute floor of the quantile convergence test
};

// Integrand: 0 on success. With rescaling on it keeps the current scale exponent E in
// the problem and returns f(t) base^-E.
using IntegrandFn = int (*)(double t, void* data, double* value);

// Transforms of numIntegrate.
enum IntegrationTransform : int32_t {
    INTEGRATE_ADDITIVE = 1,     // t = u, nodes u + k h, over the whole line
    INTEGRATE_FROM_LOWER = 2,   // t = a + u, u = c e^(k h), weight u: from a to infinity
    INTEGRATE_BETWEEN = 3,      // t = (u b + a)/(1 + u), weight u/(1 + u)^2, times b - a: over (a, b)
};

inline constexpr int32_t INTEGRATE_TIGHT_SELECTOR = 1234567;  // convergence at tau^(3/4) instead of sqrt(tau)
inline constexpr int32_t INTEGRATE_INITIAL_TERM_LIMIT = 10000;
inline constexpr int32_t INTEGRATE_MIN_TOTAL_TERMS = 32767;
inline constexpr int32_t INTEGRATE_LOWEST_EXPONENT = -2147483647;

struct IntegrationEndPoint {
    int32_t hit;
    double node;
    double value;
};

struct IntegrationProblem {
    double sum;                 // running sum of the current sweep
    double tolerance;           // tau, relative
    double thirdTolerance;      // tau * 0.33333333333333
    double lastTerm;
    double logResult;           // out: result on the log scale
    double lower;               // a
    double upper;               // b
    double width;               // b - a
    double estimate;            // current trapezoidal estimate (scaled by base^-E with rescaling)
    int32_t termLimitUp;        // per sweep; doubled with every refinement
    int32_t termLimitDown;
    int32_t abort;              // set by the engine when it fails
    int32_t endPointFails;      // a non-negligible term at a node on the limit a fails
    double centre;
    double initialStep;
    double step;
    double halfStep;
    int32_t refinementsAllowed;
    int32_t refinementsMade;
    int32_t transform;          // an IntegrationTransform
    int32_t convergenceMode;    // 0: change below max(tol |estimate|, tau); 1: below tol |estimate|
    double relativeChange;      // out: last relative change
    double base;                // of the exponent scale
    double inverseLogBase;      // 1/ln(base)
    int32_t previousExponent;
    int32_t exponent;           // E, kept by the integrand
    int32_t rescale;            // exponent rescaling on
    void* data;                 // handed to the integrand
    IntegrandFn integrand;
    double shift;               // work: u of the centre node after the transform's set-up
    double logBase;
    int32_t termLimit;          // overall; at least 32767 is used
    int32_t acceptSmallLog;     // a result whose log lies within tau of 0 counts as converged
    double rawEstimate;         // work: trapezoidal estimate of the first pass
    int32_t selector;           // INTEGRATE_TIGHT_SELECTOR tightens the convergence test
    IntegrationEndPoint endPoint;
};

// Root finder modes and interpolation kinds.
enum QuantileSearchMode : int32_t {
    QUANTILE_OF_PROBABILITY = 0,  // the value is a lower-tail probability p
    QUANTILE_OF_LOG_LOWER = 1,    // the log of a lower-tail probability
    QUANTILE_OF_LOG_UPPER = 2,    // the log of an upper-tail probability
};
enum QuantileInterpolation : int32_t {
    QUANTILE_LINEAR = 1,      // linear in x
    QUANTILE_LOG_LINEAR = 2,  // linear in log x (positive x)
};
inline constexpr int32_t QUANTILE_ERROR_STEPS = 1;         // bracket or refinement beyond 70 steps
inline constexpr int32_t QUANTILE_ERROR_START = 12345677;  // start point missing or below the lower bound, or
                                                           // given ends on both sides of 0 for log-x steps

struct QuantileSearchState;
using QuantileStartFn = int (*)(QuantileSearchState* state);
// Evaluates the function at x on the scale of the mode; 0 on success.
using QuantileEvaluateFn = int (*)(double x, void* data, double* value);

struct QuantileSearchState {
    int32_t mode;            // a QuantileSearchMode
    int32_t interpolation;   // a QuantileInterpolation
    int32_t errorCode;       // out
    int32_t bothEndsGiven;   // lowEnd and highEnd are given: no start and no bracketing
    double tolerance;        // relative; at least 1.053671212772351e-8
    double valueTolerance;   // relative agreement of the function values that ends the search
    double* value;           // the target on entry; then the value at the last trial point
    double clampedValue;     // that value, clamped
    double lowEnd;           // bracket end below the root, and its logit
    double lowLogit;
    double highEnd;          // bracket end above the root, and its logit
    double highLogit;
    double targetLogit;
    double growFactor;
    double shrinkFactor;
    double trial;            // out: the root on success
    double start;
    double lowerBound;       // smallest allowed start point
    void* data;
    QuantileStartFn startPoint;
    QuantileEvaluateFn evaluate;
    int32_t bisectionGuard;
};

// Tails, density or a quantile as requested; 0 done, 1 failure.
int numGammaEvaluate(GammaProblem* problem);
// logLower, logUpper and logDensity at x by series, continued fractions or the normal
// approximation; 1 when a series or continued fraction fails.
int numGammaLogTails(GammaProblem* problem);
// The same by numerical integration of the upper tail; 1 on failure.
int numGammaTailsByIntegration(GammaProblem* problem);
// Integrand of the upper tail: exp((shapeMinusOne) ln t - t - E).
int numGammaIntegrand(double t, void* data, double* value);
// Start point and factors of the quantile search, and its objective (log Q at x).
int numGammaQuantileStart(QuantileSearchState* state);
int numGammaQuantileObjective(double x, void* data, double* value);

// Integrates problem->integrand; 0 converged (result: the log-scale result with
// rescaling on, else the estimate), 1 failure.
int numIntegrate(IntegrationProblem* problem, double* result);
// One trapezoidal pass (centre term and the two sweeps), stored in rawEstimate; the
// argument is handed to every integrand call. restart = 0 keeps the stored centre.
int numIntegrateFirstPass(int restart, IntegrationProblem* problem, void* argument);

// Root of the evaluation callback's value = target on the logit scale; 0 with the root
// in state->trial, 1 with state->errorCode set.
int numQuantileSearch(QuantileSearchState* state);

// e^x - 1.
double numExpm1(double x);
