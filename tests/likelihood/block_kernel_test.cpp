// The row kernel over blocks of stored rows against the general per-row path: over a
// table of families, links, predictors (a design product, the intercept alone) and row
// kinds (weights, frequencies, trials, offsets), a pass in runs of the kernel, each row
// that ends one evaluated the general way, gives the general path's objective, gradient
// and component log likelihoods, and leaves the same last row's values; its gradient
// matches central differences of its own objective; an irregular row (a missing
// response, a weight of 0, a row invalid for the model) ends a run at it, for the
// general path to take; rows packed into the slots the kernel reads give what the stored
// rows give (the rows' log constants worked out as they are packed); a pass on a thread
// of a small stack gives what it gives on a large one. A
// Hessian pass in runs gives the general path's packed Hessian, and its Hessian matches
// central differences of its own gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/row_packing.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/likelihood/kernel_passes.h"
#include "tests/likelihood/small_stack.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/descriptors.h"

namespace {

// A stored row: response, weight, frequency, trials, the design (intercept and x), the
// model's validity mark and its offset.
struct Row {
    double y, w, f, n, one, x;
    uint8_t valid[8];
    double offset;
};
constexpr int64_t kWidth = sizeof(Row);

struct Case {
    const char* name;
    uint32_t dist;
    uint32_t link;
    int32_t K;
    bool interceptAlone;  // y ~ 1 on the identity link: no design value read
    bool weighted;
    bool frequencies;
    bool offsets;
    bool constants = false;  // the log densities' parameter-free terms, as a mixture's passes take them
};

bool scaled(uint32_t dist)
{
    return engDistribution(dist)->hasScale != 0;
}

// A code whose responses are positive.
bool positiveResponse(uint32_t dist)
{
    return dist == DIST_GAMMA || dist == DIST_INVERSE_GAUSSIAN || dist == DIST_WEIBULL || dist == DIST_EXPONENTIAL ||
           dist == DIST_LOGNORMAL || dist == DIST_FOLDED_NORMAL || dist == DIST_TRUNCATED_LOGNORMAL ||
           dist == DIST_TRUNCATED_EXPONENTIAL;
}

// A code whose means are positive (a count's, or a positive response's but the lognormal's
// and the folded normal's, whose mean may be any number).
bool positiveMean(uint32_t dist)
{
    return dist == DIST_POISSON || dist == DIST_NEGATIVE_BINOMIAL || dist == DIST_GEOMETRIC ||
           dist == DIST_GENERALIZED_POISSON ||
           (positiveResponse(dist) && dist != DIST_LOGNORMAL && dist != DIST_FOLDED_NORMAL &&
            dist != DIST_TRUNCATED_LOGNORMAL);
}

// The response of row i under the case's family.
double response(uint32_t dist, int32_t i, double x)
{
    switch (dist) {
    case DIST_POISSON:
    case DIST_NEGATIVE_BINOMIAL:
    case DIST_GEOMETRIC:
    case DIST_GENERALIZED_POISSON: return static_cast<double>((i * 7) % 9);
    case DIST_BINOMIAL:
    case DIST_BETA_BINOMIAL: return static_cast<double>((i * 7) % 5);
    case DIST_BINARY: return static_cast<double>(i % 3 == 0);
    case DIST_BETA: return 0.15 + 0.7 * static_cast<double>((i * 37) % 101) / 101.0;
    default:
        if (positiveResponse(dist)) return 0.5 + std::fabs(x) + 0.1 * (i % 7);
        return i % 3 ? 1.0 + 2.0 * x : -1.0 - x + 0.05 * (i % 11);
    }
}

// One worker of the case's model, its rows and what a pass over them sums.
class KernelFixture {
public:
    explicit KernelFixture(const Case& c)
        : c_(c),
          perComponent_((c.interceptAlone ? 1 : 2) + (scaled(c.dist) ? 1 : 0)),
          p_(c.K * perComponent_ + c.K - 1),
          f_(c.K, p_, c.K),
          model_(liktest::makeModel(c.dist, c.link))
    {
        model_.hasScale = scaled(c.dist) ? 1 : 0;
        model_.canonicalLink = (c.dist == DIST_POISSON && c.link == LINK_LOG) ||
                                       ((c.dist == DIST_BINOMIAL || c.dist == DIST_BINARY) && c.link == LINK_LOGIT)
                                   ? 1
                                   : 0;
        model_.meanParams = c.interceptAlone ? 1 : 2;
        model_.currentComponents = c.K;
        model_.spec.tDf = 5.0;  // the t's
        // The truncated codes' windows, about the responses.
        model_.spec.truncLower = c.dist == DIST_TRUNCATED_NORMAL      ? -3.5
                                 : c.dist == DIST_TRUNCATED_LOGNORMAL ? 0.3
                                                                      : 0.2;
        model_.spec.truncUpper = c.dist == DIST_TRUNCATED_NORMAL ? 5.5 : c.dist == DIST_TRUNCATED_LOGNORMAL ? 8.0 : 6.0;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        arrays_.assign(7 * static_cast<size_t>(c.K), 0.0);
        double* a = arrays_.data();
        ThreadWorkspace& ws = f_.workspace;
        for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                               &ws.inversePrior, &ws.posterior}) {
            *array = a;
            a += c.K;
        }
        gradient_.assign(static_cast<size_t>(p_), 0.0);
        ws.gradient = gradient_.data();
        // The Hessian's matrix and the descriptors that name its parameters: each
        // component's coefficients and scale, then the logits.
        hessian_.assign(static_cast<size_t>(numPackedSize(p_)), 0.0);
        ws.hessian = hessian_.data();
        ws.hessianCapacity = p_;
        for (int32_t a = 0; a < c.K * perComponent_; ++a) {
            const int32_t k = a / perComponent_, j = a % perComponent_;
            descriptors_.push_back(scaled(c.dist) && j == perComponent_ - 1 ? parameterDescriptor(k, -1, PARM_SCALE)
                                                                             : parameterDescriptor(k, j, PARM_MEAN));
        }
        for (int32_t j = 0; j < c.K - 1; ++j) descriptors_.push_back(parameterDescriptor(j, 0, PARM_MIXING));
        ws.parameterInfo = descriptors_.data();
        scales_.assign(3 * static_cast<size_t>(c.K), 0.0);
        WorkerContext& w = f_.worker;
        w.row = reinterpret_cast<uint8_t*>(&buffer_);
        w.rowBytes = kWidth;
        w.response = &buffer_.y;
        w.weight = c.weighted ? &buffer_.w : nullptr;
        w.frequency = c.frequencies ? &buffer_.f : nullptr;
        w.trials = engDistribution(c.dist)->usesTrials ? &buffer_.n : nullptr;
        w.x = &buffer_.one;
        w.valid = buffer_.valid;
        w.withConstants = c.constants ? 1 : 0;
        if (c.offsets) {
            model_.offsetVariable = &offsetVariable_;
            w.offsets = &buffer_.offset;
        }
        for (int32_t k = 0; k < c.K; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            liktest::placeBlock(b, &model_, &w, &buffer_.one, model_.meanParams, k, 0, k,
                                k * perComponent_);
            b.modelIndex = 0;
            b.identityKind6 = c.interceptAlone ? 1 : 0;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(k)];
            if (scaled(c.dist)) b.scaleOffset = k * perComponent_ + perComponent_ - 1;
        }
        // Components apart: intercepts and slopes by component, scales 0.8 to 1.4.
        for (int32_t k = 0; k < c.K; ++k) {
            double* theta = f_.parameters.get() + k * perComponent_;
            const bool count = positiveMean(c.dist);
            const bool probability = c.dist == DIST_BINOMIAL || c.dist == DIST_BINARY || c.dist == DIST_BETA_BINOMIAL ||
                                     c.dist == DIST_BETA;
            theta[0] = count ? 0.3 + 0.4 * k : probability ? -0.5 + 0.6 * k : -1.0 + 1.5 * k;
            // The identity link keeps the counts' means positive by a larger intercept.
            if (count && c.link == LINK_IDENTITY) theta[0] += 1.5;
            if (!c.interceptAlone) theta[1] = count ? 0.2 - 0.1 * k : probability ? 0.4 - 0.3 * k : 2.0 - 1.5 * k;
            if (scaled(c.dist)) theta[perComponent_ - 1] = c.dist == DIST_BETA_BINOMIAL ? 3.0 + k : 0.8 + 0.3 * k;
        }
        setMixing({0.7, -0.2, 0.1});
        for (int32_t i = 0; i < 300; ++i) {
            const double x = -2.0 + 4.0 * static_cast<double>(i % 97) / 97.0;
            const double positiveX = positiveResponse(c.dist) ? std::fabs(x) : x;
            rows_.push_back({response(c.dist, i, positiveX), 0.5 + 0.25 * (i % 4), 1.0 + (i % 3), 4.0, 1.0, positiveX,
                             {1, 0, 0, 0, 0, 0, 0, 0}, 0.1 * std::log(0.5 + 0.4 * (i % 5))});
        }
    }

    // The mixing probabilities from K - 1 generalized logits (the parameters after the
    // components'), with the Jacobian's first element.
    void setMixing(std::vector<double> logits)
    {
        const int32_t K = c_.K;
        double total = 1.0;
        for (int32_t j = 0; j < K - 1; ++j) {
            f_.parameters[static_cast<size_t>(K * perComponent_ + j)] = logits[static_cast<size_t>(j)];
            total += std::exp(logits[static_cast<size_t>(j)]);
        }
        for (int32_t j = 0; j < K - 1; ++j) f_.priorMixing[static_cast<size_t>(j)] = std::exp(logits[static_cast<size_t>(j)]) / total;
        f_.priorMixing[static_cast<size_t>(K - 1)] = 1.0 / total;
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
        // d2pi_0/deta2 of the logit link, which two components take.
        f_.workspace.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * f_.priorMixing[0]);
    }

    using Sums = kerneltest::KernelSums;

    // A pass of `task` over the rows: in runs of the kernel, each row that ends one the
    // general way, or every row the general way. With `packed` the kernel takes the rows
    // packed into the slots it reads (likBlockPacking), as a worker keeps them, and the
    // general way each stored row that ends a run.
    Sums pass(const std::vector<Row>& rows, bool kernel, uint32_t task = TASK_GRADIENT, bool packed = false)
    {
        Sums sums = kerneltest::kernelPass(f_.worker, &buffer_, rows, kernel, task, packed);
        const ThreadWorkspace& ws = f_.workspace;
        for (int32_t k = 0; k < c_.K; ++k) {
            const ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            sums.last.insert(sums.last.end(), {ws.logDensity[k], b.eta, b.mean, b.d1, b.d2});
            sums.last.insert(sums.last.end(), b.scaleScratch, b.scaleScratch + 3);
            if (c_.K > 1) sums.last.insert(sums.last.end(), {ws.logJoint[k], ws.relWeight[k]});
        }
        sums.last.push_back(ws.logLik);
        return sums;
    }

    double& parameter(int32_t i) { return f_.parameters[static_cast<size_t>(i)]; }

    // Parameter i set to value; a logit moves the mixing probabilities set from the logits.
    void moveParameter(int32_t i, double value)
    {
        parameter(i) = value;
        if (i < mixingAt()) return;
        std::vector<double> logits;
        for (int32_t j = 0; j < c_.K - 1; ++j) logits.push_back(parameter(mixingAt() + j));
        setMixing(logits);
    }
    int32_t parameters() const { return p_; }
    int32_t mixingAt() const { return c_.K * perComponent_; }
    const std::vector<Row>& rows() const { return rows_; }

private:
    Case c_;
    int32_t perComponent_;
    int32_t p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    VariableInfo offsetVariable_{};
    Row buffer_{};
    std::vector<Row> rows_;
    std::vector<double> arrays_, gradient_, hessian_, scales_;
    std::vector<ParameterDescriptor> descriptors_;
};

using kerneltest::expectClose;

class BlockKernelTest : public ::testing::TestWithParam<Case> {};

TEST_P(BlockKernelTest, GivesTheGeneralPathsSums)
{
    KernelFixture f(GetParam());
    for (const uint32_t task : {TASK_OBJECTIVE, TASK_GRADIENT}) {
        const auto kernel = f.pass(f.rows(), true, task);
        const auto general = f.pass(f.rows(), false, task);
        ASSERT_TRUE(kernel.planned);
        EXPECT_EQ(kernel.inRuns, static_cast<int64_t>(f.rows().size()));
        EXPECT_NEAR(kernel.objective, general.objective, 1e-11 * std::fabs(general.objective));
        if (task == TASK_GRADIENT) expectClose(kernel.gradient, general.gradient, 1e-10, "gradient");
        expectClose(kernel.componentLogLik, general.componentLogLik, 1e-11, "component log likelihood");
        expectClose(kernel.last, general.last, 1e-12, "last row");
    }
}

TEST_P(BlockKernelTest, GradientMatchesCentralDifferences)
{
    KernelFixture f(GetParam());
    const auto at = f.pass(f.rows(), true);
    for (int32_t i = 0; i < f.parameters(); ++i) {
        const double h = 1e-6;
        const double kept = f.parameter(i);
        auto objectiveAt = [&](double value) {
            f.moveParameter(i, value);
            return f.pass(f.rows(), true, TASK_OBJECTIVE).objective;
        };
        const double difference = (objectiveAt(kept + h) - objectiveAt(kept - h)) / (2.0 * h);
        objectiveAt(kept);
        EXPECT_NEAR(at.gradient[static_cast<size_t>(i)], difference, 1e-5 * (1.0 + std::fabs(difference)))
            << "parameter " << i;
    }
}

// A Hessian pass in runs gives the general path's objective, gradient and packed Hessian
// (element by element, the same sign), with every row in runs, and leaves the last row's
// second derivatives as it does.
TEST_P(BlockKernelTest, HessianPassGivesTheGeneralPathsSums)
{
    KernelFixture f(GetParam());
    for (const bool packed : {false, true}) {
        const auto kernel = f.pass(f.rows(), true, TASK_HESSIAN, packed);
        const auto general = f.pass(f.rows(), false, TASK_HESSIAN);
        ASSERT_TRUE(kernel.planned);
        EXPECT_EQ(kernel.inRuns, static_cast<int64_t>(f.rows().size()));
        EXPECT_NEAR(kernel.objective, general.objective, 1e-11 * std::fabs(general.objective));
        expectClose(kernel.gradient, general.gradient, 1e-10, "gradient");
        expectClose(kernel.hessian, general.hessian, 1e-10, "Hessian");
        expectClose(kernel.last, general.last, 1e-12, "last row");
    }
}

// The kernel's Hessian is the central differences of its own gradient (each parameter
// moved by 1e-5; a logit moves the mixing probabilities the fixture sets from it).
TEST_P(BlockKernelTest, HessianMatchesCentralDifferencesOfTheGradient)
{
    KernelFixture f(GetParam());
    const auto at = f.pass(f.rows(), true, TASK_HESSIAN);
    ASSERT_TRUE(at.planned);
    const int32_t p = f.parameters();
    for (int32_t j = 0; j < p; ++j) {
        const double h = 1e-5;
        const double kept = f.parameter(j);
        auto gradientAt = [&](double value) {
            f.moveParameter(j, value);
            return f.pass(f.rows(), true, TASK_GRADIENT).gradient;
        };
        const std::vector<double> up = gradientAt(kept + h);
        const std::vector<double> down = gradientAt(kept - h);
        gradientAt(kept);
        for (int32_t i = 0; i < p; ++i) {
            const double difference = (up[static_cast<size_t>(i)] - down[static_cast<size_t>(i)]) / (2.0 * h);
            const double got = at.hessian[static_cast<size_t>(numPackedIndex(std::max(i, j), std::min(i, j)))];
            EXPECT_NEAR(got, difference, 1e-5 * (1.0 + std::fabs(difference))) << i << ", " << j;
        }
    }
}

// The kernel keeps its block columns in the workspace: a pass of each kind in runs on a
// thread of a small stack gives what it gives on the test's own thread, every row in runs.
TEST_P(BlockKernelTest, APassOnASmallStackGivesTheSameSums)
{
    KernelFixture f(GetParam());
    for (const uint32_t task : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN}) {
        SCOPED_TRACE(task);
        const auto here = f.pass(f.rows(), true, task);
        KernelFixture::Sums small;
        liktest::onSmallStack([&] { small = f.pass(f.rows(), true, task); });
        ASSERT_TRUE(small.planned);
        EXPECT_EQ(small.inRuns, static_cast<int64_t>(f.rows().size()));
        const auto general = f.pass(f.rows(), false, task);
        EXPECT_NEAR(small.objective, general.objective, 1e-11 * std::fabs(general.objective));
        EXPECT_EQ(small.objective, here.objective);
        EXPECT_EQ(small.gradient, here.gradient);
        EXPECT_EQ(small.hessian, here.hessian);
        EXPECT_EQ(small.last, here.last);
    }
}

TEST_P(BlockKernelTest, IrregularRowEndsARun)
{
    KernelFixture f(GetParam());
    const Case& c = GetParam();
    const bool meanCanLeave = c.link == LINK_IDENTITY && (c.dist == DIST_POISSON || c.dist == DIST_BINOMIAL ||
                                                         c.dist == DIST_GEOMETRIC || c.dist == DIST_GAMMA ||
                                                         c.dist == DIST_EXPONENTIAL || c.dist == DIST_WEIBULL);
    for (const int kind : {0, 1, 2, 3}) {
        std::vector<Row> rows = f.rows();
        Row& odd = rows[200];  // in the second block of rows
        if (kind == 0) odd.y = MISSING_DOT;
        if (kind == 1) {
            odd.w = 0.0;
            if (!c.weighted) continue;
        }
        if (kind == 2) odd.valid[0] = 0;
        if (kind == 3) {
            // A mean far out of its family's space (identity link): the row is out of
            // the support, and no formula of the kernel's overflows on it.
            if (!meanCanLeave) continue;
            odd.x = -1e300;
        }
        std::feclearexcept(FE_ALL_EXCEPT);
        const auto kernel = f.pass(rows, true);
        if (kind == 3) {
            EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO));
        }
        const auto general = f.pass(rows, false);
        ASSERT_TRUE(kernel.planned);
        if (kind == 0) {
            // A missing response fails the row, and the pass, the general way.
            EXPECT_EQ(kernel.inRuns, 200);
            EXPECT_TRUE(engIsMissing(kernel.objective));
            EXPECT_TRUE(engIsMissing(general.objective));
            continue;
        }
        EXPECT_EQ(kernel.inRuns, static_cast<int64_t>(rows.size()) - 1) << "kind " << kind;
        EXPECT_NEAR(kernel.objective, general.objective, 1e-11 * std::fabs(general.objective));
        expectClose(kernel.gradient, general.gradient, 1e-10, "gradient");
    }
}

// Rows packed into the kernel's slots, an invalid row among them packed with a missing
// response, give the stored rows' runs and sums, and the general path's.
TEST_P(BlockKernelTest, PackedRowsGiveTheStoredRowsSums)
{
    KernelFixture f(GetParam());
    for (const bool invalid : {false, true}) {
        std::vector<Row> rows = f.rows();
        if (invalid) rows[200].valid[0] = 0;
        const auto packed = f.pass(rows, true, TASK_GRADIENT, true);
        const auto stored = f.pass(rows, true);
        const auto general = f.pass(rows, false);
        ASSERT_TRUE(packed.planned);
        ASSERT_TRUE(packed.packed);
        EXPECT_EQ(packed.inRuns, stored.inRuns);
        EXPECT_EQ(packed.inRuns, static_cast<int64_t>(rows.size()) - (invalid ? 1 : 0));
        EXPECT_EQ(packed.objective, stored.objective);
        EXPECT_EQ(packed.gradient, stored.gradient);
        EXPECT_EQ(packed.last, stored.last);
        EXPECT_NEAR(packed.objective, general.objective, 1e-11 * std::fabs(general.objective));
        expectClose(packed.gradient, general.gradient, 1e-10, "gradient");
    }
}

const Case kCases[] = {
    {"NormalMixtureOfMeans", DIST_NORMAL, LINK_IDENTITY, 3, true, false, false, false},
    {"NormalMixtureOfMeansWeighted", DIST_NORMAL, LINK_IDENTITY, 2, true, true, true, true},
    {"SingleNormalMean", DIST_NORMAL, LINK_IDENTITY, 1, true, false, true, false},
    {"NormalRegressions", DIST_NORMAL, LINK_IDENTITY, 2, false, false, false, false},
    {"NormalRegressionsWeightedWithOffsets", DIST_NORMAL, LINK_IDENTITY, 3, false, true, true, true},
    {"NormalRegressionsOnTheLogLink", DIST_NORMAL, LINK_LOG, 2, false, false, false, false},
    {"PoissonRegressions", DIST_POISSON, LINK_LOG, 2, false, false, true, true},
    {"PoissonRegressionsOnTheIdentityLink", DIST_POISSON, LINK_IDENTITY, 2, false, false, false, false},
    {"BinomialRegressionsWithTrials", DIST_BINOMIAL, LINK_LOGIT, 2, false, false, false, false},
    {"BinaryRegressionsOnTheProbitLink", DIST_BINARY, LINK_PROBIT, 2, false, true, false, false},
    {"GammaRegressions", DIST_GAMMA, LINK_LOG, 2, false, true, false, false},
    {"NegativeBinomialRegressions", DIST_NEGATIVE_BINOMIAL, LINK_LOG, 2, false, false, true, false},
    // The count codes' array cases: weighted and not, with the constants and without, on
    // the canonical link and through another.
    {"PoissonRegressionsWeightedWithConstants", DIST_POISSON, LINK_LOG, 3, false, true, false, false, true},
    {"PoissonRegressionsWithConstantsAndFrequencies", DIST_POISSON, LINK_LOG, 2, false, false, true, false, true},
    {"BinomialRegressionsWeightedWithConstants", DIST_BINOMIAL, LINK_LOGIT, 2, false, true, true, true, true},
    {"BinomialRegressionsOnTheProbitLink", DIST_BINOMIAL, LINK_PROBIT, 2, false, false, false, false, true},
    {"BinaryRegressions", DIST_BINARY, LINK_LOGIT, 2, false, false, false, false},
    {"BinaryRegressionsWeightedWithOffsets", DIST_BINARY, LINK_LOGIT, 3, false, true, true, true},
    {"BinaryRegressionsOnTheComplementaryLogLogLink", DIST_BINARY, LINK_CLOGLOG, 2, false, false, true, false},
    {"BinaryRegressionsOnTheLogLogLink", DIST_BINARY, LINK_LOGLOG, 2, false, true, false, false},
    {"GeometricRegressions", DIST_GEOMETRIC, LINK_LOG, 2, false, false, false, false},
    {"GeometricRegressionsWeightedWithConstants", DIST_GEOMETRIC, LINK_LOG, 2, false, true, true, true, true},
    {"GeometricRegressionsOnTheIdentityLinkWithConstants", DIST_GEOMETRIC, LINK_IDENTITY, 2, false, false, false, false,
     true},
    {"NegativeBinomialRegressionsWithConstants", DIST_NEGATIVE_BINOMIAL, LINK_LOG, 2, false, false, false, true, true},
    {"NegativeBinomialRegressionsWeighted", DIST_NEGATIVE_BINOMIAL, LINK_LOG, 3, false, true, true, false},
    {"GeneralizedPoissonRegressions", DIST_GENERALIZED_POISSON, LINK_LOG, 2, false, false, false, false},
    {"GeneralizedPoissonRegressionsWeightedWithOffsets", DIST_GENERALIZED_POISSON, LINK_LOG, 2, false, true, true,
     true},
    {"BetaBinomialRegressions", DIST_BETA_BINOMIAL, LINK_LOGIT, 2, false, false, false, false},
    {"BetaBinomialRegressionsWeightedWithConstants", DIST_BETA_BINOMIAL, LINK_LOGIT, 3, false, true, true, true, true},
    // The continuous codes' array cases: at weight 1 and weighted, on their links, with a
    // mean that leaves the support.
    {"GammaRegressionsUnweighted", DIST_GAMMA, LINK_LOG, 2, false, false, true, true},
    {"GammaRegressionsOnTheIdentityLink", DIST_GAMMA, LINK_IDENTITY, 2, false, false, false, false},
    {"InverseGaussianRegressions", DIST_INVERSE_GAUSSIAN, LINK_LOG, 2, false, false, false, false},
    {"InverseGaussianRegressionsWeighted", DIST_INVERSE_GAUSSIAN, LINK_LOG, 2, false, true, false, false},
    {"WeibullRegressions", DIST_WEIBULL, LINK_LOG, 2, false, false, true, false},
    {"WeibullRegressionsWeightedOnTheIdentityLink", DIST_WEIBULL, LINK_IDENTITY, 2, false, true, false, false},
    {"ExponentialRegressions", DIST_EXPONENTIAL, LINK_LOG, 2, false, false, false, true},
    {"ExponentialRegressionsOnTheIdentityLink", DIST_EXPONENTIAL, LINK_IDENTITY, 2, false, false, false, false},
    {"ExponentialRegressionsWeighted", DIST_EXPONENTIAL, LINK_LOG, 2, false, true, true, false},
    {"LognormalRegressions", DIST_LOGNORMAL, LINK_IDENTITY, 2, false, false, false, false},
    {"LognormalMixtureOfMeansWeighted", DIST_LOGNORMAL, LINK_IDENTITY, 3, true, true, false, false},
    {"TRegressions", DIST_T, LINK_IDENTITY, 2, false, false, true, false},
    {"TMixtureOfMeans", DIST_T, LINK_IDENTITY, 3, true, false, false, false},
    {"TRegressionsWeighted", DIST_T, LINK_IDENTITY, 2, false, true, false, true},
    {"FoldedNormalRegressions", DIST_FOLDED_NORMAL, LINK_IDENTITY, 2, false, false, false, false},
    {"FoldedNormalMixtureOfMeans", DIST_FOLDED_NORMAL, LINK_IDENTITY, 2, true, false, false, false},
    {"FoldedNormalRegressionsWeighted", DIST_FOLDED_NORMAL, LINK_IDENTITY, 2, false, true, true, false},
    {"BetaRegressions", DIST_BETA, LINK_LOGIT, 2, false, false, true, false},
    {"BetaRegressionsWeighted", DIST_BETA, LINK_LOGIT, 2, false, true, false, false},
    {"TruncatedNormalRegressions", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 2, false, false, true, false},
    {"TruncatedNormalMixtureOfMeansWeighted", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 2, true, true, false, false},
    {"TruncatedLognormalRegressions", DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, 2, false, false, false, true},
    {"TruncatedExponentialRegressions", DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, 2, false, false, true, false},
    {"TruncatedExponentialRegressionsWeighted", DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, 2, false, true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Families, BlockKernelTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The rows' log constants worked out once per row as it is packed: a plan that reads the
// binomial's constants packs the response and trials and, after them, log C(n, y) (by
// long double log gammas; 0 in a row whose response is missing); the plan moved onto the
// packed rows reads them there, and a packing without them is another packing.
TEST(BlockPackingTest, PackedRowsHoldTheLogConstants)
{
    struct Stored {
        double y, pad, n;
    };
    LikBlockPlan plan;
    plan.K = 1;
    plan.width = sizeof(Stored);
    plan.yAt = 0;
    plan.trialsAt = 16;
    plan.constants = 1;
    plan.logConstant[0] = likDensitySlots()[DIST_BINOMIAL].logConstant;
    plan.constantAt[0] = -1;
    ASSERT_NE(plan.logConstant[0], nullptr);
    LikRunPacking packing;
    ASSERT_TRUE(likBlockPacking(&plan, &packing));
    ASSERT_EQ(packing.constants, 1);
    const std::vector<Stored> rows = {{3, 0, 7}, {0, 0, 1}, {40, 0, 90}, {MISSING_DOT, 0, 5}, {2.5, 0, 6.25}};
    std::vector<uint8_t> packed(rows.size() * static_cast<size_t>(packing.width));
    for (size_t r = 0; r < rows.size(); ++r)
        likPackRow(packing, reinterpret_cast<const uint8_t*>(&rows[r]), packed.data() + r * packing.width);
    likMoveBlockPlan(packing, &plan);
    ASSERT_GE(plan.constantAt[0], 0);
    EXPECT_EQ(plan.constantAt[0], packing.constant[0].to);
    for (size_t r = 0; r < rows.size(); ++r) {
        const uint8_t* row = packed.data() + r * packing.width;
        EXPECT_EQ(likRowValue(row, plan.trialsAt), rows[r].n) << r;
        const long double y = rows[r].y, n = rows[r].n;
        const double expected =
            engIsMissing(rows[r].y) ? 0.0 : static_cast<double>(std::lgamma(n + 1) - std::lgamma(y + 1) - std::lgamma(n - y + 1));
        EXPECT_NEAR(likRowValue(row, plan.constantAt[0]), expected, 1e-13 * (1.0 + std::fabs(expected))) << r;
    }
    LikRunPacking without = packing;
    without.constants = 0;
    EXPECT_FALSE(likSamePacking(packing, without));
    EXPECT_TRUE(likSamePacking(packing, packing));
}

}  // namespace
