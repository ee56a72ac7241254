// The end of an MCMC iteration: its log prior, log posterior and deviance sum, and the
// posterior sample row written to the sample store.
//
// The row (the state's sampleRow, laid out as bayes/sample_store.h says) holds the
// iteration, the log prior when the state keeps it, the log likelihood -O, the log
// posterior, then the parameter columns, O the objective of the iteration. With the
// parameter index map the columns follow its positions: a fixed position (-1) holds 0,
// a position of the probability model the next mixing probability, any other its
// parameter. Without it every parameter lies at the column of its number: a mixing
// parameter as its component's mixing probability, a mean of a data-scale fit through
// the first model's inverse link when it is not held on the data scale already, any
// other as it is. The initial-values row has missing log columns.
#include <algorithm>
#include <cstdint>

#include "bayes/bayes.h"
#include "bayes/log_prior_term.h"
#include "bayes/sample_store.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "host/record_store.h"
#include "likelihood/links.h"
#include "tables/tables.h"

namespace {

// The sum over the K blocks of their log priors: block k's from `taken`, or from
// `other` when accepted[k] is set; 0 without the arrays (no coefficient blocks).
double blockLogPriorSum(int32_t K, const double* taken, const double* other, const uint8_t* accepted)
{
    double sum = 0.0;
    for (int32_t k = 0; k < K; ++k) {
        const double* from = accepted && accepted[k] ? other : taken;
        if (from) sum += from[k];
    }
    return sum;
}

// The initial-values row: iteration 0 of a chain whose initial values are kept as
// sample row 0 (no burn-in).
bool isInitialRow(const EngineState* state, int64_t iteration)
{
    const BayesOptions* options = state->options.bayes;
    return iteration == 0 && options && options->keepInitialValues && options->burnIn == 0;
}

// The parameter columns of the row, from the vector on the data scale.
void fillParameterColumns(const EngineState* state, const WorkerContext* worker, double* columns)
{
    const BayesState* bayes = state->bayesState;
    const ThreadWorkspace* ws = worker->workspace;
    const double* values = ws->parameters;
    const double* mixing = ws->priorMixing;
    if (bayes->columnMap && state->parameterIndexMap) {
        const int32_t count = state->parameterIndexMap->count;
        int32_t nextMixing = 0;
        for (int32_t j = 0; j < count; ++j) {
            const int32_t e = bayes->columnMap[j];
            if (e < 0) columns[j] = 0.0;
            else if (bayes->mixingColumns && bayes->mixingColumns[j]) columns[j] = mixing[nextMixing++];
            else columns[j] = values[e];
        }
        return;
    }
    const double epsilon = state->options.tolerances->epsilon;
    for (int32_t i = 0; i < ws->parameterCount; ++i) {
        const ParameterDescriptor& d = ws->parameterInfo[i];
        double value = values[d.number];
        if (d.kind == PARM_MIXING) value = mixing[d.component];
        else if (d.kind == PARM_MEAN && state->dataScaleMeans && !d.dataScale)
            value = likInverseLink(state->modelsHead, value, epsilon);
        columns[d.number] = value;
    }
}

// Fills the row and writes it to the store: 0, or the status of a write the store
// refused. The parameters go into the row on the data scale: a vector held on the
// standardized scale is switched for the row and put back as it was, with the state's
// and every model's scale flags.
Status writeSampleRow(EngineState* state, WorkerContext* worker, int64_t iteration, double objective, bool initial)
{
    BayesState* bayes = state->bayesState;
    double* row = bayes->sampleRow;
    if (!row) return 0;
    const PosteriorSampleLayout layout = bayPosteriorSampleLayout(0, bayes->keepLogPrior);
    row[layout.iteration] = static_cast<double>(iteration);
    if (layout.logPrior >= 0) row[layout.logPrior] = initial ? MISSING_DOT : bayes->iterationLogPrior;
    row[layout.logLike] = initial ? MISSING_DOT : -objective;
    row[layout.logPost] = initial ? MISSING_DOT : bayes->iterationLogPost;

    ThreadWorkspace* ws = worker->workspace;
    const int32_t p = ws->parameterCount;
    const int32_t savedScale = state->currentScale;
    const bool switched = state->standardizationMode != 0 && savedScale != 0;
    double* saved = worker->mcmcAlloc ? worker->mcmcAlloc->blockDifference : nullptr;
    if (switched) {
        if (saved) std::copy_n(ws->parameters, p, saved);
        engSwitchParameterScale(state, 0);
    }
    fillParameterColumns(state, worker, row + layout.firstParameter);
    if (switched) {
        // Without a saved copy (no coefficient blocks) the vector goes back by the
        // conversion itself.
        if (saved) std::copy_n(saved, p, ws->parameters);
        else engSwitchParameterScale(state, savedScale);
        state->currentScale = savedScale;
        for (ModelRecord* m = state->modelsHead; m; m = m->next) m->onStandardScale = state->standardizationMode;
    }

    RecordStore* store = bayes->sampleStore;
    if (store && bayes->sampleHandle && store->ops && store->ops->writeRow)
        return store->ops->writeRow(store, bayes->sampleHandle, row);
    return 0;
}

}  // namespace

Status bayRecordIteration(WorkerContext* worker, int64_t iteration, int32_t acceptedBlocks)
{
    EngineState* state = worker->state;
    BayesState* bayes = state->bayesState;
    ThreadWorkspace* ws = worker->workspace;
    const McmcComponentBlocks* blocks = worker->mcmcAlloc;
    const int32_t K = worker->components;
    bool settled = bayes->conjugate || K == 1;
    const bool initial = isInitialRow(state, iteration);

    if (!bayes->notKept || initial) {
        const double* current = blocks ? blocks->currentLogPrior : nullptr;
        const double* proposal = blocks ? blocks->proposalLogPrior : nullptr;
        double objective = ws->objective;
        double logPrior = 0.0;
        if (bayes->conjugate) {
            logPrior = blockLogPriorSum(K, current, nullptr, nullptr);
        } else if (acceptedBlocks == K) {
            logPrior = blockLogPriorSum(K, proposal, nullptr, nullptr);
            objective = blocks ? blocks->proposalObjective : objective;
        } else if (acceptedBlocks == 0) {
            logPrior = blockLogPriorSum(K, current, nullptr, nullptr);
            objective = blocks ? blocks->savedObjective : objective;
        } else {
            const Status status = engRunTask(worker->inst, TASK_MCMC_ALLOCATE);
            if (status != 0) return status;
            logPrior = blockLogPriorSum(K, current, proposal, blocks ? blocks->accepted : nullptr);
            objective = ws->objective;
            settled = true;
        }
        bayAddLogPriorTerm(bayes, logPrior);
        bayes->iterationLogPost = bayes->iterationLogPrior - objective;
        bayes->devianceSum += objective;
        // A row the store refuses would be lost from the sample while its deviance
        // stays in the sum: the chain ends with the store's status.
        if (const Status status = writeSampleRow(state, worker, iteration, objective, initial)) return status;
    }
    return settled ? 0 : engRunTask(worker->inst, TASK_MCMC_ALLOCATE);
}
