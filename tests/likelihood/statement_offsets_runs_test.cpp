// Runs over two model statements of the normal family, one component each, of which only
// the later has an offset variable: the first statement's offset slot holds 0 in every
// row (as the data source leaves it), the later one's its rows' offsets. The runs must
// add the later statement's offset although the first adds none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "likelihood/likelihood.h"
#include "likelihood/row_runs.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"

namespace {

// A stored row: response, weight, frequency, the design (1, x), a validity mark per
// statement, and each statement's offset.
struct TwoStatementRow {
    double y, w, f, one, x;
    uint8_t valid[8];
    double offsets[2];
};

TwoStatementRow statementRow(double y, double x, double offset, double w = 1.0)
{
    return {y, w, 1.0, 1.0, x, {1, 1, 0, 0, 0, 0, 0, 0}, {0.0, offset}};
}

constexpr int32_t kParameters = 7;  // two (intercept, slope) pairs, two variances, a logit

// The first statement's regression 1 + 2x, the later one's -1 - x + o; variances 1 and
// 1.5; mixing logit 0.3.
class TwoStatements {
public:
    // With weighted false the rows' weight slot is not the worker's weight: every row has
    // weight 1.
    explicit TwoStatements(bool weighted)
        : weighted_(weighted),
          f_(2, kParameters, 2),
          first_(liktest::makeModel(DIST_NORMAL, LINK_IDENTITY, 1)),
          later_(liktest::makeModel(DIST_NORMAL, LINK_IDENTITY, 2))
    {
        for (ModelRecord* m : {&first_, &later_}) {
            m->hasScale = 1;
            m->meanParams = 2;
            m->currentComponents = 1;
            m->fullRank = 1;
        }
        first_.next = &later_;
        later_.offsetVariable = &offsetVariable_;
        f_.fitOneModel(&first_);
        f_.state.constantMixing = 1;
        runtest::lendComponentArrays(f_.workspace, arrays_, 2);
        gradient_.assign(kParameters, 0.0);
        f_.workspace.gradient = gradient_.data();
        descriptors_ = runtest::regressionDescriptors(2, true);
        runtest::lendHessian(f_.workspace, hessian_, descriptors_);
        WorkerContext& w = f_.worker;
        w.task = TASK_GRADIENT;
        runtest::lendRowBuffer(w, &buffer_);
        w.offsets = buffer_.offsets;
        if (!weighted) w.weight = nullptr;
        scales_.assign(6, 0.0);
        for (int32_t c = 0; c < 2; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            liktest::placeBlock(b, c == 0 ? &first_ : &later_, &w, &buffer_.one, 2, c, 0, c, 2 * c);
            b.scaleOffset = 4 + c;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(c)];
            b.modelIndex = c;
        }
        const double theta[kParameters] = {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3};
        std::copy(theta, theta + kParameters, f_.parameters.get());
        mixFromLogits();
    }

    double* theta() { return f_.parameters.get(); }
    int32_t parameters() const { return kParameters; }
    WorkerContext& worker() { return f_.worker; }

    void mixFromLogits() { runtest::mixFromGeneralizedLogits(f_, theta() + 6, 2); }

    runtest::PassSums pass(const std::vector<TwoStatementRow>& rows, bool runs)
    {
        return runtest::passOver(f_.worker, &buffer_, gradient_, rows, runs);
    }
    runtest::HessianSums hessianPass(const std::vector<TwoStatementRow>& rows, bool runs)
    {
        return runtest::hessianPassOver(f_.worker, &buffer_, gradient_, hessian_, rows, runs);
    }

    // Minus the log likelihood of the rows written from the normal densities in long
    // double, the later statement's mean with its offset.
    long double referenceObjective(const std::vector<TwoStatementRow>& rows)
    {
        const double* t = theta();
        const long double pi0 = f_.priorMixing[0], pi1 = f_.priorMixing[1];
        const auto density = [](long double y, long double mean, long double variance) {
            return std::exp(-(y - mean) * (y - mean) / (2 * variance)) / std::sqrt(2 * M_PIl * variance);
        };
        long double total = 0;
        for (const TwoStatementRow& r : rows) {
            const long double w = weighted_ ? r.w : 1.0;
            const long double f0 = density(r.y, t[0] + t[1] * r.x, t[4] / w);
            const long double f1 = density(r.y, t[2] + t[3] * r.x + r.offsets[1], t[5] / w);
            total -= r.f * std::log(pi0 * f0 + pi1 * f1);
        }
        return total;
    }

    // What each row adds, in absolute value, summed: the scale of the rounding of any
    // order of summation. From the general path, row by row.
    runtest::PassSums magnitudes(const std::vector<TwoStatementRow>& rows)
    {
        runtest::PassSums total;
        total.gradient.assign(kParameters, 0.0);
        total.componentLogLik.assign(2, 0.0);
        for (const TwoStatementRow& r : rows) {
            const runtest::PassSums one = pass({r}, false);
            total.objective += std::fabs(one.objective);
            for (size_t j = 0; j < total.gradient.size(); ++j) total.gradient[j] += std::fabs(one.gradient[j]);
            for (size_t k = 0; k < 2; ++k) total.componentLogLik[k] += std::fabs(one.componentLogLik[k]);
        }
        return total;
    }

private:
    bool weighted_;
    liktest::WorkerFixture f_;
    ModelRecord first_, later_;
    VariableInfo offsetVariable_{};
    TwoStatementRow buffer_{};
    std::vector<double> arrays_, gradient_, scales_, hessian_;
    std::vector<ParameterDescriptor> descriptors_;
};

std::vector<TwoStatementRow> statementRows(int n)
{
    std::vector<TwoStatementRow> rows;
    for (int i = 0; i < n; ++i) {
        const double x = -1.0 + 0.13 * i, offset = std::log(0.5 + 0.4 * (i % 5));
        const double y = i % 3 ? 1.0 + 2.0 * x + 0.3 * std::sin(i) : -1.0 - x + offset + 0.4 * std::cos(i);
        rows.push_back(statementRow(y, x, offset, i % 4 ? 1.0 : 0.5 + 0.1 * (i % 7)));
    }
    return rows;
}

constexpr double kUlps = 16;

// With and without weights (the rows then go through the kernels with and without
// weights and offsets): the objective, gradient and Hessian of a pass in runs, in both
// builds, are the general path's (the Hessian within 32 ulps), the objective is the mixture likelihood written
// out with the later statement's offsets, and the gradient its central differences.
TEST(StatementOffsetRuns, OnlyTheLaterStatementsOffsetIsAdded)
{
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted rows" : "rows without weights");
        TwoStatements runs(weighted);
        const std::vector<TwoStatementRow> rows = statementRows(23);
        const runtest::PassSums general = runs.pass(rows, false);
        ASSERT_EQ(general.statuses.back(), 0);
        EXPECT_NEAR(general.objective, static_cast<double>(runs.referenceObjective(rows)),
                    1e-13 * runs.magnitudes(rows).objective);

        runtest::expectRunsAgree(runs, rows, general, runs.magnitudes(rows), kUlps);
        runtest::expectGradientIsTheDerivative(runs, rows);

        const runtest::HessianSums hessian = runs.hessianPass(rows, false);
        ASSERT_EQ(hessian.sums.statuses.back(), 0);
        const double hessianScale = runtest::hessianMagnitude(runs, rows);
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            SCOPED_TRACE(::testing::Message() << "feature word " << word);
            FeatureWordScope builds(word);
            const runtest::HessianSums inRuns = runs.hessianPass(rows, true);
            EXPECT_GT(inRuns.sums.inRuns, 0);
            runtest::expectHessianPassesAgree(inRuns, hessian, runs.magnitudes(rows), hessianScale, 2 * kUlps);
        }
    }
}

}  // namespace

