// The scoring subsystem: the predicted moments of an observation.
#pragma once
#include <cstdint>

#include "engine/scoring_records.h"
#include "host/status.h"

struct WorkerContext;

// For the observation in the worker's row: the observed responses, the predicted mean
// of the mixture (one per response) and its predicted covariance (the variance for one
// response, else packed), each into the output given (null: not wanted). 0, or the
// status of message 37 when a predicted value is missing.
Status scrPredictMoments(WorkerContext* worker, double* responses, double* means, double* covariance);
