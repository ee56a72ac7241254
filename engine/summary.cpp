#include "engine/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "catalog/messages.h"
#include "engine/data_access.h"
#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/report.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/gamma.h"
#include "numeric/matherr.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kLogTwoPi = 1.8378770664093456;  // ln(2 pi)
constexpr uint32_t kProbabilityMarked = OBS_MISSING_EFFECT;  // the one bit that counts for the probability model

bool multinomialFamily(uint32_t code)
{
    return engDistribution(code)->response == RESPONSE_CATEGORY;
}

const VariableInfo* responseAt(const EngineState* state, int32_t k)
{
    return state->responses && k < state->responseCount ? state->responses[k] : nullptr;
}

double valueOf(const VariableInfo* variable, double absent)
{
    return variable ? variable->value : absent;
}

// A new zero-filled array of the model's pool in place of an earlier one.
template <typename T>
bool replaceArray(ModelRecord* model, T*& array, int64_t count)
{
    Pool* pool = model->pool;
    if (array) pool->free(pool, array);
    array = nullptr;
    if (count <= 0) return true;
    array = static_cast<T*>(pool->allocate(pool, sizeof(T) * static_cast<uint64_t>(count), ALLOC_ENGINE));
    return array != nullptr;
}

bool prepareSummary(EngineState* state, ModelRecord* model)
{
    if (model->summary)
        for (int32_t k = 0; k < engSummaryEntries(state, model); ++k) replaceArray(model, model->summary[k].levelFrequencies, 0);
    const int32_t entries = engSummaryEntries(state, model);
    if (!replaceArray(model, model->summary, entries)) return false;
    for (int32_t k = 0; k < entries; ++k) {
        ResponseSummary& s = model->summary[k];
        s.minimum = kLargest;
        s.maximum = -kLargest;
        s.smallestWeight = kLargest;
        if (!model->usesTrials) s.eventTotal = s.trialTotal = MISSING_DOT;
        const VariableInfo* r = responseAt(state, k);
        if (r && r->levelized && r->levelCount && *r->levelCount > 0) {
            s.levelCount = *r->levelCount;
            if (!replaceArray(model, s.levelFrequencies, s.levelCount)) return false;
        }
    }
    return true;
}

// Clears a model's results of an earlier pass and gives it its arrays: 0 or the status
// of message 1.
Status prepareModel(EngineInstance* instance, ModelRecord* model, int32_t responseIndex)
{
    EngineState* state = instance->state;
    if (model->spec.isProbabilityModel) model->validNow = 1;
    else if (state->componentBounds) model->currentComponents = state->componentBounds[responseIndex];
    const DesignInfo* design = model->spec.design;
    const int32_t columns = design ? design->columnCount : 0;
    const int32_t responses = design ? design->responseCount : 0;
    const int32_t cross = columns + responses;
    model->crossDim = cross;
    model->nValid = model->freqValid = model->freqRead = 0.0;
    model->trialTotals[0] = model->trialTotals[1] = model->usesTrials ? 0.0 : MISSING_DOT;
    model->constantHits = model->logLikConstant = model->logDet = 0.0;
    model->meanParams = 0;
    model->fullRank = 1;
    if (cross >= 1 && !engPackedSizeAllowed(cross)) return MSG_NOMEMORY;
    if (!replaceArray(model, model->crossProducts, cross >= 1 ? numPackedSize(cross) : 0) ||
        !replaceArray(model, model->sweepDiagonal, 2 * int64_t{cross}) ||
        !replaceArray(model, model->estimable, cross) || !prepareSummary(state, model))
        return MSG_NOMEMORY;
    if (responses >= 1) {
        const int64_t sums = state->standardizationMode != 0 ? 2 * int64_t{columns} : 0;
        if (!replaceArray(model, model->columnSums, sums)) return MSG_NOMEMORY;
        engBindDesignRow(instance, model);
    }
    return 0;
}

Status prepareModels(EngineInstance* instance)
{
    int32_t responseIndex = 0;
    for (ModelRecord* m = instance->state->modelsHead; m; m = m->next) {
        if (Status s = prepareModel(instance, m, responseIndex)) return s;
        if (!m->spec.isProbabilityModel) ++responseIndex;
    }
    return 0;
}

// Effect-level rows: every worker gets its row buffer and an open row handle.
Status openEffectRows(EngineState* state)
{
    if (!state->workers || state->workerCount < 1) return MSG_NOMEMORY;
    engResetWorkers(state, 0);
    if (Status s = engLayoutWorkerRows(state)) return s;
    const DesignInfo* design = state->modelsHead->spec.design;
    const int64_t quota = (design ? design->rowCount : 0) / state->workerCount + 1;
    for (int32_t i = 0; i < state->workerCount; ++i)
        if (Status s = engOpenWorkerRows(state, state->workers[i], quota, engRowsPerBlock(state, quota))) return s;
    return 0;
}

struct SummaryWalk;

// What the summary's walk does for one model at every row, settled when it starts.
struct ModelWalk {
    ModelRecord* model = nullptr;
    const DesignInfo* design = nullptr;
    EngSupportTest support;
    uint32_t marks = 0;         // the bits of the design's status that mark the observation
    bool probability = false;
    bool multinomial = false;
    bool logSums = false;        // Weibull families: the sums of log y too
    bool constantHits = false;   // the constant distribution: the hits of its constant
    bool crossProducts = false;  // ordinary mode: the expanded row goes into the cross-products
    bool trials = false;         // the model uses the trials variable: the event and trial totals
    bool constantTerm = false;   // the distribution has a parameter-free term (else it adds 0)
    ResponseSummary* summary = nullptr;  // entry 0, from y (every family but the multinomial)
    const VariableInfo* levels = nullptr;  // the response whose level entry 0 counts, if one
    double* columnSums = nullptr;  // with the standardization: the sums, then the sums of squares
    int32_t columns = 0;
    // What a used observation adds to the model, chosen for it when the walk starts:
    // false when its cross-products overflowed.
    bool (*step)(const SummaryWalk& walk, const ModelWalk& m, double y, double f, double w) = nullptr;
};

// What the summary's walk reads at every row and that stays the same over the walk:
// the observation rule, the tolerance, the mode and a step list of the models.
struct SummaryWalk {
    EngineState* state = nullptr;
    EngRowCalls calls;
    uint32_t rule = 0;         // the observation rule
    double epsilon = 0.0;      // of the tolerances
    bool effectLevelRows = false;
    bool standardizes = false;
    ModelWalk* models = nullptr;
    int32_t modelCount = 0;
};

// Whether the model's distribution adds a parameter-free term to the log likelihood:
// the cases of constantTerm, which gives 0 for the others (adding it would leave the
// sum as it is). A case added there is added here.
bool hasConstantTerm(uint32_t dist)
{
    switch (dist) {
        case DIST_POISSON:
        case DIST_TRUNCATED_POISSON:
        case DIST_BINOMIAL:
        case DIST_BETA_BINOMIAL:
        case DIST_GAMMA:
        case DIST_TRUNCATED_GAMMA:
        case DIST_INVERSE_GAUSSIAN:
        case DIST_NEGATIVE_BINOMIAL:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
        case DIST_GEOMETRIC:
        case DIST_MULTINOMIAL:
        case DIST_MULTINOMIAL_CLUSTER:
        case DIST_DIRICHLET_MULTINOMIAL: return true;
        default: return false;
    }
}

void chooseStep(ModelWalk& m);

// The walk's step of every model, in list order, into `models` (one per model).
void planModels(SummaryWalk& walk, ModelWalk* models)
{
    EngineState* state = walk.state;
    const VariableInfo* response = state->responseVariable;
    int32_t count = 0;
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        ModelWalk& m = models[count++];
        m.model = model;
        m.design = model->spec.design;
        m.support = engSupportTest(state, model);
        m.probability = model->spec.isProbabilityModel != 0;
        if (m.probability) m.marks = kProbabilityMarked;
        else m.marks = !model->usesTrials && state->trialsVariable ? ~uint32_t{OBS_MISSING_TRIALS} : ~uint32_t{0};
        m.multinomial = multinomialFamily(model->spec.dist);
        m.logSums = model->spec.dist == DIST_WEIBULL || model->spec.dist == DIST_TRUNCATED_WEIBULL;
        m.constantHits = model->spec.dist == DIST_CONSTANT;
        m.crossProducts = !walk.effectLevelRows;
        m.trials = model->usesTrials != 0;
        m.constantTerm = hasConstantTerm(model->spec.dist);
        m.summary = model->summary;
        if (m.summary && m.summary->levelFrequencies && response && response->levelized) m.levels = response;
        if (walk.standardizes && model->columnSums && m.design) {
            m.columnSums = model->columnSums;
            m.columns = m.design->columnCount;
        }
        chooseStep(m);
    }
    walk.models = models;
    walk.modelCount = count;
}

int32_t countModels(const EngineState* state)
{
    int32_t count = 0;
    for (const ModelRecord* model = state->modelsHead; model; model = model->next) ++count;
    return count;
}

// Loads every model's values and applies the observation rule: whether the current
// observation is used. The remaining models are not loaded once it is dropped.
bool observationUsed(const SummaryWalk& walk, double y)
{
    EngineState* state = walk.state;
    const uint32_t rule = walk.rule;
    int32_t outside = 0;
    for (int32_t i = 0; i < walk.modelCount; ++i) {
        const ModelWalk& m = walk.models[i];
        engLoadRow(walk.calls, m.model);
        const uint32_t status = (m.design ? m.design->observationStatus : 0) & m.marks;
        if (m.probability) {
            if (status) return false;
            continue;
        }
        const bool marked = status != 0;
        const bool inside = engInSupport(m.support, state, y) != 0;
        m.model->validNow = inside ? 1 : 0;
        if (!inside) ++outside;
        switch (rule) {
            case OBSRULE_ANY_OUTSIDE:
                if (!inside || marked) return false;
                break;
            case OBSRULE_DESIGN_ONLY:
                if (marked) return false;
                break;
            case OBSRULE_ALL_OUTSIDE:
                if ((inside && marked) || outside == state->responseModelCount) return false;
                break;
            default:
                if (inside && marked) return false;
                break;
        }
    }
    return true;
}

// Adds a whole frequency to an integer count, saturating instead of wrapping.
void addCount(int32_t& count, double f)
{
    const double sum = static_cast<double>(count) + f;
    count = sum >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                      : static_cast<int32_t>(sum);
}

void addLevel(ResponseSummary& s, const VariableInfo* variable, double f)
{
    if (!s.levelFrequencies || !variable || !variable->levelized) return;
    const int32_t level = variable->levelIndex;
    if (level >= 0 && level < s.levelCount) addCount(s.levelFrequencies[level], f);
}

inline void addToSummary(ResponseSummary& s, double v, double f, double h, const ModelRecord* model, double trials)
{
    s.weightTotal += h;
    s.weightedSum += h * v;
    s.weightedSquares += h * v * v;
    s.minimum = std::min(s.minimum, v);
    s.maximum = std::max(s.maximum, v);
    if (v != std::floor(v)) s.fractionalValue = 1;
    if (h > 0.0) {
        s.smallestWeight = std::min(s.smallestWeight, h);
        s.weightedRows += 1;
    }
    if (model->usesTrials) {
        s.eventTotal += v * f;
        s.trialTotal += trials * f;
    }
}

void summarizeResponses(const EngineState* state, const ModelWalk& m, double y, double f, double h)
{
    ModelRecord* model = m.model;
    const double trials = m.trials ? valueOf(state->trialsVariable, MISSING_DOT) : MISSING_DOT;
    if (m.multinomial) {
        const int32_t responses = model->spec.design ? model->spec.design->responseCount : 0;
        for (int32_t k = 0; k < responses && k < state->responseCount; ++k) {
            const VariableInfo* r = responseAt(state, k);
            addToSummary(model->summary[k], valueOf(r, MISSING_DOT), f, h, model, trials);
            addLevel(model->summary[k], r, f);
        }
        return;
    }
    ResponseSummary& s = *m.summary;
    addToSummary(s, y, f, h, model, trials);
    if (m.levels) addLevel(s, m.levels, f);
    if (m.logSums) {
        const double l = numLog(y);  // y lies above epsilon in both supports
        s.logWeightTotal += h;
        s.weightedLogSum += h * l;
        s.weightedLogSquares += h * l * l;
    }
}

// The parameter-free part of the model's log likelihood for the observation; 0 for
// every distribution but those hasConstantTerm names, which are this switch's cases.
double constantTerm(const EngineState* state, const ModelRecord* model, double y, double f, double w, double h)
{
    const double epsilon = state->options.tolerances->epsilon;
    const double n = valueOf(state->trialsVariable, 1.0);
    switch (model->spec.dist) {
        case DIST_POISSON:
        case DIST_TRUNCATED_POISSON: return -h * numLogGamma(y + 1.0);
        case DIST_BINOMIAL:
        case DIST_BETA_BINOMIAL:
            return h * (numLogGamma(n + 1.0) - numLogGamma(y + 1.0) - numLogGamma(n - y + 1.0));
        case DIST_GAMMA:
        case DIST_TRUNCATED_GAMMA: return -f * likClampedLog(y, epsilon);
        case DIST_INVERSE_GAUSSIAN: return -f * 0.5 * (3.0 * likClampedLog(y, epsilon) + kLogTwoPi);
        case DIST_NEGATIVE_BINOMIAL:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL: return -f * numLogGamma(y + 1.0);
        case DIST_GEOMETRIC: return f * (numLogGamma(w + y) - numLogGamma(y + 1.0) - numLogGamma(w));
        case DIST_MULTINOMIAL:
        case DIST_MULTINOMIAL_CLUSTER:
        case DIST_DIRICHLET_MULTINOMIAL: {
            const int32_t responses = model->spec.design ? model->spec.design->responseCount : 0;
            double term = 0.0;
            double total = 0.0;
            for (int32_t k = 0; k < responses && k < state->responseCount; ++k) {
                const double v = valueOf(responseAt(state, k), MISSING_DOT);
                term -= h * numLogGamma(v + 1.0);
                total += v;
            }
            if (state->trialsVariable) return term + h * (numLogGamma(n + 1.0) - numLogGamma(n + 1.0 - total));
            return term + h * numLogGamma(total + 1.0);
        }
        default: return 0.0;
    }
}

// Cross-products from the effects' active columns: (p, c(e)) += y h, (c(e), c(e')) += h
// for every earlier effect e' and e itself, (p, p) += y^2 h, with p the response's row.
void addEffectCrossProducts(ModelRecord* model, double y, double h)
{
    const DesignInfo* design = model->spec.design;
    double* q = model->crossProducts;
    const int64_t p = design ? design->columnCount : 0;
    if (!q || p >= model->crossDim) return;
    auto column = [p](const EffectNode* e) -> int64_t {
        const int64_t c = int64_t{e->firstColumn} + e->currentLevel;
        return c >= 0 && c < p ? c : -1;
    };
    const EffectNode* first = design->effects ? design->effects->firstEffect : nullptr;
    for (const EffectNode* e = first; e; e = e->next) {
        const int64_t c = column(e);
        if (c < 0) continue;
        q[numPackedIndex(p, c)] += y * h;
        for (const EffectNode* earlier = first;; earlier = earlier->next) {
            const int64_t d = column(earlier);
            if (d >= 0) q[numPackedIndex(std::max(c, d), std::min(c, d))] += h;
            if (earlier == e) break;
        }
    }
    q[numPackedIndex(p, p)] += y * y * h;
}

// Adds the model's design row x, times h unless h is 1, to the walk's column sums, and
// x times that to the sums of squares.
inline void addColumnSums(const ModelWalk& m, double h)
{
    const double* x = m.model->designRow;
    double* sums = m.columnSums;
    if (!x || !sums) return;
    const int32_t columns = m.columns;
    double* squares = sums + columns;
    if (h == 1.0) {
        for (int32_t c = 0; c < columns; ++c) {
            sums[c] += x[c];
            squares[c] += x[c] * x[c];
        }
        return;
    }
    for (int32_t c = 0; c < columns; ++c) {
        const double weighted = x[c] * h;
        sums[c] += weighted;
        squares[c] += x[c] * weighted;
    }
}

// The walk ends early with this when a row's cross-products overflow: the sums are
// then not all numbers, which the pass reports naming the variable.
constexpr Status kCrossProductsOverflow = MSG_EXCEPTION;

// Adds h x x' of the model's design row to its cross-products; false when the update
// overflowed. A long row goes through the BLAS, whose bracket raises the overflow as a
// fault; either way the overflowed sums stay infinite in the matrix.
bool addRowCrossProducts(ModelRecord* model, double h)
{
    if (model->crossDim < NUM_PLAIN_RANK_ONE_LIMIT)
        return numPackedRankOneUpdatePlain(model->designRow, model->crossDim, h, model->crossProducts);
    try {
        numPackedRankOneUpdate(model->designRow, model->crossDim, h, model->crossProducts);
    } catch (const FloatingPointFault&) {
        return false;
    }
    return true;
}

// Stores the current observation's effect-level row with the worker that has room.
Status storeEffectRow(EngineState* state, int32_t* current, double y)
{
    WorkerContext* worker = engWorkerWithRoom(state, current);
    if (!worker) return MSG_NOMEMORY;
    engNoteComponentBound(state, worker);
    return engStoreObservation(state, worker, y) == 0 ? 0 : MSG_NOMEMORY;
}

// What a used observation adds to a model it is valid for, whatever the model: its
// summaries, cross-products, parameter-free term, counts and column sums. False when
// the cross-products overflowed.
bool generalStep(const SummaryWalk& walk, const ModelWalk& m, double y, double f, double w)
{
    const EngineState* state = walk.state;
    ModelRecord* model = m.model;
    const double h = w * f;
    if (m.constantHits && std::fabs(y - model->spec.constantValue) < walk.epsilon) model->constantHits += f;
    summarizeResponses(state, m, y, f, h);
    if (m.crossProducts) {
        engExpandRow(walk.calls, model);
        if (model->designRow && model->crossProducts && !addRowCrossProducts(model, h)) return false;
    } else {
        addEffectCrossProducts(model, y, h);
    }
    if (m.constantTerm) model->logLikConstant += constantTerm(state, model, y, f, w, h);
    model->nValid += 1.0;
    model->freqValid += f;
    if (m.columnSums) addColumnSums(m, h);
    return true;
}

// generalStep for the usual model: an expanded row of Dim values into the
// cross-products, y into entry 0 of its summary, and nothing of levels, logarithms,
// trials, a constant or a parameter-free term. The same sums in the same order.
template <int Dim>
bool plainStep(const SummaryWalk& walk, const ModelWalk& m, double y, double f, double w)
{
    ModelRecord* model = m.model;
    const double h = w * f;
    addToSummary(*m.summary, y, f, h, model, MISSING_DOT);
    engExpandRow(walk.calls, model);
    if (model->designRow && !numPackedRankOneUpdateShort<Dim>(model->designRow, Dim, h, model->crossProducts))
        return false;
    model->nValid += 1.0;
    model->freqValid += f;
    if (m.columnSums) addColumnSums(m, h);
    return true;
}

// The step of a model for the walk: plainStep when the model needs no more.
void chooseStep(ModelWalk& m)
{
    const ModelRecord* model = m.model;
    m.step = generalStep;
    if (m.multinomial || m.logSums || m.constantHits || m.trials || m.levels || m.constantTerm || !m.crossProducts ||
        !m.summary || !model->crossProducts)
        return;
    switch (model->crossDim) {
        case 1: m.step = plainStep<1>; break;
        case 2: m.step = plainStep<2>; break;
        case 3: m.step = plainStep<3>; break;
        case 4: m.step = plainStep<4>; break;
        default: break;
    }
}

// Adds a used observation to every model it is valid for; in the effect-level row
// mode it also stores the observation's row, once, when a response model takes it.
Status accumulate(const SummaryWalk& walk, int32_t* current, double y, double f, double w)
{
    bool taken = false;
    for (int32_t i = 0; i < walk.modelCount; ++i) {
        const ModelWalk& m = walk.models[i];
        ModelRecord* model = m.model;
        model->freqRead += f;
        if (!model->validNow) continue;
        if (!m.probability) taken = true;
        if (!m.step(walk, m, y, f, w)) return kCrossProductsOverflow;
    }
    return walk.effectLevelRows && taken ? storeEffectRow(walk.state, current, y) : 0;
}

// A frequency the sums can take: not missing, not negative (0 adds nothing). A weight
// likewise, and above 0.
bool usableFrequency(double f)
{
    return !engIsMissing(f) && f >= 0.0;
}

bool usableWeight(double w)
{
    return !engIsMissing(w) && w > 0.0;
}

// Walks the observations; `use` has `count` bytes, `models` room for every model's
// step. Gives 0 or a failure status, and whether an observation was dropped.
Status walkObservations(EngineInstance* instance, uint8_t* use, int64_t count, ModelWalk* models, bool* dropped)
{
    EngineState* state = instance->state;
    VariableInfo* frequency = state->frequencyVariable;
    int32_t current = 0;
    int64_t position = 0;
    SummaryWalk walk;
    walk.state = state;
    walk.rule = state->options.observationRule;
    walk.epsilon = state->options.tolerances->epsilon;
    walk.effectLevelRows = state->effectLevelRows != 0;
    walk.standardizes = state->standardizationMode != 0;
    planModels(walk, models);
    engFirstObservation(instance);
    walk.calls = engRowCalls(instance);
    while (engNextRow(walk.calls)) {
        const int64_t at = position++;
        const double y = engObservationResponse(state);
        state->nRead += 1;
        double f = 1.0;
        if (frequency) {
            f = frequency->value;
            if (!engIsMissing(f) && f > 0.0) {
                f = std::trunc(f);
                frequency->value = f;
                state->frequencyRead += f;
            }
        } else {
            state->frequencyRead += 1.0;
        }
        const double w = valueOf(state->weightVariable, 1.0);
        const bool counted = at < count;  // an observation beyond the count has no use byte
        if (!counted || !usableFrequency(f) || !usableWeight(w) || !observationUsed(walk, y)) {
            if (counted) use[at] = 0;
            *dropped = true;
            continue;
        }
        use[at] = 1;
        state->nUsed += 1;
        state->frequencyUsed += f;
        if (Status s = accumulate(walk, &current, y, f, w)) return s;
    }
    return 0;
}

void releaseUse(EngineState* state)
{
    if (state->observationUse) state->pool->free(state->pool, state->observationUse);
    state->observationUse = nullptr;
    state->observationUseCount = 0;
}

// Reports an error with the arguments its message takes and fails the pass with it.
template <typename... Arguments>
Status failWith(EngineState* state, Status status, Arguments... arguments)
{
    state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_ERROR);
    engReportMessage(state, SEV_ERROR, status, arguments...);
    return status;
}

Status fail(EngineState* state) { return failWith(state, MSG_NOMEMORY); }

// The row of the model's cross-products that holds a sum that is not a number, or -1
// when all are: values near the top of the double range overflow them, and nothing
// computed from them would mean anything. A square overflows before the products of
// its value with smaller ones, so a diagonal is taken first; an off-diagonal sum
// stands for the one of its two rows with the larger square.
int64_t nonFiniteCrossRow(const ModelRecord* model)
{
    const double* q = model->crossProducts;
    const int64_t n = q ? model->crossDim : 0;
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(q[numPackedIndex(i, i)])) return i;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < i; ++j)
            if (!std::isfinite(q[numPackedIndex(i, j)]))
                return q[numPackedIndex(i, i)] >= q[numPackedIndex(j, j)] ? i : j;
    return -1;
}

// The row of the model's cross-products whose sum of squares underflowed, or -1: a
// diagonal below the smallest normal double while a sum of products in its row is not
// 0. Values near 1e-300 square to 0; as |q_ij|^2 <= q_ii q_jj holds for exact sums, a
// vanished diagonal beside a product that did not vanish can only be an underflow, and
// the sweep would take the column for one of zeros. A row of zeros is no underflow.
int64_t underflowedCrossRow(const ModelRecord* model)
{
    const double* q = model->crossProducts;
    const int64_t n = q ? model->crossDim : 0;
    for (int64_t i = 0; i < n; ++i) {
        if (std::fabs(q[numPackedIndex(i, i)]) >= std::numeric_limits<double>::min()) continue;
        for (int64_t j = 0; j < n; ++j)
            if (j != i && q[numPackedIndex(std::max(i, j), std::min(i, j))] != 0.0) return i;
    }
    return -1;
}

// The variance of a normal model's scale parameter has the floor 1e-8. A response that
// varies less than a hundred times that (one in millionths of its ordinary units, say)
// would have the floor hold its variance and the fit end at wrong estimates, so its
// sums count as too small: the response's row of the cross-products, else -1. The
// spread is the weighted variance held to the square of half the range, which bounds
// it where rounding spoils the sums; a constant response is left to the fit. When the
// half range itself is not that small, it is the weights or frequencies that
// concentrate the response (one of 1e300 among ones, say): `byWeights` says so.
int64_t tinyVarianceResponseRow(const ModelRecord* model, bool* byWeights)
{
    constexpr double kLeastSpread = 1e-6;  // a hundred times the variance's floor
    const ResponseSummary* s = model->summary;
    const DesignInfo* design = model->spec.design;
    if (!s || !design || !(s->weightTotal > 0)) return -1;
    if (model->spec.dist != DIST_NORMAL && model->spec.dist != DIST_TRUNCATED_NORMAL) return -1;
    const double halfRange = 0.5 * (s->maximum - s->minimum);
    const double most = halfRange * halfRange;
    if (!std::isfinite(most) || !(most > 0)) return -1;
    const double mean = s->weightedSum / s->weightTotal;
    const double variance = s->weightedSquares / s->weightTotal - mean * mean;
    const double spread = std::isfinite(variance) && variance > 0 ? std::min(variance, most) : most;
    *byWeights = most >= kLeastSpread;
    return spread < kLeastSpread ? design->columnCount : -1;
}

// The largest magnitude of a numeric variable over the data, 0 when unknown.
double largestMagnitude(const VariableInfo* variable)
{
    const VariableSummary* s = variable ? variable->summary : nullptr;
    if (!s || engIsMissing(s->minimum) || engIsMissing(s->maximum)) return 0.0;
    return std::max(std::fabs(s->minimum), std::fabs(s->maximum));
}

// The variable a design column's sums come from: of the continuous variables of its
// effect, the one largest in magnitude; for a column of ones or levels, whose sums
// count observations, the weight or else the frequency that multiplies them, or else
// the effect's first classification variable. Null when there is none.
const VariableInfo* columnVariable(const EngineState* state, const DesignInfo* design, int64_t column)
{
    const EffectNode* e = design->effects ? design->effects->firstEffect : nullptr;
    while (e && !(column >= e->firstColumn && column < int64_t{e->firstColumn} + e->effectColumns)) e = e->next;
    if (!e) return nullptr;
    const VariableInfo* largest = nullptr;
    for (int32_t k = 0; e->continuousEntries && k < e->continuousCount; ++k) {
        const ClassVariableEntry* entry = e->continuousEntries[k];
        const VariableInfo* v = entry ? entry->variable : nullptr;
        if (v && (!largest || largestMagnitude(v) > largestMagnitude(largest))) largest = v;
    }
    if (largest) return largest;
    if (state->weightVariable) return state->weightVariable;
    if (state->frequencyVariable) return state->frequencyVariable;
    const ClassVariableEntry* entry = e->classEntries && e->classCount > 0 ? e->classEntries[0] : nullptr;
    return entry ? entry->variable : nullptr;
}

// The variable behind row `row` of the model's cross-products: a design column, or a
// response after the columns.
const VariableInfo* crossRowVariable(const EngineState* state, const ModelRecord* model, int64_t row)
{
    const DesignInfo* design = model->spec.design;
    if (!design) return nullptr;
    if (row < design->columnCount) return columnVariable(state, design, row);
    const int64_t k = row - design->columnCount;
    const ResponseList* list = design->responseList;
    if (list && list->variables && k < list->count) return list->variables[k];
    return responseAt(state, static_cast<int32_t>(k));
}

// Fails the pass with `status` for cross-products the double range cannot hold, naming
// the variable whose values overflow or underflow them.
// Fails the pass with `status`, a message naming the variable (none when null).
Status failNaming(EngineState* state, Status status, const VariableInfo* v)
{
    const int length = v ? std::clamp<int>(v->nameLength, 0, static_cast<int>(VARIABLE_NAME_CAPACITY) - 1) : 0;
    return failWith(state, status, length, v ? v->name : "");
}

Status failUnrepresentable(EngineState* state, const ModelRecord* model, int64_t row, Status status)
{
    return failNaming(state, status, crossRowVariable(state, model, row));
}

}  // namespace

Status engSummarizeData(EngineInstance* instance)
{
    EngineState* state = instance->state;
    state->allFullRank = 1;
    state->frequencyRead = state->frequencyUsed = 0.0;
    state->nRead = 0;
    state->nUsed = 0;
    if (prepareModels(instance) != 0) return fail(state);
    if (state->effectLevelRows && openEffectRows(state) != 0) return fail(state);

    // Without the count the pass cannot tell no observations from a source that failed.
    uint64_t count = 0;
    if (engCountObservations(instance, &count) != 0) return failWith(state, msgStatus(VARNIX_DATAREADFAILED));
    releaseUse(state);
    Status walked = 0;
    if (count >= 1) {
        state->observationUse = static_cast<uint8_t*>(state->pool->allocate(state->pool, count, ALLOC_ENGINE));
        if (!state->observationUse) return fail(state);
        state->observationUseCount = static_cast<int64_t>(count);
        bool dropped = false;
        std::vector<ModelWalk> steps(static_cast<size_t>(countModels(state)));
        walked = walkObservations(instance, state->observationUse, state->observationUseCount, steps.data(), &dropped);
        if (walked != 0 && walked != kCrossProductsOverflow) return fail(state);
        if (!dropped && walked == 0) releaseUse(state);
    }

    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (const int64_t row = nonFiniteCrossRow(m); row >= 0)
            return failUnrepresentable(state, m, row, msgStatus(VARNIX_CROSSPROD_NOTFINITE));
    if (walked == kCrossProductsOverflow) return failWith(state, MSG_EXCEPTION);
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (const int64_t row = underflowedCrossRow(m); row >= 0)
            return failUnrepresentable(state, m, row, msgStatus(VARNIX_CROSSPROD_UNDERFLOW));
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        bool byWeights = false;
        const int64_t row = tinyVarianceResponseRow(m, &byWeights);
        if (row < 0) continue;
        const VariableInfo* weights = state->weightVariable ? state->weightVariable : state->frequencyVariable;
        if (byWeights && weights) return failNaming(state, msgStatus(VARNIX_CROSSPROD_UNDERFLOW), weights);
        return failUnrepresentable(state, m, row, msgStatus(VARNIX_CROSSPROD_UNDERFLOW));
    }

    if (state->maxSeverity < 0) state->maxSeverity = 0;
    if (state->effectLevelRows) {
        if (engBuildColumnMap(state) != 0) return fail(state);
        engCloseWorkerStores(state);
    }
    state->runFlags |= RUN_SUMMARIZED;
    return 0;
}
