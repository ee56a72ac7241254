// Runs of effect-level rows: a single regression whose stored rows hold, per effect,
// the design column of its level, which the model's column map turns into a parameter
// (or none, for a column that is not estimable). Packed rows hold the design values the
// levels give, and runs take them; stored rows go the general way. Normal and Poisson
// regressions on an intercept and two classification effects, in both builds.
//
// For a table of blocks (ordinary rows, a column without a parameter, a column past the
// design's, a missing column, weights and frequencies, invalid rows) the packed runs give
// the objective, gradient and Hessian of the general path and fail at the same row; the
// objective is the log likelihood written here from the closed forms, the gradient its
// central differences and the Hessian those of the gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/descriptors.h"
#include "tests/support/variant_agreement.h"

namespace {

using runtest::PassSums;

// A stored row: response, weight, frequency, the columns of the intercept, of effect A
// (three levels) and of effect B (two levels), the validity mark; 56 bytes.
struct LevelRow {
    double y, w, f, one, a, b;
    uint8_t valid[8];
};
static_assert(sizeof(LevelRow) == 56);

LevelRow row(double y, double a, double b, double w = 1.0, double f = 1.0, uint8_t valid = 1)
{
    return {y, w, f, 0.0, a, b, {valid, 0, 0, 0, 0, 0, 0, 0}};
}

// Design columns: 0 the intercept, 1 to 3 the levels of A, 4 and 5 those of B. A's last
// level is not estimable.
constexpr int32_t kColumns = 6;
constexpr int32_t kColumnMap[kColumns] = {0, 1, 2, -1, 3, 4};
constexpr int32_t kMeans = 5;
constexpr double kBeta[kMeans] = {0.6, -0.4, 0.3, 0.5, -0.2};

struct Family {
    const char* name;
    uint32_t dist;
    uint32_t link;
    bool scaled;
};
constexpr Family kNormal{"normal", DIST_NORMAL, LINK_IDENTITY, true};
constexpr Family kPoisson{"poisson", DIST_POISSON, LINK_LOG, false};

std::vector<LevelRow> ordinaryRows(const Family& family, int32_t n)
{
    std::vector<LevelRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        const double y = family.dist == DIST_POISSON ? static_cast<double>(i % 4) : 0.2 + std::sin(0.9 * i);
        rows.push_back(row(y, 1.0 + (i % 3), 4.0 + (i % 2), 1.0, 1.0 + (i % 2)));
    }
    return rows;
}

// One regression of the family over the rows' levels, in the effect-level row mode.
// Parameters: the five means, then the normal's variance.
class LevelRuns {
public:
    explicit LevelRuns(const Family& family)
        : family_(family), p_(family.scaled ? kMeans + 1 : kMeans), f_(1, p_, 1), model_(liktest::makeModel(family.dist, family.link))
    {
        design_.effectCount = 3;
        design_.columnCount = kColumns;
        model_.spec.design = &design_;
        model_.columnMap = columnMap_;
        model_.meanParams = kMeans;
        model_.currentComponents = 1;
        model_.hasScale = family.scaled ? 1 : 0;
        model_.canonicalLink = family.dist == DIST_POISSON ? 1 : 0;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        f_.state.effectLevelRows = 1;
        f_.priorMixing[0] = 1.0;
        runtest::lendComponentArrays(f_.workspace, arrays_, 1);
        gradient_.assign(static_cast<size_t>(p_), 0.0);
        f_.workspace.gradient = gradient_.data();
        for (int32_t i = 0; i < kMeans; ++i) descriptors_.push_back(parameterDescriptor(0, i, PARM_MEAN));
        if (family.scaled) descriptors_.push_back(parameterDescriptor(0, -1, PARM_SCALE));
        runtest::lendHessian(f_.workspace, hessian_, descriptors_);
        WorkerContext& w = f_.worker;
        w.task = TASK_GRADIENT;
        runtest::lendRowBuffer(w, &buffer_);
        w.noConstant = 1;
        ComponentBlock& b = f_.blocks[0];
        liktest::placeBlock(b, &model_, &w, &buffer_.one, kMeans, 0, 0, 0, 0);
        b.modelIndex = 0;
        scales_.assign(3, 0.0);
        if (family.scaled) {
            b.scaleOffset = kMeans;
            b.scaleScratch = scales_.data();
            theta()[kMeans] = 0.8;
        }
        for (int32_t i = 0; i < kMeans; ++i) theta()[i] = kBeta[i];
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return p_; }
    void mixFromLogits() {}

    // In runs: over the rows packed as the pass's runs read them (stored rows take none).
    PassSums pass(const std::vector<LevelRow>& rows, bool runs)
    {
        return runs ? runtest::packedPassOver(f_.worker, &buffer_, gradient_, rows)
                    : runtest::passOver(f_.worker, &buffer_, gradient_, rows, false);
    }
    PassSums storedPass(const std::vector<LevelRow>& rows)
    {
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, true);
    }
    runtest::HessianSums hessianPass(const std::vector<LevelRow>& rows, bool runs)
    {
        return runtest::hessianPassOver(f_.worker, &buffer_, gradient_, hessian_, rows, runs, runs);
    }

    // The log likelihood of the rows of positive weight at t, eta the sum of the
    // parameters the levels map to.
    double closedFormLogLik(const std::vector<LevelRow>& rows, const double* t) const
    {
        double total = 0.0;
        for (const LevelRow& r : rows) {
            if (!(r.w > 0.0)) continue;
            double eta = 0.0;
            for (const double column : {r.one, r.a, r.b}) {
                const int32_t parameter = kColumnMap[static_cast<int32_t>(column)];
                if (parameter >= 0) eta += t[parameter];
            }
            double l = 0.0;
            if (family_.dist == DIST_NORMAL) {
                const double v = t[kMeans] / r.w, e = r.y - eta;
                l = -0.5 * (e * e / v + std::log(2.0 * M_PI * v));
            } else {
                l = r.w * (r.y * eta - std::exp(eta) - std::lgamma(r.y + 1.0));
            }
            total += r.f * l;
        }
        return total;
    }

private:
    Family family_;
    int32_t p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    DesignInfo design_{};
    int32_t columnMap_[kColumns] = {kColumnMap[0], kColumnMap[1], kColumnMap[2], kColumnMap[3], kColumnMap[4], kColumnMap[5]};
    LevelRow buffer_{};
    std::vector<double> arrays_, gradient_, hessian_, scales_;
    std::vector<ParameterDescriptor> descriptors_;
};

struct LevelCase {
    std::string name;
    Family family;
    std::vector<LevelRow> rows;
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<LevelCase> levelCases()
{
    std::vector<LevelCase> all;
    for (const Family& f : {kNormal, kPoisson}) {
        const auto add = [&](const std::string& name, std::vector<LevelRow> rows) {
            all.push_back({std::string(f.name) + "_" + name, f, std::move(rows)});
        };
        add("ordinary", ordinaryRows(f, 23));
        add("long_block", ordinaryRows(f, 203));
        // A's last level has no parameter: the row's predictor leaves it out.
        add("column_without_a_parameter", runtest::withRows(ordinaryRows(f, 13), {{2, row(1.0, 3.0, 4.0)}, {7, row(0.0, 3.0, 5.0)}}));
        add("weights_and_frequencies",
            runtest::withRows(ordinaryRows(f, 21), {{2, row(1.0, 1.0, 4.0, 2.5)}, {3, row(2.0, 2.0, 5.0, 0.25, 3.0)},
                                                    {9, row(1.0, 1.0, 5.0, 0.0)}, {13, row(0.0, 3.0, 4.0, 0.5, 2.0)}}));
        add("invalid_rows", runtest::withRows(ordinaryRows(f, 13), {{1, row(1.0, 1.0, 4.0, 1.0, 1.0, 0)}}));
        // Two effects whose levels name one column: the parameter counts twice in the row's
        // predictor, and four times on the Hessian's diagonal.
        add("one_column_twice", runtest::withRows(ordinaryRows(f, 13), {{2, row(1.0, 1.0, 1.0)}, {9, row(0.0, 2.0, 2.0)}}));
        // A column past the design's, and a missing one: the general path's predictor is
        // missing and the row fails.
        add("column_past_the_design_fails", runtest::withRows(ordinaryRows(f, 12), {{6, row(1.0, 6.0, 4.0)}}));
        add("missing_column_fails", runtest::withRows(ordinaryRows(f, 12), {{5, row(1.0, 2.0, MISSING_DOT)}}));
    }
    return all;
}

class EffectLevelRuns : public ::testing::TestWithParam<LevelCase> {};

// Packed runs and the general path agree on every sum and fail at the same row in both
// builds; the stored rows take no run.
TEST_P(EffectLevelRuns, PackedRunsAgreeWithTheGeneralPath)
{
    const LevelCase& c = GetParam();
    LevelRuns runs(c.family);
    const PassSums general = runs.pass(c.rows, false);
    const PassSums magnitude = runtest::passMagnitudes(runs, c.rows, runs.parameters(), 1);
    runtest::expectRunsAgree(runs, c.rows, general, magnitude, 16);
    EXPECT_EQ(runs.storedPass(c.rows).inRuns, 0);
    runtest::expectHessianRunsAgree(runs, c.rows, magnitude, 32);
}

INSTANTIATE_TEST_SUITE_P(Blocks, EffectLevelRuns, ::testing::ValuesIn(levelCases()),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// Ordinary rows, every one in packed runs: the objective is the closed forms' log
// likelihood, the gradient its central differences and the Hessian those of the gradient.
TEST(EffectLevelRunDerivatives, ObjectiveGradientAndHessianAreTheClosedForms)
{
    for (const Family& f : {kNormal, kPoisson}) {
        SCOPED_TRACE(f.name);
        LevelRuns runs(f);
        const std::vector<LevelRow> rows =
            runtest::withRows(ordinaryRows(f, 29), {{4, row(1.0, 3.0, 5.0)}, {11, row(1.0, 2.0, 2.0)}});
        runtest::expectRunsGiveTheObjective(runs, rows, -runs.closedFormLogLik(rows, runs.theta()));
        runtest::expectGradientIsTheDerivative(runs, rows);
        runtest::expectHessianIsTheDerivative(runs, rows);
    }
}

}  // namespace
