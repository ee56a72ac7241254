// What the tests of the passes over stored rows share: a pass over a block of stored
// rows as the worker takes it (in runs, each row that ends one the general way) or the general way alone,
// the comparison of two passes' sums, and the check of a pass's gradient against
// central differences of its objective; the same for the Hessian pass, whose Hessian is
// checked against central differences of the gradient; and the check that packed rows
// give the stored rows' passes.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/tasks.h"
#include "host/data_source.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/support/descriptors.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace runtest {

// The design a fixture's model has: none, one whose first column is the intercept (a
// column of ones, which packed rows leave out), or one without an intercept.
enum class Design { NONE, INTERCEPT, NO_INTERCEPT };

// A design record of that kind, with the effect list whose first effect is the
// intercept, for a model to point at.
struct DesignRecord {
    DesignInfo info{};
    EffectTable effects{};
    EffectNode intercept{};

    explicit DesignRecord(Design design)
    {
        info.designFlags = design == Design::NO_INTERCEPT ? DESIGN_NO_INTERCEPT : 0;
        intercept.kind = EFFECT_INTERCEPT;
        intercept.effectColumns = 1;
        effects.firstEffect = design == Design::INTERCEPT ? &intercept : nullptr;
        info.effects = &effects;
    }
    DesignRecord(const DesignRecord&) = delete;
    DesignRecord& operator=(const DesignRecord&) = delete;

    // Points the model at the design (none for Design::NONE), its columns all estimated.
    void lendTo(ModelRecord& model, Design design)
    {
        model.spec.design = design == Design::NONE ? nullptr : &info;
        model.fullRank = 1;
    }
};

// A stored row of a regression of one response on (1, x) with a scale or none:
// response, weight, frequency, the design (intercept and x), the model's validity mark
// and its offset (read only when the fixture lends the worker offsets); 56 bytes.
struct RegressionRow {
    double y, w, f, one, x;
    uint8_t valid[8];
    double offset;
};
static_assert(sizeof(RegressionRow) == 56);

inline RegressionRow row(double y, double x, double w = 1.0, double f = 1.0, uint8_t valid = 1)
{
    return {y, w, f, 1.0, x, {valid, 0, 0, 0, 0, 0, 0, 0}, 0.0};
}

// The rows with their first design value (the intercept's slot) set to value.
template <class StoredRow>
std::vector<StoredRow> withFirstColumn(std::vector<StoredRow> rows, double value)
{
    for (StoredRow& r : rows) r.one = value;
    return rows;
}

// The rows with the changed ones (position, row) in place.
template <class StoredRow>
std::vector<StoredRow> withRows(std::vector<StoredRow> rows,
                                std::initializer_list<std::pair<size_t, std::type_identity_t<StoredRow>>> changes)
{
    for (const auto& [at, changed] : changes) rows[at] = changed;
    return rows;
}

// The rows with weights 0.5 to 1.25 in turn, so that every group of four has weights
// other than 1.
template <class StoredRow>
std::vector<StoredRow> weightedRows(std::vector<StoredRow> rows)
{
    for (size_t i = 0; i < rows.size(); ++i) rows[i].w = 0.5 + 0.25 * static_cast<double>(i % 4);
    return rows;
}

// The rows with offsets: log exposures log(e) with e = 0.5, 0.9, ... 2.1 in turn (times
// scale), so that the rows of every group of four have offsets of their own, then the
// changed ones (position, offset) in place.
template <class StoredRow>
std::vector<StoredRow> withOffsets(std::vector<StoredRow> rows,
                                   std::initializer_list<std::pair<size_t, double>> changes = {}, double scale = 1.0)
{
    for (size_t i = 0; i < rows.size(); ++i) rows[i].offset = scale * std::log(0.5 + 0.4 * static_cast<double>(i % 5));
    for (const auto& [at, offset] : changes) rows[at].offset = offset;
    return rows;
}

// Gives the model (the first of the rows, modelIndex 1) the offset variable and points
// the worker's offsets at the row buffer's offset slot, when offsets is set.
template <class StoredRow>
void lendOffsets(WorkerContext& w, ModelRecord& model, StoredRow* buffer, VariableInfo* variable, bool offsets)
{
    if (!offsets) return;
    model.offsetVariable = variable;
    w.offsets = &buffer->offset;
}

// Lends the workspace its per-component arrays (log densities, log joints, relative
// weights, component log likelihoods, log priors, inverse priors, posteriors), K each,
// from arrays.
inline void lendComponentArrays(ThreadWorkspace& ws, std::vector<double>& arrays, int32_t K)
{
    arrays.assign(7 * static_cast<size_t>(K), 0.0);
    double* a = arrays.data();
    for (double** array : {&ws.logDensity, &ws.logJoint, &ws.relWeight, &ws.componentLogLik, &ws.logPrior,
                           &ws.inversePrior, &ws.posterior}) {
        *array = a;
        a += K;
    }
}

// The fixture's fit of one model of K components, regressions on (1, x), with constant
// mixing; the workspace's per-component arrays lent from arrays and its gradient, of p
// parameters, from gradient.
inline void fitRegressions(liktest::WorkerFixture& f, ModelRecord& model, int32_t K, int32_t p,
                           std::vector<double>& arrays, std::vector<double>& gradient)
{
    model.meanParams = 2;
    model.currentComponents = K;
    f.fitOneModel(&model);
    f.state.constantMixing = 1;
    lendComponentArrays(f.workspace, arrays, K);
    gradient.assign(static_cast<size_t>(p), 0.0);
    f.workspace.gradient = gradient.data();
    f.worker.task = TASK_GRADIENT;
}

// The stored rows packed by packing, one after the other.
template <class StoredRow>
std::vector<uint8_t> packedRows(const LikRunPacking& packing, const std::vector<StoredRow>& rows)
{
    std::vector<uint8_t> packed(rows.size() * static_cast<size_t>(packing.width));
    for (size_t r = 0; r < rows.size(); ++r)
        likPackRow(packing, reinterpret_cast<const uint8_t*>(&rows[r]), packed.data() + r * packing.width);
    return packed;
}

// The fixture's K prior mixing probabilities from the K - 1 generalized logits against
// the last component, and the first element of the Jacobian, pi_0 (1 - pi_0).
inline void mixFromGeneralizedLogits(liktest::WorkerFixture& f, const double* logits, int32_t K)
{
    double total = 1.0;
    for (int32_t j = 0; j < K - 1; ++j) total += std::exp(logits[j]);
    for (int32_t j = 0; j < K - 1; ++j) f.priorMixing[static_cast<size_t>(j)] = std::exp(logits[j]) / total;
    f.priorMixing[static_cast<size_t>(K - 1)] = 1.0 / total;
    f.jacobian[0] = f.priorMixing[0] * (1.0 - f.priorMixing[0]);
}

// Points the worker's row buffer and its slots (response y, weight w, frequency f, the
// design from one on, the validity marks valid) at *buffer.
template <class StoredRow>
void lendRowBuffer(WorkerContext& w, StoredRow* buffer)
{
    w.row = reinterpret_cast<uint8_t*>(buffer);
    w.rowBytes = sizeof(StoredRow);
    w.response = &buffer->y;
    w.weight = &buffer->w;
    w.frequency = &buffer->f;
    w.x = &buffer->one;
    w.valid = buffer->valid;
}

// A pass in runs over rows, every one of them in runs in both builds, gives the
// objective written out from the definitions (reference), to 1e-12 of its size.
template <class Fixture, class StoredRow>
void expectRunsGiveTheObjective(Fixture& fixture, const std::vector<StoredRow>& rows, double reference)
{
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        FeatureWordScope scope(word);
        const auto at = fixture.pass(rows, true);
        ASSERT_EQ(at.inRuns, static_cast<int64_t>(rows.size()));
        EXPECT_NEAR(at.objective, reference, 1e-12 * std::fabs(reference));
    }
}

// The sums of a pass and the status of each row the general path took.
struct PassSums {
    double objective = 0.0;
    std::vector<double> gradient, componentLogLik;
    std::vector<Status> statuses;  // by row; 0 for the rows a run took
    int64_t inRuns = 0;            // rows taken in runs
};

// The rows (laid out as the worker's row buffer, which is *buffer) as the worker takes a
// block: in runs, each row that ends one copied into the buffer and evaluated the
// general way, until a row fails; or, with `runs` false, every row the general way
// (with plainRows, each through the plain row path where the pass has one).
// gradient is the workspace's gradient. The runs are the row kernel's (likPlanBlockRuns,
// likBlockRuns): none in a pass it does not plan.
// With a packing (of the same pass's plan: packedPassOver), the runs take the rows packed
// in its form.
template <class StoredRow>
PassSums passOver(WorkerContext& worker, StoredRow* buffer, std::vector<double>& gradient,
                  const std::vector<StoredRow>& rows, bool runs, const LikRunPacking* packing = nullptr,
                  bool plainRows = false)
{
    ThreadWorkspace& ws = *worker.workspace;
    const int32_t K = worker.components;
    constexpr int64_t width = sizeof(StoredRow);
    ws.objective = 0.0;
    std::fill(gradient.begin(), gradient.end(), 0.0);
    std::fill(ws.componentLogLik, ws.componentLogLik + K, 0.0);
    likPreparePass(&worker);
    if (!runs && !plainRows) ws.plainRows = 0;
    alignas(64) static uint8_t plan[TASK_RUN_PLAN_BYTES];
    const bool kernel = runs && likPlanBlockRuns(&worker, width, plan);
    if (kernel && packing) likMoveBlockPlan(*packing, plan);
    PassSums sums;
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    const int64_t n = static_cast<int64_t>(rows.size());
    const std::vector<uint8_t> packed = packing ? packedRows(*packing, rows) : std::vector<uint8_t>{};
    for (int64_t r = 0; r < n; ++r) {
        if (runs) {
            const uint8_t* at = packing ? packed.data() + r * packing->width : block + r * width;
            const int64_t taken = kernel ? likBlockRuns(&worker, plan, at, n - r) : 0;
            sums.inRuns += taken;
            sums.statuses.insert(sums.statuses.end(), static_cast<size_t>(taken), 0);
            r += taken;
            if (r == n) break;
        }
        std::memcpy(buffer, block + r * width, width);
        const Status s = likObservationLogLikelihood(&worker);
        sums.statuses.push_back(s);
        if (s != 0) break;
    }
    ws.passPrepared = 0;
    sums.objective = ws.objective;
    sums.gradient = gradient;
    sums.componentLogLik.assign(ws.componentLogLik, ws.componentLogLik + K);
    return sums;
}

// The packing of the row kernel's plan of the worker's prepared pass over stored rows of
// width bytes: false when it does not plan the pass or its slots do not pack.
inline bool passPacking(WorkerContext& worker, int64_t width, LikRunPacking* packing)
{
    likPreparePass(&worker);
    alignas(64) static uint8_t plan[TASK_RUN_PLAN_BYTES];
    return likPlanBlockRuns(&worker, width, plan) && likBlockPacking(plan, packing);
}

// passOver in runs over the rows packed as the pass's runs read them.
template <class StoredRow>
PassSums packedPassOver(WorkerContext& worker, StoredRow* buffer, std::vector<double>& gradient,
                        const std::vector<StoredRow>& rows)
{
    LikRunPacking packing;
    EXPECT_TRUE(passPacking(worker, sizeof(StoredRow), &packing));
    return passOver(worker, buffer, gradient, rows, true, &packing);
}

// What each row adds, in absolute value, summed over the rows up to the first that
// fails: the scale of the rounding of any order of summation of a pass of p parameters
// and K components. From the general path, row by row (the fixture's pass(rows, false)).
template <class Fixture, class StoredRow>
PassSums passMagnitudes(Fixture& fixture, const std::vector<StoredRow>& rows, int32_t p, int32_t K)
{
    PassSums total;
    total.gradient.assign(static_cast<size_t>(p), 0.0);
    total.componentLogLik.assign(static_cast<size_t>(K), 0.0);
    for (const StoredRow& r : rows) {
        const PassSums one = fixture.pass({r}, false);
        if (one.statuses.back() != 0) break;
        total.objective += std::fabs(one.objective);
        for (size_t j = 0; j < total.gradient.size(); ++j) total.gradient[j] += std::fabs(one.gradient[j]);
        for (size_t k = 0; k < total.componentLogLik.size(); ++k)
            total.componentLogLik[k] += std::fabs(one.componentLogLik[k]);
    }
    return total;
}

// What the last row of a pass leaves in the fixture's workspace and blocks: each
// component's log density, log joint value and relative weight followed by
// blockValues(its block), then the row's log likelihood and sigma. A single component
// forms no mixture sum: its log density (times the frequency), its block's values and
// the row's log likelihood alone.
template <class BlockValues>
std::vector<double> lastRowValues(const liktest::WorkerFixture& f, int32_t K, BlockValues&& blockValues)
{
    const ThreadWorkspace& ws = f.workspace;
    std::vector<double> values;
    for (int32_t k = 0; k < K; ++k) {
        values.push_back(ws.logDensity[k]);
        if (K > 1) values.insert(values.end(), {ws.logJoint[k], ws.relWeight[k]});
        const std::vector<double> block = blockValues(f.blocks[static_cast<size_t>(k)]);
        values.insert(values.end(), block.begin(), block.end());
    }
    values.push_back(ws.logLik);
    if (K > 1) values.push_back(ws.sigma);
    return values;
}

// The scale of the rounding of a row's mixture sum, from its components' log joints
// lambda, the absolute values of the terms of their log densities and their prior
// probabilities pi: the objective's, and each component's posterior times the rounding
// of the two log densities it compares (spread), which scales its gradient terms.
struct MixtureSpread {
    double objective = 0.0;
    std::vector<double> spread;
};

inline MixtureSpread mixtureSpread(const std::vector<double>& lambda, const std::vector<double>& terms, const double* pi)
{
    const size_t top = static_cast<size_t>(std::max_element(lambda.begin(), lambda.end()) - lambda.begin());
    double sigma = 0.0;
    for (const double l : lambda) sigma += std::exp(l - lambda[top]);
    MixtureSpread m;
    m.objective = terms[top] + std::fabs(std::log(pi[top])) + std::log(sigma);
    for (size_t k = 0; k < lambda.size(); ++k) {
        const double post = std::exp(lambda[k] - lambda[top]) / sigma;
        m.spread.push_back(post * (1.0 + terms[k] + terms[top]));
        m.objective += m.spread.back();
    }
    return m;
}

// Two passes fail at the same row or agree on every sum within ulps of its magnitude.
inline void expectSumsAgree(const PassSums& a, const PassSums& b, const PassSums& magnitude, double ulps = 8)
{
    ASSERT_EQ(a.statuses.size(), b.statuses.size());
    for (size_t r = 0; r < a.statuses.size(); ++r) EXPECT_EQ(a.statuses[r] != 0, b.statuses[r] != 0) << r;
    if (a.statuses.back() != 0) {
        // A failed row leaves the objective missing either way.
        EXPECT_TRUE(engIsMissing(a.objective));
        EXPECT_TRUE(engIsMissing(b.objective));
        return;
    }
    EXPECT_TRUE(buildsAgree(a.objective, b.objective, magnitude.objective, ulps));
    for (size_t j = 0; j < a.gradient.size(); ++j)
        EXPECT_TRUE(buildsAgree(a.gradient[j], b.gradient[j], magnitude.gradient[j], ulps)) << j;
    for (size_t k = 0; k < a.componentLogLik.size(); ++k)
        EXPECT_TRUE(buildsAgree(a.componentLogLik[k], b.componentLogLik[k], magnitude.componentLogLik[k], ulps)) << k;
}

// The fixture's block in runs (pass(rows, true)) in both builds gives what the general
// path gave it (general), within ulps of magnitude, and fails at the same row; the
// generic build takes rows in runs, the full build as many, and the two agree with each
// other. Skips the full build where the processor cannot run it.
template <class Fixture, class StoredRow>
void expectRunsAgree(Fixture& fixture, const std::vector<StoredRow>& rows, const PassSums& general,
                     const PassSums& magnitude, double ulps)
{
    const auto inRuns = [&](uint32_t word) {
        FeatureWordScope scope(word);
        return fixture.pass(rows, true);
    };
    const PassSums generic = inRuns(ENG_CPU_SSE2);
    EXPECT_GT(generic.inRuns, 0);
    {
        SCOPED_TRACE("generic build");
        expectSumsAgree(generic, general, magnitude, ulps);
    }
    if (!fullBuildRuns()) GTEST_SKIP() << "the processor cannot run the full build";
    const PassSums full = inRuns(engDetectProcessorFeatures());
    EXPECT_EQ(full.inRuns, generic.inRuns);
    {
        SCOPED_TRACE("full build");
        expectSumsAgree(full, general, magnitude, ulps);
    }
    SCOPED_TRACE("the two builds");
    expectSumsAgree(full, generic, magnitude, ulps);
}

// The fixture's block in runs, in either build, raises the overflow and division-by-zero
// flags (which a worker takes for a fault) that the general path raises over it, in
// gradient and Hessian passes alike: none where the general path raises none. The
// fixture gives pass(rows, runs) and hessianPass(rows, runs).
template <class Fixture, class StoredRow>
void expectRunsRaiseTheGeneralPathsFlags(Fixture& fixture, const std::vector<StoredRow>& rows)
{
    constexpr int kFaults = FE_OVERFLOW | FE_DIVBYZERO;
    for (const bool hessian : {false, true}) {
        SCOPED_TRACE(hessian ? "Hessian pass" : "gradient pass");
        const auto flagsOf = [&](bool inRuns) {
            std::feclearexcept(FE_ALL_EXCEPT);
            if (hessian) fixture.hessianPass(rows, inRuns);
            else fixture.pass(rows, inRuns);
            return std::fetestexcept(kFaults);
        };
        const int general = flagsOf(false);
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
            FeatureWordScope scope(word);
            EXPECT_EQ(flagsOf(true), general);
        }
    }
}

// A gradient pass over rows, in runs and the general way, in both builds, raises none
// of the flags, succeeds and gives a finite gradient.
template <class Fixture, class StoredRow>
void expectGradientPassRaisesNoFault(Fixture& fixture, const std::vector<StoredRow>& rows, int flags)
{
    for (const bool inRuns : {false, true}) {
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(::testing::Message() << "runs " << inRuns << ", word " << word);
            FeatureWordScope scope(word);
            std::feclearexcept(FE_ALL_EXCEPT);
            const PassSums sums = fixture.pass(rows, inRuns);
            EXPECT_FALSE(std::fetestexcept(flags));
            EXPECT_EQ(sums.statuses.back(), 0);
            for (const double g : sums.gradient) EXPECT_TRUE(std::isfinite(g));
        }
    }
}

// The gradient of a pass taken in runs, every row in them, is the derivative of its
// objective: central differences in every parameter, in both builds. The fixture gives
// pass(rows, runs), theta(), parameters() and mixFromLogits(), which works out the prior
// probabilities from the logits in theta.
template <class Fixture, class StoredRow>
void expectGradientIsTheDerivative(Fixture& fixture, const std::vector<StoredRow>& rows)
{
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        SCOPED_TRACE(::testing::Message() << "feature word " << word);
        FeatureWordScope scope(word);
        const PassSums at = fixture.pass(rows, true);
        ASSERT_EQ(at.inRuns, static_cast<int64_t>(rows.size()));
        for (int32_t j = 0; j < fixture.parameters(); ++j) {
            double& t = fixture.theta()[j];
            const double saved = t, h = 1e-5;
            t = saved + h;
            fixture.mixFromLogits();
            const double up = fixture.pass(rows, true).objective;
            t = saved - h;
            fixture.mixFromLogits();
            const double down = fixture.pass(rows, true).objective;
            t = saved;
            fixture.mixFromLogits();
            const double difference = (up - down) / (2.0 * h);
            EXPECT_NEAR(at.gradient[static_cast<size_t>(j)], difference, 1e-6 * (1.0 + std::fabs(difference))) << j;
        }
    }
}

// A pass over rows that no row fails, in the general path and as the worker takes a
// block (in runs where they take rows), in both builds, gives the objective `reference`
// gives at the fixture's parameters (a function of the parameter vector written from the
// densities, independent of the engine), to 1e-12 of its size, and as its gradient the
// central differences of `reference`. The fixture gives pass(rows, runs), theta() and
// parameters(). Gives the sums of the last pass.
template <class Fixture, class StoredRow, class Reference>
PassSums expectPassesAreTheReference(Fixture& fixture, const std::vector<StoredRow>& rows, Reference reference)
{
    const int32_t p = fixture.parameters();
    const std::vector<double> theta(fixture.theta(), fixture.theta() + p);
    const double objective = reference(theta.data());
    EXPECT_TRUE(std::isfinite(objective));
    std::vector<double> gradient(static_cast<size_t>(p));
    for (int32_t j = 0; j < p; ++j) {
        std::vector<double> t = theta;
        const double h = 1e-6 * (1.0 + std::fabs(t[static_cast<size_t>(j)]));
        t[static_cast<size_t>(j)] += h;
        const double up = reference(t.data());
        t[static_cast<size_t>(j)] -= 2.0 * h;
        gradient[static_cast<size_t>(j)] = (up - reference(t.data())) / (2.0 * h);
    }
    PassSums sums;
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        FeatureWordScope scope(word);
        for (const bool runs : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (runs ? "runs" : "general path") << ", feature word " << word);
            sums = fixture.pass(rows, runs);
            EXPECT_EQ(sums.statuses.size(), rows.size());
            for (const Status s : sums.statuses) EXPECT_EQ(s, 0u);
            EXPECT_NEAR(sums.objective, objective, 1e-12 * (1.0 + std::fabs(objective)));
            for (int32_t j = 0; j < p; ++j)
                EXPECT_NEAR(sums.gradient[static_cast<size_t>(j)], gradient[static_cast<size_t>(j)],
                            1e-6 * (1.0 + std::fabs(gradient[static_cast<size_t>(j)])))
                    << "parameter " << j;
        }
    }
    return sums;
}

// The descriptors of K regressions of mean parameters each on (1, x) and, with scaled,
// a scale each, then the K - 1 logits: the layout of the fixtures' parameter vectors.
inline std::vector<ParameterDescriptor> regressionDescriptors(int32_t K, bool scaled)
{
    std::vector<ParameterDescriptor> d;
    for (int32_t c = 0; c < K; ++c)
        for (int32_t i = 0; i < 2; ++i) d.push_back(parameterDescriptor(c, i, PARM_MEAN));
    for (int32_t c = 0; c < K && scaled; ++c) d.push_back(parameterDescriptor(c, -1, PARM_SCALE));
    for (int32_t j = 0; j < K - 1; ++j) d.push_back(parameterDescriptor(j, 0, PARM_MIXING));
    return d;
}

// Lends the workspace the Hessian hessian (packed, of p parameters) and the descriptors.
inline void lendHessian(ThreadWorkspace& ws, std::vector<double>& hessian, std::vector<ParameterDescriptor>& descriptors)
{
    const int32_t p = static_cast<int32_t>(descriptors.size());
    hessian.assign(static_cast<size_t>(numPackedSize(p)), 0.0);
    ws.hessian = hessian.data();
    ws.hessianCapacity = p;
    ws.parameterInfo = descriptors.data();
}

// A Hessian pass's sums and its packed Hessian (of the objective).
struct HessianSums {
    PassSums sums;
    std::vector<double> hessian;
};

// passOver for a Hessian pass, the workspace's Hessian being hessian; the worker is left
// in a gradient pass. With `packed`, the runs take the rows packed in the form of the
// prepared Hessian pass (passPacking).
template <class StoredRow>
HessianSums hessianPassOver(WorkerContext& worker, StoredRow* buffer, std::vector<double>& gradient,
                            std::vector<double>& hessian, const std::vector<StoredRow>& rows, bool runs,
                            bool packed = false)
{
    worker.task = TASK_HESSIAN;
    std::fill(hessian.begin(), hessian.end(), 0.0);
    LikRunPacking packing;
    if (packed) {
        EXPECT_TRUE(passPacking(worker, static_cast<int64_t>(sizeof(StoredRow)), &packing));
    }
    HessianSums out{passOver(worker, buffer, gradient, rows, runs, packed ? &packing : nullptr), hessian};
    worker.task = TASK_GRADIENT;
    return out;
}

// What each row adds to the Hessian, its largest element in absolute value, summed over
// the rows up to the first that fails: the scale of the rounding of the Hessian's sums.
// From the general path, row by row (the fixture's hessianPass).
template <class Fixture, class StoredRow>
double hessianMagnitude(Fixture& fixture, const std::vector<StoredRow>& rows)
{
    double total = 0.0;
    for (const StoredRow& r : rows) {
        const HessianSums one = fixture.hessianPass({r}, false);
        if (one.sums.statuses.back() != 0) break;
        double largest = 0.0;
        for (const double h : one.hessian) largest = std::max(largest, std::fabs(h));
        total += largest;
    }
    return total;
}

// Two Hessian passes fail at the same row or agree on every sum and element within ulps
// of its magnitude.
inline void expectHessianPassesAgree(const HessianSums& a, const HessianSums& b, const PassSums& magnitude,
                                     double hessianMagnitude, double ulps)
{
    expectSumsAgree(a.sums, b.sums, magnitude, ulps);
    if (a.sums.statuses.back() != 0) return;
    for (size_t i = 0; i < a.hessian.size(); ++i)
        EXPECT_TRUE(buildsAgree(a.hessian[i], b.hessian[i], hessianMagnitude, ulps)) << "element " << i;
}

// The Hessian pass of the fixture's block in runs, in both builds, agrees with the
// general path's and the builds with each other; the fixture gives magnitudes(rows) or
// the objective and gradient's scale in magnitude.
template <class Fixture, class StoredRow>
void expectHessianRunsAgree(Fixture& fixture, const std::vector<StoredRow>& rows, const PassSums& magnitude, double ulps)
{
    const double elements = hessianMagnitude(fixture, rows);
    const HessianSums general = fixture.hessianPass(rows, false);
    std::vector<HessianSums> builds;
    for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        FeatureWordScope scope(word);
        builds.push_back(fixture.hessianPass(rows, true));
    }
    for (size_t i = 0; i < builds.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "generic build" : "full build");
        if (general.sums.statuses.front() == 0) {
            EXPECT_GT(builds[i].sums.inRuns, 0);
        }
        expectHessianPassesAgree(builds[i], general, magnitude, elements, ulps);
    }
    SCOPED_TRACE("the two builds");
    if (builds.size() == 2) expectHessianPassesAgree(builds[1], builds[0], magnitude, elements, ulps);
}

// Whether two arrays hold the same values to the last bit.
inline bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// Two passes took the same rows in runs, failed at the same rows and gave the same sums
// to the last bit.
inline void expectSamePasses(const PassSums& packed, const PassSums& stored)
{
    EXPECT_EQ(packed.statuses, stored.statuses);
    EXPECT_EQ(packed.inRuns, stored.inRuns);
    EXPECT_TRUE(sameBits({packed.objective}, {stored.objective})) << packed.objective << " " << stored.objective;
    EXPECT_TRUE(sameBits(packed.gradient, stored.gradient));
    EXPECT_TRUE(sameBits(packed.componentLogLik, stored.componentLogLik));
}

// Packed rows are taken as the stored rows are: the same rows in runs, the same rows
// failing, and the same sums (the Hessian's too, when the fixture has Hessian passes) to
// the last bit, in either build. The fixture gives packedPass(rows) (a pass in runs over
// the rows packed) and, for its Hessian passes, hessianPass(rows, runs, packed).
template <class Fixture, class StoredRow>
void expectPackedPassesAreTheStoredPasses(Fixture& fixture, const std::vector<StoredRow>& rows)
{
    for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(::testing::Message() << "word " << word);
        FeatureWordScope scope(word);
        expectSamePasses(fixture.packedPass(rows), fixture.pass(rows, true));
        if constexpr (requires { fixture.hessianPass(rows, true, true); }) {
            const HessianSums stored = fixture.hessianPass(rows, true);
            const HessianSums packed = fixture.hessianPass(rows, true, true);
            SCOPED_TRACE("Hessian pass");
            expectSamePasses(packed.sums, stored.sums);
            EXPECT_TRUE(sameBits(packed.hessian, stored.hessian));
        }
    }
}

// The Hessian of a pass taken in runs, every row in them, is the derivative of its
// gradient: central differences of the general path's gradient in every parameter, in
// both builds. The fixture gives hessianPass(rows, runs) besides what
// expectGradientIsTheDerivative asks for.
template <class Fixture, class StoredRow>
void expectHessianIsTheDerivative(Fixture& fixture, const std::vector<StoredRow>& rows)
{
    const int32_t p = fixture.parameters();
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        SCOPED_TRACE(::testing::Message() << "feature word " << word);
        FeatureWordScope scope(word);
        const HessianSums at = fixture.hessianPass(rows, true);
        ASSERT_EQ(at.sums.inRuns, static_cast<int64_t>(rows.size()));
        for (int32_t j = 0; j < p; ++j) {
            double& t = fixture.theta()[j];
            const double saved = t, h = 1e-5;
            t = saved + h;
            fixture.mixFromLogits();
            const std::vector<double> up = fixture.pass(rows, false).gradient;
            t = saved - h;
            fixture.mixFromLogits();
            const std::vector<double> down = fixture.pass(rows, false).gradient;
            t = saved;
            fixture.mixFromLogits();
            for (int32_t i = 0; i < p; ++i) {
                const double difference = (up[static_cast<size_t>(i)] - down[static_cast<size_t>(i)]) / (2.0 * h);
                const double got = at.hessian[static_cast<size_t>(numPackedIndex(std::max(i, j), std::min(i, j)))];
                EXPECT_NEAR(got, difference, 1e-6 * (1.0 + std::fabs(difference))) << i << ", " << j;
            }
        }
    }
}

// A pass in runs over rows, every one of them in runs, and a Hessian pass in runs, in
// both builds, give the objective reference(theta) written out from the definitions, its
// central differences as the gradient and its second differences as the Hessian. The
// fixture gives pass(rows, runs), hessianPass(rows, runs), theta() and parameters();
// reference reads a parameter vector of their number.
template <class Fixture, class StoredRow, class Reference>
void expectPassesAreTheReferenceAndItsDerivatives(Fixture& fixture, const std::vector<StoredRow>& rows,
                                                  const Reference& reference)
{
    const int32_t p = fixture.parameters();
    const double* theta = fixture.theta();
    const auto objectiveAt = [&](int32_t i, double di, int32_t j, double dj) {
        std::vector<double> moved(theta, theta + p);
        moved[static_cast<size_t>(i)] += di;
        moved[static_cast<size_t>(j)] += dj;
        return reference(moved.data());
    };
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(::testing::Message() << "feature word " << word);
        FeatureWordScope scope(word);
        const PassSums at = fixture.pass(rows, true);
        const HessianSums second = fixture.hessianPass(rows, true);
        ASSERT_EQ(at.inRuns, static_cast<int64_t>(rows.size()));
        ASSERT_EQ(second.sums.inRuns, static_cast<int64_t>(rows.size()));
        const double value = reference(theta);
        EXPECT_NEAR(at.objective, value, 1e-12 * std::fabs(value));
        EXPECT_NEAR(second.sums.objective, value, 1e-12 * std::fabs(value));
        const double h = 1e-5, h2 = 1e-4;
        for (int32_t i = 0; i < p; ++i) {
            const double difference = (objectiveAt(i, h, i, 0.0) - objectiveAt(i, -h, i, 0.0)) / (2.0 * h);
            const double tolerance = 1e-6 * (1.0 + std::fabs(difference));
            EXPECT_NEAR(at.gradient[static_cast<size_t>(i)], difference, tolerance) << i;
            EXPECT_NEAR(second.sums.gradient[static_cast<size_t>(i)], difference, tolerance) << i;
            for (int32_t j = 0; j <= i; ++j) {
                const double curvature = (objectiveAt(i, h2, j, h2) - objectiveAt(i, h2, j, -h2) -
                                          objectiveAt(i, -h2, j, h2) + objectiveAt(i, -h2, j, -h2)) /
                                         (4.0 * h2 * h2);
                EXPECT_NEAR(second.hessian[static_cast<size_t>(numPackedIndex(i, j))], curvature,
                            1e-4 * (1.0 + std::fabs(curvature)))
                    << i << ", " << j;
            }
        }
    }
}

// After a block of a gradient pass and of a Hessian pass (an objective pass for a
// family without Hessian runs) taken in runs, in either build, each after a pass of the
// other kind, the workspace and the blocks hold the last row's values as the general
// path leaves them in the same order of passes, to the last bits but those of the vector exponential and logarithm
// in the full build. The fixture gives pass(rows, runs), worker(), lastRowValues() and,
// for a family with Hessian runs, hessianPass(rows, runs); a block the general path
// fails skips the test. Leaves the worker in a gradient pass.
template <class Fixture, class StoredRow>
void expectLastRowValuesAreTheGeneralPaths(Fixture& fixture, const std::vector<StoredRow>& rows)
{
    constexpr bool hessianRuns = requires { fixture.hessianPass(rows, true); };
    WorkerContext& w = fixture.worker();
    // The gradient pass (false), the other pass (true).
    const auto pass = [&](bool other, bool inRuns) {
        w.task = other && !hessianRuns ? TASK_OBJECTIVE : TASK_GRADIENT;
        if constexpr (hessianRuns)
            if (other) return fixture.hessianPass(rows, inRuns).sums;
        return fixture.pass(rows, inRuns);
    };
    for (const bool other : {false, true}) {
        SCOPED_TRACE(!other ? "gradient pass" : hessianRuns ? "Hessian pass" : "objective pass");
        // The general way in the same order: a value only the other kind of pass writes
        // stays as that pass left it.
        pass(!other, false);
        if (pass(other, false).statuses.back() != 0) GTEST_SKIP() << "the block fails";
        const std::vector<double> expected = fixture.lastRowValues();
        for (uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            FeatureWordScope scope(word);
            pass(!other, true);
            pass(other, true);
            const std::vector<double> values = fixture.lastRowValues();
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_TRUE(buildsAgree(values[i], expected[i], std::fabs(expected[i]) + 1.0, 4))
                    << "word " << word << " value " << i;
        }
    }
    w.task = TASK_GRADIENT;
}

}  // namespace runtest
