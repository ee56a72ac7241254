// What the tests of the row runs share: a pass over a block of stored rows as the worker
// takes it (in runs, each row that ends one the general way) or the general way alone,
// the comparison of two passes' sums, and the check of a pass's gradient against
// central differences of its objective.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace runtest {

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

// The sums of a pass and the status of each row the general path took.
struct PassSums {
    double objective = 0.0;
    std::vector<double> gradient, componentLogLik;
    std::vector<Status> statuses;  // by row; 0 for the rows a run took
    int64_t inRuns = 0;            // rows taken in runs
};

// The rows (laid out as the worker's row buffer, which is *buffer) as the worker takes a
// block: in runs, each row that ends one copied into the buffer and evaluated the
// general way, until a row fails; or, with `runs` false, every row the general way.
// gradient is the workspace's gradient.
// With a packing, the runs take the rows packed in its form (likPackedRowRun).
template <class StoredRow>
PassSums passOver(WorkerContext& worker, StoredRow* buffer, std::vector<double>& gradient,
                  const std::vector<StoredRow>& rows, bool runs, const LikRunPacking* packing = nullptr)
{
    ThreadWorkspace& ws = *worker.workspace;
    const int32_t K = worker.components;
    constexpr int64_t width = sizeof(StoredRow);
    ws.objective = 0.0;
    std::fill(gradient.begin(), gradient.end(), 0.0);
    std::fill(ws.componentLogLik, ws.componentLogLik + K, 0.0);
    likPreparePass(&worker);
    if (!runs) ws.plainRows = ws.hessianRows = 0;
    PassSums sums;
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    const int64_t n = static_cast<int64_t>(rows.size());
    std::vector<uint8_t> packed;
    if (packing) {
        packed.resize(static_cast<size_t>(n * packing->width));
        for (int64_t r = 0; r < n; ++r) likPackRow(*packing, block + r * width, packed.data() + r * packing->width);
    }
    for (int64_t r = 0; r < n; ++r) {
        if (runs) {
            const int64_t taken = packing ? likPackedRowRun(&worker, *packing, packed.data() + r * packing->width, n - r)
                                          : likPlainRowRun(&worker, block + r * width, n - r, width);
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

}  // namespace runtest
