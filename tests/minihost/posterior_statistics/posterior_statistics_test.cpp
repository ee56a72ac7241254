// The posterior-statistics service "drissel" as the engine drives it: a statistics
// object made from a "PosteriorSample" table whose rows live in a record store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/math/distributions/normal.hpp>

#include "host/missing.h"
#include "host/posterior_statistics.h"
#include "host/record_store.h"
#include "host/table_service.h"
#include "minihost/minihost.h"
#include "tests/support/chains.h"
#include "tests/minihost/host_services.h"

namespace {

using hosttest::K;
using hosttest::loadSibling;

// sample() fills these leading columns itself, at indexes 0 to 2, and adds this count to
// storedColumns to get the width of a stored row. A parameter's values therefore start at index 3
// of the row.
constexpr int FIXED_COLUMNS = 3;  // Iteration, LogLike, LogPost

// One parameter column as a test describes it, with one value per iteration. sample() takes the
// row count from the first column given, so the others need at least as many values or the copy
// reads past their end.
struct Column {
    std::u16string name;
    std::vector<double> values;
    uint32_t type = COL_DOUBLE;
    // Set on the table column after it is added, since the column spec that sample() fills carries
    // just name, type and width.
    uint32_t flags = 0;
};

// Fixture that owns the services, one table set, and at most one record store and one statistics
// object at a time. A test calls sample() to build the table, create() to make the object over it,
// then compute() before any other pass. The pointers are shared state: sample() and create()
// overwrite them, so a test that loops has to destroy the old objects first.
class PosteriorStatisticsTest : public hosttest::HostServices {
protected:
    void SetUp() override
    {
        HostServices::SetUp();
        tables_ = loadSibling(u"quellant");
        stores_ = loadSibling(u"corvel");
        statistics_ = loadSibling(u"drissel");
        journal_ = mh::createJournal("instance", mh::Echo::None);
        // A fatal assertion, because the lines below call through these pointers.
        ASSERT_TRUE(tables_ && stores_ && statistics_ && journal_);
        ASSERT_NE(statistics_->creator, nullptr);
        const TableSetSpec spec{};
        set_ = reinterpret_cast<TableSetCreateFn>(tables_->creator)(tables_, &spec, journal_);
        ASSERT_NE(set_, nullptr);
    }

    // Takes things down in reverse order of dependence: the statistics object that reads the
    // table, the row handle before its store, the table set, and then the services that made them.
    // The base class goes last, as it was set up first.
    void TearDown() override
    {
        // Null when the test made no object or has destroyed it, since destroy clears the pointer
        // it is given.
        if (object_) {
            EXPECT_EQ(object_->ops->destroy(&object_), 0u);
        }
        if (store_) {
            if (handle_) store_->ops->releaseHandle(store_, handle_);
            store_->ops->destroy(&store_);
        }
        set_->ops->destroy(&set_);
        for (ExtensionHeader* e : {tables_, stores_, statistics_}) e->release(e);
        journal_->release(journal_);
        HostServices::TearDown();
    }

    // A "PosteriorSample" table: Iteration, LogLike, LogPost, then the columns given.
    // The first `committed` rows are committed to the table, the others written to a
    // record store attached to it, each stored row `storedColumns` columns wide
    // (all of them when negative).
    Table* sample(const std::vector<Column>& columns, size_t committed = 0, int storedColumns = -1)
    {
        TableSpec spec{};
        spec.kind = 1;
        spec.name = u"PosteriorSample";
        // The number of characters in the name without its terminator: 9 for "Posterior" and 6 for
        // "Sample".
        spec.nameLength = 15;
        spec.tableTemplate = TPL_POST_SAMPLE;
        spec.variant = 3;
        Table* table = set_->ops->createTable(set_, &spec, 0);
        EXPECT_NE(table, nullptr);
        // The order is fixed: the loop below fills these three by position, and the parameters
        // have to follow them for the stored width to cut off parameters and not these.
        std::vector<Column> all = {{u"Iteration", {}}, {u"LogLike", {}}, {u"LogPost", {}}};
        all.insert(all.end(), columns.begin(), columns.end());
        const size_t rows = columns.empty() ? 0 : columns.front().values.size();
        for (size_t r = 0; r < rows; ++r) {
            all[0].values.push_back(static_cast<double>(r + 1));
            all[1].values.push_back(-1.0);
            all[2].values.push_back(-2.0);
        }
        // Runs parallel to `all`, so index j names the same column in both when values are set.
        std::vector<TableColumn*> added;
        for (const Column& c : all) {
            ColumnSpec cs{};
            cs.name = c.name.c_str();
            cs.type = c.type;
            cs.width = c.type == COL_INT ? 4 : 8;
            TableColumn* column = table->ops->addColumn(table, &cs, 0);
            EXPECT_NE(column, nullptr);
            column->flags = c.flags;
            added.push_back(column);
        }
        // The smaller of the two counts, so a `committed` beyond the sample commits every row and
        // leaves none for a store.
        for (size_t r = 0; r < std::min(committed, rows); ++r) {
            for (size_t j = 0; j < all.size(); ++j) {
                // setValues gets an untyped address, so the value has to be converted to the
                // column's own type first; the bytes of a double would be misread as an integer.
                if (all[j].type == COL_INT) {
                    const auto v = static_cast<int32_t>(all[j].values[r]);
                    added[j]->ops->setValues(added[j], &v, 1);
                } else {
                    added[j]->ops->setValues(added[j], &all[j].values[r], 1);
                }
            }
            // Closes the row once each column has received its one value.
            table->ops->commitRow(table);
        }
        // Without rows left to store, no record store is made, and store_ and handle_ stay as they
        // were, which TearDown accepts when they are null.
        if (rows <= committed) return table;
        // With two parameters and storedColumns = 1 the row is 3 + 1 = 4 doubles wide, so the
        // second parameter, at index 4, lies beyond it.
        const size_t width = storedColumns < 0 ? all.size() : FIXED_COLUMNS + static_cast<size_t>(storedColumns);
        store_ = reinterpret_cast<RecordStoreCreateFn>(stores_->creator)(stores_, 0);
        RecordOpenSpec open{};
        // Stored rows hold 8-byte doubles throughout, even for a column declared COL_INT; a width
        // of 4 gives 32 bytes.
        open.rowBytes = static_cast<int64_t>(8 * width);
        open.blockRows = 500;
        open.mode = RECORD_OPEN_MODE;
        handle_ = store_->ops->open(store_, &open);
        EXPECT_NE(handle_, nullptr);
        std::vector<double> row(width);
        // Starts where the committed rows ended, so no iteration appears twice: with 2 of 4 rows
        // committed, rows 2 and 3 go to the store.
        for (size_t r = committed; r < rows; ++r) {
            for (size_t j = 0; j < width; ++j) row[j] = all[j].values[r];
            EXPECT_EQ(store_->ops->writeRow(store_, handle_, row.data()), 0u);
        }
        // Writing ends before the table gets the handle. The handle itself remains in use by the
        // table afterwards, so it is released in TearDown and not here.
        store_->ops->close(store_, handle_);
        table->ops->attachRowStore(table, handle_);
        return table;
    }

    // Makes the object under test and keeps it in object_ for ops(), query() and TearDown. An
    // earlier object must be destroyed first, because its pointer is overwritten here and nothing
    // else would free it.
    PosteriorStatistics* create(Table* table, int32_t workers = 2)
    {
        const PosteriorStatisticsCreate spec{1, workers, table, 0};
        object_ = reinterpret_cast<PosteriorStatisticsCreateFn>(statistics_->creator)(statistics_, &spec, journal_);
        EXPECT_NE(object_, nullptr);
        return object_;
    }

    // Valid just between create() and destroy, as it goes through object_ without a check.
    PosteriorStatisticsOps& ops() { return *object_->ops; }

    // Reads one value through the object's untyped query. T has to be the type the code delivers
    // (int32_t for counts, double for seconds, a pointer for arrays), since nothing checks it. A
    // refused query fails the test and yields zero or null. Returned pointers lead into memory of
    // the object and are not freed by the caller.
    template <typename T>
    T query(int32_t code)
    {
        T value{};
        EXPECT_EQ(ops().query(object_, code, &value, 0), 0u);
        return value;
    }

    // Copies the text of the object's own journal, which is separate from journal_ until a test
    // merges the two.
    std::vector<std::string> objectLines()
    {
        std::vector<std::string> lines;
        for (const mh::JournalLine& line : mh::journalLines(object_->journal)) lines.push_back(line.text);
        return lines;
    }

    ExtensionHeader* tables_ = nullptr;
    ExtensionHeader* stores_ = nullptr;
    ExtensionHeader* statistics_ = nullptr;
    Journal* journal_ = nullptr;
    TableSet* set_ = nullptr;
    RecordStore* store_ = nullptr;
    RecordHandle* handle_ = nullptr;
    PosteriorStatistics* object_ = nullptr;
};

// Settings records point into these, which must outlive them.
struct SummaryRequest {
    // Fractions from 0 to 1, not percentages: 0.5 asks for the median, and 1.5 is refused.
    std::vector<double> percentiles;
    // The probability left outside an interval: 0.05 asks for a 95 % interval, from the 0.025 to
    // the 0.975 quantile for equal tails.
    std::vector<double> alphas;

    SummarySettings settings() const
    {
        SummarySettings s{};
        s.summaryOption = 5;
        s.summaryValueCount = static_cast<int32_t>(percentiles.size());
        s.intervalValueCount = static_cast<int32_t>(alphas.size());
        s.summaryValues = percentiles.data();
        s.intervalValues = alphas.data();
        // Both kinds of interval are switched on here; a test that wants one of them clears the
        // other flag in its copy.
        s.equalTail = 1;
        s.hpd = 1;
        s.percentilesWanted = 1;
        return s;
    }
};

// An empty `lags` asks for the service's default lags. largestLag limits the sum behind the
// correlation time, not the list of lags reported: with largestLag = 5 the lags 10 and 50 are
// still delivered.
struct LagRequest {
    std::vector<int32_t> lags;
    int32_t largestLag = 0;

    // The record starts out zeroed, so lagBound, the limit on the reported lags, is 0 unless a
    // test sets it afterwards.
    AutocorrelationSettings settings() const
    {
        AutocorrelationSettings a{};
        a.lagCount = static_cast<int32_t>(lags.size());
        a.lags = lags.data();
        a.largestLag = largestLag;
        a.effectiveSampleSize = 1;
        a.monteCarloError = 1;
        return a;
    }
};

// Valid settings for tests that are about something other than the numbers. At namespace scope the
// lists outlive every settings record that points into them.
const SummaryRequest MEDIAN_AND_95 = {{0.5}, {0.05}};
const LagRequest LAG_ONE = {{1}, 0};

// Checks each statistic of four long autoregressive chains against theory. For unit innovations
// the marginal deviation is 1 / sqrt(1 - phi^2) and the correlation time (1 + phi) / (1 - phi).
// With phi = 0.9 these are 2.294 and 19, so 200000 iterations are worth about 10526 independent
// ones.
TEST_F(PosteriorStatisticsTest, Ar1ChainsMatchTheirClosedForms)
{
    const int64_t n = 200000;
    // The negative phi covers a correlation time below 1: (1 - 0.5) / (1 + 0.5) = 1/3, so the
    // effective size, 600000, exceeds the chain's length.
    const double phis[] = {0.0, 0.5, 0.9, -0.5};
    std::vector<Column> columns;
    // Each chain has its own mean (0, 2, 4, 6), so a summary returned for the wrong parameter
    // fails the check of the mean.
    for (size_t j = 0; j < std::size(phis); ++j)
        columns.push_back({u"Parm_" + mh::widen(std::to_string(j + 1)), chains::ar1(n, phis[j], 1.0, 50 + j, 2.0 * j)});
    create(sample(columns));
    ASSERT_EQ(ops().compute(object_), 0u);
    const SummaryRequest request{{0.1, 0.5, 0.9}, {0.05, 0.5}};
    const std::vector<double>& percentiles = request.percentiles;
    const std::vector<double>& alphas = request.alphas;
    const SummarySettings s = request.settings();
    ASSERT_EQ(ops().configure(object_, &s), 0u);
    const LagRequest lagRequest{{1, 5, 10}, 5000};
    const std::vector<int32_t>& lags = lagRequest.lags;
    const AutocorrelationSettings a = lagRequest.settings();
    ASSERT_EQ(ops().computeAutocorrelations(object_, &a), 0u);
    ASSERT_EQ(query<int32_t>(STATS_QUERY_LAG_COUNT), 3);

    const boost::math::normal standard;
    for (size_t j = 0; j < std::size(phis); ++j) {
        const double phi = phis[j], mu = 2.0 * j;
        const double sd = 1 / std::sqrt(1 - phi * phi);
        const double tau = (1 + phi) / (1 - phi);
        const PosteriorSummary* p = ops().parameterSummary(object_, static_cast<uint32_t>(j));
        ASSERT_NE(p, nullptr);
        SCOPED_TRACE(phi);
        EXPECT_EQ(p->count, n);
        EXPECT_EQ(p->condition, 0u);
        // Five standard errors of the mean, widened for correlation: for phi = 0.9 that is 5 *
        // 2.294 * sqrt(19 / 200000), about 0.11.
        EXPECT_NEAR(p->mean, mu, 5 * sd * std::sqrt(tau / n));
        EXPECT_NEAR(p->standardDeviation, sd, 0.02 * sd);
        ASSERT_NE(p->quantiles, nullptr);
        for (size_t k = 0; k < percentiles.size(); ++k)
            EXPECT_NEAR(p->quantiles->percentiles[k], mu + sd * boost::math::quantile(standard, percentiles[k]),
                        0.03 * sd);
        // Interval k occupies two neighbouring slots, the lower limit at 2k and the upper at 2k +
        // 1.
        for (size_t k = 0; k < alphas.size(); ++k) {
            const double half = sd * boost::math::quantile(standard, 1 - alphas[k] / 2);
            // A symmetric unimodal marginal: the equal-tail and HPD intervals coincide.
            for (const double* pairs : {p->quantiles->equalTail, p->quantiles->hpd}) {
                EXPECT_NEAR(pairs[2 * k], mu - half, 0.04 * sd);
                EXPECT_NEAR(pairs[2 * k + 1], mu + half, 0.04 * sd);
            }
        }
        ASSERT_NE(p->autocorrelations, nullptr);
        for (size_t k = 0; k < lags.size(); ++k) EXPECT_NEAR(p->autocorrelations[k], std::pow(phi, lags[k]), 0.03);
        ASSERT_NE(p->ess, nullptr);
        EXPECT_NEAR(p->ess->ess, n / tau, 0.1 * n / tau);
        EXPECT_NEAR(p->ess->correlationTime, tau, 0.1 * tau);
        // An identity between two reported fields, not an estimate, hence a tolerance of rounding
        // size.
        EXPECT_NEAR(p->ess->efficiency * p->ess->correlationTime, 1, 1e-12);
        EXPECT_EQ(p->ess->significant, 0);
        ASSERT_NE(p->mcse, nullptr);
        // The error of the mean from the spectrum at zero, S(0) = 1 / (1 - phi)^2, divided by n.
        // For phi = 0.9 it is sqrt(100 / 200000) = 0.0224, the same as the marginal deviation
        // times sqrt(tau / n).
        const double mcse = std::sqrt(1 / ((1 - phi) * (1 - phi)) / n);
        EXPECT_NEAR(p->mcse->error, mcse, 0.1 * mcse);
        EXPECT_EQ(p->mcse->standardDeviation, p->standardDeviation);
        EXPECT_NEAR(p->mcse->ratio, p->mcse->error / p->standardDeviation, 1e-15);
    }
}

// At phi = 0.95 the autocorrelation at lag 5 is still 0.77, so a sum stopped there is far from
// complete. `significant` has to report that, where the first test expects 0 with 5000 lags
// allowed.
TEST_F(PosteriorStatisticsTest, LargestLagCutsTheSumAndMarksIt)
{
    create(sample({{u"Parm_1", chains::ar1(20000, 0.95, 1.0, 3, 0)}}));
    ASSERT_EQ(ops().compute(object_), 0u);
    const LagRequest defaults{{}, 5};
    const AutocorrelationSettings a = defaults.settings();
    ASSERT_EQ(ops().computeAutocorrelations(object_, &a), 0u);
    const PosteriorSummary* p = ops().parameterSummary(object_, 0);
    ASSERT_NE(p->ess, nullptr);
    EXPECT_EQ(p->ess->significant, 1);
    // The default lags 1, 5, 10, 50.
    EXPECT_EQ(query<int32_t>(STATS_QUERY_LAG_COUNT), 4);
    const int32_t* lags = query<const int32_t*>(STATS_QUERY_LAGS);
    ASSERT_NE(lags, nullptr);
    EXPECT_EQ(std::vector<int32_t>(lags, lags + 4), (std::vector<int32_t>{1, 5, 10, 50}));
}

// A chain of 30 has lags up to 29. From the first list the repeated 3, the 0, the -2, the 30 and
// the 400 are dropped, and the rest keep the caller's order instead of being sorted. The second
// case shows that the bound itself, 10, is kept; the third that the default lag 50 is dropped for
// a short chain.
TEST_F(PosteriorStatisticsTest, LagsAreBoundedByTheSettingAndTheChain)
{
    create(sample({{u"Parm_1", chains::ar1(30, 0.5, 1.0, 3, 0)}}));
    ASSERT_EQ(ops().compute(object_), 0u);
    const struct {
        std::vector<int32_t> lags;
        int32_t bound;
        std::vector<int32_t> kept;
    } cases[] = {
        {{3, 1, 3, 0, -2, 29, 30, 400}, 0, {3, 1, 29}},
        {{1, 5, 10, 20}, 10, {1, 5, 10}},
        {{}, 0, {1, 5, 10}},
    };
    // The same object serves all cases, so each call also has to replace the lag list left by the
    // one before.
    for (const auto& c : cases) {
        const LagRequest request{c.lags, 0};
        AutocorrelationSettings a = request.settings();
        a.lagBound = c.bound;
        ASSERT_EQ(ops().computeAutocorrelations(object_, &a), 0u);
        const int32_t count = query<int32_t>(STATS_QUERY_LAG_COUNT);
        const int32_t* lags = query<const int32_t*>(STATS_QUERY_LAGS);
        EXPECT_EQ(std::vector<int32_t>(lags, lags + count), c.kept);
    }
}

// Fixes the layout of the flat arrays. Values hold one block per parameter: count, mean, standard
// deviation, then the percentiles. Extras hold, for each parameter, the equal-tail pair followed
// by the HPD pair.
TEST_F(PosteriorStatisticsTest, ResultArraysHoldTheSummariesInOrder)
{
    // Values 1..10 and 10..1: mean 5.5, sd sqrt(55/6), quantiles by definition 5.
    std::vector<double> up, down;
    for (int i = 1; i <= 10; ++i) {
        up.push_back(i);
        down.push_back(11 - i);
    }
    create(sample({{u"Parm_1", up}, {u"Parm_2", down}}));
    EXPECT_EQ(query<const double*>(STATS_QUERY_VALUES), nullptr);
    EXPECT_EQ(query<int32_t>(STATS_QUERY_VALUE_COUNT), 0);
    ASSERT_EQ(ops().compute(object_), 0u);
    const SummaryRequest request{{0.25, 0.5}, {0.5}};
    SummarySettings s = request.settings();
    s.hpd = 0;
    ASSERT_EQ(ops().configure(object_, &s), 0u);
    // Two parameters times three moments plus two percentiles: 2 * (3 + 2) = 10.
    ASSERT_EQ(query<int32_t>(STATS_QUERY_VALUE_COUNT), 10);
    const double* values = query<const double*>(STATS_QUERY_VALUES);
    const double sd = std::sqrt(55.0 / 6);
    // One row serves both parameters, as reversing a chain changes none of these. The quantiles
    // follow from n p: 10 * 0.25 = 2.5 is not whole, so the third value, 3, is taken; 10 * 0.5 = 5
    // is whole, so the fifth and sixth are averaged to 5.5.
    const double expected[] = {10, 5.5, sd, 3, 5.5};
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(values[5 * j + k], expected[k], 1e-12) << j << " " << k;
    ASSERT_EQ(query<int32_t>(STATS_QUERY_EXTRA_COUNT), 8);
    const double* extras = query<const double*>(STATS_QUERY_EXTRAS);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(extras[4 * j], 3);      // 0.25 quantile
        EXPECT_EQ(extras[4 * j + 1], 8);  // 0.75 quantile
        // An interval that was not requested keeps its slots and is marked missing, so offsets
        // stay the same whatever is switched on. In the summary record its pointer is null
        // instead.
        EXPECT_TRUE(engIsMissing(extras[4 * j + 2]));
        EXPECT_TRUE(engIsMissing(extras[4 * j + 3]));
    }
    const PosteriorSummary* p = ops().parameterSummary(object_, 1);
    EXPECT_EQ(p->quantiles->hpd, nullptr);
    EXPECT_EQ(p->quantiles->alphaCount, 1);
}

// Four columns are passed over: "Par" and "Parx_2" for their names, "Parm_2" for its integer type
// and "Parm_3" for its flag. Parameters are numbered by what remains, so index 1 is "Parm_4".
TEST_F(PosteriorStatisticsTest, OnlyUnmarkedParameterColumnsCount)
{
    const std::vector<double> ones(4, 1.0), twos = {2, 2, 2, 6};
    create(sample({{u"Par", ones},
                   {u"Parm_1", twos},
                   {u"Parx_2", ones},
                   {u"Parm_2", ones, COL_INT},
                   {u"Parm_3", ones, COL_DOUBLE, COLUMN_NOT_PARAMETER},
                   {u"Parm_4", {1, 2, 3, 4}}},
                  2));
    ASSERT_EQ(ops().compute(object_), 0u);
    const PosteriorSummary* first = ops().parameterSummary(object_, 0);
    const PosteriorSummary* second = ops().parameterSummary(object_, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->count, 4);  // two committed rows and two stored ones
    // Needs both sources of rows: the committed values 2, 2 alone average 2 and the stored 2, 6
    // alone average 4.
    EXPECT_EQ(first->mean, 3);
    EXPECT_EQ(second->mean, 2.5);
    EXPECT_EQ(ops().parameterSummary(object_, 2), nullptr);
    // The largest unsigned index, which is what -1 becomes, is out of range like any other.
    EXPECT_EQ(ops().parameterSummary(object_, 0xFFFFFFFFu), nullptr);
}

TEST_F(PosteriorStatisticsTest, AColumnBeyondTheStoredRowHasNoValues)
{
    // The stored row ends after "Parm_1", at 32 bytes, which is where a value of "Parm_2" would
    // begin. The column must come back as empty, not as bytes of the next row.
    create(sample({{u"Parm_1", {1, 2, 3}}, {u"Parm_2", {4, 5, 6}}}, 0, 1));
    ASSERT_EQ(ops().compute(object_), 0u);
    EXPECT_EQ(ops().parameterSummary(object_, 0)->mean, 2);
    const PosteriorSummary* beyond = ops().parameterSummary(object_, 1);
    EXPECT_EQ(beyond->count, 0);
    EXPECT_EQ(beyond->condition, uint32_t{SUMMARY_NOT_FINITE});
    EXPECT_TRUE(engIsMissing(beyond->mean));
    EXPECT_TRUE(objectLines().empty());  // an empty column is no fault of the sample
}

// Both matrices come as a packed lower triangle, row by row: (1,1), (2,1), (2,2), (3,1), (3,2),
// (3,3). Since y = 5 - x, its covariances are those of x with the sign turned.
TEST_F(PosteriorStatisticsTest, PosteriorMatricesOfAnExactSample)
{
    // x = 1..4, y = 4..1, z = x^2: var x = 5/3, cov(x, y) = -5/3, cov(x, z) = 25/6 ... by hand.
    create(sample({{u"Parm_1", {1, 2, 3, 4}}, {u"Parm_2", {4, 3, 2, 1}}, {u"Parm_3", {1, 4, 9, 16}}}));
    ASSERT_EQ(ops().compute(object_), 0u);
    const double* cov = ops().posteriorMatrix(object_, POSTERIOR_MATRIX_COVARIANCE);
    ASSERT_NE(cov, nullptr);
    // mean z = 7.5, deviations (-6.5, -3.5, 1.5, 8.5); x deviations (-1.5, -.5, .5, 1.5).
    const double varX = 5.0 / 3, covXZ = (9.75 + 1.75 + 0.75 + 12.75) / 3, varZ = (42.25 + 12.25 + 2.25 + 72.25) / 3;
    const double expected[] = {varX, -varX, varX, covXZ, -covXZ, varZ};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(cov[k], expected[k], 1e-12) << k;
    const double* corr = ops().posteriorMatrix(object_, POSTERIOR_MATRIX_CORRELATION);
    ASSERT_NE(corr, nullptr);
    const double r = covXZ / std::sqrt(varX * varZ);
    const double expectedCorr[] = {1, -1, 1, r, -r, 1};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(corr[k], expectedCorr[k], 1e-12) << k;
    // Releasing returns null, and doing it again with nothing lent out is allowed.
    EXPECT_EQ(ops().posteriorMatrix(object_, POSTERIOR_MATRIX_RELEASE), nullptr);
    EXPECT_EQ(ops().posteriorMatrix(object_, POSTERIOR_MATRIX_RELEASE), nullptr);
    EXPECT_EQ(ops().posteriorMatrix(object_, 7), nullptr);
}

// The second chain climbs by 5 over its length, so its first tenth averages 0.25 above the start
// and its last half 3.75. With S(0) = 4 the closed-form Geweke score is -3.5 / sqrt(4/1000 +
// 4/5000), about -50, well past the bound of 10.
TEST_F(PosteriorStatisticsTest, DiagnosticsOfStationaryAndDriftingChains)
{
    const int64_t n = 10000;
    std::vector<double> drifting = chains::ar1(n, 0.5, 1.0, 71, 10);
    for (int64_t t = 0; t < n; ++t) drifting[static_cast<size_t>(t)] += 5.0 * static_cast<double>(t) / n;
    create(sample({{u"Parm_1", chains::ar1(n, 0.5, 1.0, 70, 10)}, {u"Parm_2", drifting}}));
    ASSERT_EQ(ops().compute(object_), 0u);
    const GewekeSettings g{0.1, 0.5};
    ASSERT_EQ(ops().computeGeweke(object_, &g), 0u);
    const HeidelbergerWelchSettings h{0.05, 0.1, 0.05};
    ASSERT_EQ(ops().computeHeidelbergerWelch(object_, &h), 0u);
    const RafteryLewisSettings rl{0.025, 0.005, 0.95, 0.005};
    ASSERT_EQ(ops().computeRafteryLewis(object_, &rl), 0u);
    const PosteriorSummary* stationary = ops().parameterSummary(object_, 0);
    const PosteriorSummary* drift = ops().parameterSummary(object_, 1);
    ASSERT_TRUE(stationary->geweke && drift->geweke);
    EXPECT_LT(std::fabs(stationary->geweke->z), 3);
    EXPECT_GT(std::fabs(drift->geweke->z), 10);
    ASSERT_TRUE(stationary->heidelberger && drift->heidelberger);
    EXPECT_EQ(stationary->heidelberger->stationarity, 1);
    EXPECT_EQ(stationary->heidelberger->halfWidthTest, 1);
    EXPECT_EQ(drift->heidelberger->stationarity, 0);
    EXPECT_EQ(drift->heidelberger->halfWidthTest, -1);
    ASSERT_NE(stationary->raftery, nullptr);
    EXPECT_EQ(stationary->raftery->minimum, 3746);
    EXPECT_GT(stationary->raftery->dependenceFactor, 1);
    // A chain that fails a diagnostic is a result, not a fault of the call, so the severity does
    // not rise.
    EXPECT_EQ(query<int32_t>(STATS_QUERY_SEVERITY), SEV_INFO);
}

// Every statistic of every parameter, in one list.
std::vector<double> everyResult(PosteriorStatistics* object, size_t parameters)
{
    std::vector<double> all;
    for (uint32_t i = 0; i < parameters; ++i) {
        const PosteriorSummary* p = object->ops->parameterSummary(object, i);
        // Follows the result pointers without checks, so configure and all four other passes must
        // have succeeded on this object. Values are copied, so the list survives the object.
        all.insert(all.end(), {p->mean, p->standardDeviation, p->quantiles->percentiles[0], p->quantiles->hpd[0],
                               p->quantiles->equalTail[1], p->autocorrelations[0], p->ess->ess, p->mcse->error,
                               p->geweke->z, p->raftery->total, p->heidelberger->cramerVonMises});
    }
    return all;
}

TEST_F(PosteriorStatisticsTest, ResultsDoNotDependOnTheWorkerCount)
{
    std::vector<Column> columns;
    for (size_t j = 0; j < 5; ++j)
        columns.push_back(
            {u"Parm_" + mh::widen(std::to_string(j + 1)), chains::ar1(8000, 0.2 * j, 1.0, 80 + j, 1.0 + j)});
    Table* table = sample(columns);
    const SummaryRequest request{{0.5}, {0.05}};
    const LagRequest lags{{1, 2}, 200};
    std::vector<double> results[3];
    // One worker, several, and far more than the five parameters there are to share out.
    const int32_t workerCounts[] = {1, 4, 64};
    for (int k = 0; k < 3; ++k) {
        create(table, workerCounts[k]);
        ASSERT_EQ(ops().compute(object_), 0u);
        const SummarySettings s = request.settings();
        const AutocorrelationSettings a = lags.settings();
        const GewekeSettings g{0.1, 0.5};
        const RafteryLewisSettings rl{0.025, 0.005, 0.95, 0.005};
        const HeidelbergerWelchSettings h{0.05, 0.1, 0.05};
        ASSERT_EQ(ops().configure(object_, &s), 0u);
        ASSERT_EQ(ops().computeAutocorrelations(object_, &a), 0u);
        ASSERT_EQ(ops().computeGeweke(object_, &g), 0u);
        ASSERT_EQ(ops().computeRafteryLewis(object_, &rl), 0u);
        ASSERT_EQ(ops().computeHeidelbergerWelch(object_, &h), 0u);
        results[k] = everyResult(object_, columns.size());
        EXPECT_EQ(ops().destroy(&object_), 0u);
    }
    // Compared exactly, without a tolerance, so a sum whose order depended on the number of
    // workers could show up here.
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
}

TEST_F(PosteriorStatisticsTest, RafteryLewisOnAShortChainAsksForMoreSamples)
{
    create(sample({{u"Parm_1", chains::ar1(1000, 0.5, 1.0, 9, 0)}}));
    ASSERT_EQ(ops().compute(object_), 0u);
    const RafteryLewisSettings rl{0.025, 0.005, 0.95, 0.005};
    // The status asks for a longer chain, yet the record is still filled in with the minimum,
    // while the estimates that need more data are marked missing.
    EXPECT_EQ(ops().computeRafteryLewis(object_, &rl), STATS_STATUS_MORE_SAMPLES);
    const PosteriorSummary* p = ops().parameterSummary(object_, 0);
    ASSERT_NE(p->raftery, nullptr);
    EXPECT_EQ(p->raftery->minimum, 3746);
    EXPECT_TRUE(engIsMissing(p->raftery->total));
    EXPECT_EQ(query<int32_t>(STATS_QUERY_SEVERITY), SEV_WARNING);
    const std::vector<std::string> lines = objectLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("at least 3746 iterations"), std::string::npos) << lines[0];
    // The caller folds the object's journal into its own.
    journal_->mergeJournal(journal_, object_->journal, 1);
    // Merging moves the lines: the warning is now in the caller's journal and gone from the
    // object's, so it is not reported twice.
    EXPECT_EQ(mh::journalLines(journal_).size(), 1u);
    EXPECT_TRUE(objectLines().empty());
}

TEST_F(PosteriorStatisticsTest, DegenerateChainsGiveClearStatuses)
{
    const struct {
        const char* what;
        std::vector<double> values;
        uint32_t condition;
        // The number of usable values, so one missing or infinite value among six leaves 5. The
        // mean is still reported as missing then, not taken over the remaining five.
        int64_t count;
        Status autocorrelations, geweke, raftery, heidelberger;
        int32_t severity;
    } cases[] = {
        {"single iteration", {4.0}, SUMMARY_TOO_SHORT, 1, HOST_NOT_AVAILABLE, HOST_NOT_AVAILABLE,
         STATS_STATUS_MORE_SAMPLES, HOST_NOT_AVAILABLE, SEV_WARNING},
        {"constant", std::vector<double>(5000, 4.0), SUMMARY_CONSTANT, 5000, 0, HOST_NOT_AVAILABLE, 0,
         HOST_NOT_AVAILABLE, SEV_WARNING},
        {"missing values", {1, 2, MISSING_DOT, 4, 5, 6}, SUMMARY_NOT_FINITE, 5, 0, HOST_NOT_AVAILABLE,
         STATS_STATUS_MORE_SAMPLES, HOST_NOT_AVAILABLE, SEV_WARNING},
        {"infinite value", {1, 2, HUGE_VAL, 4, 5, 6}, SUMMARY_NOT_FINITE, 5, 0, HOST_NOT_AVAILABLE,
         STATS_STATUS_MORE_SAMPLES, HOST_NOT_AVAILABLE, SEV_WARNING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        create(sample({{u"Parm_1", c.values}}));
        ASSERT_EQ(ops().compute(object_), 0u);
        // Fetched once and read again after the later passes, so the test relies on the summary
        // staying in place until the object is destroyed.
        const PosteriorSummary* p = ops().parameterSummary(object_, 0);
        EXPECT_EQ(p->condition, c.condition);
        EXPECT_EQ(p->count, c.count);
        EXPECT_EQ(engIsMissing(p->mean), c.condition == SUMMARY_NOT_FINITE);
        // A single iteration has a mean but no deviation; a constant chain has a deviation of
        // exactly 0.
        EXPECT_EQ(engIsMissing(p->standardDeviation), c.condition != SUMMARY_CONSTANT);
        if (c.condition != SUMMARY_NOT_FINITE) {
            EXPECT_EQ(p->mean, 4.0);
        }
        if (c.condition == SUMMARY_CONSTANT) {
            EXPECT_EQ(p->standardDeviation, 0);
        }

        const SummarySettings s = MEDIAN_AND_95.settings();
        EXPECT_EQ(ops().configure(object_, &s), 0u);
        const AutocorrelationSettings a = LAG_ONE.settings();
        EXPECT_EQ(ops().computeAutocorrelations(object_, &a), c.autocorrelations);
        const GewekeSettings g{0.1, 0.5};
        EXPECT_EQ(ops().computeGeweke(object_, &g), c.geweke);
        const RafteryLewisSettings rl{0.025, 0.005, 0.95, 0.005};
        EXPECT_EQ(ops().computeRafteryLewis(object_, &rl), c.raftery);
        const HeidelbergerWelchSettings h{0.05, 0.1, 0.05};
        EXPECT_EQ(ops().computeHeidelbergerWelch(object_, &h), c.heidelberger);
        // A status of 0 does not promise a result: for the constant chain the autocorrelation pass
        // succeeds and still leaves these pointers null. Callers have to test the pointers.
        for (const void* result : {static_cast<const void*>(p->autocorrelations), static_cast<const void*>(p->ess),
                                   static_cast<const void*>(p->geweke), static_cast<const void*>(p->heidelberger)})
            EXPECT_EQ(result, nullptr);
        if (p->raftery) {
            EXPECT_TRUE(engIsMissing(p->raftery->total));
        }
        EXPECT_EQ(query<int32_t>(STATS_QUERY_SEVERITY), c.severity);
        EXPECT_FALSE(objectLines().empty());
        EXPECT_EQ(ops().destroy(&object_), 0u);
        EXPECT_EQ(object_, nullptr);
        // The next case's sample() overwrites store_ and handle_, so both are given up here, the
        // handle first. releaseHandle cannot clear the fixture's copy, hence the explicit null
        // that keeps TearDown from releasing it again.
        store_->ops->releaseHandle(store_, handle_);
        handle_ = nullptr;
        store_->ops->destroy(&store_);
    }
}

TEST_F(PosteriorStatisticsTest, EveryOperationBeforeComputeFindsNoSample)
{
    create(sample({{u"Parm_1", {1, 2, 3}}}));
    EXPECT_EQ(query<int32_t>(STATS_QUERY_SEVERITY), SEV_INFO);
    // Missing until some operation has run. The refused calls below are enough to give it a value,
    // which the end of the test reads.
    EXPECT_TRUE(engIsMissing(query<double>(STATS_QUERY_SECONDS)));
    EXPECT_EQ(ops().parameterSummary(object_, 0), nullptr);
    const SummarySettings s = MEDIAN_AND_95.settings();
    const AutocorrelationSettings a = LAG_ONE.settings();
    const GewekeSettings g{0.1, 0.5};
    const RafteryLewisSettings rl{0.025, 0.005, 0.95, 0.005};
    const HeidelbergerWelchSettings h{0.05, 0.1, 0.05};
    EXPECT_EQ(ops().configure(object_, &s), HOST_NOT_AVAILABLE);
    EXPECT_EQ(ops().computeAutocorrelations(object_, &a), HOST_NOT_AVAILABLE);
    EXPECT_EQ(ops().computeGeweke(object_, &g), HOST_NOT_AVAILABLE);
    EXPECT_EQ(ops().computeRafteryLewis(object_, &rl), HOST_NOT_AVAILABLE);
    EXPECT_EQ(ops().computeHeidelbergerWelch(object_, &h), HOST_NOT_AVAILABLE);
    EXPECT_EQ(ops().posteriorMatrix(object_, POSTERIOR_MATRIX_COVARIANCE), nullptr);
    // Being called too early is recorded as an error, up from the informational level the object
    // started with.
    EXPECT_EQ(query<int32_t>(STATS_QUERY_SEVERITY), SEV_ERROR);
    int32_t unused = 0;
    EXPECT_EQ(ops().query(object_, 6, &unused, 0), HOST_BAD_ARGUMENT);
    EXPECT_EQ(ops().query(object_, STATS_QUERY_SEVERITY, nullptr, 0), HOST_BAD_ARGUMENT);
    EXPECT_EQ(ops().compute(nullptr), HOST_NULL_OBJECT);
    // The seconds are handed over once.
    EXPECT_FALSE(engIsMissing(query<double>(STATS_QUERY_SECONDS)));
    EXPECT_TRUE(engIsMissing(query<double>(STATS_QUERY_SECONDS)));
}

TEST_F(PosteriorStatisticsTest, ResetAfterEachKindOfPassDropsTheResults)
{
    Table* table = sample({{u"Parm_1", chains::ar1(5000, 0.5, 1.0, 5, 1.0)}});
    const SummarySettings s = MEDIAN_AND_95.settings();
    const AutocorrelationSettings a = LAG_ONE.settings();
    const GewekeSettings g{0.1, 0.5};
    const RafteryLewisSettings rl{0.025, 0.005, 0.95, 0.005};
    const HeidelbergerWelchSettings h{0.05, 0.1, 0.05};
    // Pass 0 resets after compute() alone; passes 1 to 6 each add one kind of result first, the
    // last a matrix that is still lent out at the reset. A new object is needed each time because
    // a reset one cannot compute again.
    for (int pass = 0; pass < 7; ++pass) {
        SCOPED_TRACE(pass);
        create(table);
        ASSERT_EQ(ops().compute(object_), 0u);
        switch (pass) {
            case 1: EXPECT_EQ(ops().configure(object_, &s), 0u); break;
            case 2: EXPECT_EQ(ops().computeAutocorrelations(object_, &a), 0u); break;
            case 3: EXPECT_EQ(ops().computeGeweke(object_, &g), 0u); break;
            case 4: EXPECT_EQ(ops().computeRafteryLewis(object_, &rl), 0u); break;
            case 5: EXPECT_EQ(ops().computeHeidelbergerWelch(object_, &h), 0u); break;
            case 6: EXPECT_NE(ops().posteriorMatrix(object_, POSTERIOR_MATRIX_COVARIANCE), nullptr); break;
            default: break;
        }
        EXPECT_EQ(ops().resetStatistics(object_, 0), 0u);
        EXPECT_EQ(ops().parameterSummary(object_, 0), nullptr);
        EXPECT_EQ(query<int32_t>(STATS_QUERY_VALUE_COUNT), 0);
        EXPECT_EQ(query<int32_t>(STATS_QUERY_LAG_COUNT), 0);
        // The sample went with the fit: nothing is read again.
        EXPECT_EQ(ops().compute(object_), HOST_NOT_AVAILABLE);
        EXPECT_EQ(ops().destroy(&object_), 0u);
    }
}

TEST_F(PosteriorStatisticsTest, ComputeAgainGivesTheSameResultsAndDestroyFreesWhatIsLent)
{
    create(sample({{u"Parm_1", {3, 1, 2, 5}}, {u"Parm_2", {1, 1, 2, 2}}}));
    ASSERT_EQ(ops().compute(object_), 0u);
    // Copied as numbers, not kept as a pointer to the summary, so that the comparison does not
    // depend on what the second compute() does with the old record.
    const double mean = ops().parameterSummary(object_, 0)->mean;
    const double sd = ops().parameterSummary(object_, 0)->standardDeviation;
    ASSERT_EQ(ops().compute(object_), 0u);
    EXPECT_EQ(ops().parameterSummary(object_, 0)->mean, mean);
    EXPECT_EQ(ops().parameterSummary(object_, 0)->standardDeviation, sd);
    // Matrices still lent out and summaries in use when the object goes: all freed.
    EXPECT_NE(ops().posteriorMatrix(object_, POSTERIOR_MATRIX_COVARIANCE), nullptr);
    EXPECT_NE(ops().posteriorMatrix(object_, POSTERIOR_MATRIX_CORRELATION), nullptr);
    EXPECT_EQ(ops().destroy(&object_), 0u);
    EXPECT_EQ(object_, nullptr);
}

TEST_F(PosteriorStatisticsTest, CreationRefusesBadRecordsAndSurvivesFailures)
{
    Table* table = sample({{u"Parm_1", {1, 2}}});
    auto creator = reinterpret_cast<PosteriorStatisticsCreateFn>(statistics_->creator);
    // Differs from the good record in its first word, which has to be 1.
    const PosteriorStatisticsCreate wrongWord{2, 1, table, 0};
    const PosteriorStatisticsCreate noTable{1, 1, nullptr, 0};
    EXPECT_EQ(creator(statistics_, nullptr, journal_), nullptr);
    EXPECT_EQ(creator(statistics_, &wrongWord, journal_), nullptr);
    EXPECT_EQ(creator(statistics_, &noTable, journal_), nullptr);
    mh::failNthCreation(mh::ObjectKind::Statistics, 1);
    const PosteriorStatisticsCreate good{1, 1, table, 0};
    EXPECT_EQ(creator(statistics_, &good, journal_), nullptr);
    // The object owns a journal of its own, so its creation can also fail at that later step, and
    // the creator still has to return null.
    mh::failNthCreation(mh::ObjectKind::Journal, 1);
    EXPECT_EQ(creator(statistics_, &good, journal_), nullptr);
    mh::failNthCreation(mh::ObjectKind::Journal, 0);
    const PosteriorStatisticsCreate noWorkers{1, 0, table, 0};  // works on the calling thread
    PosteriorStatistics* object = creator(statistics_, &noWorkers, nullptr);  // without an instance journal
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->ops->compute(object), 0u);
    // Kept aside because destroy clears `object`, and the table of operations is needed once more
    // to call destroy on the null pointer.
    PosteriorStatisticsOps* ops = object->ops;
    EXPECT_EQ(ops->destroy(&object), 0u);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(ops->destroy(&object), HOST_NULL_OBJECT);
    EXPECT_EQ(ops->destroy(nullptr), HOST_NULL_OBJECT);
}

TEST_F(PosteriorStatisticsTest, InvalidSettingsAreRefused)
{
    create(sample({{u"Parm_1", chains::ar1(5000, 0.5, 1.0, 5, 1.0)}}));
    // Done first so that a refusal below is due to the settings; without a sample the passes
    // answer HOST_NOT_AVAILABLE.
    ASSERT_EQ(ops().compute(object_), 0u);
    const SummaryRequest badPercentile{{1.5}, {0.05}};
    const SummaryRequest badAlpha{{0.5}, {0}};
    SummarySettings noList = MEDIAN_AND_95.settings();
    // The count still says one percentile, so the null list contradicts it.
    noList.summaryValues = nullptr;
    AutocorrelationSettings negativeLags = LAG_ONE.settings();
    negativeLags.lagCount = -1;
    // The two segments would take 0.6 + 0.5 = 1.1 of the chain and so overlap.
    const GewekeSettings tooLong{0.6, 0.5};
    const RafteryLewisSettings quantileOne{1, 0.005, 0.95, 0.005};
    const HeidelbergerWelchSettings levelZero{0, 0.1, 0.05};
    const struct {
        const char* what;
        // Wraps each call so that it runs in the loop below, where a failure is reported with its
        // label. The lambdas capture by reference, so the settings above have to stay in scope
        // until then.
        std::function<Status()> call;
    } cases[] = {
        {"percentile above 1",
         [&] {
             const SummarySettings s = badPercentile.settings();
             return ops().configure(object_, &s);
         }},
        {"alpha of 0",
         [&] {
             const SummarySettings s = badAlpha.settings();
             return ops().configure(object_, &s);
         }},
        {"missing list", [&] { return ops().configure(object_, &noList); }},
        {"negative lag count", [&] { return ops().computeAutocorrelations(object_, &negativeLags); }},
        {"Geweke fractions over 1", [&] { return ops().computeGeweke(object_, &tooLong); }},
        {"Raftery-Lewis quantile 1", [&] { return ops().computeRafteryLewis(object_, &quantileOne); }},
        {"Heidelberger-Welch level 0", [&] { return ops().computeHeidelbergerWelch(object_, &levelZero); }},
        {"no settings", [&] { return ops().computeGeweke(object_, nullptr); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), HOST_BAD_ARGUMENT) << c.what;
    EXPECT_EQ(query<int32_t>(STATS_QUERY_SEVERITY), SEV_ERROR);
}

}  // namespace
