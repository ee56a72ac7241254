// The log density of every distribution code that has one, for a single observation
// and component: values against Boost.Math distributions and closed forms, derivatives
// against central differences, and the edges of each support.
#include <boost/math/distributions/bernoulli.hpp>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/exponential.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/inverse_gaussian.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/negative_binomial.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/distributions/uniform.hpp>
#include <boost/math/distributions/weibull.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/binomial.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/status_codes.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/densities.h"
#include "numeric/matherr.h"
#include "tests/support/reference_functions.h"
#include "tests/support/variant_agreement.h"

namespace {

namespace bm = boost::math;

constexpr double LOG_ZERO = -1e20;

// One evaluation point: code, observation, component and the statement's extras.
struct Point {
    std::string name;
    uint32_t code;
    double y, n, w, mu, phi;
    double tDf = 5.0;
    double lower = MISSING_DOT, upper = MISSING_DOT;
    double constant = 0.0, uniformLower = 0.0, uniformUpper = 1.0;
};

struct Evaluation {
    ModelSpec statement{};
    DensityArgs args;
    DensityValue value;
    Status status = 0;
};

// How a point is evaluated: with or without the parameter-free terms, in the canonical
// form or not, and by which function (the stub or one build).
struct EvaluationFlags {
    bool withConstant = true;
    bool canonical = false;
    Status (*densityCase)(uint32_t code, const DensityArgs& a, DensityValue* v) = likDensityCase;
};

Evaluation evaluate(const Point& p, int32_t order, double mu, double phi, const EvaluationFlags& flags = {})
{
    Evaluation e;
    e.statement.tDf = p.tDf;
    e.statement.truncLower = p.lower;
    e.statement.truncUpper = p.upper;
    e.statement.constantValue = p.constant;
    e.statement.uniformLower = p.uniformLower;
    e.statement.uniformUpper = p.uniformUpper;
    e.args.y = p.y;
    e.args.n = p.n;
    e.args.w = p.w;
    e.args.mu = mu;
    e.args.phi = phi;
    e.args.logZero = LOG_ZERO;
    e.args.statement = &e.statement;
    e.args.order = order;
    e.args.withConstant = flags.withConstant;
    e.args.canonical = flags.canonical;
    e.status = flags.densityCase(p.code, e.args, &e.value);
    return e;
}

Evaluation evaluate(const Point& p, int32_t order)
{
    return evaluate(p, order, p.mu, p.phi);
}

double logOf(double x)
{
    return std::log(x);
}

// Normal density of x with mean m and standard deviation s.
double normalPdf(double x, double m, double s)
{
    return bm::pdf(bm::normal(m, s), x);
}

struct ReferenceCase {
    Point point;
    std::function<double()> reference;
};

std::vector<ReferenceCase> referenceCases()
{
    std::vector<ReferenceCase> cases;
    auto add = [&](Point p, std::function<double()> f) { cases.push_back({std::move(p), std::move(f)}); };

    add({"normal", DIST_NORMAL, 1.3, 1, 1, 0.4, 2.5}, [] { return logOf(normalPdf(1.3, 0.4, std::sqrt(2.5))); });
    add({"normal weighted", DIST_NORMAL, -2.0, 1, 4, 0.5, 2.0},
        [] { return logOf(normalPdf(-2.0, 0.5, std::sqrt(0.5))); });
    add({"gamma", DIST_GAMMA, 2.2, 1, 1, 1.5, 3.0}, [] { return logOf(bm::pdf(bm::gamma_distribution(3.0, 0.5), 2.2)); });
    add({"gamma weighted", DIST_GAMMA, 0.7, 1, 2, 1.2, 0.8},
        [] { return logOf(bm::pdf(bm::gamma_distribution(1.6, 1.2 / 1.6), 0.7)); });
    add({"inverse Gaussian", DIST_INVERSE_GAUSSIAN, 1.7, 1, 1, 1.1, 0.6},
        [] { return logOf(bm::pdf(bm::inverse_gaussian(1.1, 1.0 / 0.6), 1.7)); });
    add({"exponential", DIST_EXPONENTIAL, 0.9, 1, 1, 2.0, 1},
        [] { return logOf(bm::pdf(bm::exponential_distribution(0.5), 0.9)); });
    add({"exponential weighted", DIST_EXPONENTIAL, 1.0, 1, 2, 1.0, 1}, [] { return 2.0 * std::log(2.0) - 2.0; });
    add({"lognormal", DIST_LOGNORMAL, 2.5, 1, 1, 0.3, 0.49},
        [] { return logOf(bm::pdf(bm::lognormal_distribution(0.3, 0.7), 2.5)); });
    add({"beta", DIST_BETA, 0.35, 1, 1, 0.4, 6.0}, [] { return logOf(bm::pdf(bm::beta_distribution(2.4, 3.6), 0.35)); });
    add({"uniform", DIST_UNIFORM, 1.0, 1, 1, 0, 1, 5, MISSING_DOT, MISSING_DOT, 0, -1.0, 3.0},
        [] { return logOf(bm::pdf(bm::uniform_distribution(-1.0, 3.0), 1.0)); });
    add({"t", DIST_T, 1.9, 1, 1, 0.2, 1.44, 4.0},
        [] { return logOf(bm::pdf(bm::students_t(4.0), (1.9 - 0.2) / 1.2) / 1.2); });
    add({"Weibull", DIST_WEIBULL, 1.4, 1, 1, 2.0, 0.5},
        [] { return logOf(bm::pdf(bm::weibull_distribution(2.0, 2.0), 1.4)); });
    add({"Weibull weighted", DIST_WEIBULL, 0.6, 1, 3, 1.5, 2.0},
        [] { return 3.0 * logOf(bm::pdf(bm::weibull_distribution(0.5, 1.5), 0.6)); });
    add({"folded normal", DIST_FOLDED_NORMAL, 0.8, 1, 1, 0.5, 1.69},
        [] { return logOf(normalPdf(0.8, 0.5, 1.3) + normalPdf(-0.8, 0.5, 1.3)); });
    // Far in the tail both exponents underflow; the closed form is that of the normal
    // at y - mu, since the mirrored term is smaller by e^(-2 y mu / v).
    add({"folded normal far out", DIST_FOLDED_NORMAL, 60.0, 1, 1, 2.0, 1.0},
        [] { return -0.9189385332046728 - 0.5 * 58.0 * 58.0 + std::log1p(std::exp(-2.0 * 60.0 * 2.0)); });
    add({"truncated normal", DIST_TRUNCATED_NORMAL, 0.5, 1, 1, 0.2, 0.64, 5, -0.5, 1.5}, [] {
        bm::normal d(0.2, 0.8);
        return logOf(bm::pdf(d, 0.5) / (bm::cdf(d, 1.5) - bm::cdf(d, -0.5)));
    });
    add({"truncated normal lower only", DIST_TRUNCATED_NORMAL, 2.5, 1, 1, 1.0, 1.0, 5, 2.0}, [] {
        bm::normal d(1.0, 1.0);
        return logOf(bm::pdf(d, 2.5) / bm::cdf(bm::complement(d, 2.0)));
    });
    add({"truncated normal upper tail", DIST_TRUNCATED_NORMAL, 31.0, 1, 1, 0.0, 1.0, 5, 30.0, 35.0}, [] {
        bm::normal d(0.0, 1.0);
        return logOf(bm::pdf(d, 31.0)) - logOf(bm::cdf(bm::complement(d, 30.0)) - bm::cdf(bm::complement(d, 35.0)));
    });
    add({"truncated normal without bounds", DIST_TRUNCATED_NORMAL, 0.3, 1, 1, -0.1, 0.25},
        [] { return logOf(normalPdf(0.3, -0.1, 0.5)); });
    add({"truncated lognormal", DIST_TRUNCATED_LOGNORMAL, 1.5, 1, 1, 0.1, 0.36, 5, 0.5, 4.0}, [] {
        bm::lognormal_distribution d(0.1, 0.6);
        return logOf(bm::pdf(d, 1.5) / (bm::cdf(d, 4.0) - bm::cdf(d, 0.5)));
    });
    add({"truncated exponential", DIST_TRUNCATED_EXPONENTIAL, 1.2, 1, 1, 2.0, 1, 5, 0.5, 3.0}, [] {
        bm::exponential_distribution d(0.5);
        return logOf(bm::pdf(d, 1.2) / (bm::cdf(d, 3.0) - bm::cdf(d, 0.5)));
    });
    add({"truncated exponential weighted", DIST_TRUNCATED_EXPONENTIAL, 1.2, 1, 2, 2.0, 1, 5, 0.5, 3.0}, [] {
        bm::gamma_distribution d(2.0, 1.0);
        return logOf(bm::pdf(d, 1.2) / (bm::cdf(d, 3.0) - bm::cdf(d, 0.5)));
    });
    // Memoryless: beyond a lower bound A the density is e^(-(y - A)/mu)/mu, even where
    // the mass e^(-A/mu) underflows.
    add({"truncated exponential far out", DIST_TRUNCATED_EXPONENTIAL, 801.0, 1, 1, 1.0, 1, 5, 800.0},
        [] { return -1.0; });
    add({"Poisson", DIST_POISSON, 3, 1, 1, 2.0, 1}, [] { return logOf(bm::pdf(bm::poisson_distribution(2.0), 3.0)); });
    add({"binomial", DIST_BINOMIAL, 4, 10, 1, 0.3, 1}, [] { return logOf(bm::pdf(bm::binomial(10.0, 0.3), 4.0)); });
    add({"binary event", DIST_BINARY, 1, 1, 1, 0.7, 1}, [] { return logOf(0.7); });
    add({"binary no event", DIST_BINARY, 0, 1, 2, 0.7, 1}, [] { return 2.0 * logOf(0.3); });
    add({"negative binomial", DIST_NEGATIVE_BINOMIAL, 4, 1, 1, 2.5, 0.5},
        [] { return logOf(bm::pdf(bm::negative_binomial(2.0, 2.0 / 4.5), 4.0)); });
    add({"geometric", DIST_GEOMETRIC, 3, 1, 1, 1.5, 1},
        [] { return logOf(bm::pdf(bm::negative_binomial(1.0, 1.0 / 2.5), 3.0)); });
    add({"generalized Poisson", DIST_GENERALIZED_POISSON, 3, 1, 1, 2.0, 0.7}, [] {
        const double t = std::exp(-0.7), theta = 2.0 * t, lambda = 1.0 - t, y = 3.0;
        return std::log(theta) + (y - 1.0) * std::log(theta + lambda * y) - theta - lambda * y - std::lgamma(y + 1.0);
    });
    add({"constant at", DIST_CONSTANT, 2.0, 1, 1, 0, 1, 5, MISSING_DOT, MISSING_DOT, 2.0}, [] { return 0.0; });
    add({"truncated Poisson", DIST_TRUNCATED_POISSON, 2, 1, 1, 1.3, 1}, [] {
        bm::poisson_distribution d(1.3);
        return logOf(bm::pdf(d, 2.0) / (1.0 - bm::pdf(d, 0.0)));
    });
    add({"truncated Poisson tiny mean", DIST_TRUNCATED_POISSON, 1, 1, 1, 1e-9, 1},
        [] { return std::log(1e-9) - std::log(std::expm1(1e-9)); });
    add({"truncated negative binomial", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 2, 1, 1, 1.8, 0.4}, [] {
        bm::negative_binomial d(2.5, 2.5 / 4.3);
        return logOf(bm::pdf(d, 2.0) / (1.0 - bm::pdf(d, 0.0)));
    });
    add({"beta-binomial", DIST_BETA_BINOMIAL, 3, 8, 1, 0.35, 4.0}, [] {
        const double a = 1.4, b = 2.6;
        return logOf(bm::binomial_coefficient<double>(8, 3) * bm::beta(3.0 + a, 5.0 + b) / bm::beta(a, b));
    });
    return cases;
}

TEST(DensityCases, LogDensityMatchesReference)
{
    for (const ReferenceCase& c : referenceCases()) {
        SCOPED_TRACE(c.point.name);
        const Evaluation e = evaluate(c.point, 0);
        ASSERT_EQ(e.status, 0u);
        const double expected = c.reference();
        EXPECT_NEAR(e.value.logDensity, expected, 1e-10 * std::max(1.0, std::fabs(expected)));
    }
}

// A variance in small units, its unit given (DensityArgs::scaleUnit): the normal's and
// the t's log densities are Boost.Math's, down to variances of 1e-16 and below, far
// under the absolute limits (the smallest normal variance 1.1e-12, the clamp of lg phi at
// 1e-13) that once held in any units; without the unit those limits still hold.
TEST(DensityCases, AVarianceInSmallUnitsHasItsDensity)
{
    for (const double c : {1.0, 1e-8, 1e-20}) {
        for (const uint32_t code : {DIST_NORMAL, DIST_T}) {
            SCOPED_TRACE(testing::Message() << "unit " << c << ", code " << code);
            ModelSpec statement{};
            statement.tDf = 5.0;
            DensityArgs a;
            a.y = 1.3 * c;
            a.mu = 1.0 * c;
            a.phi = 0.25 * c * c;
            a.scaleUnit = c * c;
            a.logZero = LOG_ZERO;
            a.statement = &statement;
            a.withConstant = true;
            DensityValue v;
            ASSERT_EQ(likDensityCase(code, a, &v), 0u);
            const double z = (a.y - a.mu) / std::sqrt(a.phi);
            const double expected = code == DIST_NORMAL ? std::log(bm::pdf(bm::normal(0.0, 1.0), z))
                                                        : std::log(bm::pdf(bm::students_t(5.0), z));
            EXPECT_NEAR(v.logDensity, expected - 0.5 * std::log(a.phi), 1e-10 * std::fabs(expected - 0.5 * std::log(a.phi)));
            if (code != DIST_NORMAL || c == 1.0) continue;
            a.scaleUnit = 1.0;
            ASSERT_EQ(likDensityCase(code, a, &v), 0u);
            EXPECT_EQ(v.logDensity, LOG_ZERO);
        }
    }
}

// Without the flag that asks for them, the parameter-free terms are left out.
TEST(DensityCases, ParameterFreeTermsFollowTheFlag)
{
    Point p{"Poisson", DIST_POISSON, 3, 1, 1, 2.0, 1};
    Evaluation e = evaluate(p, 0);
    EXPECT_NEAR(e.value.logDensity, 3.0 * std::log(2.0) - 2.0 - std::log(6.0), 1e-12);
    e.args.withConstant = false;
    likDensityCase(p.code, e.args, &e.value);
    EXPECT_NEAR(e.value.logDensity, 3.0 * std::log(2.0) - 2.0, 1e-12);
    p.y = 0;
    e = evaluate(p, 0);
    EXPECT_NEAR(e.value.logDensity, -2.0, 1e-12);
}

// First and second derivatives in mu and phi against central differences of the value
// and of the first derivatives.
TEST(DensityCases, DerivativesMatchCentralDifferences)
{
    const std::vector<uint32_t> withScale = {DIST_NORMAL,
                                             DIST_GAMMA,
                                             DIST_INVERSE_GAUSSIAN,
                                             DIST_LOGNORMAL,
                                             DIST_BETA,
                                             DIST_T,
                                             DIST_WEIBULL,
                                             DIST_FOLDED_NORMAL,
                                             DIST_TRUNCATED_NORMAL,
                                             DIST_TRUNCATED_LOGNORMAL,
                                             DIST_NEGATIVE_BINOMIAL,
                                             DIST_GENERALIZED_POISSON,
                                             DIST_TRUNCATED_NEGATIVE_BINOMIAL,
                                             DIST_BETA_BINOMIAL};
    std::vector<Point> points;
    for (const ReferenceCase& c : referenceCases())
        if (c.point.code != DIST_UNIFORM && c.point.code != DIST_CONSTANT && !(c.point.mu > 0.0 && c.point.mu < 1e-6))
            points.push_back(c.point);
    // Weighted and tail points of the families whose derivatives have several terms.
    points.push_back({"truncated normal both tails", DIST_TRUNCATED_NORMAL, 0.1, 1, 2, 0.4, 1.5, 5, -1.0, 0.9});
    points.push_back({"truncated exponential lower", DIST_TRUNCATED_EXPONENTIAL, 2.0, 1, 1, 1.5, 1, 5, 1.0});
    points.push_back({"truncated exponential weighted upper", DIST_TRUNCATED_EXPONENTIAL, 0.4, 1, 3, 0.8, 1, 5,
                      MISSING_DOT, 1.1});
    points.push_back({"folded normal near zero", DIST_FOLDED_NORMAL, 0.2, 1, 2, 0.3, 0.7});
    points.push_back({"t weighted", DIST_T, -0.7, 1, 2, 0.4, 0.9, 3.0});
    points.push_back({"truncated Poisson large mean", DIST_TRUNCATED_POISSON, 5, 1, 2, 4.0, 1});

    for (const Point& p : points) {
        SCOPED_TRACE(p.name);
        const Evaluation e = evaluate(p, 2);
        ASSERT_EQ(e.status, 0u);
        ASSERT_FALSE(e.value.byEta);
        const double hm = 1e-5 * std::max(0.1, std::fabs(p.mu));
        const Evaluation mUp = evaluate(p, 1, p.mu + hm, p.phi), mDown = evaluate(p, 1, p.mu - hm, p.phi);
        auto close = [](double got, double want) { EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))); };
        close(e.value.dMu, (mUp.value.logDensity - mDown.value.logDensity) / (2 * hm));
        close(e.value.dMuMu, (mUp.value.dMu - mDown.value.dMu) / (2 * hm));
        bool scaled = false;
        for (uint32_t c : withScale) scaled = scaled || c == p.code;
        if (!scaled) continue;
        const double hp = 1e-5 * std::max(0.1, std::fabs(p.phi));
        const Evaluation pUp = evaluate(p, 1, p.mu, p.phi + hp), pDown = evaluate(p, 1, p.mu, p.phi - hp);
        close(e.value.dPhi, (pUp.value.logDensity - pDown.value.logDensity) / (2 * hp));
        close(e.value.dPhiPhi, (pUp.value.dPhi - pDown.value.dPhi) / (2 * hp));
        close(e.value.dMuPhi, (pUp.value.dMu - pDown.value.dMu) / (2 * hp));
    }
}

// With the canonical link the derivatives are those in eta, mu being the inverse link of
// eta (exp for the Poisson, the logistic function for the binomial and the binary).
TEST(DensityCases, CanonicalDerivativesAreInEta)
{
    struct Canonical {
        Point point;
        double (*inverse)(double);
    };
    auto logistic = [](double eta) { return 1.0 / (1.0 + std::exp(-eta)); };
    auto exponential = [](double eta) { return std::exp(eta); };
    const std::vector<Canonical> cases = {
        {{"Poisson", DIST_POISSON, 3, 1, 2, 0.0, 1}, exponential},
        {{"binomial", DIST_BINOMIAL, 4, 10, 1, 0.0, 1}, logistic},
        {{"binary", DIST_BINARY, 1, 1, 1, 0.0, 1}, logistic},
        {{"binary no event", DIST_BINARY, 0, 1, 3, 0.0, 1}, logistic},
    };
    for (const Canonical& c : cases) {
        SCOPED_TRACE(c.point.name);
        const double eta = 0.3, h = 1e-5;
        auto at = [&](double x, int32_t order) {
            Point p = c.point;
            Evaluation e = evaluate(p, order, c.inverse(x), p.phi);
            e.args.canonical = true;
            likDensityCase(p.code, e.args, &e.value);
            return e.value;
        };
        const DensityValue v = at(eta, 2);
        ASSERT_TRUE(v.byEta);
        EXPECT_NEAR(v.dMu, (at(eta + h, 0).logDensity - at(eta - h, 0).logDensity) / (2 * h), 1e-6);
        EXPECT_NEAR(v.dMuMu, (at(eta + h, 1).dMu - at(eta - h, 1).dMu) / (2 * h), 1e-6);
    }
}

// Observations outside a component's support get logZero with every derivative zero.
TEST(DensityCases, SupportViolationsGiveLogZeroWithZeroDerivatives)
{
    const std::vector<Point> points = {
        {"normal variance below tolerance", DIST_NORMAL, 1.0, 1, 1, 1.0, 1e-13},
        {"exponential tiny mean", DIST_EXPONENTIAL, 1.0, 1, 1, 1e-14, 1},
        {"beta-binomial mean 0", DIST_BETA_BINOMIAL, 1, 1, 1, 0.0, 4.0},
        {"beta-binomial mean 1", DIST_BETA_BINOMIAL, 0, 3, 1, 1.0, 4.0},
        {"gamma negative mean", DIST_GAMMA, 1.0, 1, 1, -1e-3, 1.0},
        {"gamma negative mean weighted", DIST_GAMMA, 2.5, 1, 2, -4.0, 0.5},
        {"beta precision zero", DIST_BETA, 0.5, 1, 1, 0.5, 0.0},
        {"Weibull zero mean", DIST_WEIBULL, 1.0, 1, 1, 0.0, 0.5},
        {"Weibull tiny shape inverse", DIST_WEIBULL, 1.0, 1, 1, 1.0, 1e-14},
        {"truncated normal below", DIST_TRUNCATED_NORMAL, -0.6, 1, 1, 0.0, 1.0, 5, -0.5, 1.0},
        {"truncated normal above", DIST_TRUNCATED_NORMAL, 1.1, 1, 1, 0.0, 1.0, 5, -0.5, 1.0},
        {"truncated normal empty window", DIST_TRUNCATED_NORMAL, 0.5, 1, 1, 0.0, 1.0, 5, 0.5, 0.5},
        {"truncated lognormal below", DIST_TRUNCATED_LOGNORMAL, 0.4, 1, 1, 0.0, 1.0, 5, 0.5},
        {"truncated exponential above", DIST_TRUNCATED_EXPONENTIAL, 3.5, 1, 1, 1.0, 1, 5, 0.5, 3.0},
        {"truncated exponential empty window", DIST_TRUNCATED_EXPONENTIAL, 2.0, 1, 1, 1.0, 1, 5, 2.0, 2.0},
        {"truncated negative binomial zero", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 0, 1, 1, 1.0, 0.5},
        {"truncated negative binomial no scale", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 2, 1, 1, 1.0, 0.0},
        // Means outside the family's space, which a link such as the identity gives: the
        // clamped logarithm would keep the value finite but unbounded above there.
        {"Poisson negative mean", DIST_POISSON, 0, 1, 1, -0.5, 1},
        {"Poisson negative mean with a count", DIST_POISSON, 3, 1, 2, -1e-300, 1},
        {"binomial probability below 0", DIST_BINOMIAL, 0, 5, 1, -0.2, 1},
        {"binomial probability above 1", DIST_BINOMIAL, 5, 5, 1, 1.3, 1},
        {"binary probability below 0", DIST_BINARY, 0, 1, 1, -0.1, 1},
        {"binary probability above 1", DIST_BINARY, 1, 1, 1, 1.0000001, 1},
        {"negative binomial negative mean", DIST_NEGATIVE_BINOMIAL, 0, 1, 1, -0.5, 0.7},
        {"geometric negative mean", DIST_GEOMETRIC, 0, 1, 1, -0.5, 1},
        {"generalized Poisson negative mean", DIST_GENERALIZED_POISSON, 0, 1, 1, -2.0, 0.3},
        // t = e^2: b = 0.2 t + (1 - t) 1 < 0.
        {"generalized Poisson negative b", DIST_GENERALIZED_POISSON, 1, 1, 1, 0.2, -2.0},
        {"truncated Poisson negative mean", DIST_TRUNCATED_POISSON, 2, 1, 1, -0.5, 1},
        {"truncated negative binomial negative mean", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 2, 1, 1, -0.5, 0.5},
        {"beta-binomial probability below 0", DIST_BETA_BINOMIAL, 0, 3, 1, -0.2, 4.0},
        {"beta-binomial probability above 1", DIST_BETA_BINOMIAL, 3, 3, 1, 1.2, 4.0},
    };
    for (const Point& p : points) {
        SCOPED_TRACE(p.name);
        for (int32_t order = 0; order <= 2; ++order) {
            const Evaluation e = evaluate(p, order);
            ASSERT_EQ(e.status, 0u);
            EXPECT_EQ(e.value.logDensity, LOG_ZERO);
            EXPECT_TRUE(e.value.outOfSupport);
            for (double d : {e.value.dMu, e.value.dMuMu, e.value.dPhi, e.value.dPhiPhi, e.value.dMuPhi})
                EXPECT_EQ(d, 0.0);
        }
    }
}

// Codes without a log density of their own, and unknown codes, give logZero.
TEST(DensityCases, CodesWithoutDensityGiveLogZero)
{
    for (uint32_t code : {uint32_t{DIST_INVERSE_GAMMA}, uint32_t{DIST_TRUNCATED_GAMMA}, uint32_t{DIST_TRUNCATED_WEIBULL},
                          0u, 31u, 99u}) {
        SCOPED_TRACE(code);
        const Evaluation e = evaluate({"", code, 1.0, 1, 1, 1.0, 1.0}, 2);
        EXPECT_EQ(e.status, 0u);
        EXPECT_EQ(e.value.logDensity, LOG_ZERO);
        EXPECT_EQ(e.value.dMu, 0.0);
        EXPECT_EQ(e.value.dPhi, 0.0);
    }
}

// A count term whose coefficient is 0 (y = 0, or n - y = 0) adds nothing to the
// derivatives by the mean, also at a mean where its quotient would be 0 / 0: the limits
// of the closed forms there, with w = 2.
TEST(DensityCases, ZeroCountTermsAtTheEdgeOfTheMean)
{
    struct Limit {
        Point point;
        double dMu, dMuMu;
    };
    const std::vector<Limit> limits = {
        // Poisson, y = 0 at mu = 0: L = -w mu.
        {{"Poisson y = 0 at 0", DIST_POISSON, 0, 1, 2, 0.0, 1}, -2.0, 0.0},
        // binomial, y = n = 3 at mu = 1: L = w n lg(mu), L_mu = w n / mu, L_mumu = -w n / mu^2.
        {{"binomial y = n at 1", DIST_BINOMIAL, 3, 3, 2, 1.0, 1}, 6.0, -6.0},
        // binomial, y = 0 at mu = 0: L = w n lg(1 - mu), L_mu = -w n / (1 - mu).
        {{"binomial y = 0 at 0", DIST_BINOMIAL, 0, 3, 2, 0.0, 1}, -6.0, -6.0},
        // geometric, y = 0 at mu = 0: L = -w log(1 + mu / w), L_mu = -w / (w + mu).
        {{"geometric y = 0 at 0", DIST_GEOMETRIC, 0, 1, 2, 0.0, 1}, -1.0, 0.5},
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.point.name);
        const Evaluation e = evaluate(l.point, 2);
        ASSERT_EQ(e.status, 0u);
        EXPECT_DOUBLE_EQ(e.value.dMu, l.dMu);
        EXPECT_DOUBLE_EQ(e.value.dMuMu, l.dMuMu);
    }
}

// The edges the cases name: a strict constant test, the clamped logarithm of a zero
// probability, a gamma mean of zero, the t with a zero scale, a truncated Poisson whose
// e^mu is out of range.
TEST(DensityCases, Edges)
{
    const double eps = 1e-13;
    EXPECT_EQ(evaluate({"", DIST_CONSTANT, eps, 1, 1, 0, 1, 5, MISSING_DOT, MISSING_DOT, 0.0}, 0).value.logDensity,
              LOG_ZERO);
    EXPECT_EQ(evaluate({"", DIST_CONSTANT, 0.5 * eps, 1, 1, 0, 1, 5, MISSING_DOT, MISSING_DOT, 0.0}, 0).value.logDensity,
              0.0);
    EXPECT_NEAR(evaluate({"", DIST_BINARY, 1, 1, 1, 0.0, 1}, 0).value.logDensity, std::log(eps) - 1.0, 1e-12);
    EXPECT_EQ(evaluate({"", DIST_GAMMA, 1.0, 1, 1, 0.0, 1.0}, 0).status, msgStatus(VARNIX_NAN));
    EXPECT_EQ(evaluate({"", DIST_GAMMA, 1.0, 1, 1, MISSING_DOT, 1.0}, 0).status, msgStatus(VARNIX_NAN));
    EXPECT_EQ(evaluate({"", DIST_NEGATIVE_BINOMIAL, 1.0, 1, 1, 0.0, 1.0}, 1).status, msgStatus(VARNIX_NAN));

    // t with phi = 0 is evaluated at phi = 2 epsilon.
    const Evaluation t0 = evaluate({"", DIST_T, 0.0, 1, 1, 0.0, 0.0, 3.0}, 0);
    const Evaluation t2 = evaluate({"", DIST_T, 0.0, 1, 1, 0.0, 2 * eps, 3.0}, 0);
    EXPECT_EQ(t0.value.logDensity, t2.value.logDensity);

    // Truncated Poisson with mu = 800: dL/dmu = w (y/800 - 1), the log density finite.
    const Evaluation tp = evaluate({"", DIST_TRUNCATED_POISSON, 790, 1, 2, 800.0, 1}, 2);
    ASSERT_EQ(tp.status, 0u);
    EXPECT_NEAR(tp.value.dMu, 2.0 * (790.0 / 800.0 - 1.0), 1e-12);
    EXPECT_NEAR(tp.value.logDensity, 2.0 * logOf(bm::pdf(bm::poisson_distribution(800.0), 790.0)), 1e-8);
}

// A truncated normal's bound beyond 2^53 - 4 deviations: on the window's outer side no
// bound (the row is the normal's, log phi(0) at y = mu), on its inner side (an upper bound
// far below the mean, a lower one far above it) a failed row, also where the squares of
// the standardized values overflow; once a row 1e16 deviations above its upper bound had
// the log density 0, from two terms of 5e31 that cancelled.
TEST(DensityCases, TruncatedNormalBoundsBeyondTheLargestStandardValue)
{
    const double M = MISSING_DOT;
    const struct {
        const char* name;
        double y, mu, lower, upper;
        bool fails;
    } cases[] = {
        {"upper far above", -2e16, -2e16, M, 0.0, false},
        {"lower far below", 3e300, 3e300, -1e300, M, false},
        {"both far outside", 5e16, 5e16, -5e16, 1.5e17, false},
        {"upper far below", -1.0, 1e16, M, 0.0, true},
        {"upper far below, z squared overflowing", -1.0, 1e200, M, 0.0, true},
        {"lower far above", 1.0, -1e16, 0.0, M, true},
        {"lower far above, z squared overflowing", 1.0, -1e200, 0.0, 5.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::feclearexcept(FE_ALL_EXCEPT);
        const Evaluation e = evaluate({"", DIST_TRUNCATED_NORMAL, c.y, 1, 1, c.mu, 1.0, 5, c.lower, c.upper}, 2);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID));
        if (c.fails) {
            EXPECT_EQ(e.status, msgStatus(VARNIX_NAN));
            continue;
        }
        ASSERT_EQ(e.status, 0u);
        EXPECT_NEAR(e.value.logDensity, -0.5 * std::log(2.0 * std::numbers::pi), 1e-15);
        EXPECT_EQ(e.value.dMu, 0.0);
    }
}

// A truncated exponential's upper bound that no probability reaches is no bound at any
// weight, also where the weight times the bound passes the largest double (1e305 at a
// weight of 5000): the row is the gamma of shape w and mean mu, log f = (w - 1) log y -
// lgamma(w) + w (log w - log mu - y / mu) (to the last places of its terms, each near
// w log w), with dL/dmu = w (y - mu) / mu^2, and raises no floating-point flag a worker
// would take for a fault.
TEST(DensityCases, TruncatedExponentialFarUpperBoundAtLargeWeights)
{
    const double y = 1.9, mu = 2.0;
    for (const double w : {1.0, 2.5, 5000.0, 1e6})
        for (const double upper : {1e305, 1.7e308}) {
            SCOPED_TRACE(::testing::Message() << "w " << w << ", upper " << upper);
            const long double W = w, Y = y, M = mu;
            const long double expected = (W - 1) * std::log(Y) - std::lgamma(W) + W * (std::log(W) - std::log(M) - Y / M);
            std::feclearexcept(FE_ALL_EXCEPT);
            const Evaluation e = evaluate({"", DIST_TRUNCATED_EXPONENTIAL, y, 1, w, mu, 1, 5, MISSING_DOT, upper}, 2);
            EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID));
            ASSERT_EQ(e.status, 0u);
            ASSERT_FALSE(e.value.outOfSupport);
            EXPECT_NEAR(e.value.logDensity, static_cast<double>(expected), 1e-13 + 4e-15 * w * std::log1p(w));
            EXPECT_NEAR(e.value.dMu, w * (y - mu) / (mu * mu), 1e-12 * w);
        }
}

// The edge of each count and probability family's space is inside it: a mean of 0 (a
// probability of 0 or 1) gives the clamped logarithm's finite value, with lg(0) = log
// epsilon - 1, not logZero.
TEST(DensityCases, TheEdgeOfTheMeansSpaceIsInside)
{
    const double lg0 = std::log(1e-13) - 1.0;
    struct Edge {
        Point point;
        double logDensity;
    };
    const std::vector<Edge> edges = {
        {{"Poisson no count at 0", DIST_POISSON, 0, 1, 1, 0.0, 1}, 0.0},
        {{"Poisson count at 0", DIST_POISSON, 2, 1, 1, 0.0, 1}, 2.0 * lg0 - std::log(2.0)},
        {{"binomial every trial at 1", DIST_BINOMIAL, 4, 4, 1, 1.0, 1}, 0.0},
        {{"binomial a success at 0", DIST_BINOMIAL, 1, 4, 1, 0.0, 1}, lg0 + std::log(4.0)},
        {{"binary event at 0", DIST_BINARY, 1, 1, 1, 0.0, 1}, lg0},
        {{"geometric no count at 0", DIST_GEOMETRIC, 0, 1, 1, 0.0, 1}, 0.0},
        // t = 2 (phi = -log 2), y = 2, mu = 1: b = 2 - 2 = 0; L = lg 2 - 0 - log 2 + lg 0.
        {{"generalized Poisson b at 0", DIST_GENERALIZED_POISSON, 2, 1, 1, 1.0, -std::log(2.0)}, lg0},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.point.name);
        const Evaluation v = evaluate(e.point, 0);
        ASSERT_EQ(v.status, 0u);
        EXPECT_FALSE(v.value.outOfSupport);
        EXPECT_NEAR(v.value.logDensity, e.logDensity, 1e-12 * (1.0 + std::fabs(e.logDensity)));
    }
}

// The beta-binomial's log density keeps its digits at every scale: against the exact
// sums of logarithms it is made of for whole y and n, in long double,
//   sum_{j<y} log(mu + j/phi) + sum_{j<n-y} log(1 - mu + j/phi) - sum_{j<n} log1p(j/phi)
//   + log C(n, y),
// and for a scale far beyond the trials against the binomial's (its limit, within about
// n^2 / phi), the mean's derivative too.
TEST(DensityCases, BetaBinomialKeepsItsDigitsAtEveryScale)
{
    struct Case {
        double y, n, mu;
    };
    const std::vector<Case> cases = {{4, 10, 0.37}, {0, 7, 0.2}, {7, 7, 0.9}, {30, 200, 0.05}, {3, 1000, 0.004}};
    const std::vector<double> scales = {0.3, 2.5, 14.9, 15.1, 40.0, 1e3, 1e6, 1e9, 1e13, 1e16, 1e18, 1e25};
    for (const Case& c : cases) {
        for (const double phi : scales) {
            SCOPED_TRACE(::testing::Message() << "y " << c.y << " n " << c.n << " mu " << c.mu << " phi " << phi);
            long double exact = std::lgamma(static_cast<long double>(c.n) + 1) -
                                std::lgamma(static_cast<long double>(c.y) + 1) -
                                std::lgamma(static_cast<long double>(c.n - c.y) + 1);
            const long double mu = c.mu, inverse = 1.0L / static_cast<long double>(phi);
            for (int j = 0; j < c.y; ++j) exact += std::log(mu + j * inverse);
            for (int j = 0; j < c.n - c.y; ++j) exact += std::log(1.0L - mu + j * inverse);
            for (int j = 0; j < c.n; ++j) exact -= std::log1p(j * inverse);
            const Evaluation e = evaluate({"", DIST_BETA_BINOMIAL, c.y, c.n, 1, c.mu, phi}, 0);
            ASSERT_EQ(e.status, 0u);
            ASSERT_FALSE(e.value.outOfSupport);
            // The terms the value is made of are of the size n log(phi + n), and it keeps
            // their digits, to a few units of their last place.
            const double reference = static_cast<double>(exact);
            const double terms = c.n * std::log(2.0 + phi + c.n);
            EXPECT_NEAR(e.value.logDensity, reference, 1e-12 * (1.0 + std::fabs(reference)) + 4e-16 * terms);
            if (phi >= 1e13) {
                const double binomial = std::log(bm::pdf(bm::binomial_distribution<double>(c.n, c.mu), c.y));
                EXPECT_NEAR(e.value.logDensity, binomial, 1e-11 * (1.0 + std::fabs(binomial)) + c.n * c.n / phi);
                // The mean's derivative tends to the binomial's, y / mu - (n - y) / (1 - mu).
                const Evaluation d = evaluate({"", DIST_BETA_BINOMIAL, c.y, c.n, 1, c.mu, phi}, 1);
                ASSERT_EQ(d.status, 0u);
                const double slope = c.y / c.mu - (c.n - c.y) / (1.0 - c.mu);
                EXPECT_NEAR(d.value.dMu, slope, 1e-9 * (1.0 + std::fabs(slope)));
            }
        }
    }
    // The example of y = 4, n = 10, mu = 0.37, whose binomial limit is -1.40211 (to five
    // places): the difference of log gammas gave -1.3404 at phi = 1e13 and -4090 at 1e18.
    for (const double phi : {1e13, 1e18})
        EXPECT_NEAR(evaluate({"", DIST_BETA_BINOMIAL, 4, 10, 1, 0.37, phi}, 0).value.logDensity, -1.40211, 5e-6);
}

// The scaled digamma gap x (psi(x + y) - psi(x)) of the Dirichlet-multinomial's
// derivatives against 50-digit digamma differences (x + y exact in doubles, or x below y's last digit), over
// parameters from below the pole's cut-off to far above the point where the plain
// difference rounds to 0 (y / x below 1e-12).
TEST(DensityCases, ScaledDigammaGapHoldsAtEveryParameter)
{
    for (const double y : {1.0, 2.0, 7.0, 300.0}) {
        for (const double x : {1e-300, 1e-20, 1e-6, 0.5, 1.0, 3.0, 1e3, 999999.0, 1e6, 3e7, 1e11, 1.1e12, 1e13, 1e15}) {
            double scaled = 0.0;
            ASSERT_TRUE(likScaledDigammaGap(y, x, &scaled)) << y << " " << x;
            const double reference = x * ref::preciseDigammaDifference(x + y, x);
            EXPECT_NEAR(scaled, reference, 8 * std::numeric_limits<double>::epsilon() * std::fabs(reference))
                << "y " << y << " x " << x;
        }
    }
    double zero = 1.0;
    EXPECT_TRUE(likScaledDigammaGap(0.0, 1e15, &zero));
    EXPECT_EQ(zero, 0.0);
}

}  // namespace
