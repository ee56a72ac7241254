// The density plot exchanged with the host: its request, and the result record the
// engine keeps (with everything it points to) in a pool of its own until the next
// request, a reset or the instance's end. The host reads the result and frees nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

struct DensityRequest {
    double valueScale;     // area under the curve; missing or <= 0: 1
    double upper;          // upper end of the grid; missing: the largest response value
    double lower;          // lower end of the grid; missing: the smallest response value
    int32_t points;        // grid points; below 1: 200; an even count is raised by 1
    uint8_t perComponent;  // also one curve per component (not with one component)
    uint8_t cumulative;    // cumulative percentages instead of an area
    uint8_t labels;        // one label per component
    uint8_t reserved31;
};
static_assert(sizeof(DensityRequest) == 32);
static_assert(offsetof(DensityRequest, upper) == 8);
static_assert(offsetof(DensityRequest, lower) == 16);
static_assert(offsetof(DensityRequest, points) == 24);
static_assert(offsetof(DensityRequest, perComponent) == 28);
static_assert(offsetof(DensityRequest, cumulative) == 29);
static_assert(offsetof(DensityRequest, labels) == 30);

// K below is the number of components; the per-component arrays follow the order of
// the component blocks. Beside a continuous response a component of a discrete model
// has neither curve nor label. Where the density of the response differs from
// observation to observation (a regression, mixing probabilities that depend on
// covariates, an offset, each row's trials), the curves are the fitted marginal
// density: the conditional densities averaged over the observations the fit used,
// frequency-weighted, and `marginal` is 1.
//
// A count (every response model of a count distribution or a point mass at an integer,
// the responses the fit used whole numbers) gets its mass function, and `massFunction`
// is 1: the grid holds integers, every step-th from the first integer of the range (the
// step 1, or larger to keep within the request's points), each curve value the
// probability of its integer, scaled as the curves of a density are with the area step
// times the sum of the mixture's values; every component has a curve and a label.
struct DensityData {
    int32_t points;              // grid points (odd for a density)
    uint8_t marginal;            // 1: averaged over the used observations; else 0
    uint8_t massFunction;        // 1: probabilities at integers; else 0
    uint8_t reserved6[2];
    double* gridValues;          // points values
    double* curveValues;         // points values of the mixture curve, behind gridValues
    double** componentCurves;    // K curves or null, the second half of curveTable; null without them
    void** curveTable;           // 2K pointers; the first K stay null
    int32_t* curvePoints;        // K counts: points, or 0 for a component without a curve
    char** labels;               // K NUL-terminated 8-bit labels or null; null without labels
    Pool* pool;                  // the record's own pool
};
static_assert(sizeof(DensityData) == 64);
static_assert(offsetof(DensityData, marginal) == 4);
static_assert(offsetof(DensityData, massFunction) == 5);
static_assert(offsetof(DensityData, gridValues) == 8);
static_assert(offsetof(DensityData, curveValues) == 16);
static_assert(offsetof(DensityData, componentCurves) == 24);
static_assert(offsetof(DensityData, curveTable) == 32);
static_assert(offsetof(DensityData, curvePoints) == 40);
static_assert(offsetof(DensityData, labels) == 48);
static_assert(offsetof(DensityData, pool) == 56);
