// The array cases of the continuous codes (likelihood/continuous_arrays.cpp) through the
// table of density slots, over a column of rows against independent references: the log
// density (with its parameter-free terms) against Boost.Math's distributions in the
// code's parameterization (a truncated code's divided by its window's mass), the derivatives by the mean and the scale against central
// differences of that reference, the second derivatives against central differences of
// the array case's own first ones; a row outside the support, or at a mean no formula
// takes, is marked irregular without raising a floating-point flag; a weighted column
// gives what the scalar case gives row by row.
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/exponential.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/inverse_gaussian.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/distributions/weibull.hpp>

#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "likelihood/links.h"

namespace {

constexpr double kEpsilon = 1e-13;
constexpr double kTDf = 5.0;

// The log density of y at mean mu and scale phi (weight 1), every term included, from
// Boost.Math in the code's parameterization.
double referenceLogDensity(uint32_t dist, double y, double mu, double phi, double lower, double upper)
{
    namespace bm = boost::math;
    // The mass of a truncated code's window under the untruncated distribution, from the
    // upper tails when the window lies above the median (no digits lost to 1 - F).
    const auto mass = [lower, upper](const auto& d, double low) {
        const double a = engIsMissing(lower) ? low : lower;
        if (a > bm::median(d)) return bm::cdf(bm::complement(d, a)) - (engIsMissing(upper) ? 0.0 : bm::cdf(bm::complement(d, upper)));
        return (engIsMissing(upper) ? 1.0 : bm::cdf(d, upper)) - (a <= low ? 0.0 : bm::cdf(d, a));
    };
    switch (dist) {
    case DIST_TRUNCATED_NORMAL: {
        const bm::normal_distribution<> d(mu, std::sqrt(phi));
        return std::log(bm::pdf(d, y) / mass(d, -HUGE_VAL));
    }
    case DIST_TRUNCATED_LOGNORMAL: {
        const bm::lognormal_distribution<> d(mu, std::sqrt(phi));
        return std::log(bm::pdf(d, y) / mass(d, 0.0));
    }
    case DIST_TRUNCATED_EXPONENTIAL: {
        const bm::exponential_distribution<> d(1.0 / mu);
        return std::log(bm::pdf(d, y) / mass(d, 0.0));
    }
    case DIST_GAMMA: return std::log(bm::pdf(bm::gamma_distribution<>(phi, mu / phi), y));
    case DIST_INVERSE_GAUSSIAN: return std::log(bm::pdf(bm::inverse_gaussian_distribution<>(mu, 1.0 / phi), y));
    case DIST_WEIBULL: return std::log(bm::pdf(bm::weibull_distribution<>(1.0 / phi, mu), y));
    case DIST_EXPONENTIAL: return std::log(bm::pdf(bm::exponential_distribution<>(1.0 / mu), y));
    case DIST_BETA: return std::log(bm::pdf(bm::beta_distribution<>(phi * mu, phi * (1.0 - mu)), y));
    case DIST_NORMAL: return std::log(bm::pdf(bm::normal_distribution<>(mu, std::sqrt(phi)), y));
    case DIST_LOGNORMAL: return std::log(bm::pdf(bm::lognormal_distribution<>(mu, std::sqrt(phi)), y));
    case DIST_T: {
        const double s = std::sqrt(phi);
        return std::log(bm::pdf(bm::students_t_distribution<>(kTDf), (y - mu) / s) / s);
    }
    case DIST_FOLDED_NORMAL: {
        const bm::normal_distribution<> n(mu, std::sqrt(phi));
        return std::log(bm::pdf(n, y) + bm::pdf(n, -y));
    }
    default: return NAN;
    }
}

struct ArrayCase {
    const char* name;
    uint32_t dist;
    double phi;
    std::vector<double> y, mu;
    double lower = MISSING_DOT, upper = MISSING_DOT;  // a truncated code's window
    double tDf = kTDf;
};

// The statement of a case: the t's degrees of freedom, the window.
ModelSpec statementOf(const ArrayCase& c)
{
    ModelSpec statement{};
    statement.tDf = c.tDf;
    statement.truncLower = c.lower;
    statement.truncUpper = c.upper;
    return statement;
}

void PrintTo(const ArrayCase& c, std::ostream* out) { *out << c.name; }

// The arguments the rows of a column share: the statement, the order and the scale.
DensityArgs sharedArgs(const ModelSpec& statement, uint32_t dist, int order, double phi)
{
    DensityArgs a;
    a.epsilon = kEpsilon;
    a.logZero = -1e20;
    a.statement = &statement;
    a.order = order;
    a.withConstant = true;
    a.phi = phi;
    a.lgPhi = numClampedLog(phi, kEpsilon);
    a.lgPhiKnown = engDistribution(dist)->hasScale != 0;
    return a;
}

// A column of the case's rows through the code's array case, at the given order.
struct Column {
    std::vector<double> logDensity, dMu, dPhi, dMuMu, dMuPhi, dPhiPhi;
    std::vector<uint8_t> irregular;
};

Column evaluate(const ArrayCase& which, const std::vector<double>& y, const std::vector<double>& mu, double phi, int order,
                const std::vector<double>* w = nullptr)
{
    const uint32_t dist = which.dist;
    const DensitySlots& slots = likDensitySlots()[dist];
    const ModelSpec statement = statementOf(which);
    const DensityArgs a = sharedArgs(statement, dist, order, phi);
    const auto n = static_cast<int32_t>(y.size());
    Column c;
    for (auto* v : {&c.logDensity, &c.dMu, &c.dPhi, &c.dMuMu, &c.dMuPhi, &c.dPhiPhi}) v->assign(y.size(), 0.0);
    c.irregular.assign(y.size(), 0);
    DensityColumn rows;
    rows.count = n;
    rows.y = y.data();
    rows.w = w ? w->data() : nullptr;
    rows.mu = mu.data();
    rows.logDensity = c.logDensity.data();
    rows.dMu = c.dMu.data();
    rows.dPhi = c.dPhi.data();
    if (order > 1) {
        rows.dMuMu = c.dMuMu.data();
        rows.dMuPhi = c.dMuPhi.data();
        rows.dPhiPhi = c.dPhiPhi.data();
    }
    rows.irregular = c.irregular.data();
    slots.array(slots.scalar, a, &rows);
    EXPECT_FALSE(rows.byEta);
    return c;
}

// Rows enough for the vector forms' groups of four and a remainder.
std::vector<double> spread(double from, double to, int32_t n)
{
    std::vector<double> v;
    for (int32_t i = 0; i < n; ++i) v.push_back(from + (to - from) * i / (n - 1));
    return v;
}

const ArrayCase kArrayCases[] = {
    {"Normal", DIST_NORMAL, 1.8, spread(-4.0, 6.0, 23), spread(-1.0, 2.0, 23)},
    {"Gamma", DIST_GAMMA, 2.5, spread(0.2, 6.0, 23), spread(0.5, 4.0, 23)},
    {"InverseGaussian", DIST_INVERSE_GAUSSIAN, 0.6, spread(0.3, 5.0, 23), spread(0.8, 3.0, 23)},
    {"Weibull", DIST_WEIBULL, 0.7, spread(0.1, 4.0, 23), spread(0.5, 3.0, 23)},
    {"Exponential", DIST_EXPONENTIAL, 1.0, spread(0.05, 5.0, 23), spread(0.4, 3.0, 23)},
    {"Lognormal", DIST_LOGNORMAL, 0.4, spread(0.2, 9.0, 23), spread(-0.5, 1.5, 23)},
    {"T", DIST_T, 1.7, spread(-6.0, 8.0, 23), spread(-1.0, 2.0, 23)},
    {"FoldedNormal", DIST_FOLDED_NORMAL, 1.3, spread(0.0, 5.0, 23), spread(-2.0, 3.0, 23)},
    {"Beta", DIST_BETA, 6.5, spread(0.05, 0.93, 23), spread(0.2, 0.85, 23)},
    {"TruncatedNormal", DIST_TRUNCATED_NORMAL, 1.4, spread(-2.0, 3.0, 23), spread(-1.0, 4.0, 23), -2.5, 3.5},
    // Windows above the means (the upper tails' side) and below them, each side with a
    // missing bound.
    {"TruncatedNormalAboveTheMeans", DIST_TRUNCATED_NORMAL, 0.8, spread(1.0, 6.0, 23), spread(-3.0, 0.5, 23), 0.8},
    {"TruncatedNormalBelowTheMeans", DIST_TRUNCATED_NORMAL, 0.8, spread(-6.0, 1.0, 23), spread(1.5, 4.0, 23),
     MISSING_DOT, 1.2},
    {"TruncatedLognormal", DIST_TRUNCATED_LOGNORMAL, 0.5, spread(0.4, 7.0, 23), spread(-0.5, 1.5, 23), 0.3, 8.0},
    {"TruncatedExponential", DIST_TRUNCATED_EXPONENTIAL, 1.0, spread(0.3, 5.5, 23), spread(0.5, 4.0, 23), 0.2, 6.0},
    {"TruncatedExponentialBelow", DIST_TRUNCATED_EXPONENTIAL, 1.0, spread(0.0, 5.5, 23), spread(0.5, 4.0, 23),
     MISSING_DOT, 6.0},
    {"TruncatedExponentialAbove", DIST_TRUNCATED_EXPONENTIAL, 1.0, spread(0.5, 9.0, 23), spread(0.5, 4.0, 23), 0.4},
};

class ContinuousArrayTest : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ContinuousArrayTest, LogDensityAndFirstDerivativesMatchTheReference)
{
    const ArrayCase& c = GetParam();
    const Column got = evaluate(c, c.y, c.mu, c.phi, 1);
    const bool scaled = engDistribution(c.dist)->hasScale != 0;
    const auto reference = [&c](double y, double mu, double phi) {
        return referenceLogDensity(c.dist, y, mu, phi, c.lower, c.upper);
    };
    for (size_t i = 0; i < c.y.size(); ++i) {
        const double y = c.y[i], mu = c.mu[i];
        EXPECT_EQ(got.irregular[i], 0) << i;
        const double value = reference(y, mu, c.phi);
        EXPECT_NEAR(got.logDensity[i], value, 1e-12 * (1.0 + std::fabs(value))) << i;
        const double h = 1e-6;
        const double dMu = (reference(y, mu + h, c.phi) - reference(y, mu - h, c.phi)) / (2 * h);
        EXPECT_NEAR(got.dMu[i], dMu, 1e-6 * (1.0 + std::fabs(dMu))) << i;
        const double dPhi = scaled ? (reference(y, mu, c.phi + h) - reference(y, mu, c.phi - h)) / (2 * h) : 0.0;
        EXPECT_NEAR(got.dPhi[i], dPhi, 1e-6 * (1.0 + std::fabs(dPhi))) << i;
    }
}

TEST_P(ContinuousArrayTest, SecondDerivativesAreDifferencesOfTheFirst)
{
    const ArrayCase& c = GetParam();
    const Column got = evaluate(c, c.y, c.mu, c.phi, 2);
    const double h = 1e-6;
    std::vector<double> up = c.mu, down = c.mu;
    for (double& m : up) m += h;
    for (double& m : down) m -= h;
    const Column muUp = evaluate(c, c.y, up, c.phi, 1), muDown = evaluate(c, c.y, down, c.phi, 1);
    const Column phiUp = evaluate(c, c.y, c.mu, c.phi + h, 1), phiDown = evaluate(c, c.y, c.mu, c.phi - h, 1);
    const Column first = evaluate(c, c.y, c.mu, c.phi, 1);
    const bool scaled = engDistribution(c.dist)->hasScale != 0;
    for (size_t i = 0; i < c.y.size(); ++i) {
        // The first derivatives are the lower order's.
        EXPECT_DOUBLE_EQ(got.dMu[i], first.dMu[i]);
        const double dMuMu = (muUp.dMu[i] - muDown.dMu[i]) / (2 * h);
        EXPECT_NEAR(got.dMuMu[i], dMuMu, 1e-5 * (1.0 + std::fabs(dMuMu))) << i;
        if (!scaled) continue;
        const double dMuPhi = (phiUp.dMu[i] - phiDown.dMu[i]) / (2 * h);
        const double dPhiPhi = (phiUp.dPhi[i] - phiDown.dPhi[i]) / (2 * h);
        EXPECT_NEAR(got.dMuPhi[i], dMuPhi, 1e-5 * (1.0 + std::fabs(dMuPhi))) << i;
        EXPECT_NEAR(got.dPhiPhi[i], dPhiPhi, 1e-5 * (1.0 + std::fabs(dPhiPhi))) << i;
    }
}

// A weighted column gives what the scalar case gives at each row's weight (more distinct
// weights than the cases keep the special functions of, some rows of weight 1).
TEST_P(ContinuousArrayTest, WeightedColumnGivesTheScalarCase)
{
    const ArrayCase& c = GetParam();
    std::vector<double> w;
    for (size_t i = 0; i < c.y.size(); ++i) w.push_back(0.5 + 0.25 * static_cast<double>((i * 3) % 7));
    const Column got = evaluate(c, c.y, c.mu, c.phi, 2, &w);
    const DensitySlots& slots = likDensitySlots()[c.dist];
    const ModelSpec statement = statementOf(c);
    for (size_t i = 0; i < c.y.size(); ++i) {
        DensityArgs a = sharedArgs(statement, c.dist, 2, c.phi);
        a.y = c.y[i];
        a.mu = c.mu[i];
        a.w = w[i];
        DensityValue v;
        ASSERT_EQ(slots.scalar(a, &v), 0);
        EXPECT_NEAR(got.logDensity[i], v.logDensity, 1e-13 * (1.0 + std::fabs(v.logDensity))) << i;
        EXPECT_NEAR(got.dMu[i], v.dMu, 1e-13 * (1.0 + std::fabs(v.dMu))) << i;
        EXPECT_NEAR(got.dPhi[i], v.dPhi, 1e-13 * (1.0 + std::fabs(v.dPhi))) << i;
        EXPECT_NEAR(got.dMuMu[i], v.dMuMu, 1e-13 * (1.0 + std::fabs(v.dMuMu))) << i;
        EXPECT_NEAR(got.dPhiPhi[i], v.dPhiPhi, 1e-13 * (1.0 + std::fabs(v.dPhiPhi))) << i;
        EXPECT_NEAR(got.dMuPhi[i], v.dMuPhi, 1e-13 * (1.0 + std::fabs(v.dMuPhi))) << i;
    }
}

// A weighted normal row whose variance phi / w lies below the optimizer's tolerance is out
// of the support: marked, without a flag, its neighbours not.
TEST(ContinuousArrayCases, NormalRowOfAVarianceBelowTheToleranceIsMarked)
{
    const std::vector<double> y = spread(-1.0, 2.0, 9), mu = spread(0.0, 1.0, 9);
    std::vector<double> w(9, 0.75);
    w[6] = 1e13;
    const ArrayCase c{"Normal", DIST_NORMAL, 1.0, y, mu};
    for (const int order : {0, 1, 2}) {
        std::feclearexcept(FE_ALL_EXCEPT);
        const Column got = evaluate(c, y, mu, 1.0, order, &w);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID));
        for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(got.irregular[i], i == 6 ? 1 : 0) << i;
    }
}

// The t with many degrees of freedom, by its array case (weighted and not) and its
// scalar case: Boost.Math's t density up to 1e12 degrees of freedom, the normal's (the
// limit) from 1e15 on, where the t and the normal agree to the last digits.
TEST(ContinuousArrayCases, TDensityTendsToTheNormalAsItsDegreesOfFreedomGrow)
{
    namespace bm = boost::math;
    const std::vector<double> y = spread(-6.0, 9.0, 11), mu = spread(-1.0, 2.0, 11);
    const std::vector<double> weights = spread(0.5, 3.0, 11);
    const double phi = 2.3;
    for (const double df : {1e6, 1e9, 1e12, 1e15, 1e20, 1e100, 1e300}) {
        SCOPED_TRACE(df);
        ArrayCase c{"T", DIST_T, phi, y, mu};
        c.tDf = df;
        const ModelSpec statement = statementOf(c);
        const auto reference = [df](double yi, double mi, double v) {
            const double s = std::sqrt(v);
            if (df < 1e15) return std::log(bm::pdf(bm::students_t_distribution<>(df), (yi - mi) / s) / s);
            return std::log(bm::pdf(bm::normal_distribution<>(mi, s), yi));
        };
        for (const bool weighted : {false, true}) {
            const Column got = evaluate(c, y, mu, phi, 1, weighted ? &weights : nullptr);
            for (size_t i = 0; i < y.size(); ++i) {
                const double wi = weighted ? weights[i] : 1.0;
                const double want = reference(y[i], mu[i], phi / wi);
                EXPECT_EQ(got.irregular[i], 0) << i;
                EXPECT_NEAR(got.logDensity[i], want, 1e-12 * (1.0 + std::fabs(want))) << i;
                // The normal's derivative by the mean, within e^2 / g of it.
                EXPECT_NEAR(got.dMu[i], wi * (y[i] - mu[i]) / phi, 1e-4 * (1.0 + std::fabs(got.dMu[i]))) << i;
                DensityArgs a = sharedArgs(statement, DIST_T, 1, phi);
                a.y = y[i];
                a.mu = mu[i];
                a.w = wi;
                DensityValue v;
                ASSERT_EQ(likDensitySlots()[DIST_T].scalar(a, &v), 0);
                EXPECT_NEAR(v.logDensity, want, 1e-12 * (1.0 + std::fabs(want))) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, ContinuousArrayTest, ::testing::ValuesIn(kArrayCases),
                         [](const ::testing::TestParamInfo<ArrayCase>& info) { return std::string(info.param.name); });

// Rows a code's formulas do not take, each among ordinary rows: marked irregular, the
// ordinary rows not, and no floating-point flag raised.
struct OutsideCase {
    const char* name;
    uint32_t dist;
    double phi;
    double y, mu;  // the row outside
    double lower = MISSING_DOT, upper = MISSING_DOT;
};

void PrintTo(const OutsideCase& c, std::ostream* out) { *out << c.name; }

const OutsideCase kOutsideCases[] = {
    {"GammaNegativeMean", DIST_GAMMA, 2.0, 1.0, -1e300},
    {"GammaZeroMean", DIST_GAMMA, 2.0, 1.0, 0.0},
    {"InverseGaussianZeroResponse", DIST_INVERSE_GAUSSIAN, 0.5, 0.0, 1.0},
    {"InverseGaussianZeroMean", DIST_INVERSE_GAUSSIAN, 0.5, 1.0, 0.0},
    {"WeibullZeroResponse", DIST_WEIBULL, 0.8, 0.0, 1.0},
    {"WeibullNegativeMean", DIST_WEIBULL, 0.8, 1.0, -1e300},
    {"WeibullZeroMean", DIST_WEIBULL, 0.8, 1.0, 0.0},
    {"WeibullExponentOverflows", DIST_WEIBULL, 0.02, 1e10, 1.0},
    {"ExponentialMeanBelowEpsilon", DIST_EXPONENTIAL, 1.0, 1.0, 1e-300},
    {"ExponentialNegativeMean", DIST_EXPONENTIAL, 1.0, 1.0, -1e300},
    {"BetaMeanAboveOne", DIST_BETA, 5.0, 0.5, 1.5},
    {"BetaNegativeMean", DIST_BETA, 5.0, 0.5, -1e300},
    {"TruncatedNormalResponseAbove", DIST_TRUNCATED_NORMAL, 1.0, 5.0, 1.0, -1.0, 4.0},
    {"TruncatedNormalResponseBelow", DIST_TRUNCATED_NORMAL, 1.0, -3.0, 1.0, -1.0, 4.0},
    {"TruncatedNormalMeanFarOut", DIST_TRUNCATED_NORMAL, 1.0, 1.0, -1e300, -1.0, 4.0},
    {"TruncatedLognormalResponseAbove", DIST_TRUNCATED_LOGNORMAL, 0.5, 9.0, 0.5, 0.2, 8.0},
    {"TruncatedExponentialResponseBelow", DIST_TRUNCATED_EXPONENTIAL, 1.0, 0.1, 1.0, 0.2, 6.0},
    {"TruncatedExponentialMeanBelowEpsilon", DIST_TRUNCATED_EXPONENTIAL, 1.0, 1.0, 1e-300, 0.2, 6.0},
    {"TruncatedExponentialNegativeMean", DIST_TRUNCATED_EXPONENTIAL, 1.0, 1.0, -1e300, 0.2, 6.0},
};

class ContinuousArrayOutsideTest : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(ContinuousArrayOutsideTest, RowIsMarkedWithoutAFlag)
{
    const OutsideCase& c = GetParam();
    // Ordinary rows about the outside one: in (0, 1) for a code of that support.
    const bool unit = engDistribution(c.dist)->support == SUPPORT_OPEN_UNIT_INTERVAL;
    std::vector<double> y = unit ? spread(0.1, 0.9, 9) : spread(0.5, 3.0, 9);
    std::vector<double> mu = unit ? spread(0.2, 0.8, 9) : spread(1.0, 2.0, 9);
    y[5] = c.y;
    mu[5] = c.mu;
    for (const int order : {0, 1, 2}) {
        std::feclearexcept(FE_ALL_EXCEPT);
        const Column got = evaluate({c.name, c.dist, c.phi, {}, {}, c.lower, c.upper}, y, mu, c.phi, order);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID)) << "order " << order;
        for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(got.irregular[i], i == 5 ? 1 : 0) << i << ", order " << order;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ContinuousArrayOutsideTest, ::testing::ValuesIn(kOutsideCases),
                         [](const ::testing::TestParamInfo<OutsideCase>& info) { return std::string(info.param.name); });

}  // namespace
