// The derivative check tables: the analytic gradient or Hessian of the objective next
// to the optimizer's finite-difference approximation, with their absolute and relative
// deviations. The request's argument is the caller's copy of the analytic values; the
// finite differences are those the optimizer left in the FitVector's gradient and in
// its own packed matrix.
#include <cmath>

#include "catalog/messages.h"
#include "engine/optimizer_matrix.h"
#include "engine/parameter_descriptor.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/optimizer.h"
#include "tables/tables.h"

namespace {

// Width of the deviation columns. A double cell has its 8 bytes in our table service
// whatever the width asked for, so the value columns ask for just that.
constexpr int64_t kDeviationWidth = 8;
constexpr int64_t kDoubleWidth = 8;
// The Hessian's parameter cells add ", <component>" to the label.
constexpr int64_t kComponentSuffixWidth = 5;

struct Deviation {
    double absolute;
    double relative;
};

// |a - f|, and |a - f| / f divided by the finite difference f itself (so negative
// for a negative f); missing when either value is, the relative one also when f is 0.
Deviation deviationOf(double a, double f)
{
    Deviation d{MISSING_DOT, MISSING_DOT};
    if (engIsMissing(a) || engIsMissing(f)) return d;
    d.absolute = std::fabs(a - f);
    if (std::fabs(f) > 0.0) d.relative = d.absolute / f;
    return d;
}

struct CheckSource {
    const FitVector* fit;
    const ParameterDescriptor* descriptors;
    const double* analytic;
};

// What a check table reads, or a null fit when any of it is missing.
CheckSource sourceOf(const EngineState* state, const TableRequest* request)
{
    CheckSource s{};
    const FitVector* fit = state->fitVector;
    if (!request->argument || !fit || !fit->values || state->workerCount < 1 || !state->workers[0]->workspace)
        return s;
    s.descriptors = state->workers[0]->workspace->parameterInfo;
    if (!s.descriptors) return s;
    s.analytic = static_cast<const double*>(request->argument);
    s.fit = fit;
    return s;
}

void setDouble(TableColumn* column, double value)
{
    if (column && column->ops && column->ops->setValues) column->ops->setValues(column, &value, 1);
}

void setTypedDouble(TableColumn* column, double value)
{
    if (column && column->ops && column->ops->setTyped) column->ops->setTyped(column, CELL_DOUBLE, &value);
}

void setLabel(TableColumn* column, const char16_t* text, int64_t length)
{
    if (column && column->ops && column->ops->setText && text) column->ops->setText(column, text, length);
}

// The value and deviation columns both checks end with.
struct ValueColumns {
    TableColumn* analytic;
    TableColumn* difference;
    TableColumn* absolute;  // null in the final gradient check
    TableColumn* relative;
};

bool addValueColumns(EngineInstance* instance, Table* table, uint32_t analyticLabel, bool deviations,
                     ValueColumns* columns)
{
    columns->analytic = tabAddColumn(instance, table, u"Analytic", msgStatus(analyticLabel), COL_DOUBLE, kDoubleWidth);
    columns->difference =
        tabAddColumn(instance, table, u"FiniteDiff", msgStatus(VARNIX_Col_FDGrad), COL_DOUBLE, kDoubleWidth);
    if (!columns->analytic || !columns->difference) return false;
    if (!deviations) return true;
    columns->absolute =
        tabAddColumn(instance, table, u"AbsDev", msgStatus(VARNIX_Col_AbsDev), COL_TEXT, kDeviationWidth);
    columns->relative =
        tabAddColumn(instance, table, u"RelDev", msgStatus(VARNIX_Col_RelDev), COL_TEXT, kDeviationWidth);
    return columns->absolute && columns->relative;
}

void setValueCells(const ValueColumns& columns, double a, double f)
{
    setDouble(columns.analytic, a);
    setDouble(columns.difference, f);
    if (!columns.absolute) return;
    const Deviation d = deviationOf(a, f);
    setTypedDouble(columns.absolute, d.absolute);
    setTypedDouble(columns.relative, d.relative);
}

// "label, component" of a parameter in the state's text buffer, cut at its end.
void setParameterWithComponent(EngineState* state, TableColumn* column, const ParameterDescriptor& p)
{
    int64_t length = 0;
    const Status s = engFormatLocalized(state->locale, u"%.*s, %d", 0, state->textBuffer, TEXT_BUFFER_UNITS - 1,
                                        &length, p.label ? static_cast<int>(p.labelLength) : 0,
                                        p.label ? p.label : u"", p.component + 1);
    if (s != 0 && s != HOST_BUFFER_TOO_SMALL) length = 0;
    state->textLength = length < 0 ? 0 : length > TEXT_BUFFER_UNITS - 1 ? TEXT_BUFFER_UNITS - 1 : length;
    setLabel(column, state->textBuffer, state->textLength);
}

}  // namespace

Table* tabGradientCheck(EngineInstance* instance, const TableRequest* request)
{
    EngineState* state = instance->state;
    const CheckSource source = sourceOf(state, request);
    if (!source.fit || !source.fit->gradient) return nullptr;
    const bool deviations = request->tableId != msgStatus(VARNIX_Check_PostGradient);

    Table* table = tabCreateTable(instance, u"GradientCheck", request->tableId);
    if (!table) return nullptr;
    TableColumn* parameter = tabAddColumn(instance, table, u"Parameter", msgStatus(VARNIX_Col_Parameter), COL_TEXT,
                                          state->parameterLabelWidth);
    TableColumn* estimate =
        tabAddColumn(instance, table, u"Estimate", msgStatus(VARNIX_Col_CurEst), COL_DOUBLE, kDoubleWidth);
    ValueColumns values{};
    if (!parameter || !estimate || !addValueColumns(instance, table, VARNIX_Col_AnGrad, deviations, &values))
        return tabGiveUp(instance, &table);

    const FitVector* fit = source.fit;
    for (int32_t i = 0; i < fit->parameterCount; ++i) {
        const ParameterDescriptor& p = source.descriptors[i];
        setLabel(parameter, p.label, p.labelLength);
        setDouble(estimate, fit->values[i]);
        setValueCells(values, source.analytic[i], fit->gradient[i]);
        if (table->ops->commitRow) table->ops->commitRow(table);
    }
    return table;
}

Table* tabHessianCheck(EngineInstance* instance, const TableRequest* request)
{
    EngineState* state = instance->state;
    const CheckSource source = sourceOf(state, request);
    const double* difference = engOptimizerMatrix(state);
    if (!source.fit || !difference) return nullptr;

    Table* table = tabCreateTable(instance, u"HessianCheck", request->tableId);
    if (!table) return nullptr;
    const int64_t width = state->parameterLabelWidth + kComponentSuffixWidth;
    const uint32_t label = msgStatus(VARNIX_Col_Parameter);
    TableColumn* first = tabAddColumn(instance, table, u"Parameter", label, COL_TEXT, width);
    TableColumn* second = tabAddColumn(instance, table, u"Parameter1", label, COL_TEXT, width);
    ValueColumns values{};
    if (!first || !second || !addValueColumns(instance, table, VARNIX_Col_AnHess, true, &values))
        return tabGiveUp(instance, &table);

    const int32_t n = source.fit->parameterCount;
    int64_t k = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j, ++k) {
            setParameterWithComponent(state, first, source.descriptors[i]);
            setParameterWithComponent(state, second, source.descriptors[j]);
            setValueCells(values, source.analytic[k], difference[k]);
            if (table->ops->commitRow) table->ops->commitRow(table);
        }
    return table;
}
