// The per-row kernel of the cross-product passes behind the starting values: one step of
// iteratively reweighted least squares taken from the data themselves.
//
// Storage: each model's worker matrix is packed (numeric/sweep.h), of order m + 1 with
// m = meanParams; rows and columns 0 .. m - 1 are the design columns, row m the response
// (the working response z in the start pass, the first response in the design pass).
// The worker's task buffer holds, for the model in hand, the row vector [x, z] (m + 1
// values), then the c response values, c copies of the working mean, and the variance
// output (c(c + 1)/2 values: the category distributions write a packed covariance);
// c is the design's number of responses.
#include "estimation/starting_values.h"

#include <algorithm>
#include <cmath>

#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/variants.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "likelihood/predictors.h"
#include "likelihood/variance.h"
#include "numeric/constants.h"
#include "numeric/normal.h"
#include "numeric/sweep.h"
#include "numeric/vector_kernels.h"

// The kernel has two builds (see common/processor_variants.h); both compute the same sums.
VARNIX_VARIANT_BEGIN

namespace {

// The standard normal density at 0.
constexpr double kInvSqrtTwoPi = 0.3989422804014327;
// Stands in for zero trials as the divisor of the response.
constexpr double kZeroTrialsDivisor = 1e-12;

// What every row of a pass reads from the engine state.
struct PassConstants {
    EngineState* state;
    double epsilon;
    double shift;  // added to a response that has to be brought inside the link's domain
};

// The link-scale values of one row under one model.
struct WorkingPoint {
    double h;    // working mean
    double eta;  // linear predictor
    double d;    // dmu/deta
};

// The response arrays of the model in hand inside the worker's task buffer.
struct Scratch {
    double* vector;     // m + 1
    double* responses;  // c
    double* means;      // c
    double* variance;   // c(c + 1)/2
};

// Distributions modelled on the log of the response.
bool logResponse(uint32_t dist)
{
    return dist == DIST_LOGNORMAL || dist == DIST_WEIBULL || dist == DIST_TRUNCATED_LOGNORMAL ||
           dist == DIST_TRUNCATED_WEIBULL;
}

// Distributions whose working variance is taken as 1.
bool unitVariance(uint32_t dist)
{
    switch (dist) {
        case DIST_LOGNORMAL:
        case DIST_TRUNCATED_NORMAL:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
        case DIST_WEIBULL:
        case DIST_TRUNCATED_EXPONENTIAL:
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_LOGNORMAL:
        case DIST_TRUNCATED_WEIBULL: return true;
        default: return false;
    }
}

// Distributions whose variance function is taken without the scale.
bool varianceWithoutScale(uint32_t dist)
{
    return dist == DIST_NORMAL || dist == DIST_GAMMA || dist == DIST_INVERSE_GAUSSIAN;
}

bool binaryLink(uint32_t link)
{
    switch (link) {
        case LINK_LOGIT:
        case LINK_CUMULATIVE_LOGIT:
        case LINK_PROBIT:
        case LINK_CUMULATIVE_PROBIT:
        case LINK_CLOGLOG:
        case LINK_CUMULATIVE_CLOGLOG:
        case LINK_LOGLOG:
        case LINK_CUMULATIVE_LOGLOG: return true;
        default: return false;
    }
}

// The design's number of responses, as far as the stored row holds them.
int32_t responsesOf(const EngineState* state, const ModelRecord* model)
{
    const DesignInfo* design = model->spec.design;
    const int32_t c = design ? design->responseCount : 0;
    return std::clamp(c, 0, std::max(state->responseCount, 0));
}

// Lays the model's arrays out in the task buffer; false when they do not fit.
bool layScratch(WorkerContext* w, int64_t order, int32_t c, Scratch* s)
{
    const int64_t need = order + 2 * int64_t{c} + numPackedSize(std::max<int64_t>(c, 1));
    if (!w->categoryScratch || w->categoryScratchLength < need) return false;
    s->vector = w->categoryScratch;
    s->responses = s->vector + order;
    s->means = s->responses + c;
    s->variance = s->means + c;
    return true;
}

// sqrt(weight) sqrt(frequency) of the row, 1 without either; 0 when either is missing
// or not positive, so that such a row adds nothing.
double rootRowWeight(const WorkerContext* w)
{
    double b = 1.0;
    for (const double* v : {w->weight, w->frequency}) {
        if (!v) continue;
        if (engIsMissing(*v) || !(*v > 0.0)) return 0.0;
        b *= std::sqrt(*v);
    }
    return b;
}

// The current value of the model's first scale parameter; a model without one gives 1,
// a missing or unreachable value 0 for the generalized Poisson and 1 otherwise.
double scaleValue(const WorkerContext* w, const ModelRecord* m)
{
    if (!m->hasScale) return 1.0;
    const ThreadWorkspace* ws = w->workspace;
    const bool known = ws && ws->parameters && m->scaleOffset >= 0 && m->scaleOffset < ws->parameterCount &&
                       !engIsMissing(ws->parameters[m->scaleOffset]);
    if (known) return ws->parameters[m->scaleOffset];
    return m->spec.dist == DIST_GENERALIZED_POISSON ? 0.0 : 1.0;
}

// The response shifted into the domain of the log and reciprocal links: (y + s)/(t + s),
// y + s without trials.
double shiftedResponse(double y, const double* t, double s)
{
    return t ? (y + s) / (*t + s) : y + s;
}

// The proportion of a binary-type link: h itself inside (epsilon, 1 - epsilon), else the
// shifted (y + s)/(t + 2s) with t = 1 without trials; false when that is still outside.
bool proportion(const PassConstants& k, double y, const double* t, double* h)
{
    const double eps = k.epsilon;
    if (*h > eps && *h < 1.0 - eps) return true;
    const double p = (y + k.shift) / ((t ? *t : 1.0) + 2.0 * k.shift);
    if (!(p > eps && p < 1.0 - eps)) return false;
    *h = p;
    return true;
}

// Makes h usable by the log or reciprocal links: kept when `usable`, else replaced by the
// shifted response, which must be usable in turn.
template <typename Usable>
bool shiftInto(const PassConstants& k, double y, const double* t, double* h, Usable usable)
{
    if (usable(*h)) return true;
    *h = shiftedResponse(y, t, k.shift);
    return usable(*h);
}

// eta and dmu/deta of the working mean by the model's link; false when the row cannot
// contribute to this model.
bool linkValues(const PassConstants& k, const ModelRecord* m, double y, const double* t, WorkingPoint* pt)
{
    const double eps = k.epsilon;
    uint32_t link = m->spec.link;
    const double lambda = m->spec.linkPower;
    // A vanishing exponent makes the power link the log link (and avoids 1/lambda).
    if (link == LINK_POWER && !(std::fabs(lambda) >= eps)) link = LINK_LOG;
    if (binaryLink(link) && !proportion(k, y, t, &pt->h)) return false;
    const double h = pt->h;
    auto aboveEpsilon = [eps](double v) { return v > eps; };
    auto awayFromZero = [eps](double v) { return std::fabs(v) > eps; };
    switch (link) {
        case LINK_IDENTITY:
            pt->eta = h;
            pt->d = 1.0;
            break;
        case LINK_LOGIT:
        case LINK_CUMULATIVE_LOGIT:
            pt->eta = numClampedLog(h / (1.0 - h), eps);
            pt->d = h * (1.0 - h);
            break;
        case LINK_PROBIT:
        case LINK_CUMULATIVE_PROBIT:
            pt->eta = numProbit(h);
            pt->d = kInvSqrtTwoPi * likGuardedExp(-0.5 * pt->eta * pt->eta);
            break;
        case LINK_CLOGLOG:
        case LINK_CUMULATIVE_CLOGLOG: {
            pt->eta = numClampedLog(-numClampedLog(1.0 - h, eps), eps);
            const double e = likGuardedExp(pt->eta);
            pt->d = engIsMissing(e) ? MISSING_DOT : e * likGuardedExp(-e);
            break;
        }
        case LINK_LOGLOG:
        case LINK_CUMULATIVE_LOGLOG: {
            const double minusLog = -numClampedLog(h, eps);
            pt->eta = -numClampedLog(minusLog, eps);
            pt->d = h * likGuardedExp(numClampedLog(minusLog, eps));
            break;
        }
        case LINK_LOG:
            if (!shiftInto(k, y, t, &pt->h, aboveEpsilon)) return false;
            pt->eta = numClampedLog(pt->h, eps);
            pt->d = pt->h;
            break;
        case LINK_RECIPROCAL:
            if (!shiftInto(k, y, t, &pt->h, awayFromZero)) return false;
            pt->eta = 1.0 / pt->h;
            pt->d = -pt->h * pt->h;
            break;
        case LINK_RECIPROCAL_SQUARE:
            if (!shiftInto(k, y, t, &pt->h, awayFromZero)) return false;
            pt->eta = 1.0 / (pt->h * pt->h);
            if (!(pt->eta > NUM_TINY && pt->eta < NUM_HUGE)) return false;
            pt->d = -0.5 * pt->h / pt->eta;
            break;
        case LINK_POWER:
            pt->eta = std::fabs(h) > eps ? likGuardedExp(lambda * numClampedLog(h, eps)) : 0.0;
            if (engIsMissing(pt->eta)) return false;
            pt->d = likGuardedExp((1.0 / lambda - 1.0) * numClampedLog(pt->eta, eps)) / lambda;
            break;
        default:
            pt->eta = h;
            pt->d = h;
            break;
    }
    return std::isfinite(pt->eta) && std::isfinite(pt->d) && pt->d != 0.0;
}

// The working variance V' at the working mean: the variance function's value (1 when
// it is missing or the distribution takes unit variance), raised to 2 epsilon near 0.
// `muHat` receives the working mean the variance was taken at.
double workingVariance(const PassConstants& k, const ModelRecord* m, const Scratch& s, int32_t c, double h,
                       double sigma, const double* t, double* muHat)
{
    std::fill_n(s.means, c, h);
    *muHat = h;
    double v = 1.0;
    const uint32_t dist = m->spec.dist;
    if (!unitVariance(dist)) {
        const double* scale = varianceWithoutScale(dist) ? nullptr : &sigma;
        s.variance[0] = MISSING_DOT;
        likVariance(m, s.variance, s.means, s.means, scale, t, nullptr, k.epsilon);
        v = engIsMissing(s.variance[0]) ? 1.0 : s.variance[0];
        *muHat = s.means[0];
    }
    return std::fabs(v) < k.epsilon ? 2.0 * k.epsilon : std::fabs(v);
}

// Adds b^2 [x, z][x, z]' to q, where the row's design values are effect levels: only the
// entries the levels touch.
void addEffectLevels(const ModelRecord* m, const double* levels, int32_t count, double z, double b, double* q)
{
    const int64_t order = m->meanParams;
    const double w = b * b;
    for (int32_t a = 0; a < count; ++a) {
        const int32_t ta = likEffectLevelParameter(m, levels[a]);
        if (ta < 0) continue;
        q[numPackedIndex(order, ta)] += w * z;
        for (int32_t j = 0; j <= a; ++j) {
            const int32_t tj = likEffectLevelParameter(m, levels[j]);
            if (tj >= 0) q[numPackedIndex(std::max(ta, tj), std::min(ta, tj))] += w;
        }
    }
    q[numPackedIndex(order, order)] += w * z * z;
}

// Adds the row's contribution, b times the vector (x, z), to the model's matrix q.
void accumulate(const PassConstants& k, const ModelRecord* m, const double* x, int32_t width, double z, double b,
                double* vector, double* q)
{
    if (b == 0.0) return;
    if (k.state->effectLevelRows) {
        addEffectLevels(m, x, width, z, b, q);
        return;
    }
    const int n = m->meanParams;
    if (b == 1.0) {
        std::copy_n(x, n, vector);
        vector[n] = z;
    } else {
        numScale(vector, x, n, b);
        vector[n] = z * b;
    }
    numPackedRankOneUpdate(vector, n + 1, 1.0, q);
}

// The start pass's contribution of the current row to model m: a working response and
// its root weight from the link and variance function at the row's own response.
void addWorkingRow(const PassConstants& k, WorkerContext* w, const ModelRecord* m, int32_t position,
                   const double* x, int32_t width, double* q)
{
    const int32_t c = responsesOf(k.state, m);
    Scratch s{};
    if (c < 1 || !layScratch(w, int64_t{m->meanParams} + 1, c, &s)) return;
    std::copy_n(w->response, c, s.responses);
    if (engAnyMissing(s.responses, static_cast<uint64_t>(c))) return;
    const double rowWeight = rootRowWeight(w);
    if (rowWeight == 0.0) return;
    const uint32_t dist = m->spec.dist;
    const double* t = m->usesTrials ? w->trials : w->responseTotal;
    if (t && engIsMissing(*t)) return;
    const double y = logResponse(dist) ? numClampedLog(s.responses[0], k.epsilon) : s.responses[0];
    if (!std::isfinite(y)) return;
    const double ratio = t ? y / (*t == 0.0 ? kZeroTrialsDivisor : *t) : y;
    WorkingPoint pt{ratio, 0.0, 0.0};
    if (!linkValues(k, m, y, t, &pt)) return;
    double muHat = pt.h;
    const double v = workingVariance(k, m, s, c, pt.h, scaleValue(w, m), t, &muHat);
    double z = pt.eta + (ratio - muHat) / pt.d;
    if (w->offsets) {
        const double offset = w->offsets[position];
        if (offset != 0.0) z -= offset;
    }
    if (!std::isfinite(z)) return;
    accumulate(k, m, x, width, z, pt.d / std::sqrt(v) * rowWeight, s.vector, q);
}

// The design pass's contribution: the first response, weighted, without a link.
void addDesignRow(const PassConstants& k, WorkerContext* w, const ModelRecord* m, const double* x, int32_t width,
                  double* q)
{
    const double y = w->response[0];
    if (engIsMissing(y)) return;
    Scratch s{};
    if (!layScratch(w, int64_t{m->meanParams} + 1, 0, &s)) return;
    accumulate(k, m, x, width, y, rootRowWeight(w), s.vector, q);
}

// The scratch every model with a matrix needs fits the worker's task buffer.
bool scratchFits(const EngineState* state, WorkerContext* w)
{
    int64_t i = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next, ++i) {
        if (!w->crossProducts[i]) continue;
        Scratch s{};
        const int32_t c = w->task == TASK_START_CROSSPRODUCTS ? responsesOf(state, m) : 0;
        if (m->meanParams < 0 || !layScratch(w, int64_t{m->meanParams} + 1, c, &s)) return false;
    }
    return true;
}

}  // namespace

Status mleAccumulateStartCrossProducts(WorkerContext* w, const uint8_t* rows, int64_t rowCount, int64_t rowBytes)
{
    const bool start = w->task == TASK_START_CROSSPRODUCTS;
    if (!start && w->task != TASK_DESIGN_CROSSPRODUCTS) return 0;
    EngineState* state = w->state;
    if (rowCount < 1) return 0;
    // Every row is copied into the row buffer, and every model's scratch must fit the
    // task buffer: checked once for the block, never per row.
    if (!rows || !w->row || !w->response || !w->crossProducts || rowBytes < 0 || rowBytes > w->rowBytes ||
        !scratchFits(state, w))
        return HOST_BAD_ARGUMENT;
    const PassConstants k{state, state->options.tolerances->epsilon, state->startShift};
    for (int64_t r = 0; r < rowCount; ++r) {
        engCopyBytes(rows + r * rowBytes, w->row, static_cast<uint64_t>(rowBytes));
        if (w->destandardize)
            if (Status s = engDestandardizeRow(state, w->x)) return s;
        const double* x = w->x;
        int32_t position = 0;
        for (const ModelRecord* m = state->modelsHead; m; m = m->next, ++position) {
            const int32_t width = engDesignWidth(state, m);
            double* q = w->crossProducts[position];
            if (q && x) {
                if (start) addWorkingRow(k, w, m, position, x, width, q);
                else addDesignRow(k, w, m, x, width, q);
            }
            if (x && width > 0) x += width;
        }
    }
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status mleAccumulateStartCrossProducts(WorkerContext* w, const uint8_t* rows, int64_t rowCount, int64_t rowBytes)
{
    return VARNIX_DISPATCH(mleAccumulateStartCrossProducts)(w, rows, rowCount, rowBytes);
}

#endif
