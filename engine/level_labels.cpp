// The label of one level of an effect: the effect's name, a blank, and the formatted
// values of its classification variables at that level, left-justified and separated
// by one blank ("A*B 1 2"). The text goes to the state's text buffer.
#include "engine/level_labels.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/state.h"
#include "host/data_source.h"

namespace {

// The entry of a classification variable of the effect, as the first model's list
// holds it: every model reads its level tables through the first model's entries. A
// variable the first model does not use keeps the model's own entry.
const ClassVariableEntry* classEntry(const EngineState* state, const ModelRecord* model, int32_t index)
{
    const EffectTable* effects = model->spec.design ? model->spec.design->effects : nullptr;
    ClassVariableEntry* entry = effects && effects->classEntries ? effects->classEntries[index] : nullptr;
    const ModelRecord* first = state->modelsHead;
    if (!entry || model == first) return entry;
    const EffectTable* firstEffects = first && first->spec.design ? first->spec.design->effects : nullptr;
    ClassVariableList* list = firstEffects ? firstEffects->classTable : nullptr;
    const ClassVariableEntry* shared = list && list->lookup ? list->lookup(list, entry, 1) : nullptr;
    return shared ? shared : entry;
}

// The formatted value of the variable at its level `level`, or null when the level
// lies outside its table.
const char* formattedValue(const VariableInfo* variable, int32_t level)
{
    const LevelTable* table = variable->levelTable;
    if (level < 0 || level >= table->levelCount || !table->formattedValues) return nullptr;
    const int32_t position = table->levelPosition ? table->levelPosition[level] : level;
    if (position < 0 || position >= table->levelCount) return nullptr;
    return table->formattedValues + int64_t{position} * variable->formattedWidth;
}

}  // namespace

int64_t mleFormatLevelLabel(EngineState* state, ModelRecord* model, const DesignEffect* effect, int32_t level)
{
    state->textLength = 0;
    if (!effect || level < 0 || level >= effect->levelCount) return 0;
    char16_t* buffer = state->textBuffer;
    const int64_t head = int64_t{effect->nameLength} + 1;
    if (!buffer || effect->nameLength < 0 || head > TEXT_BUFFER_UNITS) return 0;
    engFillWide(buffer, u' ', static_cast<uint64_t>(head));
    engCopyBytes(effect->name, buffer, sizeof(char16_t) * static_cast<uint64_t>(effect->nameLength));
    int64_t length = head;
    int64_t width = head;
    int64_t room = TEXT_BUFFER_UNITS - head;

    const int32_t n = effect->classCount;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t index = effect->classIndexes ? effect->classIndexes[k] : -1;
        if (index == -1) continue;
        const ClassVariableEntry* entry = classEntry(state, model, index);
        const VariableInfo* variable = entry ? entry->variable : nullptr;
        if (!variable || !variable->levelTable) continue;
        const int32_t w = variable->formattedWidth;
        const int32_t* levels = effect->levelIndexes;
        const char* value = levels ? formattedValue(variable, levels[k + int64_t{n} * level]) : nullptr;
        Transcoder* decoder = state->decoder;
        int64_t bytes = 0;
        if (!value || !decoder || w < 0 ||
            decoder->transcode(decoder, value, w, buffer + length, room * 2, &bytes, 0) != 0) {
            state->textLength = 0;
            return 0;
        }
        int64_t units = 0;
        engJustifyField(buffer + length, static_cast<uint64_t>(bytes / 2), 'l', &units, nullptr);
        length += units;
        width += w + units;
        room -= units;
        if (k == n - 1) continue;
        if (room < 1) break;
        buffer[length++] = u' ';
        width += 1;
        room -= 1;
    }
    state->textLength = length;
    return width;
}
