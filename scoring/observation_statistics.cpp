// The scored row of an observation outside the stored rows: the data source's current
// observation, built into a worker's row buffer exactly as the observation store builds
// a stored row, then scored as the scoring pass scores a stored row.
//
// Storage: the worker's buffers as the row statistics read them (scoring/row_statistics.cpp):
// outputRow (outWidth doubles), the task buffer categoryScratch whose second half holds
// scrRowArraysLength(R) doubles, and componentMoments (scrComponentMomentsLength(R, K)
// doubles). The caller provides them; the fetch lends the worker its own for each
// observation (scoring/fetch.cpp), so that no buffer another pass has since replaced
// (the histogram's start leaves taskScratch 2K doubles long) is written past its end.
//
// Rows outside the fit and their posterior probabilities: such a row gets them by the
// rule of a stored row. Its component slot holds the component bound of the stored
// rows (a numeric component variable of value c in 1..K gives c - 1, a level in 0..K-1
// itself, anything else none), so a row naming component 2 gets 0, 1, 0, ... whenever
// its likelihood can be evaluated, as a stored row with that value does. What is
// missing about the observation shows: its designs' status words go to the worker's
// modelStatus while the fetch lends it, so that a missing response or trials value of
// the first model (bits 0x04, 0x80) gives missing probabilities and log likelihoods,
// and an effect or offset missing for a model (0x20, 0x200) leaves that model's
// predictions missing. A row whose weight is missing or not positive, or whose
// likelihood cannot be evaluated, has missing probabilities, as a stored one would; a
// row left out by its weight keeps what its own values give (its prior mixing
// probabilities, means, residuals and linear predictors) and has no log likelihood.
#include <algorithm>

#include "engine/data_access.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/scale.h"
#include "engine/scoring_records.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/mixing.h"
#include "numeric/sweep.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"

// The observation's statistics have two builds (see common/processor_variants.h); both
// compute the same.
VARNIX_VARIANT_BEGIN

namespace {

// What a scoring pass's start sets on a worker for its rows, held for one observation
// and given back after it: the task, and log densities that carry their constants.
class PassSettings {
public:
    explicit PassSettings(WorkerContext* w)
        : worker_(w), task_(w->task), withConstants_(w->withConstants)
    {
        w->task = TASK_SCORE;
        w->withConstants = 1;
    }
    ~PassSettings()
    {
        worker_->task = task_;
        worker_->withConstants = withConstants_;
    }
    PassSettings(const PassSettings&) = delete;
    PassSettings& operator=(const PassSettings&) = delete;

private:
    WorkerContext* worker_;
    int32_t task_;
    uint8_t withConstants_;
};

// Each model's status word of the current observation, by position in the model list
// (modelIndex - 1), into the worker's modelStatus.
void noteModelStatus(const EngineState* state, WorkerContext* w)
{
    int32_t position = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next, ++position) {
        const DesignInfo* design = m->spec.design;
        w->modelStatus[position] = design ? static_cast<int32_t>(design->observationStatus) : 0;
    }
}

// The known component of the row from its component slot (the component bound, never
// missing as the row is built here), as the scoring pass reads a stored row's.
int32_t knownComponentOf(const WorkerContext* w)
{
    const double v = *w->componentVar;
    if (engIsMissing(v) || !(v >= 0.0)) return w->knownComponent;
    return v < ENG_NO_COMPONENT_BOUND ? static_cast<int32_t>(v) : ENG_NO_COMPONENT_BOUND;
}

bool hasBuffers(const WorkerContext* w)
{
    const EngineState* state = w->state;
    const int64_t R = std::max(state->responseCount, 1);
    return state->scoringState && w->workspace && w->row && w->outputRow && w->componentMoments &&
           w->categoryScratch && w->categoryScratchLength >= 2 * scrRowArraysLength(R);
}

}  // namespace

Status scrObservationStatistics(WorkerContext* worker)
{
    EngineState* state = worker->state;
    if (!hasBuffers(worker)) return HOST_NULL_OBJECT;
    // The row as the store writes a used observation's; the scoring pass turns a stored
    // row's design values back to the data's scale when its worker's rows ask for it.
    engFillObservationRow(state, worker, engObservationResponse(state));
    if (worker->destandardize) engDestandardizeRow(state, worker->x);
    if (state->componentVariable && worker->componentVar) worker->knownComponent = knownComponentOf(worker);
    if (worker->modelStatus) noteModelStatus(state, worker);
    PassSettings settings(worker);
    // The pass's start forms constant mixing probabilities once for all its rows; here
    // they are formed for the row (a failure leaves them missing, and so the values
    // that read them).
    if (state->constantMixing) likPriorMixingProbabilities(worker);
    VARNIX_VARIANT::scrScoreRow(worker);
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

int64_t scrRowArraysLength(int64_t R) { return 2 * R + numPackedSize(R); }

int64_t scrComponentMomentsLength(int64_t R, int64_t K) { return K * (R + numPackedSize(R)); }

Status scrObservationStatistics(WorkerContext* worker) { return VARNIX_DISPATCH(scrObservationStatistics)(worker); }

#endif
