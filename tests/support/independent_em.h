// An independent reference for the tests of the fit: finite mixtures of regressions
// fitted by the plain expectation-maximization algorithm, as the textbooks write it,
// and simulated data sets to fit. Nothing here calls the engine; the only shared piece
// is the test-support matrix class, used for the small normal-equation solves.
//
// Models. Row i has the response y_i, the design row x_i (a leading 1 when the model
// has an intercept, then the covariates in order) and the frequency f_i (1 when the
// sample has none). A mixture of K components with proportions pi_k has the density
//     p(y_i) = sum_k pi_k p_k(y_i | x_i)
// where p_k is
//     normal:   N(x_i' beta_k, sigma2_k)                 (identity link, variance per component)
//     Poisson:  Poisson(exp(x_i' beta_k))                 (log link)
//     binomial: Binomial(t_i, 1 / (1 + exp(-x_i' beta_k))) (logit link, t_i trials)
// and the log-likelihood is sum_i f_i log p(y_i), with every normalizing constant
// included (the Poisson log y! and the binomial log C(t, y) as well). A normal mixture without covariates is the
// normal case with an intercept and no covariates.
//
// The algorithm. E step: the posterior probabilities r_ik = pi_k p_k(y_i) / p(y_i).
// M step, with the weights w_ik = f_i r_ik:
//     pi_k     = sum_i w_ik / sum_i f_i
//     normal:  beta_k by weighted least squares, sigma2_k = sum_i w_ik e_ik^2 / sum_i w_ik
//     Poisson, binomial: beta_k maximizes sum_i w_ik (y_i x_i' beta - b_i(x_i' beta)),
//              with b_i(eta) = exp(eta) (Poisson) or t_i log(1 + exp(eta)) (binomial),
//              by iteratively reweighted least squares (Newton's method with step
//              halving) run to convergence from the previous beta_k.
// Each M step is exact, so the log-likelihood never decreases. The iteration stops when
// the log-likelihood changes by at most tolerance * max(1, |log-likelihood|).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emref {

enum class Family { Normal, Poisson, Binomial };

// A data set: responses, covariates (row by row, without the intercept) and optional
// frequencies. `component` holds the component each row was drawn from, when simulated.
struct Sample {
    std::vector<double> y;
    std::vector<std::vector<double>> covariates;
    std::vector<double> frequency;  // empty: every row counts once
    std::vector<double> trials;     // the binomial family's trials per row; empty otherwise
    std::vector<int> component;     // empty unless simulated

    int rows() const { return static_cast<int>(y.size()); }
    int covariateCount() const { return covariates.empty() ? 0 : static_cast<int>(covariates[0].size()); }
    double frequencyOf(int i) const { return frequency.empty() ? 1.0 : frequency[static_cast<size_t>(i)]; }
    double trialsOf(int i) const { return trials.empty() ? 1.0 : trials[static_cast<size_t>(i)]; }
};

// One component: its regression coefficients (the intercept first, when the model has
// one) and, in the normal family, its variance (unused by the Poisson family).
struct Component {
    std::vector<double> beta;
    double variance = 1.0;
};

struct Mixture {
    std::vector<double> proportions;
    std::vector<Component> components;

    int size() const { return static_cast<int>(components.size()); }
};

struct EmSettings {
    Family family = Family::Normal;
    bool intercept = true;
    double tolerance = 1e-12;
    int maxIterations = 100000;
};

struct EmFit {
    Mixture estimate;
    double logLikelihood = 0.0;
    int iterations = 0;             // E and M steps done
    bool converged = false;         // false: the iteration limit, or a component lost every row
    std::vector<double> history;    // the log-likelihood at the start and after every iteration
};

// The log-likelihood of `mixture` for the sample, as defined above.
double logLikelihood(const Sample& sample, const Mixture& mixture, Family family, bool intercept = true);

// Runs EM from `start` until the log-likelihood settles.
EmFit fitMixture(const Sample& sample, const Mixture& start, const EmSettings& settings);

// Simulated samples. Covariates are independent standard normals; a row's component is
// drawn with the mixture's proportions, then its response from that component. With
// `frequencies`, each row also gets an integer frequency from 1 to 4. The generator is
// std::mt19937_64 seeded with `seed`; the same seed gives the same sample. A binomial
// row has kSimulatedTrials trials.
inline constexpr int kSimulatedTrials = 20;
Sample simulate(const Mixture& truth, Family family, int rows, uint64_t seed, bool intercept = true,
                bool frequencies = false);

// The sample as CSV text the host's data source reads: a header line "y,x1,...,xp"
// (and ",t" with trials, ",f" with frequencies), then one line per row, every value written with 17
// significant digits so that it reads back exactly.
std::string csvText(const Sample& sample);

}  // namespace emref
