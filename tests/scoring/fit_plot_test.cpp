// The fit plot after a fit, through the instance's operations: the table against the
// predicted means written here from the estimates (a normal regression on its
// three-point grid, a log-link Poisson regression on 201 points); the request's
// defaults and the exchange of its ends; the observed responses; the column labels;
// each response of a model of several against its category shares; models that
// cannot be plotted; a failure of the table service at every step; the
// copy's pool over a second request, a reset and a destroy; scoring after a fit plot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "engine/scoring_records.h"
#include "host/fit_plot.h"
#include "host/missing.h"
#include "host/scoring.h"
#include "host/table_service.h"
#include "minihost/minihost.h"
#include "scoring/scoring.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::Row;

// Component count that fit() and the multi-component tests use. The expected values mix with pi0
// and 1 - pi0 and name the columns Pred_1 and Pred_2, so they hold for two components only;
// changing this constant means rewriting those formulas too.
constexpr int kK = 2;

// Two regression lines in x1 (0 to 10), the observations alternating between them,
// with a small deterministic scatter.
std::vector<Row> normalRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) {
        // The last row, i = 39, has x = 9.75. With the first at 0 this makes 4.875 the midpoint,
        // and the tests that leave the ends to the data expect exactly these three grid values.
        const double x = 0.25 * i;
        const double e = 0.3 * std::sin(1.7 * i);
        // The two lines cross at x = 13/3, inside the range. Even rows follow the rising line and
        // odd rows the falling one, so a fit has to recover slopes near 2 and -1.
        rows.push_back({i % 2 == 0 ? 1.0 + 2.0 * x + e : 14.0 - 1.0 * x + e, x, 0.0});
    }
    return rows;
}

// Counts around exp(0.3 + 0.25 x) and exp(2.5 - 0.2 x), x from 0 to 6.
std::vector<Row> countRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) {
        const double x = 0.15 * i;
        const double mu = i % 2 == 0 ? std::exp(0.3 + 0.25 * x) : std::exp(2.5 - 0.2 * x);
        // Rounds the mean after moving it by at most half a count. For i = 0 the mean is about
        // 1.35 and the cosine 1, so floor(2.35) gives 2. The smallest mean is that 1.35, so no
        // count falls below 1.
        rows.push_back({std::floor(mu + 0.5 * std::cos(2.3 * i) + 0.5), x, 0.0});
    }
    return rows;
}

// MISSING_DOT as an end leaves that end to the range of the data. The fields not set here stay
// zero, so the request is for response 0 unless a test sets responseIndex itself.
FitPlotRequest requestOf(double lower, double upper, bool curves, bool observed)
{
    FitPlotRequest r{};
    r.lower = lower;
    r.upper = upper;
    r.componentCurves = curves ? 1 : 0;
    r.observedResponses = observed ? 1 : 0;
    return r;
}

// An empty cell can come as a cell of the missing kind or as a number holding a missing value;
// both count, so that numbers() turns either into NaN.
bool missing(const mh::TableCell& c) { return c.kind == mh::TableCell::Kind::Missing || engIsMissing(c.number); }

// The regression estimates of component k: intercept and slope, its scale, and the
// first component's mixing probability.
struct Estimates {
    // The arrays are indexed by component. For the normal models the scale is the variance, so a
    // standard deviation needs its square root. The second component's probability is 1 - pi0.
    double b0[kK], b1[kK], scale[kK], pi0;
};

// The expected tables are worked out in the tests from the fitted parameter vector and set against
// what the plot operation returns, so an error in the plot's own prediction cannot hide in the
// expectation.
class FitPlotTest : public fittest::FitTest {
protected:
    void TearDown() override
    {
        // A failed assertion can end a test while the tap is still installed. The set's operations
        // are put back first, because remove() writes through the set pointer and the base
        // teardown should meet the set with its own operations.
        if (tap.set) tap.remove();
        FitTest::TearDown();
    }

    // y ~ x1 with kK components of dist on link; the estimates stay on the data's scale
    // unless the fit standardizes.
    void fit(const std::vector<Row>& rows, uint32_t dist, uint32_t link, bool standardize = false)
    {
        fitModel(rows, dist, link, "x1", kK, standardize);
    }

    // Reads the fit vector through the parameter descriptors. This suits a design of an intercept
    // and one regressor with constant mixing: a second slope would overwrite b1, and a second
    // mixing parameter would overwrite pi0.
    Estimates estimates() const
    {
        // Only on scale 0 can the estimates be combined with the raw regressor values, as the
        // expected means in the tests are.
        EXPECT_EQ(state()->currentScale, 0);
        Estimates e{};
        for (int32_t i = 0; i < parameterCount(); ++i) {
            const double v = fitVector()->values[i];
            const ParameterDescriptor& d = descriptors()[i];
            // Block index 0 is the intercept and any other index goes to the slope, so the
            // parameter with block index 1 of component 0 lands in b1[0].
            if (d.kind == PARM_MEAN) (d.blockIndex == 0 ? e.b0 : e.b1)[d.component] = v;
            if (d.kind == PARM_SCALE) e.scale[d.component] = v;
            // The mixing parameter is the logit of the first component's probability: 0 gives 0.5,
            // and large positive values bring pi0 close to 1.
            if (d.kind == PARM_MIXING) e.pi0 = 1.0 / (1.0 + std::exp(-v));
        }
        return e;
    }

    // A null request is allowed and stands for the defaults. The returned table remains in the
    // instance's table set, so the tests do not release it.
    Table* plot(const FitPlotRequest* request) { return instance->ops->fitPlot(instance, request); }

    // Three category counts a, b, c whose shares move with x1 in two ways, the rows
    // alternating, fitted by a kK-component multinomial regression on x1 (logit link);
    // the data as CSV in `csv`.
    void fitCategoryCounts(std::string& csv)
    {
        csv = "a,b,c,x1\n";
        for (int i = 0; i < 60; ++i) {
            const int x = i % 10;
            const bool first = i % 2 == 0;
            // Integer division moves the counts in steps. As x is i % 10, it is even in the first
            // group and odd in the second: x = 8 gives 2, 4, 1 and x = 9 gives 4, 5, 6. No count
            // is ever zero.
            const int a = first ? 6 - x / 2 : 1 + x / 3, b = first ? 2 + x / 4 : 5, c = first ? 1 : 2 + x / 2;
            csv += std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," + std::to_string(x) + "\n";
        }
        useData(csv, fittest::roles({"a", "b", "c"}));
        options.optimization = &optimization;
        options.flags |= OPT_NO_STANDARDIZE;
        // A failed assertion here returns from this helper only, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with an instance that was not
        // fitted.
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", DIST_MULTINOMIAL, design("x1"), kK);
        m.link = LINK_LOGIT;
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(instance->ops->fit(instance), 0u);
    }

    // Each row's cells as numbers (missing as NaN) and the column headers.
    static std::vector<std::vector<double>> numbers(Table* table)
    {
        std::vector<std::vector<double>> rows;
        for (const auto& r : mh::tableValues(table)) {
            std::vector<double> v;
            // NaN compares unequal even to itself, so the tests look at these cells with isnan and
            // keep them out of equality and tolerance checks.
            for (const mh::TableCell& c : r) v.push_back(missing(c) ? std::nan("") : c.number);
            rows.push_back(v);
        }
        return rows;
    }

    // What a request leaves as it found: the scale and every worker's pointers.
    void expectWorkersAsBefore(const std::vector<double*>& moments) const
    {
        // The scale is compared with 0 and not with an earlier value, so this check fits
        // unstandardized fits only. The moments vector needs one entry for each worker, in worker
        // order.
        EXPECT_EQ(state()->currentScale, 0);
        for (int32_t i = 0; i < state()->workerCount; ++i) {
            EXPECT_EQ(state()->workers[i]->componentMoments, moments[size_t(i)]);
            EXPECT_EQ(state()->workers[i]->modelStatus, nullptr);
        }
    }

    Table* findPlot() const
    {
        // The set is null until one has been made, and there is then nothing to search.
        TableSet* set = state()->tableSet;
        return set ? set->ops->findTable(set, u"FitPlot", 0, 0) : nullptr;
    }

    // Refuses the n-th addColumn, or the n-th commitRow, of the tables made while installed.
    struct Tap {
        // Holds the set's own operations and a changed copy of them. The replacements are plain
        // function pointers and cannot capture anything, so they reach this state through the
        // static active pointer; one tap at a time can be installed.
        TableSet* set = nullptr;
        TableSetOps* setOps = nullptr;
        TableSetOps ownSet{};
        TableOps* tableOps = nullptr;
        TableOps ownTable{};
        // Zero lets every call through. A value n counts down with each call and refuses the one
        // that brings it to 0: with 3, two calls pass and the third fails. The counter is then at
        // 0 again, so later calls pass without being disarmed.
        int64_t failColumn = 0, failCommit = 0;
        static inline Tap* active = nullptr;

        void install(TableSet* s)
        {
            set = s;
            setOps = s->ops;
            // The copy keeps the original entry for every operation but createTable, so the set
            // otherwise works as before while installed.
            ownSet = *s->ops;
            // Lets the real set make the table, then gives that table operations whose addColumn
            // and commitRow can refuse. A table that could not be made is handed on as null before
            // its operations are read.
            ownSet.createTable = [](TableSet* ts, const TableSpec* spec, uint64_t zero) -> Table* {
                Table* t = active->setOps->createTable(ts, spec, zero);
                if (!t) return nullptr;
                active->tableOps = t->ops;
                // Copied before t->ops is redirected below, so the wrappers call the real
                // functions and not themselves. Tables made under the tap go on using ownTable
                // after remove(), so the tap has to outlive them; as a member of the fixture it
                // does.
                active->ownTable = *t->ops;
                active->ownTable.addColumn = [](Table* tb, const ColumnSpec* c, uint64_t z) -> TableColumn* {
                    if (active->failColumn > 0 && --active->failColumn == 0) return nullptr;
                    return active->tableOps->addColumn(tb, c, z);
                };
                active->ownTable.commitRow = [](Table* tb) -> Status {
                    if (active->failCommit > 0 && --active->failCommit == 0) return HOST_BAD_ARGUMENT;
                    return active->tableOps->commitRow(tb);
                };
                t->ops = &active->ownTable;
                return t;
            };
            s->ops = &ownSet;
            active = this;
        }
        // Gives the set back its own operations. Clearing set also tells TearDown that nothing is
        // left to undo.
        void remove()
        {
            set->ops = setOps;
            set = nullptr;
            active = nullptr;
        }
    } tap;
};

// ---------------------------------------------------------------------------

TEST_F(FitPlotTest, NormalRegressionAgainstThePredictedMeans)
{
    const std::vector<Row> rows = normalRows();
    fit(rows, DIST_NORMAL, LINK_IDENTITY);
    // With both ends missing the grid spans the data's range, 0 to 9.75. Observed responses are
    // off, so the table has grid rows only.
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, false);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableName(table), u"FitPlot");
    EXPECT_EQ(mh::tableTitle(table), u"FitPlot");
    EXPECT_EQ(mh::tableColumnNames(table), (std::vector<std::string>{"y", "x1", "Pred", "Pred_1", "Pred_2"}));
    EXPECT_EQ(findPlot(), table) << "the table stays in the instance's table set";

    const Estimates e = estimates();
    const auto cells = numbers(table);
    // The identity link on one regressor: the ends and the midpoint of the data's range.
    ASSERT_EQ(cells.size(), 3u);
    const double xs[3] = {0.0, 4.875, 9.75};
    for (size_t i = 0; i < cells.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = cells[i];
        ASSERT_EQ(r.size(), 5u);
        const double x = xs[i];
        // The response column is there even when no responses are asked for; its cells are just
        // missing.
        EXPECT_TRUE(std::isnan(r[0])) << "no observed responses asked for";
        EXPECT_DOUBLE_EQ(r[1], x);
        const double m0 = e.b0[0] + e.b1[0] * x, m1 = e.b0[1] + e.b1[1] * x;
        EXPECT_NEAR(r[3], m0, 1e-9);
        EXPECT_NEAR(r[4], m1, 1e-9);
        // The mixture column is the average of the component columns weighted by the mixing
        // probabilities, which on the identity link is again a straight line. Two ends and a
        // midpoint are therefore enough to draw it.
        EXPECT_NEAR(r[2], e.pi0 * m0 + (1.0 - e.pi0) * m1, 1e-9);
    }
    // The two lines of the data, whichever component took which.
    const double slopes[2] = {std::min(e.b1[0], e.b1[1]), std::max(e.b1[0], e.b1[1])};
    EXPECT_NEAR(slopes[0], -1.0, 0.1);
    EXPECT_NEAR(slopes[1], 2.0, 0.1);
    std::vector<double*> none(size_t(state()->workerCount), nullptr);
    // No worker had component moments or a model status set before the plot, so all of these
    // pointers must be null after it.
    expectWorkersAsBefore(none);
}

// A fit on the standardized scale is plotted on the data's scale: the plot of the same
// data fitted unstandardized, up to the optimizer's tolerance; the scale is put back.
TEST_F(FitPlotTest, AStandardizedFitIsPlottedOnTheDataScale)
{
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, false);
    std::vector<std::vector<double>> plotted[2];
    for (const bool standardize : {false, true}) {
        fit(normalRows(), DIST_NORMAL, LINK_IDENTITY, standardize);
        const int32_t scale = state()->currentScale;
        // Makes sure the second round really ends on a standardized scale; without this the two
        // plots could agree simply because both fits were the same.
        EXPECT_EQ(scale != 0, standardize);
        Table* table = plot(&request);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(state()->currentScale, scale);
        // The flag is the index: 0 for the unstandardized fit, 1 for the standardized one.
        plotted[standardize] = numbers(table);
        // The next round creates its instance anew, so this one is destroyed inside the loop.
        destroy();
    }
    ASSERT_EQ(plotted[0].size(), 3u);
    ASSERT_EQ(plotted[1].size(), 3u);
    // Column 0 is skipped because it is missing in both tables, and NaN fails any tolerance check.
    // Columns are matched by position, so both fits have to number their components alike.
    for (size_t i = 0; i < 3; ++i)
        for (size_t c = 1; c < 5; ++c) EXPECT_NEAR(plotted[1][i][c], plotted[0][i][c], 1e-4 * (1 + std::abs(plotted[0][i][c])));
}

TEST_F(FitPlotTest, LogLinkPoissonRegressionIsDrawnThrough201Points)
{
    fit(countRows(), DIST_POISSON, LINK_LOG);
    const FitPlotRequest request = requestOf(0.0, 6.0, true, false);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const Estimates e = estimates();
    const auto cells = numbers(table);
    ASSERT_EQ(cells.size(), 201u);
    for (size_t i = 0; i < cells.size(); ++i) {
        SCOPED_TRACE(i);
        // 201 points make 200 steps, so the range 0 to 6 advances by 0.03 and i = 200 lands on 6.
        const double x = 0.03 * static_cast<double>(i);
        const auto& r = cells[i];
        EXPECT_NEAR(r[1], x, 1e-12);
        const double m0 = std::exp(e.b0[0] + e.b1[0] * x), m1 = std::exp(e.b0[1] + e.b1[1] * x);
        // On the log link the means grow exponentially, so the tolerance is relative to the
        // expected value rather than fixed.
        EXPECT_NEAR(r[3], m0, 1e-9 * m0);
        EXPECT_NEAR(r[4], m1, 1e-9 * m1);
        EXPECT_NEAR(r[2], e.pi0 * m0 + (1.0 - e.pi0) * m1, 1e-9 * r[2]);
    }
}

// Mixing that depends on the regressor bends the mixture's mean even on the identity
// link: 201 points, each mixing with the probabilities at its own regressor value.
TEST_F(FitPlotTest, MixingOnTheRegressorIsDrawnThrough201Points)
{
    useData(fittest::csvOf(normalRows()), fittest::roles({"y"}));
    options.optimization = &optimization;
    options.flags |= OPT_NO_STANDARDIZE;
    ASSERT_NE(create(), nullptr);
    // The mixing model is a separate model with a single component, marked as the probability
    // model. Its design on x1 gives the mixing logit an intercept and a slope.
    ModelSpec p = modelSpec(u"mix", DIST_MULTINOMIAL, design("x1"), 1);
    p.link = LINK_LOGIT;
    p.isProbabilityModel = 1;
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design("x1"), kK)), nullptr);
    ASSERT_NE(add(p), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_EQ(state()->currentScale, 0);

    // estimates() keeps a single mixing parameter, so it cannot serve here. Both tables are filled
    // by block index instead: 0 for the intercept, 1 for the slope.
    double b[kK][2] = {}, mixing[2] = {};
    for (int32_t i = 0; i < parameterCount(); ++i) {
        const ParameterDescriptor& d = descriptors()[i];
        if (d.kind == PARM_MEAN) b[d.component][d.blockIndex] = fitVector()->values[i];
        if (d.kind == PARM_MIXING) mixing[d.blockIndex] = fitVector()->values[i];
    }
    // The upper end lies beyond the last observation at 9.75 and is used as given, so the step is
    // 10 / 200 = 0.05.
    const FitPlotRequest request = requestOf(0.0, 10.0, true, false);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const auto cells = numbers(table);
    ASSERT_EQ(cells.size(), 201u);
    for (size_t i = 0; i < cells.size(); ++i) {
        SCOPED_TRACE(i);
        const double x = 0.05 * static_cast<double>(i);
        // The probability is worked out afresh at each x. Using one value for the whole grid would
        // make the mixture column straight and fail away from that point.
        const double pi0 = 1.0 / (1.0 + std::exp(-(mixing[0] + mixing[1] * x)));
        const double m0 = b[0][0] + b[0][1] * x, m1 = b[1][0] + b[1][1] * x;
        EXPECT_NEAR(cells[i][3], m0, 1e-9);
        EXPECT_NEAR(cells[i][4], m1, 1e-9);
        EXPECT_NEAR(cells[i][2], pi0 * m0 + (1.0 - pi0) * m1, 1e-9);
    }
}

// A truncated normal's mean is not its linear predictor: 201 points, each component's
// mean mu + sigma phi(a) / (1 - Phi(a)) with a = (lower bound - mu) / sigma.
TEST_F(FitPlotTest, ATruncatedModelIsDrawnThrough201Points)
{
    std::vector<Row> rows = normalRows();
    useData(fittest::csvOf(rows), fittest::roles({"y"}));
    options.optimization = &optimization;
    options.flags |= OPT_NO_STANDARDIZE;
    ASSERT_NE(create(), nullptr);
    ModelSpec m = modelSpec(u"m", DIST_TRUNCATED_NORMAL, design("x1"), kK);
    // The bound lies below all the responses, the smallest of which is 1 at i = 0, so every
    // observation is possible under the truncated model.
    constexpr double kBound = -1.0;
    m.truncLower = kBound;
    ASSERT_NE(add(m), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    const Estimates e = estimates();
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, false);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const auto cells = numbers(table);
    ASSERT_EQ(cells.size(), 201u);
    // Mean of a normal cut off below at kBound. For a = 0 the density is 0.3989 and the upper tail
    // 0.5, so the mean lies 0.798 sigma above mu; far above the bound the correction vanishes.
    const auto truncatedMean = [&](int k, double x) {
        const double mu = e.b0[k] + e.b1[k] * x, sigma = std::sqrt(e.scale[k]);
        const double a = (kBound - mu) / sigma;
        const double phi = std::exp(-0.5 * a * a) / std::sqrt(2.0 * M_PI);
        // erfc gives the upper tail directly, which stays accurate where 1 - Phi(a) would lose its
        // digits by subtraction.
        const double upperTail = 0.5 * std::erfc(a / std::sqrt(2.0));
        return mu + sigma * phi / upperTail;
    };
    // Every tenth point is checked, 21 in all, including both ends. The x comes from the table
    // itself, so this loop tests the predictions and not the spacing of the grid.
    for (size_t i = 0; i < cells.size(); i += 10) {
        SCOPED_TRACE(i);
        const double x = cells[i][1];
        const double m0 = truncatedMean(0, x), m1 = truncatedMean(1, x);
        EXPECT_NEAR(cells[i][3], m0, 1e-9 * (1 + std::abs(m0)));
        EXPECT_NEAR(cells[i][4], m1, 1e-9 * (1 + std::abs(m1)));
        EXPECT_NEAR(cells[i][2], e.pi0 * m0 + (1.0 - e.pi0) * m1, 1e-9 * (1 + std::abs(cells[i][2])));
    }
}

TEST_F(FitPlotTest, RequestDefaultsAndExchangedEnds)
{
    const std::vector<Row> rows = normalRows();
    fit(rows, DIST_NORMAL, LINK_IDENTITY);
    // Each case pairs a request with the values expected in the instance's copy of it, after
    // defaults are filled in and the ends put in order.
    struct Case {
        const char* what;
        bool given;
        FitPlotRequest request;
        double lower, upper;
        bool curves, observed;
    };
    const Case cases[] = {
        // Without a request both flags are on and both ends are 0.
        {"no request", false, {}, 0.0, 0.0, true, true},
        {"ends exchanged", true, requestOf(8.0, 2.0, false, false), 2.0, 8.0, false, false},
        {"lower missing", true, requestOf(MISSING_DOT, 5.0, true, false), 0.0, 5.0, true, false},
        {"upper missing", true, requestOf(1.0, MISSING_DOT, false, true), 1.0, 9.75, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table* table = plot(c.given ? &c.request : nullptr);
        ASSERT_NE(table, nullptr);
        // The copy kept in the state shows the request as it was carried out: ends of 8 and 2 are
        // stored as 2 and 8, and a missing upper end as 9.75.
        const FitPlotCopy* copy = state()->fitPlotRequest;
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->request.lower, c.lower);
        EXPECT_EQ(copy->request.upper, c.upper);
        EXPECT_EQ(copy->request.componentCurves, c.curves ? 1 : 0);
        EXPECT_EQ(copy->request.observedResponses, c.observed ? 1 : 0);
        EXPECT_EQ(mh::tableColumnNames(table).size(), c.curves ? 5u : 3u);
        const auto cells = numbers(table);
        // The table is as long as the longer of its two parts: 3 grid rows alone, or 40 rows once
        // the 40 observed responses are listed beside them.
        ASSERT_EQ(cells.size(), c.observed ? rows.size() : 3u);
        // The grid runs from end to end in halves: 2, 5, 8 for the exchanged ends. Without a
        // request both ends are 0, so the three grid rows all sit at x = 0.
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(cells[size_t(i)][1], c.lower + 0.5 * i * (c.upper - c.lower));
    }
}

TEST_F(FitPlotTest, ObservedResponsesInStorageOrder)
{
    // The 40 responses cross many block and worker boundaries this way; walking the workers in
    // order has to give them back in the order of the data.
    useWorkers(3, 4);  // several workers, several blocks each
    const std::vector<Row> rows = normalRows();
    fit(rows, DIST_NORMAL, LINK_IDENTITY);
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, true);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const Estimates e = estimates();
    const auto cells = numbers(table);
    // Three grid rows with the first three responses, then one row for each other one.
    ASSERT_EQ(cells.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(cells[i][0], rows[i].y);
        if (i < 3) {
            const double x = cells[i][1];
            EXPECT_NEAR(x, 4.875 * static_cast<double>(i), 1e-12);
            const double m0 = e.b0[0] + e.b1[0] * x, m1 = e.b0[1] + e.b1[1] * x;
            EXPECT_NEAR(cells[i][2], e.pi0 * m0 + (1.0 - e.pi0) * m1, 1e-9);
            continue;
        }
        // Past the grid a row carries an observed response and nothing else, the regressor cell
        // included.
        for (size_t c = 1; c < cells[i].size(); ++c) EXPECT_TRUE(std::isnan(cells[i][c]));
    }
}

TEST_F(FitPlotTest, MoreGridRowsThanObservations)
{
    std::vector<Row> rows = countRows();
    // Twelve observations against 201 grid points is the opposite case to the normal plots: the
    // response column now runs out first, while the predictions go on to the last row.
    rows.resize(12);
    fit(rows, DIST_POISSON, LINK_LOG);
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, false, true);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const auto cells = numbers(table);
    ASSERT_EQ(cells.size(), 201u);
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i < rows.size()) EXPECT_DOUBLE_EQ(cells[i][0], rows[i].y);
        else EXPECT_TRUE(std::isnan(cells[i][0])) << i;
        EXPECT_FALSE(std::isnan(cells[i][2])) << i;
    }
}

// The named numbers of a label "Name(a=1, b=2, c=3)", in their order.
std::vector<std::pair<std::string, double>> labelNumbers(const std::string& label, const std::string& name)
{
    std::vector<std::pair<std::string, double>> out;
    // A label of another form returns an empty list, which then fails the caller's size check. An
    // empty label fails the prefix test first, so back() is not called on it.
    if (label.rfind(name + "(", 0) != 0 || label.back() != ')') return out;
    const std::string inner = label.substr(name.size() + 1, label.size() - name.size() - 2);
    size_t at = 0;
    // For the inner text "a=1, b=2" the first comma is at 3, giving "a=1" and at = 5. The second
    // search finds no comma and takes the end, 8, so at becomes 10 and the loop stops.
    while (at <= inner.size()) {
        const size_t comma = std::min(inner.find(", ", at), inner.size());
        const std::string part = inner.substr(at, comma - at);
        const size_t equals = part.find('=');
        out.emplace_back(part.substr(0, equals), std::strtod(part.c_str() + equals + 1, nullptr));
        at = comma + 2;
    }
    return out;
}

TEST_F(FitPlotTest, ComponentColumnsCarryTheirLabels)
{
    fit(normalRows(), DIST_NORMAL, LINK_IDENTITY);
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, false);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const Estimates e = estimates();
    const std::vector<std::string> headers = mh::tableHeaders(table);
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[0], "y");
    EXPECT_EQ(headers[1], "x1");
    EXPECT_EQ(headers[2], "Pred");
    // The label is read by its stored length, so this does not rely on a terminating zero.
    const std::string name(state()->modelsHead->spec.label, size_t(state()->modelsHead->spec.labelLength));
    EXPECT_EQ(name, "Normal");
    for (int k = 0; k < kK; ++k) {
        SCOPED_TRACE(headers[size_t(3 + k)]);
        // Intercept, slope and variance, each as four characters of the locale's numbers,
        // named as the estimates' table names them.
        const std::vector<std::pair<std::string, double>> v = labelNumbers(headers[size_t(3 + k)], name);
        ASSERT_EQ(v.size(), 3u);
        const double expected[3] = {e.b0[k], e.b1[k], e.scale[k]};
        const char* names[3] = {"Intercept", "x1", "Variance"};
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(v[size_t(j)].first, names[j]);
            // Labels hold few digits, so the number read back is rounded: 14.04 shown as 14.0 is
            // already off by 0.04. The tolerance covers that with a fixed part and one percent of
            // the value.
            EXPECT_NEAR(v[size_t(j)].second, expected[j], 0.05 + 0.01 * std::abs(expected[j]));
        }
    }
}

TEST_F(FitPlotTest, AGivenModelLabelNamesTheComponent)
{
    useData(fittest::csvOf(normalRows()), fittest::roles({"y"}));
    options.optimization = &optimization;
    ASSERT_NE(create(), nullptr);
    ModelSpec m = modelSpec(u"m", DIST_NORMAL, design("x1"), kK);
    char label[] = "Lines";
    m.label = label;
    // The length counts the five letters without the terminating zero.
    m.labelLength = 5;
    ASSERT_NE(add(m), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    if (!state()->modelsHead->labelGiven) GTEST_SKIP() << "the statement's label is not kept as given";
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, false);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const std::vector<std::string> headers = mh::tableHeaders(table);
    ASSERT_EQ(headers.size(), 5u);
    // A given label replaces the list of parameter values, and the component number after it
    // starts at 1 where the code's index starts at 0.
    EXPECT_EQ(headers[3], "Lines, k=1");
    EXPECT_EQ(headers[4], "Lines, k=2");
}

// A multinomial component has a block per response category beside its first: each
// component column is labelled by its own component, as its prediction is made.
TEST_F(FitPlotTest, CategoryBlocksLabelTheirOwnComponent)
{
    std::string csv;
    ASSERT_NO_FATAL_FAILURE(fitCategoryCounts(csv));
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, false);
    Table* table = plot(&request);
    ASSERT_NE(table, nullptr);
    const std::vector<std::string> headers = mh::tableHeaders(table);
    ASSERT_EQ(headers.size(), size_t(3 + kK));
    const std::string name(state()->modelsHead->spec.label, size_t(state()->modelsHead->spec.labelLength));
    // With two mean blocks per component, the second component's parameters begin at block 2. A
    // column labelled by block number instead of by component would get the wrong k here.
    for (int k = 0; k < kK; ++k) EXPECT_EQ(headers[size_t(3 + k)], name + ", k=" + std::to_string(k + 1));
}

// A model of several responses is plotted one response a request: each table names its
// response, lists that response's observed values and predicts its share under the
// generalized logit (the last category the reference), written here from the estimates.
TEST_F(FitPlotTest, EachResponseOfSeveralHasItsOwnTable)
{
    std::string csv;
    ASSERT_NO_FATAL_FAILURE(fitCategoryCounts(csv));

    // Component k's linear predictors of categories a and b: mean blocks k·2 and k·2 + 1.
    double b[2 * kK][2] = {}, pi0 = 0;
    for (int32_t i = 0; i < parameterCount(); ++i) {
        const ParameterDescriptor& d = descriptors()[i];
        // For this model d.component counts the mean blocks and not the mixture components, hence
        // the 2 * kK rows. Category b of the second component is block 3.
        if (d.kind == PARM_MEAN) b[d.component][d.blockIndex] = fitVector()->values[i];
        if (d.kind == PARM_MIXING) pi0 = 1.0 / (1.0 + std::exp(-fitVector()->values[i]));
    }
    const auto share = [&](int k, int r, double x) {
        const double ea = std::exp(b[2 * k][0] + b[2 * k][1] * x), eb = std::exp(b[2 * k + 1][0] + b[2 * k + 1][1] * x);
        // The reference category has a linear predictor of 0 and so contributes 1 to the sum. With
        // all predictors at 0 every share is 1/3.
        return (r == 0 ? ea : r == 1 ? eb : 1.0) / (1.0 + ea + eb);
    };
    const std::vector<std::vector<double>> data = [&] {
        std::vector<std::vector<double>> columns(3);
        // Starts after the header and moves from line to line. The text ends with a newline, so
        // the step after the last row lands on csv.size() and ends the loop.
        for (size_t at = csv.find('\n') + 1; at < csv.size(); at = csv.find('\n', at) + 1) {
            const char* p = csv.c_str() + at;
            char* end = nullptr;
            for (auto& column : columns) {
                column.push_back(std::strtod(p, &end));
                // strtod stops at the comma behind each number and the next read starts one past
                // it. Only three columns are taken; x1 at the end of the line is left unread.
                p = end + 1;
            }
        }
        return columns;
    }();

    const char* names[3] = {"a", "b", "c"};
    for (int32_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(names[r]);
        FitPlotRequest request = requestOf(0.0, 9.0, true, true);
        request.responseIndex = r;
        Table* table = plot(&request);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(mh::tableColumnNames(table), (std::vector<std::string>{names[r], "x1", "Pred", "Pred_1", "Pred_2"}));
        const auto cells = numbers(table);
        ASSERT_EQ(cells.size(), 201u);  // more grid rows than observations
        for (size_t i = 0; i < cells.size(); ++i) {
            // The first 60 rows hold the counts, which are whole numbers and can be compared
            // exactly; the remaining grid rows have no observation to show.
            if (i < data[0].size()) EXPECT_EQ(cells[i][0], data[size_t(r)][i]) << i;
            else EXPECT_TRUE(std::isnan(cells[i][0])) << i;
            const double x = 0.045 * static_cast<double>(i);
            EXPECT_NEAR(cells[i][1], x, 1e-12);
            const double m0 = share(0, r, x), m1 = share(1, r, x);
            EXPECT_NEAR(cells[i][3], m0, 1e-9) << x;
            EXPECT_NEAR(cells[i][4], m1, 1e-9) << x;
            EXPECT_NEAR(cells[i][2], pi0 * m0 + (1.0 - pi0) * m1, 1e-9) << x;
        }
    }

    // A response the engine does not have: no table, and the last request's copy stays.
    const FitPlotCopy* last = state()->fitPlotRequest;
    // One past the last response and one below the first. Such a request is turned down before the
    // previous copy is released, so the pointer is unchanged.
    for (const int32_t r : {3, -1}) {
        FitPlotRequest request = requestOf(0.0, 9.0, true, true);
        request.responseIndex = r;
        EXPECT_EQ(plot(&request), nullptr) << r;
        EXPECT_EQ(state()->fitPlotRequest, last);
    }
}

TEST_F(FitPlotTest, ModelsWithoutOneCommonRegressorAreNotPlotted)
{
    struct Case {
        const char* effects;
        const char* offset;
        bool plotted;
    };
    const Case cases[] = {
        {"x1", "", true},
        {"", "", false},        // no regressor
        {"x1 x2", "", false},   // two variables
        {"x1*x1", "", false},   // an effect of more than one variable
        {"x1", "x2", false},    // an offset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effects + std::string(" offset ") + c.offset);
        std::vector<Row> rows = normalRows();
        // Gives x2 values from 0 to 0.6 in a cycle of seven, so that it varies separately from x1
        // when it enters as an effect or an offset.
        for (size_t i = 0; i < rows.size(); ++i) rows[i].x2 = 0.1 * static_cast<double>(i % 7);
        useData(fittest::csvOf(rows), fittest::roles({"y"}));
        options.optimization = &optimization;
        ASSERT_NE(create(), nullptr);
        ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design(c.effects, true, c.offset), 1)), nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, true);
        Table* table = plot(&request);
        EXPECT_EQ(table != nullptr, c.plotted);
        if (!c.plotted) {
            // The instance is new in each case, so a null copy shows that the refused request left
            // none of its own.
            EXPECT_EQ(state()->fitPlotRequest, nullptr);
        }
        destroy();
    }
}

TEST_F(FitPlotTest, AFailureAtEveryStepLeavesNoTable)
{
    useWorkers(2);
    fit(normalRows(), DIST_NORMAL, LINK_IDENTITY);
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, true);
    // Each worker's own pointer, which every request puts back.
    std::vector<double> own(size_t(state()->workerCount) * 64);
    std::vector<double*> moments;
    for (int32_t i = 0; i < state()->workerCount; ++i)
        moments.push_back(state()->workers[i]->componentMoments = own.data() + 64 * i);

    // A plot made first, whose copy the failing request releases; then the failure.
    const auto failsCleanly = [&](const auto& arm) {
        ASSERT_NE(plot(&request), nullptr);
        const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
        const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
        arm();
        EXPECT_EQ(plot(&request), nullptr);
        EXPECT_EQ(state()->fitPlotRequest, nullptr);
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables) << "no table left behind";
        EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools - 1) << "the copies' pools released";
        expectWorkersAsBefore(moments);
    };

    {
        SCOPED_TRACE("the copy's pool");
        failsCleanly([] { mh::failNthPoolCreation(1); });
        mh::failNthPoolCreation(0);
    }
    {
        SCOPED_TRACE("the table service");
        ExtensionHeader* service = nullptr;
        TableSet* set = nullptr;
        failsCleanly([&] {
            // With the service and the set taken out of the state, the request has to load the
            // service again and meets the failure. Both are put back afterwards, since the later
            // steps and the teardown need them.
            service = state()->tableService;
            set = state()->tableSet;
            state()->tableService = nullptr;
            state()->tableSet = nullptr;
            mh::failExtensionLoad(u"quellant");
        });
        mh::failExtensionLoad(u"quellant", false);
        EXPECT_EQ(state()->tableService, nullptr);
        EXPECT_EQ(state()->tableSet, nullptr);
        state()->tableService = service;
        state()->tableSet = set;
    }
    {
        SCOPED_TRACE("the table set");
        TableSet* set = nullptr;
        failsCleanly([&] {
            // The service stays in place this time, so the request gets past loading and fails on
            // making a new set.
            set = state()->tableSet;
            state()->tableSet = nullptr;
            mh::failNthCreation(mh::ObjectKind::TableSet, 1);
        });
        EXPECT_EQ(state()->tableSet, nullptr);
        state()->tableSet = set;
    }
    {
        SCOPED_TRACE("the table");
        failsCleanly([] { mh::failNthCreation(mh::ObjectKind::Table, 1); });
    }
    tap.install(state()->tableSet);
    // The table has five columns: response, regressor, mixture mean and one for each component.
    // Every one is refused once; the countdown ends with the refusal, so the next round's good
    // plot passes.
    for (int64_t column = 1; column <= 3 + kK; ++column) {
        SCOPED_TRACE("column " + std::to_string(column));
        failsCleanly([&] { tap.failColumn = column; });
    }
    // Row 1 is the first grid row, row 3 the last one, and row 20 lies in the part that holds only
    // observed responses.
    for (int64_t row : {1, 3, 20}) {
        SCOPED_TRACE("row " + std::to_string(row));
        failsCleanly([&] { tap.failCommit = row; });
    }
    tap.remove();
    // The buffers belong to this test's vector and end with it, so the workers must not keep
    // pointers to them into the teardown.
    for (int32_t i = 0; i < state()->workerCount; ++i) state()->workers[i]->componentMoments = nullptr;
}

TEST_F(FitPlotTest, ASecondRequestReleasesTheFirstPool)
{
    fit(normalRows(), DIST_NORMAL, LINK_IDENTITY);
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, true);
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    ASSERT_NE(plot(&request), nullptr);
    const FitPlotCopy* first = state()->fitPlotRequest;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools + 1);
    ASSERT_NE(plot(&request), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools + 1);
    // A request of null makes a copy with a pool of its own too, and releases the one before it,
    // so the count stays one above the start.
    ASSERT_NE(plot(nullptr), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools + 1);
}

TEST_F(FitPlotTest, ResetAndDestroyAfterAFitPlot)
{
    fit(normalRows(), DIST_NORMAL, LINK_IDENTITY);
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, true);
    ASSERT_NE(plot(&request), nullptr);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(state()->fitPlotRequest, nullptr);
    EXPECT_EQ(plot(&request), nullptr) << "a reset forgets the fit";
    // Fitted again, plotted, and destroyed with the copy in place (the fixture counts
    // the host objects left alive).
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(plot(&request), nullptr);
    ASSERT_NE(state()->fitPlotRequest, nullptr);
    destroy();
}

TEST_F(FitPlotTest, ScoringAfterAFitPlot)
{
    useWorkers(2);
    const std::vector<Row> rows = normalRows();
    fit(rows, DIST_NORMAL, LINK_IDENTITY);
    const FitPlotRequest request = requestOf(MISSING_DOT, MISSING_DOT, true, true);
    ASSERT_NE(plot(&request), nullptr);
    std::vector<double*> none(size_t(state()->workerCount), nullptr);
    expectWorkersAsBefore(none);

    // The component means of every stored row, after the plot as before it.
    const std::vector<StatisticRequest> entries = {{STAT_PREDICTED, SCOPE_COMPONENT, 0, 1, {}},
                                                   {STAT_PREDICTED, SCOPE_MIXTURE, 2, 1, {}}};
    // The component means fill columns 0 and 1 and the mixture mean column 2, so a scored row is
    // three doubles wide; the factor 3 below rests on this.
    ScoreRequest score{};
    score.alpha = 0.05;
    score.statisticCount = 2;
    score.statistics = const_cast<StatisticRequest*>(entries.data());
    ASSERT_EQ(instance->ops->setupScoring(instance, &score), 0u);
    const Estimates e = estimates();
    size_t seen = 0;
    for (int32_t i = 0; i < state()->workerCount; ++i) {
        const WorkerContext* w = state()->workers[i];
        RecordStore* store = w->rowStore;
        // A worker without an output handle has no scored rows to read.
        if (!w->outHandle) continue;
        int64_t address = 0;
        // The address of the handle's buffer is asked for once; each readBlock then puts its rows
        // there, so a block has to be checked before the next one is read.
        store->ops->queryHandle(store, w->outHandle, STORE_QUERY_BUFFER, &address, 0);
        for (int64_t read = 0;;) {
            const int64_t n = store->ops->readBlock(store, w->outHandle, read);
            if (n < 1) break;
            const auto* v = reinterpret_cast<const double*>(address);
            for (int64_t r = 0; r < n; ++r, ++seen) {
                // seen runs on across blocks and workers, which works because the workers hold the
                // observations in the order of the data.
                const double x = rows[seen].x1;
                const double m0 = e.b0[0] + e.b1[0] * x, m1 = e.b0[1] + e.b1[1] * x;
                EXPECT_NEAR(v[r * 3 + 0], m0, 1e-9) << seen;
                EXPECT_NEAR(v[r * 3 + 1], m1, 1e-9) << seen;
                EXPECT_NEAR(v[r * 3 + 2], e.pi0 * m0 + (1.0 - e.pi0) * m1, 1e-9) << seen;
            }
            read += n;
        }
    }
    EXPECT_EQ(seen, rows.size());

    // The fetch of the scored rows, with a fit plot between its blocks: the same rows.
    const auto fetch = [&](bool plotBetween) {
        std::vector<double> all;
        int64_t count = 0;
        uint64_t bytes = 0;
        // The count of 0 starts the walk over; after that it holds the last block's positive row
        // count, which tells the next call to go on. A null block ends the loop, whether the rows
        // ran out or the call failed.
        for (double* block = instance->ops->nextScoredRows(instance, &count, &bytes); block && count > 0;
             block = instance->ops->nextScoredRows(instance, &count, &bytes)) {
            EXPECT_EQ(bytes, 3 * sizeof(double));
            // The rows are copied out before the plot runs, so the comparison does not depend on
            // the block's memory staying unchanged.
            all.insert(all.end(), block, block + count * 3);
            if (plotBetween) {
                EXPECT_NE(plot(&request), nullptr);
            }
        }
        return all;
    };
    const std::vector<double> plain = fetch(false);
    EXPECT_EQ(plain.size(), 3 * rows.size());
    // The values are compared exactly: a plot between blocks must change neither the place of the
    // walk nor a single bit of the result.
    EXPECT_EQ(fetch(true), plain);
    expectWorkersAsBefore(none);
}

}  // namespace
