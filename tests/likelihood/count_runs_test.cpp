// Runs of count rows (Poisson regressions on the log link, binomial and binary
// regressions on the logit link) read in place from a block of stored rows, in both
// builds of their kernel, against the general path: for a table of blocks (ordinary
// rows, weights, frequencies, zero weights, missing values, invalid rows, predictors at
// and past the edge of the exponential, with and without the row constants, K = 2, 3 and
// 5) the worker's way of taking a block gives the objective, gradient and component log
// likelihoods that evaluating every row the general way gives, within a few ulps of the
// sums' magnitude, and fails at the same row. The magnitudes are the sums of the
// absolute values of the terms that go into each sum, worked out here with the standard
// library. The gradient of a run is checked against central differences of its objective.
// The Hessian pass of the same blocks goes in runs as well: its packed Hessian is the
// general path's and the derivative of the gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/count_runs_fixture.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using countrun::CountRow;
using countrun::kWidth;
using countrun::row;
using countrun::withRows;

// Regression coefficients (intercept, slope) of up to five components and the mixing
// logits against the last component.
constexpr double kPoissonMeans[] = {0.5, 0.3, 1.5, -0.2, -0.3, 0.6, 2.0, 0.1, 1.0, -0.5};
constexpr double kLogitMeans[] = {-0.5, 1.0, 1.0, -0.5, 0.2, 0.3, -1.5, 0.8, 2.0, 0.0};
constexpr double kLogits[] = {0.3, -0.2, 0.1, 0.4};

using runtest::Design;

// K regressions on (1, x) of one family on its canonical link with constant mixing.
class CountRuns : public countrun::CountRuns {
public:
    CountRuns(uint32_t dist, int32_t K, bool withConstant, Design design = Design::NONE, bool offsets = false)
        : countrun::CountRuns(dist, K, withConstant, countrun::canonicalLink(dist),
                              dist == DIST_POISSON ? kPoissonMeans : kLogitMeans, kLogits, design, offsets)
    {
    }
};

struct CountCase {
    std::string name;
    uint32_t dist;
    int32_t K;
    bool withConstant;
    std::vector<CountRow> rows;
    Design design = Design::NONE;
    bool offsets = false;  // the model has the rows' offsets
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

// n ordinary rows of the family: x from -2 up in steps of 0.37, counts 0 to 8, binomial
// trials 4 to 8, binary responses 0, 1 and 2 (an event).
std::vector<CountRow> ordinaryRows(uint32_t dist, int32_t n)
{
    std::vector<CountRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -2.0 + 0.37 * i;
        if (dist == DIST_POISSON) rows.push_back(row((i * 7) % 9, x));
        if (dist == DIST_BINARY) rows.push_back(row((i * 5) % 3, x));
        if (dist == DIST_BINOMIAL) {
            const int32_t trials = 4 + i % 5;
            rows.push_back(row((i * 3) % (trials + 1), x, 1.0, 1.0, trials));
        }
    }
    return rows;
}

std::vector<CountCase> cases()
{
    std::vector<CountCase> all;
    const struct {
        uint32_t dist;
        const char* name;
    } families[] = {{DIST_POISSON, "poisson"}, {DIST_BINOMIAL, "binomial"}, {DIST_BINARY, "binary"}};
    for (const auto& family : families) {
        const uint32_t d = family.dist;
        const std::string f = family.name;
        const auto add = [&](const std::string& name, int32_t K, bool constant, std::vector<CountRow> rows,
                             Design design = Design::NONE) {
            all.push_back({f + "_" + name, d, K, constant, std::move(rows), design});
        };
        // Rows with offsets: log exposures, a missing one, which fails its row, and
        // through a design with an intercept, packed rows with their offsets.
        const auto addOffsets = [&](const std::string& name, int32_t K, std::vector<CountRow> rows,
                                    Design design = Design::NONE) {
            all.push_back({f + "_offsets_" + name, d, K, true, std::move(rows), design, true});
        };
        addOffsets("ordinary", 2, runtest::withOffsets(ordinaryRows(d, 23)));
        addOffsets("five_components", 5, runtest::withOffsets(ordinaryRows(d, 41)));
        addOffsets("weights_and_invalid_rows", 3,
                   runtest::withOffsets(withRows(ordinaryRows(d, 21), {{2, row(1.0, 0.5, 2.5)}, {9, row(1.0, 0.2, 1.0, 0.0)},
                                                                       {12, row(2.0, -1.0, 0.5, 2.0, 3.0, 0)}})));
        addOffsets("intercept_long_block", 2, runtest::withOffsets(ordinaryRows(d, 203)), Design::INTERCEPT);
        addOffsets("missing_fails", 2, runtest::withOffsets(ordinaryRows(d, 13), {{6, MISSING_DOT}}));
        addOffsets("one_component", 1, runtest::withOffsets(ordinaryRows(d, 23)), Design::INTERCEPT);
        addOffsets("one_component_missing_fails", 1, runtest::withOffsets(ordinaryRows(d, 13), {{9, kNaN}}));
        add("ordinary", 2, true, ordinaryRows(d, 23));
        add("without_constants", 3, false, ordinaryRows(d, 23));
        add("five_components", 5, true, ordinaryRows(d, 41));
        add("long_block", 2, true, ordinaryRows(d, 203));
        add("weights_and_frequencies", 3, true,
            withRows(ordinaryRows(d, 21), {{2, row(1.0, 0.5, 2.5)}, {3, row(0.0, 0.1, 0.25, 3.0)}, {9, row(1.0, 0.2, 1.0, 0.0)},
                                           {12, row(2.0, -1.0, 0.5, 2.0, 3.0)}, {13, row(0.0, 1.5, 4.0, 0.5, 2.0)}}));
        add("weights_in_every_row", 2, true, [&] {
            std::vector<CountRow> rows = ordinaryRows(d, 24);
            for (size_t i = 0; i < rows.size(); ++i) rows[i].w = 0.5 + 0.25 * static_cast<double>(i % 4);
            return rows;
        }());
        add("zero_and_missing_weights", 2, true,
            withRows(ordinaryRows(d, 17), {{0, row(1.0, 0.5, 0.0)}, {5, row(0.0, 0.1, -1.0)}, {16, row(2.0, 0.2, MISSING_DOT)}}));
        add("invalid_rows", 5, true, withRows(ordinaryRows(d, 13), {{1, row(1.0, 0.5, 1.0, 1.0, 1.0, 0)}, {12, row(0.0, 0.5, 1.0, 1.0, 1.0, 0)}}));
        add("missing_response_fails", 2, true, withRows(ordinaryRows(d, 12), {{9, row(MISSING_DOT, 0.5)}}));
        add("missing_frequency_fails", 3, true, withRows(ordinaryRows(d, 11), {{7, row(1.0, 0.5, 1.0, MISSING_DOT)}}));
        add("missing_design_fails", 2, true, withRows(ordinaryRows(d, 11), {{6, row(1.0, kNaN)}}));
        // A design whose first column is the intercept, which packed rows leave out, and a
        // constant first column of 2 in a design without an intercept, which they keep.
        add("intercept_long_block", 2, true, ordinaryRows(d, 203), Design::INTERCEPT);
        add("intercept_weights_and_frequencies", 3, true,
            withRows(ordinaryRows(d, 21), {{2, row(1.0, 0.5, 2.5)}, {3, row(0.0, 0.1, 0.25, 3.0)}, {9, row(1.0, 0.2, 1.0, 0.0)},
                                           {12, row(2.0, -1.0, 0.5, 2.0, 3.0)}, {13, row(0.0, 1.5, 4.0, 0.5, 2.0)}}),
            Design::INTERCEPT);
        add("intercept_invalid_rows", 5, true,
            withRows(ordinaryRows(d, 13), {{1, row(1.0, 0.5, 1.0, 1.0, 1.0, 0)}, {12, row(0.0, 0.5, 1.0, 1.0, 1.0, 0)}}),
            Design::INTERCEPT);
        add("intercept_missing_response_fails", 2, true, withRows(ordinaryRows(d, 12), {{9, row(MISSING_DOT, 0.5)}}),
            Design::INTERCEPT);
        add("constant_column_of_two", 3, true, runtest::withFirstColumn(ordinaryRows(d, 23), 2.0), Design::NO_INTERCEPT);
        // One component: the regression alone, no mixing.
        add("one_component", 1, true, ordinaryRows(d, 23));
        add("one_component_weights_and_frequencies", 1, false,
            withRows(ordinaryRows(d, 21), {{2, row(1.0, 0.5, 2.5)}, {3, row(0.0, 0.1, 0.25, 3.0)}, {9, row(1.0, 0.2, 1.0, 0.0)},
                                           {12, row(2.0, -1.0, 0.5, 2.0, 3.0)}, {13, row(0.0, 1.5, 4.0, 0.5, 2.0)}}));
        add("one_component_left_out_and_invalid_rows", 1, true,
            withRows(ordinaryRows(d, 17), {{0, row(1.0, 0.5, 0.0)}, {6, row(1.0, 0.5, 1.0, 1.0, 1.0, 0)}, {16, row(2.0, 0.2, MISSING_DOT)}}));
        add("one_component_intercept_long_block", 1, true, ordinaryRows(d, 203), Design::INTERCEPT);
        add("one_component_missing_response_fails", 1, true, withRows(ordinaryRows(d, 12), {{9, row(MISSING_DOT, 0.5)}}));
        if (d == DIST_BINOMIAL) add("missing_trials", 2, true, withRows(ordinaryRows(d, 11), {{5, row(1.0, 0.5, 1.0, 1.0, MISSING_DOT)}}));
        if (d == DIST_POISSON) {
            // Predictors past Highway's range of the exponential (706) but not past the
            // double range, and one that overflows.
            add("near_overflow", 2, true, withRows(ordinaryRows(d, 13), {{4, row(3.0, 2355.0)}, {5, row(0.0, 2356.0)}}));
            add("overflow_fails", 2, true, withRows(ordinaryRows(d, 13), {{10, row(3.0, 2500.0)}}));
            add("one_component_near_overflow", 1, true, withRows(ordinaryRows(d, 13), {{4, row(3.0, 2355.0)}, {5, row(0.0, 2356.0)}}));
            add("one_component_overflow_fails", 1, true, withRows(ordinaryRows(d, 13), {{10, row(3.0, 2500.0)}}));
            // Offsets that take a mean past the vector exponential's range (e^706) but not
            // past the double range, and one whose mean overflows, which fails its row.
            addOffsets("near_overflow", 2, runtest::withOffsets(ordinaryRows(d, 13), {{4, 705.5}, {5, 707.0}}));
            addOffsets("overflow_fails", 2, runtest::withOffsets(ordinaryRows(d, 13), {{10, 760.0}}));
            addOffsets("one_component_overflow_fails", 1, runtest::withOffsets(ordinaryRows(d, 13), {{7, 1e300}}));
        } else {
            // Probabilities that round to 0 and 1, where lg continues the logarithm.
            addOffsets("far_out", 2, runtest::withOffsets(ordinaryRows(d, 13), {{2, 60.0}, {3, -900.0}}));
            add("far_out_predictors", 2, true,
                withRows(ordinaryRows(d, 13), {{2, row(0.0, 60.0, 1.0, 1.0, 5.0)}, {3, row(1.0, -70.0, 1.0, 1.0, 5.0)},
                                               {6, row(1.0, 900.0, 1.0, 1.0, 5.0)}, {7, row(0.0, -900.0, 1.0, 1.0, 5.0)}}));
        }
    }
    return all;
}

constexpr double kUlps = 16;

class CountRunCases : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const CountCase& c = GetParam();
    CountRuns runs(c.dist, c.K, c.withConstant, c.design, c.offsets);
    const CountRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

// The Hessian pass of the same blocks in runs: in both builds the general path's sums
// and packed Hessian (within ulps of the rows' largest elements summed), and the same
// failing row; the two builds agree with each other as well.
TEST_P(CountRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const CountCase& c = GetParam();
    CountRuns runs(c.dist, c.K, c.withConstant, c.design, c.offsets);
    const CountRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows, general.statuses), kUlps);
}

// Packed rows, the trials' slot among them, give the sums of the stored rows to the last
// bit, in the Hessian pass as well (runtest::expectPackedPassesAreTheStoredPasses).
TEST_P(CountRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const CountCase& c = GetParam();
    CountRuns runs(c.dist, c.K, c.withConstant, c.design, c.offsets);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CountRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// The gradient of a pass taken in runs is the derivative of its objective, and its
// Hessian that of its gradient: central differences in every parameter, in both builds.
TEST(CountRuns, GradientAndHessianAreTheDerivatives)
{
    for (const uint32_t dist : {DIST_POISSON, DIST_BINOMIAL, DIST_BINARY}) {
        for (const auto& [K, offsets] : {std::pair{1, false}, {2, false}, {3, false}, {1, true}, {2, true}}) {
            SCOPED_TRACE(::testing::Message() << "distribution " << dist << ", K " << K << (offsets ? ", offsets" : ""));
            CountRuns runs(dist, K, true, Design::NONE, offsets);
            std::vector<CountRow> rows = runtest::withOffsets(ordinaryRows(dist, 27));
            rows[3].w = 2.0;
            rows[4].f = 3.0;
            rows[10].w = 0.5;
            runtest::expectGradientIsTheDerivative(runs, rows);
            runtest::expectHessianIsTheDerivative(runs, rows);
        }
    }
}

// A pass of another shape takes nothing in runs: a task without runs, a pass not
// prepared, a link that is not canonical, a model with a scale.
TEST(CountRuns, TakeNothingInPassesOfOtherShapes)
{
    const std::vector<CountRow> rows = ordinaryRows(DIST_POISSON, 8);
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    CountRuns runs(DIST_POISSON, 2, true);
    WorkerContext& w = runs.worker();
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 8);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, 40), 0);  // rows narrower than the row buffer's slots
    w.task = TASK_HESSIAN;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
    w.task = TASK_GRADIENT;
    w.workspace->passPrepared = 0;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
    for (int32_t k = 0; k < 2; ++k) {
        ComponentBlock& b = w.workspace->blocks[k];
        b.plainCanonical = 0;  // as for a Poisson regression on another link
    }
    w.workspace->passPrepared = 1;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
}

}  // namespace
