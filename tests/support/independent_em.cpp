// Plain EM for finite mixtures of normal, Poisson and binomial regressions; see
// independent_em.h.
#include "tests/support/independent_em.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "tests/support/reference_matrix.h"

namespace emref {
namespace {

// Newton's method for a Poisson or binomial component stops when no coefficient moves by more than
// this, relative to the coefficients' size, or after so many steps.
constexpr double kNewtonStepTolerance = 1e-14;
constexpr int kNewtonMaxSteps = 200;
// The step factor after 60 halvings is 2^-60, about 8.7e-19, far below a double's relative
// precision. A direction that still gives no ascent there has none left to give.
constexpr int kMaxHalvings = 60;

using Rows = std::vector<std::vector<double>>;

Rows designRows(const Sample& sample, bool intercept)
{
    Rows x(static_cast<size_t>(sample.rows()));
    for (int i = 0; i < sample.rows(); ++i) {
        std::vector<double>& row = x[static_cast<size_t>(i)];
        if (intercept) row.push_back(1.0);
        if (!sample.covariates.empty()) {
            const std::vector<double>& c = sample.covariates[static_cast<size_t>(i)];
            row.insert(row.end(), c.begin(), c.end());
        }
    }
    return x;
}

// The row sets the number of terms, so beta must be at least as long as x.
double linear(const std::vector<double>& x, const std::vector<double>& beta)
{
    double s = 0.0;
    for (size_t j = 0; j < x.size(); ++j) s += x[j] * beta[j];
    return s;
}

// log(1 + exp(eta)) without overflow.
double softplus(double eta) { return eta > 0.0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta)); }

// The cumulant function b of a Poisson or binomial row of `trials` trials, and its first
// two derivatives: the row's mean and variance at eta.
double cumulant(Family family, double eta, double trials)
{
    return family == Family::Poisson ? std::exp(eta) : trials * softplus(eta);
}
double cumulantMean(Family family, double eta, double trials)
{
    // For strongly negative eta, exp(-eta) may overflow to infinity, and the quotient then becomes
    // 0, which is the correct limit.
    return family == Family::Poisson ? std::exp(eta) : trials / (1.0 + std::exp(-eta));
}
double cumulantVariance(Family family, double eta, double trials)
{
    if (family == Family::Poisson) return std::exp(eta);
    const double p = 1.0 / (1.0 + std::exp(-eta));
    // At eta = 0 with 20 trials, p is 0.5, the mean 10 and the variance 5. Toward either extreme
    // p(1 - p) goes to 0, so such a row adds almost nothing to the information matrix in
    // countComponent.
    return trials * p * (1.0 - p);
}

double componentLogDensity(double y, double trials, const std::vector<double>& x, const Component& c, Family family)
{
    const double eta = linear(x, c.beta);
    if (family == Family::Normal) {
        const double e = y - eta;
        return -0.5 * (std::log(2.0 * std::numbers::pi * c.variance) + e * e / c.variance);
    }
    if (family == Family::Poisson) return y * eta - std::exp(eta) - std::lgamma(y + 1.0);
    // The three lgamma terms are log C(trials, y): 4 trials and y = 1 give log 24 - log 1 - log 6
    // = log 4. The response must lie between 0 and the trials.
    return y * eta - trials * softplus(eta) + std::lgamma(trials + 1.0) - std::lgamma(y + 1.0) -
           std::lgamma(trials - y + 1.0);
}

// The E step: fills the posterior probabilities r[i][k] and gives the log-likelihood.
double expectation(const Sample& sample, const Rows& x, const Mixture& m, Family family, Rows* r)
{
    const int K = m.size();
    std::vector<double> terms(static_cast<size_t>(K));
    double total = 0.0;
    for (int i = 0; i < sample.rows(); ++i) {
        double largest = -INFINITY;
        for (int k = 0; k < K; ++k) {
            const size_t kk = static_cast<size_t>(k);
            // A proportion of zero gives minus infinity here, which becomes a posterior of 0 as
            // long as another component has a finite term.
            terms[kk] = std::log(m.proportions[kk]) +
                        componentLogDensity(sample.y[static_cast<size_t>(i)], sample.trialsOf(i),
                                            x[static_cast<size_t>(i)], m.components[kk], family);
            largest = std::max(largest, terms[kk]);
        }
        double sum = 0.0;
        // Scaling by the largest term before exponentiating keeps the sum between 1 and K. Terms
        // of -1000 and -1001 would both underflow to 0; shifted, they become 1 and 0.368, with
        // posteriors 0.731 and 0.269. The exponentials replace the logs in terms, and the
        // posterior loop below reads them from there.
        for (double& t : terms) sum += (t = std::exp(t - largest));
        // Adding the largest term back undoes the shift. The frequency multiplies the row's
        // log-likelihood but stays out of the posteriors, because maximization applies it when it
        // forms the weights.
        total += sample.frequencyOf(i) * (largest + std::log(sum));
        if (r)
            for (int k = 0; k < K; ++k)
                (*r)[static_cast<size_t>(i)][static_cast<size_t>(k)] = terms[static_cast<size_t>(k)] / sum;
    }
    return total;
}

// The matrix must be nonsingular, so the design columns need to be linearly independent over the
// rows that carry weight.
ref::Vector solve(const ref::Matrix& a, const ref::Vector& b) { return a.inverse() * b; }

// Weighted least squares for a normal component; false when the component has no weight
// left or fits its rows exactly.
bool normalComponent(const Sample& sample, const Rows& x, const std::vector<double>& w, Component* c)
{
    const int p = static_cast<int>(c->beta.size());
    // Both are built up with += below, so they have to start at zero.
    ref::Matrix xtx(p, p);
    ref::Vector xty(p, 1);
    double weight = 0.0;
    for (int i = 0; i < sample.rows(); ++i) {
        const double wi = w[static_cast<size_t>(i)];
        const std::vector<double>& xi = x[static_cast<size_t>(i)];
        weight += wi;
        for (int a = 0; a < p; ++a) {
            xty[a] += wi * xi[static_cast<size_t>(a)] * sample.y[static_cast<size_t>(i)];
            for (int b = 0; b < p; ++b) xtx(a, b) += wi * xi[static_cast<size_t>(a)] * xi[static_cast<size_t>(b)];
        }
    }
    // The negated comparison also rejects a NaN weight, and it comes before the solve and the
    // division by the weight.
    if (!(weight > 0.0)) return false;
    const ref::Vector beta = solve(xtx, xty);
    // The new coefficients are stored before the second pass because the variance must be measured
    // from their residuals, not from those of the previous iteration.
    for (int a = 0; a < p; ++a) c->beta[static_cast<size_t>(a)] = beta[a];
    double squares = 0.0;
    for (int i = 0; i < sample.rows(); ++i) {
        const double e = sample.y[static_cast<size_t>(i)] - linear(x[static_cast<size_t>(i)], c->beta);
        squares += w[static_cast<size_t>(i)] * e * e;
    }
    // The divisor is the full weight, without a correction for the p coefficients: this is the
    // maximum likelihood estimate, which EM needs for its ascent. Weighted squares of 8 over a
    // weight of 4 give a variance of 2.
    c->variance = squares / weight;
    // A variance of zero would make the next E step divide by zero, so it ends the fit instead.
    return c->variance > 0.0 && std::isfinite(c->variance);
}

// sum_i w_i (y_i eta_i - b(eta_i)): the part of the expected complete-data
// log-likelihood that a Poisson or binomial component's coefficients move.
double countObjective(const Sample& sample, const Rows& x, const std::vector<double>& w,
                      const std::vector<double>& beta, Family family)
{
    // Terms free of beta, such as log y!, are left out, so the value serves to compare
    // coefficients under the same weights and is not a log-likelihood.
    double q = 0.0;
    for (int i = 0; i < sample.rows(); ++i) {
        const double eta = linear(x[static_cast<size_t>(i)], beta);
        q += w[static_cast<size_t>(i)] * (sample.y[static_cast<size_t>(i)] * eta - cumulant(family, eta, sample.trialsOf(i)));
    }
    return q;
}

// Iteratively reweighted least squares for a Poisson or binomial component, from its
// coefficients.
bool countComponent(const Sample& sample, const Rows& x, const std::vector<double>& w, Family family, Component* c)
{
    const int p = static_cast<int>(c->beta.size());
    double weight = 0.0;
    for (double wi : w) weight += wi;
    if (!(weight > 0.0)) return false;
    // Accepted steps are written straight into the component, so the next M step starts from where
    // this one ended.
    std::vector<double>& beta = c->beta;
    double q = countObjective(sample, x, w, beta, family);
    // Using up the steps is not a failure: the last accepted coefficients stand, and the
    // finiteness check at the end decides the result.
    for (int step = 0; step < kNewtonMaxSteps; ++step) {
        ref::Matrix information(p, p);
        ref::Vector score(p, 1);
        for (int i = 0; i < sample.rows(); ++i) {
            const std::vector<double>& xi = x[static_cast<size_t>(i)];
            const double eta = linear(xi, beta);
            const double mu = cumulantMean(family, eta, sample.trialsOf(i));
            const double v = cumulantVariance(family, eta, sample.trialsOf(i));
            const double wi = w[static_cast<size_t>(i)];
            for (int a = 0; a < p; ++a) {
                score[a] += wi * (sample.y[static_cast<size_t>(i)] - mu) * xi[static_cast<size_t>(a)];
                for (int b = 0; b < p; ++b)
                    information(a, b) += wi * v * xi[static_cast<size_t>(a)] * xi[static_cast<size_t>(b)];
            }
        }
        // With the log and logit links, the information matrix is exactly the negative Hessian of
        // countObjective, so this direction is the full Newton step.
        const ref::Vector direction = solve(information, score);
        // Halve the Newton step until the objective does not fall.
        std::vector<double> trial(beta.size());
        // The factor t runs through 1, 0.5, 0.25 and so on. An objective that overflows to minus
        // infinity or NaN fails the >= test too, so an overlong step is shortened rather than
        // accepted.
        double t = 1.0, qTrial = q;
        for (int h = 0; h <= kMaxHalvings; ++h, t *= 0.5) {
            for (int a = 0; a < p; ++a) trial[static_cast<size_t>(a)] = beta[static_cast<size_t>(a)] + t * direction[a];
            qTrial = countObjective(sample, x, w, trial, family);
            if (qTrial >= q) break;
        }
        // Leaving here keeps beta at its last accepted value, since trial has not been copied yet.
        if (!(qTrial >= q)) break;  // no ascent left at rounding level
        // Starting size at 1 makes the tolerance absolute for small coefficients and relative for
        // large ones: a largest coefficient of 250 allows a move of 2.5e-12. The move is that of
        // the halved step actually taken.
        double moved = 0.0, size = 1.0;
        for (int a = 0; a < p; ++a) {
            moved = std::max(moved, std::fabs(trial[static_cast<size_t>(a)] - beta[static_cast<size_t>(a)]));
            size = std::max(size, std::fabs(trial[static_cast<size_t>(a)]));
        }
        beta = trial;
        q = qTrial;
        if (moved <= kNewtonStepTolerance * size) break;
    }
    for (double b : beta)
        if (!std::isfinite(b)) return false;
    return true;
}

// The M step from the posterior probabilities; false when a component lost its rows.
bool maximization(const Sample& sample, const Rows& x, const Rows& r, Family family, Mixture* m)
{
    double total = 0.0;
    for (int i = 0; i < sample.rows(); ++i) total += sample.frequencyOf(i);
    std::vector<double> w(static_cast<size_t>(sample.rows()));
    for (int k = 0; k < m->size(); ++k) {
        const size_t kk = static_cast<size_t>(k);
        double weight = 0.0;
        for (int i = 0; i < sample.rows(); ++i) {
            // Frequencies 2 and 3 with posteriors 0.5 and 1 give weights 1 and 3. The component's
            // weight is then 4 of a total of 5, a proportion of 0.8.
            w[static_cast<size_t>(i)] = sample.frequencyOf(i) * r[static_cast<size_t>(i)][kk];
            weight += w[static_cast<size_t>(i)];
        }
        m->proportions[kk] = weight / total;
        Component* c = &m->components[kk];
        const bool ok =
            family == Family::Normal ? normalComponent(sample, x, w, c) : countComponent(sample, x, w, family, c);
        // The proportion must stay positive because the next E step takes its logarithm.
        if (!ok || !(m->proportions[kk] > 0.0)) return false;
    }
    return true;
}

}  // namespace

double logLikelihood(const Sample& sample, const Mixture& mixture, Family family, bool intercept)
{
    return expectation(sample, designRows(sample, intercept), mixture, family, nullptr);
}

EmFit fitMixture(const Sample& sample, const Mixture& start, const EmSettings& settings)
{
    EmFit fit;
    fit.estimate = start;
    const Rows x = designRows(sample, settings.intercept);
    // Sized in full here because expectation writes the posteriors by index and never resizes.
    Rows r(static_cast<size_t>(sample.rows()), std::vector<double>(static_cast<size_t>(start.size())));
    // The first M step needs posteriors, so an E step at the start values comes first; its
    // log-likelihood opens the history.
    double ll = expectation(sample, x, fit.estimate, settings.family, &r);
    fit.history.push_back(ll);
    for (int it = 1; it <= settings.maxIterations; ++it) {
        // A lost component ends the fit with converged still false and iterations at the last
        // completed count.
        if (!maximization(sample, x, r, settings.family, &fit.estimate)) break;
        // This one call both scores the new estimate and refills r for the next M step.
        const double next = expectation(sample, x, fit.estimate, settings.family, &r);
        fit.history.push_back(next);
        fit.iterations = it;
        // With a tolerance of 1e-12 and a log-likelihood of -5000, the fit settles once the change
        // is at most 5e-9.
        const bool settled = std::fabs(next - ll) <= settings.tolerance * std::max(1.0, std::fabs(next));
        ll = next;
        if (settled) {
            fit.converged = true;
            break;
        }
    }
    fit.logLikelihood = ll;
    return fit;
}

Sample simulate(const Mixture& truth, Family family, int rows, uint64_t seed, bool intercept, bool frequencies)
{
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> standard(0.0, 1.0);
    // The distribution normalizes its weights, so the proportions act by their ratios.
    std::discrete_distribution<int> pick(truth.proportions.begin(), truth.proportions.end());
    std::uniform_int_distribution<int> frequency(1, 4);
    const size_t p = truth.components.at(0).beta.size();
    // With an intercept, beta must hold at least that one entry, as p - 1 is unsigned.
    const size_t covariates = intercept ? p - 1 : p;

    Sample s;
    for (int i = 0; i < rows; ++i) {
        std::vector<double> c(covariates);
        // One generator serves every draw, in the order covariates, component, response,
        // frequency. Reordering these draws would change the sample that a given seed yields, and
        // so would asking for frequencies, from the second row on.
        for (double& v : c) v = standard(generator);
        const int k = pick(generator);
        std::vector<double> design;
        if (intercept) design.push_back(1.0);
        design.insert(design.end(), c.begin(), c.end());
        const Component& comp = truth.components[static_cast<size_t>(k)];
        const double eta = linear(design, comp.beta);
        double y;
        if (family == Family::Normal) {
            y = eta + std::sqrt(comp.variance) * standard(generator);
        } else if (family == Family::Poisson) {
            // The mean differs from row to row, so the distribution is built anew for each.
            std::poisson_distribution<int> count(std::exp(eta));
            y = count(generator);
        } else {
            std::binomial_distribution<int> events(kSimulatedTrials, 1.0 / (1.0 + std::exp(-eta)));
            y = events(generator);
            s.trials.push_back(kSimulatedTrials);
        }
        s.y.push_back(y);
        // The covariates can be moved out here because design already holds its own copy.
        if (covariates > 0) s.covariates.push_back(std::move(c));
        s.component.push_back(k);
        if (frequencies) s.frequency.push_back(frequency(generator));
    }
    return s;
}

std::string csvText(const Sample& sample)
{
    std::string text = "y";
    for (int j = 1; j <= sample.covariateCount(); ++j) text += ",x" + std::to_string(j);
    if (!sample.trials.empty()) text += ",t";
    if (!sample.frequency.empty()) text += ",f";
    text += "\n";
    // The longest value, such as -1.2345678901234567e-308, takes 24 characters, so 40 leave room
    // for the comma and the terminator.
    char value[40];
    for (int i = 0; i < sample.rows(); ++i) {
        std::snprintf(value, sizeof value, "%.17g", sample.y[static_cast<size_t>(i)]);
        text += value;
        for (int j = 0; j < sample.covariateCount(); ++j) {
            std::snprintf(value, sizeof value, ",%.17g", sample.covariates[static_cast<size_t>(i)][static_cast<size_t>(j)]);
            text += value;
        }
        // These optional columns must follow the same conditions and order as in the header, or
        // values would land under the wrong name.
        if (!sample.trials.empty()) {
            std::snprintf(value, sizeof value, ",%.17g", sample.trials[static_cast<size_t>(i)]);
            text += value;
        }
        if (!sample.frequency.empty()) {
            std::snprintf(value, sizeof value, ",%.17g", sample.frequency[static_cast<size_t>(i)]);
            text += value;
        }
        text += "\n";
    }
    return text;
}

}  // namespace emref
