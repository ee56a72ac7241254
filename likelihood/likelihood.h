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
struct WorkerContext;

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

// Works out what a likelihood pass fixes for all its rows into the worker's workspace
// and blocks (rowBlocks, logPrior under constant mixing, each block's lgScale) and sets
// passPrepared; called by the worker at the start of the pass, after the constant
// mixing probabilities, and cleared by it when the pass ends. Allocates nothing.
void likPreparePass(WorkerContext* worker);

// The workspace's plainRows of a pass whose mixture has point masses (constant
// statements) beside response components of one case: its rows go in runs, and each
// row that ends one the general way (never the plain row's way).
inline constexpr uint8_t LIK_POINT_MASS_ROWS = 3;

// The blocks of the response models the row walk visits: currentComponents per model,
// times the categories but the last for the multinomial family; never more than the
// workspace holds.
int32_t likBlocksToVisit(const WorkerContext* worker);

// Evaluates, in a pass of a category response or a cluster model (the passes the row
// kernel, likelihood/block_kernel.h, does not take yet), the stored rows of a block
// (count rows of width bytes, laid out as the worker's row buffer) from the first on, for
// as long as they are ordinary, in place and without copying them; adds their sums to
// the workspace at the end and leaves the last row's values there as
// likObservationLogLikelihood does. Gives the number of rows taken; the row after them,
// when there is one, is for the general path (copied into the row buffer and evaluated
// by likObservationLogLikelihood), and the next run starts after it. 0 in a pass of any
// other shape, and in a pass whose rows a journal describes.
int64_t likPlainRowRun(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t width);

// The packed form of a pass's rows is engine/row_packing.h's (LikRunPacking): the
// likelihood says which slots the runs read, packs a row and compares two packings.

// The packing of the slots that runs of the worker's prepared pass read from stored rows
// of storedWidth bytes; false when the pass does not take its rows in runs
// (likPlainRowRun would take none of them).
bool likRunPacking(const WorkerContext* worker, int64_t storedWidth, LikRunPacking* packing);

// Whether two packings lay out the same slots in the same places and check the same.
bool likSamePacking(const LikRunPacking& a, const LikRunPacking& b);

// Copies the packed slots of a stored row into a packed row of packing.width bytes, its
// response missing when a slot left out does not hold what the runs put in its place.
void likPackRow(const LikRunPacking& packing, const uint8_t* stored, uint8_t* packed);

// likPlainRowRun over rows in the packing's form: the same rows taken, the same sums and
// last row's values (a row packed with a missing response, whose left-out design value
// is not 1, ends a run where the stored row would not); 0 where likPlainRowRun would
// take nothing, and in a pass whose slots the packing does not hold.
int64_t likPackedRowRun(WorkerContext* worker, const LikRunPacking& packing, const uint8_t* rows, int64_t count);

// The Pearson pass's rows in runs (row_runs_pearson.cpp): a pass of one response whose
// mixing is the same for every row and whose components are regressions of one family
// on one link (every family of a single response on any single-response link, a
// cumulative code as its ordinary counterpart; the truncated families with every
// component in the window of the first; the binomial
// cluster model on the logit link; the families with a scale each with a positive scale
// per component), each row's term formed as the pass forms it from scrPredictMoments
// (the mixture's mean M and variance V, already divided by the weight, and the term
// (y - M)^2 / V times the frequency). The rows of a block from the first on, for as long
// as they are ordinary, their terms added to *sum; the first row that is not (a missing,
// invalid or negative levelized response, a weight that is missing or not positive, a
// mean or variance that is missing or not finite, a binomial or binary mean outside
// [0, 1], a variance of 0, a term that is not finite) ends the run having added nothing, for the worker to evaluate the ordinary
// way. Gives the number of rows taken; 0 in a pass of any other shape.
int64_t likPearsonRowRun(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t width, double* sum);
// The packing of the slots the Pearson runs read (as likRunPacking); false when the pass
// does not take its rows in runs.
bool likPearsonRunPacking(const WorkerContext* worker, int64_t storedWidth, LikRunPacking* packing);
// likPearsonRowRun over rows in the packing's form: the same rows taken, the same terms.
int64_t likPackedPearsonRun(WorkerContext* worker, const LikRunPacking& packing, const uint8_t* rows, int64_t count,
                            double* sum);

// Whether the worker's current row is outside the fit (missing or non-positive weight).
bool likObservationExcluded(const WorkerContext* worker);

// The posterior component probabilities of the worker's current row into out (the
// workspace's posterior when null), K = the worker's components: one-hot for a row
// with a known component. 0, or the status of message 37 with every entry MISSING_DOT.
// A row left out of the fit gets MISSING_DOT entries and 0.
Status likPosteriorProbabilities(WorkerContext* worker, double* out);
