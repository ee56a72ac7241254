// The layout of the parameter vector over the models: offsets of every model's mean
// and scale blocks, its parameter count, the probability model's link, and the length
// of the vector, against layouts written out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "engine/models.h"
#include "engine/state.h"
#include "estimation/fit.h"

namespace {

struct ModelLayout {
    int32_t meanOffset;
    int32_t scaleOffset;
    int32_t parameterCount;
};

struct LayoutCase {
    const char* name;
    std::vector<int32_t> responseComponents;  // one normal model of 2 mean parameters each
    uint32_t flags;                           // of every response model
    bool probabilityModel;                    // the logit model of the intercept, last
    std::vector<ModelLayout> expected;        // in list order
    int32_t n;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {
protected:
    EngineState state{};
    std::vector<ModelRecord> models;

    void build(const LayoutCase& c)
    {
        models.resize(c.responseComponents.size() + (c.probabilityModel ? 1 : 0));
        for (size_t i = 0; i < c.responseComponents.size(); ++i) {
            ModelRecord& m = models[i];
            m.spec.dist = DIST_NORMAL;
            m.spec.link = LINK_IDENTITY;
            m.spec.flags = c.flags;
            m.currentComponents = c.responseComponents[i];
            m.meanParams = 2;
            m.hasEffects = 1;
            m.hasScale = 1;
        }
        if (c.probabilityModel) {
            ModelRecord& p = models.back();
            p.spec.dist = DIST_BINARY;
            p.spec.link = LINK_LOGIT;
            p.spec.isProbabilityModel = 1;
            p.meanParams = 1;
            p.hasEffects = 1;
            state.probabilityModel = &p;
        }
        for (size_t i = 0; i + 1 < models.size(); ++i) models[i].next = &models[i + 1];
        state.modelsHead = &models.front();
    }
};

TEST_P(LayoutTest, OffsetsAndCountsFollowTheModelsInListOrder)
{
    const LayoutCase& c = GetParam();
    build(c);
    EXPECT_EQ(mleLayoutParameters(&state), c.n);
    ASSERT_EQ(models.size(), c.expected.size());
    for (size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(models[i].meanOffset, c.expected[i].meanOffset);
        EXPECT_EQ(models[i].scaleOffset, c.expected[i].scaleOffset);
        EXPECT_EQ(models[i].parameterCount, c.expected[i].parameterCount);
    }
}

// K = 3 normal components of 2 mean parameters: 6 means, then 3 scales (1 shared),
// then the 2 x 1 logits of the probability model, or 2 mixing parameters last.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(
        LayoutCase{"ThreeComponents", {3}, 0, true, {{0, 6, 9}, {9, -1, 2}}, 11},
        LayoutCase{"SharedScale", {3}, MODEL_SHARED_SCALE, true, {{0, 6, 7}, {7, -1, 2}}, 9},
        LayoutCase{"SharedMeans", {3}, MODEL_SHARED_MEANS, true, {{0, 2, 5}, {5, -1, 2}}, 7},
        LayoutCase{"NoProbabilityModel", {3}, 0, false, {{0, 6, 9}}, 11},
        LayoutCase{"TwoResponseModels", {1, 2}, 0, true, {{0, 2, 3}, {3, 7, 6}, {9, -1, 2}}, 11},
        LayoutCase{"OneComponent", {1}, 0, true, {{0, 2, 3}, {3, -1, 0}}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTest, ProbabilityModelSwitchesToTheGeneralizedLogitAndBack)
{
    build(LayoutCase{"", {3}, 0, true, {}, 0});
    ModelRecord& prob = models.back();
    mleLayoutParameters(&state);
    EXPECT_EQ(state.componentCount, 3);
    EXPECT_EQ(prob.currentComponents, 3);
    EXPECT_EQ(prob.spec.link, LINK_GENERALIZED_LOGIT);
    EXPECT_EQ(prob.spec.dist, DIST_MULTINOMIAL);

    models.front().currentComponents = 2;
    mleLayoutParameters(&state);
    EXPECT_EQ(prob.spec.link, LINK_LOGIT);
    EXPECT_EQ(prob.spec.dist, DIST_BINARY);
    EXPECT_EQ(prob.parameterCount, 1);
    EXPECT_EQ(models.front().previousParameterCount, 9);
}

TEST_F(LayoutTest, ModelsWithoutEffectsOrComponentsHoldNoMeanBlock)
{
    build(LayoutCase{"", {2, 0}, 0, false, {}, 0});
    models[1].hasEffects = 0;
    models[0].spec.dist = DIST_CONSTANT;
    models[0].hasScale = 0;
    EXPECT_EQ(mleLayoutParameters(&state), 1);  // the one mixing parameter of K = 2
    EXPECT_EQ(models[0].parameterCount, 0);
    EXPECT_EQ(models[1].meanOffset, -1);
    EXPECT_EQ(models[1].parameterCount, 0);
}

}  // namespace
