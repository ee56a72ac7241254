// Two operations on the current parameter vector: the jitter that moves a start away
// from a point where the gradient vanishes, and the averaging that makes the effects
// held equal across components equal.
//
// The jitter draws from a stream of its own, seeded with 1 at every call, so that the
// same start is always jittered the same way. A mean parameter x moves by (u - 0.5)/t,
// u uniform on (0, 1) and t = 10^e with e = min(3, -trunc(log10 max(|x|, tau))): less
// than half a unit of x's leading decimal place, and never more than half of 10^-3
// for a value near 0.
#include <algorithm>
#include <cmath>

#include "engine/constraint_set.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/constraints.h"
#include "estimation/starting_values.h"
#include "estimation/variants.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "likelihood/links.h"
#include "random/stream.h"

// The function has two builds (see common/processor_variants.h); both compute the same.
VARNIX_VARIANT_BEGIN

namespace {

constexpr double kLn10 = 2.302585092994046;
constexpr double kLargestExponent = 3.0;
constexpr double kJitterSeed = 1.0;

// The largest absolute gradient values of one evaluation, by kind of parameter.
struct GradientSizes {
    double meanScale = 0.0;  // mean and scale parameters
    double mixing = 0.0;     // mixing parameters
    bool freeMeanOrScale = false;  // an unconstrained mean parameter, or a scale parameter
    bool meanOrScale = false;
};

GradientSizes measureGradient(const EngineState* state, const ParameterDescriptor* info, int32_t n)
{
    GradientSizes g;
    const double* gradient = state->fitVector->gradient;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t number = info[i].number;
        if (number < 0 || number >= n) continue;
        const double size = std::fabs(gradient[number]);
        switch (info[i].kind) {
            case PARM_MEAN:
                g.meanScale = std::max(g.meanScale, size);
                g.meanOrScale = true;
                if (!info[i].constrained) g.freeMeanOrScale = true;
                break;
            case PARM_SCALE:
                g.meanScale = std::max(g.meanScale, size);
                g.meanOrScale = g.freeMeanOrScale = true;
                break;
            case PARM_MIXING: g.mixing = std::max(g.mixing, size); break;
            default: break;
        }
    }
    return g;
}

// 10^e for the jitter of x: the step (u - 0.5)/t stays below half of x's order of
// magnitude. 0 when the power is out of range.
double jitterDivisor(double x, double tau)
{
    const double e = std::min(kLargestExponent, -std::trunc(std::log10(std::max(std::fabs(x), tau))));
    const double t = likGuardedExp(e * kLn10);
    return engIsMissing(t) ? 0.0 : t;
}

void jitterMeans(EngineState* state, RandomStream* stream, double tau)
{
    FitVector* fit = state->fitVector;
    const ParameterDescriptor* info = state->workers[0]->workspace->parameterInfo;
    const int32_t n = fit->parameterCount;
    for (int32_t i = 0; i < n; ++i) {
        if (info[i].kind != PARM_MEAN || info[i].number < 0 || info[i].number >= n) continue;
        double& x = fit->values[info[i].number];
        if (engIsMissing(x) || !std::isfinite(x)) continue;
        const double t = jitterDivisor(x, tau);
        // A divisor that vanished (a value near the largest double) leaves x in place.
        if (t > 0.0) x += (stream->variates.drawUniform(stream) - 0.5) / t;
    }
}

void releaseStream(Pool* pool, RandomStream* stream)
{
    if (stream) pool->free(pool, stream);
}

// The jitter's stream: zero-filled from the instance pool, seed 1. Null without memory.
RandomStream* openStream(Pool* pool)
{
    auto* stream = static_cast<RandomStream*>(pool->allocate(pool, sizeof(RandomStream), ALLOC_ENGINE));
    if (!stream) return nullptr;
    if (stream->seedValue == 0.0) stream->seedValue = kJitterSeed;
    rngInitStream(stream);
    return stream;
}

}  // namespace

Status mleJitterStartValues(EngineInstance* instance, int32_t attempts)
{
    EngineState* state = instance->state;
    Optimizer* optimizer = state->optimizer;
    if (!optimizer || !optimizer->status) return 0;
    const double tau = optimizer->status->zeroGradient;

    // A single normal component has no flat start unless constraints of both kinds hold it.
    const ConstraintSet* set = state->constraintSet;
    const ModelRecord* first = state->modelsHead;
    if (state->componentCount == 1 && first && first->spec.dist == DIST_NORMAL &&
        (!set || !set->equality || !set->inequality))
        return 0;
    if (!optimizer->callbacks || !optimizer->callbacks->computeGradient) return 0;

    FitVector* fit = state->fitVector;
    const WorkerContext* w0 = state->workerCount > 0 && state->workers ? state->workers[0] : nullptr;
    const ParameterDescriptor* info = w0 && w0->workspace ? w0->workspace->parameterInfo : nullptr;
    if (!fit || !fit->values || !fit->gradient || !info) return 0;

    // At least one evaluation, whatever the count asked for.
    const int32_t last = std::max(attempts, 1) - 1;
    Pool* pool = state->pool;
    RandomStream* stream = nullptr;
    double mixing = 0.0;  // the largest mixing gradient of all attempts so far
    for (int32_t r = 0;; ++r) {
        if (optimizer->callbacks->computeGradient(optimizer) != 0) break;
        const GradientSizes g = measureGradient(state, info, fit->parameterCount);
        double meanScale = g.meanScale;
        mixing = std::max(mixing, g.mixing);
        if (state->componentCount == 1 || !g.freeMeanOrScale) mixing = tau + 1.0;
        if (!g.meanOrScale) meanScale = tau + 1.0;
        if (meanScale > tau && mixing > tau) break;

        if (!stream && !(stream = openStream(pool))) return MSG_NOMEMORY;
        if (r == last) {
            if (state->componentCountVaries)
                engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_NOSTARTVALSK), state->componentCount);
            else
                engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_NOSTARTVALS));
            break;
        }
        jitterMeans(state, stream, tau);
        mleAverageSharedParameters(state);
    }
    releaseStream(pool, stream);
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status mleJitterStartValues(EngineInstance* instance, int32_t attempts)
{
    return VARNIX_DISPATCH(mleJitterStartValues)(instance, attempts);
}

namespace {

inline bool equalityConstraints(const EngineState* state)
{
    const ConstraintSet* set = state->constraintSet;
    return set && set->equality && set->structuralRows > 0;
}

}  // namespace

void mleAverageSharedParameters(EngineState* state)
{
    if (!equalityConstraints(state) || !state->fitVector || !state->fitVector->values) return;
    double* values = state->fitVector->values;
    const int64_t n = state->fitVector->parameterCount;
    for (ModelRecord* model = state->modelsHead; model; model = model->next) {
        const ModelSpec& spec = model->spec;
        if (spec.isProbabilityModel || spec.equalEffectCount <= 0 || !spec.equalEffects) continue;
        const int32_t K = model->currentComponents;
        const int64_t m = model->meanParams;
        if ((spec.flags & MODEL_SHARED_MEANS) || K < 2 || model->meanOffset < 0) continue;
        for (int32_t e = 0; e < spec.equalEffectCount; ++e) {
            if (spec.equalEffects[e] == -1) continue;
            int64_t a = 0;
            const int64_t count = mleEffectParameterRange(model, spec.equalEffects[e], &a);
            if (count <= 0 || model->meanOffset + (K - 1) * m + a + count > n) continue;
            double* block0 = values + model->meanOffset + a;
            for (int64_t j = 0; j < count; ++j) {
                double sum = 0.0;
                for (int32_t k = 0; k < K; ++k) sum += block0[k * m + j];
                const double mean = sum * (1.0 / K);
                for (int32_t k = 0; k < K; ++k) block0[k * m + j] = mean;
            }
        }
    }
}

#endif
