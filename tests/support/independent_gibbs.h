// An independent reference for the tests of the samplers: a plain Gibbs sampler for a
// mixture of two normal regressions on one covariate, written from the model as the
// textbooks state it, and the Monte Carlo error of a chain's averages. Nothing here
// calls the engine.
//
// Model. Row i has the response y_i and the covariate x_i; component k (k = 0, 1) has
// the coefficients b_k = (intercept, slope), the variance s2_k and the proportion
// pi_k:  y_i ~ sum_k pi_k N(b_k0 + b_k1 x_i, s2_k). Priors: each coefficient N(0, tau)
// independently, each variance inverse gamma (shape a, scale b), (pi_0, pi_1)
// Dirichlet(d, d).
//
// One sweep, given the current state: every row's component z_i from its posterior
// probabilities; pi from Dirichlet(d + n_0, d + n_1); each b_k from its normal full
// conditional given z and s2_k, precision X_k'X_k / s2_k + I / tau and mean
// precision^-1 X_k'y_k / s2_k; each s2_k from inverse gamma (a + n_k/2, b + RSS_k/2) at
// the new b_k. Every full conditional is drawn exactly, so the chain has the posterior
// as its stationary distribution.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace gibbsref {

struct Prior {
    double coefficientVariance = 1000.0;  // tau
    double shape = 2.001;                 // a
    double scale = 1.001;                 // b
    double dirichlet = 1.0;               // d
};

// A state of the chain, and a draw: b[k] = {intercept, slope}.
struct State {
    double b[2][2];
    double variance[2];
    double pi0;
};

// `kept` sweeps after `burnIn` from `start`, the state after each kept sweep.
std::vector<State> sampleTwoNormalRegressions(const std::vector<double>& x, const std::vector<double>& y,
                                              const Prior& prior, const State& start, int64_t burnIn, int64_t kept,
                                              uint64_t seed);

// A plain Gibbs sampler for a mixture of K normal densities, y_i ~ sum_k pi_k N(mu_k,
// s2_k), under the priors above: each mean N(0, tau) (coefficientVariance), each
// variance inverse gamma (a, b), pi Dirichlet(d, ..., d). One sweep: pi from
// Dirichlet(d + n_k); each s2_k from inverse gamma (a + n_k/2, b + sum (y - mu_k)^2 / 2)
// over its rows; every row's component z_i from its posterior probabilities; each mu_k
// from its normal full conditional, precision 1/tau + n_k/s2_k, mean precision^-1 sum
// y / s2_k over its rows.
struct MixtureState {
    std::vector<double> mean, variance, pi;
};
std::vector<MixtureState> sampleNormalMixture(const std::vector<double>& y, const Prior& prior,
                                              const MixtureState& start, int64_t burnIn, int64_t kept, uint64_t seed);

// The mean of a series and its Monte Carlo standard error by batch means (about
// sqrt(n) batches of equal length), which accounts for the autocorrelation of a chain.
struct Estimate {
    double value;
    double error;
};
Estimate batchMean(const std::vector<double>& series);
// The standard deviation of a series and its Monte Carlo standard error: the batch-means
// error of the squared deviations' mean, carried to its square root.
Estimate batchStandardDeviation(const std::vector<double>& series);

}  // namespace gibbsref
