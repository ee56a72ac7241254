// Derivative checks of the current fit and the Hessian at its solution.
//
// A check compares the analytic gradient (and, when the fit has a Hessian callback, the
// analytic Hessian) at the current parameters with the optimizer's central finite
// differences, and shows the comparison as the stage's check tables or, without them,
// as journal lines. The fit is left as it was: the parameters, the objective and the
// gradient the FitVector and the optimizer's records held are put back, and the
// worker arrays of a Hessian pass are given up (the next Hessian pass allocates them
// again).
//
// Where the values come from: the analytic gradient from the FitVector after the
// gradient callback; the analytic Hessian from the Hessian pass's target (the
// FitVector's `hessian`, the optimizer's matrix), which holds the sum over all
// workers; the finite-difference gradient from the FitVector (the optimizer's
// gradient vector), the finite-difference Hessian from the optimizer's matrix.
#include <cstring>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/host_objects.h"
#include "engine/optimizer_matrix.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "numeric/sweep.h"
#include "tables/tables.h"

namespace {

constexpr Status kGradientFailed = msgStatus(VARNIX_GRAD_FAILURE);
constexpr Status kHessianFailed = msgStatus(VARNIX_HESS_FAILURE);

// Journal lines of a check shown without tables (level 0).
constexpr int32_t kJournalLevel = 0;
constexpr char16_t kGradientLine[] = u"Parm No %d, Analytic = %g, Finite Diff = %g";
constexpr char16_t kHessianLine[] = u"Parm No %d, Parm No %d, Analytic = %g, Finite Diff = %g";

// The title messages of the check tables, by stage.
struct CheckTitles {
    uint32_t gradient;
    uint32_t hessian;
};
constexpr CheckTitles kTitles[] = {
    {VARNIX_Check_PreGradient, VARNIX_Check_PreHessian},    // CHECK_INITIAL
    {VARNIX_Check_PostGradient, VARNIX_Check_PostHessian},  // CHECK_FINAL
};

// How a check shows its comparison.
enum class Display { Table, Journal, Nothing };

Display displayOf(const EngineInstance* instance)
{
    const ClientOps* client = instance->client;
    if (client && client->deliverTable && !(instance->state->options.flags & OPT_NO_TABLES)) return Display::Table;
    return instance->journal ? Display::Journal : Display::Nothing;
}

// The evaluation results a check disturbs: the objective wherever the passes store it,
// and the FitVector's gradient (the optimizer's gradient vector).
class SavedEvaluation {
public:
    SavedEvaluation(EngineState* state, ScratchPool& scratch) : state_(state), fit_(state->fitVector)
    {
        const Optimizer* optimizer = state->optimizer;
        optimizerObjective_ = optimizer->evaluation ? optimizer->evaluation->objective : 0.0;
        fitObjective_ = fit_->objective;
        const int32_t n = fit_->parameterCount;
        if (n > 0 && fit_->gradient) {
            gradient_ = scratch.doubles(static_cast<uint64_t>(n));
            if (gradient_) std::memcpy(gradient_, fit_->gradient, sizeof(double) * static_cast<uint64_t>(n));
        }
        ready_ = gradient_ || n <= 0 || !fit_->gradient;
    }

    bool ready() const { return ready_; }

    void restore() const
    {
        Optimizer* optimizer = state_->optimizer;
        if (optimizer->evaluation) optimizer->evaluation->objective = optimizerObjective_;
        if (optimizer->progress && optimizer->progress->objective) *optimizer->progress->objective = optimizerObjective_;
        fit_->objective = fitObjective_;
        if (gradient_ && fit_->gradient)
            std::memcpy(fit_->gradient, gradient_, sizeof(double) * static_cast<uint64_t>(fit_->parameterCount));
    }

private:
    EngineState* state_;
    FitVector* fit_;
    double optimizerObjective_ = 0.0;
    double fitObjective_ = 0.0;
    double* gradient_ = nullptr;
    bool ready_ = false;
};

// Prints the text the formatter left in the state's text buffer: a text cut at the
// buffer's end is printed as far as it goes.
void printFormatted(EngineInstance* instance, Status formatted, int64_t length)
{
    EngineState* state = instance->state;
    if (formatted != 0 && formatted != HOST_BUFFER_TOO_SMALL) return;
    state->textLength = length < 0 ? 0 : length > TEXT_BUFFER_UNITS ? TEXT_BUFFER_UNITS : length;
    engPrintText(instance->journal, kJournalLevel, u"%.*s", 4, static_cast<int>(state->textLength), state->textBuffer);
}

void journalGradient(EngineInstance* instance, const double* analytic, const double* difference, int32_t n)
{
    EngineState* state = instance->state;
    for (int32_t i = 0; i < n; ++i) {
        int64_t length = 0;
        const Status s = engFormatLocalized(state->locale, kGradientLine, 0, state->textBuffer, TEXT_BUFFER_UNITS,
                                            &length, i + 1, analytic[i], difference[i]);
        printFormatted(instance, s, length);
    }
}

void journalHessian(EngineInstance* instance, const double* analytic, const double* difference, int32_t n)
{
    EngineState* state = instance->state;
    int64_t k = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j, ++k) {
            int64_t length = 0;
            const Status s = engFormatLocalized(state->locale, kHessianLine, 0, state->textBuffer, TEXT_BUFFER_UNITS,
                                                &length, i + 1, j + 1, analytic[k], difference[k]);
            printFormatted(instance, s, length);
        }
}

void buildCheckTable(EngineInstance* instance, uint32_t title, double* analytic)
{
    TableRequest request{};
    request.tableId = msgStatus(title);
    request.argument = analytic;
    tabBuild(instance, &request);
}

// Every worker gives its Hessian array up; a FitVector target that was worker 0's
// array goes with it.
void releaseWorkerHessians(EngineState* state)
{
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        ThreadWorkspace* ws = w ? w->workspace : nullptr;
        if (!ws) continue;
        if (ws->hessian) {
            if (state->fitVector && state->fitVector->hessian == ws->hessian) state->fitVector->hessian = nullptr;
            if (w->pool) w->pool->free(w->pool, ws->hessian);
        }
        ws->hessian = nullptr;
        ws->hessianCapacity = 0;
    }
}

struct Check {
    EngineInstance* instance;
    EngineState* state;
    Optimizer* optimizer;
    FitVector* fit;
    ScratchPool* scratch;
    CheckTitles titles;
    Display display;
};

Status checkGradient(const Check& c)
{
    const int32_t n = c.fit->parameterCount;
    double* analytic = c.scratch->doubles(static_cast<uint64_t>(n > 0 ? n : 1));
    if (!analytic) return MSG_NOMEMORY;
    if (c.optimizer->callbacks->computeGradient(c.optimizer) != OPTIM_CB_OK || !c.fit->gradient) return kGradientFailed;
    std::memcpy(analytic, c.fit->gradient, sizeof(double) * static_cast<uint64_t>(n));

    OptimizerOps* ops = c.optimizer->ops;
    if (!ops->finiteDifferenceGradient || ops->finiteDifferenceGradient(c.optimizer) != 0) return 0;
    if (c.display == Display::Table) buildCheckTable(c.instance, c.titles.gradient, analytic);
    if (c.display == Display::Journal) journalGradient(c.instance, analytic, c.fit->gradient, n);
    return 0;
}

Status checkHessian(const Check& c)
{
    const int32_t n = c.fit->parameterCount;
    if (!engPackedSizeAllowed(n)) return MSG_NOMEMORY;
    const int64_t size = numPackedSize(n);
    double* analytic = c.scratch->doubles(static_cast<uint64_t>(size > 0 ? size : 1));
    if (!analytic) return MSG_NOMEMORY;
    // The covariance kept in the optimizer's matrix does not survive the passes below.
    c.state->covariance = nullptr;
    if (c.optimizer->callbacks->computeHessian(c.optimizer) != OPTIM_CB_OK || !c.fit->hessian) return kHessianFailed;
    std::memcpy(analytic, c.fit->hessian, sizeof(double) * static_cast<uint64_t>(size));

    OptimizerOps* ops = c.optimizer->ops;
    const double* difference = engOptimizerMatrix(c.state);
    if (ops->finiteDifferenceHessian && difference && ops->finiteDifferenceHessian(c.optimizer) == 0) {
        if (c.display == Display::Table) buildCheckTable(c.instance, c.titles.hessian, analytic);
        if (c.display == Display::Journal) journalHessian(c.instance, analytic, difference, n);
    }
    releaseWorkerHessians(c.state);
    return 0;
}

}  // namespace

Status mleCheckDerivatives(EngineInstance* instance, int32_t stage)
{
    EngineState* state = instance->state;
    Optimizer* optimizer = state->optimizer;
    FitVector* fit = state->fitVector;
    if (!optimizer || !optimizer->callbacks || !optimizer->callbacks->computeGradient || !fit) return 0;

    ScratchPool scratch;
    if (!scratch.ready()) return MSG_NOMEMORY;
    const SavedEvaluation saved(state, scratch);
    if (!saved.ready()) return MSG_NOMEMORY;

    const CheckTitles titles = kTitles[stage == CHECK_FINAL ? 1 : 0];
    const Check check{instance, state, optimizer, fit, &scratch, titles, displayOf(instance)};
    Status result = checkGradient(check);
    if (result == 0 && optimizer->callbacks->computeHessian) result = checkHessian(check);
    saved.restore();
    return result;
}

Status mleCheckDerivativesWhereEvaluable(EngineInstance* instance, int32_t stage)
{
    EngineState* state = instance->state;
    const Status status = mleCheckDerivatives(instance, stage);
    if (status != kGradientFailed && status != kHessianFailed) return status;
    if (state->passResourceFailure) return MSG_NOMEMORY;
    if (state->runStatus != 0) return state->runStatus;
    engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_CHECK_SKIPPED));
    return 0;
}

double* mleHessianAtSolution(EngineInstance* instance)
{
    EngineState* state = instance->state;
    Optimizer* optimizer = state->optimizer;
    engSwitchParameterScale(state, 0);
    Status rc = HOST_NOT_AVAILABLE;
    if (optimizer && optimizer->ops && optimizer->ops->evaluate) {
        // The covariance kept in the optimizer's matrix gives way to the Hessian.
        state->covariance = nullptr;
        optimizer->request = OPTIM_EVAL_HESSIAN;
        rc = optimizer->ops->evaluate(optimizer);
    }
    state->currentScale = state->standardizationMode;
    engSwitchParameterScale(state, state->standardizationMode);
    double* hessian = engOptimizerMatrix(state);
    return rc == 0 ? hessian : nullptr;
}

Status mleComputeHessian(EngineInstance* instance)
{
    double* hessian = mleHessianAtSolution(instance);
    if (!hessian) return kHessianFailed;

    TableRequest request{};
    request.tableId = msgStatus(VARNIX_Hess_Label);
    request.argument = hessian;
    tabBuild(instance, &request);
    return 0;
}
