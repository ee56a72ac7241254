// The Bayesian driver: every combination of component counts is set up, given its
// priors and initial values, sampled, summarized and recorded as a FitResult; then the
// best fit is chosen and made current, and the summary tables of the chosen model close
// the run.
//
// With a fixed component count the one combination's tables are built as it goes, and
// a failure of any step ends the run with its status. With a varying count a
// combination whose fit set-up fails is skipped, one whose sampler or statistics fail
// keeps its status in its FitResult and is named in a warning, and the chosen model's
// tables come after the loop (every combination's, during the loop, when the details
// of each fit are asked for).
// A failed Bayesian set-up ends the run at once in both cases, as does a terminate or
// interrupt request of the user. A Metropolis chain's acceptance table follows its chain
// whenever the combination's tables are built, and the chosen model's priors otherwise.
//
// Whatever way the run ends, the engine state's seed becomes the hash of worker 0's
// main stream, the seed its chains drew from.
#include <vector>

#include "bayes/bayes.h"
#include "engine/executor.h"
#include "engine/fit_result.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "host/table_service.h"
#include "mcmc/mcmc.h"
#include "random/stream.h"
#include "tables/tables.h"

namespace {

constexpr Status kNoBestFit = msgStatus(VARNIX_NOBESTFIT);

// A seed hash of this value would read as a negative seed; it is shown as 1.
constexpr uint32_t kSignBitSeed = 0x80000000u;

// The name of the posterior sample's table in the host's table set.
constexpr char16_t kPosteriorSampleName[] = u"PosteriorSample";

// What one call keeps across its combinations.
struct DriverRun {
    uint8_t setsIgnored = 0;
    uint8_t valuesIgnored = 0;
    uint8_t tooFewSets = 0;
    bool dataScaleNoted = false;
    bool conjugateSamplerUsed = false;
    std::vector<double> searchedStart;  // the combination's searched maximum, empty when none
};

bool hasFlag(const EngineState* state, uint32_t flag)
{
    return (state->options.flags & flag) != 0;
}

// The tables of each combination: with a fixed component count, or with the details of
// each fit asked for; never without tables.
bool tablesEachFit(const EngineState* state)
{
    if (hasFlag(state, OPT_NO_TABLES)) return false;
    return !state->componentCountVaries || hasFlag(state, OPT_DETAILS_EACH_FIT);
}

void buildTable(EngineInstance* instance, uint32_t title, void* argument = nullptr)
{
    TableRequest request{};
    request.tableId = msgStatus(title);
    request.argument = argument;
    tabBuild(instance, &request);
}

// The data-scale notes of a model whose means are sampled on the data scale: that its
// results are shown there (once per call, with tables, and only for a non-identity
// link), and that a prior from the maximum-likelihood estimates is dropped (once: the
// factor stays missing for the rest of the run).
void noteDataScale(EngineState* state, DriverRun* run)
{
    if (!state->dataScaleMeans) return;
    const ModelRecord* first = state->modelsHead;
    if (first && first->spec.link != LINK_IDENTITY && !hasFlag(state, OPT_NO_TABLES) && !run->dataScaleNoted) {
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_HOMMIX_DATASCALE));
        run->dataScaleNoted = true;
    }
    BayesOptions* bayes = state->options.bayes;
    if (bayes && !engIsMissing(bayes->mlPriorFactor)) {
        bayes->mlPriorFactor = MISSING_DOT;
        engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_HOMMIX_NOMLE));
    }
}

// Chains that do not start from the maximum-likelihood estimates see every design
// value of the probability model's means as 1: the mixing probabilities are the same
// for every observation.
void constantProbabilityDesign(EngineState* state)
{
    const ModelRecord* probability = state->probabilityModel;
    if (state->initialValues == INIT_MLE || !probability) return;
    for (int32_t w = 0; w < state->workerCount; ++w) {
        double* x = state->workers[w]->probX;
        if (!x) continue;
        for (int32_t j = 0; j < probability->meanParams; ++j) x[j] = 1.0;
    }
}

// The sampler of the estimation method and model type: the conjugate Gibbs chain for
// density-estimation and homogeneous mixtures, the blocked Gibbs chain for the other
// models, the Metropolis chain for the Metropolis methods.
Status runSampler(EngineInstance* instance, DriverRun* run)
{
    EngineState* state = instance->state;
    const uint32_t method = state->estimationMethod;
    if (engGibbsMethod(method)) {
        if (state->modelType == MTYPE_DENS || state->modelType == MTYPE_HOMM) {
            run->conjugateSamplerUsed = true;
            return bayGibbsSampleConjugate(instance);
        }
        return bayGibbsSample(instance);
    }
    // Model-set finalization leaves no other method for a Bayesian run.
    return bayMetropolisSample(instance);
}

// The sample's table leaves the set after each combination of a varying count: only
// the chosen model's sample is offered, built anew from its store after the loop.
void releaseSampleTable(EngineState* state)
{
    TableSet* set = state->tableSet;
    if (!state->componentCountVaries || !set || !set->ops || !set->ops->findTable || !set->ops->releaseTable) return;
    Table* table = set->ops->findTable(set, kPosteriorSampleName, 0, 0);
    if (table) set->ops->releaseTable(set, 0, 0, &table);
}

// A terminate or interrupt request that stopped a pass of this combination ends the
// run with it, as it ends a maximum-likelihood run.
CombinationOutcome afterCombination(const EngineState* state, Status status)
{
    if (mleUserStopped(state)) return mleEndDriver(state->runStatus);
    if (status != 0 && !state->componentCountVaries) return mleEndDriver(status);
    return MLE_NEXT_COMBINATION;
}

// Where the host asks for it (OPT2_SEARCHED_CHAIN_START), a chain that starts from the
// maximum-likelihood estimates takes the maximum the maximum-likelihood search of the
// combination finds, kept in `run`: the optimization of its initial values then ends
// there, not at the end nearest the computed start, which for a mixture can be a point
// where components coincide and the chain leaves only by chance. No maximum found
// leaves the chain its own optimization. False when a pass without resources or a
// request of the user stopped the search: the run ends.
bool searchChainStart(EngineInstance* instance, DriverRun* run)
{
    EngineState* state = instance->state;
    run->searchedStart.clear();
    if (!(state->options.flags2 & OPT2_SEARCHED_CHAIN_START) || bayChainInitialValues(state) != INIT_MLE) return true;
    const bool found = mleSearchChainStart(instance);
    if (state->passResourceFailure || mleUserStopped(state)) return false;
    const FitVector* fit = state->fitVector;
    if (found) run->searchedStart.assign(fit->values, fit->values + fit->parameterCount);
    return true;
}

// The Bayesian set-up with the searched maximum lent to its initial values.
Status setupWithSearchedStart(EngineInstance* instance, const DriverRun& run)
{
    EngineState* state = instance->state;
    state->searchedChainStart = run.searchedStart.empty() ? nullptr : run.searchedStart.data();
    state->searchedChainStartCount = static_cast<int32_t>(run.searchedStart.size());
    const Status status = engSetupBayes(instance);
    state->searchedChainStart = nullptr;
    state->searchedChainStartCount = 0;
    return status;
}

// A combination of a varying count whose chain or statistics failed is named in a
// warning that says why: the run goes on without it, and its row in the Component
// Evaluation shows missing criteria. A request of the user that stopped it ends the run
// instead.
void warnFailedCombination(EngineState* state)
{
    const FitResult* last = state->fitResultsTail;
    if (!state->componentCountVaries || !last || !engBayesFitFailed(last) || mleUserStopped(state)) return;
    char16_t reason[FAILURE_REASON_UNITS];
    const int64_t length = engFormatFailureReason(state, static_cast<Status>(last->status), reason);
    engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_BAYES_FIT_FAILED), last->componentCount, last->modelId,
                     static_cast<int>(length), reason);
}

// One combination: set-up, Bayesian set-up, chain, statistics, FitResult, tables.
CombinationOutcome sampleCombination(EngineInstance* instance, DriverRun* run)
{
    EngineState* state = instance->state;
    noteDataScale(state, run);
    mleCheckParameterSets(instance, &run->setsIgnored, &run->valuesIgnored, &run->tooFewSets);
    if (!searchChainStart(instance, run))
        return mleEndDriver(state->passResourceFailure ? MSG_NOMEMORY : state->runStatus);
    if (Status s = engSetupFit(instance, FIT_SETUP_BAYES)) {
        if (state->componentCountVaries) return MLE_NEXT_COMBINATION;
        return mleEndDriver(s);
    }
    constantProbabilityDesign(state);
    // No FitResult for a combination whose priors or initial values cannot be had. The
    // set-up builds the Bayes Information table once it knows where the chain starts.
    if (Status s = setupWithSearchedStart(instance, *run)) return mleEndDriver(s);

    Status status = runSampler(instance, run);
    // How often each block moved, also for a chain that failed on a block that did not.
    if (tablesEachFit(state) && engMetropolisMethod(state->estimationMethod)) buildTable(instance, VARNIX_Macc_Label);
    if (status != 0) {
        if (Status s = mleAddFitResult(instance, status, 0)) return mleEndDriver(s);
    } else {
        const Status statistics = bayPosteriorStatistics(instance);
        if (Status s = mleAddFitResult(instance, statistics, 0)) return mleEndDriver(s);
        if (statistics == 0) bayWarnSmallSampleSize(instance);
        status = statistics == 0 && tablesEachFit(state) ? bayPosteriorTables(instance) : statistics;
    }
    warnFailedCombination(state);
    releaseSampleTable(state);
    return afterCombination(state, status);
}

void warnParameterSets(EngineState* state, const DriverRun& run)
{
    if (run.setsIgnored) engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PARMSETS_IGNORED));
    if (run.valuesIgnored) engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PARMVALS_IGNORED));
    if (run.tooFewSets) engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_PARMSETS_TOOFEW));
}

// The chosen model's tables after a loop over several combinations, then its posterior
// statistics and tables: 0 or the status of the statistics or tables.
Status chosenModelTables(EngineInstance* instance, const DriverRun& run)
{
    EngineState* state = instance->state;
    const bool tables = !hasFlag(state, OPT_NO_TABLES);
    if (tables && !hasFlag(state, OPT_DETAILS_EACH_FIT)) buildTable(instance, VARNIX_Binf_Label);
    // The conjugate chain's means are shown on the scale of the data.
    if (run.conjugateSamplerUsed) engSwitchParameterScale(state, 0);
    if (tables) {
        buildTable(instance, VARNIX_Prior_Label);
        if (engMetropolisMethod(state->estimationMethod)) buildTable(instance, VARNIX_Macc_Label);
        if (!state->bestFit->notConverged) buildTable(instance, VARNIX_Fit_Label, state->bestFit);
    }
    if (Status s = bayPosteriorStatistics(instance)) return s;
    return bayPosteriorTables(instance);
}

Status runDriver(EngineInstance* instance)
{
    EngineState* state = instance->state;
    DriverRun run;
    mleStartFirstCombination(state);
    do {
        const CombinationOutcome outcome = sampleCombination(instance, &run);
        if (outcome.end) return outcome.status;
    } while (mleNextComponentCounts(state));
    warnParameterSets(state, run);

    if (Status s = mleSelectBestModel(instance)) return s;
    // Making the best fit current runs passes, which may meet a request.
    if (mleUserStopped(state)) return state->runStatus;
    // No fit to show: the run ends as a maximum-likelihood run without one does.
    if (!state->bestFit) return kNoBestFit;

    Status status = 0;
    if (state->componentCountVaries) status = chosenModelTables(instance, run);
    engNotifyFitDone(instance);
    if (status != 0) return status;
    if (state->componentCountVaries && !hasFlag(state, OPT_NO_TABLES)) {
        buildTable(instance, VARNIX_CDesc_Label);
        buildTable(instance, VARNIX_CEval_Label);
    }
    return 0;
}

// The engine state's seed is the one worker 0's chains drew from: its main stream's
// hash (the sign-bit value shown as 1).
void keepChainSeed(EngineState* state)
{
    const WorkerContext* first = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const McmcWorkerState* sums = first ? first->mcmcSums : nullptr;
    const RandomStream* stream = sums ? sums->stream : nullptr;
    if (!stream) return;
    state->seed = stream->seedHash == kSignBitSeed ? 1u : stream->seedHash;
}

}  // namespace

Status bayRunAnalysis(EngineInstance* instance)
{
    const Status status = runDriver(instance);
    keepChainSeed(instance->state);
    return status;
}
