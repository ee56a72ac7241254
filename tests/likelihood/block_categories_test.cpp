// The row kernel over blocks of category rows (mixtures of multinomial and
// Dirichlet-multinomial regressions on the generalized logit and the cumulative logit,
// one category block per category but the last: a linear predictor each) read in place
// from a block of stored rows, in both builds of its array primitives, against the
// general path: for a table of blocks (2 to 12 categories, up to 22 category blocks,
// with and without a trials column, K = 1, 2 and 3, weights, frequencies, zero and
// missing weights, invalid rows, missing counts, trials and design values, predictors
// far out and out of order, irregular rows ending a run) the worker's way of taking a
// block gives the objective, gradient and component log likelihoods that evaluating
// every row the general way gives, within ulps of the sums' magnitude, and fails at the
// same row. The objective is checked against the mixture log likelihood written here
// from the densities' definitions (softmax, differences of logistics, std::lgamma), the
// gradient against central differences of the objective; rows packed into the slots the
// kernel reads give the stored rows' sums to the bit.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/category_rows.h"
#include "tests/likelihood/kernel_passes.h"
#include "tests/likelihood/stored_row_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using runtest::CategoryRow;
using runtest::kMostCategories;
constexpr int64_t kWidth = sizeof(CategoryRow);

using runtest::Design;
using runtest::PassSums;

// Coefficients (intercept, slope) of the category blocks on the generalized logit,
// component after component (in turn where there are more blocks), the
// Dirichlet-multinomial precisions and the mixing logits against the last component.
constexpr double kMeans[] = {0.4, -0.6, -0.3, 0.5, 0.2, 0.1, -0.5, 0.8, 0.3, -0.2, 0.6, 0.4,
                             -0.1, -0.7, 0.5, 0.3, -0.4, 0.2, 0.1, 0.9, -0.6, -0.3, 0.7, -0.5};
constexpr int32_t kMeanCount = std::size(kMeans);
constexpr double kPrecisions[] = {3.0, 7.5, 1.5};
constexpr double kLogits[] = {0.3, -0.2};

// ln Gamma(x), and at and below 0 the value -99 the engine's log gamma marks a failure
// with, which the densities take as it is (a negative last count).
long double logGamma(long double x)
{
    return x > 0.0L ? std::lgamma(x) : -99.0L;
}

// On the cumulative logit, category i of component k has the intercept -1 + 1.1 i +
// 0.25 k and the slope 0.12 + 0.03 i - 0.05 k: its predictors rise with i for x above
// about -37 and fall below it, where some category probabilities are negative.
double cumulativeIntercept(int32_t i, int32_t k)
{
    return -1.0 + 1.1 * i + 0.25 * k;
}
double cumulativeSlope(int32_t i, int32_t k)
{
    return 0.12 + 0.03 * i - 0.05 * k;
}

// lg(p): log p above epsilon, else its tangent at epsilon, log epsilon + (p - epsilon) /
// epsilon (a probability at or below 0 has a finite logarithm).
long double clampedLog(long double p)
{
    const long double epsilon = TOL_EPSILON;
    return p > epsilon ? std::log(p) : std::log(epsilon) + (p - epsilon) / epsilon;
}

// psi(x), infinite where it leaves the double range (next to its poles).
double digammaOrHuge(double x)
{
    using namespace boost::math::policies;
    return boost::math::digamma(x, make_policy(overflow_error<ignore_error>()));
}

// The magnitude of the terms of the scaled digamma gap a (psi(a + y) - psi(a)) as the
// engine forms it: below a = 1 from y / (a + y) + a (psi(1 + a + y) - psi(1 + a)).
double scaledGapMagnitude(double a, double y)
{
    if (y == 0.0) return 0.0;
    if (a >= 1.0) return a * (std::fabs(digammaOrHuge(a + y)) + std::fabs(digammaOrHuge(a)));
    return std::fabs(y / (a + y)) + a * (std::fabs(digammaOrHuge(1.0 + a + y)) + std::fabs(digammaOrHuge(1.0 + a)));
}

// K regressions on (1, x) of one category family with m categories on the generalized
// logit or the cumulative logit with constant mixing; the counts in m slots, or m - 1
// slots and the trials.
class CategoryBlocks {
public:
    CategoryBlocks(uint32_t dist, int32_t K, int32_t m, bool trials, bool withConstant, Design design = Design::NONE,
                 uint32_t link = LINK_LOGIT)
        : dist_(dist),
          link_(link),
          K_(K),
          m_(m),
          B_(K * (m - 1)),
          p_(2 * B_ + (dist == DIST_DIRICHLET_MULTINOMIAL ? K : 0) + K - 1),
          f_(K, p_, B_),
          model_(liktest::makeModel(dist, link)),
          design_(design)
    {
        const bool scaled = dist == DIST_DIRICHLET_MULTINOMIAL;
        model_.spec.design = &design_.info;
        model_.fullRank = 1;
        design_.info.responseCount = trials ? m - 1 : m;
        design_.info.trialsVariable = trials ? &trialsVariable_ : nullptr;
        model_.canonicalLink = dist == DIST_MULTINOMIAL && link == LINK_LOGIT ? 1 : 0;
        model_.hasScale = scaled ? 1 : 0;
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        f_.state.responseCount = design_.info.responseCount;
        WorkerContext& w = f_.worker;
        runtest::lendCategoryRow(w, &buffer_, trials);
        w.withConstants = withConstant ? 1 : 0;
        scratch_.assign(3 * static_cast<size_t>(B_), 0.0);
        for (int32_t i = 0; i < B_; ++i) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(i)];
            const int32_t k = i / (m - 1);
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, k, i % (m - 1), k, 2 * i);
            b.modelIndex = 0;
            b.scaleOffset = scaled ? 2 * B_ + k : -1;
            b.scaleScratch = scaled ? scratch_.data() + 3 * i : nullptr;
            const bool cumulative = link == LINK_CUMULATIVE_LOGIT;
            theta()[2 * i] = cumulative ? cumulativeIntercept(i % (m - 1), k) : kMeans[(2 * i) % kMeanCount];
            theta()[2 * i + 1] = cumulative ? cumulativeSlope(i % (m - 1), k) : kMeans[(2 * i + 1) % kMeanCount];
        }
        for (int32_t k = 0; k < K && scaled; ++k) theta()[2 * B_ + k] = kPrecisions[k % std::size(kPrecisions)];
        for (int32_t j = 0; j < K - 1; ++j) theta()[p_ - (K - 1) + j] = kLogits[j % std::size(kLogits)];
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    WorkerContext& worker() { return f_.worker; }

    void mixFromLogits() { runtest::mixFromGeneralizedLogits(f_, theta() + p_ - (K_ - 1), K_); }

    using Sums = runtest::PassSums;
    Sums pass(const std::vector<CategoryRow>& rows, bool kernel)
    {
        return kerneltest::agreementPass(f_.worker, &buffer_, rows, kernel);
    }
    Sums packedPass(const std::vector<CategoryRow>& rows)
    {
        return kerneltest::agreementPass(f_.worker, &buffer_, rows, true, true);
    }

    // A row's counts as the densities define them: the last one n less the others with a
    // trials column.
    std::vector<double> counts(const CategoryRow& r) const
    {
        std::vector<double> y(r.y, r.y + m_);
        if (design_.info.trialsVariable) {
            y[static_cast<size_t>(m_ - 1)] = r.n;
            for (int32_t j = 0; j + 1 < m_; ++j) y[static_cast<size_t>(m_ - 1)] -= r.y[j];
        }
        return y;
    }

    // Component k's category probabilities at a row: the softmax of its predictors
    // against the last category's 0, or on the cumulative logit the differences of the
    // logistics of successive predictors, the last category taking up the rest.
    std::vector<long double> probabilities(const CategoryRow& r, int32_t k)
    {
        std::vector<long double> e(static_cast<size_t>(m_), 1.0L);
        long double total = 1.0L, below = 0.0L;
        for (int32_t i = 0; i + 1 < m_; ++i) {
            const int32_t b = k * (m_ - 1) + i;
            const long double eta = static_cast<long double>(theta()[2 * b]) * r.one +
                                    static_cast<long double>(theta()[2 * b + 1]) * r.x;
            if (link_ == LINK_CUMULATIVE_LOGIT) {
                const long double c = 1.0L / (1.0L + std::exp(-eta));
                e[static_cast<size_t>(i)] = c - below;
                below = c;
            } else {
                e[static_cast<size_t>(i)] = std::exp(eta);
                total += e[static_cast<size_t>(i)];
            }
        }
        if (link_ == LINK_CUMULATIVE_LOGIT) {
            e.back() = 1.0L - below;
            return e;
        }
        for (long double& v : e) v /= total;
        return e;
    }

    // The relative rounding, in units of the double's epsilon, of each of a component's
    // probabilities p_j on the cumulative logit: those of the two logistics c_j and
    // c_{j-1} whose difference it is (1 and c_{m-2} for the last), over p_j; none on the
    // generalized logit, whose softmax is accurate relative to each probability.
    std::vector<double> relativeRounding(const std::vector<long double>& p) const
    {
        std::vector<double> rounding(p.size(), 0.0);
        if (link_ != LINK_CUMULATIVE_LOGIT) return rounding;
        long double below = 0.0L;
        for (size_t j = 0; j < p.size(); ++j) {
            const long double c = j + 1 < p.size() ? below + p[j] : 1.0L;
            rounding[j] = static_cast<double>((std::fabs(c) + std::fabs(below)) / std::fabs(p[j]));
            below = c;
        }
        return rounding;
    }

    // Component k's log density of a row, unweighted, and the absolute values of its
    // terms (for the rounding scale); withConstant adds the multinomial coefficient.
    std::pair<long double, double> logDensity(const CategoryRow& r, int32_t k, bool withConstant)
    {
        const std::vector<double> y = counts(r);
        const std::vector<long double> p = probabilities(r, k);
        double total = 0.0;
        for (const double v : y) total += v;
        long double l = 0.0L;
        double absolute = 0.0;
        // The rounding of a probability moves lg(p) by as much relative to 1.
        const std::vector<double> rounding = relativeRounding(p);
        if (dist_ == DIST_MULTINOMIAL) {
            for (int32_t j = 0; j < m_; ++j) {
                const long double term = y[static_cast<size_t>(j)] * clampedLog(p[static_cast<size_t>(j)]);
                l += term;
                absolute += std::fabs(static_cast<double>(term));
                absolute += std::fabs(y[static_cast<size_t>(j)]) * rounding[static_cast<size_t>(j)];
            }
        } else {
            const double phi = theta()[2 * B_ + k];
            l = logGamma(static_cast<long double>(phi)) - logGamma(static_cast<long double>(phi + total));
            absolute = std::fabs(static_cast<double>(logGamma(phi))) + std::fabs(static_cast<double>(logGamma(phi + total)));
            for (int32_t j = 0; j < m_; ++j) {
                const long double a = phi * p[static_cast<size_t>(j)];
                l += logGamma(a + y[static_cast<size_t>(j)]) - logGamma(a);
                absolute += std::fabs(static_cast<double>(logGamma(a + y[static_cast<size_t>(j)]))) +
                            std::fabs(static_cast<double>(logGamma(a)));
                if (const double ad = static_cast<double>(a); ad > 0.0)
                    absolute += rounding[static_cast<size_t>(j)] * scaledGapMagnitude(ad, y[static_cast<size_t>(j)]);
            }
        }
        if (withConstant) {
            long double c = logGamma(static_cast<long double>(total) + 1.0L);
            absolute += std::fabs(static_cast<double>(logGamma(total + 1.0)));
            for (const double v : y) {
                c -= logGamma(static_cast<long double>(v) + 1.0L);
                absolute += std::fabs(static_cast<double>(logGamma(v + 1.0)));
            }
            l += c;
        }
        return {l, absolute};
    }

    // The objective of ordinary rows from the definitions: minus the frequency times the
    // log of sum_k pi_k f_k, with f_k the weighted log density's exponential.
    double referenceObjective(const std::vector<CategoryRow>& rows, bool withConstant)
    {
        long double objective = 0.0L;
        for (const CategoryRow& r : rows) {
            std::vector<long double> lambda;
            for (int32_t k = 0; k < K_; ++k)
                lambda.push_back(std::log(static_cast<long double>(f_.priorMixing[static_cast<size_t>(k)])) +
                                 r.w * logDensity(r, k, withConstant).first);
            const long double top = *std::max_element(lambda.begin(), lambda.end());
            long double s = 0.0L;
            for (const long double l : lambda) s += std::exp(l - top);
            objective -= r.f * (top + std::log(s));
        }
        return static_cast<double>(objective);
    }

    // The scale of the rounding of each sum: for every row up to the first the general
    // path fails, the absolute values of the terms of its log densities, its mixture sum
    // and its gradient terms, worked out here in plain arithmetic.
    Sums magnitudes(const std::vector<CategoryRow>& rows, const std::vector<Status>& statuses, bool withConstant)
    {
        Sums total;
        total.gradient.assign(static_cast<size_t>(p_), 0.0);
        total.componentLogLik.assign(static_cast<size_t>(K_), 0.0);
        for (size_t i = 0; i < rows.size() && i < statuses.size() && statuses[i] == 0; ++i) {
            const CategoryRow& r = rows[i];
            if (!(r.w > 0.0) || r.valid[0] == 0) continue;
            const std::vector<double> y = counts(r);
            double N = 0.0;
            for (const double v : y) N += std::fabs(v);
            std::vector<double> terms(static_cast<size_t>(K_)), lambda(terms);
            std::vector<std::vector<double>> score(static_cast<size_t>(K_));
            for (int32_t k = 0; k < K_; ++k) {
                const size_t at = static_cast<size_t>(k);
                const auto [l, absolute] = logDensity(r, k, withConstant);
                terms[at] = r.w * (absolute + 1.0);
                lambda[at] = std::log(f_.priorMixing[at]) + r.w * static_cast<double>(l);
                total.componentLogLik[at] += terms[at];
                const std::vector<long double> p = probabilities(r, k);
                const std::vector<double> rounding = relativeRounding(p);
                double dm = 0.0, ratios = 0.0;
                const double phi = dist_ == DIST_DIRICHLET_MULTINOMIAL ? theta()[2 * B_ + k] : 1.0;
                for (int32_t j = 0; j < m_; ++j) {
                    const double pj = std::fabs(static_cast<double>(p[static_cast<size_t>(j)]));
                    const double rj = rounding[static_cast<size_t>(j)];
                    if (!(pj > 0.0)) continue;  // no derivative (out of the support)
                    // y / p with the rounding of p in it; the scaled gap phi p (psi(phi p +
                    // y) - psi(phi p)) moves by about its relative rounding.
                    ratios += std::fabs(y[static_cast<size_t>(j)]) / pj * (1.0 + rj) + phi * (1.0 + rj);
                    const double a = phi * static_cast<double>(p[static_cast<size_t>(j)]);
                    if (dist_ != DIST_DIRICHLET_MULTINOMIAL || !(a > 0.0)) continue;
                    const double t = scaledGapMagnitude(a, y[static_cast<size_t>(j)]) * (1.0 + rj);
                    dm += t;
                    ratios += t / pj;
                }
                const double dPhi = dist_ == DIST_DIRICHLET_MULTINOMIAL
                                        ? dm / phi + std::fabs(digammaOrHuge(phi)) + std::fabs(digammaOrHuge(phi + N))
                                        : 0.0;
                for (int32_t j = 0; j + 1 < m_; ++j) {
                    if (link_ != LINK_CUMULATIVE_LOGIT) {
                        score[at].push_back(r.w * (std::fabs(y[static_cast<size_t>(j)]) + N + 2.0 * dm));
                        continue;
                    }
                    // d1 = w (g_j - g_{j+1}) L'(eta_j), each g a sum of ratios.
                    const int32_t b = k * (m_ - 1) + j;
                    const double eta = theta()[2 * b] * r.one + theta()[2 * b + 1] * r.x;
                    const double slope = std::exp(-std::fabs(eta)) / std::pow(1.0 + std::exp(-std::fabs(eta)), 2);
                    score[at].push_back(r.w * slope * (2.0 * ratios + 2.0 * dm));
                }
                score[at].push_back(r.w * dPhi);
            }
            const runtest::MixtureSpread mixture = runtest::mixtureSpread(lambda, terms, f_.priorMixing.get());
            for (int32_t k = 0; k < K_; ++k) {
                const size_t at = static_cast<size_t>(k);
                const double spread = mixture.spread[at];
                for (int32_t j = 0; j + 1 < m_; ++j) {
                    const size_t b = static_cast<size_t>(k * (m_ - 1) + j);
                    const double s = r.f * spread * score[at][static_cast<size_t>(j)];
                    total.gradient[2 * b] += s * std::fabs(r.one);
                    total.gradient[2 * b + 1] += s * std::fabs(r.x);
                }
                if (dist_ == DIST_DIRICHLET_MULTINOMIAL)
                    total.gradient[static_cast<size_t>(2 * B_ + k)] += r.f * spread * score[at].back();
                if (k < K_ - 1)
                    total.gradient[static_cast<size_t>(p_ - (K_ - 1) + k)] +=
                        r.f * (spread / f_.priorMixing[at] + 1.0);
            }
            total.objective += r.f * mixture.objective;
        }
        return total;
    }

    // What the last row of a pass leaves in the workspace and the blocks: each
    // component's log density, log joint and relative weight, then every category
    // block's predictor, probability and d1 (and scale derivative), the row's log
    // likelihood, sigma and top component.
    std::vector<double> lastRowValues() const
    {
        const ThreadWorkspace& ws = f_.workspace;
        std::vector<double> values;
        // A single component forms no mixture sum: its log density alone.
        for (int32_t k = 0; k < K_; ++k) {
            values.push_back(ws.logDensity[k]);
            if (K_ > 1) values.insert(values.end(), {ws.logJoint[k], ws.relWeight[k]});
        }
        for (int32_t i = 0; i < B_; ++i) {
            const ComponentBlock& b = f_.blocks[static_cast<size_t>(i)];
            values.insert(values.end(), {b.eta, b.mean, b.d1, b.d2, b.scaleScratch ? b.scaleScratch[0] : 0.0});
        }
        values.insert(values.end(), {ws.logLik, ws.weightedLogLik});
        if (K_ > 1) values.insert(values.end(), {ws.sigma, static_cast<double>(ws.maxComponent)});
        return values;
    }

private:
    uint32_t dist_, link_;
    int32_t K_, m_, B_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    runtest::DesignRecord design_;
    VariableInfo trialsVariable_{};
    CategoryRow buffer_{};
    std::vector<double> arrays_, gradient_, scratch_;
};

using runtest::categoryRow;

using runtest::ordinaryCategoryRows;
using runtest::withRows;

// 21 rows of three categories, every other one of 1e15 trials with counts near 4e14 and
// 3e14 (the fifth's second count 3).
std::vector<CategoryRow> hugeCountRows()
{
    std::vector<CategoryRow> rows = ordinaryCategoryRows(3, 21);
    for (int32_t i = 0; i < 21; i += 2)
        rows[static_cast<size_t>(i)] = categoryRow({4e14 + 1e8 * i, i == 4 ? 3.0 : 3e14 - 7e7 * i}, -2.0 + 0.37 * i,
                                                   1.0, 1.0, 1e15);
    return rows;
}

struct CategoryCase {
    std::string name;
    uint32_t dist;
    int32_t K, m;
    bool trials, withConstant;
    std::vector<CategoryRow> rows;
    Design design = Design::NONE;
    uint32_t link = LINK_LOGIT;
};

void PrintTo(const CategoryCase& c, std::ostream* out) { *out << c.name; }

std::vector<CategoryCase> cases()
{
    std::vector<CategoryCase> all;
    for (const uint32_t d : {DIST_MULTINOMIAL, DIST_DIRICHLET_MULTINOMIAL}) {
        const std::string f = d == DIST_MULTINOMIAL ? "multinomial" : "dirichlet_multinomial";
        const auto add = [&](const std::string& name, int32_t K, int32_t m, bool trials, bool constant,
                             std::vector<CategoryRow> rows, Design design = Design::NONE, uint32_t link = LINK_LOGIT) {
            all.push_back({f + "_" + name, d, K, m, trials, constant, std::move(rows), design, link});
        };
        const auto cumulative = [&](const std::string& name, int32_t K, int32_t m, bool trials,
                                    std::vector<CategoryRow> rows, Design design = Design::NONE) {
            add("cumulative_" + name, K, m, trials, true, std::move(rows), design, LINK_CUMULATIVE_LOGIT);
        };
        add("three_categories", 2, 3, false, true, ordinaryCategoryRows(3, 23));
        add("four_categories_three_components", 3, 4, false, true, ordinaryCategoryRows(4, 23));
        add("trials_four_categories", 2, 4, true, true, ordinaryCategoryRows(4, 23));
        add("trials_without_constants", 3, 3, true, false, ordinaryCategoryRows(3, 23));
        add("long_block", 2, 3, false, true, ordinaryCategoryRows(3, 203));
        add("intercept_long_block", 3, 4, true, true, ordinaryCategoryRows(4, 203), Design::INTERCEPT);
        add("weights_and_frequencies", 3, 3, false, true,
            withRows(ordinaryCategoryRows(3, 21), {{2, categoryRow({1, 2, 0}, 0.5, 2.5)}, {3, categoryRow({0, 1, 1}, 0.1, 0.25, 3.0)},
                                           {9, categoryRow({2, 0, 1}, 0.2, 1.0, 0.0)}, {12, categoryRow({3, 1, 0}, -1.0, 0.5, 2.0)}}));
        add("weights_in_every_row", 2, 4, true, true, runtest::weightedRows(ordinaryCategoryRows(4, 24)));
        add("zero_and_missing_weights", 2, 3, false, true,
            withRows(ordinaryCategoryRows(3, 17), {{0, categoryRow({1, 0, 2}, 0.5, 0.0)}, {5, categoryRow({0, 1, 1}, 0.1, -1.0)},
                                           {16, categoryRow({2, 2, 0}, 0.2, MISSING_DOT)}}));
        add("invalid_rows", 3, 3, true, true,
            withRows(ordinaryCategoryRows(3, 13), {{1, categoryRow({1, 0}, 0.5, 1.0, 1.0, 2.0, 0)}, {12, categoryRow({0, 2}, 0.5, 1.0, 1.0, 3.0, 0)}}));
        add("missing_first_count_fails", 2, 3, false, true, withRows(ordinaryCategoryRows(3, 12), {{9, categoryRow({MISSING_DOT, 1, 1}, 0.5)}}));
        add("missing_later_count_fails", 2, 4, false, true, withRows(ordinaryCategoryRows(4, 12), {{7, categoryRow({1, 2, MISSING_DOT, 0}, 0.5)}}));
        add("missing_trials_fails", 2, 3, true, true, withRows(ordinaryCategoryRows(3, 11), {{5, categoryRow({1, 0}, 0.5, 1.0, 1.0, MISSING_DOT)}}));
        add("missing_frequency_fails", 3, 3, false, true, withRows(ordinaryCategoryRows(3, 11), {{7, categoryRow({1, 0, 1}, 0.5, 1.0, MISSING_DOT)}}));
        add("missing_design_fails", 2, 3, false, true, withRows(ordinaryCategoryRows(3, 11), {{6, categoryRow({1, 1, 1}, kNaN)}}));
        // A last count below 0 (trials less than the others' sum), and predictors whose
        // probabilities round to 0 and 1.
        add("negative_last_count", 2, 3, true, true, withRows(ordinaryCategoryRows(3, 13), {{4, categoryRow({2, 1}, 0.3, 1.0, 1.0, 2.0)}}));
        add("far_out_predictors", 2, 3, false, true,
            withRows(ordinaryCategoryRows(3, 13), {{2, categoryRow({0, 1, 2}, 60.0)}, {3, categoryRow({1, 0, 0}, -70.0)},
                                           {6, categoryRow({2, 1, 0}, 900.0)}, {7, categoryRow({0, 0, 3}, -900.0)}}));
        // More category blocks than components: 22 and 21 of them.
        add("twelve_categories", 2, 12, false, true, ordinaryCategoryRows(12, 29));
        add("eight_categories_three_components", 3, 8, true, true, runtest::weightedRows(ordinaryCategoryRows(8, 26)));
        add("single_component", 1, 4, true, true, ordinaryCategoryRows(4, 23));
        // Rows of counts near 1e15 among ordinary ones, one with a small count beside its
        // huge ones: the multinomial takes such rows in its deviance form.
        if (d == DIST_MULTINOMIAL) add("counts_near_1e15", 2, 3, true, true, hugeCountRows());

        // The cumulative logit: differences of successive logistics.
        cumulative("three_categories", 2, 3, false, ordinaryCategoryRows(3, 23));
        cumulative("two_categories", 3, 2, true, ordinaryCategoryRows(2, 23));
        cumulative("single_component", 1, 4, true, ordinaryCategoryRows(4, 23));
        cumulative("four_categories_three_components", 3, 4, false, ordinaryCategoryRows(4, 23));
        cumulative("intercept_long_block", 2, 4, true, ordinaryCategoryRows(4, 203), Design::INTERCEPT);
        cumulative("eleven_categories", 2, 11, false, runtest::weightedRows(ordinaryCategoryRows(11, 26)));
        cumulative("weights_and_frequencies", 3, 3, true,
                   withRows(ordinaryCategoryRows(3, 21), {{2, categoryRow({1, 2}, 0.5, 2.5, 1.0, 4.0)}, {3, categoryRow({0, 1}, 0.1, 0.25, 3.0, 1.0)},
                                                  {9, categoryRow({2, 0}, 0.2, 1.0, 0.0, 2.0)}}));
        cumulative("zero_and_missing_weights", 2, 3, false,
                   withRows(ordinaryCategoryRows(3, 17), {{0, categoryRow({1, 0, 2}, 0.5, 0.0)}, {5, categoryRow({0, 1, 1}, 0.1, -1.0)},
                                                  {16, categoryRow({2, 2, 0}, 0.2, MISSING_DOT)}}));
        cumulative("invalid_rows", 2, 4, true,
                   withRows(ordinaryCategoryRows(4, 13), {{1, categoryRow({1, 0, 0}, 0.5, 1.0, 1.0, 2.0, 0)}, {12, categoryRow({0, 2, 1}, 0.5, 1.0, 1.0, 3.0, 0)}}));
        cumulative("missing_count_fails", 2, 4, false, withRows(ordinaryCategoryRows(4, 12), {{7, categoryRow({1, 2, MISSING_DOT, 0}, 0.5)}}));
        cumulative("negative_last_count", 2, 3, true, withRows(ordinaryCategoryRows(3, 13), {{4, categoryRow({2, 1}, 0.3, 1.0, 1.0, 2.0)}}));
        // Predictors out of order (negative probabilities, which the Dirichlet-multinomial's
        // support refuses), far enough out that (1 + e^-eta)^2 would overflow, and past
        // where e^-eta overflows (a missing slope: the gradient fails there).
        cumulative("predictors_out_of_order", 2, 3, false,
                   withRows(ordinaryCategoryRows(3, 13), {{2, categoryRow({0, 1, 2}, -40.0)}, {5, categoryRow({1, 0, 1}, -70.0)}}));
        cumulative("predictors_far_out", 2, 3, false, withRows(ordinaryCategoryRows(3, 13), {{6, categoryRow({1, 0, 2}, -3000.0)}}));
        cumulative("predictors_past_the_exponential", 2, 3, false,
                   withRows(ordinaryCategoryRows(3, 13), {{3, categoryRow({2, 1, 0}, 60.0)}, {9, categoryRow({0, 1, 1}, -7000.0)}}));
    }
    return all;
}

constexpr double kUlps = 16;

class CategoryBlockCases : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(CategoryBlockCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const CategoryCase& c = GetParam();
    CategoryBlocks runs(c.dist, c.K, c.m, c.trials, c.withConstant, c.design, c.link);
    const CategoryBlocks::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses, c.withConstant), kUlps);
}

TEST_P(CategoryBlockCases, PackedRowsGiveTheStoredRowsSums)
{
    const CategoryCase& c = GetParam();
    CategoryBlocks runs(c.dist, c.K, c.m, c.trials, c.withConstant, c.design, c.link);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

// After a block taken in runs, in either build, in an objective and a gradient pass, the
// workspace and the blocks hold the last row's values as the general path leaves them,
// for the posterior probabilities and the diagnostics that read them next.
TEST_P(CategoryBlockCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const CategoryCase& c = GetParam();
    CategoryBlocks runs(c.dist, c.K, c.m, c.trials, c.withConstant, c.design, c.link);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

TEST_P(CategoryBlockCases, APassOnASmallStackGivesTheSameSums)
{
    const CategoryCase& c = GetParam();
    CategoryBlocks runs(c.dist, c.K, c.m, c.trials, c.withConstant, c.design, c.link);
    kerneltest::expectTheSameOnASmallStack(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CategoryBlockCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CategoryCase>& info) { return info.param.name; });

// The objective of a pass in runs is the mixture log likelihood written from the
// densities' definitions, and its gradient the objective's derivative (central
// differences in every parameter), in both builds.
TEST(CategoryBlocks, ObjectiveIsTheMixtureLikelihoodAndGradientItsDerivative)
{
    struct Shape {
        int32_t K, m;
        bool trials;
        uint32_t link;
    };
    const Shape shapes[] = {{2, 3, false, LINK_LOGIT},           {3, 4, true, LINK_LOGIT},
                            {3, 3, false, LINK_LOGIT},           {1, 3, false, LINK_LOGIT},
                            {3, 7, false, LINK_LOGIT},           {2, 3, false, LINK_CUMULATIVE_LOGIT},
                            {3, 4, true, LINK_CUMULATIVE_LOGIT}, {1, 4, false, LINK_CUMULATIVE_LOGIT},
                            {2, 2, true, LINK_CUMULATIVE_LOGIT}, {2, 10, false, LINK_CUMULATIVE_LOGIT}};
    for (const uint32_t dist : {DIST_MULTINOMIAL, DIST_DIRICHLET_MULTINOMIAL}) {
        for (const auto& [K, m, trials, link] : shapes) {
            SCOPED_TRACE(::testing::Message() << "distribution " << dist << ", K " << K << ", m " << m << ", link " << link);
            CategoryBlocks runs(dist, K, m, trials, true, Design::NONE, link);
            std::vector<CategoryRow> rows = ordinaryCategoryRows(m, 27);
            rows[3].w = 2.0;
            rows[4].f = 3.0;
            rows[10].w = 0.5;
            runtest::expectRunsGiveTheObjective(runs, rows, runs.referenceObjective(rows, true));
            runtest::expectGradientIsTheDerivative(runs, rows);
        }
    }
}

// Rows whose cumulative predictors lie far below 0 (about -360 and beyond, where
// (1 + e^-eta)^2 would leave the double range): a gradient pass in runs in both builds,
// and the general way, raises neither the overflow nor the divide-by-zero flag, which a
// worker takes for a failed pass, and its gradient is finite.
TEST(CategoryBlocks, FarOutCumulativePredictorsRaiseNoFault)
{
    for (const uint32_t dist : {DIST_MULTINOMIAL, DIST_DIRICHLET_MULTINOMIAL}) {
        CategoryBlocks runs(dist, 2, 3, false, true, Design::NONE, LINK_CUMULATIVE_LOGIT);
        const std::vector<CategoryRow> rows =
            withRows(ordinaryCategoryRows(3, 16), {{3, categoryRow({1, 0, 2}, -3000.0)}, {6, categoryRow({0, 2, 1}, -2500.0)},
                                                   {10, categoryRow({1, 1, 1}, -2800.0)}});
        SCOPED_TRACE(::testing::Message() << "distribution " << dist);
        runtest::expectGradientPassRaisesNoFault(runs, rows, FE_OVERFLOW | FE_DIVBYZERO);
    }
}

// Multinomial rows whose cumulative predictors lie far above 0 (about 40 to 110), where
// the empty categories after the first have probabilities that round to 0: a gradient pass in runs (every row taken there)
// and the general way raises neither the invalid nor the divide-by-zero flag, succeeds,
// and its gradient is the central difference of the clamped objective.
TEST(CategoryBlocks, ProbabilitiesRoundingTo0GiveTheClampedObjectivesDerivative)
{
    CategoryBlocks runs(DIST_MULTINOMIAL, 2, 3, false, true, Design::NONE, LINK_CUMULATIVE_LOGIT);
    const std::vector<CategoryRow> rows =
        withRows(ordinaryCategoryRows(3, 16), {{3, categoryRow({2, 0, 0}, 600.0)}, {6, categoryRow({1, 0, 0}, 700.0)},
                                               {10, categoryRow({3, 0, 0}, 650.0)}});
    runtest::expectGradientPassRaisesNoFault(runs, rows, FE_INVALID | FE_DIVBYZERO);
    runtest::expectGradientIsTheDerivative(runs, rows);
}

// Dirichlet-multinomial rows whose counted categories have probabilities far below
// epsilon (1e-14 to 1e-22, their Dirichlet parameters phi p below any digamma's reach
// near its pole at 0): a gradient pass in runs and the general way raises no fault and
// succeeds, both builds give what the general path gives, and the gradient is the central
// difference of the objective.
TEST(CategoryBlocks, DirichletMultinomialTinyProbabilitiesGiveTheObjectivesDerivative)
{
    CategoryBlocks runs(DIST_DIRICHLET_MULTINOMIAL, 2, 3, false, true);
    const std::vector<CategoryRow> rows =
        withRows(ordinaryCategoryRows(3, 16), {{3, categoryRow({1, 1, 0}, -40.0)}, {6, categoryRow({0, 2, 0}, -45.0)},
                                               {10, categoryRow({2, 1, 0}, -38.0)}});
    runtest::expectGradientPassRaisesNoFault(runs, rows, FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO);
    const CategoryBlocks::Sums general = runs.pass(rows, false);
    runtest::expectRunsAgree(runs, rows, general, runs.magnitudes(rows, general.statuses, true), kUlps);
    runtest::expectGradientIsTheDerivative(runs, rows);

    // On the cumulative logit the first component's second category has probabilities of
    // about 1e-14 and 1e-16 next to x = -36.67, where its two predictors meet; those carry
    // the rounding of a difference of logistics, so the runs are held to the general path
    // alone there.
    CategoryBlocks cumulative(DIST_DIRICHLET_MULTINOMIAL, 2, 3, false, true, Design::NONE, LINK_CUMULATIVE_LOGIT);
    const std::vector<CategoryRow> near =
        withRows(ordinaryCategoryRows(3, 16), {{3, categoryRow({1, 1, 0}, -36.6666666666)},
                                               {6, categoryRow({0, 2, 1}, -36.666666666666)}});
    runtest::expectGradientPassRaisesNoFault(cumulative, near, FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO);
    const CategoryBlocks::Sums nearGeneral = cumulative.pass(near, false);
    runtest::expectRunsAgree(cumulative, near, nearGeneral, cumulative.magnitudes(near, nearGeneral.statuses, true),
                             kUlps);
}

// The example of the definitions: counts (2, 0, 1), p = (0.5, 0.25): with one component
// dominating the mixture the objective is that component's log density.
TEST(CategoryBlocks, MultinomialExampleWithoutTrials)
{
    CategoryBlocks runs(DIST_MULTINOMIAL, 2, 3, false, true);
    // Component 0: predictors log 2 and 0 against the last category: p = (0.5, 0.25, 0.25).
    double* theta = runs.theta();
    std::fill(theta, theta + 8, 0.0);
    theta[0] = std::log(2.0);
    theta[8] = 40.0;  // the mixing logit: component 1's share e^-40
    runs.mixFromLogits();
    const std::vector<CategoryRow> rows(5, categoryRow({2, 0, 1}, 0.0));
    const CategoryBlocks::Sums at = runs.pass(rows, true);
    ASSERT_EQ(at.inRuns, 5);
    const double row = 2.0 * std::log(0.5) + std::log(0.25) + std::log(3.0);  // with the coefficient 3!/(2! 0! 1!)
    EXPECT_NEAR(at.objective, -5.0 * row, 1e-12);
}

// The kernel plans the objective and gradient passes of these shapes and no other: not
// a Hessian or a Pearson pass, a pass not prepared, the cumulative probit, a known
// component variable, rows narrower than the slots, more category blocks than it keeps.
TEST(CategoryBlocks, PlanNothingInPassesOfOtherShapes)
{
    CategoryBlocks runs(DIST_MULTINOMIAL, 2, 3, false, true);
    WorkerContext& w = runs.worker();
    alignas(64) uint8_t plan[TASK_RUN_PLAN_BYTES];
    EXPECT_TRUE(kerneltest::plansPass(w, TASK_GRADIENT, kWidth));
    EXPECT_TRUE(kerneltest::plansPass(w, TASK_OBJECTIVE, kWidth));
    EXPECT_FALSE(kerneltest::plansPass(w, TASK_HESSIAN, kWidth));
    EXPECT_FALSE(kerneltest::plansPass(w, TASK_PEARSON, kWidth));
    EXPECT_FALSE(kerneltest::plansPass(w, TASK_GRADIENT, 16));
    EXPECT_FALSE(likPlanBlockRuns(&w, kWidth, plan));
    w.state->componentVariable = reinterpret_cast<VariableInfo*>(&w);
    EXPECT_FALSE(kerneltest::plansPass(w, TASK_GRADIENT, kWidth));
    w.state->componentVariable = nullptr;
    auto* model = const_cast<ModelRecord*>(w.workspace->blocks[0].model);
    model->spec.link = LINK_CUMULATIVE_PROBIT;
    EXPECT_FALSE(kerneltest::plansPass(w, TASK_GRADIENT, kWidth));
    model->spec.link = LINK_LOGIT;

    // 5 components of 12 categories: 55 predictors, within what the kernel keeps; 6 of
    // them: 66.
    for (const auto& [K, fits] : {std::pair{5, true}, std::pair{6, false}}) {
        CategoryBlocks wide(DIST_MULTINOMIAL, K, kMostCategories, false, true);
        EXPECT_EQ(kerneltest::plansPass(wide.worker(), TASK_GRADIENT, kWidth), fits) << K;
    }
}

}  // namespace
