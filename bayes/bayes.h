// The Bayesian analysis: its driver, the preparation and release of its state and of
// the workers' sampling buffers, and the posterior items getInfo and the tables read.
#pragma once
#include <cstdint>

#include "engine/bayes_state.h"
#include "host/kernel.h"

struct EngineInstance;

struct EngineState;
struct WorkerContext;

// Rebuilds the instance's Bayesian state before a fit (release 0), or releases what it
// holds (nonzero low byte: reset and destruction): the state's pool, the posterior
// sample store (bayes/sample_store.h) and the statistics object. 0, or the status of
// message 1 (not reported) when the rebuild fails; the record is then left cleared
// but for keptSamples, with no pool, store or statistics object, ready for the next
// rebuild. With the parameter index map asked for, the rebuild replaces the engine
// state's map (the old one stays when the new one cannot be built).
Status bayPrepareState(EngineInstance* instance, int32_t release);

// The Bayesian driver, run by the fit entry when the options carry a Bayesian block.
Status bayRunAnalysis(EngineInstance* instance);
// One worker's sampling buffers and random streams (worker 0 first, after the
// workers' workspaces and component blocks): 0, or the status of message 1.
Status bayPrepareWorkerBuffers(WorkerContext* worker);

// The Dirichlet draw of the mixing probabilities into the worker's priorMixing, from
// the state's Dirichlet parameters plus the worker's componentCounts when it has them;
// adds the log Dirichlet density to the iteration's log prior.
void baySampleMixingProbabilities(WorkerContext* worker);

// The posterior statistics' summary record of a parameter (its index mapped through
// the parameter index map when one is in use), or null.
void* bayPosteriorItem(EngineState* state, uint64_t parameterIndex);
// The argument of the posterior covariance and correlation tables, or null.
void* bayPosteriorMatrixArgument(EngineState* state);
