// The packed form of a worker's stored rows: the slots that the runs of a pass read and
// that vary from row to row, next to one another, so that a worker can keep its rows in
// that shorter form and take them in long runs. The worker loop keeps the packed rows
// from pass to pass; the likelihood says which slots a pass reads (the task engine's
// table of kernels, engine/tasks.h), packs a row and compares two packings.
//
// Storage convention: each range of bytes of a stored row (from, bytes) sits at `to` in
// a packed row of `width` bytes, every `to` a multiple of 8. The ranges the likelihood
// names are doubles, and the validity marks of components without parameters, which
// decide their log densities in every row. The other validity marks (mark[], marks of
// them) stay behind and are checked as each row is packed: a row whose mark is 0 is
// packed with a missing response at responseAt, so that a run ends at it and the worker
// evaluates its stored form the general way.
// After the ranges, slots worked out as each row is packed: per constant (constants of
// them) the row's log constant of a distribution code (the density slots' logConstant at
// the row's response, trials and weight, stored at yAt, trialsAt and weightAt; -1: none,
// 1 in its place), a double at `to`; 0 in a row whose response, trials or weight is NaN.
#pragma once
#include <cstdint>

#include "engine/distributions.h"

inline constexpr int32_t LIK_PACKED_RANGES = 48;
inline constexpr int32_t LIK_PACKED_CHECKS = 16;
inline constexpr int32_t LIK_PACKED_CONSTANTS = 4;

struct LikRunRange {
    int64_t from;
    int64_t to;
    int64_t bytes;
};

struct LikRunConstant {
    DensityLogConstant logConstant;
    int64_t to;
};

struct LikRunPacking {
    int64_t storedWidth = 0;
    int64_t width = 0;
    int32_t count = 0;
    LikRunRange range[LIK_PACKED_RANGES] = {};
    int32_t marks = 0;  // stored offsets of the validity marks left out
    int64_t mark[LIK_PACKED_CHECKS] = {};
    int64_t responseAt = 0;
    int32_t constants = 0;
    LikRunConstant constant[LIK_PACKED_CONSTANTS] = {};
    int64_t yAt = -1, trialsAt = -1, weightAt = -1;
};
