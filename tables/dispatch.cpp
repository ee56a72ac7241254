// The dispatch of table requests by table id: which builder makes the table of an id.
//
// A table id is the status of the table's title message. Every id of a result table
// has one row below with its builder; an id without a row (the Timing table, which
// the shell builds itself, "Bayesian Fit Statistics", which is reached through "Fit
// Statistics", the convergence status, which only its own report builds, and every
// other status) makes no table. An id whose builder is not part of this build is
// routed to tabNotAvailable, the one answer for "no table here".
#include "engine/analysis_steps.h"
#include "engine/constraint_set.h"
#include "engine/fit_result.h"
#include "engine/state.h"
#include "host/data_source.h"
#include "tables/tables.h"

#include "catalog/messages.h"

namespace {

Table* parameterEstimates(EngineInstance* instance, const TableRequest* request)
{
    return tabBuildParameterEstimates(instance, static_cast<ModelRecord*>(request->argument));
}

Table* mixingProbabilities(EngineInstance* instance, const TableRequest*)
{
    return tabBuildMixingProbabilities(instance);
}

Table* matrixTable(EngineInstance* instance, const TableRequest* request)
{
    return tabBuildMatrixTable(instance, request->tableId, static_cast<const double*>(request->argument));
}

Table* constraintsTable(EngineInstance* instance, const TableRequest*)
{
    return mleBuildConstraintsTable(instance);
}

Table* posteriorSample(EngineInstance* instance, const TableRequest*)
{
    const AnalysisSteps steps = engAnalysisSteps();
    return steps.posteriorSampleTable ? steps.posteriorSampleTable(instance) : nullptr;
}

struct Route {
    uint32_t message;  // the title message; the id is its status
    TableBuilder builder;
};

Table* buildModelInfo(EngineInstance* instance, const TableRequest*)
{
    return tabBuildModelInfo(instance);
}

Table* buildObservationCounts(EngineInstance* instance, const TableRequest*)
{
    return tabBuildObservationCounts(instance);
}

Table* buildComponentInfo(EngineInstance* instance, const TableRequest*)
{
    return tabBuildComponentInfo(instance);
}

Table* buildComponentEvaluation(EngineInstance* instance, const TableRequest*)
{
    return tabBuildComponentEvaluation(instance);
}

Table* buildComponentDescription(EngineInstance* instance, const TableRequest*)
{
    return tabBuildComponentDescription(instance);
}

Table* buildCriterionExtremes(EngineInstance* instance, const TableRequest*)
{
    return tabBuildCriterionExtremes(instance);
}

constexpr Route kRoutes[] = {
    {VARNIX_Check_PreGradient, tabGradientCheck},     // "GradientCheck": the analytic gradient
    {VARNIX_Check_PostGradient, tabGradientCheck},    // "GradientCheck"
    {VARNIX_Check_PreHessian, tabHessianCheck},       // "HessianCheck": the analytic Hessian
    {VARNIX_Check_PostHessian, tabHessianCheck},      // "HessianCheck"
    {VARNIX_Fit_Label, tabFitStatistics},             // "FitStatistics": a FitResult
    {VARNIX_Opt_Label, tabOptimizationInfo},          // "OptInfo"
    {VARNIX_Clas_Label, tabBuildClassLevels},         // "ClassLevels"
    {VARNIX_MInf_Label, buildModelInfo},              // "ModelInfo"
    {VARNIX_Binf_Label, tabBayesInformation},         // "BayesInfo"
    {VARNIX_Macc_Label, tabMetropolisAcceptance},     // "MetropolisAcceptance"
    {VARNIX_CInf_Label, buildComponentInfo},          // "CompInfo"
    {VARNIX_Nobs_Label, buildObservationCounts},      // "NObs"
    {VARNIX_Parm_Label, parameterEstimates},          // "ParameterEstimates": the ModelRecord
    {VARNIX_Prob_Label, mixingProbabilities},         // "MixingProbs"
    {VARNIX_CEval_Label, buildComponentEvaluation},   // "CompEvaluation"
    {VARNIX_CDesc_Label, buildComponentDescription},  // "CompDescription"
    {VARNIX_CrExt_Label, buildCriterionExtremes},     // "CritExtreme"
    {VARNIX_Resp_Label, tabBuildResponseProfile},     // "ResponseProfile"
    {VARNIX_Cov_Label, matrixTable},                  // "Cov": the packed matrix
    {VARNIX_CovI_Label, matrixTable},                 // "CovI"
    {VARNIX_Corr_Label, matrixTable},                 // "Corr"
    {VARNIX_PostCov_Label, matrixTable},              // "Cov" of a Bayesian fit
    {VARNIX_PostCovI_Label, matrixTable},             // "CovI" of a Bayesian fit
    {VARNIX_PostCorr_Label, matrixTable},             // "Corr" of a Bayesian fit
    {VARNIX_Hess_Label, matrixTable},                 // "Hessian"
    {VARNIX_RandomStartConv_Label, tabRandomStartConvergence},  // "RandomStartConvergence": the first archived FitResult
    {VARNIX_RandomStartInfo_Label, tabRandomStartInfo},  // "RandomStartInfo"
    {VARNIX_ParmMapRS_Label, tabRandomStartParameterMap},  // "ParameterMap" of the random starts
    {VARNIX_ParmMap_Label, tabPosteriorParameterMap}, // "ParameterMap"
    {VARNIX_Prior_Label, tabPosteriorTable},          // "PriorInfo"
    {VARNIX_PostSum_Label, tabPosteriorTable},        // "PostSummaries"
    {VARNIX_Acorr_Label, tabPosteriorTable},          // "AutoCorr"
    {VARNIX_PostInt_Label, tabPosteriorTable},        // "PostIntervals"
    {VARNIX_Geweke_Label, tabPosteriorTable},         // "Geweke"
    {VARNIX_Raftery_Label, tabPosteriorTable},        // "Raftery"
    {VARNIX_Heidel_Label, tabPosteriorTable},         // "Heidelberger"
    {VARNIX_ESS_Label, tabPosteriorTable},            // "ESS"
    {VARNIX_MCError_Label, tabPosteriorTable},        // "MCSE"
    {VARNIX_Post_Sample, posteriorSample},            // "PosteriorSample"
    {VARNIX_Constr_Label, constraintsTable},          // "Constraints"
};

}  // namespace

Table* tabNotAvailable(EngineInstance*, const TableRequest*)
{
    return nullptr;
}

TableBuilder tabBuilderOf(uint32_t tableId)
{
    for (const Route& r : kRoutes)
        if (msgStatus(r.message) == tableId) return r.builder;
    return tabNotAvailable;
}

Table* tabBuild(EngineInstance* instance, const TableRequest* request)
{
    if (!request) return nullptr;
    return tabBuildWith(instance, request, tabBuilderOf(request->tableId));
}

void tabBuildReadTables(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const uint32_t tables[] = {VARNIX_MInf_Label, VARNIX_Clas_Label, VARNIX_Resp_Label};
    for (uint32_t table : tables) {
        const VariableInfo* response = state->responseVariable;
        if (table == VARNIX_Resp_Label && !(response && response->levelized)) continue;
        TableRequest request{};
        request.tableId = msgStatus(table);
        request.keep = 1;
        tabBuild(instance, &request);
    }
}
