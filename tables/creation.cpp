// Creating the result tables through the host's table service and filling their
// cells: titles and message texts from the catalog, missing and class-level cells, and
// the table ids and labels the builders share.
#include "tables/tables.h"

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/distributions.h"
#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/primitives.h"
#include "engine/state.h"
#include "host/missing.h"

namespace {

// tabTableSet passes this name's length as a literal 8, so the two have to change together.
constexpr char16_t kTableService[] = u"quellant";
// The text buffer keeps one unit for the terminator behind the longest text.
constexpr int64_t kTextRoom = TEXT_BUFFER_UNITS - 1;

// Both the message and the id a caller holds go through msgStatus before they are compared: the
// table stores catalog numbers, while callers pass statuses.
struct TemplateEntry {
    uint32_t message;
    uint32_t tableTemplate;
};

// Several messages may share one template, as the two fit labels do. TPL_PARM has no entry because
// tabTemplateOf picks it by table name when the id is 0. An id not listed here gets TPL_NONE.
constexpr TemplateEntry kTemplates[] = {
    {VARNIX_MInf_Label, TPL_MINF},
    {VARNIX_Opt_Label, TPL_OPT},
    {VARNIX_Binf_Label, TPL_BINF},
    {VARNIX_Clas_Label, TPL_CLAS},
    {VARNIX_Fit_Label, TPL_FIT},
    {VARNIX_Fit_BLabel, TPL_FIT},
    {VARNIX_Nobs_Label, TPL_NOBS},
    {VARNIX_ParmMap_Label, TPL_PARMMAP},
    {VARNIX_Cov_Label, TPL_COV},
    {VARNIX_CovI_Label, TPL_COVI},
    {VARNIX_Corr_Label, TPL_CORR},
    {VARNIX_PostCov_Label, TPL_POSTCOV},
    {VARNIX_PostCovI_Label, TPL_POSTCOVI},
    {VARNIX_PostCorr_Label, TPL_POSTCORR},
    {VARNIX_Hess_Label, TPL_HESS},
    {VARNIX_Prior_Label, TPL_PRIOR},
    {VARNIX_PostSum_Label, TPL_POSTSUM},
    {VARNIX_PostInt_Label, TPL_POSTINT},
    {VARNIX_Acorr_Label, TPL_ACORR},
    {VARNIX_ESS_Label, TPL_ESS},
    {VARNIX_MCError_Label, TPL_MCERROR},
    {VARNIX_Geweke_Label, TPL_GEWEKE},
    {VARNIX_Raftery_Label, TPL_RAFTERY},
    {VARNIX_Heidel_Label, TPL_HEIDEL},
    {VARNIX_Resp_Label, TPL_RESP},
    {VARNIX_Check_PreGradient, TPL_CHECK_PREGRADIENT},
    {VARNIX_Check_PostGradient, TPL_CHECK_POSTGRADIENT},
    {VARNIX_CInf_Label, TPL_CINF},
    {VARNIX_CDesc_Label, TPL_CDESC},
    {VARNIX_CEval_Label, TPL_CEVAL},
    {VARNIX_Conv_Label, TPL_CONV},
    {VARNIX_Prob_Label, TPL_PROB},
    {VARNIX_Post_Sample, TPL_POST_SAMPLE},
    {VARNIX_Time_Label, TPL_TIME},
    {VARNIX_Constr_Label, TPL_CONSTR},
    {VARNIX_Check_PreHessian, TPL_CHECK_PREHESSIAN},
    {VARNIX_Check_PostHessian, TPL_CHECK_POSTHESSIAN},
    {VARNIX_CrExt_Label, TPL_CREXT},
    {VARNIX_RandomStartConv_Label, TPL_RANDOMSTARTCONV},
    {VARNIX_RandomStartInfo_Label, TPL_RANDOMSTARTINFO},
    {VARNIX_ParmMapRS_Label, TPL_PARMMAPRS},
};

// Whether the catalog text of each message takes arguments (its signature lists
// some): such a text cannot be formatted without them.
struct SignatureEntry {
    uint32_t number;
    bool takesArguments;
};

// Built by expanding the message catalog with a temporary MSG macro, so a message added there
// appears here without an edit. Only the first character of the signature is tested: an empty
// signature gives false, anything else true.
constexpr SignatureEntry kSignatures[] = {
#define MSG(number, name, signature, text) {number, (signature)[0] != '\0'},
#include "catalog/messages.def"
#undef MSG
};

bool takesArguments(uint32_t status)
{
    for (const SignatureEntry& e : kSignatures)
        if (msgStatus(e.number) == status) return e.takesArguments;
    // A status the catalog does not list counts as taking no arguments, so tabCreateTable still
    // tries to format it.
    return false;
}

// The names a host asks for tables by, with the ids they map to. A table carries the
// name it is asked by, except where `tableName` gives its own; that name is asked by
// as well.
struct NameEntry {
    const char16_t* name;
    uint32_t message;
    uint32_t bayesMessage;  // the id in a Bayesian analysis, 0 when the same
    const char16_t* tableName = nullptr;
};

// Read in both directions: tabIdFromName goes from name to id, tabTableName from id to name. In a
// Bayesian analysis "Cov" gives the posterior covariance id, and either covariance id leads back
// to "Cov".
constexpr NameEntry kNames[] = {
    {u"ParameterEstimates", VARNIX_Parm_Label, 0},
    {u"PosteriorSample", VARNIX_Post_Sample, 0},
    {u"ModelInfo", VARNIX_MInf_Label, 0},
    {u"ClassLevels", VARNIX_Clas_Label, 0},
    {u"ResponseProfile", VARNIX_Resp_Label, 0},
    {u"NObs", VARNIX_Nobs_Label, 0},
    {u"OptInfo", VARNIX_Opt_Label, 0},
    {u"CompInfo", VARNIX_CInf_Label, 0},
    {u"CompDescription", VARNIX_CDesc_Label, 0},
    {u"CompEvaluation", VARNIX_CEval_Label, 0},
    {u"CritExtreme", VARNIX_CrExt_Label, 0},
    {u"PriorInfo", VARNIX_Prior_Label, 0},
    {u"ConvergenceStatus", VARNIX_Conv_Label, 0},
    {u"PostSummaries", VARNIX_PostSum_Label, 0},
    {u"PostIntervals", VARNIX_PostInt_Label, 0},
    {u"AutoCorr", VARNIX_Acorr_Label, 0},
    {u"ESS", VARNIX_ESS_Label, 0},
    {u"MCSE", VARNIX_MCError_Label, 0},
    {u"Geweke", VARNIX_Geweke_Label, 0},
    {u"Raftery", VARNIX_Raftery_Label, 0},
    {u"Heidelberger", VARNIX_Heidel_Label, 0},
    {u"ParameterMap", VARNIX_ParmMap_Label, 0},
    {u"FitStatistics", VARNIX_Fit_Label, 0},
    {u"MetropolisAcceptance", VARNIX_Macc_Label, 0},
    {u"MixingProbs", VARNIX_Prob_Label, 0},
    {u"Hess", VARNIX_Hess_Label, 0, u"Hessian"},
    {u"Hessian", VARNIX_Hess_Label, 0},  // the name that table carries finds it as well
    {u"Cov", VARNIX_Cov_Label, VARNIX_PostCov_Label},
    {u"CovI", VARNIX_CovI_Label, VARNIX_PostCovI_Label},
    {u"Corr", VARNIX_Corr_Label, VARNIX_PostCorr_Label},
};

bool sameName(const char16_t* a, uint64_t length, const char16_t* b)
{
    // The lengths are compared first, so a shared prefix is no match: "Cov" has 3 units and "CovI"
    // has 4, and the text comparison is never reached.
    return engWideTextLength(b) == length && engCompareWide(a, b, length) == 0;
}

// Formats a status into the state's text buffer; the length, or 0 on failure.
int64_t formatIntoTextBuffer(EngineState* state, int32_t status)
{
    int64_t length = 0;
    // A result of 0 covers a missing journal or buffer, a failed format and an empty text alike;
    // callers can't tell these apart. The length is only returned, so a caller that wants it in
    // state->textLength has to store it.
    if (!state->journal || !state->textBuffer) return 0;
    if (engFormatMessage(state->journal, static_cast<Status>(status), state->textBuffer, kTextRoom, &length) != 0)
        return 0;
    if (length < 0) length = 0;
    // This bound is what lets callers write a terminator at textBuffer[length] without leaving the
    // buffer.
    if (length > kTextRoom) length = kTextRoom;
    return length;
}

}  // namespace

uint32_t tabTemplateOf(uint32_t id, const char16_t* name)
{
    // With no title id there is no message to look up, so the table name decides, and only
    // ParameterEstimates has a template of its own.
    if (id == 0) {
        const uint64_t n = engWideTextLength(name);
        return name && sameName(name, n, u"ParameterEstimates") ? TPL_PARM : TPL_NONE;
    }
    for (const TemplateEntry& e : kTemplates)
        if (msgStatus(e.message) == id) return e.tableTemplate;
    return TPL_NONE;
}

// Loads the table service and creates the table set on first use, then keeps both in the state.
// setKind counts only for the call that creates the set; later calls get the existing one whatever
// kind they ask for. A failed step leaves its pointer null, so the next call tries again.
TableSet* tabTableSet(EngineInstance* instance, uint32_t setKind)
{
    EngineState* state = instance->state;
    if (!state->tableService) {
        KernelOps* kernel = engKernel();
        if (!kernel || !kernel->loadExtension) return nullptr;
        state->tableService = kernel->loadExtension(kernel, kTableService, 8, instance->journal);
        if (!state->tableService) return nullptr;
    }
    if (!state->tableSet) {
        auto create = reinterpret_cast<TableSetCreateFn>(state->tableService->creator);
        if (!create) return nullptr;
        TableSetSpec spec{};
        spec.kind = setKind;
        spec.localeName = state->options.localeName;
        spec.one = 1;
        spec.instance = instance;
        spec.encodingNumber = state->encodingNumber;
        state->tableSet = create(state->tableService, &spec, instance->journal);
    }
    return state->tableSet;
}

// Creates a table in the shared set, creating the set first if needed. The title comes from the
// text buffer, so state->textLength must be right on entry whenever this function doesn't format
// the title itself: a caller passing id 0 and wanting no title has to leave the length at 0, or
// the last text formatted becomes the title.
Table* tabCreateTable(EngineInstance* instance, const char16_t* name, uint32_t titleId)
{
    EngineState* state = instance->state;
    // Besides creating the set, this check guarantees that state->tableSet can be dereferenced
    // below.
    if (!tabTableSet(instance, 1)) return nullptr;
    TableSpec spec{};
    spec.kind = 0;
    spec.name = name;
    spec.nameLength = engWideTextLength(name);
    spec.instance = instance;
    spec.variant = 1;
    spec.timingTable = titleId == msgStatus(VARNIX_Time_Label) ? 1 : 0;
    // A title whose text takes arguments is formatted by the caller, who has them,
    // into the text buffer beforehand, as for a table without a title id.
    if (titleId != 0 && !takesArguments(titleId))
        state->textLength = formatIntoTextBuffer(state, static_cast<int32_t>(titleId));
    spec.tableTemplate = tabTemplateOf(titleId, name);
    // The title is passed as a pointer into the shared buffer plus a length, so nothing may format
    // another text between here and createTable. After a failed format the length is 0 and the
    // table gets no title.
    if (state->textLength > 0) {
        spec.title = state->textBuffer;
        spec.titleLength = static_cast<uint64_t>(state->textLength);
    }
    TableSetOps* ops = state->tableSet->ops;
    return ops && ops->createTable ? ops->createTable(state->tableSet, &spec, 0) : nullptr;
}

// Finds the longest formatted text, for instance 30 when the texts have 12, 30 and 7 units; zero
// statuses are skipped and failed ones count as 0. Each pass overwrites the shared text buffer but
// leaves state->textLength alone, so measure widths before formatting a title, not between that
// and tabCreateTable.
int64_t tabMaxMessageWidth(EngineInstance* instance, const int32_t* statuses, int32_t count)
{
    int64_t widest = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (statuses[i] == 0) continue;
        const int64_t length = formatIntoTextBuffer(instance->state, statuses[i]);
        if (length > widest) widest = length;
    }
    return widest;
}

// Returns -1 for a missing column or setter and otherwise the setter's result. An empty or failed
// text returns 0 and leaves the cell as it was. The buffer and state->textLength are overwritten,
// so a title prepared earlier is lost.
int32_t tabSetCellFromMessage(EngineInstance* instance, TableColumn* column, int32_t status)
{
    if (!column) return -1;
    EngineState* state = instance->state;
    state->textLength = formatIntoTextBuffer(state, status);
    if (state->textLength == 0) return 0;
    // setTyped receives no length, so the text has to carry its own end.
    state->textBuffer[state->textLength] = 0;
    if (!column->ops || !column->ops->setTyped) return -1;
    return static_cast<int32_t>(column->ops->setTyped(column, CELL_TEXT, state->textBuffer));
}

// The returned pointer is the state's own buffer: the caller must not free it, and the next
// message formatted there replaces the text.
char16_t* tabMessageText(EngineState* state, int32_t status)
{
    state->textLength = 0;
    state->textLength = formatIntoTextBuffer(state, status);
    if (state->textLength == 0) return nullptr;
    state->textBuffer[state->textLength] = 0;
    return state->textBuffer;
}

namespace {

void setMissingCell(TableColumn* column, uint8_t* row)
{
    // Writes straight into the row buffer at the column's offset instead of through the column's
    // setters. Copying bytes puts no alignment demand on that offset. Columns of other types keep
    // what they hold.
    if (column->type == COL_DOUBLE) {
        const double missing = MISSING_UNDERSCORE;
        engCopyBytes(&missing, row + column->cellOffset, sizeof missing);
    } else if (column->type == COL_TEXT) {
        engFillBytes(row + column->cellOffset, ' ', column->width);
    }
}

// The cell of one classification variable at level `level` of the effect.
void setClassLevelCell(const DesignEffect* effect, int32_t i, int32_t level, uint8_t* row)
{
    // The value is reached in steps: effect level and variable give a level number, that gives a
    // position, and the position gives the stored value. Any step that fails falls through to the
    // missing cell at the end, so a level of -1 blanks the cell. Without a column in engineSlot
    // nothing is written.
    const ClassVariableEntry* entry = effect->classEntries ? effect->classEntries[i] : nullptr;
    auto* column = entry ? static_cast<TableColumn*>(entry->engineSlot) : nullptr;
    if (!column) return;
    const VariableInfo* variable = entry->variable;
    const LevelTable* levels = variable ? variable->levelTable : nullptr;
    const int32_t n = effect->classCount;
    if (levels && effect->levelIndexes && level >= 0 && level < effect->levelCount) {
        // The indexes lie level by level with one entry per class variable: with 3 variables,
        // level 2 and variable 1 read entry 2 * 3 + 1 = 7. Widening to 64 bits first keeps the
        // product from overflowing.
        const int32_t k = effect->levelIndexes[int64_t{level} * n + i];
        const int32_t position = k >= 0 && k < levels->levelCount && levels->levelPosition ? levels->levelPosition[k] : -1;
        if (position >= 0 && position < levels->levelCount && levels->storedValues && column->ops) {
            // Stored values are packed at a fixed width, so position 4 with a width of 8 starts at
            // byte 32.
            const auto* value = static_cast<const uint8_t*>(levels->storedValues) + int64_t{position} * variable->storedWidth;
            if (variable->valueType == VALUE_NUMERIC && column->ops->setTyped) {
                column->ops->setTyped(column, CELL_DOUBLE, value);
                return;
            }
            if (variable->valueType != VALUE_NUMERIC && column->ops->setBytes) {
                column->ops->setBytes(column, reinterpret_cast<const char*>(value), variable->storedWidth);
                return;
            }
        }
    }
    setMissingCell(column, row);
}

}  // namespace

namespace {

uint8_t* currentRow(Table* table)
{
    if (!table || !table->ops || !table->ops->rowBuffer) return nullptr;
    return static_cast<uint8_t*>(table->ops->rowBuffer(table));
}

}  // namespace

void tabResetRowCells(Table* table)
{
    uint8_t* row = currentRow(table);
    if (!row) return;
    // Columns outside the row buffer are skipped, since setMissingCell writes at an offset within
    // that buffer.
    for (TableColumn* c = table->firstColumn; c; c = c->next)
        if (c->inRowBuffer) setMissingCell(c, row);
}

void tabSetClassLevelCells(Table* table, const DesignEffect* effect, int32_t levelIndex)
{
    uint8_t* row = currentRow(table);
    if (!row || !effect) return;
    for (int32_t i = 0; i < effect->classCount; ++i) setClassLevelCell(effect, i, levelIndex, row);
}

int32_t tabFillMissingCells(EngineInstance* instance, ModelRecord*, Table* table, const DesignEffect* effect,
                            int32_t levelIndex)
{
    // Without class variables the call succeeds and touches nothing, so the row is not reset
    // either.
    if (!instance->state->classVariables) return 0;
    if (!table) return -1;
    if (!table->instance || !table->instance->state || !table->instance->state->classVariables) return 0;
    // The reset has to come first: it blanks the class columns in the row buffer too, and would
    // wipe the levels if it ran after them.
    tabResetRowCells(table);
    tabSetClassLevelCells(table, effect, levelIndex);
    return 0;
}

// A length of 0 means the name is terminated and gets measured here. An unknown name gives 0, the
// same value tabCreateTable takes as no title id.
uint32_t tabIdFromName(EngineState* state, const char16_t* name, uint64_t length)
{
    if (!name) return 0;
    if (length == 0) length = engWideTextLength(name);
    const bool bayes = state->options.bayes != nullptr;
    for (const NameEntry& e : kNames)
        if (sameName(name, length, e.name)) return msgStatus(bayes && e.bayesMessage ? e.bayesMessage : e.message);
    return 0;
}

const char16_t* tabTableName(uint32_t tableId)
{
    // An entry's Bayesian id is tested only when it is nonzero, as 0 there means it has none. The
    // Hessian id yields "Hessian", which tabIdFromName maps back to the same id.
    for (const NameEntry& e : kNames)
        if (msgStatus(e.message) == tableId || (e.bayesMessage && msgStatus(e.bayesMessage) == tableId))
            return e.tableName ? e.tableName : e.name;
    return nullptr;
}

uint32_t tabDistributionLabel(const ModelRecord* model)
{
    return engDistributionLabel(model->spec.dist);
}
