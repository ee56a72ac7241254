#include "likelihood/mixing.h"

#include <algorithm>
#include <cmath>

#include "catalog/messages.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/predictors.h"
#include "numeric/vector_kernels.h"
#include "numeric/vector_kernels.h"

namespace {

constexpr Status kMissing = msgStatus(VARNIX_NAN);
constexpr Status kUnusable = msgStatus(VARNIX_GENERIC);

bool isLogit(uint32_t link) { return link == LINK_LOGIT || link == LINK_GENERALIZED_LOGIT; }

// Where the mixing parameters lie: component j's block starts at first + j * stride.
struct MixingLayout {
    double* first;
    int32_t stride;
    int32_t width;  // design values of a block
};

// The layout of the K - 1 blocks in the shared parameter vector; false when they do not
// fit in it.
bool mixingLayout(ThreadWorkspace* ws, const ModelRecord* prob, int32_t K, MixingLayout* layout)
{
    if (!ws->parameters) return false;
    const int64_t blocks = K - 1;
    int64_t first = 0, stride = 1, width = 0;
    if (prob) {
        first = prob->meanOffset;
        stride = prob->meanParams;
        width = prob->meanParams;
    } else {
        first = int64_t{ws->parameterCount} - blocks;
    }
    if (first < 0 || stride < 0 || first + blocks * stride > ws->parameterCount) return false;
    if (prob && stride < 1) return false;  // every block needs its intercept
    layout->first = ws->parameters + first;
    layout->stride = static_cast<int32_t>(stride);
    layout->width = static_cast<int32_t>(width);
    return true;
}

}  // namespace

namespace {

// Softmax of n predictors against a reference predictor 0, in place: at(i) holds
// predictor i on entry and e^(eta_i - M)/D on return, with M the largest of the
// predictors and 0, and D = e^-M + sum e^(eta_j - M); returns the reference's share
// e^-M/D. Missing, with the predictors left as they are, when one of them is missing.
template <typename At>
double referenceSoftmax(int32_t n, At at)
{
    double largest = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double e = at(i);
        if (std::isnan(e)) return MISSING_DOT;
        largest = std::max(largest, e);
    }
    const double reference = likGuardedExp(-largest);
    double total = reference;
    for (int32_t i = 0; i < n; ++i) {
        double& value = at(i);
        value = likGuardedExp(value - largest);
        total += value;
    }
    const double inverse = 1.0 / total;  // total >= 1: the largest term is e^0
    for (int32_t i = 0; i < n; ++i) at(i) *= inverse;
    return reference * inverse;
}

Status allMissing(double* pi, int32_t K)
{
    std::fill(pi, pi + K, MISSING_DOT);
    return kMissing;
}

// The packed Jacobian of the generalized logits: (i, j) = -p_i p_j below the diagonal,
// p_i (1 - p_i) on it.
void logitJacobian(const double* p, int32_t K, double* jacobian)
{
    for (int32_t i = 0; i < K; ++i) {
        double* row = jacobian + int64_t{i} * (i + 1) / 2;
        for (int32_t j = 0; j < i; ++j) row[j] = -p[i] * p[j];
        row[i] = p[i] * (1.0 - p[i]);
    }
}

// Probabilities from K - 1 predictors (K >= 2), the reference last. A predictor whose
// exponential overflows makes them all missing, as an unusable observation.
Status generalizedLogits(double* pi, int32_t K, const auto& eta)
{
    for (int32_t j = 0; j < K - 1; ++j) {
        pi[j] = eta(j);
        if (std::isnan(pi[j]) || pi[j] > LIK_EXP_OVERFLOW) return allMissing(pi, K);
    }
    pi[K - 1] = referenceSoftmax(K - 1, [pi](int32_t i) -> double& { return pi[i]; });
    return 0;
}

// The two probabilities p and 1 - p; both missing, with the status of message 37, for
// a missing p.
Status twoComponents(double* pi, double p)
{
    if (engIsMissing(p)) return allMissing(pi, 2);
    pi[0] = p;
    pi[1] = 1.0 - p;
    return 0;
}

}  // namespace

Status likPriorMixingProbabilities(WorkerContext* worker)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    if (K < 1) return 0;
    if (!ws || !ws->priorMixing || K > ws->componentSlots) return kUnusable;
    double* pi = ws->priorMixing;
    if (K == 1) {
        pi[0] = 1.0;
        return 0;
    }
    const EngineState* state = worker->state;
    const double epsilon = state->options.tolerances->epsilon;
    const ModelRecord* prob = state->probabilityModel;
    MixingLayout layout{};
    if (!mixingLayout(ws, prob, K, &layout)) return kUnusable;
    const auto intercept = [&layout](int32_t j) { return layout.first[int64_t{j} * layout.stride]; };

    // Constant mixing outside the stored rows: the intercepts alone, no derivatives. Two
    // components take the probability model's own link, as in the stored rows, so that
    // one intercept gives one probability in every pass.
    if (state->constantMixing && worker->rowsStored == 0) {
        if (K == 2 && prob && !isLogit(prob->spec.link))
            return twoComponents(pi, likInverseLink(prob, intercept(0), epsilon));
        return generalizedLogits(pi, K, intercept);
    }

    if (prob && likObservationMarked(worker, prob)) return allMissing(pi, K);

    // Under constant mixing the one design value of the probability model is the
    // intercept's 1 in every row: the intercepts are the predictors, whatever the row
    // buffer holds.
    const bool fromRow = prob && !state->constantMixing;
    if (fromRow && !worker->probX && layout.width > 0) return kUnusable;
    const auto predictor = [&](int32_t j) {
        return fromRow ? numDot(worker->probX, layout.first + int64_t{j} * layout.stride, layout.width) : intercept(j);
    };
    const bool derivatives = worker->task == TASK_GRADIENT || worker->task == TASK_HESSIAN;
    const uint32_t link = prob ? prob->spec.link : LINK_LOGIT;

    if (K == 2) {
        const double eta = predictor(0);
        const double p = isLogit(link) ? likLogistic(eta) : likInverseLink(prob, eta, epsilon);
        if (Status s = twoComponents(pi, p)) return s;
        if (derivatives) {
            const uint32_t own = isLogit(link) ? LINK_LOGIT : link;
            const double power = prob ? prob->spec.linkPower : 0.0;
            if (!ws->mixingJacobian) return kUnusable;
            if (!isLogit(link)) ws->mixingJacobian[0] = likLinkDerivative(own, power, p, eta, epsilon);
            if (worker->task == TASK_HESSIAN) ws->mixingSecond = likLinkSecondDerivative(own, power, p, eta, epsilon);
        }
    } else if (Status s = generalizedLogits(pi, K, predictor)) {
        return s;
    }

    if (derivatives && (K >= 3 || isLogit(link))) {
        if (!ws->mixingJacobian || K > ws->blockCount) return kUnusable;  // room for order K
        logitJacobian(pi, K, ws->mixingJacobian);
    }
    return 0;
}

Status likCategoryProbabilities(ComponentBlock* blocks, int32_t count, uint32_t link)
{
    if (link != LINK_LOGIT && link != LINK_CUMULATIVE_LOGIT) return kUnusable;
    const int32_t n = count - 1;
    if (n < 1) return 0;
    if (link == LINK_LOGIT) {
        for (int32_t i = 0; i < n; ++i) blocks[i].mean = blocks[i].eta;
        const double reference = referenceSoftmax(n, [blocks](int32_t i) -> double& { return blocks[i].mean; });
        if (engIsMissing(reference))
            for (int32_t i = 0; i < n; ++i) blocks[i].mean = MISSING_DOT;
        return 0;
    }
    double below = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double c = likLogistic(blocks[i].eta);
        blocks[i].mean = c - below;  // missing once c or an earlier value is missing
        below = c;
    }
    return 0;
}

Status likLinearPredictorsToMixing(ComponentBlock* blocks, int32_t count)
{
    if (!blocks || count < 2) return 0;
    return likCategoryProbabilities(blocks, count, blocks[0].model->spec.link);
}

int likMixingToLinearPredictors(const ModelRecord* model, const double* p, double* out, int32_t n, double epsilon)
{
    if (n <= 0) return 0;
    if (engAnyMissing(p, static_cast<uint64_t>(n))) return 1;
    const uint32_t link = model->spec.link;
    if (isLogit(link)) {
        const double rest = 1.0 - numSum(p, n);
        const double reference = numClampedLog(rest, epsilon);
        for (int32_t i = 0; i < n; ++i) out[i] = numClampedLog(p[i], epsilon) - reference;
    } else if (link == LINK_CUMULATIVE_LOGIT) {
        // The logit of each running sum, log S - log(1 - S), with both logarithms
        // clamped: a running sum of 0 or 1 gives a clamped value, not a division by 0.
        double running = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            running += p[i];
            out[i] = numClampedLog(running, epsilon) - numClampedLog(1.0 - running, epsilon);
        }
    } else {
        std::fill(out, out + n, MISSING_DOT);
    }
    return 0;
}

namespace {

// Half the spacing of doubles just above 1: a vector of probabilities whose sum misses 1
// by more was not made to sum to 1.
constexpr double kUnitSumTolerance = 1.110223024625157e-16;

}  // namespace

Status likMixingToParameters(EngineState* state, const double* p, int32_t keep)
{
    WorkerContext* first = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    ThreadWorkspace* ws = first ? first->workspace : nullptr;
    if (!ws || !ws->priorMixing) return 0;
    const ModelRecord* prob = state->probabilityModel;
    const int32_t K = state->componentCount;
    double* pi = ws->priorMixing;
    if (!prob || K <= 1) {
        pi[0] = 1.0;
        return 0;
    }
    if (K > ws->componentSlots) return 0;
    if (p && p != pi) std::copy(p, p + K, pi);
    const double epsilon = state->options.tolerances->epsilon;

    if (std::fabs(numSum(pi, K) - 1.0) > kUnitSumTolerance) {
        // Entries the later steps cannot take the logarithm of are raised to epsilon;
        // a sum above 1 is then brought down to 1, a smaller one kept.
        if (!keep)
            for (int32_t j = 0; j < K; ++j)
                if (std::isnan(pi[j]) || pi[j] < epsilon) pi[j] = epsilon;
        const double scale = std::max(numSum(pi, K), 1.0);
        if (scale != 1.0) numScale(pi, pi, K, 1.0 / scale);
    }

    MixingLayout layout{};
    if (!mixingLayout(ws, prob, K, &layout)) return 0;
    // Without an intercept the first parameter of a block is a slope: nothing to write.
    if (prob->spec.design && (prob->spec.design->designFlags & DESIGN_NO_INTERCEPT)) return 0;
    double* intercepts = layout.first;
    if (K >= 3) {
        // A reference probability below epsilon has no logit the clamped logarithm keeps:
        // it is raised to epsilon and the vector renormalized, so that the intercepts
        // imply the probabilities held.
        if (pi[K - 1] < epsilon) {
            pi[K - 1] = epsilon;
            numScale(pi, pi, K, 1.0 / numSum(pi, K));
        }
        const double reference = numClampedLog(pi[K - 1], epsilon);
        for (int32_t j = 0; j < K - 1; ++j)
            intercepts[int64_t{j} * layout.stride] = numClampedLog(pi[j], epsilon) - reference;
        return 0;
    }
    if (isLogit(prob->spec.link)) {
        const double p0 = pi[0];
        intercepts[0] = engIsMissing(p0) ? MISSING_DOT
                                         : numClampedLog(p0, epsilon) - numClampedLog(1.0 - p0, epsilon);
    } else {
        intercepts[0] = likLink(prob, pi[0], epsilon);
    }
    return 0;
}

Status likGeneralizedLogits(const double* eta, int32_t K, double* pi)
{
    return generalizedLogits(pi, K, [eta](int32_t j) { return eta[j]; });
}

void likSubtractMixingGradient(WorkerContext* worker, int32_t j, double a)
{
    ThreadWorkspace* ws = worker->workspace;
    const int32_t K = worker->components;
    const EngineState* state = worker->state;
    const ModelRecord* prob = state->probabilityModel;
    MixingLayout layout{};
    if (a == 0.0 || j < 0 || j > K - 2 || !ws->gradient || !mixingLayout(ws, prob, K, &layout)) return;
    double* g = ws->gradient + (layout.first - ws->parameters) + int64_t{j} * layout.stride;
    // Under constant mixing, and without a probability model, the predictor of logit j is
    // its intercept alone.
    if (prob && !state->constantMixing && worker->probX && layout.width > 0)
        numAxpyInPlace(g, worker->probX, layout.width, -a);
    else
        g[0] -= a;
}

