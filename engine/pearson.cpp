// The Pearson statistic of a row: its residuals weighed by the inverse of the
// predicted variance, r' V^-1 r, with a SWEEP of the packed variance for several
// responses.
#include "engine/options.h"
#include "engine/task_steps.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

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
        // d = R - 1 without trials (the last count follows from the others), else R.
        const int d = state->trialsVariable ? responses : responses - 1;
        const double tolerance =
            state->options.tolerances ? state->options.tolerances->singularityTolerance : TOL_DEFAULT;
        double* scratch = variance + numPackedSize(responses);
        value = numSweptQuadraticForm(observed, variance, d, tolerance, scratch);
    }
    // The predicted variance is that of a weighted observation, already divided by the
    // row's weight; a row stands for `frequency` observations, as in the likelihood.
    if (w->frequency) value *= *w->frequency;
    *term = value;
    return true;
}

