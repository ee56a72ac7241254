// The full request of a two-component mixture's statistics, with the offsets of its
// values in a scored row, and the rows the scoring pass left in the workers' stores.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "engine/state.h"
#include "engine/workers.h"
#include "host/record_store.h"
#include "host/scoring.h"

namespace scoredrows {

// The statistics of the full request of two components, at these offsets of a row of
// kWidth doubles.
enum Slot {
    kMean = 0,             // mixture mean
    kComponentMean = 1,    // 2
    kResidual = 3,
    kVariance = 4,
    kComponentVariance = 5,  // 2
    kLogLik = 7,
    kComponentLogLik = 8,  // 2
    kPrior = 10,           // 2
    kPosterior = 12,       // 2
    kLargestPosterior = 14,
    kMaxComponent = 15,
    kMaxProb = 16,
    kNoStatistic = 17,
    kLinear = 18,          // 2
    kUnknownKind = 20,
    kWidth = 21,
};

inline const std::vector<StatisticRequest> kEntries = {
    {STAT_PREDICTED, SCOPE_MIXTURE, kMean, 1, {}},
    {STAT_PREDICTED, SCOPE_COMPONENT, kComponentMean, 1, {}},
    {STAT_RESIDUAL, SCOPE_MIXTURE, kResidual, 1, {}},
    {STAT_VARIANCE, SCOPE_MIXTURE, kVariance, 1, {}},
    {STAT_VARIANCE, SCOPE_COMPONENT, kComponentVariance, 1, {}},
    {STAT_LOGLIKELIHOOD, SCOPE_MIXTURE, kLogLik, 1, {}},
    {STAT_LOGLIKELIHOOD, SCOPE_COMPONENT, kComponentLogLik, 1, {}},
    {STAT_PRIOR_PROB, SCOPE_COMPONENT, kPrior, 1, {}},
    {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, kPosterior, 1, {}},
    {STAT_POSTERIOR_PROB, SCOPE_MAXIMUM, kLargestPosterior, 1, {}},
    {STAT_MAX_COMPONENT, SCOPE_MIXTURE, kMaxComponent, 0, {}},
    {STAT_MAX_PROB, SCOPE_MIXTURE, kMaxProb, 1, {}},
    {9, SCOPE_MIXTURE, kNoStatistic, 1, {}},
    {STAT_LINEAR_PREDICTOR, SCOPE_COMPONENT, kLinear, 1, {}},
    {13, SCOPE_MIXTURE, kUnknownKind, 1, {}},
};

// Every worker's scored rows, worker after worker, as its output handle holds them,
// each of `width` doubles.
inline std::vector<std::vector<double>> storedScoredRows(const EngineState* state, int64_t width)
{
    std::vector<std::vector<double>> rows;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        const WorkerContext* w = state->workers[i];
        RecordStore* store = w->rowStore;
        if (!w->outHandle) continue;
        int64_t rowBytes = 0, address = 0;
        store->ops->queryHandle(store, w->outHandle, STORE_QUERY_ROW_WIDTH, &rowBytes, 0);
        EXPECT_EQ(rowBytes, width * 8);
        store->ops->queryHandle(store, w->outHandle, STORE_QUERY_BUFFER, &address, 0);
        for (int64_t read = 0;;) {
            const int64_t n = store->ops->readBlock(store, w->outHandle, read);
            if (n < 1) break;
            const auto* values = reinterpret_cast<const double*>(address);
            for (int64_t r = 0; r < n; ++r) rows.emplace_back(values + r * width, values + (r + 1) * width);
            read += n;
        }
    }
    return rows;
}

}  // namespace scoredrows
