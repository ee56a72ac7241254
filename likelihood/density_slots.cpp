// The density slots of the distribution table, filled from the likelihood's cases: each
// code's scalar case is the general path's (one formula per density), its array case a
// loop over it, its variance the likelihood's variance forms.
#include <mutex>

#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/variance.h"

namespace {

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
        const bool failed = evaluate(a, &v) != 0 || v.outOfSupport || engIsMissing(v.logDensity);
        rows->irregular[i] = failed ? 1 : 0;
        rows->logDensity[i] = v.logDensity;
        rows->dMu[i] = v.dMu;
        rows->dPhi[i] = v.dPhi;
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
        }
        table[DIST_NORMAL].array = inlineLoop<likNormalCase>;
        table[DIST_POISSON].array = inlineLoop<likPoissonCase>;
    });
    return table;
}
