// Designs of the CSV data source: effects from their names, the design columns, and
// the expansion of the current observation into a design row.
#include <algorithm>
#include <cstring>
#include <utility>

#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "minihost/data_source/internal.h"
#include "minihost/minihost.h"

namespace mh::ds {

namespace {

constexpr int64_t MOST_EFFECT_COLUMNS = 100000;

struct HostEffect {
    EffectNode node{};
    std::u16string name;
    std::vector<HostVariable*> continuous;  // in the order the name gives them
    std::vector<HostVariable*> classes;
    std::vector<int32_t> strides;           // of each classification variable within the effect level
    std::vector<int32_t> levelIndexes;      // levelCount × classes.size()
    std::vector<int32_t> continuousIndexes;
    std::vector<int32_t> classIndexes;
    std::vector<ClassVariableEntry*> continuousEntries;
    std::vector<ClassVariableEntry*> classEntries;
    std::vector<int32_t> key;               // the effect's variables, for finding an effect named twice
};

// What loading a design reads for every observation, laid out as steps whenever the
// design is laid out: its responses, its weight, frequency, trials and offset
// variables, and its effects by shape. An effect without variables (the intercept)
// always has level 0 and value 1; an effect of one continuous variable has that
// variable's value; any other effect reads the lists of its own record. A load is then
// a walk over the steps, each reading the address it names: the steps nearly every
// design has (the intercept, continuous effects, numeric responses) from a list per
// kind, without a test of the kind, the others from a list of their own. Whether a
// response is a classification variable is settled when the file is read, before any
// design exists.
enum class LoadKind : uint8_t {
    RESPONSE,        // a numeric response
    LEVEL_RESPONSE,  // a classification response
    WEIGHT,
    FREQUENCY,
    TRIALS,
    OFFSET,
    INTERCEPT,
    CONTINUOUS,      // one continuous variable
    GENERAL,         // classification variables or several continuous ones
};

struct LoadStep {
    LoadKind kind;
    int32_t column;                // the row position the step writes (effects, responses)
    const VariableInfo* variable;  // the variable the step reads, if one
    HostEffect* effect;            // the effect the step sets, if one
};

}  // namespace

struct HostDesign {
    DesignInfo info{};  // first: the engine sees a DesignInfo
    EffectTable table{};
    ClassVariableList classList{};
    ResponseList responseList{};
    std::u16string name;
    std::string formula;  // as the host wrote it (createModelDesign), for messages; may be empty
    std::u16string responseName;
    std::vector<VariableInfo*> responses;
    std::vector<std::unique_ptr<HostEffect>> effects;
    std::vector<ClassVariableEntry*> continuousEntries;
    std::vector<ClassVariableEntry*> classEntries;
    std::vector<DesignVariable> variables;
    std::vector<double> row;
    std::vector<double> staged;       // the expanded row of the last load, for the expand that follows it
    uint64_t loadedStamp = 0;         // the source's stamp at the last load; 0: none since laid out
    std::vector<LoadStep> intercepts;  // the steps nearly every design has, one list per kind
    std::vector<LoadStep> continuous;
    std::vector<LoadStep> numericResponses;
    std::vector<LoadStep> otherLoad;   // every other step
};

void DesignDeleter::operator()(HostDesign* design) const { delete design; }

namespace {

// Newest first: a source that served many instances keeps every design it made, and
// the rows are walked through the designs made last, several times per row.
HostDesign* designOf(HostDataSource& ds, DesignInfo* info)
{
    for (auto d = ds.designs.rbegin(); d != ds.designs.rend(); ++d)
        if (&(*d)->info == info) return d->get();
    return nullptr;
}

std::string designName(const HostDesign& d) { return d.name.empty() ? "the model" : "the model " + narrow(d.name); }

std::string describe(const HostDesign& d, const std::string& effect)
{
    return "the effect \"" + effect + "\" of " + designName(d);
}

// Position of an entry in a design-wide array, added when new.
int32_t indexIn(std::vector<ClassVariableEntry*>& entries, ClassVariableEntry* entry)
{
    auto it = std::find(entries.begin(), entries.end(), entry);
    if (it == entries.end()) it = entries.insert(entries.end(), entry);
    return static_cast<int32_t>(it - entries.begin());
}

const int32_t* dataOrNull(const std::vector<int32_t>& v) { return v.empty() ? nullptr : v.data(); }

ClassVariableEntry* lookupEntry(ClassVariableList* list, ClassVariableEntry* other, int32_t)
{
    if (!list || !other) return nullptr;
    for (int32_t i = 0; i < list->count; ++i)
        if (list->entries[i] == other) return other;
    return nullptr;
}

void addDesignVariable(HostDesign& d, uint32_t kind, HostVariable& v)
{
    for (const DesignVariable& known : d.variables)
        if (known.variable == &v.info && known.kind == kind) return;
    d.variables.push_back(DesignVariable{kind, 0, v.wideName.c_str(), static_cast<int64_t>(v.wideName.size()), &v.info});
}

// The design's load steps, from its responses, roles and effects as laid out: the
// steps of nearly every design in a list per kind, the others in one more.
void layOutLoad(HostDesign& d)
{
    std::vector<LoadStep> steps;
    int32_t position = d.info.columnCount;
    for (const VariableInfo* r : d.responses)
        steps.push_back({r->levelized ? LoadKind::LEVEL_RESPONSE : LoadKind::RESPONSE, position++, r, nullptr});
    const std::pair<LoadKind, const VariableInfo*> roles[] = {{LoadKind::WEIGHT, d.info.weightVariable},
                                                              {LoadKind::FREQUENCY, d.info.frequencyVariable},
                                                              {LoadKind::TRIALS, d.info.trialsVariable},
                                                              {LoadKind::OFFSET, d.info.offsetVariable}};
    for (const auto& [kind, variable] : roles)
        if (variable) steps.push_back({kind, 0, variable, nullptr});
    for (auto& e : d.effects) {
        LoadKind kind = LoadKind::GENERAL;
        const VariableInfo* variable = nullptr;
        if (e->classes.empty() && e->continuous.empty()) {
            kind = LoadKind::INTERCEPT;
        } else if (e->classes.empty() && e->continuous.size() == 1) {
            kind = LoadKind::CONTINUOUS;
            variable = &e->continuous.front()->info;
        }
        steps.push_back({kind, e->node.firstColumn, variable, e.get()});
    }
    d.intercepts.clear();
    d.continuous.clear();
    d.numericResponses.clear();
    d.otherLoad.clear();
    for (const LoadStep& step : steps) {
        switch (step.kind) {
            case LoadKind::INTERCEPT: d.intercepts.push_back(step); break;
            case LoadKind::CONTINUOUS: d.continuous.push_back(step); break;
            case LoadKind::RESPONSE: d.numericResponses.push_back(step); break;
            default: d.otherLoad.push_back(step); break;
        }
    }
}

// Sets every pointer, count and column of the design from its effects.
void relink(HostDataSource& ds, HostDesign& d)
{
    d.continuousEntries.clear();
    d.classEntries.clear();
    d.variables.clear();
    for (VariableInfo* r : d.responses)
        if (HostVariable* v = madeVariable(ds, r->variableIndex)) addDesignVariable(d, DESIGN_VARIABLE_RESPONSE, *v);
    int32_t column = 0;
    EffectNode* previous = nullptr;
    for (auto& e : d.effects) {
        e->continuousIndexes.clear();
        e->classIndexes.clear();
        for (HostVariable* v : e->continuous) {
            e->continuousIndexes.push_back(indexIn(d.continuousEntries, &v->entry));
            addDesignVariable(d, DESIGN_VARIABLE_EFFECT, *v);
        }
        for (HostVariable* v : e->classes) {
            e->classIndexes.push_back(indexIn(d.classEntries, &v->entry));
            addDesignVariable(d, DESIGN_VARIABLE_EFFECT, *v);
        }
        EffectNode& n = e->node;
        n.firstColumn = column;
        column += n.effectColumns;
        n.continuousIndexes = dataOrNull(e->continuousIndexes);
        n.classIndexes = dataOrNull(e->classIndexes);
        n.next = nullptr;
        if (previous) previous->next = &n;
        previous = &n;
    }

    d.classList.count = static_cast<int32_t>(d.classEntries.size());
    d.classList.entries = d.classEntries.data();
    d.classList.lookup = lookupEntry;
    EffectTable& t = d.table;
    t.classTable = d.classEntries.empty() ? nullptr : &d.classList;
    t.firstEffect = d.effects.empty() ? nullptr : &d.effects.front()->node;
    t.continuousEntryCount = static_cast<int32_t>(d.continuousEntries.size());
    t.continuousEntries = d.continuousEntries.data();
    t.classEntries = d.classEntries.data();

    DesignInfo& info = d.info;
    info.effectCount = static_cast<int32_t>(d.effects.size());
    info.columnCount = column;
    info.rowCount = ds.observationCount;
    info.variableCount = static_cast<int32_t>(d.variables.size());
    info.variables = d.variables.data();
    info.effects = &d.table;
    d.row.assign(static_cast<size_t>(column + info.responseCount), 0.0);
    d.staged.assign(d.row.size(), 0.0);
    d.loadedStamp = 0;
    info.row = d.row.data();
    if (info.boundRow) *info.boundRow = info.row;
    layOutLoad(d);
}

// The levels of a classification effect: every combination of its variables' levels,
// the last variable varying fastest.
bool layOutLevels(HostDataSource& ds, const HostDesign& d, HostEffect& e, const std::string& text)
{
    const size_t n = e.classes.size();
    int64_t levels = 1;
    e.strides.assign(n, 1);
    for (size_t k = n; k-- > 0;) {
        e.strides[k] = static_cast<int32_t>(levels);
        levels *= e.classes[k]->levels.levelCount;
        if (levels > MOST_EFFECT_COLUMNS) {
            report(ds, SEV_ERROR, where(ds, 0) + describe(d, text) + " has more than " +
                                      std::to_string(MOST_EFFECT_COLUMNS) + " columns.");
            return false;
        }
    }
    e.levelIndexes.resize(static_cast<size_t>(levels) * n);
    for (int64_t level = 0; level < levels; ++level)
        for (size_t k = 0; k < n; ++k)
            e.levelIndexes[static_cast<size_t>(level) * n + k] =
                static_cast<int32_t>(level / e.strides[k] % e.classes[k]->levels.levelCount);
    e.node.levelCount = static_cast<int32_t>(levels);
    e.node.effectColumns = n ? static_cast<int32_t>(levels) : 1;
    return true;
}

// Reads an effect name: "Intercept" or variable names joined by '*'.
std::unique_ptr<HostEffect> makeEffect(HostDataSource& ds, const HostDesign& d, std::string text)
{
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    auto e = std::make_unique<HostEffect>();
    std::string display;
    if (sameName(text, "Intercept")) {
        e->node.kind = EFFECT_INTERCEPT;
        e->key = {-1};
        display = "Intercept";
    } else {
        size_t from = 0;
        for (;;) {
            const size_t star = text.find('*', from);
            std::string term = text.substr(from, star == std::string::npos ? std::string::npos : star - from);
            term.erase(0, term.find_first_not_of(" \t"));
            term.erase(term.find_last_not_of(" \t") + 1);
            HostVariable* v = term.empty() ? nullptr : findByName(ds, term);
            if (term.empty()) {
                report(ds, SEV_ERROR, where(ds, 0) + describe(d, text) + " has an empty term.");
                return nullptr;
            }
            if (!v) {
                // Named by the formula the user wrote, when the host gave it: the effect
                // alone would repeat the variable.
                const std::string named =
                    d.formula.empty() ? describe(d, text) : "the formula of the model '" + d.formula + "'";
                report(ds, SEV_ERROR, where(ds, 1) + named + " names " + term +
                                          ", which is not a variable of the file" + nearestVariables(ds, term) + ".");
                return nullptr;
            }
            if (v->levelized()) {
                if (std::find(e->classes.begin(), e->classes.end(), v) != e->classes.end()) {
                    report(ds, SEV_ERROR, where(ds, 0) + describe(d, text) + " uses the classification variable " +
                                              v->name + " twice.");
                    return nullptr;
                }
                e->classes.push_back(v);
            } else if (v->numeric()) {
                e->continuous.push_back(v);
            } else {
                reportNotNumeric(ds, *v, "a continuous effect");
                return nullptr;
            }
            display += (display.empty() ? "" : "*") + v->name;
            if (star == std::string::npos) break;
            from = star + 1;
        }
        e->node.kind = e->classes.empty() ? EFFECT_CONTINUOUS : e->continuous.empty() ? EFFECT_CLASS : EFFECT_MIXED;
        for (HostVariable* v : e->continuous) e->key.push_back(v->info.variableIndex);
        std::sort(e->key.begin(), e->key.end());
        e->key.push_back(-2);  // separates the continuous from the classification variables
        std::vector<int32_t> classKey;
        for (HostVariable* v : e->classes) classKey.push_back(v->info.variableIndex);
        std::sort(classKey.begin(), classKey.end());
        e->key.insert(e->key.end(), classKey.begin(), classKey.end());
    }
    if (!layOutLevels(ds, d, *e, text)) return nullptr;
    e->name = widen(display);
    for (HostVariable* v : e->continuous) e->continuousEntries.push_back(&v->entry);
    for (HostVariable* v : e->classes) e->classEntries.push_back(&v->entry);
    EffectNode& n = e->node;
    n.name = e->name.c_str();
    n.nameLength = static_cast<int32_t>(e->name.size());
    n.continuousCount = static_cast<int32_t>(e->continuous.size());
    n.classCount = static_cast<int32_t>(e->classes.size());
    n.continuousEntries = e->continuousEntries.empty() ? nullptr : e->continuousEntries.data();
    n.classEntries = e->classEntries.empty() ? nullptr : e->classEntries.data();
    n.levelIndexes = dataOrNull(e->levelIndexes);
    n.currentLevel = -1;
    n.currentValue = MISSING_DOT;
    return e;
}

// Where a load reads the variables: the records of the current observation, which it
// also leaves its effects' current levels and values in, or one row of the columns,
// read without changing any record (several threads may read rows at once).
struct CurrentRow {
    static constexpr bool setsEffects = true;
    double value(const VariableInfo* v) const { return v->value; }
    int32_t level(const VariableInfo* v) const { return v->levelIndex; }
};

struct StoredRow {
    static constexpr bool setsEffects = false;
    const HostDataSource* ds;
    size_t row;
    const HostVariable& of(const VariableInfo* v) const { return *madeVariable(*ds, v->variableIndex); }
    double value(const VariableInfo* v) const { return storedValue(of(v), row); }
    int32_t level(const VariableInfo* v) const { return storedLevel(of(v), row); }
};

// An effect's level and active column's value at the row; OBS_MISSING_EFFECT when one
// of its variables is missing (level −1, value missing).
template <class Row>
uint32_t loadEffect(HostEffect& e, const Row& at, int32_t* levelOut, double* valueOut)
{
    bool missing = false;
    double value = 1.0;
    for (HostVariable* v : e.continuous) {
        const double x = at.value(&v->info);
        if (engIsMissing(x)) missing = true;
        else value *= x;
    }
    int32_t level = 0;
    for (size_t k = 0; k < e.classes.size(); ++k) {
        const int32_t l = at.level(&e.classes[k]->info);
        if (l < 0) missing = true;
        else level += l * e.strides[k];
    }
    *levelOut = missing ? -1 : level;
    *valueOut = missing ? MISSING_DOT : value;
    if constexpr (Row::setsEffects) {
        e.node.currentLevel = *levelOut;
        e.node.currentValue = *valueOut;
    }
    return missing ? OBS_MISSING_EFFECT : 0;
}

bool missing(double value) { return engIsMissing(value); }

// The status bits of the steps other than the intercept, continuous effects and
// numeric responses; their values are written to the row. Kept out of line, so that
// the load of the usual steps needs few registers.
template <class Row>
[[gnu::noinline]] uint32_t loadOtherSteps(const std::vector<LoadStep>& steps, const Row& at, double* row)
{
    uint32_t status = 0;
    for (const LoadStep& step : steps) {
        const VariableInfo* v = step.variable;
        switch (step.kind) {
            case LoadKind::LEVEL_RESPONSE: {
                const int32_t level = at.level(v);
                if (level < 0) status |= OBS_MISSING_RESPONSE;
                row[step.column] = responseValue(*v, at.value(v), level);
                break;
            }
            case LoadKind::WEIGHT:
                if (missing(at.value(v)) || at.value(v) < 0) status |= OBS_BAD_WEIGHT;
                break;
            case LoadKind::FREQUENCY:
                if (missing(at.value(v)) || at.value(v) < 1) status |= OBS_BAD_FREQUENCY;
                break;
            case LoadKind::TRIALS:
                if (missing(at.value(v))) status |= OBS_MISSING_TRIALS;
                break;
            case LoadKind::OFFSET:
                if (missing(at.value(v))) status |= OBS_MISSING_OFFSET;
                break;
            case LoadKind::GENERAL: {
                int32_t level = -1;
                double value = MISSING_DOT;
                status |= loadEffect(*step.effect, at, &level, &value);
                double* columns = row + step.column;
                std::fill(columns, columns + step.effect->node.effectColumns, level < 0 ? MISSING_DOT : 0.0);
                if (level >= 0) columns[level] = value;
                break;
            }
            default: break;  // the steps of the lists by kind
        }
    }
    return status;
}

// The design's expanded row at `row` and its status bits: each effect's active column
// holds its value (the intercept and a classification effect 1, a continuous one its
// product), the other columns 0, and an effect with a missing variable is missing in
// all its columns; the responses follow the columns. From the current observation,
// the effects also take their current levels and values.
template <class Row>
uint32_t loadRow(HostDesign& d, const Row& at, double* row)
{
    uint32_t status = 0;
    for (const LoadStep& step : d.intercepts) {
        if constexpr (Row::setsEffects) {
            step.effect->node.currentLevel = 0;
            step.effect->node.currentValue = 1.0;
        }
        row[step.column] = 1.0;
    }
    for (const LoadStep& step : d.continuous) {
        const double value = at.value(step.variable);
        const bool absent = engIsMissing(value);
        if constexpr (Row::setsEffects) {
            step.effect->node.currentLevel = absent ? -1 : 0;
            step.effect->node.currentValue = absent ? MISSING_DOT : value;
        }
        if (absent) status |= OBS_MISSING_EFFECT;
        row[step.column] = absent ? MISSING_DOT : value;
    }
    for (const LoadStep& step : d.numericResponses) {
        const double value = at.value(step.variable);
        if (engIsMissing(value)) status |= OBS_MISSING_RESPONSE;
        row[step.column] = value;
    }
    if (!d.otherLoad.empty()) status |= loadOtherSteps(d.otherLoad, at, row);
    return status;
}

// Loads the design's effect values for the current observation and sets its status;
// the expanded row goes to the design's staged row. The design's own row, which the
// engine may have bound, changes only when it is expanded.
Status loadDesign(HostDataSource& ds, HostDesign& d)
{
    if (!ds.hasCurrent()) return HOST_NOT_AVAILABLE;
    d.info.observationStatus = loadRow(d, CurrentRow{}, d.staged.data());
    d.loadedStamp = ds.stamp;
    return 0;
}

// One design's part of a block of rows: each row expanded in place, or into a scratch
// row when only the status words are asked for.
void readDesignRows(const HostDataSource& ds, HostDesign& d, const RowBlock& block, const RowBlockDesign& out)
{
    const auto count = static_cast<size_t>(block.count);
    const size_t width = d.staged.size();
    std::vector<double> scratch(out.rows ? 0 : width);
    for (size_t i = 0; i < count; ++i) {
        double* row = out.rows ? out.rows + i * width : scratch.data();
        const uint32_t status = loadRow(d, StoredRow{&ds, static_cast<size_t>(block.first) + i}, row);
        if (out.status) out.status[i] = status;
    }
}

VariableInfo* ownVariable(HostDataSource& ds, VariableInfo* info)
{
    HostVariable* v = info ? madeVariable(ds, info->variableIndex) : nullptr;
    return v && &v->info == info ? &v->info : nullptr;
}

// The response list of a design with a trials variable is named "events/trials".
void nameResponses(HostDesign& d)
{
    ResponseList& list = d.responseList;
    d.responseName.clear();
    if (d.info.trialsVariable && !d.responses.empty()) {
        for (const VariableInfo* r : d.responses) {
            if (!d.responseName.empty()) d.responseName += u',';
            d.responseName += widen(std::string(r->name, static_cast<size_t>(r->nameLength)));
        }
        const VariableInfo* t = d.info.trialsVariable;
        d.responseName += u'/' + widen(std::string(t->name, static_cast<size_t>(t->nameLength)));
    }
    list.name = d.responseName.empty() ? nullptr : d.responseName.c_str();
    list.nameLength = static_cast<int64_t>(d.responseName.size());
    list.count = static_cast<int32_t>(d.responses.size());
    list.variables = d.responses.data();
    d.info.responseList = &list;
    d.info.responseCount = list.count;
}

std::u16string specText(const char16_t* text, int64_t length)
{
    if (!text) return {};
    const size_t n = length > 0 ? static_cast<size_t>(length) : std::char_traits<char16_t>::length(text);
    return std::u16string(text, n);
}

// Splits an effect list at blanks; blanks around '*' do not split.
std::vector<std::string> effectNames(const std::string& text)
{
    std::string joined;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t') {
            joined += c;
            continue;
        }
        const size_t next = text.find_first_not_of(" \t", i);
        const bool nearStar = (!joined.empty() && joined.back() == '*') || (next != std::string::npos && text[next] == '*');
        if (!nearStar && !joined.empty() && joined.back() != ' ') joined += ' ';
    }
    std::vector<std::string> names;
    size_t from = 0;
    while (from < joined.size()) {
        size_t blank = joined.find(' ', from);
        if (blank == std::string::npos) blank = joined.size();
        if (blank > from) names.push_back(joined.substr(from, blank - from));
        from = blank + 1;
    }
    return names;
}

Status addEffectByName(DataSource* source, DesignInfo* design, const std::string& name)
{
    const std::u16string wide = widen(name);
    EffectSpec spec{};
    spec.name = wide.c_str();
    spec.nameLength = static_cast<int64_t>(wide.size());
    return source->ops->addEffect(source, design, &spec);
}

}  // namespace

void releaseDesigns(HostDataSource& ds) { ds.designs.clear(); }

// ---------------------------------------------------------------------------
// Operations of the table.

DesignInfo* dsCreateDesign(DataSource* source, const void* specBytes, DesignInfo* templateDesign, int32_t responses)
{
    if (!source || !specBytes) return nullptr;
    HostDataSource& ds = *self(source);
    if (ds.failed) return nullptr;
    const auto& spec = *static_cast<const DesignSpec*>(specBytes);
    std::unique_ptr<HostDesign, DesignDeleter> d(new HostDesign);
    d->name = specText(spec.name, spec.nameLength);
    d->info.name = d->name.c_str();
    d->info.nameLength = static_cast<int32_t>(d->name.size());
    d->info.designFlags = spec.designFlags;
    d->info.engineDesign = spec.engineDesign;
    d->info.weightVariable = ownVariable(ds, spec.weightVariable);
    d->info.frequencyVariable = ownVariable(ds, spec.frequencyVariable);
    d->info.trialsVariable = ownVariable(ds, spec.trialsVariable);
    d->info.offsetVariable = ownVariable(ds, spec.offsetVariable);

    // The responses: the DesignSpec's list, else the template's, else the data source's.
    const ResponseList* given = spec.responseList ? spec.responseList
                                : templateDesign   ? templateDesign->responseList
                                                   : nullptr;
    std::vector<VariableInfo*> available;
    if (given) available.assign(given->variables, given->variables + given->count);
    else
        for (HostVariable* r : ds.responses) available.push_back(&r->info);
    const int32_t count = responses >= 0 ? responses : spec.responseCount;
    if (count < 0 || static_cast<size_t>(count) > available.size()) return nullptr;
    for (int32_t k = 0; k < count; ++k) {
        VariableInfo* r = ownVariable(ds, available[static_cast<size_t>(k)]);
        if (!r) return nullptr;
        d->responses.push_back(r);
    }
    nameResponses(*d);
    relink(ds, *d);
    ds.designs.push_back(std::move(d));
    return &ds.designs.back()->info;
}

Status dsAddEffect(DataSource* source, DesignInfo* design, const void* effectSpec)
{
    if (!source || !effectSpec) return HOST_BAD_ARGUMENT;
    HostDataSource& ds = *self(source);
    HostDesign* d = designOf(ds, design);
    if (!d) return HOST_BAD_ARGUMENT;
    const auto& spec = *static_cast<const EffectSpec*>(effectSpec);
    const std::string text = narrow(specText(spec.name, spec.nameLength));
    std::unique_ptr<HostEffect> e = makeEffect(ds, *d, text);
    if (!e) return HOST_BAD_ARGUMENT;
    const bool intercept = e->node.kind == EFFECT_INTERCEPT;
    if (intercept && (d->info.designFlags & DESIGN_NO_INTERCEPT)) {
        report(ds, SEV_ERROR, where(ds, 0) + designName(*d) + " has no intercept, but names the effect Intercept.");
        return HOST_BAD_ARGUMENT;
    }
    for (const auto& known : d->effects) {
        if (known->key == e->key) {
            report(ds, SEV_ERROR, where(ds, 0) + describe(*d, text) + " is named twice.");
            return HOST_BAD_ARGUMENT;
        }
    }
    // The intercept is always the first column.
    d->effects.insert(intercept ? d->effects.begin() : d->effects.end(), std::move(e));
    relink(ds, *d);
    return 0;
}

Status dsPrepareDesign(DataSource* source, DesignInfo* design)
{
    if (!source) return HOST_BAD_ARGUMENT;
    HostDataSource& ds = *self(source);
    HostDesign* d = designOf(ds, design);
    if (!d) return HOST_BAD_ARGUMENT;
    relink(ds, *d);
    return 0;
}

Status dsSetDesignOption(DataSource* source, DesignInfo* design, int32_t option, void* value, uint64_t)
{
    if (!source) return HOST_BAD_ARGUMENT;
    HostDesign* d = designOf(*self(source), design);
    if (!d || option != DESIGN_OPTION_ROW) return HOST_BAD_ARGUMENT;
    // A null value withdraws the binding: the pointer's owner is going away.
    d->info.boundRow = static_cast<double**>(value);
    if (d->info.boundRow) *d->info.boundRow = d->info.row;
    return 0;
}

Status dsLoadEffectValues(DataSource* source, DesignInfo* design, uint64_t)
{
    if (!source) return HOST_BAD_ARGUMENT;
    HostDataSource& ds = *self(source);
    HostDesign* d = designOf(ds, design);
    return d ? loadDesign(ds, *d) : HOST_BAD_ARGUMENT;
}

Status dsReadRows(DataSource* source, RowBlock* block)
{
    if (!source || !block) return HOST_BAD_ARGUMENT;
    HostDataSource& ds = *self(source);
    if (block->first < 0 || block->count < 0 || block->first > ds.observationCount - block->count)
        return HOST_BAD_ARGUMENT;
    if ((block->variableCount > 0 && !block->variables) || (block->designCount > 0 && !block->designs))
        return HOST_BAD_ARGUMENT;
    std::vector<const HostVariable*> variables;
    for (int32_t k = 0; k < block->variableCount; ++k) {
        const VariableInfo* info = block->variables[k];
        const HostVariable* v = info ? madeVariable(ds, info->variableIndex) : nullptr;
        if (!v || &v->info != info) return HOST_BAD_ARGUMENT;
        variables.push_back(v);
    }
    std::vector<HostDesign*> designs;
    for (int32_t k = 0; k < block->designCount; ++k) {
        HostDesign* d = designOf(ds, block->designs[k].design);
        if (!d) return HOST_BAD_ARGUMENT;
        designs.push_back(d);
    }
    const auto count = static_cast<size_t>(block->count);
    const auto first = static_cast<size_t>(block->first);
    for (size_t k = 0; k < variables.size(); ++k) {
        if (block->values)
            for (size_t i = 0; i < count; ++i) block->values[k * count + i] = storedValue(*variables[k], first + i);
        if (block->levels)
            for (size_t i = 0; i < count; ++i) block->levels[k * count + i] = storedLevel(*variables[k], first + i);
    }
    for (size_t k = 0; k < designs.size(); ++k) readDesignRows(ds, *designs[k], *block, block->designs[k]);
    return 0;
}

// The row of the current observation, as loadDesign stages it. A load of the same
// design for the same observation, as the engine makes just before, is not repeated:
// its staged row is copied into the design's row, which stays where it was bound.
Status dsExpandDesignRow(DataSource* source, DesignInfo* design, uint64_t, uint64_t)
{
    if (!source) return HOST_BAD_ARGUMENT;
    HostDataSource& ds = *self(source);
    HostDesign* d = designOf(ds, design);
    if (!d) return HOST_BAD_ARGUMENT;
    // A load at the current stamp found an observation current: the stamp grows with
    // every change of the current observation.
    if (d->loadedStamp != ds.stamp)
        if (const Status status = loadDesign(ds, *d)) return status;
    // Copied in place: every model bound to the design reads this one row.
    double* row = d->info.row;
    const double* staged = d->staged.data();
    for (size_t i = 0, n = d->staged.size(); i < n; ++i) row[i] = staged[i];
    if (d->info.boundRow) *d->info.boundRow = row;
    return 0;
}

}  // namespace mh::ds

namespace mh {

DesignInfo* createModelDesign(DataSource* source, const ModelDesignSpec& spec, const std::string& formula)
{
    if (!source) return nullptr;
    ds::HostDataSource& ds = *ds::self(source);
    if (ds.failed) return nullptr;
    DesignSpec design{};
    const std::u16string name = widen(spec.name);
    design.name = name.c_str();
    design.nameLength = static_cast<int32_t>(name.size());
    design.designFlags = spec.intercept ? 0 : DESIGN_NO_INTERCEPT;
    design.weightVariable = ds.weight ? &ds.weight->info : nullptr;
    design.frequencyVariable = ds.frequency ? &ds.frequency->info : nullptr;
    design.trialsVariable = ds.trials ? &ds.trials->info : nullptr;
    if (!spec.offset.empty()) {
        ds::HostVariable* offset = ds::findByName(ds, spec.offset);
        if (!offset) {
            ds::report(ds, SEV_ERROR, ds::where(ds, 1) + "the header names no variable " + spec.offset +
                                          " (given as the offset variable)" + ds::nearestVariables(ds, spec.offset) +
                                          ".");
            return nullptr;
        }
        if (std::find(ds.responses.begin(), ds.responses.end(), offset) != ds.responses.end()) {
            ds::report(ds, SEV_ERROR, ds::where(ds, 0) + "the variable " + offset->name +
                                          " is used twice: as a response and as the offset variable.");
            return nullptr;
        }
        if (!offset->numeric()) {
            ds::reportNotNumeric(ds, *offset, "the offset variable");
            return nullptr;
        }
        design.offsetVariable = &offset->info;
    }
    const auto responses = static_cast<int32_t>(ds.responses.size());
    DesignInfo* info = source->ops->createDesign(source, &design, nullptr, responses);
    if (!info) return nullptr;
    if (ds::HostDesign* d = ds::designOf(ds, info)) d->formula = formula;
    if (spec.intercept && ds::addEffectByName(source, info, "Intercept") != 0) return nullptr;
    for (const std::string& effect : ds::effectNames(spec.effects))
        if (ds::addEffectByName(source, info, effect) != 0) return nullptr;
    return info;
}

}  // namespace mh
