// The dispatch of table requests by table id: which builder makes the table of an id.
//
// A table id is the status of the table's title message. Every id of a result table
// has one row below with its builder; an id without a row (the Timing table, which
// the shell builds itself, "Bayesian Fit Statistics", which is reached through "Fit
// Statistics", the convergence status, which only its own report builds, and every
// other status) makes no table. An id whose builder is not part of this build is
// routed to tabNotAvailable, the one answer for "no table here".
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

constexpr Route kRoutes[] = {
    {VARNIX_Check_PreGradient, tabNotAvailable},      // "GradientCheck": the analytic gradient
    {VARNIX_Check_PostGradient, tabNotAvailable},     // "GradientCheck"
    {VARNIX_Check_PreHessian, tabNotAvailable},       // "HessianCheck": the analytic Hessian
    {VARNIX_Check_PostHessian, tabNotAvailable},      // "HessianCheck"
    {VARNIX_Fit_Label, tabFitStatistics},             // "FitStatistics": a FitResult
    {VARNIX_Opt_Label, tabOptimizationInfo},          // "OptInfo"
    {VARNIX_Clas_Label, tabBuildClassLevels},         // "ClassLevels"
    {VARNIX_MInf_Label, buildModelInfo},              // "ModelInfo"
    {VARNIX_Binf_Label, tabNotAvailable},             // "BayesInfo"
    {VARNIX_CInf_Label, tabNotAvailable},             // "CompInfo"
    {VARNIX_Nobs_Label, buildObservationCounts},      // "NObs"
    {VARNIX_Parm_Label, parameterEstimates},          // "ParameterEstimates": the ModelRecord
    {VARNIX_Prob_Label, mixingProbabilities},         // "MixingProbs"
    {VARNIX_CEval_Label, tabNotAvailable},            // "CompEvaluation"
    {VARNIX_CDesc_Label, tabNotAvailable},            // "CompDescription"
    {VARNIX_CrExt_Label, tabNotAvailable},            // "CritExtreme"
    {VARNIX_Resp_Label, tabBuildResponseProfile},     // "ResponseProfile"
    {VARNIX_Cov_Label, tabNotAvailable},              // "Cov": the packed matrix
    {VARNIX_CovI_Label, tabNotAvailable},             // "CovI"
    {VARNIX_Corr_Label, tabNotAvailable},             // "Corr"
    {VARNIX_PostCov_Label, tabNotAvailable},          // "Cov" of a Bayesian fit
    {VARNIX_PostCovI_Label, tabNotAvailable},         // "CovI" of a Bayesian fit
    {VARNIX_PostCorr_Label, tabNotAvailable},         // "Corr" of a Bayesian fit
    {VARNIX_Hess_Label, tabNotAvailable},             // "Hessian"
    {VARNIX_RandomStartConv_Label, tabRandomStartConvergence},  // "RandomStartConvergence": the first archived FitResult
    {VARNIX_RandomStartInfo_Label, tabRandomStartInfo},  // "RandomStartInfo"
    {VARNIX_ParmMapRS_Label, tabRandomStartParameterMap},  // "ParameterMap" of the random starts
    {VARNIX_ParmMap_Label, tabNotAvailable},          // "ParameterMap"
    {VARNIX_Prior_Label, tabNotAvailable},            // "PriorInfo"
    {VARNIX_PostSum_Label, tabNotAvailable},          // "PostSummaries"
    {VARNIX_Acorr_Label, tabNotAvailable},            // "AutoCorr"
    {VARNIX_PostInt_Label, tabNotAvailable},          // "PostIntervals"
    {VARNIX_Geweke_Label, tabNotAvailable},           // "Geweke"
    {VARNIX_Raftery_Label, tabNotAvailable},          // "Raftery"
    {VARNIX_Heidel_Label, tabNotAvailable},           // "Heidelberger"
    {VARNIX_ESS_Label, tabNotAvailable},              // "ESS"
    {VARNIX_MCError_Label, tabNotAvailable},          // "MCSE"
    {VARNIX_Post_Sample, tabNotAvailable},            // "PosteriorSample"
    {VARNIX_Constr_Label, tabNotAvailable},           // "Constraints"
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
