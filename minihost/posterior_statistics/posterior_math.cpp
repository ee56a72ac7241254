// Estimators of the posterior-statistics service; see posterior_math.h for the
// contract of each.
#include "minihost/posterior_statistics/posterior_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/bessel.hpp>

#include "host/missing.h"

namespace mh {
namespace {

// Positions within this distance of an integer or a half are taken as exact, so
// that np = 3.5 computed as 3.4999999999999996 still counts as a half.
constexpr double POSITION_FUZZ = 1e-9;

// Exponent beyond which a term exp(-u) K(u) of the Cramer-von Mises series is nil.
constexpr double CVM_NEGLIGIBLE_ARGUMENT = 700.0;
// The cap matters only for large w: at w = 1 the argument passes 700 at j = 27, and for w below
// about 5.7 the loop ends before the cap.
constexpr int CVM_MAX_TERMS = 64;

// Raftery-Lewis: thinning is searched while the thinned chain keeps this many values.
constexpr int64_t RAFTERY_MIN_THINNED = 30;

// Heidelberger-Welch: the test discards 0, 10, ..., 50 % of the chain in turn.
constexpr int HW_STEPS = 6;
// At 10 values the discard step n / 10 is at least 1, and the last half still has the 3 values
// that spectrumAtZero needs.
constexpr int64_t HW_MIN_LENGTH = 10;

// Positions outside 1..n are clamped, so position 0 gives the smallest value and n + 1 the
// largest; the quantile definitions rely on this at p = 0 and p = 1. The span must not be empty.
double valueAt(std::span<const double> sorted, int64_t oneBased)
{
    const int64_t n = static_cast<int64_t>(sorted.size());
    return sorted[static_cast<size_t>(std::clamp<int64_t>(oneBased, 1, n) - 1)];
}

// Splits a position into its integer part and fraction, snapping near-exact values.
void splitPosition(double position, int64_t& j, double& g)
{
    // The fuzz is added before the floor so that 2.9999999999 becomes j = 3 with g = 0, not j = 2
    // with a fraction near 1.
    double whole = std::floor(position + POSITION_FUZZ);
    g = position - whole;
    if (std::fabs(g) < POSITION_FUZZ) g = 0;
    if (std::fabs(g - 0.5) < POSITION_FUZZ) g = 0.5;
    j = static_cast<int64_t>(whole);
}

double mean(std::span<const double> x)
{
    double sum = 0;
    for (double v : x) sum += v;
    return sum / static_cast<double>(x.size());
}

// p must lie strictly between 0 and 1; with Boost's default policy other values throw.
double standardNormalQuantile(double p)
{
    return boost::math::quantile(boost::math::normal_distribution<double>(), p);
}

double twoSidedNormalP(double z)
{
    // The complement computes the upper tail directly; 1 - cdf would round to 0 for a large |z|.
    return 2 * boost::math::cdf(boost::math::complement(boost::math::normal_distribution<double>(), std::fabs(z)));
}

// Counts of the dichotomized chain thinned by k: pairs[a][b] and triples[a][b][c].
struct TransitionCounts {
    double pairs[2][2] = {};
    double triples[2][2][2] = {};
    int64_t length = 0;
};

TransitionCounts countTransitions(const std::vector<uint8_t>& z, int64_t k)
{
    TransitionCounts c;
    std::vector<uint8_t> thin;
    // Keeps indices 0, k, 2k and so on, so 100 values at k = 3 leave 34. k must be at least 1 for
    // the loop to advance, and the entries of z must be 0 or 1 because they index the tables.
    for (size_t t = 0; t < z.size(); t += static_cast<size_t>(k)) thin.push_back(z[t]);
    c.length = static_cast<int64_t>(thin.size());
    for (size_t t = 1; t < thin.size(); ++t) c.pairs[thin[t - 1]][thin[t]] += 1;
    for (size_t t = 2; t < thin.size(); ++t) c.triples[thin[t - 2]][thin[t - 1]][thin[t]] += 1;
    return c;
}

// BIC of the first-order against the second-order Markov chain: G^2 of the
// second-order table under first-order fitted values, minus 2 log(n) for its two
// degrees of freedom. Negative when the first-order chain suffices.
double firstOrderBic(const TransitionCounts& c)
{
    double g2 = 0;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            // For the middle state b, ab counts the triples starting a, b; bc[d] those ending b,
            // d; and bTotal all with b in the middle. The fitted count is ab * bc[d] / bTotal:
            // with 10, 30 and 60 it is 5, and an observed 8 adds 2 * 8 * log(1.6), about 7.5.
            double ab = 0, bTotal = 0, bc[2] = {0, 0};
            for (int d = 0; d < 2; ++d) ab += c.triples[a][b][d];
            for (int e = 0; e < 2; ++e)
                for (int d = 0; d < 2; ++d) {
                    bTotal += c.triples[e][b][d];
                    bc[d] += c.triples[e][b][d];
                }
            for (int d = 0; d < 2; ++d) {
                const double observed = c.triples[a][b][d];
                // An empty cell adds nothing to G^2, and its logarithm would not be finite. A
                // positive observed count also makes ab and bc[d] positive.
                if (observed <= 0 || bTotal <= 0) continue;
                g2 += 2 * observed * std::log(observed * bTotal / (ab * bc[d]));
            }
        }
    // length - 2 is the number of triples, so the chain must hold more than 2 values. With 100
    // triples the penalty is about 9.2.
    return g2 - 2 * std::log(static_cast<double>(c.length - 2));
}

// The Cramer-von Mises statistic of the chain's Brownian bridge with S(0) given.
double bridgeStatistic(std::span<const double> y, double s0)
{
    // Sums the squared partial sums of deviations from the mean. For y = 1, 2, 3 and s0 = 1 the
    // partial sums are -1, -1, 0, which gives 2 / 9.
    const double m = mean(y);
    const auto n = static_cast<double>(y.size());
    double partial = 0, sum = 0;
    for (double v : y) {
        partial += v - m;
        sum += partial * partial;
    }
    return sum / (n * n * s0);
}

}  // namespace

double sampleQuantile(std::span<const double> sorted, double p, int32_t definition)
{
    const int64_t n = static_cast<int64_t>(sorted.size());
    // Written as a negated range test so that a NaN p is also answered with missing.
    if (n < 1 || !(p >= 0 && p <= 1)) return MISSING_DOT;
    int64_t j = 0;
    double g = 0;
    // For the values 10, 20, 30, 40 and p = 0.25, definitions 1 to 3 land on position 1 and give
    // 10, definition 4 uses position 1.25 and gives 12.5, and the default averages the first two
    // to 15.
    switch (definition) {
        case 1: {
            splitPosition(static_cast<double>(n) * p, j, g);
            return (1 - g) * valueAt(sorted, j) + g * valueAt(sorted, j + 1);
        }
        case 2: {
            splitPosition(static_cast<double>(n) * p, j, g);
            if (g < 0.5) return valueAt(sorted, j);
            if (g > 0.5) return valueAt(sorted, j + 1);
            // An exact half goes to the even neighbour: position 2.5 takes the 2nd value, 3.5 the
            // 4th.
            return valueAt(sorted, j % 2 == 0 ? j : j + 1);
        }
        case 3: {
            splitPosition(static_cast<double>(n) * p, j, g);
            return g == 0 ? valueAt(sorted, j) : valueAt(sorted, j + 1);
        }
        case 4: {
            splitPosition(static_cast<double>(n + 1) * p, j, g);
            return (1 - g) * valueAt(sorted, j) + g * valueAt(sorted, j + 1);
        }
        default: {
            splitPosition(static_cast<double>(n) * p, j, g);
            if (g == 0) return (valueAt(sorted, j) + valueAt(sorted, j + 1)) / 2;
            return valueAt(sorted, j + 1);
        }
    }
}

Interval hpdInterval(std::span<const double> sorted, double alpha)
{
    const int64_t n = static_cast<int64_t>(sorted.size());
    if (n < 1 || !(alpha > 0 && alpha < 1)) return {MISSING_DOT, MISSING_DOT};
    // The fuzz keeps a product a rounding error above an integer from being rounded up to one
    // value too many.
    const auto inside = static_cast<int64_t>(std::ceil((1 - alpha) * static_cast<double>(n) - POSITION_FUZZ));
    const int64_t m = std::clamp<int64_t>(inside, 1, n);
    int64_t best = 0;
    // Slides a window of m consecutive sorted values and keeps the narrowest. The strict
    // comparison keeps the lowest on a tie: for 1, 2, 3, 10 and m = 2 the result is 1 to 2.
    for (int64_t i = 1; i + m - 1 < n; ++i)
        if (sorted[static_cast<size_t>(i + m - 1)] - sorted[static_cast<size_t>(i)] <
            sorted[static_cast<size_t>(best + m - 1)] - sorted[static_cast<size_t>(best)])
            best = i;
    return {sorted[static_cast<size_t>(best)], sorted[static_cast<size_t>(best + m - 1)]};
}

double autocovariance(std::span<const double> chain, double m, int64_t lag)
{
    const int64_t n = static_cast<int64_t>(chain.size());
    if (lag < 0 || lag >= n) return MISSING_DOT;
    double sum = 0;
    for (int64_t t = 0; t + lag < n; ++t)
        sum += (chain[static_cast<size_t>(t)] - m) * (chain[static_cast<size_t>(t + lag)] - m);
    // Divides by n, not by n - lag: this keeps the sequence positive semidefinite, on which the
    // Levinson-Durbin recursion in spectrumAtZero depends.
    return sum / static_cast<double>(n);
}

AutocorrelationTime autocorrelationTime(std::span<const double> chain, double m, double gamma0, int64_t maxLag)
{
    const int64_t n = static_cast<int64_t>(chain.size());
    if (n < 2 || !(gamma0 > 0)) return {MISSING_DOT, false};
    // A maxLag of 0 or less means no limit other than the chain's length.
    const int64_t lastLag = std::min(maxLag > 0 ? maxLag : n - 1, n - 1);
    // Pairs Gamma_j = gamma_2j + gamma_2j+1, positive and non-increasing.
    double sum = 0;
    double previous = 0;
    bool truncated = true;
    for (int64_t j = 0; 2 * j + 1 <= lastLag; ++j) {
        const double lower = j == 0 ? gamma0 : autocovariance(chain, m, 2 * j);
        double pair = lower + autocovariance(chain, m, 2 * j + 1);
        if (pair <= 0) {
            // The sum ended by itself at a pair that is not positive; truncated stays true when
            // the lags ran out first.
            truncated = false;
            break;
        }
        if (j > 0) pair = std::min(pair, previous);
        sum += pair;
        previous = pair;
    }
    // Keeps the time positive for a chain whose negative correlations would push it to 0 or below;
    // for n = 1000 the floor is 1/3.
    const double floorTau = 1 / std::log10(std::max<double>(static_cast<double>(n), 10));
    // sum contains gamma0 once, so doubling counts it twice and one is taken off. Autocorrelations
    // 1, 0.5, 0.2, 0.1 give a sum of 1.8 and a time of 2.6.
    return {std::max((2 * sum - gamma0) / gamma0, floorTau), truncated};
}

double spectrumAtZero(std::span<const double> chain)
{
    const int64_t n = static_cast<int64_t>(chain.size());
    if (n < 3) return MISSING_DOT;
    const double m = mean(chain);
    // The highest order tried is 30 for n = 1000; for n = 5 the formula gives 6, and the clamp
    // lowers it to 4, the longest lag there is.
    const auto maxOrder =
        std::clamp<int64_t>(static_cast<int64_t>(std::floor(10 * std::log10(static_cast<double>(n)))), 1, n - 1);
    std::vector<double> gamma(static_cast<size_t>(maxOrder + 1));
    for (int64_t k = 0; k <= maxOrder; ++k) gamma[static_cast<size_t>(k)] = autocovariance(chain, m, k);
    if (!(gamma[0] > 0)) return MISSING_DOT;

    // Levinson-Durbin: phi holds the coefficients of the current order, sigma2 its
    // innovation variance; the best order by AIC is kept along the way.
    std::vector<double> phi, next;
    double sigma2 = gamma[0];
    // Order 0 is the first candidate: white noise, whose spectrum at zero is the variance itself.
    double bestAic = static_cast<double>(n) * std::log(sigma2);
    double bestS0 = sigma2;
    for (int64_t p = 1; p <= maxOrder; ++p) {
        double acc = gamma[static_cast<size_t>(p)];
        for (int64_t i = 1; i < p; ++i) acc -= phi[static_cast<size_t>(i - 1)] * gamma[static_cast<size_t>(p - i)];
        const double reflection = acc / sigma2;
        // The update reads the old coefficients from both ends, so the new ones are built in a
        // separate vector and swapped in afterwards.
        next.assign(static_cast<size_t>(p), 0);
        for (int64_t i = 1; i < p; ++i)
            next[static_cast<size_t>(i - 1)] =
                phi[static_cast<size_t>(i - 1)] - reflection * phi[static_cast<size_t>(p - i - 1)];
        next[static_cast<size_t>(p - 1)] = reflection;
        phi.swap(next);
        sigma2 *= 1 - reflection * reflection;
        // With no innovation variance left, the logarithm and the next reflection are undefined;
        // the best order so far stands.
        if (!(sigma2 > 0)) break;
        const double aic = static_cast<double>(n) * std::log(sigma2) + 2 * static_cast<double>(p);
        if (aic < bestAic) {
            double phiSum = 0;
            for (double c : phi) phiSum += c;
            bestAic = aic;
            // The spectrum of an autoregression at frequency zero: a single coefficient 0.5 with
            // innovation variance 1 gives 1 / 0.25 = 4. Coefficients summing to 1 give infinity,
            // which ends as missing.
            bestS0 = sigma2 / ((1 - phiSum) * (1 - phiSum));
        }
    }
    return std::isfinite(bestS0) ? bestS0 : MISSING_DOT;
}

double cramerVonMisesCdf(double w)
{
    if (engIsMissing(w) || std::isnan(w)) return MISSING_DOT;
    if (w <= 0) return 0;
    if (std::isinf(w)) return 1;
    // P(W^2 <= w) = 1/(pi sqrt w) sum_j Gamma(j+1/2)/(Gamma(1/2) j!) sqrt(4j+1)
    //               exp(-u_j) K_{1/4}(u_j),  u_j = (4j+1)^2 / (16 w)   (Anderson and Darling, 1952)
    double sum = 0;
    double coefficient = 1;  // Gamma(j+1/2) / (Gamma(1/2) j!)
    for (int j = 0; j < CVM_MAX_TERMS; ++j) {
        // Updates the gamma ratio from the previous term, without computing factorials: 1, 0.5,
        // 0.375 and so on.
        if (j > 0) coefficient *= (j - 0.5) / j;
        const double root = 4.0 * j + 1;
        const double u = root * root / (16 * w);
        // u grows with j, so the later terms are negligible too. For w below about 9e-5 even the
        // first term is dropped and the result is 0.
        if (u > CVM_NEGLIGIBLE_ARGUMENT) break;
        sum += coefficient * std::sqrt(root) * std::exp(-u) * boost::math::cyl_bessel_k(0.25, u);
    }
    return std::clamp(sum / (std::numbers::pi * std::sqrt(w)), 0.0, 1.0);
}

GewekeTest gewekeTest(std::span<const double> chain, double first, double last)
{
    const auto n = static_cast<int64_t>(chain.size());
    const auto nA = static_cast<int64_t>(std::floor(first * static_cast<double>(n)));
    const auto nB = static_cast<int64_t>(std::floor(last * static_cast<double>(n)));
    // spectrumAtZero needs at least 3 values in each window.
    if (nA < 3 || nB < 3) return {MISSING_DOT, MISSING_DOT};
    const auto a = chain.first(static_cast<size_t>(nA));
    const auto b = chain.last(static_cast<size_t>(nB));
    const double sA = spectrumAtZero(a);
    const double sB = spectrumAtZero(b);
    if (engIsMissing(sA) || engIsMissing(sB)) return {MISSING_DOT, MISSING_DOT};
    // The variances of the two means are added as if the windows were independent, so the windows
    // should not overlap.
    const double se = std::sqrt(sA / static_cast<double>(nA) + sB / static_cast<double>(nB));
    if (!(se > 0)) return {MISSING_DOT, MISSING_DOT};
    const double z = (mean(a) - mean(b)) / se;
    return {z, twoSidedNormalP(z)};
}

double rafteryLewisMinimum(double q, double r, double s)
{
    const double phi = standardNormalQuantile((s + 1) / 2);
    // For q = 0.025, r = 0.005 and s = 0.95 this is 3.8415 * 0.024375 / 0.000025, rounded up to
    // 3746.
    return std::ceil(phi * phi * q * (1 - q) / (r * r));
}

RafteryLewisEstimate rafteryLewis(std::span<const double> chain, double cut, double q, double r, double s,
                                  double epsilon)
{
    RafteryLewisEstimate e{false, MISSING_DOT, MISSING_DOT, MISSING_DOT, rafteryLewisMinimum(q, r, s), MISSING_DOT};
    const auto n = static_cast<int64_t>(chain.size());
    if (static_cast<double>(n) < e.minimum) return e;
    e.enough = true;
    std::vector<uint8_t> z(chain.size());
    for (size_t t = 0; t < chain.size(); ++t) z[t] = chain[t] <= cut ? 1 : 0;

    // The smallest thinning at which a first-order chain fits as well as a second-order one.
    int64_t k = 1;
    for (; n / k >= RAFTERY_MIN_THINNED; ++k)
        if (firstOrderBic(countTransitions(z, k)) < 0) break;
    // The search ran out without a fit, so k steps back to the last thinning tried: with n = 100,
    // k = 4 leaves 25 and the result is 3.
    if (n / k < RAFTERY_MIN_THINNED) k = std::max<int64_t>(1, k - 1);
    const TransitionCounts c = countTransitions(z, k);
    const double from0 = c.pairs[0][0] + c.pairs[0][1];
    const double from1 = c.pairs[1][0] + c.pairs[1][1];
    // Transition rates need both states to be left at least once; otherwise the estimates stay
    // missing while enough and minimum are already set.
    if (from0 <= 0 || from1 <= 0) return e;
    const double alpha = c.pairs[0][1] / from0;  // 0 -> 1
    const double beta = c.pairs[1][0] / from1;   // 1 -> 0
    if (alpha <= 0 || beta <= 0) return e;

    const double lambda = std::fabs(1 - alpha - beta);
    const double target = epsilon * (alpha + beta) / std::max(alpha, beta);
    // The smallest number of steps m with lambda^m <= target. For alpha = 0.1, beta = 0.3 and
    // epsilon = 0.001, lambda is 0.6 and the target 0.00133, which gives 13. A lambda of 0 or 1
    // has no usable logarithm ratio and counts as one step.
    const double steps = lambda > 0 && lambda < 1 ? std::ceil(std::log(target) / std::log(lambda)) : 1;
    const double phi = standardNormalQuantile((s + 1) / 2) / r;
    // When alpha + beta = 1 the chain is independent and the factor reduces to alpha * beta, the
    // same form as in rafteryLewisMinimum.
    const double kept =
        std::ceil((2 - alpha - beta) * alpha * beta / std::pow(alpha + beta, 3) * phi * phi);
    e.thinning = static_cast<double>(k);
    // steps and kept count thinned values; multiplying by the thinning turns them into iterations
    // of the original chain.
    e.burnIn = std::max(steps, 1.0) * e.thinning;
    e.total = e.burnIn + kept * e.thinning;
    e.dependenceFactor = e.total / e.minimum;
    return e;
}

HeidelbergerWelchTest heidelbergerWelch(std::span<const double> chain, double stationarityLevel,
                                        double relativeHalfWidth, double halfWidthLevel)
{
    HeidelbergerWelchTest h{-1, MISSING_DOT, MISSING_DOT, MISSING_DOT, -1, MISSING_DOT, MISSING_DOT, MISSING_DOT};
    const auto n = static_cast<int64_t>(chain.size());
    if (n < HW_MIN_LENGTH) return h;
    // Estimated from the last half, so that a drift at the start does not inflate it, and used
    // unchanged for each start tried below.
    const double s0 = spectrumAtZero(chain.last(static_cast<size_t>(n - n / 2)));
    if (engIsMissing(s0) || !(s0 > 0)) return h;
    h.stationarity = 0;
    const int64_t step = n / 10;
    int64_t start = 0;
    for (int i = 0; i < HW_STEPS; ++i) {
        start = i * step;
        const auto kept = chain.subspan(static_cast<size_t>(start));
        h.statistic = bridgeStatistic(kept, s0);
        h.pValue = 1 - cramerVonMisesCdf(h.statistic);
        if (h.pValue > stationarityLevel) {
            h.stationarity = 1;
            break;
        }
    }
    // When no start passes, the statistic and p-value of the last try remain in the result, and
    // the half-width part is not carried out.
    if (!h.stationarity) return h;
    h.discarded = static_cast<double>(start);
    const auto kept = chain.subspan(static_cast<size_t>(start));
    // The half-width uses a new spectrum estimate from the whole kept part, not the s0 of the last
    // half.
    const double keptS0 = spectrumAtZero(kept);
    h.mean = mean(kept);
    if (engIsMissing(keptS0)) return h;
    h.halfWidth = standardNormalQuantile(1 - halfWidthLevel / 2) * std::sqrt(keptS0 / static_cast<double>(kept.size()));
    h.relativeHalfWidth = h.mean != 0 ? h.halfWidth / std::fabs(h.mean) : MISSING_DOT;
    // A mean of 0 has no relative half-width, and the test then fails with 0.
    h.halfWidthTest = !engIsMissing(h.relativeHalfWidth) && h.relativeHalfWidth <= relativeHalfWidth ? 1 : 0;
    return h;
}

}  // namespace mh
