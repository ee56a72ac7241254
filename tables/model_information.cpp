// The "ModelInfo" table: the data, the roles of its variables and the model set of a
// run, one description and one value per row.
//
// Rows, in order, each only where it applies: the data set ("Data Set" in the host's
// message-prefix mode, else "Data Source"), each response variable ("(Events)" with a
// trials variable), the trials, weight, frequency and component variables, the type
// of model, the distribution (for the model types and flags that give all models one),
// the t distribution's common degrees of freedom, a truncated distribution's common
// truncation bounds, the component count or its range, the common link with the power
// link's common exponent, the estimation method and the random-number seed.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "catalog/messages.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "host/missing.h"
#include "tables/tables.h"

namespace {

// Degrees of freedom that differ by less than this are the same.
constexpr double kSameDegreesOfFreedom = 1.110223024625157e-16;
// Decimal digits of the largest 32-bit unsigned seed.
constexpr int64_t kSeedDigits = 10;
constexpr int64_t kMinValueWidth = 3;

uint32_t modelTypeText(int32_t type)
{
    switch (type) {
        case MTYPE_DENS: return VARNIX_Mod_DENS;
        case MTYPE_ZIP: return VARNIX_Mod_ZIP;
        case MTYPE_ZINB: return VARNIX_Mod_ZINB;
        case MTYPE_GLM: return VARNIX_Mod_GLM;
        case MTYPE_BINC: return VARNIX_Mod_BINC;
        case MTYPE_HP: return VARNIX_Mod_HP;
        case MTYPE_HNB: return VARNIX_Mod_HNB;
        case MTYPE_HOMM: return VARNIX_Mod_HOMM;
        case MTYPE_HOMR: return VARNIX_Mod_HOMR;
        case MTYPE_REGM: return VARNIX_Mod_REGM;
        case MTYPE_ZINF: return VARNIX_Mod_ZINF;
        case MTYPE_NOM: return VARNIX_Mod_NOM;
        case MTYPE_MULC: return VARNIX_Mod_MULC;
        default: return VARNIX_Mod_Undet;
    }
}

// The first model that describes the response: the probability model, wherever it
// stands in the list, says nothing about the response distribution.
const ModelRecord* firstResponseModel(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) return m;
    return nullptr;
}

// What the table shows, decided once for the widths and the rows alike.
struct ModelInfoPlan {
    const char* dataSetName;
    uint32_t dataSetText;     // message number, 0 without a data set name
    uint32_t responseText;
    uint32_t modelType;
    uint32_t distribution;    // status of the distribution's name, 0 for no row
    bool degreesOfFreedom;
    double tDf;
    bool truncLowerShown, truncUpperShown;
    double truncLower, truncUpper;
    bool powerShown;
    double linkPower;
    bool fixedComponents;
    uint32_t link;            // message number, 0 for no row
    uint32_t method;          // status of the estimation method's text
};

// The t models' common degrees of freedom: true, with the value, when every t model
// whose degrees of freedom are given (at least one) has the same.
bool commonDegreesOfFreedom(const EngineState* state, double* value)
{
    bool any = false;
    double low = 0.0;
    double high = 0.0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.dist != DIST_T || engIsMissing(m->spec.tDf)) continue;
        if (!any) *value = m->spec.tDf;
        low = any ? std::min(low, m->spec.tDf) : m->spec.tDf;
        high = any ? std::max(high, m->spec.tDf) : m->spec.tDf;
        any = true;
    }
    return any && std::fabs(high - low) < kSameDegreesOfFreedom;
}

// The value `field` shared by every response model that `applies` to (at least one),
// not missing: true with the value, false when some differ or none has one.
template <typename Applies>
bool commonValue(const EngineState* state, Applies applies, double ModelSpec::*field, double* value)
{
    bool any = false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel || !applies(m)) continue;
        const double v = m->spec.*field;
        if (engIsMissing(v) || (any && v != *value)) return false;
        *value = v;
        any = true;
    }
    return any;
}

bool truncatedDistribution(uint32_t dist)
{
    return dist == DIST_TRUNCATED_NORMAL || dist == DIST_TRUNCATED_LOGNORMAL || dist == DIST_TRUNCATED_EXPONENTIAL;
}

ModelInfoPlan planModelInfo(const EngineState* state)
{
    ModelInfoPlan plan{};
    plan.dataSetName = state->options.optionTextB;
    if (plan.dataSetName) plan.dataSetText = state->messagePrefixMode ? VARNIX_MInf_DataSet : VARNIX_MInf_DataSrc;
    plan.responseText = state->trialsVariable ? VARNIX_MInf_Events : VARNIX_MInf_Resp;
    plan.modelType = modelTypeText(state->modelType);
    const int32_t type = state->modelType;
    const bool oneDistribution = type == MTYPE_GLM || type == MTYPE_HOMM || type == MTYPE_HOMR ||
                                 state->sameDistribution || state->identicalModels;
    const ModelRecord* first = firstResponseModel(state);
    if (oneDistribution && first) plan.distribution = tabDistributionLabel(first);
    plan.degreesOfFreedom =
        plan.distribution == msgStatus(VARNIX_Dist_T) && commonDegreesOfFreedom(state, &plan.tDf);
    if (plan.distribution && truncatedDistribution(first->spec.dist)) {
        const auto same = [first](const ModelRecord* m) { return m->spec.dist == first->spec.dist; };
        plan.truncLowerShown = commonValue(state, same, &ModelSpec::truncLower, &plan.truncLower);
        plan.truncUpperShown = commonValue(state, same, &ModelSpec::truncUpper, &plan.truncUpper);
    }
    plan.fixedComponents = state->minComponentsSum == state->maxComponentsSum;
    const int64_t link = state->commonLink;
    if (link >= LINK_IDENTITY && link <= LINK_GENERALIZED_LOGIT)
        plan.link = VARNIX_Link_Identity + static_cast<uint32_t>(link - LINK_IDENTITY);
    // Every response model was given the power link (an exponent of about 0 is then
    // the log link, and shows as 0).
    if (link == LINK_POWER) {
        const auto every = [](const ModelRecord*) { return true; };
        plan.powerShown = commonValue(state, every, &ModelSpec::linkPower, &plan.linkPower);
    }
    plan.method = state->options.bayes ? msgStatus(VARNIX_Est_MCMC) : state->estimationMethod;
    return plan;
}

int64_t textWidth(EngineInstance* instance, uint32_t status)
{
    const int32_t code = static_cast<int32_t>(status);
    return status ? tabMaxMessageWidth(instance, &code, 1) : 0;
}

// The descriptions of the rows the table shows, for the width of its Descr column
// (zeros for the rows left out).
struct DescriptionRows {
    int32_t codes[18];
};

DescriptionRows descriptionRows(const EngineState* state, const ModelInfoPlan& plan)
{
    const bool varies = !plan.fixedComponents;
    auto when = [](bool shown, uint32_t message) { return shown ? static_cast<int32_t>(msgStatus(message)) : 0; };
    return DescriptionRows{{
        when(plan.dataSetText != 0, plan.dataSetText),
        when(state->responseCount > 0, plan.responseText),
        when(state->trialsVariable != nullptr, VARNIX_MInf_Trials),
        when(state->weightVariable != nullptr, VARNIX_MInf_Weight),
        when(state->frequencyVariable != nullptr, VARNIX_MInf_Freq),
        when(true, VARNIX_MInf_MType),
        when(state->componentVariable != nullptr, VARNIX_MInf_Partial),
        when(plan.distribution != 0, VARNIX_MInf_Dist),
        when(plan.degreesOfFreedom, VARNIX_MInf_DF),
        when(plan.truncLowerShown, VARNIX_MInf_TruncLower),
        when(plan.truncUpperShown, VARNIX_MInf_TruncUpper),
        when(!varies, VARNIX_MInf_K),
        when(varies, VARNIX_MInf_KMin),
        when(varies, VARNIX_MInf_KMax),
        when(state->baseSeed > 0, VARNIX_MInf_Seed),
        when(plan.link != 0, VARNIX_MInf_Link),
        when(plan.powerShown, VARNIX_MInf_Power),
        when(true, VARNIX_MInf_Meth),
    }};
}

int64_t nameWidth(const VariableInfo* variable)
{
    return variable ? std::max(variable->nameLength, 0) : 0;
}

// Wide enough for every name and text the Value column shows, and for the numbers
// the host writes into it as text.
int64_t valueWidth(EngineInstance* instance, const ModelInfoPlan& plan)
{
    const EngineState* state = instance->state;
    int64_t width = kMinValueWidth;
    if (plan.dataSetName) width = std::max<int64_t>(width, static_cast<int64_t>(engTextLength(plan.dataSetName)));
    for (int32_t i = 0; state->responses && i < state->responseCount; ++i)
        width = std::max(width, nameWidth(state->responses[i]));
    for (const VariableInfo* v : {state->trialsVariable, state->weightVariable, state->frequencyVariable,
                                  state->componentVariable})
        width = std::max(width, nameWidth(v));
    for (uint32_t status : {msgStatus(plan.modelType), plan.distribution, plan.link ? msgStatus(plan.link) : 0u,
                            plan.method})
        width = std::max(width, textWidth(instance, status));
    if (state->baseSeed > 0) width = std::max(width, kSeedDigits);
    return width;
}

// Writes one row: the description text and a value by the setter given.
class ModelInfoRows {
public:
    ModelInfoRows(EngineInstance* instance, Table* table, const DescrValueColumns& columns)
        : instance_(instance), table_(table), columns_(columns)
    {
    }

    void name(uint32_t message, const char* bytes, int64_t length)
    {
        describe(message);
        if (bytes && value()->ops && value()->ops->setBytes) value()->ops->setBytes(value(), bytes, length);
        commit();
    }

    void variable(uint32_t message, const VariableInfo* v)
    {
        if (v) name(message, v->name, v->nameLength);
    }

    void text(uint32_t message, uint32_t status)
    {
        describe(message);
        tabSetCellFromMessage(instance_, value(), static_cast<int32_t>(status));
        commit();
    }

    template <typename T>
    void number(uint32_t message, CellKind kind, T number)
    {
        describe(message);
        if (value()->ops && value()->ops->setTyped) value()->ops->setTyped(value(), kind, &number);
        commit();
    }

private:
    TableColumn* value() const { return columns_.value; }
    void describe(uint32_t message) { tabSetCellFromMessage(instance_, columns_.descr, static_cast<int32_t>(msgStatus(message))); }
    void commit()
    {
        if (table_->ops->commitRow) table_->ops->commitRow(table_);
    }

    EngineInstance* instance_;
    Table* table_;
    DescrValueColumns columns_;
};

}  // namespace

Table* tabBuildModelInfo(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const ModelInfoPlan plan = planModelInfo(state);
    Table* table = tabCreateTable(instance, u"ModelInfo", msgStatus(VARNIX_MInf_Label));
    if (!table) return nullptr;
    const DescriptionRows descriptions = descriptionRows(state, plan);
    DescrValueColumns columns{};
    if (!tabAddDescrValueColumns(instance, table, descriptions.codes, static_cast<int32_t>(std::size(descriptions.codes)),
                                 COL_TEXT, valueWidth(instance, plan), &columns))
        return tabGiveUp(instance, &table);

    ModelInfoRows rows(instance, table, columns);
    if (plan.dataSetText)
        rows.name(plan.dataSetText, plan.dataSetName, static_cast<int64_t>(engTextLength(plan.dataSetName)));
    for (int32_t i = 0; state->responses && i < state->responseCount; ++i)
        rows.variable(plan.responseText, state->responses[i]);
    rows.variable(VARNIX_MInf_Trials, state->trialsVariable);
    rows.variable(VARNIX_MInf_Weight, state->weightVariable);
    rows.variable(VARNIX_MInf_Freq, state->frequencyVariable);
    rows.variable(VARNIX_MInf_Partial, state->componentVariable);
    rows.text(VARNIX_MInf_MType, msgStatus(plan.modelType));
    if (plan.distribution) rows.text(VARNIX_MInf_Dist, plan.distribution);
    if (plan.degreesOfFreedom) rows.number(VARNIX_MInf_DF, CELL_DOUBLE, plan.tDf);
    if (plan.truncLowerShown) rows.number(VARNIX_MInf_TruncLower, CELL_DOUBLE, plan.truncLower);
    if (plan.truncUpperShown) rows.number(VARNIX_MInf_TruncUpper, CELL_DOUBLE, plan.truncUpper);
    if (plan.fixedComponents) {
        rows.number(VARNIX_MInf_K, CELL_INT32, state->componentCount);
    } else {
        rows.number(VARNIX_MInf_KMin, CELL_INT32, state->minComponentsSum);
        rows.number(VARNIX_MInf_KMax, CELL_INT32, state->maxComponentsSum);
    }
    if (plan.link) rows.text(VARNIX_MInf_Link, msgStatus(plan.link));
    if (plan.powerShown) rows.number(VARNIX_MInf_Power, CELL_DOUBLE, plan.linkPower);
    rows.text(VARNIX_MInf_Meth, plan.method);
    if (state->baseSeed > 0) rows.number(VARNIX_MInf_Seed, CELL_COUNT64, int64_t{state->baseSeed});
    return table;
}
