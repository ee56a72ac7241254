// The array cases of the count codes (likelihood/count_arrays.cpp) through the table of
// density slots, over a column of rows against independent references: the log density
// against Boost.Math's probability mass functions in the code's parameterization (the
// generalized Poisson's and the beta-binomial's written out with long double log gammas),
// with and without the parameter-free terms, weighted and not; the derivatives by the mean
// and the scale against central differences of that reference, and by eta on a canonical
// link; the second derivatives against central differences of the array case's own first
// ones. Edge rows (a zero response, responses past the column's cache of special
// functions, trials of 0, negative or not whole, NaN and missing responses and trials,
// means at or outside the support) are marked irregular or give the scalar case's value,
// and no row raises a floating-point flag. The log constant slot against long double log
// gammas, and a column of constants handed to the array case as the one it reads. Every check runs in both builds of the array
// primitives where the processor takes the full one.
#include <gtest/gtest.h>

#include <boost/math/distributions/bernoulli.hpp>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/geometric.hpp>
#include <boost/math/distributions/negative_binomial.hpp>
#include <boost/math/distributions/poisson.hpp>

#include <cfenv>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/processor_variants.h"
#include "engine/distributions.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "numeric/gamma.h"
#include "tests/support/reference_functions.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kEpsilon = 1e-13;
constexpr double kLogZero = -1e20;

using Real = long double;

// log C(n, y) for real n and y, in long double.
Real logChoose(Real n, Real y)
{
    return std::lgamma(n + 1) - std::lgamma(y + 1) - std::lgamma(n - y + 1);
}

bool whole(double x)
{
    return x == std::floor(x);
}

// The log probability of y at mean mu and scale phi, at weight w and n trials, every term
// included, in the code's parameterization (likelihood/counts.cpp): the Poisson, binomial,
// binary and beta-binomial times w, the geometric a negative binomial of shape w, the
// negative binomial of shape w / phi, the generalized Poisson of rate mu t and dispersion
// 1 - t with t = e^-phi / w.
Real referenceLogDensity(uint32_t dist, double y, double n, double w, double mu, double phi)
{
    namespace bm = boost::math;
    const Real Y = y, N = n, W = w, M = mu, P = phi;
    switch (dist) {
    case DIST_POISSON: return W * std::log(bm::pdf(bm::poisson_distribution<Real>(M), Y));
    case DIST_BINOMIAL:
        if (whole(n)) return W * std::log(bm::pdf(bm::binomial_distribution<Real>(N, M), Y));
        return W * (logChoose(N, Y) + Y * std::log(M) + (N - Y) * std::log1p(-M));
    case DIST_BINARY: return W * std::log(bm::pdf(bm::bernoulli_distribution<Real>(M), y != 0.0 ? 1 : 0));
    case DIST_GEOMETRIC:
        if (w == 1.0) return std::log(bm::pdf(bm::geometric_distribution<Real>(1 / (1 + M)), Y));
        return std::log(bm::pdf(bm::negative_binomial_distribution<Real>(W, W / (W + M)), Y));
    case DIST_NEGATIVE_BINOMIAL: {
        const Real k = W / P;
        return std::log(bm::pdf(bm::negative_binomial_distribution<Real>(k, k / (k + M)), Y));
    }
    case DIST_GENERALIZED_POISSON: {
        const Real t = std::exp(-P) / W, rate = M * t, base = rate + (1 - t) * Y;
        return std::log(rate) + (Y - 1) * std::log(base) - base - std::lgamma(Y + 1);
    }
    case DIST_BETA_BINOMIAL: {
        const Real a = P * M, b = P * (1 - M);
        return W * (logChoose(N, Y) + std::lgamma(Y + a) + std::lgamma(N - Y + b) - std::lgamma(N + P) -
                    std::lgamma(a) - std::lgamma(b) + std::lgamma(P));
    }
    default: return NAN;
    }
}

// The parameter-free terms of the reference that a pass without constants leaves out: log
// y! (Poisson, negative binomial), the binomial coefficient (binomial, beta-binomial), the
// geometric's log Gamma(y + w) - log y! - log Gamma(w); the binary has none, and the
// generalized Poisson keeps its log y! either way.
Real referenceConstant(uint32_t dist, double y, double n, double w)
{
    const Real Y = y, N = n, W = w;
    switch (dist) {
    case DIST_POISSON: return W * -std::lgamma(Y + 1);
    case DIST_NEGATIVE_BINOMIAL: return -std::lgamma(Y + 1);
    case DIST_BINOMIAL:
    case DIST_BETA_BINOMIAL: return W * logChoose(N, Y);
    case DIST_GEOMETRIC: return std::lgamma(Y + W) - std::lgamma(Y + 1) - std::lgamma(W);
    default: return 0;
    }
}

bool scaled(uint32_t dist)
{
    return engDistribution(dist)->hasScale != 0;
}

bool canonicalCode(uint32_t dist)
{
    return dist == DIST_POISSON || dist == DIST_BINOMIAL || dist == DIST_BINARY;
}

// The canonical link's dmu/deta and d2mu/deta2 at mu: the log's for the Poisson, the
// logit's for the binomial and binary.
void canonicalSlopes(uint32_t dist, double mu, double* x, double* wx)
{
    if (dist == DIST_POISSON) {
        *x = *wx = mu;
        return;
    }
    *x = mu * (1.0 - mu);
    *wx = *x * (1.0 - 2.0 * mu);
}

// A column: responses, trials (empty: the column has none) and means.
struct CountCase {
    const char* name;
    uint32_t dist;
    double phi;
    std::vector<double> y, n, mu;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

// The pass's choices for a column.
struct Choices {
    int order = 1;
    bool withConstant = true;
    bool canonical = false;
    const std::vector<double>* w = nullptr;
    const std::vector<double>* constant = nullptr;  // the rows' log constants, where given
};

struct Column {
    std::vector<double> logDensity, dMu, dPhi, dMuMu, dMuPhi, dPhiPhi;
    std::vector<uint8_t> irregular;
    bool byEta = false;
};

DensityArgs argsOf(const ModelSpec& statement, double phi, const Choices& k)
{
    DensityArgs a;
    a.epsilon = kEpsilon;
    a.logZero = kLogZero;
    a.statement = &statement;
    a.order = k.order;
    a.withConstant = k.withConstant;
    a.canonical = k.canonical;
    a.phi = phi;
    a.lgPhi = numClampedLog(phi, kEpsilon);
    return a;
}

// The column through the code's array case; no floating-point flag may be raised.
Column evaluate(uint32_t dist, const std::vector<double>& y, const std::vector<double>& n,
                const std::vector<double>& mu, double phi, const Choices& k)
{
    const DensitySlots& slots = likDensitySlots()[dist];
    const ModelSpec statement{};
    const DensityArgs a = argsOf(statement, phi, k);
    Column c;
    for (auto* v : {&c.logDensity, &c.dMu, &c.dPhi, &c.dMuMu, &c.dMuPhi, &c.dPhiPhi}) v->assign(y.size(), -7.0);
    c.irregular.assign(y.size(), 9);
    DensityColumn rows;
    rows.count = static_cast<int32_t>(y.size());
    rows.y = y.data();
    rows.n = n.empty() ? nullptr : n.data();
    rows.w = k.w ? k.w->data() : nullptr;
    rows.mu = mu.data();
    rows.constant = k.constant ? k.constant->data() : nullptr;
    rows.logDensity = c.logDensity.data();
    rows.dMu = c.dMu.data();
    rows.dPhi = c.dPhi.data();
    if (k.order > 1) {
        rows.dMuMu = c.dMuMu.data();
        rows.dMuPhi = c.dMuPhi.data();
        rows.dPhiPhi = c.dPhiPhi.data();
    }
    rows.irregular = c.irregular.data();
    std::feclearexcept(FE_ALL_EXCEPT);
    slots.array(slots.scalar, a, &rows);
    EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW)) << "order " << k.order;
    c.byEta = rows.byEta;
    return c;
}

// The builds of the array primitives this processor runs: the generic one, and the full
// one where it runs.
std::vector<uint32_t> buildWords()
{
    std::vector<uint32_t> words{ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_AVX2};
    if (fullBuildRuns()) words.push_back(ENG_CPU_FULL_VECTOR_SET);
    return words;
}

// Runs check(weighted, withConstant) in each build, weighted and not, with and without the
// constants.
template <class Check>
void inEveryPass(Check check)
{
    for (const uint32_t word : buildWords()) {
        FeatureWordScope scope(word);
        for (const bool weighted : {false, true})
            for (const bool withConstant : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "build " << word << (weighted ? ", weighted" : "")
                                                  << (withConstant ? ", constants" : ""));
                check(weighted, withConstant);
            }
    }
}

// Weights of more distinct values than a column keeps special functions of, some of 1.
std::vector<double> weightsFor(size_t count)
{
    std::vector<double> w;
    for (size_t i = 0; i < count; ++i) w.push_back(0.5 + 0.25 * static_cast<double>((i * 3) % 7));
    return w;
}

std::vector<double> spread(double from, double to, int32_t n)
{
    std::vector<double> v;
    for (int32_t i = 0; i < n; ++i) v.push_back(from + (to - from) * i / (n - 1));
    return v;
}

std::vector<double> repeat(std::initializer_list<double> pattern, size_t count)
{
    std::vector<double> v;
    while (v.size() < count)
        for (const double x : pattern)
            if (v.size() < count) v.push_back(x);
    return v;
}

// Rows enough for the vector forms' groups of four and a remainder; the negative binomial's
// responses reach past its cache (64), the beta-binomial's trials too.
const CountCase kCountCases[] = {
    {"Poisson", DIST_POISSON, 1.0, repeat({0, 1, 2, 5, 9, 17, 40, 70, 3}, 23), {}, spread(0.3, 45.0, 23)},
    {"Binomial", DIST_BINOMIAL, 1.0, repeat({0, 1, 3, 7, 12, 2}, 23), repeat({4, 6, 9, 12, 12, 3}, 23),
     spread(0.05, 0.95, 23)},
    {"BinomialNonWholeTrials", DIST_BINOMIAL, 1.0, repeat({0, 1, 3, 6, 2}, 23), repeat({2.5, 3.25, 7.5, 6.75, 2.1}, 23),
     spread(0.06, 0.93, 23)},
    {"Binary", DIST_BINARY, 1.0, repeat({0, 1, 1, 0, 1}, 23), {}, spread(0.04, 0.96, 23)},
    {"Geometric", DIST_GEOMETRIC, 1.0, repeat({0, 1, 2, 6, 15, 80}, 23), {}, spread(0.2, 30.0, 23)},
    {"NegativeBinomial", DIST_NEGATIVE_BINOMIAL, 0.7, repeat({0, 1, 3, 63, 64, 65, 100, 250, 7}, 23), {},
     spread(0.5, 120.0, 23)},
    {"NegativeBinomialNonWholeResponses", DIST_NEGATIVE_BINOMIAL, 2.3, repeat({0.5, 2.25, 70.5, 4}, 23), {},
     spread(0.8, 60.0, 23)},
    {"GeneralizedPoisson", DIST_GENERALIZED_POISSON, 0.4, repeat({0, 1, 2, 5, 11, 30, 70}, 23), {},
     spread(0.5, 25.0, 23)},
    {"BetaBinomial", DIST_BETA_BINOMIAL, 6.0, repeat({0, 1, 3, 5, 40, 0, 2}, 23), repeat({0, 4, 6, 5, 90, 63, 64}, 23),
     spread(0.1, 0.9, 23)},
    {"BetaBinomialNonWholeTrials", DIST_BETA_BINOMIAL, 2.5, repeat({0, 1, 3, 5}, 23),
     repeat({1.5, 2.75, 4.5, 70.25}, 23), spread(0.15, 0.85, 23)},
};

class CountArrayTest : public ::testing::TestWithParam<CountCase> {};

// The reference of a row with the pass's choices: by mu (and phi), with or without the
// constants, at the row's weight.
struct Reference {
    const CountCase& c;
    bool withConstant;
    double operator()(size_t i, double w, double mu, double phi) const
    {
        const double n = c.n.empty() ? 1.0 : c.n[i];
        Real l = referenceLogDensity(c.dist, c.y[i], n, w, mu, phi);
        if (!withConstant) l -= referenceConstant(c.dist, c.y[i], n, w);
        return static_cast<double>(l);
    }
    double dMu(size_t i, double w, double mu, double phi) const
    {
        const double h = 1e-6 * std::fmax(1.0, mu);
        return ((*this)(i, w, mu + h, phi) - (*this)(i, w, mu - h, phi)) / (2 * h);
    }
    double dPhi(size_t i, double w, double mu, double phi) const
    {
        const double h = 1e-6 * std::fmax(1.0, phi);
        return ((*this)(i, w, mu, phi + h) - (*this)(i, w, mu, phi - h)) / (2 * h);
    }
};

TEST_P(CountArrayTest, LogDensityAndFirstDerivativesMatchTheReference)
{
    const CountCase& c = GetParam();
    const std::vector<double> weights = weightsFor(c.y.size());
    inEveryPass([&](bool weighted, bool withConstant) {
        for (const bool canonical : {false, true})
            for (const int order : {1, 2}) {
                if (canonical && !canonicalCode(c.dist)) continue;
                SCOPED_TRACE(::testing::Message() << (canonical ? "canonical, " : "") << "order " << order);
                const Choices k{order, withConstant, canonical, weighted ? &weights : nullptr};
                const Column got = evaluate(c.dist, c.y, c.n, c.mu, c.phi, k);
                EXPECT_EQ(got.byEta, canonical);
                const Reference reference{c, withConstant};
                for (size_t i = 0; i < c.y.size(); ++i) {
                    const double w = weighted ? weights[i] : 1.0, mu = c.mu[i];
                    EXPECT_EQ(got.irregular[i], 0) << i;
                    const double value = reference(i, w, mu, c.phi);
                    EXPECT_NEAR(got.logDensity[i], value, 1e-12 * (1.0 + std::fabs(value))) << i;
                    double x = 1.0, wx = 0.0;
                    if (canonical) canonicalSlopes(c.dist, mu, &x, &wx);
                    const double dMu = reference.dMu(i, w, mu, c.phi) * x;
                    EXPECT_NEAR(got.dMu[i], dMu, 1e-7 * (1.0 + std::fabs(dMu))) << i;
                    const double dPhi = scaled(c.dist) ? reference.dPhi(i, w, mu, c.phi) : 0.0;
                    EXPECT_NEAR(got.dPhi[i], dPhi, 1e-7 * (1.0 + std::fabs(dPhi))) << i;
                }
            }
    });
}

TEST_P(CountArrayTest, SecondDerivativesAreDifferencesOfTheFirst)
{
    const CountCase& c = GetParam();
    const std::vector<double> weights = weightsFor(c.y.size());
    inEveryPass([&](bool weighted, bool withConstant) {
        const std::vector<double>* w = weighted ? &weights : nullptr;
        const Choices second{2, withConstant, false, w}, first{1, withConstant, false, w};
        const Column got = evaluate(c.dist, c.y, c.n, c.mu, c.phi, second);
        std::vector<double> up = c.mu, down = c.mu, steps;
        for (size_t i = 0; i < c.mu.size(); ++i) {
            steps.push_back(1e-6 * std::fmax(1.0, c.mu[i]));
            up[i] += steps[i];
            down[i] -= steps[i];
        }
        const double h = 1e-6 * std::fmax(1.0, c.phi);
        const Column muUp = evaluate(c.dist, c.y, c.n, up, c.phi, first);
        const Column muDown = evaluate(c.dist, c.y, c.n, down, c.phi, first);
        const Column phiUp = evaluate(c.dist, c.y, c.n, c.mu, c.phi + h, first);
        const Column phiDown = evaluate(c.dist, c.y, c.n, c.mu, c.phi - h, first);
        const Column lower = evaluate(c.dist, c.y, c.n, c.mu, c.phi, first);
        for (size_t i = 0; i < c.y.size(); ++i) {
            EXPECT_EQ(got.irregular[i], 0) << i;
            EXPECT_DOUBLE_EQ(got.logDensity[i], lower.logDensity[i]) << i;
            EXPECT_DOUBLE_EQ(got.dMu[i], lower.dMu[i]) << i;
            EXPECT_DOUBLE_EQ(got.dPhi[i], lower.dPhi[i]) << i;
            const double dMuMu = (muUp.dMu[i] - muDown.dMu[i]) / (2 * steps[i]);
            EXPECT_NEAR(got.dMuMu[i], dMuMu, 1e-5 * (1.0 + std::fabs(dMuMu))) << i;
            const double dMuPhi = scaled(c.dist) ? (phiUp.dMu[i] - phiDown.dMu[i]) / (2 * h) : 0.0;
            const double dPhiPhi = scaled(c.dist) ? (phiUp.dPhi[i] - phiDown.dPhi[i]) / (2 * h) : 0.0;
            EXPECT_NEAR(got.dMuPhi[i], dMuPhi, 1e-5 * (1.0 + std::fabs(dMuPhi))) << i;
            EXPECT_NEAR(got.dPhiPhi[i], dPhiPhi, 1e-5 * (1.0 + std::fabs(dPhiPhi))) << i;
        }
        if (!canonicalCode(c.dist)) return;
        // On the canonical link: d2L/deta2 = L'' x^2 + L' wx from the derivatives by mu.
        const Column byEta = evaluate(c.dist, c.y, c.n, c.mu, c.phi, {2, withConstant, true, w});
        for (size_t i = 0; i < c.y.size(); ++i) {
            double x = 0.0, wx = 0.0;
            canonicalSlopes(c.dist, c.mu[i], &x, &wx);
            const double expected = got.dMuMu[i] * x * x + got.dMu[i] * wx;
            EXPECT_NEAR(byEta.dMuMu[i], expected, 1e-10 * (1.0 + std::fabs(expected))) << i;
        }
    });
}

// The codes whose parameter-free term is log y!, and those whose is the log of the
// binomial coefficient.
bool factorialConstant(uint32_t dist)
{
    return dist == DIST_POISSON || dist == DIST_NEGATIVE_BINOMIAL || dist == DIST_GENERALIZED_POISSON;
}

bool binomialConstant(uint32_t dist)
{
    return dist == DIST_BINOMIAL || dist == DIST_BETA_BINOMIAL;
}

// The rows' log constants by the code's slot, at their responses, trials and weights.
std::vector<double> slotConstants(const CountCase& c, const std::vector<double>* w)
{
    const DensityLogConstant slot = likDensitySlots()[c.dist].logConstant;
    std::vector<double> constants;
    for (size_t i = 0; i < c.y.size(); ++i) {
        DensityArgs a;
        a.y = c.y[i];
        a.n = c.n.empty() ? 1.0 : c.n[i];
        a.w = w ? (*w)[i] : 1.0;
        constants.push_back(slot(a));
    }
    return constants;
}

// The log constant slot: log y! (the Poisson, negative binomial, generalized Poisson) or
// log C(n, y) (the binomial, beta-binomial) by long double log gammas, whatever the
// weight; none for the binary and the geometric, whose array cases work theirs out.
TEST_P(CountArrayTest, LogConstantSlotIsTheParameterFreeTerm)
{
    const CountCase& c = GetParam();
    const DensityLogConstant slot = likDensitySlots()[c.dist].logConstant;
    if (!factorialConstant(c.dist) && !binomialConstant(c.dist)) {
        EXPECT_EQ(slot, nullptr);
        return;
    }
    ASSERT_NE(slot, nullptr);
    const std::vector<double> weights = weightsFor(c.y.size());
    const std::vector<double> constants = slotConstants(c, &weights);
    for (size_t i = 0; i < c.y.size(); ++i) {
        const Real Y = c.y[i], N = c.n.empty() ? 1.0 : c.n[i];
        const double expected = static_cast<double>(factorialConstant(c.dist) ? std::lgamma(Y + 1) : logChoose(N, Y));
        EXPECT_NEAR(constants[i], expected, 1e-13 * (1.0 + std::fabs(expected))) << i;
    }
}

// A column of the rows' log constants handed to the array case is what its formula takes:
// the slot's constants give, bit for bit, what the case works out without them, and
// constants moved by d move each log density by d, times the weight where the code
// multiplies its log density by it, in a pass that takes the constants (the generalized
// Poisson's always) and not at all in one that does not.
TEST_P(CountArrayTest, ArrayCaseReadsTheGivenConstants)
{
    const CountCase& c = GetParam();
    if (!likDensitySlots()[c.dist].logConstant) return;
    constexpr double d = 0.5;
    const std::vector<double> weights = weightsFor(c.y.size());
    inEveryPass([&](bool weighted, bool withConstant) {
        const std::vector<double>* w = weighted ? &weights : nullptr;
        const std::vector<double> constants = slotConstants(c, w);
        std::vector<double> moved = constants;
        for (double& constant : moved) constant += d;
        for (const int order : {0, 1, 2}) {
            SCOPED_TRACE(::testing::Message() << "order " << order);
            const Column own = evaluate(c.dist, c.y, c.n, c.mu, c.phi, {order, withConstant, false, w});
            const Column given = evaluate(c.dist, c.y, c.n, c.mu, c.phi, {order, withConstant, false, w, &constants});
            const Column shifted = evaluate(c.dist, c.y, c.n, c.mu, c.phi, {order, withConstant, false, w, &moved});
            const bool reads = withConstant || c.dist == DIST_GENERALIZED_POISSON;
            const bool byWeight = c.dist == DIST_POISSON || binomialConstant(c.dist);
            for (size_t i = 0; i < c.y.size(); ++i) {
                EXPECT_EQ(given.irregular[i], 0) << i;
                EXPECT_EQ(given.logDensity[i], own.logDensity[i]) << i;
                EXPECT_EQ(given.dMu[i], own.dMu[i]) << i;
                EXPECT_EQ(given.dPhi[i], own.dPhi[i]) << i;
                const double expected = reads ? d * (byWeight && w ? (*w)[i] : 1.0) : 0.0;
                EXPECT_NEAR(std::fabs(shifted.logDensity[i] - own.logDensity[i]), expected,
                            1e-9 * (1.0 + std::fabs(own.logDensity[i])))
                    << i;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Codes, CountArrayTest, ::testing::ValuesIn(kCountCases),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// A row at the edge of a code's formulas among ordinary rows: marked irregular (MARKED:
// a mean outside the support, a NaN or missing response, trials or mean), not marked and
// of the reference's value (KEPT), or either marked or of the scalar case's value (EITHER:
// a mean at the edge of the support, negative trials or responses).
enum class Expect { MARKED, KEPT, EITHER };

struct EdgeCase {
    const char* name;
    uint32_t dist;
    double phi;
    double y, n, mu;  // the edge row
    Expect expect;
};

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }

const double kNaN = std::nan("");

const EdgeCase kEdgeCases[] = {
    {"PoissonZeroResponse", DIST_POISSON, 1.0, 0.0, 1.0, 2.5, Expect::KEPT},
    {"PoissonZeroMean", DIST_POISSON, 1.0, 0.0, 1.0, 0.0, Expect::EITHER},
    {"PoissonNegativeMean", DIST_POISSON, 1.0, 2.0, 1.0, -1e-3, Expect::MARKED},
    {"PoissonFarNegativeMean", DIST_POISSON, 1.0, 2.0, 1.0, -1e300, Expect::MARKED},
    {"PoissonInfiniteMean", DIST_POISSON, 1.0, 2.0, 1.0, INFINITY, Expect::MARKED},
    {"PoissonNaNMean", DIST_POISSON, 1.0, 2.0, 1.0, kNaN, Expect::MARKED},
    {"PoissonNaNResponse", DIST_POISSON, 1.0, kNaN, 1.0, 2.0, Expect::MARKED},
    {"PoissonMissingResponse", DIST_POISSON, 1.0, MISSING_DOT, 1.0, 2.0, Expect::MARKED},
    {"BinomialZeroTrials", DIST_BINOMIAL, 1.0, 0.0, 0.0, 0.4, Expect::KEPT},
    {"BinomialNegativeTrials", DIST_BINOMIAL, 1.0, 0.0, -1.0, 0.4, Expect::EITHER},
    {"BinomialNaNTrials", DIST_BINOMIAL, 1.0, 1.0, kNaN, 0.4, Expect::MARKED},
    {"BinomialMissingTrials", DIST_BINOMIAL, 1.0, 1.0, MISSING_DOT, 0.4, Expect::MARKED},
    {"BinomialMissingResponse", DIST_BINOMIAL, 1.0, MISSING_DOT, 5.0, 0.4, Expect::MARKED},
    {"BinomialMeanZero", DIST_BINOMIAL, 1.0, 0.0, 5.0, 0.0, Expect::EITHER},
    {"BinomialMeanOne", DIST_BINOMIAL, 1.0, 5.0, 5.0, 1.0, Expect::EITHER},
    {"BinomialMeanAboveOne", DIST_BINOMIAL, 1.0, 2.0, 5.0, 1.5, Expect::MARKED},
    {"BinomialNegativeMean", DIST_BINOMIAL, 1.0, 2.0, 5.0, -0.5, Expect::MARKED},
    {"BinomialNaNMean", DIST_BINOMIAL, 1.0, 2.0, 5.0, kNaN, Expect::MARKED},
    {"BinaryMeanAboveOne", DIST_BINARY, 1.0, 1.0, 1.0, 1.0 + 1e-9, Expect::MARKED},
    {"BinaryNegativeMean", DIST_BINARY, 1.0, 0.0, 1.0, -1e-9, Expect::MARKED},
    {"BinaryNaNMean", DIST_BINARY, 1.0, 0.0, 1.0, kNaN, Expect::MARKED},
    {"BinaryMissingResponse", DIST_BINARY, 1.0, MISSING_DOT, 1.0, 0.3, Expect::MARKED},
    {"GeometricZeroResponse", DIST_GEOMETRIC, 1.0, 0.0, 1.0, 3.0, Expect::KEPT},
    {"GeometricNegativeMean", DIST_GEOMETRIC, 1.0, 1.0, 1.0, -2.0, Expect::MARKED},
    {"GeometricInfiniteMean", DIST_GEOMETRIC, 1.0, 1.0, 1.0, INFINITY, Expect::MARKED},
    {"GeometricNaNMean", DIST_GEOMETRIC, 1.0, 1.0, 1.0, kNaN, Expect::MARKED},
    {"GeometricMissingResponse", DIST_GEOMETRIC, 1.0, MISSING_DOT, 1.0, 3.0, Expect::MARKED},
    {"NegativeBinomialZeroResponse", DIST_NEGATIVE_BINOMIAL, 0.8, 0.0, 1.0, 3.0, Expect::KEPT},
    {"NegativeBinomialPastTheCache", DIST_NEGATIVE_BINOMIAL, 0.8, 64.0, 1.0, 40.0, Expect::KEPT},
    {"NegativeBinomialFarPastTheCache", DIST_NEGATIVE_BINOMIAL, 0.8, 1000.0, 1.0, 700.0, Expect::KEPT},
    {"NegativeBinomialZeroMean", DIST_NEGATIVE_BINOMIAL, 0.8, 0.0, 1.0, 0.0, Expect::EITHER},
    {"NegativeBinomialNegativeMean", DIST_NEGATIVE_BINOMIAL, 0.8, 1.0, 1.0, -1.0, Expect::MARKED},
    {"NegativeBinomialInfiniteMean", DIST_NEGATIVE_BINOMIAL, 0.8, 1.0, 1.0, INFINITY, Expect::MARKED},
    {"NegativeBinomialNaNMean", DIST_NEGATIVE_BINOMIAL, 0.8, 1.0, 1.0, kNaN, Expect::MARKED},
    {"NegativeBinomialNaNResponse", DIST_NEGATIVE_BINOMIAL, 0.8, kNaN, 1.0, 3.0, Expect::MARKED},
    {"NegativeBinomialMissingResponse", DIST_NEGATIVE_BINOMIAL, 0.8, MISSING_DOT, 1.0, 3.0, Expect::MARKED},
    {"NegativeBinomialNegativeResponse", DIST_NEGATIVE_BINOMIAL, 0.8, -1.0, 1.0, 3.0, Expect::EITHER},
    {"GeneralizedPoissonZeroResponse", DIST_GENERALIZED_POISSON, 0.4, 0.0, 1.0, 3.0, Expect::KEPT},
    {"GeneralizedPoissonNegativeMean", DIST_GENERALIZED_POISSON, 0.4, 1.0, 1.0, -1.0, Expect::MARKED},
    {"GeneralizedPoissonNegativeBase", DIST_GENERALIZED_POISSON, 0.4, -30.0, 1.0, 0.5, Expect::MARKED},
    {"GeneralizedPoissonInfiniteMean", DIST_GENERALIZED_POISSON, 0.4, 1.0, 1.0, INFINITY, Expect::MARKED},
    {"GeneralizedPoissonNaNMean", DIST_GENERALIZED_POISSON, 0.4, 1.0, 1.0, kNaN, Expect::MARKED},
    {"GeneralizedPoissonMissingResponse", DIST_GENERALIZED_POISSON, 0.4, MISSING_DOT, 1.0, 3.0, Expect::MARKED},
    {"BetaBinomialZeroTrials", DIST_BETA_BINOMIAL, 6.0, 0.0, 0.0, 0.3, Expect::KEPT},
    {"BetaBinomialTrialsPastTheCache", DIST_BETA_BINOMIAL, 6.0, 30.0, 64.0, 0.3, Expect::KEPT},
    {"BetaBinomialNonWholeTrials", DIST_BETA_BINOMIAL, 6.0, 2.0, 5.5, 0.3, Expect::KEPT},
    {"BetaBinomialNegativeTrials", DIST_BETA_BINOMIAL, 6.0, 0.0, -1.0, 0.5, Expect::EITHER},
    {"BetaBinomialLargeNegativeTrials", DIST_BETA_BINOMIAL, 6.0, 0.0, -70.0, 0.5, Expect::EITHER},
    {"BetaBinomialNaNTrials", DIST_BETA_BINOMIAL, 6.0, 0.0, kNaN, 0.5, Expect::MARKED},
    {"BetaBinomialMissingTrials", DIST_BETA_BINOMIAL, 6.0, 0.0, MISSING_DOT, 0.5, Expect::MARKED},
    {"BetaBinomialMissingResponse", DIST_BETA_BINOMIAL, 6.0, MISSING_DOT, 4.0, 0.5, Expect::MARKED},
    {"BetaBinomialMeanZero", DIST_BETA_BINOMIAL, 6.0, 0.0, 4.0, 0.0, Expect::MARKED},
    {"BetaBinomialMeanOne", DIST_BETA_BINOMIAL, 6.0, 4.0, 4.0, 1.0, Expect::MARKED},
    {"BetaBinomialMeanAboveOne", DIST_BETA_BINOMIAL, 6.0, 1.0, 4.0, 1.5, Expect::MARKED},
    {"BetaBinomialNaNMean", DIST_BETA_BINOMIAL, 6.0, 1.0, 4.0, kNaN, Expect::MARKED},
};

class CountArrayEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(CountArrayEdgeTest, RowIsMarkedOrGivesTheScalarCase)
{
    const EdgeCase& c = GetParam();
    const bool unit = c.dist == DIST_BINOMIAL || c.dist == DIST_BINARY || c.dist == DIST_BETA_BINOMIAL;
    constexpr size_t kEdge = 5;
    std::vector<double> y = repeat({0, 1, 2, 3}, 9), n = repeat({3, 4, 5}, 9);
    std::vector<double> mu = unit ? spread(0.2, 0.8, 9) : spread(1.0, 4.0, 9);
    y[kEdge] = c.y;
    n[kEdge] = c.n;
    mu[kEdge] = c.mu;
    const std::vector<double> weights = weightsFor(y.size());
    const DensitySlots& slots = likDensitySlots()[c.dist];
    const ModelSpec statement{};
    inEveryPass([&](bool weighted, bool withConstant) {
        for (const int order : {0, 1, 2}) {
            SCOPED_TRACE(::testing::Message() << "order " << order);
            const Choices k{order, withConstant, false, weighted ? &weights : nullptr};
            const Column got = evaluate(c.dist, y, n, mu, c.phi, k);
            for (size_t i = 0; i < y.size(); ++i) {
                const double w = weighted ? weights[i] : 1.0;
                if (i != kEdge || c.expect == Expect::KEPT) {
                    EXPECT_EQ(got.irregular[i], 0) << i;
                    Real value = referenceLogDensity(c.dist, y[i], n[i], w, mu[i], c.phi);
                    if (!withConstant) value -= referenceConstant(c.dist, y[i], n[i], w);
                    const auto expected = static_cast<double>(value);
                    EXPECT_NEAR(got.logDensity[i], expected, 1e-12 * (1.0 + std::fabs(expected))) << i;
                    continue;
                }
                if (c.expect == Expect::MARKED) {
                    EXPECT_EQ(got.irregular[i], 1) << i;
                    continue;
                }
                if (got.irregular[i]) continue;
                // Not marked: the scalar case's value, which is itself regular.
                DensityArgs a = argsOf(statement, c.phi, k);
                a.y = y[i];
                a.n = n[i];
                a.w = w;
                a.mu = mu[i];
                DensityValue v;
                std::feclearexcept(FE_ALL_EXCEPT);
                ASSERT_EQ(slots.scalar(a, &v), 0);
                EXPECT_FALSE(v.outOfSupport);
                EXPECT_TRUE(std::isfinite(v.logDensity));
                EXPECT_NEAR(got.logDensity[i], v.logDensity, 1e-13 * (1.0 + std::fabs(v.logDensity)));
                if (order < 1) continue;
                EXPECT_NEAR(got.dMu[i], v.dMu, 1e-13 * (1.0 + std::fabs(v.dMu)));
                EXPECT_NEAR(got.dPhi[i], v.dPhi, 1e-13 * (1.0 + std::fabs(v.dPhi)));
                if (order < 2) continue;
                EXPECT_NEAR(got.dMuMu[i], v.dMuMu, 1e-13 * (1.0 + std::fabs(v.dMuMu)));
                EXPECT_NEAR(got.dMuPhi[i], v.dMuPhi, 1e-13 * (1.0 + std::fabs(v.dMuPhi)));
                EXPECT_NEAR(got.dPhiPhi[i], v.dPhiPhi, 1e-13 * (1.0 + std::fabs(v.dPhiPhi)));
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, CountArrayEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// Counts near 1e15 (and at the deviance form's start) beside small ones in one column, at
// means near them and far: with the constants each row's log probability is the 50-digit
// reference's to 1e-12 of its size, in the array case and the scalar case, in both builds,
// weighted or not, where the plain sum of its terms (each near 3.4e16, whose last place is
// 4) keeps none of its digits; without them the log density and the slot's constant add
// up to it; the derivatives are the plain ones (by eta on the canonical link: w (y - mu),
// w (y - n mu)).
TEST(CountArrayLargeCounts, PoissonAndBinomialKeepTheirDigits)
{
    const struct {
        uint32_t dist;
        std::vector<double> y, n, mu;
    } columns[] = {
        {DIST_POISSON,
         {0, 3, 1e15, 1000000031622776, 1048576, 999999900000000, 7, 2.5e15, 12},
         {},
         {0.5, 2.8, 1e15, 1e15, 1048000.5, 1000000012345678, 1e15, 2.4e15, 11.5}},
        {DIST_BINOMIAL,
         {400000000012345, 3, 4, 500000, 1999999999999995, 1e15, 6, 0, 2e15},
         {1e15, 2e15, 10, 1048576, 2e15, 2e15, 9, 3e15, 2e15},
         {0.4, 1e-12, 0.3, 0.48, 0.999999999, 0.5000000001, 0.6, 0.2, 0.7}},
    };
    for (const auto& c : columns) {
        SCOPED_TRACE(c.dist);
        const std::vector<double> weights = weightsFor(c.y.size());
        const auto reference = [&c](size_t i) {
            if (c.dist == DIST_POISSON) return ref::precisePoissonLogMass(c.y[i], c.mu[i]);
            return ref::preciseBinomialLogMass(c.y[i], c.n[i], c.mu[i]);
        };
        // The Poisson subtracts its constant (log y! or its remainder), the binomial adds
        // its coefficient's log.
        const double sign = c.dist == DIST_POISSON ? -1.0 : 1.0;
        const DensityLogConstant slot = likDensitySlots()[c.dist].logConstant;
        for (const uint32_t word : buildWords()) {
            FeatureWordScope scope(word);
            for (const bool weighted : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "build " << word << (weighted ? ", weighted" : ""));
                const std::vector<double>* w = weighted ? &weights : nullptr;
                const Column full = evaluate(c.dist, c.y, c.n, c.mu, 1.0, {1, true, true, w});
                const Column bare = evaluate(c.dist, c.y, c.n, c.mu, 1.0, {1, false, true, w});
                const ModelSpec statement{};
                for (size_t i = 0; i < c.y.size(); ++i) {
                    const double wi = weighted ? weights[i] : 1.0, n = c.n.empty() ? 1.0 : c.n[i];
                    const double expected = wi * reference(i);
                    // A count below the deviance form's start keeps its plain terms, each of
                    // some x log x, to their last places.
                    const auto plain = [](double x) { return x < NUM_DEVIANCE_FORM_FROM ? 4e-16 * x * std::log1p(x) : 0.0; };
                    const double tolerance = 1e-12 * std::max(1.0, std::fabs(expected)) +
                                             wi * (plain(c.y[i]) + (c.n.empty() ? 0.0 : plain(n - c.y[i])));
                    EXPECT_EQ(full.irregular[i], 0) << i;
                    EXPECT_NEAR(full.logDensity[i], expected, tolerance) << i;
                    DensityArgs a = argsOf(statement, 1.0, {1, true, true, w});
                    a.y = c.y[i];
                    a.n = n;
                    a.w = wi;
                    a.mu = c.mu[i];
                    DensityValue v;
                    ASSERT_EQ(likDensitySlots()[c.dist].scalar(a, &v), 0);
                    EXPECT_NEAR(v.logDensity, expected, tolerance) << i;
                    const double constant = sign * wi * slot(a);
                    EXPECT_NEAR(bare.logDensity[i] + constant, expected, tolerance) << i;
                    const double slope = wi * (c.y[i] - n * c.mu[i]);
                    EXPECT_NEAR(full.dMu[i], slope, 1e-15 * std::max(1.0, wi * c.y[i])) << i;
                }
            }
        }
    }
}

}  // namespace
