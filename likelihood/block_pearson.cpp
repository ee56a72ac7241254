// The Pearson pass over blocks of stored rows (likelihood/block_kernel.h): the plan's
// Pearson part, and the walk of a run block by block.
//
// Per block the columns and each component's mean come from likBlockMeans; per row the
// predicted moments in the order of operations of scrPredictMoments, with the density
// slots' variance form (likVariance) for each component's variance:
//   E_k = mu_k, or likTruncatedMean(mu_k) for a truncated code
//   S_k = the variance form at E_k and mu_k (its scale, its trials where it reads them)
//   E_k := E_k n, S_k := S_k n^2 for a model that reads trials
//   M = sum_k pi_k E_k, V = sum_k pi_k (E_k^2 + S_k) - M^2 (one component: E_1 and S_1)
//   V := V (1 / w) for w != 1
//   term = (y - M)^2 / V, times nu when the rows carry a frequency.
#include <algorithm>
#include <cmath>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/variance.h"

namespace {

// How a code's expected response follows from its mean mu, as the predicted moments form
// it: mu itself, its truncation window's mean, or (for the codes the walk leaves to the
// general path) otherwise.
enum class Expected { MEAN, WINDOW, OTHER };

Expected expectedOf(const ModelSpec& spec)
{
    switch (spec.dist) {
    case DIST_NORMAL:
    case DIST_POISSON:
    case DIST_BINOMIAL:
    case DIST_BINARY:
    case DIST_GEOMETRIC:
    case DIST_EXPONENTIAL:
    case DIST_GAMMA:
    case DIST_INVERSE_GAUSSIAN:
    case DIST_NEGATIVE_BINOMIAL:
    case DIST_BETA:
    case DIST_GENERALIZED_POISSON:
    case DIST_BETA_BINOMIAL: return Expected::MEAN;
    case DIST_T: return spec.tDf > 1.0 ? Expected::MEAN : Expected::OTHER;
    case DIST_TRUNCATED_NORMAL:
    case DIST_TRUNCATED_POISSON:
    case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
    case DIST_TRUNCATED_EXPONENTIAL:
    case DIST_TRUNCATED_LOGNORMAL: return Expected::WINDOW;
    default: return Expected::OTHER;
    }
}

// The scale a component's moments read (its parameter), or none; the truncated mean
// reads a missing one where the component has none, as the predicted moments give it.
const double* scaleOf(const LikBlockComponent& c) { return c.scaled ? &c.phi : nullptr; }

constexpr double kNoScale = MISSING_DOT;

// Row i's term into *term: false when the row is not ordinary (its moments or term
// missing or not finite, its variance 0, a negative levelized response).
bool rowTerm(const LikBlockPlan& plan, const LikBlockMeanColumns& b, int32_t i, double* term)
{
    const int32_t K = plan.K;
    const double y = b.y[i];
    if (plan.levelized && y < 0.0) return false;
    double M = 0.0, V = 0.0;
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        const LikBlockMoments& form = plan.moments[k];
        const double* scale = scaleOf(c);
        double mu = b.mu[k][i];
        double E = form.truncated ? likTruncatedMean(c.model, mu, scale ? scale : &kNoScale, plan.epsilon) : mu;
        if (!std::isfinite(E)) return false;
        double S = MISSING_DOT;
        form.variance(c.model, &S, &E, &mu, scale, form.trials ? &b.n[i] : nullptr, nullptr, plan.epsilon);
        if (!std::isfinite(S)) return false;
        if (form.trials) {
            const double n = b.n[i];
            E = E * n;
            S = S * (n * n);
        }
        if (K == 1) {
            M = E;
            V = S;
            continue;
        }
        const double pi = plan.prior[k];
        if (pi != 0.0) M += pi * E;
        V += pi * (E * E + S);
    }
    if (K > 1) V -= M * M;
    if (plan.weightAt >= 0 && b.w[i] != 1.0) V = V * (1.0 / b.w[i]);
    if (!std::isfinite(M) || !std::isfinite(V) || V == 0.0) return false;
    const double r = y - M;
    double value = r * r / V;
    if (plan.frequencyAt >= 0) value *= b.nu[i];
    *term = value;
    return std::isfinite(value);
}

// The terms of the first `count` rows of a block added to *sum in row order: the number
// of rows before the first that is not ordinary (whose term is not added).
int32_t addTerms(const LikBlockPlan& plan, const LikBlockMeanColumns& b, int32_t count, double* sum)
{
    double total = *sum;
    int32_t i = 0;
    for (double term = 0.0; i < count && rowTerm(plan, b, i, &term); ++i) total += term;
    *sum = total;
    return i;
}

}  // namespace

bool likPlanBlockPearson(const WorkerContext* worker, LikBlockPlan* plan)
{
    const EngineState* state = worker->state;
    if (worker->destandardize || !worker->momentScratch || worker->componentMoments) return false;
    if (!state->constantMixing || plan->K != state->componentCount) return false;
    const VariableInfo* y = state->responseVariable;
    plan->levelized = y && y->levelized;
    for (int32_t k = 0; k < plan->K; ++k) {
        const ModelRecord* m = plan->c[k].model;
        const Expected expected = expectedOf(m->spec);
        LikBlockMoments& form = plan->moments[k];
        form.variance = engDensitySlots(m->spec.dist)->variance;
        form.truncated = expected == Expected::WINDOW;
        form.trials = m->usesTrials != 0;
        if (expected == Expected::OTHER || !form.variance) return false;
        // A model that reads trials the rows do not carry has no moments: the general way.
        if (form.trials && plan->trialsAt < 0) return false;
    }
    return true;
}

int64_t likBlockPearsonRuns(WorkerContext* worker, const void* bytes, const uint8_t* rows, int64_t count)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    LikBlockMeanColumns columns;
    double sum = 0.0;
    int64_t taken = 0;
    while (taken < count) {
        const auto rowsInBlock = static_cast<int32_t>(std::min<int64_t>(count - taken, LIK_BLOCK_ROWS));
        int32_t ordinary = likBlockMeans(plan, rows + taken * plan.width, rowsInBlock, &columns);
        ordinary = addTerms(plan, columns, ordinary, &sum);
        taken += ordinary;
        if (ordinary < rowsInBlock) break;
    }
    if (taken > 0) worker->workspace->pearsonPart += sum;
    return taken;
}
