// The data-intake steps of a fit as the fit calls them: each asks the execution
// override first and otherwise runs the engine's own step.
#pragma once
#include "engine/state.h"

// The read and levelization step: the override's, else engReadAndLevelize.
Status engReadData(EngineInstance* instance);
// The summary step: the override's, else engSummarizeData.
Status engSummarize(EngineInstance* instance);
// Opens every worker's row handle and stores the used observations in the workers'
// stores (the override's distribution when one is installed): 0, the status of
// message 1 (reported) when a store cannot be opened, or the distribution's status.
Status engDistributeObservations(EngineInstance* instance);

