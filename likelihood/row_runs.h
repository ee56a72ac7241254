// What a run of plain rows fixes for all its rows, what it sums, and the two builds of
// its kernel (see common/processor_variants.h): the generic one takes the rows one at a
// time in plain scalar code; the full one takes four at once with vector exponentials and
// logarithms, and a row at a time where a group of four is not all ordinary. For the
// files of the runs alone; the likelihood's interface is likelihood/likelihood.h.
#pragma once
#include <cstdint>

#include "common/processor_variants.h"

struct ThreadWorkspace;
struct WorkerContext;

// Components and gradient sums a run keeps in its own locals.
inline constexpr int32_t LIK_RUN_COMPONENTS = 16;
inline constexpr int32_t LIK_RUN_SUMS = 256;

// Where a component's values sit in a stored row and what it fixes for the pass.
struct LikRunComponent {
    const double* beta;  // its coefficients in the parameter vector
    int64_t xAt;         // byte offset of its design values in a row
    int64_t validAt;     // byte offset of its model's validity mark
    int32_t meanParams;
    int32_t sumAt;        // its mean sums, then its scale sum, in LikRunSums::gradient
    double phi;
    double lgPhi;         // lg(phi), the pass's
    double precision;     // 1 / phi
    double logPrior;      // lg(pi_k), the pass's
    double inversePrior;  // 1 / pi_k (0 for pi_k = 0)
    double prior;         // pi_k
};

// The families whose rows go in runs: normal regressions on the identity link, and the
// count and binary regressions on their canonical links (Poisson on the log link,
// binomial and binary on the logit link), which have no scale.
enum LikRunFamily : int32_t { LIK_RUN_NORMAL, LIK_RUN_POISSON, LIK_RUN_BINOMIAL, LIK_RUN_BINARY };

// Whether a family's rows are those of the normal kernel, with a scale per component.
inline bool likGaussianFamily(LikRunFamily family)
{
    return family == LIK_RUN_NORMAL;
}

// What a run fixes for all its rows.
struct LikRunPlan {
    LikRunFamily family = LIK_RUN_NORMAL;
    int32_t K = 0;
    int32_t sums = 0;          // gradient sums in use
    int64_t yAt = 0;
    int64_t weightAt = -1;     // -1: no weight in the rows
    int64_t frequencyAt = -1;  // -1: no frequency in the rows
    int64_t trialsAt = -1;     // -1: one trial per row (binomial)
    bool withConstant = false;  // the count families' log y! or log binomial coefficient
    bool gradient = false;
    bool twoComponentMixing = false;  // K = 2 with both priors positive: the 1 / pi_k form
    bool unitRowsFit = false;  // every variance phi_k is above the optimizer's tolerance
    double jacobian = 0.0;     // dpi_0/deta of the two-component form
    double epsilon = 0.0;
    double logEpsilon = 0.0;   // log epsilon, where lg continues the logarithm
    double optimizerTolerance = 0.0;
    LikRunComponent c[LIK_RUN_COMPONENTS];
};

// A run's sums: what its rows add (the objective's decrease, each component's log
// density, each gradient sum's increment, each logit's mixing coefficient).
struct LikRunSums {
    double objective = 0.0;
    double componentLogLik[LIK_RUN_COMPONENTS] = {};
    double gradient[LIK_RUN_SUMS] = {};
    double mixing[LIK_RUN_COMPONENTS] = {};
};

// The values the last row of a run leaves, as the general path leaves them.
struct LikRunRow {
    int32_t top = 0;
    double sigma = 0.0;
    double logLik = 0.0;
    double weighted = 0.0;
    double eta[LIK_RUN_COMPONENTS] = {};
    double d1[LIK_RUN_COMPONENTS] = {};
    double dPhi[LIK_RUN_COMPONENTS] = {};
    double d2[LIK_RUN_COMPONENTS] = {};    // the count families' d2 l_k / deta^2
    double mean[LIK_RUN_COMPONENTS] = {};  // the count families' means h(eta)
};

// The count family of the worker's prepared pass into plan (family, withConstant): false
// unless every block is a Poisson, binomial or binary regression on its canonical link
// without a scale, all of one family.
bool likPlanCountRun(const WorkerContext* worker, LikRunPlan* plan);

// The rows of a block (count rows of width bytes) from the first on, for as long as they
// are ordinary, into sums and last; the workspace's logDensity, logJoint and relWeight
// hold the last row's values. Gives the number of rows taken.
// likRunRows takes the normal family's rows, likCountRunRows the others'.
#define LIK_RUN_VARIANT_FUNCTIONS                                                                              \
    int64_t likRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,       \
                       int64_t width, LikRunSums* sums, LikRunRow* last);                                     \
    int64_t likCountRunRows(const LikRunPlan& plan, ThreadWorkspace* ws, const uint8_t* rows, int64_t count,  \
                            int64_t width, LikRunSums* sums, LikRunRow* last);

namespace generic {
LIK_RUN_VARIANT_FUNCTIONS
}
namespace full {
LIK_RUN_VARIANT_FUNCTIONS
}
#undef LIK_RUN_VARIANT_FUNCTIONS
