// Effective components of a two-component normal mixture set up on an intercept: the
// test writes both components' mean and variance and worker 0's mixing probabilities,
// and counts by hand which components are usable and distinct under the component
// tolerance (default about 1.05e-8). Both builds of the count give the same.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/workers.h"
#include "estimation/variants.h"
#include "numeric/constants.h"
#include "tests/estimation/result_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using resulttest::ResultTest;

class EffectiveComponentsTest : public ResultTest {
protected:
    ModelRecord* prepareMixture(uint32_t flags = 0)
    {
        ModelRecord* m = prepare(fittest::csvOf(rows), fittest::roles({"y"}), DIST_NORMAL, "", 2, flags);
        if (!m) return nullptr;
        EXPECT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        return m;
    }

    // Means and variances of components 0 and 1, and the mixing probabilities.
    int32_t count(double mean0, double mean1, double var0 = 1.0, double var1 = 1.0, double pi0 = 0.5,
                  double pi1 = 0.5)
    {
        ThreadWorkspace* ws = state()->workers[0]->workspace;
        const ComponentBlock* blocks = ws->blocks;
        double* x = ws->parameters;
        x[blocks[0].meanOffset] = mean0;
        x[blocks[1].meanOffset] = mean1;
        x[blocks[0].scaleOffset] = var0;
        x[blocks[1].scaleOffset] = var1;
        ws->priorMixing[0] = pi0;
        ws->priorMixing[1] = pi1;
        const int32_t count = generic::mleCountEffectiveComponents(state());
        if (fullBuildRuns()) {
            EXPECT_EQ(full::mleCountEffectiveComponents(state()), count);
        }
        return count;
    }
};

TEST_F(EffectiveComponentsTest, DistinctUsableComponentsCount)
{
    ASSERT_NE(prepareMixture(), nullptr);
    ASSERT_EQ(state()->componentCount, 2);
    const double t = state()->options.tolerances->componentTolerance;
    const double big = NUM_LARGEST_DOUBLE;
    const double missing = MISSING_DOT;
    struct Case {
        const char* what;
        double mean0, mean1, var0, var1, pi0, pi1;
        int32_t expected;
    };
    const Case cases[] = {
        {"means 0.5e-8 and -0.5e-8 are equal", 0.5e-8, -0.5e-8, 1, 1, 0.5, 0.5, 1},
        {"means -1 and 1 differ", -1, 1, 1, 1, 0.5, 0.5, 2},
        {"means half a tolerance apart", 2.0, 2.0 + 0.5 * t, 1, 1, 0.5, 0.5, 1},
        {"means two tolerances apart", 2.0, 2.0 + 2.0 * t, 1, 1, 0.5, 0.5, 2},
        {"equal means, different variances", 1, 1, 1, 2, 0.5, 0.5, 2},
        {"both means missing", missing, missing, 1, 1, 0.5, 0.5, 1},
        {"one mean missing", missing, 0, 1, 1, 0.5, 0.5, 2},
        {"both at the largest double", big, big, 1, 1, 0.5, 0.5, 1},
        {"largest double and a number", big, 1, 1, 1, 0.5, 0.5, 2},
        {"a number and the largest double", 1, big, 1, 1, 0.5, 0.5, 2},
        {"both at the lowest double", -big, -big, 1, 1, 0.5, 0.5, 1},
        {"lowest double and a number", -big, 1, 1, 1, 0.5, 0.5, 2},
        {"second mixing probability below the tolerance", -1, 1, 1, 1, 1.0, 0.5 * t, 1},
        {"first mixing probability below the tolerance", -1, 1, 1, 1, 0.5 * t, 1.0, 1},
        {"no usable mixing probability", -1, 1, 1, 1, 0.0, 0.0, 0},
        {"a variance at the singularity tolerance", -1, 1, 1, 0, 0.5, 0.5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(count(c.mean0, c.mean1, c.var0, c.var1, c.pi0, c.pi1), c.expected);
    }
}

// With the means shared by the components only the variances tell them apart.
TEST_F(EffectiveComponentsTest, SharedMeansCompareTheVariances)
{
    ASSERT_NE(prepareMixture(MODEL_SHARED_MEANS), nullptr);
    ThreadWorkspace* ws = state()->workers[0]->workspace;
    ASSERT_EQ(ws->blocks[0].meanOffset, ws->blocks[1].meanOffset);
    EXPECT_EQ(count(1, 1, 1, 1), 1);
    EXPECT_EQ(count(1, 1, 1, 3), 2);
}

// A binomial cluster counts the pair of components it is made of, equal or not; a
// multinomial cluster the components its responses span.
TEST_F(EffectiveComponentsTest, ClusterModelsCountTheirComponents)
{
    ModelRecord* m = prepareMixture();
    ASSERT_NE(m, nullptr);
    const uint32_t dist = m->spec.dist;
    m->spec.dist = DIST_BINOMIAL_CLUSTER;
    EXPECT_EQ(count(1, 1), 2);
    // Its first component unusable: the second counts alone, nothing beyond the last.
    EXPECT_EQ(count(1, 1, 1, 1, 0.0, 0.5), 1);
    m->spec.dist = DIST_MULTINOMIAL_CLUSTER;
    // One response without trials: each component stands for itself only.
    EXPECT_EQ(count(1, 1), 2);
    m->spec.dist = dist;
}

}  // namespace
