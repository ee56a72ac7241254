// The point estimate of the posterior that the fit statistics, scoring and plots work
// on: the sample mean, or the kept iteration of the largest log posterior.
//
// Storage: the sample rows are laid out as bayes/sample_store.h says. Their parameter
// columns are the output columns: with the parameter index map, one per map position,
// a fixed position holding 0 and a position of estimated parameter e (columnMap) its
// value; without it, column i is parameter i. Mixing parameters are held as mixing
// probabilities and, in a fit whose means are held on the data scale, means on the
// data scale. The estimate goes back into the current parameter vector (the fit
// vector, shared with worker 0) on the linked, unstandardized scale.
//
// The statistics object's parameters are the sample table's parameter columns less the
// fixed positions, so its parameter i is estimated parameter i.
#include <algorithm>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/sample_store.h"
#include "bayes/variants.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/options.h"
#include "host/posterior_statistics.h"
#include "host/record_store.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "tables/tables.h"

// The point estimate has two builds (see common/processor_variants.h); both compute
// the same.
VARNIX_VARIANT_BEGIN

namespace {

// Below every log posterior a row can have.
constexpr double kLowestLogPost = -1.7976931348623157e308;

// The stored sample as a reader sees it.
struct SampleReader {
    RecordStore* store = nullptr;
    RecordHandle* handle = nullptr;
    const double* buffer = nullptr;  // the handle's row buffer
    int64_t width = 0;               // doubles per row
    int64_t rows = 0;                // rows written
    PosteriorSampleLayout layout{};
    // Per parameter column its estimated parameter, or -1; null: column i is parameter i.
    const int32_t* columnMap = nullptr;
    int64_t columns = 0;             // parameter columns read (at most the row's)
};

// The reader of the state's sample; false without a store, handle or row buffer.
bool openReader(const EngineState* state, SampleReader* reader)
{
    const BayesState* bayes = state->bayesState;
    if (!bayes || !bayes->sampleStore || !bayes->sampleHandle) return false;
    RecordStore* store = bayes->sampleStore;
    const RecordStoreOps* ops = store->ops;
    if (!ops || !ops->queryHandle || !ops->readBlock) return false;
    int64_t bytes = 0, address = 0, rows = 0;
    if (ops->queryHandle(store, bayes->sampleHandle, STORE_QUERY_ROW_WIDTH, &bytes, 0) != 0 ||
        ops->queryHandle(store, bayes->sampleHandle, STORE_QUERY_BUFFER, &address, 0) != 0 ||
        ops->queryHandle(store, bayes->sampleHandle, STORE_QUERY_ROWS, &rows, 0) != 0 || address == 0)
        return false;
    reader->store = store;
    reader->handle = bayes->sampleHandle;
    reader->buffer = reinterpret_cast<const double*>(address);
    reader->width = bytes / static_cast<int64_t>(sizeof(double));
    reader->rows = rows;
    reader->layout = bayPosteriorSampleLayout(0, bayes->keepLogPrior);
    const int64_t available = std::max<int64_t>(reader->width - reader->layout.firstParameter, 0);
    const int32_t p = state->fitVector ? state->fitVector->parameterCount : 0;
    if (bayes->columnMap && state->parameterIndexMap) {
        reader->columnMap = bayes->columnMap;
        reader->columns = std::min<int64_t>(available, state->parameterIndexMap->count);
    } else {
        reader->columns = std::min<int64_t>(available, p);
    }
    return true;
}

// The estimated parameter of parameter column j, or -1 for a fixed position or one
// outside the vector.
inline int32_t parameterOf(const SampleReader& reader, int64_t j, int32_t p)
{
    const int32_t e = reader.columnMap ? reader.columnMap[j] : static_cast<int32_t>(j);
    return e >= 0 && e < p ? e : -1;
}

// Adds the parameters of every stored row into v (p values); gives the rows read.
int64_t sumRows(const SampleReader& reader, double* v, int32_t p)
{
    int64_t read = 0;
    for (int64_t n; (n = reader.store->ops->readBlock(reader.store, reader.handle, read)) > 0; read += n) {
        for (int64_t r = 0; r < n; ++r) {
            const double* columns = reader.buffer + r * reader.width + reader.layout.firstParameter;
            for (int64_t j = 0; j < reader.columns; ++j)
                if (const int32_t e = parameterOf(reader, j, p); e >= 0) v[e] += columns[j];
        }
    }
    return read;
}

// Copies the parameters of the first stored row of the largest log posterior into v;
// false, v untouched, when no row has a log posterior above kLowestLogPost.
bool takeLargestLogPost(const SampleReader& reader, double* v, int32_t p)
{
    double best = kLowestLogPost;
    bool found = false;
    int64_t read = 0;
    for (int64_t n; (n = reader.store->ops->readBlock(reader.store, reader.handle, read)) > 0; read += n) {
        for (int64_t r = 0; r < n; ++r) {
            const double* row = reader.buffer + r * reader.width;
            // A missing log posterior (the initial-values row) compares false.
            if (!(row[reader.layout.logPost] > best)) continue;
            best = row[reader.layout.logPost];
            found = true;
            const double* columns = row + reader.layout.firstParameter;
            for (int64_t j = 0; j < reader.columns; ++j)
                if (const int32_t e = parameterOf(reader, j, p); e >= 0) v[e] = columns[j];
        }
    }
    return found;
}

// The posterior means of the statistics object into v, when it has a summary of every
// parameter; false, v untouched, otherwise.
bool takeSummaryMeans(const EngineState* state, double* v, int32_t p)
{
    auto* object = static_cast<PosteriorStatistics*>(state->bayesState->statistics);
    if (!object || !object->ops || !object->ops->parameterSummary) return false;
    for (int32_t i = 0; i < p; ++i)
        if (!object->ops->parameterSummary(object, static_cast<uint32_t>(i))) return false;
    for (int32_t i = 0; i < p; ++i) v[i] = object->ops->parameterSummary(object, static_cast<uint32_t>(i))->mean;
    return true;
}

void noteOnce(EngineState* state, uint8_t quiet, uint32_t message)
{
    if (quiet || state->pointEstimateNoted) return;
    engReportMessage(state, SEV_NOTE, msgStatus(message));
    state->pointEstimateNoted = 1;
}

// The sample mean into v: the statistics object's means, else the mean of the stored
// rows. False, v untouched, when neither exists (no object and no stored row).
bool sampleMean(const EngineState* state, double* v, int32_t p)
{
    if (takeSummaryMeans(state, v, p)) return true;
    SampleReader reader;
    if (!openReader(state, &reader) || reader.rows <= 0) return false;
    std::fill_n(v, p, 0.0);
    const int64_t rows = sumRows(reader, v, p);
    if (rows <= 0) return false;
    for (int32_t i = 0; i < p; ++i) v[i] /= static_cast<double>(rows);
    return true;
}

// The stored mixing probabilities of the probability model's parameters become its
// parameters (constant mixing of K > 1 components).
void mixingToParameters(EngineState* state, double* v)
{
    const int32_t K = state->componentCount;
    const ModelRecord* model = state->probabilityModel;
    WorkerContext* worker = state->workers ? state->workers[0] : nullptr;
    double* mixing = worker && worker->workspace ? worker->workspace->priorMixing : nullptr;
    if (K <= 1 || !state->constantMixing || !model || !mixing) return;
    double sum = 0.0;
    for (int32_t k = 0; k < K - 1; ++k) {
        mixing[k] = v[model->meanOffset + k];
        sum += mixing[k];
    }
    mixing[K - 1] = 1.0 - sum;
    likMixingToParameters(state, mixing, 0);
}

// Means held on the data scale go to the linked scale of their component's model.
void meansToLinkedScale(EngineState* state, double* v, int32_t p)
{
    WorkerContext* worker = state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = worker ? worker->workspace : nullptr;
    if (!ws || !ws->parameterInfo) return;
    const double epsilon = state->options.tolerances ? state->options.tolerances->epsilon : TOL_EPSILON;
    for (int32_t i = 0; i < std::min(p, ws->parameterCount); ++i) {
        const ParameterDescriptor& d = ws->parameterInfo[i];
        if (d.kind != PARM_MEAN || d.number < 0 || d.number >= p) continue;
        const bool inBlock = ws->blocks && d.component >= 0 && d.component < ws->blockCount;
        const ModelRecord* model = inBlock && ws->blocks[d.component].model ? ws->blocks[d.component].model
                                                                             : state->modelsHead;
        v[d.number] = likLink(model, v[d.number], epsilon);
    }
}

}  // namespace

Status bayApplyPointEstimate(EngineState* state, int32_t mode, uint8_t quiet)
{
    if (mode != POINT_MEAN && mode != POINT_MAP) return msgStatus(VARNIX_SCORE_FAILURE);
    FitVector* fit = state->fitVector;
    double* v = fit ? fit->values : nullptr;
    const int32_t p = fit ? fit->parameterCount : 0;
    if (!state->bayesState || !v) return msgStatus(VARNIX_NOPOSTERIORSAMPLE);

    bool estimated = false;
    if (mode == POINT_MEAN) {
        noteOnce(state, quiet, VARNIX_BAYES_MEANUSED);
        estimated = sampleMean(state, v, p);
    } else {
        noteOnce(state, quiet, VARNIX_BAYES_MAPUSED);
        SampleReader reader;
        estimated = openReader(state, &reader) && takeLargestLogPost(reader, v, p);
    }
    // No sample to estimate from: an error, the vector as it was.
    if (!estimated) {
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_NOPOSTERIORSAMPLE));
        return msgStatus(VARNIX_NOPOSTERIORSAMPLE);
    }

    mixingToParameters(state, v);
    if (state->dataScaleMeans) meansToLinkedScale(state, v, p);
    // The vector is on the unstandardized scale, and so is every model's part of it: a
    // later switch to the standardized scale converts it once, and a switch back
    // finds nothing to undo.
    state->currentScale = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) m->onStandardScale = 0;
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status bayApplyPointEstimate(EngineState* state, int32_t mode, uint8_t quiet)
{
    return VARNIX_DISPATCH(bayApplyPointEstimate)(state, mode, quiet);
}

#endif
