// The host's request for statistics of every observation after a fit: which statistics,
// and where each goes in a scored row of doubles. The engine keeps its own copy.
#pragma once
#include <cstddef>
#include <cstdint>

// What a statistic is.
enum StatisticKind : int32_t {
    STAT_PREDICTED = 1,
    STAT_RESIDUAL = 2,
    STAT_VARIANCE = 3,
    STAT_LOGLIKELIHOOD = 4,
    STAT_PRIOR_PROB = 5,
    STAT_POSTERIOR_PROB = 6,
    STAT_MAX_COMPONENT = 7,
    STAT_MAX_PROB = 8,
    STAT_LINEAR_PREDICTOR = 12,
};

// Whose values a statistic gives: one set per component, the mixture's, or the largest
// over the components.
enum StatisticScope : int32_t {
    SCOPE_COMPONENT = 1,
    SCOPE_MIXTURE = 2,
    SCOPE_MAXIMUM = 3,
};

struct StatisticRequest {
    int32_t kind;     // StatisticKind
    int32_t scope;    // StatisticScope
    uint64_t offset;  // first value's position in the scored row, in doubles
    int32_t width;    // values per component (SCOPE_COMPONENT) or of the statistic; below 1 is 1
    uint8_t reserved20[4];
};
static_assert(sizeof(StatisticRequest) == 24);
static_assert(offsetof(StatisticRequest, scope) == 4);
static_assert(offsetof(StatisticRequest, offset) == 8);
static_assert(offsetof(StatisticRequest, width) == 16);

struct ScoreRequest {
    double alpha;                    // level for scoring, in (0, 1)
    int32_t componentLimit;          // components of the per-component statistics; below 1 or above K is K
    int32_t statisticCount;          // entries; 0 is refused
    StatisticRequest* statistics;
    uint8_t divideByTrials;          // predicted values divided by the row's trials
    uint8_t reserved25[7];
};
static_assert(sizeof(ScoreRequest) == 32);
static_assert(offsetof(ScoreRequest, componentLimit) == 8);
static_assert(offsetof(ScoreRequest, statisticCount) == 12);
static_assert(offsetof(ScoreRequest, statistics) == 16);
static_assert(offsetof(ScoreRequest, divideByTrials) == 24);
