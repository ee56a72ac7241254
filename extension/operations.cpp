#include "extension/operations.h"

#include <cstring>
#include <vector>

#include "bayes/bayes.h"
#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/fit_result.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "estimation/fit.h"
#include "host/table_service.h"
#include "tables/tables.h"

namespace {

// The width and the source of one information item; a null source with a width
// means the item exists but has nothing to give now.
struct InfoValue {
    uint64_t width = 0;
    const void* source = nullptr;
    // Storage for computed items.
    uint8_t byte = 0;
    int32_t word = 0;
    std::vector<double> list;
};

InfoValue infoValue(EngineInstance* instance, uint32_t item)
{
    EngineState* s = instance->state;
    InfoValue v;
    auto from = [&v](uint64_t width, const void* source) {
        v.width = width;
        v.source = source;
    };
    switch (item) {
        case INFO_HOST_CONTEXT: from(8, &s->options.hostContext); break;
        case INFO_MODEL_TYPE: from(4, &s->modelType); break;
        case INFO_IDENTICAL_MODELS: from(1, &s->identicalModels); break;
        case INFO_SAME_DISTRIBUTION: from(1, &s->sameDistribution); break;
        case INFO_MAX_COMPONENTS: from(4, &s->maxComponentsSum); break;
        case INFO_MIN_COMPONENTS: from(4, &s->minComponentsSum); break;
        case INFO_COMPONENTS: from(4, &s->componentCount); break;
        case INFO_MAX_SEVERITY: from(4, &s->maxSeverity); break;
        case INFO_FITTED:
            // The Bayesian state exists from the instance's creation on, so a Bayesian
            // instance has fitted only once its analysis has run to the end.
            v.byte = (s->bayesState && (s->runFlags & RUN_FITTED)) || (s->bestFit && !s->bestFit->notConverged) ? 1 : 0;
            from(1, &v.byte);
            break;
        case INFO_WAIT_SECONDS: from(8, &s->taskWaitSeconds); break;
        case INFO_FIT_VECTOR: from(8, &s->fitVector); break;
        case INFO_BAYES_LIST1_COUNT: from(4, s->bayesState ? &s->bayesState->posteriorValueCount : nullptr); break;
        case INFO_BAYES_LIST1: from(8, s->bayesState ? &s->bayesState->posteriorValues : nullptr); break;
        case INFO_BAYES_LIST2_COUNT: from(4, s->bayesState ? &s->bayesState->posteriorExtraCount : nullptr); break;
        case INFO_BAYES_LIST2: from(8, s->bayesState ? &s->bayesState->posteriorExtras : nullptr); break;
        case INFO_BASE_SEED: from(4, &s->baseSeed); break;
        case INFO_SEED: from(4, &s->seed); break;
        case INFO_SINGLE_CLASS_EFFECT:
            v.byte = engSingleClassEffect(s);
            from(1, &v.byte);
            break;
        case INFO_ALL_UNSTANDARDIZED:
            v.byte = 1;
            for (const ModelRecord* m = s->modelsHead; m; m = m->next)
                if (!m->noStandardize) v.byte = 0;
            from(1, &v.byte);
            break;
        case INFO_BEST_OCCURRENCE:
            if (s->bestFit) from(4, &s->bestFit->occurrence);
            break;
        case INFO_COMPONENT_COUNT_VARIES: from(1, &s->componentCountVaries); break;
        case INFO_LAST_MODEL_ID:
            v.word = s->fitResultsTail ? s->fitResultsTail->modelId : 0;
            from(4, &v.word);
            break;
        case INFO_MULTICATEGORY:
            v.byte = engHasMulticategoryModel(s);
            from(1, &v.byte);
            break;
        case INFO_SUPPORT_DROPPED:
            for (const ModelRecord* m = s->modelsHead; m; m = m->next) v.list.push_back(m->supportDropped);
            from(8 * v.list.size(), v.list.data());
            break;
        case INFO_OBSERVATION_USE_COUNT: from(8, &s->observationUseCount); break;
        case INFO_OBSERVATION_USE: from(8, &s->observationUse); break;
        default: break;
    }
    return v;
}

}  // namespace

Status engGetInfo(EngineInstance* instance, uint32_t item, void* buffer, uint64_t* size)
{
    const bool known = item <= INFO_LAST;
    if (!size) {
        if (!buffer || !known) return HOST_BAD_ARGUMENT;
    } else if (*size > 0) {
        if (!buffer || !known) return HOST_BAD_ARGUMENT;
    } else if (!buffer) {
        if (!known) return 0;  // a size query of an unknown item: size 0
    } else if (!known) {
        return HOST_BAD_ARGUMENT;
    }

    const InfoValue v = infoValue(instance, item);
    if (size && *size == 0 && !buffer) {
        *size = v.width;
        return 0;
    }
    if (size && v.width > *size) {
        *size = v.width;
        return HOST_BUFFER_TOO_SMALL;
    }
    if (!v.source) return HOST_BAD_ARGUMENT;
    engCopyBytes(v.source, buffer, v.width);
    return 0;
}

Status engPostRequest(EngineInstance* instance, int32_t code)
{
    // Only the requests the passes act on are stored; anything else would stop every
    // later pass without a way to clear it.
    const Status request = static_cast<Status>(code);
    if (request == msgStatus(VARNIX_USER_TERMINATE) || request == msgStatus(VARNIX_USER_INTERRUPT) ||
        request == msgStatus(VARNIX_USER_ACCEPT))
        engAtomicStore(&instance->state->userRequest, request);
    return 0;
}

namespace {

// The fit getTable runs itself. Its tables are not handed to the client; the mark
// that says so is cleared however the fit ends, a fault escaping it included, since
// a mark left set would keep every later table from the client.
Status fitOnDemand(EngineInstance* instance)
{
    struct Mark {
        EngineState* state;
        ~Mark() { state->fitOnDemand = 0; }
    } mark{instance->state};
    mark.state->fitOnDemand = 1;
    return mleRunFit(instance);
}

// Computes the covariance for a table the host asks for after the fit. Its passes
// start with no request of their own pending, whatever stopped the fit. With no driver
// to end a run, a terminate or interrupt request that stops them is reported here, as
// the end of a fit reports it, and the fit's status is put back, so that a later
// request computes the covariance anew.
void covarianceOnRequest(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const Status fitStatus = state->runStatus;
    state->runStatus = 0;
    mleComputeCovariance(instance, 1, 1);
    if (mleUserStopped(state)) mleFitOutcome(instance, state->runStatus);
    state->runStatus = fitStatus;
}

// The optimizer's matrix holding what a matrix table by name shows: the covariance
// (kind OPTIM_EVAL_COVARIANCE) or the Hessian. The matrix holds whichever was asked
// for last (a derivative check leaves its own Hessian there), so the Hessian is always
// evaluated again at the solution, and the covariance when the matrix no longer holds
// it; null when that fails.
double* matrixOnRequest(EngineInstance* instance, int32_t kind)
{
    EngineState* state = instance->state;
    const Optimizer* optimizer = state->optimizer;
    if (!optimizer || !optimizer->matrix) return nullptr;
    if (kind == OPTIM_EVAL_COVARIANCE) {
        if (!state->covariance || optimizer->matrix->kind != OPTIM_EVAL_COVARIANCE) covarianceOnRequest(instance);
        return state->covariance;
    }
    return mleHessianAtSolution(instance);
}

}  // namespace

Table* engGetTable(EngineInstance* instance, const char16_t* name, uint64_t length, int32_t occurrence,
                   uint8_t release)
{
    EngineState* state = instance->state;
    if (!state->tableSet || !name) return nullptr;
    TableSetOps* ops = state->tableSet->ops;
    if (!ops || !ops->findTable) return nullptr;

    // A length of 0 names a NUL-terminated name; otherwise nothing beyond the length is read.
    if (length == 0) length = engWideTextLength(name);
    static constexpr char16_t kBest[] = u"PostSummariesBestFit";
    static constexpr char16_t kSummaries[] = u"PostSummaries";
    const uint64_t bestLength = engWideTextLength(kBest);
    if (length == bestLength && engCompareWide(name, kBest, bestLength) == 0) {
        if (!state->bestFit) return nullptr;
        name = kSummaries;
        length = engWideTextLength(kSummaries);
        occurrence = state->bestFit->occurrence;
    }

    // A kept table is looked up under the name it carries, which for some tables is not
    // the name a host asks by ("Hess" finds the "Hessian").
    const uint32_t id = tabIdFromName(state, name, length);
    if (const char16_t* own = id ? tabTableName(id) : nullptr) {
        name = own;
        length = engWideTextLength(own);
    }
    Table* table = ops->findTable(state->tableSet, name, static_cast<int64_t>(length), occurrence);
    if (release) {
        if (table && ops->releaseTable) ops->releaseTable(state->tableSet, 0, 0, &table);
        return nullptr;
    }
    if (table) return table;

    if (!(state->runFlags & RUN_FITTED)) {
        const Status status = fitOnDemand(instance);
        if (status != 0 || !state->tableSet) return nullptr;
        table = state->tableSet->ops->findTable(state->tableSet, name, static_cast<int64_t>(length), occurrence);
        if (table) return table;
        // A table the fit did not build is built on request below.
    }

    if (id == 0) return nullptr;
    TableRequest request{};
    request.tableId = id;
    request.keep = 1;
    request.buildOnly = 1;
    switch (id - MSG_STATUS_BASE) {
        case VARNIX_Fit_Label: request.argument = state->bestFit; break;
        case VARNIX_Parm_Label: request.argument = state->modelsHead; break;
        case VARNIX_Cov_Label:
        case VARNIX_CovI_Label:
        case VARNIX_Corr_Label: request.argument = matrixOnRequest(instance, OPTIM_EVAL_COVARIANCE); break;
        case VARNIX_Hess_Label: request.argument = matrixOnRequest(instance, OPTIM_EVAL_HESSIAN); break;
        case VARNIX_PostCov_Label:
        case VARNIX_PostCovI_Label:
        case VARNIX_PostCorr_Label: request.argument = bayPosteriorMatrixArgument(state); break;
        case VARNIX_Check_PreGradient:
        case VARNIX_Check_PostGradient: return nullptr;
        default: break;
    }
    Table* built = tabBuild(instance, &request);
    // The posterior matrix is the statistics object's, lent for the one table.
    switch (id - MSG_STATUS_BASE) {
        case VARNIX_PostCov_Label:
        case VARNIX_PostCovI_Label:
        case VARNIX_PostCorr_Label:
            if (request.argument) bayReleasePosteriorMatrix(state);
            break;
        default: break;
    }
    return built;
}

void* engPosteriorItem(EngineInstance* instance, uint64_t parameterIndex)
{
    EngineState* state = instance->state;
    BayesState* bayes = state->bayesState;
    if (!bayes || !bayes->statistics) return nullptr;
    return bayPosteriorItem(state, parameterIndex);
}
