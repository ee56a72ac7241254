// Runs of rows of t, folded normal, beta and generalized Poisson regressions on the
// identity, log and logit links and through the probit, complementary log-log, log-log,
// power, reciprocal and reciprocal-square links (and the cumulative links, which act as
// their ordinary counterparts), and of beta-binomial regressions on the
// logit link and through the same other links, read
// in place from a block of stored rows, in both builds of their kernel.
//
// For a table of blocks (ordinary rows, weights, frequencies, zero and missing weights,
// invalid rows, missing values and rows the general path decides in the middle of a
// group of four, with and without the row constants, K = 2 and 3) the worker's way of
// taking a block gives the objective, gradient, component log likelihoods and packed
// Hessian that evaluating every row the general way gives, within ulps of the sums'
// magnitude (the sums of the absolute values of each sum's terms, worked out here), and
// fails at the same row. The objective is the mixture log likelihood written here from
// the closed-form densities, the gradient its central differences and the Hessian the
// central differences of the gradient.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>

#include <cfenv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/scaled_runs_fixture.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/closed_form_moments.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Row = runtest::RegressionRow;
using runtest::row;
using Family = runtest::ScaledFamily;
using runtest::ScaledTerms;
constexpr int64_t kWidth = sizeof(Row);

constexpr Family kT{"t", DIST_T, LINK_IDENTITY, {0.8, 1.5, 0.5}, 0.0, 5.0};
constexpr Family kTLog{"t_log", DIST_T, LINK_LOG, {0.9, 1.4, 1.1}, 0.0, 4.5};
constexpr Family kFolded{"folded_normal", DIST_FOLDED_NORMAL, LINK_IDENTITY, {0.5, 1.2, 0.8}};
constexpr Family kBeta{"beta", DIST_BETA, LINK_LOGIT, {5.0, 12.0, 8.0}};
constexpr Family kGeneralizedPoisson{"generalized_poisson", DIST_GENERALIZED_POISSON, LINK_LOG, {0.5, 1.0, 0.3}};
// The beta-binomial's rows hold their trials in the weight column.
constexpr Family kBetaBinomial{"beta_binomial", DIST_BETA_BINOMIAL, LINK_LOGIT, {5.0, 12.0, 8.0}, 0.0, 0.0, true};
constexpr Family kFamilies[] = {kT, kTLog, kFolded, kBeta, kGeneralizedPoisson, kBetaBinomial};
// The same families through the other links their runs take.
constexpr Family kLinkFamilies[] = {
    {"t_logit", DIST_T, LINK_LOGIT, {0.8, 1.5, 0.5}, 0.0, 5.0},
    {"t_probit", DIST_T, LINK_PROBIT, {0.8, 1.5, 0.5}, 0.0, 3.5},
    {"t_cloglog", DIST_T, LINK_CLOGLOG, {0.8, 1.5, 0.5}, 0.0, 5.0},
    {"t_power", DIST_T, LINK_POWER, {0.8, 1.5, 0.5}, 0.5, 5.0},
    {"t_reciprocal", DIST_T, LINK_RECIPROCAL, {0.8, 1.5, 0.5}, 0.0, 6.0},
    {"beta_binomial_identity", DIST_BETA_BINOMIAL, LINK_IDENTITY, {5.0, 12.0, 8.0}, 0.0, 0.0, true},
    {"beta_binomial_log", DIST_BETA_BINOMIAL, LINK_LOG, {5.0, 12.0, 8.0}, 0.0, 0.0, true},
    {"beta_binomial_probit", DIST_BETA_BINOMIAL, LINK_PROBIT, {5.0, 12.0, 8.0}, 0.0, 0.0, true},
    {"beta_binomial_cloglog", DIST_BETA_BINOMIAL, LINK_CLOGLOG, {5.0, 12.0, 8.0}, 0.0, 0.0, true},
    {"folded_normal_log", DIST_FOLDED_NORMAL, LINK_LOG, {0.5, 1.2, 0.8}},
    {"folded_normal_logit", DIST_FOLDED_NORMAL, LINK_LOGIT, {0.5, 1.2, 0.8}},
    {"folded_normal_probit", DIST_FOLDED_NORMAL, LINK_PROBIT, {0.5, 1.2, 0.8}},
    {"folded_normal_loglog", DIST_FOLDED_NORMAL, LINK_LOGLOG, {0.5, 1.2, 0.8}},
    {"folded_normal_power", DIST_FOLDED_NORMAL, LINK_POWER, {0.5, 1.2, 0.8}, 0.5},
    {"folded_normal_reciprocal_square", DIST_FOLDED_NORMAL, LINK_RECIPROCAL_SQUARE, {0.5, 1.2, 0.8}},
    {"beta_identity", DIST_BETA, LINK_IDENTITY, {5.0, 12.0, 8.0}},
    {"beta_log", DIST_BETA, LINK_LOG, {5.0, 12.0, 8.0}},
    {"beta_probit", DIST_BETA, LINK_PROBIT, {5.0, 12.0, 8.0}},
    {"beta_cloglog", DIST_BETA, LINK_CLOGLOG, {5.0, 12.0, 8.0}},
    {"beta_loglog", DIST_BETA, LINK_LOGLOG, {5.0, 12.0, 8.0}},
    {"beta_power", DIST_BETA, LINK_POWER, {5.0, 12.0, 8.0}, 0.5},
    {"beta_reciprocal", DIST_BETA, LINK_RECIPROCAL, {5.0, 12.0, 8.0}},
    {"generalized_poisson_identity", DIST_GENERALIZED_POISSON, LINK_IDENTITY, {0.5, 1.0, 0.3}},
    {"generalized_poisson_logit", DIST_GENERALIZED_POISSON, LINK_LOGIT, {0.5, 1.0, 0.3}},
    {"generalized_poisson_cloglog", DIST_GENERALIZED_POISSON, LINK_CLOGLOG, {0.5, 1.0, 0.3}},
    {"generalized_poisson_power", DIST_GENERALIZED_POISSON, LINK_POWER, {0.5, 1.0, 0.3}, 2.0},
    {"generalized_poisson_reciprocal", DIST_GENERALIZED_POISSON, LINK_RECIPROCAL, {0.5, 1.0, 0.3}},
    // The cumulative links, as their ordinary counterparts.
    {"beta_cumulative_probit", DIST_BETA, LINK_CUMULATIVE_PROBIT, {5.0, 12.0, 8.0}},
    {"folded_normal_cumulative_logit", DIST_FOLDED_NORMAL, LINK_CUMULATIVE_LOGIT, {0.5, 1.2, 0.8}},
    {"generalized_poisson_cumulative_loglog", DIST_GENERALIZED_POISSON, LINK_CUMULATIVE_LOGLOG, {0.5, 1.0, 0.3}},
    {"t_cumulative_cloglog", DIST_T, LINK_CUMULATIVE_CLOGLOG, {0.8, 1.5, 0.5}, 0.0, 5.0},
    {"beta_binomial_cumulative_logit", DIST_BETA_BINOMIAL, LINK_CUMULATIVE_LOGIT, {5.0, 12.0, 8.0}, 0.0, 0.0, true},
    // Probabilities through the links of a mean.
    {"beta_binomial_power", DIST_BETA_BINOMIAL, LINK_POWER, {5.0, 12.0, 8.0}, 0.5, 0.0, true},
    {"beta_binomial_reciprocal", DIST_BETA_BINOMIAL, LINK_RECIPROCAL, {5.0, 12.0, 8.0}, 0.0, 0.0, true},
    {"beta_binomial_reciprocal_square", DIST_BETA_BINOMIAL, LINK_RECIPROCAL_SQUARE, {5.0, 12.0, 8.0}, 0.0, 0.0, true},
};

// Every family of the runs, on every link.
std::vector<Family> allFamilies()
{
    std::vector<Family> all(std::begin(kFamilies), std::end(kFamilies));
    all.insert(all.end(), std::begin(kLinkFamilies), std::end(kLinkFamilies));
    return all;
}

// The closed-form log densities, the scale phi / w: the t's location mu and squared
// scale v = phi / w with nu degrees of freedom; the folded normal |X| of X normal with
// mean mu and variance v; the beta of mean mu and precision a = phi / w (shapes a mu,
// a (1 - mu)); the generalized Poisson theta (theta + lambda y)^(y - 1) e^-(theta + lambda y)
// / y! of theta = mu t and lambda = 1 - t, t = e^-phi / w; the beta-binomial of n = w
// trials, C(n, y) B(y + a, n - y + b) / B(a, b) with a = phi mu, b = phi (1 - mu), whose
// log binomial coefficient the engine leaves out unless asked (`constant`). No other has
// parameter-free terms the engine leaves out.
double closedFormLogDensity(const Family& family, double y, double mu, double phi, double w, bool constant)
{
    const double v = phi / w;
    switch (family.dist) {
    case DIST_BETA_BINOMIAL: {
        const double n = w, a = phi * mu, b = phi * (1.0 - mu);
        const double coefficient = std::lgamma(n + 1.0) - std::lgamma(y + 1.0) - std::lgamma(n - y + 1.0);
        return (constant ? coefficient : 0.0) + std::lgamma(y + a) + std::lgamma(n - y + b) - std::lgamma(n + a + b) -
               std::lgamma(a) - std::lgamma(b) + std::lgamma(a + b);
    }
    case DIST_T: {
        const double nu = family.tDf, z = (y - mu) * (y - mu) / (nu * v);
        return std::lgamma((nu + 1.0) / 2.0) - std::lgamma(nu / 2.0) - 0.5 * std::log(nu * std::numbers::pi * v) -
               (nu + 1.0) / 2.0 * std::log1p(z);
    }
    case DIST_GENERALIZED_POISSON: {
        const double t = std::exp(-phi) / w, theta = mu * t, lambda = 1.0 - t;
        return std::log(theta) + (y - 1.0) * std::log(theta + lambda * y) - theta - lambda * y - std::lgamma(y + 1.0);
    }
    case DIST_FOLDED_NORMAL: {
        const double a = -(y - mu) * (y - mu) / (2.0 * v), b = -(y + mu) * (y + mu) / (2.0 * v);
        const double top = std::max(a, b);
        return top + std::log(std::exp(a - top) + std::exp(b - top)) - 0.5 * std::log(2.0 * std::numbers::pi * v);
    }
    default: {
        const double a = v;
        return std::lgamma(a) - std::lgamma(a * mu) - std::lgamma(a * (1.0 - mu)) + (a * mu - 1.0) * std::log(y) +
               (a * (1.0 - mu) - 1.0) * std::log(1.0 - y);
    }
    }
}

// |lg x|: of the logarithm above the tolerance, else of its straight continuation.
double absoluteLg(double x)
{
    if (x > TOL_EPSILON) return std::fabs(std::log(x));
    return std::fabs(std::log(TOL_EPSILON)) + std::fabs(x - TOL_EPSILON) / TOL_EPSILON;
}

// The absolute values of a component's terms in a row (a beta mean inside (0, 1)), each
// with the rounding of the mean that goes into it; slope: the magnitude of dmu/deta.
ScaledTerms termsInSupport(const Family& family, double y, double mu, double phi, double w, double slope)
{
    const double v = phi / w, reach = std::fabs(y) + std::fabs(mu);
    switch (family.dist) {
    case DIST_BETA_BINOMIAL: {
        const double n = w, a = phi * mu, b = phi * (1.0 - mu);
        const auto lg = [](double x) { return std::fabs(std::lgamma(x)); };
        const auto psi = [](double x) { return std::fabs(boost::math::digamma(x)); };
        const double gaps = psi(a + y) + psi(a) + psi(n - y + b) + psi(b);
        return {lg(n + 1.0) + lg(y + 1.0) + lg(n - y + 1.0) + lg(y + a) + lg(n - y + b) + lg(n + a + b) + lg(a) + lg(b) +
                    lg(a + b) + phi * mu * gaps,
                slope * phi * gaps, gaps + psi(phi) + psi(phi + n), 0.0};
    }
    case DIST_T: {
        const double nu = family.tDf, g = nu * v, s = (y - mu) * (y - mu) + g;
        const double spread = (nu + 1.0) * reach * reach / s;
        return {std::fabs(std::lgamma((nu + 1.0) / 2.0)) + std::fabs(std::lgamma(nu / 2.0)) +
                    0.5 * (std::fabs(std::log(g)) + std::log(std::numbers::pi)) + spread,
                slope * (nu + 1.0) * reach / s, (spread + 1.0) / (2.0 * phi), 0.0};
    }
    case DIST_GENERALIZED_POISSON: {
        const double t = std::exp(-phi) / w, b = t * mu + (1.0 - t) * y;
        const double c = 1.0 + std::fabs(y - 1.0) / std::max(std::fabs(b), TOL_EPSILON);
        const double spread = 1.0 + mu * t * c;
        return {absoluteLg(mu * t) + std::fabs(b) + std::lgamma(std::fabs(y) + 1.0) + std::fabs(y - 1.0) * absoluteLg(b) +
                    spread,
                spread, 1.0 + t * reach * c, 0.0};
    }
    case DIST_FOLDED_NORMAL: {
        const double a = (y - mu) * (y - mu) / (2.0 * v), b = (y + mu) * (y + mu) / (2.0 * v);
        return {1.0 + 0.5 * std::fabs(std::log(v)) + a + b, (reach + 1.0) / v, (0.5 + a + b) / phi, 0.0};
    }
    default: {
        const double a = v, ly = absoluteLg(y), l1y = absoluteLg(1.0 - y);
        const double psiMu = std::fabs(boost::math::digamma(a * mu));
        const double psiNu = std::fabs(boost::math::digamma(a * (1.0 - mu)));
        const double psiA = std::fabs(boost::math::digamma(a));
        const double byMean = ly + l1y + psiMu + psiNu;
        return {std::fabs(std::lgamma(a)) + std::fabs(std::lgamma(a * mu)) + std::fabs(std::lgamma(a * (1.0 - mu))) +
                    (a * mu + 1.0) * ly + (a * (1.0 - mu) + 1.0) * l1y + a * byMean,
                slope * a * byMean, (byMean + psiA) / w, 0.0};
    }
    }
}

// The absolute values of a component's terms in a row, and its log density near enough
// for the posteriors' scale: a beta row whose mean is 0 or 1 has the engine's log of
// zero, without derivatives, and so, near enough, has a folded normal row whose squared
// distance leaves the doubles; a beta row whose response lies outside (0, 1), and a
// generalized Poisson row whose mean or theta + lambda y is not positive, where lg
// continues the logarithm, is taken as 0.
ScaledTerms absoluteTerms(const Family& family, double y, double eta, double mu, double phi, double w)
{
    if (family.dist == DIST_BETA && !(mu > 0.0 && mu < 1.0)) return {-TOL_LOG_ZERO, 0.0, 0.0, TOL_LOG_ZERO};
    if (family.dist == DIST_FOLDED_NORMAL && !std::isfinite((y + mu) * (y + mu))) return {0.0, 0.0, 0.0, TOL_LOG_ZERO};
    const double gp = std::exp(-phi) / w;
    const bool inside = family.dist == DIST_BETA                ? y > 0.0 && y < 1.0
                        : family.dist == DIST_GENERALIZED_POISSON ? mu > 0.0 && gp * mu + (1.0 - gp) * y > 0.0
                                                                  : true;
    const ScaledTerms t = termsInSupport(family, y, mu, phi, w, runtest::slopeOf(family, eta, mu));
    return {t.logDensity, t.d1, t.dPhi, inside ? closedFormLogDensity(family, y, mu, phi, w, true) : 0.0};
}

// The mean at eta by the family's link, and the components' coefficients over the rows'
// x in [-2, 6.2]: predictors that stay positive on the power, reciprocal and
// reciprocal-square links and on the generalized Poisson's identity link (the beta's
// reciprocal means inside (0, 1): predictors above 1), and on the identity, log and power
// links the beta and beta-binomial means inside (0, 1).
double meanAt(const Family& family, double eta)
{
    return static_cast<double>(closedform::inverseLink(family.link, family.power, eta));
}
constexpr double kPositiveMeans[] = {1.5, 0.1, 1.0, 0.05, 2.0, -0.15};
constexpr double kAboveOneMeans[] = {2.0, 0.1, 3.0, 0.05, 2.5, -0.1};
constexpr double kNegativeMeans[] = {-1.0, -0.1, -0.8, -0.05, -1.5, 0.1};
constexpr double kUnitMeans[] = {0.4, 0.05, 0.5, -0.04, 0.3, 0.02};
const double* coefficientsOf(const Family& family)
{
    const bool unitMean = family.trials || family.dist == DIST_BETA;
    if (unitMean && (family.link == LINK_RECIPROCAL || family.link == LINK_RECIPROCAL_SQUARE)) return kAboveOneMeans;
    if (unitMean && family.link == LINK_LOG) return kNegativeMeans;
    if (unitMean && (family.link == LINK_IDENTITY || family.link == LINK_POWER)) return kUnitMeans;
    if (family.link == LINK_POWER || family.link == LINK_RECIPROCAL || family.link == LINK_RECIPROCAL_SQUARE ||
        (family.dist == DIST_GENERALIZED_POISSON && family.link == LINK_IDENTITY))
        return kPositiveMeans;
    return runtest::kScaledMeans;
}

using runtest::Design;

class ContinuousRuns : public runtest::ScaledRuns {
public:
    ContinuousRuns(const Family& family, int32_t K, bool withConstant, Design design = Design::NONE, bool offsets = false)
        : ScaledRuns(family, K, withConstant, design, {closedFormLogDensity, absoluteTerms, meanAt, coefficientsOf},
                     offsets)
    {
    }
};

// n ordinary rows: x from -2 up in steps of 0.37 over a cycle of 23 and responses around
// the components' means: z itself for the t on the identity link, e^z on the log link,
// |z| for the folded normal, the logistic of z for the beta, the counts 2 e^z rounded
// down for the generalized Poisson, and for the beta-binomial the events among 1 to 5
// trials (in the weight column) near the logistic of z.
std::vector<Row> ordinaryRows(const Family& family, int32_t n)
{
    std::vector<Row> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -2.0 + 0.37 * (i % 23);
        const double z = 0.3 + 0.4 * x + 0.6 * std::sin(1.7 * i) + (i % 2 ? 0.4 : -0.5);
        if (family.trials) {
            const double n = 1.0 + (i % 5);
            rows.push_back(row(std::floor((n + 0.99) / (1.0 + std::exp(-z))), x, n));
            continue;
        }
        const double y = family.dist == DIST_GENERALIZED_POISSON ? std::floor(2.0 * std::exp(z))
                         : family.dist == DIST_FOLDED_NORMAL     ? std::fabs(z)
                         : family.dist == DIST_BETA        ? 1.0 / (1.0 + std::exp(-z))
                         : family.link == LINK_LOG         ? std::exp(z)
                                                           : z;
        rows.push_back(row(y, x));
    }
    return rows;
}

using runtest::weightedRows;
using runtest::withRows;

const Family& linkFamily(const char* name)
{
    for (const Family& f : kLinkFamilies)
        if (std::string(f.name) == name) return f;
    return kLinkFamilies[0];
}

// A row whose mean leaves its family's range or whose terms leave the doubles, put in
// the middle of a group of four of ordinary rows (at row `at`): beta means at 0 and 1
// and beyond on the identity link (x = -8, 12, 20), a negative and a zero generalized
// Poisson mean on the identity link (x = -17, -15, where 1.5 + 0.1 x is the first
// component's predictor), folded normal means near e^700 on the log link (x = 1400)
// and near 1e302 on the power link (x = 1e152), whose squared distances from the
// response overflow, and a generalized Poisson mean near e^700, whose square in the
// Hessian pass overflows, and one whose exponential overflows (x = 2100).
struct OutOfRange {
    std::string name;
    Family family;
    int32_t K;
    size_t at;
    Row row;
};

std::vector<OutOfRange> outOfRangeBlocks()
{
    const Family& betaIdentity = linkFamily("beta_identity");
    const Family& poissonIdentity = linkFamily("generalized_poisson_identity");
    return {
        {"beta_identity_mean_at_zero", betaIdentity, 3, 5, row(0.4, -8.0)},
        {"beta_identity_mean_at_one", betaIdentity, 3, 6, row(0.4, 12.0)},
        {"beta_identity_mean_beyond_one", betaIdentity, 2, 9, row(0.4, 20.0)},
        {"generalized_poisson_identity_negative_mean", poissonIdentity, 3, 5, row(2.0, -17.0)},
        {"generalized_poisson_identity_zero_mean", poissonIdentity, 2, 6, row(2.0, -15.0)},
        {"folded_normal_log_squares_overflow", linkFamily("folded_normal_log"), 3, 5, row(1.0, 1400.0)},
        {"folded_normal_power_squares_overflow", linkFamily("folded_normal_power"), 2, 6, row(1.0, 1e152)},
        {"generalized_poisson_log_huge_mean", kGeneralizedPoisson, 3, 5, row(3.0, 1400.0)},
        {"generalized_poisson_log_mean_overflows", kGeneralizedPoisson, 2, 9, row(3.0, 2100.0)},
    };
}

struct ContinuousCase {
    std::string name;
    Family family;
    int32_t K;
    bool withConstant;
    std::vector<Row> rows;
    Design design = Design::NONE;
    bool offsets = false;  // the model has the rows' offsets
};

void PrintTo(const ContinuousCase& c, std::ostream* out) { *out << c.name; }

std::vector<ContinuousCase> cases()
{
    std::vector<ContinuousCase> all;
    for (const Family& f : allFamilies()) {
        const auto add = [&](const std::string& name, int32_t K, bool constant, std::vector<Row> rows,
                             Design design = Design::NONE) {
            all.push_back({std::string(f.name) + "_" + name, f, K, constant, std::move(rows), design});
        };
        const double y = f.dist == DIST_BETA ? 0.4 : f.trials ? 1.0 : 1.1;
        // Rows with offsets (log exposures; a missing one fails its row), packed as well.
        const auto addOffsets = [&](const std::string& name, int32_t K, std::vector<Row> rows,
                                    Design design = Design::NONE) {
            all.push_back({std::string(f.name) + "_offsets_" + name, f, K, true, std::move(rows), design, true});
        };
        addOffsets("weights_and_frequencies", 3,
                   runtest::withOffsets(withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)},
                                                                       {9, row(y, 0.2, 1.0, 1.0, 0)}})));
        addOffsets("intercept_long_block", 2, runtest::withOffsets(ordinaryRows(f, 203)), Design::INTERCEPT);
        addOffsets("missing_fails", 2, runtest::withOffsets(ordinaryRows(f, 13), {{6, MISSING_DOT}}));
        addOffsets("one_component", 1, runtest::withOffsets(ordinaryRows(f, 23)), Design::INTERCEPT);
        add("ordinary", 2, true, ordinaryRows(f, 23));
        add("without_constants", 3, false, ordinaryRows(f, 23));
        add("long_block", 2, true, ordinaryRows(f, 203));
        add("weights_and_frequencies", 3, true,
            withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)},
                                           {13, row(y, -1.0, 0.5, 2.0)}}));
        // The trials of a beta-binomial row vary already, each at least its events.
        if (!f.trials) add("weights_in_a_long_block", 3, false, weightedRows(ordinaryRows(f, 131)));
        add("zero_and_missing_weights", 2, true,
            withRows(ordinaryRows(f, 17), {{0, row(y, 0.5, 0.0)}, {5, row(y, 0.1, -1.0)}, {16, row(y, 0.2, MISSING_DOT)}}));
        add("invalid_rows", 3, true,
            withRows(ordinaryRows(f, 13), {{1, row(y, 0.5, 1.0, 1.0, 0)}, {10, row(y, 0.5, 1.0, 1.0, 0)}}));
        add("missing_response_fails", 2, true, withRows(ordinaryRows(f, 12), {{6, row(MISSING_DOT, 0.5)}}));
        add("missing_frequency_fails", 3, true, withRows(ordinaryRows(f, 11), {{5, row(y, 0.5, 1.0, MISSING_DOT)}}));
        add("missing_design_fails", 2, true, withRows(ordinaryRows(f, 11), {{6, row(y, kNaN)}}));
        add("intercept_weights_and_frequencies", 3, true,
            withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)}}),
            Design::INTERCEPT);
        add("constant_column_of_two", 2, true, runtest::withFirstColumn(ordinaryRows(f, 23), 2.0), Design::NO_INTERCEPT);
        // One component: the regression alone, no mixing.
        add("one_component", 1, true, ordinaryRows(f, 23));
        add("one_component_weights_and_frequencies", 1, false,
            withRows(ordinaryRows(f, 21), {{2, row(y, 0.5, 2.5)}, {3, row(y, 0.1, 0.25, 3.0)}, {9, row(y, 0.2, 1.0, 0.0)},
                                           {13, row(y, -1.0, 0.5, 2.0)}}));
        add("one_component_left_out_and_invalid_rows", 1, true,
            withRows(ordinaryRows(f, 17), {{0, row(y, 0.5, 0.0)}, {6, row(y, 0.5, 1.0, 1.0, 0)}, {16, row(y, 0.2, MISSING_DOT)}}));
        add("one_component_intercept_long_block", 1, true, ordinaryRows(f, 203), Design::INTERCEPT);
        add("one_component_missing_response_fails", 1, true, withRows(ordinaryRows(f, 12), {{6, row(MISSING_DOT, 0.5)}}));
    }
    // Rows the general path decides, in the middle of a group of four: a t response so
    // far out that its square overflows, which fails; a folded normal exponent out of
    // the double range; beta responses at and beyond the ends of (0, 1), which lg
    // continues, and beta means that round to 1 (x = 300), where the log gammas fail
    // and the components leave the support; a t mean on the log link past the vector
    // exponential's range (e^706.2), which sends its group a row at a time.
    all.push_back({"t_response_far_out_fails", kT, 2, true, withRows(ordinaryRows(kT, 15), {{6, row(1e200, 0.5)}})});
    all.push_back({"folded_normal_exponent_out_of_range", kFolded, 2, true,
                   withRows(ordinaryRows(kFolded, 15), {{5, row(1e160, 0.5)}})});
    all.push_back({"beta_responses_at_the_ends", kBeta, 2, true,
                   withRows(ordinaryRows(kBeta, 15), {{5, row(0.0, 0.5)}, {6, row(1.0, -1.0)}, {10, row(1.5, 0.2)}})});
    all.push_back({"beta_means_at_one", kBeta, 3, true, withRows(ordinaryRows(kBeta, 15), {{9, row(0.5, 300.0)}})});
    // Off the identity, log and logit links, predictors whose mean the runs do not take, in
    // the middle of a group of four: the first component's predictor 1.5 + 0.1 x is
    // negative at x = -17 (a negative mean on the reciprocal link, none on the power
    // link), about 1e-14 at x = -15 + 1e-13 (a power link's predictor below epsilon, a
    // reciprocal link's at its edge), while the others' stay positive.
    for (const Family& f : kLinkFamilies) {
        if (f.link != LINK_POWER && f.link != LINK_RECIPROCAL) continue;
        const double edge = -15.0 + 1e-13, y = 1.1;
        all.push_back({std::string(f.name) + "_mean_out_of_range", f, 3, true,
                       withRows(ordinaryRows(f, 19), {{5, row(y, -17.0)}, {10, row(y, edge)}, {14, row(y, -17.0, 2.0)}})});
    }
    all.push_back({"t_log_mean_past_the_vector_exponential", kTLog, 2, true,
                   withRows(ordinaryRows(kTLog, 15), {{5, row(1e306, 1413.0)}})});
    for (const OutOfRange& o : outOfRangeBlocks())
        all.push_back({o.name, o.family, o.K, true, withRows(ordinaryRows(o.family, 15), {{o.at, o.row}})});
    all.push_back({"t_one_component_response_far_out_fails", kT, 1, true,
                   withRows(ordinaryRows(kT, 15), {{6, row(1e200, 0.5)}})});
    all.push_back({"beta_one_component_responses_at_the_ends", kBeta, 1, true,
                   withRows(ordinaryRows(kBeta, 15), {{5, row(0.0, 0.5)}, {6, row(1.0, -1.0)}, {10, row(1.5, 0.2)}})});
    return all;
}

constexpr double kUlps = 16;
constexpr double kHessianUlps = 32;

class ContinuousRunCases : public ::testing::TestWithParam<ContinuousCase> {};

TEST_P(ContinuousRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const ContinuousCase& c = GetParam();
    ContinuousRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    const ContinuousRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(ContinuousRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const ContinuousCase& c = GetParam();
    ContinuousRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    const ContinuousRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows, general.statuses), kHessianUlps);
}

// After a block taken whole in runs the workspace and the blocks hold the last row's
// values as the general path leaves them; packed rows give the stored rows' sums to the
// bit.
TEST_P(ContinuousRunCases, LastRowValuesAndPackedRowsAreTheGeneralPaths)
{
    const ContinuousCase& c = GetParam();
    ContinuousRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ContinuousRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ContinuousCase>& info) { return info.param.name; });

// Rows with weights and frequencies, every one of them ordinary.
std::vector<Row> derivativeRows(const Family& family)
{
    std::vector<Row> rows = ordinaryRows(family, 27);
    rows[3].w = family.trials ? rows[3].y + 2.0 : 2.0;
    rows[4].f = 3.0;
    rows[10].w = family.trials ? rows[10].y + 1.0 : 0.5;
    rows[11].f = 2.0;
    return rows;
}

// The objective and gradient of a pass in runs are the closed-form mixture log
// likelihood and its central differences, and the Hessian the central differences of
// the gradient: in both builds, for every family, K = 1 to 3; the first two with offsets as well.
TEST(ContinuousRuns, ObjectiveGradientAndHessianAreTheClosedFormsAndTheirDerivatives)
{
    for (const Family& family : allFamilies()) {
        for (const int32_t K : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << family.name << ", K " << K);
            ContinuousRuns runs(family, K, true);
            runtest::expectClosedFormAndItsDerivatives(runs, derivativeRows(family));
            runtest::expectHessianIsTheDerivative(runs, derivativeRows(family));
            // With offsets (a quarter of the log exposures, which keep the identity link's
            // probabilities inside (0, 1)), the objective and gradient. The Hessian's central
            // differences lose their accuracy where offsets move the t's means on the log
            // link (the third derivatives grow); the table's blocks check it against the
            // general path.
            ContinuousRuns offsets(family, K, true, Design::NONE, true);
            runtest::expectClosedFormAndItsDerivatives(offsets, runtest::withOffsets(derivativeRows(family), {}, 0.25));
        }
    }
}

// Rows far out raise no overflow in either build, as the general path raises none, and
// the runs take every row with the general path's sums: folded normal responses far from
// 0 against their scale put the two exponents thousands apart (the exponential of the
// smaller against the larger underflows to 0); a t response of 1e150 takes the
// logarithm of 1 + e^2 / g near 1e300, whose continuation below epsilon, which the lane
// does not take, would overflow. For mixtures and single regressions alike.
TEST(ContinuousRuns, FarOutRowsRaiseNoOverflow)
{
    std::vector<Row> folded;
    for (int32_t i = 0; i < 9; ++i) folded.push_back(row(1000.0 + 10.0 * i, 2.0 + 0.1 * i));
    std::vector<Row> t = ordinaryRows(kT, 12);
    t[5].y = 1e150;
    const struct {
        const Family* family;
        std::vector<Row> rows;
    } cases[] = {{&kFolded, folded}, {&kT, t}};
    for (const auto& [c, K] : {std::pair{&cases[0], 1}, std::pair{&cases[0], 2}, std::pair{&cases[1], 1},
                               std::pair{&cases[1], 2}}) {
        SCOPED_TRACE(::testing::Message() << c->family->name << ", K " << K);
        ContinuousRuns runs(*c->family, K, true);
        std::feclearexcept(FE_ALL_EXCEPT);
        const ContinuousRuns::Sums general = runs.pass(c->rows, false);
        ASSERT_EQ(std::fetestexcept(FE_OVERFLOW), 0);
        ASSERT_TRUE(std::isfinite(general.objective));
        const ContinuousRuns::Sums magnitude = runs.magnitudes(c->rows, general.statuses);
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
            FeatureWordScope scope(word);
            std::feclearexcept(FE_ALL_EXCEPT);
            const ContinuousRuns::Sums inRuns = runs.pass(c->rows, true);
            EXPECT_EQ(std::fetestexcept(FE_OVERFLOW), 0);
            EXPECT_EQ(inRuns.inRuns, static_cast<int64_t>(c->rows.size()));
            runtest::expectSumsAgree(inRuns, general, magnitude, kUlps);
        }
    }
}

// A block with a row whose mean leaves its family's range or whose terms leave the
// doubles raises in runs the general path's fault flags, in either build and pass.
TEST(ContinuousRuns, OutOfRangeRowsRaiseTheGeneralPathsFlags)
{
    for (const OutOfRange& o : outOfRangeBlocks()) {
        SCOPED_TRACE(o.name);
        ContinuousRuns runs(o.family, o.K, true);
        runtest::expectRunsRaiseTheGeneralPathsFlags(runs, withRows(ordinaryRows(o.family, 15), {{o.at, o.row}}));
    }
}

// Passes of other shapes take nothing in runs: these distributions on other links (the
// generalized logit among them), a scale below the tolerance
// (where the t takes twice the tolerance in its place) or not a number, a t without
// finite positive degrees of freedom, components of two families.
TEST(ContinuousRuns, TakeNothingInPassesOfOtherShapes)
{
    const auto taken = [](ContinuousRuns& runs, const std::vector<Row>& rows) {
        likPreparePass(&runs.worker());
        return likPlainRowRun(&runs.worker(), reinterpret_cast<const uint8_t*>(rows.data()), 8, kWidth);
    };
    for (const Family& family : allFamilies()) {
        ContinuousRuns runs(family, 2, true);
        EXPECT_EQ(taken(runs, ordinaryRows(family, 8)), 8) << family.name;
    }
    {
        // A power link of power 0 is the log link.
        ContinuousRuns runs(kTLog, 2, true);
        runs.model().spec.link = LINK_POWER;
        EXPECT_EQ(taken(runs, ordinaryRows(kTLog, 8)), 8);
    }
    const struct {
        Family family;
        uint32_t link;
    } otherLinks[] = {{kFolded, LINK_GENERALIZED_LOGIT},
                      {kBeta, LINK_GENERALIZED_LOGIT},
                      {kBetaBinomial, LINK_GENERALIZED_LOGIT}};
    for (const auto& other : otherLinks) {
        SCOPED_TRACE(::testing::Message() << other.family.name << " on link " << other.link);
        ContinuousRuns runs(other.family, 2, true);
        runs.model().spec.link = other.link;
        EXPECT_EQ(taken(runs, ordinaryRows(other.family, 8)), 0);
    }
    for (const Family& family : kFamilies) {
        // The generalized Poisson's scale may be any number whose e^-phi is positive.
        const bool anyScale = family.dist == DIST_GENERALIZED_POISSON;
        for (const double phi : {0.5 * TOL_EPSILON, 0.0, -1.0, kNaN, HUGE_VAL, -800.0}) {
            if (anyScale && std::isfinite(phi) && phi > -700.0) continue;
            SCOPED_TRACE(::testing::Message() << family.name << ", phi " << phi);
            ContinuousRuns runs(family, 2, true);
            runs.theta()[5] = phi;  // the second component's scale
            EXPECT_EQ(taken(runs, ordinaryRows(family, 8)), 0);
        }
    }
    for (const double nu : {0.0, -2.0, kNaN, HUGE_VAL}) {
        SCOPED_TRACE(::testing::Message() << "nu " << nu);
        ContinuousRuns runs(kT, 2, true);
        runs.model().spec.tDf = nu;
        EXPECT_EQ(taken(runs, ordinaryRows(kT, 8)), 0);
    }
    {
        // The second component a folded normal regression of a model of its own.
        ContinuousRuns runs(kT, 2, true);
        ModelRecord folded = runs.model();
        folded.spec.dist = DIST_FOLDED_NORMAL;
        runs.worker().workspace->blocks[1].model = &folded;
        EXPECT_EQ(taken(runs, ordinaryRows(kT, 8)), 0);
    }
}

}  // namespace
