// Components of the chosen fit whose mixing probability is too small for the data to
// determine them.
//
// A component of probability pi takes, on average, pi f of the f observations used.
// When that is less than one observation for each of the component's own free
// parameters (its mean parameters unless the means are shared, and its scale unless
// the scale is shared, less those that equality restrictions fix or tie to other
// components' parameters), its estimates rest on less data than they have degrees of freedom: the
// likelihood is nearly flat in them, their standard errors are huge, and the fit is
// most often a local maximum where the optimizer emptied a component, not a feature of
// the data (two Poisson regressions of 32 rolls of fabric can end at a component of
// probability 1.4e-7 whose intercept has the standard error 6e4). The threshold is
// relative to the data's size, so that a small component of a large sample is not
// flagged and an empty one of a small sample is.
//
// Only constant mixing probabilities are judged: with a model of the mixing
// probabilities a component's share varies from row to row.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/models.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"

namespace {

// A coefficient of a restriction row that counts against a parameter: nonzero next to
// the row's largest, beyond rounding.
constexpr double kRankTolerance = 1e-10;

// The positions of the parameters that belong to component k alone, over its blocks
// (one per response category); none when it has no block.
std::vector<int32_t> ownPositions(const ThreadWorkspace* ws, int32_t k)
{
    std::vector<int32_t> positions;
    bool scaleCounted = false;
    for (int32_t b = 0; ws->blocks && b < ws->blockCount; ++b) {
        const ComponentBlock& block = ws->blocks[b];
        if (block.blockNumber != k || !block.model) continue;
        const uint32_t flags = block.model->spec.flags;
        if (!(flags & MODEL_SHARED_MEANS))
            for (int32_t j = 0; j < block.meanParams; ++j) positions.push_back(block.meanOffset + j);
        if (block.model->hasScale && !(flags & MODEL_SHARED_SCALE) && !scaleCounted) {
            positions.push_back(block.scaleOffset);
            scaleCounted = true;
        }
    }
    return positions;
}

// The rank of the equality rows' coefficients on the given positions: the number of
// those parameters the rows fix or tie to others, by elimination with the largest
// pivot of each column. 0 without equality rows.
int32_t restrictedCount(const EngineState* state, const std::vector<int32_t>& positions)
{
    const ConstraintSet* set = state->constraintSet;
    const ConstraintMatrix* e = set ? set->equality : nullptr;
    if (!e || !e->coefficients || e->rows <= 0 || positions.empty()) return 0;
    const size_t width = positions.size();
    std::vector<double> a;
    double largest = 0.0;
    for (int32_t r = 0; r < e->rows; ++r) {
        const double* row = e->coefficients + int64_t{r} * e->width;
        for (const int32_t p : positions) {
            const double c = p >= 0 && p < e->width && std::isfinite(row[p]) ? row[p] : 0.0;
            a.push_back(c);
            largest = std::max(largest, std::fabs(c));
        }
    }
    const size_t rows = a.size() / width;
    const double tolerance = kRankTolerance * largest;
    int32_t rank = 0;
    for (size_t column = 0; column < width && static_cast<size_t>(rank) < rows; ++column) {
        size_t pivot = static_cast<size_t>(rank);
        for (size_t r = pivot + 1; r < rows; ++r)
            if (std::fabs(a[r * width + column]) > std::fabs(a[pivot * width + column])) pivot = r;
        if (!(std::fabs(a[pivot * width + column]) > tolerance)) continue;
        const size_t top = static_cast<size_t>(rank);
        for (size_t j = 0; j < width; ++j) std::swap(a[pivot * width + j], a[top * width + j]);
        for (size_t r = top + 1; r < rows; ++r) {
            const double factor = a[r * width + column] / a[top * width + column];
            for (size_t j = column; j < width; ++j) a[r * width + j] -= factor * a[top * width + j];
        }
        ++rank;
    }
    return rank;
}

// The free parameters that belong to component k alone.
int32_t ownParameters(const EngineState* state, const ThreadWorkspace* ws, int32_t k)
{
    const std::vector<int32_t> positions = ownPositions(ws, k);
    return static_cast<int32_t>(positions.size()) - restrictedCount(state, positions);
}

}  // namespace

namespace {

// Calls report(k, pi, p) for every negligible component k of the current fit, its
// mixing probability pi and own free parameters p, read from worker 0's prior mixing
// probabilities, formed from the current parameters first when `refresh` is set (a
// search compares ends that no pass has evaluated since). The number of such
// components.
template <typename Report>
int32_t forEachNegligible(EngineState* state, bool refresh, Report report)
{
    const int32_t K = state->componentCount;
    const double f = state->frequencyUsed;
    WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (K < 2 || !state->constantMixing || !(f > 0.0) || !ws || !ws->priorMixing || K > ws->componentSlots) return 0;
    if (refresh && (first->components != K || engTaskKernels().priorMixing(first) != 0)) return 0;
    int32_t count = 0;
    for (int32_t k = 0; k < K; ++k) {
        const double pi = ws->priorMixing[k];
        const int32_t p = ownParameters(state, ws, k);
        if (p <= 0 || !(pi * f < p)) continue;
        report(k, pi, p);
        ++count;
    }
    return count;
}

}  // namespace

int32_t mleNegligibleComponentCount(EngineState* state)
{
    return forEachNegligible(state, true, [](int32_t, double, int32_t) {});
}

std::vector<uint8_t> mleNegligibleComponents(EngineState* state)
{
    std::vector<uint8_t> negligible(static_cast<size_t>(std::max(state->componentCount, 0)), 0);
    forEachNegligible(state, true, [&](int32_t k, double, int32_t) { negligible[static_cast<size_t>(k)] = 1; });
    return negligible;
}

int32_t mleWarnNegligibleComponents(EngineState* state)
{
    const int32_t K = state->componentCount;
    const int32_t warned = forEachNegligible(state, false, [&](int32_t k, double pi, int32_t p) {
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_NEGLIGIBLE_COMPONENT), k + 1, K, pi, p);
    });
    if (warned > 0) state->maxSeverity = std::max<int32_t>(state->maxSeverity, SEV_WARNING);
    return warned;
}
