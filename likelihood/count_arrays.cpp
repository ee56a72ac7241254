// The array cases of the count codes' density slots (likelihood/density_columns.h): the
// Poisson, binomial, binary, geometric, negative binomial, generalized Poisson and
// beta-binomial over a column of at most LIK_BLOCK_ROWS rows, weighted or not, up to
// order 2. Each takes the logarithms of the column at once by the array primitives
// (likelihood/array_math.h), then each row's terms by the same inline pieces as the
// code's scalar case (likelihood/density_kernels.h) in a loop whose choices (the order,
// the canonical link, the constants) are fixed, and marks the rows as the scalar case
// would: a row whose mean is out of the support is computed at a mean inside it
// (LIK_OUTSIDE_STAND_IN, so that no formula overflows on it) and then marked, a row whose
// log density is NaN (a special function that failed) marked as failed. A longer column
// goes through the scalar case row by row.
//
// The special functions of a row are worked out a row at a time, but for what a column
// shares: the negative binomial's log gammas, digammas and trigammas of y + k in an
// unweighted column (where k = 1 / phi is the column's) once per whole response below
// COUNT_MEMO, and the beta-binomial's terms of phi and n alone once per whole number of
// trials below it.
//
// A code whose formula takes a parameter-free term of the row (log y!, the binomial
// coefficient's log, or for the Poisson's and the binomial's counts from
// NUM_DEVIANCE_FORM_FROM on the remainders their deviance form leaves: likCountTerm)
// reads it from the column's constants where the caller has them (the row kernel's
// packed rows carry them, worked out once per row when packed), else works the column of
// them out first; the same function is the code's logConstant slot
// (likCountLogConstant).
#include <cfloat>
#include <cmath>
#include <type_traits>

#include "likelihood/density_columns.h"
#include "likelihood/density_kernels.h"

namespace {

// Whole responses whose special functions an unweighted column works out once.
constexpr int32_t COUNT_MEMO = 64;

// The log constants of the count codes' formulas (their logConstant slots): log y!, the
// log of the binomial coefficient of y in n, and the Poisson's and the binomial's as
// their counts carry them (likCountLogConstant).
double logFactorialConstant(const DensityArgs& a)
{
    return likLogFactorial(a.y);
}

double binomialConstant(const DensityArgs& a)
{
    return likBinomialCoefficientLog(a.n, a.y);
}

double poissonConstant(const DensityArgs& a)
{
    return likCountLogConstant(a.y);
}

double binomialCountsConstant(const DensityArgs& a)
{
    return likBinomialLogConstant(a.n, a.y);
}

// Whether a column holds a value from NUM_DEVIANCE_FORM_FROM on, where the count codes
// take their deviance form: the columns without one keep the plain row loop.
bool anyLargeCount(const double* x, int32_t n)
{
    return likArrayAnyAtLeast(x, n, NUM_DEVIANCE_FORM_FROM);
}

// Calls run(order, canonical, constant) with each of the pass's choices as a type
// (std::integral_constant), so that the row loop it instantiates has them fixed.
template <class Run>
void withChoices(const DensityArgs& a, Run run)
{
    const auto constant = [&](auto order, auto canonical) {
        if (a.withConstant) run(order, canonical, std::true_type{});
        else run(order, canonical, std::false_type{});
    };
    const auto link = [&](auto order) {
        if (a.canonical) constant(order, std::true_type{});
        else constant(order, std::false_type{});
    };
    if (a.order <= 0) link(std::integral_constant<int, 0>{});
    else if (a.order == 1) link(std::integral_constant<int, 1>{});
    else link(std::integral_constant<int, 2>{});
}

// The means of a column at which its rows are computed: a row's own, or the stand-in
// where outside(mu) holds (marked in `outside`).
template <class Outside>
void standInMeans(const DensityColumn& rows, Outside isOutside, double* __restrict mean, uint8_t* __restrict outside)
{
    const double* __restrict mu = rows.mu;
    for (int32_t i = 0; i < rows.count; ++i) {
        outside[i] = isOutside(mu[i]) ? 1 : 0;
        mean[i] = outside[i] ? LIK_OUTSIDE_STAND_IN : mu[i];
    }
}

// A count mean out of the space or not finite (whose log1p the array primitive does not take).
bool countMeanOutside(double mu)
{
    return likCountMeanOutside(mu) || !(mu <= DBL_MAX);
}

// The derivative columns a row loop of the given order does not write: 0.
template <int Order>
void zeroDerivatives(DensityColumn* rows, bool scale)
{
    const int32_t n = rows->count;
    if (Order == 0) std::fill_n(rows->dMu, n, 0.0);
    if (Order == 0 || !scale) std::fill_n(rows->dPhi, n, 0.0);
    if (rows->dMuMu && (Order < 2 || !scale)) {
        if (Order < 2) std::fill_n(rows->dMuMu, n, 0.0);
        std::fill_n(rows->dMuPhi, n, 0.0);
        std::fill_n(rows->dPhiPhi, n, 0.0);
    }
}

// The columns a row loop writes, each apart from every other array it reads.
struct Out {
    double* __restrict logDensity;
    double* __restrict dMu;
    double* __restrict dPhi;
    double* __restrict dMuMu;
    double* __restrict dMuPhi;
    double* __restrict dPhiPhi;
};

// The log constants of a column's rows as Code's formula reads them (its LOG_CONSTANT, at
// each row's response, trials and weight): the caller's column when it has one and every
// row is usable, else worked out into `made`, 0 in an unusable row (whose response may be
// NaN, which no ordered comparison may see).
template <class Code>
const double* logConstants(const DensityColumn& rows, const uint8_t* unusable, bool anyUnusable, double* made)
{
    if (rows.constant && !anyUnusable) return rows.constant;
    DensityArgs a;
    for (int32_t i = 0; i < rows.count; ++i) {
        if (unusable[i]) {
            made[i] = 0.0;
            continue;
        }
        if (rows.constant) {
            made[i] = rows.constant[i];
            continue;
        }
        a.y = rows.y[i];
        a.n = rows.n ? rows.n[i] : 1.0;
        a.w = rows.w ? rows.w[i] : 1.0;
        made[i] = Code::LOG_CONSTANT(a);
    }
    return made;
}

// Marks in `unusable` the rows whose response or trials are NaN or whose mean is not
// finite (tests that raise no flag on a NaN): whether there is one.
bool findUnusable(const DensityColumn& rows, uint8_t* __restrict unusable)
{
    uint8_t any = 0;
    for (int32_t i = 0; i < rows.count; ++i) {
        const bool trialsNaN = rows.n && std::isnan(rows.n[i]);
        unusable[i] = std::isnan(rows.y[i]) || trialsNaN || !std::isfinite(rows.mu[i]) ? 1 : 0;
        any |= unusable[i];
    }
    return any != 0;
}

// The form of a code's array case (likArrayCase, likelihood/density_columns.h): what its
// Code gives. Code::prepare(common, rows, &columns, outside) works out the means and
// logarithms of the column (false: the column goes row by row),
// Code::terms<Order, Canonical, Constant>(common, rows, columns, out) each row's terms;
// Code::SCALED says whether the code has a scale, Code::CANONICAL whether it gives its
// derivatives by eta on the canonical link, Code::LOG_CONSTANT its log constant (null:
// none) and Code::ALWAYS_CONSTANT whether its formula takes it without the pass's
// constants as well; terms then reads the rows' constants from the column's `constant`.
//
// A row whose response or trials are NaN (missing or not), or whose mean is not finite,
// is taken by no formula, and a NaN in an ordered comparison raises the invalid flag: a
// column with such a row is computed on a copy whose such rows hold a response of 0, one
// trial and the stand-in mean, and they are then marked out of the support.
template <class Code>
bool countRows(const DensityArgs& common, DensityColumn* rows, uint8_t* __restrict outside)
{
    typename Code::Columns columns;
    uint8_t unusable[LIK_BLOCK_ROWS];
    DensityColumn standIn = *rows;
    double y[LIK_BLOCK_ROWS], n[LIK_BLOCK_ROWS], mu[LIK_BLOCK_ROWS];
    const bool anyUnusable = findUnusable(*rows, unusable);
    if (anyUnusable) {
        for (int32_t i = 0; i < rows->count; ++i) {
            y[i] = unusable[i] ? 0.0 : rows->y[i];
            n[i] = unusable[i] ? 1.0 : rows->n ? rows->n[i] : 1.0;
            mu[i] = unusable[i] ? LIK_OUTSIDE_STAND_IN : rows->mu[i];
        }
        standIn.y = y;
        standIn.n = n;
        standIn.mu = mu;
    }
    double constants[LIK_BLOCK_ROWS];
    const bool wantConstants = common.withConstant || Code::ALWAYS_CONSTANT;
    if constexpr (Code::LOG_CONSTANT != nullptr)
        if (wantConstants)
            standIn.constant = logConstants<Code>(*rows, unusable, anyUnusable, constants);
    if (!Code::prepare(common, standIn, &columns, outside)) return false;
    const Out out{rows->logDensity, rows->dMu, rows->dPhi, rows->dMuMu, rows->dMuPhi, rows->dPhiPhi};
    withChoices(common, [&](auto order, auto canonical, auto constant) {
        constexpr int Order = decltype(order)::value;
        Code::template terms<Order, decltype(canonical)::value, decltype(constant)::value>(common, standIn, columns, out);
        zeroDerivatives<Order>(rows, Code::SCALED);
    });
    if (anyUnusable)
        for (int32_t i = 0; i < rows->count; ++i) outside[i] |= unusable[i];
    rows->byEta = Code::CANONICAL && common.order > 0 && common.canonical;
    return true;
}

// The weights of a column (ones where it has none) and its trials.
const double* weights(const DensityColumn& rows)
{
    return rows.w ? rows.w : likColumnOfOnes();
}

const double* trials(const DensityColumn& rows)
{
    return rows.n ? rows.n : likColumnOfOnes();
}

// Each row's log density and first and second derivatives by the mean up to the order,
// value(i), slope(i) and curve(i), into the columns: times the row's weight for a code
// that multiplies its log density by it (Weighted).
template <int Order, bool Weighted, class Value, class Slope, class Curve>
void rowTerms(const DensityColumn& rows, const Out& out, Value value, Slope slope, Curve curve)
{
    const double* w = weights(rows);
    for (int32_t i = 0; i < rows.count; ++i) {
        const double weight = Weighted ? w[i] : 1.0;
        out.logDensity[i] = weight * value(i);
        if constexpr (Order > 0) out.dMu[i] = weight * slope(i);
        if constexpr (Order > 1) out.dMuMu[i] = weight * curve(i);
    }
}

// Poisson: lg mu of the column at once; a column with a count from NUM_DEVIANCE_FORM_FROM
// on takes the count terms row by row, any other the plain sum.
struct Poisson {
    static constexpr bool SCALED = false, CANONICAL = true, ALWAYS_CONSTANT = false;
    static constexpr DensityLogConstant LOG_CONSTANT = poissonConstant;
    struct Columns {
        alignas(64) double mean[LIK_BLOCK_ROWS];
        alignas(64) double lgMu[LIK_BLOCK_ROWS];
        bool large = false;
    };
    static bool prepare(const DensityArgs& common, const DensityColumn& rows, Columns* c, uint8_t* outside)
    {
        if (common.countConstantKnown) return false;
        standInMeans(rows, likCountMeanOutside, c->mean, outside);
        likArrayClampedLog(c->mean, c->lgMu, rows.count, common.epsilon);
        c->large = anyLargeCount(rows.y, rows.count);
        return true;
    }
    template <int Order, bool Canonical, bool Constant>
    static void terms(const DensityArgs& common, const DensityColumn& rows, const Columns& c, const Out& out)
    {
        const double* y = rows.y;
        const double* constant = rows.constant;
        if (c.large) {
            const double epsilon = common.epsilon;
            rowTerms<Order, true>(
                rows, out,
                [&](int32_t i) {
                    return likPoissonLogDensity(y[i], c.mean[i], c.lgMu[i], epsilon, Constant ? constant[i] : 0.0);
                },
                [&](int32_t i) { return likPoissonSlope(y[i], c.mean[i], Canonical); },
                [&](int32_t i) { return likPoissonCurvature(y[i], c.mean[i], Canonical); });
            return;
        }
        rowTerms<Order, true>(
            rows, out,
            [&](int32_t i) { return likPlainCountTerm(y[i], c.mean[i], c.lgMu[i]) - (Constant ? constant[i] : 0.0); },
            [&](int32_t i) { return likPoissonSlope(y[i], c.mean[i], Canonical); },
            [&](int32_t i) { return likPoissonCurvature(y[i], c.mean[i], Canonical); });
    }
};

// Binomial: lg mu and lg(1 - mu) of the column at once; a column with trials from
// NUM_DEVIANCE_FORM_FROM on takes the count terms row by row, any other the plain sum.
struct Binomial {
    static constexpr bool SCALED = false, CANONICAL = true, ALWAYS_CONSTANT = false;
    static constexpr DensityLogConstant LOG_CONSTANT = binomialCountsConstant;
    struct Columns {
        alignas(64) double mean[LIK_BLOCK_ROWS];
        alignas(64) double lgMu[LIK_BLOCK_ROWS];
        alignas(64) double lgComplement[LIK_BLOCK_ROWS];
        bool large = false;
    };
    static bool prepare(const DensityArgs& common, const DensityColumn& rows, Columns* c, uint8_t* outside)
    {
        standInMeans(rows, likProbabilityOutside, c->mean, outside);
        for (int32_t i = 0; i < rows.count; ++i) c->lgComplement[i] = 1.0 - c->mean[i];
        likArrayClampedLog(c->mean, c->lgMu, rows.count, common.epsilon);
        likArrayClampedLog(c->lgComplement, c->lgComplement, rows.count, common.epsilon);
        c->large = rows.n && anyLargeCount(rows.n, rows.count);
        return true;
    }
    template <int Order, bool Canonical, bool Constant>
    static void terms(const DensityArgs& common, const DensityColumn& rows, const Columns& c, const Out& out)
    {
        const double* y = rows.y;
        const double* n = trials(rows);
        const double* constant = rows.constant;
        if (c.large) {
            const double epsilon = common.epsilon;
            rowTerms<Order, true>(
                rows, out,
                [&](int32_t i) {
                    return likBinomialLogDensity(y[i], n[i], c.mean[i], c.lgMu[i], c.lgComplement[i], epsilon,
                                                 Constant ? constant[i] : 0.0);
                },
                [&](int32_t i) { return likBinomialSlope(y[i], n[i], c.mean[i], Canonical); },
                [&](int32_t i) { return likBinomialCurvature(y[i], n[i], c.mean[i], Canonical); });
            return;
        }
        rowTerms<Order, true>(
            rows, out,
            [&](int32_t i) {
                return likBinomialPlainLogDensity(y[i], n[i], c.lgMu[i], c.lgComplement[i],
                                                  Constant ? constant[i] : 0.0);
            },
            [&](int32_t i) { return likBinomialSlope(y[i], n[i], c.mean[i], Canonical); },
            [&](int32_t i) { return likBinomialCurvature(y[i], n[i], c.mean[i], Canonical); });
    }
};

// Binary: lg of each row's chance (mu or 1 - mu) of the column at once.
struct Binary {
    static constexpr bool SCALED = false, CANONICAL = true, ALWAYS_CONSTANT = false;
    static constexpr DensityLogConstant LOG_CONSTANT = nullptr;
    struct Columns {
        alignas(64) double mean[LIK_BLOCK_ROWS];
        alignas(64) double lgChance[LIK_BLOCK_ROWS];
    };
    static bool prepare(const DensityArgs& common, const DensityColumn& rows, Columns* c, uint8_t* outside)
    {
        standInMeans(rows, likProbabilityOutside, c->mean, outside);
        for (int32_t i = 0; i < rows.count; ++i) c->lgChance[i] = likBinaryChance(rows.y[i], c->mean[i]);
        likArrayClampedLog(c->lgChance, c->lgChance, rows.count, common.epsilon);
        return true;
    }
    template <int Order, bool Canonical, bool>
    static void terms(const DensityArgs&, const DensityColumn& rows, const Columns& c, const Out& out)
    {
        const double* y = rows.y;
        rowTerms<Order, true>(
            rows, out, [&](int32_t i) { return c.lgChance[i]; },
            [&](int32_t i) { return likBinarySlope(y[i], c.mean[i], Canonical); },
            [&](int32_t i) { return likBinaryCurvature(y[i], c.mean[i], Canonical); });
    }
};

// Geometric: lg(mu / w) and log1p(mu / w) of the column at once; the constant of an
// unweighted column, whose y terms cancel, once.
struct Geometric {
    static constexpr bool SCALED = false, CANONICAL = false, ALWAYS_CONSTANT = false;
    static constexpr DensityLogConstant LOG_CONSTANT = nullptr;
    struct Columns {
        alignas(64) double mean[LIK_BLOCK_ROWS];
        alignas(64) double lgRatio[LIK_BLOCK_ROWS];
        alignas(64) double log1pRatio[LIK_BLOCK_ROWS];
    };
    static bool prepare(const DensityArgs& common, const DensityColumn& rows, Columns* c, uint8_t* outside)
    {
        standInMeans(rows, countMeanOutside, c->mean, outside);
        const double* w = weights(rows);
        for (int32_t i = 0; i < rows.count; ++i) c->lgRatio[i] = c->mean[i] / w[i];
        likArrayLog1p(c->lgRatio, c->log1pRatio, rows.count);
        likArrayClampedLog(c->lgRatio, c->lgRatio, rows.count, common.epsilon);
        return true;
    }
    template <int Order, bool, bool Constant>
    static void terms(const DensityArgs&, const DensityColumn& rows, const Columns& c, const Out& out)
    {
        const double* y = rows.y;
        const double* w = weights(rows);
        rowTerms<Order, false>(
            rows, out, [&](int32_t i) { return likGeometricLogDensity(y[i], w[i], c.lgRatio[i], c.log1pRatio[i]); },
            [&](int32_t i) { return likGeometricSlope(y[i], w[i], c.mean[i]); },
            [&](int32_t i) { return likGeometricCurvature(y[i], w[i], c.mean[i]); });
        if constexpr (!Constant) return;
        if (!rows.w) {
            const double constant = likGeometricConstant(0.0, 1.0);
            for (int32_t i = 0; i < rows.count; ++i) out.logDensity[i] += constant;
            return;
        }
        for (int32_t i = 0; i < rows.count; ++i) out.logDensity[i] += likGeometricConstant(y[i], w[i]);
    }
};

// The negative binomial's special functions of a row at shape k up to the order:
// lgamma(y + k) - lgamma(k) (likLogRising), psi(y + k) - psi(k), psi'(y + k) - psi'(k)
// (the shape's own trigamma given); false when one fails.
struct ShapeTerms {
    double logGamma = 0.0, digamma = 0.0, trigamma = 0.0;
};
bool shapeTerms(double y, double k, double trigammaShape, int order, ShapeTerms* t)
{
    t->logGamma = likLogRising(k, y);
    if (order < 1) return true;
    if (!likDigammaDifference(y + k, k, &t->digamma)) return false;
    if (order < 2) return true;
    double sum = 0.0;
    if (!likTrigamma(y + k, &sum)) return false;
    t->trigamma = sum - trigammaShape;
    return true;
}

// Negative binomial (k = w / phi): each row's special functions (once per whole response
// below COUNT_MEMO in an unweighted column, whose k is 1 / phi), lg(mu / k) and
// log1p(mu / k) of the column at once. A row whose special function fails, or whose mean
// is too small for the derivatives, gets a NaN log density (failed).
struct NegativeBinomial {
    static constexpr bool SCALED = true, CANONICAL = false, ALWAYS_CONSTANT = false;
    static constexpr DensityLogConstant LOG_CONSTANT = logFactorialConstant;
    struct Columns {
        alignas(64) double mean[LIK_BLOCK_ROWS];
        alignas(64) double shape[LIK_BLOCK_ROWS];
        alignas(64) double lgRatio[LIK_BLOCK_ROWS];
        alignas(64) double logShape[LIK_BLOCK_ROWS];
        alignas(64) double l1p[LIK_BLOCK_ROWS];
        alignas(64) ShapeTerms special[LIK_BLOCK_ROWS];
        uint8_t failed[LIK_BLOCK_ROWS];
    };
    // Each row's special functions into c->special, its mark into c->failed.
    static void specialFunctions(const DensityArgs& common, const DensityColumn& rows, Columns* c)
    {
        const int order = common.order;
        const double k1 = 1.0 / common.phi;
        double trigammaShape = 0.0;
        const bool shapeFails = order >= 2 && !rows.w && !likTrigamma(k1, &trigammaShape);
        ShapeTerms memo[COUNT_MEMO];
        uint8_t known[COUNT_MEMO] = {};  // 1: worked out, 2: failed
        for (int32_t i = 0; i < rows.count; ++i) {
            const double y = rows.y[i], k = c->shape[i];
            ShapeTerms& t = c->special[i];
            bool ok = true;
            if (rows.w) {
                double tk = 0.0;
                ok = (order < 2 || likTrigamma(k, &tk)) && shapeTerms(y, k, tk, order, &t);
            } else if (y >= 0.0 && y < COUNT_MEMO && y == std::floor(y)) {
                const auto at = static_cast<int32_t>(y);
                if (!known[at]) known[at] = shapeTerms(y, k, trigammaShape, order, &memo[at]) ? 1 : 2;
                t = memo[at];
                ok = known[at] == 1;
            } else {
                ok = shapeTerms(y, k, trigammaShape, order, &t);
            }
            ok = ok && !shapeFails && (order < 1 || std::fabs(c->mean[i]) >= LIK_SMALLEST_DERIVATIVE_MEAN);
            c->failed[i] = ok ? 0 : 1;
            // A failed row's derivatives are formed at the stand-in mean: at a mean of 0
            // they would divide 0 by 0.
            if (!ok) c->mean[i] = LIK_OUTSIDE_STAND_IN;
        }
    }
    static bool prepare(const DensityArgs& common, const DensityColumn& rows, Columns* c, uint8_t* outside)
    {
        standInMeans(rows, countMeanOutside, c->mean, outside);
        const double* w = weights(rows);
        for (int32_t i = 0; i < rows.count; ++i) c->shape[i] = w[i] / common.phi;
        specialFunctions(common, rows, c);
        for (int32_t i = 0; i < rows.count; ++i) c->lgRatio[i] = c->mean[i] / c->shape[i];
        likArrayLog1p(c->lgRatio, c->l1p, rows.count);
        // lg(mu / k) as lg mu - log k: log k once for an unweighted column (k = 1 / phi).
        likArrayClampedLog(c->mean, c->lgRatio, rows.count, common.epsilon);
        if (rows.w) {
            likArrayClampedLog(c->shape, c->logShape, rows.count, 0.0);
        } else {
            std::fill_n(c->logShape, rows.count, numLog(c->shape[0]));
        }
        for (int32_t i = 0; i < rows.count; ++i)
            c->lgRatio[i] = likNegativeBinomialLgRatio(c->lgRatio[i], c->logShape[i]);
        return true;
    }
    template <int Order, bool, bool Constant>
    static void terms(const DensityArgs& common, const DensityColumn& rows, const Columns& c, const Out& out)
    {
        const double* y = rows.y;
        const double phi = common.phi;
        for (int32_t i = 0; i < rows.count; ++i) {
            const double k = c.shape[i];
            const ShapeTerms& t = c.special[i];
            double l = likNegativeBinomialLogDensity(y[i], k, t.logGamma, c.lgRatio[i], c.l1p[i]);
            if constexpr (Constant) l -= rows.constant[i];
            out.logDensity[i] = c.failed[i] ? NAN : l;
            if constexpr (Order > 0) {
                double dK = 0.0;
                likNegativeBinomialFirst(y[i], k, c.mean[i], c.l1p[i], t.digamma, &out.dMu[i], &dK);
                out.dPhi[i] = likShapeToScale(dK, k, phi);
                if constexpr (Order > 1) {
                    double dKK = 0.0, dMuK = 0.0;
                    likNegativeBinomialSecond(y[i], k, c.mean[i], t.trigamma, &out.dMuMu[i], &dKK, &dMuK);
                    likShapeToScaleSecond(dK, dKK, dMuK, k, phi, &out.dPhiPhi[i], &out.dMuPhi[i]);
                }
            }
        }
    }
};

// Generalized Poisson (t = e^-phi / w): lg(mu t) and lg(b) of the column at once.
struct GeneralizedPoisson {
    static constexpr bool SCALED = true, CANONICAL = false, ALWAYS_CONSTANT = true;
    static constexpr DensityLogConstant LOG_CONSTANT = logFactorialConstant;
    struct Columns {
        alignas(64) double t[LIK_BLOCK_ROWS];
        alignas(64) double mean[LIK_BLOCK_ROWS];
        alignas(64) double base[LIK_BLOCK_ROWS];
        alignas(64) double lgRate[LIK_BLOCK_ROWS];
        alignas(64) double lgBase[LIK_BLOCK_ROWS];
    };
    static bool prepare(const DensityArgs& common, const DensityColumn& rows, Columns* c, uint8_t* outside)
    {
        const double* w = weights(rows);
        const double e = numExp(-common.phi);
        for (int32_t i = 0; i < rows.count; ++i) {
            const double y = rows.y[i], mu = rows.mu[i];
            c->t[i] = e / w[i];
            const double b = likGeneralizedPoissonBase(y, mu, c->t[i]);
            outside[i] = likGeneralizedPoissonOutside(mu, b) || !std::isfinite(b) ? 1 : 0;
            c->mean[i] = outside[i] ? LIK_OUTSIDE_STAND_IN : mu;
            c->base[i] = outside[i] ? LIK_OUTSIDE_STAND_IN : b;
            c->lgRate[i] = c->mean[i] * c->t[i];
        }
        likArrayClampedLog(c->lgRate, c->lgRate, rows.count, common.epsilon);
        likArrayClampedLog(c->base, c->lgBase, rows.count, common.epsilon);
        return true;
    }
    template <int Order, bool, bool>
    static void terms(const DensityArgs&, const DensityColumn& rows, const Columns& c, const Out& out)
    {
        const double* y = rows.y;
        for (int32_t i = 0; i < rows.count; ++i) {
            const double b = c.base[i];
            out.logDensity[i] = likGeneralizedPoissonLogDensity(y[i], b, c.lgRate[i], c.lgBase[i], rows.constant[i]);
            if constexpr (Order > 0) likGeneralizedPoissonFirst(y[i], c.mean[i], c.t[i], b, &out.dMu[i], &out.dPhi[i]);
            if constexpr (Order > 1)
                likGeneralizedPoissonSecond(y[i], c.mean[i], c.t[i], b, &out.dMuMu[i], &out.dPhiPhi[i], &out.dMuPhi[i]);
        }
    }
};

// Beta-binomial: row by row but for the terms of phi and n alone, once per whole number
// of trials below COUNT_MEMO. A row whose special function fails gets a NaN log density
// (failed); a row outside the support is not computed.
struct BetaBinomial {
    static constexpr bool SCALED = true, CANONICAL = false, ALWAYS_CONSTANT = false;
    static constexpr DensityLogConstant LOG_CONSTANT = binomialConstant;
    static constexpr uint8_t FAILED = 1, OUTSIDE = 2;
    struct Columns {
        alignas(64) LikBetaBinomialScaleTerms scale[LIK_BLOCK_ROWS];
        uint8_t mark[LIK_BLOCK_ROWS];  // 0, FAILED or OUTSIDE
    };
    static bool prepare(const DensityArgs& common, const DensityColumn& rows, Columns* c, uint8_t* outside)
    {
        const double phi = common.phi;
        const double* n = trials(rows);
        LikBetaBinomialScaleTerms memo[COUNT_MEMO];
        uint8_t known[COUNT_MEMO] = {};  // 1: worked out, 2: failed
        for (int32_t i = 0; i < rows.count; ++i) {
            outside[i] = likBetaBinomialOutside(rows.y[i], n[i], rows.mu[i], phi) ? 1 : 0;
            bool ok = true;
            if (outside[i]) {
                c->scale[i] = LikBetaBinomialScaleTerms{};
            } else if (n[i] >= 0.0 && n[i] < COUNT_MEMO && n[i] == std::floor(n[i])) {
                const auto at = static_cast<int32_t>(n[i]);
                if (!known[at]) known[at] = likBetaBinomialScaleTerms(n[i], phi, common.order, &memo[at]) ? 1 : 2;
                c->scale[i] = memo[at];
                ok = known[at] == 1;
            } else {
                ok = likBetaBinomialScaleTerms(n[i], phi, common.order, &c->scale[i]);
            }
            c->mark[i] = outside[i] ? OUTSIDE : ok ? 0 : FAILED;
        }
        return true;
    }
    template <int Order, bool, bool Constant>
    static void terms(const DensityArgs& common, const DensityColumn& rows, const Columns& c, const Out& out)
    {
        const double phi = common.phi;
        const double* w = weights(rows);
        const double* n = trials(rows);
        for (int32_t i = 0; i < rows.count; ++i) {
            out.logDensity[i] = out.dMu[i] = out.dPhi[i] = 0.0;
            if (Order > 1) out.dMuMu[i] = out.dPhiPhi[i] = out.dMuPhi[i] = 0.0;
            if (c.mark[i] == OUTSIDE) continue;
            const double y = rows.y[i], mu = rows.mu[i];
            const LikBetaBinomialScaleTerms& t = c.scale[i];
            double l = likBetaBinomialLogDensity(y, n[i], mu, phi, t.rising);
            if constexpr (Constant) l += rows.constant[i];
            bool ok = c.mark[i] == 0;
            double d = 0.0;
            if constexpr (Order > 0) {
                ok = ok && likBetaBinomialFirst(y, n[i], mu, phi, t.digammaGap, &out.dMu[i], &out.dPhi[i], &d);
                out.dMu[i] *= w[i];
                out.dPhi[i] *= w[i];
            }
            if constexpr (Order > 1) {
                ok = ok && likBetaBinomialSecond(y, n[i], mu, phi, d, t.trigammaGap, &out.dMuMu[i], &out.dPhiPhi[i],
                                                 &out.dMuPhi[i]);
                out.dMuMu[i] *= w[i];
                out.dPhiPhi[i] *= w[i];
                out.dMuPhi[i] *= w[i];
            }
            out.logDensity[i] = ok ? w[i] * l : NAN;
        }
    }
};

}  // namespace

DensityArrayCase likCountArrayCase(uint32_t code)
{
    constexpr LikOutside OUT_OF_SUPPORT = LikOutside::OUT_OF_SUPPORT;
    switch (code) {
    case DIST_POISSON: return likArrayCase<OUT_OF_SUPPORT, countRows<Poisson>>;
    case DIST_BINOMIAL: return likArrayCase<OUT_OF_SUPPORT, countRows<Binomial>>;
    case DIST_BINARY: return likArrayCase<OUT_OF_SUPPORT, countRows<Binary>>;
    case DIST_GEOMETRIC: return likArrayCase<OUT_OF_SUPPORT, countRows<Geometric>>;
    case DIST_NEGATIVE_BINOMIAL: return likArrayCase<OUT_OF_SUPPORT, countRows<NegativeBinomial>>;
    case DIST_GENERALIZED_POISSON: return likArrayCase<OUT_OF_SUPPORT, countRows<GeneralizedPoisson>>;
    case DIST_BETA_BINOMIAL: return likArrayCase<OUT_OF_SUPPORT, countRows<BetaBinomial>>;
    default: return nullptr;
    }
}

DensityLogConstant likCountLogConstant(uint32_t code)
{
    switch (code) {
    case DIST_POISSON: return Poisson::LOG_CONSTANT;
    case DIST_BINOMIAL: return Binomial::LOG_CONSTANT;
    case DIST_NEGATIVE_BINOMIAL: return NegativeBinomial::LOG_CONSTANT;
    case DIST_GENERALIZED_POISSON: return GeneralizedPoisson::LOG_CONSTANT;
    case DIST_BETA_BINOMIAL: return BetaBinomial::LOG_CONSTANT;
    default: return nullptr;
    }
}
