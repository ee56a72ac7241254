// The random streams of the augmentation passes' per-row draws (row_streams.cpp).
#pragma once
#include <cstdint>

#include "engine/mcmc_buffers.h"
#include "host/status.h"
#include "random/stream.h"

struct EngineInstance;
struct EngineState;
struct WorkerContext;

// Makes the worker's row streams anew (McmcWorkerState rowStreams, rowStreamCount,
// firstRow), after worker 0's main stream has settled the base seed, with room for their
// copy (keptRowStreams) when a Metropolis chain's likelihood passes draw per row: 0, or
// the status of message 1.
Status bayPrepareRowStreams(WorkerContext* worker);

// A likelihood pass whose failure the chain outlives (the pass at a Metropolis proposal,
// which a failure rejects), run so that a failure leaves no trace in the row streams:
// each worker keeps its streams as the pass finds them (bayKeepRowStreams), and after a
// failed pass they go back to that state, wherever each worker stopped drawing. A pass
// that ends well keeps its draws. The pass's status.
Status bayRunRowStreamsKept(EngineInstance* instance);

// On the worker's thread, before its rows: a copy of its row streams when the pass keeps
// them and the worker has room for it (keptRowStreams).
void bayKeepRowStreams(WorkerContext* worker);

// The streams of consecutive stored rows of one worker, row after row.
struct BayRowStreams {
    RandomStream* streams;  // the worker's
    int64_t count;          // of them
    int64_t block;          // the worker's block of the row handed out next
    int64_t left;           // rows of that block not yet handed out
};

// The walk from the worker's stored row `ordinal` (its own numbering, from 0) on.
BayRowStreams bayRowStreamsFrom(const McmcWorkerState* sums, int64_t ordinal);

// The rows from the walk's next one to the end of its block.
inline int64_t bayRowsInStreamBlock(const BayRowStreams* walk)
{
    return walk->left == 0 ? MCMC_STREAM_BLOCK_ROWS : walk->left;
}

// The stream of the next `rows` rows of the walk, 1 to bayRowsInStreamBlock of them,
// which share it; null past the worker's streams.
inline RandomStream* bayNextRowStreams(BayRowStreams* walk, int64_t rows)
{
    if (walk->left == 0) {
        ++walk->block;
        walk->left = MCMC_STREAM_BLOCK_ROWS;
    }
    walk->left -= rows;
    return walk->block >= 0 && walk->block < walk->count ? walk->streams + walk->block : nullptr;
}

// The stream of the next row of the walk; null past the worker's streams.
inline RandomStream* bayNextRowStream(BayRowStreams* walk)
{
    return bayNextRowStreams(walk, 1);
}
