// The best-model choice over lists of results whose criteria are set by hand: the
// smallest value among the converged fits, the earliest of equal values, missing and
// huge values never winning, degenerate fits passed over while another is at hand, the
// last or the first fit taken as they are; the notes with tables off; and the chosen fit made current again (its estimates back in the
// parameter vector and evaluated there: the closed-form optimum's objective).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "numeric/constants.h"
#include "tests/estimation/result_fixture.h"

namespace {

using resulttest::kParameters;
using resulttest::ResultTest;

constexpr Status kNoBestFit = msgStatus(VARNIX_NOBESTFIT);
constexpr int kNone = -1;

class BestModelTest : public ResultTest {
protected:
    // Sets the regression up at its optimum, keeps that point as the estimates of every
    // result, and lets the state compare several combinations.
    void SetUpFits()
    {
        ASSERT_NE(prepareRegression(), nullptr);
        setUpAtOptimum();
        estimates.assign(fitVector()->values, fitVector()->values + kParameters);
        state()->componentCountVaries = 1;
    }

    // A converged result at the tail of the state's list, its criteria at `value`.
    FitResult* addResult(double value, bool notConverged = false, int32_t components = 1)
    {
        FitResult& r = results.emplace_back();
        r.m2LogL = r.aic = r.aicc = r.bic = r.pearson = r.maxGradient = r.dic = value;
        r.notConverged = notConverged ? 1 : 0;
        r.status = notConverged ? OPTIM_RC_MAX_ITER : OPTIM_RC_GCONV;
        r.componentCount = components;
        r.parameterCount = kParameters;
        r.estimates = estimates.data();
        r.componentsPerModel = &counts;
        EngineState* s = state();
        r.modelId = s->fitResultsTail ? s->fitResultsTail->modelId + 1 : 1;
        if (s->fitResultsTail) s->fitResultsTail->next = &r;
        else s->fitResultsHead = &r;
        s->fitResultsTail = &r;
        return &r;
    }

    void clearResults()
    {
        state()->fitResultsHead = state()->fitResultsTail = state()->bestFit = nullptr;
        results.clear();
    }

    int indexOf(const FitResult* r) const
    {
        for (size_t i = 0; i < results.size(); ++i)
            if (&results[i] == r) return static_cast<int>(i);
        return kNone;
    }

    std::deque<FitResult> results;
    std::vector<double> estimates;
    int32_t counts = 1;
};

// The smallest value among the converged fits; a fit whose end is degenerate is passed
// over while a converged fit without one has a value, and marked so when its value was
// smaller; among degenerate fits alone the smallest value wins; the last or the first
// fit are taken as they are.
TEST_F(BestModelTest, TheCriterionChoosesAmongTheConvergedFits)
{
    SetUpFits();
    const double missing = MISSING_DOT;
    const double inf = std::numeric_limits<double>::infinity();
    const uint8_t spike = DEGENERATE_SCALE_AT_BOUND;
    const uint8_t empty = DEGENERATE_NEGLIGIBLE_COMPONENT;
    struct Fit {
        double value;
        bool notConverged;
        uint8_t degenerate = 0;
    };
    struct Case {
        const char* what;
        int32_t criterion;
        std::vector<Fit> fits;
        int expected;
        std::vector<int> passedOver = {};
    };
    const Case cases[] = {
        {"smallest AIC", CRIT_AIC, {{108.0, false}, {104.0, false}, {106.0, false}}, 1},
        {"equal AIC: the earlier fit", CRIT_AIC, {{108.0, false}, {106.0, false}, {106.0, false}}, 1},
        {"a missing value never wins", CRIT_M2LOGL, {{missing, false}, {50.0, false}}, 1},
        {"all missing: none", CRIT_AIC, {{missing, false}, {missing, false}}, kNone},
        {"not converged is skipped", CRIT_BIC, {{10.0, true}, {20.0, false}, {30.0, false}}, 1},
        {"AICC", CRIT_AICC, {{3.0, false}, {2.0, false}}, 1},
        {"Pearson", CRIT_PEARSON, {{2.0, false}, {3.0, false}}, 0},
        {"largest gradient", CRIT_GRADIENT, {{1e-3, false}, {1e-6, false}}, 1},
        {"DIC", CRIT_DIC, {{7.0, false}, {5.0, false}, {6.0, false}}, 1},
        {"the largest double and infinity never win", CRIT_M2LOGL,
         {{NUM_LARGEST_DOUBLE, false}, {inf, false}}, kNone},
        {"a huge failed objective still wins over nothing", CRIT_M2LOGL,
         {{2.0 * OPTIM_FAILED_OBJECTIVE, false}, {missing, false}}, 0},
        {"last: taken even when not converged", CRIT_LAST, {{10.0, false}, {20.0, true}}, 1},
        {"first: taken even when not converged", CRIT_FIRST, {{30.0, true}, {10.0, false}}, 0},
        {"last of an empty list", CRIT_LAST, {}, kNone},
        {"no converged fit at all", CRIT_M2LOGL, {{1.0, true}, {2.0, true}}, kNone},
        {"a smaller degenerate fit is passed over", CRIT_AIC,
         {{100.0, false, spike}, {104.0, false}, {106.0, false}}, 1, {0}},
        {"a larger degenerate fit is not", CRIT_AIC, {{110.0, false, empty}, {104.0, false}}, 1},
        {"every converged fit degenerate: the smallest", CRIT_BIC,
         {{108.0, false, spike}, {104.0, false, empty}, {109.0, false, empty}, {90.0, true}}, 1},
        {"the last fit, degenerate or not", CRIT_LAST, {{10.0, false}, {5.0, false, spike}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearResults();
        state()->options.criterion = c.criterion;
        for (const Fit& f : c.fits) addResult(f.value, f.notConverged)->degenerate = f.degenerate;
        const Status s = mleSelectBestModel(instance);
        EXPECT_EQ(s, c.expected == kNone ? kNoBestFit : 0u);
        EXPECT_EQ(indexOf(state()->bestFit), c.expected);
        std::vector<int> passed;
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i].passedOver) passed.push_back(static_cast<int>(i));
        EXPECT_EQ(passed, c.passedOver);
    }
}

// With tables off a note names each fit the choice passed over, with its reasons.
TEST_F(BestModelTest, APassedOverFitIsNotedWhenTablesAreOff)
{
    SetUpFits();
    state()->options.flags |= OPT_NO_TABLES;
    state()->options.criterion = CRIT_AIC;
    addResult(100.0, false, 3)->degenerate = DEGENERATE_SCALE_AT_BOUND | DEGENERATE_EQUAL_COMPONENTS;
    addResult(104.0, false, 2);
    mh::clearJournal(parent);
    EXPECT_EQ(mleSelectBestModel(instance), 0u);
    EXPECT_EQ(textsOf(msgStatus(VARNIX_BESTMODEL_PASSEDOVER)),
              std::vector<std::string>{"NOTE: The 3-component model (ID=1) has a smaller AIC statistic, but its fit is "
                                       "degenerate (a scale at its lower bound; two components that are one) and was "
                                       "passed over."});
}

// A code without a criterion of its own compares -2 log L.
TEST_F(BestModelTest, AnUnknownCriterionComparesTheLogLikelihood)
{
    SetUpFits();
    state()->options.criterion = 99;
    addResult(5.0)->aic = 1.0;
    addResult(3.0)->aic = 9.0;
    EXPECT_EQ(mleSelectBestModel(instance), 0u);
    EXPECT_EQ(indexOf(state()->bestFit), 1);
}

// With one combination the choice was made when the fit was recorded.
TEST_F(BestModelTest, AFixedComponentCountKeepsTheRecordedChoice)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    state()->options.flags |= OPT_NO_TABLES;
    EXPECT_EQ(mleSelectBestModel(instance), kNoBestFit);
    ASSERT_EQ(mleAddFitResult(instance, OPTIM_RC_GCONV, 1), 0u);
    FitResult* recorded = state()->bestFit;
    ASSERT_NE(recorded, nullptr);
    mh::clearJournal(parent);
    EXPECT_EQ(mleSelectBestModel(instance), 0u);
    EXPECT_EQ(state()->bestFit, recorded);
    for (Status note : {msgStatus(VARNIX_BESTMODEL), msgStatus(VARNIX_BESTMODEL_CRIT),
                        msgStatus(VARNIX_BESTMODEL_CRIT1), kNoBestFit})
        EXPECT_TRUE(textsOf(note).empty());
}

TEST_F(BestModelTest, TheChoiceIsNotedWhenTablesAreOff)
{
    SetUpFits();
    struct Case {
        const char* what;
        int32_t criterion;
        int32_t components;  // of the best fit, the last of two
        Status message;
        const char* text;
    };
    const Case cases[] = {
        {"by AIC", CRIT_AIC, 2, msgStatus(VARNIX_BESTMODEL_CRIT),
         "NOTE: The 2-component model (ID=2) was selected as 'best' based on the AIC statistic."},
        {"single component by BIC", CRIT_BIC, 1, msgStatus(VARNIX_BESTMODEL_CRIT1),
         "NOTE: The single-component model (ID=2) was selected as 'best' based on the BIC  (Smaller is Better)."},
        {"by -2 log L", CRIT_M2LOGL, 3, msgStatus(VARNIX_BESTMODEL_CRIT),
         "NOTE: The 3-component model (ID=2) was selected as 'best' based on the -2 log-likelihood function."},
        {"by the largest gradient", CRIT_GRADIENT, 1, msgStatus(VARNIX_BESTMODEL_CRIT1),
         "NOTE: The single-component model (ID=2) was selected as 'best' based on the largest gradient."},
        {"the last fit", CRIT_LAST, 2, msgStatus(VARNIX_BESTMODEL),
         "NOTE: The 2-component model (ID=2) was selected as 'best'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearResults();
        state()->options.flags |= OPT_NO_TABLES;
        state()->options.criterion = c.criterion;
        state()->maxSeverity = 0;
        addResult(10.0);
        addResult(5.0, false, c.components);
        mh::clearJournal(parent);
        EXPECT_EQ(mleSelectBestModel(instance), 0u);
        EXPECT_EQ(textsOf(c.message), std::vector<std::string>{c.text});
        for (const auto& line : parentLines()) {
            if (line.status == c.message) {
                EXPECT_EQ(line.severity, SEV_NOTE);
            }
        }
        EXPECT_GE(state()->maxSeverity, SEV_NOTE);

        // With tables the choice shows in them: no note.
        state()->options.flags &= ~OPT_NO_TABLES;
        mh::clearJournal(parent);
        EXPECT_EQ(mleSelectBestModel(instance), 0u);
        EXPECT_TRUE(textsOf(c.message).empty());
    }

    clearResults();
    state()->options.flags |= OPT_NO_TABLES;
    state()->options.criterion = CRIT_AIC;
    addResult(MISSING_DOT);
    mh::clearJournal(parent);
    EXPECT_EQ(mleSelectBestModel(instance), kNoBestFit);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_NOTE, kNoBestFit}}));
    const std::string text = "NOTE: A 'best' model could not be determined in the sequence of models examined.";
    EXPECT_EQ(textsOf(kNoBestFit), std::vector<std::string>{text});
}

// A best fit before the last one is set up again at its estimates and evaluated there.
TEST_F(BestModelTest, AnEarlierBestFitBecomesCurrentAgain)
{
    SetUpFits();
    state()->options.criterion = CRIT_M2LOGL;
    addResult(10.0);
    addResult(20.0)->estimates = nullptr;
    // The current point is elsewhere, with a stale objective.
    const double elsewhere[] = {0.0, 0.0, 0.0};
    setParameters(elsewhere, 3.0);
    fitVector()->objective = 0.0;

    EXPECT_EQ(mleSelectBestModel(instance), 0u);
    EXPECT_EQ(state()->bestFit, &results[0]);
    EXPECT_EQ(fitVector()->parameterCount, kParameters);
    for (int i = 0; i < kParameters; ++i) EXPECT_EQ(fitVector()->values[i], estimates[size_t(i)]) << i;
    const double expected = objectiveAtOptimum();
    EXPECT_NEAR(fitVector()->objective, expected, 1e-11 * std::fabs(expected));
    // The optimum's gradient is zero.
    for (int i = 0; i < kParameters; ++i) EXPECT_NEAR(fitVector()->gradient[i], 0.0, 1e-7) << i;
}

// A sampled fit comes back with the parameters its bundle kept.
TEST_F(BestModelTest, AnEarlierSampledFitComesBackWithItsParameters)
{
    SetUpFits();
    ASSERT_EQ(mleAddFitResult(instance, 0, 0), 0u);
    const std::vector<double> kept(fitVector()->values, fitVector()->values + kParameters);
    const double elsewhere[] = {0.0, 0.0, 0.0};
    setParameters(elsewhere, 3.0);
    ASSERT_EQ(mleAddFitResult(instance, 0, 0), 0u);
    state()->options.criterion = CRIT_FIRST;
    EXPECT_EQ(mleSelectBestModel(instance), 0u);
    EXPECT_EQ(state()->bestFit, state()->fitResultsHead);
    for (int i = 0; i < kParameters; ++i) EXPECT_EQ(fitVector()->values[i], kept[size_t(i)]) << i;
}

// With a probability model first in the list, the chosen counts still go to the
// response models in their order.
TEST_F(BestModelTest, CountsGoToTheResponseModelsInTheirOrder)
{
    useData(fittest::csvOf(rows), fittest::roles({"y"}));
    options.optimization = &optimization;
    ASSERT_NE(create(), nullptr);
    ModelSpec probability = modelSpec(u"p", DIST_MULTINOMIAL, design(""));
    probability.link = LINK_LOGIT;
    probability.isProbabilityModel = 1;
    ASSERT_NE(add(probability), nullptr);
    ModelRecord* models[2] = {};
    for (int i = 0; i < 2; ++i) {
        ModelSpec m = modelSpec(i == 0 ? u"a" : u"b", DIST_NORMAL, design(""));
        m.components = -1;
        m.minComponents = 1;
        m.maxComponents = 2;
        models[i] = add(m);
        ASSERT_NE(models[i], nullptr);
    }
    ASSERT_NE(finalize(), nullptr);
    prepareData();
    ASSERT_EQ(state()->componentCountVaries, 1);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);

    int32_t chosen[2] = {2, 1};
    int32_t last[2] = {1, 1};
    state()->options.criterion = CRIT_FIRST;
    addResult(1.0)->componentsPerModel = chosen;
    addResult(2.0)->componentsPerModel = last;
    for (FitResult& r : results) r.estimates = nullptr;
    EXPECT_EQ(mleSelectBestModel(instance), 0u);
    EXPECT_EQ(models[0]->currentComponents, 2);
    EXPECT_EQ(models[1]->currentComponents, 1);
    EXPECT_EQ(state()->componentCount, 3);
    // Set up for (2, 1): two means and two variances, one of each, and K - 1 = 2
    // mixing parameters of the probability model's intercept.
    EXPECT_EQ(fitVector()->parameterCount, 8);
    EXPECT_EQ(state()->probabilityModel->currentComponents, 3);
}

}  // namespace
