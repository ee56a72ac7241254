// The record of one fitted combination of component counts, kept in the engine
// state's list of results: the maximum-likelihood and Bayesian drivers write it, the
// instance lifecycle releases it, and the tables and getInfo read it.
#pragma once
#include <cmath>
#include <cstdint>

#include "engine/status_codes.h"
#include "host/missing.h"

struct Pool;
struct Table;
struct RecordStore;
struct RecordHandle;
struct ParameterPrior;

// What a sampled fit keeps, when several combinations are compared, to be made the
// current fit again; in the pool of its FitResult. The bundle owns the posterior sample
// it took from the Bayesian state: releasing the result destroys the store (and with
// it the handle). The state may hold the same store again while the fit is the chosen
// one; it then never releases it (bayes/bayes.h).
struct BayesFitBundle {
    RecordStore* sampleStore;    // the fit's posterior sample
    RecordHandle* sampleHandle;  // its handle, closed for writing
    int32_t parameterCount;
    double* parameters;          // a copy of worker 0's parameter vector
    double* dirichlet;           // a copy of the K Dirichlet parameters (K > 1), else null
    uint8_t normalVarianceRule;  // the Bayesian options' conditionalPrior switch
    ParameterPrior* priors;      // a copy of worker 0's parameterCount priors, or null
    double* chainStart;          // a copy of the chain's initial values (BayesState), or null
    int32_t chainStartCount;
    double* acceptance;          // a copy of the acceptance table's figures (BayesState), or null
    int32_t acceptanceCount;
    uint8_t startFellBack;       // the Bayesian state's flag of the chain's start
};

// What makes the end of a fit degenerate (FitResult::degenerate, bits): a spike on tied
// values (a component whose tiny variance the likelihood drives to 0, growing without
// limit), a scale without units of the response at its positive lower bound, a component
// on fewer expected observations than its own parameters, and two components that are
// one in effect (the fit of one component fewer). The
// estimation decides them (estimation/degenerate_ends.cpp) for a host whose search asks
// for it (OPT2_NEGLIGIBLE_LAST); the best-model choice passes such a fit over while a
// fit without one is at hand, and the component evaluation names the reasons.
enum DegenerateEnd : uint8_t {
    DEGENERATE_SCALE_AT_BOUND = 0x1,
    DEGENERATE_NEGLIGIBLE_COMPONENT = 0x2,
    DEGENERATE_EQUAL_COMPONENTS = 0x4,
    DEGENERATE_SPIKE = 0x8,
};

// One fitted combination of component counts (or one archived random-start set),
// zero-filled in a pool of its own; releasing `pool` frees it and all it owns.
struct FitResult {
    // -2 log likelihood; MISSING_DOT when not computable. Like every criterion formed
    // from it (and a sampled fit's deviances), it leaves out `outsideConstant`.
    double m2LogL;
    double aic;
    double bic;
    double aicc;
    double pearson;            // converged maximum-likelihood fits, else missing
    double maxGradient;
    double unscaledPearson;    // single component with a scale, else missing
    double m2LogLAtMean;       // Bayesian
    double dic;                // Bayesian
    double pD;                 // Bayesian
    double effectiveParameters;  // p of AIC, AICC and BIC
    double objective;          // final negative log likelihood
    int32_t iterations;
    int32_t parameterCount;
    int32_t componentCount;
    int32_t effectiveComponents;
    int32_t status;            // optimizer return code, or the sampler's status
    int32_t modelId;           // 1, 2, ... in the order of fitting
    uint8_t notConverged;
    uint8_t describedInTables;
    uint8_t bayesian;
    double* estimates;           // kept when the number of components varies
    int32_t* componentsPerModel; // idem: each response model's count, in list order
    Pool* pool;
    Table* convergenceTable;
    BayesFitBundle* bayesBundle;
    int32_t occurrence;        // table occurrence of its posterior summaries
    FitResult* next;
    int32_t randomStartSet;
    int32_t randomStartStage;
    uint8_t randomStartSelected;
    uint8_t negligibleComponent;  // the search ranked it with a degenerate end (SearchRank)
    uint8_t degenerate;           // DegenerateEnd bits of a maximum-likelihood fit's end, 0: none
    uint8_t passedOver;           // degenerate, its criterion smaller than the chosen fit's
    // The number (from 1) of a component whose coefficients run away: the likelihood
    // keeps rising along them, so that no maximum exists for the data and link, or, with
    // `noMaximumMixing`, for the data and the model of the mixing probabilities; 0: none.
    int32_t noMaximum;
    uint8_t noMaximumMixing;
    // The observations (by frequency) whose linear predictor the end leaves outside the
    // range where the power link gives a mean: their likelihood is the link's
    // continuation, not the model's, so the end is no maximum of the model; 0: none.
    double rowsWithoutMean;
    // The number (from 1) of a component on the power link along whose predictor's own
    // scale the likelihood still rises at the end: no maximum; 0: none.
    int32_t risesAlongPredictor;
    // What the used rows outside the support of every response model add to -2 log L
    // whatever the parameters (2 x -logZero a row, 2e20 by default): left out of the
    // criteria, whose differences it would round away, and shown apart; 0 without such rows.
    double outsideConstant;
    uint8_t sampledObjective;     // archived set: its objective is that of the search's sample
};

// A sampled fit whose DIC cannot be trusted: it has a pD, the mean deviance less the
// deviance at the posterior mean, and that pD is not positive. The deviance at the mean
// then exceeds the mean deviance, as where the posterior mean lies between the modes of
// a posterior (a mixture whose components change places), and a DIC that rewards such a
// fit ranks it too well.
inline bool engDicUnreliable(const FitResult* fit)
{
    return fit->bayesian && !fit->notConverged && !engIsMissing(fit->pD) && std::isfinite(fit->pD) && fit->pD <= 0.0;
}

// A maximum-likelihood fit whose coefficients run away (FitResult::noMaximum), or that
// ended with observations outside the range of the power link's means
// (FitResult::rowsWithoutMean) or where the likelihood still rises along a predictor's
// scale (FitResult::risesAlongPredictor): it is no maximum, and its criteria are missing.
inline bool engNoMaximum(const FitResult* fit)
{
    return !fit->bayesian && (fit->noMaximum > 0 || fit->rowsWithoutMean > 0.0 || fit->risesAlongPredictor > 0);
}

// A sampled fit whose chain or posterior statistics failed: its status is not 0, and
// its criteria are missing.
inline bool engBayesFitFailed(const FitResult* fit)
{
    return fit->bayesian && fit->status != 0;
}

// The catalog message that says why a sampled fit of a range failed with `status`, in
// words that hold while the range's other counts go on. A failure whose own message
// says that the analysis stops (a failed phase of a Metropolis chain, a floating-point
// fault, exhausted resources) or names a component (a block that never moved, or did not move through its posterior) has a
// reason of its own; a missing value, an objective that could not be computed and a
// sample that could not be had give their own message; any other status the generic
// message.
constexpr uint32_t engBayesFailureReason(Status status)
{
    switch (status) {
        case msgStatus(VARNIX_BAYES_METROFAILED_BURNIN): return VARNIX_BAYES_REASON_METROFAILED_BURNIN;
        case msgStatus(VARNIX_BAYES_METROFAILED): return VARNIX_BAYES_REASON_METROFAILED;
        case msgStatus(VARNIX_BAYES_BLOCK_STUCK): return VARNIX_BAYES_REASON_BLOCK_STUCK;
        case msgStatus(VARNIX_BAYES_BLOCK_UNMOVED): return VARNIX_BAYES_REASON_BLOCK_UNMOVED;
        case MSG_EXCEPTION: return VARNIX_BAYES_REASON_EXCEPTION;
        case MSG_NOMEMORY:
        case HOST_NO_MEMORY:
        case msgStatus(VARNIX_NORESOURCES_BAYES): return VARNIX_BAYES_REASON_NORESOURCES;
        case msgStatus(VARNIX_NAN): return VARNIX_NAN;
        case msgStatus(VARNIX_OBJ_FAILURE): return VARNIX_OBJ_FAILURE;
        case msgStatus(VARNIX_NOPOSTERIORSAMPLE): return VARNIX_NOPOSTERIORSAMPLE;
        default: return VARNIX_GENERIC;
    }
}
