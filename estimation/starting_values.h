// Starting values of a fit: the per-row kernel of the cross-product passes that give
// each model a weighted least-squares regression on a working response.
#pragma once
#include <cstdint>

#include "host/status.h"

struct WorkerContext;

// The block kernel of the start and design cross-product passes. For every row of the
// block (rowBytes each) and every model that owns a matrix in the worker's
// `crossProducts` (packed, order meanParams + 1: the design columns, then the response
// row), it adds the row's contribution:
// - start pass: the design values and the link-transformed working response z, each
//   times the root weight b = d / sqrt(V) sqrt(weight) sqrt(frequency), d = dmu/deta
//   and V the variance function at the working mean;
// - design pass: the design values and the first response, times sqrt(weight frequency).
// A row adds nothing to a model when it cannot contribute (a missing response, a
// non-positive or missing weight or frequency, a proportion that cannot be brought
// inside (epsilon, 1 - epsilon), an undefined link value, a zero derivative). Other
// pass kinds return 0 at once. Allocates nothing; writes only the worker's matrices,
// row buffer and task buffer. 0, or HOST_BAD_ARGUMENT when a row or a model's scratch
// does not fit the worker's buffers, or the status of a failed return to the data scale.
Status mleAccumulateStartCrossProducts(WorkerContext* worker, const uint8_t* rows, int64_t rowCount, int64_t rowBytes);
