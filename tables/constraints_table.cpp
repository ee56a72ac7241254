// The Constraints table: every constraint row of the fit at its solution, with its
// label, its terms written out per component, its operator, its right-hand side and
// whether it is active there.
//
// Rows come in the optimizer's numbering: the equality rows (the structural rows of
// effects held equal, then the host's equalities), then the inequality rows. A row is
// shown with the sign of its operator, so an inequality kept in greater-or-equal form
// reads as the host wrote it, with its own operator and right-hand side (without the
// strict-inequality tolerance).
//
// A term is "label", "+ label", "- label", or "+ A label" / "- A label" for a
// coefficient of size A other than 1; the first term of a row with coefficient +1 has
// no sign. The terms of one component share a cell of CELL_UNITS units, one blank
// between them; when a cell is full, the row's remaining terms are left out.
#include <algorithm>
#include <cmath>

#include "catalog/messages.h"
#include "engine/constraint_set.h"
#include "engine/host_objects.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "host/constraint.h"
#include "host/optimizer.h"
#include "host/status.h"
#include "tables/estimates.h"
#include "tables/tables.h"

namespace {

constexpr int64_t CELL_UNITS = 100;     // a component cell, and the text of one term
constexpr int64_t OPERATOR_UNITS = 3;

struct RowOperator {
    const char* text;  // OPERATOR_UNITS characters
    double sign;       // turns the stored row back into the host's form
};

// The operator of a row; a structural row (no source) is an equality. A code that
// names no operator is taken as greater or equal, as the rows take it.
RowOperator operatorOf(const LinearConstraint* source)
{
    if (!source) return {" = ", 1.0};
    switch (source->op) {
        case CON_EQ: return {" = ", 1.0};
        case CON_LT: return {" < ", -1.0};
        case CON_LE: return {" <=", -1.0};
        case CON_GT: return {" > ", 1.0};
        default: return {" >=", 1.0};
    }
}

struct ConstraintRow {
    const double* coefficients;      // `width` values, as the matrices hold them
    int32_t width;
    const LinearConstraint* source;  // null for a structural row
    bool active;
};

struct ConstraintRows {
    const ConstraintSet* set;
    const int32_t* activeFlags;
    int32_t count;  // rows the optimizer reported
};

// Row r of the optimizer's numbering; false for a row that neither matrix holds.
bool rowAt(const ConstraintRows& rows, int32_t r, ConstraintRow* row)
{
    const ConstraintSet* set = rows.set;
    const int64_t equalities = int64_t{set->structuralRows} + set->equalityRows;
    const ConstraintMatrix* m = r < equalities ? set->equality : set->inequality;
    const int64_t local = r < equalities ? r : r - equalities;
    if (!m || local < 0 || local >= m->rows || m->width < 0 || !m->coefficients) return false;
    row->coefficients = m->coefficients + local * m->width;
    row->width = m->width;
    row->source = m->sources ? m->sources[local] : nullptr;
    row->active = rows.activeFlags[r] != 0;
    return true;
}

// The rows' extent: which Active texts occur, the widest label, and the largest
// component of a parameter that some row uses.
struct RowSurvey {
    int32_t shown = 0;
    bool anyActive = false;
    bool anyInactive = false;
    int64_t labelWidth = 0;
    int32_t largestComponent = -1;
};

RowSurvey survey(const EngineState* state, const ConstraintRows& rows)
{
    RowSurvey s;
    ConstraintRow row{};
    for (int32_t r = 0; r < rows.count; ++r) {
        if (!rowAt(rows, r, &row)) continue;
        s.shown += 1;
        (row.active ? s.anyActive : s.anyInactive) = true;
        if (row.source && row.source->label) s.labelWidth = std::max<int64_t>(s.labelWidth, row.source->labelLength);
        for (int32_t j = 0; j < row.width; ++j) {
            const ParameterDescriptor* d = row.coefficients[j] != 0 ? tabDescriptorOf(state, j) : nullptr;
            if (d) s.largestComponent = std::max(s.largestComponent, d->component);
        }
    }
    return s;
}

// One Component column and the text of its current cell.
struct ComponentCell {
    TableColumn* column;
    char16_t* text;  // CELL_UNITS units, made on first use
    int64_t length;
};

struct ConstraintsBuild {
    EngineInstance* instance;
    EngineState* state;
    ScratchPool* scratch;
    Table* table;
    TableColumn* label;
    TableColumn* op;
    TableColumn* value;
    TableColumn* active;
    ComponentCell* cells;  // one per component column
    int32_t components;
    char16_t* term;        // CELL_UNITS units
};

// A Component column labelled "k = <k>".
TableColumn* addComponentColumn(ConstraintsBuild& b, int32_t k)
{
    EngineState* state = b.state;
    ColumnSpec spec{};
    spec.name = u"Component";
    spec.type = COL_TEXT;
    spec.width = CELL_UNITS;
    int64_t length = 0;
    if (engFormatLocalized(state->locale, u"k = %d", 0, state->textBuffer, TEXT_BUFFER_UNITS - 1, &length, k) == 0 &&
        length > 0) {
        state->textBuffer[std::min<int64_t>(length, TEXT_BUFFER_UNITS - 1)] = 0;
        spec.label = state->textBuffer;
    }
    return b.table->ops->addColumn(b.table, &spec, 0);
}

bool addColumns(ConstraintsBuild& b, const RowSurvey& s)
{
    EngineInstance* instance = b.instance;
    Table* t = b.table;
    if (s.labelWidth > 0 &&
        !(b.label = tabAddColumn(instance, t, u"Label", msgStatus(VARNIX_Col_LabelOnly), COL_TEXT, s.labelWidth)))
        return false;
    for (int32_t k = 0; k < b.components; ++k)
        if (!(b.cells[k].column = addComponentColumn(b, k + 1))) return false;
    const int32_t texts[] = {s.anyActive ? static_cast<int32_t>(msgStatus(VARNIX_Yes)) : 0,
                             s.anyInactive ? static_cast<int32_t>(msgStatus(VARNIX_No)) : 0};
    b.op = tabAddColumn(instance, t, u"Operator", 0, COL_TEXT, OPERATOR_UNITS);
    b.value = b.op ? tabAddColumn(instance, t, u"Value", 0, COL_DOUBLE, 8) : nullptr;
    b.active = b.value ? tabAddColumn(instance, t, u"Active", 0, COL_TEXT, tabMaxMessageWidth(instance, texts, 2))
                       : nullptr;
    return b.active != nullptr;
}

// The text of one term with signed coefficient G into the term scratch; its length.
int64_t formatTerm(ConstraintsBuild& b, double g, const ParameterDescriptor* d, bool firstTerm)
{
    const char16_t* label = d->label && d->labelLength > 0 ? d->label : u"";
    const int64_t labelLength = d->label && d->labelLength > 0 ? d->labelLength : 0;
    const double a = std::fabs(g);
    if (a == 1 && g > 0 && firstTerm) {
        const int64_t length = std::min(labelLength, CELL_UNITS);
        std::copy(label, label + length, b.term);
        return length;
    }
    const char16_t* sign = g > 0 ? u"+" : u"-";
    const int precision = static_cast<int>(std::min(labelLength, CELL_UNITS));
    int64_t length = 0;
    const Status status = a != 1
        ? engFormatLocalized(b.state->locale, u"%s %g %.*s", 0, b.term, CELL_UNITS, &length, sign, a, precision, label)
        : engFormatLocalized(b.state->locale, u"%s %.*s", 0, b.term, CELL_UNITS, &length, sign, precision, label);
    // A text cut at the cell's size is kept as far as it goes.
    if (status != 0 && status != HOST_BUFFER_TOO_SMALL) return 0;
    return std::clamp<int64_t>(length, 0, CELL_UNITS);
}

// Appends a term to its component's cell: an empty cell starts as blanks, a cell in use
// keeps one blank before the term. False when the cell is full or cannot be made.
bool appendTerm(ConstraintsBuild& b, ComponentCell& cell, int64_t length, bool* failed)
{
    if (!cell.text && !(cell.text = b.scratch->array<char16_t>(CELL_UNITS))) {
        *failed = true;
        return false;
    }
    if (cell.length == 0) std::fill(cell.text, cell.text + CELL_UNITS, u' ');
    else cell.length += 1;
    const int64_t copied = std::min(length, CELL_UNITS - cell.length);
    std::copy(b.term, b.term + copied, cell.text + cell.length);
    cell.length += copied;
    return cell.length < CELL_UNITS;
}

// The Component cells of a row; false when a cell cannot be made.
bool writeTerms(ConstraintsBuild& b, const ConstraintRow& row, double sign)
{
    for (int32_t k = 0; k < b.components; ++k) b.cells[k].length = 0;
    bool failed = false;
    bool firstTerm = true;
    for (int32_t j = 0; j < row.width; ++j) {
        const double g = sign * row.coefficients[j];
        if (g == 0) continue;
        const ParameterDescriptor* d = tabDescriptorOf(b.state, j);
        if (!d || d->component < 0 || d->component >= b.components) continue;
        const int64_t length = formatTerm(b, g, d, firstTerm);
        firstTerm = false;
        if (!appendTerm(b, b.cells[d->component], length, &failed)) break;
    }
    for (int32_t k = 0; k < b.components && !failed; ++k)
        if (b.cells[k].length > 0) tabSetWide(b.cells[k].column, b.cells[k].text, b.cells[k].length);
    return !failed;
}

bool writeRow(ConstraintsBuild& b, const ConstraintRow& row)
{
    const RowOperator op = operatorOf(row.source);
    if (b.label && row.source && row.source->label && row.source->labelLength > 0 && b.label->ops &&
        b.label->ops->setBytes)
        b.label->ops->setBytes(b.label, row.source->label, row.source->labelLength);
    if (b.op->ops && b.op->ops->setBytes) b.op->ops->setBytes(b.op, op.text, OPERATOR_UNITS);
    tabSetDouble(b.value, row.source ? row.source->rhs : 0.0);
    tabSetCellFromMessage(b.instance, b.active, static_cast<int32_t>(msgStatus(row.active ? VARNIX_Yes : VARNIX_No)));
    if (!writeTerms(b, row, op.sign)) return false;
    tabCommitRow(b.table);
    return true;
}

// The optimizer's active flags of its constraint rows at the current point; false
// without them.
bool requestActiveSet(Optimizer* optimizer, ConstraintRows* rows)
{
    if (!optimizer || !optimizer->ops || !optimizer->ops->evaluate || !optimizer->progress) return false;
    optimizer->request = OPTIM_EVAL_ACTIVE_SET;
    if (optimizer->ops->evaluate(optimizer) != 0) return false;
    rows->activeFlags = optimizer->progress->activeFlags;
    rows->count = optimizer->progress->activeRowCount;
    return rows->activeFlags && rows->count > 0;
}

}  // namespace

Table* mleBuildConstraintsTable(EngineInstance* instance)
{
    if (!instance) return nullptr;
    EngineState* state = instance->state;
    const ConstraintSet* set = state->constraintSet;
    if (!set || !state->optimizer || (!set->equality && !set->inequality)) return nullptr;
    ConstraintRows rows{set, nullptr, 0};
    if (!requestActiveSet(state->optimizer, &rows)) return nullptr;
    const RowSurvey s = survey(state, rows);
    if (s.shown == 0) return nullptr;

    ScratchPool scratch;
    ConstraintsBuild b{};
    b.instance = instance;
    b.state = state;
    b.scratch = &scratch;
    // One cell per component that some row uses, whatever the fit's component count
    // (the category blocks of the multinomial family number beyond it).
    b.components = s.largestComponent + 1;
    b.cells = scratch.array<ComponentCell>(static_cast<uint64_t>(std::max(b.components, 1)));
    b.term = scratch.array<char16_t>(CELL_UNITS);
    if (!b.cells || !b.term) return nullptr;

    b.table = tabCreateTable(instance, u"Constraints", msgStatus(VARNIX_Constr_Label));
    if (!b.table) return nullptr;
    if (!b.table->ops || !b.table->ops->addColumn || !addColumns(b, s)) return tabGiveUp(instance, &b.table);
    ConstraintRow row{};
    for (int32_t r = 0; r < rows.count; ++r)
        if (rowAt(rows, r, &row) && !writeRow(b, row)) return tabGiveUp(instance, &b.table);
    return b.table;
}
