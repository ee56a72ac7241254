// The mixture likelihood: link functions, mixing-probability transforms, component
// predictors, variance functions, the log densities of every distribution, and the
// per-observation log likelihood of a worker's current row.
#pragma once
#include <cstdint>

#include "engine/row_packing.h"
#include "host/status.h"
#include "likelihood/densities.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "likelihood/predictors.h"
#include "likelihood/variance.h"

struct EngineState;
struct TaskKernels;
struct WorkerContext;

// The likelihood's entries of the task engine's table of kernels (engine/tasks.h):
// logLikelihood, priorMixing, preparePass, densitySlots, the row-run kernel with its
// planner and packing, the packed rows' entries and the Pearson pass's row kernel.
void likFillTaskKernels(TaskKernels* kernels);

// Evaluates the mixture log likelihood of the worker's current row at the current
// parameters into its workspace: 0, or the failure status of the worker's task.
// The row adds -frequency * l to the workspace's objective in the objective and sampling
// passes (for the cluster distributions also times the weight); other passes only leave
// the row's values (logJoint, relWeight, sigma, logLik, weightedLogLik) in the
// workspace. A row whose weight is missing or not positive is left out: 0, nothing
// added. The gradient pass adds the row's gradient, the Hessian pass its gradient and
// Hessian; a Hessian pass of a fit without one (likHessianDefined) gives
// HOST_NO_OPERATION. On failure objective and weightedLogLik are MISSING_DOT.
Status likObservationLogLikelihood(WorkerContext* worker);

// Adds the worker's current row's contribution to the gradient of the objective (-nu
// dl/dtheta) into the workspace's gradient, from the values likObservationLogLikelihood
// left. A missing derivative leaves missing entries. 0.
Status likAccumulateGradient(WorkerContext* worker);

// The same for a row of a pass that takes its rows the plain way (likPreparePass has
// checked the shape: one block per component, no known component, no cluster model).
void likAccumulatePlainGradient(WorkerContext* worker);

// Whether the worker's Hessian pass can be served: a packed matrix of room for every
// parameter, no multinomial, Dirichlet-multinomial or multinomial-cluster model, and for
// a mixture the first worker's parameter descriptors and no parameter that two blocks of
// a model share (a shared scale, say) except the binomial cluster's means.
bool likHessianDefined(const WorkerContext* worker);

// Adds the worker's current row's contribution to the gradient and to the packed Hessian
// of the objective (-nu d2l/dtheta_a dtheta_b, lower triangle) in its workspace, from the
// values likObservationLogLikelihood left; the caller has checked likHessianDefined. A
// missing derivative leaves missing elements. 0.
Status likAccumulateHessian(WorkerContext* worker);

// Writes the row's diagnostic lines to the worker's journal when it has one and the
// diagnostic level asks for them: above 12 the row's log likelihood, sigma and largest
// component, above 13 also each component's values.
void likDumpObservation(const WorkerContext* worker);

// Whether likDumpObservation writes lines for the worker's rows.
bool likDumpsRows(const WorkerContext* worker);

// The component the worker's current row is known to belong to: its component bound
// truncated, when the engine has a component variable, K >= 2 and the bound lies in
// [0, K); else -1.
int32_t likKnownComponent(const WorkerContext* worker);

// Whether the first model's distribution is one of the two cluster distributions, whose
// rows count with their weight.
bool likClusterDistribution(const EngineState* state);

// Works out what a likelihood or Pearson pass fixes for all its rows into the worker's workspace
// and blocks (rowBlocks, logPrior under constant mixing, each block's lgScale) and sets
// passPrepared; called by the worker at the start of the pass, after the constant
// mixing probabilities, and cleared by it when the pass ends. Allocates nothing.
void likPreparePass(WorkerContext* worker);

// The workspace's plainRows of a pass whose mixture has point masses (constant
// statements) beside response components of one case: each row the row kernel leaves
// goes the general way (never the plain row's way).
inline constexpr uint8_t LIK_POINT_MASS_ROWS = 3;

// The blocks of the response models the row walk visits: currentComponents per model,
// times the categories but the last for the multinomial family; never more than the
// workspace holds.
int32_t likBlocksToVisit(const WorkerContext* worker);

// The packed form of a pass's rows is engine/row_packing.h's (LikRunPacking): the row
// kernel says which slots it reads (likBlockPacking, likelihood/block_kernel.h); a row is
// packed and two packings compared here (row_packing.cpp).

// Whether two packings lay out the same slots in the same places and check the same.
bool likSamePacking(const LikRunPacking& a, const LikRunPacking& b);

// Copies the packed slots of a stored row into a packed row of packing.width bytes, its
// response missing when a slot left out does not hold what the runs put in its place.
void likPackRow(const LikRunPacking& packing, const uint8_t* stored, uint8_t* packed);

// Whether the worker's current row is outside the fit (missing or non-positive weight).
bool likObservationExcluded(const WorkerContext* worker);

// Whether the worker's current row (its validity marks) lies outside the support of
// every response model, the probability model aside: a row an observation rule keeps
// whose log likelihood is the constant logZero whatever the parameters. The passes of
// the optimizer and of the chains leave it out; the fit statistics add its constant.
bool likRowOutsideEveryModel(const WorkerContext* worker);

// Whether the worker's current row, as its last likelihood evaluation left the
// workspace, lies outside the support of every component that counts for it (its known
// component, else all K): each such log density is exactly logZero.
bool likRowOutsideSupport(const WorkerContext* worker);

// The posterior component probabilities of the worker's current row into out (the
// workspace's posterior when null), K = the worker's components: one-hot for a row
// with a known component. 0, or the status of message 37 with every entry MISSING_DOT
// (also for a row outside the support of every component, whatever K).
// A row left out of the fit gets MISSING_DOT entries and 0, its own prior mixing
// probabilities and missing log densities, logLik and weightedLogLik in the workspace.
Status likPosteriorProbabilities(WorkerContext* worker, double* out);
