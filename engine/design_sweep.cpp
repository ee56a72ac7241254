/*
 * Finds which design columns of each model are independent of those before them, then derives
 * scales and centres for just those columns. The sweep works in place on the packed cross-products
 * and leaves the marks, the count of mean parameters, the log-determinant and the rank in the
 * model record. The standardization must come after it, because it sizes its arrays by that count
 * and picks columns by those marks.
 */
#include "engine/design_sweep.h"

#include <cmath>

#include "engine/models.h"
#include "engine/options.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/variants.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "numeric/matherr.h"
#include "numeric/sweep.h"

namespace {

constexpr uint8_t kEstimable = ENG_COLUMN_ESTIMABLE;
constexpr uint8_t kNotEstimable = ENG_COLUMN_NOT_ESTIMABLE;

inline double singularityTolerance(const EngineState* state)
{
    return state->options.tolerances ? state->options.tolerances->singularityTolerance : TOL_DEFAULT;
}

}  // namespace

// The design sweep has two builds (see common/processor_variants.h); both compute the
// same values.
VARNIX_VARIANT_BEGIN

namespace {

void sweepModel(EngineState* state, ModelRecord* m)
{
    // The matrix may have more rows than the design has columns; the extra rows take part in each
    // sweep but are never pivots.
    const int32_t dim = m->crossDim;
    const int32_t columns = m->spec.design ? m->spec.design->columnCount : 0;
    if (dim <= 0 || !m->crossProducts || !m->estimable || !m->sweepDiagonal) return;
    const double tolerance = singularityTolerance(state);
    double* a = m->crossProducts;
    double* saved = m->sweepDiagonal;
    // One block serves twice: the first `dim` doubles keep the original diagonal, and numSweep's
    // work area follows.
    double* work = m->sweepDiagonal + dim;
    const int32_t pivots = columns < dim ? columns : dim;

    for (int32_t i = 0; i < dim; ++i) m->estimable[i] = kNotEstimable;
    // Saved before the first sweep, because every sweep changes the diagonal entries still to
    // come.
    for (int32_t j = 0; j < pivots; ++j) saved[j] = a[numPackedIndex(j, j)];
    m->meanParams = 0;
    m->logDet = 0.0;
    m->fullRank = 1;
    for (int32_t j = 0; j < pivots; ++j) {
        // Read before numSweep replaces the diagonal. The accepted pivots multiply to the
        // determinant of the kept columns: pivots 2 and 3 add log 2 + log 3 = log 6 to `logDet`.
        const double pivot = std::fabs(a[numPackedIndex(j, j)]);
        const double scale = std::fabs(saved[j]);
        // Relative to the column's original size, or absolute when that size is 0. Columns (1, 1)
        // and (2, 2) have cross-products 2, 4 and 8: after the sweep on the first, the second
        // pivot is 8 - 4 * 4 / 2 = 0, not above 8 times the tolerance, and the column is dropped.
        const double pivotTolerance = scale == 0.0 ? tolerance : tolerance * scale;
        numSweep(a, j, dim, reinterpret_cast<char*>(m->estimable), work, pivotTolerance);
        if (m->estimable[j] == kEstimable) {
            m->meanParams += 1;
            // An accepted pivot lies above a positive tolerance; only a NaN tolerance lets a
            // zero pivot through, and its logarithm stays minus infinity: the sweep cannot fail.
            m->logDet += (pivot == 0.0) ? -HUGE_VAL : numLog(pivot);
            continue;
        }
        // A column that depends on the columns before it: no parameter, no trace in the matrix.
        m->fullRank = 0;
        // Shared by all models: one dependent column clears it, and the sweep never sets it back.
        state->allFullRank = 0;
        // Only one triangle is stored, so the column's entries lie along row j up to the diagonal
        // and then down column j.
        for (int32_t k = 0; k <= j; ++k) a[numPackedIndex(j, k)] = 0.0;
        for (int32_t k = j + 1; k < dim; ++k) a[numPackedIndex(k, j)] = 0.0;
    }
}

}  // namespace

Status engSweepDesign(EngineInstance* instance)
{
    EngineState* state = instance->state;
    // A model without valid observations is passed over and keeps its earlier marks and counts.
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (m->nValid != 0) sweepModel(state, m);
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status engSweepDesign(EngineInstance* instance)
{
    return VARNIX_DISPATCH(engSweepDesign)(instance);
}

namespace {

// Modes 1 and 2 allocate new scales; mode 2 puts the centres in the second half of the same block,
// so `centres` must never be freed by itself.
Status standardizeModel(EngineState* state, ModelRecord* m)
{
    const int32_t mode = state->standardizationMode;
    const int32_t p = m->meanParams;
    Pool* pool = m->pool;
    if (mode == 1 || mode == 2) {
        if (m->scales) pool->free(pool, m->scales);
        m->scales = nullptr;
        m->centres = nullptr;
        const uint64_t count = static_cast<uint64_t>(p) * (mode == 2 ? 2 : 1);
        m->scales = static_cast<double*>(pool->allocate(pool, count * sizeof(double), ALLOC_ENGINE));
        if (!m->scales) {
            if (state->maxSeverity < SEV_ERROR) state->maxSeverity = SEV_ERROR;
            engReportMessage(state, SEV_ERROR, MSG_NOMEMORY);
            return MSG_NOMEMORY;
        }
        if (mode == 2) m->centres = m->scales + p;
    }
    if (m->columnSums && m->scales) {
        const double tolerance = singularityTolerance(state);
        const double w = m->summary ? m->summary[0].weightTotal : 0.0;
        const int32_t columns = m->spec.design->columnCount;
        const double* sums = m->columnSums;
        const double* squares = m->columnSums + columns;
        int32_t i = 0;
        for (int32_t j = 0; j < columns && i < p; ++j) {
            // j walks the design columns and i the estimable ones: marks 1, 0, 1 put columns 0 and
            // 2 into entries 0 and 1.
            if (m->estimable[j] == kNotEstimable) continue;
            double d = 0.0;
            // A total weight of 0 or a spread that is not a number gives the neutral scale.
            if (w > 0.0 && std::isfinite(w)) d = (squares[j] - sums[j] * sums[j] / w) / w;
            // The negated comparison also catches a NaN. A constant column such as an intercept
            // has spread 0 and so stays unchanged, with scale 1 and centre 0. Otherwise, with w =
            // 4, sum 8 and squares 32, d = (32 - 16) / 4 = 4, giving scale 2 and centre 2.
            if (!(d > tolerance) || !std::isfinite(d)) {
                m->scales[i] = 1.0;
                if (m->centres) m->centres[i] = 0.0;
            } else {
                m->scales[i] = std::sqrt(d);
                if (m->centres) m->centres[i] = sums[j] / w;
            }
            ++i;
        }
    }
    if (m->columnSums) pool->free(pool, m->columnSums);
    m->columnSums = nullptr;
    return 0;
}

}  // namespace

Status engComputeStandardization(EngineInstance* instance)
{
    EngineState* state = instance->state;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        // `meanParams` is the sweep's count, so nothing is standardized for a model whose sweep
        // kept no column.
        if (m->meanParams <= 0 || m->noStandardize) continue;
        if (Status s = standardizeModel(state, m)) return s;
    }
    return 0;
}

#endif
