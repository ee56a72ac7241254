// The fit plot: for a fitted model whose only regressor is one continuous variable
// common to all models, the table "FitPlot" of the predicted mean of one response over
// an evenly spaced grid of that regressor. The request's responseIndex names the
// response (0, the first, for a request of none); a model of several responses is
// plotted by one request for each.
//
// Columns, all doubles: the response, the regressor, "Pred" (the mixture's mean of the
// response) and, with componentCurves, "Pred_1" ... "Pred_K" (each component's mean of
// it, labelled with the component's parameter values). Rows: one per grid value; then,
// with observedResponses, one per stored observation that did not fit beside the grid
// rows, its response alone. The grid rows' response cells hold the stored
// observations' values of the response in storage order, worker after worker, while
// they last.
//
// The predictions are made on one worker's row (worker 0's, or the worker's whose
// observation was taken last): the data source recomputes every model's design row at
// each grid value, the values go to the models' places in the row on the data's scale
// (the parameter vector is switched to that scale for the request), and the predicted
// moments give the mixture's and the components' means. The plotted row has weight 1,
// one trial and a response total of 1, whatever the data row held, so that a model with
// a trials variable or several responses is plotted as the mean per trial (or the
// category proportions). The prior mixing probabilities are formed at every grid value,
// since the probability model may name the regressor.
//
// The parameter scale and each worker's componentMoments and model flags are put back
// on every exit. Left as the request leaves them: the data source, on the first
// observation the fit used with the regressor at the last grid value, and the rows of
// the workers it read or predicted on.
#include <algorithm>
#include <cmath>

#include "catalog/messages.h"
#include "engine/analysis_steps.h"
#include "engine/data_access.h"
#include "engine/distributions.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/scoring_records.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/fit_plot.h"
#include "host/missing.h"
#include "host/options.h"
#include "host/record_store.h"
#include "host/table_service.h"
#include "likelihood/mixing.h"
#include "numeric/sweep.h"
#include "scoring/scoring.h"
#include "tables/tables.h"

namespace {

constexpr char16_t kTableName[] = u"FitPlot";
constexpr char16_t kMixtureColumn[] = u"Pred";
constexpr char16_t kComponentColumn[] = u"Pred_%d";
constexpr char kPoolName[] = "WORKPOOL";
// Units of a component column's name.
constexpr int64_t kNameUnits = 30;
// Grid points: a mean linear in the regressor needs its two ends and the midpoint; any
// other is drawn through 201 points.
constexpr int32_t kLinearGrid = 3;
constexpr int32_t kCurvedGrid = 201;

// ---------------------------------------------------------------------------
// Eligibility.

struct Regressor {
    VariableInfo* variable = nullptr;
    bool mixingOnRegressor = false;  // the probability model names the regressor
};

// The number of the response values a prediction gives (one at least).
int32_t predictedResponses(const EngineState* state) { return std::max(state->responseCount, 1); }

// The response a request names, or null when it names none of the engine's.
const VariableInfo* plottedResponse(const EngineState* state, int32_t index)
{
    if (index < 0 || index >= predictedResponses(state)) return nullptr;
    if (state->responses && index < state->responseCount) return state->responses[index];
    return index == 0 ? state->responseVariable : nullptr;
}

// The regressor common to every effect of every model, or null when the model set
// cannot be plotted: an offset, an effect with a classification part or of more than
// one variable, effects of two variables, or no effect naming a variable.
bool findRegressor(const EngineState* state, Regressor* out)
{
    if (state->effectLevelRows) return false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        const DesignInfo* design = m->spec.design;
        if (m->offsetVariable || (design && design->offsetVariable)) return false;
        const EffectTable* effects = design ? design->effects : nullptr;
        for (const EffectNode* e = effects ? effects->firstEffect : nullptr; e; e = e->next) {
            if (e->classCount > 0 || e->kind == EFFECT_CLASS || e->kind == EFFECT_MIXED) return false;
            if (e->continuousCount > 1) return false;
            if (e->continuousCount == 0) continue;  // the intercept
            const ClassVariableEntry* entry = e->continuousEntries ? e->continuousEntries[0] : nullptr;
            VariableInfo* v = entry ? entry->variable : nullptr;
            if (!v || (out->variable && out->variable != v)) return false;
            out->variable = v;
            if (m->spec.isProbabilityModel) out->mixingOnRegressor = true;
        }
    }
    return out->variable != nullptr;
}

// The predicted mean of the model is linear in its linear predictor: the identity link,
// no truncation, and a distribution whose mean is the predictor itself (up to a factor).
bool linearMean(const ModelRecord* model)
{
    const ModelSpec& spec = model->spec;
    if (spec.link != LINK_IDENTITY) return false;
    if (engDistribution(spec.dist)->truncated || !engIsMissing(spec.truncLower) || !engIsMissing(spec.truncUpper))
        return false;
    return spec.dist != DIST_LOGNORMAL && spec.dist != DIST_FOLDED_NORMAL;
}

int32_t gridPoints(const EngineState* state, const Regressor& regressor)
{
    if (regressor.mixingOnRegressor) return kCurvedGrid;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel && !linearMean(m)) return kCurvedGrid;
    return kLinearGrid;
}

// A fit the plot can read: the parameter vector and the workers with their rows.
bool fitted(const EngineState* state)
{
    if (!(state->runFlags & RUN_FITTED) || !state->fitVector || !state->fitVector->values) return false;
    if (!state->workers || state->workerCount < 1 || state->componentCount < 1) return false;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        const WorkerContext* w = state->workers[i];
        if (!w || !w->workspace || !w->row || !w->momentScratch) return false;
    }
    return true;
}

// The grid's ends from the request (without one, both at 0, for the first response)
// and the regressor's extremes; false without the extremes or when an end stays missing.
bool resolveEnds(EngineInstance* instance, const Regressor& regressor, const FitPlotRequest* request,
                 FitPlotRequest* copy)
{
    const VariableInfo* info =
        engGetVariableLevels(instance, nullptr, 0, 0, regressor.variable->variableIndex, nullptr);
    const VariableSummary* extremes = info ? info->summary : nullptr;
    if (!extremes) return false;
    if (request) {
        *copy = *request;
    } else {
        *copy = FitPlotRequest{};
        copy->componentCurves = 1;
        copy->observedResponses = 1;
    }
    if (engIsMissing(copy->lower)) copy->lower = extremes->minimum;
    if (engIsMissing(copy->upper)) copy->upper = extremes->maximum;
    if (!std::isfinite(copy->lower) || !std::isfinite(copy->upper)) return false;
    if (copy->lower > copy->upper) std::swap(copy->lower, copy->upper);
    return true;
}

// ---------------------------------------------------------------------------
// The stored observations, worker after worker, in storage order.

class StoredObservations {
public:
    explicit StoredObservations(EngineState* state) : state_(state) {}

    // Copies the next stored row into its worker's row buffer: that worker, or null once
    // the rows have run out.
    WorkerContext* next()
    {
        while (!ended_) {
            WorkerContext* w = state_->workers[worker_];
            if (taken_ < first_ + inBuffer_) {
                std::copy_n(buffer_ + (taken_ - first_) * width_, width_, w->row);
                ++taken_;
                return w;
            }
            const int64_t rows = readBlock(w);
            if (rows > 0) {
                first_ = taken_;
                inBuffer_ = rows;
                continue;
            }
            // A worker whose first block is empty ends the sequence, as does the last.
            if (taken_ == 0 || worker_ + 1 >= state_->workerCount) {
                ended_ = true;
                break;
            }
            ++worker_;
            taken_ = first_ = inBuffer_ = 0;
        }
        return nullptr;
    }
    WorkerContext* current() const { return state_->workers[worker_]; }

private:
    // The rows of the worker's block from row `taken_` on, in buffer_: their number, 0
    // when there are none or a row would not fit the worker's row buffer.
    int64_t readBlock(const WorkerContext* w)
    {
        RecordStore* store = w->rowStore;
        if (!store || !store->ops || !store->ops->queryHandle || !w->rowHandle) return 0;
        int64_t width = 0, address = 0;
        if (store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &width, 0) != 0 ||
            store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0) != 0)
            return 0;
        if (width < 1 || width > w->rowBytes || address == 0) return 0;
        int64_t rows = 0;
        if (w->singleBlock) rows = taken_ == 0 ? w->rowsStored : 0;  // the buffer holds the rows as written
        else if (store->ops->readBlock) rows = store->ops->readBlock(store, w->rowHandle, taken_);
        buffer_ = reinterpret_cast<const uint8_t*>(address);
        width_ = width;
        return std::max<int64_t>(rows, 0);
    }

    EngineState* state_;
    int32_t worker_ = 0;
    int64_t taken_ = 0;     // rows taken from the worker
    int64_t first_ = 0;     // number of the buffer's first row
    int64_t inBuffer_ = 0;  // rows in the buffer
    const uint8_t* buffer_ = nullptr;
    int64_t width_ = 0;     // bytes of a row
    bool ended_ = false;
};

// ---------------------------------------------------------------------------
// The request.

class FitPlot {
public:
    FitPlot(EngineInstance* instance, const Regressor& regressor)
        : instance_(instance), state_(instance->state), regressor_(regressor)
    {
    }
    FitPlot(const FitPlot&) = delete;
    FitPlot& operator=(const FitPlot&) = delete;

    // Puts back what the request changed; on failure also gives up the table and the copy.
    ~FitPlot()
    {
        if (scaleSwitched_ && savedScale_ != 0) engSwitchParameterScale(state_, savedScale_);
        restoreWorkers();
        if (succeeded_) return;
        if (table_) tabGiveUp(instance_, &table_);
        engReleaseRecordPool(state_->fitPlotRequest);
    }

    Table* run(const FitPlotRequest& resolved)
    {
        if (!makeCopy(resolved) || !keepWorkers()) return nullptr;
        if (state_->bayesState && applyPointEstimate() != 0) return nullptr;
        savedScale_ = state_->currentScale;
        scaleSwitched_ = true;
        engSwitchParameterScale(state_, 0);
        if (!makeTable()) return nullptr;
        if (copy_->request.componentCurves && !shareComponentMoments()) return nullptr;
        if (!positionOnUsedObservation()) return nullptr;
        if (!writeRows()) return nullptr;
        succeeded_ = true;
        return table_;
    }

private:
    // The copy in a new pool of its own, the previous request's released first.
    bool makeCopy(const FitPlotRequest& resolved)
    {
        engReleaseRecordPool(state_->fitPlotRequest);
        KernelOps* kernel = engKernel();
        if (!kernel || !kernel->createPool) return false;
        PoolSpec spec{};
        spec.flags = POOL_ENGINE;
        Pool* pool = kernel->createPool(kernel, &spec, nullptr, kPoolName);
        if (!pool) return false;
        auto* copy = static_cast<FitPlotCopy*>(pool->allocate(pool, sizeof(FitPlotCopy), ALLOC_ENGINE));
        if (!copy) {
            engReleaseObject(pool);
            return false;
        }
        copy->pool = pool;
        copy->request = resolved;
        state_->fitPlotRequest = copy;
        copy_ = copy;
        // The table's columns and the cells of a row, K + 3 each.
        const int32_t width = 3 + state_->componentCount;
        columns_ = allocate<TableColumn*>(width);
        cells_ = allocate<double>(width);
        // The mixture's mean of every response (the plot shows the one asked for).
        means_ = allocate<double>(predictedResponses(state_));
        return columns_ && cells_ && means_;
    }

    template <typename T>
    T* allocate(int64_t count)
    {
        Pool* pool = copy_->pool;
        return static_cast<T*>(pool->allocate(pool, static_cast<uint64_t>(count) * sizeof(T), ALLOC_ENGINE));
    }

    // Keeps every worker's own componentMoments and model flags, and clears both: the
    // plot writes its own components' moments, and the plotted rows are no observation's.
    bool keepWorkers()
    {
        saved_ = allocate<SavedWorker>(state_->workerCount);
        if (!saved_) return false;
        for (int32_t i = 0; i < state_->workerCount; ++i) {
            saved_[i].componentMoments = state_->workers[i]->componentMoments;
            saved_[i].modelStatus = state_->workers[i]->modelStatus;
            state_->workers[i]->componentMoments = nullptr;
            state_->workers[i]->modelStatus = nullptr;
        }
        workersSaved_ = state_->workerCount;
        return true;
    }

    Status applyPointEstimate()
    {
        const BayesOptions* bayes = state_->options.bayes;
        const auto apply = engAnalysisSteps().applyPointEstimate;
        if (!bayes || !apply) return msgStatus(VARNIX_GENERIC);
        return apply(state_, bayes->pointEstimate, 0);
    }

    // The label of component j, from its first block in worker 0's blocks (the
    // component the predictions number j), in the copy's pool; null for none.
    const char* componentLabel(int32_t j)
    {
        const ComponentBlock* block = scrComponentFirstBlock(state_->workers[0]->workspace, j);
        if (!block || !block->model || !state_->textBuffer) return nullptr;
        return scrFitPlotLabel(state_, copy_->pool, block);
    }

    TableColumn* addColumn(const char16_t* name, const char* byteName, const char* byteLabel)
    {
        if (!table_->ops || !table_->ops->addColumn) return nullptr;
        ColumnSpec spec{};
        spec.name = name;
        spec.byteName = byteName;
        spec.byteLabel = byteLabel;
        spec.type = COL_DOUBLE;
        spec.width = sizeof(double);
        return table_->ops->addColumn(table_, &spec, 0);
    }

    // The table set (made on first use), the table and its columns.
    bool makeTable()
    {
        TableSet* set = tabTableSet(instance_, 0);
        if (!set || !set->ops || !set->ops->createTable) return false;
        TableSpec spec{};
        spec.kind = 1;
        spec.name = kTableName;
        spec.nameLength = engWideTextLength(kTableName);
        spec.title = kTableName;
        spec.titleLength = spec.nameLength;
        spec.variant = 3;
        spec.instance = instance_;
        table_ = set->ops->createTable(set, &spec, 0);
        if (!table_) return false;

        const VariableInfo* response = plottedResponse(state_, copy_->request.responseIndex);
        const char* regressorName = regressor_.variable->name;
        if (!response || !(columns_[0] = addColumn(nullptr, response->name, nullptr))) return false;
        if (!(columns_[1] = addColumn(nullptr, regressorName, nullptr))) return false;
        if (!(columns_[2] = addColumn(kMixtureColumn, regressorName, nullptr))) return false;
        columnCount_ = 3;
        if (!copy_->request.componentCurves) return true;
        for (int32_t k = 1; k <= state_->componentCount; ++k) {
            char16_t name[kNameUnits + 1] = {};
            int64_t length = 0;
            if (engFormatLocalized(nullptr, kComponentColumn, 0, name, kNameUnits, &length, k) != 0) return false;
            name[std::clamp<int64_t>(length, 0, kNameUnits)] = 0;
            const char* label = componentLabel(k - 1);
            if (!(columns_[columnCount_] = addColumn(name, regressorName, label))) return false;
            ++columnCount_;
        }
        return true;
    }

    // One array for the components' moments, K x (n + N) doubles, that every worker's
    // componentMoments points at while the plot runs (each worker's own pointer and
    // model flags are kept and put back).
    bool shareComponentMoments()
    {
        const int64_t n = predictedResponses(state_);
        const int64_t doubles = int64_t{state_->componentCount} * (n + numPackedSize(static_cast<int>(n)));
        Pool* pool = state_->workers[0]->pool;
        if (!pool) return false;
        moments_ = static_cast<double*>(pool->allocate(pool, static_cast<uint64_t>(doubles) * sizeof(double),
                                                        ALLOC_ENGINE));
        if (!moments_) return false;
        momentsPool_ = pool;
        for (int32_t i = 0; i < state_->workerCount; ++i) state_->workers[i]->componentMoments = moments_;
        return true;
    }

    void restoreWorkers()
    {
        for (int32_t i = 0; i < workersSaved_; ++i) {
            state_->workers[i]->componentMoments = saved_[i].componentMoments;
            state_->workers[i]->modelStatus = saved_[i].modelStatus;
        }
        if (moments_) momentsPool_->free(momentsPool_, moments_);
        moments_ = nullptr;
    }

    // The data source on the first observation the fit used.
    bool positionOnUsedObservation()
    {
        if (engFirstObservation(instance_) != 0 || !engNextObservation(instance_)) return false;
        const uint8_t* use = state_->observationUse;
        if (!use) return true;
        int64_t i = 0;
        while (i < state_->observationUseCount && use[i] == 0) {
            if (!engNextObservation(instance_)) return false;
            ++i;
        }
        return i < state_->observationUseCount;
    }

    // The models' design rows at the regressor's current value into the worker's row,
    // each model at its place, on the data's scale; false when the source cannot give one.
    bool placeDesignValues(WorkerContext* w)
    {
        double* at = w->x;
        for (ModelRecord* m = state_->modelsHead; m; m = m->next) {
            if (engLoadEffectValues(instance_, m) != 0 || engExpandDesignRow(instance_, m) != 0) return false;
            const int32_t width = m->meanParams;
            if (width <= 0 || !at) continue;
            const DesignInfo* design = m->spec.design;
            const double* row = m->designRow;
            const int32_t columns = row && design ? design->columnCount : 0;
            int32_t written = 0;
            for (int32_t c = 0; c < columns && written < width; ++c)
                if (m->fullRank || (m->estimable && m->estimable[c] == '1')) at[written++] = row[c];
            std::fill(at + written, at + width, MISSING_DOT);
            at += width;
        }
        return true;
    }

    // The plotted row's weight, trials and response total (see the top of the file).
    static void setRowConstants(WorkerContext* w)
    {
        if (w->weight) *w->weight = 1.0;
        if (w->trials) *w->trials = 1.0;
        if (w->responseTotal) *w->responseTotal = 1.0;
    }

    // The predictions at regressor value x into cells[2...]; false when the data source
    // refuses the value.
    bool predict(WorkerContext* w, double x, double* cells)
    {
        std::fill(cells + 2, cells + columnCount_, MISSING_DOT);
        DataSource* source = engDataSource(state_);
        DataSourceOps* ops = engDataSourceOps(state_);
        if (!source || !ops || !ops->setVariableValue || ops->setVariableValue(source, regressor_.variable, &x) != 0)
            return false;
        if (!placeDesignValues(w)) return true;  // no design row: missing predictions
        setRowConstants(w);
        const bool mixing = likPriorMixingProbabilities(w) == 0;
        scrPredictMoments(w, nullptr, means_, nullptr);
        const int32_t r = copy_->request.responseIndex;
        cells[2] = mixing ? means_[r] : MISSING_DOT;
        if (moments_) {
            // Component k's means of the n responses, one after the other.
            const int64_t n = predictedResponses(state_);
            for (int32_t k = 0; k < columnCount_ - 3; ++k) cells[3 + k] = moments_[k * n + r];
        }
        return true;
    }

    bool commit(const double* cells)
    {
        for (int32_t c = 0; c < columnCount_; ++c) {
            TableColumn* column = columns_[c];
            if (!column->ops || !column->ops->setValues || column->ops->setValues(column, &cells[c], 1) != 0)
                return false;
        }
        return table_->ops->commitRow && table_->ops->commitRow(table_) == 0;
    }

    // The plotted response's value in the row just taken from `from`.
    double observedValue(const WorkerContext* from) const
    {
        return from->response ? from->response[copy_->request.responseIndex] : MISSING_DOT;
    }

    bool writeRows()
    {
        const int32_t n = gridPoints(state_, regressor_);
        const double lower = copy_->request.lower;
        const double step = (copy_->request.upper - lower) / (n - 1);
        const bool observed = copy_->request.observedResponses != 0;
        StoredObservations stored(state_);
        double* cells = cells_;
        for (int32_t i = 0; i < n; ++i) {
            const double x = i == n - 1 ? copy_->request.upper : lower + i * step;
            cells[0] = MISSING_DOT;
            WorkerContext* w = state_->workers[0];
            if (observed) {
                WorkerContext* from = stored.next();
                if (from) cells[0] = observedValue(from);
                w = stored.current();
            }
            cells[1] = x;
            if (!predict(w, x, cells) || !commit(cells)) return false;
        }
        if (!observed) return true;
        std::fill(cells + 1, cells + columnCount_, MISSING_DOT);
        while (WorkerContext* from = stored.next()) {
            cells[0] = observedValue(from);
            if (!commit(cells)) return false;
        }
        return true;
    }

    struct SavedWorker {
        double* componentMoments;
        int32_t* modelStatus;
    };

    EngineInstance* instance_;
    EngineState* state_;
    Regressor regressor_;
    FitPlotCopy* copy_ = nullptr;
    Table* table_ = nullptr;
    TableColumn** columns_ = nullptr;
    int32_t columnCount_ = 0;
    double* moments_ = nullptr;
    Pool* momentsPool_ = nullptr;
    int32_t savedScale_ = 0;
    bool scaleSwitched_ = false;
    bool succeeded_ = false;
    SavedWorker* saved_ = nullptr;  // in the copy's pool
    int32_t workersSaved_ = 0;
    double* cells_ = nullptr;
    double* means_ = nullptr;  // in the copy's pool
};

}  // namespace

Table* scrFitPlot(EngineInstance* instance, const FitPlotRequest* request)
{
    EngineState* state = instance->state;
    Regressor regressor;
    if (!fitted(state) || !findRegressor(state, &regressor)) return nullptr;
    if (!plottedResponse(state, request ? request->responseIndex : 0)) return nullptr;
    FitPlotRequest resolved{};
    if (!resolveEnds(instance, regressor, request, &resolved)) return nullptr;
    FitPlot plot(instance, regressor);
    return plot.run(resolved);
}
