// Both builds of the scoring functions that exist in two processor variants (see
// common/processor_variants.h): the predicted moments, the statistics of
// scored rows and of observations scored on the spot. The stub declared in
// scoring.h chooses between them; tests call the builds directly to compare them.
#pragma once
#include "common/processor_variants.h"
#include "scoring/scoring.h"

namespace generic {
Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance);
void scrScoreRow(WorkerContext* worker);
Status scrRowStatistics(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);
Status scrObservationStatistics(WorkerContext* worker);
}
namespace full {
Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance);
void scrScoreRow(WorkerContext* worker);
Status scrRowStatistics(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);
Status scrObservationStatistics(WorkerContext* worker);
}
