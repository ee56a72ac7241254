// The distribution of the used observations to the workers' record stores.
#pragma once
#include "host/status.h"

struct EngineInstance;

// Opens every worker's row handle and stores the used observations in the workers'
// stores (the override's distribution when one is installed): 0, the status of
// message 1 (reported) when a store cannot be opened, or the distribution's status.
Status engDistributeObservations(EngineInstance* instance);

