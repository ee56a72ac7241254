// The matrix tables over the parameter positions (covariance, its inverse, correlation,
// Hessian): the inverse by sweeping, the cells of one position's row, the rescaling of
// a row to correlations, and the builder that lays them out as a table.
//
// Storage: the matrix M is packed (numeric/sweep.h) over the n estimated parameters;
// a table has P >= n positions, and `estimatedIndex` (null: position r is parameter
// r) gives per position its parameter or -1 for a design column swept out as not
// estimable. A swept-out position shows zeros. An index that does not name a
// parameter of M (below -1 or at least n: the map and the matrix disagree) shows the
// missing value rather than an element of some other parameter.
#include <algorithm>
#include <cmath>

#include "catalog/messages.h"
#include "engine/host_objects.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "numeric/sweep.h"
#include "tables/estimates.h"
#include "tables/tables.h"
#include "tables/variants.h"

#ifndef VARNIX_FULL_VARIANT

namespace {

constexpr int32_t kSweptOut = -1;

// Element (i, j) of the packed symmetric M, both in 0 .. n - 1.
double element(const double* packed, int32_t i, int32_t j)
{
    return i >= j ? packed[numPackedIndex(i, j)] : packed[numPackedIndex(j, i)];
}

bool inMatrix(int32_t index, int32_t n) { return index >= 0 && index < n; }

int32_t parameterOf(const int32_t* estimatedIndex, int32_t position)
{
    return estimatedIndex ? estimatedIndex[position] : position;
}

}  // namespace

void tabInvertBySweeping(double* packed, int32_t n, double tolerance, char* flags, double* work)
{
    if (n <= 0) return;
    double* diagonal = work;
    double* scratch = work + n;
    for (int32_t k = 0; k < n; ++k) {
        flags[k] = NUM_UNSWEPT;
        diagonal[k] = packed[numPackedIndex(k, k)];
    }
    for (int32_t k = 0; k < n; ++k) {
        // The pivot is judged relative to its own size before any sweep.
        const double t = diagonal[k] != 0 ? tolerance * std::fabs(diagonal[k]) : tolerance;
        numSweep(packed, k, n, flags, scratch, t);
        if (flags[k] == NUM_SWEPT) continue;
        for (int32_t j = 0; j <= k; ++j) packed[numPackedIndex(k, j)] = 0;
        for (int32_t i = k + 1; i < n; ++i) packed[numPackedIndex(i, k)] = 0;
    }
}

double tabMatrixDiagonal(const double* packed, int32_t n, const int32_t* estimatedIndex, int32_t position)
{
    const int32_t g = parameterOf(estimatedIndex, position);
    if (g == kSweptOut) return 0;
    if (!inMatrix(g, n)) return MISSING_DOT;
    return packed[numPackedIndex(g, g)];
}

void tabMatrixRowCells(const double* packed, int32_t n, const int32_t* estimatedIndex, int32_t positions,
                       int32_t position, double* cells)
{
    const int32_t g = parameterOf(estimatedIndex, position);
    if (g == kSweptOut || !inMatrix(g, n)) {
        const double fill = g == kSweptOut ? 0.0 : MISSING_DOT;
        for (int32_t l = 0; l < positions; ++l) cells[l] = fill;
        return;
    }
    if (!estimatedIndex) {
        // Row g of the packed lower triangle, then down column g.
        const int32_t stored = positions < g + 1 ? positions : g + 1;
        const double* row = packed + numPackedRowStart(g);
        for (int32_t l = 0; l < stored; ++l) cells[l] = row[l];
        for (int32_t l = stored; l < positions; ++l) cells[l] = l < n ? packed[numPackedIndex(l, g)] : MISSING_DOT;
        return;
    }
    for (int32_t l = 0; l < positions; ++l) {
        const int32_t c = estimatedIndex[l];
        cells[l] = c == kSweptOut ? 0.0 : (inMatrix(c, n) ? element(packed, g, c) : MISSING_DOT);
    }
}

double tabVarianceZeroLevel(double estimate, double tolerance)
{
    if (engIsMissing(estimate)) return tolerance;
    const double square = estimate * estimate;
    return std::isfinite(square) ? tolerance * std::min(square, 1.0) : tolerance;
}

namespace {

// A variance with no scale to lend a correlation: not positive, or below its zero
// level (a missing level leaves the variance as it is).
bool varianceIsZero(double variance, double zeroLevel) { return !(variance > 0) || variance < zeroLevel; }

}  // namespace

void tabCorrelationRow(double* cells, int32_t positions, int32_t position, const double* diagonal,
                       const double* zeroLevel)
{
    const double dr = diagonal[position];
    if (engIsMissing(dr)) {
        for (int32_t l = 0; l < positions; ++l) cells[l] = MISSING_DOT;
        return;
    }
    if (varianceIsZero(dr, zeroLevel[position])) {
        // No variance to scale by: the row of a constant, 1 with itself.
        for (int32_t l = 0; l < positions; ++l) cells[l] = 0;
        cells[position] = 1;
        return;
    }
    for (int32_t l = 0; l < positions; ++l) {
        const double dl = diagonal[l];
        if (engIsMissing(dl))
            cells[l] = MISSING_DOT;
        else if (varianceIsZero(dl, zeroLevel[l]))
            cells[l] = 0;
        else if (!engIsMissing(cells[l]))
            cells[l] /= std::sqrt(dl * dr);
    }
}

// ---------------------------------------------------------------------------
// The table.

#endif

// The builder has two builds (see common/processor_variants.h); both compute the same
// table.
VARNIX_VARIANT_BEGIN

namespace {

enum class MatrixShown { Matrix, Inverse, Correlation };

// The tables' names come from tabTableName.
struct MatrixTable {
    uint32_t title;
    MatrixShown shown;
};

constexpr MatrixTable kMatrixTables[] = {
    {VARNIX_Cov_Label, MatrixShown::Matrix},
    {VARNIX_CovI_Label, MatrixShown::Inverse},
    {VARNIX_Corr_Label, MatrixShown::Correlation},
    {VARNIX_PostCov_Label, MatrixShown::Matrix},
    {VARNIX_PostCovI_Label, MatrixShown::Inverse},
    {VARNIX_PostCorr_Label, MatrixShown::Correlation},
    {VARNIX_Hess_Label, MatrixShown::Matrix},
};

// Units of a matrix column's name, "Col" and the number, terminator included.
constexpr int64_t kColumnNameUnits = 12;

const MatrixTable* matrixTableOf(uint32_t tableId)
{
    for (const MatrixTable& t : kMatrixTables)
        if (msgStatus(t.title) == tableId) return &t;
    return nullptr;
}

double singularityTolerance(const EngineState* state)
{
    return state->options.tolerances ? state->options.tolerances->singularityTolerance : TOL_DEFAULT;
}

// The order of the matrix: the fit's parameter count, and no more than the optimizer's
// matrix holds when the matrix is the optimizer's own.
int32_t matrixOrder(const EngineState* state, const double* matrix)
{
    int32_t n = state->fitVector ? state->fitVector->parameterCount : 0;
    const Optimizer* optimizer = state->optimizer;
    if (optimizer && optimizer->matrix && optimizer->matrix->packed == matrix)
        n = std::min(n, optimizer->matrix->order);
    return std::max(n, 0);
}

struct MatrixBuild {
    EngineState* state;
    const double* matrix;          // packed, order n
    int32_t n;
    const int32_t* estimatedIndex; // per position, or null for the identity
    int32_t positions;             // P
    bool correlation;
    double tolerance;
    const double* diagonal;        // P diagonal elements, for the correlations
    const double* zeroLevel;       // P levels below which a variance counts as zero
    TableColumn** columns;         // the P matrix columns
    double* rowCells;              // the first matrix cell in the row buffer, or null
    double* cells;                 // P values when the cells do not lie side by side
};

// The inverse by sweeping, in the scratch pool; null when it is too large or the pool
// runs out.
const double* sweptInverse(ScratchPool& scratch, const double* matrix, int32_t n, double tolerance)
{
    const uint64_t elements = static_cast<uint64_t>(numPackedSize(n));
    if (8.0 * static_cast<double>(elements) > MATRIX_TABLE_MAX_BYTES) return nullptr;
    double* copy = scratch.doubles(elements);
    char* flags = scratch.array<char>(static_cast<uint64_t>(n));
    double* work = scratch.doubles(2 * static_cast<uint64_t>(n));
    if (!copy || !flags || !work) return nullptr;
    std::copy(matrix, matrix + elements, copy);
    tabInvertBySweeping(copy, n, tolerance, flags, work);
    return copy;
}

// The fit's estimates on the data scale, the scale of every matrix these tables show
// (the covariance is computed there, and the fit may have gone back to the standardized
// scale since): a copy of the values is switched, the fit's own values are left as they
// are. Null when the copy cannot be allocated.
const double* dataScaleEstimates(ScratchPool& scratch, EngineState* state)
{
    FitVector* fit = state->fitVector;
    if (!fit || !fit->values || fit->parameterCount <= 0) return nullptr;
    const uint64_t count = static_cast<uint64_t>(fit->parameterCount);
    double* converted = scratch.doubles(count);
    if (!converted) return nullptr;
    std::copy(fit->values, fit->values + count, converted);
    const int32_t scale = state->currentScale;
    if (scale == 0) return converted;
    // The switch converts the fit's vector in place, so it is pointed at the copy for
    // the way there and back, and the copy taken in between.
    double* working = scratch.doubles(count);
    if (!working) return nullptr;
    std::copy(fit->values, fit->values + count, working);
    double* const values = fit->values;
    fit->values = working;
    engSwitchParameterScale(state, 0);
    std::copy(working, working + count, converted);
    engSwitchParameterScale(state, scale);
    fit->values = values;
    return converted;
}

// Adds the P matrix columns. The row is written as one block when their cells lie one
// after the other in the row buffer, else cell by cell.
bool addMatrixColumns(EngineInstance* instance, Table* table, ScratchPool& scratch, MatrixBuild& b)
{
    b.columns = scratch.array<TableColumn*>(static_cast<uint64_t>(b.positions));
    if (!b.columns) return false;
    char16_t name[kColumnNameUnits];
    for (int32_t l = 0; l < b.positions; ++l) {
        int64_t length = 0;
        if (engFormatLocalized(nullptr, u"Col%d", 0, name, kColumnNameUnits, &length, l + 1) != 0) return false;
        name[std::clamp<int64_t>(length, 0, kColumnNameUnits - 1)] = 0;
        b.columns[l] = tabAddColumn(instance, table, name, 0, COL_DOUBLE, 8);
        if (!b.columns[l] || !b.columns[l]->ops) return false;
    }
    auto* row = table->ops->rowBuffer ? static_cast<uint8_t*>(table->ops->rowBuffer(table)) : nullptr;
    if (!row) return false;
    bool sideBySide = true;
    for (int32_t l = 0; l < b.positions; ++l) {
        const TableColumn* c = b.columns[l];
        sideBySide = sideBySide && c->inRowBuffer && c->cellOffset == b.columns[0]->cellOffset + sizeof(double) * static_cast<uint64_t>(l);
    }
    if (sideBySide) {
        b.rowCells = reinterpret_cast<double*>(row + b.columns[0]->cellOffset);
        return true;
    }
    b.cells = scratch.doubles(static_cast<uint64_t>(b.positions));
    return b.cells != nullptr;
}

// The Effect of a matrix row: the effect's name, or a scale by its role (the matrices
// show no distribution's own name of its scale).
void setMatrixEffect(EngineInstance* instance, const ParameterRowCursor* cursor, bool scaleRow)
{
    if (!scaleRow) {
        const DesignEffect* effect = cursor->effect;
        if (effect) tabSetWide(cursor->effectColumn, effect->name, effect->nameLength);
        return;
    }
    const DesignInfo* design = cursor->model->spec.design;
    const bool effects = design && design->effects && design->effects->firstEffect;
    tabSetCellFromMessage(instance, cursor->effectColumn,
                          static_cast<int32_t>(msgStatus(effects ? VARNIX_Parm_ScaleP : VARNIX_Parm_Scale)));
}

void writeMatrixRow(EngineInstance* instance, Table* table, ParameterRowCursor* cursor, int32_t position,
                    void* context)
{
    const MatrixBuild& b = *static_cast<const MatrixBuild*>(context);
    // A map with fewer positions than the model set has rows for its own positions only.
    if (position >= b.positions) return;
    const int32_t g = b.estimatedIndex ? b.estimatedIndex[position] : position;
    const bool scaleRow = cursor->effect == nullptr;
    cursor->estimatedIndex = g;
    cursor->descriptor = g >= 0 && g < b.n ? tabDescriptorOf(b.state, g) : nullptr;
    cursor->advance = 1;
    tabWriteLeadingCells(instance, table, cursor);
    setMatrixEffect(instance, cursor, scaleRow);

    double* cells = b.rowCells ? b.rowCells : b.cells;
    tabMatrixRowCells(b.matrix, b.n, b.estimatedIndex, b.positions, position, cells);
    if (b.correlation) tabCorrelationRow(cells, b.positions, position, b.diagonal, b.zeroLevel);
    if (!b.rowCells)
        for (int32_t l = 0; l < b.positions; ++l) tabSetDouble(b.columns[l], cells[l]);
    tabCommitRow(table);
}

}  // namespace

Table* tabBuildMatrixTable(EngineInstance* instance, uint32_t tableId, const double* matrix)
{
    const MatrixTable* kind = matrixTableOf(tableId);
    const char16_t* name = tabTableName(tableId);
    if (!instance || !matrix || !kind || !name) return nullptr;
    EngineState* state = instance->state;
    MatrixBuild b{};
    b.state = state;
    b.n = matrixOrder(state, matrix);
    b.matrix = matrix;
    b.correlation = kind->shown == MatrixShown::Correlation;
    b.tolerance = singularityTolerance(state);
    if (b.n == 0) return nullptr;

    Table* table = tabCreateTable(instance, name, tableId);
    if (!table) return nullptr;
    ScratchPool scratch;
    TableColumn* parameterColumn = nullptr;
    uint8_t classColumns = 0;
    if (!scratch.ready() || !table->ops || tabAddLeadingColumns(table, &parameterColumn, &classColumns) != 0)
        return tabGiveUp(instance, &table);
    const ParameterIndexMap* map =
        state->parameterIndexMap ? state->parameterIndexMap : tabBuildParameterMap(instance, scratch.pool(), 0);
    if (!map || map->count <= 0) return tabGiveUp(instance, &table);
    b.positions = map->count;
    b.estimatedIndex = map->estimatedIndex;

    if (kind->shown == MatrixShown::Inverse && !(b.matrix = sweptInverse(scratch, matrix, b.n, b.tolerance)))
        return tabGiveUp(instance, &table);
    if (!addMatrixColumns(instance, table, scratch, b)) return tabGiveUp(instance, &table);
    if (b.correlation) {
        double* diagonal = scratch.doubles(static_cast<uint64_t>(b.positions));
        double* zeroLevel = scratch.doubles(static_cast<uint64_t>(b.positions));
        if (!diagonal || !zeroLevel) return tabGiveUp(instance, &table);
        for (int32_t l = 0; l < b.positions; ++l) diagonal[l] = tabMatrixDiagonal(b.matrix, b.n, b.estimatedIndex, l);
        const double* estimates = dataScaleEstimates(scratch, state);
        const int32_t count = state->fitVector ? state->fitVector->parameterCount : 0;
        for (int32_t l = 0; l < b.positions; ++l) {
            const int32_t g = b.estimatedIndex ? b.estimatedIndex[l] : l;
            const double estimate = estimates && g >= 0 && g < count ? estimates[g] : MISSING_DOT;
            zeroLevel[l] = tabVarianceZeroLevel(estimate, b.tolerance);
        }
        b.diagonal = diagonal;
        b.zeroLevel = zeroLevel;
    }

    ParameterRowCursor cursor{};
    cursor.parameterColumn = parameterColumn;
    cursor.effectColumn = parameterColumn->next;
    cursor.classColumns = classColumns;
    cursor.firstValueColumn = b.columns[0];
    tabVisitParameterPositions(instance, table, &cursor, writeMatrixRow, &b);
    return table;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Table* tabBuildMatrixTable(EngineInstance* instance, uint32_t tableId, const double* matrix)
{
    return VARNIX_DISPATCH(tabBuildMatrixTable)(instance, tableId, matrix);
}

#endif
