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
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stored row: response, weight, frequency, the design (intercept and x), the model's
// validity mark; 48 bytes, as the worker's row buffer lays them out.
struct StoredRow {
    double y, w, f, one, x;
    uint8_t valid[8];
};
constexpr int64_t kWidth = sizeof(StoredRow);
static_assert(kWidth == 48);

StoredRow row(double y, double x, double w = 1.0, double f = 1.0, uint8_t valid = 1)
{
    return {y, w, f, 1.0, x, {valid, 0, 0, 0, 0, 0, 0, 0}};
}

// Two to five normal regressions on (1, x) with their own variances and constant
// mixing: the shape whose passes go in runs.
class RowRuns {
public:
    // With weighted false the rows' weight slot is not the worker's weight: every row has
    // weight 1; with counted false neither is their frequency slot: every row counts once.
    explicit RowRuns(int32_t K, bool weighted = true, bool counted = true)
        : K_(K), p_(3 * K + K - 1), f_(K, 3 * K + K - 1, K), model_(liktest::makeModel(DIST_NORMAL, LINK_IDENTITY))
    {
        const size_t k = static_cast<size_t>(K);
        scales_.assign(3 * k, 0.0);
        descriptors_ = runtest::regressionDescriptors(K, true);
        runtest::lendHessian(f_.workspace, hessian_, descriptors_);
        model_.hasScale = 1;
        model_.modelIndex = 1;
        runtest::fitRegressions(f_, model_, K, p_, arrays_, gradient_);
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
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
    Sums packedPass(const std::vector<StoredRow>& rows)
    {
        likPreparePass(&f_.worker);
        LikRunPacking packing;
        EXPECT_TRUE(likRunPacking(&f_.worker, kWidth, &packing));
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, true, &packing);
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
        const ThreadWorkspace& ws = f_.workspace;
        std::vector<double> values;
        for (int32_t k = 0; k < K_; ++k) {
            const ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            values.insert(values.end(), {ws.logDensity[k], ws.logJoint[k], ws.relWeight[k], b.eta, b.d1, b.scaleScratch[0],
                                         b.d2, b.scaleScratch[1], b.scaleScratch[2]});
        }
        values.insert(values.end(), {ws.logLik, ws.sigma});
        return values;
    }

    WorkerContext& worker() { return f_.worker; }
    int32_t parameters() const { return p_; }

private:
    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    StoredRow buffer_{};
    std::vector<double> arrays_, gradient_, scales_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
};

struct RunCase {
    const char* name;
    int32_t K;
    std::vector<StoredRow> rows;
    bool weighted = true;
    bool counted = true;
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

std::vector<StoredRow> withRows(std::vector<StoredRow> rows, std::initializer_list<std::pair<size_t, StoredRow>> changes)
{
    for (const auto& [at, changed] : changes) rows[at] = changed;
    return rows;
}

// The rows with weights 0.5 to 1.25 in turn, so that every group of four has weights
// other than 1.
std::vector<StoredRow> weightedRows(std::vector<StoredRow> rows)
{
    for (size_t i = 0; i < rows.size(); ++i) rows[i].w = 0.5 + 0.25 * static_cast<double>(i % 4);
    return rows;
}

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
    RowRuns runs(c.K, c.weighted, c.counted);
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
    RowRuns runs(c.K, c.weighted, c.counted);
    for (const bool hessian : {false, true}) {
        SCOPED_TRACE(hessian ? "Hessian pass" : "gradient pass");
        const auto pass = [&](bool inRuns) { return hessian ? runs.hessianPass(c.rows, inRuns).sums : runs.pass(c.rows, inRuns); };
        if (pass(false).statuses.back() != 0) GTEST_SKIP() << "the block fails";
        const std::vector<double> expected = runs.lastRowValues();
        for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            FeatureWordScope scope(word);
            pass(true);
            const std::vector<double> values = runs.lastRowValues();
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_TRUE(buildsAgree(values[i], expected[i], std::fabs(expected[i]) + 1.0, 4))
                    << "word " << word << " value " << i;
        }
    }
}

// The Hessian pass of the same blocks in runs: in both builds the objective, gradient,
// component log likelihoods and packed Hessian of the general path, within a few ulps of
// the sums' magnitude (for the Hessian, the rows' largest elements summed), and the same
// failing row; the two builds agree with each other as well.
TEST_P(RowRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted, c.counted);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows), 16);
}

// Packed rows are taken as the stored rows are: the same rows in runs, the same rows
// failing, and the same sums (the Hessian's too) to the last bit, in either build.
TEST_P(RowRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted, c.counted);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RowRunCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The gradient of a pass taken in runs is the derivative of its objective: central
// differences of the objective in every parameter, in both builds, for rows with weights,
// rows of weight 1 with and without frequencies, and rows whose lambdas lie about 700 and
// 706 apart.
TEST(RowRuns, GradientIsTheDerivativeOfTheObjective)
{
    struct Case {
        int32_t K;
        bool weighted, counted;
    };
    for (const Case c : {Case{2, true, true}, Case{3, true, true}, Case{2, false, true}, Case{2, false, false}}) {
        SCOPED_TRACE(::testing::Message() << "K " << c.K << " weighted " << c.weighted << " counted " << c.counted);
        RowRuns runs(c.K, c.weighted, c.counted);
        std::vector<StoredRow> rows = c.weighted ? weightedRows(ordinaryRows(26)) : ordinaryRows(27);
        rows[5].f = 3.0;
        rows[8] = row(70.0, 0.0);
        rows[11] = row(70.3, 0.0);
        runtest::expectGradientIsTheDerivative(runs, rows);
    }
}

// The Hessian of a pass taken in runs, every row in them, is the derivative of its
// gradient: central differences of the general path's gradient in every parameter, in
// both builds; with weights, a frequency and rows where one component's term underflows.
TEST(RowRuns, HessianIsTheDerivativeOfTheGradient)
{
    for (const int32_t K : {2, 3}) {
        SCOPED_TRACE(::testing::Message() << "K " << K);
        RowRuns runs(K);
        std::vector<StoredRow> rows = withRows(weightedRows(ordinaryRows(26)), {{9, row(40.0, 0.0)}, {10, row(-30.0, 1.0)}});
        rows[5].f = 3.0;
        runtest::expectHessianIsTheDerivative(runs, rows);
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

// A packed row holds the slots the runs read and no other: with a weight, the response,
// weight, frequency and design (one range of the stored row, 0 to 40) and the model's
// mark (40) in 48 bytes; without one, the response (0), frequency and design (16 to 40)
// and the mark in 40 bytes; without a frequency either, the response, the design (24 to
// 40) and the mark in 32 bytes. Components of one model share their slots.
TEST(RowRuns, PackingHoldsTheSlotsTheRunsRead)
{
    struct Expected {
        int32_t K;
        bool weighted, counted;
        int64_t width;
        std::vector<LikRunRange> ranges;
    };
    const Expected cases[] = {
        {2, true, true, 48, {{0, 0, 40}, {40, 40, 1}}},
        {3, true, true, 48, {{0, 0, 40}, {40, 40, 1}}},
        {2, false, true, 40, {{0, 0, 8}, {16, 8, 24}, {40, 32, 1}}},
        {2, false, false, 32, {{0, 0, 8}, {24, 8, 16}, {40, 24, 1}}},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(::testing::Message() << "K " << e.K << (e.weighted ? " weighted" : "") << (e.counted ? " counted" : ""));
        RowRuns runs(e.K, e.weighted, e.counted);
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
        EXPECT_TRUE(likSamePacking(packing, packing));
        // A row packed: its slots in their places, the rest of the packed row zero.
        const StoredRow stored = row(1.5, -0.25, 2.0, 3.0);
        std::vector<uint8_t> packed(static_cast<size_t>(packing.width), 0xAB);
        likPackRow(packing, reinterpret_cast<const uint8_t*>(&stored), packed.data());
        double y = 0.0, x = 0.0;
        std::memcpy(&y, packed.data(), sizeof y);
        std::memcpy(&x, packed.data() + packing.range[packing.count - 2].to + packing.range[packing.count - 2].bytes - 8, sizeof x);
        EXPECT_EQ(y, 1.5);
        EXPECT_EQ(x, -0.25);
        EXPECT_EQ(packed[static_cast<size_t>(packing.range[packing.count - 1].to)], 1);
        for (int64_t b = packing.range[packing.count - 1].to + 1; b < packing.width; ++b) EXPECT_EQ(packed[static_cast<size_t>(b)], 0) << b;
        // A pass of another kind has no packing, and takes no packed rows.
        runs.worker().task = TASK_SCORE;
        EXPECT_FALSE(likRunPacking(&runs.worker(), kWidth, &packing));
        EXPECT_EQ(likPackedRowRun(&runs.worker(), packing, packed.data(), 1), 0);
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

}  // namespace
