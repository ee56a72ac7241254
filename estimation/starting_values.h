// Starting values of a fit: the per-row kernel of the cross-product passes that give
// each model a weighted least-squares regression on a working response.
#pragma once
#include <cstdint>

#include "host/status.h"

struct EngineInstance;
struct EngineState;
struct FitVector;
struct ModelRecord;
struct Optimizer;
struct WorkerContext;

// Starting values of every parameter of the current combination, from the user's
// sets, the client, the previous combination, regressions on working responses and
// moments, then jittered. 0, or the status of a failure (reported before returning).
Status mleComputeStartingValues(EngineInstance* instance);
// The initial values of a Bayesian chain from the priors (initial values
// INIT_PRIOR_MODE or INIT_PRIOR_DRAW): every missing parameter becomes its prior's mode
// or a draw from its prior, coefficient blocks of worker 0's McmcComponentBlocks as
// whole blocks when the Bayesian state draws them so, and the mixing probabilities come
// from the Dirichlet prior's mode (its mean when some parameter is below 1), a
// Dirichlet draw, or the probability model's given values when its start set completed
// it. What has no prior stays missing. 0.
Status mlePriorStartValues(EngineInstance* instance);
// Writes the mean start vector into every block of the model's mean region that holds
// a missing value, and the scale start into every missing scale value.
void mleFillComponentStarts(ModelRecord* model, FitVector* fit, const double* meanStart, double scaleStart);
// Starting linear predictor (categorical models: every category predictor) and scale
// of a model from the moments of its response; either output may be null.
void mleMomentStartValues(EngineState* state, ModelRecord* model, double* meanOut, double* scaleOut);

// The folded normal's moment equation, solved by a temporary optimizer of the host
// when the design's effect list asks for it: the first component's linear predictor
// (the link of the solved location) and variance, also written into the model's first
// mean and scale slots of the parameter vector where those are still missing. False,
// with nothing written, when the equation is not used, the optimizer cannot be had or
// does not converge.
bool mleSolveFoldedNormalMoments(EngineState* state, ModelRecord* model, double* eta, double* scale);
// The context of the two callbacks below, in the temporary optimizer's options.
struct MomentEquationContext {
    EngineState* state;
    Optimizer* optimizer;
    double target;  // the data's (mean)^2 / (mean square)
};
// Objective (ratio(theta) - target)^2 of the folded normal's moment equation at the
// options' single parameter theta, and the objective with its derivative. Both 0.
int32_t mleFoldedNormalObjective(Optimizer* optimizer);
int32_t mleFoldedNormalGradient(Optimizer* optimizer);
// Spreads the components of every model apart by seeded jitter (up to `attempts`
// draws). 0 or the status of message 1.
Status mleJitterStartValues(EngineInstance* instance, int32_t attempts);
// Replaces the parameters held equal by the equality constraints with their average.
void mleAverageSharedParameters(EngineState* state);

// The block kernel of the start and design cross-product passes. For every row of the
// block (rowBytes each) and every model that owns a matrix in the worker's
// `crossProducts` (packed, order meanParams + 1: the design columns, then the response
// row), it adds the row's contribution:
// - start pass: the design values and the link-transformed working response z, each
//   times the root weight b = d / sqrt(V) sqrt(weight) sqrt(frequency), d = dmu/deta
//   and V the variance function at the working mean;
// - design pass: the design values and the first response, times sqrt(weight frequency).
// A row adds nothing to a model when it cannot contribute (a missing response, a
// non-positive or missing weight or frequency, a proportion that cannot be brought
// inside (epsilon, 1 - epsilon), an undefined link value, a zero derivative). Other
// pass kinds return 0 at once. Allocates nothing; writes only the worker's matrices,
// row buffer and task buffer. 0, or HOST_BAD_ARGUMENT when a row or a model's scratch
// does not fit the worker's buffers, or the status of a failed return to the data scale.
Status mleAccumulateStartCrossProducts(WorkerContext* worker, const uint8_t* rows, int64_t rowCount, int64_t rowBytes);
