// The descriptors of the parameters of the current fit: for every position of the
// parameter vector its component, kind, place in its block, intercept and constraint
// marks, and the label the tables show.
//
// A descriptor stands at the position of its parameter (its `number`): the mean
// parameters of a model's block b at meanOffset + b meanParams, its scales at
// scaleOffset, the probability model's parameters at its own offset and the mixing
// parameters of a fit without one in the last K - 1 positions.
#include <algorithm>

#include "common/journal.h"
#include "engine/distributions.h"
#include "engine/design_sweep.h"
#include "engine/data_access.h"
#include "engine/level_labels.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "engine/state.h"

namespace {

// What the describing walk shares.
struct Describer {
    EngineState* state;
    Pool* pool;               // worker 0's: the label copies
    ParameterDescriptor* info;
    int32_t n;
};

void widen(EngineState* state, int64_t width)
{
    state->parameterLabelWidth = std::max(state->parameterLabelWidth, width);
}

// A NUL-terminated copy of the text buffer's current text as the descriptor's label.
bool copyText(Describer& d, ParameterDescriptor* p)
{
    EngineState* state = d.state;
    const int64_t units = state->textLength;
    auto* copy = static_cast<char16_t*>(
        d.pool->allocate(d.pool, sizeof(char16_t) * static_cast<uint64_t>(units + 1), ALLOC_ENGINE));
    if (!copy) return false;
    engCopyBytes(state->textBuffer, copy, sizeof(char16_t) * static_cast<uint64_t>(units));
    copy[units] = 0;
    p->label = copy;
    p->labelLength = units;
    return true;
}

bool labelFromMessage(Describer& d, ParameterDescriptor* p, uint32_t number)
{
    EngineState* state = d.state;
    int64_t units = 0;
    if (engFormatMessage(state->journal, msgStatus(number), state->textBuffer, TEXT_BUFFER_UNITS, &units) != 0)
        units = 0;
    state->textLength = std::clamp<int64_t>(units, 0, TEXT_BUFFER_UNITS - 1);
    widen(state, state->textLength);
    return state->textLength == 0 || copyText(d, p);
}

// The label of column level j of an effect: its name for an effect without
// classification variables, else the level label; none past the last effect.
bool labelFromEffect(Describer& d, ParameterDescriptor* p, ModelRecord* m, const DesignEffect* effect, int32_t j)
{
    if (!effect) return true;
    if (effect->classCount == 0) {
        p->label = const_cast<char16_t*>(effect->name);
        p->labelLength = effect->nameLength;
        widen(d.state, effect->nameLength);
        return true;
    }
    widen(d.state, mleFormatLevelLabel(d.state, m, effect, j));
    return d.state->textLength == 0 || copyText(d, p);
}

// On the data scale the mean parameters of these distributions are their means.
uint32_t dataScaleMeanLabel(uint32_t code)
{
    switch (code) {
        case DIST_NORMAL:
        case DIST_EXPONENTIAL:
        case DIST_T: return VARNIX_Parm_Mean;
        case DIST_POISSON: return VARNIX_Parm_Lambda;
        case DIST_BINOMIAL:
        case DIST_BINARY: return VARNIX_Parm_SuccProb;
        default: return 0;
    }
}

// Visits every estimable column of the model's design in order, following its
// effects: visit(column, effect or null past the last one, level within the effect,
// index among the estimable columns). False when a visit fails.
template <typename Visit>
bool forEachEstimableColumn(const ModelRecord* m, Visit visit)
{
    const DesignInfo* design = m->spec.design;
    if (!design || !m->estimable) return true;
    const DesignEffect* effect = design->effects ? design->effects->firstEffect : nullptr;
    int32_t level = -1;
    int32_t index = 0;
    for (int32_t column = 0; column < design->columnCount; ++column) {
        if (effect && column >= effect->firstColumn + effect->effectColumns) {
            effect = effect->next;
            level = 0;
        } else {
            level += 1;
        }
        if (m->estimable[column] == ENG_COLUMN_NOT_ESTIMABLE) continue;
        if (!visit(column, effect, level, index)) return false;
        index += 1;
    }
    return true;
}

bool rowsTouch(const ConstraintMatrix* matrix, int32_t column)
{
    if (!matrix || !matrix->coefficients || column < 0 || column >= matrix->width) return false;
    for (int32_t r = 0; r < matrix->rows; ++r)
        if (matrix->coefficients[int64_t{r} * matrix->width + column] != 0.0) return true;
    return false;
}

// Whether an equality or inequality row has a nonzero coefficient for the parameter;
// only a set with an equality matrix marks parameters.
bool constrained(const EngineState* state, int32_t column)
{
    const ConstraintSet* set = state->constraintSet;
    if (!set || !set->equality) return false;
    return rowsTouch(set->equality, column) || rowsTouch(set->inequality, column);
}

bool hasIntercept(const ModelRecord* m)
{
    return m->spec.design && !(m->spec.design->designFlags & DESIGN_NO_INTERCEPT);
}

// The descriptor at a position of the vector, or null outside it.
ParameterDescriptor* at(Describer& d, int64_t position)
{
    return position >= 0 && position < d.n ? &d.info[position] : nullptr;
}

ParameterDescriptor* start(Describer& d, int64_t position, int32_t component, int32_t kind)
{
    ParameterDescriptor* p = at(d, position);
    if (!p) return nullptr;
    *p = ParameterDescriptor{};
    p->component = component;
    p->number = static_cast<int32_t>(position);
    p->kind = kind;
    return p;
}

bool describeMeans(Describer& d, ModelRecord* m, int32_t firstComponent, int32_t blocks)
{
    EngineState* state = d.state;
    const uint32_t message = state->dataScaleMeans ? dataScaleMeanLabel(m->spec.dist) : 0;
    for (int32_t b = 0; b < blocks; ++b) {
        const int64_t base = int64_t{m->meanOffset} + int64_t{b} * m->meanParams;
        const bool ok = forEachEstimableColumn(m, [&](int32_t column, const DesignEffect* effect, int32_t level,
                                                      int32_t index) {
            ParameterDescriptor* p = start(d, base + index, firstComponent + b, PARM_MEAN);
            if (!p) return true;
            p->blockIndex = index;
            p->intercept = column == 0 && hasIntercept(m);
            p->constrained = constrained(state, p->number) ? 1 : 0;
            if (state->dataScaleMeans) return message == 0 || labelFromMessage(d, p, message);
            return labelFromEffect(d, p, m, effect, level);
        });
        if (!ok) return false;
    }
    return true;
}

bool describeScales(Describer& d, const ModelRecord* m, int32_t firstComponent)
{
    const int32_t J = m->currentComponents;
    const int32_t scales = (m->spec.flags & MODEL_SHARED_SCALE) ? 1 : J;
    // The scale parameter by its own name: a normal's variance, a gamma's shape, ...
    const uint32_t named = engDistribution(m->spec.dist)->scaleName;
    const uint32_t message = named != 0 ? named : VARNIX_Parm_Scale;
    for (int32_t k = 0; k < scales; ++k) {
        ParameterDescriptor* p = start(d, int64_t{m->scaleOffset} + k, firstComponent + k, PARM_SCALE);
        if (!p) continue;
        p->blockIndex = -1;
        if (!labelFromMessage(d, p, message)) return false;
    }
    return true;
}

bool describeMixing(Describer& d)
{
    EngineState* state = d.state;
    const int32_t mixing = state->componentCount - 1;
    ModelRecord* prob = state->probabilityModel;
    for (int32_t m = 0; m < mixing; ++m) {
        if (!prob) {
            start(d, int64_t{d.n} - mixing + m, m, PARM_MIXING);
            continue;
        }
        const int64_t base = int64_t{prob->meanOffset} + int64_t{m} * prob->meanParams;
        const bool ok = forEachEstimableColumn(prob, [&](int32_t column, const DesignEffect* effect, int32_t level,
                                                         int32_t index) {
            ParameterDescriptor* p = start(d, base + index, m, PARM_MIXING);
            if (!p) return true;
            p->blockIndex = index;
            p->intercept = column == 0 && hasIntercept(prob);
            if (state->constantMixing) return labelFromMessage(d, p, VARNIX_Prior_Prob);
            return labelFromEffect(d, p, prob, effect, level);
        });
        if (!ok) return false;
    }
    return true;
}

// Blocks of mean parameters a response model describes: one per component, times the
// response categories of the multinomial families; the categories alone when the
// components share their means.
int32_t meanBlocks(const EngineState* state, const ModelRecord* m)
{
    const uint32_t code = m->spec.dist;
    const bool categorical = code == DIST_MULTINOMIAL || code == DIST_DIRICHLET_MULTINOMIAL;
    const int32_t categories = categorical ? std::max(engCategoriesBeyondLast(state, m), 0) : 1;
    return (m->spec.flags & MODEL_SHARED_MEANS) ? categories : m->currentComponents * categories;
}

}  // namespace

Status mleDescribeParameters(WorkerContext* worker)
{
    EngineState* state = worker->state;
    ThreadWorkspace* ws = worker->workspace;
    if (!ws || !ws->parameterInfo || ws->parameterCount <= 0) return 0;
    if (engLoadClassLevels(state) != 0) return MSG_NOMEMORY;
    Describer d{state, worker->pool, ws->parameterInfo, ws->parameterCount};

    int32_t b = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || m->nValid == 0) continue;
        const int32_t J = m->currentComponents;
        const uint32_t code = m->spec.dist;
        if (code != DIST_CONSTANT && code != DIST_UNIFORM) {
            if (m->hasEffects && !describeMeans(d, m, b, meanBlocks(state, m))) return MSG_NOMEMORY;
            if (m->hasScale && J > 0 && !describeScales(d, m, b)) return MSG_NOMEMORY;
        }
        b += std::max(J, 0);
    }
    return describeMixing(d) ? 0 : MSG_NOMEMORY;
}
