// Component labels of the plots: a component's model label with the values of its
// parameters, each named as the tables and the distribution table name it ("Normal(Mean=
// 26.8, Variance=6.09)"), formatted with the locale's conventions and stored as 8-bit
// text in the plot's own pool.
#include <algorithm>
#include <cstdlib>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/options.h"
#include "engine/parameter_descriptor.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/instance.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "scoring/scoring.h"

namespace {

// The locale's formatNumber: the width of a label's number (the least; see
// scrFormatLabelValue) and its flag word.
constexpr int32_t kLabelNumberWidth = 4;
constexpr uint32_t kLabelNumberFlags = 0x800;
// Significant digits a label's number shows at least, unless it shows the value exactly.
constexpr int kLabelDigits = 2;
// UTF-16 units of the field a parameter's name is formatted into.
constexpr int64_t kLabelNameUnits = 32;

// Whether the field's text shows `value`: the value itself, or a number of at least
// kLabelDigits significant digits. A text that is no number (a field of '*') does not.
bool showsValue(const char16_t* field, int64_t length, double value)
{
    char text[SCR_LABEL_VALUE_UNITS + 1];
    int64_t n = 0;
    int digits = 0;
    bool mantissa = true;
    for (int64_t i = 0; i < length; ++i) {
        const char16_t c = field[i];
        if (c == u' ') continue;
        if (c > 0x7F) return true;  // a locale's own digits: taken as written
        if (c == u'E' || c == u'e') mantissa = false;
        if (mantissa && c >= u'0' && c <= u'9' && (digits > 0 || c != u'0')) ++digits;
        text[n++] = c == u',' ? '.' : static_cast<char>(c);  // either decimal mark
    }
    text[n] = 0;
    char* end = nullptr;
    const double shown = std::strtod(text, &end);
    if (n == 0 || end != text + n) return false;
    return shown == value || digits >= kLabelDigits;
}

// Which values a label shows for a distribution, read from its properties: the mean
// values (the density plot's the inverse link of the intercept, the fit plot's the raw
// mean parameters) where the response has them (a continuous response or a count;
// neither the uniform, the constant, a cluster or category code nor a prior-only code
// does), and the scale parameter as stored where the distribution has one.
struct LabelValues {
    bool mean;
    bool scale;
};

LabelValues labelValues(uint32_t code)
{
    const DistributionInfo* d = engDistribution(code);
    const bool kindShown = d->response == RESPONSE_CONTINUOUS || d->response == RESPONSE_COUNT;
    const bool mean = kindShown && !d->cluster && !d->priorOnly && d->variance != VARIANCE_UNIFORM;
    return {mean, mean && d->hasScale != 0};
}

}  // namespace

bool scrModelHasCovariates(const ModelRecord* m)
{
    const DesignInfo* design = m->spec.design;
    if (m->offsetVariable || (design && design->offsetVariable)) return true;
    const EffectTable* effects = design ? design->effects : nullptr;
    for (const EffectNode* e = effects ? effects->firstEffect : nullptr; e; e = e->next)
        if (e->continuousCount > 0 || e->classCount > 0) return true;
    return false;
}

const ComponentBlock* scrComponentFirstBlock(const ThreadWorkspace* workspace, int32_t j)
{
    for (int32_t b = 0; workspace->blocks && b < workspace->blockCount; ++b)
        if (workspace->blocks[b].blockNumber == j && workspace->blocks[b].category == 0) return &workspace->blocks[b];
    return nullptr;
}

int64_t scrFormatLabelValue(Locale* locale, double value, char16_t* field)
{
    if (engIsMissing(value) || !locale || !locale->formatNumber) return 0;
    // The label's width first; a value that width cannot show (the locale writes '*',
    // or keeps a single digit: 12135 as "1E4") takes the narrowest wider field that can.
    for (int32_t width = kLabelNumberWidth; width <= SCR_LABEL_VALUE_UNITS; ++width) {
        int64_t length = 0;
        engFillWide(field, u' ', static_cast<uint64_t>(SCR_LABEL_VALUE_UNITS));
        if (locale->formatNumber(locale, value, width, 0, kLabelNumberFlags, field, SCR_LABEL_VALUE_UNITS, &length) != 0)
            return 0;
        if (length < 0 || length > SCR_LABEL_VALUE_UNITS) length = SCR_LABEL_VALUE_UNITS;
        if (width < SCR_LABEL_VALUE_UNITS && !showsValue(field, length, value)) continue;
        int64_t text = 0;
        engJustifyField(field, static_cast<uint64_t>(length), 'l', &text, nullptr);
        return text;
    }
    return 0;
}

namespace {

// A label's texts beside the name: each null when absent.
struct LabelText {
    const char16_t* text = nullptr;
    int64_t length = 0;

    void set(const char16_t* t, int64_t n)
    {
        text = t && n > 0 ? t : nullptr;
        length = text ? n : 0;
    }
    bool present() const { return text != nullptr; }
    int width() const { return static_cast<int>(length); }
};

// A number of a label into its own field, as the text beside the name.
struct LabelNumber : LabelText {
    char16_t field[SCR_LABEL_VALUE_UNITS];
    void format(Locale* locale, double value) { set(field, scrFormatLabelValue(locale, value, field)); }
};

// The name of a parameter as the catalog gives it (message `number`), in a field of
// its own.
struct LabelName : LabelText {
    char16_t field[kLabelNameUnits];
    void format(EngineState* state, uint32_t number)
    {
        int64_t length = 0;
        if (number == 0 || engFormatMessage(state->journal, msgStatus(number), field, kLabelNameUnits, &length) != 0)
            length = 0;
        set(field, std::clamp<int64_t>(length, 0, kLabelNameUnits));
    }
};

// One text of a label's parentheses: a parameter's value with its name ("Variance=6.09"),
// or a text alone (no name). Absent without a value.
struct LabelPart {
    LabelText name;
    const LabelText* value = nullptr;
};

// Appends `count` units of `text` to `out` (`room` units) at `*length`; false when they
// do not fit.
bool append(char16_t* out, int64_t room, int64_t* length, const char16_t* text, int64_t count)
{
    if (count < 0 || *length + count > room) return false;
    for (int64_t i = 0; i < count; ++i) out[*length + i] = text[i];
    *length += count;
    return true;
}

// The label of the block's component from its model's name and its parts, in the
// state's text buffer, then as 8-bit text of `pool`: without a part present the name
// and the component's number, else the name with the parts in parentheses, separated
// by commas.
char* encodeLabel(EngineState* state, Pool* pool, const ComponentBlock* block, const char* name, int nameLength,
                  const LabelPart* parts, int count)
{
    char16_t inner[TEXT_BUFFER_UNITS];
    const int64_t innerRoom = TEXT_BUFFER_UNITS - 1;
    int64_t innerLength = 0;
    bool fits = true;
    for (int i = 0; i < count; ++i) {
        const LabelPart& p = parts[i];
        if (!p.value || !p.value->present()) continue;
        if (innerLength > 0) fits = fits && append(inner, innerRoom, &innerLength, u", ", 2);
        if (p.name.present())
            fits = fits && append(inner, innerRoom, &innerLength, p.name.text, p.name.length) &&
                   append(inner, innerRoom, &innerLength, u"=", 1);
        fits = fits && append(inner, innerRoom, &innerLength, p.value->text, p.value->length);
    }
    if (!fits) return nullptr;
    char16_t* out = state->textBuffer;
    const int64_t room = TEXT_BUFFER_UNITS - 1;
    int64_t length = 0;
    Status status = 0;
    if (innerLength == 0)
        status = engFormatLocalized(state->locale, u"%.*hs, k=%d", 0, out, room, &length, nameLength, name,
                                    block->blockNumber + 1);
    else
        status = engFormatLocalized(state->locale, u"%.*hs(%.*s)", 0, out, room, &length, nameLength, name,
                                    static_cast<int>(innerLength), inner);
    if (status != 0 || length <= 0) return nullptr;
    state->textLength = length > room ? room : length;
    return engEncodeText(state, pool, out, state->textLength, nullptr);
}

// The model's label, and whether its parameter values follow it: not when the label
// was given in the model statement.
struct ModelName {
    const char* text;
    int length;
    bool values;
};

ModelName modelName(const ModelRecord* m)
{
    const ModelSpec& spec = m->spec;
    const int length = spec.label ? static_cast<int>(spec.labelLength) : 0;
    return {spec.label ? spec.label : "", length, !(length > 0 && m->labelGiven)};
}

}  // namespace

char* scrDensityLabel(EngineState* state, Pool* pool, const ComponentBlock* block)
{
    const ModelRecord* m = block->model;
    const ModelName name = modelName(m);
    LabelNumber mean, scale;
    LabelPart parts[2];
    const double* beta = state->fitVector ? state->fitVector->values : nullptr;
    // A component whose mean moves with covariates has no one mean to show: its
    // intercept is the mean at covariates of 0, which no observation need have.
    if (beta && name.values && !scrModelHasCovariates(m)) {
        const LabelValues shown = labelValues(m->spec.dist);
        const DistributionInfo* d = engDistribution(m->spec.dist);
        const double epsilon = state->options.tolerances->epsilon;
        LabelName meanName, scaleName;
        if (shown.mean) {
            mean.format(state->locale, likInverseLink(m, beta[block->meanOffset], epsilon));
            meanName.format(state, d->meanName);
            parts[0] = {meanName, &mean};
        }
        if (shown.scale) {
            scale.format(state->locale, beta[block->scaleOffset]);
            scaleName.format(state, d->scaleName);
            parts[1] = {scaleName, &scale};
        }
        return encodeLabel(state, pool, block, name.text, name.length, parts, 2);
    }
    return encodeLabel(state, pool, block, name.text, name.length, parts, 0);
}

char* scrFitPlotLabel(EngineState* state, Pool* pool, const ComponentBlock* block)
{
    const ModelRecord* m = block->model;
    const ModelName name = modelName(m);
    const LabelValues shown = labelValues(m->spec.dist);
    const FitVector* fit = state->fitVector;
    LabelText response;
    LabelNumber values[3];
    LabelName scaleName;
    LabelPart parts[4];
    if (fit && fit->values && name.values && shown.mean) {
        const auto parameter = [fit](int32_t i) {
            return i >= 0 && i < fit->parameterCount ? fit->values[i] : MISSING_DOT;
        };
        // A mean parameter is named as the tables name it: its effect.
        const auto named = [state](int32_t i) {
            LabelText t;
            const WorkerContext* w = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
            const ThreadWorkspace* ws = w ? w->workspace : nullptr;
            if (ws && ws->parameterInfo && i >= 0 && i < ws->parameterCount)
                t.set(ws->parameterInfo[i].label, ws->parameterInfo[i].labelLength);
            return t;
        };
        const bool twoMeans = block->meanParams > 1;
        const DesignInfo* design = m->spec.design;
        const ResponseList* responses = design ? design->responseList : nullptr;
        // A response given as events/trials leads with its name.
        if (m->spec.dist == DIST_BINOMIAL && responses && responses->name && responses->nameLength > 0) {
            response.set(responses->name, responses->nameLength);
            parts[0] = {LabelText{}, &response};
        }
        values[0].format(state->locale, parameter(block->meanOffset));
        parts[1] = {named(block->meanOffset), &values[0]};
        if (twoMeans) {
            values[1].format(state->locale, parameter(block->meanOffset + 1));
            parts[2] = {named(block->meanOffset + 1), &values[1]};
        }
        if (shown.scale && m->hasScale) {
            values[2].format(state->locale, parameter(block->scaleOffset));
            scaleName.format(state, engDistribution(m->spec.dist)->scaleName);
            parts[3] = {scaleName, &values[2]};
        }
    }
    return encodeLabel(state, pool, block, name.text, name.length, parts, 4);
}
