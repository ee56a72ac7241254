// Option intake: the host's option record becomes the engine's own copies.
#pragma once
#include <cstdint>

#include "engine/status_codes.h"
#include "host/options.h"
#include "numeric/constants.h"

struct EngineInstance;
struct EngineOptions;

// Tolerance defaults.
inline constexpr double TOL_EPSILON = TOLERANCE_DEFAULT_EPSILON;
inline constexpr double TOL_COMPONENT = NUM_ROOT_ROUNDOFF;
inline constexpr double TOL_LOG_ZERO = -1e20;
inline constexpr double TOL_MAX_EXP = NUM_LOG_LARGEST_DOUBLE;
inline constexpr double TOL_MIN_EXP = NUM_EXP_UNDERFLOW_EDGE;
inline constexpr double TOL_DEFAULT = 1e4 * NUM_ROUNDOFF;
inline constexpr double TOL_SMALL = 1e-8;

inline constexpr int64_t DEFAULT_ROWS_PER_BLOCK = 100;
// Worker threads the engine starts at most, whatever the host asks for.
inline constexpr int32_t MAX_WORKERS = 1024;

// The intake's status for Geweke fractions that leave no chain between the start and
// the end window. The intake runs before the journal is open, so instance creation
// reports it, with the two fractions, once the journal exists.
inline constexpr Status MSG_INVALID_GEWEKE = msgStatus(VARNIX_INVALID_GEWEKE);

// Copies the host's options into the state, applies defaults and checks, allocates
// the workers with their events and the Bayesian state. 0, the status of message 1, or
// MSG_INVALID_GEWEKE after a complete copy whose Geweke fractions of the chain sum to 1
// or more.
Status engApplyOptions(EngineInstance* instance, const EngineOptions* options);

// Shell sort, ascending, gaps n/2, n/4, ..., 1.
void engSortAscending(double* values, int32_t n);
