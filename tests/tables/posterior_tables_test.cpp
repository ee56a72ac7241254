// The tables of a Bayesian fit: the Bayes information, and the prior and posterior
// tables with one row per parameter position, over a two-component normal regression
// set up for sampling. The posterior values come from a statistics object of the
// test's own whose every number is a stated function of the parameter's index, so
// each cell is checked against that function; the priors and the Dirichlet parameters
// are set by the test, their moments checked against the closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/fit_result.h"
#include "engine/kernel_access.h"
#include "engine/mcmc_buffers.h"
#include "engine/parameter_descriptor.h"
#include "host/missing.h"
#include "tests/bayes/bayes_fixture.h"

namespace posteriortables {

using Cells = std::vector<std::vector<std::string>>;
using Values = std::vector<std::vector<mh::TableCell>>;

// ---------------------------------------------------------------------------
// A statistics object whose summaries are functions of the parameter index i.

double meanOf(int32_t i) { return 10.0 * i + 1.0; }
// The half keeps the value above zero for parameter 0, since the constructor divides the Monte
// Carlo error by it to get the ratio.
double sdOf(int32_t i) { return i + 0.5; }
// k counts the percentiles from 0 in ascending order of probability. The step of an eighth is
// exact in binary: parameter 2 with k = 1 gives 2.25.
double percentileOf(int32_t i, int32_t k) { return i + 0.125 * (k + 1); }
// Side 0 is the lower limit and side 1 the upper, symmetric about i and wider with each level r.
// Parameter 2 at r = 1 gives 0 and 4.
double equalTailOf(int32_t i, int32_t r, int side) { return i + (side ? 1.0 : -1.0) * (r + 1); }
// Half the width of the equal-tail interval at the same level, so a table that mixes up the two
// kinds shows wrong numbers: parameter 2 at r = 1 gives 1 and 3 here.
double hpdOf(int32_t i, int32_t r, int side) { return i + (side ? 0.5 : -0.5) * (r + 1); }
double autocorrelationOf(int32_t i, int32_t lag) { return 1.0 / (lag + i + 1.0); }

// The tables see only the address of head_ and call through its ops. The static functions turn
// that address back into the whole object and answer from parts_, one Part per parameter. Since
// head_ and the summaries hold pointers into the object itself, it must stay where it was built,
// which is why the fixture creates it in place.
class FakeStatistics {
public:
    // `parameters` summaries (none past them), the lags, and the numbers of percentiles
    // and interval levels each summary holds.
    FakeStatistics(int32_t parameters, std::vector<int32_t> lags, int32_t percentiles, int32_t alphas)
        : lags_(std::move(lags))
    {
        // Points into this same object, so a copied or moved FakeStatistics would still call
        // through the old one's ops_. Only query and parameterSummary are filled in below; a table
        // test that needs another entry has to add it here.
        head_.ops = &ops_;
        ops_.query = query;
        ops_.parameterSummary = summary;
        for (int32_t i = 0; i < parameters; ++i) {
            Part& p = parts_.emplace_back();
            for (int32_t k = 0; k < percentiles; ++k) p.percentiles.push_back(percentileOf(i, k));
            // The limits are laid out in pairs, lower then upper, so level r and side sit at index
            // 2 * r + side.
            for (int32_t r = 0; r < alphas; ++r)
                for (int side : {0, 1}) {
                    p.equalTail.push_back(equalTailOf(i, r, side));
                    p.hpd.push_back(hpdOf(i, r, side));
                }
            for (int32_t lag : lags_) p.autocorrelations.push_back(autocorrelationOf(i, lag));
            // The three data() pointers are taken only after the loops above have filled the
            // vectors; a later push_back could reallocate and leave them dangling. The same holds
            // for the autocorrelations handed to the summary further down.
            p.quantiles = PosteriorQuantiles{percentiles, alphas, 0, p.equalTail.data(), p.hpd.data(),
                                             p.percentiles.data()};
            p.ess = EffectiveSampleSize{50.0 + i, 2.0 + i, 1.0 / (2.0 + i), 0, {}};
            // The third value is the first divided by the second, the ratio that the MCError table
            // shows in its last column.
            p.mcse = MonteCarloError{0.01 * (i + 1), sdOf(i), 0.01 * (i + 1) / sdOf(i)};
            // Both numbers are multiples of a power of two, and with seven parameters the second
            // runs from 1 down to 0.625, so it stays a valid p-value.
            p.geweke = GewekeResult{0.25 * i, 1.0 - 0.0625 * i};
            p.raftery = RafteryLewisResult{1.0, 2.0 + i, 3000.0 + i, 900.0 + i, (3000.0 + i) / (900.0 + i)};
            // The two test outcomes are opposites, i % 2 and 1 - i % 2, so swapped columns would
            // show. The order of the fields is not that of the table: here the relative half-width
            // 0.03 * i comes before the half-width 0.02 * i, while the table puts the half-width
            // first, then the mean, then the relative one.
            p.heidelberger = HeidelbergerWelchResult{i % 2, 0, 10.0 * i, 0.125 * i, 0, 0.5, 1 - i % 2, 0,
                                                     0.03 * i, 0.02 * i, meanOf(i)};
            // The summary holds pointers to its neighbours in the same Part, not copies, so a
            // change made to a Part later is seen by the next table built. The sample count starts
            // at 100 to keep it apart from the 0 shown for a parameter without a summary.
            p.summary = PosteriorSummary{100 + i, meanOf(i), sdOf(i), &p.quantiles, &p.ess, &p.mcse, &p.geweke,
                                         &p.raftery, &p.heidelberger, p.autocorrelations.data(), 0, 0};
        }
    }

    PosteriorStatistics* object() { return &head_; }
    // Takes effect at once, because the summary points at this ess record. i must be below the
    // number of parameters given to the constructor, as the index is not checked.
    void markSignificant(int32_t i) { parts_[static_cast<size_t>(i)].ess.significant = 1; }
    // Makes the lookup return null while the numbers stay in place. Nothing sets the flag back; a
    // test that wants the summary again builds a new object.
    void dropSummary(int32_t i) { parts_[static_cast<size_t>(i)].absent = true; }

private:
    // Owns the arrays and diagnostic records of one parameter, and the summary that points at
    // them. The vectors must keep their contents for as long as the summary is in use.
    struct Part {
        std::vector<double> percentiles, equalTail, hpd, autocorrelations;
        PosteriorQuantiles quantiles{};
        EffectiveSampleSize ess{};
        MonteCarloError mcse{};
        GewekeResult geweke{};
        RafteryLewisResult raftery{};
        HeidelbergerWelchResult heidelberger{};
        PosteriorSummary summary{};
        bool absent = false;
    };

    // Holds only while head_ is the first member, since the cast adds no offset.
    static FakeStatistics* self(PosteriorStatistics* o) { return reinterpret_cast<FakeStatistics*>(o); }

    // The code decides what out points to: an int32_t for the lag count, a pointer variable for
    // the lags. The lags are lent, not copied, so they last only as long as this object. The last
    // argument is ignored, and other codes are answered with HOST_NOT_AVAILABLE.
    static Status query(PosteriorStatistics* o, int32_t code, void* out, uint64_t)
    {
        FakeStatistics* f = self(o);
        switch (code) {
            case STATS_QUERY_LAG_COUNT: *static_cast<int32_t*>(out) = static_cast<int32_t>(f->lags_.size()); return 0;
            case STATS_QUERY_LAGS: *static_cast<const int32_t**>(out) = f->lags_.data(); return 0;
            default: return HOST_NOT_AVAILABLE;
        }
    }

    // Gives null for a dropped parameter and for an index past the end. The index is unsigned, so
    // a -1 converted on the way in becomes 4294967295 and also ends up as null.
    static const PosteriorSummary* summary(PosteriorStatistics* o, uint32_t index)
    {
        FakeStatistics* f = self(o);
        if (index >= f->parts_.size() || f->parts_[index].absent) return nullptr;
        return &f->parts_[index].summary;
    }

    PosteriorStatistics head_{};  // first, so that the object's address is the fake's
    PosteriorStatisticsOps ops_{};
    std::vector<int32_t> lags_;
    std::deque<Part> parts_;  // addresses stay put
};
static_assert(offsetof(PosteriorStatistics, ops) == 0x10);

// ---------------------------------------------------------------------------
// A tap on the table service: records the column specs the builders hand over, can
// refuse the n-th column and the notes.

struct AddedColumn {
    // What one column spec said when it was handed over: its name, and the number attached to the
    // column if there was one, such as the probability of a quantile column.
    std::u16string name;
    std::optional<double> value;
};

// Works by swapping function tables. install puts a copy of the set's ops in place whose
// createTable is hooked; each table made through it then gets a copy of the table ops whose
// addColumn and addNote are hooked. The hooks do their recording or refusing and pass the rest to
// the original functions. One tap can be active at a time.
class ColumnTap {
public:
    // Copies the whole ops table first, so that the entries not hooked keep working unchanged.
    // Call it once per remove: a second call would save the hooked table as the original, and
    // createTable would then call itself without end.
    void install(TableSet* set)
    {
        set_ = set;
        originalSet_ = set->ops;
        setOps_ = *set->ops;
        setOps_.createTable = createTable;
        set->ops = &setOps_;
        active_ = this;
    }
    // Puts the set's own ops back, and leaves the set alone when install was never called, as in
    // most tests' tear-down. Tables made under the tap still point to tableOps_, so the tap must
    // outlive them, and no column or note may be added to them afterwards because active_ is null.
    void remove()
    {
        if (set_) set_->ops = originalSet_;
        set_ = nullptr;
        active_ = nullptr;
    }

    // Grows across all tables built under the tap and is never cleared, so read it before building
    // a second table. Refused columns are not in it.
    std::vector<AddedColumn> columns;
    int64_t failColumn = 0;  // counts down; the column at which it reaches 0 is refused
    // Unlike failColumn this does not count down: every note is refused until it is set back to
    // false.
    bool failNotes = false;

private:
    static Table* createTable(TableSet* set, const TableSpec* spec, uint64_t zero)
    {
        ColumnTap* tap = active_;
        Table* table = tap->originalSet_->createTable(set, spec, zero);
        if (!table) return nullptr;
        // The original table ops are saved from the first table only. Later tables are assumed to
        // come with that same ops table, and they simply have their pointer replaced.
        if (!tap->originalTable_) {
            tap->originalTable_ = table->ops;
            tap->tableOps_ = *table->ops;
            tap->tableOps_.addColumn = addColumn;
            tap->tableOps_.addNote = addNote;
        }
        table->ops = &tap->tableOps_;
        return table;
    }
    // Decides on refusal before recording, then passes the spec on untouched. A null return stands
    // for a column the service could not add.
    static TableColumn* addColumn(Table* table, const ColumnSpec* spec, uint64_t zero)
    {
        ColumnTap* tap = active_;
        // With failColumn = 3 the first two calls count it to 2 and 1 and pass, the third reaches
        // 0 and is refused. The test for > 0 comes first so that 0 means no refusal, and so that
        // the columns after the refused one go through again.
        if (tap->failColumn > 0 && --tap->failColumn == 0) return nullptr;
        // Copies the name and the number, because the spec and what it points to need not live
        // beyond this call. A null name is stored as an empty string, a null value pointer as an
        // empty optional.
        tap->columns.push_back({spec->name ? spec->name : u"",
                                spec->columnValue ? std::optional<double>(*spec->columnValue) : std::nullopt});
        return tap->originalTable_->addColumn(table, spec, zero);
    }
    static Status addNote(Table* table, const char16_t* text, int64_t length)
    {
        ColumnTap* tap = active_;
        if (tap->failNotes) return HOST_BAD_ARGUMENT;
        return tap->originalTable_->addNote(table, text, length);
    }

    // The hooks are plain functions whose arguments do not include the tap, so they find it
    // through this static pointer. That is what limits the class to one active tap.
    static inline ColumnTap* active_ = nullptr;
    TableSet* set_ = nullptr;
    TableSetOps* originalSet_ = nullptr;
    TableSetOps setOps_{};
    TableOps* originalTable_ = nullptr;
    TableOps tableOps_{};
};

// ---------------------------------------------------------------------------

constexpr int32_t kParameters = 7;  // 2 x (Intercept, x), 2 variances, 1 mixing

// Each test fills in the option structs, calls setUpFit, and then builds tables by title with
// build. setUpFit swaps two pointers in the engine's state, the statistics object and the
// parameter map, and TearDown undoes both before the base class tears the fit down.
class PosteriorTablesTest : public baytest::BayesTest {
protected:
    void SetUp() override
    {
        BayesTest::SetUp();
        // The three sizes differ from one another, so a BayesInfo row that shows the wrong one
        // fails. They are set before the fit is set up; a test that wants others changes them
        // before calling setUpFit.
        bayes.burnIn = 5;
        bayes.iterations = 10;
        bayes.thinning = 2;
    }

    void TearDown() override
    {
        // The tap comes off before the base class dismantles the fit, so the table set has its own
        // ops again by then. The tap itself is a member and outlives the tables that still point
        // to it.
        tap.remove();
        if (instance) {
            // The object belongs to the fixture's optional, not to the engine, so the state must
            // not hold its address when the base tear-down runs. The Bayesian state may be absent,
            // hence the test.
            if (state()->bayesState) state()->bayesState->statistics = nullptr;
            // Hands the map made by the set-up back to the state that owned it. A null savedMap
            // means that no map was taken, or that the test has already returned it.
            if (savedMap) state()->parameterIndexMap = savedMap;
        }
        BayesTest::TearDown();
    }

    // The fit set up with `components` components, the diagnostics of the test and a
    // statistics object of the given shape.
    void setUpFit(int32_t components, std::vector<int32_t> lags = {1, 5, 10})
    {
        // The pointer must be in place before the model is prepared, so a test fills in
        // diagnostics before it calls this method. Later changes are made through
        // state()->options.diagnostics.
        options.diagnostics = &diagnostics;
        ASSERT_TRUE(prepareModel(components, EST_GIBBS));
        ASSERT_EQ(setUp(), 0u);
        // Two components have 2 x 2 means, 2 variances and 1 mixing probability, which makes 7.
        // One component has 2 means and 1 variance and needs no mixing probability, which makes 3.
        ASSERT_EQ(parameterCount(), components == 2 ? kParameters : 3);
        const DiagnosticsOptions* d = state()->options.diagnostics;
        ASSERT_NE(d, nullptr);
        // The counts are read from the state's options after the set-up, not from the test's own
        // arrays, so each summary holds as many percentiles and levels as the state asks for.
        // emplace builds the object in its final place, which its inner pointers require.
        statistics.emplace(parameterCount(), std::move(lags), d->summaryValueCount, d->intervalValueCount);
        bayesState()->statistics = statistics->object();
        // The set-up keeps its own map; the tables make their own without it.
        savedMap = state()->parameterIndexMap;
        state()->parameterIndexMap = nullptr;
    }

    // Runs the builder for one table, chosen by the message number of its title. A null result
    // means that the builder gave no table, which several tests expect, so it is returned
    // unchecked.
    Table* build(uint32_t title)
    {
        TableRequest request{};
        request.tableId = msgStatus(title);
        request.keep = 1;
        request.buildOnly = 1;
        return tabBuild(instance, &request);
    }

    // Call it after setUpFit, since it works on the table set of the state.
    void tapTables()
    {
        if (!state()->tableSet) {
            // Serves only to bring the table set into being. It is made before the tap goes on, so
            // its ops stay the original ones and nothing of it is recorded.
            ASSERT_NE(tabCreateTable(instance, u"First", 0), nullptr);
        }
        tap.install(state()->tableSet);
    }

    // The number of objects of one kind alive now. Tests compare it with a count taken earlier
    // instead of with 0, as the fit holds objects of its own.
    static int64_t live(mh::ObjectKind kind) { return mh::liveObjects(kind); }

    // The cells after the six leading columns of the regression's tables.
    static std::vector<mh::TableCell> valueCells(const std::vector<mh::TableCell>& row)
    {
        // Skips indexes 0 to 4, which hold the statement number, model label, component number,
        // parameter and effect, so the first cell returned is the table's own first value. The row
        // must have at least five cells.
        return {row.begin() + 5, row.end()};
    }

    DiagnosticsOptions diagnostics{};
    // Optional because the number of parameters is known only once the fit is set up.
    std::optional<FakeStatistics> statistics;
    ParameterIndexMap* savedMap = nullptr;
    ColumnTap tap;
};

// Compares bit patterns instead of values. This tells one missing code from another, and it also
// works for NaN patterns, which never compare equal with ==.
bool isBits(const mh::TableCell& cell, double missing)
{
    return cell.kind == mh::TableCell::Kind::Missing && std::bit_cast<uint64_t>(cell.number) == std::bit_cast<uint64_t>(missing);
}

// Looks at the kind first, so a missing or text cell cannot pass on whatever its number field
// holds. The failure is not fatal, and the caller goes on to the remaining cells.
void expectNumber(const mh::TableCell& cell, double expected)
{
    if (cell.kind != mh::TableCell::Kind::Number) {
        ADD_FAILURE() << "not a number: " << cell.text;
        return;
    }
    EXPECT_DOUBLE_EQ(cell.number, expected);
}

// A row too short to have the column gives "?", so the result keeps one entry per row and a
// missing cell appears as a mismatch at its own position.
std::vector<std::string> column(const Cells& cells, size_t c)
{
    std::vector<std::string> out;
    for (const auto& row : cells) out.push_back(c < row.size() ? row[c] : "?");
    return out;
}

// ---------------------------------------------------------------------------
// Bayes information.

TEST_F(PosteriorTablesTest, BayesInformationOfOneAndTwoComponents)
{
    struct Case {
        int32_t components;
        Cells expected;
    };
    // With two components the table gains two rows, Data Augmentation and Mixing Prob Parameters,
    // going from 9 to 11. The parameter counts add up: 3 = 2 + 1, and 7 = 4 + 2 + 1.
    const Case cases[] = {
        {1,
         {{"Sampling Algorithm", "Conjugate"},
          {"Initial Values of Chain", "ML Estimates"},
          {"Burn-In Size", "5"},
          {"MC Sample Size", "10"},
          {"MC Thinning", "2"},
          {"Parameters in Sampling", "3"},
          {"Mean Function Parameters", "2"},
          {"Scale Parameters", "1"},
          {"Number of Threads", "3"}}},
        {2,
         {{"Sampling Algorithm", "Conjugate"},
          {"Data Augmentation", "Latent Variable"},
          {"Initial Values of Chain", "ML Estimates"},
          {"Burn-In Size", "5"},
          {"MC Sample Size", "10"},
          {"MC Thinning", "2"},
          {"Parameters in Sampling", "7"},
          {"Mean Function Parameters", "4"},
          {"Scale Parameters", "2"},
          {"Mixing Prob Parameters", "1"},
          {"Number of Threads", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.components);
        setUpFit(c.components);
        state()->initialValues = INIT_MLE;
        Table* table = build(VARNIX_Binf_Label);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(mh::tableName(table), u"BayesInfo");
        EXPECT_EQ(mh::tableTitle(table), u"Bayes Information");
        EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Description", "Value"}));
        EXPECT_EQ(mh::tableCells(table), c.expected);
        // The same undoing as in TearDown, done here because the loop destroys the fit itself.
        // Clearing savedMap keeps TearDown from putting a map of the destroyed fit into another
        // state.
        state()->bayesState->statistics = nullptr;
        state()->parameterIndexMap = savedMap;
        savedMap = nullptr;
        destroy();
    }
}

// The initial-values word by code; a code outside 1 .. 4 drops the row. A Metropolis
// method samples by Gamerman's method.
TEST_F(PosteriorTablesTest, InitialValuesWordAndAlgorithm)
{
    setUpFit(2);
    struct Case {
        int32_t code;
        const char* word;  // null: no row
    };
    // The codes 0 and 5 lie just outside the valid range on either side, and -1 checks a negative
    // one.
    const Case cases[] = {{INIT_DATA, "Data Based"},        {INIT_PRIOR_MODE, "Prior Mode"},
                          {INIT_PRIOR_DRAW, "Prior Draw"},   {INIT_MLE, "ML Estimates"},
                          {0, nullptr},                      {5, nullptr},
                          {-1, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        state()->initialValues = c.code;
        Table* table = build(VARNIX_Binf_Label);
        ASSERT_NE(table, nullptr);
        const Cells cells = mh::tableCells(table);
        const std::vector<std::string> descr = column(cells, 0);
        const auto row = std::find(descr.begin(), descr.end(), "Initial Values of Chain");
        if (!c.word) {
            EXPECT_EQ(row, descr.end());
            // One fewer than the 11 rows of the full two-component table: the row is left out, not
            // shown with an empty value.
            EXPECT_EQ(cells.size(), 10u);
            continue;
        }
        ASSERT_NE(row, descr.end());
        EXPECT_EQ(row - descr.begin(), 2);
        EXPECT_EQ(cells[2][1], c.word);
    }
    // The only change from the builds above, so the first row's word must follow from this flag.
    bayesState()->conjugate = 0;
    Table* table = build(VARNIX_Binf_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableCells(table)[0][1], "Gamerman");
}

// Counts wider than any word still show in full.
TEST_F(PosteriorTablesTest, BayesInformationShowsLargeCounts)
{
    // Set before setUpFit, so that the set-up sees it. The number has ten digits and is still
    // below the int32_t limit of 2147483647.
    bayes.iterations = 2000000000;
    setUpFit(2);
    Table* table = build(VARNIX_Binf_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableCells(table)[4], (std::vector<std::string>{"MC Sample Size", "2000000000"}));
}

// Without a Bayesian state: no BayesInfo, summaries, autocorrelations, intervals or
// ESS.
TEST_F(PosteriorTablesTest, TablesThatNeedTheBayesianState)
{
    setUpFit(2);
    // Kept so that it can be put back at the end; TearDown needs the state to find and clear the
    // statistics pointer.
    BayesState* kept = state()->bayesState;
    state()->bayesState = nullptr;
    for (uint32_t title : {VARNIX_Binf_Label, VARNIX_PostSum_Label, VARNIX_Acorr_Label, VARNIX_PostInt_Label,
                           VARNIX_ESS_Label}) {
        SCOPED_TRACE(title);
        EXPECT_EQ(build(title), nullptr);
    }
    // The diagnostics tables read the statistics object only through the state.
    for (uint32_t title : {VARNIX_Geweke_Label, VARNIX_MCError_Label}) {
        // These tables are still built with their full set of rows, but each value cell is the
        // ordinary missing value.
        Table* table = build(title);
        ASSERT_NE(table, nullptr);
        for (const auto& row : mh::tableValues(table))
            for (const mh::TableCell& cell : valueCells(row)) EXPECT_TRUE(isBits(cell, MISSING_DOT));
    }
    state()->bayesState = kept;
}

// A multinomial response of four levels: BayesInfo counts one set of means per
// component, where OptInfo counts one per response category beyond the last.
class MultinomialInformationTest : public fittest::FitTest {};

TEST_F(MultinomialInformationTest, MeansCountedWithoutTheCategoryFactor)
{
    const std::string csv = "a,b,c,d,x\n3,1,2,4,0.5\n0,2,5,1,1.5\n4,4,1,0,2.5\n2,0,3,3,3.5\n1,5,2,2,4.5\n";
    ASSERT_NE(prepare(csv, fittest::roles({"a", "b", "c", "d"}), DIST_MULTINOMIAL, "x", 2, 0, true,
                      LINK_GENERALIZED_LOGIT),
              nullptr);
    ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
    // A local, zero-initialised state attached to a fit set up for optimization, enough for
    // BayesInfo to be built without any sampling set-up.
    BayesState bayes{};
    state()->bayesState = &bayes;
    TableRequest request{};
    request.tableId = msgStatus(VARNIX_Binf_Label);
    request.buildOnly = 1;
    Table* info = tabBuild(instance, &request);
    request.tableId = msgStatus(VARNIX_Opt_Label);
    Table* optimization = tabBuild(instance, &request);
    // Detached before the assertion below, which may leave the test early; the fit must not keep
    // the address of a local variable.
    state()->bayesState = nullptr;
    ASSERT_TRUE(info && optimization);
    // Finds the row by its text, as its position differs between the two tables. The word "none"
    // makes a missing row readable in the failure message.
    auto means = [](Table* table) {
        for (const auto& row : mh::tableCells(table))
            if (row[0] == "Mean Function Parameters") return row[1];
        return std::string("none");
    };
    // Intercept and x per component: 2 x 2, and 3 categories of them in OptInfo.
    EXPECT_EQ(means(info), "4");
    EXPECT_EQ(means(optimization), "12");
}

// ---------------------------------------------------------------------------
// Posterior summaries and intervals.

TEST_F(PosteriorTablesTest, SummariesWithoutPercentiles)
{
    // The diagnostics are left at zero, so no percentiles are asked for and each row has just the
    // count, the mean and the standard deviation.
    setUpFit(2);
    Table* table = build(VARNIX_PostSum_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableName(table), u"PostSummaries");
    EXPECT_EQ(mh::tableHeaders(table),
              (std::vector<std::string>{"Model Statement Number", "Model Label", "Component Number", "Parameter",
                                        "Effect", "Samples", "Mean", "Standard Deviation"}));
    const Values rows = mh::tableValues(table);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kParameters));
    for (int32_t i = 0; i < kParameters; ++i) {
        SCOPED_TRACE(i);
        const auto cells = valueCells(rows[static_cast<size_t>(i)]);
        ASSERT_EQ(cells.size(), 3u);
        expectNumber(cells[0], 100.0 + i);
        expectNumber(cells[1], meanOf(i));
        expectNumber(cells[2], sdOf(i));
    }
}

// Three percentiles, given unsorted and with a repeat: three quantile columns in
// order, each named by and carrying its own probability, with the service's values.
TEST_F(PosteriorTablesTest, SummariesWithThreePercentiles)
{
    double given[] = {0.75, 0.25, 0.5, 0.25};
    diagnostics.summaryValues = given;
    diagnostics.summaryValueCount = 4;
    setUpFit(2);
    tapTables();
    Table* table = build(VARNIX_PostSum_Label);
    ASSERT_NE(table, nullptr);
    const std::vector<std::string> names = mh::tableColumnNames(table);
    // Five leading columns, then N, Mean and StdDev, then three quantiles: the repeated 0.25 gives
    // only one column.
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
              (std::vector<std::string>{"N", "Mean", "StdDev", "Q(0.25)", "Median", "Q(0.75)"}));
    std::vector<double> probabilities;
    for (const AddedColumn& c : tap.columns) {
        // The 0.5 quantile is called Median, not Q(0.5), so both spellings are looked for. A
        // quantile column without a number is recorded as -1, which is no probability and fails
        // the comparison below. All other columns must carry no number.
        if (c.name == u"Median" || c.name.rfind(u"Q(", 0) == 0) probabilities.push_back(c.value.value_or(-1.0));
        else EXPECT_FALSE(c.value.has_value());
    }
    EXPECT_EQ(probabilities, (std::vector<double>{0.25, 0.5, 0.75}));

    // A parameter without a summary: 0 samples and dot-underscore elsewhere.
    statistics->dropSummary(3);
    table = build(VARNIX_PostSum_Label);
    ASSERT_NE(table, nullptr);
    const Values rows = mh::tableValues(table);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kParameters));
    for (int32_t i = 0; i < kParameters; ++i) {
        SCOPED_TRACE(i);
        const auto cells = valueCells(rows[static_cast<size_t>(i)]);
        ASSERT_EQ(cells.size(), 6u);
        if (i == 3) {
            // The sample count is a true number, 0, even though the rest of the row is missing.
            expectNumber(cells[0], 0.0);
            for (size_t c = 1; c < 6; ++c) EXPECT_TRUE(isBits(cells[c], MISSING_UNDERSCORE));
            continue;
        }
        expectNumber(cells[1], meanOf(i));
        for (int32_t k = 0; k < 3; ++k) expectNumber(cells[3 + static_cast<size_t>(k)], percentileOf(i, k));
    }
}

// One row per interval level and parameter; the limits of each kind wanted, in the
// order equal-tail, HPD; with neither kind only the Alpha column.
TEST_F(PosteriorTablesTest, IntervalsByKind)
{
    double alphas[] = {0.1, 0.05};
    diagnostics.intervalValues = alphas;
    diagnostics.intervalValueCount = 2;
    setUpFit(2);
    // The kinds of interval are switched here between builds, with no new set-up of the fit.
    DiagnosticsOptions* d = state()->options.diagnostics;
    struct Case {
        uint8_t equalTail, hpd;
        std::vector<std::string> headers;
    };
    const Case cases[] = {
        {0, 0, {"Alpha"}},
        {1, 0, {"Alpha", "Lower Credible Limit", "Upper Credible Limit"}},
        {0, 1, {"Alpha", "Lower Limit of Highest Posterior Density", "Upper Limit of Highest Posterior Density"}},
        {1, 1,
         {"Alpha", "Lower Credible Limit", "Upper Credible Limit", "Lower Limit of Highest Posterior Density",
          "Upper Limit of Highest Posterior Density"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.equalTail) << int(c.hpd));
        d->equalTailIntervals = c.equalTail;
        d->hpdIntervals = c.hpd;
        Table* table = build(VARNIX_PostInt_Label);
        ASSERT_NE(table, nullptr);
        const std::vector<std::string> headers = mh::tableHeaders(table);
        EXPECT_EQ(std::vector<std::string>(headers.begin() + 5, headers.end()), c.headers);
        const Values rows = mh::tableValues(table);
        const Cells cells = mh::tableCells(table);
        ASSERT_EQ(rows.size(), 2u * kParameters);
        for (int32_t i = 0; i < kParameters; ++i)
            for (int32_t r = 0; r < 2; ++r) {
                SCOPED_TRACE(testing::Message() << i << "/" << r);
                // The level varies fastest within a parameter: parameter 3 at its second level is
                // row 2 * 3 + 1 = 7 of the 14.
                const size_t n = static_cast<size_t>(2 * i + r);
                // The sorted levels, and the position repeated on its second row.
                const auto values = valueCells(rows[n]);
                ASSERT_EQ(values.size(), c.headers.size());
                // The levels were given as 0.1 and 0.05 and appear in ascending order, so r = 0
                // stands for 0.05 here and in the limits checked below.
                expectNumber(values[0], r == 0 ? 0.05 : 0.1);
                EXPECT_EQ(std::vector<std::string>(cells[n].begin(), cells[n].begin() + 5),
                          std::vector<std::string>(cells[2 * static_cast<size_t>(i)].begin(),
                                                   cells[2 * static_cast<size_t>(i)].begin() + 5));
                // Walks along the row after Alpha. The position of the HPD limits depends on
                // whether the equal-tail pair precedes them, so a running index is used: 1 and 2
                // when HPD is alone, 3 and 4 when both are shown.
                size_t v = 1;
                for (int side : {0, 1})
                    if (c.equalTail) expectNumber(values[v++], equalTailOf(i, r, side));
                for (int side : {0, 1})
                    if (c.hpd) expectNumber(values[v++], hpdOf(i, r, side));
            }
    }
    // No levels: no table.
    d->intervalValueCount = 0;
    EXPECT_EQ(build(VARNIX_PostInt_Label), nullptr);
}

TEST_F(PosteriorTablesTest, AutocorrelationsByLag)
{
    setUpFit(2, {1, 5, 10});
    Table* table = build(VARNIX_Acorr_Label);
    ASSERT_NE(table, nullptr);
    const std::vector<std::string> names = mh::tableColumnNames(table);
    const std::vector<std::string> headers = mh::tableHeaders(table);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
              (std::vector<std::string>{"Lag_1", "Lag_5", "Lag_10"}));
    EXPECT_EQ(std::vector<std::string>(headers.begin() + 5, headers.end()),
              (std::vector<std::string>{"Lag 1", "Lag 5", "Lag 10"}));
    const Values rows = mh::tableValues(table);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kParameters));
    for (int32_t i = 0; i < kParameters; ++i) {
        const auto cells = valueCells(rows[static_cast<size_t>(i)]);
        ASSERT_EQ(cells.size(), 3u);
        for (size_t k = 0; k < 3; ++k) expectNumber(cells[k], autocorrelationOf(i, std::array{1, 5, 10}[k]));
    }
    // Without lags, or without a statistics object: no table.
    statistics.emplace(kParameters, std::vector<int32_t>{}, 0, 0);
    bayesState()->statistics = statistics->object();
    EXPECT_EQ(build(VARNIX_Acorr_Label), nullptr);
    bayesState()->statistics = nullptr;
    EXPECT_EQ(build(VARNIX_Acorr_Label), nullptr);
}

// The host's statistics object over a sample of eight rows written here: the summary
// cells against the mean, the standard deviation and the percentiles of the rows
// (definition 5: np = j + g, the mean of x_j and x_j+1 when g = 0), and the equal-tail
// limits of alpha 0.5 (the percentiles 0.25 and 0.75).
TEST_F(PosteriorTablesTest, SummariesOfTheHostStatistics)
{
    double percentiles[] = {0.75, 0.25, 0.5};
    double alphas[] = {0.5};
    diagnostics.summaryValues = percentiles;
    diagnostics.summaryValueCount = 3;
    diagnostics.intervalValues = alphas;
    diagnostics.intervalValueCount = 1;
    diagnostics.equalTailIntervals = 1;
    setUpFit(2);
    bayesState()->statistics = nullptr;

    constexpr int32_t kRows = 8;
    // Since 37 and 17 have no common factor, the eight rows of a parameter get eight different
    // residues. For parameter 0 they sort to 0, 1, 3, 4, 6, 9, 12, 15, which gives the quartiles
    // 2, 5 and 10.5. The added 0.25 * i shifts each parameter and stays exact in binary.
    auto value = [](int32_t row, int32_t i) { return (row * 37 + i * 11) % 17 + 0.25 * i; };
    Table* sample = tabCreateTable(instance, u"PosteriorSample", 0);
    ASSERT_NE(sample, nullptr);
    std::vector<TableColumn*> columns;
    for (int32_t i = 0; i < kParameters; ++i) {
        // Builds Parm_1 to Parm_7 by stepping a single character, which works for up to nine
        // parameters.
        const std::u16string name = u"Parm_" + std::u16string(1, static_cast<char16_t>(u'1' + i));
        columns.push_back(tabAddColumn(instance, sample, name.c_str(), 0, COL_DOUBLE, 8));
        ASSERT_NE(columns.back(), nullptr);
    }
    for (int32_t row = 0; row < kRows; ++row) {
        for (int32_t i = 0; i < kParameters; ++i) {
            const double v = value(row, i);
            columns[static_cast<size_t>(i)]->ops->setValues(columns[static_cast<size_t>(i)], &v, 1);
        }
        // A row is complete only after every column has received its value, so the commit comes
        // after the inner loop.
        sample->ops->commitRow(sample);
    }
    ExtensionHeader* extension = state()->statisticsExtension;
    ASSERT_NE(extension, nullptr);
    const PosteriorStatisticsCreate spec{1, 1, sample, 0};
    PosteriorStatistics* object =
        reinterpret_cast<PosteriorStatisticsCreateFn>(extension->creator)(extension, &spec, state()->journal);
    ASSERT_NE(object, nullptr);
    bayesState()->statistics = object;
    DiagnosticsOptions* d = state()->options.diagnostics;
    // These flags tell the table builders which limits to show, while the settings below tell the
    // statistics object what to work out. The two must agree, or the interval table would ask for
    // limits that were not requested.
    d->equalTailIntervals = 1;
    d->hpdIntervals = 0;
    SummarySettings settings{};
    settings.summaryOption = 5;
    settings.summaryValueCount = d->summaryValueCount;
    settings.summaryValues = d->summaryValues;
    settings.intervalValueCount = d->intervalValueCount;
    settings.intervalValues = d->intervalValues;
    settings.equalTail = 1;
    settings.percentilesWanted = 1;
    ASSERT_EQ(object->ops->compute(object), 0u);
    ASSERT_EQ(object->ops->configure(object, &settings), 0u);

    Table* summaries = build(VARNIX_PostSum_Label);
    Table* intervals = build(VARNIX_PostInt_Label);
    ASSERT_TRUE(summaries && intervals);
    const Values rows = mh::tableValues(summaries);
    const Values limits = mh::tableValues(intervals);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kParameters));
    ASSERT_EQ(limits.size(), static_cast<size_t>(kParameters));
    for (int32_t i = 0; i < kParameters; ++i) {
        SCOPED_TRACE(i);
        std::vector<double> x;
        for (int32_t row = 0; row < kRows; ++row) x.push_back(value(row, i));
        double mean = 0;
        for (double v : x) mean += v / kRows;
        double squares = 0;
        for (double v : x) squares += (v - mean) * (v - mean);
        std::sort(x.begin(), x.end());
        // x_j is x[j - 1]: 8 p = 2, 4, 6.
        const double q25 = (x[1] + x[2]) / 2, q50 = (x[3] + x[4]) / 2, q75 = (x[5] + x[6]) / 2;
        const auto cells = valueCells(rows[static_cast<size_t>(i)]);
        ASSERT_EQ(cells.size(), 6u);
        expectNumber(cells[0], kRows);
        // The mean and the standard deviation are sums whose rounding depends on the order of the
        // additions, so they get a tolerance. The quantiles are averages of multiples of 0.25,
        // which are exact, and are compared directly.
        EXPECT_NEAR(cells[1].number, mean, 1e-12);
        EXPECT_NEAR(cells[2].number, std::sqrt(squares / (kRows - 1)), 1e-12);
        expectNumber(cells[3], q25);
        expectNumber(cells[4], q50);
        expectNumber(cells[5], q75);
        const auto interval = valueCells(limits[static_cast<size_t>(i)]);
        ASSERT_EQ(interval.size(), 3u);
        expectNumber(interval[0], 0.5);
        expectNumber(interval[1], q25);
        expectNumber(interval[2], q75);
    }
    // The object was created by this test and is destroyed by it; the state's pointer is cleared
    // right after so that it does not outlive the object.
    object->ops->destroy(&object);
    bayesState()->statistics = nullptr;
}

// ---------------------------------------------------------------------------
// Diagnostics.

TEST_F(PosteriorTablesTest, DiagnosticsCells)
{
    setUpFit(2);
    struct Case {
        uint32_t title;
        std::vector<std::string> names;
        // A plain function pointer is enough, because the lambdas below capture nothing and work
        // from the index alone.
        std::vector<double> (*values)(int32_t i);
    };
    const Case cases[] = {
        {VARNIX_Geweke_Label, {"zScore", "pValue"},
         [](int32_t i) { return std::vector<double>{0.25 * i, 1.0 - 0.0625 * i}; }},
        {VARNIX_Raftery_Label, {"NBurn", "NTotal", "NMin", "DepFactor"},
         [](int32_t i) { return std::vector<double>{2.0 + i, 3000.0 + i, 900.0 + i, (3000.0 + i) / (900.0 + i)}; }},
        {VARNIX_Heidel_Label,
         {"StationarityTest", "Discarded", "CVMStat", "CVMpValue", "HalfwidthTest", "Halfwidth", "Mean",
          "RelHalfwidth"},
         [](int32_t i) {
             return std::vector<double>{double(i % 2), 10.0 * i, 0.125 * i, 0.5, double(1 - i % 2), 0.02 * i,
                                        meanOf(i), 0.03 * i};
         }},
        {VARNIX_MCError_Label, {"MCError", "StdDev", "Ratio"},
         [](int32_t i) { return std::vector<double>{0.01 * (i + 1), sdOf(i), 0.01 * (i + 1) / sdOf(i)}; }},
        {VARNIX_ESS_Label, {"ESS", "CorrTime", "Efficiency"},
         [](int32_t i) { return std::vector<double>{50.0 + i, 2.0 + i, 1.0 / (2.0 + i)}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Repeated for each table without further effect, as the flag is simply set again. It
        // leaves parameter 2 without a result in all five tables.
        statistics->dropSummary(2);
        Table* table = build(c.title);
        ASSERT_NE(table, nullptr);
        const std::vector<std::string> names = mh::tableColumnNames(table);
        EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()), c.names);
        const Values rows = mh::tableValues(table);
        ASSERT_EQ(rows.size(), static_cast<size_t>(kParameters));
        for (int32_t i = 0; i < kParameters; ++i) {
            SCOPED_TRACE(i);
            const auto cells = valueCells(rows[static_cast<size_t>(i)]);
            ASSERT_EQ(cells.size(), c.names.size());
            if (i == 2) {
                // No result: the ordinary missing value, -1 for the outcomes.
                for (size_t k = 0; k < cells.size(); ++k) {
                    // Cells 0 and 4 are the stationarity and half-width outcomes. The -1 sets "no
                    // result" apart from the two real outcomes, 0 and 1.
                    if (c.title == VARNIX_Heidel_Label && (k == 0 || k == 4)) expectNumber(cells[k], -1.0);
                    else EXPECT_TRUE(isBits(cells[k], MISSING_DOT));
                }
                continue;
            }
            const std::vector<double> expected = c.values(i);
            for (size_t k = 0; k < cells.size(); ++k) expectNumber(cells[k], expected[k]);
        }
    }
}

// ESS: the SigAutoCorr column and the note only when some parameter's autocorrelation
// remains significant; the note names the fit when each fit of several component
// counts is shown.
TEST_F(PosteriorTablesTest, EffectiveSampleSizeSignificance)
{
    setUpFit(2);
    Table* table = build(VARNIX_ESS_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableColumnNames(table).back(), "Efficiency");
    EXPECT_TRUE(mh::tableNotes(table).empty());

    statistics->markSignificant(4);
    // The fit that the note refers to: the 2 components and ID=3 of the longer text come from
    // here. It is a local variable, so the state's pointer to it is cleared further down.
    FitResult last{};
    last.componentCount = 2;
    last.modelId = 3;
    state()->fitResultsTail = &last;
    const std::u16string plain =
        u"There is significant autocorrelation in one or more parameters as indicated in the last column of the "
        u"table. The estimated sample size for these parameters might not be estimated accurately.";
    const std::u16string named =
        u"There is significant autocorrelation in one or more parameters for the model with 2 components (ID=3). "
        u"The estimated sample size for these parameters might not be estimated accurately.";
    struct Case {
        uint8_t varies;
        uint32_t details;
        std::u16string note;
    };
    // All four combinations of the two switches. Only when the component count varies and the
    // details of each fit are asked for does the note name the model.
    for (const Case& c : {Case{0, 0, plain}, Case{1, 0, plain}, Case{0, OPT_DETAILS_EACH_FIT, plain},
                          Case{1, OPT_DETAILS_EACH_FIT, named}}) {
        SCOPED_TRACE(testing::Message() << int(c.varies) << c.details);
        state()->componentCountVaries = c.varies;
        // Replaces this one bit and leaves the other option flags as the set-up made them.
        state()->options.flags = (state()->options.flags & ~OPT_DETAILS_EACH_FIT) | c.details;
        table = build(VARNIX_ESS_Label);
        ASSERT_NE(table, nullptr);
        const std::vector<std::string> headers = mh::tableHeaders(table);
        EXPECT_EQ(headers.back(), "Significant Autocorrelation Remains");
        EXPECT_EQ(mh::tableNotes(table), std::vector<std::u16string>{c.note});
        const std::vector<std::string> answers = column(mh::tableCells(table), headers.size() - 1);
        EXPECT_EQ(answers, (std::vector<std::string>{"No", "No", "No", "No", "Yes", "No", "No"}));
    }
    state()->fitResultsTail = nullptr;
    state()->componentCountVaries = 0;

    // The search ends at the first parameter without a summary.
    statistics->dropSummary(1);
    table = build(VARNIX_ESS_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableColumnNames(table).back(), "Efficiency");
    EXPECT_TRUE(mh::tableNotes(table).empty());
}

// ---------------------------------------------------------------------------
// Priors.

TEST_F(PosteriorTablesTest, PriorInformation)
{
    setUpFit(2);
    ThreadWorkspace* ws = worker(0)->workspace;
    ParameterPrior* priors = worker(0)->mcmcSums->priors;
    ASSERT_NE(priors, nullptr);
    // Means 0..3 and scales 4, 5 in position order, then the mixing parameter.
    for (int32_t i = 0; i < kParameters; ++i) ASSERT_EQ(ws->parameterInfo[i].number, i);
    // The test sets priors by position, so it first makes sure that position and parameter number
    // agree and that the last one is the mixing parameter.
    ASSERT_EQ(ws->parameterInfo[6].kind, PARM_MIXING);
    // Six priors for the six means and variances. The seventh parameter has no entry here because
    // its prior is the Dirichlet set below.
    const ParameterPrior given[] = {
        {DIST_NORMAL, 1, 1.5, 4.0, 0, 0},       {DIST_GAMMA, 1, 2.0, 4.0, 0, 0},
        {DIST_BETA, 1, 2.0, 6.0, 0, 0},         {DIST_UNIFORM, 1, -1.0, 3.0, 0, 0},
        {DIST_INVERSE_GAMMA, 1, 2.0, 3.0, 0, 0}, {DIST_INVERSE_GAMMA, 1, 4.0, 6.0, 0, 0},
    };
    std::copy(std::begin(given), std::end(given), priors);
    double dirichlet[] = {2.0, 6.0};
    bayesState()->dirichlet = dirichlet;
    // Gives each parameter its own initial value. The mixing parameter is the exception: its 6.5
    // from this loop is not shown, and the table takes the 0.3 from priorMixing instead.
    for (int32_t i = 0; i < kParameters; ++i) fitVector()->values[i] = 0.5 + i;
    ws->priorMixing[0] = 0.3;

    struct Expected {
        const char* text;
        double mean, variance, initial;
    };
    const double none = MISSING_DOT;
    // The moments are written out from the parameters. Gamma(2, 4) has mean 2/4 and variance 2/16.
    // Inverse Gamma(a, b) has mean b/(a - 1), and its variance exists only for a > 2, so (2, 3)
    // shows a missing one while (4, 6) gives 36/(9 * 2) = 2. Dirichlet(2, 6) has mean 2/8 and
    // variance 2 * 6/(64 * 9).
    const Expected expected[] = {
        {"Normal(1.5, 4)", 1.5, 4.0, 0.5},
        {"Gamma(2, 4)", 0.5, 2.0 / 16.0, 1.5},
        {"Beta(2, 6)", 0.25, 0.25 * 0.75 / 9.0, 2.5},
        {"Uniform(-1, 3)", 1.0, 16.0 / 12.0, 3.5},
        {"Inverse Gamma(2, 3)", 3.0, none, 4.5},
        {"Inverse Gamma(4, 6)", 2.0, 36.0 / (9.0 * 2.0), 5.5},
        {"Dirichlet(2, 6)", 0.25, 2.0 * 6.0 / (64.0 * 9.0), 0.3},
    };
    Table* table = build(VARNIX_Prior_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(mh::tableTitle(table), u"Prior Distributions");
    const std::vector<std::string> headers = mh::tableHeaders(table);
    EXPECT_EQ(std::vector<std::string>(headers.begin() + 5, headers.end()),
              (std::vector<std::string>{"Distribution", "Mean", "Variance", "Initial Value"}));
    const Values rows = mh::tableValues(table);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kParameters));
    for (int32_t i = 0; i < kParameters; ++i) {
        SCOPED_TRACE(i);
        const Expected& e = expected[i];
        const auto cells = valueCells(rows[static_cast<size_t>(i)]);
        ASSERT_EQ(cells.size(), 4u);
        EXPECT_EQ(cells[0].text, e.text);
        expectNumber(cells[1], e.mean);
        if (engIsMissing(e.variance)) EXPECT_TRUE(isBits(cells[2], MISSING_DOT));
        else expectNumber(cells[2], e.variance);
        expectNumber(cells[3], e.initial);
    }

    // A code without a distribution: no text, the ordinary missing moments.
    priors[1].distribution = 7;
    // Density estimation with the conditional prior: a normal mean's prior divides the
    // component's variance.
    state()->modelType = MTYPE_DENS;
    // With this flag the first prior's 4 is no longer a variance but a divisor of the component's
    // variance. The variance cell therefore has no fixed number and shows the underscore missing
    // value, while the mean of 1.5 stays.
    state()->options.bayes->conditionalPrior = 1;
    table = build(VARNIX_Prior_Label);
    ASSERT_NE(table, nullptr);
    const Values again = mh::tableValues(table);
    const auto normal = valueCells(again[0]);
    EXPECT_EQ(normal[0].text, "Normal(1.5, Variance/4)");
    expectNumber(normal[1], 1.5);
    EXPECT_TRUE(isBits(normal[2], MISSING_UNDERSCORE));
    const auto other = valueCells(again[1]);
    EXPECT_EQ(other[0].text, "");
    EXPECT_TRUE(isBits(other[1], MISSING_DOT));
    EXPECT_TRUE(isBits(other[2], MISSING_DOT));
    // The initial value does not depend on the distribution, so it is shown even where the prior's
    // code is unknown.
    expectNumber(other[3], 1.5);
}

// A Dirichlet prior over many components: the text stops at its bound of 510 units
// (the cell shows what fits in the column's 64), the prior's moments are those of the
// component's parameter.
TEST_F(PosteriorTablesTest, LongDirichletText)
{
    setUpFit(2);
    constexpr int32_t K = 200;
    std::vector<double> dirichlet(K, 1234.5);
    dirichlet[0] = 3.0;
    bayesState()->dirichlet = dirichlet.data();
    WorkerContext* w = worker(0);
    // The component count is raised only for the one build and put back before the assertion, so
    // the rest of the fit never sees 200 components. The vector has the same 200 entries, which
    // the builder may read in full.
    const int32_t components = w->components;
    w->components = K;
    Table* table = build(VARNIX_Prior_Label);
    w->components = components;
    ASSERT_NE(table, nullptr);
    const auto cells = valueCells(mh::tableValues(table).back());
    std::string text = "Dirichlet(3";
    while (text.size() < 64) text += ", 1234.5";
    // "Dirichlet(3" has 11 characters and each ", 1234.5" adds 8, so the loop stops at 11 + 7 * 8
    // = 67 and the last three are cut off here.
    EXPECT_EQ(cells[0].text, text.substr(0, 64));
    // The sum of all 200 parameters, 3 + 199 * 1234.5 = 245668.5. The mean is a/s and the variance
    // a(s - a)/(s²(1 + s)) with a = 3, the first component's parameter.
    const double s = 3.0 + 1234.5 * (K - 1);
    expectNumber(cells[1], 3.0 / s);
    expectNumber(cells[2], 3.0 * (s - 3.0) / (s * s * (1.0 + s)));
}

// ---------------------------------------------------------------------------
// The parameter maps, and the map each table uses.

TEST_F(PosteriorTablesTest, ParameterMapsWithAndWithoutResponse)
{
    setUpFit(2);
    struct Case {
        uint32_t title;
        bool response;
        std::u16string caption;
    };
    for (const Case& c : {Case{VARNIX_ParmMapRS_Label, true, u"Parameter Mapping for Random Start Convergence Table"},
                          Case{VARNIX_ParmMap_Label, false, u"Parameter Mapping for Posterior Output Data Set"}}) {
        SCOPED_TRACE(c.title);
        Table* table = build(c.title);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(mh::tableName(table), u"ParameterMap");
        EXPECT_EQ(mh::tableTitle(table), c.caption);
        std::vector<std::string> expected = {"Model Statement Number", "Model Label", "Component Number",
                                             "Parameter", "Effect", "Name"};
        // Index 3 lies between Component Number and Parameter; apart from this column the two maps
        // have the same headers.
        if (c.response) expected.insert(expected.begin() + 3, "Response Number");
        EXPECT_EQ(mh::tableHeaders(table), expected);
        const Cells cells = mh::tableCells(table);
        ASSERT_EQ(cells.size(), static_cast<size_t>(kParameters));
        // Both name the parameters as the random-start and posterior-sample columns are named.
        EXPECT_EQ(cells[0].back(), "Parm_1");
        EXPECT_EQ(cells[6].back(), "Parm_7");
    }
}

// Without the state's map each table makes its own in a pool it releases; with the
// state's map the rows follow it (here a map that leaves the first position without
// a parameter).
TEST_F(PosteriorTablesTest, TemporaryMapAndTheStatesOwn)
{
    setUpFit(2);
    // Counted after the set-up, so any pool the build leaves behind raises the number.
    const int64_t pools = live(mh::ObjectKind::Pool);
    Table* table = build(VARNIX_PostSum_Label);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(live(mh::ObjectKind::Pool), pools);
    expectNumber(valueCells(mh::tableValues(table)[0])[1], meanOf(0));

    // Position p takes the summary of parameter p - 1, and -1 marks the position without a
    // parameter. Every row after the first is thus shifted by one: position 1 shows the mean 1,
    // not 11.
    int32_t indexes[kParameters] = {-1, 0, 1, 2, 3, 4, 5};
    ParameterIndexMap own{};
    own.count = kParameters;
    own.estimatedIndex = indexes;
    state()->parameterIndexMap = &own;
    table = build(VARNIX_PostSum_Label);
    // Cleared before the assertion, which could end the test early, since own and indexes are
    // local variables that the state must not keep.
    state()->parameterIndexMap = nullptr;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(live(mh::ObjectKind::Pool), pools);
    const Values rows = mh::tableValues(table);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kParameters));
    expectNumber(valueCells(rows[0])[0], 0.0);
    EXPECT_TRUE(isBits(valueCells(rows[0])[1], MISSING_UNDERSCORE));
    for (int32_t p = 1; p < kParameters; ++p) expectNumber(valueCells(rows[static_cast<size_t>(p)])[1], meanOf(p - 1));
}

// Every column of every table refused in turn, the temporary pool's creation and the
// map's allocation failing, and the ESS note refused: no table, nothing left alive.
TEST_F(PosteriorTablesTest, FailuresGiveTheTableUpAndReleaseThePool)
{
    // Percentiles, levels and both kinds of interval are all switched on, so that the tables have
    // their optional columns and the loop below can refuse those too.
    double percentiles[] = {0.5};
    double alphas[] = {0.05};
    diagnostics.summaryValues = percentiles;
    diagnostics.summaryValueCount = 1;
    diagnostics.intervalValues = alphas;
    diagnostics.intervalValueCount = 1;
    diagnostics.equalTailIntervals = 1;
    diagnostics.hpdIntervals = 1;
    setUpFit(2);
    // Gives the ESS table its extra column and its note; without the note the last check of this
    // test would have nothing to refuse.
    statistics->markSignificant(0);
    tapTables();
    // Taken after tapTables, which may have created a table of its own.
    const int64_t pools = live(mh::ObjectKind::Pool);
    const int64_t tables = live(mh::ObjectKind::Table);
    const uint32_t titles[] = {VARNIX_Binf_Label,  VARNIX_Prior_Label,  VARNIX_PostSum_Label, VARNIX_Acorr_Label,
                               VARNIX_PostInt_Label, VARNIX_Geweke_Label, VARNIX_Raftery_Label, VARNIX_Heidel_Label,
                               VARNIX_ESS_Label,   VARNIX_MCError_Label, VARNIX_ParmMap_Label, VARNIX_ParmMapRS_Label};
    for (const uint32_t title : titles) {
        SCOPED_TRACE(title);
        int64_t refused = 0;
        // Refuses column 1, then 2, and so on until n exceeds the number of columns and the table
        // is built. A table of three columns fails three times and succeeds at n = 4.
        for (int64_t n = 1;; ++n) {
            tap.failColumn = n;
            Table* table = build(title);
            const bool built = table != nullptr;
            // On the last pass the count has not reached 0, and what is left of it would otherwise
            // refuse a column of a later build.
            tap.failColumn = 0;
            EXPECT_EQ(live(mh::ObjectKind::Pool), pools);
            if (built) {
                EXPECT_EQ(live(mh::ObjectKind::Table), tables + 1);
                // Gives up the finished table, so the count is back at its starting value for the
                // next title.
                tabGiveUp(instance, &table);
                break;
            }
            EXPECT_EQ(live(mh::ObjectKind::Table), tables);
            ++refused;
        }
        EXPECT_GE(refused, 2);  // the builder adds at least two columns
        // BayesInfo has no rows per parameter and so needs neither a parameter map nor the pool
        // for it; the two failures below would not stop it.
        if (title == VARNIX_Binf_Label) continue;
        // 1 makes the next creation fail and 0 switches the failure off again. The allocation
        // failure below is used in the same way, and each is reset before anything else is built.
        mh::failNthPoolCreation(1);
        EXPECT_EQ(build(title), nullptr);
        mh::failNthPoolCreation(0);
        mh::failNthAllocation(1);
        EXPECT_EQ(build(title), nullptr);
        mh::failNthAllocation(0);
        EXPECT_EQ(live(mh::ObjectKind::Pool), pools);
        EXPECT_EQ(live(mh::ObjectKind::Table), tables);
    }
    // No column is refused here, so the build gets as far as the note, and a refused note alone
    // must be enough to drop the whole table and its pool.
    tap.failNotes = true;
    EXPECT_EQ(build(VARNIX_ESS_Label), nullptr);
    EXPECT_EQ(live(mh::ObjectKind::Pool), pools);
    EXPECT_EQ(live(mh::ObjectKind::Table), tables);
}

}  // namespace posteriortables
