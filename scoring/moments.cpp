#include "scoring/scoring.h"

// Predicted moments come with the scoring statistics; until then none can be given.
Status scrPredictMoments(WorkerContext*, double*, double*, double*)
{
    return HOST_NO_OPERATION;
}
