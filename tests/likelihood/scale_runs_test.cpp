// Runs of rows of the families with a scale beside the normal on the identity link
// (gamma, inverse Gaussian, Weibull and negative binomial regressions on the log link and
// through every other link of a single response, the cumulative codes as their ordinary
// links, lognormal regressions on the identity link and through the log, power,
// reciprocal, probit and logit links, normal regressions through the same links) read in place from a block of stored
// rows, in both builds of their kernel.
//
// For a table of blocks (ordinary rows, weights, frequencies, zero and missing weights,
// invalid rows, a missing response or one out of the support in the middle of a group
// of four, a mean that leaves its link's range there, with and without the row
// constants, K = 2 and 3) the worker's way of taking a
// block gives the objective, gradient and component log likelihoods that evaluating
// every row the general way gives, within a few ulps of the sums' magnitude, and fails
// at the same row; the magnitudes are the sums of the absolute values of the terms that
// go into each sum, worked out here with the standard library. The Hessian pass of the
// same blocks goes in runs as well and gives the general path's packed Hessian. Packed
// rows give the stored rows' sums to the bit. The objective is the mixture log
// likelihood written here from the closed-form densities, the gradient its central
// differences, and the Hessian the central differences of the gradient.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/scaled_runs_fixture.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/closed_form_moments.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stored row: response, weight, frequency, the design (intercept and x), the model's
// validity mark (runtest::RegressionRow).
using ScaleRow = runtest::RegressionRow;
using runtest::row;
constexpr int64_t kWidth = sizeof(ScaleRow);

using Family = runtest::ScaledFamily;
using runtest::ScaledTerms;
constexpr Family kGamma{"gamma", DIST_GAMMA, LINK_LOG, {2.0, 3.5, 1.2}};
constexpr Family kInverseGaussian{"inverse_gaussian", DIST_INVERSE_GAUSSIAN, LINK_LOG, {0.3, 0.5, 0.2}};
constexpr Family kWeibull{"weibull", DIST_WEIBULL, LINK_LOG, {0.7, 1.3, 0.5}};
constexpr Family kLognormal{"lognormal", DIST_LOGNORMAL, LINK_IDENTITY, {0.4, 0.8, 0.3}};
constexpr Family kNegativeBinomial{"negative_binomial", DIST_NEGATIVE_BINOMIAL, LINK_LOG, {0.5, 0.3, 0.8}};
constexpr Family kFamilies[] = {kGamma, kInverseGaussian, kWeibull, kLognormal, kNegativeBinomial};
// The same families through their other links.
constexpr Family kLinkFamilies[] = {
    {"gamma_identity", DIST_GAMMA, LINK_IDENTITY, {2.0, 3.5, 1.2}},
    {"gamma_reciprocal", DIST_GAMMA, LINK_RECIPROCAL, {2.0, 3.5, 1.2}},
    {"gamma_power", DIST_GAMMA, LINK_POWER, {2.0, 3.5, 1.2}, 0.5},
    {"inverse_gaussian_reciprocal_square", DIST_INVERSE_GAUSSIAN, LINK_RECIPROCAL_SQUARE, {0.3, 0.5, 0.2}},
    {"inverse_gaussian_identity", DIST_INVERSE_GAUSSIAN, LINK_IDENTITY, {0.3, 0.5, 0.2}},
    {"inverse_gaussian_power", DIST_INVERSE_GAUSSIAN, LINK_POWER, {0.3, 0.5, 0.2}, -1.0},
    {"weibull_reciprocal", DIST_WEIBULL, LINK_RECIPROCAL, {0.7, 1.3, 0.5}},
    {"weibull_power", DIST_WEIBULL, LINK_POWER, {0.7, 1.3, 0.5}, 2.0},
    {"negative_binomial_identity", DIST_NEGATIVE_BINOMIAL, LINK_IDENTITY, {0.5, 0.3, 0.8}},
    {"negative_binomial_reciprocal", DIST_NEGATIVE_BINOMIAL, LINK_RECIPROCAL, {0.5, 0.3, 0.8}},
    {"gamma_reciprocal_square", DIST_GAMMA, LINK_RECIPROCAL_SQUARE, {2.0, 3.5, 1.2}},
    {"inverse_gaussian_reciprocal", DIST_INVERSE_GAUSSIAN, LINK_RECIPROCAL, {0.3, 0.5, 0.2}},
    {"weibull_identity", DIST_WEIBULL, LINK_IDENTITY, {0.7, 1.3, 0.5}},
    {"weibull_reciprocal_square", DIST_WEIBULL, LINK_RECIPROCAL_SQUARE, {0.7, 1.3, 0.5}},
    {"negative_binomial_power", DIST_NEGATIVE_BINOMIAL, LINK_POWER, {0.5, 0.3, 0.8}, 0.5},
    {"negative_binomial_reciprocal_square", DIST_NEGATIVE_BINOMIAL, LINK_RECIPROCAL_SQUARE, {0.5, 0.3, 0.8}},
    // A power of 0 is the log link.
    {"inverse_gaussian_power_zero", DIST_INVERSE_GAUSSIAN, LINK_POWER, {0.3, 0.5, 0.2}, 0.0},
    {"lognormal_log", DIST_LOGNORMAL, LINK_LOG, {0.4, 0.8, 0.3}},
    {"lognormal_power", DIST_LOGNORMAL, LINK_POWER, {0.4, 0.8, 0.3}, 0.5},
    {"lognormal_reciprocal", DIST_LOGNORMAL, LINK_RECIPROCAL, {0.4, 0.8, 0.3}},
    {"lognormal_probit", DIST_LOGNORMAL, LINK_PROBIT, {0.4, 0.8, 0.3}},
    {"normal_log", DIST_NORMAL, LINK_LOG, {0.6, 1.1, 0.4}},
    {"normal_power", DIST_NORMAL, LINK_POWER, {0.6, 1.1, 0.4}, 2.0},
    {"normal_reciprocal", DIST_NORMAL, LINK_RECIPROCAL, {0.6, 1.1, 0.4}},
    {"normal_probit", DIST_NORMAL, LINK_PROBIT, {0.6, 1.1, 0.4}},
    {"normal_cloglog", DIST_NORMAL, LINK_CLOGLOG, {0.6, 1.1, 0.4}},
    {"normal_logit", DIST_NORMAL, LINK_LOGIT, {0.6, 1.1, 0.4}},
    {"lognormal_logit", DIST_LOGNORMAL, LINK_LOGIT, {0.4, 0.8, 0.3}},
    // Means of a probability's links, and the cumulative codes as their ordinary links.
    {"gamma_logit", DIST_GAMMA, LINK_LOGIT, {2.0, 3.5, 1.2}},
    {"inverse_gaussian_probit", DIST_INVERSE_GAUSSIAN, LINK_PROBIT, {0.3, 0.5, 0.2}},
    {"weibull_cloglog", DIST_WEIBULL, LINK_CLOGLOG, {0.7, 1.3, 0.5}},
    {"negative_binomial_loglog", DIST_NEGATIVE_BINOMIAL, LINK_LOGLOG, {0.5, 0.3, 0.8}},
    {"gamma_cumulative_probit", DIST_GAMMA, LINK_CUMULATIVE_PROBIT, {2.0, 3.5, 1.2}},
    {"inverse_gaussian_cumulative_logit", DIST_INVERSE_GAUSSIAN, LINK_CUMULATIVE_LOGIT, {0.3, 0.5, 0.2}},
    {"weibull_cumulative_loglog", DIST_WEIBULL, LINK_CUMULATIVE_LOGLOG, {0.7, 1.3, 0.5}},
    {"negative_binomial_cumulative_cloglog", DIST_NEGATIVE_BINOMIAL, LINK_CUMULATIVE_CLOGLOG, {0.5, 0.3, 0.8}},
    {"negative_binomial_logit", DIST_NEGATIVE_BINOMIAL, LINK_LOGIT, {0.5, 0.3, 0.8}},
};

// Every family of the runs, on every link.
std::vector<Family> allFamilies()
{
    std::vector<Family> all(std::begin(kFamilies), std::end(kFamilies));
    all.insert(all.end(), std::begin(kLinkFamilies), std::end(kLinkFamilies));
    return all;
}

// Regression coefficients (intercept, slope) of the components: runtest::kScaledMeans,
// and off the log link, predictors that stay positive over the rows' x in [-2, 6.2].
constexpr double kPositiveMeans[] = {1.5, 0.1, 1.0, 0.05, 2.0, -0.15};

// Whether a family's predictor is its mean's logarithm (the log link, or a power link of
// power 0) or the mean itself (the lognormal's identity link): the coefficients
// runtest::kScaledMeans.
bool logLink(const Family& family)
{
    return family.link == LINK_LOG || (family.link == LINK_POWER && family.power == 0.0);
}
bool logScale(const Family& family)
{
    return logLink(family) || (family.dist == DIST_LOGNORMAL && family.link == LINK_IDENTITY);
}
// Whether a family's log density is a normal one (of log y for the lognormal), whose
// terms by the mean are those of the mean itself.
bool normalKernel(const Family& family)
{
    return family.dist == DIST_LOGNORMAL || family.dist == DIST_NORMAL;
}

// The mean at eta by the family's link, and the magnitude of dmu/deta.
double meanAt(const Family& family, double eta)
{
    if (family.link == LINK_IDENTITY) return eta;
    if (logLink(family)) return std::exp(eta);
    return static_cast<double>(closedform::inverseLink(family.link, family.power, eta));
}
double slopeAt(const Family& family, double eta, double mu)
{
    switch (family.link) {
    case LINK_LOG: return mu;
    case LINK_POWER: return std::fabs(mu / (family.power * eta));
    case LINK_RECIPROCAL: return mu * mu;
    case LINK_RECIPROCAL_SQUARE: return 0.5 * mu * mu * mu;
    case LINK_CLOGLOG: return std::exp(eta);  // e^eta e^-e^eta, at most e^eta
    default: return 1.0;  // identity; probit: at most 1 / sqrt(2 pi)
    }
}
// The normal's means on the log link, whose central differences of the gradient take
// powers of x e^eta: slopes that keep them within a few units.
constexpr double kGentleLogMeans[] = {0.4, 0.15, -0.3, 0.2, 0.8, -0.1};

// The coefficients of a family's components.
const double* coefficientsOf(const Family& family)
{
    if (family.dist == DIST_NORMAL && logLink(family)) return kGentleLogMeans;
    return logScale(family) ? runtest::kScaledMeans : kPositiveMeans;
}

constexpr double kLog2Pi = 1.8378770664093454836;

// The closed-form log density of a family at mean mu, scale phi and weight w; with
// `constant` the parameter-free terms the engine leaves out unless asked (the gamma's
// -log y, the inverse Gaussian's -(3 log y + log 2 pi) / 2, the negative binomial's
// -log y!).
double closedFormLogDensity(const Family& family, double y, double mu, double phi, double w, bool constant)
{
    switch (family.dist) {
    case DIST_GAMMA: {
        // Shape s = phi w, mean mu: s log(s / mu) + (s - 1) log y - s y / mu - log Gamma(s).
        const double s = phi * w;
        return s * std::log(s / mu) + (s - 1.0) * std::log(y) - s * y / mu - std::lgamma(s) + (constant ? 0.0 : std::log(y));
    }
    case DIST_INVERSE_GAUSSIAN: {
        // Dispersion v = phi / w: -(log(2 pi v y^3) + (y - mu)^2 / (v mu^2 y)) / 2.
        const double v = phi / w;
        const double full = -0.5 * (kLog2Pi + std::log(v) + 3.0 * std::log(y) + (y - mu) * (y - mu) / (v * mu * mu * y));
        return constant ? full : full + 0.5 * (3.0 * std::log(y) + kLog2Pi);
    }
    case DIST_NEGATIVE_BINOMIAL: {
        // k = w / phi: Gamma(y + k) / (Gamma(k) y!) (mu / (k + mu))^y (k / (k + mu))^k.
        const double k = w / phi;
        return std::lgamma(y + k) - std::lgamma(k) - (constant ? std::lgamma(y + 1.0) : 0.0) +
               y * std::log(mu / (k + mu)) + k * std::log(k / (k + mu));
    }
    case DIST_WEIBULL: {
        // Shape k = 1 / phi, scale mu, the log density times w.
        const double k = 1.0 / phi;
        return w * (std::log(k) - std::log(mu) + (k - 1.0) * std::log(y / mu) - std::pow(y / mu, k));
    }
    case DIST_NORMAL: {
        // Mean mu, variance phi / w.
        const double v = phi / w;
        return -0.5 * ((y - mu) * (y - mu) / v + kLog2Pi + std::log(v));
    }
    default: {
        // log y normal of mean mu and variance phi / w, with the Jacobian 1 / y.
        const double v = phi / w, z = std::log(y) - mu;
        return -0.5 * (z * z / v + kLog2Pi + std::log(v)) - std::log(y);
    }
    }
}

// The absolute values of a component's terms in a row inside the support (d1 as on the
// log link: mu times the terms by the mean).
ScaledTerms termsInSupport(const Family& family, double y, double mu, double phi, double w)
{
    const double ly = std::fabs(std::log(std::fabs(y) + 1e-300));
    switch (family.dist) {
    case DIST_GAMMA: {
        const double s = phi * w, ratio = std::fabs(y / mu), logTerm = std::fabs(std::log(s * ratio + 1e-300));
        const double psi = std::fabs(boost::math::digamma(s));
        return {s * logTerm + s * ratio + std::fabs(std::lgamma(s)) + ly, s * (ratio + 1.0),
                w * (logTerm + psi + ratio + 1.0), 0.0};
    }
    case DIST_INVERSE_GAUSSIAN: {
        const double g = (y - mu) * (y - mu) * w / (phi * std::fabs(y) * mu * mu);
        return {g + std::fabs(std::log(phi / w)) + 1.5 * ly + kLog2Pi, w * (std::fabs(y) + mu) / (phi * mu * mu),
                (g + 1.0) / (2.0 * phi), 0.0};
    }
    case DIST_NEGATIVE_BINOMIAL: {
        const double k = w / phi, a = std::fabs(y), ratio = mu / k, l1p = std::log1p(ratio);
        const double lgSum = std::fabs(std::lgamma(a + k)), lgShape = std::fabs(std::lgamma(k));
        const double psi = std::fabs(boost::math::digamma(a + k)) + std::fabs(boost::math::digamma(k));
        return {lgSum + lgShape + std::fabs(std::lgamma(a + 1.0)) + a * std::fabs(std::log(ratio)) + (k + a) * l1p,
                mu * (a / mu + (k + a) / (k + mu)), (psi + l1p + (mu + a) / (k + mu)) * k / phi, 0.0};
    }
    case DIST_WEIBULL: {
        const double r = std::fabs(std::log(std::fabs(y / mu) + 1e-300)) / phi, t = std::exp(r);
        return {w * (r * std::fabs(phi - 1.0) + t * (1.0 + r) + std::fabs(std::log(phi * mu))),
                w * (t * (1.0 + r) + 1.0) / phi, w * (r * (1.0 + t) + 1.0 + r * r * t) / phi, 0.0};
    }
    case DIST_NORMAL: {
        const double v = phi / w, z = std::fabs(y) + std::fabs(mu);
        return {z * z / v + kLog2Pi + std::fabs(std::log(v)), z / v, (z * z / v + 1.0) / (2.0 * phi), 0.0};
    }
    default: {
        const double v = phi / w, z = std::fabs(std::log(std::fabs(y) + 1e-300)) + std::fabs(mu);
        return {z * z / v + kLog2Pi + std::fabs(std::log(v)) + ly, z / v, (z * z / v + 1.0) / (2.0 * phi), 0.0};
    }
    }
}

// The absolute values of a component's terms in a row, of its log density, of d l / deta
// and of d l / dphi; and the log density near enough for the posteriors' scale (a
// Weibull row out of the support has the engine's log of zero, without derivatives).
ScaledTerms absoluteTerms(const Family& family, double y, double eta, double mu, double phi, double w)
{
    // A mean the link leaves out of the family's range has the log of zero as well.
    const bool outside = !normalKernel(family) && !(mu > 0.0);
    if (outside || (family.dist == DIST_WEIBULL && !(y / mu >= TOL_EPSILON)))
        return {-TOL_LOG_ZERO, 0.0, 0.0, TOL_LOG_ZERO};
    const double value = y > 0.0 || (family.dist == DIST_NEGATIVE_BINOMIAL && y == 0.0) || family.dist == DIST_NORMAL
                             ? closedFormLogDensity(family, y, mu, phi, w, true)
                             : 0.0;
    const ScaledTerms t = termsInSupport(family, y, mu, phi, w);
    // The terms by the mean on the log link, through the link's slope elsewhere (the
    // normal kernels' terms by the mean itself through the slope on every link).
    const double d1 = normalKernel(family) ? t.d1 * slopeAt(family, eta, mu)
                      : logScale(family)   ? t.d1
                                           : t.d1 / mu * slopeAt(family, eta, mu);
    return {t.logDensity, d1, t.dPhi, value};
}

using runtest::Design;

// The fixture with this file's closed forms.
class ScaleRuns : public runtest::ScaledRuns {
public:
    ScaleRuns(const Family& family, int32_t K, bool withConstant, Design design = Design::NONE, bool offsets = false)
        : ScaledRuns(family, K, withConstant, design, {closedFormLogDensity, absoluteTerms, meanAt, coefficientsOf},
                     offsets)
    {
    }
};

// n ordinary rows: x from -2 up in steps of 0.37 over a cycle of 23, positive responses
// around the components' means (counts from 0 for the negative binomial).
std::vector<ScaleRow> ordinaryRows(const Family& family, int32_t n)
{
    std::vector<ScaleRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -2.0 + 0.37 * (i % 23);
        const double logY = 0.3 + 0.4 * x + 0.6 * std::sin(1.7 * i) + (i % 2 ? 0.4 : -0.5);
        if (family.dist == DIST_NEGATIVE_BINOMIAL) rows.push_back(row(std::floor(2.0 * std::exp(logY)), x));
        else rows.push_back(row(logLink(family) ? std::exp(logY) : std::exp(0.5 * logY), x));
    }
    return rows;
}

using runtest::weightedRows;
using runtest::withRows;

struct ScaleCase {
    std::string name;
    Family family;
    int32_t K;
    bool withConstant;
    std::vector<ScaleRow> rows;
    Design design = Design::NONE;
    bool offsets = false;  // the model has the rows' offsets
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

std::vector<ScaleCase> cases()
{
    std::vector<ScaleCase> all;
    for (const Family& f : allFamilies()) {
        const auto add = [&](const std::string& name, int32_t K, bool constant, std::vector<ScaleRow> rows,
                             Design design = Design::NONE) {
            all.push_back({std::string(f.name) + "_" + name, f, K, constant, std::move(rows), design});
        };
        // Rows with offsets (log exposures; a missing one fails its row), packed as well.
        const auto addOffsets = [&](const std::string& name, int32_t K, std::vector<ScaleRow> rows,
                                    Design design = Design::NONE) {
            all.push_back({std::string(f.name) + "_offsets_" + name, f, K, true, std::move(rows), design, true});
        };
        addOffsets("weights_and_frequencies", 3,
                   runtest::withOffsets(withRows(ordinaryRows(f, 21), {{2, row(1.1, 0.5, 2.5)}, {3, row(0.7, 0.1, 0.25, 3.0)},
                                                                       {9, row(1.3, 0.2, 1.0, 1.0, 0)}})));
        addOffsets("intercept_long_block", 2, runtest::withOffsets(ordinaryRows(f, 203)), Design::INTERCEPT);
        addOffsets("missing_fails", 2, runtest::withOffsets(ordinaryRows(f, 13), {{6, MISSING_DOT}}));
        addOffsets("one_component", 1, runtest::withOffsets(weightedRows(ordinaryRows(f, 23))), Design::INTERCEPT);
        // A response outside the support: 0, or for the inverse Gaussian, whose general
        // path takes the logarithm of y only with the constants, and the negative
        // binomial, whose support holds 0, a negative one.
        const double outside = f.dist == DIST_INVERSE_GAUSSIAN ? -0.5 : f.dist == DIST_NEGATIVE_BINOMIAL ? -1.0 : 0.0;
        add("ordinary", 2, true, ordinaryRows(f, 23));
        add("without_constants", 3, false, ordinaryRows(f, 23));
        add("long_block", 2, true, ordinaryRows(f, 203));
        add("weights_and_frequencies", 3, true,
            withRows(ordinaryRows(f, 21), {{2, row(1.1, 0.5, 2.5)}, {3, row(0.7, 0.1, 0.25, 3.0)}, {9, row(1.3, 0.2, 1.0, 0.0)},
                                           {13, row(2.0, -1.0, 0.5, 2.0)}}));
        add("weights_in_every_row", 2, true, weightedRows(ordinaryRows(f, 24)));
        add("weights_in_a_long_block", 3, false, weightedRows(ordinaryRows(f, 131)));
        add("zero_and_missing_weights", 2, true,
            withRows(ordinaryRows(f, 17), {{0, row(1.0, 0.5, 0.0)}, {5, row(0.8, 0.1, -1.0)}, {16, row(2.0, 0.2, MISSING_DOT)}}));
        add("invalid_rows", 3, true, withRows(ordinaryRows(f, 13), {{1, row(1.0, 0.5, 1.0, 1.0, 0)}, {10, row(0.9, 0.5, 1.0, 1.0, 0)}}));
        add("response_outside_the_support", 2, false, withRows(ordinaryRows(f, 19), {{5, row(outside, 0.5)}, {10, row(outside, -1.0)}}));
        add("missing_response_fails", 2, true, withRows(ordinaryRows(f, 12), {{6, row(MISSING_DOT, 0.5)}}));
        add("missing_frequency_fails", 3, true, withRows(ordinaryRows(f, 11), {{5, row(1.0, 0.5, 1.0, MISSING_DOT)}}));
        add("missing_design_fails", 2, true, withRows(ordinaryRows(f, 11), {{6, row(1.0, kNaN)}}));
        // A design whose first column is the intercept, which packed rows leave out, and a
        // constant first column of 2 in a design without an intercept, which they keep.
        add("intercept_weights_and_frequencies", 3, true,
            withRows(ordinaryRows(f, 21), {{2, row(1.1, 0.5, 2.5)}, {3, row(0.7, 0.1, 0.25, 3.0)}, {9, row(1.3, 0.2, 1.0, 0.0)}}),
            Design::INTERCEPT);
        add("intercept_long_block", 2, true, ordinaryRows(f, 203), Design::INTERCEPT);
        add("constant_column_of_two", 2, true, runtest::withFirstColumn(ordinaryRows(f, 23), 2.0), Design::NO_INTERCEPT);
        // One component: the regression alone, no mixing.
        add("one_component", 1, true, ordinaryRows(f, 23));
        add("one_component_weights_and_frequencies", 1, false,
            withRows(ordinaryRows(f, 21), {{2, row(1.1, 0.5, 2.5)}, {3, row(0.7, 0.1, 0.25, 3.0)}, {9, row(1.3, 0.2, 1.0, 0.0)},
                                           {13, row(2.0, -1.0, 0.5, 2.0)}}));
        add("one_component_weights_in_a_long_block", 1, true, weightedRows(ordinaryRows(f, 131)));
        add("one_component_outside_the_support_and_invalid_rows", 1, false,
            withRows(ordinaryRows(f, 19), {{0, row(1.0, 0.5, 0.0)}, {5, row(outside, 0.5)}, {8, row(1.0, 0.5, 1.0, 1.0, 0)}}));
        add("one_component_intercept_long_block", 1, true, ordinaryRows(f, 203), Design::INTERCEPT);
        add("one_component_missing_design_fails", 1, true, withRows(ordinaryRows(f, 11), {{6, row(1.0, kNaN)}}));
        if (logScale(f)) continue;
        // Off the log link, means that leave the link's range in the middle of a group of
        // four: the first component's predictor 1.5 + 0.1 x is negative at x = -17 (no
        // mean, or one out of the family's range), about 1e-14 at x = -15 + 1e-13 (a mean
        // below epsilon on the identity link, a power link's predictor below epsilon, a
        // reciprocal link's at its edge), while the others' stay positive. (A negative
        // binomial mean of -5, below -k, is a floating-point fault of the general path.)
        const double edge = -15.0 + 1e-13;
        const double negative = f.dist == DIST_NEGATIVE_BINOMIAL && f.link == LINK_RECIPROCAL ? edge : -17.0;
        add("mean_out_of_range", 3, true,
            withRows(ordinaryRows(f, 19), {{5, row(1.0, negative)}, {10, row(2.0, edge)}, {14, row(1.0, negative, 2.0)}}));
        add("mean_out_of_range_without_constants", 2, false,
            withRows(ordinaryRows(f, 19), {{6, row(1.0, edge)}, {9, row(1.0, negative)}}));
        add("one_component_mean_out_of_range", 1, true,
            withRows(ordinaryRows(f, 19), {{5, row(1.0, negative)}, {10, row(2.0, edge)}, {14, row(1.0, negative, 2.0)}}));
    }
    // A mean past the range of the vector exponential (e^706.2) but not past the
    // double range, which sends its group a row at a time; a mean that underflows to 0,
    // which ends a run and fails the row; Weibull rows out of their support (y / mu
    // below the tolerance), which end a run.
    all.push_back({"gamma_mean_past_the_vector_exponential", kGamma, 2, true,
                   withRows(ordinaryRows(kGamma, 15), {{5, row(1e306, 1413.0)}})});
    all.push_back({"gamma_mean_underflow_fails", kGamma, 2, true,
                   withRows(ordinaryRows(kGamma, 15), {{9, row(1.0, -1900.0)}})});
    all.push_back({"weibull_outside_its_support", kWeibull, 2, true,
                   withRows(ordinaryRows(kWeibull, 15), {{6, row(1e-16, 0.5)}, {11, row(1e-15, 0.5, 2.0)}})});
    return all;
}

constexpr double kUlps = 16;
// The Hessian's elements take the rounding of the vector logarithms through second
// derivatives that cancel (the negative binomial's in k above all), which its scale, the
// rows' largest elements, does not count.
constexpr double kHessianUlps = 32;
// Through a link other than the log, a mean's second derivative by its predictor,
// (d2mu/deta2) dMu + (dmu/deta)^2 dMuMu, cancels as well (on the reciprocal link 2 mu^3
// dMu against mu^4 dMuMu); with the negative binomial's cancellations in k, twice the
// rounding.
double hessianUlps(const Family& family)
{
    return family.dist == DIST_NEGATIVE_BINOMIAL && !logScale(family) ? 2 * kHessianUlps : kHessianUlps;
}

// Two lists of values agree each within a relative 1e-12.
void expectValuesAgree(const std::vector<double>& a, const std::vector<double>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12 * (1.0 + std::fabs(b[i]))) << i;
}

class ScaleRunCases : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const ScaleCase& c = GetParam();
    ScaleRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    const ScaleRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

// After a block taken whole in runs, of a gradient or a Hessian pass, the workspace and
// the blocks hold the last row's values as the general path leaves them, in both builds.
TEST_P(ScaleRunCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const ScaleCase& c = GetParam();
    ScaleRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    if (runs.pass(c.rows, false).statuses.back() != 0) GTEST_SKIP() << "a row fails";
    const std::vector<double> general = runs.lastRowValues();
    for (const bool hessian : {false, true}) {
        const std::vector<double> generalHessian =
            hessian ? (runs.hessianPass(c.rows, false), runs.lastRowValues()) : general;
        for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(::testing::Message() << (hessian ? "Hessian pass" : "gradient pass") << ", word " << word);
            FeatureWordScope scope(word);
            if (hessian) runs.hessianPass(c.rows, true);
            else runs.pass(c.rows, true);
            expectValuesAgree(runs.lastRowValues(), generalHessian);
        }
    }
}

// The Hessian pass of the same blocks in runs: in both builds the general path's sums
// and packed Hessian (within ulps of the rows' largest elements summed), and the same
// failing row; the two builds agree with each other as well.
TEST_P(ScaleRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const ScaleCase& c = GetParam();
    ScaleRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    const ScaleRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows, general.statuses), hessianUlps(c.family));
}

// Packed rows give the sums of the stored rows to the last bit, in the Hessian pass as
// well (runtest::expectPackedPassesAreTheStoredPasses).
TEST_P(ScaleRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const ScaleCase& c = GetParam();
    ScaleRuns runs(c.family, c.K, c.withConstant, c.design, c.offsets);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ScaleRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; });

// Rows with weights and frequencies, every one of them ordinary.
std::vector<ScaleRow> derivativeRows(const Family& family)
{
    std::vector<ScaleRow> rows = ordinaryRows(family, 27);
    rows[3].w = 2.0;
    rows[4].f = 3.0;
    rows[10].w = 0.5;
    rows[11].f = 2.0;
    return rows;
}

// The objective of a pass taken in runs is the closed-form mixture log likelihood with
// its sign turned, and its gradient the central differences of that log likelihood in
// every parameter: in both builds, for every family, K = 1 to 3, with and without offsets.
TEST(ScaleRuns, ObjectiveAndGradientAreTheClosedFormsAndTheirDerivatives)
{
    for (const Family& family : allFamilies()) {
        for (const int32_t K : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << family.name << ", K " << K);
            for (const bool offsets : {false, true}) {
                SCOPED_TRACE(offsets ? "offsets" : "no offsets");
                ScaleRuns runs(family, K, true, Design::NONE, offsets);
                runtest::expectClosedFormAndItsDerivatives(runs, runtest::withOffsets(derivativeRows(family)));
            }
        }
    }
}

// The Hessian of a pass taken in runs is the derivative of its gradient: central
// differences of the general path's gradient in every parameter, in both builds, for
// every family, K = 1 to 3, with and without offsets.
TEST(ScaleRuns, HessianIsTheGradientsDerivative)
{
    for (const Family& family : allFamilies()) {
        for (const int32_t K : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << family.name << ", K " << K);
            for (const bool offsets : {false, true}) {
                SCOPED_TRACE(offsets ? "offsets" : "no offsets");
                ScaleRuns runs(family, K, true, Design::NONE, offsets);
                // A quarter of the log exposures: the central differences' error grows with
                // the third derivatives, which larger means make large.
                runtest::expectHessianIsTheDerivative(runs, runtest::withOffsets(derivativeRows(family), {}, 0.25));
            }
        }
    }
}

// A component whose posterior is 0 in a row adds nothing to that row's gradient, also
// where its mean's derivatives leave the double range (a mean of e^-253 makes the
// inverse Gaussian's mu^3 underflow, the gamma's and negative binomial's y / mu
// overflow): the runs take those groups a row at a time, as the general path, which
// leaves such a component's terms out. Component 0's mean is e^b, component 1's is 1.
TEST(ScaleRuns, AComponentWithoutPosteriorAddsNoGradientWhereItsDerivativesOverflow)
{
    struct Extreme {
        const Family& family;
        double intercept, y;
    };
    const Extreme extremes[] = {{kInverseGaussian, -253.0, 1.0}, {kGamma, -690.0, 1e8}, {kNegativeBinomial, -350.0, 1e160}};
    for (const Extreme& e : extremes) {
        SCOPED_TRACE(e.family.name);
        ScaleRuns runs(e.family, 2, true);
        runs.theta()[0] = e.intercept;
        runs.theta()[1] = runs.theta()[2] = runs.theta()[3] = 0.0;
        const std::vector<ScaleRow> rows(8, row(e.y, 0.0));
        const ScaleRuns::Sums general = runs.pass(rows, false);
        ASSERT_EQ(general.statuses.back(), 0u);
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(::testing::Message() << "feature word " << word);
            FeatureWordScope scope(word);
            const ScaleRuns::Sums at = runs.pass(rows, true);
            ASSERT_EQ(at.statuses.back(), 0u);
            EXPECT_EQ(at.gradient[0], 0.0);
            EXPECT_EQ(at.gradient[1], 0.0);
            for (size_t i = 0; i < at.gradient.size(); ++i) {
                EXPECT_TRUE(std::isfinite(at.gradient[i])) << i;
                EXPECT_NEAR(at.gradient[i], general.gradient[i], 1e-12 * (1.0 + std::fabs(general.gradient[i]))) << i;
            }
        }
    }
}

// Passes of other shapes take nothing in runs: these distributions on links the runs do
// not take, components on two links, a scale that is not positive, components of two
// families.
TEST(ScaleRuns, TakeNothingInPassesOfOtherShapes)
{
    const std::vector<ScaleRow> rows = ordinaryRows(kGamma, 8);
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    {
        ScaleRuns runs(kGamma, 2, true);
        likPreparePass(&runs.worker());
        EXPECT_EQ(likPlainRowRun(&runs.worker(), block, 8, kWidth), 8);
    }
    const struct {
        const char* name;
        Family family;
        uint32_t link;
    } otherLinks[] = {{"gamma_generalized_logit", kGamma, LINK_GENERALIZED_LOGIT},
                      {"negative_binomial_generalized_logit", kNegativeBinomial, LINK_GENERALIZED_LOGIT}};
    for (const auto& other : otherLinks) {
        SCOPED_TRACE(other.name);
        ScaleRuns runs(other.family, 2, true);
        runs.model().spec.link = other.link;
        likPreparePass(&runs.worker());
        EXPECT_EQ(likPlainRowRun(&runs.worker(), block, 8, kWidth), 0);
    }
    for (const double phi : {0.0, -1.0, kNaN, HUGE_VAL}) {
        SCOPED_TRACE(::testing::Message() << "phi " << phi);
        ScaleRuns runs(kGamma, 2, true);
        runs.theta()[5] = phi;  // the second component's scale
        likPreparePass(&runs.worker());
        EXPECT_EQ(likPlainRowRun(&runs.worker(), block, 8, kWidth), 0);
    }
    {
        // A Weibull scale below the tolerance: every row out of the support.
        ScaleRuns runs(kWeibull, 2, true);
        runs.theta()[5] = 0.5 * TOL_EPSILON;
        likPreparePass(&runs.worker());
        EXPECT_EQ(likPlainRowRun(&runs.worker(), block, 8, kWidth), 0);
    }
    // The second component a model of its own: a gamma regression on the identity link
    // beside the first's log link, a Weibull regression.
    const struct {
        const char* name;
        void (*change)(ModelRecord&);
    } secondModels[] = {{"identity link", [](ModelRecord& m) { m.spec.link = LINK_IDENTITY; }},
                        {"weibull", [](ModelRecord& m) { m.spec.dist = DIST_WEIBULL; }}};
    for (const auto& second : secondModels) {
        SCOPED_TRACE(second.name);
        ScaleRuns runs(kGamma, 2, true);
        ModelRecord other = runs.model();
        second.change(other);
        runs.worker().workspace->blocks[1].model = &other;
        likPreparePass(&runs.worker());
        EXPECT_EQ(likPlainRowRun(&runs.worker(), block, 8, kWidth), 0);
    }
}

}  // namespace
