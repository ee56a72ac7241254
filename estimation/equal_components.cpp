// Components of the current end that the search holds equal: two components of one
// response model that, made one, leave the likelihood where it is.
//
// Two equal components are a stationary point of the likelihood (swapping them changes
// nothing, so the gradient along their difference vanishes), and it can be a local
// maximum along that difference, with a ridge along the mixing probability between the
// two: no curvature test at the point sees a way off it, and every start near it
// converges to it. Such an end is the fit of one component fewer at the cost of more
// parameters. The ridge is flat: the optimizer stops on it with copies that differ by a
// few hundredths of a step (beta regressions of 200 rows, their standard errors in the
// tens), so their parameters alone cannot tell them from close distinct components.
// A pair whose parameters lie within half a step of each other (in the units the random
// starts draw in: a mean parameter by the spread of its model's predictor, over its
// column's standard deviation where the values are on the data scale; a scale relative
// to its size) is therefore made one, both at their mixing-weighted average, and is
// equal when the objective there exceeds the end's by no more than kMergedRise.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"

namespace {

// The fraction of the search's step within which two parameters may belong to equal
// components.
constexpr double kNearWithin = 0.5;
// The rise of the objective (minus the log-likelihood) at which two components made one
// are no longer the same: a thousandth of a unit of log-likelihood, far below any
// difference a test could find, far above the rounding of an objective at its end.
constexpr double kMergedRise = 1e-3;

// The size of a step of mean parameter j of `model` (a block of meanParams values): the
// predictor's spread under the larger of the two components' scales, divided by the
// column's standard deviation when the model's values are on the data scale.
double meanStep(const ModelRecord* model, int32_t j, double scale)
{
    double step = mlePredictorSpread(model, scale);
    if (!model->onStandardScale && model->scales && model->meanParams > 0) {
        const double c = model->scales[j % model->meanParams];
        if (std::isfinite(c) && c > 0.0) step /= c;
    }
    return step;
}

bool near(double a, double b, double step)
{
    return std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= kNearWithin * step;
}

bool inside(const FitVector* fit, int32_t offset, int32_t count)
{
    return offset >= 0 && count >= 0 && offset + count <= fit->parameterCount;
}

// The index of the first block of component k of `model` in worker 0's blocks, -1 when
// it has none. A component's blocks (one per response category) follow one another.
int32_t firstBlock(const ThreadWorkspace* ws, const ModelRecord* model, int32_t k)
{
    for (int32_t i = 0; i < ws->blockCount; ++i)
        if (ws->blocks[i].model == model && ws->blocks[i].component == k) return i;
    return -1;
}

// The positions of the parameters of components `a` and `b` of `model`, pairwise: every
// category's mean block, then the scale when each has its own. Empty when a position lies
// outside the vector or the two have different blocks.
struct PairedPositions {
    std::vector<int32_t> first;
    std::vector<int32_t> second;
    int32_t means = 0;  // the leading positions that are mean parameters
};

PairedPositions pairedPositions(const EngineState* state, const ThreadWorkspace* ws, const ModelRecord* model,
                                int32_t a, int32_t b)
{
    PairedPositions p;
    const FitVector* fit = state->fitVector;
    const int32_t ia = firstBlock(ws, model, a);
    const int32_t ib = firstBlock(ws, model, b);
    if (ia < 0 || ib < 0) return p;
    const int32_t m = model->meanParams;
    for (int32_t c = 0; ia + c < ws->blockCount && ib + c < ws->blockCount; ++c) {
        const ComponentBlock& x = ws->blocks[ia + c];
        const ComponentBlock& y = ws->blocks[ib + c];
        if (x.model != model || y.model != model || x.component != a || y.component != b) break;
        if (!inside(fit, x.meanOffset, m) || !inside(fit, y.meanOffset, m)) return {};
        for (int32_t j = 0; j < m; ++j) {
            p.first.push_back(x.meanOffset + j);
            p.second.push_back(y.meanOffset + j);
        }
    }
    p.means = static_cast<int32_t>(p.first.size());
    const int32_t sa = ws->blocks[ia].scaleOffset;
    const int32_t sb = ws->blocks[ib].scaleOffset;
    if (model->hasScale && sa != sb) {
        if (!inside(fit, sa, 1) || !inside(fit, sb, 1)) return {};
        p.first.push_back(sa);
        p.second.push_back(sb);
    }
    return p;
}

// Whether every paired parameter lies within kNearWithin of a step of its partner.
bool nearPair(const EngineState* state, const ModelRecord* model, const PairedPositions& p)
{
    const double* x = state->fitVector->values;
    double scale = 0.0;
    for (size_t i = static_cast<size_t>(p.means); i < p.first.size(); ++i) {
        const double u = x[p.first[i]];
        const double v = x[p.second[i]];
        scale = std::max(std::fabs(u), std::fabs(v));
        if (!near(u, v, scale)) return false;
    }
    const int32_t m = std::max(model->meanParams, 1);
    for (int32_t i = 0; i < p.means; ++i)
        if (!near(x[p.first[i]], x[p.second[i]], meanStep(model, i % m, scale))) return false;
    return !p.first.empty();
}

// The weights of components `a` and `b` of `model` in their average: their constant
// mixing probabilities (worker 0's, formed from the parameters), else one half each.
std::pair<double, double> pairWeights(EngineState* state, const ThreadWorkspace* ws, const ModelRecord* model,
                                      int32_t a, int32_t b)
{
    const double* pi = mleConstantMixing(state);
    if (!pi) return {0.5, 0.5};
    const int32_t K = state->componentCount;
    const int32_t na = ws->blocks[firstBlock(ws, model, a)].blockNumber;
    const int32_t nb = ws->blocks[firstBlock(ws, model, b)].blockNumber;
    const double pa = na < K ? pi[na] : 0.0;
    const double pb = nb < K ? pi[nb] : 0.0;
    if (!(pa >= 0.0 && pb >= 0.0 && pa + pb > 0.0)) return {0.5, 0.5};
    return {pa / (pa + pb), pb / (pa + pb)};
}

// Makes the pair one at the weighted average of its parameters, runs an objective pass
// there, and puts the end back: its values, its objective and, through a second pass, the
// workers' state. Whether the pass succeeded and the objective rose by at most
// kMergedRise over `objective`.
bool mergedAlike(EngineState* state, const ThreadWorkspace* ws, const ModelRecord* model, int32_t a, int32_t b,
                 const PairedPositions& p, double objective)
{
    double* x = state->fitVector->values;
    const auto [wa, wb] = pairWeights(state, ws, model, a, b);
    const KeptEnd end = mleKeepEnd(state);
    for (size_t i = 0; i < p.first.size(); ++i) {
        const double average = wa * x[p.first[i]] + wb * x[p.second[i]];
        x[p.first[i]] = x[p.second[i]] = average;
    }
    const double merged = mleTrialObjective(state, end);
    return !engIsMissing(merged) && std::isfinite(objective) && merged <= objective + kMergedRise;
}

// A model whose components can differ: a response model of its own means per component,
// not a cluster distribution (whose components share every parameter by design).
bool componentsCanDiffer(const ModelRecord* model)
{
    if (model->spec.isProbabilityModel || model->currentComponents < 2) return false;
    if (model->spec.flags & MODEL_SHARED_MEANS) return false;
    return !engDistribution(model->spec.dist)->cluster;
}

}  // namespace

const double* mleConstantMixing(EngineState* state)
{
    WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    const int32_t K = state->componentCount;
    if (!state->constantMixing || !ws || !ws->priorMixing || K > ws->componentSlots || first->components != K ||
        engTaskKernels().priorMixing(first) != 0)
        return nullptr;
    return ws->priorMixing;
}

bool mleFindEqualComponents(EngineState* state, double objective, EqualComponents* pair)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    const FitVector* fit = state->fitVector;
    if (!ws || !ws->blocks || !fit || !fit->values || !state->instance) return false;
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        if (!componentsCanDiffer(model)) continue;
        for (int32_t a = 0; a < model->currentComponents; ++a)
            for (int32_t b = a + 1; b < model->currentComponents; ++b) {
                const PairedPositions p = pairedPositions(state, ws, model, a, b);
                if (!nearPair(state, model, p) || !mergedAlike(state, ws, model, a, b, p, objective)) continue;
                if (pair) *pair = {model, a, b};
                return true;
            }
    }
    return false;
}
