// What the density slots' array cases share (likelihood/density_slots.cpp and the codes'
// files of array cases): the loop over a column of rows through a scalar case, the marks
// of a column's rows, the mean that stands in a row whose own is out of the support, and
// a column of ones for the weights or trials a column does not have.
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

// Marks the rows of a column: out of the support where `outside` holds (then their
// values become the scalar case's: logZero, no derivative), else failed where the log
// density is NaN. The common case, no row outside, is one pass over the marks.
inline void likMarkRows(const DensityArgs& common, const uint8_t* outside, DensityColumn* rows)
{
    likMarkNaNs(rows);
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
