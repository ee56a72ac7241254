// The maximum-likelihood estimation: the fit operation, its driver over the combinations
// of component counts, the fit set-up, starting values, covariance and fit results. The
// records it shares with the rest of the engine live in engine/.
#pragma once
#include <array>
#include <functional>
#include <utility>
#include <vector>
#include <cstddef>
#include <cstdint>

#include "engine/constraint_set.h"
#include "engine/fit_result.h"
#include "engine/parameter_descriptor.h"
#include "host/data_source.h"
#include "host/instance.h"
#include "host/kernel.h"
#include "host/optimizer.h"
#include "host/record_store.h"

struct EngineInstance;
struct EngineState;
struct ModelRecord;
struct WorkerContext;

struct Table;

// The fit operation: brings the data into shape (read, summarized, swept,
// standardized), runs the maximum-likelihood or the Bayesian driver, stops the workers
// and maps the outcome to at most one final message. 0 or the mapped status.
Status mleRunFit(EngineInstance* instance);

// Issues the final message of a fit's status (none for success and for the failures
// of the data steps, which report themselves) and gives the status the fit returns.
Status mleFitOutcome(EngineInstance* instance, Status status);

// Whether a terminate or interrupt request of the user has stopped a pass of the
// current fit (the state's runStatus): the run ends with that status.
bool mleUserStopped(const EngineState* state);

// Checks the user's starting-parameter sets of every model against the current
// combination's total component count. Each flag (null: that check is skipped) is only
// ever set to 1: more sets than components, a set with more values than parameters,
// and a probability model given some sets but fewer than K - 1.
void mleCheckParameterSets(EngineInstance* instance, uint8_t* setsIgnored, uint8_t* valuesIgnored,
                           uint8_t* tooFewSets);

// The maximum-likelihood driver over the combinations of component counts.
Status mleRunMaximumLikelihood(EngineInstance* instance);

// The maximum of the current combination that the driver's search finds (its random
// starts when enabled, then the refits the host's policy asks for), for a Bayesian chain
// to start from: sets the fit up for optimization, computes the starting values from the
// data and searches; the random-start sets are not kept. True when a converged end stands
// in the fit vector, on the standardized scale; false otherwise (a failed set-up,
// starting values or search, or none converged). A pass that could not get its
// resources, or a user's request that stopped one, stays in the state for the caller.
bool mleSearchChainStart(EngineInstance* instance);

// What one combination of a driver's loop ends in: go on with the next combination
// (fitted, skipped, or failed with its status kept in its FitResult), or end the
// driver with `status`.
struct CombinationOutcome {
    bool end;
    Status status;
};
inline constexpr CombinationOutcome MLE_NEXT_COMBINATION{false, 0};
inline constexpr CombinationOutcome mleEndDriver(Status status)
{
    return {true, status};
}

// Every response model at its smallest count: the first combination of a driver's
// loop. The summary pass leaves the models at their largest counts, and an earlier run
// of a driver leaves the odometer at the last combination.
void mleStartFirstCombination(EngineState* state);
// Sets up the next combination of component counts (the last response model varies
// fastest): 1, or 0 when every combination has been visited.
int32_t mleNextComponentCounts(EngineState* state);
// The number of parameters `model` had in the recorded fit `recorded` (its counts of
// components per response model); 0 without a record.
int32_t mleRecordedParameterCount(const EngineState* state, const FitResult* recorded, const ModelRecord* model);

// A FitResult of the current end, of optimizer return code `status`, in a pool of its
// own and in no list: its estimates, each response model's count, its objective, -2 log
// likelihood, parameter and component counts, and notConverged unless the code is a
// convergence code (0 to 10). Null when a pool or copy cannot be had; the caller
// releases its pool.
FitResult* mleRecordEnd(EngineState* state, int32_t status);
// Makes the optimizer's status (its active constraints and whether their Lagrange
// multipliers are significant) that of the end the fit vector holds: a search keeps the
// best of many ends, and the optimizer's last run, whose status the convergence report's
// notes read, may have ended at another (a spike at its floor, say). One gradient pass at
// the end, then the optimizer's active set there. Nothing after a user's request.
void mleStatusAtEnd(EngineInstance* instance);
// Records the current fit as a FitResult at the tail of the list: its convergence
// status (maximum likelihood), fit statistics and, when the number of components
// varies, its estimates and counts, and for a sampled fit its BayesFitBundle, which
// takes the posterior sample over from the Bayesian state. 0, or the status of
// message 1 (not reported).
Status mleAddFitResult(EngineInstance* instance, int32_t status, uint8_t maximumLikelihood);
// Fills the fit statistics of `result` from the current fit (a sampled fit's from its
// posterior sample: mean deviance, the deviance at the posterior mean, which becomes
// the parameter vector, pD and DIC); with `table`, builds the Fit Statistics table.
// 0, or the status of message 1.
Status mleComputeFitStatistics(EngineInstance* instance, FitResult* result, uint8_t table);
// Marks the parameters that the data do not determine, when the optimizer's covariance
// is a generalized inverse: their rows and columns of `covariance` (packed, n = the
// FitVector's parameterCount) become MISSING_DOT and, with `reportThem`, a warning and
// a note naming each are issued; the warning is issued alone when the analysis could not
// be made, and none when restrictions and active bounds account for every direction the
// Hessian lacks.
// Gives their number, or -1 when the analysis could not be made (memory, a value that
// is not finite): the covariance is then unchanged.
int64_t mleMarkUndeterminedParameters(EngineState* state, double* covariance, uint8_t reportThem);

// The number of distinct components with a usable mixing probability, -1 when its
// work list cannot be allocated.
int32_t mleCountEffectiveComponents(EngineState* state);
// Whether the current combination can start from the previous fit (`previous`, whose
// `previousMixingCount` mixing probabilities the caller kept) with a component split:
// one response model with one component more than then, constant mixing, no linear
// constraints, components of one block each, and the previous fit converged.
bool mleSplitStartApplies(const EngineState* state, const FitResult* previous, int32_t previousMixingCount);
// Writes that start into the parameter vector (working scale), with the previous
// component `split` (0 to K - 2; K - 2 the last) split: the previous components in their
// places and a copy of component `split` last, its previous mixing probability halved
// between the two copies, so that the mixture and its likelihood are the previous fit's.
// Two equal copies are a stationary point where an optimizer without a way off a
// saddle stops; `apart` moves the copies apart symmetrically along the split
// component's own spread: the intercepts by -+ half the spread of its predictor
// (mlePredictorSpread), or, where the copies share their means or have no intercept,
// the scales to (1 -+ 1/2) times the split scale. Nothing moves when neither can.
void mleWriteSplitStart(EngineState* state, const FitResult* previous, const double* previousMixing, int32_t split,
                        bool apart);
// Whether the current combination can start from the response's quantiles: one response
// model of two or more components with an intercept alone, its own mean and scale each,
// on the identity link of a distribution whose variance is its scale, constant mixing and
// no linear constraints.
bool mleQuantileStartApplies(const EngineState* state);
// The response's values of the observations with a positive weight times frequency (each
// factor 1 when its variable is absent), with that product, sorted by value: one walk
// over the data source's observations. 0, or the status of a failed first observation.
Status mleReadWeightedResponse(EngineInstance* instance, std::vector<std::pair<double, double>>* values);
// The weighted total, mean and variance of `values` (value, weight pairs); mean and
// variance 0 without a positive total.
struct WeightedMoments {
    double total = 0.0;
    double mean = 0.0;
    double variance = 0.0;
};
WeightedMoments mleWeightedMoments(const std::vector<std::pair<double, double>>& values);
// The weighted p quantile of `values` sorted by value, whose weights sum to `total`: the
// smallest value whose cumulative weight reaches p times the total (the smallest value
// at p = 0); missing for no values.
double mleWeightedQuantile(const std::vector<std::pair<double, double>>& values, double total, double p);
// Writes the K components of the only response model (means[k], variances[k], on the
// data scale) and equal mixing probabilities into the parameter vector, which ends on the
// working scale. False, with the vector unknown, for a mean that is not finite or a
// variance that is not positive and finite, or a failed scale switch.
bool mleWriteInterceptComponents(EngineState* state, const double* means, const double* variances);
// Writes the quantile start into the parameter vector (working scale): component k's
// intercept at the weighted (k / (K - 1)) quantile of `values`, every scale `spread`
// times their weighted variance, equal mixing probabilities. False, with the vector
// unknown, when `values` is empty or has no spread, or the scale switch fails.
bool mleWriteQuantileStart(EngineState* state, const std::vector<std::pair<double, double>>& values, double spread);
// Writes the start of a broad background component (estimation/broad_start.cpp): the
// last component at the weighted median of `values` with kBroadVarianceFactor times
// their variance, each other component k < K - 1 at the median of the k-th of K - 1
// slices of equal weight, with the variance of a normal of that slice's interquartile
// range; equal mixing probabilities. False as mleWriteQuantileStart, and when a slice
// has no spread.
bool mleWriteBroadStart(EngineState* state, const std::vector<std::pair<double, double>>& values);
// The starts of a mixture of intercepts (mleQuantileStartApplies), in the order tried:
// the quantile starts with every variance the response's times 2, sqrt 2, 1, 1/sqrt 2
// and 1/2 in turn, then the start of a broad component.
inline constexpr size_t kInterceptStarts = 6;
// Writes start i < kInterceptStarts; false as its writer.
bool mleWriteInterceptStart(EngineState* state, const std::vector<std::pair<double, double>>& values, size_t i);
// Whether the current combination takes EM's starts (estimation/em_starts.cpp): one
// normal response model on the identity link of two or more components, each with its own
// means (at most 8) and variance, one response, constant mixing, no linear constraints, no
// offset, no known components, and design rows of values.
bool mleEmStartsApply(const EngineState* state);
// The best distinct ends, at most `most`, of EM run briefly from many starts spread over
// the rows the workers walk, best first, each as a parameter vector on the working scale
// (the fit vector's values, whose other entries it leaves as they were). None when EM does
// not apply or its rows cannot be read.
std::vector<std::vector<double>> mleEmStarts(EngineState* state, size_t most);
// Warns (message 454) about every component of the current fit whose constant mixing
// probability pi leaves it less than one of the f observations used for each of its own
// parameters p: pi f < p. Returns the number of components warned about.
int32_t mleWarnNegligibleComponents(EngineState* state);
// The number of such components of the current fit, without a word.
int32_t mleNegligibleComponentCount(EngineState* state);
// Which components of the current fit are such (1 at their index, K entries), formed
// from the current parameters as mleNegligibleComponentCount forms them.
std::vector<uint8_t> mleNegligibleComponents(EngineState* state);
// Two components of one response model that the current end holds equal.
struct EqualComponents {
    ModelRecord* model;
    int32_t first;
    int32_t second;
};
// The current end, the FitVector's values and objective, kept while a trial moves it.
struct KeptEnd {
    std::vector<double> values;
    double objective;
};
KeptEnd mleKeepEnd(const EngineState* state);
// The objective at the FitVector's values as a trial changed them from `end`; missing
// when the pass fails or its objective is not finite. Runs two objective passes and
// puts `end` back: its values, its objective and, through the second pass, the workers'
// state.
double mleTrialObjective(EngineState* state, const KeptEnd& end);
// Whether the current end (the FitVector's values, of objective `objective`, read
// through worker 0's blocks) has two components of one response model, with means of
// their own and not of a cluster distribution, that are one component in effect: every
// parameter within half the search's step of its partner's (a mean parameter's step the
// spread of its predictor, mlePredictorSpread under the larger of the two scales, over
// its column's standard deviation on the data scale; a scale's its own size), and the
// objective with both at their mixing-weighted average no more than a thousandth above
// `objective`. Runs two objective passes for each such close pair and leaves the
// values, the objective and the workers as they were. The first equal pair goes to
// `pair` (may be null).
bool mleFindEqualComponents(EngineState* state, double objective, EqualComponents* pair);
// Worker 0's K mixing probabilities (by block number) formed from the current
// parameters, when the mixing is constant; null when it is not or they cannot be formed.
const double* mleConstantMixing(EngineState* state);
// Whether the current end can be optimized again with the equal components `pair` moved
// apart: their model has one block per component and an intercept, or scales of its own,
// and the fit has no linear constraints.
bool mleSplitEqualApplies(const EngineState* state, const EqualComponents& pair);
// Moves the two equal components of `pair` apart in the parameter vector (working
// scale), symmetrically: their intercepts by -+ `separation` times the spread of the
// predictor, or, without an intercept, their scales to (1 -+ separation / 2) times the
// larger; and shares their mixing probabilities equally between them when the mixing is
// constant. The rest of the end stays as it is.
void mleWriteEqualSplit(EngineState* state, const EqualComponents& pair, double separation);
// The DegenerateEnd bits (engine/fit_result.h) of the current end, the FitVector's
// values of objective `objective`, when the host asks for them (OPT2_NEGLIGIBLE_LAST;
// 0 otherwise): a spike (mleSpikeComponent), a scale without units of the response at its
// positive lower bound (within a hundredth of it), a negligible component
// (mleNegligibleComponentCount: its expected observations, its mixing probability times
// the frequency used, which at a maximum is the sum of its posterior probabilities, fewer
// than its own parameters), and two equal components (mleFindEqualComponents). The tests
// that run objective passes leave the values, the objective and the workers as they were.
uint8_t mleDegenerateEnd(EngineState* state, double objective);
// The number (from 1) of the first component of the current end (the FitVector's values,
// of objective `objective`) that is a spike on tied values: its variance (a distribution
// whose scale is one, engScaleIsVariance) below a thousandth of the response's
// (engScaleUnit), and the objective with that variance cut to a hundredth of its value
// lower than `objective`: its likelihood keeps rising as the variance falls, wherever the
// optimizer stopped it. 0 when none is. Runs two objective passes per variance it tests
// (only tiny ones) and leaves the values, the objective and the workers as they were.
int32_t mleSpikeComponent(EngineState* state, double objective);
// The number (from 1) of the first component of the current end whose coefficients run
// away: a response model on a link whose inverse is bounded (logit, probit, cloglog,
// loglog: 0 to 1; log: above 0), with responses at or beyond that bound, and a mean not a
// probability of the response, where the objective with the component's predictor
// doubled is lower than the end's (or, with a coefficient of 10 or more, no higher,
// beyond rounding): the likelihood keeps rising along the coefficients, and no maximum
// exists. A negligible component (mleNegligibleComponents) is not tested: its rows are
// none, and its flat objective says nothing of a maximum. 0 when none runs away. Runs two
// objective passes per component it tests and leaves the values, the objective and the
// workers as they were.
int32_t mleRunawayComponent(EngineState* state);
// The number (from 1) of the first component whose mixing probabilities' coefficients
// run away at the current end: with a model of the mixing probabilities beyond its
// intercept, the objective along one of their rays (below) is lower than the end's (or,
// with the rows the ray moves at a logit of 10 or more, no higher, beyond rounding), so
// that the likelihood keeps rising as the component's probability of some observations
// goes to 0 or 1 (a group whose rows all belong to one component), and no maximum
// exists. The rays of each component's block of coefficients, on the data's scale: the
// whole block doubled (the mixing predictor of every row doubled), and each level of a
// classification main effect, whose rows alone the ray moves by the level's own
// coefficient (the level's coefficient doubled; for the level the intercept stands for,
// the intercept doubled and the effect's other levels taken back as much). The last
// component, which the others' logits are taken relative to, has rays that move every
// block alike (the others' blocks added, and each level by the blocks' smallest step). Nothing is
// tested while a component is negligible (its probability goes to 0 along every ray) or
// after a user's request. 0 when none runs away. Leaves the values, the objective and
// the workers as they were.
int32_t mleRunawayMixing(EngineState* state);
// The observations (by frequency, over the rows the fit uses) whose linear predictor of
// a component on the power link lies at the current parameters outside the range where
// the link gives a mean (likOutsideLinkRange): the likelihood there is the link's
// continuation, and the end no fit of the model. 0 without power-link components, and
// when rows cannot be read. Walks the workers' stored rows on the calling thread through
// their row buffers; no pass may run.
double mleRowsWithoutMean(EngineState* state);
// The number (from 1) of the first component on the power link whose predictor, scaled
// by a thousandth either way (its whole block of mean coefficients), lowers the
// objective from `objective` by more than rounding: the end is no maximum. 0 when none
// does. Runs four objective passes per such component and leaves the values, the
// objective and the workers as they were.
int32_t mlePowerScaleRises(EngineState* state, double objective);
// Warns that the chosen fit `best` is degenerate, naming its reasons, when it is: every
// end of its search was, and the best ranked of them is reported. Nothing for a fit
// without DegenerateEnd bits.
void mleWarnDegenerateFit(EngineState* state, const FitResult* best);
// How a search ranks an end: by its objective, and, when the host asks for it
// (OPT2_NEGLIGIBLE_LAST), a degenerate end (mleDegenerateEnd) below every end without
// one, and an end with a spike or a scale at its bound (whose likelihood says where the
// optimizer or the bound stopped it, and grows without limit as it falls) below every
// other, so that a degenerate end is chosen only when no other is at hand. `negligible`
// is the end's level of degeneracy.
enum SearchRankLevel : uint8_t {
    RANK_ORDINARY = 0,
    RANK_DEGENERATE = 1,        // a negligible component, or two components that are one
    RANK_SCALE_AT_BOUND = 2,    // a spike, or a scale at its bound
};
struct SearchRank {
    uint8_t negligible;  // a SearchRankLevel
    double objective;
    bool betterThan(const SearchRank& other) const
    {
        return negligible != other.negligible ? negligible < other.negligible : objective < other.objective;
    }
};
// The rank of the current fit, whose objective is `objective`.
SearchRank mleSearchRank(EngineState* state, double objective);

// A set a combination's search optimizes beyond its random starts
// (estimation/search_sets.cpp): its number (after the random starts') and stage, as the
// random-start tables show them.
struct SearchSetLabel {
    int32_t set;
    int32_t stage;
};
// A new set number of the latest combination's search: one past its largest so far.
int32_t mleNextSearchSet(EngineState* state);
// With the random starts on (their tables show the archive): labels the fit vector with
// `label` and archives the start the parameter vector holds (working scale) as that set,
// on the data scale, its end still missing. Null when the random starts are off or the
// set cannot be made (the tables then miss it).
FitResult* mleArchiveSearchStart(EngineInstance* instance, SearchSetLabel label);
// Writes the end the fit vector holds, of return code rc, into the archived start `set`
// (null: nothing happens).
void mleRecordSearchEnd(EngineState* state, FitResult* set, int32_t rc);
// A first-stage set whose end ranks (`rank`): it becomes the first stage's best set when
// it ranks better than that so far.
void mleRankFirstStageEnd(EngineState* state, FitResult* set, const SearchRank& rank);
// At the end of a combination's search, whose sets were archived after `before` (null:
// from the archive's head), with the kept end in the fit vector and its return code rc:
// unless the search kept no end (RANDOM_START_FAILED), the set the fit vector's label
// names becomes the second stage's best (a degenerate end the optimizer could not improve
// on included), and each of the combination's sets is marked selected when the same set
// went on to a later stage or it is the kept end.
void mleSettleSearchSets(EngineState* state, const FitResult* before, int32_t rc);

struct WorkerRunRows;
// The sampled search's rows of one worker: the sample's while the stored rows are in use,
// the stored rows' while the sample is (estimation/search_sample.cpp).
struct SearchSampleRows {
    RecordHandle* handle = nullptr;
    int64_t rows = 0;
    double frequency = 0.0;
    uint8_t singleBlock = 0;
    WorkerRunRows* runRows = nullptr;  // their packed form, null until a pass packs them
};
// A seeded sample of the stored rows, one part per worker, and whether the workers walk it.
struct SearchSample {
    std::vector<SearchSampleRows> workers;
    int64_t rows = 0;    // rows in the sample
    double share = 0.0;  // the sample's frequency over every stored row's
    bool active = false;
};
// Whether the search of this combination runs on a sample: the host asks for it
// (OPT2_SAMPLED_SEARCH), the random starts are on, the combination has something to
// search (more than one component: a point mass is one), and the workers store more used
// rows than the state's threshold (100,000 unless set) and than the sample's target.
bool mleSearchSampleApplies(const EngineState* state);
// Whether the search of this combination, which the host would have sampled, has
// nothing to search: one component, no point mass beside it.
bool mleNothingToSearch(const EngineState* state);
// The random starts of a combination with nothing to search: the computed start alone,
// one set in each stage. apply() puts those counts into the state's random-start options
// (the random-start tables, built after the last combination, show what its search used);
// restore(), or the destructor, puts back what apply() changed.
class SingleStartCounts {
public:
    explicit SingleStartCounts(EngineState* state) : state_(state) {}
    ~SingleStartCounts() { restore(); }
    SingleStartCounts(const SingleStartCounts&) = delete;
    SingleStartCounts& operator=(const SingleStartCounts&) = delete;

    void apply();
    void restore();

private:
    EngineState* state_;
    std::array<int32_t, 3> saved_{};
    bool applied_ = false;
};
// Draws the sample from the stored rows with the state's base seed (about the state's
// target of rows, 30,000 unless set) into a handle of each worker's store: 0, or the
// status of a store that failed (the sample closed again).
Status mleOpenSearchSample(EngineState* state, SearchSample* sample);
// Makes the workers walk the sample (on) or their stored rows (off); the master thread
// calls it between passes. Nothing happens without a sample or when it is already so.
void mleUseSearchSample(EngineState* state, SearchSample* sample, bool on);
// Brings the stored rows back and releases the sample's handles.
void mleCloseSearchSample(EngineState* state, SearchSample* sample);
// Hands each row worker `w` walks (its stored rows, or the sample's while the search runs
// on it) to `visit`, in order, as the row's bytes (engine/worker_rows.h RowLayout) in the
// store's buffer, until one gives a status; the master thread calls it between passes.
// 0, a visit's status, or the status of a store that cannot give its rows.
Status mleWalkStoredRows(WorkerContext* w, const std::function<Status(const uint8_t* row)>& visit);

// The gradient criteria of the optimization on every row that finishes the ends of a
// search on a sample. GCONV and ABSGCONV bound the gradient relative to the objective's
// size, which every row makes 1/share times the sample's: an end of the sample starts
// the optimization on every row already near that looser bound, and stops at once where
// a search on every row, whose last Newton steps fall far past the bound, goes on to the
// maximum (a small component's variance half a standard error off, on a million rows).
// apply() puts the criteria in effect times the sample's share in their places among the
// state's optimization settings, so that the optimization on every row stops within the
// objective's bound the search met on the sample: every row's maximum in log likelihood
// as closely as the sample's. A fit set-up then hands them to the optimizer; restore(),
// or the destructor on any way out, puts back what apply() changed.
class SampleFinishCriteria {
public:
    explicit SampleFinishCriteria(EngineState* state) : state_(state) {}
    ~SampleFinishCriteria() { restore(); }
    SampleFinishCriteria(const SampleFinishCriteria&) = delete;
    SampleFinishCriteria& operator=(const SampleFinishCriteria&) = delete;

    void apply(double share);
    void restore();

private:
    EngineState* state_;
    uint64_t saved_[2] = {};
    bool applied_ = false;
};
// Chooses the best fit by the state's criterion, reports it and makes it current (a
// sampled fit with its Dirichlet parameters and priors, its posterior sample lent to
// the Bayesian state after any set-up): 0, VARNIX_NOBESTFIT (42), or the status of a
// failed fit set-up.
Status mleSelectBestModel(EngineInstance* instance);
// Asks the optimizer for the covariance of the estimates and keeps it in the state's
// `covariance`; with tables, builds those requested. 0, VARNIX_COV_FAILED (30), or
// the status of a terminate or interrupt request that stopped the request's passes
// (nothing reported: the run ends with it).
Status mleComputeCovariance(EngineInstance* instance, uint8_t noTables, uint8_t switchScale);

// Tries to improve the best fit by one more optimization from a point one step away
// from it: along the leading eigenvector of the Hessian (OPT_GLOBALIZE) or by a random
// step scaled by the standard errors (OPT_GLOBALIZE_ALT), the step's length given by
// the options' globalizationScale. Keeps the better solution and reports the outcome
// as a note (or warning 56 when resources fail), then shows the best fit's Fit
// Statistics unless they were shown already; never fails the fit. A terminate or
// interrupt request ends it with the solution in place and nothing reported or shown
// (the driver ends with the request).
void mleGlobalizeBestFit(EngineInstance* instance);

// Derivative checks of the current fit before (initial) or after (final) its
// optimization, and the Hessian at the solution. Each 0 or the status of the failure,
// not reported.
enum DerivativeCheckStage : int32_t {
    CHECK_INITIAL = 0,
    CHECK_FINAL = 1,
};
Status mleCheckDerivatives(EngineInstance* instance, int32_t stage);
// The check of the driver and the random starts: a point whose derivatives cannot be
// evaluated (a random start whose means leave the link's range, say) is noted and
// left unchecked, and its optimization goes on as without the check, which treats such
// a point as it would; 0, or the status of a failure that ends the fit (resources, a
// user's request).
Status mleCheckDerivativesWhereEvaluable(EngineInstance* instance, int32_t stage);
Status mleComputeHessian(EngineInstance* instance);
// The Hessian at the solution on the data scale in the optimizer's matrix, without a
// table; null when it cannot be evaluated. The covariance the matrix held is cleared.
double* mleHessianAtSolution(EngineInstance* instance);

// The return code of a combination whose random starts found no converged set.
inline constexpr int32_t RANDOM_START_FAILED = -3000;

// What the random starts of one combination leave to the driver.
struct RandomStartOutcome {
    int32_t returnCode;   // the optimizer return code of the combination's fit
    int32_t phaseToken;   // the last optimizationPhase token of the first stage, 0: none
    uint8_t checkFailed;  // the status is that of a failed derivative check
    // The message of the stage in which no set converged (VARNIX_RANDSTART_NOGOOD_STAGE1
    // or _STAGE2), not reported; 0 when a second-stage set converged.
    uint32_t failure;
};

// The random starts of one combination (RandomStartOptions): a first stage of the
// computed starting values and random perturbations of them, optimized with the
// looser first-stage criterion, then the best converged sets optimized again; the
// best of them becomes the combination's fit; without one, the best ranked set whose
// optimization ended without improvement (OPTIM_RC_NO_IMPROVE, with its code); without
// that, the computed starting values with return code RANDOM_START_FAILED. The stage
// without a converged set is named in the outcome's `failure` for the caller to report.
// Every set is appended to the state's archive. 0 with the outcome filled, or a status that ends the driver (a
// failed derivative check skips the combination when the number of components
// varies: `checkFailed`). Counts that can try no set or keep none are refused with
// error 429 before anything changes. A terminate or interrupt request seen after an
// optimization ends the search with 0 (the driver then ends with the request). The
// optimization setting the first stage replaces and OPT_NO_ITERATION_REPORT are as
// before on every way out.
Status mleRunRandomStarts(EngineInstance* instance, RandomStartOutcome* outcome);

// Places of the gradient criteria among the host's optimization settings
// (OptimizationSettings::values, which a fit set-up copies one to one into the optimizer's
// options): GCONV at byte 0x40, ABSGCONV at byte 0x48.
inline constexpr size_t kSettingsGConv = 7;
inline constexpr size_t kSettingsAbsGConv = 8;

// The settings of a first stage, a search's quick pass that only ranks its starts: the
// looser first-stage criterion of the random-start options in place of the optimization
// setting at byte 0x40 and, for a host that asks for the first-stage cap
// (OPT2_FIRST_STAGE_CAP) and a caller that takes it (`cap`), an iteration limit of at
// most `iterations` (0: 20; the settings' own when lower); the iteration reports off
// unless the options keep them. apply() changes the
// state's settings (a fit set-up then hands them to the optimizer); restore(), or the
// destructor on any way out, puts back what apply() changed.
class FirstStageSettings {
public:
    explicit FirstStageSettings(EngineState* state) : state_(state) {}
    ~FirstStageSettings() { restore(); }
    FirstStageSettings(const FirstStageSettings&) = delete;
    FirstStageSettings& operator=(const FirstStageSettings&) = delete;

    void apply(const RandomStartOptions& options, bool cap = true, double iterations = 0.0);
    void restore();
    // Whether an end of return code rc ranks: converged, or, under the cap, stopped at
    // the iteration limit (it ranks by its objective like a converged one).
    bool ranks(int32_t rc) const;

private:
    EngineState* state_;
    uint64_t savedCriterion_ = 0;
    uint64_t savedIterations_ = 0;
    bool capped_ = false;
    bool quietBefore_ = false;
    bool applied_ = false;
};

// The spread of a model's linear predictor within a component of scale parameter
// `scale`: the standard deviation sqrt(scale) for a distribution whose variance is its
// scale (the normal) under the identity link, whose means are in the response's units;
// 1 for every other link, whose predictor has no units, for the probability model, and
// for a scale that is not a positive number.
double mlePredictorSpread(const ModelRecord* model, double scale);

// The random perturbation of a scale parameter: a lognormal value with mean `mean`
// and standard deviation `stdDev` from the standard normal `z`, e^(mu + sigma z) with
// mu = 2 L(mean) - L(mean^2 + stdDev^2)/2 and sigma = sqrt(L(mean^2 + stdDev^2) -
// 2 L(mean)), L the logarithm continued as its tangent at and below `epsilon`;
// MISSING_DOT for an exponent past ln of the largest double (or not a number), 0 for
// one below the exponential's underflow edge.
double mleLognormalPerturbation(double mean, double stdDev, double z, double epsilon);

// A new archived parameter set in a pool of its own: the FitVector's values,
// objective (-2 log likelihood twice it, missing when it is), largest gradient
// element, iterations, random-start set and stage, and `status`. Null when the pool
// or a copy cannot be had.
FitResult* mleArchiveParameterSet(EngineInstance* instance, int32_t status);
// Makes an archived set current: its estimates into the FitVector's values (at most
// the current parameter count of them), its objective, largest gradient element,
// iterations, set and stage into the FitVector. Nothing for a null set. 0.
Status mleRestoreParameterSet(EngineInstance* instance, const FitResult* set);
// Releases every archived set of the state's archive and empties it.
void mleReleaseRandomStartArchive(EngineState* state);
// Releases the archived sets after `last` (an archived set, or null: every set); `last`
// becomes the archive's tail.
void mleReleaseRandomStartArchiveAfter(EngineState* state, FitResult* last);
// Releases the archived sets that follow `after` (an archived set, or null: from the
// first) up to `last` included, and links the sets on either side; nothing when `last`
// is null or no set follows `after`.
void mleReleaseRandomStartSets(EngineState* state, FitResult* after, FitResult* last);

// A zero-filled FitResult in a new pool of the given name, or null.
FitResult* mleNewResultRecord(const char* poolName);

// How a fit set-up prepares the optimizer.
enum FitSetupMode : int32_t {
    FIT_SETUP_OPTIMIZE = 0,
    FIT_SETUP_EVALUATE = 1,  // one evaluation at the given parameters
    FIT_SETUP_GLOBALIZE = 2,
    FIT_SETUP_BAYES = 3,
};

// The parameters a model holds when it has `components` components and the
// combination `totalComponents` in all: the probability model (K - 1) x meanParams,
// a response model its mean blocks and scale values (0 below one component).
int32_t mleModelParameterCount(const EngineState* state, const ModelRecord* model, int32_t components,
                               int32_t totalComponents);

// Lays out the parameter vector of the current combination over the models: writes
// the state's componentCount and every model's meanOffset, scaleOffset and
// parameterCount (and the probability model's component count, link and
// distribution). Gives n, the length of the vector.
int32_t mleLayoutParameters(EngineState* state);

// Prepares one fit: parameter layout, FitVector, the workers' workspaces and rows,
// the optimizer with its options, bounds, callbacks and constraint rows, and the
// parameter descriptors. 0, or the status of the message reported (51 for a model
// without parameters, 1 for every resource failure).
Status mleSetupFit(EngineInstance* instance, int32_t mode);
// The set-up of one fit (a FitSetupMode) as every caller takes it: the execution
// override's step (engine/override.h) when one is installed, else mleSetupFit.
Status engSetupFit(EngineInstance* instance, int32_t mode);

// The optimizer's callbacks: each evaluation runs one pass on every worker. They
// return OPTIM_CB_OK, OPTIM_CB_FAILED, or OPTIM_STOP after a user request.
int32_t mleEvaluateObjective(Optimizer* optimizer);
int32_t mleEvaluateGradient(Optimizer* optimizer);
int32_t mleEvaluateHessian(Optimizer* optimizer);
// Records the optimizer's progress in the FitVector and hands it to the client.
int32_t mleReportIteration(Optimizer* optimizer);

// Describes every parameter of the current fit in worker 0's `parameterInfo`:
// 0, or the status of message 1 (not reported) when an allocation fails.
Status mleDescribeParameters(WorkerContext* worker);

