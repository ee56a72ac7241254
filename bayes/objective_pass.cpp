// The objective at the current parameter vector, on the footing of the augmentation
// passes' objective, for a chain's initial-values row.
//
// An objective pass sums minus the log likelihood of every used observation over the
// workers under the same mixing probabilities (formed from the vector when they are
// the same for every observation, else by row) and the same rule for the constant
// terms (each row's densities with their constants when K > 1; with one component the
// first model's log-likelihood constant taken off the total) as a likelihood pass of
// the chain. Its total is the FitVector's objective; worker 0's workspace holds only its
// own share, and takes the total here, where the iteration record reads it.
#include "bayes/bayes.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/instance.h"

Status bayEvaluateObjective(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const Status status = engRunTask(instance, TASK_OBJECTIVE);
    if (status != 0) return status;
    state->workers[0]->workspace->objective = state->fitVector->objective;
    return 0;
}
