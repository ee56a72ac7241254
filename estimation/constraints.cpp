// Linear constraints: the host's restrictions kept as deep copies in the instance's
// ConstraintSet, and their rows for the optimizer.
//
// Storage: the set, its slot array, every stored constraint with its label and terms,
// the per-slot usable flags and both matrices come from the set's own thread-safe
// pool, which lives as long as the instance. A ConstraintMatrix holds `rows`
// right-hand sides followed by `rows` x `width` coefficients, row by row, in one
// zeroed block; `sources` names each row's stored constraint (null for a structural
// row).
//
// A term names its parameter by model, effect and column position, and by the number
// of a component block in worker 0's workspace; which parameter that is depends on the
// layout of the fit being set up, so the rows are built again at every set-up.
#include "estimation/constraints.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "engine/design_sweep.h"
#include "engine/distributions.h"
#include "engine/host_objects.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/scale.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/optimizer.h"

namespace {

constexpr uint8_t kRemove = 1;
constexpr int32_t kSlotGrowth = 5;
constexpr int32_t kUnusable = 0;
constexpr int32_t kEqualityRow = 1;
constexpr int32_t kInequalityRow = 2;

constexpr Status kGenericError = msgStatus(VARNIX_GENERIC);
constexpr Status kNoScale = msgStatus(VARNIX_RESTRICT_NOSCALE);
constexpr Status kScaleOutOfRange = msgStatus(VARNIX_RESTRICT_SCALEONLY_INVALID);
constexpr Status kBadPosition = msgStatus(VARNIX_RESTRICT_TOOMANYLEVELS);
constexpr Status kZeroDfColumn = msgStatus(VARNIX_RESTRICT_ZERODFLEVEL);
constexpr Status kAllZeroInfeasible = msgStatus(VARNIX_RESTRICT_ALLZERO_INFEASIBLE);
constexpr Status kAllZeroIgnored = msgStatus(VARNIX_RESTRICT_ALLZERO_IGNORED);
constexpr Status kComponentsPartly = msgStatus(VARNIX_RESTRICT_COMPONENT_PARTIAL);
constexpr Status kComponentsAbsent = msgStatus(VARNIX_RESTRICT_COMPONENT_UNUSED);

// Room for the name "ID=n" of a restriction without a label.
constexpr int kIdNameBytes = 16;

// A coefficient or right-hand side that takes part: neither missing nor infinite.
bool isNumber(double value) { return !engIsMissing(value) && std::isfinite(value); }

// A coefficient that puts its term into a row.
bool isNonzeroNumber(double coefficient) { return isNumber(coefficient) && coefficient != 0.0; }

template <typename T>
T* allocateFrom(Pool* pool, uint64_t count)
{
    return static_cast<T*>(pool->allocate(pool, sizeof(T) * count, ALLOC_ENGINE));
}

void freeBlock(Pool* pool, void* block)
{
    if (block) pool->free(pool, block);
}

// ---------------------------------------------------------------------------
// Messages about one term.

void reportModel(EngineState* state, Severity severity, Status status, const ModelRecord* model)
{
    const char* label = model->spec.label;
    const int length = label && model->spec.labelLength > 0 ? model->spec.labelLength : 0;
    engReportMessage(state, severity, status, length, label ? label : "");
}

// A number from 0 as the messages count, from 1; the host's largest number stays put.
int oneBased(int32_t number) { return number < std::numeric_limits<int32_t>::max() ? number + 1 : number; }

void reportEffectTerm(EngineState* state, Severity severity, Status status, const ConstraintTerm* term)
{
    const DesignEffect* effect = term->effect;
    const int length = effect->name && effect->nameLength > 0 ? effect->nameLength : 0;
    engReportMessage(state, severity, status, length, effect->name ? effect->name : u"", oneBased(term->component),
                     term->coefficient, oneBased(term->position));
}

// The name messages give a restriction: its label, or "ID=n" with its identifier when
// it has none.
struct RestrictionName {
    const char* text;
    int length;
    char id[kIdNameBytes];
};

RestrictionName nameOf(const LinearConstraint* c)
{
    RestrictionName name{};
    if (c->label && c->labelLength > 0) {
        name.text = c->label;
        name.length = c->labelLength;
        return name;
    }
    const int length = std::snprintf(name.id, sizeof name.id, "ID=%d", static_cast<int>(c->id));
    name.text = name.id;
    name.length = length > 0 && length < kIdNameBytes ? length : 0;
    return name;
}

// A term placed where its model has no such parameter: 82 names the effect, 81 the
// model whose scale it meant.
void reportMisplacedTerm(EngineState* state, Severity severity, const ConstraintTerm* term)
{
    if (term->effect) reportEffectTerm(state, severity, kBadPosition, term);
    else reportModel(state, severity, kScaleOutOfRange, term->model);
}

// ---------------------------------------------------------------------------
// The model set and the designs.

bool isInstanceModel(const EngineState* state, const ModelRecord* model)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (m == model) return true;
    return false;
}

// The effects of a model's design, at most its effect count of them.
int32_t effectCount(const ModelRecord* model)
{
    const DesignInfo* design = model->spec.design;
    return design && design->effects ? design->effectCount : 0;
}

const DesignEffect* effectAt(const ModelRecord* model, int32_t index)
{
    const int32_t count = effectCount(model);
    if (index < 0 || index >= count) return nullptr;
    const DesignEffect* effect = model->spec.design->effects->firstEffect;
    for (int32_t i = 0; effect && i < index; ++i) effect = effect->next;
    return effect;
}

bool inModelDesign(const ModelRecord* model, const DesignEffect* effect)
{
    const int32_t count = effectCount(model);
    const DesignEffect* e = count > 0 ? model->spec.design->effects->firstEffect : nullptr;
    for (int32_t i = 0; e && i < count; ++i, e = e->next)
        if (e == effect) return true;
    return false;
}

// Design columns whose estimable marks exist: the design's columns, at most crossDim.
int64_t markedColumns(const ModelRecord* model)
{
    const DesignInfo* design = model->spec.design;
    if (!design || !model->estimable) return 0;
    return design->columnCount < model->crossDim ? design->columnCount : model->crossDim;
}

bool columnEstimable(const ModelRecord* model, int64_t column)
{
    return column >= 0 && column < markedColumns(model) && model->estimable[column] == ENG_COLUMN_ESTIMABLE;
}

// Estimable columns of the design before `column`: the place of the column's
// parameter within a block of mean parameters.
int64_t estimableBefore(const ModelRecord* model, int64_t column)
{
    const int64_t end = column < markedColumns(model) ? column : markedColumns(model);
    int64_t count = 0;
    for (int64_t j = 0; j < end; ++j)
        if (model->estimable[j] == ENG_COLUMN_ESTIMABLE) ++count;
    return count;
}

int32_t parameterCount(const EngineState* state) { return state->fitVector ? state->fitVector->parameterCount : 0; }

// Component block `number` of worker 0's workspace, or null.
const ComponentBlock* componentBlock(const EngineState* state, int32_t number)
{
    if (!state->workers || state->workerCount < 1 || !state->workers[0]) return nullptr;
    const ThreadWorkspace* ws = state->workers[0]->workspace;
    if (!ws || !ws->blocks || number < 0 || number >= ws->blockCount) return nullptr;
    return &ws->blocks[number];
}

// ---------------------------------------------------------------------------
// Placing a term in the current layout.

// The parameter a term's coefficient applies to, or -1 when the term does not count.
// With `report`, a term left out for a reason the host can mend is noted.
int64_t termParameter(EngineState* state, const ConstraintTerm* term, bool report)
{
    const int32_t n = parameterCount(state);
    if (term->component < 0 || term->component >= state->componentCount) return -1;
    if (!isNonzeroNumber(term->coefficient)) return -1;

    ModelRecord* model = term->model;
    const ComponentBlock* block = componentBlock(state, term->component);
    if (!block || block->model != model) {
        // The component number leads into another model's parameters.
        if (report) reportMisplacedTerm(state, SEV_NOTE, term);
        return -1;
    }
    if (!term->effect) {
        if (!model->hasScale || block->scaleOffset < 0 || block->scaleOffset >= n) {
            if (report) reportModel(state, SEV_NOTE, kNoScale, model);
            return -1;
        }
        return block->scaleOffset;
    }

    const DesignEffect* effect = term->effect;
    if (term->position < 0 || term->position >= effect->effectColumns) {
        if (report) reportEffectTerm(state, SEV_NOTE, kBadPosition, term);
        return -1;
    }
    const int64_t column = int64_t{effect->firstColumn} + term->position;
    if (!columnEstimable(model, column)) {
        if (report) reportEffectTerm(state, SEV_NOTE, kZeroDfColumn, term);
        return -1;
    }
    if (block->meanOffset < 0) return -1;
    const int64_t parameter = block->meanOffset + estimableBefore(model, column);
    return parameter < n ? parameter : -1;
}

// The kind of row a stored constraint gives in the current layout, with its terms
// that do not count noted. Terms on components the fit does not have leave a row
// that restricts less than the host meant: with `nameAbsent`, a warning names the
// restriction; when all its terms are on such components, a note says it does not
// apply to this fit.
int32_t usableKind(EngineState* state, const LinearConstraint* c, bool nameAbsent)
{
    if (!c || !c->terms || !isNumber(c->rhs)) return kUnusable;
    bool counts = false;
    bool othersLeftOut = false;  // terms left out for another reason, noted on their own
    int32_t absent = -1;         // the first component named that the fit does not have
    for (const ConstraintTerm* t = c->terms; t; t = t->next) {
        if (termParameter(state, t, true) >= 0) {
            counts = true;
        } else if (isNonzeroNumber(t->coefficient)) {
            if (t->component < state->componentCount) othersLeftOut = true;
            else if (absent < 0) absent = t->component;
        }
    }
    if (absent >= 0 && nameAbsent) {
        const RestrictionName name = nameOf(c);
        if (counts || othersLeftOut)
            engReportMessage(state, SEV_WARNING, kComponentsPartly, name.length, name.text, oneBased(absent),
                             static_cast<int>(state->componentCount));
        else
            engReportMessage(state, SEV_NOTE, kComponentsAbsent, name.length, name.text,
                             static_cast<int>(state->componentCount));
    }
    if (!counts) return kUnusable;
    return c->op == CON_EQ ? kEqualityRow : kInequalityRow;
}

// Calls visit(first, other) for every structural row in order: the models in list
// order, each held-equal effect of a response model in its order, each estimable
// column of the effect, each component but the first. `first` is the column's
// parameter in the first component, `other` in the other one. Models whose means are
// shared by all components need no such rows; indexes that do not name an effect of
// the design, and parameters outside the layout, give none.
template <typename Visit>
void forEachStructuralRow(const EngineState* state, Visit visit)
{
    const int32_t n = parameterCount(state);
    for (const ModelRecord* model = state->modelsHead; model; model = model->next) {
        const ModelSpec& spec = model->spec;
        if (spec.isProbabilityModel || !spec.equalEffects || spec.equalEffectCount <= 0) continue;
        if ((spec.flags & MODEL_SHARED_MEANS) || model->currentComponents < 2 || model->meanOffset < 0) continue;
        for (int32_t e = 0; e < spec.equalEffectCount; ++e) {
            int64_t p = 0;
            const int64_t columns = mleEffectParameterRange(model, spec.equalEffects[e], &p);
            for (int64_t l = 0; l < columns; ++l) {
                const int64_t first = model->meanOffset + p + l;
                for (int32_t v = 1; v < model->currentComponents; ++v) {
                    const int64_t other = first + int64_t{v} * model->meanParams;
                    if (other < n) visit(first, other);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The set, its slots and its matrices.

ConstraintSet* ensureSet(EngineState* state)
{
    if (state->constraintSet) return state->constraintSet;
    KernelOps* kernel = engKernel();
    PoolSpec spec{};
    spec.flags = POOL_THREAD_SAFE;
    Pool* pool = kernel && kernel->createPool ? kernel->createPool(kernel, &spec, nullptr, nullptr) : nullptr;
    if (!pool) return nullptr;
    auto* set = allocateFrom<ConstraintSet>(pool, 1);
    if (!set) {
        engReleaseObject(pool);
        return nullptr;
    }
    set->pool = pool;
    state->constraintSet = set;
    return set;
}

void freeConstraint(Pool* pool, LinearConstraint* c)
{
    for (ConstraintTerm* t = c->terms; t;) {
        ConstraintTerm* next = t->next;
        pool->free(pool, t);
        t = next;
    }
    freeBlock(pool, c->label);
    pool->free(pool, c);
}

// A deep copy of the constraint, its label NUL-terminated; null without memory.
LinearConstraint* copyConstraint(Pool* pool, const LinearConstraint* source)
{
    auto* copy = allocateFrom<LinearConstraint>(pool, 1);
    if (!copy) return nullptr;
    copy->id = source->id;
    copy->op = source->op;
    copy->rhs = source->rhs;
    if (source->label && source->labelLength > 0) {
        const uint64_t bytes = static_cast<uint64_t>(source->labelLength);
        copy->label = allocateFrom<char>(pool, bytes + 1);
        if (!copy->label) {
            freeConstraint(pool, copy);
            return nullptr;
        }
        engCopyBytes(source->label, copy->label, bytes);
        copy->labelLength = source->labelLength;
    }
    ConstraintTerm** link = &copy->terms;
    for (const ConstraintTerm* t = source->terms; t; t = t->next) {
        auto* term = allocateFrom<ConstraintTerm>(pool, 1);
        if (!term) {
            freeConstraint(pool, copy);
            return nullptr;
        }
        *term = *t;
        term->next = nullptr;
        *link = term;
        link = &term->next;
    }
    return copy;
}

// Puts the copy into the first empty slot, growing the slots by kSlotGrowth when all
// are taken. False without memory.
bool storeInSlot(ConstraintSet* set, LinearConstraint* copy)
{
    Pool* pool = set->pool;
    if (set->count >= set->capacity) {
        if (set->capacity > std::numeric_limits<int32_t>::max() - kSlotGrowth) return false;
        const int32_t capacity = set->capacity + kSlotGrowth;
        auto** slots = allocateFrom<LinearConstraint*>(pool, static_cast<uint64_t>(capacity));
        if (!slots) return false;
        if (set->constraints) {
            engCopyBytes(set->constraints, slots, sizeof(LinearConstraint*) * static_cast<uint64_t>(set->capacity));
            pool->free(pool, set->constraints);
        }
        set->constraints = slots;
        set->capacity = capacity;
    }
    int32_t occupied = 0;
    bool placed = false;
    for (int32_t i = 0; i < set->capacity; ++i) {
        if (!set->constraints[i] && !placed) {
            set->constraints[i] = copy;
            placed = true;
        }
        if (set->constraints[i]) ++occupied;
    }
    set->count = occupied;
    return true;
}

void clearMatrix(Pool* pool, ConstraintMatrix* matrix)
{
    if (!matrix) return;
    freeBlock(pool, matrix->rhs);
    freeBlock(pool, matrix->sources);
    matrix->rhs = matrix->coefficients = nullptr;
    matrix->sources = nullptr;
    matrix->rows = 0;
}

// Both matrices without rows and the counts at 0: the rows no longer describe the set.
void dropRows(ConstraintSet* set)
{
    clearMatrix(set->pool, set->equality);
    clearMatrix(set->pool, set->inequality);
    set->structuralRows = set->equalityRows = set->inequalityRows = 0;
}

// Replaces a per-slot block by `count` zeroed entries: false without memory, the
// block then gone (slots 0).
template <typename T>
bool zeroedSlots(Pool* pool, T*& block, int32_t& slots, int32_t count)
{
    freeBlock(pool, block);
    slots = 0;
    block = allocateFrom<T>(pool, static_cast<uint64_t>(count));
    if (!block) return false;
    std::fill_n(block, count, T{0});
    slots = count;
    return true;
}

// Keeps or makes the matrix record and gives it `rows` zeroed rows of n coefficients
// (none for rows = 0). False without memory or when the block would pass the engine's
// largest matrix.
bool sizeMatrix(Pool* pool, ConstraintMatrix*& matrix, int64_t rows, int32_t n)
{
    clearMatrix(pool, matrix);
    if (rows <= 0) return true;
    const double bytes = static_cast<double>(rows) * (static_cast<double>(n) + 1.0) * sizeof(double);
    if (bytes > ENG_PACKED_BYTES_LIMIT) return false;
    if (!matrix) matrix = allocateFrom<ConstraintMatrix>(pool, 1);
    if (!matrix) return false;
    const uint64_t values = static_cast<uint64_t>(rows) * (static_cast<uint64_t>(n) + 1);
    matrix->rhs = allocateFrom<double>(pool, values);
    matrix->sources = allocateFrom<LinearConstraint*>(pool, static_cast<uint64_t>(rows));
    if (!matrix->rhs || !matrix->sources) {
        clearMatrix(pool, matrix);
        return false;
    }
    matrix->coefficients = matrix->rhs + rows;
    matrix->width = n;
    matrix->rows = static_cast<int32_t>(rows);
    return true;
}

// ---------------------------------------------------------------------------
// Screening a new constraint.

// Refuses a term the engine cannot place whatever the layout: 0 or the status of the
// error reported.
Status screenTerm(EngineState* state, const ConstraintTerm* term)
{
    // The model and effect must be the instance's own before anything is read from them.
    if (!isInstanceModel(state, term->model) || (term->effect && !inModelDesign(term->model, term->effect))) {
        engReportMessage(state, SEV_ERROR, kGenericError);
        return kGenericError;
    }
    if (term->component >= 0 && (!term->effect || term->position >= 0)) return 0;
    reportMisplacedTerm(state, SEV_ERROR, term);
    return term->effect ? kBadPosition : kScaleOutOfRange;
}

// Whether the constraint restricts scale parameters of one component alone: every
// effect term has coefficient 0 and every term names the same component.
bool restrictsScaleOnly(const LinearConstraint* c)
{
    const int32_t component = c->terms->component;
    for (const ConstraintTerm* t = c->terms; t; t = t->next) {
        if (t->effect && (engIsMissing(t->coefficient) || t->coefficient != 0.0)) return false;
        if (t->component != component) return false;
    }
    return true;
}

// The floor a restriction of the model's scale is held to: the scale's lower bound
// (engScaleFloor). A scale in the response's units has that bound only once the data are
// summarized; until then a restriction is refused only where it leaves no positive scale.
double restrictionFloor(const ModelRecord* model)
{
    const bool unitsKnown = engDistribution(model->spec.dist)->scaleUnitPower == 0 || model->scaleUnit > 0.0;
    return unitsKnown ? engScaleFloor(model) : std::numeric_limits<double>::min();
}

// Whether b * scale op rhs leaves no scale at or above the distribution's floor.
bool scaleOutOfRange(const LinearConstraint* c, const ConstraintTerm* term)
{
    const double b = term->coefficient;
    if (!isNumber(b) || !isNumber(c->rhs)) return false;
    const double floor = restrictionFloor(term->model);
    const double limit = (b != 0.0 && b != 1.0) ? c->rhs / b : c->rhs;
    if (!(limit < floor)) return false;
    switch (c->op) {
        case CON_EQ: return true;
        case CON_GT:
        case CON_GE: return b < 0.0;
        case CON_LT:
        case CON_LE: return b > 0.0;
        default: return false;
    }
}

// Whether no term has a nonzero coefficient: the row is zero whatever the layout.
bool withoutCoefficients(const LinearConstraint* c)
{
    for (const ConstraintTerm* t = c->terms; t; t = t->next)
        if (isNonzeroNumber(t->coefficient)) return false;
    return true;
}

// Whether 0 op rhs holds; a code above CON_GE reads as greater or equal, as in the rows.
bool zeroMeets(int32_t op, double rhs)
{
    switch (op) {
        case CON_EQ: return rhs == 0.0;
        case CON_LT: return 0.0 < rhs;
        case CON_LE: return 0.0 <= rhs;
        case CON_GT: return 0.0 > rhs;
        default: return 0.0 >= rhs;
    }
}

// A restriction without a nonzero coefficient holds for every parameter value or for
// none: 0 to go on with one that has coefficients, kAllZeroIgnored (noted) for one
// that always holds, or the status of error 444 for one that never does.
Status screenZeroRow(EngineState* state, const LinearConstraint* c)
{
    if (!isNumber(c->rhs) || !withoutCoefficients(c)) return 0;
    const RestrictionName name = nameOf(c);
    if (zeroMeets(c->op, c->rhs)) {
        engReportMessage(state, SEV_NOTE, kAllZeroIgnored, name.length, name.text);
        return kAllZeroIgnored;
    }
    engReportMessage(state, SEV_ERROR, kAllZeroInfeasible, name.length, name.text);
    return kAllZeroInfeasible;
}

// The rule of the scale terms: 0 to store the constraint, kNoScale when a scale term's
// model has no scale (noted; the constraint is not stored), or the status of error 81.
Status screenScaleTerms(EngineState* state, const LinearConstraint* c)
{
    const bool scaleOnly = restrictsScaleOnly(c);
    for (const ConstraintTerm* t = c->terms; t; t = t->next) {
        if (t->effect) continue;
        if (!t->model->hasScale) {
            reportModel(state, SEV_NOTE, kNoScale, t->model);
            return kNoScale;
        }
        if (scaleOnly && scaleOutOfRange(c, t)) {
            reportModel(state, SEV_ERROR, kScaleOutOfRange, t->model);
            return kScaleOutOfRange;
        }
    }
    return 0;
}

Status addConstraint(EngineState* state, const LinearConstraint* constraint)
{
    if (!constraint || !constraint->terms) return 0;
    if (constraint->labelLength < 0 || constraint->labelLength > CONSTRAINT_LABEL_MAX_BYTES)
        return HOST_BAD_ARGUMENT;
    int64_t terms = 0;
    for (const ConstraintTerm* t = constraint->terms; t; t = t->next)
        if (++terms > CONSTRAINT_TERMS_MAX) return HOST_BAD_ARGUMENT;
    for (const ConstraintTerm* t = constraint->terms; t; t = t->next)
        if (Status s = screenTerm(state, t)) return s;
    if (Status s = screenZeroRow(state, constraint)) return s == kAllZeroIgnored ? 0 : s;
    if (Status s = screenScaleTerms(state, constraint)) return s == kNoScale ? 0 : s;

    ConstraintSet* set = ensureSet(state);
    if (!set) return MSG_NOMEMORY;
    LinearConstraint* copy = copyConstraint(set->pool, constraint);
    if (!copy) return MSG_NOMEMORY;
    if (!storeInSlot(set, copy)) {
        freeConstraint(set->pool, copy);
        return MSG_NOMEMORY;
    }
    return 0;
}

Status removeConstraints(EngineState* state, const LinearConstraint* key)
{
    ConstraintSet* set = state->constraintSet;
    if (!set || !key) return 0;
    int32_t kept = 0;
    bool removed = false;
    for (int32_t i = 0; i < set->capacity; ++i) {
        LinearConstraint* c = set->constraints[i];
        set->constraints[i] = nullptr;
        if (!c) continue;
        if (c->id == key->id) {
            freeConstraint(set->pool, c);
            removed = true;
            continue;
        }
        set->constraints[kept++] = c;
    }
    set->count = kept;
    // The rows point at the constraints they came from; none may outlive its source.
    if (removed) dropRows(set);
    return 0;
}

// ---------------------------------------------------------------------------
// Writing rows.

// Row r of the matrix from a stored constraint: sign x coefficient in each counting
// term's column, sign x rhs + shift on the right.
void writeConstraintRow(EngineState* state, ConstraintMatrix* m, int64_t r, LinearConstraint* c, double sign,
                        double shift)
{
    double* row = m->coefficients + r * m->width;
    for (const ConstraintTerm* t = c->terms; t; t = t->next) {
        const int64_t parameter = termParameter(state, t, false);
        if (parameter >= 0) row[parameter] += sign * t->coefficient;
    }
    m->rhs[r] = sign * c->rhs + shift;
    m->sources[r] = c;
}

void zeroRows(ConstraintMatrix* m)
{
    if (!m || m->rows <= 0) return;
    const uint64_t values = static_cast<uint64_t>(m->rows) * (static_cast<uint64_t>(m->width) + 1);
    engFillBytes(m->rhs, 0, values * sizeof(double));
    engFillBytes(m->sources, 0, static_cast<uint64_t>(m->rows) * sizeof(LinearConstraint*));
}

int32_t slotKind(const ConstraintSet* set, int32_t slot)
{
    return set->usable && slot < set->usableSlots && set->constraints[slot] ? set->usable[slot] : kUnusable;
}

double strictTolerance(const EngineState* state)
{
    const Optimizer* optimizer = state->optimizer;
    return optimizer && optimizer->status ? optimizer->status->strictTolerance : CONSTRAINT_STRICT_TOLERANCE;
}

}  // namespace

int64_t mleEffectParameterRange(const ModelRecord* model, int32_t index, int64_t* first)
{
    *first = 0;
    const DesignEffect* effect = effectAt(model, index);
    if (!effect) return 0;
    const int64_t start = effect->firstColumn;
    int64_t count = 0;
    for (int64_t column = start; column < start + effect->effectColumns; ++column)
        if (columnEstimable(model, column)) ++count;
    *first = estimableBefore(model, start);
    return count;
}

Status mleRestrict(EngineInstance* instance, LinearConstraint* constraint, int32_t remove)
{
    EngineState* state = instance->state;
    if (static_cast<uint8_t>(remove) == kRemove) return removeConstraints(state, constraint);
    return addConstraint(state, constraint);
}

void mleForgetNamedRestrictions(EngineState* state)
{
    ConstraintSet* set = state->constraintSet;
    if (set && set->namedFor) std::fill_n(set->namedFor, set->namedSlots, uint64_t{0});
}

Status mleBuildConstraintMatrices(EngineState* state)
{
    const int32_t n = parameterCount(state);
    if (n <= 0) return 0;
    int64_t structural = 0;
    forEachStructuralRow(state, [&structural](int64_t, int64_t) { ++structural; });
    ConstraintSet* set = state->constraintSet;
    if (!set && structural == 0) return 0;

    int64_t equalities = 0;
    int64_t inequalities = 0;
    if (set && set->capacity > 0) {
        const bool named = set->namedSlots >= set->capacity ||
                           zeroedSlots(set->pool, set->namedFor, set->namedSlots, set->capacity);
        if (!named || !zeroedSlots(set->pool, set->usable, set->usableSlots, set->capacity)) {
            dropRows(set);
            return MSG_NOMEMORY;
        }
        // Component counts of 64 and more share the last bit.
        const uint64_t countBit = uint64_t{1} << (std::clamp<int32_t>(state->componentCount, 1, 64) - 1);
        for (int32_t i = 0; i < set->capacity; ++i) {
            const bool nameAbsent = !(set->namedFor[i] & countBit);
            set->namedFor[i] |= countBit;
            set->usable[i] = usableKind(state, set->constraints[i], nameAbsent);
            if (set->usable[i] == kEqualityRow) ++equalities;
            if (set->usable[i] == kInequalityRow) ++inequalities;
        }
    }

    set = ensureSet(state);
    if (!set) return MSG_NOMEMORY;
    const int64_t equalityRows = structural + equalities;
    if (!sizeMatrix(set->pool, set->equality, equalityRows, n) ||
        !sizeMatrix(set->pool, set->inequality, inequalities, n)) {
        dropRows(set);
        return MSG_NOMEMORY;
    }
    set->structuralRows = static_cast<int32_t>(structural);
    set->equalityRows = static_cast<int32_t>(equalities);
    set->inequalityRows = static_cast<int32_t>(inequalities);
    return 0;
}

Status mleFillConstraintRows(EngineState* state)
{
    ConstraintSet* set = state->constraintSet;
    const int32_t n = parameterCount(state);
    if (!set || n <= 0) return 0;

    ConstraintMatrix* eq = set->equality;
    if (eq && eq->rows > 0 && eq->width == n) {
        zeroRows(eq);
        int64_t r = 0;
        forEachStructuralRow(state, [eq, &r](int64_t first, int64_t other) {
            if (r >= eq->rows) return;
            double* row = eq->coefficients + r * eq->width;
            row[first] = 1.0;
            row[other] = -1.0;
            ++r;
        });
        for (int32_t i = 0; i < set->capacity && r < eq->rows; ++i)
            if (slotKind(set, i) == kEqualityRow) writeConstraintRow(state, eq, r++, set->constraints[i], 1.0, 0.0);
    }

    ConstraintMatrix* ge = set->inequality;
    if (ge && ge->rows > 0 && ge->width == n) {
        zeroRows(ge);
        const double tolerance = strictTolerance(state);
        int64_t r = 0;
        for (int32_t i = 0; i < set->capacity && r < ge->rows; ++i) {
            if (slotKind(set, i) != kInequalityRow) continue;
            LinearConstraint* c = set->constraints[i];
            const double sign = (c->op == CON_LT || c->op == CON_LE) ? -1.0 : 1.0;
            const double shift = (c->op == CON_LT || c->op == CON_GT) ? tolerance : 0.0;
            writeConstraintRow(state, ge, r++, c, sign, shift);
        }
    }
    return 0;
}

int32_t mleGetConstraintRow(Optimizer* optimizer, int32_t row, double* coefficients, double* rhs)
{
    try {
        const OptimizerOptions* options = optimizer ? optimizer->options : nullptr;
        const auto* instance = options ? static_cast<const EngineInstance*>(options->context) : nullptr;
        EngineState* state = instance ? instance->state : nullptr;
        const ConstraintSet* set = state ? state->constraintSet : nullptr;
        if (!set || row < 0 || !coefficients || !rhs) return OPTIM_CB_FAILED;

        const int64_t equalities = int64_t{set->structuralRows} + set->equalityRows;
        const ConstraintMatrix* m = row < equalities ? set->equality : set->inequality;
        const int64_t r = row < equalities ? row : row - equalities;
        if (!m || r >= m->rows || m->width != options->parameterCount) return OPTIM_CB_FAILED;

        *rhs = m->rhs[r];
        engCopyBytes(m->coefficients + r * m->width, coefficients, static_cast<uint64_t>(m->width) * sizeof(double));
        // The rows follow the parameters: the covariance and Hessian requests move the
        // parameter vector to the data scale, where the rows apply as the host gave them.
        if (state->currentScale != 0) engStandardizeConstraintRow(state, coefficients);
        return OPTIM_CB_OK;
    } catch (...) {
        return OPTIM_CB_FAILED;
    }
}
