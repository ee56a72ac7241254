// Runs of mixtures of uniform components, each of a model statement of its own bounds,
// in both builds of their kernel: for a table of blocks (K = 1 to 3, weights,
// frequencies, zero and missing weights, rows invalid for a model in the middle of a
// group of four, a missing response) the worker's way of taking a block gives the
// objective, gradient, component log likelihoods and Hessian that the general path
// gives, fails at the same row, and leaves the last row's values as the general path
// leaves them; packed rows give the stored rows' sums. Independently of the engine, the
// objective is minus the sum over the rows of nu log(sum_k pi_k / (B_k - A_k)), the
// gradient its central differences in the logits and the Hessian their second
// differences.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/likelihood/count_runs_fixture.h"
#include "tests/likelihood/run_passes.h"
#include "tests/support/variant_agreement.h"

namespace {

using countrun::CountRow;
using countrun::row;
using runtest::withRows;

// The bounds of the components' statements: [0, 1], [-1, 2] and [0, 4].
constexpr double kLower[] = {0.0, -1.0, 0.0};
constexpr double kUpper[] = {1.0, 2.0, 4.0};
constexpr double kLogits[] = {0.3, -0.2};
// The fixture's regression coefficients, which a uniform component does not read.
constexpr double kUnread[] = {0.5, 0.3, 1.5, -0.2, -0.3, 0.6};

// K uniform components, component k of a statement of its own with the bounds [kLower[k],
// kUpper[k]] and its own validity mark (valid[k] of a row), with constant mixing.
class UniformRuns : public countrun::CountRuns {
public:
    explicit UniformRuns(int32_t K)
        : CountRuns(DIST_UNIFORM, K, false, {LINK_IDENTITY, 0.0}, kUnread, kLogits), K_(K)
    {
        model().hasEffects = 0;
        model().spec.uniformLower = kLower[0];
        model().spec.uniformUpper = kUpper[0];
        for (int32_t k = 1; k < K; ++k) {
            ModelRecord& m = others_[static_cast<size_t>(k)];
            m = model();
            m.spec.uniformLower = kLower[k];
            m.spec.uniformUpper = kUpper[k];
            m.modelIndex = k + 1;
            ComponentBlock& b = worker().workspace->blocks[k];
            b.model = &m;
            b.modelIndex = k;
        }
        // The engine gives a model without effects a block whose two design places count
        // no parameters; its offset lies on the last parameter, so that a pass writing
        // gradient sums for them would go past the end of the gradient.
        ThreadWorkspace* ws = worker().workspace;
        for (int32_t k = 0; k < K; ++k) {
            ws->blocks[k].meanOffset = ws->parameterCount - 1;
            ws->blocks[k].meanParams = 2;
        }
    }

    // Minus the mixture log likelihood of rows valid for every model, from the bounds, at
    // the logits of the parameters t.
    double closedFormObjective(const double* t, const std::vector<CountRow>& rows) const
    {
        const double* logits = t + 2 * K_;
        long double total = 1.0L;
        for (int32_t j = 0; j < K_ - 1; ++j) total += std::exp(static_cast<long double>(logits[j]));
        long double mixture = 0.0L;
        for (int32_t k = 0; k < K_; ++k) {
            const long double pi = (k < K_ - 1 ? std::exp(static_cast<long double>(logits[k])) : 1.0L) / total;
            mixture += pi / (static_cast<long double>(kUpper[k]) - kLower[k]);
        }
        long double objective = 0.0L;
        for (const CountRow& r : rows) objective -= r.f * std::log(mixture);
        return static_cast<double>(objective);
    }

    Sums magnitudes(const std::vector<CountRow>& rows) { return runtest::passMagnitudes(*this, rows, parameters(), K_); }

private:
    int32_t K_;
    ModelRecord others_[3] = {};
};

// n rows valid for every model: responses from 0.05 to 0.95, frequencies 1 to 3.
std::vector<CountRow> ordinaryRows(int32_t n)
{
    std::vector<CountRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        CountRow r = row(0.05 + 0.1 * (i % 10), -1.5 + 0.3 * (i % 11), 1.0, 1.0 + i % 3);
        for (int32_t k = 0; k < 3; ++k) r.valid[k] = 1;
        rows.push_back(r);
    }
    return rows;
}

// The rows with row at's mark for model k cleared.
std::vector<CountRow> invalidFor(std::vector<CountRow> rows, std::initializer_list<std::pair<size_t, int32_t>> marks)
{
    for (const auto& [at, k] : marks) rows[at].valid[k] = 0;
    return rows;
}

struct UniformCase {
    std::string name;
    int32_t K;
    std::vector<CountRow> rows;
    bool endsRuns = false;  // rows 6 and 13 end the runs
};

void PrintTo(const UniformCase& c, std::ostream* out) { *out << c.name; }

std::vector<UniformCase> cases()
{
    std::vector<UniformCase> all;
    for (const int32_t K : {1, 2, 3}) {
        const std::string k = "_k" + std::to_string(K);
        all.push_back({"ordinary" + k, K, ordinaryRows(23)});
        all.push_back({"long_block" + k, K, ordinaryRows(203)});
        // Weights other than 1 leave the density alone; a frequency of 0 adds nothing.
        all.push_back({"weights_and_frequencies" + k, K,
                       withRows(ordinaryRows(21), {{2, row(0.3, 0.0, 2.5, 1.0)}, {3, row(0.4, 0.0, 0.25, 3.0)},
                                                   {9, row(0.5, 0.0, 1.0, 0.0)}})});
        all.push_back({"zero_and_missing_weights" + k, K,
                       withRows(ordinaryRows(17), {{0, row(0.2, 0.0, 0.0)}, {5, row(0.2, 0.0, -1.0)},
                                                   {16, row(0.2, 0.0, MISSING_DOT)}})});
        // A row outside a statement's bounds, marked invalid for its model as it is stored.
        all.push_back({"invalid_mid_group" + k, K, invalidFor(ordinaryRows(23), {{6, K - 1}, {13, 0}}), true});
        all.push_back({"missing_response_fails" + k, K, withRows(ordinaryRows(12), {{9, row(MISSING_DOT, 0.5)}})});
    }
    return all;
}

class UniformRunCases : public ::testing::TestWithParam<UniformCase> {};

TEST_P(UniformRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const UniformCase& c = GetParam();
    UniformRuns runs(c.K);
    const UniformRuns::Sums general = runs.pass(c.rows, false);
    const UniformRuns::Sums magnitude = runs.magnitudes(c.rows);
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
        FeatureWordScope scope(word);
        const UniformRuns::Sums inRuns = runs.pass(c.rows, true);
        EXPECT_GT(inRuns.inRuns, 0);
        if (c.endsRuns) {
            EXPECT_EQ(inRuns.inRuns, static_cast<int64_t>(c.rows.size()) - 2);
        }
        runtest::expectSumsAgree(inRuns, general, magnitude, 16);
    }
}

TEST_P(UniformRunCases, HessianPassInBothBuildsGivesWhatTheGeneralPathGives)
{
    const UniformCase& c = GetParam();
    UniformRuns runs(c.K);
    runtest::expectHessianRunsAgree(runs, c.rows, runs.magnitudes(c.rows), 32);
}

TEST_P(UniformRunCases, PackedRowsGiveTheStoredRowsSums)
{
    const UniformCase& c = GetParam();
    UniformRuns runs(c.K);
    runtest::expectPackedPassesAreTheStoredPasses(runs, c.rows);
}

TEST_P(UniformRunCases, TheLastRowsValuesAreTheGeneralPaths)
{
    const UniformCase& c = GetParam();
    UniformRuns runs(c.K);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Blocks, UniformRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<UniformCase>& info) { return info.param.name; });

// The objective of a pass in runs is the closed form; its gradient in the logits is the
// closed form's central differences, 0 in the unread coefficients; its Hessian in the
// logits the closed form's second differences. Both builds, K = 1 to 3.
TEST(UniformRuns, PassesAreTheClosedFormAndItsDerivatives)
{
    for (const int32_t K : {1, 2, 3}) {
        SCOPED_TRACE(::testing::Message() << "K " << K);
        UniformRuns runs(K);
        const std::vector<CountRow> rows = ordinaryRows(27);
        runtest::expectPassesAreTheReferenceAndItsDerivatives(
            runs, rows, [&](const double* theta) { return runs.closedFormObjective(theta, rows); });
    }
}

}  // namespace
