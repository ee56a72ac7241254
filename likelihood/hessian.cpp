// One row's contribution to the packed Hessian of the objective, -nu d2l/dtheta_a
// dtheta_b, together with its gradient, right after likObservationLogLikelihood has left
// the row's values in the workspace.
//
// Storage: the workspace's hessian is the packed lower triangle of the p x p matrix,
// element (a, b), a >= b, at numPackedIndex(a, b); only that triangle is written. The
// worker clears it at the start of the pass and the task engine adds the workers'
// matrices.
//
// Notation: post_k = r_k / sigma is the posterior of component k; a block's score g is
// d1 (mean) or scaleScratch[0] (scale), its design factor u the design value x[index]
// (mean) or 1 (scale); e_ab is the block's second derivative of the pair (d2 for two
// means, scaleScratch[2] for a mean and the scale, scaleScratch[1] for the scale twice).
// A mixing parameter of logit j has the factor z[index] of the probability model's
// design (1 for the intercept alone). Every element is u_a u_b E with:
// - one component: E = e_ab;
// - a mixture, two parameters of component c: post_c ((1 - post_c) g_a g_b + e_ab); of
//   components c != d: -post_c g_a post_d g_b; logit j with component d:
//   post_d g (delta_jd - post_j); logits j and i: post_j (delta_ji - post_i) -
//   pi_j (delta_ji - pi_i). Two components whose prior probabilities are both positive
//   take the probability model's own link instead, pi_0 = h(eta): with J = h', h'' and
//   D = post_0 / pi_0 - post_1 / pi_1, the logit pair gives h'' D - J^2 D^2 and
//   component d gives +-J post_0 post_1 (1 / pi_0 + 1 / pi_1) g (+ for d = 0);
// - a known component k: e_ab of k's own block, and for the logits the second
//   derivatives of lg(pi_k) (-pi_j (delta_ji - pi_i), or for two components
//   (h'' - J^2 / pi_0) / pi_0 and (-h'' - J^2 / pi_1) / pi_1);
// - the binomial cluster model, whose two components share the mean parameters and
//   whose densities depend on pi_0 as well: each block of the matrix is the posterior
//   mean of the two components' second derivatives plus the posterior covariance of
//   their first derivatives.
// The posterior-weighted sums come from the relative weights of the log-sum-exp, never
// from raw densities. Nothing is allocated per row.
#include <cmath>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"

namespace {

// Where the probability model's parameters lie and what multiplies them in this row.
struct MixingDesign {
    int32_t offset = 0;         // first parameter of logit 0
    const double* z = nullptr;  // design values of the row; null: the intercept alone
};

// What one row needs to form the elements of the mixture case.
struct Row {
    const ThreadWorkspace* ws;
    int32_t K;
    int32_t known;        // the known component, or -1
    MixingDesign mix;
    int32_t mixWidth;     // design values per logit
    double inverseSigma;  // 1 / sigma
    bool twoByLink;       // two components, both prior probabilities positive
    double J, h2;         // dpi_0/deta and d2pi_0/deta2 (two components)
    double D;             // post_0 / pi_0 - post_1 / pi_1 (two components)
    double epsilon;
};

// Parameters whose terms a row of the mixture case keeps in locals.
constexpr int32_t kRowTerms = 256;

// One parameter's part of an element: its kind, its block or logit, u and g.
struct Term {
    int32_t kind = 0;
    int32_t c = 0;
    double u = 1.0;
    double g = 0.0;
};

bool categoryFamily(uint32_t code)
{
    return engDistribution(code)->categoryBlocks != 0 || code == DIST_MULTINOMIAL_CLUSTER;
}

// H[a][b] -= v for any order of a and b.
void subtractSymmetric(double* H, int32_t a, int32_t b, double v)
{
    H[a >= b ? numPackedIndex(a, b) : numPackedIndex(b, a)] -= v;
}

bool inside(const ThreadWorkspace* ws, int64_t first, int64_t count)
{
    return first >= 0 && count >= 0 && first + count <= ws->parameterCount;
}

MixingDesign mixingDesign(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ModelRecord* prob = state->probabilityModel;
    MixingDesign m;
    if (!prob) {
        m.offset = worker->workspace->parameterCount - (worker->components - 1);
        return m;
    }
    m.offset = prob->meanOffset;
    // Under constant mixing the predictor of a logit is its intercept alone, as in the
    // gradient.
    if (!state->constantMixing && worker->probX) m.z = worker->probX;
    return m;
}

// The mixing factor of design position `index` (-1: the intercept alone).
double mixingFactor(const Row& row, int32_t index)
{
    if (index < 0) return 1.0;
    return row.mix.z ? row.mix.z[index] : (index == 0 ? 1.0 : 0.0);
}

double post(const Row& row, int32_t k)
{
    return row.ws->relWeight[k] * row.inverseSigma;
}

// Fills t for descriptor d; false when the descriptor names no block, logit or design
// position of this fit.
bool describe(const Row& row, const ParameterDescriptor& d, Term* t)
{
    t->kind = d.kind;
    t->c = d.component;
    if (d.kind == PARM_MIXING) {
        if (d.component < 0 || d.component > row.K - 2 || d.blockIndex >= row.mixWidth) return false;
        t->u = mixingFactor(row, d.blockIndex);
        return true;
    }
    if (d.component < 0 || d.component >= row.K || d.component >= row.ws->blockCount) return false;
    const ComponentBlock& b = row.ws->blocks[d.component];
    if (d.kind == PARM_MEAN) {
        if (d.blockIndex < 0 || d.blockIndex >= b.meanParams || !b.x) return false;
        t->u = b.x[d.blockIndex];
        t->g = b.d1;
        return true;
    }
    if (d.kind != PARM_SCALE || !b.scaleScratch) return false;
    t->u = 1.0;
    t->g = b.scaleScratch[0];
    return true;
}

// The block's second derivative of a pair of its mean and scale parameters.
double blockSecond(const ComponentBlock& b, const Term& x, const Term& y)
{
    if (x.kind == PARM_MEAN && y.kind == PARM_MEAN) return b.d2;
    if (!b.scaleScratch) return 0.0;
    return x.kind == PARM_SCALE && y.kind == PARM_SCALE ? b.scaleScratch[1] : b.scaleScratch[2];
}

// Second derivative of lg(pi_k) for two components under the link (the tangent of the
// clamped logarithm below epsilon has no curvature of its own).
double knownTwoComponents(const Row& row, int32_t k)
{
    const double pk = row.ws->priorMixing[k];
    const double sign = k == 0 ? 1.0 : -1.0;
    if (!(pk > row.epsilon)) return sign * row.h2 / row.epsilon;
    return (sign * row.h2 - row.J * row.J / pk) / pk;
}

double mixingPair(const Row& row, int32_t j, int32_t i)
{
    const double* pi = row.ws->priorMixing;
    const double delta = j == i ? 1.0 : 0.0;
    const double prior = pi[j] * (delta - pi[i]);
    if (row.known >= 0) return row.K == 2 ? knownTwoComponents(row, row.known) : -prior;
    if (row.twoByLink) return row.h2 * row.D - row.J * row.J * row.D * row.D;
    return post(row, j) * (delta - post(row, i)) - prior;
}

double mixingWithComponent(const Row& row, const Term& mix, const Term& t)
{
    if (row.known >= 0) return 0.0;
    if (row.twoByLink) {
        const double* pi = row.ws->priorMixing;
        const double e = post(row, 0) * post(row, 1) * (1.0 / pi[0] + 1.0 / pi[1]) * row.J * t.g;
        return t.c == 0 ? e : -e;
    }
    return post(row, t.c) * t.g * ((mix.c == t.c ? 1.0 : 0.0) - post(row, mix.c));
}

double componentPair(const Row& row, const Term& a, const Term& b)
{
    if (row.known >= 0)
        return a.c == row.known && b.c == row.known ? blockSecond(row.ws->blocks[a.c], a, b) : 0.0;
    if (a.c != b.c) return -post(row, a.c) * a.g * post(row, b.c) * b.g;
    const double P = post(row, a.c);
    return P * ((1.0 - P) * a.g * b.g + blockSecond(row.ws->blocks[a.c], a, b));
}

double element(const Row& row, const Term& a, const Term& b)
{
    const bool mixA = a.kind == PARM_MIXING, mixB = b.kind == PARM_MIXING;
    if (mixA && mixB) return mixingPair(row, a.c, b.c);
    if (mixA) return mixingWithComponent(row, a, b);
    if (mixB) return mixingWithComponent(row, b, a);
    return componentPair(row, a, b);
}

// One component: the block's own second derivatives, in the effect-level row mode
// through the parameters its levels give.
void oneComponent(WorkerContext* worker, double nu)
{
    ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock& b = ws->blocks[0];
    const ModelRecord* model = b.model;
    double* H = ws->hessian;
    const bool scale = model->hasScale && b.scaleScratch && inside(ws, b.scaleOffset, 1);
    const double S = nu * b.d2;
    if (model->hasEffects && worker->state->effectLevelRows) {
        const DesignInfo* design = model->spec.design;
        const int32_t effects = design ? design->effectCount : 0;
        for (int32_t e = 0; e < effects; ++e) {
            const int32_t ce = likEffectLevelParameter(model, b.x[e]);
            if (ce < 0 || !inside(ws, b.meanOffset + ce, 1)) continue;
            if (scale) subtractSymmetric(H, b.scaleOffset, b.meanOffset + ce, nu * b.scaleScratch[2]);
            // Two effects whose levels give one parameter both count on its diagonal: the
            // pair (e, f) stands for (f, e) as well there.
            for (int32_t f = 0; f <= e; ++f) {
                const int32_t cf = likEffectLevelParameter(model, b.x[f]);
                if (cf >= 0 && inside(ws, b.meanOffset + cf, 1))
                    subtractSymmetric(H, b.meanOffset + ce, b.meanOffset + cf, f < e && cf == ce ? 2.0 * S : S);
            }
        }
    } else if (model->hasEffects && inside(ws, b.meanOffset, b.meanParams)) {
        for (int32_t i = 0; i < b.meanParams; ++i) {
            if (S != 0.0)
                for (int32_t j = 0; j <= i; ++j)
                    subtractSymmetric(H, b.meanOffset + i, b.meanOffset + j, S * b.x[i] * b.x[j]);
            if (scale) subtractSymmetric(H, b.scaleOffset, b.meanOffset + i, nu * b.scaleScratch[2] * b.x[i]);
        }
    }
    if (scale) subtractSymmetric(H, b.scaleOffset, b.scaleOffset, nu * b.scaleScratch[1]);
}

// The binomial cluster model: the mean parameters of block 0 that both components share,
// then the probability model's.
void binomialCluster(WorkerContext* worker, double factor)
{
    ThreadWorkspace* ws = worker->workspace;
    const ComponentBlock* B = ws->blocks;
    const auto* c0 = static_cast<const double*>(B[0].clusterScratch);
    const auto* c1 = static_cast<const double*>(B[1].clusterScratch);
    const int32_t n = B[0].meanParams;
    const ModelRecord* prob = worker->state->probabilityModel;
    const MixingDesign mix = mixingDesign(worker);
    const int32_t m = prob ? prob->meanParams : 1;
    if (!c0 || !c1 || !inside(ws, B[0].meanOffset, n) || !inside(ws, mix.offset, m)) return;

    const double* pi = ws->priorMixing;
    const double J = ws->mixingJacobian[0], h2 = ws->mixingSecond;
    const double s = ws->sigma != 0.0 ? ws->sigma : 1.110223024625157e-16;
    const double q = (s - 1.0) / s;  // posterior of the other component O
    const int32_t M = ws->maxComponent, O = 1 - M;
    const double* c[2] = {c0, c1};
    const double d[2] = {B[0].d1, B[1].d1};
    const double f[2] = {B[0].d2, B[1].d2};
    const double A[2] = {1.0 / pi[0] + c0[0], c1[0] - 1.0 / pi[1]};
    const double second[2] = {(c0[3] + 1.0 / pi[0]) * h2 + J * J * (c0[1] - 1.0 / (pi[0] * pi[0])),
                              (c1[3] - 1.0 / pi[1]) * h2 + J * J * (c1[1] - 1.0 / (pi[1] * pi[1]))};
    const double covariance = q / s;  // post_M post_O
    const double spread = d[O] - d[M];
    const double G = (A[O] - A[M]) * J;
    const double a = factor * (f[M] + q * (f[O] - f[M]) + covariance * spread * spread);
    const double b = factor * (J * (c[M][2] + q * (c[O][2] - c[M][2])) + covariance * spread * G);
    const double t = factor * (covariance * G * G + second[M] + q * (second[O] - second[M]));

    const double* x = B[0].x;
    double* H = ws->hessian;
    const int32_t o = B[0].meanOffset;
    const auto z = [&mix](int32_t i) { return mix.z ? mix.z[i] : (i == 0 ? 1.0 : 0.0); };
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) subtractSymmetric(H, o + i, o + j, a * x[i] * x[j]);
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < n; ++j) subtractSymmetric(H, mix.offset + i, o + j, b * z(i) * x[j]);
        for (int32_t l = 0; l <= i; ++l) subtractSymmetric(H, mix.offset + i, mix.offset + l, t * z(i) * z(l));
    }
}

// Any other mixture: every element of the lower triangle from the two descriptors.
void mixture(WorkerContext* worker, double factor)
{
    ThreadWorkspace* ws = worker->workspace;
    const EngineState* state = worker->state;
    const ParameterDescriptor* info = state->workers[0]->workspace->parameterInfo;
    const double* pi = ws->priorMixing;
    Row row{};
    row.ws = ws;
    row.K = worker->components;
    row.known = likKnownComponent(worker);
    row.mix = mixingDesign(worker);
    row.mixWidth = state->probabilityModel ? state->probabilityModel->meanParams : 1;
    row.inverseSigma = 1.0 / ws->sigma;
    row.epsilon = state->options.tolerances->epsilon;
    if (row.K == 2) {
        row.J = ws->mixingJacobian[0];
        row.h2 = ws->mixingSecond;
        row.twoByLink = row.known < 0 && pi[0] != 0.0 && pi[1] != 0.0;
        if (row.twoByLink) row.D = post(row, 0) / pi[0] - post(row, 1) / pi[1];
    }
    double* H = ws->hessian;
    const int32_t p = ws->parameterCount;
    // Each parameter's term once per row, not once per element: the first kRowTerms in
    // locals, any beyond them worked out afresh for each element.
    Term terms[kRowTerms];
    bool described[kRowTerms];
    const int32_t kept = p < kRowTerms ? p : kRowTerms;
    for (int32_t a = 0; a < kept; ++a) described[a] = describe(row, info[a], &terms[a]);
    const auto term = [&](int32_t a, Term* t) {
        if (a >= kept) return describe(row, info[a], t);
        *t = terms[a];
        return described[a];
    };
    for (int32_t a = 0; a < p; ++a) {
        Term ta;
        if (!term(a, &ta)) continue;
        double* line = H + numPackedIndex(a, 0);
        for (int32_t b = 0; b <= a; ++b) {
            Term tb;
            if (!term(b, &tb)) continue;
            const double E = element(row, ta, tb);
            if (E != 0.0) line[b] -= factor * E * ta.u * tb.u;
        }
    }
}

// Two blocks of one model that share a parameter: the descriptors name one block per
// parameter, so the Hessian would miss the other block's terms.
bool sharesParameters(const ThreadWorkspace* ws, int32_t blocks)
{
    for (int32_t i = 1; i < blocks; ++i) {
        const ComponentBlock& a = ws->blocks[i - 1];
        const ComponentBlock& b = ws->blocks[i];
        if (a.model != b.model) continue;
        if (a.model->hasScale && a.scaleOffset == b.scaleOffset) return true;
        if (a.model->hasEffects && a.meanParams > 0 && a.meanOffset == b.meanOffset) return true;
    }
    return false;
}

}  // namespace

bool likHessianDefined(const WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (!ws->hessian || ws->hessianCapacity < ws->parameterCount || K < 1 || ws->blockCount < K) return false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel && categoryFamily(m->spec.dist)) return false;
    if (K == 1) return true;
    if (!ws->mixingJacobian) return false;
    if (state->modelType == MTYPE_BINC) return K == 2;
    const WorkerContext* first = state->workerCount > 0 ? state->workers[0] : nullptr;
    if (!first || !first->workspace || !first->workspace->parameterInfo) return false;
    return !sharesParameters(ws, K);
}

Status likAccumulateHessian(WorkerContext* worker)
{
    const EngineState* state = worker->state;
    const int32_t K = worker->components;
    const double nu = worker->frequency ? *worker->frequency : 1.0;
    const double w = worker->weight ? *worker->weight : 1.0;
    likAccumulateGradient(worker);
    if (K == 1) {
        oneComponent(worker, nu);
    } else if (state->modelType == MTYPE_BINC) {
        binomialCluster(worker, nu * w);
    } else {
        mixture(worker, nu);
    }
    return 0;
}

