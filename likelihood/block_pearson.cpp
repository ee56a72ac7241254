// The Pearson pass over blocks of stored rows (likelihood/block_kernel.h): the walk of a
// run block by block, on a plan likelihood/block_plan.cpp made.
//
// Per block the columns and each component's mean come from likBlockMeans; then, column
// by column, the predicted moments as scrPredictMoments forms them row by row, with the
// density slots' variance form (its array case, likVarianceArray) for each component's
// variance:
//   E_k = mu_k, or likTruncatedMean(mu_k) for a truncated code
//   S_k = the variance form at E_k and mu_k (its scale, its trials where it reads them)
//   E_k := E_k n, S_k := S_k n^2 for a model that reads trials
//   M = sum_k pi_k E_k, V = sum_k pi_k (E_k^2 + S_k) - M^2 (one component: E_1 and S_1)
//   V := V (1 / w)
//   term = (y - M)^2 / V, times nu when the rows carry a frequency.
// Each step takes only the rows before the first that an earlier step found irregular.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/variance.h"

namespace {

// The scale a component's moments read (its parameter), or none; the truncated mean
// reads a missing one where the component has none, as the predicted moments give it.
const double* scaleOf(const LikBlockComponent& c) { return c.scaled ? &c.phi : nullptr; }

constexpr double kNoScale = MISSING_DOT;

// A block's moments: per component its expected responses and variances (on the
// response scale), the mixture's M and V, and the rows' terms.
struct MomentColumns {
    alignas(64) double E[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double S[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double M[LIK_BLOCK_ROWS];
    alignas(64) double V[LIK_BLOCK_ROWS];
    alignas(64) double term[LIK_BLOCK_ROWS];
};

// The sum of value(i) over the first `count` rows, in four running sums (each pair of
// them a vector), added in pairs at the end.
template <class Value>
double laneSum(int32_t count, Value value)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += value(i);
        s1 += value(i + 1);
        s2 += value(i + 2);
        s3 += value(i + 3);
    }
    for (; i < count; ++i) s0 += value(i);
    return (s0 + s1) + (s2 + s3);
}

// Whether v is an infinity or NaN (missing values among them): v times 0 is not 0.
inline bool notFinite(double v) { return !(v * 0.0 == 0.0); }

// The number of the first `count` values of x before the first that is not finite: the
// sum of the values times 0 (NaN when one is not finite), a search only then.
int32_t finitePrefix(const double* x, int32_t count)
{
    if (!std::isnan(laneSum(count, [x](int32_t i) { return x[i] * 0.0; }))) return count;
    return static_cast<int32_t>(std::find_if(x, x + count, notFinite) - x);
}

// Component k's expected responses and variances over the first `count` rows into the
// moments' columns (*E: the component's E column, which is its means' column when the
// expected response is the mean and no trials scale it): the number of rows before the
// first whose E or S is not finite.
int32_t componentMoments(const LikBlockPlan& plan, int32_t k, const LikBlockMeanColumns& b, int32_t count,
                         MomentColumns* m, const double** E)
{
    const LikBlockComponent& c = plan.c[k];
    const LikBlockMoments& form = plan.moments[k];
    const double* scale = scaleOf(c);
    const double* mu = b.mu[k];
    double* e = m->E[k];
    double* S = m->S[k];
    if (form.truncated)
        for (int32_t i = 0; i < count; ++i)
            e[i] = likTruncatedMean(c.model, mu[i], scale ? scale : &kNoScale, plan.epsilon);
    const double* expected = form.truncated ? e : mu;
    count = finitePrefix(expected, count);
    form.array(form.variance, c.model, scale, expected, mu, form.trials ? b.n : nullptr, S, count, plan.epsilon);
    count = finitePrefix(S, count);
    *E = expected;
    if (!form.trials) return count;
    // On the response scale of the trials.
    const double* __restrict n = b.n;
    for (int32_t i = 0; i < count; ++i) {
        e[i] = expected[i] * n[i];
        S[i] = S[i] * (n[i] * n[i]);
    }
    *E = e;
    return count;
}

// The terms of the first `count` rows of a block into m->term: the number of rows
// before the first that is not ordinary (its moments or term missing or not finite,
// its variance 0, a negative levelized response).
int32_t blockTerms(const LikBlockPlan& plan, const LikBlockMeanColumns& b, int32_t count, MomentColumns* m)
{
    const int32_t K = plan.K;
    const double* __restrict y = b.y;
    if (plan.levelized) count = static_cast<int32_t>(std::find_if(y, y + count, [](double v) { return v < 0.0; }) - y);
    const double* E[LIK_BLOCK_COMPONENTS];
    for (int32_t k = 0; k < K && count > 0; ++k) count = componentMoments(plan, k, b, count, m, &E[k]);
    if (count < 1) return 0;
    // The mixture's M and V, V divided by the weight; one component stands alone.
    double* __restrict M = m->M;
    double* __restrict V = m->V;
    if (K == 1) {
        std::copy_n(E[0], count, M);
        std::copy_n(m->S[0], count, V);
    } else {
        std::fill_n(M, count, 0.0);
        std::fill_n(V, count, 0.0);
        for (int32_t k = 0; k < K; ++k) {
            const double pi = plan.prior[k];
            const double* __restrict e = E[k];
            const double* __restrict S = m->S[k];
            if (pi != 0.0)
                for (int32_t i = 0; i < count; ++i) M[i] += pi * e[i];
            for (int32_t i = 0; i < count; ++i) V[i] += pi * (e[i] * e[i] + S[i]);
        }
        for (int32_t i = 0; i < count; ++i) V[i] -= M[i] * M[i];
    }
    if (plan.weightAt >= 0) {
        const double* __restrict w = b.w;
        for (int32_t i = 0; i < count; ++i) V[i] = V[i] * (1.0 / w[i]);
    }
    // Rows whose M or V is not finite or whose V is 0 end the block: a NaN in the probe's
    // sum, a search only then.
    constexpr double kIrregular = std::numeric_limits<double>::quiet_NaN();
    const double probe = laneSum(count, [M, V](int32_t i) {
        return M[i] * 0.0 + V[i] * 0.0 + (V[i] == 0.0 ? kIrregular : 0.0);
    });
    for (int32_t i = 0; std::isnan(probe) && i < count; ++i)
        if (notFinite(M[i]) || notFinite(V[i]) || V[i] == 0.0) {
            count = i;
            break;
        }
    // (y - M)^2 / V, times the frequency.
    double* __restrict term = m->term;
    for (int32_t i = 0; i < count; ++i) {
        const double r = y[i] - M[i];
        term[i] = r * r / V[i];
    }
    if (plan.frequencyAt >= 0) {
        const double* __restrict nu = b.nu;
        for (int32_t i = 0; i < count; ++i) term[i] *= nu[i];
    }
    return finitePrefix(term, count);
}

}  // namespace

int64_t likBlockPearsonRuns(WorkerContext* worker, const void* bytes, const uint8_t* rows, int64_t count)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    LikBlockMeanColumns columns;
    likBlockUnstoredColumns(plan, &columns);
    MomentColumns moments;
    double sum = 0.0;
    int64_t taken = 0;
    while (taken < count) {
        const auto rowsInBlock = static_cast<int32_t>(std::min<int64_t>(count - taken, LIK_BLOCK_ROWS));
        int32_t ordinary = likBlockMeans(plan, rows + taken * plan.width, rowsInBlock, &columns);
        ordinary = blockTerms(plan, columns, ordinary, &moments);
        const double* term = moments.term;
        sum += laneSum(ordinary, [term](int32_t i) { return term[i]; });
        taken += ordinary;
        if (ordinary < rowsInBlock) break;
    }
    if (taken > 0) worker->workspace->pearsonPart += sum;
    return taken;
}
