// Scoring and plot records, as far as the instance lifecycle and the workers reach
// into them.
#pragma once
#include <cstdint>

#include "host/kernel.h"

struct WorkerContext;

struct HistogramData {
    int32_t binCount;
    double* binValues;      // one count per bin
    double* secondValues;   // a second row of one value per bin
    double* componentValues;
    uint8_t perComponent;
};

struct DensityData {
    Pool* pool;  // holds the record
};

struct FitPlotRequest {
    Pool* pool;  // holds the copy
};

struct ScoringState {
    uint8_t priorMixingWanted;
};

// For the observation in the worker's row: the observed responses, the predicted mean
// of the mixture (one per response) and its predicted covariance (the variance for one
// response, else packed), each into the output given (null: not wanted). 0, or the
// status of message 37 when a predicted value is missing.
Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance);
