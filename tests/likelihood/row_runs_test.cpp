// Runs of plain rows read in place from a block of stored rows, in both builds of their
// kernel, against the general path: for a table of blocks (ordinary rows, rows the fit
// leaves out, weights other than 1, rows invalid for the model, frequencies, components
// far apart, missing values that fail the row) the worker's way of taking a block (runs,
// and the general path for each row that ends one) gives the objective, gradient and
// component log likelihoods that evaluating every row the general way gives, within a
// few ulps of the sums' magnitude, and fails at the same row; so do the two builds
// against each other. The Hessian pass of the same blocks goes in runs as well: its
// packed Hessian is the general path's and the derivative of the gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "likelihood/row_runs.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stored row: response, weight, frequency, the design (intercept and x), the model's
// validity mark (runtest::RegressionRow).
using StoredRow = runtest::RegressionRow;
using runtest::row;
constexpr int64_t kWidth = sizeof(StoredRow);

// One to five normal regressions on (1, x) with their own variances and constant
// mixing: the shape whose passes go in runs.
class RowRuns {
public:
    // With weighted false the rows' weight slot is not the worker's weight: every row has
    // weight 1; with counted false neither is their frequency slot: every row counts once.
    // The model has the design of the kind asked for and, with offsets, the rows' offsets.
    explicit RowRuns(int32_t K, bool weighted = true, bool counted = true, runtest::Design design = runtest::Design::NONE,
                     bool offsets = false)
        : K_(K),
          p_(3 * K + K - 1),
          f_(K, 3 * K + K - 1, K),
          model_(liktest::makeModel(DIST_NORMAL, LINK_IDENTITY)),
          design_(design)
    {
        design_.lendTo(model_, design);
        const size_t k = static_cast<size_t>(K);
        scales_.assign(3 * k, 0.0);
        descriptors_ = runtest::regressionDescriptors(K, true);
        runtest::lendHessian(f_.workspace, hessian_, descriptors_);
        model_.hasScale = 1;
        model_.modelIndex = 1;
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
        runtest::lendOffsets(w, model_, &buffer_, &offsetVariable_, offsets);
        if (!weighted) w.weight = nullptr;
        if (!counted) w.frequency = nullptr;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.scaleOffset = 2 * K + c;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(c)];
            b.modelIndex = 0;
        }
        // Regressions 1 + 2x, -1 - x, 3 + 0.5x, 0.5 + x and -2 + 0.3x with variances 1,
        // 1.5, 0.7, 2 and 0.4; mixing logits 0.3, -0.2, 0.1 and 0.4 against the last
        // component.
        const double means[] = {1.0, 2.0, -1.0, -1.0, 3.0, 0.5, 0.5, 1.0, -2.0, 0.3};
        const double variances[] = {1.0, 1.5, 0.7, 2.0, 0.4}, logits[] = {0.3, -0.2, 0.1, 0.4};
        double* theta = f_.parameters.get();
        for (int32_t c = 0; c < K; ++c) {
            theta[2 * c] = means[2 * c];
            theta[2 * c + 1] = means[2 * c + 1];
            theta[2 * K + c] = variances[c];
        }
        for (int32_t j = 0; j < K - 1; ++j) theta[3 * K + j] = logits[j];
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }

    // The prior probabilities (and the two-component Jacobian and its derivative) from
    // the logits.
    void mixFromLogits()
    {
        const double* logits = theta() + 3 * K_;
        double total = 1.0;
        for (int32_t j = 0; j < K_ - 1; ++j) total += std::exp(logits[j]);
        for (int32_t j = 0; j < K_ - 1; ++j) f_.priorMixing[static_cast<size_t>(j)] = std::exp(logits[j]) / total;
        f_.priorMixing[static_cast<size_t>(K_ - 1)] = 1.0 / total;
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
        f_.workspace.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * f_.priorMixing[0]);
    }

    using Sums = runtest::PassSums;

    // The rows as the worker takes a block (runtest::passOver).
    Sums pass(const std::vector<StoredRow>& rows, bool runs)
    {
        likPreparePass(&f_.worker);
        EXPECT_EQ(f_.workspace.plainRows, 2);
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }

    // The same with the runs over the rows packed as the pass's runs read them.
    Sums packedPass(const std::vector<StoredRow>& rows) { return runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows); }

    // The rows one at a time, each the plain way (or, where it is not ordinary, the
    // general way), as the worker evaluates a row that ends a run.
    Sums plainRowsPass(const std::vector<StoredRow>& rows)
    {
        likPreparePass(&f_.worker);
        EXPECT_EQ(f_.workspace.plainRows, 2);
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, false, nullptr, true);
    }

    // The rows of a Hessian pass (runtest::hessianPassOver); with `packed`, the runs take
    // the rows packed.
    runtest::HessianSums hessianPass(const std::vector<StoredRow>& rows, bool runs, bool packed = false)
    {
        return runtest::hessianPassOver(f_.worker, &buffer_, gradient_, hessian_, rows, runs, packed);
    }

    // What each row adds, in absolute value, summed: the scale of the rounding of any
    // order of summation. From the general path, row by row.
    Sums magnitudes(const std::vector<StoredRow>& rows)
    {
        Sums total;
        total.gradient.assign(static_cast<size_t>(p_), 0.0);
        total.componentLogLik.assign(static_cast<size_t>(K_), 0.0);
        for (const StoredRow& r : rows) {
            const Sums one = pass({r}, false);
            if (one.statuses.back() != 0) break;
            total.objective += std::fabs(one.objective);
            for (int32_t j = 0; j < p_; ++j) total.gradient[static_cast<size_t>(j)] += std::fabs(one.gradient[static_cast<size_t>(j)]);
            for (int32_t k = 0; k < K_; ++k)
                total.componentLogLik[static_cast<size_t>(k)] += std::fabs(one.componentLogLik[static_cast<size_t>(k)]);
        }
        return total;
    }

    // What the last row of a pass leaves in the workspace and the blocks: each
    // component's log density, log joint value, relative weight, predictor, first
    // derivatives and second derivatives, then the row's log likelihood and sigma.
    std::vector<double> lastRowValues() const
    {
        return runtest::lastRowValues(f_, K_, [](const ComponentBlock& b) -> std::vector<double> {
            return {b.eta, b.d1, b.scaleScratch[0], b.d2, b.scaleScratch[1], b.scaleScratch[2]};
        });
    }

    WorkerContext& worker() { return f_.worker; }
    int32_t parameters() const { return p_; }

private:
    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    runtest::DesignRecord design_;
    StoredRow buffer_{};
    VariableInfo offsetVariable_{};
    std::vector<double> arrays_, gradient_, scales_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
};

using runtest::Design;

struct RunCase {
    const char* name;
    int32_t K;
    std::vector<StoredRow> rows;
    bool weighted = true;
    bool counted = true;
    Design design = Design::NONE;
    bool offsets = false;  // the model has the rows' offsets
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

std::vector<StoredRow> ordinaryRows(int32_t n)
{
    std::vector<StoredRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -2.0 + 0.37 * i;
        rows.push_back(row(i % 3 ? 1.0 + 2.0 * x + 0.3 * std::sin(i) : -1.0 - x + 0.2 * std::cos(i), x));
    }
    return rows;
}

using runtest::weightedRows;
using runtest::withRows;

const RunCase kCases[] = {
    {"ordinary", 2, ordinaryRows(23)},
    {"three_components", 3, ordinaryRows(23)},
    {"left_out_rows", 2, withRows(ordinaryRows(17), {{0, row(1.0, 0.5, 0.0)}, {5, row(0.3, 0.1, -1.0)}, {16, row(2.0, 0.2, MISSING_DOT)}})},
    {"weights_and_frequencies", 3,
     withRows(ordinaryRows(17), {{2, row(1.0, 0.5, 2.5)}, {3, row(-0.4, 0.1, 0.25, 3.0)}, {9, row(2.0, 0.2, 1.0, 0.0)}})},
    {"invalid_rows", 2, withRows(ordinaryRows(13), {{1, row(1.0, 0.5, 1.0, 1.0, 0)}, {12, row(3.0, 0.5, 1.0, 1.0, 0)}})},
    {"components_far_apart", 2, withRows(ordinaryRows(9), {{4, row(60.0, 0.0)}, {5, row(-45.0, 1.0)}, {6, row(1.0e3, -2.0)}})},
    {"missing_frequency_fails", 2, withRows(ordinaryRows(11), {{7, row(1.0, 0.5, 1.0, MISSING_DOT)}})},
    {"missing_design_fails", 3, withRows(ordinaryRows(11), {{6, row(1.0, kNaN)}})},
    {"long_block", 2, ordinaryRows(203)},
    {"missing_response_fails", 2, withRows(ordinaryRows(12), {{9, row(MISSING_DOT, 0.5)}})},
    {"infinite_design_fails", 2, withRows(ordinaryRows(12), {{5, row(1.0, HUGE_VAL)}})},
    {"weights_in_every_row", 3, weightedRows(ordinaryRows(23))},
    {"five_components", 5, withRows(weightedRows(ordinaryRows(37)), {{7, row(1.0, 0.5, 1.0, 1.0, 0)}, {20, row(2.0, 0.1, 1.0, 3.0)}})},
    {"weights_in_a_long_block", 2, weightedRows(ordinaryRows(203))},
    // A weight that takes the variance phi / w below the smallest one, and one so small
    // that phi / w overflows.
    {"variance_past_the_edges", 2,
     withRows(weightedRows(ordinaryRows(13)), {{5, row(1.0, 0.5, 1.0e13)}, {9, row(1.0, 0.5, 1.0e-310)}})},
    {"unweighted", 2, ordinaryRows(23), false},
    {"unweighted_three_components", 3, ordinaryRows(23), false},
    {"unweighted_long_block", 2, ordinaryRows(203), false},
    {"unweighted_invalid_and_far_apart", 2,
     withRows(ordinaryRows(15), {{2, row(1.0, 0.5, 1.0, 1.0, 0)}, {6, row(60.0, 0.0)}, {7, row(1.0e3, -2.0, 1.0, 2.0)}}),
     false},
    {"unweighted_missing_response_fails", 2, withRows(ordinaryRows(12), {{10, row(MISSING_DOT, 0.5)}}), false},
    {"unweighted_uncounted", 2, withRows(ordinaryRows(31), {{4, row(1.0, 0.5, 1.0, 1.0, 0)}}), false, false},
    // At x = 0 the two lambdas of y = 70, 70.3, 70.5 and 71 lie about 700, 706, 711 and
    // 721 apart: an exponential in the normal range, one just above the underflow bound,
    // and two that underflow to 0. Rows of frequency 0, and pairs of rows of which either
    // one is not ordinary; an odd count, so that one row is left over.
    {"unweighted_lambdas_at_the_exponential_edges", 2,
     withRows(ordinaryRows(21), {{2, row(70.0, 0.0)},
                                 {3, row(70.3, 0.0, 1.0, 2.0)},
                                 {4, row(70.5, 0.0)},
                                 {7, row(71.0, 0.0, 1.0, 0.0)},
                                 {9, row(1.0, 0.5, 1.0, 1.0, 0)},
                                 {12, row(-70.3, 0.0)},
                                 {14, row(0.5, 0.5, 1.0, 0.0)},
                                 {20, row(70.3, 0.0)}}),
     false},
    {"unweighted_nan_design_fails", 2, withRows(ordinaryRows(12), {{7, row(1.0, kNaN)}}), false},
    {"unweighted_infinite_response_fails", 2, withRows(ordinaryRows(12), {{6, row(HUGE_VAL, 0.5)}}), false, false},
    {"unweighted_huge_response_fails", 2, withRows(ordinaryRows(12), {{3, row(1e200, 0.5)}}), false},
    {"unweighted_infinite_frequency_fails", 2, withRows(ordinaryRows(12), {{8, row(1.0, 0.5, 1.0, HUGE_VAL)}}), false},
    // A design whose first column is the intercept, which packed rows leave out: rows with
    // and without weights and frequencies, rows invalid for the model, rows that fail.
    {"intercept_unweighted_long_block", 2, ordinaryRows(203), false, true, Design::INTERCEPT},
    {"intercept_unweighted_uncounted", 3, ordinaryRows(45), false, false, Design::INTERCEPT},
    {"intercept_two_components_uncounted", 2,
     withRows(ordinaryRows(67), {{5, row(60.0, 0.0)}, {6, row(1.0, 0.5, 1.0, 1.0, 0)}, {40, row(70.3, 0.0)}}), false, false,
     Design::INTERCEPT},
    {"intercept_invalid_and_far_apart", 2,
     withRows(ordinaryRows(15), {{2, row(1.0, 0.5, 1.0, 1.0, 0)}, {6, row(60.0, 0.0)}, {7, row(1.0e3, -2.0, 1.0, 2.0)}}), false,
     true, Design::INTERCEPT},
    {"intercept_lambdas_at_the_exponential_edges", 2,
     withRows(ordinaryRows(21), {{2, row(70.0, 0.0)}, {3, row(70.3, 0.0, 1.0, 2.0)}, {7, row(71.0, 0.0, 1.0, 0.0)},
                                 {9, row(1.0, 0.5, 1.0, 1.0, 0)}, {20, row(70.3, 0.0)}}),
     false, true, Design::INTERCEPT},
    {"intercept_weights_and_frequencies", 3,
     withRows(ordinaryRows(17), {{2, row(1.0, 0.5, 2.5)}, {3, row(-0.4, 0.1, 0.25, 3.0)}, {9, row(2.0, 0.2, 1.0, 0.0)}}), true,
     true, Design::INTERCEPT},
    {"intercept_weights_invalid_rows", 5,
     withRows(weightedRows(ordinaryRows(37)), {{7, row(1.0, 0.5, 1.0, 1.0, 0)}, {20, row(2.0, 0.1, 1.0, 3.0)}}), true, true,
     Design::INTERCEPT},
    {"intercept_missing_response_fails", 2, withRows(ordinaryRows(12), {{9, row(MISSING_DOT, 0.5)}}), false, true,
     Design::INTERCEPT},
    {"intercept_missing_design_fails", 3, withRows(ordinaryRows(11), {{6, row(1.0, kNaN)}}), true, true, Design::INTERCEPT},
    // A constant first column that is not 1, of a design without an intercept: packed
    // rows keep it.
    {"constant_column_of_two", 2, runtest::withFirstColumn(ordinaryRows(41), 2.0), false, true, Design::NO_INTERCEPT},
    {"constant_column_of_two_weighted", 3, runtest::withFirstColumn(weightedRows(ordinaryRows(23)), 2.0), true, true,
     Design::NO_INTERCEPT},
    // One component: a normal regression alone, no mixing.
    {"one_component", 1, ordinaryRows(23)},
    {"one_component_weights_and_frequencies", 1,
     withRows(ordinaryRows(17), {{2, row(1.0, 0.5, 2.5)}, {3, row(-0.4, 0.1, 0.25, 3.0)}, {9, row(2.0, 0.2, 1.0, 0.0)}})},
    {"one_component_left_out_and_invalid_rows", 1,
     withRows(ordinaryRows(17), {{0, row(1.0, 0.5, 0.0)}, {5, row(1.0, 0.5, 1.0, 1.0, 0)}, {16, row(2.0, 0.2, MISSING_DOT)}})},
    {"one_component_weights_in_a_long_block", 1, weightedRows(ordinaryRows(203))},
    {"one_component_variance_past_the_edges", 1,
     withRows(weightedRows(ordinaryRows(13)), {{5, row(1.0, 0.5, 1.0e13)}, {9, row(1.0, 0.5, 1.0e-310)}})},
    {"one_component_unweighted_long_block", 1, ordinaryRows(203), false},
    {"one_component_unweighted_far_out", 1, withRows(ordinaryRows(21), {{2, row(70.0, 0.0)}, {3, row(1.0e3, -2.0, 1.0, 2.0)}}),
     false},
    {"one_component_unweighted_uncounted", 1, withRows(ordinaryRows(31), {{4, row(1.0, 0.5, 1.0, 1.0, 0)}}), false, false},
    {"one_component_intercept_unweighted_uncounted", 1, ordinaryRows(45), false, false, Design::INTERCEPT},
    {"one_component_intercept_weights_and_frequencies", 1,
     withRows(ordinaryRows(17), {{2, row(1.0, 0.5, 2.5)}, {3, row(-0.4, 0.1, 0.25, 3.0)}}), true, true, Design::INTERCEPT},
    {"one_component_missing_frequency_fails", 1, withRows(ordinaryRows(11), {{7, row(1.0, 0.5, 1.0, MISSING_DOT)}})},
    {"one_component_unweighted_huge_response_fails", 1, withRows(ordinaryRows(12), {{3, row(1e200, 0.5)}}), false},
    {"one_component_unweighted_nan_design_fails", 1, withRows(ordinaryRows(12), {{7, row(1.0, kNaN)}}), false},
    // Rows with offsets: with and without weights, stored and packed, rows left out, a
    // missing offset and one that makes the predictor infinite, which fail their row.
    {"offsets", 2, runtest::withOffsets(ordinaryRows(23)), true, true, Design::NONE, true},
    {"offsets_unweighted_long_block", 2, runtest::withOffsets(ordinaryRows(203)), false, true, Design::INTERCEPT, true},
    {"offsets_weights_and_invalid_rows", 3,
     runtest::withOffsets(withRows(weightedRows(ordinaryRows(23)), {{2, row(1.0, 0.5, 0.0)}, {7, row(1.0, 0.5, 1.0, 1.0, 0)}})), true,
     true, Design::INTERCEPT, true},
    {"offsets_unweighted_far_apart", 2, runtest::withOffsets(withRows(ordinaryRows(15), {{6, row(60.0, 0.0)}}), {{9, 70.3}}),
     false, true, Design::NONE, true},
    {"offsets_missing_fails", 2, runtest::withOffsets(ordinaryRows(13), {{6, MISSING_DOT}}), false, true, Design::NONE, true},
    {"offsets_infinite_fails", 3, runtest::withOffsets(ordinaryRows(13), {{9, HUGE_VAL}}), true, true, Design::NONE, true},
    {"offsets_one_component", 1, runtest::withOffsets(weightedRows(ordinaryRows(23))), true, true, Design::INTERCEPT, true},
    {"offsets_one_component_unweighted_missing_fails", 1, runtest::withOffsets(ordinaryRows(13), {{5, kNaN}}), false, false,
     Design::NONE, true},
};

class RowRunCases : public ::testing::TestWithParam<RunCase> {};

// The sums of the worker's way of taking the rows with the build that the word picks.
RowRuns::Sums runsWith(RowRuns& runs, const std::vector<StoredRow>& rows, uint32_t word)
{
    FeatureWordScope scope(word);
    return runs.pass(rows, true);
}

using runtest::expectSumsAgree;

TEST_P(RowRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted, c.counted, c.design, c.offsets);
    const RowRuns::Sums magnitude = runs.magnitudes(c.rows);
    const RowRuns::Sums general = runs.pass(c.rows, false);
    const RowRuns::Sums generic = runsWith(runs, c.rows, ENG_CPU_SSE2);
    {
        SCOPED_TRACE("generic build");
        expectSumsAgree(generic, general, magnitude);
    }
    if (!fullBuildRuns()) GTEST_SKIP() << "the processor cannot run the full build";
    const RowRuns::Sums full = runsWith(runs, c.rows, engDetectProcessorFeatures());
    {
        SCOPED_TRACE("full build");
        expectSumsAgree(full, general, magnitude);
    }
    SCOPED_TRACE("the two builds");
    expectSumsAgree(full, generic, magnitude);
}

// After a block taken whole in runs, of a gradient or a Hessian pass, the workspace and
// the blocks hold the last row's values as the general path leaves them, to the last
// bits but those of the vector exponential and logarithm in the full build.
TEST_P(RowRunCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted, c.counted, c.design, c.offsets);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

// The Hessian pass of the same blocks in runs: in both builds the objective, gradient,
// component log likelihoods and packed Hessian of the general path, within a few ulps of
// the sums' magnitude (for the Hessian, the rows' largest elements summed), and the same
// failing row; the two builds agree with each other as well.
TEST_P(RowRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted, c.counted, c.design, c.offsets);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows), 16);
}

// Packed rows are taken as the stored rows are: the same rows in runs, the same rows
// failing, and the same sums (the Hessian's too) to the last bit, in either build.
TEST_P(RowRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted, c.counted, c.design, c.offsets);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RowRunCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The gradient of a pass taken in runs is the derivative of its objective: central
// differences of the objective in every parameter, in both builds, for rows with weights,
// rows of weight 1 with and without frequencies, rows whose lambdas lie about 700 and
// 706 apart, and rows with offsets.
TEST(RowRuns, GradientIsTheDerivativeOfTheObjective)
{
    struct Case {
        int32_t K;
        bool weighted, counted, offsets = false;
    };
    for (const Case c : {Case{1, true, true}, Case{2, true, true}, Case{3, true, true}, Case{1, false, true}, Case{2, false, true},
                         Case{2, false, false}, Case{2, true, true, true}, Case{2, false, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "K " << c.K << " weighted " << c.weighted << " counted " << c.counted
                                          << " offsets " << c.offsets);
        RowRuns runs(c.K, c.weighted, c.counted, Design::NONE, c.offsets);
        std::vector<StoredRow> rows = runtest::withOffsets(c.weighted ? weightedRows(ordinaryRows(26)) : ordinaryRows(27));
        rows[5].f = 3.0;
        rows[8] = row(70.0, 0.0);
        rows[11] = row(70.3, 0.0);
        runtest::expectGradientIsTheDerivative(runs, rows);
    }
}

// The Hessian of a pass taken in runs, every row in them, is the derivative of its
// gradient: central differences of the general path's gradient in every parameter, in
// both builds; with weights, a frequency and rows where one component's term underflows,
// and with offsets.
TEST(RowRuns, HessianIsTheDerivativeOfTheGradient)
{
    for (const auto& [K, offsets] : {std::pair{1, false}, {2, false}, {3, false}, {2, true}}) {
        SCOPED_TRACE(::testing::Message() << "K " << K << (offsets ? ", offsets" : ""));
        RowRuns runs(K, true, true, Design::NONE, offsets);
        std::vector<StoredRow> rows = runtest::withOffsets(
            withRows(weightedRows(ordinaryRows(26)), {{9, row(40.0, 0.0)}, {10, row(-30.0, 1.0)}}));
        rows[5].f = 3.0;
        runtest::expectHessianIsTheDerivative(runs, rows);
    }
}

// A single normal regression's passes in runs, every row in them, in both builds: the
// objective is minus its log likelihood sum nu log N(y; b0 + b1 x, phi / w), the
// component's log likelihood that sum itself, the gradient and Hessian those of the
// closed forms, written here in long double; with offsets o, of N(y; b0 + b1 x + o, phi / w).
TEST(RowRuns, OneComponentIsTheRegressionsClosedForms)
{
    for (const bool offsets : {false, true}) {
        SCOPED_TRACE(offsets ? "offsets" : "no offsets");
        RowRuns runs(1, true, true, Design::NONE, offsets);
        std::vector<StoredRow> rows = runtest::withOffsets(weightedRows(ordinaryRows(26)));
        rows[5].f = 3.0;
        rows[9].f = 0.5;
        const double* t = runs.theta();
        const long double phi = t[2];
        long double objective = 0, magnitude = 0;
        long double gradient[3] = {}, hessian[6] = {};  // packed: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2)
        for (const StoredRow& r : rows) {
            const long double v = phi / r.w, e = r.y - (t[0] + t[1] * r.x + (offsets ? r.offset : 0.0)), nu = r.f;
            const long double l = -0.5L * (e * e / v + std::log(2.0L * std::numbers::pi_v<long double> * v));
            objective -= nu * l;
            magnitude += nu * (std::fabs(l) + 1.0L);
            const long double x[2] = {1.0L, r.x};
            for (int i = 0; i < 2; ++i) {
                gradient[i] -= nu * (e / v) * x[i];
                for (int j = 0; j <= i; ++j) hessian[i * (i + 1) / 2 + j] += nu * x[i] * x[j] / v;
                hessian[3 + i] += nu * (e / v) * x[i] / phi;
            }
            gradient[2] -= nu * (e * e / v - 1.0L) / (2.0L * phi);
            hessian[5] += nu * (e * e / v - 0.5L) / (phi * phi);
        }
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(::testing::Message() << "feature word " << word);
            FeatureWordScope scope(word);
            const RowRuns::Sums at = runs.pass(rows, true);
            const runtest::HessianSums second = runs.hessianPass(rows, true);
            ASSERT_EQ(at.inRuns, static_cast<int64_t>(rows.size()));
            ASSERT_EQ(second.sums.inRuns, static_cast<int64_t>(rows.size()));
            const double scale = static_cast<double>(magnitude);
            EXPECT_NEAR(at.objective, static_cast<double>(objective), 1e-14 * scale);
            EXPECT_NEAR(at.componentLogLik[0], -static_cast<double>(objective), 1e-14 * scale);
            EXPECT_NEAR(second.sums.objective, static_cast<double>(objective), 1e-14 * scale);
            for (size_t j = 0; j < 3; ++j) {
                const double g = static_cast<double>(gradient[j]);
                EXPECT_NEAR(at.gradient[j], g, 1e-13 * scale) << j;
                EXPECT_NEAR(second.sums.gradient[j], g, 1e-13 * scale) << j;
            }
            for (size_t e = 0; e < 6; ++e)
                EXPECT_NEAR(second.hessian[e], static_cast<double>(hessian[e]), 1e-13 * scale) << e;
        }
    }
}

// The plain row path, which evaluates each row that ends a run, gives the general path's
// sums and leaves its last row's values, for one component as for two: rows with
// weights, frequencies, rows left out and rows invalid for the model, with and without
// offsets.
TEST(RowRuns, PlainRowsAreTheGeneralPaths)
{
    const std::vector<StoredRow> rows = runtest::withOffsets(
        withRows(weightedRows(ordinaryRows(17)),
                 {{2, row(1.0, 0.5, 2.5, 3.0)}, {4, row(1.0, 0.5, 0.0)}, {7, row(0.3, 0.1, 1.0, 1.0, 0)}, {16, row(2.0, 0.2, 1.0, 0.5)}}));
    for (const auto& [K, offsets] : {std::pair{1, false}, {2, false}, {1, true}, {2, true}}) {
        SCOPED_TRACE(::testing::Message() << "K " << K << (offsets ? ", offsets" : ""));
        RowRuns runs(K, true, true, Design::NONE, offsets);
        const RowRuns::Sums general = runs.pass(rows, false);
        const std::vector<double> generalLast = runs.lastRowValues();
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(::testing::Message() << "feature word " << word);
            FeatureWordScope scope(word);
            const RowRuns::Sums plain = runs.plainRowsPass(rows);
            EXPECT_EQ(plain.inRuns, 0);
            expectSumsAgree(plain, general, runs.magnitudes(rows), 4);
            const std::vector<double> last = runs.lastRowValues();
            for (size_t i = 0; i < last.size(); ++i)
                EXPECT_TRUE(buildsAgree(last[i], generalLast[i], std::fabs(generalLast[i]) + 1.0, 4)) << i;
        }
    }
}

// A run stops at the first row that is not ordinary and takes nothing in a pass of
// another shape.
TEST(RowRuns, StopAtTheFirstRowThatIsNotOrdinary)
{
    RowRuns runs(2);
    WorkerContext& w = runs.worker();
    const std::vector<StoredRow> rows = withRows(ordinaryRows(8), {{3, row(1.0, 0.5, 0.0)}});
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 3);
    EXPECT_EQ(likPlainRowRun(&w, block + 4 * kWidth, 4, kWidth), 4);
    EXPECT_EQ(likPlainRowRun(&w, block, 0, kWidth), 0);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, 24), 0);  // rows narrower than the row buffer's slots
    // A Hessian pass prepared as one goes in runs; not one of a fit without a Hessian.
    w.task = TASK_HESSIAN;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 3);
    w.workspace->hessianCapacity -= 1;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
    w.workspace->hessianCapacity += 1;
    w.task = TASK_GRADIENT;
    likPreparePass(&w);
    w.workspace->passPrepared = 0;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
}

// A packed row holds the doubles the runs read that vary from row to row, and no other:
// with a weight, the response, weight, frequency and design (one range of the stored
// row, 0 to 40) in 40 bytes; without one, the response (0) and the frequency and design
// (16 to 40) in 32 bytes; without a frequency either, the response and the design (24 to
// 40) in 24. A design whose first column is the intercept leaves that column (24) out,
// down to the response and x in 16 bytes; one without an intercept keeps it. The
// model's mark (40) is never packed: it is checked. Components of one model share their
// slots.
TEST(RowRuns, PackingHoldsTheSlotsTheRunsRead)
{
    struct Expected {
        int32_t K;
        bool weighted, counted;
        Design design;
        int64_t width;
        std::vector<LikRunRange> ranges;
        std::vector<int64_t> ones;
    };
    const Expected cases[] = {
        {2, true, true, Design::NONE, 40, {{0, 0, 40}}, {}},
        {3, true, true, Design::NONE, 40, {{0, 0, 40}}, {}},
        {2, false, true, Design::NONE, 32, {{0, 0, 8}, {16, 8, 24}}, {}},
        {2, false, false, Design::NONE, 24, {{0, 0, 8}, {24, 8, 16}}, {}},
        {3, false, false, Design::NO_INTERCEPT, 24, {{0, 0, 8}, {24, 8, 16}}, {}},
        {2, true, true, Design::INTERCEPT, 32, {{0, 0, 24}, {32, 24, 8}}, {24}},
        {2, false, false, Design::INTERCEPT, 16, {{0, 0, 8}, {32, 8, 8}}, {24}},
        {5, false, true, Design::INTERCEPT, 24, {{0, 0, 8}, {16, 8, 8}, {32, 16, 8}}, {24}},
    };
    const auto packRow = [](const LikRunPacking& packing, const StoredRow& stored) {
        std::vector<uint8_t> packed(static_cast<size_t>(packing.width), 0xAB);
        likPackRow(packing, reinterpret_cast<const uint8_t*>(&stored), packed.data());
        return packed;
    };
    const auto at = [](const std::vector<uint8_t>& packed, int64_t offset) {
        double value;
        std::memcpy(&value, packed.data() + offset, sizeof value);
        return value;
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(::testing::Message() << "K " << e.K << (e.weighted ? " weighted" : "") << (e.counted ? " counted" : "")
                                          << " design " << static_cast<int>(e.design));
        RowRuns runs(e.K, e.weighted, e.counted, e.design);
        likPreparePass(&runs.worker());
        LikRunPacking packing;
        ASSERT_TRUE(likRunPacking(&runs.worker(), kWidth, &packing));
        EXPECT_EQ(packing.storedWidth, kWidth);
        EXPECT_EQ(packing.width, e.width);
        ASSERT_EQ(packing.count, static_cast<int32_t>(e.ranges.size()));
        for (int32_t i = 0; i < packing.count; ++i) {
            const LikRunRange& r = packing.range[i];
            EXPECT_EQ(r.from, e.ranges[static_cast<size_t>(i)].from) << i;
            EXPECT_EQ(r.to, e.ranges[static_cast<size_t>(i)].to) << i;
            EXPECT_EQ(r.bytes, e.ranges[static_cast<size_t>(i)].bytes) << i;
        }
        EXPECT_EQ(std::vector<int64_t>(packing.one, packing.one + packing.ones), e.ones);
        EXPECT_EQ(std::vector<int64_t>(packing.mark, packing.mark + packing.marks), std::vector<int64_t>{40});
        EXPECT_EQ(packing.responseAt, 0);
        EXPECT_TRUE(likSamePacking(packing, packing));

        // A row packed: its slots in their places, every byte of the packed row written.
        const StoredRow stored = row(1.5, -0.25, 2.0, 3.0);
        std::vector<uint8_t> packed = packRow(packing, stored);
        EXPECT_EQ(at(packed, 0), 1.5);
        EXPECT_EQ(at(packed, packing.width - 8), -0.25);
        if (e.weighted) {
            EXPECT_EQ(at(packed, 8), 2.0);
        }
        std::vector<uint8_t> again(static_cast<size_t>(packing.width), 0x00);
        likPackRow(packing, reinterpret_cast<const uint8_t*>(&stored), again.data());
        EXPECT_EQ(packed, again);
        // A row invalid for the model, and with an intercept a row whose intercept's slot
        // holds anything but 1, is packed with a missing response and its other values.
        EXPECT_TRUE(engIsMissing(at(packRow(packing, row(1.5, -0.25, 2.0, 3.0, 0)), 0)));
        for (const double first : {1.25, -1.0, 0.0, kNaN}) {
            StoredRow other = stored;
            other.one = first;
            packed = packRow(packing, other);
            EXPECT_EQ(engIsMissing(at(packed, 0)), e.design == Design::INTERCEPT) << first;
            EXPECT_EQ(at(packed, packing.width - 8), -0.25);
        }

        // Packings that check other slots are not the same.
        for (int32_t change = 0; change < 3; ++change) {
            LikRunPacking other = packing;
            if (change == 0) other.mark[0] += 1;
            if (change == 1) other.ones = packing.ones == 0 ? 1 : 0;
            if (change == 2) other.responseAt += 8;
            EXPECT_FALSE(likSamePacking(other, packing)) << change;
        }
        // The Hessian pass's packing is the gradient pass's: the worker's packed rows serve
        // both.
        runs.worker().task = TASK_HESSIAN;
        likPreparePass(&runs.worker());
        LikRunPacking hessian;
        ASSERT_TRUE(likRunPacking(&runs.worker(), kWidth, &hessian));
        EXPECT_TRUE(likSamePacking(hessian, packing));
        // A packing that does not check the model's mark holds no rows of the pass.
        const std::vector<uint8_t> good = packRow(packing, stored);
        EXPECT_EQ(likPackedRowRun(&runs.worker(), packing, good.data(), 1), 1);
        LikRunPacking unchecked = packing;
        unchecked.marks = 0;
        EXPECT_EQ(likPackedRowRun(&runs.worker(), unchecked, good.data(), 1), 0);
        // Nor does a pass that has ended, or a count of no rows.
        EXPECT_EQ(likPackedRowRun(&runs.worker(), packing, good.data(), 0), 0);
        runs.worker().workspace->passPrepared = 0;
        EXPECT_EQ(likPackedRowRun(&runs.worker(), packing, good.data(), 1), 0);
        // A pass of another kind has no packing, and takes no packed rows.
        runs.worker().task = TASK_SCORE;
        EXPECT_FALSE(likRunPacking(&runs.worker(), kWidth, &packing));
        EXPECT_EQ(likPackedRowRun(&runs.worker(), packing, good.data(), 1), 0);
    }
}

// A row whose intercept's slot does not hold 1, under a design with an intercept, is
// packed with a missing response: a packed run ends at it and the general path takes it
// from the stored row, so that the sums are still those of the general path (within a few
// ulps, in both builds), the packed runs taking those rows fewer than the stored runs.
TEST(RowRuns, PackedRowsWhoseInterceptIsNotOneGoTheGeneralWay)
{
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        RowRuns runs(2, weighted, true, Design::INTERCEPT);
        std::vector<StoredRow> rows = ordinaryRows(41);
        rows[9].one = 1.25;
        rows[30].one = -0.5;
        const RowRuns::Sums magnitude = runs.magnitudes(rows);
        const RowRuns::Sums general = runs.pass(rows, false);
        for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(::testing::Message() << "word " << word);
            FeatureWordScope scope(word);
            const RowRuns::Sums stored = runs.pass(rows, true), packed = runs.packedPass(rows);
            EXPECT_EQ(stored.inRuns, 41);
            EXPECT_EQ(packed.inRuns, 39);
            expectSumsAgree(packed, general, magnitude);
            const runtest::HessianSums hessian = runs.hessianPass(rows, true, true);
            EXPECT_EQ(hessian.sums.inRuns, 39);
            expectSumsAgree(hessian.sums, general, magnitude, 16);
        }
    }
}

// The row runs take the build the word chooses. Over a long block the two builds' sums
// differ in their last bits (the full build adds four rows at once in vector lanes);
// a word without AVX2 gives the bits of the generic build, taken on a word with no wide
// feature at all, and the full set 0x117FF those of the full build.
TEST(RowRuns, StubCallsTheBuildTheWordChooses)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "the processor cannot run the full build";
    RowRuns runs(2);
    const std::vector<StoredRow> rows = ordinaryRows(203);
    const auto bits = [](const RowRuns::Sums& s) {
        std::vector<double> v = s.gradient;
        v.push_back(s.objective);
        v.insert(v.end(), s.componentLogLik.begin(), s.componentLogLik.end());
        return v;
    };
    const std::vector<double> generic = bits(runsWith(runs, rows, ENG_CPU_SSE2));
    const std::vector<double> full = bits(runsWith(runs, rows, engDetectProcessorFeatures()));
    ASSERT_NE(generic, full) << "the block does not tell the builds apart";
    EXPECT_EQ(bits(runsWith(runs, rows, ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_AVX2)), generic);
    EXPECT_EQ(bits(runsWith(runs, rows, ENG_CPU_FULL_VECTOR_SET)), full);
}

// So do the Hessian runs: their Hessian's bits are the generic build's on a word without
// AVX2 and the full build's on the full set.
TEST(RowRuns, HessianStubCallsTheBuildTheWordChooses)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "the processor cannot run the full build";
    RowRuns runs(2);
    const std::vector<StoredRow> rows = ordinaryRows(203);
    const auto hessianWith = [&](uint32_t word) {
        FeatureWordScope scope(word);
        return runs.hessianPass(rows, true).hessian;
    };
    const std::vector<double> generic = hessianWith(ENG_CPU_SSE2);
    const std::vector<double> full = hessianWith(engDetectProcessorFeatures());
    ASSERT_NE(generic, full) << "the block does not tell the builds apart";
    EXPECT_EQ(hessianWith(ENG_CPU_FULL_VECTOR_SET & ~ENG_CPU_AVX2), generic);
    EXPECT_EQ(hessianWith(ENG_CPU_FULL_VECTOR_SET), full);
}

// The link a run takes each family's rows through: a power link of power below epsilon
// in magnitude is the log link, a cumulative link of a family of a single response its
// ordinary counterpart (every such family takes every link of a single response), and
// the category and cluster families' other links go a row at a time.
TEST(RunLinks, EachFamilyTakesItsLinks)
{
    constexpr double kEpsilon = 1e-13;
    struct Case {
        LikRunFamily family;
        uint32_t link;
        double power;
        bool taken;
        uint32_t runs;  // the link the run takes, when taken
    };
    const Case cases[] = {
        {LIK_RUN_NORMAL, LINK_IDENTITY, 0.0, true, LINK_IDENTITY},
        {LIK_RUN_NORMAL, LINK_LOG, 0.0, true, LINK_LOG},
        {LIK_RUN_LINKED_NORMAL, LINK_CLOGLOG, 0.0, true, LINK_CLOGLOG},
        {LIK_RUN_NORMAL, LINK_POWER, 1e-14, true, LINK_LOG},
        {LIK_RUN_LOGNORMAL, LINK_IDENTITY, 0.0, true, LINK_IDENTITY},
        {LIK_RUN_LOGNORMAL, LINK_RECIPROCAL, 0.0, true, LINK_RECIPROCAL},
        {LIK_RUN_T, LINK_RECIPROCAL_SQUARE, 0.0, true, LINK_RECIPROCAL_SQUARE},
        {LIK_RUN_T, LINK_LOGIT, 0.0, true, LINK_LOGIT},
        {LIK_RUN_BETA_BINOMIAL, LINK_PROBIT, 0.0, true, LINK_PROBIT},
        {LIK_RUN_BETA_BINOMIAL, LINK_IDENTITY, 0.0, true, LINK_IDENTITY},
        {LIK_RUN_BETA_BINOMIAL, LINK_RECIPROCAL, 0.0, true, LINK_RECIPROCAL},
        {LIK_RUN_BETA, LINK_PROBIT, 0.0, true, LINK_PROBIT},
        {LIK_RUN_BETA, LINK_CUMULATIVE_LOGIT, 0.0, true, LINK_LOGIT},
        {LIK_RUN_T, LINK_CUMULATIVE_LOGLOG, 0.0, true, LINK_LOGLOG},
        {LIK_RUN_BINOMIAL, LINK_CUMULATIVE_LOGIT, 0.0, true, LINK_LOGIT},
        {LIK_RUN_FOLDED_NORMAL, LINK_LOG, 0.0, true, LINK_LOG},
        {LIK_RUN_FOLDED_NORMAL, LINK_GENERALIZED_LOGIT, 0.0, false, 0},
        {LIK_RUN_GENERALIZED_POISSON, LINK_IDENTITY, 0.0, true, LINK_IDENTITY},
        {LIK_RUN_GENERALIZED_POISSON, LINK_POWER, 1e-14, true, LINK_LOG},
        {LIK_RUN_TRUNCATED_NORMAL, LINK_RECIPROCAL_SQUARE, 0.0, true, LINK_RECIPROCAL_SQUARE},
        {LIK_RUN_TRUNCATED_LOGNORMAL, LINK_LOGIT, 0.0, true, LINK_LOGIT},
        {LIK_RUN_TRUNCATED_LOGNORMAL, LINK_CUMULATIVE_PROBIT, 0.0, true, LINK_PROBIT},
        {LIK_RUN_POISSON, LINK_POWER, 0.5, true, LINK_POWER},
        {LIK_RUN_POISSON, LINK_POWER, 1e-14, true, LINK_LOG},
        {LIK_RUN_POISSON, LINK_POWER, -1e-14, true, LINK_LOG},
        {LIK_RUN_POISSON, LINK_PROBIT, 0.0, true, LINK_PROBIT},
        {LIK_RUN_TRUNCATED_POISSON, LINK_IDENTITY, 0.0, true, LINK_IDENTITY},
        {LIK_RUN_TRUNCATED_POISSON, LINK_RECIPROCAL, 0.0, true, LINK_RECIPROCAL},
        {LIK_RUN_EXPONENTIAL, LINK_LOG, 0.0, true, LINK_LOG},
        {LIK_RUN_BINOMIAL, LINK_LOGIT, 0.0, true, LINK_LOGIT},
        {LIK_RUN_BINOMIAL, LINK_PROBIT, 0.0, true, LINK_PROBIT},
        {LIK_RUN_BINARY, LINK_IDENTITY, 0.0, true, LINK_IDENTITY},
        {LIK_RUN_BINARY, LINK_LOGLOG, 0.0, true, LINK_LOGLOG},
        {LIK_RUN_BINOMIAL, LINK_POWER, 0.5, true, LINK_POWER},
        {LIK_RUN_BINOMIAL, LINK_RECIPROCAL, 0.0, true, LINK_RECIPROCAL},
        {LIK_RUN_GAMMA, LINK_RECIPROCAL_SQUARE, 0.0, true, LINK_RECIPROCAL_SQUARE},
        {LIK_RUN_WEIBULL, LINK_POWER, 0.0, true, LINK_LOG},
        {LIK_RUN_NEGATIVE_BINOMIAL, LINK_IDENTITY, 0.0, true, LINK_IDENTITY},
        {LIK_RUN_INVERSE_GAUSSIAN, LINK_LOGIT, 0.0, true, LINK_LOGIT},
        {LIK_RUN_GAMMA, LINK_PROBIT, 0.0, true, LINK_PROBIT},
        {LIK_RUN_BINARY, LINK_CUMULATIVE_PROBIT, 0.0, true, LINK_PROBIT},
        {LIK_RUN_WEIBULL, LINK_CUMULATIVE_CLOGLOG, 0.0, true, LINK_CLOGLOG},
        {LIK_RUN_TRUNCATED_EXPONENTIAL, LINK_LOGLOG, 0.0, true, LINK_LOGLOG},
        {LIK_RUN_TRUNCATED_NEGATIVE_BINOMIAL, LINK_CUMULATIVE_LOGIT, 0.0, true, LINK_LOGIT},
        {LIK_RUN_GEOMETRIC, LINK_RECIPROCAL_SQUARE, 0.0, true, LINK_RECIPROCAL_SQUARE},
        {LIK_RUN_EXPONENTIAL, LINK_GENERALIZED_LOGIT, 0.0, false, 0},
        {LIK_RUN_NEGATIVE_BINOMIAL, LINK_GENERALIZED_LOGIT, 0.0, false, 0},
        {LIK_RUN_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 0.0, true, LINK_CUMULATIVE_LOGIT},
        {LIK_RUN_MULTINOMIAL, LINK_PROBIT, 0.0, false, 0},
        {LIK_RUN_BINOMIAL_CLUSTER, LINK_PROBIT, 0.0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "family " << c.family << " link " << c.link << " power " << c.power);
        uint32_t runs = 0xFFFFFFFFu;
        EXPECT_EQ(likRunLink(c.family, c.link, c.power, kEpsilon, &runs), c.taken);
        if (c.taken) {
            EXPECT_EQ(runs, c.runs);
        }
    }
}

}  // namespace
