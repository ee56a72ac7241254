// The comparison tables of the fitted component counts. First over lists of results
// the test writes itself: the criteria computed here from -2 log L, the parameter
// count and the sample size, the notes with their exact texts, the missing values of
// fits that did not converge, the smallest value of each criterion and the earliest
// K that has it. Then end to end: a normal mixture fitted through the driver over 1
// to 3 components, the tables against -2 log L recomputed from each fit's estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/fit_result.h"
#include "host/missing.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/independent_em.h"
#include "tests/tables/estimates_view.h"
#include "tests/tables/recording_client.h"
#include "tests/tables/result_list.h"

namespace {

using tabtest::TableView;

constexpr double kSampleSize = 150.0;

// The criteria of a maximum-likelihood fit with log likelihood logL and p effective
// parameters over kSampleSize observations, by their textbook forms.
struct Criteria {
    double m2LogL, aic, aicc, bic;
};

Criteria criteriaOf(double logL, double p)
{
    const double n = kSampleSize;
    const double m2 = -2.0 * logL;
    return {m2, m2 + 2.0 * p, m2 + 2.0 * p * n / (n - p - 1.0), m2 + p * std::log(n)};
}

// One fit of the hand-made list.
struct FitSpec {
    int32_t K;
    int32_t effectiveK;
    int32_t parameters;
    double p;
    double logL;
    double pearson;
    double maxGradient;
    bool notConverged = false;
};

// K = 1, 2, 3 over 150 observations. The second and third fits have the same AIC
// (480.5 + 10 = 476.5 + 14); BIC, AICC and the Pearson statistic are smallest for
// K = 2, -2 log L for K = 3, the largest gradient for K = 1.
const std::vector<FitSpec> kThreeFits = {
    {1, 1, 2, 2.0, -262.5, 151.2, 1e-7},
    {2, 2, 5, 5.0, -240.25, 149.8, 3e-6},
    {3, 2, 8, 7.0, -238.25, 150.3, 2e-5},
};

// The table's name, title and template.
void expectTableOf(Table* table, const std::u16string& name, const std::u16string& title, uint32_t tableTemplate)
{
    EXPECT_EQ(mh::tableName(table), name);
    EXPECT_EQ(mh::tableTitle(table), title);
    EXPECT_EQ(table->tableTemplate, tableTemplate);
}

// The one note of a table.
std::string note(Table* table)
{
    const auto notes = mh::tableNotes(table);
    return notes.size() == 1 ? mh::narrow(notes[0]) : "(" + std::to_string(notes.size()) + " notes)";
}

class ComponentEvaluationTest : public enginetest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_NE(create(), nullptr);
    }
    void TearDown() override
    {
        clearResults();
        if (instance) state()->options.bayes = nullptr;  // the test's own block
        EngineTest::TearDown();
    }

    FitResult* addResult(const FitSpec& f)
    {
        FitResult& r = results.append(state());
        const Criteria c = criteriaOf(f.logL, f.p);
        r.m2LogL = c.m2LogL;
        r.aic = c.aic;
        r.aicc = c.aicc;
        r.bic = c.bic;
        r.pearson = f.pearson;
        r.maxGradient = f.maxGradient;
        r.unscaledPearson = r.m2LogLAtMean = r.dic = r.pD = MISSING_DOT;
        r.effectiveParameters = f.p;
        r.objective = f.logL;
        r.parameterCount = f.parameters;
        r.componentCount = f.K;
        r.effectiveComponents = f.effectiveK;
        r.notConverged = f.notConverged ? 1 : 0;
        return &r;
    }

    void addResults(const std::vector<FitSpec>& fits)
    {
        for (const FitSpec& f : fits) addResult(f);
    }

    // Makes a fit the best one, with the engine's count of components set to its K.
    void choose(FitResult* best, int32_t criterion)
    {
        state()->bestFit = best;
        state()->options.criterion = criterion;
        if (best) state()->componentCount = best->componentCount;
    }

    void clearResults() { results.clear(instance ? state() : nullptr); }

    Table* build(uint32_t message)
    {
        TableRequest r{};
        r.tableId = msgStatus(message);
        r.buildOnly = 1;
        return tabBuild(instance, &r);
    }

    tabletest::ResultList results;
};

const std::vector<std::string> kLikelihoodHeaders = {
    "Model ID",          "Components (total)", "Components (effective)", "Parameters (total)",
    "Parameters (effective)", "-2 Log Likelihood", "AIC", "AICC", "BIC", "Pearson", "Max Gradient"};

TEST_F(ComponentEvaluationTest, MaximumLikelihoodRowsShowEveryFit)
{
    std::vector<FitSpec> fits = kThreeFits;
    fits[2].notConverged = true;
    addResults(fits);
    choose(&results[1], CRIT_AIC);

    Table* t = build(VARNIX_CEval_Label);
    ASSERT_NE(t, nullptr);
    expectTableOf(t, u"CompEvaluation", u"Component Evaluation for Mixture Models", TPL_CEVAL);
    const TableView v(t);
    EXPECT_EQ(v.headers(), kLikelihoodHeaders);
    ASSERT_EQ(v.rows(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const FitSpec& f = fits[static_cast<size_t>(i)];
        EXPECT_EQ(v.integer(i, "Model ID"), i + 1);
        EXPECT_EQ(v.integer(i, "Components (total)"), f.K);
        EXPECT_EQ(v.integer(i, "Components (effective)"), f.effectiveK);
        EXPECT_EQ(v.integer(i, "Parameters (total)"), f.parameters);
        EXPECT_EQ(v.number(i, "Parameters (effective)"), f.p);
        // The largest gradient is shown whether the fit converged or not.
        EXPECT_EQ(v.number(i, "Max Gradient"), f.maxGradient);
        if (f.notConverged) {
            for (const char* h : {"-2 Log Likelihood", "AIC", "AICC", "BIC", "Pearson"})
                EXPECT_MISSING_CELL(v, i, h, MISSING_DOT_BITS);
            continue;
        }
        const double m2 = -2.0 * f.logL;
        const double n = kSampleSize;
        EXPECT_NEAR(v.number(i, "-2 Log Likelihood"), m2, 1e-12 * m2);
        EXPECT_NEAR(v.number(i, "AIC"), m2 + 2.0 * f.p, 1e-12 * m2);
        EXPECT_NEAR(v.number(i, "AICC"), m2 + 2.0 * f.p * (f.p + 1.0) / (n - f.p - 1.0) + 2.0 * f.p, 1e-12 * m2);
        EXPECT_NEAR(v.number(i, "BIC"), m2 + std::log(std::pow(n, f.p)), 1e-12 * m2);
        EXPECT_EQ(v.number(i, "Pearson"), f.pearson);
    }
    EXPECT_EQ(note(t),
              "The 2-component model (ID=2) was selected as 'best' based on the AIC statistic. Models that "
              "failed to converge are indicated with missing values for the likelihood-based criteria.");
}

// The note by the criterion, the best fit's number of components and whether some fit
// did not converge.
TEST_F(ComponentEvaluationTest, NoteNamesTheChoice)
{
    const std::string missing = "Models that failed to converge are indicated with missing values for the "
                                "likelihood-based criteria.";
    struct Case {
        int32_t criterion;
        int best;  // index into the fits, -1: none
        bool someNotConverged;
        std::string text;
    };
    const Case cases[] = {
        {CRIT_M2LOGL, 2, false,
         "The 3-component model (ID=3) was selected as 'best' based on the -2 log-likelihood function."},
        {CRIT_AIC, 1, false, "The 2-component model (ID=2) was selected as 'best' based on the AIC statistic."},
        {CRIT_AICC, 1, false, "The 2-component model (ID=2) was selected as 'best' based on the AICC statistic."},
        {CRIT_BIC, 1, true,
         "The 2-component model (ID=2) was selected as 'best' based on the BIC statistic. " + missing},
        {CRIT_PEARSON, 1, false,
         "The 2-component model (ID=2) was selected as 'best' based on the Pearson statistic."},
        {CRIT_GRADIENT, 0, false,
         "The single-component model (ID=1) was selected as 'best' based on the largest gradient."},
        {CRIT_DIC, 0, true,
         "The single-component model (ID=1) was selected as 'best' based on the DIC statistic. " + missing},
        {CRIT_LAST, 2, true, "The 3-component model (ID=3) was selected as 'best'."},
        {CRIT_FIRST, 0, false, "The 1-component model (ID=1) was selected as 'best'."},
        {CRIT_AIC, -1, false, "A 'best' model could not be determined in the sequence of models examined."},
        {CRIT_LAST, -1, true, "A 'best' model could not be determined in the sequence of models examined."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        clearResults();
        std::vector<FitSpec> fits = kThreeFits;
        // A fit other than the best one fails to converge.
        if (c.someNotConverged) fits[c.best == 2 ? 1 : 2].notConverged = true;
        addResults(fits);
        choose(c.best < 0 ? nullptr : &results[static_cast<size_t>(c.best)], c.criterion);
        Table* t = build(VARNIX_CEval_Label);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(note(t), c.text);
    }
}

TEST_F(ComponentEvaluationTest, SingleFitHasOneRowAndTheSingleComponentNote)
{
    addResult(kThreeFits[0]);
    choose(&results[0], CRIT_M2LOGL);
    Table* t = build(VARNIX_CEval_Label);
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_EQ(v.rows(), 1);
    EXPECT_EQ(v.integer(0, "Components (total)"), 1);
    EXPECT_EQ(note(t), "The single-component model (ID=1) was selected as 'best' based on the -2 log-likelihood "
                       "function.");
}

// A fit whose end is degenerate is marked with its reasons in a column of its own, which
// only a table with such a fit has, and a note after the choice's names each fit the
// choice passed over (its criterion smaller than the chosen fit's).
TEST_F(ComponentEvaluationTest, DegenerateFitsAreMarkedAndThosePassedOverNoted)
{
    addResults(kThreeFits);
    results[0].degenerate = DEGENERATE_NEGLIGIBLE_COMPONENT;
    results[2].degenerate = DEGENERATE_SCALE_AT_BOUND | DEGENERATE_EQUAL_COMPONENTS;
    results[2].passedOver = 1;
    choose(&results[1], CRIT_M2LOGL);

    Table* t = build(VARNIX_CEval_Label);
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    std::vector<std::string> headers = kLikelihoodHeaders;
    headers.push_back("Degenerate End");
    EXPECT_EQ(v.headers(), headers);
    ASSERT_EQ(v.rows(), 3);
    EXPECT_EQ(v.text(0, "Degenerate End"), "a component on fewer observations than its parameters");
    EXPECT_EQ(v.text(1, "Degenerate End"), "");
    EXPECT_EQ(v.text(2, "Degenerate End"), "a scale at its lower bound; two components that are one");
    const auto notes = mh::tableNotes(t);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(mh::narrow(notes[0]),
              "The 2-component model (ID=2) was selected as 'best' based on the -2 log-likelihood function.");
    EXPECT_EQ(mh::narrow(notes[1]), "The 3-component model (ID=3) has a smaller -2 log-likelihood function, but its "
                                    "fit is degenerate (a scale at its lower bound; two components that are one) and "
                                    "was passed over.");

    // Without a degenerate fit the column is not there.
    clearResults();
    addResults(kThreeFits);
    choose(&results[1], CRIT_M2LOGL);
    Table* plain = build(VARNIX_CEval_Label);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(TableView(plain).headers(), kLikelihoodHeaders);
}

// A Bayesian run shows the average -2 log likelihood and DIC, and no other criterion.
TEST_F(ComponentEvaluationTest, BayesianRunShowsAverageDevianceAndDic)
{
    BayesOptions bayes{};
    state()->options.bayes = &bayes;
    const double meanDeviance[] = {530.25, 487.5};
    const double atMean[] = {528.0, 480.75};
    for (int i = 0; i < 2; ++i) {
        FitResult* r = addResult(kThreeFits[static_cast<size_t>(i)]);
        r->bayesian = 1;
        r->m2LogL = meanDeviance[i];
        r->m2LogLAtMean = atMean[i];
        r->pD = meanDeviance[i] - atMean[i];
        r->dic = 2.0 * meanDeviance[i] - atMean[i];
        r->pearson = MISSING_DOT;
    }
    results[1].notConverged = 1;
    choose(&results[0], CRIT_DIC);

    Table* t = build(VARNIX_CEval_Label);
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    EXPECT_EQ(v.headers(), (std::vector<std::string>{"Model ID", "Components (total)", "Components (effective)",
                                                     "Parameters (total)", "Parameters (effective)",
                                                     "Average -2 Log Likelihood", "Deviance IC"}));
    ASSERT_EQ(v.rows(), 2);
    EXPECT_EQ(v.number(0, "Average -2 Log Likelihood"), 530.25);
    // DIC = the mean deviance plus pD.
    EXPECT_EQ(v.number(0, "Deviance IC"), 530.25 + (530.25 - 528.0));
    EXPECT_MISSING_CELL(v, 1, "Average -2 Log Likelihood", MISSING_DOT_BITS);
    EXPECT_MISSING_CELL(v, 1, "Deviance IC", MISSING_DOT_BITS);
    EXPECT_EQ(note(t), "The single-component model (ID=1) was selected as 'best' based on the DIC statistic. "
                       "Models that failed to converge are indicated with missing values for the likelihood-based "
                       "criteria.");
}

// Without results neither table is made; with a journal that cannot format, the
// evaluation keeps its rows and has no note.
TEST_F(ComponentEvaluationTest, NoResultsNoTableAndAnUnformattableNoteIsLeftOut)
{
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    EXPECT_EQ(build(VARNIX_CEval_Label), nullptr);
    EXPECT_EQ(build(VARNIX_CrExt_Label), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);

    addResults(kThreeFits);
    choose(&results[1], CRIT_BIC);
    Journal* journal = state()->journal;
    state()->journal = nullptr;
    Table* t = build(VARNIX_CEval_Label);
    state()->journal = journal;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TableView(t).rows(), 3);
    EXPECT_TRUE(mh::tableNotes(t).empty());

    // A table the service cannot create gives no table.
    mh::failNthCreation(mh::ObjectKind::Table, 1);
    EXPECT_EQ(build(VARNIX_CEval_Label), nullptr);
    mh::failNthCreation(mh::ObjectKind::Table, 1);
    EXPECT_EQ(build(VARNIX_CrExt_Label), nullptr);
    mh::failNthCreation(mh::ObjectKind::Table, 0);
}

// The names of the extremes table's criteria, in column order.
const std::vector<std::string> kCriterionNames = {"M2LOGL", "AIC", "AICC", "BIC", "PEARSON", "DIC", "MAXGRAD"};

// The cells of a committed row of doubles in column order (the extremes table's
// labels repeat, so its cells are read by position): SEL_K, the seven (K, value)
// pairs, K, the seven criteria.
constexpr int32_t kKColumn = 15;
constexpr int32_t kExtremeColumns = 23;

std::vector<double> rowCells(Table* table, int32_t row)
{
    std::vector<double> out;
    const auto* r = static_cast<const uint8_t*>(table->ops->rowAt(table, row + 1, 0));
    if (!r) return out;
    for (const TableColumn* c = table->firstColumn; c; c = c->next) {
        double value;
        std::memcpy(&value, r + c->cellOffset, sizeof value);
        out.push_back(value);
    }
    return out;
}

bool isMissingDot(double v) { return std::bit_cast<uint64_t>(v) == MISSING_DOT_BITS; }

// n fits give n + 2 rows: the fits, the smallest values with their K, the selected
// K. A fit that did not converge never holds an extreme, even with smaller values;
// equal values keep the earlier K; a maximum-likelihood fit has no DIC.
TEST_F(ComponentEvaluationTest, CriterionExtremes)
{
    std::vector<FitSpec> fits = kThreeFits;
    // A fourth fit with the smallest value of every criterion, not converged.
    fits.push_back({4, 4, 11, 10.0, -100.0, 1.0, 1e-9, true});
    addResults(fits);
    choose(&results[1], CRIT_BIC);

    Table* t = build(VARNIX_CrExt_Label);
    ASSERT_NE(t, nullptr);
    expectTableOf(t, u"CritExtreme", u"Extreme Criteria from Model Selection", TPL_CREXT);
    const TableView v(t);
    const std::vector<std::string> labels = {
        "Components", "Components", "-2 Log Likelihood", "Components", "AIC statistic", "Components",
        "AICC statistic", "Components", "BIC statistic", "Components", "Pearson statistic", "Components",
        "DIC statistic", "Components", "largest gradient", "Components", "-2 Log Likelihood", "AIC statistic",
        "AICC statistic", "BIC statistic", "Pearson statistic", "DIC (Smaller is Better)", "largest gradient"};
    EXPECT_EQ(v.headers(), labels);
    ASSERT_EQ(v.rows(), 6);

    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const FitSpec& f = fits[static_cast<size_t>(i)];
        const std::vector<double> row = rowCells(t, i);
        ASSERT_EQ(row.size(), static_cast<size_t>(kExtremeColumns));
        for (int32_t c = 0; c < kKColumn; ++c) EXPECT_TRUE(isMissingDot(row[c])) << c;
        EXPECT_EQ(row[kKColumn], f.K);
        const Criteria expected = criteriaOf(f.logL, f.p);
        const double values[] = {expected.m2LogL, expected.aic, expected.aicc, expected.bic, f.pearson};
        for (int32_t c = 0; c < 5; ++c) {
            const double shown = row[static_cast<size_t>(kKColumn + 1 + c)];
            if (f.notConverged) EXPECT_TRUE(isMissingDot(shown)) << kCriterionNames[static_cast<size_t>(c)];
            else EXPECT_EQ(shown, values[c]) << kCriterionNames[static_cast<size_t>(c)];
        }
        EXPECT_TRUE(isMissingDot(row[kKColumn + 6]));  // DIC
        EXPECT_EQ(row[kKColumn + 7], f.maxGradient);
    }

    // The extremes: (K, smallest value) per criterion, by hand from the list above.
    struct Extreme {
        double K;
        double value;
    };
    const Extreme extremes[] = {
        {3, 476.5},                                          // -2 log L
        {2, 490.5},                                          // AIC: 2 and 3 tie
        {2, 480.5 + 2.0 * 5.0 * 150.0 / 144.0},              // AICC
        {2, 480.5 + 5.0 * std::log(150.0)},                  // BIC
        {2, 149.8},                                          // Pearson
        {MISSING_DOT, MISSING_DOT},                          // DIC
        {1, 1e-7},                                           // largest gradient
    };
    EXPECT_EQ(criteriaOf(-240.25, 5.0).aic, criteriaOf(-238.25, 7.0).aic);
    const std::vector<double> row = rowCells(t, 4);
    ASSERT_EQ(row.size(), static_cast<size_t>(kExtremeColumns));
    EXPECT_TRUE(isMissingDot(row[0]));
    for (int32_t c = 0; c < 7; ++c) {
        SCOPED_TRACE(kCriterionNames[static_cast<size_t>(c)]);
        const Extreme& e = extremes[c];
        const double K = row[static_cast<size_t>(1 + 2 * c)];
        const double value = row[static_cast<size_t>(2 + 2 * c)];
        if (engIsMissing(e.K)) {
            EXPECT_TRUE(isMissingDot(K));
            EXPECT_TRUE(isMissingDot(value));
            continue;
        }
        EXPECT_EQ(K, e.K);
        EXPECT_NEAR(value, e.value, 1e-12 * std::fabs(e.value));
    }
    for (int32_t c = kKColumn; c < kExtremeColumns; ++c) EXPECT_TRUE(isMissingDot(row[static_cast<size_t>(c)])) << c;

    // The selected K, nothing else.
    const std::vector<double> selection = rowCells(t, 5);
    EXPECT_EQ(selection[0], 2.0);
    for (int32_t c = 1; c < kExtremeColumns; ++c) EXPECT_TRUE(isMissingDot(selection[static_cast<size_t>(c)])) << c;

    // Without a best model the last row is all missing.
    state()->bestFit = nullptr;
    Table* none = build(VARNIX_CrExt_Label);
    ASSERT_NE(none, nullptr);
    ASSERT_EQ(none->rowCount, 6);
    for (double v : rowCells(none, 5)) EXPECT_TRUE(isMissingDot(v));
}

// In a Bayesian run DIC takes part and the largest gradient, which sampled fits do not
// have, does not.
TEST_F(ComponentEvaluationTest, CriterionExtremesOfSampledFits)
{
    BayesOptions bayes{};
    state()->options.bayes = &bayes;
    const double dic[] = {540.0, 500.0, 500.0};
    for (int i = 0; i < 3; ++i) {
        FitResult* r = addResult(kThreeFits[static_cast<size_t>(i)]);
        r->bayesian = 1;
        r->dic = dic[i];
        r->pearson = MISSING_DOT;
        r->maxGradient = 0.0;  // a sampled fit's record leaves it unset
    }
    choose(&results[2], CRIT_DIC);
    Table* t = build(VARNIX_CrExt_Label);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rowCount, 5);
    const std::vector<double> extremes = rowCells(t, 3);
    ASSERT_EQ(extremes.size(), static_cast<size_t>(kExtremeColumns));
    EXPECT_EQ(extremes[11], 2.0);  // DIC: 2 and 3 tie, the earlier K
    EXPECT_EQ(extremes[12], 500.0);
    EXPECT_TRUE(isMissingDot(extremes[13]));  // no largest gradient
    EXPECT_TRUE(isMissingDot(extremes[14]));
    const std::vector<double> second = rowCells(t, 1);
    EXPECT_EQ(second[kKColumn + 6], 500.0);
    EXPECT_TRUE(isMissingDot(second[kKColumn + 7]));
    EXPECT_EQ(rowCells(t, 4)[0], 3.0);
}

// A sampled fit whose pD is not positive (0, or the -21.4 of a fit whose posterior
// mean lies between label-switched modes) has an unreliable DIC, and a sampled fit whose
// chain failed has no criteria: both tables that rank the fits by DIC name each in a
// note, the failed fits first, in list order, behind the note on the choice. A fit with
// a positive pD gets none, and nor does a failed fit of a maximum-likelihood run.
TEST_F(ComponentEvaluationTest, FailedSampledFitsAndFitsWithANonPositivePdAreNamed)
{
    BayesOptions bayes{};
    state()->options.bayes = &bayes;
    const double meanDeviance[] = {530.25, 487.5, 470.0, 475.0};
    const double pD[] = {2.25, 0.0, -21.4, -3.0};
    const std::vector<FitSpec> fits = {kThreeFits[0], kThreeFits[1], kThreeFits[2], {4, 4, 11, 11.0, -230.0, 0.0, 0.0, true}};
    for (size_t i = 0; i < fits.size(); ++i) {
        FitResult* r = addResult(fits[i]);
        r->bayesian = 1;
        r->m2LogL = meanDeviance[i];
        r->pD = pD[i];
        r->m2LogLAtMean = meanDeviance[i] - pD[i];
        r->dic = meanDeviance[i] + pD[i];
        r->pearson = MISSING_DOT;
    }
    results[3].status = static_cast<int32_t>(msgStatus(VARNIX_BAYES_METROFAILED));
    choose(&results[2], CRIT_DIC);
    const std::string failed = "The Bayesian fit of the 4-component model (ID=4) failed: Metropolis updates failed "
                               "during the sampling phase of the Monte Carlo chain. Its criteria are missing from the "
                               "Component Evaluation table, and it is not chosen as 'best'.";
    const std::string zero = "The 2-component model (ID=2) has the effective number of parameters pD = 0, which is not "
                             "positive: the posterior mean does not summarize its posterior, its DIC is unreliable, "
                             "and so is a choice among models by the DIC.";
    const std::string negative = "The 3-component model (ID=3) has the effective number of parameters pD = -21.4, "
                                 "which is not positive: the posterior mean does not summarize its posterior, its DIC "
                                 "is unreliable, and so is a choice among models by the DIC.";

    Table* evaluation = build(VARNIX_CEval_Label);
    ASSERT_NE(evaluation, nullptr);
    const auto notes = mh::tableNotes(evaluation);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(mh::narrow(notes[0]), "The 3-component model (ID=3) was selected as 'best' based on the DIC "
                                    "statistic. Models that failed to converge are indicated with missing values for "
                                    "the likelihood-based criteria.");
    EXPECT_EQ(mh::narrow(notes[1]), failed);
    EXPECT_EQ(mh::narrow(notes[2]), zero);
    EXPECT_EQ(mh::narrow(notes[3]), negative);

    Table* extremes = build(VARNIX_CrExt_Label);
    ASSERT_NE(extremes, nullptr);
    const auto extremeNotes = mh::tableNotes(extremes);
    ASSERT_EQ(extremeNotes.size(), 3u);
    EXPECT_EQ(mh::narrow(extremeNotes[0]), failed);
    EXPECT_EQ(mh::narrow(extremeNotes[1]), zero);
    EXPECT_EQ(mh::narrow(extremeNotes[2]), negative);

    // A maximum-likelihood run's fits have no pD, and its failed fits no such note.
    clearResults();
    state()->options.bayes = nullptr;
    addResults(kThreeFits);
    results[2].status = 1;
    choose(&results[1], CRIT_AIC);
    Table* likelihood = build(VARNIX_CrExt_Label);
    ASSERT_NE(likelihood, nullptr);
    EXPECT_TRUE(mh::tableNotes(likelihood).empty());
}

// ---------------------------------------------------------------------------
// A normal mixture fitted through the driver, the tables as its run delivers them.

using emref::Family;
using emref::Mixture;

// Three well separated normal components, 300 rows.
const Mixture kTruth{{0.3, 0.3, 0.4}, {{{-4.0}, 1.0}, {{0.0}, 0.8}, {{5.0}, 1.5}}};
constexpr int kRows = 300;

class ComponentRunTest : public fittest::FitTest {
protected:
    // The instance over the sample with one intercept-only normal model of
    // `smallest` to `largest` components, the best fit chosen by BIC; the client keeps
    // every table it is handed.
    bool setUpRun(int32_t smallest, int32_t largest, uint32_t flags2 = 0)
    {
        sample = emref::simulate(kTruth, Family::Normal, kRows, 7);
        useData(emref::csvText(sample), fittest::roles({"y"}));
        // Gradient criteria tight enough for the optimizer to leave a flat start.
        const double gConv = 1e-15;
        const double absGConv = 1e-9;
        std::memcpy(&optimization.values[7], &gConv, sizeof gConv);
        std::memcpy(&optimization.values[8], &absGConv, sizeof absGConv);
        options.optimization = &optimization;
        options.hostContext = &client;
        options.criterion = CRIT_BIC;
        options.flags2 = flags2;
        client.answer = TABLE_DISP_KEEP;
        if (!create()) return false;
        instance->client->deliverTable = tabletest::recordDelivery;
        ModelSpec m = modelSpec(u"y", DIST_NORMAL, design(""), smallest);
        if (smallest != largest) {
            m.minComponents = smallest;
            m.maxComponents = largest;
        }
        return add(m) && finalize();
    }

    // The names of the delivered tables, in order.
    std::vector<std::u16string> delivered() const
    {
        std::vector<std::u16string> out;
        for (Table* t : client.delivered) out.push_back(mh::tableName(t));
        return out;
    }
    Table* deliveredTable(const std::u16string& name) const
    {
        for (Table* t : client.delivered)
            if (mh::tableName(t) == name) return t;
        return nullptr;
    }

    // The mixture of K components held in a parameter vector: the models' blocks in
    // list order, the probability model's K - 1 logits against the last component, the
    // normal model's K means, then its K variances.
    Mixture mixtureOf(const double* values, int32_t K) const
    {
        int32_t offset = 0, means = 0, logits = 0;
        for (const ModelRecord* m = state()->modelsHead; m; m = m->next) {
            if (m->spec.isProbabilityModel) {
                logits = offset;
                offset += K - 1;
            } else {
                means = offset;
                offset += 2 * K;
            }
        }
        Mixture out;
        double total = 1.0;
        for (int32_t k = 0; k + 1 < K; ++k) total += std::exp(values[logits + k]);
        for (int32_t k = 0; k < K; ++k) {
            out.components.push_back({{values[means + k]}, values[means + K + k]});
            out.proportions.push_back((k + 1 < K ? std::exp(values[logits + k]) : 1.0) / total);
        }
        return out;
    }

    tabletest::RecordingClient client;
    emref::Sample sample;
};

// Over 1 to 3 components: every fit's row against -2 log L recomputed from its own
// estimates and the criteria from it with p = 3K - 1 parameters (K means, K
// variances, K - 1 logits); the note and the extremes name the smallest BIC.
TEST_F(ComponentRunTest, EvaluationOverOneToThreeComponents)
{
    ASSERT_TRUE(setUpRun(1, 3));
    ASSERT_EQ(instance->ops->fit(instance), 0u);

    // The parameter layout read above is the fit's own.
    const ModelRecord* normal = state()->modelsHead->spec.isProbabilityModel ? model(1) : model(0);
    const int32_t bestK = normal->currentComponents;
    {
        const double* v = fitVector()->values;
        const Mixture current = mixtureOf(v, bestK);
        EXPECT_EQ(current.components[0].beta[0], v[normal->meanOffset]);
        EXPECT_EQ(current.components[0].variance, v[normal->scaleOffset]);
    }

    const double n = kRows;
    struct Expected {
        double m2, aic, aicc, bic;
    };
    std::vector<Expected> expected;
    std::vector<const FitResult*> fits;
    for (const FitResult* r = state()->fitResultsHead; r; r = r->next) {
        const int32_t K = r->componentCount;
        ASSERT_EQ(K, static_cast<int32_t>(fits.size()) + 1);
        ASSERT_FALSE(r->notConverged) << K;
        const double m2 = -2.0 * emref::logLikelihood(sample, mixtureOf(r->estimates, K), Family::Normal);
        const double p = 3.0 * K - 1.0;
        expected.push_back({m2, m2 + 2.0 * p, m2 + 2.0 * p * n / (n - p - 1.0), m2 + p * std::log(n)});
        fits.push_back(r);
    }
    ASSERT_EQ(fits.size(), 3u);
    size_t smallestBic = 0;
    for (size_t i = 1; i < expected.size(); ++i)
        if (expected[i].bic < expected[smallestBic].bic) smallestBic = i;
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_EQ(state()->bestFit, fits[smallestBic]);

    // The best-model choice hands over CompDescription, then CompEvaluation; no
    // CompInfo without its option.
    const std::vector<std::u16string> names = delivered();
    const auto at = [&](const std::u16string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at(u"CompDescription"), at(u"CompEvaluation"));
    EXPECT_LT(at(u"CompEvaluation"), static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_EQ(at(u"CompInfo"), static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_EQ(instance->ops->getTable(instance, u"CompInfo", 0, 0, 0), nullptr);

    Table* evaluation = deliveredTable(u"CompEvaluation");
    ASSERT_NE(evaluation, nullptr);
    const TableView v(evaluation);
    EXPECT_EQ(v.headers(), kLikelihoodHeaders);
    ASSERT_EQ(v.rows(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Expected& e = expected[static_cast<size_t>(i)];
        const int32_t K = i + 1;
        EXPECT_EQ(v.integer(i, "Model ID"), K);
        EXPECT_EQ(v.integer(i, "Components (total)"), K);
        EXPECT_EQ(v.integer(i, "Components (effective)"), K);
        EXPECT_EQ(v.integer(i, "Parameters (total)"), 3 * K - 1);
        EXPECT_EQ(v.number(i, "Parameters (effective)"), 3.0 * K - 1.0);
        const double tolerance = 1e-9 * e.m2;
        EXPECT_NEAR(v.number(i, "-2 Log Likelihood"), e.m2, tolerance);
        EXPECT_NEAR(v.number(i, "AIC"), e.aic, tolerance);
        EXPECT_NEAR(v.number(i, "AICC"), e.aicc, tolerance);
        EXPECT_NEAR(v.number(i, "BIC"), e.bic, tolerance);
        EXPECT_FALSE(engIsMissing(v.number(i, "Pearson")));
        EXPECT_EQ(v.number(i, "Max Gradient"), fits[static_cast<size_t>(i)]->maxGradient);
    }
    const int32_t chosen = static_cast<int32_t>(smallestBic) + 1;
    const std::string id = std::to_string(chosen);
    EXPECT_EQ(note(evaluation), chosen == 1 ? "The single-component model (ID=1) was selected as 'best' based on the "
                                              "BIC statistic."
                                            : "The " + id + "-component model (ID=" + id +
                                                  ") was selected as 'best' based on the BIC statistic.");

    // CompDescription: the counts of the three fits; the best fit is marked.
    Table* description = deliveredTable(u"CompDescription");
    ASSERT_NE(description, nullptr);
    const TableView d(description);
    const std::string label(normal->spec.label, static_cast<size_t>(normal->spec.labelLength));
    EXPECT_EQ(d.headers(), (std::vector<std::string>{"Model ID", label}));
    ASSERT_EQ(d.rows(), 3);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(d.number(i, label), i + 1.0);
    for (const FitResult* r : fits) EXPECT_EQ(r->describedInTables, r == state()->bestFit ? 1 : 0);

    // CritExtreme, asked by name: the smallest value of each likelihood criterion and
    // its K, then the selected K.
    Table* extremes = instance->ops->getTable(instance, u"CritExtreme", 0, 0, 0);
    ASSERT_NE(extremes, nullptr);
    ASSERT_EQ(extremes->rowCount, 5);
    const std::vector<double> row = rowCells(extremes, 3);
    ASSERT_EQ(row.size(), static_cast<size_t>(kExtremeColumns));
    double Expected::*const fields[] = {&Expected::m2, &Expected::aic, &Expected::aicc, &Expected::bic};
    for (size_t c = 0; c < std::size(fields); ++c) {
        SCOPED_TRACE(kCriterionNames[c]);
        size_t smallest = 0;
        for (size_t i = 1; i < expected.size(); ++i)
            if (expected[i].*fields[c] < expected[smallest].*fields[c]) smallest = i;
        EXPECT_EQ(row[1 + 2 * c], smallest + 1.0);
        EXPECT_NEAR(row[2 + 2 * c], expected[smallest].*fields[c], 1e-9 * expected[smallest].*fields[c]);
    }
    EXPECT_TRUE(isMissingDot(row[12]));  // no DIC in a maximum-likelihood run
    EXPECT_EQ(rowCells(extremes, 4)[0], static_cast<double>(chosen));

    // A reset releases the results: no comparison tables after it.
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    for (uint32_t message : {VARNIX_CEval_Label, VARNIX_CrExt_Label, VARNIX_CDesc_Label, VARNIX_CInf_Label}) {
        TableRequest r{};
        r.tableId = msgStatus(message);
        r.buildOnly = 1;
        EXPECT_EQ(tabBuild(instance, &r), nullptr) << message;
    }
}

// A fixed number of components with the component information asked for: the driver
// delivers CompInfo; at three components its probabilities are the fitted mixture's
// and each component's log likelihood is the sum of that component's log densities at
// the estimates; at one component it is the log likelihood of the fit.
TEST_F(ComponentRunTest, ComponentInformationOfTheFit)
{
    for (int32_t K : {3, 1}) {
        SCOPED_TRACE(K);
        if (instance) destroy();
        client.delivered.clear();
        ASSERT_TRUE(setUpRun(K, K, OPT2_COMPONENT_INFO));
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        Table* info = deliveredTable(u"CompInfo");
        ASSERT_NE(info, nullptr);
        const TableView v(info);
        ASSERT_EQ(v.rows(), K);
        EXPECT_EQ(v.has("Mixing Probability"), K > 1);

        const Mixture fitted = mixtureOf(fitVector()->values, K);
        double probabilities = 0.0;
        for (int32_t k = 0; k < K; ++k) {
            SCOPED_TRACE(k);
            const emref::Component& c = fitted.components[static_cast<size_t>(k)];
            double logLik = 0.0;
            for (double y : sample.y) {
                const double e = y - c.beta[0];
                logLik += -0.5 * (std::log(2.0 * std::numbers::pi * c.variance) + e * e / c.variance);
            }
            EXPECT_NEAR(v.number(k, "Log Likelihood"), logLik, 1e-9 * std::fabs(logLik));
            if (K == 1) {
                EXPECT_NEAR(v.number(k, "Log Likelihood"), emref::logLikelihood(sample, fitted, Family::Normal),
                            1e-9 * std::fabs(logLik));
                continue;
            }
            EXPECT_NEAR(v.number(k, "Mixing Probability"), fitted.proportions[static_cast<size_t>(k)], 1e-12);
            probabilities += v.number(k, "Mixing Probability");
        }
        if (K > 1) {
            EXPECT_NEAR(probabilities, 1.0, 1e-14);
        }
    }
}

// CompDescription marks the best fit as described, so the globalization after the
// choice does not hand the best fit's Fit Statistics over a second time.
TEST_F(ComponentRunTest, DescribedBestFitHasOneFitStatisticsTable)
{
    ASSERT_TRUE(setUpRun(1, 2));
    state()->options.flags |= OPT_GLOBALIZE;
    state()->options.globalizationScale = 1.0;
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(state()->bestFit, nullptr);
    EXPECT_EQ(state()->bestFit->describedInTables, 1);
    // The globalization optimized again (improved or not).
    bool optimized = false;
    for (const auto& [severity, status] : messages())
        optimized = optimized || status == msgStatus(VARNIX_GLOBALIZE_IMPROV) ||
                    status == msgStatus(VARNIX_GLOBALIZE_NOIMPROV);
    EXPECT_TRUE(optimized);
    const std::vector<std::u16string> names = delivered();
    EXPECT_EQ(std::count(names.begin(), names.end(), u"FitStatistics"), 1);
}

}  // namespace
