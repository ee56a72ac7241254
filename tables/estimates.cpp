// The design walk, classification-variable columns and Wald statistics that the
// ParameterEstimates and MixingProbs tables share.
#include "tables/estimates.h"

#include <cmath>

#include "catalog/messages.h"
#include "engine/data_access.h"
#include "engine/levelize.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/normal.h"
#include "numeric/sweep.h"
#include "tables/tables.h"

namespace {

// A null result stands for a missing design, a design without effects or an empty list alike, so
// the loops over effects below simply run zero times.
const DesignEffect* firstEffect(const DesignInfo* design)
{
    return design && design->effects ? design->effects->firstEffect : nullptr;
}

const ClassVariableList* classList(const DesignInfo* design)
{
    return design && design->effects ? design->effects->classTable : nullptr;
}

// An effect may lack its entry array, or have a null in it, whatever its classCount says; both
// read as null and are skipped by the walk.
ClassVariableEntry* classEntry(const DesignEffect* effect, int32_t i)
{
    return effect->classEntries ? effect->classEntries[i] : nullptr;
}

// Calls visit(entry) for every class entry the design's effects name.
template <typename Visit>
void forEachEffectEntry(const DesignInfo* design, Visit visit)
{
    // An entry named by several effects is visited once per mention, so a visitor has to tolerate
    // repeats. Adding columns does so through the entry's slot; clearing just writes null again.
    for (const DesignEffect* e = firstEffect(design); e; e = e->next)
        for (int32_t i = 0; i < e->classCount; ++i)
            if (ClassVariableEntry* entry = classEntry(e, i)) visit(entry);
}

// A NUL-terminated copy of the entry's name in the work pool, or null.
char16_t* terminatedName(EngineState* state, const ClassVariableEntry* entry)
{
    Pool* pool = state->workPool;
    // A missing name or a length below 1 counts as zero units, which still allocates one unit and
    // yields an empty string rather than null. Null is left to mean that the allocation failed.
    const int64_t units = entry->name && entry->nameLength > 0 ? entry->nameLength : 0;
    auto* name = static_cast<char16_t*>(
        pool->allocate(pool, sizeof(char16_t) * static_cast<uint64_t>(units + 1), ALLOC_ENGINE));
    if (!name) return nullptr;
    for (int64_t u = 0; u < units; ++u) name[u] = entry->name[u];
    name[units] = 0;
    return name;
}

// The entry's name is carried with a length, while the column spec takes only a pointer, so a
// terminated copy is made first. That copy lives only until addColumn returns.
TableColumn* addClassColumn(EngineInstance* instance, Table* table, const ClassVariableEntry* entry)
{
    EngineState* state = instance->state;
    if (!table->ops || !table->ops->addColumn || !state->workPool) return nullptr;
    char16_t* name = terminatedName(state, entry);
    if (!name) return nullptr;
    const VariableInfo* variable = entry->variable;
    ColumnSpec spec{};
    spec.name = name;
    spec.type = entry->kind == VALUE_NUMERIC ? COL_DOUBLE : COL_TEXT;
    spec.width = variable ? variable->storedWidth : 0;
    spec.variableColumn = 1;
    TableColumn* column = table->ops->addColumn(table, &spec, 0);
    // Freed whether or not a column came back, so a failed addColumn leaves nothing behind in the
    // pool.
    state->workPool->free(state->workPool, name);
    return column;
}

}  // namespace

// ---------------------------------------------------------------------------
// Design columns and their effects.

void tabStartEffects(const DesignInfo* design, EffectCursor* cursor)
{
    cursor->effect = firstEffect(design);
    // The first advance, for column 0, adds one to this and so lands on index 0 of the first
    // effect.
    cursor->level = -1;
}

// Take effect A with firstColumn 0 and 1 column, then B with firstColumn 1 and 3 columns. Columns
// 0, 1, 2, 3 give A/0, B/0, B/1, B/2; column 4 leaves B and makes the effect null. One call moves
// on by at most one effect, so the columns have to be passed in order without gaps.
void tabAdvanceEffects(EffectCursor* cursor, int32_t column)
{
    const DesignEffect* e = cursor->effect;
    if (e && column >= e->firstColumn + e->effectColumns) {
        cursor->effect = e->next;
        cursor->level = 0;
    } else {
        cursor->level += 1;
    }
}

int64_t tabLongestEffectName(const DesignInfo* design)
{
    int64_t longest = 0;
    for (const DesignEffect* e = firstEffect(design); e; e = e->next)
        if (e->nameLength > longest) longest = e->nameLength;
    return longest;
}

// ---------------------------------------------------------------------------
// Classification-variable columns.

bool tabDesignHasClassColumns(const DesignInfo* design)
{
    const ClassVariableList* list = classList(design);
    if (!list || !list->entries || list->count < 1) return false;
    for (const DesignEffect* e = firstEffect(design); e; e = e->next)
        if (e->classCount != 0) return true;
    return false;
}

bool tabPrepareClassVariables(EngineInstance* instance, const DesignInfo* design, bool record)
{
    EngineState* state = instance->state;
    const ClassVariableList* list = classList(design);
    // Read before the pool is created, because the test on the class list below needs to know
    // whether the pool was missing on entry.
    const bool noPool = state->workPool == nullptr;
    if (noPool && engCreateWorkPool(state) != 0) return false;
    // A state without classification variables takes the design's, so that the rows
    // get their class levels.
    if (list && list->count > 0 && (record || noPool || !state->classVariables)) {
        // The state points at the design's own array and does not copy it, so the entries are
        // shared between the two.
        state->classVariables = list->entries;
        state->classVariableCount = list->count;
    }
    for (int32_t i = 0; list && list->entries && i < list->count; ++i) {
        ClassVariableEntry* entry = list->entries[i];
        const VariableInfo* v = entry ? entry->variable : nullptr;
        // Levels are read only where none are held yet, and they go into the work pool, which
        // therefore has to exist by this point.
        if (v && !v->levelTable && v->kindWord == 0)
            engGetVariableLevels(instance, nullptr, 0, 0, v->variableIndex, state->workPool);
        if (entry) entry->engineSlot = nullptr;
    }
    // The loop above cleared the slots of the listed entries; this clears those reached through
    // the effects. A slot left set would make tabAddClassColumns take the variable's column as
    // already added.
    tabClearClassColumns(design);
    return true;
}

// The slot doubles as the mark that a variable has its column, so tabPrepareClassVariables has to
// run first. After a failure, the columns already added stay in their slots until the caller
// clears them.
bool tabAddClassColumns(EngineInstance* instance, Table* table, const DesignInfo* design)
{
    bool ok = true;
    forEachEffectEntry(design, [&](ClassVariableEntry* entry) {
        // The walk cannot be stopped from inside a visit, so after a failure the remaining visits
        // do nothing.
        if (!ok || entry->engineSlot) return;
        TableColumn* column = addClassColumn(instance, table, entry);
        entry->engineSlot = column;
        ok = column != nullptr;
    });
    return ok;
}

void tabClearClassColumns(const DesignInfo* design)
{
    forEachEffectEntry(design, [](ClassVariableEntry* entry) { entry->engineSlot = nullptr; });
}

// ---------------------------------------------------------------------------
// Estimates and their Wald statistics.

bool tabFitIsCurrent(const EngineState* state)
{
    const FitVector* fit = state->fitVector;
    const WorkerContext* w = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = w ? w->workspace : nullptr;
    // This compares addresses, not parameter values, so equal numbers held in another array do not
    // count as current.
    return fit && ws && fit->values && fit->values == ws->parameters;
}

const ParameterDescriptor* tabDescriptorOf(const EngineState* state, int64_t p)
{
    const WorkerContext* w = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    const ThreadWorkspace* ws = w ? w->workspace : nullptr;
    // The bound here is the workspace's own parameter count, whereas tabParameterValue checks
    // against the FitVector's.
    if (!ws || !ws->parameterInfo || p < 0 || p >= ws->parameterCount) return nullptr;
    return &ws->parameterInfo[p];
}

double tabParameterValue(const EngineState* state, int64_t p)
{
    const FitVector* fit = state->fitVector;
    if (!fit || !fit->values || p < 0 || p >= fit->parameterCount) return MISSING_DOT;
    return fit->values[p];
}

double tabCovarianceAt(const EngineState* state, int64_t i, int64_t j)
{
    const FitVector* fit = state->fitVector;
    // Without a fit n is 0, so every index fails the range test below.
    const int64_t n = fit ? fit->parameterCount : 0;
    if (!state->covariance || i < 0 || j < 0 || i >= n || j >= n) return MISSING_DOT;
    // Only the lower triangle is stored, so the larger index becomes the row: (1, 3) is read as
    // (3, 1).
    return state->covariance[i >= j ? numPackedIndex(i, j) : numPackedIndex(j, i)];
}

// An alpha of 0.05 gives -numProbit(0.025), about 1.96. The two special results act differently in
// tabWaldStatistics: 0 puts both limits on the estimate, while MISSING_DOT leaves them missing.
double tabWaldQuantile(const ModelRecord* model)
{
    if (!model->spec.alphaInUse) return 0.0;
    const double alpha = model->spec.alpha;
    // The quantile function faults outside [0, 1]: an alpha it cannot take gives no limits.
    if (engIsMissing(alpha) || !(alpha > 0.0 && alpha < 1.0)) return MISSING_DOT;
    // The upper alpha/2 quantile taken from its own tail: 1 - alpha/2 rounds to 1 for an
    // alpha below about 1e-16, where the limits would stop widening.
    return -numProbit(0.5 * alpha);
}

// Estimate 1, variance 0.25 and quantile 1.96 give stdErr 0.5, zValue 2, probZ about 0.0455 and
// limits 0.02 and 1.98.
WaldStatistics tabWaldStatistics(double estimate, double variance, double quantile)
{
    // Every statistic starts out missing, so each early return leaves the ones not yet reached
    // missing.
    WaldStatistics w{estimate, MISSING_DOT, MISSING_DOT, MISSING_DOT, MISSING_DOT, MISSING_DOT};
    if (engIsMissing(variance) || std::isnan(variance)) return w;
    // Set before the estimate is tested, so a missing estimate still shows its standard error.
    w.stdErr = variance > 0.0 ? std::sqrt(variance) : 0.0;
    if (engIsMissing(estimate) || std::isnan(estimate)) return w;
    // A zero standard error skips the division and leaves zValue and probZ missing, yet the limits
    // below are still set, both equal to the estimate.
    if (w.stdErr > 0.0) {
        w.zValue = estimate / w.stdErr;
        // The square of a standard normal value is chi-square with 1 degree of freedom, so this
        // upper tail covers both signs of zValue.
        w.probZ = numChiSquareSurvival(w.zValue * w.zValue, 1);
    }
    // Tested last, so an unusable alpha costs only the limits and not the test.
    if (engIsMissing(quantile)) return w;
    const double h = quantile * w.stdErr;
    w.lower = estimate - h;
    w.upper = estimate + h;
    return w;
}

bool tabAddLimitColumns(EngineInstance* instance, Table* table, const char16_t* lowerName,
                        const char16_t* upperName, TableColumn** lower, TableColumn** upper)
{
    *lower = tabAddColumn(instance, table, lowerName, 0, COL_DOUBLE, 8);
    *upper = *lower ? tabAddColumn(instance, table, upperName, 0, COL_DOUBLE, 8) : nullptr;
    // The upper column is tried only after the lower one succeeded, so this single test covers
    // both. On failure the lower column may already be in the table.
    return *upper != nullptr;
}

bool tabAddWaldColumns(EngineInstance* instance, Table* table, uint32_t estimateLabel, bool covariance, bool limits,
                       WaldColumns* c)
{
    *c = WaldColumns{};
    c->estimate = tabAddColumn(instance, table, u"Estimate", estimateLabel, COL_DOUBLE, 8);
    if (!c->estimate) return false;
    if (covariance) {
        c->stdErr = tabAddColumn(instance, table, u"StdErr", msgStatus(VARNIX_Col_StdErr), COL_DOUBLE, 8);
        c->zValue = c->stdErr ? tabAddColumn(instance, table, u"ZValue", msgStatus(VARNIX_Col_zScore), COL_DOUBLE, 8)
                              : nullptr;
        c->probZ = c->zValue ? tabAddColumn(instance, table, u"ProbZ", msgStatus(VARNIX_Col_zpValue), COL_DOUBLE, 8)
                             : nullptr;
        // Each of the three columns is tried only when the one before it was added, so a null
        // probZ reveals a failure at any of them.
        if (!c->probZ) return false;
    }
    return !limits || tabAddLimitColumns(instance, table, u"Lower", u"Upper", &c->lower, &c->upper);
}

void tabSetDouble(TableColumn* column, double value)
{
    if (column && column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

void tabSetInteger(TableColumn* column, int32_t value)
{
    if (column && column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

void tabSetWide(TableColumn* column, const char16_t* text, int64_t length)
{
    // A length of 0 passes and sets an empty text; only a negative length is skipped.
    if (column && text && length >= 0 && column->ops && column->ops->setText) column->ops->setText(column, text, length);
}

void tabSetDescriptorLabel(TableColumn* column, const EngineState* state, int64_t p)
{
    const ParameterDescriptor* d = tabDescriptorOf(state, p);
    if (d && d->label && d->labelLength > 0) tabSetWide(column, d->label, d->labelLength);
}

void tabCommitRow(Table* table)
{
    if (table->ops && table->ops->commitRow) table->ops->commitRow(table);
}

// Columns the table does not show are null and skipped by tabSetDouble, so the same call serves
// tables with or without a covariance and limits.
void tabSetWaldCells(const WaldColumns& c, const WaldStatistics& w)
{
    tabSetDouble(c.estimate, w.estimate);
    tabSetDouble(c.stdErr, w.stdErr);
    tabSetDouble(c.zValue, w.zValue);
    tabSetDouble(c.probZ, w.probZ);
    tabSetDouble(c.lower, w.lower);
    tabSetDouble(c.upper, w.upper);
}

// The standard error is written as given, not derived from a variance, and the fill reaches only
// the test and limit cells.
void tabSetWaldFilled(const WaldColumns& c, double estimate, double stdErr, double fill)
{
    tabSetDouble(c.estimate, estimate);
    tabSetDouble(c.stdErr, stdErr);
    tabSetDouble(c.zValue, fill);
    tabSetDouble(c.probZ, fill);
    tabSetDouble(c.lower, fill);
    tabSetDouble(c.upper, fill);
}
