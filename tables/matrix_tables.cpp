// The values of the matrix tables over the parameter positions (covariance, its
// inverse, correlation, Hessian): the inverse by sweeping, the cells of one position's
// row, and the rescaling of a row to correlations.
//
// Storage: the matrix M is packed (numeric/sweep.h) over the n estimated parameters;
// a table has P >= n positions, and `estimatedIndex` (null: position r is parameter
// r) gives per position its parameter or -1 for a design column swept out as not
// estimable. A swept-out position shows zeros. An index that does not name a
// parameter of M (below -1 or at least n: the map and the matrix disagree) shows the
// missing value rather than an element of some other parameter.
#include <cmath>

#include "host/missing.h"
#include "numeric/sweep.h"
#include "tables/tables.h"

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

void tabCorrelationRow(double* cells, int32_t positions, int32_t position, const double* diagonal, double tolerance)
{
    const double dr = diagonal[position];
    if (engIsMissing(dr)) {
        for (int32_t l = 0; l < positions; ++l) cells[l] = MISSING_DOT;
        return;
    }
    if (!(dr >= tolerance)) {
        // No variance to scale by: the row of a constant, 1 with itself.
        for (int32_t l = 0; l < positions; ++l) cells[l] = 0;
        cells[position] = 1;
        return;
    }
    for (int32_t l = 0; l < positions; ++l) {
        const double dl = diagonal[l];
        if (engIsMissing(dl))
            cells[l] = MISSING_DOT;
        else if (!(dl >= tolerance))
            cells[l] = 0;
        else if (!engIsMissing(cells[l]))
            cells[l] /= std::sqrt(dl * dr);
    }
}
