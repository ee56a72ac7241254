// The two builds of the kernel of a run of plain rows (likelihood/row_runs.h).
//
// Per row and component k, with v = phi_k / w, e = y - x.beta_k:
//   log f_k = -(e^2 / v + log 2 pi + lg v) / 2,  lambda_k = lg(pi_k) + log f_k,
// the log-sum-exp l = lambda_max + log1p(s) of likSumComponents, and with
// post_k = r_k / sigma and nu the frequency
//   g[mean_k] -= nu post_k (e / v) x,   g[phi_k] -= nu post_k (e^2 / v - 1) / (2 phi_k),
// and the mixing terms (likAccumulatePlainGradient's forms).
//
// The generic build takes one row at a time, and the rows of two components of an
// intercept and a slope at weight 1, the commonest fit, two at a time (takeLines). The
// full build takes four rows at once in the lanes of a vector, with the vector
// exponential and log1p of the Highway library in place of numExp and numLog1p: every
// other operation is the scalar one in the same order, so the two builds differ in the
// last bits of r_k and l and in the order of the sums. A group of four goes into the
// lanes only when every value is finite; otherwise its rows are taken one at a time, and
// a row that is not ordinary ends the run there. Rows with weights have lanes of their
// own (row_run_weighted_kernels.cpp) and come here one at a time.
//
// A row is stored or packed (likelihood/row_runs.cpp): the kernels read a component's
// design values through rowDot, addScaledDesign and gatherDesign and its validity mark
// through invalidFor or LaneReads, which supply the leading 1 that a packed row leaves
// out and skip the marks it does not carry.
#include <cmath>
#include <cstring>

#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "likelihood/mixture_sum.h"
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"
#include "numeric/log1p_unit.h"
#include "numeric/matherr.h"

VARNIX_VARIANT_BEGIN

namespace {

// Reading a row, as every run does.
using runs::designOf;
using runs::addScaledDesign;
using runs::addComponentLogLiks;
using runs::invalidFor;
using runs::rowDot;
using runs::valueAt;

// The shape a run's rows are taken in: K components (0: the plan's count), each with M
// mean parameters (0: its own count), with or without a weight in the rows. With both
// fixed, the loops over components and design values unroll and a run keeps its sums in
// registers.
template <int32_t FixedK, int32_t FixedM, bool Weighted>
struct RowShape {
    static constexpr bool fixed = FixedK > 0 && FixedM > 0;
    static constexpr bool weighted = Weighted;
    static constexpr int32_t componentCount = FixedK;
    static constexpr int32_t sumCount = FixedK * (FixedM + 1);
    // A plan has 1 to LIK_RUN_COMPONENTS components.
    static int32_t components(const LikRunPlan& plan)
    {
        if constexpr (FixedK > 0) return FixedK;
        if (plan.K < 1 || plan.K > LIK_RUN_COMPONENTS) __builtin_unreachable();
        return plan.K;
    }
    static int32_t means(const LikRunComponent& c) { return FixedM > 0 ? FixedM : c.meanParams; }
    // Where component k's gradient sums start: its mean sums, then its scale sum.
    static int32_t sumAt(const LikRunComponent& c, int32_t k) { return FixedM > 0 ? k * (FixedM + 1) : c.sumAt; }
};

// What a row does with its values: adds them to the run's sums, or leaves them in the
// workspace and the last row's record, as the general path leaves a row.
enum class RowUse { SUM, KEEP };

// One row, stored or packed (then without marks or leading ones): false, with nothing
// added or kept, when it is not ordinary. The
// variance bound at weight 1 is the run's to check (unitVariancesFit) where the rows
// carry no weight.
template <class Shape, RowUse Use, class Sums>
bool takeRow(const LikRunPlan& plan, const uint8_t* row, Sums& sums, ThreadWorkspace* ws, LikRunRow* last)
{
    constexpr bool keep = Use == RowUse::KEEP;
    const int32_t K = Shape::components(plan);
    const double y = valueAt(row, plan.yAt);
    const double w = Shape::weighted ? valueAt(row, plan.weightAt) : 1.0;
    const double nu = plan.frequencyAt >= 0 ? valueAt(row, plan.frequencyAt) : 1.0;
    if (engIsMissing(w) || !(w > 0.0) || engIsMissing(nu) || engIsMissing(y)) return false;

    // The variance phi / w; at weight 1 the pass's phi, 1 / phi and lg(phi).
    const bool unit = w == 1.0;
    constexpr int32_t slots = Shape::componentCount > 0 ? Shape::componentCount : LIK_RUN_COMPONENTS;
    double e[slots], precision[slots], inversePhi[slots], logDensity[slots], lambda[slots], r[slots];
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        if (invalidFor(row, c)) return false;
        const double eta = rowDot(row, c, Shape::means(c));
        if (!std::isfinite(eta)) return false;
        const double variance = unit ? c.phi : c.phi / w;
        if (Shape::weighted && plan.optimizerTolerance > variance) return false;
        precision[k] = unit ? c.precision : 1.0 / variance;
        inversePhi[k] = unit ? c.precision : 1.0 / c.phi;
        const double lgVariance = unit ? c.lgPhi : likClampedLog(variance, plan.epsilon);
        e[k] = y - eta;
        logDensity[k] = -0.5 * (e[k] * e[k] * precision[k] + LIK_LOG_2PI + lgVariance);
        if (engIsMissing(logDensity[k])) return false;
        lambda[k] = c.logPrior + logDensity[k];
        if constexpr (keep) last->eta[k] = eta;
    }
    // A row known to come from a component takes its lambda alone (likKnownComponentSum).
    LikMixtureSum mixture;
    const int32_t known = likRunKnownComponent(plan, row);
    if (known >= 0) likKnownComponentSum(known, K, lambda, r, &mixture);
    else if (!(K == 2 ? likSumTwoComponents(lambda[0], lambda[1], &r[0], &r[1], &mixture)
                      : likSumComponents(lambda, r, K, &mixture)))
        return false;
    const double weighted = mixture.logLik * nu;
    if (!std::isfinite(weighted)) return false;

    if constexpr (keep) {
        for (int32_t k = 0; k < K; ++k) {
            ws->logDensity[k] = logDensity[k];
            ws->logJoint[k] = lambda[k];
            ws->relWeight[k] = r[k];
        }
        last->top = mixture.top;
        last->sigma = mixture.sigma;
        last->logLik = mixture.logLik;
        last->weighted = weighted;
    } else {
        sums.objective += weighted;
        addComponentLogLiks(K, known, logDensity, lambda, sums.componentLogLik);
    }
    if (!plan.gradient) return true;

    const double inverseSigma = 1.0 / mixture.sigma;
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const double d1 = e[k] * precision[k];
        const double dPhi = (e[k] * e[k] * precision[k] - 1.0) * (0.5 * inversePhi[k]);
        if constexpr (keep) {
            last->d1[k] = d1;
            last->dPhi[k] = dPhi;
        } else {
            const double a = nu * (r[k] * inverseSigma);
            if (a == 0.0) continue;
            const int32_t means = Shape::means(c);
            double* g = sums.gradient + Shape::sumAt(c, k);
            addScaledDesign(row, c, means, -(a * d1), g);
            g[means] -= a * dPhi;
        }
    }
    if constexpr (!keep) {
        if (K == 2 && plan.twoComponentMixing) {
            const double D = r[0] * inverseSigma * plan.c[0].inversePrior - r[1] * inverseSigma * plan.c[1].inversePrior;
            sums.mixing[0] += nu * D * plan.jacobian;
        } else {
            for (int32_t j = 0; j < K - 1; ++j) sums.mixing[j] += nu * (r[j] * inverseSigma - plan.c[j].prior);
        }
    }
    return true;
}

// Leaves the values of a run's last row, which the sums do not keep, in the workspace
// and last: the row once more, as the general path would leave it.
template <class Shape>
void keepRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunRow* last)
{
    struct NoSums {
    } none;
    takeRow<Shape, RowUse::KEEP>(plan, row, none, ws, last);
}

// The rows from the first on, one at a time in the shape, for as long as they are
// ordinary; sums of a general shape stay in the run's.
template <class Shape>
int64_t takeRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                 LikRunSums* sums, LikRunRow* last)
{
    int64_t taken = 0;
    while (taken < count && takeRow<Shape, RowUse::SUM>(plan, rows + taken * width, *sums, ws, last)) ++taken;
    if (taken > 0) keepRow<Shape>(plan, ws, rows + (taken - 1) * width, last);
    return taken;
}

// The commonest fit on its own: two components of an intercept and a slope each, rows
// without weights. What the run fixes is copied into locals once, so that the rows read
// only their own values, and each row's terms are computed without a branch: the
// guarded exponential of the gap between the two lambdas by numExp's core, log1p of
// that relative weight (at most 1) by the table of numLog1pUnit. Rows are taken two at a
// time, whose two independent chains (exponential, logarithm, division) overlap.
//
// A row whose terms are all finite, with its gap outside the narrow band just above the
// underflow bound where numExp scales twice, is ordinary as takeRow would find it and
// gets takeRow's terms (the same formulas and the same exponential, so only the order of
// the sums differs); any other row, which also is a row that is not ordinary, goes to
// takeRow itself, which decides what it is.
//
// How the rows hold their slots is fixed for the run (LineLayout): stored rows carry
// the validity marks and both design values; packed rows carry no marks (checked when
// they were packed) and, for a design with an intercept, only the slope.
template <bool Marks, bool Ones>
struct LineLayout {
    static constexpr bool marks = Marks;  // the rows carry the components' validity marks
    static constexpr bool ones = Ones;    // the intercepts are not in the rows: 1
};

struct LineComponent {
    int64_t xAt;
    int64_t validAt;
    double b0, b1;
    double precision;
    double halfPrecision;  // 1 / (2 phi)
    double lgPhi;
    double logPrior;
};

struct LineRun {
    int64_t yAt;
    int64_t frequencyAt;
    LineComponent c[2];
    bool twoComponentMixing;
    // The mixing term's factors: 1 / pi_0 and 1 / pi_1 in the two-component form, else
    // pi_0 in the second.
    double mixing0, mixing1;
    double jacobian;

    explicit LineRun(const LikRunPlan& plan)
        : yAt(plan.yAt), frequencyAt(plan.frequencyAt), c{}, twoComponentMixing(plan.twoComponentMixing),
          mixing0(plan.twoComponentMixing ? plan.c[0].inversePrior : 1.0),
          mixing1(plan.twoComponentMixing ? plan.c[1].inversePrior : plan.c[0].prior), jacobian(plan.jacobian)
    {
        for (int32_t k = 0; k < 2; ++k) {
            const LikRunComponent& from = plan.c[k];
            c[k] = {from.xAt, from.validAt, from.beta[0], from.beta[1], from.precision, 0.5 * from.precision,
                    from.lgPhi, from.logPrior};
        }
    }
};

// One row's terms: what takeRow adds for it, and whether it is ordinary with every term
// finite.
struct LineTerms {
    bool ordinary;
    double weighted;
    double logDensity[2];
    double nu, inverseSigma, r[2];
    double e[2], dPhi[2];
    double x0[2], x1[2];  // each component's design values
};

template <bool Frequency, class Layout>
[[gnu::always_inline]] inline LineTerms lineTerms(const LineRun& run, const uint8_t* row)
{
    LineTerms t;
    const double y = valueAt(row, run.yAt);
    t.nu = Frequency ? valueAt(row, run.frequencyAt) : 1.0;
    double lambda[2], dPhiTotal = 0.0;
    for (int32_t k = 0; k < 2; ++k) {
        const LineComponent& c = run.c[k];
        const double* x = reinterpret_cast<const double*>(row + c.xAt);
        t.x0[k] = Layout::ones ? 1.0 : x[0];
        t.x1[k] = Layout::ones ? x[0] : x[1];
        t.e[k] = y - (t.x0[k] * c.b0 + t.x1[k] * c.b1);
        const double quadratic = t.e[k] * t.e[k] * c.precision;
        t.logDensity[k] = -0.5 * (quadratic + LIK_LOG_2PI + c.lgPhi);
        lambda[k] = c.logPrior + t.logDensity[k];
        t.dPhi[k] = (quadratic - 1.0) * c.halfPrecision;
        dPhiTotal += t.dPhi[k];
    }
    // E(gap) with gap = the smaller lambda less the larger (the first of equal ones on
    // top): numExp's core from -NUM_EXP_FAST_BOUND on, 0 below the underflow bound.
    const bool first = lambda[0] >= lambda[1];
    const double top = likSelect(first, lambda[0], lambda[1]);
    const double gap = likSelect(first, lambda[1], lambda[0]) - top;
    const bool underflows = gap < LIK_EXP_UNDERFLOW;
    const double s = likSelect(underflows, 0.0, numExpScaled(gap > -NUM_EXP_FAST_BOUND ? gap : -NUM_EXP_FAST_BOUND, 0));
    t.r[0] = likSelect(first, 1.0, s);
    t.r[1] = likSelect(first, s, 1.0);
    t.weighted = (numLog1pUnit(s) + top) * t.nu;
    t.inverseSigma = 1.0 / (s + 1.0);
    const bool wide = !underflows && !(gap > -NUM_EXP_FAST_BOUND);
    const bool valid = !Layout::marks || ((row[run.c[0].validAt] != 0) & (row[run.c[1].validAt] != 0));
    t.ordinary = valid & !wide & std::isfinite(t.weighted + gap + dPhiTotal);
    return t;
}

// Sums of the line rows, in locals that stay in registers.
struct LineSums {
    double objective = 0.0;
    double componentLogLik[2] = {};
    double gradient[6] = {};
    double mixing = 0.0;
};

// An ordinary row's terms into the sums, as takeRow adds them.
template <bool Gradient>
[[gnu::always_inline]] inline void addLineTerms(const LineRun& run, const LineTerms& t, LineSums& sums)
{
    sums.objective += t.weighted;
    sums.componentLogLik[0] += t.logDensity[0];
    sums.componentLogLik[1] += t.logDensity[1];
    if constexpr (!Gradient) return;
    for (int32_t k = 0; k < 2; ++k) {
        const double a = t.nu * (t.r[k] * t.inverseSigma);
        const double mean = -(a * (t.e[k] * run.c[k].precision));
        sums.gradient[3 * k] += t.x0[k] * mean;
        sums.gradient[3 * k + 1] += t.x1[k] * mean;
        sums.gradient[3 * k + 2] -= a * t.dPhi[k];
    }
    if (run.twoComponentMixing) {
        const double D = t.r[0] * t.inverseSigma * run.mixing0 - t.r[1] * t.inverseSigma * run.mixing1;
        sums.mixing += t.nu * D * run.jacobian;
    } else {
        sums.mixing += t.nu * (t.r[0] * t.inverseSigma - run.mixing1);
    }
}

// A row of a pair that is not both ordinary: its terms into spare when it is ordinary,
// else takeRow's decision, which adds the row to the run's sums when it takes it. Out of
// line, so that the sums of the rows taken in pairs stay in registers.
template <bool Gradient>
[[gnu::noinline]] bool takeRowOfPair(const LikRunPlan& plan, const LineRun& run, const LineTerms& t,
                                     const uint8_t* row, LineSums& spare, LikRunSums* sums, ThreadWorkspace* ws,
                                     LikRunRow* last)
{
    if (!t.ordinary) return takeRow<RowShape<2, 2, false>, RowUse::SUM>(plan, row, *sums, ws, last);
    addLineTerms<Gradient>(run, t, spare);
    return true;
}

// The rows up to the first that is not ordinary, two at a time: the count taken.
template <bool Frequency, bool Gradient, class Layout>
int64_t walkLineRows(const LikRunPlan& plan, const LineRun& run, ThreadWorkspace* ws, const uint8_t* rows,
                     int64_t count, int64_t width, LineSums& line, LineSums& spare, LikRunSums* sums, LikRunRow* last)
{
    int64_t taken = 0;
    for (; taken + 2 <= count; taken += 2) {
        const uint8_t* a = rows + taken * width;
        const LineTerms ta = lineTerms<Frequency, Layout>(run, a), tb = lineTerms<Frequency, Layout>(run, a + width);
        if (ta.ordinary && tb.ordinary) [[likely]] {
            addLineTerms<Gradient>(run, ta, line);
            addLineTerms<Gradient>(run, tb, line);
            continue;
        }
        if (!takeRowOfPair<Gradient>(plan, run, ta, a, spare, sums, ws, last)) return taken;
        if (!takeRowOfPair<Gradient>(plan, run, tb, a + width, spare, sums, ws, last)) return taken + 1;
    }
    if (taken == count) return taken;
    const uint8_t* odd = rows + taken * width;
    const LineTerms t = lineTerms<Frequency, Layout>(run, odd);
    return takeRowOfPair<Gradient>(plan, run, t, odd, spare, sums, ws, last) ? taken + 1 : taken;
}

void addLineSums(const LineSums& line, LikRunSums* sums)
{
    sums->objective += line.objective;
    for (int32_t k = 0; k < 2; ++k) sums->componentLogLik[k] += line.componentLogLik[k];
    for (int32_t i = 0; i < 6; ++i) sums->gradient[i] += line.gradient[i];
    sums->mixing[0] += line.mixing;
}

template <bool Frequency, bool Gradient, class Layout>
int64_t takeLineRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                     LikRunSums* sums, LikRunRow* last)
{
    const LineRun run(plan);
    LineSums line, spare;
    const int64_t taken =
        walkLineRows<Frequency, Gradient, Layout>(plan, run, ws, rows, count, width, line, spare, sums, last);
    addLineSums(line, sums);
    addLineSums(spare, sums);
    if (taken > 0) keepRow<RowShape<2, 2, false>>(plan, ws, rows + (taken - 1) * width, last);
    return taken;
}

template <class Layout>
int64_t takeLinesIn(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                    LikRunSums* sums, LikRunRow* last)
{
    if (plan.frequencyAt >= 0)
        return plan.gradient ? takeLineRows<true, true, Layout>(plan, ws, rows, count, width, sums, last)
                             : takeLineRows<true, false, Layout>(plan, ws, rows, count, width, sums, last);
    return plan.gradient ? takeLineRows<false, true, Layout>(plan, ws, rows, count, width, sums, last)
                         : takeLineRows<false, false, Layout>(plan, ws, rows, count, width, sums, last);
}

// The line rows in the layout of the plan's rows: stored, or packed with or without the
// intercepts; rows of two components laid out apart go one at a time.
int64_t takeLines(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                  LikRunSums* sums, LikRunRow* last)
{
    const LikRunComponent &a = plan.c[0], &b = plan.c[1];
    const bool marks = a.validAt >= 0, ones = a.leadingOnes == 1;
    const bool alike = (b.validAt >= 0) == marks && b.leadingOnes == a.leadingOnes;
    if (alike && marks && !ones) return takeLinesIn<LineLayout<true, false>>(plan, ws, rows, count, width, sums, last);
    if (alike && !marks && !ones) return takeLinesIn<LineLayout<false, false>>(plan, ws, rows, count, width, sums, last);
    if (alike && !marks) return takeLinesIn<LineLayout<false, true>>(plan, ws, rows, count, width, sums, last);
    return takeRows<RowShape<2, 2, false>>(plan, ws, rows, count, width, sums, last);
}

// Whether every component's variance at weight 1 clears the optimizer's tolerance, as
// each row of a run without weights would find.
bool unitVariancesFit(const LikRunPlan& plan)
{
    for (int32_t k = 0; k < plan.K; ++k)
        if (plan.optimizerTolerance > plan.c[k].phi) return false;
    return true;
}

// The rows one at a time in the shape that fits the run: two components of an
// intercept and one slope each without weights (the commonest fit), a single regression
// on an intercept and one slope, or any.
int64_t takeRowsInShape(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,
                        int64_t width, LikRunSums* sums, LikRunRow* last)
{
    if (plan.weightAt >= 0) return takeRows<RowShape<0, 0, true>>(plan, ws, rows, count, width, sums, last);
    if (!unitVariancesFit(plan)) return 0;
    if (plan.K == 2 && plan.c[0].meanParams == 2 && plan.c[1].meanParams == 2 && !likRunOffsets(plan) &&
        plan.componentAt < 0)
        return takeLines(plan, ws, rows, count, width, sums, last);
    if (plan.K == 1 && plan.c[0].meanParams == 2)
        return takeRows<RowShape<1, 2, false>>(plan, ws, rows, count, width, sums, last);
    return takeRows<RowShape<0, 0, false>>(plan, ws, rows, count, width, sums, last);
}

#if defined(VARNIX_FULL_VARIANT)
// The lanes every run's full build shares.
using runs::allFinite;
using runs::gather;
using runs::gatherDesign;
using runs::kLanes;
using runs::Lanes;
using runs::laneTotal;
using runs::sameDesign;
using runs::Tag;
namespace hn = hwy::HWY_NAMESPACE;

// A run's sums in the lanes of the groups it took; of a fixed shape's size, so that they
// stay in registers.
template <class Shape>
struct LaneSums {
    static constexpr int32_t components = Shape::fixed ? Shape::componentCount : LIK_RUN_COMPONENTS;
    static constexpr int32_t gradients = Shape::fixed ? Shape::sumCount : LIK_RUN_SUMS;
    Lanes objective;
    Lanes componentLogLik[components];
    Lanes gradient[gradients];
    Lanes mixing[components];
};

template <class Shape>
void clearLanes(const LikRunPlan& plan, LaneSums<Shape>* sums)
{
    const Tag d;
    sums->objective = hn::Zero(d);
    for (int32_t k = 0; k < plan.K; ++k) sums->componentLogLik[k] = sums->mixing[k] = hn::Zero(d);
    for (int32_t i = 0; i < plan.sums; ++i) sums->gradient[i] = hn::Zero(d);
}

template <class Shape>
void addLanes(const LikRunPlan& plan, const LaneSums<Shape>& lanes, LikRunSums* sums)
{
    sums->objective += laneTotal(lanes.objective);
    for (int32_t k = 0; k < plan.K; ++k) {
        sums->componentLogLik[k] += laneTotal(lanes.componentLogLik[k]);
        sums->mixing[k] += laneTotal(lanes.mixing[k]);
    }
    for (int32_t i = 0; i < plan.sums; ++i) sums->gradient[i] += laneTotal(lanes.gradient[i]);
}

// E(t) for t <= 0: 0 below the underflow bound. Inline: a call would save and restore
// every live vector register around it.
[[gnu::always_inline]] inline Lanes guardedExp(Lanes t)
{
    const Tag d;
    return hn::IfThenElseZero(hn::Ge(t, hn::Set(d, LIK_EXP_UNDERFLOW)), hn::Exp(d, t));
}

// What the groups of a run read from their rows, worked out once for the run so that a
// group reads its values without asking again: the validity marks the rows carry, the
// response and frequency, and for each component where its design values lie after its
// leading ones and whether it shares the previous component's (components of one model).
template <class Shape>
struct LaneReads {
    static constexpr int32_t components = Shape::fixed ? Shape::componentCount : LIK_RUN_COMPONENTS;
    int32_t marks = 0;
    int64_t markAt[components] = {};
    int64_t yAt = 0, frequencyAt = -1;
    int64_t xAt[components] = {};
    int32_t leadingOnes[components] = {};
    bool shared[components] = {};

    // Whether the rows are packed rows of two components of one design of an intercept
    // and a slope: no marks, and one slope to gather.
    bool packedLine() const
    {
        return components == 2 && marks == 0 && shared[1] && leadingOnes[0] == 1;
    }

    // Whether the rows are stored rows: every component's mark, no leading ones.
    bool stored(int32_t K) const
    {
        bool none = true;
        for (int32_t k = 0; k < K; ++k) none = none && leadingOnes[k] == 0;
        return marks == K && none;
    }

    explicit LaneReads(const LikRunPlan& plan) : yAt(plan.yAt), frequencyAt(plan.frequencyAt)
    {
        for (int32_t k = 0; k < Shape::components(plan); ++k) {
            const LikRunComponent& c = plan.c[k];
            if (c.validAt >= 0) markAt[marks++] = c.validAt;
            xAt[k] = c.xAt;
            leadingOnes[k] = c.leadingOnes;
            shared[k] = k > 0 && sameDesign(plan.c[k - 1], c);
        }
    }
};

// The layouts of rows that a run's groups are compiled for: any, stored rows
// (LaneReads::stored) and packed rows of two components of an intercept and a slope
// (LaneReads::packedLine), whose loops then unroll in full.
enum class LaneLayout { ANY, STORED, PACKED_LINE };

// Four rows without weights in the lanes: false, having added nothing, when a row is not
// ordinary or a value is not finite.
template <class Shape, LaneLayout Layout>
[[gnu::always_inline]] inline bool laneGroup(const LikRunPlan& plan, const LaneReads<Shape>& reads, const uint8_t* rows,
                                             int64_t width, LaneSums<Shape>* sums)
{
    const Tag d;
    const int32_t K = Shape::components(plan);
    constexpr bool line = Layout == LaneLayout::PACKED_LINE, stored = Layout == LaneLayout::STORED;
    const int32_t marks = line ? 0 : stored ? K : reads.marks;
    for (int32_t m = 0; m < marks; ++m)
        for (int64_t i = 0; i < kLanes; ++i)
            if (rows[i * width + reads.markAt[m]] == 0) return false;
    const Lanes y = gather(rows, width, reads.yAt);
    const Lanes nu = reads.frequencyAt >= 0 ? gather(rows, width, reads.frequencyAt) : hn::Set(d, 1.0);
    if (!allFinite(y) || !allFinite(nu)) return false;

    Lanes x[LaneSums<Shape>::gradients], e[LaneSums<Shape>::components];
    Lanes logDensity[LaneSums<Shape>::components], lambda[LaneSums<Shape>::components];
    // Unrolled, so that a fixed shape's components read their constants without a loop.
#pragma GCC unroll 2
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        // Components of one model share its design values: gathered once.
        const int32_t means = Shape::means(c);
        Lanes* xk = x + Shape::sumAt(c, k);
        const Lanes* xBefore = k > 0 ? x + Shape::sumAt(plan.c[k - 1], k - 1) : x;
        const bool shared = line ? k > 0 : reads.shared[k];
        const int32_t ones = line ? 1 : stored ? 0 : reads.leadingOnes[k];
        for (int32_t i = 0; i < means; ++i)
            xk[i] = shared ? xBefore[i] : gatherDesign(rows, width, reads.xAt[k], ones, i);
        // x . beta in the pairs of the scalar dot.
        Lanes eta = hn::Zero(d);
        int32_t i = 0;
        for (; i + 2 <= means; i += 2)
            eta = hn::Add(eta, hn::Add(hn::Mul(xk[i], hn::Set(d, c.beta[i])), hn::Mul(xk[i + 1], hn::Set(d, c.beta[i + 1]))));
        if (i < means) eta = hn::Add(eta, hn::Mul(xk[i], hn::Set(d, c.beta[i])));
        e[k] = hn::Sub(y, eta);
        const Lanes quadratic = hn::Mul(hn::Mul(e[k], e[k]), hn::Set(d, c.precision));
        logDensity[k] = hn::Mul(hn::Set(d, -0.5), hn::Add(hn::Add(quadratic, hn::Set(d, LIK_LOG_2PI)), hn::Set(d, c.lgPhi)));
        lambda[k] = hn::Add(hn::Set(d, c.logPrior), logDensity[k]);
        if (!allFinite(lambda[k])) return false;
    }

    // The largest lambda (the first of equal ones), r_k and s = the sum of the others' r_k.
    Lanes top, s, r[LaneSums<Shape>::components];
    const Lanes one = hn::Set(d, 1.0);
    const bool single = K == 1;
    if (single) {
        // A single component is its own top: r_0 = 1, s = 0, no exponential.
        top = lambda[0];
        s = hn::Zero(d);
        r[0] = one;
    } else if (K == 2) {
        // One exponential: that of the smaller lambda against the larger.
        const auto firstOnTop = hn::Ge(lambda[0], lambda[1]);
        top = hn::IfThenElse(firstOnTop, lambda[0], lambda[1]);
        s = guardedExp(hn::Sub(hn::IfThenElse(firstOnTop, lambda[1], lambda[0]), top));
        r[0] = hn::IfThenElse(firstOnTop, one, s);
        r[1] = hn::IfThenElse(firstOnTop, s, one);
    } else {
        // Every lambda is finite, so the first comparison takes component 0.
        top = hn::Set(d, -HUGE_VAL);
        Lanes topIndex = hn::Zero(d);
        for (int32_t k = 0; k < K; ++k) {
            const auto above = hn::Gt(lambda[k], top);
            top = hn::IfThenElse(above, lambda[k], top);
            topIndex = hn::IfThenElse(above, hn::Set(d, k), topIndex);
        }
        s = hn::Zero(d);
        for (int32_t k = 0; k < K; ++k) {
            const auto isTop = hn::Eq(topIndex, hn::Set(d, k));
            r[k] = hn::IfThenElse(isTop, one, guardedExp(hn::Sub(lambda[k], top)));
            s = hn::Add(s, hn::IfThenZeroElse(isTop, r[k]));
        }
    }
    const Lanes logLik = single ? top : hn::Add(hn::Log1p(d, s), top);
    const Lanes weighted = hn::Mul(logLik, nu);
    if (!allFinite(weighted)) return false;

    sums->objective = hn::Add(sums->objective, weighted);
    for (int32_t k = 0; k < K; ++k) sums->componentLogLik[k] = hn::Add(sums->componentLogLik[k], logDensity[k]);
    if (!plan.gradient) return true;

    const Lanes inverseSigma = single ? one : hn::Div(hn::Set(d, 1.0), hn::Add(s, hn::Set(d, 1.0)));
    for (int32_t k = 0; k < K; ++k) {
        const LikRunComponent& c = plan.c[k];
        const Lanes precision = hn::Set(d, c.precision);
        const Lanes d1 = hn::Mul(e[k], precision);
        const Lanes dPhi = hn::Mul(hn::Sub(hn::Mul(hn::Mul(e[k], e[k]), precision), hn::Set(d, 1.0)),
                                   hn::Set(d, 0.5 * c.precision));
        const Lanes a = hn::Mul(nu, hn::Mul(r[k], inverseSigma));
        const Lanes mean = hn::Neg(hn::Mul(a, d1));
        const int32_t at = Shape::sumAt(c, k), means = Shape::means(c);
        Lanes* g = sums->gradient + at;
        for (int32_t i = 0; i < means; ++i) g[i] = hn::Add(g[i], hn::Mul(x[at + i], mean));
        g[means] = hn::Sub(g[means], hn::Mul(a, dPhi));
    }
    if (K == 2 && plan.twoComponentMixing) {
        const Lanes D = hn::Sub(hn::Mul(hn::Mul(r[0], inverseSigma), hn::Set(d, plan.c[0].inversePrior)),
                                hn::Mul(hn::Mul(r[1], inverseSigma), hn::Set(d, plan.c[1].inversePrior)));
        sums->mixing[0] = hn::Add(sums->mixing[0], hn::Mul(hn::Mul(nu, D), hn::Set(d, plan.jacobian)));
    } else {
        for (int32_t j = 0; j < K - 1; ++j) {
            const Lanes post = hn::Sub(hn::Mul(r[j], inverseSigma), hn::Set(d, plan.c[j].prior));
            sums->mixing[j] = hn::Add(sums->mixing[j], hn::Mul(nu, post));
        }
    }
    return true;
}
#endif

}  // namespace

#if defined(VARNIX_FULL_VARIANT)
// The rows in groups of four in the lanes, and one at a time in a group that does not go
// in the lanes, up to the first row that is not ordinary.
template <class Shape, LaneLayout Layout>
int64_t takeLanesIn(const LikRunPlan& plan, const LaneReads<Shape>& reads, ThreadWorkspace* ws, const uint8_t* rows,
                    int64_t count, int64_t width, LikRunSums* sums, LikRunRow* last)
{
    LaneSums<Shape> lanes;
    clearLanes(plan, &lanes);
    int64_t taken = 0;
    bool lastInLanes = false;
    while (taken < count) {
        if (count - taken >= kLanes && laneGroup<Shape, Layout>(plan, reads, rows + taken * width, width, &lanes)) {
            taken += kLanes;
            lastInLanes = true;
            continue;
        }
        const int64_t group = count - taken < kLanes ? count - taken : kLanes;
        const int64_t one = takeRowsInShape(plan, ws, rows + taken * width, group, width, sums, last);
        taken += one;
        if (one > 0) lastInLanes = false;
        if (one < group) break;
    }
    addLanes(plan, lanes, sums);
    // The last row's values, which the lanes do not keep, from that row once more.
    if (lastInLanes) keepRow<RowShape<0, 0, false>>(plan, ws, rows + (taken - 1) * width, last);
    return taken;
}

template <class Shape>
int64_t takeLanes(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                  LikRunSums* sums, LikRunRow* last)
{
    static_assert(!Shape::weighted, "rows with weights go in the lanes of row_run_weighted_kernels.cpp");
    const LaneReads<Shape> reads(plan);
    if constexpr (LaneReads<Shape>::components == 2)
        if (reads.packedLine())
            return takeLanesIn<Shape, LaneLayout::PACKED_LINE>(plan, reads, ws, rows, count, width, sums, last);
    if (reads.stored(Shape::components(plan)))
        return takeLanesIn<Shape, LaneLayout::STORED>(plan, reads, ws, rows, count, width, sums, last);
    return takeLanesIn<Shape, LaneLayout::ANY>(plan, reads, ws, rows, count, width, sums, last);
}

int64_t likRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                   LikRunSums* sums, LikRunRow* last)
{
    // Rows with weights, offsets or component bounds come here one at a time, from the
    // weighted kernel's rows that do not go in its lanes.
    if (!plan.unitRowsFit || plan.weightAt >= 0 || likRunOffsets(plan) || plan.componentAt >= 0)
        return takeRowsInShape(plan, ws, rows, count, width, sums, last);
    if (plan.K == 2 && plan.c[0].meanParams == 2 && plan.c[1].meanParams == 2)
        return takeLanes<RowShape<2, 2, false>>(plan, ws, rows, count, width, sums, last);
    if (plan.K == 1 && plan.c[0].meanParams == 2)
        return takeLanes<RowShape<1, 2, false>>(plan, ws, rows, count, width, sums, last);
    return takeLanes<RowShape<0, 0, false>>(plan, ws, rows, count, width, sums, last);
}
#else
int64_t likRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count, int64_t width,
                   LikRunSums* sums, LikRunRow* last)
{
    return takeRowsInShape(plan, ws, rows, count, width, sums, last);
}
#endif

VARNIX_VARIANT_END
