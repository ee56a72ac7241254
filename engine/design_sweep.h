// The design sweep, which finds the estimable columns of each model, and the
// standardization of those columns.
#pragma once
#include "host/status.h"

struct EngineInstance;

// Marks of a model's `estimable` array, one byte per design column, set by the sweep.
inline constexpr uint8_t ENG_COLUMN_ESTIMABLE = '1';
inline constexpr uint8_t ENG_COLUMN_NOT_ESTIMABLE = '0';

// Sweeps each model's cross-products on its design columns: estimable columns, mean
// parameters, log-determinant and rank. Cannot fail.
Status engSweepDesign(EngineInstance* instance);
// Scales and, in centring mode, centres of the estimable columns. 0 or the status of
// message 1.
Status engComputeStandardization(EngineInstance* instance);
