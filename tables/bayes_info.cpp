// The Bayes Information table: how the chain samples (the algorithm, the data
// augmentation of a mixture, where it starts), its length and thinning, and the
// parameters it samples by kind.
#include <iterator>

#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "tables/tables.h"

namespace {

// The word of the chain's initial values, or 0 for a code without one.
uint32_t initialValuesWord(int32_t code)
{
    switch (code) {
        case INIT_DATA: return VARNIX_Binf_Data;
        case INIT_PRIOR_MODE: return VARNIX_Binf_Mode;
        case INIT_PRIOR_DRAW: return VARNIX_Binf_Random;
        case INIT_MLE: return VARNIX_Binf_MLE;
        default: return 0;
    }
}

int64_t sampledParameters(const EngineState* state)
{
    const WorkerContext* first = state->workers && state->workerCount > 0 ? state->workers[0] : nullptr;
    return first && first->workspace ? first->workspace->parameterCount : 0;
}

}  // namespace

Table* tabBayesInformation(EngineInstance* instance, const TableRequest*)
{
    EngineState* state = instance->state;
    const BayesState* bayes = state->bayesState;
    if (!bayes) return nullptr;
    const BayesOptions* options = state->options.bayes;
    const int32_t K = state->componentCount;
    const bool mixture = K >= 2;

    DescrValueRow rows[11];
    int32_t n = 0;
    rows[n++] = {VARNIX_Binf_SampAlg, CELL_TEXT, msgStatus(bayes->conjugate ? VARNIX_Binf_Conj : VARNIX_Binf_Gamer)};
    if (mixture) rows[n++] = {VARNIX_Binf_DataAug, CELL_TEXT, msgStatus(VARNIX_Binf_Latent)};
    // A chain asked to start at estimates that could not be had starts from the data.
    const uint32_t word = bayes->startFellBack ? VARNIX_Binf_DataNoMLE : initialValuesWord(state->initialValues);
    if (word) rows[n++] = {VARNIX_Binf_Initial, CELL_TEXT, msgStatus(word)};
    rows[n++] = {VARNIX_Binf_Burnin, CELL_COUNT64, options ? options->burnIn : 0};
    rows[n++] = {VARNIX_Binf_MCSize, CELL_COUNT64, options ? options->iterations : 0};
    rows[n++] = {VARNIX_Binf_Thin, CELL_COUNT64, options ? options->thinning : 0};
    rows[n++] = {VARNIX_Binf_NParms, CELL_INT64, sampledParameters(state)};
    // One set of means per component, whatever the number of response categories.
    rows[n++] = {VARNIX_Opt_NMean, CELL_INT64, tabMeanParameterCount(state, false)};
    rows[n++] = {VARNIX_Opt_NScale, CELL_INT64, tabScaleParameterCount(state)};
    if (mixture) {
        const int64_t perComponent = state->probabilityModel ? state->probabilityModel->meanParams : 1;
        rows[n++] = {VARNIX_Opt_NProb, CELL_INT32, (K - 1) * perComponent};
    }
    if (tabShowsThreadCount(state)) rows[n++] = {VARNIX_Opt_NThreads, CELL_INT32, state->workerCount};

    // The descriptions the table can show size their column, shown or not.
    uint32_t described[] = {VARNIX_Binf_SampAlg, VARNIX_Binf_Burnin, VARNIX_Binf_Initial, VARNIX_Binf_MCSize,
                            VARNIX_Binf_Thin,    VARNIX_Binf_NParms, VARNIX_Opt_NMean,     VARNIX_Opt_NScale,
                            0,                   0,                  0};
    int32_t messages[std::size(described)];
    const ThreadOptions* threads = state->options.threads;
    if (threads && threads->threadsGiven) described[8] = VARNIX_Opt_NThreads;
    if (mixture) {
        described[9] = VARNIX_Binf_DataAug;
        described[10] = VARNIX_Opt_NProb;
    }
    for (size_t i = 0; i < std::size(described); ++i)
        messages[i] = described[i] ? static_cast<int32_t>(msgStatus(described[i])) : 0;

    Table* table = tabCreateTable(instance, u"BayesInfo", msgStatus(VARNIX_Binf_Label));
    if (!table) return nullptr;
    DescrValueColumns columns{};
    // The value column holds the words and, in full, every count.
    if (!tabAddDescrValueColumns(instance, table, messages, static_cast<int32_t>(std::size(messages)), COL_TEXT,
                                 tabDescrValueWidth(instance, rows, n), &columns))
        return tabGiveUp(instance, &table);
    tabWriteDescrValueRows(instance, table, columns, rows, n);
    return table;
}
