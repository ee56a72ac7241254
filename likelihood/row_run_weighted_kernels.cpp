// The two builds of the kernel of a run of normal rows that carry a weight
// (likelihood/row_runs.h), with the forms of row_run_kernels.cpp: v = phi_k / w,
// log f_k = -(e^2 / v + log 2 pi + lg v) / 2, g[mean_k] -= nu post_k (e / v) x,
// g[phi_k] -= nu post_k (e^2 / v - 1) / (2 phi_k) and the mixing terms.
//
// The generic build is the normal kernel's, a row at a time. The full build takes four
// rows at once in the lanes whatever their weights, with the vector exponential,
// logarithm and log1p of the Highway library; at weight 1 a row's variance terms are the
// pass's own 1 / phi and lg(phi), as in the scalar kernel. A group goes into the lanes
// when every value is finite, every weight positive and every variance phi / w finite
// and above the optimizer's tolerance; otherwise its rows are taken one at a time by the
// normal kernel, and a row that is not ordinary ends the run there.
#include "likelihood/row_run_lanes.h"
#include "likelihood/row_runs.h"

VARNIX_VARIANT_BEGIN

#if defined(VARNIX_FULL_VARIANT)
namespace {

using namespace runs;

// One row through the normal kernel of this build: false, nothing added, when it is not
// ordinary.
bool weightedRow(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* row, LikRunSums* sums, LikRunRow* last)
{
    return likRunRows(plan, ws, row, 1, 0, sums, last) == 1;
}

// Four rows in the lanes, whatever their weights: false, having added nothing, when a
// row is not ordinary or a value is not finite. Rows without weights (those with offsets
// or component bounds) take the pass's variance terms, where every variance clears the
// optimizer's tolerance.
bool weightedGroup(const LikRunPlan& plan, const uint8_t* rows, int64_t width, LaneSums* sums)
{
    LaneNormalRows values;
    return addLaneNormalRows(plan, rows, width, plan.weightAt >= 0 || !plan.unitRowsFit, sums, &values);
}

}  // namespace

int64_t likWeightedRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,
                           int64_t width, LikRunSums* sums, LikRunRow* last)
{
    return runs::takeRows(plan, ws, rows, count, width, sums, last, weightedRow, weightedGroup);
}
#else
int64_t likWeightedRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,
                           int64_t width, LikRunSums* sums, LikRunRow* last)
{
    return likRunRows(plan, ws, rows, count, width, sums, last);
}
#endif

VARNIX_VARIANT_END
