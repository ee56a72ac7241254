// The warning about components of the chosen fit too small for the data: a component
// whose mixing probability pi leaves it fewer than one of the f observations for each
// of its own parameters p (pi f < p) is named, with the model's count, pi and p; the
// boundary pi f = p is not; a shared scale is not the component's own, nor is a
// parameter a restriction fixes or ties to another component's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/constraint.h"
#include "tests/estimation/fit_fixture.h"

namespace {

// 40 observations of one response.
std::string fortyRows()
{
    std::string csv = "y,x1,x2\n";
    for (int i = 0; i < 40; ++i) csv += std::to_string(0.25 * i) + ",0,0\n";
    return csv;
}

struct NegligibleCase {
    const char* name;
    int32_t components;
    uint32_t modelFlags;
    std::vector<double> mixing;
    int32_t warned;  // components named
};

class NegligibleComponentsTest : public fittest::FitTest, public ::testing::WithParamInterface<NegligibleCase> {};

TEST_P(NegligibleComponentsTest, NamesTheComponentsBelowTheThreshold)
{
    const NegligibleCase& c = GetParam();
    ASSERT_NE(prepare(fortyRows(), fittest::roles({"y"}), DIST_NORMAL, "", c.components, c.modelFlags), nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    ThreadWorkspace* ws = state()->workers[0]->workspace;
    ASSERT_TRUE(state()->constantMixing);
    std::copy(c.mixing.begin(), c.mixing.end(), ws->priorMixing);
    const size_t before = messages().size();

    EXPECT_EQ(mleWarnNegligibleComponents(state()), c.warned);
    const auto lines = messages();
    const int64_t warnings = std::count(lines.begin() + static_cast<int64_t>(before), lines.end(),
                                        std::make_pair(int32_t{SEV_WARNING}, msgStatus(VARNIX_NEGLIGIBLE_COMPONENT)));
    EXPECT_EQ(warnings, c.warned);
    if (c.warned > 0) {
        EXPECT_GE(state()->maxSeverity, SEV_WARNING);
    }
}

// A normal component has a mean and a variance of its own: p = 2, the threshold
// pi < 2 / 40 = 0.05; with the scale shared, p = 1 and pi < 0.025.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, NegligibleComponentsTest,
    ::testing::Values(NegligibleCase{"Empty", 2, 0, {1.0 - 1.4e-7, 1.4e-7}, 1},
                      NegligibleCase{"JustBelow", 2, 0, {0.951, 0.049}, 1},
                      NegligibleCase{"AtTheThreshold", 2, 0, {0.95, 0.05}, 0},
                      NegligibleCase{"Balanced", 2, 0, {0.5, 0.5}, 0},
                      NegligibleCase{"TwoOfThree", 3, 0, {0.01, 0.98, 0.01}, 2},
                      NegligibleCase{"SharedScaleAbove", 2, MODEL_SHARED_SCALE, {0.97, 0.03}, 0},
                      NegligibleCase{"SharedScaleBelow", 2, MODEL_SHARED_SCALE, {0.98, 0.02}, 1},
                      NegligibleCase{"OneComponent", 1, 0, {1.0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Restrictions take parameters from the components they fix or tie: a normal
// component of intercept and variance whose intercept is held at a value, or tied to
// the other component's, has one free parameter of its own, p = 1, and the threshold
// falls to pi < 1 / 40 = 0.025; a restriction on the other component alone leaves it
// p = 2.
struct RestrictedCase {
    const char* name;
    std::vector<std::pair<int32_t, double>> terms;  // component, coefficient of the intercept
    double mixing;                                  // of component 2
    int32_t warned;
};

class RestrictedComponentsTest : public fittest::FitTest, public ::testing::WithParamInterface<RestrictedCase> {};

TEST_P(RestrictedComponentsTest, CountsOnlyTheFreeParameters)
{
    const RestrictedCase& c = GetParam();
    ModelRecord* model = prepare(fortyRows(), fittest::roles({"y"}), DIST_NORMAL, "", 2, 0);
    ASSERT_NE(model, nullptr);
    DesignEffect* intercept = model->spec.design->effects->firstEffect;
    std::vector<ConstraintTerm> terms(c.terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
        terms[i] = ConstraintTerm{model, intercept, c.terms[i].first, 0, c.terms[i].second, nullptr};
        if (i > 0) terms[i - 1].next = &terms[i];
    }
    LinearConstraint constraint{nullptr, 0, 1, CON_EQ, 0, 0.0, terms.data()};
    ASSERT_EQ(instance->ops->restrict(instance, &constraint, 0), 0u);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    ThreadWorkspace* ws = state()->workers[0]->workspace;
    ws->priorMixing[0] = 1.0 - c.mixing;
    ws->priorMixing[1] = c.mixing;
    EXPECT_EQ(mleWarnNegligibleComponents(state()), c.warned);
}

INSTANTIATE_TEST_SUITE_P(
    Restrictions, RestrictedComponentsTest,
    ::testing::Values(RestrictedCase{"HeldBelow", {{1, 1.0}}, 0.02, 1},
                      RestrictedCase{"HeldAbove", {{1, 1.0}}, 0.03, 0},
                      RestrictedCase{"TiedAbove", {{0, 1.0}, {1, -1.0}}, 0.03, 0},
                      RestrictedCase{"OtherHeld", {{0, 1.0}}, 0.03, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
