#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "catalog/messages.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/support/variant_agreement.h"
#include "worker_fixture.h"

namespace {

using liktest::WorkerFixture;

constexpr Status kNan = msgStatus(VARNIX_NAN);

// One response model of `dist` with K components and m mean parameters each, its
// blocks laid out as the fit set-up lays them: `categories` blocks per component.
struct PredictorFixture : WorkerFixture {
    ModelRecord model;
    DesignInfo design{};
    std::vector<double> row;

    PredictorFixture(uint32_t dist, uint32_t link, int32_t K, int32_t m, int32_t categories)
        : WorkerFixture(K, K * categories * m, K * categories), model(liktest::makeModel(dist, link))
    {
        model.meanParams = m;
        model.spec.design = &design;
        design.effectCount = m;
        row.assign(static_cast<size_t>(m), 0.0);
        worker.x = row.data();
        for (int32_t k = 0, b = 0; k < K; ++k) {
            for (int32_t j = 0; j < categories; ++j, ++b) {
                ComponentBlock& block = blocks[b];
                block.model = &model;
                block.worker = &worker;
                block.x = row.data();
                block.component = k;
                block.category = j;
                block.blockNumber = k;
                block.meanParams = m;
                block.meanOffset = b * m;
            }
        }
    }
    double* beta(int32_t block) { return parameters.get() + blocks[block].meanOffset; }
};

TEST(ComponentPredictor, LinearPredictorWithOffset)
{
    PredictorFixture f(DIST_POISSON, LINK_LOG, 2, 3, 1);
    f.model.modelIndex = 2;
    f.row = {1.0, 2.0, -1.0};
    double offsets[2] = {5.0, 0.3};
    f.worker.offsets = offsets;
    const double b0[3] = {0.5, 0.25, 1.0}, b1[3] = {-1.0, 0.5, 0.5};
    std::copy(b0, b0 + 3, f.beta(0));
    std::copy(b1, b1 + 3, f.beta(1));
    ASSERT_EQ(likComponentPredictor(&f.worker, &f.blocks[0]), 0);
    ASSERT_EQ(likComponentPredictor(&f.worker, &f.blocks[1]), 0);
    EXPECT_DOUBLE_EQ(f.blocks[0].eta, 0.5 + 0.5 - 1.0 + 0.3);
    EXPECT_DOUBLE_EQ(f.blocks[0].mean, std::exp(0.3));
    EXPECT_DOUBLE_EQ(f.blocks[1].eta, -1.0 + 1.0 - 0.5 + 0.3);
    EXPECT_DOUBLE_EQ(f.blocks[1].mean, std::exp(-0.2));

    offsets[1] = MISSING_DOT;  // a missing offset makes the observation unusable
    EXPECT_EQ(likComponentPredictor(&f.worker, &f.blocks[0]), kNan);
    EXPECT_TRUE(engIsMissing(f.blocks[0].mean));
}

// Effect-level rows: one active design column per effect; the parameters are those the
// column map gives the active columns, not-estimable columns adding nothing.
TEST(ComponentPredictor, EffectLevelRowsSumTheActiveColumnsParameters)
{
    PredictorFixture f(DIST_NORMAL, LINK_IDENTITY, 1, 3, 1);
    f.state.effectLevelRows = 1;
    f.design.effectCount = 2;
    f.design.columnCount = 5;
    int32_t columnMap[5] = {0, -1, 1, 2, -1};
    f.model.columnMap = columnMap;
    const double beta[3] = {1.5, -2.0, 0.25};
    std::copy(beta, beta + 3, f.beta(0));
    struct Case {
        double first, second;
        double eta;  // by hand; missing for a column that is not one of the design's
    };
    for (const Case c : {Case{0, 3, 1.5 + 0.25}, Case{0, 2, 1.5 - 2.0}, Case{1, 4, 0.0}, Case{0, 5, MISSING_DOT},
                         Case{-1, 2, MISSING_DOT}, Case{0, MISSING_DOT, MISSING_DOT}}) {
        f.row = {c.first, c.second, 0.0};
        f.blocks[0].x = f.row.data();
        const Status s = likComponentPredictor(&f.worker, &f.blocks[0]);
        if (engIsMissing(c.eta)) {
            EXPECT_EQ(s, kNan) << c.first << " " << c.second;
            EXPECT_TRUE(engIsMissing(f.blocks[0].mean));
        } else {
            EXPECT_EQ(s, 0);
            EXPECT_DOUBLE_EQ(f.blocks[0].eta, c.eta);
            EXPECT_DOUBLE_EQ(f.blocks[0].mean, c.eta);
        }
    }
}

// A classification response of Q levels: each component has Q - 1 category blocks, and
// the call for a component's first block fills exactly those, never the next
// component's (the blocks are a heap array of exactly K (Q - 1) blocks).
TEST(ComponentPredictor, CategoryBlocksOfThreeAndFourLevels)
{
    for (const int32_t levels : {3, 4}) {
        const int32_t K = 2, n = levels - 1;
        PredictorFixture f(DIST_MULTINOMIAL, LINK_LOGIT, K, 2, n);
        VariableInfo response{};
        const int32_t levelCount = levels;
        response.levelized = 1;
        response.levelCount = &levelCount;
        f.state.responseVariable = &response;
        f.row = {1.0, 0.5};
        const auto etaOf = [](int32_t b) { return 0.1 * b * 1.0 + 0.3 * b * 0.5; };
        for (int32_t b = 0; b < K * n; ++b) {
            f.beta(b)[0] = 0.1 * b;
            f.beta(b)[1] = 0.3 * b;
        }
        std::vector<double> expected;
        for (int32_t k = 0; k < K; ++k) {
            double total = 1.0;  // the reference's e^0
            for (int32_t j = 0; j < n; ++j) total += std::exp(etaOf(k * n + j));
            for (int32_t j = 0; j < n; ++j) expected.push_back(std::exp(etaOf(k * n + j)) / total);
        }
        f.blocks[n].mean = -7.0;  // the next component's first block
        ASSERT_EQ(likComponentPredictor(&f.worker, &f.blocks[0]), 0);
        EXPECT_EQ(f.blocks[n].mean, -7.0);
        for (int32_t b = 0; b < K * n; ++b) ASSERT_EQ(likComponentPredictor(&f.worker, &f.blocks[b]), 0);
        for (int32_t b = 0; b < K * n; ++b) {
            EXPECT_NEAR(f.blocks[b].eta, etaOf(b), 1e-15);
            EXPECT_NEAR(f.blocks[b].mean, expected[static_cast<size_t>(b)], 1e-15) << levels << " " << b;
        }
    }
}

// Three count responses and a trials variable: four categories, the fourth the
// reference with the predictor 0; distinct predictors against the softmax by hand.
TEST(ComponentPredictor, CountResponsesWithTrialsHaveAReferenceCategory)
{
    PredictorFixture f(DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 1, 1, 3);
    VariableInfo trials{};
    f.design.responseCount = 3;
    f.design.trialsVariable = &trials;
    f.row = {1.0};
    const double eta[3] = {std::log(2.0), std::log(3.0), std::log(4.0)};
    for (int32_t b = 0; b < 3; ++b) f.beta(b)[0] = eta[b];
    ASSERT_EQ(likComponentPredictor(&f.worker, &f.blocks[0]), 0);
    for (int32_t b = 0; b < 3; ++b) EXPECT_NEAR(f.blocks[b].mean, (b + 2) / 10.0, 1e-15);

    // Zero predictors over three categories: a third each.
    PredictorFixture z(DIST_MULTINOMIAL, LINK_LOGIT, 1, 1, 2);
    z.design.responseCount = 3;  // without trials: three categories
    ASSERT_EQ(likComponentPredictor(&z.worker, &z.blocks[0]), 0);
    EXPECT_NEAR(z.blocks[0].mean, 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(z.blocks[1].mean, 1.0 / 3.0, 1e-15);
}

TEST(ComponentPredictor, ConstantModelsModelsWithoutEffectsAndRefusals)
{
    PredictorFixture c(DIST_CONSTANT, LINK_LOG, 1, 0, 1);
    c.model.spec.constantValue = 2.0;
    ASSERT_EQ(likComponentPredictor(&c.worker, &c.blocks[0]), 0);
    EXPECT_EQ(c.blocks[0].location, 2.0);
    EXPECT_EQ(c.blocks[0].mean, 2.0);
    EXPECT_DOUBLE_EQ(c.blocks[0].eta, std::log(2.0));

    PredictorFixture none(DIST_NORMAL, LINK_IDENTITY, 1, 1, 1);
    none.model.hasEffects = 0;
    none.blocks[0].eta = none.blocks[0].mean = 5.0;
    ASSERT_EQ(likComponentPredictor(&none.worker, &none.blocks[0]), 0);
    EXPECT_EQ(none.blocks[0].eta, 0.0);
    EXPECT_EQ(none.blocks[0].mean, 0.0);

    PredictorFixture probit(DIST_MULTINOMIAL, LINK_PROBIT, 1, 1, 2);
    probit.design.responseCount = 3;
    EXPECT_EQ(likComponentPredictor(&probit.worker, &probit.blocks[0]), msgStatus(VARNIX_GENERIC));

    // Too few blocks for the categories: refused, nothing written past the array.
    PredictorFixture shortArray(DIST_MULTINOMIAL, LINK_LOGIT, 1, 1, 2);
    shortArray.design.responseCount = 4;
    EXPECT_EQ(likComponentPredictor(&shortArray.worker, &shortArray.blocks[0]), msgStatus(VARNIX_GENERIC));

    PredictorFixture marked(DIST_GAMMA, LINK_LOG, 1, 1, 1);
    int32_t status[1] = {0x20};
    marked.worker.modelStatus = status;
    EXPECT_EQ(likComponentPredictor(&marked.worker, &marked.blocks[0]), kNan);
    EXPECT_TRUE(engIsMissing(marked.blocks[0].eta));
    EXPECT_TRUE(engIsMissing(marked.blocks[0].mean));
    status[0] = 0x1;  // other bits do not count
    EXPECT_EQ(likComponentPredictor(&marked.worker, &marked.blocks[0]), 0);
}

}  // namespace

namespace {

}  // namespace
