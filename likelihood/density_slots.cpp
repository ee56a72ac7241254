// The density slots of the distribution table, filled from the likelihood's cases: each
// code's scalar case is the general path's (one formula per density), its array case a
// loop over it, its variance the likelihood's variance forms. The normal has an array
// case of its own over unweighted columns (each row's terms by the same inline pieces,
// likelihood/density_kernels.h, as the scalar case's, up to the second derivatives), and
// so have the count codes (likelihood/count_arrays.cpp), which also give the log constant
// slot of the codes whose array case reads the rows' constants; the uniform's, whose value reads
// no row, is one evaluation for the whole column. The variance slot has array
// cases besides (likVarianceArray), for the forms a column of rows takes without a call
// per row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "likelihood/density_columns.h"
#include "likelihood/density_kernels.h"
#include "likelihood/variance.h"

namespace {

// The array case of every code: the scalar case through its slot.
void scalarLoop(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    likCaseOverRows(scalar, common, rows);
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
    likMarkNaNs(rows);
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
    if (!common.lgPhiKnown || common.optimizerTolerance * common.scaleUnit > common.phi) {
        likInlineLoop<likNormalCase>(scalar, common, rows);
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

// A density whose value reads no row (the uniform's, from its statement's bounds alone):
// the scalar case once, at the first row, its value and its mark in every row.
void sharedRows(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    const int32_t n = rows->count;
    if (n < 1) return;
    DensityColumn first = *rows;
    first.count = 1;
    likCaseOverRows(scalar, common, &first);
    rows->byEta = first.byEta;
    for (double* column : {rows->logDensity, rows->dMu, rows->dPhi, rows->dMuMu, rows->dMuPhi, rows->dPhiPhi})
        if (column) std::fill_n(column + 1, n - 1, column[0]);
    std::fill_n(rows->irregular + 1, n - 1, rows->irregular[0]);
}

// The variance slot over a column, row by row.
void varianceLoop(DensityVariance variance, const ModelRecord* model, const double* scale, const double* E,
                  const double* mu, const double* n, double* S, int32_t count, double epsilon)
{
    for (int32_t i = 0; i < count; ++i) variance(model, &S[i], &E[i], &mu[i], scale, n ? &n[i] : nullptr, nullptr, epsilon);
}

// The likelihood's own forms over a column (likVarianceColumn): what a form takes of the
// scale alone once, the rows in one loop.
void columnVariance(DensityVariance, const ModelRecord* model, const double* scale, const double* E,
                    const double* mu, const double* n, double* S, int32_t count, double epsilon)
{
    likVarianceColumn(model, E, mu, scale, n, S, count, epsilon);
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
            if (const DensityArrayCase array = likCountArrayCase(code)) s.array = array;
            s.logConstant = likCountLogConstant(code);
        }
        table[DIST_NORMAL].array = normalRows;
        table[DIST_UNIFORM].array = sharedRows;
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
    case VARIANCE_MULTINOMIAL:
    case VARIANCE_DIRICHLET_MULTINOMIAL: return varianceLoop;
    default: return columnVariance;
    }
}
