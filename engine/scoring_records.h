// Scoring and plot records, as far as the instance lifecycle and the workers reach
// into them.
#pragma once
#include <cstdint>

#include "host/kernel.h"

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
