// The estimators behind the posterior-statistics service: sample quantiles and
// intervals, autocorrelations, the integrated autocorrelation time, spectral
// densities at frequency zero, and the Geweke, Raftery-Lewis and Heidelberger-Welch
// diagnostics. Each works on one chain of finite values in iteration order (or on
// its sorted copy where it says so) and returns MISSING_DOT for a value it cannot form.
#pragma once
#include <cstdint>
#include <span>

namespace mh {

// The p-quantile (0 <= p <= 1) of n >= 1 ascending values by definition 1..5 of
// host/posterior_statistics.h (any other definition is taken as 5).
double sampleQuantile(std::span<const double> sorted, double p, int32_t definition);

struct Interval {
    double lower;
    double upper;
};

// The shortest interval [x_i, x_{i+m-1}] of the ascending values that holds
// m = ceil((1 - alpha) n) of them (at least one); the first of equal widths.
Interval hpdInterval(std::span<const double> sorted, double alpha);

// Autocovariance at `lag` about `mean`, divided by n (0 <= lag < n).
double autocovariance(std::span<const double> chain, double mean, int64_t lag);

// The integrated autocorrelation time tau = 1 + 2 sum rho_k, so that n / tau is the
// effective sample size and gamma_0 tau / n the variance of the mean. Estimated by
// the initial monotone sequence: the sums of adjacent pairs of autocovariances are
// taken while they stay positive and made non-increasing. `truncated` is set when
// the lags ran out (maxLag, or the chain) while the pairs were still positive.
// tau is kept at least 1 / log10(max(n, 10)), which bounds the effective size of an
// antithetic chain. Needs n >= 2 and a positive gamma_0.
struct AutocorrelationTime {
    double tau;
    bool truncated;
};
AutocorrelationTime autocorrelationTime(std::span<const double> chain, double mean, double gamma0, int64_t maxLag);

// The spectral density at frequency zero, scaled so that the variance of the mean of
// n values is about S(0) / n, from an autoregressive fit: Yule-Walker equations solved
// by the Levinson-Durbin recursion for orders up to min(n - 1, 10 log10 n), the order
// of smallest AIC = n log sigma_p^2 + 2p, then S(0) = sigma_p^2 / (1 - sum phi_i)^2.
// Needs n >= 3 and a chain that is not constant; MISSING_DOT otherwise.
double spectrumAtZero(std::span<const double> chain);

// The distribution function of the Cramer-von Mises statistic of the Brownian bridge
// (W^2 = integral of B(t)^2 dt), by its series in modified Bessel functions.
double cramerVonMisesCdf(double w);

// Geweke's comparison of the means of the chain's first and last fractions, each
// mean's variance from spectrumAtZero of its own segment.
struct GewekeTest {
    double z;
    double pValue;
};
GewekeTest gewekeTest(std::span<const double> chain, double first, double last);

// Raftery and Lewis's run-length estimate for the q-quantile to within +-r with
// probability s, burn-in to within epsilon. `cut` is the sample q-quantile that
// dichotomizes the chain. The result's fields are MISSING_DOT but `minimum` when the
// chain is shorter than `minimum` (`enough` clear) or the dichotomized chain never
// changes state.
struct RafteryLewisEstimate {
    bool enough;
    double thinning;
    double burnIn;
    double total;
    double minimum;
    double dependenceFactor;
};
double rafteryLewisMinimum(double q, double r, double s);
RafteryLewisEstimate rafteryLewis(std::span<const double> chain, double cut, double q, double r, double s,
                                  double epsilon);

// Heidelberger and Welch's stationarity test (Cramer-von Mises on the chain with
// 0, 10, ..., 50 % of it discarded, S(0) from the chain's second half) and the
// half-width test on the part kept.
struct HeidelbergerWelchTest {
    int32_t stationarity;
    double discarded;
    double statistic;
    double pValue;
    int32_t halfWidthTest;
    double halfWidth;
    double relativeHalfWidth;
    double mean;
};
HeidelbergerWelchTest heidelbergerWelch(std::span<const double> chain, double stationarityLevel,
                                        double relativeHalfWidth, double halfWidthLevel);

}  // namespace mh
