// Runs of rows whose component the data may give (a component variable): a row known to
// come from component c counts lg(pi_c) + log f_c alone, a row whose bound is missing,
// out of range or the bound of no component is left to the mixture. Normal regressions
// on the identity link, Poisson regressions on the log link and gamma regressions on the
// log link (and against the general path, t and truncated normal regressions), K = 2
// and 3, in both builds of their kernels.
//
// For a table of blocks (rows known to come from each component, rows left open,
// missing and out-of-range bounds, weights, frequencies, zero weights, invalid rows, a
// failing row) the worker's way of taking a block gives the objective, gradient and
// component log likelihoods that evaluating every row the general way gives, fails at
// the same row, and leaves the same values of its last row. The objective is the log
// likelihood written here from the closed-form densities, the gradient its central
// differences and the Hessian the central differences of the gradient; packed rows give
// the stored rows' sums to the bit; mixing probabilities at epsilon keep the rows out of
// runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using runtest::Design;
using runtest::PassSums;

// A stored row: response, weight, frequency, the component bound, the design (intercept
// and x) and the model's validity mark; 56 bytes.
struct KnownRow {
    double y, w, f, component, one, x;
    uint8_t valid[8];
};
static_assert(sizeof(KnownRow) == 56);

// The bound of a row that names no component.
constexpr double kOpen = 2147483647.0;

KnownRow row(double y, double x, double component, double w = 1.0, double f = 1.0, uint8_t valid = 1)
{
    return {y, w, f, component, 1.0, x, {valid, 0, 0, 0, 0, 0, 0, 0}};
}

// A family: its distribution on the log or identity link, whether it has a scale, the
// scales of up to three components, the t's degrees of freedom and a truncated family's
// window.
struct Family {
    const char* name;
    uint32_t dist;
    uint32_t link;
    bool scaled;
    double phi[3];
    double tDf = 0.0;
    double lower = MISSING_DOT, upper = MISSING_DOT;
};
constexpr Family kNormal{"normal", DIST_NORMAL, LINK_IDENTITY, true, {1.0, 0.6, 1.5}};
constexpr Family kPoisson{"poisson", DIST_POISSON, LINK_LOG, false, {}};
constexpr Family kGamma{"gamma", DIST_GAMMA, LINK_LOG, true, {2.0, 3.5, 1.2}};
// Families of the other kernels, against the general path alone.
constexpr Family kT{"t", DIST_T, LINK_IDENTITY, true, {1.0, 0.6, 1.5}, 5.0};
constexpr Family kTruncatedNormal{"truncated_normal", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, true, {1.0, 0.6, 1.5}, 0.0,
                                  -2.5, 3.0};

constexpr double kMeans[] = {0.4, 0.35, -0.3, 0.5, 0.8, -0.2};
constexpr double kLogits[] = {0.3, -0.2};

// The closed-form log density at predictor eta, scale phi and weight w, with every
// constant term.
double logDensity(const Family& family, double y, double eta, double phi, double w)
{
    if (family.dist == DIST_NORMAL) {
        const double v = phi / w, e = y - eta;
        return -0.5 * (e * e / v + std::log(2.0 * M_PI) + std::log(v));
    }
    const double mu = std::exp(eta);
    if (family.dist == DIST_POISSON) return w * (y * std::log(mu) - mu - std::lgamma(y + 1.0));
    // Gamma of shape s = phi w and mean mu.
    const double s = phi * w;
    return s * std::log(s / mu) + (s - 1.0) * std::log(y) - s * y / mu - std::lgamma(s);
}

// The rows of a block: responses of the family, x spread over [-1, 2], bounds cycling
// through each component, the bound of none, a missing bound and bounds out of range
// (K, a negative one, a huge one, a fraction past the last component), frequencies 1 to 3.
std::vector<KnownRow> ordinaryRows(const Family& family, int32_t K, int32_t n)
{
    const double bounds[] = {0.0, kOpen, 1.0, MISSING_DOT, 2.0, static_cast<double>(K), 1.7, -1.0, 0.0, 1e300, 2.5};
    std::vector<KnownRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -1.0 + 3.0 * std::fmod(0.37 * i, 1.0);
        double y = 0.3 + 1.2 * std::sin(1.3 * i);
        if (family.dist == DIST_POISSON) y = static_cast<double>(i % 5);
        if (family.dist == DIST_GAMMA) y = 0.3 + 0.25 * static_cast<double>(i % 7);
        rows.push_back(row(y, x, bounds[i % 11], 1.0, 1.0 + (i % 3)));
    }
    return rows;
}

// K regressions on (1, x) of one family with constant mixing and a component variable
// whose bound the rows carry. Parameters: the means, the scales, the logits.
class KnownRuns {
public:
    KnownRuns(const Family& family, int32_t K)
        : family_(family),
          K_(K),
          p_((family.scaled ? 4 : 3) * K - 1),
          f_(K, p_, K),
          model_(liktest::makeModel(family.dist, family.link)),
          design_(Design::INTERCEPT)
    {
        design_.lendTo(model_, Design::INTERCEPT);
        model_.hasScale = family.scaled ? 1 : 0;
        model_.canonicalLink = family.dist == DIST_POISSON ? 1 : 0;
        model_.spec.tDf = family.tDf;
        model_.spec.truncLower = family.lower;
        model_.spec.truncUpper = family.upper;
        scales_.assign(3 * static_cast<size_t>(K), 0.0);
        descriptors_ = runtest::regressionDescriptors(K, family.scaled);
        runtest::lendHessian(f_.workspace, hessian_, descriptors_);
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
        w.componentVar = &buffer_.component;
        f_.state.componentVariable = &variable_;
        w.noConstant = 1;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.modelIndex = 0;
            theta()[2 * c] = kMeans[2 * c];
            theta()[2 * c + 1] = kMeans[2 * c + 1];
            if (!family.scaled) continue;
            b.scaleOffset = 2 * K + c;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(c)];
            theta()[2 * K + c] = family.phi[c];
        }
        for (int32_t j = 0; j < K - 1; ++j) theta()[logitAt() + j] = kLogits[j];
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    WorkerContext& worker() { return f_.worker; }
    liktest::WorkerFixture& fixture() { return f_; }

    void mixFromLogits()
    {
        const std::vector<double> pi = priors(theta());
        std::copy(pi.begin(), pi.end(), f_.priorMixing.get());
        f_.jacobian[0] = pi[0] * (1.0 - pi[0]);
        f_.workspace.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * pi[0]);
    }

    PassSums pass(const std::vector<KnownRow>& rows, bool runs)
    {
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }
    PassSums packedPass(const std::vector<KnownRow>& rows)
    {
        return runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows);
    }
    runtest::HessianSums hessianPass(const std::vector<KnownRow>& rows, bool runs, bool packed = false)
    {
        return runtest::hessianPassOver(f_.worker, &buffer_, gradient_, hessian_, rows, runs, packed);
    }

    // The log likelihood of the rows of positive weight at parameters t: nu (log pi_c +
    // log f_c) for a row whose bound, truncated, names component c, else nu log sum_k
    // pi_k f_k.
    double closedFormLogLik(const std::vector<KnownRow>& rows, const double* t) const
    {
        const std::vector<double> pi = priors(t);
        double total = 0.0;
        for (const KnownRow& r : rows) {
            if (!(r.w > 0.0)) continue;
            std::vector<double> lambda;
            for (int32_t k = 0; k < K_; ++k) {
                const double eta = t[2 * k] + t[2 * k + 1] * r.x;
                const double phi = family_.scaled ? t[2 * K_ + k] : 1.0;
                lambda.push_back(std::log(pi[static_cast<size_t>(k)]) + logDensity(family_, r.y, eta, phi, r.w));
            }
            const bool named = !std::isnan(r.component) && r.component >= 0.0 && std::trunc(r.component) < K_;
            if (named) {
                total += r.f * lambda[static_cast<size_t>(std::trunc(r.component))];
                continue;
            }
            long double mixture = 0.0L;
            for (const double l : lambda) mixture += std::exp(static_cast<long double>(l));
            total += r.f * static_cast<double>(std::log(mixture));
        }
        return total;
    }

    // What the last row of a pass leaves: each component's log density, lambda and
    // relative weight, its block's predictor and derivatives, the row's log likelihood
    // and sigma, and the top component.
    std::vector<double> lastRow() const
    {
        std::vector<double> values = runtest::lastRowValues(f_, K_, [](const ComponentBlock& b) {
            return std::vector<double>{b.eta, b.d1, b.d2};
        });
        values.push_back(f_.workspace.maxComponent);
        return values;
    }

private:
    int32_t logitAt() const { return (family_.scaled ? 3 : 2) * K_; }

    std::vector<double> priors(const double* t) const
    {
        std::vector<double> pi(static_cast<size_t>(K_));
        double total = 1.0;
        for (int32_t j = 0; j < K_ - 1; ++j) total += std::exp(t[logitAt() + j]);
        for (int32_t j = 0; j < K_ - 1; ++j) pi[static_cast<size_t>(j)] = std::exp(t[logitAt() + j]) / total;
        pi[static_cast<size_t>(K_ - 1)] = 1.0 / total;
        return pi;
    }

    Family family_;
    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    runtest::DesignRecord design_;
    VariableInfo variable_{};
    KnownRow buffer_{};
    std::vector<double> arrays_, gradient_, hessian_, scales_;
    std::vector<ParameterDescriptor> descriptors_;
};

struct KnownCase {
    std::string name;
    Family family;
    int32_t K;
    std::vector<KnownRow> rows;
};

std::vector<KnownCase> knownCases()
{
    std::vector<KnownCase> all;
    for (const Family& f : {kNormal, kPoisson, kGamma, kT, kTruncatedNormal}) {
        for (const int32_t K : {2, 3}) {
            const auto add = [&](const std::string& name, std::vector<KnownRow> rows) {
                all.push_back({std::string(f.name) + "_K" + std::to_string(K) + "_" + name, f, K, std::move(rows)});
            };
            add("ordinary", ordinaryRows(f, K, 23));
            add("long_block", ordinaryRows(f, K, 203));
            // The last rows known: to the second component after the first, after an open row.
            add("ends_on_known_rows", runtest::withRows(ordinaryRows(f, K, 14), {{10, row(0.9, 0.3, kOpen)},
                                                                               {11, row(1.1, 0.2, 0.0)},
                                                                               {12, row(1.2, -0.4, 1.0)},
                                                                               {13, row(0.8, 0.1, 0.0)}}));
            // Every row known to one component, the last left open or not.
            {
                std::vector<KnownRow> rows = ordinaryRows(f, K, 13);
                for (KnownRow& r : rows) r.component = 1.0;
                add("every_row_known", rows);
            }
            add("weights_and_frequencies",
                runtest::withRows(ordinaryRows(f, K, 21), {{2, row(1.1, 0.5, 0.0, 2.5)}, {3, row(0.7, 0.1, 1.0, 0.25, 3.0)},
                                                           {9, row(1.3, 0.2, kOpen, 0.0)}, {13, row(2.0, -1.0, 1.0, 0.5, 2.0)}}));
            add("weights_in_every_row", runtest::weightedRows(ordinaryRows(f, K, 24)));
            add("invalid_rows", runtest::withRows(ordinaryRows(f, K, 13), {{1, row(1.0, 0.5, 0.0, 1.0, 1.0, 0)},
                                                                          {6, row(1.0, 0.5, kOpen, 1.0, 1.0, 0)},
                                                                          {10, row(0.9, 0.5, 1.0, 1.0, 1.0, 0)}}));
            add("missing_response_fails", runtest::withRows(ordinaryRows(f, K, 12), {{6, row(MISSING_DOT, 0.5, 1.0)}}));
            add("missing_frequency_fails",
                runtest::withRows(ordinaryRows(f, K, 11), {{5, row(1.0, 0.5, 0.0, 1.0, MISSING_DOT)}}));
        }
    }
    return all;
}

void PrintTo(const KnownCase& c, std::ostream* os)
{
    *os << c.name;
}

class KnownComponentRuns : public ::testing::TestWithParam<KnownCase> {};

// Runs and the general path agree on every sum, fail at the same row and leave the same
// values of the last row, in both builds.
TEST_P(KnownComponentRuns, AgreeWithTheGeneralPath)
{
    const KnownCase& c = GetParam();
    KnownRuns runs(c.family, c.K);
    const PassSums general = runs.pass(c.rows, false);
    const std::vector<double> generalLast = runs.lastRow();
    const PassSums magnitude = runtest::passMagnitudes(runs, c.rows, runs.parameters(), c.K);
    runtest::expectRunsAgree(runs, c.rows, general, magnitude, 16);
    if (general.statuses.back() != 0) return;
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
        FeatureWordScope scope(word);
        // The state before the block is the general pass's, whose last row the runs
        // start from as the general path does.
        runs.pass(c.rows, false);
        runs.pass(c.rows, true);
        const std::vector<double> last = runs.lastRow();
        ASSERT_EQ(last.size(), generalLast.size());
        for (size_t i = 0; i < last.size(); ++i)
            EXPECT_NEAR(last[i], generalLast[i], 1e-12 * (1.0 + std::fabs(generalLast[i]))) << i;
    }
}

// The Hessian pass of the block in runs gives the general path's.
TEST_P(KnownComponentRuns, HessianAgreesWithTheGeneralPath)
{
    const KnownCase& c = GetParam();
    KnownRuns runs(c.family, c.K);
    const PassSums magnitude = runtest::passMagnitudes(runs, c.rows, runs.parameters(), c.K);
    runtest::expectHessianRunsAgree(runs, c.rows, magnitude, 32);
}

TEST_P(KnownComponentRuns, PackedRowsGiveTheStoredRowsSums)
{
    const KnownCase& c = GetParam();
    KnownRuns runs(c.family, c.K);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, KnownComponentRuns, ::testing::ValuesIn(knownCases()),
                         [](const ::testing::TestParamInfo<KnownCase>& info) { return info.param.name; });

// A row known to come from component c counts c's density alone, whichever other
// component cannot be evaluated there: a Poisson component whose predictor of 800
// overflows its mean, a gamma component whose predictor of -800 underflows its mean to
// 0 (a case that fails), before or after c among the components. Every row is known to
// come from c. In the general path and in runs, in both builds: no row fails, the
// objective is minus the closed-form log likelihood of c alone, the gradient its
// central differences (0 for the other component's parameters), and in a Hessian pass
// the second derivative by c's intercept its second difference.
TEST(KnownComponentRows, AnotherComponentThatCannotBeEvaluatedFailsNothing)
{
    struct Unevaluable {
        Family family;
        double intercept;
    };
    for (const Unevaluable& u : {Unevaluable{kPoisson, 800.0}, Unevaluable{kGamma, -800.0}}) {
        for (const int32_t other : {0, 1}) {
            const int32_t c = 1 - other;
            SCOPED_TRACE(::testing::Message() << u.family.name << ", component " << other << " unevaluable");
            KnownRuns runs(u.family, 2);
            runs.theta()[2 * other] = u.intercept;
            runs.theta()[2 * other + 1] = 0.0;
            std::vector<KnownRow> rows;
            for (int i = 0; i < 9; ++i) {
                const double y = u.family.dist == DIST_POISSON ? static_cast<double>(i % 4) : 0.4 + 0.3 * (i % 5);
                rows.push_back(row(y, -1.0 + 0.3 * i, static_cast<double>(c), 1.0, 1.0 + (i % 2)));
            }
            const PassSums sums = runtest::expectPassesAreTheReference(
                runs, rows, [&](const double* t) { return -runs.closedFormLogLik(rows, t); });
            EXPECT_EQ(sums.gradient[static_cast<size_t>(2 * other)], 0.0);
            EXPECT_EQ(sums.gradient[static_cast<size_t>(2 * other + 1)], 0.0);

            // A Hessian pass as well: no row fails, and the second derivative by c's
            // intercept is the second difference of the log likelihood.
            std::vector<double> t(runs.theta(), runs.theta() + runs.parameters());
            const auto objectiveAt = [&](double d) {
                std::vector<double> moved = t;
                moved[static_cast<size_t>(2 * c)] += d;
                return -runs.closedFormLogLik(rows, moved.data());
            };
            const double h = 1e-4;
            const double second = (objectiveAt(h) - 2.0 * objectiveAt(0.0) + objectiveAt(-h)) / (h * h);
            const int64_t at = numPackedIndex(2 * c, 2 * c);
            for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
                if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
                FeatureWordScope scope(word);
                for (const bool inRuns : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << (inRuns ? "Hessian runs" : "Hessian, general path"));
                    const runtest::HessianSums hessian = runs.hessianPass(rows, inRuns);
                    ASSERT_EQ(hessian.sums.statuses.size(), rows.size());
                    for (const Status st : hessian.sums.statuses) EXPECT_EQ(st, 0u);
                    EXPECT_NEAR(hessian.hessian[static_cast<size_t>(at)], second, 1e-4 * (1.0 + std::fabs(second)));
                }
            }
        }
    }
}

struct FamilyCase {
    Family family;
    int32_t K;
};

void PrintTo(const FamilyCase& c, std::ostream* os)
{
    *os << c.family.name << " K = " << c.K;
}

class KnownComponentDerivatives : public ::testing::TestWithParam<FamilyCase> {};

// Ordinary rows (every one in runs, with weights 1): the objective is the log
// likelihood of the closed forms, the gradient its central differences and the Hessian
// those of the gradient.
TEST_P(KnownComponentDerivatives, ObjectiveGradientAndHessianAreTheClosedForms)
{
    const FamilyCase& c = GetParam();
    KnownRuns runs(c.family, c.K);
    const std::vector<KnownRow> rows = ordinaryRows(c.family, c.K, 29);
    runtest::expectRunsGiveTheObjective(runs, rows, -runs.closedFormLogLik(rows, runs.theta()));
    runtest::expectGradientIsTheDerivative(runs, rows);
    runtest::expectHessianIsTheDerivative(runs, rows);
}

// A mixing probability at epsilon, whose clamped logarithm a known row takes with its
// own slope: the rows go the general way.
TEST_P(KnownComponentDerivatives, MixingAtEpsilonKeepsTheRowsOutOfRuns)
{
    const FamilyCase& c = GetParam();
    KnownRuns runs(c.family, c.K);
    runs.fixture().priorMixing[0] = runs.fixture().epsilon();
    const std::vector<KnownRow> rows = ordinaryRows(c.family, c.K, 9);
    EXPECT_EQ(runs.pass(rows, true).inRuns, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, KnownComponentDerivatives,
                         ::testing::Values(FamilyCase{kNormal, 2}, FamilyCase{kNormal, 3}, FamilyCase{kPoisson, 2},
                                           FamilyCase{kPoisson, 3}, FamilyCase{kGamma, 2}, FamilyCase{kGamma, 3}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             return std::string(info.param.family.name) + "_K" + std::to_string(info.param.K);
                         });

}  // namespace
