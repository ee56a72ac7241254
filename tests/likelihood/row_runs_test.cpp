// Runs of plain rows read in place from a block of stored rows, in both builds of their
// kernel, against the general path: for a table of blocks (ordinary rows, rows the fit
// leaves out, weights other than 1, rows invalid for the model, frequencies, components
// far apart, missing values that fail the row) the worker's way of taking a block (runs,
// and the general path for each row that ends one) gives the objective, gradient and
// component log likelihoods that evaluating every row the general way gives, within a
// few ulps of the sums' magnitude, and fails at the same row; so do the two builds
// against each other.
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
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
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

// Two or three normal regressions on (1, x) with their own variances and constant
// mixing: the shape whose passes go in runs.
class RowRuns {
public:
    // With weighted false the rows' weight slot is not the worker's weight: every row has
    // weight 1.
    explicit RowRuns(int32_t K, bool weighted = true)
        : K_(K), p_(3 * K + K - 1), f_(K, 3 * K + K - 1, K), model_(liktest::makeModel(DIST_NORMAL, LINK_IDENTITY))
    {
        const size_t k = static_cast<size_t>(K);
        arrays_.assign(7 * k, 0.0);
        gradient_.assign(static_cast<size_t>(p_), 0.0);
        scales_.assign(3 * k, 0.0);
        model_.hasScale = 1;
        model_.meanParams = 2;
        model_.currentComponents = K;
        model_.modelIndex = 1;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        ThreadWorkspace& ws = f_.workspace;
        double* a = arrays_.data();
        for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                               &ws.inversePrior, &ws.posterior}) {
            *array = a;
            a += K;
        }
        ws.gradient = gradient_.data();
        WorkerContext& w = f_.worker;
        w.row = reinterpret_cast<uint8_t*>(&buffer_);
        w.rowBytes = kWidth;
        w.response = &buffer_.y;
        w.weight = weighted ? &buffer_.w : nullptr;
        w.frequency = &buffer_.f;
        w.x = &buffer_.one;
        w.valid = buffer_.valid;
        w.task = TASK_GRADIENT;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.scaleOffset = 2 * K + c;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(c)];
            b.modelIndex = 0;
        }
        // Regressions 1 + 2x, -1 - x and 3 + 0.5x with variances 1, 1.5 and 0.7; mixing
        // logits 0.3 and -0.2 against the last component.
        const double means[] = {1.0, 2.0, -1.0, -1.0, 3.0, 0.5}, variances[] = {1.0, 1.5, 0.7}, logits[] = {0.3, -0.2};
        double* theta = f_.parameters.get();
        for (int32_t c = 0; c < K; ++c) {
            theta[2 * c] = means[2 * c];
            theta[2 * c + 1] = means[2 * c + 1];
            theta[2 * K + c] = variances[c];
        }
        double total = 1.0;
        for (int32_t j = 0; j < K - 1; ++j) total += std::exp(logits[j]);
        for (int32_t j = 0; j < K - 1; ++j) {
            theta[3 * K + j] = logits[j];
            f_.priorMixing[static_cast<size_t>(j)] = std::exp(logits[j]) / total;
        }
        f_.priorMixing[static_cast<size_t>(K - 1)] = 1.0 / total;
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
    }

    // The sums of a pass over the rows and the status of each row the general path took.
    struct Sums {
        double objective = 0.0;
        std::vector<double> gradient, componentLogLik;
        std::vector<Status> statuses;  // by row; 0 for the rows a run took
    };

    // The rows as the worker takes a block: in runs, each row that ends one the general
    // way, until a row fails; or, with `runs` false, every row the general way.
    Sums pass(const std::vector<StoredRow>& rows, bool runs)
    {
        clear();
        likPreparePass(&f_.worker);
        EXPECT_EQ(f_.workspace.plainRows, 2);
        if (!runs) f_.workspace.plainRows = 0;
        Sums sums;
        const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
        const int64_t n = static_cast<int64_t>(rows.size());
        for (int64_t r = 0; r < n; ++r) {
            if (runs) {
                const int64_t taken = likPlainRowRun(&f_.worker, block + r * kWidth, n - r, kWidth);
                sums.statuses.insert(sums.statuses.end(), static_cast<size_t>(taken), 0);
                r += taken;
                if (r == n) break;
            }
            std::memcpy(&buffer_, block + r * kWidth, kWidth);
            const Status s = likObservationLogLikelihood(&f_.worker);
            sums.statuses.push_back(s);
            if (s != 0) break;
        }
        f_.workspace.passPrepared = 0;
        sums.objective = f_.workspace.objective;
        sums.gradient = gradient_;
        sums.componentLogLik.assign(f_.workspace.componentLogLik, f_.workspace.componentLogLik + K_);
        return sums;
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
    // derivative and scale derivative, then the row's log likelihood and sigma.
    std::vector<double> lastRowValues() const
    {
        const ThreadWorkspace& ws = f_.workspace;
        std::vector<double> values;
        for (int32_t k = 0; k < K_; ++k) {
            const ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            values.insert(values.end(), {ws.logDensity[k], ws.logJoint[k], ws.relWeight[k], b.eta, b.d1, b.scaleScratch[0]});
        }
        values.insert(values.end(), {ws.logLik, ws.sigma});
        return values;
    }

    WorkerContext& worker() { return f_.worker; }
    int32_t parameters() const { return p_; }

private:
    void clear()
    {
        f_.workspace.objective = 0.0;
        std::fill(gradient_.begin(), gradient_.end(), 0.0);
        std::fill(f_.workspace.componentLogLik, f_.workspace.componentLogLik + K_, 0.0);
    }

    int32_t K_, p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    StoredRow buffer_{};
    std::vector<double> arrays_, gradient_, scales_;
};

struct RunCase {
    const char* name;
    int32_t K;
    std::vector<StoredRow> rows;
    bool weighted = true;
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
    {"unweighted", 2, ordinaryRows(23), false},
    {"unweighted_three_components", 3, ordinaryRows(23), false},
    {"unweighted_long_block", 2, ordinaryRows(203), false},
    {"unweighted_invalid_and_far_apart", 2,
     withRows(ordinaryRows(15), {{2, row(1.0, 0.5, 1.0, 1.0, 0)}, {6, row(60.0, 0.0)}, {7, row(1.0e3, -2.0, 1.0, 2.0)}}),
     false},
    {"unweighted_missing_response_fails", 2, withRows(ordinaryRows(12), {{10, row(MISSING_DOT, 0.5)}}), false},
};

class RowRunCases : public ::testing::TestWithParam<RunCase> {};

// The sums of the worker's way of taking the rows with the build that the word picks.
RowRuns::Sums runsWith(RowRuns& runs, const std::vector<StoredRow>& rows, uint32_t word)
{
    FeatureWordScope scope(word);
    return runs.pass(rows, true);
}

void expectSumsAgree(const RowRuns::Sums& a, const RowRuns::Sums& b, const RowRuns::Sums& magnitude)
{
    ASSERT_EQ(a.statuses.size(), b.statuses.size());
    for (size_t r = 0; r < a.statuses.size(); ++r) EXPECT_EQ(a.statuses[r] != 0, b.statuses[r] != 0) << r;
    if (a.statuses.back() != 0) {
        // A failed row leaves the objective missing either way.
        EXPECT_TRUE(engIsMissing(a.objective));
        EXPECT_TRUE(engIsMissing(b.objective));
        return;
    }
    EXPECT_TRUE(buildsAgree(a.objective, b.objective, magnitude.objective));
    for (size_t j = 0; j < a.gradient.size(); ++j) EXPECT_TRUE(buildsAgree(a.gradient[j], b.gradient[j], magnitude.gradient[j])) << j;
    for (size_t k = 0; k < a.componentLogLik.size(); ++k)
        EXPECT_TRUE(buildsAgree(a.componentLogLik[k], b.componentLogLik[k], magnitude.componentLogLik[k])) << k;
}

TEST_P(RowRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted);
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

// After a block taken whole in runs, the workspace and the blocks hold the last row's
// values as the general path leaves them, to the last bits but those of the vector
// exponential and logarithm in the full build.
TEST_P(RowRunCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const RunCase& c = GetParam();
    RowRuns runs(c.K, c.weighted);
    const RowRuns::Sums general = runs.pass(c.rows, false);
    if (general.statuses.back() != 0) GTEST_SKIP() << "the block fails";
    const std::vector<double> expected = runs.lastRowValues();
    for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        runsWith(runs, c.rows, word);
        const std::vector<double> values = runs.lastRowValues();
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_TRUE(buildsAgree(values[i], expected[i], std::fabs(expected[i]) + 1.0, 4)) << "word " << word << " value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, RowRunCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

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
    w.task = TASK_HESSIAN;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
    w.task = TASK_GRADIENT;
    w.workspace->passPrepared = 0;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
}

}  // namespace
