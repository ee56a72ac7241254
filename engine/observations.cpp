#include "engine/observations.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "engine/data_access.h"
#include "engine/distributions.h"
#include "engine/host_objects.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/walk.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"

namespace {

constexpr int64_t kDefaultRowsPerBlock = 100;
constexpr char kEstimable = '1';

double currentValue(const VariableInfo* variable)
{
    return variable ? variable->value : MISSING_DOT;
}

// A bound counts only when it is not missing.
bool withinBounds(double y, double lower, double upper)
{
    return (engIsMissing(lower) || lower <= y) && (engIsMissing(upper) || y <= upper);
}

bool validTrials(double t)
{
    return !engIsMissing(t) && t > 0.0;
}

// Response k of the row: its value in the row, or the current observation's.
double rowResponse(const EngineState* state, const EngRow& row, int32_t k)
{
    if (row.responseValues) return row.responseValues[k];
    return currentValue(state->responses ? state->responses[k] : nullptr);
}

// The multinomial family: every response a count, within the trials when there are
// trials, and not all zero when there are none.
int32_t multinomialInSupport(const EngineState* state, const ModelRecord* model, const EngRow& row, double y)
{
    const DesignInfo* design = model->spec.design;
    const int32_t responses = std::min(design ? design->responseCount : 0, state->responseCount);
    const bool trials = state->trialsVariable != nullptr;
    const double t = row.trials;
    if (trials && !validTrials(t)) return 0;
    double sum = 0.0;
    for (int32_t k = 0; k < responses; ++k) {
        const double v = rowResponse(state, row, k);
        if (engIsMissing(v) || v < 0.0) return 0;
        sum += v;
        if (trials && (v > t || sum > t)) return 0;
    }
    if (trials) return 1;
    if (responses == 0 || !(sum > 0.0)) return 0;
    return responses != 1 || (y >= 0.0 && y <= 1.0);
}

// The first model's design, whose effects lay out the stored rows in the effect-level
// row mode.
const EffectNode* firstEffectOf(const ModelRecord* model)
{
    const DesignInfo* design = model->spec.design;
    return design && design->effects ? design->effects->firstEffect : nullptr;
}

// The model's design values of an observation at `out` (meanParams values): the
// estimable columns of its expanded row `row`, centred and scaled as the model says.
// A value the row does not give is missing.
void copyDesignValues(const ModelRecord* model, const double* row, double* out)
{
    const int32_t width = model->meanParams;
    const DesignInfo* design = model->spec.design;
    const int32_t columns = row && design ? design->columnCount : 0;
    const double* centres = model->centres;
    const double* scales = model->scales;
    // Each value goes from the row to its slot in one step, never read back from the
    // slot: a value written and at once read again waits for its own store.
    auto standardized = [centres, scales](int32_t i, double v) {
        if (centres) v -= centres[i];
        if (scales) v /= scales[i];
        return v;
    };
    int32_t written = 0;
    if (model->fullRank) {
        for (const int32_t n = std::min(width, columns); written < n; ++written)
            out[written] = standardized(written, row[written]);
    } else {
        for (int32_t c = 0; c < columns && written < width; ++c)
            if (model->estimable && model->estimable[c] == kEstimable) {
                out[written] = standardized(written, row[c]);
                ++written;
            }
    }
    for (int32_t i = written; i < width; ++i) out[i] = standardized(i, MISSING_DOT);  // no value to give
}

// One value per effect: the effect's active design column.
void copyEffectLevels(const ModelRecord* model, double* out, int32_t width)
{
    int32_t e = 0;
    for (const EffectNode* node = firstEffectOf(model); node && e < width; node = node->next)
        out[e++] = static_cast<double>(node->firstColumn) + static_cast<double>(node->currentLevel);
    std::fill(out + e, out + width, MISSING_DOT);
}

// Copies n values two at a time: a model's part of a row is a few values, which a call
// of the library's block copy would take longer to set up than to copy; the pairs keep
// the compiler from turning the loop into that call.
inline void copyValues(double* to, const double* from, size_t n)
{
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const double a = from[i];
        const double b = from[i + 1];
        to[i] = a;
        to[i + 1] = b;
    }
    if (i < n) to[i] = from[i];
}

// How one model's part of a row is written, settled once for a walk: the width of its
// design values and the way they are copied.
enum class DesignCopy : uint8_t {
    BLOCK,         // full rank, neither centred nor scaled: the row's values as they are
    STANDARDIZED,  // full rank, centred and scaled
    GENERAL,       // copyDesignValues
    EFFECT_LEVELS, // copyEffectLevels
};

struct ModelFill {
    const ModelRecord* model = nullptr;
    DesignCopy copy = DesignCopy::GENERAL;
    int32_t width = 0;    // design values the row takes
    int32_t columns = 0;  // of the design: a block copies min(width, columns) values
};

ModelFill planModelFill(const EngineState* state, const ModelRecord* model)
{
    ModelFill f;
    f.model = model;
    f.width = engDesignWidth(state, model);
    const DesignInfo* design = model->spec.design;
    f.columns = design ? design->columnCount : 0;
    if (state->effectLevelRows) f.copy = DesignCopy::EFFECT_LEVELS;
    else if (model->fullRank && !model->centres && !model->scales) f.copy = DesignCopy::BLOCK;
    else if (model->fullRank && model->centres && model->scales) f.copy = DesignCopy::STANDARDIZED;
    return f;
}

// Writes the model's design values at `design`, its offset and its validity byte from
// its part of the observation, as engFillObservationRow does for each model in turn;
// gives where the next model's design values go. Inline in the walk's row loop, which
// calls it for every model.
[[gnu::always_inline]] inline double* fillModel(const ModelFill& f, double* design, WorkerContext* worker,
                                                int32_t position, const EngRowModel& part)
{
    const ModelRecord* model = f.model;
    if (design && f.width > 0) {
        const double* row = part.design;
        const int32_t n = row ? std::max(std::min(f.width, f.columns), 0) : 0;
        switch (f.copy) {
            case DesignCopy::BLOCK:
                copyValues(design, row, static_cast<size_t>(n));
                std::fill(design + n, design + f.width, MISSING_DOT);  // no value to give
                break;
            case DesignCopy::STANDARDIZED: {
                const double* centres = model->centres;
                const double* scales = model->scales;
                for (int32_t i = 0; i < n; ++i) design[i] = (row[i] - centres[i]) / scales[i];
                for (int32_t i = n; i < f.width; ++i) design[i] = (MISSING_DOT - centres[i]) / scales[i];
                break;
            }
            case DesignCopy::GENERAL: copyDesignValues(model, row, design); break;
            case DesignCopy::EFFECT_LEVELS: copyEffectLevels(model, design, f.width); break;
        }
        design += f.width;
    }
    if (worker->offsets) worker->offsets[position] = part.offset;
    if (worker->valid) worker->valid[position] = part.valid;
    return design;
}

// The responses of a row with several of them, and their total; the total is missing
// once a response is not numeric or is missing.
void fillResponses(const EngineState* state, WorkerContext* worker, const EngRow& row)
{
    double total = 0.0;
    bool lost = false;
    for (int32_t k = 0; k < state->responseCount; ++k) {
        const VariableInfo* v = state->responses ? state->responses[k] : nullptr;
        const double value = rowResponse(state, row, k);
        worker->response[k] = value;
        if (lost) continue;
        if (!v || v->valueType != VALUE_NUMERIC || engIsMissing(value)) lost = true;
        else total += value;
    }
    *worker->responseTotal = lost ? MISSING_DOT : total;
}

// The Pearson term of the current row, added to the first worker's accumulator.
bool addPearsonTerm(EngineState* state, WorkerContext* worker, double* moments)
{
    const int32_t responses = std::max(state->responseCount, 1);
    ThreadWorkspace* ws = worker->workspace;
    double* observed = moments;
    double* mean = moments + responses;
    double* variance = moments + 2 * responses;
    const Status status = engTaskKernels().predictMoments(worker, observed, mean, variance);
    const double epsilon = state->options.tolerances->epsilon;
    if (status != 0 || engIsMissing(*variance) || std::fabs(*variance) < epsilon) {
        ws->pearsonPart = MISSING_DOT;
        return false;
    }
    if (!engIsMissing(*mean)) ws->pearsonPart += (*observed - *mean) * (*observed - *mean) / *variance;
    return true;
}

// The slots of a row before its design values: responses, weight, frequency, trials and
// the component bound.
inline void fillRowHead(const EngineState* state, WorkerContext* worker, const EngRow& row, double y, double bound)
{
    if (worker->responseTotal) fillResponses(state, worker, row);
    else if (worker->response && state->responseCount > 0) *worker->response = y;
    if (worker->weight) *worker->weight = state->weightVariable ? row.weight : MISSING_DOT;
    if (worker->frequency) {
        const double f = state->frequencyVariable ? row.frequency : MISSING_DOT;
        *worker->frequency = engIsMissing(f) ? f : std::trunc(f);
    }
    if (worker->trials) *worker->trials = state->trialsVariable ? row.trials : MISSING_DOT;
    if (worker->componentVar) *worker->componentVar = bound;
}

// Fills the worker's row from the walk's fills of the models, one per model in list order.
void fillRow(const EngineState* state, WorkerContext* worker, const EngRow& row, double bound,
             const ModelFill* fills, int32_t count)
{
    if (!worker->row) return;
    fillRowHead(state, worker, row, row.y, bound);
    double* design = worker->x;
    for (int32_t position = 0; position < count; ++position)
        design = fillModel(fills[position], design, worker, position, row.models[position]);
}

// Fills the worker's row with `fill` and writes it to the worker's row handle: the
// store's status, or ENG_PASS_FAILED without a store or writer.
template <class Fill>
Status writeFilledRow(const EngineState* state, WorkerContext* worker, Fill&& fill)
{
    RecordStore* store = worker->rowStore;
    if (!store || !store->ops || !store->ops->writeRow) return ENG_PASS_FAILED;
    fill();
    if (!state->frequencyVariable) worker->freqStored += 1.0;
    else if (!engIsMissing(*worker->frequency)) worker->freqStored += *worker->frequency;
    const Status status = store->ops->writeRow(store, worker->rowHandle, worker->row);
    worker->rowsStored += 1;
    return status;
}

// The current observation as one row: its values from the variables' records, and per
// model what its records hold (the bound design row, the offset, validNow). The
// responses are read from their records when asked for. Room for the usual few models
// in place, so that a call for one row allocates nothing.
class RecordsRow {
public:
    RecordsRow(const EngineState* state, const EngRowCalls* calls, double y)
    {
        int32_t models = 0;
        for (const ModelRecord* m = state->modelsHead; m; m = m->next) ++models;
        if (models > kInPlace) more_.resize(static_cast<size_t>(models));
        row.models = models > kInPlace ? more_.data() : inPlace_;
        row.calls = calls;
        engTakeCurrentValues(state, row);
        row.y = y;
        int32_t position = 0;
        for (const ModelRecord* m = state->modelsHead; m; m = m->next, ++position) {
            EngRowModel& part = row.models[position];
            part.design = m->designRow;
            part.offset = m->offsetVariable ? m->offsetVariable->value : 0.0;
            part.valid = m->validNow;
        }
    }
    EngRow row;

private:
    static constexpr int32_t kInPlace = 8;
    EngRowModel inPlace_[kInPlace];
    std::vector<EngRowModel> more_;
};

// Prepares an observation for the worker: loads every model (and expands it, unless
// rows hold effect levels), tests its support into the row's and the worker's validity
// bytes (walking the current observation, also into the model's validNow), and gives
// the component bound, raising the worker's largest. With `tests`, the walk's support
// test of every model (by position), else each is taken anew.
double prepareRow(EngineState* state, WorkerContext* worker, EngRow& row, const EngSupportTest* tests)
{
    const bool expands = !state->effectLevelRows;
    int32_t position = 0;
    for (ModelRecord* model = state->modelsHead; model; model = model->next, ++position) {
        engRowLoad(row, model, position);
        if (expands) engRowExpand(row, model, position);
        uint8_t valid = 1;
        if (!model->spec.isProbabilityModel)
            valid = static_cast<uint8_t>(tests ? engInSupport(tests[position], state, row, row.y)
                                               : engSupportHolds(engSupportTest(state, model), state, row, row.y));
        row.models[position].valid = valid;
        if (row.calls) model->validNow = valid;
        if (worker->valid) worker->valid[position] = valid;
    }
    if (!state->componentVariable) return state->componentBound;
    const double bound =
        engComponentBoundOf(state->componentVariable, row.componentValue, row.componentLevel, worker->components);
    worker->maxKnownComponent = std::max(worker->maxKnownComponent, static_cast<int32_t>(bound));
    if (row.calls) state->componentBound = bound;
    return bound;
}

// What the store walk settles for every model when it starts: its support test and how
// its part of a row is written, in list order.
struct StoreWalk {
    std::vector<EngSupportTest> tests;
    std::vector<ModelFill> fills;
};

// Stores an observation with the worker: prepares it and writes its row.
Status storeRow(EngineState* state, WorkerContext* worker, EngRow& row, const StoreWalk& walk)
{
    const double bound = prepareRow(state, worker, row, walk.tests.data());
    const auto count = static_cast<int32_t>(walk.fills.size());
    return writeFilledRow(state, worker, [&] { fillRow(state, worker, row, bound, walk.fills.data(), count); });
}

// Stores the current observation with the worker that has room for it; a full last
// worker is refused, never written past its quota.
Status storeCurrent(EngineState* state, EngRow& row, const StoreWalk& walk, int32_t* current)
{
    WorkerContext* worker = engWorkerWithRoom(state, current);
    if (!worker) {
        engReportMessage(state, SEV_ERROR, MSG_NOMEMORY);
        return MSG_NOMEMORY;
    }
    return storeRow(state, worker, row, walk);
}

// Evaluates the current observation with the first worker.
Status evaluateCurrent(EngineState* state, const EngRowCalls& calls, int32_t kind, double* moments)
{
    WorkerContext* worker = state->workers[0];
    RecordsRow current(state, &calls, engObservationResponse(state));
    const double bound = prepareRow(state, worker, current.row, nullptr);
    if (worker->row) {
        fillRowHead(state, worker, current.row, current.row.y, bound);
        double* design = worker->x;
        int32_t position = 0;
        for (const ModelRecord* model = state->modelsHead; model; model = model->next, ++position)
            design = fillModel(planModelFill(state, model), design, worker, position, current.row.models[position]);
    }
    if (kind == OBSPASS_PEARSON) return addPearsonTerm(state, worker, moments) ? 0 : ENG_PASS_FAILED;
    if (engTaskKernels().logLikelihood(worker) != 0 || engIsMissing(worker->workspace->objective))
        return ENG_PASS_FAILED;
    return 0;
}

// Rows a thread of the store pass reads from the data source at once.
constexpr int64_t kStoreBlockRows = 1024;

// The store pass over blocks of rows. Each worker takes the used observations the walk
// in order would give it (its quota of them, after the earlier workers' quotas), found
// from the use bytes before the pass; each worker's rows are read and written by a
// thread of their own, so that every worker's store holds what the walk in order
// would write, whatever the threads.
struct BlockStore {
    EngineInstance* instance = nullptr;
    const StoreWalk* walk = nullptr;
    std::vector<int64_t> starts;  // worker w's observations are [starts[w], starts[w + 1])
    std::vector<Status> status;   // per worker
    std::atomic<bool> stop{false};  // a share failed: the others read no more blocks
};

bool usedAt(const EngineState* state, int64_t at)
{
    return !state->observationUse || state->observationUse[at] != 0;
}

void storeShare(void* context, int32_t share)
{
    BlockStore& b = *static_cast<BlockStore*>(context);
    EngineState* state = b.instance->state;
    WorkerContext* worker = state->workers[share];
    const int64_t end = b.starts[static_cast<size_t>(share) + 1];
    int64_t first = b.starts[static_cast<size_t>(share)];
    if (first >= end) return;
    EngBlockReader reader;
    if (!reader.prepare(b.instance, kStoreBlockRows)) {
        b.status[static_cast<size_t>(share)] = ENG_PASS_FAILED;
        return;
    }
    // The status lives on this thread's stack while its rows are stored: the shares'
    // statuses lie side by side, and a write per row to one would take the cache line
    // from the threads storing beside it.
    Status status = 0;
    for (; first < end && status == 0; first += kStoreBlockRows) {
        if (b.stop.load(std::memory_order_relaxed)) break;
        const int64_t count = std::min(kStoreBlockRows, end - first);
        status = reader.read(first, count);
        for (int64_t i = 0; i < count && status == 0; ++i)
            if (usedAt(state, first + i)) status = storeRow(state, worker, reader.row(i), *b.walk);
    }
    b.status[static_cast<size_t>(share)] = status;
}

// The store pass in blocks of rows: 0, a row write's or a read's status, or the status
// of message 1 (reported) when the workers' quotas cannot take every used observation.
Status storeBlocks(EngineInstance* instance, const StoreWalk& walk)
{
    EngineState* state = instance->state;
    uint64_t observations = 0;
    if (engCountObservations(instance, &observations) != 0) return ENG_PASS_FAILED;
    auto count = static_cast<int64_t>(observations);
    if (state->observationUse) count = std::min(count, state->observationUseCount);
    const int32_t workers = state->workerCount;
    BlockStore b;
    b.instance = instance;
    b.walk = &walk;
    b.starts.assign(static_cast<size_t>(workers) + 1, count);
    b.starts[0] = 0;
    b.status.assign(static_cast<size_t>(workers), 0);
    int32_t w = 0;
    int64_t taken = 0;  // observations worker w takes before `at`
    for (int64_t at = 0; at < count; ++at) {
        if (!usedAt(state, at)) continue;
        while (w < workers && taken >= state->workers[w]->rowQuota) {
            ++w;
            taken = 0;
            if (w < workers) b.starts[static_cast<size_t>(w)] = at;
        }
        if (w == workers) {
            engReportMessage(state, SEV_ERROR, MSG_NOMEMORY);
            return MSG_NOMEMORY;
        }
        ++taken;
    }
    if (engRunShares(workers, storeShare, &b, &b.stop)) {
        engReportMessage(state, SEV_ERROR, MSG_EXCEPTION);
        return MSG_EXCEPTION;
    }
    for (const Status s : b.status)
        if (s != 0) return s;
    return 0;
}

bool knownKind(int32_t kind)
{
    return kind == OBSPASS_PEARSON || kind == OBSPASS_STORE || kind == OBSPASS_OBJECTIVE ||
           kind == OBSPASS_GRADIENT || kind == OBSPASS_HESSIAN;
}

}  // namespace

int32_t engEventLevel(const VariableInfo* variable)
{
    if (!variable || !variable->levelized) return -1;
    const int32_t levels = variable->levelCount ? *variable->levelCount : 0;
    // Every answer is a level the table has, or -1: readers index the level table by it.
    auto level = [levels](int32_t index) { return index >= 0 && index < levels ? index : -1; };
    if (variable->eventLevelIndex >= 0) return level(variable->eventLevelIndex);
    const int32_t reference = variable->referenceLevelIndex;
    if (levels > 2) return reference >= 0 ? level(reference) : -1;
    if (levels < 2) return -1;
    if (variable->orderCode == LEVEL_ORDER_FIRST_EVENT) return 0;
    if (reference >= 0) return reference == 0 ? 1 : 0;
    return 1;
}

// engObservationResponse of a levelized response, or of none.
double engLevelizedResponse(const EngineState* state)
{
    const VariableInfo* r = state->responseVariable;
    return r ? engResponseValue(r, r->value, r->levelIndex) : MISSING_DOT;
}

int32_t engResponseInSupport(const EngineState* state, const ModelRecord* model, double y)
{
    EngRow row;  // the current observation's values; the responses read from their records
    engTakeCurrentValues(state, row);
    return engSupportHolds(engSupportTest(state, model), state, row, y);
}

EngSupportTest engSupportTest(const EngineState* state, const ModelRecord* model)
{
    const DistributionInfo* d = engDistribution(model->spec.dist);
    EngSupportTest test;
    test.model = model;
    test.support = d->support;
    test.truncated = d->truncated != 0;
    test.anywhere = d->support == SUPPORT_ANYWHERE && !test.truncated;
    test.epsilon = state->options.tolerances->epsilon;
    return test;
}

int32_t engSupportHolds(const EngSupportTest& test, const EngineState* state, const EngRow& row, double y)
{
    if (engIsMissing(y)) return 0;
    const ModelSpec& s = test.model->spec;
    const double epsilon = test.epsilon;
    const VariableInfo* weight = state->weightVariable;
    bool inside = true;
    switch (test.support) {
        case SUPPORT_ANYWHERE: break;
        case SUPPORT_NONNEGATIVE: inside = y >= 0.0; break;
        case SUPPORT_TRIALS:
            if (state->trialsVariable) {
                const double t = row.trials;
                inside = validTrials(t) && y >= 0.0 && y <= t;
            } else {
                inside = y >= 0.0 && y <= 1.0;
            }
            break;
        case SUPPORT_UNIT_INTERVAL: inside = y >= 0.0 && y <= 1.0; break;
        case SUPPORT_POSITIVE: inside = y > epsilon; break;
        case SUPPORT_ZERO_AT_UNIT_WEIGHT: {
            const bool unitWeight = !weight || (!engIsMissing(row.weight) && row.weight == 1.0);
            inside = unitWeight ? y >= 0.0 : y > epsilon;
            break;
        }
        case SUPPORT_ZERO_UNWEIGHTED: inside = weight ? y > epsilon : y >= 0.0; break;
        case SUPPORT_OPEN_UNIT_INTERVAL: inside = y > epsilon && y < 1.0 - epsilon; break;
        case SUPPORT_CATEGORY: inside = multinomialInSupport(state, test.model, row, y); break;
        case SUPPORT_CONSTANT: inside = std::fabs(y - s.constantValue) <= epsilon; break;
        case SUPPORT_UNIFORM_BOUNDS: inside = withinBounds(y, s.uniformLower, s.uniformUpper); break;
        case SUPPORT_POSITIVE_COUNT: inside = y >= 1.0; break;
        default: break;
    }
    return inside && (!test.truncated || withinBounds(y, s.truncLower, s.truncUpper));
}

double engComponentBound(const EngineState* state, int32_t components)
{
    const VariableInfo* v = state->componentVariable;
    return v ? engComponentBoundOf(v, v->value, v->levelIndex, components) : ENG_NO_COMPONENT_BOUND;
}

double engComponentBoundOf(const VariableInfo* v, double value, int32_t level, int32_t components)
{
    if (!v) return ENG_NO_COMPONENT_BOUND;
    if (v->levelized) return level >= 0 && level < components ? level : ENG_NO_COMPONENT_BOUND;
    if (engIsMissing(value) || !(value >= 1.0 && value <= components)) return ENG_NO_COMPONENT_BOUND;  // NaN too
    return value - 1.0;
}

void engNoteComponentBound(EngineState* state, WorkerContext* worker)
{
    if (!state->componentVariable) return;
    state->componentBound = engComponentBound(state, worker->components);
    const auto bound = static_cast<int32_t>(state->componentBound);  // never missing, at most 2147483647
    worker->maxKnownComponent = std::max(worker->maxKnownComponent, bound);
}

WorkerContext* engWorkerWithRoom(EngineState* state, int32_t* current)
{
    for (int32_t i = std::max(*current, 0); i < state->workerCount; ++i) {
        WorkerContext* worker = state->workers[i];
        if (worker && worker->rowsStored < worker->rowQuota) {
            *current = i;
            return worker;
        }
    }
    return nullptr;
}

double engPrepareObservation(WorkerContext* worker)
{
    const EngRowCalls calls = engRowCalls(worker->inst);
    RecordsRow current(worker->state, &calls, engObservationResponse(worker->state));
    prepareRow(worker->state, worker, current.row, nullptr);
    return current.row.y;
}

void engFillObservationRow(EngineState* state, WorkerContext* worker, double y)
{
    if (!worker->row) return;
    RecordsRow current(state, nullptr, y);
    fillRowHead(state, worker, current.row, y, state->componentBound);
    double* design = worker->x;
    int32_t position = 0;
    for (const ModelRecord* model = state->modelsHead; model; model = model->next, ++position)
        design = fillModel(planModelFill(state, model), design, worker, position, current.row.models[position]);
}

Status engStoreObservation(EngineState* state, WorkerContext* worker, double y)
{
    return writeFilledRow(state, worker, [&] { engFillObservationRow(state, worker, y); });
}

Status engObservationPass(EngineInstance* instance, int32_t kind)
{
    EngineState* state = instance->state;
    if (!knownKind(kind)) return HOST_BAD_ARGUMENT;
    if (!state->workers || state->workerCount < 1 || !state->workers[0]) return HOST_NOT_AVAILABLE;
    WorkerContext* first = state->workers[0];
    if (kind == OBSPASS_STORE && state->effectLevelRows) {
        if (const Status s = engBuildColumnMap(state)) {
            engReportMessage(state, SEV_ERROR, s);
            return s;
        }
    }

    // The moments of the Pearson branch: observed values, means and the covariance.
    double* moments = nullptr;
    const bool evaluates = kind != OBSPASS_STORE;
    if (evaluates) {
        if (!first->workspace || !first->pool) return ENG_PASS_FAILED;
        first->task = kind;
        if (kind == OBSPASS_PEARSON) {
            const int64_t r = std::max(state->responseCount, 1);
            moments = static_cast<double*>(first->pool->allocate(
                first->pool, sizeof(double) * static_cast<uint64_t>(2 * r + r * (r + 1) / 2), ALLOC_ENGINE));
            if (!moments) return ENG_PASS_FAILED;
        }
    }

    // The store walk takes every model's support test and the writing of its part of a
    // row once; it reads blocks of rows where the data source can (not for rows of
    // effect levels, which the source's records give).
    StoreWalk walk;
    if (!evaluates)
        for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
            walk.tests.push_back(engSupportTest(state, m));
            walk.fills.push_back(planModelFill(state, m));
        }
    if (!evaluates && !state->effectLevelRows && engReadsBlocks(instance)) return storeBlocks(instance, walk);

    Status status = 0;
    int32_t current = 0;
    int64_t position = 0;
    engFirstObservation(instance);
    const EngRowCalls calls = engRowCalls(instance);
    EngCurrentRow row;
    engPrepareCurrentRow(state, &calls, &row);
    while (status == 0 && engNextRow(calls)) {
        const int64_t at = position++;
        if (state->observationUse && (at >= state->observationUseCount || state->observationUse[at] == 0)) continue;
        if (evaluates) {
            status = evaluateCurrent(state, calls, kind, moments);
            continue;
        }
        engReadCurrentRow(state, &row);
        row.row.index = at;
        status = storeCurrent(state, row.row, walk, &current);
    }
    if (moments && first->pool->free) first->pool->free(first->pool, moments);
    return status;
}

int64_t engRowsPerBlock(const EngineState* state, int64_t quota)
{
    const ThreadOptions* threads = state->options.threads;
    const int64_t rows = threads && threads->rowsPerBlock > 0 ? threads->rowsPerBlock : kDefaultRowsPerBlock;
    return std::min(quota, rows);
}

Status engOpenWorkerRows(EngineState* state, WorkerContext* worker, int64_t quota, int64_t blockRows)
{
    worker->rowQuota = quota;
    worker->blockRows = blockRows;
    worker->rowsStored = 0;
    worker->freqStored = 0.0;
    engDropRunRows(worker);
    ExtensionHeader* corvel = state->recordStoreExtension;
    if (!worker->rowStore && corvel && corvel->creator)
        worker->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
    RecordStore* store = worker->rowStore;
    engReleaseStoreHandle(store, worker->rowHandle);
    if (!store || !store->ops || !store->ops->open) return MSG_NOMEMORY;
    RecordOpenSpec spec{};
    spec.rowBytes = worker->rowBytes;
    spec.blockRows = blockRows;
    spec.mode = RECORD_OPEN_MODE;
    worker->rowHandle = store->ops->open(store, &spec);
    return worker->rowHandle ? 0 : MSG_NOMEMORY;
}

void engCloseWorkerStores(EngineState* state)
{
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        RecordStore* store = w->rowStore;
        RecordStoreOps* ops = store ? store->ops : nullptr;
        int64_t rows = 0;
        int64_t blockRows = 0;
        if (ops && ops->queryHandle) {
            if (ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROWS, &rows, 0) != 0) rows = 0;
            if (ops->queryHandle(store, w->rowHandle, STORE_QUERY_BLOCK_ROWS, &blockRows, 0) != 0) blockRows = 0;
        }
        if (blockRows < rows) {
            if (ops->close) ops->close(store, w->rowHandle);
            w->singleBlock = 0;
        } else {
            w->singleBlock = 1;
        }
    }
}

Status engBuildColumnMap(EngineState* state)
{
    ModelRecord* model = state->modelsHead;
    const DesignInfo* design = model ? model->spec.design : nullptr;
    if (!design) return 0;
    Pool* pool = state->pool;
    const int32_t columns = design->columnCount;
    // The new map is made before the old goes, so that a failure leaves the old in place.
    int32_t* map = nullptr;
    if (columns > 0) {
        map = static_cast<int32_t*>(pool->allocate(pool, sizeof(int32_t) * static_cast<uint64_t>(columns), ALLOC_ENGINE));
        if (!map) return MSG_NOMEMORY;
        std::fill(map, map + columns, -1);
        int32_t column = 0;
        int32_t estimable = 0;
        for (const EffectNode* node = firstEffectOf(model); node; node = node->next) {
            for (int32_t i = 0; i < node->effectColumns && column < columns; ++i, ++column)
                if (model->estimable && model->estimable[column] == kEstimable) map[column] = estimable++;
        }
    }
    if (model->columnMap) pool->free(pool, model->columnMap);
    model->columnMap = map;
    return 0;
}
