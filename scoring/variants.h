// Both builds of the scoring functions that exist in two processor variants (see
// common/processor_variants.h): the predicted moments, the statistics of scored rows
// and of observations scored on the spot, the histogram and its bin width, and the
// density plot. The stub declared in scoring.h chooses between them; tests call the
// builds directly to compare them.
#pragma once
#include "common/processor_variants.h"
#include "scoring/scoring.h"

namespace generic {
HistogramData* scrHistogram(EngineInstance* instance, const HistogramRequest* request);
int32_t scrChooseBinWidth(BinSpec* spec);
Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance);
void scrScoreRow(WorkerContext* worker);
Status scrRowStatistics(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);
Status scrObservationStatistics(WorkerContext* worker);
DensityData* scrDensityPlot(EngineInstance* instance, const DensityRequest* request);
}
namespace full {
HistogramData* scrHistogram(EngineInstance* instance, const HistogramRequest* request);
int32_t scrChooseBinWidth(BinSpec* spec);
Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance);
void scrScoreRow(WorkerContext* worker);
Status scrRowStatistics(WorkerContext* worker, const uint8_t* rows, int64_t count, int64_t rowBytes);
Status scrObservationStatistics(WorkerContext* worker);
DensityData* scrDensityPlot(EngineInstance* instance, const DensityRequest* request);
}
