// The row kernel over blocks of stored rows (likelihood/block_kernel.h): the walk of a
// run block by block under a plan (likelihood/block_plan.cpp).
#include "likelihood/block_kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/block_columns.h"
#include "likelihood/block_hessian.h"
#include "likelihood/block_sums.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/predictors.h"

namespace {

// The exponent's bits of a double: all set for an infinity and a NaN.
constexpr uint64_t EXPONENT_BITS = 0x7FF0000000000000ull;
constexpr uint64_t MAGNITUDE_BITS = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t SIGN_BIT = 0x8000000000000000ull;

// What every row of component c shares as its density case's arguments.
DensityArgs commonArgs(const LikBlockPlan& plan, const LikBlockComponent& c)
{
    DensityArgs a;
    a.epsilon = plan.epsilon;
    a.logZero = plan.logZero;
    a.optimizerTolerance = plan.optimizerTolerance;
    a.statement = &c.model->spec;
    a.scaleUnit = engScaleUnit(c.model);
    a.order = plan.hessian ? 2 : plan.gradient ? 1 : 0;
    a.withConstant = plan.withConstant;
    a.canonical = c.canonical;
    if (c.scaled) {
        a.phi = c.phi;
        a.lgPhi = c.lgPhi;
        a.lgPhiKnown = true;
    }
    return a;
}

// A run's sums, in the kernel's locals.
struct RunSums {
    double objective = 0.0;
    double* hessian = nullptr;  // a Hessian pass's: the worker's packed matrix
    double componentLogLik[LIK_BLOCK_COMPONENTS];
    double mixing[LIK_BLOCK_SUMS];  // per logit, its mixing design's sums
    double gradient[LIK_BLOCK_SUMS];
};

// Whether component c's predictor is the same in every row: its intercept alone, no
// offset.
bool levelPredictor(const LikBlockComponent& c)
{
    return c.intercept && c.offsetAt < 0;
}

// The number of rows before the first whose flag is set, of n.
int32_t firstFlagged(const uint8_t* flags, int32_t n)
{
    const void* at = std::memchr(flags, 1, static_cast<size_t>(n));
    return at ? static_cast<int32_t>(static_cast<const uint8_t*>(at) - flags) : n;
}

// The number of values before the first missing one of n, as likArrayFirstNaN finds NaNs.
int32_t firstMissing(const double* x, int32_t n)
{
    // The missing bits all set leave t = 0, whose difference with 1 turns the sign bit on.
    uint64_t any = 0;
    for (int32_t i = 0; i < n; ++i) any |= ((~std::bit_cast<uint64_t>(x[i]) & MISSING_TOP_MASK) >> 1) - 1;
    if (!(any & SIGN_BIT)) return n;
    return static_cast<int32_t>(std::find_if(x, x + n, [](double v) { return engIsMissing(v); }) - x);
}

// The rows' values into the columns (a block's: LikBlockColumns, LikBlockMeanColumns): the
// number of rows before the first that is not ordinary (a missing value, a weight that
// is not positive, a row invalid for a response model, a row on a point mass beside a
// continuous response). Every row is read and flagged without a branch, one stored value
// after the other (a value the rows do not store keeps the run's column of ones,
// unstoredColumns); the first flag ends the block.
template <class Columns>
int32_t gatherRows(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, Columns* b)
{
    const int64_t width = plan.width;
    uint8_t* __restrict irregular = b->irregular;
    {
        const int32_t marks = plan.marks;
        int64_t mark[LIK_BLOCK_COMPONENTS];
        std::copy_n(plan.mark, marks, mark);
        // A continuous response on a point mass's value is the mass's row (a density
        // pass's response is the grid's, whose values it takes one at a time).
        const int32_t masses = plan.continuousResponse && !plan.density ? plan.masses : 0;
        double mass[LIK_BLOCK_COMPONENTS];
        std::copy_n(plan.massConstant, masses, mass);
        const double epsilon = plan.epsilon;
        const uint8_t* row = rows;
        for (int32_t i = 0; i < count; ++i, row += width) {
            const double y = likRowValue(row, plan.yAt);
            bool flag = engIsMissing(y);
            for (int32_t m = 0; m < marks; ++m) flag |= row[mark[m]] == 0;
            for (int32_t m = 0; m < masses; ++m) flag |= std::fabs(y - mass[m]) < epsilon;
            irregular[i] = flag;
            b->y[i] = y;
        }
    }
    if (plan.outsideEveryMark)
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* row = rows + i * width;
            bool inside = false;
            for (int32_t k = 0; k < plan.K; ++k) inside |= plan.c[k].validAt < 0 || row[plan.c[k].validAt] != 0;
            irregular[i] |= !inside;
        }
    // A missing weight is a NaN, which the quiet test of w > 0 finds as well.
    if (plan.weightAt >= 0)
        for (int32_t i = 0; i < count; ++i) {
            const double w = likRowValue(rows + i * width, plan.weightAt);
            irregular[i] |= !std::isgreater(w, 0.0);
            b->w[i] = w;
        }
    for (const auto& [at, column] : {std::pair{plan.frequencyAt, b->nu}, std::pair{plan.trialsAt, b->n}}) {
        if (at < 0) continue;
        for (int32_t i = 0; i < count; ++i) {
            const double v = likRowValue(rows + i * width, at);
            irregular[i] |= engIsMissing(v);
            column[i] = v;
        }
    }
    // The known component and the log constants, in the columns that carry them (a
    // Pearson plan has neither).
    if constexpr (requires { b->known; }) {
        if (plan.componentAt >= 0)
            for (int32_t i = 0; i < count; ++i)
                b->known[i] = likComponentOfBound(likRowValue(rows + i * width, plan.componentAt), plan.K);
        for (int32_t j = 0; j < plan.constants; ++j) {
            if (plan.constantAt[j] < 0) continue;
            double* __restrict constant = b->constant[j];
            for (int32_t i = 0; i < count; ++i) constant[i] = likRowValue(rows + i * width, plan.constantAt[j]);
        }
    }
    return firstFlagged(irregular, count);
}

// The columns of the values the rows do not store (weight, frequency, trials): 1 in every
// row, once per run.
template <class Columns>
void unstoredColumns(const LikBlockPlan& plan, Columns* b)
{
    for (const auto& [at, column] :
         {std::pair{plan.weightAt, b->w}, std::pair{plan.frequencyAt, b->nu}, std::pair{plan.trialsAt, b->n}})
        if (at < 0) std::fill_n(column, LIK_BLOCK_ROWS, 1.0);
}

// A category code's counts of the first `count` rows into the block's count columns, as
// the category densities read them: the first m - 1 (or m) from the response slots, the
// last the trials less the others where the rows have trials, then their total. The
// number of rows before the first whose count or total is not finite.
int32_t gatherCounts(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, LikBlockColumns* b)
{
    const int32_t m = plan.categories;
    double* __restrict total = b->counts[m];
    std::copy_n(b->y, count, b->counts[0]);
    std::copy_n(b->y, count, total);
    for (int32_t j = 1; j < plan.responseSlots; ++j) {
        double* __restrict y = b->counts[j];
        for (int32_t i = 0; i < count; ++i) y[i] = likRowValue(rows + i * plan.width, plan.yAt + 8 * int64_t{j});
        // The last count stored is not among the others' sum.
        if (j < m - 1)
            for (int32_t i = 0; i < count; ++i) total[i] += y[i];
    }
    double* __restrict last = b->counts[m - 1];
    if (plan.responseSlots < m)
        for (int32_t i = 0; i < count; ++i) last[i] = b->n[i] - total[i];
    for (int32_t i = 0; i < count; ++i) total[i] += last[i];
    // A NaN or infinite count leaves the total not finite.
    for (int32_t i = 0; i < count; ++i) b->irregular[i] |= !std::isfinite(total[i]);
    count = firstFlagged(b->irregular, count);
    if (plan.withConstant) {
        const double* y[LIK_BLOCK_CATEGORIES + 1];
        for (int32_t j = 0; j <= m; ++j) y[j] = b->counts[j];
        likCategoryCoefficients(plan, m, y, count, b->coefficient);
    }
    return count;
}

// The design values that the effect levels of a row give (the first design's, stored as
// plan.levels column indices) added to x[j * stride], j = 0 ... its width - 1: each
// parameter's the number of effects whose column maps to it (likEffectLevelParameter);
// false when a column maps to none of the design's columns (the general path's
// predictor is missing there).
bool addLevels(const LikBlockPlan& plan, const uint8_t* row, double* x, int64_t stride)
{
    for (int32_t e = 0; e < plan.levels; ++e) {
        const int32_t parameter = likEffectLevelParameter(plan.levelModel, likRowValue(row, plan.designXAt[0] + 8 * int64_t{e}));
        if (parameter == LIK_BAD_LEVEL || parameter >= plan.designWidth[0]) return false;
        if (parameter >= 0) x[parameter * stride] += 1.0;
    }
    return true;
}

// The design values of the first `count` rows into the block's design columns, each
// distinct design once (effect levels expanded): the number of rows before the first
// whose levels give none.
template <class Columns>
int32_t gatherDesigns(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, Columns* b)
{
    const int64_t width = plan.width;
    if (plan.levelModel) {
        for (int32_t j = 0; j < plan.designWidth[0]; ++j) std::fill_n(b->x[j], count, 0.0);
        for (int32_t i = 0; i < count; ++i)
            if (!addLevels(plan, rows + i * width, &b->x[0][i], LIK_BLOCK_ROWS)) {
                count = i;
                break;
            }
    }
    double* column = b->x[0];
    for (int32_t d = 0; d < plan.designs; ++d)
        for (int32_t j = 0; j < plan.designWidth[d]; ++j, column += LIK_BLOCK_ROWS) {
            if (d == 0 && plan.levelModel) continue;
            const uint8_t* x = rows + plan.designXAt[d] + 8 * int64_t{j};
            for (int32_t i = 0; i < count; ++i) column[i] = likRowValue(x, i * width);
        }
    return count;
}

// x . beta of component c's design values in a row (not of an intercept alone), summed
// in the order of the columns, as designProducts sums them.
double designProduct(const LikBlockComponent& c, const uint8_t* row)
{
    double eta = 0.0;
    for (int32_t j = 0; j < c.columns; ++j) eta += likRowValue(row, c.xAt + 8 * int64_t{j}) * c.beta[j];
    return eta;
}

// The products of the block's gathered design columns from `first` on (`columns` of
// them) with the coefficients beta over the first `count` rows into eta, column after
// column: one pass over the block per coefficient.
template <class Columns>
void designProducts(const Columns& b, int32_t first, int32_t columns, const double* beta, int32_t count,
                    double* __restrict eta)
{
    std::fill_n(eta, count, 0.0);
    for (int32_t j = 0; j < columns; ++j) {
        const double* __restrict x = b.x[first + j];
        const double coefficient = beta[j];
        for (int32_t i = 0; i < count; ++i) eta[i] += x[i] * coefficient;
    }
}

// The mixing of two components from the predictors of the first `count` rows (in
// prior[0]): pi_0 = h(eta) by the probability model's link (the logistic 1 / (1 + e^-eta)
// for the logit, with the exponential on the side where it cannot overflow, as
// likLogistic forms it, by the array primitive), pi_1 = 1 - pi_0, their inverses, J and
// h''. The number of rows before the first whose probabilities fail or reach 0 or 1.
int32_t twoComponentMixing(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b)
{
    const ModelRecord* m = plan.mixingModel;
    const uint32_t link = plan.mixingLogit ? LINK_LOGIT : m->spec.link;
    double* __restrict eta = b->prior[0];
    double* __restrict p = b->prior[1];
    if (plan.mixingLogit) {
        double* __restrict e = b->inverse[0];
        for (int32_t i = 0; i < count; ++i) e[i] = -std::fabs(eta[i]);
        likArrayGuardedExp(e, e, count);
        for (int32_t i = 0; i < count; ++i) p[i] = (eta[i] > 0.0 ? 1.0 : e[i]) / (1.0 + e[i]);
    } else {
        for (int32_t i = 0; i < count; ++i) p[i] = likInverseLink(m, eta[i], plan.epsilon);
    }
    for (int32_t i = 0; i < count; ++i) {
        const double pi = p[i];
        double J = 0.0, h2 = 0.0;
        if (plan.gradient) {
            J = plan.mixingLogit ? pi * (1.0 - pi) : likLinkDerivative(link, m->spec.linkPower, pi, eta[i], plan.epsilon);
            if (plan.hessian) h2 = likLinkSecondDerivative(link, m->spec.linkPower, pi, eta[i], plan.epsilon);
        }
        if (std::isnan(pi) || pi == 0.0 || 1.0 - pi == 0.0 || std::isnan(J) || std::isnan(h2)) {
            count = i;
            break;
        }
        b->jacobian[i] = J;
        b->second[i] = h2;
    }
    for (int32_t i = 0; i < count; ++i) {
        const double pi = p[i];
        eta[i] = pi;
        p[i] = 1.0 - pi;
        b->inverse[0][i] = 1.0 / pi;
        b->inverse[1][i] = 1.0 / (1.0 - pi);
    }
    return count;
}

// The pass's constant mixing into every row of the mixing columns, which no block
// changes.
void constantMixingColumns(const LikBlockPlan& plan, LikBlockColumns* b)
{
    for (int32_t k = 0; k < plan.K; ++k) std::fill_n(b->prior[k], LIK_BLOCK_ROWS, plan.prior[k]);
    if (plan.K != 2) return;
    std::fill_n(b->inverse[0], LIK_BLOCK_ROWS, plan.inversePrior[0]);
    std::fill_n(b->inverse[1], LIK_BLOCK_ROWS, plan.inversePrior[1]);
    std::fill_n(b->jacobian, LIK_BLOCK_ROWS, plan.jacobian);
    std::fill_n(b->second, LIK_BLOCK_ROWS, plan.mixingSecond);
}

// The mixing of the first `count` rows into the block's mixing columns (under constant
// mixing they hold it from the run's start): the number of rows before the first whose
// mixing is not ordinary (probabilities that fail, of two components one that is 0; a
// known component whose pi_c is at or below epsilon).
int32_t mixingColumns(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b)
{
    const int32_t K = plan.K;
    if (plan.rowMixing) {
        // The predictor of each logit, the mixing design's product with its coefficients.
        for (int32_t j = 0; j < K - 1; ++j)
            designProducts(*b, plan.mixingColumn, plan.mixingWidth, plan.mixingBeta + j * int64_t{plan.mixingStride},
                           count, b->prior[j]);
        if (K == 2) {
            count = twoComponentMixing(plan, count, b);
        } else {
            for (int32_t i = 0; i < count; ++i) {
                double eta[LIK_BLOCK_COMPONENTS], pi[LIK_BLOCK_COMPONENTS];
                for (int32_t j = 0; j < K - 1; ++j) eta[j] = b->prior[j][i];
                if (likGeneralizedLogits(eta, K, pi) != 0) {
                    count = i;
                    break;
                }
                for (int32_t k = 0; k < K; ++k) b->prior[k][i] = pi[k];
            }
        }
        for (int32_t k = 0; k < K; ++k) likArrayClampedLog(b->prior[k], b->lambda[k], count, plan.epsilon);
    }
    if (plan.componentAt >= 0)
        for (int32_t i = 0; i < count; ++i) {
            const int32_t c = b->known[i];
            if (c >= 0 && !(b->prior[c][i] > plan.epsilon)) return i;
        }
    return count;
}

// The linear predictor of component c in a row: the design product (of the design
// values its effect levels give), the offset added.
double predictor(const LikBlockPlan& plan, const LikBlockComponent& c, const uint8_t* row)
{
    double eta = 0.0;
    if (c.intercept) {
        eta = c.beta[0];
    } else if (plan.levelModel) {
        double x[LIK_BLOCK_DESIGN_COLUMNS] = {};
        addLevels(plan, row, x, 1);
        for (int32_t j = 0; j < c.columns; ++j) eta += x[j] * c.beta[j];
    } else {
        eta = designProduct(c, row);
    }
    if (c.offsetAt >= 0) eta += likRowValue(row, c.offsetAt);
    return eta;
}

// Component k's second derivatives of a Hessian pass by the predictor, as
// likStoreDerivatives forms them (before d1 is taken by the predictor): with x = dmu/deta
// and wx = d2mu/deta2 (1 and 0 on the identity link, 0 and 0 on the canonical one),
// d2 = wx dlog f/dmu + x^2 d2 log f/dmu2 unless the case gave it by eta, the cross term
// x d2 log f/dmu dphi.
void secondDerivativesByEta(const LikBlockComponent& c, bool byEta, int32_t count, LikBlockColumns* b, int32_t k)
{
    if (c.identity && !c.canonical) return;
    double* __restrict d2 = b->d2[k];
    double* __restrict cross = b->dEtaPhi[k];
    if (c.canonical) {
        if (!byEta) std::fill_n(d2, count, 0.0);
        std::fill_n(cross, count, 0.0);
        return;
    }
    const double* __restrict x = b->slope;
    const double* __restrict wx = b->curve;
    const double* __restrict dMu = b->d1[k];
    if (!byEta)
        for (int32_t i = 0; i < count; ++i) d2[i] = wx[i] * dMu[i] + x[i] * x[i] * d2[i];
    for (int32_t i = 0; i < count; ++i) cross[i] *= x[i];
}

// Component k's log densities and their derivatives over the first `count` rows at the
// means mu, by its array case: whether the case gave the derivatives by the predictor.
bool densityColumns(const LikBlockPlan& plan, int32_t k, const double* mu, int32_t count, LikBlockColumns* b)
{
    const LikBlockComponent& c = plan.c[k];
    DensityColumn column;
    column.count = count;
    column.y = b->y;
    column.n = plan.trialsAt >= 0 ? b->n : nullptr;
    column.w = plan.weightAt >= 0 ? b->w : nullptr;
    column.mu = mu;
    if (c.constant >= 0 && plan.constantAt[c.constant] >= 0) column.constant = b->constant[c.constant];
    column.logDensity = b->logDensity[k];
    column.dMu = b->d1[k];
    column.dPhi = b->dPhi[k];
    column.irregular = b->irregular;
    if (plan.hessian) {
        column.dMuMu = b->d2[k];
        column.dMuPhi = b->dEtaPhi[k];
        column.dPhiPhi = b->dPhiPhi[k];
    }
    c.array(c.scalar, commonArgs(plan, c), &column);
    return column.byEta;
}

// The log densities of component k, without parameters, over the first `count` rows,
// from the table at its mean (the run's column of it): logZero in a row invalid for its
// model, as the general path gives any model there; no derivative. The number of rows
// before the first the case fails on.
int32_t parameterlessColumns(const LikBlockPlan& plan, int32_t k, const uint8_t* rows, int32_t count, LikBlockColumns* b)
{
    const LikBlockComponent& c = plan.c[k];
    densityColumns(plan, k, b->level[k], count, b);
    if (c.validAt >= 0)
        for (int32_t i = 0; i < count; ++i)
            if (rows[i * plan.width + c.validAt] == 0) b->logDensity[k][i] = plan.logZero;
    return firstFlagged(b->irregular, count);
}

// Component c's predictors over the first `count` rows into b->eta: the design product,
// the offset column added; the number of rows before the first whose predictor is NaN.
template <class Columns>
int32_t predictors(const LikBlockPlan& plan, const LikBlockComponent& c, const uint8_t* rows, int32_t count,
                   Columns* b)
{
    if (c.intercept) {
        std::fill_n(b->eta, count, c.beta[0]);
    } else {
        designProducts(*b, c.designAt, c.columns, c.beta, count, b->eta);
    }
    if (c.offsetAt >= 0)
        for (int32_t i = 0; i < count; ++i) b->eta[i] += likRowValue(rows + i * plan.width, c.offsetAt);
    return likArrayFirstNaN(b->eta, count);
}

// Component k's predictors and means over the first `count` rows (of a component with
// parameters), with the link's slope and curvature where the pass takes them, the
// means' column into *mean: the number of rows before the first whose predictor, mean,
// slope or curvature is not ordinary. An augmentation pass keeps the predictors and
// means in their columns, a density pass the means, but for those the same in every
// row.
int32_t componentMeans(const LikBlockPlan& plan, int32_t k, const uint8_t* rows, int32_t count, LikBlockColumns* b,
                       const double** mean)
{
    const LikBlockComponent& c = plan.c[k];
    const bool slope = plan.gradient && !c.canonical;
    const bool curve = plan.hessian && !c.canonical;
    // A predictor the same in every row: the run's column of it.
    const double* eta = b->eta;
    if (levelPredictor(c)) {
        eta = b->level[k];
        if (std::isnan(c.beta[0])) return 0;
    } else {
        count = predictors(plan, c, rows, count, b);
    }
    // The mean through the link (the identity's is the predictor, its slope 1) and its slope.
    const double* mu = c.identity ? eta : b->mu;
    if (!c.identity) {
        likArrayInverseLink(c.model, eta, b->mu, count, plan.epsilon);
        count = firstMissing(b->mu, count);
        if (slope) {
            likArrayInverseLinkDerivative(c.model, b->mu, eta, b->slope, count, plan.epsilon);
            count = firstMissing(b->slope, count);
        }
        if (curve) {
            likArrayInverseLinkSecondDerivative(c.model, b->mu, eta, b->curve, count, plan.epsilon);
            count = firstMissing(b->curve, count);
        }
    }
    if (count < 1) return 0;
    if (plan.augment && eta != b->level[k]) std::copy_n(eta, count, b->componentEta[k]);
    if ((plan.augment || plan.density) && mu != b->level[k]) {
        std::copy_n(mu, count, b->componentMean[k]);
        mu = b->componentMean[k];
    }
    *mean = mu;
    return count;
}

// Component k's predictors, means and densities over the first `count` rows: the number
// of rows before the first whose predictor, mean or density is not ordinary.
int32_t componentColumns(const LikBlockPlan& plan, int32_t k, const uint8_t* rows, int32_t count, LikBlockColumns* b)
{
    const LikBlockComponent& c = plan.c[k];
    if (c.parameterless) return parameterlessColumns(plan, k, rows, count, b);
    const bool slope = plan.gradient && !c.canonical;
    const double* mu = nullptr;
    count = componentMeans(plan, k, rows, count, b, &mu);
    if (count < 1) return 0;
    const bool byEta = densityColumns(plan, k, mu, count, b);
    const int32_t ordinary = firstFlagged(b->irregular, count);
    if (plan.hessian) secondDerivativesByEta(c, byEta, ordinary, b, k);
    if (slope && !c.identity && !byEta)
        for (int32_t i = 0; i < ordinary; ++i) b->d1[k][i] *= b->slope[i];
    return ordinary;
}

// Component k of a category code over the first `count` rows: its predictors, one
// design product per category block, and by its category case its log densities and
// their derivatives by each predictor. The number of rows before the first whose
// predictor is NaN or that the case marks.
int32_t categoryColumns(const LikBlockPlan& plan, int32_t k, int32_t count, LikBlockColumns* b)
{
    const int32_t P = plan.predictors;
    const double* eta[LIK_BLOCK_CATEGORIES];
    double* dEta[LIK_BLOCK_CATEGORIES];
    const double* y[LIK_BLOCK_CATEGORIES + 1];
    for (int32_t j = 0; j < P; ++j) {
        const LikBlockPredictor& p = plan.predictor[k * P + j];
        designProducts(*b, p.designAt, p.columns, plan.parameters + p.parameterAt, count, b->categoryEta[j]);
        count = likArrayFirstNaN(b->categoryEta[j], count);
        eta[j] = b->categoryEta[j];
        dEta[j] = b->dEta[k * P + j];
    }
    if (count < 1) return 0;
    for (int32_t j = 0; j <= plan.categories; ++j) y[j] = b->counts[j];
    if (plan.categories == 0) y[0] = b->y;
    LikCategoryColumns column;
    column.count = count;
    column.y = y;
    column.n = b->n;
    column.dPrior = b->dPrior[std::min(k, 1)];
    double* rho[1] = {b->clusterRho};
    if (plan.clusterMixing) {
        column.probability = rho;
        column.clusterBase = b->clusterBase[k];
        column.clusterSelf = b->clusterSelf[k];
    }
    column.w = plan.weightAt >= 0 ? b->w : nullptr;
    column.constant = b->coefficient;
    column.eta = eta;
    column.logDensity = b->logDensity[k];
    column.dEta = plan.gradient ? dEta : nullptr;
    column.dPhi = b->dPhi[k];
    column.irregular = b->irregular;
    column.scratch = &b->category;
    plan.categoryCase(plan, k, &column);
    return firstFlagged(b->irregular, count);
}

// The log-sum-exp over components of each of the first `count` rows, as
// likSumComponents forms it, by the array primitive.
void sumComponents(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b)
{
    const int32_t K = plan.K;
    const double* logDensity[LIK_BLOCK_COMPONENTS];
    double* relative[LIK_BLOCK_COMPONENTS];
    double logPrior[LIK_BLOCK_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        relative[k] = b->relative[k];
        if (plan.rowMixing) {
            // Each row's lg pi_k added to its log density, the primitive's prior 0.
            double* __restrict lambda = b->lambda[k];
            const double* __restrict f = b->logDensity[k];
            for (int32_t i = 0; i < count; ++i) lambda[i] += f[i];
            logDensity[k] = lambda;
            logPrior[k] = 0.0;
        } else {
            logDensity[k] = b->logDensity[k];
            logPrior[k] = plan.c[k].logPrior;
        }
    }
    likArrayMixtureSum(logDensity, logPrior, K, count, relative, b->others, b->logLik);
    if (plan.componentAt < 0) return;
    // A row known to come from component c: l = lambda_c, its posterior 1 for c.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t c = b->known[i];
        if (c < 0) continue;
        for (int32_t k = 0; k < K; ++k) b->relative[k][i] = k == c ? 1.0 : 0.0;
        b->others[i] = 0.0;
        b->logLik[i] = plan.rowMixing ? b->lambda[c][i] : plan.c[c].logPrior + b->logDensity[c][i];
    }
}

// Each component's log likelihood over the first `count` rows: its log densities, of a
// row known to come from component c lambda_c to c alone.
void addComponentLogLik(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b, RunSums* s)
{
    if (plan.componentAt < 0) {
        for (int32_t k = 0; k < plan.K; ++k) s->componentLogLik[k] += likBlockSum(b->logDensity[k], count);
        return;
    }
    double* __restrict term = b->mu;
    for (int32_t k = 0; k < plan.K; ++k) {
        const double lgPi = plan.c[k].logPrior;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t c = b->known[i];
            const double lambda = plan.rowMixing ? b->lambda[k][i] : lgPi + b->logDensity[k][i];
            term[i] = c < 0 ? b->logDensity[k][i] : c == k ? lambda : 0.0;
        }
        s->componentLogLik[k] += likBlockSum(term, count);
    }
}

// Logit j's terms a of the first `count` rows under mixing covariates added to the run's
// mixing sums: the mixing design's transpose times them.
void addMixingTerms(const LikBlockPlan& plan, int32_t j, const double* a, int32_t count, const LikBlockColumns& b,
                    RunSums* s)
{
    double* sums = s->mixing + j * int64_t{plan.mixingWidth};
    for (int32_t m = 0; m < plan.mixingWidth; ++m) sums[m] += likBlockProduct(b.x[plan.mixingColumn + m], a, count);
}

// The multinomial cluster's sums S_q over the first `count` rows, per logit q: nu w
// sum_k post_k C_q[k], C_q[k] the derivative of log f_k by pi_q (pi_{K-1} taking up the
// rest), which with the terms T of category q under the other components (base) and its
// own (self) is (1 - rho) (nu w (Tb_q - Tb_{K-1}) + p_q (Ts_q - Tb_q) - p_{K-1} (Ts_{K-1} -
// Tb_{K-1})), p_k = nu w post_k (the posteriors' column after addRows' first step).
void clusterMixingSums(const LikBlockPlan& plan, int32_t count, const LikBlockColumns& b, double* S)
{
    const int32_t last = plan.K - 1;
    const double* __restrict nu = b.nu;
    const double* __restrict rho = b.clusterRho;
    const double* __restrict baseLast = b.clusterBase[last];
    const double* __restrict selfLast = b.clusterSelf[last];
    const double* __restrict pLast = b.relative[last];
    for (int32_t q = 0; q < last; ++q) {
        const double* __restrict base = b.clusterBase[q];
        const double* __restrict self = b.clusterSelf[q];
        const double* __restrict p = b.relative[q];
        LaneSum sum;
        for (int32_t i = 0; i < count; ++i)
            sum.lane[i & 3] += (1.0 - rho[i]) * (nu[i] * (base[i] - baseLast[i]) + p[i] * (self[i] - base[i]) -
                                                 pLast[i] * (selfLast[i] - baseLast[i]));
        S[q] = sum.total();
    }
}

// The terms of the first `count` rows added to the run's sums, column by column: the
// number of rows before the first whose weighted log likelihood is not finite (none of
// whose terms is added). The gradient of a component's coefficients is the design's
// transpose times the column of weighted derivatives nu post_k dlog f_k/deta.
int32_t addRows(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b, RunSums* s)
{
    const int32_t K = plan.K;
    {
        // Weighted by nu, each checked by its exponent's bits (all ones: not finite).
        double* __restrict logLik = b->logLik;
        const double* __restrict nu = b->nu;
        // |l| at or above the exponent's bits turns the difference's sign bit on.
        uint64_t notFinite = 0;
        for (int32_t i = 0; i < count; ++i) {
            const double l = logLik[i] * nu[i];
            logLik[i] = l;
            notFinite |= (EXPONENT_BITS - 1) - (std::bit_cast<uint64_t>(l) & MAGNITUDE_BITS);
        }
        if (notFinite & SIGN_BIT)
            count = static_cast<int32_t>(
                std::find_if(b->logLik, b->logLik + count, [](double l) { return !std::isfinite(l); }) - b->logLik);
    }
    s->objective += likBlockSum(b->logLik, count);
    addComponentLogLik(plan, count, b, s);
    if (!plan.gradient) return count;
    if (plan.hessian) likBlockHessian(plan, count, b, s->hessian);
    // nu / sigma, then per component the posterior's weight and the weighted derivatives
    // (the columns of the block are distinct arrays).
    double* __restrict weight = b->others;
    const double* __restrict nu = b->nu;
    for (int32_t i = 0; i < count; ++i) weight[i] = nu[i] / (weight[i] + 1.0);
    double postSum[LIK_BLOCK_COMPONENTS];
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        double* g = s->gradient + c.sumAt;
        double* __restrict post = b->relative[k];
        double* __restrict mean = b->eta;
        // A category code's first predictor's derivatives (the others' below).
        const double* __restrict d1 = plan.categoryCase ? b->dEta[k * plan.predictors] : b->d1[k];
        const double* __restrict dPhi = b->dPhi[k];
        // In one pass: the posteriors times nu, the weighted derivatives by eta, and the
        // sums of both and of the weighted derivatives by phi.
        LaneSum posts, means, scales;
        const auto row = [&](int32_t i, int32_t l) {
            const double p = post[i] * weight[i];
            const double m = p * d1[i];
            post[i] = p;
            mean[i] = m;
            posts.lane[l] += p;
            means.lane[l] += m;
            scales.lane[l] += p * dPhi[i];
        };
        int32_t i = 0;
        for (; i + 4 <= count; i += 4)
            for (int32_t l = 0; l < 4; ++l) row(i + l, l);
        for (; i < count; ++i) row(i, 0);
        postSum[k] = posts.total();
        if (c.intercept) g[0] -= means.total();
        for (int32_t j = 0; j < c.columns; ++j)
            g[j] -= likBlockProduct(b->x[c.designAt + j], mean, count);
        if (c.scaled) g[c.coefficients()] -= scales.total();
        for (int32_t j = 0; j < plan.predictors; ++j) {
            const LikBlockPredictor& p = plan.predictor[k * plan.predictors + j];
            const double* weighted = mean;
            if (j > 0) {
                double* __restrict m = b->mu;
                const double* __restrict d = b->dEta[k * plan.predictors + j];
                for (int32_t i = 0; i < count; ++i) m[i] = post[i] * d[i];
                weighted = m;
            }
            double* gp = s->gradient + p.sumAt;
            for (int32_t col = 0; col < p.columns; ++col) gp[col] -= likBlockProduct(b->x[p.designAt + col], weighted, count);
        }
    }
    // The mixing terms from the posteriors times nu: (post_0 / pi_0 - post_1 / pi_1) J of
    // the two-component form, else post_j - nu pi_j. Under constant mixing pi, 1 / pi and
    // J are the run's, so the terms' sums come from the posteriors' sums; under mixing
    // covariates they are each row's, a term a row times the mixing design.
    // The multinomial cluster's densities depend on the mixing probabilities themselves:
    // per logit j pi_j S_j - pi_j sum_q pi_q S_q over the logits q.
    double S[LIK_BLOCK_COMPONENTS] = {};
    if (plan.clusterMixing) clusterMixingSums(plan, count, *b, S);
    if (!plan.rowMixing) {
        if (plan.twoComponentMixing) {
            double D = postSum[0] * plan.inversePrior[0] - postSum[1] * plan.inversePrior[1] + S[0];
            // The binomial cluster's densities depend on pi_0 themselves.
            if (plan.priorDerivative)
                D += likBlockProduct(b->relative[0], b->dPrior[0], count) + likBlockProduct(b->relative[1], b->dPrior[1], count);
            s->mixing[0] += D * plan.jacobian;
            return count;
        }
        const double frequency = K > 1 ? likBlockSum(b->nu, count) : 0.0;
        double weighted = 0.0;
        for (int32_t q = 0; q < K - 1; ++q) weighted += plan.prior[q] * S[q];
        for (int32_t j = 0; j < K - 1; ++j)
            s->mixing[j] += postSum[j] - frequency * plan.prior[j] + plan.prior[j] * (S[j] - weighted);
        return count;
    }
    double* __restrict term = b->mu;
    if (plan.twoComponentMixing) {
        const double* __restrict r0 = b->relative[0];
        const double* __restrict r1 = b->relative[1];
        const double* __restrict inverse0 = b->inverse[0];
        const double* __restrict inverse1 = b->inverse[1];
        const double* __restrict jacobian = b->jacobian;
        for (int32_t i = 0; i < count; ++i) term[i] = (r0[i] * inverse0[i] - r1[i] * inverse1[i]) * jacobian[i];
        addMixingTerms(plan, 0, term, count, *b, s);
        return count;
    }
    for (int32_t j = 0; j < K - 1; ++j) {
        const double* __restrict r = b->relative[j];
        const double* __restrict pi = b->prior[j];
        for (int32_t i = 0; i < count; ++i) term[i] = r[i] - nu[i] * pi[i];
        addMixingTerms(plan, j, term, count, *b, s);
    }
    return count;
}

// The ordinary rows of a block from its first on, their terms added to the run's sums:
// the number taken.
int32_t takeBlock(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, LikBlockColumns* b, RunSums* s)
{
    int32_t ordinary = gatherRows(plan, rows, count, b);
    if (plan.categories > 0) ordinary = gatherCounts(plan, rows, ordinary, b);
    if (plan.mixtureWeight && plan.weightAt >= 0) {
        // The weight counts with the frequency: nu w, or w where the rows store no
        // frequency (each block's rows then in place of the run's ones).
        double* __restrict nu = b->nu;
        const double* __restrict w = b->w;
        if (plan.frequencyAt >= 0)
            for (int32_t i = 0; i < ordinary; ++i) nu[i] *= w[i];
        else
            std::copy_n(w, ordinary, nu);
    }
    ordinary = gatherDesigns(plan, rows, ordinary, b);
    if (plan.rowMixing || plan.componentAt >= 0) ordinary = mixingColumns(plan, ordinary, b);
    for (int32_t k = 0; k < plan.K && ordinary > 0; ++k)
        ordinary = plan.categoryCase ? categoryColumns(plan, k, ordinary, b) : componentColumns(plan, k, rows, ordinary, b);
    if (ordinary < 1) return 0;
    sumComponents(plan, ordinary, b);
    return addRows(plan, ordinary, b, s);
}

// A row's counts as gatherCounts reads them (counts[0 .. m-1], their total counts[m]), of
// a code without categories its response in counts[0].
void rowCounts(const LikBlockPlan& plan, const uint8_t* row, double* counts)
{
    const int32_t m = plan.categories;
    if (m == 0) {
        counts[0] = likRowValue(row, plan.yAt);
        return;
    }
    double sum = 0.0;
    for (int32_t j = 0; j < m - 1; ++j) sum += counts[j] = likRowValue(row, plan.yAt + 8 * int64_t{j});
    counts[m - 1] = plan.responseSlots < m ? likRowValue(row, plan.trialsAt) - sum : likRowValue(row, plan.yAt + 8 * int64_t{m - 1});
    counts[m] = sum + counts[m - 1];
}

// The values the general path leaves in the blocks of a category code's components and
// in the workspace's log densities after a row, formed for the run's last row of weight
// w by the category case: each category block's predictor, probability and (in a
// gradient pass) derivative, the scale's derivative in its component's first block; of
// the binomial cluster each block's mean, success probability and (in a gradient pass)
// derivative by pi_0.
void leaveCategoryComponents(WorkerContext* worker, const LikBlockPlan& plan, const uint8_t* row, double w)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t m = plan.categories, P = plan.predictors;
    double counts[LIK_BLOCK_CATEGORIES + 1];
    const double* y[LIK_BLOCK_CATEGORIES + 1];
    rowCounts(plan, row, counts);
    for (int32_t j = 0; j <= m; ++j) y[j] = &counts[j];
    double coefficient = 0.0;
    if (plan.withConstant && m > 0) likCategoryCoefficients(plan, m, y, 1, &coefficient);
    const double n = plan.trialsAt >= 0 ? likRowValue(row, plan.trialsAt) : 1.0;
    for (int32_t k = 0; k < plan.K; ++k) {
        double eta[LIK_BLOCK_CATEGORIES], d[LIK_BLOCK_CATEGORIES], p[LIK_BLOCK_CATEGORIES];
        const double* etaColumn[LIK_BLOCK_CATEGORIES];
        double* dColumn[LIK_BLOCK_CATEGORIES];
        double* pColumn[LIK_BLOCK_CATEGORIES];
        for (int32_t j = 0; j < P; ++j) {
            const LikBlockPredictor& q = plan.predictor[k * P + j];
            eta[j] = 0.0;
            for (int32_t col = 0; col < q.columns; ++col)
                eta[j] += likRowValue(row, q.xAt + 8 * int64_t{col}) * plan.parameters[q.parameterAt + col];
            etaColumn[j] = &eta[j];
            dColumn[j] = &d[j];
            pColumn[j] = &p[j];
            d[j] = 0.0;
        }
        double logDensity = 0.0, dPhi = 0.0, dPrior = 0.0, location = 0.0, base = 0.0, self = 0.0;
        uint8_t irregular = 0;
        LikCategoryColumns column;
        column.count = 1;
        column.y = y;
        column.n = &n;
        column.dPrior = &dPrior;
        column.location = &location;
        column.clusterBase = &base;
        column.clusterSelf = &self;
        column.w = &w;
        column.constant = &coefficient;
        column.eta = etaColumn;
        column.logDensity = &logDensity;
        column.dEta = plan.gradient ? dColumn : nullptr;
        column.dPhi = &dPhi;
        column.probability = pColumn;
        column.irregular = &irregular;
        // The run's block columns are free again.
        column.scratch = &static_cast<const LikBlockColumns*>(plan.columns)->category;
        plan.categoryCase(plan, k, &column);
        for (int32_t j = 0; j < P; ++j) {
            ComponentBlock& block = ws->blocks[k * P + j];
            block.eta = eta[j];
            block.mean = p[j];
            block.d1 = plan.gradient ? d[j] : 0.0;
            block.d2 = 0.0;
            if (!block.scaleScratch) continue;
            std::fill_n(block.scaleScratch, 3, 0.0);
            if (j == 0 && plan.c[k].scaled && plan.gradient) block.scaleScratch[0] = dPhi;
        }
        if (plan.mixtureWeight) {
            ComponentBlock& block = ws->blocks[k];
            block.location = location;
            auto* out = static_cast<double*>(block.clusterScratch);
            std::fill_n(out, 4, 0.0);
            if (plan.gradient) out[0] = dPrior;
        }
        ws->logDensity[k] = logDensity;
        ws->logJoint[k] = plan.c[k].logPrior + logDensity;
    }
}

// The values the general path leaves in the workspace and the blocks after a row,
// formed for the run's last row.
void leaveLastRow(WorkerContext* worker, const LikBlockPlan& plan, const uint8_t* row)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    const double w = plan.weightAt >= 0 ? likRowValue(row, plan.weightAt) : 1.0;
    // The cluster models' weight counts with the frequency.
    const double nu = (plan.frequencyAt >= 0 ? likRowValue(row, plan.frequencyAt) : 1.0) * (plan.mixtureWeight ? w : 1.0);
    if (plan.rowMixing) {
        // The row's probabilities as the general path forms them, from its mixing design
        // (contiguous in the stored row and in the packed one), with lg pi_k and 1 / pi_k.
        double* const probX = worker->probX;
        worker->probX = reinterpret_cast<double*>(const_cast<uint8_t*>(row + plan.mixingXAt));
        likPriorMixingProbabilities(worker);
        worker->probX = probX;
        for (int32_t k = 0; k < K; ++k) {
            const double pi = ws->priorMixing[k];
            ws->logPrior[k] = numClampedLog(pi, plan.epsilon);
            ws->inversePrior[k] = pi != 0.0 ? 1.0 / pi : 0.0;
        }
    }
    const int32_t known = plan.componentAt >= 0 ? likComponentOfBound(likRowValue(row, plan.componentAt), K) : -1;
    if (plan.categoryCase) leaveCategoryComponents(worker, plan, row, w);
    for (int32_t k = 0; k < K && !plan.categoryCase; ++k) {
        const LikBlockComponent& c = plan.c[k];
        ComponentBlock& block = ws->blocks[k];
        DensityArgs a = commonArgs(plan, c);
        a.y = likRowValue(row, plan.yAt);
        a.n = plan.trialsAt >= 0 ? likRowValue(row, plan.trialsAt) : 1.0;
        a.w = w;
        const double logPrior = plan.rowMixing ? ws->logPrior[k] : c.logPrior;
        if (c.parameterless) {
            // No predictor: the block keeps its mean, its derivatives 0.
            DensityValue v;
            a.mu = block.mean;
            c.scalar(a, &v);
            likStoreDerivatives(&block, v, 0.0, 0.0, a.order);
            ws->logDensity[k] = c.validAt >= 0 && row[c.validAt] == 0 ? plan.logZero : v.logDensity;
            if (known < 0 || known == k) ws->logJoint[k] = logPrior + ws->logDensity[k];
            continue;
        }
        block.eta = predictor(plan, c, row);
        block.mean = a.mu = c.identity ? block.eta : likInverseLink(c.model, block.eta, plan.epsilon);
        const double slope = plan.gradient && !c.canonical
                                 ? (c.identity ? 1.0 : likInverseLinkDerivative(c.model, a.mu, block.eta, plan.epsilon))
                                 : 0.0;
        const double curve = plan.hessian && !c.canonical && !c.identity
                                 ? likInverseLinkSecondDerivative(c.model, a.mu, block.eta, plan.epsilon)
                                 : 0.0;
        DensityValue v;
        c.scalar(a, &v);
        likStoreDerivatives(&block, v, slope, curve, a.order);
        ws->logDensity[k] = v.logDensity;
        // A known row's log joint value of its own component alone, as the general path.
        if (known < 0 || known == k) ws->logJoint[k] = logPrior + v.logDensity;
    }
    if (known >= 0) {
        ws->logLik = ws->logJoint[known];
        ws->weightedLogLik = ws->logLik * nu;
        return;
    }
    LikMixtureSum sum;
    likSumComponents(ws->logJoint, ws->relWeight, K, &sum);
    ws->maxComponent = sum.top;
    ws->sigma = sum.sigma;
    ws->logLik = sum.logLik;
    ws->weightedLogLik = sum.logLik * nu;
    // One component: the row leaves its log density times the frequency.
    if (K == 1) ws->logDensity[0] = ws->weightedLogLik;
    if (plan.clusterMixing) {
        double counts[LIK_BLOCK_CATEGORIES + 1];
        rowCounts(plan, row, counts);
        likLeaveMultinomialCluster(worker, plan, counts, ws->blocks[0].mean);
    }
}

// Adds a run's sums to the workspace.
void addRun(WorkerContext* worker, const LikBlockPlan& plan, const RunSums& s)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    ws->objective -= s.objective;
    for (int32_t k = 0; k < K; ++k) {
        // A single component's log likelihood is the objective's, its rows' log densities
        // times their frequencies.
        const double add = K == 1 ? s.objective : s.componentLogLik[k];
        if (!engIsMissing(ws->componentLogLik[k])) ws->componentLogLik[k] += add;
    }
    if (!plan.gradient) return;
    // A category code's predictors, one per category block, and its components' scales.
    for (int32_t q = 0; q < K * plan.predictors; ++q) {
        const LikBlockPredictor& p = plan.predictor[q];
        for (int32_t j = 0; j < p.columns; ++j) ws->gradient[p.parameterAt + j] += s.gradient[p.sumAt + j];
    }
    for (int32_t k = 0; k < K && plan.categoryCase; ++k)
        if (plan.c[k].scaled) ws->gradient[plan.scaleAt[k]] += s.gradient[plan.c[k].sumAt];
    for (int32_t k = 0; k < K && !plan.categoryCase; ++k) {
        const LikBlockComponent& c = plan.c[k];
        const ComponentBlock& b = ws->blocks[k];
        const double* g = s.gradient + c.sumAt;
        const int32_t params = c.coefficients();
        for (int32_t j = 0; j < params; ++j) ws->gradient[b.meanOffset + j] += g[j];
        if (c.scaled) ws->gradient[b.scaleOffset] += g[params];
    }
    const int32_t logits = plan.twoComponentMixing ? 1 : K - 1;
    if (!plan.rowMixing) {
        for (int32_t j = 0; j < logits; ++j) likSubtractMixingGradient(worker, j, s.mixing[j]);
        return;
    }
    for (int32_t j = 0; j < logits; ++j)
        for (int32_t m = 0; m < plan.mixingWidth; ++m)
            ws->gradient[plan.mixingAt + j * plan.mixingStride + m] -= s.mixing[j * plan.mixingWidth + m];
}

}  // namespace

int32_t likBlockMeans(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, LikBlockMeanColumns* b)
{
    int32_t ordinary = gatherRows(plan, rows, count, b);
    ordinary = gatherDesigns(plan, rows, ordinary, b);
    // A category code's predictors are the category blocks' (likCategoryMeans).
    for (int32_t k = 0; k < plan.K && ordinary > 0 && !plan.categoryCase; ++k) {
        const LikBlockComponent& c = plan.c[k];
        ordinary = predictors(plan, c, rows, ordinary, b);
        double* mu = b->mu[k];
        if (c.identity) {
            std::copy_n(b->eta, ordinary, mu);
            continue;
        }
        likArrayInverseLink(c.model, b->eta, mu, ordinary, plan.epsilon);
        ordinary = firstMissing(mu, ordinary);
    }
    return ordinary;
}

void likBlockUnstoredColumns(const LikBlockPlan& plan, LikBlockMeanColumns* b)
{
    unstoredColumns(plan, b);
}

namespace {

// The columns a run fills once, before its first block: the mixing under constant
// mixing, the values the rows do not store, and the predictors or means the same in
// every row.
void beginRun(const LikBlockPlan& plan, LikBlockColumns* columns)
{
    if (!plan.rowMixing && plan.K >= 2) constantMixingColumns(plan, columns);
    unstoredColumns(plan, columns);
    for (int32_t k = 0; k < plan.K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        if (c.parameterless || levelPredictor(c))
            std::fill_n(columns->level[k], LIK_BLOCK_ROWS, c.parameterless ? c.mean : c.beta[0]);
    }
}

}  // namespace

void likBeginBlockPosteriors(const void* bytes)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    if (plan.columns) beginRun(plan, static_cast<LikBlockColumns*>(plan.columns));
}

int32_t likBlockPosteriors(WorkerContext* worker, const void* bytes, const uint8_t* rows, int32_t count,
                           LikBlockPosteriors* out)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    out->count = 0;
    if (!plan.columns || !plan.augment || count < 1) return 0;
    RunSums sums;
    std::fill_n(sums.componentLogLik, plan.K, 0.0);
    LikBlockColumns& b = *static_cast<LikBlockColumns*>(plan.columns);
    const int32_t taken = takeBlock(plan, rows, std::min(count, LIK_BLOCK_ROWS), &b, &sums);
    if (taken < 1) return 0;
    addRun(worker, plan, sums);
    // post_k = r_k / (1 + s), with r_k the relative weights and s the sum of the others'.
    double* __restrict scale = b.others;
    for (int32_t i = 0; i < taken; ++i) scale[i] = 1.0 / (scale[i] + 1.0);
    for (int32_t k = 0; k < plan.K; ++k) {
        double* __restrict post = b.post[k];
        const double* __restrict relative = b.relative[k];
        for (int32_t i = 0; i < taken; ++i) post[i] = relative[i] * scale[i];
        // A predictor or mean the same in every row stays in the run's column of it.
        const LikBlockComponent& c = plan.c[k];
        const bool level = c.parameterless || levelPredictor(c);
        out->logDensity[k] = b.logDensity[k];
        out->posterior[k] = post;
        out->predictor[k] = level ? b.level[k] : b.componentEta[k];
        out->mean[k] = level && (c.parameterless || c.identity) ? b.level[k] : b.componentMean[k];
    }
    out->count = taken;
    out->y = b.y;
    out->w = b.w;
    out->nu = b.nu;
    out->n = b.n;
    out->weightedLogLik = b.logLik;
    return taken;
}

namespace {

bool continuousComponent(const LikBlockComponent& c)
{
    return engDistribution(c.model->spec.dist)->response == RESPONSE_CONTINUOUS;
}

// Whether the rows' trials bound component c's support (its response at most them).
bool boundedByTrials(const LikBlockPlan& plan, const LikBlockComponent& c)
{
    return plan.trialsAt >= 0 && engDistribution(c.model->spec.dist)->support == SUPPORT_TRIALS;
}

// The column of component k's means a density pass reads: the run's column of a mean
// the same in every row, else the block's.
const double* densityMeans(const LikBlockPlan& plan, int32_t k, const LikBlockColumns& b)
{
    const LikBlockComponent& c = plan.c[k];
    return c.parameterless || (levelPredictor(c) && c.identity) ? b.level[k] : b.componentMean[k];
}

}  // namespace

int32_t likBlockDensityRows(const void* bytes, const uint8_t* rows, int32_t count, LikBlockDensityRows* out)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    *out = LikBlockDensityRows{};
    if (!plan.columns || !plan.density || count < 1) return 0;
    LikBlockColumns& b = *static_cast<LikBlockColumns*>(plan.columns);
    beginRun(plan, &b);
    int32_t ordinary = gatherRows(plan, rows, std::min(count, LIK_BLOCK_ROWS), &b);
    // A row of no positive frequency adds nothing; the general way says so.
    for (int32_t i = 0; i < ordinary; ++i)
        if (!(b.nu[i] > 0.0)) {
            ordinary = i;
            break;
        }
    ordinary = gatherDesigns(plan, rows, ordinary, &b);
    if (plan.rowMixing) ordinary = mixingColumns(plan, ordinary, &b);
    for (int32_t k = 0; k < plan.K && ordinary > 0; ++k) {
        if (plan.c[k].parameterless) continue;
        const double* mean = nullptr;
        ordinary = componentMeans(plan, k, rows, ordinary, &b, &mean);
    }
    if (ordinary < 1) return 0;
    out->count = ordinary;
    out->nu = b.nu;
    out->frequency = likBlockSum(b.nu, ordinary);
    // The weights of each component's density in the sums: nu e^(lg pi_k) in the
    // mixture's (the pass's lg pi_k, or each row's), nu pi_k in its share's; one
    // component's both nu.
    for (int32_t k = 0; k < plan.K; ++k) {
        double* __restrict mixture = b.mixtureWeight[k];
        double* __restrict share = b.shareWeight[k];
        const double* __restrict nu = b.nu;
        if (plan.K == 1) {
            std::copy_n(nu, ordinary, mixture);
            std::copy_n(nu, ordinary, share);
            out->share[k] = out->frequency;
            continue;
        }
        const double* __restrict prior = b.prior[k];
        if (plan.rowMixing) likArrayGuardedExp(b.lambda[k], mixture, ordinary);
        else std::fill_n(mixture, ordinary, std::exp(plan.c[k].logPrior));
        for (int32_t i = 0; i < ordinary; ++i) {
            mixture[i] *= nu[i];
            share[i] = nu[i] * prior[i];
        }
        out->share[k] = likBlockSum(share, ordinary);
    }
    return ordinary;
}

namespace {

// The sums of the block's rows' densities (each component's in its relative column) at
// a grid value into *out.
void densitySums(const LikBlockPlan& plan, const LikBlockColumns& b, int32_t count, LikBlockDensitySums* out)
{
    out->mixture = 0.0;
    for (int32_t k = 0; k < plan.K; ++k) {
        out->mixture += likBlockProduct(b.mixtureWeight[k], b.relative[k], count);
        out->component[k] = plan.K == 1 ? out->mixture : likBlockProduct(b.shareWeight[k], b.relative[k], count);
    }
}

}  // namespace

void likBlockDensitiesAt(const void* bytes, int32_t count, double v, const uint8_t* valid, LikBlockDensitySums* out)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    *out = LikBlockDensitySums{};
    if (!plan.columns || !plan.density || count < 1) return;
    LikBlockColumns& b = *static_cast<LikBlockColumns*>(plan.columns);
    const int32_t K = plan.K;
    std::fill_n(b.y, count, v);
    bool onMass = false;
    for (int32_t m = 0; m < plan.masses; ++m) onMass = onMass || std::fabs(v - plan.massConstant[m]) < plan.epsilon;
    uint8_t* __restrict failed = b.failed;
    bool anyFailed = false;
    // Each component's density f_k into its relative column.
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        double* logDensity = b.logDensity[k];
        if (!valid[k] || (onMass && continuousComponent(c))) {
            std::fill_n(logDensity, count, plan.logZero);
        } else {
            densityColumns(plan, k, densityMeans(plan, k, b), count, &b);
            uint8_t* __restrict irregular = b.irregular;
            // A response beyond a row's trials lies outside that row's support.
            if (boundedByTrials(plan, c))
                for (int32_t i = 0; i < count; ++i)
                    if (!(v <= b.n[i])) {
                        logDensity[i] = plan.logZero;
                        irregular[i] = 0;
                    }
            if (firstFlagged(irregular, count) < count) {
                if (!anyFailed) std::fill_n(failed, count, uint8_t{0});
                anyFailed = true;
                for (int32_t i = 0; i < count; ++i) failed[i] |= irregular[i];
            }
        }
        likArrayGuardedExp(logDensity, b.relative[k], count);
    }
    densitySums(plan, b, count, out);
    bool finite = std::isfinite(out->mixture);
    for (int32_t k = 0; k < K; ++k) finite = finite && std::isfinite(out->component[k]);
    if (!anyFailed && finite) return;
    // A density that is not a number (a NaN, a value beyond the largest exponent) is the
    // general path's to tell; the rows left to the caller add nothing.
    if (!anyFailed) std::fill_n(failed, count, uint8_t{0});
    for (int32_t k = 0; k < K; ++k) {
        const double* f = b.relative[k];
        for (int32_t i = likArrayFirstNaN(f, count); i < count; ++i) failed[i] |= std::isnan(f[i]) ? 1 : 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!failed[i]) continue;
        ++out->failures;
        for (int32_t k = 0; k < K; ++k) b.relative[k][i] = 0.0;
    }
    densitySums(plan, b, count, out);
    out->failed = failed;
}

int64_t likBlockRuns(WorkerContext* worker, const void* bytes, const uint8_t* rows, int64_t count)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    // A plan without the workspace's columns (one no layout was made for) takes no rows:
    // they go the general way.
    if (!plan.columns) return 0;
    RunSums sums;
    std::fill_n(sums.componentLogLik, plan.K, 0.0);
    std::fill_n(sums.mixing, LIK_BLOCK_SUMS, 0.0);
    std::fill_n(sums.gradient, plan.sums, 0.0);
    if (plan.hessian) sums.hessian = worker->workspace->hessian;
    LikBlockColumns& columns = *static_cast<LikBlockColumns*>(plan.columns);
    beginRun(plan, &columns);
    int64_t taken = 0;
    while (taken < count) {
        const auto rowsInBlock = static_cast<int32_t>(std::min<int64_t>(count - taken, LIK_BLOCK_ROWS));
        const int32_t ordinary = takeBlock(plan, rows + taken * plan.width, rowsInBlock, &columns, &sums);
        taken += ordinary;
        if (ordinary < rowsInBlock) break;
    }
    if (taken < 1) return 0;
    addRun(worker, plan, sums);
    leaveLastRow(worker, plan, rows + (taken - 1) * plan.width);
    return taken;
}
