// Mixing-probability transforms: between the K mixing probabilities of a mixture, the
// linear predictors of the probability model and its parameters.
//
// Conventions:
// - Components 0 ... K - 2 have a block of the probability model's parameters each,
//   meanParams long, the first at the model's meanOffset, and its first parameter is the
//   intercept when the design has one; the last component is the reference, with the
//   linear predictor 0 and no parameters. Without a probability model the mixing
//   parameters are the last K - 1 parameters of the vector, one intercept each.
// - With K >= 3 the probabilities are generalized logits whatever the link code; with
//   K = 2 the probability of component 0 is the inverse link of its predictor (the
//   generalized logit counts as the logit there), and component 1 takes the rest.
// - Category probabilities of a block array (likCategoryProbabilities) are a softmax
//   with the reference last for the logit link, and differences of successive logistic
//   values for the cumulative logit; only the non-reference categories are written.
// - Clamps: exponentials are guarded (likGuardedExp), logarithms clamped (numClampedLog)
//   at the engine's epsilon; softmaxes subtract the largest predictor (the reference's 0
//   included) so that no exponential overflows.
// - A missing predictor or parameter gives missing probabilities and the status of
//   message 37; nothing is reported.
#pragma once
#include <cstdint>

#include "host/status.h"

struct ComponentBlock;
struct EngineState;
struct ModelRecord;
struct WorkerContext;

// The worker's prior mixing probabilities for its current row into its workspace's
// priorMixing (K = the worker's components), with the Jacobian (packed, order K, in
// mixingJacobian; its first element alone for K = 2 with a link other than the logit) in
// the gradient and Hessian passes and the second derivative (mixingSecond) of K = 2 in
// the Hessian pass. Under constant mixing the predictors are the intercepts alone. 0, or
// the status of message 37 (missing predictor, or an observation marked by its status
// word), or of message 13 when the workspace has no room for K components.
Status likPriorMixingProbabilities(WorkerContext* worker);

// The K >= 3 mixing probabilities of a row from its K - 1 predictors eta (the reference,
// whose predictor is 0, last) into pi, as likPriorMixingProbabilities forms them: 0, or
// the status of message 37 with every probability missing when a predictor is missing or
// its exponential overflows.
Status likGeneralizedLogits(const double* eta, int32_t K, double* pi);
// Logit j's entries of the workspace's gradient decreased by a times the probability
// model's design values of the row (by a alone where the predictor is the intercept):
// the term of d(objective)/d(eta_j) = a. Nothing for a = 0 or j outside 0 ... K - 2.
void likSubtractMixingGradient(WorkerContext* worker, int32_t j, double a);

// From the eta of the first count - 1 blocks, the probabilities of count categories
// (the last the reference) into the mean of those count - 1 blocks, by `link`: 0, or the
// status of message 13 for a link other than the logit and the cumulative logit
// (nothing written). count < 2 writes nothing.
Status likCategoryProbabilities(ComponentBlock* blocks, int32_t count, uint32_t link);

// The same by the link of the blocks' model.
Status likLinearPredictorsToMixing(ComponentBlock* blocks, int32_t count);

// The n linear predictors of the probabilities p (the last category, 1 - sum p, the
// reference) by the model's link into out: generalized logits for the logit links,
// cumulative logits for the cumulative logit, MISSING_DOT for any other link. Nonzero,
// with nothing written, when a probability is missing.
int likMixingToLinearPredictors(const ModelRecord* model, const double* p, double* out, int32_t n,
                                double epsilon);

// Writes the intercepts of the probability model that give the K mixing probabilities
// p into the parameter vector (worker 0's parameters), and holds the probabilities in
// worker 0's priorMixing. keep 0 lets entries that are missing or below epsilon be
// raised to epsilon when the vector does not sum to 1. 0.
Status likMixingToParameters(EngineState* state, const double* p, int32_t keep);
