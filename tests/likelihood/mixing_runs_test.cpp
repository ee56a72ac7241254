// Runs of normal regressions whose mixing probabilities have covariates (a probability
// model with design values in each row), in both builds of their kernel, against the
// general path: for a table of blocks (two to four components, one or two covariates,
// the logistic and other links of two components, weights, frequencies, rows the fit
// leaves out, rows invalid for the model, missing and overflowing covariates, certain
// components) the worker's way of taking a block gives the general path's objective,
// gradient, component log likelihoods and, in a Hessian pass, Hessian within a few ulps
// of the sums' magnitude and fails at the same row. The objective is the mixture log
// likelihood written here from closed forms, the gradient its derivative and the Hessian
// the gradient's by central differences.
#include <gtest/gtest.h>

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
#include "likelihood/row_runs.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/closed_form_moments.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The probability model's power on the power link: pi_0 = sqrt(eta).
constexpr double kMixingPower = 2.0;

// A stored row: response, weight, frequency, the regression's design (1, x), the
// probability model's design (1, z1, z2), the models' validity marks and their offsets
// (read only when the fixture lends the worker offsets).
struct MixingRow {
    double y, w, f, one, x, zOne, z1, z2;
    uint8_t valid[8];
    double offset, probOffset;
};
static_assert(sizeof(MixingRow) == 88);

MixingRow row(double y, double x, double z1, double z2 = 0.0, double w = 1.0, double f = 1.0, uint8_t valid = 1)
{
    return {y, w, f, 1.0, x, 1.0, z1, z2, {valid, 1, 0, 0, 0, 0, 0, 0}, 0.0, 0.0};
}

std::vector<MixingRow> ordinaryRows(int32_t n)
{
    std::vector<MixingRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -2.0 + 0.37 * i, z1 = std::sin(0.7 * i), z2 = 0.5 * std::cos(1.3 * i);
        const double y = i % 3 ? 1.0 + 2.0 * x + 0.3 * std::sin(i) : -1.0 - x + 0.2 * std::cos(i);
        rows.push_back(row(y, x, z1, z2));
    }
    return rows;
}

using runtest::Design;
using runtest::weightedRows;
using runtest::withRows;

using closedform::twoComponentProbability;

// K normal regressions on (1, x) with their own variances, and a probability model of m
// design values (1, z1 and, for m = 3, z2) on its link: parameters the K regressions'
// means, their variances, then the K - 1 blocks of m coefficients of the mixing.
class MixingRuns {
public:
    // With dist DIST_POISSON or DIST_GAMMA, regressions of that family on the log link
    // (the Poisson's variances unused, the gamma's its shapes); DIST_TRUNCATED_NORMAL,
    // normal regressions truncated to [-1, 9]. With offsets, the regressions have the
    // rows' offsets.
    MixingRuns(int32_t K, int32_t m, uint32_t link, bool weighted = true, bool counted = true,
               Design design = Design::INTERCEPT, uint32_t dist = DIST_NORMAL, bool offsets = false)
        : K_(K),
          offsets_(offsets),
          m_(m),
          p_(3 * K + (K - 1) * m),
          f_(K, p_, K),
          model_(liktest::makeModel(dist, dist == DIST_POISSON || dist == DIST_GAMMA ? LINK_LOG : LINK_IDENTITY)),
          prob_(liktest::makeModel(DIST_MULTINOMIAL, link, 2)),
          design_(Design::NONE),
          probDesign_(design)
    {
        const bool scaleFree = dist == DIST_POISSON || dist == DIST_UNIFORM;
        model_.hasScale = scaleFree ? 0 : 1;
        // The uniform's components read no coefficients: the odd ones of a statement of
        // bounds [0, 6], the others of [-5, 10].
        model_.hasEffects = dist == DIST_UNIFORM ? 0 : 1;
        model_.spec.uniformLower = -5.0;
        model_.spec.uniformUpper = 10.0;
        // The Poisson's and the uniform's variances are no parameters of their blocks:
        // their descriptors name none.
        for (int32_t c = 0; c < K; ++c)
            for (int32_t i = 0; i < 2; ++i) descriptors_.push_back(parameterDescriptor(c, i, PARM_MEAN));
        for (int32_t c = 0; c < K; ++c) descriptors_.push_back(parameterDescriptor(model_.hasScale ? c : -1, -1, PARM_SCALE));
        for (int32_t j = 0; j < K - 1; ++j)
            for (int32_t i = 0; i < m; ++i) descriptors_.push_back(parameterDescriptor(j, i, PARM_MIXING));
        runtest::lendHessian(f_.workspace, hessian_, descriptors_);
        model_.spec.truncLower = -1.0;
        model_.spec.truncUpper = 9.0;
        scales_.assign(3 * static_cast<size_t>(K), 0.0);
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        narrow_ = model_;
        narrow_.spec.uniformLower = 0.0;
        narrow_.spec.uniformUpper = 6.0;
        f_.state.constantMixing = 0;
        prob_.spec.isProbabilityModel = 1;
        prob_.spec.linkPower = link == LINK_POWER ? kMixingPower : 0.0;
        prob_.meanOffset = 3 * K;
        prob_.meanParams = m;
        probDesign_.lendTo(prob_, design);
        f_.state.probabilityModel = &prob_;
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
        runtest::lendOffsets(w, model_, &buffer_, &offsetVariable_, offsets);
        w.probX = &buffer_.zOne;
        if (!weighted) w.weight = nullptr;
        if (!counted) w.frequency = nullptr;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, dist == DIST_UNIFORM && c % 2 ? &narrow_ : &model_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.scaleOffset = 2 * K + c;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(c)];
            b.modelIndex = 0;
        }
        // Regressions 1 + 2x, -1 - x, 3 + 0.5x and 0.5 + x with variances 1, 1.5, 0.7 and
        // 2; mixing predictors 0.3 + 0.8 z1 - 0.5 z2, -0.2 - 0.6 z1 + 0.4 z2 and 0.1 + 0.2 z1;
        // on the identity link 0.5 + 0.2 z1 + 0.1 z2, on the log link -0.9 + 0.3 z1 + 0.2 z2,
        // inside (0, 1) and below 0 for every row of ordinaryRows; on the power link
        // 0.3 + 0.1 z1 + 0.05 z2 in (0, 1), whose square root is pi_0; on the reciprocal
        // links 2.5 + 0.5 z1 + 0.2 z2, above 1.
        const double means[] = {1.0, 2.0, -1.0, -1.0, 3.0, 0.5, 0.5, 1.0};
        const double variances[] = {1.0, 1.5, 0.7, 2.0};
        double gammas[3][3] = {{0.3, 0.8, -0.5}, {-0.2, -0.6, 0.4}, {0.1, 0.2, 0.0}};
        const double identity[3] = {0.5, 0.2, 0.1}, logarithm[3] = {-0.9, 0.3, 0.2};
        const double power[3] = {0.3, 0.1, 0.05}, reciprocal[3] = {2.5, 0.5, 0.2};
        if (link == LINK_IDENTITY) std::copy(identity, identity + 3, gammas[0]);
        if (link == LINK_LOG) std::copy(logarithm, logarithm + 3, gammas[0]);
        if (link == LINK_POWER) std::copy(power, power + 3, gammas[0]);
        if (link == LINK_RECIPROCAL || link == LINK_RECIPROCAL_SQUARE) std::copy(reciprocal, reciprocal + 3, gammas[0]);
        double* theta = f_.parameters.get();
        for (int32_t c = 0; c < K; ++c) {
            theta[2 * c] = means[2 * c];
            theta[2 * c + 1] = means[2 * c + 1];
            theta[2 * K + c] = variances[c];
        }
        for (int32_t j = 0; j < K - 1; ++j)
            for (int32_t i = 0; i < m; ++i) theta[3 * K + j * m + i] = gammas[j][i];
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    // Each row works out its own probabilities: nothing to do when the parameters change.
    void mixFromLogits() {}

    using Sums = runtest::PassSums;

    Sums pass(const std::vector<MixingRow>& rows, bool runs)
    {
        likPreparePass(&f_.worker);
        EXPECT_EQ(f_.workspace.plainRows, 2);
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }

    Sums packedPass(const std::vector<MixingRow>& rows)
    {
        return runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows);
    }

    // The rows of a Hessian pass; with `packed`, the runs take the rows packed.
    runtest::HessianSums hessianPass(const std::vector<MixingRow>& rows, bool runs, bool packed = false)
    {
        return runtest::hessianPassOver(f_.worker, &buffer_, gradient_, hessian_, rows, runs, packed);
    }

    Sums magnitudes(const std::vector<MixingRow>& rows) { return runtest::passMagnitudes(*this, rows, p_, K_); }

    // What the last row of a pass leaves: each component's log density, log joint value,
    // relative weight, predictor and derivatives, the row's log likelihood and sigma,
    // then its prior probabilities, their packed Jacobian and d2pi_0/deta2.
    std::vector<double> lastRowValues() const
    {
        std::vector<double> values = runtest::lastRowValues(f_, K_, [](const ComponentBlock& b) -> std::vector<double> {
            return {b.eta, b.d1, b.d2, b.scaleScratch[0], b.scaleScratch[1], b.scaleScratch[2]};
        });
        values.insert(values.end(), f_.priorMixing.get(), f_.priorMixing.get() + K_);
        values.insert(values.end(), f_.jacobian.get(), f_.jacobian.get() + K_ * (K_ + 1) / 2);
        values.push_back(f_.workspace.mixingSecond);
        return values;
    }

    // The objective written from closed forms: minus the sum over the rows of nu times
    // log sum_k pi_k(z) f_k(y), with pi_k the link's inverse of two components or the
    // softmax of the predictors against the last component, and f_k
    // the normal density of variance phi_k / w.
    double closedFormObjective(const std::vector<MixingRow>& rows) const
    {
        const double* theta = f_.parameters.get();
        long double total = 0.0L;
        for (const MixingRow& r : rows) {
            const double z[3] = {r.zOne, r.z1, r.z2};
            long double eta[4] = {}, pi[4] = {};
            for (int32_t j = 0; j < K_ - 1; ++j)
                for (int32_t i = 0; i < m_; ++i) eta[j] += static_cast<long double>(theta[3 * K_ + j * m_ + i]) * z[i];
            if (K_ == 2) {
                pi[0] = twoComponentProbability(prob_.spec.link, eta[0], prob_.spec.linkPower);
            } else {
                long double sum = 1.0L;
                for (int32_t j = 0; j < K_ - 1; ++j) sum += std::exp(eta[j]);
                for (int32_t j = 0; j < K_ - 1; ++j) pi[j] = std::exp(eta[j]) / sum;
                pi[K_ - 1] = 1.0L / sum;
            }
            if (K_ == 2) pi[1] = 1.0L - pi[0];
            long double mixture = 0.0L;
            for (int32_t k = 0; k < K_; ++k) {
                const long double v = theta[2 * K_ + k] / r.w;
                const long double e = r.y - (theta[2 * k] + theta[2 * k + 1] * r.x + (offsets_ ? r.offset : 0.0));
                mixture += pi[k] * std::exp(-e * e / (2.0L * v)) / std::sqrt(2.0L * 3.14159265358979323846L * v);
            }
            total -= r.f * std::log(mixture);
        }
        return static_cast<double>(total);
    }

    WorkerContext& worker() { return f_.worker; }
    ModelRecord& probabilityModel() { return prob_; }

private:
    int32_t K_;
    bool offsets_;
    int32_t m_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_, prob_, narrow_;
    runtest::DesignRecord design_, probDesign_;
    MixingRow buffer_{};
    VariableInfo offsetVariable_{};
    std::vector<double> arrays_, gradient_, scales_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
};

struct MixingCase {
    const char* name;
    int32_t K, m;
    uint32_t link;
    std::vector<MixingRow> rows;
    bool weighted = true;
    bool counted = true;
    Design design = Design::INTERCEPT;
    bool probabilities = true;  // every row's mixing probabilities lie in (0, 1)
    bool offsets = false;       // the regressions have the rows' offsets
};

void PrintTo(const MixingCase& c, std::ostream* out) { *out << c.name; }

const MixingCase kCases[] = {
    {"two_components_one_covariate", 2, 2, LINK_LOGIT, ordinaryRows(23)},
    {"three_components_two_covariates", 3, 3, LINK_LOGIT, ordinaryRows(23)},
    {"four_components_one_covariate", 4, 2, LINK_GENERALIZED_LOGIT, ordinaryRows(29)},
    {"two_components_two_covariates", 2, 3, LINK_GENERALIZED_LOGIT, ordinaryRows(23)},
    {"two_components_probit", 2, 2, LINK_PROBIT, ordinaryRows(23)},
    {"two_components_cloglog", 2, 3, LINK_CLOGLOG, weightedRows(ordinaryRows(21))},
    {"weights_and_frequencies", 3, 3, LINK_LOGIT,
     withRows(weightedRows(ordinaryRows(21)), {{2, row(1.0, 0.5, 0.2, 0.1, 2.5)}, {3, row(-0.4, 0.1, -0.3, 0.0, 0.25, 3.0)},
                                                {9, row(2.0, 0.2, 0.4, 0.2, 1.0, 0.0)}})},
    {"left_out_rows", 2, 2, LINK_LOGIT,
     withRows(ordinaryRows(17), {{0, row(1.0, 0.5, 0.1, 0.0, 0.0)}, {5, row(0.3, 0.1, 0.2, 0.0, -1.0)},
                                 {16, row(2.0, 0.2, 0.3, 0.0, MISSING_DOT)}})},
    {"invalid_rows", 3, 2, LINK_LOGIT,
     withRows(ordinaryRows(15), {{1, row(1.0, 0.5, 0.1, 0.0, 1.0, 1.0, 0)}, {12, row(3.0, 0.5, 0.2, 0.0, 1.0, 1.0, 0)}})},
    {"missing_covariate_fails", 2, 2, LINK_LOGIT, withRows(ordinaryRows(13), {{7, row(1.0, 0.5, MISSING_DOT)}})},
    {"missing_second_covariate_fails", 3, 3, LINK_LOGIT, withRows(ordinaryRows(13), {{9, row(1.0, 0.5, 0.3, kNaN)}})},
    {"probit_missing_covariate_fails", 2, 2, LINK_PROBIT, withRows(ordinaryRows(13), {{6, row(1.0, 0.5, kNaN)}})},
    // A predictor above the exponential's range fails the row; one of 1e4 below it gives a
    // probability of 0 whose logarithm is clamped.
    {"overflowing_predictor_fails", 3, 2, LINK_LOGIT,
     withRows(ordinaryRows(13), {{3, row(1.0, 0.5, -1.0e4)}, {8, row(1.0, 0.5, 1.0e4)}})},
    // Predictors of +-80 and -800 make a component's probability 1 - 1e-35, 0 and e^-800 = 0:
    // the general path's other form of the two-component term.
    {"certain_components", 2, 2, LINK_LOGIT,
     withRows(ordinaryRows(19), {{2, row(1.0, 0.5, 100.0)}, {5, row(-1.0, 0.5, -100.0)}, {11, row(0.0, 0.5, -1000.0)}})},
    {"certain_components_probit", 2, 2, LINK_PROBIT,
     withRows(ordinaryRows(19), {{2, row(1.0, 0.5, 100.0)}, {5, row(-1.0, 0.5, -100.0)}, {11, row(0.0, 0.5, -1000.0)}})},
    {"long_block", 2, 2, LINK_LOGIT, ordinaryRows(203)},
    {"long_block_three_components", 3, 3, LINK_LOGIT, weightedRows(ordinaryRows(203))},
    {"unweighted_uncounted", 2, 2, LINK_LOGIT, ordinaryRows(41), false, false},
    {"unweighted_three_components", 3, 3, LINK_LOGIT,
     withRows(ordinaryRows(37), {{4, row(1.0, 0.5, 0.1, 0.0, 1.0, 2.0)}, {6, row(60.0, 0.0, 0.3)}}), false},
    // A probability model without an intercept: its design values are packed whole.
    {"mixing_design_without_intercept", 3, 3, LINK_LOGIT, ordinaryRows(23), true, true, Design::NO_INTERCEPT},
    {"two_components_identity", 2, 3, LINK_IDENTITY, weightedRows(ordinaryRows(23))},
    {"two_components_log", 2, 2, LINK_LOG, ordinaryRows(23)},
    {"two_components_cumulative_logit", 2, 3, LINK_CUMULATIVE_LOGIT, weightedRows(ordinaryRows(21))},
    {"two_components_cumulative_probit", 2, 2, LINK_CUMULATIVE_PROBIT, ordinaryRows(19)},
    {"two_components_cumulative_loglog", 2, 3, LINK_CUMULATIVE_LOGLOG, ordinaryRows(19)},
    {"two_components_power", 2, 3, LINK_POWER, weightedRows(ordinaryRows(23))},
    {"two_components_reciprocal", 2, 2, LINK_RECIPROCAL, ordinaryRows(23)},
    {"two_components_reciprocal_square", 2, 3, LINK_RECIPROCAL_SQUARE, weightedRows(ordinaryRows(21))},
    // z1 = -4 gives the power link's predictor -0.1, whose clamped logarithm makes pi_0 0;
    // z1 = -3.2 the reciprocal link's 0.9, a probability above 1 (the other below 0)
    // taken with the clamped logarithm; z1 = -20 its -7.5, a negative probability; z1 =
    // -5 its 0, which has no inverse: the row fails.
    {"power_negative_predictor", 2, 2, LINK_POWER, withRows(ordinaryRows(13), {{6, row(1.0, 0.5, -4.0)}}), true, true,
     Design::INTERCEPT, false},
    {"reciprocal_zero_predictor_fails", 2, 2, LINK_RECIPROCAL, withRows(ordinaryRows(13), {{7, row(1.0, 0.5, -5.0)}})},
    {"reciprocal_outside_the_unit_interval", 2, 2, LINK_RECIPROCAL,
     withRows(ordinaryRows(15), {{3, row(1.0, 0.5, -3.2)}, {9, row(-1.0, 0.5, -20.0)}}), true, true,
     Design::INTERCEPT, false},
    {"identity_missing_covariate_fails", 2, 2, LINK_IDENTITY, withRows(ordinaryRows(13), {{6, row(1.0, 0.5, kNaN)}})},
    // e^(-0.9 + 0.3e4) overflows: the row fails.
    {"log_overflowing_predictor_fails", 2, 2, LINK_LOG, withRows(ordinaryRows(13), {{5, row(1.0, 0.5, 1.0e4)}})},
    // Predictors 1.1 and -0.3 on the identity link: a probability below 0 whose logarithm
    // is clamped, the other above 1.
    {"identity_outside_the_unit_interval", 2, 2, LINK_IDENTITY,
     withRows(ordinaryRows(15), {{3, row(1.0, 0.5, 3.0)}, {7, row(-1.0, 0.5, -4.0)}}), true, true, Design::INTERCEPT,
     false},
    {"components_far_apart", 2, 2, LINK_LOGIT,
     withRows(ordinaryRows(9), {{4, row(60.0, 0.0, 0.5)}, {5, row(-45.0, 1.0, -0.5)}, {6, row(1.0e3, -2.0, 0.1)}})},
    // Regressions with offsets: stored and packed, rows left out, a missing offset that
    // fails its row.
    {"offsets", 2, 2, LINK_LOGIT, runtest::withOffsets(ordinaryRows(23)), true, true, Design::INTERCEPT, true, true},
    {"offsets_three_components_long_block", 3, 3, LINK_LOGIT, runtest::withOffsets(weightedRows(ordinaryRows(203))), true, true,
     Design::INTERCEPT, true, true},
    {"offsets_probit_unweighted", 2, 2, LINK_PROBIT,
     runtest::withOffsets(withRows(ordinaryRows(23), {{4, row(1.0, 0.5, 0.1, 0.0, 1.0, 1.0, 0)}})), false, true,
     Design::INTERCEPT, true, true},
    {"offsets_cumulative_logit", 2, 3, LINK_CUMULATIVE_LOGIT, runtest::withOffsets(weightedRows(ordinaryRows(21))), true, true,
     Design::INTERCEPT, true, true},
    {"offsets_missing_fails", 3, 2, LINK_LOGIT, runtest::withOffsets(ordinaryRows(13), {{7, MISSING_DOT}}), true, true,
     Design::INTERCEPT, true, true},
};

class MixingRunCases : public ::testing::TestWithParam<MixingCase> {};

// The worker's way of taking a block, in both builds, gives the general path's sums and
// fails at the same row; the two builds agree with each other.
TEST_P(MixingRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const MixingCase& c = GetParam();
    MixingRuns runs(c.K, c.m, c.link, c.weighted, c.counted, c.design, DIST_NORMAL, c.offsets);
    const MixingRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows), 16);
}

// The Hessian pass in runs, in both builds, gives the general path's Hessian, objective
// and gradient within 32 ulps of the Hessian sums' magnitude and fails at the same row.
TEST_P(MixingRunCases, HessianRunsGiveWhatTheGeneralPathGives)
{
    const MixingCase& c = GetParam();
    MixingRuns runs(c.K, c.m, c.link, c.weighted, c.counted, c.design, DIST_NORMAL, c.offsets);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows), 32);
}

// Packed rows are taken as the stored rows are, in gradient and Hessian passes: the same
// rows in runs, the same rows failing and the same sums to the last bit, in either build.
TEST_P(MixingRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const MixingCase& c = GetParam();
    MixingRuns runs(c.K, c.m, c.link, c.weighted, c.counted, c.design, DIST_NORMAL, c.offsets);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

// After a block of a gradient or a Hessian pass, the workspace and the blocks hold the
// last row's values (its prior probabilities and their derivatives too) as the general
// path leaves them.
TEST_P(MixingRunCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const MixingCase& c = GetParam();
    MixingRuns runs(c.K, c.m, c.link, c.weighted, c.counted, c.design, DIST_NORMAL, c.offsets);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, MixingRunCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MixingCase>& info) { return std::string(info.param.name); });

// The objective of a block taken whole in runs is minus the mixture log likelihood
// written from closed forms (the softmax or the link's inverse of the mixing predictors),
// in both builds.
TEST(MixingRuns, ObjectiveIsTheMixtureLogLikelihood)
{
    for (const MixingCase& c : kCases) {
        if (!c.weighted || !c.counted || !c.probabilities) continue;  // the closed form reads both slots
        MixingRuns runs(c.K, c.m, c.link, c.weighted, c.counted, c.design, DIST_NORMAL, c.offsets);
        if (runs.pass(c.rows, false).statuses.back() != 0) continue;
        // The rows the fit takes: weight positive, valid for the model.
        std::vector<MixingRow> rows;
        for (const MixingRow& r : c.rows)
            if (!engIsMissing(r.w) && r.w > 0.0 && r.valid[0]) rows.push_back(r);
        const double expected = runs.closedFormObjective(rows);
        for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            FeatureWordScope scope(word);
            const MixingRuns::Sums sums = runs.pass(rows, true);
            EXPECT_EQ(sums.inRuns, static_cast<int64_t>(rows.size())) << c.name;
            EXPECT_NEAR(sums.objective, expected, 1e-11 * (1.0 + std::fabs(expected))) << c.name << " word " << word;
        }
    }
}

// The gradient of a pass taken in runs is the derivative of its objective, and the
// Hessian of a Hessian pass in runs the derivative of the gradient: central differences
// in every parameter (the mixing coefficients' too), in both builds.
TEST(MixingRuns, GradientAndHessianAreTheDerivatives)
{
    struct Case {
        int32_t K, m;
        uint32_t link;
        bool weighted, offsets = false;
    };
    for (const Case c : {Case{2, 2, LINK_LOGIT, true}, Case{3, 3, LINK_LOGIT, true}, Case{2, 3, LINK_PROBIT, true},
                         Case{4, 2, LINK_LOGIT, false}, Case{2, 2, LINK_CLOGLOG, false}, Case{2, 3, LINK_IDENTITY, true},
                         Case{2, 2, LINK_LOG, false}, Case{2, 3, LINK_CUMULATIVE_LOGIT, true}, Case{3, 3, LINK_LOGIT, true, true},
                         Case{2, 2, LINK_PROBIT, false, true}, Case{2, 3, LINK_POWER, true},
                         Case{2, 2, LINK_RECIPROCAL, false}, Case{2, 3, LINK_RECIPROCAL_SQUARE, true}}) {
        SCOPED_TRACE(::testing::Message() << "K " << c.K << " m " << c.m << " link " << c.link << " offsets " << c.offsets);
        MixingRuns runs(c.K, c.m, c.link, c.weighted, true, Design::INTERCEPT, DIST_NORMAL, c.offsets);
        std::vector<MixingRow> rows = c.weighted ? weightedRows(ordinaryRows(26)) : ordinaryRows(27);
        rows[5].f = 3.0;
        rows[8] = row(7.0, 0.0, 2.0, -1.0);
        rows = runtest::withOffsets(rows);
        runtest::expectGradientIsTheDerivative(runs, rows);
        runtest::expectHessianIsTheDerivative(runs, rows);
    }
}

// A pass whose probability model is asked about the rows' status words, and a pass
// whose probability model has an offset of its own, take their rows one at a time; the
// objective, gradient and Hessian passes of the same fit go in runs, with the
// regressions' offsets as well.
TEST(MixingRuns, PassesOutsideTheRunsGoRowByRow)
{
    MixingRuns runs(2, 2, LINK_LOGIT, true, true, Design::INTERCEPT, DIST_NORMAL, true);
    WorkerContext& w = runs.worker();
    const std::vector<MixingRow> rows = runtest::withOffsets(ordinaryRows(8));
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    constexpr int64_t width = sizeof(MixingRow);
    for (const int32_t task : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN}) {
        w.task = task;
        likPreparePass(&w);
        EXPECT_EQ(likPlainRowRun(&w, block, 8, width), 8) << task;
    }
    w.task = TASK_GRADIENT;
    int32_t status[2] = {0, 0};
    w.modelStatus = status;
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, width), 0);
    w.modelStatus = nullptr;
    VariableInfo probOffset{};
    runs.probabilityModel().offsetVariable = &probOffset;
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, width), 0);
    runs.probabilityModel().offsetVariable = nullptr;
    // Rows narrower than the stored row's slots.
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, width - 24), 0);
}

// The rows of another family go through its own kernel, each with its probabilities, in
// gradient and Hessian passes: Poisson and gamma regressions on the log link,
// truncated normal regressions and uniform components of two statements' bounds (whose
// rows read no coefficients or offsets), two components on each kind of mixing link (three on
// the logit), with a row out of support and a missing covariate that fails its row, and
// with offsets a missing offset that fails its row; the last row's values are the
// general path's.
TEST(MixingRuns, OtherFamiliesGiveWhatTheGeneralPathGives)
{
    std::vector<MixingRow> counts;
    for (int32_t i = 0; i < 31; ++i)
        counts.push_back(row(1.0 + static_cast<double>(i % 5), -1.0 + 0.1 * i, std::sin(0.7 * i), 0.3));
    counts = runtest::withOffsets(counts);
    struct Case {
        uint32_t dist;
        int32_t K;
        uint32_t link;
    };
    std::vector<Case> cases = {{DIST_POISSON, 3, LINK_LOGIT}, {DIST_GAMMA, 3, LINK_LOGIT}};
    for (const uint32_t dist : {DIST_POISSON, DIST_GAMMA, DIST_TRUNCATED_NORMAL, DIST_UNIFORM})
        for (const uint32_t link : {LINK_LOGIT, LINK_IDENTITY, LINK_LOG, LINK_PROBIT, LINK_CUMULATIVE_LOGIT,
                                    LINK_CUMULATIVE_CLOGLOG})
            cases.push_back({dist, 2, link});
    for (const auto& [dist, K, link] : cases) {
        SCOPED_TRACE(::testing::Message() << "distribution " << dist << " K " << K << " link " << link);
        for (const bool offsets : {false, true}) {
            SCOPED_TRACE(offsets ? "offsets" : "no offsets");
            MixingRuns runs(K, 3, link, true, true, Design::INTERCEPT, dist, offsets);
            for (const std::vector<MixingRow>& rows :
                 {counts, withRows(counts, {{4, row(-1.0, 0.5, 0.1)}}), withRows(counts, {{20, row(2.0, 0.5, kNaN)}}),
                  runtest::withOffsets(counts, {{9, MISSING_DOT}})}) {
                const MixingRuns::Sums general = runs.pass(rows, false);
                runtest::expectRunsAgree(runs, rows, general, runs.magnitudes(rows), 16);
                runtest::expectHessianRunsAgree(runs, rows, runs.magnitudes(rows), 32);
            }
            runtest::expectGradientIsTheDerivative(runs, counts);
            runtest::expectHessianIsTheDerivative(runs, counts);
            runtest::expectLastRowValuesAreTheGeneralPaths(runs, counts);
        }
    }
}

// Rows the general path leaves out (zero, negative and missing weight, missing response
// and frequency, invalid for the model) carrying probability-model values of +-1e300,
// whose probabilities would overflow on the probit links' densities and in the identity
// link's lg(1 - pi_0): the runs form no probability for them and so raise no flag the
// general path does not, in gradient and Hessian passes, both builds, for normal
// regressions (four rows in the lanes) and the families taken a row at a time.
TEST(MixingRuns, LeftOutRowsRaiseNoFlagTheGeneralPathDoesNot)
{
    const double huge = 1.0e300;
    for (const uint32_t dist : {DIST_NORMAL, DIST_POISSON}) {
        std::vector<MixingRow> rows = ordinaryRows(13);
        if (dist == DIST_POISSON)
            for (size_t i = 0; i < rows.size(); ++i) rows[i].y = static_cast<double>(i % 4);
        // Rows the weight leaves out, which the general path passes over whole, and rows
        // whose other values leave them out.
        const std::vector<MixingRow> byWeight = withRows(rows, {{1, row(1.0, 0.5, -huge, 0.0, MISSING_DOT)},
                                                                {5, row(1.0, 0.5, huge, 0.0, 0.0)},
                                                                {6, row(1.0, 0.5, -huge, 0.0, -2.0)}});
        const std::vector<MixingRow> byValues = withRows(rows, {{2, row(MISSING_DOT, 0.5, huge)},
                                                                {5, row(1.0, 0.5, huge, 0.0, 1.0, MISSING_DOT)},
                                                                {11, row(1.0, 0.5, -huge, 0.0, 1.0, 1.0, 0)}});
        for (const uint32_t link : {LINK_PROBIT, LINK_CUMULATIVE_PROBIT, LINK_IDENTITY, LINK_LOG, LINK_CLOGLOG,
                                    LINK_CUMULATIVE_LOGLOG, LINK_CUMULATIVE_LOGIT, LINK_LOGIT}) {
            SCOPED_TRACE(::testing::Message() << "distribution " << dist << " link " << link);
            MixingRuns runs(2, 2, link, true, true, Design::INTERCEPT, dist);
            runtest::expectRunsRaiseTheGeneralPathsFlags(runs, byWeight);
            runtest::expectRunsRaiseTheGeneralPathsFlags(runs, byValues);
        }
    }
}

// A packed row holds the probability model's design values beside the response model's
// slots: with an intercept, which the packing checks and leaves out, z1 (48) after the
// response, weight, frequency and regression design (0 to 40), 48 bytes; without one, its
// three values (40 to 64) join the range before them, 64 bytes.
TEST(MixingRuns, PackingHoldsTheProbabilityModelsDesignValues)
{
    struct Case {
        Design design;
        int32_t m;
        int64_t width;
    };
    for (const Case c : {Case{Design::INTERCEPT, 2, 48}, Case{Design::NO_INTERCEPT, 3, 64}}) {
        MixingRuns runs(2, c.m, LINK_LOGIT, true, true, c.design);
        WorkerContext& w = runs.worker();
        likPreparePass(&w);
        LikRunPacking packing;
        ASSERT_TRUE(likRunPacking(&w, sizeof(MixingRow), &packing));
        EXPECT_EQ(packing.width, c.width);
        EXPECT_EQ(packing.ones, c.design == Design::INTERCEPT ? 1 : 0);
        // A row whose intercept of the probability model is not 1 is packed to end a run.
        std::vector<MixingRow> rows = ordinaryRows(4);
        rows[2].zOne = 2.0;
        std::vector<uint8_t> packed(static_cast<size_t>(4 * packing.width));
        for (size_t r = 0; r < rows.size(); ++r)
            likPackRow(packing, reinterpret_cast<const uint8_t*>(&rows[r]), packed.data() + r * packing.width);
        EXPECT_EQ(likPackedRowRun(&w, packing, packed.data(), 4), c.design == Design::INTERCEPT ? 2 : 4);
    }
}

// A probability model with more design values than a run keeps sums for goes row by row
// in objective passes too (the lanes hold one value per design column), with the general
// path's objective.
constexpr int32_t kWideZ = LIK_RUN_SUMS + 44;
struct WideRow {
    double y, w, f, one, x, z[kWideZ];
    uint8_t valid[8];
};

TEST(MixingRuns, AWideProbabilityModelGoesRowByRow)
{
    const int32_t K = 2, m = kWideZ, p = 3 * K + (K - 1) * m;
    liktest::WorkerFixture f(K, p, K);
    ModelRecord model = liktest::makeModel(DIST_NORMAL, LINK_IDENTITY);
    ModelRecord prob = liktest::makeModel(DIST_MULTINOMIAL, LINK_LOGIT, 2);
    runtest::DesignRecord design(runtest::Design::NONE), probDesign(runtest::Design::INTERCEPT);
    model.hasScale = 1;
    std::vector<double> arrays, gradient, scales(3 * K, 0.0);
    runtest::fitRegressions(f, model, K, p, arrays, gradient);
    f.state.constantMixing = 0;
    prob.spec.isProbabilityModel = 1;
    prob.meanOffset = 3 * K;
    prob.meanParams = m;
    probDesign.lendTo(prob, runtest::Design::INTERCEPT);
    f.state.probabilityModel = &prob;
    WideRow buffer{};
    WorkerContext& w = f.worker;
    runtest::lendRowBuffer(w, &buffer);
    w.probX = &buffer.z[0];
    for (int32_t c = 0; c < K; ++c) {
        ComponentBlock& b = f.blocks[c];
        liktest::placeBlock(b, &model, &w, &buffer.one, 2, c, 0, c, 2 * c);
        b.scaleOffset = 2 * K + c;
        b.scaleScratch = &scales[3 * c];
        b.modelIndex = 0;
    }
    double* theta = f.parameters.get();
    const double means[] = {1.0, 2.0, -1.0, -1.0};
    for (int32_t i = 0; i < 4; ++i) theta[i] = means[i];
    theta[2 * K] = 1.0;
    theta[2 * K + 1] = 1.5;
    for (int32_t i = 0; i < m; ++i) theta[3 * K + i] = 0.001 * ((i % 7) - 3);
    std::vector<WideRow> rows(9);
    for (int32_t r = 0; r < 9; ++r) {
        WideRow& row = rows[r];
        std::memset(&row, 0, sizeof row);
        const double x = -2.0 + 0.37 * r;
        row.y = r % 3 ? 1.0 + 2.0 * x : -1.0 - x;
        row.w = row.f = row.one = 1.0;
        row.x = x;
        row.z[0] = 1.0;
        for (int32_t i = 1; i < kWideZ; ++i) row.z[i] = std::sin(0.1 * r + i);
        row.valid[0] = row.valid[1] = 1;
    }
    for (const uint32_t task : {TASK_OBJECTIVE, TASK_GRADIENT}) {
        SCOPED_TRACE(task == TASK_OBJECTIVE ? "objective" : "gradient");
        w.task = task;
        const runtest::PassSums general = runtest::passOver(w, &buffer, gradient, rows, false);
        const runtest::PassSums runs = runtest::passOver(w, &buffer, gradient, rows, true);
        EXPECT_EQ(runs.inRuns, 0);
        EXPECT_EQ(runs.objective, general.objective);
    }
}

}  // namespace
