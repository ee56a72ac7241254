// The density slots of the distribution table, filled from the likelihood's cases: each
// code's scalar case is the general path's (one formula per density), its array case a
// loop over it, its variance the likelihood's variance forms. The normal, the Poisson
// and the binomial have array cases of their own over unweighted columns: the logarithms
// of a column taken by the array primitives, each row's terms by the same inline pieces
// (likelihood/density_kernels.h) as the scalar case's; the normal's gives the second
// derivatives as well, the Poisson's and the binomial's leave order 2 (and columns longer
// than a block of the row kernel, LIK_BLOCK_ROWS) to the loop over the scalar case. The
// variance slot has array cases besides (likVarianceArray), for the forms a column of rows
// takes without a call per row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/variance.h"

namespace {

// The mean at which the array cases compute a row whose own mean is out of the support
// (inside every family's space these cases serve); the row is then marked.
constexpr double OUTSIDE_STAND_IN = 0.5;

// A case over a column of rows, row by row: evaluate(a, &v) gives a row's value.
template <class Evaluate>
void caseOverRows(Evaluate evaluate, const DensityArgs& common, DensityColumn* rows)
{
    DensityArgs a = common;
    bool byEta = false;
    for (int32_t i = 0; i < rows->count; ++i) {
        a.y = rows->y[i];
        a.n = rows->n ? rows->n[i] : 1.0;
        a.w = rows->w ? rows->w[i] : 1.0;
        a.mu = rows->mu[i];
        DensityValue v;
        const bool failed = evaluate(a, &v) != 0 || v.outOfSupport || std::isnan(v.logDensity);
        rows->irregular[i] = failed ? 1 : 0;
        rows->logDensity[i] = v.logDensity;
        rows->dMu[i] = v.dMu;
        rows->dPhi[i] = v.dPhi;
        if (rows->dMuMu) {
            rows->dMuMu[i] = v.dMuMu;
            rows->dMuPhi[i] = v.dMuPhi;
            rows->dPhiPhi[i] = v.dPhiPhi;
        }
        byEta = byEta || v.byEta;
    }
    rows->byEta = byEta;
}

// The array case of every code: the scalar case through its slot.
void scalarLoop(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    caseOverRows(scalar, common, rows);
}

// The array case of a code whose scalar case is inline (likelihood/density_kernels.h):
// the same loop with the case's formula in it.
template <Status (*Case)(const DensityArgs&, DensityValue*)>
void inlineLoop(DensityScalarCase, const DensityArgs& common, DensityColumn* rows)
{
    caseOverRows([](const DensityArgs& a, DensityValue* v) { return Case(a, v); }, common, rows);
}

// Marks the rows of a column whose log density is NaN (missing or not) as failed, the
// others not.
void markNaNs(DensityColumn* rows)
{
    const int32_t n = rows->count;
    int32_t i = likArrayFirstNaN(rows->logDensity, n);
    std::fill_n(rows->irregular, i, uint8_t{0});
    for (; i < n; ++i) rows->irregular[i] = std::isnan(rows->logDensity[i]) ? 1 : 0;
}

// Marks the rows of a column: out of the support where `outside` holds (then their
// values become the scalar case's: logZero, no derivative), else failed where the log
// density is NaN. The common case, no row outside, is one pass over the marks.
void markRows(const DensityArgs& common, const uint8_t* outside, DensityColumn* rows)
{
    markNaNs(rows);
    const int32_t n = rows->count;
    if (!std::memchr(outside, 1, static_cast<size_t>(n))) return;
    for (int32_t i = 0; i < n; ++i) {
        if (!outside[i]) continue;
        rows->irregular[i] = 1;
        rows->logDensity[i] = common.logZero;
        rows->dMu[i] = 0.0;
        rows->dPhi[i] = 0.0;
        if (rows->dMuMu) rows->dMuMu[i] = rows->dMuPhi[i] = rows->dPhiPhi[i] = 0.0;
    }
}

// The normal's rows at weight 1 up to the given order, in one pass over the columns: the
// log density and its derivatives together; then the rows' marks (a NaN log density).
template <int Order>
void normalColumns(double precision, double lgPhi, DensityColumn* rows)
{
    const int32_t n = rows->count;
    // The columns are distinct arrays.
    const double* __restrict y = rows->y;
    const double* __restrict mu = rows->mu;
    double* __restrict logDensity = rows->logDensity;
    double* __restrict dMu = rows->dMu;
    double* __restrict dPhi = rows->dPhi;
    double* __restrict dMuMu = rows->dMuMu;
    double* __restrict dPhiPhi = rows->dPhiPhi;
    double* __restrict dMuPhi = rows->dMuPhi;
    for (int32_t i = 0; i < n; ++i) {
        const double e = y[i] - mu[i];
        logDensity[i] = likNormalLogDensity(e, precision, lgPhi);
        if constexpr (Order == 0) {
            dMu[i] = 0.0;
            dPhi[i] = 0.0;
        } else {
            likGaussianFirstDerivatives(e, precision, precision, &dMu[i], &dPhi[i]);
        }
        if constexpr (Order > 1)
            likGaussianSecondDerivatives(e, precision, precision, 1.0, &dMuMu[i], &dPhiPhi[i], &dMuPhi[i]);
    }
    markNaNs(rows);
    rows->byEta = false;
}

// The normal at weight 1: every row shares the variance phi, its precision and lg(phi). A
// weighted column: likWeightedNormalColumn.
void normalRows(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    if (rows->w) {
        likWeightedNormalColumn(scalar, common, rows);
        return;
    }
    if (!common.lgPhiKnown || common.optimizerTolerance > common.phi) {
        inlineLoop<likNormalCase>(scalar, common, rows);
        return;
    }
    const double precision = 1.0 / common.phi;
    if (common.order == 0)
        normalColumns<0>(precision, common.lgPhi, rows);
    else if (common.order == 1)
        normalColumns<1>(precision, common.lgPhi, rows);
    else
        normalColumns<2>(precision, common.lgPhi, rows);
}

// The terms of a count case's column for the pass's choices (its constants, its first
// derivative, the canonical link), by Terms::run with each choice fixed for the loop,
// which then vectorizes.
template <class Terms>
void countTerms(const DensityArgs& common, const double* trials, DensityColumn* rows)
{
    const bool slope = common.order > 0;
    if (common.withConstant) {
        if (!slope) Terms::template run<true, false, false>(trials, rows);
        else if (common.canonical) Terms::template run<true, true, true>(trials, rows);
        else Terms::template run<true, true, false>(trials, rows);
    } else {
        if (!slope) Terms::template run<false, false, false>(trials, rows);
        else if (common.canonical) Terms::template run<false, true, true>(trials, rows);
        else Terms::template run<false, true, false>(trials, rows);
    }
}

// The Poisson's terms of a column at weight 1 from lg mu (in logDensity) and the means
// that stand in the rows' (in dPhi): the log density, the first derivative where the pass
// takes one, dPhi 0.
struct PoissonTerms {
    template <bool Constant, bool Slope, bool Canonical>
    static void run(const double*, DensityColumn* rows)
    {
        const int32_t n = rows->count;
        const double* __restrict y = rows->y;
        double* __restrict mean = rows->dPhi;
        double* __restrict lgMu = rows->logDensity;
        double* __restrict dMu = rows->dMu;
        for (int32_t i = 0; i < n; ++i) {
            lgMu[i] = likPoissonLogDensity(y[i], mean[i], lgMu[i], Constant ? likLogFactorial(y[i]) : 0.0);
            dMu[i] = Slope ? likPoissonSlope(y[i], mean[i], Canonical) : 0.0;
            mean[i] = 0.0;
        }
    }
};

// The Poisson at weight 1: lg mu of the column at once, each row's terms in one pass.
void poissonRows(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    if (rows->w || common.logFactorialKnown || common.order > 1 || rows->count > LIK_BLOCK_ROWS) {
        inlineLoop<likPoissonCase>(scalar, common, rows);
        return;
    }
    const int32_t n = rows->count;
    // A row out of the support is computed at an inside mean and then marked: its own
    // mean may be far enough outside to overflow the formulas. The means wait in dPhi.
    uint8_t outside[LIK_BLOCK_ROWS];
    const double* __restrict mu = rows->mu;
    double* __restrict mean = rows->dPhi;
    for (int32_t i = 0; i < n; ++i) outside[i] = likCountMeanOutside(mu[i]);
    for (int32_t i = 0; i < n; ++i) mean[i] = likCountMeanOutside(mu[i]) ? OUTSIDE_STAND_IN : mu[i];
    likArrayClampedLog(mean, rows->logDensity, n, common.epsilon);
    countTerms<PoissonTerms>(common, nullptr, rows);
    markRows(common, outside, rows);
    rows->byEta = common.order > 0 && common.canonical;
}

// The binomial's terms of a column at weight 1 from lg mu (in logDensity) and lg(1 - mu)
// (in dPhi), the means that stand in the rows' (in dMu) and the trials: the log density,
// the first derivative where the pass takes one, dPhi 0.
struct BinomialTerms {
    template <bool Constant, bool Slope, bool Canonical>
    static void run(const double* __restrict trials, DensityColumn* rows)
    {
        const int32_t n = rows->count;
        const double* __restrict y = rows->y;
        double* __restrict mean = rows->dMu;
        double* __restrict lgMu = rows->logDensity;
        double* __restrict lgComplement = rows->dPhi;
        for (int32_t i = 0; i < n; ++i) {
            const double c = Constant ? likBinomialCoefficientLog(trials[i], y[i]) : 0.0;
            lgMu[i] = likBinomialLogDensity(y[i], trials[i], lgMu[i], lgComplement[i], c);
            mean[i] = Slope ? likBinomialSlope(y[i], trials[i], mean[i], Canonical) : 0.0;
            lgComplement[i] = 0.0;
        }
    }
};

// The binomial at weight 1: lg mu and lg(1 - mu) of the column at once, each row's
// terms in one pass.
void binomialRows(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    if (rows->w || common.order > 1 || rows->count > LIK_BLOCK_ROWS) {
        scalarLoop(scalar, common, rows);
        return;
    }
    const int32_t n = rows->count;
    // A row out of the support is computed at an inside mean and then marked, as above;
    // the means wait in dMu, lg(1 - mu) in dPhi.
    uint8_t outside[LIK_BLOCK_ROWS];
    const double* __restrict mu = rows->mu;
    double* __restrict mean = rows->dMu;
    double* __restrict lgComplement = rows->dPhi;
    for (int32_t i = 0; i < n; ++i) outside[i] = likProbabilityOutside(mu[i]);
    for (int32_t i = 0; i < n; ++i) {
        mean[i] = likProbabilityOutside(mu[i]) ? OUTSIDE_STAND_IN : mu[i];
        lgComplement[i] = 1.0 - mean[i];
    }
    likArrayClampedLog(mean, rows->logDensity, n, common.epsilon);
    likArrayClampedLog(lgComplement, lgComplement, n, common.epsilon);
    double ones[LIK_BLOCK_ROWS];
    if (!rows->n) std::fill_n(ones, n, 1.0);
    const double* trials = rows->n ? rows->n : ones;
    countTerms<BinomialTerms>(common, trials, rows);
    markRows(common, outside, rows);
    rows->byEta = common.order > 0 && common.canonical;
}

// The variance slot over a column, row by row.
void varianceLoop(DensityVariance variance, const ModelRecord* model, const double* scale, const double* E,
                  const double* mu, const double* n, double* S, int32_t count, double epsilon)
{
    for (int32_t i = 0; i < count; ++i) variance(model, &S[i], &E[i], &mu[i], scale, n ? &n[i] : nullptr, nullptr, epsilon);
}

// A form whose value reads no row: the first row's for every row.
void sharedVariance(DensityVariance variance, const ModelRecord* model, const double* scale, const double* E,
                    const double* mu, const double* n, double* S, int32_t count, double epsilon)
{
    if (count < 1) return;
    variance(model, &S[0], &E[0], &mu[0], scale, n ? &n[0] : nullptr, nullptr, epsilon);
    std::fill_n(S + 1, count - 1, S[0]);
}

// The form that is the mean: a finite expected response is its own variance.
void meanVariance(DensityVariance, const ModelRecord*, const double*, const double* E, const double*, const double*,
                  double* S, int32_t count, double)
{
    for (int32_t i = 0; i < count; ++i) S[i] = std::isfinite(E[i]) ? E[i] : MISSING_DOT;
}

DensityScalarCase scalarCase(uint32_t code)
{
    if (const LikDensityCase c = likContinuousCase(code)) return c;
    if (const LikDensityCase c = likCountCase(code)) return c;
    return likTruncatedCase(code);
}

}  // namespace

void likScalarColumn(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    scalarLoop(scalar, common, rows);
}

const DensitySlots* likDensitySlots()
{
    static DensitySlots table[DIST_LAST_CODE + 1];
    static std::once_flag filled;
    std::call_once(filled, [] {
        for (uint32_t code = DIST_FIRST_CODE; code <= DIST_LAST_CODE; ++code) {
            const DistributionInfo* d = engDistribution(code);
            DensitySlots& s = table[code];
            s.variance = likVariance;
            // The category and cluster codes read the whole component: no case of one response.
            if (!d->hasLogDensity || d->categoryBlocks || d->cluster) continue;
            s.scalar = scalarCase(code);
            if (s.scalar) s.array = scalarLoop;
        }
        table[DIST_NORMAL].array = normalRows;
        table[DIST_POISSON].array = poissonRows;
        table[DIST_BINOMIAL].array = binomialRows;
        likContinuousArrayCases(table);
    });
    return table;
}

LikVarianceArray likVarianceArray(uint32_t code, DensityVariance variance)
{
    if (variance != likVariance) return varianceLoop;
    switch (engDistribution(code)->variance) {
    case VARIANCE_SCALE:
    case VARIANCE_T:
    case VARIANCE_ZERO:
    case VARIANCE_UNIFORM: return sharedVariance;
    case VARIANCE_MEAN: return meanVariance;
    default: return varianceLoop;
    }
}
