// Runs over mixtures with point masses (zero-inflated Poisson, negative binomial and
// binomial regressions, a normal regression with a point mass at a nonzero constant,
// two point masses, K = 2 and 3, the point mass before and after the response
// components), in both builds of the kernels, against the general path: rows on the
// constant and beside it, weights, frequencies, zero weights, missing values and rows
// invalid for either model; the same failing row, the same sums within ulps of their
// magnitude. The objective is checked against the mixture's log likelihood written in
// the fixture from the densities' definitions in long double, the gradient against
// central differences of the objective.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/point_mass_fixture.h"
#include "tests/likelihood/run_passes.h"
#include "tests/support/variant_agreement.h"

namespace {

using countrun::CountRow;
using pointmass::mass;
using pointmass::response;
using pointmass::row;
using pointmass::Slot;
using runtest::withRows;

struct PointMassCase {
    std::string name;
    uint32_t dist;
    std::vector<Slot> layout;
    std::vector<CountRow> rows;
    bool allInRuns = true;  // every row is ordinary for a run
    bool mixingOfX = false;  // mixing probabilities of the row's x
    bool referenced = true;  // the fixture writes its log likelihood
};

void PrintTo(const PointMassCase& c, std::ostream* out) { *out << c.name; }

// n rows of the family with x from -2 up in steps of 0.37 (from -2 again after 23 rows): counts 0 to 8 with every
// third one 0, binomial trials 4 to 8, normal responses about the means, every fifth on
// `constant` (the point mass of the normal cases).
std::vector<CountRow> ordinaryRows(uint32_t dist, int32_t n, double constant = 0.0)
{
    std::vector<CountRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double x = -2.0 + 0.37 * (i % 23);
        const double count = i % 3 == 0 ? 0.0 : (i * 7) % 9;
        if (dist == DIST_BINOMIAL) {
            const int32_t trials = 4 + i % 5;
            rows.push_back(row(i % 3 == 0 ? 0.0 : (i * 3) % (trials + 1), x, 1.0, 1.0, trials));
        } else if (pointmass::continuousFamily(dist)) {
            rows.push_back(row(i % 5 == 0 ? constant : 1.6 + 0.3 * x + 0.9 * std::sin(1.7 * i), x));
        } else {
            rows.push_back(row(count, x));
        }
    }
    return rows;
}

// The rows with weights 0.5 to 1.25 and frequencies 1 to 3 in turn.
std::vector<CountRow> weightedRows(std::vector<CountRow> rows)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].w = 0.5 + 0.25 * static_cast<double>(i % 4);
        rows[i].f = 1.0 + static_cast<double>(i % 3);
    }
    return rows;
}

// The rows with the constant statements' marks the intake gives them when a row off a
// point mass only makes its statement invalid: 1 on the constant, 0 off it.
std::vector<CountRow> intakeMarks(std::vector<CountRow> rows, double constant)
{
    for (CountRow& r : rows) r.valid[1] = r.valid[2] = r.valid[3] = r.y == constant ? 1 : 0;
    return rows;
}

std::vector<PointMassCase> cases()
{
    std::vector<PointMassCase> all;
    const double missing = MISSING_DOT;
    const struct {
        uint32_t dist;
        const char* name;
    } counts[] = {{DIST_POISSON, "zip"}, {DIST_NEGATIVE_BINOMIAL, "zinb"}, {DIST_BINOMIAL, "zib"}};
    for (const auto& family : counts) {
        const uint32_t d = family.dist;
        const std::string f = family.name;
        const double n = d == DIST_BINOMIAL ? 5.0 : 1.0;
        all.push_back({f + "_mass_first", d, {mass(0.0), response()}, ordinaryRows(d, 37)});
        all.push_back({f + "_mass_last", d, {response(), mass(0.0)}, ordinaryRows(d, 37)});
        all.push_back({f + "_long_block", d, {mass(0.0), response()}, ordinaryRows(d, 203)});
        all.push_back({f + "_two_responses", d, {response(), mass(0.0), response()}, ordinaryRows(d, 41)});
        all.push_back({f + "_weights_and_frequencies", d, {mass(0.0), response()}, weightedRows(ordinaryRows(d, 29))});
        all.push_back({f + "_beside_the_constant", d, {response(), mass(1.0)},
                       withRows(ordinaryRows(d, 21), {{2, row(1.0 + 1e-9, 0.5, 1.0, 1.0, n)}, {5, row(1.0, 0.1, 1.0, 1.0, n)}})});
        all.push_back({f + "_zero_weights_and_invalid_rows", d, {mass(0.0), response()},
                       withRows(ordinaryRows(d, 23), {{0, row(0.0, 0.5, 0.0, 1.0, n)},
                                                      {4, row(1.0, 0.5, 1.0, 1.0, n, 0)},
                                                      {7, row(0.0, 0.5, 1.0, 1.0, n, 1, 0)},
                                                      {11, row(2.0, 0.1, -1.0, 1.0, n)}}),
                       false});
        all.push_back({f + "_missing_response_fails", d, {response(), mass(0.0)},
                       withRows(ordinaryRows(d, 17), {{9, row(missing, 0.5, 1.0, 1.0, n)}}), false});
        all.push_back({f + "_missing_design_fails", d, {mass(0.0), response()},
                       withRows(ordinaryRows(d, 17), {{13, row(0.0, missing, 1.0, 1.0, n)}}), false});
    }
    all.push_back({"zip_two_constants", DIST_POISSON, {response(), mass(0.0), mass(3.0)}, ordinaryRows(DIST_POISSON, 41)});
    all.push_back({"zip_constants_about_the_response", DIST_POISSON, {mass(0.0), response(), mass(3.0)},
                   weightedRows(ordinaryRows(DIST_POISSON, 41))});
    // Mixing probabilities of x.
    for (const auto& family : counts) {
        const std::string f = family.name;
        const uint32_t d = family.dist;
        all.push_back({f + "_mixing_of_x", d, {mass(0.0), response()}, weightedRows(ordinaryRows(d, 37)), true, true});
        all.push_back({f + "_mixing_of_x_three", d, {response(), mass(0.0), response()}, ordinaryRows(d, 37), true, true});
    }
    all.push_back({"zip_mixing_of_x_intake_marks", DIST_POISSON, {mass(0.0), response()},
                   intakeMarks(weightedRows(ordinaryRows(DIST_POISSON, 37)), 0.0), true, true});
    all.push_back({"zinb_mixing_of_x_three_intake_marks", DIST_NEGATIVE_BINOMIAL, {response(), mass(0.0), response()},
                   intakeMarks(ordinaryRows(DIST_NEGATIVE_BINOMIAL, 37), 0.0), true, true});
    all.push_back({"normal_mixing_of_x", DIST_NORMAL, {mass(2.5), response()}, ordinaryRows(DIST_NORMAL, 43, 2.5), false,
                   true});
    // A normal regression with a point mass at 2.5: the rows on it go the general way.
    all.push_back({"normal_mass", DIST_NORMAL, {response(), mass(2.5)}, ordinaryRows(DIST_NORMAL, 43, 2.5), false});
    all.push_back({"normal_beside_the_mass", DIST_NORMAL, {mass(2.5), response()},
                   weightedRows(ordinaryRows(DIST_NORMAL, 43, 2.5 + 1e-6))});
    // The t and the truncated normal (their own kernels) beside a point mass.
    all.push_back({"t_mass", DIST_T, {response(), mass(2.5)}, weightedRows(ordinaryRows(DIST_T, 43, 2.5)), false, false, false});
    all.push_back({"t_beside_the_mass", DIST_T, {mass(-1.0), response(), response()}, ordinaryRows(DIST_T, 43, -1.0 + 1e-6),
                   true, false, false});
    all.push_back({"truncated_normal_mass", DIST_TRUNCATED_NORMAL, {mass(2.5), response()},
                   weightedRows(ordinaryRows(DIST_TRUNCATED_NORMAL, 43, 2.5)), false, false, false});
    all.push_back({"truncated_normal_mixing_of_x", DIST_TRUNCATED_NORMAL, {response(), mass(2.5)},
                   ordinaryRows(DIST_TRUNCATED_NORMAL, 43, 2.5 + 1e-6), true, true, false});
    all.push_back({"normal_two_responses", DIST_NORMAL, {response(), response(), mass(-1.0)},
                   ordinaryRows(DIST_NORMAL, 43, -1.0), false});
    return all;
}

constexpr double kUlps = 16;

class PointMassRunCases : public ::testing::TestWithParam<PointMassCase> {};

TEST_P(PointMassRunCases, BothBuildsGiveWhatTheGeneralPathGives)
{
    const PointMassCase& c = GetParam();
    pointmass::PointMassRuns runs(c.dist, c.layout, c.mixingOfX);
    const runtest::PassSums general = runs.pass(c.rows, false);
    EXPECT_EQ(general.inRuns, 0);
    const runtest::PassSums magnitude = runtest::passMagnitudes(runs, c.rows, runs.parameters(), runs.components());
    runtest::expectRunsAgree(runs, c.rows, general, magnitude, kUlps);
    if (c.allInRuns) {
        EXPECT_EQ(runs.pass(c.rows, true).inRuns, static_cast<int64_t>(c.rows.size()));
    }
}

// The objective of a block that succeeds, in runs in both builds and the general way, is
// minus the mixture's log likelihood of the definitions.
TEST_P(PointMassRunCases, ObjectiveIsTheMixtureLogLikelihood)
{
    const PointMassCase& c = GetParam();
    pointmass::PointMassRuns runs(c.dist, c.layout, c.mixingOfX);
    const runtest::PassSums general = runs.pass(c.rows, false);
    if (!c.referenced) GTEST_SKIP() << "no written log likelihood";
    if (general.statuses.back() != 0) GTEST_SKIP() << "the block fails";
    // Rows of weight 0 are left out.
    std::vector<CountRow> kept;
    for (const CountRow& r : c.rows)
        if (r.w > 0.0) kept.push_back(r);
    const double reference = -static_cast<double>(runs.logLikelihood(kept));
    EXPECT_NEAR(general.objective, reference, 1e-12 * std::fabs(reference));
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        FeatureWordScope scope(word);
        EXPECT_NEAR(runs.pass(c.rows, true).objective, reference, 1e-12 * std::fabs(reference)) << word;
    }
}

TEST_P(PointMassRunCases, GradientIsTheDerivative)
{
    const PointMassCase& c = GetParam();
    if (!c.allInRuns) GTEST_SKIP() << "rows outside the runs";
    pointmass::PointMassRuns runs(c.dist, c.layout, c.mixingOfX);
    runtest::expectGradientIsTheDerivative(runs, c.rows);
}

// Packed rows give the stored rows' passes (a row whose point-mass mark is 0 on the
// constant goes the general way when packed: its packed row carries no mark).
TEST_P(PointMassRunCases, PackedRowsGiveTheStoredRowsPass)
{
    const PointMassCase& c = GetParam();
    pointmass::PointMassRuns runs(c.dist, c.layout, c.mixingOfX);
    const runtest::PassSums stored = runs.pass(c.rows, true);
    const runtest::PassSums packed = runs.packedPass(c.rows);
    EXPECT_LE(packed.inRuns, stored.inRuns);
    EXPECT_GT(packed.inRuns, 0);
    const runtest::PassSums magnitude = runtest::passMagnitudes(runs, c.rows, runs.parameters(), runs.components());
    runtest::expectSumsAgree(packed, stored, magnitude, kUlps);
}

TEST_P(PointMassRunCases, LastRowValuesAreTheGeneralPaths)
{
    const PointMassCase& c = GetParam();
    pointmass::PointMassRuns runs(c.dist, c.layout, c.mixingOfX);
    runtest::expectLastRowValuesAreTheGeneralPaths(runs, c.rows);
}

INSTANTIATE_TEST_SUITE_P(PointMasses, PointMassRunCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<PointMassCase>& info) { return info.param.name; });

// The passes that stay row by row: a Hessian pass, a pass not prepared, a known component
// variable; and a pass prepared after a Hessian pass takes its rows in runs again.
TEST(PointMassRuns, OnlyPreparedObjectiveAndGradientPassesRun)
{
    pointmass::PointMassRuns runs(DIST_POISSON, {mass(0.0), response()});
    const std::vector<CountRow> rows = ordinaryRows(DIST_POISSON, 13);
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    runtest::expectOnlyPlainGradientPassesRun(runs.worker(), block, 13, countrun::kWidth);
    WorkerContext& w = runs.worker();
    w.task = TASK_OBJECTIVE;
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, block, 13, countrun::kWidth), 13);
    w.workspace->passPrepared = 0;
}

// Components of two cases beside a point mass stay row by row.
TEST(PointMassRuns, ComponentsOfTwoFamiliesStayRowByRow)
{
    pointmass::PointMassRuns runs(DIST_POISSON, {mass(0.0), response(), response()});
    WorkerContext& w = runs.worker();
    ModelRecord other = *runs.fixture().blocks[2].model;
    other.spec.dist = DIST_GEOMETRIC;
    other.canonicalLink = 0;
    runs.fixture().blocks[2].model = &other;
    const std::vector<CountRow> rows = ordinaryRows(DIST_POISSON, 9);
    w.task = TASK_GRADIENT;
    likPreparePass(&w);
    EXPECT_EQ(likPlainRowRun(&w, reinterpret_cast<const uint8_t*>(rows.data()), 9, countrun::kWidth), 0);
    w.workspace->passPrepared = 0;
}

}  // namespace
