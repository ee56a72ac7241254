// The descriptors of the parameters after a fit set-up over CSV data: component,
// number, place in the block, kind, intercept mark and label of every parameter, and
// the level labels of effects with classification variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/level_labels.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::roles;

// One row per expected descriptor. The parameter number is not stored because the row's position
// in the list is the expected number.
struct Expected {
    int32_t component;
    // Place inside the mean or mixing block, counted from 0; the scale parameters, which have no
    // such place, expect -1.
    int32_t blockIndex;
    int32_t kind;
    uint8_t intercept;
    std::u16string label;
};

// Takes the length from labelLength instead of searching for a terminator, since a label may point
// at text the descriptor does not own. A null label becomes an empty string, so a missing label
// shows up as a failed comparison and not as a crash.
std::u16string labelOf(const ParameterDescriptor& p)
{
    return p.label ? std::u16string(p.label, static_cast<size_t>(p.labelLength)) : std::u16string();
}

// Both levels occur four times, so neither is empty and each effect column has data behind it.
const char kSexCsv[] = "y,Sex\n1.2,F\n2.9,M\n1.4,F\n3.3,M\n0.8,F\n2.5,M\n1.9,F\n3.1,M\n";

class ParametersTest : public FitTest {
protected:
    ModelRecord* prepareSex(int32_t components, uint32_t modelFlags = 0, bool intercept = true)
    {
        return prepare(kSexCsv, roles({"y"}, {{"Sex", "", "", false}}), DIST_NORMAL, "Sex", components, modelFlags,
                       intercept);
    }

    // Compares the descriptors in order with the expected rows and requires every parameter to be
    // unconstrained.
    void expectDescriptors(const std::vector<Expected>& expected)
    {
        // The count is fatal on mismatch because the loop indexes the descriptors by the expected
        // size; it ends only this helper, not the calling test.
        ASSERT_EQ(parameterCount(), static_cast<int32_t>(expected.size()));
        const ParameterDescriptor* info = descriptors();
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            const ParameterDescriptor& p = info[i];
            const Expected& e = expected[i];
            EXPECT_EQ(p.number, static_cast<int32_t>(i));
            EXPECT_EQ(p.component, e.component);
            EXPECT_EQ(p.blockIndex, e.blockIndex);
            EXPECT_EQ(p.kind, e.kind);
            EXPECT_EQ(p.intercept, e.intercept);
            EXPECT_EQ(p.constrained, 0);
            EXPECT_EQ(labelOf(p), e.label);
        }
    }
};

// Intercept and the two-level effect Sex (reference M), K = 2, an intercept-only
// probability model.
TEST_F(ParametersTest, InterceptAndClassEffectTwoComponents)
{
    ASSERT_NE(prepareSex(2), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    // Seven parameters: two means for each of two components, one variance each, and K - 1 = 1
    // mixing parameter.
    expectDescriptors({{0, 0, PARM_MEAN, 1, u"Intercept"},
                       {0, 1, PARM_MEAN, 0, u"Sex F"},
                       {1, 0, PARM_MEAN, 1, u"Intercept"},
                       {1, 1, PARM_MEAN, 0, u"Sex F"},
                       {0, -1, PARM_SCALE, 0, u"Variance"},
                       {1, -1, PARM_SCALE, 0, u"Variance"},
                       {0, 0, PARM_MIXING, 1, u"Probability"}});
    EXPECT_GE(state()->parameterLabelWidth, 11);  // "Probability"
    // Copied labels are terminated; an effect's own name is pointed at.
    EXPECT_EQ(descriptors()[1].label[5], u'\0');
}

TEST_F(ParametersTest, SharedMeansGiveOneBlock)
{
    ASSERT_NE(prepareSex(2, MODEL_SHARED_MEANS), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    // The two means appear once, under component 0, while the variances stay separate: 2 + 2 + 1 =
    // 5 parameters.
    expectDescriptors({{0, 0, PARM_MEAN, 1, u"Intercept"},
                       {0, 1, PARM_MEAN, 0, u"Sex F"},
                       {0, -1, PARM_SCALE, 0, u"Variance"},
                       {1, -1, PARM_SCALE, 0, u"Variance"},
                       {0, 0, PARM_MIXING, 1, u"Probability"}});
}

TEST_F(ParametersTest, NoInterceptMarksNoParameter)
{
    ASSERT_NE(prepareSex(1, 0, false), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    // With no intercept to absorb a level, both levels of Sex are estimable, so M gets a parameter
    // too and F moves to place 0.
    expectDescriptors({{0, 0, PARM_MEAN, 0, u"Sex F"},
                       {0, 1, PARM_MEAN, 0, u"Sex M"},
                       {0, -1, PARM_SCALE, 0, u"Variance"}});
}

TEST_F(ParametersTest, LevelLabelsOfAnInteraction)
{
    // All four A by B cells occur in the six rows, which gives the effect its four levels.
    const std::string csv = "y,A,B\n1.0,1,1\n2.0,1,2\n3.0,2,1\n4.5,2,2\n1.5,1,1\n2.5,2,2\n";
    ASSERT_NE(prepare(csv, roles({"y"}, {{"A", "", "", false}, {"B", "", "", false}}), DIST_NORMAL, "A*B"),
              nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    ModelRecord* model = state()->modelsHead;
    const DesignEffect* effect = model->spec.design->effects->firstEffect->next;  // after the intercept
    ASSERT_NE(effect, nullptr);
    ASSERT_EQ(effect->levelCount, 4);
    const std::u16string expected[] = {u"A*B 1 1", u"A*B 1 2", u"A*B 2 1", u"A*B 2 2"};
    for (int32_t level = 0; level < 4; ++level) {
        SCOPED_TRACE(level);
        // The text goes to a buffer in the state that the next call reuses, so it is checked
        // before another level is formatted.
        const int64_t width = mleFormatLevelLabel(state(), model, effect, level);
        EXPECT_EQ(std::u16string(state()->textBuffer, static_cast<size_t>(state()->textLength)), expected[level]);
        EXPECT_GE(width, state()->textLength);
    }
    // The nearest values on either side of the valid range 0 to 3. The length must drop to 0 so
    // that the previous label is not taken for this one.
    for (const int32_t outside : {-1, 4}) {
        EXPECT_EQ(mleFormatLevelLabel(state(), model, effect, outside), 0);
        EXPECT_EQ(state()->textLength, 0);
    }
    // A level-index table that points past a variable's levels gives no label.
    DesignEffect forged = *effect;
    // Four levels times two variables make 8 entries. The table is copied because the struct copy
    // above still shares the effect's own pointer, and writing through that would alter the model.
    std::vector<int32_t> indexes(effect->levelIndexes, effect->levelIndexes + 8);
    indexes[0] = 99;
    forged.levelIndexes = indexes.data();
    EXPECT_EQ(mleFormatLevelLabel(state(), model, &forged, 0), 0);
    EXPECT_EQ(state()->textLength, 0);
    // Level 1 does not use the altered entry, so the bad index spoils only the label that depends
    // on it.
    EXPECT_GT(mleFormatLevelLabel(state(), model, &forged, 1), 0);

    // The mean descriptors carry the labels of the estimable levels.
    const ParameterDescriptor* info = descriptors();
    EXPECT_EQ(labelOf(info[0]), u"Intercept");
    EXPECT_EQ(labelOf(info[1]), u"A*B 1 1");
}

}  // namespace
