// The row kernel over blocks of stored rows (likelihood/block_kernel.h): the plan of a
// pass, made once per pass, and the walk of a run block by block.
#include "likelihood/block_kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "likelihood/array_math.h"
#include "likelihood/densities.h"
#include "likelihood/density_kernels.h"
#include "likelihood/likelihood.h"
#include "likelihood/links.h"
#include "likelihood/mixing.h"
#include "likelihood/mixture_sum.h"
#include "numeric/sweep.h"

static_assert(sizeof(LikBlockPlan) <= TASK_RUN_PLAN_BYTES, "a plan fits the worker's plan bytes");
static_assert(alignof(LikBlockPlan) <= CACHE_LINE_BYTES);

namespace {

// The exponent's bits of a double: all set for an infinity and a NaN.
constexpr uint64_t EXPONENT_BITS = 0x7FF0000000000000ull;
constexpr uint64_t MAGNITUDE_BITS = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t SIGN_BIT = 0x8000000000000000ull;

// The byte offset of a slot of the worker's row buffer in a stored row, -1 for no slot;
// whether n doubles at an offset lie inside a stored row of width bytes.
int64_t slotAt(const WorkerContext* worker, const void* slot)
{
    return slot ? static_cast<const uint8_t*>(slot) - worker->row : -1;
}

bool inside(int64_t at, int64_t n, int64_t width)
{
    return at >= 0 && n >= 0 && at + 8 * n <= width;
}

double valueAt(const uint8_t* row, int64_t at)
{
    double value;
    std::memcpy(&value, row + at, sizeof value);
    return value;
}

// The coefficients of a component: its design's, and the intercept's alone.
int32_t coefficients(const LikBlockComponent& c)
{
    return c.columns + (c.intercept ? 1 : 0);
}

// Component k of the worker's prepared pass into plan->c[k]: false when its block does
// not fit the kernel.
bool planComponent(const WorkerContext* worker, int32_t k, int64_t width, LikBlockPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock& b = ws->blocks[k];
    const ModelRecord* m = b.model;
    if (!m || m->spec.isProbabilityModel || !m->hasEffects || b.dataScaleMean) return false;
    if (b.blockNumber != k || b.category != 0 || m->spec.dist == DIST_CONSTANT) return false;
    const DensitySlots* slots = engDensitySlots(m->spec.dist);
    if (!slots->scalar || !slots->array) return false;
    LikBlockComponent& c = plan->c[k];
    c.model = m;
    // The identity link of an intercept alone reads no design value: a column of ones.
    c.intercept = b.identityKind6 != 0;
    c.columns = c.intercept ? 0 : b.meanParams;
    const int32_t params = coefficients(c);
    if (b.meanOffset < 0 || params < 1 || int64_t{b.meanOffset} + params > ws->parameterCount) return false;
    c.beta = ws->parameters + b.meanOffset;
    c.xAt = c.intercept ? -1 : slotAt(worker, b.x);
    if (!c.intercept && !inside(c.xAt, c.columns, width)) return false;
    c.offsetAt = -1;
    if (worker->offsets && m->offsetVariable) {
        if (m->modelIndex < 1) return false;
        c.offsetAt = slotAt(worker, worker->offsets + (m->modelIndex - 1));
        if (!inside(c.offsetAt, 1, width)) return false;
    }
    c.validAt = worker->valid ? slotAt(worker, worker->valid + b.modelIndex) : -1;
    if (worker->valid && (c.validAt < 0 || c.validAt >= width)) return false;
    c.identity = c.intercept || m->spec.link == LINK_IDENTITY;
    c.canonical = likCanonicalCase(m);
    c.scaled = m->hasScale != 0;
    if (c.scaled) {
        if (b.scaleOffset < 0 || b.scaleOffset >= ws->parameterCount || !b.scaleScratch || engIsMissing(b.lgScale))
            return false;
        c.phi = ws->parameters[b.scaleOffset];
        c.lgPhi = b.lgScale;
    }
    c.logPrior = ws->logPrior[k];
    if (engIsMissing(c.logPrior)) return false;
    c.scalar = slots->scalar;
    c.array = slots->array;
    c.sumAt = plan->sums;
    plan->sums += params + (c.scaled ? 1 : 0);
    return plan->sums <= LIK_BLOCK_SUMS;
}

// What every row of component c shares as its density case's arguments.
DensityArgs commonArgs(const LikBlockPlan& plan, const LikBlockComponent& c)
{
    DensityArgs a;
    a.epsilon = plan.epsilon;
    a.logZero = plan.logZero;
    a.optimizerTolerance = plan.optimizerTolerance;
    a.statement = &c.model->spec;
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
    double mixing[LIK_BLOCK_COMPONENTS];
    double gradient[LIK_BLOCK_SUMS];
};

// Whether component c's predictor is the same in every row: its intercept alone, no
// offset.
bool levelPredictor(const LikBlockComponent& c)
{
    return c.intercept && c.offsetAt < 0;
}

// The columns of a block.
struct BlockColumns {
    alignas(64) double y[LIK_BLOCK_ROWS];
    alignas(64) double w[LIK_BLOCK_ROWS];
    alignas(64) double nu[LIK_BLOCK_ROWS];
    alignas(64) double n[LIK_BLOCK_ROWS];
    alignas(64) double eta[LIK_BLOCK_ROWS];
    alignas(64) double mu[LIK_BLOCK_ROWS];
    alignas(64) double slope[LIK_BLOCK_ROWS];
    alignas(64) double curve[LIK_BLOCK_ROWS];  // d2mu/deta2, a Hessian pass's
    alignas(64) uint8_t irregular[LIK_BLOCK_ROWS];
    alignas(64) double x[LIK_BLOCK_DESIGN_COLUMNS][LIK_BLOCK_ROWS];
    // The predictor of each component whose predictor is the same in every row
    // (levelPredictor), filled once per run.
    alignas(64) double level[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double logDensity[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double d1[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double dPhi[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    // The mixture sum: the relative weights r_k = E(lambda_k - lambda_max), s (the sum of
    // the others') and l.
    alignas(64) double relative[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double others[LIK_BLOCK_ROWS];
    alignas(64) double logLik[LIK_BLOCK_ROWS];
    // A Hessian pass's: per component the second derivatives of log f (by eta twice, by
    // eta and phi, by phi twice) and the posteriors; a pair of groups' weights and their
    // products with a design column.
    alignas(64) double d2[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double dEtaPhi[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double dPhiPhi[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double post[LIK_BLOCK_COMPONENTS][LIK_BLOCK_ROWS];
    alignas(64) double weight[LIK_BLOCK_ROWS];
    alignas(64) double product[LIK_BLOCK_ROWS];
};

// A sum over the rows of a block in four partial sums, row i into lane i % 4 (and the
// rows after the last four into lane 0), so that no addition waits on the one before;
// the lanes are added in a fixed order at the end.
struct LaneSum {
    double lane[4] = {};
    double total() const { return (lane[0] + lane[1]) + (lane[2] + lane[3]); }
};

// The sum of x[0..n).
double blockSum(const double* x, int32_t n)
{
    LaneSum s;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t l = 0; l < 4; ++l) s.lane[l] += x[i + l];
    for (; i < n; ++i) s.lane[0] += x[i];
    return s.total();
}

// The sum of the products x[i] y[i] over [0, n).
double blockProduct(const double* x, const double* y, int32_t n)
{
    LaneSum s;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t l = 0; l < 4; ++l) s.lane[l] += x[i + l] * y[i + l];
    for (; i < n; ++i) s.lane[0] += x[i] * y[i];
    return s.total();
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

// The rows' values into the columns: the number of rows before the first that is not
// ordinary (a missing value, a weight that is not positive, a row invalid for a model).
// Every row is read and flagged without a branch, one stored value after the other (a
// value the rows do not store keeps the run's column of ones); the first flag ends the
// block.
int32_t gatherRows(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, BlockColumns* b)
{
    const int64_t width = plan.width;
    uint8_t* __restrict irregular = b->irregular;
    {
        const int32_t marks = plan.marks;
        int64_t mark[LIK_BLOCK_COMPONENTS];
        std::copy_n(plan.mark, marks, mark);
        const uint8_t* row = rows;
        for (int32_t i = 0; i < count; ++i, row += width) {
            const double y = valueAt(row, plan.yAt);
            bool flag = engIsMissing(y);
            for (int32_t m = 0; m < marks; ++m) flag |= row[mark[m]] == 0;
            irregular[i] = flag;
            b->y[i] = y;
        }
    }
    // A missing weight is a NaN, which the quiet test of w > 0 finds as well.
    if (plan.weightAt >= 0)
        for (int32_t i = 0; i < count; ++i) {
            const double w = valueAt(rows + i * width, plan.weightAt);
            irregular[i] |= !std::isgreater(w, 0.0);
            b->w[i] = w;
        }
    for (const auto& [at, column] : {std::pair{plan.frequencyAt, b->nu}, std::pair{plan.trialsAt, b->n}}) {
        if (at < 0) continue;
        for (int32_t i = 0; i < count; ++i) {
            const double v = valueAt(rows + i * width, at);
            irregular[i] |= engIsMissing(v);
            column[i] = v;
        }
    }
    return firstFlagged(irregular, count);
}

// The design values of the first `count` rows into the block's design columns, each
// distinct design once.
void gatherDesigns(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, BlockColumns* b)
{
    const int64_t width = plan.width;
    double* column = b->x[0];
    for (int32_t d = 0; d < plan.designs; ++d)
        for (int32_t j = 0; j < plan.designWidth[d]; ++j, column += LIK_BLOCK_ROWS) {
            const uint8_t* x = rows + plan.designXAt[d] + 8 * int64_t{j};
            for (int32_t i = 0; i < count; ++i) column[i] = valueAt(x, i * width);
        }
}

// x . beta of component c's design values in a row (not of an intercept alone), summed
// in the order of the columns, as designProducts sums them.
double designProduct(const LikBlockComponent& c, const uint8_t* row)
{
    double eta = 0.0;
    for (int32_t j = 0; j < c.columns; ++j) eta += valueAt(row, c.xAt + 8 * int64_t{j}) * c.beta[j];
    return eta;
}

// The design products of component c over the first `count` rows into eta, column after
// column of the block's gathered design: one pass over the block per coefficient.
void designProducts(const LikBlockComponent& c, const BlockColumns& b, int32_t count, double* __restrict eta)
{
    std::fill_n(eta, count, 0.0);
    for (int32_t j = 0; j < c.columns; ++j) {
        const double* __restrict x = b.x[c.designAt + j];
        const double beta = c.beta[j];
        for (int32_t i = 0; i < count; ++i) eta[i] += x[i] * beta;
    }
}

// The linear predictor of component c in a row: the design product, the offset added.
double predictor(const LikBlockComponent& c, const uint8_t* row)
{
    double eta = c.intercept ? c.beta[0] : designProduct(c, row);
    if (c.offsetAt >= 0) eta += valueAt(row, c.offsetAt);
    return eta;
}

// Component k's second derivatives of a Hessian pass by the predictor, as
// likStoreDerivatives forms them (before d1 is taken by the predictor): with x = dmu/deta
// and wx = d2mu/deta2 (1 and 0 on the identity link, 0 and 0 on the canonical one),
// d2 = wx dlog f/dmu + x^2 d2 log f/dmu2 unless the case gave it by eta, the cross term
// x d2 log f/dmu dphi.
void secondDerivativesByEta(const LikBlockComponent& c, bool byEta, int32_t count, BlockColumns* b, int32_t k)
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

// Component k's predictors, means and densities over the first `count` rows: the number
// of rows before the first whose predictor, mean or density is not ordinary.
int32_t componentColumns(const LikBlockPlan& plan, int32_t k, const uint8_t* rows, int32_t count, BlockColumns* b)
{
    const LikBlockComponent& c = plan.c[k];
    const bool slope = plan.gradient && !c.canonical;
    const bool curve = plan.hessian && !c.canonical;
    // The design product, the offset column added; a predictor the same in every row, the
    // run's column of it.
    const double* eta = b->eta;
    if (levelPredictor(c)) {
        eta = b->level[k];
        if (std::isnan(c.beta[0])) return 0;
    } else {
        if (c.intercept)
            std::fill_n(b->eta, count, c.beta[0]);
        else
            designProducts(c, *b, count, b->eta);
        if (c.offsetAt >= 0)
            for (int32_t i = 0; i < count; ++i) b->eta[i] += valueAt(rows + i * plan.width, c.offsetAt);
        count = likArrayFirstNaN(b->eta, count);
    }
    // The mean through the link (the identity's is the predictor, its slope 1) and its slope.
    const double* mu = c.identity ? eta : b->mu;
    if (!c.identity) {
        likArrayInverseLink(c.model, eta, b->mu, count, plan.epsilon);
        count = firstMissing(b->mu, count);
        if (slope) {
            for (int32_t i = 0; i < count; ++i)
                b->slope[i] = likInverseLinkDerivative(c.model, b->mu[i], eta[i], plan.epsilon);
            count = firstMissing(b->slope, count);
        }
        if (curve) {
            for (int32_t i = 0; i < count; ++i)
                b->curve[i] = likInverseLinkSecondDerivative(c.model, b->mu[i], eta[i], plan.epsilon);
            count = firstMissing(b->curve, count);
        }
    }
    if (count < 1) return 0;
    DensityColumn column;
    column.count = count;
    column.y = b->y;
    column.n = plan.trialsAt >= 0 ? b->n : nullptr;
    column.w = plan.weightAt >= 0 ? b->w : nullptr;
    column.mu = mu;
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
    const int32_t ordinary = firstFlagged(b->irregular, count);
    if (plan.hessian) secondDerivativesByEta(c, column.byEta, ordinary, b, k);
    if (slope && !c.identity && !column.byEta)
        for (int32_t i = 0; i < ordinary; ++i) b->d1[k][i] *= b->slope[i];
    return ordinary;
}

// The log-sum-exp over components of each of the first `count` rows, as
// likSumComponents forms it, by the array primitive.
void sumComponents(const LikBlockPlan& plan, int32_t count, BlockColumns* b)
{
    const double* logDensity[LIK_BLOCK_COMPONENTS];
    double* relative[LIK_BLOCK_COMPONENTS];
    double logPrior[LIK_BLOCK_COMPONENTS];
    for (int32_t k = 0; k < plan.K; ++k) {
        logDensity[k] = b->logDensity[k];
        relative[k] = b->relative[k];
        logPrior[k] = plan.c[k].logPrior;
    }
    likArrayMixtureSum(logDensity, logPrior, plan.K, count, relative, b->others, b->logLik);
}

// The weights of the pair of groups A >= B over the first `count` rows into w (the
// elements of likelihood/block_kernel.h, each times nu).
void pairWeights(const LikBlockPlan& plan, const BlockColumns& b, int32_t A, int32_t B, int32_t count,
                 double* __restrict w)
{
    const int32_t K = plan.K;
    const double* __restrict nu = b.nu;
    // A group's score: d1 for the coefficients, dPhi for the scale.
    const auto score = [&b, K](int32_t group) { return group < K ? b.d1[group] : b.dPhi[group - K]; };
    if (A < 2 * K) {
        const int32_t c = A % K, d = B % K;
        const double* __restrict ga = score(A);
        const double* __restrict gb = score(B);
        const double* __restrict pc = b.post[c];
        const double* __restrict pd = b.post[d];
        if (c != d) {
            for (int32_t i = 0; i < count; ++i) w[i] = -nu[i] * (pc[i] * ga[i]) * (pd[i] * gb[i]);
            return;
        }
        const double* __restrict e = A < K ? b.d2[c] : B < K ? b.dEtaPhi[c] : b.dPhiPhi[c];
        for (int32_t i = 0; i < count; ++i) w[i] = nu[i] * pc[i] * ((1.0 - pc[i]) * ga[i] * gb[i] + e[i]);
        return;
    }
    const int32_t j = A - 2 * K;
    const double* __restrict p0 = b.post[0];
    const double* __restrict p1 = b.post[1];
    const double inverse0 = 1.0 / plan.prior[0], inverse1 = K >= 2 ? 1.0 / plan.prior[1] : 0.0;
    if (B < 2 * K) {
        const int32_t d = B % K;
        const double* __restrict g = score(B);
        if (plan.twoComponentMixing) {
            const double factor = (inverse0 + inverse1) * plan.jacobian * (d == 0 ? 1.0 : -1.0);
            for (int32_t i = 0; i < count; ++i) w[i] = nu[i] * (p0[i] * p1[i] * factor * g[i]);
            return;
        }
        const double* __restrict pd = b.post[d];
        const double* __restrict pj = b.post[j];
        const double delta = j == d ? 1.0 : 0.0;
        for (int32_t i = 0; i < count; ++i) w[i] = nu[i] * (pd[i] * g[i] * (delta - pj[i]));
        return;
    }
    if (plan.twoComponentMixing) {
        const double J = plan.jacobian, h2 = plan.mixingSecond;
        for (int32_t i = 0; i < count; ++i) {
            const double D = p0[i] * inverse0 - p1[i] * inverse1;
            w[i] = nu[i] * (h2 * D - J * J * D * D);
        }
        return;
    }
    const int32_t l = B - 2 * K;
    const double delta = j == l ? 1.0 : 0.0;
    const double prior = plan.prior[j] * (delta - plan.prior[l]);
    const double* __restrict pj = b.post[j];
    const double* __restrict pl = b.post[l];
    for (int32_t i = 0; i < count; ++i) w[i] = nu[i] * (pj[i] * (delta - pl[i]) - prior);
}

// The Hessian's terms of the first `count` rows subtracted from the packed matrix H: per
// pair of groups its weights, per pair of their parameters the weights' sum times the
// two design columns.
void addHessian(const LikBlockPlan& plan, int32_t count, BlockColumns* b, double* H)
{
    const int32_t K = plan.K;
    {
        double* __restrict inverse = b->weight;
        const double* __restrict others = b->others;
        for (int32_t i = 0; i < count; ++i) inverse[i] = 1.0 / (others[i] + 1.0);
        for (int32_t k = 0; k < K; ++k) {
            double* __restrict post = b->post[k];
            const double* __restrict relative = b->relative[k];
            for (int32_t i = 0; i < count; ++i) post[i] = relative[i] * inverse[i];
        }
    }
    const int32_t groups = 3 * K - 1;
    const int16_t* first = plan.groupFirst;
    for (int32_t A = 0; A < groups; ++A) {
        if (first[A] == first[A + 1]) continue;
        for (int32_t B = 0; B <= A; ++B) {
            if (first[B] == first[B + 1]) continue;
            pairWeights(plan, *b, A, B, count, b->weight);
            for (int32_t ta = first[A]; ta < first[A + 1]; ++ta) {
                const LikBlockTerm& a = plan.term[ta];
                const double* weighted = b->weight;
                if (a.column >= 0) {
                    double* __restrict product = b->product;
                    const double* __restrict w = b->weight;
                    const double* __restrict x = b->x[a.column];
                    for (int32_t i = 0; i < count; ++i) product[i] = w[i] * x[i];
                    weighted = product;
                }
                const int32_t last = A == B ? ta + 1 : first[B + 1];
                for (int32_t tb = first[B]; tb < last; ++tb) {
                    const LikBlockTerm& t = plan.term[tb];
                    const double sum = t.column >= 0 ? blockProduct(weighted, b->x[t.column], count)
                                                     : blockSum(weighted, count);
                    const int32_t p = std::max(a.parameter, t.parameter), q = std::min(a.parameter, t.parameter);
                    H[numPackedIndex(p, q)] -= sum;
                }
            }
        }
    }
}

// The terms of the first `count` rows added to the run's sums, column by column: the
// number of rows before the first whose weighted log likelihood is not finite (none of
// whose terms is added). The gradient of a component's coefficients is the design's
// transpose times the column of weighted derivatives nu post_k dlog f_k/deta.
int32_t addRows(const LikBlockPlan& plan, int32_t count, BlockColumns* b, RunSums* s)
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
    s->objective += blockSum(b->logLik, count);
    for (int32_t k = 0; k < K; ++k) s->componentLogLik[k] += blockSum(b->logDensity[k], count);
    if (!plan.gradient) return count;
    if (plan.hessian) addHessian(plan, count, b, s->hessian);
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
        const double* __restrict d1 = b->d1[k];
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
            g[j] -= blockProduct(b->x[c.designAt + j], mean, count);
        if (c.scaled) g[coefficients(c)] -= scales.total();
    }
    // The mixing terms from the sums of the posteriors times nu: post_0 / pi_0 - post_1 /
    // pi_1 of the two-component form, else post_j - nu pi_j.
    if (plan.twoComponentMixing) {
        s->mixing[0] += postSum[0] * plan.inversePrior[0] - postSum[1] * plan.inversePrior[1];
        return count;
    }
    const double frequency = K > 1 ? blockSum(b->nu, count) : 0.0;
    for (int32_t j = 0; j < K - 1; ++j) s->mixing[j] += postSum[j] - frequency * plan.prior[j];
    return count;
}

// The ordinary rows of a block from its first on, their terms added to the run's sums:
// the number taken.
int32_t takeBlock(const LikBlockPlan& plan, const uint8_t* rows, int32_t count, BlockColumns* b, RunSums* s)
{
    int32_t ordinary = gatherRows(plan, rows, count, b);
    gatherDesigns(plan, rows, ordinary, b);
    for (int32_t k = 0; k < plan.K && ordinary > 0; ++k) ordinary = componentColumns(plan, k, rows, ordinary, b);
    if (ordinary < 1) return 0;
    sumComponents(plan, ordinary, b);
    return addRows(plan, ordinary, b, s);
}

// The values the general path leaves in the workspace and the blocks after a row,
// formed for the run's last row.
void leaveLastRow(WorkerContext* worker, const LikBlockPlan& plan, const uint8_t* row)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = plan.K;
    const double w = plan.weightAt >= 0 ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        ComponentBlock& block = ws->blocks[k];
        DensityArgs a = commonArgs(plan, c);
        a.y = valueAt(row, plan.yAt);
        a.n = plan.trialsAt >= 0 ? valueAt(row, plan.trialsAt) : 1.0;
        a.w = w;
        block.eta = predictor(c, row);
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
        ws->logJoint[k] = c.logPrior + v.logDensity;
    }
    LikMixtureSum sum;
    likSumComponents(ws->logJoint, ws->relWeight, K, &sum);
    ws->maxComponent = sum.top;
    ws->sigma = sum.sigma;
    ws->logLik = sum.logLik;
    ws->weightedLogLik = sum.logLik * nu;
    // One component: the row leaves its log density times the frequency.
    if (K == 1) ws->logDensity[0] = ws->weightedLogLik;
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
    for (int32_t k = 0; k < K; ++k) {
        const LikBlockComponent& c = plan.c[k];
        const ComponentBlock& b = ws->blocks[k];
        const double* g = s.gradient + c.sumAt;
        const int32_t params = coefficients(c);
        for (int32_t j = 0; j < params; ++j) ws->gradient[b.meanOffset + j] += g[j];
        if (c.scaled) ws->gradient[b.scaleOffset] += g[params];
    }
    if (plan.twoComponentMixing) {
        likSubtractMixingGradient(worker, 0, s.mixing[0] * plan.jacobian);
        return;
    }
    for (int32_t j = 0; j < K - 1; ++j) likSubtractMixingGradient(worker, j, s.mixing[j]);
}

// Parameter `at` of the Hessian as the general path names it, into *t: the
// coefficient j of component c (design position j: its gathered column, or ones for the
// intercept alone), c's scale, or logit j (under constant mixing the factor of its
// intercept is 1 and of any other position 0: no term). False when it names nothing
// of this fit (no term, as the general path skips it); *fits false when the kernel
// cannot form it.
bool hessianTerm(const WorkerContext* worker, const LikBlockPlan& plan, int32_t at, const ParameterDescriptor& d,
                 LikBlockTerm* t, bool* fits)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = plan.K;
    t->parameter = at;
    t->column = -1;
    if (d.kind == PARM_MIXING) {
        const int32_t width = state->probabilityModel ? state->probabilityModel->meanParams : 1;
        if (d.component < 0 || d.component > K - 2 || d.blockIndex >= width || d.blockIndex > 0) return false;
        t->group = static_cast<int16_t>(2 * K + d.component);
        return true;
    }
    if (d.component < 0 || d.component >= K || d.component >= ws->blockCount) return false;
    const ComponentBlock& b = ws->blocks[d.component];
    const LikBlockComponent& c = plan.c[d.component];
    if (d.kind == PARM_MEAN) {
        if (d.blockIndex < 0 || d.blockIndex >= b.meanParams || !b.x) return false;
        *fits = d.blockIndex < coefficients(c) && b.meanOffset + d.blockIndex == at;
        t->group = static_cast<int16_t>(d.component);
        if (!c.intercept) t->column = static_cast<int16_t>(c.designAt + d.blockIndex);
        return true;
    }
    if (d.kind != PARM_SCALE || !b.scaleScratch) return false;
    *fits = c.scaled && b.scaleOffset == at;
    t->group = static_cast<int16_t>(K + d.component);
    return true;
}

// A Hessian pass's parameters into the plan, ordered by group: those the descriptors
// name (every parameter of a mixture), or one component's coefficients and scale. False
// when the fit has no Hessian or the kernel cannot form one of its parameters.
bool planHessian(const WorkerContext* worker, LikBlockPlan* plan)
{
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = plan->K;
    const int32_t p = ws->parameterCount;
    if (!ws->hessian || !likHessianDefined(worker) || p > LIK_BLOCK_HESSIAN_TERMS) return false;
    plan->mixingSecond = ws->mixingSecond;
    LikBlockTerm named[LIK_BLOCK_HESSIAN_TERMS];
    int32_t n = 0;
    if (K == 1) {
        // One component: its block's own parameters.
        const LikBlockComponent& c = plan->c[0];
        const ComponentBlock& b = ws->blocks[0];
        for (int32_t j = 0; j < coefficients(c); ++j)
            named[n++] = LikBlockTerm{b.meanOffset + j, static_cast<int16_t>(c.intercept ? -1 : c.designAt + j), 0};
        if (c.scaled && b.scaleScratch && b.scaleOffset >= 0 && b.scaleOffset < p)
            named[n++] = LikBlockTerm{b.scaleOffset, -1, 1};
    } else {
        const ParameterDescriptor* info = state->workers[0]->workspace->parameterInfo;
        for (int32_t a = 0; a < p; ++a) {
            bool fits = true;
            if (!hessianTerm(worker, *plan, a, info[a], &named[n], &fits)) continue;
            if (!fits) return false;
            ++n;
        }
    }
    // Ordered by group, each group's in the order of the parameters.
    const int32_t groups = 3 * K - 1;
    plan->terms = 0;
    for (int32_t g = 0; g < groups; ++g) {
        plan->groupFirst[g] = static_cast<int16_t>(plan->terms);
        for (int32_t i = 0; i < n; ++i)
            if (named[i].group == g) plan->term[plan->terms++] = named[i];
    }
    plan->groupFirst[groups] = static_cast<int16_t>(plan->terms);
    return true;
}

}  // namespace

bool likPlanBlockRuns(WorkerContext* worker, int64_t width, void* bytes)
{
    auto* plan = new (bytes) LikBlockPlan();
    const ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    if (!ws || !ws->passPrepared || !ws->constantLogPrior) return false;
    if (worker->task != TASK_OBJECTIVE && worker->task != TASK_GRADIENT && worker->task != TASK_HESSIAN) return false;
    plan->hessian = worker->task == TASK_HESSIAN;
    plan->gradient = worker->task == TASK_GRADIENT || plan->hessian;
    if (K < 1 || K > LIK_BLOCK_COMPONENTS || K != ws->rowBlocks || K > ws->componentSlots) return false;
    if (!ws->logDensity || !ws->logJoint || !ws->relWeight || !ws->componentLogLik || !ws->logPrior ||
        !ws->inversePrior || !ws->priorMixing)
        return false;
    if (plan->gradient && (!ws->gradient || (K >= 2 && !ws->mixingJacobian))) return false;
    if (state->responseCount != 1 || state->effectLevelRows || (state->componentVariable && K >= 2) ||
        state->constantModelCount != 0)
        return false;
    if (state->modelType == MTYPE_BINC || state->modelType == MTYPE_MULC || likClusterDistribution(state)) return false;
    if (worker->modelStatus || !worker->response || !worker->row || likDumpsRows(worker)) return false;
    const ToleranceOptions* tol = state->options.tolerances;
    if (!(tol->epsilon > 0.0)) return false;
    plan->K = K;
    plan->width = width;
    plan->yAt = slotAt(worker, worker->response);
    plan->weightAt = slotAt(worker, worker->weight);
    plan->frequencyAt = slotAt(worker, worker->frequency);
    plan->trialsAt = slotAt(worker, worker->trials);
    if (!inside(plan->yAt, 1, width)) return false;
    for (const int64_t at : {plan->weightAt, plan->frequencyAt, plan->trialsAt})
        if (at >= 0 && !inside(at, 1, width)) return false;
    plan->epsilon = tol->epsilon;
    plan->logZero = tol->logZero;
    plan->optimizerTolerance = tol->optimizerTolerance;
    plan->withConstant = worker->noConstant != 0;
    for (int32_t k = 0; k < K; ++k) {
        plan->prior[k] = ws->priorMixing[k];
        plan->inversePrior[k] = ws->inversePrior[k];
        if (engIsMissing(plan->prior[k])) return false;
    }
    plan->twoComponentMixing = K == 2 && plan->prior[0] != 0.0 && plan->prior[1] != 0.0;
    plan->jacobian = K >= 2 && ws->mixingJacobian ? ws->mixingJacobian[0] : 0.0;
    for (int32_t k = 0; k < K; ++k) {
        if (!planComponent(worker, k, width, plan)) return false;
        // The design it reads, gathered once for all the components that share it.
        LikBlockComponent& c = plan->c[k];
        if (c.columns > 0) {
            int32_t d = 0;
            while (d < plan->designs && (plan->designXAt[d] != c.xAt || plan->designWidth[d] != c.columns)) ++d;
            if (d == plan->designs) {
                if (plan->designColumns + c.columns > LIK_BLOCK_DESIGN_COLUMNS) return false;
                plan->designXAt[d] = c.xAt;
                plan->designWidth[d] = c.columns;
                ++plan->designs;
                plan->designColumns += c.columns;
            }
            c.designAt = 0;
            for (int32_t e = 0; e < d; ++e) c.designAt += plan->designWidth[e];
        }
        // The validity marks the rows are checked at, each once.
        const int64_t mark = plan->c[k].validAt;
        if (mark >= 0 && std::find(plan->mark, plan->mark + plan->marks, mark) == plan->mark + plan->marks)
            plan->mark[plan->marks++] = mark;
    }
    return !plan->hessian || planHessian(worker, plan);
}

namespace {

// The place of the n bytes at stored offset `at` in a packed row, -1 for at = -1.
int64_t movedAt(const LikRunPacking& packing, int64_t at, int64_t bytes)
{
    if (at < 0) return -1;
    for (int32_t i = 0; i < packing.count; ++i) {
        const LikRunRange& r = packing.range[i];
        if (r.from <= at && at + bytes <= r.from + r.bytes) return r.to + (at - r.from);
    }
    return -1;
}

}  // namespace

bool likBlockPacking(const void* bytes, LikRunPacking* packing)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    // The ranges read, in order of their stored offsets, joined where they touch.
    LikRunRange read[4 + 2 * LIK_BLOCK_COMPONENTS];
    int32_t n = 0;
    const auto add = [&](int64_t at, int64_t length) {
        if (at >= 0 && length > 0) read[n++] = LikRunRange{at, 0, length};
    };
    for (const int64_t at : {plan.yAt, plan.weightAt, plan.frequencyAt, plan.trialsAt}) add(at, 8);
    for (int32_t k = 0; k < plan.K; ++k) {
        add(plan.c[k].xAt, 8 * int64_t{plan.c[k].columns});
        add(plan.c[k].offsetAt, 8);
    }
    std::sort(read, read + n, [](const LikRunRange& a, const LikRunRange& b) { return a.from < b.from; });
    LikRunPacking made;
    made.storedWidth = plan.width;
    for (int32_t i = 0; i < n; ++i) {
        LikRunRange* last = made.count > 0 ? &made.range[made.count - 1] : nullptr;
        if (last && read[i].from <= last->from + last->bytes) {
            last->bytes = std::max(last->bytes, read[i].from + read[i].bytes - last->from);
            continue;
        }
        if (made.count == LIK_PACKED_RANGES) return false;
        made.range[made.count++] = read[i];
    }
    int64_t to = 0;
    for (int32_t i = 0; i < made.count; ++i) {
        made.range[i].to = to;
        to += made.range[i].bytes;
    }
    made.width = (to + 7) / 8 * 8;
    if (plan.marks > LIK_PACKED_CHECKS) return false;
    made.marks = plan.marks;
    std::copy_n(plan.mark, plan.marks, made.mark);
    made.responseAt = movedAt(made, plan.yAt, 8);
    if (made.width < 8 || made.width >= plan.width || made.responseAt < 0) return false;
    *packing = made;
    return true;
}

void likMoveBlockPlan(const LikRunPacking& packing, void* bytes)
{
    LikBlockPlan& plan = *static_cast<LikBlockPlan*>(bytes);
    plan.yAt = movedAt(packing, plan.yAt, 8);
    plan.weightAt = movedAt(packing, plan.weightAt, 8);
    plan.frequencyAt = movedAt(packing, plan.frequencyAt, 8);
    plan.trialsAt = movedAt(packing, plan.trialsAt, 8);
    for (int32_t k = 0; k < plan.K; ++k) {
        LikBlockComponent& c = plan.c[k];
        c.xAt = movedAt(packing, c.xAt, 8 * int64_t{c.columns});
        c.offsetAt = movedAt(packing, c.offsetAt, 8);
        c.validAt = -1;
    }
    for (int32_t d = 0; d < plan.designs; ++d) plan.designXAt[d] = movedAt(packing, plan.designXAt[d], 8 * int64_t{plan.designWidth[d]});
    plan.marks = 0;
    plan.width = packing.width;
}

int64_t likBlockRuns(WorkerContext* worker, const void* bytes, const uint8_t* rows, int64_t count)
{
    const LikBlockPlan& plan = *static_cast<const LikBlockPlan*>(bytes);
    RunSums sums;
    std::fill_n(sums.componentLogLik, plan.K, 0.0);
    std::fill_n(sums.mixing, plan.K, 0.0);
    std::fill_n(sums.gradient, plan.sums, 0.0);
    if (plan.hessian) sums.hessian = worker->workspace->hessian;
    BlockColumns columns;
    // The values the rows do not store: 1 in every row.
    for (const auto& [at, column] : {std::pair{plan.weightAt, columns.w}, std::pair{plan.frequencyAt, columns.nu},
                                     std::pair{plan.trialsAt, columns.n}})
        if (at < 0) std::fill_n(column, LIK_BLOCK_ROWS, 1.0);
    for (int32_t k = 0; k < plan.K; ++k)
        if (levelPredictor(plan.c[k])) std::fill_n(columns.level[k], LIK_BLOCK_ROWS, plan.c[k].beta[0]);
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
