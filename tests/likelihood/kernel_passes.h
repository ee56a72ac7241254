// A pass of the row kernel (likelihood/block_kernel.h) over a block of stored rows as the
// worker takes it, for the kernel's tests: in runs of the kernel, each row that ends one
// copied into the worker's row buffer and evaluated the general way, until a row fails;
// or every row the general way alone. The comparison of two passes' sums.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/row_packing.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/likelihood/small_stack.h"
#include "tests/likelihood/stored_row_passes.h"

namespace kerneltest {

// What a pass sums (the Hessian's where the workspace has a matrix), the rows it took in
// runs, whether the kernel planned the pass and packed its rows, and `last`: what the
// fixture reads of the last row's values.
struct KernelSums {
    double objective = 0.0;
    std::vector<double> gradient, hessian, componentLogLik, last;
    std::vector<Status> statuses;  // by row; 0 for the rows a run took
    int64_t inRuns = 0;
    bool planned = false;
    bool packed = false;
};

// A pass of `task` over the rows (laid out as the worker's row buffer, which is *buffer):
// in runs of the kernel when `kernel` holds and it plans the pass (over the rows packed
// into the slots it reads, as a worker keeps them, with `packed`: none when they do not
// pack), else every row the general way. The sums start at 0.
template <class StoredRow>
KernelSums kernelPass(WorkerContext& w, StoredRow* buffer, const std::vector<StoredRow>& rows, bool kernel,
                      uint32_t task, bool packed)
{
    ThreadWorkspace& ws = *w.workspace;
    const int32_t K = w.components;
    const int32_t p = ws.parameterCount;
    const int64_t hessianSize = ws.hessian ? numPackedSize(p) : 0;
    constexpr int64_t width = sizeof(StoredRow);
    w.task = static_cast<int32_t>(task);
    ws.objective = 0.0;
    std::fill_n(ws.gradient, p, 0.0);
    std::fill_n(ws.hessian, hessianSize, 0.0);
    std::fill_n(ws.componentLogLik, K, 0.0);
    likPreparePass(&w);
    ws.plainRows = 0;
    KernelSums sums;
    alignas(64) static uint8_t plan[TASK_RUN_PLAN_BYTES];
    sums.planned = kernel && likPlanBlockRuns(&w, width, plan);
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    const auto n = static_cast<int64_t>(rows.size());
    const uint8_t* runRows = block;
    int64_t runWidth = width;
    std::vector<uint8_t> packedRows;
    if (sums.planned && packed) {
        LikRunPacking packing;
        sums.packed = likBlockPacking(plan, &packing);
        if (!sums.packed) return sums;
        packedRows = runtest::packedRows(packing, rows);
        likMoveBlockPlan(packing, plan);
        runRows = packedRows.data();
        runWidth = packing.width;
    }
    for (int64_t r = 0; r < n; ++r) {
        if (sums.planned) {
            const int64_t taken = likBlockRuns(&w, plan, runRows + r * runWidth, n - r);
            sums.inRuns += taken;
            sums.statuses.insert(sums.statuses.end(), static_cast<size_t>(taken), 0);
            r += taken;
            if (r == n) break;
        }
        std::memcpy(buffer, block + r * width, width);
        const Status s = likObservationLogLikelihood(&w);
        sums.statuses.push_back(s);
        if (s != 0) break;
    }
    ws.passPrepared = 0;
    sums.objective = ws.objective;
    sums.gradient.assign(ws.gradient, ws.gradient + p);
    sums.hessian.assign(ws.hessian, ws.hessian + hessianSize);
    sums.componentLogLik.assign(ws.componentLogLik, ws.componentLogLik + K);
    return sums;
}

// A pass of the worker's kernel over the rows (kerneltest::kernelPass) in the sums the
// agreement checks read: in runs when `kernel` holds (the kernel plans the pass), over
// the rows packed into the slots its plan reads with `packed`, else every row the
// general way.
template <class StoredRow>
runtest::PassSums agreementPass(WorkerContext& worker, StoredRow* buffer, const std::vector<StoredRow>& rows,
                                 bool kernel, bool packed = false)
{
    const kerneltest::KernelSums made =
        kerneltest::kernelPass(worker, buffer, rows, kernel, static_cast<uint32_t>(worker.task), packed);
    EXPECT_EQ(made.planned, kernel);
    if (packed) {
        EXPECT_TRUE(made.packed);
    }
    runtest::PassSums sums;
    sums.objective = made.objective;
    sums.gradient = made.gradient;
    sums.componentLogLik = made.componentLogLik;
    sums.statuses = made.statuses;
    sums.inRuns = made.inRuns;
    return sums;
}

// Whether the kernel plans the worker's prepared pass of a task over rows of width bytes;
// the pass is left unprepared.
inline bool plansPass(WorkerContext& w, uint32_t task, int64_t width)
{
    w.task = static_cast<int32_t>(task);
    likPreparePass(&w);
    alignas(64) uint8_t plan[TASK_RUN_PLAN_BYTES];
    const bool made = likPlanBlockRuns(&w, width, plan);
    w.workspace->passPrepared = 0;
    return made;
}

// A pass in runs on a thread of a small stack (the block columns and the category cases'
// own are the workspace's) gives, bit for bit, what it gives on the test's thread.
template <class Blocks, class Rows>
void expectTheSameOnASmallStack(Blocks& runs, const Rows& rows)
{
    const auto here = runs.pass(rows, true);
    decltype(runs.pass(rows, true)) small;
    liktest::onSmallStack([&] { small = runs.pass(rows, true); });
    const auto bits = [](const std::vector<double>& v) {
        std::vector<uint64_t> b;
        for (const double x : v) b.push_back(std::bit_cast<uint64_t>(x));
        return b;
    };
    EXPECT_EQ(small.inRuns, here.inRuns);
    EXPECT_EQ(small.statuses, here.statuses);
    EXPECT_EQ(bits({small.objective}), bits({here.objective}));
    EXPECT_EQ(bits(small.gradient), bits(here.gradient));
}

// a and b agree element by element within tolerance (1 + |b|).
inline void expectClose(const std::vector<double>& a, const std::vector<double>& b, double tolerance, const char* what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], tolerance * (1.0 + std::fabs(b[i]))) << what << " " << i;
}

}  // namespace kerneltest
