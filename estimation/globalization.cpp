// Globalization of the best fit: one more optimization from a point a step away from
// the solution, kept only when it ends at a clearly smaller objective.
//
// The step has the length s = globalizationScale in the metric of the Hessian: along
// the leading unit eigenvector v of the Hessian (eigenvalue lambda) it is
// (s / sqrt(lambda)) v, so that the quadratic model of the objective grows by about
// s^2 / 2; the random variant moves every parameter by s z_i sqrt(c_ii), z_i standard
// normal and c_ii its variance, skipping the parameters whose variance is not above
// epsilon.
//
// Every working array lives in a temporary pool released at the end. The outcome is
// a note: 58 improved, 57 not improved (the solution is restored), 59 no suitable
// point, 33 no Hessian, or the status of a failed set-up; warning 56 when resources
// fail. Whatever the outcome, the best fit's Fit Statistics are shown afterwards when
// no table has shown them yet (with a fixed number of components no other table does),
// unless new statistics could not be computed. A terminate or interrupt request that
// stops a pass ends the globalization with the solution in place, and nothing is
// reported or shown: the run ends with the request. The fit itself never fails here.
#include <cmath>
#include <cstring>

#include "engine/executor.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/optimizer_matrix.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "estimation/fit.h"
#include "estimation/starting_values.h"
#include "numeric/eigen.h"
#include "numeric/vector_kernels.h"
#include "random/random.h"
#include "tables/tables.h"

namespace {

// The work area numSymmetricEigen needs with eigenvectors, in units of n.
constexpr uint64_t kEigenWorkPerParameter = 9;

// Results of numSymmetricEigen at or above the first, or at or below the second, mean
// the decomposition cannot be trusted.
constexpr int kEigenFailedFrom = EIGEN_DEPENDENT_CLUSTER;
constexpr int kEigenFailedBelow = EIGEN_WEAKEST_VECTOR;

constexpr Status kResources = msgStatus(VARNIX_GLOBALIZE_RESOURCE);
constexpr Status kNoImprovement = msgStatus(VARNIX_GLOBALIZE_NOIMPROV);
constexpr Status kImproved = msgStatus(VARNIX_GLOBALIZE_IMPROV);
constexpr Status kNoPoint = msgStatus(VARNIX_GLOBALIZE_SETUP);
constexpr Status kNoHessian = msgStatus(VARNIX_HESS_FAILURE);

struct Globalization {
    EngineInstance* instance;
    EngineState* state;
    FitResult* best;
    ScratchPool* scratch;
    int32_t n;
    double scale;    // s
    double epsilon;
    double* point;   // where the optimization starts
    double* saved;   // the solution, restored when nothing is gained
};

// The outcome of a step: a message to issue as a note (0: none), or warning 56.
struct Outcome {
    Status note;
    bool resources;
};

constexpr Outcome kNoOutcome{0, false};
constexpr Outcome kResourcesFailed{0, true};

Outcome noted(Status status)
{
    return {status, false};
}

double toleranceEpsilon(const EngineState* state)
{
    const ToleranceOptions* t = state->options.tolerances;
    return t ? t->epsilon : 0.0;
}

// Moves the point along the leading eigenvector of the Hessian at the solution.
Outcome stepAlongEigenvector(Globalization& g)
{
    EngineState* state = g.state;
    Optimizer* optimizer = state->optimizer;
    Status rc = HOST_NOT_AVAILABLE;
    if (optimizer && optimizer->ops && optimizer->ops->evaluate) {
        optimizer->request = OPTIM_EVAL_HESSIAN;
        rc = optimizer->ops->evaluate(optimizer);
    }
    state->currentScale = state->standardizationMode;
    const double* hessian = engOptimizerMatrix(state);
    if (rc != 0 || !hessian) return noted(kNoHessian);

    const uint64_t n = static_cast<uint64_t>(g.n);
    const uint64_t packed = n * (n + 1) / 2;
    double* a = g.scratch->doubles(packed);
    double* values = g.scratch->doubles(n);
    double* vector = g.scratch->doubles(n);
    double* work = g.scratch->doubles(kEigenWorkPerParameter * n);
    if (!a || !values || !vector || !work) return kResourcesFailed;
    std::memcpy(a, hessian, packed * sizeof(double));

    const int result = numSymmetricEigen(g.n, a, values, 1, vector, work);
    if (result >= kEigenFailedFrom || result <= kEigenFailedBelow) return noted(kNoPoint);
    const double lambda = values[0];
    // A leading eigenvalue that is not finite gives no step either.
    if (!std::isfinite(lambda) || g.epsilon > lambda) return noted(kNoPoint);
    const double length = g.scale / std::sqrt(lambda);
    if (!std::isfinite(length) || g.epsilon > length) return noted(kNoPoint);
    numAxpy(g.point, g.point, vector, g.n, length);
    return kNoOutcome;
}

// Moves the point by a random step scaled by the standard errors. A failed covariance
// has been reported (warning 30) and ends the globalization without a further word.
bool stepAtRandom(Globalization& g, Outcome* outcome)
{
    EngineState* state = g.state;
    if (mleComputeCovariance(g.instance, 1, 0) != 0 || !state->covariance) return false;
    const double* covariance = state->covariance;

    auto* stream = static_cast<RandomStream*>(g.scratch->bytes(sizeof(RandomStream)));
    double* draws = g.scratch->doubles(static_cast<uint64_t>(g.n));
    if (!stream || !draws) {
        *outcome = kResourcesFailed;
        return true;
    }
    stream->seedValue = static_cast<double>(state->baseSeed);
    stream->drawCount = g.n;
    stream->drawBuffer = draws;
    rngInitStream(stream);
    stream->variates.fillNormal(stream);
    for (int32_t i = 0; i < g.n; ++i) {
        const double c = covariance[static_cast<int64_t>(i) * (i + 1) / 2 + i];
        if (c > g.epsilon) g.point[i] += std::sqrt(c) * g.scale * draws[i];
    }
    state->baseSeed = static_cast<uint32_t>(stream->seed);
    *outcome = kNoOutcome;
    return true;
}

double currentObjective(const Optimizer* optimizer)
{
    const OptimizerProgress* p = optimizer ? optimizer->progress : nullptr;
    return p && p->objective ? *p->objective : HUGE_VAL;
}

double improvementThreshold(const Optimizer* optimizer)
{
    return optimizer && optimizer->termination ? optimizer->termination->absFConv : 0.0;
}

// The convergence status of the best fit is judged again from the new return code.
void reportConvergenceAgain(Globalization& g, int32_t rc)
{
    EngineState* state = g.state;
    g.best->status = rc;
    TableSet* set = state->tableSet;
    if (g.best->convergenceTable && set && set->ops && set->ops->releaseTable)
        set->ops->releaseTable(set, 0, 0, &g.best->convergenceTable);
    g.best->convergenceTable = nullptr;
    tabReportConvergence(g.instance, g.best, 1);
}

// Optimizes from the point; keeps the new solution when it is better by more than
// the optimizer's ABSFCONV, else restores the old one. Gives the outcome; clears
// *statisticsValid when the best fit's statistics could not be computed again.
Outcome optimizeFromPoint(Globalization& g, bool* statisticsValid)
{
    EngineInstance* instance = g.instance;
    EngineState* state = g.state;
    const bool details = (state->options.flags & OPT_DETAILS_EACH_FIT) != 0;
    if (Status s = engSetupFit(instance, FIT_SETUP_GLOBALIZE)) return noted(s);

    FitVector* fit = state->fitVector;
    std::memcpy(fit->values, g.point, static_cast<uint64_t>(g.n) * sizeof(double));
    if (state->constraintSet && state->constraintSet->equality) mleAverageSharedParameters(state);

    const int32_t rc = engRunOptimization(instance);
    const ClientOps* client = instance->client;
    if (details && client && client->reportIteration) client->reportIteration(state->options.hostContext, nullptr);

    const double gain = g.best->objective - currentObjective(state->optimizer);
    const bool converged = rc >= 0 && rc <= OPTIM_RC_ALL_ACTIVE;
    if (!(converged && gain > improvementThreshold(state->optimizer))) {
        std::memcpy(fit->values, g.saved, static_cast<uint64_t>(g.n) * sizeof(double));
        return noted(kNoImprovement);
    }
    engReportMessage(state, SEV_NOTE, kImproved);
    if (details) reportConvergenceAgain(g, rc);
    if (mleComputeFitStatistics(instance, g.best, 0) != 0) {
        *statisticsValid = false;
        return kResourcesFailed;
    }
    return kNoOutcome;
}

Outcome globalize(Globalization& g, bool* statisticsValid)
{
    EngineState* state = g.state;
    const uint64_t n = static_cast<uint64_t>(g.n);
    g.point = g.scratch->doubles(n);
    g.saved = g.scratch->doubles(n);
    if (!g.point || !g.saved) return kResourcesFailed;
    // The solution is copied: a set-up replaces the parameter vector it lives in.
    const double* solution = state->componentCountVaries && g.best->estimates ? g.best->estimates
                                                                              : state->fitVector->values;
    std::memcpy(g.point, solution, n * sizeof(double));
    std::memcpy(g.saved, solution, n * sizeof(double));

    if (state->options.flags & OPT_GLOBALIZE) {
        const Outcome o = stepAlongEigenvector(g);
        if (o.note != 0 || o.resources) return o;
    } else {
        Outcome o = kNoOutcome;
        if (!stepAtRandom(g, &o)) return kNoOutcome;
        if (o.resources) return o;
    }
    return optimizeFromPoint(g, statisticsValid);
}

}  // namespace

void mleGlobalizeBestFit(EngineInstance* instance)
{
    EngineState* state = instance->state;
    FitResult* best = state->bestFit;
    FitVector* fit = state->fitVector;
    if (!best || !fit || fit->parameterCount <= 0 || !fit->values) return;

    Outcome outcome = kResourcesFailed;
    bool statisticsValid = true;
    {
        ScratchPool scratch;
        if (scratch.ready()) {
            Globalization g{instance, state, best, &scratch, fit->parameterCount, state->options.globalizationScale,
                            toleranceEpsilon(state), nullptr, nullptr};
            outcome = globalize(g, &statisticsValid);
        }
    }
    if (mleUserStopped(state)) return;
    const bool details = (state->options.flags & OPT_DETAILS_EACH_FIT) != 0;
    if (statisticsValid && !(best->describedInTables && !details)) {
        TableRequest request{};
        request.tableId = msgStatus(VARNIX_Fit_Label);
        request.argument = best;
        request.keep = 1;
        tabBuild(instance, &request);
    }
    if (outcome.resources) engReportMessage(state, SEV_WARNING, kResources);
    if (outcome.note != 0) engReportMessage(state, SEV_NOTE, outcome.note);
}
