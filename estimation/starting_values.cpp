// Starting values of the current combination of component counts.
//
// Storage: the parameter vector is the FitVector's `values` (n doubles, worker 0's
// array), laid out by the fit set-up: per model its mean parameters, component by
// component (a component's category blocks of meanParams values each, one after the
// other; one set for all components when the means are shared; K - 1 blocks for the
// probability model), then its scale values (one per component, or one when shared).
// A value still to be found is missing. Every source below writes only into missing
// values or into whole blocks, in this order of precedence: the statement's start sets,
// the client, the previous combination's estimates, the mixing rules, the response
// moments, the design's least-squares fit, one weighted regression per model on a
// link-transformed working response, and last the defaults (0 for a mean, 1 for a scale).
// A Bayesian chain that starts from its priors takes their modes or draws in place of
// the sources after the client (prior_starts.cpp).
//
// Scales: every source writes on the data scale. The previous fit's estimates and the
// regression of the cross-products pass are on the scale in effect (the standardized
// one while a fit runs) and are brought back first; the closing switch puts the whole
// vector on the working scale.
//
// Scratch: worker 0's `posterior` array, engStartScratchValues(state, n) doubles.
#include "estimation/starting_values.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/data_access.h"
#include "engine/design_sweep.h"
#include "engine/executor.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/timing.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "engine/fit_result.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "likelihood/links.h"
#include "estimation/fit.h"
#include "estimation/variants.h"
#include "likelihood/mixing.h"
#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "tables/tables.h"
#include "engine/state.h"

// The starting values have two builds (see common/processor_variants.h); each calls the
// moment starts, sweeps and jitter of its own build, and both compute the same. The
// mixing probabilities it calls are built once.
VARNIX_VARIANT_BEGIN

namespace {

// K = 2 without a constant component: the golden section, 1 / phi.
constexpr double kGoldenMixing = 0.6180339887;
// sqrt(6) / pi: the Weibull scale from the standard deviation of log y.
constexpr double kWeibullScale = 0.77969680123;
// Added to a count the working response cannot take as it stands.
constexpr double kStartShift = 0.5;
constexpr int32_t kJitterAttempts = 4;

constexpr Status kOutOfBounds = msgStatus(VARNIX_STARTVAL_BAD);
constexpr Status kDefaultInitialValues = msgStatus(VARNIX_DEFAULT_INITVALS);

// Where a model's parameters stand in the vector, from the offsets of the layout.
struct ModelSlots {
    int32_t first = -1;      // its first parameter
    int32_t count = 0;       // parameterCount; 0 when the model has none in the vector
    int32_t meanStart = -1;  // meanOffset
    int32_t meanSets = 0;    // component blocks of means: K_m, K - 1 (probability model), 1 when shared
    int32_t meanWidth = 0;   // values of one component's means: its category blocks x meanParams
    int32_t scaleStart = -1;
    int32_t scaleCount = 0;  // K_m, or 1 when shared
    bool sharedMeans = false;
    bool sharedScale = false;

    int32_t meanOf(int32_t k) const { return meanStart + (sharedMeans ? 0 : k) * meanWidth; }
    int32_t scaleOf(int32_t k) const { return scaleStart + (sharedScale ? 0 : k); }
    int32_t meanValues() const { return meanSets * meanWidth; }
};

ModelSlots slotsOf(const ModelRecord* model, int64_t n)
{
    ModelSlots s;
    const int32_t count = std::max(model->parameterCount, 0);
    const int32_t K = std::max(model->currentComponents, 0);
    const int32_t m = model->meanParams;
    s.sharedMeans = (model->spec.flags & MODEL_SHARED_MEANS) != 0 && !model->spec.isProbabilityModel;
    s.sharedScale = (model->spec.flags & MODEL_SHARED_SCALE) != 0;
    if (count == 0) return s;
    if (m > 0 && model->meanOffset >= 0) {
        if (model->spec.isProbabilityModel) {
            s.meanSets = std::max(K - 1, 0);
            s.meanWidth = m;
        } else {
            const int32_t end = model->scaleOffset >= 0 ? model->scaleOffset : model->meanOffset + count;
            const int32_t total = end - model->meanOffset;
            const int32_t sets = s.sharedMeans ? std::min(K, 1) : K;
            if (sets > 0 && total > 0 && total % sets == 0 && (total / sets) % m == 0) {
                s.meanSets = sets;
                s.meanWidth = total / sets;
            }
        }
        if (s.meanSets > 0) s.meanStart = model->meanOffset;
    }
    if (model->hasScale && model->scaleOffset >= 0 && !model->spec.isProbabilityModel) {
        s.scaleStart = model->scaleOffset;
        s.scaleCount = s.sharedScale ? std::min(K, 1) : K;
    }
    s.first = s.meanStart >= 0 ? s.meanStart : s.scaleStart;
    if (s.first < 0 || int64_t{s.first} + count > n || s.meanValues() + s.scaleCount > count) return ModelSlots{};
    s.count = count;
    return s;
}

// What every step of one call reads.
struct Run {
    EngineInstance* instance;
    EngineState* state;
    FitVector* fit;
    double* values;
    int32_t n;
    ThreadWorkspace* ws;  // worker 0's
    bool bounds;          // worker 0 has both bound arrays
    bool noteReported;    // message 41 went out in this call
};

bool anyMissing(const double* values, int64_t n)
{
    return n > 0 && engAnyMissing(values, static_cast<uint64_t>(n)) != 0;
}

bool incomplete(const Run& run, const ModelSlots& s)
{
    return anyMissing(run.values + std::max(s.first, 0), s.count);
}

// Marks the model complete when none of its values is missing.
void noteComplete(const Run& run, ModelRecord* model, const ModelSlots& s)
{
    if (!incomplete(run, s)) model->skipCrossProducts = 1;
}

// Raises or lowers the model's values into their bounds; true when one moved.
bool holdInBounds(const Run& run, const ModelSlots& s)
{
    bool moved = false;
    for (int32_t i = s.first; i < s.first + s.count; ++i) {
        double& v = run.values[i];
        if (engIsMissing(v)) continue;
        if (v < run.ws->lowerBounds[i]) {
            v = run.ws->lowerBounds[i];
            moved = true;
        } else if (v > run.ws->upperBounds[i]) {
            v = run.ws->upperBounds[i];
            moved = true;
        }
    }
    return moved;
}

// The statement's start sets: set k belongs to component k.
void takeGivenSets(Run& run, ModelRecord* model, const ModelSlots& s)
{
    const ModelSpec& spec = model->spec;
    if (!spec.startSetLengths || !spec.startSets || s.count == 0) return;
    const int32_t K = model->currentComponents;
    const int32_t width = s.meanWidth;
    const int32_t sets = std::min(spec.startSetCount, spec.isProbabilityModel ? s.meanSets : K);
    for (int32_t k = 0; k < sets; ++k) {
        const double* set = spec.startSets[k];
        const int32_t length = spec.startSetLengths[k];
        if (!set || length <= 0) continue;
        if (s.meanSets > 0) std::copy_n(set, std::min(width, length), run.values + s.meanOf(k));
        if (s.scaleCount > 0 && length > width) run.values[s.scaleOf(k)] = set[width];
    }
    // Without both bounds the values cannot be checked: they stay, and the model waits
    // for the later sources.
    if (!run.bounds) return;
    if (holdInBounds(run, s) && !run.noteReported) {
        engReportMessage(run.state, SEV_NOTE, kOutOfBounds);
        run.noteReported = true;
    }
    if (incomplete(run, s)) return;
    model->skipCrossProducts = 1;
    if (spec.isProbabilityModel) run.state->givenMixingCount = model->parameterCount;
}

// The client's values: block k of the buffer (parameterCount values) belongs to
// component k, its means first (every category block of the component) and its scale
// last.
void takeClientValues(Run& run, ModelRecord* model, const ModelSlots& s)
{
    const ClientOps* client = run.instance->client;
    if (model->skipCrossProducts || !client || !client->supplyStartValues || !run.ws->posterior) return;
    const int32_t K = model->currentComponents;
    if (K < 1 || s.count == 0) return;
    double* buffer = run.ws->posterior;
    const int64_t stride = s.count;
    std::fill_n(buffer, K * stride, MISSING_DOT);
    if (client->supplyStartValues(run.state->options.hostContext, model, static_cast<uint32_t>(K), buffer,
                                  static_cast<uint32_t>(s.count)) != 0)
        return;
    // With shared means every component's block goes to the one set, the last
    // complete block winning; the probability model's last block is not read.
    const int32_t width = s.meanWidth;
    const int32_t meanBlocks = s.meanSets == 0 ? 0 : (model->spec.isProbabilityModel ? s.meanSets : K);
    for (int32_t k = 0; k < meanBlocks; ++k) {
        const double* block = buffer + k * stride;
        if (!anyMissing(block, width)) std::copy_n(block, width, run.values + s.meanOf(k));
    }
    for (int32_t k = 0; k < K && s.scaleCount > 0; ++k) {
        const double v = buffer[k * stride + stride - 1];
        if (!engIsMissing(v)) run.values[s.scaleOf(k)] = v;
    }
    noteComplete(run, model, s);
}

// One model's values from the previous fit (`previous`, its previousParameterCount
// values, `components` components then): component k takes component min(k, last)'s
// values into its missing ones. `standardized`: the previous means are on the
// standardized scale.
void reusePrevious(Run& run, ModelRecord* model, const double* previous, int64_t previousCount, int32_t components,
                   bool standardized)
{
    const ModelSlots s = slotsOf(model, run.n);
    if (s.count == 0) return;
    const int32_t sets = s.meanSets > 0 ? (s.sharedMeans ? 1 : components) : 0;
    const int32_t scales = s.scaleCount > 0 ? (s.sharedScale ? 1 : components) : 0;
    // A layout that does not match the count recorded for the model is not read.
    if (int64_t{sets} * s.meanWidth + scales != previousCount) return;
    double* block = run.ws->posterior;
    const int32_t width = s.meanWidth;
    const int32_t m = model->meanParams;
    for (int32_t k = 0; k < s.meanSets; ++k) {
        std::copy_n(previous + int64_t{std::min(k, sets - 1)} * width, width, block);
        if (standardized)
            for (int32_t c = 0; c + m <= width; c += m) engDestandardizeMeanVector(run.state, model, block + c, 0);
        double* to = run.values + s.meanOf(k);
        for (int32_t j = 0; j < width; ++j)
            if (engIsMissing(to[j])) to[j] = block[j];
    }
    const double* previousScales = previous + int64_t{sets} * width;
    for (int32_t k = 0; k < s.scaleCount; ++k) {
        double& v = run.values[s.scaleOf(k)];
        if (engIsMissing(v)) v = previousScales[std::min(k, scales - 1)];
    }
    noteComplete(run, model, s);
}

// The estimates of the previous combination (of a single count, the fit of one
// component fewer the driver holds, when it does), walked model by model: each model's
// values in that vector are its previousParameterCount values, and the walk stops
// where the next model's would run past the vector's end.
void takePreviousFit(Run& run, bool standardized)
{
    EngineState* state = run.state;
    const FitResult* last = state->componentCountVaries ? state->fitResultsTail : state->precedingFit;
    if (!last || last->notConverged || !last->estimates || !last->componentsPerModel) return;
    const int64_t end = std::max(last->parameterCount, 0);
    int64_t at = 0;
    int32_t responseIndex = 0;
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        const int64_t count = std::max(model->previousParameterCount, 0);
        if (at + count > end) break;
        int32_t components = 0;
        if (!model->spec.isProbabilityModel) {
            if (responseIndex >= state->responseModelCount) break;
            components = last->componentsPerModel[responseIndex++];
        }
        // A model the host marks in word 0x54 takes nothing, though its values are stepped over.
        if (components > 0 && !model->skipCrossProducts && model->spec.word54 == 0)
            reusePrevious(run, model, last->estimates + at, count, components, standardized);
        at += count;
    }
}

// The block of component k: the first block whose running component number is k.
const ComponentBlock* componentBlock(const ThreadWorkspace* ws, int32_t k)
{
    for (int32_t b = 0; ws->blocks && b < ws->blockCount; ++b)
        if (ws->blocks[b].blockNumber == k) return &ws->blocks[b];
    return nullptr;
}

// The share of the observations that a constant component matches, within [0, 1];
// false for a component of another distribution.
bool constantShare(const ThreadWorkspace* ws, int32_t k, double* share)
{
    const ComponentBlock* block = componentBlock(ws, k);
    const ModelRecord* model = block ? block->model : nullptr;
    if (!model || model->spec.dist != DIST_CONSTANT) return false;
    const double r = model->freqRead > 0.0 ? model->constantHits / model->freqRead : 0.0;
    *share = std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.0;
    return true;
}

// Starting mixing probabilities under constant mixing into pi (K values): constant
// components take the share of observations they match, the others share the rest.
void startingMixing(const ThreadWorkspace* ws, int32_t K, double* pi)
{
    if (K == 1) {
        pi[0] = 1.0;
        return;
    }
    if (K == 2) {
        double r = 0.0;
        if (constantShare(ws, 0, &r)) pi[0] = r;
        else if (constantShare(ws, 1, &r)) pi[0] = 1.0 - r;
        else pi[0] = kGoldenMixing;
        pi[1] = 1.0 - pi[0];
        return;
    }
    int32_t constants = 0;
    double taken = 0.0;
    for (int32_t k = 0; k < K; ++k) {
        pi[k] = -1.0;
        double r = 0.0;
        if (!constantShare(ws, k, &r)) continue;
        pi[k] = r;
        taken += r;
        ++constants;
    }
    if (constants == 0) {
        for (int32_t k = 0; k < K; ++k) pi[k] = (k + 1) / (K * 0.5 * (K + 1));
        return;
    }
    // Constant shares that overlap (an observation can match two constants) are scaled
    // down to a sum of 1; the other components divide what is left.
    const double scale = taken > 1.0 ? 1.0 / taken : 1.0;
    const double rest = constants < K ? std::max(1.0 - taken * scale, 0.0) / (K - constants) : 0.0;
    double total = 0.0;
    for (int32_t k = 0; k < K; ++k) total += pi[k] = pi[k] < 0.0 ? rest : pi[k] * scale;
    if (total > 0.0 && total != 1.0)
        for (int32_t k = 0; k < K; ++k) pi[k] /= total;
}

void takeConstantMixing(Run& run, ModelRecord* model, const ModelSlots& s)
{
    const int32_t K = run.state->componentCount;
    if (K < 1 || !run.ws->priorMixing || K > run.ws->componentSlots) return;
    startingMixing(run.ws, K, run.ws->priorMixing);
    likMixingToParameters(run.state, run.ws->priorMixing, 0);
    engBroadcastWorkerData(run.instance, 2);
    noteComplete(run, model, s);
}

bool categoryFamily(uint32_t dist)
{
    return dist == DIST_MULTINOMIAL || dist == DIST_MULTINOMIAL_CLUSTER || dist == DIST_DIRICHLET_MULTINOMIAL;
}

// Moment estimates for a model whose design is the intercept alone, without an offset.
void takeMoments(Run& run, ModelRecord* model)
{
    if (model->skipCrossProducts || !model->noStandardize || model->offsetVariable) return;
    const DesignInfo* design = model->spec.design;
    int32_t c = 1;
    if (categoryFamily(model->spec.dist))
        c = design ? design->responseCount - (design->trialsVariable ? 0 : 1) : 0;
    Pool* pool = model->pool;
    double* buffer = nullptr;
    if (c > 0) {
        buffer = static_cast<double*>(pool->allocate(pool, sizeof(double) * static_cast<uint64_t>(c), ALLOC_ENGINE));
        if (!buffer) return;
    }
    double scale = MISSING_DOT;
    VARNIX_VARIANT::mleMomentStartValues(run.state, model, buffer, model->hasScale ? &scale : nullptr);
    if (!buffer) VARNIX_VARIANT::mleFillComponentStarts(model, run.fit, nullptr, scale);
    else if (!anyMissing(buffer, c)) VARNIX_VARIANT::mleFillComponentStarts(model, run.fit, buffer, scale);
    if (buffer) pool->free(pool, buffer);
}

// The least-squares fit of a normal model with the identity link, from the design
// sweep: the response row of the swept cross-products holds the coefficient of each
// estimable column (0 for an aliased one), and its diagonal the residual sum of squares.
void takeLeastSquares(Run& run, ModelRecord* model)
{
    if (model->skipCrossProducts || model->spec.dist != DIST_NORMAL || model->spec.link != LINK_IDENTITY) return;
    const DesignInfo* design = model->spec.design;
    const int32_t columns = design ? design->columnCount : 0;
    const int32_t m = model->meanParams;
    if (!model->crossProducts || !model->estimable || model->nValid == 0.0 || model->crossDim <= columns ||
        m > run.n)
        return;
    const double* row = model->crossProducts + numPackedRowStart(columns);
    double* coefficients = run.ws->posterior;
    int32_t taken = 0;
    for (int32_t j = 0; j < columns && taken < m; ++j)
        if (model->estimable[j] == ENG_COLUMN_ESTIMABLE) coefficients[taken++] = row[j];
    if (taken != m) return;
    const double w = model->summary ? model->summary[0].weightTotal : 0.0;
    const double rss = model->crossProducts[numPackedSize(model->crossDim) - 1];
    VARNIX_VARIANT::mleFillComponentStarts(model, run.fit, coefficients, w > 0.0 ? rss / w : MISSING_DOT);
}

double clampedLog(double x, double epsilon)
{
    return x > epsilon ? std::log(x) : std::log(epsilon) + (x - epsilon) / epsilon;
}

// The scale start of a model after its regression, from the weighted residual sum of
// squares per unit weight r and the mean response.
double regressionScale(const EngineState* state, const ModelRecord* model, double r, const double* meanResponse)
{
    const double epsilon = state->options.tolerances->epsilon;
    switch (model->spec.dist) {
        case DIST_WEIBULL: return r < 0.0 && std::fabs(r) < epsilon ? 0.0 : std::sqrt(r) * kWeibullScale;
        case DIST_BETA: {
            if (!meanResponse) return r;
            const double mu = *meanResponse;
            const double eta = likLink(model, mu, epsilon);
            double d = likInverseLinkDerivative(model, mu, eta, epsilon);
            if (engIsMissing(d)) d = 1.0;
            const double phi = mu * (1.0 - mu) / (d * r) - 1.0;
            return phi > 0.0 ? phi : r;
        }
        case DIST_GENERALIZED_POISSON:
            if (meanResponse && r > *meanResponse) return 0.5 * clampedLog(r / *meanResponse, epsilon);
            return r;
        default: return r;
    }
}

// Sweeps the model's summed matrix of order m + 1 on its m design columns, leaving the
// coefficients in row m (0 for an aliased column) and the residual sum of squares at
// its end, and fills the model's missing values from them. 0 or message 1's status.
Status regress(Run& run, ModelRecord* model, const double* meanResponse, bool standardized)
{
    EngineState* state = run.state;
    const int32_t m = model->meanParams;
    const int32_t order = m + 1;
    double* q = model->crossProducts;
    if (!q || m < 0 || model->crossDim < order || !model->sweepDiagonal || m > run.n) return 0;
    Pool* pool = model->pool;
    auto* flags = static_cast<char*>(pool->allocate(pool, static_cast<uint64_t>(order), ALLOC_ENGINE));
    if (!flags) return MSG_NOMEMORY;
    std::fill_n(flags, order, NUM_UNSWEPT);
    double* diagonal = model->sweepDiagonal;
    double* work = model->sweepDiagonal + model->crossDim;
    for (int32_t i = 0; i < order; ++i) diagonal[i] = q[numPackedIndex(i, i)];
    const double tolerance = state->options.tolerances->singularityTolerance;
    for (int32_t k = 0; k < m; ++k) {
        const double t = diagonal[k] == 0.0 ? tolerance : tolerance * std::fabs(diagonal[k]);
        VARNIX_VARIANT::numSweep(q, k, order, flags, work, t);
        if (flags[k] == NUM_SWEPT) continue;
        for (int32_t j = 0; j <= k; ++j) q[numPackedIndex(k, j)] = 0.0;
        for (int32_t j = k + 1; j < order; ++j) q[numPackedIndex(j, k)] = 0.0;
    }
    pool->free(pool, flags);

    double u = 1.0;
    if (model->hasScale) {
        const double w = model->summary ? model->summary[0].weightTotal : 0.0;
        u = w > 0.0 ? regressionScale(state, model, q[numPackedSize(order) - 1] / w, meanResponse) : MISSING_DOT;
    }
    double* coefficients = run.ws->posterior;
    std::copy_n(q + numPackedRowStart(m), m, coefficients);
    if (standardized) engDestandardizeMeanVector(state, model, coefficients, 0);
    VARNIX_VARIANT::mleFillComponentStarts(model, run.fit, coefficients, u);
    return 0;
}

// Frees every worker's matrices of the cross-products pass.
void releasePassMatrices(EngineState* state)
{
    int64_t models = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) ++models;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        if (!w || !w->crossProducts || !w->pool) continue;
        for (int64_t j = 0; j < models; ++j)
            if (w->crossProducts[j]) w->pool->free(w->pool, w->crossProducts[j]);
        w->pool->free(w->pool, w->crossProducts);
        w->crossProducts = nullptr;
    }
}

// The mean response of the data (the response variable's own summary), when known.
bool meanResponse(EngineInstance* instance, double* mean)
{
    EngineState* state = instance->state;
    const VariableInfo* response = state->responseVariable;
    const ModelRecord* first = state->modelsHead;
    if (!response || !first) return false;
    const VariableInfo* info =
        engGetVariableLevels(instance, first->spec.design, 0, 0, response->variableIndex, nullptr);
    const VariableSummary* summary = info ? info->summary : nullptr;
    if (!summary || !(summary->count > 0.0)) return false;
    *mean = summary->total / summary->count;
    return true;
}

// One weighted regression on the working response for every response model still
// incomplete. The probability model takes none: the response says nothing of the
// mixing. `ran` tells whether the pass ran. 0, or the status of the failed pass or
// allocation.
Status takeRegressions(Run& run, bool* ran)
{
    *ran = false;
    EngineState* state = run.state;
    bool needed = false;
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        if (model->skipCrossProducts) continue;
        if (model->spec.isProbabilityModel) {
            model->skipCrossProducts = 1;  // keeps it out of the pass; the defaults fill it
            continue;
        }
        needed = true;
        const ModelSlots s = slotsOf(model, run.n);
        if (s.scaleCount == 0) continue;
        // The working variance of the pass reads the first scale value: a moment
        // estimate where no source gave one.
        double scale = MISSING_DOT;
        VARNIX_VARIANT::mleMomentStartValues(state, model, nullptr, &scale);
        if (engIsMissing(run.values[s.scaleStart])) run.values[s.scaleStart] = scale;
    }
    if (!needed) return 0;
    // The pass reads the rows on the scale in effect, and so are its coefficients.
    const bool standardized = state->standardizationMode != 0 && state->currentScale != 0;
    state->startShift = kStartShift;
    if (Status status = engRunTask(run.instance, TASK_START_CROSSPRODUCTS)) return status;
    *ran = true;
    double mean = 0.0;
    const bool known = meanResponse(run.instance, &mean);
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        if (model->skipCrossProducts || model->nValid == 0.0) continue;
        if (Status status = regress(run, model, known ? &mean : nullptr, standardized)) return status;
    }
    releasePassMatrices(state);
    return 0;
}

// Whatever no source reached: 0 for a mean parameter (and a mixing parameter outside
// every model), 1 for a scale.
void fillDefaults(Run& run)
{
    for (ModelRecord* model = run.state->modelsHead; model; model = model->next) {
        const ModelSlots s = slotsOf(model, run.n);
        for (int32_t i = 0; i < s.count; ++i) {
            double& v = run.values[s.first + i];
            if (engIsMissing(v)) v = i < s.meanValues() ? 0.0 : 1.0;
        }
    }
    for (int32_t i = 0; i < run.n; ++i)
        if (engIsMissing(run.values[i])) run.values[i] = 0.0;
}

void holdAllInBounds(Run& run)
{
    if (!run.bounds) return;
    for (int32_t i = 0; i < run.n; ++i)
        run.values[i] = std::min(run.ws->upperBounds[i], std::max(run.ws->lowerBounds[i], run.values[i]));
}

// Maximum-likelihood estimates as starting values: the fit from the jittered values,
// which are the search's maximum when the Bayesian driver lends one (searchedChainStart).
// On an optimization that fails, or that ends where no maximum exists (on separated
// data, or with coefficients that run away: the optimizer stops on a flat likelihood,
// far out along the runaway direction), the values before it come back and message 72
// is returned.
Status optimizeStart(Run& run)
{
    EngineInstance* instance = run.instance;
    EngineState* state = run.state;
    // A maximum the search found is where the optimizer starts; it ends there at once.
    if (state->searchedChainStart && state->searchedChainStartCount == run.n)
        std::copy_n(state->searchedChainStart, run.n, run.values);
    const Status jitter = VARNIX_VARIANT::mleJitterStartValues(instance, kJitterAttempts);
    // Kept apart from every workspace array: the test for a maximum runs passes.
    const std::vector<double> saved(run.values, run.values + run.n);
    int32_t rc = engRunOptimization(instance);
    const ClientOps* client = instance->client;
    if ((state->options.flags & OPT_DETAILS_EACH_FIT) && client && client->reportIteration)
        client->reportIteration(state->options.hostContext, nullptr);
    if (rc == OPTIM_RC_MAX_TIME || rc == OPTIM_RC_MAX_ITER) rc = OPTIM_RC_GCONV;
    const bool converged = static_cast<uint32_t>(rc) <= OPTIM_RC_ALL_ACTIVE;
    if (converged && !tabSeparatedFit(state) && mleRunawayComponent(state) == 0) return jitter;
    engReportMessage(state, SEV_WARNING, kDefaultInitialValues, state->componentCount);
    std::copy(saved.begin(), saved.end(), run.values);
    return kDefaultInitialValues;
}

}  // namespace

void mleFillComponentStarts(ModelRecord* model, FitVector* fit, const double* meanStart, double scaleStart)
{
    if (!model || !fit || !fit->values) return;
    const ModelSlots s = slotsOf(model, fit->parameterCount);
    double* values = fit->values;
    const int32_t m = model->meanParams;
    if (meanStart && m > 0)
        for (int32_t k = 0; k < s.meanSets; ++k)
            for (int32_t c = 0; c + m <= s.meanWidth; c += m) {
                double* block = values + s.meanOf(k) + c;
                if (anyMissing(block, m)) std::copy_n(meanStart, m, block);
            }
    for (int32_t k = 0; k < s.scaleCount; ++k)
        if (engIsMissing(values[s.scaleOf(k)])) values[s.scaleOf(k)] = scaleStart;
    if (!anyMissing(values + std::max(s.first, 0), s.count)) model->skipCrossProducts = 1;
}

Status mleComputeStartingValues(EngineInstance* instance)
{
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!fit || !fit->values || !ws) return MSG_NOMEMORY;
    const bool timing = engTimingEnabled(state);
    if (timing) state->taskStart = engSecondsNow(state->timer);

    Run run{instance, state, fit, fit->values, fit->parameterCount, ws, ws->lowerBounds && ws->upperBounds, false};
    // The scale the previous fit's estimates were left on.
    const bool previousStandardized = state->standardizationMode != 0 && state->currentScale != 0;

    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        model->onStandardScale = 0;
        model->skipCrossProducts = model->parameterCount <= 0 ? 1 : 0;
        if (model->skipCrossProducts) continue;
        const ModelSlots s = slotsOf(model, run.n);
        takeGivenSets(run, model, s);
        takeClientValues(run, model, s);
    }

    Status status = 0;
    bool reported = false;
    if (state->initialValues == INIT_PRIOR_MODE || state->initialValues == INIT_PRIOR_DRAW) {
        mlePriorStartValues(instance);
    } else {
        takePreviousFit(run, previousStandardized);
        for (ModelRecord* model = state->modelsHead; model; model = model->next) {
            const ModelSlots s = slotsOf(model, run.n);
            if (model->spec.isProbabilityModel) {
                if (model->skipCrossProducts) {
                    if (Status mixing = likPriorMixingProbabilities(first)) {
                        engReportMessage(state, SEV_ERROR, mixing);
                        status = mixing;
                        reported = true;
                    }
                } else if (state->constantMixing) {
                    takeConstantMixing(run, model, s);
                }
                continue;
            }
            takeMoments(run, model);
            takeLeastSquares(run, model);
        }
        // A failure of the pass or of its sweeps replaces an earlier status; a pass that
        // succeeds clears it (it has been reported).
        bool ran = false;
        if (Status pass = takeRegressions(run, &ran)) {
            status = pass;
            reported = false;
        } else if (ran) {
            status = 0;
        }
    }

    fillDefaults(run);
    holdAllInBounds(run);
    if (status != 0 && !reported) engReportMessage(state, SEV_ERROR, status);
    if (timing) engAddTaskTime(instance, msgStatus(VARNIX_Time_StartVals));
    engSwitchParameterScale(state, state->standardizationMode);

    if (state->initialValues == INIT_DATA) return VARNIX_VARIANT::mleJitterStartValues(instance, kJitterAttempts);
    if (state->initialValues == INIT_MLE) return optimizeStart(run);
    return status;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void mleFillComponentStarts(ModelRecord* model, FitVector* fit, const double* meanStart, double scaleStart)
{
    VARNIX_DISPATCH(mleFillComponentStarts)(model, fit, meanStart, scaleStart);
}

Status mleComputeStartingValues(EngineInstance* instance)
{
    return VARNIX_DISPATCH(mleComputeStartingValues)(instance);
}

#endif
