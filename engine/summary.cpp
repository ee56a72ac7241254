#include "engine/summary.h"

#include <algorithm>
#include <atomic>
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
#include "engine/walk.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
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
    // Bounds of a uniform taken from earlier data go: every response is inside the
    // support of a uniform still to be bounded by this walk.
    if (model->uniformFromData & UNIFORM_LOWER_FROM_DATA) model->spec.uniformLower = MISSING_DOT;
    if (model->uniformFromData & UNIFORM_UPPER_FROM_DATA) model->spec.uniformUpper = MISSING_DOT;
    const DesignInfo* design = model->spec.design;
    const int32_t columns = design ? design->columnCount : 0;
    const int32_t responses = design ? design->responseCount : 0;
    const int32_t cross = columns + responses;
    model->crossDim = cross;
    model->nValid = model->freqValid = model->freqRead = model->supportDropped = 0.0;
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

// The sums of one model over a stretch of observations: what the walk adds to the
// model's fields, gathered apart so that stretches summed on different threads are
// added to the model in observation order, the same way whatever the threads. A thread
// adds to it at every row: it keeps its cache lines to itself.
struct alignas(CACHE_LINE_BYTES) ModelSums {
    std::vector<double> crossProducts;  // packed, of the model's crossDim
    std::vector<double> columnSums;     // with the standardization: the sums, then the sums of squares
    std::vector<ResponseSummary> summary;
    std::vector<std::vector<int32_t>> levelFrequencies;  // per entry of the summary
    double constantHits = 0.0;
    double logLikConstant = 0.0;
    double nValid = 0.0;
    double freqValid = 0.0;
    double freqRead = 0.0;
    double supportDropped = 0.0;
};

// The sums of a stretch: per model, in list order, and the engine's counts. The stretches
// lie side by side, each added to at every row by the thread that took it: each keeps
// its cache lines to itself.
struct alignas(CACHE_LINE_BYTES) StretchSums {
    std::vector<ModelSums> models;
    uint64_t nRead = 0;
    int64_t nUsed = 0;
    double frequencyRead = 0.0;
    double frequencyUsed = 0.0;
    double outsideFrequency = 0.0;  // used rows outside the support of every response model
    double outsideWeight = 0.0;     // their weight times frequency
    bool dropped = false;
    Status status = 0;  // kCrossProductsOverflow, a failed read or a failed row store
};

// What the summary's walk does for one model at every row, settled when it starts.
struct ModelWalk {
    ModelRecord* model = nullptr;
    const DesignInfo* design = nullptr;
    EngSupportTest support;
    int32_t position = 0;       // in the list, from 0
    uint32_t marks = 0;         // the bits of the design's status that mark the observation
    bool probability = false;
    bool multinomial = false;
    bool logSums = false;        // Weibull families: the sums of log y too
    bool constantHits = false;   // the constant distribution: the hits of its constant
    bool crossProducts = false;  // ordinary mode: the expanded row goes into the cross-products
    bool trials = false;         // the model uses the trials variable: the event and trial totals
    bool constantTerm = false;   // the distribution has a parameter-free term (else it adds 0)
    bool levels = false;         // entry 0 counts the levels of the engine's first response
    bool columnSums = false;     // the standardization's column sums
    bool trialCounts = false;    // the most trials of an observation (SingleTrialGap)
    int32_t columns = 0;
    std::vector<ResponseSummary> start;  // the summary as the pass prepared it, before any sum
    // What a used observation adds to the model's sums, chosen for it when the walk
    // starts: false when its cross-products overflowed.
    bool (*step)(const SummaryWalk& walk, const ModelWalk& m, ModelSums& sums, EngRow& row, double y, double f,
                 double w) = nullptr;
};

// What the summary's walk reads at every row and that stays the same over the walk:
// the observation rule, the tolerance, the mode and a step list of the models.
struct SummaryWalk {
    EngineInstance* instance = nullptr;
    EngineState* state = nullptr;
    uint32_t rule = 0;         // the observation rule
    double epsilon = 0.0;      // of the tolerances
    bool effectLevelRows = false;
    bool standardizes = false;
    std::vector<ModelWalk> models;
    uint8_t* use = nullptr;    // one byte per counted observation
    int64_t count = 0;         // observations counted
    int64_t stretchRows = 0;   // observations per stretch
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

// The walk's step of every model, in list order.
void planModels(SummaryWalk& walk)
{
    EngineState* state = walk.state;
    const VariableInfo* response = state->responseVariable;
    int32_t position = 0;
    walk.models.clear();
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        ModelWalk& m = walk.models.emplace_back();
        m.model = model;
        m.position = position++;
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
        m.levels = model->summary && model->summary->levelFrequencies && response && response->levelized;
        m.trialCounts = engDistribution(model->spec.dist)->singleTrialGap != SINGLE_TRIAL_NO_GAP;
        if (walk.standardizes && model->columnSums && m.design) {
            m.columnSums = true;
            m.columns = m.design->columnCount;
        }
        if (model->summary) m.start.assign(model->summary, model->summary + engSummaryEntries(state, model));
        chooseStep(m);
    }
}

// Empties the sums of a stretch, sized for every model as the pass prepared it.
void startSums(const SummaryWalk& walk, StretchSums& sums)
{
    sums.models.resize(walk.models.size());
    for (size_t i = 0; i < walk.models.size(); ++i) {
        const ModelRecord* model = walk.models[i].model;
        ModelSums& s = sums.models[i];
        s.crossProducts.assign(model->crossProducts ? static_cast<size_t>(numPackedSize(model->crossDim)) : 0, 0.0);
        s.columnSums.assign(walk.models[i].columnSums ? 2 * static_cast<size_t>(walk.models[i].columns) : 0, 0.0);
        s.summary = walk.models[i].start;
        const size_t entries = s.summary.size();
        s.levelFrequencies.resize(entries);
        for (size_t k = 0; k < entries; ++k) {
            ResponseSummary& r = s.summary[k];
            s.levelFrequencies[k].assign(r.levelFrequencies ? static_cast<size_t>(r.levelCount) : 0, 0);
            if (r.levelFrequencies) r.levelFrequencies = s.levelFrequencies[k].data();
        }
        s.constantHits = s.logLikConstant = s.nValid = s.freqValid = s.freqRead = s.supportDropped = 0.0;
    }
    sums.nRead = 0;
    sums.nUsed = 0;
    sums.frequencyRead = sums.frequencyUsed = 0.0;
    sums.outsideFrequency = sums.outsideWeight = 0.0;
    sums.dropped = false;
    sums.status = 0;
}

// Loads every model's values and applies the observation rule: whether the current
// observation is used. The remaining models are not loaded once it is dropped. Each
// model's validity goes to the row (and, walking the current observation, to the
// model's validNow).
bool observationUsed(const SummaryWalk& walk, EngRow& row, double y)
{
    EngineState* state = walk.state;
    const uint32_t rule = walk.rule;
    int32_t outside = 0;
    for (const ModelWalk& m : walk.models) {
        engRowLoad(row, m.model, m.position);
        EngRowModel& part = row.models[m.position];
        const uint32_t status = part.status & m.marks;
        if (m.probability) {
            if (status) return false;
            part.valid = 1;
            continue;
        }
        const bool marked = status != 0;
        const bool inside = engInSupport(m.support, state, row, y) != 0;
        part.valid = inside ? 1 : 0;
        if (row.calls) m.model->validNow = part.valid;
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

// Counts a dropped observation against each response model whose support its response
// lies outside, when that is why it was dropped: its response is there (no response
// value missing) and no design marks it for a missing value. Only dropped observations
// come here, so the walk over every model costs the used ones nothing.
void countSupportDrop(const SummaryWalk& walk, StretchSums& sums, EngRow& row, double y)
{
    const EngineState* state = walk.state;
    if (engIsMissing(y)) return;
    for (int32_t k = 0; row.responseValues && k < state->responseCount; ++k)
        if (engIsMissing(row.responseValues[k])) return;
    for (const ModelWalk& m : walk.models) {
        engRowLoad(row, m.model, m.position);
        if (row.models[m.position].status & m.marks) return;
    }
    for (const ModelWalk& m : walk.models)
        if (!m.probability && !engInSupport(m.support, state, row, y))
            sums.models[static_cast<size_t>(m.position)].supportDropped += 1.0;
}

// Adds a whole frequency to an integer count, saturating instead of wrapping.
void addCount(int32_t& count, double f)
{
    const double sum = static_cast<double>(count) + f;
    count = sum >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                      : static_cast<int32_t>(sum);
}

void addLevel(ResponseSummary& s, const VariableInfo* variable, int32_t level, double f)
{
    if (!s.levelFrequencies || !variable || !variable->levelized) return;
    if (level >= 0 && level < s.levelCount) addCount(s.levelFrequencies[level], f);
}

inline void addToSummary(ResponseSummary& s, double v, double f, double h, bool usesTrials, double trials)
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
    if (usesTrials) {
        s.eventTotal += v * f;
        s.trialTotal += trials * f;
    }
}

// Adds the summary of a stretch to the model's, after the stretches before it.
void addSummary(ResponseSummary& to, const ResponseSummary& from, bool usesTrials)
{
    to.weightedSquares += from.weightedSquares;
    to.weightedSum += from.weightedSum;
    to.weightedLogSum += from.weightedLogSum;
    to.logWeightTotal += from.logWeightTotal;
    to.weightedLogSquares += from.weightedLogSquares;
    to.weightTotal += from.weightTotal;
    if (usesTrials) {
        to.eventTotal += from.eventTotal;
        to.trialTotal += from.trialTotal;
    }
    to.minimum = std::min(to.minimum, from.minimum);
    to.maximum = std::max(to.maximum, from.maximum);
    to.smallestWeight = std::min(to.smallestWeight, from.smallestWeight);
    to.weightedRows += from.weightedRows;
    to.fractionalValue |= from.fractionalValue;
    to.largestTrials = std::max(to.largestTrials, from.largestTrials);
    if (to.levelFrequencies && from.levelFrequencies)
        for (int32_t l = 0; l < to.levelCount; ++l) addCount(to.levelFrequencies[l], from.levelFrequencies[l]);
}

// Adds the sums of a stretch to the models and the engine, after the stretches before it.
void addStretch(const SummaryWalk& walk, const StretchSums& sums)
{
    EngineState* state = walk.state;
    state->nRead += sums.nRead;
    state->nUsed += sums.nUsed;
    state->frequencyRead += sums.frequencyRead;
    state->frequencyUsed += sums.frequencyUsed;
    state->outsideSupportFrequency += sums.outsideFrequency;
    state->outsideSupportWeight += sums.outsideWeight;
    for (size_t i = 0; i < walk.models.size() && i < sums.models.size(); ++i) {
        ModelRecord* model = walk.models[i].model;
        const ModelSums& s = sums.models[i];
        for (size_t j = 0; j < s.crossProducts.size(); ++j) model->crossProducts[j] += s.crossProducts[j];
        for (size_t j = 0; j < s.columnSums.size(); ++j) model->columnSums[j] += s.columnSums[j];
        for (size_t k = 0; k < s.summary.size(); ++k) addSummary(model->summary[k], s.summary[k], model->usesTrials);
        model->constantHits += s.constantHits;
        model->logLikConstant += s.logLikConstant;
        model->nValid += s.nValid;
        model->freqValid += s.freqValid;
        model->freqRead += s.freqRead;
        model->supportDropped += s.supportDropped;
    }
}

void summarizeResponses(const SummaryWalk& walk, const ModelWalk& m, ModelSums& sums, const EngRow& row, double y,
                        double f, double h)
{
    const EngineState* state = walk.state;
    const bool usesTrials = m.model->usesTrials != 0;
    const double trials = m.trials && state->trialsVariable ? row.trials : MISSING_DOT;
    if (m.multinomial) {
        const int32_t responses = m.design ? m.design->responseCount : 0;
        for (int32_t k = 0; k < responses && k < state->responseCount; ++k) {
            addToSummary(sums.summary[k], row.responseValues[k], f, h, usesTrials, trials);
            addLevel(sums.summary[k], responseAt(state, k), row.responseLevels[k], f);
        }
        return;
    }
    ResponseSummary& s = sums.summary[0];
    addToSummary(s, y, f, h, usesTrials, trials);
    if (m.levels) addLevel(s, state->responseVariable, row.responseLevels[0], f);
    if (m.logSums) {
        const double l = numLog(y);  // y lies above epsilon in both supports
        s.logWeightTotal += h;
        s.weightedLogSum += h * l;
        s.weightedLogSquares += h * l * l;
    }
}

// The trials of the observation under a model that counts them (ModelWalk::trialCounts):
// the trials variable's value, else the sum of the category counts, else the one trial
// of a response of events.
double observationTrials(const EngineState* state, const ModelWalk& m, const EngRow& row)
{
    if (m.trials && state->trialsVariable) return row.trials;
    if (!m.multinomial) return 1.0;
    double total = 0.0;
    const int32_t responses = m.design ? m.design->responseCount : 0;
    for (int32_t k = 0; k < responses && k < state->responseCount; ++k) total += row.responseValues[k];
    return total;
}

// The parameter-free part of the model's log likelihood for the observation; 0 for
// every distribution but those hasConstantTerm names, which are this switch's cases.
double constantTerm(const EngineState* state, const ModelRecord* model, const EngRow& row, double y, double f,
                    double w, double h)
{
    const double epsilon = state->options.tolerances->epsilon;
    const double n = state->trialsVariable ? row.trials : 1.0;
    // The Poisson's, the binomial's and the multinomial's counts carry their log
    // factorials as numCountLogConstant says (their remainders past x log x - x from
    // NUM_DEVIANCE_FORM_FROM on); the other codes' log factorials whole.
    switch (model->spec.dist) {
        case DIST_POISSON: return -h * numCountLogConstant(y);
        case DIST_TRUNCATED_POISSON: return -h * numLogGamma(y + 1.0);
        case DIST_BINOMIAL:
            return h * (numCountLogConstant(n) - numCountLogConstant(y) - numCountLogConstant(n - y));
        case DIST_BETA_BINOMIAL:
            return h * (numLogGamma(n + 1.0) - numLogGamma(y + 1.0) - numLogGamma(n - y + 1.0));
        case DIST_GAMMA:
        case DIST_TRUNCATED_GAMMA: return -f * numClampedLog(y, epsilon);
        case DIST_INVERSE_GAUSSIAN: return -f * 0.5 * (3.0 * numClampedLog(y, epsilon) + kLogTwoPi);
        case DIST_NEGATIVE_BINOMIAL:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL: return -f * numLogGamma(y + 1.0);
        case DIST_GEOMETRIC: return f * (numLogGamma(w + y) - numLogGamma(y + 1.0) - numLogGamma(w));
        case DIST_MULTINOMIAL:
        case DIST_MULTINOMIAL_CLUSTER:
        case DIST_DIRICHLET_MULTINOMIAL: {
            double (*logFactorial)(double) = numCountLogConstant;
            if (model->spec.dist != DIST_MULTINOMIAL) logFactorial = [](double x) { return numLogGamma(x + 1.0); };
            const int32_t responses = model->spec.design ? model->spec.design->responseCount : 0;
            double term = 0.0;
            double total = 0.0;
            for (int32_t k = 0; k < responses && k < state->responseCount; ++k) {
                const double v = row.responseValues[k];
                term -= h * logFactorial(v);
                total += v;
            }
            if (state->trialsVariable) return term + h * (logFactorial(n) - logFactorial(n - total));
            return term + h * logFactorial(total);
        }
        default: return 0.0;
    }
}

// Cross-products from the effects' active columns of the current observation:
// (p, c(e)) += y h, (c(e), c(e')) += h for every earlier effect e' and e itself,
// (p, p) += y^2 h, with p the response's row.
void addEffectCrossProducts(const ModelRecord* model, ModelSums& sums, double y, double h)
{
    const DesignInfo* design = model->spec.design;
    double* q = sums.crossProducts.empty() ? nullptr : sums.crossProducts.data();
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

// Adds the design row x, times h unless h is 1, to the column sums, and x times that
// to the sums of squares.
inline void addColumnSums(const ModelWalk& m, ModelSums& s, const double* x, double h)
{
    if (!x || s.columnSums.empty()) return;
    const int32_t columns = m.columns;
    double* sums = s.columnSums.data();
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
// A stretch ends with this when the data source fails to read a block of its rows.
constexpr Status kReadFailed = HOST_NOT_AVAILABLE;
// A share of the walk over blocks threw: its sums are not whole.
constexpr Status kShareFailed = ENG_PASS_FAILED;

// Adds h x x' of the design row x (n values) to the packed cross-products q; false
// when the update overflowed. A long row goes through the BLAS, whose bracket raises
// the overflow as a fault; either way the overflowed sums stay infinite in the matrix.
bool addRowCrossProducts(const double* x, int32_t n, double h, double* q)
{
    if (n < NUM_PLAIN_RANK_ONE_LIMIT) return numPackedRankOneUpdatePlain(x, n, h, q);
    try {
        numPackedRankOneUpdate(x, n, h, q);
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
bool generalStep(const SummaryWalk& walk, const ModelWalk& m, ModelSums& s, EngRow& row, double y, double f, double w)
{
    ModelRecord* model = m.model;
    const double h = w * f;
    if (m.constantHits && std::fabs(y - model->spec.constantValue) < walk.epsilon) s.constantHits += f;
    summarizeResponses(walk, m, s, row, y, f, h);
    if (m.trialCounts)
        s.summary[0].largestTrials = std::max(s.summary[0].largestTrials, observationTrials(walk.state, m, row));
    const double* x = model->designRow;  // effect-level rows: the row the source last expanded
    if (m.crossProducts) {
        engRowExpand(row, model, m.position);
        x = row.models[m.position].design;
        if (x && !s.crossProducts.empty() && !addRowCrossProducts(x, model->crossDim, h, s.crossProducts.data()))
            return false;
    } else {
        addEffectCrossProducts(model, s, y, h);
    }
    if (m.constantTerm) s.logLikConstant += constantTerm(walk.state, model, row, y, f, w, h);
    s.nValid += 1.0;
    s.freqValid += f;
    if (m.columnSums) addColumnSums(m, s, x, h);
    return true;
}

// generalStep for the usual model: an expanded row of Dim values into the
// cross-products, y into entry 0 of its summary, and nothing of levels, logarithms,
// trials, a constant or a parameter-free term. The same sums in the same order.
template <int Dim>
bool plainStep(const SummaryWalk&, const ModelWalk& m, ModelSums& s, EngRow& row, double y, double f, double w)
{
    const double h = w * f;
    addToSummary(s.summary[0], y, f, h, false, MISSING_DOT);
    engRowExpand(row, m.model, m.position);
    const double* x = row.models[m.position].design;
    if (x && !numPackedRankOneUpdateShort<Dim>(x, Dim, h, s.crossProducts.data())) return false;
    s.nValid += 1.0;
    s.freqValid += f;
    if (m.columnSums) addColumnSums(m, s, x, h);
    return true;
}

// The step of a model for the walk: plainStep when the model needs no more.
void chooseStep(ModelWalk& m)
{
    const ModelRecord* model = m.model;
    m.step = generalStep;
    if (m.multinomial || m.logSums || m.constantHits || m.trials || m.levels || m.constantTerm || m.trialCounts ||
        !m.crossProducts || !model->summary || !model->crossProducts)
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
// mode it also stores the observation's row, once, when a response model takes it. An
// observation no response model takes (the observation rule kept it outside the support
// of every one) is counted apart: its log likelihood is the constant logZero.
Status accumulate(const SummaryWalk& walk, StretchSums& sums, EngRow& row, int32_t* current, double y, double f,
                  double w)
{
    bool taken = false;
    for (const ModelWalk& m : walk.models) {
        ModelSums& s = sums.models[static_cast<size_t>(m.position)];
        s.freqRead += f;
        if (!row.models[m.position].valid) continue;
        if (!m.probability) taken = true;
        if (!m.step(walk, m, s, row, y, f, w)) return kCrossProductsOverflow;
    }
    if (!taken) {
        sums.outsideFrequency += f;
        sums.outsideWeight += f * w;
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

// Adds one observation to the sums of its stretch and marks its use: 0 or a failure
// status. `current` is the worker that stores effect-level rows.
Status summarizeRow(const SummaryWalk& walk, StretchSums& sums, EngRow& row, int32_t* current)
{
    EngineState* state = walk.state;
    const double y = row.y;
    sums.nRead += 1;
    double f = 1.0;
    if (state->frequencyVariable) {
        f = row.frequency;
        if (!engIsMissing(f) && f > 0.0) {
            f = std::trunc(f);
            if (row.calls) state->frequencyVariable->value = f;
            sums.frequencyRead += f;
        }
    } else {
        sums.frequencyRead += 1.0;
    }
    const double w = state->weightVariable ? row.weight : 1.0;
    const int64_t at = row.index;
    const bool counted = at < walk.count;  // an observation beyond the count has no use byte
    const bool usable = counted && usableFrequency(f) && usableWeight(w);
    if (!usable || !observationUsed(walk, row, y)) {
        if (usable) countSupportDrop(walk, sums, row, y);
        if (counted) walk.use[at] = 0;
        sums.dropped = true;
        return 0;
    }
    walk.use[at] = 1;
    sums.nUsed += 1;
    sums.frequencyUsed += f;
    return accumulate(walk, sums, row, current, y, f, w);
}

// Observations per stretch: a fixed number, so that the sums do not depend on the
// threads, raised where the stretches' sums would take more than kStretchBytes.
constexpr int64_t kStretchRows = int64_t{1} << 16;
constexpr double kStretchBytes = 256.0 * 1024 * 1024;
// Rows a thread reads from the data source at once.
constexpr int64_t kBlockRows = 1024;

int64_t stretchRows(const SummaryWalk& walk)
{
    double bytes = 0.0;
    for (const ModelWalk& m : walk.models) {
        const ModelRecord* model = m.model;
        if (model->crossProducts) bytes += 8.0 * static_cast<double>(numPackedSize(model->crossDim));
        bytes += 16.0 * m.columns;
        const int32_t entries = model->summary ? engSummaryEntries(walk.state, model) : 0;
        for (int32_t k = 0; k < entries; ++k) bytes += sizeof(ResponseSummary) + 4.0 * model->summary[k].levelCount;
    }
    const double stretches = std::ceil(static_cast<double>(walk.count) / static_cast<double>(kStretchRows));
    if (stretches * bytes <= kStretchBytes) return kStretchRows;
    const double rows = std::ceil(static_cast<double>(walk.count) * bytes / kStretchBytes);
    return static_cast<int64_t>(std::ceil(rows / static_cast<double>(kStretchRows))) * kStretchRows;
}

// The walk over the current observation, through the row calls, on the calling
// thread; each stretch's sums go to the models as it ends.
Status walkCurrentRows(SummaryWalk& walk, bool* dropped)
{
    EngineInstance* instance = walk.instance;
    EngineState* state = walk.state;
    engFirstObservation(instance);
    const EngRowCalls calls = engRowCalls(instance);
    EngCurrentRow current;
    engPrepareCurrentRow(state, &calls, &current);
    StretchSums sums;
    startSums(walk, sums);
    int32_t worker = 0;
    Status status = 0;
    for (int64_t at = 0; status == 0 && engNextRow(calls); ++at) {
        if (at > 0 && at % walk.stretchRows == 0) {
            *dropped = *dropped || sums.dropped;
            addStretch(walk, sums);
            startSums(walk, sums);
        }
        engReadCurrentRow(state, &current);
        current.row.index = at;
        status = summarizeRow(walk, sums, current.row, &worker);
    }
    *dropped = *dropped || sums.dropped;
    addStretch(walk, sums);
    return status;
}

// The walk over blocks of rows: the stretches go to threads as they come free, each
// summed apart, and their sums to the models in order once all are done.
struct BlockWalk {
    SummaryWalk* walk = nullptr;
    std::vector<StretchSums> stretches;
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};  // a share failed: the others read no more blocks
};

void summarizeStretches(void* context, int32_t)
{
    BlockWalk& b = *static_cast<BlockWalk*>(context);
    const SummaryWalk& walk = *b.walk;
    EngBlockReader reader;
    const bool reads = reader.prepare(walk.instance, kBlockRows);
    const auto stretches = static_cast<int64_t>(b.stretches.size());
    for (int64_t c = b.next++; c < stretches; c = b.next++) {
        StretchSums& sums = b.stretches[static_cast<size_t>(c)];
        startSums(walk, sums);
        if (!reads) sums.status = kReadFailed;
        const int64_t end = std::min(walk.count, (c + 1) * walk.stretchRows);
        int32_t worker = 0;
        for (int64_t first = c * walk.stretchRows; first < end && sums.status == 0; first += kBlockRows) {
            if (b.stop.load(std::memory_order_relaxed)) return;
            const int64_t count = std::min(kBlockRows, end - first);
            if (reader.read(first, count) != 0) {
                sums.status = kReadFailed;
                break;
            }
            for (int64_t i = 0; i < count && sums.status == 0; ++i)
                sums.status = summarizeRow(walk, sums, reader.row(i), &worker);
        }
    }
}

Status walkBlocks(SummaryWalk& walk, bool* dropped)
{
    BlockWalk b;
    b.walk = &walk;
    b.stretches.resize(static_cast<size_t>((walk.count + walk.stretchRows - 1) / walk.stretchRows));
    const auto shares = static_cast<int32_t>(
        std::min<int64_t>(std::max(walk.state->workerCount, 1), static_cast<int64_t>(b.stretches.size())));
    if (engRunShares(shares, summarizeStretches, &b, &b.stop)) return kShareFailed;
    Status status = 0;
    for (const StretchSums& sums : b.stretches) {
        addStretch(walk, sums);
        *dropped = *dropped || sums.dropped;
        if (status == 0) status = sums.status;
    }
    return status;
}

// Walks the observations: in blocks of rows on the engine's threads where the data
// source reads blocks (not in the effect-level row mode, which stores rows in order
// as it goes), else one at a time. Gives 0 or a failure status, and whether an
// observation was dropped.
Status walkObservations(EngineInstance* instance, uint8_t* use, int64_t count, bool* dropped)
{
    EngineState* state = instance->state;
    SummaryWalk walk;
    walk.instance = instance;
    walk.state = state;
    walk.rule = state->options.observationRule;
    walk.epsilon = state->options.tolerances->epsilon;
    walk.effectLevelRows = state->effectLevelRows != 0;
    walk.standardizes = state->standardizationMode != 0;
    walk.use = use;
    walk.count = count;
    planModels(walk);
    walk.stretchRows = stretchRows(walk);
    if (!walk.effectLevelRows && engReadsBlocks(instance)) return walkBlocks(walk, dropped);
    return walkCurrentRows(walk, dropped);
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

// A normal response whose variance is below 1e-60 (in units 1e30 times too large) has
// a variance floor of 1e-70 (engScaleFloor), where the curvature of a component's scale,
// the observations over twice the variance's square, passes 1e140 times them, and the
// optimizer's products of it approach the largest double; its sums count as too small:
// the response's row of the cross-products, else -1. The floor itself is in the
// response's units, so any response whose spread is representable so far fits as it does
// in other units. So do the weights or frequencies that concentrate the response on one
// observation (one of 1e300 among ones), its variance below 1e-12 of the square of half
// its range, where the sums no longer hold the other observations: `byWeights` says so.
// The spread is the weighted variance held to the square of half the range
// (engResponseVariance); a constant response is left to the fit.
int64_t tinyVarianceResponseRow(const ModelRecord* model, bool* byWeights)
{
    constexpr double kLeastSpread = 1e-60;
    constexpr double kLeastShareOfRange = 1e-12;
    const ResponseSummary* s = model->summary;
    const DesignInfo* design = model->spec.design;
    if (!s || !design || !(s->weightTotal > 0)) return -1;
    if (model->spec.dist != DIST_NORMAL && model->spec.dist != DIST_TRUNCATED_NORMAL) return -1;
    const double halfRange = 0.5 * (s->maximum - s->minimum);
    const double most = halfRange * halfRange;
    const double spread = engResponseVariance(model);
    if (!(spread > 0)) return -1;
    *byWeights = spread < kLeastShareOfRange * most;
    return spread < kLeastSpread || *byWeights ? design->columnCount : -1;
}

// The other end: a normal response whose variance passes 1e120 has a scale parameter
// whose curvature (the observations over twice the variance's square, 1e-240 times
// them there) comes too near the smallest double for the optimizer's products of it
// (a response in units 1e70 times too small, of variance near 1e140, fails its fit or
// leaves its scale undetermined); its sums count as too large: the response's row of
// the cross-products, else -1.
int64_t hugeVarianceResponseRow(const ModelRecord* model)
{
    constexpr double kMostSpread = 1e120;
    const ResponseSummary* s = model->summary;
    const DesignInfo* design = model->spec.design;
    if (!s || !design || !(s->weightTotal > 0)) return -1;
    if (model->spec.dist != DIST_NORMAL && model->spec.dist != DIST_TRUNCATED_NORMAL) return -1;
    const double mean = s->weightedSum / s->weightTotal;
    const double variance = s->weightedSquares / s->weightTotal - mean * mean;
    return std::isfinite(variance) && variance > kMostSpread ? design->columnCount : -1;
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

// A uniform's bounds that the statement left to the data: the smallest and the largest
// response of the observations used for it, which is where its likelihood is largest;
// its default label then shows them. False when the label cannot be made.
bool boundUniformsByData(EngineState* state)
{
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (!m->uniformFromData || !m->summary || !(m->nValid > 0)) continue;
        if (m->uniformFromData & UNIFORM_LOWER_FROM_DATA) m->spec.uniformLower = m->summary[0].minimum;
        if (m->uniformFromData & UNIFORM_UPPER_FROM_DATA) m->spec.uniformUpper = m->summary[0].maximum;
        if (!engRelabelModel(state, m)) return false;
    }
    return true;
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

void engReleaseObservationUse(EngineState* state)
{
    if (state->observationUse) state->pool->free(state->pool, state->observationUse);
    state->observationUse = nullptr;
    state->observationUseCount = 0;
}

bool engUsedResponseRange(const EngineState* state, int32_t response, double* smallest, double* largest)
{
    double lo = kLargest, hi = -kLargest;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->summary || !(m->nValid > 0.0) || response < 0 ||
            response >= engSummaryEntries(state, m))
            continue;
        // An entry no observation reached keeps its empty range (minimum above maximum).
        const ResponseSummary& s = m->summary[response];
        if (!(s.minimum <= s.maximum)) continue;
        lo = std::min(lo, s.minimum);
        hi = std::max(hi, s.maximum);
    }
    if (!(lo <= hi)) return false;
    *smallest = lo;
    *largest = hi;
    return true;
}

const int32_t* engUsedLevelFrequencies(const EngineState* state, int32_t response, int32_t levels)
{
    const int32_t* most = nullptr;
    double mostTotal = -1.0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !m->summary || response < 0 || response >= engSummaryEntries(state, m))
            continue;
        const ResponseSummary& s = m->summary[response];
        if (!s.levelFrequencies || s.levelCount != levels) continue;
        double total = 0.0;
        for (int32_t l = 0; l < levels; ++l) total += s.levelFrequencies[l];
        if (total > mostTotal) {
            most = s.levelFrequencies;
            mostTotal = total;
        }
    }
    return most;
}

Status engSummarizeData(EngineInstance* instance)
{
    EngineState* state = instance->state;
    state->allFullRank = 1;
    state->frequencyRead = state->frequencyUsed = 0.0;
    state->outsideSupportFrequency = state->outsideSupportWeight = 0.0;
    state->nRead = 0;
    state->nUsed = 0;
    if (prepareModels(instance) != 0) return fail(state);
    if (state->effectLevelRows && openEffectRows(state) != 0) return fail(state);

    // Without the count the pass cannot tell no observations from a source that failed.
    uint64_t count = 0;
    if (engCountObservations(instance, &count) != 0) return failWith(state, msgStatus(VARNIX_DATAREADFAILED));
    engReleaseObservationUse(state);
    Status walked = 0;
    if (count >= 1) {
        state->observationUse = static_cast<uint8_t*>(state->pool->allocate(state->pool, count, ALLOC_ENGINE));
        if (!state->observationUse) return fail(state);
        state->observationUseCount = static_cast<int64_t>(count);
        bool dropped = false;
        walked = walkObservations(instance, state->observationUse, state->observationUseCount, &dropped);
        if (walked == kReadFailed) return failWith(state, msgStatus(VARNIX_DATAREADFAILED));
        if (walked == kShareFailed) return failWith(state, MSG_EXCEPTION);
        if (walked != 0 && walked != kCrossProductsOverflow) return fail(state);
        if (!dropped && walked == 0) engReleaseObservationUse(state);
    }

    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (const int64_t row = nonFiniteCrossRow(m); row >= 0)
            return failUnrepresentable(state, m, row, msgStatus(VARNIX_CROSSPROD_NOTFINITE));
    if (walked == kCrossProductsOverflow) return failWith(state, MSG_EXCEPTION);
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (const int64_t row = underflowedCrossRow(m); row >= 0)
            return failUnrepresentable(state, m, row, msgStatus(VARNIX_CROSSPROD_UNDERFLOW));
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (const int64_t row = hugeVarianceResponseRow(m); row >= 0)
            return failUnrepresentable(state, m, row, msgStatus(VARNIX_CROSSPROD_NOTFINITE));
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        bool byWeights = false;
        const int64_t row = tinyVarianceResponseRow(m, &byWeights);
        if (row < 0) continue;
        const VariableInfo* weights = state->weightVariable ? state->weightVariable : state->frequencyVariable;
        if (byWeights && weights) return failNaming(state, msgStatus(VARNIX_CROSSPROD_UNDERFLOW), weights);
        return failUnrepresentable(state, m, row, msgStatus(VARNIX_CROSSPROD_UNDERFLOW));
    }

    for (ModelRecord* m = state->modelsHead; m; m = m->next) m->scaleUnit = engMeasureScaleUnit(m);
    if (!boundUniformsByData(state)) return fail(state);
    if (state->maxSeverity < 0) state->maxSeverity = 0;
    if (state->effectLevelRows) {
        if (engBuildColumnMap(state) != 0) return fail(state);
        engCloseWorkerStores(state);
    }
    state->runFlags |= RUN_SUMMARIZED;
    return 0;
}
