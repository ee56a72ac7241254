// The steps every sampler takes around the iterations of its chain: the clock of the
// Timing table's rows, the progress meter's phases and the end of the chain.
//
// A chain starts its clock once its initial values are evaluated (and stored, when they
// are sample row 0); bayAddChainTime then closes each stretch under its Timing label
// ("Bayes Setup", "Burnin Samples") and starts the next. bayEndChain, on every return of
// a chain that got as far as its first pass, complete or not, closes the posterior
// sample store's handle and adds the "MCMC Samples" row. The clock does nothing unless the thread
// options ask for timing, the meter nothing unless the state has one and the options a
// progress interval. Master thread only.
#pragma once
#include <cstdint>

struct EngineInstance;
struct EngineState;

// Starts the chain's clock: taskStart is the timer's reading.
void bayStartChainClock(EngineState* state);

// Adds the seconds since the clock's start to the Timing row of message `label`, and
// starts the clock again.
void bayAddChainTime(EngineInstance* instance, uint32_t label);

// Starts a phase of the progress meter (bayResetProgressMeter).
void bayResetChainMeter(EngineState* state);

// The meter's step at the start of an iteration of `phase` (0 burn-in, 1 sampling)
// whose phase has `total` iterations (bayProgressStep; a total beyond 32 bits is
// reported as the largest 32-bit count).
void bayChainMeterStep(EngineInstance* instance, int32_t phase, int64_t total);

// The end of a chain: the posterior sample store's handle closed (when the state has
// one) and, with timing, the seconds since the clock's start added to "MCMC Samples".
void bayEndChain(EngineInstance* instance);
