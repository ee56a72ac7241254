// The Pearson statistic of a row: its residuals weighed by the inverse of the
// predicted variance, r' V^-1 r, with a SWEEP of the packed variance for several
// responses.
#include <algorithm>
#include <cmath>

#include "engine/options.h"
#include "engine/task_steps.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

namespace {

void zeroRowAndColumn(double* a, int k, int n)
{
    std::fill_n(a + numPackedRowStart(k), k + 1, 0.0);
    for (int i = k + 1; i < n; ++i) a[numPackedIndex(i, k)] = 0.0;
}

// r' V^-1 r for the first d residuals, by sweeping the d leading pivots of the packed
// matrix [V r; r' 0]: its last row becomes (V^-1 r)'. A pivot that cannot be swept
// takes its row and column out of the form.
double pearsonQuadraticForm(const EngineState* state, double* residual, const double* variance, int responses,
                            double* scratch)
{
    const int d = state->trialsVariable ? responses : responses - 1;
    const int n = d + 1;
    const double tolerance = state->options.tolerances ? state->options.tolerances->singularityTolerance : TOL_DEFAULT;
    double* a = scratch;
    double* work = a + numPackedSize(n);
    double* diagonal = work + n;
    char* flags = reinterpret_cast<char*>(diagonal + n);
    std::copy_n(variance, numPackedSize(d), a);
    double* last = a + numPackedRowStart(d);
    std::copy_n(residual, d, last);
    last[d] = 0.0;
    std::fill_n(flags, n, NUM_UNSWEPT);
    for (int k = 0; k < d; ++k) diagonal[k] = std::fabs(a[numPackedIndex(k, k)]);
    for (int k = 0; k < d; ++k) {
        numSweep(a, k, n, flags, work, diagonal[k] == 0.0 ? tolerance : tolerance * diagonal[k]);
        if (flags[k] != NUM_SWEPT) zeroRowAndColumn(a, k, n);
    }
    return numDotBlas(residual, last, d);
}

}  // namespace

bool engPearsonTerm(WorkerContext* w, const TaskKernels& k, double* term, Status* failure)
{
    const EngineState* state = w->state;
    const int responses = state->responseCount > 1 ? state->responseCount : 1;
    double* observed = w->categoryScratch;
    double* means = observed + responses;
    double* variance = means + responses;
    if (Status s = k.predictMoments(w, observed, means, variance)) {
        *failure = s;
        return false;
    }
    if (variance[0] == 0.0) {
        *failure = 0;
        return false;
    }
    for (int i = 0; i < responses; ++i) observed[i] -= means[i];
    double value = 0.0;
    if (responses == 1) {
        value = observed[0] * observed[0] / variance[0];
    } else {
        double* scratch = variance + numPackedSize(responses);
        value = pearsonQuadraticForm(state, observed, variance, responses, scratch);
    }
    // The predicted variance is that of a weighted observation, already divided by the
    // row's weight; a row stands for `frequency` observations, as in the likelihood.
    if (w->frequency) value *= *w->frequency;
    *term = value;
    return true;
}

