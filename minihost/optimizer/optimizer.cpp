// The optimizer service "ostrand": the object with its records, its lifecycle
// (create, initOptions, prepare, reset, destroy), the matrix and active-set
// requests of `evaluate`, and the two finite-difference operations.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "host/missing.h"
#include "minihost/minihost.h"
#include "minihost/optimizer/internal.h"

namespace mh {
namespace opt {
namespace {

// Defaults of the limits and criteria (a host value of 0 or missing selects them).
constexpr double DEFAULT_MAX_ITERATIONS = 200;
// Picked by resolveTermination when the host gives no positive limit. Three pairs of limits depend
// on the technique; the criteria differ only between the simplex and the rest.
constexpr double DEFAULT_MAX_ITERATIONS_CONGRA = 400;
constexpr double DEFAULT_MAX_ITERATIONS_SIMPLEX = 1000;
constexpr double DEFAULT_MAX_CALLS = 2000;
constexpr double DEFAULT_MAX_CALLS_SIMPLEX = 3000;
constexpr double DEFAULT_FCONV = std::numeric_limits<double>::epsilon();
constexpr double DEFAULT_FCONV_SIMPLEX = 1e-14;
constexpr double DEFAULT_XCONV_SIMPLEX = 1e-8;
constexpr double DEFAULT_GCONV = 1e-8;
constexpr double DEFAULT_ABSGCONV = 1e-5;
constexpr double DEFAULT_ZERO_TOLERANCE = 1e-12;
constexpr double DEFAULT_ZERO_GRADIENT = 1e-8;
constexpr double DEFAULT_STRICT_TOLERANCE = 1e-8;
// The largest packed matrix the optimizer allocates: 0.98 (2^31 - 1) bytes.
constexpr double MAX_PACKED_BYTES = 2104533974.06;
constexpr int32_t INITIAL_HISTORY = 64;

// Negative values count as given here; positiveOr is what rejects them. With -5 in both, absConv
// stays -5 while fConv falls back to its default.
bool givenValue(double v) { return !engIsMissing(v) && !std::isnan(v) && v != 0; }
double positiveOr(double v, double fallback) { return givenValue(v) && v > 0 ? v : fallback; }
double offOr(double v) { return positiveOr(v, 0); }

// TECH_NONE counts as known, so prepare keeps it and optimize then only evaluates the start. A
// value outside the list becomes TECH_DQUANEW in prepare.
bool knownTechnique(int32_t t)
{
    switch (t) {
    case TECH_NONE: case TECH_TRUREG: case TECH_NEWRAP: case TECH_NRRIDG:
    case TECH_DBLDOG: case TECH_DQUANEW: case TECH_CONGRA: case TECH_NMSIMP: return true;
    default: return false;
    }
}

// Touches the given record only: the optimizer argument is not read, and arrays and resolved
// limits stay as they are until the next prepare or reset.
Status initOptions(Optimizer* optimizer, OptimizerOptions* options)
{
    if (!options) return HOST_NULL_OBJECT;
    *options = OptimizerOptions{};
    options->technique = TECH_DQUANEW;
    options->functionCount = 1;
    options->useBounds = 1;
    options->activeSetCovariance = 1;
    options->zeroTolerance = DEFAULT_ZERO_TOLERANCE;
    return 0;
}

// The limits and criteria in use, defaults applied for the technique.
void resolveTermination(HostOptimizer* h, int32_t technique)
{
    // Run by reset, prepare and continueBySimplex, not at the start of optimize. A limit changed
    // in the options after a prepare therefore has to wait for the next prepare to enter the
    // termination record.
    const OptimizerOptions& o = h->options;
    OptimizerTermination& t = h->termination;
    const bool simplex = technique == TECH_NMSIMP;
    const double iterations = simplex ? DEFAULT_MAX_ITERATIONS_SIMPLEX
                              : technique == TECH_CONGRA ? DEFAULT_MAX_ITERATIONS_CONGRA
                                                         : DEFAULT_MAX_ITERATIONS;
    t.maxIterations = positiveOr(o.maxIterations, iterations);
    t.maxFunctionCalls = positiveOr(o.maxFunctionCalls, simplex ? DEFAULT_MAX_CALLS_SIMPLEX : DEFAULT_MAX_CALLS);
    // Infinity stands for no time limit, so a comparison with elapsed seconds needs no special
    // case.
    t.maxSeconds = positiveOr(o.maxSeconds, INF);
    t.iterationFloor = o.iterationFloor > 0 ? o.iterationFloor : 0;
    // An objective bound may rightly be negative, hence givenValue and not positiveOr. Without
    // one, -INF is a level that no finite minimized value reaches.
    t.absConv = givenValue(o.absConv) ? o.absConv : -INF;
    t.absFConv = offOr(o.absFConv);
    t.fConv = positiveOr(o.fConv, simplex ? DEFAULT_FCONV_SIMPLEX : DEFAULT_FCONV);
    t.fConv2 = offOr(o.fConv2);
    t.absXConv = offOr(o.absXConv);
    t.xConv = positiveOr(o.xConv, simplex ? DEFAULT_XCONV_SIMPLEX : 0);
    t.absGConv = positiveOr(o.absGConv, DEFAULT_ABSGCONV);
    t.gConv = positiveOr(o.gConv, DEFAULT_GCONV);
    t.gConv2 = offOr(o.gConv2);
    // The pointer leads into the same record, so it has to be set again whenever the block has
    // been zeroed, as reset does.
    t.requiredIterations = t.requiredStorage;
}

// Back to the unprepared state. The four arrays share one pool and go with a single release, so
// each pointer the program can see into them is cleared here too. With prepared at -1,
// atCurrentPoint refuses requests and optimize prepares anew.
void releaseArrays(HostOptimizer* h)
{
    if (h->arrays) h->arrays->release(h->arrays);
    h->arrays = nullptr;
    h->prepared = -1;
    h->rows = 0;
    h->evaluation.gradient = nullptr;
    h->matrix.packed = nullptr;
    h->matrix.order = 0;
    h->progress.history = nullptr;
    h->progress.historyCapacity = 0;
    h->progress.historyCount = 0;
    h->progress.activeFlags = nullptr;
    h->progress.activeRowCount = 0;
}

// Declared ahead because reset stores the table's address while the table itself names reset.
OptimizerOps& operations();

// Shared by reset and prepare: tolerances the program wrote into the status record last only until
// the next prepare.
void setStatusDefaults(HostOptimizer* h)
{
    h->status.zeroGradient = DEFAULT_ZERO_GRADIENT;
    h->status.strictTolerance = DEFAULT_STRICT_TOLERANCE;
}

// Everything as at creation: records zeroed and linked into the block, default
// options, no callbacks, no arrays.
Status reset(Optimizer* optimizer)
{
    if (!optimizer) return HOST_NULL_OBJECT;
    HostOptimizer* h = self(optimizer);
    // Must come before the memset, which would wipe the only pointer to the arrays' pool and leak
    // it.
    releaseArrays(h);
    // The block lives in this pool, so its pointer is carried across the zeroing; destroy needs it
    // to free the block.
    Pool* pool = h->pool;
    std::memset(static_cast<void*>(h), 0, sizeof(HostOptimizer));
    h->pool = pool;
    h->prepared = -1;
    Optimizer& o = h->head;
    o.ops = &operations();
    o.callbacks = &h->callbacks;
    o.options = &h->options;
    o.derivatives = &h->derivatives;
    o.evaluation = &h->evaluation;
    o.status = &h->status;
    o.techniqueInUse = &h->technique;
    o.termination = &h->termination;
    o.progress = &h->progress;
    o.matrix = &h->matrix;
    // By default the objective is written into the block itself; the program can read it through
    // this pointer.
    h->progress.objective = &h->progress.currentObjective;
    initOptions(optimizer, &h->options);
    h->technique = TECH_DQUANEW;
    setStatusDefaults(h);
    resolveTermination(h, h->technique);
    return 0;
}

Status destroy(Optimizer** optimizer)
{
    if (!optimizer || !*optimizer) return HOST_NULL_OBJECT;
    HostOptimizer* h = self(*optimizer);
    releaseArrays(h);
    // Frees the block h stands in, so h must not be read after this call. The arrays have a pool
    // of their own and had to go first.
    h->pool->release(h->pool);
    *optimizer = nullptr;
    noteReleased(ObjectKind::Optimizer);
    return 0;
}

// Sizes everything from the options as they stand now. Arguments and size are checked before the
// old arrays are released, so a refusal up to that point leaves an earlier prepare usable; a
// failed allocation later leaves the optimizer unprepared.
Status prepare(Optimizer* optimizer)
{
    if (!optimizer) return HOST_NULL_OBJECT;
    HostOptimizer* h = self(optimizer);
    const OptimizerOptions& o = h->options;
    if (o.parameterCount < 0 || o.functionCount != 1 || o.constraintRows < 0 || o.equalityRows < 0 ||
        o.equalityRows > o.constraintRows)
        return HOST_BAD_ARGUMENT;
    const int64_t n = o.parameterCount;
    const int64_t packed = n * (n + 1) / 2;
    // Compared as doubles, before anything is allocated. The largest order that passes is 22937:
    // 263064453 packed elements, or 2104515624 bytes. Order 22938 is refused.
    if (8.0 * static_cast<double>(packed) > MAX_PACKED_BYTES) return HOST_NO_MEMORY;
    releaseArrays(h);
    h->technique = knownTechnique(o.technique) ? o.technique : static_cast<int32_t>(TECH_DQUANEW);
    resolveTermination(h, h->technique);
    h->status.parameterCount = static_cast<int32_t>(n);
    setStatusDefaults(h);

    Pool* arrays = createPool(0, "ostrand arrays");
    if (!arrays) return HOST_NO_MEMORY;
    // A row count without hasConstraintRows is ignored, and then no activity flags are needed.
    const int32_t rows = o.hasConstraintRows ? o.constraintRows : 0;
    auto* gradient = static_cast<double*>(arrays->allocate(arrays, 8 * static_cast<uint64_t>(n), 0));
    auto* matrix = static_cast<double*>(arrays->allocate(arrays, 8 * static_cast<uint64_t>(packed), 0));
    auto* flags = static_cast<int32_t*>(arrays->allocate(arrays, 4 * static_cast<uint64_t>(rows), 0));
    auto* history = static_cast<OptimizerHistoryEntry*>(
        arrays->allocate(arrays, sizeof(OptimizerHistoryEntry) * INITIAL_HISTORY, 0));
    if (!gradient || !matrix || !flags || !history) {
        arrays->release(arrays);
        return HOST_NO_MEMORY;
    }
    // The optimizer takes the pool over only once all four arrays exist, so there is no
    // half-prepared state to undo.
    h->arrays = arrays;
    h->prepared = static_cast<int32_t>(n);
    h->rows = rows;
    h->evaluation.gradient = gradient;
    h->matrix.packed = matrix;
    h->matrix.order = static_cast<int32_t>(n);
    h->progress.history = history;
    h->progress.historyCapacity = INITIAL_HISTORY;
    h->progress.activeFlags = flags;
    // The flags hold nothing to read until evaluateActiveSet has filled them and raised this
    // count.
    h->progress.activeRowCount = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Matrix and active-set requests.

Vec currentPoint(HostOptimizer* h)
{
    // Copied into a vector of its own, because evaluations move the program's parameters. The
    // length is that of the latest prepare, not options.parameterCount, which may have changed
    // since.
    return Eigen::Map<const Vec>(h->options.parameters, h->prepared);
}

// An explicit mode wins; otherwise the caller's purpose decides. The requests and operations in
// this file pass true, the gradient differences included, and so get central differences unless
// forward ones are asked for.
bool centralDifferences(const HostOptimizer* h, bool forMatrix)
{
    const int32_t mode = h->derivatives.mode;
    if (mode == OPTIM_FD_CENTRAL) return true;
    if (mode == OPTIM_FD_FORWARD) return false;
    return forMatrix;
}

// The Hessian (of the minimized objective) at the current point.
Outcome hessianAtPoint(HostOptimizer* h, Evaluator& eval, const Vec& x, Mat& H)
{
    if (!eval.hasHessian()) return eval.differenceHessian(x, H, centralDifferences(h, true));
    return eval.hessian(x, Vec(), H, true);
}

Status evaluateMatrix(HostOptimizer* h, bool covariance)
{
    Evaluator eval(h);
    const Vec x = currentPoint(h);
    // The callbacks run for the Hessian write into these records. They are kept and put back, so
    // that a matrix request leaves the program the objective and gradient it had.
    const double savedObjective = h->evaluation.objective;
    const Vec savedGradient = Eigen::Map<const Vec>(h->evaluation.gradient, h->prepared);
    Mat H;
    const Outcome outcome = hessianAtPoint(h, eval, x, H);
    // The point and the records are restored before the outcome is looked at, so a failed request
    // leaves them as it found them too.
    eval.place(x);
    h->evaluation.objective = savedObjective;
    h->progress.currentObjective = savedObjective;
    Eigen::Map<Vec>(h->evaluation.gradient, h->prepared) = savedGradient;
    if (outcome != Outcome::Ok || !H.allFinite()) return HOST_NOT_AVAILABLE;
    if (!covariance) {
        // The Hessian as the callbacks see the objective (the sign of a maximization kept).
        if (h->options.flags & OPTIM_OPT_MAXIMIZE) H = -H;
        storePacked(H, h->matrix.packed);
        h->matrix.kind = OPTIM_EVAL_HESSIAN;
        return 0;
    }
    // The identity leaves every direction free, which gives the covariance without regard to
    // constraints.
    Mat Z = Mat::Identity(x.size(), x.size());
    if (h->options.activeSetCovariance) {
        ConstraintSet set;
        if (!set.gather(h, h->prepared)) return HOST_NOT_AVAILABLE;
        WorkingSet working(set, h->prepared);
        working.start(x);
        // Only directions along the active constraints remain. With three parameters and one of
        // them at its bound, Z is 3 x 2 with a zero row for that parameter, so its row and column
        // in the covariance are 0.
        Z = working.nullSpace();
    }
    int rank = 0;
    bool singular = false;
    const double tol = positiveOr(h->options.zeroTolerance, DEFAULT_ZERO_TOLERANCE);
    // H keeps the minimized sign here, also under OPTIM_OPT_MAXIMIZE: the covariance is the
    // inverse of the negated Hessian at a maximum.
    const Mat C = projectedInverse(H, Z, tol, rank, singular);
    if (!C.allFinite()) return HOST_NOT_AVAILABLE;
    storePacked(C, h->matrix.packed);
    h->matrix.kind = OPTIM_EVAL_COVARIANCE;
    h->matrix.rank = rank;
    h->matrix.singular = singular ? 1 : 0;
    return 0;
}

Status evaluateActiveSet(HostOptimizer* h)
{
    ConstraintSet set;
    if (!set.gather(h, h->prepared)) return HOST_NOT_AVAILABLE;
    const Vec x = currentPoint(h);
    for (int32_t r = 0; r < h->rows; ++r) h->progress.activeFlags[r] = 0;
    for (size_t k = 0; k < set.all().size(); ++k) {
        // Bounds carry row -1 and have no flag; they count only in what recordActiveSet writes.
        const int row = set.all()[k].row;
        if (row >= 0 && row < h->rows && set.active(k, x)) h->progress.activeFlags[row] = 1;
    }
    h->progress.activeRowCount = h->rows;
    // The multipliers at the latest evaluation's gradient, which the program evaluated at
    // this point when it asks for the active set of an end it made current again.
    const Vec g = Eigen::Map<const Vec>(h->evaluation.gradient, h->prepared);
    // Without a finite gradient the null pointer leaves the multipliers unjudged, while the active
    // counts are still recorded.
    recordActiveSet(h, set, x, g.allFinite() ? &g : nullptr, h->evaluation.objective);
    return 0;
}

// Runs an operation at the current point of a prepared optimizer; a failed
// allocation inside becomes HOST_NO_MEMORY.
template <class Body>
Status atCurrentPoint(Optimizer* optimizer, Body body)
{
    if (!optimizer) return HOST_NULL_OBJECT;
    HostOptimizer* h = self(optimizer);
    // With no parameters to hold, a null parameter pointer is accepted.
    if (h->prepared < 0 || (h->prepared > 0 && !h->options.parameters)) return HOST_NOT_AVAILABLE;
    try {
        return body(h);
    } catch (const std::bad_alloc&) {
        return HOST_NO_MEMORY;
    }
}

Status evaluate(Optimizer* optimizer)
{
    return atCurrentPoint(optimizer, [](HostOptimizer* h) -> Status {
        switch (h->head.request) {
        case OPTIM_EVAL_HESSIAN: return evaluateMatrix(h, false);
        case OPTIM_EVAL_COVARIANCE: return evaluateMatrix(h, true);
        case OPTIM_EVAL_ACTIVE_SET: return evaluateActiveSet(h);
        default: return HOST_BAD_ARGUMENT;
        }
    });
}

// ---------------------------------------------------------------------------
// The finite-difference operations.

Status differenceGradient(Optimizer* optimizer)
{
    return atCurrentPoint(optimizer, [](HostOptimizer* h) -> Status {
        Evaluator eval(h);
        const Vec x = currentPoint(h);
        double f = 0;
        Vec g(x.size());
        // The objective at x is needed as the base value of the differences, and it shows first
        // whether the point can be evaluated at all.
        Outcome outcome = eval.objective(x, f);
        if (outcome == Outcome::Ok) outcome = eval.differenceGradient(x, f, g, centralDifferences(h, true));
        eval.place(x);
        if (outcome != Outcome::Ok) return HOST_NOT_AVAILABLE;
        // The evaluator works on the minimized objective; the sign is turned back so that the
        // record matches what a gradient callback would write.
        if (h->options.flags & OPTIM_OPT_MAXIMIZE) g = -g;
        Eigen::Map<Vec>(h->evaluation.gradient, h->prepared) = g;
        return 0;
    });
}

Status differenceHessian(Optimizer* optimizer)
{
    return atCurrentPoint(optimizer, [](HostOptimizer* h) -> Status {
        Evaluator eval(h);
        const Vec x = currentPoint(h);
        Mat H;
        const Outcome outcome = eval.differenceHessian(x, H, centralDifferences(h, true));
        eval.place(x);
        if (outcome != Outcome::Ok || !H.allFinite()) return HOST_NOT_AVAILABLE;
        if (h->options.flags & OPTIM_OPT_MAXIMIZE) H = -H;
        storePacked(H, h->matrix.packed);
        h->matrix.kind = 0;
        return 0;
    });
}

int32_t optimize(Optimizer* optimizer, const double* start);

// One table for all optimizers, built on the first call; the language makes that initialization
// happen once even with several threads.
OptimizerOps& operations()
{
    static OptimizerOps ops = [] {
        OptimizerOps table{};
        table.initOptions = initOptions;
        table.destroy = destroy;
        table.reset = reset;
        table.prepare = prepare;
        table.optimize = optimize;
        table.evaluate = evaluate;
        table.finiteDifferenceGradient = differenceGradient;
        table.finiteDifferenceHessian = differenceHessian;
        return table;
    }();
    return ops;
}

// ---------------------------------------------------------------------------
// optimize.

int32_t finishInfeasible(HostOptimizer* h, int32_t code)
{
    h->head.infeasible = 1;
    return code;
}

// Used for TECH_NONE and for problems without parameters. Objective and gradient are asked for
// separately so that each failure gets its own code. Success is OPTIM_RC_NOT_RUN, after a single
// record for iteration 0.
int32_t evaluateOnly(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, const Vec& x)
{
    double f = 0;
    Vec g = Vec::Zero(x.size());
    Outcome outcome = eval.objective(x, f);
    if (outcome == Outcome::Stop) return OPTIM_STOP;
    if (outcome != Outcome::Ok) return OPTIM_RC_BAD_START;
    if (eval.hasGradient()) {
        outcome = eval.gradient(x, f, g);
        if (outcome == Outcome::Stop) return OPTIM_STOP;
        if (outcome != Outcome::Ok) return OPTIM_RC_BAD_GRAD_START;
    }
    // maxCoeff may not be called on an empty vector, which is what a problem without parameters
    // gives. Without a gradient callback g stays zero, and so does this maximum.
    const double maxGradient = g.size() ? g.cwiseAbs().maxCoeff() : 0.0;
    recordActiveSet(h, set, x, &g, f);
    if (recordIteration(h, eval, x, 0, f, 0, maxGradient, 0) == Outcome::Stop) return OPTIM_STOP;
    return OPTIM_RC_NOT_RUN;
}

// A derivative run that ends without improvement at a point whose gradient has not
// vanished stands where the gradient's model misleads: on a kink, or on the edge of
// the objective's domain, past which every step the model proposes fails or jumps up
// (a mixture component's mean on the identity link at the edge of its family's space).
// The simplex, which needs objective values alone, goes on from that point under its
// own limits and criteria (the host's where it gave them) with a budget of function
// calls of its own, and its code is the run's; the limits and criteria in the record are
// the derivative technique's again afterwards.
int32_t continueBySimplex(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, Vec& x)
{
    resolveTermination(h, TECH_NMSIMP);
    // The call counter runs on from the derivative technique, so its calls are added to the limit:
    // after 500 calls, a limit of 3000 becomes 3500 and the simplex still has 3000.
    h->termination.maxFunctionCalls += static_cast<double>(eval.functionCalls());
    const int32_t rc = runSimplex(h, eval, set, x);
    // h->technique was never changed, so this brings back the limits of the derivative technique
    // and drops the added calls.
    resolveTermination(h, h->technique);
    eval.place(x);
    return rc;
}

// The optimizations run on this thread (optimizationsOnThisThread).
thread_local int64_t t_optimizations = 0;

int32_t optimize(Optimizer* optimizer, const double* start)
{
    if (!optimizer) return OPTIM_RC_NO_OPERATION;
    HostOptimizer* h = self(optimizer);
    if (h->prepared < 0 && prepare(optimizer) != 0) return OPTIM_RC_NO_MEMORY;
    const int n = h->prepared;
    // Counted before the start is checked, so a run that ends at a bad or infeasible start counts
    // as well.
    if (h->technique != TECH_NONE && n > 0) ++t_optimizations;
    if (!h->options.parameters) {
        if (n > 0) return OPTIM_RC_BAD_START;
    } else if (start && start != h->options.parameters) {
        // Skipped when the program passes its own parameter vector as the start, since memcpy must
        // not be given overlapping memory. A null start means the parameters already hold it.
        std::memcpy(h->options.parameters, start, sizeof(double) * static_cast<size_t>(n));
    }
    h->head.infeasible = 0;
    h->progress.historyCount = 0;
    h->progress.iterations = 0;
    h->progress.functionCalls = 0;
    h->progress.gradientCalls = 0;
    h->progress.hessianCalls = 0;
    h->progress.maxGradient = 0;
    h->status.significantMultipliers = 0;
    h->termination.statusWord = 0;
    // Cleared per run, while the limits beside them in the record stay as resolved.
    for (int32_t& required : h->termination.requiredStorage) required = 0;
    try {
        Evaluator eval(h);
        ConstraintSet set;
        if (!set.gather(h, n)) return finishInfeasible(h, OPTIM_RC_INFEASIBLE);
        Vec x = n > 0 ? currentPoint(h) : Vec();
        // Tested before makeFeasible, whose slacks would be meaningless with a NaN or an infinity
        // in x.
        if (!x.allFinite()) return OPTIM_RC_BAD_START;
        const int32_t feasible = set.makeFeasible(x);
        if (feasible != 0) return finishInfeasible(h, feasible);
        // makeFeasible may have moved x, so the program's vector has to follow before the first
        // callback or an early return.
        eval.place(x);
        if (h->technique == TECH_NONE || n == 0) return evaluateOnly(h, eval, set, x);
        if (h->technique == TECH_NMSIMP) {
            const int32_t rc = runSimplex(h, eval, set, x);
            eval.place(x);
            return rc;
        }
        bool stalled = false;
        const int32_t rc = runDerivativeTechnique(h, eval, set, x, &stalled);
        eval.place(x);
        // x is then the point where the derivative run stopped, and the simplex starts from it;
        // the derivative code is dropped.
        return stalled ? continueBySimplex(h, eval, set, x) : rc;
    } catch (const std::bad_alloc&) {
        return OPTIM_RC_NO_MEMORY;
    }
}

}  // namespace

// Valid because head is the first member of the block. The pointer must come from optimizerCreate:
// a bare Optimizer has no records behind it.
HostOptimizer* self(Optimizer* optimizer) { return reinterpret_cast<HostOptimizer*>(optimizer); }

// Each pair of mirrored elements is averaged, so a Hessian left slightly unsymmetric by
// differences is stored symmetric: 2 and 4 at (1,0) and (0,1) become 3 in packed[1]. The target
// needs n(n+1)/2 doubles.
void storePacked(const Mat& m, double* packed)
{
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j <= i; ++j) packed[packedIndex(i, j)] = 0.5 * (m(i, j) + m(j, i));
}

Mat loadPacked(const double* packed, int n)
{
    Mat m(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) m(i, j) = m(j, i) = packed[packedIndex(i, j)];
    return m;
}

}  // namespace opt

int64_t optimizationsOnThisThread() { return opt::t_optimizations; }

Optimizer* optimizerCreate(OptimizerLibraryOps*, uint64_t)
{
    using namespace opt;
    if (injectedCreationFailure(ObjectKind::Optimizer)) return nullptr;
    Pool* pool = createPool(0, "ostrand");
    if (!pool) return nullptr;
    auto* h = static_cast<HostOptimizer*>(pool->allocate(pool, sizeof(HostOptimizer), 0));
    if (!h) {
        pool->release(pool);
        return nullptr;
    }
    // Set before reset, which reads it to carry it across its zeroing. The block comes
    // zero-filled, so reset finds no arrays to release.
    h->pool = pool;
    reset(&h->head);
    noteCreated(ObjectKind::Optimizer);
    return &h->head;
}

}  // namespace mh
