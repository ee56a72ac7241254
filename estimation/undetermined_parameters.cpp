// The parameters that the data do not determine, read from a covariance that the
// optimizer could only form as a generalized inverse (its Hessian was singular at the
// solution).
//
// Storage: the covariance C is the packed lower triangle of an n x n matrix, row by
// row (numPackedIndex). The variance of an estimate means something only when the
// parameter's unit vector e_i lies in the row space of the Hessian, that is in the
// range of C; the linear restrictions and the bounds a parameter rests on fix further
// directions, whose zero variance is no lack of information. So parameter i is
// undetermined when e_i has a share in the null space of
//     M = D C D + sum over restriction rows a of (D^-1 a)(D^-1 a)' / |D^-1 a|^2
//           + sum over parameters j at a bound of e_j e_j',
// D = diag(1 / sqrt(C_ii)) (1 where C_ii is not positive): the scaling leaves the
// range of every term unchanged and judges nearness to singularity apart from the
// parameters' units. Every inequality row counts as a fixed direction, active or not,
// so that a restriction never gets a parameter named.
#include <algorithm>
#include <cmath>

#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "numeric/eigen.h"
#include "numeric/constants.h"
#include "numeric/sweep.h"

namespace {

// An eigenvalue of M at or below this multiple of n times the largest belongs to the
// null space: the dropped directions of a generalized inverse hold rounding only.
constexpr double kNullRatio = 64.0 * NUM_ROUNDOFF;

// The share of e_i in the null space above which parameter i is undetermined: far
// above the rounding of unit eigenvectors, far below any real share.
constexpr double kUndeterminedShare = 1e-6;

// Work areas of one analysis, from the instance pool.
struct Work {
    Pool* pool;
    double* scale;    // n: D
    double* packed;   // n(n+1)/2: M, destroyed by the decomposition
    double* values;   // n eigenvalues, descending
    double* vectors;  // n x n: eigenvector r at r*n
    double* eigen;    // 9n
    double* row;      // n: a scaled restriction row
    uint8_t* flags;   // n: 1 for an undetermined parameter
    ~Work()
    {
        for (double* p : {scale, packed, values, vectors, eigen, row})
            if (p) pool->free(pool, p);
        if (flags) pool->free(pool, flags);
    }
};

double* doubles(Pool* pool, int64_t count)
{
    return static_cast<double*>(pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(count), ALLOC_ENGINE));
}

// Adds the outer product of D^-1 a, scaled to unit length, to the packed M.
void addDirection(Work& w, int64_t n, const double* a)
{
    double norm = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        w.row[i] = a[i] / w.scale[i];
        norm += w.row[i] * w.row[i];
    }
    if (!(norm > 0.0) || !std::isfinite(norm)) return;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) w.packed[numPackedIndex(i, j)] += w.row[i] * w.row[j] / norm;
}

void addRows(Work& w, int64_t n, const ConstraintMatrix* rows)
{
    if (!rows || !rows->coefficients || rows->width != n) return;
    for (int32_t r = 0; r < rows->rows; ++r) addDirection(w, n, rows->coefficients + int64_t{r} * n);
}

// Parameter i rests on one of its finite bounds (within the equality tolerance).
bool atBound(const EngineState* state, const ThreadWorkspace* ws, int64_t i, double x)
{
    const double t = state->options.tolerances ? state->options.tolerances->equalityTolerance : 0.0;
    const double* lower = ws ? ws->lowerBounds : nullptr;
    const double* upper = ws ? ws->upperBounds : nullptr;
    const bool low = lower && lower[i] > -NUM_LARGEST_DOUBLE && std::fabs(x - lower[i]) <= t;
    const bool high = upper && upper[i] < NUM_LARGEST_DOUBLE && std::fabs(x - upper[i]) <= t;
    return low || high;
}

// Builds M from the covariance, the restrictions and the bounds. False when C holds a
// value that is not a number.
bool buildM(Work& w, const EngineState* state, const double* C, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        const double c = C[numPackedIndex(i, i)];
        if (!std::isfinite(c)) return false;
        w.scale[i] = c > 0.0 ? 1.0 / std::sqrt(c) : 1.0;
        if (!std::isfinite(w.scale[i])) w.scale[i] = 1.0;
    }
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) {
            const double c = C[numPackedIndex(i, j)];
            if (!std::isfinite(c)) return false;
            w.packed[numPackedIndex(i, j)] = w.scale[i] * c * w.scale[j];
        }
    if (const ConstraintSet* set = state->constraintSet) {
        addRows(w, n, set->equality);
        addRows(w, n, set->inequality);
    }
    const WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    const FitVector* fit = state->fitVector;
    for (int64_t i = 0; fit && fit->values && i < n; ++i)
        if (atBound(state, ws, i, fit->values[i])) w.packed[numPackedIndex(i, i)] += 1.0;
    return true;
}

// The warning of the singular Hessian, then a note naming each undetermined parameter
// (none without `undetermined`: the warning stands alone when none could be named).
void report(EngineState* state, const uint8_t* undetermined, int64_t n)
{
    const int K = state->bestFit ? state->bestFit->componentCount : state->componentCount;
    state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
    engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_HESSIAN_SINGULAR), K);
    const WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    for (int64_t i = 0; undetermined && i < n; ++i) {
        if (!undetermined[i]) continue;
        const ParameterDescriptor* d = ws && ws->parameterInfo && i < ws->parameterCount ? &ws->parameterInfo[i] : nullptr;
        const int length = d && d->label ? static_cast<int>(std::clamp<int64_t>(d->labelLength, 0, TEXT_BUFFER_UNITS)) : 0;
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_PARM_UNDETERMINED), length, d && d->label ? d->label : u"",
                         d ? d->component + 1 : 0);
    }
}

// The analysis of mleMarkUndeterminedParameters without its report: the count, or -1;
// w.flags holds the flags when the count is positive.
int64_t markUndetermined(EngineState* state, double* covariance, Work& w)
{
    const int64_t n = state->fitVector->parameterCount;
    if (!w.scale || !w.packed || !w.values || !w.vectors || !w.eigen || !w.row || !w.flags) return -1;
    uint8_t* undetermined = w.flags;
    if (!buildM(w, state, covariance, n)) return -1;
    const int rc = numSymmetricEigen(static_cast<int>(n), w.packed, w.values, static_cast<int>(n), w.vectors, w.eigen);
    if (rc >= EIGEN_DEPENDENT_CLUSTER || rc <= EIGEN_WEAKEST_VECTOR) return -1;

    const double largest = std::max(w.values[0], 0.0);
    const double cut = kNullRatio * static_cast<double>(n) * largest;
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
        undetermined[i] = 0;
        double share = 0.0;
        for (int64_t r = 0; r < n; ++r)
            if (w.values[r] <= cut) share += w.vectors[r * n + i] * w.vectors[r * n + i];
        if (share <= kUndeterminedShare) continue;
        undetermined[i] = 1;
        ++count;
    }
    if (count == 0) return 0;
    // Their variances and covariances are those of a generalized inverse, which any
    // other choice of inverse would change: none is shown.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j)
            if (undetermined[i] || undetermined[j]) covariance[numPackedIndex(i, j)] = MISSING_DOT;
    return count;
}

}  // namespace

int64_t mleMarkUndeterminedParameters(EngineState* state, double* covariance, uint8_t reportThem)
{
    const FitVector* fit = state->fitVector;
    const int64_t n = fit ? fit->parameterCount : 0;
    if (!covariance || n <= 0) return 0;
    Pool* pool = state->pool;
    Work w{pool,
           doubles(pool, n),
           doubles(pool, n * (n + 1) / 2),
           doubles(pool, n),
           doubles(pool, n * n),
           doubles(pool, 9 * n),
           doubles(pool, n),
           static_cast<uint8_t*>(pool->allocate(pool, static_cast<uint64_t>(n), ALLOC_ENGINE))};
    const int64_t count = markUndetermined(state, covariance, w);
    // The optimizer found the Hessian singular: that is said with the parameters the
    // data do not determine, or alone when the analysis could not be made. Directions
    // that restrictions and active bounds fix account for a singular Hessian of a fit
    // that is determined otherwise, which gets no warning.
    if (reportThem && count != 0) report(state, count > 0 ? w.flags : nullptr, n);
    return count;
}
