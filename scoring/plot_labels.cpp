// Component labels of the plots: a component's model label with the values of its
// parameters, formatted with the locale's conventions and stored as 8-bit text in the
// plot's own pool.
#include "engine/models.h"
#include "engine/options.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/missing.h"
#include "likelihood/links.h"
#include "scoring/scoring.h"

namespace {

// The locale's formatNumber: the width of a label's number and its flag word.
constexpr int32_t kLabelNumberWidth = 4;
constexpr uint32_t kLabelNumberFlags = 0x800;

// Which values a density-plot label shows for a distribution: the inverse link of the
// intercept, and the scale parameter as stored.
struct LabelValues {
    bool mean;
    bool scale;
};

LabelValues densityLabelValues(uint32_t code)
{
    switch (code) {
        case DIST_NORMAL:
        case DIST_GAMMA:
        case DIST_INVERSE_GAUSSIAN:
        case DIST_LOGNORMAL:
        case DIST_BETA:
        case DIST_TRUNCATED_NORMAL:
        case DIST_T:
        case DIST_WEIBULL:
        case DIST_FOLDED_NORMAL:
        case DIST_TRUNCATED_GAMMA:
        case DIST_TRUNCATED_LOGNORMAL:
        case DIST_TRUNCATED_WEIBULL: return {true, true};
        case DIST_EXPONENTIAL:
        case DIST_TRUNCATED_EXPONENTIAL: return {true, false};
        default: return {false, false};  // the constant, the uniform, the inverse gamma
    }
}

}  // namespace

int64_t scrFormatLabelValue(Locale* locale, double value, char16_t* field)
{
    if (engIsMissing(value) || !locale || !locale->formatNumber) return 0;
    int64_t length = 0;
    engFillWide(field, u' ', static_cast<uint64_t>(SCR_LABEL_VALUE_UNITS));
    if (locale->formatNumber(locale, value, kLabelNumberWidth, 0, kLabelNumberFlags, field, SCR_LABEL_VALUE_UNITS,
                             &length) != 0)
        return 0;
    if (length < 0 || length > SCR_LABEL_VALUE_UNITS) length = SCR_LABEL_VALUE_UNITS;
    int64_t text = 0;
    engJustifyField(field, static_cast<uint64_t>(length), 'l', &text, nullptr);
    return text;
}

char* scrDensityLabel(EngineState* state, Pool* pool, const ComponentBlock* block)
{
    const ModelRecord* m = block->model;
    const ModelSpec& spec = m->spec;
    const char* name = spec.label ? spec.label : "";
    const int nameLength = spec.label ? static_cast<int>(spec.labelLength) : 0;

    char16_t first[SCR_LABEL_VALUE_UNITS], second[SCR_LABEL_VALUE_UNITS];
    int64_t n1 = 0, n2 = 0;
    const double* beta = state->fitVector ? state->fitVector->values : nullptr;
    // A label given in the model statement stands alone.
    if (beta && !(nameLength > 0 && m->labelGiven)) {
        const LabelValues shown = densityLabelValues(spec.dist);
        const double epsilon = state->options.tolerances->epsilon;
        if (shown.mean) n1 = scrFormatLabelValue(state->locale, likInverseLink(m, beta[block->meanOffset], epsilon), first);
        if (shown.scale) n2 = scrFormatLabelValue(state->locale, beta[block->scaleOffset], second);
    }

    char16_t* out = state->textBuffer;
    const int64_t room = TEXT_BUFFER_UNITS - 1;
    int64_t length = 0;
    Status status = 0;
    if (n1 == 0)
        status = engFormatLocalized(state->locale, u"%.*hs, k=%d", 0, out, room, &length, nameLength, name,
                                    block->blockNumber + 1);
    else if (n2 == 0)
        status = engFormatLocalized(state->locale, u"%.*hs(%.*s)", 0, out, room, &length, nameLength, name,
                                    static_cast<int>(n1), first);
    else
        status = engFormatLocalized(state->locale, u"%.*hs(%.*s,%.*s)", 0, out, room, &length, nameLength, name,
                                    static_cast<int>(n1), first, static_cast<int>(n2), second);
    if (status != 0 || length <= 0) return nullptr;
    state->textLength = length > room ? room : length;
    return engEncodeText(state, pool, out, state->textLength, nullptr);
}
