// The Hessian of a block of rows in the row kernel's Hessian pass (likelihood/block_hessian.h).
//
// The elements are those of likelihood/block_kernel.h, per pair of groups A >= B a column
// of weights W and per pair of their parameters -sum_i W_i u_a u_b. Most pairs are outer
// products of two columns of the block, whose sums over the block are formed together:
// - with Z_a = post_c g u_a the score column of a parameter a of component c (g its
//   group's derivative of log f_c, u_a its design column or 1), a pair of two components'
//   parameters gives -sum nu Z_a Z_b;
// - logit j with a parameter b of component d gives sum nu L_jd Z_b, L_jd the logit's
//   column for d (times its design column u, or 1 under constant mixing): 1 - post_j for
//   d = j and -post_j for the others; in the two-component form J post_1 (1/pi_0 + 1/pi_1)
//   for d = 0 and -J post_0 (1/pi_0 + 1/pi_1) for d = 1.
// Per parameter a, nu times its column (the column itself where the rows carry no
// frequency) meets the columns of all its partners of lower groups in one walk over the
// block, four partners at a time, each row's product read once for four sums. The pairs
// within one component (post_c ((1 - post_c) g_a g_b + e_ab)) and of two logits keep a
// column of weights each, as the elements give them; of two single parameters without a
// design column (intercepts alone, scales, logits under constant mixing) the weights are
// summed as they are formed.
// Every element keeps its form (no sum of two parts that cancel), so a block's sums agree
// with the general path's row by row to rounding, however sure the posteriors are.
#include "likelihood/block_hessian.h"

#include <algorithm>

#include "likelihood/block_sums.h"
#include "numeric/sweep.h"

namespace {

// The element of the pair of parameters p and q in the packed matrix.
int64_t packedElement(int32_t p, int32_t q)
{
    return numPackedIndex(std::max(p, q), std::min(p, q));
}

// A group's derivative of log f: dlog f_c/deta for the coefficients of c, dlog f_c/dphi for
// its scale.
const double* groupDerivative(const LikBlockPlan& plan, const LikBlockColumns& b, int32_t group)
{
    return group < plan.K ? b.d1[group] : b.dPhi[group - plan.K];
}

// The posteriors post_k = r_k / (1 + s) of the first `count` rows.
void posteriors(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b)
{
    double* __restrict inverse = b->weight;
    const double* __restrict others = b->others;
    for (int32_t i = 0; i < count; ++i) inverse[i] = 1.0 / (others[i] + 1.0);
    for (int32_t k = 0; k < plan.K; ++k) {
        double* __restrict post = b->post[k];
        const double* __restrict relative = b->relative[k];
        for (int32_t i = 0; i < count; ++i) post[i] = relative[i] * inverse[i];
    }
}

// Each parameter's columns over the first `count` rows into b->score: of a parameter t of
// component c its score column Z_t = post_c g u_t at t; of logit j's parameter t its
// columns L_jd u_t for component j (two components: for 0) at t and for the others at
// plan.terms + t - (the first logit's parameter).
void scoreColumns(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b)
{
    const int32_t K = plan.K;
    const int32_t logits = plan.groupFirst[2 * K];
    for (int32_t t = 0; t < plan.terms; ++t) {
        const LikBlockTerm& term = plan.term[t];
        double* __restrict own = b->score[t];
        if (term.group < 2 * K) {
            const double* __restrict post = b->post[term.group % K];
            const double* __restrict g = groupDerivative(plan, *b, term.group);
            for (int32_t i = 0; i < count; ++i) own[i] = post[i] * g[i];
        } else {
            double* __restrict other = b->score[plan.terms + t - logits];
            if (plan.twoComponentMixing) {
                const double* __restrict p0 = b->post[0];
                const double* __restrict p1 = b->post[1];
                const double* __restrict inverse0 = b->inverse[0];
                const double* __restrict inverse1 = b->inverse[1];
                const double* __restrict jacobian = b->jacobian;
                for (int32_t i = 0; i < count; ++i) {
                    const double f = (inverse0[i] + inverse1[i]) * jacobian[i];
                    own[i] = p1[i] * f;
                    other[i] = -(p0[i] * f);
                }
            } else {
                const double* __restrict post = b->post[term.group - 2 * K];
                for (int32_t i = 0; i < count; ++i) {
                    own[i] = 1.0 - post[i];
                    other[i] = -post[i];
                }
            }
            if (term.column >= 0) {
                const double* __restrict u = b->x[term.column];
                for (int32_t i = 0; i < count; ++i) other[i] *= u[i];
            }
        }
        if (term.column >= 0) {
            const double* __restrict u = b->x[term.column];
            for (int32_t i = 0; i < count; ++i) own[i] *= u[i];
        }
    }
}

// The sums of the products y[i] z_l[i], l = 0 ... 3, over [0, n) into s: y read once for
// the four, each in the lanes of likBlockProduct (held in locals, which stay in
// registers).
void fourProducts(const double* __restrict y, const double* __restrict z0, const double* __restrict z1,
                  const double* __restrict z2, const double* __restrict z3, int32_t n, double* s)
{
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, b0 = 0.0, b1 = 0.0, b2 = 0.0, b3 = 0.0;
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0, d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += y[i] * z0[i], a1 += y[i + 1] * z0[i + 1], a2 += y[i + 2] * z0[i + 2], a3 += y[i + 3] * z0[i + 3];
        b0 += y[i] * z1[i], b1 += y[i + 1] * z1[i + 1], b2 += y[i + 2] * z1[i + 2], b3 += y[i + 3] * z1[i + 3];
        c0 += y[i] * z2[i], c1 += y[i + 1] * z2[i + 1], c2 += y[i + 2] * z2[i + 2], c3 += y[i + 3] * z2[i + 3];
        d0 += y[i] * z3[i], d1 += y[i + 1] * z3[i + 1], d2 += y[i + 2] * z3[i + 2], d3 += y[i + 3] * z3[i + 3];
    }
    for (; i < n; ++i) a0 += y[i] * z0[i], b0 += y[i] * z1[i], c0 += y[i] * z2[i], d0 += y[i] * z3[i];
    s[0] = (a0 + a1) + (a2 + a3);
    s[1] = (b0 + b1) + (b2 + b3);
    s[2] = (c0 + c1) + (c2 + c3);
    s[3] = (d0 + d1) + (d2 + d3);
}

// The sums sum_i y_i Z_t over the first `count` rows of the score columns of the
// `partners` parameters t, times sign, added to their elements with parameter p in H.
void addPartnerProducts(const LikBlockPlan& plan, const LikBlockColumns& b, const double* y, int32_t p,
                        const int32_t* partner, int32_t partners, double sign, int32_t count, double* H)
{
    int32_t n = 0;
    for (; n + 4 <= partners; n += 4) {
        double s[4];
        fourProducts(y, b.score[partner[n]], b.score[partner[n + 1]], b.score[partner[n + 2]], b.score[partner[n + 3]],
                     count, s);
        for (int32_t l = 0; l < 4; ++l) H[packedElement(p, plan.term[partner[n + l]].parameter)] += sign * s[l];
    }
    for (; n < partners; ++n)
        H[packedElement(p, plan.term[partner[n]].parameter)] += sign * likBlockProduct(y, b.score[partner[n]], count);
}

// The outer products over the first `count` rows added to H: per parameter a, nu times
// its column (of a logit, each of its two) against the score columns of its partners in
// lower groups, the parameters of the other components (of a logit, the components'
// parameters that read that column).
void addOuterProducts(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b, double* H)
{
    const int32_t K = plan.K;
    const int32_t logits = plan.groupFirst[2 * K];
    const double* __restrict nu = b->nu;
    double* __restrict y = b->product;
    const bool frequencies = plan.frequencyAt >= 0 || (plan.mixtureWeight && plan.weightAt >= 0);
    int32_t partner[LIK_BLOCK_HESSIAN_TERMS];
    for (int32_t a = 0; a < plan.terms; ++a) {
        const int32_t group = plan.term[a].group;
        const bool logit = group >= 2 * K;
        // A logit reads its own column with the parameters of this component.
        const int32_t own = !logit ? group % K : plan.twoComponentMixing ? 0 : group - 2 * K;
        for (int32_t side = 0; side < (logit ? 2 : 1); ++side) {
            int32_t partners = 0;
            for (int32_t t = 0; t < std::min(logits, a); ++t) {
                const bool same = plan.term[t].group % K == own;
                if (logit ? same == (side == 0) : !same) partner[partners++] = t;
            }
            if (partners == 0) continue;
            const double* __restrict z = b->score[side == 0 ? a : plan.terms + a - logits];
            // Rows without a frequency count once each: nu times the column is the column.
            if (frequencies)
                for (int32_t i = 0; i < count; ++i) y[i] = nu[i] * z[i];
            addPartnerProducts(plan, *b, frequencies ? y : z, plan.term[a].parameter, partner, partners,
                               logit ? -1.0 : 1.0, count, H);
        }
    }
}

// Writes each row's weight into w.
struct StoreWeights {
    double* w;
    int32_t count;
    template <class Weight>
    void operator()(Weight weight) const
    {
        for (int32_t i = 0; i < count; ++i) w[i] = weight(i);
    }
};

// Sums the rows' weights into *sum, in the lanes of likBlockSum.
struct SumWeights {
    double* sum;
    int32_t count;
    template <class Weight>
    void operator()(Weight weight) const
    {
        *sum = likBlockLaneSum(count, weight);
    }
};

// The weights of the pair of groups A >= B, of one component or of two logits, row by row
// to `rows` (StoreWeights, SumWeights): the elements of likelihood/block_kernel.h, each
// times nu.
template <class Rows>
void pairWeights(const LikBlockPlan& plan, const LikBlockColumns& b, int32_t A, int32_t B, Rows rows)
{
    const int32_t K = plan.K;
    const double* __restrict nu = b.nu;
    if (A < 2 * K) {
        const int32_t c = A % K;
        const double* __restrict ga = groupDerivative(plan, b, A);
        const double* __restrict gb = groupDerivative(plan, b, B);
        const double* __restrict pc = b.post[c];
        const double* __restrict e = A < K ? b.d2[c] : B < K ? b.dEtaPhi[c] : b.dPhiPhi[c];
        rows([=](int32_t i) { return nu[i] * pc[i] * ((1.0 - pc[i]) * ga[i] * gb[i] + e[i]); });
        return;
    }
    if (plan.twoComponentMixing) {
        const double* __restrict p0 = b.post[0];
        const double* __restrict p1 = b.post[1];
        const double* __restrict inverse0 = b.inverse[0];
        const double* __restrict inverse1 = b.inverse[1];
        const double* __restrict jacobian = b.jacobian;
        const double* __restrict h2 = b.second;
        rows([=](int32_t i) {
            const double D = p0[i] * inverse0[i] - p1[i] * inverse1[i];
            const double J = jacobian[i];
            return nu[i] * (h2[i] * D - J * J * D * D);
        });
        return;
    }
    const int32_t j = A - 2 * K, l = B - 2 * K;
    const double delta = j == l ? 1.0 : 0.0;
    const double* __restrict pij = b.prior[j];
    const double* __restrict pil = b.prior[l];
    const double* __restrict pj = b.post[j];
    const double* __restrict pl = b.post[l];
    rows([=](int32_t i) { return nu[i] * (pj[i] * (delta - pl[i]) - pij[i] * (delta - pil[i])); });
}

// Whether group A has one parameter, without a design column (an intercept alone, a
// scale, a logit under constant mixing).
bool singleTerm(const LikBlockPlan& plan, int32_t A)
{
    return plan.groupFirst[A + 1] - plan.groupFirst[A] == 1 && plan.term[plan.groupFirst[A]].column < 0;
}

// The terms of the pair of groups A >= B, of one component or of two logits, over the
// first `count` rows subtracted from H: per pair of their parameters the weights' sum
// times the two design columns (of two single parameters without them, the weights'
// sum in the same walk).
void subtractPair(const LikBlockPlan& plan, int32_t A, int32_t B, int32_t count, LikBlockColumns* b, double* H)
{
    const int16_t* first = plan.groupFirst;
    if (singleTerm(plan, A) && singleTerm(plan, B)) {
        double sum = 0.0;
        pairWeights(plan, *b, A, B, SumWeights{&sum, count});
        H[packedElement(plan.term[first[A]].parameter, plan.term[first[B]].parameter)] -= sum;
        return;
    }
    pairWeights(plan, *b, A, B, StoreWeights{b->weight, count});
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
            const double sum = t.column >= 0 ? likBlockProduct(weighted, b->x[t.column], count)
                                             : likBlockSum(weighted, count);
            H[packedElement(a.parameter, t.parameter)] -= sum;
        }
    }
}

}  // namespace

void likBlockHessian(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b, double* H)
{
    const int32_t K = plan.K;
    posteriors(plan, count, b);
    scoreColumns(plan, count, b);
    addOuterProducts(plan, count, b, H);
    // The pairs of groups of one component and of two logits.
    const int32_t groups = 3 * K - 1;
    const int16_t* first = plan.groupFirst;
    for (int32_t A = 0; A < groups; ++A) {
        if (first[A] == first[A + 1]) continue;
        for (int32_t B = 0; B <= A; ++B) {
            const bool paired = A < 2 * K ? B % K == A % K : B >= 2 * K;
            if (paired && first[B] != first[B + 1]) subtractPair(plan, A, B, count, b, H);
        }
    }
}
