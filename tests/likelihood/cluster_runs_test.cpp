// Runs of the binomial cluster model (two components sharing one logistic regression,
// their success probabilities mu + (1 - mu) pi and (1 - mu) pi depending on the first
// mixing probability pi) read in place from a block of stored rows, in both builds,
// against the general path: for a table of blocks (weights, frequencies, zero and
// missing weights, invalid rows, missing responses and trials, more events than trials,
// predictors far out) the worker's way of taking a block gives the objective, gradient
// and component log likelihoods of the general path within ulps of the sums' magnitude,
// and fails at the same row; the objective is the mixture log likelihood written here
// from the binomial probabilities (std::lgamma), the gradient its central differences;
// packed rows give the stored rows' sums to the bit.
#include <gtest/gtest.h>

#include <cmath>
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

// A stored row: events, weight, frequency, trials, the design (intercept and x), the
// model's validity mark; 56 bytes, as the worker's row buffer lays them out.
struct ClusterRow {
    double y, w, f, n, one, x;
    uint8_t valid[8];
};
constexpr int64_t kWidth = sizeof(ClusterRow);
static_assert(kWidth == 56);

ClusterRow row(double y, double n, double x, double w = 1.0, double f = 1.0, uint8_t valid = 1)
{
    return {y, w, f, n, 1.0, x, {valid, 0, 0, 0, 0, 0, 0, 0}};
}

// The binomial cluster model over (1, x) with constant mixing: the regression's
// intercept and slope, then the mixing logit.
class ClusterRuns {
public:
    explicit ClusterRuns(double logit = 0.3)
        : f_(2, 3, 2), model_(liktest::makeModel(DIST_BINOMIAL_CLUSTER, LINK_LOGIT))
    {
        model_.meanParams = 2;
        model_.currentComponents = 2;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        f_.state.modelType = MTYPE_BINC;
        runtest::lendComponentArrays(f_.workspace, arrays_, 2);
        gradient_.assign(3, 0.0);
        f_.workspace.gradient = gradient_.data();
        f_.worker.task = TASK_GRADIENT;
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
        w.trials = &buffer_.n;
        scratch_.assign(8, 0.0);
        for (int32_t k = 0; k < 2; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, k, 0, k, 0);
            b.modelIndex = 0;
            b.scaleOffset = -1;
            b.clusterScratch = scratch_.data() + 4 * k;
        }
        theta()[0] = -0.4;
        theta()[1] = 0.7;
        theta()[2] = logit;
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return 3; }
    WorkerContext& worker() { return f_.worker; }

    void mixFromLogits()
    {
        const double pi = 1.0 / (1.0 + std::exp(-theta()[2]));
        f_.priorMixing[0] = pi;
        f_.priorMixing[1] = 1.0 - pi;
        f_.jacobian[0] = pi * (1.0 - pi);
    }

    using Sums = runtest::PassSums;
    Sums pass(const std::vector<ClusterRow>& rows, bool runs) { return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs); }
    Sums packedPass(const std::vector<ClusterRow>& rows) { return runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows); }

    // The two success probabilities of a row.
    std::pair<long double, long double> successes(const ClusterRow& r)
    {
        const long double mu = 1.0L / (1.0L + std::exp(-(static_cast<long double>(theta()[0]) * r.one + theta()[1] * r.x)));
        const long double pi = f_.priorMixing[0];
        return {mu + (1 - mu) * pi, (1 - mu) * pi};
    }

    // Minus the rows' log likelihood, each row's times its frequency and its weight.
    double referenceObjective(const std::vector<ClusterRow>& rows)
    {
        long double total = 0.0L;
        for (const ClusterRow& r : rows) {
            const auto [q0, q1] = successes(r);
            const long double c = std::lgamma(r.n + 1.0L) - std::lgamma(r.y + 1.0L) - std::lgamma(r.n - r.y + 1.0L);
            const auto f = [&](long double q) { return std::exp(c + r.y * std::log(q) + (r.n - r.y) * std::log(1 - q)); };
            total -= r.f * r.w * std::log(f_.priorMixing[0] * f(q0) + f_.priorMixing[1] * f(q1));
        }
        return static_cast<double>(total);
    }

    // The scale of the rounding of each sum, up to the first row the general path fails:
    // the absolute values of the terms of each row's log densities and scores.
    Sums magnitudes(const std::vector<ClusterRow>& rows, const std::vector<Status>& statuses)
    {
        Sums total;
        total.gradient.assign(3, 0.0);
        total.componentLogLik.assign(2, 0.0);
        for (size_t i = 0; i < rows.size() && i < statuses.size() && statuses[i] == 0; ++i) {
            const ClusterRow& r = rows[i];
            if (!(r.w > 0.0) || r.valid[0] == 0) continue;
            const auto [q0, q1] = successes(r);
            double score = 0.0, size = 40.0 + std::fabs(std::lgamma(r.n + 1.0));
            for (const long double q : {q0, q1}) {
                const double p = static_cast<double>(q);
                const double lg = [&](double v) { return v > 1e-13 ? std::fabs(std::log(v)) : 31.0 + std::fabs(v) * 1e13; }(p);
                const double lg1 = [&](double v) { return v > 1e-13 ? std::fabs(std::log(v)) : 31.0 + std::fabs(v) * 1e13; }(1 - p);
                size += std::fabs(r.y) * lg + std::fabs(r.n - r.y) * lg1;
                score += std::fabs(r.y / p) + std::fabs((r.n - r.y) / (1 - p));
            }
            const double nuw = std::fabs(r.f * r.w);
            total.objective += nuw * (size + 2.0);
            for (double& c : total.componentLogLik) c += size;
            total.gradient[0] += nuw * score * std::fabs(r.one);
            total.gradient[1] += nuw * score * std::fabs(r.x);
            total.gradient[2] += nuw * (score + 1.0 / f_.priorMixing[0] + 1.0 / f_.priorMixing[1]);
        }
        return total;
    }

private:
    liktest::WorkerFixture f_;
    ModelRecord model_;
    ClusterRow buffer_{};
    std::vector<double> arrays_, gradient_, scratch_;
};

// n ordinary rows: x from -2 up in steps of 0.37, 1 to 6 trials, the events among them.
std::vector<ClusterRow> ordinaryRows(int32_t n)
{
    std::vector<ClusterRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double trials = 1 + i % 6;
        rows.push_back(row(std::fmod(i * 5.0, trials + 1.0), trials, -2.0 + 0.37 * i));
    }
    return rows;
}

using runtest::withRows;

struct ClusterCase {
    std::string name;
    std::vector<ClusterRow> rows;
};

void PrintTo(const ClusterCase& c, std::ostream* out) { *out << c.name; }

std::vector<ClusterCase> cases()
{
    return {
        {"ordinary", ordinaryRows(23)},
        {"long_block", ordinaryRows(203)},
        {"weights_and_frequencies",
         withRows(ordinaryRows(21), {{2, row(1, 3, 0.5, 2.5)}, {3, row(0, 2, 0.1, 0.25, 3.0)}, {9, row(2, 2, 0.2, 1.0, 0.0)}})},
        {"weights_in_every_row", runtest::weightedRows(ordinaryRows(24))},
        {"zero_and_missing_weights",
         withRows(ordinaryRows(17), {{0, row(1, 2, 0.5, 0.0)}, {5, row(0, 1, 0.1, -1.0)}, {16, row(1, 2, 0.2, MISSING_DOT)}})},
        {"invalid_rows", withRows(ordinaryRows(13), {{1, row(1, 2, 0.5, 1.0, 1.0, 0)}, {12, row(0, 1, 0.5, 1.0, 1.0, 0)}})},
        {"missing_response_fails", withRows(ordinaryRows(12), {{9, row(MISSING_DOT, 2, 0.5)}})},
        {"missing_trials_fails", withRows(ordinaryRows(11), {{5, row(1, MISSING_DOT, 0.5)}})},
        {"missing_design_fails", withRows(ordinaryRows(11), {{6, row(1, 2, kNaN)}})},
        {"missing_frequency_fails", withRows(ordinaryRows(11), {{7, row(1, 2, 0.5, 1.0, MISSING_DOT)}})},
        // More events than trials, and means that round to 0 and 1.
        {"more_events_than_trials", withRows(ordinaryRows(13), {{4, row(3, 2, 0.3)}})},
        {"far_out_predictors", withRows(ordinaryRows(13), {{2, row(0, 3, 60.0)}, {3, row(1, 2, -70.0)}, {6, row(2, 4, 900.0)}})},
    };
}

constexpr double kUlps = 16;

class ClusterRunCases : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    ClusterRuns runs;
    const ClusterCase& c = GetParam();
    const ClusterRuns::Sums general = runs.pass(c.rows, false);
    runtest::expectRunsAgree(runs, c.rows, general, runs.magnitudes(c.rows, general.statuses), kUlps);
}

TEST_P(ClusterRunCases, PackedRowsGiveTheStoredRowsSums)
{
    ClusterRuns runs;
    runtest::expectPackedPassesAreTheStoredPasses(runs, GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ClusterRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ClusterCase>& info) { return info.param.name; });

// The objective of a pass in runs is the mixture log likelihood of the two binomial
// components, each row counted with its frequency and weight, and its gradient the
// objective's derivative, in both builds.
TEST(ClusterRuns, ObjectiveIsTheMixtureLikelihoodAndGradientItsDerivative)
{
    for (const double logit : {0.3, -1.2}) {
        ClusterRuns runs(logit);
        std::vector<ClusterRow> rows = ordinaryRows(27);
        rows[3].w = 2.0;
        rows[4].f = 3.0;
        rows[10].w = 0.5;
        runtest::expectRunsGiveTheObjective(runs, rows, runs.referenceObjective(rows));
        runtest::expectGradientIsTheDerivative(runs, rows);
    }
}

// A Hessian pass, a pass not prepared, a prior probability of 0 and a known component
// variable take nothing in runs.
TEST(ClusterRuns, TakeNothingInPassesOfOtherShapes)
{
    const std::vector<ClusterRow> rows = ordinaryRows(8);
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    ClusterRuns runs;
    WorkerContext& w = runs.worker();
    runtest::expectOnlyPlainGradientPassesRun(w, block, 8, kWidth);
    w.workspace->priorMixing[1] = 0.0;
    EXPECT_EQ(likPlainRowRun(&w, block, 8, kWidth), 0);
}

}  // namespace
