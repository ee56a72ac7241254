// What the density slots' array cases share (likelihood/density_slots.cpp and the codes'
// files of array cases): the loop over a column of rows through a scalar case, the array
// case made of a code's form over a column (the way to that loop, the marks of the rows),
// the mean that stands in a row whose own is out of the support, and a column of ones for
// the weights or trials a column does not have.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/distributions.h"
#include "likelihood/array_math.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"

// The mean at which an array case computes a row whose own mean is out of the support
// (inside every family's space these cases serve); the row is then marked.
inline constexpr double LIK_OUTSIDE_STAND_IN = 0.5;

// A case over a column of rows, row by row: evaluate(a, &v) gives a row's value.
template <class Evaluate>
void likCaseOverRows(Evaluate evaluate, const DensityArgs& common, DensityColumn* rows)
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

// The array case of a code whose scalar case is inline (likelihood/density_kernels.h):
// the loop over the rows with the case's formula in it.
template <Status (*Case)(const DensityArgs&, DensityValue*)>
void likInlineLoop(DensityScalarCase, const DensityArgs& common, DensityColumn* rows)
{
    likCaseOverRows([](const DensityArgs& a, DensityValue* v) { return Case(a, v); }, common, rows);
}

// Marks the rows of a column whose log density is NaN (missing or not) as failed, the
// others not.
inline void likMarkNaNs(DensityColumn* rows)
{
    const int32_t n = rows->count;
    int32_t i = likArrayFirstNaN(rows->logDensity, n);
    std::fill_n(rows->irregular, i, uint8_t{0});
    for (; i < n; ++i) rows->irregular[i] = std::isnan(rows->logDensity[i]) ? 1 : 0;
}

// What a row that an array case marks in `outside` is: one its formulas do not take,
// computed at a stand-in value (the row kernel leaves it to the general path, which
// decides what it is), or one out of the code's support, which then takes the scalar
// case's values there: logZero and no derivative.
enum class LikOutside { NOT_TAKEN, OUT_OF_SUPPORT };

// A code's array form over a column of at most LIK_BLOCK_ROWS rows: computes every row,
// a row it does not take at a stand-in value that raises no floating-point flag, marks
// such rows in outside (which comes cleared, apart from every column: a form declares it
// __restrict), and returns true; or returns false, having declined the column.
using LikArrayForm = bool (*)(const DensityArgs& common, DensityColumn* rows, uint8_t* outside);

// The array case of a code from its form (a DensityArrayCase). A column longer than a
// block of the row kernel goes to the loop over the scalar case, and so does one the form
// declines. Otherwise the column's byEta is false unless the form sets it, and its rows
// are marked after the form: irregular where marked in outside or where the log density
// is NaN, and the rows out of the support given the scalar case's values.
template <LikOutside Outside, LikArrayForm Form>
void likArrayCase(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    uint8_t outside[LIK_BLOCK_ROWS] = {};
    rows->byEta = false;
    if (rows->count > LIK_BLOCK_ROWS || !Form(common, rows, outside)) {
        likCaseOverRows(scalar, common, rows);
        return;
    }
    const int32_t n = rows->count;
    const double* f = rows->logDensity;
    std::copy_n(outside, n, rows->irregular);
    for (int32_t i = likArrayFirstNaN(f, n); i < n; ++i) rows->irregular[i] |= std::isnan(f[i]) ? 1 : 0;
    if (Outside == LikOutside::NOT_TAKEN || !std::memchr(outside, 1, static_cast<size_t>(n))) return;
    for (int32_t i = 0; i < n; ++i) {
        if (!outside[i]) continue;
        rows->logDensity[i] = common.logZero;
        rows->dMu[i] = 0.0;
        rows->dPhi[i] = 0.0;
        if (rows->dMuMu) rows->dMuMu[i] = rows->dMuPhi[i] = rows->dPhiPhi[i] = 0.0;
    }
}

// A column of LIK_BLOCK_ROWS ones: the weights or trials of a column that has none.
inline const double* likColumnOfOnes()
{
    static const auto ones = [] {
        std::array<double, LIK_BLOCK_ROWS> column{};
        column.fill(1.0);
        return column;
    }();
    return ones.data();
}

// The array case of a count code that has one of its own (likelihood/count_arrays.cpp):
// the Poisson, binomial, binary, geometric, negative binomial, generalized Poisson and
// beta-binomial; null for any other code.
DensityArrayCase likCountArrayCase(uint32_t code);
// The log constant slot of a count code whose array case reads the rows' constants
// (DensityColumn::constant): log y! of the negative binomial and generalized Poisson, the
// log of the binomial coefficient of y in n of the beta-binomial, and these as the
// Poisson's and the binomial's counts carry them (likCountLogConstant,
// likBinomialLogConstant); null for any other code.
DensityLogConstant likCountLogConstant(uint32_t code);
