// The row kernel (likelihood/block_kernel.h) over mixtures with uniform components, each
// of a statement of its own bounds [A_k, B_k] and its own validity mark (set from the
// engine's support test, so that rows on a bound are inside and rows past one are
// invalid for its model), under constant mixing or mixing covariates, K = 2 and 3, alone
// or beside a normal component: every row, those outside some component's bounds among
// them, goes through the kernel, but for a row outside every component's, whose constant
// log likelihood (logZero) the optimizer's passes leave out and which goes the general
// way; and the kernel gives the general per-row path's objective, gradient, Hessian,
// component log likelihoods and last row; rows packed into the slots it reads give the
// stored rows' sums exactly. Independently of the engine, the objective is minus the sum over the
// rows of nu log(sum_k pi_k f_k(y)), f_k 1 / (B_k - A_k) inside [A_k, B_k] and 0
// outside (the normal's density beside them), with pi_k the logistic or the softmax of
// the mixing predictors; the gradient is its central differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/observations.h"
#include "engine/walk.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/kernel_passes.h"
#include "tests/likelihood/stored_row_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/descriptors.h"

namespace {

// A stored row: response, weight, frequency, the probability model's design (1, z), the
// models' validity marks (the components' then the probability model's).
struct Row {
    double y, w, f, zOne, z;
    uint8_t valid[8];
};
constexpr int64_t kWidth = sizeof(Row);

// The uniform components' bounds: [0, 1], [-1, 2], [0, 4].
constexpr double kLower[] = {0.0, -1.0, 0.0};
constexpr double kUpper[] = {1.0, 2.0, 4.0};

struct Case {
    const char* name;
    int32_t K;
    bool rowMixing;  // mixing probabilities from (1, z), else constant
    bool weighted;
    bool frequencies;
    bool normal;     // the last component a normal mean (intercept alone) beside the uniforms
};

// K components: the uniforms first, each its own model and mark, then the normal when
// the case has one; the parameters the normal's mean and variance, then the mixing
// (K - 1 logits, or per logit the coefficients of 1 and z).
class UniformFixture {
public:
    explicit UniformFixture(const Case& c)
        : c_(c),
          uniforms_(c.normal ? c.K - 1 : c.K),
          mixingAt_(c.normal ? 2 : 0),
          mixingWidth_(c.rowMixing ? 2 : 1),
          p_(mixingAt_ + (c.K - 1) * mixingWidth_),
          f_(c.K, p_, c.K),
          normal_(liktest::makeModel(DIST_NORMAL, LINK_IDENTITY, c.K)),
          prob_(liktest::makeModel(DIST_MULTINOMIAL, LINK_LOGIT, c.K + 1)),
          probDesign_(runtest::Design::INTERCEPT)
    {
        for (int32_t k = 0; k < uniforms_; ++k) {
            ModelRecord& m = uniform_[k];
            m = liktest::makeModel(DIST_UNIFORM, LINK_IDENTITY, k + 1);
            m.hasEffects = 0;
            m.currentComponents = 1;
            m.spec.uniformLower = kLower[k];
            m.spec.uniformUpper = kUpper[k];
        }
        normal_.hasScale = 1;
        normal_.meanParams = 1;
        normal_.currentComponents = 1;
        // The models one after the other, as the model set lists them.
        for (int32_t k = 0; k + 1 < uniforms_; ++k) uniform_[k].next = &uniform_[k + 1];
        if (c.normal) uniform_[uniforms_ - 1].next = &normal_;
        f_.fitOneModel(&uniform_[0]);
        f_.state.constantMixing = c.rowMixing ? 0 : 1;
        ThreadWorkspace& ws = f_.workspace;
        runtest::lendComponentArrays(ws, arrays_, c.K);
        gradient_.assign(static_cast<size_t>(p_), 0.0);
        ws.gradient = gradient_.data();
        if (c.normal) {
            descriptors_.push_back(parameterDescriptor(c.K - 1, 0, PARM_MEAN));
            descriptors_.push_back(parameterDescriptor(c.K - 1, -1, PARM_SCALE));
        }
        for (int32_t j = 0; j < c.K - 1; ++j)
            for (int32_t i = 0; i < mixingWidth_; ++i) descriptors_.push_back(parameterDescriptor(j, i, PARM_MIXING));
        runtest::lendHessian(ws, hessian_, descriptors_);
        scales_.assign(3 * static_cast<size_t>(c.K), 0.0);
        WorkerContext& w = f_.worker;
        w.row = reinterpret_cast<uint8_t*>(&buffer_);
        w.rowBytes = kWidth;
        w.response = &buffer_.y;
        w.weight = c.weighted ? &buffer_.w : nullptr;
        w.frequency = c.frequencies ? &buffer_.f : nullptr;
        w.valid = buffer_.valid;
        w.withConstants = 1;
        if (c.rowMixing) {
            prob_.spec.isProbabilityModel = 1;
            prob_.meanOffset = mixingAt_;
            prob_.meanParams = mixingWidth_;
            probDesign_.lendTo(prob_, runtest::Design::INTERCEPT);
            f_.state.probabilityModel = &prob_;
            w.probX = &buffer_.zOne;
        }
        for (int32_t k = 0; k < c.K; ++k) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            const bool uniform = k < uniforms_;
            // A model without effects has a block whose design places count no
            // parameter: its offset on the last parameter, so that a pass writing
            // gradient sums for it would go past the end of the gradient.
            liktest::placeBlock(b, uniform ? &uniform_[k] : &normal_, &w, &buffer_.zOne, uniform ? 2 : 1, k, 0, k,
                                uniform ? p_ - 1 : 0);
            b.modelIndex = k;
            b.scaleScratch = &scales_[3 * static_cast<size_t>(k)];
            if (!uniform) {
                b.identityKind6 = 1;
                b.scaleOffset = 1;
            }
        }
        if (c.normal) {
            f_.parameters[0] = 1.2;
            f_.parameters[1] = 0.6;
        }
        // Logits 0.4 and -0.3, or predictors 0.4 + 0.9 z and -0.3 - 0.7 z.
        const double mixing[2][2] = {{0.4, 0.9}, {-0.3, -0.7}};
        for (int32_t j = 0; j < c.K - 1; ++j)
            for (int32_t i = 0; i < mixingWidth_; ++i) parameter(mixingAt_ + j * mixingWidth_ + i) = mixing[j][i];
        setConstantMixing();
    }

    // The marks of a row from the engine's support test of each component's model.
    void markRow(Row* r)
    {
        std::fill_n(r->valid, 8, uint8_t{0});
        for (int32_t k = 0; k < c_.K; ++k) {
            const ModelRecord* m = f_.blocks[static_cast<size_t>(k)].model;
            r->valid[k] = engSupportHolds(engSupportTest(&f_.state, m), &f_.state, EngRow{}, r->y) ? 1 : 0;
        }
        r->valid[c_.K] = 1;
    }

    // n rows: responses from -1 to the widest uniform's upper bound by 1/20 (on every
    // bound), every 50th in turn -1.5 or 4.5, outside every uniform's bounds, when
    // `outside` holds; weights 0.5 to 1.25, frequencies 1 to 3, z from -1.5 to 1.5.
    std::vector<Row> rows(int32_t n, bool outside)
    {
        std::vector<Row> rows;
        const auto steps = static_cast<int32_t>(20.0 * (kUpper[uniforms_ - 1] + 1.0)) + 1;
        for (int32_t i = 0; i < n; ++i) {
            Row r{};
            r.y = -1.0 + static_cast<double>((i * 37) % steps) / 20.0;
            if (outside && i % 50 == 49) r.y = i % 100 == 49 ? -1.5 : 4.5;
            r.w = 0.5 + 0.25 * (i % 4);
            r.f = 1.0 + (i % 3);
            r.zOne = 1.0;
            r.z = -1.5 + 3.0 * static_cast<double>((i * 13) % 29) / 28.0;
            markRow(&r);
            rows.push_back(r);
        }
        return rows;
    }

    using Sums = kerneltest::KernelSums;

    // A pass of `task` over the rows: in runs of the kernel (the rows packed into its
    // slots with `packed`), each row that ends one the general way; or every row the
    // general way. Its last row's values: per component the log density, predictor,
    // mean, derivatives, log joint value, relative weight, prior probability and scale
    // derivatives, then the row's log likelihood.
    Sums pass(const std::vector<Row>& rows, bool kernel, uint32_t task = TASK_GRADIENT, bool packed = false)
    {
        Sums sums = kerneltest::kernelPass(f_.worker, &buffer_, rows, kernel, task, packed);
        const ThreadWorkspace& ws = f_.workspace;
        for (int32_t k = 0; k < c_.K; ++k) {
            const ComponentBlock& b = f_.blocks[static_cast<size_t>(k)];
            sums.last.insert(sums.last.end(), {ws.logDensity[k], b.eta, b.mean, b.d1, b.d2, ws.logJoint[k],
                                               ws.relWeight[k], ws.priorMixing[k]});
            sums.last.insert(sums.last.end(), b.scaleScratch, b.scaleScratch + 3);
        }
        sums.last.push_back(ws.logLik);
        return sums;
    }

    // Minus the mixture log likelihood of the rows from its definition, in long double:
    // each uniform's density 1 / (B - A) on [A, B] (bounds included), 0 off it.
    double closedFormObjective(const std::vector<Row>& rows) const
    {
        long double objective = 0.0L;
        for (const Row& r : rows) {
            long double pi[3] = {};
            priors(r, pi);
            long double mixture = 0.0L;
            for (int32_t k = 0; k < c_.K; ++k) {
                long double density = 0.0L;
                if (k < uniforms_) {
                    if (kLower[k] <= r.y && r.y <= kUpper[k]) density = 1.0L / (kUpper[k] - kLower[k]);
                } else {
                    const long double v = static_cast<long double>(f_.parameters[1]) / (c_.weighted ? r.w : 1.0);
                    const long double e = r.y - static_cast<long double>(f_.parameters[0]);
                    density = std::exp(-e * e / (2.0L * v)) / std::sqrt(2.0L * std::numbers::pi_v<long double> * v);
                }
                mixture += pi[k] * density;
            }
            objective -= (c_.frequencies ? r.f : 1.0) * std::log(mixture);
        }
        return static_cast<double>(objective);
    }

    double& parameter(int32_t i) { return f_.parameters[static_cast<size_t>(i)]; }
    // Parameter i set to value, the constant mixing probabilities moved with the logits.
    void moveParameter(int32_t i, double value)
    {
        parameter(i) = value;
        setConstantMixing();
    }
    int32_t parameters() const { return p_; }
    const Case& kase() const { return c_; }

private:
    // The row's mixing probabilities from the parameters: the logistic of the first
    // predictor for two components, else the softmax against the last.
    void priors(const Row& r, long double* pi) const
    {
        long double eta[2] = {};
        for (int32_t j = 0; j < c_.K - 1; ++j) {
            const double* gamma = f_.parameters.get() + mixingAt_ + j * mixingWidth_;
            eta[j] = gamma[0] + (c_.rowMixing ? static_cast<long double>(gamma[1]) * r.z : 0.0L);
        }
        long double total = 1.0L;
        for (int32_t j = 0; j < c_.K - 1; ++j) total += std::exp(eta[j]);
        for (int32_t j = 0; j < c_.K - 1; ++j) pi[j] = std::exp(eta[j]) / total;
        pi[c_.K - 1] = 1.0L / total;
    }

    // Under constant mixing the pass's probabilities, Jacobian and d2pi_0/deta2 from the
    // logits, as a fit sets them.
    void setConstantMixing()
    {
        if (c_.rowMixing) return;
        long double pi[3] = {};
        priors(Row{}, pi);
        for (int32_t k = 0; k < c_.K; ++k) f_.priorMixing[static_cast<size_t>(k)] = static_cast<double>(pi[k]);
        f_.jacobian[0] = f_.priorMixing[0] * (1.0 - f_.priorMixing[0]);
        f_.workspace.mixingSecond = f_.jacobian[0] * (1.0 - 2.0 * f_.priorMixing[0]);
    }

    Case c_;
    int32_t uniforms_, mixingAt_, mixingWidth_, p_;
    liktest::WorkerFixture f_;
    ModelRecord uniform_[3] = {};
    ModelRecord normal_, prob_;
    runtest::DesignRecord probDesign_;
    Row buffer_{};
    std::vector<double> arrays_, gradient_, hessian_, scales_;
    std::vector<ParameterDescriptor> descriptors_;
};

using kerneltest::expectClose;

class BlockUniformTest : public ::testing::TestWithParam<Case> {};

// Every row in the kernel but those outside every component's bounds, rows outside
// some bounds among them, stored and packed: the general path's sums and last row;
// packed rows the stored rows' sums to the bit. The objective leaves the rows outside
// every bound out: it is the closed form over the others.
TEST_P(BlockUniformTest, GivesTheGeneralPathsSums)
{
    UniformFixture f(GetParam());
    const int32_t K = f.kase().K;
    const auto outsideEvery = [K](const Row& r) { return std::all_of(r.valid, r.valid + K, [](uint8_t v) { return v == 0; }); };
    for (const bool outside : {false, true}) {
        SCOPED_TRACE(outside ? "rows outside every bound" : "rows inside some bound");
        const std::vector<Row> rows = f.rows(300, outside);
        std::vector<Row> inside;
        std::copy_if(rows.begin(), rows.end(), std::back_inserter(inside), [&](const Row& r) { return !outsideEvery(r); });
        EXPECT_EQ(inside.size() < rows.size(), outside && !f.kase().normal);
        for (const uint32_t task : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN}) {
            SCOPED_TRACE(::testing::Message() << "task " << task);
            const auto general = f.pass(rows, false, task);
            const auto kernel = f.pass(rows, true, task);
            const auto packed = f.pass(rows, true, task, true);
            ASSERT_TRUE(kernel.planned);
            ASSERT_TRUE(packed.packed);
            EXPECT_EQ(kernel.inRuns, static_cast<int64_t>(inside.size()));
            const double reference = f.closedFormObjective(inside);
            EXPECT_NEAR(general.objective, reference, 1e-12 * std::fabs(reference));
            EXPECT_NEAR(kernel.objective, general.objective, 1e-12 * std::fabs(general.objective));
            expectClose(kernel.gradient, general.gradient, 1e-11, "gradient");
            expectClose(kernel.hessian, general.hessian, 1e-11, "Hessian");
            expectClose(kernel.componentLogLik, general.componentLogLik, 1e-12, "component log likelihood");
            expectClose(kernel.last, general.last, 1e-13, "last row");
            EXPECT_EQ(packed.inRuns, kernel.inRuns);
            EXPECT_EQ(packed.objective, kernel.objective);
            EXPECT_EQ(packed.gradient, kernel.gradient);
            EXPECT_EQ(packed.hessian, kernel.hessian);
            EXPECT_EQ(packed.componentLogLik, kernel.componentLogLik);
            EXPECT_EQ(packed.last, kernel.last);
        }
    }
}

// The kernel's objective is the closed form, its gradient the closed form's central
// differences (the uniforms' block offsets on the last parameter get nothing of theirs).
TEST_P(BlockUniformTest, IsTheClosedFormAndItsDerivatives)
{
    UniformFixture f(GetParam());
    const std::vector<Row> rows = f.rows(300, false);
    const auto at = f.pass(rows, true);
    ASSERT_EQ(at.inRuns, static_cast<int64_t>(rows.size()));
    const double reference = f.closedFormObjective(rows);
    EXPECT_NEAR(at.objective, reference, 1e-12 * std::fabs(reference));
    for (int32_t i = 0; i < f.parameters(); ++i) {
        const double h = 1e-5, kept = f.parameter(i);
        f.moveParameter(i, kept + h);
        const double up = f.closedFormObjective(rows);
        f.moveParameter(i, kept - h);
        const double down = f.closedFormObjective(rows);
        f.moveParameter(i, kept);
        const double difference = (up - down) / (2.0 * h);
        EXPECT_NEAR(at.gradient[static_cast<size_t>(i)], difference, 1e-6 * (1.0 + std::fabs(difference)))
            << "parameter " << i;
    }
}

// A missing response and a weight of 0 end a run at their row, which the general path
// takes (the first fails the pass there); the sums are the general path's.
TEST_P(BlockUniformTest, IrregularRowEndsARun)
{
    UniformFixture f(GetParam());
    for (const bool missing : {true, false}) {
        if (!missing && !f.kase().weighted) continue;
        // Rows inside some bound: a row outside every bound ends a run of its own.
        std::vector<Row> rows = f.rows(300, false);
        Row& odd = rows[200];
        if (missing) odd.y = MISSING_DOT;
        else odd.w = 0.0;
        const auto kernel = f.pass(rows, true);
        const auto general = f.pass(rows, false);
        ASSERT_TRUE(kernel.planned);
        if (missing) {
            EXPECT_EQ(kernel.inRuns, 200);
            EXPECT_TRUE(engIsMissing(kernel.objective));
            EXPECT_TRUE(engIsMissing(general.objective));
            continue;
        }
        EXPECT_EQ(kernel.inRuns, static_cast<int64_t>(rows.size()) - 1);
        EXPECT_NEAR(kernel.objective, general.objective, 1e-12 * std::fabs(general.objective));
        expectClose(kernel.gradient, general.gradient, 1e-11, "gradient");
    }
}

const Case kCases[] = {
    {"TwoUniforms", 2, false, false, false, false},
    {"ThreeUniformsWeightedWithFrequencies", 3, false, true, true, false},
    {"TwoUniformsUnderMixingCovariates", 2, true, false, true, false},
    {"ThreeUniformsUnderMixingCovariatesWeighted", 3, true, true, false, false},
    {"TwoUniformsBesideANormal", 3, false, false, true, true},
    {"AUniformBesideANormalUnderMixingCovariates", 2, true, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Mixtures, BlockUniformTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
