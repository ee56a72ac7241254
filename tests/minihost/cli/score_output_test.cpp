// The statistics of `varnix fit --score` as the command asks the engine for them: the
// names of --score-stats (a table of lists, good and bad), the request's entries and the
// columns they fill for fits of several shapes, and the model file's [score] table with
// the command line over it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "minihost/cli/request.h"
#include "minihost/cli/score_output.h"
#include "tests/engine/engine_fixture.h"

namespace scoreoutput_test {

using cli::ScoreStatistic;
using S = ScoreStatistic;

// An empty `statistics` marks a row that must be refused, so a row fills either that list or
// `error`, not both.
struct StatisticsCase {
    const char* list;
    std::vector<ScoreStatistic> statistics;  // empty: refused
    // A message ending in a space is only the first part: the test appends kKnown to it. The
    // "named twice" messages end in a quote and are compared as they stand.
    const char* error;                       // the refusal's message
};

const std::string kKnown =
    "known: predicted, residual, variance, loglik, prior, posterior, component, linear-predictor";

// The rows fix how a name is matched: case is ignored, blanks around it are dropped, and '_'
// counts as '-', so "linear-predictor,linear_Predictor" is a duplicate. A blank inside a name is
// not forgiven. A list of blanks alone names nothing, while a stray comma beside a name is an
// empty name.
const StatisticsCase kStatisticsCases[] = {
    {"predicted", {S::Predicted}, ""},
    {"posterior,predicted", {S::Posterior, S::Predicted}, ""},
    {" Residual , VARIANCE ", {S::Residual, S::Variance}, ""},
    {"linear-predictor,linear_Predictor", {}, "the statistic 'linear-predictor' is named twice"},
    {"loglik,prior,component,linear_predictor", {S::LogLikelihood, S::Prior, S::Component, S::LinearPredictor}, ""},
    {"predicted,residual,variance,loglik,prior,posterior,component,linear-predictor",
     {S::Predicted, S::Residual, S::Variance, S::LogLikelihood, S::Prior, S::Posterior, S::Component,
      S::LinearPredictor},
     ""},
    {"", {}, "no statistic named; "},
    {"  ", {}, "no statistic named; "},
    {"predicted,", {}, "an empty statistic name; "},
    {",predicted", {}, "an empty statistic name; "},
    {"predicted,,posterior", {}, "an empty statistic name; "},
    {"odds", {}, "unknown statistic 'odds'; "},
    {"linear predictor", {}, "unknown statistic 'linear predictor'; "},
    {"posterior,Posterior", {}, "the statistic 'posterior' is named twice"},
};

TEST(CliScoreStatisticsTest, CommaListsTakenOrRefused)
{
    for (const StatisticsCase& c : kStatisticsCases) {
        SCOPED_TRACE(c.list);
        // Starts non-empty so that both outcomes show: an accepted list has to replace the old
        // content rather than add to it, and a refused one has to leave it alone, even after a
        // valid first name as in "predicted,".
        std::vector<ScoreStatistic> out{S::Component};
        std::string error;
        const bool taken = cli::parseScoreStatistics(c.list, out, error);
        EXPECT_EQ(taken, !c.statistics.empty());
        if (taken) {
            EXPECT_EQ(out, c.statistics);
            continue;
        }
        EXPECT_EQ(out, std::vector<ScoreStatistic>{S::Component});  // left as it was
        const std::string expected = c.error;
        // Calling back() needs a non-empty string, so each refused row must carry a message.
        EXPECT_EQ(error, expected.back() == ' ' ? expected + kKnown : expected);
    }
}

// The entries of a layout as (kind, scope, offset, width).
struct Entry {
    int32_t kind, scope;
    // Counted in values, not bytes: the place of the entry's first value within a row of scores.
    uint64_t offset;
    // Values for one component or for the mixture, not the entry's whole extent. A posterior of
    // two components has width 1 yet takes two columns.
    int32_t width;
    bool operator==(const Entry&) const = default;
};

// Copies the entries into a type that has operator==, so that EXPECT_EQ can compare whole lists.
std::vector<Entry> entriesOf(const cli::ScoreLayout& layout)
{
    std::vector<Entry> out;
    for (const StatisticRequest& e : layout.entries) out.push_back({e.kind, e.scope, e.offset, e.width});
    return out;
}

struct LayoutCase {
    const char* name;
    std::vector<ScoreStatistic> statistics;
    // A limit of 0 means every component, and a limit above the number of components is cut to it:
    // 5 with two components still gives two posterior columns.
    int32_t components, componentLimit;
    std::vector<std::string> responses;
    std::vector<Entry> entries;
    std::vector<std::string> columns;
};

// Each offset is the previous one plus the columns that entry takes. In SeveralResponses the
// residuals fill 0 to 2, the two posteriors 3 and 4, the variances 5 to 7 and the predictions 8 to
// 10, eleven in all. Response names are added only when there are several responses; component
// numbers start at 1 and appear even for a single component.
const LayoutCase kLayoutCases[] = {
    {"TheDefaultOfTwoComponents",
     {S::Predicted, S::Posterior, S::Component},
     2,
     0,
     {"y"},
     {{STAT_PREDICTED, SCOPE_MIXTURE, 0, 1}, {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 1, 1},
      {STAT_MAX_COMPONENT, SCOPE_MIXTURE, 3, 1}},
     {"predicted", "posterior_1", "posterior_2", "component"}},
    {"ComponentLimitBelowK",
     {S::Prior, S::LinearPredictor, S::LogLikelihood},
     3,
     2,
     {"y"},
     {{STAT_PRIOR_PROB, SCOPE_COMPONENT, 0, 1}, {STAT_LINEAR_PREDICTOR, SCOPE_COMPONENT, 2, 1},
      {STAT_LOGLIKELIHOOD, SCOPE_MIXTURE, 4, 1}},
     {"prior_1", "prior_2", "linear_predictor_1", "linear_predictor_2", "loglik"}},
    {"ComponentLimitAboveK",
     {S::Posterior},
     2,
     5,
     {"y"},
     {{STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 0, 1}},
     {"posterior_1", "posterior_2"}},
    {"SeveralResponses",
     {S::Residual, S::Posterior, S::Variance, S::Predicted},
     2,
     0,
     {"a", "b", "c"},
     {{STAT_RESIDUAL, SCOPE_MIXTURE, 0, 3}, {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 3, 1},
      {STAT_VARIANCE, SCOPE_MIXTURE, 5, 3}, {STAT_PREDICTED, SCOPE_MIXTURE, 8, 3}},
     {"residual_a", "residual_b", "residual_c", "posterior_1", "posterior_2", "variance_a", "variance_b", "variance_c",
      "predicted_a", "predicted_b", "predicted_c"}},
    {"OneComponent",
     {S::Component, S::Posterior},
     1,
     0,
     {"y"},
     {{STAT_MAX_COMPONENT, SCOPE_MIXTURE, 0, 1}, {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 1, 1}},
     {"component", "posterior_1"}},
};

TEST(CliScoreLayoutTest, EntriesSideBySideAndAColumnForEachValue)
{
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(c.name);
        cli::ScoreSettings settings;
        settings.statistics = c.statistics;
        settings.componentLimit = c.componentLimit;
        // This and the next setting differ from the defaults of 0.05 and false, so a request that
        // dropped them would fail below.
        settings.alpha = 0.1;
        settings.divideByTrials = true;
        // The last member tells whether the model is multinomial.
        cli::ScoreShape shape{c.components, c.responses, false};
        cli::ScoreLayout layout;
        std::string error;
        ASSERT_TRUE(cli::scoreLayout(settings, shape, layout, error)) << error;
        EXPECT_EQ(entriesOf(layout), c.entries);
        EXPECT_EQ(layout.columns, c.columns);
        EXPECT_EQ(layout.width, static_cast<int64_t>(c.columns.size()));
        const ScoreRequest request = layout.request(settings);
        EXPECT_EQ(request.statisticCount, static_cast<int32_t>(c.entries.size()));
        // The request borrows the layout's array instead of copying it, so the layout must outlive
        // the request and its entries must not be changed meanwhile.
        EXPECT_EQ(request.statistics, layout.entries.data());
        EXPECT_EQ(request.componentLimit, c.componentLimit);
        EXPECT_EQ(request.alpha, 0.1);
        EXPECT_EQ(request.divideByTrials, 1);
    }
}

TEST(CliScoreLayoutTest, StatisticsAFitCannotGiveAreRefused)
{
    cli::ScoreSettings settings;
    cli::ScoreLayout layout;
    std::string error;
    EXPECT_FALSE(cli::scoreLayout(settings, cli::ScoreShape{0, {"y"}, false}, layout, error));
    EXPECT_EQ(error, "the fit has no components to score");
    settings.statistics = {S::Posterior, S::LinearPredictor};
    EXPECT_FALSE(cli::scoreLayout(settings, cli::ScoreShape{2, {"y"}, true}, layout, error));
    EXPECT_EQ(error, "linear-predictor is not offered for a multinomial model (one linear predictor per category)");
    // The same multinomial shape passes once the linear predictor is gone, which shows that the
    // refusal above came from that statistic and not from the shape.
    settings.statistics = {S::Posterior};
    EXPECT_TRUE(cli::scoreLayout(settings, cli::ScoreShape{2, {"y"}, true}, layout, error)) << error;
}

// Puts `text` after a minimal model and returns the path, which the caller removes. The text has
// to open with its own table header, or its keys would belong to the [[model]] entry.
std::string scoreModelFile(const std::string& text)
{
    return enginetest::writeCsv("score_model.toml", "[[model]]\nformula = 'y ~ x'\n" + text);
}

// One set of arguments and one request go through four builds in turn: table alone, command line
// over the table, a second table, no model file. Because the request is reused, the later checks
// also show that values of an earlier build do not linger.
TEST(CliScoreRequestTest, ScoreTableAndTheCommandLineOverIt)
{
    cli::FitArguments a;
    a.dataPath = "d.csv";
    a.modelFile = scoreModelFile("[score]\nstatistics = ['loglik', 'Component']\ncomponent_limit = 2\n"
                                 "alpha = 0.1\ndivide_by_trials = true\n");
    cli::FitRequest r;
    std::string error;
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    EXPECT_TRUE(r.score.path.empty());  // the table alone writes nothing
    EXPECT_EQ(r.score.statistics, (std::vector<ScoreStatistic>{S::LogLikelihood, S::Component}));
    EXPECT_EQ(r.score.componentLimit, 2);
    EXPECT_EQ(r.score.alpha, 0.1);
    EXPECT_TRUE(r.score.divideByTrials);

    a.scorePath = "scores.csv";
    // The command line's list replaces the table's as a whole: loglik and component are gone
    // afterwards, not merged with prior.
    a.scoreStats = "prior";
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    EXPECT_EQ(r.score.path, "scores.csv");
    EXPECT_EQ(r.score.statistics, std::vector<ScoreStatistic>{S::Prior});
    // A key the command line does not give keeps the table's value.
    EXPECT_EQ(r.score.componentLimit, 2);
    // Removed only now, as the second build is still given this path.
    std::remove(a.modelFile.c_str());

    // One text holds a comma list; without the table the settings are the defaults.
    a.modelFile = scoreModelFile("[score]\nstatistics = 'residual, posterior'\n");
    // Left set, "prior" would override the list in the new table.
    a.scoreStats.clear();
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    EXPECT_EQ(r.score.statistics, (std::vector<ScoreStatistic>{S::Residual, S::Posterior}));
    // The previous build left 2 here, so 0 means the default was put back.
    EXPECT_EQ(r.score.componentLimit, 0);
    EXPECT_EQ(r.score.alpha, 0.05);
    EXPECT_FALSE(r.score.divideByTrials);
    std::remove(a.modelFile.c_str());
    a.modelFile.clear();
    // With no model file the formula has to come from the arguments.
    a.formula = "y ~ x";
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    EXPECT_EQ(r.score.statistics, (std::vector<ScoreStatistic>{S::Predicted, S::Posterior, S::Component}));
}

}  // namespace scoreoutput_test
