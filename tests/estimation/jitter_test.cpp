// The start-value jitter on fits set up over CSV data, with the gradient scripted by the
// test: the spread of each step against the rule computed here from a stream of the
// same seed, the number of gradient evaluations, the warnings, the cases that end at
// once; and the averaging of effects held equal against a hand-built equality matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/starting_values.h"
#include "estimation/variants.h"
#include "host/missing.h"
#include "random/stream.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using fittest::FitTest;
using fittest::roles;

// Gradients handed out by the scripted callback: call i gets entry min(i, last); an
// empty entry fails the evaluation.
struct GradientScript {
    std::vector<std::vector<double>> gradients;
    int calls = 0;
};

GradientScript* g_script = nullptr;

int32_t scriptedGradient(Optimizer* optimizer)
{
    GradientScript& s = *g_script;
    const auto& g = s.gradients[std::min<size_t>(static_cast<size_t>(s.calls), s.gradients.size() - 1)];
    ++s.calls;
    if (g.empty()) return OPTIM_CB_FAILED;
    auto* instance = static_cast<EngineInstance*>(optimizer->options->context);
    FitVector* fit = instance->state->fitVector;
    for (int32_t i = 0; i < fit->parameterCount; ++i) fit->gradient[i] = g[static_cast<size_t>(i) % g.size()];
    return OPTIM_CB_OK;
}

std::string regressionCsv(bool counts)
{
    std::string csv = "y,x1,x2\n";
    for (int i = 0; i < 16; ++i) {
        const double y = counts ? static_cast<double>((i * 5) % 7) : 1.0 + 0.5 * i + std::sin(i);
        csv += std::to_string(y) + "," + std::to_string(0.5 * i) + "," + std::to_string((i * 3) % 5) + "\n";
    }
    return csv;
}

// x + (u - 0.5)/10^e for every mean value x in order, e = min(3, -trunc(log10 max(|x|, tau))),
// drawing u from `stream`.
void jitterByHand(std::vector<double>& means, RandomStream* stream, double tau)
{
    for (double& x : means) {
        const double e = std::min(3.0, -std::trunc(std::log10(std::max(std::fabs(x), tau))));
        x += (stream->variates.drawUniform(stream) - 0.5) / std::pow(10.0, e);
    }
}

std::unique_ptr<RandomStream> seededStream(double seed)
{
    auto stream = std::make_unique<RandomStream>();
    stream->seedValue = seed;
    rngInitStream(stream.get());
    return stream;
}

class JitterTest : public FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        g_script = &script;
    }
    void TearDown() override
    {
        g_script = nullptr;
        FitTest::TearDown();
    }

    // A normal (or Poisson) regression on x1 and x2 with K components, set up for a fit.
    bool ready(int32_t components, uint32_t dist = DIST_NORMAL, std::vector<int32_t> held = {})
    {
        useData(regressionCsv(dist != DIST_NORMAL), roles({"y"}));
        options.optimization = &optimization;
        if (!create()) return false;
        heldEffects = std::move(held);
        ModelSpec m = modelSpec(u"m", dist, design("x1 x2"), components);
        if (dist == DIST_POISSON) m.link = LINK_LOG;
        m.equalEffectCount = static_cast<int32_t>(heldEffects.size());
        m.equalEffects = heldEffects.empty() ? nullptr : heldEffects.data();
        if (!add(m) || !finalize()) return false;
        EXPECT_EQ(prepareData(), 0u);
        if (engSetupFit(instance, FIT_SETUP_OPTIMIZE) != 0) return false;
        optimizer()->callbacks->computeGradient = scriptedGradient;
        return true;
    }
    void setValues(const std::vector<double>& v)
    {
        ASSERT_EQ(static_cast<int32_t>(v.size()), parameterCount());
        std::copy(v.begin(), v.end(), fitVector()->values);
    }
    std::vector<double> values() const
    {
        return std::vector<double>(fitVector()->values, fitVector()->values + parameterCount());
    }
    double tau() const { return optimizer()->status->zeroGradient; }
    size_t count(Status status) const
    {
        size_t n = 0;
        for (const auto& m : messages()) n += m.second == status;
        return n;
    }

    GradientScript script;
    std::vector<int32_t> heldEffects;
};

// Two components: means 0..5, variances 6 and 7, the mixing logit 8.
const std::vector<double> kStart = {0.05, 250.0, 1e-7, -3.7, 0.0, 12345.678, 1.0, 2.0, 0.3};

TEST_F(JitterTest, DescriptorsNameMeansScalesAndMixing)
{
    ASSERT_TRUE(ready(2));
    ASSERT_EQ(parameterCount(), 9);
    const int32_t kinds[] = {PARM_MEAN, PARM_MEAN, PARM_MEAN, PARM_MEAN,  PARM_MEAN,
                             PARM_MEAN, PARM_SCALE, PARM_SCALE, PARM_MIXING};
    for (int32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(descriptors()[i].kind, kinds[i]) << i;
        EXPECT_EQ(descriptors()[i].number, i);
    }
}

TEST_F(JitterTest, SingleNormalComponentEndsWithoutAGradient)
{
    ASSERT_TRUE(ready(1));
    script.gradients = {{0.0}};
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 0);
}

TEST_F(JitterTest, UsableGradientEndsAtTheFirstEvaluation)
{
    ASSERT_TRUE(ready(2));
    setValues(kStart);
    script.gradients = {{1.0}};
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(values(), kStart);
}

struct FlatCase {
    const char* name;
    uint8_t varies;
    Status warning;
};

class FlatGradientTest : public JitterTest, public ::testing::WithParamInterface<FlatCase> {};

TEST_P(FlatGradientTest, FourEvaluationsThreeJittersAndAWarning)
{
    ASSERT_TRUE(ready(2));
    state()->componentCountVaries = GetParam().varies;
    setValues(kStart);
    script.gradients = {{0.0}};
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 4);
    EXPECT_EQ(count(GetParam().warning), 1u);

    std::vector<double> means(kStart.begin(), kStart.begin() + 6);
    auto stream = seededStream(1.0);
    for (int r = 0; r < 3; ++r) jitterByHand(means, stream.get(), tau());
    const std::vector<double> v = values();
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(v[i], means[i], 1e-12 * std::max(1.0, std::fabs(means[i]))) << i;
    for (size_t i = 6; i < 9; ++i) EXPECT_EQ(v[i], kStart[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Warnings, FlatGradientTest,
                         ::testing::Values(FlatCase{"FixedComponents", 0, msgStatus(VARNIX_NOSTARTVALS)},
                                           FlatCase{"VaryingComponents", 1, msgStatus(VARNIX_NOSTARTVALSK)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JitterTest, OneStepStaysWithinHalfTheLeadingDecimal)
{
    ASSERT_TRUE(ready(2));
    setValues(kStart);
    script.gradients = {{0.0}, {1.0}};
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 2);
    EXPECT_EQ(count(msgStatus(VARNIX_NOSTARTVALS)), 0u);
    const std::vector<double> v = values();
    const double bounds[] = {0.05, 50.0, 0.0005, 0.5, 0.0005, 5000.0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NE(v[i], kStart[i]) << i;
        EXPECT_LT(std::fabs(v[i] - kStart[i]), bounds[i]) << i;
    }
}

TEST_F(JitterTest, SameValuesGiveTheSameJitterAndOnlyWithSeedOne)
{
    ASSERT_TRUE(ready(2));
    setValues(kStart);
    script.gradients = {{0.0}, {1.0}};
    ASSERT_EQ(mleJitterStartValues(instance, 4), 0u);
    const std::vector<double> once = values();
    setValues(kStart);
    script.calls = 0;
    ASSERT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(values(), once);

    std::vector<double> other(kStart.begin(), kStart.begin() + 6);
    auto stream = seededStream(2.0);
    jitterByHand(other, stream.get(), tau());
    for (size_t i = 0; i < 6; ++i) EXPECT_NE(once[i], other[i]) << i;
}

TEST_F(JitterTest, FailedEvaluationKeepsTheValues)
{
    ASSERT_TRUE(ready(2));
    setValues(kStart);
    script.gradients = {{}};
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(values(), kStart);
}

TEST_F(JitterTest, CountBelowOneStillEvaluatesOnce)
{
    ASSERT_TRUE(ready(2));
    setValues(kStart);
    script.gradients = {{0.0}};
    EXPECT_EQ(mleJitterStartValues(instance, 0), 0u);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(count(msgStatus(VARNIX_NOSTARTVALS)), 1u);
    EXPECT_EQ(values(), kStart);
}

// A two-component Poisson regression (no scale) whose mixing gradient vanishes: with
// every mean parameter constrained only the means decide, and theirs is usable.
TEST_F(JitterTest, ConstrainedMeansWithoutScaleLeaveTheDecisionToTheMeans)
{
    ASSERT_TRUE(ready(2, DIST_POISSON));
    ASSERT_EQ(parameterCount(), 7);  // 2 x 3 means, 1 logit
    const std::vector<double> start = {0.5, 0.1, -0.2, 0.4, 0.2, 0.1, 0.0};
    // Means steep, mixing flat.
    script.gradients = {{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0}};

    setValues(start);
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 4);

    auto* info = state()->workers[0]->workspace->parameterInfo;
    for (int32_t i = 0; i < 6; ++i) info[i].constrained = 1;
    setValues(start);
    script.calls = 0;
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(values(), start);
}

// ---------------------------------------------------------------------------
// Effects held equal: three components of a normal regression on x1 and x2 with x1
// (effect 1) held equal. Means of component k at 3k .. 3k + 2; x1 at 3k + 1.

// The equality matrix of x1 held equal, built by hand: rows e_1 - e_4 and e_1 - e_7.
std::vector<std::vector<double>> heldEqualRows(int32_t n)
{
    std::vector<std::vector<double>> rows;
    for (int32_t other : {4, 7}) {
        std::vector<double> row(static_cast<size_t>(n), 0.0);
        row[1] = 1.0;
        row[static_cast<size_t>(other)] = -1.0;
        rows.push_back(row);
    }
    return rows;
}

TEST_F(JitterTest, AveragingMakesTheHeldEffectsEqual)
{
    ASSERT_TRUE(ready(3, DIST_NORMAL, {1}));
    const int32_t n = parameterCount();
    ASSERT_EQ(n, 9 + 3 + 2);
    std::vector<double> start(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) start[static_cast<size_t>(i)] = 0.25 * i * i - 1.0;
    setValues(start);
    mleAverageSharedParameters(state());
    const std::vector<double> v = values();
    for (const auto& row : heldEqualRows(n)) {
        double r = 0.0;
        for (int32_t i = 0; i < n; ++i) r += row[static_cast<size_t>(i)] * v[static_cast<size_t>(i)];
        EXPECT_NEAR(r, 0.0, 1e-12);
    }
    EXPECT_NEAR(v[1], (start[1] + start[4] + start[7]) / 3.0, 1e-12);
    for (int32_t i = 0; i < n; ++i) {
        if (i == 1 || i == 4 || i == 7) continue;
        EXPECT_EQ(v[static_cast<size_t>(i)], start[static_cast<size_t>(i)]) << i;
    }
}

TEST_F(JitterTest, AveragingWithoutHeldEffectsChangesNothing)
{
    ASSERT_TRUE(ready(3));
    std::vector<double> start(static_cast<size_t>(parameterCount()));
    for (size_t i = 0; i < start.size(); ++i) start[i] = 0.5 * static_cast<double>(i) - 2.0;
    setValues(start);
    mleAverageSharedParameters(state());
    EXPECT_EQ(values(), start);
}

TEST_F(JitterTest, EveryJitterEndsWithTheHeldEffectsEqual)
{
    ASSERT_TRUE(ready(3, DIST_NORMAL, {1}));
    std::vector<double> start(static_cast<size_t>(parameterCount()), 1.0);
    start[1] = 0.2;
    start[4] = 0.2;
    start[7] = 0.2;
    setValues(start);
    script.gradients = {{0.0}, {0.0}, {1.0}};
    EXPECT_EQ(mleJitterStartValues(instance, 4), 0u);
    EXPECT_EQ(script.calls, 3);
    const std::vector<double> v = values();
    EXPECT_NE(v[0], 1.0);
    EXPECT_EQ(v[1], v[4]);
    EXPECT_EQ(v[1], v[7]);
}

}  // namespace

namespace {

// The two builds over a table of starts and gradient scripts: values of every order of
// magnitude, zeros, missing values, an infinity and the largest double; gradients
// usable at once, after some attempts, never, or failing; attempt counts of 0, 1 and 4;
// effects held equal. Each build starts from the same values and script and must leave
// the same values, evaluate as often and warn as often.
TEST_F(JitterTest, BothBuildsJitterAlike)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    struct Case {
        const char* what;
        std::vector<double> start;
        std::vector<std::vector<double>> gradients;
        int32_t attempts;
        std::vector<int32_t> held;
    };
    const double M = MISSING_DOT, big = std::numeric_limits<double>::max();
    const std::vector<Case> cases = {
        {"usable at once", kStart, {{1.0}}, 4, {}},
        {"never usable", kStart, {{0.0}}, 4, {}},
        {"usable after two attempts", kStart, {{0.0}, {0.0}, {1.0}}, 4, {}},
        {"a failing evaluation", kStart, {{0.0}, {}}, 4, {}},
        {"no attempt asked for", kStart, {{0.0}}, 0, {}},
        {"one attempt", kStart, {{0.0}}, 1, {}},
        {"missing, infinite and huge means", {M, big, -HUGE_VAL, 0.0, -1e-300, 7.5, 1.0, 2.0, 0.3}, {{0.0}}, 4, {}},
        {"effects held equal", kStart, {{0.0}}, 4, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ready(2, DIST_NORMAL, c.held));
        const auto run = [&](auto jitter) {
            setValues(c.start);
            script.gradients = c.gradients;
            script.calls = 0;
            const size_t before = count(msgStatus(VARNIX_NOSTARTVALS));
            EXPECT_EQ(jitter(instance, c.attempts), 0u);
            std::vector<double> out = values();
            out.push_back(script.calls);
            out.push_back(static_cast<double>(count(msgStatus(VARNIX_NOSTARTVALS)) - before));
            return out;
        };
        const std::vector<double> g = run(generic::mleJitterStartValues);
        const std::vector<double> f = run(full::mleJitterStartValues);
        ASSERT_EQ(g.size(), f.size());
        for (size_t i = 0; i < g.size(); ++i) EXPECT_TRUE(buildsAgree(g[i], f[i], std::fabs(g[i]), 4)) << i;
        destroy();
    }
}

}  // namespace
