#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <vector>

#include "catalog/messages.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/support/variant_agreement.h"
#include "worker_fixture.h"

namespace {

using liktest::WorkerFixture;

constexpr Status kNan = msgStatus(VARNIX_NAN);

// A probability model of K components whose blocks are m parameters wide, the first at
// offset 0, with its design values in probX.
struct MixingFixture : WorkerFixture {
    ModelRecord prob;
    DesignInfo design{};
    std::vector<double> row;

    MixingFixture(int32_t K, int32_t m, uint32_t link, uint32_t task)
        : WorkerFixture(K, (K - 1) * m, K), prob(liktest::makeModel(DIST_MULTINOMIAL, link, 2))
    {
        prob.meanParams = m;
        prob.spec.isProbabilityModel = 1;
        prob.spec.design = &design;
        state.probabilityModel = &prob;
        row.assign(static_cast<size_t>(m), 1.0);
        worker.probX = row.data();
        worker.rowsStored = 10;
        worker.task = static_cast<int32_t>(task);
    }
    double* beta(int32_t j) { return parameters.get() + j * prob.meanParams; }
    double jac(int32_t i, int32_t j) const { return jacobian[numPackedIndex(i, j)]; }
};

TEST(PriorMixing, ThreeComponentsWithZeroCoefficientsAreUniform)
{
    MixingFixture f(3, 2, LINK_LOGIT, TASK_GRADIENT);
    f.row = {1.0, 0.7};
    f.worker.probX = f.row.data();
    ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(f.priorMixing[i], 1.0 / 3.0, 1e-15);
        EXPECT_NEAR(f.jac(i, i), 2.0 / 9.0, 1e-15);
        for (int32_t j = 0; j < i; ++j) EXPECT_NEAR(f.jac(i, j), -1.0 / 9.0, 1e-15);
    }
}

// The Jacobian is the derivative of the probabilities by the component predictors:
// against central differences in each block's intercept (design value 1).
TEST(PriorMixing, JacobianMatchesCentralDifferences)
{
    for (const int32_t K : {2, 3, 4}) {
        MixingFixture f(K, 2, LINK_LOGIT, TASK_HESSIAN);
        f.row = {1.0, -0.6};
        f.worker.probX = f.row.data();
        for (int32_t j = 0; j < K - 1; ++j) {
            f.beta(j)[0] = 0.3 * j - 0.2;
            f.beta(j)[1] = 0.5 - 0.4 * j;
        }
        ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
        const std::vector<double> J(f.jacobian.get(), f.jacobian.get() + K * (K + 1) / 2);
        double total = 0.0;
        for (int32_t i = 0; i < K; ++i) total += f.priorMixing[i];
        EXPECT_NEAR(total, 1.0, 1e-15);
        const double h = 1e-6;
        for (int32_t j = 0; j < K - 1; ++j) {
            std::vector<double> up(K), down(K);
            f.beta(j)[0] += h;
            ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
            up.assign(f.priorMixing.get(), f.priorMixing.get() + K);
            f.beta(j)[0] -= 2.0 * h;
            ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
            down.assign(f.priorMixing.get(), f.priorMixing.get() + K);
            f.beta(j)[0] += h;
            for (int32_t i = 0; i < K; ++i) {
                const double slope = (up[i] - down[i]) / (2.0 * h);
                const double packed = i >= j ? J[numPackedIndex(i, j)] : J[numPackedIndex(j, i)];
                EXPECT_NEAR(packed, slope, 1e-9) << "K " << K << " i " << i << " j " << j;
            }
        }
    }
}

// Two components under the probit link: p = Phi(eta), and the derivatives of the link
// itself, although the probability model is a multinomial model.
TEST(PriorMixing, TwoComponentsFollowTheProbabilityModelsLink)
{
    const boost::math::normal z;
    MixingFixture f(2, 2, LINK_PROBIT, TASK_HESSIAN);
    f.row = {1.0, 2.0};
    f.worker.probX = f.row.data();
    f.beta(0)[0] = 0.1;
    f.beta(0)[1] = 0.2;  // eta = 0.5
    ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
    EXPECT_NEAR(f.priorMixing[0], boost::math::cdf(z, 0.5), 1e-15);
    EXPECT_NEAR(f.priorMixing[1], 1.0 - boost::math::cdf(z, 0.5), 1e-15);
    EXPECT_NEAR(f.jacobian[0], boost::math::pdf(z, 0.5), 1e-15);
    EXPECT_NEAR(f.workspace.mixingSecond, -0.5 * boost::math::pdf(z, 0.5), 1e-15);

    // The generalized logit with two components is the logit.
    MixingFixture g(2, 1, LINK_GENERALIZED_LOGIT, TASK_GRADIENT);
    g.beta(0)[0] = std::log(3.0);
    ASSERT_EQ(likPriorMixingProbabilities(&g.worker), 0);
    EXPECT_NEAR(g.priorMixing[0], 0.75, 1e-15);
    EXPECT_NEAR(g.jac(0, 0), 0.1875, 1e-15);
    EXPECT_NEAR(g.jac(1, 0), -0.1875, 1e-15);
}

// Constant mixing: the intercepts are the predictors, also in the first pass, when the
// row buffer holds no row yet; and outside the stored rows without derivatives.
TEST(PriorMixing, ConstantMixingReadsTheInterceptsAlone)
{
    for (const int64_t stored : {int64_t{0}, int64_t{5}}) {
        MixingFixture f(3, 1, LINK_LOGIT, TASK_GRADIENT);
        f.state.constantMixing = 1;
        f.worker.rowsStored = stored;
        f.row = {0.0};
        f.worker.probX = f.row.data();
        f.beta(0)[0] = std::log(2.0);
        f.beta(1)[0] = std::log(3.0);
        ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
        EXPECT_NEAR(f.priorMixing[0], 2.0 / 6.0, 1e-15);
        EXPECT_NEAR(f.priorMixing[1], 3.0 / 6.0, 1e-15);
        EXPECT_NEAR(f.priorMixing[2], 1.0 / 6.0, 1e-15);
        EXPECT_NEAR(f.jac(0, 0), stored ? (2.0 / 6.0) * (4.0 / 6.0) : 0.0, 1e-15);
    }
}

// Two components under constant mixing take the probability model's link whether or
// not the worker has stored rows: one intercept, one probability in every pass.
TEST(PriorMixing, ConstantMixingOfTwoComponentsTakesTheirLink)
{
    const boost::math::normal z;
    struct Case {
        uint32_t link;
        double intercept;
        double p0;  // closed form of the inverse link
    };
    const Case cases[] = {
        {LINK_PROBIT, 0.4, boost::math::cdf(z, 0.4)},
        {LINK_CLOGLOG, -0.3, 1.0 - std::exp(-std::exp(-0.3))},
        {LINK_LOGIT, 0.7, 1.0 / (1.0 + std::exp(-0.7))},
    };
    for (const Case& c : cases) {
        for (const int64_t stored : {int64_t{0}, int64_t{5}}) {
            MixingFixture f(2, 1, c.link, TASK_OBJECTIVE);
            f.state.constantMixing = 1;
            f.worker.rowsStored = stored;
            f.beta(0)[0] = c.intercept;
            ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
            EXPECT_NEAR(f.priorMixing[0], c.p0, 1e-15) << "link " << c.link << " stored " << stored;
            EXPECT_NEAR(f.priorMixing[1], 1.0 - c.p0, 1e-15) << "link " << c.link << " stored " << stored;
        }
    }
    // An inverse link that overflows: both missing, message 37.
    MixingFixture over(2, 1, LINK_LOG, TASK_OBJECTIVE);
    over.state.constantMixing = 1;
    over.worker.rowsStored = 0;
    over.beta(0)[0] = 800.0;
    EXPECT_EQ(likPriorMixingProbabilities(&over.worker), kNan);
    EXPECT_TRUE(engIsMissing(over.priorMixing[0]));
    EXPECT_TRUE(engIsMissing(over.priorMixing[1]));
}

TEST(PriorMixing, LargePredictorsStayFiniteOrFailAsMissing)
{
    // Beyond the exponential's range: the status of message 37 and missing values.
    MixingFixture over(3, 1, LINK_LOGIT, TASK_OBJECTIVE);
    over.beta(1)[0] = 709.8;
    EXPECT_EQ(likPriorMixingProbabilities(&over.worker), kNan);
    for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(engIsMissing(over.priorMixing[i]));

    // Large predictors whose exponentials would add up past the double range.
    MixingFixture big(4, 1, LINK_LOGIT, TASK_OBJECTIVE);
    for (int32_t j = 0; j < 3; ++j) big.beta(j)[0] = 709.0;
    ASSERT_EQ(likPriorMixingProbabilities(&big.worker), 0);
    for (int32_t j = 0; j < 3; ++j) EXPECT_NEAR(big.priorMixing[j], 1.0 / 3.0, 1e-15);
    EXPECT_EQ(big.priorMixing[3], 0.0);

    // An observation the probability model's status word marks.
    MixingFixture marked(3, 1, LINK_LOGIT, TASK_OBJECTIVE);
    int32_t status[2] = {0, 0x200};
    marked.worker.modelStatus = status;
    EXPECT_EQ(likPriorMixingProbabilities(&marked.worker), kNan);
    EXPECT_TRUE(engIsMissing(marked.priorMixing[0]));
}

TEST(PriorMixing, OneComponentAndAWorkspaceWithoutRoom)
{
    WorkerFixture one(1, 0, 1);
    one.priorMixing[0] = 0.0;
    EXPECT_EQ(likPriorMixingProbabilities(&one.worker), 0);
    EXPECT_EQ(one.priorMixing[0], 1.0);

    MixingFixture f(3, 1, LINK_LOGIT, TASK_GRADIENT);
    f.workspace.blockCount = 2;  // a Jacobian of order 2 cannot hold order 3
    EXPECT_EQ(likPriorMixingProbabilities(&f.worker), msgStatus(VARNIX_GENERIC));
    f.workspace.blockCount = 3;
    f.prob.meanOffset = 1;  // the second block would lie past the parameters
    EXPECT_EQ(likPriorMixingProbabilities(&f.worker), msgStatus(VARNIX_GENERIC));
}

// Blocks of a category model with their predictors.
std::vector<ComponentBlock> blocksWith(ModelRecord* model, std::initializer_list<double> etas)
{
    std::vector<ComponentBlock> blocks(etas.size());
    size_t i = 0;
    for (const double eta : etas) {
        blocks[i].model = model;
        blocks[i++].eta = eta;
    }
    return blocks;
}

TEST(LinearPredictorsToMixing, SoftmaxAndCumulativeLogit)
{
    ModelRecord logit = liktest::makeModel(DIST_MULTINOMIAL, LINK_LOGIT);
    // The largest predictor is subtracted first: no overflow.
    std::vector<ComponentBlock> far = blocksWith(&logit, {800.0, 0.0});
    ASSERT_EQ(likLinearPredictorsToMixing(far.data(), 3), 0);
    EXPECT_NEAR(far[0].mean, 1.0, 1e-15);
    EXPECT_NEAR(far[1].mean, 0.0, 1e-300);
    // Very negative predictors leave the reference with everything.
    std::vector<ComponentBlock> low = blocksWith(&logit, {-800.0, -900.0});
    ASSERT_EQ(likLinearPredictorsToMixing(low.data(), 3), 0);
    EXPECT_EQ(low[0].mean, 0.0);
    EXPECT_EQ(low[1].mean, 0.0);

    std::vector<ComponentBlock> some = blocksWith(&logit, {std::log(2.0), std::log(5.0)});
    ASSERT_EQ(likLinearPredictorsToMixing(some.data(), 3), 0);
    EXPECT_NEAR(some[0].mean, 2.0 / 8.0, 1e-15);
    EXPECT_NEAR(some[1].mean, 5.0 / 8.0, 1e-15);

    ModelRecord cumulative = liktest::makeModel(DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT);
    std::vector<ComponentBlock> c = blocksWith(&cumulative, {std::log(0.25), std::log(4.0), -800.0});
    ASSERT_EQ(likLinearPredictorsToMixing(c.data(), 4), 0);
    EXPECT_NEAR(c[0].mean, 0.2, 1e-15);
    EXPECT_NEAR(c[1].mean, 0.6, 1e-15);
    EXPECT_NEAR(c[2].mean, -0.8, 1e-15);  // predictors out of order give a negative difference

    ModelRecord probit = liktest::makeModel(DIST_MULTINOMIAL, LINK_PROBIT);
    std::vector<ComponentBlock> p = blocksWith(&probit, {0.1, 0.2});
    p[0].mean = 0.5;
    EXPECT_EQ(likLinearPredictorsToMixing(p.data(), 3), msgStatus(VARNIX_GENERIC));
    EXPECT_EQ(p[0].mean, 0.5);
}

TEST(MixingToLinearPredictors, ByLinkAndBack)
{
    const double p[3] = {0.2, 0.3, 0.1};
    double out[3] = {};
    ModelRecord logit = liktest::makeModel(DIST_MULTINOMIAL, LINK_LOGIT);
    EXPECT_EQ(likMixingToLinearPredictors(&logit, p, out, 3, TOL_EPSILON), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], std::log(p[i] / 0.4), 1e-14);

    // The cumulative logits are the logits of the running sums; and back again.
    ModelRecord cumulative = liktest::makeModel(DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT);
    EXPECT_EQ(likMixingToLinearPredictors(&cumulative, p, out, 3, TOL_EPSILON), 0);
    const double sums[3] = {0.2, 0.5, 0.6};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], std::log(sums[i] / (1.0 - sums[i])), 1e-14);
    std::vector<ComponentBlock> blocks = blocksWith(&cumulative, {out[0], out[1], out[2]});
    ASSERT_EQ(likLinearPredictorsToMixing(blocks.data(), 4), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(blocks[i].mean, p[i], 1e-14);

    // A first probability of 0 gives the clamped logit, not a division by zero.
    const double zero[2] = {0.0, 0.5};
    EXPECT_EQ(likMixingToLinearPredictors(&cumulative, zero, out, 2, TOL_EPSILON), 0);
    EXPECT_DOUBLE_EQ(out[0], std::log(TOL_EPSILON) - 1.0);

    ModelRecord probit = liktest::makeModel(DIST_MULTINOMIAL, LINK_PROBIT);
    EXPECT_EQ(likMixingToLinearPredictors(&probit, p, out, 3, TOL_EPSILON), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(engIsMissing(out[i]));

    const double withMissing[2] = {0.2, MISSING_DOT};
    double untouched[2] = {7.0, 7.0};
    EXPECT_NE(likMixingToLinearPredictors(&logit, withMissing, untouched, 2, TOL_EPSILON), 0);
    EXPECT_EQ(untouched[0], 7.0);
    EXPECT_EQ(untouched[1], 7.0);
}

// The intercepts written imply the probabilities given: read back through the prior
// mixing probabilities of the same parameters.
TEST(MixingToParameters, InterceptsImplyTheProbabilities)
{
    struct Case {
        std::vector<double> p;
        std::vector<double> intercepts;  // closed form; empty: checked by the round trip only
    };
    const Case cases[] = {
        {{0.2, 0.3, 0.5}, {std::log(0.2 / 0.5), std::log(0.3 / 0.5)}},
        {{0.25, 0.75}, {std::log(1.0 / 3.0)}},
        {{0.5, 0.5, 0.0}, {}},        // a reference of 0
        {{0.25, 0.75, 1e-20}, {}},    // a reference below epsilon that the sum does not see
        {{0.1, 0.2, 0.3, 0.4}, {std::log(0.25), std::log(0.5), std::log(0.75)}},
    };
    for (const Case& c : cases) {
        const int32_t K = static_cast<int32_t>(c.p.size());
        MixingFixture f(K, 2, LINK_LOGIT, TASK_OBJECTIVE);
        f.state.constantMixing = 1;
        f.worker.rowsStored = 0;
        for (int32_t j = 0; j < K - 1; ++j) f.beta(j)[1] = 9.0;  // slopes stay as they are
        ASSERT_EQ(likMixingToParameters(&f.state, c.p.data(), 0), 0);
        for (size_t j = 0; j < c.intercepts.size(); ++j) EXPECT_NEAR(f.beta(j)[0], c.intercepts[j], 1e-14);
        for (int32_t j = 0; j < K - 1; ++j) EXPECT_EQ(f.beta(j)[1], 9.0);
        const std::vector<double> held(f.priorMixing.get(), f.priorMixing.get() + K);
        ASSERT_EQ(likPriorMixingProbabilities(&f.worker), 0);
        for (int32_t j = 0; j < K; ++j) {
            EXPECT_NEAR(f.priorMixing[j], c.p[j], 1e-12) << "K " << K << " j " << j;
            // Relative to what is held, so that a tiny reference counts as much as the rest.
            EXPECT_NEAR(f.priorMixing[j], held[static_cast<size_t>(j)], 1e-12 * held[static_cast<size_t>(j)])
                << "K " << K << " j " << j;
        }
    }
}

TEST(MixingToParameters, TwoComponentsByTheLinkAndWithoutIntercept)
{
    const boost::math::normal z;
    MixingFixture probit(2, 1, LINK_PROBIT, TASK_OBJECTIVE);
    const double p[2] = {0.3, 0.7};
    ASSERT_EQ(likMixingToParameters(&probit.state, p, 0), 0);
    EXPECT_NEAR(probit.beta(0)[0], boost::math::quantile(z, 0.3), 1e-12);

    MixingFixture general(2, 1, LINK_GENERALIZED_LOGIT, TASK_OBJECTIVE);
    ASSERT_EQ(likMixingToParameters(&general.state, p, 0), 0);
    EXPECT_NEAR(general.beta(0)[0], std::log(0.3 / 0.7), 1e-14);

    // Without an intercept the first parameter of each block is a slope: left alone,
    // with two components and with more.
    const double three[3] = {0.2, 0.3, 0.5};
    for (const int32_t K : {2, 3}) {
        MixingFixture none(K, 1, LINK_LOGIT, TASK_OBJECTIVE);
        none.design.designFlags = DESIGN_NO_INTERCEPT;
        for (int32_t j = 0; j < K - 1; ++j) none.beta(j)[0] = 4.0;
        ASSERT_EQ(likMixingToParameters(&none.state, K == 2 ? p : three, 0), 0);
        for (int32_t j = 0; j < K - 1; ++j) EXPECT_EQ(none.beta(j)[0], 4.0) << "K " << K;
    }
}

TEST(MixingToParameters, ASumAboveOneIsScaledDown)
{
    MixingFixture f(3, 1, LINK_LOGIT, TASK_OBJECTIVE);
    const double p[3] = {0.4, 0.8, 0.8};  // sums to 2
    ASSERT_EQ(likMixingToParameters(&f.state, p, 0), 0);
    EXPECT_NEAR(f.priorMixing[0], 0.2, 1e-15);
    EXPECT_NEAR(f.priorMixing[1], 0.4, 1e-15);
    EXPECT_NEAR(f.beta(0)[0], std::log(0.5), 1e-14);
    EXPECT_NEAR(f.beta(1)[0], 0.0, 1e-14);
}

}  // namespace

namespace {

// Calls that come before a fit has laid out its workspaces, or after a reset released
// them, change nothing and fail nothing.
TEST(MixingCallOrder, BeforeTheWorkspacesExist)
{
    WorkerFixture f(3, 2, 3);
    ModelRecord prob = liktest::makeModel(DIST_MULTINOMIAL, LINK_LOGIT, 2);
    prob.meanParams = 1;
    f.state.probabilityModel = &prob;
    const double p[3] = {0.2, 0.3, 0.5};

    f.state.workers = nullptr;  // no workers yet
    EXPECT_EQ(likMixingToParameters(&f.state, p, 0), 0);
    f.state.workers = f.workerList;
    f.worker.workspace = nullptr;  // the workspace released by a reset
    EXPECT_EQ(likMixingToParameters(&f.state, p, 0), 0);
    EXPECT_EQ(likPriorMixingProbabilities(&f.worker), msgStatus(VARNIX_GENERIC));
    for (int32_t i = 0; i < 2; ++i) EXPECT_EQ(f.parameters[i], 0.0);

    f.worker.workspace = &f.workspace;  // the next fit's workspace
    EXPECT_EQ(likMixingToParameters(&f.state, p, 0), 0);
    EXPECT_NEAR(f.parameters[0], std::log(0.4), 1e-14);
}

}  // namespace

namespace {

}  // namespace
